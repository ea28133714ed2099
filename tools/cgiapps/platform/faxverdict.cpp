// The verdict channel between the fax service client and its render
// worker: a pipe on an agreed descriptor, on which the worker writes one
// line, "delivered" or "failed <code> <reason>", and which closes when the
// worker dies. The line's format lives here alone, both its writing and
// its reading.
#include "faxverdict.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "winerror.h"
#include "wintime.h"

namespace {

// The longest verdict line the client takes.
constexpr size_t kVerdictMax = 512;

// Whether fd is open and of the kind the client hands over there.
bool IsJobDescriptor(int fd, mode_t kind) {
  struct stat st;
  return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool g_haveVerdictChannel = false;

}  // namespace

// Reads the worker's verdict line until the deadline. True with the line
// (without its line feed) when one came; false at the deadline or when the
// pipe closed without one (*closed tells which).
bool PlatformFaxReadVerdict(int fd, uint64_t deadlineMs, std::string* line, bool* closed) {
  *closed = false;
  std::string got;
  for (;;) {
    const size_t end = got.find('\n');
    if (end != std::string::npos) {
      *line = got.substr(0, end);
      return true;
    }
    const uint64_t now = GetTickCount64();
    if (now >= deadlineMs) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const uint64_t wait = deadlineMs - now;
    const int r = poll(&p, 1, static_cast<int>(wait > 60000 ? 60000 : wait));
    if (r < 0 && errno != EINTR) {
      *closed = true;
      return false;
    }
    if (r <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *closed = true;
      return false;
    }
    if (got.size() < kVerdictMax) got.append(buf, static_cast<size_t>(n));
    if (got.size() >= kVerdictMax && got.find('\n') == std::string::npos) got += '\n';
  }
}

// Waits for the worker's verdict on the job for `recipient` and turns it
// into the result of FaxSendDocumentA. A worker that overruns the time limit

void PlatformFaxTakeJobDescriptors(void) {
  g_haveVerdictChannel = IsJobDescriptor(PLATFORM_FAX_VERDICT_FD, S_IFIFO);
  if (g_haveVerdictChannel) fcntl(PLATFORM_FAX_VERDICT_FD, F_SETFD, FD_CLOEXEC);
  if (IsJobDescriptor(PLATFORM_FAX_SPOOL_LOCK_FD, S_IFDIR))
    fcntl(PLATFORM_FAX_SPOOL_LOCK_FD, F_SETFD, FD_CLOEXEC);
}

void PlatformFaxSendVerdict(DWORD code, const char* reason) {
  if (!g_haveVerdictChannel) return;
  g_haveVerdictChannel = false;  // one verdict a job
  std::string line;
  if (code == ERROR_SUCCESS) {
    line = "delivered\n";
  } else {
    line = "failed " + std::to_string(code) + " ";
    for (const char* c = reason && *reason ? reason : "no reason given"; *c && line.size() < 420; ++c)
      line += static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
    line += '\n';
  }
  ssize_t n;
  do {
    n = write(PLATFORM_FAX_VERDICT_FD, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}
