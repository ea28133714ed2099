// Hostile SFF input: truncated documents, lying headers, endless page
// headers, oversized runs and random damage. Each document sits in a heap
// block of exactly its size, so the sanitizer build sees any read past it.
// Memory stays bounded by the pixel budget, and the parse says when it
// stopped for memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bmp.h"
#include "sff.h"
#include "testsupport.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint64_t kFinePageBytes = 1728ull * 2292 * 4;  // the smallest page the reader makes
using Bytes = std::vector<uint8_t>;

struct Result {
  int count = 0;
  int outOfMemory = -1;
  std::vector<Bmp> pages;
};

// Parses a copy of exactly doc.size() bytes and keeps the page sizes.
Result ParseCopy(const Bytes& doc) {
  auto* block = static_cast<uint8_t*>(std::malloc(doc.empty() ? 1 : doc.size()));
  if (!doc.empty()) std::memcpy(block, doc.data(), doc.size());
  Bmp* pages = nullptr;
  Result r;
  testing::internal::CaptureStdout();  // damaged codes write diagnostics
  r.count = SFFParse(&pages, block, unsigned(doc.size()), &r.outOfMemory);
  testing::internal::GetCapturedStdout();
  std::free(block);
  for (int i = 0; i < r.count; ++i) {
    BmpRelease(&pages[i]);  // sizes stay for the checks
    r.pages.push_back(pages[i]);
  }
  std::free(pages);
  return r;
}

// A sound document of several pages with every kind of record.
Bytes SoundDocument() {
  std::mt19937 rng(3);
  Bmp pages[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(BmpInit(&pages[i], 1728, 400, kWhite), 1);
    for (int y = 0; y < 400; y += 1 + int(rng() % 45)) {
      uint32_t* row = BmpGetRow(&pages[i], y);
      int step = y % 5 == 0 ? 2 : 1 + int(rng() % 90);
      for (int x = int(rng() % 7); x < 1728; x += step) row[x] = kBlack;
    }
  }
  int size = 0;
  uint8_t* doc = SFFBuild(pages, 3, &size);
  EXPECT_NE(doc, nullptr);
  Bytes bytes(doc, doc + size);
  std::free(doc);
  for (auto& p : pages) BmpRelease(&p);
  // A user-information record and a failed line into the first page.
  bytes.insert(bytes.begin() + 78, {255, 4, 1, 2, 3, 4, 255, 0});
  return bytes;
}

void ExpectSanePages(const Result& r) {
  ASSERT_GE(r.count, -1);
  for (const Bmp& page : r.pages) {
    EXPECT_GE(page.width, 1728);
    EXPECT_LE(page.width, 2432);
    EXPECT_GE(page.height, 2292);
    EXPECT_LE(page.height, 2 * (2432 * 1146 / 1728) * 107 / 100 + 2);
  }
}

TEST(SFFHostile, EveryTruncationParsesToAPrefixOfThePages) {
  const Bytes doc = SoundDocument();
  const Result whole = ParseCopy(doc);
  ASSERT_EQ(whole.count, 3);
  std::vector<size_t> cuts;
  // Every byte of the headers and the first records, then points spread over
  // the page data (each of them makes up to three 16 MB pages), then the end.
  for (size_t n = 0; n < 100; ++n) cuts.push_back(n);
  for (size_t n = 100; n < doc.size(); n += doc.size() / 40 + 1) cuts.push_back(n);
  for (size_t n = doc.size() - 20; n < doc.size(); ++n) cuts.push_back(n);
  for (size_t n : cuts) {
    Result r = ParseCopy(Bytes(doc.begin(), doc.begin() + long(n)));
    ExpectSanePages(r);
    EXPECT_LE(r.count, 3) << n;
    EXPECT_EQ(r.count < 0, n < 20) << n;
    EXPECT_EQ(r.outOfMemory, 0) << n;
  }
}

TEST(SFFHostile, ThePageCountFieldIsNotBelieved) {
  Bytes doc = SoundDocument();
  doc[8] = 0xFF;
  doc[9] = 0xFF;
  EXPECT_EQ(ParseCopy(doc).count, 3);
  doc[8] = doc[9] = 0;
  EXPECT_EQ(ParseCopy(doc).count, 3);
}

