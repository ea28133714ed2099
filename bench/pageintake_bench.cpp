// The whole conversion of pageintake once the fax service has rendered the
// document: a 10-page fax TIFF is read, overlaid, dithered and built into an
// SFF document, which is written as SFF, PDF, TIFF and PNG preview.
// KIVO_BENCH_TIFF names the TIFF to use (bench/pageintake_side_by_side.sh
// passes the one Ghostscript rendered); without it, text-like pages are made.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fax.h"
#include "tifflib.h"

namespace {

std::string g_folder;

// Ten A4 fax pages of "words": short black runs on lines, as a letter has.
std::string MakeTextPages() {
  const std::string path = g_folder + "/ten-pages.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return "";
  const int width = 1728, height = 2292;
  std::mt19937 random(42);
  std::vector<uint8_t> row(width / 8);
  for (int page = 0; page < 10; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::pair<int, int>> words;
    for (int y = 0; y < height; ++y) {
      const int line = y % 48;
      if (line == 0) {
        words.clear();
        for (int x = 150; x < width - 150;) {
          const int w = 20 + static_cast<int>(random() % 120);
          words.emplace_back(x, std::min(x + w, width - 150));
          x += w + 18;
        }
      }
      std::fill(row.begin(), row.end(), 0);
      if (y > 200 && y < height - 200 && line >= 8 && line < 30)
        for (auto [from, to] : words)
          for (int x = from; x < to; ++x)
            if ((x * 7 + y * 3) % 11 < 7) row[x / 8] |= 0x80 >> (x % 8);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return path;
}

void BM_WholeConversion(benchmark::State& state) {
  const char* given = getenv("KIVO_BENCH_TIFF");
  const std::string tiff = given && *given ? given : MakeTextPages();
  const std::string dest = g_folder + "/fax.tif.out";
  int pagesSeen = 0;
  for (auto _ : state) {
    int size = 0, pages = 0;
    uint8_t* sff = FaxLoadTIFFFile(tiff.c_str(), &size, &pages);
    const int written = sff ? FaxConvert(sff, size, dest.c_str(), FAX_OUTPUT_ALL, nullptr) : 0;
    free(sff);
    if (written != FAX_OUTPUT_ALL) {
      state.SkipWithError("the conversion failed");
      break;
    }
    pagesSeen = pages;
  }
  state.counters["pages"] = pagesSeen;
}
BENCHMARK(BM_WholeConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// Temporary files and the log stay in a private folder.
void Isolate() {
  char pattern[] = "/tmp/kivo-bench-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  g_folder = pattern;
  for (const char* sub : {"/tmp", "/common", "/user"}) mkdir((g_folder + sub).c_str(), 0700);
  setenv("TMPDIR", (g_folder + "/tmp").c_str(), 1);
  setenv("KIVO_COMMON_APPDATA", (g_folder + "/common").c_str(), 1);
  setenv("KIVO_APPDATA", (g_folder + "/user").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  Isolate();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cleanup = "rm -rf '" + g_folder + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
