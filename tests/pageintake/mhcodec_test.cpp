// The Modified Huffman line codec: its code table, its edges, and its bytes
// judged by an independent implementation, libtiff's CCITT RLE codec
// (Compression 2, FillOrder 2: each row byte-aligned, bits used from the
// least significant one up, which is exactly an SFF line record).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bmp.h"
#include "sff.h"
#include "testsupport.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;

// A 1728-pixel row from runs, white first.
std::vector<uint32_t> RowFromRuns(const std::vector<int>& runs) {
  std::vector<uint32_t> row;
  bool black = false;
  for (int run : runs) {
    row.insert(row.end(), size_t(run), black ? kBlack : kWhite);
    black = !black;
  }
  EXPECT_EQ(row.size(), size_t(kMHLineWidth));
  return row;
}

std::vector<uint8_t> Encode(const std::vector<uint32_t>& row) {
  std::vector<uint8_t> out(kMHMaxLineBytes);
  int n = MHEncodeLine(row.data(), int(row.size()), out.data(), int(out.size()));
  EXPECT_GE(n, 0);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// The code of one run as bits "0"/"1" in transmission order.
std::string RunBits(int colour, int run) {
  uint8_t buf[8] = {};
  int bits = MHEncodeRun(buf, 0, colour, run);
  std::string s;
  for (int i = 0; i < bits; ++i) s += MHGetBit(buf, i) ? '1' : '0';
  return s;
}

std::string LineBits(const std::vector<uint8_t>& bytes, int bits) {
  std::string s;
  for (int i = 0; i < bits; ++i) s += MHGetBit(bytes.data(), i) ? '1' : '0';
  return s;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

TEST(MHCodeTable, EachHalfIsPrefixFreeAndEveryCodeIsFoundByItsLookup) {
  for (int colour = 0; colour < 2; ++colour) {
    const MHCode* half = MHCodeTable + colour * 105;
    for (int i = 0; i < 105; ++i) {
      EXPECT_EQ(MHLookup(half[i].code, colour, half[i].length), half[i].run)
          << "colour " << colour << " entry " << i;
      for (int j = 0; j < 105; ++j) {
        if (i == j || half[j].length < half[i].length) continue;
        // i is a prefix of j when j's first length(i) bits equal i's code.
        unsigned mask = (1u << half[i].length) - 1;
        EXPECT_NE(half[j].code & mask, half[i].code)
            << "colour " << colour << ": entry " << i << " prefixes entry " << j;
      }
    }
  }
}

TEST(MHCodeTable, StoresTheFirstTransmittedBitInBitZero) {
  EXPECT_EQ(MHCodeTable[2].code, 14);      // white 2, "0111"
  EXPECT_EQ(MHCodeTable[2].length, 4);
  EXPECT_EQ(MHCodeTable[0].code, 0xAC);    // white 0, "00110101"
  EXPECT_EQ(MHCodeTable[104].run, kMHEndOfLine);
  EXPECT_EQ(MHCodeTable[104].code, 2048);  // the 12-bit EOL
  EXPECT_EQ(MHCodeTable[209].code, 0);     // black end of line: eleven 0 bits
  EXPECT_EQ(MHCodeTable[209].length, 11);
}

TEST(MHLookup, RefusesWrongColoursOversizedBitsAndOtherLengths) {
  EXPECT_EQ(MHLookup(0xAC, 0, 8), 0);
  EXPECT_EQ(MHLookup(0xAC, 0, 9), -1);
  EXPECT_EQ(MHLookup(0xAC, 2, 8), -1);
  EXPECT_EQ(MHLookup(0xAC, -1, 8), -1);
  EXPECT_EQ(MHLookup(8192 + 0xAC, 0, 8), -1);
  EXPECT_EQ(MHLookup(0, 0, 0), -1);  // an empty slot
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

TEST(MHEncodeRun, RefusesWrongColoursAndRunsOutsideALine) {
  uint8_t buf[16] = {};
  EXPECT_EQ(MHEncodeRun(buf, 5, 2, 10), 5);
  EXPECT_EQ(MHEncodeRun(buf, 5, -1, 10), 5);
  EXPECT_EQ(MHEncodeRun(buf, 5, 0, -1), 5);
  EXPECT_EQ(MHEncodeRun(buf, 5, 1, 1729), 5);
  EXPECT_EQ(MHEncodeRun(nullptr, 5, 1, 3), 5);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
}

TEST(MHEncodeRun, CodesMakeUpThenTerminatingCodes) {
  EXPECT_EQ(RunBits(1, 64), "0000001111" "0000110111");         // make-up 64, then 0
  EXPECT_EQ(RunBits(1, 1728), "0000001100101" "0000110111");    // make-up 1728, then 0
  EXPECT_EQ(RunBits(0, 1727), "011000" "00110100");             // 1664 + 63
  EXPECT_EQ(RunBits(0, 2), "0111");
  // Codes land at any bit position, ORed into what is there.
  uint8_t buf[4] = {0x01, 0, 0, 0};
  EXPECT_EQ(MHEncodeRun(buf, 3, 1, 2), 5);                      // black 2: "11"
  EXPECT_EQ(buf[0], 0x01 | 0x08 | 0x10);
}

TEST(MHEncodeLine, EdgeCases) {
  std::vector<uint32_t> white(kMHLineWidth, kWhite);
  EXPECT_TRUE(Encode(white).empty());

  auto firstBlack = white;
  firstBlack[0] = kBlack;
  auto bytes = Encode(firstBlack);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0xAC);  // the white run 0 comes first

  std::vector<uint32_t> black(kMHLineWidth, kBlack);
  bytes = Encode(black);
  EXPECT_EQ(LineBits(bytes, 8 + 13 + 10), "00110101" "0000001100101" "0000110111");
  EXPECT_EQ(bytes.size(), size_t((8 + 13 + 10 + 7) / 8));

  // Black is B = G = R = 0 whatever the alpha byte.
  const struct {
    uint32_t pixel;
    bool black;
  } pixels[] = {{0x00000000u, true}, {0xFF000000u, true}, {0x00000001u, false},
                {0xFF000100u, false}, {0x7F000000u, true}, {0xFF010000u, false}};
  for (const auto& p : pixels) {
    auto row = white;
    row[100] = p.pixel;
    EXPECT_EQ(Encode(row).empty(), !p.black) << std::hex << p.pixel;
  }
}

TEST(MHEncodeLine, PadsNarrowRowsWithWhiteAndCutsWideRows) {
  std::vector<uint32_t> narrow(1000, kBlack);
  std::vector<uint32_t> padded = RowFromRuns({0, 1000, 728});
  std::vector<uint8_t> out(kMHMaxLineBytes);
  int n = MHEncodeLine(narrow.data(), 1000, out.data(), int(out.size()));
  out.resize(size_t(n));
  EXPECT_EQ(out, Encode(padded));

  std::vector<uint32_t> wide(3000, kWhite);
  std::fill(wide.begin() + 1728, wide.end(), kBlack);
  out.assign(kMHMaxLineBytes, 0);
  EXPECT_EQ(MHEncodeLine(wide.data(), 3000, out.data(), int(out.size())), 0);
}

// The line coder finds runs through a bit mask of the row and writes whole
// words of code; it must give exactly the bytes of a pixel-by-pixel run
// scan coded run by run with MHEncodeRun, on rows of any width (runs across
// the mask's 16-pixel blocks and 64-pixel words, rows that end inside
// them, rows wider than a line, rows whose code nearly fills the buffer),
// with any alpha and any colour that is not black, and must leave the rest
// of a larger buffer that held junk zeroed.
TEST(MHEncodeLine, MatchesARunByRunCoderOnRandomRows) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 2000; ++round) {
    // Every tenth row is a full line of single-pixel runs, coded into a
    // buffer of the least size allowed: its code runs to the buffer's end.
    const bool full = round % 10 == 9;
    const int width = full ? kMHLineWidth : round < 200 ? 1 + round : 1 + int(rng() % 1800);
    std::vector<uint32_t> row;
    bool black = rng() % 2 == 0;
    const int longest = full ? 1 : round % 3 == 0 ? 200 : 5;
    while (row.size() < size_t(width)) {
      for (int n = 1 + int(rng() % longest); n > 0 && row.size() < size_t(width); --n) {
        const uint32_t alpha = uint32_t(rng()) & 0xFF000000u;
        row.push_back(black ? alpha : alpha | (1 + rng() % 0xFFFFFF));
      }
      black = !black;
    }
    std::vector<uint8_t> expected(kMHMaxLineBytes + 64, 0);
    int bits = 0, x = 0, colour = 0;
    auto isBlack = [&](int i) { return i < std::min(width, kMHLineWidth) && (row[size_t(i)] & 0xFFFFFF) == 0; };
    bool any = false;
    for (int i = 0; i < kMHLineWidth; ++i) any = any || isBlack(i);
    while (any && x < kMHLineWidth) {
      int end = x;
      while (end < kMHLineWidth && isBlack(end) == (colour == 1)) ++end;
      bits = MHEncodeRun(expected.data(), bits, colour, end - x);
      x = end;
      colour ^= 1;
    }
    const int outSize = full ? kMHMaxLineBytes : kMHMaxLineBytes + int(rng() % 64);
    std::vector<uint8_t> out(size_t(outSize), 0xA5);
    ASSERT_EQ(MHEncodeLine(row.data(), width, out.data(), outSize), (bits + 7) / 8) << "round " << round;
    expected.resize(size_t(outSize));
    ASSERT_EQ(out, expected) << "round " << round;
  }
}

