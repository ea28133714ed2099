// soundintake: the web server starts it once per request after a user has
// uploaded a WAV file. The file is converted to 16-bit PCM, mono, 8 kHz at
// the destination (a WAV file when its extension is "wav", else raw samples)
// and the silence at both ends is cut. The answer on standard output is "OK"
// or a German error text; the exit code tells the same: 0 done, 1 no
// `file`, 2 no `dest`, 3 the conversion failed.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "audio.h"
#include "winenv.h"
#include "winfile.h"
#include "winoutput.h"

namespace {

constexpr uint32_t kPathSize = 260;
constexpr AudioType kStoredType = 0x0108;  // 16-bit PCM, mono, 8 kHz
constexpr int16_t kClipThreshold = 1500;

// Reads standard input to its end and drops it, so the web server never
// blocks on a request body nobody reads.
void DrainInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
}

// Only a regular file is read: a FIFO or a device in the upload's place
// would hold the conversion forever or feed it without end.
bool IsRegularFile(const char* path) {
  std::error_code ec;
  return path[0] && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

int main() {
  PlatformIgnoreFileSizeSignal();
  static char file[kPathSize];
  static char dest[kPathSize];
  file[0] = '\0';
  dest[0] = '\0';
  DrainInput();

  if (GetEnvironmentVariableA("file", file, sizeof file) == 0) {
    fputs("Systemfehler: Parameter 'file' fehlt\r\n", stdout);
    fflush(stdout);
    return 1;
  }
  if (GetEnvironmentVariableA("dest", dest, sizeof dest) == 0) {
    fputs("Systemfehler: Parameter 'dest' fehlt\r\n", stdout);
    fflush(stdout);
    return 2;
  }
  // The upload is read through its WAV header, whatever its name says. The
  // silence at both ends is cut as the converted sound is written, so the
  // sound is never stored whole, neither in memory nor in a temporary file.
  const bool converted = IsRegularFile(file) &&
                         AudioConvertFileClipped(dest, kStoredType, file, 0, kClipThreshold);
  if (!converted) {
    fputs("Konvertierungs- oder Formatfehler\r\n", stdout);
    fflush(stdout);
    return 3;
  }
  fputs("OK", stdout);
  fflush(stdout);
  return 0;
}
