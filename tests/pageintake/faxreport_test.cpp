// The transmission report: a one-page PDF judged by qpdf and by the page
// picture pdfimages takes out of it. The first page of the document moves
// down 600 rows under a white band; the band holds the frame and the
// table, whose every text is compared glyph for glyph with ImageMagick
// drawing the expected text in the same face and size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "datetime.h"
#include "fax.h"
#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "sff.h"
#include "textjudge.h"

namespace {

using kivotest::FreshDir;
using kivotest::PathExists;
using textjudge::Ink;
using textjudge::InkIn;

// Row n of the table spans kRowTop + n * kRowPitch down to 46 rows later. Row 6 (Status) covers
// rows 472..518, and row 7 would begin at 520, which is where the frame test starts looking for
// stray ink.
constexpr int kRowTop = 184, kRowPitch = 48, kLabelRight = 360, kValueLeft = 370;
// 1728 - 100 - 1 = 1627, so the outline runs from column 100 to column 1627, leaving a 100-pixel
// margin on each side of a 1728-wide page.
constexpr int kFrameRight = 1728 - 100 - 1;  // the outline's last column
constexpr const char* kFace = "LiberationSans-Regular.ttf";
constexpr int kEm = 40;
constexpr int32_t kStart = 1772611500;  // 4 March 2026, 09:05:00 in Berlin
constexpr int32_t kEnd = 1772613000;    // 09:30:00

// Expected takes UTF-8, while the test strings are written as Latin-1 bytes. Each byte below 0x80
// is copied as it is, and each byte above becomes two UTF-8 bytes.
std::string Latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // For a byte of 0x80 or more, c >> 6 is 2 or 3, so the lead byte is 0xC2 or 0xC3. For
      // example, 0xE4 becomes 0xC3 then 0x80 | 0x24 = 0xA4.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

FaxReportInfo Info(uint16_t pagesSent, const char* name = "", int32_t status = 0,
                   uint16_t resolution = 0, uint16_t bps = 14400) {
  FaxReportInfo info;
  // Zeroing first leaves every field this helper does not set at zero, and the bytes after each
  // copied string are zero too.
  std::memset(&info, 0, sizeof info);
  info.startTime = kStart;
  info.endTime = kEnd;
  std::strcpy(info.from, "0301111");
  std::strcpy(info.to, "0302222");
  // An empty name leaves the "An:" row as the number alone; with "Meier" the row reads "0302222
  // ('Meier')".
  std::strcpy(info.name, name);
  info.status = status;
  info.bps = bps;
  info.resolution = resolution;
  info.pagesSent = pagesSent;
  return info;
}

// An SFF document of `count` 1728 x 2200 pages; page 1 has a square near its
// top and one near its bottom, the others a bar each.
std::string SffDocument(int count) {
  fx::PageSet pages;
  // Page i is captured by value. Page 0 gets squares at x 1000..1059, y 50..109 and at x 300..399,
  // y 2000..2099; each later page gets a bar at rows 800 + 100 * i .. 819 + 100 * i.
  for (int i = 0; i < count; ++i)
    pages.Add(fx::MakePage(1728, 2200, [i](int x, int y) {
      const bool top = x >= 1000 && x < 1060 && y >= 50 && y < 110;
      const bool bottom = x >= 300 && x < 400 && y >= 2000 && y < 2100;
      const bool bar = x >= 100 && x < 1600 && y >= 800 + 100 * i && y < 820 + 100 * i;
      return (i == 0 ? top || bottom : bar) ? 0xFF000000u : 0xFFFFFFFFu;
    }));
  int size = 0;
  // SFFBuild hands back a malloc'd buffer and its length through size; the bytes are copied into
  // the string before free.
  uint8_t* data = SFFBuild(pages.pages, pages.count, &size);
  std::string doc(reinterpret_cast<char*>(data), static_cast<size_t>(size));
  free(data);
  return doc;
}

// FaxWriteReport gives 1 when the report is written and 0 on failure; the report's file name comes
// from path.
int Write(const FaxReportInfo& info, const std::string& doc, const std::string& path) {
  return FaxWriteReport(&info, reinterpret_cast<const uint8_t*>(doc.data()), static_cast<int>(doc.size()),
                        path.c_str());
}

// The report's one page picture.
fx::Picture ReportPage(const std::string& pdf) {
  // The PDF must pass qpdf's check and have exactly one page. pdfimages then extracts its images
  // into a fresh folder, and the one image found is the whole page.
  EXPECT_EQ(fx::Tool("qpdf", {"--check", pdf}).exitCode, 0);
  EXPECT_EQ(fx::ToolOk("qpdf", {"--show-npages", pdf}), "1\n");
  const std::string dir = FreshDir("images");
  fx::ToolOk("pdfimages", {pdf, dir + "/page"});
  const std::vector<std::string> images = kivotest::ListDir(dir);
  EXPECT_EQ(images.size(), 1u);
  // With no image, an empty Picture (width 0) is returned, so the caller's size assertions fail
  // rather than reading out of range.
  return images.empty() ? fx::Picture{} : fx::ReadPnm(dir + "/" + images[0]);
}

// Row n of the table: the label ends at 360, the value begins at 370.
void ExpectRow(const fx::Picture& page, int n, const std::string& label, const std::string& value) {
  // Ending two rows short of the pitch keeps the next row's ink out of this row's area. Row 2, for
  // example, is searched over rows 280..326.
  const int top = kRowTop + n * kRowPitch, bottom = top + kRowPitch - 2;
  const fx::Picture wantLabel = textjudge::Expected(kFace, kEm, Latin1ToUtf8(label));
  // The label area starts at column 101, just inside the outline at 100, and stops at 365, short
  // of the value column at 370.
  const Ink labelInk = InkIn(page, 101, top, kValueLeft - 5, bottom);
  textjudge::ExpectInkSize(labelInk, wantLabel, label);
  textjudge::ExpectSameGlyphs(page, labelInk, wantLabel, label);
  // Labels are right-aligned: their last inked column must fall within 354..359.
  EXPECT_LE(labelInk.x1, kLabelRight - 1) << label;
  EXPECT_GE(labelInk.x1, kLabelRight - 6) << label;

  const fx::Picture wantValue = textjudge::Expected(kFace, kEm, Latin1ToUtf8(value));
  // A value longer than the frame runs across its right edge.
  const int right = kValueLeft + wantValue.width + 10 > kFrameRight ? page.width : kFrameRight;
  const Ink valueInk = InkIn(page, kValueLeft, top, right, bottom);
  textjudge::ExpectInkSize(valueInk, wantValue, value);
  textjudge::ExpectSameGlyphs(page, valueInk, wantValue, value);
  // Values are left-aligned: their first inked column must fall within 370..375.
  EXPECT_GE(valueInk.x0, kValueLeft) << value;
  EXPECT_LE(valueInk.x0, kValueLeft + 5) << value;
}

// ---------------------------------------------------------------------------
// The two text functions
// ---------------------------------------------------------------------------

TEST(FaxText, ATextIsPlacedByItsAlignmentWithItsTopAtYAndNeverClipped) {
  constexpr uint32_t kGrey = 0xFF808080u;  // a colour no drawing makes
  constexpr int kX = 400, kY = 50;
  // A recipient's name with an ampersand: it is a character, drawn and
  // measured as one.
  const char* text = "Meier & Co";
  const struct {
    const char* name;
    unsigned flags;
    // The cases give the expected left edge in half widths. With w = 200, a right-aligned cell
    // starts at 200 and ends at kX, a centred one starts at 300, and an unaligned one starts at
    // 400.
    int left;  // of the text's cell, in widths w: kX + left * w / 2
  } cases[] = {{"no alignment", 0, 0}, {"DT_RIGHT", DT_RIGHT, -2}, {"DT_CENTER", DT_CENTER, -1}};
  for (const auto& c : cases) {
    fx::PageSet set;
    // A plain grey page makes every pixel of the drawn opaque cell stand out, including its
    // background, so the cell's full extent can be measured.
    set.Add(fx::MakePage(800, 200, [](int, int) { return kGrey; }));
    Bmp* page = &set.pages[0];
    ASSERT_EQ(BmpCreateDC(page), 1);
    LOGFONTA description = {};
    // In a LOGFONT, a negative height asks for a character height of 40 pixels rather than a cell
    // height.
    description.lfHeight = -40;
    description.lfWeight = 500;
    description.lfPitchAndFamily = 0x22;
    std::strcpy(description.lfFaceName, "Arial");
    HFONT font = CreateFontIndirectA(&description);
    ASSERT_NE(font, nullptr);
    SelectObject(page->dc, font);

    const int w = FaxGetTextWidth(page->dc, text);
    // Removing the ampersand but keeping both spaces must give a narrower text. That shows the '&'
    // is measured as a glyph and is not dropped.
    EXPECT_GT(w, FaxGetTextWidth(page->dc, "Meier  Co")) << c.name;
    const int h = FaxDrawText(page->dc, kX, kY, text, c.flags);
    ASSERT_GT(h, 30) << c.name;
    // The opaque cell shows where the text went.
    int x0 = page->width, y0 = page->height, x1 = -1, y1 = -1;
    for (int y = 0; y < page->height; ++y)
      for (int x = 0; x < page->width; ++x)
        if (BmpGetPixel(page, x, y) != kGrey) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          x1 = std::max(x1, x);
          y1 = std::max(y1, y);
        }
    // A tolerance of 1 absorbs the rounding of w / 2 in the centred case.
    EXPECT_NEAR(x0, kX + c.left * w / 2, 1) << c.name;
    // The cell is exactly w wide, starts at kY and is h high, so nothing is clipped in any
    // alignment.
    EXPECT_EQ(x1 - x0 + 1, w) << c.name;
    EXPECT_EQ(y0, kY) << c.name;
    EXPECT_EQ(y1 - y0 + 1, h) << c.name;
    // The page is released before the font is deleted, and both happen before the next case
    // allocates its own.
    set.Reset();
    DeleteObject(font);
  }
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

TEST(FaxReport, TheTableShowsTheTransmission) {
  const std::string three = SffDocument(3), one = SffDocument(1);
  const struct {
    const char* name;
    FaxReportInfo info;
    const std::string* doc;
    const char* to;
    const char* extent;
    const char* transfer;
    const char* status;
  } cases[] = {
      {"all sent", Info(3), &three, "0302222", "3 Seiten", "14400 bps, normale Aufl\xF6sung", "OK"},
      {"cut off", Info(2, "Meier", FAX_STATUS_REMOTE_HANGUP, 1, 9600), &three, "0302222 ('Meier')",
       "3 Seiten (2 Seiten \xFC" "bertragen)", "9600 bps, hohe Aufl\xF6sung",
       "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"},
      {"one page", Info(1, "", 0x3315, 7), &one, "0302222", "1 Seite", "14400 bps, hohe Aufl\xF6sung", "OK"},
      {"none of one", Info(0), &one, "0302222", "1 Seite (0 Seiten \xFC" "bertragen)",
       "14400 bps, normale Aufl\xF6sung", "OK"},
  };
  // Every text the table can show is gathered before the loop and handed to Prepare once: the
  // fixed labels, the start and end lines, and each case's values, all converted to UTF-8.
  std::vector<std::string> texts = {"Faxsendebericht", "Von:", "An:", "Beginn:", "Ende:", "Umfang:",
                                    Latin1ToUtf8("\xDC" "bertragung:"), "Status:", "0301111",
                                    Latin1ToUtf8("4. M\xE4rz 2026, 09:05:00 Uhr"),
                                    Latin1ToUtf8("4. M\xE4rz 2026, 09:30:00 Uhr")};
  for (const auto& c : cases)
    for (const char* t : {c.to, c.extent, c.transfer, c.status}) texts.push_back(Latin1ToUtf8(t));
  textjudge::Prepare(kFace, kEm, texts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = FreshDir();
    ASSERT_EQ(Write(c.info, *c.doc, dir + "/fax.sff"), 1);
    // The folder must hold only the report: the fax path itself is never created.
    EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"fax.report.pdf"});
    const fx::Picture page = ReportPage(dir + "/fax.report.pdf");
    ASSERT_EQ(page.width, 1728);

