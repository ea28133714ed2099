// The fax service's render worker: started detached by the fax service
// client for one job, it renders the spooled document into a Group 4 TIFF at
// fax resolution (or takes a TIFF as it is), makes sure the result is a TIFF
// with pages, and delivers it at the recipient path. It answers nobody: what
// went wrong goes to its log, and a failed job delivers nothing.
//
//   faxrender <spool folder> <pdf|ps|tiff> <recipient path>
#include <cstdio>
#include <cstring>
#include <string>
#include <tiffio.h>

#include "log.h"
#include "winerror.h"
#include "winfax.h"

namespace {

std::string g_spool;

void NoteRendererPid(int pid) {
  PlatformFaxWritePid((g_spool + "/renderer.pid").c_str(), pid);
}

// libtiff's own complaints are not ours to report; the verdict is.
void QuietTiffHandler(const char*, const char*, va_list) {}

// The number of pages libtiff finds in the file; 0 when it does not open.
int CountTiffPages(const char* path) {
  TIFFErrorHandler oldError = TIFFSetErrorHandler(QuietTiffHandler);
  TIFFErrorHandler oldWarning = TIFFSetWarningHandler(QuietTiffHandler);
  int pages = 0;
  if (TIFF* tif = TIFFOpen(path, "r")) {
    pages = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
  }
  TIFFSetErrorHandler(oldError);
  TIFFSetWarningHandler(oldWarning);
  return pages;
}

// Runs the renderer on the document; the TIFF it made, or "" after logging why.
std::string Render(const PlatformFaxSettings& settings, int type, const std::string& document) {
  const std::string output = g_spool + "/render.tif";
  const std::string outputArg = "-sOutputFile=" + output;
  // Fax resolution on A4, whatever size the document's pages have.
  const char* fit = type == PLATFORM_FAX_DOC_PDF ? "-dPDFFitPage" : "-dFitPage";
  const char* argv[] = {settings.renderer, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET",
                        "-sDEVICE=tiffg4", "-r204x196", "-sPAPERSIZE=a4", "-dFIXEDMEDIA", fit,
                        outputArg.c_str(), "-f", document.c_str(), nullptr};
  const int rc = PlatformFaxRunRenderer(argv, settings.timeLimitSec, NoteRendererPid);
  if (rc == -2) {
    LogPrintf("fax render error: %s ran longer than %d s and was stopped", settings.renderer,
              settings.timeLimitSec);
    return "";
  }
  if (rc == -1) {
    SysLogError("fax render error: can't start the renderer:", GetLastError());
    return "";
  }
  if (rc != 0) {
    LogPrintf("fax render error: %s failed (%s %d)", settings.renderer,
              rc == -3 ? "signal" : "exit code", rc == -3 ? 0 : rc);
    return "";
  }
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <spool folder> <pdf|ps|tiff> <recipient path>\n", argv[0]);
    return 2;
  }
  g_spool = argv[1];
  const int type = PlatformFaxDocumentTypeFromName(argv[2]);
  const char* recipient = argv[3];
  const std::string document = g_spool + "/document";
  int result = 1;

  PlatformFaxSettings settings;
  char reason[512] = "";
  if (type == PLATFORM_FAX_DOC_UNKNOWN) {
    LogPrintf("fax render error: unknown document type '%s'", argv[2]);
  } else if (!PlatformFaxReadSettings(&settings, reason, sizeof reason)) {
    LogPrintf("fax render error: %s", reason);
  } else {
    const std::string tiff = type == PLATFORM_FAX_DOC_TIFF ? document
                                                          : Render(settings, type, document);
    if (!tiff.empty()) {
      if (CountTiffPages(tiff.c_str()) < 1) {
        LogPrintf("fax render error: the result for <%s> is no TIFF with pages", recipient);
      } else if (!PlatformFaxDeliver(tiff.c_str(), recipient)) {
        SysLogError("fax render error: can't deliver the fax:", GetLastError());
        LogPrintf("fax render error: not delivered: <%s>", recipient);
      } else {
        result = 0;
      }
    }
  }
  PlatformFaxRemoveSpool(g_spool.c_str());
  return result;
}
