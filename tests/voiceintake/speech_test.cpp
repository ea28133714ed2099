// voiceintake with the real espeak-ng adapter: a German sentence comes out as
// a prompt that sox reads as 8 kHz mono 16-bit, as long as espeak-ng's own
// rendering of the sentence less the silence that was cut, and with at most
// half a second of quiet at either end; the voice data is the system's,
// whatever the environment names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"
#include "voicetest.h"

namespace {

using kivotest::ReadFile;

double Seconds(const std::string& text) { return strtod(text.c_str(), nullptr); }

TEST(Speech, GermanSentenceBecomesAnEightKilohertzPrompt) {
  for (const char* tool : {"soxi", "espeak-ng"}) {
    if (!kivotest::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  const std::string dir = kivotest::FreshDir();
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
  kivotest::WriteFile(dir + "/kivo.kxp",
                      "[tts]\r\ndll=" + kivotest::BinDir() + "/tts_espeak.so\r\n");
  const std::string tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  std::vector<std::string> env;
  for (const auto& e : kivotest::BaseEnvironment()) {
    if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
  }
  env.push_back("TMPDIR=" + tmp);
  // espeak-ng does not free all of its buffers when it is terminated; once it
  // is unloaded with the adapter, a sanitizer build would count them against
  // voiceintake. Its own paths are leak-checked with the fake adapters.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");

  const std::string sentence =
      "Guten Tag. Sie haben eine neue Nachricht von Frau M\xC3\xBCller aus D\xC3\xBCsseldorf.";
  const std::string prompt = dir + "/ansage.wav";
  env.insert(env.end(), {"text=" + sentence, "KXP_FILENAME=kivo.kxp", "dest=" + prompt});
  auto r = kivotest::RunProgram(program, {}, env);
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.out, "OK");
  EXPECT_TRUE(kivotest::ListDir(tmp).empty());

  EXPECT_EQ(voicetest::RunTool("soxi", {"-r", prompt}), "8000\n");
  EXPECT_EQ(voicetest::RunTool("soxi", {"-c", prompt}), "1\n");
  EXPECT_EQ(voicetest::RunTool("soxi", {"-b", prompt}), "16\n");
  EXPECT_EQ(voicetest::RunTool("soxi", {"-e", prompt}), "Signed Integer PCM\n");
  const double ours = Seconds(voicetest::RunTool("soxi", {"-D", prompt}));

  const std::string reference = dir + "/espeak.wav";
  voicetest::RunTool("espeak-ng", {"-v", "de", "-w", reference, sentence});
  const double theirs = Seconds(voicetest::RunTool("soxi", {"-D", reference}));
  // Only silence was cut, and at 22 kHz taken for 22.05 kHz the sound is
  // 0.2 % longer.
  EXPECT_GT(theirs, 3.0);
  EXPECT_LE(ours, theirs * 1.003);
  EXPECT_GT(ours, theirs - 1.0);

  const auto samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(prompt)));
  EXPECT_LE(voicetest::LeadingQuiet(samples, 200), 4000u);
  EXPECT_LE(voicetest::TrailingQuiet(samples, 200), 4000u);
}

// espeak-ng takes its data from $ESPEAK_DATA_PATH or $HOME/espeak-ng-data
// before its own folder, and the front end hands HOME on. A copy of the
// system's data with phondata cut short, which makes espeak-ng itself
// abort, changes nothing in either place: the prompt is the same bytes.
TEST(Speech, VoiceDataTheEnvironmentNamesIsNeverUsed) {
  if (!kivotest::HaveTool("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
  namespace fs = std::filesystem;
  const std::string dir = kivotest::FreshDir();
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
  kivotest::WriteFile(dir + "/kivo.kxp", "[tts]\r\ndll=" + kivotest::BinDir() + "/tts_espeak.so\r\n");
  ASSERT_EQ(chmod((dir + "/kivo.kxp").c_str(), 0644), 0);
  const std::string tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);

  // The system's folder, as espeak-ng reports it with nothing set.
  const std::string version = voicetest::RunTool("espeak-ng", {"--version"});
  const size_t at = version.find("Data at: ");
  ASSERT_NE(at, std::string::npos) << version;
  const std::string system = version.substr(at + 9, version.find_first_of("\r\n", at) - at - 9);
  const std::string home = kivotest::FreshDir("home");
  fs::copy(system, home + "/espeak-ng-data", fs::copy_options::recursive);
  const std::string phondata = home + "/espeak-ng-data/phondata";
  ASSERT_EQ(truncate(phondata.c_str(), fs::file_size(phondata) / 8), 0);
  const std::string sentence = "Guten Tag, hier spricht die Ansage.";
  std::vector<std::string> base;
  for (const auto& e : kivotest::BaseEnvironment()) {
    if (e.rfind("TMPDIR=", 0) != 0 && e.rfind("HOME=", 0) != 0) base.push_back(e);
  }
  {
    std::vector<std::string> env = base;
    env.push_back("HOME=" + home);
    const auto broken = kivotest::RunProgram(voicetest::ToolPath("espeak-ng"),
                                             {"-v", "de", "-w", dir + "/broken.wav", sentence}, env);
    EXPECT_NE(broken.exitCode, 0) << "the cut data does not break espeak-ng itself";
  }

  // Each run with its own destination; the first has a clean HOME.
  struct Case {
    const char* name;
    std::vector<std::string> vars;
  } cases[] = {
      {"clean", {"HOME=" + dir}},
      {"HOME", {"HOME=" + home}},
      {"ESPEAK_DATA_PATH", {"HOME=" + dir, "ESPEAK_DATA_PATH=" + home}},
      {"ESPEAK_DATA_PATH to the data itself", {"HOME=" + home, "ESPEAK_DATA_PATH=" + home + "/espeak-ng-data"}},
  };
  std::string clean;
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> env = base;
    env.insert(env.end(), c.vars.begin(), c.vars.end());
    const std::string prompt = dir + "/prompt" + std::to_string(++run) + ".wav";
    // espeak-ng leaves buffers behind when it is unloaded (see above).
    env.insert(env.end(), {"TMPDIR=" + tmp, "ASAN_OPTIONS=detect_leaks=0", "text=" + sentence,
                           "KXP_FILENAME=kivo.kxp", "dest=" + prompt});
    const auto r = kivotest::RunProgram(program, {}, env);
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, "OK") << c.name;
    const std::string audio = kivotest::ReadFile(prompt);
    if (clean.empty()) {
      clean = audio;
      EXPECT_GT(clean.size(), 8000u);
    } else {
      EXPECT_TRUE(audio == clean) << c.name << ": " << audio.size() << " bytes against " << clean.size();
    }
    EXPECT_TRUE(kivotest::ListDir(tmp).empty()) << c.name;
  }
}

}  // namespace
