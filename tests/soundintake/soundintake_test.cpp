// soundintake run as the web server runs it: a copy of the program, an
// explicit environment, a request body on standard input, the answer compared
// byte for byte and the exit code checked. Uploads are made at test time by
// sox and ffmpeg, or by hand where the exact samples matter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../platform/otheraccount.h"
#include "../voiceintake/voicetest.h"
#include "soundtest.h"
#include "testsupport.h"

namespace {

using kivotest::ReadFile;
using kivotest::WriteFile;

const std::string kFileMissing = "Systemfehler: Parameter 'file' fehlt\r\n";
const std::string kDestMissing = "Systemfehler: Parameter 'dest' fehlt\r\n";
const std::string kFailed = "Konvertierungs- oder Formatfehler\r\n";

using soundtest::Le32;
using soundtest::PcmWav;
using soundtest::Sound;

// Silence of `count` samples with a loud square wave from `from` to `to`.
std::vector<int16_t> Burst(size_t count, size_t from, size_t to, int16_t level) {
  std::vector<int16_t> samples(count, 0);
  for (size_t i = from; i < to; ++i) samples[i] = (i / 8) % 2 ? -level : level;
  return samples;
}

// ---------------------------------------------------------------------------
// Answers and exit codes
// ---------------------------------------------------------------------------

TEST(SoundIntake, ParameterAnswers) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  WriteFile(upload, PcmWav(std::vector<int16_t>(8000, 5000), 8000));
  struct Case {
    std::vector<std::string> vars;
    std::string answer;
    int code;
  } cases[] = {
      {{"dest=" + s.dir + "/out.wav"}, kFileMissing, 1},
      {{"file=", "dest=" + s.dir + "/out.wav"}, kFileMissing, 1},
      {{}, kFileMissing, 1},
      {{"file=" + upload}, kDestMissing, 2},
      {{"file=" + upload, "dest="}, kDestMissing, 2},
  };
  for (const auto& c : cases) {
    auto r = s.Run(c.vars);
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(r.exitCode, c.code) << c.answer;
    EXPECT_FALSE(kivotest::PathExists(s.dir + "/out.wav"));
  }
}

TEST(SoundIntake, RefusedUploadsLeaveNoDestination) {
  const bool haveSox = kivotest::HaveTool("sox");
  Sound s;
  const std::string d = s.dir;
  std::vector<std::string> uploads;
  if (haveSox) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> made = {
        {"pcm8.wav", {"-b", "8", "-e", "unsigned-integer"}},
        {"pcm24.wav", {"-b", "24", "-e", "signed-integer"}},
        {"float.wav", {"-b", "32", "-e", "floating-point"}},
        {"stereo-alaw.wav", {"-c", "2", "-e", "a-law"}},
    };
    for (const auto& [name, format] : made) {
      std::vector<std::string> args = {"-n", "-r", "8000"};
      if (name.find("stereo") == std::string::npos) args.insert(args.end(), {"-c", "1"});
      args.insert(args.end(), format.begin(), format.end());
      args.insert(args.end(), {d + "/" + name, "synth", "1", "sine", "440"});
      voicetest::RunTool("sox", args);
      uploads.push_back(d + "/" + name);
    }
  }
  WriteFile(d + "/garbage.wav", std::string(5000, '\x5A'));
  WriteFile(d + "/short.wav", "RIFF\x10\x00\x00\x00WAVEfmt ");
  WriteFile(d + "/empty.wav", "");
  mkfifo((d + "/fifo.wav").c_str(), 0600);
  mkdir((d + "/folder.wav").c_str(), 0700);
  for (const char* name :
       {"garbage.wav", "short.wav", "empty.wav", "fifo.wav", "folder.wav", "missing.wav"}) {
    uploads.push_back(d + "/" + name);
  }
  uploads.push_back("/dev/zero");
  // A name too long for its buffer counts as present but empty.
  uploads.push_back(d + "/" + std::string(300, 'u') + ".wav");

  for (const auto& upload : uploads) {
    const std::string dest = d + "/out.wav";
    auto r = s.Convert(upload, dest);
    EXPECT_FALSE(r.timedOut) << upload;
    EXPECT_EQ(r.out, kFailed) << upload;
    EXPECT_EQ(r.exitCode, 3) << upload;
    EXPECT_FALSE(kivotest::PathExists(dest)) << upload;
  }
  if (!haveSox) GTEST_SKIP() << "sox missing: made uploads not tried";
}

