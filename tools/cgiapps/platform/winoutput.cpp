// Output files written whole and put at their name in one step. The name is
// looked at once, through the folder's descriptor, without following a link
// in its last component; from then on every step works on descriptors (the
// folder, the content, the old file), so swapping entries at the name while
// an output is written cannot redirect it. The content is a file without a
// name until it is synced and whole, so a kill or a crash leaves the old
// file or the whole new one, and nothing of ours beside it.
#include "winoutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <climits>

#include "winerror.h"
#include "winfile.h"

namespace {

// How long a writer waits for the lock of an old file that another writer
// holds, as winfile's writers wait.
constexpr DWORD kLockWaitMs = 10000;
// Writers hand over a few KiB at a time; a large buffer gathers them into
// few system calls.
constexpr size_t kStreamBufferBytes = 1 << 18;
constexpr size_t kCopyChunkBytes = 1 << 16;
constexpr int kNameAttempts = 100;
// How often the name is looked at again when another file was put there
// while the writer waited for the lock of the one before.
constexpr int kNameLooks = 3;

// Closes a descriptor when the scope ends, unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The process's umask, read without changing it: setting and restoring it
// would give every file another thread creates meanwhile the wrong mode.
mode_t ProcessUmask() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, status)) {
      found = sscanf(line, "Umask: %o", &value) == 1;
    }
    fclose(status);
    if (found) return static_cast<mode_t>(value & 0777);
  }
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// A fresh hidden name for a content file: ".kivo", 16 hex digits, ".tmp".
struct ContentName {
  char text[32];
  ContentName() {
    static std::atomic<uint32_t> counter{0};
    uint32_t random[2] = {0, 0};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      random[0] = static_cast<uint32_t>(getpid());
      random[1] = counter.fetch_add(1) ^ static_cast<uint32_t>(time(nullptr));
    }
    snprintf(text, sizeof text, ".kivo%08x%08x.tmp", random[0], random[1]);
  }
};

// A private file in the temporary folder that no name leads to, so nothing
// of it can stay behind: O_TMPFILE, or a file unlinked right after its
// creation where the file system has no nameless files.
int CreatePrivateFile() {
  char folder[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder) {
    errno = EACCES;
    return -1;
  }
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char name[MAX_PATH + sizeof(ContentName::text)];
    snprintf(name, sizeof name, "%s%s", folder, ContentName().text);
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Sets the modification time of the file at fd to now. Both times are set
// to now, which needs only write access; setting one alone needs ownership,
// which a rewrite in place of another account's file lacks.
bool StampNow(int fd) {
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  return futimens(fd, now) == 0;
}

// Copies the whole file open at `from` to the start of `to` and leaves `to`
// positioned at its start.
bool CopyWhole(int from, int to) {
  char* chunk = static_cast<char*>(malloc(kCopyChunkBytes));
  if (!chunk) {
    errno = ENOMEM;
    return false;
  }
  uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = pread(from, chunk, kCopyChunkBytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!PlatformWriteAllAt(to, chunk, static_cast<size_t>(n), offset)) {
      ok = false;
      break;
    }
    offset += static_cast<uint64_t>(n);
  }
  const int err = errno;
  free(chunk);
  errno = err;
  return ok && lseek(to, 0, SEEK_SET) == 0;
}

// Writes `bytes` at the start of fd.
bool WriteBytes(int fd, const PlatformBytes& bytes) {
  if (bytes.bytes) return PlatformWriteAllAt(fd, bytes.bytes, bytes.length, 0);
  char* chunk = static_cast<char*>(malloc(kCopyChunkBytes));
  if (!chunk) {
    errno = ENOMEM;
    return false;
  }
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes.length;) {
    const uint64_t left = bytes.length - done;
    const size_t want = left < kCopyChunkBytes ? static_cast<size_t>(left) : kCopyChunkBytes;
    const ssize_t n = pread(bytes.fd, chunk, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the source is shorter than it said
      ok = false;
      break;
    }
    ok = PlatformWriteAllAt(fd, chunk, static_cast<size_t>(n), done);
    done += static_cast<uint64_t>(n);
  }
  const int err = errno;
  free(chunk);
  errno = err;
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps
// ---------------------------------------------------------------------------

