/* Fake speech adapters for the tests of the adapter loader and of
   voiceintake. One source, built in several forms (see CMakeLists.txt):
   FAKE_NO_AUDIOTYPE leaves out the export TtsAudiotype, FAKE_INIT_RESULT
   is what TtsInit returns, FAKE_PADDED writes two seconds of silence
   around one second of a loud square wave at 16 kHz.

   Every form logs what happens to it, one line each, when FAKE_TTS_LOG
   names a file: "load" and "unload" (or "unload at exit" when it was still
   loaded as the process ended), each call by name, TtsOutput with the path
   it was given and the text's bytes in hex. FAKE_TTS_OUTPUT=0 makes
   TtsOutput fail, FAKE_TTS_TYPE sets TtsAudiotype's result, FAKE_TTS_WAIT
   names a file TtsOutput waits for (at most 60 s) before it writes, and
   FAKE_TTS_SOUND names a file whose bytes TtsOutput writes as they are, in
   place of its own sound. */
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_INIT_RESULT
#define FAKE_INIT_RESULT 1
#endif

#ifdef FAKE_PADDED
static const int kPadded = 1;
#define FAKE_DEFAULT_TYPE 0x0110
#else
static const int kPadded = 0;
#define FAKE_DEFAULT_TYPE 0x0108
#endif

static int (*g_exiting)(void);

static void LogLine(const char* text) {
  const char* path = getenv("FAKE_TTS_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(text, f);
  fputc('\n', f);
  fclose(f);
}

__attribute__((constructor)) static void OnLoad(void) {
  const char* path = getenv("FAKE_TTS_LOG");
  if (!path || !*path) return;
  void* mark = dlopen(FAKE_EXITMARK_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (mark) g_exiting = (int (*)(void))dlsym(mark, "FakeTtsExiting");
  LogLine("load");
}

__attribute__((destructor)) static void OnUnload(void) {
  LogLine(g_exiting && g_exiting() ? "unload at exit" : "unload");
}

static int AudioType(void) {
  const char* type = getenv("FAKE_TTS_TYPE");
  return type && *type ? (int)strtol(type, NULL, 0) : FAKE_DEFAULT_TYPE;
}

static void PutLe16(FILE* f, unsigned v) {
  fputc((int)(v & 0xFF), f);
  fputc((int)((v >> 8) & 0xFF), f);
}

static void PutLe32(FILE* f, uint32_t v) {
  PutLe16(f, v & 0xFFFF);
  PutLe16(f, v >> 16);
}

/* count samples of a 440 Hz sine with the given amplitude at rate Hz. */
static void PutSine(FILE* f, int count, int rate, double amplitude) {
  for (int i = 0; i < count; ++i) {
    const double v = amplitude * sin(2.0 * 3.14159265358979 * 440.0 * i / rate);
    PutLe16(f, (unsigned)(int16_t)lrint(v));
  }
}

static void WaitForRelease(void) {
  const char* release = getenv("FAKE_TTS_WAIT");
  if (!release || !*release) return;
  for (int i = 0; i < 6000 && access(release, F_OK) != 0; ++i) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

EXPORT int TtsInit(void) {
  LogLine("TtsInit");
  return FAKE_INIT_RESULT;
}

EXPORT int TtsClose(void) {
  LogLine("TtsClose");
  return 1;
}

EXPORT int TtsOutput(const char* text, const char* path) {
  size_t length = strlen(text);
  char* line = malloc(strlen(path) + 3 * length + 16);
  if (!line) return 0;
  char* p = line + sprintf(line, "TtsOutput %s", path);
  for (size_t i = 0; i < length; ++i) p += sprintf(p, " %02X", (unsigned char)text[i]);
  LogLine(line);
  free(line);

  WaitForRelease();
  const char* result = getenv("FAKE_TTS_OUTPUT");
  if (result && strcmp(result, "0") == 0) return 0;
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  const int type = AudioType();
  const char* sound = getenv("FAKE_TTS_SOUND");
  if (sound && *sound) {
    FILE* in = fopen(sound, "rb");
    if (!in) {
      fclose(f);
      return 0;
    }
    char buffer[4096];
    size_t got;
    int ok = 1;
    while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) ok &= fwrite(buffer, 1, got, f) == got;
    fclose(in);
    return (fclose(f) == 0) & ok;
  }
  if (kPadded) {
    /* 2 s of silence, 1 s of a square wave at +-10000, 2 s of silence. */
    for (int i = 0; i < 2 * 16000; ++i) PutLe16(f, 0);
    for (int i = 0; i < 16000; ++i) PutLe16(f, (unsigned)(int16_t)((i / 16) % 2 ? -10000 : 10000));
    for (int i = 0; i < 2 * 16000; ++i) PutLe16(f, 0);
  } else if (type == 0) {
    /* A WAV file of one second of a sine at 16 kHz. */
    fwrite("RIFF", 1, 4, f);
    PutLe32(f, 36 + 32000);
    fwrite("WAVEfmt ", 1, 8, f);
    PutLe32(f, 16);
    PutLe16(f, 1);
    PutLe16(f, 1);
    PutLe32(f, 16000);
    PutLe32(f, 32000);
    PutLe16(f, 2);
    PutLe16(f, 16);
    fwrite("data", 1, 4, f);
    PutLe32(f, 32000);
    PutSine(f, 16000, 16000, 12000.0);
  } else {
    /* One second of a sine, as 16-bit samples at the type's rate. */
    const int rate = (type & 0xFF) * 1000;
    PutSine(f, rate, rate, 12000.0);
  }
  return fclose(f) == 0;
}

#ifndef FAKE_NO_AUDIOTYPE
EXPORT int TtsAudiotype(void) {
  LogLine("TtsAudiotype");
  return AudioType();
}
#endif
