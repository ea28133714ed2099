// PNG reading and writing on libpng 1.6. libpng reports errors through a
// callback that must not return; ours print nothing and jump straight back
// to the recovery point of the call, so no text reaches standard error.
// Everything that must survive that jump is kept outside the setjmp frame
// or declared volatile.
#include "png.h"

// libpng's header bears the name of this module's own header.
#include <libpng16/png.h>

#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivo_version.h"
#include "log.h"
#include "winfile.h"
#include "winoutput.h"

namespace {

// The page bitmap holds at most this many pixels on a side.
constexpr png_uint_32 kMaxSide = 32768;

// png_read_png with: 16-bit samples cut to 8, small samples unpacked,
// palettes and tRNS expanded, blue delivered before red.
constexpr int kReadTransforms =
    PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_BGR;

[[noreturn]] void ReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

[[noreturn]] void WriteError(png_structp png, png_const_charp message) {
  LogPrintf("PNG file write error: %s", message != nullptr ? message : "");
  png_longjmp(png, 1);
}

void DropWarning(png_structp, png_const_charp) {}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The picture's size from the IHDR chunk that must follow the signature;
// the stream stands behind the signature again afterwards. false for a
// missing IHDR or a size the page bitmap cannot hold.
bool PeekSize(FILE* file, png_uint_32* width, png_uint_32* height) {
  unsigned char header[16];
  bool ok = std::fread(header, 1, sizeof header, file) == sizeof header &&
            std::memcmp(header + 4, "IHDR", 4) == 0;
  if (ok) {
    *width = BigEndian32(header + 8);
    *height = BigEndian32(header + 12);
    ok = *width >= 1 && *width <= kMaxSide && *height >= 1 && *height <= kMaxSide;
  }
  return std::fseek(file, 8, SEEK_SET) == 0 && ok;
}

// Widens a row as libpng delivered it (blue before red, bytesPerPixel of 1
// grey, 2 grey and alpha, 3 colour, 4 colour and alpha) to B, G, R, A in
// place. It runs from the right: pixel x is read before anything at or
// left of its own bytes is written, since 4 x >= bytesPerPixel x.
void WidenRow(uint8_t* row, png_uint_32 width, int bytesPerPixel) {
  for (png_uint_32 i = width; i-- > 0;) {
    const uint8_t* in = row + size_t{i} * bytesPerPixel;
    uint8_t b, g, r, a;
    switch (bytesPerPixel) {
      case 1: b = g = r = in[0]; a = 255; break;
      case 2: b = g = r = in[0]; a = in[1]; break;
      case 3: b = in[0]; g = in[1]; r = in[2]; a = 255; break;
      default: return;  // already B, G, R, A
    }
    uint8_t* out = row + size_t{i} * 4;
    out[0] = b;
    out[1] = g;
    out[2] = r;
    out[3] = a;
  }
}

// The part of the read that libpng may leave by its error jump. The rows
// are decoded straight into the page's own rows (a delivered row is never
// wider than the page's 4 bytes a pixel), so the picture is held once.
int ReadPicture(png_structp png, png_infop info, FILE* file, Bmp* picture, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_init_io(png, file);
  png_set_sig_bytes(png, 8);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  // Only the pixels are wanted. libpng allocates a text, palette-suggestion
  // or calibration chunk at the length its header claims before reading a
  // byte of it (1 GiB for a file of 60 bytes), so every ancillary chunk it
  // need not see (all but tRNS) is skipped unread.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_rows(png, info, rows);
  png_read_png(png, info, kReadTransforms, nullptr);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
  if (width != static_cast<png_uint_32>(picture->width) ||
      height != static_cast<png_uint_32>(picture->height) || bitDepth != 8 ||
      (colourType & PNG_COLOR_MASK_PALETTE) != 0)
    return -1;
  const int bytesPerPixel = (colourType & PNG_COLOR_MASK_COLOR ? 3 : 1) +
                            (colourType & PNG_COLOR_MASK_ALPHA ? 1 : 0);
  for (png_uint_32 y = 0; y < height; ++y) WidenRow(rows[y], width, bytesPerPixel);
  return 1;
}

// Where the writer gets the rows of the picture it writes, already reduced:
// row r from the top as `width` pixels of B, G, R, A bytes, valid until the
// next call; NULL when memory is short.
struct ReducedRows {
  int width, height;
  void* context;
  const uint8_t* (*row)(void* context, int r);
};

// The part of the write that libpng may leave by its error jump.
int WritePicture(png_structp png, png_infop info, FILE* file, const ReducedRows& rows, char* software) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width), static_cast<png_uint_32>(rows.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text text = {};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = software;
  text.text_length = std::strlen(software);
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int r = 0; r < rows.height; ++r) {
    const uint8_t* row = rows.row(rows.context, r);
    // Short memory is no libpng error: nothing goes to the log.
    if (row == nullptr) return 0;
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return 1;
}

