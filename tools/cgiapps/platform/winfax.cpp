// The fax service client and the pieces its render worker shares with it.
// A job is a private spool folder in the temporary folder holding a copy of
// the document, locked for as long as a process of the job lives; the
// client starts the worker on it detached (own session, standard streams on
// /dev/null, so a web server waiting for the end of our output pipe is not
// held up) and waits on a pipe for the worker's verdict, bounded by the
// service's time limit. What runs is decided only by the service's
// configuration file, never by the caller's environment, and the worker,
// the renderer and that file are trusted only as wintrust.h says: each
// judged on its opened file and used through it. Why the service cannot be
// used, or why a job failed, goes to the event log, the one report a caller
// that may not log (pageintake) leaves behind.
#include "winfax.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"
#include "wineventlog.h"
#include "winfile.h"
#include "winmodule.h"
#include "winoutput.h"
#include "winrunfolder.h"
#include "winshell.h"
#include "wintime.h"
#include "wintrust.h"

extern char** environ;

namespace {

constexpr uint32_t kFaxServerMagic = 0x4641584Bu;

struct FaxServer {
  uint32_t magic;
  std::string worker;
  int workerFd;  // the judged worker, run through this descriptor
  PlatformFaxSettings settings;
};

void SetReason(char* reason, size_t size, const std::string& text) {
  if (!reason || size == 0) return;
  snprintf(reason, size, "%s", text.c_str());
}

// Why a program of the service cannot be used.
struct ProgramFailure {
  std::string why;
  bool reported = false;  // a refusal, in the event log already
};

// Opens a program of the service to be run, judged as wintrust.h says; -1
// with the last error and *failure filled when it cannot be used.
int OpenProgram(const char* what, const char* path, ProgramFailure* failure) {
  PlatformTrustRefusal refusal;
  const int fd = PlatformOpenTrusted(path, what, PLATFORM_TRUST_RUN, &refusal);
  if (fd >= 0) return fd;
  const DWORD code = GetLastError();
  failure->reported = refusal.refused;
  if (refusal.refused)
    failure->why = std::string("refused: ") + refusal.why;
  else if (code == ERROR_INVALID_PARAMETER)
    failure->why = "not an absolute path";
  else if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    failure->why = "missing";
  else
    failure->why = "can't be opened (error " + std::to_string(code) + ")";
  SetLastError(code);
  return -1;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string ConfigPath() {
  char folder[MAX_PATH];
  HRESULT hr = SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  if (hr != S_OK && hr != S_FALSE) return "";
  return std::string(folder) + "/" PLATFORM_FAX_CONFIG_NAME;
}

// The worker beside the running program.
std::string WorkerPath() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0 || n >= sizeof self) return "";
  std::string path(self, n);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1) + PLATFORM_FAX_WORKER_NAME;
}

bool IsOurVariable(const char* entry) {
  static const char* const kNames[] = {"TZ=", "TMPDIR=", "HOME=", "ASAN_OPTIONS=",
                                       "UBSAN_OPTIONS=", "LSAN_OPTIONS="};
  for (const char* name : kNames)
    if (strncmp(entry, name, strlen(name)) == 0) return true;
  return strncmp(entry, "KIVO_", 5) == 0;
}

// The worker's environment: our own settings by exact name and a fixed PATH;
// the request's variables stay behind.
std::vector<std::string> WorkerEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (IsOurVariable(*e)) env.emplace_back(*e);
  env.emplace_back("PATH=/usr/bin:/bin");
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In a freshly forked child (async-signal-safe calls only): no signal
// blocked, and the ones the caller may have changed back at their defaults.
void ChildResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
}

// In a freshly forked child (async-signal-safe calls only): standard streams
// on /dev/null, every other descriptor closed at exec, signals as new.
void ChildDetachStreams() {
  int null = open("/dev/null", O_RDWR | O_NOCTTY);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  ChildResetSignals();
}

// Decimal digits of a non-negative number into buf (async-signal-safe).
int FormatDecimal(char* buf, long value) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\n';
  return n + 1;
}

bool WritePidFileRaw(const char* path, long pid) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char buf[32];
  int n = FormatDecimal(buf, pid);
  bool ok = write(fd, buf, n) == n;
  close(fd);
  return ok;
}

