// The fax service client and the pieces its render worker shares with it.
// A job is a private spool folder in the temporary folder holding a copy of
// the document; the client starts the worker on it detached (own session,
// standard streams on /dev/null, so a web server waiting for the end of our
// output pipe is not held up) and returns at once. What runs is decided only
// by the service's configuration file, never by the caller's environment, and
// the worker, the renderer and that file are trusted only as wintrust.h
// says: each judged on its opened file and used through it. Why the service
// cannot be used goes to the event log, the one report a caller that may
// not log (pageintake) leaves behind.
#include "winfax.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/file.h>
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
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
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

// A new private spool holding a copy of the open document as "document".
// 0 with its path in *spool; otherwise the code, and no spool is left.
DWORD SpoolCopy(int fd, std::string* spool) {
  char name[MAX_PATH];
  if (!PlatformFaxMakeSpool(name, sizeof name)) return GetLastError();
  *spool = name;
  const DWORD code = CopyIntoSpool(fd, *spool + "/document");
  if (code != 0) PlatformFaxRemoveSpool(name);
  return code;
}

std::string AbsolutePath(const char* path) {
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  return std::string(cwd) + "/" + path;
}

std::atomic<uint32_t> g_jobCounter{0};

// Starts the worker detached: a child starts a new session and forks the
// worker, which records its pid in the spool before it runs the program
// judged at the connection; the child ends at once, so the worker belongs to
// no process of the caller. A close-on-exec pipe tells whether the program
// could be run.
DWORD StartWorker(const std::string& worker, int workerFd, const std::string& spool,
                  const char* type, const std::string& recipient) {
  std::vector<std::string> args = {worker, spool, type, recipient};
  std::vector<std::string> env = WorkerEnvironment();
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env);
  std::string pidFile = spool + "/worker.pid";

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return PlatformErrorFromErrno(errno);
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(status[0]);
    close(status[1]);
    return PlatformErrorFromErrno(err);
  }
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!write(status[1], &err, sizeof err);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);
    ChildDetachStreams();
    int err = 0;
    if (!WritePidFileRaw(pidFile.c_str(), static_cast<long>(getpid()))) err = errno ? errno : EIO;
    if (err == 0) {
      PlatformExecTrusted(workerFd, argv.data(), envp.data());
      err = errno;
    }
    (void)!write(status[1], &err, sizeof err);
    _exit(127);
  }
  close(status[1]);
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n > 0) return PlatformErrorFromErrno(err ? err : EIO);
  return 0;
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
  DWORD code = SpoolCopy(fd, &spool);
  close(fd);
  if (code != 0) {
    SetLastError(code);
    return FALSE;
  }
  code = StartWorker(server->worker, server->workerFd, spool, PlatformFaxDocumentTypeName(type),
                     recipient);
  if (code != 0) {
    PlatformFaxRemoveSpool(spool.c_str());
    SetLastError(code);
    return FALSE;
  }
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