    const fx::Picture title = textjudge::Expected(kFace, kEm, "Faxsendebericht");
    // The title is searched between rows 120 and 168, above row 0 at 184. Its midpoint must lie
    // within 3 pixels of column 370, the border between labels and values.
    const Ink titleInk = InkIn(page, 101, 120, kFrameRight, 120 + kRowPitch);
    textjudge::ExpectInkSize(titleInk, title, "title");
    textjudge::ExpectSameGlyphs(page, titleInk, title, "title");
    EXPECT_NEAR((titleInk.x0 + titleInk.x1) / 2, kValueLeft, 3);

    ExpectRow(page, 0, "Von:", "0301111");
    ExpectRow(page, 1, "An:", c.to);
    ExpectRow(page, 2, "Beginn:", "4. M\xE4rz 2026, 09:05:00 Uhr");
    ExpectRow(page, 3, "Ende:", "4. M\xE4rz 2026, 09:30:00 Uhr");
    ExpectRow(page, 4, "Umfang:", c.extent);
    ExpectRow(page, 5, "\xDC" "bertragung:", c.transfer);
    ExpectRow(page, 6, "Status:", c.status);
  }
}

TEST(FaxReport, AStartOfZeroIsNow) {
  const std::string dir = FreshDir();
  FaxReportInfo info = Info(1);
  // A start time of 0 makes the report show the time of the call instead.
  info.startTime = 0;
  const std::string doc = SffDocument(1);
  // The row shows the second of the call: a call that a second ticked
  // through is made again.
  int32_t before = 0, after = -1;
  // The call is retried, at most 5 times, until TimeNow gives the same second before and after it.
  // That second is then the only one the report can show.
  for (int attempt = 0; attempt < 5 && before != after; ++attempt) {
    before = TimeNow();
    ASSERT_EQ(Write(info, doc, dir + "/fax"), 1);
    after = TimeNow();
  }
  ASSERT_EQ(before, after);
  char now[128];
  // The expected text comes from the same formatting function, so only the second is under test
  // here.
  TimeFormatDateTime(before, now, sizeof now);
  ExpectRow(ReportPage(dir + "/fax.report.pdf"), 2, "Beginn:", now);
}

