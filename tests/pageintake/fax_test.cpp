// The fax conversion module in process: page sets from TIFF, SFF and PDF
// input, which outputs are written and under which names, the SFF document
// made from a rendered TIFF, and the small conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fax.h"
#include "faxdoc_fixtures.h"
#include "log.h"
#include "sff.h"
#include "testsupport.h"

using namespace faxfix;
using kivotest::FreshDir;
using kivotest::PathExists;

namespace {

std::string LogText() {
  char path[MAX_PATH];
  LogGetFilePath(path, sizeof path, nullptr);
  return kivotest::PathExists(path) ? ReadFile(path) : "";
}

// Lines the log gained while `body` ran.
template <typename F>
std::string LoggedBy(F body) {
  const size_t before = LogText().size();
  body();
  return LogText().substr(before);
}

// A white fax page with one black rectangle.
Bmp Page(int width, int height, Rect r) {
  Bmp page;
  EXPECT_EQ(BmpInit(&page, width, height, kBmpWhite), 1);
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) BmpSetPixel(&page, x, y, kBmpBlack);
  return page;
}

std::string SffDocument(const std::vector<Rect>& rects) {
  std::vector<Bmp> pages;
  for (const Rect& r : rects) pages.push_back(Page(1728, 2292, r));
  int size = 0;
  uint8_t* data = SFFBuild(pages.data(), static_cast<int>(pages.size()), &size);
  std::string out(reinterpret_cast<char*>(data), size);
  free(data);
  for (Bmp& p : pages) BmpRelease(&p);
  return out;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int Convert(const std::string& doc, const std::string& dest, int outputs, int* pages) {
  return FaxConvert(Bytes(doc), static_cast<int>(doc.size()), dest.c_str(), outputs, pages);
}

// ---------------------------------------------------------------------------
// FaxConvert
// ---------------------------------------------------------------------------

TEST(FaxConvert, SffInputIsKeptByteForByteAndTheOtherOutputsComeFromItsPages) {
  const std::string sff = SffDocument({{100, 200, 300, 50}, {900, 1500, 64, 64}});
  const std::string dir = FreshDir();
  int pages = -1;
  EXPECT_EQ(Convert(sff, dir + "/fax.tif", FAX_OUTPUT_ALL, &pages), 15);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(ReadFile(dir + "/fax.sff"), sff);
  // SFF pages keep the size the parser gives them: no fitting.
  const Picture second = ReadTiffPage(dir + "/fax.tif", 1);
  EXPECT_EQ(second.width, 1728);
  EXPECT_EQ(second.height, 2292);
  ExpectSquare(second, Box{900, 1500, 963, 1563}, 0, "TIFF page 2");
  EXPECT_EQ(ReadPng(dir + "/fax.png").width, 216);
  EXPECT_EQ(ReadFile(dir + "/fax.pdf").substr(0, 8), "%PDF-1.2");
  // Without a page count to fill, the same outputs.
  const std::string other = FreshDir();
  EXPECT_EQ(Convert(sff, other + "/fax", FAX_OUTPUT_ALL, nullptr), 15);
  EXPECT_EQ(ReadFile(other + "/fax.sff"), sff);
}

TEST(FaxConvert, OnlyTheRequestedOutputsAreWritten) {
  const std::string sff = SffDocument({{10, 10, 10, 10}});
  const std::string dir = FreshDir();
  EXPECT_EQ(Convert(sff, dir + "/fax.raw", FAX_OUTPUT_PDF | FAX_OUTPUT_PNG, nullptr), 10);
  EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"fax.pdf", "fax.png"}));
  int pages = -1;
  EXPECT_EQ(Convert(sff, dir + "/none", 0, &pages), 0);
  EXPECT_EQ(pages, 1);
  // No destination: the pages are read, nothing is written anywhere.
  EXPECT_EQ(FaxConvert(Bytes(sff), static_cast<int>(sff.size()), nullptr, 15, &pages), 0);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(kivotest::ListDir(dir).size(), 2u);
}

