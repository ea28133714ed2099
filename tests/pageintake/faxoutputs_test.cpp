// The outputs of a delivered fax, made a line at a time, against the page
// bitmap writers that make the same files from whole pages: the page
// writers fed fax lines give the bytes their whole-page twins give for the
// same pixels; the row reader gives the pixels the TIFF reader gives, page
// kind by page kind; and the whole conversion gives the bytes of the old
// road through an SFF document, for fax kinds the reference files do not
// hold. Also: a fax that cannot be read whole leaves no output.
#include "faxoutputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faxdoc_fixtures.h"
#include "faxlines.h"
#include "formats_fixtures.h"
#include "pdf.h"
#include "png.h"
#include "sff.h"
#include "testsupport.h"
#include "tiffio.h"
#include "tifflib.h"
#include "winoutput.h"

namespace {

using kivotest::FreshDir;
using kivotest::PathExists;
using kivotest::ReadFile;

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

// A fax page whose line y holds black where black(x, y), `rows` lines held,
// `height` lines on the fax page.
struct LinesPage {
  FaxLines lines{};
  LinesPage(int rows, int height, const std::function<bool(int, int)>& black) {
    EXPECT_EQ(FaxLinesInit(&lines, rows), 1);
    lines.height = height;
    for (int y = 0; y < rows; ++y) {
      uint64_t* line = FaxLinesRowToFill(&lines, y);
      for (int x = 0; x < kFaxLineWidth; ++x)
        if (black(x, y)) line[x >> 6] |= uint64_t{1} << (x & 63);
    }
  }
  ~LinesPage() { FaxLinesRelease(&lines); }
  LinesPage(const LinesPage&) = delete;
  LinesPage& operator=(const LinesPage&) = delete;

