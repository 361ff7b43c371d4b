/*
 * Assembles mark-file records as byte vectors, from single fields up to a whole drawing.
 * CMarkWriter appends fields to m_Bytes in call order, so the order of a chain is the record's
 * layout. The record functions each fill a writer of their own and return its bytes, which an
 * outer record then takes in unchanged through Raw(). Overridden counts change only the count
 * word, never the items that follow, so a record can contradict itself on purpose.
 */
#include "MarkFileWriter.h"

#include <algorithm>
#include <cstring>

CMarkWriter& CMarkWriter::U16(uint16_t v)
{
    m_Bytes.push_back(static_cast<uint8_t>(v));
    m_Bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

CMarkWriter& CMarkWriter::U32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m_Bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

CMarkWriter& CMarkWriter::F32(float v)
{
    // The float's bit pattern is copied, not its value converted: 1.0f goes out as 0x3F800000, low
    // byte first.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return U32(bits);
}

CMarkWriter& CMarkWriter::Str(const std::string& s)
{
    // 255 is the mark for a longer form, so one byte holds lengths up to 254 only. A string of 300
    // characters starts with FF 2C 01.
    if (s.size() < 255) {
        m_Bytes.push_back(static_cast<uint8_t>(s.size()));
    } else {
        m_Bytes.push_back(0xFF);
        U16(static_cast<uint16_t>(s.size()));
    }
    m_Bytes.insert(m_Bytes.end(), s.begin(), s.end());
    return *this;
}

CMarkWriter& CMarkWriter::Raw(const Bytes& b)
{
    m_Bytes.insert(m_Bytes.end(), b.begin(), b.end());
    return *this;
}

// Inside the class the method's name hides the type, hence ::Pairs. A negative override means the
// real number of pairs; 0 is written as 0 even when pairs follow.
CMarkWriter& CMarkWriter::Pairs(const ::Pairs& pairs, int countOverride)
{
    I32(countOverride >= 0 ? countOverride : static_cast<int>(pairs.size()));
    for (const auto& p : pairs)
        Str(p.first).Str(p.second);
    return *this;
}

// A length beyond the end returns the whole record.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

Bytes DrawingProperties(const ::Pairs& pairs, int version, int countOverride)
{
    CMarkWriter w;
    w.I32(version).Pairs(pairs, countOverride);
    return w.m_Bytes;
}

Bytes EntityList(const std::vector<Bytes>& entities, int countOverride, uint32_t magic)
{
    CMarkWriter w;
    w.U32(magic).U32(1).I32(countOverride >= 0 ? countOverride : static_cast<int>(entities.size()));
    for (const Bytes& e : entities)
        w.Raw(e);
    return w.m_Bytes;
}

Bytes GroupRecord(const std::vector<Bytes>& children, const ::Pairs& pairs, uint32_t version, uint32_t magic,
                  uint32_t propVersion)
{
    CMarkWriter w;
    // The children form a complete entity list with its own magic and count, placed between the
    // group's version and its properties.
    w.Str("GroupedEntity").U32(magic).U32(version).Raw(EntityList(children)).U32(propVersion).Pairs(pairs);
    return w.m_Bytes;
}

namespace {

// Only INT32_MIN stands for no override here, so a test can write -1 as the count, which the list
// functions cannot.
int CountOf(size_t n, int countOverride)
{
    return countOverride != NO_COUNT_OVERRIDE ? countOverride : static_cast<int>(n);
}

Bytes PointRecord(const std::string& className, uint32_t magic, int version, const std::vector<SRecordPoint>& points,
                  const ::Pairs& pairs, int countOverride)
{
    CMarkWriter w;
    w.Str(className).U32(magic).I32(version).I32(CountOf(points.size(), countOverride));
    for (const SRecordPoint& p : points)
        w.F32(p.fX).F32(p.fY);
    w.U32(1).Pairs(pairs);
    return w.m_Bytes;
}

}  // namespace

Bytes ArcRecord(int version, const std::vector<SRecordPoint>& points, const ::Pairs& pairs, int countOverride)
{
    return PointRecord("ArcEntity", 0x659A01F5, version, points, pairs, countOverride);
}

Bytes ArcRecordV3(SRecordPoint axis, SRecordPoint centre, SRecordPoint axis2, const ::Pairs& pairs)
{
    CMarkWriter w;
    // The count is fixed at 3 because the signature takes exactly three points; ArcRecord() can
    // write version 3 with another number.
    w.Str("ArcEntity").U32(0x659A01F5).I32(3).I32(3);
    for (const SRecordPoint& p : {axis, centre, axis2})
        w.F32(p.fX).F32(p.fY);
    w.U32(1).Pairs(pairs);
    return w.m_Bytes;
}

Bytes SpotRecord(int version, const std::vector<SRecordPoint>& points, const ::Pairs& pairs, int countOverride)
{
    return PointRecord("SpotEntity", 0x32147ABC, version, points, pairs, countOverride);
}

Bytes VectorImportRecord(const std::vector<SVectorNode>& nodes, const ::Pairs& pairs, int countOverride)
{
    CMarkWriter w;
    w.Str("VectImpEntity").U32(0x6913B7AF).U32(1).I32(CountOf(nodes.size(), countOverride));
    // Twelve bytes a node: two floats and the kind word.
    for (const SVectorNode& n : nodes)
        w.F32(n.fX).F32(n.fY).I32(n.iKind);
    w.U32(1).Pairs(pairs);
    return w.m_Bytes;
}

Bytes PolylineRecord(const std::vector<SRecordPoint>& points, const ::Pairs& pairs, int countOverride)
{
    return PointRecord("PolylineEntity", 0xA06FC18E, 1, points, pairs, countOverride);
}

Bytes PlainEntityRecord(const std::string& className, uint32_t magic, uint32_t version, const ::Pairs& pairs)
{
    CMarkWriter w;
    w.Str(className).U32(magic).U32(version).U32(1).Pairs(pairs);
    return w.m_Bytes;
}

Bytes Drawing(const SDrawingParts& p)
{
    CMarkWriter w;
    w.U32(p.magic).I32(p.version);
    // The version decides which words exist: version 1 has no build word, version 4 alone has an
    // extra zero after it, and the bitmap part starts at version 3.
    if (p.version >= 2)
        w.I32(p.build);
    if (p.version == 4)
        w.I32(0);
    w.Raw(p.properties).Raw(p.entities);
    if (p.version >= 3 && p.withBitmapPart) {
        // The first word tells whether a bitmap record follows; both words are written even when
        // there is none.
        w.I32(p.bitmap.empty() ? 0 : 1).I32(0).Raw(p.bitmap);
    }
    w.Raw(p.dateCodes);
    return w.m_Bytes;
}

Bytes DateCodeSections(const ::Pairs& codes, const std::string& shift, const ::Pairs& second)
{
    CMarkWriter w;
    w.Pairs(codes).Str(shift).I32(static_cast<int>(second.size()));
    // Each entry of the second list carries a zero word and an empty string after its pair, unlike
    // the first list.
    for (const auto& p : second)
        w.Str(p.first).Str(p.second).I32(0).Str("");
    return w.m_Bytes;
}

Bytes BitmapRecord(int width, int height, uint32_t sizeImage, int32_t nodeCount)
{
    // BMP rows are padded to whole 32-bit words: a width of 33 gives 64 / 32 * 4 = 8 bytes. With a
    // height of 5 that makes 40 bytes of pixels and a file size of 102.
    uint32_t stride = static_cast<uint32_t>((width + 31) / 32 * 4);
    uint32_t pixels = stride * static_cast<uint32_t>(height);
    uint32_t offBits = 54 + 8;  // headers and a two-entry colour table
    uint32_t size = offBits + pixels;
    CMarkWriter w;
    w.U32(0x40435935).U32(4).U32(1).Pairs({{"ObjectName", "Embedded"}}).U32(0).U32(size);
    w.U16(0x4D42).U32(size).U16(0).U16(0).U32(offBits);
    // sizeImage goes in as the caller gave it and need not match the pixel bytes written below.
    w.U32(40).I32(width).I32(height).U16(1).U16(1).U32(0).U32(sizeImage).I32(0).I32(0).U32(2).U32(0);
    w.U32(0).U32(0xFFFFFF);
    // 0xAA is 10101010 in bits, so the columns alternate between the two colours.
    w.Raw(Bytes(pixels, 0xAA));
    // Only the count word varies; eight floats, enough for four points, follow whatever it says.
    w.I32(nodeCount);
    for (int i = 0; i < 8; ++i)
        w.F32(static_cast<float>(i));
    return w.m_Bytes;
}

Bytes BitmapEntityRecord(const SBitmapEntityParts& b)
{
    CMarkWriter w;
    w.Str("BitmapEntity").U32(0x40435935).I32(b.version).I32(b.propVersion).Pairs(b.pairs);
    if (b.version > 1)
        w.U32(0);
    // The size word is held in 64 bits so that every 32-bit value can be written and -1 still
    // means the real length.
    w.U32(b.sizeWord >= 0 ? static_cast<uint32_t>(b.sizeWord) : static_cast<uint32_t>(b.bmp.size())).Raw(b.bmp);
    // The corners run round the box: left-top, right-top, right-bottom, left-bottom.
    w.I32(4).F32(b.left).F32(b.top).F32(b.right).F32(b.top).F32(b.right).F32(b.bottom).F32(b.left).F32(b.bottom);
    if (b.version > 3)
        w.I32(b.rotation);
    return w.m_Bytes;
}

Bytes FuncRecord(const std::string& type, const std::string& object, const std::string& prop)
{
    CMarkWriter w;
    w.Str(type).Str(object).Str(prop);
    return w.m_Bytes;
}

Bytes FuncList(const std::vector<Bytes>& funcs, int countOverride, uint32_t magic)
{
    CMarkWriter w;
    w.U32(magic).U32(1).I32(countOverride >= 0 ? countOverride : static_cast<int>(funcs.size()));
    for (const Bytes& f : funcs)
        w.Raw(f);
    return w.m_Bytes;
}

std::string ToLetters(const Bytes& b)
{
    std::string s;
    for (uint8_t v : b) {
        // One letter from A to P per half byte, high half first: 0x1F becomes "BP".
        s += static_cast<char>('A' + (v >> 4));
        s += static_cast<char>('A' + (v & 0xF));
    }
    return s;
}