// The longest code of a line, found over every sequence of runs, is what
// the writer's buffers are sized for.
TEST(MHEncodeLine, WorstLineFitsTheAdvertisedSizeExactly) {
  auto runBits = [](int colour, int run) {
    uint8_t scratch[8] = {};
    return MHEncodeRun(scratch, 0, colour, run);
  };
  // most[c][p]: the most bits that p remaining pixels can take when the next
  // run has colour c and is at least one pixel long.
  std::vector<std::vector<int>> most(2, std::vector<int>(kMHLineWidth + 1, 0));
  for (int p = 1; p <= kMHLineWidth; ++p) {
    for (int c = 0; c < 2; ++c) {
      int best = 0;
      for (int r = 1; r <= p; ++r) {
        int rest = r == p ? 0 : most[1 - c][p - r];
        best = std::max(best, runBits(c, r) + rest);
      }
      most[c][p] = best;
    }
  }
  int worst = std::max(most[0][kMHLineWidth], runBits(0, 0) + most[1][kMHLineWidth]);
  EXPECT_EQ((worst + 7) / 8, kMHMaxLineBytes);

  std::vector<uint32_t> alternating(kMHLineWidth);
  for (int x = 0; x < kMHLineWidth; ++x) alternating[x] = x % 2 == 0 ? kBlack : kWhite;
  std::vector<uint8_t> out(kMHMaxLineBytes);
  EXPECT_EQ(MHEncodeLine(alternating.data(), kMHLineWidth, out.data(), int(out.size())),
            kMHMaxLineBytes);
  // One byte less than the worst line is refused, whatever the row holds.
  EXPECT_EQ(MHEncodeLine(alternating.data(), kMHLineWidth, out.data(), kMHMaxLineBytes - 1), -1);
  std::vector<uint32_t> white(kMHLineWidth, kWhite);
  EXPECT_EQ(MHEncodeLine(white.data(), kMHLineWidth, out.data(), kMHMaxLineBytes - 1), -1);
  EXPECT_EQ(MHEncodeLine(nullptr, kMHLineWidth, out.data(), int(out.size())), -1);
  EXPECT_EQ(MHEncodeLine(white.data(), kMHLineWidth, nullptr, int(out.size())), -1);
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

class MHDecode : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(BmpInit(&page_, kMHLineWidth, 4, kWhite), 1); }
  void TearDown() override { BmpRelease(&page_); }

  std::vector<uint32_t> Row(int y) {
    const uint32_t* r = BmpGetRow(&page_, y);
    return std::vector<uint32_t>(r, r + page_.width);
  }

  // Decodes and returns what went to standard output.
  std::string Decode(int line, const std::vector<uint8_t>& bytes, int doubled, Bmp* page) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(MHDecodeLine(page, line, bytes.data(), int(bytes.size()), doubled), 1);
    return testing::internal::GetCapturedStdout();
  }

  Bmp page_{};
};