  // The page bitmap of `lines` lines of it (white past the lines held), as
  // the SFF decoder paints one.
  Bmp Bitmap(int height) const {
    return fx::MakePage(kFaxLineWidth, height, [this](int x, int y) {
      const uint64_t* line = FaxLinesRow(&lines, y);
      return line != nullptr && ((line[x >> 6] >> (x & 63)) & 1) ? 0xFF000000u : 0xFFFFFFFFu;
    });
  }
};

// Black patterns that call for every mode of the line codes: text-like
// strokes, noise, long runs at the edges, lines repeated and shifted.
bool Text(int x, int y) { return fx::FaxPattern(x, y) == 0xFF000000u; }
bool Noise(int x, int y) { return fx::Hash(static_cast<uint32_t>(y * 7919 + x)) % 3 == 0; }
bool Edges(int x, int y) { return x < (y * 13) % 1728 || x > 1727 - (y * 7) % 200; }
bool Shifted(int x, int y) { return ((x + y / 3) / (1 + y % 9)) % 2 == 0 && y % 50 < 40; }

struct PageCase {
  const char* what;
  int rows, height;
  bool (*black)(int, int);
};

const PageCase kPages[] = {
    {"text", 2292, 2292, Text},
    {"noise, fewer lines held than on the page", 700, 2292, Noise},
    {"runs to both edges, cut", 2452, 2400, Edges},
    {"shifted stripes", 2345, 2345, Shifted},
};

// The PDF's creation date is the clock's.
std::string WithoutDate(std::string pdf) {
  const size_t at = pdf.find("/CreationDate (D:");
  if (at != std::string::npos)
    for (size_t i = at + 17; i < pdf.size() && pdf[i] != ')'; ++i) pdf[i] = '#';
  return pdf;
}

// A stream writer's output: begun and committed at path through the output
// routine, as the conversion writes it.
bool WriteThroughOutput(const std::string& path, const std::function<bool(PlatformOutput*)>& body) {
  PlatformOutput* out = PlatformOutputBegin(path.c_str(), 0);
  if (out == nullptr) return false;
  if (!body(out)) {
    PlatformOutputAbandon(out);
    return false;
  }
  return PlatformOutputCommit(out) != 0;
}

// ---------------------------------------------------------------------------
// The writers
// ---------------------------------------------------------------------------

TEST(FaxOutputs, PageWritersGiveTheBytesOfTheirWholePageTwins) {
  const std::string dir = FreshDir();
  std::vector<LinesPage*> lines;
  fx::PageSet sffPages, faxPages;  // the delivered rows; the fax pages made of them
  for (const PageCase& c : kPages) {
    lines.push_back(new LinesPage(c.rows, c.height, c.black));
    sffPages.Add(lines.back()->Bitmap(c.rows));
    faxPages.Add(lines.back()->Bitmap(c.height));
  }
  const int n = static_cast<int>(lines.size());

  ASSERT_TRUE(WriteThroughOutput(dir + "/lines.sff", [&](PlatformOutput* out) {
    SFFStream* sff = SFFStreamBegin(PlatformOutputStream(out), n);
    bool ok = sff != nullptr;
    for (LinesPage* p : lines) ok = ok && SFFStreamPage(sff, &p->lines) == 1;
    return SFFStreamEnd(sff) == 1 && ok;
  }));
  int size = 0;
  uint8_t* sff = SFFBuild(sffPages.pages, n, &size);
  ASSERT_NE(sff, nullptr);
  EXPECT_TRUE(ReadFile(dir + "/lines.sff") == std::string(reinterpret_cast<char*>(sff), size));
  free(sff);

  ASSERT_TRUE(WriteThroughOutput(dir + "/lines.tif", [&](PlatformOutput* out) {
    TIFFStream* tiff = TIFFStreamBegin(PlatformOutputDescriptor(out), "lines.tif", n);
    bool ok = tiff != nullptr;
    for (LinesPage* p : lines) ok = ok && TIFFStreamPage(tiff, &p->lines) == 1;
    return TIFFStreamEnd(tiff) == 1 && ok;
  }));
  ASSERT_EQ(TIFFWrite((dir + "/pages.tif").c_str(), faxPages.pages, n), 1);
  EXPECT_TRUE(ReadFile(dir + "/lines.tif") == ReadFile(dir + "/pages.tif"));

  ASSERT_TRUE(WriteThroughOutput(dir + "/lines.pdf", [&](PlatformOutput* out) {
    PDFStream* pdf = PDFStreamBegin(PlatformOutputStream(out), n, "lines.pdf");
    bool ok = pdf != nullptr;
    for (LinesPage* p : lines) ok = ok && PDFStreamPage(pdf, &p->lines) == 1;
    return PDFStreamEnd(pdf) == 1 && ok;
  }));
  ASSERT_EQ(PDFWrite((dir + "/pages.pdf").c_str(), faxPages.pages, n), 1);
  EXPECT_TRUE(WithoutDate(ReadFile(dir + "/lines.pdf")) == WithoutDate(ReadFile(dir + "/pages.pdf")));

  // Previews at full size, halved, and within the fax's 216 x 292 (an
  // eighth, or a ninth for the pages longer than 2343 lines).
  for (int i = 0; i < n; ++i) {
    for (const auto& limits : {std::pair{0, 0}, std::pair{1000, 0}, std::pair{216, 292}}) {
      SCOPED_TRACE(std::string(kPages[i].what) + ", limits " + std::to_string(limits.first) + " x " +
                   std::to_string(limits.second));
      ASSERT_TRUE(WriteThroughOutput(dir + "/lines.png", [&](PlatformOutput* out) {
        return PNGWriteLines(PlatformOutputStream(out), &lines[i]->lines, limits.first, limits.second) == 1;
      }));
      ASSERT_EQ(PNGWriteFile((dir + "/page.png").c_str(), &faxPages.pages[i], limits.first, limits.second), 1);
      EXPECT_TRUE(ReadFile(dir + "/lines.png") == ReadFile(dir + "/page.png"));
    }
  }
  for (LinesPage* p : lines) delete p;
}

// ---------------------------------------------------------------------------
// The row reader
// ---------------------------------------------------------------------------

// One TIFF page of a kind, with pixel(x, y) giving its samples.
struct TiffKind {
  const char* what;
  int width, height;
  uint16_t bits, samples, photometric, compression, orientation;
  bool tiled;
  bool bilevel;  // the reader gives its rows as fax lines
};

const TiffKind kKinds[] = {
    {"Group 4, min-is-white", 1728, 300, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, false, true},
    {"uncompressed min-is-black, narrow", 1686, 200, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, false, true},
    {"Group 3, wider than a fax line", 2000, 150, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 1, false, true},
    {"8-bit grey, Deflate", 900, 250, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 1, false, false},
    {"8-bit grey, min-is-white", 300, 100, 8, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW, 1, false, false},
    {"8-bit grey, JPEG", 320, 160, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 1, false, false},
    {"4-bit grey", 333, 120, 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, false, false},
    {"16-bit grey", 200, 90, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1, false, false},
    {"RGB", 640, 200, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, false, false},
    {"bilevel in tiles", 512, 256, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 1, true, false},
    {"bilevel upside down", 1728, 120, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 3, false, false},
};

uint32_t Sample(int x, int y, int channel, int bits) {
  const uint32_t h = fx::Hash(static_cast<uint32_t>((y * 4099 + x) * 3 + channel));
  if (bits == 1) return (x / 5 + y / 3) % 4 == 0 || h % 17 == 0;
  return (static_cast<uint32_t>(x + 2 * y) + (h % 9)) & ((1u << bits) - 1);
}

// All the kinds, one page each, in one file.
void WriteKinds(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const int count = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
  for (int i = 0; i < count; ++i) {
    const TiffKind& k = kKinds[i];
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, k.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, k.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, k.orientation);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, i, count);
    const size_t rowBytes = (size_t{k.bits} * k.samples * k.width + 7) / 8;
    auto packRow = [&](int y, uint8_t* row) {
      std::memset(row, 0, rowBytes);
      for (int x = 0; x < k.width; ++x)
        for (int c = 0; c < k.samples; ++c) {
          const uint32_t v = Sample(x, y, c, k.bits);
          const size_t bit = (static_cast<size_t>(x) * k.samples + c) * k.bits;
          if (k.bits == 16) {
            row[bit / 8] = static_cast<uint8_t>(v);  // host order, as libtiff takes it
            row[bit / 8 + 1] = static_cast<uint8_t>(v >> 8);
          } else {
            for (int b = 0; b < k.bits; ++b)
              if ((v >> (k.bits - 1 - b)) & 1) row[(bit + b) / 8] |= static_cast<uint8_t>(0x80 >> ((bit + b) % 8));
          }
        }
    };
    if (k.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 128);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 128);
      std::vector<uint8_t> row(rowBytes), tile(TIFFTileSize(tif));
      for (int ty = 0; ty < k.height; ty += 128)
        for (int tx = 0; tx < k.width; tx += 128) {
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = 0; y < 128 && ty + y < k.height; ++y) {
            packRow(ty + y, row.data());
            std::memcpy(&tile[size_t(y) * 16], &row[size_t(tx) / 8], 16);
          }
          ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
        }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
      std::vector<uint8_t> row(rowBytes);
      for (int y = 0; y < k.height; ++y) {
        packRow(y, row.data());
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1) << k.what;
      }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif)) << k.what;
  }
  TIFFClose(tif);
}