TEST(SoundIntake, UnwritableDestinationsFail) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  WriteFile(upload, PcmWav(std::vector<int16_t>(8000, 5000), 8000));
  for (const std::string& dest :
       {s.dir + "/missing/out.wav", s.dir + "/" + std::string(300, 'd'), s.dir}) {
    auto r = s.Convert(upload, dest);
    EXPECT_EQ(r.out, kFailed) << dest;
    EXPECT_EQ(r.exitCode, 3) << dest;
  }
  EXPECT_EQ(kivotest::ListDir(s.dir).size(), 2u);  // the program and the upload
}

// ---------------------------------------------------------------------------
// Converted sound
// ---------------------------------------------------------------------------

// A link planted at the destination, to a file of someone else or to
// nowhere, is replaced by the converted sound; its target stays as it was.
TEST(SoundIntake, LinksPlantedAtTheDestinationAreReplacedNotWrittenThrough) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  WriteFile(upload, PcmWav(Burst(16000, 6000, 10000, 9000), 8000));
  const std::string victims = kivotest::FreshDir("victims");
  WriteFile(victims + "/victim", "not yours");
  for (const char* name : {"plain.wav", "plain.pcm"}) {
    ASSERT_EQ(s.Convert(upload, s.dir + "/" + name).out, "OK");
  }
  struct Case {
    const char* dest;
    const char* target;
    const char* plain;  // the same conversion into a plain name
  } cases[] = {
      {"link.wav", "/victim", "plain.wav"},
      {"link.pcm", "/victim", "plain.pcm"},
      {"dangling.wav", "/missing", "plain.wav"},
  };
  for (const Case& c : cases) {
    const std::string dest = s.dir + "/" + c.dest;
    ASSERT_EQ(symlink((victims + c.target).c_str(), dest.c_str()), 0);
    auto r = s.Convert(upload, dest);
    EXPECT_EQ(r.out, "OK") << c.dest;
    EXPECT_EQ(r.exitCode, 0) << c.dest;
    struct stat st;
    ASSERT_EQ(lstat(dest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.dest;
    EXPECT_EQ(ReadFile(dest), ReadFile(s.dir + "/" + c.plain)) << c.dest;
  }
  EXPECT_EQ(ReadFile(victims + "/victim"), "not yours");
  EXPECT_EQ(kivotest::ListDir(victims), std::vector<std::string>{"victim"});
}

// Under a file-size limit below the converted sound's size the program
// answers with its conversion error, instead of dying of the limit's signal
// in the middle of the file: no cut destination, an older one kept whole,
// and no file of its own left beside it.
TEST(SoundIntake, AFileSizeLimitGivesTheConversionErrorAndLeavesNothingCut) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  std::vector<int16_t> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 10) % 2 ? -12000 : 12000;
  WriteFile(upload, PcmWav(samples, 8000));  // 48 KB of sound, all of it kept
  const std::string out = kivotest::FreshDir("out");
  WriteFile(out + "/older.wav", "an older recording");
  for (const char* name : {"older.wav", "new.wav", "new.pcm"}) {
    const std::vector<std::string> before = kivotest::ListDir(out);
    std::vector<std::string> env = kivotest::BaseEnvironment();
    env.push_back("file=" + upload);
    env.push_back("dest=" + out + "/" + name);
    // 20 blocks of 512 bytes.
    auto r = kivotest::RunProgram("/bin/sh", {"-c", "ulimit -f 20; exec \"$0\"", s.program}, env);
    EXPECT_EQ(r.signal, 0) << name;
    EXPECT_EQ(r.out, kFailed) << name;
    EXPECT_EQ(r.exitCode, 3) << name;
    EXPECT_EQ(kivotest::ListDir(out), before) << name;
  }
  EXPECT_EQ(ReadFile(out + "/older.wav"), "an older recording");
}

