// Mark-file records of the text kinds, class name first, for the tests that
// load drawings of them.
#pragma once

#include <vector>

#include "BarcodeEntity.h"
#include "MarkFileWriter.h"
#include "TextEntity.h"

// The text box of the text tests.
const std::vector<SRecordPoint> kTextBox = {{1, 1}, {1.2f, 1}, {1.2f, 1.25f}, {1, 1.25f}};

// A text record: the box corners, for versions above 1 the matrix, then
// the pairs.
inline Bytes TextRecord(const Pairs& pairs, int version = 1, const std::vector<SRecordPoint>& points = kTextBox,
                        const float* matrix = nullptr)
{
    CMarkWriter w;
    w.Str("TextEntity").U32(TEXT_RECORD_MAGIC).I32(version).I32(static_cast<int>(points.size()));
    for (const SRecordPoint& p : points)
        w.F32(p.fX).F32(p.fY);
    if (points.empty())
        w.F32(0).F32(0);
    if (version > 1) {
        const float identity[4] = {1, 0, 0, 1};
        const float* m = matrix ? matrix : identity;
        w.I32(0).F32(m[0]).F32(m[1]).F32(m[2]).F32(m[3]);
    }
    w.U32(1).Pairs(pairs);
    return w.m_Bytes;
}

// The barcode tests' box: its corner, the default bar height and text size.
const float kBarMinX = -1.5f, kBarMinY = -1.5f;
const float kBarH = 0.25f, kBarT = 0.2f;

struct SBox {
    float minX, minY, maxX, maxY;
};

// A box of the given length, as deep as the bars and the text band.
inline SBox BoxFor(float length, int rotation)
{
    const bool across = rotation == 90 || rotation == 270;
    return {kBarMinX, kBarMinY, kBarMinX + (across ? kBarH + kBarT : length),
            kBarMinY + (across ? length : kBarH + kBarT)};
}

// A "BareCodeEntity" record, nodes in the writer's order.
inline Bytes BarcodeRecord(const Pairs& pairs, int rotation = 0, int mirrorX = 0, int mirrorY = 0,
                           uint32_t version = 2, SBox box = BoxFor(2.5f, 0))
{
    CMarkWriter w;
    w.Str("BareCodeEntity").U32(BARCODE_RECORD_MAGIC).U32(version).I32(4);
    w.F32(box.minX).F32(box.minY).F32(box.maxX).F32(box.minY).F32(box.maxX).F32(box.maxY).F32(box.minX).F32(box.maxY);
    w.I32(rotation).I32(mirrorX).I32(mirrorY).U32(1).Pairs(pairs);
    return w.m_Bytes;
}
