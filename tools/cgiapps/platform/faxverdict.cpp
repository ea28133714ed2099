// The channel between the fax service client and its render worker: a pair
// of local sockets, on which the worker asks for the go-ahead to name its
// fax ("ready", answered "go") and then gives its verdict, "delivered" or
// "failed <code> <reason>", each one line. The lines' format lives here
// alone, both their writing and their reading.
#include "faxverdict.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "winerror.h"
#include "wintime.h"

namespace {

// The longest verdict line the client takes.
constexpr size_t kVerdictMax = 512;

constexpr char kAsksToName[] = "ready";
constexpr char kGoAhead[] = "go";
constexpr char kDelivered[] = "delivered";
constexpr char kFailed[] = "failed ";

// Whether fd is open and of the kind the client hands over there.
bool IsJobDescriptor(int fd, mode_t kind) {
  struct stat st;
  return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool g_haveChannel = false;

// Sends the whole line; a peer that is gone is a failure, not SIGPIPE.
bool SendLine(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int PlatformFaxMakeChannel(int ends[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0 ? 0 : errno;
}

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
    // One byte at a time: the line ends where the worker's next begins.
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *closed = true;
      return false;
    }
    if (got.size() < kVerdictMax) got += c;
    if (got.size() >= kVerdictMax && got.find('\n') == std::string::npos) got += '\n';
  }
}

int PlatformFaxParseLine(const std::string& line, DWORD* code, std::string* reason) {
  if (line == kAsksToName) return PLATFORM_FAX_LINE_ASKS_TO_NAME;
  if (line == kDelivered) return PLATFORM_FAX_LINE_DELIVERED;
  if (line.rfind(kFailed, 0) != 0) return PLATFORM_FAX_LINE_UNKNOWN;
  char* rest = nullptr;
  const unsigned long told = strtoul(line.c_str() + sizeof kFailed - 1, &rest, 10);
  if (code) *code = told != 0 ? static_cast<DWORD>(told) : ERROR_GEN_FAILURE;
  if (reason) *reason = rest && *rest == ' ' ? rest + 1 : "no reason given";
  return PLATFORM_FAX_LINE_FAILED;
}

bool PlatformFaxGiveGoAhead(int fd) { return SendLine(fd, std::string(kGoAhead) + "\n"); }

void PlatformFaxTakeJobDescriptors(void) {
  g_haveChannel = IsJobDescriptor(PLATFORM_FAX_VERDICT_FD, S_IFSOCK);
  if (g_haveChannel) fcntl(PLATFORM_FAX_VERDICT_FD, F_SETFD, FD_CLOEXEC);
  if (IsJobDescriptor(PLATFORM_FAX_SPOOL_LOCK_FD, S_IFDIR))
    fcntl(PLATFORM_FAX_SPOOL_LOCK_FD, F_SETFD, FD_CLOEXEC);
}

int PlatformFaxWatchClient(void (*gone)(void)) {
  if (!g_haveChannel) return -1;
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) return -1;
  try {
    std::thread([gone, tell = told[1]] {
      // Nothing is asked for: a hang-up is told whatever the events, and
      // the client's lines are the main thread's to read.
      struct pollfd client = {PLATFORM_FAX_VERDICT_FD, 0, 0};
      while (poll(&client, 1, -1) <= 0) {
      }
      (void)!write(tell, "x", 1);
      if (gone) gone();
    }).detach();
  } catch (...) {
    close(told[0]);
    close(told[1]);
    return -1;
  }
  return told[0];
}

bool PlatformFaxAskToName(void) {
  if (!g_haveChannel) return true;
  if (!SendLine(PLATFORM_FAX_VERDICT_FD, std::string(kAsksToName) + "\n")) return false;
  std::string answer;
  for (;;) {
    char c;
    const ssize_t n = read(PLATFORM_FAX_VERDICT_FD, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return answer == kGoAhead;
    if (answer.size() > sizeof kGoAhead) return false;
    answer += c;
  }
}

void PlatformFaxSendVerdict(DWORD code, const char* reason) {
  if (!g_haveChannel) return;
  g_haveChannel = false;  // one verdict a job
  std::string line;
  if (code == ERROR_SUCCESS) {
    line = std::string(kDelivered) + "\n";
  } else {
    line = kFailed + std::to_string(code) + " ";
    for (const char* c = reason && *reason ? reason : "no reason given"; *c && line.size() < 420; ++c)
      line += static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
    line += '\n';
  }
  SendLine(PLATFORM_FAX_VERDICT_FD, line);
}
