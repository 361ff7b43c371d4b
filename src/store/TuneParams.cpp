/*
 * Loads the boot environment from flash, takes the servo's tuning values and the two axis scalings
 * out of it, sends them to the servo and the scaling potentiometer, and writes changes back. A
 * read fills a list of key and value pairs, and a save builds the whole flash block from that
 * list, so saving needs an earlier read that filled it. The tuning floats are held apart from the
 * pairs: a change to the floats alone reaches the servo but not the flash. A block in flash that
 * fails its CRC is replaced, for reading, by a copy kept in a file, which is refreshed before the
 * pairs are written out.
 */
#include "ByteOrder.h"
#include "TuneParams.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

#include "Device.h"
#include "Log.h"
#include "ReplaceFile.h"
#include "general.h"
#include "i2c.h"

namespace {

// X axis 0-13, then Y axis 0-13.
const float g_DefaultParams[TUNE_PARAM_COUNT] = {
    -0.92641f, 1.9013f, 1.0f, -1.97538f, 1.01961f, -0.92641f, 1.84857f, 1.0f, -1.92059f, 0.98021f,
    0.0f, 0.15f, 0.2f, 0.1f,
    -0.92641f, 1.91337f, 1.0f, -1.98792f, 1.07893f, -0.92641f, 1.86452f, 1.0f, -1.93717f, 0.98488f,
    0.0f, 0.15f, 0.2f, 0.1f,
};

enum {
    BOOTDELAY_MAX = 30,
    SCALING_MAX = 255,
    // WriteScaling passes one of these to writeI2C to choose the axis the scaling byte is for.
    POT_CHANNEL_X = 0x00,
    POT_CHANNEL_Y = 0x80,
};

#define SERVO_DEVICE "/dev/servo"

// A CString's m_pData may be null, which strtol, atof, strcasestr and memcpy must not be given.
const char* Text(const CString& s) { return s.m_pData ? s.m_pData : ""; }

// NaN marks a slot the environment did not fill, and atof also accepts texts such as "nan" and
// "inf", so both count as no value.
bool Missing(float value) { return !std::isfinite(value); }

// The block's check: CRC-32 over the whole data area after it.
bool BlockCheckMatches(uint32_t check, const unsigned char* pData)
{
    // BuildBlock computes the stored check with the same seed and over the same length; a change
    // to one must be made to the other, or each block written would be refused at the next read.
    return CalcCRC32(0, pData, ENV_DATA_SIZE) == check;
}

// Reads until n bytes arrived or the device has no more; -1 on an error.
int ReadFully(int fd, unsigned char* p, int n)
{
    int total = 0;
    // A device may hand over less than was asked, so the loop goes on from where it stopped. The
    // end of the data gives a count below n, which callers must compare; an error gives -1 even
    // when some bytes had arrived.
    while (total < n) {
        ssize_t got = DevRead(fd, p + total, static_cast<size_t>(n - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        total += static_cast<int>(got);
    }
    return total;
}

// The count written, or -1 when the device refused the first byte.
int WriteFully(int fd, const unsigned char* p, int n)
{
    int total = 0;
    while (total < n) {
        ssize_t put = DevWrite(fd, p + total, static_cast<size_t>(n - total));
        if (put < 0 && errno == EINTR)
            continue;
        // An error after the first bytes ends the loop instead, and the short count tells the
        // caller how far the write came.
        if (put < 0 && total == 0)
            return -1;
        if (put <= 0)
            break;
        total += static_cast<int>(put);
    }
    return total;
}

// Where tuning parameter n lives: axis 0 X, 1 Y, and the slot within it.
bool MapTuneNumber(long n, int* piAxis, int* piSlot)
{
    // The numbers are not in axis order: 0-9 are X slots 0-9, 10-19 Y slots 0-9, 20-23 X slots
    // 10-13 and 24-27 Y slots 10-13. So 12 is Y slot 2, 21 is X slot 11 and 27 is Y slot 13.
    if (n < 0 || n >= TUNE_PARAM_COUNT)
        return false;
    if (n < 10) {
        *piAxis = 0, *piSlot = static_cast<int>(n);
    } else if (n < 20) {
        *piAxis = 1, *piSlot = static_cast<int>(n - 10);
    } else if (n < 24) {
        *piAxis = 0, *piSlot = static_cast<int>(n - 10);
    } else {
        *piAxis = 1, *piSlot = static_cast<int>(n - 14);
    }
    return true;
}

// Missing and not sound are kept apart so that ReadCopy logs an unsound copy but passes over a
// missing one in silence.
enum { COPY_SOUND, COPY_MISSING, COPY_NOT_SOUND };

// The good copy's whole block into pBlock, and whether it is there and sound.
int ReadCopyBlock(unsigned char* pBlock)
{
    int fd = DevOpen(ENV_COPY_PATH, O_RDONLY);
    if (fd < 0)
        return COPY_MISSING;
    const int got = ReadFully(fd, pBlock, ENV_BLOCK_SIZE);
    DevClose(fd);
    // The first four bytes hold the CRC and the data follows. A file shorter than a block is not
    // sound, whatever its bytes say.
    return got == ENV_BLOCK_SIZE && BlockCheckMatches(GetU32(pBlock), pBlock + 4) ? COPY_SOUND : COPY_NOT_SOUND;
}

}  // namespace

// Stores the float with its high 16-bit half first, each half low byte first. 1.0f is 0x3F800000,
// little-endian 00 00 80 3F, and goes out as 80 3F 00 00.
void SetSetupRecordValue(SERVO_SETUP_RECORD* pRecord, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    unsigned char le[4];
    PutU32(le, bits);
    pRecord->ucValue[0] = le[2];
    pRecord->ucValue[1] = le[3];
    pRecord->ucValue[2] = le[0];
    pRecord->ucValue[3] = le[1];
}

// The check bytes are zeroed and the value is stored before the sum is taken, so the result does
// not depend on what the record held before. The sum is then put in low byte first.
void BuildSetupRecord(SERVO_SETUP_RECORD* pRecord, unsigned char address, unsigned char type, float value)
{
    pRecord->ucAddress = address;
    pRecord->ucType = type;
    pRecord->ucCheck[0] = pRecord->ucCheck[1] = 0;
    SetSetupRecordValue(pRecord, value);
    int check = Checksum16(pRecord, 4);
    pRecord->ucCheck[0] = static_cast<unsigned char>(check);
    pRecord->ucCheck[1] = static_cast<unsigned char>(check >> 8);
}

// Starting from the default table gives the servo usable values even when no flash read succeeds.
CTuneParams::CTuneParams()
    : m_pEnv(nullptr), m_iEnvCount(0), m_iScalingX(SCALING_DEFAULT), m_iScalingY(SCALING_DEFAULT), m_uEnvCRC(0),
      m_bFromCopy(false), m_bValuesFromFlash(false)
{
    memcpy(m_fParams, g_DefaultParams, sizeof(m_fParams));
}

CTuneParams::~CTuneParams() { FreeEnvironment(); }

const float* CTuneParams::DefaultParams() { return g_DefaultParams; }

// pOut must have room for all 28 floats, X axis first and then Y.
void CTuneParams::GetParams(float* pOut) const { memcpy(pOut, m_fParams, sizeof(m_fParams)); }

// The pointer and the count are cleared together because WriteFlash and SaveParams test them to
// tell whether there is an environment to write. A second call does no harm.
void CTuneParams::FreeEnvironment()
{
    delete[] m_pEnv;
    m_pEnv = nullptr;
    m_iEnvCount = 0;
}

int CTuneParams::ReadFlash()
{
    // The pairs always stand for the last read, so a failed read can never
    // lead to writing back an older or empty environment.
    FreeEnvironment();
    m_bValuesFromFlash = false;
    int fd = DevOpen(FLASH_DEVICE, O_RDONLY);
    if (fd < 0) {
        LogError("Could not open flash device to retrieve tuning parameters");
        return 0;
    }
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    if (!data) {
        LogError("Insufficient memory to retrieve tuning parameters");
        DevClose(fd);
        return 0;
    }
    int length = 0;
    m_bFromCopy = false;
    // The CRC is taken over the whole data area even after a short read, so the bytes that did not
    // arrive must have a fixed value.
    memset(data.get(), 0, ENV_BLOCK_SIZE);
    int ok = ReadEnvironment(fd, data.get(), &length);
    DevClose(fd);
    // Only a failed check leads to the copy; when the flash cannot be read at all, the copy is not
    // tried. From here on m_bFromCopy records which source the data came from, and RestoreFlash
    // depends on it.
    if (ok && !BlockCheckMatches(m_uEnvCRC, data.get())) {
        // A torn write: the boot loader would refuse it, and so do we.
        LogError("Bad CRC on the boot environment");
        ok = ReadCopy(data.get(), &length);
        m_bFromCopy = ok != 0;
    }
    return ok ? ParseEnvironment(data.get(), length) : 0;
}

int CTuneParams::ReadCopy(unsigned char* pData, int* piLength)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    const int got = block ? ReadCopyBlock(block.get()) : COPY_MISSING;
    if (got == COPY_MISSING)
        return 0;
    if (got == COPY_NOT_SOUND) {
        LogError("The copy %s of the boot environment is not sound either", ENV_COPY_PATH);
        return 0;
    }
    LogError("Reading the boot environment from its copy %s", ENV_COPY_PATH);
    // The copy's CRC takes the place of the one read from flash, so that m_uEnvCRC matches the
    // data handed back. RestoreFlash puts it in front of that data.
    m_uEnvCRC = GetU32(block.get());
    memcpy(pData, block.get() + 4, ENV_DATA_SIZE);
    *piLength = ENV_DATA_SIZE;
    return 1;
}

bool CTuneParams::HasSoundCopy()
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    return block && ReadCopyBlock(block.get()) == COPY_SOUND;
}

