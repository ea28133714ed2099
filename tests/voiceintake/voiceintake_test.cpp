// voiceintake run as the web server runs it: a copy of the program with its
// profile beside it, an explicit environment, a request body on standard
// input, the answer compared byte for byte. Fake adapters log what is done
// to them, so every answer is checked together with the adapter calls, what
// was closed and unloaded, and what stayed in the temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "testsupport.h"
#include "voicetest.h"

namespace {

using kivotest::ReadFile;
using kivotest::WriteFile;

std::string Fake(const std::string& name) { return kivotest::TestBinDir() + "/" + name + ".so"; }

std::string TtsProfile(const std::string& adapter) { return "[tts]\r\ndll=" + adapter + "\r\n"; }

// One installation: the program copied into a folder of its own with the
// profile beside it, a temporary folder of its own and the adapter's log.
struct Voice {
  std::string dir, program, tmp, calls, profile;

  explicit Voice(const std::string& profileText) {
    dir = kivotest::FreshDir();
    program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
    profile = dir + "/kivo.kxp";
    WriteFile(profile, profileText);
    chmod(profile.c_str(), 0644);  // as an administrator gives it, whatever the umask
    tmp = dir + "/tmp";
    mkdir(tmp.c_str(), 0700);
    calls = dir + "/calls.log";
  }

  // The environment of one request; vars are NAME=VALUE entries added to
  // the isolation settings (replacing one of the same name), with TMPDIR
  // pointing to this installation's folder.
  std::vector<std::string> Environment(const std::vector<std::string>& vars) const {
    std::vector<std::string> given = {"TMPDIR=" + tmp, "FAKE_TTS_LOG=" + calls};
    given.insert(given.end(), vars.begin(), vars.end());
    std::vector<std::string> env;
    for (const auto& e : kivotest::BaseEnvironment()) {
      const std::string name = e.substr(0, e.find('=') + 1);
      if (std::none_of(given.begin(), given.end(),
                       [&](const std::string& g) { return g.rfind(name, 0) == 0; }))
        env.push_back(e);
    }
    env.insert(env.end(), given.begin(), given.end());
    return env;
  }

  // Runs one request.
  kivotest::ProgramResult Run(const std::vector<std::string>& vars, const std::string& body = "") {
    return kivotest::RunProgram(program, {}, Environment(vars), body);
  }

  // Runs one request as account uid, whose temporary folder this
  // installation's becomes.
  kivotest::ProgramResult RunAs(unsigned uid, const std::vector<std::string>& vars) {
    EXPECT_EQ(chown(tmp.c_str(), uid, uid), 0);
    return kivotest::RunProgram("/usr/bin/setpriv", processtest::AsAccount(uid, program, {}),
                                Environment(vars));
  }

  // The adapter's log with each TtsOutput line shortened to its name.
  std::string Calls() const {
    std::string log = ReadFile(calls), out;
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      if (line.rfind("TtsOutput ", 0) == 0) line = "TtsOutput";
      out += line + "\n";
      at = end + 1;
    }
    return out;
  }

  // The TtsOutput line: the path and the text bytes as hex.
  std::string OutputLine() const {
    const std::string log = ReadFile(calls);
    const size_t at = log.find("TtsOutput ");
    if (at == std::string::npos) return "";
    return log.substr(at + 10, log.find('\n', at) - at - 10);
  }

  std::vector<std::string> TempFiles() const { return kivotest::ListDir(tmp); }
};

const std::string kFullRun = "load\nTtsInit\nTtsOutput\nTtsAudiotype\nTtsClose\nunload\n";

// ---------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------

