// Page bitmaps: their life cycle and pixel access, and the integer work over
// whole pages (dither, classify, fit, box-filter reduction). Every pixel
// block is counted against a process-wide budget of live pixel memory, so
// that a small hostile upload that asks for huge or endless pages is refused
// instead of exhausting the machine. Device contexts are in bmpdc.cpp, so
// that a program that never draws links no drawing library.
#include "bmp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "winenv.h"
#include "winerror.h"
#include "winmemory.h"

// ---------------------------------------------------------------------------
// Pixel blocks and the pixel budget
// ---------------------------------------------------------------------------

namespace {

// About the address space a 32-bit process had for all its pages.
constexpr uint64_t kDefaultPixelBudget = uint64_t{2} << 30;

std::atomic<uint64_t> g_livePixelBytes{0};

}  // namespace

// Read on every allocation, so the setting holds from the moment it is set.
uint64_t BmpPixelBudget() {
  const char* text = PlatformGetSetting("KIVO_PIXEL_BUDGET");
  if (text == nullptr) return kDefaultPixelBudget;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  // A budget of 0 or one that is not a plain number is a typing error, not a
  // wish to refuse every page.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0) {
    return kDefaultPixelBudget;
  }
  return value;
}

namespace {

uint64_t PixelBytes(int width, int height) {
  return uint64_t(uint32_t(width)) * uint64_t(uint32_t(height)) * 4;
}

}  // namespace

int BmpBudgetTake(uint64_t bytes) {
  const uint64_t budget = BmpPixelBudget();
  uint64_t live = g_livePixelBytes.load();
  do {
    if (bytes > budget || live > budget - bytes) return 0;
  } while (!g_livePixelBytes.compare_exchange_weak(live, live + bytes));
  return 1;
}

void BmpBudgetGive(uint64_t bytes) {
  uint64_t live = g_livePixelBytes.load();
  // Saturating: a block that was never counted must not wrap the total.
  while (!g_livePixelBytes.compare_exchange_weak(live, live > bytes ? live - bytes : 0)) {
  }
}

