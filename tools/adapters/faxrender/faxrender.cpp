// The fax service's render worker: started detached by the fax service
// client for one job, it makes fax pages of the spooled document and
// delivers them at the recipient path. PDF and PostScript go through the
// configured renderer into a Group 4 TIFF at fax resolution; a TIFF whose
// every page is a fax page already is delivered as it is, any other TIFF is
// rendered here into fax pages the same way. It answers nobody: what went
// wrong goes to its log, and a failed job delivers nothing.
//
//   faxrender <spool folder> <pdf|ps|tiff> <recipient path>
#include <cstdio>
#include <cstring>
#include <string>

#include "faxpages.h"
#include "log.h"
#include "winerror.h"
#include "winfax.h"
#include "winoutput.h"
#include "wintime.h"

namespace {

std::string g_spool;

void NoteRendererPid(int pid) {
  PlatformFaxWritePid((g_spool + "/renderer.pid").c_str(), pid);
}

// Runs the renderer on the document; the TIFF it made, or "" after logging why.
std::string Render(const PlatformFaxSettings& settings, int type, const std::string& document) {
  const std::string output = g_spool + "/render.tif";
  // Fax resolution on A4, whatever size the document's pages have.
  const int rc = PlatformFaxRender(&settings, type, document.c_str(), output.c_str(), 204, 196,
                                   NoteRendererPid);
  if (rc == -2) {
    LogPrintf("fax render error: %s ran longer than %d s and was stopped", settings.renderer,
              settings.timeLimitSec);
    return "";
  }
  if (rc == -1) {
    SysLogError("fax render error: can't start the renderer:", GetLastError());
    return "";
  }
  if (rc == -3) {
    LogPrintf("fax render error: %s was ended by a signal", settings.renderer);
    return "";
  }
  if (rc != 0) {
    LogPrintf("fax render error: %s failed (exit code %d)", settings.renderer, rc);
    return "";
  }
  return output;
}

// Fax pages of a TIFF document: the document itself when every page is one,
// else its pages rendered into the spool; "" after logging why not. The
// renderer's time limit holds for this rendering too.
std::string FaxPagesOfTiff(const PlatformFaxSettings& settings, const std::string& document) {
  const std::string output = g_spool + "/render.tif";
  const uint64_t deadline = GetTickCount64() + uint64_t(settings.timeLimitSec) * 1000u;
  switch (FaxPagesFromTiff(document.c_str(), output.c_str(), deadline)) {
    case FAX_PAGES_AS_IT_IS:
      return document;
    case FAX_PAGES_RENDERED:
      return output;
    default:
      return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  PlatformIgnoreFileSizeSignal();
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
    const std::string tiff = type == PLATFORM_FAX_DOC_TIFF ? FaxPagesOfTiff(settings, document)
                                                          : Render(settings, type, document);
    if (!tiff.empty()) {
      if (PlatformFaxCountTiffPages(tiff.c_str()) < 1) {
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
