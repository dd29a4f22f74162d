// Validates and loads the input BMP file.
#include "bmp/bmp_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "bmp/bmp_format.h"
#include "canvas/canvas.h"
#include "image/byte_blocks.h"
#include "os/input_file.h"
#include "os/messages.h"

namespace {

bool is_known_info_header_size(uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// Whether the first `head_len` bytes of `head` start like a BMP file this
// program reads: the type "BM", then an information header size it knows.
bool starts_like_accepted_bmp(const uint8_t* head, size_t head_len) {
  return head_len >= OFFSET_BI_SIZE + 4 && head[OFFSET_BF_TYPE] == 'B' &&
         head[OFFSET_BF_TYPE + 1] == 'M' &&
         is_known_info_header_size(read_u32le(head + OFFSET_BI_SIZE));
}

header_check refuse(run_failure why, std::string reason) {
  header_check check;
  check.refusal = why;
  check.reason = std::move(reason);
  return check;
}

// A picture format known by the bytes its files start with.
struct known_format {
  const char* signature;
  size_t length;
  size_t offset;  // where the signature lies
  const char* name;
};

// Other picture formats a file named ".bmp" often holds. WebP's signature
// follows the four bytes of the RIFF file's length.
constexpr known_format KNOWN_FORMATS[] = {
    {"\x89PNG\r\n\x1A\n", 8, 0, "PNG"},
    {"\xFF\xD8\xFF", 3, 0, "JPEG"},
    {"GIF87a", 6, 0, "GIF"},
    {"GIF89a", 6, 0, "GIF"},
    {"II*\0", 4, 0, "TIFF"},
    {"MM\0*", 4, 0, "TIFF"},
    {"WEBP", 4, 8, "WebP"},
    {"qoif", 4, 0, "QOI"},
};

// Why a file that does not start like an accepted BMP is refused: the other
// format its first bytes show, or what its start says about it.
std::string foreign_start_reason(const uint8_t* head, size_t head_len) {
  if (head_len == 0) return "empty file, not a BMP picture";
  for (const known_format& format : KNOWN_FORMATS) {
    if (head_len >= format.offset + format.length &&
        std::memcmp(head + format.offset, format.signature, format.length) == 0) {
      return std::string(format.name) + " picture, not a BMP";
    }
  }
  if (head_len < 2 || head[OFFSET_BF_TYPE] != 'B' || head[OFFSET_BF_TYPE + 1] != 'M') {
    return "not a BMP picture (it does not start with \"BM\")";
  }
  if (head_len < OFFSET_BI_SIZE + 4) {
    return "only " + std::to_string(head_len) + " bytes, too few for a BMP picture";
  }
  const uint32_t info_size = read_u32le(head + OFFSET_BI_SIZE);
  if (info_size == 12 || info_size == 64) {
    return "OS/2 BMP (" + std::to_string(info_size) +
           "-byte header), which this program does not read";
  }
  return "BMP header of " + std::to_string(info_size) +
         " bytes, which this program does not read (it reads 40, 52, 56, 108 or 124)";
}

// Whether the masks of a bit-fields file describe plain blue, green, red
// bytes. Only for a known header size, whose masks lie inside the headers.
bool plain_masks(const uint8_t* head) {
  return read_u32le(head + OFFSET_MASKS) == RED_MASK &&
         read_u32le(head + OFFSET_MASKS + 4) == GREEN_MASK &&
         read_u32le(head + OFFSET_MASKS + 8) == BLUE_MASK;
}

// A 32-bit value as 8 hexadecimal digits.
std::string hex8(uint32_t value) {
  const char* const DIGITS = "0123456789ABCDEF";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = DIGITS[value & 0xF];
  return text;
}

// How the pixels of a file with `bits` per pixel and `compression` are
// stored, in words: "8-bit BMP with a palette", "8-bit BMP, RLE8-compressed".
// `head` holds the masks that follow the headers when compression is bit fields.
std::string pixel_storage(uint16_t bits, uint32_t compression, const uint8_t* head) {
  const std::string kind = std::to_string(bits) + "-bit BMP";
  switch (compression) {
    case BI_RGB:
      return kind + (bits <= 8 ? " with a palette" : ", uncompressed");
    case BI_RLE8:
      return kind + ", RLE8-compressed";
    case BI_RLE4:
      return kind + ", RLE4-compressed";
    case BI_BITFIELDS:
      return kind + " with bit fields (red " + hex8(read_u32le(head + OFFSET_MASKS)) + ", green " +
             hex8(read_u32le(head + OFFSET_MASKS + 4)) + ", blue " +
             hex8(read_u32le(head + OFFSET_MASKS + 8)) + ")";
    case BI_JPEG:
      return kind + " holding a JPEG";
    case BI_PNG:
      return kind + " holding a PNG";
    case BI_ALPHABITFIELDS:
      return kind + " with bit fields and alpha";
    default:
      return kind + ", compression " + std::to_string(compression);
  }
}

// Why the fields after the information header's size do not describe an
// uncompressed 24-bit picture this program reads; empty when they do.
// `head` holds at least `headers_end` bytes.
std::string unsupported_fields(const uint8_t* head, uint32_t compression, uint64_t headers_end) {
  const uint16_t bits = read_u16le(head + OFFSET_BI_BIT_COUNT);
  const bool plain_pixels =
      compression == BI_RGB || (compression == BI_BITFIELDS && plain_masks(head));
  if (bits != 24 || !plain_pixels) {
    return pixel_storage(bits, compression, head) +
           "; this program reads 24-bit uncompressed BMPs only";
  }
  const uint16_t planes = read_u16le(head + OFFSET_BI_PLANES);
  if (planes != 1) return std::to_string(planes) + " planes in the header, not 1";
  const int32_t width = read_i32le(head + OFFSET_BI_WIDTH);
  if (width < 0) return "negative width " + std::to_string(width) + " in the header";
  if (read_i32le(head + OFFSET_BI_HEIGHT) == INT32_MIN) {
    return "height -2147483648 in the header, which no picture has";
  }
  const uint32_t offset = read_u32le(head + OFFSET_BF_OFF_BITS);
  if (offset < headers_end) {
    return "pixels said to start at byte " + std::to_string(offset) + ", inside the " +
           std::to_string(headers_end) + " bytes of the headers";
  }
  return {};
}

// The reason for a file cut short: `have` bytes of the `need` its header
// calls for.
std::string cut_short(uint64_t have, uint64_t need) {
  return "cut short: " + std::to_string(have) + " of the " + std::to_string(need) +
         " bytes its header calls for";
}

// The largest canvas side whose framed file fits a BMP file; canvas sides
// are even.
int64_t largest_canvas_side() {
  int64_t side = 65536;
  while (bmp24_file_size(side, side) > BMP_MAX_FILE_SIZE) side -= 2;
  return side;
}

std::string too_large(const bmp_layout& layout, int64_t side) {
  const std::string largest = std::to_string(largest_canvas_side());
  return std::to_string(layout.width) + " x " + std::to_string(layout.height) +
         " pixels need a canvas of " + std::to_string(side) + " x " + std::to_string(side) +
         "; a BMP file holds at most " + largest + " x " + largest;
}

}  // namespace

header_check check_bmp_headers(const uint8_t* head, size_t head_len, uint64_t file_size) {
  // What the file is comes first: anything that does not start like an
  // accepted BMP (the type, then the information header's size) is of
  // another format, whatever its length; only then can it be too short.
  if (!starts_like_accepted_bmp(head, head_len)) {
    return refuse(run_failure::input_format, foreign_start_reason(head, head_len));
  }
  const uint32_t info_size = read_u32le(head + OFFSET_BI_SIZE);
  uint64_t headers_end = BMP_FILE_HEADER_SIZE + info_size;
  if (head_len < headers_end) {
    return refuse(run_failure::input_size, cut_short(head_len, headers_end));
  }
  const uint32_t compression = read_u32le(head + OFFSET_BI_COMPRESSION);
  if (compression == BI_BITFIELDS && info_size == BMP_INFO_HEADER_SIZE) {
    headers_end += BMP_MASKS_SIZE;  // the masks follow the 40-byte header
    if (head_len < headers_end) {
      return refuse(run_failure::input_size, cut_short(head_len, headers_end));
    }
  }
  const std::string unsupported = unsupported_fields(head, compression, headers_end);
  if (!unsupported.empty()) return refuse(run_failure::input_format, unsupported);

  bmp_layout layout;
  const int32_t height = read_i32le(head + OFFSET_BI_HEIGHT);
  layout.width = read_i32le(head + OFFSET_BI_WIDTH);
  layout.height = height < 0 ? -height : height;
  layout.top_down = height < 0;
  const int64_t side = canvas_side(layout.width, layout.height);
  if (bmp24_file_size(side, side) > BMP_MAX_FILE_SIZE) {
    return refuse(run_failure::image_too_large, too_large(layout, side));
  }

  layout.pixel_offset = read_u32le(head + OFFSET_BF_OFF_BITS);
  layout.row_stride = file_row_stride(layout.width);
  layout.pixel_array_size = static_cast<uint64_t>(layout.height) * layout.row_stride;
  const uint64_t needed = layout.pixel_offset + layout.pixel_array_size;
  if (needed > file_size) return refuse(run_failure::input_size, cut_short(file_size, needed));
  header_check check;
  check.accepted = true;
  check.layout = layout;
  return check;
}

namespace {

// Pixels are moved in square blocks (image/byte_blocks.h), and blocks in
// tiles of this many rows and columns, so that the rows read stay in cache.
// Tall tiles write each column in long runs, which measured faster than wide
// ones on pictures larger than the cache.
constexpr int64_t TILE_ROWS = 512;
constexpr int64_t TILE_COLUMNS = 256;

// Stored rows first .. first + count - 1 of a file's pixel array, held one
// after another at `bytes`.
struct stored_rows {
  const uint8_t* bytes;
  int64_t first;
  int64_t count;
};

// Where plane row y (counted from the bottom) is held; it must be one of `rows`.
const uint8_t* plane_row(const stored_rows& rows, const bmp_layout& layout, int64_t y) {
  const int64_t stored = layout.top_down ? layout.height - 1 - y : y;
  return rows.bytes + static_cast<uint64_t>(stored - rows.first) * layout.row_stride;
}

// Plane rows y0..y1-1, one byte at a time: for pictures narrower or held in
// fewer rows than a block, and on hosts whose byte order the portable blocks
// do not assume.
void unpack_bytes(const stored_rows& rows, const bmp_layout& layout, planar_image& picture,
                  int64_t y0, int64_t y1) {
  const int64_t h = layout.height;
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* px = plane_row(rows, layout, y);
    for (int64_t x = 0; x < layout.width; ++x) {
      const uint8_t* pixel = px + 3 * x;
      for (size_t c = 0; c < CHANNEL_COUNT; ++c) picture.planes[c].get()[x * h + y] = pixel[c];
    }
  }
}

// The BLOCK x BLOCK pixels from column x, plane row y, with rows[k] the
// stored row of plane row y + k. Each row's pixels are 3 * BLOCK bytes, three
// words; transposing the BLOCK x BLOCK bytes of each third leaves in word j
// the rows of byte BLOCK * part + j, which goes to samples[BLOCK * part + j]
// (the column of that byte's channel and pixel, for the block at column 0)
// + x * h + y.
template <typename word>
void unpack_block(const uint8_t* const (&rows)[BLOCK<word>],
                  uint8_t* const (&samples)[BLOCK_ROW_BYTES<word>], int64_t h, int64_t x,
                  int64_t y) {
  constexpr int64_t block = BLOCK<word>;
  const int64_t offset = x * h + y;
  for (int part = 0; part < 3; ++part) {
    word words[block];
    for (int k = 0; k < block; ++k) load_word(rows[k] + 3 * x + block * part, words[k]);
    transpose_block(words);
    for (int j = 0; j < block; ++j) store_word(samples[block * part + j] + offset, words[j]);
  }
}

// Unpacks plane rows y_begin..y_end - 1, held in `rows`, in tiles of blocks
// of `word`s, or one byte at a time where fewer rows or columns than a block
// has. At the right edge and at the last rows, the last block is moved back
// to end with them: it unpacks some pixels a second time, the same bytes,
// instead of leaving a remainder to slower code.
template <typename word>
void unpack_in_blocks(const stored_rows& rows, const bmp_layout& layout, planar_image& picture,
                      int64_t y_begin, int64_t y_end) {
  constexpr int64_t block = BLOCK<word>;
  const int64_t w = layout.width;
  const int64_t h = layout.height;
  if (w < block || y_end - y_begin < block) {
    unpack_bytes(rows, layout, picture, y_begin, y_end);
    return;
  }
  uint8_t* samples[BLOCK_ROW_BYTES<word>];
  block_byte_columns<word>(picture, samples);
  for (int64_t y0 = y_begin; y0 < y_end; y0 += TILE_ROWS) {
    for (int64_t x0 = 0; x0 < w; x0 += TILE_COLUMNS) {
      for (int64_t tile_y = y0; tile_y < std::min(y_end, y0 + TILE_ROWS); tile_y += block) {
        const int64_t y = std::min(tile_y, y_end - block);
        const uint8_t* from[block];
        for (int k = 0; k < block; ++k) from[k] = plane_row(rows, layout, y + k);
        for (int64_t tile_x = x0; tile_x < std::min(w, x0 + TILE_COLUMNS); tile_x += block) {
          unpack_block<word>(from, samples, h, std::min(tile_x, w - block), y);
        }
      }
    }
  }
}

#ifdef VANDREL_SSE2_BLOCKS
// unpack_in_blocks with the SSE2 blocks, all of it compiled for SSE2.
SSE2_CODE void unpack_in_sse2_blocks(const stored_rows& rows, const bmp_layout& layout,
                                     planar_image& picture, int64_t y_begin, int64_t y_end) {
  unpack_in_blocks<sse2_block_word>(rows, layout, picture, y_begin, y_end);
}
#endif

// Unpacks `rows` into their plane rows of `picture`, with the SSE2 blocks
// where the processor has them, the portable ones elsewhere.
void unpack_stored_rows(const stored_rows& rows, const bmp_layout& layout, planar_image& picture) {
  const int64_t y_begin = layout.top_down ? layout.height - rows.first - rows.count : rows.first;
  const int64_t y_end = y_begin + rows.count;
#ifdef VANDREL_SSE2_BLOCKS
  if (sse2_blocks_usable()) {
    unpack_in_sse2_blocks(rows, layout, picture, y_begin, y_end);
    return;
  }
#endif
  if (host_is_little_endian()) {
    unpack_in_blocks<uint64_t>(rows, layout, picture, y_begin, y_end);
  } else {
    unpack_bytes(rows, layout, picture, y_begin, y_end);
  }
}

// A picture of the layout's size whose planes have room for its canvas, so
// that the canvas can be composed in the same memory. The memory message
// names `path`.
planar_image make_picture_for(const bmp_layout& layout, const std::string& path) {
  const auto side = static_cast<uint64_t>(canvas_side(layout.width, layout.height));
  return make_planar_image(layout.width, layout.height, side * side, path);
}

}  // namespace

