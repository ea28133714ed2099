// Starting programs: the startup batch line by line (comments, waits,
// failures, deletion, a file others may change), one command with and
// without waiting, the restart with the profile on the command line, and
// the shell's restarts: ending this process, going on, refused higher
// rights, and a start that gets no process at all. The restarts run in a
// helper program, since a restart starts the running program again.
#include "sysutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../platform/otheraccount.h"
#include "../platform/processrecord.h"
#include "eventfile.h"
#include "logcapture.h"
#include "testsupport.h"
#include "winerror.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;
using logtest::Logged;
using logtest::RunLogged;

namespace {

using processtest::ArgsOf;
using processtest::ProcessHelper;
using processtest::WaitForFile;

std::string RestartHelper() { return kivotest::TestBinDir() + "/sysprocess_helper"; }

// ---------------------------------------------------------------------------
// Startup batch and single commands
// ---------------------------------------------------------------------------

TEST(SysRunStartupBatch, CommentsAndBlankLinesRunNothing) {
  // The batch holds only lines starting with # or ;, an empty line and a line of spaces and a tab,
  // all ending in CRLF, and the log must show nothing after the header, so none of these lines
  // starts a program.
  const std::string batch = FreshDir() + "/startup.txt";
  WriteFile(batch, "# a comment\r\n; another one\r\n\r\n   \t \r\n");
  // Passing 0 as the second argument leaves the file in place, so no "deleted" line follows. The
  // lambda turns a return of 1 into exit code 0, which is how RunLogged reports the call's result.
  const Logged logged = RunLogged([&] { return SysRunStartupBatch(batch.c_str(), 0) == 1 ? 0 : 10; });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, std::vector<std::string>{"process startup batch <" + batch + ">"});
}

TEST(SysRunStartupBatch, RunsEachLineInTurn) {
  const std::string dir = FreshDir();
  const std::string batch = dir + "/startup.txt";
  const std::string helper = ProcessHelper();
  const std::string first = helper + " record " + dir + "/one first";
  const std::string second = helper + " record " + dir + "/two \"second word\"";
  const std::string leading = " " + helper + " record " + dir + "/three";
  // Each line is a wait field, then a space or tab, then a command. "10" alone has no command and
  // logs nothing. "notepad.exe readme.txt" loses its first word as the wait field, so only
  // "readme.txt" is started. The line with a leading space keeps that space in the logged command.
  WriteFile(batch, "5 " + first + "\n" +
                       "0\t" + second + "\r\n" +
                       "10\n" +
                       "notepad.exe readme.txt\n" +
                       "0 " + leading + "\n" +
                       "0 kivo-no-such-program\n");
  const Logged logged = RunLogged([&] {
    // The first line waits up to 5 seconds, so its file must exist once the batch returns. The
    // lines with wait 0 are checked later with WaitForFile.
    if (SysRunStartupBatch(batch.c_str(), 0) != 1) return 10;
    // The first line was waited for.
    return fs::exists(dir + "/one") ? 0 : 11;
  });
  EXPECT_EQ(logged.exitCode, 0);
  // A failed start logs the error code, 2 here, both for "readme.txt" and for a program that does
  // not exist. A failure does not stop the lines after it.
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "process startup batch <" + batch + ">",
                                 "process <" + first + "> OK",
                                 "process <" + second + "> OK",
                                 "process <readme.txt> FAILED: 2",
                                 "process <" + leading + "> OK",
                                 "process <kivo-no-such-program> FAILED: 2",
                             }));
  ASSERT_TRUE(WaitForFile(dir + "/two"));
  // The quotes keep "second word" together, so the program gets it as one argument.
  EXPECT_EQ(ArgsOf(ReadFile(dir + "/two")), std::vector<std::string>{"second word"});
  EXPECT_TRUE(WaitForFile(dir + "/three"));
  // With 0 as the second argument the batch file is kept.
  EXPECT_TRUE(fs::exists(batch));
}

