// What the engine tests share: a fresh root with an engine on it, either on
// the desk build (vector files) or on the servo path against the stand-ins,
// and readers of what the stand-ins recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MarkEngine.h"
#include "ServoPackets.h"
#include "SysParams.h"
#include "TempRoot.h"

enum { DESK_BUILD = 0, SERVO_PATH = 1 };

// A plain marking block: 200.00 inches per second marking and jumping, the
// usual chain delays, mode and resolution left at 0.
inline tagSERVOPARAMS PlainParams(int power)
{
    tagSERVOPARAMS p = {};
    p.wVelocity = 20000;
    p.wJumpVelocity = 20000;
    p.wPlineEndDelay = 450;
    p.wIntersegDelay = 250;
    p.wOffVectorDelay = 350;
    p.wPower = static_cast<uint16_t>(power);
    return p;
}

// Configuration values that the engine reads (the save to flash is held
// back).
void SetConfigInt(const char* key, int value);
void SetConfigFloat(const char* key, float value);

// A case on its own root with its own configuration store: what a case set
// is gone when it ends.
class CConfigTest : public CTempRootTest {
protected:
    ~CConfigTest() override { ResetSysParams(); }
};

class CEngineTest : public CConfigTest {
protected:
    ~CEngineTest() override;

    // The servo path skips the DSP boot of the link; the stand-in is brought
    // up from outside as a booted DSP would be (image written, tuning taken).
    CMarkEngine& MakeEngine(int platform);
    std::vector<std::string> FpgaLog() const;
    std::vector<SServoPacket> Packets() const;
    std::vector<std::string> ServoLog() const { return ReadServoLog(m_Root.Path()); }

    std::unique_ptr<CMarkEngine> m_pEngine;
};


// The field block of a lens message.
tagFIELDPARAMS FieldBlock(int flags, int rotation = 0, int gap = 300);

// A vector packet as the emitters build it.
tagSERVOPACKET Vector(int x, int y, int power, int time = 25);