TEST_F(MHDecode, TwoZeroBytesInWhiteGiveTheDiagnosticAndPaintNothing) {
  EXPECT_EQ(Decode(0, {0, 0}, 0, &page_), "0000000000000, pixel=0, unknown code, break\n");
  EXPECT_EQ(Row(0), std::vector<uint32_t>(kMHLineWidth, kWhite));
  // Without a page the line is still decoded and the diagnostic written.
  EXPECT_EQ(Decode(0, {0, 0}, 0, nullptr), "0000000000000, pixel=0, unknown code, break\n");
}

TEST_F(MHDecode, ElevenZeroBitsEndABlackLineQuietly) {
  // White 2, black 3, white 0: the next run is black, then only zeros.
  uint8_t buf[8] = {};
  int bits = MHEncodeRun(buf, 0, 0, 2);
  bits = MHEncodeRun(buf, bits, 1, 3);
  MHEncodeRun(buf, bits, 0, 0);
  std::vector<uint8_t> bytes(buf, buf + 8);
  EXPECT_EQ(Decode(0, bytes, 0, &page_), "");
  auto row = Row(0);
  EXPECT_EQ(std::count(row.begin(), row.end(), kBlack), 3);
  EXPECT_EQ(row[4], kBlack);
}

TEST_F(MHDecode, AnUnknownCodeInBlackNamesTheColourAndKeepsWhatCameBefore) {
  // White 5, black 2, white 0, then 13 bits that start no black code.
  uint8_t buf[8] = {};
  int bits = MHEncodeRun(buf, 0, 0, 5);
  bits = MHEncodeRun(buf, bits, 1, 2);
  bits = MHEncodeRun(buf, bits, 0, 0);  // white 0 is fine here: still a white code
  const char* junk = "0000000001111";
  // After white 0 the colour is black again.
  for (int i = 0; junk[i]; ++i) buf[(bits + i) / 8] |= uint8_t((junk[i] == '1') << ((bits + i) % 8));
  std::vector<uint8_t> bytes(buf, buf + 8);
  EXPECT_EQ(Decode(0, bytes, 0, &page_), std::string(junk) + ", pixel=1, unknown code, break\n");
  auto row = Row(0);
  EXPECT_EQ(row[4], kWhite);
  EXPECT_EQ(row[5], kBlack);
  EXPECT_EQ(row[6], kBlack);
  EXPECT_EQ(std::count(row.begin(), row.end(), kBlack), 2);
}

