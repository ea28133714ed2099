// The fax service's settings and what decides what it runs: its
// configuration file, the document types it takes, and the opening of a
// program of the service as code to run. What runs is decided only by the
// configuration file, never by the caller's environment, and every program
// is judged on its opened file as wintrust.h says.
#include "faxsettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "winerror.h"
#include "wineventlog.h"
#include "winshell.h"
#include "wintrust.h"

namespace {

// Writes nothing when there is no buffer; otherwise the text is cut to fit and always ends in a
// terminator, as snprintf does.
void SetReason(char* reason, size_t size, const std::string& text) {
  if (!reason || size == 0) return;
  snprintf(reason, size, "%s", text.c_str());
}

// Strips spaces, tabs and carriage returns from both ends, so a configuration file with CRLF line
// ends reads like one with LF; a string of only those characters gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A value that is a whole number from min to max and nothing else.
bool WholeNumberIn(const std::string& value, long min, long max, long* number) {
  // The value is refused when it is empty, has anything after the digits (*end != '\0', so "30s"
  // fails), or overflows a long (strtol sets errno); *number is left untouched on any refusal.
  char* end = nullptr;
  errno = 0;
  const long v = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *number = v;
  return true;
}

std::string ConfigPath() {
  char folder[MAX_PATH];
  // S_FALSE is accepted as well as S_OK; any other result gives "", which PlatformFaxReadSettings
  // treats as a failure.
  HRESULT hr = SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  if (hr != S_OK && hr != S_FALSE) return "";
  return std::string(folder) + "/" PLATFORM_FAX_CONFIG_NAME;
}

}  // namespace

int PlatformFaxOpenProgram(const char* what, const char* path, PlatformFaxProgramFailure* failure) {
  PlatformTrustRefusal refusal;
  const int fd = PlatformOpenTrusted(path, what, PLATFORM_TRUST_RUN, &refusal);
  if (fd >= 0) return fd;
  const DWORD code = GetLastError();
  // failure must not be null. reported tells the caller whether the trust check already logged the
  // refusal, so it is not logged twice.
  failure->reported = refusal.refused;
  if (refusal.refused)
    failure->why = std::string("refused: ") + refusal.why;
  else if (code == ERROR_INVALID_PARAMETER)
    failure->why = "not an absolute path";
  else if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    failure->why = "missing";
  else
    failure->why = "can't be opened (error " + std::to_string(code) + ")";
  // Puts back the open's error code after the message is built, so the caller reads the code of
  // the failed open.
  SetLastError(code);
  return -1;
}

