/*
 * Keeps the table of named date formats and the 24 hourly shift codes, and moves the custom ones
 * to and from a text file. One table in memory serves all the functions here: codes are stored by
 * ident, and a second map leads from a label to the ident that answers for it. InitDateCodes fills
 * in the built-in codes first and then loads the file, so lines of the file cannot replace a
 * built-in code or take over its label. Changes stay in memory until SaveCustomDateCodes writes
 * the whole file anew. The table has no lock of its own.
 */
#include "DateCodes.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unordered_map>

#include "CStdioFile.h"
#include "Log.h"
#include "ReplaceFile.h"
#include "SystemClock.h"
#include "general.h"

namespace {

struct SDateCode {
    std::string strFormat;
    std::string strLabel;
    bool bBuiltIn;
};

// Two codes may carry the same label, but labels names just one of them, so a code's strLabel does
// not prove that a lookup of that label finds it.
struct STable {
    std::unordered_map<std::string, SDateCode> codes;     // by ident
    std::unordered_map<std::string, std::string> labels;  // label to ident
    std::string shift[24];
};

const char* const kUndefined = "undefined";
const char* const kCustomFile = "/filestore/CustomDate.dat";

// These stay separate literals because a hex escape takes in all hex digits that follow: "\x1e06"
// in one piece would not be the byte 1E and the text 06. Adjacent literals are joined only after
// their escapes are read.
#define RS "\x1e"
#define GS "\x1d"
#define EOT "\x04"

// The number of entries must equal BUILTIN_DATE_CODES. With fewer, the rest of the array would
// hold null pointers, which FillBuiltIn would turn into strings.
const DATECODE s_BuiltIn[BUILTIN_DATE_CODES] = {
    {"AMERICAN", "%m2/%d2/%y2", "American Standard (MM/DD/YY)", 1},
    {"EUROPEAN", "%d2.%m2.%y2", "European Standard (DD.MM.YY)", 1},
    {"WEEKYEAR", "%w2%y2", "Week-Year (WWYY)", 1},
    {"JULIANDY", "%dy%y1", "Julian (DDDY)", 1},
    {"ANS_MH10_#1_(18S)", "[)>" RS "06" GS "18S%L<EID>%L<SN>" RS EOT, "ANS MH10 #1 (18S)", 1},
    {"ANS_MH10_#1_(18S)_SEP_ID",
     "[)>" RS "06" GS "18S%L<EID>%L<SN>" GS "%L<DIDD>" GS "1P%L<OPN>" GS "S%L<SN>" RS EOT,
     "ANS MH10 #1 (18S, Separate ID)", 1},
    {"ANS_MH10_#2_(12V)", "[)>" RS "06" GS "12V%L<EID>" GS "1P%L<OPN>" GS "S%L<SN>" RS EOT, "ANS MH10 #2 (12V)", 1},
    {"EAN.UCC_#1_(8004)", "[)>" RS "05" GS "8004%L<GIAI>" RS EOT, "EAN.UCC #1 (8004)", 1},
    {"EAN.UCC_#1_(8004)_SEP_ID",
     "[)>" RS "05" GS "8004%L<GIAI>" GS "95%L<EAN.UCC>" GS "01%L<GTIN>" GS "21%L<SN>" RS EOT,
     "EAN.UCC #1 (8004, Separate ID)", 1},
    {"EAN.UCC_#2_(01)", "[)>" RS "05" GS "01%L<GTIN>" GS "21%L<SN>" RS EOT, "EAN.UCC #2 (01)", 1},
    {"TEI_#1_(MFR)", "[)>" RS "12" GS "MFR %L<CAGE>" GS "SER %L<SN>" RS EOT, "TEI #1 (MFR)", 1},
};

// Each line must begin with '#', which makes the loader skip it.
const char* const s_Comments[8] = {
    "#This file can be changed by hand.  Make sure the filename is saved as ",
    "#CustomDate.dat, it is case sensitive!  When this is saved only the Custom",
    "#Date Codes below this will be saved, any comments will be overwritten.",
    "#The format is Ident=Format==Label.  The Ident is what it is stored and",
    "#referenced as, usually _USERX, with X being some number 1-100.  Then,",
    "#after the '=' sign is the format.  You can have an '=' in the format,",
    "#you just can't have a '==' in the format. Finally is the Label, which",
    "#is the name that is selected in the Assign Date Format Property.",
};

void DefaultShiftCodes(STable& t)
{
    // Three shifts of eight hours: hours 0 to 7 give A, 8 to 15 B and 16 to 23 C; hour 13 gives 13
    // / 8 = 1, so B.
    for (int h = 0; h < 24; ++h)
        t.shift[h] = std::string(1, static_cast<char>('A' + h / 8));
}

// Empties the table first, so custom codes in memory are lost. It works on its parameter and must
// not call Table() or StoreDateCode, because Table() runs it while its own static pointer is still
// being initialized.
void FillBuiltIn(STable& t)
{
    t = STable();
    for (const DATECODE& b : s_BuiltIn) {
        t.codes[b.pszIdent] = SDateCode{b.pszFormat, b.pszLabel, true};
        t.labels[b.pszLabel] = b.pszIdent;
    }
    DefaultShiftCodes(t);
}

// The built-in codes are there from the first use on.
STable& Table()
{
    // The table is never deleted, so it stays usable while other static objects are destroyed at
    // exit.
    static STable* s_pTable = [] {
        STable* t = new STable();
        FillBuiltIn(*t);
        return t;
    }();
    return *s_pTable;
}

// Makes a null pointer an empty text, since a std::string must not be built from null.
std::string Text(const char* psz) { return psz ? psz : ""; }

// The file holds a code only when its line reads back as the same code: a
// format with "==" or ending in '=', an ident with '=' or starting like a
// comment or the shift line, or a line break anywhere would read back as
// something else.
bool IsSaveable(const std::string& ident, const SDateCode& c)
{
    // Builds the line and splits it again as ParseCustomDateLine does, at the first "=" and the
    // first "==". The format "%m2=" gives "_USER1=%m2===Day", which splits into "%m2" and "=Day",
    // so it is refused.
    std::string line = ident + "=" + c.strFormat + "==" + c.strLabel;
    if (line.find_first_of("\r\n") != std::string::npos || line[0] == '#' || line[0] == ';')
        return false;
    size_t a = line.find("=="), b = line.find('=');
    return line.substr(0, b) == ident && line.substr(b + 1, a - b - 1) == c.strFormat &&
           line.substr(a + 2) == c.strLabel;
}

// Removes the label only while it leads to this ident; the same text may by now answer for another
// code.
void ForgetLabel(STable& t, const std::string& label, const std::string& ident)
{
    auto it = t.labels.find(label);
    if (it != t.labels.end() && it->second == ident)
        t.labels.erase(it);
}

// bFirstKeepsLabel: a label that another code names already stays with
// that code (a file read in order: the first line wins, and the save lists
// it first, so it reads back the same).
void StoreDateCode(const std::string& ident, const std::string& format, const std::string& label,
                   bool bFirstKeepsLabel)
{
    STable& t = Table();
    auto it = t.codes.find(ident);
    if (it != t.codes.end()) {
        // Built-in codes are left as they are, and the caller is not told.
        if (it->second.bBuiltIn)
            return;
        // This must come before strLabel is overwritten, because the old text is the key of the
        // entry to remove.
        ForgetLabel(t, it->second.strLabel, ident);
        it->second.strFormat = format;
        it->second.strLabel = label;
    } else {
        t.codes[ident] = SDateCode{format, label, false};
    }
    // The code itself is stored by now; only the label lookup is still open. After the lines
    // "_USER1=%d2==Day" and "_USER2=%m2==Day" both idents have their formats, but the label Day
    // leads to _USER1.
    auto known = t.labels.find(label);
    if (bFirstKeepsLabel && known != t.labels.end() && known->second != ident) {
        LogSyslog(LOG_WARNING, "Date code label %s is named twice, %s kept", label.c_str(), known->second.c_str());
        LogStdout("Date code label %s is named twice, %s kept\n", label.c_str(), known->second.c_str());
        return;
    }
    t.labels[label] = ident;
}

std::string ShiftCodesLine()
{
    std::string line = ";ShiftCodes=";
    // The separator also follows the last code, because SetShiftCodes needs 24 of them.
    for (const std::string& code : Table().shift)
        line += code + '\x1e';
    return line;
}

std::string CommentText()
{
    std::string text;
    for (const char* comment : s_Comments)
        text += std::string(comment) + "\r\n";
    return text;
}

bool IsChosen(const STable& t, const std::string& ident, const SDateCode& c)
{
    auto it = t.labels.find(c.strLabel);
    return it != t.labels.end() && it->second == ident;
}

// The codes that label lookups answer come first, so a reload chooses them again.
int AppendCodeLines(std::string& text, bool bChosen)
{
    // The map has no fixed order, so the caller runs this twice, with bChosen true and then false,
    // to control which codes come first. Built-in codes and those with an empty or "undefined"
    // format are left out, as are codes that would not read back unchanged.
    const STable& t = Table();
    int lines = 0;
    for (const auto& entry : t.codes) {
        const SDateCode& c = entry.second;
        if (c.bBuiltIn || c.strFormat.empty() || c.strFormat == kUndefined || !IsSaveable(entry.first, c) ||
            IsChosen(t, entry.first, c) != bChosen)
            continue;
        text += entry.first + "=" + c.strFormat + "==" + c.strLabel + "\r\n";
        ++lines;
    }
    return lines;
}

// The file is replaced whole; a failure keeps the old one and says so on
// the mark log.
bool ReplaceCustomFile(const char* pszPath, const std::string& text)
{
    const int error = CReplaceFile::Replace(pszPath, text.data(), text.size(), 0666);
    if (error == 0)
        return true;
    CString line;
    line.Format("Date codes not saved to %s: %s (errno %d)", pszPath, strerror(error), error);
    LogError("%s", line.m_pData);
    WriteMarkLog(0, TRUE, line.m_pData);
    return false;
}

}  // namespace

