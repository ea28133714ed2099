// SFF documents and the Modified Huffman line codec beneath them. The codec
// decodes a whole code per lookup in a table of every 13-bit window, derived
// from the direct lookup of every code value; the SFF reader distrusts every
// byte of its input (each record is checked against what remains before it
// is read, sizes are 64-bit), and the writers report a document as built only
// when every byte of it was.
#include "sff.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "faxlines.h"
#include "log.h"
#include "membuf.h"
#include "winoutput.h"

// ---------------------------------------------------------------------------
// The code table
// ---------------------------------------------------------------------------

namespace {

// A code written as T.4 prints it, first transmitted bit on the left.
constexpr MHCode Code(uint16_t run, const char* bits) {
  uint16_t code = 0, length = 0;
  for (; bits[length] != '\0'; ++length) {
    if (bits[length] == '1') code = uint16_t(code | (1u << length));
  }
  return MHCode{run, code, length};
}

}  // namespace

const MHCode MHCodeTable[kMHCodeCount] = {
    // White terminating codes, runs 0 .. 63.
    Code(0, "00110101"), Code(1, "000111"), Code(2, "0111"), Code(3, "1000"),
    Code(4, "1011"), Code(5, "1100"), Code(6, "1110"), Code(7, "1111"),
    Code(8, "10011"), Code(9, "10100"), Code(10, "00111"), Code(11, "01000"),
    Code(12, "001000"), Code(13, "000011"), Code(14, "110100"), Code(15, "110101"),
    Code(16, "101010"), Code(17, "101011"), Code(18, "0100111"), Code(19, "0001100"),
    Code(20, "0001000"), Code(21, "0010111"), Code(22, "0000011"), Code(23, "0000100"),
    Code(24, "0101000"), Code(25, "0101011"), Code(26, "0010011"), Code(27, "0100100"),
    Code(28, "0011000"), Code(29, "00000010"), Code(30, "00000011"), Code(31, "00011010"),
    Code(32, "00011011"), Code(33, "00010010"), Code(34, "00010011"), Code(35, "00010100"),
    Code(36, "00010101"), Code(37, "00010110"), Code(38, "00010111"), Code(39, "00101000"),
    Code(40, "00101001"), Code(41, "00101010"), Code(42, "00101011"), Code(43, "00101100"),
    Code(44, "00101101"), Code(45, "00000100"), Code(46, "00000101"), Code(47, "00001010"),
    Code(48, "00001011"), Code(49, "01010010"), Code(50, "01010011"), Code(51, "01010100"),
    Code(52, "01010101"), Code(53, "00100100"), Code(54, "00100101"), Code(55, "01011000"),
    Code(56, "01011001"), Code(57, "01011010"), Code(58, "01011011"), Code(59, "01001010"),
    Code(60, "01001011"), Code(61, "00110010"), Code(62, "00110011"), Code(63, "00110100"),
    // White make-up codes, runs 64 .. 1728.
    Code(64, "11011"), Code(128, "10010"), Code(192, "010111"), Code(256, "0110111"),
    Code(320, "00110110"), Code(384, "00110111"), Code(448, "01100100"), Code(512, "01100101"),
    Code(576, "01101000"), Code(640, "01100111"), Code(704, "011001100"),
    Code(768, "011001101"), Code(832, "011010010"), Code(896, "011010011"),
    Code(960, "011010100"), Code(1024, "011010101"), Code(1088, "011010110"),
    Code(1152, "011010111"), Code(1216, "011011000"), Code(1280, "011011001"),
    Code(1344, "011011010"), Code(1408, "011011011"), Code(1472, "010011000"),
    Code(1536, "010011001"), Code(1600, "010011010"), Code(1664, "011000"),
    Code(1728, "010011011"),
    // Extended make-up codes, runs 1792 .. 2560 (the same for both colours).
    Code(1792, "00000001000"), Code(1856, "00000001100"), Code(1920, "00000001101"),
    Code(1984, "000000010010"), Code(2048, "000000010011"), Code(2112, "000000010100"),
    Code(2176, "000000010101"), Code(2240, "000000010110"), Code(2304, "000000010111"),
    Code(2368, "000000011100"), Code(2432, "000000011101"), Code(2496, "000000011110"),
    Code(2560, "000000011111"),
    // White end of line: the 12-bit EOL.
    Code(kMHEndOfLine, "000000000001"),

    // Black terminating codes, runs 0 .. 63.
    Code(0, "0000110111"), Code(1, "010"), Code(2, "11"), Code(3, "10"),
    Code(4, "011"), Code(5, "0011"), Code(6, "0010"), Code(7, "00011"),
    Code(8, "000101"), Code(9, "000100"), Code(10, "0000100"), Code(11, "0000101"),
    Code(12, "0000111"), Code(13, "00000100"), Code(14, "00000111"), Code(15, "000011000"),
    Code(16, "0000010111"), Code(17, "0000011000"), Code(18, "0000001000"),
    Code(19, "00001100111"), Code(20, "00001101000"), Code(21, "00001101100"),
    Code(22, "00000110111"), Code(23, "00000101000"), Code(24, "00000010111"),
    Code(25, "00000011000"), Code(26, "000011001010"), Code(27, "000011001011"),
    Code(28, "000011001100"), Code(29, "000011001101"), Code(30, "000001101000"),
    Code(31, "000001101001"), Code(32, "000001101010"), Code(33, "000001101011"),
    Code(34, "000011010010"), Code(35, "000011010011"), Code(36, "000011010100"),
    Code(37, "000011010101"), Code(38, "000011010110"), Code(39, "000011010111"),
    Code(40, "000001101100"), Code(41, "000001101101"), Code(42, "000011011010"),
    Code(43, "000011011011"), Code(44, "000001010100"), Code(45, "000001010101"),
    Code(46, "000001010110"), Code(47, "000001010111"), Code(48, "000001100100"),
    Code(49, "000001100101"), Code(50, "000001010010"), Code(51, "000001010011"),
    Code(52, "000000100100"), Code(53, "000000110111"), Code(54, "000000111000"),
    Code(55, "000000100111"), Code(56, "000000101000"), Code(57, "000001011000"),
    Code(58, "000001011001"), Code(59, "000000101011"), Code(60, "000000101100"),
    Code(61, "000001011010"), Code(62, "000001100110"), Code(63, "000001100111"),
    // Black make-up codes, runs 64 .. 1728.
    Code(64, "0000001111"), Code(128, "000011001000"), Code(192, "000011001001"),
    Code(256, "000001011011"), Code(320, "000000110011"), Code(384, "000000110100"),
    Code(448, "000000110101"), Code(512, "0000001101100"), Code(576, "0000001101101"),
    Code(640, "0000001001010"), Code(704, "0000001001011"), Code(768, "0000001001100"),
    Code(832, "0000001001101"), Code(896, "0000001110010"), Code(960, "0000001110011"),
    Code(1024, "0000001110100"), Code(1088, "0000001110101"), Code(1152, "0000001110110"),
    Code(1216, "0000001110111"), Code(1280, "0000001010010"), Code(1344, "0000001010011"),
    Code(1408, "0000001010100"), Code(1472, "0000001010101"), Code(1536, "0000001011010"),
    Code(1600, "0000001011011"), Code(1664, "0000001100100"), Code(1728, "0000001100101"),
    // Extended make-up codes again.
    Code(1792, "00000001000"), Code(1856, "00000001100"), Code(1920, "00000001101"),
    Code(1984, "000000010010"), Code(2048, "000000010011"), Code(2112, "000000010100"),
    Code(2176, "000000010101"), Code(2240, "000000010110"), Code(2304, "000000010111"),
    Code(2368, "000000011100"), Code(2432, "000000011101"), Code(2496, "000000011110"),
    Code(2560, "000000011111"),
    // Black end of line: eleven 0 bits, so that in black they end the line
    // where the 12-bit EOL cannot be told from the zeros before its 1.
    Code(kMHEndOfLine, "00000000000"),
};

