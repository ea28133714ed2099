// Files trusted as code or settings: the owner and write rule for files and
// their folders, the open that judges the opened folder and file (links,
// FIFOs, the executable bit, what is not there, a folder swapped under the
// name), the reasons in the event log, and the rule seen from another
// account: the installation's owner is trusted, the running account is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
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

// A file: regular, owned by root or the installation's owner, written by
// nobody else. Its folder: owned by one of those two, and either written by
// nobody else or sticky.
TEST(TrustedFile, FilesAndFoldersByOwnerAndWhoMayChangeThem) {
  const uid_t owner = PlatformInstallationOwner();
  // An account that is neither root nor the installation's owner.
  const uid_t stranger = owner == 4242 ? 4243 : 4242;
  constexpr bool kFile = false, kFolder = true;
  struct Case {
    bool folder;  // judged as a folder, else as a file
    mode_t mode;
    uid_t uid;
    const char* why;  // "" when trusted
  } cases[] = {
      {kFile, S_IFREG | 0755, 0, ""},
      {kFile, S_IFREG | 0600, owner, ""},
      {kFile, S_IFREG | 0555, owner, ""},
      {kFile, S_IFREG | 0755, stranger, "owned by uid 424"},
      {kFile, S_IFREG | 0775, 0, "group or others may write it (mode 0775)"},
      {kFile, S_IFREG | 0646, owner, "group or others may write it (mode 0646)"},
      {kFile, S_IFDIR | 0755, 0, "not a regular file"},
      {kFile, S_IFIFO | 0600, owner, "not a regular file"},
      {kFile, S_IFLNK | 0777, 0, "not a regular file"},
      {kFolder, S_IFDIR | 0755, 0, ""},
      {kFolder, S_IFDIR | 0700, owner, ""},
      {kFolder, S_IFDIR | 03775, 0, ""},  // the shared data folder as setup makes it
      {kFolder, S_IFDIR | 01777, 0, ""},  // as /tmp
      {kFolder, S_IFDIR | 01757, owner, ""},
      {kFolder, S_IFDIR | 02775, 0, "group or others may write it and it is not sticky (mode 2775)"},
      {kFolder, S_IFDIR | 0757, owner, "group or others may write it and it is not sticky (mode 0757)"},
      {kFolder, S_IFDIR | 0755, stranger, "owned by uid 424"},
      {kFolder, S_IFDIR | 01755, stranger, "owned by uid 424"},  // sticky is no help against its owner
      {kFolder, S_IFREG | 0755, 0, "not a folder"},
  };
  for (const Case& c : cases) {
    struct stat st = {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    char why[160] = "unchanged";
    const bool trusted =
        c.folder ? PlatformIsTrustedFolder(st, why, sizeof why) : PlatformIsTrustedFile(st, why, sizeof why);
    EXPECT_EQ(trusted, c.why[0] == '\0')
        << (c.folder ? "folder " : "file ") << std::oct << c.mode << " uid " << std::dec << c.uid;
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
    PlatformTrustRefusal refusal;
    const int fd = PlatformOpenTrusted(c.path.c_str(), "test file", c.options, &refusal);
    EXPECT_EQ(fd >= 0, c.error == 0) << c.path;
    EXPECT_EQ(refusal.refused, !c.why.empty()) << c.path;
    EXPECT_EQ(std::string(refusal.why), c.why) << c.path;
    if (fd >= 0) {
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    const std::vector<std::string> reported = EventsSince(EventFile(), before);
    if (c.why.empty()) {
      EXPECT_TRUE(reported.empty()) << c.path;
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{"test file " + c.path + " refused: " + c.why});
    }
  }
}

// Whoever may change a folder may take a trusted file out of it as well as
// put one in: a folder that breaks the rule refuses the name even when
// nothing is there, where a trusted folder answers that the file is missing.
TEST(TrustedFile, AFolderOthersCanChangeRefusesItsNamesWhetherThereOrNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  struct Case {
    mode_t mode;
    uid_t owner;
    bool file;        // a trusted file is at the name
    DWORD error;      // 0: opened
    std::string why;  // the folder's reason, "" for none
  } cases[] = {
      {02775, 0, true, ERROR_ACCESS_DENIED, "group or others may write it and it is not sticky (mode 2775)"},
      {02775, 0, false, ERROR_ACCESS_DENIED, "group or others may write it and it is not sticky (mode 2775)"},
      {0777, 0, true, ERROR_ACCESS_DENIED, "group or others may write it and it is not sticky (mode 0777)"},
      {0755, 65534, true, ERROR_ACCESS_DENIED,
       "owned by uid 65534, neither root nor the installation's owner (uid 0)"},
      {03775, 0, true, 0, ""},
      {03775, 0, false, ERROR_FILE_NOT_FOUND, ""},
      {0755, 0, true, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string dir = FreshDir();
    const std::string file = dir + "/faxservice.conf";
    if (c.file) {
      WriteFile(file, "renderer=/usr/bin/gs\n");
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    SCOPED_TRACE(std::to_string(c.mode) + (c.file ? " with the file" : " without it"));
    const size_t before = EventFileSize();
    PlatformTrustRefusal refusal;
    const int fd = PlatformOpenTrusted(file.c_str(), "test file", PLATFORM_TRUST_READ, &refusal);
    if (fd >= 0) close(fd);
    EXPECT_EQ(fd >= 0, c.error == 0);
    if (fd < 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    const std::string why = c.why.empty() ? "" : "folder " + dir + ": " + c.why;
    EXPECT_EQ(std::string(refusal.why), why);
    const std::vector<std::string> reported = EventsSince(EventFile(), before);
    if (why.empty())
      EXPECT_TRUE(reported.empty());
    else
      EXPECT_EQ(reported, std::vector<std::string>{"test file " + file + " refused: " + why});
  }
}

// A link is followed only when root or the installation's owner made it: in
// a sticky folder any member of the group may make one, pointing at any
// file root owns. Its target is judged as the name itself is, folder and
// file; a loop ends in an error, not a refusal.
TEST(TrustedFile, ALinkCountsOnlyFromATrustedOwnerToATrustedPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of other accounts";
  const std::string trusted = FreshDir("trusted");
  const std::string good = trusted + "/good";
  WriteFile(good, "good\n");
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  const std::string open = FreshDir("open");  // others may change it
  const std::string exposed = open + "/exposed";
  WriteFile(exposed, "exposed\n");
  ASSERT_EQ(chmod(exposed.c_str(), 0644), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string shared = FreshDir("shared");  // sticky, as the data folder
  ASSERT_EQ(chmod(shared.c_str(), 03777), 0);
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    const std::string path = shared + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0);
    return path;
  };
  const std::string hop = link(good, "hop", 0);
  struct Case {
    std::string path;
    std::string read;  // the first line read, "" when not opened
    DWORD error;
    std::string why;
  } cases[] = {
      {link(good, "root", 0), "good", 0, ""},
      {link("../" + trusted.substr(trusted.rfind('/') + 1) + "/good", "relative", 0), "good", 0, ""},
      {link(hop, "chain", 0), "good", 0, ""},
      {link(good, "member", 65534), "", ERROR_ACCESS_DENIED,
       "a symbolic link owned by uid 65534, neither root nor the installation's owner (uid 0)"},
      {link(exposed, "exposed", 0), "", ERROR_ACCESS_DENIED,
       "folder " + open + ": group or others may write it and it is not sticky (mode 0777)"},
      {link(shared + "/loop2", "loop1", 0), "", ERROR_CANT_RESOLVE_FILENAME, ""},
      {link(shared + "/loop1", "loop2", 0), "", ERROR_CANT_RESOLVE_FILENAME, ""},
      {link(trusted + "/missing", "dangling", 0), "", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    const size_t before = EventFileSize();
    PlatformTrustRefusal refusal;
    const int fd = PlatformOpenTrusted(c.path.c_str(), "test file", PLATFORM_TRUST_READ, &refusal);
    std::string read;
    if (fd >= 0) {
      char line[64] = "";
      const ssize_t n = ::read(fd, line, sizeof line - 1);
      read.assign(line, n > 0 ? strcspn(line, "\n") : 0);
      close(fd);
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_EQ(read, c.read) << c.path;
    EXPECT_EQ(std::string(refusal.why), c.why) << c.path;
    const std::vector<std::string> reported = EventsSince(EventFile(), before);
    if (c.why.empty())
      EXPECT_TRUE(reported.empty()) << c.path;
    else
      EXPECT_EQ(reported, std::vector<std::string>{"test file " + c.path + " refused: " + c.why});
  }
}

// The folder is judged as it was opened: while another thread swaps a
// trusted folder and one that others may change under the same name, every
// file that is handed out comes from the trusted one.
TEST(TrustedFile, AFolderSwappedUnderTheNameNeverLendsItsFile) {
  const std::string dir = FreshDir();
  const std::string box = dir + "/box", other = dir + "/other";
  for (const auto& [folder, text, mode] : {std::tuple{box, "trusted\n", 0755},
                                           std::tuple{other, "planted\n", 0777}}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/settings", text);
    ASSERT_EQ(chmod((folder + "/settings").c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
  }
  const std::string events = dir + "/events.txt";
  const char* saved = getenv("KIVO_EVENTLOG_FILE");
  const std::string savedEvents = saved ? saved : "";
  setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);  // the refusals of this race stay here
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int opened = 0, refused = 0, planted = 0;
  for (int i = 0; i < 3000; ++i) {
    const int fd = PlatformOpenTrusted((box + "/settings").c_str(), "test file", PLATFORM_TRUST_READ,
                                       nullptr);
    if (fd < 0) {
      ++refused;
      continue;
    }
    ++opened;
    char text[16] = "";
    if (::read(fd, text, sizeof text - 1) > 0 && std::string(text) != "trusted\n") ++planted;
    close(fd);
  }
  stop = true;
  swapper.join();
  setenv("KIVO_EVENTLOG_FILE", savedEvents.c_str(), 1);
  EXPECT_EQ(planted, 0);
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);  // the swap was seen at all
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
