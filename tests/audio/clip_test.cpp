// Silence clipping in place, silence files, trailing silence and mean level:
// the kept ranges of the examples, the loudness boundaries, files that are
// left alone, and a rewrite that fails without touching the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <climits>
#include <filesystem>

#include "../common/logcapture.h"
#include "audio.h"
#include "audiotest.h"
#include "log.h"

using audiotest::ReadSamples;
using audiotest::WriteSamples;

namespace {

// Three seconds of 16-bit mono at 8 kHz, silent except samples [from, to).
std::vector<int16_t> Recording(size_t from, size_t to, int16_t level = 5000) {
  std::vector<int16_t> s(24000, 0);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % 2 ? 37 : -52);
  for (size_t i = from; i < to; ++i) s[i] = level;
  return s;
}

std::vector<int16_t> Slice(const std::vector<int16_t>& s, size_t first, size_t last) {
  return std::vector<int16_t>(s.begin() + first, s.begin() + last + 1);
}

TEST(AudioClipSilence, KeptRanges) {
  struct Case {
    const char* what;
    std::vector<int16_t> in;
    size_t first, last;  // samples kept, both included
  } cases[] = {
      {"loud from 1.5 s to 2 s", Recording(12000, 16000), 8000, 19998},
      {"loud up to the last sample", Recording(12000, 24000), 8000, 23998},
      {"loud within the first half second", Recording(1000, 2000), 0, 5998},
      {"two bursts keep the quiet between them", [] {
         std::vector<int16_t> s = Recording(6000, 7000);
         for (size_t i = 14000; i < 15000; ++i) s[i] = -5000;
         return s;
       }(), 2000, 18998},
      {"200 and -201 are quiet", [] {
         std::vector<int16_t> s = Recording(0, 0);
         s[9000] = 200;
         s[9001] = -201;
         return s;
       }(), 0, 3998},
      {"201 is loud", [] {
         std::vector<int16_t> s = Recording(0, 0);
         s[12000] = 201;
         return s;
       }(), 8000, 15999},
      {"-202 is loud", [] {
         std::vector<int16_t> s = Recording(0, 0);
         s[12000] = -202;
         return s;
       }(), 8000, 15999},
  };
  const std::string d = kivotest::FreshDir();
  for (const Case& c : cases) {
    WriteSamples(d + "/rec.raw", c.in);
    ASSERT_EQ(AudioClipSilence((d + "/rec.raw").c_str(), 0x0108, 200), 1) << c.what;
    EXPECT_EQ(ReadSamples(d + "/rec.raw"), Slice(c.in, c.first, c.last)) << c.what;
  }
  // No loud sample at all: whole samples only, half a second less one.
  WriteSamples(d + "/quiet.raw", Recording(0, 0));
  ASSERT_EQ(AudioClipSilence((d + "/quiet.raw").c_str(), 0x0108, 200), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/quiet.raw").size(), 7998u);
  // One-byte samples: half a second is 4000 of them.
  kivotest::WriteFile(d + "/quiet.alaw", std::string(10000, '\xD5'));
  ASSERT_EQ(AudioClipSilence((d + "/quiet.alaw").c_str(), 0x0208, 200), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/quiet.alaw"), std::string(3999, '\xD5'));
}

// Recordings many times the clipper's blocks long, which it reads from the
// front for the first loud sample and from the back for the last: loud
// samples on either side of a block's edge, seen from either end.
TEST(AudioClipSilence, KeptRangesOfLongRecordings) {
  constexpr size_t kLength = 100000;
  auto loudAt = [](std::initializer_list<size_t> at) {
    std::vector<int16_t> s(kLength);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i % 2 ? 37 : -52);
    for (size_t i : at) s[i] = 5000;
    return s;
  };
  struct Case {
    std::vector<int16_t> in;
    size_t first, last;  // samples kept, both included
  } cases[] = {
      {loudAt({16384, 65535}), 12384, 69534},
      {loudAt({16383, 65536}), 12383, 69535},
      {loudAt({20000}), 16000, 23999},
      {loudAt({0, 83616}), 0, 87615},
      {loudAt({83615}), 79615, 87614},
      {loudAt({16383, kLength - 1}), 12383, kLength - 2},
  };
  const std::string d = kivotest::FreshDir();
  for (const Case& c : cases) {
    WriteSamples(d + "/rec.raw", c.in);
    ASSERT_EQ(AudioClipSilence((d + "/rec.raw").c_str(), 0x0108, 200), 1) << c.first;
    EXPECT_TRUE(ReadSamples(d + "/rec.raw") == Slice(c.in, c.first, c.last)) << c.first;
  }
  // Nothing loud in a long one: half a second less one sample stays.
  WriteSamples(d + "/quiet.raw", loudAt({}));
  ASSERT_EQ(AudioClipSilence((d + "/quiet.raw").c_str(), 0x0108, 200), 1);
  EXPECT_EQ(ReadSamples(d + "/quiet.raw"), Slice(loudAt({}), 0, 3998));
}

TEST(AudioClipSilence, OtherEncodingsUseTheirReaders) {
  const std::string d = kivotest::FreshDir();
  // A-law at 16 kHz: half a second is 8000 bytes; one loud code at 20000.
  std::string alaw(40000, '\xD5');
  alaw[20000] = static_cast<char>(0xAA);
  kivotest::WriteFile(d + "/a.raw", alaw);
  ASSERT_EQ(AudioClipSilence((d + "/a.raw").c_str(), 0x0210, 1500), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/a.raw"), alaw.substr(12000, 16000));
  // Stereo: 4 bytes a sample, the mean of both channels decides.
  std::vector<int16_t> stereo(2 * 16000, 0);
  stereo[2 * 8000] = 3000;  // mean 1500: quiet at 1500
  stereo[2 * 9000] = 3004;  // mean 1502: loud
  WriteSamples(d + "/s.raw", stereo);
  ASSERT_EQ(AudioClipSilence((d + "/s.raw").c_str(), 0x0508, 1500), 1);
  EXPECT_EQ(ReadSamples(d + "/s.raw"),
            std::vector<int16_t>(stereo.begin() + 2 * 5000, stereo.begin() + 2 * 13000));
}

TEST(AudioClipSilence, PartialTrailingSampleIsDropped) {
  const std::string d = kivotest::FreshDir();
  const std::vector<int16_t> rec = Recording(12000, 16000);
  kivotest::WriteFile(d + "/odd.raw", audiotest::SamplesToBytes(rec) + "\x7F");
  ASSERT_EQ(AudioClipSilence((d + "/odd.raw").c_str(), 0x0108, 200), 1);
  EXPECT_EQ(ReadSamples(d + "/odd.raw"), Slice(rec, 8000, 19998));
  // Loud to the end: the last whole sample goes, and so does the odd byte.
  const std::vector<int16_t> loud = Recording(20000, 24000);
  kivotest::WriteFile(d + "/odd2.raw", audiotest::SamplesToBytes(loud) + "\x7F");
  ASSERT_EQ(AudioClipSilence((d + "/odd2.raw").c_str(), 0x0108, 200), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/odd2.raw").size(), (23999u - 16000u) * 2);
}

TEST(AudioClipSilence, FilesLeftAlone) {
  const std::string d = kivotest::FreshDir();
  const std::string rec = audiotest::SamplesToBytes(Recording(12000, 16000));
  struct Case {
    const char* what;
    std::string content;
    const char* path;
    AudioType type;
    int16_t threshold;
    int result;
  } cases[] = {
      {"empty", "", "empty.raw", 0x0108, 200, 1},
      {"shorter than a sample", "\x55", "one.raw", 0x0108, 200, 1},
      {"stereo shorter than a sample", "abc", "three.raw", 0x0508, 200, 1},
      {"WAV type", rec, "a.raw", 0x0008, 200, 0},
      {"MP3 type", rec, "b.raw", 0x0608, 200, 0},
      {"undefined encoding", rec, "c.raw", 0x0908, 200, 0},
      {"threshold -2", rec, "d.raw", 0x0108, -2, 0},
  };
  for (const Case& c : cases) {
    const std::string path = d + "/" + c.path;
    kivotest::WriteFile(path, c.content);
    EXPECT_EQ(AudioClipSilence(path.c_str(), c.type, c.threshold), c.result) << c.what;
    EXPECT_EQ(kivotest::ReadFile(path), c.content) << c.what;
  }
  EXPECT_EQ(AudioClipSilence(nullptr, 0x0108, 200), 0);
  EXPECT_EQ(AudioClipSilence((d + "/missing.raw").c_str(), 0x0108, 200), 0);
  std::filesystem::create_directory(d + "/folder.raw");
  EXPECT_EQ(AudioClipSilence((d + "/folder.raw").c_str(), 0x0108, 200), 0);
  EXPECT_TRUE(std::filesystem::is_directory(d + "/folder.raw"));
  EXPECT_FALSE(kivotest::PathExists(d + "/missing.raw"));
}

TEST(AudioClipSilence, RewriteKeepsTheModeAndFailsCleanly) {
  const std::string d = kivotest::FreshDir();
  const std::vector<int16_t> rec = Recording(12000, 16000);
  WriteSamples(d + "/rec.raw", rec);
  chmod((d + "/rec.raw").c_str(), 0640);
  ASSERT_EQ(AudioClipSilence((d + "/rec.raw").c_str(), 0x0108, 200), 1);
  struct stat st;
  ASSERT_EQ(stat((d + "/rec.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The kept 24 KB cannot be written under a limit of 8 KB: the file stays.
  WriteSamples(d + "/full.raw", rec);
  const int status = kivotest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return AudioClipSilence((d + "/full.raw").c_str(), 0x0108, 200);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadSamples(d + "/full.raw"), rec);
  EXPECT_EQ(kivotest::ListDir(d), (std::vector<std::string>{"full.raw", "rec.raw"}));
}

TEST(AudioWriteSilence, FilesOfSilence) {
  const std::string d = kivotest::FreshDir();
  struct Case {
    AudioType type;
    int ms;
    int result;
    std::string content;
  } cases[] = {
      {0x0308, 100, 1, std::string(1024, '\xFF')},
      {0x0108, 100, 1, std::string(2048, '\0')},
      {0x0208, 100, 1, std::string(1024, '\xD5')},
      {0x0408, 64, 1, std::string(512, '\xAB')},
      {0x0508, 65, 1, std::string(2 * 512 * 4, '\0')},
      {0x0110, 32, 1, std::string(1024, '\0')},
      {0x0108, 0, 1, ""},
      {0x0108, -5, 1, ""},
      {0x0100, 100, 1, ""},
      {0x0608, 100, 0, ""},
      {0x0008, 100, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string path = d + "/s.raw";
    kivotest::WriteFile(path, "old content");
    EXPECT_EQ(AudioWriteSilence(path.c_str(), c.type, c.ms), c.result) << std::hex << c.type;
    EXPECT_EQ(kivotest::ReadFile(path), c.content) << std::hex << c.type << " " << std::dec << c.ms;
  }
  // More than 2 GB of silence is refused and the file stays.
  kivotest::WriteFile(d + "/big.raw", "old content");
  EXPECT_EQ(AudioWriteSilence((d + "/big.raw").c_str(), 0x05FF, INT_MAX), 0);
  EXPECT_EQ(kivotest::ReadFile(d + "/big.raw"), "old content");
  EXPECT_EQ(AudioWriteSilence((d + "/nofolder/s.raw").c_str(), 0x0108, 10), 0);
  EXPECT_EQ(AudioWriteSilence(nullptr, 0x0108, 10), 0);
}

TEST(AudioGetTrailingSilence, Examples) {
  std::vector<int16_t> s(4000, 0);
  s[2399] = 900;  // the last 1600 samples are quiet
  const std::string loud = audiotest::SamplesToBytes(s);
  const auto* p = reinterpret_cast<const uint8_t*>(loud.data());
  EXPECT_EQ(AudioGetTrailingSilence(777, p, 4000, 200, 0x0108), 200);
  const std::string quiet = audiotest::SamplesToBytes(std::vector<int16_t>(800, -201));
  const auto* q = reinterpret_cast<const uint8_t*>(quiet.data());
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 800, 200, 0x0108), 250);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 800, 200, 0x0110), 200);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 799, 200, 0x0108), 249);
  // Nothing to measure: the previous value.
  EXPECT_EQ(AudioGetTrailingSilence(150, nullptr, 800, 200, 0x0108), 150);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 0, 200, 0x0108), 150);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 800, -2, 0x0108), 150);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 800, 200, 0x0608), 150);
  EXPECT_EQ(AudioGetTrailingSilence(150, q, 800, 200, 0x0100), 150);
  // One-byte samples: mu-law 0xFF is silence.
  const std::string ulaw(1600, '\xFF');
  EXPECT_EQ(AudioGetTrailingSilence(0, reinterpret_cast<const uint8_t*>(ulaw.data()), 1600, 200,
                                    0x0308),
            200);
}

