// Programs started by fork and execve with an argument vector. Between fork
// and execve the child makes only system calls that are safe after a fork
// in a process with threads; an error there (no such program, no folder)
// travels back through a close-on-exec pipe, so the caller learns whether
// execve succeeded. A process the caller stops caring about before it ends
// is reaped on a later call, so it never stays a zombie for long.
#include "winprocess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"
#include "winmodule.h"
#include "winsync.h"
#include "wintime.h"
#include "wintrust.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Command lines
// ---------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the words of `line` to `words`; with `program` the first word is
// read by the program name's simpler rule.
void SplitCommandLine(const char* line, bool program, std::vector<std::string>* words) {
  // Reads the line with a moving pointer; leading spaces and tabs are skipped before the first
  // word, whichever rule that word takes.
  const char* p = line;
  while (IsBlank(*p)) ++p;
  // The program word knows no escapes: a leading quote runs to the next quote, backslashes and
  // all, and `"C:\a b"` gives the word `C:\a b`. A line of blanks only yields no words at all.
  if (program && *p) {
    std::string word;
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') word += *p++;
      // An unclosed quote takes the rest of the line into the word.
      if (*p == '"') ++p;
    } else {
      while (*p && !IsBlank(*p)) word += *p++;
    }
    words->push_back(word);
  }
  // Each later word runs to the next blank outside quotes. A quoted pair with nothing between,
  // `""`, still yields an empty word.
  while (true) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    std::string word;
    bool quoted = false;
    // Inside quotes, blanks belong to the word, so `"a b"` is one word.
    while (*p && (quoted || !IsBlank(*p))) {
      // Counts the run of backslashes at p; how they are kept depends on whether a quote follows
      // them.
      size_t backslashes = 0;
      while (p[backslashes] == '\\') ++backslashes;
      if (backslashes > 0) {
        // Before a quote, each pair of backslashes gives one backslash, and an odd one out makes
        // the quote literal. For example, `\\\"` (three backslashes and a quote) gives `\"`, while
        // `\\"` gives `\` and the quote then opens or closes quoting.
        if (p[backslashes] == '"') {
          word.append(backslashes / 2, '\\');
          p += backslashes;
          if (backslashes % 2) {
            word += '"';
            ++p;
          }
        } else {
          // Backslashes not followed by a quote are kept as they stand, so `a\\b` stays `a\\b`.
          word.append(backslashes, '\\');
          p += backslashes;
        }
        continue;
      }
      if (*p == '"') {
        // Within quotes a doubled quote gives one literal quote and quoting goes on, so `"a""b"`
        // gives `a"b`.
        if (quoted && p[1] == '"') {
          word += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
        continue;
      }
      word += *p++;
    }
    words->push_back(word);
  }
}

// ---------------------------------------------------------------------------
// Finding programs
// ---------------------------------------------------------------------------

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

