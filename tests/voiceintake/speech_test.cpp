// voiceintake with the real espeak-ng adapter: a German sentence comes out as
// a prompt that sox reads as 8 kHz mono 16-bit, as long as espeak-ng's own
// rendering of the sentence less the silence that was cut, and with at most
// half a second of quiet at either end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

}  // namespace