TEST(FaxConvert, TiffInputPagesAreFittedToTheFaxPage) {
  const std::string dir = FreshDir();
  const std::string src = dir + "/a4-300dpi.tif";
  WriteFaxTiff(src, {{0, 0, 2480, 100}}, 2480, 3508);
  const std::string tiff = ReadFile(src);
  int pages = 0;
  EXPECT_EQ(Convert(tiff, dir + "/out.tif", FAX_OUTPUT_TIFF | FAX_OUTPUT_SFF, &pages), 5);
  EXPECT_EQ(pages, 1);
  const Picture fitted = ReadTiffPage(dir + "/out.tif", 0);
  EXPECT_EQ(fitted.width, 1728);
  EXPECT_EQ(fitted.height, 2338);
  // The black band across the top stays a band across the whole width.
  const Box band = DarkBox(fitted);
  EXPECT_LE(band.y0, 2);
  EXPECT_EQ(band.x1 - band.x0 + 1, 1728 - 2 * band.x0);
}

// Another reader of the SFF output must find every page of the TIFF output:
// a blank page too, and each page (nearly) as tall as it is, though its
// white lines are not coded. sfftobmp sizes a page by the lines it counts,
// so a page may fall short only by the white lines below its last record.
TEST(FaxConvert, SfftobmpFindsEveryPageOfTheTiffOutputAtItsHeight) {
  ASSERT_TRUE(kivotest::HaveTool("sfftobmp"));
  const std::string dir = FreshDir();
  // A short line of text near the top, a blank page, a square low down.
  WriteFaxTiff(dir + "/in.tif", {{200, 150, 400, 30}, {0, 0, 0, 0}, {800, 2000, 100, 100}});
  const std::string tiff = ReadFile(dir + "/in.tif");
  int pages = 0;
  ASSERT_EQ(Convert(tiff, dir + "/out.tif", FAX_OUTPUT_TIFF | FAX_OUTPUT_SFF, &pages), 5);
  ASSERT_EQ(pages, 3);
  const std::string pics = FreshDir("sfftobmp");
  const kivotest::ProgramResult judged = kivotest::RunProgram(
      "/usr/bin/sfftobmp", {"-q", "-p", dir + "/out.sff", "-o", pics + "/page.pbm"},
      kivotest::BaseEnvironment());
  ASSERT_EQ(judged.exitCode, 0) << judged.out << judged.err;
  ASSERT_EQ(kivotest::ListDir(pics),
            (std::vector<std::string>{"page_001.pbm", "page_002.pbm", "page_003.pbm"}));
  for (int i = 0; i < 3; ++i) {
    const std::string what = "page " + std::to_string(i + 1);
    const Picture ours = ReadTiffPage(dir + "/out.tif", i);
    const Picture theirs = ReadPbm(pics + "/page_00" + std::to_string(i + 1) + ".pbm");
    ASSERT_GT(ours.height, 0) << what;
    EXPECT_EQ(theirs.width, ours.width) << what;
    EXPECT_LE(theirs.height, ours.height) << what;
    EXPECT_LT(ours.height - theirs.height, 37) << what;
    // The same ink in the same place; none at all on the blank page.
    auto ink = [](const Picture& p) {
      const Box b = DarkBox(p);
      return b.x0 > b.x1 ? std::vector<int>() : std::vector<int>({b.x0, b.y0, b.x1, b.y1});
    };
    EXPECT_EQ(ink(theirs), ink(ours)) << what;
    EXPECT_EQ(ink(ours).empty(), i == 1) << what;
  }
}

