// pageintake on documents made by other tools (cairo, qpdf, pdftk, pdftops
// and libtiff), run as the web server runs it: every fax page is the page
// as its viewers show it (pdftoppm for a PDF, Ghostscript without fixed
// media for PostScript, the tags of a TIFF page), fitted by one rule. Each
// page has a frame at its edge and a marker near one corner; the frame's
// edges must lie where the rule puts the page, within 3 pixels, and the
// marker in the corner the rule turns it to.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;
using namespace faxfix::uploads;
using kivotest::FreshDir;

namespace {

const char* const kGhostscript = "/usr/bin/gs";

// ---------------------------------------------------------------------------
// The rule
// ---------------------------------------------------------------------------

constexpr int kFaxWidth = 1728, kFaxHeight = 2292;
constexpr double kFaxXdpi = 204, kFaxYdpi = 196;

// Where a page lands on the fax page: its edges in fax pixels (x1 and y1
// just past it), whether it was turned, and whether it was taken line for
// line (then the fax page is as long as it needs).
struct Placement {
  bool turned, lineForLine;
  double x0, y0, x1, y1;
};

// A page of width x height pixels at xdpi x ydpi, as its viewers show it,
// is turned a quarter counter-clockwise when it is wider than tall on
// paper, scaled keeping its proportions until it fills the fax page's width
// or height, and centred with its corner on a whole pixel. A fax page (1728
// wide at a fax resolution both ways, up to 2452 fine or 1226 normal rows)
// is taken line for line instead, a normal one's lines doubled.
Placement FaxPlacement(int width, int height, double xdpi, double ydpi) {
  const bool faxX = xdpi >= 200 && xdpi <= 204;
  const bool fine = ydpi >= 196 && ydpi <= 200, normal = ydpi >= 98 && ydpi <= 100;
  if (width == kFaxWidth && faxX && ((fine && height <= 2452) || (normal && height <= 1226)))
    return {false, true, 0, 0, kFaxWidth, height * (normal ? 2.0 : 1.0)};
  double w = width / xdpi, h = height / ydpi;
  const bool turned = w > h;
  if (turned) std::swap(w, h);
  const double scale = std::min(kFaxWidth / kFaxXdpi / w, kFaxHeight / kFaxYdpi / h);
  const double pw = w * scale * kFaxXdpi, ph = h * scale * kFaxYdpi;
  const double left = std::round((kFaxWidth - pw) / 2), top = std::round((kFaxHeight - ph) / 2);
  return {turned, false, left, top, left + pw, top + ph};
}

// The corners in clockwise order, so that a quarter turn is a step.
enum Corner { kTopLeft, kTopRight, kBottomRight, kBottomLeft };

Corner TurnedCounterClockwise(Corner c) { return static_cast<Corner>((c + 3) % 4); }

const char* CornerName(int c) {
  static const char* const names[] = {"top left", "top right", "bottom right", "bottom left"};
  return c >= 0 && c < 4 ? names[c] : "none";
}

// ---------------------------------------------------------------------------
// Pages: a frame along the edge, 1 % of the shorter side thick, and a
// square marker of 12 % of it, 8 % in from one corner.
// ---------------------------------------------------------------------------

constexpr double kFrameShare = 0.01, kMarkerShare = 0.12, kMarkerInset = 0.08;
// Inside this (in shares of the shorter side) from the frame's outer edge
// lies the frame, beyond it only the marker.
constexpr double kMarkerSearchInset = 0.04;

// The corner whose quarter of the framed page holds the marker, -1 when
// there is none or it straddles the middle. The resolutions tell the
// shorter side on paper.
int MarkerCorner(const Picture& p, double xdpi, double ydpi) {
  const Box frame = DarkBox(p);
  if (frame.x0 > frame.x1) return -1;
  const double shorter = std::min((frame.x1 - frame.x0 + 1) / xdpi, (frame.y1 - frame.y0 + 1) / ydpi);
  const int insetX = static_cast<int>(kMarkerSearchInset * shorter * xdpi);
  const int insetY = static_cast<int>(kMarkerSearchInset * shorter * ydpi);
  const Box m = DarkBox(p, frame.x0 + insetX, frame.y0 + insetY, frame.x1 - insetX, frame.y1 - insetY);
  if (m.x0 > m.x1) return -1;
  const int midX = (frame.x0 + frame.x1) / 2, midY = (frame.y0 + frame.y1) / 2;
  const bool left = m.x1 < midX, right = m.x0 > midX, top = m.y1 < midY, bottom = m.y0 > midY;
  if (left == right || top == bottom) return -1;
  return top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
}

// A page drawn by cairo, in points from its top-left corner. A page with a
// visible area gets it as its CropBox, with its frame and marker inside it
// and a broad band along the MediaBox's edges that no viewer shows.
struct Area {
  double x, y, width, height;
};

struct DrawnPage {
  double width, height;
  Corner marker;
  Area visible = {0, 0, 0, 0};
  bool text = false;  // lines of text, thin strokes and curves besides
};

void DrawPage(cairo_t* cr, const DrawnPage& page) {
  const bool cropped = page.visible.width > 0;
  const Area a = cropped ? page.visible : Area{0, 0, page.width, page.height};
  cairo_set_source_rgb(cr, 0, 0, 0);
  if (cropped) {
    cairo_set_line_width(cr, 20);
    cairo_rectangle(cr, 10, 10, page.width - 20, page.height - 20);
    cairo_stroke(cr);
  }
  const double shorter = std::min(a.width, a.height);
  const double t = kFrameShare * shorter;
  cairo_set_line_width(cr, t);
  cairo_rectangle(cr, a.x + t / 2, a.y + t / 2, a.width - t, a.height - t);
  cairo_stroke(cr);
  const double m = kMarkerShare * shorter, inset = kMarkerInset * shorter;
  const bool right = page.marker == kTopRight || page.marker == kBottomRight;
  const bool bottom = page.marker == kBottomLeft || page.marker == kBottomRight;
  cairo_rectangle(cr, right ? a.x + a.width - inset - m : a.x + inset,
                  bottom ? a.y + a.height - inset - m : a.y + inset, m, m);
  cairo_fill(cr);
  if (!page.text) return;
  // cairo's text keeps fontconfig's state until the process hands it back,
  // which the leak checker of the sanitizer builds would report.
  static const int handBack = std::atexit([] {
    cairo_debug_reset_static_data();
    FcFini();
  });
  (void)handBack;
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const double sizes[] = {7, 9, 11, 14, 20, 28};
  double y = a.y + a.height / 3;
  for (double size : sizes) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, a.x + 60, y);
    cairo_show_text(cr, "Sehr geehrte Damen und Herren, 0123456789 ([{/|\\}]) @ AaBbGgQqWw");
    y += size * 1.6;
  }
  for (double w : {0.1, 0.3, 0.7, 1.3}) {
    cairo_set_line_width(cr, w);
    cairo_move_to(cr, a.x + 60, y + 20);
    cairo_line_to(cr, a.x + a.width - 60, y + 120);
    cairo_stroke(cr);
    cairo_arc(cr, a.x + a.width / 2, y + 250, 40 + 30 * w, 0, 2 * M_PI);
    cairo_stroke(cr);
    y += 15;
  }
}

