// Tests of the file functions: whole-file reads and writes (with a write
// that runs out of room), temporary names that skip whatever is already in
// the way, path pieces, and last-write times of files another process still
// holds.
#include "fileutil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "datetime.h"
#include "testsupport.h"
#include "winerror.h"
#include "winsync.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

namespace {

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

TEST(FileExists, FilesFoldersAndNothing) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/file", "x");
  fs::create_symlink(dir + "/missing", dir + "/dangling");
  EXPECT_EQ(FileExists((dir + "/file").c_str()), 1);
  EXPECT_EQ(FileExists(dir.c_str()), 1);
  EXPECT_EQ(FileExists((dir + "/missing").c_str()), 0);
  EXPECT_EQ(FileExists((dir + "/dangling").c_str()), 0);
  EXPECT_EQ(FileExists(nullptr), 0);
}

TEST(FileGetSize, CountsBytesWithoutTranslation) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/crlf", std::string("a\r\nb\r\n\0z", 8));
  WriteFile(dir + "/empty", "");
  EXPECT_EQ(FileGetSize((dir + "/crlf").c_str()), 8);
  EXPECT_EQ(FileGetSize((dir + "/empty").c_str()), 0);
  EXPECT_EQ(FileGetSize((dir + "/missing").c_str()), 0);
}

TEST(FileReadAll, ReadsEveryByteWithNulBehind) {
  const std::string dir = FreshDir();
  const std::string data("II*\0\r\n\x1a\xff tail", 13);
  WriteFile(dir + "/f", data);
  int32_t size = -1;
  char* buffer = FileReadAll((dir + "/f").c_str(), &size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 13);
  EXPECT_EQ(std::string(buffer, 13), data);
  EXPECT_EQ(buffer[13], '\0');
  free(buffer);
}

TEST(FileReadAll, EmptyFileGivesOneNulByte) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/empty", "");
  int32_t size = -1;
  char* buffer = FileReadAll((dir + "/empty").c_str(), &size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buffer[0], '\0');
  free(buffer);
}

