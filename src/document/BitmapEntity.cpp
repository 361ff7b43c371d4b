#include "BitmapEntity.h"

#include <cstdio>

#include "CArchive.h"

CBitmapEntity::CBitmapEntity()
    : m_dwBitmapFlags(0), m_fImageLeft(0), m_fImageTop(0), m_fImageRight(0), m_fImageBottom(0), m_dwImageBytes(1),
      m_nWidth(1), m_nHeight(1), m_FileHeader(), m_InfoHeader()
{
    m_iEntityType = ENTITY_TYPE_BITMAP;
}

BOOL CBitmapEntity::WriteEntity(CArchive&) const { return FALSE; }

// Bitmap records are not loaded yet: the factory has no constructor for them.
BOOL CBitmapEntity::ReadEntity(CArchive&) { return FALSE; }

void CBitmapEntity::Translate(const tagFPOINT& delta)
{
    m_fImageLeft += delta.fX;
    m_fImageRight += delta.fX;
    m_fImageTop += delta.fY;
    m_fImageBottom += delta.fY;
}

BOOL CBitmapEntity::SetProperty(const CString& name, const CString& value)
{
    if (CEntity::SetProperty(name, value))
        return TRUE;
    return RefuseProperty("Bitmap", name);
}

CString CBitmapEntity::GetProperty(const CString& name) { return CEntity::GetProperty(name); }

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
    unsigned* words[] = {&m_InfoHeader.biSize, reinterpret_cast<unsigned*>(&m_InfoHeader.biWidth),
                         reinterpret_cast<unsigned*>(&m_InfoHeader.biHeight)};
    for (unsigned* p : words) {
        ar >> v;
        *p = v;
    }
    ar >> w;
    m_InfoHeader.biPlanes = w;
    ar >> w;
    m_InfoHeader.biBitCount = w;
    unsigned* rest[] = {&m_InfoHeader.biCompression, &m_InfoHeader.biSizeImage,
                        reinterpret_cast<unsigned*>(&m_InfoHeader.biXPelsPerMeter),
                        reinterpret_cast<unsigned*>(&m_InfoHeader.biYPelsPerMeter), &m_InfoHeader.biClrUsed,
                        &m_InfoHeader.biClrImportant};
    for (unsigned* p : rest) {
        ar >> v;
        *p = v;
    }
    return !ar.IsFailed();
}

BOOL CBitmapEntity::IgnoreVLM(CArchive& ar)
{
    unsigned magic = 0, version = 0, propVersion = 0, inversion = 0;
    int count = 0;
    ar >> magic >> version >> propVersion >> count;
    if (ar.IsFailed() || !CountFits(ar, count, 2))
        return FALSE;
    for (int i = 0; i < count; ++i) {
        CString name, value;
        ar >> name >> value;
        if (ar.IsFailed())
            return FALSE;
        SetProperty(name, value);
    }
    ar >> inversion >> m_dwImageBytes;
    if (ar.IsFailed() || !ReadHeaders(ar))
        return FALSE;
    // The colour table runs from 54 to bfOffBits; the pixels are S - bfOffBits
    // unless the header states them. Both must lie within the data.
    const unsigned headers = 54;
    unsigned offBits = m_FileHeader.bfOffBits;
    if (offBits < headers || (m_InfoHeader.biSizeImage == 0 && offBits > m_dwImageBytes))
        return FALSE;
    unsigned image = m_InfoHeader.biSizeImage ? m_InfoHeader.biSizeImage : m_dwImageBytes - offBits;
    // The table is skipped four bytes at a time.
    long long table = (static_cast<long long>(offBits - headers) + 3) / 4 * 4;
    long long skip = table + image;
    int left = ar.BytesLeft();
    if (left >= 0 && skip > left)
        return FALSE;
    ar.Seek(static_cast<int>(skip), SEEK_CUR);
    int nodes = 0;
    ar >> nodes;
    if (ar.IsFailed() || nodes != 4)
        return FALSE;
    for (int i = 0; i < 8; ++i) {
        float f = 0;
        ar >> f;
    }
    return !ar.IsFailed();
}
