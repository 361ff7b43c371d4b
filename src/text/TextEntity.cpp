/*
 * Holds a text's settings, box and matrix, and steers its layout and marking. ReadEntity fills
 * them from a record; later changes come by property name, where the base class is asked first and
 * the registered id then picks the member. For marking, OnBeforeMarkSession copies the caption to
 * m_strText, OnBeforeMarkObject lays out the lines unless the box lies outside an active window,
 * and DrawArray draws the copies and frees the lines again.
 */
#include "TextEntity.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "CArchive.h"
#include "CSmartFont.h"
#include "EntityFactory.h"
#include "PropertyIds.h"
#include "TrackingWindow.h"
#include "MarkPen.h"

namespace {

const SPropertyName s_TextNames[] = {
    {"TextCaption", PROP_TEXT_CAPTION},
    {"StrokeFont", PROP_STROKE_FONT},
    {"TextHeight", PROP_TEXT_HEIGHT},
    {"TextWidth", PROP_TEXT_WIDTH},
    {"TrueTypeFont", PROP_TRUETYPE_FONT},
    {"TextBold", PROP_TEXT_BOLD},
    {"TextItalics", PROP_TEXT_ITALICS},
    {"TextUnderline", PROP_TEXT_UNDERLINE},
    {"TextFilled", PROP_TEXT_FILLED},
    {"TextOutlineFilled", PROP_TEXT_OUTLINE_FILLED},
    {"TextOutlinePower", PROP_TEXT_OUTLINE_POWER},
    {"FontType", PROP_FONT_TYPE},
    {"TextJustification", PROP_TEXT_JUSTIFICATION},
    {"LineSpacing", PROP_LINE_SPACING},
    {"ExtraCharSpacing", PROP_EXTRA_CHAR_SPACING},
    {"TextCurveDetail", PROP_TEXT_CURVE_DETAIL},
    {"TextRadius", PROP_TEXT_RADIUS},
    {"TrueTypeScaleFactor", PROP_TRUETYPE_SCALE_FACTOR},
    {"FontResolution", PROP_FONT_RESOLUTION},
    {"OpenTypeFont", PROP_OPENTYPE_FONT},
    {"InvertFilledText", PROP_INVERT_FILLED_TEXT},
    {"InvertedTextBorder", PROP_INVERTED_TEXT_BORDER},
};
// The variable exists so that the call runs during static initialisation, before a property name
// is looked up.
const int s_nTextNames = RegisterPropertyNames(s_TextNames, sizeof(s_TextNames) / sizeof(s_TextNames[0]));

// A float truncated, held inside the int range.
int Truncated(float f)
{
    // Written so that NaN enters this branch as well and gives 0; 2147483520 is the largest float
    // below 2 to the power 31.
    if (!(f > -2147483520.0f))
        return f != f ? 0 : -2147483647;
    if (f > 2147483520.0f)
        return 2147483647;
    return static_cast<int>(f);
}

CString Number(int value)
{
    CString text;
    text.Format("%d", value);
    return text;
}

CString Decimal(float value)
{
    CString text;
    text.Format("%f", static_cast<double>(value));
    return text;
}

// Chords per curve for a TextCurveDetail; 0 leaves the count as it is.
int CurveSegments(int detail)
{
    // For example, 99 gives 2 chords, 100 gives 3, 601 gives 4 and 1001 gives 0.
    if (detail < 30)
        return 1;
    if (detail < 100)
        return 2;
    if (detail <= 600)
        return 3;
    if (detail <= 1000)
        return 4;
    return 0;
}

// One mapping for both setter and getter; NULL sends them on to the other kinds of member.
float* FloatMember(CTextEntity& e, int id)
{
    switch (id) {
    case PROP_TEXT_HEIGHT: return &e.m_fTextHeight;
    case PROP_TEXT_WIDTH: return &e.m_fTextWidth;
    case PROP_TEXT_OUTLINE_POWER: return &e.m_fTextOutlinePower;
    case PROP_LINE_SPACING: return &e.m_fLineSpacing;
    case PROP_EXTRA_CHAR_SPACING: return &e.m_fExtraCharSpacing;
    case PROP_TEXT_RADIUS: return &e.m_fTextRadius;
    case PROP_TRUETYPE_SCALE_FACTOR: return &e.m_fTrueTypeScaleFactor;
    case PROP_INVERTED_TEXT_BORDER: return &e.m_fInvertedTextBorder;
    default: return nullptr;
    }
}

// Used by GetProperty only: setting an int goes through the checks and the truncation in
// SetTextProperty.
int* IntMember(CTextEntity& e, int id)
{
    switch (id) {
    case PROP_TEXT_OUTLINE_FILLED: return &e.m_nTextOutlineFilled;
    case PROP_FONT_TYPE: return &e.m_nFontType;
    case PROP_TEXT_JUSTIFICATION: return &e.m_nTextJustification;
    case PROP_TEXT_CURVE_DETAIL: return &e.m_nTextCurveDetail;
    case PROP_FONT_RESOLUTION: return &e.m_nFontResolution;
    case PROP_INVERT_FILLED_TEXT: return &e.m_nInvertFilledText;
    default: return nullptr;
    }
}

CString* StringMember(CTextEntity& e, int id)
{
    switch (id) {
    case PROP_STROKE_FONT: return &e.m_strStrokeFont;
    case PROP_TRUETYPE_FONT: return &e.m_strTrueTypeFont;
    case PROP_OPENTYPE_FONT: return &e.m_strOpenTypeFont;
    case PROP_TEXT_CAPTION: return &e.m_strCaption;
    default: return nullptr;
    }
}

const SAffineMatrix kIdentity = {1, 0, 0, 1, 0, 0, 0};

}  // namespace

