// voiceintake: the web server starts it once per request to turn a text into
// a spoken prompt. The outside speech adapter named in the profile speaks the
// text into a temporary "VM_" file; the silence at both ends is cut and the
// sound stored as 16-bit PCM, mono, 8 kHz at the destination (a WAV file when
// its extension is "wav"). The temporary file lives in a folder of the run,
// removed on every path, and by a later run when this one is killed. The
// one answer on standard output, without a line break, is "OK", a German
// error text, an English "TTS error" text of the adapter loader, or nothing
// when the adapter refuses to start.
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "charset.h"
#include "fileutil.h"
#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "sysutil.h"
#include "winenv.h"
#include "winfile.h"
#include "winlibrary.h"
#include "winoutput.h"
#include "winrunfolder.h"

namespace {

constexpr uint32_t kPathSize = 260;
constexpr uint32_t kTextSize = 4096;
constexpr char kRunFolderPrefix[] = "voicejob-";

// The four exports of the speech adapter.
typedef int (*TtsInitFn)(void);
typedef int (*TtsCloseFn)(void);
typedef int (*TtsOutputFn)(const char* text, const char* path);
typedef int (*TtsAudiotypeFn)(void);

// Slots of the bound exports; each is cast to its own type where it is
// called.
FARPROC g_ttsInit;
FARPROC g_ttsClose;
FARPROC g_ttsOutput;
FARPROC g_ttsAudiotype;

// The adapter's exports in the order they are bound, each with its slot.
struct TtsBinding {
  const char* name;
  FARPROC* slot;
};
const TtsBinding kTtsBindings[] = {
    {"TtsInit", &g_ttsInit},           {"TtsClose", &g_ttsClose}, {"TtsOutput", &g_ttsOutput},
    {"TtsAudiotype", &g_ttsAudiotype}, {nullptr, nullptr},
};

HMODULE g_ttsModule;         // NULL while no adapter is loaded
char g_ttsError[kPathSize];  // why the last load failed; "" when TtsInit refused

// Product version 3.0 in the high half of a version resource.
constexpr uint32_t kLowestAdapterVersion = 0x00030000u;

void ClearTtsSlots() {
  for (const TtsBinding* b = kTtsBindings; b->name; ++b) *b->slot = nullptr;
}

// Reads standard input to its end and drops it, so the web server never
// blocks on a request body nobody reads.
void DrainInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
}

}  // namespace

// Loads, binds and starts the speech adapter of the profile. Non-zero when it
// is ready; 0 with the reason in g_ttsError otherwise (empty when the
// adapter's own TtsInit refused).
int TtsAdapterLoad() {
  if (g_ttsModule) return 1;
  ClearTtsSlots();

  // The adapter runs in this process: only a profile that no other account
  // could have written or put in place may name it.
  char path[kPathSize];
  ProfileReadTrustedPath("tts", "dll", path, sizeof path);
  if (!path[0]) {
    StrCopy(g_ttsError, "TTS error: adapter not specified in config file", sizeof g_ttsError);
    return 0;
  }
  if (!FileExists(path)) {
    StrCopy(g_ttsError, "TTS error: adapter '", sizeof g_ttsError);
    StrCat(g_ttsError, path, sizeof g_ttsError);
    StrCat(g_ttsError, "' not found", sizeof g_ttsError);
    return 0;
  }
  uint32_t productVersion = 0;
  if (SysGetFileVersion(path, nullptr, &productVersion) && productVersion < kLowestAdapterVersion) {
    StrCopy(g_ttsError, "TTS error: conflicting product and adapter versions", sizeof g_ttsError);
    return 0;
  }
  // The platform loads only a file that no other account could have put
  // there; anything else is refused here like a file that does not load.
  g_ttsModule = LoadLibraryA(path);
  if (!g_ttsModule) {
    StrCopy(g_ttsError, "TTS error loading adapter", sizeof g_ttsError);
    return 0;
  }
  for (const TtsBinding* b = kTtsBindings; b->name; ++b) {
    *b->slot = GetProcAddress(g_ttsModule, b->name);
    if (!*b->slot) {
      StrCopy(g_ttsError, "TTS error: function not found, incompatible adapter", sizeof g_ttsError);
      // Forgotten, not unloaded: none of its code has run, and the process
      // ends right after this answer.
      g_ttsModule = nullptr;
      ClearTtsSlots();
      return 0;
    }
  }
  return reinterpret_cast<TtsInitFn>(g_ttsInit)();
}

