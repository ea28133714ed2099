// The PDF writer: a set of page bitmaps becomes a PDF 1.2 file with one A4
// page per bitmap, each showing its bitmap as one Flate-compressed image
// stretched over the page. The file is written in one pass; every write is
// checked, and a file that could not be written whole is deleted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "faxlines.h"

// Writes the count pages to path. 1 when the whole file was written; 0 when
// pages is NULL, count is 0 or less, a page has no pixels (nothing written
// then), or the file cannot be created or written (logged; no file is left).
int PDFWrite(const char* path, Bmp* pages, int count);

// Formats into a 1024-byte buffer (at most 1022 characters; longer texts
// are cut) and writes the characters to file. Returns what fwrite reports.
int PDFPrintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Classifies the page (BmpClassify) into *kind (0 black and white: 1 bit,
// 1 grey: 8 bits, 2 colour: 8-bit RGB), packs its samples top row first
// and compresses them with zlib at level 6 into a malloc'ed buffer in
// *data. Returns the compressed length; 0 when data is NULL, the page has
// no pixels or memory is short (then *data is NULL).
int PDFEncodeImage(uint8_t** data, Bmp* page, int* kind);

// A PDF of fax pages written to a stream page by page, with the bytes
// PDFWrite gives for page bitmaps of the same lines: one page's samples are
// held only while they are compressed.
struct PDFStream;

// Writes everything before the images for `pageCount` pages to file (which
// stays the caller's); path names the file in log lines. NULL for no pages
// or no memory.
PDFStream* PDFStreamBegin(FILE* file, int pageCount, const char* path);

// Writes the next page's image: its `height` lines, white past the lines it
// holds. 1 when written; 0 once anything failed.
int PDFStreamPage(PDFStream* pdf, const FaxLines* page);

// PDFStreamPage in two steps, so that pages can be compressed side by side
// and written in order: the page's image samples compressed into a
// malloc'ed buffer in *data (its length; 0 when memory is short), and that
// buffer written as the next page's image of `height` lines.
int PDFCompressLines(const FaxLines* page, uint8_t** data);
int PDFStreamImage(PDFStream* pdf, int height, const uint8_t* data, int length);

// Writes the cross-reference table and the trailer and frees the stream. 1
// when every page was given and every byte reached the stream (its flush is
// the caller's), else 0.
int PDFStreamEnd(PDFStream* pdf);
