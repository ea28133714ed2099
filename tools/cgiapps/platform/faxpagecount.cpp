// Counting and checking pages: how many pages a PDF has, asked of the
// renderer, and how many whole pages a TIFF holds. A render counts only
// with every page of its document, and a renderer that ran out of room
// leaves a TIFF whose chain breaks or whose data lies beyond its end, so
// the TIFF count is strict: any such file counts 0.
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

int PlatformFaxCountPdfPages(const PlatformFaxSettings* settings, const char* document,
                             const char* scratch, const PlatformFaxRun* run, int* pages) {
  if (pages) *pages = 0;
  if (!settings || !document || document[0] != '/' || !scratch || !run || !pages) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const int answer = open(scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (answer < 0) {
    PlatformSetLastErrorFromErrno(errno, scratch);
    return -1;
  }
  // The path goes in as a string value, never as program text, and the
  // marker sets the count apart from whatever else the renderer prints.
  static const char kMarker[] = "KIVO-PDF-PAGES ";
  const std::string permit = std::string("--permit-file-read=") + document;
  const std::string name = std::string("-sKivoDocument=") + document;
  const std::string program =
      std::string("KivoDocument (r) file runpdfbegin (") + kMarker + ") print pdfpagecount = flush quit";
  const char* argv[] = {settings->renderer, "-q",         "-dNODISPLAY", "-dSAFER", "-dBATCH",
                        "-dNOPAUSE",        permit.c_str(), name.c_str(), "-c",      program.c_str(),
                        nullptr};
  PlatformFaxRun counting = *run;
  counting.standardOutput = answer;
  const int rc = PlatformFaxRunRendererUntil(argv, &counting);
  const DWORD err = GetLastError();
  char text[8192];
  const ssize_t got = pread(answer, text, sizeof text - 1, 0);
  close(answer);
  unlink(scratch);
  text[got > 0 ? got : 0] = '\0';
  for (const char* at = strstr(text, kMarker); at; at = strstr(at + 1, kMarker)) {
    char* end = nullptr;
    const long n = strtol(at + sizeof kMarker - 1, &end, 10);
    if (end != at + sizeof kMarker - 1 && (*end == '\n' || *end == '\r') && n > 0 && n <= 1000000)
      *pages = static_cast<int>(n);
  }
  SetLastError(err);
  return rc;
}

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
