// Event sources on syslog(3) or on the file KIVO_EVENTLOG_FILE. syslog keeps
// the identity pointer that openlog is given, so the source names live in a
// table that is never freed; each report opens, writes and closes the
// connection under one process-wide lock, leaving no identity of ours behind
// for any other syslog user of the process.
#include "wineventlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "winenv.h"
#include "winerror.h"
#include "winfile.h"
#include "winmodule.h"
#include "winsecurity.h"

namespace {

constexpr const char kFileSetting[] = "KIVO_EVENTLOG_FILE";
constexpr const char kSyslogSocket[] = "/dev/log";
constexpr DWORD kLockWaitMs = 5000;

struct EventSource {
  PlatformHandleHeader hdr;
  std::string source;
  int fd;  // the entry file, -1 for syslog
};

BOOL CloseSource(HANDLE h) {
  auto* s = static_cast<EventSource*>(h);
  int rc = 0;
  if (s->fd >= 0) rc = close(s->fd);
  s->hdr.magic = 0;
  delete s;
  if (rc != 0 && errno != EINTR) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

const PlatformHandleOps kSourceOps = {"eventsource", CloseSource, nullptr};

std::mutex& SyslogMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The identities handed to openlog; never freed, since syslog may keep a
// pointer to the last one.
const char* LastingName(const std::string& name) {
  static std::set<std::string>* names = new std::set<std::string>;
  return names->insert(name).first->c_str();
}

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return nullptr;
  }
}

int SyslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

// One entry is one line whatever its texts hold.
void AppendEscaped(std::string* out, const char* text) {
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02X", c);
          *out += hex;
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
}

bool OpenEntryFile(const char* path, int* fd) {
  *fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (*fd < 0) return false;
  // A FIFO planted under the name would stall every report: only files and
  // devices are taken.
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    const int err = errno;
    close(*fd);
    *fd = -1;
    errno = err;
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(*fd);
    *fd = -1;
    errno = EACCES;
    return false;
  }
  const int flags = fcntl(*fd, F_GETFL);
  if (flags >= 0) fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool SyslogReachable() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSyslogSocket, sizeof kSyslogSocket);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

DWORD AppendLine(int fd, const std::string& line) {
  // The shared lock of appenders, waited for a few seconds at most.
  if (!PlatformFlockWithin(fd, LOCK_SH, kLockWaitMs)) {
    return errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : PlatformErrorFromErrno(errno);
  }
  DWORD code = ERROR_SUCCESS;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = PlatformErrorFromErrno(n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  flock(fd, LOCK_UN);
  return code;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  if (server && *server) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = -1;
  if (const char* file = PlatformGetSetting(kFileSetting)) {
    if (!OpenEntryFile(file, &fd)) {
      PlatformSetLastErrorFromErrno(errno, file);
      return nullptr;
    }
  } else if (!SyslogReachable()) {
    PlatformSetLastErrorFromErrno(errno, kSyslogSocket);
    return nullptr;
  }
  auto* s = new (std::nothrow) EventSource{{&kSourceOps, kPlatformHandleMagic}, source, fd};
  if (!s) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return s;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  (void)dataSize;
  (void)rawData;
  auto* s = PlatformHandleAs<EventSource>(eventLog, &kSourceOps);
  if (!s) return FALSE;
  const char* typeName = TypeName(type);
  if (!typeName || (numStrings > 0 && !strings) || (user && !IsValidSid(user))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char head[96];
  snprintf(head, sizeof head, "%s category=%u event=0x%08X user=", typeName,
           static_cast<unsigned>(category), static_cast<unsigned>(eventId));
  std::string message = head;
  char* sidText = nullptr;
  if (user && ConvertSidToStringSidA(user, &sidText)) {
    message += sidText;
    LocalFree(sidText);
  } else {
    message += "-";
  }
  message += ": ";
  for (WORD i = 0; i < numStrings; ++i) {
    if (i > 0) message += '\t';
    if (strings[i]) AppendEscaped(&message, strings[i]);
  }

  if (s->fd < 0) {
    std::lock_guard<std::mutex> guard(SyslogMutex());
    openlog(LastingName(s->source), LOG_PID, LOG_USER);
    syslog(SyslogPriority(type), "%s", message.c_str());
    closelog();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + " " + s->source + "[" +
                           std::to_string(getpid()) + "]: " + message + "\n";
  const DWORD code = AppendLine(s->fd, line);
  SetLastError(code);
  return code == ERROR_SUCCESS;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (!PlatformHandleAs<EventSource>(eventLog, &kSourceOps)) return FALSE;
  return CloseSource(eventLog);
}

void PlatformReportEvent(WORD type, const char* text) {
  const DWORD saved = GetLastError();
  // Room for the TOKEN_USER record with its two-part Unix SID behind it.
  alignas(TOKEN_USER) BYTE userInfo[64];
  PSID user = nullptr;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) {
    DWORD length = 0;
    if (GetTokenInformation(token, TokenUser, userInfo, sizeof userInfo, &length))
      user = reinterpret_cast<TOKEN_USER*>(userInfo)->User.Sid;
    CloseHandle(token);
  }
  if (HANDLE log = RegisterEventSourceA(nullptr, PLATFORM_EVENT_SOURCE)) {
    LPCSTR strings[1] = {text ? text : "?"};
    ReportEventA(log, type, 0, 0, user, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
  SetLastError(saved);
}
