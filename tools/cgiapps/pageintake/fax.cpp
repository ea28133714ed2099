// Fax document conversion. Every document becomes a page set first (TIFF
// through the TIFF reader and a temporary file, SFF through the SFF parser,
// PDF through the outside converter when one is bound), and every output is
// written from that page set. Failures are logged here; callers learn of
// them only through the result bits and the page count.
#include "fax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileutil.h"
#include "log.h"
#include "pdf.h"
#include "png.h"
#include "sff.h"
#include "strutil.h"
#include "tiffio.h"
#include "winfile.h"
#include "winmodule.h"
#include "wintime.h"

FaxConverterFunc FaxConverterEntry = nullptr;

namespace {

// A page set as the readers hand it over; released on every path.
struct PageSet {
  Bmp* pages = nullptr;
  int count = 0;
  PageSet() = default;
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;
  ~PageSet() { Reset(); }
  void Reset() {
    if (pages) {
      for (int i = 0; i < count; ++i) BmpRelease(&pages[i]);
      free(pages);
    }
    pages = nullptr;
    count = 0;
  }
};

void SetCount(int* pageCount, int value) {
  if (pageCount) *pageCount = value;
}

// Writes the bytes to a new temporary file of that extension. 1 on success,
// with the name in name; a file that could not be written whole is removed.
int WriteTempFile(const uint8_t* data, int size, const char* extension, char* name,
                  uint32_t nameSize) {
  FILE* file = FileCreateTemp(name, nameSize, extension);
  if (!file) return 0;
  const bool written = fwrite(data, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
  const bool closed = fclose(file) == 0;
  if (written && closed) return 1;
  DeleteFileA(name);
  return 0;
}

void FitPages(PageSet& set) {
  for (int i = 0; i < set.count; ++i) BmpFit(&set.pages[i], kFaxPageWidth, kFaxPageHeight);
}

// Reads every page of a TIFF file into set, with the messages of a TIFF
// input. 1 when there are pages.
int ReadTIFFPages(const char* path, PageSet& set) {
  set.count = TIFFRead(&set.pages, path);
  if (set.count < 0) {
    set.pages = nullptr;
    set.count = 0;
    LogPrintf("fax error: bad TIFF format");
    return 0;
  }
  if (set.count == 0) {
    LogPrintf("fax error: can't parse TIFF content or no content");
    return 0;
  }
  return 1;
}

// The TIFF bytes as pages, through a temporary file deleted after reading.
int PagesFromTIFF(const uint8_t* data, int size, PageSet& set) {
  char temp[MAX_PATH];
  if (!WriteTempFile(data, size, "tif", temp, sizeof temp)) {
    LogPrintf("fax error: can't create temporary file");
    return 0;
  }
  const int ok = ReadTIFFPages(temp, set);
  DeleteFileA(temp);
  return ok;
}

int PagesFromPDF(const uint8_t* data, int size, PageSet& set) {
  if (!FaxConverterEntry) {
    LogPrintf("fax error: no PDF support");
    return 0;
  }
  char pdfPath[MAX_PATH];
  if (!WriteTempFile(data, size, "pdf", pdfPath, sizeof pdfPath)) {
    LogPrintf("fax error: can't create temporary file");
    return 0;
  }
  char tiffPath[MAX_PATH];
  StrCopy(tiffPath, pdfPath, sizeof tiffPath);
  StrSetExtension(tiffPath, sizeof tiffPath, ".tif");
  const int rc = FaxConverterEntry(tiffPath, pdfPath, 200);
  DeleteFileA(pdfPath);
  if (rc != 0) {
    LogPrintf("fax error: can't convert PDF to TIFF (error %d)", rc);
    DeleteFileA(tiffPath);
    return 0;
  }
  const int ok = ReadTIFFPages(tiffPath, set);
  DeleteFileA(tiffPath);
  return ok;
}

// destPath with the output's extension, when the whole name fits a path
// buffer; otherwise 0 and the output is not written.
int OutputName(const char* destPath, const char* extension, char* name) {
  if (!destPath || !*destPath) return 0;
  if (StrCopy(name, destPath, MAX_PATH) >= MAX_PATH) return 0;
  return StrSetExtension(name, MAX_PATH, extension) < MAX_PATH;
}

// The overlay picture's path: the program's own with the extension ".png".
int OverlayPath(char* path) {
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  return StrSetExtension(path, MAX_PATH, ".png") < MAX_PATH;
}

// Dithered, overlaid pages of a TIFF file as an SFF document.
uint8_t* LoadTIFF(const char* path, int* size, int* pageCount) {
  PageSet set;
  set.count = TIFFRead(&set.pages, path);
  if (set.count <= 0) {
    if (set.count < 0) set.pages = nullptr;
    set.count = 0;
    return nullptr;
  }
  FaxApplyOverlay(set.pages, set.count);
  for (int i = 0; i < set.count; ++i) BmpDither(&set.pages[i]);
  // Not fitted first: the SFF writer codes 1728 pixels a line, so a wider
  // page loses its right part and a narrower one is filled with white.
  uint8_t* sff = SFFBuild(set.pages, set.count, size);
  SetCount(pageCount, set.count);
  return sff;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------

int FaxGetDataKind(const uint8_t* data) {
  if (!data) return FAX_KIND_OTHER;
  if (memcmp(data, "Sfff", 4) == 0) return FAX_KIND_SFF;
  if (memcmp(data, "MM\0*", 4) == 0 || memcmp(data, "II*\0", 4) == 0) return FAX_KIND_TIFF;
  return FAX_KIND_OTHER;
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

int FaxConvert(const uint8_t* data, int size, const char* destPath, int outputs, int* pageCount) {
  if (!data || size <= 0) {
    SetCount(pageCount, 0);
    return 0;
  }
  PageSet set;
  int outOfMemory = 0;
  const bool sffInput = size >= 4 && FaxGetDataKind(data) == FAX_KIND_SFF;
  int ok = 0;
  if (size >= 4 && FaxGetDataKind(data) == FAX_KIND_TIFF) {
    ok = PagesFromTIFF(data, size, set);
    if (ok) FitPages(set);
  } else if (sffInput) {
    set.count = SFFParse(&set.pages, data, static_cast<unsigned>(size), &outOfMemory);
    if (set.count < 0) {
      set.pages = nullptr;
      set.count = 0;
      LogPrintf("fax error: bad SFF format");
    } else if (set.count == 0) {
      LogPrintf("fax error: can't parse SFF content or no content");
    } else {
      ok = 1;
    }
  } else if (size >= 4 && memcmp(data, "%PDF", 4) == 0) {
    ok = PagesFromPDF(data, size, set);
    if (ok) FitPages(set);
  } else {
    LogPrintf("fax error: input is not TIFF, SFF or PDF");
  }
  if (!ok) {
    SetCount(pageCount, 0);
    return 0;
  }
  SetCount(pageCount, set.count);
  if (outOfMemory) {
    // A shortened fax must not pass for the whole one.
    LogPrintf("fax error: out of memory while reading the SFF pages, %d read", set.count);
  }
  const bool pagesWhole = !outOfMemory;

  int written = 0;
  char name[MAX_PATH];
  if ((outputs & FAX_OUTPUT_PDF) && pagesWhole && OutputName(destPath, ".pdf", name) &&
      PDFWrite(name, set.pages, set.count))
    written |= FAX_OUTPUT_PDF;
  if ((outputs & FAX_OUTPUT_TIFF) && pagesWhole && OutputName(destPath, ".tif", name) &&
      TIFFWrite(name, set.pages, set.count))
    written |= FAX_OUTPUT_TIFF;
  if ((outputs & FAX_OUTPUT_PNG) && pagesWhole && OutputName(destPath, ".png", name) &&
      PNGWriteFile(name, set.pages, kFaxPreviewWidth, kFaxPreviewHeight) == 1)
    written |= FAX_OUTPUT_PNG;
  if ((outputs & FAX_OUTPUT_SFF) && OutputName(destPath, ".sff", name)) {
    // SFF input is kept byte for byte; it is the whole document even when
    // its pages could not all be had.
    if (sffInput ? FileWriteAll(name, data, size) : pagesWhole && SFFWrite(name, set.pages, set.count))
      written |= FAX_OUTPUT_SFF;
  }
  return written;
}

uint8_t* FaxLoadTIFFFile(const char* path, int* size, int* pageCount) {
  SetCount(pageCount, 0);
  if (!FileExists(path)) {
    LogPrintf("error: can't open file '%s'", path ? path : "");
    return nullptr;
  }
  return LoadTIFF(path, size, pageCount);
}

uint8_t* FaxLoadTIFFData(const uint8_t* data, int size, int* sffSize, int* pageCount) {
  SetCount(pageCount, 0);
  if (!data || size < 0) return nullptr;
  char temp[MAX_PATH];
  if (!WriteTempFile(data, size, "tif", temp, sizeof temp)) {
    LogPrintf("fax error: can't create temporary file");
    return nullptr;
  }
  uint8_t* sff = nullptr;
  if (!FileExists(temp))
    LogPrintf("error: can't open file '%s'", temp);
  else
    sff = LoadTIFF(temp, sffSize, pageCount);
  DeleteFileA(temp);
  return sff;
}

int FaxApplyOverlay(Bmp* pages, int count) {
  if (!pages || count <= 0) return 0;
  char path[MAX_PATH];
  if (!OverlayPath(path) || !FileExists(path)) return 0;
  Bmp* picture = nullptr;
  if (PNGReadFile(&picture, path) != 1 || !picture) return 0;
  for (int i = 0; i < count; ++i) {
    Bmp* page = &pages[i];
    if (!page->pixels) continue;
    const int w = page->width < picture->width ? page->width : picture->width;
    const int h = page->height < picture->height ? page->height : picture->height;
    for (int y = 0; y < h; ++y) {
      uint8_t* dst = reinterpret_cast<uint8_t*>(BmpGetRow(page, y));
      const uint8_t* src = reinterpret_cast<const uint8_t*>(BmpGetRow(picture, y));
      for (int x = 0; x < w; ++x, dst += 4, src += 4) {
        const unsigned a = src[3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((dst[c] * (255 - a) + src[c] * a) / 255);
        dst[3] = 255;
      }
    }
  }
  BmpDelete(picture);
  return 1;
}

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

char* FaxGetTIFFDescription(const uint8_t* data, int size) {
  if (!data || size < 4 || FaxGetDataKind(data) != FAX_KIND_TIFF) return nullptr;
  char temp[MAX_PATH];
  if (!WriteTempFile(data, size, "tif", temp, sizeof temp)) return nullptr;
  PageSet set;
  set.count = TIFFRead(&set.pages, temp);
  DeleteFileA(temp);
  if (set.count <= 0) {
    set.pages = nullptr;
    set.count = 0;
    return nullptr;
  }
  size_t sum = 0;
  for (int i = 0; i < set.count; ++i)
    if (set.pages[i].description) sum += strlen(set.pages[i].description);
  if (sum == 0) return nullptr;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(set.count) + sum + 1));
  if (!text) return nullptr;
  char* p = text;
  for (int i = 0; i < set.count; ++i) {
    if (i > 0) *p++ = ' ';
    if (const char* d = set.pages[i].description) {
      const size_t n = strlen(d);
      memcpy(p, d, n);
      p += n;
    }
  }
  *p = '\0';
  return text;
}

uint8_t* FaxReadTIFFFile(const char* path, long* size, int* pageCount) {
  if (!FileExists(path)) {
    LogPrintf("error: can't open <%s>", path ? path : "");
    return nullptr;
  }
  {
    PageSet set;
    set.count = TIFFRead(&set.pages, path);
    if (set.count <= 0) {
      SetCount(pageCount, set.count);
      if (set.count < 0) set.pages = nullptr;
      set.count = 0;
      return nullptr;
    }
    SetCount(pageCount, set.count);
  }
  int32_t fileSize = 0;
  char* data = FileReadAll(path, &fileSize);
  if (size) *size = fileSize;
  return reinterpret_cast<uint8_t*>(data);
}

int FaxTIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight) {
  if (!FileExists(tiffPath)) {
    LogPrintf("error: can't open <%s>", tiffPath ? tiffPath : "");
    return 0;
  }
  PageSet set;
  const int rc = TIFFReadEx(&set.pages, tiffPath, 1, 1);
  if (rc <= 0) {
    set.pages = nullptr;
    LogPrintf("error: reading TIFF file <%s>: %d", tiffPath, rc);
    return 0;
  }
  set.count = rc;
  return PNGWriteFile(pngPath, set.pages, maxWidth, maxHeight) == 1;
}

int FaxTIFFToPDF(const char* tiffPath, const char* pdfPath) {
  if (!FileExists(tiffPath)) {
    LogPrintf("error: can't open <%s>", tiffPath ? tiffPath : "");
    return 0;
  }
  PageSet set;
  set.count = TIFFRead(&set.pages, tiffPath);
  if (set.count <= 0) {
    set.pages = nullptr;
    set.count = 0;
    return 0;
  }
  return PDFWrite(pdfPath, set.pages, set.count);
}

int FaxDrawPNG(HDC dc, int x, int y, const char* pngPath) {
  Bmp* picture = nullptr;
  if (PNGReadFile(&picture, pngPath) != 1) return 0;
  BmpBlitRect(dc, x, y, -1, -1, picture);
  BmpDelete(picture);
  return 1;
}

int FaxDrawPNGCentered(HDC dc, int x, int y, int width, int height, const char* pngPath) {
  Bmp* picture = nullptr;
  if (PNGReadFile(&picture, pngPath) != 1) return 0;
  int w = width, h = height;
  if (width > picture->width) {
    x += (width - picture->width) / 2;
    w = picture->width;
  }
  if (height > picture->height) {
    y += (height - picture->height) / 2;
    h = picture->height;
  }
  BmpBlitRect(dc, x, y, w, h, picture);
  BmpDelete(picture);
  return 1;
}

// ---------------------------------------------------------------------------
// Test drivers
// ---------------------------------------------------------------------------

int TestTIFFReadEx(const char* path) {
  printf("page count = %d\n", TIFFGetPageCount(path));
  const DWORD start = GetTickCount();
  int pagesRead = 0;
  int rc;
  for (int i = 1;; ++i) {
    Bmp* pages = nullptr;
    rc = TIFFReadEx(&pages, path, i, 1);
    if (rc <= 0) break;
    for (int k = 0; k < rc; ++k) BmpRelease(&pages[k]);
    free(pages);
    pagesRead += 1;
  }
  printf("TIFFReadEx(): %d\n", rc);
  printf("TIFFRead(%dx1) = %.3f\n", pagesRead, (GetTickCount() - start) / 1000.0);
  return 1;
}

void TestBmpFit(const char* path) {
  PageSet set;
  set.count = TIFFRead(&set.pages, path);
  if (set.count <= 0) {
    set.pages = nullptr;
    set.count = 0;
    return;
  }
  FitPages(set);
  char name[MAX_PATH];
  StrCopy(name, path, sizeof name);
  StrCat(name, ".fit.tif", sizeof name);
  TIFFWrite(name, set.pages, set.count);
  StrCopy(name, path, sizeof name);
  StrCat(name, ".fit.pdf", sizeof name);
  PDFWrite(name, set.pages, set.count);
}
