// The whole-page operations: dither, classification, white rows at the
// bottom, the fit to the fax page and the box-filter reduction, each by its
// worked examples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "testsupport.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr int kFaxWidth = 1728, kFaxHeight = 2338;

uint32_t Grey(uint32_t g) { return 0xFF000000u | g << 16 | g << 8 | g; }
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }

// A page made row by row from the top.
Bmp PageOf(const std::vector<std::vector<uint32_t>>& rows) {
  Bmp page;
  EXPECT_EQ(BmpInit(&page, int(rows[0].size()), int(rows.size()), kWhite), 1);
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) BmpSetPixel(&page, int(x), int(y), rows[y][x]);
  }
  return page;
}

std::string BlackWhite(const Bmp& page, int y) {
  std::string s;
  for (int x = 0; x < page.width; ++x) s += (BmpGetPixel(&page, x, y) & 0xFFFFFF) == 0 ? 'B' : 'W';
  return s;
}

// ---------------------------------------------------------------------------
// Dither
// ---------------------------------------------------------------------------

TEST(BmpDither, GreyRowsByTheirWorkedExamples) {
  const struct {
    uint32_t grey;
    const char* result;
  } rows[] = {
      {128, "WBWBWBWB"}, {127, "BWBWBWBW"}, {64, "BWBBBWBB"}, {255, "WWWWWWWW"}, {0, "BBBBBBBB"},
  };
  for (const auto& r : rows) {
    Bmp page = PageOf({std::vector<uint32_t>(8, Grey(r.grey))});
    BmpDither(&page);
    EXPECT_EQ(BlackWhite(page, 0), r.result) << "grey " << r.grey;
    BmpRelease(&page);
  }
}

// The luma of a colour shows in how much grey its error lets through: after
// pure red (luma 76, black, error +76) a grey of 52 reaches 128, 51 does not.
TEST(BmpDither, LumaOfPureColoursShowsInTheNextPixel) {
  const struct {
    uint32_t colour;
    uint32_t grey;
    const char* result;
  } rows[] = {
      {Rgb(255, 0, 0), 52, "BW"},  {Rgb(255, 0, 0), 51, "BB"},   // red: 76
      {Rgb(0, 255, 0), 231, "WW"}, {Rgb(0, 255, 0), 230, "WB"},  // green: 152, error -103
      {Rgb(0, 0, 255), 103, "BW"}, {Rgb(0, 0, 255), 102, "BB"},  // blue: 25
  };
  for (const auto& r : rows) {
    Bmp page = PageOf({{r.colour, Grey(r.grey)}});
    BmpDither(&page);
    EXPECT_EQ(BlackWhite(page, 0), r.result) << std::hex << r.colour << " " << std::dec << r.grey;
    BmpRelease(&page);
  }
}

TEST(BmpDither, EveryRowStartsAfreshAndAlphaStays) {
  Bmp column = PageOf(std::vector<std::vector<uint32_t>>(6, {Grey(128)}));
  BmpDither(&column);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(BmpGetPixel(&column, 0, y), kWhite);
  BmpRelease(&column);

  Bmp page = PageOf({{0x80FFFFFFu, 0x80101010u, 0x00FFFFFFu}});
  BmpDither(&page);
  EXPECT_EQ(BmpGetPixel(&page, 0, 0), 0x80FFFFFFu);
  EXPECT_EQ(BmpGetPixel(&page, 1, 0), 0x80000000u);
  EXPECT_EQ(BmpGetPixel(&page, 2, 0), 0x00FFFFFFu);
  EXPECT_EQ(page.kind, 0);
  BmpRelease(&page);
  BmpDither(&page);  // released: nothing
  BmpDither(nullptr);
}

