/*
 * Loads a bitmap record from a mark file into BMP headers, pixels and a bounding rectangle, and
 * keeps the named properties that steer its marking. The steps of ReadEntity must stay in order,
 * since each reads on from where the archive stands and the checked headers decide how much is
 * allocated and read next. IgnoreVLM shares the header and node steps but seeks over the pixels. A
 * 1-bit image also gets a resampled entity to mark in its place; this may be the entity itself, so
 * code that deletes or moves it first compares it with this.
 */
#include "BitmapEntity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CArchive.h"
#include "NamedPairs.h"
#include "PropertyIds.h"
#include "general.h"

namespace {

const SPropertyName s_BitmapNames[] = {
    {"BitmapInverted", PROP_BITMAP_INVERTED}, {"BMPRotation", PROP_BMP_ROTATION},
    {"ScanType", PROP_SCAN_TYPE},             {"MonoConversion", PROP_MONO_CONVERSION},
    {"Randomize", PROP_RANDOMIZE},            {"PowerThreshold", PROP_POWER_THRESHOLD},
    {"BitmapRadial", PROP_BITMAP_RADIAL},     {"PartMovingInput", PROP_PART_MOVING_INPUT},
    {"StepCommandOutput", PROP_STEP_COMMAND_OUTPUT}, {"BitmapTimeout", PROP_BITMAP_TIMEOUT},
};
// Registers the names during static initialisation, so that LookupPropertyId can find them. The
// count must follow the table when an entry is added.
const int s_nBitmapNames = RegisterPropertyNames(s_BitmapNames, 10);

// The type is the letters BM read as a little-endian word; 54 is the 14-byte file header plus the
// 40-byte info header.
enum : unsigned { BMP_TYPE = 0x4D42, BMP_HEADERS = 54 };

const char kCorrupt[] = "The mark file contains a corrupt bitmap entity.";
const char kColour[] = "The file cannot be loaded because a color bitmap is present in the mark file.";
const char kNoMemory[] = "Failed to allocate memory for bitmap.";
const char kNoPattern[] = "--------";

// A refusal, told to the mark log and the host.
BOOL Refuse(const char* text)
{
    WriteMarkLog(0, TRUE, text);
    return FALSE;
}

}  // namespace

// The image starts as 1 by 1 without pixels. The null m_pBits, not the size, marks it as empty.
CBitmapEntity::CBitmapEntity()
    : m_dwBitmapFlags(0), m_fImageLeft(0), m_fImageTop(0), m_fImageRight(0), m_fImageBottom(0), m_dwImageBytes(1),
      m_nWidth(1), m_nHeight(1), m_iBmpRotation(0), m_bTopDown(0), m_nStride(1), m_iCanvasDpi(300), m_iScanType(0),
      m_iMonoConversion(1), m_bRandomize(0), m_bBitmapRadial(0), m_strPartMovingInput(kNoPattern),
      m_strStepCommandOutput(kNoPattern), m_iBitmapTimeout(-1), m_fPowerThreshold(0.0f), m_FileHeader(),
      m_InfoHeader(), m_pBits(nullptr), m_pResampled(nullptr)
{
    m_iEntityType = ENTITY_TYPE_BITMAP;
}

// Width and height are copied although the pixels are not, so m_pBits must be tested before they
// are used to index anything. The row layout goes back to its defaults, as it describes a buffer
// the new entity does not have.
CBitmapEntity::CBitmapEntity(const CBitmapEntity& o)
    : CEntity(o), m_dwBitmapFlags(o.m_dwBitmapFlags), m_fImageLeft(o.m_fImageLeft), m_fImageTop(o.m_fImageTop),
      m_fImageRight(o.m_fImageRight), m_fImageBottom(o.m_fImageBottom), m_dwImageBytes(o.m_dwImageBytes),
      m_nWidth(o.m_nWidth), m_nHeight(o.m_nHeight), m_iBmpRotation(o.m_iBmpRotation), m_bTopDown(0), m_nStride(1),
      m_iCanvasDpi(o.m_iCanvasDpi), m_iScanType(o.m_iScanType), m_iMonoConversion(o.m_iMonoConversion),
      m_bRandomize(o.m_bRandomize), m_bBitmapRadial(o.m_bBitmapRadial), m_strPartMovingInput(o.m_strPartMovingInput),
      m_strStepCommandOutput(o.m_strStepCommandOutput), m_iBitmapTimeout(o.m_iBitmapTimeout),
      m_fPowerThreshold(o.m_fPowerThreshold), m_FileHeader(o.m_FileHeader), m_InfoHeader(o.m_InfoHeader),
      m_pBits(nullptr), m_pResampled(nullptr)
{
}

