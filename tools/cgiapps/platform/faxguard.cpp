// Running the fax service's renderer under its guard. The renderer is an
// outside program working on documents from anyone, so it is bounded from
// outside: a guard process between the caller and the renderer starts it in
// a process group of its own with a CPU limit, and kills that whole group
// at the deadline, when the renderer ends, or at once when the caller dies.
// The guard holds the job folder's lock until the group is dead, so no
// sweep removes a folder a renderer still writes into.
#include "faxguard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "faxsettings.h"
#include "winerror.h"
#include "wintime.h"
#include "wintrust.h"

std::vector<char*> PlatformFaxCStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void PlatformFaxChildResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
}

namespace {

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
  PlatformFaxChildResetSignals();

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
  std::vector<char*> envp = PlatformFaxCStrings(env);

  PlatformFaxProgramFailure failure;
  const int program = PlatformFaxOpenProgram("fax renderer", argv[0], &failure);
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
