// Fax pages from TIFF documents. The document is surveyed first, directory
// by directory, from its tags alone: that tells pages from thumbnails and
// masks, decides whether it is delivered as it is and refuses what cannot
// be rendered before any pixel is read. Then one page at a time is read
// whole (libtiff's allocations bounded, the page counted against the pixel
// budget), copied or scaled onto the fax page and written, so the memory
// held never exceeds one source page and one fax page. Turning a page
// upright or to portrait costs no copy: the scaling walks the page read in
// the turned order.
#include "faxpages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "bmp.h"
#include "faxjob.h"
#include "tiffio.h"
#include "winerror.h"
#include "winfile.h"
#include "wintime.h"

namespace {

constexpr double kCentimetresPerInch = 2.54;
// Pixels more unequal than this come from a broken tag, not from a device.
constexpr double kMaxPixelAspect = 16.0;
constexpr size_t kFaxPagePixels = size_t{kFaxPageWidth} * kFaxPageHeight;
// The rows a fax page at normal resolution may have: half a fine one's.
constexpr uint32_t kNormalFaxPageMaxRows = kFaxPageMaxRows / 2;
// Directories a document may hold besides its pages (thumbnails, masks).
constexpr size_t kMaxDirectories = 0xFFFF;

// Past the job's time, or nobody waits for it any more.
bool PastDeadline(uint64_t deadlineMs) { return GetTickCount64() > deadlineMs || FaxJobAbandoned(); }

void FailTooSlow() {
  if (FaxJobAbandoned())
    FaxJobFail(ERROR_OPERATION_ABORTED, "the TIFF's rendering was stopped: the client is gone");
  else
    FaxJobFail(ERROR_TIMEOUT, "the TIFF was not rendered within the time limit");
}

// ---------------------------------------------------------------------------
// Survey
// ---------------------------------------------------------------------------

FaxPageShape ShapeOfDirectory(TIFF* tif) {
  FaxPageShape shape{};
  uint16_t bits = 1, samples = 1, unit = RESUNIT_INCH, orientation = ORIENTATION_TOPLEFT;
  float x = 0, y = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &shape.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &shape.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  // libtiff refuses a value outside 1 .. 8 as it reads the directory, and
  // its readers take the page as upright then; so does this.
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  shape.bitsPerPixel = uint32_t{bits} * samples;
  const bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) != 0;
  const bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) != 0;
  shape.hasResolution = hasX || hasY;
  shape.xResolution = hasX ? x : y;
  shape.yResolution = hasY ? y : x;
  shape.resolutionUnit = unit;
  shape.orientation = orientation;
  uint32_t subfileType = 0;
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType);
  shape.subfileType = subfileType;
  return shape;
}

// Lines (or dots) per inch of a resolution tag's value; 0 when its unit is
// none, which says nothing of the paper.
double PerInch(double value, int unit) {
  if (unit == RESUNIT_CENTIMETER) return value * kCentimetresPerInch;
  return unit == RESUNIT_INCH ? value : 0;
}

// Rationals in the file, a float in libtiff: allow for the rounding.
bool Within(double value, double low, double high) { return value >= low - 0.01 && value <= high + 0.01; }

// A fine fax page's shape: what an untagged page must have to be taken as
// one.
bool HasFineFaxPageShape(const FaxPageShape& shape) {
  return shape.bitsPerPixel == 1 && shape.width == static_cast<uint32_t>(kFaxPageWidth) &&
         shape.height > 0 && shape.height <= static_cast<uint32_t>(kFaxPageMaxRows);
}