void SetDateCode(const char* pszIdent, const char* pszFormat, const char* pszLabel)
{
    // With false the newest code takes the label over, even from another ident.
    StoreDateCode(Text(pszIdent), Text(pszFormat), Text(pszLabel), false);
}

BOOL SetCustomDateCode(const char* pszLabel, const char* pszFormat)
{
    STable& t = Table();
    std::string label = Text(pszLabel), format = Text(pszFormat);
    auto known = t.labels.find(label);
    if (known != t.labels.end()) {
        auto it = t.codes.find(known->second);
        // A built-in code or an unchanged format leaves the table as it was, so FALSE tells the
        // caller that nothing needs saving.
        if (it == t.codes.end() || it->second.bBuiltIn || it->second.strFormat == format)
            return FALSE;
        // StoreDateCode erases the label entry that known points to and makes a new one. This
        // works because SetDateCode copies the three texts first; known must not be used
        // afterwards.
        SetDateCode(known->second.c_str(), format.c_str(), label.c_str());
        return TRUE;
    }
    // The first free number from the count of custom entries on, so a new
    // code never replaces one that has its number.
    int n = static_cast<int>(t.codes.size()) - BUILTIN_DATE_CODES;
    // With 14 codes in the table n starts at 14 - 11 = 3, so _USER3 is tried first, and _USER4 if
    // that is taken.
    std::string ident;
    do
        ident = "_USER" + std::to_string(n++);
    while (t.codes.count(ident));
    SetDateCode(ident.c_str(), format.c_str(), label.c_str());
    return TRUE;
}

