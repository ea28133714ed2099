// The fax service's render worker: started detached by the fax service
// client for one job, it makes fax pages of the spooled document and
// delivers them at the recipient path, then tells the waiting client its
// verdict. PDF and PostScript go through the configured renderer into a
// Group 4 TIFF at fax resolution; a TIFF whose every page is a fax page
// already is delivered as it is, any other TIFF is rendered here into fax
// pages the same way. A render counts only with every page of the
// document, and the service's time limit bounds the whole job. The job ends
// with its client: once the client is gone the renderer is stopped, the
// worker's own rendering stops at its next page, and nothing is delivered.
// What went wrong goes to the worker's log and, through the client, to the
// event log; a failed job delivers nothing.
//
//   faxrender <spool folder> <pdf|ps|tiff> <recipient path>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "faxjob.h"
#include "faxpages.h"
#include "log.h"
#include "sysutil.h"
#include "winerror.h"
#include "winfax.h"
#include "winoutput.h"
#include "winprocess.h"
#include "wintime.h"

namespace {

std::string g_spool;

// How long the worker has to wind up by itself once its client is gone.
constexpr auto kWindUp = std::chrono::seconds(1);

// The system's text of an error code.
std::string ErrorText(DWORD code) {
  char text[256];
  return SysGetErrorText(code, text, sizeof text);
}

void NoteRendererPid(int pid) {
  PlatformFaxWritePid((g_spool + "/renderer.pid").c_str(), pid);
}

// Called on the watcher's thread once the client is gone: the work stops at
// its next look (a renderer's run is cancelled by the watcher itself), and
// a worker still busy after a moment (inside one huge page) is ended, so no
// process of the job outlives its client for long. A folder it leaves goes
// with the next job's sweep.
void ClientGone() {
  FaxJobAbandon();
  std::this_thread::sleep_for(kWindUp);
  _exit(1);
}

// Renders a PDF or PostScript document through the service's one
// count-render-check pipeline onto the fax page; the TIFF of every one of
// its pages, or "" once the job has failed. A PDF's pages are counted in
// the same run before any is drawn, so a document longer than the service
// takes is refused before any rendering and a render that lost pages is
// known.
// PostScript has no count until it runs: its renderer stops at the first
// error, and its result is counted.
std::string Render(const PlatformFaxSettings& settings, int type, const std::string& document,
                   const PlatformFaxRun& run) {
  const std::string output = g_spool + "/render.tif";
  const std::string answers = g_spool + "/answers";
  const PlatformFaxRenderJob job = {&settings,      type,          document.c_str(),
                                    output.c_str(), answers.c_str(), kFaxPageWidthPoints,
                                    kFaxPageHeightPoints, kFaxPageXdpi,  kFaxPageYdpi,
                                    settings.maxPages, &run};
  PlatformFaxRendered outcome;
  if (!PlatformFaxRenderPages(&job, &outcome)) {
    FaxJobFail(outcome.code, "%s", outcome.reason);
    return "";
  }
  return output;
}

// Fax pages of a TIFF document: the document itself when every page is one,
// else its pages rendered into the spool; "" once the job has failed.
std::string FaxPagesOfTiff(const std::string& document, int maxPages, uint64_t deadlineMs) {
  const std::string output = g_spool + "/render.tif";
  switch (FaxPagesFromTiff(document.c_str(), output.c_str(), maxPages, deadlineMs)) {
    case FAX_PAGES_AS_IT_IS:
      // Its pages' tags were read, their data was not: it must be there.
      if (PlatformFaxCountTiffPages(document.c_str()) < 1) {
        FaxJobFail(ERROR_GEN_FAILURE, "the TIFF is not whole (a page's data lies beyond its end)");
        return "";
      }
      return document;
    case FAX_PAGES_RENDERED:
      return output;
    default:
      if (!FaxJobFailed())
        FaxJobFail(ERROR_GEN_FAILURE, "the TIFF could not be made into fax pages");
      return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  PlatformOpenStandardStreams();
  PlatformFaxTakeJobDescriptors();
  PlatformIgnoreFileSizeSignal();
  // A client that gave up must not cost the worker its cleanup.
  signal(SIGPIPE, SIG_IGN);
  const int clientGone = PlatformFaxWatchClient(ClientGone);
  if (argc != 4) {
    fprintf(stderr, "usage: %s <spool folder> <pdf|ps|tiff> <recipient path>\n", argv[0]);
    PlatformFaxSendVerdict(ERROR_INVALID_PARAMETER, "the render worker was started wrongly");
    return 2;
  }
  g_spool = argv[1];
  const int type = PlatformFaxDocumentTypeFromName(argv[2]);
  const char* recipient = argv[3];
  const std::string document = g_spool + "/document";

  PlatformFaxSettings settings;
  char reason[512] = "";
  if (type == PLATFORM_FAX_DOC_UNKNOWN) {
    FaxJobFail(ERROR_INVALID_PARAMETER, "unknown document type '%s'", argv[2]);
  } else if (!PlatformFaxReadSettings(&settings, reason, sizeof reason)) {
    FaxJobFail(GetLastError(), "%s", reason);
  } else {
    // The time limit bounds the whole job, its delivery included.
    const uint64_t deadline = GetTickCount64() + uint64_t(settings.timeLimitSec) * 1000u;
    PlatformFaxRun run = {deadline, -1, PLATFORM_FAX_SPOOL_LOCK_FD, NoteRendererPid};
    run.cancelFd = clientGone;
    run.memoryLimitMiB = settings.memoryLimitMiB;
    const std::string tiff = type == PLATFORM_FAX_DOC_TIFF ? FaxPagesOfTiff(document, settings.maxPages, deadline)
                                                          : Render(settings, type, document, run);
    if (!tiff.empty() && !PlatformFaxDeliver(tiff.c_str(), recipient, deadline)) {
      const DWORD code = GetLastError();
      if (code == ERROR_TIMEOUT)
        FaxJobFail(code, "not delivered at <%s>: past the time limit of %d s", recipient,
                   settings.timeLimitSec);
      else if (code == ERROR_OPERATION_ABORTED)
        FaxJobFail(code, "not delivered at <%s>: the client is gone", recipient);
      else
        FaxJobFail(code, "can't deliver the fax at <%s>: %s", recipient, ErrorText(code).c_str());
    }
  }
  PlatformFaxRemoveSpool(g_spool.c_str());
  PlatformFaxSendVerdict(FaxJobCode(), FaxJobReason());
  return FaxJobFailed() ? 1 : 0;
}
