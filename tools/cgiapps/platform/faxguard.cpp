// Running the fax service's renderer under its guard. The renderer is an
// outside program working on documents from anyone, so it is bounded from
// outside: a guard process between the caller and the renderer starts it
// with CPU and memory limits as the first process of a PID namespace of its
// own (or, where none can be made, in a process group of its own), so that
// killing it kills everything it started, and kills it at the deadline,
// when its run is cancelled, when it ends, or at once when the caller dies.
// The guard keeps the start and end of what the renderer says, so a failure
// can be told with the renderer's own words, and holds the job folder's
// lock until the renderer is dead, so no sweep removes a folder a renderer
// still writes into.
#include "faxguard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
constexpr int kGuardCancelled = 6;
constexpr int kGuardMessages = 7;    // value: the bytes that follow

// What is kept of the renderer's words: its first lines name what went
// wrong, its last ones how it ended.
constexpr size_t kHeadBytes = 100;
constexpr size_t kTailBytes = 200;
constexpr char kSkipped[] = " ... ";
constexpr size_t kMessagesMax = kHeadBytes + sizeof kSkipped - 1 + kTailBytes;

void SendRecord(int fd, int kind, int value) {
  const GuardRecord record = {kind, value};
  (void)!write(fd, &record, sizeof record);
}

// The renderer's words as they come (async-signal-safe).
struct Words {
  char head[kHeadBytes];
  char tail[kTailBytes];  // a ring of the bytes after the head
  uint64_t total = 0;

  void Take(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i, ++total) {
      if (total < kHeadBytes)
        head[total] = data[i];
      else
        tail[(total - kHeadBytes) % kTailBytes] = data[i];
    }
  }

  // Sends the words kept, in one write (below PIPE_BUF, so whole).
  void Send(int report) const {
    if (total == 0) return;
    struct {
      GuardRecord record;
      char text[kMessagesMax];
    } out;
    size_t n = 0;
    const size_t headBytes = total < kHeadBytes ? total : kHeadBytes;
    memcpy(out.text, head, headBytes);
    n += headBytes;
    if (total > kHeadBytes) {
      const uint64_t after = total - kHeadBytes;
      if (after > kTailBytes) {
        memcpy(out.text + n, kSkipped, sizeof kSkipped - 1);
        n += sizeof kSkipped - 1;
        const size_t start = after % kTailBytes;
        memcpy(out.text + n, tail + start, kTailBytes - start);
        memcpy(out.text + n + (kTailBytes - start), tail, start);
        n += kTailBytes;
      } else {
        memcpy(out.text + n, tail, after);
        n += after;
      }
    }
    out.record = {kGuardMessages, static_cast<int>(n)};
    (void)!write(report, &out, sizeof out.record + n);
  }
};

// Reads what is there of the renderer's words; false once its end is closed.
bool ReadWords(int fd, Words* words) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      words->Take(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Decimal digits of a number and a line feed (async-signal-safe).
size_t FormatDecimal(char* buf, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; ++i) buf[i] = digits[n - 1 - i];
  return n;
}

// Writes "<id> <id> 1" into a map file of /proc/self: the account keeps its
// own ids inside its new user namespace.
void MapOwnId(const char* file, unsigned long id) {
  char line[64];
  size_t n = FormatDecimal(line, id);
  line[n++] = ' ';
  n += FormatDecimal(line + n, id);
  memcpy(line + n, " 1\n", 3);
  n += 3;
  const int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, line, n);
  close(fd);
}

// Makes the next child the first process of a new PID namespace, whose
// death takes every other process in it along: plainly where the account
// may (root), else inside a new user namespace of its own. False when
// neither can be had; the process group is all there is then.
bool IsolateNextChild() {
  if (unshare(CLONE_NEWPID) == 0) return true;
  const unsigned long uid = geteuid(), gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
  MapOwnId("/proc/self/uid_map", uid);
  const int setgroups = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
  if (setgroups >= 0) {
    (void)!write(setgroups, "deny\n", 5);
    close(setgroups);
  }
  MapOwnId("/proc/self/gid_map", gid);
  return true;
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
  int cancelFd;
  uint64_t deadlineMs;
  rlim_t cpuSeconds;
  rlim_t memoryBytes;
};

