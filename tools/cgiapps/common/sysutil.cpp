// System services. The path, folder, error-text and version answers are
// asked of the platform afresh on every call. The rest keeps only what the
// system cannot change while the process runs, each filled once: the looked-
// up optional functions, the version word, and the load sampler's previous
// sample. Folders come back with a trailing '/', and both '/' and '\' count
// as separators when a name is taken apart.
#include "sysutil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log.h"
#include "profile.h"
#include "registry.h"
#include "strutil.h"
#include "sync.h"
#include "winaccess.h"
#include "wincodepage.h"
#include "windesktop.h"
#include "winerror.h"
#include "winfile.h"
#include "winmodule.h"
#include "winprocess.h"
#include "winsecurity.h"
#include "winshell.h"
#include "winsysinfo.h"
#include "wintime.h"
#include "wintimezone.h"
#include "wintoken.h"
#include "winversion.h"

namespace {

char* LastSeparator(char* path) {
  char* last = nullptr;
  for (char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  return last;
}

int EndsWithSeparator(const char* path) {
  const char last = StrLastChar(path);
  return last == '/' || last == '\\';
}

// The module's full file name in path (MAX_PATH bytes); 0 when the system
// gives none or it did not fit, since a cut name names some other file.
int ModuleFileName(HMODULE module, char* path, uint32_t size) {
  const DWORD length = GetModuleFileNameA(module, path, size);
  return length != 0 && length < size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

int SysGetModuleFolder(HMODULE module, char* folder, uint32_t size) {
  if (!folder || size == 0) return 0;
  if (!ModuleFileName(module, folder, size)) {
    folder[0] = '\0';
    return 0;
  }
  char* separator = LastSeparator(folder);
  if (!separator) {
    folder[0] = '\0';
    return 0;
  }
  separator[1] = '\0';
  return 1;
}

int SysGetModuleName(HMODULE module, char* name, uint32_t size) {
  char path[MAX_PATH];
  if (!ModuleFileName(module, path, sizeof path)) return 0;
  const char* separator = LastSeparator(path);
  if (!separator) return 0;
  StrCopy(name, separator + 1, size);
  return 1;
}

// ---------------------------------------------------------------------------
// Data folders
// ---------------------------------------------------------------------------

namespace {

int DataFolderOfKind(char* folder, uint32_t size, int perUser) {
  if (!folder || size == 0) return 0;
  char path[MAX_PATH];
  const int csidl = perUser ? CSIDL_APPDATA : CSIDL_COMMON_APPDATA;
  if (FAILED(SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                              path))) {
    return 0;
  }
  if (!EndsWithSeparator(path)) StrAppend(path, sizeof path, "/");
  StrAppend(path, sizeof path, SYS_BOX_FOLDER "/");
  // The all-users folder is shared by the accounts of every process of the
  // programs (the web server's group); a per-user one belongs to its user.
  SECURITY_ATTRIBUTES* security = perUser ? nullptr : SysGetSharedFileAttributes(0);
  if (!CreateDirectoryA(path, security) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  StrCopy(folder, path, size);
  return 1;
}

}  // namespace

int SysGetDataFolder(char* folder, uint32_t size, int mode) {
  if (!folder || size == 0) return 0;
  if (mode == 0) mode = LogGetMode();
  return DataFolderOfKind(folder, size, mode == LOG_MODE_USER);
}

int SysGetCommonDataFolder(char* folder, uint32_t size) {
  return DataFolderOfKind(folder, size, 0);
}

// ---------------------------------------------------------------------------
// Error texts and version resources
// ---------------------------------------------------------------------------

char* SysGetErrorText(uint32_t code, char* text, uint32_t size) {
  if (!text) return nullptr;
  // Callers pass fresh stack buffers; a code without a text leaves the
  // buffer unwritten, so it must hold an empty text beforehand.
  if (size == 0) return text;
  text[0] = '\0';
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, size, nullptr);
  StrTrim(text);
  return text;
}

int SysGetFileVersionEx(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                        uint32_t* productVersionMS, uint32_t* productVersionLS) {
  const DWORD blockSize = GetFileVersionInfoSizeA(path, nullptr);
  if (blockSize == 0) return 0;
  void* block = malloc(blockSize);
  if (!block) return 0;
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path, 0, blockSize, block) ||
      !VerQueryValueA(block, "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    free(block);
    return 0;
  }
  const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fileVersionMS) *fileVersionMS = info->dwFileVersionMS;
  if (fileVersionLS) *fileVersionLS = info->dwFileVersionLS;
  if (productVersionMS) *productVersionMS = info->dwProductVersionMS;
  if (productVersionLS) *productVersionLS = info->dwProductVersionLS;
  free(block);
  return 1;
}

int SysGetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS) {
  return SysGetFileVersionEx(path, fileVersionMS, nullptr, productVersionMS, nullptr);
}

// ---------------------------------------------------------------------------
// System descriptions
// ---------------------------------------------------------------------------

namespace {

constexpr char kProcessorKey[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\";
constexpr char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr int kMaxProcessors = 64;

// Reads a text value of the machine root into buffer, cut to its size. As
// the registry reader does, a failed read of an existing key empties the
// buffer and a missing key leaves it alone.
int ReadMachineText(const char* key, const char* name, char* buffer, int size) {
  char value[4096];
  value[0] = '\x01';  // stays when the key did not open
  if (RegistryGetValue(HKEY_LOCAL_MACHINE, key, name, value, sizeof value - 1, nullptr)) {
    value[sizeof value - 1] = '\0';
    StrCopy(buffer, value, static_cast<uint32_t>(size));
    return 1;
  }
  if (value[0] == '\0') buffer[0] = '\0';
  return 0;
}

// The three outputs of a description.
void Describe(FILE* stream, const char* streamLine, const char* logLine, char* text,
              uint32_t size, const char* textLine) {
  if (stream) fprintf(stream, "%s\n", streamLine);
  else LogPrintf("%s", logLine);
  if (text && size) StrCopy(text, textLine, size);
}

}  // namespace

void SysDescribeCpu(FILE* stream, char* text, uint32_t size) {
  char name[128] = "";
  int count = 0;
  for (int n = 0; n < kMaxProcessors; ++n) {
    char key[256];
    snprintf(key, sizeof key, "%s%d", kProcessorKey, n);
    if (!ReadMachineText(key, "ProcessorNameString", name, sizeof name)) break;
    StrTrimCollapse(name);
    ++count;
  }
  if (count == 0) return;
  // Built piece by piece: a long name is cut to the buffer on purpose.
  char description[128];
  if (count == 1) snprintf(description, sizeof description, "CPU: ");
  else snprintf(description, sizeof description, "CPU: %d x ", count);
  StrAppend(description, sizeof description, name);
  if (SysIsVirtualized()) StrAppend(description, sizeof description, " (virtualized)");
  Describe(stream, description, description, text, size, description);
}

void SysDescribeOs(FILE* stream, char* text, uint32_t size) {
  char product[256];
  if (!ReadMachineText(kVersionKey, "ProductName", product, sizeof product)) return;
  StrTrim(product);
  char servicePack[128];
  if (ReadMachineText(kVersionKey, "CSDVersion", servicePack, sizeof servicePack)) {
    StrTrim(servicePack);
    StrAppend(product, sizeof product, " (");
    StrAppend(product, sizeof product, servicePack);
    StrAppend(product, sizeof product, ")");
  }
  char logLine[300];
  snprintf(logLine, sizeof logLine, "running on %s", product);
  Describe(stream, product, logLine, text, size, product);
}

void SysDescribeUser(FILE* stream, char* text, uint32_t size) {
  char computer[16];
  char user[128];
  DWORD computerSize = sizeof computer;
  DWORD userSize = sizeof user;
  if (!GetComputerNameA(computer, &computerSize)) StrCopy(computer, "?", sizeof computer);
  if (!GetUserNameA(user, &userSize)) StrCopy(user, "?", sizeof user);
  char line[160], logLine[180], textLine[160];
  snprintf(line, sizeof line, "%s\\%s", computer, user);
  snprintf(logLine, sizeof logLine, "logged in as %s\\%s", computer, user);
  snprintf(textLine, sizeof textLine, "User: %s\\%s", computer, user);
  Describe(stream, line, logLine, text, size, textLine);
}

int SysIsVirtualized() {
  DWORD regs[4];
  PlatformCpuid(1, regs);
  return (regs[2] >> 31) & 1;
}

uint16_t SysGetWindowsVersion() {
  static std::once_flag once;
  static uint16_t version;
  std::call_once(once, [] {
    const DWORD v = GetVersion();
    version = static_cast<uint16_t>((v & 0xFF) << 8 | ((v >> 8) & 0xFF));
  });
  return version;
}

uint16_t SysGetProcessorArchitecture() {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture;
}

int SysGetUserNameEx(char* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  ULONG length = size;
  return GetUserNameExA(NameSamCompatible, buffer, &length) ? 1 : 0;
}

int SysGetUserNameExW(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  ULONG length = size;
  return GetUserNameExW(NameSamCompatible, buffer, &length) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Locks, load, memory, time zone
// ---------------------------------------------------------------------------

namespace {

// Tries the lock every 100 ms until `seconds` have passed; the first two
// tries are always made.
int TryLockFor(CRITICAL_SECTION* lock, uint32_t seconds) {
  if (TryEnterCriticalSection(lock)) return 1;
  const uint64_t start = GetTickCount64();
  Sleep(100);
  if (TryEnterCriticalSection(lock)) return 1;
  while (GetTickCount64() - start < static_cast<uint64_t>(seconds) * 1000u) {
    Sleep(100);
    if (TryEnterCriticalSection(lock)) return 1;
  }
  return 0;
}

}  // namespace

int SysEnterLockTimed(CRITICAL_SECTION* lock, uint32_t seconds) {
  if (TryLockFor(lock, seconds)) return 1;
  LogPrintf("system error: can't acquire semaphore after %d seconds", static_cast<int>(seconds));
  return 0;
}

int SysEnterLockTimedAt(CRITICAL_SECTION* lock, uint32_t seconds, const char* file, int line) {
  if (TryLockFor(lock, seconds)) return 1;
  LogPrintf("warning: forced to wait more than %d seconds in module %s, l.%u",
            static_cast<int>(seconds), file ? file : "", static_cast<unsigned>(line));
  return 0;
}

namespace {

uint64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

std::mutex g_loadLock;  // guards the previous sample, shared by all threads
uint64_t g_loadElapsed = 0;
uint64_t g_loadBusy = 0;
int g_loadResult = 0;

}  // namespace

int SysGetProcessCpuLoad() {
  FILETIME creation, exitTime, kernel, user;
  std::lock_guard<std::mutex> guard(g_loadLock);
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user)) {
    return g_loadResult;
  }
  SYSTEMTIME nowSystem;
  FILETIME now;
  GetSystemTime(&nowSystem);
  SystemTimeToFileTime(&nowSystem, &now);
  const uint64_t elapsed = FileTimeValue(now) - FileTimeValue(creation);
  const uint64_t busy = FileTimeValue(kernel) + FileTimeValue(user);
  int result = g_loadResult;
  if (elapsed != g_loadElapsed) {
    // Clamped before it is narrowed: a tiny span with much work must read
    // as 99, not wrap into a negative number.
    const uint64_t load = (busy - g_loadBusy) * 100u / (elapsed - g_loadElapsed);
    result = load > 99 ? 99 : static_cast<int>(load);
  }
  if (g_loadElapsed == 0) result = 0;
  g_loadBusy = busy;
  g_loadElapsed = elapsed;
  g_loadResult = result;
  return result;
}

