// Log rotation and write-error reports. The rotation runs in the set-up of a
// process's first log line, before its writer thread exists; it changes no
// process-wide state (the current folder in particular stays as it is), so
// other threads of the program are not disturbed either.
#include "logrotate.h"

#include <atomic>
#include <cstdio>

#include "eventlog.h"
#include "fileutil.h"
#include "log.h"
#include "profile.h"
#include "sysutil.h"
#include "winerror.h"
#include "winfile.h"
#include "winfileext.h"
#include "wintime.h"
#include "zipfile.h"

namespace {

constexpr int kEventCategory = 4;
constexpr uint32_t kEventWriteError = 0xC00203F5u;  // error severity, facility 2, code 1013

std::atomic<uint32_t> g_lastReported{0};

// The rotation limit in bytes; negative: never rotate.
int64_t RotationLimit() {
  const int limit = ProfileReadInt(nullptr, "maxlogfilesize");
  if (limit < 0) return -1;
  return limit == 0 ? LOG_ROTATE_DEFAULT_LIMIT : static_cast<int64_t>(limit);
}

// "<path>.yyyy_mm_dd_hh_mm.zip" for the current local time; 0 when it does
// not fit, since a cut name would be some other file's name.
int BuildArchiveName(const char* path, char* name, size_t size) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const int length = snprintf(name, size, "%s.%04d_%02d_%02d_%02d_%02d.zip", path, now.wYear,
                              now.wMonth, now.wDay, now.wHour, now.wMinute);
  return length > 0 && static_cast<size_t>(length) < size;
}

uint64_t OpenFileSize(HANDLE file) {
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return 0;
  return static_cast<uint64_t>(high) << 32 | low;
}

// Archives the locked log file under its bare name; 1 when the archive was
// written and closed whole, else 0 with no archive left behind.
int ArchiveLog(const char* path, const char* archive) {
  ZipArchive* zip = ZipArchiveOpenEx(archive, 0, ZIP_OPEN_SHARED);
  if (!zip) return 0;
  const int added = ZipArchiveAddFileAs(zip, path, FileGetName(path), ZIP_ADD_NOFOLLOW);
  const int closed = ZipArchiveClose(zip);
  if (added && closed) return 1;
  DeleteFileA(archive);
  return 0;
}

}  // namespace

int LogRotate(const char* path) {
  if (!path || !*path) return 0;
  const uint32_t size = static_cast<uint32_t>(FileGetSize(path));
  const int64_t limit = RotationLimit();
  if (limit < 0 || size <= limit) return 0;

  char archive[MAX_PATH];
  if (!BuildArchiveName(path, archive, sizeof archive) || FileExists(archive)) return 0;

  // The exclusive form of the appenders' lock, taken without waiting: a
  // file that someone holds now is left for a later process to rotate.
  HANDLE log = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 0;
  // Looked at again under the lock: another process may have rotated the
  // file between the first look and the lock.
  int rotated = 0;
  if (OpenFileSize(log) > static_cast<uint64_t>(limit) && !FileExists(archive) &&
      ArchiveLog(path, archive)) {
    if (SetFilePointer(log, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(log)) {
      rotated = 1;
    } else {
      DeleteFileA(archive);
    }
  }
  CloseHandle(log);
  return rotated;
}

void LogReportWriteError(uint32_t code) {
  if (g_lastReported.exchange(code) == code) return;
  char message[256];
  SysGetErrorText(code, message, sizeof message);
  char text[320];
  snprintf(text, sizeof text, "\n'%s'\n(%u) %s\n", LogGetPath(), code, message);
  EventLogReport(1, kEventCategory, kEventWriteError, text);
}
