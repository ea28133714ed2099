// A fax job's private folder in the temporary folder: made and locked
// under an exclusive lock on the temporary folder, so a sweeper never sees
// a folder before its lock; held locked for as long as a process of the job
// lives; removed by a later job once its lock can be taken, however the job
// ended. It holds a copy of the document, so the caller's file can neither
// reach the renderer by name nor change under it, and the job's records.
#include "faxjobfolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"
#include "faxsettings.h"
#include "winfile.h"

namespace {

constexpr const char kSpoolPrefix[] = "faxjob-";

// The names in the folder open at dirFd, but "." and "..".
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!list) {
    if (listFd >= 0) close(listFd);
    return names;
  }
  while (struct dirent* e = readdir(list))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(list);
  return names;
}

// Removes the plain files of the folder open at dirFd.
void RemoveFilesIn(int dirFd) {
  for (const std::string& file : NamesIn(dirFd)) unlinkat(dirFd, file.c_str(), 0);
}

// Removes the job folders in the temporary folder (open at tmpFd, held
// exclusively) whose lock can be taken: every process of their job is gone,
// however it ended. A folder of another account, or one still held, stays.
void SweepStaleJobs(int tmpFd) {
  std::vector<std::string> jobs = NamesIn(tmpFd);
  std::erase_if(jobs, [](const std::string& name) { return name.rfind(kSpoolPrefix, 0) != 0; });
  for (const std::string& name : jobs) {
    const int job = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (job < 0) continue;
    struct stat st;
    if (fstat(job, &st) != 0 || st.st_uid != geteuid() || flock(job, LOCK_EX | LOCK_NB) != 0) {
      close(job);
      continue;
    }
    RemoveFilesIn(job);
    unlinkat(tmpFd, name.c_str(), AT_REMOVEDIR);
    close(job);
  }
}

// Decimal digits of a non-negative number into buf (async-signal-safe).
int FormatDecimal(char* buf, long value) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\n';
  return n + 1;
}

// Reads the whole source into an exclusively created copy at dest.
DWORD CopyIntoSpool(int sourceFd, const std::string& dest) {
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return PlatformErrorFromErrno(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = read(sourceFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DWORD code = PlatformErrorFromErrno(errno);
      close(out);
      return code;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        DWORD code = PlatformErrorFromErrno(errno);
        close(out);
        return code;
      }
      done += w;
    }
  }
  if (close(out) != 0) return PlatformErrorFromErrno(errno);
  return 0;
}

}  // namespace

bool PlatformFaxWritePidFile(const char* path, long pid) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char buf[32];
  int n = FormatDecimal(buf, pid);
  bool ok = write(fd, buf, n) == n;
  close(fd);
  return ok;
}

DWORD PlatformFaxOpenDocument(const char* path, int* fd, int* type) {
  *fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (*fd < 0) return PlatformSetLastErrorFromErrno(errno, path);
  struct stat st;
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    return ERROR_ACCESS_DENIED;
  }
  uint8_t head[8] = {};
  const ssize_t got = pread(*fd, head, sizeof head, 0);
  if (got < 0) {
    const DWORD code = PlatformErrorFromErrno(errno);
    close(*fd);
    return code;
  }
  *type = PlatformFaxDocumentTypeOf(head, static_cast<size_t>(got));
  return 0;
}

// A new private spool holding a copy of the open document as "document",
// locked through *lockFd. 0 with its path in *spool; otherwise the code, and
// no spool is left.
DWORD PlatformFaxSpoolCopy(int fd, std::string* spool, int* lockFd) {
  char name[MAX_PATH];
  if (!PlatformFaxMakeSpool(name, sizeof name, lockFd)) return GetLastError();
  *spool = name;
  const DWORD code = CopyIntoSpool(fd, *spool + "/document");
  if (code != 0) {
    PlatformFaxRemoveSpool(name);
    close(*lockFd);
    *lockFd = -1;
  }
  return code;
}

int PlatformFaxMakeSpool(char* folder, size_t size, int* lockFd) {
  if (!folder || size == 0 || !lockFd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  folder[0] = '\0';
  *lockFd = -1;
  char tmp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  if (n == 0 || n >= sizeof tmp) {
    DWORD err = GetLastError();
    SetLastError(err ? err : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string spoolTemplate = std::string(tmp) + kSpoolPrefix + "XXXXXX";
  if (spoolTemplate.size() >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  // Held while earlier jobs are swept and this one's folder is made and
  // locked, so a sweeper never sees a folder before its lock.
  const int tmpFd = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmpFd < 0) {
    PlatformSetLastErrorFromErrno(errno);
    return 0;
  }
  while (flock(tmpFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  SweepStaleJobs(tmpFd);
  std::vector<char> spoolName(spoolTemplate.begin(), spoolTemplate.end());
  spoolName.push_back('\0');
  int lock = -1;
  int err = 0;
  if (!mkdtemp(spoolName.data())) {
    err = errno;
  } else {
    lock = open(spoolName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
      err = errno;
      if (lock >= 0) close(lock);
      lock = -1;
      rmdir(spoolName.data());
    }
  }
  close(tmpFd);
  if (lock < 0) {
    PlatformSetLastErrorFromErrno(err ? err : EIO);
    return 0;
  }
  snprintf(folder, size, "%s", spoolName.data());
  *lockFd = lock;
  return 1;
}

int PlatformFaxRemoveSpool(const char* folder) {
  if (!folder || !*folder) return 0;
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  RemoveFilesIn(dir);
  close(dir);
  return rmdir(folder) == 0 ? 1 : 0;
}

int PlatformFaxWritePid(const char* path, int pid) {
  if (!path || pid <= 0) return 0;
  if (!PlatformFaxWritePidFile(path, pid)) {
    PlatformSetLastErrorFromErrno(errno, path);
    return 0;
  }
  return 1;
}