// The smallest factor from 1 up with side / factor <= limit for both sides.
int ReductionFactor(int width, int height, int maxWidth, int maxHeight) {
  int factor = 1;
  if (maxWidth > 0 && width / factor > maxWidth) factor = width / (maxWidth + 1) + 1;
  if (maxHeight > 0 && height / factor > maxHeight) {
    int byHeight = height / (maxHeight + 1) + 1;
    if (byHeight > factor) factor = byHeight;
  }
  return factor;
}

}  // namespace

int PNGReadFile(Bmp** page, const char* path) {
  if (page == nullptr) return -1;
  *page = nullptr;
  if (path == nullptr) return -1;
  FILE* file = PlatformOpenStream(path, "rb");
  if (file == nullptr) return -1;
  unsigned char signature[8];
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0 || !PeekSize(file, &width, &height)) {
    std::fclose(file);
    return -1;
  }
  // The page is made before libpng sees the data, so a size beyond the pixel
  // budget is refused before anything is allocated for it.
  auto* picture = static_cast<Bmp*>(std::calloc(1, sizeof(Bmp)));
  auto* rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  int result = -1;
  if (picture != nullptr && rows != nullptr &&
      BmpInit(picture, static_cast<int>(width), static_cast<int>(height), 0)) {
    for (png_uint_32 y = 0; y < height; ++y)
      rows[y] = reinterpret_cast<png_bytep>(BmpGetRow(picture, static_cast<int>(y)));
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ReadError, DropWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info != nullptr) result = ReadPicture(png, info, file, picture, rows);
    png_destroy_read_struct(&png, &info, nullptr);
  }
  std::fclose(file);
  std::free(rows);
  if (result != 1 && picture != nullptr) {
    BmpRelease(picture);
    std::free(picture);
    picture = nullptr;
  }
  *page = picture;
  return result;
}

namespace {

// Writes the reduced rows to the stream; 1 when written, 0 when libpng
// failed (logged) or memory was short.
int WriteRows(FILE* file, const ReducedRows& rows) {
  char software[64];
  std::snprintf(software, sizeof software, "KIVODM %d.%d.%d-%d", KIVO_VERSION_MAJOR,
                KIVO_VERSION_MINOR, KIVO_VERSION_BUILD, KIVO_VERSION_REVISION);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, WriteError, DropWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  int result = 0;
  if (info != nullptr) result = WritePicture(png, info, file, rows, software);
  png_destroy_write_struct(&png, &info);
  return result;
}

// A page bitmap reduced by a whole factor: each output pixel, byte by byte,
// the average of its factor x factor block; the columns and rows left over
// at the right and bottom edges are not used.
struct BitmapReduction {
  const Bmp* page;
  int factor;
  int width;
  uint64_t* sums;  // four a pixel; a block's sums can pass 32 bits for large factors
  uint8_t* row;
};

const uint8_t* BitmapRow(void* context, int r) {
  auto* b = static_cast<BitmapReduction*>(context);
  if (b->factor == 1) return reinterpret_cast<const uint8_t*>(BmpGetRow(b->page, r));
  if (b->sums == nullptr || b->row == nullptr) return nullptr;
  const size_t values = 4 * size_t(b->width);
  std::memset(b->sums, 0, values * sizeof(uint64_t));
  for (int dy = 0; dy < b->factor; ++dy) {
    const auto* in = reinterpret_cast<const uint8_t*>(BmpGetRow(b->page, r * b->factor + dy));
    for (int o = 0; o < b->width; ++o) {
      uint64_t* sum = b->sums + 4 * size_t(o);
      const uint8_t* p = in + 4 * size_t(o) * b->factor;
      for (int dx = 0; dx < b->factor; ++dx, p += 4) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
        sum[3] += p[3];
      }
    }
  }
  const uint64_t area = uint64_t(b->factor) * uint64_t(b->factor);
  for (size_t i = 0; i < values; ++i) b->row[i] = static_cast<uint8_t>(b->sums[i] / area);
  return b->row;
}

