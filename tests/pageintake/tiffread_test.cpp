// The TIFF reader on files made here by libtiff's own tools: the page kinds
// of 1-bit, grey, palette, RGB, RGBA and 16-bit files with their pixels,
// tiles, strips, Group 3 and 4 and fill order 2 against ImageMagick's
// decode, page ranges of a three-page file and of one whose chain of pages
// breaks, descriptions, the page count, and the in-memory parse with its fit
// and its three failure messages.
#include "tiffio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "testsupport.h"

namespace {

using fx::PageSet;

// A fax-like 1-bit picture of the given height whose pattern depends on tag.
bool Black(int x, int y, int tag) { return (x + y * tag) % (tag + 2) == 0; }

std::string Pbm(int width, int height, const std::function<bool(int, int)>& black) {
  std::string data = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  int rowBytes = (width + 7) / 8;
  for (int y = 0; y < height; ++y) {
    std::string row(static_cast<size_t>(rowBytes), '\0');
    for (int x = 0; x < width; ++x)
      if (black(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    data += row;
  }
  return data;
}

std::string Pbm(int width, int height, int tag) {
  return Pbm(width, height, [tag](int x, int y) { return Black(x, y, tag); });
}

// A three-page Group 4 file: pages of 64 x 10, 20 and 30 pixels, the second
// with a description. Made once per test program.
const std::string& ThreePages() {
  static std::string path;
  if (!path.empty()) return path;
  std::string dir = kivotest::FreshDir("three");
  std::vector<std::string> parts;
  for (int i = 1; i <= 3; ++i) {
    std::string pbm = dir + "/p" + std::to_string(i) + ".pbm";
    kivotest::WriteFile(pbm, Pbm(64, 10 * i, i));
    parts.push_back(dir + "/p" + std::to_string(i) + ".tif");
    fx::ToolOk("ppm2tiff", {"-c", "g4", "-R", "200", pbm, parts.back()});
  }
  path = dir + "/three.tif";
  fx::ToolOk("tiffcp", {parts[0], parts[1], parts[2], path});
  fx::ToolOk("tiffset", {"-d", "1", "-s", "270", "second page", path});
  return path;
}

void ExpectFaxPage(const Bmp& page, int number) {
  ASSERT_NE(page.pixels, nullptr);
  EXPECT_EQ(page.width, 64);
  EXPECT_EQ(page.height, 10 * number);
  EXPECT_EQ(page.kind, 0);
  int mismatches = 0;
  for (int y = 0; y < page.height; ++y) {
    const uint32_t* row = BmpGetRow(&page, y);
    for (int x = 0; x < 64; ++x)
      mismatches += row[x] != (Black(x, y, number) ? 0xFF000000u : 0xFFFFFFFFu);
  }
  EXPECT_EQ(mismatches, 0) << "page " << number;
}

TEST(TiffReader, PageRangesOfAThreePageFile) {
  const std::string& path = ThreePages();
  EXPECT_EQ(TIFFGetPageCount(path.c_str()), 3);
  struct Case {
    int first, count;
    std::vector<int> pages;
  } cases[] = {
      {2, 1, {2}},          {0, 1, {1}},      {0x10000000, 1, {1}}, {-7, 2, {1, 2}},
      {1, 0, {1, 2, 3}},    {2, 5, {2, 3}},   {3, 0x7FFFFFFF, {3}}, {4, 1, {}},
      {2, -1, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    PageSet set;
    set.count = TIFFReadEx(&set.pages, path.c_str(), c.first, c.count);
    ASSERT_EQ(set.count, static_cast<int>(c.pages.size()));
    if (c.pages.empty()) {
      EXPECT_EQ(set.pages, nullptr);
    }
    for (size_t i = 0; i < c.pages.size(); ++i) ExpectFaxPage(set.pages[i], c.pages[i]);
  }
  PageSet all;
  all.count = TIFFRead(&all.pages, path.c_str());
  ASSERT_EQ(all.count, 3);
  EXPECT_EQ(all.pages[0].description, nullptr);
  ASSERT_NE(all.pages[1].description, nullptr);
  EXPECT_STREQ(all.pages[1].description, "second page");
}

// The three pages with the chain broken after page 2: read to the end the
// file is refused, never taken for a document of two pages; a range of
// pages still ends quietly where the chain breaks.
TEST(TiffReader, AChainBrokenBeforeTheLastPageFailsAReadToTheEnd) {
  const std::string whole = kivotest::ReadFile(ThreePages());
  const std::string dir = kivotest::FreshDir();
  const std::string garbage(64, '\xA5');
  const uint32_t firstPage = static_cast<uint8_t>(whole[4]) | static_cast<uint8_t>(whole[5]) << 8 |
                             static_cast<uint8_t>(whole[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(whole[7])) << 24;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"the third page's tags past the end", faxfix::BreakChainAfter(whole, 2, 0x7FFFFFF0)},
      {"the third page's tags in bytes that are none",
       faxfix::BreakChainAfter(whole + garbage, 2, static_cast<uint32_t>(whole.size()))},
      {"the chain back to the first page", faxfix::BreakChainAfter(whole, 2, firstPage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    const std::string path = dir + "/broken.tif";
    kivotest::WriteFile(path, c.bytes);
    const size_t logged = fx::LogText().size();
    PageSet all;
    Bmp dummy;
    all.pages = &dummy;
    EXPECT_EQ(TIFFRead(&all.pages, path.c_str()), TIFFReadFailed);
    EXPECT_EQ(all.pages, nullptr);
    PageSet tail;
    EXPECT_EQ(TIFFReadEx(&tail.pages, path.c_str(), 2, 0), TIFFReadFailed);
    EXPECT_EQ(tail.pages, nullptr);
    PageSet two;
    two.count = TIFFReadEx(&two.pages, path.c_str(), 1, 2);
    ASSERT_EQ(two.count, 2);
    ExpectFaxPage(two.pages[0], 1);
    ExpectFaxPage(two.pages[1], 2);
    PageSet beyond;
    beyond.count = TIFFReadEx(&beyond.pages, path.c_str(), 2, 5);
    ASSERT_EQ(beyond.count, 1);
    ExpectFaxPage(beyond.pages[0], 2);
    // libtiff said why, in the log.
    EXPECT_NE(fx::LogText().find("TIFF error in " + path + ": the tags of page 3 cannot be read", logged),
              std::string::npos);
  }
}

TEST(TiffReader, KindsAndPixelsOfFilesMadeByLibtiffTools) {
  std::string dir = kivotest::FreshDir();
  const int w = 16, h = 4;
  // Sources: PNM for ppm2tiff, raw samples for raw2tiff.
  fx::Picture grey{w, h, 1, {}};
  fx::Picture colour{w, h, 3, {}};
  std::string rgba, grey16;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      grey.samples.push_back(static_cast<uint8_t>(x * 16 + y));
      // Sixteen colours far apart, so the palette quantizer keeps them.
      int c = (x + y) % 16;
      colour.samples.push_back(static_cast<uint8_t>((c & 3) * 80));
      colour.samples.push_back(static_cast<uint8_t>(((c >> 2) & 3) * 80));
      colour.samples.push_back(static_cast<uint8_t>(200 - c * 8));
      int a = 100 + x * 9;  // premultiplied: no colour above its alpha
      rgba += std::string{static_cast<char>(x * 5), static_cast<char>(y * 20), static_cast<char>(a / 2),
                          static_cast<char>(a)};
      uint16_t v = static_cast<uint16_t>((x * 4000 + y * 17) & 0xFFFF);
      grey16.append(reinterpret_cast<const char*>(&v), 2);  // host order, as raw2tiff reads it
    }
  fx::WritePnm(dir + "/grey.pgm", grey);
  kivotest::WriteFile(dir + "/grey.raw", std::string(grey.samples.begin(), grey.samples.end()));
  fx::WritePnm(dir + "/colour.ppm", colour);
  kivotest::WriteFile(dir + "/rgba.raw", rgba);
  kivotest::WriteFile(dir + "/grey16.raw", grey16);
  kivotest::WriteFile(dir + "/bw.pbm", Pbm(w, h, 3));
  const std::string W = std::to_string(w), H = std::to_string(h);
  fx::ToolOk("ppm2tiff", {"-c", "g4", dir + "/bw.pbm", dir + "/bw.tif"});
  fx::ToolOk("ppm2tiff", {"-c", "zip", dir + "/grey.pgm", dir + "/grey.tif"});
  fx::ToolOk("ppm2tiff", {"-c", "lzw", dir + "/colour.ppm", dir + "/rgb.tif"});
  // libtiff's tools have no exact way to a palette (tiffmedian quantizes),
  // so the palette file is laid out here and pal2rgb, libtiff's expander,
  // must accept it. Index (x + y) % 16 names the colour of the RGB file.
  {
    std::string indices, colourMap(768 * 2, '\0');
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) indices.push_back(static_cast<char>((x + y) % 16));
    for (int i = 0; i < 16; ++i) {
      const uint16_t rgb[3] = {static_cast<uint16_t>((i & 3) * 80 * 257),
                               static_cast<uint16_t>(((i >> 2) & 3) * 80 * 257),
                               static_cast<uint16_t>((200 - i * 8) * 257)};
      for (int c = 0; c < 3; ++c) std::memcpy(&colourMap[2 * (256 * c + i)], &rgb[c], 2);
    }
    const uint32_t data = fx::DataOffset(10);
    kivotest::WriteFile(dir + "/palette.tif",
                        fx::MakeTiff({{256, 4, 1, uint32_t(w)}, {257, 4, 1, uint32_t(h)}, {258, 3, 1, 8},
                                      {259, 3, 1, 1}, {262, 3, 1, 3}, {273, 4, 1, data}, {277, 3, 1, 1},
                                      {278, 4, 1, uint32_t(h)}, {279, 4, 1, uint32_t(w * h)},
                                      {320, 3, 768, data + uint32_t(w * h)}},
                                     indices + colourMap));
    fx::ToolOk("pal2rgb", {dir + "/palette.tif", dir + "/palette-rgb.tif"});
  }
  fx::ToolOk("raw2tiff", {"-b", "4", "-d", "byte", "-p", "rgb", "-w", W, "-l", H, dir + "/rgba.raw", dir + "/rgba.tif"});
  fx::ToolOk("tiffset", {"-s", "338", "1", "1", dir + "/rgba.tif"});  // associated alpha
  fx::ToolOk("raw2tiff", {"-d", "short", "-p", "minisblack", "-w", W, "-l", H, dir + "/grey16.raw", dir + "/grey16.tif"});
  // Grey with (associated) alpha, and grey where 0 is white: both greys,
  // whose red and blue need no exchange.
  std::string greyAlpha;
  for (int i = 0; i < w * h; ++i) greyAlpha += std::string{static_cast<char>(i * 3), static_cast<char>(255 - i * 2)};
  kivotest::WriteFile(dir + "/greyalpha.raw", greyAlpha);
  fx::ToolOk("raw2tiff", {"-b", "2", "-d", "byte", "-p", "minisblack", "-w", W, "-l", H, dir + "/greyalpha.raw",
                          dir + "/greyalpha.tif"});
  fx::ToolOk("tiffset", {"-s", "338", "1", "1", dir + "/greyalpha.tif"});
  fx::ToolOk("raw2tiff", {"-d", "byte", "-p", "miniswhite", "-w", W, "-l", H, dir + "/grey.raw", dir + "/white.tif"});

  struct Case {
    const char* file;
    int kind;
    std::function<uint32_t(int, int)> pixel;
  } cases[] = {
      {"bw.tif", 0, [](int x, int y) { return Black(x, y, 3) ? 0xFF000000u : 0xFFFFFFFFu; }},
      {"grey.tif", 1, [&](int x, int y) { return fx::Grey(grey.at(x, y)); }},
      {"palette.tif", 1,
       [&](int x, int y) { return fx::Rgb(colour.at(x, y, 0), colour.at(x, y, 1), colour.at(x, y, 2)); }},
      {"rgb.tif", 2,
       [&](int x, int y) { return fx::Rgb(colour.at(x, y, 0), colour.at(x, y, 1), colour.at(x, y, 2)); }},
      {"rgba.tif", 2,
       [&](int x, int y) {
         const char* p = rgba.data() + 4 * (y * w + x);
         return fx::Rgb(static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), static_cast<uint8_t>(p[2]),
                        static_cast<uint8_t>(p[3]));
       }},
      {"greyalpha.tif", 0,
       [&](int x, int y) {
         const int i = y * w + x;
         const int g = static_cast<uint8_t>(i * 3);
         return fx::Rgb(g, g, g, static_cast<uint8_t>(255 - i * 2));
       }},
      {"white.tif", 1, [&](int x, int y) { return fx::Grey(255 - grey.at(x, y)); }},
      {"grey16.tif", 0,
       [&](int x, int y) {
         uint16_t v;
         std::memcpy(&v, grey16.data() + 2 * (y * w + x), 2);
         return fx::Grey(v >> 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PageSet set;
    set.count = TIFFRead(&set.pages, (dir + "/" + c.file).c_str());
    ASSERT_EQ(set.count, 1);
    const Bmp& page = set.pages[0];
    EXPECT_EQ(page.width, w);
    EXPECT_EQ(page.height, h);
    EXPECT_EQ(page.kind, c.kind);
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t got = BmpGetRow(&page, y)[x];
        if (got != c.pixel(x, y)) {
          if (++mismatches < 4) ADD_FAILURE() << std::hex << "at " << x << "," << y << ": " << got << " want " << c.pixel(x, y);
        }
      }
    EXPECT_EQ(mismatches, 0);
  }
}

// Red and blue change places in blocks of pixels: a picture whose pixel
// count is no multiple of a block must come out right to its last pixel.
TEST(TiffReader, ColourPicturesOfOddSizes) {
  std::string dir = kivotest::FreshDir();
  for (int w : {1, 3, 13}) {
    SCOPED_TRACE(w);
    const int h = 3;
    fx::Picture colour{w, h, 3, {}};
    for (int i = 0; i < w * h * 3; ++i) colour.samples.push_back(static_cast<uint8_t>(i * 37 + 11));
    const std::string ppm = dir + "/odd.ppm", tif = dir + "/odd" + std::to_string(w) + ".tif";
    fx::WritePnm(ppm, colour);
    fx::ToolOk("ppm2tiff", {ppm, tif});
    PageSet set;
    set.count = TIFFRead(&set.pages, tif.c_str());
    ASSERT_EQ(set.count, 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_EQ(BmpGetRow(&set.pages[0], y)[x],
                  fx::Rgb(colour.at(x, y, 0), colour.at(x, y, 1), colour.at(x, y, 2)))
            << x << "," << y;
  }
}

// The layouts and codings tiffcp writes, each read as ImageMagick decodes
// the same file, pixel for pixel. Sizes that are no multiple of a tile, a
// strip or a byte leave partial tiles, a short last strip and padded rows.
TEST(TiffReader, LayoutsAndCodingsOfTiffcpReadAsImageMagickDecodesThem) {
  const std::string dir = kivotest::FreshDir();
  fx::Picture bw{203, 97, 1, {}}, colour{83, 61, 3, {}};
  for (int y = 0; y < bw.height; ++y)
    for (int x = 0; x < bw.width; ++x) bw.samples.push_back(fx::FaxPattern(x, y) & 0xFF);
  for (int y = 0; y < colour.height; ++y)
    for (int x = 0; x < colour.width; ++x) {
      const uint32_t v = fx::Hash(static_cast<uint32_t>(y * 1000 + x));
      for (int c = 0; c < 3; ++c) colour.samples.push_back(static_cast<uint8_t>(v >> (8 * c)));
    }
  // The black-and-white source goes through P4, so that it is a 1-bit file.
  kivotest::WriteFile(dir + "/bw.pbm", Pbm(bw.width, bw.height, [&](int x, int y) { return bw.at(x, y) == 0; }));
  fx::WritePnm(dir + "/colour.ppm", colour);
  fx::ToolOk("ppm2tiff", {dir + "/bw.pbm", dir + "/bw.tif"});
  fx::ToolOk("ppm2tiff", {dir + "/colour.ppm", dir + "/colour.tif"});

  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> options;  // tiffcp's
    std::vector<std::string> shown;    // what tiffinfo must show of the copy
  } cases[] = {
      {"tiled colour", "colour", {"-t", "-w", "32", "-l", "16", "-c", "zip"},
       {"Tile Width: 32 Tile Length: 16"}},
      {"tiled black and white", "bw", {"-t", "-w", "64", "-l", "32", "-c", "packbits"},
       {"Tile Width: 64 Tile Length: 32"}},
      {"colour in strips", "colour", {"-r", "7", "-c", "lzw"}, {"Rows/Strip: 7"}},
      {"Group 4 in strips", "bw", {"-r", "10", "-c", "g4"}, {"Rows/Strip: 10", "CCITT Group 4"}},
      {"Group 3", "bw", {"-c", "g3"}, {"CCITT Group 3"}},
      {"Group 3, two-dimensional", "bw", {"-c", "g3:2d"}, {"CCITT Group 3", "2-d encoding"}},
      {"Group 4", "bw", {"-c", "g4"}, {"CCITT Group 4"}},
      {"Group 3, fill order 2", "bw", {"-f", "lsb2msb", "-c", "g3"},
       {"CCITT Group 3", "FillOrder: lsb-to-msb"}},
      {"Group 4, fill order 2", "bw", {"-f", "lsb2msb", "-c", "g4"},
       {"CCITT Group 4", "FillOrder: lsb-to-msb"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir + "/copy" + std::to_string(++n) + ".tif";
    std::vector<std::string> args = c.options;
    args.push_back(dir + "/" + c.source + ".tif");
    args.push_back(copy);
    fx::ToolOk("tiffcp", args);
    const std::string info = fx::ToolOk("tiffinfo", {copy});
    for (const std::string& shown : c.shown) EXPECT_NE(info.find(shown), std::string::npos) << info;
    kivotest::ProgramResult decoded =
        kivotest::RunProgram("/usr/bin/convert", {copy, "-depth", "8", "ppm:" + copy + ".ppm"},
                             kivotest::BaseEnvironment());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const fx::Picture want = fx::ReadPnm(copy + ".ppm");
    // The copy holds the picture it was made from.
    const fx::Picture& source = std::string(c.source) == "bw" ? bw : colour;
    ASSERT_EQ(want.width, source.width);
    ASSERT_EQ(want.height, source.height);
    int unlike = 0;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x)
        for (int ch = 0; ch < 3; ++ch)
          unlike += want.at(x, y, ch) != source.at(x, y, source.channels == 3 ? ch : 0);
    EXPECT_EQ(unlike, 0);

    PageSet set;
    set.count = TIFFRead(&set.pages, copy.c_str());
    ASSERT_EQ(set.count, 1);
    const Bmp& page = set.pages[0];
    ASSERT_EQ(page.width, want.width);
    ASSERT_EQ(page.height, want.height);
    int mismatches = 0;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        const uint32_t got = BmpGetRow(&page, y)[x];
        const uint32_t expected = fx::Rgb(want.at(x, y, 0), want.at(x, y, 1), want.at(x, y, 2));
        if (got != expected && ++mismatches < 4)
          ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << got << " want " << expected;
      }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(TiffReader, ArgumentsAndFilesThatAreNoTiff) {
  std::string dir = kivotest::FreshDir();
  PageSet set;
  EXPECT_EQ(TIFFReadEx(nullptr, ThreePages().c_str(), 1, 1), TIFFReadNoArguments);
  EXPECT_EQ(TIFFReadEx(&set.pages, nullptr, 1, 1), TIFFReadNoArguments);
  Bmp dummy;
  set.pages = &dummy;  // whatever the caller's pointer held, it is NULL afterwards
  EXPECT_EQ(TIFFRead(&set.pages, (dir + "/missing.tif").c_str()), TIFFReadCannotOpen);
  EXPECT_EQ(set.pages, nullptr);
  kivotest::WriteFile(dir + "/text.tif", "this is no TIFF file at all");
  EXPECT_EQ(TIFFRead(&set.pages, (dir + "/text.tif").c_str()), TIFFReadCannotOpen);
  EXPECT_EQ(set.pages, nullptr);
  EXPECT_EQ(TIFFGetPageCount((dir + "/text.tif").c_str()), 0);
  EXPECT_EQ(TIFFGetPageCount((dir + "/missing.tif").c_str()), 0);
  // libtiff's complaint reached the log through "%s", with the file named.
  EXPECT_TRUE(fx::LogHas("TIFF error in " + dir + "/text.tif: "));
}

TEST(TiffReader, ParseFromMemoryFitsEveryPage) {
  std::string data = kivotest::ReadFile(ThreePages());
  PageSet set;
  set.count = TIFFParse(&set.pages, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
  ASSERT_EQ(set.count, 3);
  for (int i = 0; i < 3; ++i) {
    const Bmp& page = set.pages[i];
    EXPECT_EQ(page.width, 1728);
    EXPECT_EQ(page.height, 2338);
    // Small pages are centred on white.
    int left = (1728 - 64) / 2, top = (2338 - 10 * (i + 1)) / 2;
    EXPECT_EQ(BmpGetRow(&page, 0)[0], 0xFFFFFFFFu);
    int mismatches = 0;
    for (int y = 0; y < 10 * (i + 1); ++y)
      for (int x = 0; x < 64; ++x)
        mismatches += BmpGetRow(&page, top + y)[left + x] != (Black(x, y, i + 1) ? 0xFF000000u : 0xFFFFFFFFu);
    EXPECT_EQ(mismatches, 0);
  }
  EXPECT_STREQ(set.pages[1].description, "second page");

  PageSet one;
  one.count = TIFFParseEx(&one.pages, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), 3, 1);
  EXPECT_EQ(one.count, 1);

  PageSet none;
  EXPECT_EQ(TIFFParseEx(&none.pages, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()), 9, 1), 0);
  EXPECT_EQ(none.pages, nullptr);
  EXPECT_TRUE(fx::LogHas("error: TIFFParse: bad or no content"));

  const char junk[] = "GIF89a, not a TIFF";
  EXPECT_EQ(TIFFParse(&none.pages, reinterpret_cast<const uint8_t*>(junk), sizeof junk), 0);
  EXPECT_TRUE(fx::LogHas("error: TIFFParse: bad format"));
  EXPECT_EQ(TIFFParse(&none.pages, nullptr, 0), 0);

  // Every temporary file went again.
  for (const std::string& name : kivotest::ListDir(kivotest::TestDir() + "/tmp"))
    EXPECT_EQ(name.find(".tif"), std::string::npos) << name;
}

// Data that cannot be stored whole in the temporary file (a full disk) is
// reported as a temporary file that could not be made, and the cut file goes.
TEST(TiffReader, ParseOfDataTheDiskCannotHold) {
  const std::string data(300000, 'x');
  const std::string tmp = kivotest::TestDir() + "/tmp";
  int status = fx::WithFileSizeLimit(200000, [&] {
    Bmp* pages = nullptr;
    if (TIFFParse(&pages, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size())) != 0)
      return 1;
    if (pages != nullptr) return 2;
    if (!fx::LogHas("error: TIFFParse: can't create temporary file")) return 3;
    for (const std::string& name : kivotest::ListDir(tmp))
      if (name.find(".tif") != std::string::npos) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(TiffReader, ParseWithoutAPlaceForThePagesIsABadCall) {
  std::string data = kivotest::ReadFile(ThreePages());
  const size_t logged = fx::LogText().size();
  EXPECT_EQ(TIFFParse(nullptr, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size())), 0);
  EXPECT_NE(fx::LogText().find("error: TIFFParse: bad format", logged), std::string::npos);
}

}  // namespace
