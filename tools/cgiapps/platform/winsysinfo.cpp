// System and process facts from uname, sysconf, the password database,
// getrusage and /proc, and the table of system libraries. Nothing here is
// cached: every call asks the kernel again.
#include "winsysinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "wincodepage.h"
#include "winerror.h"
#include "winsecurity.h"

namespace {

// The first three numbers of the kernel's release ("6.1.0-18-amd64").
void KernelNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  *major = *minor = *build = 0;
  // On any failure all three numbers stay 0, so callers always get defined values.
  struct utsname u;
  if (uname(&u) != 0) return;
  unsigned a = 0, b = 0, c = 0;
  // The result of sscanf is not checked: numbers it cannot read stay 0, so "6.1-rc2" gives 6, 1,
  // 0. Parsing stops at the first character that does not fit, so "6.1.0-18-amd64" gives 6, 1, 0.
  sscanf(u.release, "%u.%u.%u", &a, &b, &c);
  *major = a;
  *minor = b;
  *build = c;
}

bool AccountName(std::string* name) {
  struct passwd pw, *result = nullptr;
  // getpwuid_r fails, here with false, when the entry needs more than this fixed buffer.
  std::vector<char> buf(16384);
  // An empty account name counts as no account, the same as a missing entry.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !result->pw_name || !*result->pw_name) {
    return false;
  }
  *name = result->pw_name;
  return true;
}

std::string ComputerName() {
  char host[256] = "";
  // One byte is held back and set to NUL below, because gethostname need not terminate a name it
  // cut short.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  // Only the first label is kept: "db7.lan" becomes "db7". A name over 15 characters is then cut.
  std::string name(host, strcspn(host, "."));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  return name;
}

// Splits a 64-bit count into the record's low and high halves. A NULL record is skipped, so
// callers can pass optional outputs straight through.
void SetFileTime100ns(LPFILETIME ft, uint64_t value) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(value);
  ft->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// The value in kB of a "Name:   123 kB" line of /proc/self/status, in bytes.
