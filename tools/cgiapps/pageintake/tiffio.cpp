// TIFF reading through libtiff's RGBA interface and TIFF writing with the
// fax tags. libtiff's error and warning handlers are process-wide; each call
// installs its own for its length and puts the previous ones back on every
// path. Sizes taken from a file are checked in 64 bits before anything is
// allocated for them.
#include "tiffio.h"

#include <tifflib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "fileutil.h"
#include "kivo_version.h"
#include "log.h"
#include "sff.h"
#include "winfile.h"
#include "winoutput.h"

namespace {

// The page bitmap holds at most this many pixels on a side.
constexpr uint32_t kMaxSide = 32768;
constexpr int kAllPages = 0xFFFFFFF;
constexpr int kFaxWidth = 1728;
constexpr int kFaxHeight = 2338;

// The largest single block libtiff may allocate while reading. A strip or
// tile buffer is sized by the file's own fields (samples per pixel, rows
// per strip, tile size), so a file of a few hundred bytes could make it
// allocate and clear gigabytes. This is far above the strip or tile of any
// real page: an uncompressed A4 page at 600 dpi in 16-bit colour is 209 MB
// as a single strip.
constexpr tmsize_t kMaxLibraryBlock = tmsize_t{256} << 20;

void ReleasePages(Bmp* pages, int count) {
  for (int i = 0; i < count; ++i) BmpRelease(&pages[i]);
  std::free(pages);
}

// Kind of a page read from TIFF, from the bits of one pixel in the file.
int KindOfBits(uint32_t bitsPerPixel) {
  if (bitsPerPixel == 8) return 1;
  if (bitsPerPixel >= 24) return 2;
  return 0;
}

// The exported PixelSwapRedBlue may be interposed, so it is never inlined;
// the page loop uses this copy, which the compiler can vectorise.
inline uint32_t SwapRedBlue(uint32_t pixel) {
  return (pixel & 0xFF00FF00u) | ((pixel & 0xFFu) << 16) | ((pixel >> 16) & 0xFFu);
}

// SwapRedBlue over a whole block, four pixels per step.
void SwapRedBlueAll(uint32_t* pixels, uint64_t count) {
  typedef uint32_t Four __attribute__((vector_size(16)));
  uint64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Four p;
    std::memcpy(&p, pixels + i, sizeof p);
    p = (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
    std::memcpy(pixels + i, &p, sizeof p);
  }
  for (; i < count; ++i) pixels[i] = SwapRedBlue(pixels[i]);
}

// Reads the current directory into page (a cleared record). Returns 0 or
// a negative reader code; on failure the page holds nothing.
int ReadDirectory(TIFF* tif, const char* path, Bmp* page) {
  char message[1024];
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) {
    TIFFErrorExtR(tif, path, "%s", message);
    return TIFFReadUnsupported;
  }
  const uint32_t width = image.width;
  const uint32_t height = image.height;
  int rc = 0;
  if (width == 0 || height == 0) {
    TIFFErrorExtR(tif, path, "image of %u x %u pixels", width, height);
    rc = TIFFReadUnsupported;
  } else if (width > kMaxSide || height > kMaxSide) {
    rc = TIFFReadNoMemory;
  } else if (!BmpInit(page, static_cast<int>(width), static_cast<int>(height), 0)) {
    rc = TIFFReadNoMemory;  // memory, or the pixel budget
  } else if (!TIFFRGBAImageGet(&image, page->pixels, width, height)) {
    rc = TIFFReadFailed;
  } else {
    // The raster comes bottom row first, as the page's buffer runs, so it
    // was read straight into the page; only red and blue change places. In
    // a grey picture libtiff gives every pixel equal red, green and blue
    // (whatever the bits per sample or the alpha), so there is nothing to
    // exchange.
    if (image.photometric != PHOTOMETRIC_MINISWHITE && image.photometric != PHOTOMETRIC_MINISBLACK)
      SwapRedBlueAll(page->pixels, uint64_t{width} * height);
    page->kind = KindOfBits(uint32_t{image.bitspersample} * image.samplesperpixel);
    const char* description = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr) {
      page->description = strdup(description);
      if (page->description == nullptr) rc = TIFFReadNoMemory;
    }
  }
  if (rc != 0) BmpRelease(page);
  TIFFRGBAImageEnd(&image);
  return rc;
}

