// Our own writer of mark-file records for fixtures, written from the record
// formats: numbers little-endian, strings with the archive's length prefix.
// Every record takes knobs for its magic, version and counts, and any
// result can be cut with Cut().
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::pair<std::string, std::string>> Pairs;

class CMarkWriter {
public:
    CMarkWriter& U16(uint16_t v);
    CMarkWriter& U32(uint32_t v);
    CMarkWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    CMarkWriter& F32(float v);
    CMarkWriter& Str(const std::string& s);
    CMarkWriter& Raw(const Bytes& b);
    CMarkWriter& Pairs(const ::Pairs& pairs, int countOverride = -1);

    Bytes m_Bytes;
};

// The first n bytes.
Bytes Cut(const Bytes& b, size_t n);

// The drawing-properties record (version, count, pairs).
Bytes DrawingProperties(const Pairs& pairs, int version = 4, int countOverride = -1);
// An entity-list record of whole entity records (class name included).
Bytes EntityList(const std::vector<Bytes>& entities, int countOverride = -1, uint32_t magic = 0x20539123);
// A group entity record, class name first.
Bytes GroupRecord(const std::vector<Bytes>& children, const Pairs& pairs, uint32_t version = 1,
                  uint32_t magic = 0x1F2D06FC, uint32_t propVersion = 1);
// The common record frame of an entity class with no body of its own.
Bytes PlainEntityRecord(const std::string& className, uint32_t magic, uint32_t version, const Pairs& pairs);

// The graphic entities' records, class name first. Without a count
// override the number of points (or nodes) given is written; any other
// value, negative ones included, is written instead.
const int NO_COUNT_OVERRIDE = INT32_MIN;
struct SRecordPoint {
    float fX, fY;
};
// Versions 1 and 2: a box corner, the centre, the opposite corner.
Bytes ArcRecord(int version, const std::vector<SRecordPoint>& points, const Pairs& pairs,
                int countOverride = NO_COUNT_OVERRIDE);
// Version 3: axis point, centre, second axis point.
Bytes ArcRecordV3(SRecordPoint axis, SRecordPoint centre, SRecordPoint axis2, const Pairs& pairs);
Bytes SpotRecord(int version, const std::vector<SRecordPoint>& points, const Pairs& pairs,
                 int countOverride = NO_COUNT_OVERRIDE);
// Nodes as (x, y, kind): kind 0 moves, any other value draws a line.
struct SVectorNode {
    float fX, fY;
    int iKind;
};
Bytes VectorImportRecord(const std::vector<SVectorNode>& nodes, const Pairs& pairs,
                         int countOverride = NO_COUNT_OVERRIDE);
Bytes PolylineRecord(const std::vector<SRecordPoint>& points, const Pairs& pairs,
                     int countOverride = NO_COUNT_OVERRIDE);

struct SDrawingParts {
    int version = 6;
    int build = 0x3000;
    uint32_t magic = 0x94F61FCA;
    Bytes properties = DrawingProperties({});
    Bytes entities = EntityList({});
    bool withBitmapPart = true;  // only for version 3 and up
    Bytes bitmap;                // an embedded bitmap record, empty for none
    Bytes dateCodes;             // whatever follows (DateCodeSections)
};
Bytes Drawing(const SDrawingParts& parts);

// The optional sections: custom codes, shift codes, the second list.
Bytes DateCodeSections(const Pairs& codes, const std::string& shift, const Pairs& second);
// A bitmap record (magic, versions, pairs, BMP, nodes) of a w x h 1-bit image.
Bytes BitmapRecord(int w, int h, uint32_t sizeImage, int32_t nodeCount = 4);

// A bitmap entity record, class name first, around a whole BMP file: the
// box's corners as nodes, the rotation word from version 4 on.
struct SBitmapEntityParts {
    Bytes bmp;
    ::Pairs pairs;
    float left = 0, top = 0, right = 0, bottom = 0;
    int version = 4;
    int propVersion = 1;
    int rotation = 0;
    int64_t sizeWord = -1;  // the BMP size word; -1: the BMP's length
};
Bytes BitmapEntityRecord(const SBitmapEntityParts& parts);

// Event lists: function records and the letter text of a list.
Bytes FuncRecord(const std::string& type, const std::string& object, const std::string& prop);
Bytes FuncList(const std::vector<Bytes>& funcs, int countOverride = -1, uint32_t magic = 0x0681245A);
std::string ToLetters(const Bytes& b);