// Links planted at the output names are replaced by the outputs; the files
// they point at stay as they were. A TIFF input has its SFF made by the SFF
// writer (an SFF input is copied as it is).
TEST(FaxConvert, LinksAtTheOutputNamesAreReplacedNotWrittenThrough) {
  const std::string dir = FreshDir();
  const std::string victims = FreshDir("victims");
  WriteFaxTiff(victims + "/upload.tif", {{100, 100, 50, 50}});
  const std::string tiff = ReadFile(victims + "/upload.tif");
  const char* const kExtensions[] = {".sff", ".pdf", ".tif", ".png"};
  for (const char* ext : kExtensions) {
    WriteFile(victims + "/victim" + ext, ext);
    ASSERT_EQ(symlink((victims + "/victim" + ext).c_str(), (dir + "/fax" + ext).c_str()), 0);
  }
  EXPECT_EQ(Convert(tiff, dir + "/fax.tif", FAX_OUTPUT_ALL, nullptr), 15);
  for (const char* ext : kExtensions) {
    struct stat st;
    ASSERT_EQ(lstat((dir + "/fax" + ext).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << ext;
    EXPECT_EQ(ReadFile(victims + "/victim" + ext), ext);
  }
  EXPECT_EQ(ReadFile(dir + "/fax.sff").substr(0, 4), "Sfff");
  const Box square = DarkBox(ReadTiffPage(dir + "/fax.tif", 0));
  EXPECT_EQ(square.x1 - square.x0 + 1, 50);
  EXPECT_EQ(square.y1 - square.y0 + 1, 50);
}

TEST(FaxConvert, AnOutputWhoseNameDoesNotFitAPathBufferIsNotWritten) {
  // dest lengths around the 260-byte path buffer: ".pdf" and the others
  // need four more characters when dest has no extension of its own.
  struct Case {
    size_t length;
    const char* tail;
    int written;
  } cases[] = {{255, "", 15}, {256, "", 0}, {258, "", 0}, {259, ".tif", 15}, {259, "", 0}};
  const std::string sff = SffDocument({{10, 10, 10, 10}});
  for (const Case& c : cases) {
    std::string dir = FreshDir();
    const size_t fixed = dir.size() + 1 + strlen(c.tail);
    ASSERT_LT(fixed + 20, c.length);
    std::string name(c.length - fixed, 'n');
    // Keep every path component within the file system's 255 bytes.
    if (name.size() > 200) {
      const std::string folder(name.size() - 101, 'd');
      ASSERT_EQ(mkdir((dir + "/" + folder).c_str(), 0755), 0);
      dir += "/" + folder;
      name = std::string(100, 'n');
    }
    const std::string dest = dir + "/" + name + c.tail;
    ASSERT_EQ(dest.size(), c.length);
    int pages = 0;
    EXPECT_EQ(Convert(sff, dest, FAX_OUTPUT_ALL, &pages), c.written) << c.length << c.tail;
    EXPECT_EQ(kivotest::ListDir(dir).size(), c.written ? 4u : 0u) << c.length << c.tail;
  }
}

TEST(FaxConvert, PagesCutShortForMemoryGiveNoPageOutputs) {
  const std::string sff = SffDocument({{10, 10, 10, 10}, {20, 20, 20, 20}, {30, 30, 30, 30}});
  const std::string dir = FreshDir();
  int pages = -1, written = -1;
  // Room for one page of 1728 x 2292 pixels and a little more.
  setenv("KIVO_PIXEL_BUDGET", "20000000", 1);
  const std::string logged = LoggedBy([&] {
    written = Convert(sff, dir + "/fax.tif", FAX_OUTPUT_ALL, &pages);
  });
  unsetenv("KIVO_PIXEL_BUDGET");
  // The SFF input is the whole document; nothing made from the short page
  // set is written.
  EXPECT_EQ(written, FAX_OUTPUT_SFF);
  EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"fax.sff"}));
  EXPECT_NE(logged.find("fax error: out of memory"), std::string::npos) << logged;
  EXPECT_LT(pages, 3);
}

TEST(FaxConvert, TiffPagesThatCannotBeFittedForMemoryGiveNoOutputs) {
  // Three small pages are read whole; the budget then holds only one of
  // them fitted to 1728 x 2338, so the other two would stay 200 x 200
  // slivers inside outputs that claim to be fax pages.
  const std::string dir = FreshDir();
  WriteFaxTiff(dir + "/in.tif", {{10, 10, 50, 50}, {20, 20, 50, 50}, {30, 30, 50, 50}}, 200, 200);
  const std::string tiff = ReadFile(dir + "/in.tif");
  ASSERT_EQ(unlink((dir + "/in.tif").c_str()), 0);
  int written = -1;
  setenv("KIVO_PIXEL_BUDGET", "20000000", 1);
  const std::string logged = LoggedBy([&] {
    written = Convert(tiff, dir + "/fax.tif", FAX_OUTPUT_ALL, nullptr);
  });
  unsetenv("KIVO_PIXEL_BUDGET");
  EXPECT_EQ(written, 0);
  EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{});
  EXPECT_NE(logged.find("fax error: out of memory"), std::string::npos) << logged;
}

