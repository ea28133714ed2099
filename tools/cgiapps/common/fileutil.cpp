// Files, paths and temporary files. Whole-file writes go through the
// platform's output routine and leave no half-written file behind; temporary files are
// created exclusively, so a name planted in a shared folder is skipped, never
// followed. Path functions accept '\' and '/' alike and only ever look at the
// last path component for an extension.
#include "fileutil.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "datetime.h"
#include "strutil.h"
#include "sysutil.h"
#include "winerror.h"
#include "winfile.h"
#include "winoutput.h"
#include "winsync.h"
#include "wintime.h"

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

int FileExists(const char* path) {
  if (!path) return 0;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// Size of an open stream, from its end position; -1 when it cannot be had.
long long StreamSize(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = ftell(f);
  if (end < 0) return -1;
  rewind(f);
  return end;
}

}  // namespace

int32_t FileGetSize(const char* path) {
  if (!path) return 0;
  FILE* f = PlatformOpenStream(path, "rb");
  if (!f) return 0;
  const long long size = StreamSize(f);
  fclose(f);
  if (size < 0) return 0;
  // A file of 2 GiB or more is at least as large as the largest size there
  // is; its low 32 bits would be a wrong size.
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

char* FileReadAll(const char* path, int32_t* size) {
  if (!path) return nullptr;
  FILE* f = PlatformOpenStream(path, "rb");
  if (!f) return nullptr;
  const long long fileSize = StreamSize(f);
  if (fileSize < 0 || fileSize > INT32_MAX) {
    fclose(f);
    return nullptr;
  }
  const int32_t length = static_cast<int32_t>(fileSize);
  if (size) *size = length;
  char* data = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!data) {
    fclose(f);
    return nullptr;
  }
  const size_t got = length ? fread(data, 1, static_cast<size_t>(length), f) : 0;
  fclose(f);
  if (got != static_cast<size_t>(length)) {
    free(data);
    return nullptr;
  }
  data[length] = '\0';
  return data;
}

int FileWriteAll(const char* path, const void* data, int32_t length) {
  if (!path || length < 0 || (!data && length > 0)) return 0;
  // The bytes reach the name whole or not at all, and an old file of that
  // name stays as it was until then.
  return PlatformWriteOutput(path, data, static_cast<size_t>(length)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------

namespace {

std::mutex g_tempFolderMutex;
char g_tempFolder[MAX_PATH];  // ends with '/'; empty until first had
std::atomic<uint32_t> g_tempCounter{0};

// The temporary folder, fetched once per process; a failure is not kept, so
// a later call tries again.
const char* TempFolder() {
  std::lock_guard<std::mutex> guard(g_tempFolderMutex);
  if (!g_tempFolder[0]) {
    const DWORD length = GetTempPathA(sizeof g_tempFolder, g_tempFolder);
    if (length == 0 || length >= sizeof g_tempFolder) {
      g_tempFolder[0] = '\0';
      return nullptr;
    }
  }
  return g_tempFolder;
}

}  // namespace

FILE* FileCreateTemp(char* name, uint32_t nameSize, const char* extension) {
  const char* ext = extension ? extension : "tmp";
  if (*ext == '.') ++ext;
  const char* folder = TempFolder();
  if (!folder) {
    if (name) StrCopy(name, "", nameSize);
    return nullptr;
  }
  const uint32_t thread = GetCurrentThreadId();
  char candidate[MAX_PATH];
  for (;;) {
    const uint32_t attempt = g_tempCounter.fetch_add(1, std::memory_order_relaxed);
    // The folder ends with '/', so the name follows it directly.
    const int length = snprintf(candidate, sizeof candidate, "%skivo%08x%08x.%s", folder, thread,
                                attempt, ext);
    if (length < 0 || length >= static_cast<int>(sizeof candidate)) {
      // A cut name would be the same name on every attempt.
      if (name) StrCopy(name, candidate, nameSize);
      return nullptr;
    }
    FILE* f = PlatformCreateExclusive(candidate);
    if (f || GetLastError() != ERROR_FILE_EXISTS) {
      if (name) StrCopy(name, candidate, nameSize);
      return f;
    }
  }
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

const char* FileGetName(const char* path) {
  if (!path) return nullptr;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

const char* FileGetExtension(const char* path) {
  if (!path || !*path) return nullptr;
  const char* dot = strrchr(FileGetName(path), '.');
  return dot ? dot + 1 : nullptr;
}

int FileRenameExtension(const char* path, const char* extension) {
  if (!path || !extension) return 0;
  // A cut path names some other file, or a file in some other folder: the
  // rename would move the file there. Neither name may be cut.
  char target[MAX_PATH];
  if (StrCopy(target, path, sizeof target) >= sizeof target ||
      StrSetExtension(target, sizeof target, extension) >= sizeof target) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return MoveFileA(path, target);
}

const char* FileStripModuleFolder(const char* path) {
  static char folder[MAX_PATH];
  static size_t folderLength;
  static std::once_flag once;
  std::call_once(once, [] {
    SysGetModuleFolder(nullptr, folder, sizeof folder);
    folderLength = strlen(folder);
  });
  if (!path || folderLength == 0) return path;
  return StrStartsWithNoCase(path, folder) ? path + folderLength : path;
}

// ---------------------------------------------------------------------------
// File times
// ---------------------------------------------------------------------------

uint32_t FileGetModifiedTime(const char* path) {
  if (!path) return 0;
  // Opened without sharing: a file that another process is still writing
  // (or appending to) gives 0, as a missing file does.
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILETIME lastWrite;
  const BOOL ok = GetFileTime(file, nullptr, nullptr, &lastWrite);
  CloseHandle(file);
  if (!ok) return 0;
  // Shifted by the offset of the present moment, as TimeUtcToLocal shifts a
  // TimeNow value, not by the offset the zone had when the file was written:
  // only then is the age of a file the plain difference of the two values,
  // also when summer time began or ended in between.
  return FileTimeToSeconds(lastWrite) + static_cast<uint32_t>(TimeGetUtcOffset());
}

uint32_t FileTimeToSeconds(FILETIME fileTime) {
  const uint64_t ticks =
      (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
  const int64_t seconds =
      static_cast<int64_t>(ticks - KIVO_FILETIME_UNIX_EPOCH) / 10000000;
  return static_cast<uint32_t>(seconds);
}

// ---------------------------------------------------------------------------
// Small tools
// ---------------------------------------------------------------------------

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int WaitForFlag(const int32_t* flag, int wantNonZero, uint32_t timeoutMs) {
  auto reached = [&] {
    const int32_t value = __atomic_load_n(flag, __ATOMIC_ACQUIRE);
    return wantNonZero ? value != 0 : value == 0;
  };
  if (reached()) return 1;
  // Elapsed time as an unsigned difference: a deadline would wrap with the
  // tick count after 49.7 days of uptime.
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < timeoutMs) {
    Sleep(10);
    if (reached()) return 1;
  }
  return 0;
}

void* MemFillRandom(void* buffer, uint32_t length) {
  srand(static_cast<unsigned>(TimeNow()));
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(rand() & 0xFF);
  return buffer;
}
