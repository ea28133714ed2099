// Starting programs: command lines taken apart without a shell, bare names
// found only in fixed folders, what a started program inherits (nothing but
// the environment), waiting and reaping, the shell's detached start and its
// verbs, the owner rule of command files, and the reboot's refusal without
// the shutdown privilege (tried only in a child that has dropped it).
#include "winprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "otheraccount.h"
#include "processrecord.h"
#include "testsupport.h"
#include "winerror.h"
#include "winsync.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

using processtest::ArgsOf;
using processtest::FieldOf;
using processtest::WaitForFile;

// Path of the helper program; the tests give it commands such as record, which writes what it
// received to a file, and waitfor, which keeps it running until a file exists.
std::string Helper() { return processtest::ProcessHelper(); }

// Starts command and waits for it to end; the last error of a failed start
// in *error.
bool RunCommand(const std::string& command, DWORD* error = nullptr, const char* folder = nullptr) {
  // CreateProcessA takes a non-const char*, so the command is copied into a writable buffer and
  // NUL-terminated by hand.
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup;
  // GetStartupInfoA fills startup with this process's own start values, cb included.
  GetStartupInfoA(&startup);
  PROCESS_INFORMATION info;
  // Handle inheritance FALSE and no environment block are the only values accepted, as
  // FailuresTellWhy shows. When folder is given it becomes the child's working folder.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE,
                      nullptr, folder, &startup, &info)) {
    if (error) *error = GetLastError();
    return false;
  }
  // The wait is capped at 60 s. A timeout fails the expectation, but the handles are still closed
  // and true is returned, because the start itself succeeded.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// The helper writes down the arguments it got after its record path, so the list shows how the