// A PDF of the pages, each of its own size, written by cairo's PDF surface.
void WriteCairoPdf(const std::string& path, const std::vector<DrawnPage>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
  cairo_t* cr = cairo_create(surface);
  for (const DrawnPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    DrawPage(cr, page);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  EXPECT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS) << path;
  cairo_surface_destroy(surface);
}

// Gives each page with a visible area its CropBox: the PDF in qpdf's QDF
// form, edited as text, its offsets mended by fix-qdf and written back out
// by qpdf.
void AddCropBoxes(const std::string& pdf, const std::vector<DrawnPage>& pages, const std::string& out) {
  const std::string qdf = out + ".qdf";
  Make("/usr/bin/qpdf", {"--qdf", "--object-streams=disable", pdf, qdf});
  std::string text = ReadFile(qdf);
  for (size_t i = 0; i < pages.size(); ++i) {
    const DrawnPage& p = pages[i];
    if (p.visible.width <= 0) continue;
    const size_t page = text.find("%% Page " + std::to_string(i + 1) + "\n");
    ASSERT_NE(page, std::string::npos) << qdf;
    const size_t media = text.find("/MediaBox", page);
    ASSERT_NE(media, std::string::npos) << qdf;
    // From the bottom left, as PDF counts.
    char box[160];
    snprintf(box, sizeof box, "/CropBox [ %g %g %g %g ]\n  ", p.visible.x,
             p.height - p.visible.y - p.visible.height, p.visible.x + p.visible.width,
             p.height - p.visible.y);
    text.insert(media, box);
  }
  WriteFile(qdf, text);
  const kivotest::ProgramResult fixed =
      kivotest::RunProgram("/usr/bin/fix-qdf", {qdf}, kivotest::BaseEnvironment(), "", 60);
  ASSERT_EQ(fixed.exitCode, 0) << fixed.err;
  WriteFile(qdf, fixed.out);
  Make("/usr/bin/qpdf", {qdf, out});
}

