// Event sources on syslog(3), on the file, pipe or FIFO KIVO_EVENTLOG_FILE,
// and on standard error when neither takes an entry. A line names the
// program by its file name and the user by its account name, so that an
// administrator reads it without looking anything up. syslog keeps the
// identity pointer that openlog is given, so the source names live in a
// table that is never freed; each report opens, writes and closes the
// connection under one process-wide lock, leaving no identity of ours behind
// for any other syslog user of the process. syslog(3) tells nobody whether
// an entry arrived, so the socket is asked for a connection first: where
// none is (a container has no /dev/log) the entry goes to standard error,
// which a web server keeps as its error log. The reasons of failed requests
// are counted here too: one per process.
#include "wineventlog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <new>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "winenv.h"
#include "winerror.h"
#include "winfile.h"
#include "winmodule.h"
#include "winsecurity.h"

namespace {

constexpr const char kFileSetting[] = "KIVO_EVENTLOG_FILE";
constexpr const char kSyslogSocket[] = "/dev/log";
constexpr DWORD kLockWaitMs = 5000;

// Where the entries of a source go.
enum class Channel {
  kSyslog,         // syslog when its socket takes a connection, else standard error
  kFile,           // a regular file or character device, appended under the shared lock
  kPipe,           // a pipe or FIFO, written without waiting; full: standard error
  kStandardError,  // a FIFO without a reader
};

struct EventSource {
  PlatformHandleHeader hdr;
  std::string source;
  Channel channel;
  int fd;  // the file or pipe, -1 for the others
  // The setting's file when it could not be opened (its entries then go to
  // standard error), and why; empty otherwise.
  std::string unopenedFile;
  int unopenedErrno;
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

// The running program's file name, as installed: whatever name its caller
// gave it in argv[0], this is the file that runs.
const std::string& ProgramName() {
  static const std::string* name = [] {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string full = n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
    // A program file replaced while it runs reads "... (deleted)".
    static const char kDeleted[] = " (deleted)";
    if (full.size() > sizeof kDeleted - 1 &&
        full.compare(full.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0)
      full.resize(full.size() - (sizeof kDeleted - 1));
    const size_t slash = full.rfind('/');
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (base.empty()) base = program_invocation_short_name;
    return new std::string(base);
  }();
  return *name;
}

// The identity a line carries: the source and the program, "KIVOBOX/pageintake".
std::string Identity(const std::string& source) { return source + "/" + ProgramName(); }

// The entry's user as the line shows it: a Unix account (S-1-22-1-<uid>) by
// its name, or by its number where the account has none; any other SID in
// its text form; "-" for none.
std::string UserText(PSID user) {
  if (!user) return "-";
  const SID* sid = static_cast<const SID*>(user);
  static const BYTE kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};
  if (sid->SubAuthorityCount == 2 &&
      memcmp(sid->IdentifierAuthority.Value, kUnixAuthority, sizeof kUnixAuthority) == 0 &&
      sid->SubAuthority[0] == 1) {
    const uid_t uid = static_cast<uid_t>(sid->SubAuthority[1]);
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && found->pw_name[0])
      return found->pw_name;
    return std::to_string(uid);
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(user, &text)) return "-";
  std::string result = text;
  LocalFree(text);
  return result;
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

// The bytes AppendEscaped writes for c.
size_t EscapedWidth(unsigned char c) {
  if (c == '\\' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 || c == 0x7F ? 4 : 1;
}

// The text, cut where its line form would grow past `limit` bytes; a cut
// text ends in "...".
std::string CutForLine(const char* text, size_t limit) {
  size_t width = 0, keep = 0, fits = 0;
  const size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i) {
    width += EscapedWidth(static_cast<unsigned char>(text[i]));
    if (width <= limit - 3) keep = i + 1;
    if (width <= limit) fits = i + 1;
  }
  if (fits == length) return text;
  return std::string(text, keep) + "...";
}

// Opens the setting's file for appending. A FIFO or pipe is opened and
// written without waiting, so that a stalled reader never holds a program
// up; one without a reader (ENXIO) sends the entries to standard error.
bool OpenEntryFile(const char* path, Channel* channel, int* fd) {
  *fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (*fd < 0 && errno == ENXIO) {
    *channel = Channel::kStandardError;
    return true;
  }
  if (*fd < 0) return false;
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    const int err = errno;
    close(*fd);
    *fd = -1;
    errno = err;
    return false;
  }
  if (S_ISFIFO(st.st_mode)) {
    *channel = Channel::kPipe;
    return true;
  }
  // A socket or a folder is no place for entries.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(*fd);
    *fd = -1;
    errno = EACCES;
    return false;
  }
  const int flags = fcntl(*fd, F_GETFL);
  if (flags >= 0) fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  *channel = Channel::kFile;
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

// Writes the whole line, SIGPIPE held back: a reader that went away is a
// failed write (EPIPE), not the end of the process. A SIGPIPE that was
// pending before is left pending.
bool WriteLine(int fd, const std::string& line) {
  sigset_t pipeSignal, saved, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  sigpending(&pending);
  const bool pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int err = errno;
  if (err == EPIPE && !pipeWasPending) {
    const timespec none = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return done == line.size();
}

DWORD ToStandardError(const std::string& line) {
  return WriteLine(STDERR_FILENO, line) ? ERROR_SUCCESS : PlatformErrorFromErrno(errno);
}

DWORD AppendLine(int fd, const std::string& line) {
  // The shared lock of appenders, waited for a few seconds at most.
  if (!PlatformFlockWithin(fd, LOCK_SH, kLockWaitMs)) {
    return errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : PlatformErrorFromErrno(errno);
  }
  const DWORD code = WriteLine(fd, line) ? ERROR_SUCCESS : PlatformErrorFromErrno(errno);
  flock(fd, LOCK_UN);
  return code;
}

// A pipe takes a write of up to PIPE_BUF bytes whole or not at all, so the
// entries of several writers never mix: a longer line is cut to that. A pipe
// that is full, or whose reader has gone, leaves the entry to standard error.
DWORD SendToPipe(int fd, std::string line) {
  if (line.size() > PIPE_BUF) line.replace(PIPE_BUF - 4, std::string::npos, "...\n");
  if (WriteLine(fd, line)) return ERROR_SUCCESS;
  if (errno != EAGAIN && errno != EPIPE) return PlatformErrorFromErrno(errno);
  return ToStandardError(line);
}

// syslog when its socket takes a connection; true when it did.
bool SendToSyslog(const std::string& source, WORD type, const std::string& message) {
  std::lock_guard<std::mutex> guard(SyslogMutex());
  if (!SyslogReachable()) return false;
  openlog(LastingName(Identity(source)), LOG_PID, LOG_USER);
  syslog(SyslogPriority(type), "%s", message.c_str());
  closelog();
  return true;
}

// Marks of what a process says once: the pid of the process that said it.
// A child made by fork is another process, with its own once.
std::atomic<pid_t> g_unopenedFileTold{0};
std::atomic<pid_t> g_reasonReported{0};

// True for the first caller in this process.
bool ClaimOncePerProcess(std::atomic<pid_t>* mark) {
  const pid_t self = getpid();
  return mark->exchange(self) != self;
}

// Says once per process, as a warning line of its own before the first entry
// that goes to standard error for it, why the setting's file takes no
// entries: otherwise an administrator who named a file would look there in
// vain.
void TellUnopenedFile(const EventSource& s, const std::string& prefix, PSID user) {
  if (!ClaimOncePerProcess(&g_unopenedFileTold)) return;
  char why[256];
  const char* text = strerror_r(s.unopenedErrno, why, sizeof why);
  std::string line = prefix + "warning user=";
  AppendEscaped(&line, UserText(user).c_str());
  line += ": ";
  AppendEscaped(&line, (std::string("the event-log file ") + s.unopenedFile + " cannot be opened (" +
                        text + "); entries go to standard error")
                           .c_str());
  line += "\n";
  ToStandardError(line);
}


// Reports one entry under the system's source with the process's user.
BOOL ReportAsProcess(WORD type, const char* text) {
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
  BOOL reported = FALSE;
  if (HANDLE log = RegisterEventSourceA(nullptr, PLATFORM_EVENT_SOURCE)) {
    LPCSTR strings[1] = {text ? text : "?"};
    reported = ReportEventA(log, type, 0, 0, user, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
  SetLastError(saved);
  return reported;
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
  Channel channel = Channel::kSyslog;
  int fd = -1;
  std::string unopenedFile;
  int unopenedErrno = 0;
  if (const char* file = PlatformGetSetting(kFileSetting)) {
    // The entry is what the administrator needs; a file that does not take
    // it leaves it to standard error, with why (at the first report).
    if (!OpenEntryFile(file, &channel, &fd)) {
      unopenedErrno = errno;
      unopenedFile = file;
      channel = Channel::kStandardError;
    }
  }
  auto* s = new (std::nothrow) EventSource{{&kSourceOps, kPlatformHandleMagic}, source, channel,
                                           fd, unopenedFile, unopenedErrno};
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
  // What is 0 tells nothing and is left out.
  std::string head = typeName;
  if (category != 0) head += " category=" + std::to_string(category);
  if (eventId != 0) {
    char id[24];
    snprintf(id, sizeof id, " event=0x%08X", static_cast<unsigned>(eventId));
    head += id;
  }
  head += " user=";
  AppendEscaped(&head, UserText(user).c_str());
  head += ": ";
  std::string message = head;
  for (WORD i = 0; i < numStrings; ++i) {
    if (i > 0) message += '\t';
    if (strings[i]) AppendEscaped(&message, strings[i]);
  }

  if (s->channel == Channel::kSyslog && SendToSyslog(s->source, type, message)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string prefix =
      std::string(stamp) + " " + Identity(s->source) + "[" + std::to_string(getpid()) + "]: ";
  if (!s->unopenedFile.empty()) TellUnopenedFile(*s, prefix, user);
  const std::string line = prefix + message + "\n";
  DWORD code;
  switch (s->channel) {
    case Channel::kFile: code = AppendLine(s->fd, line); break;
    case Channel::kPipe: code = SendToPipe(s->fd, line); break;
    default: code = ToStandardError(line); break;
  }
  SetLastError(code);
  return code == ERROR_SUCCESS;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (!PlatformHandleAs<EventSource>(eventLog, &kSourceOps)) return FALSE;
  return CloseSource(eventLog);
}

BOOL PlatformReportReason(const char* text) {
  if (!ClaimOncePerProcess(&g_reasonReported)) return FALSE;
  return ReportAsProcess(EVENTLOG_ERROR_TYPE, CutForLine(text ? text : "?", PLATFORM_REASON_MAX).c_str());
}

BOOL PlatformReportReasonWithError(const char* text, DWORD code) {
  char message[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, message, sizeof message,
                           nullptr);
  while (n > 0 && (message[n - 1] == '\r' || message[n - 1] == '\n')) message[--n] = '\0';
  const std::string full = std::string(text ? text : "?") + ": " +
                           (n > 0 ? message : "error " + std::to_string(code));
  return PlatformReportReason(full.c_str());
}

void PlatformReportEvent(WORD type, const char* text) {
  if (type == EVENTLOG_ERROR_TYPE)
    PlatformReportReason(text);
  else
    ReportAsProcess(type, text);
}
