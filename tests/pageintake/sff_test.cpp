// SFF documents: the bytes the builders write, parsing of hand-made
// documents at the byte level, and the independent judge sfftobmp decoding
// what SFFWrite wrote and what Ghostscript's fax device wrote.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <cstdio>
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
using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

Bytes DocumentHeader(uint32_t firstPage = 60, uint8_t version = 1) {
  Bytes b = {'S', 'f', 'f', 'f', version, 0};
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, firstPage);
  Put32(b, 0);
  Put32(b, 0);
  b.resize(b.size() + 40, 0);
  return b;
}

struct PageHeader {
  uint8_t headerLength = 16;
  uint8_t vertical = 1;
  uint8_t horizontal = 0;
  uint8_t coding = 0;
  uint32_t lineLength = 1728;
};

Bytes PageHeaderBytes(const PageHeader& h) {
  Bytes b = {254, h.headerLength, h.vertical, h.horizontal, h.coding, 0};
  Put16(b, h.lineLength);
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  if (h.headerLength > 16) b.resize(b.size() + h.headerLength - 16, 0xEE);  // more header
  return b;
}

Bytes EndRecord() {
  Bytes b = {254, 0, 1, 0, 0, 0};
  Put16(b, 1728);
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 1);
  return b;
}

std::vector<uint32_t> RowWithBlack(int from, int to) {
  std::vector<uint32_t> row(1728, kWhite);
  for (int x = from; x < to; ++x) row[size_t(x)] = kBlack;
  return row;
}

Bytes Code(const std::vector<uint32_t>& row) {
  Bytes out(kMHMaxLineBytes);
  int n = MHEncodeLine(row.data(), int(row.size()), out.data(), int(out.size()));
  out.resize(size_t(n));
  return out;
}

