// What a bare start of pageintake and of the render worker maps: neither
// draws nor prints, so neither may map the drawing libraries (cairo, which
// brings X11, and fontconfig) or the printing library (CUPS); those cost
// every start their loading time. Each program is held at its first block
// (pageintake reading its request body, the worker writing to a full pipe)
// while its /proc/<pid>/maps is read; by then the loader has mapped all it
// maps at start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose write end is full, so that a write to it blocks.
struct FullPipe {
  int fds[2] = {-1, -1};
  FullPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
  }
  ~FullPipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Starts program with stdin and stderr as given, an empty environment but
// the isolation settings, and returns its maps once it has blocked.
std::string MapsOfBlockedStart(const std::string& program, const std::vector<std::string>& args,
                               int in, int err) {
  std::vector<std::string> env = kivotest::BaseEnvironment();
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(open("/dev/null", O_WRONLY), 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Blocked: asleep in a read or a write, no longer running its start.
  std::string maps;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    const std::string s = kivotest::ReadFile(stat);
    const size_t close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S') {
      maps = kivotest::ReadFile("/proc/" + std::to_string(pid) + "/maps");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return maps;
}

const char* const kNotAtStart[] = {"libcairo", "libfontconfig", "libcups", "libX11"};

TEST(ProgramStart, ABareStartMapsNoDrawingOrPrintingLibrary) {
  const faxfix::Installation in = faxfix::Install();
  int body[2];
  ASSERT_EQ(pipe2(body, O_CLOEXEC), 0);  // never written: pageintake waits for its body
  FullPipe full;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int in, err;
  } cases[] = {
      {in.program, {}, body[0], full.fds[1]},
      // Started wrongly it says so on standard error first thing.
      {in.folder + "/faxrender", {}, open("/dev/null", O_RDONLY | O_CLOEXEC), full.fds[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string maps = MapsOfBlockedStart(c.program, c.args, c.in, c.err);
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << "not caught blocked after its start";
    for (const char* library : kNotAtStart) EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  close(body[0]);
  close(body[1]);
  close(cases[1].in);
}

}  // namespace
