// Printing on a private CUPS server: the job the printer's backend receives
// is checked by outside tools (qpdf for its structure, pdfinfo and
// pdfimages for its sheets and pictures, pdftoppm to see where on the sheet
// each page landed), for both print widths, for later pages of another
// width, for an empty job, and for every way a job can fail.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cupsfixture.h"
#include "fax.h"
#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "print.h"
#include "profile.h"
#include "sff.h"
#include "textjudge.h"
#include "winerror.h"
#include "winspool.h"

using cupsfix::kMarginLeft;
using cupsfix::kMarginTop;
using cupsfix::kPrintableWidth;
using cupsfix::kSheetWidth;

namespace {

cupsfix::Server g_server;

class Print : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_server.Start({{"faxsheet", true}, {"closed", false}});
    // Every CUPS call of this process goes to the private server.
    setenv("CUPS_SERVER", g_server.Address().c_str(), 1);
  }
  static void TearDownTestSuite() { g_server.Stop(); }
  void TearDown() override { SetPrintMode(""); }

  static void SetPrintMode(const std::string& value) {
    kivotest::WriteFile(ProfileGetPath(), "[main]\r\nprintmode=" + value + "\r\n");
  }
};

// A white page with black rectangles {x, y, w, h}.
Bmp Page(int width, int height, const std::vector<faxfix::Rect>& rects) {
  return fx::MakePage(width, height, [&](int x, int y) {
    for (const faxfix::Rect& r : rects)
      if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return 0xFF000000u;
    return 0xFFFFFFFFu;
  });
}

int LastJob(const std::string& printer) { return g_server.LastKeptJob(printer); }

// The document of the first job kept after job `before`; "" when none came.
std::string NextJob(const std::string& printer, int before, int* id = nullptr) {
  const int job = g_server.WaitForJobAfter(printer, before);
  if (id) *id = job;
  return job ? g_server.JobFile(printer, job) : "";
}

// The sheet of a kept job as the printer would print it: rendered at the
// printer's resolution, so device pixels are picture pixels.
fx::Picture Sheet(const std::string& job, int page) {
  const std::string prefix = kivotest::FreshDir("sheet") + "/sheet";
  fx::ToolOk("pdftoppm", {"-r", "300", "-mono", "-singlefile", "-f", std::to_string(page), "-l",
                          std::to_string(page), job, prefix});
  return fx::ReadPnm(prefix + ".pbm");
}

// The box of black pixels within [x0, x1) x [y0, y1) of a sheet.
textjudge::Ink Dark(const fx::Picture& p, int x0, int y0, int x1, int y1) {
  return textjudge::InkIn(p, x0, y0, x1, y1);
}

void ExpectBox(const textjudge::Ink& got, const faxfix::Box& want, const std::string& what) {
  constexpr int kSlack = 2;  // rounding of the scaled edges
  EXPECT_NEAR(got.x0, want.x0, kSlack) << what;
  EXPECT_NEAR(got.y0, want.y0, kSlack) << what;
  EXPECT_NEAR(got.x1, want.x1, kSlack) << what;
  EXPECT_NEAR(got.y1, want.y1, kSlack) << what;
}

// Where a page rectangle lands on the sheet: scaled, then shifted.
faxfix::Box OnSheet(const faxfix::Rect& r, double scale, double shiftX, double shiftY) {
  return faxfix::Box{static_cast<int>(shiftX + r.x * scale), static_cast<int>(shiftY + r.y * scale),
                     static_cast<int>(shiftX + (r.x + r.w) * scale) - 1,
                     static_cast<int>(shiftY + (r.y + r.h) * scale) - 1};
}

// ---------------------------------------------------------------------------
// Jobs that print
// ---------------------------------------------------------------------------

