// Files trusted as code or settings: the owner rule, the open that judges
// the file it will hand out, and the exec through that same descriptor. An
// installation owned by the account that runs it is warned of here, where
// its owner is looked up for a decision.
#include "wintrust.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winerror.h"
#include "wineventlog.h"

namespace {

// The owner rule protects nothing when the running account owns the program
// itself: whatever it writes on a request's word is then the installation's
// and trusted. The administrator is told once per process, with the program
// and the account.
void WarnOfAnInstallationOfItsOwnRunner(unsigned owner) {
  static std::atomic<bool> warned{false};
  const uid_t running = geteuid();
  if (running == 0 || owner != static_cast<unsigned>(running) || warned.exchange(true)) return;
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  program[length > 0 ? length : 0] = '\0';
  char text[PATH_MAX + 256];
  snprintf(text, sizeof text,
           "%s is owned by the account that runs it (uid %u): every file this account can write "
           "is trusted as code and settings; let root own the installation",
           length > 0 ? program : "the program", owner);
  PlatformReportEvent(EVENTLOG_WARNING_TYPE, text);
}

}  // namespace

unsigned PlatformInstallationOwner(void) {
  // O_PATH: the program file may be execute-only for the running account.
  const int fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (fd < 0) return static_cast<unsigned>(-1);
  struct stat st;
  const bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok) return static_cast<unsigned>(-1);
  WarnOfAnInstallationOfItsOwnRunner(static_cast<unsigned>(st.st_uid));
  return static_cast<unsigned>(st.st_uid);
}

bool PlatformIsTrustedFile(const struct stat& st, char* why, size_t whySize) {
  char reason[160] = "";
  const unsigned owner = PlatformInstallationOwner();
  if (!S_ISREG(st.st_mode)) {
    snprintf(reason, sizeof reason, "not a regular file");
  } else if (st.st_uid != 0 && st.st_uid != owner) {
    snprintf(reason, sizeof reason, "owned by uid %u, neither root nor the installation's owner (uid %d)",
             static_cast<unsigned>(st.st_uid), owner == static_cast<unsigned>(-1) ? -1 : static_cast<int>(owner));
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(reason, sizeof reason, "group or others may write it (mode %04o)",
             static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return true;
  }
  if (why && whySize > 0) snprintf(why, whySize, "%s", reason);
  return false;
}

int PlatformOpenTrusted(const char* path, const char* what, unsigned options,
                        PlatformTrustRefusal* refusal) {
  if (refusal) {
    refusal->refused = false;
    refusal->why[0] = '\0';
  }
  if (!path || path[0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // Non-blocking, so that a FIFO at the name cannot hold the open; it is
  // refused as not regular right after. O_PATH opens nothing at all.
  int flags = O_CLOEXEC | O_NOCTTY;
  flags |= (options & PLATFORM_TRUST_RUN) ? O_PATH : (O_RDONLY | O_NONBLOCK);
  if (options & PLATFORM_TRUST_NOFOLLOW) flags |= O_NOFOLLOW;
  char why[sizeof refusal->why] = "";
  int fd = open(path, flags);
  if (fd < 0 && errno == ELOOP && (options & PLATFORM_TRUST_NOFOLLOW)) {
    snprintf(why, sizeof why, "a symbolic link");
  } else if (fd < 0) {
    PlatformSetLastErrorFromErrno(errno, path);
    return -1;
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      snprintf(why, sizeof why, "cannot be examined (%s)", strerror(errno));
    } else if (PlatformIsTrustedFile(st, why, sizeof why)) {
      if ((options & PLATFORM_TRUST_RUN) && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        snprintf(why, sizeof why, "not executable");
    }
  }
  if (why[0]) {
    if (fd >= 0) close(fd);
    char text[512];
    snprintf(text, sizeof text, "%s %s refused: %s", what ? what : "file", path, why);
    PlatformReportEvent(EVENTLOG_ERROR_TYPE, text);
    if (refusal) {
      refusal->refused = true;
      snprintf(refusal->why, sizeof refusal->why, "%s", why);
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (!(options & PLATFORM_TRUST_RUN)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void PlatformExecTrusted(int fd, char* const argv[], char* const envp[]) {
  fexecve(fd, argv, envp);
  if (errno != ENOENT) return;
  // ENOENT with the file still open: a script whose interpreter would find
  // /dev/fd/N closed. Kept open for it; the interpreter reads the same file.
  const int saved = errno;
  if (fcntl(fd, F_SETFD, 0) != 0) {
    errno = saved;
    return;
  }
  fexecve(fd, argv, envp);
}
