// What the line and arc generator tests share: an engine on the servo path
// with the default field, laser parameters, and views of the packets the
// servo stand-in took.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "EngineTestTools.h"
#include "ProgramFlags.h"
#include "MarkLogFile.h"
#include "general.h"
#include "sim/ServoSim.h"
#include "WaitUntil.h"

struct SPacketView {
    int iCommand;
    int iTime;
    int iPower;
    int iX;
    int iY;
    int iByte0;  // the time scale of a timing packet
};

inline SPacketView ViewOf(const SServoPacket& p)
{
    return {static_cast<int>(p.Command()), p.abBytes[2] + 256 * (p.abBytes[3] & 0xF),
            16 * p.abBytes[0] + (p.abBytes[3] >> 4), p.X(), p.Y(), p.abBytes[0]};
}

// Marking at Velocity 200.00, jumps at 200.00 inches per second, power
// 4095, no laser-on delay, PWM frequency as the engine starts.
inline tagSERVOPARAMS GenParams(int velocity = 20000)
{
    tagSERVOPARAMS p = {};
    p.wVelocity = static_cast<uint16_t>(velocity);
    p.wJumpVelocity = 20000;
    p.wBreakAngle = 3000;
    p.wPlineStartDelay = 0;
    p.wPlineEndDelay = 450;
    p.wIntersegDelay = 250;
    p.wOffVectorDelay = 350;
    p.wResolution = 300;
    p.wMode = SERVOMODE_LASER_ON;
    p.wPower = 4095;
    p.wSpotDuration = 0;
    p.wFrequency = 20000;
    return p;
}

// The error callback's codes, for the test that installs it.
inline std::vector<int>& ErrorCodes()
{
    static std::vector<int> codes;
    return codes;
}

inline void RecordError(int code) { ErrorCodes().push_back(code); }

class CGeneratorTest : public CEngineTest {
protected:
    void SetUp() override { StartEngine(); }
    void TearDown() override
    {
        g_pMarkLog = nullptr;
        SetAbortFlag(0);
    }

    // A new engine on the default field, the servo draining fast.
    CMarkEngine& StartEngine()
    {
        if (m_pEngine) {
            m_pEngine.reset();
            DevClose(fdXil);
            fdXil = -1;
        }
        CMarkEngine& e = MakeEngine(SERVO_PATH);
        CServoSim::Instance().SetDrainRate(1e8);
        e.SetFieldParams(nullptr);
        m_uSeen = Packets().size();
        return e;
    }
    // Packets the servo took since the last call, after a full drain.
    std::vector<SPacketView> Taken()
    {
        m_pEngine->FlushPackets();
        std::vector<SServoPacket> all = Packets();
        std::vector<SPacketView> views;
        for (size_t i = m_uSeen; i < all.size(); ++i)
            views.push_back(ViewOf(all[i]));
        m_uSeen = all.size();
        return views;
    }
    // Every packet taken since the engine was built, for the byte-exact checks.
    std::vector<SServoPacket> AllTaken()
    {
        m_pEngine->FlushPackets();
        std::vector<SServoPacket> all = Packets();
        m_uSeen = all.size();
        return all;
    }
    // Field inches to counts as the engine converts them.
    int CountX(float x) { return static_cast<int>(x * m_pEngine->m_fCountsPerInchX); }
    int CountY(float y) { return static_cast<int>(-y * m_pEngine->m_fCountsPerInchY); }

    size_t m_uSeen = 0;
};

// Aborts a mark that outlasts the window, so that a case that must be done
// in seconds fails instead of hanging on a dwell of minutes.
class CAbortAfter {
public:
    explicit CAbortAfter(std::chrono::milliseconds window)
        : m_bDone(false), m_Thread([this, window] {
              if (!WaitUntil([this] { return m_bDone.load(); }, window))
                  SetAbortFlag(1);
          })
    {
    }
    ~CAbortAfter()
    {
        m_bDone = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_bDone;
    std::thread m_Thread;
};

inline std::vector<SPacketView> MarkedVectors(const std::vector<SPacketView>& packets)
{
    std::vector<SPacketView> marked;
    for (const SPacketView& p : packets)
        if ((p.iCommand & 0xF8) == 0 && p.iPower != 0)
            marked.push_back(p);
    return marked;
}

// Inches per second over the moves, lit ones (bLit) or jumps: their length
// over their step times, each stretched by the time scale in force. The
// beam starts where the first vector packet puts it.
inline double MoveSpeed(const std::vector<SPacketView>& packets, float countsPerInch, bool bLit)
{
    double inches = 0, us = 0;
    int scale = 0;
    bool placed = false;
    int x = 0, y = 0;
    for (const SPacketView& p : packets) {
        if (p.iCommand == SERVO_CMD_TIMING)
            scale = p.iByte0 & 0xF;
        if ((p.iCommand & 0xF8) != 0)
            continue;
        if (placed && (p.iX != x || p.iY != y) && (p.iPower != 0) == bLit) {
            inches += std::hypot(p.iX - x, p.iY - y) / countsPerInch;
            us += static_cast<double>(p.iTime) * (scale + 1);
        }
        placed = true;
        x = p.iX;
        y = p.iY;
    }
    return us > 0 ? inches / (us * 1e-6) : 0;
}

inline std::vector<SPacketView> VectorsWithTime(const std::vector<SPacketView>& packets, int time)
{
    std::vector<SPacketView> found;
    for (const SPacketView& p : packets)
        if ((p.iCommand & 0xF8) == 0 && p.iTime == time && p.iPower != 0)
            found.push_back(p);
    return found;
}
