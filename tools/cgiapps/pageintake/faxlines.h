// A fax page as its 1-bit lines: every line 1728 pixels, the width the SFF
// codes, held as 27 words of 64 bits. This is the form in which a delivered
// fax travels from its reader to the writers of its outputs, at a
// thirty-second of the page bitmap's memory; the memory held is counted
// against the page budget (BmpBudgetTake) like a page bitmap's.
#pragma once

#include <cstdint>

constexpr int kFaxLineWidth = 1728;
constexpr int kFaxLineWords = kFaxLineWidth / 64;
constexpr int kFaxLineBytes = kFaxLineWidth / 8;

// One page. A set bit is black; pixel x is bit x % 64 of word x / 64. The
// page has two heights: the `rows` lines held, the page as it was read, and
// the `height` of the fax page made of it, which may be shorter (the lines
// past it are left out) or longer (the lines past `rows` are white).
struct FaxLines {
  int32_t rows;     // lines held in `bits`
  int32_t height;   // lines of the fax page
  uint64_t* bits;   // rows x kFaxLineWords words, all white at first; NULL when released
};

// Gives the page `rows` white lines held (and the same height), counted
// against the budget. 0 when the budget or the heap refuses them (the page
// is then empty).
int FaxLinesInit(FaxLines* page, int rows);

// Frees the lines and gives their memory back to the budget; harmless on a
// released or empty page.
void FaxLinesRelease(FaxLines* page);

// Line y from the top; NULL for a white line that is not held (y from
// `rows` on) and for a line outside the page.
const uint64_t* FaxLinesRow(const FaxLines* page, int y);
uint64_t* FaxLinesRowToFill(FaxLines* page, int y);

// The first 1728 of `width` pixels (bytes B, G, R, A) as a line: a pixel is
// black when its B, G and R are all 0, whatever its alpha; pixels from
// `width` on are white.
void FaxLineFromPixels(const uint32_t* row, int width, uint64_t* line);

// The line as 1728 pixels: black 0xFF000000, white 0xFFFFFFFF (what the SFF
// decoder paints). A NULL line is white.
void FaxLineToPixels(const uint64_t* line, uint32_t* row);

// The line as 216 bytes, the first pixel in the most significant bit of the
// first byte; a set bit is black, or white when `whiteSet`. A NULL line is
// white.
void FaxLineToBytes(const uint64_t* line, uint8_t* bytes, bool whiteSet);

// The line of packed bytes (as FaxLineToBytes makes them) of a row `width`
// pixels wide: its first 1728 pixels; pixels from `width` on are white.
void FaxLineFromBytes(const uint8_t* bytes, int width, bool whiteSet, uint64_t* line);

// Whether the line has a black pixel.
bool FaxLineHasInk(const uint64_t* line);