// The grey value of the Group 4 rule, and the Deflate grey with blue and
// red weighted 3 and 1.
inline uint32_t GreyOfPixel(uint32_t p) { return ((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 3; }

// One pixel of the black-and-white rule: a set bit is black
// (min-is-white), and true greys diffuse their error along the row.
// The sum always lies in -127 .. 127, so a white pixel (grey 255) always
// comes out white and a black one black, both leaving the sum as it was:
// only true greys need the arithmetic.
inline void PackGrey(uint32_t pixel, uint32_t x, int* sum, uint8_t* out) {
  const uint32_t colour = pixel & 0x00FFFFFFu;
  if (colour == 0x00FFFFFFu) return;
  if (colour != 0) {
    *sum += static_cast<int>(GreyOfPixel(colour));
    if (*sum > 127) {
      *sum -= 255;
      return;
    }
  }
  out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
}

// When the eight pixels at p are all pure black or pure white (alpha
// aside), stores their byte (the first pixel in the top bit, set for black)
// and returns true; they leave the error sum as it was. Each lane of the
// comparisons keeps its own bit, and the lanes are ORed together.
inline bool PureBlackBits(const uint32_t* p, uint8_t* byte) {
  typedef uint32_t Four __attribute__((vector_size(16)));
  Four a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + 4, sizeof b);
  a &= 0x00FFFFFFu;
  b &= 0x00FFFFFFu;
  const Four blackA = a == 0u, blackB = b == 0u;
  const Four mixed = ~(blackA | (a == 0x00FFFFFFu)) | ~(blackB | (b == 0x00FFFFFFu));
  if ((mixed[0] | mixed[1] | mixed[2] | mixed[3]) != 0) return false;
  const Four high = {0x80, 0x40, 0x20, 0x10}, low = {0x08, 0x04, 0x02, 0x01};
  const Four bits = (blackA & high) | (blackB & low);
  *byte = static_cast<uint8_t>(bits[0] | bits[1] | bits[2] | bits[3]);
  return true;
}

void PackRow(const uint32_t* row, uint32_t width, int bitsPerPixel, uint8_t* out) {
  switch (bitsPerPixel) {
    case 8:
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t p = row[x];
        out[x] = static_cast<uint8_t>((3 * (p & 0xFF) + 6 * ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 10);
      }
      break;
    case 24:
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        out[0] = static_cast<uint8_t>(row[x] >> 16);
        out[1] = static_cast<uint8_t>(row[x] >> 8);
        out[2] = static_cast<uint8_t>(row[x]);
      }
      break;
    case 32:
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        out[0] = static_cast<uint8_t>(row[x] >> 16);
        out[1] = static_cast<uint8_t>(row[x] >> 8);
        out[2] = static_cast<uint8_t>(row[x]);
        out[3] = static_cast<uint8_t>(row[x] >> 24);
      }
      break;
    default: {
      // One-dimensional error diffusion along the row (PackGrey).
      std::memset(out, 0, (width + 7) / 8);
      int sum = 0;
      uint32_t x = 0;
      // Eight pure black and white pixels make their byte directly.
      for (; x + 8 <= width; x += 8) {
        if (PureBlackBits(row + x, &out[x >> 3])) continue;
        for (uint32_t i = x; i < x + 8; ++i) PackGrey(row[i], i, &sum, out);
      }
      for (; x < width; ++x) PackGrey(row[x], x, &sum, out);
      break;
    }
  }
}

// The fields of one page of `bits` bits a pixel, in the order the writer
// has always set them (the pseudo-tags after their compression).
bool SetPageFields(TIFF* tif, uint32_t width, uint32_t height, int bits, const char* description,
                   int index, int count, int quality, const char* software) {
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  switch (bits) {
    case 8:
    case 24:
    case 32:
      ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bits / 8) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
           TIFFSetField(tif, TIFFTAG_ZIPQUALITY, quality) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                        bits == 8 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
      if (bits == 32) {
        // Without this the fourth sample is not alpha to any reader.
        uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alpha);
      }
      break;
    default:
      ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1) &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
           TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_NORTC) &&
           TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
      break;
  }
  const double resolution = static_cast<int32_t>(width) * 200.0 / kFaxWidth;
  ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
       TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu) &&
       TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
       TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) &&
       TIFFSetField(tif, TIFFTAG_SOFTWARE, software) &&
       TIFFSetField(tif, TIFFTAG_XRESOLUTION, resolution) &&
       TIFFSetField(tif, TIFFTAG_YRESOLUTION, resolution) &&
       TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
       TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
       TIFFSetField(tif, TIFFTAG_PAGENUMBER, index, count);
  if (ok && description != nullptr) ok = TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  return ok;
}