// The dither skips blocks of pure black and white and works out the lumas
// of a mixed block together. Pages of random pixels of every sort (pure
// black and white in runs of any length, greys, colours, alpha, pure colours
// with alpha 0) must come out exactly as the pixel-by-pixel diffusion gives
// them, on widths around the block length and on the fax width.
TEST(BmpDither, MatchesThePixelByPixelDiffusionOnRandomPages) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  auto randomPixel = [&](int kind) -> uint32_t {
    const uint32_t alpha = (next() % 4 == 0 ? next() & 0xFF : 0xFF) << 24;
    switch (kind) {
      case 0: return alpha | 0x00FFFFFFu;
      case 1: return alpha;
      case 2: return alpha | (Grey(next() & 0xFF) & 0xFFFFFF);
      default: return alpha | (next() & 0xFFFFFF);
    }
  };
  for (int width : {1, 7, 8, 9, 15, 16, 17, 31, 33, 100, kFaxWidth}) {
    SCOPED_TRACE(width);
    Bmp page;
    ASSERT_EQ(BmpInit(&page, width, 24, kWhite), 1);
    const size_t count = size_t(width) * 24;
    // Runs of one kind of pixel, mostly black and white as on a fax page.
    for (size_t i = 0; i < count;) {
      const int kind = next() % 8 < 6 ? int(next() % 2) : 2 + int(next() % 2);
      for (size_t run = 1 + next() % 40; run > 0 && i < count; --run) page.pixels[i++] = randomPixel(kind);
    }
    std::vector<uint32_t> expected(page.pixels, page.pixels + count);
    for (int y = 0; y < 24; ++y) {
      uint32_t* row = expected.data() + size_t(y) * size_t(width);
      int err = 0;
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x];
        const int v = int((77 * ((p >> 16) & 0xFF) + 153 * ((p >> 8) & 0xFF) + 26 * (p & 0xFF)) >> 8) + err;
        row[x] = v >= 128 ? p | 0x00FFFFFFu : p & 0xFF000000u;
        err = v >= 128 ? v - 255 : v;
      }
    }
    BmpDither(&page);
    EXPECT_EQ(std::memcmp(page.pixels, expected.data(), count * 4), 0);
    BmpRelease(&page);
  }
}

// ---------------------------------------------------------------------------
// Classification and white rows
// ---------------------------------------------------------------------------

// The classification looks at eight pixels a step: one grey or colour
// pixel must be found wherever it lies, in a step or in the pixels after
// the last whole step, on pages whose other pixels are black and white
// (with greys 0 .. 4 and 251 .. 255 and any alpha).
TEST(BmpClassify, FindsOneGreyOrColourPixelAnywhere) {
  const uint32_t plain[] = {kWhite, kBlack, Grey(4), Grey(251) & 0x00FFFFFFu, 0x7F000000u, Grey(255)};
  for (int width : {1, 7, 8, 9, 13, 24}) {
    const int height = 3;
    Bmp page;
    ASSERT_EQ(BmpInit(&page, width, height, kWhite), 1);
    const size_t n = size_t(width) * height;
    for (size_t i = 0; i < n; ++i) page.pixels[i] = plain[(i * 5 + i / 3) % 6];
    EXPECT_EQ(BmpClassify(&page), 0) << width;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t keep = page.pixels[i];
      for (uint32_t grey : {5u, 128u, 250u}) {
        page.pixels[i] = 0x80000000u | (Grey(grey) & 0x00FFFFFFu);
        EXPECT_EQ(BmpClassify(&page), 1) << width << " at " << i << " grey " << grey;
      }
      for (uint32_t colour : {Rgb(0, 0, 1), Rgb(1, 0, 0), Rgb(0, 1, 0), Rgb(200, 200, 201)}) {
        page.pixels[i] = colour;
        EXPECT_EQ(BmpClassify(&page), 2) << width << " at " << i << std::hex << " colour " << colour;
        // A grey before or after it does not matter.
        if ((i + n / 2) % n != i) {
          page.pixels[(i + n / 2) % n] = Grey(100);
          EXPECT_EQ(BmpClassify(&page), 2) << width << " at " << i;
        }
        for (size_t k = 0; k < n; ++k) page.pixels[k] = k == i ? colour : plain[(k * 5 + k / 3) % 6];
      }
      page.pixels[i] = keep;
    }
    BmpRelease(&page);
  }
}

TEST(BmpClassify, BlackAndWhiteGreyOrColour) {
  const struct {
    std::vector<uint32_t> pixels;
    int expected;
  } cases[] = {
      {{Grey(0), Grey(3), Grey(252), Grey(255)}, 0},
      {{Grey(4), Grey(251)}, 0},
      {{Grey(0), Grey(5), Grey(255)}, 1},
      {{Grey(250), Grey(255)}, 1},
      {{Grey(0), Rgb(0, 0, 1)}, 2},                 // B differs from G
      {{Grey(100), Rgb(7, 6, 6)}, 2},               // a colour after a grey
      {{Rgb(255, 255, 254), Grey(100)}, 2},         // a grey after a colour
      {{0x7F808080u, 0x00000000u}, 1},              // alpha plays no part
  };
  for (const auto& c : cases) {
    Bmp page = PageOf({c.pixels});
    page.kind = 3;
    EXPECT_EQ(BmpClassify(&page), c.expected);
    EXPECT_EQ(page.kind, 3);
    BmpRelease(&page);
  }
  EXPECT_EQ(BmpClassify(nullptr), 0);
}

