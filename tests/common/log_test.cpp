// Tests of the text log: the line format byte for byte, where the log file
// lies in each mode, queued mode and the writer thread, "MutexNoLog" across
// real processes, and many processes appending to one file at once. Cases
// run in child processes or helper programs, since the log is set up once
// per process.
#include "log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/otheraccount.h"
#include "eventfile.h"
#include "logcapture.h"
#include "sysutil.h"
#include "testsupport.h"
#include "winerror.h"
#include "winfile.h"
#include "winsync.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ProgramResult;
using logtest::Logged;
using logtest::RunLogged;

namespace {

std::string Helper() { return kivotest::TestBinDir() + "/log_helper"; }

// The environment of a helper with its own all-users folder.
std::vector<std::string> HelperEnvironment(const std::string& common) {
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment()) {
    if (!e.starts_with("KIVO_COMMON_APPDATA=")) env.push_back(e);
  }
  env.push_back("KIVO_COMMON_APPDATA=" + common);
  return env;
}

std::string HelperLog(const std::string& common) {
  return common + "/KIVOBOX/log/log_helper.log";
}

std::vector<std::string> MessagesOf(const std::string& file, bool* wellFormed = nullptr) {
  Logged parsed;
  logtest::ParseLog(file, &parsed);
  if (wellFormed) *wellFormed = parsed.wellFormed;
  return parsed.messages;
}

bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (kivotest::PathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ThreadCount() {
  return static_cast<int>(kivotest::ListDir("/proc/self/task").size());
}

// ---------------------------------------------------------------------------
// Line format
// ---------------------------------------------------------------------------

time_t StampTime(const std::string& line) {
  tm fields = {};
  if (!strptime(line.c_str(), "[%d.%m.%Y %H:%M:%S]", &fields)) return -1;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

TEST(LogPrintf, LineFormatByteForByte) {
  const std::string a223(223, 'a');
  const std::string b224(224, 'b');
  const std::string c600(600, 'c');
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"hello 5", "hello 5"},
      {a223, a223},
      {b224, std::string(219, 'b') + " ..."},
      {c600, std::string(219, 'c') + " ..."},
      {"tab\there\nlf\rcr\x01\x1f|", "tab here lf cr  |"},
      {"\x7f\xfc\xff kept", "\x7f\xfc\xff kept"},
      {"100% sure", "100% sure"},
      {"", ""},
  };
  const time_t before = kivotest::WallClockSeconds();
  const Logged logged = RunLogged([&] {
    for (const Case& c : cases) LogPrintf("%s", c.message.c_str());
    LogPrintf("formatted %d|%s|%05.1f", 42, "x", 2.5);
    return 0;
  });
  const time_t after = kivotest::WallClockSeconds();
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.wellFormed) << logged.file;

  // Rebuild the file from the stamps it holds and the expected messages.
  std::string expected;
  size_t at = 0;
  auto expectLine = [&](const std::string& message) {
    ASSERT_LT(at + 22, logged.file.size() + 1);
    const std::string stamp = logged.file.substr(at, 22);
    const time_t when = StampTime(stamp);
    EXPECT_GE(when, before) << stamp;
    EXPECT_LE(when, after) << stamp;
    const std::string line = stamp + message + "\r\n";
    expected += line;
    at += line.size();
  };
  for (const Case& c : cases) expectLine(c.written);
  expectLine("formatted 42|x|002.5");
  EXPECT_EQ(logged.file, expected);
  // The longest line: 22 bytes of stamp, 223 of message, CR LF.
  const size_t cut = logged.file.find(std::string(219, 'b'));
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(logged.file.find('\n', cut) + 1 - (cut - 22), 247u);
}

