// Text log. Every line is formatted on the caller's stack, then appended by
// one write to the log file opened for appending, so lines of all processes
// of a program arrive whole in one shared file and no process keeps it open.
// The log's process-wide state (mode, set-up, lock, queue) is made once and
// never destroyed: the writer thread may still drain the queue while the
// process runs its exit handlers.
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "binlog.h"
#include "logrotate.h"
#include "strutil.h"
#include "sync.h"
#include "sysutil.h"
#include "fileutil.h"
#include "winerror.h"
#include "winfile.h"
#include "winsync.h"
#include "wintime.h"

namespace {

// The source positions the log names when it enters its own watched lock;
// a time-out warning prints them.
constexpr const char kLockModule[] = ".\\log";
constexpr int kLinePrintfEnter = 280;
constexpr int kLinePrintfLeave = 299;
constexpr int kLineDrainEnter = 187;
constexpr int kLineDrainLeave = 190;
constexpr uint32_t kLockTimeoutMs = 30000;

constexpr int kMessageSize = 224;  // 223 bytes of message and the NUL
constexpr int kLineSize = 260;
constexpr const char kNoLogMutex[] = "MutexNoLog";

struct LogState {
  std::atomic<int> mode{LOG_MODE_COMMON};
  std::atomic<HMODULE> module{nullptr};
  std::atomic<int> flags{0};
  std::atomic<bool> echo{false};

  // Set-up: path and lock are filled once, then ready is raised; the path
  // stays fixed for the life of the process.
  std::mutex setupMutex;
  std::atomic<bool> ready{false};
  char path[MAX_PATH] = {};
  CRITICAL_SECTION lock;

  // Queued lines, guarded by lock; queued mirrors its length so the drain
  // can see an empty queue without entering the lock.
  std::deque<char*> queue;
  std::atomic<size_t> queued{0};
  // One drain pass at a time: a line the writer thread has taken off the
  // queue is written before an explicit drain returns, and lines reach the
  // file in queue order.
  std::mutex drainMutex;

  std::mutex noLogMutexGuard;
  HANDLE noLogMutex = nullptr;  // kept open until the process ends
  HANDLE writer = nullptr;      // the writer thread, running until the process ends
};

LogState& Log() {
  static LogState* state = new LogState;
  return *state;
}

int EndsWithSeparator(const char* path) {
  const char last = StrLastChar(path);
  return last == '/' || last == '\\';
}

// The folder rule: the log folder of the current mode, ending in '/'.
// Empty only when not even the temporary folder can be had; there is no log
// file then (see LogGetFilePath).
void BuildLogFolder(char* folder) {
  LogState& log = Log();
  const HMODULE module = log.module.load();
  const int mode = log.mode.load();
  if (mode == LOG_MODE_MODULE && SysGetModuleFolder(module, folder, MAX_PATH)) {
    if (!EndsWithSeparator(folder)) StrAppend(folder, MAX_PATH, "/");
    return;
  }
  if (mode != LOG_MODE_MODULE) {
    if (SysGetDataFolder(folder, MAX_PATH, mode) && LogUseSubfolder(folder)) return;
    if (SysGetModuleFolder(module, folder, MAX_PATH) && LogUseSubfolder(folder)) return;
  }
  // The last resort is the private temporary folder: always there, ours
  // alone, and never the root of a file system.
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) folder[0] = '\0';
}