// Every measure is logged; the child keeps the log (and its writer thread) out
// of the test process.
TEST(AudioGetMeanLevel, MeanOfAbsoluteValues) {
  const std::string four = audiotest::SamplesToBytes({100, -100, 300, -300});
  // 200000 samples at full scale: the sum no longer fits 32 bits.
  const std::string full = audiotest::SamplesToBytes(std::vector<int16_t>(200000, -32768));
  const std::string alaw(10, '\xAA');
  const auto* p4 = reinterpret_cast<const uint8_t*>(four.data());
  const logtest::Logged logged = logtest::RunLogged([&] {
    int failures = 0;
    failures += AudioGetMeanLevel(p4, 4, 0x0108) != 200u;
    failures += AudioGetMeanLevel(reinterpret_cast<const uint8_t*>(full.data()), 200000, 0x0108) !=
                32768u;
    failures += AudioGetMeanLevel(reinterpret_cast<const uint8_t*>(alaw.data()), 10, 0x0208) !=
                32256u;
    // Nothing to measure: 0, and nothing logged.
    failures += AudioGetMeanLevel(nullptr, 4, 0x0108) != 0u;
    failures += AudioGetMeanLevel(p4, 0, 0x0108) != 0u;
    failures += AudioGetMeanLevel(p4, 4, 0x0608) != 0u;
    LogDrainQueue();
    return failures;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{"200", "32768", "32256"}));
}

