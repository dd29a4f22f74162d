// Judging input files: which headers are refused, and with what reason.
// (How accepted files are read is checked end to end.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bmp/bmp_reader.h"
#include "bmp_builder.h"

namespace {

header_check check(const std::vector<uint8_t>& file) {
  const size_t head_len = std::min(file.size(), BMP_MAX_HEADERS_SIZE);
  return check_bmp_headers(file.data(), head_len, file.size());
}

void expect_refused(const std::vector<uint8_t>& file, run_failure why, const std::string& reason,
                    const char* what) {
  const header_check c = check(file);
  EXPECT_FALSE(c.accepted) << what;
  EXPECT_EQ(c.refusal, why) << what;
  EXPECT_EQ(c.reason, reason) << what;
}

const std::string NOT_READ = "; this program reads 24-bit uncompressed BMPs only";

// The masks of a bit-fields file, as the reason shows them.
std::string masks_of(const std::vector<uint8_t>& file) {
  char text[64];
  std::snprintf(text, sizeof text, "(red %08X, green %08X, blue %08X)", get_u32(file, 54),
                get_u32(file, 58), get_u32(file, 62));
  return text;
}

}  // namespace

TEST(ReaderChecks, RefusesFieldsOutsideUncompressed24Bit) {
  const std::vector<uint8_t> good = build_bmp(pattern_picture(4, 3));
  std::vector<uint8_t> no_masks = good;  // bit fields, the pixels where the masks belong
  put_u32(no_masks, 30, 3);
  struct field_change {
    size_t offset;
    uint32_t value;
    bool two_bytes;
    std::string reason;
  };
  const field_change changes[] = {
      {0, 'B' | 'A' << 8, true, "not a BMP picture (it does not start with \"BM\")"},
      {14, 64, false, "OS/2 BMP (64-byte header), which this program does not read"},
      {14, 12, false, "OS/2 BMP (12-byte header), which this program does not read"},
      {14, 66, false,
       "BMP header of 66 bytes, which this program does not read (it reads 40, 52, 56, 108 or "
       "124)"},
      {26, 0, true, "0 planes in the header, not 1"},
      {28, 32, true, "32-bit BMP, uncompressed" + NOT_READ},
      {28, 8, true, "8-bit BMP with a palette" + NOT_READ},
      {30, 1, false, "24-bit BMP, RLE8-compressed" + NOT_READ},
      {30, 2, false, "24-bit BMP, RLE4-compressed" + NOT_READ},
      {30, 3, false, "24-bit BMP with bit fields " + masks_of(no_masks) + NOT_READ},
      {30, 4, false, "24-bit BMP holding a JPEG" + NOT_READ},
      {30, 5, false, "24-bit BMP holding a PNG" + NOT_READ},
      {30, 6, false, "24-bit BMP with bit fields and alpha" + NOT_READ},
      {30, 99, false, "24-bit BMP, compression 99" + NOT_READ},
      {18, 0xFFFFFFFF, false, "negative width -1 in the header"},
      {22, 0x80000000, false, "height -2147483648 in the header, which no picture has"},
      {10, 53, false, "pixels said to start at byte 53, inside the 54 bytes of the headers"}};
  for (const field_change& change : changes) {
    std::vector<uint8_t> file = good;
    file[change.offset] = static_cast<uint8_t>(change.value);
    file[change.offset + 1] = static_cast<uint8_t>(change.value >> 8);
    if (!change.two_bytes) put_u32(file, change.offset, change.value);
    expect_refused(file, run_failure::input_format, change.reason, change.reason.c_str());
  }
  bmp_shape bitfields;
  bitfields.bitfields = true;
  std::vector<uint8_t> swapped_masks = build_bmp(pattern_picture(4, 3), bitfields);
  put_u32(swapped_masks, 54, 0x000000FF);
  put_u32(swapped_masks, 62, 0x00FF0000);
  expect_refused(
      swapped_masks, run_failure::input_format,
      "24-bit BMP with bit fields (red 000000FF, green 0000FF00, blue 00FF0000)" + NOT_READ,
      "red and blue masks swapped");
  std::vector<uint8_t> sixteen_bit = swapped_masks;
  sixteen_bit[28] = 16;
  put_u32(sixteen_bit, 54, 0xF800);
  put_u32(sixteen_bit, 58, 0x07E0);
  put_u32(sixteen_bit, 62, 0x001F);
  expect_refused(
      sixteen_bit, run_failure::input_format,
      "16-bit BMP with bit fields (red 0000F800, green 000007E0, blue 0000001F)" + NOT_READ,
      "16 bits, 5-6-5");
}

