// Tests of the zip archives, judged by Info-ZIP's unzip: entries byte for
// byte at the sizes around the 16 KiB read piece, deflate at level 9, DOS
// dates from the local last-write time, entry names as given, what is never
// added (missing files, folders, FIFOs, links where none may be followed),
// archives that are never replaced, appending, and a full disk.
#include "zipfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testsupport.h"
#include "ziptool.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Seconds since 1970 of a local (Europe/Berlin) date and time.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

void SetModified(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day) << 16 |
         static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
}

}  // namespace

TEST(ZipArchive, EntriesHoldTheFilesWholeDeflatedAtLevelNine) {
  const std::string dir = FreshDir();
  const time_t when = LocalTime(2021, 3, 5, 14, 7, 42);
  // Around the 16384-byte read piece: a file that is an exact multiple ends
  // with a read of nothing, one byte over needs one more piece.
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 49152, 100001};
  std::vector<std::string> files;
  for (size_t size : sizes) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    WriteFile(dir + "/" + name, RandomBytes(size, static_cast<unsigned>(size)));
    SetModified(dir + "/" + name, when);
    files.push_back(name);
  }
  const std::string archive = dir + "/a.zip";
  const int rc = kivotest::RunInChild([&] {
    if (chdir(dir.c_str()) != 0) return 10;
    ZipArchive* zip = ZipArchiveOpen("a.zip", 0);
    if (!zip) return 11;
    for (const std::string& f : files) {
      if (ZipArchiveAddFile(zip, f.c_str()) != 1) return 12;
    }
    return ZipArchiveClose(zip) == 1 ? 0 : 13;
  });
  ASSERT_EQ(rc, 0);

  EXPECT_TRUE(ziptest::Intact(archive));
  const std::vector<ziptest::Entry> entries = ziptest::Entries(archive);
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].name, files[i]);
    EXPECT_EQ(entries[i].size, static_cast<long long>(sizes[i]));
    EXPECT_EQ(entries[i].method, "defX") << files[i];
    EXPECT_EQ(entries[i].date, "20210305.140742") << files[i];
    EXPECT_EQ(ziptest::Content(archive, files[i]), ReadFile(dir + "/" + files[i])) << files[i];
  }
}

TEST(ZipArchive, EntryNamesKeepTheirFolderPart) {
  const std::string dir = FreshDir();
  fs::create_directories(dir + "/log");
  WriteFile(dir + "/log/x.log", "line\r\n");
  WriteFile(dir + "/elsewhere.txt", "renamed");
  const std::string archive = dir + "/names.zip";
  const int rc = kivotest::RunInChild([&] {
    if (chdir(dir.c_str()) != 0) return 10;
    ZipArchive* zip = ZipArchiveOpen("names.zip", 0);
    if (!zip) return 11;
    if (ZipArchiveAddFile(zip, "log/x.log") != 1) return 12;
    if (ZipArchiveAddFileAs(zip, (dir + "/elsewhere.txt").c_str(), "inner/name.txt", 0) != 1) {
      return 13;
    }
    const std::string memory = "from memory\r\n";
    if (ZipArchiveAddData(zip, "log/_note.txt", memory.data(),
                          static_cast<uint32_t>(memory.size()), Dos(2024, 2, 29, 23, 59, 58)) != 1) {
      return 14;
    }
    return ZipArchiveClose(zip) == 1 ? 0 : 15;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ziptest::Names(archive),
            (std::vector<std::string>{"log/x.log", "inner/name.txt", "log/_note.txt"}));
  EXPECT_EQ(ziptest::Content(archive, "log/x.log"), "line\r\n");
  EXPECT_EQ(ziptest::Content(archive, "inner/name.txt"), "renamed");
  EXPECT_EQ(ziptest::Content(archive, "log/_note.txt"), "from memory\r\n");
  EXPECT_EQ(ziptest::Entries(archive)[2].date, "20240229.235958");
}

TEST(ZipArchive, WhatIsNotAReadableFileAddsNothing) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/target.txt", "through the link");
  fs::create_directories(dir + "/folder");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  fs::create_symlink(dir + "/target.txt", dir + "/link");
  const std::string archive = dir + "/some.zip";
  ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
  ASSERT_NE(zip, nullptr);
  struct Case {
    std::string path;
    int options;
  } cases[] = {
      {dir + "/missing.txt", 0},
      {dir + "/folder", 0},
      {dir + "/fifo", 0},  // a reader that waited for a writer would hang here
      {dir + "/link", ZIP_ADD_NOFOLLOW},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipArchiveAddFileAs(zip, c.path.c_str(), "refused", c.options), 0) << c.path;
  }
  EXPECT_EQ(ZipArchiveAddFile(zip, nullptr), 0);
  EXPECT_EQ(ZipArchiveAddFile(nullptr, (dir + "/target.txt").c_str()), 0);
  // Followed where the caller allows it.
  EXPECT_EQ(ZipArchiveAddFileAs(zip, (dir + "/link").c_str(), "followed", 0), 1);
  ASSERT_EQ(ZipArchiveClose(zip), 1);
  EXPECT_EQ(ziptest::Names(archive), std::vector<std::string>{"followed"});
  EXPECT_EQ(ziptest::Content(archive, "followed"), "through the link");
}

