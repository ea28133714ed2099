// The page bitmap of the fax code: 32-bit pixels (bytes B, G, R, A) in
// bottom-up rows without gaps, which is exactly a 32-bit DIB section, so a
// page can be given a device context for drawing at any time without
// converting a pixel. Besides the page's life cycle and pixel access this
// module holds the whole-page operations: dither, classify, fit, reduce.
#pragma once

#include <cstdint>

#include "wingdi.h"

// One page. Either stands alone (BmpNew / BmpDelete) or is one element of a
// contiguous malloc'ed page array whose owner calls BmpRelease on each record
// and frees the array once.
struct Bmp {
  HDC dc;             // memory device context; NULL until BmpCreateDC
  HBITMAP dib;        // DIB section on `pixels`, selected into dc; NULL until BmpCreateDC
  uint32_t* pixels;   // width x height pixels, bottom row first; NULL when released
  int32_t width;      // 1 .. 32768
  int32_t height;     // 1 .. 32768
  int32_t kind;       // 0 black and white, 1 grey, 2 colour, 3 colour with alpha
  char* description;  // heap copy of the TIFF ImageDescription, or NULL
};

constexpr uint32_t kBmpWhite = 0xFFFFFFFFu;
constexpr uint32_t kBmpBlack = 0xFF000000u;  // as the SFF decoder paints it
constexpr int kBmpMaxSide = 32768;

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

// Clears the record (freeing nothing) and gives it width x height pixels of
// `fill`; sides above 32768 are cut. 0 for a side <= 0, and 0 with "BmpInit:
// out of memory error" when the block cannot be had, or when it would take
// the live pixel memory of the process past KIVO_PIXEL_BUDGET bytes (default
// 2 GiB).
int BmpInit(Bmp* bmp, int width, int height, uint32_t fill);

// The live pixel memory the process may hold, in bytes: KIVO_PIXEL_BUDGET,
// or 2 GiB when it is unset, 0 or not a plain number.
uint64_t BmpPixelBudget();

// Counts `bytes` of page memory held in another form (fax lines) against
// the budget: 1 when they fit, else 0 and nothing is counted. Give back
// what was taken once it is freed.
int BmpBudgetTake(uint64_t bytes);
void BmpBudgetGive(uint64_t bytes);

// A heap record initialised as by BmpInit; NULL on any failure.
Bmp* BmpNew(int width, int height, uint32_t fill);

// Deletes device context and DIB section, frees pixels and description; the
// sizes and kind stay. Harmless on a released record.
void BmpRelease(Bmp* bmp);

// How BmpRelease deletes a page's device context and DIB section: set by
// BmpCreateDC before it makes the first, so that a program that never draws
// links none of the platform's drawing. NULL until then.
extern void (*BmpReleaseDrawing)(Bmp* bmp);

// BmpRelease, then frees a record made by BmpNew. NULL: nothing.
void BmpDelete(Bmp* bmp);

// ---------------------------------------------------------------------------
// Device context
// ---------------------------------------------------------------------------

// Gives the page a memory device context whose DIB section uses the page's
// own pixels (values unchanged). 1 also when it has one already.
int BmpCreateDC(Bmp* bmp);

// Copies the top-left width x height area (negative: the page's size) to
// destDC at (x, y), making the page's device context first if needed. A NULL
// destDC stands for the screen, which does not exist here: nothing is drawn.
void BmpBlitRect(HDC destDC, int x, int y, int width, int height, Bmp* bmp);
void BmpBlit(HDC destDC, int x, int y, Bmp* bmp);

// ---------------------------------------------------------------------------
// Rows and pixels (y counted from the top)
// ---------------------------------------------------------------------------

uint32_t* BmpGetRow(const Bmp* bmp, int y);                 // NULL outside
uint32_t BmpGetPixel(const Bmp* bmp, int x, int y);         // 0 outside
void BmpSetPixel(Bmp* bmp, int x, int y, uint32_t value);   // ignored outside
void BmpFill(Bmp* bmp, uint32_t value);

// 1, 8, 24, 32 for kinds 0 .. 3; 1 for any other value.
int BmpGetBitsPerPixel(int kind);

// ---------------------------------------------------------------------------
// Whole-page operations (a page without pixels is left alone)
// ---------------------------------------------------------------------------

// Error diffusion along each row to pure black and white; alpha untouched.
void BmpDither(Bmp* page);

// The dither of one row of `width` pixels, as BmpDither does it to every row.
void BmpDitherRow(uint32_t* row, int width);

// 2 when a pixel has colour, else 1 when a grey lies in 5 .. 250, else 0.
int BmpClassify(const Bmp* page);

// Replaces the page by a width x height page: centred on white when it fits,
// cut when only white rows at the bottom are too many, else reduced keeping
// its aspect ratio. On a failed allocation the page stays as it was.
void BmpFit(Bmp* page, int width, int height);

// Box-filter reduction in place (the result lies in the buffer's first rows
// and columns; width and height are not changed). 0 when refused.
int BmpDownscale(Bmp* page, unsigned newWidth, unsigned newHeight);

// Rows from the bottom up whose pixels are all near-white (B, G, R >= 248).
int BmpCountWhiteRowsAtBottom(const Bmp* page);