TEST(FaxOutputs, TheRowReaderGivesThePixelsOfTheTiffReaderForEveryKind) {
  const std::string path = FreshDir() + "/kinds.tif";
  WriteKinds(path);
  fx::PageSet whole;
  whole.count = TIFFRead(&whole.pages, path.c_str());
  const int count = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
  ASSERT_EQ(whole.count, count);

  // Each page read twice: as pixels, and (bilevel) as fax lines.
  for (const bool asLines : {false, true}) {
    TIFFRowReader* reader = TIFFRowReaderOpen(path.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(TIFFRowReaderPageCount(reader), count);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(kKinds[i].what);
      uint32_t width = 0, height = 0;
      ASSERT_EQ(TIFFRowReaderNextPage(reader, &width, &height), 1);
      ASSERT_EQ(static_cast<int>(width), whole.pages[i].width);
      ASSERT_EQ(static_cast<int>(height), whole.pages[i].height);
      EXPECT_EQ(TIFFRowReaderIsBilevel(reader), kKinds[i].bilevel);
      std::vector<uint32_t> pixels(width);
      int differ = 0;
      for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* want = BmpGetRow(&whole.pages[i], static_cast<int>(y));
        if (asLines && kKinds[i].bilevel) {
          uint64_t line[kFaxLineWords], expected[kFaxLineWords];
          ASSERT_EQ(TIFFRowReaderLine(reader, line), 0);
          FaxLineFromPixels(want, static_cast<int>(width), expected);
          differ += std::memcmp(line, expected, sizeof line) != 0;
        } else {
          ASSERT_EQ(TIFFRowReaderPixels(reader, pixels.data()), 0);
          differ += std::memcmp(pixels.data(), want, width * sizeof(uint32_t)) != 0;
        }
      }
      EXPECT_EQ(differ, 0);
    }
    // The chain ends with the count.
    uint32_t width = 0, height = 0;
    EXPECT_LT(TIFFRowReaderNextPage(reader, &width, &height), 0);
    TIFFRowReaderClose(reader);
  }
}

