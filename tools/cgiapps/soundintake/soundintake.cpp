// soundintake: the web server starts it once per request after a user has
// uploaded a WAV file. The file is converted to 16-bit PCM, mono, 8 kHz at
// the destination (a WAV file when its extension is "wav", else raw samples)
// and the silence at both ends is cut. The answer on standard output is "OK"
// or a German error text; the exit code tells the same: 0 done, 1 no
// `file`, 2 no `dest`, 3 the conversion failed. Each failure answer goes
// with its reason to the event log, for the administrator.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "audio.h"
#include "winenv.h"
#include "wineventlog.h"
#include "winfile.h"
#include "winoutput.h"
#include "winprocess.h"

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
// would hold the conversion forever or feed it without end. Why not, in
// *why.
bool IsRegularFile(const char* path, std::string* why) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_regular_file(status)) return true;
  *why = std::string("the upload ") + path +
         (std::filesystem::exists(status) ? " is no regular file" : " is missing");
  return false;
}

// Answers a failure with its text and exit code; its reason goes to the
// event log.
int Fail(int code, const char* answer, const std::string& why) {
  PlatformReportReason(why.c_str());
  fputs(answer, stdout);
  fflush(stdout);
  return code;
}

// A request variable into its path buffer; false when it is missing or
// empty. One too long for the buffer counts as present but leaves the path
// empty, and *tooLong says so.
bool GetPathVariable(const char* name, char* path, bool* tooLong) {
  const DWORD n = GetEnvironmentVariableA(name, path, kPathSize);
  *tooLong = n >= kPathSize;
  if (*tooLong) path[0] = '\0';
  return n != 0;
}

}  // namespace

int main() {
  PlatformOpenStandardStreams();
  PlatformIgnoreFileSizeSignal();
  static char file[kPathSize];
  static char dest[kPathSize];
  file[0] = '\0';
  dest[0] = '\0';
  DrainInput();

  bool fileTooLong = false, destTooLong = false;
  if (!GetPathVariable("file", file, &fileTooLong))
    return Fail(1, "Systemfehler: Parameter 'file' fehlt\r\n",
                "no upload: the request variable file is missing or empty");
  if (!GetPathVariable("dest", dest, &destTooLong))
    return Fail(2, "Systemfehler: Parameter 'dest' fehlt\r\n",
                "no destination: the request variable dest is missing or empty");
  // The upload is read through its WAV header, whatever its name says. The
  // silence at both ends is cut as the converted sound is written, so the
  // sound is never stored whole, neither in memory nor in a temporary file.
  std::string why;
  char converterWhy[512] = "";
  bool converted = false;
  if (fileTooLong)
    why = "the upload's path is longer than 259 bytes";
  else if (destTooLong)
    why = "the destination's path is longer than 259 bytes";
  else if (IsRegularFile(file, &why))
    converted = AudioConvertFileClipped(dest, kStoredType, file, 0, kClipThreshold, converterWhy,
                                        sizeof converterWhy);
  if (!converted) {
    if (why.empty()) why = std::string("the upload is not converted: ") + converterWhy;
    return Fail(3, "Konvertierungs- oder Formatfehler\r\n", why);
  }
  fputs("OK", stdout);
  fflush(stdout);
  return 0;
}
