// For tests that act as another account in a child: the test's private
// folder is closed to others, so it is opened for passing through while
// such a child runs; programs run as another account through setpriv; a
// forked child that holds something as another account while the test
// looks; and the one way a child may give up the shutdown privilege before
// it tries anything that could reboot the machine.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace processtest {

class OpenTestDirToOthers {
 public:
  OpenTestDirToOthers() {
    stat(kivotest::TestDir().c_str(), &saved_);
    chmod(kivotest::TestDir().c_str(), 0711);
  }
  ~OpenTestDirToOthers() { chmod(kivotest::TestDir().c_str(), saved_.st_mode & 07777); }
  OpenTestDirToOthers(const OpenTestDirToOthers&) = delete;
  OpenTestDirToOthers& operator=(const OpenTestDirToOthers&) = delete;

 private:
  struct stat saved_ {};
};

// The setpriv arguments that run `program` with `args` as account `uid`
// (group the same number, no supplementary groups); the program to start is
// /usr/bin/setpriv.
inline std::vector<std::string> AsAccount(unsigned uid, const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A forked child that becomes another account, runs `setUp` and then stays
// alive, holding whatever it set up, until Finish(): for tests in which
// another account's live process must be there while the test looks.
class OtherAccountChild {
 public:
  OtherAccountChild(unsigned uid, const std::function<int()>& setUp) {
    int ready[2], done[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      unsigned char code = 10;
      if (setresgid(uid, uid, uid) == 0 && setgroups(0, nullptr) == 0 &&
          setresuid(uid, uid, uid) == 0)
        code = static_cast<unsigned char>(setUp());
      if (write(ready[1], &code, 1) != 1) _exit(3);
      char c;
      while (read(done[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    ready_ = ready[0];
    done_ = done[1];
  }
  ~OtherAccountChild() { Finish(); }
  OtherAccountChild(const OtherAccountChild&) = delete;
  OtherAccountChild& operator=(const OtherAccountChild&) = delete;

  // Waits for the set-up: its result (10: the account could not be taken),
  // -1 when the child is gone.
  int SetUpResult() {
    unsigned char code = 0;
    ssize_t n;
    while ((n = read(ready_, &code, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 ? code : -1;
  }

  // Lets the child end and waits for it.
  void Finish() {
    if (pid_ <= 0) return;
    close(done_);
    close(ready_);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int done_ = -1;
};

// In a child about to ask for a reboot: drops CAP_SYS_BOOT from the bounding
// set, becomes the account "nobody" (which clears the other sets), and
// checks that the capability is gone from every set. Only when this returns
// true may the child go on; a test must never reboot the machine it runs on.
inline bool DropShutdownPrivilegeForGood() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0);
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return false;
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  cap_flag_value_t effective = CAP_SET, permitted = CAP_SET, inheritable = CAP_SET;
  cap_get_flag(caps, CAP_SYS_BOOT, CAP_EFFECTIVE, &effective);
  cap_get_flag(caps, CAP_SYS_BOOT, CAP_PERMITTED, &permitted);
  cap_get_flag(caps, CAP_SYS_BOOT, CAP_INHERITABLE, &inheritable);
  cap_free(caps);
  return effective == CAP_CLEAR && permitted == CAP_CLEAR && inheritable == CAP_CLEAR &&
         prctl(PR_CAPBSET_READ, CAP_SYS_BOOT, 0, 0, 0) == 0;
}

}  // namespace processtest
