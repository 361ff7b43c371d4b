#!/usr/bin/env python3
"""Writes a BMP with Pillow for the bitmap-entity tests.

make_test_bmp.py OUT MODE WIDTH HEIGHT VALUES
  MODE 1:   VALUES is one '0' (black) or '1' (white) per pixel, top row first
  MODE L:   VALUES is one grey level 0-255 per pixel, comma separated
  MODE RGB: VALUES is ignored; a grey image in 24 bits
"""
import sys

from PIL import Image


def main():
    out, mode, width, height, values = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    image = Image.new(mode, (width, height))
    if mode == "1":
        image.putdata([255 if c == "1" else 0 for c in values])
    elif mode == "L":
        image.putdata([int(v) for v in values.split(",")])
    else:
        image.paste((128, 128, 128), (0, 0, width, height))
    image.save(out, format="BMP")


if __name__ == "__main__":
    main()
