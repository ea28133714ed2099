// Checking a rendered TIFF: how many whole pages it holds. A render counts
// only with every page of its document, and a renderer that ran out of
// room leaves a TIFF whose chain breaks or whose data lies beyond its end,
// so the count is strict: any such file counts 0.
#include "faxpagecount.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "winerror.h"

namespace {

// libtiff's complaints about the handle of a file being checked: each one
// fails the check. Its warnings are dropped. The handlers are the handle's
// own, so nothing of libtiff's process-wide state changes.
int NoteTiffError(TIFF*, void* complained, const char*, const char*, va_list) {
  *static_cast<bool*>(complained) = true;
  return 1;
}
int DropTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Whether every strip or tile of the current page lies inside the file.
bool PageDataInside(TIFF* tif, uint64_t fileSize) {
  const uint32_t pieces = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (pieces == 0) return false;
  for (uint32_t i = 0; i < pieces; ++i) {
    int failed = 0;  // libtiff sets it on an error
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
    const uint64_t length = TIFFGetStrileByteCountWithErr(tif, i, &failed);
    if (failed || offset > fileSize || length > fileSize - offset) return false;
  }
  return true;
}

}  // namespace

int PlatformFaxCountTiffPages(const char* path) {
  if (!path) return 0;
  bool complained = false;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return 0;
  TIFFOpenOptionsSetErrorHandlerExtR(options, NoteTiffError, &complained);
  TIFFOpenOptionsSetWarningHandlerExtR(options, DropTiffWarning, nullptr);
  int pages = 0;
  if (TIFF* tif = TIFFOpenExt(path, "r", options)) {
    struct stat st;
    const bool sized = fstat(TIFFFileno(tif), &st) == 0;
    for (;;) {
      if (!sized || complained || !PageDataInside(tif, static_cast<uint64_t>(st.st_size))) {
        pages = 0;
        break;
      }
      ++pages;
      if (TIFFLastDirectory(tif)) break;
      // Not the last page: the next one must be there and read whole.
      if (!TIFFReadDirectory(tif) || pages >= 0xFFFF) {
        pages = 0;
        break;
      }
    }
    TIFFClose(tif);
  }
  TIFFOpenOptionsFree(options);
  return pages;
}