// One coded-line record in the short or the long form.
Bytes LineRecord(const Bytes& code, bool longForm = false) {
  Bytes b;
  if (longForm || code.size() > 216) {
    b.push_back(0);
    Put16(b, uint32_t(code.size()));
  } else {
    b.push_back(uint8_t(code.size()));
  }
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// A line whose only black pixel is at column x.
Bytes DotLine(int x) { return LineRecord(Code(RowWithBlack(x, x + 1))); }

void Append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

struct Parsed {
  int count = 0;
  int outOfMemory = -1;
  Bmp* pages = nullptr;
  std::string out;  // standard output during the parse
  ~Parsed() {
    for (int i = 0; i < count; ++i) BmpRelease(&pages[i]);
    std::free(pages);
  }
};

void Parse(const Bytes& doc, Parsed& p) {
  testing::internal::CaptureStdout();
  p.count = SFFParse(&p.pages, doc.data(), unsigned(doc.size()), &p.outOfMemory);
  p.out = testing::internal::GetCapturedStdout();
}

bool IsWhiteRow(const Bmp& page, int y) {
  const uint32_t* row = BmpGetRow(&page, y);
  for (int x = 0; x < page.width; ++x) {
    if (row[x] != kWhite) return false;
  }
  return true;
}

// The one black pixel of a row, -1 when it is white; -2 for anything else.
int DotOf(const Bmp& page, int y) {
  int dot = -1;
  const uint32_t* row = BmpGetRow(&page, y);
  for (int x = 0; x < page.width; ++x) {
    if (row[x] == kBlack) {
      if (dot != -1) return -2;
      dot = x;
    } else if (row[x] != kWhite) {
      return -2;
    }
  }
  return dot;
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

// A white page keeps its white lines, 37 to a record byte: readers size a
// page by the lines they count, and some skip a page without records. The
// last 2292 % 37 = 35 lines are dropped, the page length field counts them.
TEST(SFFBuild, OneWhitePageGivesItsEmptyLineRecords) {
  Bmp page;
  ASSERT_EQ(BmpInit(&page, 1728, 2292, kWhite), 1);
  int size = 0;
  uint8_t* doc = SFFBuild(&page, 1, &size);
  ASSERT_NE(doc, nullptr);
  Bytes expected = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.resize(60, 0);  // the creator text: zero bytes
  // 78 + 61 record bytes: the end record starts at 139.
  Append(expected, {254, 16, 1, 0, 0, 0, 0xC0, 0x06, 0xF4, 0x08, 1, 0, 0, 0, 139, 0, 0, 0});
  expected.insert(expected.end(), 2292 / 37, 253);
  Append(expected, {254, 0, 1, 0, 0, 0, 0xC0, 0x06, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(Bytes(doc, doc + size), expected);
  std::free(doc);
  BmpRelease(&page);
}

TEST(SFFBuild, NoPagesGiveHeaderCreatorAndEndRecord) {
  Bmp unused;
  int size = 0;
  uint8_t* doc = SFFBuild(&unused, 0, &size);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(size, 78);
  EXPECT_EQ(Get16(doc + 8), 0u);
  EXPECT_EQ(Bytes(doc + 60, doc + 78), EndRecord());
  std::free(doc);
  EXPECT_EQ(SFFBuild(nullptr, 1, &size), nullptr);
}

TEST(SFFBuild, PageHeadersLinkToTheNextHeaderAndTheEndRecord) {
  Bmp pages[3];
  const int heights[3] = {10, 300, 7};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(BmpInit(&pages[i], 1728, heights[i], kWhite), 1);
    BmpSetPixel(&pages[i], 5 * i, 0, kBlack);
  }
  int size = 0;
  uint8_t* doc = SFFBuild(pages, 3, &size);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(Get16(doc + 8), 3u);
  uint32_t at = Get16(doc + 10);
  for (int i = 0; i < 3; ++i) {
    ASSERT_LT(at + 18, uint32_t(size));
    EXPECT_EQ(doc[at], 254);
    EXPECT_EQ(Get16(doc + at + 8), uint32_t(heights[i]));  // white bottom lines counted
    EXPECT_EQ(Get32(doc + at + 10), i == 0 ? 1u : 0u);
    uint32_t next = Get32(doc + at + 14);
    // The page's records run exactly up to the next header: one dot line,
    // then a record byte for each 37 white lines below it.
    Bytes records(doc + at + 18, doc + next);
    Bytes expected = DotLine(5 * i);
    expected.insert(expected.end(), size_t(heights[i] - 1) / 37, 253);
    EXPECT_EQ(records, expected) << "page " << i;
    at = next;
  }
  EXPECT_EQ(Bytes(doc + at, doc + size), EndRecord());
  std::free(doc);
  for (auto& p : pages) BmpRelease(&p);
}

// A row whose code is exactly `bytes` long: single pixels alternating from
// the left, the rest white.
std::vector<uint32_t> RowCodingTo(int bytes) {
  for (int lead = 0; lead < 64; ++lead) {
    for (int singles = 1; lead + singles < 1728; ++singles) {
      std::vector<uint32_t> row(1728, kWhite);
      for (int k = 0; k < singles; k += 2) row[size_t(lead + k)] = kBlack;
      if (int(Code(row).size()) == bytes) return row;
    }
  }
  ADD_FAILURE() << "no row codes to " << bytes << " bytes";
  return {};
}

TEST(SFFBuild, LineRecordsTheirFormsAndEmptyLineCounts) {
  using Rows = std::vector<std::vector<uint32_t>>;  // an empty row stands for a white one
  const auto dot = RowWithBlack(100, 101);
  const auto r216 = RowCodingTo(216), r217 = RowCodingTo(217);
  auto whiteThenDot = [&](int white) {
    Rows rows(static_cast<size_t>(white));
    rows.push_back(dot);
    return rows;
  };
  auto records = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) Append(all, part);
    return all;
  };
  auto whiteBelowDot = [&](int white) {
    Rows rows = {dot};
    rows.resize(size_t(white) + 1);
    return rows;
  };
  Rows between = {dot};
  between.resize(75);
  between.push_back(dot);
  const struct {
    const char* name;
    Rows rows;
    Bytes records;
  } cases[] = {
      {"37 white, then a line", whiteThenDot(37), records({{253}, DotLine(100)})},
      {"38 white, then a line", whiteThenDot(38), records({{253, 217}, DotLine(100)})},
      {"1 white, then a line", whiteThenDot(1), records({{217}, DotLine(100)})},
      {"74 white between lines", between, records({DotLine(100), {253, 253}, DotLine(100)})},
      {"216 bytes: short form", {r216}, records({{216}, Code(r216)})},
      {"217 bytes: long form", {r217}, records({{0, 217, 0}, Code(r217)})},
      {"fewer than 37 white lines at the bottom are dropped", {dot, {}, {}, {}}, DotLine(100)},
      // Whole records of white lines stay, so the page's height can be told.
      {"40 white lines at the bottom", whiteBelowDot(40), records({DotLine(100), {253}})},
      {"74 white lines at the bottom", whiteBelowDot(74), records({DotLine(100), {253, 253}})},
      {"a white page of 37 lines", Rows(37), {253}},
  };
  for (const auto& c : cases) {
    Bmp page;
    ASSERT_EQ(BmpInit(&page, 1728, int(c.rows.size()), kWhite), 1);
    for (size_t y = 0; y < c.rows.size(); ++y) {
      if (!c.rows[y].empty()) std::memcpy(BmpGetRow(&page, int(y)), c.rows[y].data(), 1728 * 4);
    }
    int size = 0;
    uint8_t* built = SFFBuildPage(&page, &size);
    ASSERT_NE(built, nullptr) << c.name;
    ASSERT_GE(size, 18);
    EXPECT_EQ(Get16(built + 8), c.rows.size()) << c.name;  // white lines counted all the same
    EXPECT_EQ(Get32(built + 10), 0u);
    EXPECT_EQ(Get32(built + 14), 0u);
    EXPECT_EQ(Bytes(built + 18, built + size), c.records) << c.name;
    std::free(built);
    BmpRelease(&page);
  }
}

TEST(SFFBuild, WiderAndNarrowerPagesAreCodedAt1728Pixels) {
  Bmp wide, narrow;
  ASSERT_EQ(BmpInit(&wide, 2000, 1, kWhite), 1);
  ASSERT_EQ(BmpInit(&narrow, 1000, 1, kWhite), 1);
  BmpSetPixel(&wide, 1727, 0, kBlack);
  BmpSetPixel(&wide, 1728, 0, kBlack);  // past the line: not coded
  BmpSetPixel(&narrow, 999, 0, kBlack);
  int size = 0;
  uint8_t* built = SFFBuildPage(&wide, &size);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(Bytes(built + 18, built + size), DotLine(1727));
  std::free(built);
  built = SFFBuildPage(&narrow, &size);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(Bytes(built + 18, built + size), DotLine(999));
  std::free(built);
  BmpRelease(&wide);
  BmpRelease(&narrow);
}

TEST(SFFBuild, TheEndRecordAndPagesWithoutPixels) {
  int size = 0;
  uint8_t* end = SFFBuildPage(nullptr, &size);
  ASSERT_NE(end, nullptr);
  Bytes expected = EndRecord();
  expected[14] = 0;  // next-page field 0 when built alone
  EXPECT_EQ(Bytes(end, end + size), expected);
  std::free(end);

  // A released page has nothing to code: no document rather than a blank page.
  Bmp pages[2];
  ASSERT_EQ(BmpInit(&pages[0], 1728, 10, kWhite), 1);
  ASSERT_EQ(BmpInit(&pages[1], 1728, 10, kWhite), 1);
  BmpRelease(&pages[1]);
  size = -7;
  EXPECT_EQ(SFFBuild(pages, 2, &size), nullptr);
  EXPECT_EQ(size, -7);
  EXPECT_EQ(SFFBuildPage(&pages[1], &size), nullptr);
  BmpRelease(&pages[0]);
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

TEST(SFFParse, RefusesBadDocumentHeaders) {
  Bytes doc = DocumentHeader();
  Append(doc, PageHeaderBytes({}));
  Append(doc, DotLine(3));
  Append(doc, EndRecord());
  Bmp* pages = reinterpret_cast<Bmp*>(8);
  EXPECT_EQ(SFFParse(nullptr, doc.data(), unsigned(doc.size())), -1);
  EXPECT_EQ(SFFParse(&pages, nullptr, 100), -1);
  EXPECT_EQ(pages, reinterpret_cast<Bmp*>(8));  // untouched
  EXPECT_EQ(SFFParse(&pages, doc.data(), 19), -1);
  EXPECT_EQ(pages, nullptr);
  Bytes wrong = doc;
  wrong[4] = 2;
  EXPECT_EQ(SFFParse(&pages, wrong.data(), unsigned(wrong.size())), -1);
  wrong = doc;
  wrong[3] = 'F';
  EXPECT_EQ(SFFParse(&pages, wrong.data(), unsigned(wrong.size())), -1);

  Parsed ok;
  Parse(doc, ok);
  ASSERT_EQ(ok.count, 1);
  EXPECT_EQ(ok.outOfMemory, 0);
  EXPECT_EQ(DotOf(ok.pages[0], 0), 3);
}

TEST(SFFParse, AFirstPageOffsetWithoutRoomForAPageGivesNoPages) {
  Bytes doc = DocumentHeader();
  Append(doc, EndRecord());
  const struct {
    uint32_t offset;
    size_t size;
  } cases[] = {{60, 78}, {uint32_t(doc.size() - 18), doc.size()}, {500, doc.size()}, {20, 38}};
  for (const auto& c : cases) {
    Bytes d(doc.begin(), doc.begin() + long(c.size));
    d[10] = uint8_t(c.offset);
    d[11] = uint8_t(c.offset >> 8);
    Bmp* pages = reinterpret_cast<Bmp*>(8);
    EXPECT_EQ(SFFParse(&pages, d.data(), unsigned(d.size())), 0) << c.offset;
    EXPECT_EQ(pages, nullptr);
  }
}

TEST(SFFParse, ResolutionAndLineLengthDecideTheBitmap) {
  const struct {
    uint8_t vertical;
    uint32_t lineLength;
    int lines;
    int width, height;
    bool doubled;
  } cases[] = {
      {0, 1728, 1000, 1728, 2292, true},   // normal: each line on two rows
      {1, 1728, 3000, 1728, 2452, false},  // fine: cut at 7 % above A4
      {1, 1728, 10, 1728, 2292, false},
      {7, 1728, 2400, 1728, 2400, false},  // any other value is fine too
      {0, 1728, 1300, 1728, 2452, true},
      {1, 1000, 5, 1728, 2292, false},     // too short: taken as 1728
      {1, 1730, 5, 1736, 2302, false},     // rounded up to a multiple of 8
      {0, 2432, 5, 2432, 2 * 1612, true},  // 2432 x 1146 / 1728
  };
  for (const auto& c : cases) {
    PageHeader h;
    h.vertical = c.vertical;
    h.lineLength = c.lineLength;
    Bytes doc = DocumentHeader();
    Append(doc, PageHeaderBytes(h));
    for (int i = 0; i < c.lines; ++i) Append(doc, DotLine(i % 1700));
    Append(doc, EndRecord());
    Parsed p;
    Parse(doc, p);
    ASSERT_EQ(p.count, 1) << int(c.vertical) << "/" << c.lineLength;
    const Bmp& page = p.pages[0];
    EXPECT_EQ(page.width, c.width);
    EXPECT_EQ(page.height, c.height);
    EXPECT_EQ(page.kind, 0);
    EXPECT_EQ(page.description, nullptr);
    for (int y = 0; y < page.height; ++y) {
      int line = c.doubled ? y / 2 : y;
      int expected = line < c.lines ? line % 1700 : -1;
      ASSERT_EQ(DotOf(page, y), expected) << "row " << y;
    }
  }
  // Beyond 2432 pixels the document ends before that page.
  PageHeader h;
  h.lineLength = 2433;
  Bytes doc = DocumentHeader();
  Append(doc, PageHeaderBytes({}));
  Append(doc, DotLine(1));
  Append(doc, PageHeaderBytes(h));
  Append(doc, DotLine(2));
  Append(doc, EndRecord());
  Parsed p;
  Parse(doc, p);
  EXPECT_EQ(p.count, 1);
}

TEST(SFFParse, PageHeadersThatEndTheDocument) {
  PageHeader zeroLength, end, horizontal, coding;
  zeroLength.headerLength = 0;
  end.vertical = 255;
  horizontal.horizontal = 1;
  coding.coding = 1;
  for (const PageHeader& bad : {zeroLength, end, horizontal, coding}) {
    Bytes doc = DocumentHeader();
    Append(doc, PageHeaderBytes({}));
    Append(doc, DotLine(1));
    Append(doc, PageHeaderBytes(bad));
    Append(doc, DotLine(2));
    Append(doc, PageHeaderBytes({}));
    Append(doc, DotLine(3));
    Append(doc, EndRecord());
    Parsed p;
    Parse(doc, p);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.outOfMemory, 0);
  }
}

TEST(SFFParse, UserInformationFailedLinesAndLongerHeaders) {
  PageHeader longer;
  longer.headerLength = 24;  // eight bytes of the sender's own after the fields
  Bytes doc = DocumentHeader();
  Append(doc, PageHeaderBytes(longer));
  Append(doc, DotLine(10));
  Append(doc, {255, 3, 'a', 'b', 'c'});  // user information: no line
  Append(doc, DotLine(11));
  Append(doc, {255, 0});  // a line the sender could not code: white
  Append(doc, DotLine(12));
  Append(doc, LineRecord(Code(RowWithBlack(13, 14)), true));  // long form
  Append(doc, {220});  // four empty lines
  Append(doc, DotLine(14));
  Append(doc, EndRecord());
  Parsed p;
  Parse(doc, p);
  ASSERT_EQ(p.count, 1);
  const int expected[] = {10, 11, -1, 12, 13, -1, -1, -1, -1, 14, -1};
  for (int y = 0; y < 11; ++y) EXPECT_EQ(DotOf(p.pages[0], y), expected[y]) << y;
}

TEST(SFFParse, ARecordRunningPastTheEndEndsThePageWithTheLinesSoFar) {
  for (const Bytes& cut : {Bytes{40, 1, 2, 3}, Bytes{0, 200, 0, 1, 2}, Bytes{0, 9}, Bytes{255, 9, 1},
                           Bytes{255}}) {
    Bytes doc = DocumentHeader();
    Append(doc, PageHeaderBytes({}));
    Append(doc, DotLine(20));
    Append(doc, DotLine(21));
    Append(doc, cut);
    Parsed p;
    Parse(doc, p);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(DotOf(p.pages[0], 0), 20);
    EXPECT_EQ(DotOf(p.pages[0], 1), 21);
    for (int y = 2; y < p.pages[0].height; ++y) ASSERT_TRUE(IsWhiteRow(p.pages[0], y));
  }
}

TEST(SFFParse, AnUnknownCodeIsReportedInBothPassesAndTheLineStaysWhite) {
  Bytes doc = DocumentHeader();
  Append(doc, PageHeaderBytes({}));
  Append(doc, {2, 0, 0});  // thirteen 0 bits in white
  Append(doc, DotLine(30));
  Append(doc, EndRecord());
  Parsed p;
  Parse(doc, p);
  ASSERT_EQ(p.count, 1);
  const std::string line = "0000000000000, pixel=0, unknown code, break\n";
  EXPECT_EQ(p.out, line + line);
  EXPECT_EQ(DotOf(p.pages[0], 0), -1);
  EXPECT_EQ(DotOf(p.pages[0], 1), 30);
}

// Past 65535 lines a 16-bit line number would wrap and paint late lines over
// the top rows of the page.
TEST(SFFParse, LinesPast65535AreNotPaintedOverTheTop) {
  Bytes records = DotLine(40);
  records.insert(records.end(), 65535 / 37 + 1, 253);  // 65564 empty lines
  Append(records, DotLine(41));
  Bytes doc = DocumentHeader();
  Append(doc, PageHeaderBytes({}));
  Append(doc, records);
  Append(doc, EndRecord());
  Parsed p;
  Parse(doc, p);
  ASSERT_EQ(p.count, 1);
  EXPECT_EQ(p.pages[0].height, 2452);
  EXPECT_EQ(DotOf(p.pages[0], 0), 40);
  for (int y = 1; y < p.pages[0].height; ++y) ASSERT_EQ(DotOf(p.pages[0], y), -1) << y;

  // The walk itself reports the count in 16 bits and stops at the 254.
  uint16_t lines = 0;
  Append(records, EndRecord());
  const uint8_t* stop = SFFDecodePage(nullptr, records.data(), int(records.size()), &lines, 0);
  EXPECT_EQ(stop, records.data() + records.size() - 18);
  EXPECT_EQ(lines, uint16_t(1 + 37 * (65535 / 37 + 1) + 1));
}

TEST(SFFParse, WhatTheBuilderWroteComesBackPixelForPixel) {
  std::mt19937 rng(99);
  Bmp pages[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(BmpInit(&pages[i], 1728, 2300 + i * 100, kWhite), 1);
    for (int y = 0; y < pages[i].height; y += 1 + int(rng() % 3)) {
      uint32_t* row = BmpGetRow(&pages[i], y);
      for (int x = int(rng() % 50); x < 1728; x += 1 + int(rng() % 60)) {
        for (int k = 0; k < int(rng() % 20) && x < 1728; ++k, ++x) row[x] = kBlack;
      }
    }
    // A coded last line: the reader sizes a page by the lines it finds.
    BmpSetPixel(&pages[i], 5, pages[i].height - 1, kBlack);
  }
  int size = 0;
  uint8_t* doc = SFFBuild(pages, 2, &size);
  ASSERT_NE(doc, nullptr);
  Parsed p;
  Parse(Bytes(doc, doc + size), p);
  std::free(doc);
  ASSERT_EQ(p.count, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(p.pages[i].height, pages[i].height);
    EXPECT_EQ(0, std::memcmp(p.pages[i].pixels, pages[i].pixels, size_t(1728) * pages[i].height * 4))
        << "page " << i;
  }
  for (auto& page : pages) BmpRelease(&page);
}

// ---------------------------------------------------------------------------
// Writing files, judged by sfftobmp
// ---------------------------------------------------------------------------

// RunProgram takes a path; the tool is wherever PATH finds it.
std::string ToolPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (kivotest::PathExists(candidate)) return candidate;
    start = end + 1;
  }
  return name;
}

