// The TIFF writer judged by libtiff's tools and by Poppler: the fax tags as
// tiffdump and tiffinfo show them, Group 4 and Deflate pages decoded by
// tiffcp (and Group 4 also by tiff2pdf and pdftoppm) back to the samples
// the pages call for, appending, quality clamping, and no file left behind
// when a write fails.
#include "tiffio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats_fixtures.h"
#include "testsupport.h"

namespace {

using fx::PageSet;

std::string Dump(const std::string& path) { return fx::ToolOk("tiffdump", {path}); }

// The lines of tiffdump for directory number `directory`.
std::string DumpDirectory(const std::string& dump, int directory) {
  std::string mark = "Directory " + std::to_string(directory) + ":";
  size_t start = dump.find(mark);
  if (start == std::string::npos) return "";
  size_t end = dump.find("Directory " + std::to_string(directory + 1) + ":", start);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Decompressed(const std::string& path) {
  std::string plain = path + ".plain.tif";
  fx::ToolOk("tiffcp", {"-c", "none", path, plain});
  return plain;
}

TEST(TiffWriter, FaxTagsOfBlackAndWhitePages) {
  PageSet set;
  set.Add(fx::MakePage(1728, 60, fx::FaxPattern));
  set.Add(fx::MakePage(864, 30, fx::FaxPattern));
  set.pages[1].description = strdup("second page");
  std::string path = kivotest::FreshDir() + "/fax.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), set.pages, 2), 1);

  std::string dump = Dump(path);
  std::string first = DumpDirectory(dump, 0);
  for (const char* line : {
           "SubFileType (254) LONG (4) 1<2>\n",
           "ImageWidth (256) SHORT (3) 1<1728>\n",
           "ImageLength (257) SHORT (3) 1<60>\n",
           "BitsPerSample (258) SHORT (3) 1<1>\n",
           "Compression (259) SHORT (3) 1<4>\n",
           "Photometric (262) SHORT (3) 1<0>\n",
           "FillOrder (266) SHORT (3) 1<2>\n",
           "Orientation (274) SHORT (3) 1<1>\n",
           "SamplesPerPixel (277) SHORT (3) 1<1>\n",
           "XResolution (282) RATIONAL (5) 1<200>\n",
           "YResolution (283) RATIONAL (5) 1<200>\n",
           "PlanarConfig (284) SHORT (3) 1<1>\n",
           "Group4Options (293) LONG (4) 1<0>\n",
           "ResolutionUnit (296) SHORT (3) 1<2>\n",
           "PageNumber (297) SHORT (3) 2<0 2>\n",
           "Software (305) ASCII (2) 17<KIVODM 3.0.25-33\\0>\n",
       }) {
    EXPECT_NE(first.find(line), std::string::npos) << line << "in\n" << first;
  }
  EXPECT_EQ(first.find("ImageDescription"), std::string::npos);
  std::string second = DumpDirectory(dump, 1);
  EXPECT_NE(second.find("XResolution (282) RATIONAL (5) 1<100>\n"), std::string::npos) << second;
  EXPECT_NE(second.find("PageNumber (297) SHORT (3) 2<1 2>\n"), std::string::npos) << second;
  EXPECT_NE(second.find("ImageDescription (270) ASCII (2) 12<second page\\0>\n"), std::string::npos) << second;

  std::string info = fx::ToolOk("tiffinfo", {path});
  for (const char* line : {"Compression Scheme: CCITT Group 4", "Photometric Interpretation: min-is-white",
                           "FillOrder: lsb-to-msb", "Resolution: 200, 200 pixels/inch",
                           "Subfile Type: multi-page document (2 = 0x2)", "Page Number: 0-2",
                           "Software: KIVODM 3.0.25-33", "Rows/Strip: (infinite)"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
  }
}

TEST(TiffWriter, GroupFourDecodedByIndependentReaders) {
  const int width = 1728, height = 300;
  PageSet set;
  set.Add(fx::MakePage(width, height, fx::FaxPattern));
  std::string dir = kivotest::FreshDir();
  std::string path = dir + "/g4.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), set.pages, 1), 1);

  // libtiff's decoder, through tiffcp: a set bit is black (min-is-white).
  fx::TiffPlane plane = fx::ReadTiffPlane(Decompressed(path), 0);
  ASSERT_EQ(plane.width, uint32_t(width));
  ASSERT_EQ(plane.height, uint32_t(height));
  ASSERT_EQ(plane.rows.size(), size_t(height));
  int mismatches = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      mismatches += plane.Bit(x, y) != (fx::FaxPattern(x, y) == 0xFF000000u);
  EXPECT_EQ(mismatches, 0);

  // Poppler's own CCITT decoder: tiff2pdf passes the Group 4 data through
  // untouched; pdfimages gives the decoded bits, pdftoppm the rendered page
  // (at four times the size, read at the centre of each 4 x 4 block, where
  // its image smoothing cannot reach a neighbour).
  std::string pdf = dir + "/g4.pdf";
  fx::ToolOk("tiff2pdf", {"-o", pdf, path});
  fx::ToolOk("pdfimages", {pdf, dir + "/img"});
  fx::Picture bits = fx::ReadPnm(dir + "/img-000.pbm");
  ASSERT_EQ(bits.width, width);
  ASSERT_EQ(bits.height, height);
  fx::ToolOk("pdftoppm", {"-gray", "-scale-to-x", std::to_string(4 * width), "-scale-to-y",
                          std::to_string(4 * height), "-singlefile", pdf, dir + "/g4"});
  fx::Picture page = fx::ReadPnm(dir + "/g4.pgm");
  ASSERT_EQ(page.width, 4 * width);
  ASSERT_EQ(page.height, 4 * height);
  int decoded = 0, rendered = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      bool black = fx::FaxPattern(x, y) == 0xFF000000u;
      decoded += (bits.at(x, y) == 0) != black;
      rendered += (page.at(4 * x + 2, 4 * y + 2) < 128) != black;
    }
  EXPECT_EQ(decoded, 0);
  EXPECT_EQ(rendered, 0);
}

TEST(TiffWriter, SampleRulesOfEveryKind) {
  PageSet set;
  // Black and white from grey: a row of grey 128 alternates white, black,
  // ... starting white; the error starts afresh on every row.
  const int mixed[] = {128, 0, 255, 200, 100, 255, 60, 0, 180};
  set.Add(fx::MakePage(20, 5, [&](int x, int y) {
    if (y == 4) return fx::Grey(x < 9 ? mixed[x] : 255);
    return y == 3 ? fx::Grey(127) : y == 2 ? fx::Grey(64 + (x % 2)) : fx::Grey(128);
  }));
  // Grey: (3 B + 6 G + R) / 10.
  set.Add(fx::MakePage(6, 2, [](int x, int y) { return fx::Rgb(x * 40, y * 90 + 50, 100 + x); }));
  set.pages[1].kind = 1;
  set.Add(fx::MakePage(5, 4, [](int x, int y) { return fx::Rgb(x * 50, y * 60, 7, 200); }));
  set.pages[2].kind = 2;
  set.Add(fx::MakePage(5, 4, [](int x, int y) { return fx::Rgb(x * 50, y * 60, 7, x * 10 + y); }));
  set.pages[3].kind = 3;
  std::string path = kivotest::FreshDir() + "/kinds.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), set.pages, 4), 1);

  std::string dump = Dump(path);
  EXPECT_NE(DumpDirectory(dump, 1).find("Compression (259) SHORT (3) 1<8>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 1).find("Photometric (262) SHORT (3) 1<1>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 2).find("SamplesPerPixel (277) SHORT (3) 1<3>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 2).find("Photometric (262) SHORT (3) 1<2>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 3).find("SamplesPerPixel (277) SHORT (3) 1<4>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 3).find("ExtraSamples (338) SHORT (3) 1<2>\n"), std::string::npos);

  std::string plain = Decompressed(path);
  fx::TiffPlane bw = fx::ReadTiffPlane(plain, 0);
  ASSERT_EQ(bw.rows.size(), 5u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 20; ++x) EXPECT_EQ(bw.Bit(x, y), x % 2 == 1) << x << "," << y;
  // Greys 64 and 65 alternating: sums 64, 129 (white, -126), -62, 3, 68,
  // 133 (white, -122), ...: one pixel in four white.
  std::string row2;
  for (int x = 0; x < 20; ++x) row2 += bw.Bit(x, 2) ? 'B' : 'W';
  EXPECT_EQ(row2, "BWBBBWBBBWBBBWBBBWBB");
  // A sum of exactly 127 is not above 127: black.
  std::string row3;
  for (int x = 0; x < 20; ++x) row3 += bw.Bit(x, 3) ? 'B' : 'W';
  EXPECT_EQ(row3, "BWBWBWBWBWBWBWBWBWBW");
  // Pure black and white between greys keep the sum the greys left:
  // 128 W (-127), 0 B, 255 W, 200 B (73), 100 W (-82), 255 W, 60 B (-22), 0 B,
  // 180 W.
  std::string row4;
  for (int x = 0; x < 20; ++x) row4 += bw.Bit(x, 4) ? 'B' : 'W';
  EXPECT_EQ(row4, "WBWBWWBBWWWWWWWWWWWW");

  fx::TiffPlane grey = fx::ReadTiffPlane(plain, 1);
  ASSERT_EQ(grey.rows.size(), 2u);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 6; ++x) {
      int b = 100 + x, g = y * 90 + 50, r = x * 40;
      EXPECT_EQ(grey.rows[y][x], (3 * b + 6 * g + r) / 10) << x << "," << y;
    }
  fx::TiffPlane colour = fx::ReadTiffPlane(plain, 2);
  fx::TiffPlane alpha = fx::ReadTiffPlane(plain, 3);
  ASSERT_EQ(colour.rows.size(), 4u);
  ASSERT_EQ(alpha.rows.size(), 4u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(colour.rows[y][3 * x], x * 50);
      EXPECT_EQ(colour.rows[y][3 * x + 1], y * 60);
      EXPECT_EQ(colour.rows[y][3 * x + 2], 7);
      EXPECT_EQ(alpha.rows[y][4 * x], x * 50);
      EXPECT_EQ(alpha.rows[y][4 * x + 1], y * 60);
      EXPECT_EQ(alpha.rows[y][4 * x + 2], 7);
      EXPECT_EQ(alpha.rows[y][4 * x + 3], x * 10 + y);
    }
}

// Black-and-white rows are packed eight pure pixels to a byte where they
// can be; on random pages of pure black and white runs (any alpha) mixed
// with greys and colours, every bit must follow the pixel-by-pixel rule,
// on widths around the byte and on the fax width.
TEST(TiffWriter, BlackAndWhiteBitsFollowThePixelRuleOnRandomPages) {
  uint32_t state = 777;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const int widths[] = {1, 7, 8, 9, 15, 17, 100, 1728};
  const int height = 6;
  PageSet set;
  for (int width : widths) {
    std::vector<uint32_t> pixels;
    while (pixels.size() < size_t(width) * height) {
      const int kind = next() % 8 < 6 ? int(next() % 2) : 2 + int(next() % 2);
      for (int run = 1 + int(next() % 30); run > 0; --run) {
        const uint32_t alpha = (next() & 0xFF) << 24;
        const uint32_t colour = kind == 0   ? 0x00FFFFFFu
                                : kind == 1 ? 0u
                                : kind == 2 ? fx::Grey(int(next() & 0xFF)) & 0x00FFFFFFu
                                            : next() & 0x00FFFFFFu;
        pixels.push_back(alpha | colour);
      }
    }
    set.Add(fx::MakePage(width, height, [&](int x, int y) { return pixels[size_t(y) * width + x]; }));
    set.pages[set.count - 1].kind = 0;
  }
  std::string path = kivotest::FreshDir() + "/random.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), set.pages, set.count), 1);
  for (int i = 0; i < set.count; ++i) {
    SCOPED_TRACE(widths[i]);
    fx::TiffPlane plane = fx::ReadTiffPlane(path, i);
    ASSERT_EQ(plane.rows.size(), size_t(height));
    int mismatches = 0;
    for (int y = 0; y < height; ++y) {
      const uint32_t* row = BmpGetRow(&set.pages[i], y);
      int sum = 0;
      for (int x = 0; x < widths[i]; ++x) {
        const uint32_t colour = row[x] & 0x00FFFFFFu;
        bool black = colour != 0x00FFFFFFu;
        if (black && colour != 0) {
          sum += PixelGetGrey(colour);
          if (sum > 127) {
            sum -= 255;
            black = false;
          }
        }
        mismatches += plane.Bit(uint32_t(x), uint32_t(y)) != black;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(TiffWriter, QualityIsClampedToThreeThroughNine) {
  PageSet set;
  set.Add(fx::MakePage(400, 300, [](int x, int y) { return fx::Grey((x * y) % 251 + (x % 3)); }));
  set.pages[0].kind = 1;
  std::string dir = kivotest::FreshDir();
  auto written = [&](int quality) {
    std::string path = dir + "/q" + std::to_string(quality) + ".tif";
    EXPECT_EQ(TIFFWriteEx(path.c_str(), set.pages, 1, quality), 1);
    return kivotest::ReadFile(path);
  };
  EXPECT_EQ(written(1), written(3));
  EXPECT_EQ(written(12), written(9));
  EXPECT_NE(written(3), written(9));
  std::string plain = dir + "/plain.tif";
  EXPECT_EQ(TIFFWrite(plain.c_str(), set.pages, 1), 1);
  EXPECT_EQ(kivotest::ReadFile(plain), written(3));
}

TEST(TiffWriter, AppendingAddsDirectoriesNumberedForTheirCall) {
  PageSet three, two;
  for (int i = 0; i < 3; ++i) three.Add(fx::MakePage(1728, 20 + i, fx::FaxPattern));
  for (int i = 0; i < 2; ++i) two.Add(fx::MakePage(1728, 40 + i, fx::FaxPattern));
  std::string path = kivotest::FreshDir() + "/append.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), three.pages, 3), 1);
  ASSERT_EQ(TIFFAppend(path.c_str(), two.pages, 2), 1);
  EXPECT_EQ(TIFFGetPageCount(path.c_str()), 5);
  std::string dump = Dump(path);
  EXPECT_NE(DumpDirectory(dump, 2).find("PageNumber (297) SHORT (3) 2<2 3>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 3).find("PageNumber (297) SHORT (3) 2<0 2>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 4).find("PageNumber (297) SHORT (3) 2<1 2>\n"), std::string::npos);
  EXPECT_NE(DumpDirectory(dump, 4).find("ImageLength (257) SHORT (3) 1<41>\n"), std::string::npos);
  // The appended pages decode like the first ones.
  fx::TiffPlane last = fx::ReadTiffPlane(Decompressed(path), 4);
  ASSERT_EQ(last.rows.size(), 41u);
  int mismatches = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 1728; ++x) mismatches += last.Bit(x, y) != (fx::FaxPattern(x, y) == 0xFF000000u);
  EXPECT_EQ(mismatches, 0);
}

TEST(TiffWriter, FailuresLeaveNoHalfWrittenFile) {
  std::string dir = kivotest::FreshDir();
  PageSet set;
  set.Add(fx::MakePage(1728, 500, fx::FaxPattern));
  set.Add(fx::MakePage(300, 300, [](int x, int y) { return fx::Hash(static_cast<uint32_t>(y * 300 + x)); }));
  set.pages[1].kind = 2;

  std::string missing = dir + "/no/such/folder/x.tif";
  EXPECT_EQ(TIFFWrite(missing.c_str(), set.pages, 2), 0);
  EXPECT_TRUE(fx::LogHas("file write error: can't open <" + missing + ">"));

  std::string whole = dir + "/whole.tif";
  ASSERT_EQ(TIFFWrite(whole.c_str(), set.pages, 2), 1);
  const uint64_t size = kivotest::ReadFile(whole).size();
  // Cut in the header (libtiff's open fails then), in the first strip, in
  // the second page, and one byte short of the end.
  for (uint64_t limit : {uint64_t{4}, uint64_t{200}, uint64_t{9000}, size / 2, size - 1}) {
    SCOPED_TRACE(limit);
    std::string path = dir + "/cut.tif";
    int status = fx::WithFileSizeLimit(limit, [&] {
      if (TIFFWrite(path.c_str(), set.pages, 2) != 0) return 1;
      if (kivotest::PathExists(path)) return 2;
      if (limit > 100000 && !fx::LogHas("file write error: can't write <" + path + ">")) return 3;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
  // Appending that fails reports it and keeps the file it could not extend.
  std::string path = dir + "/appended.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), set.pages, 1), 1);
  const uint64_t before = kivotest::ReadFile(path).size();
  EXPECT_EQ(fx::WithFileSizeLimit(before + 100, [&] { return TIFFAppend(path.c_str(), set.pages, 2); }), 0);
  EXPECT_TRUE(kivotest::PathExists(path));

  // A released page: 0 and no file.
  std::string released = dir + "/released.tif";
  BmpRelease(&set.pages[1]);
  EXPECT_EQ(TIFFWrite(released.c_str(), set.pages, 2), 0);
  EXPECT_FALSE(kivotest::PathExists(released));
  EXPECT_EQ(TIFFWrite(released.c_str(), nullptr, 1), 0);

  // No pages: the file is made and holds none.
  std::string empty = dir + "/empty.tif";
  EXPECT_EQ(TIFFWrite(empty.c_str(), set.pages, 0), 1);
  EXPECT_EQ(TIFFGetPageCount(empty.c_str()), 0);
}

TEST(TiffWriter, PixelHelpers) {
  EXPECT_EQ(PixelSwapRedBlue(0x11223344u), 0x11443322u);
  EXPECT_EQ(PixelGetGrey(0xFF0A141Eu), 20);  // (30 + 20 + 10) / 3
  EXPECT_EQ(PixelGetGrey(0x00FFFFFFu), 255);
}

}  // namespace
