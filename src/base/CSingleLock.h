// Lock on one System V semaphore with a fixed key per role, so that the
// threads of a program (and programs sharing a role) exclude each other.
#pragma once

#include "Types.h"

// The roles' keys.
enum {
    SEMKEY_HOST_WRITE = 35939,
    SEMKEY_HOST_RING = 14941,
    SEMKEY_MARK_ENGINE = 55555,
    SEMKEY_ARBITER_RING = 44444,
    SEMKEY_ARBITER_BRIDGE_RING = 44445,
    SEMKEY_BRIDGE_MH_RING = 14939,
    SEMKEY_BRIDGE_EXT_RING = 14940,
    // The Modbus bridge's further peer rings, one key each: 14941 is the
    // marking program's host ring on the same head.
    SEMKEY_BRIDGE_EXT_RING_2 = 14942,
    SEMKEY_BRIDGE_EXT_RING_3 = 14943,
    SEMKEY_BRIDGE_EXT_RING_4 = 14944,
    SEMKEY_BRIDGE_TRANSLATOR = 35839,
};

class CSingleLock {
public:
    CSingleLock(int key, bool bInitiallyLocked);
    ~CSingleLock();

    BOOL Lock();
    BOOL Unlock();
    BOOL IsLocked();
    // Removes the semaphore now (the destructor then leaves it alone).
    BOOL Remove();

    int m_semID;

private:
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;
};