namespace {

// A block of width x height pixels of `fill`, counted against the budget;
// NULL when the budget or the heap refuses it.
uint32_t* AllocPixels(int width, int height, uint32_t fill) {
  const uint64_t bytes = PixelBytes(width, height);
  if (!BmpBudgetTake(bytes)) return nullptr;
  // Pixels of 0, where the readers start, need no writing: such a block
  // comes zeroed, and fresh memory is zero already.
  const size_t size = static_cast<size_t>(bytes);
  auto* pixels =
      static_cast<uint32_t*>(fill == 0 ? PlatformAllocLargeZeroed(size) : PlatformAllocLarge(size));
  if (pixels == nullptr) {
    BmpBudgetGive(bytes);
    return nullptr;
  }
  if (fill != 0 && (fill & 0xFF) * 0x01010101u == fill) {
    std::memset(pixels, int(fill & 0xFF), size);
  } else if (fill != 0) {
    std::fill_n(pixels, size_t(uint32_t(width)) * size_t(uint32_t(height)), fill);
  }
  return pixels;
}

void FreePixels(uint32_t* pixels, int width, int height) {
  if (pixels == nullptr) return;
  std::free(pixels);
  BmpBudgetGive(PixelBytes(width, height));
}

int ClampSide(int side) { return side > kBmpMaxSide ? kBmpMaxSide : side; }

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

int BmpInit(Bmp* bmp, int width, int height, uint32_t fill) {
  if (bmp == nullptr) return 0;
  std::memset(bmp, 0, sizeof(*bmp));
  if (width <= 0 || height <= 0) return 0;
  width = ClampSide(width);
  height = ClampSide(height);
  uint32_t* pixels = AllocPixels(width, height, fill);
  if (pixels == nullptr) {
    LogPrintf("BmpInit: out of memory error");
    return 0;
  }
  bmp->pixels = pixels;
  bmp->width = width;
  bmp->height = height;
  return 1;
}

Bmp* BmpNew(int width, int height, uint32_t fill) {
  auto* bmp = static_cast<Bmp*>(std::malloc(sizeof(Bmp)));
  if (bmp == nullptr) return nullptr;
  if (!BmpInit(bmp, width, height, fill)) {
    std::free(bmp);
    return nullptr;
  }
  return bmp;
}

void (*BmpReleaseDrawing)(Bmp* bmp) = nullptr;

void BmpRelease(Bmp* bmp) {
  if (bmp == nullptr) return;
  // Only the drawing half of the module makes contexts, and it set the way
  // to delete them before it made the first.
  if ((bmp->dc != nullptr || bmp->dib != nullptr) && BmpReleaseDrawing != nullptr)
    BmpReleaseDrawing(bmp);
  // The DIB section only borrows the pixels, so they are freed here either way.
  FreePixels(bmp->pixels, bmp->width, bmp->height);
  bmp->pixels = nullptr;
  bmp->dc = nullptr;
  bmp->dib = nullptr;
  std::free(bmp->description);
  bmp->description = nullptr;
}

void BmpDelete(Bmp* bmp) {
  if (bmp == nullptr) return;
  BmpRelease(bmp);
  std::free(bmp);
}


// ---------------------------------------------------------------------------
// Rows and pixels
// ---------------------------------------------------------------------------

uint32_t* BmpGetRow(const Bmp* bmp, int y) {
  if (bmp == nullptr || bmp->pixels == nullptr || y < 0 || y >= bmp->height) return nullptr;
  return bmp->pixels + size_t(bmp->height - 1 - y) * size_t(bmp->width);
}

uint32_t BmpGetPixel(const Bmp* bmp, int x, int y) {
  const uint32_t* row = BmpGetRow(bmp, y);
  if (row == nullptr || x < 0 || x >= bmp->width) return 0;
  return row[x];
}

void BmpSetPixel(Bmp* bmp, int x, int y, uint32_t value) {
  uint32_t* row = BmpGetRow(bmp, y);
  if (row == nullptr || x < 0 || x >= bmp->width) return;
  row[x] = value;
}

void BmpFill(Bmp* bmp, uint32_t value) {
  if (bmp == nullptr || bmp->pixels == nullptr) return;
  std::fill_n(bmp->pixels, size_t(bmp->width) * size_t(bmp->height), value);
}

int BmpGetBitsPerPixel(int kind) {
  switch (kind) {
    case 1: return 8;
    case 2: return 24;
    case 3: return 32;
    default: return 1;
  }
}

// ---------------------------------------------------------------------------
// Dither and classification
// ---------------------------------------------------------------------------

namespace {

inline uint32_t Blue(uint32_t p) { return p & 0xFF; }
inline uint32_t Green(uint32_t p) { return (p >> 8) & 0xFF; }
inline uint32_t Red(uint32_t p) { return (p >> 16) & 0xFF; }

size_t PixelCount(const Bmp* page) { return size_t(page->width) * size_t(page->height); }

typedef uint32_t Pixels4 __attribute__((vector_size(16)));
typedef uint32_t Pixels8 __attribute__((vector_size(32)));

// Whether all eight pixels at p are pure black or pure white (alpha aside):
// colour + 1 is then 0x1000000 or 1, and nothing is left of it when bit 0
// and everything above the colour are masked away.
inline bool AllBlackOrWhite(const uint32_t* p) {
  Pixels4 a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + 4, sizeof b);
  const Pixels4 odd = (((a & 0x00FFFFFFu) + 1u) | ((b & 0x00FFFFFFu) + 1u)) & 0x00FFFFFEu;
  uint64_t halves[2];
  std::memcpy(halves, &odd, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// The diffusion keeps the error as level = error + 128, which lies in
// 1 .. 255. With sum = luma + level (1 .. 510) the pixel turns white exactly
// when sum >= 256, i.e. when sum >> 8 is 1, and the next level is
// sum - 255 * (sum >> 8) = (sum & 255) + (sum >> 8): an add, a mask and a
// shift side by side, and an add. The level is the one chain running
// through a row, and this is its shortest form, free of branches that grey
// areas would make unpredictable.

// Diffuses the level through the eight pixels at p and returns it; the
// lumas before and the pixel updates after are done for all eight at once.
inline int DitherBlock(uint32_t* p, int level) {
  Pixels8 v;
  std::memcpy(&v, p, sizeof v);
  const Pixels8 luma = (77u * ((v >> 16) & 0xFFu) + 153u * ((v >> 8) & 0xFFu) + 26u * (v & 0xFFu)) >> 8;
  Pixels8 white;
  for (int i = 0; i < 8; ++i) {
    const int sum = int(luma[i]) + level;
    white[i] = uint32_t(sum >> 8);
    level = (sum & 255) + (sum >> 8);
  }
  v = (v & 0xFF000000u) | ((0u - white) & 0x00FFFFFFu);
  std::memcpy(p, &v, sizeof v);
  return level;
}

// One pixel of the diffusion; returns the level it passes on.
inline int DitherPixel(uint32_t* pixel, int luma, int level) {
  const int sum = luma + level;
  *pixel = (*pixel & 0xFF000000u) | ((0u - uint32_t(sum >> 8)) & 0x00FFFFFFu);
  return (sum & 255) + (sum >> 8);
}

inline int Luma(uint32_t p) { return int((77 * Red(p) + 153 * Green(p) + 26 * Blue(p)) >> 8); }

}  // namespace

void BmpDitherRow(uint32_t* row, int width) {
  if (row == nullptr) return;
  // The error goes only to the right and starts afresh on every row: rows
  // never influence each other, so any row order gives the same page.
  // It always lies in -127 .. 127, so a pure white pixel (luma 255) stays
  // white and a pure black one black, both passing the error on
  // unchanged: blocks of them, the bulk of a fax page, need no work.
  int level = 128;  // error 0
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    if (!AllBlackOrWhite(row + x)) level = DitherBlock(row + x, level);
  }
  for (; x < width; ++x) level = DitherPixel(row + x, Luma(row[x]), level);
}

void BmpDither(Bmp* page) {
  if (page == nullptr || page->pixels == nullptr) return;
  for (int y = 0; y < page->height; ++y) BmpDitherRow(page->pixels + size_t(y) * size_t(page->width), page->width);
}

int BmpClassify(const Bmp* page) {
  if (page == nullptr || page->pixels == nullptr) return 0;
  int result = 0;
  const uint32_t* p = page->pixels;
  // Every pixel is looked at (a colour pixel may follow any grey one), so
  // the buffer order gives the same answer as rows from the top. 32 pixels
  // a step, four to a vector: B ^ G and G ^ R are the low two bytes of
  // pixel ^ (pixel >> 8), all zero exactly when the pixel has no colour;
  // B is in 5 .. 250 exactly when B + 251 reaches 256 and B + 5 does not,
  // so bit 8 of (B + 251) & ~(B + 5) marks the greys.
  typedef int32_t Lanes4 __attribute__((vector_size(16)));
  const size_t n = PixelCount(page);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Lanes4 colour = {0, 0, 0, 0}, grey = {0, 0, 0, 0};
    for (int quarter = 0; quarter < 8; ++quarter) {
      Lanes4 v;
      std::memcpy(&v, p + i + 4 * quarter, sizeof v);
      colour |= (v ^ (v >> 8)) & 0xFFFF;
      const Lanes4 b = v & 0xFF;
      grey |= (b + 251) & ~(b + 5);
    }
    int64_t halves[2];
    std::memcpy(halves, &colour, sizeof halves);
    if ((halves[0] | halves[1]) != 0) return 2;
    grey &= 0x100;
    std::memcpy(halves, &grey, sizeof halves);
    if ((halves[0] | halves[1]) != 0) result = 1;
  }
  for (; i < n; ++i) {
    uint32_t b = Blue(p[i]);
    if (b != Green(p[i]) || b != Red(p[i])) return 2;
    if (b >= 5 && b <= 250) result = 1;
  }
  return result;
}

