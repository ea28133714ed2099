// Files, folders and the temporary folder on POSIX I/O. The system's share
// modes become flock(2) locks, which belong to the open file and vanish with
// it, so a process that dies never leaves a file locked: whole-file writers
// and "no sharing" opens hold LOCK_EX, appenders take LOCK_SH for the length
// of one write. Waits for a lock are bounded, so that two opens of the same
// file in one process can never wait for each other for good.
#include "winfile.h"

#include <cerrno>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "winenv.h"
#include "winerror.h"
#include "winsecurity.h"
#include "wintime.h"

namespace {

// How long a writer waits for a lock that someone else holds.
constexpr DWORD kLockWaitMs = 10000;

// Offset in 100-nanosecond ticks that ToFileTime adds to a Unix time to get a FILETIME count, so a
// time of 0 seconds becomes exactly this value.
constexpr uint64_t kEpochTicks1601 = 116444736000000000ull;

// hdr must stay the first member: PlatformFileDescriptor casts the header pointer straight to a
// FileHandle.
struct FileHandle {
  PlatformHandleHeader hdr;
  int fd;
  bool owned;       // false for the standard handles: never closed here
  bool heldLock;    // LOCK_EX held since the open
  bool canRead;
  bool canWrite;
};

BOOL CloseFile(HANDLE h);

// AsFile and PlatformFileDescriptor tell a file handle from other handles by comparing against the
// address of this record.
const PlatformHandleOps kFileOps = {"file", CloseFile, nullptr};

// The three standard handles are not owned, so closing them does nothing and returns TRUE. An
// owned handle has its magic cleared before it is freed. An interrupted close still counts as
// success.
BOOL CloseFile(HANDLE h) {
  auto* f = static_cast<FileHandle*>(h);
  if (!f->owned) return TRUE;
  int rc = close(f->fd);  // releases the flock with the open file
  int err = errno;
  f->hdr.magic = 0;
  delete f;
  if (rc != 0 && err != EINTR) {
    PlatformSetLastErrorFromErrno(err);
    return FALSE;
  }
  return TRUE;
}

FileHandle* AsFile(HANDLE h) { return PlatformHandleAs<FileHandle>(h, &kFileOps); }

// flock with a bounded wait: pauses of 1, 2, 4 ... 50 ms until the lock is
// had or `timeoutMs` have passed (then EWOULDBLOCK).
bool FlockWithin(int fd, int op, DWORD timeoutMs) {
  // A first try without waiting; any error other than contention fails at once, with errno left as
  // flock set it.
  if (flock(fd, op | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  const DWORD start = GetTickCount();
  DWORD pause = 1;
  for (;;) {
    // Unsigned subtraction keeps the elapsed time right even when the tick count wraps between the
    // two readings.
    if (GetTickCount() - start >= timeoutMs) {
      errno = EWOULDBLOCK;
      return false;
    }
    Sleep(pause);
    if (flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) return false;
    // The pause doubles up to a cap of 50 ms: the retries sleep 1, 2, 4, 8, 16, 32, then 50, 50,
    // ... until the lock is had or time is up.
    if (pause < 50) pause = pause * 2 > 50 ? 50 : pause * 2;
  }
}

// Opens `path`, creating it when `create` and it is missing; `created` tells
// which happened (it decides the permissions of a shared file and the
// "already exists" report). O_CREAT never meets an existing file, so
// fs.protected_regular cannot refuse another account's file in a sticky
// folder.
int OpenCreating(const char* path, int oflags, bool create, mode_t mode, bool* created) {
  *created = false;
  // Without `create` this is a plain open, and a missing file fails with ENOENT.
  if (!create) return open(path, oflags);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path, oflags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    // Any error other than "exists" (for example a missing folder) is final.
    if (errno != EEXIST) return -1;
    fd = open(path, oflags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two opens: try again.
  }
  // Eight rounds of the file being removed between the two opens give up with EAGAIN.
  errno = EAGAIN;
  return -1;
}

// After an open with O_NONBLOCK (so that a planted FIFO cannot hang us):
// accept regular files and character devices, then make I/O blocking again.
bool CheckOpened(int fd) {
  // The checks use the opened descriptor, so a name swapped after the open cannot change the
  // verdict.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // Only regular files and character devices are accepted; sockets, FIFOs and other kinds fail
  // with EACCES.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

const PlatformFileSecurity* SecurityOf(LPSECURITY_ATTRIBUTES sa) {
  // Only the one shared security record is recognised; any other descriptor gives nullptr, and
  // callers then use their default modes.
  if (sa && sa->lpSecurityDescriptor && sa->lpSecurityDescriptor == PlatformSharedFileSecurity()) {
    return static_cast<const PlatformFileSecurity*>(sa->lpSecurityDescriptor);
  }
  return nullptr;
}

// Loops over short writes and retries EINTR. `done` holds the bytes written even on failure, so
// callers can report a partial count.
bool WriteAll(int fd, const char* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    ssize_t w = write(fd, p + *done, n - *done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write of zero bytes is turned into ENOSPC so that the loop cannot spin for good.
      errno = ENOSPC;
      return false;
    }
    *done += static_cast<size_t>(w);
  }
  return true;
}

// A write of a handle or stream that holds no lock of its own: under
// LOCK_SH, so it never lands while an exclusive holder is at work. *gotLock
// tells a failed lock (the write was not tried) from a failed write.
bool SharedWrite(int fd, const char* p, size_t n, size_t* done, bool* gotLock) {
  *done = 0;
  *gotLock = FlockWithin(fd, LOCK_SH, kLockWaitMs);
  if (!*gotLock) return false;
  bool ok = WriteAll(fd, p, n, done);
  // errno is saved across the unlock so that the caller sees the write's error, not the unlock's.
  int err = errno;
  flock(fd, LOCK_UN);
  errno = err;
  return ok;
}

void ToFileTime(const struct statx_timestamp& t, LPFILETIME ft) {
  // Example: tv_sec 1 and tv_nsec 500 give 10000000 + 5 ticks plus the offset; the low and high 32
  // bits are then split into the two fields.
  uint64_t v = static_cast<uint64_t>(t.tv_sec * 10000000ll) + t.tv_nsec / 100 + kEpochTicks1601;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Indexed by descriptor number. Standard input may only be read, and output and error only
// written. They are not owned, so CloseFile leaves them open and WriteFile writes them without any
// lock.
FileHandle g_stdHandles[3] = {
    {{&kFileOps, kPlatformHandleMagic}, 0, false, false, true, false},
    {{&kFileOps, kPlatformHandleMagic}, 1, false, false, false, true},
    {{&kFileOps, kPlatformHandleMagic}, 2, false, false, false, true},
};

// ---- Streams with the sharing rules ------------------------------------------

struct AppendCookie {
  // The descriptor behind an append stream; the cookie is freed by CookieClose.
  int fd;
};

ssize_t CookieRead(void* c, char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(static_cast<AppendCookie*>(c)->fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Each write stdio flushes through an append stream takes LOCK_SH only for that write. A lock not
// had in time sets ERROR_LOCK_VIOLATION, and a failed write sets the errno's code.
ssize_t CookieWrite(void* c, const char* buf, size_t n) {
  size_t done = 0;
  bool gotLock;
  if (!SharedWrite(static_cast<AppendCookie*>(c)->fd, buf, n, &done, &gotLock)) {
    if (gotLock) PlatformSetLastErrorFromErrno(errno);
    else SetLastError(ERROR_LOCK_VIOLATION);
    // A short count tells stdio the rest failed.
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* c, off64_t* pos, int whence) {
  off64_t r = lseek64(static_cast<AppendCookie*>(c)->fd, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

// Closing the descriptor drops any lock with it; the cookie is freed whatever close returns.
int CookieClose(void* c) {
  auto* cookie = static_cast<AppendCookie*>(c);
  int rc = close(cookie->fd);
  delete cookie;
  return rc;
}

}  // namespace

// ---- Handles ----------------------------------------------------------------------

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)templateFile;
  // An empty name is reported as a missing path, not as an invalid parameter.
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const PlatformFileSecurity* sec = SecurityOf(security);
  const bool read = access & (GENERIC_READ | FILE_READ_DATA);
  const bool write = access & (GENERIC_WRITE | FILE_WRITE_DATA);
  const bool append = access & FILE_APPEND_DATA;
  // O_NONBLOCK only guards the open itself; CheckOpened clears it again before any I/O.
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (write || append) oflags |= read ? O_RDWR : O_WRONLY;
  else oflags |= O_RDONLY;
  // With write and append both asked for, O_APPEND is left out, so writes go at the file position.
  if (append && !write) oflags |= O_APPEND;
  if ((sec && sec->noFollow) || (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT)) {
    oflags |= O_NOFOLLOW;
  }
  bool create = false, exclusive = false, truncate = false;
  // CREATE_NEW is the only case that must make a new file. CREATE_ALWAYS and TRUNCATE_EXISTING
  // truncate an existing one, and TRUNCATE_EXISTING needs write access.
  switch (disposition) {
    case CREATE_NEW: create = exclusive = true; break;
    case CREATE_ALWAYS: create = truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: create = true; break;
    case TRUNCATE_EXISTING:
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Without the shared security record, files are made 0666 less this process's umask.
  const mode_t mode = sec ? sec->fileMode : 0666;
  bool created = false;
  // CREATE_NEW makes a single O_EXCL attempt, and an existing file gives ERROR_FILE_EXISTS. The
  // other dispositions go through OpenCreating's retries.
  int fd = exclusive ? open(name, oflags | O_CREAT | O_EXCL, mode)
                     : OpenCreating(name, oflags, create, mode, &created);
  if (exclusive && fd >= 0) created = true;
  if (fd < 0) {
    if (errno == EEXIST && exclusive) SetLastError(ERROR_FILE_EXISTS);
    else PlatformSetLastErrorFromErrno(errno, name);
    return INVALID_HANDLE_VALUE;
  }
  if (!CheckOpened(fd)) {
    PlatformSetLastErrorFromErrno(errno, name);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // The shared mode is meant exactly, whatever the umask of this process.
  if (created && sec) fchmod(fd, sec->fileMode);

  // An exclusive lock is held for the handle's life when nothing is shared, or when it writes
  // without FILE_SHARE_WRITE. For example, write access with FILE_SHARE_READ holds LOCK_EX, while
  // adding FILE_SHARE_WRITE leaves each write to take LOCK_SH. The lock is tried once, and
  // contention is a sharing violation at once.
  const bool holdExclusive = shareMode == 0 || (write && !(shareMode & FILE_SHARE_WRITE));
  if (holdExclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    DWORD code = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : PlatformErrorFromErrno(errno);
    close(fd);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  // Truncating an existing file without holding the lock still takes LOCK_EX for the cut, waiting
  // up to kLockWaitMs, so it never cuts under an exclusive holder; the lock is dropped again
  // afterwards.
  if (truncate && !created) {
    bool locked = holdExclusive || FlockWithin(fd, LOCK_EX, kLockWaitMs);
    if (!locked || ftruncate(fd, 0) != 0) {
      DWORD code = !locked ? ERROR_SHARING_VIOLATION : PlatformErrorFromErrno(errno);
      close(fd);
      SetLastError(code);
      return INVALID_HANDLE_VALUE;
    }
    if (!holdExclusive) flock(fd, LOCK_UN);
  }
  auto* f = new (std::nothrow) FileHandle{{&kFileOps, kPlatformHandleMagic}, fd, true,
                                          holdExclusive, read, write || append};
  if (!f) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // OPEN_ALWAYS or CREATE_ALWAYS meeting an existing file leaves ERROR_ALREADY_EXISTS even though
  // the open succeeds; every other success clears the last error.
  const bool existed = create && !created && !exclusive;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return f;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD readOut, LPVOID overlapped) {
  if (readOut) *readOut = 0;
  FileHandle* f = AsFile(file);
  if (!f) return FALSE;
  if (overlapped || (!buffer && count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD total = 0;
  // The loop reads until `count` bytes or end of file, so a count short of `count` means the file
  // ended. On an error the bytes already read are still reported.
  while (total < count) {
    ssize_t r = read(f->fd, static_cast<char*>(buffer) + total, count - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (readOut) *readOut = total;
      PlatformSetLastErrorFromErrno(errno);
      return FALSE;
    }
    if (r == 0) break;
    total += static_cast<DWORD>(r);
  }
  if (readOut) *readOut = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPVOID overlapped) {
  if (written) *written = 0;
  FileHandle* f = AsFile(file);
  if (!f) return FALSE;
  if (overlapped || (!buffer && count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  size_t done = 0;
  const char* p = static_cast<const char*>(buffer);
  bool ok, gotLock = true;
  // Exclusive holders and standard handles write directly; any other handle writes under LOCK_SH.
  if (f->heldLock || !f->owned) ok = WriteAll(f->fd, p, count, &done);
  else ok = SharedWrite(f->fd, p, count, &done, &gotLock);
  if (written) *written = static_cast<DWORD>(done);
  if (!ok) {
    if (gotLock) PlatformSetLastErrorFromErrno(errno);
    else SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD high) {
  FileHandle* f = AsFile(file);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  // Example: a 5 GiB file (0x140000000) puts 1 in *high and returns 0x40000000. The last error is
  // cleared so that a size whose low part equals INVALID_FILE_SIZE can be told from a failure.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high) *high = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  FileHandle* f = AsFile(file);
  if (!f) return FALSE;
  struct statx sx;
  // The empty path with AT_EMPTY_PATH makes statx query the open descriptor itself.
  if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  PlatformFileTimesOfStatx(sx, creation, lastAccess, lastWrite);
  return TRUE;
}

namespace {

// Device, inode, size and modification time together; PlatformSameFileIdentity counts two
// identities equal only when all five match.
void IdentityOfStatx(const struct statx& sx, PlatformFileIdentity* identity) {
  identity->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  identity->inode = sx.stx_ino;
  identity->size = sx.stx_size;
  identity->writeSeconds = sx.stx_mtime.tv_sec;
  identity->writeNanoseconds = sx.stx_mtime.tv_nsec;
}

}  // namespace

BOOL PlatformGetFileIdentityByName(LPCSTR path, PlatformFileIdentity* identity) {
  if (!path || !identity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx sx;
  // Flags of 0 make statx follow a symbolic link, so the identity is that of the target.
  if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx) != 0) {
    PlatformSetLastErrorFromErrno(errno, path);
    return FALSE;
  }
  IdentityOfStatx(sx, identity);
  return TRUE;
}

BOOL PlatformGetFileIdentity(HANDLE file, PlatformFileIdentity* identity) {
  FileHandle* f = AsFile(file);
  if (!f) return FALSE;
  if (!identity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statx sx;
  if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  IdentityOfStatx(sx, identity);
  return TRUE;
}

bool PlatformSameFileIdentity(const PlatformFileIdentity& a, const PlatformFileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.writeSeconds == b.writeSeconds && a.writeNanoseconds == b.writeNanoseconds;
}

void PlatformFileTimesOfStatx(const struct statx& sx, LPFILETIME creation, LPFILETIME lastAccess,
                              LPFILETIME lastWrite) {
  // When the file system gives no birth time, the status-change time stands in for creation.
  if (creation) ToFileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime, creation);
  if (lastAccess) ToFileTime(sx.stx_atime, lastAccess);
  if (lastWrite) ToFileTime(sx.stx_mtime, lastWrite);
}

HANDLE GetStdHandle(DWORD which) {
  int fd;
  switch (which) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
  }
  // A standard descriptor that is closed gives nullptr without setting a last error; an unknown
  // selector gives INVALID_HANDLE_VALUE.
  if (fcntl(fd, F_GETFD) < 0) return nullptr;
  return &g_stdHandles[fd];
}

int PlatformFileDescriptor(HANDLE h) {
  PlatformHandleHeader* hdr = PlatformHandleGet(h);
  // -1 for anything that is not a file handle; the standard handles give 0 to 2.
  if (!hdr || hdr->ops != &kFileOps) return -1;
  return reinterpret_cast<FileHandle*>(hdr)->fd;
}

// ---- Names ------------------------------------------------------------------------

DWORD GetFileAttributesA(LPCSTR name) {
  struct stat st;
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // stat follows links, so the attributes are those of the target.
  if (stat(name, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno, name);
    return INVALID_FILE_ATTRIBUTES;
  }
  return PlatformFileAttributesOfMode(st.st_mode);
}

bool PlatformFlockWithin(int fd, int op, DWORD timeoutMs) { return FlockWithin(fd, op, timeoutMs); }

DWORD PlatformFileAttributesOfMode(unsigned mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Only the owner's write bit is consulted: mode 0444 gives FILE_ATTRIBUTE_READONLY, and 0644
  // gives FILE_ATTRIBUTE_NORMAL.
  return (mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  if (!from || !to || !*from || !*to) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The target is never replaced. An existing target fails with EEXIST, reported without a path.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return TRUE;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    PlatformSetLastErrorFromErrno(errno, errno == EEXIST ? nullptr : from);
    return FALSE;
  }
  // A file system without the no-replace rename: a hard link cannot replace
  // anything either; files only.
  struct stat st;
  if (lstat(from, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno, from);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The hard link fails if the target exists, which keeps the no-replace rule on this path too.
  if (link(from, to) != 0) {
    PlatformSetLastErrorFromErrno(errno, to);
    return FALSE;
  }
  if (unlink(from) != 0) {
    int err = errno;
    // When the source name cannot be removed, the new link is removed again, so the file is left
    // under its old name only.
    unlink(to);
    PlatformSetLastErrorFromErrno(err, from);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (unlink(name) != 0) {
    PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const PlatformFileSecurity* sec = SecurityOf(security);
  // mkdir gets only the permission bits. The full folderMode, which may include the set-group-id
  // bit, is applied afterwards.
  if (mkdir(name, sec ? (sec->folderMode & 0777) : 0777) != 0) {
    // A missing parent folder is mapped straight to ERROR_PATH_NOT_FOUND.
    if (errno == ENOENT) SetLastError(ERROR_PATH_NOT_FOUND);
    else PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  if (sec) {
    // mkdir leaves out the set-group-id bit and honours the umask; set the
    // mode on the folder just made (not on a link someone put in its place).
    int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fchmod(fd, sec->folderMode);
      close(fd);
    }
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (rmdir(name) != 0) {
    // Removing a path that is not a folder gives ERROR_DIRECTORY.
    if (errno == ENOTDIR) SetLastError(ERROR_DIRECTORY);
    else PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  return TRUE;
}

// ---- The temporary folder ---------------------------------------------------------

DWORD PlatformChooseTempFolder(const char* tmpdir, const char* privateBase, LPSTR buffer,
                               DWORD size) {
  std::string folder;
  const uid_t uid = geteuid();
  // TMPDIR is taken only if it is absolute, a folder, owned by the effective user, and writable by
  // neither the group nor others.
  if (tmpdir && tmpdir[0] == '/') {
    struct stat st;
    if (stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        !(st.st_mode & (S_IWGRP | S_IWOTH))) {
      folder = tmpdir;
    }
  }
  if (folder.empty()) {
    if (!privateBase || privateBase[0] != '/') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return 0;
    }
    // Example: user 1000 with base /tmp gives /tmp/kivo-1000. The folder is created 0700, and
    // fchmod sets the mode again past the umask.
    folder = std::string(privateBase) + "/kivo-" + std::to_string(uid);
    if (mkdir(folder.c_str(), 0700) == 0) {
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        fchmod(fd, 0700);
        close(fd);
      }
    } else if (errno != EEXIST) {
      PlatformSetLastErrorFromErrno(errno, folder.c_str());
      return 0;
    }
    // Whoever made it first, it must be a real folder of ours that nobody
    // else can enter; a link or another account's folder is refused.
    struct stat st;
    // lstat rejects a symbolic link planted at the name. The folder must belong to this user and
    // grant nothing to the group or others.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 077)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder != "/") folder += '/';
  // Example: "/tmp/kivo-1000/" is 15 characters. A size of 10 (or a NULL buffer) returns 16, the
  // room needed with the terminator. A size of 16 copies the path and returns 15.
  if (folder.size() + 1 > size || !buffer) return static_cast<DWORD>(folder.size() + 1);
  memcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<DWORD>(folder.size());
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  return PlatformChooseTempFolder(PlatformGetSetting("TMPDIR"), "/tmp", buffer, size);
}

// ---- Streams ----------------------------------------------------------------------

FILE* PlatformOpenStreamEx(const char* path, const char* mode, unsigned options) {
  // The first mode letter must be r, w or a; '+' means read and write, and 'x' matters only for w
  // and a.
  if (!path || !*path || !mode || !strchr("rwa", mode[0])) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool plus = strchr(mode, '+') != nullptr;
  const bool excl = strchr(mode, 'x') != nullptr;
  const char kind = mode[0];
  int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (plus ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY));
  if (kind == 'a') oflags |= O_APPEND;
  if (options & (PLATFORM_OPEN_NOFOLLOW | PLATFORM_OPEN_SHARED)) oflags |= O_NOFOLLOW;
  const mode_t createMode = (options & PLATFORM_OPEN_SHARED) ? 0664 : 0666;
  bool created = false;
  int fd;
  if (kind != 'r' && excl) {
    fd = open(path, oflags | O_CREAT | O_EXCL, createMode);
    created = fd >= 0;
  } else {
    fd = OpenCreating(path, oflags, kind != 'r', createMode, &created);
  }
  if (fd < 0 || !CheckOpened(fd)) {
    int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    if (err == EEXIST) SetLastError(ERROR_FILE_EXISTS);
    else PlatformSetLastErrorFromErrno(err, path);
    return nullptr;
  }
  if (created && (options & PLATFORM_OPEN_SHARED)) fchmod(fd, 0664);

  // "w" and "r+" streams hold LOCK_EX for the stream's whole life, waiting up to kLockWaitMs. "w"
  // truncates an existing file only after the lock is had. Plain "r" takes no lock.
  const bool writer = kind == 'w' || (kind == 'r' && plus);
  if (writer) {
    if (!FlockWithin(fd, LOCK_EX, kLockWaitMs)) {
      int err = errno;
      close(fd);
      errno = err;
      SetLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : PlatformErrorFromErrno(err));
      return nullptr;
    }
    if (kind == 'w' && !created && ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      PlatformSetLastErrorFromErrno(err);
      return nullptr;
    }
  }
  FILE* stream = nullptr;
  // Append streams go through the cookie so that each flush takes LOCK_SH for the one write. The
  // descriptor already carries O_APPEND, so the "w" given to fopencookie truncates nothing.
  if (kind == 'a') {
    auto* cookie = new (std::nothrow) AppendCookie{fd};
    if (cookie) {
      cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
      stream = fopencookie(cookie, plus ? "w+" : "w", io);
      if (!stream) delete cookie;
    }
  } else {
    stream = fdopen(fd, plus ? (kind == 'r' ? "r+" : "w+") : (kind == 'r' ? "r" : "w"));
  }
  if (!stream) {
    // errno may be left at zero by a failed allocation, so ENOMEM stands in for it.
    int err = errno ? errno : ENOMEM;
    close(fd);
    errno = err;
    PlatformSetLastErrorFromErrno(err);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return stream;
}

FILE* PlatformOpenStream(const char* path, const char* mode) {
  return PlatformOpenStreamEx(path, mode, 0);
}

FILE* PlatformCreateExclusive(const char* path) {
  if (!path || !*path) {
    errno = EINVAL;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // O_EXCL with O_NOFOLLOW makes only a brand-new file, and 0600 keeps it to this account.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) SetLastError(ERROR_FILE_EXISTS);
    else PlatformSetLastErrorFromErrno(err, path);
    errno = err;
    return nullptr;
  }
  // Another process can only have opened it between our create and this
  // lock; wait for it like any writer.
  FILE* stream = nullptr;
  if (FlockWithin(fd, LOCK_EX, kLockWaitMs)) stream = fdopen(fd, "wb");
  if (!stream) {
    int err = errno;
    close(fd);
    // A file this call created but could not lock or wrap is removed again, so a failure leaves
    // nothing behind.
    unlink(path);
    errno = err;
    SetLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : PlatformErrorFromErrno(err));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return stream;
}
