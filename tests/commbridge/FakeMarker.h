// The marking program's side of the bridge pipes, written from the pipe
// protocol: it makes the three FIFOs under the root, reads /home/com_out and
// /home/com_out_urg (unscrambling each message by its size rule), opens
// /home/com_in for writing once the bridge has spoken, and writes what a
// test hands it into /home/com_in unscrambled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "TempRoot.h"

using Bytes = std::vector<unsigned char>;

class CFakeMarker {
public:
    // bRead false: nobody reads com_out_urg (the marking program is not there).
    explicit CFakeMarker(const CTempRoot& root, bool bRead = true);
    ~CFakeMarker();

    // Messages as the marking program would parse them, in arrival order.
    std::vector<Bytes> Urgent();
    std::vector<Bytes> Main();
    bool WaitForUrgent(size_t n, int iMillis);
    bool WaitForMain(size_t n, int iMillis);
    // Waits until the bridge has opened com_in for reading.
    bool WaitForComIn(int iMillis);
    bool Send(const Bytes& message);
    // Stops reading /home/com_out and fills it to the brim: the bridge's
    // writes find no room.
    bool FillMain();
    // Closes com_in for good: the bridge sees the marking program gone.
    void CloseComIn();

private:
    void Run();
    void Drain(int fd, Bytes* pPending, std::vector<Bytes>* pMessages, bool bUrgent);

    const CTempRoot& m_Root;
    int m_hUrgent = -1;
    int m_hMain = -1;
    std::atomic<int> m_hComIn{-1};
    // com_in is opened once: opened again after CloseComIn, the bridge would
    // never see its end.
    std::atomic<bool> m_bComInOpened{false};
    std::atomic<bool> m_bRun{true};
    std::atomic<bool> m_bHoldMain{false};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    Bytes m_PendingUrgent, m_PendingMain;
    std::vector<Bytes> m_Urgent, m_Main;
    std::thread m_Thread;
};

// A DATA message as the marking program writes it.
Bytes DataMessage(uint16_t code, uint32_t word1, uint32_t word2);
// Undoes the channel scramble of one whole message, byte by byte.
void Unscramble(Bytes* pMessage);
