// pageintake on TIFF pages stored sideways, mirrored or upside down, and on
// landscape pages, run as the web server runs it on uploads made by
// ImageMagick, tiffset and Ghostscript, every output judged by an outside
// tool: each page comes out upright and portrait in the SFF, TIFF, PDF and
// PNG outputs, and a landscape page the same way up whether it was
// uploaded as a TIFF scan or as a PDF.
#include <gtest/gtest.h>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;
using namespace faxfix::uploads;
using kivotest::FreshDir;

namespace {

const char* const kGhostscript = "/usr/bin/gs";

class Orientation : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureService(kGhostscript, 30);
    in_ = Install();
  }
  void TearDown() override { KillLeftoverWorkers(); }

  // The request went through: one page, its four outputs beside dest.
  static void ExpectOnePage(const kivotest::ProgramResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, RedirectAnswer("/done?&pages=1"));
  }

  Installation in_;
};

// The Orientation tag of the first page, 0 when there is none.
int OrientationTag(const std::string& tiff) {
  uint16_t orientation = 0;
  TIFF* tif = TIFFOpen(tiff.c_str(), "r");
  if (tif == nullptr) return 0;
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFClose(tif);
  return orientation;
}

// How an upright page is stored so that a viewer, doing what the tag says,
// shows it upright again.
const std::vector<std::string> kStoredAs[] = {
    {},
    {},                   // 1: as it is
    {"-flop"},            // 2: mirrored left to right
    {"-rotate", "180"},   // 3: upside down
    {"-flip"},            // 4: mirrored top to bottom
    {"-transpose"},       // 5: its rows down the page from the left
    {"-rotate", "-90"},   // 6: a quarter counter-clockwise, turned back clockwise
    {"-transverse"},      // 7: its rows up the page from the right
    {"-rotate", "90"},    // 8: a quarter clockwise, turned back counter-clockwise
};

TEST_F(Orientation, EveryOrientationComesOutUprightInEveryOutput) {
  // Upright pages with their marker near the top-left corner.
  struct Upright {
    std::string what;
    int xdpi, ydpi;
    std::vector<std::string> format;  // ImageMagick's options for its files
    std::string file;
  } pages[] = {
      {"a colour A4 page at 150 dpi", 150, 150, {"-type", "TrueColor", "-compress", "lzw"}, ""},
      // Delivered as it is when upright, rendered in any other orientation.
      {"a fine fax page", 204, 196, {"-compress", "group4"}, ""},
  };
  const std::string folder = FreshDir("upright");
  pages[0].file = folder + "/colour.tif";
  DrawFramedPage("1240x1754", 12, "rgb(0,0,110)", "6,6 1233,1747", "105,105 254,254",
                 {"-density", "150", "-type", "TrueColor", "-compress", "lzw"}, pages[0].file);
  pages[1].file = folder + "/fax.tif";
  DrawFramedPage("1728x2292", 12, "black", "6,6 1721,2285", "140,140 339,339",
                 {"-density", "204x196", "-type", "bilevel", "-compress", "group4"}, pages[1].file);

  struct Case {
    const Upright* page;
    int orientation;
    std::string upload;
  };
  std::vector<Case> cases;
  std::vector<std::string> uploads;
  for (const Upright& page : pages)
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const std::string upload = FreshDir("orientation" + std::to_string(orientation)) + "/upload.tif";
      // Stored sideways, the resolutions go with their axes.
      const bool sideways = orientation >= 5;
      std::vector<std::string> args = {page.file};
      args.insert(args.end(), kStoredAs[orientation].begin(), kStoredAs[orientation].end());
      // No page offset: a transposed page would keep a negative one.
      args.insert(args.end(), {"+repage", "-units", "PixelsPerInch", "-density",
                               std::to_string(sideways ? page.ydpi : page.xdpi) + "x" +
                                   std::to_string(sideways ? page.xdpi : page.ydpi)});
      args.insert(args.end(), page.format.begin(), page.format.end());
      args.push_back(upload);
      Make("/usr/bin/convert", args);
      Make("/usr/bin/tiffset", {"-s", "274", std::to_string(orientation), upload});
      ASSERT_EQ(OrientationTag(upload), orientation) << upload;
      cases.push_back({&page, orientation, upload});
      uploads.push_back(upload);
    }

  const std::vector<kivotest::ProgramResult> results = UploadAll(in_, uploads);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.page->what + ", orientation " + std::to_string(c.orientation));
    ExpectOnePage(results[i]);
    const std::string dest = FolderOf(c.upload) + "/fax.raw";
    const bool asItIs = c.page == &pages[1] && c.orientation == 1;
    EXPECT_EQ(kivotest::ReadFile(dest) == kivotest::ReadFile(c.upload), asItIs);

    // Every output shows the upright page: its frame portrait, the marker
    // in the top-left corner.
    const WholePage want = ExpectedWholePage(c.page->file, 0);
    const Outputs o = ReadOutputs(FolderOf(c.upload) + "/fax", 1, FreshDir("pictures"));
    if (o.sff.empty() || o.tiff.empty() || o.pdf.empty()) continue;
    ExpectWholePage(o.sff[0], want, 1, "SFF");
    ExpectWholePage(o.tiff[0], want, 1, "TIFF");
    ExpectWholePage(o.pdf[0], want, 1, "PDF");
    ExpectWholePage(o.png, want, 1.0 / 8, "PNG preview");
  }
}