// A fax page reduced the same way. Its pixels are black 0xFF000000 and
// white 0xFFFFFFFF, so a block's average is 255 for alpha and 255 x its
// white pixels / its area for blue, green and red: the black pixels of a
// block are counted from the line's bits instead of added up byte by byte.
struct LinesReduction {
  const FaxLines* page;
  int factor;
  int width;
  uint8_t row[4 * kFaxLineWidth];
};

// The black pixels of `count` (at most 64) from x on.
inline int BlackIn(const uint64_t* line, int x, int count) {
  const int w = x >> 6, shift = x & 63;
  uint64_t bits = line[w] >> shift;
  if (shift != 0 && shift + count > 64) bits |= line[w + 1] << (64 - shift);
  if (count < 64) bits &= (uint64_t{1} << count) - 1;
  return std::popcount(bits);
}

const uint8_t* LinesRow(void* context, int r) {
  auto* l = static_cast<LinesReduction*>(context);
  const int c = l->factor;
  const uint64_t area = uint64_t(c) * uint64_t(c);
  int black[kFaxLineWidth] = {};
  for (int dy = 0; dy < c; ++dy) {
    const uint64_t* line = FaxLinesRow(l->page, r * c + dy);
    if (line == nullptr) continue;
    for (int o = 0, x = 0; o < l->width; ++o, x += c) {
      for (int left = c, at = x; left > 0; left -= 64, at += 64)
        black[o] += BlackIn(line, at, left < 64 ? left : 64);
    }
  }
  for (int o = 0; o < l->width; ++o) {
    const uint8_t grey = static_cast<uint8_t>(255 * (area - uint64_t(black[o])) / area);
    uint8_t* p = l->row + 4 * o;
    p[0] = p[1] = p[2] = grey;
    p[3] = 255;
  }
  return l->row;
}

}  // namespace

int PNGWriteFile(const char* path, const Bmp* pages, int maxWidth, int maxHeight) {
  if (path == nullptr || pages == nullptr || pages->pixels == nullptr || pages->width <= 0 ||
      pages->height <= 0)
    return 0;
  PlatformOutput* output = PlatformOutputBegin(path, 0);
  FILE* file = output != nullptr ? PlatformOutputStream(output) : nullptr;
  if (file == nullptr) {
    PlatformOutputAbandon(output);
    LogPrintf("file write error: can't open <%s>", path);
    return 0;
  }
  const int factor = ReductionFactor(pages->width, pages->height, maxWidth, maxHeight);
  BitmapReduction reduction = {pages, factor, pages->width / factor, nullptr, nullptr};
  if (factor > 1) {
    reduction.sums = static_cast<uint64_t*>(std::malloc(4 * sizeof(uint64_t) * size_t(reduction.width)));
    reduction.row = static_cast<uint8_t*>(std::malloc(4 * size_t(reduction.width)));
  }
  const ReducedRows rows = {reduction.width, pages->height / factor, &reduction, BitmapRow};
  const int written = WriteRows(file, rows);
  std::free(reduction.sums);
  std::free(reduction.row);
  if (written != 1) {
    PlatformOutputAbandon(output);
    return 0;
  }
  if (!PlatformOutputCommit(output)) {
    LogPrintf("file write error: can't write <%s>", path);
    return 0;
  }
  return 1;
}

int PNGWriteLines(FILE* file, const FaxLines* page, int maxWidth, int maxHeight) {
  if (file == nullptr || page == nullptr || page->bits == nullptr || page->height <= 0) return 0;
  const int factor = ReductionFactor(kFaxLineWidth, page->height, maxWidth, maxHeight);
  auto* reduction = static_cast<LinesReduction*>(std::malloc(sizeof(LinesReduction)));
  if (reduction == nullptr) return 0;
  reduction->page = page;
  reduction->factor = factor;
  reduction->width = kFaxLineWidth / factor;
  const ReducedRows rows = {reduction->width, page->height / factor, reduction, LinesRow};
  const int written = WriteRows(file, rows);
  std::free(reduction);
  return written;
}
