// soundintake on long uploads, run as the web server runs it: a mu-law
// upload at 1000 Hz grows 16-fold as it is converted, and neither the
// program's memory nor what it leaves behind may grow with it. Its memory
// stays far below the converted sound and the stored sound keeps the bytes
// the program gave when it held the sound whole; a run killed at any moment
// leaves no file of its own, neither beside the destination nor in the
// temporary folder, once the next run is done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../voiceintake/voicetest.h"
#include "soundtest.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A mu-law upload at 1000 Hz of `seconds`: an eighth of silence at either
// end and noise between, the same bytes on every machine.
std::string LongMuLaw(size_t seconds) {
  const size_t bytes = seconds * 1000;
  soundtest::Noise noise(24);
  return soundtest::LawWav(7, 1000,
                           std::string(bytes / 8, '\xFF') + noise.Codes(bytes - bytes / 4, 0, 255) +
                               std::string(bytes / 8, '\xFF'));
}

// The environment of one run, with a temporary folder of its own.
std::vector<std::string> RunEnvironment(const std::string& tmp, const std::string& file,
                                        const std::string& dest) {
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment())
    if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
  env.insert(env.end(), {"TMPDIR=" + tmp, "file=" + file, "dest=" + dest});
  return env;
}

// 8 MB of upload become 131 MB of converted sound, of which 98 MB are kept;
// the program that held it whole peaked at 317 MiB. The stored sound is the
// one it gave.
TEST(SoundIntakeBounded, ALongMuLawUploadStaysSmallAndKeepsItsBytes) {
  soundtest::Sound s;
  const std::string upload = s.dir + "/upload.wav";
  kivotest::WriteFile(upload, LongMuLaw(8 << 10));
  const std::string tmp = kivotest::FreshDir("tmp");
  const std::string dest = s.dir + "/prompt.wav";
  const int pid =
      kivotest::StartProgram(s.program, RunEnvironment(tmp, upload, dest), s.dir + "/answer.txt");
  ASSERT_GT(pid, 0);
  const kivotest::EndedProgram ended = kivotest::WaitProgram(pid);
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_EQ(kivotest::ReadFile(s.dir + "/answer.txt"), "OK");
  const std::string digest = voicetest::RunTool("sha256sum", {dest});
  EXPECT_EQ(digest.substr(0, digest.find(' ')),
            "8e1409aa7ad40caecfe6f02692e7c6da84d7ef6b24f8c680d8cd2d29abcaa8c7");
  EXPECT_EQ(kivotest::ListDir(tmp), std::vector<std::string>{});
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine say nothing of the
  // program's own.
  std::cout << "peak resident memory not judged under the sanitizer: " << ended.maxRssKiB
            << " KiB\n";
#else
  EXPECT_LT(ended.maxRssKiB, 64 * 1024) << "KiB";
#endif
}

// Kills spread over the run, most of them while the converted sound is
// being cut and written: after each, the next run's own answer is "OK", and
// the temporary folder and the destination's folder hold nothing of the
// killed runs.
TEST(SoundIntakeBounded, KillsLeaveNothingAfterTheNextRun) {
  soundtest::Sound s;
  const std::string upload = s.dir + "/upload.wav";
  kivotest::WriteFile(upload, LongMuLaw(4 << 10));
  const std::string tmp = kivotest::FreshDir("tmp");
  const std::string out = kivotest::FreshDir("out");
  const std::string dest = out + "/prompt.wav";
  const std::string answer = s.dir + "/answer.txt";
  auto start = [&] {
    return kivotest::StartProgram(s.program, RunEnvironment(tmp, upload, dest), answer);
  };

  // An uninterrupted run tells how long one takes here.
  const auto begun = Clock::now();
  ASSERT_EQ(kivotest::WaitProgram(start()).exitCode, 0);
  const auto length = Clock::now() - begun;
  const std::string stored = kivotest::ReadFile(dest);

  constexpr int kKills = 10;
  int killedMidway = 0;
  for (int k = 1; k <= kKills; ++k) {
    const int pid = start();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(length * k / (kKills + 1));
    kill(pid, SIGKILL);
    if (kivotest::WaitProgram(pid).signal == SIGKILL) ++killedMidway;
    // The next run.
    ASSERT_EQ(kivotest::WaitProgram(start()).exitCode, 0) << k;
    EXPECT_EQ(kivotest::ReadFile(answer), "OK") << k;
    EXPECT_EQ(kivotest::ListDir(tmp), std::vector<std::string>{}) << k;
    EXPECT_EQ(kivotest::ListDir(out), std::vector<std::string>{"prompt.wav"}) << k;
    EXPECT_TRUE(kivotest::ReadFile(dest) == stored) << k;
  }
  // Kills that came after the end would show nothing.
  EXPECT_GE(killedMidway, kKills / 2);
}

}  // namespace