// ---------------------------------------------------------------------------
// Pages as their viewers show them
// ---------------------------------------------------------------------------

struct Viewed {
  Picture picture;
  double xdpi, ydpi;
};

// The pictures a viewer wrote as <folder>/view-1.png, view-2.png, ...
std::vector<Viewed> ReadViews(const std::string& folder) {
  std::vector<Viewed> viewed;
  for (int i = 1;; ++i) {
    const std::string png = folder + "/view-" + std::to_string(i) + ".png";
    if (!kivotest::PathExists(png)) return viewed;
    viewed.push_back({ReadPng(png), 72, 72});
  }
}

// pdftoppm at 72 dots per inch, the visible area (the CropBox) of each page.
std::vector<Viewed> ViewPdf(const std::string& pdf) {
  const std::string folder = FreshDir("pdftoppm");
  Make("/usr/bin/pdftoppm", {"-r", "72", "-cropbox", "-png", pdf, folder + "/view"});
  return ReadViews(folder);
}

// Ghostscript at 72 dots per inch without fixed media: each page at the
// size and orientation it asks for.
std::vector<Viewed> ViewPostScript(const std::string& ps) {
  const std::string folder = FreshDir("gsview");
  Make(kGhostscript, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pnggray", "-r72",
                      "-sPAPERSIZE=a4", "-sOutputFile=" + folder + "/view-%d.png", ps});
  return ReadViews(folder);
}

// The TIFF's directories as their tags say (upright pages, inch units).
std::vector<Viewed> ViewTiff(const std::string& tiff, const std::vector<int>& directories) {
  std::vector<Viewed> viewed;
  for (int d : directories) {
    float xres = 0, yres = 0;
    ReadTiffResolution(tiff, d, &xres, &yres);
    viewed.push_back({ReadTiffPage(tiff, d), xres, yres});
  }
  return viewed;
}

// ---------------------------------------------------------------------------
// TIFF pages made here
// ---------------------------------------------------------------------------

