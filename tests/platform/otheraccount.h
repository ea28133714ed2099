// For tests that act as another account in a child: the test's private
// folder is closed to others, so it is opened for passing through while
// such a child runs; and the one way a child may give up the shutdown
// privilege before it tries anything that could reboot the machine.
#pragma once

#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
