// Fax pages as 1-bit lines, and the conversions of a line to and from the
// forms its readers and writers take: page bitmap pixels, and the packed
// bytes of TIFF (a set bit black) and PDF (a set bit white).
#include "faxlines.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "bmp.h"

namespace {

constexpr uint64_t LineBytes(int rows) { return uint64_t(uint32_t(rows)) * kFaxLineWords * 8; }

// Bit order reversed within each byte of a word: the line keeps pixel x in
// bit x % 8 of its byte x / 8, the packed forms in bit 7 - x % 8.
inline uint64_t ReverseBitsOfBytes(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  return ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// Eight bytes as a word, the first in the low byte, whatever the host.
inline uint64_t LoadBytes(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBytes(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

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
  const uint64_t flip = whiteSet ? ~uint64_t{0} : 0;
  for (int w = 0; w < kFaxLineWords; ++w)
    StoreBytes(ReverseBitsOfBytes(line != nullptr ? line[w] : 0) ^ flip, bytes + 8 * w);
}

void FaxLineFromBytes(const uint8_t* bytes, int width, bool whiteSet, uint64_t* line) {
  const int columns = width < kFaxLineWidth ? (width > 0 ? width : 0) : kFaxLineWidth;
  const uint64_t flip = whiteSet ? ~uint64_t{0} : 0;
  const int whole = columns / 64;  // words whose bytes are all there
  for (int w = 0; w < whole; ++w) line[w] = ReverseBitsOfBytes(LoadBytes(bytes + 8 * w) ^ flip);
  for (int w = whole; w < kFaxLineWords; ++w) line[w] = 0;
  if (columns % 64 != 0) {
    uint8_t tail[8] = {};
    std::memcpy(tail, bytes + 8 * whole, size_t((columns % 64 + 7) / 8));
    // The bits past the last pixel are no pixels: white.
    line[whole] = ReverseBitsOfBytes(LoadBytes(tail) ^ flip) & ((uint64_t{1} << (columns % 64)) - 1);
  }
}

bool FaxLineHasInk(const uint64_t* line) {
  if (line == nullptr) return false;
  uint64_t any = 0;
  for (int w = 0; w < kFaxLineWords; ++w) any |= line[w];
  return any != 0;
}