bool PlatformWriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PlatformRewriteInPlace(int fd, const PlatformBytes& content, const PlatformBytes& old) {
  // Blocks the file already has are left as they are; only what the longer
  // content needs is taken, and an old byte is never written by it.
  if (content.length > 0) {
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(content.length));
    if (rc != 0 && rc != EOPNOTSUPP) {
      // Part of the room may have been taken and the length grown with it;
      // the file gets its old length back.
      struct stat st;
      if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != old.length &&
          ftruncate(fd, static_cast<off_t>(old.length)) == 0) {
        fdatasync(fd);
      }
      errno = rc;
      return false;
    }
  }
  if (WriteBytes(fd, content) && ftruncate(fd, static_cast<off_t>(content.length)) == 0 &&
      fdatasync(fd) == 0) {
    return true;
  }
  const int err = errno;
  if (WriteBytes(fd, old) && ftruncate(fd, static_cast<off_t>(old.length)) == 0) fdatasync(fd);
  errno = err;
  return false;
}

bool PlatformKeepOwnership(int fd, const struct stat& old, bool ownerRequired) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid == old.st_uid && st.st_gid == old.st_gid) return true;
  if (fchown(fd, old.st_uid, old.st_gid) == 0) return true;
  if (ownerRequired) return false;
  return st.st_gid == old.st_gid || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
}

// ---------------------------------------------------------------------------
// Outputs
// ---------------------------------------------------------------------------

struct PlatformOutput {
  int folder = -1;         // O_PATH descriptor of the destination's folder
  char name[NAME_MAX + 1] = "";  // the last component of the path
  bool nameFree = false;   // nothing stood at the name at the beginning
  char contentName[sizeof(ContentName::text)] = "";  // the content file's, "" when it has none
  int content = -1;        // the content, open for reading and writing
  FILE* stream = nullptr;  // on a duplicate of `content`
  char* buffer = nullptr;  // the stream's buffer
  int old = -1;            // the old regular file, locked; -1 when there is none
  bool oldReadable = false;
  struct stat oldStat {};
  bool inPlace = false;    // the old file is rewritten instead of replaced
  bool stamp = false;      // PLATFORM_OUTPUT_STAMP_AT_COMMIT
  mode_t mode = 0;         // the permission bits of the result
  int finished = -1;       // -1 until the content was finished, then 0 or its errno
  struct stat contentStat {};  // the finished content's
};

