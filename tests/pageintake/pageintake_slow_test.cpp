// pageintake when the fax service reports a delivery but no finished file
// that is the job's own ever turns up at dest: the answer comes after the
// 60-second wait. Both cases run at once, so the suite waits the minute
// only once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../common/eventfile.h"
#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;

namespace {

TEST(PageIntakeSlow, ADeliveryThatNeverTurnsUpEndsInTheTimeoutAnswer) {
  const Installation in = Install();
  InstallWorkerThatOnlySaysDelivered(in);
  ConfigureService("/usr/bin/gs", 10);
  const std::string work = kivotest::FreshDir("work");
  const std::string pdf = work + "/upload.pdf";
  WriteFile(pdf, MakePdf({{100, 100, 100}}));
  // Nothing at dest at all; and a file from an earlier upload, however
  // fresh, which is not this job's answer and stays as it was.
  const std::string nothing = work + "/nothing.tif";
  const std::string earlier = work + "/earlier.tif";
  WriteFaxTiff(earlier, {{10, 10, 10, 10}});
  const std::string earlierBytes = ReadFile(earlier);
  struct stat before;
  ASSERT_EQ(stat(earlier.c_str(), &before), 0);

  const eventtest::Mark mark(Setting("KIVO_EVENTLOG_FILE"));
  kivotest::ProgramResult results[2];
  const std::string dests[2] = {nothing, earlier};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      results[i] = kivotest::RunProgram(in.program, {}, Request(pdf, dests[i], "/done", "a=1"), Body(), 180);
    });
  for (auto& t : runs) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 60.0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].exitCode, 0) << dests[i];
    EXPECT_EQ(results[i].out, ErrorAnswer("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten"))
        << dests[i];
    EXPECT_FALSE(kivotest::PathExists(work + (i == 0 ? "/nothing.sff" : "/earlier.sff")));
  }
  // Each run told why, once.
  std::vector<std::string> reasons;
  for (const auto& e : mark.Since()) reasons.push_back(e.text);
  std::sort(reasons.begin(), reasons.end());
  std::vector<std::string> expected;
  for (const std::string& dest : dests)
    expected.push_back("the fax service delivered, but no rendered file turned up at " + dest + " within 60 s");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reasons, expected);
  EXPECT_FALSE(kivotest::PathExists(nothing));
  struct stat after;
  ASSERT_EQ(stat(earlier.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(earlier), earlierBytes);
}

}  // namespace
