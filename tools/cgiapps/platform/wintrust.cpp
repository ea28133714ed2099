// Files trusted as code or settings: the owner rule for files and folders,
// the open that walks from a judged folder to the file it will hand out, and
// the exec through that same descriptor. An installation owned by the
// account that runs it is warned of here, where its owner is looked up for a
// decision.
#include "wintrust.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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

namespace {

bool IsTrustedOwner(uid_t uid, unsigned owner) { return uid == 0 || uid == owner; }

void OwnerReason(char* reason, size_t size, uid_t uid, unsigned owner) {
  snprintf(reason, size, "owned by uid %u, neither root nor the installation's owner (uid %d)",
           static_cast<unsigned>(uid), owner == static_cast<unsigned>(-1) ? -1 : static_cast<int>(owner));
}

// Links followed from one name before it counts as a loop, as the kernel
// counts them.
constexpr int kMostLinks = 40;

// "/a/b/c" -> "/a/b" and "c"; "/c" -> "/" and "c"; "b/c" -> "b" and "c";
// "c" -> "" and "c".
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
    return;
  }
  *folder = path.substr(0, slash == 0 ? 1 : slash);
  *name = path.substr(slash + 1);
}

// The name being judged: the folder it is in, opened, and its text for the
// reasons.
struct Step {
  int folderFd = -1;
  std::string folder;
  std::string name;
};

// Moves `step` on to the target of the link `linkFd` found at its name.
// False with errno set when the target's folder cannot be opened.
bool FollowLink(int linkFd, Step* step) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(linkFd, "", target, sizeof target);
  if (length < 0) return false;
  if (static_cast<size_t>(length) >= sizeof target) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string folder, name;
  SplitPath(std::string(target, static_cast<size_t>(length)), &folder, &name);
  // A relative target is found from the link's own folder, already judged
  // and held open.
  const bool absolute = target[0] == '/';
  const int next = absolute ? open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : openat(step->folderFd, folder.empty() ? "." : folder.c_str(),
                                     O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (next < 0) return false;
  close(step->folderFd);
  step->folderFd = next;
  if (absolute)
    step->folder = folder;
  else if (!folder.empty())
    step->folder += (step->folder == "/" ? "" : "/") + folder;
  step->name = name;
  return true;
}

}  // namespace

bool PlatformIsTrustedFile(const struct stat& st, char* why, size_t whySize) {
  char reason[160] = "";
  const unsigned owner = PlatformInstallationOwner();
  if (!S_ISREG(st.st_mode)) {
    snprintf(reason, sizeof reason, "not a regular file");
  } else if (!IsTrustedOwner(st.st_uid, owner)) {
    OwnerReason(reason, sizeof reason, st.st_uid, owner);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(reason, sizeof reason, "group or others may write it (mode %04o)",
             static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return true;
  }
  if (why && whySize > 0) snprintf(why, whySize, "%s", reason);
  return false;
}

bool PlatformIsTrustedFolder(const struct stat& st, char* why, size_t whySize) {
  char reason[160] = "";
  const unsigned owner = PlatformInstallationOwner();
  if (!S_ISDIR(st.st_mode)) {
    snprintf(reason, sizeof reason, "not a folder");
  } else if (!IsTrustedOwner(st.st_uid, owner)) {
    OwnerReason(reason, sizeof reason, st.st_uid, owner);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    // Without the sticky bit whoever may write the folder may rename a
    // trusted file away or put another in its place.
    snprintf(reason, sizeof reason, "group or others may write it and it is not sticky (mode %04o)",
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
  const unsigned owner = PlatformInstallationOwner();
  Step step;
  SplitPath(path, &step.folder, &step.name);
  step.folderFd = open(step.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (step.folderFd < 0) {
    PlatformSetLastErrorFromErrno(errno, path);
    return -1;
  }
  // Each name is first opened as a bare reference (O_PATH, never following
  // a link), so that a link, a FIFO or a device is seen for what it is
  // before anything is really opened.
  std::string why;
  int error = 0;
  int fd = -1;
  for (int links = 0;; ++links) {
    struct stat st;
    char reason[160];
    if (fstat(step.folderFd, &st) != 0) {
      error = errno;
      break;
    }
    if (!PlatformIsTrustedFolder(st, reason, sizeof reason)) {
      why = "folder " + step.folder + ": " + reason;
      break;
    }
    fd = openat(step.folderFd, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
      error = errno;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!PlatformIsTrustedFile(st, reason, sizeof reason))
        why = reason;
      else if ((options & PLATFORM_TRUST_RUN) && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        why = "not executable";
      break;
    }
    // A link is a name like any other in its folder: in a sticky folder an
    // untrusted account may make one that points at any trusted file.
    if (options & PLATFORM_TRUST_NOFOLLOW) {
      why = "a symbolic link";
    } else if (!IsTrustedOwner(st.st_uid, owner)) {
      OwnerReason(reason, sizeof reason, st.st_uid, owner);
      why = std::string("a symbolic link ") + reason;
    } else if (links == kMostLinks) {
      error = ELOOP;
    } else if (!FollowLink(fd, &step)) {
      error = errno;
    } else {
      close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  close(step.folderFd);
  if (fd >= 0 && (error || !why.empty())) {
    close(fd);
    fd = -1;
  }
  if (!why.empty()) {
    PlatformReportEvent(EVENTLOG_ERROR_TYPE,
                        (std::string(what ? what : "file") + " " + path + " refused: " + why).c_str());
    if (refusal) {
      refusal->refused = true;
      snprintf(refusal->why, sizeof refusal->why, "%s", why.c_str());
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (error) {
    PlatformSetLastErrorFromErrno(error, path);
    return -1;
  }
  if (options & PLATFORM_TRUST_RUN) return fd;
  // The judged file itself, now opened for reading: the bare reference
  // names that inode, whatever the name has become since.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int readable = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  const int openError = errno;
  close(fd);
  if (readable < 0) {
    PlatformSetLastErrorFromErrno(openError, path);
    return -1;
  }
  return readable;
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