TEST(FileReadAll, MissingFileLeavesSizeAlone) {
  const std::string dir = FreshDir();
  int32_t size = 77;
  EXPECT_EQ(FileReadAll((dir + "/missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(FileReadAll((dir + "/missing").c_str(), nullptr), nullptr);
}

TEST(FileReadAll, FileOfTwoGibibytesIsRefused) {
  // A sparse file: the size is what matters, not the disk it takes.
  const std::string dir = FreshDir();
  const std::string path = dir + "/big";
  WriteFile(path, "");
  fs::resize_file(path, 0x80000000ull);
  int32_t size = 77;
  EXPECT_EQ(FileReadAll(path.c_str(), &size), nullptr);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(FileGetSize(path.c_str()), INT32_MAX);
  fs::remove(path);
}

TEST(FileWriteAll, CreatesAndTruncates) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/out";
  WriteFile(path, "a much longer earlier content");
  const std::string data("new\0\r\n", 6);
  EXPECT_EQ(FileWriteAll(path.c_str(), data.data(), 6), 1);
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_EQ(FileWriteAll((dir + "/empty").c_str(), nullptr, 0), 1);
  EXPECT_TRUE(kivotest::PathExists(dir + "/empty"));
  EXPECT_EQ(ReadFile(dir + "/empty"), "");
}

TEST(FileWriteAll, FolderInTheWayGivesZero) {
  const std::string dir = FreshDir();
  fs::create_directory(dir + "/sub");
  EXPECT_EQ(FileWriteAll((dir + "/sub").c_str(), "x", 1), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/sub"));
  EXPECT_EQ(FileWriteAll((dir + "/no/such/folder").c_str(), "x", 1), 0);
}

TEST(FileWriteAll, ShortWriteLeavesNoFile) {
  // The file-size limit stands in for a full disk: the write or the flush
  // at the close fails part-way through.
  const std::string dir = FreshDir();
  const std::string path = dir + "/partial";
  const int rc = kivotest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const std::string data(100000, 'd');
    if (FileWriteAll(path.c_str(), data.data(), static_cast<int32_t>(data.size())) != 0) return 11;
    // A small file still fits.
    if (FileWriteAll((path + ".small").c_str(), "ok", 2) != 1) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(kivotest::PathExists(path));
  EXPECT_EQ(ReadFile(path + ".small"), "ok");
}

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------

std::string TempFolder() { return std::string(getenv("TMPDIR")) + "/"; }

// The counter part of a temporary name made on this thread.
uint32_t CounterOf(const std::string& name) {
  const size_t at = name.rfind("kivo");
  return static_cast<uint32_t>(std::stoul(name.substr(at + 12, 8), nullptr, 16));
}

std::string ThreadHex() {
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", GetCurrentThreadId());
  return hex;
}

TEST(FileCreateTemp, NameFormatAndExtensions) {
  struct Case {
    const char* extension;
    const char* suffix;
  } cases[] = {{".png", ".png"}, {"png", ".png"}, {nullptr, ".tmp"}, {".tif", ".tif"}};
  const std::regex form(TempFolder() + "kivo" + ThreadHex() + "[0-9a-f]{8}\\.[a-z]+");
  uint32_t last = 0;
  bool first = true;
  for (const Case& c : cases) {
    char name[260] = "garbage";
    FILE* f = FileCreateTemp(name, sizeof name, c.extension);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(std::string(name).ends_with(c.suffix)) << name;
    // The counter moves on by one per name made on this process.
    if (!first) {
      EXPECT_EQ(CounterOf(name), last + 1) << name;
    }
    last = CounterOf(name);
    first = false;
    // Open for writing, private to its owner.
    EXPECT_GE(fputs("temp data", f), 0);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(name), "temp data");
  }
}

TEST(FileCreateTemp, SkipsNamesThatAreTaken) {
  // Whatever stands at the next name (a folder, a planted link to a file
  // elsewhere) is passed over, and the link's target stays untouched.
  const std::string dir = FreshDir();
  WriteFile(dir + "/victim", "precious");
  char name[260];
  FILE* f = FileCreateTemp(name, sizeof name, "dat");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const uint32_t n = CounterOf(name);
  auto nameFor = [&](uint32_t counter) {
    char buffer[300];
    snprintf(buffer, sizeof buffer, "%skivo%s%08x.dat", TempFolder().c_str(), ThreadHex().c_str(),
             counter);
    return std::string(buffer);
  };
  fs::create_directory(nameFor(n + 1));
  fs::create_symlink(dir + "/victim", nameFor(n + 2));
  fs::create_symlink(dir + "/nowhere", nameFor(n + 3));
  f = FileCreateTemp(name, sizeof name, "dat");
  ASSERT_NE(f, nullptr);
  fputs("mine", f);
  fclose(f);
  EXPECT_EQ(std::string(name), nameFor(n + 4));
  EXPECT_EQ(ReadFile(dir + "/victim"), "precious");
  EXPECT_FALSE(kivotest::PathExists(dir + "/nowhere"));
  EXPECT_EQ(ReadFile(name), "mine");
}

TEST(FileCreateTemp, NameIsBoundedAndOptional) {
  char small[12];
  memset(small, 'Z', sizeof small);
  FILE* f = FileCreateTemp(small, sizeof small, "tmp");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(strlen(small), 11u);
  EXPECT_EQ(std::string(small), TempFolder().substr(0, 11));
  f = FileCreateTemp(nullptr, 0, "tmp");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST(FileCreateTemp, ThreadsGetNamesOfTheirOwn) {
  char mine[260];
  FILE* f = FileCreateTemp(mine, sizeof mine, "tmp");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string theirs;
  std::string theirThread;
  std::thread t([&] {
    char name[260];
    if (FILE* g = FileCreateTemp(name, sizeof name, "tmp")) {
      fclose(g);
      theirs = name;
      theirThread = ThreadHex();
    }
  });
  t.join();
  ASSERT_FALSE(theirs.empty());
  EXPECT_NE(theirThread, ThreadHex());
  EXPECT_NE(theirs.find("kivo" + theirThread), std::string::npos) << theirs;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

TEST(FileGetName, LastComponentOfEitherSeparator) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"a/b\\c", "c"}, {"a\\b/c", "c"}, {"name", "name"}, {"/dir/", ""}, {"", ""},
      {"C:\\x.y\\file.tif", "file.tif"},
  };
  for (const Case& c : cases) {
    const char* name = FileGetName(c.path);
    ASSERT_NE(name, nullptr) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_GE(name, c.path);  // a place inside the caller's text
  }
  EXPECT_EQ(FileGetName(static_cast<const char*>(nullptr)), nullptr);
}

TEST(FileGetExtension, OnlyTheLastComponentCounts) {
  struct Case {
    const char* path;
    const char* extension;  // nullptr: none
  } cases[] = {
      {"fax.tif", "tif"},
      {"/home/u/.local/share/KIVOBOX/log/pageintake", nullptr},
      {"C:\\x.y\\file", nullptr},
      {"C:\\x.y\\file.pdf", "pdf"},
      {"a.b/c.d.e", "e"},
      {"file.", ""},
      {".profile", "profile"},
      {"name", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const char* ext = FileGetExtension(c.path);
    if (!c.extension) {
      EXPECT_EQ(ext, nullptr) << c.path;
    } else {
      ASSERT_NE(ext, nullptr) << c.path;
      EXPECT_STREQ(ext, c.extension) << c.path;
    }
  }
  EXPECT_EQ(FileGetExtension(static_cast<const char*>(nullptr)), nullptr);
}

TEST(FileRenameExtension, RenamesWithoutOverwriting) {
  const std::string dir = FreshDir();
  fs::create_directory(dir + "/in.old");
  WriteFile(dir + "/in.old/fax", "fax");
  EXPECT_NE(FileRenameExtension((dir + "/in.old/fax").c_str(), "tif"), 0);
  EXPECT_EQ(ReadFile(dir + "/in.old/fax.tif"), "fax");

  WriteFile(dir + "/a.tif", "tif");
  WriteFile(dir + "/a.pdf", "pdf");
  EXPECT_EQ(FileRenameExtension((dir + "/a.tif").c_str(), ".pdf"), 0);
  EXPECT_EQ(ReadFile(dir + "/a.tif"), "tif");
  EXPECT_EQ(ReadFile(dir + "/a.pdf"), "pdf");
  EXPECT_EQ(FileRenameExtension((dir + "/missing.tif").c_str(), "pdf"), 0);
}

TEST(FileRenameExtension, RefusesAPathOrResultThatDoesNotFit) {
  // The file lies in a folder whose name is long enough to bring the whole
  // path to the length asked for. A cut of the path would land in that
  // folder's name (a cut folder one level up) or in the file's own name.
  struct Case {
    size_t length;  // of the path, "<folder>/file.tif"
    const char* extension;
    bool renamed;
  } cases[] = {
      {259, "pdf", true},     // both fit exactly: 259 characters and the NUL
      {259, ".pdf", true},
      {259, "pdfx", false},   // the result needs 260
      {258, "pdfxy", false},
      {260, "pdf", false},    // the path itself does not fit
      {270, "pdf", false},    // cut inside the folder's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + c.extension);
    const std::string dir = FreshDir();
    const size_t folderLength = c.length - dir.size() - strlen("//file.tif");
    ASSERT_LT(folderLength, 256u);
    const std::string folder = dir + "/" + std::string(folderLength, 'd');
    fs::create_directory(folder);
    const std::string path = folder + "/file.tif";
    ASSERT_EQ(path.size(), c.length);
    WriteFile(path, "fax");
    SetLastError(0);
    const int result = FileRenameExtension(path.c_str(), c.extension);
    if (c.renamed) {
      EXPECT_NE(result, 0);
      EXPECT_EQ(kivotest::ListDir(folder), std::vector<std::string>{"file.pdf"});
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
      EXPECT_EQ(kivotest::ListDir(folder), std::vector<std::string>{"file.tif"});
      EXPECT_EQ(ReadFile(path), "fax");
    }
    // Nothing went anywhere else.
    EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{std::string(folderLength, 'd')});
  }
}

TEST(FileStripModuleFolder, StripsTheProgramFolderWithoutCase) {
  const std::string folder = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
  const std::string inside = folder + "tools/docraster.so";
  EXPECT_STREQ(FileStripModuleFolder(inside.c_str()), "tools/docraster.so");
  std::string upper = inside;
  for (size_t i = 0; i < folder.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_STREQ(FileStripModuleFolder(upper.c_str()), "tools/docraster.so");
  const std::string outside = "/elsewhere/tools/docraster.so";
  EXPECT_EQ(FileStripModuleFolder(outside.c_str()), outside.c_str());
  // The folder without its separator is not the folder.
  const std::string bare = folder.substr(0, folder.size() - 1);
  EXPECT_EQ(FileStripModuleFolder(bare.c_str()), bare.c_str());
}

// ---------------------------------------------------------------------------
// File times
// ---------------------------------------------------------------------------

FILETIME FileTimeOf(int64_t unixSeconds) {
  const uint64_t ticks = KIVO_FILETIME_UNIX_EPOCH + static_cast<uint64_t>(unixSeconds * 10000000);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(FileTimeToSeconds, ConvertsWithoutZoneChange) {
  struct Case {
    int64_t unixSeconds;
    uint32_t expected;
  } cases[] = {
      {0, 0u}, {1, 1u}, {1709647629, 1709647629u}, {0x7FFFFFFF, 0x7FFFFFFFu},
      {0x100000000ll + 5, 5u},  // the low 32 bits only
      {-1, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileTimeToSeconds(FileTimeOf(c.unixSeconds)), c.expected) << c.unixSeconds;
  }
  // Parts of a second are dropped.
  FILETIME ft = FileTimeOf(100);
  ft.dwLowDateTime += 9999999;
  EXPECT_EQ(FileTimeToSeconds(ft), 100u);
}

void SetModifiedTime(const std::string& path, time_t utc) {
  timespec times[2] = {{utc, 0}, {utc, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileGetModifiedTime, LocalSecondsOfTheLastWrite) {
  // Shifted by the offset of the present moment, as TimeUtcToLocal shifts
  // the current time: a winter file and a summer file move by the same
  // amount, so the age of a file is the plain difference of the two values
  // even across a change of summer time.
  const std::string dir = FreshDir();
  const std::string path = dir + "/f";
  WriteFile(path, "x");
  for (int32_t utc : {1705320000,     // 2024-01-15 12:00:00 UTC
                      1721044800}) {  // 2024-07-15 12:00:00 UTC
    SCOPED_TRACE(utc);
    SetModifiedTime(path, utc);
    int32_t offset;
    uint32_t seconds;
    do {  // the offset may change between the two reads twice a year
      offset = TimeGetUtcOffset();
      seconds = FileGetModifiedTime(path.c_str());
    } while (offset != TimeGetUtcOffset());
    EXPECT_EQ(seconds, static_cast<uint32_t>(utc + offset));
    EXPECT_EQ(seconds, static_cast<uint32_t>(TimeUtcToLocal(utc)));
  }
  EXPECT_EQ(FileGetModifiedTime((dir + "/missing").c_str()), 0u);
}

// Another process that writes path ("held") and keeps it open under the
// writer's exclusive lock until Release.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : dir_(FreshDir("holder")), thread_([this, path] {
          result_ = kivotest::RunProgram(kivotest::TestBinDir() + "/fileutil_helper",
                                         {path, dir_ + "/ready", dir_ + "/release"},
                                         kivotest::BaseEnvironment(), "", 60);
        }) {
    for (int i = 0; i < 3000 && !kivotest::PathExists(dir_ + "/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~HeldFile() { Release(); }
  bool Holding() const { return kivotest::PathExists(dir_ + "/ready"); }
  int Release() {
    if (thread_.joinable()) {
      WriteFile(dir_ + "/release", "");
      thread_.join();
    }
    return result_.exitCode;
  }

 private:
  std::string dir_;
  kivotest::ProgramResult result_;
  std::thread thread_;
};

TEST(FileWriteAll, WaitsForAnotherWriter) {
  const std::string path = FreshDir() + "/shared.pdf";
  HeldFile held(path);
  ASSERT_TRUE(held.Holding());
  std::atomic<int> result{-1};
  std::thread writer([&] { result = FileWriteAll(path.c_str(), "mine", 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -1);  // still waiting for the other writer's lock
  EXPECT_EQ(ReadFile(path), "held");
  EXPECT_EQ(held.Release(), 0);
  writer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(ReadFile(path), "mine");
}

TEST(FileGetModifiedTime, FileHeldByAnotherWriterGivesZero) {
  const std::string path = FreshDir() + "/held.tif";
  HeldFile held(path);
  ASSERT_TRUE(held.Holding());
  EXPECT_EQ(FileGetModifiedTime(path.c_str()), 0u);
  // The probe took nothing: the holder still has the file to itself.
  EXPECT_EQ(FileGetModifiedTime(path.c_str()), 0u);
  EXPECT_EQ(held.Release(), 0);
  EXPECT_EQ(ReadFile(path), "held");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(FileGetModifiedTime(path.c_str()),
            static_cast<uint32_t>(TimeUtcToLocal(static_cast<int32_t>(st.st_mtime))));
}

// ---------------------------------------------------------------------------
// Small tools
// ---------------------------------------------------------------------------

TEST(HexDigitValue, DigitsAndEverythingElse) {
  struct Case {
    int c;
    int value;
  } cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'g', -1}, {'G', -1}, {' ', -1}, {0, -1},
      {0xE4, -1}, {-1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << c.c;
}

TEST(WaitForFlag, SeesAnotherThreadsStore) {
  int32_t flag = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
  });
  EXPECT_EQ(WaitForFlag(&flag, 1, 10000), 1);
  setter.join();

  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    __atomic_store_n(&flag, 0, __ATOMIC_RELEASE);
  });
  EXPECT_EQ(WaitForFlag(&flag, 0, 10000), 1);
  clearer.join();
}

TEST(WaitForFlag, TimeOutAndStateAlreadyReached) {
  int32_t flag = 0;
  EXPECT_EQ(WaitForFlag(&flag, 0, 0), 1);
  EXPECT_EQ(WaitForFlag(&flag, 1, 0), 0);
  EXPECT_EQ(WaitForFlag(&flag, 1, 30), 0);
  flag = -5;
  EXPECT_EQ(WaitForFlag(&flag, 1, 0), 1);
}

TEST(MemFillRandom, SameSecondSameBytes) {
  unsigned char a[64], b[64];
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int32_t before = TimeNow();
    EXPECT_EQ(MemFillRandom(a, sizeof a), a);
    MemFillRandom(b, sizeof b);
    if (TimeNow() != before) continue;  // a second boundary fell between
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    // Not a constant fill.
    bool varied = false;
    for (unsigned char byte : a) varied = varied || byte != a[0];
    EXPECT_TRUE(varied);
    return;
  }
  FAIL() << "no two calls within one second";
}

}  // namespace