TEST(SysRunStartupBatch, AWaitThatRunsOutHoldsTheNextLineBackUntilThen) {
  const std::string dir = FreshDir();
  const std::string batch = dir + "/startup.txt";
  // waitfor runs until the go file exists, and the test writes that file only after the batch
  // returns, so the one-second wait always runs out.
  const std::string waiter = ProcessHelper() + " waitfor " + dir + "/go";
  const std::string after = ProcessHelper() + " record " + dir + "/after";
  WriteFile(batch, "1 " + waiter + "\n0 " + after + "\n");
  const Logged logged = RunLogged([&] {
    const auto start = std::chrono::steady_clock::now();
    if (SysRunStartupBatch(batch.c_str(), 1) != 1) return 10;
    const auto waited = std::chrono::steady_clock::now() - start;
    // The waiting program runs on; let it end.
    WriteFile(dir + "/go", "");
    // At least 1000 ms must pass, which shows the one-second field held the next line back before
    // it started.
    return waited >= std::chrono::milliseconds(1000) ? 0 : 11;
  });
  EXPECT_EQ(logged.exitCode, 0);
  // A wait sets no error code of its own: the start's (none) is logged.
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "process startup batch <" + batch + ">",
                                 "process <" + waiter + "> FAILED: 0",
                                 "process <" + after + "> OK",
                                 "process startup batch <" + batch + "> deleted",
                             }));
  // With 1 as the second argument the batch is deleted after its lines have run.
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_TRUE(WaitForFile(dir + "/after"));
}

TEST(SysRunStartupBatch, TheDeletionIsLoggedEvenWhenItFails) {
  const std::string dir = FreshDir();
  const std::string batch = dir + "/startup.txt";
  // The batch's own line removes the file, so the deletion afterwards
  // finds nothing to delete.
  const std::string remove = "5 /bin/rm -f " + batch;
  // The rm line waits up to 5 seconds, so the file is already gone when the deletion runs, yet the
  // expected log still shows "deleted".
  WriteFile(batch, remove + "\n");
  const Logged logged = RunLogged([&] { return SysRunStartupBatch(batch.c_str(), 1) == 1 ? 0 : 10; });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "process startup batch <" + batch + ">",
                                 "process </bin/rm -f " + batch + "> OK",
                                 "process startup batch <" + batch + "> deleted",
                             }));
  EXPECT_FALSE(fs::exists(batch));
}

TEST(SysRunStartupBatch, FilesItCannotOrMustNotRun) {
  const std::string dir = FreshDir();
  const std::string open = dir + "/group-writable.txt";
  WriteFile(open, "0 " + ProcessHelper() + " record " + dir + "/ran\n");
  // chmod runs after WriteFile so the mode is 0664 whatever the umask is.
  chmod(open.c_str(), 0664);
  const std::string events = dir + "/events.txt";
  const Logged logged = RunLogged([&] {
    // The event log goes to a file in the fresh folder, so its entries can be parsed below.
    setenv("KIVO_EVENTLOG_FILE", events.c_str(), 1);
    // A missing batch returns 0 without a log line or an event.
    if (SysRunStartupBatch((dir + "/missing.txt").c_str(), 1) != 0) return 10;
    if (SysRunStartupBatch(open.c_str(), 1) != 0) return 11;
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages,
            std::vector<std::string>{"error: startup batch <" + open +
                                     "> not run: not a trusted file (the event log says why)"});
  // The refusal itself, with its reason; a missing file is no refusal.
  const auto entries = eventtest::Parse(ReadFile(events));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text,
            "command file " + open + " refused: group or others may write it (mode 0664)");
  // With 1 as the second argument the refused file is still neither deleted nor run.
  EXPECT_TRUE(fs::exists(open));
  EXPECT_FALSE(fs::exists(dir + "/ran"));
}