bool WritePage(TIFF* tif, const Bmp* page, int index, int count, int quality,
               const char* software) {
  const uint32_t width = static_cast<uint32_t>(page->width);
  const uint32_t height = static_cast<uint32_t>(page->height);
  const int bits = BmpGetBitsPerPixel(page->kind);
  bool ok = SetPageFields(tif, width, height, bits, page->description, index, count, quality, software);
  if (!ok) return false;

  const size_t rowBytes = (static_cast<size_t>(bits) * width + 7) / 8;
  auto* buffer = static_cast<uint8_t*>(std::malloc(rowBytes + 1));
  if (buffer == nullptr) return false;
  for (uint32_t y = 0; y < height && ok; ++y) {
    PackRow(BmpGetRow(page, static_cast<int>(y)), width, bits, buffer);
    ok = TIFFWriteScanline(tif, buffer, y, 0) >= 0;
  }
  std::free(buffer);
  return ok && TIFFWriteDirectory(tif);
}

int ClampQuality(int quality) { return quality < 3 ? 3 : quality > 9 ? 9 : quality; }

// The handlers of one handle: its errors logged, or nothing said at all.
// Returning 1 keeps libtiff from passing the message on to the process-wide
// handlers, so handles in several threads never share any.
int LogOnHandle(TIFF*, void*, const char* module, const char* format, va_list args) {
  TIFFLogError(module, format, args);
  return 1;
}

int SayNothing(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// What libtiff still says without a handle goes to the log (errors) or
// nowhere (warnings); set once, before the first handle, and never changed,
// so no thread sees another's.
void QuietProcessHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(TIFFLogError);
    TIFFSetWarningHandler(nullptr);
  });
}

// Options for a handle whose errors are logged (or, with `logged` false,
// dropped) and whose warnings are dropped; free them after the open.
TIFFOpenOptions* OpenOptions(bool logged) {
  QuietProcessHandlers();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, logged ? LogOnHandle : SayNothing, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, SayNothing, nullptr);
  return options;
}

