// Tests of the log rotation and the write-error reports: the size limit from
// the profile at its boundaries, the archive's name and content judged by
// unzip, one rotation per minute, a log held by another opener, an archive
// that cannot be written whole, real processes appending while another
// rotates, and the event-log report of a log that cannot be written. Every
// case runs in a child process or a helper program with a folder of its own.
#include "logrotate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "sysutil.h"
#include "testsupport.h"
#include "winfile.h"
#include "ziptool.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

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

// Log-like text of exactly n bytes.
std::string LogText(size_t n) {
  std::string s;
  int line = 0;
  while (s.size() < n) s += "[05.03.2021 14:07:00] line " + std::to_string(line++) + "\r\n";
  s.resize(n);
  return s;
}

std::string ArchiveName(const std::string& log, time_t when) {
  tm local;
  localtime_r(&when, &local);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%04d_%02d_%02d_%02d_%02d.zip", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  return log + suffix;
}

std::vector<std::string> ZipsIn(const std::string& folder) {
  std::vector<std::string> zips;
  for (const std::string& name : kivotest::ListDir(folder)) {
    if (name.ends_with(".zip")) zips.push_back(folder + "/" + name);
  }
  return zips;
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
  const Installation inst("1000");
  // Incompressible, so the archive outgrows the limit below.
  std::mt19937 rng(3);
  std::string old(100000, '\0');
  for (char& c : old) c = static_cast<char>(rng());
  WriteFile(inst.log, old);
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", inst.common.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 199;
    // Files of this process may not grow past 8 KiB: the archive's write
    // fails as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 198;
    return LogRotate(inst.log.c_str());
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ReadFile(inst.log) == old);
  EXPECT_TRUE(ZipsIn(inst.folder).empty());
}

// ---------------------------------------------------------------------------
// Real processes
// ---------------------------------------------------------------------------

namespace {

// The helper copied into a folder of its own with a profile beside it.
struct HelperInstallation {
  std::string dir;
  std::string helper;
  std::string common;
  std::string folder;
  std::string log;

  explicit HelperInstallation(const std::string& limit) {
    dir = FreshDir("bin");
    helper = kivotest::CopyInto(kivotest::TestBinDir() + "/logrotate_helper", dir);
    WriteFile(dir + "/kivo.kxp", "[main]\r\nmaxlogfilesize=" + limit + "\r\n");
    common = FreshDir("common");
    folder = common + "/KIVOBOX/log";
    log = folder + "/logrotate_helper.log";
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const std::string& e : kivotest::BaseEnvironment()) {
      if (!e.starts_with("KIVO_COMMON_APPDATA=")) env.push_back(e);
    }
    env.push_back("KIVO_COMMON_APPDATA=" + common);
    return env;
  }
  kivotest::ProgramResult run(const std::vector<std::string>& args) const {
    return kivotest::RunProgram(helper, args, environment());
  }
};

std::vector<std::string> Messages(const std::string& text, bool* wellFormed) {
  logtest::Logged parsed;
  logtest::ParseLog(text, &parsed);
  *wellFormed = parsed.wellFormed;
  return parsed.messages;
}

// Polls until done() holds, for 30 seconds at most.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

}  // namespace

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

TEST(LogRotate, AppendersOfOtherProcessesLoseNoLineWhileAnotherRotates) {
  const HelperInstallation inst("4096");
  const std::string go = inst.dir + "/go";
  const std::string stop = inst.dir + "/stop";
  const std::vector<std::pair<std::string, std::string>> appenders = {
      {"alpha", "append"},
      {"beta", "append"},
      {"gamma", "append-queued"},
      // Opened before the rotation and written to after it.
      {"delta", "append-held"}};

  // Each appender sets its log up with a first line while the log is still
  // small, then appends until told to stop.
  std::vector<kivotest::ProgramResult> results(appenders.size());
  std::vector<std::thread> running;
  for (size_t i = 0; i < appenders.size(); ++i) {
    const auto& [tag, how] = appenders[i];
    running.emplace_back([&, i, tag, how] {
      results[i] = inst.run({"print", tag + " ready", "wait", go, how, tag, stop});
    });
  }
  // However the test ends, the appenders are told to go and to stop.
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{[&] {
    WriteFile(go, "");
    WriteFile(stop, "");
    for (std::thread& t : running) {
      if (t.joinable()) t.join();
    }
  }};
  auto logHolds = [&](const std::string& what) {
    return ReadFile(inst.log).find(what) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] {
    return logHolds("alpha ready") && logHolds("beta ready") && logHolds("gamma ready") &&
           logHolds("delta ready");
  }));
  WriteFile(go, "");
  ASSERT_TRUE(WaitUntil([&] { return FileSize(inst.log) > 4096; }));

  const kivotest::ProgramResult rotator = inst.run({"rotate"});
  EXPECT_EQ(rotator.out, "rotated") << rotator.err;
  const std::vector<std::string> zips = ZipsIn(inst.folder);
  ASSERT_EQ(zips.size(), 1u);
  const std::string archived = ziptest::Content(zips[0], "logrotate_helper.log");
  auto countAfter = [&](const std::string& tag) {
    const std::string text = ReadFile(inst.log);
    const std::string mark = "] " + tag + " ";
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  };
  // Every appender writes into the emptied log before they stop.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& [tag, how] : appenders) {
      if (countAfter(tag) < 3) return false;
    }
    return true;
  }));
  stopper.stop();
  for (const kivotest::ProgramResult& r : results) EXPECT_EQ(r.exitCode, 0) << r.err;

  // The archive and the live log together hold every line of every
  // appender exactly once and in order; each part holds lines of each.
  bool archiveWellFormed = false, liveWellFormed = false;
  const std::vector<std::string> before = Messages(archived, &archiveWellFormed);
  const std::vector<std::string> after = Messages(ReadFile(inst.log), &liveWellFormed);
  EXPECT_TRUE(archiveWellFormed);
  EXPECT_TRUE(liveWellFormed);
  std::vector<std::string> all = before;
  all.insert(all.end(), after.begin(), after.end());
  for (const auto& [tag, how] : appenders) {
    SCOPED_TRACE(tag);
    std::vector<std::string> lines;
    for (const std::string& m : all) {
      if (m.starts_with(tag + " ")) lines.push_back(m);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), tag + " ready");
    const size_t count = lines.size() - 2;  // "ready", then 0..count-1, then "end count"
    for (size_t n = 0; n < count; ++n) EXPECT_EQ(lines[n + 1], tag + " " + std::to_string(n));
    EXPECT_EQ(lines.back(), tag + " end " + std::to_string(count));
    auto holds = [&](const std::vector<std::string>& part) {
      for (const std::string& m : part) {
        if (m.starts_with(tag + " ") && m != tag + " ready") return true;
      }
      return false;
    };
    EXPECT_TRUE(holds(before));
    EXPECT_TRUE(holds(after));
  }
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
