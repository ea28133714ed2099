// Benchmarks of the fax imaging core: the Modified Huffman line codec on a
// busy page, building and parsing a 10-page SFF document, the dither and the
// fit. Besides the Google Benchmark runs the program has two helper modes
// for imaging_side_by_side.sh, which times the same jobs against
// independent tools on the same input:
//   imaging_bench make-inputs DIR        writes busy.tif (10 pages, 1 bit),
//                                        grey.tif (1 page, 8 bit) and doc.sff
//   imaging_bench job encode IN.tif OUT.sff   TIFF pages -> SFF file
//   imaging_bench job decode IN.sff OUTDIR    SFF -> one PBM per page
//   imaging_bench job dither IN.tif OUT.tif   grey TIFF -> 1-bit TIFF
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "sff.h"

namespace {

// The fax page size; a pixel is 0xFF in the top byte and three 8-bit channels below, so kWhite
// sets every channel to 255.
constexpr int kWidth = 1728, kHeight = 2338, kPages = 10;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------

// A grey page: a photograph-like pattern on top, text-like strokes below.
void FillGreyPage(Bmp* page, int seed) {
  // A linear congruential generator seeded per page; next() drops the low 8 bits, whose cycles are
  // the shortest in such a generator.
  uint32_t state = 2654435761u * uint32_t(seed + 1);
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int y = 0; y < page->height; ++y) {
    uint32_t* row = BmpGetRow(page, y);
    for (int x = 0; x < page->width; ++x) {
      uint32_t g = 255;
      // Only the top 60% carries the photograph pattern: for 2338 rows that is rows 0 to 1401
      // (2338 * 6 / 10 = 1402); the rest stays at 255.
      if (y < page->height * 6 / 10) {
        // Sine times cosine swings the grey by up to 100 around 128, noise adds -20 to +19, and
        // the result is clamped to 0..255.
        double v = 128 + 100 * std::sin(x / (17.0 + seed)) * std::cos(y / 23.0) + (next() % 40) - 20;
        g = uint32_t(std::min(255.0, std::max(0.0, v)));
      }
      // The grey goes into all three channels with the top byte set.
      row[x] = 0xFF000000u | g << 16 | g << 8 | g;
    }
  }
  // Lines of "words": short black strokes of letter height.
  for (int line = page->height * 6 / 10 + 40; line + 30 < page->height; line += 48) {
    for (int x = 80; x < page->width - 80;) {
      // Words are 20 to 139 pixels wide with 18-pixel gaps; the k < page->width test stops a word
      // that starts just before width - 80 from running off the row.
      int word = 20 + int(next() % 120);
      for (int y = line; y < line + 28; ++y) {
        uint32_t* row = BmpGetRow(page, y);
        for (int k = x; k < x + word && k < page->width; ++k) {
          // Three residues of nine ink a pixel, so roughly a third of each stroke is black,
          // shuffled by the noise term.
          if ((k * 7 + y * 3 + int(next() % 5)) % 9 < 3) row[k] = 0xFF000000u;
        }
      }
      x += word + 18;
    }
  }
}

// A busy black-and-white fax page: the grey page dithered.
void MakeBusyPage(Bmp* page, int seed) {
  // The page is set up white, every pixel is then overwritten with grey, and BmpDither turns that
  // into the black-and-white page the codec benchmarks use.
  BmpInit(page, kWidth, kHeight, kWhite);
  FillGreyPage(page, seed);
  BmpDither(page);
}

// Built once for all benchmarks and helper modes: ten busy pages seeded 0 to 9, the grey page,
// page 0 coded line by line and the SFF document of all ten pages, so each decode or parse
// benchmark times only its own step.
struct Inputs {
  Bmp pages[kPages];
  Bmp grey;
  std::vector<std::vector<uint8_t>> lines;  // the coded lines of page 0
  uint8_t* sff = nullptr;
  int sffSize = 0;

