// Tests of the log snapshot, judged by unzip: the archive's name in the
// temporary folder, its entries in their order and with their bytes, what is
// left out (other extensions, folders and what lies beneath them, links in the
// shared data folder), the comment, the log mode's data folder, the caller's
// buffer, the current folder, and an archive that cannot be written whole.
// Every case runs in a child process with folders of its own.
#include "snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "testsupport.h"
#include "ziptool.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

namespace {

// The caller's folder, the all-users and per-user folders and the temporary
// folder of one snapshot.
struct Setting {
  std::string work = FreshDir("work");
  std::string common = FreshDir("common");
  std::string user = FreshDir("user");
  std::string temp = FreshDir("temp");
  std::string box() const { return common + "/KIVOBOX"; }
};

struct Taken {
  int result = -1;
  std::string path;  // what the buffer received
};

// SysLogSnapshot in a child standing in the setting's work folder; before
// runs there first. The child fails with 90 when its current folder moved.
Taken Snapshot(const Setting& s, const char* comment, int bufferSize = 260,
               const std::function<void()>& before = {}) {
  const std::string out = FreshDir("out") + "/path";
  Taken taken;
  taken.result = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", s.common.c_str(), 1);
    setenv("KIVO_APPDATA", s.user.c_str(), 1);
    setenv("TMPDIR", s.temp.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 99;
    if (chdir(s.work.c_str()) != 0) return 98;
    if (before) before();
    std::vector<char> buffer(bufferSize > 0 ? bufferSize : 1, '\x55');
    const int rc = SysLogSnapshot(buffer.data(), bufferSize, comment);
    if (fs::current_path() != s.work) return 90;
    if (rc == 1) WriteFile(out, buffer.data());
    return rc;
  });
  if (kivotest::PathExists(out)) taken.path = ReadFile(out);
  return taken;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Slice(const std::vector<std::string>& v, size_t from, size_t count) {
  if (from + count > v.size()) return {};
  return {v.begin() + from, v.begin() + from + count};
}

std::vector<std::string> Archives(const std::string& temp) {
  std::vector<std::string> zips;
  for (const std::string& n : kivotest::ListDir(temp)) {
    if (n.ends_with(".zip")) zips.push_back(temp + "/" + n);
  }
  return zips;
}

}  // namespace