// The block in flash, when its check holds, is kept before it is written
// over. A block that fails its check or cannot be read is not kept, and is
// no error: the copy already holds the last sound block. 0 or errno.
int CTuneParams::KeepGoodCopy()
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    if (!block)
        return ENOMEM;
    int fd = DevOpen(FLASH_DEVICE, O_RDONLY);
    if (fd < 0)
        return 0;
    // The block is read afresh from flash, not built from the pairs, since the pairs may already
    // hold the changes about to be written.
    const bool read = DevLseek(fd, ENV_FLASH_OFFSET, SEEK_SET) == ENV_FLASH_OFFSET &&
                      ReadFully(fd, block.get(), ENV_BLOCK_SIZE) == ENV_BLOCK_SIZE;
    DevClose(fd);
    if (!read || !BlockCheckMatches(GetU32(block.get()), block.get() + 4))
        return 0;
    return CReplaceFile::Replace(ENV_COPY_PATH, block.get(), ENV_BLOCK_SIZE, 0600);
}

int CTuneParams::RestoreFlash()
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    int length = 0;
    // Does nothing unless the last environment came from the copy. The data is read to offset 4,
    // leaving room for the CRC that ReadCopy has just put in m_uEnvCRC.
    if (!block || !m_bFromCopy || !ReadCopy(block.get() + 4, &length))
        return 0;
    PutU32(block.get(), m_uEnvCRC);
    LogError("Restoring the boot environment from %s", ENV_COPY_PATH);
    return WriteBlock(block.get());
}