TEST_F(Print, EveryPageIsASheetScaledToThePrintableWidth) {
  const faxfix::Rect square{864, 100, 200, 200}, corner{0, 0, 50, 50}, bar{100, 2000, 300, 100};
  fx::PageSet pages;
  pages.Add(Page(1728, 2338, {square, corner}));
  pages.Add(Page(1728, 2338, {bar}));
  const int before = LastJob("faxsheet");
  ASSERT_EQ(PrintDoc(pages.pages, 2, "faxsheet", "Fax an 0301234"), 1);
  int job = 0;
  const std::string file = NextJob("faxsheet", before, &job);
  ASSERT_FALSE(file.empty()) << g_server.ErrorLog();
  // Each page kept the device context it was printed through.
  EXPECT_NE(pages.pages[0].dc, nullptr);
  EXPECT_NE(pages.pages[1].dc, nullptr);

  EXPECT_EQ(fx::Tool("qpdf", {"--check", file}).exitCode, 0);
  const std::string info = fx::ToolOk("pdfinfo", {file});
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  EXPECT_EQ(g_server.JobTitle("faxsheet", job), "Fax an 0301234");
  // Each sheet carries its page as a black and white picture of its own
  // pixels, not a resampled copy.
  const std::string images = fx::ToolOk("pdfimages", {"-list", file});
  size_t found = 0;
  for (size_t at = images.find(" 1728  2338  gray    1   1 "); at != std::string::npos;
       at = images.find(" 1728  2338  gray    1   1 ", at + 1))
    ++found;
  EXPECT_EQ(found, 2u) << images;

  const double scale = double(kPrintableWidth) / 1728;
  const fx::Picture first = Sheet(file, 1);
  ExpectBox(Dark(first, 1000, 0, first.width, first.height), OnSheet(square, scale, kMarginLeft, kMarginTop),
            "square");
  ExpectBox(Dark(first, 0, 0, 600, 600), OnSheet(corner, scale, kMarginLeft, kMarginTop), "corner");
  const fx::Picture second = Sheet(file, 2);
  ExpectBox(Dark(second, 0, 0, second.width, second.height), OnSheet(bar, scale, kMarginLeft, kMarginTop),
            "bar on page 2");
}

TEST_F(Print, PrintModeOneFillsTheWholeSheetFromItsLeftEdge) {
  SetPrintMode("1");
  const faxfix::Rect square{864, 100, 200, 200}, corner{0, 0, 50, 50};
  fx::PageSet pages;
  pages.Add(Page(1728, 2338, {square, corner}));
  const int before = LastJob("faxsheet");
  ASSERT_EQ(PrintDoc(pages.pages, 1, "faxsheet", "wide"), 1);
  const std::string file = NextJob("faxsheet", before);
  ASSERT_FALSE(file.empty()) << g_server.ErrorLog();
  const fx::Picture sheet = Sheet(file, 1);
  // The page's left edge is the sheet's: the middle of the page is the
  // middle of the sheet, and the corner square lies in the margin, where
  // nothing is printed.
  const double scale = double(kSheetWidth) / 1728;
  ExpectBox(Dark(sheet, 0, 0, sheet.width, sheet.height), OnSheet(square, scale, 0, kMarginTop),
            "square");
  EXPECT_NEAR(OnSheet(square, scale, 0, 0).x0, kSheetWidth / 2, 1);
}

TEST_F(Print, LaterPagesKeepTheFirstPagesScale) {
  const faxfix::Rect edge{800, 0, 64, 64};
  fx::PageSet pages;
  pages.Add(Page(1728, 2338, {}));
  pages.Add(Page(864, 1169, {edge}));
  const int before = LastJob("faxsheet");
  ASSERT_EQ(PrintDoc(pages.pages, 2, "faxsheet", "two widths"), 1);
  const std::string file = NextJob("faxsheet", before);
  ASSERT_FALSE(file.empty()) << g_server.ErrorLog();
  const fx::Picture first = Sheet(file, 1);
  EXPECT_LT(Dark(first, 0, 0, first.width, first.height).x1, 0) << "a blank page";
  // The half-width page covers half of the printable width.
  const fx::Picture second = Sheet(file, 2);
  const double scale = double(kPrintableWidth) / 1728;
  ExpectBox(Dark(second, 0, 0, second.width, second.height), OnSheet(edge, scale, kMarginLeft, kMarginTop),
            "right edge of the narrow page");
}