TEST(VoiceIntake, ParameterAnswersComeBeforeAnyAdapterWork) {
  const std::string text4096(4096, 'a');
  struct Case {
    std::vector<std::string> vars;
    std::string answer;
  } cases[] = {
      {{"KXP_FILENAME=x", "dest=/nowhere/a.wav"}, "Parameter 'text' fehlt"},
      {{"text=", "KXP_FILENAME=x", "dest=/nowhere/a.wav"}, "Parameter 'text' fehlt"},
      {{"text=" + text4096, "KXP_FILENAME=x", "dest=/nowhere/a.wav"}, "Text zu lang"},
      {{"text=Hallo", "dest=/nowhere/a.wav"}, "Parameter 'KXP_FILENAME' fehlt"},
      {{"text=Hallo", "KXP_FILENAME=", "dest=/nowhere/a.wav"}, "Parameter 'KXP_FILENAME' fehlt"},
      {{"text=Hallo", "KXP_FILENAME=x"}, "Parameter 'dest' fehlt"},
      {{"text=Hallo", "KXP_FILENAME=x", "dest="}, "Parameter 'dest' fehlt"},
  };
  for (const auto& c : cases) {
    Voice v(TtsProfile(Fake("fake_tts")));
    auto r = v.Run(c.vars);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(v.Calls(), "") << c.answer;
    EXPECT_TRUE(v.TempFiles().empty()) << c.answer;
    // The profile is not even read.
    EXPECT_EQ(ReadFile(v.profile), TtsProfile(Fake("fake_tts"))) << c.answer;
  }
}

TEST(VoiceIntake, LoaderAnswersAndWhatIsClosedAndUnloaded) {
  const std::string dir = kivotest::FreshDir();
  const std::string groupWritable = dir + "/group.so";
  WriteFile(groupWritable, ReadFile(Fake("fake_tts")));
  chmod(groupWritable.c_str(), 0775);
  // The configured name is used as it is: a ".dll" is not turned into ".so".
  const std::string dllName = dir + "/adapter.dll";
  WriteFile(dir + "/adapter.so", ReadFile(Fake("fake_tts")));
  const std::string longName = dir + "/" + std::string(250 - dir.size() - 4, 'n') + ".so";
  const std::string longAnswer = ("TTS error: adapter '" + longName + "' not found").substr(0, 259);

  struct Case {
    std::string profile;
    std::string answer;
    std::string calls;
  } cases[] = {
      {"[main]\r\nname=x\r\n", "TTS error: adapter not specified in config file", ""},
      {TtsProfile(""), "TTS error: adapter not specified in config file", ""},
      {TtsProfile(dir + "/missing.so"), "TTS error: adapter '" + dir + "/missing.so' not found",
       ""},
      {TtsProfile(dllName), "TTS error: adapter '" + dllName + "' not found", ""},
      {TtsProfile(longName), longAnswer, ""},
      {TtsProfile(Fake("fake_tts_v29")), "TTS error: conflicting product and adapter versions", ""},
      {TtsProfile(groupWritable), "TTS error loading adapter", ""},
      {TtsProfile(dir), "TTS error loading adapter", ""},
      {TtsProfile(Fake("fake_tts_noaudiotype")),
       "TTS error: function not found, incompatible adapter", "load\nunload at exit\n"},
      {TtsProfile(Fake("fake_tts_initfail")), "", "load\nTtsInit\nTtsClose\nunload\n"},
      {TtsProfile(Fake("fake_tts_noversion")), "OK", kFullRun},
      {TtsProfile(Fake("fake_tts")), "OK", kFullRun},
  };
  for (const auto& c : cases) {
    Voice v(c.profile);
    const std::string dest = v.dir + "/prompt.wav";
    auto r = v.Run({"text=Hallo", "KXP_FILENAME=whatever.kxp", "dest=" + dest});
    EXPECT_EQ(r.exitCode, 0) << c.profile;
    EXPECT_EQ(r.out, c.answer) << c.profile;
    EXPECT_EQ(v.Calls(), c.calls) << c.profile;
    EXPECT_EQ(kivotest::PathExists(dest), c.answer == "OK") << c.profile;
    EXPECT_TRUE(v.TempFiles().empty()) << c.profile;
  }
}

