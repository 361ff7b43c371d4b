/*
 * Loads a 2D symbol from a mark file, takes and reports its properties by name, and runs the
 * marking of each copy. Reading fills the box, the mirror flags and the rotation, then the
 * property pairs. Before a session the working text is reset from the stored symbol text;
 * DrawTranslated then encodes the working text once and draws the result for every pass. The
 * encoded symbol is held only for that time: a Data Matrix record belongs to the entity and is
 * freed after the passes, while a QR symbol stays in the library's globals.
 */
#include "C2DBarcodeEntity.h"

#include <algorithm>
#include <vector>

#include "CArchive.h"
#include "CMyObject.h"
#include "EntityFactory.h"
#include "EntityList.h"
#include "Log.h"
#include "MarkPen.h"
#include "PropertyIds.h"
#include "TrackingWindow.h"
#include "matrixcode.h"

namespace {

const SPropertyName s_2DNames[] = {
    {"2DBarcodeText", PROP_2D_TEXT},
    {"2DBarcodeInverted", PROP_2D_INVERTED},
    {"2DBarcodeQuietZone", PROP_2D_QUIET_ZONE},
    {"2DBarcodeFixedCellSize", PROP_2D_FIXED_CELL_SIZE},
    {"2DBarcodeCellSize", PROP_2D_CELL_SIZE},
    {"2DBarcodeBitmap", PROP_2D_BITMAP},
    {"2DBarcodeCircleRadius", PROP_2D_CIRCLE_RADIUS},
    {"2DBarcodeShape", PROP_2D_SHAPE},
    {"2DBarcodeStyle", PROP_2D_STYLE},
    {"QRErrorCorrectionLevel", PROP_QR_ECC_LEVEL},
    {"QRDataInputMode", PROP_QR_INPUT_MODE},
    {"2DBCRotation", PROP_2D_ROTATION},
    {"MicroQRErrorCorrectionLevel", PROP_MICRO_QR_ECC_LEVEL},
    {"2DBarcodeRounding", PROP_2D_ROUNDING},
};

// Exists for its initialiser, which registers the names during static initialisation; the
// constructor mentions it so that it counts as used.
const int s_n2DNames = Register2DBarcodeProperties();

// The kit's self test passes once per process; until then every new entity
// tries again.
bool s_bKitTested = false;

// Gives the flag bit of an on/off property and 0 for any other id, which SetProperty uses to tell
// the two kinds apart. The mirror bits have no property and come from the node order alone.
unsigned FlagOf(int id)
{
    switch (id) {
    case PROP_2D_INVERTED: return BARCODE2D_INVERTED;
    case PROP_2D_QUIET_ZONE: return BARCODE2D_QUIET_ZONE;
    case PROP_2D_FIXED_CELL_SIZE: return BARCODE2D_FIXED_CELL;
    case PROP_2D_BITMAP: return BARCODE2D_RASTER;
    case PROP_2D_SHAPE: return BARCODE2D_RECTANGLE;
    default: return 0;
    }
}

}  // namespace

int Register2DBarcodeProperties()
{
    return RegisterPropertyNames(s_2DNames, static_cast<int>(sizeof s_2DNames / sizeof s_2DNames[0]));
}

BOOL Register2DBarcodeEntity()
{
    return RegisterEntityClass(ENTITY_CLASS_2D_BARCODE, []() -> CEntity* { return new C2DBarcodeEntity; });
}

// The defaults of size 100 and rounding 0 draw full squares that touch their neighbours. A failed
// self test is only logged and the entity is still created; EncodeDataMatrix tests again before it
// encodes.
C2DBarcodeEntity::C2DBarcodeEntity()
    : m_fMinX(0), m_fMinY(0), m_fMaxX(0), m_fMaxY(0), m_dw2DFlags(0), m_fCellSize(0.05f), m_iRotation(0),
      m_fCircleRadius(100), m_i2DStyle(BARCODE2D_DATA_MATRIX), m_iQRInputMode(0), m_iECCLevel(0), m_nSymbolRows(0),
      m_nSymbolCols(0), m_fRounding(0), m_pDataMatrix(nullptr)
{
    m_iEntityType = ENTITY_TYPE_2D_BARCODE;
    (void)s_n2DNames;
    if (!s_bKitTested) {
        if (IDM_self_test() == 0)
            s_bKitTested = true;
        else
            LogStdout("libmatrixcode not loaded successfully\n");
    }
}

