// The installation an administrator makes: `cmake --install` lays a folder
// out as the build's bin/ is laid out, with modes that pass the trust check
// of code when root owns the files; the installed programs then serve
// requests as the web server's account would send them (when the test runs
// as root, as another account, so that the installation is not its own): a
// fax upload, a spoken text and a sound file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/eventfile.h"
#include "../pageintake/faxdoc_fixtures.h"
#include "../platform/otheraccount.h"
#include "../voiceintake/voicetest.h"
#include "installation.h"
#include "testsupport.h"

namespace {

using installtest::Install;
using kivotest::FreshDir;
using kivotest::PathExists;
using kivotest::ReadFile;
using kivotest::WriteFile;

TEST(Installation, LaysOutTheBuildsBinWithModesTheTrustCheckPasses) {
  const std::string stage = FreshDir("stage");
  const kivotest::ProgramResult r = Install("/opt/kivo", stage);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string bin = stage + "/opt/kivo/bin";
  EXPECT_EQ(kivotest::ListDir(bin), (std::vector<std::string>{"faxrender", "pageintake", "soundintake",
                                                              "tools", "tts_espeak.so", "voiceintake"}));
  EXPECT_EQ(kivotest::ListDir(bin + "/tools"), std::vector<std::string>{"docraster.so"});
  for (const char* file : {"pageintake", "voiceintake", "soundintake", "faxrender", "tts_espeak.so",
                           "tools/docraster.so"}) {
    struct stat st;
    ASSERT_EQ(lstat((bin + "/" + file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
    EXPECT_EQ(st.st_uid, geteuid()) << file;
    EXPECT_EQ(ReadFile(bin + "/" + file), ReadFile(kivotest::BinDir() + "/" + file)) << file;
  }
  for (const std::string& folder : {stage + "/opt", stage + "/opt/kivo", bin, bin + "/tools"}) {
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// Under umask 077 the folders cmake makes would shut the web server's
// account out of the installation. Every folder the install makes and every
// program comes out 0755 all the same (the front end's configuration files
// 0644), and a folder that was there before keeps its mode.
TEST(Installation, ModesDoNotDependOnTheInstallingUmask) {
  for (const bool staged : {false, true}) {
    const std::string existing = FreshDir(staged ? "stage" : "existing");
    ASSERT_EQ(chmod(existing.c_str(), 0750), 0);
    const std::string prefix = staged ? "/opt/kivo" : existing + "/new/kivo";
    const kivotest::ProgramResult r = Install(prefix, staged ? existing : "", "077");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string root = (staged ? existing : "") + prefix;
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "staged " << staged;
    std::vector<std::string> folders = {root + "/..", root};
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string path = entry.path().string();
      if (entry.is_directory()) {
        folders.push_back(path);
        continue;
      }
      ++files;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      const bool configuration = path.find("/share/") != std::string::npos;
      EXPECT_EQ(st.st_mode & 07777, configuration ? 0644u : 0755u) << path;
    }
    EXPECT_EQ(files, 11u);
    for (const std::string& folder : folders) {
      ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    // .., the prefix, bin, bin/tools, cgi-bin, share, share/kivo, share/kivo/apache
    EXPECT_EQ(folders.size(), 8u);
  }
}

// The web server's side: its account, its own temporary folder, spool and
// event file; the installation, the fax service's settings and the profile
// belong to whoever installed (root, when the test runs as root).
class InstalledPrograms : public testing::Test {
 protected:
  void SetUp() override {
    account_ = geteuid() == 0 ? 65534u : geteuid();
    prefix_ = FreshDir("prefix");
    const kivotest::ProgramResult r = Install(prefix_);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    bin_ = prefix_ + "/bin";
    common_ = FreshDir("common");
    installtest::Configure(bin_, common_, account_);
    web_ = FreshDir("web");
    for (const char* sub : {"/tmp", "/spool", "/home", "/run"})
      ASSERT_EQ(mkdir((web_ + sub).c_str(), 0700), 0);
    WriteFile(web_ + "/events.txt", "");
    for (const char* f : {"", "/tmp", "/spool", "/home", "/run", "/events.txt"})
      ASSERT_EQ(chown((web_ + f).c_str(), account_, account_), 0);
  }

  void TearDown() override { faxfix::KillLeftoverWorkers(); }

  // One request to an installed program, as the web server's account.
  kivotest::ProgramResult Request(const std::string& program, const std::vector<std::string>& vars) {
    std::vector<std::string> env = {
        "TZ=Europe/Berlin",           "PATH=/usr/bin:/bin",
        "TMPDIR=" + web_ + "/tmp",    "HOME=" + web_ + "/home",
        "KIVO_APPDATA=" + web_ + "/home", "KIVO_REGISTRY_DIR=" + web_ + "/home",
        "KIVO_RUN_DIR=" + web_ + "/run", "KIVO_COMMON_APPDATA=" + common_,
        "KIVO_EVENTLOG_FILE=" + web_ + "/events.txt", "KIVO_CIPHER_FILE=" + web_ + "/cipher.key",
    };
    env.insert(env.end(), vars.begin(), vars.end());
    const std::string path = bin_ + "/" + program;
    if (account_ == geteuid()) return kivotest::RunProgram(path, {}, env, faxfix::Body(), 120);
    return kivotest::RunProgram("/usr/bin/setpriv", processtest::AsAccount(account_, path, {}), env,
                                faxfix::Body(), 120);
  }

  std::string Spool() const { return web_ + "/spool"; }

  // Nothing was refused or failed on the way.
  void ExpectNoEvents() {
    EXPECT_EQ(ReadFile(web_ + "/events.txt"), "");
  }

  unsigned account_ = 0;
  std::string prefix_, bin_, common_, web_;
  processtest::OpenTestDirToOthers open_;
};

TEST_F(InstalledPrograms, AnUploadBecomesAFax) {
  const std::string pdf = Spool() + "/upload.pdf";
  WriteFile(pdf, faxfix::MakePdf({{100, 100, 100}}));
  const kivotest::ProgramResult r =
      Request("pageintake", {"file=" + pdf, "dest=" + Spool() + "/fax.tif"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, faxfix::SuccessAnswer());
  for (const char* ext : {"sff", "pdf", "tif", "png"}) {
    struct stat st;
    ASSERT_EQ(stat((Spool() + "/fax." + ext).c_str(), &st), 0) << ext;
    EXPECT_GT(st.st_size, 0) << ext;
    EXPECT_EQ(st.st_uid, account_) << ext;
  }
  EXPECT_EQ(faxfix::ReadTiffPage(Spool() + "/fax.tif", 0).width, 1728);
  ExpectNoEvents();
}

TEST_F(InstalledPrograms, ATextIsSpokenThroughTheInstalledAdapter) {
  const std::string dest = Spool() + "/prompt.wav";
  // espeak-ng leaves buffers behind when it is unloaded; a sanitizer build
  // would count them against voiceintake (see speech_test).
  const kivotest::ProgramResult r = Request(
      "voiceintake",
      {"text=Guten Tag", "KXP_FILENAME=kivo.kxp", "dest=" + dest, "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "OK");
  const std::vector<int16_t> samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest)));
  EXPECT_GT(samples.size(), 4000u);  // half a second and more of speech at 8 kHz
  ExpectNoEvents();
}

TEST_F(InstalledPrograms, ASoundFileIsConvertedForTheSpool) {
  if (!kivotest::HaveTool("sox")) GTEST_SKIP() << "sox missing";
  const std::string upload = Spool() + "/upload.wav";
  voicetest::RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", upload, "synth", "1", "sine",
                             "440", "pad", "1", "1"});
  ASSERT_EQ(chown(upload.c_str(), account_, account_), 0);
  const std::string dest = Spool() + "/signal.wav";
  const kivotest::ProgramResult r = Request("soundintake", {"file=" + upload, "dest=" + dest});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "OK");
  // One second of tone and half a second of the quiet on either side.
  const size_t samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest))).size();
  EXPECT_NEAR(static_cast<double>(samples), 16000.0, 400.0);
  ExpectNoEvents();
}

}  // namespace