namespace {

// Releases everything of an output and removes its content file.
void EndOutput(PlatformOutput* out) {
  const int err = errno;
  if (out->stream) fclose(out->stream);
  free(out->buffer);
  if (out->content >= 0) close(out->content);
  if (out->contentName[0]) unlinkat(out->folder, out->contentName, 0);
  if (out->old >= 0) close(out->old);  // releases its lock
  if (out->folder >= 0) close(out->folder);
  delete out;
  errno = err;
}

// Ends a failed output with the last error from `err`; NULL or FALSE.
PlatformOutput* FailBegin(PlatformOutput* out, int err, const char* path) {
  if (out) EndOutput(out);
  PlatformSetLastErrorFromErrno(err, path);
  errno = err;
  return nullptr;
}

// What became of the regular file seen at the name.
enum class OldFile {
  kLocked,  // open and locked, and still the file at the name
  kMoved,   // the name names another entry, or none, by now
  kFailed,  // errno tells
};

// Opens the regular file at the name for writing (and reading, where that
// is allowed) without following a link or blocking on anything that took its
// place meanwhile, and waits for its lock. A writer that held the lock may
// have put another file at the name meanwhile: the file is kept only when
// the name still names it once it is locked, and its details are read then.
OldFile OpenOldFile(PlatformOutput* out) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(out->folder, out->name, O_RDWR | flags);
  out->oldReadable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(out->folder, out->name, O_WRONLY | flags);
  if (fd < 0) {
    const bool gone = errno == ELOOP || errno == ENOENT || errno == ENXIO;
    return gone ? OldFile::kMoved : OldFile::kFailed;
  }
  Fd guard(fd);
  if (fstat(fd, &out->oldStat) != 0) return OldFile::kFailed;
  if (!S_ISREG(out->oldStat.st_mode)) return OldFile::kMoved;
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return OldFile::kFailed;
  if (!PlatformFlockWithin(fd, LOCK_EX, kLockWaitMs)) return OldFile::kFailed;
  struct stat atName;
  if (fstat(fd, &out->oldStat) != 0) return OldFile::kFailed;
  if (fstatat(out->folder, out->name, &atName, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? OldFile::kMoved : OldFile::kFailed;
  }
  if (atName.st_dev != out->oldStat.st_dev || atName.st_ino != out->oldStat.st_ino) {
    return OldFile::kMoved;
  }
  out->old = guard.Release();
  return OldFile::kLocked;
}

// Looks at what stands at the name and, where it is a regular file, opens
// and locks it; looked at again when it changed meanwhile, a few times. 0,
// or the errno of the failure: EWOULDBLOCK when the lock or a file that
// stays at the name could not be had.
int LookAtName(PlatformOutput* out) {
  for (int look = 0; look < kNameLooks; ++look) {
    struct stat entry;
    if (fstatat(out->folder, out->name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      out->nameFree = true;
      return 0;
    }
    if (S_ISDIR(entry.st_mode)) return EISDIR;
    if (!S_ISREG(entry.st_mode)) return 0;
    switch (OpenOldFile(out)) {
      case OldFile::kLocked: return 0;
      case OldFile::kMoved: continue;
      case OldFile::kFailed: return errno;
    }
  }
  return EWOULDBLOCK;
}

// Creates the content file beside the name, as a named file for file
// systems without nameless ones. 1 when made, 0 when the folder takes no new
// file, -1 on any other failure.
int CreateContentBeside(PlatformOutput* out) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const ContentName name;
    const int fd =
        openat(out->folder, name.text, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out->content = fd;
      memcpy(out->contentName, name.text, sizeof out->contentName);
      // Nobody else can have it open yet; the lock tells probes that it is
      // being written until it is closed behind the rename.
      flock(fd, LOCK_EX | LOCK_NB);
      return 1;
    }
    if (errno == EACCES || errno == EPERM) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Creates the content file in the destination's folder without a name, so
// that no reader sees it and no kill leaves it behind; it gets a name at the
// commit. It is a new file of the folder like any other, so a set-group-ID
// folder gives it its group. 1 when made, 0 when the folder takes no new
// file, -1 on any other failure.
int CreateContent(PlatformOutput* out) {
  const int fd = openat(out->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    out->content = fd;
    return 1;
  }
  if (errno == EACCES || errno == EPERM) return 0;
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return CreateContentBeside(out);
  return -1;
}

// Gives the nameless content the name `name` in the folder; false with errno
// (EEXIST when the name is taken). Linking a descriptor directly is a
// privilege; its link in /proc serves every account.
bool LinkContent(PlatformOutput* out, const char* name) {
  if (linkat(out->content, "", out->folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT) return false;
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", out->content);
  return linkat(AT_FDCWD, link, out->folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Puts the whole content at the name. A nameless content is linked straight
// to a free name; where something stands there, it is linked to a fresh
// hidden name and renamed onto the name at once, the only moment it has a
// name of its own. False with errno; then no name of ours is left.
bool PutAtName(PlatformOutput* out) {
  bool linked = false;
  if (!out->contentName[0]) {
    if (out->nameFree) {
      if (LinkContent(out, out->name)) return true;
      if (errno != EEXIST) return false;  // else it was taken meanwhile
    }
    for (int attempt = 0; !linked && attempt < kNameAttempts; ++attempt) {
      const ContentName name;
      if (LinkContent(out, name.text)) {
        memcpy(out->contentName, name.text, sizeof out->contentName);
        linked = true;
      } else if (errno != EEXIST) {
        return false;
      }
    }
    if (!linked) {
      errno = EEXIST;
      return false;
    }
  }
  if (renameat(out->folder, out->contentName, out->folder, out->name) == 0) {
    out->contentName[0] = '\0';
    return true;
  }
  if (linked) {
    // The content stays open for a rewrite in place; its name goes now.
    const int err = errno;
    unlinkat(out->folder, out->contentName, 0);
    out->contentName[0] = '\0';
    errno = err;
  }
  return false;
}

PlatformOutput* BeginOutput(const char* path, unsigned options) {
  auto* out = new (std::nothrow) PlatformOutput;
  if (!out) return FailBegin(nullptr, ENOMEM, nullptr);
  // The name as open(2) would take it: only '/' separates.
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) return FailBegin(out, EISDIR, path);
  const size_t folderLength = !slash ? 1 : slash == path ? 1 : static_cast<size_t>(slash - path);
  if (strlen(name) > NAME_MAX || folderLength >= PATH_MAX) {
    return FailBegin(out, ENAMETOOLONG, path);
  }
  memcpy(out->name, name, strlen(name) + 1);
  out->stamp = (options & PLATFORM_OUTPUT_STAMP_AT_COMMIT) != 0;
  char folder[PATH_MAX];
  memcpy(folder, !slash ? "." : path, folderLength);
  folder[folderLength] = '\0';

  out->folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->folder < 0) {
    const int err = errno == ENOENT ? ENOTDIR : errno;  // the folder, not the name, is missing
    return FailBegin(out, err, path);
  }
  struct stat folderStat;
  if (fstat(out->folder, &folderStat) != 0) return FailBegin(out, errno, path);

  if (const int err = LookAtName(out)) {
    if (err != EWOULDBLOCK) return FailBegin(out, err, path);
    // As a file opened without sharing while another has it open.
    FailBegin(out, EBUSY, path);
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
  }

  const bool groupShared = (folderStat.st_mode & S_ISGID) && (folderStat.st_mode & S_IWGRP);
  if (out->old >= 0) {
    out->mode = out->oldStat.st_mode & 0777;  // never a set-id bit
  } else {
    out->mode = groupShared ? 0664 : 0666 & ~ProcessUmask();
  }
  out->inPlace = out->old >= 0 && out->oldStat.st_nlink > 1;
  if (!out->inPlace) {
    const int made = CreateContent(out);
    if (made < 0 || (made == 0 && out->old < 0)) return FailBegin(out, errno, path);
    out->inPlace = made == 0;
  }
  if (!out->inPlace && out->old >= 0 && !PlatformKeepOwnership(out->content, out->oldStat, false)) {
    out->inPlace = true;  // the content file made for the rename serves as it is
  }
  if (out->inPlace) {
    // The old content is kept for a failure, so it must be readable.
    if (!out->oldReadable) return FailBegin(out, EACCES, path);
    if (out->content < 0) {
      out->content = CreatePrivateFile();
      if (out->content < 0) return FailBegin(out, errno, path);
    }
  }
  if ((options & PLATFORM_OUTPUT_FROM_OLD) && out->old >= 0) {
    if (!out->oldReadable) return FailBegin(out, EACCES, path);
    if (!CopyWhole(out->old, out->content)) return FailBegin(out, errno, path);
  }
  SetLastError(ERROR_SUCCESS);
  return out;
}

}  // namespace

PlatformOutput* PlatformOutputBegin(const char* path, unsigned options) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    errno = ENOENT;
    return nullptr;
  }
  return BeginOutput(path, options);
}

