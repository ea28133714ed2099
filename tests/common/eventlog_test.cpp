// Tests of the event log reports: the entry's type, category, identifier,
// user and text as they reach the event-log file; the error-code form; an
// event-log file that cannot be opened; the one failure message per process
// for an event log that cannot be written; the process user's SID; many
// processes reporting at once. Cases
// whose process-wide state must start fresh run in child processes.
#include "eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eventfile.h"
#include "logcapture.h"
#include "sysutil.h"
#include "testsupport.h"
#include "winerror.h"

using kivotest::FreshDir;
using logtest::Logged;
using logtest::RunLogged;

namespace {

std::string UserSidText() { return "S-1-22-1-" + std::to_string(geteuid()); }

// The process's account as an entry shows it.
std::string UserName() { return eventtest::AccountName(geteuid()); }

}  // namespace

TEST(EventLogReport, EntryCarriesTypeCategoryIdentifierUserAndText) {
  const std::string events = FreshDir() + "/events.txt";
  struct Case {
    int type;
    int category;
    uint32_t id;
    const char* text;
    std::string typeName;
    std::string written;
  } cases[] = {
      {1, 4, 0xC00203F5u, "\n'/var/lib/KIVOBOX/log/p.log'\n(5) Access is denied.\n", "error",
       "\n'/var/lib/KIVOBOX/log/p.log'\n(5) Access is denied.\n"},
      {2, 0, 7, "tab\there, back\\slash, cr\r, bell\x07, Gr\xFC\xDF", "warning",
       "tab\there, back\\slash, cr\r, bell\x07, Gr\xFC\xDF"},
      {4, 65535, 0xFFFFFFFFu, "", "information", ""},
      {1, 1, 1, nullptr, "error", "?"},
  };
  const Logged logged = RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    for (const Case& c : cases) {
      if (EventLogReport(c.type, c.category, c.id, c.text) != 1) return 10;
    }
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;
  bool wellFormed = false;
  const std::vector<eventtest::Event> entries =
      eventtest::Parse(kivotest::ReadFile(events), &wellFormed);
  EXPECT_TRUE(wellFormed);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].source, "KIVOBOX");
    EXPECT_EQ(entries[i].type, cases[i].typeName);
    EXPECT_EQ(entries[i].category, static_cast<unsigned>(cases[i].category));
    EXPECT_EQ(entries[i].id, cases[i].id);
    EXPECT_EQ(entries[i].user, UserName());
    EXPECT_EQ(entries[i].text, cases[i].written) << i;
  }
}

TEST(EventLogReportError, CodeAndSystemText) {
  const std::string events = FreshDir() + "/events.txt";
  const Logged logged = RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    return EventLogReportError(2, 3, 0x40000010u, 5) == 1 ? 0 : 10;
  });
  ASSERT_EQ(logged.exitCode, 0);
  const std::vector<eventtest::Event> entries = eventtest::Parse(kivotest::ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "warning");
  EXPECT_EQ(entries[0].category, 3u);
  EXPECT_EQ(entries[0].id, 0x40000010u);
  EXPECT_EQ(entries[0].text, "5 Access is denied.");
}

// The entries of an event-log file that cannot be opened go to standard
// error, the web server's error log, after one line that says why; the
// reports succeed and the text log stays empty.
TEST(EventLogReport, AnEventLogFileThatCannotBeOpenedLeavesTheEntriesToStandardError) {
  const std::string dir = FreshDir();
  const std::string file = dir + "/missing/events.txt";
  const std::string err = dir + "/stderr";
  const Logged logged = RunLogged([&] {
    if (!freopen(err.c_str(), "w", stderr)) return 9;
    setenv("KIVO_EVENTLOG_FILE", file.c_str(), 1);
    if (EventLogReport(1, 4, 1, "first") != 1) return 10;
    if (EventLogReport(2, 0, 0, "second") != 1) return 11;
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;
  std::vector<std::string> lines;
  for (const eventtest::Event& e : eventtest::Parse(kivotest::ReadFile(err)))
    lines.push_back(e.type + ": " + e.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "warning: the event-log file " + file +
                           " cannot be opened (No such file or directory); entries go to standard error",
                       "error: first", "warning: second"}));
}

TEST(EventLogReport, AnEventLogThatCannotBeWrittenIsLoggedOnce) {
  const Logged logged = RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", "/dev/full", 1);
    if (EventLogReport(1, 4, 1, "first") != 0) return 10;
    if (EventLogReport(1, 4, 1, "second") != 0) return 11;
    // A failure of another kind, with another code, adds nothing either.
    if (EventLogReport(3, 4, 1, "third") != 0) return 12;
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  char text[64];
  snprintf(text, sizeof text, "eventlog.dll: error reporting event (error %u)", ERROR_DISK_FULL);
  EXPECT_EQ(logged.messages, std::vector<std::string>{text});
}

TEST(EventLogReport, UnknownTypeIsRefused) {
  const std::string events = FreshDir() + "/events.txt";
  const Logged logged = RunLogged([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    return EventLogReport(3, 0, 1, "odd type");
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages,
            std::vector<std::string>{"eventlog.dll: error reporting event (error 87)"});
  EXPECT_TRUE(eventtest::Parse(kivotest::ReadFile(events)).empty());
}

TEST(EventLogGetUserSid, TheEffectiveAccountOfTheProcess) {
  auto sidOf = [] {
    SID* sid = EventLogGetUserSid();
    std::string text = "none";
    char* converted = nullptr;
    if (sid && GetLengthSid(sid) == 16 && ConvertSidToStringSidA(sid, &converted)) {
      text = converted;
      LocalFree(converted);
    }
    free(sid);
    return text;
  };
  EXPECT_EQ(sidOf(), UserSidText());
  if (geteuid() != 0) return;
  // Another account: the SID follows the effective uid.
  const std::string events = FreshDir() + "/events.txt";
  const int rc = kivotest::RunInChild([&] {
    if (setresuid(65534, 65534, 65534) != 0) return 10;
    if (sidOf() != "S-1-22-1-65534") return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(EventLogReport, ManyProcessesReportingAtOnceWriteWholeEntries) {
  const std::string events = FreshDir() + "/events.txt";
  constexpr int kProcesses = 4;
  constexpr int kReports = 60;
  // Texts longer than a pipe's atomic write, so a torn entry would show.
  const std::string padding(3000, 'p');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
      for (int n = 0; n < kReports; ++n) {
        const std::string text = std::to_string(n) + " " + padding.substr(0, 500 * (n % 7));
        if (EventLogReport(4, 0, 1, text.c_str()) != 1) _exit(10);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  bool wellFormed = false;
  const std::vector<eventtest::Event> entries =
      eventtest::Parse(kivotest::ReadFile(events), &wellFormed);
  EXPECT_TRUE(wellFormed);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses * kReports));
  std::map<long, int> next;
  for (const eventtest::Event& e : entries) {
    const int n = next[e.pid]++;
    EXPECT_EQ(e.text, std::to_string(n) + " " + padding.substr(0, 500 * (n % 7)));
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses));
}