// Reads the whole source into an exclusively created copy at dest.
DWORD CopyIntoSpool(int sourceFd, const std::string& dest) {
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return PlatformErrorFromErrno(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = read(sourceFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DWORD code = PlatformErrorFromErrno(errno);
      close(out);
      return code;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        DWORD code = PlatformErrorFromErrno(errno);
        close(out);
        return code;
      }
      done += w;
    }
  }
  if (close(out) != 0) return PlatformErrorFromErrno(errno);
  return 0;
}

// Opens a document for reading and learns its type from its first bytes
// (PLATFORM_FAX_DOC_UNKNOWN when it is of none the service knows). 0 with
// the open descriptor in *fd, or the code that refuses it (nothing open).
DWORD OpenDocument(const char* path, int* fd, int* type) {
  *fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (*fd < 0) return PlatformSetLastErrorFromErrno(errno, path);
  struct stat st;
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    return ERROR_ACCESS_DENIED;
  }
  uint8_t head[8] = {};
  const ssize_t got = pread(*fd, head, sizeof head, 0);
  if (got < 0) {
    const DWORD code = PlatformErrorFromErrno(errno);
    close(*fd);
    return code;
  }
  *type = PlatformFaxDocumentTypeOf(head, static_cast<size_t>(got));
  return 0;
}

// A new private spool holding a copy of the open document as "document",
// locked through *lockFd. 0 with its path in *spool; otherwise the code, and
// no spool is left.
DWORD SpoolCopy(int fd, std::string* spool, int* lockFd) {
  char name[MAX_PATH];
  if (!PlatformFaxMakeSpool(name, sizeof name, lockFd)) return GetLastError();
  *spool = name;
  const DWORD code = CopyIntoSpool(fd, *spool + "/document");
  if (code != 0) {
    PlatformFaxRemoveSpool(name);
    close(*lockFd);
    *lockFd = -1;
  }
  return code;
}

std::string AbsolutePath(const char* path) {
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  return std::string(cwd) + "/" + path;
}

std::atomic<uint32_t> g_jobCounter{0};

// Moves fd to exactly `target`, open across exec (async-signal-safe).
bool PlaceDescriptor(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// What the starter of a worker reports on its status pipe.
struct StartRecord {
  int kind;   // kStartPid or kStartError
  int value;  // the worker's pid, or the errno that stopped it
};
constexpr int kStartPid = 1;
constexpr int kStartError = 2;

// Starts the worker detached: a child starts a new session and forks the
// worker, which records its pid in the spool before it runs the program
// judged at the connection, with the verdict pipe and the spool's lock on
// their agreed descriptors; the child ends at once, so the worker belongs to
// no process of the caller. A close-on-exec pipe tells the worker's pid and
// whether the program could be run. 0 with the worker's pid and the read end
// of its verdict pipe; otherwise the code.
DWORD StartWorker(const std::string& worker, int workerFd, const std::string& spool, int lockFd,
                  const char* type, const std::string& recipient, pid_t* workerPid,
                  int* verdictFd) {
  std::vector<std::string> args = {worker, spool, type, recipient};
  std::vector<std::string> env = WorkerEnvironment();
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  std::string pidFile = spool + "/worker.pid";

  int status[2];
  int verdict[2];
  if (pipe2(status, O_CLOEXEC) != 0) return PlatformErrorFromErrno(errno);
  if (pipe2(verdict, O_CLOEXEC) != 0) {
    const int err = errno;
    close(status[0]);
    close(status[1]);
    return PlatformErrorFromErrno(err);
  }
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    for (int fd : {status[0], status[1], verdict[0], verdict[1]}) close(fd);
    return PlatformErrorFromErrno(err);
  }
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      const StartRecord failed = {kStartError, errno};
      (void)!write(status[1], &failed, sizeof failed);
      _exit(1);
    }
    if (grandchild > 0) {
      const StartRecord started = {kStartPid, static_cast<int>(grandchild)};
      (void)!write(status[1], &started, sizeof started);
      _exit(0);
    }
    ChildDetachStreams();
    // Above every descriptor the two places could hold, then into them; the
    // program too, which may sit in one of the places.
    const int verdictHigh = fcntl(verdict[1], F_DUPFD_CLOEXEC, 10);
    const int lockHigh = fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
    const int programHigh = fcntl(workerFd, F_DUPFD_CLOEXEC, 10);
    int err = 0;
    if (verdictHigh < 0 || lockHigh < 0 || programHigh < 0 ||
        !PlaceDescriptor(verdictHigh, PLATFORM_FAX_VERDICT_FD) ||
        !PlaceDescriptor(lockHigh, PLATFORM_FAX_SPOOL_LOCK_FD))
      err = errno ? errno : EBADF;
    if (err == 0 && !WritePidFileRaw(pidFile.c_str(), static_cast<long>(getpid())))
      err = errno ? errno : EIO;
    if (err == 0) {
      PlatformExecTrusted(programHigh, argv.data(), envp.data());
      err = errno;
    }
    const StartRecord failed = {kStartError, err};
    (void)!write(status[1], &failed, sizeof failed);
    _exit(127);
  }
  close(status[1]);
  close(verdict[1]);
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  int err = 0;
  StartRecord record;
  for (;;) {
    const ssize_t n = read(status[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == kStartPid) pid = record.value;
    if (record.kind == kStartError) err = record.value ? record.value : EIO;
  }
  close(status[0]);
  if (err != 0 || pid <= 0) {
    close(verdict[0]);
    return PlatformErrorFromErrno(err ? err : ECHILD);
  }
  *workerPid = pid;
  *verdictFd = verdict[0];
  return 0;
}