// words after it were split.
TEST(CreateProcessA, CommandLinesAreTakenApartWithoutAShell) {
  struct Case {
    const char* words;
    std::vector<std::string> args;
  };
  // With a quote after them, two backslashes give one backslash and the quote opens a quoted part,
  // and three give one backslash and a literal quote. Backslashes with no quote after them stay as
  // they are, and "" inside quotes is one literal quote. Single quotes, $, ;, |, > and backticks
  // are plain characters.
  const Case kCases[] = {
      {"a b\t\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"say \"\"hi\"\" now\"", {"say \"hi\" now"}},
      {"a\\\\\"b c\"", {"a\\b c"}},          // two backslashes and a quote
      {"a\\\\\\\"b", {"a\\\"b"}},            // three backslashes and a quote
      {"a\\b\\\\c", {"a\\b\\\\c"}},          // backslashes without a quote
      {"\"\" x", {"", "x"}},
      {"'single quotes' stay", {"'single", "quotes'", "stay"}},
      {"$HOME;ls|cat>x `id`", {"$HOME;ls|cat>x", "`id`"}},
  };
  const std::string dir = FreshDir();
  int n = 0;
  for (const Case& c : kCases) {
    // Each case gets its own record file, numbered from 1, so one case's output is never read as
    // another's.
    const std::string out = dir + "/record" + std::to_string(++n);
    // Both the helper path and the output path are quoted, so spaces in the test folder can't
    // split them.
    ASSERT_TRUE(RunCommand("\"" + Helper() + "\" record \"" + out + "\" " + c.words)) << c.words;
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ(ArgsOf(ReadFile(out)), c.args) << c.words;
  }
  // The last case carries >x, and no file named x may have appeared in the test folder.
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

// The helper writes down its argv0, working folder, parent and session ids, where descriptors 0 to
// 2 lead, and which descriptors are open.
TEST(CreateProcessA, AProgramInheritsOnlyTheEnvironment) {
  const std::string dir = FreshDir();
  const std::string out = dir + "/record";
  // A descriptor left open for children by mistake must not reach one.
  const int open = ::open("/dev/zero", O_RDONLY);
  // The descriptor must be above 0, 1 and 2 so that it would show up in the child's fds list if it
  // were passed on.
  ASSERT_GE(open, 3);
  // The variable is set only around the start and removed right after it, so later tests don't see
  // it.
  setenv("KIVO_PROCESS_TEST", "inherited", 1);
  ASSERT_TRUE(RunCommand(Helper() + " record " + out, nullptr, dir.c_str()));
  unsetenv("KIVO_PROCESS_TEST");
  close(open);
  ASSERT_TRUE(WaitForFile(out));
  const std::string record = ReadFile(out);
  EXPECT_EQ(FieldOf(record, "argv0"), Helper());
  EXPECT_EQ(FieldOf(record, "cwd"), dir);
  // The parent and session are this process's own, because a CreateProcessA child is a direct
  // child, unlike the ShellExecuteA start further down.
  EXPECT_EQ(FieldOf(record, "ppid"), std::to_string(getpid()));
  EXPECT_EQ(FieldOf(record, "sid"), std::to_string(getsid(0)));
  // The standard descriptors lead to /dev/null, and fds lists only 0, 1 and 2, so the /dev/zero
  // descriptor opened above did not reach the child.
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(FieldOf(record, fd), "/dev/null") << fd;
  EXPECT_EQ(FieldOf(record, "fds"), "0,1,2");
}

TEST(CreateProcessA, BareNamesAreFoundInFixedFoldersOnly) {
  // A PATH that a request could set never decides which program runs.
  const std::string dir = FreshDir();
  const std::string fake = dir + "/bin";
  fs::create_directory(fake);
  // A fake touch is put first, and alone, on PATH. If it were chosen it would leave fake-ran
  // behind.
  WriteFile(fake + "/touch", "#!/bin/sh\necho fake > " + dir + "/fake-ran\n");
  chmod((fake + "/touch").c_str(), 0755);
  // PATH is saved here and restored before any ASSERT can leave the test.
  const std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", fake.c_str(), 1);
  // The bare name touch must come from a fixed system folder, so made appears and fake-ran does
  // not.
  const bool started = RunCommand("touch " + dir + "/made");
  DWORD error = 0;
  // A bare name that no fixed folder holds fails to start, and the last error is
  // ERROR_FILE_NOT_FOUND.
  const bool unknown = RunCommand("kivo-no-such-program-here", &error);
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_TRUE(fs::exists(dir + "/made"));
  EXPECT_FALSE(fs::exists(dir + "/fake-ran"));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST(CreateProcessA, FailuresTellWhy) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/plain.txt", "no program");
  // 64 identical bytes in an executable file. The loader is expected to reject them with
  // ERROR_BAD_EXE_FORMAT.
  WriteFile(dir + "/garbage", std::string(64, '\x7f'));
  chmod((dir + "/garbage").c_str(), 0755);
  struct Case {
    std::string command;
    const char* folder;
    DWORD error;
  };
  // Each failure has its own error: a missing file, a missing folder on the way to it, a file that
  // isn't executable, a folder, unknown content, a working folder that doesn't exist, and an empty
  // command line.
  const Case kCases[] = {
      {dir + "/missing", nullptr, ERROR_FILE_NOT_FOUND},
      {dir + "/no-folder/prog", nullptr, ERROR_PATH_NOT_FOUND},
      {dir + "/plain.txt", nullptr, ERROR_ACCESS_DENIED},
      {dir, nullptr, ERROR_ACCESS_DENIED},
      {dir + "/garbage", nullptr, ERROR_BAD_EXE_FORMAT},
      {Helper() + " record x", "/no/such/folder", ERROR_DIRECTORY},
      {"", nullptr, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    DWORD error = 0;
    EXPECT_FALSE(RunCommand(c.command, &error, c.folder)) << c.command;
    EXPECT_EQ(error, c.error) << c.command;
  }
  // Only what the system's callers pass is offered.
  char line[] = "/bin/true";
  PROCESS_INFORMATION info;
  // Handle inheritance TRUE is refused even though the command line is valid.
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, nullptr,
                              &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A non-null environment block is refused as well.
  char env[] = "A=1\0";
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, env, nullptr, nullptr,
                              &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// With an application name, the program that runs comes from that name, while the command line is
// passed on as it is. Its first word, own-name, becomes argv0 and x the only argument.
TEST(CreateProcessA, ApplicationNameAndArguments) {
  const std::string out = FreshDir() + "/record";
  std::string args = "own-name record " + out + " x";
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  // GetStartupInfoA sets cb to the size of the structure.
  EXPECT_EQ(startup.cb, sizeof startup);
  PROCESS_INFORMATION info;
  ASSERT_TRUE(CreateProcessA(Helper().c_str(), args.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  ASSERT_TRUE(WaitForFile(out));
  const std::string record = ReadFile(out);
  EXPECT_EQ(FieldOf(record, "argv0"), "own-name");
  EXPECT_EQ(ArgsOf(record), std::vector<std::string>{"x"});
}

TEST(CreateProcessA, WaitingAndReaping) {
  const std::string flag = FreshDir() + "/go";
  std::string command = Helper() + " waitfor " + flag;
  PROCESS_INFORMATION info;
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  // While the helper waits for its flag, both a zero and a 50 ms timeout return WAIT_TIMEOUT.
  // After the flag exists the wait succeeds, and a later zero-timeout wait still reports the ended
  // process.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
  WriteFile(flag, "");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // A handle closed while its process runs: the process goes on, and once
  // it has ended a later call reaps it.
  const std::string flag2 = flag + "2";
  command = Helper() + " waitfor " + flag2;
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  // The /proc entry lasts as long as the process exists, zombie included, so its disappearance
  // shows the process was reaped.
  const std::string proc = "/proc/" + std::to_string(info.dwProcessId);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  ASSERT_TRUE(fs::exists(proc));
  WriteFile(flag2, "");
  bool gone = false;
  // The loop allows up to 600 rounds of 100 ms, about a minute. Each round starts and waits on
  // /bin/true, a later call that gets the chance to reap the earlier ended process.
  for (int i = 0; i < 600 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(RunCommand("/bin/true"));
    gone = !fs::exists(proc);
  }
  EXPECT_TRUE(gone) << "the ended process stays a zombie";
}

// ---------------------------------------------------------------------------
// The shell's start
// ---------------------------------------------------------------------------

intptr_t Shell(const char* verb, const std::string& file, const std::string& parameters,
               const char* folder = nullptr) {
  // ShellExecuteA returns a code in a handle type: above 32 means success, and 32 or less is one
  // of the SE_ERR values. The cast to intptr_t lets the tests compare numbers.
  return reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, verb, file.c_str(), parameters.c_str(), folder, SW_SHOWNORMAL));
}

TEST(ShellExecuteA, StartsADetachedProgram) {
  const std::string dir = FreshDir();
  const std::string out = dir + "/record";
  // The parameters are split like a command line, so the quoted two words stay one argument.
  EXPECT_GT(Shell("open", Helper(), "record \"" + out + "\" \"two words\" last", dir.c_str()), 32);
  // A successful start leaves the last error at ERROR_SUCCESS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForFile(out));
  const std::string record = ReadFile(out);
  EXPECT_EQ(FieldOf(record, "argv0"), Helper());
  EXPECT_EQ(ArgsOf(record), (std::vector<std::string>{"two words", "last"}));
  EXPECT_EQ(FieldOf(record, "cwd"), dir);
  // A different parent and a different session show that the program was started detached, not as
  // a direct child of this process.
  EXPECT_NE(FieldOf(record, "ppid"), std::to_string(getpid()));
  EXPECT_NE(FieldOf(record, "sid"), std::to_string(getsid(0)));
  EXPECT_EQ(FieldOf(record, "fds"), "0,1,2");
}

TEST(ShellExecuteA, VerbsAndFailures) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/letter.txt", "a document");
  // A document with no association can't be opened, and the print verb has no association for the
  // helper either.
  EXPECT_EQ(Shell("open", dir + "/letter.txt", ""), SE_ERR_NOASSOC);
  EXPECT_EQ(GetLastError(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(Shell("print", Helper(), ""), SE_ERR_NOASSOC);
  EXPECT_EQ(Shell("open", dir + "/missing", ""), SE_ERR_FNF);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Shell("open", dir + "/no/prog", ""), SE_ERR_PNF);
  // A missing working folder gives SE_ERR_PNF, the same code as a missing folder in the file's
  // path.
  EXPECT_EQ(Shell("open", Helper(), "record x", "/no/such/folder"), SE_ERR_PNF);

  // Higher rights: passed on by root, refused to anyone else.
  const std::string out = dir + "/as-root";
  EXPECT_GT(Shell("runas", Helper(), "record " + out), 32);
  EXPECT_TRUE(WaitForFile(out));
  // The lambda runs in a child, and its return value comes back as rc. The group is dropped before
  // the user because setresgid is no longer allowed once the user id is gone. 2 means the drop
  // failed, 10 that runas wasn't refused, and 11 a wrong last error.
  const int rc = RunInChild([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
    if (Shell("runas", Helper(), "record " + dir + "/as-nobody") != SE_ERR_ACCESSDENIED) return 10;
    return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
  // The refused start must not have run the helper at all.
  EXPECT_FALSE(fs::exists(dir + "/as-nobody"));
}

TEST(IsUserAnAdmin, RootOnly) {
  // IsUserAnAdmin follows the effective user id: it is true exactly when that id is 0. The child
  // checks again after switching to 65534.
  EXPECT_EQ(IsUserAnAdmin(), geteuid() == 0);
  const int rc = RunInChild([] {
    if (setresuid(65534, 65534, 65534) != 0) return 2;
    return IsUserAnAdmin() ? 10 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Command files
// ---------------------------------------------------------------------------

TEST(PlatformOpenCommandFile, OnlyFilesNobodyElseCanChange) {
  // A command file opens only if its owner is the effective user and neither group nor others may
  // write it. refused is 1 when such a rule blocks the file, and 0 when it opens or simply doesn't
  // exist.
  const std::string dir = FreshDir();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool opens;
  };
  const Case kCases[] = {
      {"own", 0644, geteuid(), true},       {"private", 0600, geteuid(), true},
      {"group-writable", 0664, geteuid(), false}, {"world-writable", 0646, geteuid(), false},
      {"foreign", 0644, 65534, false},
  };
  for (const Case& c : kCases) {
    const std::string path = dir + "/" + c.name;
    WriteFile(path, "0 true\n");
    chmod(path.c_str(), c.mode);
    if (c.owner != geteuid()) {
      // Giving the file to account 65534 needs chown to succeed, and the ASSERT ends the test if
      // it can't.
      ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    // refused starts at -1, so a call that never sets it fails the check.
    int refused = -1;
    FILE* f = PlatformOpenCommandFile(path.c_str(), &refused);
    EXPECT_EQ(f != nullptr, c.opens) << c.name;
    EXPECT_EQ(refused, c.opens ? 0 : 1) << c.name;
    if (f) {
      char line[16] = "";
      // The opened stream is at the start of the file and reads the written line back.
      EXPECT_TRUE(fgets(line, sizeof line, f));
      EXPECT_STREQ(line, "0 true\n");
      fclose(f);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
  }
  // A link is judged by the file it leads to.
  fs::create_symlink(dir + "/own", dir + "/link");
  // The link itself is judged through the file it leads to, own, which passes. The refused pointer
  // may be null.
  FILE* f = PlatformOpenCommandFile((dir + "/link").c_str(), nullptr);
  EXPECT_NE(f, nullptr);
  if (f) fclose(f);
  // A fifo of our own with mode 0600 passes the owner and mode rules, yet it is refused with
  // refused set to 1.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  int refused = 0;
  EXPECT_EQ(PlatformOpenCommandFile((dir + "/fifo").c_str(), &refused), nullptr);
  EXPECT_EQ(refused, 1);
  // A missing file is not a refusal: refused becomes 0 and the last error is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(PlatformOpenCommandFile((dir + "/missing").c_str(), &refused), nullptr);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Reboot
// ---------------------------------------------------------------------------

TEST(ExitWindowsEx, UnknownRequestsAreRefused) {
  // Zero, bits the function doesn't know, and EWX_REBOOT with an extra bit are each rejected with
  // ERROR_INVALID_PARAMETER.
  for (UINT flags : {0u, 0x1u, 0x8u, EWX_REBOOT | 0x100u}) {
    EXPECT_FALSE(ExitWindowsEx(flags, 0)) << flags;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << flags;
  }
}

TEST(ExitWindowsEx, RefusedWithoutTheShutdownPrivilege) {
  // The child drops the shutdown privilege for good before asking, so even an accepted call would
  // lack the right to reboot. 2 means the drop failed and 10 that the call returned success.
  const int rc = RunInChild([] {
    if (!processtest::DropShutdownPrivilegeForGood()) return 2;
    if (ExitWindowsEx(EWX_REBOOT | EWX_FORCEIFHUNG, 0)) return 10;
    return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