TEST(BmpCountWhiteRowsAtBottom, CountsNearWhiteRowsFromTheBottomUp) {
  const uint32_t nearWhite = Grey(248), notQuite = Rgb(247, 248, 248);
  Bmp page = PageOf({{kWhite, kWhite}, {kBlack, kWhite}, {kWhite, nearWhite}, {0x00F8F8F8u, kWhite}});
  EXPECT_EQ(BmpCountWhiteRowsAtBottom(&page), 2);
  BmpSetPixel(&page, 0, 2, notQuite);
  EXPECT_EQ(BmpCountWhiteRowsAtBottom(&page), 1);
  BmpFill(&page, nearWhite);
  EXPECT_EQ(BmpCountWhiteRowsAtBottom(&page), 4);
  BmpRelease(&page);
  EXPECT_EQ(BmpCountWhiteRowsAtBottom(&page), 0);
  EXPECT_EQ(BmpCountWhiteRowsAtBottom(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Box-filter reduction
// ---------------------------------------------------------------------------

// How many averages a pass writes, seen in the buffer: around the expected
// end the positions hold a rising ramp (and 255 behind it), so every average
// written there, taken from pixels further on, is larger than what it
// replaces, and every position left alone keeps its value.
int AveragesWritten(int oldSize, int newSize, bool vertical) {
  Bmp page;
  EXPECT_EQ(BmpInit(&page, vertical ? 1 : oldSize, vertical ? oldSize : 1, Grey(0)), 1);
  const int start = newSize - 128;
  for (int i = start; i < oldSize; ++i) page.pixels[i] = Grey(uint32_t(std::min(i - start, 255)));
  std::vector<uint32_t> before(page.pixels, page.pixels + oldSize);
  EXPECT_EQ(BmpDownscale(&page, vertical ? 1 : unsigned(newSize), vertical ? unsigned(newSize) : 1), 1);
  int written = 0;
  for (int i = start; i < oldSize; ++i) {
    if (page.pixels[i] != before[size_t(i)]) {
      EXPECT_GT(page.pixels[i] & 0xFF, before[size_t(i)] & 0xFF) << i;
      written = i + 1;
    }
  }
  BmpRelease(&page);
  return written;
}

TEST(BmpDownscale, NumberOfAveragesEachPassWrites) {
  const struct {
    int oldSize, newSize, averages;  // step: ((new + 1) x 1024) / old
  } cases[] = {
      {3456, 1728, 1728},  // step 512
      {1728, 1683, 1682},  // step 997: one short
      {2400, 2338, 2336},  // step 997
      {4000, 2338, 2336},  // step 598
      {7000, 2338, 2338},  // step 342
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AveragesWritten(c.oldSize, c.newSize, false), c.averages)
        << "columns " << c.oldSize << " -> " << c.newSize;
    EXPECT_EQ(AveragesWritten(c.oldSize, c.newSize, true), c.averages)
        << "rows " << c.oldSize << " -> " << c.newSize;
  }
}

TEST(BmpDownscale, AStepOfAWholePixelWritesEveryPixelAsItWas) {
  // 2339 -> 2338: step 1024, 2339 averages of one pixel each.
  Bmp page;
  ASSERT_EQ(BmpInit(&page, 2339, 3, kWhite), 1);
  for (int i = 0; i < 2339 * 3; ++i) page.pixels[i] = Rgb(i % 251, i % 13, i % 7) & 0x7FFFFFFF;
  std::vector<uint32_t> before(page.pixels, page.pixels + 2339 * 3);
  ASSERT_EQ(BmpDownscale(&page, 2338, 3), 1);
  EXPECT_EQ(std::vector<uint32_t>(page.pixels, page.pixels + 2339 * 3), before);
  BmpRelease(&page);
}

TEST(BmpDownscale, AveragesGoIntoBlueGreenRedAndAlphaStays) {
  // 4 x 2 -> 2 x 1, worked by hand. Columns: step 768, so pixels 0 and 1 are
  // averaged, pixel 2 stands alone, and the empty last batch copies pixel 3.
  // Rows: step 1024, every row is its own average.
  Bmp page = PageOf({{Grey(10), Grey(20), Grey(30), Grey(40)},
                     {0x11000000u | 50, Grey(60), Grey(70), Grey(80)}});
  ASSERT_EQ(BmpDownscale(&page, 2, 1), 1);
  EXPECT_EQ(page.width, 4);
  EXPECT_EQ(page.height, 2);
  // Buffer row 0 is the image's bottom row.
  const uint32_t expected[8] = {0x11000000u | 30 << 16 | 30 << 8 | 55, Grey(70), Grey(80), Grey(80),
                                Grey(15), Grey(30), Grey(40), Grey(40)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(page.pixels[i], expected[i]) << i;
  BmpRelease(&page);
}

// The averages come from multiplications by reciprocals for counts up to 64
// and from divisions above. On random pages, for reductions whose counts
// lie on either side, the result must be what the box filter gives with a
// plain division for every average.
std::vector<uint32_t> DownscaledPlainly(std::vector<uint32_t> pixels, unsigned width, unsigned height,
                                        unsigned newWidth, unsigned newHeight) {
  auto average = [](uint32_t old, const uint32_t* sums, uint32_t n) {
    return (old & 0xFF000000u) | ((sums[2] / n) << 16) | ((sums[1] / n) << 8) | (sums[0] / n);
  };
  auto add = [](uint32_t* sums, uint32_t p) {
    sums[0] += p & 0xFF;
    sums[1] += (p >> 8) & 0xFF;
    sums[2] += (p >> 16) & 0xFF;
  };
  const uint32_t stepX = ((newWidth + 1) * 1024) / width, stepY = ((newHeight + 1) * 1024) / height;
  for (unsigned r = 0; r < height; ++r) {
    uint32_t* row = pixels.data() + size_t(r) * width;
    uint32_t acc = 0, n = 0, out = 0, sums[3] = {0, 0, 0};
    for (unsigned x = 0; x + 1 < width; ++x) {
      add(sums, row[x]);
      ++n;
      acc += stepX;
      if (acc >= 1024) {
        row[out] = average(row[out], sums, n);
        ++out;
        sums[0] = sums[1] = sums[2] = 0;
        n = 0;
        acc -= 1024;
      }
    }
    row[out] = n > 0 ? average(row[out], sums, n) : (row[out] & 0xFF000000u) | (row[width - 1] & 0xFFFFFF);
  }
  std::vector<uint32_t> columns(size_t(newWidth) * 4, 0);
  uint32_t accY = 0, n = 0, outRow = 0;
  for (unsigned r = 0; r < height; ++r) {
    for (unsigned x = 0; x < newWidth; ++x) add(&columns[size_t(x) * 4], pixels[size_t(r) * width + x]);
    ++n;
    accY += stepY;
    if (accY >= 1024 || r + 1 == height) {
      for (unsigned x = 0; x < newWidth; ++x) {
        uint32_t& target = pixels[size_t(outRow) * width + x];
        target = average(target, &columns[size_t(x) * 4], n);
        columns[size_t(x) * 4] = columns[size_t(x) * 4 + 1] = columns[size_t(x) * 4 + 2] = 0;
      }
      n = 0;
      accY -= 1024;
      ++outRow;
    }
  }
  return pixels;
}

TEST(BmpDownscale, MatchesPlainDivisionOnRandomPages) {
  uint32_t state = 99;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  const unsigned sizes[][4] = {
      {2480, 40, 1652, 26}, {300, 300, 7, 5},   {1000, 9, 13, 2},  {700, 200, 5, 2},
      {97, 1000, 96, 11},   {4000, 3, 30, 1},   {129, 129, 2, 2},  {65, 130, 1, 1},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " -> " + std::to_string(size[2]) +
                 "x" + std::to_string(size[3]));
    Bmp page;
    ASSERT_EQ(BmpInit(&page, int(size[0]), int(size[1]), kWhite), 1);
    const size_t count = size_t(size[0]) * size[1];
    for (size_t i = 0; i < count; ++i) page.pixels[i] = next() % 5 == 0 ? kWhite : next();
    std::vector<uint32_t> expected =
        DownscaledPlainly(std::vector<uint32_t>(page.pixels, page.pixels + count), size[0], size[1], size[2], size[3]);
    ASSERT_EQ(BmpDownscale(&page, size[2], size[3]), 1);
    EXPECT_EQ(std::memcmp(page.pixels, expected.data(), count * 4), 0);
    BmpRelease(&page);
  }
}

TEST(BmpDownscale, RefusesWhatItCannotReduce) {
  Bmp page;
  ASSERT_EQ(BmpInit(&page, 10, 10, Grey(9)), 1);
  const unsigned refused[][2] = {{11, 5}, {5, 11}, {0, 5}, {5, 0}};
  for (const auto& r : refused) EXPECT_EQ(BmpDownscale(&page, r[0], r[1]), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(page.pixels[i], Grey(9));
  EXPECT_EQ(BmpDownscale(nullptr, 1, 1), 0);
  BmpRelease(&page);
  EXPECT_EQ(BmpDownscale(&page, 1, 1), 0);
}

// ---------------------------------------------------------------------------
// Fit to the fax page
// ---------------------------------------------------------------------------

Bmp SolidPage(int width, int height, uint32_t colour) {
  Bmp page;
  EXPECT_EQ(BmpInit(&page, width, height, colour), 1);
  return page;
}

// The rectangle of non-white pixels, as [x0, x1) x [y0, y1) from the top-left.
struct Box {
  int x0, y0, x1, y1;
  bool operator==(const Box& o) const {
    return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
  }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "[" << b.x0 << "," << b.x1 << ") x [" << b.y0 << "," << b.y1 << ")";
}

Box InkBox(const Bmp& page) {
  Box b{page.width, page.height, 0, 0};
  for (int y = 0; y < page.height; ++y) {
    const uint32_t* row = BmpGetRow(&page, y);
    for (int x = 0; x < page.width; ++x) {
      if ((row[x] & 0xFFFFFF) != 0xFFFFFF) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1);
        b.y1 = std::max(b.y1, y + 1);
      }
    }
  }
  return b;
}

// Black pages show where the picture lands and how large it came out.
TEST(BmpFit, WorkedExamplesOnTheFaxPage) {
  const struct {
    int width, height;
    Box picture;
    int kindAfter;  // from kind 0
  } cases[] = {
      {1728, 2200, {0, 69, 1728, 69 + 2200}, 0},      // placed, 69 white rows above and below
      {1000, 1000, {364, 669, 1364, 1669}, 0},        // placed in the middle
      {3456, 4676, {0, 0, 1728, 2338}, 1},            // s = 0.5
      {2000, 2338, {0, 159, 1728, 159 + 2020}, 1},    // s = 0.864
      {1728, 4171, {380, 0, 380 + 968, 2337}, 1},     // IEEE double: 968 x 2337
      {2153, 2338, {0, 231, 1727, 231 + 1876}, 1},    // IEEE double: 1727 x 1876
  };
  for (const auto& c : cases) {
    Bmp page = SolidPage(c.width, c.height, kBlack);
    BmpFit(&page, kFaxWidth, kFaxHeight);
    EXPECT_EQ(page.width, kFaxWidth);
    EXPECT_EQ(page.height, kFaxHeight);
    EXPECT_EQ(InkBox(page), c.picture) << c.width << " x " << c.height;
    EXPECT_EQ(page.kind, c.kindAfter) << c.width << " x " << c.height;
    BmpRelease(&page);
  }
}

TEST(BmpFit, APageOfTheRightSizeIsLeftUntouched) {
  Bmp page = SolidPage(kFaxWidth, kFaxHeight, Grey(77));
  page.kind = 3;
  ASSERT_EQ(BmpCreateDC(&page), 1);
  HDC dc = page.dc;
  uint32_t* pixels = page.pixels;
  BmpFit(&page, kFaxWidth, kFaxHeight);
  EXPECT_EQ(page.kind, 3);
  EXPECT_EQ(page.dc, dc);
  EXPECT_EQ(page.pixels, pixels);
  BmpRelease(&page);
}

TEST(BmpFit, OnlyWhiteRowsAreCutFromALongPage) {
  for (int whiteRows : {62, 61}) {
    Bmp page = SolidPage(kFaxWidth, 2400, kWhite);
    for (int y = 0; y < 2400 - whiteRows; ++y) {
      uint32_t* row = BmpGetRow(&page, y);
      for (int x = 0; x < kFaxWidth; ++x) row[x] = (x + y) % 3 == 0 ? kBlack : Grey(uint32_t(y % 200));
    }
    std::vector<uint32_t> top(BmpGetRow(&page, kFaxHeight - 1), BmpGetRow(&page, 0) + kFaxWidth);
    page.description = strdup("scanned");
    ASSERT_EQ(BmpCreateDC(&page), 1);
    BmpFit(&page, kFaxWidth, kFaxHeight);
    EXPECT_EQ(page.dc, nullptr);
    ASSERT_NE(page.description, nullptr);
    EXPECT_STREQ(page.description, "scanned");
    if (whiteRows == 62) {
      // Cut: the top 2338 rows as they were.
      EXPECT_EQ(std::vector<uint32_t>(page.pixels, page.pixels + size_t(kFaxWidth) * kFaxHeight), top);
      EXPECT_EQ(page.kind, 0);
    } else {
      // Reduced with s = 2338 / 2400 to 1683 x 2338, placed at left 22 (its
      // bottom rows average the white rows).
      Box ink = InkBox(page);
      EXPECT_EQ(ink.x0, 22);
      EXPECT_EQ(ink.x1, 22 + 1683);
      EXPECT_EQ(ink.y0, 0);
      EXPECT_EQ(page.kind, 1);
    }
    BmpRelease(&page);
  }
}

TEST(BmpFit, ReducedKindsAndAveragedPixels) {
  const int kinds[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}};
  for (const auto& k : kinds) {
    // Left half black, right half grey 200; s = 0.5 averages pairs exactly.
    Bmp page = SolidPage(3456, 4676, Grey(200));
    for (int y = 0; y < 4676; ++y) std::fill_n(BmpGetRow(&page, y), 1728, kBlack);
    page.kind = k[0];
    BmpFit(&page, kFaxWidth, kFaxHeight);
    EXPECT_EQ(page.kind, k[1]);
    for (int y : {0, 1000, 2337}) {
      EXPECT_EQ(BmpGetPixel(&page, 863, y) & 0xFFFFFF, 0u);
      EXPECT_EQ(BmpGetPixel(&page, 864, y) & 0xFFFFFF, Grey(200) & 0xFFFFFF);
      EXPECT_EQ(BmpGetPixel(&page, 1727, y) & 0xFFFFFF, Grey(200) & 0xFFFFFF);
    }
    BmpRelease(&page);
  }
}