// How long past the service's time limit the client waits for a verdict:
// the worker stops its own work at the limit, then needs a moment to say so.
constexpr uint64_t kVerdictGraceMs = 5000;
// The longest verdict line the client takes.
constexpr size_t kVerdictMax = 512;

// Why a job failed, for the administrator: pageintake itself may not log.
void ReportJobFailure(const std::string& recipient, const std::string& why) {
  PlatformReportEvent(EVENTLOG_ERROR_TYPE, ("fax service: job for " + recipient + " failed: " + why).c_str());
}

// The system's text of a code, without its line end and full stop.
std::string CodeText(DWORD code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}

// Reads the worker's verdict line until the deadline. True with the line
// (without its line feed) when one came; false at the deadline or when the
// pipe closed without one (*closed tells which).
bool ReadVerdict(int fd, uint64_t deadlineMs, std::string* line, bool* closed) {
  *closed = false;
  std::string got;
  for (;;) {
    const size_t end = got.find('\n');
    if (end != std::string::npos) {
      *line = got.substr(0, end);
      return true;
    }
    const uint64_t now = GetTickCount64();
    if (now >= deadlineMs) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const uint64_t wait = deadlineMs - now;
    const int r = poll(&p, 1, static_cast<int>(wait > 60000 ? 60000 : wait));
    if (r < 0 && errno != EINTR) {
      *closed = true;
      return false;
    }
    if (r <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *closed = true;
      return false;
    }
    if (got.size() < kVerdictMax) got.append(buf, static_cast<size_t>(n));
    if (got.size() >= kVerdictMax && got.find('\n') == std::string::npos) got += '\n';
  }
}