int CTuneParams::ReadEnvironment(int fd, unsigned char* pData, int* piLength)
{
    // Reads the CRC and then the data straight after it, without checking one against the other. A
    // short read passes as long as one byte came; ReadFlash makes the check.
    unsigned char crc[4];
    bool ok = DevLseek(fd, ENV_FLASH_OFFSET, SEEK_SET) == ENV_FLASH_OFFSET && ReadFully(fd, crc, 4) == 4;
    if (ok) {
        m_uEnvCRC = GetU32(crc);
        // Only the block's own data: what follows it belongs to someone else.
        *piLength = ReadFully(fd, pData, ENV_DATA_SIZE);
        ok = *piLength > 0;
    }
    if (!ok)
        LogError("Could not read Flash to retrieve tuning parameters");
    return ok ? 1 : 0;
}

int CTuneParams::ParseEnvironment(const unsigned char* pData, int length)
{
    int count = 0;
    // The first pass only counts the strings and proves that each has its NUL inside the data; the
    // second pass relies on that when it calls strlen. The bytes "a=1", NUL, "b", NUL, NUL give
    // two strings.
    for (int pos = 0; pos < length;) {
        const void* end = memchr(pData + pos, 0, static_cast<size_t>(length - pos));
        int len = end ? static_cast<int>(static_cast<const unsigned char*>(end) - (pData + pos)) : 0;
        // An empty string ends the list; a text without its NUL is no string.
        if (len == 0)
            break;
        ++count;
        pos += len + 1;
    }
    if (count == 0)
        return 0;
    FreeEnvironment();
    m_pEnv = new (std::nothrow) SEnvPair[count];
    if (!m_pEnv) {
        LogError("Insufficient memory to retrieve tuning parameters");
        return 0;
    }
    const char* p = reinterpret_cast<const char*>(pData);
    for (int i = 0; i < count; ++i) {
        int len = static_cast<int>(strlen(p));
        // The first '=' splits the string, so a value may contain more of them: "k=a=b" is key "k"
        // with value "a=b". A string without '=' is marked bare, so that BuildBlock writes it back
        // without one.
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(len)));
        int keyLen = eq ? static_cast<int>(eq - p) : len;
        m_pEnv[i].strKey = CString(p, keyLen);
        m_pEnv[i].strValue = eq ? CString(eq + 1, len - keyLen - 1) : CString();
        m_pEnv[i].bBare = eq == nullptr;
        p += len + 1;
    }
    // The count is set only once the array is filled, so a failed allocation leaves an empty list
    // and not a count without pairs.
    m_iEnvCount = count;
    // A refused environment keeps its pairs: only the tuning falls back.
    return ExtractValues();
}