// ---------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------

TEST(FaxReport, TheFirstPageMovesDownUnderAFramedWhiteBand) {
  const std::string dir = FreshDir();
  ASSERT_EQ(Write(Info(3), SffDocument(3), dir + "/fax.sff"), 1);
  const fx::Picture page = ReportPage(dir + "/fax.report.pdf");
  // The square at the top of page 1 is now 600 rows lower; the one near its
  // bottom has fallen off.
  const Ink square = InkIn(page, 900, 600, 1200, 900);
  EXPECT_EQ(square.x0, 1000);
  EXPECT_EQ(square.y0, 650);
  EXPECT_EQ(square.x1, 1059);
  EXPECT_EQ(square.y1, 709);
  // Any ink from row 600 down must end before row 800, so neither the bottom square nor the bars
  // of pages 2 and 3 appear.
  EXPECT_LT(InkIn(page, 0, 600, page.width, page.height).y1, 800) << "nothing else of page 1";
  // The frame: a one-pixel outline from (100, 100) to (1627, 549).
  for (int x = 100; x <= kFrameRight; ++x) {
    ASSERT_LT(page.at(x, 100), 128) << x;
    ASSERT_LT(page.at(x, 549), 128) << x;
  }
  for (int y = 100; y <= 549; ++y) {
    ASSERT_LT(page.at(100, y), 128) << y;
    ASSERT_LT(page.at(kFrameRight, y), 128) << y;
  }
  // Around the frame the band is white.
  EXPECT_LT(InkIn(page, 0, 0, page.width, 100).x1, 0);
  EXPECT_LT(InkIn(page, 0, 550, page.width, 600).x1, 0);
  EXPECT_LT(InkIn(page, 0, 0, 100, 600).x1, 0);
  EXPECT_LT(InkIn(page, kFrameRight + 1, 0, page.width, 600).x1, 0);
  // Inside, only the table: nothing below the last row.
  EXPECT_LT(InkIn(page, 101, kRowTop + 7 * kRowPitch, kFrameRight, 549).x1, 0);
}