bool StatusBytes(const std::string& status, const char* name, SIZE_T* bytes) {
  // The key starts with a newline so "VmRSS" only matches at the start of a line and never inside
  // a longer name. The status text is given a leading newline for the same reason, so its first
  // line can match.
  const std::string key = std::string("\n") + name + ":";
  size_t at = status.find(key);
  // strtoull skips the tab and blanks after the colon, so "VmRSS:\t  1234 kB" gives 1234 * 1024 =
  // 1263616 bytes.
  if (at == std::string::npos) return false;
  *bytes = static_cast<SIZE_T>(strtoull(status.c_str() + at + key.size(), nullptr, 10)) * 1024u;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions and processor
// ---------------------------------------------------------------------------

DWORD GetVersion(void) {
  DWORD major, minor, build;
  KernelNumbers(&major, &minor, &build);
  // 5.15.0 packs as 0x05 | 0x0F << 8 = 0x00000F05. Only 15 bits of the third number survive, so
  // 40000 becomes 40000 & 0x7FFF = 7232 and bit 31 stays clear.
  return (major & 0xFF) | (minor & 0xFF) << 8 | (build & 0x7FFF) << 16;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // The size must match exactly; a larger record is refused as well.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  KernelNumbers(&info->dwMajorVersion, &info->dwMinorVersion, &info->dwBuildNumber);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->szCSDVersion[0] = '\0';
  return TRUE;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  // Zeroing first leaves every field that is not filled below at 0 or NULL.
  memset(info, 0, sizeof *info);
  struct utsname u;
  WORD arch = PROCESSOR_ARCHITECTURE_UNKNOWN;
  if (uname(&u) == 0) {
    const std::string m = u.machine;
    // The order matters: "arm64" also starts with "arm", so it must be tested before the plain ARM
    // prefix. Any "i?86" of four characters, such as "i586", counts as Intel.
    if (m == "x86_64") arch = PROCESSOR_ARCHITECTURE_AMD64;
    else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") arch = PROCESSOR_ARCHITECTURE_INTEL;
    else if (m == "aarch64" || m == "arm64") arch = PROCESSOR_ARCHITECTURE_ARM64;
    else if (m.rfind("arm", 0) == 0) arch = PROCESSOR_ARCHITECTURE_ARM;
    else if (m == "ia64") arch = PROCESSOR_ARCHITECTURE_IA64;
  }
  info->wProcessorArchitecture = arch;
  const long page = sysconf(_SC_PAGESIZE);
  // If sysconf fails, 4096 is used.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
  info->dwAllocationGranularity = info->dwPageSize;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1u;
  const unsigned bits = sizeof(DWORD_PTR) * 8;
  // Shifting by the full width is undefined, so that many processors or more give all ones. For
  // example, 4 processors give 0xF.
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= bits
                                    ? ~static_cast<DWORD_PTR>(0)
                                    : (static_cast<DWORD_PTR>(1) << info->dwNumberOfProcessors) - 1;
}

void PlatformCpuid(DWORD leaf, DWORD regs[4]) {
  // Zeroing first is what gives all-zero registers on other processors and for refused leaves.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__i386__) || defined(__x86_64__)
  unsigned a, b, c, d;
  // __get_cpuid refuses a leaf above the highest one the processor knows.
  if (__get_cpuid(leaf, &a, &b, &c, &d)) {
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
  }
#else
  (void)leaf;
#endif
}

// ---------------------------------------------------------------------------
// Computer and user names
// ---------------------------------------------------------------------------

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string name = ComputerName();
  // A NULL buffer works as a size query. "db7" needs 4 bytes, and *size receives 4.
  if (!buffer || name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  // On success *size becomes the length without the NUL (3 for "db7"), unlike GetUserNameA, which
  // counts the NUL.
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  // The account is looked up before the buffer is checked, so even a size query fails when the
  // user id has no name.
  if (!AccountName(&name)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  if (!buffer || name.size() + 1 > *size) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}

namespace {

// Sets the last error itself on each failure, so both callers simply return FALSE.
bool SamCompatibleName(EXTENDED_NAME_FORMAT format, std::string* name) {
  if (format != NameSamCompatible) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string user;
  if (!AccountName(&user)) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  *name = ComputerName() + "\\" + user;
  return true;
}

}  // namespace

BOOL GetUserNameExA(EXTENDED_NAME_FORMAT format, LPSTR buffer, ULONG* size) {
  std::string name;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!SamCompatibleName(format, &name)) return FALSE;
  if (!buffer || name.size() + 1 > *size) {
    *size = static_cast<ULONG>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<ULONG>(name.size());
  return TRUE;
}

BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, WCHAR* buffer, ULONG* size) {
  std::string name;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!SamCompatibleName(format, &name)) return FALSE;
  // A length of -1 makes the count include the terminating NUL. "db7\svc" gives 8 units, and *size
  // later receives 7.
  const int units = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  // No last error is set here; any comes from the conversion itself.
  if (units <= 0) return FALSE;
  if (!buffer || static_cast<ULONG>(units) > *size) {
    *size = static_cast<ULONG>(units);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, buffer, units);
  *size = static_cast<ULONG>(units - 1);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Process accounting
// ---------------------------------------------------------------------------

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                     LPFILETIME user) {
  // Only the current-process handle is accepted.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (creation) {
    // Field 22 of /proc/self/stat is the start in clock ticks after boot;
    // the boot time is "btime" of /proc/stat. The name in field 2 may hold
    // blanks and parentheses, so count from its last ')'.
    uint64_t start = 0, boot = 0;
    std::string stat;
    if (FILE* f = fopen("/proc/self/stat", "re")) {
      char buf[1024];
      // At most 1023 bytes are kept. If the file cannot be read, start stays 0 and the creation
      // time falls back to the boot time.
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      stat.assign(buf, n);
      fclose(f);
    }
    size_t at = stat.rfind(')');
    if (at != std::string::npos) {
      // After ')' come field 3 onwards; the start is the 20th of them.
      const char* p = stat.c_str() + at + 1;
      // Each pass skips the blanks and then one field. After the passes for fields 3 to 21, p sits
      // just before field 22, and strtoull skips the leading blank.
      for (int field = 3; field < 22 && *p; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
      }
      start = strtoull(p, nullptr, 10);
    }
    if (FILE* f = fopen("/proc/stat", "re")) {
      char line[256];
      while (fgets(line, sizeof line, f)) {
        // btime is the boot time in seconds since the Unix epoch.
        if (strncmp(line, "btime ", 6) == 0) boot = strtoull(line + 6, nullptr, 10);
      }
      fclose(f);
    }
    const long hz = sysconf(_SC_CLK_TCK);
    // The start is boot seconds plus start ticks scaled to 100-ns units. Multiplying before
    // dividing keeps fractions of a second: 250 ticks at 100 Hz give 25,000,000 units.
    const uint64_t ticks = hz > 0 ? static_cast<uint64_t>(hz) : 100u;
    SetFileTime100ns(creation, KIVO_FILETIME_UNIX_EPOCH + boot * 10000000u +
                                   start * 10000000u / ticks);
  }
  // The process is still running, so its exit time is 0.
  SetFileTime100ns(exit, 0);
  // Converts a timeval to 100-ns units: 1 s 500000 us gives 15,000,000.
  auto units = [](const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
  };
  SetFileTime100ns(kernel, units(usage.ru_stime));
  SetFileTime100ns(user, units(usage.ru_utime));
  return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The size is checked before anything is read. The record written is always the fixed one, with
  // cb set to its own size.
  if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::string status = "\n";
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) status.append(buf, n);
  fclose(f);
  PROCESS_MEMORY_COUNTERS c = {};
  c.cb = sizeof c;
  SIZE_T data = 0, stack = 0;
  // Without VmRSS there are no counters. The other four values are optional and stay 0 when
  // absent.
  if (!StatusBytes(status, "VmRSS", &c.WorkingSetSize)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  StatusBytes(status, "VmHWM", &c.PeakWorkingSetSize);
  StatusBytes(status, "VmData", &data);
  StatusBytes(status, "VmStk", &stack);
  StatusBytes(status, "VmPeak", &c.PeakPagefileUsage);
  c.PagefileUsage = data + stack;
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // The sum of minor and major faults is cut to 32 bits.
    c.PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
  }
  *counters = c;
  return TRUE;
}

