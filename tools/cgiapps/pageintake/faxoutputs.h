// The outputs of a fax the fax service delivered: its pages are read once,
// a row at a time, as the 1-bit lines of fax pages (the overlay picture
// laid on and the dither done on the way), and the SFF, PDF, TIFF and PNG
// preview are written from them side by side, each by a thread of its own.
// A page is held only until every writer is done with it. The outputs are
// the bytes FaxLoadTIFFFile and FaxConvert make of the same fax, and they
// get their names only once all of them are whole, so an upload's outputs
// never stand beside another upload's.
#pragma once

#include "fax.h"

// destPath with an output's extension in `name` (MAX_PATH bytes), when the
// whole name fits a path buffer; otherwise 0, and the output is not written.
int FaxOutputName(const char* destPath, const char* extension, char* name);

// Removes what an earlier upload left beside destPath: the names with the
// extensions ".sff", ".pdf", ".png", and ".tif" unless that is destPath
// itself. Call it once the new fax is at destPath, so that the names
// beside it never show the new fax with the earlier fax's outputs for
// longer than this takes.
void FaxRemoveOutputs(const char* destPath);

// Reads the fax (a TIFF) at faxPath and writes the four outputs beside
// destPath, its name with the outputs' extensions. Each is written without
// a name; when all four are whole, they are named in the order PDF, TIFF,
// PNG, SFF, and otherwise none is. Returns the bits of the outputs made
// whole (FAX_OUTPUT_ALL when all are at their names; a bit is also missing
// for an output whole but not named because naming it failed), or -1 when
// the fax cannot be read whole (no output is then written). *pageCount
// (when given) gets the number of the fax's pages, 0 on failure.
int FaxWriteOutputs(const char* faxPath, const char* destPath, int* pageCount);