// The log file opened for appending: every write is one append of its own
// under a shared lock, so appenders never exclude each other; created 0664
// for the group, no link followed.
HANDLE OpenLogFile() {
  return CreateFileA(Log().path, FILE_APPEND_DATA, FILE_SHARE_READ, SysGetSharedFileAttributes(0),
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One line to the log file: opened, written by one write, closed again.
void AppendLine(const char* line) {
  LogState& log = Log();
  HANDLE file = OpenLogFile();
  if (file == INVALID_HANDLE_VALUE) {
    LogReportWriteError(GetLastError());
  } else {
    DWORD written = 0;
    if (!WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr)) {
      LogReportWriteError(GetLastError());
    }
    CloseHandle(file);
  }
  if (log.echo.load()) fprintf(stderr, "%s", line);
}

// Runs once per process at its first line (again only after a set-up that
// found "MutexNoLog"). Returns 0 when the process is to stay silent.
int SetUp() {
  LogState& log = Log();
  std::lock_guard<std::mutex> guard(log.setupMutex);
  if (log.ready.load(std::memory_order_acquire)) return 1;
  if (log.mode.load() == LOG_MODE_OFF) return 0;

  // A probe only: it neither takes the mutex nor keeps it alive. Another
  // account's "MutexNoLog" is never seen (winsync.h), so no stranger can
  // switch our log off.
  HANDLE noLog = OpenMutexA(SYNCHRONIZE, FALSE, kNoLogMutex);
  if (noLog) {
    CloseHandle(noLog);
    log.mode.store(LOG_MODE_OFF);
    return 0;
  }

  LogGetFilePath(log.path, sizeof log.path, nullptr);
  InitializeCriticalSection(&log.lock);
  // From here on the set-up's own steps log like any other caller.
  log.ready.store(true, std::memory_order_release);

  LogRotate(log.path);
  if (!(log.flags.load() & LOG_FLAG_QUEUED)) {
    log.writer = ThreadStart(LogWriterThread, nullptr, nullptr);
    if (log.writer) SetThreadPriority(log.writer, THREAD_PRIORITY_IDLE);
  }
  // Only a standard output reported as broken stops the echo; a process
  // started without one still echoes, as long as standard error is open.
  log.echo.store(GetStdHandle(STD_OUTPUT_HANDLE) != INVALID_HANDLE_VALUE &&
                 GetStdHandle(STD_ERROR_HANDLE) != nullptr &&
                 GetStdHandle(STD_ERROR_HANDLE) != INVALID_HANDLE_VALUE);
  return 1;
}

// Takes the oldest queued line off the queue, or NULL when it is empty or
// the lock could not be had.
char* TakeQueuedLine(int* lockFailed) {
  LogState& log = Log();
  if (!LockEnter(&log.lock, kLockTimeoutMs, kLockModule, kLineDrainEnter)) {
    *lockFailed = 1;
    return nullptr;
  }
  char* line = nullptr;
  if (!log.queue.empty()) {
    line = log.queue.front();
    log.queue.pop_front();
    log.queued.fetch_sub(1);
  }
  LockLeave(&log.lock, kLockModule, kLineDrainLeave);
  return line;
}

// Steps 2 to 4 of a drain: one open, then the lines one by one, the lock
// held only while one is taken off the queue. A lock time-out ends the
// pass; the remaining lines wait for the next one.
void DrainPass() {
  LogState& log = Log();
  std::lock_guard<std::mutex> drainGuard(log.drainMutex);
  if (log.queued.load() == 0) return;
  HANDLE file = OpenLogFile();
  if (file == INVALID_HANDLE_VALUE) {
    LogReportWriteError(GetLastError());
    return;
  }
  int lockFailed = 0;
  while (log.queued.load() > 0) {
    char* line = TakeQueuedLine(&lockFailed);
    if (!line) break;
    DWORD written = 0;
    if (!WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr)) {
      LogReportWriteError(GetLastError());
    }
    if (log.echo.load()) fprintf(stderr, "%s", line);
    free(line);
  }
  CloseHandle(file);
}

}  // namespace

// ---------------------------------------------------------------------------
// Log mode
// ---------------------------------------------------------------------------

void LogSetMode(int mode) {
  LogState& log = Log();
  if (mode == LOG_MODE_OFF) {
    std::lock_guard<std::mutex> guard(log.noLogMutexGuard);
    // Held until the process ends; failing to make it still silences us.
    if (!log.noLogMutex) log.noLogMutex = CreateMutexA(nullptr, TRUE, kNoLogMutex);
  }
  log.mode.store(mode);
}

int LogGetMode() { return Log().mode.load(); }

// ---------------------------------------------------------------------------
// Writing lines
// ---------------------------------------------------------------------------