struct Pbm {
  int width = 0, height = 0;
  std::vector<uint8_t> bits;
  bool Black(int x, int y) const {
    return (bits[size_t(y) * size_t((width + 7) / 8) + size_t(x / 8)] >> (7 - x % 8)) & 1;
  }
};

// A binary portable bitmap: "P4", comment lines, width, height, packed rows.
bool ReadPbm(const std::string& text, Pbm& pbm) {
  size_t at = 0;
  auto token = [&]() {
    for (;;) {
      while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
      if (at < text.size() && text[at] == '#') {
        while (at < text.size() && text[at] != '\n') ++at;
        continue;
      }
      break;
    }
    size_t start = at;
    while (at < text.size() && !isspace(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(start, at - start);
  };
  if (token() != "P4") return false;
  pbm.width = std::atoi(token().c_str());
  pbm.height = std::atoi(token().c_str());
  ++at;  // the one whitespace byte before the rows
  size_t bytes = size_t((pbm.width + 7) / 8) * size_t(pbm.height);
  if (pbm.width <= 0 || text.size() < at + bytes) return false;
  pbm.bits.assign(text.begin() + long(at), text.begin() + long(at + bytes));
  return true;
}

TEST(SFFWrite, SfftobmpDecodesTheSameBlackPixels) {
  ASSERT_TRUE(kivotest::HaveTool("sfftobmp"));
  std::mt19937 rng(7);
  Bmp pages[4];
  // 1: a black first pixel on every coded line, white skips of 37 and 38.
  ASSERT_EQ(BmpInit(&pages[0], 1728, 200, kWhite), 1);
  for (int y : {0, 38, 77, 78, 150}) BmpSetPixel(&pages[0], 0, y, kBlack);
  // 2: short and long line records: busy lines of single pixels.
  ASSERT_EQ(BmpInit(&pages[1], 1728, 120, kWhite), 1);
  for (int y = 0; y < 120; ++y) {
    uint32_t* row = BmpGetRow(&pages[1], y);
    for (int x = y % 2; x < 1728; x += 2 + (y % 7 == 0 ? 0 : int(rng() % 40))) row[x] = kBlack;
  }
  // 3: a dithered grey wedge, the kind of page the intake really writes.
  ASSERT_EQ(BmpInit(&pages[2], 1728, 400, kWhite), 1);
  for (int y = 0; y < 400; ++y) {
    uint32_t* row = BmpGetRow(&pages[2], y);
    for (int x = 0; x < 1728; ++x) {
      uint32_t g = uint32_t((x * 255 / 1727 + y) % 256);
      row[x] = 0xFF000000u | g << 16 | g << 8 | g;
    }
  }
  BmpDither(&pages[2]);
  // 4: black everywhere, a full page of make-up codes.
  ASSERT_EQ(BmpInit(&pages[3], 1728, 60, kBlack), 1);

  const std::string dir = kivotest::FreshDir();
  const std::string path = dir + "/fax.sff";
  ASSERT_EQ(SFFWrite(path.c_str(), pages, 4), 1);
  // Both record forms are in there.
  int size = 0;
  uint8_t* page2 = SFFBuildPage(&pages[1], &size);
  ASSERT_NE(page2, nullptr);
  bool shortForm = false, longForm = false;
  for (int at = 18; at < size;) {
    if (page2[at] == 0) {
      longForm = true;
      at += 3 + int(Get16(page2 + at + 1));
    } else if (page2[at] <= 216) {
      shortForm = true;
      at += 1 + page2[at];
    } else {
      at += 1;
    }
  }
  std::free(page2);
  EXPECT_TRUE(shortForm);
  EXPECT_TRUE(longForm);

  auto result = kivotest::RunProgram(ToolPath("sfftobmp"), {"-q", "-p", path, "-o", dir + "/page.pbm"},
                                     kivotest::BaseEnvironment());
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  for (int i = 0; i < 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/page_%03d.pbm", i + 1);
    Pbm pbm;
    ASSERT_TRUE(ReadPbm(kivotest::ReadFile(dir + name), pbm)) << name;
    EXPECT_EQ(pbm.width, 1728);
    // sfftobmp makes the page as tall as the lines it counts: all but a last
    // run of fewer than 37 white lines are written, so compare the rows it
    // has and require the rest white.
    ASSERT_LE(pbm.height, pages[i].height);
    EXPECT_LT(pages[i].height - pbm.height, 37) << "page " << i + 1;
    for (int y = 0; y < pages[i].height; ++y) {
      const uint32_t* row = BmpGetRow(&pages[i], y);
      for (int x = 0; x < 1728; ++x) {
        bool black = (row[x] & 0xFFFFFF) == 0;
        bool theirs = y < pbm.height && pbm.Black(x, y);
        ASSERT_EQ(theirs, black) << "page " << i + 1 << " at " << x << "," << y;
      }
    }
  }
  BmpRelease(&pages[0]);
  BmpRelease(&pages[1]);
  BmpRelease(&pages[2]);
  BmpRelease(&pages[3]);
}

// ---------------------------------------------------------------------------
// Reading what another writer made, judged by sfftobmp
// ---------------------------------------------------------------------------

// Three pages of text in three faces, lines, a filled box and disc, a grey
// area Ghostscript screens into dots, and a page of small type.
const char kFaxPostScript[] = R"(%!PS
/Helvetica findfont 24 scalefont setfont
72 720 moveto (Angebot Nr. 4711 vom 4. Maerz) show
4 setlinewidth 72 600 moveto 500 650 lineto stroke
100 300 150 120 rectfill
300 360 80 0 360 arc fill
showpage
/Times-Roman findfont 40 scalefont setfont
72 700 moveto (Zweite Seite) show
0.5 setgray 72 100 450 300 rectfill
showpage
/Courier findfont 10 scalefont setfont
0 1 60 { /i exch def 40 780 i 12 mul sub moveto (Kleine Schrift, Zeile ) show i 10 string cvs show } for
showpage
)";

// Ghostscript's fax device writes SFF in its own way (no creator text, the
// first page header at offset 20, every white line coded); at fine and at
// normal resolution each page reads as sfftobmp decodes it, which doubles
// the lines of a normal page as the reader does. The reader's rows below
// the last line sfftobmp shows are white.
TEST(SFFParse, GhostscriptFaxPagesReadAsSfftobmpDecodesThem) {
  ASSERT_TRUE(kivotest::HaveTool("gs"));
  ASSERT_TRUE(kivotest::HaveTool("sfftobmp"));
  const std::string dir = kivotest::FreshDir();
  kivotest::WriteFile(dir + "/doc.ps", kFaxPostScript);
  for (const char* resolution : {"204x196", "204x98"}) {
    SCOPED_TRACE(resolution);
    const std::string sff = dir + "/fax" + resolution + ".sff";
    auto made = kivotest::RunProgram(ToolPath("gs"),
                                     {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=cfax",
                                      "-sPAPERSIZE=a4", std::string("-r") + resolution, "-o", sff,
                                      dir + "/doc.ps"},
                                     kivotest::BaseEnvironment());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string pbms = dir + "/pages" + resolution;
    auto decoded = kivotest::RunProgram(ToolPath("sfftobmp"), {"-q", "-p", sff, "-o", pbms},
                                        kivotest::BaseEnvironment());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.out << decoded.err;

    const std::string doc = kivotest::ReadFile(sff);
    Parsed p;
    Parse(Bytes(doc.begin(), doc.end()), p);
    ASSERT_EQ(p.count, 3);
    EXPECT_EQ(p.out, "");
    for (int i = 0; i < 3; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "_%03d", i + 1);
      Pbm pbm;
      ASSERT_TRUE(ReadPbm(kivotest::ReadFile(pbms + name), pbm)) << name;
      const Bmp& page = p.pages[i];
      ASSERT_EQ(page.width, pbm.width) << "page " << i + 1;
      ASSERT_LE(pbm.height, page.height) << "page " << i + 1;
      long ink = 0, differ = 0;
      for (int y = 0; y < page.height; ++y) {
        const uint32_t* row = BmpGetRow(&page, y);
        for (int x = 0; x < page.width; ++x) {
          const bool theirs = y < pbm.height && pbm.Black(x, y);
          ink += theirs;
          if ((row[x] == kBlack) != theirs || (row[x] != kBlack && row[x] != kWhite)) {
            if (++differ <= 3) ADD_FAILURE() << "page " << i + 1 << " at " << x << "," << y;
          }
        }
      }
      EXPECT_EQ(differ, 0) << "page " << i + 1;
      EXPECT_GT(ink, 20000) << "page " << i + 1;  // sfftobmp saw the drawing
    }
  }
}

