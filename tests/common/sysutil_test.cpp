// Tests of module paths, data folders, error texts and version resources.
// Data-folder tests that need a setting of their own run in a child
// process, so the settings of this process stay as the test main made them.
#include "sysutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "log.h"
#include "testsupport.h"
#include "winerror.h"
#include "winmodule.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;

namespace {

// Reads the link the kernel keeps for the running program, so expectations come from the real
// executable path and not from argv or the current folder.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

TEST(SysGetModuleFolder, ProgramFolderWithSeparator) {
  char folder[260];
  char name[260];
  // A null module asks about the running program itself, as the comparison with SelfPath below
  // shows; both calls return 1 on success.
  ASSERT_EQ(SysGetModuleFolder(nullptr, folder, sizeof folder), 1);
  ASSERT_EQ(SysGetModuleName(nullptr, name, sizeof name), 1);
  const fs::path self = SelfPath();
  // The folder keeps its trailing slash, so folder plus name gives the full path, which the helper
  // program relies on.
  EXPECT_EQ(std::string(folder), self.parent_path().string() + "/");
  EXPECT_EQ(std::string(name), self.filename().string());
}

TEST(SysGetModuleFolder, LoadedLibrary) {
  // Any address inside a shared library names that library.
  HMODULE library = PlatformModuleFromAddress(reinterpret_cast<const void*>(&std::set_terminate));
  ASSERT_NE(library, nullptr);
  char folder[260];
  char name[260];
  ASSERT_EQ(SysGetModuleFolder(library, folder, sizeof folder), 1);
  ASSERT_EQ(SysGetModuleName(library, name, sizeof name), 1);
  EXPECT_TRUE(std::string(name).starts_with("libstdc++")) << name;
  // The trailing separator holds for a loaded library as well as for the program.
  EXPECT_EQ(folder[strlen(folder) - 1], '/');
  EXPECT_TRUE(fs::exists(std::string(folder) + name));
}

TEST(SysGetModuleFolder, CutNameGivesEmptyTextAndZero) {
  // A name cut by the buffer would name some other folder.
  const std::string self = SelfPath();
  // Even the path's own length fails while one byte more succeeds: the buffer must hold the whole
  // program path and its terminator, not just the folder part. A 20-character path fails at 20 and
  // passes at 21.
  for (uint32_t size : {1u, 5u, static_cast<uint32_t>(self.size())}) {
    char folder[260];
    // The 'Q' fill shows that a failing call writes the terminator itself instead of leaving old
    // bytes behind.
    memset(folder, 'Q', sizeof folder);
    EXPECT_EQ(SysGetModuleFolder(nullptr, folder, size), 0) << size;
    EXPECT_EQ(folder[0], '\0') << size;
  }
  char folder[260];
  EXPECT_EQ(SysGetModuleFolder(nullptr, folder, static_cast<uint32_t>(self.size()) + 1), 1);
}

TEST(SysGetModuleName, ShortBufferCutsTheName) {
  char name[6];
  // Unlike the folder, the name is cut to fit: a 6-byte buffer gets the first five characters and
  // a terminator, and the call still returns 1.
  ASSERT_EQ(SysGetModuleName(nullptr, name, sizeof name), 1);
  EXPECT_EQ(std::string(name), fs::path(SelfPath()).filename().string().substr(0, 5));
}

TEST(SysGetModuleFolder, HelperInDottedFolderKnowsItselfAndItsVersion) {
  // The dot in the folder name checks that folder and name are split at the last separator, not at
  // a dot.
  const std::string dir = FreshDir() + "/in.old";
  fs::create_directory(dir);
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/sysutil_helper", dir);
  // The copy runs as a program of its own with the base environment; its three lines are the
  // folder, the name and the four version words in hex.
  const auto result = kivotest::RunProgram(helper, {}, kivotest::BaseEnvironment());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, dir + "/\nsysutil_helper\n00030000 00190021 00030001 00000007\n");
}

// ---------------------------------------------------------------------------
// Data folders
// ---------------------------------------------------------------------------