namespace {

constexpr int kHalf = kMHCodeCount / 2;        // entries per colour
constexpr int kFirstExtended = 91;             // first extended make-up entry of a half
constexpr int kMaxCodeBits = 13;
constexpr uint32_t kBlackRunPixel = kBmpBlack;
// Runs of one line never need the extended make-up codes.
static_assert(63 + kMHLineWidth / 64 < kFirstExtended, "make-up codes cover a line");

std::once_flag g_decodeTableOnce;

// The code at the start of every 13-bit window: the one slot of the lookup
// that the window's first 2 .. 13 bits hit with exactly that many bits. Each
// half is prefix-free, so at most one length can hit, and a decoder that
// reads one bit at a time and looks up after every bit stops at that same
// code; with this table it takes one lookup per code instead of one per bit.
// The end of line is stored with length 0 like a window without a code, so
// that every way out of the decoding loop is one test.
struct MHWindowCode {
  uint16_t run;    // kMHEndOfLine for the end of line
  uint8_t length;  // 0: no code begins in the 13 bits, or the end of line
};
MHWindowCode g_windowCodes[2][kMHLookupSlots];

}  // namespace

MHCode MHDecodeTable[2 * kMHLookupSlots];

void MHBuildDecodeTable() {
  // Two threads may parse their first document at once: one builds, the
  // other waits until the table is complete.
  std::call_once(g_decodeTableOnce, [] {
    std::memset(MHDecodeTable, 0, sizeof(MHDecodeTable));
    for (int colour = 0; colour < 2; ++colour) {
      for (int i = 0; i < kHalf; ++i) {
        const MHCode& c = MHCodeTable[colour * kHalf + i];
        MHDecodeTable[colour * kMHLookupSlots + c.code] = c;
      }
      for (unsigned window = 0; window < unsigned(kMHLookupSlots); ++window) {
        MHWindowCode found = {0, 0};
        for (unsigned length = 2; length <= unsigned(kMaxCodeBits); ++length) {
          const MHCode& slot = MHDecodeTable[colour * kMHLookupSlots + (window & ((1u << length) - 1))];
          if (slot.length == length) {
            found = {slot.run, uint8_t(slot.run == kMHEndOfLine ? 0 : length)};
            break;
          }
        }
        g_windowCodes[colour][window] = found;
      }
    }
  });
}

