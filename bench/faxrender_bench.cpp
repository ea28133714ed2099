// Benchmarks of the fax render worker's TIFF rendering: one A4 colour page
// scanned at 300 dpi, read, fitted onto the fax page and written, stored
// upright, stored sideways (orientation 6) and landscape. The last two walk
// the page read across its rows, which the first does not: the figures show
// what turning a page costs.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "faxpages.h"
#include "faxsettings.h"
#include "wintime.h"

namespace {

// The folder of the inputs and outputs, made once.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/faxrender-bench-XXXXXX";
    return std::string(mkdtemp(pattern.data()) != nullptr ? pattern.c_str() : ".");
  }();
  return folder;
}

// An uncompressed RGB page of a busy pattern at 300 dpi, so the benchmark
// times the rendering rather than a decoder.
std::string WriteScan(const char* name, uint32_t width, uint32_t height, int orientation) {
  const std::string path = Folder() + "/" + name;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return path;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  std::vector<uint8_t> row(size_t{width} * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>((x * 7 + y * 13) ^ (x >> 5));
    TIFFWriteScanline(tif, row.data(), y, 0);
  }
  TIFFClose(tif);
  return path;
}

void Render(benchmark::State& state, const std::string& scan) {
  const std::string rendered = Folder() + "/rendered.tif";
  for (auto _ : state) {
    const int result = FaxPagesFromTiff(scan.c_str(), rendered.c_str(), PLATFORM_FAX_DEFAULT_MAX_PAGES, GetTickCount64() + 600000);
    if (result != FAX_PAGES_RENDERED) state.SkipWithError("not rendered");
  }
}

void BM_RenderA4ScanUpright(benchmark::State& state) {
  static const std::string scan = WriteScan("upright.tif", 2480, 3508, ORIENTATION_TOPLEFT);
  Render(state, scan);
}
BENCHMARK(BM_RenderA4ScanUpright)->Unit(benchmark::kMillisecond);

void BM_RenderA4ScanStoredSideways(benchmark::State& state) {
  static const std::string scan = WriteScan("sideways.tif", 3508, 2480, ORIENTATION_RIGHTTOP);
  Render(state, scan);
}
BENCHMARK(BM_RenderA4ScanStoredSideways)->Unit(benchmark::kMillisecond);

void BM_RenderA4ScanLandscape(benchmark::State& state) {
  static const std::string scan = WriteScan("landscape.tif", 3508, 2480, ORIENTATION_TOPLEFT);
  Render(state, scan);
}
BENCHMARK(BM_RenderA4ScanLandscape)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
