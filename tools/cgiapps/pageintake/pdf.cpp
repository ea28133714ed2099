// PDF 1.2 from page bitmaps, written as text lines and stream data in one
// pass. The byte offset of every object is kept in a borrowing StrList (the
// offset stands in the pointer slot) for the cross-reference table; offsets
// are counted in 64 bits from the bytes actually written, so they match the
// file even past 4 GiB, and a file that fails anywhere never reaches its name.
#include "pdf.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kivo_version.h"
#include "log.h"
#include "strlist.h"
#include "winoutput.h"
#include "wintime.h"
#include "wintimezone.h"

namespace {

constexpr size_t kLineBuffer = 1024;
// A cross-reference entry has ten digits for the offset; a file that grows
// past them cannot be described.
constexpr uint64_t kMaxXrefOffset = 9999999999ull;

// Formats as PDFPrintf does: the formatting is given one byte less than the
// buffer, so at most 1022 characters survive. Returns their number.
size_t FormatLine(char* buffer, const char* format, va_list args) {
  int n = std::vsnprintf(buffer, kLineBuffer - 1, format, args);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  return std::strlen(buffer);
}

// The output file with the position of the next byte and whether every
// write so far arrived whole.
struct PdfOut {
  FILE* file = nullptr;
  uint64_t position = 0;
  bool ok = true;
};

void Put(PdfOut& out, const void* data, size_t length) {
  if (!out.ok || length == 0) return;
  if (std::fwrite(data, 1, length, out.file) != length) {
    out.ok = false;
    return;
  }
  out.position += length;
}

// Fixed texts go through here as data: several of them hold '%'.
void PutText(PdfOut& out, const char* text) { Put(out, text, std::strlen(text)); }

__attribute__((format(printf, 2, 3))) void PutLine(PdfOut& out, const char* format, ...) {
  char buffer[kLineBuffer];
  va_list args;
  va_start(args, format);
  size_t length = FormatLine(buffer, format, args);
  va_end(args);
  Put(out, buffer, length);
}

// Records the offset of the object that starts at the current position.
void BeginObject(PdfOut& out, StrList& offsets, int64_t number) {
  if (!out.ok) return;
  // Offset 0 never occurs (the header comes first), so no offset is NULL.
  if (!StrListAdd(&offsets, reinterpret_cast<const char*>(static_cast<uintptr_t>(out.position)))) {
    out.ok = false;
    return;
  }
  PutLine(out, "%" PRId64 " 0 obj\r\n", number);
}

// "D:YYYYMMDDHHMMSS+hh'mm'" from the local clock and the zone's standard
// bias: summer time does not change the zone part.
void FormatCreationDate(char* buffer, size_t size) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  TIME_ZONE_INFORMATION zone;
  long bias = 0;
  if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID) bias = zone.Bias;
  long magnitude = bias < 0 ? -bias : bias;
  std::snprintf(buffer, size, "D:%04d%02d%02d%02d%02d%02d%s%02ld'%02ld'", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, bias < 0 ? "+" : "-",
                magnitude / 60, magnitude % 60);
}

// The eight pixels at p as one byte of a black-and-white image, the first
// pixel in the top bit, set for white (colour bytes not all zero). Each lane
// of the comparison keeps its own bit, and the lanes are ORed together.
inline uint8_t WhiteBits(const uint32_t* p) {
  typedef uint32_t Four __attribute__((vector_size(16)));
  Four a, b;
  std::memcpy(&a, p, sizeof a);
  std::memcpy(&b, p + 4, sizeof b);
  const Four high = {0x80, 0x40, 0x20, 0x10}, low = {0x08, 0x04, 0x02, 0x01};
  const Four bits = (((a & 0x00FFFFFFu) != 0u) & high) | (((b & 0x00FFFFFFu) != 0u) & low);
  return static_cast<uint8_t>(bits[0] | bits[1] | bits[2] | bits[3]);
}

