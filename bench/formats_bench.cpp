// Speed of the fax file formats on fax-sized pages: the PDF, TIFF and PNG
// writers and the TIFF reader. Besides the benchmarks, the program does one
// job on files for the side-by-side script (formats_side_by_side.sh), so
// that our code and the outside tools work on the same input:
//   formats_bench --make-input DIR PAGES   writes DIR/fax.tif (Group 4) and
//                                          DIR/plain.tif (uncompressed)
//   formats_bench --job pdf|tiff|read|png IN [OUT]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "pdf.h"
#include "png.h"
#include "tifflib.h"
#include "tiffio.h"

namespace {

// Mixes the bits of x with three xor-shifts and two odd multiplies, so neighbouring inputs such as
// seed + line and seed + line + 1 give unrelated results; the same argument always gives the same
// value, so a seed always makes the same page.
uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// A page of typewritten text as a fax carries it: lines of letter-sized
// black marks on white, wide margins, some blank lines.
Bmp MakeTextPage(uint32_t seed) {
  Bmp page;
  std::memset(&page, 0, sizeof page);
  // A 1728 by 2338 page, white before any mark is drawn.
  BmpInit(&page, 1728, 2338, kBmpWhite);
  for (int line = 0; line < 60; ++line) {
    // About one line in seven is left blank.
    if (Hash(seed + line) % 7 == 0) continue;  // a blank line
    const int top = 150 + line * 34;
    int x = 120;
    // Letters are placed until x reaches 1600; a letter is 10 to 18 wide, so the last one ends by
    // 1617, inside the 1728 columns.
    for (int letter = 0; x < 1600; ++letter) {
      uint32_t h = Hash(seed * 7919 + line * 131 + letter);
      int w = 10 + h % 9;
      // One hash in six becomes a 14-pixel gap instead of a letter.
      if (h % 6 == 0) {  // a space
        x += 14;
        continue;
      }
      for (int y = 0; y < 22; ++y) {
        uint32_t* row = BmpGetRow(&page, top + y);
        for (int dx = 0; dx < w; ++dx) {
          uint32_t bit = Hash(h + y * 31 + dx);
          // The first two columns and rows of each letter are always black, which gives every mark
          // a solid edge; elsewhere about one pixel in five is inked.
          if (dx < 2 || y < 2 || bit % 5 == 0) row[x + dx] = kBmpBlack;
        }
      }
      x += w + 3;
    }
  }
  return page;
}

// Makes count pages with seeds 1 to count, so no two pages are alike, and releases every one when
// the set goes out of scope.
struct Pages {
  std::vector<Bmp> pages;
  explicit Pages(int count) {
    for (int i = 0; i < count; ++i) pages.push_back(MakeTextPage(static_cast<uint32_t>(i + 1)));
  }
  ~Pages() {
    for (Bmp& page : pages) BmpRelease(&page);
  }
};

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// The argument is the page count (1 or 10); items processed counts pages, so the report reads as
// pages per second.
void BM_PDFWrite(benchmark::State& state) {
  Pages set(static_cast<int>(state.range(0)));
  std::string path = TempPath("bench.pdf");
  for (auto _ : state) benchmark::DoNotOptimize(PDFWrite(path.c_str(), set.pages.data(), static_cast<int>(set.pages.size())));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_PDFWrite)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_TIFFWrite(benchmark::State& state) {
  Pages set(static_cast<int>(state.range(0)));
  std::string path = TempPath("bench.tif");
  for (auto _ : state) benchmark::DoNotOptimize(TIFFWrite(path.c_str(), set.pages.data(), static_cast<int>(set.pages.size())));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_TIFFWrite)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_TIFFRead(benchmark::State& state) {
  // The input is written once in an inner scope, so its source pages are released before timing
  // starts.
  std::string path = TempPath("bench-read.tif");
  {
    Pages set(static_cast<int>(state.range(0)));
    TIFFWrite(path.c_str(), set.pages.data(), static_cast<int>(set.pages.size()));
  }
  for (auto _ : state) {
    Bmp* pages = nullptr;
    int n = TIFFRead(&pages, path.c_str());
    // Each iteration releases every page TIFFRead made and then the array itself, so memory does
    // not grow across iterations.
    for (int i = 0; i < n; ++i) BmpRelease(&pages[i]);
    std::free(pages);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(BM_TIFFRead)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_PNGPreview(benchmark::State& state) {
  Pages set(1);
  std::string path = TempPath("bench.png");
  // Asks for a 216 by 292 image, an eighth of the page each way: 1728 / 8 = 216 and 2338 / 8 is
  // about 292.
  for (auto _ : state) benchmark::DoNotOptimize(PNGWriteFile(path.c_str(), set.pages.data(), 216, 292));
  std::remove(path.c_str());
}
BENCHMARK(BM_PNGPreview)->Unit(benchmark::kMillisecond);

// ---- one job on files, for the side-by-side script ---------------------------

int MakeInput(const char* dir, int count) {
  Pages set(count);
  std::string fax = std::string(dir) + "/fax.tif";
  if (!TIFFWrite(fax.c_str(), set.pages.data(), count)) return 1;
  // The same pages without compression, written with libtiff directly.
  std::string plainPath = std::string(dir) + "/plain.tif";
  TIFF* plain = TIFFOpen(plainPath.c_str(), "w");
  if (plain == nullptr) return 1;
  // One bit per pixel: 1728 / 8 = 216 bytes a row.
  std::vector<uint8_t> row(1728 / 8);
  for (Bmp& page : set.pages) {
    // Each page becomes its own TIFF directory, so every tag is set again for each page.
    TIFFSetField(plain, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(plain, TIFFTAG_IMAGELENGTH, 2338);
    TIFFSetField(plain, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(plain, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(plain, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // In min-is-white a set bit is black, which is why only kBmpBlack pixels set bits below.
    TIFFSetField(plain, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(plain, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(plain, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(plain, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(plain, TIFFTAG_ROWSPERSTRIP, 2338);
    for (int y = 0; y < 2338; ++y) {
      // The row is cleared each time because the loop below only sets bits.
      std::fill(row.begin(), row.end(), 0);
      const uint32_t* pixels = BmpGetRow(&page, y);
      for (int x = 0; x < 1728; ++x)
        if (pixels[x] == kBmpBlack) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      if (TIFFWriteScanline(plain, row.data(), static_cast<uint32_t>(y), 0) < 0) return 1;
    }
    if (!TIFFWriteDirectory(plain)) return 1;
  }
  TIFFClose(plain);
  return 0;
}

int RunJob(const std::string& job, const char* in, const char* out) {
  Bmp* pages = nullptr;
  int n = job == "png" ? TIFFReadEx(&pages, in, 1, 1) : TIFFRead(&pages, in);
  if (n <= 0) return 1;
  // ok starts at 1, so a job name that matches no writer still returns 0 once the input was read.
  int ok = 1;
  if (job == "pdf") ok = PDFWrite(out, pages, n);
  if (job == "tiff") ok = TIFFWrite(out, pages, n);
  if (job == "png") ok = PNGWriteFile(out, pages, 216, 292);
  for (int i = 0; i < n; ++i) BmpRelease(&pages[i]);
  std::free(pages);
  return ok ? 0 : 1;
}

}  // namespace

// The file modes are checked before benchmark::Initialize so their arguments are never read as
// benchmark flags; --job without OUT passes an empty path.
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--make-input") == 0) return MakeInput(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "--job") == 0) return RunJob(argv[2], argv[3], argc > 4 ? argv[4] : "");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
