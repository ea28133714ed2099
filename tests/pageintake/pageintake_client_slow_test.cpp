// pageintake ended while its fax job still runs, as the web server ends a
// request at its time-out: the job ends with it. Killed at several moments
// of a slow job over an earlier upload's outputs, it leaves those outputs
// byte for byte as they were until the fax is delivered, and two seconds
// after the kill no process of the job runs. Killing the render worker's
// whole process group leaves no process of the job either. A job's
// processes are told by the private temporary folder in their environment,
// which the renderer and all it starts inherit; the renderer's own children
// by a copy of sleep in the test's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc_fixtures.h"
#include "testsupport.h"
#include "winfax.h"

using namespace faxfix;
using kivotest::FreshDir;
using kivotest::PathExists;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFailed = "Faxumwandlung fehlgeschlagen";

// The request's environment with the job's temporary folder of its own.
std::vector<std::string> RequestIn(const std::string& tmp, const std::string& file, const std::string& dest) {
  std::vector<std::string> env;
  for (const std::string& e : Request(file, dest, "/done"))
    if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
  env.push_back("TMPDIR=" + tmp);
  return env;
}

// The path of `name` in the job folder of the temporary folder, once there
// is one; "" before.
std::string InJobFolder(const std::string& tmp, const std::string& name) {
  for (const std::string& job : kivotest::ListDir(tmp))
    if (job.rfind("faxjob-", 0) == 0) return tmp + "/" + job + "/" + name;
  return "";
}

bool WaitUntil(const std::function<bool()>& reached, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::map<std::string, std::string> FilesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const std::string& name : kivotest::ListDir(folder)) files[name] = ReadFile(folder + "/" + name);
  return files;
}

