// Tests of the event sources and of the token's user: what registration
// refuses, the line an entry becomes, where an entry goes when syslog, a
// FIFO, a pipe or the setting's file does not take it, the one reason of a
// process, and the buffer protocol of GetTokenInformation.
#include "wineventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "../common/eventfile.h"
#include "otheraccount.h"
#include "testsupport.h"
#include "winerror.h"
#include "winsecurity.h"
#include "wintoken.h"

using kivotest::FreshDir;

namespace {

// The name every line of this program carries beside the source.
const char kProgram[] = "platform_wineventlog_test";

// Points KIVO_EVENTLOG_FILE elsewhere for one test and back afterwards.
class EventFile {
 public:
  explicit EventFile(const std::string& path) : saved_(getenv("KIVO_EVENTLOG_FILE")) {
    setenv("KIVO_EVENTLOG_FILE", path.c_str(), 1);
  }
  ~EventFile() { setenv("KIVO_EVENTLOG_FILE", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

}  // namespace

TEST(RegisterEventSourceA, RefusesWhatItCannotServe) {
  const std::string dir = FreshDir();
  {
    const EventFile file(dir + "/events.txt");
    EXPECT_EQ(RegisterEventSourceA("otherhost", "KIVOBOX"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// A Unix account's SID record, S-1-22-1-<uid>.
struct UnixSid {
  BYTE revision = 1, count = 2;
  BYTE authority[6] = {0, 0, 0, 0, 0, 22};
  DWORD sub[2];
};

TEST(ReportEventA, OneLinePerEntryWithItsTextsSeparatedByTabs) {
  const std::string path = FreshDir() + "/events.txt";
  const EventFile file(path);
  HANDLE source = RegisterEventSourceA(nullptr, "OTHER");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[3] = {"one", nullptr, "three\nlines"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_AUDIT_FAILURE, 2, 0x10, nullptr, 3, 4, strings,
                           const_cast<char*>("raw")));
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventA(source, 0x20, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DeregisterEventSource(source));

  const std::string text = kivotest::ReadFile(path);
  const std::string head = std::string("OTHER/") + kProgram + "[" + std::to_string(getpid()) + "]: ";
  // "yyyy-mm-dd hh:mm:ss " comes first.
  ASSERT_GT(text.size(), 20u);
  const size_t second = text.find('\n') + 1;
  EXPECT_EQ(text.substr(20, second - 20),
            head + "audit-failure category=2 event=0x00000010 user=-: one\t\tthree\\nlines\n");
  EXPECT_EQ(text.substr(second + 20), head + "success user=-: \n");
}

// A category or an event identifier is shown only where it is not 0, and
// the user by the account's name: its number where the account has none,
// the SID's text where it is no Unix account.
TEST(ReportEventA, TheLineShowsWhatTellsSomething) {
  const std::string path = FreshDir() + "/events.txt";
  const EventFile file(path);
  const uid_t own = geteuid();
  // A uid that no account of the machine has.
  uid_t nameless = 4000000;
  while (getpwuid(nameless)) ++nameless;
  UnixSid ownSid, namelessSid;
  ownSid.sub[0] = namelessSid.sub[0] = 1;
  ownSid.sub[1] = own;
  namelessSid.sub[1] = nameless;
  struct {
    BYTE revision = 1, count = 1;
    BYTE authority[6] = {0, 0, 0, 0, 0, 5};
    DWORD sub[1] = {18};
  } system;
  const passwd* pw = getpwuid(own);
  ASSERT_NE(pw, nullptr);
  struct Case {
    WORD category;
    DWORD id;
    PSID user;
    std::string shown;  // the line from its type on
  } cases[] = {
      {4, 0, &ownSid, std::string("error category=4 user=") + pw->pw_name + ": x"},
      {0, 0xC00203F5u, &namelessSid, "error event=0xC00203F5 user=" + std::to_string(nameless) + ": x"},
      {0, 0, &system, "error user=S-1-5-18: x"},
  };
  HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[1] = {"x"};
  for (const Case& c : cases)
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, c.category, c.id, c.user, 1, 0, strings, nullptr));
  DeregisterEventSource(source);
  std::istringstream lines(kivotest::ReadFile(path));
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(line.find("]: ") + 3), c.shown);
  }
  bool wellFormed = false;
  const auto entries = eventtest::Parse(kivotest::ReadFile(path), &wellFormed);
  EXPECT_TRUE(wellFormed);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].program, kProgram);
  EXPECT_EQ(entries[1].id, 0xC00203F5u);
}

