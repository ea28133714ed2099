// The print spooler behind printer device contexts: a printer is a CUPS
// queue named as the printer, a job is made when the document starts, every
// sheet becomes a page of a PDF document sized as the printer's default
// medium, and the document goes to the queue when the job ends. Pictures
// reach a sheet through BitBlt onto the printer context (wingdi.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wingdi.h"

// What the job is called and where it goes.
typedef struct _DOCINFOA {
  int cbSize;            // sizeof(DOCINFOA)
  LPCSTR lpszDocName;    // the job's name; NULL: an empty name
  LPCSTR lpszOutput;     // printing into a file is not offered: must be NULL
  LPCSTR lpszDatatype;   // ignored; the spooled data is always PDF
  DWORD fwType;          // must be 0
} DOCINFOA;

// Starts a job on the printer: the queue must exist and accept jobs. Returns
// the queue's job number (above 0); 0 or less on failure, with the last
// error (ERROR_INVALID_PARAMETER for a bad context or information, a job
// already open, or an output file; ERROR_NOT_READY when the queue refuses
// jobs or cannot be reached; ERROR_INVALID_PRINTER_NAME when it is gone).
int StartDocA(HDC hdc, const DOCINFOA* info);

// Begins a sheet. Above 0 on success; 0 or less without an open job, with a
// sheet already begun, or when the document cannot take another page.
int StartPage(HDC hdc);

// Ends the sheet begun last. Above 0 on success; 0 or less without one or
// when its drawing could not be kept (the document's memory).
int EndPage(HDC hdc);

// Ends the job: a sheet still begun is ended, the document is finished and
// sent to the queue, which prints it. Above 0 on success; 0 or less when the
// document could not be made or the queue did not take it (the job is then
// cancelled), with the last error.
int EndDoc(HDC hdc);

// Cancels the open job: the queue drops it and nothing of it is printed.
// Above 0 on success; 0 or less without an open job.
int AbortDoc(HDC hdc);

// ---- Linux side, for wingdi.cpp --------------------------------------------

// Opens the CUPS queue `name` on the default print server (CUPS_SERVER or
// the client configuration) and learns its default medium, margins and
// resolution (A4 without margins at 300 dots per inch where it says none).
// NULL with the last error set: ERROR_INVALID_PRINTER_NAME when the server
// says it has no such queue, ERROR_NOT_READY when no server answers.
KivoPrinter* PlatformPrinterOpen(const char* name);

// Cancels an open job and frees the printer.
void PlatformPrinterClose(KivoPrinter* printer);

// GetDeviceCaps of a printer.
int PlatformPrinterCaps(const KivoPrinter* printer, int index);

// Paints a width x height picture of 32-bit B, G, R, X pixels (row 0 at
// `topRow`, the next row `stride` bytes further) at logical (x, y) of the
// current sheet through the transform. FALSE without a sheet begun.
BOOL PlatformPrinterDrawImage(KivoPrinter* printer, const XFORM* transform, int x, int y,
                              int width, int height, const uint8_t* topRow, ptrdiff_t stride);