BOOL ParseCustomDateLine(const CString& line)
{
    // In "_USER1=%y2=%m2==Stock" b is 6 and a is 14, so the format is the 7 characters "%y2=%m2"
    // and the label starts at 16. A single "=" inside the format therefore survives.
    int a = line.Find("==");
    int b = line.Find('=');
    if (a < 0 || b < 0)
        return FALSE;
    CString ident = line.Left(b);
    CString format = line.Mid(b + 1, a - b - 1);
    CString label = line.Mid(a + 2, line.m_iLength - a - 2);
    StoreDateCode(Text(ident.m_pData), Text(format.m_pData), Text(label.m_pData), true);
    // TRUE means that the line had the right form; a line with a built-in ident also gets here,
    // though StoreDateCode ignores it.
    return TRUE;
}

CString GetDateFormat(const char* pszIdent)
{
    STable& t = Table();
    auto it = t.codes.find(Text(pszIdent));
    // An empty ident counts as unknown even if a line starting with "=" has stored a code under
    // the empty name.
    if (!pszIdent || !*pszIdent || it == t.codes.end())
        return CString(kUndefined);
    return CString(it->second.strFormat.c_str());
}

CString GetDateLabel(const char* pszIdent)
{
    STable& t = Table();
    auto it = t.codes.find(Text(pszIdent));
    if (!pszIdent || !*pszIdent || it == t.codes.end())
        return CString(kUndefined);
    return CString(it->second.strLabel.c_str());
}

