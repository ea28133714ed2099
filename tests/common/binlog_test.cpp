// Tests of the record log: the records byte for byte (time stamp, length,
// payload), the entry record's text area with over-long texts, records that
// are never queued, the order of records while a flush and the writer thread
// run at once, the writer thread itself, a file held without sharing, many
// processes appending to one file, where the file lies, and LogFlush. Cases
// run in child processes or helper programs, since the record log is set up
// once per process.
#include "binlog.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "logcapture.h"
#include "testsupport.h"
#include "winfile.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;

namespace {

std::string ProgramName() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// The record log this test program writes under an all-users folder.
std::string RecordLogUnder(const std::string& common) {
  return common + "/KIVOBOX/log/" + ProgramName() + ".binlog";
}

// Runs body in a child whose all-users folder is a fresh folder; returns the
// child's exit code and leaves that folder in *common.
int RunWithRecordLog(std::string* common, const std::function<int()>& body) {
  *common = FreshDir("common");
  const std::string folder = *common;
  return kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", folder.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 99;
    return body();
  });
}

// Milliseconds since 1970 of the local wall clock read as though it were UTC.
uint64_t LocalMillisNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  return static_cast<uint64_t>(now.tv_sec + local.tm_gmtoff) * 1000 + now.tv_nsec / 1000000;
}

uint64_t Stamp(const std::string& record) {
  uint64_t v = 0;
  for (int i = 5; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(record[i]);
  return v;
}

// The records of a file, walked by their length fields; *whole turns false
// when a length is below the header or runs past the end.
std::vector<std::string> Records(const std::string& file, bool* whole) {
  std::vector<std::string> records;
  *whole = true;
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 8) {
      *whole = false;
      break;
    }
    const size_t length = static_cast<uint8_t>(file[at + 6]) | static_cast<uint8_t>(file[at + 7]) << 8;
    if (length < 8 || at + length > file.size()) {
      *whole = false;
      break;
    }
    records.push_back(file.substr(at, length));
    at += length;
  }
  return records;
}

int32_t Int32At(const std::string& record, size_t offset) {
  int32_t v;
  memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(BinLogTimeStamp, LocalTimeCountedAsThoughItWereUtc) {
  struct Case {
    SYSTEMTIME local;
    uint64_t expected;
  } cases[] = {
      {{2024, 3, 0, 1, 12, 30, 0, 250}, 1709296200250ull},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 0},
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 253402300799999ull},
      {{2024, 13, 0, 1, 0, 0, 0, 0}, 0},  // no such month
  };
  for (const Case& c : cases) EXPECT_EQ(BinLogTimeStamp(&c.local), c.expected);
  // The example stored as its six bytes.
  const uint64_t v = BinLogTimeStamp(&cases[0].local);
  const uint8_t bytes[6] = {0x3A, 0x2A, 0xFE, 0xF9, 0x8D, 0x01};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<uint8_t>(v >> (8 * i)), bytes[i]);
  EXPECT_EQ(BinLogTimeStamp(nullptr), 0u);
}

TEST(BinLogWriteValue, TwelveBytesStampLengthValue) {
  std::string common;
  const uint64_t before = LocalMillisNow();
  const int rc = RunWithRecordLog(&common, [] {
    BinLogWriteValue(7);
    BinLogWriteValue(-2);
    BinLogFlush();
    return 0;
  });
  const uint64_t after = LocalMillisNow();
  ASSERT_EQ(rc, 0);
  const std::string file = ReadFile(RecordLogUnder(common));
  ASSERT_EQ(file.size(), 24u);
  const std::string values[] = {std::string("\x0C\x00\x07\x00\x00\x00", 6),
                                std::string("\x0C\x00\xFE\xFF\xFF\xFF", 6)};
  for (int i = 0; i < 2; ++i) {
    const std::string record = file.substr(12 * i, 12);
    EXPECT_GE(Stamp(record), before);
    EXPECT_LE(Stamp(record), after);
    EXPECT_EQ(record.substr(6), values[i]);
  }
}