// The tags of every page; false (logged) when the file is no TIFF, a page's
// directory cannot be read (a broken or looping chain: the pages behind it
// would be lost), there are more than maxPages pages, or the survey runs
// past the deadline.
bool SurveyPages(const char* path, int maxPages, uint64_t deadlineMs,
                 std::vector<FaxPageShape>* shapes) {
  TIFF* tif = TIFFOpenForReading(path);
  if (tif == nullptr) {
    FaxJobFail(ERROR_GEN_FAILURE, "the document is no readable TIFF");
    return false;
  }
  bool ok = true;
  int pages = 0;
  for (;;) {
    if (pages >= maxPages || shapes->size() >= kMaxDirectories) {
      FaxJobFail(ERROR_NOT_ENOUGH_MEMORY, "the TIFF has more than %d pages, more than the fax service takes",
                 maxPages);
      ok = false;
      break;
    }
    if (PastDeadline(deadlineMs)) {
      FailTooSlow();
      ok = false;
      break;
    }
    shapes->push_back(ShapeOfDirectory(tif));
    if (FaxPageKindOf(shapes->back()) != FAX_PAGE_NONE) ++pages;
    if (TIFFLastDirectory(tif)) break;
    if (!TIFFReadDirectory(tif)) {
      FaxJobFail(ERROR_GEN_FAILURE, "page %d of the TIFF cannot be read", pages + 1);
      ok = false;
      break;
    }
  }
  TIFFClose(tif);
  if (ok && pages == 0) {
    FaxJobFail(ERROR_GEN_FAILURE, "the TIFF has no page, only thumbnails or masks");
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Turning
// ---------------------------------------------------------------------------

// Orientations 5 to 8 store the viewed page's columns as rows.
bool SwapsAxes(int orientation) {
  return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
}

// The page read, as the scaling visits it: the pixel at (x, y) of the page
// upright and turned (width x height, rows from the top) is
// pixels[origin + x * stepX + y * stepY].
struct Walk {
  ptrdiff_t origin, stepX, stepY;
  uint32_t width, height;
};

// libtiff's RGBA reader turns a page of orientation 1 to 4 upright itself,
// but takes 5 to 8 as 1 to 4 (5 as 1, 6 as 2, 7 as 3, 8 as 4): it mirrors
// as those do and never exchanges rows and columns. So what is left to do
// here is nothing for 1 to 4, a transposition for 5 and 7 and the
// transposition across the other diagonal for 6 and 8; then the quarter
// turn of a landscape page.
Walk WalkOf(const Bmp& page, int orientation, bool turned) {
  const ptrdiff_t w = page.width, h = page.height;
  // The read page's pixel (x, y from the top) is pixels[(h - 1 - y) * w + x]:
  // its rows are kept bottom row first.
  Walk walk;
  if (!SwapsAxes(orientation)) {
    walk = {(h - 1) * w, 1, -w, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  } else if (orientation == ORIENTATION_LEFTTOP || orientation == ORIENTATION_RIGHTBOT) {
    // Viewed (x, y) is read (y, x).
    walk = {(h - 1) * w, -w, 1, static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
  } else {
    // Viewed (x, y) is read (w - 1 - y, h - 1 - x).
    walk = {w - 1, w, -1, static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
  }
  if (turned) {
    // A quarter counter-clockwise: the turned page's (x, y) is the viewed
    // page's (width - 1 - y, x).
    walk = {walk.origin + (ptrdiff_t{walk.width} - 1) * walk.stepX, walk.stepY, -walk.stepX,
            walk.height, walk.width};
  }
  return walk;
}

// ---------------------------------------------------------------------------
// Area averaging
// ---------------------------------------------------------------------------

// The share of source pixel `source` in target pixel `target` along one
// axis, exact in whole units: target pixel t covers [t * from, (t + 1) *
// from) and source pixel s covers [s * to, (s + 1) * to), so the weights of
// one target pixel add up to `from`.
struct Span {
  uint32_t first;        // index into the weights
  uint32_t count;
  uint32_t firstSource;
};

struct Axis {
  std::vector<Span> spans;
  std::vector<uint32_t> weights;
  uint64_t total;  // the weights of each target pixel add up to this
};

Axis MakeAxis(uint32_t from, uint32_t to) {
  Axis axis;
  axis.total = from;
  axis.spans.resize(to);
  for (uint32_t t = 0; t < to; ++t) {
    const uint64_t begin = uint64_t{t} * from, end = begin + from;
    const uint32_t s0 = static_cast<uint32_t>(begin / to);
    const uint32_t s1 = static_cast<uint32_t>((end - 1) / to);
    axis.spans[t] = {static_cast<uint32_t>(axis.weights.size()), s1 - s0 + 1, s0};
    for (uint32_t s = s0; s <= s1; ++s) {
      const uint64_t lo = std::max(begin, uint64_t{s} * to);
      const uint64_t hi = std::min(end, uint64_t{s + 1} * to);
      axis.weights.push_back(static_cast<uint32_t>(hi - lo));
    }
  }
  return axis;
}

// The grey of a pixel of the reader (bytes B, G, R, A, colour premultiplied
// by alpha as libtiff's RGBA interface gives it) on white paper, with the
// luma weights of the dither.
inline uint32_t GreyOnWhite(uint32_t p) {
  const uint32_t luma = (77 * ((p >> 16) & 0xFF) + 153 * ((p >> 8) & 0xFF) + 26 * (p & 0xFF)) >> 8;
  const uint32_t grey = luma + 255 - (p >> 24);
  return grey > 255 ? 255 : grey;
}

// Scales the page, visited by the walk, into the placement's rectangle of
// the fax page (grey, one byte a pixel, rows from the top). Each line of
// the page read is averaged along its length once and then weighted into
// the fax lines it covers. The lines are the read page's rows, whose pixels
// lie side by side, whichever way the page is turned: for a page turned a
// quarter they run down the fax page, which is then filled column by
// column.
void ScalePage(const Bmp& page, const Walk& walk, const FaxPagePlacement& place, uint8_t* fax) {
  struct Direction {
    uint32_t from, to;  // pixels of the page turned, of the placement
    ptrdiff_t step;     // from one pixel of the page read to the next
    ptrdiff_t faxStep;  // from one fax pixel to the next
  };
  const Direction across = {walk.width, static_cast<uint32_t>(place.width), walk.stepX, 1};
  const Direction down = {walk.height, static_cast<uint32_t>(place.height), walk.stepY, kFaxPageWidth};
  const bool quarterTurned = walk.stepX != 1 && walk.stepX != -1;
  const Direction& along = quarterTurned ? down : across;  // along a line of the page read
  const Direction& over = quarterTurned ? across : down;   // from line to line
  const Axis alongAxis = MakeAxis(along.from, along.to);
  const Axis overAxis = MakeAxis(over.from, over.to);
  const uint64_t area = alongAxis.total * overAxis.total;
  std::vector<uint32_t> lineSums(along.to);  // one line of the page read, averaged along
  std::vector<uint64_t> sums(along.to);
  uint8_t* const corner = fax + static_cast<ptrdiff_t>(place.top) * kFaxPageWidth + place.left;
  int64_t summedLine = -1;
  for (uint32_t t = 0; t < over.to; ++t) {
    std::fill(sums.begin(), sums.end(), 0);
    const Span& lines = overAxis.spans[t];
    for (uint32_t i = 0; i < lines.count; ++i) {
      const uint32_t line = lines.firstSource + i;
      if (line != summedLine) {
        const ptrdiff_t start = walk.origin + ptrdiff_t{line} * over.step;
        for (uint32_t u = 0; u < along.to; ++u) {
          const Span& span = alongAxis.spans[u];
          ptrdiff_t at = start + ptrdiff_t{span.firstSource} * along.step;
          uint32_t sum = 0;
          for (uint32_t j = 0; j < span.count; ++j, at += along.step)
            sum += alongAxis.weights[span.first + j] * GreyOnWhite(page.pixels[at]);
          lineSums[u] = sum;
        }
        summedLine = line;
      }
      const uint64_t weight = overAxis.weights[lines.first + i];
      for (uint32_t u = 0; u < along.to; ++u) sums[u] += weight * lineSums[u];
    }
    uint8_t* out = corner + static_cast<ptrdiff_t>(t) * over.faxStep;
    for (uint32_t u = 0; u < along.to; ++u, out += along.faxStep)
      *out = static_cast<uint8_t>((sums[u] + area / 2) / area);
  }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool IsBlackAndWhite(const uint8_t* fax, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i)
    if (fax[i] != 0 && fax[i] != 255) return false;
  return true;
}

// One fax page of `rows` rows: Group 4 when it is black and white already,
// else 8-bit grey with Deflate, which the fax conversion dithers as it
// dithers every page.
bool WriteFaxPage(TIFF* tif, const uint8_t* fax, int rows, int index, int count) {
  const bool bilevel = IsBlackAndWhite(fax, size_t{kFaxPageWidth} * rows);
  bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kFaxPageWidth) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION,
                         bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                         bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(kFaxPageXdpi)) &&
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(kFaxPageYdpi)) &&
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, index, count) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, bilevel ? rows : 64);
  std::vector<uint8_t> bits(kFaxPageWidth / 8);
  for (int y = 0; y < rows && ok; ++y) {
    const uint8_t* row = fax + static_cast<size_t>(y) * kFaxPageWidth;
    if (bilevel) {
      std::fill(bits.begin(), bits.end(), 0);
      for (int x = 0; x < kFaxPageWidth; ++x)
        if (row[x] == 0) bits[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      ok = TIFFWriteScanline(tif, bits.data(), static_cast<uint32_t>(y), 0) == 1;
    } else {
      ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(row), static_cast<uint32_t>(y), 0) == 1;
    }
  }
  return ok && TIFFWriteDirectory(tif);
}

