/*
 * Turns configuration keys or a host's tracking words into a mode word, distances in encoder
 * counts, a motion direction and two axis scales, then passes them to the FPGA through ioctls and
 * to the servo as four records. ReadConfig serves the configuration path, UseHostSettings derives
 * the scales for host words, and SendToServo sends what the members then hold. SetMotionVector
 * must precede a tracking ReadConfig that is to measure from its mark start, and SetupBanner needs
 * the resolution that ReadConfig loads. A method that returns 0 may already have changed some
 * members.
 */
#include "TrackerSetup.h"

#include <climits>
#include <fcntl.h>

#include "Device.h"
#include "FpgaCodes.h"
#include "LensCorrection.h"
#include "LensField.h"
#include "Log.h"
#include "MarkBuffer.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "TuneParams.h"
#include "general.h"

std::atomic<uint16_t> g_wTrackingMode(0);

namespace {

enum : unsigned long {
};

// Both kinds use addresses 0 and 1, so the kind character is what tells a motion record from a
// scale record.
enum : unsigned char {
    RECORD_MOTION = '8',
    RECORD_SCALE = '0',
};

constexpr double kMmPerInch = 25.4;
constexpr float kDefaultFieldWidth = 5.2755904f;
constexpr float kDefaultFieldHeight = 6.496063f;
constexpr float kMinLineSpeed = 0.11264042f;
constexpr float kSlowLineSpeed = 0.122640416f;
constexpr float kEncoderlessResolution = 10.0f;
constexpr int kMinEncoderPeriod = 50;
constexpr double kMaxCounts = 65535.0;

struct SFieldSize {
    int iLens;
    float fWidth;
    float fHeight;
};

// Sides in inches; a lens without a row here keeps the default field in ReadFieldMm.
const SFieldSize kFields[] = {
    {LENS_80MM, 1.3188976f, 1.6240158f},
    {LENS_125MM, 3.3740158f, 4.1574802f},
    {LENS_125MM_HP, 3.1653545f, 3.8976378f},
    {LENS_370MM, 9.4881887f, 11.692914f},
};

// Returns whether the key could be read, not its value, which goes to *pOn.
bool ReadBool(const char* key, int* pOn)
{
    return GetSysParams()->GetValue(key, pOn) == SYSPARAM_OK;
}

float ReadFloat(const char* key, float fallback)
{
    float value = fallback;
    if (GetSysParams()->GetValue(key, &value) != SYSPARAM_OK)
        value = fallback;
    return value;
}

// The marking field of the configured lens in millimetres; false when
// TalLens is missing. The user field and the no-lens field come from their
// keys as the engine takes them: a side or a working distance that gives no
// usable field is the default one, so the scales match the field marked on.
bool ReadFieldMm(float* pWidth, float* pHeight)
{
    int lens = 0;
    if (!ReadConfiguredLens(&lens))
        return false;
    float width = kDefaultFieldWidth;
    float height = kDefaultFieldHeight;
    if (lens == LENS_NONE || lens == LENS_USER_FIELD) {
        SLensField field;
        LookupLensField(lens, lens == LENS_NONE ? ReadLensWorkingDistance() : DEFAULT_WORKING_DISTANCE, &field);
        width = field.fWidth;
        height = field.fHeight;
    } else {
        for (const SFieldSize& field : kFields) {
            if (field.iLens == lens) {
                width = field.fWidth;
                height = field.fHeight;
            }
        }
    }
    *pWidth = static_cast<float>(width * kMmPerInch);
    *pHeight = static_cast<float>(height * kMmPerInch);
    return true;
}

// A count for a 16-bit register: truncated, and kept inside 0..65535 also
// for negative or absurd inputs.
uint32_t ClampCounts(double counts)
{
    // Written as a negated test so that NaN also gives 0; the upper limit is tested before the
    // cast because converting an out-of-range double is undefined.
    if (!(counts > 0.0))
        return 0;
    return counts > kMaxCounts ? 65535u : static_cast<uint32_t>(counts);
}

// (int) of a count, kept inside the int range so the conversion is defined.
int ToInt(double counts)
{
    // NaN fails this comparison too and is sorted out here as 0.
    if (!(counts > INT_MIN))
        return counts != counts ? 0 : INT_MIN;
    return counts < INT_MAX ? static_cast<int>(counts) : INT_MAX;
}

void FpgaRequest(unsigned long request, long arg) { DevIoctl(fdXil, request, arg); }

}  // namespace

