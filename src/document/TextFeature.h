// The auto-text base of the text kinds (text, 1D barcode, 2D symbol): the
// working text the derived entity lays out and marks, and its automatic
// rewriting while a drawing is marked (serial number, date, lines of a file
// or of the Ethernet-serial converter, another entity's text, UID template).
#pragma once

#include <ctime>

#include "Entity.h"

class CPLN_READFROMFILE;

// Bits of m_nAutoTextFlags.
enum : unsigned {
    AUTOTEXT_TYPE_MASK = 0x0F,        // AutoTextType
    AUTOTEXT_WITHIN_ARRAY = 0x10,     // auto text per array copy
    AUTOTEXT_AFTER_OBJECT = 0x20,     // ExecuteAutoTextWhen: the auto text runs after marking
    AUTOTEXT_HEX_COUNT = 0x40,        // HexadecimalCount
    AUTOTEXT_SAVE_LAST_SERIAL = 0x80,
    AUTOTEXT_ASK_STARTING_SERIAL = 0x100,
    AUTOTEXT_FILE_WRAP = 0x200,
    AUTOTEXT_WITHOUT_MARKING = 0x400, // drawn for its auto text even without MarkObject
};

// AutoTextType values.
enum {
    AUTOTEXT_NONE = 0,
    AUTOTEXT_SERIAL = 1,
    AUTOTEXT_DATE = 2,
    AUTOTEXT_FILE_LINE = 3,
    AUTOTEXT_COM_PORT = 4,  // a line from the Ethernet-serial converter
    AUTOTEXT_LINKED = 7,    // the text of the entity named by FromEntity
    AUTOTEXT_UID = 8,       // the UID template of a date-code label
    AUTOTEXT_LAST = 8,
};

// SnInterval values.
enum {
    SERIAL_RESET_NEVER = 0,
    SERIAL_RESET_HOURLY = 1,
    SERIAL_RESET_DAILY = 2,
    SERIAL_RESET_WEEKLY = 3,
    SERIAL_RESET_TWO_WEEKS = 4,
    SERIAL_RESET_MONTHLY = 5,
    SERIAL_RESET_QUARTERLY = 6,
    SERIAL_RESET_HALF_YEARLY = 7,
    SERIAL_RESET_YEARLY = 8,
};

class CTextFeatureEntity : public CEntity {
public:
    CTextFeatureEntity();
    ~CTextFeatureEntity() override;

    int GetAutoTextType() const { return static_cast<int>(m_nAutoTextFlags & AUTOTEXT_TYPE_MASK); }

    void Reserved() override {}
    int DrawArray() override;
    // The auto-text properties 700-737; other names FALSE / empty, so the
    // derived class handles its own. A name nobody registered is logged
    // here, once, with the derived class's word.
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override;
    int OnAfterMarkSession() override;
    int OnBeforeMarkPiece() override { return 1; }
    int OnAfterMarkPiece() override { return 1; }
    // 1 go on, 0 a failed serial save, -1 skip the object.
    int OnBeforeMarkObject() override;
    int OnAfterMarkObject() override;

    BOOL DoTextFeature();
    BOOL AssignUIDText();
    // Old records stored the ident of a date code, newer ones its label.
    void ConvertDateFormat();
    // The FixedToPosition point of an entity's four node points (its box
    // corners when it has fewer) and of an extents rectangle.
    tagFPOINT GetEntityAnchor(const CTextFeatureEntity* pEntity) const;
    tagFPOINT GetExtentsAnchor(float left, float top, float right, float bottom) const;
    tagFPOINT GetFixedPosition(const tagFPOINT& p0, const tagFPOINT& p1, const tagFPOINT& p2,
                               const tagFPOINT& p3) const;

    // Serial numbers.
    CString IncrementSerial(BOOL reset);
    CString RestoreSerial(time_t* pStamp);
    BOOL SaveSerial(time_t stamp, BOOL withStart);
    BOOL CheckSerialReset(BOOL force);
    BOOL IsSavedSerialStale();
    void AdvanceIntervalMonth();

    unsigned m_nAutoTextFlags;
    int m_nTimeOffsetDays;
    int m_nTimeOffsetHours;
    int m_nTimeOffsetMinutes;
    CString m_strAssignDateFormat;  // a date-code label
    CString m_strDateFormat;        // resolved at session start
    CString m_strText;              // the working text
    int m_nSerialNumberDelta;
    int m_nSerialPieceStep;         // stored and reported only
    CString m_strSerialNumberMask;
    CString m_strSaveSerialName;
    int m_nComPortTimeout;          // milliseconds
    CString m_strTextUserPrompt;    // stored and reported only
    CString m_strFromEntity;
    CString m_strTextSourceFilename;
    unsigned short m_nSnMonth;
    unsigned short m_nSnWeek;
    unsigned short m_nSnDay;
    unsigned short m_nSnHour;
    unsigned short m_nSnMin;
    time_t m_tSerialStamp;          // the reset point the current value belongs to
    time_t m_tNextReset;            // intervals 5-8; memory only
    int m_bSerialRestart;           // the next save writes a fresh record
    int m_nSnInterval;
    CString m_strCurrentSavedValue;
    CString m_strSavedStartValue;
    CPLN_READFROMFILE* m_pReadFromFile;    // type 3; owned during a session
    CTextFeatureEntity* m_pLinkedEntity;   // set by the session preparation; not owned
    CEntity** m_ppUIDEntities;             // the list's array, set by the preparation; not owned
    int m_nUIDEntities;
    CString m_strAssignUIDFormat;          // a date-code label
    CString m_strUIDFormat;
    int m_nFixedToPosition;

protected:
    // The word of the "not supported" line: "Text", "Barcode", "2DBarcode".
    virtual const char* GetPropertyWord() const { return "Text"; }
    // The box the anchor falls back to when there are fewer than four node
    // points; the derived entity gives its laid-out box.
    virtual tagFBOX GetAnchorBox() const;

private:
    int RunObjectHook();
    int ReadComPortLine();
    void StartSerialSession();
    BOOL SaveSteppedSerial();
    BOOL StartLinkedSession();
};
