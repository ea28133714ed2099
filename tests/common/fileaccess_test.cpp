// The check of a file's access rights against the process's own identity:
// what root is granted, what another account is refused, and the log line
// and error code of a file that cannot be looked at.
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../platform/otheraccount.h"
#include "log.h"
#include "logcapture.h"
#include "testsupport.h"
#include "winaccess.h"
#include "winerror.h"

using kivotest::FreshDir;
using kivotest::WriteFile;

namespace {

TEST(SysCheckFileAccess, RightsOfRootAndOfAnotherAccount) {
  const std::string dir = FreshDir();
  chmod(dir.c_str(), 0755);
  const std::string secret = dir + "/secret";
  const std::string shared = dir + "/shared";
  WriteFile(secret, "s");
  WriteFile(shared, "s");
  chmod(secret.c_str(), 0600);
  chmod(shared.c_str(), 0644);
  if (geteuid() == 0) {
    EXPECT_EQ(SysCheckFileAccess(secret.c_str(), GENERIC_READ | GENERIC_WRITE), 1);
    SetLastError(0);
    EXPECT_EQ(SysCheckFileAccess(secret.c_str(), GENERIC_EXECUTE), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  processtest::OpenTestDirToOthers open;
  const logtest::Logged logged = logtest::RunLogged([&] {
    // The log file is made now, and opened to the other account, so that
    // whatever the check logs under that account arrives.
    LogPrintf("begin");
    const std::string log = logtest::LogFileUnder(getenv("KIVO_COMMON_APPDATA"));
    if (chmod(log.c_str(), 0666) != 0) return 3;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
    if (SysCheckFileAccess(secret.c_str(), GENERIC_READ) != 0) return 10;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 11;
    if (SysCheckFileAccess(shared.c_str(), GENERIC_READ) != 1) return 12;
    if (SysCheckFileAccess(shared.c_str(), FILE_READ_DATA | SYNCHRONIZE) != 1) return 13;
    if (SysCheckFileAccess(shared.c_str(), GENERIC_WRITE) != 0) return 14;
    if (SysCheckFileAccess(shared.c_str(), DELETE) != 0) return 15;
    LogPrintf("end");
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  // A refusal is an answer, not a failure: nothing is logged.
  EXPECT_EQ(logged.messages, (std::vector<std::string>{"begin", "end"}));
}

TEST(SysCheckFileAccess, AFileThatCannotBeLookedAt) {
  const std::string missing = FreshDir() + "/missing";
  const logtest::Logged logged = logtest::RunLogged([&] {
    SetLastError(0);
    if (SysCheckFileAccess(missing.c_str(), GENERIC_READ) != 0) return 10;
    return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : 11;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, std::vector<std::string>{"GetFileSecurity(1) error"});
}

}  // namespace