TEST(BinLogWriteEntry, FiveTextsInTheAreaAndAlways534Bytes) {
  std::string common;
  const int rc = RunWithRecordLog(&common, [] {
    const char* texts[5] = {"a", nullptr, "", "bc", "d"};
    BinLogWriteEntry(1, -1, 0x12345678, texts);
    BinLogWriteEntry(0, 0, 0, nullptr);
    BinLogFlush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  bool whole = false;
  const std::vector<std::string> records = Records(ReadFile(RecordLogUnder(common)), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(records.size(), 2u);
  const std::string& r = records[0];
  ASSERT_EQ(r.size(), 534u);
  EXPECT_EQ(Int32At(r, 8), 1);
  EXPECT_EQ(Int32At(r, 12), -1);
  EXPECT_EQ(Int32At(r, 16), 0x12345678);
  EXPECT_EQ(r.substr(20, 2), std::string("\x09\x00", 2));
  EXPECT_EQ(r.substr(22, 9), std::string("a\0\0\0bc\0d\0", 9));
  EXPECT_EQ(records[1].size(), 534u);
  EXPECT_EQ(records[1].substr(20, 7), std::string("\x05\x00\0\0\0\0\0", 7));
}

TEST(BinLogWriteEntry, OverLongTextsAreCutAndEveryTextKeepsItsNul) {
  std::string common;
  const std::string a(300, 'a'), b(300, 'b');
  const int rc = RunWithRecordLog(&common, [&] {
    const char* texts[5] = {a.c_str(), b.c_str(), "c", nullptr, "dd"};
    BinLogWriteEntry(0, 0, 0, texts);
    BinLogFlush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::string file = ReadFile(RecordLogUnder(common));
  ASSERT_EQ(file.size(), 534u);
  EXPECT_EQ(file.substr(20, 2), std::string("\x00\x02", 2));  // 512
  // The first text whole, the second cut to what leaves room for the NULs
  // of the three after it, which lose their own characters.
  const std::string expected = a + '\0' + std::string(207, 'b') + '\0' + '\0' + '\0' + '\0';
  EXPECT_EQ(file.substr(22, 512), expected);
}

TEST(BinLogTextAdd, BoundedByTheArea) {
  BinLogText text;
  memset(&text, 0x55, sizeof text);
  text.used = 0;
  BinLogTextAdd(&text, "ab");
  BinLogTextAddEmpty(&text);
  BinLogTextAdd(&text, nullptr);
  EXPECT_EQ(text.used, 5);
  EXPECT_EQ(std::string(text.area, 5), std::string("ab\0\0\0", 5));
  // Two bytes left: one character and its NUL.
  text.used = 510;
  BinLogTextAdd(&text, "xyz");
  EXPECT_EQ(text.used, 512);
  EXPECT_EQ(std::string(text.area + 510, 2), std::string("x\0", 2));
  // A full area takes nothing, not even a NUL.
  BinLogTextAddEmpty(&text);
  BinLogTextAdd(&text, "more");
  EXPECT_EQ(text.used, 512);
}

TEST(BinLogWrite, NothingQueuedOpensNothingAndAShortRecordIsDropped) {
  std::string common;
  const int rc = RunWithRecordLog(&common, [] {
    BinLogFlush();
    LogFlush();
    BinLogRecord shortRecord = {};
    shortRecord.length = 4;
    BinLogWrite(&shortRecord);
    shortRecord.length = 0;
    BinLogWrite(&shortRecord);
    BinLogWrite(nullptr);
    BinLogFlush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(kivotest::PathExists(RecordLogUnder(common)));
}

TEST(BinLogFlush, OrderKeptWhileAFlushAndTheWriterThreadRunAtOnce) {
  std::string common;
  constexpr int kCount = 5000;
  const int rc = RunWithRecordLog(&common, [] {
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      while (!done.load()) BinLogFlush();
    });
    for (int n = 0; n < kCount; ++n) BinLogWriteValue(n);
    done.store(true);
    flusher.join();
    BinLogFlush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  bool whole = false;
  const std::vector<std::string> records = Records(ReadFile(RecordLogUnder(common)), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(Int32At(records[n], 8), n);
}

TEST(BinLogWriterThread, WritesWithoutAFlushAtIdlePriority) {
  std::string common;
  const std::string* where = &common;
  const int rc = RunWithRecordLog(&common, [where] {
    if (kivotest::ListDir("/proc/self/task").size() != 1) return 10;
    BinLogWriteValue(42);
    const std::vector<std::string> tasks = kivotest::ListDir("/proc/self/task");
    if (tasks.size() != 2) return 11;
    for (const std::string& task : tasks) {
      const pid_t tid = std::stoi(task);
      if (tid != getpid() && sched_getscheduler(tid) != SCHED_IDLE) return 12;
    }
    const std::string file = RecordLogUnder(*where);
    if (!WaitUntil([&] { return ReadFile(file).size() == 12; })) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(BinLogFlush, RecordsWaitWhileAnotherOpenerSharesNothing) {
  std::string common;
  const std::string* where = &common;
  const int rc = RunWithRecordLog(&common, [where] {
    char path[260];
    BinLogGetFilePath(path, sizeof path, nullptr);
    if (RecordLogUnder(*where) != path) return 10;
    HANDLE holder =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (holder == INVALID_HANDLE_VALUE) return 11;
    BinLogWriteValue(1);
    BinLogWriteValue(2);
    BinLogFlush();
    // Several passes of the writer thread find the file held as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    if (!ReadFile(path).empty()) return 12;
    CloseHandle(holder);
    BinLogFlush();
    const std::string file = ReadFile(path);
    if (file.size() != 24 || Int32At(file.substr(0, 12), 8) != 1 ||
        Int32At(file.substr(12, 12), 8) != 2) {
      return 13;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LogFlush, WritesTheQueuedLinesAndTheQueuedRecords) {
  std::string common;
  const int rc = RunWithRecordLog(&common, [] {
    LogSetFlags(LOG_FLAG_QUEUED);
    LogPrintf("waiting line");
    BinLogWriteValue(9);
    LogFlush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  logtest::Logged logged;
  logtest::ParseLog(ReadFile(logtest::LogFileUnder(common)), &logged);
  EXPECT_EQ(logged.messages, std::vector<std::string>{"waiting line"});
  const std::string file = ReadFile(RecordLogUnder(common));
  ASSERT_EQ(file.size(), 12u);
  EXPECT_EQ(Int32At(file, 8), 9);
}

// ---------------------------------------------------------------------------
// Real processes
// ---------------------------------------------------------------------------

namespace {

std::vector<std::string> EnvironmentWith(const std::string& common) {
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment()) {
    if (!e.starts_with("KIVO_COMMON_APPDATA=")) env.push_back(e);
  }
  env.push_back("KIVO_COMMON_APPDATA=" + common);
  return env;
}

}  // namespace

TEST(BinLog, ManyProcessesAppendWholeRecordsToOneFile) {
  const std::string dir = FreshDir("bin");
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/binlog_helper", dir);
  const std::string common = FreshDir("common");
  constexpr int kProcesses = 4;
  constexpr int kValues = 400;
  std::vector<std::thread> running;
  std::vector<kivotest::ProgramResult> results(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    running.emplace_back([&, p] {
      results[p] = kivotest::RunProgram(
          helper, {"values", std::to_string(p + 1), std::to_string(kValues)},
          EnvironmentWith(common));
    });
  }
  for (std::thread& t : running) t.join();
  for (const kivotest::ProgramResult& r : results) EXPECT_EQ(r.exitCode, 0) << r.err;
  bool whole = false;
  const std::vector<std::string> records =
      Records(ReadFile(common + "/KIVOBOX/log/binlog_helper.binlog"), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses * kValues));
  std::map<int, int> next;
  for (const std::string& r : records) {
    ASSERT_EQ(r.size(), 12u);
    const int value = Int32At(r, 8);
    EXPECT_EQ(value % 1000000, next[value / 1000000]++);
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses));
}

TEST(BinLogGetFilePath, AllUsersLogFolderElseTheProgramsOwn) {
  const std::string dir = FreshDir("bin");
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/binlog_helper", dir);
  const std::string common = FreshDir("common");
  kivotest::ProgramResult r = kivotest::RunProgram(helper, {"path"}, EnvironmentWith(common));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, common + "/KIVOBOX/log/binlog_helper.binlog");
  EXPECT_TRUE(fs::is_directory(common + "/KIVOBOX/log"));

  // A file in the way of the all-users folder: the program's own "log".
  const std::string blocked = FreshDir("blocked") + "/file";
  kivotest::WriteFile(blocked, "");
  r = kivotest::RunProgram(helper, {"path", "values", "5", "3"}, EnvironmentWith(blocked));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, dir + "/log/binlog_helper.binlog");
  EXPECT_EQ(ReadFile(dir + "/log/binlog_helper.binlog").size(), 36u);

  std::string named;
  const int rc = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", common.c_str(), 1);
    char path[260], folder[260];
    BinLogGetFilePath(path, sizeof path, "other.bin");
    BinLogGetFolder(folder, sizeof folder);
    return std::string(path) == common + "/KIVOBOX/log/other.bin" &&
                   std::string(folder) == common + "/KIVOBOX/log/"
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(BinLogGetFilePath, WithoutAnyFolderNoFileLandsInTheCurrentFolder) {
  // No folder can be had: the all-users folder is blocked by a file, the
  // program's own path does not fit a path buffer, and TMPDIR's name does
  // not fit one either. The working folder is writable and must stay empty.
  std::string deep = FreshDir("deep");
  while (deep.size() < 300) deep += "/" + std::string(60, 'd');
  fs::create_directories(deep);
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/binlog_helper", deep);
  const std::string blocked = FreshDir("blocked") + "/file";
  kivotest::WriteFile(blocked, "");
  std::string tmp = FreshDir("tmp");
  while (tmp.size() < 300) tmp += "/" + std::string(60, 't');
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  const std::string cwd = FreshDir("cwd");
  std::vector<std::string> env;
  for (const std::string& e : EnvironmentWith(blocked))
    if (!e.starts_with("TMPDIR=")) env.push_back(e);
  env.push_back("TMPDIR=" + tmp);
  const kivotest::ProgramResult r =
      kivotest::RunProgram(helper, {"path", "values", "5", "3"}, env, "", 120, cwd);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kivotest::ListDir(cwd), std::vector<std::string>{});
  EXPECT_EQ(kivotest::ListDir(tmp), std::vector<std::string>{});
}
