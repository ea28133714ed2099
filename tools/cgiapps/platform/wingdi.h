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

// A device context for a device by driver name. "WINSPOOL" (any case) opens
// the printer named `device` (a CUPS queue; see winspool.h), output and
// devMode must be NULL; ERROR_INVALID_PRINTER_NAME when there is no such
// printer, ERROR_NOT_READY when the print server cannot be asked. The screen
// ("DISPLAY") and every other driver do not exist here: NULL with
// ERROR_NOT_SUPPORTED.
HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* devMode);

// Deletes a device context; the bitmap and the font selected into it are
// left alone. A printer context with a job still open cancels the job.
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

// Selects a bitmap into a memory device context, or a font into any device
// context, and returns the object of that kind selected before;
// HGDI_ERROR for an unknown handle or a bitmap selected elsewhere. A font
// may be selected into many contexts at once.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);

// Deletes a bitmap that no device context has selected, or a font (a font
// still selected somewhere stays usable there until it is deselected).
// Stock objects stay.
BOOL DeleteObject(HGDIOBJ object);

// ---------------------------------------------------------------------------
// Bit-block transfer
// ---------------------------------------------------------------------------

// Copies a width x height area from (xSrc, ySrc) of src to (x, y) of dest,
// coordinates from the top-left corner, clipped to both bitmaps. Only
// SRCCOPY. Source and destination may be the same context, also with
// overlapping areas: rows are moved in the order that keeps them intact.
// The source must be a memory context. A printer context as destination
// takes the area through its world transform onto the current sheet,
// clipped to the printable area; FALSE outside StartPage .. EndPage.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc,
            DWORD rop);

// ---------------------------------------------------------------------------
// Fonts and text
// ---------------------------------------------------------------------------
// Text is drawn by cairo from the font files of Debian's fonts-liberation
// at their fixed places (/usr/share/fonts/truetype/liberation/), and from
// no other font, whatever else is installed: faces of fixed pitch
// (FIXED_PITCH, the modern family, or a known fixed face such as "Terminal"
// or "Courier New") are Liberation Mono, every other face is Liberation Sans
// (the metric twin of "Arial"), each in its bold and italic files where
// asked for. Where a file is missing no text is drawn at all (DrawTextA
// fails with ERROR_FILE_NOT_FOUND, and the event log says which file).
// Glyphs are never antialiased: fax pages know only black and white. Text
// bytes are in the ANSI code page (Windows-1252, which holds Latin-1).

struct KivoGdiFont;
typedef struct KivoGdiFont* HFONT;

#define LF_FACESIZE 32

// What a font should look like. Only the fields below are honoured; width,
// escapement, orientation, underline, strike-out, character set,
// precisions and quality have no effect (every font is drawn upright, in
// the face's own proportions, without lines, in black and white).
typedef struct tagLOGFONTA {
  LONG lfHeight;       // < 0: character (em) height in pixels; > 0: cell height
                       // (ascent + descent); 0: 16 pixels em
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;       // 0 or 1 .. 1000; 600 and above is bold
  BYTE lfItalic;       // nonzero: italic
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;  // low bits FIXED_PITCH pick the fixed face
  CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA;

#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define FF_SWISS 0x20
#define FF_MODERN 0x30
#define FW_NORMAL 400
#define FW_BOLD 700

// A font handle for the description; NULL with ERROR_INVALID_PARAMETER for
// NULL or a height beyond 32767 pixels either way.
HFONT CreateFontIndirectA(const LOGFONTA* font);

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;

// Sets the four edges. FALSE for a NULL rectangle.
BOOL SetRect(RECT* rect, int left, int top, int right, int bottom);

// Flags of DrawTextA; no other flag is accepted.
#define DT_LEFT 0x0000u
#define DT_CENTER 0x0001u      // each line centred between left and right
#define DT_RIGHT 0x0002u       // each line ends at right
#define DT_SINGLELINE 0x0020u  // line feeds are characters, not breaks
#define DT_NOCLIP 0x0100u      // draw beyond the rectangle
#define DT_CALCRECT 0x0400u    // measure only: right and bottom are set
#define DT_NOPREFIX 0x0800u    // '&' is a character, not a mnemonic mark

// Draws count bytes of text (-1: up to its NUL) in the context's selected
// font, black on an opaque white background that covers each line's cell,
// the first line's top at rect->top. Without DT_SINGLELINE a line feed
// (with or without a carriage return before it) starts a new line. Without
// DT_NOPREFIX a '&' is dropped and the character behind it underlined
// ("&&" is one '&'). Without DT_NOCLIP nothing is drawn outside the
// rectangle. With DT_CALCRECT nothing is drawn: rect->right becomes left +
// the widest line's width and rect->bottom top + the height. Returns the
// height of the text in pixels (the font's cell height per line); 0 on
// failure (no drawing surface, unknown flags, NULL arguments, missing font
// files).
int DrawTextA(HDC hdc, LPCSTR text, int count, RECT* rect, UINT format);

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------

// Draws the rectangle from (left, top) up to but not including (right,
// bottom) with the context's default pen and brush: a black outline one
// pixel wide on the rectangle's outermost pixels and a white inside. FALSE
// without a drawing surface.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);

// ---------------------------------------------------------------------------
// Device capabilities and the world transform (printer contexts)
// ---------------------------------------------------------------------------

#define HORZRES 8           // width of the printable area, device pixels
#define VERTRES 10          // height of the printable area
#define LOGPIXELSX 88       // device pixels per inch
#define LOGPIXELSY 90
#define PHYSICALWIDTH 110   // width of the whole sheet
#define PHYSICALHEIGHT 111
#define PHYSICALOFFSETX 112 // left margin: sheet edge to printable area
#define PHYSICALOFFSETY 113 // top margin

// The value for a printer context; 0 for a memory context (there is no
// screen to describe) and for any other index.
int GetDeviceCaps(HDC hdc, int index);

#define GM_COMPATIBLE 1
#define GM_ADVANCED 2

// Sets the graphics mode and returns the one before; 0 for a bad handle or
// mode.
int SetGraphicsMode(HDC hdc, int mode);

// x' = x * eM11 + y * eM21 + eDx, y' = x * eM12 + y * eM22 + eDy.
typedef struct tagXFORM {
  float eM11;
  float eM12;
  float eM21;
  float eM22;
  float eDx;
  float eDy;
} XFORM;

// Sets the transform from logical to device coordinates of a printer
// context in GM_ADVANCED mode. FALSE for a memory context
// (ERROR_NOT_SUPPORTED), another mode, or a transform that is not finite
// or cannot be inverted (ERROR_INVALID_PARAMETER).
BOOL SetWorldTransform(HDC hdc, const XFORM* transform);

// ---------------------------------------------------------------------------
// For the platform's own drawing code (text, shapes)
// ---------------------------------------------------------------------------

typedef struct _cairo cairo_t;

// The cairo context that draws on the bitmap selected into hdc, origin at the
// top-left pixel, antialiasing off (fax pages are black and white). Made on
// first use and kept until another bitmap is selected or hdc is deleted; NULL
// when hdc has no DIB section or cairo refuses its size (above 32767).
cairo_t* GdiGetCairo(HDC hdc);

// ---- Linux side: printer contexts (winspool.cpp) ---------------------------

struct KivoPrinter;

// The printer behind a printer context, NULL for any other handle.
KivoPrinter* GdiGetPrinter(HDC hdc);