// A framed page of width x height pixels at xdpi x ydpi, its frame and
// marker measured on paper.
Picture FramedPicture(int width, int height, double xdpi, double ydpi, Corner marker) {
  Picture p;
  p.width = width;
  p.height = height;
  p.grey.assign(static_cast<size_t>(width) * height, 255);
  const double shorter = std::min(width / xdpi, height / ydpi);
  const int tx = std::max(1, static_cast<int>(std::lround(kFrameShare * shorter * xdpi)));
  const int ty = std::max(1, static_cast<int>(std::lround(kFrameShare * shorter * ydpi)));
  const int mx = static_cast<int>(kMarkerShare * shorter * xdpi);
  const int my = static_cast<int>(kMarkerShare * shorter * ydpi);
  const int ix = static_cast<int>(kMarkerInset * shorter * xdpi);
  const int iy = static_cast<int>(kMarkerInset * shorter * ydpi);
  const bool right = marker == kTopRight || marker == kBottomRight;
  const bool bottom = marker == kBottomLeft || marker == kBottomRight;
  const int markerX = right ? width - ix - mx : ix, markerY = bottom ? height - iy - my : iy;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool frame = x < tx || x >= width - tx || y < ty || y >= height - ty;
      const bool square = x >= markerX && x < markerX + mx && y >= markerY && y < markerY + my;
      if (frame || square) p.grey[static_cast<size_t>(y) * width + x] = 0;
    }
  return p;
}

// The picture with every line twice: a normal-resolution page as a fine one.
Picture DoubledLines(const Picture& p) {
  Picture d;
  d.width = p.width;
  d.height = 2 * p.height;
  for (int y = 0; y < p.height; ++y)
    for (int twice = 0; twice < 2; ++twice)
      d.grey.insert(d.grey.end(), p.grey.begin() + static_cast<ptrdiff_t>(y) * p.width,
                    p.grey.begin() + static_cast<ptrdiff_t>(y + 1) * p.width);
  return d;
}

// One directory of a TIFF written by libtiff: a Group 4 page of one bit or
// 8-bit grey, marked as a page, a reduced-resolution image (a thumbnail) or
// a transparency mask.
struct Directory {
  Picture picture;
  double xdpi, ydpi;
  bool bilevel;
  uint32_t subfileType = FILETYPE_PAGE;
};

void WriteTiff(const std::string& path, const std::vector<Directory>& directories) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  for (const Directory& d : directories) {
    const Picture& p = d.picture;
    const bool mask = (d.subfileType & FILETYPE_MASK) != 0;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, d.subfileType);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 mask ? COMPRESSION_PACKBITS : d.bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 mask ? PHOTOMETRIC_MASK : d.bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, d.xdpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, d.ydpi);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(d.bilevel ? (p.width + 7) / 8 : p.width);
    for (int y = 0; y < p.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < p.width; ++x) {
        const bool dark = p.At(x, y) < 128;
        // A mask's set bit is the part shown, a fax page's the black.
        if (d.bilevel && (mask ? !dark : dark)) row[x / 8] |= 0x80 >> (x % 8);
        if (!d.bilevel) row[x] = p.At(x, y);
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1) << path;
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif)) << path;
  }
  TIFFClose(tif);
}

// ---------------------------------------------------------------------------
// Judging the outputs
// ---------------------------------------------------------------------------

// A fax page (reduced by k) shows the page its viewers show where the rule
// puts it: the frame's outer edges at the placement, the marker in the
// viewer's corner, turned with the page.
void ExpectPlaced(const Picture& fax, const Viewed& viewed, double k, const std::string& what) {
  const Placement want = FaxPlacement(viewed.picture.width, viewed.picture.height, viewed.xdpi, viewed.ydpi);
  EXPECT_EQ(fax.width, static_cast<int>(kFaxWidth * k)) << what;
  const Box frame = DarkBox(fax);
  ASSERT_LE(frame.x0, frame.x1) << what << ": no dark pixel at all";
  const double slack = k < 1 ? 2 : 3;
  EXPECT_NEAR(frame.x0, want.x0 * k, slack) << what << ": left edge";
  EXPECT_NEAR(frame.y0, want.y0 * k, slack) << what << ": top edge";
  EXPECT_NEAR(frame.x1 + 1, want.x1 * k, slack) << what << ": right edge";
  EXPECT_NEAR(frame.y1 + 1, want.y1 * k, slack) << what << ": bottom edge";
  const int seen = MarkerCorner(viewed.picture, viewed.xdpi, viewed.ydpi);
  ASSERT_GE(seen, 0) << what << ": the viewer shows no marker in a corner";
  const int wantCorner = want.turned ? TurnedCounterClockwise(static_cast<Corner>(seen)) : seen;
  const int got = MarkerCorner(fax, kFaxXdpi * k, kFaxYdpi * k);
  EXPECT_EQ(got, wantCorner) << what << ": the marker is at the " << CornerName(got) << ", not the "
                             << CornerName(wantCorner) << " (the viewer shows it at the "
                             << CornerName(seen) << (want.turned ? ", and the page is turned)" : ")");
}

