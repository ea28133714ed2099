// Folder searches on opendir/readdir, attributes by name on statx, DOS times
// from the broken-down file time, and the file pointer on lseek/ftruncate.
// A search reads the folder as it goes, so entries made or removed meanwhile
// may or may not show, as with the system's own searches.
#include "winfileext.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winerror.h"
#include "wintime.h"

namespace {

struct FindHandle {
  PlatformHandleHeader hdr;
  DIR* dir;             // NULL for a search of one exact name
  std::string folder;   // with its separator, "" for the current folder
  std::string pattern;  // the last component
};

BOOL CloseFind(HANDLE h) {
  auto* f = static_cast<FindHandle*>(h);
  if (f->dir) closedir(f->dir);
  f->hdr.magic = 0;
  delete f;
  return TRUE;
}

const PlatformHandleOps kFindOps = {"find", CloseFind, nullptr};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// '*' and '?' against name, without case; backtracks to the last '*'.
bool MatchPlain(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' ||
               tolower(static_cast<unsigned char>(*pattern)) ==
                   tolower(static_cast<unsigned char>(*name))) {
      ++pattern;
      ++name;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// The system's rule that a pattern ending in ".*" also takes names without
// an extension, so "*.*" finds every name.
bool MatchName(const std::string& pattern, const char* name) {
  if (MatchPlain(pattern.c_str(), name)) return true;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0) {
    return MatchPlain(pattern.substr(0, pattern.size() - 2).c_str(), name);
  }
  return false;
}

// Attributes, times and size of path, following a link (a dangling link is
// described as itself). False with errno when there is nothing of that name.
bool Describe(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
  struct statx sx;
  const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  if (statx(AT_FDCWD, path, 0, mask, &sx) != 0 &&
      statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) {
    return false;
  }
  out->dwFileAttributes = PlatformFileAttributesOfMode(sx.stx_mode);
  PlatformFileTimesOfStatx(sx, &out->ftCreationTime, &out->ftLastAccessTime,
                           &out->ftLastWriteTime);
  const uint64_t size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size);
  return true;
}

bool FillFound(const std::string& folder, const char* name, LPWIN32_FIND_DATAA data) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!Describe((folder + name).c_str(), &info)) return false;
  // A name that does not fit the record cannot be used to open the entry
  // either; it is passed over rather than reported cut.
  const size_t length = strlen(name);
  if (length >= MAX_PATH) {
    errno = ENAMETOOLONG;
    return false;
  }
  data->dwFileAttributes = info.dwFileAttributes;
  data->ftCreationTime = info.ftCreationTime;
  data->ftLastAccessTime = info.ftLastAccessTime;
  data->ftLastWriteTime = info.ftLastWriteTime;
  data->nFileSizeHigh = info.nFileSizeHigh;
  data->nFileSizeLow = info.nFileSizeLow;
  memcpy(data->cFileName, name, length + 1);
  return true;
}

// The next entry of a folder search that matches; false at the end.
bool NextMatch(FindHandle* f, LPWIN32_FIND_DATAA data) {
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(f->dir);
    if (!entry) return false;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!MatchName(f->pattern, name)) continue;
    if (FillFound(f->folder, name, data)) return true;
  }
}

}  // namespace

// ---- Searching a folder ------------------------------------------------------

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (!pattern || !*pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string whole = pattern;
  size_t cut = whole.size();
  while (cut > 0 && !IsSeparator(whole[cut - 1])) --cut;
  auto* f = new (std::nothrow) FindHandle{{&kFindOps, kPlatformHandleMagic}, nullptr, {}, {}};
  if (!f) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  f->folder = whole.substr(0, cut);
  f->pattern = whole.substr(cut);
  // Joined with '/' whatever the caller separated with.
  if (!f->folder.empty() && f->folder.back() == '\\') f->folder.back() = '/';

  if (f->pattern.empty()) {
    CloseFind(f);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!HasWildcard(f->pattern)) {
    // One exact name: the handle has no folder to read, so the next search
    // finds nothing more.
    if (!FillFound(f->folder, f->pattern.c_str(), data)) {
      const int err = errno;
      CloseFind(f);
      PlatformSetLastErrorFromErrno(err, pattern);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return f;
  }
  f->dir = opendir(f->folder.empty() ? "." : f->folder.c_str());
  if (!f->dir) {
    const int err = errno;
    CloseFind(f);
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                 : PlatformErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  if (!NextMatch(f, data)) {
    CloseFind(f);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return f;
}

BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data) {
  auto* f = PlatformHandleAs<FindHandle>(search, &kFindOps);
  if (!f) return FALSE;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->dir || !NextMatch(f, data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  if (!PlatformHandleAs<FindHandle>(search, &kFindOps)) return FALSE;
  return CloseFind(search);
}

// ---- Attributes by name --------------------------------------------------------

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (!name || !*name || !info || level != GetFileExInfoStandard) {
    SetLastError(!name || !*name ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Describe(name, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info))) {
    PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  return TRUE;
}

// ---- DOS date and time -----------------------------------------------------------

BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime) {
  SYSTEMTIME st;
  if (!fileTime || !dosDate || !dosTime || !FileTimeToSystemTime(fileTime, &st) ||
      st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *dosDate = static_cast<WORD>((st.wYear - 1980) << 9 | st.wMonth << 5 | st.wDay);
  *dosTime = static_cast<WORD>(st.wHour << 11 | st.wMinute << 5 | st.wSecond / 2);
  return TRUE;
}

// ---- File pointer and end of file --------------------------------------------------

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  const int fd = PlatformFileDescriptor(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
  }
  // Without a high half the distance is a signed 32-bit value; with one,
  // the two halves make a signed 64-bit value.
  const int64_t move =
      distanceHigh ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh))
                                              << 32 |
                                          static_cast<uint32_t>(distance))
                   : static_cast<int64_t>(distance);
  const off_t at = lseek(fd, static_cast<off_t>(move), whence);
  if (at < 0) {
    PlatformSetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(at);
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = PlatformFileDescriptor(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ftruncate(fd, at) != 0) {
    // A handle opened for reading only has no right to change the size.
    SetLastError(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED
                                                   : PlatformErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

// ---- Linux side ------------------------------------------------------------

BOOL PlatformFileCanShareWrite(HANDLE file) {
  const int fd = PlatformFileDescriptor(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : PlatformErrorFromErrno(errno));
    return FALSE;
  }
  flock(fd, LOCK_UN);
  return TRUE;
}