void CTuneParams::ExtractScaling(const SEnvPair& pair, int* piScaling, const char* pszAxis)
{
    long value = strtol(Text(pair.strValue), nullptr, 10);
    if (value < 0 || value > SCALING_MAX) {
        // The clamp serves only the log message, whose %d takes an int where strtol gives a long.
        int shown = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
        LogError("Scaling%s value for servos is out of range %d (0-255), setting to %d", pszAxis, shown,
                 static_cast<int>(SCALING_DEFAULT));
        value = SCALING_DEFAULT;
    }
    *piScaling = static_cast<int>(value);
}

int CTuneParams::ExtractValues()
{
    // Each slot starts as NaN, so a tuning number absent from the environment makes ValidateParams
    // refuse it rather than leave a slot with a stray value.
    float axes[2][TUNE_AXIS_COUNT];
    for (auto& axis : axes)
        for (float& v : axis)
            v = NAN;
    // The scaling counts only once the whole environment is accepted, wherever
    // its keys stand in the list.
    int scalingX = m_iScalingX;
    int scalingY = m_iScalingY;
    bool failed = false;
    bool bootcmd = false;
    bool bootargs = false;
    for (int i = 0; i < m_iEnvCount; ++i) {
        const SEnvPair& pair = m_pEnv[i];
        if (pair.strKey.CompareNoCase("bootdelay") == 0) {
            long delay = strtol(Text(pair.strValue), nullptr, 10);
            // A boot delay outside 0-30 refuses the whole environment, before any member has
            // changed.
            if (delay < 0 || delay > BOOTDELAY_MAX)
                return 0;
        } else if (pair.strKey.CompareNoCase("bootcmd") == 0) {
            bootcmd = true;
        } else if (pair.strKey.CompareNoCase("bootargs") == 0) {
            bootargs = true;
        } else if (pair.strKey.CompareNoCase("scalingX") == 0) {
            ExtractScaling(pair, &scalingX, "X");
        } else if (pair.strKey.CompareNoCase("scalingY") == 0) {
            // Tuning keys contain "zz" and start with their number: a key beginning "21zz" is
            // number 21, which is X slot 11. An unknown number does not stop the loop but refuses
            // the environment after it.
            ExtractScaling(pair, &scalingY, "Y");
        } else if (strcasestr(Text(pair.strKey), "zz")) {
            long n = strtol(Text(pair.strKey), nullptr, 10);
            int axis, slot;
            if (MapTuneNumber(n, &axis, &slot)) {
                axes[axis][slot] = ParseTuneFloat(pair.strValue);
            } else {
                LogError("Unknown tuning parameter found %d", static_cast<int>(n));
                failed = true;
            }
        }
    }
    if (failed || !ValidateParams(axes[0]) || !ValidateParams(axes[1]))
        return 0;
    m_iScalingX = scalingX;
    m_iScalingY = scalingY;
    // Without both boot keys the scalings are still taken and the result is still 1, but the
    // tuning floats keep their earlier values. m_bValuesFromFlash, not the result, tells whether
    // the floats were taken over.
    if (bootcmd && bootargs) {
        memcpy(m_fParams, axes[0], sizeof(axes[0]));
        memcpy(m_fParams + TUNE_AXIS_COUNT, axes[1], sizeof(axes[1]));
        m_bValuesFromFlash = true;
    }
    return 1;
}