// Whatever the answer, the recording the adapter spoke into is gone from the
// temporary folder: one left behind per failed request would fill it until
// every request fails.
TEST(VoiceIntake, RunAnswersLeaveNoRecordingBehind) {
  struct Case {
    std::vector<std::string> vars;
    std::string dest;  // below the installation's folder
    std::string answer;
    std::string calls;
  } cases[] = {
      {{}, "prompt.raw", "OK", kFullRun},
      {{"FAKE_TTS_OUTPUT=0"},
       "prompt.raw",
       "Fehler beim Erzeugen der Sprachausgabe",
       "load\nTtsInit\nTtsOutput\nTtsClose\nunload\n"},
      // An adapter output of a type that has no reader cannot be converted.
      {{"FAKE_TTS_TYPE=0x0708"}, "prompt.raw", "Fehler beim Konvertieren der TTS-Ausgabe", kFullRun},
      // No rate: nothing to convert from.
      {{"FAKE_TTS_TYPE=0x0100"}, "prompt.raw", "Fehler beim Konvertieren der TTS-Ausgabe", kFullRun},
      // A destination that cannot be written.
      {{}, "missing/prompt.raw", "Fehler beim Konvertieren der TTS-Ausgabe", kFullRun},
      // A destination too long for its buffer leaves it empty.
      {{}, std::string(300, 'd') + ".raw", "Fehler beim Konvertieren der TTS-Ausgabe", kFullRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " " + c.dest.substr(0, 20));
    Voice v(TtsProfile(Fake("fake_tts")));
    std::vector<std::string> vars = {"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/" + c.dest};
    vars.insert(vars.end(), c.vars.begin(), c.vars.end());
    auto r = v.Run(vars);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(v.Calls(), c.calls);
    // The adapter did speak into a "VM_" recording in a folder of the run
    // in the temporary folder.
    const std::string line = v.OutputLine();
    const std::string recording = line.substr(0, line.find(' '));
    const std::string folder = recording.substr(0, recording.rfind('/'));
    EXPECT_EQ(folder.rfind(v.tmp + "/voicejob-", 0), 0u) << line;
    EXPECT_EQ(folder.find('/', v.tmp.size() + 1), std::string::npos) << line;
    EXPECT_EQ(recording.rfind(folder + "/VM_", 0), 0u) << line;
    EXPECT_EQ(v.TempFiles(), std::vector<std::string>{});
  }
}

// A temporary folder whose path leaves no room for the run's folder, or for
// the recording's name in it: the adapter is not asked to speak, and nothing
// is left in the folder.
TEST(VoiceIntake, NoTemporaryFileMeansNoSpeech) {
  // The run's folder adds 16 characters to the temporary folder's path of
  // the given length, "/VM_" and up to 4 digits and ".tmp" 12 more; a path
  // holds 259.
  for (size_t length : {250u, 236u}) {
    Voice v(TtsProfile(Fake("fake_tts")));
    ASSERT_LT(v.tmp.size() + 2, length);
    v.tmp += "/" + std::string(length - v.tmp.size() - 1, 't');
    ASSERT_EQ(mkdir(v.tmp.c_str(), 0700), 0);
    auto r = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/a.wav"});
    EXPECT_EQ(r.exitCode, 0) << length;
    EXPECT_EQ(r.out, "Fehler beim Erzeugen der Sprachausgabe") << length;
    EXPECT_EQ(v.Calls(), "load\nTtsInit\nTtsClose\nunload\n") << length;
    EXPECT_EQ(v.TempFiles(), std::vector<std::string>{}) << length;
  }
}

// Waits until the adapter has been asked to speak `count` times in all;
// false when that takes more than 30 s.
bool WaitForSpeech(const Voice& v, size_t count) {
  for (int i = 0; i < 3000; ++i) {
    const std::string log = ReadFile(v.calls);
    size_t seen = 0;
    for (size_t at = log.find("TtsOutput "); at != std::string::npos;
         at = log.find("TtsOutput ", at + 1))
      ++seen;
    if (seen >= count) return true;
    usleep(10000);
  }
  return false;
}

