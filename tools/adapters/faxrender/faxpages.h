// Fax pages from TIFF documents, for the fax service's render worker. A
// document whose every page already is a fine fax page is delivered as it
// is; any other is rendered into a new TIFF of fax pages. A page that is a
// fax page (1728 pixels wide at fax resolution both ways) up to an A4
// page's length keeps its lines, doubled at normal resolution; any other
// is fitted by the rule every fax page follows: turned upright as its
// Orientation tag says, turned a quarter counter-clockwise when it is
// wider than tall on paper, scaled with its proportions kept to fill 1728 x
// 2292 pixels at 204 x 196 dots per inch one way, centred on white and
// area-averaged to grey. Directories that are no pages (a thumbnail, a
// transparency mask) are left out.
#pragma once

#include <cstdint>

// The page every rendered page lands on: A4 at fax resolution.
constexpr int kFaxPageWidth = 1728;
constexpr int kFaxPageHeight = 2292;
constexpr int kFaxPageXdpi = 204;
constexpr int kFaxPageYdpi = 196;
// The same page in points: 1728 pixels wide, and as tall as Ghostscript's
// A4 (842 points), which makes its 2292 rows, so that a page of that size
// fills it exactly, unscaled.
constexpr double kFaxPageWidthPoints = kFaxPageWidth * 72.0 / kFaxPageXdpi;
constexpr double kFaxPageHeightPoints = 842.0;

// The rows a fax page may have: the SFF reader's limit, an A4 page at fine
// resolution with room to spare.
constexpr int kFaxPageMaxRows = 2452;

// The shape of one page as its tags tell it, in the axes of the pixels as
// stored. When only one resolution tag is there, it stands for both; the
// unit is libtiff's (1 none, 2 inch, 3 centimetre). The orientation is the
// TIFF tag's: where the stored rows and columns are on the page as it is
// viewed (1 rows from the top, columns from the left; 2 to 4 mirrored or
// upside down; 5 to 8 rows running down the page, so the page is as wide as
// the stored rows are many).
struct FaxPageShape {
  uint32_t width;
  uint32_t height;
  uint32_t bitsPerPixel;  // bits per sample x samples per pixel
  bool hasResolution;     // false: no resolution tag at all
  double xResolution;
  double yResolution;
  int resolutionUnit;
  int orientation = 1;  // 1 .. 8
  uint32_t subfileType = 0;  // NewSubfileType: bit 0 reduced resolution, bit 2 a mask
};

// What the worker makes of a directory.
enum FaxPageKind {
  FAX_PAGE_NONE = 0,    // no page: a reduced-resolution image or a transparency mask
  FAX_PAGE_FINE = 1,    // a fax page at fine resolution: its lines are kept
  FAX_PAGE_NORMAL = 2,  // a fax page at normal resolution: its lines are doubled
  FAX_PAGE_FITTED = 3,  // any other page: fitted by the rule
};

// A fax page is 1 bit a pixel, 1728 pixels wide, stored upright
// (orientation 1), 200 to 204 dots per inch across and fine (196 to 200
// lines per inch, at most 2452 rows) or normal (98 to 100, at most 1226
// rows) down. A page without resolution tags is fitted, unless it has a
// fine fax page's shape, which lets it be delivered as it is.
FaxPageKind FaxPageKindOf(const FaxPageShape& shape);

// Whether a page may be delivered as it is, in a document of such pages:
// a fine fax page, or one without resolution tags of that shape.
bool FaxPageIsFaxPage(const FaxPageShape& shape);

// Where a page lands on the fax page: the scaled picture's size and its
// top-left corner, all in fax pixels, and whether it is turned. The page is
// taken as viewed, its orientation applied (for 5 to 8 the resolutions swap
// with the axes); a page wider than tall on paper is turned a quarter
// counter-clockwise, its top edge to the left, as Ghostscript turns a
// landscape PDF page onto portrait A4. A page without resolution tags has
// square pixels, unless it has a fax page's shape, which keeps its fax
// resolution. False when its resolution is unusable (not a positive number,
// or pixels more than 16 times as tall as wide or the other way round),
// which no scanner or fax makes.
struct FaxPagePlacement {
  int width, height;
  int left, top;
  bool turned;  // landscape, turned to portrait
};
bool FaxPagePlace(const FaxPageShape& shape, FaxPagePlacement* placement);

// What became of a document.
enum FaxPagesResult {
  FAX_PAGES_FAILED = 0,    // not readable or refused; the reason is logged
  FAX_PAGES_AS_IT_IS = 1,  // every page is a fax page: deliver the document itself
  FAX_PAGES_RENDERED = 2,  // the fax pages are at `rendered`
};

// Makes fax pages of the TIFF at `document`, into a new file at `rendered`
// when it has to render. All pages are kept, in order; a page that cannot be
// read, a resolution that cannot be used, more than `maxPages` pages, or
// work still going on at the tick `deadlineMs` fail the document, and
// nothing is left at `rendered` then.
int FaxPagesFromTiff(const char* document, const char* rendered, int maxPages, uint64_t deadlineMs);