int PlatformFaxMakeSpool(char* folder, size_t size) {
  if (!folder || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  folder[0] = '\0';
  char tmp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  if (n == 0 || n >= sizeof tmp) {
    DWORD err = GetLastError();
    SetLastError(err ? err : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string spoolTemplate = std::string(tmp) + "faxjob-XXXXXX";
  if (spoolTemplate.size() >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  std::vector<char> spoolName(spoolTemplate.begin(), spoolTemplate.end());
  spoolName.push_back('\0');
  if (!mkdtemp(spoolName.data())) {
    PlatformSetLastErrorFromErrno(errno);
    return 0;
  }
  snprintf(folder, size, "%s", spoolName.data());
  return 1;
}

int PlatformFaxRender(const PlatformFaxSettings* settings, int type, const char* document,
                      const char* output, int xdpi, int ydpi, void (*started)(int pid)) {
  // Absolute paths only: a name the renderer could take for an option or a
  // device ("-...", "%pipe%...") never reaches it.
  if (!settings || !document || document[0] != '/' || !output || output[0] != '/' ||
      (type != PLATFORM_FAX_DOC_PDF && type != PLATFORM_FAX_DOC_POSTSCRIPT) || xdpi <= 0 ||
      ydpi <= 0) {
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
  return PlatformFaxRunRenderer(argv, settings->timeLimitSec, started);
}

int PlatformFaxCountTiffPages(const char* path) {
  if (!path) return 0;
  // libtiff's own complaints are not ours to report; the verdict is.
  TIFFErrorHandler oldError = TIFFSetErrorHandler(nullptr);
  TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
  int pages = 0;
  if (TIFF* tif = TIFFOpen(path, "r")) {
    pages = TIFFNumberOfDirectories(tif);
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
  DWORD code = SpoolCopy(fd, &spool);
  close(fd);
  if (code != 0) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_NO_SPOOL;
  }
  const std::string copy = spool + "/document";
  const std::string rendered = spool + "/render.tif";
  const int rc = PlatformFaxRender(&settings, type, copy.c_str(), rendered.c_str(), xdpi, ydpi, nullptr);
  int result = PLATFORM_FAX_RENDER_OK;
  if (rc == -1)
    result = PLATFORM_FAX_RENDER_NOT_STARTED;
  else if (rc == -2)
    result = PLATFORM_FAX_RENDER_TIMED_OUT;
  else if (rc != 0)
    result = PLATFORM_FAX_RENDER_FAILED;
  else if (PlatformFaxCountTiffPages(rendered.c_str()) < 1)
    result = PLATFORM_FAX_RENDER_NO_PAGES;
  else if (!PlatformFaxDeliver(rendered.c_str(), output))
    result = PLATFORM_FAX_RENDER_NOT_DELIVERED;
  const DWORD err = GetLastError();
  PlatformFaxRemoveSpool(spool.c_str());
  SetLastError(result == PLATFORM_FAX_RENDER_OK ? ERROR_SUCCESS : err);
  return result;
}

int PlatformFaxRunRenderer(const char* const* argv, int timeLimitSec, void (*started)(int pid)) {
  if (!argv || !argv[0] || argv[0][0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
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
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    close(program);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    PlatformSetLastErrorFromErrno(errno);
    close(program);
    close(status[0]);
    close(status[1]);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    ChildDetachStreams();
    PlatformExecTrusted(program, const_cast<char* const*>(argv), envp.data());
    int err = errno;
    (void)!write(status[1], &err, sizeof err);
    _exit(127);
  }
  close(program);
  setpgid(pid, pid);  // also here, so the group exists before we may kill it
  close(status[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    PlatformSetLastErrorFromErrno(err);
    return -1;
  }
  if (started) started(static_cast<int>(pid));

  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeLimitSec) * 1000u;
  int wstatus = 0;
  for (;;) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      PlatformSetLastErrorFromErrno(errno);
      kill(-pid, SIGKILL);
      return -1;
    }
    if (GetTickCount64() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      SetLastError(ERROR_TIMEOUT);
      return -2;
    }
    Sleep(20);
  }
  // Whatever the renderer left running in its group goes with it.
  kill(-pid, SIGKILL);
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  SetLastError(ERROR_OPERATION_ABORTED);
  return -3;
}

int PlatformFaxDeliver(const char* source, const char* dest) {
  if (!source || !dest || !*dest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  FILE* in = fopen(source, "rbe");
  if (!in) {
    PlatformSetLastErrorFromErrno(errno, source);
    return 0;
  }
  std::string d(dest);
  size_t slash = d.rfind('/');
  std::string folder = slash == std::string::npos ? "." : d.substr(0, slash == 0 ? 1 : slash);
  static std::atomic<uint32_t> counter{0};
  std::string temp;
  FILE* out = nullptr;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temp = folder + "/.faxrender-" + std::to_string(getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".part";
    out = PlatformCreateExclusive(temp.c_str());
    if (!out && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!out) {
    DWORD err = GetLastError();
    fclose(in);
    SetLastError(err);
    return 0;
  }
  int err = 0;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      err = errno ? errno : EIO;
      break;
    }
  if (!err && ferror(in)) err = EIO;
  fclose(in);
  // The mode a plainly created file would get.
  mode_t mask = umask(0);
  umask(mask);
  if (!err && fflush(out) != 0) err = errno;
  if (!err && fchmod(fileno(out), 0666 & ~mask) != 0) err = errno;
  if (!err && fsync(fileno(out)) != 0) err = errno;
  if (!err && rename(temp.c_str(), dest) != 0) err = errno;
  if (err) {
    unlink(temp.c_str());
    fclose(out);
    PlatformSetLastErrorFromErrno(err, dest);
    return 0;
  }
  // Released only now: until here a probe of dest "without sharing" fails.
  if (fclose(out) != 0) {
    PlatformSetLastErrorFromErrno(errno, dest);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int PlatformFaxRemoveSpool(const char* folder) {
  if (!folder || !*folder) return 0;
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(dir);
  for (const auto& name : names) unlink((std::string(folder) + "/" + name).c_str());
  return rmdir(folder) == 0 ? 1 : 0;
}

int PlatformFaxWritePid(const char* path, int pid) {
  if (!path || pid <= 0) return 0;
  if (!WritePidFileRaw(path, pid)) {
    PlatformSetLastErrorFromErrno(errno, path);
    return 0;
  }
  return 1;
}