TEST(FaxConvert, InputsItCannotTurnIntoPagesAreLoggedAndGiveNothing) {
  const std::string pdf = MakePdf({{100, 100, 100}});
  const std::string sffNoPages = SffDocument({{1, 1, 1, 1}}).substr(0, 60) + std::string(10, '\0');
  std::string badSff = SffDocument({{1, 1, 1, 1}});
  badSff[4] = 2;  // version
  const std::string tiffWithoutPages = std::string("II*\0", 4) + std::string(12, '\0');
  struct Case {
    std::string data, message;
  } cases[] = {
      {pdf, "fax error: no PDF support"},
      {"GIF89a....", "fax error: input is not TIFF, SFF or PDF"},
      {"II*", "fax error: input is not TIFF, SFF or PDF"},
      {badSff, "fax error: bad SFF format"},
      {sffNoPages, "fax error: can't parse SFF content or no content"},
      {tiffWithoutPages, "fax error: bad TIFF format"},
  };
  ASSERT_EQ(FaxConverterEntry, nullptr);
  for (const Case& c : cases) {
    const std::string dir = FreshDir();
    int pages = -1, written = -1;
    const std::string logged = LoggedBy([&] { written = Convert(c.data, dir + "/fax", 15, &pages); });
    EXPECT_EQ(written, 0) << c.message;
    EXPECT_EQ(pages, 0) << c.message;
    EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    EXPECT_TRUE(kivotest::ListDir(dir).empty()) << c.message;
  }
  int pages = -1;
  EXPECT_EQ(FaxConvert(nullptr, 10, "x", 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  pages = -1;
  EXPECT_EQ(FaxConvert(Bytes(pdf), 0, "x", 15, &pages), 0);
  EXPECT_EQ(pages, 0);
}

// A converter as the binding would give it: renders every PDF as one fax
// page with a square, or fails with code 7 when told to.
int g_converterCalls = 0;
bool g_converterFails = false;
std::string g_converterPdfSeen;
int FakeConverter(const char* tiffPath, const char* pdfPath, int value) {
  ++g_converterCalls;
  g_converterPdfSeen = ReadFile(pdfPath);
  if (g_converterFails || value != 200) return 7;
  WriteFaxTiff(tiffPath, {{50, 60, 70, 80}}, 1700, 2200);
  return 0;
}

TEST(FaxConvert, PdfInputGoesThroughTheBoundConverter) {
  const std::string pdf = MakePdf({{100, 100, 100}});
  const std::string dir = FreshDir();
  FaxConverterEntry = FakeConverter;
  int pages = 0;
  g_converterFails = false;
  EXPECT_EQ(Convert(pdf, dir + "/fax.tif", 15, &pages), 15);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(g_converterPdfSeen, pdf);
  const Picture page = ReadTiffPage(dir + "/fax.tif", 0);
  EXPECT_EQ(page.width, 1728);  // fitted
  EXPECT_EQ(page.height, 2338);

  g_converterFails = true;
  const std::string logged = LoggedBy([&] {
    EXPECT_EQ(Convert(pdf, FreshDir() + "/fax.tif", 15, &pages), 0);
  });
  EXPECT_EQ(pages, 0);
  EXPECT_NE(logged.find("fax error: can't convert PDF to TIFF (error 7)"), std::string::npos) << logged;
  FaxConverterEntry = nullptr;
  // The temporary PDF and TIFF are gone.
  for (const std::string& name : kivotest::ListDir(Setting("TMPDIR"))) {
    EXPECT_EQ(name.find(".pdf"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tif"), std::string::npos) << name;
  }
}

// ---------------------------------------------------------------------------
// FaxLoadTIFFFile and FaxLoadTIFFData
// ---------------------------------------------------------------------------

TEST(FaxLoadTIFF, WidePagesKeepTheirFirst1728ColumnsInTheSffDocument) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/wide.tif";
  // One band that reaches into the cut part, one that lies wholly in it.
  WriteFaxTiff(path, {{1700, 100, 100, 40}, {1800, 300, 100, 40}}, 2000, 2300);
  int size = 0, pages = -1;
  uint8_t* sff = FaxLoadTIFFFile(path.c_str(), &size, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  Bmp* parsed = nullptr;
  ASSERT_EQ(SFFParse(&parsed, sff, static_cast<unsigned>(size)), 2);
  EXPECT_EQ(parsed[0].width, 1728);
  EXPECT_EQ(BmpGetPixel(&parsed[0], 1727, 120) & 0xFFFFFF, 0u);
  EXPECT_EQ(BmpGetPixel(&parsed[0], 1699, 120) & 0xFFFFFF, 0xFFFFFFu);
  for (int x = 0; x < 1728; ++x) ASSERT_EQ(BmpGetPixel(&parsed[1], x, 320) & 0xFFFFFF, 0xFFFFFFu) << x;
  for (int i = 0; i < 2; ++i) BmpRelease(&parsed[i]);
  free(parsed);

  // The same bytes from memory give the same document.
  const std::string bytes = ReadFile(path);
  int size2 = 0, pages2 = 0;
  uint8_t* sff2 = FaxLoadTIFFData(Bytes(bytes), static_cast<int>(bytes.size()), &size2, &pages2);
  ASSERT_NE(sff2, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sff2), size2),
            std::string(reinterpret_cast<char*>(sff), size));
  EXPECT_EQ(pages2, 2);
  free(sff);
  free(sff2);
}

TEST(FaxLoadTIFF, GreyPagesAreDitheredToBlackAndWhite) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/grey.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 200);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 20);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  std::vector<uint8_t> row(200, 128);
  for (int y = 0; y < 20; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  TIFFClose(tif);
  int size = 0;
  uint8_t* sff = FaxLoadTIFFFile(path.c_str(), &size, nullptr);
  ASSERT_NE(sff, nullptr);
  Bmp* parsed = nullptr;
  ASSERT_EQ(SFFParse(&parsed, sff, static_cast<unsigned>(size)), 1);
  int black = 0;
  for (int x = 0; x < 200; ++x) black += (BmpGetPixel(&parsed[0], x, 10) & 0xFFFFFF) == 0;
  EXPECT_NEAR(black, 100, 10);  // half grey: about every other pixel
  BmpRelease(&parsed[0]);
  free(parsed);
  free(sff);
}

