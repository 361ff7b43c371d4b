// The field lens's distortion coefficients: the records that hand them to
// the servo DSP, which corrects every point itself, and the correction of
// points read back from the servo.
#pragma once

struct SERVO_SETUP_RECORD;

enum {
    LENS_200MM = 2,
    LENS_370MM = 4,
    LENS_125MM = 5,
    LENS_80MM = 6,
    LENS_125MM_HP = 7,
    LENS_NONE = 48,
    LENS_USER_FIELD = 128,
    LENS_UNKNOWN = 255,
};

enum {
    LENS_COEFFICIENTS = 6,                          // per axis, a0..a5 and b0..b5
    LENS_RECORD_BYTES = 8,
    LENS_SET_BYTES = 2 * LENS_COEFFICIENTS * LENS_RECORD_BYTES,
};

// Working distance in inches when the configuration has none (200 mm).
constexpr float DEFAULT_WORKING_DISTANCE = 7.87402f;

struct SLensCoefficients {
    float afX[LENS_COEFFICIENTS];
    float afY[LENS_COEFFICIENTS];
};

// The coefficient set of a lens code: the identity set for codes without
// their own; nullptr for no lens (the working distance is sent instead).
const SLensCoefficients* GetLensCoefficients(int lensCode);

class CLensCorrection {
public:
    explicit CLensCorrection(int lensCode);
    ~CLensCorrection();

    // Writes the lens's records to the servo handle fd: the twelve
    // coefficient records, or for no lens the working-distance record.
    int SendToServo(int fd);

    int m_iLensCode;

private:
    // Fills pRecords (room for a whole set) and returns the byte count.
    int BuildRecords(SERVO_SETUP_RECORD* pRecords) const;
};

// Corrects a point read back from the servo for the lens; 0 (point kept)
// for no lens, else 1.
int CorrectLensPoint(int* x, int* y, int code);
