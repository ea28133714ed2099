// Test support: the private folder of a test process, program runs with an
// explicit environment, forked children and small file helpers.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivotest {

namespace {

// Set once by SetUpTestProcess and empty before it; every FreshDir folder is made under it, and
// TearDownTestProcess removes it.
std::string g_testDir;

// An existing folder is accepted, but any other failure aborts the whole test process. The chmod
// sets the exact mode, because mkdir's mode is reduced by the umask and an existing folder keeps
// its old one.
void MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    fprintf(stderr, "test setup: cannot create %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
  chmod(path.c_str(), mode);
}

// The variables BaseEnvironment hands to children. All but PATH are set by SetUpTestProcess; PATH
// is passed on as this process got it.
const char* const kIsolationNames[] = {
    "TZ", "TMPDIR", "KIVO_COMMON_APPDATA", "KIVO_APPDATA", "KIVO_RUN_DIR",
    "KIVO_REGISTRY_DIR", "KIVO_EVENTLOG_FILE", "KIVO_CIPHER_FILE", "PATH", "HOME",
};

}  // namespace

// Called once by the test main before any test runs.
void SetUpTestProcess() {
  // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/kivotest-XXXXXX";
  if (!mkdtemp(pattern)) {
    perror("mkdtemp");
    abort();
  }
  g_testDir = pattern;
  const std::string d = g_testDir;
  MakeDir(d + "/tmp", 0700);
  MakeDir(d + "/common", 0755);
  MakeDir(d + "/user", 0700);
  MakeDir(d + "/run", 0755);
  MakeDir(d + "/registry", 0700);
  MakeDir(d + "/home", 0700);
  // Set in this process, so code run in-process and children given BaseEnvironment see the same
  // private folders. tzset makes the new TZ take effect for this process's local time.
  setenv("TZ", "Europe/Berlin", 1);
  setenv("TMPDIR", (d + "/tmp").c_str(), 1);
  setenv("KIVO_COMMON_APPDATA", (d + "/common").c_str(), 1);
  setenv("KIVO_APPDATA", (d + "/user").c_str(), 1);
  setenv("KIVO_RUN_DIR", (d + "/run").c_str(), 1);
  setenv("KIVO_REGISTRY_DIR", (d + "/registry").c_str(), 1);
  setenv("KIVO_EVENTLOG_FILE", (d + "/eventlog.txt").c_str(), 1);
  setenv("KIVO_CIPHER_FILE", (d + "/cipher.key").c_str(), 1);
  setenv("HOME", (d + "/home").c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  tzset();
}

void TearDownTestProcess() {
  // With KIVO_KEEP_TEST_DIR set, the folder is left for inspection. The error_code overload keeps
  // a failed removal from throwing at exit.
  if (g_testDir.empty() || getenv("KIVO_KEEP_TEST_DIR")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_testDir, ec);
}

const std::string& TestDir() { return g_testDir; }

std::string FreshDir(const std::string& tag) {
  std::string name = "t";
  if (const auto* info = testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(info->test_suite_name()) + "." + info->name();
  }
  if (!tag.empty()) name += "." + tag;
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  static int counter = 0;
  std::string dir = g_testDir + "/" + name + "." + std::to_string(++counter);
  MakeDir(dir, 0755);
  return dir;
}

// The three folders are fixed when this file is compiled, from macros the build defines.
std::string BinDir() { return KIVO_BIN_DIR; }
std::string TestBinDir() { return KIVO_TESTBIN_DIR; }
std::string DataDir() { return KIVO_TEST_DATA_DIR; }

// A variable unset in this process is left out rather than passed empty.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (const char* name : kIsolationNames) {
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& stdinData,
                         int timeoutSec, const std::string& workDir) {
  ProgramResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends from leaking into the program. dup2 clears that flag on its
  // copies, so fds 0 to 2 still reach it.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  // argv[0] is the program path. The strings are owned by argStore and built before the fork, so
  // the pointers stay valid up to execve.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 126 marks a failed chdir and 127 a failed execve. A program exiting with these codes looks
    // the same.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes the child's ends so that its reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // Feed standard input and collect both outputs without blocking on either.
  size_t fed = 0;
  int inFd = in[1];
  // An empty body is closed at once, so the child reads end of file straight away. Otherwise
  // writes are non-blocking, so a full pipe never stalls the reading of the outputs.
  if (stdinData.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A child that exits without reading its whole body makes write fail with EPIPE instead of
  // killing the test process. The write step below then counts the body as fed.
  signal(SIGPIPE, SIG_IGN);
  // The deadline has one-second resolution. The 200 ms poll timeout lets a silent child still
  // reach the deadline check.
  const time_t deadline = time(nullptr) + timeoutSec;
  int openOutputs = 2;
  while (openOutputs > 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out[0] >= 0) { fds[n] = {out[0], POLLIN, 0}; outIdx = n++; }
    if (err[0] >= 0) { fds[n] = {err[0], POLLIN, 0}; errIdx = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
    int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, 200) < 0 && errno != EINTR) break;
    char buf[65536];
    // A read of 0 or an error other than EINTR closes that output. The loop ends only when both
    // outputs are closed and the input is done.
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
        --openOutputs;
      }
    };
    drain(outIdx, out[0], result.out);
    drain(errIdx, err[0], result.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A partial write advances fed; EAGAIN and EINTR just wait for the next poll.
      ssize_t w = write(inFd, stdinData.data() + fed, stdinData.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) fed = stdinData.size();
      if (fed == stdinData.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  // Only after a timeout or a poll error can these still be open.
  if (inFd >= 0) close(inFd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  // When the child neither exited nor was signalled, exitCode and signal are not set here.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Returns without waiting; the caller must pass the pid to WaitProgram. Buffers are flushed before
// the fork so the child cannot write them a second time.
int StartProgram(const std::string& program, const std::vector<std::string>& env,
                 const std::string& outFile) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  return pid;
}

// wait4 also gives the child's resource usage. On Linux ru_maxrss is its peak resident size in
// kilobytes.
EndedProgram WaitProgram(int pid) {
  EndedProgram ended;
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "wait4: " << strerror(errno);
      return ended;
    }
  }
  if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.maxRssKiB = usage.ru_maxrss;
  return ended;
}

// The body's result becomes the exit code, so only its low 8 bits survive: 256 returns 0. -1 means
// the fork failed or the child ended by a signal. _exit skips exit handlers, so the child's test
// framework state is never torn down.
int RunInChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = body();
    fflush(nullptr);
    _exit(code);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The copy keeps the file's name and replaces any older copy. A failure throws.
std::string CopyInto(const std::string& file, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::path target = fs::path(folder) / fs::path(file).filename();
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  return target.string();
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

// lstat, so a dangling or planted symlink counts as present.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sorted so tests can compare against a literal vector; a missing folder gives an empty list.
std::vector<std::string> ListDir(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

long long WallClockSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Only an executable file named name in one of the PATH folders counts.
bool HaveTool(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

NameSwapper::NameSwapper(const std::string& name, const std::string& first,
                         const std::string& second)
    : thread_([this, name, first, second] {
        // A hard link under a spare name, renamed over the name: the name
        // never goes missing in between.
        const std::string next = name + ".next";
        for (bool flip = false; !stop_; flip = !flip) {
          unlink(next.c_str());
          if (link((flip ? first : second).c_str(), next.c_str()) == 0) rename(next.c_str(), name.c_str());
        }
        unlink(next.c_str());
      }) {}

// The swapping thread stops after its current turn and removes the spare name.
NameSwapper::~NameSwapper() {
  stop_ = true;
  thread_.join();
}

}  // namespace kivotest
