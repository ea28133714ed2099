// pageintake killed while it writes its four outputs: whatever the moment,
// the destination's folder holds whole files at their names and no
// temporary file of ours. The kills are spread over the writing, timed from
// the moment the program opens its first file there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr int kAtOnce = 4;
// The most the render worker takes, so that the writing lasts long enough
// for kills at spread moments.
constexpr int kPages = 120;

// Whether the process has a file open in `folder` other than `except` (the
// delivered document it reads): an output being written, named or not.
bool WritesIn(pid_t pid, const std::string& folder, const std::string& except) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = readdir(dir)) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.rfind(folder + "/", 0) == 0 && t != except) found = true;
  }
  closedir(dir);
  return found;
}

// Waits for the process to start writing in `folder`; false when it ended
// before.
bool WaitForWriting(pid_t pid, const std::string& folder, const std::string& except) {
  for (;;) {
    if (WritesIn(pid, folder, except)) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One round: pageintake at `dest`, killed `delay` after it began writing,
// or left to finish when `kill` is false.
struct Round {
  std::string dest;
  bool kill = true;
  Clock::duration delay{};
  bool wrote = false;   // it came to write before it ended
  bool killed = false;  // it was still running when the kill came
  bool finished = false;  // it ended by itself with exit code 0
  Clock::duration writing{};  // from its first output file to its end
};

void RunRound(const Installation& in, const std::string& tiff, const std::string& bodyFile,
              const std::string& spool, Round& round) {
  const pid_t pid = StartPageIntake(in, Request(tiff, round.dest, "/done"), bodyFile);
  if (pid <= 0) return;
  round.wrote = WaitForWriting(pid, spool, round.dest);
  const Clock::time_point began = Clock::now();
  if (round.wrote && round.kill) {
    std::this_thread::sleep_for(round.delay);
    kill(pid, SIGKILL);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return;
  round.writing = Clock::now() - began;
  round.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  round.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the rounds kAtOnce at a time.
void RunRounds(const Installation& in, const std::string& tiff, const std::string& bodyFile,
               const std::string& spool, std::vector<Round>& rounds) {
  for (size_t first = 0; first < rounds.size(); first += kAtOnce) {
    std::vector<std::thread> batch;
    for (size_t r = first; r < first + kAtOnce && r < rounds.size(); ++r) {
      batch.emplace_back([&, r] { RunRound(in, tiff, bodyFile, spool, rounds[r]); });
    }
    for (std::thread& t : batch) t.join();
  }
}

// Every file at an output's name is whole: its reader takes it to its end.
void ExpectWholeOutput(const std::string& path) {
  const std::string ext = path.substr(path.rfind('.'));
  if (ext == ".pdf") {
    const std::string pdf = ReadFile(path);
    EXPECT_NE(pdf.find("%%EOF", pdf.size() < 8 ? 0 : pdf.size() - 8), std::string::npos) << path;
  } else if (ext == ".tif") {
    EXPECT_EQ(ReadTiffPage(path, kPages - 1).width, 1728) << path;
  } else if (ext == ".png") {
    EXPECT_GT(ReadPng(path).width, 0) << path;
  }
}

TEST(PageIntakeKill, AKillWhileTheOutputsAreWrittenLeavesNoTemporaryFile) {
  struct WorkersEnd {
    ~WorkersEnd() { KillLeftoverWorkers(); }
  } workersEnd;
  ConfigureService("/usr/bin/gs", 30);
  const Installation in = Install();
  const std::string work = kivotest::FreshDir("work");
  const std::string spool = kivotest::FreshDir("spool");
  const std::string tiff = work + "/upload.tif";
  std::vector<Rect> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back({(i * 37) % 1500, (i * 53) % 2000, 200, 200});
  WriteFaxTiff(tiff, pages);
  const std::string bodyFile = work + "/body";
  WriteFile(bodyFile, Body());

  // Whole runs, as many at once as the rounds run, measure how long the
  // writing takes.
  const Clock::time_point began = Clock::now();
  std::vector<Round> whole(kAtOnce);
  for (int r = 0; r < kAtOnce; ++r) {
    whole[r].dest = spool + "/whole" + std::to_string(r) + ".tif";
    whole[r].kill = false;
  }
  RunRounds(in, tiff, bodyFile, spool, whole);
  Clock::duration writeTime = Clock::duration::max();
  for (const Round& r : whole) {
    ASSERT_TRUE(r.wrote && r.finished) << r.dest;
    writeTime = std::min(writeTime, r.writing);
  }
  for (const char* ext : {".tif", ".sff", ".pdf", ".png"}) {
    ASSERT_TRUE(kivotest::PathExists(spool + "/whole0" + ext)) << ext;
  }
  printf("whole runs %.1f s, writing at least %.3f s\n",
         std::chrono::duration<double>(Clock::now() - began).count(),
         std::chrono::duration<double>(writeTime).count());

  // Each round has a name of its own in its batch; the first batch's names
  // are new, the later batches find what the earlier ones left there. The moments of the kills are
  // spread over the writing, and each batch has early and late ones.
  std::vector<Round> rounds(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    const int slot = r % kAtOnce, batch = r / kAtOnce;
    const int moment = slot * (kRounds / kAtOnce) + batch;
    rounds[r].dest = spool + "/fax" + std::to_string(slot) + ".tif";
    rounds[r].delay = writeTime * (2 * moment + 1) / (2 * kRounds);
  }
  RunRounds(in, tiff, bodyFile, spool, rounds);

  int killed = 0;
  for (const Round& r : rounds) {
    EXPECT_TRUE(r.wrote) << r.dest;
    killed += r.killed;
  }
  printf("%d of %d rounds killed while writing; all took %.1f s\n", killed, kRounds,
         std::chrono::duration<double>(Clock::now() - began).count());
  // The later moments may come after the end; most must not.
  EXPECT_GE(killed, kRounds / 2);

  std::string leftovers;
  for (const std::string& name : kivotest::ListDir(spool)) {
    struct stat st {};
    lstat((spool + "/" + name).c_str(), &st);
    if (name.rfind(".kivo", 0) == 0) {
      leftovers += name + " (" + std::to_string(st.st_size) + " bytes) ";
    } else {
      ExpectWholeOutput(spool + "/" + name);
    }
  }
  EXPECT_EQ(leftovers, "");
}

}  // namespace
