// The overlay picture of the fax module: a PNG beside the program, named as
// the program with the extension ".png", laid over the top-left corner of
// every page of an incoming fax, whole pages at a time or row by row.
#include <cstdint>

#include "fax.h"
#include "fileutil.h"
#include "png.h"
#include "strutil.h"
#include "winmodule.h"

namespace {

// The overlay picture's path: the program's own with the extension ".png".
int OverlayPath(char* path) {
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  return StrSetExtension(path, MAX_PATH, ".png") < MAX_PATH;
}

}  // namespace

Bmp* FaxOverlayLoad() {
  char path[MAX_PATH];
  if (!OverlayPath(path) || !FileExists(path)) return nullptr;
  Bmp* picture = nullptr;
  if (PNGReadFile(&picture, path) != 1) return nullptr;
  return picture;
}

void FaxOverlayRow(const Bmp* picture, int y, uint32_t* row, int width) {
  const uint32_t* over = BmpGetRow(picture, y);
  if (over == nullptr || row == nullptr) return;
  const int w = width < picture->width ? width : picture->width;
  uint8_t* dst = reinterpret_cast<uint8_t*>(row);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(over);
  for (int x = 0; x < w; ++x, dst += 4, src += 4) {
    const unsigned a = src[3];
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((dst[c] * (255 - a) + src[c] * a) / 255);
    dst[3] = 255;
  }
}

int FaxApplyOverlay(Bmp* pages, int count) {
  if (!pages || count <= 0) return 0;
  Bmp* picture = FaxOverlayLoad();
  if (!picture) return 0;
  for (int i = 0; i < count; ++i) {
    Bmp* page = &pages[i];
    if (!page->pixels) continue;
    const int h = page->height < picture->height ? page->height : picture->height;
    for (int y = 0; y < h; ++y) FaxOverlayRow(picture, y, BmpGetRow(page, y), page->width);
  }
  BmpDelete(picture);
  return 1;
}