  Inputs() {
    for (int i = 0; i < kPages; ++i) MakeBusyPage(&pages[i], i);
    BmpInit(&grey, kWidth, kHeight, kWhite);
    FillGreyPage(&grey, 0);
    std::vector<uint8_t> out(kMHMaxLineBytes);
    for (int y = 0; y < kHeight; ++y) {
      // MHEncodeLine returns the byte count n; each line's bytes are copied out so the decode
      // benchmark can replay them line by line.
      int n = MHEncodeLine(BmpGetRow(&pages[0], y), kWidth, out.data(), int(out.size()));
      lines.emplace_back(out.begin(), out.begin() + n);
    }
    sff = SFFBuild(pages, kPages, &sffSize);
  }
};

Inputs& Shared() {
  // Built on first call and never deleted, so the pages and the SFF buffer stay valid until the
  // process exits.
  static Inputs* inputs = new Inputs();
  return *inputs;
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

void BM_MHEncodeBusyPage(benchmark::State& state) {
  // Shared() is called before the timed loop, so building the inputs on first use is never timed.
  const Bmp& page = Shared().pages[0];
  std::vector<uint8_t> out(kMHMaxLineBytes);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      bytes += MHEncodeLine(BmpGetRow(&page, y), kWidth, out.data(), int(out.size()));
    }
    benchmark::DoNotOptimize(out.data());
  }
  // bytes sums every iteration, so dividing by the iteration count gives the coded size of one
  // page.
  state.counters["coded_bytes_per_page"] = double(bytes) / double(state.iterations());
  // kIsRate divides the count by elapsed time, giving pages per second.
  state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MHEncodeBusyPage)->Unit(benchmark::kMillisecond);

void BM_MHDecodeBusyPage(benchmark::State& state) {
  const auto& lines = Shared().lines;
  Bmp page;
  // One page is allocated outside the loop and each iteration decodes over it line by line.
  BmpInit(&page, kWidth, kHeight, kWhite);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      MHDecodeLine(&page, y, lines[size_t(y)].data(), int(lines[size_t(y)].size()), 0);
    }
    benchmark::DoNotOptimize(page.pixels);
  }
  state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  BmpRelease(&page);
}
BENCHMARK(BM_MHDecodeBusyPage)->Unit(benchmark::kMillisecond);

void BM_SFFBuild10Pages(benchmark::State& state) {
  Bmp* pages = Shared().pages;
  for (auto _ : state) {
    int size = 0;
    uint8_t* doc = SFFBuild(pages, kPages, &size);
    benchmark::DoNotOptimize(doc);
    std::free(doc);
  }
  state.counters["document_bytes"] = double(Shared().sffSize);
}
BENCHMARK(BM_SFFBuild10Pages)->Unit(benchmark::kMillisecond);

void BM_SFFParse10Pages(benchmark::State& state) {
  const Inputs& in = Shared();
  for (auto _ : state) {
    Bmp* pages = nullptr;
    int n = SFFParse(&pages, in.sff, unsigned(in.sffSize));
    // Each parsed page and then the array are freed every iteration, so memory does not grow.
    for (int i = 0; i < n; ++i) BmpRelease(&pages[i]);
    std::free(pages);
  }
}
BENCHMARK(BM_SFFParse10Pages)->Unit(benchmark::kMillisecond);

void BM_BmpDither(benchmark::State& state) {
  const Bmp& grey = Shared().grey;
  Bmp page;
  BmpInit(&page, kWidth, kHeight, kWhite);
  const size_t bytes = size_t(kWidth) * kHeight * 4;
  for (auto _ : state) {
    // BmpDither works in place, so the grey source is copied back untimed each time: 1728 * 2338 *
    // 4 = 16,160,256 bytes.
    state.PauseTiming();
    std::memcpy(page.pixels, grey.pixels, bytes);
    state.ResumeTiming();
    BmpDither(&page);
    benchmark::DoNotOptimize(page.pixels);
  }
  BmpRelease(&page);
}
BENCHMARK(BM_BmpDither)->Unit(benchmark::kMillisecond);

