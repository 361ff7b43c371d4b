// The servo tuning of the two scan axes and the scanner scaling, kept in
// the boot loader's environment block in flash. The same object reads the
// environment for the other values stored there (boot loader version,
// serial number, MAC address).
#pragma once

#include <cstdint>

#include "CString.h"
#include "Types.h"

#define FLASH_DEVICE "/dev/mtd0"
// The last good block as it was before a flash write, for a block that a
// torn write left with a wrong check.
#define ENV_COPY_PATH "/home/bootenv.good"

enum {
    ENV_FLASH_OFFSET = 0x20000,
    ENV_BLOCK_SIZE = 8192,
    ENV_DATA_SIZE = ENV_BLOCK_SIZE - 4,
    TUNE_PARAM_COUNT = 28,
    TUNE_AXIS_COUNT = 14,  // per axis: 0-4 first filter, 5-9 second filter, 10-13 gains
    SCALING_DEFAULT = 127,
};

// One 8-byte set-up record for the servo DSP.
struct SERVO_SETUP_RECORD {
    unsigned char ucAddress;  // the value's slot on the DSP
    unsigned char ucType;
    unsigned char ucCheck[2];  // little-endian
    unsigned char ucValue[4];  // the value's 16-bit halves swapped, each little-endian
};
static_assert(sizeof(SERVO_SETUP_RECORD) == 8, "the DSP reads 8-byte records");

enum : unsigned char {
    SETUP_TYPE_FILTER = 'P',
    SETUP_TYPE_GAIN = 'X',
    SETUP_TYPE_GAIN_ALT = 0x5C,
};

// Puts the value's bytes into the record in the DSP's order.
void SetSetupRecordValue(SERVO_SETUP_RECORD* pRecord, float value);
// A complete record: address, type, value and the check over its words.
void BuildSetupRecord(SERVO_SETUP_RECORD* pRecord, unsigned char address, unsigned char type, float value);

struct SEnvPair {
    CString strKey;
    CString strValue;
    // A string without '=' is written back as it was read, not as "key=".
    bool bBare = false;
};

class CTuneParams {
public:
    CTuneParams();
    ~CTuneParams();

    // 1 when the environment was read, parsed and its tuning values accepted.
    // A block whose check fails is not used: the values come from the good
    // copy, or the read fails when there is none.
    // An environment whose tuning values are refused keeps its pairs (the
    // other values stay readable) while the tuning stays at the defaults.
    int ReadFlash();
    // Writes the pairs back in place and reads them back; refused unless an
    // environment was read and parsed into pairs. Nothing is written when
    // the sound block in flash could not be kept as the good copy first.
    int WriteFlash();
    // The last read came from the good copy, not from the flash.
    bool IsFromCopy() const { return m_bFromCopy; }
    // The tuning values came from the environment, not the built-in defaults.
    bool ValuesFromFlash() const { return m_bValuesFromFlash; }
    // Writes the good copy back over a block whose check fails.
    int RestoreFlash();
    // The good copy is there, whole, with a sound check.
    static bool HasSoundCopy();
    // Keys compare without regard to letter case.
    int GetEnvValue(const CString& key, CString& value) const;
    // Replaces the value of an existing key only.
    int SetEnvValue(const CString& key, const CString& value);

    // The 28 records, then the object's scaling to the potentiometer.
    int SendParamsToServo(bool resetToDefaults, bool altGainType);
    // The 28 records only; the potentiometer keeps what it holds.
    int SendRecordsToServo(bool resetToDefaults, bool altGainType);
    // The tuning program's: both axes validated, then sent (second record
    // form for the gains when asked); nothing is sent when one value is out
    // of range. bWriteScaling false leaves the potentiometer alone.
    int SetParams(const float* pX, const float* pY, int bSecondForm, bool bWriteScaling);
    // Validated, stored in every "zz" key the environment holds ("%0.5f")
    // and checked again as stored, then sent as SetParams and written to
    // flash; nothing is sent when the stored texts would be refused.
    int SaveParams(const float* pValues, bool bWriteScaling);
    int SaveToFlash();
    int SetScaling(unsigned x, unsigned y);
    int WriteScaling(int axis, int value);
    int VerifyScaling(int axis, int value);

    void GetParams(float* pOut) const;
    int GetEnvCount() const { return m_iEnvCount; }
    static const float* DefaultParams();

    float m_fParams[TUNE_PARAM_COUNT];
    SEnvPair* m_pEnv;
    int m_iEnvCount;
    int m_iScalingX;
    int m_iScalingY;
    uint32_t m_uEnvCRC;

private:
    bool m_bFromCopy;
    bool m_bValuesFromFlash;
    CTuneParams(const CTuneParams&) = delete;
    CTuneParams& operator=(const CTuneParams&) = delete;

    int ReadEnvironment(int fd, unsigned char* pData, int* piLength);
    int ReadCopy(unsigned char* pData, int* piLength);
    int KeepGoodCopy();
    int WriteBlock(const unsigned char* pBlock);
    int ParseEnvironment(const unsigned char* pData, int length);
    int ExtractValues();
    static void ExtractScaling(const SEnvPair& pair, int* piScaling, const char* pszAxis);
    // Writes and reads back one axis; the check failure is logged.
    int ProgramScaling(int axis, int value);
    static int ValidateParams(const float* pAxis);
    static int CheckFilter(const float* p);
    static int CheckGains(const float* p);
    static float ParseTuneFloat(const CString& text);
    int BuildBlock(unsigned char* pBlock) const;
    int FindEnv(const CString& key) const;
    void FreeEnvironment();
};