// The frame and the marker inside it, as a fax page (reduced by k) shows them.
struct Marked {
  Box frame, marker;
};

Marked FindMarked(const Picture& p, double k) {
  const Box frame = DarkBox(p);
  const int insetX = static_cast<int>(0.2 * 204 * k), insetY = static_cast<int>(0.2 * 196 * k);
  return {frame, DarkBox(p, frame.x0 + insetX, frame.y0 + insetY, frame.x1 - insetX, frame.y1 - insetY)};
}

TEST_F(Orientation, ALandscapePageComesOutTheSameWayUpAsATiffScanAndAsAPdf) {
  // A4 landscape: a frame of 6 points along its edges and a black inch
  // square 50 points from its top-left corner.
  const std::string pdf = FreshDir("pdf") + "/upload.pdf";
  WriteFile(pdf, PdfOfPages(kA4Height, kA4Width, {"0 g 6 w 3 3 835.89 589.28 re S 50 473.28 72 72 re f"}));
  // The same page scanned at 300 dpi in colour.
  const std::string scan = FreshDir("scan") + "/upload.tif";
  Make(kGhostscript, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiff24nc", "-r300",
                      "-sCompression=lzw", "-sOutputFile=" + scan, pdf});
  // What the fax must show: the scan turned a quarter counter-clockwise
  // (ImageMagick's negative angle), its top edge down the left side.
  const std::string turned = FreshDir("turned") + "/turned.tif";
  Make("/usr/bin/convert", {scan, "-rotate", "-90", turned});
  const WholePage want = ExpectedWholePage(turned, 0);
  ASSERT_GT(want.frame.y1 - want.frame.y0, 2250) << "the long side fills the fax page's height";

  const std::vector<kivotest::ProgramResult> results = UploadAll(in_, {scan, pdf});
  ExpectOnePage(results[0]);
  ExpectOnePage(results[1]);
  const Outputs fromScan = ReadOutputs(FolderOf(scan) + "/fax", 1, FreshDir("pictures"));
  const Outputs fromPdf = ReadOutputs(FolderOf(pdf) + "/fax", 1, FreshDir("pictures"));
  ASSERT_FALSE(fromScan.sff.empty() || fromScan.tiff.empty() || fromScan.pdf.empty());
  ASSERT_FALSE(fromPdf.sff.empty() || fromPdf.tiff.empty() || fromPdf.pdf.empty());

  struct Output {
    const char* what;
    const Picture& scan;
    const Picture& pdf;
    double k;
  } outputs[] = {
      {"SFF", fromScan.sff[0], fromPdf.sff[0], 1},
      {"TIFF", fromScan.tiff[0], fromPdf.tiff[0], 1},
      {"PDF", fromScan.pdf[0], fromPdf.pdf[0], 1},
      {"PNG preview", fromScan.png, fromPdf.png, 1.0 / 8},
  };
  for (const Output& out : outputs) {
    SCOPED_TRACE(out.what);
    ExpectWholePage(out.scan, want, out.k, "the scan");
    // Ghostscript turned the PDF page the same way: the same frame (it puts
    // the page at the left of the fax line where the worker centres it),
    // the marker at the same place in it, at the bottom left.
    const int slack = out.k < 1 ? 2 : 8;
    const Marked scan = FindMarked(out.scan, out.k), fromGs = FindMarked(out.pdf, out.k);
    ASSERT_LE(fromGs.marker.x0, fromGs.marker.x1) << "no marker in the PDF upload's page";
    EXPECT_NEAR(fromGs.frame.x1 - fromGs.frame.x0, scan.frame.x1 - scan.frame.x0, slack);
    EXPECT_NEAR(fromGs.frame.y0, scan.frame.y0, slack);
    EXPECT_NEAR(fromGs.frame.y1, scan.frame.y1, slack);
    EXPECT_NEAR(fromGs.marker.x0 - fromGs.frame.x0, scan.marker.x0 - scan.frame.x0, slack);
    EXPECT_NEAR(fromGs.marker.x1 - fromGs.frame.x0, scan.marker.x1 - scan.frame.x0, slack);
    EXPECT_NEAR(fromGs.marker.y0, scan.marker.y0, slack);
    EXPECT_NEAR(fromGs.marker.y1, scan.marker.y1, slack);
    EXPECT_LT(fromGs.marker.x1 - fromGs.frame.x0, (fromGs.frame.x1 - fromGs.frame.x0) / 4);
    EXPECT_GT(fromGs.marker.y0 - fromGs.frame.y0, 3 * (fromGs.frame.y1 - fromGs.frame.y0) / 4);
  }
}

}  // namespace