CBitmapEntity::~CBitmapEntity()
{
    // When the resampled entity is this one, deleting it would enter this destructor again.
    if (m_pResampled != this)
        delete m_pResampled;
    free(m_pBits);
}

CString CBitmapEntity::MakePropertyList()
{
    CString item;
    // The literal is split after the escape because B is a hex digit and would otherwise be taken
    // into it.
    item.Format("\x1e" "BitmapInverted=%d", (m_dwBitmapFlags & BITMAP_INVERTED) ? 1 : 0);
    return CEntity::MakePropertyList() + item;
}

BOOL CBitmapEntity::WriteEntity(CArchive&) const { return FALSE; }

// SyncResampled does not carry the rectangle over, so a copy that was not moved here would be
// marked at the old place.
void CBitmapEntity::Translate(const tagFPOINT& delta)
{
    m_fImageLeft += delta.fX;
    m_fImageRight += delta.fX;
    m_fImageTop += delta.fY;
    m_fImageBottom += delta.fY;
    // The copy marked in this entity's place moves with it.
    if (m_pResampled && m_pResampled != this)
        m_pResampled->Translate(delta);
}

BOOL CBitmapEntity::SetProperty(const CString& name, const CString& value)
{
    // The base class has first claim on a name; only what it does not accept is looked up here.
    if (CEntity::SetProperty(name, value))
        return TRUE;
    int id = 0;
    if (!LookupPropertyId(name, &id))
        return RefuseProperty("Bitmap", name);
    int on = 0;
    switch (id) {
    case PROP_BITMAP_INVERTED:
        // The flag changes only after the value has been read, so a bad value leaves the inversion
        // as it was.
        if (!ReadIntProperty(name, value, &on))
            return FALSE;
        m_dwBitmapFlags = on ? (m_dwBitmapFlags | BITMAP_INVERTED) : (m_dwBitmapFlags & ~BITMAP_INVERTED);
        return TRUE;
    case PROP_SCAN_TYPE: return ReadIntProperty(name, value, &m_iScanType);
    case PROP_MONO_CONVERSION: return ReadIntProperty(name, value, &m_iMonoConversion);
    case PROP_RANDOMIZE: return ReadIntProperty(name, value, &m_bRandomize);
    case PROP_POWER_THRESHOLD: return ReadFloatProperty(name, value, &m_fPowerThreshold);
    case PROP_BITMAP_RADIAL: return ReadIntProperty(name, value, &m_bBitmapRadial);
    // The pattern is stored as given and turned into I/O bits only when the bitmap is marked.
    case PROP_PART_MOVING_INPUT: m_strPartMovingInput = value; return TRUE;
    case PROP_STEP_COMMAND_OUTPUT: m_strStepCommandOutput = value; return TRUE;
    case PROP_BITMAP_TIMEOUT: return ReadIntProperty(name, value, &m_iBitmapTimeout);
    default: return FALSE;
    }
}

CString CBitmapEntity::GetProperty(const CString& name)
{
    CString text = CEntity::GetProperty(name);
    int id = 0;
    // An empty text from the base class is taken to mean that it has no answer for the name.
    if (text.m_iLength > 0 || !LookupPropertyId(name, &id))
        return text;
    switch (id) {
    case PROP_BITMAP_INVERTED: text = (m_dwBitmapFlags & BITMAP_INVERTED) ? "1" : "0"; break;
    case PROP_SCAN_TYPE: text.Format("%d", m_iScanType); break;
    case PROP_MONO_CONVERSION: text.Format("%d", m_iMonoConversion); break;
    case PROP_RANDOMIZE: text.Format("%d", m_bRandomize); break;
    case PROP_POWER_THRESHOLD: text.Format("%f", m_fPowerThreshold); break;
    // Reads back as 1 for any value other than zero, so a property set to 5 does not return 5.
    case PROP_BITMAP_RADIAL: text = m_bBitmapRadial ? "1" : "0"; break;
    case PROP_PART_MOVING_INPUT: text = m_strPartMovingInput; break;
    case PROP_STEP_COMMAND_OUTPUT: text = m_strStepCommandOutput; break;
    case PROP_BITMAP_TIMEOUT: text.Format("%d", m_iBitmapTimeout); break;
    default: break;
    }
    return text;
}

