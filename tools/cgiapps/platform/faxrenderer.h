// The renderer's command lines, and the render of a document file with the
// service's renderer and settings.
#pragma once

#include "faxguard.h"
#include "faxsettings.h"

// One render of a PDF or PostScript document into a Group 4 TIFF. Every
// page is drawn as its viewers show it (a PDF page's visible area, its
// CropBox or else its MediaBox, turned by its /Rotate; a PostScript page at
// the size and orientation it asks for), then fitted onto the page by one
// rule: turned a quarter counter-clockwise when it is wider than tall,
// scaled with its proportions kept until it fills the page one way, and
// centred. The renderer draws each page straight at that scale, turn and
// offset; no raster is scaled afterwards.
struct PlatformFaxRenderJob {
  const PlatformFaxSettings* settings;
  int type;              // PLATFORM_FAX_DOC_PDF or PLATFORM_FAX_DOC_POSTSCRIPT
  const char* document;  // absolute path
  const char* output;    // absolute path of the TIFF to make
  const char* answers;   // absolute path of a new file for the renderer's answers
  double widthPt, heightPt;  // the page, in points
  int xdpi, ydpi;
  int maxPages;          // the most pages a document may have; 0: any number
  const PlatformFaxRun* run;
};

// Runs the renderer once on the job. For a PDF the same run counts the
// pages first and writes the count into the answers file ("pages <n>"),
// and draws nothing when there are more than maxPages. Paths go to the
// renderer only as string values or with their '%' doubled, never as
// program text or options. Result as PlatformFaxRunRendererUntil; -1 also
// for bad arguments.
int PlatformFaxRender(const PlatformFaxRenderJob* job);

// The outcome of a job's count, render and check.
struct PlatformFaxRendered {
  int result;        // a PlatformFaxRenderResult
  DWORD code;        // the error code of a failure (ERROR_SUCCESS when OK)
  int pages;         // the pages of the TIFF made (when OK)
  char reason[400];  // why it failed, in English, for the event log
};

// The one pipeline every render takes: runs the renderer on the job
// (PlatformFaxRender), then holds the result to the document: a PDF must
// have a count the renderer could read, no more than maxPages pages, and the
// TIFF must be whole (PlatformFaxCountTiffPages) with exactly that many
// pages; PostScript, whose pages are known only once it has run, must make
// a whole TIFF of at most maxPages pages. The answers file is removed
// again. 1 when the TIFF at job->output holds every page; 0 with *outcome
// telling why not.
int PlatformFaxRenderPages(const PlatformFaxRenderJob* job, PlatformFaxRendered* outcome);

// Results of PlatformFaxRenderDocument.
enum PlatformFaxRenderResult {
  PLATFORM_FAX_RENDER_OK = 0,
  PLATFORM_FAX_RENDER_BAD_ARGUMENTS = 1,  // a path missing, a resolution below 1
  PLATFORM_FAX_RENDER_UNREADABLE = 2,     // not a readable file of the type asked for
  PLATFORM_FAX_RENDER_NO_RENDERER = 3,    // the service's settings or renderer refused
  PLATFORM_FAX_RENDER_NO_SPOOL = 4,       // no private folder or copy in the temporary folder
  PLATFORM_FAX_RENDER_NOT_STARTED = 5,    // the renderer could not be started
  PLATFORM_FAX_RENDER_TIMED_OUT = 6,      // stopped at the service's time limit
  PLATFORM_FAX_RENDER_FAILED = 7,         // the renderer reported failure
  PLATFORM_FAX_RENDER_NO_PAGES = 8,       // its result is no whole TIFF of every page
  PLATFORM_FAX_RENDER_NOT_DELIVERED = 9,  // the TIFF could not be put at output
  PLATFORM_FAX_RENDER_TOO_MANY_PAGES = 10,  // more pages than the service takes
};

// Renders a document file synchronously with the service's renderer and
// settings: the document (PDF or PostScript; with requiredType other than
// PLATFORM_FAX_DOC_UNKNOWN only that type) is copied into a private spool,
// rendered by PlatformFaxRenderPages onto A4 at xdpi x ydpi with at most
// the service's maxpages= pages and delivered at output as
// PlatformFaxDeliver does, all within the service's time limit. Nothing is
// left in the spool, and output is untouched unless the result is
// PLATFORM_FAX_RENDER_OK.
int PlatformFaxRenderDocument(const char* document, int requiredType, const char* output, int xdpi,
                              int ydpi);
