// Page bitmaps: life cycle, rows and pixels, the device context on the
// page's own memory, blits, and the budget of live pixel memory.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bmp.h"
#include "log.h"
#include "testsupport.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
// One fax page at four bytes a pixel: 1728 x 2338 x 4 = 16,160,256 bytes, the unit the budget
// tests count in.
constexpr uint64_t kPageBytes = 1728ull * 2338 * 4;

// Reads the log at the path LogGetFilePath gives, or yields an empty string while no log file
// exists yet, so a count taken before any logging is simply 0.
std::string LogText() {
  char path[MAX_PATH] = {};
  LogGetFilePath(path, sizeof(path), nullptr);
  return kivotest::PathExists(path) ? kivotest::ReadFile(path) : std::string();
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Life cycle, rows and pixels
// ---------------------------------------------------------------------------

TEST(Bmp, InitCutsSidesAt32768AndRefusesEmptyPages) {
  Bmp bmp;
  // A width over 32768 is cut to 32768 rather than refused, and every pixel, down to the last at
  // 32768 x 100 - 1, gets the fill colour.
  ASSERT_EQ(BmpInit(&bmp, 40000, 100, 0x11223344u), 1);
  EXPECT_EQ(bmp.width, 32768);
  EXPECT_EQ(bmp.height, 100);
  EXPECT_EQ(bmp.kind, 0);
  EXPECT_EQ(bmp.dc, nullptr);
  EXPECT_EQ(bmp.description, nullptr);
  EXPECT_EQ(bmp.pixels[0], 0x11223344u);
  EXPECT_EQ(bmp.pixels[32768 * 100 - 1], 0x11223344u);
  BmpRelease(&bmp);

  std::memset(&bmp, 0x5A, sizeof(bmp));  // whatever was there is cleared, not freed
  // A zero or negative side, or a null page, returns 0 and leaves the fields zeroed, so a refused
  // page looks like a released one.
  EXPECT_EQ(BmpInit(&bmp, 0, 10, kWhite), 0);
  EXPECT_EQ(bmp.pixels, nullptr);
  EXPECT_EQ(bmp.width, 0);
  EXPECT_EQ(bmp.height, 0);
  EXPECT_EQ(bmp.description, nullptr);
  EXPECT_EQ(BmpInit(&bmp, 10, -1, kWhite), 0);
  EXPECT_EQ(BmpInit(nullptr, 10, 10, kWhite), 0);

  EXPECT_EQ(BmpNew(0, 5, kWhite), nullptr);
  Bmp* fresh = BmpNew(3, 2, kWhite);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(BmpGetPixel(fresh, 2, 1), kWhite);
  BmpDelete(fresh);
  BmpDelete(nullptr);
}

TEST(Bmp, RowsAreCountedFromTheTopOverBottomUpMemory) {
  Bmp bmp;
  ASSERT_EQ(BmpInit(&bmp, 4, 3, kWhite), 1);
  // The buffer holds rows bottom-up: row y from the top starts at pixels + (height - 1 - y) x
  // width, so for 4 x 3 row 0 is at offset 8 and row 2 at offset 0.
  EXPECT_EQ(BmpGetRow(&bmp, 0), bmp.pixels + 2 * 4);
  EXPECT_EQ(BmpGetRow(&bmp, 2), bmp.pixels);
  EXPECT_EQ(BmpGetRow(&bmp, 3), nullptr);
  EXPECT_EQ(BmpGetRow(&bmp, -1), nullptr);
  EXPECT_EQ(BmpGetRow(nullptr, 0), nullptr);

  BmpSetPixel(&bmp, 1, 0, 0x01020304u);
  EXPECT_EQ(bmp.pixels[2 * 4 + 1], 0x01020304u);
  EXPECT_EQ(BmpGetPixel(&bmp, 1, 0), 0x01020304u);
  // Outside the page: 0, and writes change nothing.
  const int outside[][2] = {{4, 0}, {0, -1}, {-1, 0}, {0, 3}};
  for (const auto& p : outside) {
    EXPECT_EQ(BmpGetPixel(&bmp, p[0], p[1]), 0u);
    BmpSetPixel(&bmp, p[0], p[1], 0);
  }
  // Only index 9, that is (1, 0) as row 2 x 4 + 1, differs; the four writes outside the page left
  // every other pixel white.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bmp.pixels[i], i == 9 ? 0x01020304u : kWhite);

  BmpFill(&bmp, 0x00ABCDEFu);
  EXPECT_EQ(BmpGetPixel(&bmp, 3, 2), 0x00ABCDEFu);
  BmpFill(nullptr, 0);

  BmpRelease(&bmp);
  BmpRelease(&bmp);  // twice is harmless
  // Release frees the pixels but keeps width and height, so the lookups below rely on the null
  // pixel pointer, not on the sides.
  EXPECT_EQ(bmp.width, 4);
  EXPECT_EQ(bmp.height, 3);
  EXPECT_EQ(BmpGetRow(&bmp, 0), nullptr);
  EXPECT_EQ(BmpGetPixel(&bmp, 0, 0), 0u);
  BmpFill(&bmp, 0);  // no pixels: nothing
}

TEST(Bmp, BitsPerPixelOfEachKind) {
  // Kinds 0 to 3 map to 1, 8, 24 and 32 bits; any other kind, here 7 and -1, falls back to 1.
  const int table[][2] = {{0, 1}, {1, 8}, {2, 24}, {3, 32}, {7, 1}, {-1, 1}};
  for (const auto& k : table) EXPECT_EQ(BmpGetBitsPerPixel(k[0]), k[1]) << k[0];
}

// ---------------------------------------------------------------------------
// Device context
// ---------------------------------------------------------------------------

TEST(Bmp, TheDeviceContextDrawsOnThePagesOwnPixels) {
  Bmp page;
  ASSERT_EQ(BmpInit(&page, 50, 40, kWhite), 1);
  // A diagonal of distinct pixels, so that any clearing or reordering while the context is created
  // would show in the comparison below.
  for (int y = 0; y < 40; ++y) BmpSetPixel(&page, y, y, 0xFF000000u | uint32_t(y));
  const std::vector<uint32_t> before(page.pixels, page.pixels + 50 * 40);

  ASSERT_EQ(BmpCreateDC(&page), 1);
  ASSERT_NE(page.dc, nullptr);
  ASSERT_NE(page.dib, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(page.pixels, page.pixels + 50 * 40), before);
  HDC dc = page.dc;
  uint32_t* pixels = page.pixels;
  EXPECT_EQ(BmpCreateDC(&page), 1);  // again: nothing changes
  EXPECT_EQ(page.dc, dc);
  EXPECT_EQ(page.pixels, pixels);

  cairo_t* cr = GdiGetCairo(page.dc);
  ASSERT_NE(cr, nullptr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 10, 5, 4, 3);
  cairo_fill(cr);
  for (int y = 0; y < 40; ++y) {
    for (int x = 10; x < 14; ++x) {
      bool inside = y >= 5 && y < 8;
      // before is in buffer order, so top-down y reads buffer row 39 - y; the mask leaves alpha
      // out of the comparison.
      uint32_t expected = inside ? 0u : before[size_t(39 - y) * 50 + size_t(x)] & 0xFFFFFF;
      EXPECT_EQ(BmpGetPixel(&page, x, y) & 0xFFFFFF, expected) << x << "," << y;
    }
  }
  // x = 14 is just right of the filled columns 10 to 13, and it keeps full white including alpha.
  EXPECT_EQ(BmpGetPixel(&page, 14, 5), kWhite);
  BmpRelease(&page);
  EXPECT_EQ(page.dc, nullptr);
  EXPECT_EQ(page.dib, nullptr);
  EXPECT_EQ(page.pixels, nullptr);
}

TEST(Bmp, BlitCopiesTheTopLeftAreaAndKeepsTheContext) {
  Bmp source, target;
  ASSERT_EQ(BmpInit(&source, 6, 5, kWhite), 1);
  ASSERT_EQ(BmpInit(&target, 10, 8, kWhite), 1);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) BmpSetPixel(&source, x, y, uint32_t(y * 10 + x));
  }
  ASSERT_EQ(BmpCreateDC(&target), 1);

  // Copies the source's top-left 2 x 3 to (3, 2): target (4, 3) gets source (1, 1), which holds 1
  // x 10 + 1 = 11.
  BmpBlitRect(target.dc, 3, 2, 2, 3, &source);  // makes the source's context
  EXPECT_NE(source.dc, nullptr);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      bool inside = x >= 3 && x < 5 && y >= 2 && y < 5;
      EXPECT_EQ(BmpGetPixel(&target, x, y), inside ? uint32_t((y - 2) * 10 + x - 3) : kWhite);
    }
  }
  // Direct pixel writes are what the next blit copies.
  BmpSetPixel(&source, 5, 4, 0x00C0FFEEu);
  // (5, 4) is the source's bottom-right corner; (6, 4) lies past the 6-pixel source width, so it
  // stays white.
  BmpBlit(target.dc, 0, 0, &source);  // the whole page
  EXPECT_EQ(BmpGetPixel(&target, 5, 4), 0x00C0FFEEu);
  EXPECT_EQ(BmpGetPixel(&target, 6, 4), kWhite);

  BmpFill(&target, kWhite);
  BmpBlitRect(target.dc, 0, 0, 0, 5, &source);  // width 0 copies nothing
  EXPECT_EQ(BmpGetPixel(&target, 0, 0), kWhite);

  // The screen does not exist here: nothing is drawn, nothing breaks.
  BmpBlit(nullptr, 0, 0, &source);
  EXPECT_NE(source.dc, nullptr);
  BmpBlit(target.dc, 0, 0, nullptr);

  BmpRelease(&source);
  // Once released the page has no pixels: the blit makes no context and BmpCreateDC returns 0.
  BmpBlit(target.dc, 0, 0, &source);  // released: left alone
  EXPECT_EQ(source.dc, nullptr);
  EXPECT_EQ(BmpCreateDC(&source), 0);
  BmpRelease(&target);
}

