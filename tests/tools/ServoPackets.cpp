/*
 * Turns what the servo simulator leaves under sim/ into values a test can compare. Both readers
 * have the simulator flush first and then read the file whole, so a file that cannot be read gives
 * an empty result. The other helpers work on the log as text lines, and LastServoRun chains them:
 * read, filter by prefix, take the last argument.
 */
#include "ServoPackets.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "TempRoot.h"
#include "sim/ServoSim.h"

std::vector<SServoPacket> ReadServoPackets(const std::string& root)
{
    CServoSim::FlushOutput();
    std::string data = ReadHostFile(root + "/sim/servo.pkt");
    // Whole packets only: 20 bytes give 2 packets, and the last 4 bytes are left out.
    std::vector<SServoPacket> packets(data.size() / 8);
    if (!packets.empty())
        memcpy(packets.data(), data.data(), packets.size() * 8);
    return packets;
}

std::vector<std::string> ReadServoLog(const std::string& root, bool bExpand)
{
    CServoSim::FlushLog();
    std::stringstream text(ReadHostFile(root + "/sim/servo.log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line)) {
        // "repeat 3" after a line adds three copies, four in all. With no line before it, it is
        // kept as text.
        if (bExpand && line.compare(0, 7, "repeat ") == 0 && !lines.empty()) {
            std::string last = lines.back();
            for (int i = atoi(line.c_str() + 7); i > 0; --i)
                lines.push_back(last);
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<uint8_t> ServoWriteBytes(const std::string& line)
{
    std::vector<uint8_t> bytes;
    if (line.compare(0, 6, "write ") != 0)
        return bytes;
    size_t hex = line.find(' ', 6);
    if (hex == std::string::npos)
        return bytes;
    // "write 2 0AFF" has its hex from index 8 and gives 0x0A, 0xFF; an odd last digit is dropped.
    for (size_t i = hex + 1; i + 1 < line.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

std::vector<std::string> FilterLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

long LastServoRun(const std::string& root)
{
    long last = -1;
    // The prefix is 17 characters long, so the number starts at index 17. Repeats need no
    // expanding, as a copy cannot change the last value.
    for (const std::string& line : FilterLines(ReadServoLog(root), "ioctl 0x8004AF07 "))
        last = atol(line.c_str() + 17);
    return last;
}

float RecordFloat(const uint8_t* pValue)
{
    // The bytes 80 3F 00 00 give 0x3F800000, which is 1.0f.
    uint32_t bits = static_cast<uint32_t>(pValue[2] | (pValue[3] << 8)) |
                    (static_cast<uint32_t>(pValue[0] | (pValue[1] << 8)) << 16);
    float value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}
