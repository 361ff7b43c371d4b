// Motion direction and origins when the configuration lacks motion_sine or
// motion_cosine. The store reads its file once per process, so every case
// runs in a child process of its own on a fresh root with its own file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "EntityList.h"
#include "SysParams.h"
#include "TempRoot.h"

namespace {

class CBox : public CEntity {
public:
    CBox(float l, float t, float r, float b)
    {
        m_fObjectLeftPos = l;
        m_fObjectTopPos = t;
        m_fObjectRightPos = r;
        m_fObjectBottomPos = b;
    }
    BOOL WriteEntity(CArchive&) const override { return FALSE; }
    BOOL ReadEntity(CArchive&) override { return FALSE; }
    int DrawTranslated() override { return 0; }
    void Translate(const tagFPOINT&) override {}
    void Reserved() override {}
    BOOL SetProperty(const CString& n, const CString& v) override { return CEntity::SetProperty(n, v); }
    CString GetProperty(const CString& n) override { return CEntity::GetProperty(n); }
    int OnBeforeMarkSession() override { return 0; }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }
};

struct SCase {
    const char* keys;  // the key lines of the configuration file
    int direction;
    float firstX, firstY, mergedX, mergedY;
};

// In the child: loads the file, prints what differs, exits 0 when nothing does.
void RunCase(const SCase& c)
{
    CTempRoot root;
    std::string text = "#0x00000000#Config file for talvex, with CRC check\n" + std::string(c.keys);
    CSysParams::WriteCRC(&text[0], static_cast<int>(text.size()));
    root.WriteFile("/home/talvex.config", text);
    CEntityList list;
    list.m_arrayEntity = static_cast<CEntity**>(calloc(2, sizeof(CEntity*)));
    list.m_arrayEntity[list.m_nEntities++] = new CBox(1, 0, 4, 2);
    list.m_arrayEntity[list.m_nEntities++] = new CBox(0, 1, 3, 3);
    int direction = list.m_arrayEntity[0]->GetMotionDirection();
    tagFPOINT first = list.m_arrayEntity[0]->GetMotionOrigin();
    tagFPOINT merged = list.GetMotionOrigin();
    bool ok = direction == c.direction && first.fX == c.firstX && first.fY == c.firstY && merged.fX == c.mergedX &&
              merged.fY == c.mergedY;
    if (!ok)
        fprintf(stderr, "direction %d first (%g, %g) merged (%g, %g)\n", direction, first.fX, first.fY, merged.fX,
                merged.fY);
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(MotionKeysTest, MissingKeysCountAsMinusOneAndZero)
{
    // Boxes (left, top, right, bottom): (1, 0, 4, 2) and (0, 1, 3, 3).
    const SCase cases[] = {
        {"", 3, 1, 0, 0, 0},
        {"motion_cosine=1.0\n", 0, 4, 0, 3, 0},
        {"motion_cosine=-1.0\n", 3, 1, 0, 0, 0},
        {"motion_sine=1.0\n", 1, 1, 2, 0, 3},
        {"motion_sine=0\n", 4, 1, 0, 1, 0},
        {"motion_sine=0\nmotion_cosine=-1\n", 3, 1, 0, 0, 0},
    };
    for (const SCase& c : cases)
        EXPECT_EXIT(RunCase(c), ::testing::ExitedWithCode(0), "") << "keys: " << c.keys;
}

}  // namespace
