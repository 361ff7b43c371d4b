// Aborting a mark from any thread: the servo queue is cleared, the waiting
// packets are dropped and, from then on, laser-on packets are refused.
#include "Device.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"

namespace {

enum : unsigned long {
    FPGA_TRACKING_DISARM = 0xAF59,
    FPGA_ABORT_OUTPUTS = 0xAF52,
};
enum { ABORT_MARK_CODE = 21, REPLY_BYTES = 12 };

void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// One-shot: false when an abort is in progress already.
bool CMarkEngine::BeginAbort(uint16_t* pCleared)
{
    if (m_bAborting.exchange(1))
        return false;
    m_bLaserStateChanged = 0;
    m_bOutputStarted = 0;
    DevIoctl(fdXil, FPGA_TRACKING_DISARM, 0);
    DevIoctl(fdXil, FPGA_ABORT_OUTPUTS, 0);
    *pCleared = m_MarkBuffer.ClearServoQueue(0);
    m_bChainOpen = 0;
    m_iBufCount = 0;
    m_iCurrentPower = 0;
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
    if (m_pfnSend) {
        unsigned char reply[REPLY_BYTES] = {'s', '4', ABORT_MARK_CODE, 0};
        PutU32(reply + 4, 1);
        PutU32(reply + 8, status);
        m_pfnSend(reply, REPLY_BYTES, 1, 1);
    }
    return cleared;
}
