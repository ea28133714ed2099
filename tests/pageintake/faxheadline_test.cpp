// The fax headline: texts at the top of every page of a TIFF, judged pixel
// for pixel against ImageMagick drawing the same texts in the same fixed
// face (left text, centred middle text, and the label with the time of the
// call and the page number ending at the first page's width less 100), on
// pages that keep their colours in the stamped TIFF and on dithered pages
// in the SFF document.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fax.h"
#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "sff.h"
#include "textjudge.h"
#include "tiffio.h"

namespace {

using kivotest::FreshDir;
using textjudge::Ink;
using textjudge::InkIn;

constexpr const char* kFace = "LiberationMono-Bold.ttf";
constexpr int kEm = 32;
constexpr int kAdvance = 19;  // every character of the face at 32 pixels

std::string Date(time_t t) {
  char text[64];
  struct tm local;
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return text;
}

// A page of the grey picture of a TIFF page.
fx::Picture AsPicture(const faxfix::Picture& p) {
  fx::Picture out;
  out.width = p.width;
  out.height = p.height;
  out.channels = 1;
  out.samples = p.grey;
  return out;
}

// Three pages: black and white 1728 wide, colour, black and white 2000 wide.
void WriteMixedTiff(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  struct PageShape {
    int width, height, samples;
  } pages[] = {{1728, 1200, 1}, {1728, 1000, 3}, {2000, 1200, 1}};
  for (const PageShape& p : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.samples == 1 ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.samples == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.samples == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    std::vector<uint8_t> row(p.samples == 1 ? (p.width + 7) / 8 : p.width * 3);
    for (int y = 0; y < p.height; ++y) {
      const bool band = y >= 500 && y < 600;
      for (int x = 0; x < p.width; ++x) {
        const bool in = band && x >= 300 && x < 400;
        if (p.samples == 1) {
          if (x % 8 == 0) row[x / 8] = 0;
          if (in) row[x / 8] |= 0x80 >> (x % 8);
        } else {
          row[x * 3] = 255;
          row[x * 3 + 1] = in ? 0 : 255;
          row[x * 3 + 2] = in ? 0 : 255;
        }
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

constexpr int kCellTop = 7, kCellBottom = 7 + 37;  // rows of the texts' cells

// The headline of a page: left text, middle text and label, each pixel for
// pixel as ImageMagick draws it, within the cell the layout gives it.
// `width` is the first page's. On a clean page nothing else is in the band.
void ExpectHeadline(const fx::Picture& page, int width, const std::string& left, const std::string& middle,
                    const std::string& label, const std::string& what, bool clean = true) {
  const int wL = kAdvance * static_cast<int>(left.size());
  const int wM = kAdvance * static_cast<int>(middle.size());
  const int wP = kAdvance * static_cast<int>(label.size());
  const int labelStart = width - 100 - wP;
  const int middleStart = 100 + wL + (width - 200 - wL - wM - wP) / 2;
  const struct {
    const char* name;
    const std::string& text;
    int start, cellWidth;
  } cells[] = {{"left", left, 100, wL}, {"middle", middle, middleStart, wM}, {"label", label, labelStart, wP}};
  for (const auto& c : cells) {
    if (c.text.empty()) continue;
    const Ink ink = InkIn(page, c.start, kCellTop, c.start + c.cellWidth, kCellBottom);
    textjudge::ExpectSameInk(page, ink, textjudge::Expected(kFace, kEm, c.text), what + " " + c.name);
    EXPECT_LE(ink.x0, c.start + 6) << what << " " << c.name;
  }
  if (!clean) return;
  // Nothing else in the band: outside the cells it is white.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < page.width; ++x) {
      bool inCell = false;
      for (const auto& c : cells)
        inCell |= !c.text.empty() && x >= c.start && x < c.start + c.cellWidth && y >= kCellTop &&
                  y < kCellBottom;
      if (!inCell) {
        ASSERT_EQ(page.at(x, y), 255) << what << " at " << x << "," << y;
      }
    }
}

// Stamps with the time of the call, and gives the date text the call used:
// the minute before or after, whichever the label shows.
template <typename F>
std::vector<std::string> AroundTheCall(F call) {
  const time_t before = time(nullptr);
  call();
  const time_t after = time(nullptr);
  std::vector<std::string> dates = {Date(before)};
  if (Date(after) != dates[0]) dates.push_back(Date(after));
  return dates;
}

// The label of page n of count for whichever of the dates the page shows.
std::string LabelOnPage(const fx::Picture& page, int width, const std::vector<std::string>& dates, int n,
                        int count) {
  for (const std::string& d : dates) {
    const std::string label = d + " " + std::to_string(n) + "/" + std::to_string(count);
    const fx::Picture want = textjudge::Expected(kFace, kEm, label);
    const int start = width - 100 - kAdvance * static_cast<int>(label.size());
    const Ink ink = InkIn(page, start, kCellTop, width - 100, kCellBottom);
    if (ink.Width() == want.width) {
      int differ = 0;
      for (int y = 0; y < want.height && y < ink.Height(); ++y)
        for (int x = 0; x < want.width; ++x)
          differ += (page.at(ink.x0 + x, ink.y0 + y) < 128) != (want.at(x, y) < 128);
      if (differ == 0) return label;
    }
  }
  return dates.front() + " " + std::to_string(n) + "/" + std::to_string(count);
}

// ---------------------------------------------------------------------------
// CopyTIFFWithHeadline
// ---------------------------------------------------------------------------

TEST(FaxHeadline, EveryPageOfTheCopyCarriesTheHeadlineAndKeepsItsColours) {
  const std::string dir = FreshDir();
  WriteMixedTiff(dir + "/in.tif");
  const std::string left = "KIVO Fax 0301234", middle = "Angebot";
  int result = 0;
  const std::vector<std::string> dates = AroundTheCall([&] {
    result = CopyTIFFWithHeadline((dir + "/out.tif").c_str(), (dir + "/in.tif").c_str(), left.c_str(),
                                  middle.c_str());
  });
  ASSERT_EQ(result, 1);
  std::vector<std::string> texts = {left, middle};
  for (const std::string& d : dates)
    for (int n = 1; n <= 3; ++n) texts.push_back(d + " " + std::to_string(n) + "/3");
  textjudge::Prepare(kFace, kEm, texts);

  for (int n = 1; n <= 3; ++n) {
    const fx::Picture page = AsPicture(faxfix::ReadTiffPage(dir + "/out.tif", n - 1));
    ASSERT_GT(page.width, 0) << n;
    // The label ends at 1628 on the 2000-pixel page too: the first page's
    // width counts.
    ExpectHeadline(page, 1728, left, middle, LabelOnPage(page, 1728, dates, n, 3),
                   "page " + std::to_string(n));
    // What lay below stays as it was.
    EXPECT_EQ(page.at(350, 550), n == 2 ? 85 : 0) << n;  // red keeps its colour
    EXPECT_EQ(page.at(450, 550), 255) << n;
  }
  const std::string info = fx::ToolOk("tiffinfo", {dir + "/out.tif"});
  EXPECT_NE(info.find("Photometric Interpretation: RGB color"), std::string::npos) << info;
  EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
  EXPECT_NE(info.find("Image Width: 2000 Image Length: 1200"), std::string::npos) << info;
}

TEST(FaxHeadline, WithoutTextsOnlyTheLabelIsDrawn) {
  const std::string dir = FreshDir();
  faxfix::WriteFaxTiff(dir + "/in.tif", {{0, 900, 10, 10}, {0, 900, 10, 10}});
  int result = 0;
  const std::vector<std::string> dates = AroundTheCall([&] {
    result = CopyTIFFWithHeadline((dir + "/out.tif").c_str(), (dir + "/in.tif").c_str(), "", nullptr);
  });
  ASSERT_EQ(result, 1);
  const fx::Picture page = AsPicture(faxfix::ReadTiffPage(dir + "/out.tif", 1));
  ExpectHeadline(page, 1728, "", "", LabelOnPage(page, 1728, dates, 2, 2), "page 2");
}

TEST(FaxHeadline, TextsThatDoNotFitOverlap) {
  const std::string dir = FreshDir();
  faxfix::WriteFaxTiff(dir + "/in.tif", {{0, 900, 10, 10}});
  const std::string left(52, 'L'), middle(10, 'M');
  int result = 0;
  const std::vector<std::string> dates = AroundTheCall([&] {
    result = CopyTIFFWithHeadline((dir + "/out.tif").c_str(), (dir + "/in.tif").c_str(), left.c_str(),
                                  middle.c_str());
  });
  ASSERT_EQ(result, 1);
  const fx::Picture page = AsPicture(faxfix::ReadTiffPage(dir + "/out.tif", 0));
  // 1728 - 200 - 52*19 - 10*19 - 20*19 = -30: the middle text starts 15
  // pixels before the end of the left text and ends 15 pixels after the
  // label's start; each cell covers what was drawn before it.
  const int wL = 52 * kAdvance, wM = 10 * kAdvance, wP = 20 * kAdvance;
  const int middleStart = 100 + wL + (1728 - 200 - wL - wM - wP) / 2;
  const int labelStart = 1728 - 100 - wP;
  ASSERT_EQ(middleStart, 100 + wL - 15);
  ASSERT_EQ(labelStart, middleStart + wM - 15);
  const std::string label = LabelOnPage(page, 1728, dates, 1, 1);
  textjudge::ExpectSameInk(page, InkIn(page, labelStart, kCellTop, 1628, kCellBottom),
                           textjudge::Expected(kFace, kEm, label), "label drawn last");
  for (int y = kCellTop; y < kCellBottom; ++y)
    ASSERT_EQ(page.at(middleStart, y), 255) << y;  // the middle cell's edge over the left text
  const Ink middleInk = InkIn(page, middleStart, kCellTop, labelStart, kCellBottom);
  EXPECT_GT(middleInk.Width(), 8 * kAdvance);
  EXPECT_LE(middleInk.x0, middleStart + 6);
}

// ---------------------------------------------------------------------------
// FaxLoadTIFFWithHeadline
// ---------------------------------------------------------------------------

TEST(FaxHeadline, TheSffDocumentCarriesTheHeadlineOnDitheredPages) {
  const std::string dir = FreshDir();
  // Grey pages: the dither turns them into a dot pattern, over which the
  // headline's cells stay clean.
  fx::PageSet in;
  for (int i = 0; i < 2; ++i) in.Add(fx::MakePage(1728, 1100, [](int, int) { return fx::Grey(128); }));
  ASSERT_EQ(TIFFWrite((dir + "/in.tif").c_str(), in.pages, in.count), 1);
  int size = 0, pages = 0;
  uint8_t* sff = nullptr;
  const std::vector<std::string> dates = AroundTheCall([&] {
    sff = FaxLoadTIFFWithHeadline((dir + "/in.tif").c_str(), &size, &pages, "Links", "Mitte");
  });
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  fx::PageSet out;
  out.count = SFFParse(&out.pages, sff, static_cast<unsigned>(size));
  free(sff);
  ASSERT_EQ(out.count, 2);
  for (int n = 1; n <= 2; ++n) {
    fx::Picture page;
    page.width = out.pages[n - 1].width;
    page.height = out.pages[n - 1].height;
    page.channels = 1;
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x)
        page.samples.push_back((BmpGetPixel(&out.pages[n - 1], x, y) & 0xFFFFFF) == 0 ? 0 : 255);
    // Dots everywhere else: the page was dithered.
    const Ink body = InkIn(page, 0, 200, page.width, 400);
    EXPECT_GT(body.Width(), 1000) << n;
    // The label's cell is white around its glyphs.
    const std::string label = LabelOnPage(page, 1728, dates, n, 2);
    const int cellLeft = 1628 - kAdvance * static_cast<int>(label.size());
    for (int x = cellLeft; x < 1628; ++x) EXPECT_EQ(page.at(x, 7), 255) << n << " at " << x;
    ExpectHeadline(page, 1728, "Links", "Mitte", label, "page " + std::to_string(n), false);
  }
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST(FaxHeadline, AMissingOrUnreadableInputGivesNothing) {
  const std::string dir = FreshDir();
  const std::string missing = dir + "/none.tif";
  size_t before = fx::LogText().size();
  EXPECT_EQ(CopyTIFFWithHeadline((dir + "/out.tif").c_str(), missing.c_str(), "a", "b"), 0);
  EXPECT_NE(fx::LogText().substr(before).find("CopyTIFFWithHeadline: can't open <" + missing + ">"),
            std::string::npos);
  before = fx::LogText().size();
  int size = -1, pages = -1;
  EXPECT_EQ(FaxLoadTIFFWithHeadline(missing.c_str(), &size, &pages, "a", "b"), nullptr);
  EXPECT_EQ(pages, 0);
  EXPECT_NE(fx::LogText().substr(before).find("error: can't open <" + missing + ">"), std::string::npos);

  faxfix::WriteUnreadableTiff(dir + "/bad.tif");
  EXPECT_EQ(CopyTIFFWithHeadline((dir + "/out.tif").c_str(), (dir + "/bad.tif").c_str(), "a", "b"), 0);
  EXPECT_EQ(FaxLoadTIFFWithHeadline((dir + "/bad.tif").c_str(), &size, &pages, "a", "b"), nullptr);
  EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"bad.tif"});
}

}  // namespace