// The paths of the "VM_" recordings anywhere below folder.
std::vector<std::string> Recordings(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().rfind("VM_", 0) == 0) found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Runs killed while the adapter speaks leave their recordings; the next run
// removes every one no process holds any more. The recording of a run that
// still speaks stays, and that run ends as usual.
TEST(VoiceIntake, RecordingsOfKilledRunsAreGoneAfterTheNextRun) {
  Voice v(TtsProfile(Fake("fake_tts")));
  auto start = [&](const std::string& dest, const std::string& release) {
    return kivotest::StartProgram(v.program,
                                  v.Environment({"text=Hallo", "KXP_FILENAME=x",
                                                 "dest=" + v.dir + "/" + dest,
                                                 "FAKE_TTS_WAIT=" + v.dir + "/" + release}),
                                  v.dir + "/" + dest + ".answer");
  };
  // Three at once, so that none of them starts after another was killed.
  std::vector<int> killed;
  for (const char* dest : {"a.wav", "b.wav", "c.wav"}) killed.push_back(start(dest, "never"));
  const bool allSpeaking = WaitForSpeech(v, 3);
  for (int pid : killed) {
    kill(pid, SIGKILL);
    EXPECT_EQ(kivotest::WaitProgram(pid).signal, SIGKILL);
  }
  ASSERT_TRUE(allSpeaking);
  EXPECT_EQ(Recordings(v.tmp).size(), 3u);

  const int held = start("held.wav", "release");
  const bool speaking = WaitForSpeech(v, 4);
  const std::string log = ReadFile(v.calls);
  const size_t line = log.rfind("TtsOutput ") + 10;
  const std::string heldRecording = log.substr(line, log.find(' ', line) - line);
  auto next = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/next.wav"});
  const std::vector<std::string> afterNext = Recordings(v.tmp);
  WriteFile(v.dir + "/release", "");
  const kivotest::EndedProgram heldEnd = kivotest::WaitProgram(held);
  ASSERT_TRUE(speaking);
  EXPECT_EQ(next.out, "OK");
  EXPECT_EQ(afterNext, std::vector<std::string>{heldRecording});
  EXPECT_EQ(ReadFile(v.dir + "/held.wav.answer"), "OK");
  EXPECT_EQ(heldEnd.exitCode, 0);
  EXPECT_EQ(v.TempFiles(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The text that reaches the adapter
// ---------------------------------------------------------------------------

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char h[4];
    snprintf(h, sizeof h, " %02X", c);
    out += h;
  }
  return out;
}

TEST(VoiceIntake, TextReachesTheAdapterAsLatin1) {
  struct Case {
    std::string utf8;
    std::string latin1;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xFC\xDF"
       "e"},                                             // 47 72 FC DF 65
      {"5 \xE2\x82\xAC", "5  "},                         // the euro sign is no Latin-1
      {std::string(4095, 'x'), std::string(4095, 'x')},  // the longest text
      {std::string(4093, 'x') + "\xC3\xA4", std::string(4093, 'x') + "\xE4"},
  };
  for (const auto& c : cases) {
    Voice v(TtsProfile(Fake("fake_tts")));
    auto r = v.Run({"text=" + c.utf8, "KXP_FILENAME=x", "dest=" + v.dir + "/a.wav"});
    EXPECT_EQ(r.out, "OK");
    const std::string line = v.OutputLine();
    EXPECT_EQ(line.substr(line.find(' ')), Hex(c.latin1)) << c.latin1.size();
  }
  EXPECT_EQ(Hex("Gr\xFC\xDF"
                "e"),
            " 47 72 FC DF 65");
}

// ---------------------------------------------------------------------------
// The stored sound
// ---------------------------------------------------------------------------

TEST(VoiceIntake, StoresWavOrRawByTheDestinationsExtension) {
  Voice v(TtsProfile(Fake("fake_tts")));
  const std::vector<std::string> base = {"text=Hallo", "KXP_FILENAME=x"};
  auto run = [&](const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> vars = base;
    vars.push_back("dest=" + v.dir + "/" + name);
    vars.insert(vars.end(), extra.begin(), extra.end());
    EXPECT_EQ(v.Run(vars).out, "OK") << name;
    return ReadFile(v.dir + "/" + name);
  };
  const std::string wav = run("a.wav");
  const std::string upper = run("b.WAV");
  const std::string raw = run("c.raw");
  const std::string none = run("noextension");
  EXPECT_EQ(voicetest::CheckStoredWav(wav), raw);
  EXPECT_EQ(upper, wav);
  EXPECT_EQ(none, raw);
  // One second at 8 kHz: the sine's first sample is quiet but within the
  // margin, the last one is dropped by the cut and one more by the
  // conversion at the same rate.
  EXPECT_EQ(raw.size(), 2u * (8000 - 2));

  // A WAV file from the adapter (one second at 16 kHz) is read through its
  // header and not cut.
  EXPECT_EQ(voicetest::CheckStoredWav(run("d.wav", {"FAKE_TTS_TYPE=0"})).size(), 2u * 7999);
}