TEST(ReaderChecks, NamesOtherPictureFormatsByTheirSignatures) {
  struct signature {
    std::string start;
    const char* format;
  };
  const signature signatures[] = {{std::string("\x89PNG\r\n\x1A\n", 8), "PNG"},
                                  {"\xFF\xD8\xFF\xE0", "JPEG"},
                                  {"GIF87a", "GIF"},
                                  {"GIF89a", "GIF"},
                                  {std::string("II*\0", 4), "TIFF"},
                                  {std::string("MM\0*", 4), "TIFF"},
                                  {"RIFF\x10\x20\x30\x40WEBPVP8 ", "WebP"},
                                  {"qoif", "QOI"}};
  for (const signature& s : signatures) {
    std::vector<uint8_t> file(s.start.begin(), s.start.end());
    file.resize(40, 0x55);
    expect_refused(file, run_failure::input_format, std::string(s.format) + " picture, not a BMP",
                   s.format);
  }
  // Near misses are no such picture.
  const std::string NOT_BMP = "not a BMP picture (it does not start with \"BM\")";
  for (const std::string start : {"RIFF\x10\x20\x30\x40WAVE", "GIF88a", "\x89PNX"}) {
    std::vector<uint8_t> file(start.begin(), start.end());
    file.resize(40, 0x55);
    expect_refused(file, run_failure::input_format, NOT_BMP, start.c_str());
  }
}

TEST(ReaderChecks, ReadsNothingPastTheHeadersOfAnEmptyPicture) {
  // 54 bytes in all: the masks' place lies past the end (found by fuzzing).
  const std::vector<uint8_t> header_only = build_bmp(pattern_picture(0, 5));
  ASSERT_EQ(header_only.size(), 54u);
  EXPECT_TRUE(check(header_only).accepted);
}

TEST(ReaderChecks, NamesAnotherFormatBeforeAShortFile) {
  const std::vector<uint8_t> good = build_bmp(pattern_picture(4, 3));
  // Too short to start like an accepted BMP, or starting like another format.
  expect_refused({}, run_failure::input_format, "empty file, not a BMP picture", "empty");
  expect_refused({good.begin(), good.begin() + 1}, run_failure::input_format,
                 "not a BMP picture (it does not start with \"BM\")", "B alone");
  for (size_t length : {2, 17}) {
    expect_refused({good.begin(), good.begin() + length}, run_failure::input_format,
                   "only " + std::to_string(length) + " bytes, too few for a BMP picture",
                   "no start");
  }
  expect_refused({'h', 'e', 'l', 'l', 'o', '\n'}, run_failure::input_format,
                 "not a BMP picture (it does not start with \"BM\")", "a text file");
  std::vector<uint8_t> core(good.begin(), good.begin() + 30);  // 1 x 1, 12-byte header
  put_u32(core, 14, 12);
  expect_refused(core, run_failure::input_format,
                 "OS/2 BMP (12-byte header), which this program does not read",
                 "a whole file with the core header");

  // An accepted start cut short is a short file: how many bytes of how many.
  for (size_t length : {18, 53}) {
    expect_refused({good.begin(), good.begin() + length}, run_failure::input_size,
                   cut_short_reason(length, 54), "headers cut short");
  }
  expect_refused({good.begin(), good.end() - 1}, run_failure::input_size,
                 cut_short_reason(good.size() - 1, good.size()), "pixels cut short");
  bmp_shape bitfields;
  bitfields.bitfields = true;
  std::vector<uint8_t> no_masks = build_bmp(pattern_picture(4, 3), bitfields);
  no_masks.resize(60);
  expect_refused(no_masks, run_failure::input_size, cut_short_reason(60, 66), "masks cut off");
  std::vector<uint8_t> far_offset = good;
  put_u32(far_offset, 10, 0xFFFFFFF0);
  expect_refused(far_offset, run_failure::input_size,
                 cut_short_reason(good.size(), 0xFFFFFFF0ull + (good.size() - 54)),
                 "pixel array past the end");
}

namespace {

std::string too_large(int64_t width, int64_t height) {
  const int64_t side = reference_side(width, height);
  const int64_t largest = reference_largest_side();
  return std::to_string(width) + " x " + std::to_string(height) + " pixels need a canvas of " +
         std::to_string(side) + " x " + std::to_string(side) + "; a BMP file holds at most " +
         std::to_string(largest) + " x " + std::to_string(largest);
}

}  // namespace

TEST(ReaderChecks, RefusesPicturesWhoseFrameCannotBeABmpFile) {
  // 26751 x 26751 frames on a 37836 canvas, the largest whose file fits 32
  // bits; 26752 x 26752 needs 37838. The forged files hold no pixels.
  std::vector<uint8_t> forged = build_bmp(pattern_picture(0, 0));
  put_u32(forged, 18, 26751);
  put_u32(forged, 22, 26751);
  const uint64_t largest_file = 54 + 26751ull * ((3 * 26751 + 3) / 4 * 4);
  expect_refused(forged, run_failure::input_size, cut_short_reason(54, largest_file),
                 "largest canvas, no pixels");
  put_u32(forged, 22, static_cast<uint32_t>(-26752));
  expect_refused(forged, run_failure::image_too_large, too_large(26751, 26752),
                 "canvas 37838, top-down");
  put_u32(forged, 18, 0x7FFFFFFF);
  put_u32(forged, 22, 1);
  expect_refused(forged, run_failure::image_too_large, too_large(0x7FFFFFFF, 1), "widest possible");
}