TEST_F(MHDecode, DoubledLinesPaintTwoEqualRowsAndRunsStopAtTheWidth) {
  auto bytes = Encode(RowFromRuns({1700, 28}));
  // A page narrower than the line: the run past its width is cut.
  Bmp narrow{};
  ASSERT_EQ(BmpInit(&narrow, 1710, 4, kWhite), 1);
  Decode(1, bytes, 1, &narrow);
  for (int y : {2, 3}) {
    for (int x = 0; x < 1710; ++x) {
      ASSERT_EQ(BmpGetPixel(&narrow, x, y), x >= 1700 ? kBlack : kWhite) << x << "," << y;
    }
  }
  for (int y : {0, 1}) EXPECT_EQ(BmpGetPixel(&narrow, 1705, y), kWhite);
  // A line below the page is decoded but not painted.
  Decode(2, bytes, 1, &narrow);
  BmpRelease(&narrow);
}

TEST_F(MHDecode, ExtendedMakeUpCodesAndTheEndOfLineAreUnderstood) {
  // White 0, black 1792 (extended make-up + terminating 0), EOL, then a code
  // that must not be read.
  uint8_t buf[16] = {};
  int bits = MHEncodeRun(buf, 0, 0, 0);
  const std::string tail = "00000001000" "0000110111" "000000000001" "11";
  for (size_t i = 0; i < tail.size(); ++i) {
    buf[(bits + i) / 8] |= uint8_t((tail[i] == '1') << ((bits + i) % 8));
  }
  EXPECT_EQ(Decode(0, std::vector<uint8_t>(buf, buf + 16), 0, &page_), "");
  auto row = Row(0);
  EXPECT_EQ(std::count(row.begin(), row.end(), kBlack), kMHLineWidth);  // cut at the width
}