// A slow renderer: it waits a few seconds before it counts and draws
// (noting that it began), and leaves a child running in a session of its
// own.
std::string SlowRenderer(const std::string& work, const std::string& sleeper, const std::string& child) {
  const std::string path = work + "/gs-slow";
  WriteFile(path, "#!/bin/sh\ntouch '" + work + "/rendering'\nsetsid " + child + " &\n" + sleeper +
                      " 4\nexec /usr/bin/gs \"$@\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

class PageIntakeClient : public testing::Test {
 protected:
  void SetUp() override {
    in_ = Install();
    work_ = FreshDir("work");
    sleeper_ = kivotest::CopyInto("/bin/sleep", work_);
    bodyFile_ = work_ + "/body";
    WriteFile(bodyFile_, Body());
  }
  void TearDown() override { EndsProcessesNaming leftovers(sleeper_); }

  Installation in_;
  std::string work_, sleeper_, bodyFile_;
};

TEST_F(PageIntakeClient, AJobEndsWithItsClientAndLeavesTheEarlierOutputs) {
  // The earlier upload: a whole set of outputs, two pages.
  ConfigureService("/usr/bin/gs", 30);
  const std::string twoPages = work_ + "/two.pdf";
  WriteFile(twoPages, MakePdf({{100, 100, 100}, {200, 200, 100}}));
  const std::string earlier = FreshDir("earlier");
  const kivotest::ProgramResult first =
      kivotest::RunProgram(in_.program, {}, Request(twoPages, earlier + "/fax.tif", "/done"), Body(), 120);
  ASSERT_EQ(first.out, RedirectAnswer("/done?&pages=2"));
  const std::map<std::string, std::string> earlierSet = FilesIn(earlier);
  ASSERT_EQ(earlierSet.size(), 4u);

  // The new upload has three pages; a TIFF one is rendered by the worker
  // itself, page by page (normal resolution: no page is a fax page).
  const std::string child = sleeper_ + " 305";
  ConfigureService(SlowRenderer(work_, sleeper_, child), 30);
  const std::string threePages = work_ + "/three.pdf";
  WriteFile(threePages, MakePdf({{100, 100, 100}, {200, 200, 100}, {300, 300, 100}}));
  const std::string tiff = work_ + "/many.tif";
  WriteFaxTiff(tiff, std::vector<Rect>(120, Rect{100, 100, 800, 500}), 1728, 1146, 204, 98);

  struct Moment {
    std::string what;
    std::string document;
    std::function<bool(const std::string& tmp, const std::string& dest)> reached;
    int thenMs;
    bool delivered;  // the kill comes after the delivery
  };
  const Moment moments[] = {
      {"as the worker starts", threePages,
       [](const std::string& tmp, const std::string&) {
         const std::string pid = InJobFolder(tmp, "worker.pid");
         return !pid.empty() && PathExists(pid);
       },
       0, false},
      {"while the renderer renders", threePages,
       [&](const std::string&, const std::string&) { return PathExists(work_ + "/rendering"); }, 1000, false},
      {"while the worker renders the TIFF's pages", tiff,
       [](const std::string& tmp, const std::string&) {
         const std::string pages = InJobFolder(tmp, "render.tif");
         return !pages.empty() && PathExists(pages);
       },
       300, false},
      {"once the fax is delivered", threePages,
       [&](const std::string&, const std::string& dest) {
         return PathExists(dest) && ReadFile(dest) != earlierSet.at("fax.tif");
       },
       0, true},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE("killed " + m.what);
    unlink((work_ + "/rendering").c_str());
    const std::string dir = FreshDir("dest");
    for (const auto& [name, bytes] : earlierSet) WriteFile(dir + "/" + name, bytes);
    const std::string dest = dir + "/fax.tif";
    const std::string tmp = FreshDir("tmp");
    const pid_t client = StartPageIntake(in_, RequestIn(tmp, m.document, dest), bodyFile_);
    ASSERT_GT(client, 0);
    const bool reached = WaitUntil([&] { return m.reached(tmp, dest); }, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(m.thenMs));
    kill(client, SIGKILL);
    int status = 0;
    waitpid(client, &status, 0);
    ASSERT_TRUE(reached) << "the moment never came";
    ASSERT_TRUE(WIFSIGNALED(status)) << "pageintake had ended before the kill";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ProcessesWith("TMPDIR=" + tmp, true), std::vector<int>{}) << "a process of the job still runs";
    EXPECT_EQ(ProcessesWith(child), std::vector<int>{}) << "the renderer's child still runs";
    if (!m.delivered) {
      EXPECT_EQ(FilesIn(dir), earlierSet) << "the earlier outputs changed";
      EXPECT_EQ(InJobFolder(tmp, ""), "") << "the job left its folder";
    } else {
      const std::string fax = ReadFile(dest);
      EXPECT_TRUE(fax == earlierSet.at("fax.tif") || PlatformFaxCountTiffPages(dest.c_str()) == 3)
          << "dest holds neither the earlier fax nor the new one";
    }
  }
}

// The render worker and its guard are killed at once, as their process
// group: the renderer dies with its guard, and its children, one in its
// group and one in a session of its own, with it. The client is answered
// at once.
TEST_F(PageIntakeClient, KillingTheWorkersProcessGroupLeavesNoProcessOfTheJob) {
  const std::string inGroup = sleeper_ + " 306", away = sleeper_ + " 307";
  const std::string renderer = work_ + "/gs-slow";
  WriteFile(renderer, "#!/bin/sh\ncase \" $* \" in *\" -dNODISPLAY \"*) exec /usr/bin/gs \"$@\";; esac\n" +
                          inGroup + " &\nsetsid " + away + " &\ntouch '" + work_ + "/rendering'\n" + sleeper_ +
                          " 20\nexec /usr/bin/gs \"$@\"\n");
  chmod(renderer.c_str(), 0755);
  ConfigureService(renderer, 60);
  const std::string pdf = work_ + "/upload.pdf";
  WriteFile(pdf, MakePdf({{100, 100, 100}}));
  const std::string tmp = FreshDir("tmp");
  kivotest::ProgramResult answer;
  double seconds = 0;
  std::thread upload([&] {
    const auto start = Clock::now();
    answer = kivotest::RunProgram(in_.program, {}, RequestIn(tmp, pdf, work_ + "/fax.tif"), Body(), 120);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  const bool rendering = WaitUntil([&] { return PathExists(work_ + "/rendering"); }, 30);
  const std::string workerPid = InJobFolder(tmp, "worker.pid");
  const pid_t worker = workerPid.empty() ? -1 : atoi(ReadFile(workerPid).c_str());
  const pid_t group = worker > 0 ? getpgid(worker) : -1;
  if (group > 1) kill(-group, SIGKILL);
  upload.join();
  ASSERT_TRUE(rendering);
  ASSERT_GT(group, 1);
  EXPECT_EQ(answer.out, ErrorAnswer(kFailed));
  EXPECT_LT(seconds, 15.0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(ProcessesWith("TMPDIR=" + tmp, true), std::vector<int>{}) << "a process of the job still runs";
  EXPECT_EQ(ProcessesWith(inGroup), std::vector<int>{});
  if (PidNamespacesCanBeMade()) {
    EXPECT_EQ(ProcessesWith(away), std::vector<int>{});
  } else {
    printf("no PID namespace can be made here: the child in a session of its own is not followed\n");
  }
}

}  // namespace
