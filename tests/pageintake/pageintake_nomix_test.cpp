// An upload's outputs never mix with the earlier upload's. pageintake is run
// as the web server runs it on a dest whose folder holds an earlier
// upload's whole set (its fax and the four outputs), with a render worker
// that delivers a fax chosen here. However it ends (answered, failed for a
// full folder, or killed at any moment after the delivery), the names
// beside dest are then one of:
//   - the earlier upload's whole set, byte for byte;
//   - the new fax, with some or all of its own outputs, each whole, and
//     none of the earlier upload's.
// No file of ours is ever left beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "testsupport.h"

using namespace faxfix;
using kivotest::FreshDir;
using kivotest::ListDir;
using kivotest::PathExists;

namespace {

using Clock = std::chrono::steady_clock;
const char* const kOutputs[] = {".sff", ".pdf", ".png", ".tif"};

// The PDF's creation date is the clock's.
std::string WithoutDate(std::string pdf) {
  const size_t at = pdf.find("/CreationDate (D:");
  if (at != std::string::npos)
    for (size_t i = at + 17; i < pdf.size() && pdf[i] != ')'; ++i) pdf[i] = '#';
  return pdf;
}

// A fax of `pages` pages of text-like strokes and noise, which takes the
// conversion a good part of a second: time enough to be killed in.
std::string HeavyFax(const std::string& dir, int pages) {
  const std::string path = dir + "/heavy.tif";
  WriteFaxPages(path, pages, [](int x, int y, int page) { return fx::FaxPattern(x + page, y) == 0xFF000000u; });
  return path;
}

// The files of one upload beside dest ("fax.g4", so that the TIFF output has
// a name of its own): name -> content, the PDF's date blanked.
using FileSet = std::map<std::string, std::string>;

FileSet ReadSet(const std::string& dir) {
  FileSet set;
  for (const std::string& name : ListDir(dir)) {
    const std::string content = kivotest::ReadFile(dir + "/" + name);
    set[name] = name.size() > 4 && name.substr(name.size() - 4) == ".pdf" ? WithoutDate(content) : content;
  }
  return set;
}

class NoMix : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureService("/usr/bin/gs", 60);
    in_ = Install();
    const std::string faxes = FreshDir("faxes");
    earlierFax_ = faxes + "/earlier.tif";
    WriteFaxTiff(earlierFax_, {{100, 100, 300, 300}, {400, 900, 200, 200}});
    newFax_ = HeavyFax(faxes, 12);
    upload_ = faxes + "/upload.pdf";
    WriteFile(upload_, MakePdf({{100, 100, 100}}));
    earlier_ = Convert(earlierFax_);
    fresh_ = Convert(newFax_);
    ASSERT_EQ(earlier_.size(), 5u);
    ASSERT_EQ(fresh_.size(), 5u);
  }

  // The whole set an upload of this fax leaves beside dest.
  FileSet Convert(const std::string& fax) {
    InstallWorkerThatDelivers(in_, fax);
    const std::string dir = FreshDir("set");
    const auto r = kivotest::RunProgram(in_.program, {}, Request(upload_, dir + "/fax.g4", "/done"), Body(), 120);
    EXPECT_NE(r.out.find("pages="), std::string::npos) << r.out;
    return ReadSet(dir);
  }

  // Puts the earlier upload's whole set into dir (its PDF with the date
  // blanked, as every PDF compared here).
  void PlaceEarlierSet(const std::string& dir) {
    for (const auto& [name, content] : earlier_) WriteFile(dir + "/" + name, content);
  }

  // The names in dir are the earlier whole set, or the new fax with whole
  // outputs of its own; returns which, and how many outputs it had.
  void ExpectAllowedState(const std::string& dir, const std::string& what, bool* earlierWhole,
                          int* newOutputs) {
    const FileSet now = ReadSet(dir);
    *earlierWhole = now == earlier_;
    *newOutputs = 0;
    if (*earlierWhole) return;
    ASSERT_EQ(now.count("fax.g4"), 1u) << what;
    EXPECT_TRUE(now.at("fax.g4") == fresh_.at("fax.g4")) << what << ": dest is not the new fax";
    for (const auto& [name, content] : now) {
      if (name == "fax.g4") continue;
      ASSERT_EQ(fresh_.count(name), 1u) << what << ": " << name << " is none of the new outputs";
      EXPECT_TRUE(content == fresh_.at(name)) << what << ": " << name << " is not the new one, whole";
      ++*newOutputs;
    }
  }

  Installation in_;
  std::string upload_, earlierFax_, newFax_;
  FileSet earlier_, fresh_;
};