CTrackerSetup::CTrackerSetup()
    : m_uMode(0), m_uDistances(0), m_uEncoderPeriod(0), m_fHostScale(0), m_fMotionSine(0), m_fMotionCosine(0),
      m_fMarkStart(0), m_iBannerIntervalCounts(0), m_iReserved(0), m_fScaleX(0), m_fScaleY(0),
      m_fEncoderResolution(0)
{
}

CTrackerSetup::CTrackerSetup(uint32_t mode, uint32_t distances, uint32_t encoderPeriod, float hostScale,
                             float motionSine, float motionCosine, float markStart)
    : m_uMode(mode), m_uDistances(distances), m_uEncoderPeriod(encoderPeriod), m_fHostScale(hostScale),
      m_fMotionSine(motionSine), m_fMotionCosine(motionCosine), m_fMarkStart(markStart), m_iBannerIntervalCounts(0),
      m_iReserved(0), m_fScaleX(0), m_fScaleY(0), m_fEncoderResolution(0)
{
}

// At 10 counts per millimetre, 2 inches give 2 * 25.4 * 10 = 508 counts; the result is 0 while the
// resolution is still 0.
double CTrackerSetup::Counts(double inches) const { return inches * kMmPerInch * m_fEncoderResolution; }

// The bool keys, in their order; 0 when one of them is missing.
int CTrackerSetup::ReadModeBits()
{
    int on = 0;
    if (!ReadBool("UseEncoderless", &on))
        return 0;
    if (on)
        m_uMode |= TRACK_ENCODERLESS;
    if (!ReadBool("InvertEncoderDirection", &on))
        return 0;
    if (on)
        m_uMode |= TRACK_INVERT_ENCODER;
    if (!ReadBool("RisingEdgePartSense", &on))
        return 0;
    // This key and QuadEncoder set their bit when they are off, the reverse of the other keys.
    if (!on)
        m_uMode |= TRACK_FALLING_EDGE;
    if (!ReadBool("InternalPartTrigger", &on))
        return 0;
    if (on)
        m_uMode |= TRACK_INTERNAL_TRIGGER;
    // ExternalTrigger is optional: it is looked up only with the internal trigger on, and a
    // missing key leaves the bit clear instead of failing.
    if ((m_uMode & TRACK_INTERNAL_TRIGGER) && ReadBool("ExternalTrigger", &on) && on)
        m_uMode |= TRACK_EXTERNAL_TRIGGER;
    if (!ReadBool("QuadEncoder", &on))
        return 0;
    if (!on)
        m_uMode |= TRACK_SINGLE_CHANNEL;
    return 1;
}