// ---------------------------------------------------------------------------
// System libraries
// ---------------------------------------------------------------------------

namespace {

struct SystemProc {
  std::string name;
  FARPROC proc;
};

struct SystemLibrary {
  std::string name;
  std::vector<SystemProc> procs;
  // Counts the PlatformLoadSystemLibrary calls that found this library.
  int lookups = 0;
};

// Guards the library table, each library's functions and the missing-name counts.
std::mutex g_librariesLock;

// Libraries never move once made (a list of records that only grows), so
// a handle stays valid for the life of the process.
std::vector<SystemLibrary*>& Libraries() {
  // Built once on first use, which C++ makes thread-safe. It is never freed, so handles stay
  // usable even during static destruction.
  static std::vector<SystemLibrary*>* libraries = [] {
    auto* list = new std::vector<SystemLibrary*>;
    auto* psapi = new SystemLibrary;
    psapi->name = "psapi.dll";
    psapi->procs.push_back({"GetProcessMemoryInfo",
                            reinterpret_cast<FARPROC>(&GetProcessMemoryInfo)});
    list->push_back(psapi);
    return list;
  }();
  return *libraries;
}

// Names compare without case. Callers hold g_librariesLock.
SystemLibrary* FindLibrary(const char* name) {
  for (SystemLibrary* lib : Libraries()) {
    if (strcasecmp(lib->name.c_str(), name) == 0) return lib;
  }
  return nullptr;
}

// Lookup counts of names that have no library, kept apart from the table.
std::vector<std::pair<std::string, int>>& MissingLookups() {
  static auto* counts = new std::vector<std::pair<std::string, int>>;
  return *counts;
}

}  // namespace

HMODULE PlatformLoadSystemLibrary(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_librariesLock);
  // The record's own address is the handle.
  if (SystemLibrary* lib = FindLibrary(name)) {
    ++lib->lookups;
    return lib;
  }
  bool counted = false;
  for (auto& entry : MissingLookups()) {
    if (strcasecmp(entry.first.c_str(), name) == 0) {
      ++entry.second;
      counted = true;
    }
  }
  // A name is stored as first given. Later calls in any case add to that one entry: "User32.dll"
  // and then "USER32.DLL" leave one entry with a count of 2.
  if (!counted) MissingLookups().emplace_back(name, 1);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC PlatformGetSystemProc(HMODULE library, LPCSTR name) {
  std::lock_guard<std::mutex> guard(g_librariesLock);
  for (SystemLibrary* lib : Libraries()) {
    // A handle is only recognised by pointer identity with a table entry. Unlike library names,
    // function names match case-sensitively.
    if (lib != library || !name) continue;
    for (const SystemProc& p : lib->procs) {
      if (p.name == name) return p.proc;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

int PlatformSystemLibraryLookups(LPCSTR name) {
  std::lock_guard<std::mutex> guard(g_librariesLock);
  int count = 0;
  // A name can have both a library and a missing count, once PlatformSetSystemProc adds a library
  // that was asked for earlier. The two counts are summed.
  if (SystemLibrary* lib = FindLibrary(name)) count += lib->lookups;
  for (const auto& entry : MissingLookups()) {
    if (strcasecmp(entry.first.c_str(), name) == 0) count += entry.second;
  }
  return count;
}

void PlatformSetSystemProc(LPCSTR library, LPCSTR name, FARPROC proc) {
  std::lock_guard<std::mutex> guard(g_librariesLock);
  SystemLibrary* lib = FindLibrary(library);
  // A library created here is found by later PlatformLoadSystemLibrary calls. Earlier misses stay
  // in the missing counts.
  if (!lib) {
    lib = new SystemLibrary;
    lib->name = library;
    Libraries().push_back(lib);
  }
  for (SystemProc& p : lib->procs) {
    // An existing function of the same name, compared with case, is replaced rather than
    // duplicated.
    if (p.name == name) {
      p.proc = proc;
      return;
    }
  }
  lib->procs.push_back({name, proc});
}