int MHLookup(unsigned bits, int colour, unsigned length) {
  if ((colour != 0 && colour != 1) || bits >= unsigned(kMHLookupSlots)) return -1;
  MHBuildDecodeTable();
  const MHCode& slot = MHDecodeTable[colour * kMHLookupSlots + bits];
  if (slot.length == 0 || slot.length != length) return -1;
  return slot.run;
}

int MHGetBit(const uint8_t* data, int bitIndex) {
  if (data == nullptr || bitIndex < 0) return 0;
  return (data[bitIndex >> 3] >> (bitIndex & 7)) & 1;
}

// ---------------------------------------------------------------------------
// Decoding one line
// ---------------------------------------------------------------------------

namespace {

// n >= 1 black pixels from p. Most black runs of a busy page are a pixel or
// three long, so those are three stores that may overlap, with no loop
// whose end the processor would have to guess; longer ones are written four
// at a time, the last four overlapping the ones before.
inline void FillBlack(uint32_t* p, int64_t n) {
  if (n < 4) {
    p[0] = kBlackRunPixel;
    p[n >> 1] = kBlackRunPixel;
    p[n - 1] = kBlackRunPixel;
    return;
  }
  typedef uint32_t Four __attribute__((vector_size(16)));
  const Four black = {kBlackRunPixel, kBlackRunPixel, kBlackRunPixel, kBlackRunPixel};
  for (int64_t i = 0; i < n - 4; i += 4) std::memcpy(p + i, &black, sizeof black);
  std::memcpy(p + n - 4, &black, sizeof black);
}

void PaintBlack(uint32_t* const* rows, int rowCount, int width, int64_t x, int64_t run) {
  if (x >= width || run <= 0) return;
  int64_t end = x + run < width ? x + run : width;
  for (int i = 0; i < rowCount; ++i) FillBlack(rows[i] + x, end - x);
}

// The unknown-code diagnostic: the bits read, first one first, then the colour.
void ReportUnknownCode(unsigned bits, int colour) {
  char text[kMaxCodeBits + 1];
  for (int i = 0; i < kMaxCodeBits; ++i) text[i] = ((bits >> i) & 1) ? '1' : '0';
  text[kMaxCodeBits] = '\0';
  std::printf("%s, pixel=%d, unknown code, break\n", text, colour);
}

}  // namespace