// Eighteen bytes of page header make a 16 MB page: a small upload of
// nothing but page headers must stop at the budget, say so, and keep the
// pages made so far.
TEST(SFFHostile, EndlessPageHeadersStopAtThePixelBudget) {
  int status = kivotest::RunInChild([] {
    const uint64_t budget = 12 * kFinePageBytes + 100;
    setenv("KIVO_PIXEL_BUDGET", std::to_string(budget).c_str(), 1);
    Bytes doc = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 0xFF, 0xFF, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t header[18] = {254, 16, 1, 0, 0, 0, 0xC0, 0x06, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5000; ++i) doc.insert(doc.end(), header, header + 18);
    Result r = ParseCopy(doc);
    if (r.count != 12) return 1;
    if (r.outOfMemory != 1) return 2;
    for (const Bmp& p : r.pages) {
      if (p.width != 1728 || p.height != 2292) return 3;
    }
    // Everything was given back: the next document gets its pages again.
    if (ParseCopy(doc).count != 12) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SFFHostile, OversizedCountsRunsAndOffsets) {
  const Bytes head = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes page = {254, 16, 1, 0, 0, 0, 0xC0, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto document = [&](const Bytes& records) {
    Bytes d = head;
    d.insert(d.end(), page.begin(), page.end());
    d.insert(d.end(), records.begin(), records.end());
    return d;
  };
  // Millions of empty lines: counted in 64 bits, the page is cut at its maximum.
  Result r = ParseCopy(document(Bytes(4 << 20, 253)));
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.pages[0].height, 2452);

  // One line of 60000 bytes of black 2560-pixel make-up codes: x runs far
  // past any width and only the row's own pixels are painted.
  Bytes codes(60003, 0);
  codes[0] = 0;
  codes[1] = uint8_t(60000 & 0xFF);
  codes[2] = uint8_t(60000 >> 8);
  int bit = 0;
  bit = MHEncodeRun(codes.data() + 3, bit, 0, 0);  // white 0: black from here
  const char* makeUp2560 = "000000011111";
  while (bit + 12 <= 60000 * 8) {
    for (int i = 0; i < 12; ++i, ++bit) {
      if (makeUp2560[i] == '1') codes[3 + size_t(bit / 8)] |= uint8_t(1 << (bit % 8));
    }
  }
  r = ParseCopy(document(codes));
  ASSERT_EQ(r.count, 1);

  // A page header whose length byte points past the data; offsets at the end.
  Bytes d = document({1, 2, 3});
  d[21] = 255;
  EXPECT_EQ(ParseCopy(d).count, 0);
  d = head;
  d[10] = 0xFF;
  d[11] = 0xFF;
  d.resize(300, 254);
  EXPECT_EQ(ParseCopy(d).count, 0);

  // The walk of one page with nothing to walk.
  uint16_t lines = 7;
  EXPECT_EQ(SFFDecodePage(nullptr, nullptr, 10, &lines, 0), nullptr);
  EXPECT_EQ(lines, 0);
  const uint8_t one[1] = {40};
  EXPECT_EQ(SFFDecodePage(nullptr, one, -5, &lines, 1), one);
}

TEST(SFFHostile, RandomDamageNeverReadsOutside) {
  int status = kivotest::RunInChild([] {
    // Four pages at most in memory at a time keeps the run quick and bounded.
    setenv("KIVO_PIXEL_BUDGET", std::to_string(4 * 2452ull * 2432 * 4).c_str(), 1);
    const Bytes doc = SoundDocument();
    std::mt19937 rng(2024);
    for (int round = 0; round < 120; ++round) {
      Bytes damaged = doc;
      int flips = 1 + int(rng() % 12);
      for (int k = 0; k < flips; ++k) {
        size_t at = rng() % damaged.size();
        // Most damage goes where it matters most: headers and record bytes.
        if (rng() % 2 == 0) at = 60 + rng() % 40;
        damaged[at] = uint8_t(rng());
      }
      if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
      Result r = ParseCopy(damaged);
      if (r.count < -1 || r.count > int(damaged.size() / 18)) return 1;
      for (const Bmp& p : r.pages) {
        if (p.width < 1728 || p.width > 2432 || p.height < 1) return 2;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
