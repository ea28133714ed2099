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

// Returns the text after the first "from" up to the next "to" after it, or "" when either is
// missing, so callers check the length to tell a miss from a hit; for example Between("a(xy)b",
// "(", ")") gives "xy".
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
  // rfind takes the last startxref; adding 11 skips "startxref\r\n" so strtoull reads the offset
  // digits that follow.
  size_t tail = pdf.rfind("startxref\r\n");
  EXPECT_NE(tail, std::string::npos);
  uint64_t xref = std::strtoull(pdf.c_str() + tail + 11, nullptr, 10);
  EXPECT_EQ(pdf.compare(xref, 6, "xref\r\n"), 0);
  size_t pos = xref + 6;
  size_t lineEnd = pdf.find("\r\n", pos);
  std::string header = pdf.substr(pos, lineEnd - pos);
  // The subsection header reads "0 N"; atoi from the third character gives N, which counts the
  // free entry 0 too. For example "0 7" gives 7.
  int entries = std::atoi(header.c_str() + 2);
  EXPECT_EQ(header.substr(0, 2), "0 ");
  pos = lineEnd + 2;
  // Each entry is exactly 20 bytes: ten offset digits, space, five generation digits, space, flag
  // and CRLF. So entry i starts at pos + 20 * i, and entry 0 is the fixed free entry.
  EXPECT_EQ(pdf.substr(pos, 20), "0000000000 65535 f\r\n");
  for (int i = 1; i < entries; ++i) {
    std::string entry = pdf.substr(pos + 20 * static_cast<size_t>(i), 20);
    EXPECT_EQ(entry.substr(10), " 00000 n\r\n") << "entry " << i;
    uint64_t offset = std::strtoull(entry.substr(0, 10).c_str(), nullptr, 10);
    std::string object = std::to_string(i) + " 0 obj\r\n";
    // The ten-digit offset of entry i must land on "i 0 obj\r\n", which ties the entry order to
    // the object numbers.
    EXPECT_EQ(pdf.compare(offset, object.size(), object), 0) << "entry " << i << " at " << offset;
  }
  // The trailer must follow the last entry directly, with nothing between them.
  EXPECT_EQ(pdf.compare(pos + 20 * static_cast<size_t>(entries), 9, "trailer\r\n"), 0);
  return entries;
}

// One data row of `pdfimages -list`: the page number, the pixel size, the colour space word and
// the bits per component.
struct ListedImage {
  int page, width, height, bpc;
  std::string colour;
};

// Header and separator lines fail the integer read of the page column and are skipped. Rows whose
// type column is not "image" are dropped, so only the page images are counted.
std::vector<ListedImage> ListImages(const std::string& path) {
  std::string out = fx::ToolOk("pdfimages", {"-list", path});
  std::vector<ListedImage> images;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ListedImage image;
    std::string num, type, comp;
    // The columns are read in the order of the listing's fields; num and comp are read only to
    // reach the later columns.
    if (!(fields >> image.page >> num >> type >> image.width >> image.height >> image.colour >> comp >>
          image.bpc))
      continue;
    if (type == "image") images.push_back(image);
  }
  return images;
}

// What the writer stores for a pixel of a page of each kind.
uint8_t ExpectedSample(int kind, uint32_t pixel, int channel) {
  // Black and white: the sample is 255 if any of the three low bytes is set, else 0, and the alpha
  // byte never counts. For example 0x01000000 gives 0.
  if (kind == 0) return (pixel & 0x00FFFFFFu) ? 255 : 0;
  // Grey keeps bits 8 to 15, the same byte the encoder test expects for grey rows.
  if (kind == 1) return static_cast<uint8_t>(pixel >> 8);
  // Colour takes channel 0 from bits 16 to 23, channel 1 from 8 to 15 and channel 2 from 0 to 7.
  // For example 0x00112233 gives 0x11, 0x22, 0x33.
  return static_cast<uint8_t>(pixel >> (16 - 8 * channel));
}

