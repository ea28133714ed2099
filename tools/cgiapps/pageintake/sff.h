// SFF, the Structured Fax File of the CAPI fax world and the fax format of
// the whole system, and the one-dimensional Modified Huffman line code of
// ITU-T T.4 that its line records carry. Documents are built from page
// bitmaps in memory (or straight into a file) and parsed back into pages.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "faxlines.h"

// ---------------------------------------------------------------------------
// Modified Huffman line codec
// ---------------------------------------------------------------------------

// One code of T.4. Bits are kept in transmission order with the first
// transmitted bit in bit 0, the order in which SFF stores them.
struct MHCode {
  uint16_t run;     // run length 0 .. 2560, or kMHEndOfLine
  uint16_t code;    // the code's bits, first transmitted bit in bit 0
  uint16_t length;  // 2 .. 13 bits; 0 marks an empty slot of the decode lookup
};

constexpr uint16_t kMHEndOfLine = 4095;
constexpr int kMHLineWidth = 1728;     // pixels of every line the writer codes
constexpr int kMHCodeCount = 210;      // white half 0 .. 104, black half 105 .. 209
constexpr int kMHLookupSlots = 8192;   // per colour: every value of up to 13 bits
// The longest line code: a black first pixel (white run 0, 8 bits), then
// single black (3 bits) and white (6 bits) pixels alternating to the end.
constexpr int kMHMaxLineBytes = (8 + (kMHLineWidth / 2) * (3 + 6) + 7) / 8;

// Terminating, make-up and extended make-up codes and end of line, white
// half then black half, each in ascending run order.
extern const MHCode MHCodeTable[kMHCodeCount];

// The decode lookup: slot colour x 8192 + code holds that code (colour 0
// white, 1 black); empty slots have length 0. Built once, read afterwards.
extern MHCode MHDecodeTable[2 * kMHLookupSlots];

// Builds MHDecodeTable (once per process; later calls do nothing).
void MHBuildDecodeTable();

// The run of slot colour x 8192 + bits when that slot's code has exactly
// `length` bits; -1 otherwise, also for a colour other than 0 and 1 or bits
// of 8192 and more.
int MHLookup(unsigned bits, int colour, unsigned length);

// Bit bitIndex of data, counted from the least significant bit of each byte.
int MHGetBit(const uint8_t* data, int bitIndex);

// Decodes `length` bytes as one line and paints its black runs into row
// `line` of the page (rows 2 x line and 2 x line + 1 when doubled). A NULL
// page or a row outside it paints nothing; the line is decoded all the same.
// An unknown code writes a diagnostic line to standard output and ends the
// line. Always 1.
int MHDecodeLine(Bmp* page, int line, const uint8_t* data, int length, int doubled);

// ORs the code(s) of one run of `colour` into the zeroed line buffer at bit
// position bitPos and returns the new position. A colour other than 0 and 1
// or a run outside 0 .. 1728 codes nothing and returns bitPos.
int MHEncodeRun(uint8_t* line, int bitPos, int colour, int run);

// Codes the first 1728 pixels of a row (pixels from `width` on count as
// white; a pixel is black when its B, G and R are all 0) into `out`, which is
// zeroed first. Returns the bytes used, 0 for an all-white line, -1 when row
// or out is NULL or outSize is below kMHMaxLineBytes.
int MHEncodeLine(const uint32_t* row, int width, uint8_t* out, int outSize);

// MHEncodeLine of a fax line (faxlines.h: 27 words, a set bit black).
int MHEncodeBits(const uint64_t* line, uint8_t* out, int outSize);

// ---------------------------------------------------------------------------
// SFF documents
// ---------------------------------------------------------------------------

constexpr int kSFFDocumentHeaderSize = 20;
constexpr int kSFFCreatorSize = 40;
constexpr int kSFFPageHeaderSize = 18;

// Parses the document of `size` bytes at data into a malloc'ed page array
// stored in *pages (release each page, then free the array). Returns the
// number of pages; -1 for a NULL argument or a bad document header, 0 when
// no page follows the header. Parsing ends quietly at a bad page header or
// missing page data, and when a page bitmap cannot be had; in that last case
// *outOfMemory (when given) is set to 1, else it is 0: the pages returned are
// then not the whole document.
int SFFParse(Bmp** pages, const uint8_t* data, unsigned size, int* outOfMemory = nullptr);

// Walks the line records of one page (at most size bytes), painting coded
// lines into the page (NULL: counting only; doubled: two rows per line).
// Stores the line count (low 16 bits) in *lineCount when given; returns the
// position where the walk stopped (a 254 that begins the next header, or the
// first record that does not fit).
const uint8_t* SFFDecodePage(Bmp* page, const uint8_t* data, int size, uint16_t* lineCount,
                             int doubled);

// A whole document of `count` pages as a malloc'ed block; its length goes to
// *size when given. NULL when pages is NULL, a page has no pixels, or memory
// runs out.
uint8_t* SFFBuild(Bmp* pages, int count, int* size);

// One page header with the page's line records (a NULL page: the end
// record), malloc'ed; its length goes to *size when given. NULL when the
// page has no pixels or memory runs out.
uint8_t* SFFBuildPage(Bmp* page, int* size);

// SFFBuild written to a file created or truncated at path. 1 only when every
// byte was written and the file closed; otherwise 0, and a file begun is
// removed again.
int SFFWrite(const char* path, Bmp* pages, int count);

// ---------------------------------------------------------------------------
// SFF written page by page
// ---------------------------------------------------------------------------

// An SFF document written to a stream one page at a time, with the bytes
// SFFBuild would give for the same pages: a page is held only while it is
// coded.
struct SFFStream;

// Writes the document header for `pageCount` pages to file (which stays the
// caller's); NULL when no memory.
SFFStream* SFFStreamBegin(FILE* file, int pageCount);

// Codes and writes the next page: the `rows` lines it holds, as SFFBuild
// codes a page bitmap of them (the page length field counts them too). 1
// when written; 0 once anything failed (later pages are then not written).
int SFFStreamPage(SFFStream* sff, const FaxLines* page);

// Writes the end record and frees the stream. 1 when every byte of the
// document reached the stream (its flush is the caller's), else 0.
int SFFStreamEnd(SFFStream* sff);
