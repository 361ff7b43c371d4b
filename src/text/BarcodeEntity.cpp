/*
 * Holds the settings of a barcode and gets them in and out as named text properties or from an
 * archive record. The property table ties each name to an id, and the id leads either to a member
 * of its own or to a bit or small field of m_dwBarcodeFlags. Reading a record first fills the box,
 * rotation and mirrors, then the remaining settings from name and value pairs. Names are offered
 * to the base class first, and the barcode's own properties are tried only when it gives no
 * answer. The drawing code later takes its geometry from these same members.
 */
#include "BarcodeEntity.h"

#include <algorithm>

#include "CArchive.h"
#include "EntityFactory.h"
#include "PropertyIds.h"

namespace {

const SPropertyName s_BarcodeNames[] = {
    {"BarcodeNumber", PROP_BARCODE_NUMBER},
    {"BarcodeStyle", PROP_BARCODE_STYLE},
    {"BarcodeHeight", PROP_BARCODE_HEIGHT},
    {"BarcodeThinWidth", PROP_BARCODE_THIN_WIDTH},
    {"BarcodeChecksum", PROP_BARCODE_CHECKSUM},
    {"BarcodeShowText", PROP_BARCODE_SHOW_TEXT},
    {"BarcodeTextWhere", PROP_BARCODE_TEXT_WHERE},
    {"BarcodeTextFont", PROP_BARCODE_TEXT_FONT},
    {"BarcodeTextSize", PROP_BARCODE_TEXT_SIZE},
    {"BarcodeThickToThin", PROP_BARCODE_THICK_TO_THIN},
    {"BarcodeResolution", PROP_BARCODE_RESOLUTION},
    {"BarcodeInverted", PROP_BARCODE_INVERTED},
    {"BarcodeQuietZoneSize", PROP_BARCODE_QUIET_ZONE},
    {"BCRotation", PROP_BARCODE_ROTATION},
    {"Mirror X", PROP_BARCODE_MIRROR_X},
    {"Mirror Y", PROP_BARCODE_MIRROR_Y},
};

// The initialiser is what runs the registration at program start. It has to stand below the table,
// because initialisers within one source file run from top to bottom.
const int s_nBarcodeNames = RegisterBarcodeProperties();

// Old writers misspelt the thin width's name in the record.
void MapOldPairName(CString& name)
{
    if (name == "BardodeThinWidth")
        name = CString("BarcodeThinWidth");
}

// Field widths in bits, which must agree with the masks in the flag word: the style fills bits 0
// to 4, the text position 5 to 7 and the ratio 12 to 13.
enum { STYLE_WIDTH = 5, TEXT_WHERE_WIDTH = 3, RATIO_WIDTH = 2 };

// A result of 0 means that the property is not a single bit, and the callers then go on to their
// switch.
unsigned FlagOf(int id)
{
    switch (id) {
    case PROP_BARCODE_CHECKSUM: return BARCODE_CHECKSUM;
    case PROP_BARCODE_INVERTED: return BARCODE_INVERTED;
    case PROP_BARCODE_MIRROR_X: return BARCODE_MIRROR_X;
    case PROP_BARCODE_MIRROR_Y: return BARCODE_MIRROR_Y;
    default: return 0;
    }
}

}  // namespace

int RegisterBarcodeProperties()
{
    return RegisterPropertyNames(s_BarcodeNames, static_cast<int>(sizeof s_BarcodeNames / sizeof s_BarcodeNames[0]));
}

BOOL RegisterBarcodeEntity()
{
    return RegisterEntityClass(ENTITY_CLASS_BARCODE, []() -> CEntity* { return new CBarcodeEntity; });
}

CBarcodeEntity::CBarcodeEntity()
    : m_fMinX(0), m_fMinY(0), m_fMaxX(0), m_fMaxY(0), m_dwBarcodeFlags(BARCODE_DEFAULT_FLAGS), m_bShowText(1),
      m_fBarcodeHeight(0.25f), m_fThinWidth(0.02f), m_fQuietZoneSize(0.1f), m_fTextSize(0.2f), m_iRotation(0)
{
    m_iEntityType = ENTITY_TYPE_BARCODE;
    (void)s_nBarcodeNames;
}