// The web server's account may write the destination but not its folder:
// the sound is converted and cut in the destination itself.
TEST(SoundIntake, ConvertsIntoAWritableFileInAFolderItMayNotWrite) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  WriteFile(upload, PcmWav(Burst(24000, 12000, 16000, 20000), 8000));
  ASSERT_EQ(s.Convert(upload, s.dir + "/plain.wav").out, "OK");

  const std::string closed = kivotest::FreshDir("closed");
  const std::string dest = closed + "/prompt.wav";
  WriteFile(dest, "the previous prompt");
  chmod(dest.c_str(), 0666);
  struct stat before;
  ASSERT_EQ(stat(dest.c_str(), &before), 0);
  const std::string temp = kivotest::FreshDir("nobody-temp");
  ASSERT_EQ(chown(temp.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(temp.c_str(), 0700), 0);
  std::vector<std::string> env;
  for (const auto& e : kivotest::BaseEnvironment()) {
    if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
  }
  env.push_back("TMPDIR=" + temp);
  env.push_back("file=" + upload);
  env.push_back("dest=" + dest);
  kivotest::ProgramResult r;
  {
    processtest::OpenTestDirToOthers open;
    r = kivotest::RunProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", s.program}, env);
  }
  EXPECT_EQ(r.out, "OK") << r.err;
  EXPECT_EQ(r.exitCode, 0);
  struct stat after;
  ASSERT_EQ(stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(dest), ReadFile(s.dir + "/plain.wav"));
  EXPECT_EQ(kivotest::ListDir(closed), std::vector<std::string>{"prompt.wav"});
  EXPECT_TRUE(kivotest::ListDir(temp).empty());
}


// Three seconds at 8 kHz, loud from 1.5 s to 2 s: the converted samples keep
// 1.0 s to just under 2.5 s. A WAV destination holds exactly the raw
// destination's samples behind a header whose sizes match them.
TEST(SoundIntake, CutsTheSilenceOfRawAndWavDestinationsAlike) {
  Sound s;
  const std::string upload = s.dir + "/upload.raw";  // read as WAV whatever its name
  WriteFile(upload, PcmWav(Burst(24000, 12000, 16000, 20000), 8000));

  auto raw = s.Convert(upload, s.dir + "/out.pcm");
  EXPECT_EQ(raw.out, "OK");
  EXPECT_EQ(raw.exitCode, 0);
  auto wav = s.Convert(upload, s.dir + "/out.Wav");
  EXPECT_EQ(wav.out, "OK");
  EXPECT_EQ(wav.exitCode, 0);

  const std::string rawBytes = ReadFile(s.dir + "/out.pcm");
  // 23999 samples after the conversion at the same rate, of which samples
  // 8000 to 19998 are kept.
  EXPECT_EQ(rawBytes.size(), 2u * 11999);
  const auto kept = voicetest::Samples(rawBytes);
  EXPECT_EQ(voicetest::LeadingQuiet(kept, 1500), 4000u);
  EXPECT_EQ(voicetest::TrailingQuiet(kept, 1500), 3999u);
  EXPECT_EQ(voicetest::CheckStoredWav(ReadFile(s.dir + "/out.Wav")), rawBytes);
}

// The converted sound is cut with the threshold 1500: the +-700 of a quiet
// room on either side of a second of tone at +-28000 (a peak the conversion
// leaves as it is) is silence, of which half a second stays on either side.
TEST(SoundIntake, CutsQuietSamplesBelowItsThreshold) {
  Sound s;
  std::vector<int16_t> samples;
  for (const auto& [count, level] : {std::pair{8000, 700}, {8000, 28000}, {8000, 700}})
    for (int i = 0; i < count; ++i) samples.push_back(static_cast<int16_t>(i % 2 ? -level : level));
  WriteFile(s.dir + "/upload.wav", PcmWav(samples, 8000));
  auto r = s.Convert(s.dir + "/upload.wav", s.dir + "/out.pcm");
  ASSERT_EQ(r.out, "OK");
  EXPECT_EQ(voicetest::Samples(ReadFile(s.dir + "/out.pcm")),
            std::vector<int16_t>(samples.begin() + 4000, samples.begin() + 19999));
}