// One page fixes the numbering: 1 info, 2 catalog, 3 page tree, 4 page, 5 content stream, 6 image,
// which makes seven cross-reference entries with the free one.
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
  // A single page gets no /PageLayout; only sets of more than one page carry the layout and page
  // mode lines.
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
  // A FaxPattern page is classified black and white, so its image is one-bit DeviceGray.
  EXPECT_NE(pdf.find("6 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width 1728\r\n"
                     "    /Height 120\r\n    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n"
                     "    /Filter /FlateDecode\r\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("xref\r\n0 7\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\r\n << /Size 7\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n"),
            std::string::npos);
  // The file must end with "%%EOF\r\n", the last seven bytes.
  EXPECT_EQ(pdf.substr(pdf.size() - 7), "%%EOF\r\n");
  EXPECT_EQ(CheckCrossReference(pdf), 7);

  // qpdf parses the whole file on its own; an exit code of 0 and its success line show the
  // structure and the Flate streams decode.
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
         // Each column rule overrides the one before, so where x is a multiple of several of 97,
         // 89 and 83, the last one applies.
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
  // Pages are added in case order, so case i becomes page i + 1 and the image named Im i.
  for (const PageCase& c : cases) set.Add(fx::MakePage(c.width, c.height, c.rule));
  std::string dir = kivotest::FreshDir();
  std::string path = dir + "/kinds.pdf";
  ASSERT_EQ(PDFWrite(path.c_str(), set.pages, 3), 1);

  std::string pdf = kivotest::ReadFile(path);
  // With n = 3: objects 1 to 3, pages 4 to 6, contents 7 to 9 and images 10 to 12 give 13 entries
  // with the free one.
  EXPECT_EQ(CheckCrossReference(pdf), 13);
  EXPECT_NE(pdf.find("    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n"), std::string::npos);
  // The second page is object 4 + 1 = 5; its image is object 2n + 4 + 1 = 11 and its content
  // stream is n + 4 + 1 = 8.
  EXPECT_NE(pdf.find("5 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n"
                     "    /Resources << /XObject << /Im1 11 0 R >> >>\r\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("    /Contents 8 0 R\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("xref\r\n0 13\r\n"), std::string::npos);

  kivotest::ProgramResult check = fx::Tool("qpdf", {"--check", path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  std::vector<ListedImage> listed = ListImages(path);
  ASSERT_EQ(listed.size(), 3u);
  // pdfimages numbers its PNG files from 000 in listing order, which is what the name built below
  // relies on.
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
    // Grey decoding turns a one-bit image into 0 and 255 samples, the values ExpectedSample gives
    // for kind 0.
    fx::Picture pic = fx::DecodePng(dir + name, c.kind == 2 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY);
    ASSERT_EQ(pic.width, c.width);
    ASSERT_EQ(pic.height, c.height);
    int mismatches = 0;
    // Mismatches are summed rather than asserted one by one, so a wrong image reports once instead
    // of once per pixel.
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
  // Row 0 is all white. In row 1 even columns are white and odd columns are black with alpha set,
  // so the row packs to 1010... bits.
  uint8_t* data = nullptr;
  int kind = -1;
  int length = PDFEncodeImage(&data, &page, &kind);
  ASSERT_GT(length, 0);
  EXPECT_EQ(kind, 0);
  // The spare byte lets an over-long result decompress, so the length assertion reports it instead
  // of uncompress failing.
  std::vector<uint8_t> plain(2 * 217 + 1);
  uLongf plainLength = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &plainLength, data, static_cast<uLong>(length)), Z_OK);
  // The test frees the encoder's buffer with std::free; the caller owns it.
  std::free(data);
  ASSERT_EQ(plainLength, 2u * 217u);
  EXPECT_EQ(plain[0], 0xFF);
  // Byte 216 holds pixels 1728 and 1729, both white in row 0, so only its top two bits are set.
  EXPECT_EQ(plain[216], 0xC0);  // two white bits, six zero bits
  EXPECT_EQ(plain[217], 0xAA);  // white, black, white, black ...
  // Byte 433 is the last of row 1: pixel 1728 (even, white) sets the top bit and pixel 1729 (odd,
  // black) leaves the next one clear.
  EXPECT_EQ(plain[433], 0x80);

  // Without a place to store the buffer, the encoder returns 0.
  EXPECT_EQ(PDFEncodeImage(nullptr, &page, &kind), 0);
  BmpRelease(&page);
  // data is made non-null first, so the check below proves the failed call resets it to nullptr.
  data = reinterpret_cast<uint8_t*>(&page);
  EXPECT_EQ(PDFEncodeImage(&data, &page, &kind), 0);  // a released page has no samples
  EXPECT_EQ(data, nullptr);
}

// Samples of every kind at widths below, at and around a byte and a block of
// eight pixels, against the packing rules: one bit a pixel (set unless all
// three colour bytes are 0, alpha aside), rows starting on a byte; the green
// byte; red, green, blue.
TEST(PdfWriter, EncodedSamplesOfEveryKindAtOddWidths) {
  // A fixed seed makes every run draw the same pixels; next returns the upper 24 bits of each
  // step.
  uint32_t state = 4242;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // Black-and-white pages hold greys 0 .. 4 and 251 .. 255 only.
  const int bwGreys[] = {0, 0, 0, 1, 2, 4, 251, 254, 255, 255, 255};
  struct Case {
    int kind, width;
  } cases[] = {
      {0, 1}, {0, 3}, {0, 8}, {0, 9}, {0, 15}, {0, 16}, {0, 17}, {0, 33},
      {1, 1}, {1, 3}, {1, 9}, {2, 1}, {2, 3}, {2, 9},
  };
  const int height = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + ", width " + std::to_string(c.width));
    std::vector<uint32_t> pixels;
    for (int i = 0; i < c.width * height; ++i) {
      // Every pixel gets a random alpha, so any output that depends on alpha shows up as a
      // mismatch.
      const uint32_t alpha = (next() & 0xFF) << 24;
      uint32_t colour;
      if (c.kind == 0) {
        colour = fx::Grey(bwGreys[next() % (sizeof bwGreys / sizeof bwGreys[0])]);
      } else if (c.kind == 1) {
        // The first pixel is fixed to a value outside the smaller kinds' range, so random draws
        // cannot make the page classify lower and fail the kind check.
        colour = fx::Grey(i == 0 ? 128 : static_cast<int>(next() & 0xFF));
      } else {
        colour = i == 0 ? fx::Rgb(1, 2, 3) : next();
      }
      pixels.push_back(alpha | (colour & 0x00FFFFFFu));
    }
    Bmp page = fx::MakePage(c.width, height, [&](int x, int y) { return pixels[size_t(y) * c.width + x]; });
    // Black-and-white rows round up to whole bytes, for example width 9 to 2 bytes and 17 to 3;
    // grey uses one byte a pixel and colour three.
    const size_t rowBytes = c.kind == 0 ? (c.width + 7) / 8 : c.kind == 1 ? c.width : 3 * c.width;
    // Zero filling leaves the unused low bits of each row's last byte at 0, which the encoder must
    // match.
    std::vector<uint8_t> want(rowBytes * height, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const uint32_t p = pixels[size_t(y) * c.width + x];
        uint8_t* row = want.data() + y * rowBytes;
        if (c.kind == 0) {
          // Bits fill from the top of each byte: x = 0 sets 0x80 in byte 0, and x = 9 sets 0x40 in
          // byte 1.
          if (p & 0x00FFFFFFu) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        } else if (c.kind == 1) {
          row[x] = static_cast<uint8_t>(p >> 8);
        } else {
          row[3 * x] = static_cast<uint8_t>(p >> 16);
          row[3 * x + 1] = static_cast<uint8_t>(p >> 8);
          row[3 * x + 2] = static_cast<uint8_t>(p);
        }
      }
    uint8_t* data = nullptr;
    int kind = -1;
    const int length = PDFEncodeImage(&data, &page, &kind);
    // The page is released as soon as it is encoded; the compressed buffer no longer needs it.
    BmpRelease(&page);
    ASSERT_GT(length, 0);
    EXPECT_EQ(kind, c.kind);
    std::vector<uint8_t> plain(want.size() + 1);
    uLongf plainLength = plain.size();
    const int rc = uncompress(plain.data(), &plainLength, data, static_cast<uLong>(length));
    std::free(data);
    ASSERT_EQ(rc, Z_OK);
    plain.resize(plainLength);
    EXPECT_EQ(plain, want);
  }
}