TEST(ReportEventA, WaitsForAnExclusiveHolderOfTheFile) {
  const std::string path = FreshDir() + "/events.txt";
  const EventFile file(path);
  HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
  ASSERT_NE(source, nullptr);
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Whether the entry was in the file while the holder still had it: a
  // report that did not wait would have written under the holder's lock.
  bool early = false;
  std::thread release([holder, &path, &early] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    early = kivotest::ReadFile(path).find("after the lock") != std::string::npos;
    close(holder);
  });
  LPCSTR strings[1] = {"after the lock"};
  const BOOL reported =
      ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr);
  release.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_NE(kivotest::ReadFile(path).find(": after the lock\n"), std::string::npos);
}

namespace {

// In a forked child: a mount namespace of its own (a user namespace too when
// the test does not run as root) with an empty /dev, so that /dev/log is
// whatever the test puts there. False when the kernel refuses.
bool EmptyDevFolder() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    kivotest::WriteFile("/proc/self/setgroups", "deny");
    kivotest::WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    kivotest::WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
}

// A datagram socket bound at path, as a syslog daemon listens; -1 on failure.
int ListenAsSyslog(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Everything that can be read from fd without waiting.
std::string ReadAvailable(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  return got;
}

constexpr int kCannotSetUp = 77;

// One channel an entry may be offered to, set up in a child.
struct Channel {
  const char* name;
  // Sets the channel up before the source is registered; false when the
  // kernel refuses what it needs.
  std::function<bool(const std::string& dir)> prepare;
  // Runs between registration and the report.
  std::function<void()> registered;
  // What the channel received.
  std::function<std::string()> received;
  bool toStandardError;  // the entry is expected on standard error, not on the channel
};

struct Delivery {
  int status = -1;      // 0: reported; 1: the report failed; kCannotSetUp; -1: killed (a hang)
  std::string err;      // the child's standard error
  std::string channel;  // what the channel received
};

// Registers KIVOBOX in a child whose standard error is a file, reports one
// warning and collects what went where. A report that waits is ended by the
// alarm after a few seconds.
Delivery Deliver(const Channel& c) {
  const std::string dir = FreshDir(c.name);
  const std::string err = dir + "/stderr", got = dir + "/channel";
  Delivery d;
  d.status = kivotest::RunInChild([&] {
    alarm(5);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0 || dup2(errFd, STDERR_FILENO) != STDERR_FILENO) return 2;
    unsetenv("KIVO_EVENTLOG_FILE");
    if (!c.prepare(dir)) return kCannotSetUp;
    HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
    if (!source) return 3;
    if (c.registered) c.registered();
    LPCSTR strings[1] = {"why the request failed"};
    const BOOL reported =
        ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
    kivotest::WriteFile(got, c.received ? c.received() : "");
    return reported ? 0 : 1;
  });
  d.err = kivotest::PathExists(err) ? kivotest::ReadFile(err) : "";
  d.channel = kivotest::PathExists(got) ? kivotest::ReadFile(got) : "";
  return d;
}

const char kEntryText[] = "warning user=-: why the request failed";

// The one entry of the line, or a failure.
void ExpectTheEntry(const std::string& text, const char* where) {
  bool wellFormed = false;
  const std::vector<eventtest::Event> entries = eventtest::Parse(text, &wellFormed);
  EXPECT_TRUE(wellFormed) << where << ": " << text;
  ASSERT_EQ(entries.size(), 1u) << where << ": " << text;
  EXPECT_EQ(entries[0].source, "KIVOBOX");
  EXPECT_EQ(entries[0].program, kProgram);
  EXPECT_EQ(entries[0].type, "warning");
  EXPECT_EQ(entries[0].text, "why the request failed");
}

void ExpectDelivered(const Channel& c, const Delivery& d) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(d.status, 0) << "-1: a signal ended the child (SIGALRM: the report waited)";
  if (c.toStandardError) {
    ExpectTheEntry(d.err, "standard error");
    EXPECT_EQ(d.channel, "");
  } else {
    EXPECT_EQ(d.err, "");
    ExpectTheEntry(d.channel, "the channel");
  }
}

}  // namespace