// The upload gave one fax page per viewed page, each placed by the rule in
// the TIFF, SFF and PDF outputs, the first also in the PNG preview.
void ExpectFitted(const kivotest::ProgramResult& r, const std::string& upload,
                  const std::vector<Viewed>& viewed) {
  const int pages = static_cast<int>(viewed.size());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out, RedirectAnswer("/done?&pages=" + std::to_string(pages)));
  const Outputs o = ReadOutputs(FolderOf(upload) + "/fax", pages, FreshDir("pictures"));
  for (int i = 0; i < pages; ++i) {
    const std::string page = ", page " + std::to_string(i + 1);
    ExpectPlaced(o.tiff[i], viewed[i], 1, "TIFF" + page);
    ExpectPlaced(o.sff[i], viewed[i], 1, "SFF" + page);
    ExpectPlaced(o.pdf[i], viewed[i], 1, "PDF" + page);
    // A fitted page is on a whole fax page. (sfftobmp counts an SFF page's
    // lines, and the SFF leaves a last short run of white lines to its
    // page length field.)
    const Viewed& v = viewed[i];
    if (!FaxPlacement(v.picture.width, v.picture.height, v.xdpi, v.ydpi).lineForLine) {
      EXPECT_EQ(o.tiff[i].height, kFaxHeight) << "TIFF" << page;
      EXPECT_EQ(o.pdf[i].height, kFaxHeight) << "PDF" << page;
    }
  }
  ExpectPlaced(o.png, viewed[0], 1.0 / 8, "PNG preview");
}

// The pixels of `got` that differ from `want` placed at (dx, 0), white
// around it; the first one in `first`.
long DifferingPixels(const Picture& got, const Picture& want, int dx, std::string* first) {
  long differing = 0;
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x) {
      const int wx = x - dx;
      const bool inside = wx >= 0 && wx < want.width && y < want.height;
      const bool wantDark = inside && want.At(wx, y) < 128;
      if ((got.At(x, y) < 128) != wantDark && differing++ == 0)
        *first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
  return differing;
}

class Fitting : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureService(kGhostscript, 60);
    in_ = Install();
  }
  void TearDown() override { KillLeftoverWorkers(); }

  Installation in_;
};

// ---------------------------------------------------------------------------
// PDF and PostScript pages
// ---------------------------------------------------------------------------

const DrawnPage kA4 = {595, 842, kTopLeft};
const DrawnPage kA4Landscape = {842, 595, kTopLeft};
// A3, A4, A5, Letter, a business card and A4 landscape, the marker in a
// different corner on each.
const std::vector<DrawnPage> kSizes = {{842, 1191, kTopLeft},    {595, 842, kTopRight},
                                       {420, 595, kBottomRight}, {612, 792, kBottomLeft},
                                       {252, 144, kTopLeft},     {842, 595, kTopRight}};