// Waits for the worker's verdict on the job for `recipient` and turns it
// into the result of FaxSendDocumentA. A worker that overruns the time limit
// is killed: while its verdict pipe is open it is alive, so its pid is still
// its own; it keeps nothing else of ours open, so the pipe closes with it.
BOOL AwaitVerdict(pid_t worker, int verdictFd, int timeLimitSec, const std::string& recipient) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeLimitSec) * 1000u + kVerdictGraceMs;
  std::string line;
  bool closed = false;
  const bool spoke = ReadVerdict(verdictFd, deadline, &line, &closed);
  if (!spoke && !closed) {
    kill(worker, SIGKILL);
    std::string ignored;
    ReadVerdict(verdictFd, GetTickCount64() + kVerdictGraceMs, &ignored, &closed);
  }
  close(verdictFd);
  if (spoke && line == "delivered") {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  std::string why;
  DWORD code = ERROR_GEN_FAILURE;
  if (spoke && line.rfind("failed ", 0) == 0) {
    char* rest = nullptr;
    const unsigned long told = strtoul(line.c_str() + 7, &rest, 10);
    if (told != 0) code = static_cast<DWORD>(told);
    why = rest && *rest == ' ' ? rest + 1 : "no reason given";
  } else if (spoke) {
    why = "an unknown verdict";
  } else if (closed) {
    code = ERROR_OPERATION_ABORTED;
    why = "the render worker ended without a verdict";
  } else {
    code = ERROR_TIMEOUT;
    why = "stopped at the time limit of " + std::to_string(timeLimitSec) + " s";
  }
  // Only a document type without a renderer answers ERROR_INVALID_DATA.
  if (code == ERROR_INVALID_DATA) code = ERROR_GEN_FAILURE;
  ReportJobFailure(recipient, why);
  SetLastError(code);
  return FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings and document types
// ---------------------------------------------------------------------------

int PlatformFaxReadSettings(PlatformFaxSettings* settings, char* reason, size_t reasonSize) {
  if (!settings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  snprintf(settings->renderer, sizeof settings->renderer, "%s", PLATFORM_FAX_DEFAULT_RENDERER);
  settings->timeLimitSec = PLATFORM_FAX_DEFAULT_TIME_LIMIT;
  // Every failure is reported to the event log, unless the trust check
  // reported it already.
  auto fail = [&](DWORD code, const std::string& why, bool reported) {
    SetReason(reason, reasonSize, why);
    if (!reported) PlatformReportEvent(EVENTLOG_ERROR_TYPE, ("fax service: " + why).c_str());
    SetLastError(code);
    return 0;
  };
  const std::string path = ConfigPath();
  if (path.empty()) return fail(ERROR_PATH_NOT_FOUND, "no all-users data folder", false);
  PlatformTrustRefusal refusal;
  const int fd = PlatformOpenTrusted(path.c_str(), "fax service settings", PLATFORM_TRUST_NOFOLLOW,
                                     &refusal);
  if (fd < 0 && refusal.refused)
    return fail(ERROR_ACCESS_DENIED, path + " refused: " + refusal.why, true);
  // No file, or no folder for it: the defaults.
  const DWORD openError = fd < 0 ? GetLastError() : ERROR_SUCCESS;
  if (fd < 0 && openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND)
    return fail(openError, "can't open " + path + " (error " + std::to_string(openError) + ")", false);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, n);
    close(fd);
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = Trim(text.substr(pos, end - pos));
      pos = end + 1;
      ++lineNo;
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      std::string name = eq == std::string::npos ? line : Trim(line.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
      const char* bad = nullptr;
      if (eq == std::string::npos) {
        bad = "not name=value";
      } else if (name == "renderer") {
        if (value.size() < sizeof settings->renderer && !value.empty() && value[0] == '/')
          snprintf(settings->renderer, sizeof settings->renderer, "%s", value.c_str());
        else
          bad = "the renderer must be an absolute path";
      } else if (name == "timelimit") {
        char* endp = nullptr;
        long v = strtol(value.c_str(), &endp, 10);
        if (!value.empty() && *endp == '\0' && v >= 1 && v <= 3600)
          settings->timeLimitSec = static_cast<int>(v);
        else
          bad = "the time limit must be 1 to 3600 seconds";
      } else {
        bad = "unknown setting";
      }
      if (bad)
        return fail(ERROR_INVALID_DATA, path + ": bad line " + std::to_string(lineNo) + " (" + bad + ")",
                    false);
    }
  }
  // Judged here so that a connection is refused at once; it is judged again
  // on the descriptor it runs from.
  ProgramFailure failure;
  const int renderer = OpenProgram("fax renderer", settings->renderer, &failure);
  if (renderer < 0)
    return fail(GetLastError(), std::string("renderer ") + settings->renderer + " " + failure.why,
                failure.reported);
  close(renderer);
  return 1;
}

int PlatformFaxDocumentTypeOf(const uint8_t* head, size_t length) {
  if (!head) return PLATFORM_FAX_DOC_UNKNOWN;
  if (length >= 5 && memcmp(head, "%PDF-", 5) == 0) return PLATFORM_FAX_DOC_PDF;
  if (length >= 2 && memcmp(head, "%!", 2) == 0) return PLATFORM_FAX_DOC_POSTSCRIPT;
  if (length >= 4 && (memcmp(head, "II*\0", 4) == 0 || memcmp(head, "MM\0*", 4) == 0))
    return PLATFORM_FAX_DOC_TIFF;
  return PLATFORM_FAX_DOC_UNKNOWN;
}

const char* PlatformFaxDocumentTypeName(int type) {
  switch (type) {
    case PLATFORM_FAX_DOC_PDF: return "pdf";
    case PLATFORM_FAX_DOC_POSTSCRIPT: return "ps";
    case PLATFORM_FAX_DOC_TIFF: return "tiff";
    default: return nullptr;
  }
}