// The entry's one line goes to the FIFO or pipe while it takes it, and to
// standard error the moment it does not: no reader, a full pipe, a reader
// that went away. None of them holds the report up.
TEST(ReportEventA, APipeThatDoesNotTakeTheEntryLeavesItToStandardError) {
  int reader = -1, writer = -1;
  auto fifo = [&](const std::string& dir) {
    const std::string path = dir + "/fifo";
    setenv("KIVO_EVENTLOG_FILE", path.c_str(), 1);
    return mkfifo(path.c_str(), 0600) == 0;
  };
  // A pipe as /proc/self/fd/N names it, as /dev/stderr names standard error
  // under a web server.
  auto pipe = [&](const std::string&) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    reader = ends[0];
    writer = ends[1];
    setenv("KIVO_EVENTLOG_FILE", ("/proc/self/fd/" + std::to_string(writer)).c_str(), 1);
    return true;
  };
  const Channel channels[] = {
      {"fifo-with-reader",
       [&](const std::string& dir) {
         reader = fifo(dir) ? open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
         return reader >= 0;
       },
       nullptr, [&] { return ReadAvailable(reader); }, false},
      {"fifo-without-reader", fifo, nullptr, nullptr, true},
      {"pipe-with-room", pipe, nullptr, [&] { return ReadAvailable(reader); }, false},
      {"full-pipe",
       [&](const std::string& dir) {
         if (!pipe(dir)) return false;
         fcntl(writer, F_SETFL, O_NONBLOCK);
         const std::string filler(4096, 'x');
         while (write(writer, filler.data(), filler.size()) > 0) {
         }
         return errno == EAGAIN;
       },
       nullptr,
       [&] {
         std::string got = ReadAvailable(reader);
         std::erase(got, 'x');
         return got;
       },
       true},
      {"pipe-whose-reader-went", pipe, [&] { close(reader); }, nullptr, true},
  };
  for (const Channel& c : channels) ExpectDelivered(c, Deliver(c));
}

// A pipe takes a write of up to PIPE_BUF bytes whole, so the entries of
// several writers never mix: an entry too long for that becomes one line of
// at most PIPE_BUF bytes, its text's start kept. A file takes it whole.
TEST(ReportEventA, AnEntryTooLongForOnePipeWriteIsCutToOneLine) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::string text = "why it failed: " + std::string(3 * PIPE_BUF, 'x');
  LPCSTR strings[1] = {text.c_str()};
  const std::string path = FreshDir() + "/events.txt";
  for (const std::string& where : {"/proc/self/fd/" + std::to_string(ends[1]), path}) {
    SCOPED_TRACE(where);
    const EventFile file(where);
    HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
  }
  const std::string line = ReadAvailable(ends[0]);
  EXPECT_LE(line.size(), static_cast<size_t>(PIPE_BUF));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("why it failed: xxx"), std::string::npos) << line.substr(0, 200);
  EXPECT_NE(kivotest::ReadFile(path).find(text + "\n"), std::string::npos);
  close(ends[0]);
  close(ends[1]);
}

// Without KIVO_EVENTLOG_FILE the entry goes to syslog when a socket at
// /dev/log takes it, and only then; with no socket there (a container) it
// is the line on standard error.
TEST(ReportEventA, WithoutASyslogSocketTheEntryGoesToStandardError) {
  int daemon = -1;
  const Channel channels[] = {
      {"no-syslog-socket", [](const std::string&) { return EmptyDevFolder(); }, nullptr, nullptr,
       true},
      {"syslog-socket",
       [&](const std::string&) { return EmptyDevFolder() && (daemon = ListenAsSyslog("/dev/log")) >= 0; },
       nullptr, [&] { return ReadAvailable(daemon); }, false},
  };
  for (const Channel& c : channels) {
    const Delivery d = Deliver(c);
    if (d.status == kCannotSetUp) GTEST_SKIP() << "no mount namespace with an empty /dev can be had";
    if (c.toStandardError) {
      ExpectDelivered(c, d);
      continue;
    }
    // syslog's own datagram: "<12>Mmm dd hh:mm:ss KIVOBOX/program[pid]: "
    // and the entry from its type on (warning: facility user, priority 4).
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.channel.rfind("<12>", 0), 0u) << d.channel;
    const size_t head = d.channel.find(std::string(" KIVOBOX/") + kProgram + "[");
    ASSERT_NE(head, std::string::npos) << d.channel;
    EXPECT_EQ(d.channel.substr(d.channel.find("]: ", head) + 3), kEntryText);
  }
}