// The fit worked out plainly from its rules on a copy of the buffer: the
// case, the scale in double, the reduction (with plain divisions), and the
// picture copied centred onto white, read from the buffer's first rows
// when reduced. Returns the new bottom-up buffer and sets the kind.
std::vector<uint32_t> FittedPlainly(std::vector<uint32_t> pixels, int width, int height, int* kind, int newWidth,
                                    int newHeight) {
  if (width == newWidth && height == newHeight) return pixels;
  int whiteRows = 0;
  for (bool white = true; white && whiteRows < height; whiteRows += white) {
    for (int x = 0; x < width; ++x) white = white && (pixels[size_t(whiteRows) * width + x] & 0xF8F8F8) == 0xF8F8F8;
  }
  unsigned picWidth = unsigned(width), picHeight = unsigned(height);
  bool reduced = false;
  if (width <= newWidth && height <= newHeight) {
  } else if (width <= newWidth && whiteRows >= height - newHeight) {
    picHeight = unsigned(newHeight);
  } else {
    const double sx = double(newWidth) / width, sy = double(newHeight) / height;
    const double s = sx < sy ? sx : sy;
    picHeight = unsigned(s * height);
    picWidth = unsigned(width * s);
    if (picWidth > 0 && picHeight > 0) pixels = DownscaledPlainly(pixels, unsigned(width), unsigned(height), picWidth, picHeight);
    reduced = true;
    *kind = *kind <= 1 ? 1 : 2;
  }
  const int firstRow = reduced ? int(picHeight) - 1 : height - 1;
  std::vector<uint32_t> fitted(size_t(newWidth) * newHeight, kWhite);
  const int left = (newWidth - int(picWidth)) / 2, top = (newHeight - int(picHeight)) / 2;
  for (int r = 0; r < int(picHeight); ++r) {
    for (int c = 0; c < int(picWidth); ++c) {
      fitted[size_t(newHeight - 1 - (top + r)) * newWidth + size_t(left + c)] =
          pixels[size_t(firstRow - r) * width + size_t(c)];
    }
  }
  return fitted;
}

