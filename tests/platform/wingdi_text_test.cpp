// Fonts, text and rectangles on a memory device context. The glyphs are
// judged against ImageMagick drawing the same Liberation face at the same
// pixel size without antialiasing (the ink must cover the same box); the
// rest against the rules of the drawing calls: the opaque cell, alignment,
// clipping, measuring, mnemonic marks, line breaks, the ANSI code page, and
// the life of a font selected into contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "winerror.h"
#include "wingdi.h"

namespace {

constexpr uint32_t kGrey = 0xFF808080u;  // a page colour no drawing call makes

struct Box {
  int x0, y0, x1, y1;  // inclusive; x1 < x0 when empty
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
};

// A page of one colour with a memory context drawing on it.
struct Page {
  Page(int w, int h, uint32_t fill = kGrey) : width(w), height(h), pixels(size_t(w) * h, fill) {
    dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info;
    std::memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    dib = CreateDIBSectionOnMemory(dc, &info, DIB_RGB_COLORS, pixels.data());
    SelectObject(dc, dib);
  }
  ~Page() {
    DeleteDC(dc);
    DeleteObject(dib);
  }
  uint32_t At(int x, int y) const { return pixels[size_t(height - 1 - y) * width + x] & 0xFFFFFF; }
  // The box of pixels whose colour is `colour` (0xRRGGBB).
  Box Find(uint32_t colour) const {
    Box b{width, height, -1, -1};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (At(x, y) == colour) {
          b.x0 = std::min(b.x0, x);
          b.y0 = std::min(b.y0, y);
          b.x1 = std::max(b.x1, x);
          b.y1 = std::max(b.y1, y);
        }
    return b;
  }
  Box Ink() const { return Find(0x000000); }
  // Pixels that are neither the page colour nor pure black or white.
  int Others() const {
    int n = 0;
    for (uint32_t p : pixels) {
      const uint32_t c = p & 0xFFFFFF;
      n += c != 0 && c != 0xFFFFFF && c != (kGrey & 0xFFFFFF);
    }
    return n;
  }
  bool Untouched() const {
    for (uint32_t p : pixels)
      if (p != kGrey) return false;
    return true;
  }

