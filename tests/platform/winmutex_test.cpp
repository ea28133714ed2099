// Named mutexes between real processes: a mutex held by one process is seen
// by the others, a probe never takes it, and it is gone once every holder
// has closed its handle or ended; only a private lock file of the running
// account, root or the installation's owner counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "otheraccount.h"
#include "spawn.h"
#include "testsupport.h"
#include "winerror.h"
#include "winfile.h"
#include "winsync.h"

namespace {

using kivotest::Spawned;

std::string RunDir() { return getenv("KIVO_RUN_DIR"); }

std::string Probe(const std::string& name) {
  Spawned p("platform_helper", {"probe-mutex", name});
  std::string line = p.ReadLine();
  EXPECT_EQ(p.Wait(), 0);
  return line;
}

TEST(NamedMutex, HeldByAnotherProcessUntilItEnds) {
  Spawned holder("platform_helper", {"hold-mutex", "MutexNoLog"});
  ASSERT_EQ(holder.ReadLine(), "ready 0");

  HANDLE probe = OpenMutexA(SYNCHRONIZE, FALSE, "MutexNoLog");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(Probe("MutexNoLog"), "exists");
  HANDLE second = CreateMutexA(nullptr, TRUE, "MutexNoLog");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(ReleaseMutex(second));  // not new, so not owned
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(second);

  holder.CloseInput();
  ASSERT_EQ(holder.Wait(), 0);
  // Our probe handle is still open, yet it holds nothing.
  EXPECT_EQ(Probe("MutexNoLog"), "absent 2");
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "MutexNoLog"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(probe);
}

TEST(NamedMutex, AKilledHolderReleasesIt) {
  Spawned holder("platform_helper", {"hold-mutex", "Killed"});
  ASSERT_EQ(holder.ReadLine(), "ready 0");
  EXPECT_EQ(Probe("Killed"), "exists");
  holder.Kill();
  holder.Wait();
  EXPECT_EQ(Probe("Killed"), "absent 2");
}

TEST(NamedMutex, WithinOneProcess) {
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Local1"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE first = CreateMutexA(nullptr, TRUE, "Local1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE again = CreateMutexA(nullptr, FALSE, "Local1");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Probe("Local1"), "exists");

  // Ownership belongs to the creating thread.
  BOOL fromOther = TRUE;
  std::thread([&] { fromOther = ReleaseMutex(first); }).join();
  EXPECT_FALSE(fromOther);
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_FALSE(ReleaseMutex(first));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  CloseHandle(first);
  EXPECT_EQ(Probe("Local1"), "exists");  // the second handle keeps it
  CloseHandle(again);
  EXPECT_EQ(Probe("Local1"), "absent 2");
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(NamedMutex, NamesStayInsideTheRunFolder) {
  HANDLE a = CreateMutexA(nullptr, TRUE, "Global\\Name");
  HANDLE b = CreateMutexA(nullptr, TRUE, "../escape");
  HANDLE c = CreateMutexA(nullptr, TRUE, "..");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global%5CName"), nullptr);  // distinct names
  EXPECT_TRUE(kivotest::PathExists(RunDir() + "/Global%5CName"));
  EXPECT_TRUE(kivotest::PathExists(RunDir() + "/%2E.%2Fescape"));
  EXPECT_TRUE(kivotest::PathExists(RunDir() + "/%2E."));
  EXPECT_FALSE(kivotest::PathExists(RunDir() + "/../escape"));
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  // Unnamed: a mutex of this process only, with no file.
  HANDLE u = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(ReleaseMutex(u));
  CloseHandle(u);
}

TEST(NamedMutex, APlantedLinkIsNotFollowed) {
  const std::string target = kivotest::FreshDir() + "/target";
  kivotest::WriteFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (RunDir() + "/Planted").c_str()), 0);
  EXPECT_EQ(CreateMutexA(nullptr, TRUE, "Planted"), nullptr);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Planted"), nullptr);
  EXPECT_EQ(kivotest::ReadFile(target), "keep");
  // Nothing locks the target through the link either.
  HANDLE h = CreateFileA(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(NamedMutex, AMissingRunFolderIsMadeSharedBySticky) {
  const std::string runDir = kivotest::FreshDir() + "/lock";
  int code = kivotest::RunInChild([&] {
    setenv("KIVO_RUN_DIR", runDir.c_str(), 1);
    umask(022);
    HANDLE m = CreateMutexA(nullptr, TRUE, "Fresh");
    if (!m) return 1;
    struct stat st;
    if (stat(runDir.c_str(), &st) != 0 || (st.st_mode & 07777) != 01777) return 2;
    // Private: no other account can open it, so none can hold it.
    if (stat((runDir + "/Fresh").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// The run folder is shared by every account, so a mutex counts only among
// the processes of one account (and root's): neither side sees or joins the
// other's, though each holds its own meanwhile.
TEST(NamedMutex, AnotherAccountsMutexIsNeitherSeenNorJoined) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  const std::string runDir = kivotest::FreshDir() + "/lock";
  ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(runDir.c_str(), 01777), 0);
  const std::string saved = RunDir();
  setenv("KIVO_RUN_DIR", runDir.c_str(), 1);
  HANDLE mine = CreateMutexA(nullptr, TRUE, "Shared");
  ASSERT_NE(mine, nullptr);
  {
    processtest::OpenTestDirToOthers open;
    processtest::OtherAccountChild other(65534, [] {
      if (OpenMutexA(SYNCHRONIZE, FALSE, "Shared") || GetLastError() != ERROR_ACCESS_DENIED) return 11;
      if (CreateMutexA(nullptr, TRUE, "Shared") || GetLastError() != ERROR_ACCESS_DENIED) return 12;
      // A mutex of its own in the shared folder, held while root looks.
      if (!CreateMutexA(nullptr, TRUE, "Theirs") || GetLastError() != ERROR_SUCCESS) return 13;
      return 0;
    });
    ASSERT_EQ(other.SetUpResult(), 0);
    // Root can read the other account's lock file, and still does not count it.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Theirs"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateMutexA(nullptr, TRUE, "Theirs"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    other.Finish();
  }
  CloseHandle(mine);
  setenv("KIVO_RUN_DIR", saved.c_str(), 1);
}

// A lock file that other accounts can open could be held by any of them.
TEST(NamedMutex, ALockFileOthersCanOpenDoesNotCount) {
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    const std::string path = RunDir() + "/Loose";
    unlink(path.c_str());
    kivotest::WriteFile(path, "");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // Held the way any account that can read it could hold it.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Loose"), nullptr) << std::oct << mode;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateMutexA(nullptr, TRUE, "Loose"), nullptr) << std::oct << mode;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    close(fd);
  }
}

}  // namespace
