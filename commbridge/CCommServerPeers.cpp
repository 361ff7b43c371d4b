// CCommServer's peer slots and their lifetime: which slot a new
// connection takes, the generations the main thread acknowledges, a
// peer's leave or drop, and the read of a slot's socket into its ring.
#include "CCommServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "CCircBuffer.h"

void CCommServer::AcknowledgePeerGeneration(unsigned nGeneration, int iSlot)
{
    {
        std::lock_guard<std::mutex> ring(m_RingLock);
        m_nAcked[iSlot] = nGeneration;
    }
    m_Acknowledged.notify_all();
}

// Until the main thread has reset for the served generation, its bytes stay
// in the socket. FALSE when the thread is being stopped.
BOOL CCommServer::WaitPeerAcknowledged(int iSlot)
{
    std::unique_lock<std::mutex> ring(m_RingLock);
    m_Acknowledged.wait(ring, [this, iSlot] { return IsPeerAcknowledged(iSlot) || !m_bExtRunning; });
    return m_bExtRunning ? TRUE : FALSE;
}

int CCommServer::SlotForNewPeer() const
{
    int best = -1;
    for (int i = 0; i < m_nSlots; ++i) {
        if (m_hClients[i] < 0)
            return i;
        const bool bIdle = m_bActive[i].load() == 0;
        if (best < 0) {
            best = i;
            continue;
        }
        const bool bBestIdle = m_bActive[best].load() == 0;
        if ((bIdle && !bBestIdle) || (bIdle == bBestIdle && m_llHeard[i].load() < m_llHeard[best].load()))
            best = i;
    }
    return best;
}

// Called with both locks held.
void CCommServer::ChangePeer(int iSlot)
{
    Ring(iSlot)->Empty();
    m_bDropped[iSlot] = 0;
    m_nGeneration[iSlot]++;
    SignalWork();
}

// m_PeerLock is held. The replaced peer sees its end at once; its
// descriptor is closed by the thread that reads the slots, never under a
// read of it (whose number a new connection could otherwise take).
void CCommServer::RetirePeerHandle(int handle)
{
    if (handle < 0)
        return;
    if (!MainReadsPeers()) {
        close(handle);
        return;
    }
    shutdown(handle, SHUT_RDWR);
    m_Retired.push_back(handle);
}

void CCommServer::CloseRetiredPeers()
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    for (int handle : m_Retired)
        close(handle);
    m_Retired.clear();
}

void CCommServer::ServeNewPeer(int hClient, bool bWeb)
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    std::lock_guard<std::mutex> ring(m_RingLock);
    const int slot = SlotForNewPeer();
    RetirePeerHandle(m_hClients[slot]);
    m_hClients[slot] = hClient;
    m_bWeb[slot] = bWeb ? 1 : 0;
    m_bActive[slot] = 0;
    m_llHeard[slot] = std::chrono::steady_clock::now().time_since_epoch().count();
    ChangePeer(slot);
}

// A read of a descriptor replaced meanwhile ends that read only: the slot
// serves its new peer on.
void CCommServer::PeerLeft(int iSlot, int handle)
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    if (handle < 0 || PeerHandle(iSlot) != handle)
        return;
    std::lock_guard<std::mutex> ring(m_RingLock);
    CloseHandle(&PeerHandle(iSlot));
    m_bWeb[iSlot] = 0;
    ChangePeer(iSlot);
}

void CCommServer::ClosePeer()
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    DropServedPeer(m_iWriteSlot);
}

void CCommServer::DropServedPeer(int iSlot)
{
    const int hPeer = PeerHandle(iSlot);
    if (hPeer < 0 || m_bDropped[iSlot])
        return;
    std::lock_guard<std::mutex> ring(m_RingLock);
    // The reader thread sees the end of the stream and closes the socket.
    shutdown(hPeer, SHUT_RDWR);
    ChangePeer(iSlot);
    m_bDropped[iSlot] = 1;
    RingsTaken();
}

BOOL CCommServer::HasPeer()
{
    std::lock_guard<std::mutex> guard(m_PeerLock);
    for (int i = 0; i < m_nSlots; ++i)
        if (PeerHandle(i) >= 0 && !m_bDropped[i])
            return TRUE;
    return FALSE;
}

int CCommServer::SlotOfHandle(int handle) const
{
    if (!m_bServer)
        return handle == m_hPeerSocket ? 0 : -1;
    for (int i = 0; i < m_nSlots; ++i)
        if (m_hClients[i] == handle)
            return i;
    return -1;
}

// One thread reads each peer: the reader thread with one peer slot, the
// main thread as it waits with several.
BOOL CCommServer::ReadPeer(int iSlot, int handle, char* pBuffer, bool bMain)
{
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> guard(m_PeerLock);
        if (PeerHandle(iSlot) != handle)
            return TRUE;  // replaced meanwhile
        generation = m_nGeneration[iSlot].load();
    }
    // The main thread never waits here: it is the one that acknowledges a
    // new peer and empties the ring.
    if (bMain && (!IsPeerAcknowledged(iSlot) || Ring(iSlot)->GetCount() > Ring(iSlot)->m_iHighWater))
        return TRUE;
    const long long llStored = Ring(iSlot)->StoredTotal();
    if (ReceiveInto(handle, iSlot, generation, Ring(iSlot), pBuffer, BRIDGE_PEER_READ, "m_pExtComBuffer", "ExtCom",
                    bMain) != 0) {
        if (bMain && Ring(iSlot)->StoredTotal() != llStored)
            m_bMainRead = true;
        return TRUE;
    }
    PeerLeft(iSlot, handle);
    return FALSE;
}

// What a dropped or replaced peer still had in flight belongs to nobody:
// the check and the write are one step against a peer change.
BOOL CCommServer::WritePeerRing(int iSlot, unsigned nGeneration, const char* pBuffer, int iLength)
{
    std::lock_guard<std::mutex> ring(m_RingLock);
    if (m_bDropped[iSlot] || m_nGeneration[iSlot].load() != nGeneration)
        return FALSE;
    return WriteRing(Ring(iSlot), pBuffer, iLength, "m_pExtComBuffer");
}