TEST(SysRunCommand, StartsAndWaits) {
  const std::string dir = FreshDir();
  std::string record = ProcessHelper() + " record " + dir + "/waited";
  // SysRunCommand takes a command, a wait flag and seconds. It returns 1 when the program started
  // and, if waited for, ended within the time.
  ASSERT_EQ(SysRunCommand(record.data(), 1, 60), 1);
  EXPECT_TRUE(fs::exists(dir + "/waited"));

  std::string waiter = ProcessHelper() + " waitfor " + dir + "/go";
  EXPECT_EQ(SysRunCommand(waiter.data(), 0, 0), 1);
  // The second instance is still blocked on the go file, so a zero-second wait runs out and
  // returns 0.
  EXPECT_EQ(SysRunCommand(waiter.data(), 1, 0), 0);
  // Writing go also lets the two waiters started above end.
  WriteFile(dir + "/go", "");
  // This new waiter finds go at once and ends within the 60 seconds.
  EXPECT_EQ(SysRunCommand(waiter.data(), 1, 60), 1);

  std::string missing = dir + "/no-such-program";
  // The error is cleared first, so the check shows that the failed start itself set
  // ERROR_FILE_NOT_FOUND.
  SetLastError(0);
  EXPECT_EQ(SysRunCommand(missing.data(), 1, 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SysRunCommand, TheWaitIsAnUnsignedCountOfMilliseconds) {
  const struct {
    int seconds;
    uint32_t ms;
  } cases[] = {
      {0, 0u},
      {1, 1000u},
      {60, 60000u},
      {4294967, 4294967000u},          // the longest wait a count gives
      {4294968, 0xFFFFFFFEu},          // longer ones wait as long as a wait can
      {2147483647, 0xFFFFFFFEu},
      {-1, 4294966296u},               // about 49.7 days
      {-2, 4294965296u},
      {-4294967, 296u},                // the product wraps
  };
  // Seconds are multiplied by 1000 in 32-bit unsigned arithmetic. 4294967 × 1000 = 4294967000
  // still fits below 2^32. 4294968 × 1000 goes past it and is capped at 0xFFFFFFFE. Negative
  // inputs wrap instead of being capped: -1 gives 2^32 − 1000 = 4294966296, and -4294967 gives
  // 2^32 − 4294967000 = 296.
  for (const auto& c : cases) EXPECT_EQ(SysRunCommandWaitMs(c.seconds), c.ms) << c.seconds;
}

// A command run with a negative wait on another thread: it must still be
// waited for when the main thread lets it end, and then count as done.
TEST(SysRunCommand, ANegativeWaitWaitsUntilTheProgramEnds) {
  const std::string dir = FreshDir();
  std::string waiter = ProcessHelper() + " waitfor " + dir + "/go";
  std::atomic<int> result{-1};
  // From the table, -1 becomes 4294966296 ms, so in practice the call blocks until the waiter
  // ends.
  std::thread running([&] { result = SysRunCommand(waiter.data(), 1, -1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // -1 is the starting value, so if it is still there after 300 ms, the call had not returned
  // while the program ran.
  const int early = result.load();
  WriteFile(dir + "/go", "");
  // The join makes the final value the call's own return.
  running.join();
  EXPECT_EQ(early, -1) << "returned before the program ended";
  EXPECT_EQ(result.load(), 1);
}

TEST(SysRunStartupBatch, ANegativeWaitFieldWaitsForTheProgram) {
  const std::string dir = FreshDir();
  const std::string batch = dir + "/startup.txt";
  const std::string waiter = ProcessHelper() + " waitfor " + dir + "/go";
  const std::string after = ProcessHelper() + " record " + dir + "/after";
  WriteFile(batch, "-1 " + waiter + "\n0 " + after + "\n");
  const Logged logged = RunLogged([&] {
    std::atomic<bool> done{false};
    std::thread running([&] {
      // The call runs on a worker thread because it blocks until the go file appears.
      SysRunStartupBatch(batch.c_str(), 0);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The next line is held back while the first program runs.
    const bool heldBack = !done.load() && !fs::exists(dir + "/after");
    WriteFile(dir + "/go", "");
    running.join();
    return heldBack ? 0 : 10;
  });
  EXPECT_EQ(logged.exitCode, 0);
  // The program ended inside the wait and is logged OK. When the wait ran out, as in the
  // one-second case, the log shows "FAILED: 0".
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "process startup batch <" + batch + ">",
                                 "process <" + waiter + "> OK",
                                 "process <" + after + "> OK",
                             }));
  EXPECT_TRUE(WaitForFile(dir + "/after"));
}

// ---------------------------------------------------------------------------
// Restarts
// ---------------------------------------------------------------------------

// A folder of all-users data with a profile in it, the marker the restarted
// instance writes, and the helper's environment.
struct Restart {
  std::string common;
  std::string profile;
  std::string marker;
  std::vector<std::string> env;

  // Each Restart gets its own fresh common and marker folders, so one test never sees another's
  // marker or log.
  Restart() {
    common = FreshDir("common");
    fs::create_directories(common + "/KIVOBOX");
    profile = common + "/KIVOBOX/kivo.kxp";
    // With "-" as the profile, the restarted instance must receive exactly this path after -r.
    WriteFile(profile, "[main]\r\n");
    marker = FreshDir("marker") + "/restarted";
    // Any inherited KIVO_COMMON_APPDATA is dropped before the fresh one is added, so the helper
    // sees a single value.
    for (const std::string& e : kivotest::BaseEnvironment()) {
      if (!e.starts_with("KIVO_COMMON_APPDATA=")) env.push_back(e);
    }
    env.push_back("KIVO_COMMON_APPDATA=" + common);
    // The restarted helper writes its arguments and folder to this file.
    env.push_back("SYSPROCESS_MARKER=" + marker);
  }

  kivotest::ProgramResult Run(const std::vector<std::string>& args) const {
    return kivotest::RunProgram(RestartHelper(), args, env);
  }

  std::vector<std::string> Log() const {
    Logged parsed;
    // The helper logs under the common folder's KIVOBOX/log, in a file named after the program.
    logtest::ParseLog(ReadFile(common + "/KIVOBOX/log/sysprocess_helper.log"), &parsed);
    return parsed.messages;
  }
};

TEST(SysRestartWithProfile, TheLocatedProfileOnTheCommandLine) {
  const Restart r;
  // "-" makes the helper pass a null profile, so the restart locates the profile in the common
  // folder. Flag 0 yields "-r".
  const auto result = r.Run({"restart", "0", "-"});
  EXPECT_EQ(result.out, "started 1\n") << result.err;
  // The restarted instance runs on its own. It writes the marker under another name and renames
  // it, so a marker that exists is complete.
  ASSERT_TRUE(WaitForFile(r.marker));
  EXPECT_EQ(ArgsOf(ReadFile(r.marker)), (std::vector<std::string>{"-r", r.profile}));
  EXPECT_EQ(r.Log(), std::vector<std::string>{"==> restarting \"" + RestartHelper() + "\" -r \"" +
                                              r.profile + "\""});
}

TEST(SysRestartWithProfile, AGivenProfileAndTheFlag) {
  const Restart r;
  const std::string other = FreshDir() + "/other profile.kxp";
  const auto result = r.Run({"restart", "1", other});
  EXPECT_EQ(result.out, "started 1\n") << result.err;
  ASSERT_TRUE(WaitForFile(r.marker));
  // Flag 1 yields "+r", and the path with a space comes back as one argument.
  EXPECT_EQ(ArgsOf(ReadFile(r.marker)), (std::vector<std::string>{"+r", other}));
}

TEST(SysRestartWithProfile, ACommandLineThatWouldNotComeBackWhole) {
  const Restart r;
  const std::string quoted = "/tmp/a\"b.kxp";
  // This profile is 255 characters long. The logged line adds the helper path, two pairs of quotes
  // and " -r ", which brings it past 259 whatever the helper path is.
  const std::string tooLong = "/" + std::string(250, 'p') + ".kxp";
  EXPECT_EQ(r.Run({"restart", "0", quoted}).out, "started 0\n");
  EXPECT_EQ(r.Run({"restart", "0", tooLong}).out, "started 0\n");
  EXPECT_EQ(r.Log(), (std::vector<std::string>{
                         "error: restart: a path holds a double quote: <" + RestartHelper() +
                             "> <" + quoted + ">",
                         "error: restart: the command line is longer than 259 characters",
                     }));
  // The wait gives any instance that was started time to write a marker before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(r.marker));
}

TEST(RestartProcess, StartsAnewAndEnds) {
  const Restart r;
  const auto result = r.Run({"shell", "restart", "second \"a b\" c"});
  EXPECT_EQ(result.exitCode, 0);
  // Shell prints only after the call returns, so empty output with exit code 0 means the process
  // ended inside RestartProcess.
  EXPECT_EQ(result.out, "");  // it did not return
  ASSERT_TRUE(WaitForFile(r.marker));
  const std::string record = ReadFile(r.marker);
  EXPECT_EQ(ArgsOf(record), (std::vector<std::string>{"second", "a b", "c"}));
  // The program's folder is the new instance's folder.
  EXPECT_NE(record.find("cwd=" + kivotest::TestBinDir() + "\n"), std::string::npos) << record;
}

TEST(RespawnProcess, StartsASecondInstanceAndGoesOn) {
  const Restart r;
  const auto result = r.Run({"shell", "respawn", "second x"});
  // Respawning returns 1 with last error 0, and the helper goes on to print.
  EXPECT_EQ(result.out, "respawned 1 0\n");
  ASSERT_TRUE(WaitForFile(r.marker));
  EXPECT_EQ(ArgsOf(ReadFile(r.marker)), (std::vector<std::string>{"second", "x"}));
}

TEST(RestartProcessElevated, OnlyWhatIsHeldAlreadyIsPassedOn) {
  {
    const Restart r;
    const auto result = r.Run({"shell", "elevated", "second root"});
    // Only as root does the elevated restart proceed like RestartProcess. Otherwise this block
    // checks nothing.
    if (geteuid() == 0) {
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(WaitForFile(r.marker));
    }
  }
  // Another account is refused: nobody can be asked for consent.
  const Restart r;
  // The helper runs as another account, so KIVOBOX is opened to everyone to let it write its log
  // there.
  chmod((r.common + "/KIVOBOX").c_str(), 0777);
  kivotest::ProgramResult refused, noProcess;
  {
    // This lasts only for the two runs as another account.
    processtest::OpenTestDirToOthers open;
    refused = r.Run({"shell-nobody", "elevated", "second nobody"});
    // shell-noprocs sets RLIMIT_NPROC to zero and also switches account, so the respawn cannot
    // create any process.
    noProcess = r.Run({"shell-noprocs", "respawn", "second none"});
  }
  // The elevated restart returns 0 with last error 5, which the log shows as "Access is denied."
  EXPECT_EQ(refused.out, "returned 0 5\n") << refused.err;
  // A start that gets no process at all is told as "out of memory".
  EXPECT_EQ(noProcess.out, "respawned 0 8\n") << noProcess.err;
  EXPECT_EQ(r.Log(), (std::vector<std::string>{
                         "RestartProcessElevated 5 Access is denied.",
                         "RespawnProcess 8 Not enough memory resources are available to process "
                         "this command.",
                     }));
  // Neither refused run produced a restarted instance.
  EXPECT_FALSE(fs::exists(r.marker));
}

}  // namespace