// An axis reaches the servo only when every one of its groups is sound.
int CTuneParams::ValidateParams(const float* pAxis)
{
    // Slots 0-4 and 5-9 are two filters of five values each, and slots 10-13 are the gains.
    return CheckFilter(pAxis) && CheckFilter(pAxis + 5) && CheckGains(pAxis + 10);
}

int CTuneParams::CheckFilter(const float* p)
{
    for (int i = 0; i < 5; ++i)
        if (Missing(p[i]))
            return 0;
    // The third value must be 1 to within 0.0001, limits excluded; the other ranges include their
    // limits.
    return p[0] >= -1.0f && p[0] <= 0.0f && p[1] >= 0.0f && p[1] <= 2.0f && p[2] > 0.9999f && p[2] < 1.0001f &&
           p[3] >= -3.0f && p[3] <= 0.0f && p[4] >= 0.0f && p[4] <= 2.0f;
}

int CTuneParams::CheckGains(const float* p)
{
    for (int i = 0; i < 4; ++i)
        if (Missing(p[i]))
            return 0;
    // The first value needs only to be finite; the other three must lie in 0 to 1. NaN compares
    // false both ways and would pass this test, so the loop above has to refuse it.
    for (int i = 1; i < 4; ++i)
        if (p[i] < 0.0f || p[i] > 1.0f)
            return 0;
    return 1;
}

float CTuneParams::ParseTuneFloat(const CString& text) { return static_cast<float>(atof(Text(text))); }

// Key case is ignored, as in ExtractValues. The result is an index into m_pEnv, or -1, and holds
// only until the next read replaces the list.
int CTuneParams::FindEnv(const CString& key) const
{
    for (int i = 0; i < m_iEnvCount; ++i)
        if (m_pEnv[i].strKey.CompareNoCase(key) == 0)
            return i;
    return -1;
}

int CTuneParams::GetEnvValue(const CString& key, CString& value) const
{
    int i = FindEnv(key);
    if (i < 0)
        return 0;
    value = m_pEnv[i].strValue;
    return 1;
}

// Changes a pair that is already there and never adds one; an unknown key gives 0. Only the list
// in memory changes, so WriteFlash must follow to store it.
int CTuneParams::SetEnvValue(const CString& key, const CString& value)
{
    int i = FindEnv(key);
    // A NUL would end the pair early and shift every later one.
    if (i < 0 || (value.m_iLength > 0 && memchr(value.m_pData, 0, static_cast<size_t>(value.m_iLength))))
        return 0;
    m_pEnv[i].strValue = value;
    m_pEnv[i].bBare = false;
    return 1;
}

