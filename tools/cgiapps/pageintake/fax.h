// Fax document conversion: the rendered TIFF of an upload becomes an SFF
// document with the overlay picture laid over its dithered pages, and a fax
// document held in memory (TIFF, SFF, or PDF once a converter is bound)
// becomes the SFF, PDF, TIFF and PNG preview outputs beside a destination
// path. Around these stand the small conversions other callers use.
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
// on success, else its error code. Empty until a converter is bound; while
// it is, PDF input ends in "fax error: no PDF support".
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
// the pages could not all be had for lack of memory, no output made from
// pages is written. Returns the bits of the outputs written; *pageCount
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
