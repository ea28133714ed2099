// PNG pictures in and out of page bitmaps, through libpng: the overlay
// picture laid over incoming faxes is read from PNG, and the small preview
// of a fax's first page is written as PNG. Neither side prints anything;
// standard output and error belong to the web server.
#pragma once

// libpng's API header bears this file's name. A file that asks for <png.h>
// finds this one first (its folder is searched first) and gets the
// library's declarations from behind it as well.
#if __has_include_next(<png.h>)
#include_next <png.h>
#endif

#include <cstdio>

#include "bmp.h"
#include "faxlines.h"

// Reads the PNG file at path into a new Bmp (B, G, R, A pixels, kind 0, no
// description) stored in *page; the caller releases and frees it. Pictures
// of any colour type and depth are expanded to 8-bit samples with alpha.
// 1 on success; -1 on every failure, *page NULL then, nothing logged.
int PNGReadFile(Bmp** page, const char* path);

// Writes the first of pages to path as an 8-bit RGBA PNG, reduced by the
// smallest whole factor that fits it into maxWidth x maxHeight (a limit of 0
// or less does not count), each pixel the average of its block. 1 when
// written; 0 on failure (no file left behind; a file that cannot be opened
// or written is logged).
int PNGWriteFile(const char* path, const Bmp* pages, int maxWidth, int maxHeight);

// PNGWriteFile of a fax page (black 0xFF000000, white 0xFFFFFFFF, as a page
// bitmap of these lines holds them) to a stream that stays the caller's
// (its flush too). 1 when written, else 0.
int PNGWriteLines(FILE* file, const FaxLines* page, int maxWidth, int maxHeight);