namespace {

// An optional function of a system library, looked up on first use.
FARPROC LookUp(const char* library, const char* name) {
  HMODULE module = PlatformLoadSystemLibrary(library);
  return module ? PlatformGetSystemProc(module, name) : nullptr;
}

typedef BOOL (*GetProcessMemoryInfoFn)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);

}  // namespace

uint32_t SysGetWorkingSetSize() {
  static std::once_flag once;
  static GetProcessMemoryInfoFn query;
  static HANDLE process;
  std::call_once(once, [] {
    query = reinterpret_cast<GetProcessMemoryInfoFn>(LookUp("psapi.dll", "GetProcessMemoryInfo"));
    process = GetCurrentProcess();
  });
  if (!query) return 0;
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!query(process, &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                               : static_cast<uint32_t>(counters.WorkingSetSize);
}

int SysGetTimeZoneBias() {
  TIME_ZONE_INFORMATION zone;
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD: return zone.Bias + zone.StandardBias;
    case TIME_ZONE_ID_DAYLIGHT: return zone.Bias + zone.DaylightBias;
    case TIME_ZONE_ID_UNKNOWN: return zone.Bias;
    default: return 0;
  }
}

int SysReboot() {
  const UINT flags = EWX_REBOOT | EWX_FORCEIFHUNG;
  ExitWindowsEx(flags, 0);
  SysSetPrivilege(SE_SHUTDOWN_NAME, 1);
  return ExitWindowsEx(flags, 0);
}

