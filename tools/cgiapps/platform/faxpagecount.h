// Counting and checking pages: a PDF's pages as the renderer counts them,
// and the whole pages of a TIFF.
#pragma once

#include "faxguard.h"
#include "faxsettings.h"

// Asks the renderer of the settings how many pages the PDF document (an
// absolute path) has. Its answer goes through the file `scratch`, created
// new and removed again. Result as PlatformFaxRunRendererUntil, with the
// count in *pages (0 when the renderer named none: a document it cannot
// open, one that needs a password, one without pages). When the count
// fails, the run's messages begin with the start of its answer, where
// Ghostscript reports a failing program.
int PlatformFaxCountPdfPages(const PlatformFaxSettings* settings, const char* document,
                             const char* scratch, const PlatformFaxRun* run, int* pages);

// The number of pages of a TIFF file whose page chain reads to its end
// without an error and whose every page's data lies inside the file; 0 when
// it does not open, a directory cannot be read or a strip or tile lies
// beyond the end (a renderer that ran out of room writes such files).
// libtiff's messages are kept quiet.
int PlatformFaxCountTiffPages(const char* path);