  int width, height;
  std::vector<uint32_t> pixels;
  HDC dc;
  HBITMAP dib;
};

LOGFONTA Font(LONG height, LONG weight, const char* face, BYTE pitchAndFamily = 0, BYTE italic = 0) {
  LOGFONTA lf = {};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfItalic = italic;
  lf.lfPitchAndFamily = pitchAndFamily;
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return lf;
}

// Selects a new font into the page's context; the context keeps it alive.
void UseFont(Page& page, const LOGFONTA& lf) {
  HFONT font = CreateFontIndirectA(&lf);
  ASSERT_NE(font, nullptr);
  ASSERT_NE(SelectObject(page.dc, font), HGDI_ERROR);
  ASSERT_TRUE(DeleteObject(font));
}

int Draw(Page& page, int x, int y, const char* text, UINT flags) {
  RECT r;
  SetRect(&r, x, y, x, y);
  return DrawTextA(page.dc, text, -1, &r, flags | DT_NOCLIP);
}

RECT Measure(Page& page, const char* text, UINT flags = 0) {
  RECT r;
  SetRect(&r, 0, 0, 0, 0);
  EXPECT_GT(DrawTextA(page.dc, text, -1, &r, flags | DT_CALCRECT), 0) << text;
  return r;
}

// The size of the ink of a text as ImageMagick draws it with the font file
// at em pixels, without antialiasing.
Box ImageMagickInk(const std::string& fontFile, int em, const std::string& utf8) {
  kivotest::ProgramResult r = kivotest::RunProgram(
      "/usr/bin/convert",
      {"-font", kivotest::kFontFolder + fontFile, "-density", "72", "-pointsize",
       std::to_string(em),
       "+antialias", "label:" + utf8, "-trim", "-format", "%w %h", "info:"},
      kivotest::BaseEnvironment());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  int w = 0, h = 0;
  sscanf(r.out.c_str(), "%d %d", &w, &h);
  return Box{0, 0, w - 1, h - 1};
}

// ---------------------------------------------------------------------------
// Faces and glyphs
// ---------------------------------------------------------------------------

TEST(WinGdiText, FacesAreTheLiberationTwinsDrawnInBlackAndWhite) {
  const struct {
    LOGFONTA font;
    const char* text;  // ANSI code page
    const char* fontFile;
    const char* utf8;
  } cases[] = {
      {Font(-40, 500, "Arial", 0x22), "Faxsendebericht", "LiberationSans-Regular.ttf",
       "Faxsendebericht"},
      {Font(-40, 500, "Arial", 0x22), "\xDC" "bertragung: Aufl\xF6sung", "LiberationSans-Regular.ttf",
       "\xC3\x9C" "bertragung: Aufl\xC3\xB6sung"},
      {Font(-40, 700, "Arial"), "Faxsendebericht", "LiberationSans-Bold.ttf", "Faxsendebericht"},
      {Font(-28, 400, "Arial", 0, 1), "Verbindungsabbau", "LiberationSans-Italic.ttf",
       "Verbindungsabbau"},
      {Font(-32, 700, "Terminal", FIXED_PITCH), "04.03.2026 09:05 2/3", "LiberationMono-Bold.ttf",
       "04.03.2026 09:05 2/3"},
      {Font(-20, 400, "Courier New"), "Seite 1", "LiberationMono-Regular.ttf", "Seite 1"},
      {Font(-24, 400, "Lucida", FF_MODERN), "fixed", "LiberationMono-Regular.ttf", "fixed"},
      // Windows-1252 beyond Latin-1: the euro sign.
      {Font(-30, 400, "Arial"), "\x80 5", "LiberationSans-Regular.ttf", "\xE2\x82\xAC 5"},
  };
  for (const auto& c : cases) {
    Page page(900, 120, 0xFFFFFFFFu);
    UseFont(page, c.font);
    ASSERT_GT(Draw(page, 10, 10, c.text, DT_NOPREFIX), 0) << c.text;
    const Box ink = page.Ink();
    const Box want = ImageMagickInk(c.fontFile, static_cast<int>(-c.font.lfHeight), c.utf8);
    // Whole-pixel advances may add up to a pixel or two over a line; another
    // face or size would be off by far more.
    EXPECT_NEAR(ink.Width(), want.Width(), 1 + want.Width() / 100) << c.text;
    EXPECT_NEAR(ink.Height(), want.Height(), 1) << c.text;
    EXPECT_EQ(page.Others(), 0) << c.text << ": grey edges on a fax page";
  }
}

TEST(WinGdiText, FixedFacesGiveEveryCharacterOneWidth) {
  Page page(100, 100);
  UseFont(page, Font(-32, 700, "Terminal", FIXED_PITCH));
  EXPECT_EQ(Measure(page, "iiii").right, Measure(page, "WWWW").right);
  UseFont(page, Font(-32, 700, "Arial"));
  EXPECT_LT(Measure(page, "iiii").right, Measure(page, "WWWW").right);
}

TEST(WinGdiText, APositiveHeightIsTheCellHeightANegativeOneTheCharacterHeight) {
  Page page(100, 100);
  for (int height : {20, 46, 60}) {
    UseFont(page, Font(height, 400, "Arial"));
    EXPECT_NEAR(Measure(page, "Hg").bottom, height, 1) << height;
    // The character height leaves room for the accents and descenders.
    UseFont(page, Font(-height, 400, "Arial"));
    EXPECT_GT(Measure(page, "Hg").bottom, height) << height;
  }
}

// ---------------------------------------------------------------------------
// Where the faces come from
// ---------------------------------------------------------------------------

// The lines of drawtext_helper draw (one per face) under env; with a
// replacement for the font folder when `fonts` is given. Empty when no
// private font folder can be had.
std::vector<std::string> DrawEachFace(const std::vector<std::string>& env,
                                      const std::string& fonts = "") {
  std::vector<std::string> args = {"draw"};
  if (!fonts.empty()) args = {"draw-with-fonts", kivotest::kFontFolder, fonts};
  const kivotest::ProgramResult r =
      kivotest::RunProgram(kivotest::TestBinDir() + "/drawtext_helper", args, env);
  if (r.exitCode == 77) return {};
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  EXPECT_EQ(lines.size(), 8u) << r.out;
  return lines;
}

// The drawing takes nothing from the machine's font configuration: one
// that puts another face in every place and draws it unhinted and in
// artificial bold changes no pixel of any face.
TEST(WinGdiText, TheMachinesFontSettingsChangeNoDrawing) {
  const std::vector<std::string> ordinary = DrawEachFace(kivotest::BaseEnvironment());
  for (const std::string& line : ordinary) {
    int drawn = 0, black = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d %*d %d", &drawn, &black), 2) << line;
    EXPECT_GT(drawn, 0) << line;
    EXPECT_GT(black, 100) << line;
  }
  const std::string dir = kivotest::FreshDir();
  kivotest::WriteFile(dir + "/fonts.conf",
                      "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                      "<fontconfig>\n"
                      "  <dir>" + std::string(kivotest::kFontFolder) + "</dir>\n"
                      "  <match target=\"pattern\">\n"
                      "    <edit name=\"family\" mode=\"assign\" binding=\"strong\">"
                      "<string>Liberation Serif</string></edit>\n"
                      "  </match>\n"
                      "  <match target=\"font\">\n"
                      "    <edit name=\"hinting\" mode=\"assign\"><bool>false</bool></edit>\n"
                      "    <edit name=\"embolden\" mode=\"assign\"><bool>true</bool></edit>\n"
                      "  </match>\n"
                      "</fontconfig>\n");
  std::vector<std::string> env = kivotest::BaseEnvironment();
  env.push_back("FONTCONFIG_FILE=" + dir + "/fonts.conf");
  EXPECT_EQ(DrawEachFace(env), ordinary);
}

// A font file that is missing, or is no font, or holds another face is no
// cue to take another face: no text is drawn in any face, and the event log
// names the file. The file here is one no text of the programs uses.
TEST(WinGdiText, WithoutOneOfItsFontFilesNoTextIsDrawn) {
  const std::string kFile = "LiberationSans-BoldItalic.ttf";
  const struct {
    const char* what;
    const char* content;  // of kFile, when not NULL
    const char* copyOf;   // the font file kFile is a copy of, when not NULL
  } cases[] = {{"missing", nullptr, nullptr},
               {"no font", "not a font\n", nullptr},
               {"another face", nullptr, "LiberationSerif-Regular.ttf"}};
  for (const auto& c : cases) {
    const std::string dir = kivotest::FreshDir(c.what), fonts = dir + "/fonts";
    std::filesystem::create_directory(fonts);
    for (const std::string& name : kivotest::ListDir(kivotest::kFontFolder))
      if (name != kFile) kivotest::CopyInto(kivotest::kFontFolder + name, fonts);
    if (c.content != nullptr) kivotest::WriteFile(fonts + "/" + kFile, c.content);
    if (c.copyOf != nullptr)
      std::filesystem::copy_file(kivotest::kFontFolder + std::string(c.copyOf), fonts + "/" + kFile);
    const std::string events = dir + "/events.txt";
    std::vector<std::string> env;
    for (const std::string& e : kivotest::BaseEnvironment())
      if (e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);
    env.push_back("KIVO_EVENTLOG_FILE=" + events);
    const std::vector<std::string> lines = DrawEachFace(env, fonts);
    if (lines.empty()) GTEST_SKIP() << "no private font folder can be had";
    for (const std::string& line : lines) {
      int drawn = -1, black = -1;
      unsigned long error = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%d %lu %d", &drawn, &error, &black), 3)
          << c.what << ": " << line;
      EXPECT_EQ(drawn, 0) << c.what << ": " << line;
      EXPECT_EQ(error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND)) << c.what << ": " << line;
      EXPECT_EQ(black, 0) << c.what << ": " << line;
    }
    const std::string logged = kivotest::ReadFile(events);
    EXPECT_NE(logged.find(kivotest::kFontFolder + kFile), std::string::npos)
        << c.what << ": " << logged;
    EXPECT_NE(logged.find("fonts-liberation"), std::string::npos) << c.what << ": " << logged;
  }
}

