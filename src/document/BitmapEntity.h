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

enum {
    PROP_BITMAP_INVERTED = 300,
    PROP_BMP_ROTATION = 301,
    PROP_SCAN_TYPE = 302,
    PROP_MONO_CONVERSION = 303,
    PROP_RANDOMIZE = 304,
    PROP_POWER_THRESHOLD = 305,
    PROP_BITMAP_RADIAL = 306,
    PROP_PART_MOVING_INPUT = 307,
    PROP_STEP_COMMAND_OUTPUT = 308,
    PROP_BITMAP_TIMEOUT = 310,
};

enum : unsigned { BITMAP_INVERTED = 0x01 };
enum { BITMAP_SCAN_RUNS = 0, BITMAP_SCAN_DOTS = 1, BITMAP_SCAN_GREY = 2, BITMAP_MONO_GREY = 3 };

class CBitmapEntity : public CEntity {
public:
    CBitmapEntity();
    // The settings without the pixels or a resampled copy.
    CBitmapEntity(const CBitmapEntity& other);
    ~CBitmapEntity() override;
    CBitmapEntity& operator=(const CBitmapEntity&) = delete;

    CString MakePropertyList() override;
    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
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

    // Reads one bitmap record to step over it; FALSE, with the corrupt
    // bitmap message, for a record that is cut short or whose sizes do not
    // fit the data.
    BOOL IgnoreVLM(CArchive& ar);

    // The monochrome canvas (BitmapCanvas.cpp). CreateBitmap is FALSE when
    // the size is 0 or the memory cannot be had.
    BOOL CreateBitmap(float left, float top, float right, float bottom, float margin, int dpi, int fill,
                      int topDown);
    int DrawPolygon(const tagFPOINT* pPoints, int count);
    int FindInteriorPoint(const tagFPOINT* pPoints, int count, tagFPOINT* pFound);
    void FloodFill(int row, int column, int stopA, int stopB);
    int MergeBitmap(const CBitmapEntity* pOther);
    int Rotate();
    // This entity, a new copy that the caller owns, or null when the copy's
    // memory cannot be had.
    CBitmapEntity* Resample();

    // Bytes per stored row: 1-bit rows padded to 32 bits, 8-bit rows to 4 bytes.
    static int RowBytes(int width, int bits) { return (bits * width + 31) / 32 * 4; }
    int PixelAt(int row, int column) const;

    unsigned m_dwBitmapFlags;
    float m_fImageLeft, m_fImageTop, m_fImageRight, m_fImageBottom;
    unsigned m_dwImageBytes;
    int m_nWidth;
    int m_nHeight;
    int m_iBmpRotation;
    int m_bTopDown;
    int m_nStride;
    int m_iCanvasDpi;
    int m_iScanType;
    int m_iMonoConversion;
    int m_bRandomize;
    int m_bBitmapRadial;
    CString m_strPartMovingInput;
    CString m_strStepCommandOutput;
    int m_iBitmapTimeout;
    float m_fPowerThreshold;
    tagBMPFILEHEADER m_FileHeader;
    tagBMPINFOHEADER m_InfoHeader;
    unsigned char* m_pBits;
    CBitmapEntity* m_pResampled;

private:
    BOOL ReadHeaders(CArchive& ar);
    // The BMP sizes against the bytes present: the pixel size in
    // *pImage; FALSE (with its message) for a bitmap that
    // cannot be read.
    BOOL CheckHeaders(const CArchive& ar, unsigned* pImage);
    BOOL ReadPixelsAndNodes(CArchive& ar, unsigned version, unsigned image);
    BOOL ReadNodes(CArchive& ar, bool keep);
    void SetCanvasDefaults();
    void SyncResampled();
    void ClearPixel(int row, int column);
    // One edge between two pixels (row, column), both within one pixel of the canvas.
    void DrawEdge(int r0, int c0, int r1, int c1);
    int FillRun(int row, int column, int stopA, int stopB, int* pLeft, int* pRight);
};
