// System descriptions and the small system services: the processor and
// system descriptions from chosen cpuinfo and os-release files, the user
// line, the three outputs of a description, timed lock attempts, the load
// sampler, the working set, the time-zone bias, the reboot's refusal
// without the privilege, and the optional system functions both missing
// (as they are here) and present as stand-ins. Cases whose first-use state
// or log must start fresh run in a child.
#include "sysutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "../platform/otheraccount.h"
#include "logcapture.h"
#include "testsupport.h"
#include "winerror.h"
#include "winreg.h"
#include "winsync.h"
#include "winsysinfo.h"

using kivotest::FreshDir;
using kivotest::RunInChild;
using kivotest::WriteFile;
using logtest::Logged;
using logtest::RunLogged;

namespace {

std::string Virtualized() { return SysIsVirtualized() ? " (virtualized)" : ""; }

std::string Cpuinfo(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: X\n";
    if (names[i] != "-") text += "model name\t: " + names[i] + "\n";
    text += "\n";
  }
  return text;
}

// What a description wrote to a stream, to the log and into a text buffer.
struct Outputs {
  std::string stream;
  std::vector<std::string> log;
  std::string text;
};

// Runs describe in a child twice, once with a stream and once without, with
// the given sources of the system keys.
Outputs Describe(void (*describe)(FILE*, char*, uint32_t), const std::string& cpuinfo,
                 const std::string& osRelease) {
  const std::string dir = FreshDir("sources");
  const std::string streamFile = dir + "/stream";
  const std::string textFile = dir + "/text";
  if (cpuinfo != "<none>") WriteFile(dir + "/cpuinfo", cpuinfo);
  if (osRelease != "<none>") WriteFile(dir + "/os-release", osRelease);
  const Logged logged = RunLogged([&] {
    PlatformRegistrySetSystemSources((dir + "/cpuinfo").c_str(), (dir + "/os-release").c_str());
    FILE* stream = fopen(streamFile.c_str(), "w");
    if (!stream) return 2;
    char text[200] = "untouched";
    describe(stream, nullptr, 0);
    fclose(stream);
    describe(nullptr, text, sizeof text);
    WriteFile(textFile, text);
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  return Outputs{kivotest::ReadFile(streamFile), logged.messages, kivotest::ReadFile(textFile)};
}

TEST(SysDescribeCpu, CountAndNameOfTheLastProcessor) {
  struct Case {
    std::vector<std::string> names;
    std::string description;  // without the hypervisor's note
  };
  std::vector<std::string> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("P" + std::to_string(i));
  const std::string longName(200, 'L');
  const Case kCases[] = {
      {{"Only One"}, "CPU: Only One"},
      {{"A", "B", "C", "  Name   of   three  "}, "CPU: 4 x Name of three"},
      {seventy, "CPU: 64 x P63"},
      // The processor that ends the count exists without a name: the name
      // read last is emptied by the failed read.
      {{"A", "B", "-", "D"}, "CPU: 2 x "},
  };
  for (const Case& c : kCases) {
    const Outputs out = Describe(SysDescribeCpu, Cpuinfo(c.names), "<none>");
    const std::string expected = c.description + Virtualized();
    EXPECT_EQ(out.stream, expected + "\n");
    EXPECT_EQ(out.log, std::vector<std::string>{expected});
    EXPECT_EQ(out.text, expected);
  }
  // A name longer than the buffers is cut, never dropped.
  const Outputs out = Describe(SysDescribeCpu, Cpuinfo({longName}), "<none>");
  EXPECT_EQ(out.text, ("CPU: " + longName).substr(0, 127));
}

TEST(SysDescribeCpu, NoProcessorKeysWriteNothing) {
  const Outputs out = Describe(SysDescribeCpu, "<none>", "<none>");
  EXPECT_EQ(out.stream, "");
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(out.text, "untouched");
}

TEST(SysDescribeOs, ProductNameAndKernel) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const Outputs out =
      Describe(SysDescribeOs, "<none>", "PRETTY_NAME=\"  Debian GNU/Linux 12 (bookworm) \"\n");
  const std::string expected =
      std::string("Debian GNU/Linux 12 (bookworm) (Linux ") + u.release + ")";
  EXPECT_EQ(out.stream, expected + "\n");
  EXPECT_EQ(out.log, std::vector<std::string>{"running on " + expected});
  EXPECT_EQ(out.text, expected);

  const Outputs none = Describe(SysDescribeOs, "<none>", "<none>");
  EXPECT_EQ(none.stream, "");
  EXPECT_TRUE(none.log.empty());
  EXPECT_EQ(none.text, "untouched");
}

TEST(SysDescribeUser, ComputerAndUser) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const std::string computer = std::string(host, strcspn(host, ".")).substr(0, 15);
  const std::string both = computer + "\\" + getpwuid(geteuid())->pw_name;
  const Outputs out = Describe(SysDescribeUser, "<none>", "<none>");
  EXPECT_EQ(out.stream, both + "\n");
  EXPECT_EQ(out.log, std::vector<std::string>{"logged in as " + both});
  EXPECT_EQ(out.text, "User: " + both);

  // An account without a name shows as "?".
  const int rc = RunInChild([&] {
    if (setresuid(54321, 54321, 54321) != 0) return 2;
    FILE* sink = fopen("/dev/null", "w");
    char line[200];
    SysDescribeUser(sink, line, sizeof line);
    fclose(sink);
    return std::string(line) == "User: " + computer + "\\?" ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysInfo, NamesVersionAndArchitecture) {
  char name[160];
  ASSERT_EQ(SysGetUserNameEx(name, sizeof name), 1);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const std::string both = std::string(host, strcspn(host, ".")).substr(0, 15) + "\\" +
                           getpwuid(geteuid())->pw_name;
  EXPECT_EQ(std::string(name), both);
  char16_t wide[160];
  ASSERT_EQ(SysGetUserNameExW(wide, 160), 1);
  EXPECT_EQ(std::u16string(wide), std::u16string(both.begin(), both.end()));
  EXPECT_EQ(SysGetUserNameEx(nullptr, 10), 0);
  EXPECT_EQ(SysGetUserNameEx(name, 0), 0);
  strcpy(name, "old");
  EXPECT_EQ(SysGetUserNameEx(name, 3), 0);
  EXPECT_EQ(name[0], '\0');

  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  unsigned major = 0, minor = 0;
  sscanf(u.release, "%u.%u", &major, &minor);
  EXPECT_EQ(SysGetWindowsVersion(), (major << 8) | minor);
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(SysGetProcessorArchitecture(), info.wProcessorArchitecture);
  if (std::string(u.machine) == "x86_64") {
    EXPECT_EQ(SysGetProcessorArchitecture(), PROCESSOR_ARCHITECTURE_AMD64);
  }
}

// ---------------------------------------------------------------------------
// Locks, load, memory, time zone, reboot
// ---------------------------------------------------------------------------

TEST(SysEnterLockTimed, GivesUpAfterTheTimeAndSaysWhere) {
  const Logged logged = RunLogged([] {
    static CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    if (SysEnterLockTimed(&lock, 0) != 1) return 10;  // free: at once
    LeaveCriticalSection(&lock);
    std::atomic<int> state{0};
    std::thread holder([&] {
      EnterCriticalSection(&lock);
      state = 1;
      while (state != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      LeaveCriticalSection(&lock);
    });
    while (state != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int result = 0;
    if (SysEnterLockTimed(&lock, 0) != 0) result = 11;
    if (SysEnterLockTimedAt(&lock, 0, ".\\fax", 42) != 0) result = 12;
    // The holder lets go after a quarter of a second; ten seconds are enough.
    state = 2;
    if (SysEnterLockTimed(&lock, 10) != 1) result = 13;
    else LeaveCriticalSection(&lock);
    holder.join();
    return result;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "system error: can't acquire semaphore after 0 seconds",
                                 "warning: forced to wait more than 0 seconds in module .\\fax, l.42",
                             }));
}

TEST(SysGetProcessCpuLoad, FirstCallZeroThenTheLoadSinceTheCallBefore) {
  const int rc = RunInChild([] {
    if (SysGetProcessCpuLoad() != 0) return 10;
    // Two threads busy for a while: more than one processor's worth shows
    // as the most the sampler gives.
    auto spin = [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
      volatile uint64_t n = 0;
      while (std::chrono::steady_clock::now() < until) n = n + 1;
    };
    std::thread other(spin);
    spin();
    other.join();
    const int busy = SysGetProcessCpuLoad();
    if (busy <= 0 || busy > 99) return 11;
    // Two busy threads keep at least half of one processor even on a loaded
    // machine; a load taken over all processors would read far lower.
    if (busy < 50) return 13;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int idle = SysGetProcessCpuLoad();
    if (idle < 0 || idle >= busy) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysGetWorkingSetSize, GrowsWithTouchedMemory) {
  const uint32_t before = SysGetWorkingSetSize();
  EXPECT_GT(before, 0u);
  const size_t bytes = 32u << 20;
  std::vector<char> block(bytes);
  for (size_t i = 0; i < bytes; i += 4096) block[i] = 1;
  EXPECT_GE(SysGetWorkingSetSize(), before + bytes * 9 / 10);
  EXPECT_EQ(block[8192], 1);
}

TEST(SysGetTimeZoneBias, MinutesFromLocalTimeToUtc) {
  const int rc = RunInChild([] {
    struct Zone {
      const char* tz;
      int bias;  // INT32_MIN: from the C library for now
    };
    const Zone kZones[] = {{"UTC", 0}, {"Asia/Kolkata", -330}, {"Europe/Berlin", INT32_MIN},
                           {"America/St_Johns", INT32_MIN}};
    int n = 0;
    for (const Zone& z : kZones) {
      ++n;
      setenv("TZ", z.tz, 1);
      tzset();
      int expected = z.bias;
      if (expected == INT32_MIN) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        expected = static_cast<int>(-local.tm_gmtoff / 60);
      }
      if (SysGetTimeZoneBias() != expected) return 10 + n;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysReboot, RefusedWithoutTheShutdownPrivilege) {
  const int rc = RunInChild([] {
    if (!processtest::DropShutdownPrivilegeForGood()) return 2;
    if (SysReboot() != 0) return 10;
    return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysIsElevated, RootOnly) {
  EXPECT_EQ(SysIsElevated(), geteuid() == 0 ? 1 : 0);
  const int rc = RunInChild([] {
    if (setresuid(65534, 65534, 65534) != 0) return 2;
    return SysIsElevated() == 0 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Desktop and optional system functions
// ---------------------------------------------------------------------------

TEST(SysDesktop, NoClipboardAndNoConsole) {
  EXPECT_EQ(SysCopyToClipboard("text"), 0);
  EXPECT_EQ(SysCopyToClipboard(nullptr), 0);
  FILE* before = stdout;
  EXPECT_EQ(SysSetConsole(1), 0);
  EXPECT_EQ(stdout, before);
  EXPECT_EQ(SysSetConsole(0), 0);
}

TEST(SysOptionalFunctions, MissingOnesGiveTheirResult) {
  const int rc = RunInChild([] {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (SysIsCompositionEnabled() != 0) return 10;
      if (SysSetWindowTheme(nullptr, u"x", nullptr) != static_cast<HRESULT>(0x80070005)) return 11;
      if (SysAllowWindowMessage(reinterpret_cast<HWND>(&n), 0x4A, 1) != 0) return 12;
      if (SysSetShutdownBlockReason(nullptr, "busy") != 0) return 13;
      if (SysSetShutdownBlockReason(nullptr, nullptr) != 0) return 14;
      if (SysGetSectionSize(reinterpret_cast<HANDLE>(&n)) != 0) return 15;
    }
    // Looked up once for the life of the process, except the section
    // query, which tries again every time.
    if (PlatformSystemLibraryLookups("Dwmapi.dll") != 1) return 20;
    if (PlatformSystemLibraryLookups("UxTheme.dll") != 1) return 21;
    if (PlatformSystemLibraryLookups("User32.dll") != 4) return 22;  // two calls, two names each
    if (PlatformSystemLibraryLookups("ntdll.dll") != 3) return 23;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysOptionalFunctions, ThreadsCallingFirstAtOnceLookUpOnce) {
  const int rc = RunInChild([] {
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (SysSetWindowTheme(nullptr, nullptr, nullptr) != static_cast<HRESULT>(0x80070005)) {
          ++wrong;
        }
        if (SysGetWorkingSetSize() == 0) ++wrong;
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    if (wrong != 0) return 10;
    if (PlatformSystemLibraryLookups("UxTheme.dll") != 1) return 11;
    return PlatformSystemLibraryLookups("psapi.dll") == 1 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

// Stand-ins for the functions of the systems that have them.
struct Calls {
  int filter = 0, filterEx = 0, create = 0, destroy = 0;
  HWND window = nullptr;
  UINT message = 0;
  DWORD action = 0;
  std::u16string reason;
};
Calls g_calls;

BOOL FakeFilter(UINT message, DWORD action) {
  ++g_calls.filter;
  g_calls.message = message;
  g_calls.action = action;
  return 7;
}
BOOL FakeFilterEx(HWND window, UINT message, DWORD action, void* extra) {
  ++g_calls.filterEx;
  g_calls.window = window;
  g_calls.message = message;
  g_calls.action = action;
  return extra ? 0 : 9;
}
BOOL FakeCreate(HWND window, const WCHAR* reason) {
  ++g_calls.create;
  g_calls.window = window;
  g_calls.reason = reason;
  return 1;
}
BOOL FakeDestroy(HWND window) {
  ++g_calls.destroy;
  g_calls.window = window;
  return 1;
}
HRESULT FakeCompositionOn(BOOL* on) {
  *on = TRUE;
  return S_OK;
}
HRESULT FakeCompositionFails(BOOL* on) {
  *on = TRUE;
  return E_FAIL;
}
HRESULT FakeTheme(HWND window, const WCHAR* app, const WCHAR* ids) {
  return window && app && !ids ? 0x1234 : E_FAIL;
}
LONG FakeSection(HANDLE section, int kind, void* info, ULONG length, ULONG*) {
  // The basic information: base address, attributes, then the 64-bit size.
  if (kind != 0 || length < 24) return -1;
  if (!section) return static_cast<LONG>(0xC0000008);  // an invalid handle
  const int64_t size = 0x123456789ABLL;
  memcpy(static_cast<char*>(info) + 16, &size, sizeof size);
  return 0;
}

template <typename F>
void Provide(const char* library, const char* name, F function) {
  PlatformSetSystemProc(library, name, reinterpret_cast<FARPROC>(function));
}

TEST(SysOptionalFunctions, PresentOnesAreCalledAsTheirSystemsHaveThem) {
  const int rc = RunInChild([] {
    Provide("User32.dll", "ChangeWindowMessageFilter", FakeFilter);
    Provide("User32.dll", "ChangeWindowMessageFilterEx", FakeFilterEx);
    Provide("User32.dll", "ShutdownBlockReasonCreate", FakeCreate);
    Provide("User32.dll", "ShutdownBlockReasonDestroy", FakeDestroy);
    Provide("Dwmapi.dll", "DwmIsCompositionEnabled", FakeCompositionOn);
    Provide("UxTheme.dll", "SetWindowTheme", FakeTheme);
    int w = 0;
    HWND window = reinterpret_cast<HWND>(&w);
    // A window takes its own filter; no window the process-wide one.
    if (SysAllowWindowMessage(window, 0x4A, 1) != 9 || g_calls.filterEx != 1 ||
        g_calls.window != window) {
      return 10;
    }
    if (SysAllowWindowMessage(nullptr, 0x233, 2) != 7 || g_calls.filter != 1 ||
        g_calls.message != 0x233 || g_calls.action != 2) {
      return 11;
    }
    // The reason is ISO 8859-1: 0xE4 is U+00E4.
    if (SysSetShutdownBlockReason(window, "Fax l\xE4uft") != 1 || g_calls.reason != u"Fax l\u00E4uft") {
      return 12;
    }
    const std::string longReason(300, 'r');
    if (SysSetShutdownBlockReason(window, longReason.c_str()) != 1 ||
        g_calls.reason != std::u16string(255, u'r')) {
      return 13;
    }
    if (SysSetShutdownBlockReason(window, nullptr) != 1 || g_calls.destroy != 1) return 14;
    if (SysIsCompositionEnabled() != 1) return 15;
    if (SysSetWindowTheme(window, u"Explorer", nullptr) != 0x1234) return 16;
    // The section query is found once it is there.
    if (SysGetSectionSize(window) != 0) return 17;
    const int before = PlatformSystemLibraryLookups("ntdll.dll");
    Provide("ntdll.dll", "NtQuerySection", FakeSection);
    if (SysGetSectionSize(window) != 0x456789ABu) return 18;
    if (SysGetSectionSize(nullptr) != 0) return 19;
    if (PlatformSystemLibraryLookups("ntdll.dll") != before + 1) return 20;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysOptionalFunctions, AFailingCompositionQueryReadsAsOff) {
  const int rc = RunInChild([] {
    Provide("Dwmapi.dll", "DwmIsCompositionEnabled", FakeCompositionFails);
    return SysIsCompositionEnabled() == 0 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
