// The machine's preparation that scripts/setup and the package's postinst
// both run (deploy/prepare-host), into a private all-users folder: the
// shared folders sticky for the web server's group, the settings and the
// profile that the programs then take, and nothing an administrator wrote
// replaced when it runs again.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../voiceintake/voicetest.h"
#include "testsupport.h"

namespace {

using kivotest::ReadFile;
using kivotest::WriteFile;


// Runs prepare-host for the test's own group into a fresh folder, naming
// the build's speech adapter for the profile.
kivotest::ProgramResult Prepare(const std::string& common) {
  const group* g = getgrgid(getegid());
  EXPECT_NE(g, nullptr);
  return kivotest::RunProgram(
      "/bin/sh",
      {std::string(KIVO_SOURCE_DIR) + "/deploy/prepare-host", "--group=" + std::string(g ? g->gr_name : ""),
       "--common-appdata=" + common, "--run-dir=" + common + "/run",
       "--cipher-file=" + common + "/KIVOBOX/cipher.key", "--adapter=" + kivotest::BinDir() + "/tts_espeak.so"},
      kivotest::BaseEnvironment());
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrepareHost, SharedFoldersAreStickyAndWhatIsThereStays) {
  const std::string common = kivotest::FreshDir();
  const std::string data = common + "/KIVOBOX";
  kivotest::ProgramResult r = Prepare(common);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kivotest::ListDir(data),
            (std::vector<std::string>{"cipher.key", "faxservice.conf", "kivo.kxp", "log"}));
  for (const std::string& folder : {data, data + "/log"}) {
    EXPECT_EQ(ModeOf(folder), 03775u) << folder;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getegid()) << folder;
  }
  EXPECT_EQ(ModeOf(common + "/run"), 01777u);
  EXPECT_EQ(ModeOf(data + "/faxservice.conf"), 0644u);
  EXPECT_EQ(ModeOf(data + "/kivo.kxp"), 0644u);

  // An administrator's settings and profile, and a folder of an older
  // setup without the sticky bit: a second run mends the folder only.
  const std::string settings = "renderer=/usr/local/bin/gs\ntimelimit=120\n";
  const std::string profile = "[tts]\r\ndll=/opt/speech/adapter.so\r\n";
  WriteFile(data + "/faxservice.conf", settings);
  WriteFile(data + "/kivo.kxp", profile);
  ASSERT_EQ(chmod(data.c_str(), 02775), 0);
  const std::string key = ReadFile(data + "/cipher.key");
  r = Prepare(common);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ModeOf(data), 03775u);
  EXPECT_EQ(ReadFile(data + "/faxservice.conf"), settings);
  EXPECT_EQ(ReadFile(data + "/kivo.kxp"), profile);
  EXPECT_TRUE(ReadFile(data + "/cipher.key") == key) << "cipher.key was replaced";
  EXPECT_EQ(kivotest::ListDir(data),
            (std::vector<std::string>{"cipher.key", "faxservice.conf", "kivo.kxp", "log"}));
}

// The profile it writes is one voiceintake finds in the all-users folder and
// loads the adapter from: a text is spoken without a hand-written profile.
TEST(PrepareHost, VoiceintakeSpeaksThroughTheProfileItWrites) {
  const std::string common = kivotest::FreshDir("common");
  const kivotest::ProgramResult prepared = Prepare(common);
  ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
  const std::string dir = kivotest::FreshDir("program");
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment())
    if (e.rfind("KIVO_COMMON_APPDATA=", 0) != 0) env.push_back(e);
  const std::string prompt = dir + "/gruss.wav";
  // espeak-ng leaves buffers behind when it is unloaded (see speech_test).
  env.insert(env.end(), {"KIVO_COMMON_APPDATA=" + common, "ASAN_OPTIONS=detect_leaks=0",
                         "text=Guten Tag", "KXP_FILENAME=kivo.kxp", "dest=" + prompt});
  const kivotest::ProgramResult r = kivotest::RunProgram(program, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out, "OK");
  EXPECT_GT(voicetest::Samples(voicetest::CheckStoredWav(ReadFile(prompt))).size(), 4000u);
}

}  // namespace
