// The auto-text base of the text kinds (text, 1D barcode, 2D symbol). This
// holds what the entity list's session preparation and marking read and
// write; the text library completes the class in place.
#pragma once

#include "Entity.h"

// Bits of m_nAutoTextFlags.
enum : unsigned {
    AUTOTEXT_TYPE_MASK = 0x0F,        // AutoTextType
    AUTOTEXT_WITHIN_ARRAY = 0x10,
    AUTOTEXT_AFTER_OBJECT = 0x20,     // ExecuteAutoTextWhen: the auto text runs after marking
    AUTOTEXT_WITHOUT_MARKING = 0x400, // drawn for its auto text even without MarkObject
};

// AutoTextType values the entity list looks at.
enum {
    AUTOTEXT_LINKED = 7,  // the text of the entity named by FromEntity
    AUTOTEXT_UID = 8,     // the UID template of a date-code label
};

class CTextFeatureEntity : public CEntity {
public:
    CTextFeatureEntity();

    int GetAutoTextType() const { return static_cast<int>(m_nAutoTextFlags & AUTOTEXT_TYPE_MASK); }

    unsigned m_nAutoTextFlags;
    CString m_strFromEntity;               // FromEntity
    CTextFeatureEntity* m_pLinkedEntity;   // set by the session preparation; not owned
    CString m_strAssignUIDFormat;          // AssignUIDFormat: a date-code label
    CEntity** m_ppUIDEntities;             // the list's array, set by the preparation; not owned
    int m_nUIDEntities;
};