// The writers' handle on the output's descriptor: libtiff reports nothing
// (a failed write shows in the results).
TIFF* OpenForWriting(int fd, const char* path, const char* mode) {
  TIFFOpenOptions* options = OpenOptions(false);
  if (options == nullptr) return nullptr;
  TIFF* tif = TIFFFdOpenExt(fd, path, mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

void FormatSoftware(char* software, size_t size) {
  std::snprintf(software, size, "KIVODM %d.%d.%d-%d", KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR,
                KIVO_VERSION_BUILD, KIVO_VERSION_REVISION);
}

}  // namespace

TIFF* TIFFOpenLogged(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  TIFFOpenOptions* options = OpenOptions(true);
  if (options == nullptr) return nullptr;
  if (mode[0] == 'r') TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxLibraryBlock);
  TIFF* tif = TIFFOpenExt(path, mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

TIFF* TIFFOpenForReading(const char* path) { return TIFFOpenLogged(path, "r"); }

void TIFFLogError(const char* module, const char* format, va_list args) {
  char message[512];
  if (format == nullptr || std::vsnprintf(message, sizeof message, format, args) < 0)
    message[0] = 0;
  LogPrintf("TIFF error in %s: %s", module != nullptr ? module : "", message);
}

uint32_t PixelSwapRedBlue(uint32_t pixel) { return SwapRedBlue(pixel); }

int PixelGetGrey(uint32_t pixel) { return static_cast<int>(GreyOfPixel(pixel)); }

int TIFFReadEx(Bmp** pages, const char* path, int first, int count) {
  if (first < 1 || first > kAllPages) first = 1;
  // A read to the end must reach the end: a chain that breaks before its
  // last page would otherwise pass for a shorter document.
  const bool toTheEnd = count <= 0;
  if (toTheEnd) count = kAllPages;
  if (pages == nullptr || path == nullptr) return TIFFReadNoArguments;
  *pages = nullptr;
  TIFF* tif = TIFFOpenForReading(path);
  if (tif == nullptr) return TIFFReadCannotOpen;

  Bmp* read = nullptr;
  int n = 0;
  int rc = 0;
  const int64_t end = int64_t{first} + count;
  for (int64_t d = 1; d < end; ++d) {
    if (d >= first) {
      auto* grown = static_cast<Bmp*>(std::realloc(read, (static_cast<size_t>(n) + 1) * sizeof(Bmp)));
      if (grown == nullptr) {
        rc = TIFFReadNoMemory;
        break;
      }
      read = grown;
      std::memset(&read[n], 0, sizeof(Bmp));
      rc = ReadDirectory(tif, path, &read[n]);
      if (rc != 0) break;
      ++n;
    }
    if (d + 1 >= end || TIFFLastDirectory(tif)) break;
    if (!TIFFReadDirectory(tif)) {
      if (toTheEnd) {
        // libtiff reports a loop only as a warning, which is not logged.
        TIFFErrorExtR(tif, path, "the tags of page %d cannot be read", static_cast<int>(d + 1));
        rc = TIFFReadFailed;
      }
      break;
    }
  }
  TIFFClose(tif);
  if (rc != 0) {
    ReleasePages(read, n);
    return rc;
  }
  if (n == 0) {
    std::free(read);
    read = nullptr;
  }
  *pages = read;
  return n;
}

int TIFFRead(Bmp** pages, const char* path) { return TIFFReadEx(pages, path, -1, -1); }

int TIFFGetPageCount(const char* path) {
  if (path == nullptr) return 0;
  // Also here libtiff's complaints go to the log, not to standard error.
  TIFF* tif = TIFFOpenForReading(path);
  if (tif == nullptr) return 0;
  int count = 1;
  while (TIFFReadDirectory(tif)) ++count;
  TIFFClose(tif);
  return count;
}

int TIFFParseEx(Bmp** pages, const uint8_t* data, int size, int first, int count) {
  if (pages == nullptr) {
    LogPrintf("error: TIFFParse: bad format");
    return 0;
  }
  *pages = nullptr;
  char name[MAX_PATH];
  FILE* file = FileCreateTemp(name, sizeof name, "tif");
  if (file == nullptr) {
    LogPrintf("error: TIFFParse: can't create temporary file");
    return 0;
  }
  bool written = true;
  if (data != nullptr && size > 0)
    written = std::fwrite(data, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
  if (std::fclose(file) != 0) written = false;
  if (!written) {
    // A temporary file that does not hold the data whole is none at all.
    DeleteFileA(name);
    LogPrintf("error: TIFFParse: can't create temporary file");
    return 0;
  }
  int n = TIFFReadEx(pages, name, first, count);
  DeleteFileA(name);
  if (n < 0) {
    LogPrintf("error: TIFFParse: bad format");
    return 0;
  }
  if (n == 0) {
    LogPrintf("error: TIFFParse: bad or no content");
    return 0;
  }
  for (int i = 0; i < n; ++i) BmpFit(&(*pages)[i], kFaxWidth, kFaxHeight);
  return n;
}

int TIFFParse(Bmp** pages, const uint8_t* data, int size) {
  return TIFFParseEx(pages, data, size, -1, -1);
}

int TIFFWritePages(const char* path, const char* mode, Bmp* pages, int count, int quality) {
  if (path == nullptr || mode == nullptr) return 0;
  if (count > 0 && pages == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    if (pages[i].pixels == nullptr || pages[i].width <= 0 || pages[i].height <= 0) {
      LogPrintf("TIFFWritePages: page %d of <%s> has no pixels", i + 1, path);
      return 0;
    }
  }
  char software[64];
  FormatSoftware(software, sizeof software);
  // libtiff works on the output's own descriptor and is let go with
  // TIFFCleanup, which leaves the descriptor to the output. Appending starts
  // from a copy of the old file, so the old file stays whole until the
  // longer one replaces it.
  const bool append = mode[0] == 'a';
  PlatformOutput* output = PlatformOutputBegin(path, append ? PLATFORM_OUTPUT_FROM_OLD : 0);
  TIFF* tif =
      output != nullptr ? OpenForWriting(PlatformOutputDescriptor(output), path, mode) : nullptr;
  if (tif == nullptr) {
    PlatformOutputAbandon(output);
    LogPrintf("file write error: can't open <%s>", path);
    return 0;
  }
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = WritePage(tif, &pages[i], i, count, quality, software);
  // Closing reports nothing in libtiff 4.5: what is still buffered is
  // written by this flush, where a failure can be seen.
  ok = ok && TIFFFlush(tif);
  TIFFCleanup(tif);
  if (!ok) {
    PlatformOutputAbandon(output);
  } else if (!PlatformOutputCommit(output)) {
    ok = false;
  }
  if (!ok) {
    LogPrintf("file write error: can't write <%s>", path);
    return 0;
  }
  return 1;
}

int TIFFWrite(const char* path, Bmp* pages, int count) {
  return TIFFWritePages(path, "w", pages, count, 3);
}

int TIFFWriteEx(const char* path, Bmp* pages, int count, int quality) {
  return TIFFWritePages(path, "w", pages, count, ClampQuality(quality));
}

int TIFFAppend(const char* path, Bmp* pages, int count) {
  return TIFFWritePages(path, "a", pages, count, 3);
}

int TIFFAppendEx(const char* path, Bmp* pages, int count, int quality) {
  return TIFFWritePages(path, "a", pages, count, ClampQuality(quality));
}

// ---------------------------------------------------------------------------
// Reading row by row
// ---------------------------------------------------------------------------

namespace {

// How the rows of the current page are had.
enum class RowMode {
  kBilevel,  // 1 bit a pixel, min-is-white or min-is-black, in strips, upright
  kGrey,     // 8-bit min-is-black grey, in strips, upright, not JPEG
  kWhole,    // anything else: the page read whole through the RGBA reader
};

}  // namespace

struct TIFFRowReader {
  TIFF* tif = nullptr;
  char* path = nullptr;
  int pages = 0;
  int page = 0;          // the current page, counted from 1; 0 before the first
  RowMode mode = RowMode::kWhole;
  bool blackIsOne = true;  // bilevel: min-is-white
  uint32_t width = 0, height = 0;
  uint32_t row = 0;      // the next row to read
  uint8_t* scanline = nullptr;
  Bmp whole{};           // kWhole: the page read
};

namespace {

// The way the page's rows give exactly what the RGBA reader gives for
// them: libtiff turns a bilevel page's 0 and 1 and a grey byte g into
// 0xFF000000 | g g g (black and white being 0 and 255), and turns nothing
// on an upright page. Every other page is read whole.
RowMode ModeOfPage(TIFF* tif, uint32_t width, uint32_t height, bool* blackIsOne) {
  uint16_t bits = 1, samples = 1, photometric = 0, orientation = ORIENTATION_TOPLEFT,
           compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool photometricKnown = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  if (!photometricKnown || TIFFIsTiled(tif) || samples != 1 || orientation != ORIENTATION_TOPLEFT ||
      width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return RowMode::kWhole;
  if (bits == 1 && (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK)) {
    *blackIsOne = photometric == PHOTOMETRIC_MINISWHITE;
    return RowMode::kBilevel;
  }
  if (bits == 8 && photometric == PHOTOMETRIC_MINISBLACK && compression != COMPRESSION_JPEG &&
      compression != COMPRESSION_OJPEG)
    return RowMode::kGrey;
  return RowMode::kWhole;
}

// The next scanline of a bilevel or grey page; 0 or a reader code.
int NextScanline(TIFFRowReader* r) {
  if (r->row >= r->height) return TIFFReadFailed;
  if (TIFFReadScanline(r->tif, r->scanline, r->row, 0) < 0) return TIFFReadFailed;
  ++r->row;
  return 0;
}

}  // namespace

TIFFRowReader* TIFFRowReaderOpen(const char* path) {
  if (path == nullptr) return nullptr;
  auto* r = new (std::nothrow) TIFFRowReader;
  if (r == nullptr) return nullptr;
  r->path = strdup(path);
  r->tif = r->path != nullptr ? TIFFOpenForReading(path) : nullptr;
  if (r->tif == nullptr) {
    TIFFRowReaderClose(r);
    return nullptr;
  }
  // Counted once from the chain of pages; a chain that breaks or loops
  // shows when its pages are read.
  r->pages = static_cast<int>(std::min<tdir_t>(TIFFNumberOfDirectories(r->tif), kAllPages));
  return r;
}

int TIFFRowReaderPageCount(const TIFFRowReader* r) { return r != nullptr ? r->pages : 0; }

namespace {

// Moves to the tags of the next page: 1, or a reader code. As TIFFRead
// reads to the end, every page of the count must be there, and the last
// must end the chain.
int NextDirectory(TIFFRowReader* r) {
  BmpRelease(&r->whole);
  std::free(r->scanline);
  r->scanline = nullptr;
  if (r->page >= r->pages) return TIFFReadFailed;
  if (r->page > 0 && (TIFFLastDirectory(r->tif) || !TIFFReadDirectory(r->tif))) {
    TIFFErrorExtR(r->tif, r->path, "the tags of page %d cannot be read", r->page + 1);
    return TIFFReadFailed;
  }
  ++r->page;
  if (r->page == r->pages && !TIFFLastDirectory(r->tif)) {
    TIFFErrorExtR(r->tif, r->path, "the tags of page %d cannot be read", r->page + 1);
    return TIFFReadFailed;
  }
  return 1;
}

}  // namespace

int TIFFRowReaderSkipPage(TIFFRowReader* r) {
  if (r == nullptr) return TIFFReadNoArguments;
  return NextDirectory(r);
}

int TIFFRowReaderNextPage(TIFFRowReader* r, uint32_t* width, uint32_t* height) {
  if (r == nullptr) return TIFFReadNoArguments;
  if (const int rc = NextDirectory(r); rc != 1) return rc;
  uint32_t w = 0, h = 0;
  TIFFGetField(r->tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(r->tif, TIFFTAG_IMAGELENGTH, &h);
  r->mode = ModeOfPage(r->tif, w, h, &r->blackIsOne);
  r->row = 0;
  if (r->mode == RowMode::kWhole) {
    const int rc = ReadDirectory(r->tif, r->path, &r->whole);
    if (rc != 0) return rc;
    w = static_cast<uint32_t>(r->whole.width);
    h = static_cast<uint32_t>(r->whole.height);
  } else {
    const tmsize_t size = TIFFScanlineSize(r->tif);
    r->scanline = size > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))) : nullptr;
    if (r->scanline == nullptr) return TIFFReadNoMemory;
  }
  r->width = w;
  r->height = h;
  *width = w;
  *height = h;
  return 1;
}

bool TIFFRowReaderIsBilevel(const TIFFRowReader* r) {
  return r != nullptr && r->mode == RowMode::kBilevel && r->scanline != nullptr;
}

int TIFFRowReaderLine(TIFFRowReader* r, uint64_t* line) {
  if (!TIFFRowReaderIsBilevel(r)) return TIFFReadNoArguments;
  if (const int rc = NextScanline(r)) return rc;
  FaxLineFromBytes(r->scanline, static_cast<int>(r->width), !r->blackIsOne, line);
  return 0;
}

int TIFFRowReaderPixels(TIFFRowReader* r, uint32_t* pixels) {
  if (r == nullptr || r->page == 0) return TIFFReadNoArguments;
  if (r->mode == RowMode::kWhole) {
    const uint32_t* row = BmpGetRow(&r->whole, static_cast<int>(r->row));
    if (row == nullptr) return TIFFReadFailed;
    std::memcpy(pixels, row, size_t{r->width} * sizeof(uint32_t));
    ++r->row;
    return 0;
  }
  if (const int rc = NextScanline(r)) return rc;
  if (r->mode == RowMode::kGrey) {
    for (uint32_t x = 0; x < r->width; ++x) pixels[x] = 0xFF000000u | r->scanline[x] * 0x010101u;
  } else {
    for (uint32_t x = 0; x < r->width; ++x) {
      const bool one = (r->scanline[x >> 3] >> (7 - (x & 7))) & 1;
      pixels[x] = one == r->blackIsOne ? 0xFF000000u : 0xFFFFFFFFu;
    }
  }
  return 0;
}

void TIFFRowReaderClose(TIFFRowReader* r) {
  if (r == nullptr) return;
  BmpRelease(&r->whole);
  std::free(r->scanline);
  if (r->tif != nullptr) TIFFClose(r->tif);
  std::free(r->path);
  delete r;
}

// ---------------------------------------------------------------------------
// Group 4 coding of fax lines
// ---------------------------------------------------------------------------

namespace {

// A page of fax lines coded in T.6 (Group 4) exactly as libtiff's encoder
// codes the same rows: each line two-dimensionally against the line above
// it (white above the first), the modes chosen by the standard's rule, the
// strip ended by EOFB, the bits in the file's fill order (the first bit in
// the low bit of a byte). A line is taken as the list of its changing
// elements, found a word of 64 pixels at a time, and the coder walks the
// lists of the line and the line above instead of their pixels.
class G4Coder {
 public:
  std::vector<uint8_t> bytes;

  void Page(const FaxLines* page) {
    bytes.clear();
    used_ = 0;
    Changes lists[2];
    Changes* above = &lists[0];
    Changes* line = &lists[1];
    above->Of(nullptr);
    for (int y = 0; y < page->height; ++y) {
      line->Of(FaxLinesRow(page, y));
      // Room for the longest line: a change every pixel, each in the
      // longest code of a mode and its runs.
      if (bytes.size() - used_ < kLineRoom) bytes.resize(std::max(bytes.size() * 2, used_ + kLineRoom));
      Line(*line, *above);
      std::swap(line, above);
    }
    Put(kEndOfLine, 12);  // EOFB: two ends of line
    Put(kEndOfLine, 12);
    for (; filled_ > 0; filled_ -= 8, pending_ >>= 8) bytes[used_++] = static_cast<uint8_t>(pending_);
    bytes.resize(used_);
  }

 private:
  // The changing elements of a line: the pixels that differ from the pixel
  // before them (the one before the first being white), ascending, with
  // the line's width after the last as often as a lookup past it needs.
  // The change at an even index turns the line black, at an odd one white.
  struct Changes {
    int at[kFaxLineWidth + 4];
    int count;
    void Of(const uint64_t* bits) {
      count = 0;
      uint64_t before = 0;
      for (int w = 0; bits != nullptr && w < kFaxLineWords; ++w) {
        uint64_t changes = bits[w] ^ ((bits[w] << 1) | before);
        before = bits[w] >> 63;
        while (changes != 0) {
          at[count++] = w * 64 + std::countr_zero(changes);
          changes &= changes - 1;
        }
      }
      at[count] = at[count + 1] = at[count + 2] = kFaxLineWidth;
    }
  };

  // Codes with their first bit in bit 0, as MHCodeTable keeps them.
  static constexpr uint32_t kPass = 0x8;         // 0001
  static constexpr uint32_t kHorizontal = 0x4;   // 001
  static constexpr uint32_t kEndOfLine = 0x800;  // 000000000001
  // Vertical modes for b1 - a1 of -3 .. 3: 0000011, 000011, 011, 1, 010,
  // 000010, 0000010.
  static constexpr uint32_t kVertical[7] = {0x60, 0x30, 0x6, 0x1, 0x2, 0x10, 0x20};
  static constexpr int kVerticalLength[7] = {7, 6, 3, 1, 3, 6, 7};

  static constexpr size_t kLineRoom = size_t{kFaxLineWidth} * 8 + 64;

  // The pending bits leave four bytes at a time (at most 31 and a code of
  // 13 are pending, so they never overflow).
  void Put(uint32_t code, int length) {
    pending_ |= uint64_t{code} << filled_;
    filled_ += length;
    if (filled_ >= 32) {
      uint32_t four = static_cast<uint32_t>(pending_);
      if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
      std::memcpy(bytes.data() + used_, &four, 4);
      used_ += 4;
      pending_ >>= 32;
      filled_ -= 32;
    }
  }

  void PutRun(int colour, int run) {
    const MHCode* half = MHCodeTable + colour * (kMHCodeCount / 2);
    if (run >= 64) {
      const MHCode& makeUp = half[63 + run / 64];
      Put(makeUp.code, makeUp.length);
      run %= 64;
    }
    Put(half[run].code, half[run].length);
  }

  // libtiff's rule, in its terms: a0 the position coded up to, a1 the next
  // change on this line after a0, b1 the next change on the line above
  // after a0 to the colour opposite a0's, b2 the change after b1. At the
  // start a0 stands before the line, on white, and b1 may be the first
  // pixel.
  void Line(const Changes& line, const Changes& above) {
    constexpr int width = kFaxLineWidth;
    int a0 = 0, colour = 0;  // the pixel at a0
    int i = 0;               // line.at[i] = a1; its parity is a0's colour
    int j = 0;               // above.at[j] = b1
    int k = 0;               // the first change on the line above after a0
    for (;;) {
      const int a1 = line.at[i], b1 = above.at[j], b2 = above.at[j + 1];
      if (b2 >= a1) {
        const int d = b1 - a1;
        if (d < -3 || d > 3) {
          const int a2 = line.at[i + 1];
          Put(kHorizontal, 3);
          PutRun(colour, a1 - a0);
          PutRun(colour ^ 1, a2 - a1);
          a0 = a2;
          i += 2;
        } else {
          Put(kVertical[d + 3], kVerticalLength[d + 3]);
          a0 = a1;
          colour ^= 1;
          i += 1;
        }
      } else {
        // a0 moves under b2; no change of this line lies before a1.
        Put(kPass, 4);
        a0 = b2;
      }
      if (a0 >= width) break;
      while (k < above.count && above.at[k] <= a0) ++k;
      j = (k & 1) == colour ? k : k + 1;
    }
  }

  uint64_t pending_ = 0;
  int filled_ = 0;
  size_t used_ = 0;  // bytes of the strip in `bytes`
};

}  // namespace

// ---------------------------------------------------------------------------
// Writing fax pages one by one
// ---------------------------------------------------------------------------

struct TIFFStream {
  TIFF* tif;
  int pages;  // as announced
  int next;
  bool ok;
  char software[64];
};

TIFFStream* TIFFStreamBegin(int fd, const char* path, int pageCount) {
  if (fd < 0 || pageCount <= 0) return nullptr;
  auto* out = new (std::nothrow) TIFFStream;
  if (out == nullptr) return nullptr;
  out->tif = OpenForWriting(fd, path != nullptr ? path : "", "w");
  if (out->tif == nullptr) {
    delete out;
    return nullptr;
  }
  out->pages = pageCount;
  out->next = 0;
  out->ok = true;
  FormatSoftware(out->software, sizeof out->software);
  return out;
}

int TIFFStreamPage(TIFFStream* out, const FaxLines* page) {
  if (out == nullptr || !out->ok) return 0;
  if (page == nullptr || page->bits == nullptr || page->height <= 0 || out->next >= out->pages) {
    out->ok = false;
    return 0;
  }
  // A black-and-white page of the writer's, as TIFFWrite writes a page
  // bitmap of these lines: the same fields, and the strip libtiff's coder
  // would make of them, coded here and handed over as it is stored.
  bool ok = SetPageFields(out->tif, kFaxLineWidth, static_cast<uint32_t>(page->height), 1, nullptr,
                          out->next, out->pages, 3, out->software);
  if (ok) {
    G4Coder coder;
    coder.Page(page);
    ok = TIFFWriteRawStrip(out->tif, 0, coder.bytes.data(), static_cast<tmsize_t>(coder.bytes.size())) >= 0;
  }
  out->ok = ok && TIFFWriteDirectory(out->tif);
  out->next += 1;
  return out->ok ? 1 : 0;
}

int TIFFStreamEnd(TIFFStream* out) {
  if (out == nullptr) return 0;
  // Closing reports nothing in libtiff 4.5: what is still buffered is
  // written by this flush, where a failure can be seen.
  const bool ok = out->ok && out->next == out->pages && TIFFFlush(out->tif);
  TIFFCleanup(out->tif);
  delete out;
  return ok ? 1 : 0;
}