// ---------------------------------------------------------------------------
// Desktop and optional system functions
// ---------------------------------------------------------------------------

int SysCopyToClipboard(const char* text) {
  if (!text) return 0;
  if (!OpenClipboard(nullptr)) return 0;
  EmptyClipboard();
  const size_t length = strlen(text);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, length + 1);
  void* data = block ? GlobalLock(block) : nullptr;
  if (!data) {
    if (block) GlobalFree(block);
    CloseClipboard();
    return 0;
  }
  memcpy(data, text, length + 1);
  GlobalUnlock(block);
  // The clipboard owns the block once it took it.
  if (!SetClipboardData(CF_TEXT, block)) GlobalFree(block);
  CloseClipboard();
  return 1;
}

int SysSetConsole(int on) {
  if (!on) return FreeConsole() ? 1 : 0;
  if (!AllocConsole()) return 0;
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(output), 0);
  FILE* stream = fd >= 0 ? _fdopen(fd, "w") : nullptr;
  if (stream) {
    stdout = stream;
    setvbuf(stdout, nullptr, _IOLBF, 8192);
  }
  COORD rows = {80, 9999};
  SetConsoleScreenBufferSize(output, rows);
  return 1;
}

namespace {

typedef BOOL (*ChangeWindowMessageFilterFn)(UINT message, DWORD action);
typedef BOOL (*ChangeWindowMessageFilterExFn)(HWND window, UINT message, DWORD action,
                                              void* changeFilter);
typedef BOOL (*ShutdownBlockReasonCreateFn)(HWND window, const WCHAR* reason);
typedef BOOL (*ShutdownBlockReasonDestroyFn)(HWND window);
typedef HRESULT (*DwmIsCompositionEnabledFn)(BOOL* enabled);
typedef HRESULT (*SetWindowThemeFn)(HWND window, const WCHAR* subAppName, const WCHAR* subIdList);

// The basic information of a section object.
struct SectionBasicInformation {
  void* baseAddress;
  ULONG allocationAttributes;
  LONGLONG maximumSize;
};
typedef LONG (*NtQuerySectionFn)(HANDLE section, int informationClass, void* information,
                                 ULONG length, ULONG* returned);

}  // namespace

int SysAllowWindowMessage(HWND window, uint32_t message, uint32_t action) {
  static std::once_flag once;
  static ChangeWindowMessageFilterFn filter;
  static ChangeWindowMessageFilterExFn filterEx;
  std::call_once(once, [] {
    filter = reinterpret_cast<ChangeWindowMessageFilterFn>(
        LookUp("User32.dll", "ChangeWindowMessageFilter"));
    filterEx = reinterpret_cast<ChangeWindowMessageFilterExFn>(
        LookUp("User32.dll", "ChangeWindowMessageFilterEx"));
  });
  if (window && filterEx) return filterEx(window, message, action, nullptr);
  if (filter) return filter(message, action);
  return 0;
}