// Pages of every case and of awkward sizes (one pixel, a pixel too wide,
// exactly as many white rows as must go and one fewer, reductions whose
// factor divides nothing, reductions to a side of 0) must come out pixel
// for pixel as the plain fit gives them, alpha and description included.
TEST(BmpFit, MatchesThePlainFitOnRandomPages) {
  uint32_t state = 4242;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 4;
  };
  const struct {
    int width, height, whiteRows, newWidth, newHeight;
  } cases[] = {
      {1, 1, 0, 48, 64},    {30, 20, 0, 48, 64},   {48, 64, 0, 48, 64},   {47, 63, 0, 48, 64},
      {40, 80, 16, 48, 64}, {40, 80, 15, 48, 64},  {48, 90, 30, 48, 64},  {49, 64, 0, 48, 64},
      {97, 301, 5, 48, 64}, {500, 3, 0, 48, 64},   {3, 500, 0, 48, 64},   {1000, 1, 0, 48, 64},
      {2, 1000, 0, 48, 64}, {1, 65, 0, 48, 64},    {73, 73, 0, 1, 1},     {5, 9, 0, 7, 3},
      {333, 777, 0, 129, 257}, {1729, 37, 0, 1728, 2338},
      // Fax pages whose passes write fewer averages than the picture has
      // (1728 -> 1683 columns: 1682; 2400 -> 2338 rows: 2336).
      {1728, 2400, 61, 1728, 2338}, {1728, 2400, 62, 1728, 2338}, {2000, 2338, 0, 1728, 2338},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " -> " + std::to_string(c.newWidth) +
                 "x" + std::to_string(c.newHeight));
    for (int kind : {0, 3}) {
      Bmp page;
      ASSERT_EQ(BmpInit(&page, c.width, c.height, kWhite), 1);
      const size_t count = size_t(c.width) * c.height;
      for (size_t i = 0; i < count; ++i) {
        // Near-white pixels in the white rows at the bottom (buffer rows first).
        page.pixels[i] = i < size_t(c.whiteRows) * c.width ? next() | 0x00F8F8F8u
                         : next() % 3 == 0                 ? kWhite
                                                           : next();
      }
      if (c.whiteRows < c.height) page.pixels[size_t(c.whiteRows) * c.width] = Grey(200);
      page.kind = kind;
      page.description = strdup("page");
      int expectedKind = kind;
      const std::vector<uint32_t> expected = FittedPlainly(std::vector<uint32_t>(page.pixels, page.pixels + count),
                                                           c.width, c.height, &expectedKind, c.newWidth, c.newHeight);
      BmpFit(&page, c.newWidth, c.newHeight);
      ASSERT_EQ(page.width, c.newWidth);
      ASSERT_EQ(page.height, c.newHeight);
      EXPECT_EQ(page.kind, expectedKind);
      ASSERT_NE(page.description, nullptr);
      EXPECT_STREQ(page.description, "page");
      EXPECT_EQ(std::memcmp(page.pixels, expected.data(), expected.size() * 4), 0) << "kind " << kind;
      BmpRelease(&page);
    }
  }
}

