// The name/value pair list of mark file records: a count, then the pairs.
// Entities, the drawing and the skipped bitmap record all read it here.
#pragma once

#include "CArchive.h"
#include "CString.h"
#include "Entity.h"

// Reads the count and each pair, handing it to apply(name, value); apply
// returns FALSE to end the read with FALSE.
template <class FApply>
BOOL ReadNamedPairs(CArchive& ar, FApply&& apply)
{
    int count = 0;
    ar >> count;
    if (ar.IsFailed() || !CountFits(ar, count, 2))
        return FALSE;
    for (int i = 0; i < count; ++i) {
        CString name, value;
        ar >> name >> value;
        // A pair cut short is not applied; one that ends the data is whole.
        if (ar.IsFailed() || !apply(name, value))
            return FALSE;
    }
    return TRUE;
}