int SysSetShutdownBlockReason(HWND window, const char* reason) {
  static std::once_flag once;
  static ShutdownBlockReasonCreateFn create;
  static ShutdownBlockReasonDestroyFn destroy;
  std::call_once(once, [] {
    create = reinterpret_cast<ShutdownBlockReasonCreateFn>(
        LookUp("User32.dll", "ShutdownBlockReasonCreate"));
    destroy = reinterpret_cast<ShutdownBlockReasonDestroyFn>(
        LookUp("User32.dll", "ShutdownBlockReasonDestroy"));
  });
  if (!reason) return destroy ? destroy(window) : 0;
  if (!create) return 0;
  // A longer reason is cut to what the 256 units hold with their NUL.
  WCHAR wide[256];
  const int length = static_cast<int>(strnlen(reason, 255));
  const int units = length ? MultiByteToWideChar(28591, 0, reason, length, wide, 255) : 0;
  wide[units > 0 ? units : 0] = 0;
  return create(window, wide);
}

int SysIsCompositionEnabled() {
  static std::once_flag once;
  static DwmIsCompositionEnabledFn query;
  std::call_once(once, [] {
    query = reinterpret_cast<DwmIsCompositionEnabledFn>(
        LookUp("Dwmapi.dll", "DwmIsCompositionEnabled"));
  });
  if (!query) return 0;
  BOOL enabled = FALSE;
  if (FAILED(query(&enabled))) return 0;
  return enabled;
}

HRESULT SysSetWindowTheme(HWND window, const char16_t* subAppName, const char16_t* subIdList) {
  static std::once_flag once;
  static SetWindowThemeFn setTheme;
  std::call_once(once, [] {
    setTheme = reinterpret_cast<SetWindowThemeFn>(LookUp("UxTheme.dll", "SetWindowTheme"));
  });
  if (!setTheme) return E_ACCESSDENIED;
  return setTheme(window, subAppName, subIdList);
}

uint32_t SysGetSectionSize(HANDLE section) {
  // Looked up on every call until it is found: the library may come later.
  static std::mutex lookupLock;
  static std::atomic<NtQuerySectionFn> query{nullptr};
  NtQuerySectionFn fn = query.load();
  if (!fn) {
    std::lock_guard<std::mutex> guard(lookupLock);
    fn = query.load();
    if (!fn) {
      fn = reinterpret_cast<NtQuerySectionFn>(LookUp("ntdll.dll", "NtQuerySection"));
      query.store(fn);
    }
  }
  if (!fn) return 0;
  SectionBasicInformation info = {};
  if (fn(section, 0, &info, sizeof info, nullptr) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(info.maximumSize));
}

// ---------------------------------------------------------------------------
// Starting programs
// ---------------------------------------------------------------------------

namespace {

// A path that can be put between double quotes on a command line and come
// back unchanged when it is taken apart.
bool Quotable(const char* path) { return !StrFindChar(path, '"') && StrLastChar(path) != '\\'; }

}  // namespace

int SysRestartWithProfile(int flag, const char* profilePath) {
  char program[MAX_PATH];
  if (!ModuleFileName(nullptr, program, sizeof program)) {
    LogPrintf("error: restart: the program's file name cannot be had");
    return 0;
  }
  const char* profile = profilePath ? profilePath : ProfileGetPath();
  if (!Quotable(program) || !Quotable(profile)) {
    LogPrintf("error: restart: a path holds a double quote: <%s> <%s>", program, profile);
    return 0;
  }
  char command[MAX_PATH];
  const int length = snprintf(command, sizeof command, "\"%s\" %s \"%s\"", program,
                              flag ? "+r" : "-r", profile);
  // A cut command line would start the program with some other profile.
  if (length < 0 || length >= static_cast<int>(sizeof command)) {
    LogPrintf("error: restart: the command line is longer than %d characters",
              static_cast<int>(sizeof command) - 1);
    return 0;
  }
  LogPrintf("==> restarting %s", command);
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  PROCESS_INFORMATION info;
  const BOOL started = CreateProcessA(nullptr, command, nullptr, nullptr, FALSE,
                                      CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup, &info);
  if (started) {
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  return started;
}

int SysRunCommand(char* commandLine, int wait, int seconds) {
  STARTUPINFOA startup;
  GetStartupInfoA(&startup);
  PROCESS_INFORMATION info;
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE,
                      nullptr, nullptr, &startup, &info)) {
    return 0;
  }
  int result = 1;
  if (wait) {
    const DWORD r = WaitForSingleObject(info.hProcess, SysRunCommandWaitMs(seconds));
    if (r == WAIT_FAILED || r == WAIT_TIMEOUT) result = 0;
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return result;
}