std::string CommonBox() { return std::string(getenv("KIVO_COMMON_APPDATA")) + "/KIVOBOX/"; }
std::string UserBox() { return std::string(getenv("KIVO_APPDATA")) + "/KIVOBOX/"; }

TEST(SysGetDataFolder, ModesPickTheFolder) {
  struct Case {
    int mode;
    bool perUser;
  } cases[] = {{1, false}, {2, true}, {3, false}, {4, false}, {7, false}, {-1, false}};
  for (const Case& c : cases) {
    // Prefilled so that a wrong answer shows known text rather than stack garbage.
    char folder[260] = "untouched";
    ASSERT_EQ(SysGetDataFolder(folder, sizeof folder, c.mode), 1) << c.mode;
    EXPECT_EQ(std::string(folder), c.perUser ? UserBox() : CommonBox()) << c.mode;
    EXPECT_TRUE(fs::is_directory(folder)) << c.mode;
    // A second call finds the folder there and answers the same.
    char again[260];
    ASSERT_EQ(SysGetDataFolder(again, sizeof again, c.mode), 1) << c.mode;
    EXPECT_STREQ(again, folder);
  }
}

TEST(SysGetDataFolder, ModeZeroFollowsTheLogMode) {
  const int rc = kivotest::RunInChild([] {
    char folder[260];
    // Mode 0 reads the current log mode: before LogSetMode(2) it gives the common folder, after it
    // the per-user one. The return codes tell which step failed.
    if (!SysGetDataFolder(folder, sizeof folder, 0) || CommonBox() != folder) return 10;
    LogSetMode(2);
    if (!SysGetDataFolder(folder, sizeof folder, 0) || UserBox() != folder) return 11;
    // The all-users folder whatever the log mode.
    if (!SysGetCommonDataFolder(folder, sizeof folder) || CommonBox() != folder) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysGetDataFolder, AllUsersFolderIsGroupShared) {
  const std::string base = FreshDir();
  const int rc = kivotest::RunInChild([&] {
    // Points the common folder at a fresh directory, so the child creates KIVOBOX there and the
    // parent can read its mode bits afterwards.
    setenv("KIVO_COMMON_APPDATA", base.c_str(), 1);
    char folder[260];
    return SysGetCommonDataFolder(folder, sizeof folder) == 1 ? 0 : 10;
  });
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat((base + "/KIVOBOX").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 07777 drops the file-type bits; 03775 is setgid and sticky on top of rwxrwxr-x,
  // so group members may write and new entries take the folder's group.
  EXPECT_EQ(st.st_mode & 07777, 03775u);
}

TEST(SysGetDataFolder, ShortBufferCutsThePath) {
  char folder[12];
  memset(folder, 'Q', sizeof folder);
  // A 12-byte buffer gets the first 11 characters and the terminator, and the call still returns 1
  // although the path is cut, unlike SysGetModuleFolder.
  ASSERT_EQ(SysGetDataFolder(folder, sizeof folder, 1), 1);
  EXPECT_EQ(std::string(folder), CommonBox().substr(0, 11));
}

TEST(SysGetDataFolder, FailuresLeaveTheBufferAlone) {
  char folder[260] = "untouched";
  // A null buffer or a zero size fails before anything is written.
  EXPECT_EQ(SysGetDataFolder(nullptr, 260, 1), 0);
  EXPECT_EQ(SysGetDataFolder(folder, 0, 1), 0);
  EXPECT_STREQ(folder, "untouched");

  const std::string dir = FreshDir();
  kivotest::WriteFile(dir + "/file", "");
  // A path below a plain file cannot be created, and a relative setting yields 0 as well; both
  // functions must then leave the buffer as it was.
  for (const std::string& setting : {dir + "/file/below", std::string("relative/path")}) {
    const int rc = kivotest::RunInChild([&] {
      setenv("KIVO_COMMON_APPDATA", setting.c_str(), 1);
      char buffer[260] = "untouched";
      if (SysGetDataFolder(buffer, sizeof buffer, 1) != 0) return 10;
      if (SysGetCommonDataFolder(buffer, sizeof buffer) != 0) return 11;
      return strcmp(buffer, "untouched") == 0 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0) << setting;
  }
}

// ---------------------------------------------------------------------------
// Error texts and version resources
// ---------------------------------------------------------------------------

TEST(SysGetErrorText, TrimmedSystemText) {
  char text[256];
  memset(text, 'G', sizeof text);
  // The exact match means no trailing line break remains; the pointer returned is the caller's
  // buffer.
  ASSERT_EQ(SysGetErrorText(ERROR_ACCESS_DENIED, text, sizeof text), text);
  EXPECT_STREQ(text, "Access is denied.");
  SysGetErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
  EXPECT_STREQ(text, "The system cannot find the file specified.");
}

TEST(SysGetErrorText, NoTextGivesEmptyBuffer) {
  // Callers pass fresh buffers: garbage must not come back as a text.
  for (uint32_t code : {0x12345u, 0x80000000u, 0xFFFFFFFFu}) {
    char text[256];
    memset(text, 'G', sizeof text);
    ASSERT_EQ(SysGetErrorText(code, text, sizeof text), text);
    EXPECT_STREQ(text, "") << code;
  }
  // A buffer too small for the text stays empty as well.
  char small[4];
  memset(small, 'G', sizeof small);
  // "Access is denied." needs 18 bytes; in 4 bytes it is not cut but left empty, unlike the module
  // name.
  SysGetErrorText(ERROR_ACCESS_DENIED, small, sizeof small);
  EXPECT_STREQ(small, "");
  // Without a buffer the call returns null.
  EXPECT_EQ(SysGetErrorText(ERROR_ACCESS_DENIED, nullptr, 10), nullptr);
}

TEST(SysGetFileVersion, FilesWithoutVersionLeaveOutputsAlone) {
  const std::string dir = FreshDir();
  kivotest::WriteFile(dir + "/text", "not a program");
  // The test program carries no version resource, unlike the helper; a plain text file and a
  // missing file also give 0.
  for (const std::string& path : {SelfPath(), dir + "/text", dir + "/missing"}) {
    // Distinct starting values show that each of the four outputs stays unwritten on failure, not
    // only the first.
    uint32_t fileMS = 11, productMS = 22, fileLS = 33, productLS = 44;
    EXPECT_EQ(SysGetFileVersion(path.c_str(), &fileMS, &productMS), 0) << path;
    EXPECT_EQ(SysGetFileVersionEx(path.c_str(), &fileMS, &fileLS, &productMS, &productLS), 0);
    EXPECT_EQ(fileMS, 11u);
    EXPECT_EQ(productMS, 22u);
    EXPECT_EQ(fileLS, 33u);
    EXPECT_EQ(productLS, 44u);
  }
}

TEST(SysGetFileVersion, HalvesAndNullPointers) {
  // The helper built beside the tests is the file that carries a version resource.
  const std::string helper = kivotest::TestBinDir() + "/sysutil_helper";
  uint32_t fileMS = 0, productMS = 0;
  ASSERT_EQ(SysGetFileVersion(helper.c_str(), &fileMS, &productMS), 1);
  EXPECT_EQ(fileMS, 0x00030000u);     // 3.0
  EXPECT_EQ(productMS, 0x00030001u);  // 3.1
  uint32_t fileLS = 0, productLS = 0;
  // Null pointers skip those outputs, so a caller may ask for only the low halves.
  ASSERT_EQ(SysGetFileVersionEx(helper.c_str(), nullptr, &fileLS, nullptr, &productLS), 1);
  EXPECT_EQ(fileLS, 0x00190021u);     // 25.33
  EXPECT_EQ(productLS, 0x00000007u);  // 0.7
  // With both outputs null the call still reports that the file has a version.
  EXPECT_EQ(SysGetFileVersion(helper.c_str(), nullptr, nullptr), 1);
}

}  // namespace