// An A4 page scanned at 300 dpi, reduced to the fax page.
void BM_BmpFitA4At300Dpi(benchmark::State& state) {
  Bmp source;
  // 2480 by 3508 pixels is A4 at 300 dpi (210 mm / 25.4 * 300 is about 2480).
  BmpInit(&source, 2480, 3508, kWhite);
  FillGreyPage(&source, 3);
  const size_t bytes = size_t(2480) * 3508 * 4;
  for (auto _ : state) {
    // BmpFit is handed its page and the page is released afterwards, so each iteration makes a
    // fresh copy; allocation, copy and release all stay outside the timing.
    state.PauseTiming();
    Bmp page;
    BmpInit(&page, 2480, 3508, kWhite);
    std::memcpy(page.pixels, source.pixels, bytes);
    state.ResumeTiming();
    BmpFit(&page, kWidth, kHeight);
    benchmark::DoNotOptimize(page.pixels);
    state.PauseTiming();
    BmpRelease(&page);
    state.ResumeTiming();
  }
  BmpRelease(&source);
}
BENCHMARK(BM_BmpFitA4At300Dpi)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Helper modes for the side-by-side script
// ---------------------------------------------------------------------------

// A row as 1-bit samples, the first pixel in the top bit, set for black
// (B, G, R all 0): eight pixels to a byte without a branch.
void PackBlack(const uint32_t* row, int width, uint8_t* out) {
  int x = 0;
  // Whole groups of eight first: a 1728-wide row fills 216 bytes and leaves no tail.
  for (; x + 8 <= width; x += 8) {
    unsigned byte = 0;
    // Each comparison yields 0 or 1 and is shifted in, so after eight steps the first pixel sits
    // in the top bit.
    for (int k = 0; k < 8; ++k) byte = (byte << 1) | unsigned((row[x + k] & 0xFFFFFF) == 0);
    out[x / 8] = uint8_t(byte);
  }
  // A width that is not a multiple of eight pads the last byte with zero (white) bits: for width
  // 1730 the byte holds pixels 1728 and 1729 followed by six zeros.
  if (x < width) {
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) byte = (byte << 1) | unsigned(x + k < width && (row[x + k] & 0xFFFFFF) == 0);
    out[x / 8] = uint8_t(byte);
  }
}

// Bilevel pages are written as 1-bit min-is-white through PackBlack; otherwise as 8-bit
// min-is-black from each pixel's low byte, which for pages from FillGreyPage equals the grey.
bool WriteTiff(const std::string& path, Bmp* pages, int count, bool bilevel) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  for (int p = 0; p < count; ++p) {
    const Bmp& page = pages[p];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    // 204 by 196 dpi is fax fine resolution.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Page tags are written only for multi-page files; page numbers count from 0.
    if (count > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, count);
    }
    // TIFFScanlineSize is asked after the tags because it depends on width and bit depth: 216
    // bytes for a 1-bit 1728-wide row, 1728 bytes for 8-bit.
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
    for (int y = 0; y < page.height; ++y) {
      const uint32_t* row = BmpGetRow(&page, y);
      if (bilevel) {
        PackBlack(row, page.width, line.data());
      } else {
        for (int x = 0; x < page.width; ++x) line[size_t(x)] = uint8_t(row[x] & 0xFF);
      }
      // TIFFWriteScanline returns 1 on success; on any failure the file is closed and false
      // returned.
      if (TIFFWriteScanline(tif, line.data(), uint32_t(y), 0) != 1) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// Every page of a 1-bit or 8-bit TIFF into the page array.
std::vector<Bmp> ReadTiff(const std::string& path) {
  std::vector<Bmp> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return pages;
  do {
    uint32_t width = 0, height = 0;
    // Defaults in case the file lacks these tags; TIFFGetFieldDefaulted fills in the standard
    // values when it can.
    uint16_t bits = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    Bmp page;
    // Every pixel is written below: the page starts as 0, which costs no fill.
    if (!BmpInit(&page, int(width), int(height), 0)) break;
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < height; ++y) {
      TIFFReadScanline(tif, line.data(), y, 0);
      uint32_t* row = BmpGetRow(&page, int(y));
      if (bits == 1) {
        // A set bit is black in min-is-white, white otherwise.
        const uint32_t set = photometric == PHOTOMETRIC_MINISWHITE ? 0xFF000000u : kWhite;
        const uint32_t clear = set == kWhite ? 0xFF000000u : kWhite;
        // Shifting byte x / 8 left by x % 8 brings pixel x's bit to 0x80: x = 10 reads byte 1
        // shifted by 2.
        for (uint32_t x = 0; x < width; ++x) row[x] = (line[x / 8] << (x % 8)) & 0x80 ? set : clear;
      } else {
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t g = line[x];
          row[x] = 0xFF000000u | g << 16 | g << 8 | g;
        }
      }
    }
    pages.push_back(page);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

bool WritePbm(const std::string& path, const Bmp& page) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // Binary PBM: a set bit is black and each row is padded to whole bytes, which is what PackBlack
  // produces, (1728 + 7) / 8 = 216 bytes a row.
  std::fprintf(f, "P4\n%d %d\n", page.width, page.height);
  std::vector<uint8_t> line(size_t((page.width + 7) / 8));
  bool ok = true;
  for (int y = 0; y < page.height && ok; ++y) {
    const uint32_t* row = BmpGetRow(&page, y);
    PackBlack(row, page.width, line.data());
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // fclose is checked as well, since buffered data may fail to write only when the file is closed.
  return (std::fclose(f) == 0) && ok;
}

// The file in one read into a buffer of its size, as a tool reads it.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  // The size comes from seeking to the end; an empty or unseekable file gives an empty vector, and
  // a short read shrinks the vector to the bytes actually read.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      data.resize(size_t(size));
      data.resize(std::fread(data.data(), 1, data.size(), f));
    }
  }
  std::fclose(f);
  return data;
}