// Uploads as recorders and editors write them: sox and ffmpeg, PCM at other
// rates and in stereo, A-law and mu-law, with extra chunks before or behind
// the samples. Each holds one second of tone between one second of silence
// on either side.
TEST(SoundIntake, ConvertsWavFilesOfCommonTools) {
  for (const char* tool : {"sox", "ffmpeg", "soxi"}) {
    if (!kivotest::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  Sound s;
  const std::string d = s.dir;
  const std::vector<std::string> tone = {"synth", "1", "sine", "440", "pad", "1", "1"};
  auto sox = [&](const std::string& name, std::vector<std::string> format) {
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back(d + "/" + name);
    args.insert(args.end(), tone.begin(), tone.end());
    voicetest::RunTool("sox", args);
    return d + "/" + name;
  };
  auto ffmpeg = [&](const std::string& name, std::vector<std::string> format) {
    std::vector<std::string> args = {
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "aevalsrc=if(between(t\\,1\\,2)\\,0.9*sin(2*PI*440*t)\\,0):s=48000:d=3",
        "-metadata",
        "title=Ansage"};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back(d + "/" + name);
    voicetest::RunTool("ffmpeg", args);
    return d + "/" + name;
  };
  std::vector<std::string> uploads = {
      sox("sox-44k-stereo.wav", {"-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"}),
      sox("sox-16k-mono.wav", {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"}),
      sox("sox-alaw.wav", {"-r", "8000", "-c", "1", "-e", "a-law"}),
      sox("sox-ulaw.wav", {"-r", "8000", "-c", "1", "-e", "u-law"}),
      ffmpeg("ff-44k-stereo.wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}),
      ffmpeg("ff-16k-mono.wav", {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"}),
      ffmpeg("ff-alaw.wav", {"-ar", "8000", "-ac", "1", "-c:a", "pcm_alaw"}),
      ffmpeg("ff-ulaw.wav", {"-ar", "8000", "-ac", "1", "-c:a", "pcm_mulaw"}),
  };
  // ffmpeg writes the title into a LIST chunk before the samples.
  EXPECT_NE(ReadFile(d + "/ff-16k-mono.wav").substr(0, 200).find("LIST"), std::string::npos);
  // An editor's comment behind the samples, with the RIFF size to match: no
  // sound, so nothing loud at the end keeps the trailing silence.
  std::string tagged = ReadFile(d + "/sox-16k-mono.wav") + "LIST" + Le32(16) + "INFOICMT" +
                       Le32(4) + "abcd";
  tagged.replace(4, 4, Le32(static_cast<uint32_t>(tagged.size() - 8)));
  WriteFile(d + "/sox-16k-list-behind.wav", tagged);
  uploads.push_back(d + "/sox-16k-list-behind.wav");

  for (const auto& upload : uploads) {
    const std::string dest = upload + ".out.wav";
    auto r = s.Convert(upload, dest);
    EXPECT_EQ(r.out, "OK") << upload;
    EXPECT_EQ(r.exitCode, 0) << upload;
    const auto samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest)));
    EXPECT_EQ(voicetest::RunTool("soxi", {"-r", dest}), "8000\n") << upload;
    EXPECT_EQ(voicetest::RunTool("soxi", {"-c", dest}), "1\n") << upload;
    EXPECT_EQ(voicetest::RunTool("soxi", {"-s", dest}), std::to_string(samples.size()) + "\n");
    // Half a second, the tone, half a second.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 60) << upload;
    EXPECT_NEAR(static_cast<double>(voicetest::LeadingQuiet(samples, 1500)), 4000, 30) << upload;
    EXPECT_NEAR(static_cast<double>(voicetest::TrailingQuiet(samples, 1500)), 4000, 30) << upload;
  }
}

// Whatever is left in standard input after the program ends is counted by
// wc in the same shell: nothing, when the body was read to its end.
TEST(SoundIntake, DrainsALargeRequestBody) {
  Sound s;
  const std::string upload = s.dir + "/upload.wav";
  WriteFile(upload, PcmWav(std::vector<int16_t>(8000, 5000), 8000));
  const std::string body(8 << 20, 'b');
  auto run = [&](const std::vector<std::string>& vars) {
    std::vector<std::string> env = kivotest::BaseEnvironment();
    env.insert(env.end(), vars.begin(), vars.end());
    return kivotest::RunProgram("/bin/sh", {"-c", "\"$0\"; echo \" $?\"; wc -c", s.program}, env,
                                body);
  };
  EXPECT_EQ(run({}).out, kFileMissing + " 1\n0\n");
  EXPECT_EQ(run({"file=" + upload, "dest=" + s.dir + "/a.wav"}).out, "OK 0\n0\n");
}

}  // namespace