C2DBarcodeEntity::~C2DBarcodeEntity() { FreeDataMatrix(); }

BOOL C2DBarcodeEntity::WriteEntity(CArchive&) const { return FALSE; }

// The fields are read in the record's fixed order. The flags are cleared first because ReadNodes
// only ever sets mirror bits and would otherwise keep those of an earlier read.
BOOL C2DBarcodeEntity::ReadEntity(CArchive& ar)
{
    m_dw2DFlags = 0;
    unsigned version = 0;
    if (!ReadRecordStart(ar, BARCODE2D_RECORD_MAGIC, 2, &version) || !ReadNodes(ar))
        return FALSE;
    // The inverted and quiet-zone words repeat flags the property pairs carry.
    int rotation = 0, inverted = 0, quietZone = 0;
    // All three words must be read to keep the archive in step, though only the rotation is kept.
    ar >> rotation >> inverted >> quietZone;
    if (ar.IsFailed())
        return FALSE;
    m_iRotation = rotation;
    if (!ReadPropertyPairs(ar))
        return FALSE;
    if (version == 1)
        ConvertDateFormat();
    return TRUE;
}

// Builds the box as the smallest one around all nodes and takes the mirroring from their order. A
// count other than 4 is reported but still read, provided there is at least one node and the data
// can hold them at 8 bytes each.
BOOL C2DBarcodeEntity::ReadNodes(CArchive& ar)
{
    int count = 0;
    ar >> count;
    if (ar.IsFailed())
        return FALSE;
    if (count != 4)
        ReportAssert("NumNodes == 4", "NumNodes wrong", "src/2DBarcode", 1056);
    // The box needs one node; a count beyond the data is a damaged record.
    if (count < 1 || !CountFits(ar, count, 8))
        return FALSE;
    tagFPOINT first = {0, 0};
    for (int i = 0; i < count; ++i) {
        tagFPOINT p;
        ar >> p.fX >> p.fY;
        if (ar.IsFailed())
            return FALSE;
        if (i == 0) {
            first = p;
            m_fMinX = m_fMaxX = p.fX;
            m_fMinY = m_fMaxY = p.fY;
            continue;
        }
        // The writer swaps the corners of a mirrored symbol.
        if (i == 1 && p.fX < first.fX)
            m_dw2DFlags |= BARCODE2D_MIRROR_X;
        if (i == 3 && p.fY < first.fY)
            m_dw2DFlags |= BARCODE2D_MIRROR_Y;
        m_fMinX = std::min(m_fMinX, p.fX);
        m_fMaxX = std::max(m_fMaxX, p.fX);
        m_fMinY = std::min(m_fMinY, p.fY);
        m_fMaxY = std::max(m_fMaxY, p.fY);
    }
    return TRUE;
}

void C2DBarcodeEntity::Translate(const tagFPOINT& delta)
{
    m_fMinX += delta.fX;
    m_fMaxX += delta.fX;
    m_fMinY += delta.fY;
    m_fMaxY += delta.fY;
}

tagFBOX C2DBarcodeEntity::GetAnchorBox() const { return tagFBOX{m_fMinX, m_fMinY, m_fMaxX, m_fMaxY}; }

