// The tuning messages: scaling, the 28 tuning values, commit to flash, serial
// number and MAC address, and the reads of each.
#include "DataParser.h"

#include <cstdlib>
#include <cstring>

#include "ByteOrder.h"
#include "CString.h"
#include "Log.h"
#include "TuneParams.h"

namespace {

enum {
    SERIAL_BYTES = 10,
    MAC_BYTES = 6,
    SERIAL_MAC_REPLY_BYTES = DATA_HEADER_SIZE + SERIAL_BYTES + MAC_BYTES,
    TUNE_REPLY_BYTES = DATA_HEADER_SIZE + ENTITY_TUNE_PAYLOAD,
};

void ReadFloats(const unsigned char* p, float* pOut)
{
    for (int i = 0; i < TUNE_PARAM_COUNT; ++i) {
        const uint32_t bits = GetU32(p + 4 * i);
        memcpy(&pOut[i], &bits, sizeof(bits));
    }
}

void PutFloat(unsigned char* p, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    PutU32(p, bits);
}

// The boot loader expands its environment: a serial number must stay one
// plain word there.
bool IsSafeSerial(const char* s)
{
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c > '~' || strchr(";$\\\"'`", c))
            return false;
    }
    return true;
}

const char* Text(const CString& s) { return s.m_pData ? s.m_pData : ""; }

// Six hexadecimal numbers, each followed by one separator.
void ParseMac(const char* s, unsigned char* pOut)
{
    for (int i = 0; i < MAC_BYTES; ++i) {
        char* end = nullptr;
        const unsigned long v = strtoul(s, &end, 16);
        if (end == s)
            return;
        pOut[i] = static_cast<unsigned char>(v & 0xFF);
        s = *end ? end + 1 : end;
    }
}

// A block whose check holds, parsed into pairs, may be written back: its
// tuning values need not be ones the servo would accept.
bool ReadPairs(CTuneParams* pTune)
{
    pTune->ReadFlash();
    return pTune->GetEnvCount() > 0;
}

// Scaling is stored in both keys the environment holds.
bool HasScaling(const CTuneParams& tune)
{
    CString scaling;
    return tune.GetEnvValue("scalingX", scaling) && tune.GetEnvValue("scalingY", scaling);
}

// A multicast (or broadcast) address as ethaddr leaves the head off the
// network.
bool IsUnicastMac(const unsigned char* pMac) { return (pMac[0] & 0x01) == 0; }

}  // namespace

void CDataParser::Dispatch(uint16_t type, const unsigned char* p, uint32_t size)
{
    switch (type) {
    case ENTITY_SCALE:
        if (SizeIs("SCALE_ENTITY", size, ENTITY_SCALE_PAYLOAD))
            HandleScale(p);
        break;
    case ENTITY_TUNE:
    case ENTITY_TUNE_WW:
        if (SizeIs("TUNE_ENTITY(_WW)", size, ENTITY_TUNE_PAYLOAD))
            HandleTune(p, type == ENTITY_TUNE_WW);
        break;
    case ENTITY_TUNE_COMMIT:
        if (SizeIs("TUNE_ENTITY_COMMIT", size, ENTITY_TUNE_PAYLOAD))
            HandleCommit(p);
        break;
    case ENTITY_SERIAL_MAC:
        if (SizeIs("SERIAL_MAC", size, ENTITY_SERIAL_MAC_PAYLOAD))
            HandleSerialMac(p);
        break;
    case ENTITY_FIRMWARE_VERSION: Reply(type, static_cast<uint32_t>(m_iFirmwareVersion), 0); break;
    case ENTITY_READ_TUNING: SendTuningInit(); break;
    case ENTITY_READ_SERIAL_MAC: SendSerialMac(); break;
    case ENTITY_READ_SCALE: SendScaling(); break;
    default: break;
    }
}

bool CDataParser::SizeIs(const char* pszName, uint32_t size, uint32_t expected) const
{
    if (size == expected)
        return true;
    LogError("%s is not the right size! size:%d, expected:%d", pszName, static_cast<int>(size),
             static_cast<int>(expected));
    return false;
}

void CDataParser::HandleScale(const unsigned char* p)
{
    CTuneParams tune;
    const int ok = ReadPairs(&tune) && tune.SetScaling(p[0], p[2]);
    Reply(ENTITY_SCALE, ok ? 1 : 0, 0);
}

// Only the servo changes. The potentiometer gets the scaling the boot
// environment holds, and nothing when it holds none: the object's own
// scaling was never set from anywhere.
void CDataParser::HandleTune(const unsigned char* p, int bSecondForm)
{
    const uint16_t code = bSecondForm ? ENTITY_TUNE_WW : ENTITY_TUNE;
    if (!m_bTuningImageBooted) {
        LogError("Tuning refused: the tuning image is not running");
        Reply(code, 0, 0);
        return;
    }
    float values[TUNE_PARAM_COUNT];
    ReadFloats(p, values);
    CTuneParams tune;
    const bool known = tune.ReadFlash() && HasScaling(tune);
    const int ok = tune.SetParams(values, values + TUNE_AXIS_COUNT, bSecondForm, known);
    Reply(code, ok ? 1 : 0, 0);
}

