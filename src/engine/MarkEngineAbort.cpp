// Aborting a mark from any thread: the servo queue is cleared and, from
// then on, laser-on packets are refused and the servo link takes nothing.
//
// The packet buffer, its count and the chain state belong to the marking
// thread, which moves them on every packet. An abort raised on another
// thread (the urgent channel, the signal thread) therefore touches only the
// atomic flags and the servo link; the marking thread drops the aborted
// mark's waiting packets itself when it recovers (ResetAfterAbort,
// ParkAfterAbort). An abort on the marking thread drops them at once.
#include "ByteOrder.h"
#include "Device.h"
#include "FpgaCodes.h"
#include "HostProtocol.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"

namespace {

enum { DATA_REPLY_BYTES = 12 };

}  // namespace

void CMarkEngine::SendDataReply(int code, uint32_t status)
{
    // Read once: the link may change the callback meanwhile.
    const HostSendCallback send = m_pfnSend;
    if (!send)
        return;
    unsigned char reply[DATA_REPLY_BYTES] = {0};
    PutU16(reply, DATA_MAGIC_NUM);
    PutU16(reply + 2, static_cast<unsigned>(code));
    PutU32(reply + 4, 1);
    PutU32(reply + 8, status);
    send(reply, DATA_REPLY_BYTES, 1, 1);
}

void CMarkEngine::DropAbortedMark()
{
    m_bLaserStateChanged = 0;
    m_bOutputStarted = 0;
    m_bChainOpen = 0;
    m_iBufCount = 0;
    m_iCurrentPower = 0;
}

// One-shot: false when an abort is in progress already.
bool CMarkEngine::BeginAbort(uint16_t* pCleared)
{
    if (m_bAborting.exchange(1))
        return false;
    DevIoctl(fdXil, FPGA_TRACK_DISARM, 0);
    DevIoctl(fdXil, FPGA_TRACK_RESET, 0);
    *pCleared = m_MarkBuffer.ClearServoQueue(0);
    if (std::this_thread::get_id() == m_MarkingThread)
        DropAbortedMark();
    return true;
}

void CMarkEngine::AbortNow()
{
    uint16_t cleared = 0;
    BeginAbort(&cleared);
}

int CMarkEngine::AbortMark(uint32_t status)
{
    uint16_t cleared = 0;
    if (!BeginAbort(&cleared))
        return 0;
    SendDataReply(DATA_CODE_ABORT_MARK, status);
    return cleared;
}
