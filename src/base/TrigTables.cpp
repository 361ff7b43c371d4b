#include "TrigTables.h"

#include <cmath>
#include <cstdlib>

namespace {

enum { COS_ENTRIES = 36001 };

// Built in single precision exactly as the DSP side expects: the quarter
// wave is computed and mirrored, so cos(60 degrees) is 8191, not 8192.
struct SCosTable {
    int aiValue[COS_ENTRIES];
    SCosTable()
    {
        const float k = static_cast<float>(M_PI / 18000.0);
        for (int i = 0; i < 9000; ++i) {
            float angle = static_cast<float>(i) * k;
            float c = static_cast<float>(cos(static_cast<double>(angle)));
            int v = static_cast<int>(c * 16384.0f);
            aiValue[i] = v;
            aiValue[36000 - i] = v;
            aiValue[18000 + i] = -v;
            aiValue[18000 - i] = -v;
        }
        aiValue[9000] = 0;
        aiValue[27000] = 0;
    }
};

const SCosTable& Table()
{
    static const SCosTable table;
    return table;
}

}  // namespace

const int* CosTableData() { return Table().aiValue; }

