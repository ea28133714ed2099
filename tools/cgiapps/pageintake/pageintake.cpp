// pageintake: the web server starts it once per fax upload. It hands the
// uploaded document to the fax service, waits for the rendered TIFF at
// `dest`, removes the outputs an earlier upload left beside it, converts the
// new fax into the SFF, PDF, TIFF and PNG outputs and answers with a
// redirect, the success page or the German error page. The exit code is
// always 0; the answer alone tells the client what happened, and the event
// log tells the administrator why a request failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datetime.h"
#include "faxoutputs.h"
#include "fileutil.h"
#include "winenv.h"
#include "winerror.h"
#include "wineventlog.h"
#include "winfax.h"
#include "winfile.h"
#include "winoutput.h"
#include "winprocess.h"
#include "wintime.h"

int CgiWriteErrorPage(const char* message);
int FaxRenderDocument(const char* destPath, const char* documentPath);

namespace {

constexpr ULONGLONG kReadyTimeoutMs = 60000;
// A file at dest older than this before the poll began is a leftover.
constexpr int32_t kFreshnessSlackSec = 2;

// Answer lines go out with CR LF; the caller's texts are never a format.
void PutLine(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputs("\r\n", stdout);
}

// The request body is not used, but the web server expects it read.
void DrainInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!in) return;
  char scratch[4096];
  DWORD got = 0;
  while (ReadFile(in, scratch, sizeof scratch, &got, nullptr) && got > 0) {
  }
}

// A request variable of any length ("" when unset).
std::string GetWholeVariable(const char* name) {
  char small[MAX_PATH];
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n < sizeof small) return std::string(small, n);
  std::string value(n, '\0');
  DWORD m = GetEnvironmentVariableA(name, value.data(), n);
  if (m >= n) return "";  // changed under us; cannot happen in one process
  value.resize(m);
  return value;
}