// The whole file, byte for byte, as the writer lays it out: only the date
// and the compressed samples are taken from elsewhere (the date from the
// file, the samples from the encoder), and the page sets reach the
// second line of the catalog and image numbers of two digits.
TEST(PdfWriter, WholeFileByteForByte) {
  // The numbering is 1 to 3 fixed, pages 4 to n+3, contents n+4 to 2n+3 and images 2n+4 to 3n+3.
  // For n = 11 the images are 26 to 36 and the table has 37 entries.
  std::string dir = kivotest::FreshDir();
  for (int n : {1, 2, 11}) {
    SCOPED_TRACE(n);
    PageSet set;
    for (int i = 0; i < n; ++i) {
      // Kinds cycle 0, 1, 2 with i, and the sizes grow with i, so no two images are alike.
      switch (i % 3) {
        case 0: set.Add(fx::MakePage(9 + i, 3 + i, fx::FaxPattern)); break;
        case 1: set.Add(fx::MakePage(5 + i, 2 + i, [](int x, int y) { return fx::Grey(x * 20 + y); })); break;
        default: set.Add(fx::MakePage(7 + i, 4, [](int x, int y) { return fx::Rgb(x * 30, y * 50, 9); })); break;
      }
    }
    std::string path = dir + "/whole" + std::to_string(n) + ".pdf";
    ASSERT_EQ(PDFWrite(path.c_str(), set.pages, n), 1);
    const std::string pdf = kivotest::ReadFile(path);
    // The date is copied from the file; a missing one gives "", which fails the length check of
    // 23.
    const std::string date = Between(pdf, "/CreationDate (", ")\r\n");
    ASSERT_EQ(date.size(), 23u);

    std::string e = "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n";
    std::vector<size_t> offsets;
    // Each object's offset is recorded before its header is appended, and objects are written in
    // number order, so offsets[k] belongs to object k + 1.
    auto object = [&](int number) {
      offsets.push_back(e.size());
      e += std::to_string(number) + " 0 obj\r\n";
    };
    object(1);
    e += " << /Producer (KIVO Dialog Manager 3.0.25.33)\r\n    /CreationDate (" + date + ")\r\n >>\r\nendobj\r\n";
    object(2);
    e += " << /Type /Catalog\r\n    /Pages 3 0 R\r\n";
    if (n > 1) e += "    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n";
    e += " >>\r\nendobj\r\n";
    object(3);
    e += " << /Type /Pages\r\n    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n"
         "    /Count " + std::to_string(n) + "\r\n    /Kids [\r\n";
    for (int i = 0; i < n; ++i) e += "     " + std::to_string(4 + i) + " 0 R\r\n";
    e += "      ]\r\n >>\r\nendobj\r\n";
    for (int i = 0; i < n; ++i) {
      object(4 + i);
      e += " << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im" + std::to_string(i) + " " +
           std::to_string(2 * n + 4 + i) + " 0 R >> >>\r\n    /MediaBox [0 0 595.3 841.9]\r\n    /Contents " +
           std::to_string(n + 4 + i) + " 0 R\r\n >>\r\nendobj\r\n";
    }
    for (int i = 0; i < n; ++i) {
      const std::string content = "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im" + std::to_string(i) + " Do Q";
      object(n + 4 + i);
      // The content text is 49 bytes with a one-digit image name and 50 from Im10 onward.
      e += " <<\r\n    /Length " + std::string(i < 10 ? "49" : "50") + "\r\n >>\r\nstream\r\n" + content +
           "\r\nendstream\r\nendobj\r\n";
    }
    for (int i = 0; i < n; ++i) {
      const Bmp& page = set.pages[i];
      uint8_t* data = nullptr;
      int kind = -1;
      // The encoder is expected to give the same bytes here as during the write, since the file is
      // compared byte for byte.
      const int length = PDFEncodeImage(&data, &set.pages[i], &kind);
      ASSERT_GT(length, 0);
      EXPECT_EQ(kind, i % 3);
      object(2 * n + 4 + i);
      e += " << /Type /XObject\r\n    /Subtype /Image\r\n    /Width " + std::to_string(page.width) +
           "\r\n    /Height " + std::to_string(page.height) + "\r\n    /ColorSpace " +
           (i % 3 == 2 ? "/DeviceRGB" : "/DeviceGray") + "\r\n    /BitsPerComponent " + (i % 3 == 0 ? "1" : "8") +
           "\r\n    /Filter /FlateDecode\r\n    /Length " + std::to_string(length) + "\r\n >>\r\nstream\r\n" +
           std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)) +
           "\r\nendstream\r\nendobj\r\n";
      std::free(data);
    }
    const size_t xref = e.size();
    // The count is 3n + 3 objects plus the free entry, and each offset is printed as ten
    // zero-padded digits.
    e += "xref\r\n0 " + std::to_string(3 * n + 4) + "\r\n0000000000 65535 f\r\n";
    for (size_t offset : offsets) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offset);
      e += entry;
    }
    e += "trailer\r\n << /Size " + std::to_string(3 * n + 4) +
         "\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n" + std::to_string(xref) +
         "\r\n%%EOF\r\n";

    ASSERT_EQ(offsets.size(), size_t(3 * n + 3));
    size_t at = 0;
    while (at < pdf.size() && at < e.size() && pdf[at] == e[at]) ++at;
    EXPECT_TRUE(pdf == e) << "first difference at byte " << at << ": file has \"" << pdf.substr(at, 40)
                          << "\", expected \"" << e.substr(at, 40) << "\"";
  }
}

