// TIFF files in and out of page bitmaps, on libtiff. Any TIFF the library
// can read becomes pages (through its RGBA interface); pages are written as
// multi-page TIFF, CCITT Group 4 for black and white and Adobe Deflate for
// grey and colour, with the fax resolution and the program's Software text.
// libtiff's messages reach the log, never standard error.
#pragma once

// libtiff's API header bears this file's name. A file that asks for <tiffio.h>
// finds this one first (its folder is searched first) and gets the
// library's declarations from behind it as well.
#if __has_include_next(<tiffio.h>)
#include_next <tiffio.h>
#endif

#include <cstdarg>
#include <cstdint>

#include "bmp.h"
#include "faxlines.h"

// Result codes of the readers (negative: error).
enum {
  TIFFReadNoArguments = -1,    // pages or path NULL
  TIFFReadCannotOpen = -207,   // not a TIFF file, or none at all
  TIFFReadUnsupported = -103,  // a page's image format cannot be read
  TIFFReadFailed = -105,       // reading a page's pixels, or (reading to the end) a page's tags, failed
  TIFFReadNoMemory = -6,       // a page beyond 32768 a side, the pixel budget, or memory
};

// Reads pages first .. first + count - 1 (counted from 1) into a new page
// array in *pages (NULL when none). first outside 1 .. 0xFFFFFFF is 1, count
// 0 or less means all to the end. Returns the pages read or a code above; a
// failing page ends the reading and leaves no pages behind. Read to the end,
// a page whose tags cannot be read (the chain of pages broken or looping)
// fails too (TIFFReadFailed); a range ends quietly where the chain breaks.
int TIFFReadEx(Bmp** pages, const char* path, int first, int count);

// All pages: TIFFReadEx from page 1 to the end.
int TIFFRead(Bmp** pages, const char* path);

// libtiff's own name for its handle, so this header needs none of libtiff.
typedef struct tiff TIFF;

// Opens a TIFF file with the libtiff mode ("r", "w", ...) on a handle whose
// errors go to the log as TIFFLogError writes them and whose warnings are
// dropped. Each handle has its own handlers, so handles of several threads
// never see each other's; the process-wide ones are never changed. Opened
// for reading, libtiff's single allocations are bounded (256 MiB). NULL
// when it does not open.
TIFF* TIFFOpenLogged(const char* path, const char* mode);

// TIFFOpenLogged(path, "r"), as the readers here open every file.
TIFF* TIFFOpenForReading(const char* path);

// The number of pages (directories) of the file; 0 when it cannot be opened.
int TIFFGetPageCount(const char* path);

// TIFFRead / TIFFReadEx of TIFF bytes held in memory (through a temporary
// file), each page fitted to 1728 x 2338. Returns the page count; 0 on any
// failure, logged.
int TIFFParse(Bmp** pages, const uint8_t* data, int size);
int TIFFParseEx(Bmp** pages, const uint8_t* data, int size, int first, int count);

// Writes the count pages as TIFF directories into path opened with the
// libtiff mode ("w" creates or replaces, "a" appends); quality is the
// Deflate level of grey and colour pages. 1 when all was written; 0 when the
// file cannot be opened or written or a page has no pixels (logged; a file
// begun with "w" is deleted). count 0 or less writes no page and gives 1.
int TIFFWritePages(const char* path, const char* mode, Bmp* pages, int count, int quality);

int TIFFWrite(const char* path, Bmp* pages, int count);                  // "w", quality 3
int TIFFWriteEx(const char* path, Bmp* pages, int count, int quality);   // "w", 3 .. 9
int TIFFAppend(const char* path, Bmp* pages, int count);                 // "a", quality 3
int TIFFAppendEx(const char* path, Bmp* pages, int count, int quality);  // "a", 3 .. 9

// The libtiff error handler of the readers: logs "TIFF error in %s: %s"
// with the module and libtiff's message (cut to 511 characters).
void TIFFLogError(const char* module, const char* format, va_list args);

// The pixel with its bytes 0 and 2 exchanged (RGBA raster <-> B, G, R, A).
uint32_t PixelSwapRedBlue(uint32_t pixel);

// (byte 0 + byte 1 + byte 2) / 3.
int PixelGetGrey(uint32_t pixel);

// ---------------------------------------------------------------------------
// Reading row by row
// ---------------------------------------------------------------------------

// A TIFF file read a page at a time and a row at a time, each row as the
// pixels TIFFReadEx gives for it, or, for a bilevel page, as a fax line.
// A bilevel page or an 8-bit grey page, upright and in strips, is never
// held whole; any other page is read whole through the RGBA reader (its
// pixels counted against the page budget) and handed out row by row.
struct TIFFRowReader;

// Opens the file and counts its pages; NULL when it does not open as TIFF.
TIFFRowReader* TIFFRowReaderOpen(const char* path);

// The pages of the file's chain of pages.
int TIFFRowReaderPageCount(const TIFFRowReader* reader);

// Moves to the next page (the first on the first call): 1 with its size,
// or a negative code of TIFFReadEx. As TIFFRead reads to the end, the page
// count must be met exactly: a chain that breaks or goes on fails.
int TIFFRowReaderNextPage(TIFFRowReader* reader, uint32_t* width, uint32_t* height);

// Moves past the next page without reading it (another reader of the same
// file takes it): 1, or a negative code as TIFFRowReaderNextPage gives it
// for the chain of pages.
int TIFFRowReaderSkipPage(TIFFRowReader* reader);

// Whether the rows of this page can be had as fax lines.
bool TIFFRowReaderIsBilevel(const TIFFRowReader* reader);

// Reads the next row from the top, each once, either way: as a fax line
// (bilevel pages only; cut to or padded with white to 1728 pixels), or as
// the page's `width` pixels. 0, or a negative code of TIFFReadEx.
int TIFFRowReaderLine(TIFFRowReader* reader, uint64_t* line);
int TIFFRowReaderPixels(TIFFRowReader* reader, uint32_t* pixels);

// Closes the file and frees everything of the reader. Accepts NULL.
void TIFFRowReaderClose(TIFFRowReader* reader);

// ---------------------------------------------------------------------------
// Writing fax pages one by one
// ---------------------------------------------------------------------------

// A TIFF of fax pages written page by page, with the bytes TIFFWrite gives
// for page bitmaps of the same lines; libtiff reports nothing.
struct TIFFStream;

// Begins the file at the descriptor fd (open for reading and writing,
// positioned at its start, and the caller's: it is never closed here) for
// `pageCount` pages; path is libtiff's name for it. NULL when it cannot.
TIFFStream* TIFFStreamBegin(int fd, const char* path, int pageCount);

// Writes the next page: its `height` lines, white past the lines it holds.
// 1 when written; 0 once anything failed.
int TIFFStreamPage(TIFFStream* stream, const FaxLines* page);

// Flushes what libtiff holds and frees the stream. 1 when every page was
// given and written.
int TIFFStreamEnd(TIFFStream* stream);
