// The fax service client and the pieces its render worker uses: job
// defaults, argument checks, the service's settings, document types, the
// renderer's time limit, which worker and renderer are run (only trusted
// files, through the opened file) and the delivery under lock; and the
// worker itself on TIFF documents: which it delivers as they are, how it
// fits the others onto fax pages, and how it refuses hostile ones.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "faxdoc_fixtures.h"
#include "faxpages.h"
#include "testsupport.h"
#include "winerror.h"
#include "winfax.h"
#include "wintime.h"
#include "wintrust.h"

using namespace faxfix;
using kivotest::FreshDir;
using kivotest::PathExists;

namespace {

TEST(WinFax, JobDefaultsComeAsTwoRecordsForFaxFreeBuffer) {
  PFAX_JOB_PARAMA job = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  ASSERT_TRUE(FaxCompleteJobParamsA(&job, &cover));
  ASSERT_NE(job, nullptr);
  ASSERT_NE(cover, nullptr);
  EXPECT_EQ(job->SizeOfStruct, sizeof(FAX_JOB_PARAMA));
  EXPECT_EQ(cover->SizeOfStruct, sizeof(FAX_COVERPAGE_INFOA));
  EXPECT_EQ(job->ScheduleAction, JSA_NOW);
  EXPECT_STREQ(job->RecipientNumber, "");
  EXPECT_GT(strlen(job->SenderName), 0u);
  EXPECT_STREQ(cover->SdrName, job->SenderName);
  FaxFreeBuffer(job);
  FaxFreeBuffer(cover);
  FaxFreeBuffer(nullptr);

  job = nullptr;
  EXPECT_FALSE(FaxCompleteJobParamsA(&job, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(job, nullptr);
  EXPECT_FALSE(FaxCompleteJobParamsA(nullptr, &cover));
}

TEST(WinFax, OnlyTheLocalServiceAndPlainJobsAreServed) {
  ConfigureService("/usr/bin/gs", 30);
  HANDLE server = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(FaxConnectFaxServerA("faxserver.example", &server));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(server, nullptr);
  EXPECT_FALSE(FaxClose(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The build puts a render worker beside this test program.
  ASSERT_TRUE(FaxConnectFaxServerA(nullptr, &server)) << GetLastError();
  PFAX_JOB_PARAMA job = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  ASSERT_TRUE(FaxCompleteJobParamsA(&job, &cover));
  const std::string dir = FreshDir();
  const std::string doc = dir + "/doc.pdf";
  WriteFile(doc, MakePdf({{10, 10, 10}}));
  const std::string dest = dir + "/fax.tif";
  DWORD id = 0;
  // No recipient.
  EXPECT_FALSE(FaxSendDocumentA(server, doc.c_str(), job, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  job->RecipientNumber = dest.c_str();
  // Cover pages and later schedules are not offered.
  EXPECT_FALSE(FaxSendDocumentA(server, doc.c_str(), job, cover, &id));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  job->ScheduleAction = 1;
  EXPECT_FALSE(FaxSendDocumentA(server, doc.c_str(), job, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  job->ScheduleAction = JSA_NOW;
  // Not a connection.
  int notAServer = 0;
  EXPECT_FALSE(FaxSendDocumentA(&notAServer, doc.c_str(), job, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Unreadable documents fail with the code of opening them.
  EXPECT_FALSE(FaxSendDocumentA(server, (dir + "/missing.pdf").c_str(), job, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(FaxSendDocumentA(server, (dir + "/no/doc.pdf").c_str(), job, nullptr, &id));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // No spool was left behind by any refusal.
  for (const std::string& name : kivotest::ListDir(Setting("TMPDIR")))
    EXPECT_NE(name.rfind("faxjob-", 0), 0u) << name;
  FaxFreeBuffer(job);
  FaxFreeBuffer(cover);
  EXPECT_TRUE(FaxClose(server));
}

TEST(WinFax, DocumentTypesComeFromTheContent) {
  struct Case {
    std::string head;
    int type;
  } cases[] = {
      {"%PDF-1.4\n", PLATFORM_FAX_DOC_PDF},
      {"%!PS-Adobe-3.0", PLATFORM_FAX_DOC_POSTSCRIPT},
      {"%!", PLATFORM_FAX_DOC_POSTSCRIPT},
      {std::string("II*\0", 4), PLATFORM_FAX_DOC_TIFF},
      {std::string("MM\0*", 4), PLATFORM_FAX_DOC_TIFF},
      {"%PDF", PLATFORM_FAX_DOC_UNKNOWN},
      {std::string("II+\0", 4), PLATFORM_FAX_DOC_UNKNOWN},
      {"GIF89a", PLATFORM_FAX_DOC_UNKNOWN},
      {"", PLATFORM_FAX_DOC_UNKNOWN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlatformFaxDocumentTypeOf(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()),
              c.type)
        << c.head;
  for (int t : {PLATFORM_FAX_DOC_PDF, PLATFORM_FAX_DOC_POSTSCRIPT, PLATFORM_FAX_DOC_TIFF})
    EXPECT_EQ(PlatformFaxDocumentTypeFromName(PlatformFaxDocumentTypeName(t)), t);
  EXPECT_EQ(PlatformFaxDocumentTypeFromName("exe"), PLATFORM_FAX_DOC_UNKNOWN);
}

TEST(WinFax, SettingsFileIsCheckedLineByLine) {
  const std::string dir = FreshDir();
  const std::string renderer = FakeRenderer(dir, "render", "exit 0");
  struct Case {
    std::string text;
    DWORD error;  // 0: accepted
  } cases[] = {
      {"renderer=" + renderer + "\ntimelimit=7\nmemlimit=64\n", 0},
      {"# comment\n\n  renderer = " + renderer + "  \n", 0},
      {"renderer=render\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ntimelimit=0\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ntimelimit=5s\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ncolour=yes\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\nmemlimit=63\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\nmemlimit=1G\n", ERROR_INVALID_DATA},
      {"renderer=" + dir + "/missing\n", ERROR_FILE_NOT_FOUND},
      {"renderer=" + dir + "\n", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ConfigureService("/usr/bin/gs", 1);
    WriteFile(ServiceConfigPath(), c.text);
    PlatformFaxSettings s;
    char reason[256] = "";
    const int ok = PlatformFaxReadSettings(&s, reason, sizeof reason);
    EXPECT_EQ(ok, c.error == 0) << c.text << reason;
    if (ok) {
      EXPECT_EQ(std::string(s.renderer), renderer);
      EXPECT_EQ(s.timeLimitSec, c.text.find("timelimit=7") != std::string::npos ? 7 : 60);
      EXPECT_EQ(s.memoryLimitMiB, c.text.find("memlimit=64") != std::string::npos ? 64u : 1024u);
    } else {
      EXPECT_EQ(GetLastError(), c.error) << c.text;
      EXPECT_GT(strlen(reason), 0u);
    }
  }
  // Group-writable: refused whatever it says.
  ConfigureService(renderer, 5);
  chmod(ServiceConfigPath().c_str(), 0664);
  PlatformFaxSettings s;
  EXPECT_EQ(PlatformFaxReadSettings(&s, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // No file: Ghostscript where Debian puts it.
  unlink(ServiceConfigPath().c_str());
  EXPECT_EQ(PlatformFaxReadSettings(&s, nullptr, 0), PathExists("/usr/bin/gs") ? 1 : 0);
  EXPECT_STREQ(s.renderer, "/usr/bin/gs");
  EXPECT_EQ(s.timeLimitSec, 60);
  EXPECT_EQ(s.memoryLimitMiB, 1024u);
}

TEST(WinFax, RendererRunsWithAnArgumentVectorAndATimeLimit) {
  const std::string dir = FreshDir();
  // Arguments arrive one by one, unexpanded, without a shell in between.
  const std::string echo = FakeRenderer(dir, "args", "printf '%s|' \"$@\" > '" + dir + "/args'\nexit 3");
  const char* argv[] = {echo.c_str(), "a b", "$HOME", "-sOutputFile=x;y", nullptr};
  EXPECT_EQ(PlatformFaxRunRenderer(argv, 10, nullptr), 3);
  EXPECT_EQ(ReadFile(dir + "/args"), "a b|$HOME|-sOutputFile=x;y|");

  const std::string slow = FakeRenderer(dir, "slow", "sleep 30");
  const char* slowArgv[] = {slow.c_str(), nullptr};
  static int startedPid;
  startedPid = 0;
  EXPECT_EQ(PlatformFaxRunRenderer(slowArgv, 1, [](int pid) { startedPid = pid; }), -2);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GT(startedPid, 0);

  const char* missing[] = {"/nonexistent/renderer", nullptr};
  EXPECT_EQ(PlatformFaxRunRenderer(missing, 1, nullptr), -1);
  const char* relative[] = {"gs", nullptr};
  EXPECT_EQ(PlatformFaxRunRenderer(relative, 1, nullptr), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Another thread swaps a trusted renderer and one that anybody may change
// under the name as fast as it can; whatever runs must be the file that
// passed the check. The two tell themselves apart by their exit codes.
TEST(WinFax, ARendererSwappedUnderItsNameIsNeverTheOneThatRuns) {
  const std::string dir = FreshDir();
  const std::string trusted = FakeRenderer(dir, "trusted", "exit 7");
  const std::string loose = FakeRenderer(dir, "loose", "exit 9");
  ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
  const std::string name = dir + "/renderer";
  ASSERT_EQ(link(trusted.c_str(), name.c_str()), 0);

  const char* argv[] = {name.c_str(), nullptr};
  int ran = 0, refused = 0, wrong = 0;
  {
    kivotest::NameSwapper swapper(name, trusted, loose);
    for (int i = 0; i < 2000 && (ran < 60 || refused < 60); ++i) {
      const int rc = PlatformFaxRunRenderer(argv, 10, nullptr);
      if (rc == -1) {
        ++refused;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      } else {
        ++ran;
        if (rc != 7) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(ran, 0);
  EXPECT_GT(refused, 0);
}

// The test program is the installation: an account running it runs the
// installation's renderer, never one of its own.
TEST(WinFax, ARendererOfTheRunningAccountIsRefusedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  const std::string dir = FreshDir();
  const std::string own = FakeRenderer(dir, "own", "exit 0");
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  const std::string installed = FakeRenderer(dir, "installed", "exit 3");
  const std::string events = dir + "/events.txt";
  WriteFile(events, "");
  ASSERT_EQ(chown(events.c_str(), 65534, 65534), 0);
  processtest::OpenTestDirToOthers open;
  const int status = kivotest::RunInChild([&] {
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    const char* ownArgv[] = {own.c_str(), nullptr};
    if (PlatformFaxRunRenderer(ownArgv, 10, nullptr) != -1) return 11;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 12;
    const char* installedArgv[] = {installed.c_str(), nullptr};
    return PlatformFaxRunRenderer(installedArgv, 10, nullptr) == 3 ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
  const auto entries = eventtest::Parse(ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "fax renderer " + own +
                                 " refused: owned by uid 65534, neither root nor the installation's "
                                 "owner (uid " + std::to_string(PlatformInstallationOwner()) + ")");
}

// The connection judges the worker beside the program; a job runs that
// opened file, whatever lies at the worker's name by then.
TEST(WinFax, TheWorkerJudgedAtTheConnectionIsTheOneThatRuns) {
  ConfigureService("/usr/bin/gs", 30);
  const std::string dir = FreshDir();
  const std::string helper = kivotest::CopyInto(kivotest::TestBinDir() + "/faxclient_helper", dir);
  const std::string worker = kivotest::CopyInto(kivotest::BinDir() + "/faxrender", dir);
  const std::string doc = dir + "/doc.tif";
  WriteFaxTiff(doc, {{100, 100, 300, 300}});
  const std::string dest = dir + "/fax.tif";
  const std::string marker = dir + "/impostor-ran";
  kivotest::ProgramResult result;
  std::thread client([&] {
    result = kivotest::RunProgram(helper, {doc, dest, dir + "/connected", dir + "/go"},
                                  kivotest::BaseEnvironment());
  });
  bool connected = false;
  for (int i = 0; i < 6000 && !connected; ++i) {
    connected = PathExists(dir + "/connected");
    if (!connected) usleep(10000);
  }
  // An impostor anybody may change takes the worker's name.
  unlink(worker.c_str());
  WriteFile(worker, "#!/bin/sh\ntouch '" + marker + "'\n");
  chmod(worker.c_str(), 0777);
  WriteFile(dir + "/go", "");
  client.join();
  ASSERT_TRUE(connected) << result.out;
  EXPECT_EQ(result.out, "sent\n");
  bool delivered = false;
  for (int i = 0; i < 3000 && !delivered; ++i) {
    delivered = PathExists(dest);
    if (!delivered) usleep(10000);
  }
  KillLeftoverWorkers();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(ReadFile(dest), ReadFile(doc));
  EXPECT_FALSE(PathExists(marker));
}

// Everything the renderer started goes when it ends, at the deadline, as
// soon as its caller dies, and when the caller and the guard die together
// (their process group killed), even a child that left the renderer's
// session and group; the renderer runs under a CPU limit of its time left
// and an address space of the memory limit. Its processes are told by a
// copy of sleep in the test's folder, each with a number of its own.
TEST(WinFax, NothingTheRendererStartedOutlivesItOrItsCaller) {
  const std::string dir = FreshDir();
  const std::string sleeper = kivotest::CopyInto("/bin/sleep", dir);
  const EndsProcessesNaming leftovers(sleeper);
  const std::string kept = sleeper + " 300", away = sleeper + " 301", waiting = sleeper + " 302";
  // A child in the renderer's group, one in a session of its own, then the
  // limits; asked to wait, the renderer becomes the third sleeper.
  const std::string leaves = FakeRenderer(
      dir, "leaves",
      kept + " &\nsetsid " + away + " &\nsleep 0.5\nulimit -t > '" + dir + "/cpu'\nulimit -v > '" + dir +
          "/memory'\n[ \"$1\" = wait ] && exec " + waiting + "\nexit 0");
  const bool isolated = PidNamespacesCanBeMade();
  if (!isolated) printf("no PID namespace can be made here: the child in a session of its own is not followed\n");
  auto expectNoneLeft = [&](const std::string& when) {
    for (const std::string& sleep : {kept, away, waiting}) {
      if (sleep == away && !isolated) continue;
      EXPECT_EQ(ProcessesLeftWith(sleep, 2000), std::vector<int>{}) << sleep << " outlived " << when;
    }
  };
  auto waitFor = [](const std::string& text) {
    for (int i = 0; i < 500 && ProcessesWith(text).empty(); ++i) usleep(10000);
    return !ProcessesWith(text).empty();
  };

  const char* ends[] = {leaves.c_str(), "end", nullptr};
  EXPECT_EQ(PlatformFaxRunRenderer(ends, 30, nullptr), 0);
  expectNoneLeft("a renderer that ended");
  EXPECT_EQ(ReadFile(dir + "/cpu"), "32\n");
  EXPECT_EQ(ReadFile(dir + "/memory"), std::to_string(PLATFORM_FAX_DEFAULT_MEMORY_LIMIT * 1024) + "\n");

  const char* waits[] = {leaves.c_str(), "wait", nullptr};
  EXPECT_EQ(PlatformFaxRunRenderer(waits, 1, nullptr), -2);
  expectNoneLeft("the deadline");

  // The caller is killed while the renderer runs, long before the deadline;
  // then the caller and the guard at once, as the worker's process group.
  for (const bool wholeGroup : {false, true}) {
    SCOPED_TRACE(wholeGroup ? "the caller's process group killed" : "the caller killed");
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      setpgid(0, 0);
      _exit(PlatformFaxRunRenderer(waits, 600, nullptr) == 0 ? 0 : 1);
    }
    setpgid(caller, caller);
    ASSERT_TRUE(waitFor(waiting));
    ASSERT_EQ(kill(wholeGroup ? -caller : caller, SIGKILL), 0);
    waitpid(caller, nullptr, 0);
    expectNoneLeft(wholeGroup ? "its caller's process group" : "its caller");
  }
}

// A renderer started by an account that may not make a PID namespace by
// itself gets one inside a user namespace of its own: a child that leaves
// its session goes with it all the same, and the account's ids stay its
// own inside.
TEST(WinFax, AnOrdinaryAccountsRendererTakesItsDescendantsAlong) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  // An account without a name: its id is no overflow id a failed mapping shows.
  constexpr unsigned kAccount = 4321;
  auto asAccount = [&](const std::function<int()>& body) {
    return kivotest::RunInChild([&] {
      if (setresgid(kAccount, kAccount, kAccount) != 0 || setresuid(kAccount, kAccount, kAccount) != 0)
        return 10;
      // As a program started under the account is, and not one that changed
      // its account: a process may then write its own namespace's id maps.
      prctl(PR_SET_DUMPABLE, 1);
      return body();
    });
  };
  if (asAccount([] { return unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1; }) != 0)
    GTEST_SKIP() << "no user namespace can be made here";
  const std::string dir = FreshDir();
  const std::string sleeper = kivotest::CopyInto("/bin/sleep", dir);
  const EndsProcessesNaming leftovers(sleeper);
  const std::string mine = FreshDir("account");
  ASSERT_EQ(chown(mine.c_str(), kAccount, kAccount), 0);
  const std::string leaves = FakeRenderer(
      dir, "leaves", "setsid " + sleeper + " 303 &\nsleep 0.5\nid -u > '" + mine + "/uid'\nexit 0");
  processtest::OpenTestDirToOthers open;
  EXPECT_EQ(asAccount([&] {
              if (unshare(CLONE_NEWPID) == 0) return 11;  // the account may not, by itself
              const char* argv[] = {leaves.c_str(), nullptr};
              return PlatformFaxRunRenderer(argv, 30, nullptr);
            }),
            0);
  EXPECT_EQ(ReadFile(mine + "/uid"), std::to_string(kAccount) + "\n");
  EXPECT_EQ(ProcessesLeftWith(sleeper + " 303", 2000), std::vector<int>{});
}

// What the renderer says on its standard error and output comes back for
// the reason of a failure: its start and its end, on one line.
TEST(WinFax, TheRenderersWordsComeBackWithItsStartAndEnd) {
  const std::string dir = FreshDir();
  const std::string talks = FakeRenderer(
      dir, "talks",
      "echo 'Error: /undefined in nosuchcommand'\necho '\tOperand stack:'\ni=0\n"
      "while [ $i -lt 200 ]; do echo \"filler $i\" >&2; i=$((i+1)); done\n"
      "echo 'Unrecoverable error, exit code 1' >&2\nexit 1");
  char said[400];
  PlatformFaxRun run = {GetTickCount64() + 30000, -1, -1, nullptr};
  run.messages = said;
  run.messagesSize = sizeof said;
  const char* argv[] = {talks.c_str(), nullptr};
  ASSERT_EQ(PlatformFaxRunRendererUntil(argv, &run), 1);
  const std::string words = said;
  EXPECT_EQ(words.rfind("Error: /undefined in nosuchcommand Operand stack: filler 0 filler 1 ", 0), 0u)
      << words;
  EXPECT_NE(words.find(" ... "), std::string::npos) << words;
  EXPECT_TRUE(words.ends_with(" filler 199 Unrecoverable error, exit code 1")) << words;
  EXPECT_LE(words.size(), 305u);
  for (char c : words) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << words;

  // Quiet, or asked for nothing: nothing.
  const std::string quiet = FakeRenderer(dir, "quiet", "exit 0");
  const char* quietArgv[] = {quiet.c_str(), nullptr};
  ASSERT_EQ(PlatformFaxRunRendererUntil(quietArgv, &run), 0);
  EXPECT_STREQ(said, "");
  EXPECT_EQ(PlatformFaxRunRenderer(argv, 30, nullptr), 1);
}

// A caller started with its standard streams closed holds the renderer, the
// document and the spool's lock on those numbers: the worker and the
// renderer start all the same.
TEST(WinFax, ACallerWithoutStandardStreamsStillStartsWorkerAndRenderer) {
  ConfigureService("/usr/bin/gs", 30);
  const std::string dir = FreshDir();
  const std::string echo = FakeRenderer(dir, "echo", "printf '%s|' \"$@\" > '" + dir + "/said'\nexit 3");
  const std::string doc = dir + "/doc.tif";
  WriteFaxTiff(doc, {{100, 100, 300, 300}});
  const std::string dest = dir + "/fax.tif";
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("fds 0 to " + std::to_string(closed) + " closed");
    unlink(dest.c_str());
    const int status = kivotest::RunInChild([&] {
      for (int fd = 0; fd <= closed; ++fd) close(fd);
      const char* argv[] = {echo.c_str(), "a b", nullptr};
      if (PlatformFaxRunRenderer(argv, 10, nullptr) != 3) return 1;
      HANDLE server = nullptr;
      PFAX_JOB_PARAMA job = nullptr;
      PFAX_COVERPAGE_INFOA cover = nullptr;
      if (!FaxConnectFaxServerA(nullptr, &server) || !FaxCompleteJobParamsA(&job, &cover)) return 2;
      job->RecipientNumber = dest.c_str();
      DWORD id = 0;
      return FaxSendDocumentA(server, doc.c_str(), job, nullptr, &id) ? 0 : 100 + static_cast<int>(GetLastError() % 100);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir + "/said"), "a b|");
    EXPECT_TRUE(ReadFile(dest) == ReadFile(doc)) << "the fax was not delivered";
    unlink((dir + "/said").c_str());
  }
}

namespace {

// A client of its own beside a stand-in render worker, the shell script
// `worker`, both put into `folder` before any client runs (a program file
// still open for writing in another thread's child cannot be run).
void InstallStandInWorker(const std::string& folder, const std::string& worker) {
  kivotest::CopyInto(kivotest::TestBinDir() + "/faxclient_helper", folder);
  WriteFile(folder + "/faxrender", worker);
  chmod((folder + "/faxrender").c_str(), 0755);
  WriteFile(folder + "/go", "");
}

// faxclient_helper of the folder sends `doc` to `dest`: what it printed, and
// how long it took.
struct StandInRun {
  std::string printed;
  double seconds = 0;
};

StandInRun SendThroughStandIn(const std::string& folder, const std::string& doc, const std::string& dest) {
  const auto start = std::chrono::steady_clock::now();
  const kivotest::ProgramResult r =
      kivotest::RunProgram(folder + "/faxclient_helper", {doc, dest, folder + "/connected", folder + "/go"},
                           kivotest::BaseEnvironment(), "", 60);
  return {r.out, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace

// The client's side of the time limit, with stand-in workers: one that
// hangs is killed at the limit (and a few seconds of grace) and reported as
// stopped there; one that asks to name its fax before the limit is given
// the go-ahead and waited for, however long the naming then takes, so its
// delivery is never answered as a failure. Each worker runs detached, in a
// session and process group of its own.
TEST(WinFax, TheClientStopsAHungWorkerAtTheLimitButNeverOneThatNames) {
  ConfigureService("/usr/bin/gs", 1);
  const std::string dir = FreshDir();
  const std::string sleeper = kivotest::CopyInto("/bin/sleep", dir);
  const EndsProcessesNaming leftovers(sleeper);
  const std::string doc = dir + "/doc.tif";
  WriteFaxTiff(doc, {{100, 100, 300, 300}});
  const std::string hung = FreshDir("hung"), slow = FreshDir("slow");
  // Fields 5 and 6 of its stat line: its process group and session.
  auto notesSession = [](const std::string& folder) {
    return "#!/bin/sh\ncut -d' ' -f5,6 /proc/$$/stat > '" + folder + "/session'\n";
  };
  InstallStandInWorker(hung, notesSession(hung) + "exec " + sleeper + " 304\n");
  InstallStandInWorker(slow, notesSession(slow) + "sleep 4\necho ready >&3\nread answer <&3\n"
                             "[ \"$answer\" = go ] || exit 1\nsleep 4\ncp '" + doc + "' '" + slow +
                                 "/fax.tif'\necho delivered >&3\n");
  StandInRun hangs, names;
  std::thread hangsRun([&] { hangs = SendThroughStandIn(hung, doc, hung + "/fax.tif"); });
  names = SendThroughStandIn(slow, doc, slow + "/fax.tif");
  hangsRun.join();

  EXPECT_EQ(hangs.printed, "send failed " + std::to_string(ERROR_TIMEOUT) + "\n");
  EXPECT_GT(hangs.seconds, 5.5);
  EXPECT_LT(hangs.seconds, 9.0);
  EXPECT_EQ(ProcessesWith(sleeper + " 304"), std::vector<int>{}) << "the hung worker was left running";
  EXPECT_FALSE(PathExists(hung + "/fax.tif"));

  EXPECT_EQ(names.printed, "sent\n");
  EXPECT_GT(names.seconds, 7.5);
  EXPECT_TRUE(ReadFile(slow + "/fax.tif") == ReadFile(doc)) << "not delivered";

  for (const std::string& folder : {hung, slow}) {
    int group = 0, session = 0;
    ASSERT_EQ(sscanf(ReadFile(folder + "/session").c_str(), "%d %d", &group, &session), 2) << folder;
    EXPECT_NE(session, getsid(0)) << folder << ": the worker shares the caller's session";
    EXPECT_NE(group, getpgrp()) << folder << ": the worker shares the caller's process group";
  }
}

namespace {

// The render worker started on a spool holding `document`, with the test as
// its client: the other end of its channel and the spool's lock on their
// agreed descriptors, as the client hands them over.
struct WorkerAtHand {
  pid_t pid = -1;
  int channel = -1;
};

WorkerAtHand StartWorkerAtHand(const std::string& document, const char* type, const std::string& recipient) {
  WorkerAtHand w;
  const std::string spool = FreshDir("spool");
  WriteFile(spool + "/document", ReadFile(document));
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return w;
  const int lock = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  flock(lock, LOCK_EX);
  std::vector<std::string> env = kivotest::BaseEnvironment();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (getenv(name)) env.push_back(std::string(name) + "=" + getenv(name));
  std::vector<std::string> args = {kivotest::BinDir() + "/faxrender", spool, type, recipient};
  std::vector<char*> argv = PlatformFaxCStrings(args), envp = PlatformFaxCStrings(env);
  fflush(nullptr);
  w.pid = fork();
  if (w.pid == 0) {
    if (dup2(ends[1], PLATFORM_FAX_VERDICT_FD) < 0 || dup2(lock, PLATFORM_FAX_SPOOL_LOCK_FD) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(ends[1]);
  close(lock);
  w.channel = ends[0];
  return w;
}

// Waits for the worker's end; its exit status, or -1 when it is not over
// within `ms`.
int WorkerEnd(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

// The worker names its fax only once the client says go: a client that has
// gone by then gets nothing named, and the worker ends at once.
TEST(WinFax, TheWorkerNamesItsFaxOnlyOnTheClientsGoAhead) {
  ConfigureService("/usr/bin/gs", 30);
  const std::string dir = FreshDir();
  const std::string doc = dir + "/doc.tif";
  WriteFaxTiff(doc, {{100, 100, 300, 300}});
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the client answers" : "the client is gone");
    const std::string dest = dir + (answers ? "/answered.tif" : "/gone.tif");
    const WorkerAtHand worker = StartWorkerAtHand(doc, "tiff", dest);
    ASSERT_GT(worker.pid, 0);
    std::string line;
    bool closed = false;
    ASSERT_TRUE(PlatformFaxReadVerdict(worker.channel, GetTickCount64() + 30000, &line, &closed));
    EXPECT_EQ(PlatformFaxParseLine(line, nullptr, nullptr), PLATFORM_FAX_LINE_ASKS_TO_NAME) << line;
    EXPECT_FALSE(PathExists(dest)) << "named before the go-ahead";
    if (answers) {
      ASSERT_TRUE(PlatformFaxGiveGoAhead(worker.channel));
      ASSERT_TRUE(PlatformFaxReadVerdict(worker.channel, GetTickCount64() + 30000, &line, &closed));
      EXPECT_EQ(PlatformFaxParseLine(line, nullptr, nullptr), PLATFORM_FAX_LINE_DELIVERED) << line;
    }
    close(worker.channel);
    EXPECT_EQ(WorkerEnd(worker.pid, 2000), answers ? 0 : 1);
    EXPECT_EQ(PathExists(dest), answers);
    if (answers) {
      EXPECT_EQ(ReadFile(dest), ReadFile(doc));
    }
    // Nothing of the worker's beside either.
    EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"answered.tif", "doc.tif"}));
  }
}

// One run of the renderer counts a PDF's pages and draws them; the count
// decides, before anything is drawn, whether the document is taken at all,
// and the TIFF must hold exactly that many pages. Paths with characters the
// renderer reads specially reach it as they are.
TEST(WinFax, APdfIsCountedAndRenderedInOneRun) {
  const std::string dir = FreshDir("odd (name) \\ here %d");
  const std::string runs = dir + "/runs";
  const std::string renderer =
      FakeRenderer(dir, "gs-counted", "echo run >> '" + runs + "'\nexec /usr/bin/gs \"$@\"");
  ConfigureService(renderer, 30);
  PlatformFaxSettings settings;
  ASSERT_EQ(PlatformFaxReadSettings(&settings, nullptr, 0), 1);
  WriteFile(dir + "/three.pdf", MakePdf({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
  ASSERT_EQ(system(("qpdf --encrypt secret owner 256 -- '" + dir + "/three.pdf' '" + dir +
                    "/locked.pdf'").c_str()),
            0);
  WriteFile(dir + "/none.pdf", "%PDF-1.4\nnothing else\n");
  const struct {
    const char* name;
    int maxPages;
    int result;
    int pages;           // in the TIFF made
    const char* reason;  // a part of it
  } cases[] = {
      {"three.pdf", 0, PLATFORM_FAX_RENDER_OK, 3, ""},
      {"three.pdf", 3, PLATFORM_FAX_RENDER_OK, 3, ""},
      {"three.pdf", 2, PLATFORM_FAX_RENDER_TOO_MANY_PAGES, 0, "has 3 pages, more than"},
      {"locked.pdf", 0, PLATFORM_FAX_RENDER_UNREADABLE, 0, "protected by a password"},
      {"none.pdf", 0, PLATFORM_FAX_RENDER_UNREADABLE, 0, "no pages the renderer can open"},
  };
  const PlatformFaxRun run = {GetTickCount64() + 30000, -1, -1, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with at most " + std::to_string(c.maxPages) + " pages");
    unlink(runs.c_str());
    const std::string document = dir + "/" + c.name;
    const std::string output = dir + "/out %d.tif";
    const std::string answers = dir + "/answers";
    unlink(output.c_str());
    const PlatformFaxRenderJob job = {&settings,       PLATFORM_FAX_DOC_PDF, document.c_str(),
                                      output.c_str(),  answers.c_str(),      1728 * 72.0 / 204,
                                      842.0,           204,                  196,
                                      c.maxPages,      &run};
    PlatformFaxRendered outcome;
    EXPECT_EQ(PlatformFaxRenderPages(&job, &outcome), c.result == PLATFORM_FAX_RENDER_OK ? 1 : 0);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_NE(std::string(outcome.reason).find(c.reason), std::string::npos) << outcome.reason;
    EXPECT_EQ(ReadFile(runs), "run\n");
    EXPECT_EQ(PathExists(output) ? PlatformFaxCountTiffPages(output.c_str()) : 0, c.pages);
    EXPECT_FALSE(PathExists(answers));
  }
}

// A render that fails says why with the renderer's words, from its
// standard output and error alike, and one that ran out of memory says so.
TEST(WinFax, AFailedRenderCarriesTheRenderersWords) {
  const std::string dir = FreshDir();
  WriteFile(dir + "/one.pdf", MakePdf({{1, 1, 1}}));
  const struct {
    const char* script;
    DWORD code;
    const char* reason;
  } cases[] = {
      {"echo 'Error: /VMerror in --dict--'\necho 'Unrecoverable error, exit code 1' >&2\nexit 1\n",
       ERROR_NOT_ENOUGH_MEMORY,
       "ran out of memory (memlimit= 1024 MiB): Error: /VMerror in --dict-- Unrecoverable error, exit code 1"},
      {"echo 'Error: /undefined in nosuchcommand' >&2\nexit 1\n", ERROR_GEN_FAILURE,
       "failed (exit code 1) before it counted the PDF's pages (damaged, protected by a password, or no room "
       "to work): Error: /undefined in nosuchcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string failing = dir + "/gs-failing";
    WriteFile(failing, std::string("#!/bin/sh\n") + c.script);
    chmod(failing.c_str(), 0755);
    ConfigureService(failing, 30);
    PlatformFaxSettings settings;
    ASSERT_EQ(PlatformFaxReadSettings(&settings, nullptr, 0), 1);
    const PlatformFaxRun run = {GetTickCount64() + 30000, -1, -1, nullptr};
    const std::string document = dir + "/one.pdf", output = dir + "/out.tif", answers = dir + "/answers";
    const PlatformFaxRenderJob job = {&settings, PLATFORM_FAX_DOC_PDF, document.c_str(), output.c_str(),
                                      answers.c_str(), 600, 842, 204, 196, 0, &run};
    PlatformFaxRendered outcome;
    EXPECT_EQ(PlatformFaxRenderPages(&job, &outcome), 0);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_NE(std::string(outcome.reason).find(c.reason), std::string::npos) << outcome.reason;
  }
}

// A TIFF counts only when its chain of pages reads to the end and every
// page's data is inside the file, as a renderer that ran out of room fails.
TEST(WinFax, ATiffCountsOnlyWhenItIsWhole) {
  const std::string dir = FreshDir();
  const std::string good = dir + "/good.tif";
  WriteFaxTiff(good, {{100, 100, 50, 50}, {200, 200, 50, 50}, {300, 300, 50, 50}});
  const std::string bytes = ReadFile(good);
  EXPECT_EQ(PlatformFaxCountTiffPages(good.c_str()), 3);
  // Each cut loses a directory or the data of a page.
  int counted = 0;
  for (size_t cut = 16; cut < bytes.size(); cut += bytes.size() / 40 + 1) {
    WriteFile(dir + "/cut.tif", bytes.substr(0, cut));
    const int pages = PlatformFaxCountTiffPages((dir + "/cut.tif").c_str());
    EXPECT_EQ(pages, 0) << "cut at " << cut << " of " << bytes.size();
    counted += pages;
  }
  EXPECT_EQ(counted, 0);
  // A strip said to reach past the end.
  RawPage page;
  page.presentBytes = page.claimedBytes / 2;
  WriteFile(dir + "/short.tif", RawTiff(page));
  EXPECT_EQ(PlatformFaxCountTiffPages((dir + "/short.tif").c_str()), 0);
  page.presentBytes = page.claimedBytes;
  WriteFile(dir + "/whole.tif", RawTiff(page));
  EXPECT_EQ(PlatformFaxCountTiffPages((dir + "/whole.tif").c_str()), 1);
}

// A job folder is removed by a later job only once no process of its own
// job holds it; one still held stays, whatever its age.
TEST(WinFax, OnlyJobFoldersNoProcessHoldsAreSwept) {
  char held[MAX_PATH], left[MAX_PATH], fresh[MAX_PATH];
  int heldLock = -1, leftLock = -1, freshLock = -1;
  ASSERT_EQ(PlatformFaxMakeSpool(held, sizeof held, &heldLock), 1);
  WriteFile(std::string(held) + "/document", "held");
  // A process of the held job lives on, holding its lock.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    pause();
    _exit(0);
  }
  close(heldLock);
  // The other job's last process is gone; its pid file tells nothing.
  ASSERT_EQ(PlatformFaxMakeSpool(left, sizeof left, &leftLock), 1);
  WriteFile(std::string(left) + "/document", "left");
  WriteFile(std::string(left) + "/worker.pid", std::to_string(holder) + "\n");
  close(leftLock);
  ASSERT_EQ(PlatformFaxMakeSpool(fresh, sizeof fresh, &freshLock), 1);
  EXPECT_TRUE(PathExists(held));
  EXPECT_EQ(ReadFile(std::string(held) + "/document"), "held");
  EXPECT_FALSE(PathExists(left));
  EXPECT_TRUE(PathExists(fresh));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(freshLock);
  int again = -1;
  char next[MAX_PATH];
  ASSERT_EQ(PlatformFaxMakeSpool(next, sizeof next, &again), 1);
  EXPECT_FALSE(PathExists(held));
  EXPECT_FALSE(PathExists(fresh));
  PlatformFaxRemoveSpool(next);
  close(again);
}

TEST(WinFax, DeliveryReplacesDestWholeAndLeavesNothingBeside) {
  const std::string dir = FreshDir();
  const std::string source = dir + "/render.tif";
  WriteFile(source, std::string(300000, 'T'));
  // Written long ago: the delivered file still bears the time it arrived,
  // which the readiness poll judges.
  struct timeval old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
  ASSERT_EQ(utimes(source.c_str(), old), 0);
  const std::string out = FreshDir("out");
  const std::string dest = out + "/fax.tif";
  WriteFile(dest, "old");
  const long long before = kivotest::WallClockSeconds();
  ASSERT_EQ(PlatformFaxDeliver(source.c_str(), dest.c_str(), 0), 1);
  EXPECT_EQ(ReadFile(dest), ReadFile(source));
  EXPECT_EQ(kivotest::ListDir(out), std::vector<std::string>{"fax.tif"});
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  // Delivered unlocked: a probe without sharing succeeds at once.
  const int fd = open(dest.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);

  // A folder in the way, no folder at all, no source, or the job's time
  // over: nothing is left, and dest stays as it was.
  ASSERT_EQ(mkdir((out + "/dir.tif").c_str(), 0755), 0);
  EXPECT_EQ(PlatformFaxDeliver(source.c_str(), (out + "/dir.tif").c_str(), 0), 0);
  EXPECT_EQ(PlatformFaxDeliver(source.c_str(), (out + "/none/fax.tif").c_str(), 0), 0);
  EXPECT_EQ(PlatformFaxDeliver((dir + "/missing").c_str(), (out + "/new.tif").c_str(), 0), 0);
  WriteFile(dest, "old");
  EXPECT_EQ(PlatformFaxDeliver(source.c_str(), dest.c_str(), GetTickCount64() - 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(ReadFile(dest), "old");
  EXPECT_EQ(kivotest::ListDir(out), (std::vector<std::string>{"dir.tif", "fax.tif"}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The render worker on TIFF documents
// ---------------------------------------------------------------------------

namespace {

struct WorkerRun {
  int exitCode;
  std::string logged;  // what the worker added to its log
};

// Runs the render worker on a TIFF the way the client starts it: a spool
// folder holding the document, the recipient path, our own settings.
WorkerRun RunWorkerOn(const std::string& tiff, const std::string& recipient) {
  ConfigureService("/usr/bin/gs", 60);
  const std::string spool = FreshDir("spool");
  WriteFile(spool + "/document", ReadFile(tiff));
  std::vector<std::string> env = kivotest::BaseEnvironment();
  // A sanitizer's report must end the worker with a signal, never pass for
  // a job's failure.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (getenv(name)) env.push_back(std::string(name) + "=" + getenv(name));
  const size_t before = PathExists(WorkerLogPath()) ? ReadFile(WorkerLogPath()).size() : 0;
  const kivotest::ProgramResult r =
      kivotest::RunProgram(kivotest::BinDir() + "/faxrender", {spool, "tiff", recipient}, env, "", 120);
  const std::string log = PathExists(WorkerLogPath()) ? ReadFile(WorkerLogPath()) : "";
  EXPECT_FALSE(PathExists(spool)) << "the spool stays behind";
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  return {r.exitCode, log.size() > before ? log.substr(before) : ""};
}

// Bits per sample and the resolution of one page of a TIFF file.
struct PageTags {
  uint16_t bits = 0;
  float xres = 0, yres = 0;
};

PageTags TagsOf(const std::string& path, int page) {
  PageTags t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return t;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.yres);
  }
  TIFFClose(tif);
  return t;
}

}  // namespace

TEST(WinFax, FaxPagesAreOneBit1728WideAtMost2452RowsAtFineResolutionOrUntagged) {
  struct Case {
    FaxPageShape shape;
    bool faxPage;
  } cases[] = {
      {{1728, 2292, 1, false, 0, 0, RESUNIT_INCH}, true},
      {{1728, 2292, 1, true, 204, 196, RESUNIT_INCH}, true},
      {{1728, 2200, 1, true, 200, 200, RESUNIT_INCH}, true},
      {{1728, 2452, 1, true, 204, 196, RESUNIT_INCH}, true},
      {{1728, 2453, 1, true, 204, 196, RESUNIT_INCH}, false},
      {{1728, 2292, 1, true, 80.3, 77.2, RESUNIT_CENTIMETER}, true},   // 196.1 lines per inch
      {{1728, 2292, 1, true, 80.3, 78.8, RESUNIT_CENTIMETER}, false},  // 200.2
      {{1728, 2292, 1, true, 204, 196, RESUNIT_NONE}, false},
      {{1728, 1146, 1, true, 204, 98, RESUNIT_INCH}, false},
      {{1728, 2292, 1, true, 204, 195.5, RESUNIT_INCH}, false},
      {{1728, 2292, 1, true, 204, 200.5, RESUNIT_INCH}, false},
      {{1727, 2292, 1, true, 204, 196, RESUNIT_INCH}, false},
      {{1729, 2292, 1, true, 204, 196, RESUNIT_INCH}, false},
      {{1728, 2292, 8, true, 204, 196, RESUNIT_INCH}, false},
      {{1728, 2292, 2, false, 0, 0, RESUNIT_INCH}, false},
      // Stored any other way than upright, it has to be turned.
      {{1728, 2292, 1, true, 204, 196, RESUNIT_INCH, 2}, false},
      {{1728, 2292, 1, true, 204, 196, RESUNIT_INCH, 3}, false},
      {{1728, 2292, 1, false, 0, 0, RESUNIT_INCH, 4}, false},
      {{1728, 2292, 1, true, 196, 204, RESUNIT_INCH, 6}, false},
      {{1728, 2292, 1, true, 196, 204, RESUNIT_INCH, 8}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FaxPageIsFaxPage(c.shape), c.faxPage)
        << c.shape.width << "x" << c.shape.height << " " << c.shape.bitsPerPixel << " bits "
        << c.shape.xResolution << "x" << c.shape.yResolution << " unit " << c.shape.resolutionUnit
        << " orientation " << c.shape.orientation;
}

TEST(WinFax, EveryPageIsFittedWholeAndCentredWithItsProportionsKept) {
  struct Case {
    const char* what;
    FaxPageShape shape;
    double widthInches, heightInches;  // what the page measures (any unit; only the ratio counts)
  } cases[] = {
      {"A4 at 300 dpi", {2480, 3508, 24, true, 300, 300, RESUNIT_INCH}, 2480 / 300.0, 3508 / 300.0},
      {"A4 fax at normal resolution", {1728, 1146, 1, true, 204, 98, RESUNIT_INCH}, 1728 / 204.0, 1146 / 98.0},
      {"Letter at 200 dpi", {1700, 2200, 8, true, 200, 200, RESUNIT_INCH}, 8.5, 11},
      {"a stamp at 72 dpi", {30, 40, 24, true, 72, 72, RESUNIT_INCH}, 30 / 72.0, 40 / 72.0},
      {"untagged square pixels", {1000, 1000, 8, false, 0, 0, RESUNIT_INCH}, 1, 1},
      {"untagged fax page", {1728, 2292, 1, false, 0, 0, RESUNIT_INCH}, 1728 / 204.0, 2292 / 196.0},
      {"pixels 16 times as wide", {100, 1600, 8, true, 1, 16, RESUNIT_NONE}, 100, 100},
  };
  for (const Case& c : cases) {
    FaxPagePlacement p{};
    ASSERT_TRUE(FaxPagePlace(c.shape, &p)) << c.what;
    EXPECT_FALSE(p.turned) << c.what;
    // Touches two opposite sides of the fax page, centred between the others.
    EXPECT_TRUE(p.width == kFaxPageWidth || p.height == kFaxPageHeight) << c.what;
    EXPECT_LE(p.width, kFaxPageWidth) << c.what;
    EXPECT_LE(p.height, kFaxPageHeight) << c.what;
    EXPECT_NEAR(p.left, (kFaxPageWidth - p.width) / 2.0, 0.5) << c.what;
    EXPECT_NEAR(p.top, (kFaxPageHeight - p.height) / 2.0, 0.5) << c.what;
    // Its proportions at 204 x 196 dots per inch are the page's, to a pixel.
    const double placed = (p.width / 204.0) / (p.height / 196.0);
    const double wanted = c.widthInches / c.heightInches;
    EXPECT_NEAR(placed, wanted, wanted * (1.0 / p.width + 1.0 / p.height)) << c.what;
  }
  // A fax page at normal resolution fills the fax page with every row twice.
  FaxPagePlacement normal{};
  ASSERT_TRUE(FaxPagePlace({1728, 1146, 1, true, 204, 98, RESUNIT_INCH}, &normal));
  EXPECT_EQ(normal.width, 1728);
  EXPECT_EQ(normal.height, 2292);

  // Resolutions no device writes: zero, or pixels more than 16 times as tall
  // as wide.
  const FaxPageShape unusable[] = {
      {100, 100, 8, true, 0, 200, RESUNIT_INCH},
      {100, 100, 8, true, 200, 0, RESUNIT_INCH},
      {100, 100, 8, true, 1, 17, RESUNIT_NONE},
      {100, 100, 8, true, 3400, 200, RESUNIT_INCH},
      {100, 100, 8, true, std::numeric_limits<double>::infinity(), 200, RESUNIT_INCH},
      {100, 100, 8, true, std::nan(""), 200, RESUNIT_INCH},
  };
  for (const FaxPageShape& shape : unusable) {
    FaxPagePlacement p{};
    EXPECT_FALSE(FaxPagePlace(shape, &p)) << shape.xResolution << "x" << shape.yResolution;
  }
}

// The page as viewed: for orientations 5 to 8 the stored rows run down the
// page, and the resolutions go with their axes. A page wider than tall on
// paper is turned to portrait, its long side along the fax page's height.
TEST(WinFax, PagesArePlacedAsViewedAndLandscapePagesAreTurned) {
  struct Case {
    const char* what;
    FaxPageShape shape;
    bool turned;
    int width, height;  // the placement's
  } cases[] = {
      // 10 x 10 inches stored 2000 x 1000 at 200 x 100: square as viewed in
      // every orientation, never as 2000 x 1000 at 100 x 200 (5 x 20).
      {"square, upright", {2000, 1000, 8, true, 200, 100, RESUNIT_INCH, 1}, false, 1728, 1660},
      {"square, orientation 5", {2000, 1000, 8, true, 200, 100, RESUNIT_INCH, 5}, false, 1728, 1660},
      {"square, orientation 6", {2000, 1000, 8, true, 200, 100, RESUNIT_INCH, 6}, false, 1728, 1660},
      {"square, orientation 7", {2000, 1000, 8, true, 200, 100, RESUNIT_INCH, 7}, false, 1728, 1660},
      {"square, orientation 8", {2000, 1000, 8, true, 200, 100, RESUNIT_INCH, 8}, false, 1728, 1660},
      // A fax page at normal resolution stored sideways: 1146 rows of 1728
      // pixels at 204 x 98 as viewed, a whole portrait page.
      {"normal fax page, orientation 6", {1146, 1728, 1, true, 98, 204, RESUNIT_INCH, 6}, false, 1728, 2292},
      {"normal fax page, orientation 8", {1146, 1728, 1, true, 98, 204, RESUNIT_INCH, 8}, false, 1728, 2292},
      // Untagged pixels of a fax page keep their fax resolution across the turn.
      {"untagged fine fax page, orientation 5", {1728, 2292, 1, false, 0, 0, RESUNIT_INCH, 5}, true, 1728, 2292},
      // Portrait on paper however its pixels run: never turned.
      {"normal fax page", {1728, 1143, 1, true, 204, 98, RESUNIT_INCH, 1}, false, 1728, 2286},
      {"A4 portrait at 300 dpi, orientation 3", {2480, 3508, 24, true, 300, 300, RESUNIT_INCH, 3}, false, 1686, 2292},
      {"A4 portrait stored sideways", {3508, 2480, 24, true, 300, 300, RESUNIT_INCH, 6}, false, 1686, 2292},
      {"pixels twice as tall as wide", {1000, 600, 8, true, 100, 50, RESUNIT_INCH, 1}, false, 1728, 1992},
      // Landscape on paper: turned, long side down the fax page.
      {"A4 landscape at 300 dpi", {3508, 2480, 24, true, 300, 300, RESUNIT_INCH, 1}, true, 1686, 2292},
      {"A4 landscape stored sideways", {2480, 3508, 24, true, 300, 300, RESUNIT_INCH, 8}, true, 1686, 2292},
      {"Letter landscape, in centimetres", {1100, 850, 24, true, 39.37, 39.37, RESUNIT_CENTIMETER, 1}, true, 1728, 2148},
      {"untagged square pixels", {2000, 1000, 8, false, 0, 0, RESUNIT_INCH, 1}, true, 1193, 2292},
      {"half a fine page in grey", {1728, 1143, 8, true, 204, 196, RESUNIT_INCH, 1}, true, 1642, 2292},
  };
  for (const Case& c : cases) {
    FaxPagePlacement p{};
    ASSERT_TRUE(FaxPagePlace(c.shape, &p)) << c.what;
    EXPECT_EQ(p.turned, c.turned) << c.what;
    EXPECT_NEAR(p.width, c.width, 1) << c.what;
    EXPECT_NEAR(p.height, c.height, 1) << c.what;
    EXPECT_NEAR(p.left, (kFaxPageWidth - p.width) / 2.0, 0.5) << c.what;
    EXPECT_NEAR(p.top, (kFaxPageHeight - p.height) / 2.0, 0.5) << c.what;
  }
}

// A TIFF of pages of several shapes joined by tiffcp, as scanners and fax
// programs write them.
void JoinTiffs(const std::vector<std::string>& parts, const std::string& joined) {
  std::vector<std::string> args = parts;
  args.push_back(joined);
  const auto r = kivotest::RunProgram("/usr/bin/tiffcp", args, kivotest::BaseEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Marks directory `index` of a TIFF as a reduced-resolution image, the
// thumbnail some scanners add.
void MarkThumbnail(const std::string& path, int index) {
  const auto r = kivotest::RunProgram("/usr/bin/tiffset", {"-d", std::to_string(index), "-s", "254", "1", path},
                                      kivotest::BaseEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Which pages are delivered as they are, which keep their lines (doubled at
// normal resolution) and which are fitted onto a whole fax page; the
// pages of a thumbnail are no pages.
TEST(WinFax, WorkerDeliversFaxPagesAsTheyAreAndRendersEveryOtherTiff) {
  const std::string dir = FreshDir();
  constexpr int kFitted = 0;  // a page fitted onto the 2292 rows of a fax page
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    bool asItIs;
    std::vector<int> kept;  // for each page made: the source page whose lines it has, doubled
                            // when negative, or kFitted
  } cases[] = {
      {"untagged fax pages",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}, {900, 2000, 40, 40}}); }, true, {}},
      {"fine fax pages in centimetres",
       [](const std::string& p) {
         WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 2292, 80.3, 77.2, RESUNIT_CENTIMETER);
       },
       true, {}},
      {"a short fine fax page", [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 1100, 204, 196); },
       true, {}},
      {"normal resolution",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 1146, 204, 98); }, false, {-1}},
      {"a short page at normal resolution",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 550, 204, 98); }, false, {-1}},
      {"a fine page longer than A4",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 2453, 204, 196); }, false, {kFitted}},
      {"1728 wide at 300 x 200",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 2200, 300, 200); }, false, {kFitted}},
      {"1728 wide at 100 x 196",
       [](const std::string& p) { WriteFaxTiff(p, {{100, 100, 50, 50}}, 1728, 2200, 100, 196); }, false, {kFitted}},
      {"a second page that is no fax page",
       [](const std::string& p) {
         WriteFaxTiff(p + ".1", {{100, 100, 50, 50}});
         WriteFaxTiff(p + ".2", {{100, 100, 50, 50}}, 1700, 2200, 200, 200);
         JoinTiffs({p + ".1", p + ".2"}, p);
       },
       false, {kFitted, kFitted}},
      {"a short fine fax page beside an A4 page",
       [](const std::string& p) {
         WriteFaxTiff(p + ".1", {{100, 100, 50, 50}}, 1728, 1100, 204, 196);
         WriteFaxTiff(p + ".2", {{100, 100, 50, 50}}, 1700, 2200, 200, 200);
         JoinTiffs({p + ".1", p + ".2"}, p);
       },
       false, {1, kFitted}},
      {"fax pages with a thumbnail",
       [](const std::string& p) {
         WriteFaxTiff(p + ".1", {{100, 100, 50, 50}}, 1728, 2292, 204, 196);
         WriteFaxTiff(p + ".2", {{10, 10, 5, 5}}, 216, 286, 25.5, 24.5);
         JoinTiffs({p + ".1", p + ".2"}, p);
         MarkThumbnail(p, 1);
       },
       false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tiff = dir + "/in.tif";
    unlink(tiff.c_str());
    c.make(tiff);
    const std::string out = dir + "/out.fax";
    unlink(out.c_str());
    const WorkerRun run = RunWorkerOn(tiff, out);
    ASSERT_EQ(run.exitCode, 0) << run.logged;
    EXPECT_EQ(run.logged, "");
    EXPECT_EQ(ReadFile(out) == ReadFile(tiff), c.asItIs);
    if (c.asItIs) continue;
    ASSERT_EQ(PlatformFaxCountTiffPages(out.c_str()), static_cast<int>(c.kept.size()));
    for (size_t page = 0; page < c.kept.size(); ++page) {
      SCOPED_TRACE("page " + std::to_string(page + 1));
      const Picture made = ReadTiffPage(out, static_cast<int>(page));
      EXPECT_EQ(made.width, 1728);
      EXPECT_EQ(TagsOf(out, static_cast<int>(page)).xres, 204);
      EXPECT_EQ(TagsOf(out, static_cast<int>(page)).yres, 196);
      if (c.kept[page] == kFitted) {
        EXPECT_EQ(made.height, 2292);
        continue;
      }
      // Its lines as they are, each twice at normal resolution: never turned
      // or scaled.
      const Picture source = ReadTiffPage(tiff, std::abs(c.kept[page]) - 1);
      const int repeat = c.kept[page] < 0 ? 2 : 1;
      ASSERT_EQ(made.height, source.height * repeat);
      std::vector<uint8_t> expected;
      for (int y = 0; y < made.height; ++y)
        expected.insert(expected.end(), source.grey.begin() + (y / repeat) * source.width,
                        source.grey.begin() + (y / repeat + 1) * source.width);
      EXPECT_EQ(made.grey, expected);
    }
  }
}

namespace {

// A one-page TIFF of 1-bit (Group 4) or 8-bit grey (Deflate) pixels from a
// rule; resolution tags only when xres is above 0.
void WriteGreyTiff(const std::string& path, int width, int height, int bits, double xres, double yres,
                   const std::function<uint8_t(int, int)>& grey, int orientation = ORIENTATION_TOPLEFT) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, bits == 1 ? height : 16);
  if (xres > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  std::vector<uint8_t> row(width);
  for (int y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < width; ++x) {
      if (bits == 8)
        row[x] = grey(x, y);
      else if (grey(x, y) < 128)
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
}

// Reproducible grey noise.
uint8_t Noise(int x, int y) {
  uint32_t h = static_cast<uint32_t>(y) * 65536u + static_cast<uint32_t>(x);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return static_cast<uint8_t>(h >> 16);
}

}  // namespace

TEST(WinFax, WorkerScalesPagesByTheAreaEachFaxPixelCovers) {
  const std::string dir = FreshDir();
  // Normal resolution: every row twice, still black and white, so Group 4.
  const std::string normal = dir + "/normal.tif";
  WriteGreyTiff(normal, 1728, 1146, 1, 204, 98, [](int x, int y) { return Noise(x / 3, y) < 100 ? 0 : 255; });
  ASSERT_EQ(RunWorkerOn(normal, dir + "/normal.fax").exitCode, 0);
  const Picture in = ReadTiffPage(normal, 0), doubled = ReadTiffPage(dir + "/normal.fax", 0);
  ASSERT_EQ(doubled.height, 2292);
  EXPECT_EQ(TagsOf(dir + "/normal.fax", 0).bits, 1);
  long differ = 0;
  for (int y = 0; y < 2292; ++y)
    for (int x = 0; x < 1728; ++x) differ += doubled.At(x, y) != in.At(x, y / 2);
  EXPECT_EQ(differ, 0);

  // Twice the fax resolution: every fax pixel is the rounded mean of four.
  const std::string fine = dir + "/fine.tif";
  WriteGreyTiff(fine, 3456, 4584, 8, 408, 392, Noise);
  ASSERT_EQ(RunWorkerOn(fine, dir + "/fine.fax").exitCode, 0);
  const Picture averaged = ReadTiffPage(dir + "/fine.fax", 0);
  ASSERT_EQ(averaged.width, 1728);
  ASSERT_EQ(averaged.height, 2292);
  EXPECT_EQ(TagsOf(dir + "/fine.fax", 0).bits, 8);
  differ = 0;
  for (int y = 0; y < 2292; ++y)
    for (int x = 0; x < 1728; ++x) {
      const int sum = Noise(2 * x, 2 * y) + Noise(2 * x + 1, 2 * y) + Noise(2 * x, 2 * y + 1) +
                      Noise(2 * x + 1, 2 * y + 1);
      differ += averaged.At(x, y) != (sum + 2) / 4;
    }
  EXPECT_EQ(differ, 0);

  // A black page without tags: square, scaled up, centred on white.
  const std::string square = dir + "/square.tif";
  WriteGreyTiff(square, 500, 500, 8, 0, 0, [](int, int) { return 0; });
  ASSERT_EQ(RunWorkerOn(square, dir + "/square.fax").exitCode, 0);
  FaxPagePlacement place{};
  ASSERT_TRUE(FaxPagePlace({500, 500, 8, false, 0, 0, RESUNIT_INCH}, &place));
  const Picture centred = ReadTiffPage(dir + "/square.fax", 0);
  const Box box = DarkBox(centred);
  EXPECT_EQ(box.x0, place.left);
  EXPECT_EQ(box.y0, place.top);
  EXPECT_EQ(box.x1, place.left + place.width - 1);
  EXPECT_EQ(box.y1, place.top + place.height - 1);
  EXPECT_GT(place.top, 100);
  EXPECT_EQ(DarkShare(centred, box), 1.0);
  EXPECT_EQ(TagsOf(dir + "/square.fax", 0).bits, 1);
}

namespace {

// Where the stored pixel (column c, row r) is seen on a page of vw x vh
// pixels, from the Orientation tag's definition: the side of the page that
// row 0 runs along, and the side column 0 runs down.
void Viewed(int orientation, int c, int r, int vw, int vh, int* x, int* y) {
  static const char* const sides[] = {"", "TL", "TR", "BR", "BL", "LT", "RT", "RB", "LB"};
  const char row0 = sides[orientation][0], column0 = sides[orientation][1];
  if (row0 == 'T' || row0 == 'B') {
    *y = row0 == 'T' ? r : vh - 1 - r;
    *x = column0 == 'L' ? c : vw - 1 - c;
  } else {
    *x = row0 == 'L' ? r : vw - 1 - r;
    *y = column0 == 'T' ? c : vh - 1 - c;
  }
}

}  // namespace

// A page stored in each of the eight orientations comes out as it is
// viewed, pixel for pixel; a landscape page also turned a quarter
// counter-clockwise. The pages are half a fax page at normal resolution as
// viewed, so every fax pixel is exactly one pixel of theirs.
TEST(WinFax, WorkerTurnsEveryOrientationUprightAndLandscapeToPortrait) {
  const std::string dir = FreshDir();
  const int shortSide = 864, longSide = 1146;
  for (const bool landscape : {false, true}) {
    // As viewed: portrait 864 x 1146 at 102 x 98 dpi, or landscape 1146 x 864
    // at 98 x 102, which turned is the same portrait page.
    const int vw = landscape ? longSide : shortSide, vh = landscape ? shortSide : longSide;
    const double vxres = landscape ? 98 : 102, vyres = landscape ? 102 : 98;
    auto viewed = [landscape](int x, int y) { return landscape ? Noise(x + 5, 3 * y) : Noise(x, y); };
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(landscape ? "landscape" : "portrait") + ", orientation " +
                   std::to_string(orientation));
      const bool sideways = orientation >= 5;
      const std::string tiff = dir + "/page.tif", rendered = dir + "/page.fax";
      WriteGreyTiff(tiff, sideways ? vh : vw, sideways ? vw : vh, 8, sideways ? vyres : vxres,
                    sideways ? vxres : vyres,
                    [&](int c, int r) {
                      int x = 0, y = 0;
                      Viewed(orientation, c, r, vw, vh, &x, &y);
                      return viewed(x, y);
                    },
                    orientation);
      ASSERT_EQ(FaxPagesFromTiff(tiff.c_str(), rendered.c_str(), 10, GetTickCount64() + 60000),
                FAX_PAGES_RENDERED);
      const Picture fax = ReadTiffPage(rendered, 0);
      ASSERT_EQ(fax.width, 1728);
      ASSERT_EQ(fax.height, 2292);
      long differ = 0;
      for (int y = 0; y < 2292; ++y)
        for (int x = 0; x < 1728; ++x) {
          // Turned counter-clockwise: the viewed page's top edge runs down
          // the left of the fax page.
          const uint8_t want = landscape ? viewed(vw - 1 - y / 2, x / 2) : viewed(x / 2, y / 2);
          differ += fax.At(x, y) != want;
        }
      EXPECT_EQ(differ, 0);
    }
  }
}

TEST(WinFax, HostileTiffsEndInALoggedFailureAndNothingDelivered) {
  const std::string dir = FreshDir();
  auto raw = [](RawPage p) { return [p](const std::string& path) { WriteFile(path, RawTiff(p)); }; };
  RawPage zeroX, zeroDenominator, absurd, truncated, huge, beyondSide, brokenChain, loop;
  zeroX.xNumerator = 0;
  zeroDenominator.yDenominator = 0;
  absurd.yNumerator = 1000000;
  truncated.width = truncated.height = 2000;
  truncated.claimedBytes = 2000 * 2000;
  truncated.presentBytes = 1000;
  huge.width = huge.height = 30000;  // beyond the page memory (3.6 GB)
  huge.claimedBytes = 900000000;
  huge.presentBytes = 1000;
  beyondSide.width = beyondSide.height = 100000;
  beyondSide.claimedBytes = 0xFFFFFFFFu;
  beyondSide.presentBytes = 1000;
  brokenChain.nextDirectory = 0x7FFFFFF0;
  loop.nextDirectory = 8;  // the first page's own tags again
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string logged;
  } cases[] = {
      {"a resolution of zero", raw(zeroX), "page 1 of the TIFF has an unusable resolution"},
      {"a denominator of zero", raw(zeroDenominator), "page 1 of the TIFF has an unusable resolution"},
      {"an absurd resolution", raw(absurd), "page 1 of the TIFF has an unusable resolution"},
      {"a truncated strip", raw(truncated), "page 1 of the TIFF cannot be read"},
      {"a page beyond the page memory", raw(huge), "page 1 of the TIFF cannot be read"},
      {"a page beyond 32768 a side", raw(beyondSide), "page 1 of the TIFF cannot be read"},
      {"a second page's tags beyond the end", raw(brokenChain), "page 2 of the TIFF cannot be read"},
      {"pages in a loop", raw(loop), "page 2 of the TIFF cannot be read"},
      {"3-bit samples", [](const std::string& p) { WriteUnreadableTiff(p); },
       "page 1 of the TIFF cannot be read"},
      {"more pages than the service takes", [](const std::string& p) { WriteTinyPages(p, 2001); },
       "the TIFF has more than 2000 pages, more than the fax service takes"},
      {"no TIFF behind its signature",
       [](const std::string& p) { WriteFile(p, std::string("II*\0\xFF\xFF\xFF\x7F", 8) + "junk"); },
       "no readable TIFF"},
  };
  for (const Case& c : cases) {
    const std::string tiff = dir + "/hostile.tif";
    unlink(tiff.c_str());
    c.make(tiff);
    const std::string out = dir + "/out.fax";
    const WorkerRun run = RunWorkerOn(tiff, out);
    EXPECT_EQ(run.exitCode, 1) << c.what;
    EXPECT_NE(run.logged.find("fax render error: "), std::string::npos) << c.what << ": " << run.logged;
    EXPECT_NE(run.logged.find(c.logged), std::string::npos) << c.what << ": " << run.logged;
    EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"hostile.tif"}) << c.what;
  }
}

TEST(WinFax, TiffRenderingStopsAtItsDeadlineAndLeavesNothing) {
  const std::string dir = FreshDir();
  const std::string tiff = dir + "/normal.tif";
  WriteFaxTiff(tiff, {{100, 100, 50, 50}, {200, 200, 50, 50}}, 1728, 1146, 204, 98);
  const std::string rendered = dir + "/render.tif";
  EXPECT_EQ(FaxPagesFromTiff(tiff.c_str(), rendered.c_str(), 10, 0), FAX_PAGES_FAILED);
  EXPECT_FALSE(PathExists(rendered));
  EXPECT_EQ(FaxPagesFromTiff(tiff.c_str(), rendered.c_str(), 10, GetTickCount64() + 60000), FAX_PAGES_RENDERED);
  EXPECT_EQ(PlatformFaxCountTiffPages(rendered.c_str()), 2);
}
