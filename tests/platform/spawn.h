// A helper program running beside a test: started with pipes on its standard
// input and output, so the test can wait for a line it prints ("ready") and
// end it by closing its input. Used by the multi-process tests of this folder.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport.h"

namespace kivotest {

class Spawned {
 public:
  // Starts <testbin>/<program> args... with the test's own environment.
  Spawned(const std::string& program, const std::vector<std::string>& args) {
    std::string path = TestBinDir() + "/" + program;
    std::vector<std::string> store{path};
    store.insert(store.end(), args.begin(), args.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }

  ~Spawned() {
    CloseInput();
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }

  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool Started() const { return pid_ > 0; }

  // The next line the program prints (without its line feed), or "" when it
  // ends its output or prints nothing for timeoutSec seconds.
  std::string ReadLine(int timeoutSec = 30) {
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p = {out_, POLLIN, 0};
      int rc = poll(&p, 1, timeoutSec * 1000);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return "";
      char buf[4096];
      ssize_t r = read(out_, buf, sizeof buf);
      if (r <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(r));
    }
  }

  // Closing its input tells the program to finish.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits for the end; the exit code, or -1 after a signal.
  int Wait() {
    if (waited_) return status_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

  void Kill() {
    if (pid_ > 0 && !waited_) kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace kivotest