int CTrackerSetup::ReadConfig(int kind)
{
    // Assignment drops every earlier mode bit, including those from a host message, so the flags
    // below start from zero.
    m_uMode = TRACK_FROM_CONFIG;
    if (kind != 0)
        m_uMode |= TRACK_ON;
    if (kind > 1)
        m_uMode |= TRACK_BANNER;
    if (!ReadModeBits())
        return 0;
    int lens = 0;
    if (!ReadConfiguredLens(&lens))
        return 0;
    if (GetSysParams()->GetValue("EncoderResolution", &m_fEncoderResolution) != SYSPARAM_OK)
        return 0;
    if (m_uMode & TRACK_ENCODERLESS)
        m_fEncoderResolution = kEncoderlessResolution;
    // Every count and scale divides or multiplies by the resolution.
    if (!(m_fEncoderResolution > 0.0f))
        return 0;
    float widthMm = 0;
    float heightMm = 0;
    if (!ReadFieldMm(&widthMm, &heightMm))
        return 0;
    if (GetSysParams()->GetValue("motion_sine", &m_fMotionSine) != SYSPARAM_OK ||
        GetSysParams()->GetValue("motion_cosine", &m_fMotionCosine) != SYSPARAM_OK)
        return 0;
    // Spreads 65536 field counts over the field's width: the default 134 mm at 10 counts per
    // millimetre gives 65536 / 1340, about 48.9 field counts per encoder count.
    m_fScaleX = 65536.0f / (widthMm * m_fEncoderResolution);
    m_fScaleY = 65536.0f / (heightMm * m_fEncoderResolution);

    if (m_uMode & TRACK_ENCODERLESS) {
        float speed = ReadFloat("LineSpeed", 0.0f);
        // At the minimum speed the period below comes to about 65535, the most its 16 bits hold;
        // anything slower, or a missing key, runs at the slow speed, with a period of about 60191.
        if (speed < kMinLineSpeed)
            speed = kSlowLineSpeed;
        double period = 1875000.0 / Counts(speed);
        // A speed of 10 gives 2540 counts and 738 ticks; a speed of 150 would give 49 and is
        // raised to 50.
        uint32_t ticks = period < kMinEncoderPeriod ? kMinEncoderPeriod : ClampCounts(period);
        m_uEncoderPeriod = (m_uEncoderPeriod & 0xFFFF0000u) | ticks;
    }

    float sensor = ReadFloat("SensorDistance", 0.0f);
    uint32_t sensorCounts = 0;
    if (kind != 0) {
        // A negative distance has to be refused here, since ClampCounts would quietly turn it into
        // 0.
        if (sensor < m_fMarkStart) {
            WriteMarkLog(0, TRUE, "Sensor distance is less than the Mark Start position");
            return 0;
        }
        // With the sensor at 5 inches and a mark start of -2, the distance is 7 inches, or 1778
        // counts at 10 per millimetre.
        sensorCounts = ClampCounts(Counts(sensor - m_fMarkStart));
    }
    m_uDistances = (m_uDistances & 0xFFFF0000u) | sensorCounts;

    // Banner mode leaves the high half alone, because SetupBanner works out its own gap from the
    // part pitch.
    if (!(m_uMode & TRACK_BANNER)) {
        uint32_t pitchCounts = 0;
        if (m_uMode & TRACK_INTERNAL_TRIGGER) {
            double counts = Counts(ReadFloat("PartPitch", 0.0f));
            // Tested before clamping, which would otherwise shorten an oversized pitch to 65535
            // without a message.
            if (counts >= 65536.0) {
                WriteMarkLog(0, TRUE, "Part Pitch it too large (Pitch * EncoderResolution > 65535)");
                return 0;
            }
            pitchCounts = ClampCounts(counts);
        }
        m_uDistances = (pitchCounts << 16) | sensorCounts;
    }
    return 1;
}

int CTrackerSetup::UseHostSettings()
{
    float widthMm = 0;
    float heightMm = 0;
    if (!ReadFieldMm(&widthMm, &heightMm))
        return 0;
    m_fScaleX = m_fHostScale;
    // Keeps the ratio between the axes that ReadConfig's formulas give: for a 134 by 165 mm field,
    // Y is about 0.81 of the host scale.
    m_fScaleY = (widthMm / heightMm) * m_fHostScale;
    return 1;
}

int CTrackerSetup::SetMotionVector(float x, float y)
{
    if (GetSysParams()->GetValue("motion_sine", &m_fMotionSine) != SYSPARAM_OK ||
        GetSysParams()->GetValue("motion_cosine", &m_fMotionCosine) != SYSPARAM_OK)
        return 0;
    // The negated projection of the point on the motion direction: with cosine 1 and sine 0, the
    // point (2, 1) gives -2.
    m_fMarkStart = -(x * m_fMotionCosine) - (m_fMotionSine * y);
    return 1;
}

