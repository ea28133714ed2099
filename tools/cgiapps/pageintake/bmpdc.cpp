// Page bitmaps with a device context: the drawing half of the bmp module,
// apart from the rest so that only programs that draw on pages or print
// them link the platform's drawing (cairo, fontconfig) and printing (CUPS).
#include "bmp.h"

#include <cstring>

#include "log.h"
#include "winerror.h"

namespace {

// How BmpRelease deletes a page's context and DIB section.
void ReleaseDrawing(Bmp* bmp) {
  if (bmp->dc != nullptr) DeleteDC(bmp->dc);
  if (bmp->dib != nullptr) DeleteObject(bmp->dib);
}

}  // namespace

// ---------------------------------------------------------------------------
// Device context
// ---------------------------------------------------------------------------

int BmpCreateDC(Bmp* bmp) {
  if (bmp == nullptr) return 0;
  if (bmp->dc != nullptr) return 1;
  if (bmp->pixels == nullptr) return 0;
  BmpReleaseDrawing = ReleaseDrawing;

  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) {
    LogPrintf("BmpCreateDC: CreateCompatibleDC: error %u", GetLastError());
    return 0;
  }
  BITMAPINFO info;
  std::memset(&info, 0, sizeof(info));
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = bmp->width;
  info.bmiHeader.biHeight = bmp->height;  // positive: bottom-up, as the page
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // The section draws on the page's own block: no copy, values unchanged.
  HBITMAP dib = CreateDIBSectionOnMemory(dc, &info, DIB_RGB_COLORS, bmp->pixels);
  if (dib == nullptr) {
    LogPrintf("BmpCreateDC: CreateDIBSection: error %u", GetLastError());
    DeleteDC(dc);
    return 0;
  }
  if (SelectObject(dc, dib) == HGDI_ERROR) {
    LogPrintf("BmpCreateDC: SelectObject: error %u", GetLastError());
    DeleteDC(dc);
    DeleteObject(dib);
    return 0;
  }
  bmp->dc = dc;
  bmp->dib = dib;
  return 1;
}

void BmpBlitRect(HDC destDC, int x, int y, int width, int height, Bmp* bmp) {
  if (bmp == nullptr || bmp->pixels == nullptr) return;
  if (width < 0) width = bmp->width;
  if (height < 0) height = bmp->height;
  if (bmp->dc == nullptr && !BmpCreateDC(bmp)) return;
  if (destDC != nullptr) {
    BitBlt(destDC, x, y, width, height, bmp->dc, 0, 0, SRCCOPY);
    return;
  }
  // The screen: the platform has none, so CreateDCA refuses and nothing is drawn.
  HDC screen = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (screen != nullptr) {
    BitBlt(screen, x, y, width, height, bmp->dc, 0, 0, SRCCOPY);
    DeleteDC(screen);
  }
}

void BmpBlit(HDC destDC, int x, int y, Bmp* bmp) { BmpBlitRect(destDC, x, y, -1, -1, bmp); }