// The decoder reads a code per lookup; on any input, valid or not, it must
// end exactly where one that reads a bit at a time, built from the single
// steps MHGetBit and MHLookup, ends: same pixels, same diagnostics.
std::string DecodeBitByBit(std::vector<uint32_t>& row, const std::vector<uint8_t>& data) {
  std::string out;
  int colour = 0, n = 0;
  unsigned bits = 0;
  long x = 0;
  for (int i = 0; i < int(data.size()) * 8; ++i) {
    bits |= unsigned(MHGetBit(data.data(), i)) << n;
    if (n == 0) {
      n = 1;
      continue;
    }
    int run = MHLookup(bits, colour, unsigned(n + 1));
    if (run >= 0) {
      if (run >= kMHEndOfLine) break;
      for (long k = x; k < x + run && k < long(row.size()); ++k) {
        if (colour == 1) row[size_t(k)] = kBlack;
      }
      x += run;
      if (run < 64) colour ^= 1;
      bits = 0;
      n = 0;
    } else if (++n == 13) {
      for (int k = 0; k < 13; ++k) out += ((bits >> k) & 1) ? "1" : "0";
      out += ", pixel=" + std::to_string(colour) + ", unknown code, break\n";
      break;
    }
  }
  return out;
}

TEST_F(MHDecode, EndsWhereABitByBitDecoderEnds) {
  std::mt19937 rng(12345);
  int diagnostics = 0;
  for (int round = 0; round < 3000; ++round) {
    // Coded runs with damage: some lines valid, most broken somewhere.
    std::vector<uint8_t> data(1 + rng() % 60);
    int bit = 0;
    for (int colour = 0; bit + 26 < int(data.size()) * 8; colour ^= 1) {
      bit = MHEncodeRun(data.data(), bit, colour, int(rng() % (rng() % 4 == 0 ? 1729 : 20)));
    }
    for (int k = int(rng() % 4); k > 0; --k) data[rng() % data.size()] = uint8_t(rng() >> (rng() % 8));
    std::vector<uint32_t> expected(kMHLineWidth, kWhite);
    std::string expectedOut = DecodeBitByBit(expected, data);
    BmpFill(&page_, kWhite);
    ASSERT_EQ(Decode(0, data, 0, &page_), expectedOut) << "round " << round;
    ASSERT_EQ(Row(0), expected) << "round " << round;
    diagnostics += !expectedOut.empty();
  }
  EXPECT_GT(diagnostics, 100);  // the damage did reach the unknown-code path
}