TEST(BmpFit, AReleasedPageIsLeftAlone) {
  Bmp page = SolidPage(100, 100, kBlack);
  BmpRelease(&page);
  BmpFit(&page, kFaxWidth, kFaxHeight);
  EXPECT_EQ(page.pixels, nullptr);
  EXPECT_EQ(page.width, 100);
  BmpFit(nullptr, kFaxWidth, kFaxHeight);
}

// The target block is allocated before anything is done to the page.
TEST(BmpFit, WithoutMemoryForTheNewPageThePageStaysAsItWas) {
  int status = kivotest::RunInChild([] {
    // Stripes, so that a reduction done in place would show.
    Bmp page = SolidPage(3456, 4676, kWhite);
    for (size_t i = 0; i < 3456ull * 4676; i += 2) page.pixels[i] = kBlack;
    page.kind = 2;
    // Room for this page and not for another fax page beside it.
    setenv("KIVO_PIXEL_BUDGET", std::to_string(3456ull * 4676 * 4 + 1000).c_str(), 1);
    uint32_t* pixels = page.pixels;
    BmpFit(&page, kFaxWidth, kFaxHeight);
    if (page.pixels != pixels || page.width != 3456 || page.height != 4676 || page.kind != 2) return 1;
    for (size_t i = 0; i < 3456ull * 4676; ++i) {
      if (page.pixels[i] != (i % 2 == 0 ? kBlack : kWhite)) return 2;
    }
    BmpRelease(&page);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