const char* GetDateIdent(const char* pszLabel)
{
    if (!pszLabel || !*pszLabel)
        return nullptr;
    STable& t = Table();
    auto it = t.labels.find(pszLabel);
    // The pointer leads into the table. It holds only until this label is set again or forgotten,
    // or InitDateCodes refills the table, so a caller that keeps the ident must copy it.
    return it == t.labels.end() ? nullptr : it->second.c_str();
}

CString GetDateFormatByLabel(const char* pszLabel)
{
    const char* ident = GetDateIdent(pszLabel);
    return ident ? GetDateFormat(ident) : CString(kUndefined);
}

BOOL SetShiftCodes(const CString& list)
{
    STable& t = Table();
    std::string text(list.m_pData ? list.m_pData : "", static_cast<size_t>(list.m_iLength));
    // The codes are collected here first, so a list that breaks off midway never leaves a mix of
    // new and old codes. Two separators in a row give an empty code, and text after the 24th
    // separator is ignored.
    std::string codes[24];
    size_t at = 0;
    for (int h = 0; h < 24; ++h) {
        size_t sep = text.find('\x1e', at);
        if (sep == std::string::npos) {
            DefaultShiftCodes(t);
            return FALSE;
        }
        codes[h] = text.substr(at, sep - at);
        at = sep + 1;
    }
    for (int h = 0; h < 24; ++h)
        t.shift[h] = codes[h];
    return TRUE;
}

CString GetShiftCode(int hour)
{
    // Other hours would index outside the array; they get an empty text.
    if (hour < 0 || hour > 23)
        return CString();
    return CString(Table().shift[hour].c_str());
}

BOOL SaveShiftCodes(CStdioFile& file)
{
    if (!file.IsOpen())
        return FALSE;
    file.WriteString(ShiftCodesLine().c_str());
    return TRUE;
}

int SaveCustomDateCodes(const char* pszPath)
{
    std::string text = CommentText() + ShiftCodesLine() + "\r\n";
    // The result counts the eight comment lines and the code lines but not the shift line, so two
    // saved codes give 10.
    int lines = static_cast<int>(sizeof(s_Comments) / sizeof(s_Comments[0]));
    lines += AppendCodeLines(text, true);
    lines += AppendCodeLines(text, false);
    return ReplaceCustomFile(pszPath ? pszPath : kCustomFile, text) ? lines : 0;
}

int LoadCustomDateCodes(const char* pszPath)
{
    // Codes already in the table are kept, and the lines of the file are added to them.
    STable& t = Table();
    CStdioFile file;
    file.SetReportErrors(FALSE);
    if (!file.Open(pszPath ? pszPath : kCustomFile, O_RDWR)) {
        DefaultShiftCodes(t);
        return 0;
    }
    if (file.GetLength() == 0) {
        file.Close();
        // An empty file is filled with the comment lines, so that whoever edits it finds the
        // format explained.
        ReplaceCustomFile(pszPath ? pszPath : kCustomFile, CommentText());
        DefaultShiftCodes(t);
        return 0;
    }
    int taken = 0;
    bool shiftOk = false;
    CString line;
    // The first empty line ends the reading (a CR LF line reads as empty).
    while (file.ReadString(line) && line.m_iLength > 0) {
        if (line.m_pData[0] == '#')
            continue;
        if (line.m_pData[0] == ';') {
            const char* prefix = ";ShiftCodes=";
            // A line starting with ";" is taken as a shift list even without the prefix. One with
            // fewer than 24 separators puts the default shifts back, also when an earlier line was
            // good, so ";" does not serve for comments.
            int skip = line.Find(prefix) == 0 ? static_cast<int>(strlen(prefix)) : 1;
            shiftOk = SetShiftCodes(line.Mid(skip, line.m_iLength - skip)) != FALSE;
            continue;
        }
        if (ParseCustomDateLine(line)) {
            ++taken;
        } else {
            LogSyslog(LOG_WARNING, "Could not load %s as Custom Date Code", line.m_pData);
            LogStdout("Could not load %s as Custom Date Code\n", line.m_pData);
        }
    }
    file.Close();
    // Covers a file without a shift line, where the table would otherwise keep the shifts it had
    // before the load.
    if (!shiftOk)
        DefaultShiftCodes(t);
    return taken;
}

// Can be called again to go back to what the file holds; custom codes that were not saved are
// dropped.
void InitDateCodes()
{
    // Only the built-in codes and shifts, then whatever the file store holds.
    FillBuiltIn(Table());
    LoadCustomDateCodes(nullptr);
}