int PlatformFaxReadSettings(PlatformFaxSettings* settings, char* reason, size_t reasonSize) {
  if (!settings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The defaults go in first, so a missing file leaves them all; after a bad line the settings
  // hold whatever earlier lines set.
  snprintf(settings->renderer, sizeof settings->renderer, "%s", PLATFORM_FAX_DEFAULT_RENDERER);
  settings->timeLimitSec = PLATFORM_FAX_DEFAULT_TIME_LIMIT;
  settings->memoryLimitMiB = PLATFORM_FAX_DEFAULT_MEMORY_LIMIT;
  settings->maxPages = PLATFORM_FAX_DEFAULT_MAX_PAGES;
  // Every failure is reported to the event log, unless the trust check
  // reported it already.
  auto fail = [&](DWORD code, const std::string& why, bool reported) {
    // Each failure path returns through this lambda, so every such return yields 0 with the reason
    // and the last error set.
    SetReason(reason, reasonSize, why);
    if (!reported) PlatformReportEvent(EVENTLOG_ERROR_TYPE, ("fax service: " + why).c_str());
    SetLastError(code);
    return 0;
  };
  const std::string path = ConfigPath();
  if (path.empty()) return fail(ERROR_PATH_NOT_FOUND, "no all-users data folder", false);
  PlatformTrustRefusal refusal;
  const int fd = PlatformOpenTrusted(path.c_str(), "fax service settings", PLATFORM_TRUST_NOFOLLOW,
                                     &refusal);
  // A refused file is not treated as missing: it fails at once, and the event is not logged again.
  if (fd < 0 && refusal.refused)
    return fail(ERROR_ACCESS_DENIED, path + " refused: " + refusal.why, true);
  // No file, or no folder for it: the defaults.
  const DWORD openError = fd < 0 ? GetLastError() : ERROR_SUCCESS;
  if (fd < 0 && openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND)
    return fail(openError, "can't open " + path + " (error " + std::to_string(openError) + ")", false);
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, n);
    close(fd);
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = Trim(text.substr(pos, end - pos));
      // For a last line with no newline, end is text.size(), so pos goes one past the end and the
      // loop stops.
      pos = end + 1;
      ++lineNo;
      // Only a line whose first non-blank character is '#' is a comment; "renderer=/x # y" keeps
      // "# y" in the value.
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      std::string name = eq == std::string::npos ? line : Trim(line.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
      const char* bad = nullptr;
      if (eq == std::string::npos) {
        bad = "not name=value";
      } else if (name == "renderer") {
        // The length check leaves room for the terminator in the fixed buffer.
        if (value.size() < sizeof settings->renderer && !value.empty() && value[0] == '/')
          snprintf(settings->renderer, sizeof settings->renderer, "%s", value.c_str());
        else
          bad = "the renderer must be an absolute path";
      } else if (name == "timelimit") {
        long v = 0;
        if (WholeNumberIn(value, 1, 3600, &v))
          settings->timeLimitSec = static_cast<int>(v);
        else
          bad = "the time limit must be 1 to 3600 seconds";
      } else if (name == "memlimit") {
        long v = 0;
        if (WholeNumberIn(value, 64, 1048576, &v))
          settings->memoryLimitMiB = static_cast<unsigned>(v);
        else
          bad = "the memory limit must be 64 to 1048576 MiB";
      } else if (name == "maxpages") {
        long v = 0;
        if (WholeNumberIn(value, 1, 100000, &v))
          settings->maxPages = static_cast<int>(v);
        else
          bad = "the most pages must be 1 to 100000";
      } else {
        bad = "unknown setting";
      }
      // The first bad line ends the read; no later line is looked at.
      if (bad)
        return fail(ERROR_INVALID_DATA, path + ": bad line " + std::to_string(lineNo) + " (" + bad + ")",
                    false);
    }
  }
  // Judged here so that a connection is refused at once; it is judged again
  // on the descriptor it runs from.
  PlatformFaxProgramFailure failure;
  // This check runs even when there is no file, so the default renderer must also pass the trust
  // check.
  const int renderer = PlatformFaxOpenProgram("fax renderer", settings->renderer, &failure);
  if (renderer < 0)
    return fail(GetLastError(), std::string("renderer ") + settings->renderer + " " + failure.why,
                failure.reported);
  close(renderer);
  return 1;
}

int PlatformFaxDocumentTypeOf(const uint8_t* head, size_t length) {
  if (!head) return PLATFORM_FAX_DOC_UNKNOWN;
  // PDF is matched by "%PDF-", PostScript by "%!", and TIFF by either byte-order mark ("II"
  // little-endian, "MM" big-endian) followed by 42; a head shorter than a mark never matches it.
  if (length >= 5 && memcmp(head, "%PDF-", 5) == 0) return PLATFORM_FAX_DOC_PDF;
  if (length >= 2 && memcmp(head, "%!", 2) == 0) return PLATFORM_FAX_DOC_POSTSCRIPT;
  if (length >= 4 && (memcmp(head, "II*\0", 4) == 0 || memcmp(head, "MM\0*", 4) == 0))
    return PLATFORM_FAX_DOC_TIFF;
  return PLATFORM_FAX_DOC_UNKNOWN;
}

const char* PlatformFaxDocumentTypeName(int type) {
  switch (type) {
    case PLATFORM_FAX_DOC_PDF: return "pdf";
    case PLATFORM_FAX_DOC_POSTSCRIPT: return "ps";
    case PLATFORM_FAX_DOC_TIFF: return "tiff";
    // A type without a name gives nullptr.
    default: return nullptr;
  }
}

int PlatformFaxDocumentTypeFromName(const char* name) {
  // The loop assumes the type values from PDF to TIFF are contiguous; a null or unknown name gives
  // PLATFORM_FAX_DOC_UNKNOWN.
  for (int t = PLATFORM_FAX_DOC_PDF; t <= PLATFORM_FAX_DOC_TIFF; ++t)
    if (name && strcmp(name, PlatformFaxDocumentTypeName(t)) == 0) return t;
  return PLATFORM_FAX_DOC_UNKNOWN;
}