// Lines as other senders write them: any code of the table, so runs longer
// than a line (extended make-up codes, several make-up codes in a row), end
// of line codes in the middle, junk, and lines cut off inside a code, up to
// a few hundred bytes so the decoder refills many times at every bit offset.
// Decoded doubled onto a page wider than 1728 whose second target row may
// lie below the page, they must give exactly what the bit-by-bit decoder
// gives on each target row, and leave every other row white.
TEST(MHDecodeAnyCodes, MatchesABitByBitDecoderOnAWideDoubledPage) {
  constexpr int kWidth = 2432, kHeight = 5;
  Bmp page{};
  ASSERT_EQ(BmpInit(&page, kWidth, kHeight, kWhite), 1);
  std::mt19937 rng(31337);
  int endsOfLine = 0, extended = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> data(1 + rng() % 300, 0);
    const int totalBits = int(data.size()) * 8;
    auto put = [&](unsigned code, int length, int at) {
      for (int k = 0; k < length && at + k < totalBits; ++k) {
        if ((code >> k) & 1) data[size_t(at + k) / 8] |= uint8_t(1u << ((at + k) % 8));
      }
      return at + length;
    };
    // Most rounds stay within the page for a while; some pile up make-up codes.
    const unsigned makeUps = round % 5 == 0 ? 30 : 3;
    int bit = 0, colour = 0;
    while (bit < totalBits) {
      const unsigned pick = rng() % 100;
      const MHCode* half = MHCodeTable + colour * 105;
      if (pick < makeUps) {
        const MHCode& c = half[64 + rng() % 40];  // make-up, extended included
        extended += c.run > 1728;
        bit = put(c.code, c.length, bit);
      } else if (pick < 97) {
        const MHCode& c = half[rng() % 64];
        bit = put(c.code, c.length, bit);
        colour ^= 1;
      } else if (pick < 99 && round % 4 == 0) {
        const MHCode& c = half[104];
        bit = put(c.code, c.length, bit);
        ++endsOfLine;
      } else if (round % 3 == 0) {
        bit = put(unsigned(rng()) & 0x1FFF, 1 + int(rng() % 13), bit);
      }
    }
    const int line = int(rng() % 3);
    std::vector<uint32_t> expected(kWidth, kWhite);
    const std::string expectedOut = DecodeBitByBit(expected, data);
    BmpFill(&page, kWhite);
    testing::internal::CaptureStdout();
    ASSERT_EQ(MHDecodeLine(&page, line, data.data(), int(data.size()), 1), 1);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), expectedOut) << "round " << round;
    for (int y = 0; y < kHeight; ++y) {
      const uint32_t* row = BmpGetRow(&page, y);
      const bool target = y == 2 * line || y == 2 * line + 1;
      for (int x = 0; x < kWidth; ++x) {
        ASSERT_EQ(row[x], target ? expected[size_t(x)] : kWhite) << "round " << round << " at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(endsOfLine, 50);
  EXPECT_GT(extended, 500);
  BmpRelease(&page);
}

// ---------------------------------------------------------------------------
// Against libtiff
// ---------------------------------------------------------------------------

// The rows under test: every run length 0 .. 1728 of both colours, at the
// start of a row and after a single pixel of the other colour, and random rows.
std::vector<std::vector<uint32_t>> RowsUnderTest() {
  std::vector<std::vector<uint32_t>> rows;
  for (int r = 0; r <= kMHLineWidth; ++r) {
    rows.push_back(RowFromRuns({r, kMHLineWidth - r}));       // white r, black rest
    rows.push_back(RowFromRuns({0, r, kMHLineWidth - r}));    // black r, white rest
    if (r < kMHLineWidth) {
      rows.push_back(RowFromRuns({1, r, kMHLineWidth - 1 - r}));  // black r after white 1
      rows.push_back(RowFromRuns({0, 1, r, kMHLineWidth - 1 - r}));  // white r after black 1
    }
  }
  std::mt19937 rng(4711);
  for (int i = 0; i < 400; ++i) {
    // Mostly short runs for busy rows; every third row has long ones.
    std::vector<uint32_t> row;
    bool black = rng() % 2 == 0;
    while (row.size() < size_t(kMHLineWidth)) {
      size_t run = 1 + rng() % (i % 3 == 0 ? 700 : 40);
      run = std::min(run, size_t(kMHLineWidth) - row.size());
      row.insert(row.end(), run, black ? kBlack : kWhite);
      black = !black;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<uint8_t> PackMinIsWhite(const std::vector<uint32_t>& row) {
  std::vector<uint8_t> packed(kMHLineWidth / 8, 0);
  for (int x = 0; x < kMHLineWidth; ++x) {
    if ((row[x] & 0xFFFFFF) == 0) packed[x / 8] |= uint8_t(0x80 >> (x % 8));
  }
  return packed;
}

TIFF* OpenRleForWriting(const std::string& path, int rows, int width = kMHLineWidth) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return nullptr;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  return tif;
}

TEST(MHAgainstLibtiff, EncodesTheSameBytesAndDecodesLibtiffsRows) {
  const auto rows = RowsUnderTest();
  const std::string path = kivotest::FreshDir() + "/rle.tif";
  TIFF* tif = OpenRleForWriting(path, int(rows.size()));
  ASSERT_NE(tif, nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto packed = PackMinIsWhite(rows[i]);
    ASSERT_EQ(TIFFWriteScanline(tif, packed.data(), uint32_t(i), 0), 1);
  }
  TIFFClose(tif);

  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  ASSERT_EQ(TIFFNumberOfStrips(tif), rows.size());
  Bmp page{};
  ASSERT_EQ(BmpInit(&page, kMHLineWidth, 1, kWhite), 1);
  int allWhite = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<uint8_t> strip(4096);
    tmsize_t n = TIFFReadRawStrip(tif, uint32_t(i), strip.data(), tmsize_t(strip.size()));
    ASSERT_GT(n, 0);
    strip.resize(size_t(n));
    auto ours = Encode(rows[i]);
    if (ours.empty()) {
      // The one expected difference: we code an all-white row as nothing.
      ++allWhite;
      EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), kWhite), kMHLineWidth);
    } else {
      ASSERT_EQ(ours, strip) << "row " << i;
    }
    BmpFill(&page, kWhite);
    testing::internal::CaptureStdout();
    MHDecodeLine(&page, 0, strip.data(), int(strip.size()), 0);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
    const uint32_t* decoded = BmpGetRow(&page, 0);
    for (int x = 0; x < kMHLineWidth; ++x) {
      ASSERT_EQ(decoded[x], (rows[i][x] & 0xFFFFFF) == 0 ? kBlack : kWhite)
          << "row " << i << " x " << x;
    }
  }
  EXPECT_GT(allWhite, 0);
  BmpRelease(&page);
  TIFFClose(tif);
}