// The flash form of the pairs; 0 when they do not fit with the list's end.
int CTuneParams::BuildBlock(unsigned char* pBlock) const
{
    // The zero fill supplies the NUL after each string, the empty string that ends the list and
    // the padding that the CRC also covers.
    memset(pBlock, 0, ENV_BLOCK_SIZE);
    int pos = 4;
    for (int i = 0; i < m_iEnvCount; ++i) {
        const SEnvPair& pair = m_pEnv[i];
        int keyLen = pair.strKey.m_iLength;
        int valueLen = pair.bBare ? 0 : pair.strValue.m_iLength;
        int tail = pair.bBare ? 1 : valueLen + 2;  // ('=', value,) NUL
        // The block's last byte stays free for the empty string that ends the list. Key "a" with
        // value "12" needs 1 + 4 bytes: the key, '=', two digits and the NUL.
        if (pos + keyLen + tail > ENV_BLOCK_SIZE - 1)
            return 0;
        memcpy(pBlock + pos, Text(pair.strKey), static_cast<size_t>(keyLen));
        pos += keyLen;
        if (!pair.bBare) {
            pBlock[pos++] = '=';
            memcpy(pBlock + pos, Text(pair.strValue), static_cast<size_t>(valueLen));
            pos += valueLen;
        }
        ++pos;
    }
    PutU32(pBlock, CalcCRC32(0, pBlock + 4, ENV_DATA_SIZE));
    return 1;
}

int CTuneParams::WriteFlash()
{
    if (!m_pEnv || m_iEnvCount == 0) {
        LogError("No environment was read from FLASH, not writing one");
        return 0;
    }
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    if (!block) {
        LogError("Insufficient memory to retrieve tuning parameters");
        return 0;
    }
    // Building comes before KeepGoodCopy, so an environment that does not fit touches neither the
    // copy nor the flash.
    if (!BuildBlock(block.get())) {
        LogError("Environment of %d pairs does not fit the FLASH block", m_iEnvCount);
        return 0;
    }
    // Without the copy a block torn by this write would go back to an older
    // one, and the change before it would be lost without a word.
    const int error = KeepGoodCopy();
    if (error != 0) {
        LogError("Could not keep a copy of the boot environment in %s: %s; the FLASH is not written", ENV_COPY_PATH,
                 strerror(error));
        return 0;
    }
    return WriteBlock(block.get());
}

int CTuneParams::WriteBlock(const unsigned char* pBlock)
{
    // The buffer for reading back is taken before the device is opened, so a lack of memory cannot
    // leave a block written but unchecked.
    std::unique_ptr<unsigned char[]> check(new (std::nothrow) unsigned char[ENV_BLOCK_SIZE]);
    if (!check) {
        LogError("Insufficient memory to retrieve tuning parameters");
        return 0;
    }
    int fd = DevOpen(FLASH_DEVICE, O_RDWR);
    if (fd < 0) {
        LogError("Could not open %s to write to FLASH, errno:%d", FLASH_DEVICE, errno);
        return 0;
    }
    // The block is rewritten in place: the boot loader knows no other copy.
    int written = DevLseek(fd, ENV_FLASH_OFFSET, SEEK_SET) == ENV_FLASH_OFFSET
                      ? WriteFully(fd, pBlock, ENV_BLOCK_SIZE)
                      : -1;
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Writing New Environment to Flash! %d written\n", written);
    // The write has moved the file position, so it is set back before the block is read again for
    // comparison.
    int got = DevLseek(fd, ENV_FLASH_OFFSET, SEEK_SET) == ENV_FLASH_OFFSET
                  ? ReadFully(fd, check.get(), ENV_BLOCK_SIZE)
                  : -1;
    DevClose(fd);
    if (got != ENV_BLOCK_SIZE) {
        LogError("Could not read Flash to retrieve tuning parameters");
        return 0;
    }
    if (memcmp(pBlock, check.get(), ENV_BLOCK_SIZE) != 0) {
        LogError("Write Verification failed, Is FLASH write-protection off?");
        return 0;
    }
    // The comparison alone is not enough: a refused write still matches when the flash already
    // held the same bytes.
    if (written != ENV_BLOCK_SIZE)
        return 0;
    // These change only after a verified write, so after a failure m_bFromCopy still allows
    // RestoreFlash.
    m_uEnvCRC = GetU32(pBlock);
    m_bFromCopy = false;
    return 1;
}

