// PNG reading of every colour type, from files encoded here by hand, and of
// interlaced files ImageMagick writes; the preview writer judged by pngcheck
// and by libpng's own simplified reader: size by the whole reduction factor,
// block averages, the Software text, and no file left behind when writing
// fails.
#include "png.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats_fixtures.h"
#include "testsupport.h"

namespace {

struct Expected {
  uint8_t b, g, r, a;
};

// Reads path and compares every pixel with want (left to right, top down).
void ExpectPicture(const std::string& path, int width, int height, const std::vector<Expected>& want) {
  Bmp dummy;
  Bmp* page = &dummy;  // must be replaced by the reader
  ASSERT_EQ(PNGReadFile(&page, path.c_str()), 1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->width, width);
  EXPECT_EQ(page->height, height);
  EXPECT_EQ(page->kind, 0);
  EXPECT_EQ(page->description, nullptr);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(BmpGetRow(page, y));
    for (int x = 0; x < width; ++x) {
      const Expected& e = want[static_cast<size_t>(y) * width + x];
      const uint8_t* p = row + 4 * x;
      EXPECT_TRUE(p[0] == e.b && p[1] == e.g && p[2] == e.r && p[3] == e.a)
          << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
          << " " << int(p[3]);
    }
  }
  BmpRelease(page);
  std::free(page);
}