// Font and block pointers start NULL, since SetFont and the destructor free what they hold without
// asking; a stroke index of -1 is FindStrokeFont's answer for no font.
CTextEntity::CTextEntity()
    : m_strCaption("text"),
      m_strStrokeFont("Simple"),
      m_fTextHeight(0.25f),
      m_fTextWidth(0.2f),
      m_strTrueTypeFont("Times New Roman"),
      m_nTextOutlineFilled(0),
      m_fTextOutlinePower(0),
      m_nFontType(FONTTYPE_STROKE),
      m_nTextJustification(0),
      m_fLineSpacing(0.3f),
      m_fExtraCharSpacing(0),
      m_nTextCurveDetail(100),
      m_fTextRadius(0),
      m_fTrueTypeScaleFactor(1.0f),
      m_nFontResolution(300),
      m_nInvertFilledText(0),
      m_fInvertedTextBorder(0.1f),
      m_pFont(nullptr),
      m_pTextBlocks(nullptr),
      m_nCurveSegments(1),
      m_nTrueTypePointSize(96),
      m_nFontStyle(0),
      m_iStrokeFontIndex(-1),
      m_iTrueTypeFontIndex(-1),
      m_fBoxLeft(0),
      m_fBoxTop(0),
      m_fBoxRight(0),
      m_fBoxBottom(0),
      m_Matrix(kIdentity),
      m_nMatrixFlag(0),
      m_bBarcodeFit(0),
      m_fBarcodeFitLength(0),
      m_bBarcodeFitHorizontal(1),
      m_bBarcodeFitDirection(1)
{
    m_iEntityType = ENTITY_TYPE_TEXT;
    m_dwFlags = 0;
}

CTextEntity::~CTextEntity()
{
    FreeTextBlocks();
    delete m_pFont;
}

// Takes ownership and deletes the font held before, so pFont must not be that same object; NULL
// leaves the text without a font.
void CTextEntity::SetFont(CSmartFont* pFont)
{
    delete m_pFont;
    m_pFont = pFont;
}

BOOL CTextEntity::WriteEntity(CArchive&) const { return FALSE; }

// The order follows the record: start and version, points, the matrix from version 2 on, then the
// property pairs. FALSE can leave the entity partly filled.
BOOL CTextEntity::ReadEntity(CArchive& ar)
{
    m_dwFlags = 0;
    m_nAutoTextFlags = 0;
    unsigned version = 0;
    if (!ReadRecordStart(ar, TEXT_RECORD_MAGIC, 3, &version))
        return FALSE;
    int count = 0;
    ar >> count;
    // One point is there even for a count of 0.
    if (ar.IsFailed() || !CountFits(ar, std::max(count, 1), 8))
        return FALSE;
    // Allocated only after CountFits has passed the count, at two floats or 8 bytes a point.
    std::vector<tagFPOINT> points(static_cast<size_t>(std::max(count, 1)));
    for (tagFPOINT& p : points) {
        ar >> p.fX >> p.fY;
        if (ar.IsFailed())
            return FALSE;
    }
    // Starts from the first point, as starting from 0 would stretch the box to the origin.
    m_fBoxLeft = m_fBoxRight = points[0].fX;
    m_fBoxTop = m_fBoxBottom = points[0].fY;
    for (const tagFPOINT& p : points) {
        m_fBoxLeft = std::min(m_fBoxLeft, p.fX);
        m_fBoxRight = std::max(m_fBoxRight, p.fX);
        m_fBoxTop = std::min(m_fBoxTop, p.fY);
        m_fBoxBottom = std::max(m_fBoxBottom, p.fY);
    }
    // Gets the stored count: with a count of 0 the one point sets the box, but no node is passed
    // on.
    SetNodes(points.data(), count);
    // A version 1 record has no matrix and keeps this one; later versions replace the flag and the
    // four linear members.
    m_Matrix = kIdentity;
    m_nMatrixFlag = 0;
    if (version > 1) {
        ar >> m_nMatrixFlag >> m_Matrix.m11 >> m_Matrix.m12 >> m_Matrix.m21 >> m_Matrix.m22;
        if (ar.IsFailed())
            return FALSE;
    }
    if (!ReadPropertyPairs(ar))
        return FALSE;
    if (version <= 2)
        ConvertDateFormat();
    return TRUE;
}