TEST_F(Fitting, PdfAndPostScriptPagesAreFittedAsTheirViewersShowThem) {
  // Pages drawn by cairo into IN, made into the upload OUT by a tool
  // (none: cairo's file is uploaded).
  struct Case {
    std::string what;
    std::vector<DrawnPage> pages;
    std::vector<std::string> tool;
    bool postScript = false;
  } cases[] = {
      {"qpdf turns A4 pages by 0, 90, 180 and 270 degrees",
       {kA4, kA4, kA4, kA4},
       {"/usr/bin/qpdf", "--rotate=+90:2", "--rotate=+180:3", "--rotate=+270:4", "IN", "OUT"}},
      {"pdftk faces a page north, east, south and west",
       {kA4},
       {"/usr/bin/pdftk", "IN", "cat", "1north", "1east", "1south", "1west", "output", "OUT"}},
      {"landscape MediaBoxes with /Rotate 90, 180 and 270",
       {kA4Landscape, kA4Landscape, kA4Landscape},
       {"/usr/bin/qpdf", "--rotate=+90:1", "--rotate=+180:2", "--rotate=+270:3", "IN", "OUT"}},
      {"a CropBox inside the MediaBox, upright and with /Rotate 90",
       {{595, 842, kTopLeft, {100, 120, 300, 500}}, {595, 842, kBottomRight, {150, 200, 380, 260}}},
       {"/usr/bin/qpdf", "--rotate=+90:2", "IN", "OUT"}},
      {"pages of several sizes", kSizes, {}},
      {"the same as PostScript, a page size on each page", kSizes,
       {"/usr/bin/pdftops", "-origpagesizes", "IN", "OUT"}, true},
  };

  std::vector<std::string> uploads;
  std::vector<std::vector<Viewed>> viewed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = FreshDir("document");
    const std::string drawn = folder + "/drawn.pdf", cropped = folder + "/cropped.pdf";
    WriteCairoPdf(drawn, c.pages);
    std::string in = drawn;
    if (std::any_of(c.pages.begin(), c.pages.end(), [](const DrawnPage& p) { return p.visible.width > 0; })) {
      AddCropBoxes(drawn, c.pages, cropped);
      in = cropped;
    }
    std::string upload = folder + (c.postScript ? "/upload.ps" : "/upload.pdf");
    if (c.tool.empty()) {
      upload = in;
    } else {
      std::vector<std::string> args(c.tool.begin() + 1, c.tool.end());
      for (std::string& a : args) a = a == "IN" ? in : a == "OUT" ? upload : a;
      Make(c.tool[0], args);
    }
    uploads.push_back(upload);
    viewed.push_back(c.postScript ? ViewPostScript(upload) : ViewPdf(upload));
  }

  const std::vector<kivotest::ProgramResult> results = UploadAll(in_, uploads);
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ExpectFitted(results[i], uploads[i], viewed[i]);
  }
}

// An A4 portrait page without /Rotate comes out as Ghostscript drew it onto
// A4 at fax resolution before pages were fitted, only centred: the 1686
// pixels of the A4 line, which Ghostscript's fax device widens at the right
// to the 1728 of the fax line, moved 21 pixels to the right.
TEST_F(Fitting, AnA4PortraitPdfPageComesOutAsBeforeOnlyCentred) {
  const std::string folder = FreshDir("unchanged");
  const std::string pdf = folder + "/upload.pdf", before = folder + "/before.tif";
  WriteCairoPdf(pdf, {{595, 842, kTopLeft, {}, true}});
  ASSERT_NE(ReadFile(pdf).find("/MediaBox [ 0 0 595 842 ]"), std::string::npos);
  Make(kGhostscript, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiffg4", "-r204x196",
                      "-sPAPERSIZE=a4", "-dFIXEDMEDIA", "-dPDFFitPage", "-sOutputFile=" + before, pdf});
  const Picture old = ReadTiffPage(before, 0);
  ASSERT_EQ(old.width, kFaxWidth);
  ASSERT_EQ(old.height, kFaxHeight);
  const int a4Width = static_cast<int>(std::lround(595 * kFaxXdpi / 72));
  const int shift = (kFaxWidth - a4Width) / 2;
  ASSERT_EQ(shift, 21);
  const Box drawn = DarkBox(old);
  ASSERT_LE(drawn.x0, drawn.x1) << "Ghostscript drew nothing";
  ASSERT_LT(drawn.x1, a4Width) << "Ghostscript drew beyond A4";

  const std::vector<kivotest::ProgramResult> results = UploadAll(in_, {pdf});
  EXPECT_EQ(results[0].exitCode, 0) << results[0].err;
  ASSERT_EQ(results[0].out, RedirectAnswer("/done?&pages=1"));
  // The delivered fax, and the TIFF output made from it.
  for (const char* name : {"/fax.raw", "/fax.tif"}) {
    const Picture now = ReadTiffPage(folder + name, 0);
    EXPECT_EQ(now.width, kFaxWidth) << name;
    EXPECT_EQ(now.height, kFaxHeight) << name;
    std::string first;
    EXPECT_EQ(DifferingPixels(now, old, shift, &first), 0)
        << name << ": the first differing pixel is at " << first;
  }
}

