// Printing fax pages through a printer device context: a job, a world
// transform computed once from the first page, and one sheet per page with
// the page blitted at the logical origin.
#include "print.h"

#include <cstdlib>

#include "log.h"
#include "profile.h"
#include "tiffio.h"
#include "winerror.h"
#include "winspool.h"

namespace {

// Ends a job that failed at a sheet: the sheets already sent stay sent.
int FailSheet(HDC dc) {
  SysLogError("print error:", GetLastError());
  AbortDoc(dc);
  DeleteDC(dc);
  return 0;
}

}  // namespace

int PrintDoc(Bmp* pages, unsigned count, const char* printerName, const char* documentName) {
  if (!pages || !printerName) return 0;
  HDC dc = CreateDCA("WINSPOOL", printerName, nullptr, nullptr);
  if (!dc) {
    SysLogError("print error: CreateDC():", GetLastError());
    return 0;
  }
  DOCINFOA info = {};
  info.cbSize = sizeof info;
  info.lpszDocName = documentName ? documentName : "";
  const int job = StartDocA(dc, &info);
  if (job <= 0) {
    LogPrintf("print error: StartDoc() returned %d", job);
    DeleteDC(dc);
    return 0;
  }
  int width, offset;
  if (ProfileReadInt(nullptr, "printmode") == 1) {
    width = GetDeviceCaps(dc, PHYSICALWIDTH);
    offset = GetDeviceCaps(dc, PHYSICALOFFSETX);
  } else {
    width = GetDeviceCaps(dc, HORZRES);
    offset = 0;
  }
  XFORM transform = {1, 0, 0, 1, 0, 0};
  if (count > 0) {
    // One factor for the whole job, taken from the first page.
    const float scale = static_cast<float>(width) / static_cast<float>(pages[0].width);
    transform = XFORM{scale, 0, 0, scale, static_cast<float>(-offset), 0};
  }
  SetGraphicsMode(dc, GM_ADVANCED);
  for (unsigned i = 0; i < count; ++i) {
    SetWorldTransform(dc, &transform);
    if (StartPage(dc) <= 0) return FailSheet(dc);
    BmpCreateDC(&pages[i]);
    BmpBlit(dc, 0, 0, &pages[i]);
    if (EndPage(dc) <= 0) return FailSheet(dc);
  }
  // The spooler takes the document only here: a job it refuses is a
  // failure, not a printed fax.
  if (EndDoc(dc) <= 0) {
    SysLogError("print error: EndDoc():", GetLastError());
    DeleteDC(dc);
    return 0;
  }
  DeleteDC(dc);
  return 1;
}

void TestPrintDoc() {
  Bmp* pages = nullptr;
  const int count = TIFFRead(&pages, "test.tif");
  if (count < 1) {
    LogPrintf("pic = %d", count);
    free(pages);
    return;
  }
  LogPrintf("PrintDoc = %d", PrintDoc(pages, static_cast<unsigned>(count),
                                       "Microsoft XPS Document Writer", "test"));
  for (int i = 0; i < count; ++i) BmpRelease(&pages[i]);
  free(pages);
}