uint32_t SysRunCommandWaitMs(int seconds) {
  // The count is unsigned: a batch line's "-1" means "until it ends", as the
  // 32-bit product of the negative count gives it. Positive counts past the
  // range stay the longest wait rather than wrapping to a short one.
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (ms < 0) return static_cast<uint32_t>(ms);
  return ms >= INFINITE ? INFINITE - 1 : static_cast<uint32_t>(ms);
}

int SysRunStartupBatch(const char* path, int deleteAfter) {
  int refused = 0;
  FILE* file = PlatformOpenCommandFile(path, &refused);
  if (!file) {
    if (refused) {
      LogPrintf("error: startup batch <%s> not run: not a trusted file (the event log says why)", path);
    }
    return 0;
  }
  LogPrintf("process startup batch <%s>", path);
  char line[512];
  while (fgets(line, sizeof line, file)) {
    StrTrim(line);
    if (!line[0] || line[0] == '#' || line[0] == ';') continue;
    char* separator = line + strcspn(line, " \t");
    if (!*separator) continue;  // a wait field alone
    *separator = '\0';
    char* command = separator + 1;
    const int seconds = atoi(line);
    if (SysRunCommand(command, seconds != 0, seconds)) {
      LogPrintf("process <%s> OK", command);
    } else {
      LogPrintf("process <%s> FAILED: %u", command, GetLastError());
    }
  }
  fclose(file);
  if (deleteAfter) {
    DeleteFileA(path);
    LogPrintf("process startup batch <%s> deleted", path);
  }
  return 1;
}

int SysIsElevated() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExA(&version) && version.dwMajorVersion <= 5) return IsUserAnAdmin() ? 1 : 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) return 0;
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  int result = 0;
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned)) {
    result = elevation.TokenIsElevated ? 1 : 0;
  } else {
    SysLogError("GetTokenInformation():", GetLastError());
  }
  CloseHandle(token);
  return result;
}

namespace {

// Starts this program through the shell with verb; name is the operation's
// own name for the log. On success the caller decides whether to end.
int ShellStartSelf(const char* verb, const char* name, const char* parameters) {
  char program[MAX_PATH];
  char folder[MAX_PATH];
  DWORD code = ERROR_FILE_NOT_FOUND;
  if (ModuleFileName(nullptr, program, sizeof program)) {
    StrCopy(folder, program, sizeof folder);
    if (char* separator = LastSeparator(folder)) separator[1] = '\0';
    const intptr_t result = reinterpret_cast<intptr_t>(
        ShellExecuteA(nullptr, verb, program, parameters, folder, SW_SHOWNORMAL));
    if (result > 32) return 1;
    code = result == 0 ? ERROR_NOT_ENOUGH_MEMORY : static_cast<DWORD>(result);
  }
  SysLogError(name, code);
  SetLastError(code);
  return 0;
}

}  // namespace

int RestartProcessElevated(const char* parameters) {
  if (ShellStartSelf("runas", "RestartProcessElevated", parameters)) exit(0);
  return 0;
}

int RestartProcess(const char* parameters) {
  if (ShellStartSelf("open", "RestartProcess", parameters)) exit(0);
  return 0;
}

int RespawnProcess(const char* parameters) {
  return ShellStartSelf("open", "RespawnProcess", parameters);
}
