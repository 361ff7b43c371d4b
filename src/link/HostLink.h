// Program globals of the host link, shared by the transports, the parser and
// main: the cached configuration values, the host ring and the write lock.
#pragma once

#include <atomic>

#include "CCircBuffer.h"
#include "CSingleLock.h"
#include "ProgramFlags.h"
#include "Types.h"

// Cached configuration values (StandaloneMode, ExternalCommType,
// ModbusUserFunction), refreshed by main and the parameter handler.
extern std::atomic<int> g_StandaloneMode;
extern std::atomic<int> g_ExternalCommType;
extern std::atomic<int> g_ModbusUserFunction;

// The arbiter's ring of main-channel bytes; null until the arbiter exists.
extern std::atomic<CCircBuffer*> g_HostRing;

// The program's static lock and ring are made on first use, not before main:
// their semaphore keys depend on the desk root, which the path mapper reads
// at run time.
class CHostWriteLock {
public:
    BOOL Lock() { return Get().Lock(); }
    BOOL Unlock() { return Get().Unlock(); }
    CSingleLock& Get();
};

class CSerialLineRing {
public:
    CCircBuffer& Get();
};

// The program's write-lock semaphore; it is created at start-up and removed
// by the tuning program. The link writers do not take it: each node or
// socket writer has a lock of its own, so no peer waits behind another.
extern CHostWriteLock g_WriteLock;
// Lines of the Ethernet-serial client.
extern CSerialLineRing g_SerialLineRing;

enum {
    // A host that takes nothing of a message on its main channel for this
    // long is given up and its link ends, on either transport: no message
    // of its stream is skipped while a later one is sent. Longer than the
    // steps in which a slow reader's window reopens.
    HOST_SEND_GIVE_UP_MS = 30000,
    // Held for a host that takes nothing of a channel: past this, as past
    // the time bound, the message is not kept (an urgent one is dropped on
    // USB; a stream's link ends), so a host cannot fill the head's memory.
    HOST_HELD_BYTES_MAX = 8 * 1024 * 1024,
    HOST_RING_BYTES = 131072,
    SERIAL_LINE_RING_BYTES = 16384,
    MAIN_PORT = 35937,
    URGENT_PORT = 3473,
};

// The urgent sources; each is reassembled on its own.
enum {
    URGENT_FROM_HOST = 0,
    URGENT_FROM_BRIDGE = 1,
    URGENT_FROM_USB = 2,
    URGENT_SOURCES = 3,
};

// Receives urgent-channel bytes on the reader's thread. No data (null) is a
// leave report, iLength naming what the source's host left.
typedef void (*UrgentDataCallbackFn)(const void* pData, int iLength, int iSource);

enum {
    HOST_LEFT_URGENT = 0,  // its urgent link
    HOST_LEFT_MAIN = 1,    // its main link: its stream ends where its bytes end in the host ring
    // Its main link's close arrived; its bytes before the close are still
    // being read into the ring, and HOST_LEFT_MAIN follows once they are.
    HOST_CLOSED_MAIN = 2,
};

// The HEAD_STATUS state word of the transports' status frames.
int HeadStatusState();
// The program id the USB status frame carries: MARKER_PROGRAM_ID unless the
// tuning program set TUNE_PROGRAM_ID.
extern std::atomic<int> g_HeadStatusProgramId;
