// A rotation whose archiving takes longer than an appender waits for the
// log's lock: the rotating process is stopped in the middle of its deflate
// for longer than that wait, as a large log on a busy machine keeps it
// there, while appenders of other processes keep writing. None of them may
// lose a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rotationfixture.h"
#include "testsupport.h"
#include "ziptool.h"

namespace {

using rotationtest::HelperInstallation;
using rotationtest::WaitUntil;
using rotationtest::ZipsIn;

// How long an appender waits for the log's lock before its line is lost;
// the rotation is held up for longer than that.
constexpr auto kAppenderLockWait = std::chrono::seconds(10);

// Log lines of random letters from a small alphabet: deflate finds many
// short matches in them and works on each byte for a while, so the archiving
// of a few megabytes lasts long enough to be caught in the middle.
std::string SlowToDeflate(size_t bytes) {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(bytes + 200);
  while (text.size() < bytes) {
    text += "[01.01.2024 00:00:00] filler ";
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + rng() % 8);
    text += "\r\n";
  }
  return text;
}

// The state letter of /proc/<pid>/stat: 'T' while stopped, 'Z' once ended.
char ProcessState(pid_t pid) {
  const std::string stat = kivotest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST(LogRotate, NoAppenderLosesALineWhileALongArchivingRuns) {
  const HelperInstallation inst("4096");
  rotationtest::Appenders appenders(inst);
  ASSERT_TRUE(appenders.Start(rotationtest::Appenders::EveryKind()));
  {
    std::ofstream log(inst.log, std::ios::binary | std::ios::app);
    log << SlowToDeflate(16u << 20);
    ASSERT_TRUE(log.good());
  }
  appenders.Go();
  // Lines of every appender are in the log before the rotation takes it.
  ASSERT_TRUE(appenders.WaitForLinesInLog());

  const std::string pidFile = inst.dir + "/rotator.pid";
  kivotest::ProgramResult rotator;
  std::thread rotating([&] { rotator = inst.run({"pid", pidFile, "rotate"}); });
  // Stopped as soon as its archive appears, and held for longer than an
  // appender waits.
  bool caught = false;
  if (WaitUntil([&] { return kivotest::PathExists(pidFile) && !ZipsIn(inst.folder).empty(); },
                120)) {
    const pid_t pid = static_cast<pid_t>(atoi(kivotest::ReadFile(pidFile).c_str()));
    if (pid > 0 && kill(pid, SIGSTOP) == 0) {
      caught = WaitUntil([&] { return ProcessState(pid) == 'T'; }, 5);
      if (caught) std::this_thread::sleep_for(kAppenderLockWait + std::chrono::seconds(2));
      kill(pid, SIGCONT);
    }
  }
  rotating.join();
  ASSERT_TRUE(caught) << "the rotation ended before it could be held up";
  EXPECT_EQ(rotator.out, "rotated") << rotator.err;

  const std::vector<std::string> zips = ZipsIn(inst.folder);
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_TRUE(ziptest::Intact(zips[0]));
  const std::string archived = ziptest::Content(zips[0], "logrotate_helper.log");
  EXPECT_TRUE(appenders.WaitForLinesInLog());
  appenders.Stop();
  appenders.ExpectEveryLineOnce(archived);
  // Nothing but the log and its archive is left in the folder.
  EXPECT_EQ(kivotest::ListDir(inst.folder).size(), 2u);
}

}  // namespace