// Everything before the images: header, information, catalog, page tree,
// the pages and their content streams. Only the page count decides it.
void WriteHead(PdfOut& out, StrList& offsets, int64_t n) {
  PutText(out, "%PDF-1.2\r\n");
  // A comment of high bytes tells transfer programs the file is binary.
  PutText(out, "%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");

  char date[64];
  FormatCreationDate(date, sizeof date);
  BeginObject(out, offsets, 1);
  PutLine(out, " << /Producer (KIVO Dialog Manager %d.%d.%d.%d)\r\n", KIVO_VERSION_MAJOR,
          KIVO_VERSION_MINOR, KIVO_VERSION_BUILD, KIVO_VERSION_REVISION);
  PutLine(out, "    /CreationDate (%s)\r\n", date);
  PutText(out, " >>\r\nendobj\r\n");

  BeginObject(out, offsets, 2);
  PutText(out, " << /Type /Catalog\r\n    /Pages 3 0 R\r\n");
  if (n > 1) PutText(out, "    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n");
  PutText(out, " >>\r\nendobj\r\n");

  BeginObject(out, offsets, 3);
  PutText(out, " << /Type /Pages\r\n");
  PutText(out, "    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n");
  PutLine(out, "    /Count %" PRId64 "\r\n", n);
  PutText(out, "    /Kids [\r\n");
  for (int64_t i = 0; i < n; ++i) PutLine(out, "     %" PRId64 " 0 R\r\n", 4 + i);
  PutText(out, "      ]\r\n >>\r\nendobj\r\n");

  for (int64_t i = 0; i < n; ++i) {
    BeginObject(out, offsets, 4 + i);
    PutText(out, " << /Type /Page\r\n    /Parent 3 0 R\r\n");
    PutLine(out, "    /Resources << /XObject << /Im%" PRId64 " %" PRId64 " 0 R >> >>\r\n", i,
            2 * n + 4 + i);
    PutText(out, "    /MediaBox [0 0 595.3 841.9]\r\n");
    PutLine(out, "    /Contents %" PRId64 " 0 R\r\n", n + 4 + i);
    PutText(out, " >>\r\nendobj\r\n");
  }

  for (int64_t i = 0; i < n; ++i) {
    char content[128];
    std::snprintf(content, sizeof content, "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im%" PRId64 " Do Q",
                  i);
    BeginObject(out, offsets, n + 4 + i);
    PutText(out, " <<\r\n");
    PutLine(out, "    /Length %zu\r\n", std::strlen(content));
    PutText(out, " >>\r\nstream\r\n");
    PutText(out, content);
    PutText(out, "\r\nendstream\r\nendobj\r\n");
  }
}

// The image object of page i: `length` compressed bytes of the kind's
// samples (0 black and white, 1 grey, 2 colour).
void WriteImage(PdfOut& out, StrList& offsets, int64_t n, int64_t i, int width, int height,
                int kind, const uint8_t* data, int length) {
  BeginObject(out, offsets, 2 * n + 4 + i);
  PutText(out, " << /Type /XObject\r\n    /Subtype /Image\r\n");
  PutLine(out, "    /Width %u\r\n    /Height %u\r\n", static_cast<unsigned>(width),
          static_cast<unsigned>(height));
  PutText(out, kind == 2 ? "    /ColorSpace /DeviceRGB\r\n" : "    /ColorSpace /DeviceGray\r\n");
  PutText(out, kind == 0 ? "    /BitsPerComponent 1\r\n" : "    /BitsPerComponent 8\r\n");
  PutText(out, "    /Filter /FlateDecode\r\n");
  PutLine(out, "    /Length %u\r\n", static_cast<unsigned>(length));
  PutText(out, " >>\r\nstream\r\n");
  Put(out, data, static_cast<size_t>(length));
  PutText(out, "\r\nendstream\r\nendobj\r\n");
}