// The fields are read one at a time because the structure is not laid out like the file: alignment
// normally puts two padding bytes after bfType, making it 16 bytes instead of 14.
BOOL CBitmapEntity::ReadHeaders(CArchive& ar)
{
    unsigned short w = 0;
    unsigned v = 0;
    ar >> w;
    m_FileHeader.bfType = w;
    ar >> v;
    m_FileHeader.bfSize = v;
    ar >> w;
    m_FileHeader.bfReserved1 = w;
    ar >> w;
    m_FileHeader.bfReserved2 = w;
    ar >> v;
    m_FileHeader.bfOffBits = v;
    tagBMPINFOHEADER& h = m_InfoHeader;
    // The signed fields pass through an int. Failure is asked for once, after the last field.
    int i = 0;
    ar >> h.biSize >> i;
    h.biWidth = i;
    ar >> i;
    h.biHeight = i;
    ar >> w;
    h.biPlanes = w;
    ar >> w;
    h.biBitCount = w;
    ar >> h.biCompression >> h.biSizeImage >> i;
    h.biXPelsPerMeter = i;
    ar >> i;
    h.biYPelsPerMeter = i;
    ar >> h.biClrUsed >> h.biClrImportant;
    return !ar.IsFailed();
}

// Every size is checked in 64 bits against the BMP size and the bytes left
// before a pixel is read or a byte allocated.
BOOL CBitmapEntity::CheckHeaders(const CArchive& ar, unsigned* pImage)
{
    const tagBMPFILEHEADER& f = m_FileHeader;
    const tagBMPINFOHEADER& h = m_InfoHeader;
    const unsigned size = m_dwImageBytes;
    if (f.bfType != BMP_TYPE || f.bfSize != size)
        return Refuse(kCorrupt);
    if (h.biBitCount != 1 && h.biBitCount != 8)
        return Refuse(kColour);
    // A negative height, which BMP uses for top-down images, is refused too. The upper limit on
    // bfOffBits keeps the subtraction below from wrapping.
    if (h.biWidth <= 0 || h.biHeight <= 0 || f.bfOffBits < BMP_HEADERS || f.bfOffBits > size)
        return Refuse(kCorrupt);
    // BMP allows biSizeImage to be 0 for uncompressed images; the pixels are then whatever follows
    // the offset.
    const unsigned image = h.biSizeImage ? h.biSizeImage : size - f.bfOffBits;
    // An image of 100 by 50 at 1 bit needs 131 / 32 * 4 = 16 bytes a row, 800 in all. The cast
    // comes first so that no product is formed in 32 bits.
    const long long rows = (static_cast<long long>(h.biBitCount) * h.biWidth + 31) / 32 * 4 * h.biHeight;
    const long long left = ar.BytesLeft();
    const long long table = static_cast<long long>(f.bfOffBits) - BMP_HEADERS;
    // The headers are already consumed, so only the colour table and the pixels are held against
    // the bytes left. A negative count skips that comparison.
    if (rows > image || static_cast<long long>(f.bfOffBits) + image > size || (left >= 0 && table + image > left))
        return Refuse(kCorrupt);
    *pImage = image;
    return TRUE;
}

// With keep false the nodes are read and checked just the same, which moves the archive past them,
// but the rectangle is left alone.
BOOL CBitmapEntity::ReadNodes(CArchive& ar, bool keep)
{
    int count = 0;
    ar >> count;
    if (ar.IsFailed() || count != 4)
        return Refuse(kCorrupt);
    tagFPOINT p[4];
    for (tagFPOINT& q : p)
        ar >> q.fX >> q.fY;
    if (ar.IsFailed())
        return Refuse(kCorrupt);
    if (!keep)
        return TRUE;
    // Starting from the first point and widening makes the order of the corners irrelevant; left
    // ends up at most right, and top at most bottom.
    m_fImageLeft = m_fImageRight = p[0].fX;
    m_fImageTop = m_fImageBottom = p[0].fY;
    for (const tagFPOINT& q : p) {
        m_fImageLeft = q.fX < m_fImageLeft ? q.fX : m_fImageLeft;
        m_fImageRight = q.fX > m_fImageRight ? q.fX : m_fImageRight;
        m_fImageTop = q.fY < m_fImageTop ? q.fY : m_fImageTop;
        m_fImageBottom = q.fY > m_fImageBottom ? q.fY : m_fImageBottom;
    }
    return TRUE;
}