TEST(SFFWrite, FailuresReturn0AndLeaveNoFile) {
  Bmp page;
  ASSERT_EQ(BmpInit(&page, 1728, 3000, kWhite), 1);
  for (int y = 0; y < 3000; ++y) BmpSetPixel(&page, y % 1728, y, kBlack);
  const std::string dir = kivotest::FreshDir();
  EXPECT_EQ(SFFWrite((dir + "/missing/fax.sff").c_str(), &page, 1), 0);
  EXPECT_EQ(SFFWrite(nullptr, &page, 1), 0);
  EXPECT_EQ(SFFWrite((dir + "/a.sff").c_str(), nullptr, 1), 0);
  EXPECT_EQ(SFFWrite((dir + "/a.sff").c_str(), &page, 0), 0);
  EXPECT_FALSE(kivotest::PathExists(dir + "/a.sff"));

  // A file size limit makes the writes fail part way, as a full disk would:
  // the older fax of that name stays whole, and nothing else is left.
  const std::string path = dir + "/short.sff";
  kivotest::WriteFile(path, "an older fax");
  int status = kivotest::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    return SFFWrite(path.c_str(), &page, 1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kivotest::ReadFile(path), "an older fax");
  EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"short.sff"});
  std::remove(path.c_str());

  EXPECT_EQ(SFFWrite((dir + "/ok.sff").c_str(), &page, 1), 1);
  EXPECT_GT(kivotest::ReadFile(dir + "/ok.sff").size(), 1000u);
  BmpRelease(&page);
}

}  // namespace
