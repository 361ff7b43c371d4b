#!/usr/bin/env python3
"""Test fonts made from the TrueType format with fontTools.

  make_test_font.py rename IN OUT FAMILY STYLE BITS
      IN with its family and style names replaced and the style bits
      (1 italic, 2 bold) set in the head and OS/2 tables.
  make_test_font.py outlines OUT FAMILY STYLE
      A tiny font whose glyphs have the outlines a decomposer gets wrong:
      'A' a contour starting off-curve after an on-curve last point,
      'B' a contour of off-curve points only, 'C' an off-curve last point
      after an on-curve start, 'D' two off-curve points in a row, and
      'E' an empty glyph.
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables import ttProgram
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphCoordinates


def set_names(font, family, style):
    for rec in font["name"].names:
        if rec.nameID in (1, 16):
            rec.string = family
        elif rec.nameID in (2, 17):
            rec.string = style
        elif rec.nameID == 4:
            rec.string = family + " " + style


def rename(src, out, family, style, bits):
    font = TTFont(src)
    set_names(font, family, style)
    bits = int(bits)
    mac = font["head"].macStyle & ~3
    font["head"].macStyle = mac | (1 if bits & 2 else 0) | (2 if bits & 1 else 0)
    os2 = font["OS/2"]
    sel = os2.fsSelection & ~(1 | 32 | 64)
    if bits & 1:
        sel |= 1
    if bits & 2:
        sel |= 32
    if not bits:
        sel |= 64
    os2.fsSelection = sel
    font.save(out)


def glyph(contours):
    g = Glyph()
    coords, flags, ends = [], [], []
    for contour in contours:
        for x, y, on in contour:
            coords.append((x, y))
            flags.append(1 if on else 0)
        ends.append(len(coords) - 1)
    g.coordinates = GlyphCoordinates(coords)
    g.flags = bytearray(flags)
    g.endPtsOfContours = ends
    g.numberOfContours = len(ends)
    g.program = ttProgram.Program()
    g.program.fromBytecode(b"")
    return g


def empty():
    g = Glyph()
    g.numberOfContours = 0
    return g


def outlines(out, family, style):
    shapes = {
        ".notdef": glyph([[(100, 0, 1), (500, 0, 1), (500, 700, 1), (100, 700, 1)]]),
        "A": glyph([[(300, 700, 0), (550, 700, 1), (550, 0, 1), (50, 0, 1), (50, 700, 1)]]),
        "B": glyph([[(300, 0, 0), (600, 350, 0), (300, 700, 0), (0, 350, 0)]]),
        "C": glyph([[(50, 0, 1), (550, 0, 1), (550, 500, 1), (300, 750, 0)]]),
        "D": glyph([[(50, 0, 1), (550, 0, 0), (550, 700, 0), (50, 700, 1)], [(200, 200, 1), (400, 200, 1), (300, 400, 0)]]),
        "E": empty(),
    }
    order = list(shapes)
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({ord(n): n for n in order if len(n) == 1})
    fb.setupGlyf(shapes)
    fb.setupHorizontalMetrics({n: (600, 0) for n in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": style})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(out)


if __name__ == "__main__":
    if sys.argv[1] == "rename":
        rename(*sys.argv[2:7])
    else:
        outlines(*sys.argv[2:5])