int MHDecodeLine(Bmp* page, int line, const uint8_t* data, int length, int doubled) {
  MHBuildDecodeTable();
  uint32_t* rows[2];
  int rowCount = 0;
  int width = 0;
  if (page != nullptr && page->pixels != nullptr && line >= 0) {
    width = page->width;
    int64_t first = doubled ? int64_t{line} * 2 : line;
    for (int64_t r = first; r < first + (doubled ? 2 : 1); ++r) {
      if (r < page->height) rows[rowCount++] = BmpGetRow(page, int(r));
    }
  }
  if (data == nullptr || length <= 0) return 1;

  int colour = 0;     // 0 white, 1 black
  int64_t x = 0;      // runs are not checked against the width
  const uint8_t* next = data;
  const uint8_t* const end = data + length;
  uint64_t bits = 0;  // bits not yet used, the next one in bit 0
  int held = 0;       // how many of them came from the data
  int64_t left = int64_t{length} * 8;
  while (left > 0) {
    if (end - next >= 8) {
      // Eight bytes at once: the bytes that fit whole are taken, and what
      // sticks out above them is the next byte's low bits, which the next
      // refill ORs in again unchanged.
      uint64_t word;
      std::memcpy(&word, next, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      bits |= word << held;
      next += (63 - held) >> 3;
      held |= 56;
    } else {
      while (held <= 56 && next < end) {
        bits |= uint64_t(*next++) << held;
        held += 8;
      }
    }
    // A refill leaves at least 56 bits, or all there are: enough for four
    // codes of up to 13 bits before the next one.
    for (int k = 0; k < 4; ++k) {
      // Past the data the window holds zero bits; `left` says which are real.
      const unsigned window = unsigned(bits & (kMHLookupSlots - 1));
      const MHWindowCode code = g_windowCodes[colour][window];
      // Every way out in one test: length 0 (no code in the window, or the
      // end of line) wraps to the largest value, and a code that would need
      // bits the line does not have (also once none are left) is longer
      // than what is left.
      if (uint64_t(code.length) - 1 >= uint64_t(left)) {
        // Thirteen bits without a code; fewer left means the line simply ended.
        if (code.length == 0 && code.run != kMHEndOfLine && left >= kMaxCodeBits) {
          ReportUnknownCode(window, colour);
        }
        return 1;
      }
      bits >>= code.length;
      held -= code.length;
      left -= code.length;
      if (colour == 1) PaintBlack(rows, rowCount, width, x, code.run);
      x += code.run;
      if (code.run < 64) colour ^= 1;  // a terminating code ends the run
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

namespace {

// ORs `length` bits of `code` in at bit position bitPos, touching only the
// bytes the code reaches.
inline void PutBits(uint8_t* line, int bitPos, unsigned code, int length) {
  uint8_t* p = line + (bitPos >> 3);
  int shift = bitPos & 7;
  uint32_t v = uint32_t(code) << shift;
  int bytes = (shift + length + 7) >> 3;
  for (int i = 0; i < bytes; ++i) p[i] |= uint8_t(v >> (8 * i));
}

}  // namespace

int MHEncodeRun(uint8_t* line, int bitPos, int colour, int run) {
  if (line == nullptr || bitPos < 0 || (colour != 0 && colour != 1) || run < 0 ||
      run > kMHLineWidth) {
    return bitPos;
  }
  const MHCode* half = MHCodeTable + colour * kHalf;
  for (;;) {
    // The largest code run not above what remains: a make-up code while 64
    // or more remain (a remainder of 0 still gets its terminating code).
    int index = run < 64 ? run : 63 + run / 64;
    const MHCode& c = half[index];
    PutBits(line, bitPos, c.code, c.length);
    bitPos += c.length;
    run -= c.run;
    if (c.run < 64) return bitPos;
  }
}

static_assert(kMHLineWidth == kFaxLineWidth, "the codec codes fax lines");

int MHEncodeLine(const uint32_t* row, int width, uint8_t* out, int outSize) {
  if (row == nullptr) return -1;
  // The row as a fax line first, then coded from its bits.
  uint64_t line[kFaxLineWords];
  FaxLineFromPixels(row, width, line);
  return MHEncodeBits(line, out, outSize);
}

int MHEncodeBits(const uint64_t* mask, uint8_t* out, int outSize) {
  if (mask == nullptr || out == nullptr || outSize < kMHMaxLineBytes) return -1;
  std::memset(out, 0, size_t(outSize));
  // The line's bits are turned into the mask of its colour changes: bit x is
  // set where pixel x differs from pixel x - 1 (the pixel before the first
  // counting as white). The runs are the distances between the set bits,
  // found a count of trailing zeros each instead of a test per pixel.
  if (!FaxLineHasInk(mask)) return 0;  // an all-white line is not coded

  // Codes collect in a 64-bit accumulator whose whole bytes leave it after
  // every run (at most two codes of 13 bits beside 7 bits left over): while
  // eight bytes of room remain, by one store of eight bytes, the ones past
  // the whole bytes being rewritten by the next store or the last flush.
  uint8_t* to = out;
  uint8_t* const roomy = out + outSize - 8;
  uint64_t pending = 0;
  int pendingBits = 0;
  auto put = [&](const MHCode& c) {
    pending |= uint64_t(c.code) << pendingBits;
    pendingBits += c.length;
  };
  auto putRun = [&](int colour, int run) {
    const MHCode* half = MHCodeTable + colour * kHalf;
    if (run >= 64) {
      put(half[63 + run / 64]);  // the largest make-up code not above the run
      run %= 64;
    }
    put(half[run]);
    const int whole = pendingBits >> 3;
    if (to <= roomy) {
      uint64_t eight = pending;
      if constexpr (std::endian::native == std::endian::big) eight = __builtin_bswap64(eight);
      std::memcpy(to, &eight, 8);
    } else {
      for (int i = 0; i < whole; ++i) to[i] = uint8_t(pending >> (8 * i));
    }
    to += whole;
    pending >>= 8 * whole;
    pendingBits &= 7;
  };

  // A black first pixel is a change at 0 and gives the white run 0 first,
  // as T.4 wants.
  int colour = 0;
  int start = 0;
  uint64_t before = 0;  // the last pixel of the previous word
  for (int w = 0; w < kFaxLineWords; ++w) {
    uint64_t changes = mask[w] ^ ((mask[w] << 1) | before);
    before = mask[w] >> 63;
    while (changes != 0) {
      const int x = w * 64 + std::countr_zero(changes);
      changes &= changes - 1;
      putRun(colour, x - start);
      start = x;
      colour ^= 1;
    }
  }
  putRun(colour, kMHLineWidth - start);
  for (; pendingBits > 0; pendingBits -= 8, pending >>= 8) *to++ = uint8_t(pending);
  return int(to - out);
}

// ---------------------------------------------------------------------------
// Reading SFF
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t kPageHeaderType = 254;
constexpr int kMinLineLength = 1728;
constexpr int kMaxLineLength = 2432;
constexpr int kMaxShortRecord = 216;
constexpr int kMaxEmptyLines = 37;  // one record byte 217 .. 253
constexpr uint8_t kSFFVersion = 1;
constexpr uint16_t kFirstPageOffset = kSFFDocumentHeaderSize + kSFFCreatorSize;

inline uint32_t Read16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Walks the line records of one page. The count is 64-bit: empty-line bytes
// count 37 lines each, and a count that wrapped would paint late lines over
// the top rows of the page.
const uint8_t* WalkPage(Bmp* page, const uint8_t* data, uint64_t size, int doubled,
                        int64_t* lineCount) {
  int64_t lines = 0;
  const uint8_t* p = data;
  uint64_t remaining = data != nullptr ? size : 0;
  auto decode = [&](const uint8_t* code, uint32_t length) {
    int line = lines < INT32_MAX ? int(lines) : INT32_MAX;  // rows that far down do not exist
    MHDecodeLine(page, line, code, int(length), doubled);
    ++lines;
  };
  while (remaining > 0) {
    const uint8_t type = p[0];
    if (type == 0) {  // long form: 2-byte length, then the code
      if (remaining < 3) break;
      uint32_t length = Read16(p + 1);
      if (length > remaining - 3) break;
      decode(p + 3, length);
      p += 3 + length;
      remaining -= 3 + uint64_t{length};
    } else if (type <= kMaxShortRecord) {
      if (type > remaining - 1) break;
      decode(p + 1, type);
      p += 1 + type;
      remaining -= 1 + uint64_t{type};
    } else if (type < kPageHeaderType) {
      lines += type - kMaxShortRecord;
      ++p;
      --remaining;
    } else if (type == kPageHeaderType) {
      break;  // the next page header or the end record
    } else {  // 255: a line the sender failed to code, or user information
      if (remaining < 2) break;
      uint32_t n = p[1];
      if (2 + uint64_t{n} > remaining) break;
      if (n == 0) ++lines;
      p += 2 + n;
      remaining -= 2 + uint64_t{n};
    }
  }
  if (lineCount != nullptr) *lineCount = lines;
  return p;
}

}  // namespace

const uint8_t* SFFDecodePage(Bmp* page, const uint8_t* data, int size, uint16_t* lineCount,
                             int doubled) {
  int64_t lines = 0;
  const uint8_t* end = WalkPage(page, data, size > 0 ? uint64_t(size) : 0, doubled, &lines);
  if (lineCount != nullptr) *lineCount = uint16_t(lines);
  return end;
}

int SFFParse(Bmp** pages, const uint8_t* data, unsigned size, int* outOfMemory) {
  if (pages == nullptr || data == nullptr) return -1;
  MHBuildDecodeTable();
  if (outOfMemory != nullptr) *outOfMemory = 0;
  *pages = nullptr;
  if (size < kSFFDocumentHeaderSize || std::memcmp(data, "Sfff", 4) != 0 ||
      data[4] != kSFFVersion) {
    return -1;
  }
  uint64_t pos = Read16(data + 10);
  if (pos >= size || size - pos <= kSFFPageHeaderSize) return 0;

  Bmp* array = nullptr;
  int count = 0;
  for (;;) {
    // More than one page header's worth of bytes remains here.
    const uint8_t* header = data + pos;
    const uint64_t remaining = size - pos;
    const uint32_t headerLength = header[1];
    const uint8_t verticalResolution = header[2];
    if (headerLength == 0 || verticalResolution == 255 || header[3] != 0 || header[4] != 0) break;
    uint32_t lineLength = Read16(header + 6);
    if (lineLength < kMinLineLength) lineLength = kMinLineLength;
    if (lineLength > kMaxLineLength) break;
    const uint64_t start = 2 + uint64_t{headerLength};
    if (start >= remaining) break;
    const uint8_t* records = header + start;
    const uint64_t recordBytes = remaining - start;

    // Count first, so the bitmap is allocated once at its final height.
    int64_t lines = 0;
    WalkPage(nullptr, records, recordBytes, 0, &lines);
    const int width = int((lineLength + 7) & ~7u);
    const bool normal = verticalResolution == 0;
    // An A4 page's rows at fine resolution, up to 7 % more; a normal page's
    // lines each fill two rows.
    const int64_t minimum = int64_t{width} * (normal ? 1146 : 2292) / 1728;
    const int64_t maximum = minimum * 107 / 100;
    if (lines < minimum) lines = minimum;
    if (lines > maximum) lines = maximum;
    const int height = int(normal ? lines * 2 : lines);

    auto* grown = static_cast<Bmp*>(std::realloc(array, sizeof(Bmp) * (size_t(count) + 1)));
    if (grown == nullptr) {
      if (outOfMemory != nullptr) *outOfMemory = 1;
      break;
    }
    array = grown;
    if (!BmpInit(&array[count], width, height, kBmpWhite)) {
      if (outOfMemory != nullptr) *outOfMemory = 1;
      break;
    }
    const uint8_t* end = WalkPage(&array[count], records, recordBytes, normal ? 1 : 0, nullptr);
    ++count;
    pos = uint64_t(end - data);
    if (size - pos <= kSFFPageHeaderSize) break;
  }
  if (count == 0) {
    std::free(array);
    array = nullptr;
  }
  *pages = array;
  return count;
}

// ---------------------------------------------------------------------------
// Writing SFF
// ---------------------------------------------------------------------------

namespace {

void Append8(MemBuf* buf, uint8_t v) { MemBufAppend(buf, &v, 1); }

void Append16(MemBuf* buf, uint32_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  MemBufAppend(buf, b, 2);
}

void Append32(MemBuf* buf, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  MemBufAppend(buf, b, 4);
}

// Overwrites a 32-bit field already in the buffer.
void Patch32(MemBuf* buf, uint64_t at, uint32_t v) {
  if (buf->failed || at + 4 > buf->used) return;
  for (int i = 0; i < 4; ++i) buf->data[at + i] = uint8_t(v >> (8 * i));
}

constexpr uint64_t kPreviousPageField = 10;
constexpr uint64_t kNextPageField = 14;

// The page header's fields up to the page length; the two link fields follow.
void AppendPageHeaderStart(MemBuf* buf, uint8_t headerLength, uint32_t pageLength) {
  Append8(buf, kPageHeaderType);
  Append8(buf, headerLength);
  Append8(buf, 1);  // vertical resolution: fine
  Append8(buf, 0);  // horizontal resolution: 203 dots per inch
  Append8(buf, 0);  // coding: Modified Huffman
  Append8(buf, 0);  // reserved
  Append16(buf, kMHLineWidth);
  Append16(buf, pageLength & 0xFFFF);
}

void AppendEndRecord(MemBuf* buf, uint32_t nextPage) {
  AppendPageHeaderStart(buf, 0, 0);
  Append32(buf, 0);
  Append32(buf, nextPage);
}

// One page header (both link fields 0) and the line records of `height`
// lines, line y coded by code(y, buffer) into a line buffer: its byte count,
// 0 for an all-white line, below 0 when it cannot be coded.
template <typename Code>
bool AppendPageLines(MemBuf* buf, int height, Code code, const char* module) {
  AppendPageHeaderStart(buf, kSFFPageHeaderSize - 2, uint32_t(height));
  Append32(buf, 0);
  Append32(buf, 0);

  uint8_t line[kMHLineWidth];
  // White lines go out as soon as 37 of them fill one record byte. Readers
  // size a page by the lines they count, and some skip a page without line
  // records altogether, so a blank page or one with a few lines at its top
  // must still carry its white lines. Only a last run of fewer than 37 is
  // dropped; the page length field still counts it.
  int pendingEmpty = 0;
  for (int y = 0; y < height; ++y) {
    int length = code(y, line);
    if (length < 0) {
      LogPrintf("%s: line %d cannot be coded", module, y);
      return false;
    }
    if (length == 0) {
      if (++pendingEmpty == kMaxEmptyLines) {
        Append8(buf, uint8_t(kMaxShortRecord + kMaxEmptyLines));
        pendingEmpty = 0;
      }
      continue;
    }
    if (pendingEmpty > 0) {
      Append8(buf, uint8_t(kMaxShortRecord + pendingEmpty));
      pendingEmpty = 0;
    }
    if (length <= kMaxShortRecord) {
      Append8(buf, uint8_t(length));
    } else {
      Append8(buf, 0);
      Append16(buf, uint32_t(length));
    }
    MemBufAppend(buf, line, uint32_t(length));
  }
  return true;
}

// A page bitmap's page header and line records.
bool AppendPage(MemBuf* buf, const Bmp* page) {
  static const char module[] = "SFFBuild";
  if (page->pixels == nullptr) {
    LogPrintf("%s: page without pixels", module);
    return false;
  }
  return AppendPageLines(
      buf, page->height,
      [page](int y, uint8_t* line) { return MHEncodeLine(BmpGetRow(page, y), page->width, line, kMHLineWidth); },
      module);
}

// The 20-byte document header and the creator text, for `count` pages.
void AppendDocumentStart(MemBuf* buf, int count) {
  Append8(buf, 'S');
  Append8(buf, 'f');
  Append8(buf, 'f');
  Append8(buf, 'f');
  Append8(buf, kSFFVersion);
  Append8(buf, 0);                                     // reserved
  Append16(buf, 0);                                    // user information
  Append16(buf, count > 0 ? uint32_t(count) & 0xFFFF : 0);
  Append16(buf, kFirstPageOffset);
  Append32(buf, 0);                                    // last page header
  Append32(buf, 0);                                    // document end
  static const uint8_t creator[kSFFCreatorSize] = {};
  MemBufAppend(buf, creator, sizeof(creator));
}

// Hands the buffer's bytes over, or frees them when the build is incomplete.
uint8_t* Finish(MemBuf* buf, bool complete, int* size, const char* module) {
  if (complete && buf->failed) LogPrintf("%s: out of memory error", module);
  if (!complete || buf->failed || buf->used > uint32_t(INT32_MAX)) {
    MemBufFree(buf);
    return nullptr;
  }
  if (size != nullptr) *size = int(buf->used);
  return buf->data;
}

}  // namespace

uint8_t* SFFBuildPage(Bmp* page, int* size) {
  MemBuf buf;
  MemBufInit(&buf);
  bool complete = true;
  if (page == nullptr) {
    AppendEndRecord(&buf, 0);
  } else {
    complete = AppendPage(&buf, page);
  }
  return Finish(&buf, complete, size, "SFFBuildPage");
}

uint8_t* SFFBuild(Bmp* pages, int count, int* size) {
  if (pages == nullptr) return nullptr;
  MemBuf doc;
  MemBufInit(&doc);
  AppendDocumentStart(&doc, count);

  bool complete = true;
  int64_t previousHeader = -1;
  for (int i = 0; i < count && complete; ++i) {
    const uint64_t header = doc.used;
    // Each page header points at the next one, which starts right here.
    if (previousHeader >= 0) Patch32(&doc, uint64_t(previousHeader) + kNextPageField, doc.used);
    complete = AppendPage(&doc, &pages[i]);
    if (i == 0) Patch32(&doc, header + kPreviousPageField, 1);
    previousHeader = int64_t(header);
  }
  if (previousHeader >= 0) Patch32(&doc, uint64_t(previousHeader) + kNextPageField, doc.used);
  AppendEndRecord(&doc, 1);
  return Finish(&doc, complete, size, "SFFBuild");
}

int SFFWrite(const char* path, Bmp* pages, int count) {
  if (path == nullptr || pages == nullptr || count <= 0) return 0;
  int size = 0;
  uint8_t* doc = SFFBuild(pages, count, &size);
  if (doc == nullptr) return 0;
  // The document reaches the name whole or not at all: no half-written fax
  // can be taken for a whole one.
  const BOOL ok = PlatformWriteOutput(path, doc, size_t(size));
  std::free(doc);
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Writing SFF page by page
// ---------------------------------------------------------------------------

struct SFFStream {
  FILE* file;
  uint64_t position;  // of the next byte: where the next page header starts
  int pages;          // written so far
  bool ok;
};

namespace {

// Writes the buffer's bytes and frees it; false when a byte did not arrive.
bool PutBuffer(SFFStream* sff, MemBuf* buf) {
  const bool whole = !buf->failed && (buf->used == 0 || std::fwrite(buf->data, 1, buf->used, sff->file) == buf->used);
  if (whole) sff->position += buf->used;
  MemBufFree(buf);
  return whole;
}

}  // namespace

SFFStream* SFFStreamBegin(FILE* file, int pageCount) {
  if (file == nullptr) return nullptr;
  auto* sff = static_cast<SFFStream*>(std::calloc(1, sizeof(SFFStream)));
  if (sff == nullptr) return nullptr;
  sff->file = file;
  MemBuf buf;
  MemBufInit(&buf);
  AppendDocumentStart(&buf, pageCount);
  sff->ok = PutBuffer(sff, &buf);
  return sff;
}

int SFFStreamPage(SFFStream* sff, const FaxLines* page) {
  if (sff == nullptr || !sff->ok) return 0;
  if (page == nullptr || page->bits == nullptr || page->rows <= 0) {
    sff->ok = false;
    return 0;
  }
  // The page is built whole before it is written, so its header can point
  // past its own end at the next one, as SFFBuild's headers point.
  MemBuf buf;
  MemBufInit(&buf);
  const bool coded = AppendPageLines(
      &buf, page->rows,
      [page](int y, uint8_t* line) { return MHEncodeBits(FaxLinesRow(page, y), line, kMHLineWidth); },
      "SFFStreamPage");
  if (sff->pages == 0) Patch32(&buf, kPreviousPageField, 1);
  Patch32(&buf, kNextPageField, uint32_t(sff->position + buf.used));
  if (buf.failed) LogPrintf("SFFStreamPage: out of memory error");
  sff->ok = coded && PutBuffer(sff, &buf);
  if (!coded) MemBufFree(&buf);
  sff->pages += 1;
  return sff->ok ? 1 : 0;
}

int SFFStreamEnd(SFFStream* sff) {
  if (sff == nullptr) return 0;
  if (sff->ok) {
    MemBuf buf;
    MemBufInit(&buf);
    AppendEndRecord(&buf, 1);
    sff->ok = PutBuffer(sff, &buf);
  }
  const int ok = sff->ok ? 1 : 0;
  std::free(sff);
  return ok;
}