int MakeInputs(const std::string& dir) {
  Inputs& in = Shared();
  if (!WriteTiff(dir + "/busy.tif", in.pages, kPages, true)) return 1;
  if (!WriteTiff(dir + "/grey.tif", &in.grey, 1, false)) return 1;
  // doc.sff is written from the same ten pages as busy.tif, so both tools see the same content.
  return SFFWrite((dir + "/doc.sff").c_str(), in.pages, kPages) ? 0 : 1;
}

// Returns 0 on success, 1 on failure and 2 for an unknown job.
int RunJob(const std::string& job, const std::string& in, const std::string& out) {
  if (job == "encode") {
    std::vector<Bmp> pages = ReadTiff(in);
    // An unreadable or empty TIFF gives no pages and counts as failure.
    int ok = !pages.empty() && SFFWrite(out.c_str(), pages.data(), int(pages.size()));
    for (Bmp& p : pages) BmpRelease(&p);
    return ok ? 0 : 1;
  }
  if (job == "decode") {
    std::vector<uint8_t> data = ReadWholeFile(in);
    Bmp* pages = nullptr;
    int n = SFFParse(&pages, data.data(), unsigned(data.size()));
    bool ok = n > 0;
    for (int i = 0; i < n; ++i) {
      char name[32];
      // Page 1 becomes OUTDIR/page_001.pbm.
      std::snprintf(name, sizeof(name), "/page_%03d.pbm", i + 1);
      // WritePbm comes before && ok so every page is still written after an earlier one fails.
      ok = WritePbm(out + name, pages[i]) && ok;
      BmpRelease(&pages[i]);
    }
    std::free(pages);
    return ok ? 0 : 1;
  }
  if (job == "dither") {
    std::vector<Bmp> pages = ReadTiff(in);
    // Each page is dithered in place and then written as 1-bit.
    for (Bmp& p : pages) BmpDither(&p);
    bool ok = !pages.empty() && WriteTiff(out, pages.data(), int(pages.size()), true);
    for (Bmp& p : pages) BmpRelease(&p);
    return ok ? 0 : 1;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper modes need their exact argument counts; anything else goes to Google Benchmark,
  // which ends with 1 on flags it does not know.
  if (argc == 3 && std::strcmp(argv[1], "make-inputs") == 0) return MakeInputs(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "job") == 0) return RunJob(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
