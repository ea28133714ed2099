// The PDF writer judged by outside readers: qpdf checks the structure,
// pdfimages lists and extracts the images, which must equal the pages pixel
// for pixel; the cross-reference entries must point at their objects; the
// creation date carries the zone's standard offset; a failed write leaves
// no file.
#include "pdf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats_fixtures.h"
#include "testsupport.h"

namespace {

using fx::PageSet;

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  size_t start = text.find(from);
  if (start == std::string::npos) return "";
  start += from.size();
  size_t end = text.find(to, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// Checks that every cross-reference entry points at "N 0 obj" and that
// startxref points at "xref"; returns the number of entries.
int CheckCrossReference(const std::string& pdf) {
  size_t tail = pdf.rfind("startxref\r\n");
  EXPECT_NE(tail, std::string::npos);
  uint64_t xref = std::strtoull(pdf.c_str() + tail + 11, nullptr, 10);
  EXPECT_EQ(pdf.compare(xref, 6, "xref\r\n"), 0);
  size_t pos = xref + 6;
  size_t lineEnd = pdf.find("\r\n", pos);
  std::string header = pdf.substr(pos, lineEnd - pos);
  int entries = std::atoi(header.c_str() + 2);
  EXPECT_EQ(header.substr(0, 2), "0 ");
  pos = lineEnd + 2;
  EXPECT_EQ(pdf.substr(pos, 20), "0000000000 65535 f\r\n");
  for (int i = 1; i < entries; ++i) {
    std::string entry = pdf.substr(pos + 20 * static_cast<size_t>(i), 20);
    EXPECT_EQ(entry.substr(10), " 00000 n\r\n") << "entry " << i;
    uint64_t offset = std::strtoull(entry.substr(0, 10).c_str(), nullptr, 10);
    std::string object = std::to_string(i) + " 0 obj\r\n";
    EXPECT_EQ(pdf.compare(offset, object.size(), object), 0) << "entry " << i << " at " << offset;
  }
  EXPECT_EQ(pdf.compare(pos + 20 * static_cast<size_t>(entries), 9, "trailer\r\n"), 0);
  return entries;
}

struct ListedImage {
  int page, width, height, bpc;
  std::string colour;
};

std::vector<ListedImage> ListImages(const std::string& path) {
  std::string out = fx::ToolOk("pdfimages", {"-list", path});
  std::vector<ListedImage> images;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ListedImage image;
    std::string num, type, comp;
    if (!(fields >> image.page >> num >> type >> image.width >> image.height >> image.colour >> comp >>
          image.bpc))
      continue;
    if (type == "image") images.push_back(image);
  }
  return images;
}

// What the writer stores for a pixel of a page of each kind.
uint8_t ExpectedSample(int kind, uint32_t pixel, int channel) {
  if (kind == 0) return (pixel & 0x00FFFFFFu) ? 255 : 0;
  if (kind == 1) return static_cast<uint8_t>(pixel >> 8);
  return static_cast<uint8_t>(pixel >> (16 - 8 * channel));
}

TEST(PdfWriter, OnePageLayout) {
  PageSet set;
  set.Add(fx::MakePage(1728, 120, fx::FaxPattern));
  std::string path = kivotest::FreshDir() + "/one.pdf";
  ASSERT_EQ(PDFWrite(path.c_str(), set.pages, 1), 1);
  std::string pdf = kivotest::ReadFile(path);

  EXPECT_EQ(pdf.substr(0, 20), "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
  EXPECT_NE(pdf.find("1 0 obj\r\n << /Producer (KIVO Dialog Manager 3.0.25.33)\r\n    /CreationDate (D:"),
            std::string::npos);
  EXPECT_NE(pdf.find("2 0 obj\r\n << /Type /Catalog\r\n    /Pages 3 0 R\r\n >>\r\nendobj\r\n"),
            std::string::npos);
  EXPECT_EQ(pdf.find("/PageLayout"), std::string::npos);
  EXPECT_NE(pdf.find("    /Count 1\r\n    /Kids [\r\n     4 0 R\r\n      ]\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("4 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n"
                     "    /Resources << /XObject << /Im0 6 0 R >> >>\r\n"
                     "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 5 0 R\r\n >>\r\nendobj\r\n"),
            std::string::npos);
  // The content stream's length counts its text without the line end.
  EXPECT_NE(pdf.find("5 0 obj\r\n <<\r\n    /Length 49\r\n >>\r\nstream\r\n"
                     "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q\r\nendstream\r\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width 1728\r\n"
                     "    /Height 120\r\n    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n"
                     "    /Filter /FlateDecode\r\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("xref\r\n0 7\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\r\n << /Size 7\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n"),
            std::string::npos);
  EXPECT_EQ(pdf.substr(pdf.size() - 7), "%%EOF\r\n");
  EXPECT_EQ(CheckCrossReference(pdf), 7);

  kivotest::ProgramResult check = fx::Tool("qpdf", {"--check", path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;
}

TEST(PdfWriter, ImagesOfEveryKindComeBackPixelForPixel) {
  // Kinds by BmpClassify: black and white (grey 3 and 252 still count as
  // black and white, alpha ignored), grey, colour.
  struct PageCase {
    int width, height, kind;
    std::function<uint32_t(int, int)> rule;
    const char* colour;
    int bpc;
  } cases[] = {
      {1730, 33, 0,
       [](int x, int y) {
         uint32_t p = fx::FaxPattern(x, y);
         if (x % 97 == 0) p = fx::Grey(3);                 // dark, yet a 1 bit: not all zero
         if (x % 89 == 0) p = 0x01000000u;                  // black with alpha
         if (x % 83 == 0) p = fx::Grey(252) & 0x00FFFFFFu;  // light, alpha 0
         return p;
       },
       "gray", 1},
      {300, 200, 1, [](int x, int y) { return fx::Grey((x * 7 + y * 3) % 256); }, "gray", 8},
      {257, 129, 2, [](int x, int y) { return fx::Rgb(x, y * 2, (x ^ y) & 255); }, "rgb", 8},
  };
  PageSet set;
  for (const PageCase& c : cases) set.Add(fx::MakePage(c.width, c.height, c.rule));
  std::string dir = kivotest::FreshDir();
  std::string path = dir + "/kinds.pdf";
  ASSERT_EQ(PDFWrite(path.c_str(), set.pages, 3), 1);

  std::string pdf = kivotest::ReadFile(path);
  EXPECT_EQ(CheckCrossReference(pdf), 13);
  EXPECT_NE(pdf.find("    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("5 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n"
                     "    /Resources << /XObject << /Im1 11 0 R >> >>\r\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("    /Contents 8 0 R\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("xref\r\n0 13\r\n"), std::string::npos);

  kivotest::ProgramResult check = fx::Tool("qpdf", {"--check", path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  std::vector<ListedImage> listed = ListImages(path);
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_TRUE(fx::Tool("pdfimages", {"-png", path, dir + "/img"}).exitCode == 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const PageCase& c = cases[i];
    EXPECT_EQ(listed[i].page, i + 1);
    EXPECT_EQ(listed[i].width, c.width);
    EXPECT_EQ(listed[i].height, c.height);
    EXPECT_EQ(listed[i].colour, c.colour);
    EXPECT_EQ(listed[i].bpc, c.bpc);
    char name[64];
    std::snprintf(name, sizeof name, "/img-%03d.png", i);
    fx::Picture pic = fx::DecodePng(dir + name, c.kind == 2 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY);
    ASSERT_EQ(pic.width, c.width);
    ASSERT_EQ(pic.height, c.height);
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int ch = 0; ch < pic.channels; ++ch)
          mismatches += pic.at(x, y, ch) != ExpectedSample(c.kind, c.rule(x, y), ch);
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(PdfWriter, EncodedSamplesOfABlackAndWhiteRow) {
  // 1730 pixels pack into 217 bytes; the last byte holds 2 pixel bits.
  Bmp page = fx::MakePage(1730, 2, [](int x, int y) {
    return y == 0 ? 0xFFFFFFFFu : (x % 2 ? 0x01000000u : fx::Grey(255));
  });
  uint8_t* data = nullptr;
  int kind = -1;
  int length = PDFEncodeImage(&data, &page, &kind);
  ASSERT_GT(length, 0);
  EXPECT_EQ(kind, 0);
  std::vector<uint8_t> plain(2 * 217 + 1);
  uLongf plainLength = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &plainLength, data, static_cast<uLong>(length)), Z_OK);
  std::free(data);
  ASSERT_EQ(plainLength, 2u * 217u);
  EXPECT_EQ(plain[0], 0xFF);
  EXPECT_EQ(plain[216], 0xC0);  // two white bits, six zero bits
  EXPECT_EQ(plain[217], 0xAA);  // white, black, white, black ...
  EXPECT_EQ(plain[433], 0x80);

  EXPECT_EQ(PDFEncodeImage(nullptr, &page, &kind), 0);
  BmpRelease(&page);
  data = reinterpret_cast<uint8_t*>(&page);
  EXPECT_EQ(PDFEncodeImage(&data, &page, &kind), 0);  // a released page has no samples
  EXPECT_EQ(data, nullptr);
}

TEST(PdfWriter, CreationDateCarriesTheStandardOffset) {
  // Berlin's offsets with summer time in force all year, and with summer
  // time only on a day half a year away, so both seasons are seen whatever
  // the date the test runs.
  time_t now = time(nullptr);
  struct tm today;
  gmtime_r(&now, &today);
  int farDay = (today.tm_yday + 182) % 365 + 1;
  std::string winter = "CET-1CEST,J" + std::to_string(farDay) + "/0,J" + std::to_string(farDay) + "/1";
  struct Zone {
    std::string tz;
    const char* zone;
  } zones[] = {
      {"Europe/Berlin", "+01'00'"},         {"CET-1CEST,0/0,365/25", "+01'00'"},
      {winter, "+01'00'"},                  {"UTC", "-00'00'"},
      {"America/New_York", "-05'00'"},      {"Asia/Kolkata", "+05'30'"},
  };
  std::string dir = kivotest::FreshDir();
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    std::string path = dir + "/date.pdf";
    int status = kivotest::RunInChild([&] {
      setenv("TZ", zone.tz.c_str(), 1);
      tzset();
      Bmp page = fx::MakePage(8, 8, [](int, int) { return 0xFFFFFFFFu; });
      char before[32], after[32];
      time_t t0 = kivotest::WallClockSeconds();
      struct tm local;
      localtime_r(&t0, &local);
      strftime(before, sizeof before, "D:%Y%m%d%H%M%S", &local);
      int rc = PDFWrite(path.c_str(), &page, 1);
      time_t t1 = kivotest::WallClockSeconds();
      localtime_r(&t1, &local);
      strftime(after, sizeof after, "D:%Y%m%d%H%M%S", &local);
      BmpRelease(&page);
      if (rc != 1) return 1;
      std::string date = Between(kivotest::ReadFile(path), "/CreationDate (", ")\r\n");
      if (date.size() != 23) return 2;
      if (date.substr(16) != zone.zone) return 3;
      std::string clock = date.substr(0, 16);
      if (clock < before || clock > after) return 4;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(PdfWriter, RefusesWhatItCannotWriteAndLeavesNoFile) {
  std::string dir = kivotest::FreshDir();
  PageSet set;
  set.Add(fx::MakePage(16, 16, [](int, int) { return 0xFFFFFFFFu; }));
  set.Add(fx::MakePage(16, 16, [](int, int) { return 0xFF000000u; }));
  std::string path = dir + "/x.pdf";
  EXPECT_EQ(PDFWrite(path.c_str(), nullptr, 1), 0);
  EXPECT_EQ(PDFWrite(path.c_str(), set.pages, 0), 0);
  EXPECT_EQ(PDFWrite(path.c_str(), set.pages, -3), 0);
  EXPECT_FALSE(kivotest::PathExists(path));

  // A released page gives 0 before any file is made.
  BmpRelease(&set.pages[1]);
  EXPECT_EQ(PDFWrite(path.c_str(), set.pages, 2), 0);
  EXPECT_FALSE(kivotest::PathExists(path));

  std::string missing = dir + "/no/such/folder/x.pdf";
  EXPECT_EQ(PDFWrite(missing.c_str(), set.pages, 1), 0);
  EXPECT_TRUE(fx::LogHas("file write error: can't open <" + missing + ">"));

}

TEST(PdfWriter, WriteFailureAtAnyPointRemovesThePartialFile) {
  PageSet set;
  set.Add(fx::MakePage(1728, 400, fx::FaxPattern));
  set.Add(fx::MakePage(300, 300, [](int x, int y) { return fx::Hash(static_cast<uint32_t>(y * 300 + x)) | 0xFF000000u; }));
  std::string dir = kivotest::FreshDir();
  std::string whole = dir + "/whole.pdf";
  ASSERT_EQ(PDFWrite(whole.c_str(), set.pages, 2), 1);
  const uint64_t size = kivotest::ReadFile(whole).size();
  // Cut in the header objects, inside the first image, inside the second,
  // and one byte short of the end (only the close can notice that one).
  for (uint64_t limit : {uint64_t{300}, uint64_t{2500}, size / 2, size - 1}) {
    SCOPED_TRACE(limit);
    std::string path = dir + "/cut.pdf";
    int status = fx::WithFileSizeLimit(limit, [&] {
      if (PDFWrite(path.c_str(), set.pages, 2) != 0) return 1;
      if (kivotest::PathExists(path)) return 2;
      // The log can tell only where it still has room itself.
      if (limit > 100000 && !fx::LogHas("file write error: can't write <" + path + ">")) return 3;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
  std::string path = dir + "/fits.pdf";
  EXPECT_EQ(fx::WithFileSizeLimit(size, [&] { return PDFWrite(path.c_str(), set.pages, 2) == 1 ? 0 : 1; }), 0);
}

TEST(PdfWriter, PrintfCutsLongTextsAndWritesPercentSignsAsGiven) {
  std::string path = kivotest::FreshDir() + "/printf.txt";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::string longText(2000, 'x');
  EXPECT_EQ(PDFPrintf(file, "%s", longText.c_str()), 1022);
  EXPECT_EQ(PDFPrintf(file, "|%d%%|", 5), 4);
  std::fclose(file);
  EXPECT_EQ(kivotest::ReadFile(path), std::string(1022, 'x') + "|5%|");
}

}  // namespace