// A link planted at the destination is replaced by the stored sound and
// never written through: its target keeps its content.
TEST(VoiceIntake, ALinkPlantedAtTheDestinationIsReplaced) {
  Voice v(TtsProfile(Fake("fake_tts")));
  const std::string victims = kivotest::FreshDir("victims");
  WriteFile(victims + "/victim", "not yours");
  ASSERT_EQ(v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/plain.wav"}).out, "OK");
  const std::string dest = v.dir + "/link.wav";
  ASSERT_EQ(symlink((victims + "/victim").c_str(), dest.c_str()), 0);
  auto r = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + dest});
  EXPECT_EQ(r.out, "OK");
  struct stat st;
  ASSERT_EQ(lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dest), ReadFile(v.dir + "/plain.wav"));
  EXPECT_EQ(ReadFile(victims + "/victim"), "not yours");
}

// The padding adapter speaks 2 s of silence, 1 s of tone and 2 s of silence
// at 16 kHz; what is stored keeps half a second on either side of the tone.
TEST(VoiceIntake, CutsTheSilenceToHalfASecondEachSide) {
  Voice v(TtsProfile(Fake("fake_tts_padded")));
  const std::string dest = v.dir + "/padded.wav";
  auto r = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + dest});
  ASSERT_EQ(r.out, "OK");
  const auto s = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest)));
  const size_t lead = voicetest::LeadingQuiet(s, 200);
  const size_t trail = voicetest::TrailingQuiet(s, 200);
  EXPECT_NEAR(static_cast<double>(lead), 4000, 2);
  EXPECT_NEAR(static_cast<double>(trail), 4000, 2);
  EXPECT_NEAR(static_cast<double>(s.size() - lead - trail), 8000, 2);
  // The quiet tone was raised to the peak of 28000.
  int peak = 0;
  for (int16_t x : s) peak = std::max(peak, std::abs(static_cast<int>(x)));
  EXPECT_EQ(peak, 28000);
}

// The recording is cut as the adapter wrote it, with the threshold 200, and
// only then raised to the peak. Its quiet samples lie on either side of that
// threshold and below the 1500 of uploaded sounds: 1 s at +-150, 1 s at
// +-700, half a second of tone at +-14000, 1 s at +-150. Cut as it came,
// half a second of the first +-150 stays before the +-700, and half a second
// of the last after the tone; the conversion at the same rate drops the last
// sample and doubles every other one.
TEST(VoiceIntake, CutsTheRecordingAtItsOwnLevelBeforeRaisingIt) {
  std::vector<int16_t> recording;
  for (const auto& [count, level] : {std::pair{8000, 150}, {8000, 700}, {4000, 14000}, {8000, 150}})
    for (int i = 0; i < count; ++i) recording.push_back(static_cast<int16_t>(i % 2 ? -level : level));
  Voice v(TtsProfile(Fake("fake_tts")));
  const std::string sound = v.dir + "/recording.raw";
  WriteFile(sound, std::string(reinterpret_cast<const char*>(recording.data()), recording.size() * 2));
  const std::string dest = v.dir + "/prompt.raw";
  auto r = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + dest, "FAKE_TTS_SOUND=" + sound,
                  "FAKE_TTS_TYPE=0x0108"});
  ASSERT_EQ(r.out, "OK");
  std::vector<int16_t> expected;
  for (size_t i = 4000; i < 23998; ++i) expected.push_back(static_cast<int16_t>(2 * recording[i]));
  EXPECT_EQ(voicetest::Samples(ReadFile(dest)), expected);
}