int BmpCountWhiteRowsAtBottom(const Bmp* page) {
  if (page == nullptr || page->pixels == nullptr) return 0;
  int rows = 0;
  for (int r = 0; r < page->height; ++r) {  // buffer row 0 is the image's bottom row
    const uint32_t* row = page->pixels + size_t(r) * size_t(page->width);
    for (int x = 0; x < page->width; ++x) {
      if ((row[x] & 0xF8F8F8u) != 0xF8F8F8u) return rows;
    }
    ++rows;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Box-filter reduction
// ---------------------------------------------------------------------------

namespace {

inline void AddPixel(uint32_t* sums, uint32_t p) {
  sums[0] += Blue(p);
  sums[1] += Green(p);
  sums[2] += Red(p);
}

// A sum of n samples (each 0 .. 255) divided by n. A divide instruction
// takes tens of cycles and every average needs three, so for the counts a
// reduction to the fax page has the quotient comes from a multiplication:
// with r = floor(2^40 / n) + 1, (sum * r) >> 40 exceeds sum / n by less than
// sum / 2^40 <= 255 n / 2^40 < 1 / n, too little to reach the next whole
// number; the compiler checks it below for every count and sum. Larger
// counts, from extreme reductions, divide.
constexpr uint32_t kReciprocalCounts = 64;

constexpr std::array<uint64_t, kReciprocalCounts + 1> MakeReciprocals() {
  std::array<uint64_t, kReciprocalCounts + 1> r{};
  for (uint32_t n = 1; n <= kReciprocalCounts; ++n) r[n] = (uint64_t{1} << 40) / n + 1;
  return r;
}
constexpr std::array<uint64_t, kReciprocalCounts + 1> kReciprocal = MakeReciprocals();

constexpr uint32_t AverageOf(uint32_t sum, uint32_t n) {
  return n <= kReciprocalCounts ? uint32_t((uint64_t{sum} * kReciprocal[n]) >> 40) : sum / n;
}

constexpr bool AveragesAreExact() {
  for (uint32_t n = 1; n <= kReciprocalCounts; ++n) {
    for (uint32_t sum = 0; sum <= 255 * n; ++sum) {
      if (AverageOf(sum, n) != sum / n) return false;
    }
  }
  return true;
}
static_assert(AveragesAreExact(), "every average of up to 64 samples is exact");

// The averages go into B, G and R; the alpha byte keeps what it held.
inline uint32_t WithAverage(uint32_t old, const uint32_t* sums, uint32_t n) {
  return (old & 0xFF000000u) | (AverageOf(sums[2], n) << 16) | (AverageOf(sums[1], n) << 8) |
         AverageOf(sums[0], n);
}

}  // namespace

int BmpDownscale(Bmp* page, unsigned newWidth, unsigned newHeight) {
  if (page == nullptr || page->pixels == nullptr) return 0;
  const unsigned width = unsigned(page->width), height = unsigned(page->height);
  if (newWidth == 0 || newHeight == 0 || newWidth > width || newHeight > height) return 0;
  // B, G, R and a spare counter per new column.
  auto* columnSums = static_cast<uint32_t*>(std::calloc(size_t(newWidth) * 4, sizeof(uint32_t)));
  if (columnSums == nullptr) return 0;

  // 10-bit fixed-point steps: one output every time the accumulator passes 1024.
  const uint32_t stepX = ((newWidth + 1) * 1024) / width;
  const uint32_t stepY = ((newHeight + 1) * 1024) / height;

  // Horizontal pass, row by row. The output position never runs ahead of the
  // pixel being read, so the row can be overwritten as it is read.
  for (unsigned r = 0; r < height; ++r) {
    uint32_t* row = page->pixels + size_t(r) * width;
    uint32_t acc = 0, n = 0, out = 0;
    uint32_t sums[3] = {0, 0, 0};
    for (unsigned x = 0; x + 1 < width; ++x) {
      AddPixel(sums, row[x]);
      ++n;
      acc += stepX;
      if (acc >= 1024) {
        row[out] = WithAverage(row[out], sums, n);
        ++out;
        sums[0] = sums[1] = sums[2] = 0;
        n = 0;
        acc -= 1024;
      }
    }
    if (n > 0) {
      row[out] = WithAverage(row[out], sums, n);
    } else {
      row[out] = (row[out] & 0xFF000000u) | (row[width - 1] & 0x00FFFFFFu);
    }
  }

  // Vertical pass over the first newWidth pixels of every row, likewise in place.
  uint32_t accY = 0, n = 0, outRow = 0;
  for (unsigned r = 0; r < height; ++r) {
    const uint32_t* row = page->pixels + size_t(r) * width;
    for (unsigned x = 0; x < newWidth; ++x) AddPixel(columnSums + size_t(x) * 4, row[x]);
    ++n;
    accY += stepY;
    if (accY >= 1024 || r + 1 == height) {
      uint32_t* out = page->pixels + size_t(outRow) * width;
      for (unsigned x = 0; x < newWidth; ++x) {
        uint32_t* sums = columnSums + size_t(x) * 4;
        out[x] = WithAverage(out[x], sums, n);
        sums[0] = sums[1] = sums[2] = 0;
      }
      n = 0;
      accY -= 1024;  // after the last row it may wrap; nothing reads it then
      ++outRow;
    }
  }
  std::free(columnSums);
  return 1;
}

// ---------------------------------------------------------------------------
// Fit to the fax page
// ---------------------------------------------------------------------------

void BmpFit(Bmp* page, int width, int height) {
  if (page == nullptr || page->pixels == nullptr || width < 1 || height < 1) return;
  width = ClampSide(width);
  height = ClampSide(height);
  if (page->width == width && page->height == height) return;

  const int oldWidth = page->width, oldHeight = page->height;
  // The picture to copy: picHeight rows read from the buffer starting at
  // buffer row `firstRow` (the picture's top row) and going down one row per
  // picture row, each picWidth pixels, rows oldWidth pixels apart.
  int64_t picWidth = oldWidth, picHeight = oldHeight;
  int kind = page->kind;
  bool reduce = false;
  unsigned reducedWidth = 0, reducedHeight = 0;
  if (oldWidth <= width && oldHeight <= height) {
    // placed as it is
  } else if (oldWidth <= width && BmpCountWhiteRowsAtBottom(page) >= oldHeight - height) {
    picHeight = height;  // the top rows; only white rows fall away
  } else {
    reduce = true;
    // IEEE double as it stands: the truncations decide the last pixel.
    double sx = double(width) / double(oldWidth);
    double sy = double(height) / double(oldHeight);
    double s = sx < sy ? sx : sy;
    reducedHeight = unsigned(s * double(oldHeight));
    reducedWidth = unsigned(double(oldWidth) * s);
    picWidth = reducedWidth;
    picHeight = reducedHeight;
    kind = (kind == 0 || kind == 1) ? 1 : 2;  // averaging makes grey
  }

  // The new block first: when it cannot be had, the page stays as it was.
  uint32_t* pixels = AllocPixels(width, height, kBmpWhite);
  if (pixels == nullptr) {
    LogPrintf("BmpInit: out of memory error");
    return;
  }
  // A refused reduction still copies from the same places of the buffer.
  if (reduce) BmpDownscale(page, reducedWidth, reducedHeight);
  // A reduced picture sits in the buffer's first rows, bottom row first.
  int64_t firstRow = reduce ? picHeight - 1 : oldHeight - 1;

  picWidth = std::min<int64_t>(picWidth, oldWidth);
  picHeight = std::min<int64_t>(picHeight, firstRow + 1);
  int64_t left = (width - picWidth) / 2;
  int64_t top = (height - picHeight) / 2;
  for (int64_t r = 0; r < picHeight; ++r) {
    int64_t y = top + r;
    if (y < 0 || y >= height) continue;
    const uint32_t* from = page->pixels + (firstRow - r) * oldWidth;
    uint32_t* to = pixels + (height - 1 - y) * int64_t(width);
    int64_t x0 = std::max<int64_t>(left, 0);
    int64_t x1 = std::min<int64_t>(left + picWidth, width);
    if (x1 > x0) std::memcpy(to + x0, from + (x0 - left), size_t(x1 - x0) * 4);
  }

  char* description = page->description;
  page->description = nullptr;
  BmpRelease(page);
  page->pixels = pixels;
  page->width = width;
  page->height = height;
  page->kind = kind;
  page->description = description;
}
