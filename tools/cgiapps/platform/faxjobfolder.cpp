// A fax job's private folder in the temporary folder, a run folder of
// winrunfolder.h: made and locked under an exclusive lock on the temporary
// folder, so a sweeper never sees a folder before its lock; held locked for
// as long as a process of the job lives; removed by a later job once its
// lock can be taken, however the job ended. It holds a copy of the document, so the caller's file can neither
// reach the renderer by name nor change under it, and the job's records.
#include "faxjobfolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "winerror.h"
#include "faxsettings.h"
#include "winfile.h"
#include "winrunfolder.h"

namespace {

constexpr const char kSpoolPrefix[] = "faxjob-";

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
  return PlatformRunFolderMake(kSpoolPrefix, folder, size, lockFd);
}

int PlatformFaxRemoveSpool(const char* folder) { return PlatformRunFolderRemove(folder, -1); }

int PlatformFaxWritePid(const char* path, int pid) {
  if (!path || pid <= 0) return 0;
  if (!PlatformFaxWritePidFile(path, pid)) {
    PlatformSetLastErrorFromErrno(errno, path);
    return 0;
  }
  return 1;
}