// As the web server's account, with the installation owned by root: a
// library the account owns itself (a request could have written it there)
// is not loaded, and why is in the event log; the installation's own
// adapter speaks.
TEST(VoiceIntake, AnAdapterOfTheWebAccountIsNotLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  constexpr unsigned kWeb = 65534;
  const std::string mine = kivotest::FreshDir("web");
  // In a folder of root's, so that the library's own owner is what counts.
  const std::string own = kivotest::FreshDir("lib") + "/own.so";
  WriteFile(own, ReadFile(Fake("fake_tts")));
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  const std::string events = mine + "/events.txt";
  WriteFile(events, "");
  for (const std::string& f : {mine, own, events}) ASSERT_EQ(chown(f.c_str(), kWeb, kWeb), 0);
  struct Case {
    std::string adapter;
    std::string answer;
    std::vector<std::string> reported;
  } cases[] = {
      {own, "TTS error loading adapter",
       {"library " + own +
        " refused: owned by uid 65534, neither root nor the installation's owner (uid 0)"}},
      {kivotest::BinDir() + "/tts_espeak.so", "OK", {}},
  };
  processtest::OpenTestDirToOthers open;
  for (const Case& c : cases) {
    Voice v(TtsProfile(c.adapter));
    const std::string dest = mine + "/prompt.wav";
    unlink(dest.c_str());
    const size_t before = ReadFile(events).size();
    std::vector<std::string> vars = {"text=Hallo Welt", "KXP_FILENAME=x", "dest=" + dest,
                                     "KIVO_EVENTLOG_FILE=" + events};
    // espeak-ng leaves buffers behind when it is unloaded (see speech_test).
    if (c.answer == "OK") vars.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto r = v.RunAs(kWeb, vars);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.answer) << c.adapter;
    std::vector<std::string> reported;
    for (const auto& e : eventtest::Parse(ReadFile(events).substr(before))) {
      EXPECT_EQ(e.source, "KIVOBOX");
      reported.push_back(e.text);
    }
    EXPECT_EQ(reported, c.reported) << c.adapter;
    if (c.answer == "OK") {
      const std::vector<int16_t> samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest)));
      EXPECT_GT(samples.size(), 4000u);  // half a second and more of speech
    } else {
      EXPECT_FALSE(kivotest::PathExists(dest));
    }
  }
}