// The guard: starts the renderer and waits for the first of its end, the
// deadline, the cancellation and the caller's death, meanwhile keeping what
// the renderer says; then the renderer is killed, and with it everything it
// started. The guard holds the job folder's lock until then.
[[noreturn]] void RunGuard(GuardPlan plan) {
  // Every descriptor the guard needs goes above the standard ones before
  // those are touched: a caller started with one of them closed may have
  // any of these there.
  for (int* fd : {&plan.program, &plan.life, &plan.report, &plan.keepFd, &plan.standardOutput,
                  &plan.cancelFd}) {
    if (*fd < 0 || *fd > 2) continue;
    *fd = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (*fd < 0) _exit(0);  // the caller sees the guard gone
  }
  const int null = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (null != fd) dup2(null, fd);
  int keep[] = {plan.program, plan.life, plan.report, plan.keepFd, plan.standardOutput, plan.cancelFd};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int k : keep) {
    if (k < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(k) > from) close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  close_range(from, ~0u, 0);
  PlatformFaxChildResetSignals();

  int words[2], execStatus[2];
  if (pipe2(words, O_CLOEXEC) != 0 || pipe2(execStatus, O_CLOEXEC) != 0) {
    SendRecord(plan.report, kGuardNotStarted, errno);
    _exit(0);
  }
  fcntl(words[0], F_SETFL, O_NONBLOCK);
  IsolateNextChild();
  const pid_t renderer = fork();
  if (renderer < 0) {
    SendRecord(plan.report, kGuardNotStarted, errno);
    _exit(0);
  }
  if (renderer == 0) {
    setpgid(0, 0);
    // Should the guard itself be killed, the renderer goes too, and as the
    // first process of its namespace it takes the rest along. A guard that
    // died before the signal was set has closed its end of the pipe.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd guardAlive = {execStatus[1], 0, 0};
    if (poll(&guardAlive, 1, 0) != 0) _exit(127);
    dup2(plan.standardOutput >= 0 ? plan.standardOutput : words[1], 1);
    dup2(words[1], 2);
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    const struct rlimit cpu = {plan.cpuSeconds, plan.cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    const struct rlimit memory = {plan.memoryBytes, plan.memoryBytes};
    setrlimit(RLIMIT_AS, &memory);
    PlatformExecTrusted(plan.program, plan.argv, plan.envp);
    const int err = errno;
    (void)!write(execStatus[1], &err, sizeof err);
    _exit(127);
  }
  setpgid(renderer, renderer);  // also here, so the group exists before it may be killed
  close(execStatus[1]);
  close(words[1]);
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
  Words said;
  int wordsFd = words[0];
  // Readable once the renderer has ended, so its end is seen at once; where
  // the kernel has no such descriptor, a short nap stands in.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, renderer, 0));
  // Kills the renderer (its group, and so its namespace), waits for it, and
  // reports how it ended after what it said.
  auto finish = [&](int kind, int value, bool reaped) {
    kill(-renderer, SIGKILL);
    if (!reaped) {
      kill(renderer, SIGKILL);
      while (waitpid(renderer, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (wordsFd >= 0) ReadWords(wordsFd, &said);
    said.Send(plan.report);
    SendRecord(plan.report, kind, value);
    _exit(0);
  };
  for (;;) {
    int status = 0;
    if (waitpid(renderer, &status, WNOHANG) == renderer) {
      if (WIFEXITED(status)) finish(kGuardExited, WEXITSTATUS(status), true);
      finish(kGuardSignaled, WIFSIGNALED(status) ? WTERMSIG(status) : 0, true);
    }
    const uint64_t now = GetTickCount64();
    if (now >= plan.deadlineMs) finish(kGuardTimedOut, 0, false);
    struct pollfd watched[] = {{plan.life, POLLIN, 0},
                               {plan.cancelFd, POLLIN, 0},
                               {wordsFd, POLLIN, 0},
                               {ended, POLLIN, 0}};
    const uint64_t nap = ended >= 0 ? 1000 : 20;
    const uint64_t left = plan.deadlineMs - now;
    if (poll(watched, 4, static_cast<int>(left < nap ? left : nap)) <= 0) continue;
    // The caller is dead: nobody hears the report, but the renderer goes.
    if (watched[0].revents) finish(kGuardTimedOut, 0, false);
    if (watched[1].revents) finish(kGuardCancelled, 0, false);
    if (watched[2].revents && !ReadWords(wordsFd, &said)) {
      close(wordsFd);
      wordsFd = -1;
    }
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

// The renderer's words, read from the report pipe, into the run's messages.
void TakeMessages(int fd, size_t length, const PlatformFaxRun* run) {
  char text[kMessagesMax];
  size_t got = 0;
  while (got < length && length <= sizeof text) {
    const ssize_t n = read(fd, text + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (run->messages) PlatformFaxOneLine(text, got, run->messages, run->messagesSize);
}

}  // namespace

void PlatformFaxOneLine(const char* text, size_t length, char* out, size_t size) {
  if (!out || size == 0) return;
  std::string line;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool blank = c < 0x20 || c == 0x7F || c == ' ';
    if (!blank)
      line += static_cast<char>(c);
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const size_t n = std::min(line.size(), size - 1);
  memcpy(out, line.data(), n);
  out[n] = '\0';
}

int PlatformFaxRunRendererUntil(const char* const* argv, const PlatformFaxRun* run) {
  if (!argv || !argv[0] || argv[0][0] != '/' || !run) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (run->messages && run->messagesSize > 0) run->messages[0] = '\0';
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
                          run->keepFd, run->standardOutput, run->cancelFd, run->deadlineMs,
                          static_cast<rlim_t>((run->deadlineMs - now + 999) / 1000 + 2),
                          static_cast<rlim_t>(run->memoryLimitMiB) << 20};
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
    bool ended = ReadRecord(report[0], &record);
    if (ended && record.kind == kGuardMessages) {
      TakeMessages(report[0], static_cast<size_t>(record.value), run);
      ended = ReadRecord(report[0], &record);
    }
    if (!ended) {
      // The guard was killed; its renderer goes the same way.
      kill(-renderer, SIGKILL);
      SetLastError(ERROR_OPERATION_ABORTED);
      result = -3;
    } else if (record.kind == kGuardExited) {
      result = record.value;
    } else if (record.kind == kGuardTimedOut) {
      SetLastError(ERROR_TIMEOUT);
      result = -2;
    } else if (record.kind == kGuardCancelled) {
      SetLastError(ERROR_OPERATION_ABORTED);
      result = -4;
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