// The cross-reference table and the trailer; false when an offset does not
// fit the table or a write failed (logged).
bool WriteTail(PdfOut& out, StrList& offsets, int64_t n, const char* path) {
  const uint64_t xref = out.position;
  const int64_t objects = 3 * n + 3;
  PutText(out, "xref\r\n");
  PutLine(out, "0 %" PRId64 "\r\n", objects + 1);
  PutText(out, "0000000000 65535 f\r\n");
  for (int64_t i = 0; i < StrListCount(&offsets) && out.ok; ++i) {
    uint64_t offset = reinterpret_cast<uintptr_t>(StrListGet(&offsets, static_cast<int>(i)));
    if (offset > kMaxXrefOffset) {
      LogPrintf("file write error: <%s> is too large for a PDF cross-reference", path);
      return false;
    }
    PutLine(out, "%010" PRIu64 " 00000 n\r\n", offset);
  }
  PutText(out, "trailer\r\n");
  PutLine(out, " << /Size %" PRId64 "\r\n", objects + 1);
  PutText(out, "    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n");
  PutLine(out, "%" PRIu64 "\r\n", xref);
  PutText(out, "%%EOF\r\n");
  if (!out.ok) LogPrintf("file write error: can't write <%s>", path);
  return out.ok;
}

bool WriteDocument(PdfOut& out, StrList& offsets, Bmp* pages, int count, const char* path) {
  const int64_t n = count;
  WriteHead(out, offsets, n);
  for (int64_t i = 0; i < n && out.ok; ++i) {
    Bmp* page = &pages[i];
    uint8_t* data = nullptr;
    int kind = 0;
    int length = PDFEncodeImage(&data, page, &kind);
    if (length <= 0) {
      LogPrintf("PDFWrite: can't encode page %d of <%s>", static_cast<int>(i + 1), path);
      return false;
    }
    WriteImage(out, offsets, n, i, page->width, page->height, kind, data, length);
    std::free(data);
  }
  return WriteTail(out, offsets, n, path);
}

// Compresses the samples (zlib format, level 6, which /FlateDecode reads)
// into a malloc'ed buffer in *data; frees the samples. The compressed
// length, or 0 (then *data is NULL).
int Compress(uint8_t* samples, size_t size, uint8_t** data) {
  *data = nullptr;
  uLongf compressedLength = compressBound(static_cast<uLong>(size));
  auto* compressed = samples == nullptr ? nullptr : static_cast<uint8_t*>(std::malloc(compressedLength));
  int rc = compressed == nullptr
               ? Z_MEM_ERROR
               : compress2(compressed, &compressedLength, samples, static_cast<uLong>(size), 6);
  std::free(samples);
  if (rc != Z_OK || compressedLength == 0 || compressedLength > static_cast<uLongf>(INT32_MAX)) {
    std::free(compressed);
    return 0;
  }
  *data = compressed;
  return static_cast<int>(compressedLength);
}

}  // namespace

int PDFPrintf(FILE* file, const char* format, ...) {
  char buffer[kLineBuffer];
  va_list args;
  va_start(args, format);
  size_t length = FormatLine(buffer, format, args);
  va_end(args);
  return static_cast<int>(std::fwrite(buffer, 1, length, file));
}