TEST(LogPrintf, FileNamedAfterTheProgramInTheSharedFolder) {
  std::string folder, path, named;
  const Logged logged = RunLogged([&] {
    LogPrintf("first");
    char buffer[260];
    LogGetFolder(buffer, sizeof buffer);
    folder = buffer;
    LogGetFilePath(buffer, sizeof buffer, nullptr);
    path = buffer;
    LogGetFilePath(buffer, sizeof buffer, "other.txt");
    named = buffer;
    // Hand the answers back through the log itself.
    LogPrintf("%s", folder.c_str());
    LogPrintf("%s", path.c_str());
    LogPrintf("%s", named.c_str());
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  ASSERT_EQ(logged.messages.size(), 4u) << logged.file;
  const std::string base = logged.messages[1].substr(0, logged.messages[1].size() -
                                                            std::string("/KIVOBOX/log/").size());
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(logged.messages[1], base + "/KIVOBOX/log/");
  EXPECT_EQ(logged.messages[2], base + "/KIVOBOX/log/" + program + ".log");
  EXPECT_EQ(logged.messages[3], base + "/KIVOBOX/log/other.txt");
  EXPECT_EQ(logtest::LogFileUnder(base), logged.messages[2]);
  // Shared by the web server's group: folders setgid and sticky 3775, the
  // file 0664.
  struct stat st;
  ASSERT_EQ(stat((base + "/KIVOBOX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u);
  ASSERT_EQ(stat((base + "/KIVOBOX/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u);
  ASSERT_EQ(stat(logged.messages[2].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST(LogPrintf, LinkInPlaceOfTheLogFileIsNotFollowed) {
  const std::string victim = FreshDir("victim") + "/victim";
  kivotest::WriteFile(victim, "precious");
  const std::string common = FreshDir();
  fs::create_directories(common + "/KIVOBOX/log");
  fs::create_symlink(victim, HelperLog(common));
  const ProgramResult r =
      kivotest::RunProgram(Helper(), {"print", "line"}, HelperEnvironment(common));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(kivotest::ReadFile(victim), "precious");
}

TEST(LogPrintf, WriterThreadRunsAtIdlePriority) {
  const int rc = kivotest::RunInChild([] {
    setenv("KIVO_COMMON_APPDATA", FreshDir().c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 99;
    if (ThreadCount() != 1) return 10;
    LogPrintf("start");
    if (ThreadCount() != 2) return 11;
    for (const std::string& task : kivotest::ListDir("/proc/self/task")) {
      const pid_t tid = std::stoi(task);
      if (tid != getpid()) return sched_getscheduler(tid) == SCHED_IDLE ? 0 : 12;
    }
    return 13;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysLogError, DecimalUpToTheSignBitHexAbove) {
  const Logged logged = RunLogged([] {
    SysLogError("prefix:", 5);
    SysLogError("GetTokenInformation():", 0x80000000u);
    SysLogError("print error:", 0x80070005u);
    SysLogError("RestartProcessElevated", 0xC0000005u);
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "prefix: 5 Access is denied.",
                                 "GetTokenInformation(): 2147483648",
                                 "print error: 80070005 Access is denied.",
                                 "RestartProcessElevated c0000005",
                             }));
}

// ---------------------------------------------------------------------------
// Log mode
// ---------------------------------------------------------------------------

TEST(LogSetMode, ModeOffWritesNothingAndRaisesTheMutex) {
  const std::string common = FreshDir();
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", common.c_str(), 1);
    if (LogGetMode() != 1) return 10;
    LogSetMode(4);
    if (LogGetMode() != 4) return 11;
    LogPrintf("never");
    if (ThreadCount() != 1) return 12;
    HANDLE probe = OpenMutexA(SYNCHRONIZE, FALSE, "MutexNoLog");
    if (!probe) return 13;
    CloseHandle(probe);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(kivotest::ListDir(common).empty());
}

TEST(LogSetMode, OtherModesRaiseNoMutex) {
  const int rc = kivotest::RunInChild([] {
    LogSetMode(2);
    if (LogGetMode() != 2) return 10;
    return OpenMutexA(SYNCHRONIZE, FALSE, "MutexNoLog") == nullptr ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LogSetMode, PerUserFolderAndNoMoveAfterTheFirstLine) {
  const std::string user = FreshDir("user");
  const Logged logged = RunLogged([&] {
    setenv("KIVO_APPDATA", user.c_str(), 1);
    LogSetMode(2);
    LogPrintf("one");
    LogSetMode(1);
    LogPrintf("two");
    LogSetMode(4);
    LogPrintf("silent");
    LogSetMode(3);
    LogPrintf("three");
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;  // nothing in the all-users folder
  const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(MessagesOf(kivotest::ReadFile(user + "/KIVOBOX/log/" + program + ".log")),
            (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LogSetMode, ProgramFolderInModeThree) {
  // A dotted folder name must not be taken for the program's extension.
  const std::string dir = FreshDir() + "/bin.d";
  fs::create_directory(dir);
  const std::string helper = kivotest::CopyInto(Helper(), dir);
  // The rotation check of the first line reads the profile; found beside the
  // program, its search never reaches the data folder.
  kivotest::WriteFile(dir + "/kivo.kxp", "[main]\r\n");
  const std::string common = FreshDir("common");
  const ProgramResult r =
      kivotest::RunProgram(helper, {"mode", "3", "print", "here", "path"}, HelperEnvironment(common));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, dir + "/log_helper.log");
  EXPECT_EQ(MessagesOf(kivotest::ReadFile(dir + "/log_helper.log")),
            std::vector<std::string>{"here"});
  EXPECT_TRUE(kivotest::ListDir(common).empty());
}

// Runs the helper from dir/bin with the steps, where neither the data folder
// (dir/common) nor the program's folder can take a "log" folder, with TMPDIR
// and the event log file as given and workDir as its current folder. Root
// ignores folder modes, so the helper runs without any capability when this
// test runs as root.
ProgramResult RunWithoutLogFolders(const std::string& dir, const std::string& tmpdir,
                                   const std::string& events, const std::string& workDir,
                                   const std::vector<std::string>& steps) {
  for (const char* sub : {"/bin", "/common"}) fs::create_directory(dir + sub);
  const std::string helper = kivotest::CopyInto(Helper(), dir + "/bin");
  const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir + "/bin", readOnly, fs::perm_options::replace);
  fs::permissions(dir + "/common", readOnly, fs::perm_options::replace);

  std::vector<std::string> env;
  for (const std::string& e : HelperEnvironment(dir + "/common")) {
    if (!e.starts_with("TMPDIR=") && !e.starts_with("KIVO_EVENTLOG_FILE=")) env.push_back(e);
  }
  env.push_back("TMPDIR=" + tmpdir);
  env.push_back("KIVO_EVENTLOG_FILE=" + events);
  std::string program = helper;
  std::vector<std::string> args = steps;
  if (geteuid() == 0) {
    program = "/usr/bin/setpriv";
    args.insert(args.begin(), {"--bounding-set=-all", "--inh-caps=-all", "--", helper});
  }
  const ProgramResult r = kivotest::RunProgram(program, args, env, "", 120, workDir);
  fs::permissions(dir + "/bin", fs::perms::owner_write, fs::perm_options::add);
  fs::permissions(dir + "/common", fs::perms::owner_write, fs::perm_options::add);
  return r;
}

TEST(LogPrintf, TemporaryFolderIsTheLastResort) {
  const std::string dir = FreshDir();
  fs::create_directory(dir + "/tmp");
  fs::permissions(dir + "/tmp", fs::perms::owner_all, fs::perm_options::replace);
  const ProgramResult r = RunWithoutLogFolders(dir, dir + "/tmp", dir + "/events.txt", "",
                                               {"print", "fallback", "path"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, dir + "/tmp/log_helper.log");
  EXPECT_EQ(MessagesOf(kivotest::ReadFile(dir + "/tmp/log_helper.log")),
            std::vector<std::string>{"fallback"});
  EXPECT_FALSE(kivotest::PathExists(dir + "/bin/log"));
  EXPECT_FALSE(kivotest::PathExists(dir + "/common/KIVOBOX"));
}

TEST(LogPrintf, WithoutAnyFolderNoLogFileIsWrittenAndTheFailureIsReported) {
  // The temporary folder cannot be had either: TMPDIR is a folder of ours,
  // but its name does not fit a path buffer. The current folder is
  // writable, and the log must not land there.
  const std::string dir = FreshDir();
  std::string tmp = dir;
  while (tmp.size() < 300) tmp += "/" + std::string(60, 't');
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  const std::string cwd = dir + "/cwd";
  fs::create_directory(cwd);
  const std::string events = dir + "/events.txt";
  const ProgramResult r =
      RunWithoutLogFolders(dir, tmp, events, cwd, {"print", "nowhere", "path", "print", "again"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kivotest::ListDir(cwd), std::vector<std::string>{});
  EXPECT_EQ(kivotest::ListDir(tmp), std::vector<std::string>{});
  EXPECT_FALSE(kivotest::PathExists(dir + "/bin/log"));
  EXPECT_FALSE(kivotest::PathExists(dir + "/bin/log_helper.log"));
  // Both lines went to standard error only; the lost log file was reported
  // once.
  EXPECT_NE(r.err.find("] nowhere\r\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] again\r\n"), std::string::npos) << r.err;
  const std::vector<eventtest::Event> entries = eventtest::Parse(kivotest::ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "\n''\n(3) The system cannot find the path specified.\n");
}

// ---------------------------------------------------------------------------
// Queued mode and echo
// ---------------------------------------------------------------------------

TEST(LogPrintf, QueuedFromTheStartWaitsForTheDrain) {
  const Logged logged = RunLogged([] {
    LogSetFlags(LOG_FLAG_QUEUED);
    LogPrintf("one");
    LogPrintf("two");
    if (ThreadCount() != 1) return 10;  // no writer thread in queued mode
    char path[260];
    LogGetFilePath(path, sizeof path, nullptr);
    if (!kivotest::ReadFile(path).empty()) return 11;
    LogDrainQueue();
    if (MessagesOf(kivotest::ReadFile(path)) != std::vector<std::string>{"one", "two"}) return 12;
    LogDrainQueue();  // an empty queue writes nothing
    LogPrintf("three");
    LogDrainQueue();
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(LogDrainQueue, ALogThatCannotBeOpenedKeepsTheLinesForTheNextDrain) {
  const std::string events = FreshDir("events") + "/events.txt";
  const Logged logged = RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    LogSetFlags(LOG_FLAG_QUEUED);
    LogPrintf("one");
    char path[260];
    LogGetFilePath(path, sizeof path, nullptr);
    // A folder in the way of the log file: the drain cannot open it.
    if (mkdir(path, 0775) != 0) return 10;
    LogDrainQueue();
    LogPrintf("two");
    LogDrainQueue();
    if (rmdir(path) != 0) return 11;
    LogDrainQueue();
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{"one", "two"}));
  // Both failed drains met the same error: one report.
  const std::vector<eventtest::Event> entries = eventtest::Parse(kivotest::ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].text.ends_with(".log'\n(5) Access is denied.\n")) << entries[0].text;
}

TEST(LogPrintf, QueuedLaterIsWrittenByTheWriterThread) {
  const Logged logged = RunLogged([] {
    LogPrintf("direct");
    LogSetFlags(LOG_FLAG_QUEUED);
    LogPrintf("queued");
    char path[260];
    LogGetFilePath(path, sizeof path, nullptr);
    for (int i = 0; i < 1000; ++i) {
      if (MessagesOf(kivotest::ReadFile(path)).size() == 2) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 10;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{"direct", "queued"}));
}

// While the writer thread drains, an explicit drain must not return before
// the lines that thread has taken off the queue are in the file: a process
// that drains and then ends loses nothing, and the order is kept.
TEST(LogDrainQueue, WaitsForTheWriterThreadsLinesInFlight) {
  constexpr int kLines = 20000;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Logged logged = RunLogged([] {
      LogPrintf("direct");
      char path[260];
      LogGetFilePath(path, sizeof path, nullptr);
      const uintmax_t setUp = std::filesystem::file_size(path);
      LogSetFlags(LOG_FLAG_QUEUED);
      for (int i = 0; i < kLines; ++i) LogPrintf("line %d", i);
      // Drain only once the writer thread is in the middle of its pass.
      while (std::filesystem::file_size(path) == setUp) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      LogDrainQueue();
      return 0;  // the child ends at once, the writer thread with it
    });
    ASSERT_EQ(logged.exitCode, 0);
    ASSERT_EQ(logged.messages.size(), kLines + 1u);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(logged.messages[i + 1], "line " + std::to_string(i));
  }
}

TEST(LogPrintf, EchoGoesToStandardErrorOnly) {
  const std::string common = FreshDir();
  const ProgramResult direct = kivotest::RunProgram(
      Helper(), {"print", "echoed", "stderr", "|"}, HelperEnvironment(common));
  ASSERT_EQ(direct.exitCode, 0);
  const std::string file = kivotest::ReadFile(HelperLog(common));
  EXPECT_EQ(MessagesOf(file), std::vector<std::string>{"echoed"});
  EXPECT_EQ(direct.err, file + "|");
  EXPECT_EQ(direct.out, "");

  // Queued lines are echoed when they are written, not when logged.
  const std::string common2 = FreshDir("queued");
  const ProgramResult queued =
      kivotest::RunProgram(Helper(), {"flags", "1", "print", "later", "stderr", "|", "drain"},
                           HelperEnvironment(common2));
  ASSERT_EQ(queued.exitCode, 0);
  EXPECT_EQ(queued.err, "|" + kivotest::ReadFile(HelperLog(common2)));
  EXPECT_EQ(queued.out, "");
}

TEST(LogPrintf, EchoNeedsNoStandardOutput) {
  // Only a standard output the system reports as broken stops the echo; a
  // process started without one still echoes to standard error.
  const std::string common = FreshDir();
  const std::string err = FreshDir("err") + "/stderr.txt";
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", common.c_str(), 1);
    if (!freopen(err.c_str(), "w", stderr)) return 99;
    close(STDOUT_FILENO);
    LogPrintf("no standard output");
    fflush(stderr);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string file = kivotest::ReadFile(logtest::LogFileUnder(common));
  EXPECT_EQ(MessagesOf(file), std::vector<std::string>{"no standard output"});
  EXPECT_EQ(kivotest::ReadFile(err), file);
}

// ---------------------------------------------------------------------------
// "MutexNoLog" and several processes
// ---------------------------------------------------------------------------

// A helper running in the background.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : thread_([this, args, env] { result_ = kivotest::RunProgram(Helper(), args, env, "", 120); }) {}
  const ProgramResult& Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~Background() { Join(); }

 private:
  ProgramResult result_;
  std::thread thread_;
};

TEST(MutexNoLog, SilencesTheFirstLineOfAnotherProcessForGood) {
  const std::string common = FreshDir();
  const std::string sync = FreshDir("sync") + "/";
  const auto env = HelperEnvironment(common);
  // early: logs before the mutex exists and goes on logging while it does.
  Background early({"print", "early 1", "signal", sync + "early", "wait", sync + "held", "print",
                    "early 2", "signal", sync + "early2"},
                   env);
  ASSERT_TRUE(WaitForPath(sync + "early"));
  // holder: switches its logging off, which raises the mutex.
  Background holder({"mode", "4", "print", "holder", "signal", sync + "held", "wait",
                     sync + "release"},
                    env);
  ASSERT_TRUE(WaitForPath(sync + "held"));
  ASSERT_TRUE(WaitForPath(sync + "early2"));
  // late: its first line finds the mutex; it stays silent after the holder
  // has ended too.
  Background late({"print", "late 1", "signal", sync + "late", "wait", sync + "gone", "print",
                   "late 2", "signal", sync + "late2", "wait", sync + "finish"},
                  env);
  ASSERT_TRUE(WaitForPath(sync + "late"));
  kivotest::WriteFile(sync + "release", "");
  EXPECT_EQ(holder.Join().exitCode, 0);
  kivotest::WriteFile(sync + "gone", "");
  ASSERT_TRUE(WaitForPath(sync + "late2"));
  // after: starts once the holder has ended, while the silenced process
  // (whose probe found the mutex) still runs: the probe kept nothing alive.
  const ProgramResult after = kivotest::RunProgram(Helper(), {"print", "after"}, env);
  EXPECT_EQ(after.exitCode, 0);
  kivotest::WriteFile(sync + "finish", "");
  EXPECT_EQ(late.Join().exitCode, 0);
  EXPECT_EQ(early.Join().exitCode, 0);
  EXPECT_EQ(MessagesOf(kivotest::ReadFile(HelperLog(common))),
            (std::vector<std::string>{"early 1", "early 2", "after"}));
}

TEST(MutexNoLog, SilencedProcessLogsAgainAfterChoosingAnotherMode) {
  // The process itself raises the mutex behind the log's back, so its first
  // line finds it; with the mutex gone and a mode set again, the next line
  // sets the log up afresh.
  const Logged logged = RunLogged([] {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "MutexNoLog");
    if (!mutex) return 10;
    LogPrintf("silenced");
    if (LogGetMode() != 4 || LogGetLock() != nullptr) return 11;
    LogSetMode(1);
    LogPrintf("still silenced");  // the mutex is still there
    CloseHandle(mutex);
    LogPrintf("mode 4 holds");
    LogSetMode(1);
    LogPrintf("back");
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, std::vector<std::string>{"back"});
}

// The run folder is shared by every account. Neither another account's
// "MutexNoLog" nor a lock file any account can open and hold (as the old
// 0644 ones were) switches the log of our processes off.
TEST(MutexNoLog, AnotherAccountCannotSilenceUs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  const std::string runDir = FreshDir("run");
  ASSERT_EQ(chmod(runDir.c_str(), 01777), 0);
  const std::string lockFile = runDir + "/MutexNoLog";
  struct Case {
    const char* name;
    bool looseFile;             // root leaves a 0644 lock file at the name first
    std::function<int()> hold;  // run as the other account, holding on until it ends
  } cases[] = {
      {"its own mutex", false,
       [&] {
         setenv("KIVO_RUN_DIR", runDir.c_str(), 1);
         LogSetMode(LOG_MODE_OFF);
         // It counts for that account's own processes.
         return OpenMutexA(SYNCHRONIZE, FALSE, "MutexNoLog") ? 0 : 20;
       }},
      {"a lock file open to all", true,
       [&] {
         const int fd = open(lockFile.c_str(), O_RDONLY);
         struct flock fl = {};
         fl.l_type = F_RDLCK;
         fl.l_whence = SEEK_SET;
         return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 21;
       }},
  };
  processtest::OpenTestDirToOthers open;
  for (const Case& c : cases) {
    unlink(lockFile.c_str());
    if (c.looseFile) {
      kivotest::WriteFile(lockFile, "");
      ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    }
    processtest::OtherAccountChild other(65534, c.hold);
    ASSERT_EQ(other.SetUpResult(), 0) << c.name;
    const std::string common = FreshDir("common");
    std::vector<std::string> env;
    for (const std::string& e : HelperEnvironment(common))
      if (!e.starts_with("KIVO_RUN_DIR=")) env.push_back(e);
    env.push_back("KIVO_RUN_DIR=" + runDir);
    const ProgramResult r = kivotest::RunProgram(Helper(), {"print", "still logging"}, env);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(MessagesOf(kivotest::ReadFile(HelperLog(common))),
              std::vector<std::string>{"still logging"})
        << c.name;
  }
}

TEST(LogPrintf, ManyProcessesAppendingAtOnceLoseNoLine) {
  constexpr int kProcesses = 4;
  constexpr int kLines = 400;
  const std::string common = FreshDir();
  const std::string go = FreshDir("go") + "/go";
  const auto env = HelperEnvironment(common);
  {
    std::vector<std::unique_ptr<Background>> writers;
    for (int p = 0; p < kProcesses; ++p) {
      writers.push_back(std::make_unique<Background>(
          std::vector<std::string>{"wait", go, "many", "P" + std::to_string(p),
                                   std::to_string(kLines)},
          env));
    }
    kivotest::WriteFile(go, "");
    for (auto& w : writers) EXPECT_EQ(w->Join().exitCode, 0);
  }
  bool wellFormed = false;
  const std::vector<std::string> messages = MessagesOf(kivotest::ReadFile(HelperLog(common)),
                                                       &wellFormed);
  EXPECT_TRUE(wellFormed);
  ASSERT_EQ(messages.size(), static_cast<size_t>(kProcesses * kLines));
  std::map<std::string, int> next;
  const std::regex shape("(P[0-9]) ([0-9]+) (x*)");
  for (const std::string& m : messages) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(m, parts, shape)) << m;
    const int n = std::stoi(parts[2]);
    EXPECT_EQ(n, next[parts[1]]) << m;  // whole and in order per process
    EXPECT_EQ(parts[3].length(), static_cast<size_t>((n * 7) % 150)) << m;
    next[parts[1]] = n + 1;
  }
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(next["P" + std::to_string(p)], kLines);
}

}  // namespace