void LogPrintf(const char* format, ...) {
  LogState& log = Log();
  if (log.mode.load() == LOG_MODE_OFF) return;

  SYSTEMTIME now;
  GetLocalTime(&now);
  // The fields of a real clock fill 19 bytes; the buffer only has to cut
  // what a broken one might give.
  char stamp[32];
  if (snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", now.wDay, now.wMonth,
               now.wYear, now.wHour, now.wMinute, now.wSecond) < 0) {
    stamp[0] = '\0';
  }

  char message[kMessageSize] = {};
  va_list args;
  va_start(args, format);
  const int needed = vsnprintf(message, sizeof message, format ? format : "", args);
  va_end(args);
  if (needed < 0 || needed >= kMessageSize) memcpy(message + 219, " ...", 5);
  for (char* p = message; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x01 && c <= 0x1F) *p = ' ';
  }

  char line[kLineSize];
  snprintf(line, sizeof line, "[%s] %s\r\n", stamp, message);

  if (!log.ready.load(std::memory_order_acquire) && !SetUp()) return;

  // While this thread reports a time-out of the log's own lock, waiting for
  // that lock again would never end: those warnings go straight out.
  const bool locked = !LockIsReporting(&log.lock) &&
                      LockEnter(&log.lock, kLockTimeoutMs, kLockModule, kLinePrintfEnter);
  if (locked && (log.flags.load() & LOG_FLAG_QUEUED)) {
    if (char* copy = strdup(line)) {
      log.queue.push_back(copy);
      log.queued.fetch_add(1);
    }
    LockLeave(&log.lock, kLockModule, kLinePrintfLeave);
    return;
  }
  // Direct mode, and any line whose lock could not be had: each line is one
  // append of its own, so it needs no lock to arrive whole.
  AppendLine(line);
  if (locked) LockLeave(&log.lock, kLockModule, kLinePrintfLeave);
}

void SysLogError(const char* prefix, uint32_t code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (text) StrTrim(text);
  if (!prefix) prefix = "";
  // Codes up to 0x80000000 read best in decimal, the failure codes above
  // it (0x8007xxxx and the like) in hexadecimal.
  if (text && *text) {
    if (code <= 0x80000000u) {
      LogPrintf("%s %u %s", prefix, code, text);
    } else {
      LogPrintf("%s %08x %s", prefix, code, text);
    }
  } else if (code <= 0x80000000u) {
    LogPrintf("%s %u", prefix, code);
  } else {
    LogPrintf("%s %08x", prefix, code);
  }
  if (text) LocalFree(text);
}

// ---------------------------------------------------------------------------
// Settings and folders
// ---------------------------------------------------------------------------

void LogSetModule(HMODULE module) { Log().module.store(module); }

void LogSetFlags(int flags) { Log().flags.store(flags); }

int LogUseSubfolder(char* folder) {
  if (!EndsWithSeparator(folder)) StrAppend(folder, MAX_PATH, "/");
  StrAppend(folder, MAX_PATH, "log/");
  if (FileExists(folder)) return 1;
  return CreateDirectoryA(folder, SysGetSharedFileAttributes(0)) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

void LogGetFolder(char* folder, int size) {
  char built[MAX_PATH];
  BuildLogFolder(built);
  if (folder && size > 0) StrCopy(folder, built, static_cast<uint32_t>(size));
}

void LogGetFilePath(char* path, int size, const char* fileName) {
  char built[MAX_PATH];
  BuildLogFolder(built);
  // Without a folder the name alone would be a relative path: the log would
  // land in whatever folder the process runs in (a CGI program's is the web
  // server's choice). No folder, no log file: the open of the empty path
  // fails, and that failure is reported like any other.
  if (!built[0]) {
    if (path && size > 0) path[0] = '\0';
    return;
  }
  if (fileName) {
    StrAppend(built, sizeof built, fileName);
  } else {
    const uint32_t used = static_cast<uint32_t>(strlen(built));
    SysGetModuleName(Log().module.load(), built + used, sizeof built - used);
    StrSetExtension(built, sizeof built, ".log");
  }
  if (path && size > 0) StrCopy(path, built, static_cast<uint32_t>(size));
}

const char* LogGetPath() {
  LogState& log = Log();
  return log.ready.load(std::memory_order_acquire) ? log.path : "";
}

CRITICAL_SECTION* LogGetLock() {
  LogState& log = Log();
  return log.ready.load(std::memory_order_acquire) ? &log.lock : nullptr;
}

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

void LogDrainQueue() {
  // Even with the queue empty, a pass of the writer thread may still hold
  // lines it took: DrainPass waits for it.
  DrainPass();
}

void LogFlush() {
  LogDrainQueue();
  BinLogFlush();
}

DWORD LogWriterThread(void* argument) {
  (void)argument;
  for (;;) {
    Sleep(100);
    if (Log().queued.load() > 0) DrainPass();
  }
}
