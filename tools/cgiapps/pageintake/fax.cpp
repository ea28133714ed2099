// Fax document conversion. Every document becomes a page set first (TIFF
// through the TIFF reader and a temporary file, SFF through the SFF parser,
// PDF through the outside converter when one is bound), and every output is
// written from that page set. Failures are logged here; callers learn of
// them only through the result bits and the page count. The report and the
// headline draw on page sets through the pages' device contexts.
#include "fax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "datetime.h"
#include "faxoutputs.h"
#include "fileutil.h"
#include "log.h"
#include "pdf.h"
#include "png.h"
#include "print.h"
#include "sff.h"
#include "strutil.h"
#include "sync.h"
#include "sysutil.h"
#include "tiffio.h"
#include "winfile.h"
#include "winlibrary.h"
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
  // Takes the result of a reader that filled `pages` (the readers leave it
  // NULL when they give no pages) and passes it on; below 0 is an error.
  int Keep(int n) {
    count = n > 0 ? n : 0;
    return n;
  }
  // Reads every page of a TIFF file. Returns the reader's count (below 0 for
  // an error); the set stays empty unless there are pages.
  int ReadTIFF(const char* path) {
    Reset();
    return Keep(TIFFRead(&pages, path));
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

// False when a page could not be fitted for lack of memory: it then keeps
// its own size, and the set is no longer a set of fax pages.
bool FitPages(PageSet& set) {
  bool fitted = true;
  for (int i = 0; i < set.count; ++i) {
    Bmp& page = set.pages[i];
    BmpFit(&page, kFaxPageWidth, kFaxPageHeight);
    fitted = fitted && page.width == kFaxPageWidth && page.height == kFaxPageHeight;
  }
  return fitted;
}

// Reads every page of a TIFF file into set, with the messages of a TIFF
// input. 1 when there are pages.
int ReadTIFFPages(const char* path, PageSet& set) {
  const int count = set.ReadTIFF(path);
  if (count < 0) {
    LogPrintf("fax error: bad TIFF format");
    return 0;
  }
  if (count == 0) {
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

// The two texts of a fax headline.
struct Headline {
  const char* left;
  const char* middle;
};

int StampHeadlines(PageSet& set, const Headline& headline);

// Dithered, overlaid pages of a TIFF file as an SFF document, with the
// headline drawn on them after the dither when one is given.
uint8_t* LoadTIFF(const char* path, int* size, int* pageCount, const Headline* headline = nullptr) {
  PageSet set;
  if (set.ReadTIFF(path) <= 0) return nullptr;
  if (headline)
    for (int i = 0; i < set.count; ++i) BmpCreateDC(&set.pages[i]);
  FaxApplyOverlay(set.pages, set.count);
  for (int i = 0; i < set.count; ++i) BmpDither(&set.pages[i]);
  if (headline && !StampHeadlines(set, *headline)) return nullptr;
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
    if (ok && !FitPages(set)) outOfMemory = 1;
  } else if (sffInput) {
    const int count =
        set.Keep(SFFParse(&set.pages, data, static_cast<unsigned>(size), &outOfMemory));
    if (count < 0) {
      LogPrintf("fax error: bad SFF format");
    } else if (count == 0) {
      LogPrintf("fax error: can't parse SFF content or no content");
    } else {
      ok = 1;
    }
  } else if (size >= 4 && memcmp(data, "%PDF", 4) == 0) {
    ok = PagesFromPDF(data, size, set);
    if (ok && !FitPages(set)) outOfMemory = 1;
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
    if (sffInput)
      LogPrintf("fax error: out of memory while reading the SFF pages, %d read", set.count);
    else
      LogPrintf("fax error: out of memory while fitting the %d pages to the fax page", set.count);
  }
  const bool pagesWhole = !outOfMemory;

  int written = 0;
  char name[MAX_PATH];
  if ((outputs & FAX_OUTPUT_PDF) && pagesWhole && FaxOutputName(destPath, ".pdf", name) &&
      PDFWrite(name, set.pages, set.count))
    written |= FAX_OUTPUT_PDF;
  if ((outputs & FAX_OUTPUT_TIFF) && pagesWhole && FaxOutputName(destPath, ".tif", name) &&
      TIFFWrite(name, set.pages, set.count))
    written |= FAX_OUTPUT_TIFF;
  if ((outputs & FAX_OUTPUT_PNG) && pagesWhole && FaxOutputName(destPath, ".png", name) &&
      PNGWriteFile(name, set.pages, kFaxPreviewWidth, kFaxPreviewHeight) == 1)
    written |= FAX_OUTPUT_PNG;
  if ((outputs & FAX_OUTPUT_SFF) && FaxOutputName(destPath, ".sff", name)) {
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

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

char* FaxGetTIFFDescription(const uint8_t* data, int size) {
  if (!data || size < 4 || FaxGetDataKind(data) != FAX_KIND_TIFF) return nullptr;
  char temp[MAX_PATH];
  if (!WriteTempFile(data, size, "tif", temp, sizeof temp)) return nullptr;
  PageSet set;
  const int count = set.ReadTIFF(temp);
  DeleteFileA(temp);
  if (count <= 0) return nullptr;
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
    const int count = set.ReadTIFF(path);
    if (count <= 0) {
      SetCount(pageCount, count);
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
  const int rc = set.Keep(TIFFReadEx(&set.pages, tiffPath, 1, 1));
  if (rc <= 0) {
    LogPrintf("error: reading TIFF file <%s>: %d", tiffPath, rc);
    return 0;
  }
  return PNGWriteFile(pngPath, set.pages, maxWidth, maxHeight) == 1;
}

int FaxTIFFToPDF(const char* tiffPath, const char* pdfPath) {
  if (!FileExists(tiffPath)) {
    LogPrintf("error: can't open <%s>", tiffPath ? tiffPath : "");
    return 0;
  }
  PageSet set;
  if (set.ReadTIFF(tiffPath) <= 0) return 0;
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
    PageSet set;
    rc = set.Keep(TIFFReadEx(&set.pages, path, i, 1));
    if (rc <= 0) break;
    pagesRead += 1;
  }
  printf("TIFFReadEx(): %d\n", rc);
  printf("TIFFRead(%dx1) = %.3f\n", pagesRead, (GetTickCount() - start) / 1000.0);
  return 1;
}

void TestBmpFit(const char* path) {
  PageSet set;
  if (set.ReadTIFF(path) <= 0) return;
  FitPages(set);
  char name[MAX_PATH];
  StrCopy(name, path, sizeof name);
  StrCat(name, ".fit.tif", sizeof name);
  TIFFWrite(name, set.pages, set.count);
  StrCopy(name, path, sizeof name);
  StrCat(name, ".fit.pdf", sizeof name);
  PDFWrite(name, set.pages, set.count);
}

// ---------------------------------------------------------------------------
// Conversion slots
// ---------------------------------------------------------------------------

FaxSlot FaxSlots[FAX_SLOT_COUNT];

namespace {

// Guards only the taking and freeing of slots. Made on first use as well as
// by FaxInit, so a slot call before FaxInit finds a lock and not garbage.
CRITICAL_SECTION g_slotLock;
std::once_flag g_slotLockMade;

CRITICAL_SECTION* SlotLock() {
  std::call_once(g_slotLockMade, [] { InitializeCriticalSection(&g_slotLock); });
  return &g_slotLock;
}

// The watchdog's reports name this module and these places.
constexpr const char* kSlotModule = ".\\fax";
constexpr int kLineAllocEnter = 64;
constexpr int kLineAllocFull = 73;
constexpr int kLineAllocTaken = 79;
constexpr int kLineFreeEnter = 91;
constexpr int kLineFreeLeave = 101;
constexpr uint32_t kSlotLockTimeoutMs = 30000;

FaxSlot* TakenSlot(unsigned index) {
  if (index >= FAX_SLOT_COUNT || !FaxSlots[index].used) return nullptr;
  return &FaxSlots[index];
}

// A taken slot with bytes in it, else NULL.
FaxSlot* FilledSlot(unsigned index) {
  FaxSlot* slot = TakenSlot(index);
  return slot && slot->data && slot->size > 0 ? slot : nullptr;
}

// Loads a converter library from the program's folder. NULL when the name
// does not fit a path or the platform refuses the file.
HMODULE LoadFromProgramFolder(const char* name) {
  char path[MAX_PATH];
  if (!SysGetModuleFolder(nullptr, path, sizeof path)) return nullptr;
  if (StrCat(path, name, sizeof path) >= sizeof path) return nullptr;
  return LoadLibraryA(path);
}

}  // namespace

int FaxInit() {
  SlotLock();
  memset(FaxSlots, 0, sizeof FaxSlots);
  FaxLoadConverter();
  if (FaxConverterEntry) LogPrintf("PDF support enabled");
  return 1;
}

void FaxExit() {}

int FaxLoadConverter() {
  // The program's own folder only: neither the working folder nor the
  // loader's search path may decide which code runs here.
  HMODULE module = LoadFromProgramFolder("tools/docraster.so");
  if (!module) module = LoadFromProgramFolder("docraster.so");
  if (!module) return 0;
  FARPROC entry = GetProcAddress(module, "docraster");
  if (!entry) {
    // None of its code will ever run.
    FreeLibrary(module);
    return 0;
  }
  FaxConverterEntry = reinterpret_cast<FaxConverterFunc>(entry);
  return 1;
}

int FaxSlotAlloc() {
  CRITICAL_SECTION* lock = SlotLock();
  // The watchdog has logged who holds the lock; the table stays untouched.
  if (!LockEnter(lock, kSlotLockTimeoutMs, kSlotModule, kLineAllocEnter)) return -1;
  for (int i = 0; i < FAX_SLOT_COUNT; ++i) {
    if (FaxSlots[i].used) continue;
    FaxSlots[i] = FaxSlot{};
    FaxSlots[i].used = 1;
    LockLeave(lock, kSlotModule, kLineAllocTaken);
    return i;
  }
  LockLeave(lock, kSlotModule, kLineAllocFull);
  LogPrintf("fax error: no resources available");
  return -1;
}

void FaxSlotFree(unsigned index) {
  if (!TakenSlot(index)) return;
  CRITICAL_SECTION* lock = SlotLock();
  if (!LockEnter(lock, kSlotLockTimeoutMs, kSlotModule, kLineFreeEnter)) return;
  FaxSlots[index].used = 0;
  free(FaxSlots[index].data);
  FaxSlots[index].data = nullptr;
  LockLeave(lock, kSlotModule, kLineFreeLeave);
}

int FaxSlotAppend(unsigned index, const uint8_t* data, int length) {
  FaxSlot* slot = TakenSlot(index);
  if (!slot || length < 0 || (!data && length > 0)) return 0;
  const int64_t needed = int64_t{slot->size} + length;
  if (needed > slot->capacity) {
    int64_t capacity = slot->capacity;
    while (capacity < needed) capacity += kFaxSlotGrowth;
    // A slot holds what an int can count; the bytes held stay as they are.
    if (capacity > INT32_MAX) return 0;
    auto* grown = static_cast<uint8_t*>(realloc(slot->data, static_cast<size_t>(capacity)));
    if (!grown) return 0;
    slot->data = grown;
    slot->capacity = static_cast<int32_t>(capacity);
  }
  if (slot->size == 0) {
    // The document starts at its identifier; whatever came before it in the
    // stream is not part of it.
    const char* start = MemFindStr(data, "Sfff", static_cast<uint32_t>(length));
    if (!start) return 1;
    const int skipped = static_cast<int>(reinterpret_cast<const uint8_t*>(start) - data);
    data += skipped;
    length -= skipped;
  }
  if (length > 0) memcpy(slot->data + slot->size, data, static_cast<size_t>(length));
  slot->size += length;
  return 1;
}

int FaxSlotConvert(unsigned index, const char* destPath, int outputs, int* pageCount) {
  FaxSlot* slot = FilledSlot(index);
  if (!slot) return 0;
  return FaxConvert(slot->data, slot->size, destPath, outputs, pageCount);
}

int FaxSlotPrint(unsigned index, const char* printerName, const char* documentName) {
  FaxSlot* slot = FilledSlot(index);
  if (!slot) return 0;
  PageSet set;
  int outOfMemory = 0;
  const unsigned size = static_cast<unsigned>(slot->size);
  if (set.Keep(SFFParse(&set.pages, slot->data, size, &outOfMemory)) < 0) return 0;
  if (outOfMemory) {
    // Printing part of a fax as if it were the whole would lose pages unseen.
    LogPrintf("fax error: out of memory while reading the SFF pages, %d read", set.count);
    return 0;
  }
  return PrintDoc(set.pages, static_cast<unsigned>(set.count), printerName, documentName);
}

// ---------------------------------------------------------------------------
// Text on pages
// ---------------------------------------------------------------------------

int FaxGetTextWidth(HDC dc, const char* text) {
  RECT rect;
  SetRect(&rect, 0, 0, 0, 0);
  // Measured as FaxDrawText draws: a '&' is a character here too.
  DrawTextA(dc, text ? text : "", -1, &rect, DT_CALCRECT | DT_NOPREFIX);
  return rect.right;
}

int FaxDrawText(HDC dc, int x, int y, const char* text, unsigned flags) {
  RECT rect;
  SetRect(&rect, x, y, x, y);
  return DrawTextA(dc, text ? text : "", -1, &rect, flags | DT_NOCLIP | DT_NOPREFIX);
}

// ---------------------------------------------------------------------------
// Transmission report
// ---------------------------------------------------------------------------

namespace {

constexpr int kReportShift = 600;  // rows the first page moves down
constexpr int kReportFontHeight = -40;
constexpr int kReportLabelRight = (20 - kReportFontHeight) * 6;  // 360
constexpr int kReportValueLeft = kReportLabelRight + 10;         // 370
constexpr int kReportLineHeight = static_cast<int>(-kReportFontHeight * 1.2);  // 48
constexpr int kReportTitleTop = 120;
constexpr int kReportFirstRow = kReportTitleTop + kReportLineHeight + kReportLineHeight / 3;

LOGFONTA ReportFont() {
  LOGFONTA font = {};
  font.lfHeight = kReportFontHeight;
  font.lfWeight = 500;
  font.lfOutPrecision = 3;
  font.lfClipPrecision = 2;
  font.lfQuality = 1;
  font.lfPitchAndFamily = 0x22;
  StrCopy(font.lfFaceName, "Arial", sizeof font.lfFaceName);
  return font;
}

// A text field of the caller's record, which need not end within it.
int FieldLength(const char* field, size_t size) { return static_cast<int>(strnlen(field, size)); }

const char* PageSuffix(int n) { return n == 1 ? "" : "n"; }

// The number of pages of a TIFF held in memory; 0 when it cannot be read.
int CountTIFFPages(const uint8_t* data, int size) {
  char temp[MAX_PATH];
  if (!WriteTempFile(data, size, "tif", temp, sizeof temp)) return 0;
  const int count = TIFFGetPageCount(temp);
  DeleteFileA(temp);
  return count;
}

// The document's pages for the report (a TIFF's first page only, fitted)
// and its page count. 1 on success.
int ReportPages(const uint8_t* data, int size, PageSet& set, int* documentPages) {
  if (size >= 4 && FaxGetDataKind(data) == FAX_KIND_TIFF) {
    if (set.Keep(TIFFParseEx(&set.pages, data, size, 1, 1)) <= 0) return 0;
    *documentPages = CountTIFFPages(data, size);
    return *documentPages > 0;
  }
  int outOfMemory = 0;
  const int count = set.Keep(SFFParse(&set.pages, data, static_cast<unsigned>(size), &outOfMemory));
  if (count <= 0) return 0;
  // A count from a document read in part would be wrong.
  *documentPages = set.count;
  return !outOfMemory;
}

}  // namespace

int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int size, const char* path) {
  if (!info || !data || size <= 0) return 0;
  PageSet set;
  int documentPages = 0;
  if (!ReportPages(data, size, set, &documentPages)) {
    LogPrintf("error writing fax report: can't parse data");
    return 0;
  }
  Bmp* page = &set.pages[0];
  if (!BmpCreateDC(page)) {
    LogPrintf("error writing fax report: can't draw on the page");
    return 0;
  }
  char output[MAX_PATH];
  if (!path || StrCopy(output, path, sizeof output) >= sizeof output ||
      StrSetExtension(output, sizeof output, "report.pdf") >= sizeof output) {
    // A cut name would be some other file.
    LogPrintf("error writing fax report: can't write pdf");
    return 0;
  }

  HDC dc = page->dc;
  BmpBlit(dc, 0, kReportShift, page);
  for (int y = 0; y < kReportShift && y < page->height; ++y) {
    uint32_t* row = BmpGetRow(page, y);
    for (int x = 0; x < page->width; ++x) row[x] = kBmpWhite;
  }
  Rectangle(dc, 100, 100, page->width - 100, 550);
  const LOGFONTA description = ReportFont();
  HFONT font = CreateFontIndirectA(&description);
  if (font) SelectObject(dc, font);
  FaxDrawText(dc, kReportValueLeft, kReportTitleTop, "Faxsendebericht", DT_CENTER);

  char from[128], to[128], start[128], end[128], extent[128], transfer[128];
  snprintf(from, sizeof from, "%.*s", FieldLength(info->from, sizeof info->from), info->from);
  if (info->name[0])
    snprintf(to, sizeof to, "%.*s ('%.*s')", FieldLength(info->to, sizeof info->to), info->to,
             FieldLength(info->name, sizeof info->name), info->name);
  else
    snprintf(to, sizeof to, "%.*s", FieldLength(info->to, sizeof info->to), info->to);
  TimeFormatDateTime(info->startTime, start, sizeof start);
  TimeFormatDateTime(info->endTime, end, sizeof end);
  const int sent = info->pagesSent;
  if (sent == documentPages)
    snprintf(extent, sizeof extent, "%d Seite%s", documentPages, PageSuffix(documentPages));
  else
    snprintf(extent, sizeof extent, "%d Seite%s (%d Seite%s \xFC" "bertragen)", documentPages,
             PageSuffix(documentPages), sent, PageSuffix(sent));
  snprintf(transfer, sizeof transfer, "%d bps, %s Aufl\xF6sung", info->bps,
           info->resolution == 0 ? "normale" : "hohe");
  const char* status = info->status == FAX_STATUS_REMOTE_HANGUP
                           ? "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"
                           : "OK";
  const struct {
    const char* label;
    const char* value;
  } rows[] = {{"Von:", from},       {"An:", to},
              {"Beginn:", start},   {"Ende:", end},
              {"Umfang:", extent},  {"\xDC" "bertragung:", transfer},
              {"Status:", status}};
  int y = kReportFirstRow;
  for (const auto& row : rows) {
    FaxDrawText(dc, kReportLabelRight, y, row.label, DT_RIGHT);
    FaxDrawText(dc, kReportValueLeft, y, row.value, 0);
    y += kReportLineHeight;
  }

  const int written = PDFWrite(output, set.pages, 1);
  if (!written) LogPrintf("error writing fax report: can't write pdf");
  set.Reset();  // the pages' contexts go first, then the font they selected
  if (font) DeleteObject(font);
  return written;
}

// ---------------------------------------------------------------------------
// Fax headline
// ---------------------------------------------------------------------------

namespace {

LOGFONTA HeadlineFont() {
  LOGFONTA font = {};
  font.lfHeight = -32;
  font.lfWeight = 700;
  font.lfQuality = 4;
  font.lfPitchAndFamily = 1;
  StrCopy(font.lfFaceName, "Terminal", sizeof font.lfFaceName);
  return font;
}

constexpr int kHeadlineTop = 7;
constexpr int kHeadlineMargin = 100;

// Draws the headline on every page that has a device context; a page
// without one stays as it is. 0 when the font cannot be made.
int StampHeadlines(PageSet& set, const Headline& headline) {
  const LOGFONTA description = HeadlineFont();
  HFONT font = CreateFontIndirectA(&description);
  if (!font) {
    LogPrintf("error: can't create the headline font");
    return 0;
  }
  const char* left = headline.left ? headline.left : "";
  const char* middle = headline.middle ? headline.middle : "";
  const int width = set.pages[0].width;  // the first page's, for every page
  char date[64];
  TimeFormatCustom(0, date, sizeof date, "%d.%m.%Y %H:%M");
  for (int i = 0; i < set.count; ++i) {
    HDC dc = set.pages[i].dc;
    if (!dc) continue;
    SelectObject(dc, font);
    const int wL = FaxGetTextWidth(dc, left);
    const int wM = FaxGetTextWidth(dc, middle);
    char label[64];
    // A label longer than its 64 bytes is cut, as it always was.
    if (snprintf(label, sizeof label, "%s %d/%d", date, i + 1, set.count) >= int(sizeof label))
      label[sizeof label - 1] = '\0';
    const int wP = FaxGetTextWidth(dc, label);
    FaxDrawText(dc, kHeadlineMargin, kHeadlineTop, left, 0);
    FaxDrawText(dc, kHeadlineMargin + wL + (width - 2 * kHeadlineMargin - wL - wM - wP) / 2,
                kHeadlineTop, middle, 0);
    FaxDrawText(dc, width - kHeadlineMargin, kHeadlineTop, label, DT_RIGHT);
  }
  // The contexts keep the font until they go; it is freed with the last.
  DeleteObject(font);
  return 1;
}

}  // namespace

int CopyTIFFWithHeadline(const char* outPath, const char* inPath, const char* leftText,
                         const char* middleText) {
  if (!FileExists(inPath)) {
    LogPrintf("CopyTIFFWithHeadline: can't open <%s>", inPath ? inPath : "");
    return 0;
  }
  PageSet set;
  if (set.ReadTIFF(inPath) <= 0) return 0;
  for (int i = 0; i < set.count; ++i) BmpCreateDC(&set.pages[i]);
  if (!StampHeadlines(set, Headline{leftText, middleText})) return 0;
  return TIFFWrite(outPath, set.pages, set.count);
}

uint8_t* FaxLoadTIFFWithHeadline(const char* inPath, int* sffSize, int* pageCount,
                                 const char* leftText, const char* middleText) {
  SetCount(pageCount, 0);
  if (!FileExists(inPath)) {
    LogPrintf("error: can't open <%s>", inPath ? inPath : "");
    return nullptr;
  }
  const Headline headline{leftText, middleText};
  return LoadTIFF(inPath, sffSize, pageCount, &headline);
}