TEST(ZipArchive, ANewArchiveNeverReplacesAFileAndAppendingAddsToIt) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/one.txt", "first entry");
  WriteFile(dir + "/two.txt", "second entry");
  const std::string archive = dir + "/grow.zip";
  ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(ZipArchiveAddFileAs(zip, (dir + "/one.txt").c_str(), "one.txt", 0), 1);
  ASSERT_EQ(ZipArchiveClose(zip), 1);
  const std::string before = ReadFile(archive);

  EXPECT_EQ(ZipArchiveOpen(archive.c_str(), 0), nullptr);
  EXPECT_EQ(ReadFile(archive), before);

  zip = ZipArchiveOpen(archive.c_str(), 1);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(ZipArchiveAddFileAs(zip, (dir + "/two.txt").c_str(), "two.txt", 0), 1);
  ASSERT_EQ(ZipArchiveClose(zip), 1);
  EXPECT_TRUE(ziptest::Intact(archive));
  EXPECT_EQ(ziptest::Names(archive), (std::vector<std::string>{"one.txt", "two.txt"}));
  EXPECT_EQ(ziptest::Content(archive, "one.txt"), "first entry");
  EXPECT_EQ(ziptest::Content(archive, "two.txt"), "second entry");
}

TEST(ZipArchive, OpenFailures) {
  const std::string dir = FreshDir();
  EXPECT_EQ(ZipArchiveOpen((dir + "/missing/a.zip").c_str(), 0), nullptr);
  EXPECT_EQ(ZipArchiveOpen((dir + "/absent.zip").c_str(), 1), nullptr);
  EXPECT_EQ(ZipArchiveOpen(nullptr, 0), nullptr);
  // A planted link is not followed to create the archive elsewhere.
  fs::create_symlink(dir + "/elsewhere.zip", dir + "/planted.zip");
  EXPECT_EQ(ZipArchiveOpen((dir + "/planted.zip").c_str(), 0), nullptr);
  EXPECT_FALSE(kivotest::PathExists(dir + "/elsewhere.zip"));
  // A file that is no archive cannot be added to, and stays as it was.
  WriteFile(dir + "/text.zip", "not an archive");
  EXPECT_EQ(ZipArchiveOpen((dir + "/text.zip").c_str(), 1), nullptr);
  EXPECT_EQ(ReadFile(dir + "/text.zip"), "not an archive");
  EXPECT_EQ(ZipArchiveClose(nullptr), 0);
}

TEST(ZipArchive, AFullDiskFailsTheAddOrTheClose) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/big.bin", RandomBytes(200000, 7));
  const std::string archive = dir + "/full.zip";
  const int rc = kivotest::RunInChild([&] {
    // Files of this process may not grow past 4 KiB: what lies beyond fails
    // as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    ZipArchive* zip = ZipArchiveOpen(archive.c_str(), 0);
    if (!zip) return 11;
    const int added = ZipArchiveAddFile(zip, (dir + "/big.bin").c_str());
    const int closed = ZipArchiveClose(zip);
    return added == 0 || closed == 0 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ZipGetFileTime, LocalTimeInDosForm) {
  const std::string dir = FreshDir();
  struct Case {
    time_t modified;
    uint32_t expected;
  } cases[] = {
      {LocalTime(2021, 3, 5, 14, 7, 42), Dos(2021, 3, 5, 14, 7, 42)},
      // Summer time: the local hour, not the UTC one.
      {LocalTime(2023, 7, 14, 0, 30, 0), Dos(2023, 7, 14, 0, 30, 0)},
      // Odd seconds go down to the even second the format can hold.
      {LocalTime(1999, 12, 31, 23, 59, 59), Dos(1999, 12, 31, 23, 59, 58)},
      {LocalTime(1980, 1, 1, 0, 0, 0), Dos(1980, 1, 1, 0, 0, 0)},
      {LocalTime(2107, 12, 31, 23, 59, 58), Dos(2107, 12, 31, 23, 59, 58)},
      // Outside the years the format can hold.
      {LocalTime(1979, 12, 31, 23, 59, 59), 0},
      {LocalTime(2108, 1, 1, 0, 0, 0), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/t" + std::to_string(n++);
    WriteFile(path, "x");
    SetModified(path, c.modified);
    EXPECT_EQ(ZipGetFileTime(path.c_str()), c.expected) << path;
  }
  EXPECT_EQ(ZipGetFileTime((dir + "/missing").c_str()), 0u);
  EXPECT_EQ(ZipGetFileTime(nullptr), 0u);
}
