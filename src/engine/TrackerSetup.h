// Set-up of the servo DSP and the FPGA for marking parts that move past the
// head: tracking mode, distances in encoder counts, motion direction and the
// scale between encoder counts and field counts.
#pragma once

#include <atomic>
#include <cstdint>

// Bits of the tracking mode word.
enum : uint32_t {
    TRACK_FROM_CONFIG = 0x0000FFFF,
    TRACK_ENCODERLESS = 1u << 16,
    TRACK_INVERT_ENCODER = 1u << 17,
    TRACK_FALLING_EDGE = 1u << 18,
    TRACK_INTERNAL_TRIGGER = 1u << 19,
    TRACK_SINGLE_CHANNEL = 1u << 20,
    TRACK_EXTERNAL_TRIGGER = 1u << 21,
    TRACK_BANNER = 1u << 30,
    TRACK_ON = 1u << 31,
};

// Bits 16-30 of the last mode sent; the next timed input wait hands them
// to the FPGA.
extern std::atomic<uint16_t> g_wTrackingMode;

class CTrackerSetup {
public:
    CTrackerSetup();
    // The seven words of a tracking message from the host.
    CTrackerSetup(uint32_t mode, uint32_t distances, uint32_t encoderPeriod, float hostScale, float motionSine,
                  float motionCosine, float markStart);

    // kind: 0 tracking off, 1 tracking, 2 or more banner tracking.
    int ReadConfig(int kind);
    int UseHostSettings();
    int SetMotionVector(float x, float y);
    int SetupBanner(uint32_t bannerWord, float interval);
    int SendToServo();

    uint32_t m_uMode;
    uint32_t m_uDistances;       // low half sensor distance, high half part pitch (counts)
    uint32_t m_uEncoderPeriod;   // low half the simulated encoder's period
    float m_fHostScale;
    float m_fMotionSine;
    float m_fMotionCosine;
    float m_fMarkStart;
    int m_iBannerIntervalCounts;
    int m_iReserved;
    float m_fScaleX;
    float m_fScaleY;
    float m_fEncoderResolution;  // encoder counts per millimetre

private:
    int ReadModeBits();
    // Encoder counts of a length in inches at the current resolution.
    double Counts(double inches) const;
};