// A fax page's lines onto the fax page as they are, each `repeat` times
// (twice at normal resolution, so it keeps its proportions at fine
// resolution); the rows written.
int CopyFaxPage(const Bmp& page, int repeat, uint8_t* fax) {
  const int rows = page.height * repeat;
  for (int y = 0; y < rows; ++y) {
    // The read page's rows are kept bottom row first.
    const uint32_t* from = page.pixels + static_cast<ptrdiff_t>(page.height - 1 - y / repeat) * page.width;
    uint8_t* to = fax + static_cast<ptrdiff_t>(y) * kFaxPageWidth;
    for (int x = 0; x < kFaxPageWidth; ++x) to[x] = GreyOnWhite(from[x]) < 128 ? 0 : 255;
  }
  return rows;
}

// Reads, copies or scales and writes every page; false after logging why
// not.
bool RenderPages(const char* document, const std::vector<FaxPageShape>& shapes, TIFF* out,
                 uint64_t deadlineMs) {
  // Room for the longest page a fax page may be, fine or doubled.
  std::vector<uint8_t> fax(size_t{kFaxPageWidth} * std::max<int>(kFaxPageHeight, kFaxPageMaxRows));
  int count = 0;
  for (const FaxPageShape& shape : shapes) count += FaxPageKindOf(shape) != FAX_PAGE_NONE;
  int number = 0;
  for (size_t directory = 0; directory < shapes.size(); ++directory) {
    const FaxPageShape& shape = shapes[directory];
    const FaxPageKind kind = FaxPageKindOf(shape);
    if (kind == FAX_PAGE_NONE) continue;
    ++number;
    FaxPagePlacement place;
    if (kind == FAX_PAGE_FITTED && !FaxPagePlace(shape, &place)) {
      FaxJobFail(ERROR_GEN_FAILURE, "page %d of the TIFF has an unusable resolution", number);
      return false;
    }
    if (PastDeadline(deadlineMs)) {
      FailTooSlow();
      return false;
    }
    Bmp* page = nullptr;
    const int read = TIFFReadEx(&page, document, static_cast<int>(directory) + 1, 1);
    if (read != 1) {
      if (read > 0) {
        BmpRelease(page);
        std::free(page);
      }
      FaxJobFail(ERROR_GEN_FAILURE, "page %d of the TIFF cannot be read (%d)", number, read);
      return false;
    }
    int rows = kFaxPageHeight;
    std::fill(fax.begin(), fax.end(), 255);
    if (kind == FAX_PAGE_FITTED)
      ScalePage(*page, WalkOf(*page, shape.orientation, place.turned), place, fax.data());
    else
      rows = CopyFaxPage(*page, kind == FAX_PAGE_NORMAL ? 2 : 1, fax.data());
    BmpRelease(page);
    std::free(page);
    if (!WriteFaxPage(out, fax.data(), rows, number - 1, count)) {
      FaxJobFail(ERROR_GEN_FAILURE, "can't write page %d of the fax pages", number);
      return false;
    }
  }
  return TIFFFlush(out) != 0;
}

}  // namespace