TEST_F(Print, NoPagesMakeAnEmptyJobWithAnEmptyName) {
  kivotest::WriteFile(ProfileGetPath(), "[main]\r\n");
  Bmp none;
  const int before = LastJob("faxsheet");
  ASSERT_EQ(PrintDoc(&none, 0, "faxsheet", nullptr), 1);
  // The print width is looked up for an empty job too, so the profile comes
  // to list the setting like every job's.
  EXPECT_NE(kivotest::ReadFile(ProfileGetPath()).find("printmode="), std::string::npos);
  int job = 0;
  const std::string file = NextJob("faxsheet", before, &job);
  ASSERT_FALSE(file.empty()) << g_server.ErrorLog();
  EXPECT_EQ(fx::Tool("qpdf", {"--check", file}).exitCode, 0);
  EXPECT_EQ(fx::ToolOk("qpdf", {"--show-npages", file}), "0\n");
  EXPECT_EQ(g_server.JobTitle("faxsheet", job), "");
}

TEST_F(Print, PagesHeldInAConversionSlotPrintAsTheirSffDocument) {
  FaxInit();
  fx::PageSet pages;
  pages.Add(Page(1728, 1100, {{100, 100, 400, 400}}));
  pages.Add(Page(1728, 1100, {{1000, 500, 300, 300}}));
  pages.Add(Page(1728, 1100, {}));
  int size = 0;
  uint8_t* sff = SFFBuild(pages.pages, pages.count, &size);
  ASSERT_NE(sff, nullptr);
  const int slot = FaxSlotAlloc();
  ASSERT_GE(slot, 0);
  // The stream begins with bytes that are no part of the document.
  const std::string head = "XYZ";
  ASSERT_EQ(FaxSlotAppend(slot, reinterpret_cast<const uint8_t*>(head.data()), 3), 1);
  ASSERT_EQ(FaxSlotAppend(slot, sff, size / 2), 1);
  ASSERT_EQ(FaxSlotAppend(slot, sff + size / 2, size - size / 2), 1);
  free(sff);
  const int before = LastJob("faxsheet");
  ASSERT_EQ(FaxSlotPrint(slot, "faxsheet", "slot"), 1);
  int printed = 0;
  const std::string file = NextJob("faxsheet", before, &printed);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(fx::ToolOk("qpdf", {"--show-npages", file}), "3\n");
  FaxSlotFree(slot);

  // A slot whose bytes the SFF parser rejects prints nothing.
  const int bad = FaxSlotAlloc();
  const std::string junk = "Sfff but nothing that follows is a document";
  ASSERT_EQ(FaxSlotAppend(bad, reinterpret_cast<const uint8_t*>(junk.data()), int(junk.size())), 1);
  EXPECT_EQ(FaxSlotPrint(bad, "faxsheet", "junk"), 0);
  FaxSlotFree(bad);
  // Nor does a sound document without a page: no empty job goes out.
  const int empty = FaxSlotAlloc();
  uint8_t header[kSFFDocumentHeaderSize] = {'S', 'f', 'f', 'f', 1};
  header[10] = kSFFDocumentHeaderSize;  // the first page would start behind the header
  ASSERT_EQ(FaxSlotAppend(empty, header, kSFFDocumentHeaderSize), 1);
  EXPECT_EQ(FaxSlotPrint(empty, "faxsheet", "empty"), 0);
  FaxSlotFree(empty);
  EXPECT_EQ(FaxSlotPrint(bad, "faxsheet", "freed"), 0);
  EXPECT_EQ(LastJob("faxsheet"), printed);
}

// ---------------------------------------------------------------------------
// Jobs that fail
// ---------------------------------------------------------------------------