// An event-log file the account cannot open loses nothing: the entries go
// to standard error, after one warning that says why the file took none.
TEST(ReportEventA, AFileThatCannotBeOpenedLeavesTheEntriesToStandardError) {
  const std::string dir = FreshDir();
  const std::string rootOnly = dir + "/root-only.txt";
  kivotest::WriteFile(rootOnly, "");
  ASSERT_EQ(chmod(rootOnly.c_str(), 0600), 0);
  struct Case {
    std::string file;
    bool asOtherAccount;
    std::string why;
  } cases[] = {
      {dir + "/missing/events.txt", false, "No such file or directory"},
      {dir, false, "Is a directory"},
      {rootOnly, true, "Permission denied"},
  };
  processtest::OpenTestDirToOthers passable;
  for (const Case& c : cases) {
    if (c.asOtherAccount && geteuid() != 0) continue;  // no other account to be
    const std::string err = FreshDir("stderr") + "/stderr";
    const int status = kivotest::RunInChild([&] {
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (errFd < 0 || dup2(errFd, STDERR_FILENO) != STDERR_FILENO) return 2;
      if (c.asOtherAccount && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        return 3;
      setenv("KIVO_EVENTLOG_FILE", c.file.c_str(), 1);
      for (const char* text : {"first entry", "second entry"}) {
        HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
        if (!source) return 4;
        LPCSTR strings[1] = {text};
        if (!ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr)) return 5;
        DeregisterEventSource(source);
      }
      return 0;
    });
    SCOPED_TRACE(c.file);
    ASSERT_EQ(status, 0);
    const std::string text = kivotest::ReadFile(err);
    bool wellFormed = false;
    const auto entries = eventtest::Parse(text, &wellFormed);
    EXPECT_TRUE(wellFormed) << text;
    ASSERT_EQ(entries.size(), 3u) << text;
    EXPECT_EQ(entries[0].type, "warning");
    EXPECT_EQ(entries[0].text, "the event-log file " + c.file + " cannot be opened (" + c.why +
                                   "); entries go to standard error");
    EXPECT_EQ(entries[1].text, "first entry");
    EXPECT_EQ(entries[2].text, "second entry");
    if (c.asOtherAccount) {
      EXPECT_EQ(kivotest::ReadFile(rootOnly), "");
    }
  }
}

// A process serves one request, and a client can make requests fail at
// will: the first reason of the process is written, cut to its limit, and
// every later one is dropped, whether the layer or the program reports it.
// Entries of other types are not reasons and are written as they come.
TEST(PlatformReportReason, TheFirstReasonOfAProcessIsItsOnlyOne) {
  const std::string path = FreshDir() + "/events.txt";
  int status = kivotest::RunInChild([&] {
    setenv("KIVO_EVENTLOG_FILE", path.c_str(), 1);
    PlatformReportEvent(EVENTLOG_WARNING_TYPE, "a warning first");
    if (!PlatformReportReason("the job failed")) return 10;
    PlatformReportEvent(EVENTLOG_ERROR_TYPE, "the layer again");
    if (PlatformReportReason("the program's own account")) return 11;
    PlatformReportEvent(EVENTLOG_INFORMATION_TYPE, "information after it");
    return 0;
  });
  ASSERT_EQ(status, 0);
  std::vector<std::string> written;
  for (const auto& e : eventtest::Parse(kivotest::ReadFile(path))) {
    EXPECT_EQ(e.user, eventtest::AccountName(geteuid()));
    written.push_back(e.type + ": " + e.text);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"warning: a warning first", "error: the job failed",
                                               "information: information after it"}));

  // The cut counts the text as the line shows it, escapes and all, and
  // never splits an escape.
  const std::string longPath = FreshDir() + "/events.txt";
  std::string text = "reason:";
  while (text.size() < 2000) text += " tab\tand\x01";
  status = kivotest::RunInChild([&] {
    setenv("KIVO_EVENTLOG_FILE", longPath.c_str(), 1);
    return PlatformReportReason(text.c_str()) ? 0 : 10;
  });
  ASSERT_EQ(status, 0);
  const std::string line = kivotest::ReadFile(longPath);
  const std::string shown = line.substr(line.find(": ", line.find("user=")) + 2);
  EXPECT_LE(shown.size(), PLATFORM_REASON_MAX + 1u);  // and the line feed
  EXPECT_GT(shown.size(), PLATFORM_REASON_MAX - 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "...\n");
  const auto entries = eventtest::Parse(line);
  ASSERT_EQ(entries.size(), 1u);
  const std::string kept = entries[0].text.substr(0, entries[0].text.size() - 3);
  EXPECT_EQ(text.substr(0, kept.size()), kept);
}

TEST(GetTokenInformation, AsksForItsSizeFirst) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GE(needed, sizeof(TOKEN_USER) + 16);
  std::string buffer(needed, '\0');
  DWORD again = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), needed - 1, &again));
  EXPECT_EQ(again, needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &again));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  ASSERT_TRUE(IsValidSid(sid));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
  EXPECT_EQ(std::string(text), "S-1-22-1-" + std::to_string(geteuid()));
  LocalFree(text);
  char small[8];
  EXPECT_FALSE(CopySid(sizeof small, small, sid));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(token);

  // A handle that is no token.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcess(), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