// The program's path for `name`: a name with '/' as it is (a relative one
// against the current folder), a bare name from the fixed folders. False
// with the last error set when a bare name is found nowhere.
bool FindProgram(const std::string& name, std::string* path) {
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // A name with a slash is taken as given and not searched for, so its existence is not checked
  // here. `x/run` becomes the current folder plus `/x/run`.
  if (name.find('/') != std::string::npos) {
    *path = name[0] == '/' ? name : CurrentFolder() + "/" + name;
    return true;
  }
  std::vector<std::string> folders;
  char self[MAX_PATH];
  // The running program's own folder is searched first, but only when its path fits the buffer
  // untruncated (n < sizeof self).
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n > 0 && n < sizeof self) {
    std::string own(self, n);
    folders.push_back(own.substr(0, own.find_last_of('/')));
  }
  folders.push_back("/usr/bin");
  folders.push_back("/bin");
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    // A candidate must be a regular file that the effective ids may execute; the first such
    // candidate, in folder order, wins.
    if (IsRegularFile(candidate) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      *path = candidate;
      return true;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// ---------------------------------------------------------------------------
// Spawning
// ---------------------------------------------------------------------------

struct Spawn {
  std::string program;
  std::vector<std::string> args;
  std::string folder;  // empty: the current one
  // Detached programs run as a grandchild in a session of their own and are not waited for.
  bool detached = false;
  char* const* environment = nullptr;  // NULL: the current one
};

// The child's side between fork and execve: only async-signal-safe calls.
[[noreturn]] void ChildSide(const char* program, char* const* argv, char* const* envp,
                            const char* folder, int report, int maxFd) {
  int err = 0;
  sigset_t none;
  sigemptyset(&none);
  // The child inherits the caller's blocked signals; unblocking all of them gives the new program
  // an empty mask.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // Ignored dispositions survive execve, so each one is set back to the default. Calls for signals
  // that cannot be changed simply fail.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  // Standard input, output and error all go to /dev/null, so the program inherits none of the
  // caller's streams.
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    err = errno;
  } else {
    // When /dev/null got a number from 0 to 2, it is now one of the standard streams and must stay
    // open.
    if (null > 2) close(null);
    // Marks every descriptor from 3 up as close-on-exec, the report pipe included. A successful
    // execve therefore closes it, and the parent reads EOF. Without close_range, each number below
    // maxFd is marked one by one.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (folder && chdir(folder) != 0) {
      // A missing or non-folder working folder is reported as ENOTDIR, so it is told apart from a
      // missing program (ENOENT from execve).
      err = errno == ENOENT || errno == ENOTDIR ? ENOTDIR : errno;
    } else {
      execve(program, argv, envp);
      err = errno;
    }
  }
  // Only reached on failure: the errno goes to the parent, and 127 ends the child.
  ssize_t ignored = write(report, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Starts the program. Returns the child's pid (0 for a detached one), or -1
// with *err holding the errno of the failure.
pid_t SpawnProgram(const Spawn& s, int* err) {
  // The argument pointers point into s.args, which outlives the child's execve; building them
  // before fork means the child allocates nothing.
  std::vector<char*> argv;
  for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* folder = s.folder.empty() ? nullptr : s.folder.c_str();
  char* const* envp = s.environment ? s.environment : environ;
  struct rlimit lim;
  // The fallback marking loop is bounded by the open-file limit, capped at 65536.
  const int maxFd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                        ? static_cast<int>(lim.rlim_cur)
                        : 65536;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    *err = errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (s.detached) {
      // A session of its own, and the grandchild of this process, so that
      // it belongs to neither this process nor its process group.
      setsid();
      // The intermediate child exits at once, so the grandchild is reparented away from this
      // process. Only the grandchild reaches execve, and it carries the report pipe.
      const pid_t grandchild = fork();
      if (grandchild < 0) {
        const int e = errno;
        ssize_t ignored = write(pipefd[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
      }
      if (grandchild > 0) _exit(0);
    }
    ChildSide(s.program.c_str(), argv.data(), envp, folder, pipefd[1], maxFd);
  }
  // The parent must drop its write end; otherwise the read below would never see EOF once the
  // child's copy closes at execve.
  close(pipefd[1]);
  if (pid < 0) {
    *err = errno;
    close(pipefd[0]);
    return -1;
  }
  // Reaps the intermediate child, which exits right after forking the grandchild, so it never
  // stays a zombie.
  if (s.detached) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  int childErr = 0;
  ssize_t n;
  // Yields 0 bytes when execve succeeded, or a whole errno written by the child or by the
  // intermediate child.
  while ((n = read(pipefd[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // A child that reported a failure has exited with 127; reaping it here leaves no zombie.
    if (!s.detached) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    *err = childErr;
    return -1;
  }
  // A detached grandchild's pid is unknown here, so 0 stands for success.
  return s.detached ? 0 : pid;
}

// ---------------------------------------------------------------------------
// Process handles
// ---------------------------------------------------------------------------

std::mutex g_orphansLock;
std::vector<pid_t> g_orphans;  // children whose handles were closed before they ended

void ReapOrphans() {
  std::lock_guard<std::mutex> guard(g_orphansLock);
  // A pid is dropped once waitpid collects it, or once it is no child of ours any longer (ECHILD);
  // pids still running stay for a later pass.
  g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(),
                                 [](pid_t pid) {
                                   const pid_t r = waitpid(pid, nullptr, WNOHANG);
                                   return r == pid || (r < 0 && errno == ECHILD);
                                 }),
                  g_orphans.end());
}

struct ProcessRecord {
  PlatformHandleHeader hdr;
  pid_t pid;
  bool reaped;
};

BOOL CloseProcess(HANDLE h) {
  auto* p = static_cast<ProcessRecord*>(h);
  // When the process has already ended, this waitpid reaps it; a running one is handed to the
  // orphan list instead of being waited for.
  if (!p->reaped && waitpid(p->pid, nullptr, WNOHANG) == 0) {
    std::lock_guard<std::mutex> guard(g_orphansLock);
    g_orphans.push_back(p->pid);
  }
  p->hdr.magic = 0;
  delete p;
  // Each close also reaps whichever earlier orphans have ended by now.
  ReapOrphans();
  return TRUE;
}

DWORD WaitProcess(HANDLE h, DWORD timeoutMs) {
  auto* p = static_cast<ProcessRecord*>(h);
  if (p->reaped) return WAIT_OBJECT_0;
  const uint64_t start = GetTickCount64();
  // Stays -1 where the kernel lacks pidfd_open; the loop then polls by sleeping instead.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
  while (true) {
    const pid_t r = waitpid(p->pid, nullptr, WNOHANG);
    // ECHILD counts as ended, since there is nothing left to wait for.
    if (r == p->pid || (r < 0 && errno == ECHILD)) {
      p->reaped = true;
      if (pidfd >= 0) close(pidfd);
      return WAIT_OBJECT_0;
    }
    const uint64_t waited = GetTickCount64() - start;
    if (timeoutMs != INFINITE && waited >= timeoutMs) {
      if (pidfd >= 0) close(pidfd);
      return WAIT_TIMEOUT;
    }
    // The pid descriptor becomes readable when the process ends; without
    // one (an old kernel) look again every 10 ms.
    uint64_t slice = timeoutMs == INFINITE ? 60000u : timeoutMs - waited;
    if (pidfd < 0) slice = std::min<uint64_t>(slice, 10u);
    if (pidfd >= 0) {
      struct pollfd pfd = {pidfd, POLLIN, 0};
      // The poll result is not needed: waitpid at the top of the loop decides.
      poll(&pfd, 1, static_cast<int>(std::min<uint64_t>(slice, INT_MAX)));
    } else {
      usleep(static_cast<useconds_t>(slice * 1000u));
    }
  }
}

const PlatformHandleOps kProcessOps = {"process", CloseProcess, WaitProcess};

BOOL CloseThreadOfProcess(HANDLE h) {
  auto* t = static_cast<PlatformHandleHeader*>(h);
  t->magic = 0;
  delete t;
  return TRUE;
}

const PlatformHandleOps kThreadOfProcessOps = {"thread of a process", CloseThreadOfProcess, nullptr};

DWORD CodeOfSpawnError(int err, const std::string& program) {
  switch (err) {
    case ENOTDIR: return ERROR_DIRECTORY;
    // For ENOENT the program's path goes with the errno into the mapping, which also sets the last
    // error and returns its code.
    case ENOENT: return PlatformSetLastErrorFromErrno(ENOENT, program.c_str());
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EISDIR:
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return PlatformErrorFromErrno(err);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting programs
// ---------------------------------------------------------------------------

void GetStartupInfoA(LPSTARTUPINFOA info) {
  if (!info) return;
  memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
}

BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                    LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags,
                    LPVOID environment, LPCSTR folder, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION info) {
  (void)processSecurity;
  (void)threadSecurity;
  (void)startup;
  // Rejects handle inheritance, a custom environment and any flag other than
  // CREATE_DEFAULT_ERROR_MODE.
  if (!info || (!application && !commandLine) || inherit || environment ||
      (flags & ~CREATE_DEFAULT_ERROR_MODE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ReapOrphans();
  Spawn s;
  try {
    if (commandLine) SplitCommandLine(commandLine, true, &s.args);
    if (application) {
      // An application name is used as a path, relative to the current folder, and never searched
      // for. It also becomes argv[0] when the command line gives no words.
      s.program = application[0] == '/' ? application : CurrentFolder() + "/" + application;
      if (s.args.empty()) s.args.push_back(application);
    } else if (s.args.empty() || !FindProgram(s.args[0], &s.program)) {
      if (s.args.empty()) SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (folder && *folder) s.folder = folder;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Both handles are made before the spawn, so a program that has started always gets its handles.
  auto* process = new (std::nothrow) ProcessRecord{{&kProcessOps, kPlatformHandleMagic}, 0, false};
  auto* thread = new (std::nothrow) PlatformHandleHeader{&kThreadOfProcessOps, kPlatformHandleMagic};
  if (!process || !thread) {
    delete process;
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  int err = 0;
  const pid_t pid = SpawnProgram(s, &err);
  if (pid < 0) {
    delete process;
    delete thread;
    SetLastError(CodeOfSpawnError(err, s.program));
    return FALSE;
  }
  process->pid = pid;
  info->hProcess = process;
  info->hThread = thread;
  info->dwProcessId = static_cast<DWORD>(pid);
  // There is no separate thread id, so the pid serves as one.
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR folder,
                        int show) {
  (void)owner;
  (void)show;
  auto result = [](intptr_t value, DWORD code) {
    SetLastError(code);
    return reinterpret_cast<HINSTANCE>(value);
  };
  // A null or empty verb means "open".
  const bool open = !verb || !*verb || strcmp(verb, "open") == 0;
  const bool runas = verb && strcmp(verb, "runas") == 0;
  if (!open && !runas) return result(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
  // No one can be asked to consent to higher rights; a process that has
  // them already passes them on.
  if (runas && geteuid() != 0) return result(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
  Spawn s;
  s.detached = true;
  try {
    // FindProgram does not check a name that contains a slash; the stat below does.
    if (!file || !FindProgram(file, &s.program)) return result(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    struct stat st;
    if (stat(s.program.c_str(), &st) != 0) {
      const DWORD code = PlatformSetLastErrorFromErrno(errno, s.program.c_str());
      return result(code == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF, code);
    }
    // A document would be opened by the program registered for its type;
    // there is none.
    if (!S_ISREG(st.st_mode) ||
        faccessat(AT_FDCWD, s.program.c_str(), X_OK, AT_EACCESS) != 0) {
      return result(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    s.args.push_back(file);
    // The parameters are split by the full rule from their first word on; argv[0] is the file as
    // passed.
    if (parameters) SplitCommandLine(parameters, false, &s.args);
    if (folder && *folder) s.folder = folder;
  } catch (const std::bad_alloc&) {
    return result(SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY);
  }
  int err = 0;
  if (SpawnProgram(s, &err) < 0) {
    const DWORD code = CodeOfSpawnError(err, s.program);
    switch (code) {
      case ERROR_FILE_NOT_FOUND: return result(SE_ERR_FNF, code);
      case ERROR_PATH_NOT_FOUND:
      case ERROR_DIRECTORY: return result(SE_ERR_PNF, code);
      case ERROR_ACCESS_DENIED: return result(SE_ERR_ACCESSDENIED, code);
      case ERROR_BAD_EXE_FORMAT: return result(SE_ERR_BAD_FORMAT, code);
      case ERROR_NOT_ENOUGH_MEMORY: return result(SE_ERR_OOM, code);
      default: return result(0, code);
    }
  }
  // Any value above 32 reports success to ShellExecute callers.
  return result(42, ERROR_SUCCESS);
}

BOOL IsUserAnAdmin(void) { return geteuid() == 0; }

// ---------------------------------------------------------------------------
// Reboot
// ---------------------------------------------------------------------------

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
  (void)reason;
  // Only a reboot is accepted, optionally with EWX_FORCE or EWX_FORCEIFHUNG.
  if (!(flags & EWX_REBOOT) || (flags & ~(EWX_REBOOT | EWX_FORCE | EWX_FORCEIFHUNG))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // When the capabilities cannot be read, boot stays CAP_CLEAR and the call is refused.
  cap_t caps = cap_get_proc();
  cap_flag_value_t boot = CAP_CLEAR;
  if (caps) {
    cap_get_flag(caps, CAP_SYS_BOOT, CAP_EFFECTIVE, &boot);
    cap_free(caps);
  }
  if (boot != CAP_SET) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  // The reboot program runs with a fixed search path in place of the caller's environment.
  static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char* const kEnvironment[] = {kPath, nullptr};
  // The first of the two paths that is a regular file is used; a failure there does not fall
  // through to the second.
  for (const char* program : {"/sbin/reboot", "/usr/sbin/reboot"}) {
    if (!IsRegularFile(program)) continue;
    Spawn s;
    s.program = program;
    s.args = {"reboot"};
    s.environment = kEnvironment;
    int err = 0;
    const pid_t pid = SpawnProgram(s, &err);
    if (pid < 0) {
      PlatformSetLastErrorFromErrno(err);
      return FALSE;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only an exit status of 0 counts as success; a signal or any other status is
    // ERROR_GEN_FAILURE.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return TRUE;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// ---------------------------------------------------------------------------
// Standard streams
// ---------------------------------------------------------------------------

void PlatformOpenStandardStreams(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptors that are open are left alone, and so are those fcntl fails on for some reason
    // other than EBADF.
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, since those below are open.
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// ---------------------------------------------------------------------------
// Command files
// ---------------------------------------------------------------------------

FILE* PlatformOpenCommandFile(const char* path, int* refused) {
  // *refused is cleared first, so it is 1 only when the trust check refused the file.
  if (refused) *refused = 0;
  if (!path || !*path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  PlatformTrustRefusal refusal;
  const int fd = PlatformOpenTrusted(path, "command file", PLATFORM_TRUST_READ, &refusal);
  if (fd < 0) {
    if (refused) *refused = refusal.refused ? 1 : 0;
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  // When fdopen fails, the descriptor is closed here, so nothing leaks and NULL is returned with
  // the last error set.
  if (!f) {
    PlatformSetLastErrorFromErrno(errno);
    close(fd);
  }
  return f;
}
