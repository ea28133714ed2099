// Tests of the log rotation and the write-error reports: the size limit from
// the profile at its boundaries, the archive's name and content judged by
// unzip, one rotation per minute, a log held by another opener, an archive
// that cannot be written whole, real processes appending while another
// rotates again and again, and the event-log report of a log that cannot be written. Every
// case runs in a child process or a helper program with a folder of its own.
#include "logrotate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventfile.h"
#include "log.h"
#include "logcapture.h"
#include "rotationfixture.h"
#include "sysutil.h"
#include "testsupport.h"
#include "winfile.h"
#include "ziptool.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;
using rotationtest::FileSize;
using rotationtest::HelperInstallation;
using rotationtest::LogText;
using rotationtest::Messages;
using rotationtest::WaitUntil;
using rotationtest::ZipsIn;

namespace {

// A log folder of its own with the profile that sets the limit: the profile
// lies in the all-users data folder, where a child of this test program
// finds it.
struct Installation {
  std::string common;
  std::string folder;  // the log folder
  std::string log;     // a log file in it

  explicit Installation(const std::string& profileValue, bool withKey = true) {
    common = FreshDir("common");
    folder = common + "/KIVOBOX/log";
    fs::create_directories(folder);
    std::string profile = "[main]\r\n";
    if (withKey) profile += "maxlogfilesize=" + profileValue + "\r\n";
    WriteFile(common + "/KIVOBOX/kivo.kxp", profile);
    log = folder + "/p.log";
  }
  std::string profile() const { return ReadFile(common + "/KIVOBOX/kivo.kxp"); }
};

std::string ArchiveName(const std::string& log, time_t when) {
  tm local;
  localtime_r(&when, &local);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%04d_%02d_%02d_%02d_%02d.zip", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return log + suffix;
}

// LogRotate on inst.log in a child whose all-users folder is the
// installation's; its result, or 100 + a failure of the child's own.
int RotateInChild(const Installation& inst) {
  return kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", inst.common.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 199;
    return LogRotate(inst.log.c_str());
  });
}

}  // namespace

