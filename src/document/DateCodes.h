// Date codes: named date formats (ident, format, label), eleven built in and
// custom ones kept in /filestore/CustomDate.dat with the 24 shift codes, and
// the expansion of a format's %-commands against the clock.
#pragma once

#include "CString.h"
#include "Types.h"

class CStdioFile;

// A date code; built-in ones point to constant texts and are never changed
// or saved.
struct DATECODE {
    const char* pszIdent;
    const char* pszFormat;
    const char* pszLabel;
    int bBuiltIn;
};

// One %-command of a date format.
struct DATECOMMAND {
    int id;
    char code[12];
};

// Program start: the built-in codes, then the custom file.
void InitDateCodes();
// NULL reads "/filestore/CustomDate.dat"; the number of custom lines taken.
int LoadCustomDateCodes(const char* pszPath);
// The comment lines and the custom lines written; 0 when the file cannot be made.
int SaveCustomDateCodes(const char* pszPath);
// TRUE when the label was new or its code had another format.
BOOL SetCustomDateCode(const char* pszLabel, const char* pszFormat);
void SetDateCode(const char* pszIdent, const char* pszFormat, const char* pszLabel);
// One "Ident=Format==Label" line.
BOOL ParseCustomDateLine(const CString& line);
// "undefined" for an unknown, empty or NULL name.
CString GetDateFormatByLabel(const char* pszLabel);
CString GetDateFormat(const char* pszIdent);
CString GetDateLabel(const char* pszIdent);
// NULL for an unknown, empty or NULL label.
const char* GetDateIdent(const char* pszLabel);
// Every code followed by the byte 0x1E; fewer than 24 restore the defaults (FALSE).
BOOL SetShiftCodes(const CString& list);
BOOL SaveShiftCodes(CStdioFile& file);
// The shift code of an hour 0..23.
CString GetShiftCode(int hour);
// The format with each %-command replaced by its text for the local time
// moved by the offsets; the clock is read once per call.
CString ProcessDateFormat(const char* pszFormat, int days, int hours, int minutes);
// The text of one command for the local time now, moved by the offsets; the
// caller frees it. An unknown id gives the empty text.
char* _ProcessFormatCommand(int id, int days, int hours, int minutes);
// "%yc" at pszAt: its letter appended to out; the characters taken.
int _ProcessYearCode(const char* pszAt, int year, CString& out);

// The number of built-in codes, which custom idents are numbered after.
enum { BUILTIN_DATE_CODES = 11 };
