// The bitmap entity, as far as the drawing reader needs it: stepping over
// the one bitmap record a drawing may embed (IgnoreVLM). Marking bitmaps
// is built on this class.
#pragma once

#include <cstdint>

#include "Entity.h"

enum : unsigned { BITMAP_RECORD_MAGIC = 0x40435935 };

// The BMP headers as read field by field (not overlaid on the bytes).
struct tagBMPFILEHEADER {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};
struct tagBMPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

class CBitmapEntity : public CEntity {
public:
    CBitmapEntity();

    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override { return 0; }
    void Translate(const tagFPOINT& delta) override;
    void Reserved() override {}
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override { return 0; }
    int OnAfterMarkSession() override { return 0; }
    int OnBeforeMarkPiece() override { return 0; }
    int OnAfterMarkPiece() override { return 0; }
    int OnBeforeMarkObject() override { return 0; }
    int OnAfterMarkObject() override { return 0; }

    // Reads one bitmap record to step over it; FALSE for a record that is
    // cut short or whose sizes do not fit the data.
    BOOL IgnoreVLM(CArchive& ar);

    unsigned m_dwBitmapFlags;
    float m_fImageLeft, m_fImageTop, m_fImageRight, m_fImageBottom;
    unsigned m_dwImageBytes;
    int m_nWidth;
    int m_nHeight;
    tagBMPFILEHEADER m_FileHeader;
    tagBMPINFOHEADER m_InfoHeader;

private:
    BOOL ReadHeaders(CArchive& ar);
};
