// Printing fax pages: one printed sheet per page bitmap, every page scaled
// by the one factor that makes the job's first page fill the printer's
// width. The printer is a named printer of the platform's print spooler.
#pragma once

#include "bmp.h"

// Prints the count pages as one job named documentName (NULL: an empty
// name) on printerName. The width filled is the printable width, or with the
// profile value printmode = 1 (section main) the sheet's whole width, its
// left edge on the sheet's edge. Every page gets a device context (kept; the
// caller releases the pages as usual); one whose context cannot be made
// prints blank. 1 when the job was started, every page went out and the
// spooler took the job (count 0: an empty job); 0 for NULL pages or printer
// and on any failure, logged as "print error: ...", the job cancelled.
int PrintDoc(Bmp* pages, unsigned count, const char* printerName, const char* documentName);

// Prints the pages of "test.tif" in the current folder on the printer
// "Microsoft XPS Document Writer" as "test" and logs "PrintDoc = %d", or
// "pic = %d" when the file gave no page.
void TestPrintDoc();
