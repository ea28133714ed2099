// The drawing surface: DIB sections over memory in bottom-up rows, object
// selection rules, bit-block transfer with clipping and overlap, and cairo
// painting with the origin at the top-left pixel.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <vector>

#include "wingdi.h"
#include "winerror.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;

BITMAPINFO Header(LONG width, LONG height, WORD bits = 32) {
  BITMAPINFO info;
  std::memset(&info, 0, sizeof(info));
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// A memory context with a DIB section on its own pixel vector.
struct Surface {
  Surface(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h)) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint32_t(i);  // every pixel distinct
    dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info = Header(w, h);
    dib = CreateDIBSectionOnMemory(dc, &info, DIB_RGB_COLORS, pixels.data());
    previous = SelectObject(dc, dib);
  }
  ~Surface() {
    DeleteDC(dc);
    DeleteObject(dib);
  }
  // Pixel at column x of image row y counted from the top.
  uint32_t& At(int x, int y) { return pixels[size_t(height - 1 - y) * size_t(width) + size_t(x)]; }

  int width, height;
  std::vector<uint32_t> pixels;
  HDC dc = nullptr;
  HBITMAP dib = nullptr;
  HGDIOBJ previous = nullptr;
};

TEST(WinGdi, ADibSectionUsesBottomUpRowsAndZeroedMemoryOfItsOwn) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  BITMAPINFO info = Header(3, 2);
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(dib, nullptr);
  ASSERT_NE(bits, nullptr);
  auto* px = static_cast<uint32_t*>(bits);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px[i], 0u);
  HGDIOBJ stock = SelectObject(dc, dib);
  ASSERT_NE(stock, HGDI_ERROR);
  ASSERT_NE(stock, nullptr);  // the context's default bitmap comes back
  cairo_t* cr = GdiGetCairo(dc);
  ASSERT_NE(cr, nullptr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, 0, 0, 3, 1);  // the top row
  cairo_fill(cr);
  EXPECT_EQ(px[3] & 0xFFFFFF, 0xFFFFFFu);  // memory holds the bottom row first
  EXPECT_EQ(px[0], 0u);
  EXPECT_EQ(SelectObject(dc, stock), dib);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_TRUE(DeleteObject(dib));
}

