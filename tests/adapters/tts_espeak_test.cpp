// The espeak-ng speech adapter as voiceintake uses it: loaded through the
// platform loader, its version resource, the German voice reading Latin-1
// text exactly as espeak-ng itself reads the same text in UTF-8, plain text
// only, and no engine thread left behind after TtsClose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "testsupport.h"
#include "winlibrary.h"
#include "winmodule.h"
#include "winversion.h"

namespace {

std::string AdapterPath() { return kivotest::BinDir() + "/tts_espeak.so"; }

int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

struct Adapter {
  HMODULE module = nullptr;
  int (*init)(void) = nullptr;
  int (*close)(void) = nullptr;
  int (*output)(const char*, const char*) = nullptr;
  int (*audiotype)(void) = nullptr;

  bool Load() {
    module = LoadLibraryA(AdapterPath().c_str());
    if (!module) return false;
    init = reinterpret_cast<int (*)(void)>(GetProcAddress(module, "TtsInit"));
    close = reinterpret_cast<int (*)(void)>(GetProcAddress(module, "TtsClose"));
    output = reinterpret_cast<int (*)(const char*, const char*)>(GetProcAddress(module, "TtsOutput"));
    audiotype = reinterpret_cast<int (*)(void)>(GetProcAddress(module, "TtsAudiotype"));
    return init && close && output && audiotype;
  }
};

// The full path of a program on PATH ("" when there is none).
std::string ToolPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// espeak-ng's own rendering of a UTF-8 text: the samples of its WAV file.
std::string EspeakSamples(const std::string& utf8, const std::string& dir) {
  const std::string wav = dir + "/espeak.wav";
  auto r = kivotest::RunProgram(ToolPath("espeak-ng"), {"-v", "de", "-w", wav, utf8},
                                kivotest::BaseEnvironment());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string data = kivotest::ReadFile(wav);
  EXPECT_GT(data.size(), 44u);
  return data.size() > 44 ? data.substr(44) : "";
}

TEST(EspeakAdapter, CarriesProductVersionThree) {
  const DWORD size = GetFileVersionInfoSizeA(AdapterPath().c_str(), nullptr);
  ASSERT_GE(size, 52u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(AdapterPath().c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_EQ(info->dwProductVersionMS, 0x00030000u);
  EXPECT_EQ(info->dwFileType, 2u);
}

// espeak-ng draws on the C library's random numbers, so each text is spoken
// in a fresh child, as voiceintake speaks one text per process.
TEST(EspeakAdapter, SpeaksLatin1TextAsEspeakSpeaksUtf8) {
  if (!kivotest::HaveTool("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
  const std::string dir = kivotest::FreshDir();
  struct Case {
    const char* latin1;
    const char* utf8;
  } cases[] = {
      {"Gr\xFC\xDF" "e aus K\xF6ln, sch\xF6nen Tag noch.", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, sch\xC3\xB6nen Tag noch."},
      {"Die Nummer ist 0 2 2 1, 4 7 1 1.", "Die Nummer ist 0 2 2 1, 4 7 1 1."},
  };
  for (const auto& c : cases) {
    const std::string out = dir + "/out.raw";
    kivotest::WriteFile(out, "left over from before");
    const int status = kivotest::RunInChild([&] {
      Adapter a;
      if (!a.Load() || a.init() != 1) return 10;
      if (a.audiotype() != 0x0116) return 11;
      if (a.output(c.latin1, out.c_str()) != 1) return 12;
      a.close();
      return FreeLibrary(a.module) ? 0 : 13;
    });
    ASSERT_EQ(status, 0) << c.utf8;
    const std::string spoken = kivotest::ReadFile(out);
    EXPECT_GT(spoken.size(), 22050u) << c.utf8;  // more than half a second
    EXPECT_TRUE(spoken == EspeakSamples(c.utf8, dir)) << c.utf8;
  }
}

TEST(EspeakAdapter, LeavesNoThreadAndUnloadsWhole) {
  const std::string dir = kivotest::FreshDir();
  const int threadsBefore = CountThreads();
  Adapter a;
  ASSERT_TRUE(a.Load());
  ASSERT_EQ(a.init(), 1);
  EXPECT_EQ(a.output("Hallo Welt.", (dir + "/out.raw").c_str()), 1);
  // An output file that cannot be written.
  EXPECT_EQ(a.output("Hallo", (dir + "/missing/out.raw").c_str()), 0);
  a.close();
  EXPECT_EQ(CountThreads(), threadsBefore);
  FARPROC any = reinterpret_cast<FARPROC>(a.output);
  EXPECT_TRUE(FreeLibrary(a.module));
  EXPECT_EQ(PlatformModuleFromAddress(reinterpret_cast<void*>(any)), nullptr);
  EXPECT_EQ(CountThreads(), threadsBefore);
}

// The engine asks for no sound device: nothing appears in the home or the
// temporary folder, and the sound-server setting is as it was.
TEST(EspeakAdapter, TouchesNoSoundServer) {
  const std::string dir = kivotest::FreshDir();
  const std::string home = dir + "/home", tmp = dir + "/tmp";
  mkdir(home.c_str(), 0700);
  mkdir(tmp.c_str(), 0700);
  const int status = kivotest::RunInChild([&] {
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CONFIG_HOME");
    for (const char* server : {static_cast<const char*>(nullptr), "unix:/nonexistent/native"}) {
      if (server) setenv("PULSE_SERVER", server, 1);
      Adapter a;
      if (!a.Load() || a.init() != 1) return 10;
      if (a.output("Hallo Welt.", (dir + "/out.raw").c_str()) != 1) return 11;
      const char* now = getenv("PULSE_SERVER");
      if (server ? !now || std::string(now) != server : now != nullptr) return 12;
      a.close();
      if (!FreeLibrary(a.module)) return 13;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(kivotest::ListDir(home).empty());
  EXPECT_TRUE(kivotest::ListDir(tmp).empty());
}

// Markup and phoneme brackets are read as text: a request cannot switch the
// engine into another input mode.
TEST(EspeakAdapter, ReadsMarkupAndPhonemesAsPlainText) {
  if (!kivotest::HaveTool("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
  const std::string dir = kivotest::FreshDir();
  Adapter a;
  ASSERT_TRUE(a.Load());
  ASSERT_EQ(a.init(), 1);
  auto speak = [&](const char* text) {
    const std::string out = dir + "/out.raw";
    EXPECT_EQ(a.output(text, out.c_str()), 1);
    return kivotest::ReadFile(out);
  };
  const std::string plain = speak("Hallo");
  const std::string tagged = speak("<speak>Hallo</speak>");
  EXPECT_GT(tagged.size(), plain.size() * 2);  // the tags are spoken

  const std::string brackets = speak("[[a:]]");
  EXPECT_NE(brackets, EspeakSamples("[[a:]]", dir));  // espeak-ng's phoneme input
  EXPECT_GT(brackets.size(), speak("a").size());
  a.close();
  EXPECT_TRUE(FreeLibrary(a.module));
}

}  // namespace
