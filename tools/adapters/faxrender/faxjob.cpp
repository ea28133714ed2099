// The render worker's one job and its verdict. The worker is a process of
// one job, and its work one thread, so the first failure is plain process
// state; only the flag that the client is gone comes from another thread.
#include "faxjob.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "log.h"
#include "winerror.h"

namespace {

char g_reason[512] = "";
DWORD g_code = ERROR_SUCCESS;
std::atomic<bool> g_abandoned{false};

}  // namespace

void FaxJobFail(DWORD code, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogPrintf("fax render error: %s", text);
  if (g_code != ERROR_SUCCESS) return;
  g_code = code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code;
  snprintf(g_reason, sizeof g_reason, "%s", text);
}

bool FaxJobFailed() { return g_code != ERROR_SUCCESS; }
DWORD FaxJobCode() { return g_code; }
const char* FaxJobReason() { return g_reason; }
void FaxJobAbandon() { g_abandoned.store(true); }
bool FaxJobAbandoned() { return g_abandoned.load(); }
