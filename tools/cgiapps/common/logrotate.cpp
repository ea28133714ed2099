// Log rotation and write-error reports. The rotation runs in the set-up of a
// process's first log line, before its writer thread exists; it changes no
// process-wide state (the current folder in particular stays as it is), so
// other threads of the program are not disturbed either.
#include "logrotate.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "eventlog.h"
#include "fileutil.h"
#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "sync.h"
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

// How long a put-back waits for the log's exclusive lock: as long as an
// appender waits for its shared one.
constexpr DWORD kPutBackWaitMs = 10000;
constexpr DWORD kCopyPiece = 1u << 20;

// The log opened with its exclusive lock, taken without waiting.
HANDLE OpenExclusive(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool SeekTo(HANDLE file, uint64_t offset, DWORD method) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, method);
  return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

// Copies from the read position of `from` to its end into `to` at its
// write position.
bool CopyRest(HANDLE from, HANDLE to) {
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, piece.data(), kCopyPiece, &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD written = 0;
    if (!WriteFile(to, piece.data(), got, &written, nullptr) || written != got) return false;
  }
}

// Under the log's exclusive lock: its content into a new file at copyPath,
// then the log emptied. 1 when both happened; otherwise the log is as it was
// and no copy remains.
int MoveContentOut(HANDLE log, const char* copyPath) {
  HANDLE copy = CreateFileA(copyPath, GENERIC_WRITE, 0, SysGetSharedFileAttributes(0), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (copy == INVALID_HANDLE_VALUE) return 0;
  const bool copied = CopyRest(log, copy);
  if (CloseHandle(copy) && copied && SeekTo(log, 0, FILE_BEGIN) && SetEndOfFile(log)) return 1;
  DeleteFileA(copyPath);
  return 0;
}

// The copy archived under the log's bare name and time; 1 when the archive
// was written and closed whole, else 0 with no archive left behind.
int ArchiveCopy(const char* copyPath, const char* archive, const char* entryName,
                uint32_t dosDateTime) {
  ZipArchive* zip = ZipArchiveOpenEx(archive, 0, ZIP_OPEN_SHARED);
  if (!zip) return 0;
  const int added = ZipArchiveAddFileDated(zip, copyPath, entryName, ZIP_ADD_NOFOLLOW, dosDateTime);
  const int closed = ZipArchiveClose(zip);
  if (added && closed) return 1;
  DeleteFileA(archive);
  return 0;
}

// The archive could not be written: the old content goes back into the log,
// in front of the lines appended since it was emptied, under the exclusive
// lock once more. Whatever fails on the way, no line is lost: the lines are
// in the log or in the copy, which then stays beside the log under its dated
// name.
void PutBack(const char* path, const char* copyPath) {
  const DWORD start = GetTickCount();
  HANDLE log;
  while ((log = OpenExclusive(path)) == INVALID_HANDLE_VALUE &&
         GetLastError() == ERROR_SHARING_VIOLATION && GetTickCount() - start < kPutBackWaitMs) {
    Sleep(10);
  }
  if (log == INVALID_HANDLE_VALUE) return;
  HANDLE copy = CreateFileA(copyPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (copy == INVALID_HANDLE_VALUE) {
    CloseHandle(log);
    return;
  }
  // The copy first becomes the whole content, the newer lines behind the
  // older ones; only then is the log rewritten from it.
  const uint64_t older = OpenFileSize(copy);
  bool restored = false;
  if (SeekTo(copy, older, FILE_BEGIN) && CopyRest(log, copy)) {
    restored = SeekTo(copy, 0, FILE_BEGIN) && SeekTo(log, 0, FILE_BEGIN) && CopyRest(copy, log) &&
               SetEndOfFile(log);
    // A log rewritten in part holds some lines twice: empty it, the copy
    // holds them all.
    if (!restored && SeekTo(log, 0, FILE_BEGIN)) SetEndOfFile(log);
  } else if (SeekTo(copy, older, FILE_BEGIN)) {
    SetEndOfFile(copy);  // the newer lines are still in the log
  }
  CloseHandle(copy);
  CloseHandle(log);
  if (restored) DeleteFileA(copyPath);
}

}  // namespace

int LogRotate(const char* path) {
  if (!path || !*path) return 0;
  const uint32_t size = static_cast<uint32_t>(FileGetSize(path));
  const int64_t limit = RotationLimit();
  if (limit < 0 || size <= limit) return 0;

  char archive[MAX_PATH];
  if (!BuildArchiveName(path, archive, sizeof archive) || FileExists(archive)) return 0;
  // The log's content waits for the archive in "<path>.yyyy_mm_dd_hh_mm".
  char copyPath[MAX_PATH];
  StrCopy(copyPath, archive, sizeof copyPath);
  copyPath[strlen(copyPath) - strlen(".zip")] = '\0';

  // The exclusive form of the appenders' lock, taken without waiting: a
  // file that someone holds now is left for a later process to rotate. It
  // is held only while the content is moved out, at the speed of the disk;
  // the deflate, which may take many seconds for a large log, runs on the
  // copy after the appenders are free to write again.
  HANDLE log = OpenExclusive(path);
  if (log == INVALID_HANDLE_VALUE) return 0;
  // Looked at again under the lock: another process may have rotated the
  // file between the first look and the lock.
  const uint32_t dosDateTime = ZipGetFileTime(path);
  const int moved = OpenFileSize(log) > static_cast<uint64_t>(limit) && !FileExists(archive) &&
                    dosDateTime != 0 && MoveContentOut(log, copyPath);
  CloseHandle(log);
  if (!moved) return 0;

  if (ArchiveCopy(copyPath, archive, FileGetName(path), dosDateTime)) {
    DeleteFileA(copyPath);
    return 1;
  }
  PutBack(path, copyPath);
  return 0;
}

void LogReportWriteError(uint32_t code) {
  if (g_lastReported.exchange(code) == code) return;
  char message[256];
  SysGetErrorText(code, message, sizeof message);
  char text[320];
  snprintf(text, sizeof text, "\n'%s'\n(%u) %s\n", LogGetPath(), code, message);
  EventLogReport(1, kEventCategory, kEventWriteError, text);
}