// The command that runs `command` (a program and its arguments) where no
// syslog socket answers: as it is where /dev/log is missing (a container),
// else in a mount namespace of its own with /dev/null bound over /dev/log.
std::vector<std::string> WithoutSyslog(const std::vector<std::string>& command) {
  struct stat st;
  if (lstat("/dev/log", &st) != 0) return command;
  std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                      "--", "/bin/sh", "-c",
                                      "mount --bind /dev/null /dev/log && exec \"$@\"", "sh"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

// As in a container behind a web server: no syslog socket and no
// KIVO_EVENTLOG_FILE. The answer to a refused adapter stays the loader's
// "TTS error loading adapter"; why it was refused reaches the administrator
// as the event's line on standard error, which the web server keeps as its
// error log.
TEST(VoiceIntake, WithoutSyslogTheRefusalsReasonIsOnStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as the web server's account";
  const passwd* web = getpwnam("www-data");
  if (!web) GTEST_SKIP() << "no account www-data on this machine";
  const unsigned uid = web->pw_uid;
  const std::string mine = kivotest::FreshDir("web");
  const std::string own = kivotest::FreshDir("lib") + "/own.so";
  WriteFile(own, ReadFile(Fake("fake_tts")));
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  for (const std::string& f : {mine, own}) ASSERT_EQ(chown(f.c_str(), uid, web->pw_gid), 0);
  Voice v(TtsProfile(own));
  ASSERT_EQ(chown(v.tmp.c_str(), uid, uid), 0);
  std::vector<std::string> env;
  for (const std::string& e : v.Environment({"text=Hallo", "KXP_FILENAME=x", "dest=" + mine + "/a.wav"}))
    if (e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);

  processtest::OpenTestDirToOthers open;
  std::vector<std::string> command = {"/usr/bin/setpriv"};
  for (const std::string& a : processtest::AsAccount(uid, v.program, {})) command.push_back(a);
  command = WithoutSyslog(command);
  const kivotest::ProgramResult r = kivotest::RunProgram(
      command[0], std::vector<std::string>(command.begin() + 1, command.end()), env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "TTS error loading adapter");
  bool oneLineEach = false;
  const std::vector<eventtest::Event> entries = eventtest::Parse(r.err, &oneLineEach);
  EXPECT_TRUE(oneLineEach) << r.err;
  ASSERT_EQ(entries.size(), 1u) << r.err;
  EXPECT_EQ(entries[0].source, "KIVOBOX");
  EXPECT_EQ(entries[0].type, "error");
  EXPECT_EQ(entries[0].user, "S-1-22-1-" + std::to_string(uid));
  EXPECT_EQ(entries[0].text, "library " + own + " refused: owned by uid " + std::to_string(uid) +
                                 ", neither root nor the installation's owner (uid 0)");
  EXPECT_EQ(v.Calls(), "");
}

// ---------------------------------------------------------------------------
// Other programs' logs
// ---------------------------------------------------------------------------

// While voiceintake handles a request, a program that writes its first log
// line stays silent; one started after it has ended logs again.
TEST(VoiceIntake, SilencesOtherProgramsWhileItRuns) {
  Voice v(TtsProfile(Fake("fake_tts")));
  const std::string release = v.dir + "/release";
  kivotest::ProgramResult result;
  std::thread request([&] {
    result = v.Run(
        {"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/a.wav", "FAKE_TTS_WAIT=" + release});
  });
  // The adapter is speaking once it has logged its TtsOutput call.
  bool speaking = false;
  for (int i = 0; i < 3000 && !speaking; ++i) {
    speaking = ReadFile(v.calls).find("TtsOutput") != std::string::npos;
    if (!speaking) usleep(10000);
  }
  const std::string helper = kivotest::TestBinDir() + "/logline_helper";
  auto during = kivotest::RunProgram(helper, {"line written during the request"},
                                     kivotest::BaseEnvironment());
  WriteFile(release, "");
  request.join();
  ASSERT_TRUE(speaking);
  EXPECT_EQ(result.out, "OK");
  EXPECT_EQ(during.exitCode, 0);
  auto after =
      kivotest::RunProgram(helper, {"line written after the request"}, kivotest::BaseEnvironment());
  EXPECT_EQ(after.exitCode, 0);

  const std::string log =
      ReadFile(std::string(getenv("KIVO_COMMON_APPDATA")) + "/KIVOBOX/log/logline_helper.log");
  EXPECT_EQ(log.find("line written during the request"), std::string::npos) << log;
  EXPECT_NE(log.find("line written after the request"), std::string::npos) << log;
  // voiceintake itself never logs.
  EXPECT_FALSE(kivotest::PathExists(std::string(getenv("KIVO_COMMON_APPDATA")) +
                                    "/KIVOBOX/log/voiceintake.log"));
}

// ---------------------------------------------------------------------------
// Profile and request body
// ---------------------------------------------------------------------------

TEST(VoiceIntake, ReadsTheAdapterPathFromTheProfileFoundBesideIt) {
  // A relative adapter path is taken from the base folder, and the value
  // read is written back; KXP_FILENAME names another profile, which is not
  // used.
  const std::string other = kivotest::FreshDir() + "/other.kxp";
  WriteFile(other, TtsProfile(Fake("fake_tts_initfail")));
  Voice v("[main]\r\nbasedir=" + kivotest::TestBinDir() + "/\r\n[tts]\r\ndll=fake_tts.so\r\n");
  auto r = v.Run({"text=Hallo", "KXP_FILENAME=" + other, "dest=" + v.dir + "/a.wav"});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(v.Calls(), kFullRun);
  EXPECT_EQ(ReadFile(other), TtsProfile(Fake("fake_tts_initfail")));

  // Without the key, the key is added to the profile.
  Voice empty("[main]\r\nname=box\r\n");
  r = empty.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + empty.dir + "/a.wav"});
  EXPECT_EQ(r.out, "TTS error: adapter not specified in config file");
  const std::string written = ReadFile(empty.profile);
  const size_t section = written.find("[tts]");
  ASSERT_NE(section, std::string::npos) << written;
  EXPECT_NE(written.find("dll=", section), std::string::npos) << written;
  EXPECT_NE(written.find("name=box"), std::string::npos) << written;
}