// ---------------------------------------------------------------------------
// Where text goes
// ---------------------------------------------------------------------------

TEST(WinGdiText, EachLineCoversItsCellWithWhiteAtTheAlignedPlace) {
  const int x = 400, y = 30;
  const struct {
    UINT flags;
    int cellLeft;  // as a function of the text width w, below
  } cases[] = {{DT_LEFT, 0}, {DT_RIGHT, -2}, {DT_CENTER, -1}};
  for (const auto& c : cases) {
    Page page(800, 120);
    UseFont(page, Font(-40, 500, "Arial", 0x22));
    const RECT size = Measure(page, "Faxsendebericht");
    const int w = size.right, h = size.bottom;
    EXPECT_EQ(Draw(page, x, y, "Faxsendebericht", c.flags | DT_NOPREFIX), h);
    const int left = c.cellLeft == 0 ? x : c.cellLeft == -2 ? x - w : x + (0 - w) / 2;
    // The cell: ink and white background, nothing else changed anywhere.
    Box touched{page.width, page.height, -1, -1};
    for (int py = 0; py < page.height; ++py)
      for (int px = 0; px < page.width; ++px)
        if (page.At(px, py) != (kGrey & 0xFFFFFF)) {
          touched.x0 = std::min(touched.x0, px);
          touched.y0 = std::min(touched.y0, py);
          touched.x1 = std::max(touched.x1, px);
          touched.y1 = std::max(touched.y1, py);
        }
    EXPECT_EQ(touched.x0, left) << c.flags;
    EXPECT_EQ(touched.x1, left + w - 1) << c.flags;
    EXPECT_EQ(touched.y0, y) << c.flags;
    EXPECT_EQ(touched.y1, y + h - 1) << c.flags;
    for (int py = y; py < y + h; ++py)
      for (int px = left; px < left + w; ++px)
        ASSERT_TRUE(page.At(px, py) == 0 || page.At(px, py) == 0xFFFFFF) << c.flags;
    EXPECT_GT(page.Ink().Width(), w * 9 / 10);
  }
}

