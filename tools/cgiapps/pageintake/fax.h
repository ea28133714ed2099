// Fax document conversion: the rendered TIFF of an upload becomes an SFF
// document with the overlay picture laid over its dithered pages, and a fax
// document held in memory (TIFF, SFF, or PDF once a converter is bound)
// becomes the SFF, PDF, TIFF and PNG preview outputs beside a destination
// path. Around these stand the small conversions other callers use, the
// conversion slots in which a document arrives in pieces, the binding of the
// outside PDF converter, the transmission report and the fax headline.
#pragma once

#include <cstdint>

#include "bmp.h"

// ---------------------------------------------------------------------------
// Kinds, outputs and the PDF converter entry
// ---------------------------------------------------------------------------

#define FAX_KIND_OTHER 0
#define FAX_KIND_SFF 1
#define FAX_KIND_TIFF 2

// Output bits of FaxConvert, with the extension each output gets.
#define FAX_OUTPUT_SFF 1  // ".sff"
#define FAX_OUTPUT_PDF 2  // ".pdf"
#define FAX_OUTPUT_TIFF 4 // ".tif"
#define FAX_OUTPUT_PNG 8  // ".png", the first page within 216 x 292
#define FAX_OUTPUT_ALL 15

// The fax page every TIFF or PDF page is fitted to.
constexpr int kFaxPageWidth = 1728;
constexpr int kFaxPageHeight = 2338;
constexpr int kFaxPreviewWidth = 216;
constexpr int kFaxPreviewHeight = 292;

// The outside PDF-to-TIFF converter: (TIFF path, PDF path, resolution) -> 0
// on success, else its error code. Empty until a converter is bound (see
// FaxLoadConverter); while it is, PDF input ends in "fax error: no PDF
// support".
typedef int (*FaxConverterFunc)(const char* tiffPath, const char* pdfPath, int value);
extern FaxConverterFunc FaxConverterEntry;

// FAX_KIND_SFF for "Sfff", FAX_KIND_TIFF for "II*\0" or "MM\0*", else
// FAX_KIND_OTHER (PDF too, and NULL). data must hold four bytes.
int FaxGetDataKind(const uint8_t* data);

// ---------------------------------------------------------------------------
// The two main operations
// ---------------------------------------------------------------------------

// Turns the document of size bytes into pages and writes the requested
// outputs beside destPath (its name with the output's extension), in the
// order PDF, TIFF, PNG, SFF; a failed output does not stop the later ones.
// An output whose name would not fit a 260-byte path is not written. When
// the pages could not all be had, or not all be fitted to the fax page, for
// lack of memory, no output made from pages is written. Returns the bits of the outputs written; *pageCount
// (when given) gets the number of pages, 0 on failure.
int FaxConvert(const uint8_t* data, int size, const char* destPath, int outputs, int* pageCount);

// Reads every page of the TIFF file, lays the overlay picture over them,
// dithers them and builds an SFF document (malloc'ed; its length in *size).
// *pageCount (when given) gets the pages read. NULL on failure.
uint8_t* FaxLoadTIFFFile(const char* path, int* size, int* pageCount);

// FaxLoadTIFFFile for TIFF bytes held in memory (through a temporary file).
uint8_t* FaxLoadTIFFData(const uint8_t* data, int size, int* sffSize, int* pageCount);

// Lays the overlay picture (the program's path with the extension ".png")
// over the top-left corner of every page, blending by its alpha. 1 when it
// was laid on; 0 when there is none or it cannot be read.
int FaxApplyOverlay(Bmp* pages, int count);

// The overlay picture (a new Bmp: BmpDelete it), or NULL when there is none
// or it cannot be read.
Bmp* FaxOverlayLoad();

// Lays row y of the picture over the first pixels of a page's row `width`
// pixels wide, as FaxApplyOverlay lays it over row y of a page. Nothing
// for a row past the picture's last.
void FaxOverlayRow(const Bmp* picture, int y, uint32_t* row, int width);

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

// The ImageDescription texts of a TIFF's pages joined by one space each
// (malloc'ed), or NULL when there are none.
char* FaxGetTIFFDescription(const uint8_t* data, int size);

// The whole TIFF file (malloc'ed; its size in *size) after checking that it
// has pages (their count in *pageCount); NULL when it has none.
uint8_t* FaxReadTIFFFile(const char* path, long* size, int* pageCount);

// The first page of a TIFF file as a PNG within maxWidth x maxHeight. 1 when
// written.
int FaxTIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight);

// Every page of a TIFF file as a PDF. 1 when written.
int FaxTIFFToPDF(const char* tiffPath, const char* pdfPath);

// Draws a PNG picture whole with its top-left corner at (x, y). 1 when drawn.
int FaxDrawPNG(HDC dc, int x, int y, const char* pngPath);

// Draws a PNG picture centred in the box, cut to the box from its top-left
// corner where it is larger. 1 when drawn.
int FaxDrawPNGCentered(HDC dc, int x, int y, int width, int height, const char* pngPath);

// ---------------------------------------------------------------------------
// Test drivers
// ---------------------------------------------------------------------------