TEST(FaxReport, ATiffDocumentShowsItsFirstPageFittedAndCountsAllItsPages) {
  const std::string dir = FreshDir();
  // The first page has its square at x 50, y 60; the two other pages only add to the page count.
  faxfix::WriteFaxTiff(dir + "/doc.tif", {{50, 60, 40, 40}, {0, 0, 10, 10}, {0, 0, 10, 10}});
  const std::string doc = kivotest::ReadFile(dir + "/doc.tif");
  const struct {
    uint16_t sent;
    const char* extent;
  } cases[] = {{3, "3 Seiten"}, {1, "3 Seiten (1 Seite \xFC" "bertragen)"}};
  for (const auto& c : cases) {
    ASSERT_EQ(Write(Info(c.sent), doc, dir + "/fax.tif"), 1);
    const fx::Picture page = ReportPage(dir + "/fax.report.pdf");
    ASSERT_EQ(page.width, 1728);
    ASSERT_EQ(page.height, 2338);
    ExpectRow(page, 4, "Umfang:", c.extent);
    // The 2292-row page is centred on the fax page, then moved down.
    const Ink square = InkIn(page, 0, 600, page.width, page.height);
    EXPECT_EQ(square.x0, 50);
    // The report page has 2338 rows. The 2292-row document page is centred on it with (2338 -
    // 2292) / 2 = 23 rows above, so row 60 lands at 60 + 23 + 600 = 683.
    EXPECT_EQ(square.y0, 60 + 23 + 600);
  }
}