TEST(WinGdiText, WithoutNoClipNothingIsDrawnOutsideTheRectangle) {
  Page page(600, 100);
  UseFont(page, Font(-40, 500, "Arial"));
  RECT r;
  SetRect(&r, 100, 10, 130, 60);
  EXPECT_GT(DrawTextA(page.dc, "Faxsendebericht", -1, &r, DT_NOPREFIX), 0);
  const Box touched = page.Find(0xFFFFFF);
  EXPECT_GE(touched.x0, 100);
  EXPECT_LE(touched.x1, 129);
  EXPECT_GE(page.Ink().x0, 100);
  EXPECT_LE(page.Ink().x1, 129);
  // The same with DT_NOCLIP runs past the right edge.
  EXPECT_GT(DrawTextA(page.dc, "Faxsendebericht", -1, &r, DT_NOPREFIX | DT_NOCLIP), 0);
  EXPECT_GT(page.Ink().x1, 200);
}

TEST(WinGdiText, MeasuringDrawsNothingAndCountsLines) {
  Page page(300, 300);
  UseFont(page, Font(-20, 400, "Arial"));
  RECT one;
  SetRect(&one, 5, 7, 5, 7);
  const int cell = DrawTextA(page.dc, "ab", -1, &one, DT_CALCRECT);
  ASSERT_GT(cell, 0);
  EXPECT_EQ(one.left, 5);
  EXPECT_EQ(one.top, 7);
  EXPECT_EQ(one.bottom, 7 + cell);
  EXPECT_EQ(one.right - one.left, Measure(page, "ab").right);
  const struct {
    const char* text;
    UINT flags;
    int lines;
    const char* widest;
  } cases[] = {{"ab\ncdef", 0, 2, "cdef"},
               {"ab\r\ncd\nlongest", 0, 3, "longest"},
               {"ab\ncdef", DT_SINGLELINE, 1, nullptr},
               {"", 0, 1, ""}};
  for (const auto& c : cases) {
    const RECT r = Measure(page, c.text, c.flags);
    EXPECT_EQ(r.bottom, cell * c.lines) << c.text;
    if (c.widest) {
      EXPECT_EQ(r.right, Measure(page, c.widest).right) << c.text;
    }
  }
  // Only the length given is taken.
  RECT part;
  SetRect(&part, 0, 0, 0, 0);
  DrawTextA(page.dc, "abXYZ", 2, &part, DT_CALCRECT);
  EXPECT_EQ(part.right, Measure(page, "ab").right);
  EXPECT_TRUE(page.Untouched());
}

