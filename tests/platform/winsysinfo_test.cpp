// System and process facts against what Linux tells by other ways (uname,
// the host name, the password database, /proc/cpuinfo), the buffer rules of
// the name calls, process times and memory that grow with work done, and
// the table of system libraries.
#include "winsysinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "winerror.h"
#include "winsecurity.h"
#include "wintime.h"

namespace {

// The host name up to its first dot, cut to 15 characters; for example "alpha.lan" gives "alpha".
// The size passed is one less than the zeroed buffer, so the name always ends in a NUL.
std::string HostLabel() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string label(host, strcspn(host, "."));
  return label.substr(0, 15);
}

std::string UserName() { return getpwuid(geteuid())->pw_name; }

TEST(GetVersion, IsTheKernelsVersion) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  unsigned major = 0, minor = 0, build = 0;
  // A release such as "6.8.12-generic" yields 6, 8 and 12; parts that are missing stay 0.
  sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  const DWORD v = GetVersion();
  // GetVersion packs the major number in the low byte, the minor in the next and the build in the
  // top 16 bits, cut to 15 bits: 6.8.12 gives 0x000C0806.
  EXPECT_EQ(v & 0xFF, major);
  EXPECT_EQ((v >> 8) & 0xFF, minor);
  EXPECT_EQ(v >> 16, build & 0x7FFF);

  OSVERSIONINFOA info;
  // The 0xCC fill makes any field the call leaves alone show up, so szCSDVersion must be written
  // as an empty string.
  memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, major);
  EXPECT_EQ(info.dwMinorVersion, minor);
  EXPECT_EQ(info.dwBuildNumber, build);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(info.szCSDVersion, "");
  static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record is 148 bytes");
  // A size of 100, under the record's 148 bytes, is refused with ERROR_INSUFFICIENT_BUFFER.
  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(GetNativeSystemInfo, MachineAndProcessors) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string machine = u.machine;
  // On other machines the expected value is whatever was reported, so only these two architectures
  // are checked.
  const WORD expected = machine == "x86_64"    ? PROCESSOR_ARCHITECTURE_AMD64
                        : machine == "aarch64" ? PROCESSOR_ARCHITECTURE_ARM64
                                               : info.wProcessorArchitecture;
  EXPECT_EQ(info.wProcessorArchitecture, expected);
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
}

TEST(PlatformCpuid, HypervisorBitAgreesWithTheKernel) {
  DWORD regs[4];
  PlatformCpuid(1, regs);
  const std::string cpuinfo = kivotest::ReadFile("/proc/cpuinfo");
#if defined(__x86_64__) || defined(__i386__)
  // Bit 31 of ECX from leaf 1 is the CPUID hypervisor bit, which the kernel lists as the
  // "hypervisor" flag.
  EXPECT_EQ((regs[2] >> 31) & 1, cpuinfo.find(" hypervisor") != std::string::npos ? 1u : 0u);
  PlatformCpuid(0, regs);
  EXPECT_GE(regs[0], 1u);  // the highest leaf
  // A leaf far above the highest one reads back as all zeros.
  PlatformCpuid(0x7FFFFFF0u, regs);
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
#else
  // Off x86 the call fills all four registers with zero.
  EXPECT_EQ(regs[0] | regs[1] | regs[2] | regs[3], 0u);
#endif
}

TEST(GetComputerNameA, HostNamesFirstLabel) {
  const std::string expected = HostLabel();
  char name[16];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(std::string(name), expected);
  EXPECT_EQ(size, expected.size());
  // On success the size excludes the NUL; giving exactly the name's length fails, and size then
  // holds the length plus one for the NUL.
  size = static_cast<DWORD>(expected.size());  // no room for the NUL
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, expected.size() + 1);
}

TEST(GetUserNameA, TheEffectiveUsersAccount) {
  const std::string expected = UserName();
  char name[128];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetUserNameA(name, &size));
  EXPECT_EQ(std::string(name), expected);
  // Unlike GetComputerNameA, success reports the length including the NUL, and a short buffer
  // gives ERROR_INSUFFICIENT_BUFFER instead of ERROR_BUFFER_OVERFLOW.
  EXPECT_EQ(size, expected.size() + 1);  // this one counts the NUL
  size = static_cast<DWORD>(expected.size());
  EXPECT_FALSE(GetUserNameA(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size() + 1);

  const int rc = kivotest::RunInChild([] {
    // An account the password database does not know has no name.
    if (setresuid(54321, 54321, 54321) != 0) return 2;
    char n[128];
    DWORD s = sizeof n;
    if (GetUserNameA(n, &s)) return 10;
    return GetLastError() == ERROR_NONE_MAPPED ? 0 : 11;
  });
  EXPECT_EQ(rc, 0);
}

