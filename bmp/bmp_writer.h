// Writing the framed picture: its file name and its 24-bit BMP file.
#pragma once

#include <cstdint>
#include <string>

#include "image/planar_image.h"

// "<width>x<height>_<name>.bmp": the size goes in front of the whole name,
// directory part included, and ".bmp" is always appended.
std::string make_output_name(int32_t width, int32_t height, const std::string& name);

// The 54-byte headers of a bottom-up 24-bit BMP file of width x height.
void fill_bmp_header(uint8_t* header, int32_t width, int32_t height);

// How many file rows the writer packs and writes at a time: a multiple of 32
// rows, as many as fit 1 MiB, and 32 when fewer fit.
int64_t rows_per_write(int32_t width);

// Packs `row_count` file rows, starting at file row `first_row` (file row 0
// is the picture's bottom row), of `picture` (row 0 at the top) into `out`,
// one file_row_stride(width) bytes per row. Padding bytes are left untouched.
void pack_file_rows(const planar_image& picture, int64_t first_row, int64_t row_count,
                    uint8_t* out);

// Writes `picture` (row 0 at the top) as a bottom-up 24-bit BMP file at
// `path`, as output/output_file.h describes: the complete picture at the
// name, or nothing changed. Any failure ends the run with the output message.
void write_bmp24(const planar_image& picture, const std::string& path);