// The threshold from the profile: a copy of a helper program in a folder of
// its own, with the profile beside it, reads it as the programs do.
TEST(AudioGetSilenceClipValue, ProfileValueReadOnce) {
  struct Case {
    const char* profile;  // nullptr: no key in the profile
    const char* printed;
  } cases[] = {
      {"40000", "32767 32767 1 100\n"}, {"0", "1500 1500 1 100\n"},
      {"-5", "1500 1500 1 100\n"},      {"700", "700 700 1 0\n"},
      {nullptr, "1500 1500 1 100\n"},   {"abc", "1500 1500 1 100\n"},
  };
  for (const Case& c : cases) {
    const std::string d = kivotest::FreshDir(c.profile ? c.profile : "missing");
    std::filesystem::create_directories(d + "/app/bin");
    const std::string helper =
        kivotest::CopyInto(kivotest::TestBinDir() + "/clipvalue_helper", d + "/app/bin");
    const std::string profile = d + "/app/bin/kivo.kxp";
    kivotest::WriteFile(profile, c.profile ? std::string("[main]\r\nsilence_clip_value=") +
                                                 c.profile + "\r\n"
                                           : std::string("[main]\r\n"));
    // Background of +-600, one sample of 701 at 1.5 s: loud only at 700.
    std::vector<int16_t> rec(24000);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<int16_t>(i % 2 ? 600 : -600);
    rec[12000] = 701;
    WriteSamples(d + "/rec.raw", rec);
    kivotest::ProgramResult r =
        kivotest::RunProgram(helper, {d + "/rec.raw"}, kivotest::BaseEnvironment());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string text = c.profile ? std::string("[main]\r\nsilence_clip_value=") + c.profile
                                       : std::string("[main]\r\nsilence_clip_value=");
    // The profile keeps what it held; a missing key is written back empty.
    // A value that is no number is logged, and the log's first line reads
    // its rotation limit, which the profile then lists as well.
    const bool logged = c.profile && std::string(c.profile) == "abc";
    EXPECT_EQ(r.out, std::string(c.printed) + text + "\r\n" + (logged ? "maxlogfilesize=\r\n" : ""))
        << (c.profile ? c.profile : "no key");
    const size_t kept = ReadSamples(d + "/rec.raw").size();
    EXPECT_EQ(kept, std::string(c.printed) == "700 700 1 0\n" ? 8000u : 3999u);
  }
}

}  // namespace
