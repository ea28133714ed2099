// The fax service client and the pieces its render worker uses: job
// defaults, argument checks, the service's settings, document types, the
// renderer's time limit, which worker and renderer are run (only trusted
// files, through the opened file), and the delivery under lock.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "faxdoc_fixtures.h"
#include "testsupport.h"
#include "winerror.h"
#include "winfax.h"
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
      {"renderer=" + renderer + "\ntimelimit=7\n", 0},
      {"# comment\n\n  renderer = " + renderer + "  \n", 0},
      {"renderer=render\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ntimelimit=0\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ntimelimit=5s\n", ERROR_INVALID_DATA},
      {"renderer=" + renderer + "\ncolour=yes\n", ERROR_INVALID_DATA},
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

TEST(WinFax, DeliveryReplacesDestWholeAndLeavesNothingBeside) {
  const std::string dir = FreshDir();
  const std::string source = dir + "/render.tif";
  WriteFile(source, std::string(300000, 'T'));
  const std::string out = FreshDir("out");
  const std::string dest = out + "/fax.tif";
  WriteFile(dest, "old");
  ASSERT_EQ(PlatformFaxDeliver(source.c_str(), dest.c_str()), 1);
  EXPECT_EQ(ReadFile(dest), ReadFile(source));
  EXPECT_EQ(kivotest::ListDir(out), std::vector<std::string>{"fax.tif"});
  // Delivered unlocked: a probe without sharing succeeds at once.
  const int fd = open(dest.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);

  // A folder in the way, or no folder at all: nothing is left.
  ASSERT_EQ(mkdir((out + "/dir.tif").c_str(), 0755), 0);
  EXPECT_EQ(PlatformFaxDeliver(source.c_str(), (out + "/dir.tif").c_str()), 0);
  EXPECT_EQ(PlatformFaxDeliver(source.c_str(), (out + "/none/fax.tif").c_str()), 0);
  EXPECT_EQ(PlatformFaxDeliver((dir + "/missing").c_str(), (out + "/new.tif").c_str()), 0);
  EXPECT_EQ(kivotest::ListDir(out), (std::vector<std::string>{"dir.tif", "fax.tif"}));
}

}  // namespace
