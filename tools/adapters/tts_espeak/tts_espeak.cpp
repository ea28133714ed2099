// The speech adapter on espeak-ng: speaks a Latin-1 text with the German
// voice and writes the samples, raw 16-bit mono at espeak-ng's 22050 Hz, to
// the file it is given. It runs espeak-ng in synchronous mode, so no thread
// of the engine outlives a call and the library can be unloaded at any time
// after TtsClose. The text is read as plain text only: markup and phoneme
// input are not switched on, whatever the text holds. Its voice data comes
// from the system's espeak-ng data folder only, never from one that the
// environment names.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define TTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The audio type of what TtsOutput writes: encoding 1 (16-bit linear PCM,
// mono), rate byte 22 for espeak-ng's 22050 Hz.
constexpr int kAudioType = 0x0116;
constexpr int kEngineRate = 22050;

bool g_ready = false;
FILE* g_out = nullptr;  // the file of the TtsOutput call under way
bool g_failed = false;  // a write to it failed

// Sets one environment variable (removes it for a NULL value) for the life
// of the object and then puts back what was there. The adapter runs in the
// calling program's one thread while it starts the engine.
class EnvironmentChange {
 public:
  EnvironmentChange(const char* name, const char* value) : name_(name) {
    const char* before = getenv(name);
    had_ = before != nullptr;
    if (had_) saved_ = before;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvironmentChange() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string saved_;
};

// espeak-ng takes its data folder from $ESPEAK_DATA_PATH, else from
// $HOME/espeak-ng-data, and only then its own compiled-in folder, which is
// the one the espeak-ng-data package fills. The web server hands HOME on,
// and its account may write there: broken data there crashes the engine,
// and other data speaks other words. So the engine is set up with neither
// variable and keeps its own folder; when that folder is not there, the
// adapter does not start rather than take another.
bool InitializeSystemDataPath() {
  const char* folder = nullptr;
  {
    EnvironmentChange home("HOME", nullptr);
    EnvironmentChange data("ESPEAK_DATA_PATH", nullptr);
    espeak_ng_InitializePath(nullptr);
    espeak_Info(&folder);
  }
  struct stat st;
  return folder && folder[0] == '/' && stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

// espeak-ng looks for a sound device while it sets up its output, even when
// it only hands samples back. Pointed at no sound server, that probe fails
// at once, instead of starting a sound server or leaving its folders in the
// home and temporary folders.
espeak_ng_STATUS InitializeOutputWithoutSoundServer() {
  EnvironmentChange pulse("PULSE_SERVER", "unix:/dev/null");
  return espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
}

int WriteSamples(short* samples, int count, espeak_EVENT*) {
  if (!g_out) return 1;
  if (count > 0 && fwrite(samples, sizeof(short), static_cast<size_t>(count), g_out) !=
                       static_cast<size_t>(count)) {
    g_failed = true;
    return 1;  // stops the synthesis
  }
  return 0;
}

}  // namespace

// Starts the engine with the German voice. Non-zero when it is ready.
TTS_EXPORT int TtsInit(void) {
  if (g_ready) return 1;
  if (!InitializeSystemDataPath()) return 0;
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) return 0;
  if (InitializeOutputWithoutSoundServer() != ENS_OK || espeak_ng_GetSampleRate() != kEngineRate ||
      espeak_ng_SetVoiceByName("de") != ENS_OK) {
    espeak_ng_Terminate();
    return 0;
  }
  espeak_SetSynthCallback(WriteSamples);
  g_ready = true;
  return 1;
}

// Stops the engine and frees what it holds.
TTS_EXPORT int TtsClose(void) {
  if (!g_ready) return 0;
  espeak_ng_Terminate();
  g_ready = false;
  return 1;
}

// Speaks text (Latin-1, NUL-terminated) into path, which is replaced.
// Non-zero when every sample reached the file.
TTS_EXPORT int TtsOutput(const char* text, const char* path) {
  if (!g_ready || !text || !path) return 0;
  g_out = fopen(path, "wb");
  if (!g_out) return 0;
  g_failed = false;
  // The German voice reads 8-bit text as ISO 8859-1. The pause at the end
  // makes the last word end as it does in a sentence, not cut short.
  espeak_ng_STATUS status =
      espeak_ng_Synthesize(text, strlen(text) + 1, 0, POS_CHARACTER, 0,
                           espeakCHARS_8BIT | espeakENDPAUSE, nullptr, nullptr);
  if (status == ENS_OK) status = espeak_ng_Synchronize();
  const bool written = fflush(g_out) == 0 && !ferror(g_out);
  const bool closed = fclose(g_out) == 0;
  g_out = nullptr;
  return status == ENS_OK && !g_failed && written && closed ? 1 : 0;
}

// The audio type of the files TtsOutput writes.
TTS_EXPORT int TtsAudiotype(void) { return kAudioType; }