int CTuneParams::SendParamsToServo(bool resetToDefaults, bool altGainType)
{
    // The scalings are sent only if the servo device could be opened. Their own failures are
    // logged by ProgramScaling and do not change the result.
    if (!SendRecordsToServo(resetToDefaults, altGainType))
        return 0;
    ProgramScaling(0, m_iScalingX);
    ProgramScaling(1, m_iScalingY);
    return 1;
}

int CTuneParams::SendRecordsToServo(bool resetToDefaults, bool altGainType)
{
    // Only the floats go back to the defaults; the pairs, and so the flash, keep their tuning
    // texts.
    if (resetToDefaults)
        memcpy(m_fParams, g_DefaultParams, sizeof(m_fParams));
    SERVO_SETUP_RECORD records[TUNE_PARAM_COUNT];
    for (int i = 0; i < 10; ++i) {
        // X and Y records alternate, X on even addresses and Y on odd ones: filter slot 3 goes to
        // address 6 for X and 7 for Y.
        BuildSetupRecord(&records[2 * i], static_cast<unsigned char>(2 * i), SETUP_TYPE_FILTER, m_fParams[i]);
        BuildSetupRecord(&records[2 * i + 1], static_cast<unsigned char>(2 * i + 1), SETUP_TYPE_FILTER,
                         m_fParams[TUNE_AXIS_COUNT + i]);
    }
    unsigned char gainType = altGainType ? SETUP_TYPE_GAIN_ALT : SETUP_TYPE_GAIN;
    for (int k = 0; k < 4; ++k) {
        // Gain addresses start again at 0, and the record type sets them apart from the filter
        // ones. Slot 12 is k = 2: X is record 24 with address 4, Y is record 25 with address 5.
        BuildSetupRecord(&records[20 + 2 * k], static_cast<unsigned char>(2 * k), gainType, m_fParams[10 + k]);
        BuildSetupRecord(&records[21 + 2 * k], static_cast<unsigned char>(2 * k + 1), gainType,
                         m_fParams[TUNE_AXIS_COUNT + 10 + k]);
    }
    int fd = DevOpen(SERVO_DEVICE, O_RDWR);
    if (fd < 0) {
        LogError("Could not open " SERVO_DEVICE " in CTuneParams::SendParamsToServo");
        return 0;
    }
    // The servo's write answers with its status, not a count.
    DevWrite(fd, records, sizeof(records));
    DevClose(fd);
    return 1;
}

int CTuneParams::ProgramScaling(int axis, int value)
{
    // The check must come straight after the write for the same axis, because VerifyScaling names
    // no channel and reads whichever was used last.
    int written = WriteScaling(axis, value);
    if (!VerifyScaling(axis, value)) {
        LogError("%s Axis scaling check failure %d", axis == 0 ? "X" : "Y", value);
        return 0;
    }
    return written;
}

int CTuneParams::WriteScaling(int axis, int value)
{
    if (axis != 0 && axis != 1)
        return 0;
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    return writeI2C(I2C_ADDR_SCALING_POT, axis == 0 ? POT_CHANNEL_X : POT_CHANNEL_Y, 1, &byte);
}

// The potentiometer answers with the channel its last instruction named.
int CTuneParams::VerifyScaling(int /*axis*/, int value)
{
    unsigned char byte = 0;
    return readI2C(I2C_ADDR_SCALING_POT, 1, &byte) && byte == (value & 0xFF);
}

