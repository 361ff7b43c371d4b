/*
 * Builds a flash image with a boot environment in it, reads it back, and builds the entity
 * messages that carry tuning values. The path starts at 28 floats in axis order, which
 * TuningEnvironment turns into numbered text pairs after the boot pairs. WriteBootEnvironment has
 * mkenvimage pack them and sets the block into an erased image; PrintBootEnvironment needs that
 * image to be there already.
 */
#include "BootEnvironment.h"

#include <algorithm>
#include <cstdio>

#include "CommandRunner.h"
#include "HostProtocol.h"
#include "RunCapture.h"

const float kDefaults[28] = {
    -0.92641f, 1.9013f, 1.0f, -1.97538f, 1.01961f, -0.92641f, 1.84857f, 1.0f, -1.92059f, 0.98021f,
    0.0f, 0.15f, 0.2f, 0.1f,
    -0.92641f, 1.91337f, 1.0f, -1.98792f, 1.07893f, -0.92641f, 1.86452f, 1.0f, -1.93717f, 0.98488f,
    0.0f, 0.15f, 0.2f, 0.1f,
};

// The environment numbers both axes' first ten values before their last four: 10 to 19 map to 14
// to 23, 20 to 23 map to 10 to 13, and the rest keep their number.
int IndexOfNumber(int n) { return n < 10 ? n : n < 20 ? n + 4 : n < 24 ? n - 10 : n; }

std::vector<float> DistinctValues()
{
    std::vector<float> v(kDefaults, kDefaults + 28);
    // Index 27 gains 0.027, which the five decimals of Fixed5 keep. The four indexes left out hold
    // the 1.0 that must not change.
    for (int i = 0; i < 28; ++i)
        if (i != 2 && i != 7 && i != 16 && i != 21)
            v[i] += 0.001f * static_cast<float>(i);
    return v;
}

std::string Fixed5(float value)
{
    char text[32];
    snprintf(text, sizeof(text), "%0.5f", static_cast<double>(value));
    return text;
}

std::vector<std::string> BootPairs()
{
    return {"bootdelay=3", "bootcmd=bootm 0x40000", "bootargs=console=ttyS0 root=/dev/mtdblock2"};
}

std::vector<std::string> TuningEnvironment(const std::vector<float>& values)
{
    std::vector<std::string> pairs = BootPairs();
    for (int n = 0; n < 28; ++n)
        pairs.push_back(std::to_string(n) + "zz=" + Fixed5(values[IndexOfNumber(n)]));
    return pairs;
}

std::string WriteBootEnvironment(const CTempRoot& root, const std::vector<std::string>& pairs)
{
    std::string text;
    for (const std::string& pair : pairs)
        text += pair + "\n";
    root.WriteFile("/sim/env.txt", text);
    int status;
    std::string out =
        RunTool("mkenvimage -s 8192 -o " + ShellWord(root.SimFile("env.bin")) + " " +
                    ShellWord(root.SimFile("env.txt")),
                &status);
    // The tool's output becomes the error text, and the flash image is left unwritten.
    if (status != 0)
        return "mkenvimage: " + out;
    // Erased flash reads as 0xFF.
    std::string image(kImageSize, '\xFF');
    std::string block = root.ReadFile("/sim/env.bin");
    // Replaces as many bytes as it puts in, so the image keeps its size: 8192 bytes from 0x20000
    // end at 0x22000.
    image.replace(kEnvOffset, block.size(), block);
    root.WriteFile("/sim/mtd0", image);
    return "";
}

std::string PrintBootEnvironment(const CTempRoot& root, int* pStatus)
{
    // Device, offset and size; the two numbers must agree with kEnvOffset and the size given to
    // mkenvimage.
    root.WriteFile("/sim/fw_env.config", root.SimFile("mtd0") + " 0x20000 0x2000\n");
    return RunTool("fw_printenv -c " + ShellWord(root.SimFile("fw_env.config")), pStatus);
}

Bytes Entity(uint16_t type, const Bytes& payload, uint32_t dataSize)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, type);
    // The size is the caller's, so a header can announce more or less than the payload holds.
    AppendU32(&m, dataSize);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes Entity(uint16_t type, const Bytes& payload) { return Entity(type, payload, static_cast<uint32_t>(payload.size())); }

Bytes Floats(const std::vector<float>& values)
{
    Bytes b;
    for (float v : values)
        AppendF32(&b, v);
    return b;
}

Bytes SerialMac(const std::string& serial, const Bytes& mac)
{
    // A short serial keeps zeros behind it and a long one is cut at ten, so the MAC starts at
    // offset 10 either way.
    Bytes p(10, 0);
    std::copy(serial.begin(), serial.begin() + static_cast<long>(std::min<size_t>(serial.size(), 10)), p.begin());
    p.insert(p.end(), mac.begin(), mac.end());
    return p;
}
