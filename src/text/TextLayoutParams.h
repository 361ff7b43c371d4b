// The values of a text entity that a font reads while it lays out a line.
// The entity fills one from its properties; fonts see nothing else of it.
#pragma once

struct STextLayoutParams {
    float fTextHeight;           // inches
    float fTextWidth;            // inches
    float fTrueTypeScaleFactor;  // horizontal factor of TrueType glyphs
    float fExtraCharSpacing;     // inches added after every character
    float fLineSpacing;          // inches from line to line
    int iFontResolution;         // dots per inch of glyph bitmaps
    int nTrueTypePointSize;      // character size handed to FreeType
};
