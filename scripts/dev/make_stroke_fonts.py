#!/usr/bin/env python3
"""The head's built-in stroke fonts, made from Debian's Hershey font data.

  make_stroke_fonts.py HERSHEY_DIR OUT_DIR

writes OUT_DIR/Simplex.kvf (Roman Simplex, rowmans.jhf), OUT_DIR/Simple.kvf
(the single-stroke simple face, futural.jhf) and, beside them, the
acknowledgement the data's licence asks to go with it.

Each font holds every printable ASCII character, space to '~'. Font units
are the data's units times SCALE, y upwards, the baseline at y = 0; the
design box is as high as the capitals and as wide as it is high, so a
text's TextHeight is its capital height.
"""
import os
import struct
import sys

SCALE = 100
FIRST, LAST = 0x20, 0x7E
# The data's y runs downwards: capitals stand on y = 9 and reach y = -12.
BASELINE, CAP_TOP = 9, -12
KIND_MOVE, KIND_LINE = 1, 2
HEADER_SIZE = 308

FONTS = (("Simplex", "rowmans.jhf"), ("Simple", "futural.jhf"))

ACKNOWLEDGEMENT = """\
The stroke fonts Simplex.kvf and Simple.kvf in this folder were converted
from the Hershey font data (rowmans and futural). The licence of that data
asks for the following acknowledgements to be distributed with it:

  - The Hershey Fonts were originally created by Dr. A. V. Hershey while
    working at the U. S. National Bureau of Standards.
  - The format of the Font data in this distribution was originally
    created by
        James Hurt
        Cognition, Inc.
        900 Technology Park Drive
        Billerica, MA 01821
        (mit-eddie!ci-dandelion!hurt)
"""


def read_glyphs(path):
    """The glyph records of a .jhf file in order; a record may run over
    several lines."""
    glyphs, pending = [], ""
    with open(path, encoding="ascii") as f:
        for line in f:
            pending += line.rstrip("\r\n")
            if len(pending) < 8:
                continue
            pairs = int(pending[5:8])
            if len(pending) >= 8 + 2 * pairs:
                glyphs.append(pending[8:8 + 2 * pairs])
                pending = ""
    return glyphs


def strokes_of(body):
    """Margins and the stroke items of one glyph in font units."""
    left, right = ord(body[0]) - ord("R"), ord(body[1]) - ord("R")
    items, pen_up = [], True
    for i in range(2, len(body), 2):
        pair = body[i:i + 2]
        if pair == " R":
            pen_up = True
            continue
        x = (ord(pair[0]) - ord("R") - left) * SCALE
        y = (BASELINE - (ord(pair[1]) - ord("R"))) * SCALE
        items.append((KIND_MOVE if pen_up else KIND_LINE, x, y))
        pen_up = False
    if not items:
        items.append((KIND_MOVE, 0, 0))  # a glyph needs one item: the space
    return (right - left) * SCALE, items


def kvf_image(name, glyphs):
    count = LAST - FIRST + 1
    if len(glyphs) < count:
        raise SystemExit("%s: %d glyphs, %d needed" % (name, len(glyphs), count))
    box = (BASELINE - CAP_TOP) * SCALE
    presence = bytearray(256)
    records = b""
    for code in range(FIRST, LAST + 1):
        presence[code] = 1
        advance, items = strokes_of(glyphs[code - FIRST])
        records += struct.pack("<BBhhhh", code, 0, 10, advance, 0, len(items))
        for kind, x, y in items:
            records += struct.pack("<hhhhh", kind, x, y, 0, 0)
    header = b"KVFFONT_" + bytes(4) + name.encode("ascii").ljust(32, b"\0")
    header += struct.pack("<i", count) + bytes(presence) + struct.pack("<hh", box, box)
    assert len(header) == HEADER_SIZE
    return header + records


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    source, out = argv[1], argv[2]
    os.makedirs(out, exist_ok=True)
    for name, data_file in FONTS:
        glyphs = read_glyphs(os.path.join(source, data_file))
        write(os.path.join(out, name + ".kvf"), kvf_image(name, glyphs))
    write(os.path.join(out, "HersheyFonts.txt"), ACKNOWLEDGEMENT.encode("ascii"))


if __name__ == "__main__":
    main(sys.argv)