planar_image unpack_pixel_array(const uint8_t* pixels, const bmp_layout& layout) {
  planar_image picture = make_picture_for(layout, std::string());
  unpack_stored_rows({pixels, 0, layout.height}, layout, picture);
  return picture;
}

namespace {

// The size of a stream, whose end is known only once it is reached.
constexpr uint64_t UNKNOWN_SIZE = UINT64_MAX;

// Rows read from a file at a time: as many as a tile has, so that each
// plane column is written in runs of that length.
constexpr int64_t READ_BAND_ROWS = TILE_ROWS;

// An input whose headers were accepted, for reading its pixels and for the
// messages when that fails: its name as the user gave it, and how many
// bytes its header calls for (the end of the pixel array).
struct input_source {
  const input_file& in;
  const std::string& path;
  uint64_t needed;
};

// Ends the run when the input cannot be read: the system's reason.
[[noreturn]] void end_unreadable(const std::string& path, uint32_t error) {
  end_run(run_failure::input_open, path, system_error_text(error));
}

// Reads `count` bytes into `bytes`: bytes `at`.. of the input. Returns only
// when all of them came: a read error ends the run as an unreadable input,
// an input that ends first as one cut short.
void read_exactly(const input_source& source, uint8_t* bytes, size_t count, uint64_t at) {
  uint32_t error = 0;
  const size_t got = read_input(source.in, bytes, count, error);
  if (got == count) return;
  if (error != 0) end_unreadable(source.path, error);
  end_run(run_failure::input_size, source.path, cut_short(at + got, source.needed));
}

// The picture of a regular file, whose size has been checked against its
// pixel array: read band by band into one buffer, each band unpacked as soon
// as it is read, so that the whole array is never held. The last band is
// moved back to end with the picture, so that every band holds as many rows.
// A file that shrinks meanwhile ends the run as one cut short.
planar_image read_file_picture(const input_source& source, const bmp_layout& layout) {
  planar_image picture = make_picture_for(layout, source.path);
  const int64_t band_rows = std::min<int64_t>(READ_BAND_ROWS, layout.height);
  const uint64_t band_size = layout.row_stride * static_cast<uint64_t>(band_rows);
  const byte_buffer band = alloc_picture_buffer(band_size, source.path, "the rows read at a time");
  for (int64_t start = 0; start < layout.height; start += band_rows) {
    const int64_t first = std::min(start, layout.height - band_rows);
    const uint64_t at = layout.pixel_offset + static_cast<uint64_t>(first) * layout.row_stride;
    const uint32_t error = seek_input(source.in, at);
    if (error != 0) end_unreadable(source.path, error);
    read_exactly(source, band.get(), static_cast<size_t>(band_size), at);
    unpack_stored_rows({band.get(), first, band_rows}, layout, picture);
  }
  return picture;
}

// Reads and drops `count` bytes of a stream, bytes `at`.. of it.
void skip_stream(const input_source& source, uint64_t count, uint64_t at) {
  uint8_t scratch[1 << 16];
  for (uint64_t done = 0; done < count;) {
    const uint64_t left = count - done;
    const size_t ask = left < sizeof scratch ? static_cast<size_t>(left) : sizeof scratch;
    read_exactly(source, scratch, ask, at + done);
    done += ask;
  }
}

// Reads the headers into `head`, exactly as far as they go, so that a
// stream is never asked for a byte before the picture needs it: the file
// header and the information header's size, then the rest of the
// information header that size names, then the masks that follow a 40-byte
// one for bit fields. Stops early where the input ends or where the start is
// no accepted BMP's. Returns how many bytes it read; a read error ends the
// run as an unreadable input.
size_t read_headers(const input_file& in, const std::string& path,
                    uint8_t (&head)[BMP_MAX_HEADERS_SIZE]) {
  uint32_t error = 0;
  size_t have = read_input(in, head, OFFSET_BI_SIZE + 4, error);
  if (error == 0 && starts_like_accepted_bmp(head, have)) {
    const size_t headers_end = BMP_FILE_HEADER_SIZE + read_u32le(head + OFFSET_BI_SIZE);
    have += read_input(in, head + have, headers_end - have, error);
    if (error == 0 && have == headers_end && headers_end == BMP_HEADER_SIZE &&
        read_u32le(head + OFFSET_BI_COMPRESSION) == BI_BITFIELDS) {
      have += read_input(in, head + have, BMP_MASKS_SIZE, error);
    }
  }
  if (error != 0) end_unreadable(path, error);
  return have;
}

// The pixel array of a stream (a pipe, a FIFO, a device), which cannot seek
// and whose length is known only at its end: its first `head_len` bytes, the
// headers, have been read; the rest up to the pixel offset is skipped, and
// the array read in pieces into a buffer that doubles as they arrive, so that
// memory follows the bytes received, not the size the headers claim.
byte_buffer read_stream_pixels(const input_source& source, size_t head_len,
                               const bmp_layout& layout) {
  constexpr uint64_t FIRST_PIECE = 1 << 20;
  constexpr const char* WHAT = "the pixels received so far";
  const uint64_t size = layout.pixel_array_size;
  uint64_t have = 0;  // bytes of the array in `pixels`
  uint64_t capacity = std::min(size, FIRST_PIECE);
  byte_buffer pixels = alloc_picture_buffer(capacity, source.path, WHAT);
  // The headers end at the offset or before.
  skip_stream(source, layout.pixel_offset - head_len, head_len);
  while (have < size) {
    if (have == capacity) {
      capacity = std::min(size, 2 * capacity);
      byte_buffer larger = alloc_picture_buffer(capacity, source.path, WHAT);
      std::memcpy(larger.get(), pixels.get(), static_cast<size_t>(have));
      pixels = std::move(larger);
    }
    const auto ask = static_cast<size_t>(capacity - have);
    read_exactly(source, pixels.get() + have, ask, layout.pixel_offset + have);
    have += ask;
  }
  return pixels;
}

// Why `in` could not be opened, in the system's words where it has some.
std::string open_failure_reason(const input_file& in) {
  if (in.not_on_disk) return "not a file on a disk";
  return system_error_text(in.error);
}

}  // namespace

planar_image read_bmp24(const std::string& path) {
  input_file in = open_input(path);
  if (!in.open) end_run(run_failure::input_open, path, open_failure_reason(in));

  uint8_t head[BMP_MAX_HEADERS_SIZE];
  const size_t head_len = read_headers(in, path, head);
  const header_check check = check_bmp_headers(head, head_len, in.sized ? in.size : UNKNOWN_SIZE);
  if (!check.accepted) end_run(check.refusal, path, check.reason);

  const bmp_layout& layout = check.layout;
  const input_source source{in, path, layout.pixel_offset + layout.pixel_array_size};
  if (in.sized) {
    planar_image picture = read_file_picture(source, layout);
    close_input(in);
    return picture;
  }
  const byte_buffer pixels = read_stream_pixels(source, head_len, layout);
  close_input(in);
  planar_image picture = make_picture_for(layout, path);
  unpack_stored_rows({pixels.get(), 0, layout.height}, layout, picture);
  return picture;
}