TEST(SysLogSnapshot, PacksTheInstallationAndTheDataFolderInOrder) {
  const Setting s;
  WriteFile(s.work + "/kivo.kxp", "[main]\r\nroot=1\r\n");
  WriteFile(s.work + "/Setup.log", "setup\r\n");
  fs::create_directories(s.work + "/audio/d.log");
  fs::create_directories(s.work + "/audio/sub");
  WriteFile(s.work + "/audio/a.log", "audio a");
  WriteFile(s.work + "/audio/B.LOG", "audio b");
  WriteFile(s.work + "/audio/c.txt", "not a log");
  WriteFile(s.work + "/audio/sub/e.log", "beneath");
  fs::create_directories(s.work + "/spool/mail/outgoing/folder");
  WriteFile(s.work + "/spool/mail/outgoing/m1", "mail one");
  WriteFile(s.work + "/spool/mail/outgoing/m2.eml", "mail two");
  WriteFile(s.work + "/spool/mail/outgoing/folder/m3", "beneath");
  fs::create_directories(s.box() + "/log/sub");
  WriteFile(s.box() + "/kivo.kxp", "[main]\r\nbox=1\r\n");
  WriteFile(s.box() + "/log/p.log", "p log\r\n");
  WriteFile(s.box() + "/log/q.log", "q log\r\n");
  WriteFile(s.box() + "/log/sub/inner.log", "beneath");
  // A link put into the shared log folder is not followed.
  WriteFile(s.work + "/secret", "not for the archive");
  fs::create_symlink(s.work + "/secret", s.box() + "/log/link.log");

  const time_t before = time(nullptr);
  const Taken taken = Snapshot(s, nullptr);
  const time_t after = time(nullptr);
  ASSERT_EQ(taken.result, 1);

  // "<temp>/KIVOBOX_Logfile_Snapshot_yyyy_mm_dd_hh.mm_<tick>.zip"
  auto nameAt = [&](time_t when) {
    tm local;
    localtime_r(&when, &local);
    char head[64];
    snprintf(head, sizeof head, "KIVOBOX_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return s.temp + "/" + head;
  };
  const std::regex tail("[0-9a-f]{8}\\.zip");
  const bool dated = taken.path.starts_with(nameAt(before)) || taken.path.starts_with(nameAt(after));
  EXPECT_TRUE(dated) << taken.path;
  EXPECT_TRUE(std::regex_match(taken.path.substr(nameAt(before).size()), tail)) << taken.path;
  EXPECT_EQ(Archives(s.temp), std::vector<std::string>{taken.path});
  EXPECT_TRUE(ziptest::Intact(taken.path));

  const std::vector<std::string> names = ziptest::Names(taken.path);
  ASSERT_EQ(names.size(), 9u) << ::testing::PrintToString(names);
  EXPECT_EQ(Slice(names, 0, 2), (std::vector<std::string>{"kivo.kxp", "Setup.log"}));
  EXPECT_EQ(Sorted(Slice(names, 2, 2)), (std::vector<std::string>{"audio/B.LOG", "audio/a.log"}));
  EXPECT_EQ(Sorted(Slice(names, 4, 2)),
            (std::vector<std::string>{"spool/mail/outgoing/m1", "spool/mail/outgoing/m2.eml"}));
  EXPECT_EQ(names[6], "kivo.kxp");
  EXPECT_EQ(Sorted(Slice(names, 7, 2)), (std::vector<std::string>{"log/p.log", "log/q.log"}));
  EXPECT_EQ(ziptest::Content(taken.path, "Setup.log"), "setup\r\n");
  EXPECT_EQ(ziptest::Content(taken.path, "audio/B.LOG"), "audio b");
  EXPECT_EQ(ziptest::Content(taken.path, "spool/mail/outgoing/m2.eml"), "mail two");
  EXPECT_EQ(ziptest::Content(taken.path, "log/q.log"), "q log\r\n");
  // Both profiles under the one name, the caller's first.
  EXPECT_EQ(ziptest::Content(taken.path, "kivo.kxp"), "[main]\r\nroot=1\r\n[main]\r\nbox=1\r\n");
}

TEST(SysLogSnapshot, TheCommentIsPackedAndLeavesNothingBehind) {
  const Setting s;
  fs::create_directories(s.box() + "/log");
  WriteFile(s.box() + "/log/p.log", "p log\r\n");
  // A comment file left over from long ago gives way to the new comment.
  WriteFile(s.box() + "/log/_comment.txt", "stale");
  const Taken taken = Snapshot(s, "first line\nsecond line\n");
  ASSERT_EQ(taken.result, 1);
  EXPECT_EQ(Sorted(ziptest::Names(taken.path)),
            (std::vector<std::string>{"log/_comment.txt", "log/p.log"}));
  EXPECT_EQ(ziptest::Content(taken.path, "log/_comment.txt"), "first line\r\nsecond line\r\n");
  EXPECT_EQ(kivotest::ListDir(s.box() + "/log"),
            (std::vector<std::string>{"_comment.txt", "p.log"}));
  EXPECT_EQ(ReadFile(s.box() + "/log/_comment.txt"), "stale");
}

TEST(SysLogSnapshot, WithoutACommentTheLogFolderIsPackedAsItIs) {
  for (const char* comment : {static_cast<const char*>(nullptr), ""}) {
    const Setting s;
    fs::create_directories(s.box() + "/log");
    WriteFile(s.box() + "/kivo.kxp", "[main]\r\n");
    WriteFile(s.box() + "/log/p.log", "p log\r\n");
    const Taken taken = Snapshot(s, comment);
    ASSERT_EQ(taken.result, 1);
    // An empty installation around: only the data folder's entries.
    EXPECT_EQ(ziptest::Names(taken.path), (std::vector<std::string>{"kivo.kxp", "log/p.log"}));
    EXPECT_EQ(kivotest::ListDir(s.box() + "/log"), std::vector<std::string>{"p.log"});
  }
}

TEST(SysLogSnapshot, TheDataFolderOfTheLogMode) {
  const Setting s;
  fs::create_directories(s.box() + "/log");
  WriteFile(s.box() + "/log/common.log", "all users");
  fs::create_directories(s.user + "/KIVOBOX/log");
  WriteFile(s.user + "/KIVOBOX/log/user.log", "per user");
  const Taken taken = Snapshot(s, nullptr, 260, [] { LogSetMode(2); });
  ASSERT_EQ(taken.result, 1);
  EXPECT_EQ(ziptest::Names(taken.path), std::vector<std::string>{"log/user.log"});
}

TEST(SysLogSnapshot, TwoSnapshotsInARowGetTwoNames) {
  const Setting s;
  const std::string out = FreshDir("out");
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", s.common.c_str(), 1);
    setenv("TMPDIR", s.temp.c_str(), 1);
    if (chdir(s.work.c_str()) != 0) return 98;
    char first[260], second[260];
    if (SysLogSnapshot(first, sizeof first, nullptr) != 1) return 10;
    if (SysLogSnapshot(second, sizeof second, nullptr) != 1) return 11;
    return strcmp(first, second) != 0 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Archives(s.temp).size(), 2u);
}

TEST(SysLogSnapshot, TheCallersBuffer) {
  const Setting s;
  // Too small for the path: the archive is written, the path cut to fit.
  const Taken cut = Snapshot(s, nullptr, 12);
  EXPECT_EQ(cut.result, 1);
  ASSERT_EQ(Archives(s.temp).size(), 1u);
  EXPECT_EQ(cut.path, Archives(s.temp)[0].substr(0, 11));
  // No buffer, or one of no size: nothing is done.
  const Setting none;
  EXPECT_EQ(Snapshot(none, nullptr, 0).result, 0);
  const int rc = kivotest::RunInChild([&] {
    setenv("TMPDIR", none.temp.c_str(), 1);
    return SysLogSnapshot(nullptr, 260, nullptr);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Archives(none.temp).empty());
}

TEST(SysLogSnapshot, AnArchiveThatCannotBeWrittenWholeIsRemoved) {
  const Setting s;
  fs::create_directories(s.box() + "/log");
  std::mt19937 rng(11);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  WriteFile(s.box() + "/log/big.log", noise);
  const Taken taken = Snapshot(s, nullptr, 260, [] {
    // Files of this process may not grow past 8 KiB, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(taken.result, 0);
  EXPECT_TRUE(Archives(s.temp).empty());
}
