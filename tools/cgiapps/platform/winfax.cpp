// The fax service client: the calls with which a program hands a document
// to the local fax service. A job is a private folder holding a copy of the
// document (faxjobfolder.h); the client starts the render worker on it
// detached (own session, standard streams on /dev/null, so a web server
// waiting for the end of our output pipe is not held up) and waits on the
// verdict channel (faxverdict.h) for the worker's verdict, bounded by the
// service's time limit. Why the service cannot be used, or why a job failed,
// goes to the event log, the one report a caller that may not log
// (pageintake) leaves behind.
#include "winfax.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"
#include "wineventlog.h"
#include "winmodule.h"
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
  PlatformFaxChildResetSignals();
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
  std::vector<char*> argv = PlatformFaxCStrings(args);
  std::vector<char*> envp = PlatformFaxCStrings(env);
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
    if (err == 0 && !PlatformFaxWritePidFile(pidFile.c_str(), static_cast<long>(getpid())))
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

// Waits for the worker's verdict on the job for `recipient` and turns it
// into the result of FaxSendDocumentA. A worker that overruns the time limit
// is killed: while its verdict pipe is open it is alive, so its pid is still
// its own; it keeps nothing else of ours open, so the pipe closes with it.
BOOL AwaitVerdict(pid_t worker, int verdictFd, int timeLimitSec, const std::string& recipient) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeLimitSec) * 1000u + kVerdictGraceMs;
  std::string line;
  bool closed = false;
  const bool spoke = PlatformFaxReadVerdict(verdictFd, deadline, &line, &closed);
  if (!spoke && !closed) {
    kill(worker, SIGKILL);
    std::string ignored;
    PlatformFaxReadVerdict(verdictFd, GetTickCount64() + kVerdictGraceMs, &ignored, &closed);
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
  PlatformFaxProgramFailure failure;
  failure.why = "missing";
  server->workerFd =
      server->worker.empty() ? -1 : PlatformFaxOpenProgram("fax render worker", server->worker.c_str(), &failure);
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
  if (DWORD code = PlatformFaxOpenDocument(fileName, &fd, &type)) {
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
  DWORD code = PlatformFaxSpoolCopy(fd, &spool, &lockFd);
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