// The profile names code to load, so it counts only when no other account
// could have written it or put it in place: root's file in a folder that is
// root's, or shared with a group but sticky. Any other profile names no
// adapter, and the event log says why.
TEST(VoiceIntake, OnlyATrustedProfileNamesTheAdapter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  const std::string notSpecified = "TTS error: adapter not specified in config file";
  struct Case {
    const char* name;
    mode_t folderMode;
    unsigned profileOwner;
    mode_t profileMode;
    std::string answer;
    std::string why;  // the refusal's reason, "" for none; <dir> is the folder
  } cases[] = {
      {"root's, beside the program", 0755, 0, 0644, "OK", ""},
      {"root's, in a sticky folder of the group", 03775, 0, 0644, "OK", ""},
      {"in a folder the group may change", 02775, 0, 0644, notSpecified,
       "folder <dir>: group or others may write it and it is not sticky (mode 2775)"},
      {"of another account", 0755, 65534, 0644, notSpecified,
       "owned by uid 65534, neither root nor the installation's owner (uid 0)"},
      {"that the group may write", 0755, 0, 0664, notSpecified,
       "group or others may write it (mode 0664)"},
  };
  for (const Case& c : cases) {
    Voice v(TtsProfile(Fake("fake_tts")));
    ASSERT_EQ(chown(v.profile.c_str(), c.profileOwner, c.profileOwner), 0);
    ASSERT_EQ(chmod(v.profile.c_str(), c.profileMode), 0);
    ASSERT_EQ(chmod(v.dir.c_str(), c.folderMode), 0);
    const std::string events = v.dir + "/events.txt";
    auto r = v.Run({"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/a.wav",
                    "KIVO_EVENTLOG_FILE=" + events});
    EXPECT_EQ(r.out, c.answer) << c.name;
    EXPECT_EQ(v.Calls(), c.answer == "OK" ? kFullRun : "") << c.name;
    std::vector<std::string> reported;
    if (kivotest::PathExists(events))
      for (const auto& e : eventtest::Parse(ReadFile(events))) reported.push_back(e.text);
    std::string why = c.why;
    if (why.rfind("folder <dir>", 0) == 0) why.replace(7, 5, v.dir);
    EXPECT_EQ(reported, why.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{"profile entry [tts] dll in " +
                                                               v.profile + " refused: " + why})
        << c.name;
  }
}

// The last place searched is the temporary folder, where the first read
// creates the profile as the account that runs the request: a profile there
// never names the adapter, even one that root wrote.
TEST(VoiceIntake, AProfileInTheTemporaryFolderNeverNamesTheAdapter) {
  const std::string dir = kivotest::FreshDir();
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
  const std::string tmp = dir + "/tmp", common = dir + "/common";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(common.c_str(), 0755), 0);
  const std::string profile = tmp + "/kivo.kxp";
  WriteFile(profile, TtsProfile(Fake("fake_tts")));
  ASSERT_EQ(chmod(profile.c_str(), 0644), 0);
  const std::string calls = dir + "/calls.log", events = dir + "/events.txt";
  std::vector<std::string> env;
  for (const auto& e : kivotest::BaseEnvironment()) {
    if (e.rfind("TMPDIR=", 0) != 0 && e.rfind("KIVO_COMMON_APPDATA=", 0) != 0 &&
        e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0)
      env.push_back(e);
  }
  env.insert(env.end(), {"TMPDIR=" + tmp, "KIVO_COMMON_APPDATA=" + common, "KIVO_EVENTLOG_FILE=" + events,
                         "FAKE_TTS_LOG=" + calls, "text=Hallo", "KXP_FILENAME=x", "dest=" + dir + "/a.wav"});
  auto r = kivotest::RunProgram(program, {}, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "TTS error: adapter not specified in config file");
  EXPECT_FALSE(kivotest::PathExists(calls));  // not even loaded
  std::vector<std::string> reported;
  for (const auto& e : eventtest::Parse(ReadFile(events))) reported.push_back(e.text);
  EXPECT_EQ(reported, std::vector<std::string>{"profile entry [tts] dll in " + profile +
                                               " refused: a profile in the temporary folder never "
                                               "names what runs"});
  EXPECT_FALSE(kivotest::PathExists(dir + "/a.wav"));
}

// Whatever is left in standard input after the program ends is counted by
// wc in the same shell: nothing, when the body was read to its end.
TEST(VoiceIntake, DrainsALargeRequestBody) {
  Voice v(TtsProfile(Fake("fake_tts")));
  const std::string body(8 << 20, 'b');
  auto run = [&](const std::vector<std::string>& vars) {
    std::vector<std::string> env;
    for (const auto& e : kivotest::BaseEnvironment()) {
      if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
    }
    env.push_back("TMPDIR=" + v.tmp);
    env.insert(env.end(), vars.begin(), vars.end());
    return kivotest::RunProgram("/bin/sh", {"-c", "\"$0\"; wc -c", v.program}, env, body);
  };
  auto early = run({});
  EXPECT_EQ(early.out, "Parameter 'text' fehlt0\n");
  auto full = run({"text=Hallo", "KXP_FILENAME=x", "dest=" + v.dir + "/a.wav"});
  EXPECT_EQ(full.out, "OK0\n");
}

}  // namespace