TEST_F(Print, FailuresAreLoggedAndNothingIsPrinted) {
  fx::PageSet pages;
  pages.Add(Page(1728, 2338, {{10, 10, 10, 10}}));
  const struct {
    const char* name;
    Bmp* pages;
    const char* printer;
    const char* logged;  // NULL: nothing
  } cases[] = {
      {"no pages", nullptr, "faxsheet", nullptr},
      {"no printer", pages.pages, nullptr, nullptr},
      {"unknown printer", pages.pages, "nosuchprinter",
       "print error: CreateDC(): 1801 The printer name is invalid."},
      {"queue refusing jobs", pages.pages, "closed", "print error: StartDoc() returned -1"},
  };
  const int before = LastJob("faxsheet");
  for (const auto& c : cases) {
    const size_t logBefore = fx::LogText().size();
    EXPECT_EQ(PrintDoc(c.pages, 1, c.printer, "failing"), 0) << c.name;
    const std::string logged = fx::LogText().substr(logBefore);
    if (c.logged)
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    else
      EXPECT_EQ(logged, "") << c.name;
  }
  EXPECT_EQ(LastJob("faxsheet"), before);
  EXPECT_TRUE(kivotest::ListDir(g_server.JobFolder("closed")).empty());
}

TEST_F(Print, AServerThatCannotBeReachedIsNotReadyAndOnlyAMissingQueueIsAnInvalidName) {
  // No server behind a closed loopback port, nor behind a missing socket.
  const int port = cupsfix::FreePort();
  ASSERT_GT(port, 0);
  const std::string closedPort = "127.0.0.1:" + std::to_string(port);
  const std::string noSocket = kivotest::FreshDir() + "/cups.sock";

  const char* notReady = "print error: CreateDC(): 21 The device is not ready.";
  const struct {
    std::string server;
    const char* printer;
    DWORD error;  // 0: the printer opens
    const char* logged;
  } cases[] = {
      {closedPort, "faxsheet", ERROR_NOT_READY, notReady},
      {noSocket, "faxsheet", ERROR_NOT_READY, notReady},
      {g_server.Address(), "nosuchprinter", ERROR_INVALID_PRINTER_NAME,
       "print error: CreateDC(): 1801 The printer name is invalid."},
      {g_server.Address(), "faxsheet", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.printer);
    const int status = kivotest::RunInChild([&] {
      cupsSetServer(c.server.c_str());
      SetLastError(0);
      HDC dc = CreateDCA("WINSPOOL", c.printer, nullptr, nullptr);
      if (dc) {
        DeleteDC(dc);
        return c.error == 0 ? 0 : 1;
      }
      if (GetLastError() != c.error) return 2;
      fx::PageSet pages;
      pages.Add(Page(1728, 2338, {{10, 10, 10, 10}}));
      const size_t logBefore = fx::LogText().size();
      if (PrintDoc(pages.pages, 1, c.printer, "unreachable") != 0) return 3;
      return fx::LogText().substr(logBefore).find(c.logged) == std::string::npos ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(Print, AJobTheServerWillNotTakeIsAFailureAndIsCancelled) {
  // A server that takes no request above 16 KiB: the job is made, but its
  // document, a page of noise, is refused when the job ends.
  cupsfix::Server small;
  small.Start({{"faxsheet", true}}, "MaxRequestSize 16k");
  const std::string address = small.Address();
  const int status = kivotest::RunInChild([&] {
    cupsSetServer(address.c_str());
    fx::PageSet pages;
    pages.Add(fx::MakePage(1728, 2338, [](int x, int y) {
      return fx::Hash(static_cast<uint32_t>(y * 1728 + x)) & 1 ? 0xFF000000u : 0xFFFFFFFFu;
    }));
    const size_t logBefore = fx::LogText().size();
    if (PrintDoc(pages.pages, 1, "faxsheet", "noise") != 0) return 1;
    if (fx::LogText().substr(logBefore).find("print error: EndDoc():") == std::string::npos) return 2;
    // The job the server made is cancelled, not left waiting for a document.
    cups_job_t* jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "faxsheet", 0, CUPS_WHICHJOBS_ALL);
    const bool cancelled = n == 1 && jobs[0].state == IPP_JSTATE_CANCELED;
    cupsFreeJobs(n, jobs);
    return cancelled ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(kivotest::ListDir(small.JobFolder("faxsheet")).empty());
  small.Stop();
}

// ---------------------------------------------------------------------------
// The spooler calls behind it
// ---------------------------------------------------------------------------

TEST_F(Print, APrinterContextDescribesItsSheetAndKeepsTheOrderOfAJob) {
  HDC dc = CreateDCA("winspool", "faxsheet", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  const struct {
    int index;
    int value;
  } caps[] = {{PHYSICALWIDTH, kSheetWidth},         {PHYSICALHEIGHT, cupsfix::kSheetHeight},
              {PHYSICALOFFSETX, kMarginLeft},        {PHYSICALOFFSETY, kMarginTop},
              {HORZRES, kPrintableWidth},            {VERTRES, cupsfix::kPrintableHeight},
              {LOGPIXELSX, cupsfix::kDpi},           {LOGPIXELSY, cupsfix::kDpi}};
  for (const auto& c : caps) EXPECT_EQ(GetDeviceCaps(dc, c.index), c.value) << c.index;

  EXPECT_LE(StartPage(dc), 0);  // no job yet
  DOCINFOA toFile = {sizeof(DOCINFOA), "x", "/tmp/out.prn", nullptr, 0};
  EXPECT_LE(StartDocA(dc, &toFile), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  DOCINFOA info = {sizeof(DOCINFOA), "aborted", nullptr, nullptr, 0};
  const int job = StartDocA(dc, &info);
  ASSERT_GT(job, 0);
  EXPECT_LE(StartDocA(dc, &info), 0);  // one job at a time
  EXPECT_GT(StartPage(dc), 0);
  EXPECT_LE(StartPage(dc), 0);  // one sheet at a time
  EXPECT_FALSE(SetWorldTransform(dc, nullptr));
  XFORM flat = {1, 0, 2, 0, 0, 0};  // cannot be inverted
  SetGraphicsMode(dc, GM_ADVANCED);
  EXPECT_FALSE(SetWorldTransform(dc, &flat));
  EXPECT_GT(EndPage(dc), 0);
  EXPECT_GT(AbortDoc(dc), 0);
  EXPECT_LE(EndDoc(dc), 0);  // nothing open any more
  EXPECT_TRUE(DeleteDC(dc));

  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "faxsheet", 0, CUPS_WHICHJOBS_ALL);
  bool found = false;
  for (int i = 0; i < n; ++i)
    if (jobs[i].id == job) {
      found = true;
      EXPECT_EQ(jobs[i].state, IPP_JSTATE_CANCELED);
    }
  cupsFreeJobs(n, jobs);
  EXPECT_TRUE(found);
  EXPECT_FALSE(kivotest::PathExists(g_server.JobFile("faxsheet", job)));
}

TEST_F(Print, TheTestDriverPrintsTestTifOnTheDocumentWriterItNames) {
  const std::string dir = kivotest::FreshDir();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  size_t logBefore = fx::LogText().size();
  TestPrintDoc();
  EXPECT_NE(fx::LogText().substr(logBefore).find("pic = -"), std::string::npos);
  faxfix::WriteFaxTiff(dir + "/test.tif", {{10, 10, 100, 100}});
  logBefore = fx::LogText().size();
  TestPrintDoc();
  // No queue can bear that name here.
  const std::string logged = fx::LogText().substr(logBefore);
  EXPECT_NE(logged.find("print error: CreateDC(): 1801"), std::string::npos) << logged;
  EXPECT_NE(logged.find("PrintDoc = 0"), std::string::npos) << logged;
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