TEST(WinGdiText, AnAmpersandMarksTheNextCharacterUnlessNoPrefixIsAsked) {
  Page page(600, 100);
  UseFont(page, Font(-30, 400, "Arial"));
  EXPECT_EQ(Measure(page, "&Menu").right, Measure(page, "Menu").right);
  EXPECT_EQ(Measure(page, "a&&b").right, Measure(page, "a&b", DT_NOPREFIX).right);
  EXPECT_GT(Measure(page, "&Menu", DT_NOPREFIX).right, Measure(page, "Menu").right);

  // The marked character is underlined: a black row under the baseline as
  // wide as the M, which no plain drawing of the word has.
  Page plain(600, 100), marked(600, 100);
  UseFont(plain, Font(-30, 400, "Arial"));
  UseFont(marked, Font(-30, 400, "Arial"));
  Draw(plain, 10, 10, "Menu", 0);
  Draw(marked, 10, 10, "&Menu", 0);
  const int mWidth = Measure(plain, "M").right;
  int extraRow = -1;
  for (int y = 0; y < 100 && extraRow < 0; ++y) {
    int black = 0, blackBefore = 0;
    for (int x = 0; x < 600; ++x) {
      black += marked.At(x, y) == 0;
      blackBefore += plain.At(x, y) == 0;
    }
    if (black > blackBefore) extraRow = y;
  }
  ASSERT_GE(extraRow, 0);
  int first = 600, last = -1;
  for (int x = 0; x < 600; ++x)
    if (marked.At(x, extraRow) == 0 && plain.At(x, extraRow) != 0) {
      first = std::min(first, x);
      last = std::max(last, x);
    }
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last - first + 1, mWidth);
  EXPECT_GT(extraRow, plain.Ink().y1 - 10);  // below the letters' baseline
}

// ---------------------------------------------------------------------------
// Fonts as objects
// ---------------------------------------------------------------------------

