// Readers of what the servo stand-in recorded under sim/: the packets it
// took (servo.pkt) and its request log (servo.log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SServoPacket {
    uint8_t abBytes[8];

    unsigned Command() const { return abBytes[1]; }
    bool IsVector() const { return (abBytes[1] & 0xF8) == 0; }
    int X() const { return static_cast<int16_t>(abBytes[4] | (abBytes[5] << 8)); }
    int Y() const { return static_cast<int16_t>(abBytes[6] | (abBytes[7] << 8)); }
};

// Every packet of sim/servo.pkt below the root, in order.
std::vector<SServoPacket> ReadServoPackets(const std::string& root);

// The lines of sim/servo.log below the root; a "repeat N" line stands for N
// more copies of the line before it and is expanded when bExpand is set.
std::vector<std::string> ReadServoLog(const std::string& root, bool bExpand = false);

// The bytes of a "write <n> <hex>" log line; empty for other lines.
std::vector<uint8_t> ServoWriteBytes(const std::string& line);

// The log lines of one kind: those that start with prefix.
std::vector<std::string> FilterLines(const std::vector<std::string>& lines, const std::string& prefix);

// The argument of the servo's last run request (1 runs, 0 stops); -1 without one.
long LastServoRun(const std::string& root);

// A float as the servo records carry it: the 32 bits with their halves swapped.
float RecordFloat(const uint8_t* pValue);
