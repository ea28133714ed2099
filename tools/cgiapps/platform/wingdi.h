// The drawing surface of the platform layer: memory device contexts, 32-bit
// bottom-up DIB sections and bit-block transfer, which is what the fax code
// needs to draw on its page bitmaps. A device context paints through cairo
// straight into the page's own pixel memory, so drawing and direct pixel
// access always see the same pixels. There is no screen: the display device
// context cannot be made and nothing is drawn on it.
#pragma once

#include "wintypes.h"

// ---------------------------------------------------------------------------
// Handles and records
// ---------------------------------------------------------------------------

struct KivoGdiDC;
struct KivoGdiBitmap;
typedef struct KivoGdiDC* HDC;
typedef struct KivoGdiBitmap* HBITMAP;
typedef void* HGDIOBJ;  // any object a device context can select

// SelectObject's failure result.
#define HGDI_ERROR (reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(-1)))

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;           // 40
  LONG biWidth;           // pixels per row
  LONG biHeight;          // rows; positive: the first row in memory is the bottom one
  WORD biPlanes;          // 1
  WORD biBitCount;        // bits per pixel
  DWORD biCompression;    // BI_RGB
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];  // colour table; none at 32 bits per pixel
} BITMAPINFO;

static_assert(sizeof(BITMAPINFOHEADER) == 40, "the header is 40 bytes");

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u  // raster operation: destination = source

// ---------------------------------------------------------------------------
// Device contexts
// ---------------------------------------------------------------------------

// A memory device context (hdc NULL or another memory context). It starts
// with a 1 x 1 stock bitmap selected; select a DIB section to draw on it.
HDC CreateCompatibleDC(HDC hdc);

// A device context for a device by driver name. The screen ("DISPLAY") does
// not exist here: NULL with ERROR_NOT_SUPPORTED.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* devMode);

// Deletes a device context; the bitmap selected into it is left alone.
BOOL DeleteDC(HDC hdc);

// ---------------------------------------------------------------------------
// Bitmaps and objects
// ---------------------------------------------------------------------------

// A DIB section: 32 bits per pixel, BI_RGB, bottom-up rows (positive height),
// zero-filled memory of its own that goes with DeleteObject. A file-mapping
// section is not supported (section must be NULL). *bits gets the memory.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits,
                         HANDLE section, DWORD offset);

// Our own: a DIB section as above whose pixels are the caller's memory,
// width x height x 4 bytes, used in place and never copied. The caller keeps
// ownership and frees the memory after DeleteObject.
HBITMAP CreateDIBSectionOnMemory(HDC hdc, const BITMAPINFO* info, UINT usage, void* bits);

// Selects a bitmap into a memory device context and returns the one selected
// before; HGDI_ERROR for an unknown handle or a bitmap selected elsewhere.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);

// Deletes a bitmap that no device context has selected (stock objects stay).
BOOL DeleteObject(HGDIOBJ object);

// ---------------------------------------------------------------------------
// Bit-block transfer
// ---------------------------------------------------------------------------

// Copies a width x height area from (xSrc, ySrc) of src to (x, y) of dest,
// coordinates from the top-left corner, clipped to both bitmaps. Only
// SRCCOPY. Source and destination may be the same context, also with
// overlapping areas: rows are moved in the order that keeps them intact.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc,
            DWORD rop);

// ---------------------------------------------------------------------------
// For the platform's own drawing code (text, shapes)
// ---------------------------------------------------------------------------

typedef struct _cairo cairo_t;

// The cairo context that draws on the bitmap selected into hdc, origin at the
// top-left pixel, antialiasing off (fax pages are black and white). Made on
// first use and kept until another bitmap is selected or hdc is deleted; NULL
// when hdc has no DIB section or cairo refuses its size (above 32767).
cairo_t* GdiGetCairo(HDC hdc);