TEST(MHAgainstLibtiff, LibtiffDecodesOurLines) {
  auto rows = RowsUnderTest();
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::vector<uint32_t>& r) { return Encode(r).empty(); }),
             rows.end());
  const std::string path = kivotest::FreshDir() + "/ours.tif";
  TIFF* tif = OpenRleForWriting(path, int(rows.size()));
  ASSERT_NE(tif, nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto bytes = Encode(rows[i]);
    ASSERT_EQ(TIFFWriteRawStrip(tif, uint32_t(i), bytes.data(), tmsize_t(bytes.size())),
              tmsize_t(bytes.size()));
  }
  TIFFClose(tif);

  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(TIFFReadScanline(tif, line.data(), uint32_t(i), 0), 1) << "row " << i;
    ASSERT_EQ(line, PackMinIsWhite(rows[i])) << "row " << i;
  }
  TIFFClose(tif);
}

// Runs longer than a fax line take the extended make-up codes, which our
// coder never writes: libtiff writes them for a wider picture, and every
// run from 1729 to 2560 of both colours must decode back from its bytes.
TEST(MHAgainstLibtiff, DecodesLibtiffsExtendedMakeUpCodes) {
  constexpr int kWide = 2560;
  std::vector<std::vector<int>> runs;  // white first
  for (int r = 1729; r <= kWide; ++r) {
    runs.push_back({r, kWide - r});
    runs.push_back({0, r, kWide - r});
  }
  const std::string path = kivotest::FreshDir() + "/wide.tif";
  TIFF* tif = OpenRleForWriting(path, int(runs.size()), kWide);
  ASSERT_NE(tif, nullptr);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::vector<uint8_t> packed(kWide / 8, 0);
    int x = 0;
    for (size_t k = 0; k < runs[i].size(); ++k) {
      for (int n = 0; n < runs[i][k]; ++n, ++x) {
        if (k % 2 == 1) packed[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      }
    }
    ASSERT_EQ(TIFFWriteScanline(tif, packed.data(), uint32_t(i), 0), 1);
  }
  TIFFClose(tif);

  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  Bmp page{};
  ASSERT_EQ(BmpInit(&page, kWide, 1, kWhite), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::vector<uint8_t> strip(4096);
    tmsize_t n = TIFFReadRawStrip(tif, uint32_t(i), strip.data(), tmsize_t(strip.size()));
    ASSERT_GT(n, 0);
    BmpFill(&page, kWhite);
    testing::internal::CaptureStdout();
    MHDecodeLine(&page, 0, strip.data(), int(n), 0);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
    const uint32_t* decoded = BmpGetRow(&page, 0);
    int x = 0;
    for (size_t k = 0; k < runs[i].size(); ++k) {
      for (int m = 0; m < runs[i][k]; ++m, ++x) {
        ASSERT_EQ(decoded[x], k % 2 == 1 ? kBlack : kWhite) << "row " << i << " x " << x;
      }
    }
  }
  BmpRelease(&page);
  TIFFClose(tif);
}

}  // namespace
