// The library loader and the unique temporary names: which files may be
// loaded, that the handle is the load address, that only the module's own
// exports are found, load counts and real unloading, and that a file swapped
// under the name while it is loaded can never be the one that runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "testsupport.h"
#include "winerror.h"
#include "winlibrary.h"
#include "winmodule.h"
#include "wintrust.h"

namespace {

using kivotest::FreshDir;
using kivotest::TestBinDir;

std::string Fake(const std::string& name) { return TestBinDir() + "/" + name + ".so"; }

typedef int (*IntCall)(void);

int CallInt(HMODULE module, const char* name) {
  FARPROC f = GetProcAddress(module, name);
  if (!f) return -1;
  return reinterpret_cast<IntCall>(f)();
}

TEST(LoadLibrary, HandleIsTheLoadAddressAndFindsOwnExports) {
  HMODULE module = LoadLibraryA(Fake("fake_tts").c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  FARPROC audiotype = GetProcAddress(module, "TtsAudiotype");
  ASSERT_NE(audiotype, nullptr);
  EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<void*>(audiotype)), module);
  EXPECT_EQ(reinterpret_cast<IntCall>(audiotype)(), 0x0108);

  // malloc is found through the library's own dependencies by the dynamic
  // loader, but it is no export of this module.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Hidden functions of the library are not exports either.
  EXPECT_EQ(GetProcAddress(module, "LogLine"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(LoadLibrary, CountsLoadsAndUnloadsOnTheLast) {
  const std::string path = Fake("fake_tts_padded");
  HMODULE first = LoadLibraryA(path.c_str());
  ASSERT_NE(first, nullptr);
  HMODULE second = LoadLibraryA(path.c_str());
  EXPECT_EQ(second, first);
  FARPROC f = GetProcAddress(first, "TtsAudiotype");
  ASSERT_NE(f, nullptr);

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(CallInt(first, "TtsAudiotype"), 0x0110);  // still loaded once
  EXPECT_TRUE(FreeLibrary(first));
  // Gone from the address space, and the handle is dead.
  EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<void*>(f)), nullptr);
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(first, "TtsAudiotype"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A handle LoadLibraryA never gave out, such as the program's own.
  HMODULE program = PlatformModuleFromAddress(reinterpret_cast<void*>(&Fake));
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(GetProcAddress(program, "main"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(LoadLibrary, FollowsALinkToAnAcceptableFile) {
  const std::string dir = FreshDir();
  const std::string link = dir + "/adapter.so";
  ASSERT_EQ(symlink(Fake("fake_tts").c_str(), link.c_str()), 0);
  HMODULE module = LoadLibraryA(link.c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(CallInt(module, "TtsAudiotype"), 0x0108);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(LoadLibrary, RefusesWhatItMustNotRun) {
  const std::string dir = FreshDir();
  const std::string g = dir + "/group.so";
  kivotest::WriteFile(g, kivotest::ReadFile(Fake("fake_tts")));
  ASSERT_EQ(chmod(g.c_str(), 0775), 0);
  const std::string o = dir + "/other.so";
  kivotest::WriteFile(o, kivotest::ReadFile(Fake("fake_tts")));
  ASSERT_EQ(chmod(o.c_str(), 0757), 0);
  const std::string text = dir + "/text.so";
  kivotest::WriteFile(text, "not a library\n");
  const std::string fifo = dir + "/fifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  char home[4096];
  ASSERT_NE(getcwd(home, sizeof home), nullptr);
  ASSERT_EQ(chdir(TestBinDir().c_str()), 0);

  struct Case {
    std::string path;
    DWORD error;
  } cases[] = {
      {"fake_tts.so", ERROR_MOD_NOT_FOUND},  // relative, though the current folder has it
      {"./fake_tts.so", ERROR_MOD_NOT_FOUND},
      {"", ERROR_MOD_NOT_FOUND},
      {dir + "/missing.so", ERROR_MOD_NOT_FOUND},
      {dir + "/missing/x.so", ERROR_MOD_NOT_FOUND},
      {dir, ERROR_ACCESS_DENIED},   // a folder
      {fifo, ERROR_ACCESS_DENIED},  // refused at once, no wait for a writer
      {g, ERROR_ACCESS_DENIED},
      {o, ERROR_ACCESS_DENIED},
      {text, ERROR_BAD_EXE_FORMAT},
      {"/dev/null", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ASSERT_EQ(chdir(home), 0);
}

// Only root can give a file away. The test program is the installation
// here: an account running it loads the installation's libraries, never
// one of its own (which a request could have written for it).
TEST(LoadLibrary, LoadsOnlyFilesOfRootOrOfTheInstallationsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  const unsigned installation = PlatformInstallationOwner();
  ASSERT_NE(installation, 65534u);
  const std::string dir = FreshDir();
  const std::string foreign = dir + "/foreign.so";
  kivotest::WriteFile(foreign, kivotest::ReadFile(Fake("fake_tts")));
  ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const std::string events = dir + "/events.txt";
  kivotest::WriteFile(events, "");
  ASSERT_EQ(chown(events.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA(foreign.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Run as that account, the file is its own, and still not loaded.
  processtest::OpenTestDirToOthers open;
  const int status = kivotest::RunInChild([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    if (LoadLibraryA(foreign.c_str())) return 11;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 12;
    HMODULE installed = LoadLibraryA(Fake("fake_tts").c_str());
    if (!installed || CallInt(installed, "TtsAudiotype") != 0x0108) return 13;
    return FreeLibrary(installed) ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
  // Why, for the administrator: the file and the rule it breaks.
  const auto entries = eventtest::Parse(kivotest::ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "error");
  EXPECT_EQ(entries[0].user, eventtest::AccountName(65534));
  EXPECT_EQ(entries[0].text, "library " + foreign +
                                 " refused: owned by uid 65534, neither root nor the installation's "
                                 "owner (uid " + std::to_string(installation) + ")");
}

// Another thread swaps an acceptable file and a world-writable one under the
// name as fast as it can; whatever the loader accepts must be the file that
// passed the check. The two differ in what TtsAudiotype answers.
TEST(LoadLibrary, ASwappedFileIsNeverTheOneLoaded) {
  const std::string dir = FreshDir();
  const std::string safe = dir + "/safe.so";
  const std::string unsafe = dir + "/unsafe.so";
  const std::string name = dir + "/adapter.so";
  kivotest::WriteFile(safe, kivotest::ReadFile(Fake("fake_tts")));
  kivotest::WriteFile(unsafe, kivotest::ReadFile(Fake("fake_tts_padded")));
  ASSERT_EQ(chmod(safe.c_str(), 0755), 0);
  ASSERT_EQ(chmod(unsafe.c_str(), 0777), 0);
  ASSERT_EQ(link(safe.c_str(), name.c_str()), 0);

  int loaded = 0, refused = 0, wrong = 0;
  {
    kivotest::NameSwapper swapper(name, safe, unsafe);
    for (int i = 0; i < 200000 && (loaded < 300 || refused < 300); ++i) {
      HMODULE module = LoadLibraryA(name.c_str());
      if (!module) {
        ++refused;
        continue;
      }
      ++loaded;
      if (CallInt(module, "TtsAudiotype") != 0x0108) ++wrong;
      FreeLibrary(module);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

// Runs body in a child that ends through exit(), so that exit handlers and
// the teardown of loaded libraries run as in a program that returns.
int RunInExitingChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fakes tell apart being unloaded by their program from being torn down
// at exit while still loaded; the voiceintake tests rely on it.
TEST(LoadLibrary, FakeAdaptersTellUnloadFromExit) {
  const std::string log = FreshDir() + "/calls.log";
  ASSERT_EQ(setenv("FAKE_TTS_LOG", log.c_str(), 1), 0);
  const std::string path = Fake("fake_tts_initfail");
  EXPECT_EQ(RunInExitingChild([&] {
              HMODULE m = LoadLibraryA(path.c_str());
              return m && FreeLibrary(m) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(kivotest::ReadFile(log), "load\nunload\n");
  unlink(log.c_str());
  EXPECT_EQ(RunInExitingChild([&] {
              HMODULE m = LoadLibraryA(path.c_str());
              return m && CallInt(m, "TtsInit") == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(kivotest::ReadFile(log), "load\nTtsInit\nunload at exit\n");
  unsetenv("FAKE_TTS_LOG");
}

// ---- Temporary names ---------------------------------------------------------

TEST(TempFileName, CreatesANewEmptyPrivateFile) {
  const std::string dir = FreshDir();
  char a[MAX_PATH], b[MAX_PATH];
  const UINT na = GetTempFileNameA(dir.c_str(), "VM_", 0, a);
  const UINT nb = GetTempFileNameA((dir + "/").c_str(), "VM_xyz", 0, b);
  ASSERT_NE(na, 0u);
  ASSERT_NE(nb, 0u);
  EXPECT_NE(na, nb);
  for (const auto& [n, name] : {std::pair{na, std::string(a)}, std::pair{nb, std::string(b)}}) {
    char expected[MAX_PATH];
    snprintf(expected, sizeof expected, "%s/VM_%X.tmp", dir.c_str(), n);
    EXPECT_EQ(name, expected);
    EXPECT_LE(n, 0xFFFFu);
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(kivotest::ListDir(dir).size(), 2u);
}

TEST(TempFileName, AGivenNumberOnlyNamesTheFile) {
  const std::string dir = FreshDir();
  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA(dir.c_str(), "ab", 0x12345, name), 0x12345u);
  EXPECT_EQ(std::string(name), dir + "/ab2345.tmp");
  EXPECT_TRUE(kivotest::ListDir(dir).empty());
}

TEST(TempFileName, FailuresLeaveAnEmptyName) {
  const std::string dir = FreshDir();
  char name[MAX_PATH];
  // The longest possible name must fit: 259 characters with the NUL.
  std::string longest(MAX_PATH - 1 - 12, 'd');
  std::string tooLong(MAX_PATH - 12, 'd');
  strcpy(name, "old");
  EXPECT_EQ(GetTempFileNameA(("/" + tooLong.substr(1)).c_str(), "VM_", 7, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GetTempFileNameA(("/" + longest.substr(1)).c_str(), "VM_", 7, name), 7u);
  EXPECT_EQ(strlen(name), size_t(MAX_PATH - 1 - 3));  // "7" instead of four digits

  strcpy(name, "old");
  EXPECT_EQ(GetTempFileNameA((dir + "/missing").c_str(), "VM_", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_STREQ(name, "");
  strcpy(name, "old");
  EXPECT_EQ(GetTempFileNameA("", "VM_", 0, name), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GetTempFileNameA(dir.c_str(), "VM_", 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Names are taken by anything already there, links included, which are never
// followed; when all 65535 are taken there is none left.
TEST(TempFileName, NeverReusesOrFollowsATakenName) {
  const std::string dir = FreshDir();
  const std::string target = dir + "/target";
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[512];
    snprintf(name, sizeof name, "%s/VM_%X.tmp", dir.c_str(), n);
    if (n % 2) {
      ASSERT_EQ(symlink(target.c_str(), name), 0);
    } else {
      int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << name << " " << strerror(errno);
      close(fd);
    }
  }
  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA(dir.c_str(), "VM_", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(kivotest::PathExists(target));

  // One free number left: it is found, wherever the search starts.
  char last[512];
  snprintf(last, sizeof last, "%s/VM_%X.tmp", dir.c_str(), 0xBEEFu);
  ASSERT_EQ(unlink(last), 0);
  EXPECT_EQ(GetTempFileNameA(dir.c_str(), "VM_", 0, name), 0xBEEFu);
  EXPECT_STREQ(name, last);
}

}  // namespace