TEST(WinGdi, RefusesShapesItDoesNotMake) {
  const struct {
    BITMAPINFO info;
    HANDLE section;
  } cases[] = {
      {Header(4, 4, 24), nullptr}, {Header(4, -4), nullptr}, {Header(0, 4), nullptr},
      {Header(4, 4), reinterpret_cast<HANDLE>(1)},
  };
  for (const auto& c : cases) {
    void* bits = reinterpret_cast<void*>(1);
    SetLastError(0);
    EXPECT_EQ(CreateDIBSection(nullptr, &c.info, DIB_RGB_COLORS, &bits, c.section, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  BITMAPINFO info = Header(4, 4);
  EXPECT_EQ(CreateDIBSectionOnMemory(nullptr, &info, DIB_RGB_COLORS, nullptr), nullptr);
}

TEST(WinGdi, ABitmapLivesInOneContextAndIsDeletedOnlyWhenFree) {
  Surface a(4, 4);
  HDC other = CreateCompatibleDC(a.dc);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(SelectObject(other, a.dib), HGDI_ERROR);
  EXPECT_FALSE(DeleteObject(a.dib));  // still selected into a.dc
  EXPECT_TRUE(DeleteDC(other));
  EXPECT_FALSE(DeleteDC(other));  // a stale handle is refused, not followed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SelectObject(a.dc, nullptr), HGDI_ERROR);
  EXPECT_FALSE(DeleteObject(nullptr));
  EXPECT_FALSE(BitBlt(a.dc, 0, 0, 1, 1, other, 0, 0, SRCCOPY));
}

TEST(WinGdi, TheScreenDoesNotExist) {
  SetLastError(0);
  EXPECT_EQ(CreateDCA("DISPLAY", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(WinGdi, BitBltCopiesRowsByTopLeftCoordinates) {
  Surface from(5, 4), to(6, 5);
  std::fill(to.pixels.begin(), to.pixels.end(), kWhite);
  ASSERT_TRUE(BitBlt(to.dc, 2, 1, 3, 2, from.dc, 1, 2, SRCCOPY));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      uint32_t expected = inside ? from.At(x - 2 + 1, y - 1 + 2) : kWhite;
      EXPECT_EQ(to.At(x, y), expected) << x << "," << y;
    }
  }
  EXPECT_FALSE(BitBlt(to.dc, 0, 0, 1, 1, from.dc, 0, 0, 0x00EE0086u));  // only SRCCOPY
}

// Clipping against both bitmaps, by hand-worked cases: the copied part is
// where the destination rectangle and the shifted source both exist.
TEST(WinGdi, BitBltClipsToBothBitmaps) {
  const struct {
    int x, y, w, h, xs, ys;
    int copiedX0, copiedY0, copiedX1, copiedY1;  // destination area written, exclusive end
  } cases[] = {
      {-2, -1, 4, 3, 0, 0, 0, 0, 2, 2},       // destination starts left of and above the bitmap
      {1, 1, 10, 10, 0, 0, 1, 1, 4, 3},       // runs past the destination's right and bottom
      {0, 0, 4, 3, -1, -2, 1, 2, 4, 3},       // source starts outside: its part is not drawn
      {0, 0, 4, 3, 2, 1, 0, 0, 2, 2},         // source runs past its right and bottom
      {0, 0, 0, 3, 0, 0, 0, 0, 0, 0},         // nothing to copy
      {5, 0, 2, 2, 0, 0, 0, 0, 0, 0},         // entirely outside
  };
  for (const auto& c : cases) {
    Surface from(4, 3), to(4, 3);
    std::fill(to.pixels.begin(), to.pixels.end(), kWhite);
    ASSERT_TRUE(BitBlt(to.dc, c.x, c.y, c.w, c.h, from.dc, c.xs, c.ys, SRCCOPY));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        bool copied = x >= c.copiedX0 && x < c.copiedX1 && y >= c.copiedY0 && y < c.copiedY1;
        uint32_t expected = copied ? from.At(x - c.x + c.xs, y - c.y + c.ys) : kWhite;
        EXPECT_EQ(to.At(x, y), expected) << "case " << c.x << "," << c.y << " at " << x << "," << y;
      }
    }
  }
}

// Within one bitmap the result must be as if the source were copied first.
TEST(WinGdi, BitBltWithinOneBitmapMovesOverlappingAreasIntact) {
  const struct {
    int x, y, xs, ys;
  } moves[] = {{0, 1, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}, {2, 3, 1, 1}, {1, 1, 2, 3}};
  for (const auto& m : moves) {
    Surface s(7, 8);
    Surface snapshot(7, 8);  // the same distinct values
    ASSERT_TRUE(BitBlt(s.dc, m.x, m.y, 5, 5, s.dc, m.xs, m.ys, SRCCOPY));
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 7; ++x) {
        bool inside = x >= m.x && x < m.x + 5 && y >= m.y && y < m.y + 5;
        uint32_t expected = inside ? snapshot.At(x - m.x + m.xs, y - m.y + m.ys) : snapshot.At(x, y);
        ASSERT_EQ(s.At(x, y), expected) << "move " << m.xs << "," << m.ys << " -> " << m.x << ","
                                        << m.y << " at " << x << "," << y;
      }
    }
  }
}

TEST(WinGdi, CairoDrawsOnThePixelsWithoutAntialiasing) {
  Surface s(40, 30);
  std::fill(s.pixels.begin(), s.pixels.end(), kWhite);
  cairo_t* cr = GdiGetCairo(s.dc);
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(GdiGetCairo(s.dc), cr);  // one painter per selection
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 2, 1, 3, 2);
  cairo_fill(cr);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      ASSERT_EQ(s.At(x, y) & 0xFFFFFF, inside ? 0u : 0xFFFFFFu) << x << "," << y;
    }
  }
  // Slanted edges and curves: only pure black and pure white, no grey.
  cairo_arc(cr, 25, 15, 9.3, 0, 6.28);
  cairo_move_to(cr, 0, 29);
  cairo_line_to(cr, 39, 3);
  cairo_set_line_width(cr, 1.7);
  cairo_stroke(cr);
  int black = 0;
  for (uint32_t p : s.pixels) {
    uint32_t rgb = p & 0xFFFFFF;
    ASSERT_TRUE(rgb == 0 || rgb == 0xFFFFFF) << std::hex << p;
    black += rgb == 0;
  }
  EXPECT_GT(black, 6 + 40);
  // Pixels written behind cairo's back are what a transfer copies.
  s.At(39, 29) = 0x00123456u;
  Surface to(40, 30);
  ASSERT_TRUE(BitBlt(to.dc, 0, 0, 40, 30, s.dc, 0, 0, SRCCOPY));
  EXPECT_EQ(to.pixels, s.pixels);
}

TEST(WinGdi, CairoRefusesBitmapsWiderThanItCanDraw) {
  Surface wide(32768, 1);
  EXPECT_EQ(GdiGetCairo(wide.dc), nullptr);
  HDC plain = CreateCompatibleDC(nullptr);
  EXPECT_EQ(GdiGetCairo(plain), nullptr);  // only the stock bitmap
  DeleteDC(plain);
}

}  // namespace