// A path variable in its 260-byte buffer; one that does not fit counts as
// missing, like an unset or empty one.
bool GetPathVariable(const char* name, char* buffer) {
  DWORD n = GetEnvironmentVariableA(name, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Control bytes, space and DEL would split or bend the location header.
std::string PercentEncodeControls(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file at dest before the job was handed on, if any. However fresh it
// is, it is not the job's result: a quick re-upload to the same dest would
// otherwise be answered with the document before it.
struct EarlierFile {
  bool present;
  PlatformFileIdentity identity;
};

EarlierFile NoteEarlierFile(const char* dest) {
  EarlierFile earlier{};
  earlier.present = PlatformGetFileIdentityByName(dest, &earlier.identity) != FALSE;
  return earlier;
}

// Whether the file at dest is the job's result: finished (it opens without
// sharing, which fails while a writer holds it), not the earlier file, and
// written after the poll began (with 2 s of slack). Both are judged on the
// one opened file, so a swap in between cannot mix two files' answers.
bool IsRenderedFile(const char* dest, const EarlierFile& earlier, int64_t start) {
  if (!FileExists(dest)) return false;
  HANDLE file = CreateFileA(dest, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME written;
  PlatformFileIdentity identity;
  const bool known = GetFileTime(file, nullptr, nullptr, &written) &&
                     PlatformGetFileIdentity(file, &identity);
  CloseHandle(file);
  if (!known) return false;
  if (earlier.present && PlatformSameFileIdentity(identity, earlier.identity)) return false;
  return FileTimeToSeconds(written) >= start - kFreshnessSlackSec;
}

// Waits up to 60 s, testing once a second, for the job's result at dest.
bool WaitForRenderedFile(const char* dest, const EarlierFile& earlier) {
  const ULONGLONG deadline = GetTickCount64() + kReadyTimeoutMs;
  const int64_t start = TimeNow();
  for (;;) {
    if (IsRenderedFile(dest, earlier, start)) return true;
    if (GetTickCount64() > deadline) return false;
    Sleep(1000);
  }
}

void WriteSuccessPage() {
  PutLine("status: 200 OK");
  PutLine("content-type: text/html");
  PutLine("");
  PutLine("<center>");
  PutLine("<h4>Upload erfolgreich</h4>");
  PutLine("<a href='javascript:history.back();'>Zur\xFC" "ck</a>");
  PutLine("</center>");
  fflush(stdout);
}

void WriteRedirect(const std::string& redir, const std::string& query, int pages) {
  const std::string extended = query + "&pages=" + std::to_string(pages);
  PutLine("status: 302 Found");
  PutLine("location: " + PercentEncodeControls(redir) + "?" + PercentEncodeControls(extended));
  PutLine("");
  fflush(stdout);
}

// The outputs in the order their failures are answered: SFF, PDF, PNG, TIFF.
struct OutputKind {
  int bit;
  const char* extension;
  const char* message;
};
constexpr OutputKind kOutputKinds[] = {
    {FAX_OUTPUT_SFF, ".sff", "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"},
    {FAX_OUTPUT_PDF, ".pdf", "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"},
    {FAX_OUTPUT_PNG, ".png", "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"},
    {FAX_OUTPUT_TIFF, ".tif", "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler"},
};

// The answer of the first output missing; NULL when all four were written.
// *why lists every one missing.
const char* MissingOutputMessage(int written, const char* dest, std::string* why) {
  const char* message = nullptr;
  *why = std::string("the fax outputs of ") + dest + " are not all written, missing:";
  for (const OutputKind& kind : kOutputKinds) {
    if (written & kind.bit) continue;
    if (!message) message = kind.message;
    *why += std::string(" ") + kind.extension;
  }
  *why += " (the text log tells why)";
  return message;
}

// The error answer, with why for the event log.
void Fail(const char* message, const std::string& why) {
  PlatformReportReason(why.c_str());
  CgiWriteErrorPage(message);
}

// The error answer, with why and the system's text of the last error.
void FailWithLastError(const char* message, const std::string& why) {
  PlatformReportReasonWithError(why.c_str(), GetLastError());
  CgiWriteErrorPage(message);
}

}  // namespace

int CgiWriteErrorPage(const char* message) {
  PutLine("status: 500 Internal Server Error");
  PutLine("content-type: text/html");
  PutLine("");
  PutLine("<center>");
  PutLine(std::string("<h4>") + (message ? message : "") + "</h4>");
  PutLine("<a href='javascript:history.back();'>Zur\xFC" "ck</a>");
  PutLine("</center>");
  return fflush(stdout);
}

int FaxRenderDocument(const char* destPath, const char* documentPath) {
  HANDLE server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) {
    FailWithLastError("Verbindung zu Faxdienst fehlgeschlagen", "no connection to the fax service");
    return 0;
  }
  PFAX_JOB_PARAMA job = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  int result = 0;
  if (!FaxCompleteJobParamsA(&job, &cover)) {
    FailWithLastError("Faxparameterabfrage fehlgeschlagen", "the fax service gave no job defaults");
  } else {
    job->RecipientNumber = destPath;
    job->ScheduleAction = JSA_NOW;
    DWORD jobId = 0;
    if (FaxSendDocumentA(server, documentPath, job, nullptr, &jobId)) {
      result = 1;
    } else if (GetLastError() == ERROR_INVALID_DATA) {
      Fail("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein "
           "geeignetes Programm installiert",
           std::string("the fax service renders no document of the type of ") + documentPath);
    } else {
      FailWithLastError("Faxumwandlung fehlgeschlagen", std::string("the fax service did not render ") +
                                                            documentPath + " into " + destPath);
    }
  }
  if (job) FaxFreeBuffer(job);
  if (cover) FaxFreeBuffer(cover);
  FaxClose(server);
  return result;
}

int main(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  PlatformOpenStandardStreams();
  PlatformIgnoreFileSizeSignal();
  DrainInput();

  const std::string query = GetWholeVariable("query_string");
  const std::string redir = GetWholeVariable("redir");
  char file[MAX_PATH];
  char dest[MAX_PATH];
  if (!GetPathVariable("file", file)) {
    Fail("Systemfehler: Parameter 'file' fehlt",
         "no upload: the request variable file is missing, empty or longer than 259 bytes");
    return 0;
  }
  if (!GetPathVariable("dest", dest)) {
    Fail("Systemfehler: Parameter 'dest' fehlt",
         "no destination: the request variable dest is missing, empty or longer than 259 bytes");
    return 0;
  }

  const EarlierFile earlier = NoteEarlierFile(dest);
  if (!FaxRenderDocument(dest, file)) return 0;
  if (!WaitForRenderedFile(dest, earlier)) {
    Fail("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten",
         std::string("the fax service delivered, but no rendered file turned up at ") + dest +
             " within 60 s");
    return 0;
  }

  // The new fax is there: the earlier upload's outputs go at once, and the
  // new ones are named only when all are whole.
  FaxRemoveOutputs(dest);
  int pages = 0;
  const int written = FaxWriteOutputs(dest, dest, &pages);
  if (written < 0) {
    Fail("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler",
         std::string("the rendered file ") + dest +
             " cannot be read as a TIFF with pages (the text log tells why)");
    return 0;
  }
  std::string why;
  if (const char* message = MissingOutputMessage(written, dest, &why)) {
    Fail(message, why);
    return 0;
  }

  if (!redir.empty())
    WriteRedirect(redir, query, pages);
  else
    WriteSuccessPage();
  return 0;
}