CBarcodeEntity::~CBarcodeEntity() = default;

BOOL CBarcodeEntity::WriteEntity(CArchive&) const { return FALSE; }

BOOL CBarcodeEntity::ReadEntity(CArchive& ar)
{
    // Clears the constructor's default flags, so that they do not mix with those of the record. A
    // read that fails further down leaves the entity partly filled.
    m_dwBarcodeFlags = 0;
    m_dwFlags = 0;
    unsigned version = 0;
    if (!ReadRecordStart(ar, BARCODE_RECORD_MAGIC, 2, &version) || !ReadNodes(ar))
        return FALSE;
    int rotation = 0, mirrorX = 0, mirrorY = 0;
    ar >> rotation >> mirrorX >> mirrorY;
    if (ar.IsFailed())
        return FALSE;
    m_iRotation = rotation;
    if (mirrorX)
        m_dwBarcodeFlags |= BARCODE_MIRROR_X;
    if (mirrorY)
        m_dwBarcodeFlags |= BARCODE_MIRROR_Y;
    if (!ReadPropertyPairs(ar, MapOldPairName))
        return FALSE;
    if (version == 1)
        ConvertDateFormat();
    return TRUE;
}

// The first node sets the box even when the count says there is none.
BOOL CBarcodeEntity::ReadNodes(CArchive& ar)
{
    int count = 0;
    float x = 0, y = 0;
    ar >> count >> x >> y;
    if (ar.IsFailed())
        return FALSE;
    m_fMinX = m_fMaxX = x;
    m_fMinY = m_fMaxY = y;
    // The first node has been read already, so a count of 5 reads four more. Checking after each
    // read ends the loop early when the count promises more nodes than the data holds.
    for (int i = 1; i < count; ++i) {
        ar >> x >> y;
        if (ar.IsFailed())
            return FALSE;
        m_fMinX = std::min(m_fMinX, x);
        m_fMaxX = std::max(m_fMaxX, x);
        m_fMinY = std::min(m_fMinY, y);
        m_fMaxY = std::max(m_fMaxY, y);
    }
    return TRUE;
}

void CBarcodeEntity::Translate(const tagFPOINT& delta)
{
    m_fMinX += delta.fX;
    m_fMaxX += delta.fX;
    m_fMinY += delta.fY;
    m_fMaxY += delta.fY;
}

tagFBOX CBarcodeEntity::GetAnchorBox() const { return tagFBOX{m_fMinX, m_fMinY, m_fMaxX, m_fMaxY}; }

BOOL CBarcodeEntity::SetFlagField(unsigned shift, unsigned width, const CString& name, const CString& value)
{
    int v = 0;
    if (!ReadIntProperty(name, value, &v))
        return FALSE;
    const unsigned mask = (1u << width) - 1;
    // A wider value would change the neighbouring fields.
    if (v < 0 || static_cast<unsigned>(v) > mask)
        return FALSE;
    // Clears the field and then sets it: text position 6 has the mask 7 at shift 5 and becomes
    // 0xC0. A refused value leaves the word as it was.
    m_dwBarcodeFlags = (m_dwBarcodeFlags & ~(mask << shift)) | (static_cast<unsigned>(v) << shift);
    return TRUE;
}

BOOL CBarcodeEntity::SetFlagBit(unsigned bit, const CString& name, const CString& value)
{
    int on = 0;
    if (!ReadIntProperty(name, value, &on))
        return FALSE;
    // Any number but 0 switches the bit on, a negative one too.
    if (on)
        m_dwBarcodeFlags |= bit;
    else
        m_dwBarcodeFlags &= ~bit;
    return TRUE;
}

