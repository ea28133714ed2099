// The renderer's command lines, and the render of a document file with the
// service's renderer and settings.
#pragma once

#include "faxguard.h"
#include "faxsettings.h"

// Runs the renderer of the settings on a PDF or PostScript document (an
// absolute path) into a Group 4 TIFF at output (an absolute path; any '%' in
// it is passed so that the renderer takes it literally): every page on A4,
// fitted, at xdpi x ydpi. Result as PlatformFaxRunRendererUntil; -1 also for
// bad arguments.
int PlatformFaxRender(const PlatformFaxSettings* settings, int type, const char* document,
                      const char* output, int xdpi, int ydpi, const PlatformFaxRun* run);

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
};

// Renders a document file synchronously with the service's renderer and
// settings: the document (PDF or PostScript; with requiredType other than
// PLATFORM_FAX_DOC_UNKNOWN only that type) is copied into a private spool,
// its pages counted (PDF), rendered as PlatformFaxRender does, checked to be
// a whole TIFF with every page of the document and delivered at output as
// PlatformFaxDeliver does, all within the service's time limit. Nothing is
// left in the spool, and output is untouched unless the result is
// PLATFORM_FAX_RENDER_OK.
int PlatformFaxRenderDocument(const char* document, int requiredType, const char* output, int xdpi,
                              int ydpi);
