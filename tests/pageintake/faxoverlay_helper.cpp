// Lays the overlay picture on one page from a program of its own, so that the
// picture is looked for beside a program the test has placed.
//
//   faxoverlay_helper <width> <height> <fill> [<x>,<y> ...]
//
// Makes one page of width x height filled with fill (hex 0xAARRGGBB), runs
// FaxApplyOverlay on it and prints its result, then one line per point with
// the page's pixel there in hex.
#include <cstdio>
#include <cstdlib>

#include "bmp.h"
#include "fax.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Bmp page;
  if (!BmpInit(&page, atoi(argv[1]), atoi(argv[2]), static_cast<uint32_t>(strtoul(argv[3], nullptr, 16))))
    return 3;
  printf("%d\n", FaxApplyOverlay(&page, 1));
  for (int i = 4; i < argc; ++i) {
    int x = 0, y = 0;
    if (sscanf(argv[i], "%d,%d", &x, &y) != 2) return 2;
    printf("%08X\n", static_cast<unsigned>(BmpGetPixel(&page, x, y)));
  }
  BmpRelease(&page);
  return 0;
}