FILE* PlatformOutputStream(PlatformOutput* out) {
  if (!out) {
    errno = EINVAL;
    return nullptr;
  }
  if (out->stream) return out->stream;
  const int fd = fcntl(out->content, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  out->stream = fdopen(fd, "w+b");
  if (!out->stream) {
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  out->buffer = static_cast<char*>(malloc(kStreamBufferBytes));
  if (out->buffer) setvbuf(out->stream, out->buffer, _IOFBF, kStreamBufferBytes);
  return out->stream;
}

int PlatformOutputDescriptor(PlatformOutput* out) { return out ? out->content : -1; }

BOOL PlatformOutputCopyFrom(PlatformOutput* out, int fd) {
  if (!out) {
    errno = EINVAL;
    return FALSE;
  }
  return CopyWhole(fd, out->content) ? TRUE : FALSE;
}

namespace {

// Makes the content whole and puts it on disk, once: the stream flushed and
// closed, and, for a content that will be put at the name, its mode given,
// synced and stamped. 0, or the errno of the failure (the same on every
// later call).
int FinishContent(PlatformOutput* out) {
  if (out->finished >= 0) return out->finished;
  int err = 0;
  if (out->stream) {
    if (fflush(out->stream) != 0 || ferror(out->stream)) err = errno ? errno : EIO;
    if (fclose(out->stream) != 0 && !err) err = errno ? errno : EIO;
    out->stream = nullptr;
  }
  if (!err && fstat(out->content, &out->contentStat) != 0) err = errno;
  if (!err && !out->inPlace) {
    // A new file's group came from the folder at its creation, an old file's
    // was given at the beginning; fchmod comes after fchown, which may clear
    // set-id bits.
    if (fchmod(out->content, out->mode) != 0 || fdatasync(out->content) != 0 ||
        (out->stamp && !StampNow(out->content))) {
      err = errno;
    }
  }
  out->finished = err;
  return err;
}

}  // namespace

BOOL PlatformOutputFinish(PlatformOutput* out) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return FALSE;
  }
  if (const int err = FinishContent(out)) {
    PlatformSetLastErrorFromErrno(err);
    errno = err;
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PlatformOutputCommit(PlatformOutput* out) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return FALSE;
  }
  int err = FinishContent(out);
  const struct stat st = out->contentStat;
  if (!err && !out->inPlace) {
    if (PutAtName(out)) {
      EndOutput(out);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    } else if ((errno == EPERM || errno == EACCES) && out->old >= 0 && out->oldReadable) {
      out->inPlace = true;  // a sticky folder keeps another account's file
    } else {
      err = errno;
    }
  }
  if (!err && out->inPlace) {
    // The old content is kept aside for a failure halfway through.
    Fd saved(CreatePrivateFile());
    if (saved.get() < 0 || !CopyWhole(out->old, saved.get())) {
      err = errno;
    } else {
      const PlatformBytes content = {nullptr, out->content, static_cast<uint64_t>(st.st_size)};
      const PlatformBytes old = {nullptr, saved.get(), static_cast<uint64_t>(out->oldStat.st_size)};
      if (!PlatformRewriteInPlace(out->old, content, old)) {
        err = errno;
      } else if (out->stamp && !StampNow(out->old)) {
        // A failed commit leaves the old content at the name.
        err = errno;
        PlatformRewriteInPlace(out->old, old, content);
      }
    }
  }
  if (err) {
    PlatformSetLastErrorFromErrno(err);
    EndOutput(out);
    errno = err;
    return FALSE;
  }
  EndOutput(out);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void PlatformOutputAbandon(PlatformOutput* out) {
  if (out) EndOutput(out);
}

BOOL PlatformWriteOutput(const char* path, const void* data, size_t length) {
  if (!data && length > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return FALSE;
  }
  PlatformOutput* out = PlatformOutputBegin(path, 0);
  if (!out) return FALSE;
  if (length > 0 && !PlatformWriteAllAt(out->content, data, length, 0)) {
    const int err = errno;
    EndOutput(out);
    PlatformSetLastErrorFromErrno(err);
    errno = err;
    return FALSE;
  }
  return PlatformOutputCommit(out);
}

void PlatformIgnoreFileSizeSignal(void) { signal(SIGXFSZ, SIG_IGN); }
