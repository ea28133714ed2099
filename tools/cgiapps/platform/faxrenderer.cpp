// The renderer's command lines and the render of a document file. The
// renderer (Ghostscript, or a program that takes its options) is told
// everything through its argument vector: options fixed here, paths only
// absolute, so nothing of a document's name can become an option or a
// device, and a PDF's pages are counted by a program text that takes the
// path as a string value.
#include "faxrenderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "faxdelivery.h"
#include "faxjobfolder.h"
#include "faxpagecount.h"
#include "winerror.h"
#include "wintime.h"

int PlatformFaxRender(const PlatformFaxSettings* settings, int type, const char* document,
                      const char* output, int xdpi, int ydpi, const PlatformFaxRun* run) {
  // Absolute paths only: a name the renderer could take for an option or a
  // device ("-...", "%pipe%...") never reaches it.
  if (!settings || !document || document[0] != '/' || !output || output[0] != '/' ||
      (type != PLATFORM_FAX_DOC_PDF && type != PLATFORM_FAX_DOC_POSTSCRIPT) || xdpi <= 0 ||
      ydpi <= 0 || !run) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // In an output name the renderer reads '%' as a page-number template.
  std::string outputArg = "-sOutputFile=";
  for (const char* c = output; *c; ++c) outputArg += *c == '%' ? std::string("%%") : std::string(1, *c);
  const std::string resolution = "-r" + std::to_string(xdpi) + "x" + std::to_string(ydpi);
  const std::string input = std::string("-f") + document;
  // Every page on A4, whatever size the document's pages have.
  const char* fit = type == PLATFORM_FAX_DOC_PDF ? "-dPDFFitPage" : "-dFitPage";
  const char* argv[] = {settings->renderer, "-dSAFER", "-dBATCH",       "-dNOPAUSE",
                        "-dQUIET",          "-sDEVICE=tiffg4", resolution.c_str(), "-sPAPERSIZE=a4",
                        "-dFIXEDMEDIA",     fit,        outputArg.c_str(), input.c_str(),
                        nullptr};
  return PlatformFaxRunRendererUntil(argv, run);
}

int PlatformFaxRenderDocument(const char* document, int requiredType, const char* output, int xdpi,
                              int ydpi) {
  if (!document || !*document || !output || !*output || xdpi <= 0 || ydpi <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return PLATFORM_FAX_RENDER_BAD_ARGUMENTS;
  }
  PlatformFaxSettings settings;
  if (!PlatformFaxReadSettings(&settings, nullptr, 0)) return PLATFORM_FAX_RENDER_NO_RENDERER;
  int fd = -1;
  int type = PLATFORM_FAX_DOC_UNKNOWN;
  if (DWORD code = PlatformFaxOpenDocument(document, &fd, &type)) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_UNREADABLE;
  }
  if ((type != PLATFORM_FAX_DOC_PDF && type != PLATFORM_FAX_DOC_POSTSCRIPT) ||
      (requiredType != PLATFORM_FAX_DOC_UNKNOWN && type != requiredType)) {
    close(fd);
    SetLastError(ERROR_INVALID_DATA);
    return PLATFORM_FAX_RENDER_UNREADABLE;
  }
  // The renderer reads a copy of its own, so the caller's name never
  // reaches it and the file cannot change under it.
  std::string spool;
  int lock = -1;
  DWORD code = PlatformFaxSpoolCopy(fd, &spool, &lock);
  close(fd);
  if (code != 0) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_NO_SPOOL;
  }
  const std::string copy = spool + "/document";
  const std::string rendered = spool + "/render.tif";
  PlatformFaxRun run = {GetTickCount64() + static_cast<uint64_t>(settings.timeLimitSec) * 1000u,
                        -1, lock, nullptr};
  run.memoryLimitMiB = settings.memoryLimitMiB;
  auto verdict = [](int rc) {
    if (rc == -1) return PLATFORM_FAX_RENDER_NOT_STARTED;
    if (rc == -2) return PLATFORM_FAX_RENDER_TIMED_OUT;
    return rc == 0 ? PLATFORM_FAX_RENDER_OK : PLATFORM_FAX_RENDER_FAILED;
  };
  int pages = 0;
  int result = PLATFORM_FAX_RENDER_OK;
  if (type == PLATFORM_FAX_DOC_PDF) {
    result = verdict(PlatformFaxCountPdfPages(&settings, copy.c_str(), (spool + "/pages").c_str(),
                                              &run, &pages));
    if (result == PLATFORM_FAX_RENDER_OK && pages < 1) {
      SetLastError(ERROR_INVALID_DATA);
      result = PLATFORM_FAX_RENDER_UNREADABLE;
    }
  }
  if (result == PLATFORM_FAX_RENDER_OK)
    result = verdict(PlatformFaxRender(&settings, type, copy.c_str(), rendered.c_str(), xdpi, ydpi, &run));
  if (result == PLATFORM_FAX_RENDER_OK) {
    const int got = PlatformFaxCountTiffPages(rendered.c_str());
    if (got < 1 || (type == PLATFORM_FAX_DOC_PDF && got != pages)) {
      SetLastError(ERROR_INVALID_DATA);
      result = PLATFORM_FAX_RENDER_NO_PAGES;
    } else if (!PlatformFaxDeliver(rendered.c_str(), output, run.deadlineMs)) {
      result = GetLastError() == ERROR_TIMEOUT ? PLATFORM_FAX_RENDER_TIMED_OUT
                                               : PLATFORM_FAX_RENDER_NOT_DELIVERED;
    }
  }
  const DWORD err = GetLastError();
  PlatformFaxRemoveSpool(spool.c_str());
  close(lock);
  SetLastError(result == PLATFORM_FAX_RENDER_OK ? ERROR_SUCCESS : err);
  return result;
}