TEST(GetUserNameExA, ComputerBackslashUser) {
  // For a host "alpha" and user "builder" this is alpha\builder.
  const std::string expected = HostLabel() + "\\" + UserName();
  char name[160];
  ULONG size = sizeof name;
  ASSERT_TRUE(GetUserNameExA(NameSamCompatible, name, &size));
  EXPECT_EQ(std::string(name), expected);
  // On success the count excludes the NUL; with size 3 the call fails with ERROR_MORE_DATA and
  // reports the length plus one.
  EXPECT_EQ(size, expected.size());
  size = 3;
  EXPECT_FALSE(GetUserNameExA(NameSamCompatible, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, expected.size() + 1);
  // Format value 3 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetUserNameExA(static_cast<EXTENDED_NAME_FORMAT>(3), name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char16_t wide[160];
  size = 160;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, wide, &size));
  ASSERT_EQ(size, expected.size());
  // The expected text widens each byte to one char16_t, so the wide form holds the same characters
  // as the narrow one.
  EXPECT_EQ(std::u16string(wide), std::u16string(expected.begin(), expected.end()));
}

// ---------------------------------------------------------------------------
// Process accounting
// ---------------------------------------------------------------------------

uint64_t Value(const FILETIME& ft) {
  // Joins the two halves into a single count of 100 ns units.
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

TEST(GetProcessTimes, StartAndProcessorTime) {
  FILETIME creation, exitTime, kernel, user, now;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user));
  GetSystemTimeAsFileTime(&now);
  // The test process started a little while ago (within the last hour,
  // allowing for the boot time's whole seconds).
  EXPECT_LE(Value(creation), Value(now) + 10000000u);
  // 36,000,000,000 units is 3600 seconds, the hour the start may lie behind now.
  EXPECT_GT(Value(creation) + 36000000000u, Value(now));
  EXPECT_EQ(Value(exitTime), 0u);
  const uint64_t before = Value(kernel) + Value(user);
  // Half a second of work shows as processor time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The volatile counter keeps the busy loop from being optimised away, so the processor time is
  // really spent.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), nullptr, nullptr, &kernel, &user));
  EXPECT_GT(Value(kernel) + Value(user), before);
  int other = 0;
  // A pointer to an int is not a process handle, so the call fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(GetProcessTimes(&other, &creation, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(GetProcessMemoryInfo, WorkingSetGrowsWithTouchedMemory) {
  PROCESS_MEMORY_COUNTERS before = {};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before));
  EXPECT_GT(before.WorkingSetSize, 0u);
  EXPECT_GE(before.PeakWorkingSetSize, before.WorkingSetSize);
  // 64 MiB, written one byte per 4096-byte page, so each page is touched; the check below asks for
  // at least nine tenths of it (about 57.6 MiB) in the working set.
  const size_t bytes = 64u << 20;
  std::vector<char> block(bytes);
  for (size_t i = 0; i < bytes; i += 4096) block[i] = static_cast<char>(i);
  PROCESS_MEMORY_COUNTERS after = {};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after));
  EXPECT_GE(after.WorkingSetSize, before.WorkingSetSize + bytes * 9 / 10);
  EXPECT_GE(after.PeakWorkingSetSize, after.WorkingSetSize);
  EXPECT_GT(after.PageFaultCount, before.PageFaultCount);
  EXPECT_EQ(block[4096], static_cast<char>(4096));
  // Eight bytes cannot hold the counters record.
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &after, 8));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// ---------------------------------------------------------------------------
// System libraries
// ---------------------------------------------------------------------------

TEST(SystemLibraries, OnlyWhatCanExistHere) {
  HMODULE psapi = PlatformLoadSystemLibrary("PSAPI.DLL");
  ASSERT_NE(psapi, nullptr);
  // The address handed out is the library's own GetProcessMemoryInfo.
  EXPECT_EQ(PlatformGetSystemProc(psapi, "GetProcessMemoryInfo"),
            reinterpret_cast<FARPROC>(&GetProcessMemoryInfo));
  EXPECT_EQ(PlatformGetSystemProc(psapi, "EnumProcesses"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Each of these loads fails with ERROR_MOD_NOT_FOUND, and each attempt adds one to the lookup
  // count for that name.
  for (const char* name : {"User32.dll", "Dwmapi.dll", "UxTheme.dll", "ntdll.dll"}) {
    const int before = PlatformSystemLibraryLookups(name);
    EXPECT_EQ(PlatformLoadSystemLibrary(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(PlatformSystemLibraryLookups(name), before + 1) << name;
  }
}

TEST(SystemLibraries, StandInsCanBeProvided) {
  const int rc = kivotest::RunInChild([] {
    // Static, so the lambda that captures nothing can still count its calls; the child keeps the
    // registration out of the other tests.
    static int calls = 0;
    PlatformSetSystemProc("Dwmapi.dll", "DwmIsCompositionEnabled", [] { ++calls; });
    // Registered under "Dwmapi.dll" but found as "dwmapi.dll", so library names match regardless
    // of case.
    HMODULE dwm = PlatformLoadSystemLibrary("dwmapi.dll");
    if (!dwm) return 10;
    FARPROC proc = PlatformGetSystemProc(dwm, "DwmIsCompositionEnabled");
    if (!proc) return 11;
    proc();
    return calls == 1 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
