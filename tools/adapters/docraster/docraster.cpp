// docraster: renders a PDF file into a multi-page TIFF, the one service the
// fax module asks of it. Rendering is the fax service's: its renderer and
// time limit come from the service's configuration, the renderer runs with
// an argument vector on a private copy of the PDF, and the TIFF (Group 4,
// A4 pages at the resolution asked for) appears at the path given only once
// it is whole.
//
//   int docraster(const char* tiffPath, const char* pdfPath, int resolution)
//
// 0 when the TIFF is at tiffPath; otherwise one of the codes below, and
// tiffPath is left as it was.
#include "winfax.h"

namespace {

// The resolutions a fax page can sensibly be rendered at, dots per inch.
constexpr int kLowestResolution = 72;
constexpr int kHighestResolution = 600;


}  // namespace

// Error codes, as PlatformFaxRenderDocument gives them:
//   1 bad arguments (a path missing, a resolution outside 72 .. 600)
//   2 the PDF cannot be read, or is no PDF
//   3 the renderer is not set up (the fax service's configuration)
//   4 no private room in the temporary folder
//   5 the renderer could not be started
//   6 the job ran past the time limit
//   7 the renderer failed
//   8 its result is no whole TIFF of every page of the PDF
//   9 the TIFF could not be put at tiffPath
//  10 the PDF has more pages than the fax service takes (its maxpages=)
extern "C" __attribute__((visibility("default"))) int docraster(const char* tiffPath,
                                                                const char* pdfPath,
                                                                int resolution) {
  if (resolution < kLowestResolution || resolution > kHighestResolution)
    return PLATFORM_FAX_RENDER_BAD_ARGUMENTS;
  return PlatformFaxRenderDocument(pdfPath, PLATFORM_FAX_DOC_PDF, tiffPath, resolution, resolution);
}