int PDFEncodeImage(uint8_t** data, Bmp* page, int* kind) {
  if (data == nullptr) return 0;
  *data = nullptr;
  if (page == nullptr || page->pixels == nullptr || page->width <= 0 || page->height <= 0)
    return 0;
  const int k = BmpClassify(page);
  if (kind != nullptr) *kind = k;
  const size_t width = static_cast<size_t>(page->width);
  const size_t height = static_cast<size_t>(page->height);
  const size_t rowBytes = k == 0 ? (width + 7) / 8 : k == 1 ? width : 3 * width;
  const size_t size = rowBytes * height;

  auto* samples = static_cast<uint8_t*>(std::calloc(size, 1));
  if (samples == nullptr) return 0;
  for (size_t y = 0; y < height; ++y) {
    const uint32_t* row = BmpGetRow(page, static_cast<int>(y));
    uint8_t* out = samples + y * rowBytes;
    if (k == 0) {
      // White is any pixel whose colour bytes are not all zero; alpha does
      // not count.
      size_t x = 0;
      for (; x + 8 <= width; x += 8) out[x >> 3] = WhiteBits(row + x);
      for (; x < width; ++x) {
        if (row[x] & 0x00FFFFFFu) out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
      }
    } else if (k == 1) {
      for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(row[x] >> 8);
    } else {
      for (size_t x = 0; x < width; ++x) {
        out[3 * x] = static_cast<uint8_t>(row[x] >> 16);
        out[3 * x + 1] = static_cast<uint8_t>(row[x] >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(row[x]);
      }
    }
  }

  return Compress(samples, size, data);
}

int PDFWrite(const char* path, Bmp* pages, int count) {
  if (path == nullptr || pages == nullptr || count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (pages[i].pixels == nullptr || pages[i].width <= 0 || pages[i].height <= 0) {
      LogPrintf("PDFWrite: page %d of <%s> has no pixels", i + 1, path);
      return 0;
    }
  }
  PlatformOutput* output = PlatformOutputBegin(path, 0);
  PdfOut out;
  out.file = output != nullptr ? PlatformOutputStream(output) : nullptr;
  if (out.file == nullptr) {
    PlatformOutputAbandon(output);
    LogPrintf("file write error: can't open <%s>", path);
    return 0;
  }
  StrList offsets;
  StrListInit(&offsets, StrListBorrow, 0);
  bool written = WriteDocument(out, offsets, pages, count, path);
  StrListClear(&offsets);
  if (!written) {
    PlatformOutputAbandon(output);
    return 0;
  }
  if (!PlatformOutputCommit(output)) {
    LogPrintf("file write error: can't write <%s>", path);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// A PDF of fax pages, page by page
// ---------------------------------------------------------------------------

struct PDFStream {
  PdfOut out;
  StrList offsets;
  int64_t pages;  // as announced
  int64_t next;   // the page the next image belongs to
  char path[MAX_PATH];
};

PDFStream* PDFStreamBegin(FILE* file, int pageCount, const char* path) {
  if (file == nullptr || pageCount <= 0) return nullptr;
  auto* pdf = new (std::nothrow) PDFStream;
  if (pdf == nullptr) return nullptr;
  pdf->out.file = file;
  StrListInit(&pdf->offsets, StrListBorrow, 0);
  pdf->pages = pageCount;
  pdf->next = 0;
  std::snprintf(pdf->path, sizeof pdf->path, "%s", path != nullptr ? path : "");
  WriteHead(pdf->out, pdf->offsets, pdf->pages);
  return pdf;
}

int PDFCompressLines(const FaxLines* page, uint8_t** data) {
  if (data == nullptr) return 0;
  *data = nullptr;
  if (page == nullptr || page->bits == nullptr || page->height <= 0) return 0;
  // The samples of a black-and-white image, a set bit white, as
  // PDFEncodeImage packs a page bitmap of these lines.
  const size_t size = size_t(kFaxLineBytes) * size_t(page->height);
  auto* samples = static_cast<uint8_t*>(std::malloc(size));
  if (samples != nullptr)
    for (int y = 0; y < page->height; ++y)
      FaxLineToBytes(FaxLinesRow(page, y), samples + size_t(y) * kFaxLineBytes, true);
  return Compress(samples, size, data);
}

int PDFStreamImage(PDFStream* pdf, int height, const uint8_t* data, int length) {
  if (pdf == nullptr || !pdf->out.ok) return 0;
  if (height <= 0 || pdf->next >= pdf->pages || data == nullptr || length <= 0) {
    if (length <= 0)
      LogPrintf("PDFWrite: can't encode page %d of <%s>", static_cast<int>(pdf->next + 1), pdf->path);
    pdf->out.ok = false;
    return 0;
  }
  WriteImage(pdf->out, pdf->offsets, pdf->pages, pdf->next, kFaxLineWidth, height, 0, data, length);
  pdf->next += 1;
  return pdf->out.ok ? 1 : 0;
}

int PDFStreamPage(PDFStream* pdf, const FaxLines* page) {
  if (pdf == nullptr || !pdf->out.ok) return 0;
  uint8_t* data = nullptr;
  const int length = PDFCompressLines(page, &data);
  const int written = PDFStreamImage(pdf, page != nullptr ? page->height : 0, data, length);
  std::free(data);
  return written;
}

int PDFStreamEnd(PDFStream* pdf) {
  if (pdf == nullptr) return 0;
  const bool ok = pdf->out.ok && pdf->next == pdf->pages &&
                  WriteTail(pdf->out, pdf->offsets, pdf->pages, pdf->path);
  StrListClear(&pdf->offsets);
  delete pdf;
  return ok ? 1 : 0;
}