// ---------------------------------------------------------------------------
// The pixel budget
// ---------------------------------------------------------------------------

// In a child process, so that the process-wide count starts at zero.
TEST(BmpBudget, PagesBeyondTheBudgetAreRefusedUntilOthersAreReleased) {
  // The log may already hold this message from earlier runs, so only the increase is checked: one
  // for the refused BmpInit and one for the refused BmpNew.
  const int messagesBefore = CountOf(LogText(), "BmpInit: out of memory error");
  int status = kivotest::RunInChild([] {
    // Room for exactly three fax pages; each distinct return code marks the step that failed.
    setenv("KIVO_PIXEL_BUDGET", std::to_string(3 * kPageBytes).c_str(), 1);
    Bmp pages[4];
    for (int i = 0; i < 3; ++i) {
      if (BmpInit(&pages[i], 1728, 2338, kWhite) != 1) return 1;
    }
    if (BmpInit(&pages[3], 1728, 2338, kWhite) != 0) return 2;
    if (pages[3].width != 0 || pages[3].pixels != nullptr) return 3;
    if (BmpNew(1728, 2338, kWhite) != nullptr) return 4;
    // Freeing one page returns its share of the budget, so the fourth page now fits.
    BmpRelease(&pages[1]);
    if (BmpInit(&pages[3], 1728, 2338, kWhite) != 1) return 5;
    // A device context does not change what a page counts.
    if (BmpCreateDC(&pages[3]) != 1) return 6;
    BmpRelease(&pages[3]);
    // With pages 0 and 2 live and page 3, which had a context, released, page 1 fits again: the
    // context left nothing counted.
    if (BmpInit(&pages[1], 1728, 2338, kWhite) != 1) return 7;
    for (int i = 0; i < 3; ++i) BmpRelease(&pages[i]);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountOf(LogText(), "BmpInit: out of memory error"), messagesBefore + 2);
}

TEST(BmpBudget, TheBudgetIsExactAndTheDefaultRefusesA4GiBPage) {
  int status = kivotest::RunInChild([] {
    Bmp page;
    // The limit is inclusive: 1000 x 1000 x 4 = 4,000,000 bytes fits exactly, and one more row
    // (4,004,000) is refused.
    setenv("KIVO_PIXEL_BUDGET", std::to_string(1000 * 1000 * 4).c_str(), 1);
    if (BmpInit(&page, 1000, 1000, kWhite) != 1) return 1;
    BmpRelease(&page);
    if (BmpInit(&page, 1000, 1001, kWhite) != 0) return 2;
    // Unset, or not a plain positive number: the default of 2 GiB.
    for (const char* setting : {"", "lots", "0", "-5", "12x"}) {
      setenv("KIVO_PIXEL_BUDGET", setting, 1);
      // Under the 2 GiB default a 32768 x 32768 page needs 4 GiB and is refused, while 1000 x 1001
      // fits.
      if (BmpInit(&page, 32768, 32768, kWhite) != 0) return 3;
      if (BmpInit(&page, 1000, 1001, kWhite) != 1) return 4;
      BmpRelease(&page);
    }
    unsetenv("KIVO_PIXEL_BUDGET");
    if (BmpInit(&page, 32768, 32768, kWhite) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