TEST(FaxLoadTIFF, MissingOrPagelessFilesGiveNull) {
  const std::string dir = FreshDir();
  int size = 0, pages = -1;
  const std::string missing = dir + "/missing.tif";
  const std::string logged = LoggedBy([&] {
    EXPECT_EQ(FaxLoadTIFFFile(missing.c_str(), &size, &pages), nullptr);
  });
  EXPECT_NE(logged.find("error: can't open file '" + missing + "'"), std::string::npos) << logged;
  EXPECT_EQ(pages, 0);
  WriteFile(dir + "/text.tif", "not a tiff at all");
  EXPECT_EQ(FaxLoadTIFFFile((dir + "/text.tif").c_str(), &size, nullptr), nullptr);
  const std::string unreadable = dir + "/unreadable.tif";
  WriteUnreadableTiff(unreadable);
  EXPECT_EQ(FaxLoadTIFFFile(unreadable.c_str(), nullptr, &pages), nullptr);
  EXPECT_EQ(FaxLoadTIFFData(nullptr, 0, &size, &pages), nullptr);
}

// A document whose chain of pages breaks after page 2 is refused, never
// taken for the two pages before the break.
TEST(FaxLoadTIFF, ABrokenChainOfPagesGivesNullNotAShorterDocument) {
  const std::string dir = FreshDir();
  const std::string whole = dir + "/whole.tif", broken = dir + "/broken.tif";
  WriteFaxTiff(whole, {{100, 100, 50, 50}, {200, 200, 50, 50}});
  WriteFile(broken, BreakChainAfter(ReadFile(whole), 2, 0x7FFFFFF0));
  int size = 0, pages = -1;
  uint8_t* sff = FaxLoadTIFFFile(whole.c_str(), &size, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  free(sff);
  const std::string logged = LoggedBy([&] {
    EXPECT_EQ(FaxLoadTIFFFile(broken.c_str(), &size, &pages), nullptr);
  });
  EXPECT_EQ(pages, 0);
  EXPECT_NE(logged.find("Failed to read directory at offset 2147483632"), std::string::npos) << logged;
}

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

TEST(FaxSmall, DataKindsAndTiffDescriptions) {
  EXPECT_EQ(FaxGetDataKind(nullptr), FAX_KIND_OTHER);
  EXPECT_EQ(FaxGetDataKind(Bytes("Sfff")), FAX_KIND_SFF);
  EXPECT_EQ(FaxGetDataKind(Bytes(std::string("II*\0", 4))), FAX_KIND_TIFF);
  EXPECT_EQ(FaxGetDataKind(Bytes(std::string("MM\0*", 4))), FAX_KIND_TIFF);
  EXPECT_EQ(FaxGetDataKind(Bytes("%PDF")), FAX_KIND_OTHER);

  const std::string path = FreshDir() + "/described.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const char* texts[] = {"first page", nullptr, "third"};
  std::vector<uint8_t> row(2, 0);
  for (const char* text : texts) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    if (text) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, text);
    for (int y = 0; y < 4; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  const std::string bytes = ReadFile(path);
  char* joined = FaxGetTIFFDescription(Bytes(bytes), static_cast<int>(bytes.size()));
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "first page  third");
  free(joined);

  const std::string plain = FreshDir() + "/plain.tif";
  WriteFaxTiff(plain, {{1, 1, 1, 1}});
  const std::string plainBytes = ReadFile(plain);
  EXPECT_EQ(FaxGetTIFFDescription(Bytes(plainBytes), static_cast<int>(plainBytes.size())), nullptr);
  EXPECT_EQ(FaxGetTIFFDescription(Bytes("Sfff"), 4), nullptr);
}