// ---------------------------------------------------------------------------
// The whole conversion
// ---------------------------------------------------------------------------

// The outputs the old road made: the fax read whole, built into an SFF
// document and converted from it.
void ConvertTheOldWay(const std::string& fax, const std::string& dest) {
  int size = 0, pages = 0;
  uint8_t* sff = FaxLoadTIFFFile(fax.c_str(), &size, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(FaxConvert(sff, size, dest.c_str(), FAX_OUTPUT_ALL, nullptr), FAX_OUTPUT_ALL);
  free(sff);
}

TEST(FaxOutputs, TheConversionGivesTheBytesOfTheRoadThroughTheSff) {
  const std::string dir = FreshDir();
  const std::string fax = dir + "/kinds.tif";
  WriteKinds(fax);
  const std::string before = FreshDir("before"), after = FreshDir("after");
  ConvertTheOldWay(fax, before + "/fax.tif");
  int pages = 0;
  EXPECT_EQ(FaxWriteOutputs(fax.c_str(), (after + "/fax.g4").c_str(), &pages), FAX_OUTPUT_ALL);
  EXPECT_EQ(pages, static_cast<int>(sizeof kKinds / sizeof kKinds[0]));
  for (const char* ext : {".sff", ".tif", ".png"})
    EXPECT_TRUE(ReadFile(after + "/fax" + ext) == ReadFile(before + "/fax" + ext)) << ext;
  EXPECT_TRUE(WithoutDate(ReadFile(after + "/fax.pdf")) == WithoutDate(ReadFile(before + "/fax.pdf")));
  EXPECT_EQ(kivotest::ListDir(after), (std::vector<std::string>{"fax.pdf", "fax.png", "fax.sff", "fax.tif"}));
}

TEST(FaxOutputs, AFaxThatCannotBeReadWholeLeavesNoOutput) {
  const std::string dir = FreshDir();
  // Three pages whose third cannot be read (3-bit samples), and the chain
  // of the same pages broken after the second.
  const std::string unreadable = dir + "/unreadable.tif", broken = dir + "/broken.tif";
  faxfix::WriteFaxTiff(dir + "/two.tif", {{10, 10, 50, 50}, {100, 100, 50, 50}});
  faxfix::WriteUnreadableTiff(dir + "/bad.tif");
  fx::ToolOk("tiffcp", {dir + "/two.tif", dir + "/bad.tif", unreadable});
  faxfix::WriteFaxTiff(dir + "/three.tif", {{10, 10, 50, 50}, {100, 100, 50, 50}, {200, 200, 50, 50}});
  kivotest::WriteFile(broken, faxfix::BreakChainAfter(ReadFile(dir + "/three.tif"), 2, 0x7FFFFFF0));
  for (const std::string& fax : {unreadable, broken, dir + "/missing.tif"}) {
    SCOPED_TRACE(fax);
    const std::string out = FreshDir("out");
    int pages = -1;
    EXPECT_EQ(FaxWriteOutputs(fax.c_str(), (out + "/fax.g4").c_str(), &pages), -1);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(kivotest::ListDir(out), std::vector<std::string>{});
  }
}

TEST(FaxOutputs, TheEarlierOutputsBesideDestGoButDestStays) {
  for (const char* destName : {"fax.tif", "fax.g4"}) {
    SCOPED_TRACE(destName);
    const std::string dir = FreshDir();
    for (const char* name : {"fax.sff", "fax.pdf", "fax.png", "fax.tif", "fax.g4", "fax.report.pdf", "other.sff"})
      kivotest::WriteFile(dir + "/" + name, "earlier");
    FaxRemoveOutputs((dir + "/" + destName).c_str());
    const std::vector<std::string> left =
        std::string(destName) == "fax.tif"
            ? std::vector<std::string>{"fax.g4", "fax.report.pdf", "fax.tif", "other.sff"}
            : std::vector<std::string>{"fax.g4", "fax.report.pdf", "other.sff"};
    EXPECT_EQ(kivotest::ListDir(dir), left);
  }
}

}  // namespace