FaxPageKind FaxPageKindOf(const FaxPageShape& shape) {
  if (shape.subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) return FAX_PAGE_NONE;
  if (shape.orientation != ORIENTATION_TOPLEFT || !shape.hasResolution || shape.bitsPerPixel != 1 ||
      shape.width != static_cast<uint32_t>(kFaxPageWidth) || shape.height == 0)
    return FAX_PAGE_FITTED;
  const double across = PerInch(shape.xResolution, shape.resolutionUnit);
  const double down = PerInch(shape.yResolution, shape.resolutionUnit);
  if (!Within(across, 200, 204)) return FAX_PAGE_FITTED;
  if (Within(down, 196, 200) && shape.height <= static_cast<uint32_t>(kFaxPageMaxRows)) return FAX_PAGE_FINE;
  if (Within(down, 98, 100) && shape.height <= kNormalFaxPageMaxRows) return FAX_PAGE_NORMAL;
  return FAX_PAGE_FITTED;
}

bool FaxPageIsFaxPage(const FaxPageShape& shape) {
  if (FaxPageKindOf(shape) == FAX_PAGE_FINE) return true;
  return !shape.hasResolution && shape.orientation == ORIENTATION_TOPLEFT &&
         (shape.subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0 &&
         HasFineFaxPageShape(shape);
}

bool FaxPagePlace(const FaxPageShape& shape, FaxPagePlacement* placement) {
  if (shape.width == 0 || shape.height == 0) return false;
  double x = shape.xResolution, y = shape.yResolution;
  // Without tags a fax page is taken at fax resolution, as it would be were
  // it alone in its document and upright; any other page has square pixels,
  // at whatever resolution makes it fit.
  if (!shape.hasResolution) {
    const bool faxPage = HasFineFaxPageShape(shape);
    x = faxPage ? kFaxPageXdpi : 1;
    y = faxPage ? kFaxPageYdpi : 1;
  }
  if (!std::isfinite(x) || !std::isfinite(y) || x <= 0 || y <= 0) return false;
  if (x / y > kMaxPixelAspect || y / x > kMaxPixelAspect) return false;
  // Only the proportions count: the page is fitted up or down. The unit is
  // the same for both axes, so it drops out.
  double physicalWidth = shape.width / x, physicalHeight = shape.height / y;
  if (SwapsAxes(shape.orientation)) std::swap(physicalWidth, physicalHeight);
  placement->turned = physicalWidth > physicalHeight;
  if (placement->turned) std::swap(physicalWidth, physicalHeight);
  const double fitWidth = static_cast<double>(kFaxPageWidth) / kFaxPageXdpi;
  const double fitHeight = kFaxPageHeightPoints / 72.0;
  const double scale = std::min(fitWidth / physicalWidth, fitHeight / physicalHeight);
  const double w = std::round(physicalWidth * scale * kFaxPageXdpi);
  const double h = std::round(physicalHeight * scale * kFaxPageYdpi);
  placement->width = static_cast<int>(std::clamp(w, 1.0, static_cast<double>(kFaxPageWidth)));
  placement->height = static_cast<int>(std::clamp(h, 1.0, static_cast<double>(kFaxPageHeight)));
  placement->left = (kFaxPageWidth - placement->width) / 2;
  placement->top = (kFaxPageHeight - placement->height) / 2;
  return true;
}

int FaxPagesFromTiff(const char* document, const char* rendered, int maxPages, uint64_t deadlineMs) {
  std::vector<FaxPageShape> shapes;
  if (!SurveyPages(document, maxPages, deadlineMs, &shapes)) return FAX_PAGES_FAILED;
  bool asItIs = true;
  for (const FaxPageShape& shape : shapes) asItIs = asItIs && FaxPageIsFaxPage(shape);
  if (asItIs) return FAX_PAGES_AS_IT_IS;

  // libtiff's complaints reach the worker's log; its warnings are noise.
  TIFF* out = TIFFOpenLogged(rendered, "w");
  if (out == nullptr) {
    FaxJobFail(ERROR_GEN_FAILURE, "can't create <%s>", rendered);
    return FAX_PAGES_FAILED;
  }
  const bool ok = RenderPages(document, shapes, out, deadlineMs);
  TIFFClose(out);
  if (!ok) {
    DeleteFileA(rendered);
    return FAX_PAGES_FAILED;
  }
  return FAX_PAGES_RENDERED;
}