TEST(FaxSmall, ReadTiffFileChecksForPagesAndGuardsItsCounts) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/two.tif";
  WriteFaxTiff(path, {{1, 1, 5, 5}, {2, 2, 5, 5}});
  long size = 0;
  int pages = 0;
  uint8_t* data = FaxReadTIFFFile(path.c_str(), &size, &pages);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), ReadFile(path));
  free(data);
  data = FaxReadTIFFFile(path.c_str(), nullptr, nullptr);
  EXPECT_NE(data, nullptr);
  free(data);
  WriteFile(dir + "/junk.tif", "junk");
  pages = 5;
  EXPECT_EQ(FaxReadTIFFFile((dir + "/junk.tif").c_str(), &size, &pages), nullptr);
  EXPECT_LE(pages, 0);
  const std::string logged = LoggedBy([&] {
    EXPECT_EQ(FaxReadTIFFFile((dir + "/none.tif").c_str(), nullptr, nullptr), nullptr);
  });
  EXPECT_NE(logged.find("error: can't open <" + dir + "/none.tif>"), std::string::npos);
}

TEST(FaxSmall, TiffToPngAndPdf) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/fax.tif";
  WriteFaxTiff(path, {{0, 0, 864, 1146}, {100, 100, 10, 10}});
  ASSERT_EQ(FaxTIFFToPNG(path.c_str(), (dir + "/p.png").c_str(), 432, 0), 1);
  const Picture png = ReadPng(dir + "/p.png");
  EXPECT_EQ(png.width, 432);
  ExpectSquare(png, Box{0, 0, 215, 286}, 1, "first page, reduced by 4");
  ASSERT_EQ(FaxTIFFToPDF(path.c_str(), (dir + "/p.pdf").c_str()), 1);
  EXPECT_NE(ReadFile(dir + "/p.pdf").find("/Count 2"), std::string::npos);
  const std::string logged = LoggedBy([&] {
    EXPECT_EQ(FaxTIFFToPNG((dir + "/no.tif").c_str(), (dir + "/q.png").c_str(), 0, 0), 0);
    EXPECT_EQ(FaxTIFFToPDF((dir + "/no.tif").c_str(), (dir + "/q.pdf").c_str()), 0);
  });
  EXPECT_NE(logged.find("error: can't open <" + dir + "/no.tif>"), std::string::npos);
  WriteFile(dir + "/junk.tif", "junk");
  const std::string junkLog = LoggedBy([&] {
    EXPECT_EQ(FaxTIFFToPNG((dir + "/junk.tif").c_str(), (dir + "/r.png").c_str(), 0, 0), 0);
  });
  EXPECT_NE(junkLog.find("error: reading TIFF file <" + dir + "/junk.tif>: -207"), std::string::npos) << junkLog;
  EXPECT_FALSE(PathExists(dir + "/q.png"));
  EXPECT_FALSE(PathExists(dir + "/r.png"));
}

