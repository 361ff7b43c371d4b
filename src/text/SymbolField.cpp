/*
 * Checks a symbol's corners against a field centred on the origin, carries out the refusal and
 * turns sizes into line counts.
 */
#include "SymbolField.h"

#include "EntityList.h"
#include "MarkEngine.h"
#include "general.h"

namespace {

// Counts are ints.
const double kIntLimit = 2147483648.0;

}  // namespace

bool SymbolInField(CMarkEngine& engine, const SPointF (&corners)[4])
{
    const float halfW = engine.m_fFieldWidth / 2, halfH = engine.m_fFieldHeight / 2;
    for (const SPointF& c : corners) {
        float p[2] = {c.fX, c.fY};
        engine.TransformToField(p, 0);
        // Negated so that NaN, which fails every comparison, counts as outside.
        if (!(p[0] >= -halfW && p[0] <= halfW && p[1] >= -halfH && p[1] <= halfH))
            return false;
    }
    return true;
}

int RefuseSymbolOutsideField(CMarkEngine& engine)
{
    engine.ReportOutsideField();
    engine.RefuseOutsideField();
    const int aborted = GetAbortFlag();
    if (aborted)
        return aborted;
    SetMarkFailureCause("the symbol lies beyond the field");
    return 1;
}

bool LinesOfSize(double product, int* pLines)
{
    // The limit is 2 to the power 31: 2147483647.5 still truncates to a valid int, 2147483648 does
    // not.
    if (!(product < kIntLimit))
        return false;
    *pLines = product > 0 ? static_cast<int>(product) : 0;
    return true;
}
