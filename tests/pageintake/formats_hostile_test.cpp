// Hostile TIFF and PNG files: truncated, claiming huge sizes, with broken or
// looping directories, out-of-file strips, corrupt chunks. Each read ends
// with an error code (or the pages that are really there), never a crash,
// and memory stays small although the files claim gigabytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats_fixtures.h"
#include "png.h"
#include "testsupport.h"
#include "tiffio.h"

namespace {

// An uncompressed 8-bit grey page; width, height and the strip's byte count
// and offset as given.
std::vector<fx::Field> GreyFields(uint32_t width, uint32_t height, uint32_t stripBytes, uint32_t stripOffset) {
  return {
      {256, 4, 1, width},  {257, 4, 1, height}, {258, 3, 1, 8},     {259, 3, 1, 1},
      {262, 3, 1, 1},      {273, 4, 1, stripOffset}, {277, 3, 1, 1}, {278, 4, 1, height},
      {279, 4, 1, stripBytes},
  };
}

std::string GoodGrey() {
  std::string pixels(64 * 8, '\x80');
  return fx::MakeTiff(GreyFields(64, 8, 512, fx::DataOffset(9)), pixels);
}

int ReadTiffBytes(const std::string& dir, const std::string& bytes) {
  std::string path = dir + "/hostile.tif";
  kivotest::WriteFile(path, bytes);
  Bmp* pages = nullptr;
  int n = TIFFRead(&pages, path.c_str());
  for (int i = 0; i < n; ++i) BmpRelease(&pages[i]);
  std::free(pages);
  if (n <= 0 && pages != nullptr) ADD_FAILURE() << "pages left behind with result " << n;
  return n;
}

int ReadPngBytes(const std::string& dir, const std::string& bytes) {
  std::string path = dir + "/hostile.png";
  kivotest::WriteFile(path, bytes);
  Bmp* page = nullptr;
  int rc = PNGReadFile(&page, path.c_str());
  if (page != nullptr) {
    BmpRelease(page);
    std::free(page);
  }
  return rc;
}

// Runs the reads in a child and counts their failures, plus one when the
// child's peak memory grew by more than 200 MiB meanwhile: the files claim
// gigabytes, and nothing of that may be taken on their word.
int FailuresWithinBoundedMemory(const std::function<int()>& reads) {
  return kivotest::RunInChild([&] {
    long before = fx::PeakMemoryMiB();
    int failures = reads();
    long grown = fx::PeakMemoryMiB() - before;
    if (grown > 200) {
      std::fprintf(stderr, "memory grew by %ld MiB\n", grown);
      ++failures;
    }
    return failures;
  });
}

TEST(HostileTiff, EndsInErrorCodesWithinBoundedMemory) {
  std::string dir = kivotest::FreshDir();
  const std::string good = GoodGrey();
  ASSERT_EQ(ReadTiffBytes(dir, good), 1);  // the builder itself is sound

  std::vector<fx::Field> loop = GreyFields(64, 8, 512, fx::DataOffset(9));
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"header only", good.substr(0, 8), TIFFReadCannotOpen},
      {"cut in the directory", good.substr(0, 40), TIFFReadCannotOpen},
      {"cut in the strip", good.substr(0, good.size() - 100), TIFFReadFailed},
      {"directory beyond the end", "II*" + std::string(1, '\0') + std::string("\xF0\xFF\xFF\x0F", 4),
       TIFFReadCannotOpen},
      {"width beyond 32768", fx::MakeTiff(GreyFields(100000, 1, 100000, fx::DataOffset(9)), ""), TIFFReadNoMemory},
      {"30000 x 30000 beyond the pixel budget", fx::MakeTiff(GreyFields(30000, 30000, 900000000u, fx::DataOffset(9)), ""),
       TIFFReadNoMemory},
      {"strip beyond the end", fx::MakeTiff(GreyFields(64, 8, 512, 0x7FFFFFF0u), ""), TIFFReadFailed},
      // libtiff reads only the 512 bytes the page needs: the page is there.
      {"strip claiming 4 GiB", fx::MakeTiff(GreyFields(64, 8, 0xFFFFFFF0u, fx::DataOffset(9)), std::string(512, 'x')),
       1},
      // A chain that never ends is broken: the document read whole is refused.
      {"directory pointing at itself", fx::MakeTiff(loop, std::string(512, 'x'), 8), TIFFReadFailed},
      {"separated with two samples",
       fx::MakeTiff({{256, 4, 1, 8}, {257, 4, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 5},
                 {273, 4, 1, fx::DataOffset(9)}, {277, 3, 1, 2}, {278, 4, 1, 8}, {279, 4, 1, 128}},
                std::string(128, 'x')),
       TIFFReadUnsupported},
      {"no fields at all", fx::MakeTiff({}, ""), TIFFReadCannotOpen},
      // A 300 x 30 page whose pixels claim 65535 samples each: one strip
      // of it would be 590 MB, which libtiff would allocate and clear when
      // the few bytes of damaged Deflate data fail.
      {"65535 samples a pixel",
       fx::MakeTiff({{256, 4, 1, 300}, {257, 4, 1, 30}, {258, 3, 1, 8}, {259, 3, 1, 8}, {262, 3, 1, 1},
                 {273, 4, 1, fx::DataOffset(9)}, {277, 3, 1, 65535}, {278, 4, 1, 30}, {279, 4, 1, 16}},
                std::string("\x78\x9C\xED\xC1\x01\x0D\x00\x00\x00\xC2\xA0\xF7\x4F\x6D\x0E\x37", 16)),
       TIFFReadFailed},
  };
  int status = FailuresWithinBoundedMemory([&] {
    int failures = 0;
    for (const Case& c : cases) {
      int got = ReadTiffBytes(dir, c.bytes);
      if (got != c.want) {
        std::fprintf(stderr, "%s: %d, want %d\n", c.name, got, c.want);
        ++failures;
      }
      TIFFGetPageCount((dir + "/hostile.tif").c_str());
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

TEST(HostilePng, EndsInMinusOneWithinBoundedMemory) {
  std::string dir = kivotest::FreshDir();
  const std::string good = fx::EncodePng(4, 2, 8, 0, {"abcd", "efgh"});
  ASSERT_EQ(ReadPngBytes(dir, good), 1);

  auto withIhdr = [](uint32_t w, uint32_t h, int depth, int type, const std::string& idat) {
    std::string png("\x89PNG\r\n\x1A\n", 8);
    fx::PutChunk(png, "IHDR", fx::PngIhdr(w, h, depth, type));
    fx::PutChunk(png, "IDAT", idat);
    fx::PutChunk(png, "IEND", "");
    return png;
  };
  std::string badCrc = good;
  badCrc[8 + 8 + 13] ^= 0x55;  // IHDR's CRC
  // An ancillary chunk whose length field claims 1 GiB in a file that ends a
  // few bytes later.
  auto claimingHugeChunk = [&good](const char* type) {
    std::string png = good.substr(0, 8 + 25);  // signature and IHDR
    fx::PutBig32(png, 1u << 30);
    return png + type + std::string("Comment\0hi", 10);
  };
  // A stream that inflates to far more rows than the picture has.
  std::string bomb = fx::Deflate(std::string(50u << 20, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    bool complete = false;  // the picture itself is whole and may be read
  } cases[] = {
      {"signature only", good.substr(0, 8)},
      {"cut in IHDR", good.substr(0, 20)},
      {"cut in IDAT", good.substr(0, good.size() - 16)},
      {"no IEND", good.substr(0, good.size() - 12)},
      {"IHDR CRC wrong", badCrc},
      {"width 40000", withIhdr(40000, 1, 8, 0, fx::Deflate(std::string(40001, '\0')))},
      {"30000 x 30000 RGBA", withIhdr(30000, 30000, 8, 6, fx::Deflate(std::string(1000, '\0')))},
      {"0 x 0", withIhdr(0, 0, 8, 0, fx::Deflate(""))},
      {"bit depth 3", withIhdr(4, 4, 3, 0, fx::Deflate(std::string(12, '\0')))},
      {"garbage IDAT", withIhdr(4, 4, 8, 0, std::string("\x78\x9C\xFF\xFF\xFF\xFF garbage", 14))},
      {"palette without PLTE", withIhdr(4, 4, 8, 3, fx::Deflate(std::string(20, '\0')))},
      {"inflates to 50 MiB", withIhdr(64, 64, 8, 0, bomb), true},
      {"tEXt claiming 1 GiB", claimingHugeChunk("tEXt")},
      {"zTXt claiming 1 GiB", claimingHugeChunk("zTXt")},
      {"iTXt claiming 1 GiB", claimingHugeChunk("iTXt")},
      {"sPLT claiming 1 GiB", claimingHugeChunk("sPLT")},
      {"pCAL claiming 1 GiB", claimingHugeChunk("pCAL")},
  };
  int status = FailuresWithinBoundedMemory([&] {
    int failures = 0;
    for (const Case& c : cases) {
      int got = ReadPngBytes(dir, c.bytes);
      if (got != -1 && !(c.complete && got == 1)) {
        std::fprintf(stderr, "%s: %d\n", c.name, got);
        ++failures;
      }
    }
    return failures;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