TEST(PdfWriter, CreationDateCarriesTheStandardOffset) {
  // Berlin's offsets with summer time in force all year, and with summer
  // time only on a day half a year away, so both seasons are seen whatever
  // the date the test runs.
  time_t now = time(nullptr);
  struct tm today;
  gmtime_r(&now, &today);
  // This gives a day number from 1 to 365 about half a year from today.
  int farDay = (today.tm_yday + 182) % 365 + 1;
  // Summer time in this rule runs only from 0:00 to 1:00 on that far day, so today falls in
  // standard time.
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
    // The child process keeps the changed TZ away from the other tests.
    int status = kivotest::RunInChild([&] {
      setenv("TZ", zone.tz.c_str(), 1);
      tzset();
      Bmp page = fx::MakePage(8, 8, [](int, int) { return 0xFFFFFFFFu; });
      char before[32], after[32];
      // Local times taken just before and just after the write bound the clock in the file.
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
      // The date is "D:" and fourteen digits, 16 characters, then a seven-character offset such as
      // "+05'30'".
      if (date.substr(16) != zone.zone) return 3;
      std::string clock = date.substr(0, 16);
      // Equal-width digit strings compare as strings in time order, so the plain string compare
      // checks the range.
      if (clock < before || clock > after) return 4;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// A null page list, or a count of zero or below, returns 0 before any file exists.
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
  // The second page was released, so the writer must fail before opening the file.
  EXPECT_EQ(PDFWrite(path.c_str(), set.pages, 2), 0);
  EXPECT_FALSE(kivotest::PathExists(path));

  // A path in folders that do not exist cannot be opened; the writer returns 0 and logs the path.
  std::string missing = dir + "/no/such/folder/x.pdf";
  EXPECT_EQ(PDFWrite(missing.c_str(), set.pages, 1), 0);
  EXPECT_TRUE(fx::LogHas("file write error: can't open <" + missing + ">"));

}

TEST(PdfWriter, WriteFailureAtAnyPointRemovesThePartialFile) {
  PageSet set;
  set.Add(fx::MakePage(1728, 400, fx::FaxPattern));
  // Hashed opaque colours make a colour image that compresses poorly, so the second image takes up
  // much of the file.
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
    // Each write runs under a limit of `limit` bytes and must return 0 and leave no file behind.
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
  // A limit equal to the full size must still succeed, which shows the cut runs above were stopped
  // only by their limits.
  EXPECT_EQ(fx::WithFileSizeLimit(size, [&] { return PDFWrite(path.c_str(), set.pages, 2) == 1 ? 0 : 1; }), 0);
}

TEST(PdfWriter, PrintfCutsLongTextsAndWritesPercentSignsAsGiven) {
  std::string path = kivotest::FreshDir() + "/printf.txt";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::string longText(2000, 'x');
  // A 2000-character text comes out as 1022 characters, and the return value counts the bytes
  // written.
  EXPECT_EQ(PDFPrintf(file, "%s", longText.c_str()), 1022);
  // "%%" in the format comes out as one '%', so "|5%|" is four bytes.
  EXPECT_EQ(PDFPrintf(file, "|%d%%|", 5), 4);
  std::fclose(file);
  EXPECT_EQ(kivotest::ReadFile(path), std::string(1022, 'x') + "|5%|");
}

}  // namespace
