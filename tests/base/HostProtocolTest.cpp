// The size rules and field offsets of the host message set, checked against
// bytes laid out by hand as a host would send them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HostProtocol.h"

namespace {

// Pads the listed bytes with zeros to HOST_SIZE_PEEK + 8, so a row lists only the bytes that
// matter and a lookup told that HOST_SIZE_PEEK bytes are held stays within the vector. The resize
// would cut a longer list.
std::vector<unsigned char> Bytes(std::initializer_list<int> list)
{
    std::vector<unsigned char> v;
    for (int b : list)
        v.push_back(static_cast<unsigned char>(b));
    v.resize(HOST_SIZE_PEEK + 8, 0);
    return v;
}

struct SizeCase {
    const char* name;
    std::vector<unsigned char> bytes;
    EHostChannel channel;
    EHostSize status;
    uint32_t size;
};

// One code can have a different size on each channel: code 35 with 9 at offset 8 takes 12 + 9 = 21
// bytes on the urgent channel but 12 on the main one. A rule that depends on the channel needs a
// row for each side.
TEST(HostProtocolSize, EveryMagicFollowsItsRule)
{
    // Fields are little-endian. A file header is 20 bytes with the data length at offset 10:
    // 0x1FEC is 8172 and makes 8192, which passes, while 0x1FED makes 8193 and is refused. An
    // entity has its length at offset 4 of an 8-byte header, plus 28 bytes for codes with a block:
    // 8 + 28 + 16 = 52. In the wrapping row 0xFFFFFFF0 + 36 would come to 20 in 32 bits, so a
    // check on the wrapped sum alone would let it pass.
    const SizeCase cases[] = {
        {"data", Bytes({'s', '4', 24, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 12},
        {"radial io on main", Bytes({'s', '4', 40, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 16},
        {"code 40 on urgent", Bytes({'s', '4', 40, 0}), HOST_URGENT_TO_HEAD, HOST_SIZE_OK, 12},
        {"get param urgent", Bytes({'s', '4', 35, 0, 0, 0, 0, 0, 9, 0, 0, 0}), HOST_URGENT_TO_HEAD, HOST_SIZE_OK, 21},
        {"set param urgent", Bytes({'s', '4', 36, 0, 0, 0, 0, 0, 5, 0, 0, 0}), HOST_URGENT_TO_HEAD, HOST_SIZE_OK, 17},
        {"get param on main", Bytes({'s', '4', 35, 0, 0, 0, 0, 0, 9, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 12},
        {"get param reply", Bytes({'s', '4', 35, 0, 1, 0, 0, 0, 4, 0, 0, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 16},
        {"tune init reply", Bytes({'s', '4', 66, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 124},
        {"tune serial reply", Bytes({'s', '4', 67, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 28},
        {"saeom", Bytes({'t', '4', 30, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 32},
        {"param table", Bytes({'h', '2', 0, 0, 1, 0, 0x2C, 0x01}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 300},
        {"param below header", Bytes({'h', '2', 0, 0, 1, 0, 7, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_BAD, 0},
        {"file", Bytes({'S', '4', 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 36},
        {"file at limit", Bytes({'S', '4', 1, 0, 0, 0, 0, 0, 1, 0, 0xEC, 0x1F}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 8192},
        {"file over limit", Bytes({'S', '4', 1, 0, 0, 0, 0, 0, 1, 0, 0xED, 0x1F}), HOST_MAIN_TO_HEAD, HOST_SIZE_BAD, 0},
        {"entity with block", Bytes({0x61, 0x8C, 1, 0, 16, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 52},
        {"entity without block", Bytes({0x61, 0x8C, 10, 0, 16, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 24},
        {"entity end of mark", Bytes({0x61, 0x8C, 21, 0, 0, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 8},
        {"entity block, no data", Bytes({0x61, 0x8C, 4, 0, 0, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_BAD, 0},
        {"entity wrapping size", Bytes({0x61, 0x8C, 1, 0, 0xF0, 0xFF, 0xFF, 0xFF}), HOST_MAIN_TO_HEAD, HOST_SIZE_BAD, 0},
        {"entity over buffer", Bytes({0x61, 0x8C, 13, 0, 0xF9, 0x1F, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_BAD, 0},
        {"update begin", Bytes({0x8C, 0xCB, 100, 0, 0, 0x10, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 12},
        {"update data", Bytes({0x8C, 0xCB, 101, 0, 0, 0x10, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 12 + 4096},
        {"update ack", Bytes({0x8C, 0xCB, 101, 0, 0, 0x10, 0, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 12},
        {"log request", Bytes({'G', 'V', 1, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 12},
        {"log packet", Bytes({'G', 'V', 1, 0, 1, 0, 1, 0, 0, 0, 0x20, 0}), HOST_FROM_HEAD, HOST_SIZE_OK, 44},
        {"time", Bytes({0x63, 0x84, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 20},
        {"time with zone", Bytes({0x63, 0x84, 0, 0x80}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 68},
        {"tracking", Bytes({0x25, 0x87, 0, 0x80}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 28},
        {"banner", Bytes({0x26, 0x87, 3, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 8},
        {"lens", Bytes({'d', 'P', 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 24},
        {"control", Bytes({0x78, 0x83, 1, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 8},
        {"pad", Bytes({0x76, 0x03, 28, 0, 8, 0, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_OK, 8},
        {"unknown", Bytes({0x12, 0x34, 0, 0}), HOST_MAIN_TO_HEAD, HOST_SIZE_UNKNOWN_MAGIC, 0},
    };
    for (const SizeCase& c : cases) {
        uint32_t size = 0;
        EXPECT_EQ(HostMessageSize(c.bytes.data(), HOST_SIZE_PEEK, c.channel, &size), c.status) << c.name;
        // The size in a refused row is only a filler and is not compared.
        if (c.status == HOST_SIZE_OK) {
            EXPECT_EQ(size, c.size) << c.name;
        }
    }
}

TEST(HostProtocolSize, AskForMoreUntilTheSizeFieldIsHeld)
{
    const unsigned char file[] = {'S', '4', 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t size = 0;
    EXPECT_EQ(HostMessageSize(file, 1, HOST_MAIN_TO_HEAD, &size), HOST_SIZE_SHORT);
    // The data length lies in bytes 10 and 11, so 11 bytes hold only its low half and the answer
    // must still be HOST_SIZE_SHORT.
    EXPECT_EQ(HostMessageSize(file, 11, HOST_MAIN_TO_HEAD, &size), HOST_SIZE_SHORT);
    // The header alone settles the size: the result is 20 + 16 = 36 although the array ends after
    // 20 bytes.
    EXPECT_EQ(HostMessageSize(file, HostSizeHeaderBytes(FILE_MAGIC_NUM), HOST_MAIN_TO_HEAD, &size), HOST_SIZE_OK);
    EXPECT_EQ(size, 36u);
}

TEST(HostProtocolLayout, FieldsSitAtTheirOffsets)
{
    // One buffer serves each encoder in turn and starts uninitialised, so an encoder has to write
    // its zero bytes as well.
    unsigned char b[TIME_ZONE_SIZE];
    EncodeDataHeader(b, SDataHeader{DATA_CODE_HEAD_STATUS, 4, MARKER_PROGRAM_ID});
    const unsigned char status[] = {0x73, 0x34, 25, 0, 4, 0, 0, 0, 0x83, 0x18, 0, 0};
    EXPECT_EQ(memcmp(b, status, sizeof(status)), 0);

    EncodeFileHeader(b, SFileHeader{FILE_SUBTYPE_UPLOAD, 2, 3, 0x0FEC, 1, 0xFFFFFFF0});
    const unsigned char file[] = {0x53, 0x34, 2, 0, 0, 0, 2, 0, 3, 0, 0xEC, 0x0F, 1, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(b, file, sizeof(file)), 0);

    STimeZone zone{};
    zone.code = TIME_CODE_ZONE | TIME_CODE_SUCCESS;
    zone.utcOffset = -530;
    strcpy(zone.zone, "CET-1CEST");
    EncodeTimeZone(b, zone);
    EXPECT_EQ(GetU16(b + 2), 0x8002u);
    EXPECT_EQ(static_cast<int16_t>(GetU16(b + 6)), -530);
    EXPECT_STREQ(reinterpret_cast<char*>(b + 8), "CET-1CEST");
    EXPECT_EQ(b + 8 + 59 - b, 67);
    EXPECT_EQ(b[67], 0);
    const STimeZone back = DecodeTimeZone(b);
    EXPECT_STREQ(back.zone, "CET-1CEST");
    EXPECT_EQ(back.utcOffset, -530);

    EncodeLens(b, SLens{0x0019, 1, -2, 3, -4, 10000, 9999, -4500, 7});
    // The zone encoded before left -530 in bytes 6 and 7, so this passes only if EncodeLens clears
    // the word at offset 4.
    EXPECT_EQ(GetU32(b + 4), 0u);
    const SLens lens = DecodeLens(b);
    EXPECT_EQ(lens.flags, 0x0019);
    EXPECT_EQ(lens.offsetY, -4);
    EXPECT_EQ(lens.rotation, -4500);
    EXPECT_EQ(lens.noCrossGap, 7);
}

TEST(HostProtocolLayout, RadialSetupBecomesTheRasterBlock)
{
    uint32_t block[6];
    // The expected words are cut from the setup: 0xA0C5 gives its low byte moved up as 0xC500 and
    // its top four bits as 0xA, 0x00F00081 splits into the halves 0x0081 and 0x00F0, and 77 passes
    // through unchanged.
    RadialIoBlockOf(SRadialIoSetup{0x0000A0C5, 0x00F00081, 77}, block);
    EXPECT_EQ(block[0], 0xC500u);
    EXPECT_EQ(block[1], 0x0081u);
    EXPECT_EQ(block[2], 0xAu);
    EXPECT_EQ(block[3], 0x00F0u);
    EXPECT_EQ(block[4], 0xAu);
    EXPECT_EQ(block[5], 77u);
    EXPECT_EQ(IoTimeoutOf(0x80001000), -1);
}

TEST(HostProtocolLayout, CircularArcRepeatsTheRadius)
{
    unsigned char p[ENTITY_ARC_PAYLOAD];
    for (int i = 0; i < 7; ++i)
        PutF32(p + 4 * i, static_cast<float>(i + 1));
    float words[ENTITY_ARC_WORDS];
    ArcWordsOfCircle(p, words);
    // The payload has one radius where the words have two: the fifth value, 5, appears twice, 6
    // and 7 move up one place, and the last word is 0.
    const float expected[ENTITY_ARC_WORDS] = {1, 2, 3, 4, 5, 5, 6, 7, 0};
    for (int i = 0; i < ENTITY_ARC_WORDS; ++i)
        EXPECT_EQ(words[i], expected[i]) << i;
}

struct TemperatureCase {
    const char* name;
    uint32_t word1, word2;
    STemperatures expected;
};

// The bridge reads what the marking program writes: states from word2 bits 0
// and 1, the version shifted back, temperatures from word1 alone.
TEST(HostProtocolLayout, TemperatureStatesRoundTrip)
{
    // word1 holds front in its high half and rear in its low half. In word2 the version is shifted
    // left by 16 plus the value of the two state bits: 450 is 0x1C2, so state 0 gives 0x01C20000,
    // while states 1, 2 and 3 put 0x0384, 0x0708 and 0x0E10 in the high half. The states must be
    // known before the version can be shifted back.
    const TemperatureCase cases[] = {
        {"cool", 0x1A001903, 0x01C20000, {0x1A00, 0x1903, 450, false, false}},
        {"cpu hot", 0x1A001903, 0x03840001, {0x1A00, 0x1903, 450, true, false}},
        {"amplifiers hot", 0x1A001903, 0x07080002, {0x1A00, 0x1903, 450, false, true}},
        {"both hot", 0x1A001903, 0x0E100003, {0x1A00, 0x1903, 450, true, true}},
    };
    for (const TemperatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        STemperatures t = DecodeTemperatures(c.word1, c.word2);
        EXPECT_EQ(c.expected.front, t.front);
        EXPECT_EQ(c.expected.rear, t.rear);
        EXPECT_EQ(c.expected.version, t.version);
        EXPECT_EQ(c.expected.bCpuHot, t.bCpuHot);
        EXPECT_EQ(c.expected.bAmpHot, t.bAmpHot);
        // Encoding starts from the expected row, not from the decoded t, so an error made alike in
        // both directions cannot cancel out.
        SDataHeader h = EncodeTemperatures(c.expected);
        EXPECT_EQ(DATA_CODE_GET_TEMPERATURES, h.code);
        EXPECT_EQ(c.word1, h.word1);
        EXPECT_EQ(c.word2, h.word2);
    }
}

}  // namespace