const std::vector<std::string> kWriteErrors = {
    ErrorAnswer("Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"),
    ErrorAnswer("Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"),
    ErrorAnswer("Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"),
    ErrorAnswer("Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler"),
};

TEST_F(NoMix, AFailureBeforeTheDeliveryLeavesTheEarlierSetWhole) {
  const std::string worker = in_.folder + "/faxrender";
  unlink(worker.c_str());
  WriteFile(worker, "#!/bin/sh\necho 'failed 31 the renderer failed' >&3\n");
  chmod(worker.c_str(), 0755);
  const std::string dir = FreshDir("dest");
  PlaceEarlierSet(dir);
  const auto r = kivotest::RunProgram(in_.program, {}, Request(upload_, dir + "/fax.g4", "/done"), Body(), 60);
  EXPECT_EQ(r.out, ErrorAnswer("Faxumwandlung fehlgeschlagen"));
  EXPECT_TRUE(ReadSet(dir) == earlier_);
}

// The dest folder fills up part way through the outputs: the answer is the
// write error of an output, and no output is named, cut or whole; the new
// fax stands alone.
TEST_F(NoMix, AFullDestFolderPartWayThroughTheOutputsLeavesTheNewFaxAlone) {
  InstallWorkerThatDelivers(in_, newFax_);
  size_t earlierBytes = 0, outputBytes = 0;
  for (const auto& [name, content] : earlier_) earlierBytes += content.size();
  for (const auto& [name, content] : fresh_)
    if (name != "fax.g4") outputBytes += content.size();
  const size_t faxBytes = fresh_.at("fax.g4").size();
  // Room for the earlier set and the new fax beside it (while it is put
  // there), then for a quarter, a half and nine tenths of the outputs.
  for (const double share : {0.25, 0.5, 0.9}) {
    SCOPED_TRACE("room for " + std::to_string(share) + " of the outputs");
    const size_t kib = (earlierBytes + faxBytes + static_cast<size_t>(share * outputBytes)) / 1024 + 64;
    const std::string mount = FreshDir("small") + "/dest";
    SmallFolder small(mount, static_cast<int>(kib), 0755);
    ASSERT_TRUE(small.mounted()) << "needs root to mount a tmpfs";
    PlaceEarlierSet(mount);
    const auto r =
        kivotest::RunProgram(in_.program, {}, Request(upload_, mount + "/fax.g4", "/done"), Body(), 120);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(std::find(kWriteErrors.begin(), kWriteErrors.end(), r.out), kWriteErrors.end()) << r.out;
    EXPECT_EQ(ListDir(mount), std::vector<std::string>{"fax.g4"});
    bool earlierWhole = false;
    int outputs = -1;
    ExpectAllowedState(mount, "full folder", &earlierWhole, &outputs);
    EXPECT_FALSE(earlierWhole);
    EXPECT_EQ(outputs, 0);
  }
}

// Starts the program as the web server would, without waiting for it.
pid_t Start(const std::string& program, const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

// Killed at moments spread over the conversion, from the removal of the
// earlier outputs on: each time one of the two states, and the kills did
// fall into the conversion. (A kill between the delivery and that removal,
// which follows at once, may leave the new fax beside some of the earlier
// outputs: the window the README names.)
TEST_F(NoMix, KillsDuringTheConversionLeaveOneOfTheTwoStates) {
  InstallWorkerThatDelivers(in_, newFax_);
  int killedBeforeNaming = 0, rounds = 0;
  for (const int delayMs : {0, 2, 5, 10, 20, 40, 80, 120, 160, 240, 320, 480, 640, 1000}) {
    const std::string what = "killed " + std::to_string(delayMs) + " ms into the conversion";
    SCOPED_TRACE(what);
    const std::string dir = FreshDir("dest");
    PlaceEarlierSet(dir);
    const std::string dest = dir + "/fax.g4";
    const pid_t pid = Start(in_.program, Request(upload_, dest, "/done"));
    ASSERT_GT(pid, 0);
    // The conversion begins once the earlier outputs are gone.
    bool begun = false;
    for (auto end = Clock::now() + std::chrono::seconds(30); !begun && Clock::now() < end;) {
      begun = !PathExists(dir + "/fax.png");
      if (!begun) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(begun);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bool earlierWhole = true;
    int outputs = -1;
    ExpectAllowedState(dir, what, &earlierWhole, &outputs);
    EXPECT_FALSE(earlierWhole);
    ++rounds;
    if (WIFSIGNALED(status) && outputs < 4) ++killedBeforeNaming;
  }
  EXPECT_GT(killedBeforeNaming, rounds / 2);
  KillLeftoverWorkers();
}

}  // namespace
