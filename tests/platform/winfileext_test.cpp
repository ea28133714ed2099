// Tests of the folder search, attributes by name, the file pointer and end of
// file, and the probe for an opener that shares nothing.
#include "winfileext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "winerror.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::WriteFile;

namespace {

// Every name a search finds, sorted, or the last error of a failed start.
std::vector<std::string> Find(const std::string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    // The error is read at once, before any other call can overwrite the thread's last error.
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileA has already filled data with the first match, so it is stored before
  // FindNextFileA is first called.
  do names.push_back(data.cFileName);
  while (FindNextFileA(search, &data));
  // The loop only ends when FindNextFileA fails, and that failure must be the normal end of the
  // list rather than another error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(search));
  if (error) *error = ERROR_SUCCESS;
  // Sorting makes the comparison independent of the order in which the search returns names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(FindFirstFileA, WildcardsWithoutCaseAndTheDotStarRule) {
  const std::string dir = FreshDir();
  for (const char* name : {"a.log", "B.LOG", "c.txt", "noext", "a.log.old", "ab.log"}) {
    WriteFile(dir + "/" + name, "x");
  }
  // A folder whose name fits a pattern is found like a file.
  fs::create_directories(dir + "/sub.log");
  using V = std::vector<std::string>;
  struct Case {
    std::string pattern;
    V found;
  } cases[] = {
      {"*.log", V{"B.LOG", "a.log", "ab.log", "sub.log"}},
      {"*.*", V{"B.LOG", "a.log", "a.log.old", "ab.log", "c.txt", "noext", "sub.log"}},
      {"*", V{"B.LOG", "a.log", "a.log.old", "ab.log", "c.txt", "noext", "sub.log"}},
      {"?.log", V{"B.LOG", "a.log"}},
      {"a*", V{"a.log", "a.log.old", "ab.log"}},
      {"noext.*", V{"noext"}},
      {"a.log", V{"a.log"}},  // no wildcard: that one name
  };
  // The cases show several rules. Matching ignores case, so "*.log" finds B.LOG. "*.*" also finds
  // noext, which has no dot. "?.log" needs exactly one character before the dot. "*.log" skips
  // a.log.old because the pattern must match the whole name.
  for (const Case& c : cases) {
    EXPECT_EQ(Find(dir + "/" + c.pattern), c.found) << c.pattern;
    // Either separator before the pattern.
    EXPECT_EQ(Find(dir + "\\" + c.pattern), c.found) << c.pattern;
  }
  WIN32_FIND_DATAA data;
  // Only the folder fits "sub.*", so the first result's attributes must carry the directory bit.
  HANDLE search = FindFirstFileA((dir + "/sub.*").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(search);
}

TEST(FindFirstFileA, NothingFound) {
  const std::string dir = FreshDir();
  DWORD error = 0;
  // An existing folder with no match reports the file as not found. A folder that does not exist
  // reports the path as not found instead.
  EXPECT_TRUE(Find(dir + "/*.none", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Find(dir + "/missing/*.*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(Find(dir + "/absent.txt", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // A pattern that ends in the separator finds nothing, not even the folder itself.
  EXPECT_TRUE(Find(dir + "/", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(GetFileAttributesExA, SizeTimesAndKindOfExactlyThatName) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/data", std::string(70000, 'd'));
  WriteFile(dir + "/a*b", "literal");
  WIN32_FILE_ATTRIBUTE_DATA info;
  ASSERT_TRUE(GetFileAttributesExA((dir + "/data").c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.nFileSizeLow, 70000u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  const uint64_t written = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                           info.ftLastWriteTime.dwLowDateTime;
  // The current time is put on the FILETIME tick scale. The write time may then be up to one
  // second ahead of it, or up to 600 seconds behind it.
  const uint64_t now = (static_cast<uint64_t>(time(nullptr)) + 11644473600ull) * 10000000ull;
  EXPECT_LE(written, now + 10000000ull);
  EXPECT_GE(written + 600 * 10000000ull, now);
  // '*' is an ordinary character here.
  ASSERT_TRUE(GetFileAttributesExA((dir + "/a*b").c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.nFileSizeLow, 7u);
  // A folder's attributes are exactly the directory flag, with no other bits set.
  ASSERT_TRUE(GetFileAttributesExA(dir.c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(GetFileAttributesExA((dir + "/none").c_str(), GetFileExInfoStandard, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SetEndOfFile, CutsAtTheFilePointer) {
  const std::string path = FreshDir() + "/cut";
  WriteFile(path, "0123456789");
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The file is 10 bytes long, so -3 from the end gives 7, and then -2 from there gives 5.
  EXPECT_EQ(SetFilePointer(file, -3, nullptr, FILE_END), 7u);
  EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_CURRENT), 5u);
  // The file is cut at the pointer, which keeps bytes 0 to 4.
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(kivotest::ReadFile(path), "01234");
  // With a high part of 1 and a low part of 0, the pointer goes to 4 GiB. The call returns the low
  // part and leaves high set to 1.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_BEGIN), 0u);  // 4 GiB from the start
  EXPECT_EQ(high, 1);
  high = 0;
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_BEGIN), 0u);
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(kivotest::ReadFile(path), "");
  // With no high part, -1 is a negative position from the start, and it is refused.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);

  // A handle opened only for reading cannot change the file's length.
  HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

TEST(PlatformFileCanShareWrite, FalseWhileAnotherOpenerSharesNothing) {
  const std::string path = FreshDir() + "/shared";
  WriteFile(path, "");
  HANDLE appender = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  // The check passes while the only other opener lets writers share the file.
  EXPECT_TRUE(PlatformFileCanShareWrite(appender));
  HANDLE holder = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The holder shares nothing, so the check fails with a sharing violation. Closing the holder
  // makes the check pass again.
  EXPECT_FALSE(PlatformFileCanShareWrite(appender));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(holder);
  EXPECT_TRUE(PlatformFileCanShareWrite(appender));
  CloseHandle(appender);
}
