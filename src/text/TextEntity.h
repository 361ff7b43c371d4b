// The text entity: a caption, or the text the auto-text base fills in, in a
// stroke font or a TrueType font, in lines, straight or on an arc, as
// outlines or filled. The layout (TextLayout.cpp) turns the text into placed
// text nodes; the drawing (TextDraw.cpp) marks them.
#pragma once

#include "CString.h"
#include "MarkFuncs.h"
#include "TextBlock.h"
#include "TextFeature.h"
#include "TextLayoutParams.h"

class CSmartFont;
struct STextDrawState;

enum : unsigned { TEXT_RECORD_MAGIC = 0xB7149014 };

enum {
    PROP_TEXT_CAPTION = 500,
    PROP_STROKE_FONT = 501,
    PROP_TEXT_HEIGHT = 502,
    PROP_TEXT_WIDTH = 503,
    PROP_TRUETYPE_FONT = 504,
    PROP_TEXT_BOLD = 505,
    PROP_TEXT_ITALICS = 506,
    PROP_TEXT_UNDERLINE = 507,
    PROP_TEXT_FILLED = 508,
    PROP_TEXT_OUTLINE_FILLED = 509,
    PROP_TEXT_OUTLINE_POWER = 510,
    PROP_FONT_TYPE = 511,
    PROP_TEXT_JUSTIFICATION = 512,
    PROP_LINE_SPACING = 513,
    PROP_EXTRA_CHAR_SPACING = 514,
    PROP_TEXT_CURVE_DETAIL = 515,
    PROP_TEXT_RADIUS = 516,
    PROP_TRUETYPE_SCALE_FACTOR = 518,
    PROP_FONT_RESOLUTION = 519,
    PROP_OPENTYPE_FONT = 520,
    PROP_INVERT_FILLED_TEXT = 521,
    PROP_INVERTED_TEXT_BORDER = 522,
};

enum { FONTTYPE_TRUETYPE = 0, FONTTYPE_STROKE = 1, FONTTYPE_OPENTYPE = 2 };
enum : int { TEXT_STYLE_ITALIC = 1, TEXT_STYLE_BOLD = 2 };

class CTextEntity : public CTextFeatureEntity {
public:
    CTextEntity();
    ~CTextEntity() override;
    CTextEntity(const CTextEntity&) = delete;

    // Mark files are only read.
    BOOL WriteEntity(CArchive& ar) const override;
    BOOL ReadEntity(CArchive& ar) override;
    int DrawTranslated() override;
    void Translate(const tagFPOINT& delta) override;
    int DrawArray() override;
    BOOL SetProperty(const CString& name, const CString& value) override;
    CString GetProperty(const CString& name) override;
    int OnBeforeMarkSession() override;
    int OnBeforeMarkObject() override;

    void AssignFont();
    BOOL BuildTextBlocks();
    void FreeTextBlocks();
    // With a banner window active: the box lies wholly beyond one edge.
    BOOL IsOutsideWindow() const;
    STextLayoutParams LayoutParams() const;

    CString m_strCaption;
    CString m_strStrokeFont;
    float m_fTextHeight;
    float m_fTextWidth;
    CString m_strTrueTypeFont;
    int m_nTextOutlineFilled;
    float m_fTextOutlinePower;
    int m_nFontType;
    int m_nTextJustification;
    float m_fLineSpacing;
    float m_fExtraCharSpacing;
    int m_nTextCurveDetail;
    float m_fTextRadius;
    float m_fTrueTypeScaleFactor;
    int m_nFontResolution;
    CString m_strOpenTypeFont;
    int m_nInvertFilledText;
    float m_fInvertedTextBorder;

    CSmartFont* m_pFont;
    TEXTBLOCK* m_pTextBlocks;
    int m_nCurveSegments;
    int m_nTrueTypePointSize;
    int m_nFontStyle;
    int m_iStrokeFontIndex;
    int m_iTrueTypeFontIndex;
    float m_fBoxLeft, m_fBoxTop, m_fBoxRight, m_fBoxBottom;
    SAffineMatrix m_Matrix;
    int m_nMatrixFlag;
    int m_bBarcodeFit;
    float m_fBarcodeFitLength;
    int m_bBarcodeFitHorizontal;
    int m_bBarcodeFitDirection;

protected:
    tagFBOX GetAnchorBox() const override;

private:
    BOOL SetTextProperty(const CString& name, int id, const CString& value);
    void SetFont(CSmartFont* pFont);
    void AssignTrueTypeFont();
    void AssignStrokeFont();
    void FallBackToStroke(const char* pszName, int* pIndexMember);
    BOOL LayOutBlock(TEXTBLOCK* pBlock, int k, int n);
    BOOL PlaceBlocks(SBoxF extents);
    const char* NoLinesCause() const;
    int DrawBlocks(STextDrawState& state);
    void DrawArcNode(const TEXTNODE& node, const STextDrawState& state);
    void DrawLineNode(float x, float y, STextDrawState& state);
    void DrawGlyphNode(const TEXTNODE& node, STextDrawState& state);
};

// Start-up: the factory makes text entities for "TextEntity" records.
void RegisterTextEntityClass();