int CTuneParams::SetScaling(unsigned x, unsigned y)
{
    // Only the low byte counts, so 256 becomes 0. The members and the potentiometer change before
    // the flash does, and a later failure does not take them back.
    m_iScalingX = static_cast<int>(x & 0xFF);
    m_iScalingY = static_cast<int>(y & 0xFF);
    if (!ProgramScaling(0, m_iScalingX) || !ProgramScaling(1, m_iScalingY))
        return 0;
    CString textX, textY;
    textX.Format("%d", m_iScalingX);
    textY.Format("%d", m_iScalingY);
    // Both keys must already be in the environment, since SetEnvValue adds none.
    if (!SetEnvValue("scalingX", textX) || !SetEnvValue("scalingY", textY) || !WriteFlash()) {
        LogError("Could net set Scaling values to FLASH!");
        return 0;
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Set Scaling to x:%d, y:%d\n", m_iScalingX, m_iScalingY);
    return 1;
}

int CTuneParams::SetParams(const float* pX, const float* pY, int bSecondForm, bool bWriteScaling)
{
    // Both axes are checked before either is copied, so a refused call leaves the old values
    // whole. Accepted values go to the floats and the servo; the pairs and the flash stay as they
    // are.
    if (!ValidateParams(pX) || !ValidateParams(pY))
        return 0;
    memcpy(m_fParams, pX, TUNE_AXIS_COUNT * sizeof(float));
    memcpy(m_fParams + TUNE_AXIS_COUNT, pY, TUNE_AXIS_COUNT * sizeof(float));
    const bool alt = bSecondForm != 0;
    return bWriteScaling ? SendParamsToServo(false, alt) : SendRecordsToServo(false, alt);
}

int CTuneParams::SaveParams(const float* pValues, bool bWriteScaling)
{
    if (!ValidateParams(pValues) || !ValidateParams(pValues + TUNE_AXIS_COUNT))
        return 0;
    if (!m_pEnv || m_iEnvCount == 0)
        return 0;
    int i = 0;
    for (; i < m_iEnvCount; ++i) {
        SEnvPair& pair = m_pEnv[i];
        if (!strcasestr(Text(pair.strKey), "zz"))
            continue;
        long n = strtol(Text(pair.strKey), nullptr, 10);
        int axis, slot;
        if (!MapTuneNumber(n, &axis, &slot)) {
            LogError("Unknown tuning parameter found %d", static_cast<int>(n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : n));
            break;
        }
        // Five places can round a value over a limit: 1.000099 in filter slot 2 passes the first
        // check, is stored as "1.00010" and is then refused by ExtractValues.
        pair.strValue.Format("%0.5f", static_cast<double>(pValues[axis * TUNE_AXIS_COUNT + slot]));
        pair.bBare = false;
    }
    // The texts as stored are what the next boot reads: a value their five
    // places carry out of its range is refused before the servo gets any.
    if (i != m_iEnvCount || !ExtractValues()) {
        // Some pairs may already hold new texts, so reading the flash again drops them before a
        // later write could store them. The i in the message is the pair that stopped the loop, or
        // the pair count when ExtractValues refused.
        ReadFlash();
        LogError("Problem saving tuning params to value list, possible bad tuning params... i:%d", i);
        return 0;
    }
    // ExtractValues may have set the floats from the rounded texts; the caller's exact values
    // replace them before the servo is sent anything.
    memcpy(m_fParams, pValues, sizeof(m_fParams));
    if (!(bWriteScaling ? SendParamsToServo(false, false) : SendRecordsToServo(false, false)))
        return 0;
    if (WriteFlash())
        return 1;
    LogError("Problem saving tuning params to FLASH");
    return 0;
}

// Stores the pairs as they stand, such as after SetEnvValue. Values given to SetParams are not
// among them.
int CTuneParams::SaveToFlash() { return WriteFlash(); }