// Writes text to standard output as it is; returns the characters written,
// or a negative value when the write fails.
int PrintText(const char* text) {
  if (fputs(text, stdout) < 0) return -1;
  return static_cast<int>(strlen(text));
}

namespace {

// The adapter speaks text into the recording, which is cut and stored at
// dest; the answer.
const char* SpeakAndStore(const char* text, const char* recording, const char* dest) {
  if (!reinterpret_cast<TtsOutputFn>(g_ttsOutput)(text, recording))
    return "Fehler beim Erzeugen der Sprachausgabe";
  const int reported = reinterpret_cast<TtsAudiotypeFn>(g_ttsAudiotype)();
  const AudioType type = static_cast<AudioType>(reported & 0xFFFF);
  AudioClipSilence(recording, type, 200);
  if (!AudioConvertFile(dest, 0x0108, recording, type))
    return "Fehler beim Konvertieren der TTS-Ausgabe";
  return "OK";
}

// Handles one request up to its answer, which it returns; main closes and
// unloads the adapter afterwards, whatever the answer.
const char* HandleRequest() {
  static char dest[kPathSize];
  static char text[kTextSize];
  static char configName[kPathSize];
  static char runFolder[kPathSize];
  static char tempPath[kPathSize];
  dest[0] = '\0';
  DrainInput();

  const DWORD textLength = GetEnvironmentVariableA("text", text, sizeof text);
  if (textLength == 0) return "Parameter 'text' fehlt";
  if (textLength > kTextSize) return "Text zu lang";
  // The profile is found by its fixed search only; a request never names it.
  if (GetEnvironmentVariableA("KXP_FILENAME", configName, sizeof configName) == 0)
    return "Parameter 'KXP_FILENAME' fehlt";
  // A destination too long for its buffer stays empty, and the conversion
  // into it fails.
  if (GetEnvironmentVariableA("dest", dest, sizeof dest) == 0) return "Parameter 'dest' fehlt";

  // Silent for the rest of the process, and every process that starts to log
  // while this one runs stays silent too.
  LogSetMode(LOG_MODE_OFF);

  if (!TtsAdapterLoad()) return g_ttsError;
  StrUtf8ToLatin1(text);

  // The adapter speaks into a named file, which a kill would leave behind.
  // It lives in a folder of this run, locked while the run lives, and the
  // next run removes every such folder no process holds any more.
  runFolder[0] = '\0';
  tempPath[0] = '\0';
  int runLock = -1;
  if (!PlatformRunFolderMake(kRunFolderPrefix, runFolder, sizeof runFolder, &runLock))
    return "Fehler beim Erzeugen der Sprachausgabe";
  const char* answer = GetTempFileNameA(runFolder, "VM_", 0, tempPath) == 0
                           ? "Fehler beim Erzeugen der Sprachausgabe"
                           : SpeakAndStore(text, tempPath, dest);
  // The recording goes whatever the answer: one kept per failed request
  // would fill the temporary folder until every request fails.
  PlatformRunFolderRemove(runFolder, runLock);
  return answer;
}

}  // namespace

int main() {
  PlatformIgnoreFileSizeSignal();
  PrintText(HandleRequest());
  if (g_ttsClose) reinterpret_cast<TtsCloseFn>(g_ttsClose)();
  if (g_ttsModule) FreeLibrary(g_ttsModule);
  fflush(stdout);
  return 0;
}
