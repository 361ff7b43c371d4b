// The 1D barcode entity: Code 39 (standard and full ASCII), Interleaved 2
// of 5, Code 128 (automatic or one code set) and UCC/EAN-128. Every copy
// encodes its working text anew (auto text may change it between objects),
// draws the bars as parallel laser lines and, when asked, the
// human-readable text through a temporary text entity.
#pragma once

#include "BarRenderer.h"
#include "TextFeature.h"

class CTextEntity;

enum : unsigned { BARCODE_RECORD_MAGIC = 0x2618ACDE };

// Property ids of the barcode entity.
enum {
    PROP_BARCODE_NUMBER = 400,
    PROP_BARCODE_STYLE = 401,
    PROP_BARCODE_HEIGHT = 402,
    PROP_BARCODE_THIN_WIDTH = 403,
    PROP_BARCODE_CHECKSUM = 404,
    PROP_BARCODE_SHOW_TEXT = 405,
    PROP_BARCODE_TEXT_WHERE = 406,
    PROP_BARCODE_TEXT_FONT = 407,
    PROP_BARCODE_TEXT_SIZE = 408,
    PROP_BARCODE_THICK_TO_THIN = 409,
    PROP_BARCODE_RESOLUTION = 410,
    PROP_BARCODE_INVERTED = 411,
    PROP_BARCODE_QUIET_ZONE = 412,
    PROP_BARCODE_ROTATION = 413,
    PROP_BARCODE_MIRROR_X = 414,
    PROP_BARCODE_MIRROR_Y = 415,
};

// The style field of m_dwBarcodeFlags (bits 0-4) and its symbologies.
enum : unsigned {
    BARCODE_STYLE_MASK = 0x1F,
    BARCODE_DEFAULT_FLAGS = 75,  // style 11 (none), text centred on the high side
};
enum {
    BARCODE_CODE39 = 4,
    BARCODE_CODE39_FULL_ASCII = 5,
    BARCODE_I2OF5 = 6,
    BARCODE_CODE128_AUTO = 7,
    BARCODE_UCC_EAN128 = 13,
    BARCODE_CODE128_A = 18,
    BARCODE_CODE128_B = 19,
    BARCODE_CODE128_C = 20,
};

// Registers the 16 property names (static initialisation of the entity's
// source file); returns the count.
int RegisterBarcodeProperties();
// Makes the document factory create this class for "BareCodeEntity".
BOOL RegisterBarcodeEntity();

class CBarcodeEntity : public CTextFeatureEntity {
public:
    CBarcodeEntity();
    ~CBarcodeEntity() override;

    // Mark files are only read: nothing writes records.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override;

    int Style() const { return static_cast<int>(m_dwBarcodeFlags & BARCODE_STYLE_MASK); }
    // What the bar renderer takes for the current copy.
    SBarSettings BarSettings() const;
    // Sets up the temporary entity of the human-readable text for the
    // current copy.
    void SetUpText(CTextEntity& text) const;

    float m_fMinX;
    float m_fMinY;
    float m_fMaxX;
    float m_fMaxY;
    unsigned m_dwBarcodeFlags;
    int m_bShowText;
    float m_fBarcodeHeight;
    float m_fThinWidth;
    float m_fQuietZoneSize;
    float m_fTextSize;
    int m_iRotation;
    CString m_strTextFont;
    CString m_strBarcodeNumber;

protected:
    const char* GetPropertyWord() const override { return "Barcode"; }
    tagFBOX GetAnchorBox() const override;

private:
    BOOL ReadNodes(CArchive& ar);
    // Stores an integer into a field of m_dwBarcodeFlags; FALSE, nothing
    // changed, for a value the field cannot hold.
    BOOL SetFlagField(unsigned shift, unsigned width, const CString& name, const CString& value);
    BOOL SetFlagBit(unsigned bit, const CString& name, const CString& value);
    // Encodes and draws every pass: 0 (also for settings without a
    // drawing, which are reported), 1 for data the style cannot encode or a
    // symbol beyond the field, the abort flag.
    int DrawBars();
    // The line for settings without a drawing; false when they have one.
    bool ReportNoDrawing(const CBarRenderer& renderer, bool bElement) const;
    // The text box, fit length and fit flags by rotation, and the matrix.
    void PlaceText(CTextEntity& text) const;
};
