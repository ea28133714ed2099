// Files trusted as code or settings: the owner and write rule, the open that
// judges the opened file (links, FIFOs, the executable bit, what is not
// there), the reasons in the event log, and the rule seen from another
// account: the installation's owner is trusted, the running account is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../common/eventfile.h"
#include "otheraccount.h"
#include "testsupport.h"
#include "winerror.h"
#include "wintrust.h"

namespace {

using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

// The texts of the event-log entries written to `file` since it held `from` bytes.
std::vector<std::string> EventsSince(const std::string& file, size_t from) {
  const std::string all = kivotest::PathExists(file) ? ReadFile(file) : "";
  std::vector<std::string> texts;
  for (const auto& e : eventtest::Parse(all.substr(std::min(from, all.size())))) texts.push_back(e.text);
  return texts;
}

std::string EventFile() { return getenv("KIVO_EVENTLOG_FILE"); }

size_t EventFileSize() {
  struct stat st;
  return stat(EventFile().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

TEST(TrustedFile, InstallationOwnerIsTheOwnerOfTheProgramFile) {
  struct stat self;
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(PlatformInstallationOwner(), static_cast<unsigned>(self.st_uid));
}

TEST(TrustedFile, RegularOwnedByRootOrTheInstallationAndWrittenByNobodyElse) {
  const uid_t owner = PlatformInstallationOwner();
  // An account that is neither root nor the installation's owner.
  const uid_t stranger = owner == 4242 ? 4243 : 4242;
  struct Case {
    mode_t mode;
    uid_t uid;
    const char* why;  // "" when trusted
  } cases[] = {
      {S_IFREG | 0755, 0, ""},
      {S_IFREG | 0600, owner, ""},
      {S_IFREG | 0555, owner, ""},
      {S_IFREG | 0755, stranger, "owned by uid 424"},
      {S_IFREG | 0775, 0, "group or others may write it (mode 0775)"},
      {S_IFREG | 0646, owner, "group or others may write it (mode 0646)"},
      {S_IFDIR | 0755, 0, "not a regular file"},
      {S_IFIFO | 0600, owner, "not a regular file"},
      {S_IFLNK | 0777, 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    struct stat st = {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    char why[160] = "unchanged";
    const bool trusted = PlatformIsTrustedFile(st, why, sizeof why);
    EXPECT_EQ(trusted, c.why[0] == '\0') << std::oct << c.mode << " uid " << std::dec << c.uid;
    if (trusted) {
      EXPECT_STREQ(why, "unchanged");
    } else {
      EXPECT_EQ(std::string(why).rfind(c.why, 0), 0u) << why;
    }
  }
}

TEST(TrustedFile, OpenJudgesTheOpenedFileAndReportsRefusals) {
  const std::string dir = FreshDir();
  const std::string good = dir + "/good";
  WriteFile(good, "trusted\n");
  chmod(good.c_str(), 0644);
  const std::string script = dir + "/script";
  WriteFile(script, "#!/bin/sh\n");
  chmod(script.c_str(), 0755);
  const std::string shared = dir + "/shared";
  WriteFile(shared, "x");
  chmod(shared.c_str(), 0664);
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    unsigned options;
    DWORD error;      // 0: opened
    std::string why;  // the reason reported, "" for none
  } cases[] = {
      {good, PLATFORM_TRUST_READ, 0, ""},
      {link, PLATFORM_TRUST_READ, 0, ""},  // judged by the file it leads to
      {script, PLATFORM_TRUST_RUN, 0, ""},
      {link, PLATFORM_TRUST_NOFOLLOW, ERROR_ACCESS_DENIED, "a symbolic link"},
      {good, PLATFORM_TRUST_RUN, ERROR_ACCESS_DENIED, "not executable"},
      {shared, PLATFORM_TRUST_READ, ERROR_ACCESS_DENIED, "group or others may write it (mode 0664)"},
      {fifo, PLATFORM_TRUST_READ, ERROR_ACCESS_DENIED, "not a regular file"},  // and no wait
      {dir, PLATFORM_TRUST_RUN, ERROR_ACCESS_DENIED, "not a regular file"},
      {dir + "/missing", PLATFORM_TRUST_READ, ERROR_FILE_NOT_FOUND, ""},
      {dir + "/none/missing", PLATFORM_TRUST_RUN, ERROR_PATH_NOT_FOUND, ""},
      {"relative", PLATFORM_TRUST_READ, ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    const size_t before = EventFileSize();
    // A case a process: a process reports one reason, its first.
    const int wrong = kivotest::RunInChild([&] {
      PlatformTrustRefusal refusal;
      const int fd = PlatformOpenTrusted(c.path.c_str(), "test file", c.options, &refusal);
      int bits = 0;
      if ((fd >= 0) != (c.error == 0)) bits |= 1;
      if (refusal.refused != !c.why.empty()) bits |= 2;
      if (std::string(refusal.why) != c.why) bits |= 4;
      if (fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != FD_CLOEXEC) bits |= 8;
      if (fd < 0 && GetLastError() != c.error) bits |= 16;
      return bits;
    });
    EXPECT_EQ(wrong, 0) << c.path << " (1 opened or not, 2 refused or not, 4 why, 8 close-on-exec, "
                                     "16 last error)";
    const std::vector<std::string> reported = EventsSince(EventFile(), before);
    if (c.why.empty()) {
      EXPECT_TRUE(reported.empty()) << c.path;
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{"test file " + c.path + " refused: " + c.why});
    }
  }
}

// The helper program stands for an installation that belongs to an account
// other than root; it runs as a third account and judges files of each.
TEST(TrustedFile, TheInstallationsOwnerIsTrustedTheRunningAccountIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  constexpr uid_t kInstallation = 65534, kRunning = 65533;
  const std::string dir = FreshDir();
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/platform_helper", dir);
  ASSERT_EQ(chown(helper.c_str(), kInstallation, kInstallation), 0);
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  struct File {
    std::string name;
    uid_t owner;
  } files[] = {{"root", 0}, {"installation", kInstallation}, {"running", kRunning}};
  std::vector<std::string> args = {"open-trusted"};
  for (const File& f : files) {
    const std::string path = dir + "/" + f.name;
    WriteFile(path, f.name + "\n");
    ASSERT_EQ(chown(path.c_str(), f.owner, f.owner), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    args.push_back(path);
  }
  const std::string events = dir + "/events.txt";
  WriteFile(events, "");
  ASSERT_EQ(chown(events.c_str(), kRunning, kRunning), 0);
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment())
    if (e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);
  env.push_back("KIVO_EVENTLOG_FILE=" + events);

  processtest::OpenTestDirToOthers open;
  const kivotest::ProgramResult r = kivotest::RunProgram(
      "/usr/bin/setpriv", processtest::AsAccount(kRunning, helper, args), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok root\nok installation\nrefused 5\n");
  EXPECT_EQ(EventsSince(events, 0),
            std::vector<std::string>{"test file " + dir +
                                     "/running refused: owned by uid 65533, neither root nor the "
                                     "installation's owner (uid 65534)"});
}

// An installation owned by the account that runs it trusts every file that
// account writes. Its process says so once, as a warning, however many
// files it judges; one of root's says nothing of the kind.
TEST(TrustedFile, AnInstallationOfTheRunningAccountIsWarnedOfOncePerProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  constexpr uid_t kRunning = 65533;
  const std::string dir = FreshDir();
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/platform_helper", dir);
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  const std::string root = dir + "/root", own = dir + "/own";
  WriteFile(root, "root\n");
  WriteFile(own, "own\n");
  ASSERT_EQ(chmod(root.c_str(), 0644), 0);
  ASSERT_EQ(chmod(own.c_str(), 0644), 0);
  ASSERT_EQ(chown(own.c_str(), kRunning, kRunning), 0);
  const std::string events = dir + "/events.txt";
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment())
    if (e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);
  env.push_back("KIVO_EVENTLOG_FILE=" + events);
  const std::string warning = helper + " is owned by the account that runs it (uid 65533): every "
                              "file this account can write is trusted as code and settings; let "
                              "root own the installation";
  struct Case {
    uid_t installation;
    std::string out;
    std::vector<std::string> reported;  // type and text
  } cases[] = {
      {kRunning, "ok root\nok own\nok root\n", {"warning " + warning}},
      {0, "ok root\nrefused 5\nok root\n",
       {"error test file " + own +
        " refused: owned by uid 65533, neither root nor the installation's owner (uid 0)"}},
  };
  processtest::OpenTestDirToOthers open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation);
    ASSERT_EQ(chown(helper.c_str(), c.installation, c.installation), 0);
    WriteFile(events, "");
    ASSERT_EQ(chown(events.c_str(), kRunning, kRunning), 0);
    const kivotest::ProgramResult r = kivotest::RunProgram(
        "/usr/bin/setpriv", processtest::AsAccount(kRunning, helper, {"open-trusted", root, own, root}), env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> reported;
    for (const auto& e : eventtest::Parse(ReadFile(events))) reported.push_back(e.type + " " + e.text);
    EXPECT_EQ(reported, c.reported);
  }
}

}  // namespace