int PlatformFaxDocumentTypeFromName(const char* name) {
  for (int t = PLATFORM_FAX_DOC_PDF; t <= PLATFORM_FAX_DOC_TIFF; ++t)
    if (name && strcmp(name, PlatformFaxDocumentTypeName(t)) == 0) return t;
  return PLATFORM_FAX_DOC_UNKNOWN;
}

// ---------------------------------------------------------------------------
// The client calls
// ---------------------------------------------------------------------------

BOOL FaxConnectFaxServerA(LPCSTR machineName, PHANDLE faxHandle) {
  if (!faxHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *faxHandle = nullptr;
  if (machineName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto* server = new (std::nothrow) FaxServer;
  if (!server) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  server->worker = WorkerPath();
  ProgramFailure failure;
  failure.why = "missing";
  server->workerFd =
      server->worker.empty() ? -1 : OpenProgram("fax render worker", server->worker.c_str(), &failure);
  if (server->workerFd < 0) {
    const DWORD code = server->worker.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
    if (!failure.reported)
      PlatformReportEvent(EVENTLOG_ERROR_TYPE,
                          ("fax service: render worker " + server->worker + " " + failure.why).c_str());
    delete server;
    SetLastError(code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
    return FALSE;
  }
  if (!PlatformFaxReadSettings(&server->settings, nullptr, 0)) {
    DWORD err = GetLastError();
    close(server->workerFd);
    delete server;
    SetLastError(err);
    return FALSE;
  }
  server->magic = kFaxServerMagic;
  *faxHandle = server;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FaxCompleteJobParamsA(PFAX_JOB_PARAMA* jobParams, PFAX_COVERPAGE_INFOA* coverInfo) {
  if (!jobParams || !coverInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *jobParams = nullptr;
  *coverInfo = nullptr;
  // The account's name is the sender's; each record carries its strings in
  // its own block so that one FaxFreeBuffer releases it.
  std::string sender;
  struct passwd pw;
  struct passwd* found = nullptr;
  char pwbuf[4096];
  if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &found) == 0 && found) {
    sender = pw.pw_gecos ? pw.pw_gecos : "";
    sender = sender.substr(0, sender.find(','));
    if (sender.empty()) sender = pw.pw_name;
  }
  const size_t jobSize = sizeof(FAX_JOB_PARAMA) + sender.size() + 2;
  const size_t coverSize = sizeof(FAX_COVERPAGE_INFOA) + sender.size() + 2;
  auto* job = static_cast<FAX_JOB_PARAMA*>(calloc(1, jobSize));
  auto* cover = static_cast<FAX_COVERPAGE_INFOA*>(calloc(1, coverSize));
  if (!job || !cover) {
    free(job);
    free(cover);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  char* jobText = reinterpret_cast<char*>(job + 1);
  memcpy(jobText, sender.c_str(), sender.size() + 1);
  char* empty = jobText + sender.size() + 1;  // the calloc'ed NUL behind it
  job->SizeOfStruct = sizeof(FAX_JOB_PARAMA);
  job->RecipientNumber = empty;
  job->RecipientName = empty;
  job->SenderName = jobText;
  job->DocumentName = empty;
  job->ScheduleAction = JSA_NOW;
  char* coverText = reinterpret_cast<char*>(cover + 1);
  memcpy(coverText, sender.c_str(), sender.size() + 1);
  char* coverEmpty = coverText + sender.size() + 1;
  cover->SizeOfStruct = sizeof(FAX_COVERPAGE_INFOA);
  cover->CoverPageName = coverEmpty;
  cover->RecName = coverEmpty;
  cover->RecFaxNumber = coverEmpty;
  cover->SdrName = coverText;
  cover->Subject = coverEmpty;
  cover->Note = coverEmpty;
  *jobParams = job;
  *coverInfo = cover;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FaxSendDocumentA(HANDLE faxHandle, LPCSTR fileName, PFAX_JOB_PARAMA jobParams,
                      const FAX_COVERPAGE_INFOA* coverInfo, LPDWORD faxJobId) {
  auto* server = static_cast<FaxServer*>(faxHandle);
  if (!server || server->magic != kFaxServerMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!fileName || !*fileName || !jobParams || !jobParams->RecipientNumber ||
      !*jobParams->RecipientNumber) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (coverInfo || jobParams->ScheduleAction != JSA_NOW) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int fd = -1;
  int type = PLATFORM_FAX_DOC_UNKNOWN;
  if (DWORD code = OpenDocument(fileName, &fd, &type)) {
    SetLastError(code);
    return FALSE;
  }
  if (type == PLATFORM_FAX_DOC_UNKNOWN) {
    close(fd);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const std::string recipient = AbsolutePath(jobParams->RecipientNumber);
  if (recipient.empty()) {
    close(fd);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string spool;
  int lockFd = -1;
  DWORD code = SpoolCopy(fd, &spool, &lockFd);
  close(fd);
  if (code != 0) {
    ReportJobFailure(recipient, "can't copy the document into the temporary folder: " + CodeText(code));
    SetLastError(code);
    return FALSE;
  }
  pid_t worker = -1;
  int verdictFd = -1;
  code = StartWorker(server->worker, server->workerFd, spool, lockFd,
                     PlatformFaxDocumentTypeName(type), recipient, &worker, &verdictFd);
  if (code != 0) {
    PlatformFaxRemoveSpool(spool.c_str());
    close(lockFd);
    ReportJobFailure(recipient, "can't start the render worker: " + CodeText(code));
    SetLastError(code);
    return FALSE;
  }
  // The worker holds the spool's lock from here on.
  close(lockFd);
  if (!AwaitVerdict(worker, verdictFd, server->settings.timeLimitSec, recipient)) return FALSE;
  const uint32_t job = ((static_cast<uint32_t>(getpid()) & 0x7FFFFu) << 12) |
                       ((g_jobCounter.fetch_add(1) + 1) & 0xFFFu);
  if (faxJobId) *faxJobId = job;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void FaxFreeBuffer(LPVOID buffer) { free(buffer); }

BOOL FaxClose(HANDLE faxHandle) {
  auto* server = static_cast<FaxServer*>(faxHandle);
  if (!server || server->magic != kFaxServerMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  server->magic = 0;
  close(server->workerFd);
  delete server;
  return TRUE;
}

// ---------------------------------------------------------------------------
// The worker's side
// ---------------------------------------------------------------------------

namespace {

constexpr const char kSpoolPrefix[] = "faxjob-";

// What the guard process tells the renderer's caller.
struct GuardRecord {
  int kind;
  int value;
};
constexpr int kGuardStarted = 1;     // value: the renderer's pid
constexpr int kGuardNotStarted = 2;  // value: errno
constexpr int kGuardExited = 3;      // value: exit status
constexpr int kGuardSignaled = 4;    // value: signal
constexpr int kGuardTimedOut = 5;

void SendRecord(int fd, int kind, int value) {
  const GuardRecord record = {kind, value};
  (void)!write(fd, &record, sizeof record);
}

// Everything the guard needs, made before the fork: after it only
// async-signal-safe calls are made.
struct GuardPlan {
  int program;  // the judged renderer
  char* const* argv;
  char* const* envp;
  int life;     // read end: closes when the caller dies
  int report;   // write end of the caller's report pipe
  int keepFd;
  int standardOutput;
  uint64_t deadlineMs;
  rlim_t cpuSeconds;
};

// The guard: starts the renderer in a process group of its own and waits
// for the first of its end, the deadline and the caller's death; then the
// whole group is killed, so nothing the renderer forked outlives it. The
// guard holds the job folder's lock until then.
[[noreturn]] void RunGuard(const GuardPlan& plan) {
  const int null = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  dup2(plan.standardOutput >= 0 ? plan.standardOutput : null, 1);
  dup2(null, 0);
  dup2(null, 2);
  int keep[] = {plan.program, plan.life, plan.report, plan.keepFd};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  close_range(from, ~0u, 0);
  ChildResetSignals();

  int execStatus[2];
  if (pipe2(execStatus, O_CLOEXEC) != 0) {
    SendRecord(plan.report, kGuardNotStarted, errno);
    _exit(0);
  }
  const pid_t guard = getpid();
  const pid_t renderer = fork();
  if (renderer < 0) {
    SendRecord(plan.report, kGuardNotStarted, errno);
    _exit(0);
  }
  if (renderer == 0) {
    setpgid(0, 0);
    // Should the guard itself be killed, the renderer goes too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(127);
    const struct rlimit cpu = {plan.cpuSeconds, plan.cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    PlatformExecTrusted(plan.program, plan.argv, plan.envp);
    const int err = errno;
    (void)!write(execStatus[1], &err, sizeof err);
    _exit(127);
  }
  setpgid(renderer, renderer);  // also here, so the group exists before it may be killed
  close(execStatus[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(execStatus[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (waitpid(renderer, nullptr, 0) < 0 && errno == EINTR) {
    }
    SendRecord(plan.report, kGuardNotStarted, err);
    _exit(0);
  }
  SendRecord(plan.report, kGuardStarted, static_cast<int>(renderer));
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(renderer, &status, WNOHANG);
    if (r == renderer) {
      kill(-renderer, SIGKILL);
      if (WIFEXITED(status))
        SendRecord(plan.report, kGuardExited, WEXITSTATUS(status));
      else
        SendRecord(plan.report, kGuardSignaled, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      _exit(0);
    }
    const uint64_t now = GetTickCount64();
    struct pollfd caller = {plan.life, POLLIN, 0};
    const bool late = now >= plan.deadlineMs;
    const bool orphaned = !late && poll(&caller, 1, 0) > 0;
    if (late || orphaned) {
      kill(-renderer, SIGKILL);
      while (waitpid(renderer, nullptr, 0) < 0 && errno == EINTR) {
      }
      SendRecord(plan.report, kGuardTimedOut, 0);
      _exit(0);
    }
    // A short nap: the renderer's end is seen within it.
    const uint64_t left = plan.deadlineMs - now;
    poll(&caller, 1, static_cast<int>(left < 20 ? left : 20));
  }
}

// Reads one record of the guard; false when the guard is gone.
bool ReadRecord(int fd, GuardRecord* record) {
  for (;;) {
    const ssize_t n = read(fd, record, sizeof *record);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof *record);
  }
}

}  // namespace

int PlatformFaxMakeSpool(char* folder, size_t size, int* lockFd) {
  return PlatformRunFolderMake(kSpoolPrefix, folder, size, lockFd);
}

int PlatformFaxRunRendererUntil(const char* const* argv, const PlatformFaxRun* run) {
  if (!argv || !argv[0] || argv[0][0] != '/' || !run) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const uint64_t now = GetTickCount64();
  if (now >= run->deadlineMs) {
    SetLastError(ERROR_TIMEOUT);
    return -2;
  }
  std::vector<std::string> env;
  for (const char* name : {"TZ", "TMPDIR"}) {
    const char* v = getenv(name);
    if (v) env.push_back(std::string(name) + "=" + v);
  }
  env.emplace_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp = CStrings(env);

  ProgramFailure failure;
  const int program = OpenProgram("fax renderer", argv[0], &failure);
  if (program < 0) return -1;
  int life[2], report[2];
  if (pipe2(life, O_CLOEXEC) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    close(program);
    return -1;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    for (int fd : {program, life[0], life[1]}) close(fd);
    return -1;
  }
  const GuardPlan plan = {program, const_cast<char* const*>(argv), envp.data(), life[0], report[1],
                          run->keepFd, run->standardOutput, run->deadlineMs,
                          static_cast<rlim_t>((run->deadlineMs - now + 999) / 1000 + 2)};
  const pid_t guard = fork();
  if (guard < 0) {
    PlatformSetLastErrorFromErrno(errno);
    for (int fd : {program, life[0], life[1], report[0], report[1]}) close(fd);
    return -1;
  }
  if (guard == 0) {
    close(life[1]);
    close(report[0]);
    RunGuard(plan);
  }
  close(program);
  close(life[0]);
  close(report[1]);
  GuardRecord record = {0, 0};
  int result = -1;
  int renderer = 0;
  if (!ReadRecord(report[0], &record)) {
    SetLastError(ERROR_OPERATION_ABORTED);
  } else if (record.kind == kGuardNotStarted) {
    PlatformSetLastErrorFromErrno(record.value ? record.value : EIO);
  } else {
    renderer = record.value;
    if (run->started) run->started(renderer);
    if (!ReadRecord(report[0], &record)) {
      // The guard was killed; its renderer goes the same way.
      kill(-renderer, SIGKILL);
      SetLastError(ERROR_OPERATION_ABORTED);
      result = -3;
    } else if (record.kind == kGuardExited) {
      result = record.value;
    } else if (record.kind == kGuardTimedOut) {
      SetLastError(ERROR_TIMEOUT);
      result = -2;
    } else {
      SetLastError(ERROR_OPERATION_ABORTED);
      result = -3;
    }
  }
  close(report[0]);
  while (waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(life[1]);
  return result;
}

int PlatformFaxRunRenderer(const char* const* argv, int timeLimitSec, void (*started)(int pid)) {
  const PlatformFaxRun run = {GetTickCount64() + static_cast<uint64_t>(timeLimitSec > 0 ? timeLimitSec : 0) * 1000u,
                              -1, -1, started};
  return PlatformFaxRunRendererUntil(argv, &run);
}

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

// libtiff's complaints while a file is checked: each one fails the check.
thread_local bool t_tiffComplained = false;
void NoteTiffError(const char*, const char*, va_list) { t_tiffComplained = true; }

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
  TIFFErrorHandler oldError = TIFFSetErrorHandler(NoteTiffError);
  TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
  t_tiffComplained = false;
  int pages = 0;
  if (TIFF* tif = TIFFOpen(path, "r")) {
    struct stat st;
    const bool sized = fstat(TIFFFileno(tif), &st) == 0;
    for (;;) {
      if (!sized || t_tiffComplained || !PageDataInside(tif, static_cast<uint64_t>(st.st_size))) {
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
  TIFFSetErrorHandler(oldError);
  TIFFSetWarningHandler(oldWarning);
  return pages;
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
  if (DWORD code = OpenDocument(document, &fd, &type)) {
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
  DWORD code = SpoolCopy(fd, &spool, &lock);
  close(fd);
  if (code != 0) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_NO_SPOOL;
  }
  const std::string copy = spool + "/document";
  const std::string rendered = spool + "/render.tif";
  const PlatformFaxRun run = {GetTickCount64() + static_cast<uint64_t>(settings.timeLimitSec) * 1000u,
                              -1, lock, nullptr};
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

int PlatformFaxDeliver(const char* source, const char* dest, uint64_t deadlineMs) {
  if (!source || !dest || !*dest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    PlatformSetLastErrorFromErrno(errno, source);
    return 0;
  }
  PlatformOutput* out = PlatformOutputBegin(dest, PLATFORM_OUTPUT_STAMP_AT_COMMIT);
  if (!out) {
    const DWORD err = GetLastError();
    close(in);
    SetLastError(err);
    return 0;
  }
  const bool copied = PlatformOutputCopyFrom(out, in);
  const int err = errno;
  close(in);
  if (!copied) {
    PlatformOutputAbandon(out);
    PlatformSetLastErrorFromErrno(err, dest);
    return 0;
  }
  // Past the job's time its caller has given up on it: nothing may appear.
  if (deadlineMs != 0 && GetTickCount64() > deadlineMs) {
    PlatformOutputAbandon(out);
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (!PlatformOutputCommit(out)) return 0;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int PlatformFaxRemoveSpool(const char* folder) { return PlatformRunFolderRemove(folder, -1); }

int PlatformFaxWritePid(const char* path, int pid) {
  if (!path || pid <= 0) return 0;
  if (!WritePidFileRaw(path, pid)) {
    PlatformSetLastErrorFromErrno(errno, path);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Between the client and its worker
// ---------------------------------------------------------------------------

namespace {

// Whether fd is open and of the kind the client hands over there.
bool IsJobDescriptor(int fd, mode_t kind) {
  struct stat st;
  return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool g_haveVerdictChannel = false;

}  // namespace

void PlatformFaxTakeJobDescriptors(void) {
  g_haveVerdictChannel = IsJobDescriptor(PLATFORM_FAX_VERDICT_FD, S_IFIFO);
  if (g_haveVerdictChannel) fcntl(PLATFORM_FAX_VERDICT_FD, F_SETFD, FD_CLOEXEC);
  if (IsJobDescriptor(PLATFORM_FAX_SPOOL_LOCK_FD, S_IFDIR))
    fcntl(PLATFORM_FAX_SPOOL_LOCK_FD, F_SETFD, FD_CLOEXEC);
}

void PlatformFaxSendVerdict(DWORD code, const char* reason) {
  if (!g_haveVerdictChannel) return;
  g_haveVerdictChannel = false;  // one verdict a job
  std::string line;
  if (code == ERROR_SUCCESS) {
    line = "delivered\n";
  } else {
    line = "failed " + std::to_string(code) + " ";
    for (const char* c = reason && *reason ? reason : "no reason given"; *c && line.size() < 420; ++c)
      line += static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
    line += '\n';
  }
  ssize_t n;
  do {
    n = write(PLATFORM_FAX_VERDICT_FD, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
