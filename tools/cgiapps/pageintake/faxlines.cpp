// Fax pages as 1-bit lines, and the conversions of a line to and from the
// forms its readers and writers take: page bitmap pixels, and the packed
// bytes of TIFF (a set bit black) and PDF (a set bit white).
#include "faxlines.h"

#include <cstdlib>
#include <cstring>

#include "bmp.h"

namespace {

constexpr uint64_t LineBytes(int rows) { return uint64_t(uint32_t(rows)) * kFaxLineWords * 8; }

// Bit order reversed within a byte: the line keeps pixel x in bit x % 8 of
// its byte x / 8, the packed forms in bit 7 - x % 8.
struct Reversed {
  uint8_t table[256];
  constexpr Reversed() : table() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      table[i] = uint8_t(r);
    }
  }
};
constexpr Reversed kReversed;

}  // namespace

int FaxLinesInit(FaxLines* page, int rows) {
  if (page == nullptr) return 0;
  *page = FaxLines{0, 0, nullptr};
  if (rows <= 0) return 0;
  const uint64_t bytes = LineBytes(rows);
  if (!BmpBudgetTake(bytes)) return 0;
  page->bits = static_cast<uint64_t*>(std::calloc(size_t(rows) * kFaxLineWords, sizeof(uint64_t)));
  if (page->bits == nullptr) {
    BmpBudgetGive(bytes);
    return 0;
  }
  page->rows = rows;
  page->height = rows;
  return 1;
}

void FaxLinesRelease(FaxLines* page) {
  if (page == nullptr || page->bits == nullptr) return;
  std::free(page->bits);
  BmpBudgetGive(LineBytes(page->rows));
  page->bits = nullptr;
  page->rows = 0;
}

const uint64_t* FaxLinesRow(const FaxLines* page, int y) {
  if (page == nullptr || page->bits == nullptr || y < 0 || y >= page->rows) return nullptr;
  return page->bits + size_t(y) * kFaxLineWords;
}

uint64_t* FaxLinesRowToFill(FaxLines* page, int y) {
  return const_cast<uint64_t*>(FaxLinesRow(page, y));
}

void FaxLineFromPixels(const uint32_t* row, int width, uint64_t* line) {
  typedef uint32_t Four __attribute__((vector_size(16)));
  std::memset(line, 0, kFaxLineWords * sizeof(uint64_t));
  const int columns = width < kFaxLineWidth ? (width > 0 ? width : 0) : kFaxLineWidth;
  int x = 0;
  // Sixteen pixels at a time: each lane of the comparison keeps its own bit
  // of the sixteen, and the four lanes are ORed together.
  for (; x + 16 <= columns; x += 16) {
    Four bits = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      Four v;
      std::memcpy(&v, row + x + 4 * k, sizeof v);
      const Four black = (v & 0x00FFFFFFu) == 0u;  // all ones where black
      const Four weight = {1u << (4 * k), 2u << (4 * k), 4u << (4 * k), 8u << (4 * k)};
      bits |= black & weight;
    }
    const uint64_t sixteen = bits[0] | bits[1] | bits[2] | bits[3];
    line[x >> 6] |= sixteen << (x & 63);
  }
  for (; x < columns; ++x) {
    if ((row[x] & 0x00FFFFFFu) == 0) line[x >> 6] |= uint64_t{1} << (x & 63);
  }
}

void FaxLineToPixels(const uint64_t* line, uint32_t* row) {
  for (int w = 0; w < kFaxLineWords; ++w) {
    const uint64_t word = line != nullptr ? line[w] : 0;
    uint32_t* out = row + w * 64;
    for (int b = 0; b < 64; ++b) out[b] = (word >> b) & 1 ? 0xFF000000u : 0xFFFFFFFFu;
  }
}

void FaxLineToBytes(const uint64_t* line, uint8_t* bytes, bool whiteSet) {
  const uint8_t flip = whiteSet ? 0xFF : 0x00;
  if (line == nullptr) {
    std::memset(bytes, flip, kFaxLineBytes);
    return;
  }
  for (int w = 0; w < kFaxLineWords; ++w) {
    const uint64_t word = line[w];
    for (int b = 0; b < 8; ++b) bytes[8 * w + b] = kReversed.table[uint8_t(word >> (8 * b))] ^ flip;
  }
}

void FaxLineFromBytes(const uint8_t* bytes, int width, bool whiteSet, uint64_t* line) {
  std::memset(line, 0, kFaxLineWords * sizeof(uint64_t));
  const int columns = width < kFaxLineWidth ? (width > 0 ? width : 0) : kFaxLineWidth;
  const uint8_t flip = whiteSet ? 0xFF : 0x00;
  for (int j = 0; j < (columns + 7) / 8; ++j)
    line[j >> 3] |= uint64_t{kReversed.table[uint8_t(bytes[j] ^ flip)]} << (8 * (j & 7));
  // The bits past the last pixel are no pixels: white.
  if (columns < kFaxLineWidth) {
    line[columns >> 6] &= (uint64_t{1} << (columns & 63)) - 1;
    for (int w = (columns >> 6) + 1; w < kFaxLineWords; ++w) line[w] = 0;
  }
}

bool FaxLineHasInk(const uint64_t* line) {
  if (line == nullptr) return false;
  uint64_t any = 0;
  for (int w = 0; w < kFaxLineWords; ++w) any |= line[w];
  return any != 0;
}