// ---------------------------------------------------------------------------
// TIFF pages
// ---------------------------------------------------------------------------

TEST_F(Fitting, TiffPagesAreFittedByTheirTagsAndFaxPagesKeptLineForLine) {
  const Picture faxPage = FramedPicture(1728, 2292, 204, 196, kTopLeft);
  const Picture thumbnail = FramedPicture(216, 287, 25.5, 24.5, kTopLeft);
  // A short fax page at normal resolution, and the same at fine.
  const Picture shortNormal = FramedPicture(1728, 550, 204, 98, kTopRight);
  const Picture shortFine = DoubledLines(shortNormal);
  const Picture a4 = FramedPicture(1240, 1754, 150, 150, kBottomLeft);

  struct Case {
    std::string what;
    std::vector<Directory> directories;
    std::vector<int> pages;  // the directories that are pages
    int shortFaxPage = -1;   // the fax page that is the short one, if any
  } cases[] = {
      // Fax pages but for their horizontal resolution: a narrow page, and
      // a wide one turned.
      {"1728 wide at 300 x 200 dpi", {{FramedPicture(1728, 2292, 300, 200, kTopRight), 300, 200, true}}, {0}},
      {"1728 wide at 100 x 196 dpi", {{FramedPicture(1728, 2292, 100, 196, kTopRight), 100, 196, true}}, {0}},
      {"a fax page with a thumbnail",
       {{faxPage, 204, 196, true}, {thumbnail, 25.5, 24.5, false, FILETYPE_REDUCEDIMAGE}}, {0}},
      {"a fax page with a transparency mask",
       {{faxPage, 204, 196, true}, {faxPage, 204, 196, true, FILETYPE_MASK}}, {0}},
      {"a short fine fax page alone", {{shortFine, 204, 196, true}}, {0}, 0},
      {"the short fine fax page after an A4 page",
       {{a4, 150, 150, false}, {shortFine, 204, 196, true}}, {0, 1}, 1},
      {"the short fax page at normal resolution", {{shortNormal, 204, 98, true}}, {0}, 0},
  };

  std::vector<std::string> uploads;
  for (const Case& c : cases) {
    uploads.push_back(FreshDir("tiff") + "/upload.tif");
    WriteTiff(uploads.back(), c.directories);
  }
  const std::vector<kivotest::ProgramResult> results = UploadAll(in_, uploads);
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ExpectFitted(results[i], uploads[i], ViewTiff(uploads[i], cases[i].pages));
    // A file with a directory that is no page is never delivered as it is.
    if (cases[i].directories.size() > cases[i].pages.size()) {
      const bool asItIs = ReadFile(FolderOf(uploads[i]) + "/fax.raw") == ReadFile(uploads[i]);
      EXPECT_FALSE(asItIs) << "delivered as it is";
    }
    // The short fax page comes out line for line the same every time.
    if (cases[i].shortFaxPage >= 0) {
      const Picture got = ReadTiffPage(FolderOf(uploads[i]) + "/fax.tif", cases[i].shortFaxPage);
      EXPECT_EQ(got.width, kFaxWidth);
      EXPECT_GE(got.height, shortFine.height);
      std::string first;
      EXPECT_EQ(DifferingPixels(got, shortFine, 0, &first), 0) << "the first differing pixel is at " << first;
    }
  }
}

}  // namespace