BOOL CBarcodeEntity::SetProperty(const CString& name, const CString& value)
{
    // The base class is asked first, so a name it accepts never reaches the barcode's own fields.
    if (CTextFeatureEntity::SetProperty(name, value))
        return TRUE;
    // An unknown name has been logged by the base part already.
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return FALSE;
    if (unsigned bit = FlagOf(id))
        return SetFlagBit(bit, name, value);
    switch (id) {
    case PROP_BARCODE_NUMBER:
        // The number is kept twice: m_strBarcodeNumber stays as set, while m_strText is the
        // working copy that is encoded and shown as text.
        m_strBarcodeNumber = value;
        m_strText = value;
        return TRUE;
    case PROP_BARCODE_STYLE: return SetFlagField(0, STYLE_WIDTH, name, value);
    case PROP_BARCODE_TEXT_WHERE: return SetFlagField(BARCODE_TEXT_WHERE_SHIFT, TEXT_WHERE_WIDTH, name, value);
    case PROP_BARCODE_THICK_TO_THIN: return SetFlagField(BARCODE_RATIO_SHIFT, RATIO_WIDTH, name, value);
    case PROP_BARCODE_HEIGHT: return ReadFloatProperty(name, value, &m_fBarcodeHeight);
    case PROP_BARCODE_THIN_WIDTH: return ReadFloatProperty(name, value, &m_fThinWidth);
    case PROP_BARCODE_SHOW_TEXT: return ReadIntProperty(name, value, &m_bShowText);
    case PROP_BARCODE_TEXT_FONT: m_strTextFont = value; return TRUE;
    case PROP_BARCODE_TEXT_SIZE: return ReadFloatProperty(name, value, &m_fTextSize);
    case PROP_BARCODE_QUIET_ZONE: return ReadFloatProperty(name, value, &m_fQuietZoneSize);
    // Any integer is stored here; whether it is a right angle is judged only when the barcode is
    // drawn.
    case PROP_BARCODE_ROTATION: return ReadIntProperty(name, value, &m_iRotation);
    default: return FALSE;  // BarcodeResolution: the bars use the entity's Resolution
    }
}

CString CBarcodeEntity::GetProperty(const CString& name)
{
    CString text = CTextFeatureEntity::GetProperty(name);
    int id = 0;
    // A non-empty answer from the base class wins. For a name without an id the caller gets the
    // empty text back.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    if (unsigned bit = FlagOf(id))
        return CString((m_dwBarcodeFlags & bit) ? "1" : "0");
    switch (id) {
    // Answers with the number as set, even while m_strText holds something else.
    case PROP_BARCODE_NUMBER: return m_strBarcodeNumber;
    case PROP_BARCODE_STYLE: return CString::Formatted("%d", Style());
    case PROP_BARCODE_TEXT_WHERE:
        return CString::Formatted("%d", static_cast<int>((m_dwBarcodeFlags & BARCODE_TEXT_WHERE_MASK) >> BARCODE_TEXT_WHERE_SHIFT));
    case PROP_BARCODE_THICK_TO_THIN:
        return CString::Formatted("%d", static_cast<int>((m_dwBarcodeFlags & BARCODE_RATIO_MASK) >> BARCODE_RATIO_SHIFT));
    case PROP_BARCODE_SHOW_TEXT: return CString::Formatted("%d", m_bShowText);
    case PROP_BARCODE_ROTATION: return CString::Formatted("%d", m_iRotation);
    // Printed with six decimals, so 0.25 reads back as 0.250000.
    case PROP_BARCODE_HEIGHT: return CString::Formatted("%f", m_fBarcodeHeight);
    case PROP_BARCODE_THIN_WIDTH: return CString::Formatted("%f", m_fThinWidth);
    case PROP_BARCODE_TEXT_SIZE: return CString::Formatted("%f", m_fTextSize);
    case PROP_BARCODE_QUIET_ZONE: return CString::Formatted("%f", m_fQuietZoneSize);
    case PROP_BARCODE_TEXT_FONT: return m_strTextFont;
    default: return CString();
    }
}

int CBarcodeEntity::OnBeforeMarkSession()
{
    // Each session starts again from the number as set and drops whatever m_strText held after the
    // last one, so this has to precede the base class's part. An empty number returns 0 without
    // calling the base class.
    m_strText = m_strBarcodeNumber;
    if (m_strText.m_iLength == 0)
        return 0;
    return CTextFeatureEntity::OnBeforeMarkSession();
}
