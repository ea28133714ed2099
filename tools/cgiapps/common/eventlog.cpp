// Event log reports. Each report registers the source, writes one entry and
// deregisters again, so no handle is kept between reports. A failing report
// must not become a stream of log lines: the first failure of the process is
// logged, later ones only show in the result.
#include "eventlog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "sysutil.h"
#include "winerror.h"
#include "wineventlog.h"

namespace {

// Set by whichever failure is logged first; claimed before the line is
// written, since that line may itself fail and report again.
std::atomic<int> g_failureLogged{0};

bool ClaimFailureMessage() { return g_failureLogged.exchange(1) == 0; }

}  // namespace

int EventLogReport(int type, int category, uint32_t eventId, const char* text) {
  HANDLE source = RegisterEventSourceA(nullptr, EVENTLOG_SOURCE);
  if (!source) {
    const DWORD code = GetLastError();
    if (ClaimFailureMessage()) {
      LogPrintf("eventlog.dll: cannot register the event source (error %u)", code);
    }
    return 0;
  }
  SID* user = EventLogGetUserSid();
  const char* strings[1] = {text ? text : "?"};
  const BOOL reported = ReportEventA(source, static_cast<WORD>(type), static_cast<WORD>(category),
                                     eventId, user, 1, 0, strings, nullptr);
  if (!reported) {
    const DWORD code = GetLastError();
    if (ClaimFailureMessage()) LogPrintf("eventlog.dll: error reporting event (error %u)", code);
  }
  DeregisterEventSource(source);
  free(user);
  return reported ? 1 : 0;
}

int EventLogReportError(int type, int category, uint32_t eventId, uint32_t code) {
  char message[256];
  SysGetErrorText(code, message, sizeof message);
  char text[4096];
  snprintf(text, sizeof text, "%u %s", code, message);
  return EventLogReport(type, category, eventId, text);
}

SID* EventLogGetUserSid() {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  if (!process) return nullptr;
  HANDLE token = nullptr;
  SID* copy = nullptr;
  void* info = nullptr;
  if (OpenProcessToken(process, TOKEN_READ, &token)) {
    DWORD needed = 0;
    if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      info = malloc(needed);
    }
    if (info && GetTokenInformation(token, TokenUser, info, needed, &needed)) {
      PSID sid = static_cast<TOKEN_USER*>(info)->User.Sid;
      if (IsValidSid(sid)) {
        const DWORD length = GetLengthSid(sid);
        copy = static_cast<SID*>(malloc(length));
        if (copy && !CopySid(length, copy, sid)) {
          free(copy);
          copy = nullptr;
        }
      }
    }
    CloseHandle(token);
  }
  free(info);
  CloseHandle(process);
  return copy;
}
