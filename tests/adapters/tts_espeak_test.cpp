// The espeak-ng speech adapter as voiceintake uses it: loaded through the
// platform loader, its version resource, the German voice reading Latin-1
// text exactly as espeak-ng itself reads the same text in UTF-8, plain text
// only, and no engine thread left behind after TtsClose.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../voiceintake/voicetest.h"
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
    output =
        reinterpret_cast<int (*)(const char*, const char*)>(GetProcAddress(module, "TtsOutput"));
    audiotype = reinterpret_cast<int (*)(void)>(GetProcAddress(module, "TtsAudiotype"));
    return init && close && output && audiotype;
  }
};

// espeak-ng's own rendering of a UTF-8 text: the samples of its WAV file.
std::string EspeakSamples(const std::string& utf8, const std::string& dir) {
  const std::string wav = dir + "/espeak.wav";
  auto r = kivotest::RunProgram(voicetest::ToolPath("espeak-ng"), {"-v", "de", "-w", wav, utf8},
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

// Every use of the engine runs in a child of its own, as voiceintake speaks
// one text per process: espeak-ng draws on the C library's random numbers,
// and it leaves a few buffers behind when it is unloaded, which a child that
// ends without exit handlers does not count as lost.
TEST(EspeakAdapter, SpeaksLatin1TextAsEspeakSpeaksUtf8) {
  if (!kivotest::HaveTool("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
  const std::string dir = kivotest::FreshDir();
  struct Case {
    const char* latin1;
    const char* utf8;
  } cases[] = {
      {"Gr\xFC\xDF"
       "e aus K\xF6ln, sch\xF6nen Tag noch.",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, sch\xC3\xB6nen Tag noch."},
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
  const int status = kivotest::RunInChild([&] {
    const int threadsBefore = CountThreads();
    Adapter a;
    if (!a.Load() || a.init() != 1) return 10;
    if (a.output("Hallo Welt.", (dir + "/out.raw").c_str()) != 1) return 11;
    // An output file that cannot be written.
    if (a.output("Hallo", (dir + "/missing/out.raw").c_str()) != 0) return 12;
    a.close();
    if (CountThreads() != threadsBefore) return 13;
    FARPROC any = reinterpret_cast<FARPROC>(a.output);
    if (!FreeLibrary(a.module)) return 14;
    if (PlatformModuleFromAddress(reinterpret_cast<void*>(any)) != nullptr) return 15;
    return CountThreads() == threadsBefore ? 0 : 16;
  });
  EXPECT_EQ(status, 0);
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
  const std::vector<std::string> texts = {"Hallo", "<speak>Hallo</speak>", "[[a:]]", "a"};
  const int status = kivotest::RunInChild([&] {
    Adapter a;
    if (!a.Load() || a.init() != 1) return 10;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (a.output(texts[i].c_str(), (dir + "/" + std::to_string(i)).c_str()) != 1) return 11;
    }
    a.close();
    return FreeLibrary(a.module) ? 0 : 12;
  });
  ASSERT_EQ(status, 0);
  auto spoken = [&](size_t i) { return kivotest::ReadFile(dir + "/" + std::to_string(i)); };
  EXPECT_GT(spoken(1).size(), spoken(0).size() * 2);   // the tags are spoken
  EXPECT_NE(spoken(2), EspeakSamples("[[a:]]", dir));  // espeak-ng's phoneme input
  EXPECT_GT(spoken(2).size(), spoken(3).size());
}

}  // namespace