BOOL CBitmapEntity::ReadPixelsAndNodes(CArchive& ar, unsigned version, unsigned image)
{
    // Stores the size actually used, as the file may have given 0.
    m_InfoHeader.biSizeImage = image;
    // Later failures here return with the buffer still allocated; ReadEntity releases it.
    m_pBits = static_cast<unsigned char*>(malloc(image));
    if (!m_pBits)
        return Refuse(kNoMemory);
    // The colour table is not used: skipped by its exact size.
    const int table = static_cast<int>(m_FileHeader.bfOffBits - BMP_HEADERS);
    if (table > 0)
        ar.Seek(table, SEEK_CUR);
    if (ar.Read(m_pBits, static_cast<int>(image)) != static_cast<int>(image))
        return Refuse(kCorrupt);
    m_nWidth = m_InfoHeader.biWidth;
    m_nHeight = m_InfoHeader.biHeight;
    if (!ReadNodes(ar, true))
        return FALSE;
    if (version > 3) {
        int rotation = 0;
        ar >> rotation;
        m_iBmpRotation = rotation;
    }
    // A record that ends exactly at the end of the data is whole.
    if (ar.IsFailed())
        return Refuse(kCorrupt);
    return TRUE;
}

BOOL CBitmapEntity::ReadEntity(CArchive& ar)
{
    // Cleared before the property pairs are read, because BitmapInverted among them may set the
    // flag.
    m_dwBitmapFlags = 0;
    unsigned version = 0;
    if (!ReadRecordStart(ar, BITMAP_RECORD_MAGIC, 4, &version) || !ReadPropertyPairs(ar))
        return FALSE;
    unsigned inversion = 0;
    // Read only to move past it; the inversion in force is the property's.
    if (version > 1)
        ar >> inversion;
    ar >> m_dwImageBytes;
    unsigned image = 0;
    if (ar.IsFailed() || !ReadHeaders(ar))
        return Refuse(kCorrupt);
    if (!CheckHeaders(ar, &image))
        return FALSE;
    // The pointer is cleared after the release so that the destructor does not free the pixels a
    // second time.
    if (!ReadPixelsAndNodes(ar, version, image) || (version > 3 && Rotate() < 0)) {
        free(m_pBits);
        m_pBits = nullptr;
        return FALSE;
    }
    // An 8-bit image gets no resampled entity and is marked from its own pixels.
    if (m_InfoHeader.biBitCount == 1) {
        m_pResampled = Resample();
        if (!m_pResampled)
            return FALSE;
    }
    return TRUE;
}

BOOL CBitmapEntity::IgnoreVLM(CArchive& ar)
{
    unsigned magic = 0, version = 0, propVersion = 0, inversion = 0;
    ar >> magic >> version >> propVersion;
    // The result of SetProperty is dropped on purpose of the walk: a refused name or value does
    // not end the reading of the pairs.
    const BOOL read = ReadNamedPairs(ar, [this](const CString& name, const CString& value) {
        SetProperty(name, value);
        return TRUE;
    });
    // A corrupt embedded bitmap ends the drawing's reading here: the host
    // is told why its date and shift codes are missing.
    if (!read)
        return Refuse(kCorrupt);
    ar >> inversion >> m_dwImageBytes;
    unsigned image = 0;
    if (ar.IsFailed() || !ReadHeaders(ar))
        return Refuse(kCorrupt);
    if (!CheckHeaders(ar, &image))
        return FALSE;
    // Steps over the colour table and the pixels together. With an offset of 62 and 800 bytes of
    // pixels that is 62 - 54 + 800 = 808; CheckHeaders has already compared this with the bytes
    // left.
    ar.Seek(static_cast<int>(m_FileHeader.bfOffBits - BMP_HEADERS + image), SEEK_CUR);
    return ReadNodes(ar, false);
}