// Expects the interval in inches and the number of intervals in the high half of bannerWord; the
// low half is not used. A return of 0 comes after the disarm and both interval requests have gone
// out.
int CTrackerSetup::SetupBanner(uint32_t bannerWord, float interval)
{
    FpgaRequest(FPGA_TRACK_DISARM, 0);
    m_uMode |= TRACK_BANNER;
    m_iBannerIntervalCounts = ToInt(Counts(interval));
    uint32_t intervals = bannerWord >> 16;
    FpgaRequest(FPGA_BANNER_INTERVAL, m_iBannerIntervalCounts);
    FpgaRequest(FPGA_BANNER_INTERVALS, static_cast<long>(intervals));
    int gapCounts = 0;
    if (m_uMode & TRACK_INTERNAL_TRIGGER) {
        float pitch = 0;
        if (GetSysParams()->GetValue("PartPitch", &pitch) != SYSPARAM_OK)
            return 0;
        float remainder = 0;
        if (pitch > 0) {
            // What is left of the pitch after the last interval: a pitch of 10 inches with 3
            // intervals of 2 leaves 4, or 1016 counts at 10 per millimetre. A pitch of 0 or less
            // skips this and gives a gap of 0.
            remainder = pitch - static_cast<float>(intervals) * interval;
            if (remainder < 0) {
                WriteMarkLog(0, TRUE, "Part Pitch is less than the total number of Banner Intervals");
                return 0;
            }
        }
        gapCounts = ToInt(Counts(remainder));
    }
    FpgaRequest(FPGA_PITCH_COUNTS, gapCounts);
    return 1;
}

int CTrackerSetup::SendToServo()
{
    // Records 3 and 4 carry the sensor distance where the others carry their check.
    SERVO_SETUP_RECORD records[4];
    // Tracking on selects scale addresses 1 and 3, tracking off 0 and 2.
    unsigned char scaleAddress = (m_uMode & TRACK_ON) ? 1 : 0;
    BuildSetupRecord(&records[0], 0, RECORD_MOTION, m_fMotionCosine);
    BuildSetupRecord(&records[1], 1, RECORD_MOTION, m_fMotionSine);
    BuildSetupRecord(&records[2], scaleAddress, RECORD_SCALE, m_fScaleX);
    BuildSetupRecord(&records[3], static_cast<unsigned char>(2 + scaleAddress), RECORD_SCALE, m_fScaleY);
    for (int i = 2; i < 4; ++i) {
        // Must follow BuildSetupRecord, so that the low 16 bits of the distances, low byte first,
        // replace what it left in these bytes.
        records[i].ucCheck[0] = static_cast<unsigned char>(m_uDistances);
        records[i].ucCheck[1] = static_cast<unsigned char>(m_uDistances >> 8);
    }

    // The mark buffer's open handle is borrowed when there is one; only a handle opened here is
    // closed, on the error path as well.
    bool ownHandle = !(g_pMarkBuffer && g_pMarkBuffer->m_fdServo >= 0);
    int fdServo = ownHandle ? DevOpen("/dev/servo", O_RDWR) : g_pMarkBuffer->m_fdServo;
    if (fdServo < 0) {
        LogError("Could not open %s in CTrackerSetup::SendToServo", "/dev/servo");
        return 0;
    }
    if (fdXil < 0) {
        LogError("Handle for %s is invalid in CTrackerSetup::SendToServo", "/dev/Xilinx");
        if (ownHandle)
            DevClose(fdServo);
        return 0;
    }
    FpgaRequest(FPGA_TRACK_DISARM, 0);
    FpgaRequest(FPGA_TRACK_RESET, 0);
    // Without tracking the trigger bit is dropped from the member itself, so the pitch request
    // below sends 0 and the published mode lacks the bit too.
    if (!(m_uMode & TRACK_ON))
        m_uMode &= ~TRACK_INTERNAL_TRIGGER;
    // In banner mode these three values belong to SetupBanner, and writing zeros here would undo
    // them.
    if (!(m_uMode & TRACK_BANNER)) {
        FpgaRequest(FPGA_PITCH_COUNTS, (m_uMode & TRACK_INTERNAL_TRIGGER) ? (m_uDistances >> 16) : 0);
        FpgaRequest(FPGA_BANNER_INTERVAL, 0);
        FpgaRequest(FPGA_BANNER_INTERVALS, 0);
    }
    FpgaRequest(FPGA_ENCODER_PERIOD, (m_uMode & TRACK_ENCODERLESS) ? (m_uEncoderPeriod & 0xFFFF) : 0);
    // Moves bits 16-30 down to 0-14, so TRACK_ENCODERLESS becomes bit 0 and TRACK_BANNER bit 14;
    // TRACK_ON is masked off and reaches the servo only through the scale addresses.
    g_wTrackingMode = static_cast<uint16_t>((m_uMode >> 16) & 0x7FFF);
    DevWrite(fdServo, records, sizeof(records));
    if (ownHandle)
        DevClose(fdServo);
    return 1;
}