// The base class is asked first, and only names it does not accept are looked up here. FALSE means
// an unknown name, a value that could not be read or a property this entity does not set.
BOOL C2DBarcodeEntity::SetProperty(const CString& name, const CString& value)
{
    if (CTextFeatureEntity::SetProperty(name, value))
        return TRUE;
    // An unknown name has been logged by the base part already.
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return FALSE;
    if (unsigned bit = FlagOf(id)) {
        int on = 0;
        if (!ReadIntProperty(name, value, &on))
            return FALSE;
        // Any non-zero number switches the flag on, and GetProperty then reports it as 1.
        if (on)
            m_dw2DFlags |= bit;
        else
            m_dw2DFlags &= ~bit;
        return TRUE;
    }
    switch (id) {
    case PROP_2D_TEXT:
        // Keeps the text twice: this member is the source that OnBeforeMarkSession restores, while
        // m_strText is the working copy that gets encoded.
        m_str2DBarcodeText = value;
        m_strText = value;
        return TRUE;
    case PROP_2D_CELL_SIZE: return ReadFloatProperty(name, value, &m_fCellSize);
    case PROP_2D_CIRCLE_RADIUS: return ReadFloatProperty(name, value, &m_fCircleRadius);
    case PROP_2D_STYLE: return ReadIntProperty(name, value, &m_i2DStyle);
    case PROP_QR_ECC_LEVEL:
    // Both level properties share one field, so the one set last counts for either QR style.
    case PROP_MICRO_QR_ECC_LEVEL: return ReadIntProperty(name, value, &m_iECCLevel);
    case PROP_QR_INPUT_MODE: return ReadIntProperty(name, value, &m_iQRInputMode);
    case PROP_2D_ROTATION: return ReadIntProperty(name, value, &m_iRotation);
    case PROP_2D_ROUNDING: return ReadFloatProperty(name, value, &m_fRounding);
    default: return FALSE;
    }
}

// Shape, style, the levels and the input mode report nothing, as the host
// application has always seen them.
CString C2DBarcodeEntity::GetProperty(const CString& name)
{
    CString text = CTextFeatureEntity::GetProperty(name);
    int id = 0;
    // A non-empty answer from the base class wins; an empty one may only mean that the name
    // belongs to this entity.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    switch (id) {
    case PROP_2D_TEXT: return m_str2DBarcodeText;
    case PROP_2D_INVERTED:
    case PROP_2D_QUIET_ZONE:
    case PROP_2D_FIXED_CELL_SIZE:
    case PROP_2D_BITMAP: return CString((m_dw2DFlags & FlagOf(id)) ? "1" : "0");
    // The format gives six decimals, so the default cell size reads 0.050000.
    case PROP_2D_CELL_SIZE: return CString::Formatted("%f", m_fCellSize);
    case PROP_2D_CIRCLE_RADIUS: return CString::Formatted("%f", m_fCircleRadius);
    case PROP_2D_ROUNDING: return CString::Formatted("%f", m_fRounding);
    case PROP_2D_ROTATION: text.Format("%d", m_iRotation); return text;
    default: return CString();
    }
}

// Undoes whatever the working text became in an earlier session. With no symbol text the base
// class's preparation is skipped and 0 is returned.
int C2DBarcodeEntity::OnBeforeMarkSession()
{
    m_strText = m_str2DBarcodeText;
    if (m_strText.m_iLength == 0)
        return 0;
    return CTextFeatureEntity::OnBeforeMarkSession();
}

// Returns 0 when drawn or wholly outside the banner window, 1 when the text could not be encoded,
// and otherwise the first non-zero result of a pass.
int C2DBarcodeEntity::DrawTranslated()
{
    m_iPassCount = m_MarkProps.iMarkPasses;
    if (const CTrackingWindow* w = ActiveBannerWindow(m_pTrackingWindow))
        if (w->ClassifySegment(m_fMinX, m_fMinY, m_fMaxX, m_fMaxY) == BAND_OUTSIDE)
            return 0;
    // Encoded once for all passes. Any style other than the two QR ones is taken as Data Matrix.
    const BOOL encoded = m_i2DStyle == BARCODE2D_QR || m_i2DStyle == BARCODE2D_MICRO_QR
                             ? EncodeQR(m_strText)
                             : EncodeDataMatrix(m_strText, (m_dw2DFlags & BARCODE2D_RECTANGLE) != 0) != nullptr;
    if (!encoded) {
        SetMarkFailureCause(m_strText.m_iLength ? "the text is too long for the symbol" : "the symbol's text is empty");
        return 1;
    }
    int result = 0;
    for (int pass = 0; pass < m_iPassCount; ++pass) {
        result = DrawSymbol();
        // Leaves the loop instead of returning, so that an aborted pass still reaches
        // FreeDataMatrix.
        if (result != 0)
            break;
        // The delay belongs between passes: three passes wait twice, a single pass not at all.
        if (pass + 1 < m_iPassCount)
            WaitMarkPassDelay();
    }
    FreeDataMatrix();
    return result;
}