tagFBOX CTextEntity::GetAnchorBox() const { return tagFBOX{m_fBoxLeft, m_fBoxTop, m_fBoxRight, m_fBoxBottom}; }

BOOL CTextEntity::SetProperty(const CString& name, const CString& value)
{
    if (CTextFeatureEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return FALSE;  // the base has logged a name nobody registered
    return SetTextProperty(name, id, value);
}

BOOL CTextEntity::SetTextProperty(const CString& name, int id, const CString& value)
{
    if (float* f = FloatMember(*this, id))
        return ReadFloatProperty(name, value, f);
    // The number first: a refused text changes nothing.
    int on = 0;
    float f = 0;
    switch (id) {
    case PROP_TEXT_BOLD:
    case PROP_TEXT_ITALICS:
    case PROP_TEXT_FILLED:
    case PROP_TEXT_OUTLINE_FILLED:
    case PROP_INVERT_FILLED_TEXT:
        if (!ReadIntProperty(name, value, &on))
            return FALSE;
        break;
    case PROP_FONT_TYPE:
    case PROP_FONT_RESOLUTION:
    case PROP_TEXT_JUSTIFICATION:
    case PROP_TEXT_CURVE_DETAIL:
        // These are read as floats and truncated below, so 300.7 sets 300.
        if (!ReadFloatProperty(name, value, &f))
            return FALSE;
        break;
    default: break;
    }
    switch (id) {
    case PROP_TEXT_CAPTION:
        m_strCaption = value;
        m_strCaption.TrimLineEnds();
        m_strText = m_strCaption;
        return TRUE;
    case PROP_STROKE_FONT:
        // A longer name is cut to these 7 letters, "DivuRud Bold" to "DivuRud"; FindStrokeFont
        // compares whole names and would not match the longer one with a font of the short name.
        m_strStrokeFont = value.Left(7) == "DivuRud" ? value.Left(7) : value;
        return TRUE;
    case PROP_TRUETYPE_FONT: m_strTrueTypeFont = value; return TRUE;
    case PROP_OPENTYPE_FONT: m_strOpenTypeFont = value; return TRUE;
    case PROP_TEXT_BOLD:
    case PROP_TEXT_ITALICS: {
        int bit = id == PROP_TEXT_BOLD ? TEXT_STYLE_BOLD : TEXT_STYLE_ITALIC;
        m_nFontStyle = on ? (m_nFontStyle | bit) : (m_nFontStyle & ~bit);
        return TRUE;
    }
    case PROP_TEXT_FILLED:
        m_dwFlags = on ? (m_dwFlags | ENTITY_FILLED) : (m_dwFlags & ~ENTITY_FILLED);
        return TRUE;
    case PROP_TEXT_OUTLINE_FILLED: m_nTextOutlineFilled = on; return TRUE;
    case PROP_INVERT_FILLED_TEXT: m_nInvertFilledText = on; return TRUE;
    case PROP_FONT_TYPE: m_nFontType = Truncated(f); return TRUE;
    case PROP_FONT_RESOLUTION: {
        // Glyph bitmaps are sized by dividing by it.
        int dpi = Truncated(f);
        // 0.9 and NaN truncate to 0 and are refused too; the old resolution stays.
        if (dpi <= 0)
            return FALSE;
        m_nFontResolution = dpi;
        return TRUE;
    }
    case PROP_TEXT_JUSTIFICATION: {
        int j = Truncated(f);
        // Tested after truncation: 2.9 counts as 2 and -0.5 as 0.
        if (j < 0 || j > 2)
            return FALSE;
        m_nTextJustification = j;
        return TRUE;
    }
    case PROP_TEXT_CURVE_DETAIL: {
        m_nTextCurveDetail = Truncated(f);
        if (int n = CurveSegments(m_nTextCurveDetail))
            m_nCurveSegments = n;
        return TRUE;
    }
    default: return FALSE;  // TextUnderline and the other kinds' names
    }
}

CString CTextEntity::GetProperty(const CString& name)
{
    CString text = CTextFeatureEntity::GetProperty(name);
    int id = 0;
    // The base's answer wins unless it is empty; an unregistered name returns that empty text.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    if (float* f = FloatMember(*this, id))
        return Decimal(*f);
    if (int* n = IntMember(*this, id))
        return Number(*n);
    if (CString* s = StringMember(*this, id))
        return *s;
    switch (id) {
    case PROP_TEXT_BOLD: return CString((m_nFontStyle & TEXT_STYLE_BOLD) ? "1" : "0");
    case PROP_TEXT_ITALICS: return CString((m_nFontStyle & TEXT_STYLE_ITALIC) ? "1" : "0");
    case PROP_TEXT_FILLED: return CString((m_dwFlags & ENTITY_FILLED) ? "1" : "0");
    default: return CString();
    }
}

int CTextEntity::OnBeforeMarkSession()
{
    // Starts each session from the caption, whatever m_strText was left holding.
    m_strText = m_strCaption;
    if (m_strText.m_iLength == 0)
        return 0;
    return CTextFeatureEntity::OnBeforeMarkSession();
}

int CTextEntity::OnBeforeMarkObject()
{
    int result = CTextFeatureEntity::OnBeforeMarkObject();
    // Only a negative result stops the layout; a positive one is passed on after the lines are
    // built.
    if (result < 0)
        return result;
    if (!IsOutsideWindow())
        BuildTextBlocks();
    return result;
}

int CTextEntity::DrawArray()
{
    if (m_strText.m_iLength == 0)
        return 0;
    int result = CTextFeatureEntity::DrawArray();
    // The lines last for the copies of one object; OnBeforeMarkObject builds them anew.
    FreeTextBlocks();
    return result;
}

// The laid-out nodes move with the box, so a text moved by its group or a
// position property is marked where it was moved to.
void CTextEntity::Translate(const tagFPOINT& d)
{
    m_fBoxLeft += d.fX;
    m_fBoxRight += d.fX;
    m_fBoxTop += d.fY;
    m_fBoxBottom += d.fY;
    // Lines already in m_pTextBlocks are not moved, so a move belongs before OnBeforeMarkObject
    // lays them out.
    for (int i = 0; i < m_nNodes; ++i) {
        m_pNodes[i].fX += d.fX;
        m_pNodes[i].fY += d.fY;
    }
}

void CTextEntity::FreeTextBlocks()
{
    FreeTextBlockList(m_pTextBlocks);
    // NULL lets this run again and tells DrawTranslated that there are no lines.
    m_pTextBlocks = nullptr;
}

BOOL CTextEntity::IsOutsideWindow() const
{
    const CTrackingWindow* w = ActiveBannerWindow(m_pTrackingWindow);
    if (!w)
        return FALSE;
    const float x1 = w->m_ptCorner1.fX, y1 = w->m_ptCorner1.fY;
    const float x2 = w->m_ptCorner2.fX, y2 = w->m_ptCorner2.fY;
    const float l = m_fBoxLeft, r = m_fBoxRight, t = m_fBoxTop, b = m_fBoxBottom;
    // The direction picks the axis and says which corner has the larger coordinate. In direction 0
    // with x1 = 0 and x2 = 2, a box from 1.5 to 3 still counts as inside, and one from 2.1 to 3 is
    // outside.
    switch (w->m_nDirection) {
    case 0: return (l > x2 && r > x2) || (l < x1 && r < x1);
    case 1: return (t > y1 && b > y1) || (t < y2 && b < y2);
    case 2: return (l < x2 && r < x2) || (l > x1 && r > x1);
    case 3: return (t > y2 && b > y2) || (t < y1 && b < y1);
    // A text in a window of unknown direction is neither laid out nor marked.
    default: return TRUE;
    }
}

STextLayoutParams CTextEntity::LayoutParams() const
{
    // Filled by position, so the order has to be that of STextLayoutParams; two floats swapped
    // would still compile.
    return STextLayoutParams{m_fTextHeight,       m_fTextWidth,      m_fTrueTypeScaleFactor, m_fExtraCharSpacing,
                             m_fLineSpacing,      m_nFontResolution, m_nTrueTypePointSize};
}

void RegisterTextEntityClass()
{
    RegisterEntityClass(ENTITY_CLASS_TEXT, []() -> CEntity* { return new CTextEntity; });
}