TEST(WinGdiText, AFontLivesWhileAContextHoldsIt) {
  Page page(400, 100), other(400, 100);
  LOGFONTA lf = Font(-30, 700, "Arial");
  HFONT font = CreateFontIndirectA(&lf);
  ASSERT_NE(font, nullptr);
  HGDIOBJ stock = SelectObject(page.dc, font);
  ASSERT_NE(stock, HGDI_ERROR);
  ASSERT_NE(stock, nullptr);
  ASSERT_NE(SelectObject(other.dc, font), HGDI_ERROR);  // in two contexts at once
  EXPECT_TRUE(DeleteObject(font));
  // Still drawn with the bold font after its handle is gone.
  Page reference(400, 100);
  UseFont(reference, Font(-30, 700, "Arial"));
  EXPECT_EQ(Measure(page, "Fax").right, Measure(reference, "Fax").right);
  Draw(other, 5, 5, "Fax", 0);
  Draw(reference, 5, 5, "Fax", 0);
  EXPECT_EQ(other.pixels, reference.pixels);
  // The stock font comes back and draws too.
  EXPECT_EQ(SelectObject(other.dc, stock) != HGDI_ERROR, true);
  EXPECT_GT(Draw(other, 5, 50, "Fax", 0), 0);
  EXPECT_NE(Measure(other, "Fax").right, Measure(reference, "Fax").right);
  EXPECT_TRUE(DeleteObject(stock));  // stock objects stay
}

TEST(WinGdiText, RefusedCallsDrawNothing) {
  LOGFONTA huge = Font(-40000, 400, "Arial");
  EXPECT_EQ(CreateFontIndirectA(&huge), nullptr);
  EXPECT_EQ(CreateFontIndirectA(nullptr), nullptr);
  Page page(100, 50);
  RECT r;
  SetRect(&r, 0, 0, 50, 20);
  EXPECT_EQ(DrawTextA(page.dc, "x", -1, &r, 0x10 /* word breaks: not offered */), 0);
  EXPECT_EQ(DrawTextA(page.dc, nullptr, -1, &r, 0), 0);
  EXPECT_EQ(DrawTextA(page.dc, "x", -1, nullptr, 0), 0);
  HDC bare = CreateCompatibleDC(nullptr);  // no bitmap to draw on
  EXPECT_EQ(DrawTextA(bare, "x", -1, &r, 0), 0);
  EXPECT_FALSE(Rectangle(bare, 0, 0, 5, 5));
  EXPECT_EQ(GetDeviceCaps(bare, HORZRES), 0);
  EXPECT_EQ(SetGraphicsMode(bare, GM_ADVANCED), GM_COMPATIBLE);
  XFORM identity = {1, 0, 0, 1, 0, 0};
  EXPECT_FALSE(SetWorldTransform(bare, &identity));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  DeleteDC(bare);
  EXPECT_TRUE(page.Untouched());
  EXPECT_EQ(CreateDCA("WINSPOOL", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(CreateDCA("PLOTTER", "x", nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------

TEST(WinGdiText, ARectangleIsABlackOutlineAroundWhiteUpToItsRightAndBottomEdge) {
  const struct {
    int l, t, r, b;
    Box box;  // what it covers
  } cases[] = {{10, 10, 20, 15, {10, 10, 19, 14}},
               {20, 15, 10, 10, {10, 10, 19, 14}},  // corners given the other way round
               {5, 5, 7, 30, {5, 5, 6, 29}},        // too thin for an inside
               {-10, -10, 3, 3, {0, 0, 2, 2}}};      // clipped by the page
  for (const auto& c : cases) {
    Page page(40, 40);
    ASSERT_TRUE(Rectangle(page.dc, c.l, c.t, c.r, c.b));
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool inside = x >= c.box.x0 && x <= c.box.x1 && y >= c.box.y0 && y <= c.box.y1;
        const int left = std::min(c.l, c.r), top = std::min(c.t, c.b);
        const int right = std::max(c.l, c.r) - 1, bottom = std::max(c.t, c.b) - 1;
        const bool edge = x == left || x == right || y == top || y == bottom;
        const uint32_t want = !inside ? (kGrey & 0xFFFFFF) : edge ? 0x000000 : 0xFFFFFF;
        ASSERT_EQ(page.At(x, y), want) << c.l << "," << c.t << " at " << x << "," << y;
      }
  }
}

}  // namespace
