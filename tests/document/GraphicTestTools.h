// What the graphic-entity tests share: an engine on the servo path against
// the stand-in, drawings loaded from mark-file bytes, marked through their
// entity list, and the strokes the servo took, in drawing inches.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "DocumentLoader.h"
#include "EntityList.h"
#include "GeneratorTestTools.h"

// One laser-on stretch: where it starts, then every point the beam reached.
struct SStroke {
    std::vector<SPointF> pts;
    SPointF First() const { return pts.front(); }
    SPointF Last() const { return pts.back(); }
};

class CGraphicEntityTest : public CGeneratorTest {
protected:
    SLoadResult Load(const std::vector<Bytes>& entities)
    {
        SDrawingParts parts;
        parts.entities = EntityList(entities);
        SLoadResult r = LoadDrawing(m_Log, Drawing(parts));
        m_Log.Clear();
        return r;
    }
    template <class T>
    T* Entity(SLoadResult& r, int i = 0)
    {
        return dynamic_cast<T*>(r.pDrawing->m_EntityList.m_arrayEntity[i]);
    }
    // Marks the list and gives what the servo took as strokes.
    std::vector<SStroke> Mark(SLoadResult& r, int* pResult = nullptr)
    {
        Taken();
        int result = r.pDrawing->m_EntityList.Mark(0, nullptr);
        if (pResult)
            *pResult = result;
        return Strokes(Taken());
    }
    SPointF Inches(int cx, int cy) const
    {
        return SPointF{cx / m_pEngine->m_fCountsPerInchX, -cy / m_pEngine->m_fCountsPerInchY};
    }
    float Counts(float inches) const { return inches * m_pEngine->m_fCountsPerInchX; }
    std::vector<SStroke> Strokes(const std::vector<SPacketView>& packets)
    {
        std::vector<SStroke> strokes;
        bool open = false;
        for (const SPacketView& p : packets) {
            if ((p.iCommand & 0xF8) != 0)
                continue;
            bool moved = p.iX != m_iX || p.iY != m_iY;
            if (p.iPower != 0 && moved) {
                if (!open)
                    strokes.push_back(SStroke{{Inches(m_iX, m_iY)}});
                strokes.back().pts.push_back(Inches(p.iX, p.iY));
                open = true;
            } else if (moved) {
                open = false;
            }
            m_iX = p.iX;
            m_iY = p.iY;
        }
        return strokes;
    }
    // Positions where the laser dwelt without moving.
    std::vector<SPointF> Dwells(const std::vector<SPacketView>& packets)
    {
        std::vector<SPointF> at;
        for (const SPacketView& p : packets) {
            if ((p.iCommand & 0xF8) != 0)
                continue;
            bool moved = p.iX != m_iX || p.iY != m_iY;
            if (p.iPower != 0 && !moved) {
                SPointF here = Inches(p.iX, p.iY);
                if (at.empty() || at.back().fX != here.fX || at.back().fY != here.fY)
                    at.push_back(here);
            }
            m_iX = p.iX;
            m_iY = p.iY;
        }
        return at;
    }
    bool Sent(const std::string& text) const
    {
        for (const std::string& s : m_Log.SentTexts())
            if (s == text)
                return true;
        return false;
    }
    bool Stored(const std::string& text) const
    {
        for (const std::string& s : m_Log.StoredLines())
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }

    CDocumentLog m_Log;
    int m_iX = 0, m_iY = 0;  // the beam, counts
};

// One count at the default field, in inches, for the tolerances.
#define EXPECT_POINT_NEAR(x, y, p, tol)       \
    do {                                      \
        EXPECT_NEAR((x), (p).fX, (tol));      \
        EXPECT_NEAR((y), (p).fY, (tol));      \
    } while (0)