TEST(LogRotate, LimitFromTheProfileAtItsBoundaries) {
  struct Case {
    const char* value;  // NULL: the key is missing
    size_t size;
    int rotated;
  } cases[] = {
      {nullptr, 2097152, 0}, {nullptr, 2097153, 1}, {"", 2097153, 1},
      {"0", 2097152, 0},     {"0", 2097153, 1},     {"1000", 1000, 0},
      {"1000", 1001, 1},     {"-1", 3000000, 0},    {"-5", 1001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(missing)") + " " + std::to_string(c.size));
    const Installation inst(c.value ? c.value : "", c.value != nullptr);
    const std::string old = LogText(c.size);
    WriteFile(inst.log, old);
    const time_t before = kivotest::WallClockSeconds();
    EXPECT_EQ(RotateInChild(inst), c.rotated);
    const time_t after = kivotest::WallClockSeconds();
    // The limit is read through the profile, which lists the key afterwards.
    EXPECT_NE(inst.profile().find("maxlogfilesize="), std::string::npos);
    const std::vector<std::string> zips = ZipsIn(inst.folder);
    if (!c.rotated) {
      EXPECT_TRUE(zips.empty());
      EXPECT_EQ(ReadFile(inst.log), old);
      continue;
    }
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_TRUE(zips[0] == ArchiveName(inst.log, before) || zips[0] == ArchiveName(inst.log, after))
        << zips[0];
    EXPECT_TRUE(ziptest::Intact(zips[0]));
    const std::vector<ziptest::Entry> entries = ziptest::Entries(zips[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "p.log");
    EXPECT_EQ(entries[0].method, "defX");
    EXPECT_TRUE(ziptest::Content(zips[0], "p.log") == old);
    // Emptied, not removed: the file keeps its name and mode for the
    // processes appending to it.
    ASSERT_TRUE(kivotest::PathExists(inst.log));
    EXPECT_EQ(fs::file_size(inst.log), 0u);
  }
}

TEST(LogRotate, TheArchiveIsGroupSharedLikeTheLogWhateverTheUmask) {
  // The archive lies in the log folder that the web server's group shares:
  // readable by the group as the log was, and never writable by others.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const Installation inst("1000");
    WriteFile(inst.log, LogText(5000));
    const int rc = kivotest::RunInChild([&] {
      setenv("KIVO_COMMON_APPDATA", inst.common.c_str(), 1);
      if (!freopen("/dev/null", "w", stderr)) return 199;
      umask(mask);
      return LogRotate(inst.log.c_str());
    });
    ASSERT_EQ(rc, 1);
    const std::vector<std::string> zips = ZipsIn(inst.folder);
    ASSERT_EQ(zips.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(zips[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

TEST(LogRotate, TheEntryBearsTheLogsLastWriteTimeAndNoCopyRemains) {
  // The content is archived from a copy made at the rotation; the entry
  // must still be dated as the log was last written, not as the copy.
  const Installation inst("1000");
  WriteFile(inst.log, LogText(5000));
  tm written = {};
  written.tm_year = 2021 - 1900;
  written.tm_mon = 2;
  written.tm_mday = 5;
  written.tm_hour = 14;
  written.tm_min = 7;
  written.tm_sec = 42;
  written.tm_isdst = -1;
  const timeval times[2] = {{mktime(&written), 0}, {mktime(&written), 0}};
  ASSERT_EQ(utimes(inst.log.c_str(), times), 0);
  ASSERT_EQ(RotateInChild(inst), 1);
  const std::vector<std::string> zips = ZipsIn(inst.folder);
  ASSERT_EQ(zips.size(), 1u);
  const std::vector<ziptest::Entry> entries = ziptest::Entries(zips[0]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].date, "20210305.140742");
  EXPECT_EQ(kivotest::ListDir(inst.folder),
            (std::vector<std::string>{"p.log", zips[0].substr(inst.folder.size() + 1)}));
}

TEST(LogRotate, AMissingLogIsNotRotated) {
  const Installation inst("1000");
  EXPECT_EQ(RotateInChild(inst), 0);
  EXPECT_FALSE(kivotest::PathExists(inst.log));
  EXPECT_TRUE(ZipsIn(inst.folder).empty());
}

TEST(LogRotate, OneRotationPerLogAndMinute) {
  const Installation inst("1000");
  const std::string old = LogText(5000);
  WriteFile(inst.log, old);
  // Archives of this minute and the next lie there already (a process of
  // this minute rotated before).
  const time_t now = time(nullptr);
  const std::string planted[] = {ArchiveName(inst.log, now), ArchiveName(inst.log, now + 60)};
  for (const std::string& p : planted) WriteFile(p, "earlier archive");
  EXPECT_EQ(RotateInChild(inst), 0);
  EXPECT_EQ(ReadFile(inst.log), old);
  for (const std::string& p : planted) EXPECT_EQ(ReadFile(p), "earlier archive");
  EXPECT_EQ(ZipsIn(inst.folder).size(), 2u);
}

TEST(LogRotate, ALogHeldWithoutSharingStaysAndNoArchiveRemains) {
  const Installation inst("1000");
  const std::string old = LogText(5000);
  WriteFile(inst.log, old);
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", inst.common.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 199;
    // Another opener that shares nothing, as a whole-file writer does.
    HANDLE holder = CreateFileA(inst.log.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (holder == INVALID_HANDLE_VALUE) return 198;
    const int rotated = LogRotate(inst.log.c_str());
    CloseHandle(holder);
    return rotated;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(inst.log), old);
  EXPECT_TRUE(ZipsIn(inst.folder).empty());
}

TEST(LogRotate, AnArchiveThatCannotBeWrittenWholeIsRemovedAndTheLogStays) {
  // Incompressible, so the archive outgrows the log.
  std::mt19937 rng(3);
  std::string old(100000, '\0');
  for (char& c : old) c = static_cast<char>(rng());
  // Files of the rotating process may not grow past the limit: a write
  // beyond it fails as on a full disk. At 8 KiB not even the log's content
  // can be moved out; at the log's own size it can, but the archive, a
  // little larger, cannot be written, and the content is put back.
  for (const rlim_t fileLimit : {rlim_t{8192}, rlim_t{old.size()}}) {
    SCOPED_TRACE(fileLimit);
    const Installation inst("1000");
    WriteFile(inst.log, old);
    const int rc = kivotest::RunInChild([&] {
      setenv("KIVO_COMMON_APPDATA", inst.common.c_str(), 1);
      if (!freopen("/dev/null", "w", stderr)) return 199;
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {fileLimit, fileLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 198;
      return LogRotate(inst.log.c_str());
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ReadFile(inst.log) == old);
    // Neither an archive nor the copy of the content remains.
    EXPECT_EQ(kivotest::ListDir(inst.folder), std::vector<std::string>{"p.log"});
  }
}

// ---------------------------------------------------------------------------
// Real processes
// ---------------------------------------------------------------------------

TEST(LogRotate, TheFirstLineOfAProcessRotatesAndStartsTheNewLog) {
  const HelperInstallation inst("1000");
  fs::create_directories(inst.folder);
  const std::string old = LogText(1500);
  WriteFile(inst.log, old);
  const kivotest::ProgramResult r = inst.run({"print", "fresh start"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool wellFormed = false;
  EXPECT_EQ(Messages(ReadFile(inst.log), &wellFormed), std::vector<std::string>{"fresh start"});
  EXPECT_TRUE(wellFormed);
  const std::vector<std::string> zips = ZipsIn(inst.folder);
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(ziptest::Names(zips[0]), std::vector<std::string>{"logrotate_helper.log"});
  EXPECT_TRUE(ziptest::Content(zips[0], "logrotate_helper.log") == old);
}

// Rotations one after the other while the appenders write: a line that lands
// between the copy and the emptying is lost, a window of microseconds that
// only the appenders' shared lock closes. Each archive is taken away once
// read, so that the next rotation of the same minute finds its name free.
TEST(LogRotate, AppendersOfOtherProcessesLoseNoLineOverManyRotations) {
  constexpr int kRotations = 40;
  const HelperInstallation inst("4096");
  rotationtest::Appenders appenders(inst);
  ASSERT_TRUE(appenders.Start(rotationtest::Appenders::EveryKind()));
  appenders.Go();

  std::string archived;
  for (int rotation = 0; rotation < kRotations; ++rotation) {
    SCOPED_TRACE(rotation);
    ASSERT_TRUE(WaitUntil([&] { return FileSize(inst.log) > 4096; }));
    const kivotest::ProgramResult rotator = inst.run({"rotate"});
    ASSERT_EQ(rotator.out, "rotated") << rotator.err;
    const std::vector<std::string> zips = ZipsIn(inst.folder);
    ASSERT_EQ(zips.size(), 1u);
    archived += ziptest::Content(zips[0], "logrotate_helper.log");
    ASSERT_EQ(unlink(zips[0].c_str()), 0);
  }
  // Every appender writes into the emptied log before they stop.
  EXPECT_TRUE(appenders.WaitForLinesInLog());
  appenders.Stop();
  appenders.ExpectEveryLineOnce(archived);
}

// ---------------------------------------------------------------------------
// Write-error reports
// ---------------------------------------------------------------------------

TEST(LogReportWriteError, OnlyACodeOtherThanTheLastOneIsReported) {
  const std::string events = FreshDir() + "/events.txt";
  std::string path;
  const logtest::Logged logged = logtest::RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    LogPrintf("set up");
    for (uint32_t code : {5u, 5u, 32u, 5u}) LogReportWriteError(code);
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  const std::vector<eventtest::Event> entries = eventtest::Parse(ReadFile(events));
  ASSERT_EQ(entries.size(), 3u);
  const uint32_t codes[] = {5, 32, 5};
  for (size_t i = 0; i < 3; ++i) {
    char text[256];
    SysGetErrorText(codes[i], text, sizeof text);
    EXPECT_EQ(entries[i].type, "error");
    EXPECT_EQ(entries[i].category, 4u);
    EXPECT_EQ(entries[i].id, 0xC00203F5u);
    EXPECT_TRUE(entries[i].text.starts_with("\n'/")) << entries[i].text;
    EXPECT_TRUE(entries[i].text.ends_with("/KIVOBOX/log/common_logrotate_test.log'\n(" +
                                          std::to_string(codes[i]) + ") " + text + "\n"))
        << entries[i].text;
  }
}

TEST(LogReportWriteError, ALogThatCannotBeWrittenIsReportedOnce) {
  const HelperInstallation inst("0");
  // A folder in the way of the log file: every open fails alike.
  fs::create_directories(inst.log);
  const std::string events = inst.dir + "/events.txt";
  std::vector<std::string> env = inst.environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KIVO_EVENTLOG_FILE="); });
  env.push_back("KIVO_EVENTLOG_FILE=" + events);
  const kivotest::ProgramResult r =
      kivotest::RunProgram(inst.helper, {"print", "one", "print", "two", "print", "three"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<eventtest::Event> entries = eventtest::Parse(ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "\n'" + inst.log + "'\n(5) Access is denied.\n");
}
