// What the session tests share: a small entity of the tests' own that marks
// one line and reports its hooks to the mark log, and builders of the
// event-function records the tests put into drawings.
#pragma once

#include <string>
#include <vector>

#include "MarkFileWriter.h"
#include "TextFeature.h"

enum : uint32_t { PROBE_MAGIC = 0x50524F42 };

// Registered as the text kind "TextEntity". Its hooks write "<name> <hook>"
// to the mark log; each draw writes "<name> draw text=<Text> power=<Power>"
// and, in a banner session, the window it is drawn through.
class CProbeEntity : public CTextFeatureEntity {
public:
    CProbeEntity();
    BOOL WriteEntity(CArchive&) const override { return FALSE; }
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT&) override {}
    void Reserved() override {}
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override { return Hook("before-session"); }
    int OnAfterMarkSession() override { return Hook("after-session"); }
    int OnBeforeMarkPiece() override { return Hook("before-piece"); }
    int OnAfterMarkPiece() override { return Hook("after-piece"); }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    // Draws counted over all probes; the abort flag is set at this draw (0: never).
    static int s_iDraws;
    static int s_iAbortAtDraw;

private:
    int Hook(const char* what);
};

void RegisterProbeEntity();
void UnregisterProbeEntity();

// A probe record: MarkObject 1 and the given pairs.
Bytes ProbeRecord(const std::string& name, const Pairs& more = {});

// Event-function records.
Bytes PauseFunc(int ms);
// codes: eight characters of the pattern; the I/O block of version 2.
Bytes DigitalFunc(const std::string& type, const std::string& object, const std::string& prop,
                  const std::string& pattern, int timeout);
Bytes LineFunc(const std::string& object, const std::string& prop, const std::string& file, int wrap);
// label: a date format's label (the record of version 2).
Bytes AssignDateFunc(const std::string& object, const std::string& prop, const std::string& label);
Bytes IncSerialFunc(const std::string& object, const std::string& prop, int step);
Bytes ValueFileFunc(const std::string& type, const std::string& object, const std::string& prop);
// The letters of a list of these records.
std::string Letters(const std::vector<Bytes>& funcs);
