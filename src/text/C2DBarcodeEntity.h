// The 2D symbol entity: Data Matrix ECC 200, QR Code and Micro QR. Every
// copy encodes its working text anew (auto text may change it between
// objects) and draws the modules into its box, module by module or as
// raster lines over runs of dark modules.
#pragma once

#include "TextFeature.h"

struct IDM_Data_Matrix;

enum : unsigned { BARCODE2D_RECORD_MAGIC = 0x3118ACDE };

// Property ids of the 2D symbol entity.
enum {
    PROP_2D_TEXT = 1000,
    PROP_2D_INVERTED = 1001,
    PROP_2D_QUIET_ZONE = 1002,
    PROP_2D_FIXED_CELL_SIZE = 1003,
    PROP_2D_CELL_SIZE = 1004,
    PROP_2D_BITMAP = 1005,
    PROP_2D_CIRCLE_RADIUS = 1006,
    PROP_2D_SHAPE = 1007,
    PROP_2D_STYLE = 1008,
    PROP_QR_ECC_LEVEL = 1009,
    PROP_QR_INPUT_MODE = 1010,
    PROP_2D_ROTATION = 1011,
    PROP_MICRO_QR_ECC_LEVEL = 1012,
    PROP_2D_ROUNDING = 1013,
};

// Bits of m_dw2DFlags.
enum : unsigned {
    BARCODE2D_RECTANGLE = 0x01,   // Data Matrix: a rectangle first
    BARCODE2D_RASTER = 0x04,      // raster lines instead of module shapes
    BARCODE2D_FIXED_CELL = 0x08,  // pitch from m_fCellSize
    BARCODE2D_INVERTED = 0x10,    // mark the light modules
    BARCODE2D_QUIET_ZONE = 0x20,  // with inverted: a marked quiet zone
    BARCODE2D_MIRROR_X = 0x40,    // from the record's node order
    BARCODE2D_MIRROR_Y = 0x80,
};

enum {
    BARCODE2D_DATA_MATRIX = 0,
    BARCODE2D_QR = 1,
    BARCODE2D_MICRO_QR = 2,
};

// Registers the 14 property names (static initialisation of the entity's
// source file); returns the count.
int Register2DBarcodeProperties();
// Makes the document factory create this class for "2D BarCodeEntity".
BOOL Register2DBarcodeEntity();

// The drawn grid of one pass: what DrawSymbol derives from the box, the
// flags and the encoded symbol.
struct S2DGrid {
    int nSymbolRows;  // NR and NC, the quiet zone included
    int nSymbolCols;
    int nRows;        // drawn grid, rotated
    int nCols;
    float fPitch;
    tagFPOINT ptOrigin;
    int nLines;       // raster lines per module
    float fSpacing;
};

class C2DBarcodeEntity : public CTextFeatureEntity {
public:
    // The longest built QR text (level, mode and separator included) and
    // the longest Data Matrix text.
    static constexpr int MAX_QR_TEXT = 7370;
    static constexpr int MAX_DM_TEXT = 1000;

    C2DBarcodeEntity();
    ~C2DBarcodeEntity() override;

    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override;

    // The encoders: TRUE / the kit's record when the text has a symbol;
    // m_nSymbolRows and m_nSymbolCols then hold its size.
    BOOL EncodeQR(const CString& text);
    IDM_Data_Matrix* EncodeDataMatrix(const CString& text, BOOL bRectangle);
    void FreeDataMatrix();

    // One pass of the encoded symbol: 0, or the abort flag.
    int DrawSymbol();
    S2DGrid MakeGrid() const;
    bool GridInField(const S2DGrid& grid) const;
    // 1 when drawn position (i, j) of an NR x NC symbol is marked.
    int GetModule(int i, int j, int NR, int NC) const;
    int DrawModules(const S2DGrid& grid);
    int DrawRasterLines(const S2DGrid& grid);

    float m_fMinX;
    float m_fMinY;
    float m_fMaxX;
    float m_fMaxY;
    unsigned m_dw2DFlags;
    float m_fCellSize;
    int m_iRotation;
    CString m_str2DBarcodeText;
    float m_fCircleRadius;
    int m_i2DStyle;
    int m_iQRInputMode;
    int m_iECCLevel;
    int m_nSymbolRows;
    int m_nSymbolCols;
    float m_fRounding;
    // The Data Matrix record between encoding and the end of DrawTranslated.
    IDM_Data_Matrix* m_pDataMatrix;

protected:
    const char* GetPropertyWord() const override { return "2DBarcode"; }
    tagFBOX GetAnchorBox() const override;

private:
    BOOL ReadNodes(CArchive& ar);
    // Line order shared by both drawing methods.
    struct SLineOrder {
        int nLines;      // lines of the drawn grid
        int nPositions;  // positions on each line
        bool bColumns;   // lines are drawn columns (RasterScanDir)
        bool bReversed;  // last line first (tracking)
    };
    SLineOrder LineOrder(const S2DGrid& grid);
    int IsMarked(const S2DGrid& grid, const SLineOrder& order, int line, int pos) const;
    void DrawModuleShape(const tagFPOINT& c, float Rm, float h, float r);
    void DrawRoundedSquare(const tagFPOINT& c, float h, float r);
};
