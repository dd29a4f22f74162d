"""Small uncompressed 24-bit BMP files for the tests and tools, written
directly, without an imaging library: the headers, whole files from a pixel
function, and a varied pattern no channel of which is constant; and the side
of the canvas a picture is framed on."""
import math
import struct

HEADER_SIZE = 54  # the 14-byte file header and the 40-byte info header
PELS_PER_METER = 3780  # 96 dots per inch


def row_stride(width):
    """Bytes a row takes in the file: 3 a pixel, padded to a multiple of 4."""
    return (3 * width + 3) // 4 * 4


def headers(width, height, top_down=False):
    """The file header and the info header of a 24-bit picture whose rows
    follow at once, bottom row first (top row first with top_down)."""
    pixel_bytes = row_stride(width) * height
    return (struct.pack("<2sIHHI", b"BM", HEADER_SIZE + pixel_bytes, 0, 0, HEADER_SIZE) +
            struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, 24, 0,
                        pixel_bytes, PELS_PER_METER, PELS_PER_METER, 0, 0))


def bmp24(width, height, pixel, top_down=False):
    """The whole file of a width x height picture whose pixel at column x,
    row y from the top, is pixel(x, y) as (red, green, blue)."""
    padding = bytes(row_stride(width) - 3 * width)
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            red, green, blue = pixel(x, y)
            row += bytes((blue, green, red))
        rows.append(bytes(row) + padding)
    if not top_down:
        rows.reverse()
    return headers(width, height, top_down) + b"".join(rows)


def canvas_side(width, height):
    """The side of the square canvas a width x height picture is framed on:
    the distance between the centres of its corner pixels, rounded half up,
    plus 6, raised to even."""
    side = int(math.hypot(width - 1, height - 1) + 0.5) + 6
    return side + side % 2


def pattern(seed=0):
    """A pixel function for bmp24 whose channels all vary, differently for
    each seed: pictures made with two seeds below 256 differ in every pixel."""
    def pixel(x, y):
        return ((x * 37 + y + seed * 11) % 256, (y * 53 + seed * 29) % 256,
                (x * y + 90 + seed * 71) % 256)
    return pixel
