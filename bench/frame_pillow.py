#!/usr/bin/env python3
"""The same framing done with Pillow, as a user might script it:
frame_pillow.py INPUT.bmp OUTPUT.bmp"""
import sys
from pathlib import Path

from PIL import Image

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from bmp_file import canvas_side  # noqa: E402


def main():
    picture = Image.open(sys.argv[1])
    width, height = picture.size
    side = canvas_side(width, height)
    canvas = Image.new("RGB", (side, side), (128, 128, 128))
    canvas.paste(picture, ((side - width) // 2, (side - height) // 2))
    canvas.save(sys.argv[2], format="BMP")


if __name__ == "__main__":
    main()