// ---------------------------------------------------------------------------
// Names and failures
// ---------------------------------------------------------------------------

TEST(FaxReport, TheReportIsNamedAfterTheFax) {
  const std::string dir = FreshDir();
  // The dot in the folder name must not be taken for an extension: spool.d/c becomes
  // spool.d/c.report.pdf. Only the last extension is replaced, as d.fax.tif shows.
  ASSERT_EQ(mkdir((dir + "/spool.d").c_str(), 0755), 0);
  const std::string doc = SffDocument(1);
  const struct {
    std::string path, report;
  } cases[] = {{dir + "/a.sff", dir + "/a.report.pdf"},
               {dir + "/b", dir + "/b.report.pdf"},
               {dir + "/spool.d/c", dir + "/spool.d/c.report.pdf"},
               {dir + "/d.fax.tif", dir + "/d.fax.report.pdf"}};
  for (const auto& c : cases) {
    ASSERT_EQ(Write(Info(1), doc, c.path), 1) << c.path;
    EXPECT_TRUE(PathExists(c.report)) << c.report;
  }
}

TEST(FaxReport, FailuresWriteNothing) {
  const std::string dir = FreshDir();
  const std::string doc = SffDocument(1);
  const FaxReportInfo info = Info(1);
  // A null info, a null document and a zero size each return 0.
  EXPECT_EQ(FaxWriteReport(nullptr, reinterpret_cast<const uint8_t*>(doc.data()), int(doc.size()),
                           (dir + "/a").c_str()),
            0);
  EXPECT_EQ(FaxWriteReport(&info, nullptr, 10, (dir + "/a").c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, reinterpret_cast<const uint8_t*>(doc.data()), 0, (dir + "/a").c_str()), 0);
  faxfix::WriteUnreadableTiff(dir + "/bad.tif");
  const std::string unreadable = kivotest::ReadFile(dir + "/bad.tif");
  // Only the bytes are kept, so the final listing is not changed by this file.
  unlink((dir + "/bad.tif").c_str());
  // A folder with the report's name blocks the report of taken.sff from being written.
  ASSERT_EQ(mkdir((dir + "/taken.report.pdf").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string doc, path;
    const char* logged;
  } cases[] = {
      {"not a fax document", "Hello, this is no fax", dir + "/b", "error writing fax report: can't parse data"},
      {"an SFF header alone", "Sfff", dir + "/c", "error writing fax report: can't parse data"},
      {"a TIFF without readable pages", unreadable, dir + "/d", "error writing fax report: can't parse data"},
      {"a folder in the way", doc, dir + "/taken.sff", "error writing fax report: can't write pdf"},
      {"a name too long for a path", doc, dir + "/" + std::string(250 - dir.size(), 'n'),
       "error writing fax report: can't write pdf"},
  };
  for (const auto& c : cases) {
    // Only log text written after this point is searched, so each case must produce its own
    // message.
    const size_t before = fx::LogText().size();
    EXPECT_EQ(Write(info, c.doc, c.path), 0) << c.name;
    EXPECT_NE(fx::LogText().substr(before).find(c.logged), std::string::npos) << c.name;
  }
  // No case may leave a partial report behind; the blocking folder is all that remains.
  EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"taken.report.pdf"});
}

TEST(FaxReport, TextFieldsThatFillTheirRecordAreReadNoFurther) {
  FaxReportInfo info = Info(1);
  // Each field is filled to its last byte with no terminator. The report must still be written,
  // which means each field is read no further than its own size.
  std::memset(info.from, 'F', sizeof info.from);
  std::memset(info.to, 'T', sizeof info.to);
  std::memset(info.name, 'N', sizeof info.name);
  const std::string dir = FreshDir();
  ASSERT_EQ(Write(info, SffDocument(1), dir + "/fax"), 1);
  EXPECT_TRUE(PathExists(dir + "/fax.report.pdf"));
}

}  // namespace