// Reads a TIFF file page by page and prints the page count and the time
// taken to standard output. Always 1.
int TestTIFFReadEx(const char* path);

// Fits the pages of a TIFF file to the fax page and writes them beside it
// as path + ".fit.tif" and path + ".fit.pdf".
void TestBmpFit(const char* path);

// ---------------------------------------------------------------------------
// Conversion slots and the PDF converter binding
// ---------------------------------------------------------------------------

#define FAX_SLOT_COUNT 256
constexpr int32_t kFaxSlotGrowth = 16384;  // a slot's buffer grows in these steps

// One conversion slot: a document arriving in pieces.
struct FaxSlot {
  int32_t used;      // 0 free, 1 taken
  uint8_t* data;     // malloc'ed bytes received so far, NULL while none were allocated
  int32_t size;      // bytes held in data
  int32_t capacity;  // bytes allocated for data
};

// The process-wide slot table. A taken slot belongs to the caller that took
// it; only that caller reads or changes it, from one thread at a time.
extern FaxSlot FaxSlots[FAX_SLOT_COUNT];

// Clears the slot table, binds the converter as FaxLoadConverter does and
// logs "PDF support enabled" when a converter is bound. Always 1. Call it
// once, before any thread uses the slots.
int FaxInit();

// Counterpart of FaxInit; nothing to undo (the slot lock, the slots and the
// converter stay until the process ends).
void FaxExit();

// Binds the converter: the library "tools/docraster.so" in the program's
// folder, else "docraster.so" there, and its entry "docraster". 1 when the
// entry was found and bound; 0 leaves the entry as it was.
int FaxLoadConverter();

// Takes the first free slot: its index, or -1 when all are taken ("fax
// error: no resources available") or the slot lock could not be had.
int FaxSlotAlloc();

// Frees a taken slot and its bytes. Anything else: nothing.
void FaxSlotFree(unsigned index);

// Appends a piece of a document to a taken slot. Until the slot holds
// bytes, everything before the first "Sfff" of a piece is dropped, and a
// piece without it is dropped whole. 1 when accepted; 0 for a slot that is
// not taken, a negative length, or a buffer that cannot grow (the bytes held
// stay as they were).
int FaxSlotAppend(unsigned index, const uint8_t* data, int length);

// FaxConvert of the slot's bytes; 0 for a slot that is not taken or holds
// nothing (*pageCount then untouched).
int FaxSlotConvert(unsigned index, const char* destPath, int outputs, int* pageCount);

// Prints the slot's bytes as an SFF document (PrintDoc). 0 for a slot that
// is not taken or holds nothing, for a document the SFF parser rejects or
// could not read whole for lack of memory, and when printing fails.
int FaxSlotPrint(unsigned index, const char* printerName, const char* documentName);

// ---------------------------------------------------------------------------
// Transmission report
// ---------------------------------------------------------------------------

// The data of one finished transmission, filled by the caller. The texts
// need no NUL when they fill their field.
struct FaxReportInfo {
  int32_t startTime;   // seconds since 1970, 0: now
  int32_t endTime;
  char from[128];      // sender
  char to[128];        // recipient
  int32_t status;      // 0x3314: the far end cut the line during the transfer
  char name[32];       // recipient's name, empty when none
  uint16_t bps;        // transmission speed
  uint16_t resolution; // 0 normal, else high
  uint16_t reserved;   // not read
  uint16_t pagesSent;
};

#define FAX_STATUS_REMOTE_HANGUP 0x3314

// Writes the report "Faxsendebericht" as a one-page PDF at path with its
// extension replaced by "report.pdf": the first page of the sent document
// (SFF, or TIFF fitted to the fax page) moved down 600 rows under a framed
// table of the transmission's data. The page count it shows is the
// document's (every page of a TIFF is counted). 1 when written, else 0.
int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int size, const char* path);

// The width in pixels of the text as one line in the context's font, as
// FaxDrawText draws it.
int FaxGetTextWidth(HDC dc, const char* text);

// Draws the text with its top at y: starting at x, or with DT_RIGHT ending
// at x, or with DT_CENTER centred on x; never clipped, '&' drawn as it is.
// Returns the text's height.
int FaxDrawText(HDC dc, int x, int y, const char* text, unsigned flags);

// ---------------------------------------------------------------------------
// Fax headline
// ---------------------------------------------------------------------------

// Reads every page of the TIFF at inPath, draws the headline at the top of
// each (the left text at the left margin, the middle text centred between
// it and the label, and at the right margin the label "dd.mm.yyyy hh:mm
// n/count" of the current time) and writes the pages as a new TIFF at
// outPath, their colours kept. A NULL text counts as empty. 1 when written.
int CopyTIFFWithHeadline(const char* outPath, const char* inPath, const char* leftText,
                         const char* middleText);

// FaxLoadTIFFFile with the headline drawn on the dithered pages: a new SFF
// document (malloc'ed; its length in *sffSize, the pages in *pageCount, each
// when given), NULL on failure.
uint8_t* FaxLoadTIFFWithHeadline(const char* inPath, int* sffSize, int* pageCount,
                                 const char* leftText, const char* middleText);