void CDataParser::HandleCommit(const unsigned char* p)
{
    if (!m_bTuningImageBooted) {
        LogError("Commit refused: the tuning image is not running");
        Reply(ENTITY_TUNE_COMMIT, 0, 0);
        return;
    }
    float values[TUNE_PARAM_COUNT];
    ReadFloats(p, values);
    CTuneParams tune;
    tune.ReadFlash();
    // As with a tune, the potentiometer only gets a scaling the flash holds.
    const int ok = tune.SaveParams(values, HasScaling(tune));
    LogStdout("Saving Params to Flash:%s\n", ok ? "Successful" : "Failed");
    Reply(ENTITY_TUNE_COMMIT, ok ? 1 : 0, 0);
}

void CDataParser::HandleSerialMac(const unsigned char* p)
{
    char serial[SERIAL_BYTES + 1];
    memcpy(serial, p, SERIAL_BYTES);
    serial[SERIAL_BYTES] = 0;
    if (serial[0] == 0 || !IsSafeSerial(serial)) {
        LogError("SERIAL_MAC serial number refused: not a plain printable word");
        Reply(ENTITY_SERIAL_MAC, 0, 0);
        return;
    }
    const unsigned char* m = p + SERIAL_BYTES;
    if (!IsUnicastMac(m)) {
        LogError("SERIAL_MAC refused: %02x:%02x:%02x:%02x:%02x:%02x is a multicast address", m[0], m[1], m[2], m[3],
                 m[4], m[5]);
        Reply(ENTITY_SERIAL_MAC, 0, 0);
        return;
    }
    CString mac;
    mac.Format("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    CTuneParams tune;
    if (!ReadPairs(&tune)) {
        Reply(ENTITY_SERIAL_MAC, 0, 0);
        return;
    }
    int result = 1;
    if (!tune.SetEnvValue("serialnum", CString(serial)))
        result = 0;
    if (!tune.SetEnvValue("ethaddr", mac))
        result = 0;
    LogStdout("received a serial of %s and a MAC of %s\n", serial, Text(mac));
    if (!tune.SaveToFlash())
        result = 0;
    Reply(ENTITY_SERIAL_MAC, static_cast<uint32_t>(result), 0);
}

// The extra word tells the host whether the values are the head's own (1)
// or the built-in defaults (0): a commit of defaults would replace them all.
void CDataParser::SendTuningInit()
{
    CTuneParams tune;
    const bool bFromFlash = tune.ReadFlash() && tune.ValuesFromFlash();
    if (!bFromFlash)
        LogStdout("The boot environment holds no accepted tuning values: answering the built-in defaults\n");
    float values[TUNE_PARAM_COUNT];
    tune.GetParams(values);
    unsigned char reply[TUNE_REPLY_BYTES];
    EncodeDataHeader(reply, SDataHeader{ENTITY_READ_TUNING, ENTITY_TUNE_PAYLOAD, bFromFlash ? 1u : 0u});
    for (int i = 0; i < TUNE_PARAM_COUNT; ++i)
        PutFloat(reply + DATA_HEADER_SIZE + 4 * i, values[i]);
    Send(reply, TUNE_REPLY_BYTES);
}

// Missing keys leave their bytes zero and the extra word 0.
void CDataParser::SendSerialMac()
{
    CTuneParams tune;
    tune.ReadFlash();
    unsigned char reply[SERIAL_MAC_REPLY_BYTES] = {};
    uint32_t extra = 1;
    CString value;
    if (tune.GetEnvValue("serialnum", value))
        memcpy(reply + DATA_HEADER_SIZE, Text(value), strnlen(Text(value), SERIAL_BYTES));
    else
        extra = 0;
    if (tune.GetEnvValue("ethaddr", value))
        ParseMac(Text(value), reply + DATA_HEADER_SIZE + SERIAL_BYTES);
    else
        extra = 0;
    EncodeDataHeader(reply, SDataHeader{ENTITY_READ_SERIAL_MAC, SERIAL_BYTES + MAC_BYTES, extra});
    Send(reply, SERIAL_MAC_REPLY_BYTES);
}

void CDataParser::SendScaling()
{
    CTuneParams tune;
    tune.ReadFlash();
    uint32_t x = ENTITY_SCALE_MISSING;
    uint32_t y = ENTITY_SCALE_MISSING;
    CString value;
    if (tune.GetEnvValue("scalingX", value)) {
        x = static_cast<uint32_t>(strtol(Text(value), nullptr, 10)) & 0xFFFF;
        if (tune.GetEnvValue("scalingY", value))
            y = static_cast<uint32_t>(strtol(Text(value), nullptr, 10)) & 0xFFFF;
        else
            LogError("No y scaling factor in Flash! Bad Environment");
    } else {
        LogError("No x scaling factor in Flash! Bad Environment");
    }
    Reply(ENTITY_READ_SCALE, x, y);
}