TEST(FaxSmall, PngPicturesAreDrawnWholeOrCentredAndCut) {
  const std::string picture = FreshDir() + "/black.png";
  WritePng(picture, 100, 50, [](int, int) { return 0x000000FFu; });
  struct Case {
    bool centred;
    int x, y, w, h;
    Box want;
  } cases[] = {
      {false, 5, 7, 0, 0, {5, 7, 104, 56}},
      {true, 10, 10, 300, 20, {110, 10, 209, 29}},  // centred across, cut down
      {true, 0, 0, 100, 150, {0, 50, 99, 99}},      // centred down
  };
  for (const Case& c : cases) {
    Bmp page;
    ASSERT_EQ(BmpInit(&page, 400, 200, kBmpWhite), 1);
    ASSERT_EQ(BmpCreateDC(&page), 1);
    EXPECT_EQ(c.centred ? FaxDrawPNGCentered(page.dc, c.x, c.y, c.w, c.h, picture.c_str())
                        : FaxDrawPNG(page.dc, c.x, c.y, picture.c_str()),
              1);
    Picture p;
    p.width = 400;
    p.height = 200;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 400; ++x) p.grey.push_back((BmpGetPixel(&page, x, y) & 0xFF) < 128 ? 0 : 255);
    ExpectSquare(p, c.want, 0, c.centred ? "centred" : "whole");
    BmpRelease(&page);
  }
  EXPECT_EQ(FaxDrawPNG(nullptr, 0, 0, "/nonexistent.png"), 0);
  EXPECT_EQ(FaxDrawPNGCentered(nullptr, 0, 0, 1, 1, "/nonexistent.png"), 0);
}

TEST(FaxSmall, OverlayNeedsPagesAndAPicture) {
  // No picture beside this test program: nothing is laid on.
  Bmp page = Page(50, 50, {0, 0, 0, 0});
  EXPECT_EQ(FaxApplyOverlay(&page, 1), 0);
  EXPECT_EQ(BmpGetPixel(&page, 0, 0), kBmpWhite);
  EXPECT_EQ(FaxApplyOverlay(nullptr, 1), 0);
  EXPECT_EQ(FaxApplyOverlay(&page, 0), 0);
  BmpRelease(&page);
}

TEST(FaxSmall, OverlayBlendsByItsAlphaOnlyWhereItAndThePageOverlap) {
  // A 4 x 3 picture beside a copy of the helper program. Its top row: opaque
  // red, fully transparent, half transparent, opaque green; below: opaque
  // blue. The page starts with alpha 0 to show which pixels were laid on.
  const std::string dir = FreshDir();
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/faxoverlay_helper", dir);
  WritePng(dir + "/faxoverlay_helper.png", 4, 3, [](int x, int y) -> uint32_t {
    static const uint32_t top[] = {0xFF0000FFu, 0x12345600u, 0x0080FF80u, 0x00FF00FFu};
    return y == 0 ? top[x] : 0x0000FFFFu;
  });
  const char* const fill = "00406080";
  // Half of 0x40/0x60/0x80 and half of 0x00/0x80/0xFF at alpha 0x80, each
  // (page * 127 + picture * 128) / 255 rounded down.
  const std::string blended = "FF1F70BF";
  struct Case {
    const char* width;
    const char* height;
    std::vector<std::pair<std::string, std::string>> pixels;  // "x,y" -> 0xAARRGGBB
  } cases[] = {
      {"10", "10",
       {{"0,0", "FFFF0000"}, {"1,0", "FF406080"}, {"2,0", blended}, {"3,0", "FF00FF00"},
        {"0,2", "FF0000FF"}, {"3,2", "FF0000FF"},
        // Right of and below the picture the page stays as it was.
        {"4,0", "00406080"}, {"0,3", "00406080"}, {"9,9", "00406080"}}},
      // A page smaller than the picture takes the part that covers it.
      {"3", "2", {{"0,0", "FFFF0000"}, {"2,0", blended}, {"2,1", "FF0000FF"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.width, c.height, fill};
    std::string want = "1\n";
    for (const auto& [point, pixel] : c.pixels) {
      args.push_back(point);
      want += pixel + "\n";
    }
    const kivotest::ProgramResult r = kivotest::RunProgram(helper, args, kivotest::BaseEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want) << c.width << " x " << c.height;
  }
}

TEST(FaxSmall, TestDriversFitAndTime) {
  const std::string path = FreshDir() + "/big.tif";
  WriteFaxTiff(path, {{0, 0, 10, 10}, {0, 0, 20, 20}}, 2480, 3508);
  TestBmpFit(path.c_str());
  for (const char* ext : {".fit.tif", ".fit.pdf"}) EXPECT_TRUE(PathExists(path + ext)) << ext;
  const Picture fitted = ReadTiffPage(path + ".fit.tif", 1);
  EXPECT_EQ(fitted.width, 1728);
  EXPECT_EQ(fitted.height, 2338);

  testing::internal::CaptureStdout();
  EXPECT_EQ(TestTIFFReadEx(path.c_str()), 1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("page count = 2\nTIFFReadEx(): 0\nTIFFRead(2x1) = "), 0u) << printed;
}

}  // namespace