TEST(PngReader, EveryColourTypeBecomesEightBitBgra) {
  std::string dir = kivotest::FreshDir();
  struct Case {
    const char* name;
    std::string file;
    int width, height;
    std::vector<Expected> pixels;
  };
  std::vector<Case> cases;
  // Grey, 8 bits: B = G = R = grey, A = 255.
  cases.push_back({"grey", fx::EncodePng(3, 1, 8, 0, {std::string("\x00\x80\xFF", 3)}), 3, 1,
                   {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}});
  // Grey with alpha keeps its alpha.
  cases.push_back({"grey+alpha", fx::EncodePng(2, 1, 8, 4, {std::string("\x10\x20\xF0\x00", 4)}), 2, 1,
                   {{0x10, 0x10, 0x10, 0x20}, {0xF0, 0xF0, 0xF0, 0}}});
  // Palette with transparency: expanded to colour with alpha.
  cases.push_back({"palette+tRNS",
                   fx::EncodePng(3, 1, 8, 3, {std::string("\x00\x01\x02", 3)},
                                 std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9),
                                 std::string("\x80\x00", 2)),
                   3, 1, {{0, 0, 255, 0x80}, {0, 255, 0, 0}, {255, 0, 0, 255}}});
  // 16 bits a sample: the high byte stays.
  cases.push_back({"rgb16", fx::EncodePng(1, 2, 16, 2, {std::string("\x12\x34\x56\x78\x9A\xBC", 6),
                                                        std::string("\xFF\xFF\x00\x01\x80\x00", 6)}),
                   1, 2, {{0x9A, 0x56, 0x12, 255}, {0x80, 0x00, 0xFF, 255}}});
  // 1 bit grey: expanded to 0 and 255; the first pixel is the high bit.
  cases.push_back({"grey1", fx::EncodePng(10, 1, 1, 0, {std::string("\xA0\x40", 2)}), 10, 1,
                   {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255},
                    {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                    {0, 0, 0, 255}, {255, 255, 255, 255}}});
  // Colour, and colour with alpha, 8 bits.
  cases.push_back({"rgb", fx::EncodePng(1, 1, 8, 2, {std::string("\x01\x02\x03", 3)}), 1, 1, {{3, 2, 1, 255}}});
  cases.push_back({"rgba", fx::EncodePng(1, 1, 8, 6, {std::string("\x01\x02\x03\x04", 4)}), 1, 1, {{3, 2, 1, 4}}});
  // Two rows: the top row of the file is image row 0.
  cases.push_back({"rows", fx::EncodePng(1, 2, 8, 0, {std::string("\x11", 1), std::string("\x22", 1)}), 1, 2,
                   {{0x11, 0x11, 0x11, 255}, {0x22, 0x22, 0x22, 255}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".png";
    kivotest::WriteFile(path, c.file);
    ASSERT_EQ(fx::Tool("pngcheck", {path}).exitCode, 0) << "fixture not valid: " << c.name;
    ExpectPicture(path, c.width, c.height, c.pixels);
  }
}

// The pixels of a page as B, G, R, A bytes, top row first.
std::string PageBytes(const Bmp& page) {
  std::string bytes;
  for (int y = 0; y < page.height; ++y)
    bytes.append(reinterpret_cast<const char*>(BmpGetRow(&page, y)), static_cast<size_t>(page.width) * 4);
  return bytes;
}

// ImageMagick writes one picture of odd size, so that every pass of the
// interlacing ends in a partial block, interlaced and not, in several
// colour types; both read the same, and in full colour as the picture is.
TEST(PngReader, AnInterlacedPictureReadsAsTheSamePictureNotInterlaced) {
  const std::string dir = kivotest::FreshDir();
  const int w = 37, h = 23;
  std::vector<std::string> rows;
  std::string bgra;  // the picture as the page holds it
  for (int y = 0; y < h; ++y) {
    std::string row;
    for (int x = 0; x < w; ++x) {
      const uint32_t v = fx::Hash(static_cast<uint32_t>(y * 64 + x));
      const char r = static_cast<char>(v), g = static_cast<char>(v >> 8), b = static_cast<char>(v >> 16);
      const char a = static_cast<char>(1 + (v >> 24) % 255);  // never fully transparent
      row += std::string{r, g, b, a};
      bgra += std::string{b, g, r, a};
    }
    rows.push_back(row);
  }
  const std::string source = dir + "/source.png";
  kivotest::WriteFile(source, fx::EncodePng(w, h, 8, 6, rows));
  std::string opaque = bgra;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = '\xFF';

  struct Case {
    const char* name;
    std::vector<std::string> options;  // ImageMagick's, before the output
    const std::string* picture;        // what both read as; NULL where the type changes the colours
    const char* checked;               // what pngcheck says of the interlaced file
  } cases[] = {
      {"rgb", {"-alpha", "off", "PNG24:"}, &opaque, "24-bit RGB, interlaced"},
      {"rgba", {"PNG32:"}, &bgra, "32-bit RGB+alpha, interlaced"},
      {"palette", {"PNG8:"}, nullptr, "8-bit palette+trns, interlaced"},
      {"grey", {"-alpha", "off", "-colorspace", "Gray", "-define", "png:color-type=0", "PNG:"}, nullptr,
       "8-bit grayscale, interlaced"},
      {"grey1",
       {"-alpha", "off", "-colorspace", "Gray", "-threshold", "50%", "-define", "png:bit-depth=1", "PNG:"},
       nullptr, "1-bit grayscale, interlaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string read[2];
    for (int interlaced = 0; interlaced < 2; ++interlaced) {
      const std::string file = dir + "/" + c.name + (interlaced ? "-adam7.png" : "-plain.png");
      std::vector<std::string> args = {source, "-interlace", interlaced ? "PNG" : "none"};
      args.insert(args.end(), c.options.begin(), c.options.end() - 1);
      args.push_back(c.options.back() + file);
      const kivotest::ProgramResult made =
          kivotest::RunProgram("/usr/bin/convert", args, kivotest::BaseEnvironment());
      ASSERT_EQ(made.exitCode, 0) << made.err;
      const std::string checked = fx::ToolOk("pngcheck", {file});
      EXPECT_NE(checked.find(interlaced ? c.checked : "non-interlaced"), std::string::npos) << checked;
      Bmp* page = nullptr;
      ASSERT_EQ(PNGReadFile(&page, file.c_str()), 1) << file;
      EXPECT_EQ(page->width, w);
      EXPECT_EQ(page->height, h);
      read[interlaced] = PageBytes(*page);
      BmpRelease(page);
      std::free(page);
    }
    EXPECT_TRUE(read[1] == read[0]) << "the interlaced file reads otherwise";
    if (c.picture) {
      EXPECT_TRUE(read[0] == *c.picture) << "the picture reads otherwise";
    }
  }
}

TEST(PngReader, RefusesWhatIsNotAPng) {
  std::string dir = kivotest::FreshDir();
  std::string good = fx::EncodePng(1, 1, 8, 0, {std::string("\x00", 1)});
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"five bytes", good.substr(0, 5)},
      {"other signature", "GIF89a" + good.substr(6)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/bad.png";
    kivotest::WriteFile(path, c.data);
    Bmp dummy;
    Bmp* page = &dummy;
    EXPECT_EQ(PNGReadFile(&page, path.c_str()), -1);
    EXPECT_EQ(page, nullptr);
  }
  Bmp* page = nullptr;
  EXPECT_EQ(PNGReadFile(&page, (dir + "/missing.png").c_str()), -1);
  EXPECT_EQ(PNGReadFile(&page, nullptr), -1);
  EXPECT_EQ(PNGReadFile(nullptr, (dir + "/bad.png").c_str()), -1);
}

// A fax-sized page of varied colour whose block averages are easy to get
// wrong (sums beyond 8 bits, alpha averaged too).
uint32_t PreviewRule(int x, int y) {
  return fx::Rgb((x * 3 + y) & 255, (y * 5) & 255, (x ^ y) & 255, 128 + (x + y) % 128);
}

TEST(PngWriter, PreviewIsTheBlockAverageAtTheWholeFactor) {
  fx::PageSet set;
  set.Add(fx::MakePage(1728, 2338, PreviewRule));
  std::string dir = kivotest::FreshDir();
  std::string path = dir + "/preview.png";
  ASSERT_EQ(PNGWriteFile(path.c_str(), set.pages, 216, 292), 1);

  kivotest::ProgramResult check = fx::Tool("pngcheck", {"-vt", path});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("216 x 292 image, 32-bit RGB+alpha, non-interlaced"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("chunk tEXt at offset 0x00025, length 25, keyword: Software\n"
                           "    KIVODM 3.0.25-33\n"),
            std::string::npos)
      << check.out;

  fx::Picture pic = fx::DecodePng(path, PNG_FORMAT_RGBA);
  ASSERT_EQ(pic.width, 216);
  ASSERT_EQ(pic.height, 292);
  int mismatches = 0;
  for (int oy = 0; oy < 292; ++oy)
    for (int ox = 0; ox < 216; ++ox) {
      uint32_t sums[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < 8; ++dy)
        for (int dx = 0; dx < 8; ++dx) {
          uint32_t p = PreviewRule(ox * 8 + dx, oy * 8 + dy);
          sums[0] += (p >> 16) & 255;  // file order R, G, B, A
          sums[1] += (p >> 8) & 255;
          sums[2] += p & 255;
          sums[3] += p >> 24;
        }
      for (int c = 0; c < 4; ++c) mismatches += pic.at(ox, oy, c) != sums[c] / 64;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(PngWriter, LimitsChooseTheFactor) {
  fx::PageSet set;
  set.Add(fx::MakePage(1728, 2338, PreviewRule));
  std::string dir = kivotest::FreshDir();
  struct Case {
    int maxWidth, maxHeight, width, height;
  } cases[] = {
      {0, 0, 1728, 2338},     {1728, 0, 1728, 2338}, {1000, 0, 864, 1169},
      {0, 1169, 864, 1169},   {-5, 2000, 864, 1169}, {216, 292, 216, 292},
      {500, 200, 144, 194},   {1727, 0, 864, 1169},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight));
    std::string path = dir + "/limits.png";
    ASSERT_EQ(PNGWriteFile(path.c_str(), set.pages, c.maxWidth, c.maxHeight), 1);
    fx::Picture pic = fx::DecodePng(path, PNG_FORMAT_RGBA);
    EXPECT_EQ(pic.width, c.width);
    EXPECT_EQ(pic.height, c.height);
    if (c.width == 1728) {
      // Full size: the page's pixels unchanged, R, G, B, A in the file.
      int mismatches = 0;
      for (int y = 0; y < pic.height; y += 7)
        for (int x = 0; x < pic.width; ++x) {
          uint32_t p = PreviewRule(x, y);
          mismatches += pic.at(x, y, 0) != ((p >> 16) & 255) || pic.at(x, y, 1) != ((p >> 8) & 255) ||
                        pic.at(x, y, 2) != (p & 255) || pic.at(x, y, 3) != (p >> 24);
        }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST(PngWriter, FailuresLeaveNoFile) {
  std::string dir = kivotest::FreshDir();
  fx::PageSet set;
  set.Add(fx::MakePage(640, 480, [](int x, int y) { return fx::Hash(static_cast<uint32_t>(y * 640 + x)); }));

  std::string missing = dir + "/no/such/folder/p.png";
  EXPECT_EQ(PNGWriteFile(missing.c_str(), set.pages, 0, 0), 0);
  EXPECT_TRUE(fx::LogHas("file write error: can't open <" + missing + ">"));

  std::string whole = dir + "/whole.png";
  ASSERT_EQ(PNGWriteFile(whole.c_str(), set.pages, 0, 0), 1);
  const uint64_t size = kivotest::ReadFile(whole).size();
  for (uint64_t limit : {uint64_t{40}, size / 2, size - 1}) {
    SCOPED_TRACE(limit);
    std::string path = dir + "/cut.png";
    int status = fx::WithFileSizeLimit(limit, [&] {
      if (PNGWriteFile(path.c_str(), set.pages, 0, 0) != 0) return 1;
      if (kivotest::PathExists(path)) return 2;
      // libpng's own text, or the close that found the last bytes unwritten.
      if (limit > 100000 && !fx::LogHas("PNG file write error: Write Error") &&
          !fx::LogHas("file write error: can't write <" + path + ">"))
        return 3;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }

  std::string path = dir + "/p.png";
  EXPECT_EQ(PNGWriteFile(path.c_str(), nullptr, 0, 0), 0);
  BmpRelease(&set.pages[0]);
  EXPECT_EQ(PNGWriteFile(path.c_str(), set.pages, 0, 0), 0);  // released: no pixels
  EXPECT_FALSE(kivotest::PathExists(path));
}

}  // namespace
