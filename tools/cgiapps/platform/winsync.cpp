// Critical sections, threads and named mutexes. A named mutex is a lock file
// in the run folder that every holder keeps under a shared
// open-file-description lock: the kernel drops the lock when the holder's
// handle is closed or the process ends, however it ends, so "exists" can be
// asked of the lock itself (F_OFD_GETLK) without ever taking it. The run
// folder is shared by every account and a read-only open is all a holder
// needs, so a lock file counts only when nobody else could hold it: private
// to its owner, and that owner one we answer to.
#include "winsync.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "winenv.h"
#include "winerror.h"
#include "wintrust.h"

// ---- Critical sections -------------------------------------------------------

namespace {

std::recursive_mutex& MutexOf(LPCRITICAL_SECTION cs) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  new (cs->storage) std::recursive_mutex();
  cs->initialized = 1;
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs->initialized) return;
  MutexOf(cs).~recursive_mutex();
  cs->initialized = 0;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs).lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return MutexOf(cs).try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs).unlock(); }

// ---- Threads -------------------------------------------------------------------

namespace {

// Shared by the thread and its handle. Whichever of the two finishes last
// frees it: a thread that ends after its handle was closed detaches itself;
// a handle closed after the thread ended joins it.
struct ThreadState {
  std::mutex m;
  std::condition_variable cv;
  LPTHREAD_START_ROUTINE start;
  LPVOID arg;
  pthread_t thread{};
  pid_t tid = 0;
  bool started = false;
  bool done = false;
  bool handleClosed = false;
  DWORD exitCode = STILL_ACTIVE;
};

struct ThreadHandle {
  PlatformHandleHeader hdr;
  ThreadState* state;
};

BOOL CloseThread(HANDLE h);
DWORD WaitThread(HANDLE h, DWORD timeoutMs);

const PlatformHandleOps kThreadOps = {"thread", CloseThread, WaitThread};

void* ThreadMain(void* p) {
  auto* st = static_cast<ThreadState*>(p);
  {
    std::lock_guard<std::mutex> lock(st->m);
    st->tid = gettid();
    st->started = true;
  }
  st->cv.notify_all();
  DWORD code = st->start(st->arg);
  bool closed;
  {
    std::lock_guard<std::mutex> lock(st->m);
    st->exitCode = code;
    st->done = true;
    closed = st->handleClosed;
  }
  st->cv.notify_all();
  if (closed) {
    pthread_detach(pthread_self());
    delete st;
  }
  return nullptr;
}

BOOL CloseThread(HANDLE h) {
  auto* th = static_cast<ThreadHandle*>(h);
  ThreadState* st = th->state;
  th->hdr.magic = 0;
  delete th;
  bool done;
  {
    std::lock_guard<std::mutex> lock(st->m);
    done = st->done;
    st->handleClosed = true;
  }
  if (done) {
    pthread_join(st->thread, nullptr);
    delete st;
  }
  return TRUE;
}

DWORD WaitThread(HANDLE h, DWORD timeoutMs) {
  ThreadState* st = static_cast<ThreadHandle*>(h)->state;
  std::unique_lock<std::mutex> lock(st->m);
  if (timeoutMs == INFINITE) {
    st->cv.wait(lock, [st] { return st->done; });
    return WAIT_OBJECT_0;
  }
  bool done = st->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [st] { return st->done; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

ThreadState* StateOf(HANDLE h) {
  auto* th = PlatformHandleAs<ThreadHandle>(h, &kThreadOps);
  return th ? th->state : nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, LPDWORD threadId) {
  (void)security;
  (void)stackSize;
  if (!start || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* st = new (std::nothrow) ThreadState;
  auto* th = new (std::nothrow) ThreadHandle{{&kThreadOps, kPlatformHandleMagic}, st};
  if (!st || !th) {
    delete st;
    delete th;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  st->start = start;
  st->arg = arg;
  int rc = pthread_create(&st->thread, nullptr, ThreadMain, st);
  if (rc != 0) {
    delete st;
    delete th;
    // Out of threads or of memory for a stack: the system calls both the latter.
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : PlatformErrorFromErrno(rc));
    return nullptr;
  }
  // The id is the new thread's own tid, which only it can tell.
  std::unique_lock<std::mutex> lock(st->m);
  st->cv.wait(lock, [st] { return st->started; });
  if (threadId) *threadId = static_cast<DWORD>(st->tid);
  return th;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  (void)thread;
  (void)exitCode;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  ThreadState* st = StateOf(thread);
  if (!st) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(st->m);
  *exitCode = st->exitCode;
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  ThreadState* st = StateOf(thread);
  if (!st) return FALSE;
  int policy;
  if (priority == THREAD_PRIORITY_IDLE) policy = SCHED_IDLE;
  else if (priority == THREAD_PRIORITY_NORMAL) policy = SCHED_OTHER;
  else {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Under the state lock the thread has not yet been joined or detached, so
  // its pthread_t is still valid.
  std::lock_guard<std::mutex> lock(st->m);
  if (st->done) return TRUE;
  struct sched_param param = {};
  int rc = pthread_setschedparam(st->thread, policy, &param);
  if (rc != 0) {
    PlatformSetLastErrorFromErrno(rc);
    return FALSE;
  }
  return TRUE;
}

DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  PlatformHandleHeader* hdr = PlatformHandleGet(h);
  if (!hdr || !hdr->ops->wait) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return hdr->ops->wait(h, timeoutMs);
}

// ---- Named mutexes -----------------------------------------------------------

namespace {

struct MutexHandle {
  PlatformHandleHeader hdr;
  int fd;          // the locked lock file; -1 for a probe or an unnamed mutex
  bool owned;
  pid_t ownerTid;
};

BOOL CloseMutex(HANDLE h) {
  auto* m = static_cast<MutexHandle*>(h);
  if (m->fd >= 0) close(m->fd);  // the kernel drops the lock with it
  m->hdr.magic = 0;
  delete m;
  return TRUE;
}

const PlatformHandleOps kMutexOps = {"mutex", CloseMutex, nullptr};

std::string RunFolder() {
  const char* dir = PlatformGetSetting("KIVO_RUN_DIR");
  std::string folder = dir ? dir : "/run/lock/kivo";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The lock file of a mutex name; any byte that is not safe in a file name
// is written as %XX, so distinct names stay distinct.
std::string LockFileOf(const char* name) {
  std::string path = RunFolder() + "/";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
        *p == '_' || *p == '-' || (*p == '.' && p != reinterpret_cast<const unsigned char*>(name))) {
      path += static_cast<char>(*p);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", *p);
      path += hex;
    }
  }
  return path;
}

// True when some open file description other than ours holds a lock on
// the whole file (a holder of the mutex, in this process or another).
bool IsHeld(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Whether a lock file is one of ours: a regular file that no other account
// can open (so none can hold it) and whose owner is the running account,
// root or the installation's owner. Anything else at the name was planted
// by someone we do not answer to.
bool IsOurLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) &&
         (st.st_uid == geteuid() || st.st_uid == 0 || st.st_uid == PlatformInstallationOwner());
}

// Opens an existing lock file, or creates it when `create`. Read access is
// all a shared lock needs, so the file is made 0600: only its owner (and
// root) can hold it. EACCES for a lock file that is not ours.
int OpenLockFile(const std::string& path, bool create) {
  const int oflags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path.c_str(), oflags);
    if (fd >= 0 || errno != ENOENT || !create) {
      if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !IsOurLockFile(st)) {
          close(fd);
          errno = EACCES;
          return -1;
        }
      }
      return fd;
    }
    fd = open(path.c_str(), oflags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EAGAIN;
  return -1;
}

// Makes the run folder when it is missing, shared by every account like
// /tmp (sticky, so nobody removes another account's lock file).
void EnsureRunFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 01777) == 0) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fchmod(fd, 01777);
      close(fd);
    }
  }
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) {
  (void)security;
  int fd = -1;
  bool existed = false;
  if (name && *name) {
    const std::string path = LockFileOf(name);
    fd = OpenLockFile(path, true);
    if (fd < 0 && errno == ENOENT) {
      EnsureRunFolder(RunFolder());
      fd = OpenLockFile(path, true);
    }
    if (fd < 0) {
      PlatformSetLastErrorFromErrno(errno, path.c_str());
      return nullptr;
    }
    existed = IsHeld(fd);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int err = errno;
      close(fd);
      SetLastError(err == EAGAIN || err == EACCES ? ERROR_ACCESS_DENIED
                                                  : PlatformErrorFromErrno(err));
      return nullptr;
    }
    int fl2 = fcntl(fd, F_GETFL);
    if (fl2 >= 0) fcntl(fd, F_SETFL, fl2 & ~O_NONBLOCK);
  }
  auto* m = new (std::nothrow) MutexHandle{{&kMutexOps, kPlatformHandleMagic}, fd,
                                           initialOwner && !existed, gettid()};
  if (!m) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return m;
}

HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  (void)access;
  (void)inherit;
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = OpenLockFile(LockFileOf(name), false);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : PlatformErrorFromErrno(errno));
    return nullptr;
  }
  bool held = IsHeld(fd);
  close(fd);
  if (!held) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* m = new (std::nothrow) MutexHandle{{&kMutexOps, kPlatformHandleMagic}, -1, false, 0};
  if (!m) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return m;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto* m = PlatformHandleAs<MutexHandle>(mutex, &kMutexOps);
  if (!m) return FALSE;
  if (!m->owned || m->ownerTid != gettid()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  m->owned = false;
  return TRUE;
}
