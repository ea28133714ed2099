// The renderer's command line and the one count-render-check pipeline that
// every render of a PDF or PostScript document takes, the render worker's
// and the PDF converter's alike. The renderer (Ghostscript, or a program
// that takes its options) is told everything through its argument vector:
// options and program text fixed here, paths only as string values or with
// their '%' doubled, so nothing of a document's name can become an option,
// a device or code. One run draws every page straight onto the fixed fax
// page at its fitted scale, turn and offset, and for a PDF counts the pages
// before it draws any.
#include "faxrenderer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "faxdelivery.h"
#include "faxjobfolder.h"
#include "faxpagecount.h"
#include "winerror.h"
#include "wintime.h"

namespace {

// ---------------------------------------------------------------------------
// The program text the renderer runs
// ---------------------------------------------------------------------------

// The fitting rule, for both document types. KivoFit takes the page's box in
// its own coordinates and the quarter turns clockwise that show it as its
// viewers do, and sets the CTM so that the page so shown, turned a quarter
// counter-clockwise when it is wider than tall, fills the fixed page one
// way, centred. The page's corner sits on a whole device pixel, and the
// halftone cells that shade its greys start at its top left corner, so a
// page that needs no scaling is drawn exactly as it would be at the origin.
constexpr char kFitProcedures[] = R"PS(
/KivoMin { 2 copy gt { exch } if pop } bind def
/KivoMax { 2 copy lt { exch } if pop } bind def
/KivoBox { 4 dict begin aload pop /d exch def /c exch def /b exch def /a exch def
  a c KivoMin b d KivoMin a c KivoMax b d KivoMax end } bind def
/KivoPhase [0 0] def
/KivoSetPhase { /.setscreenphase where { pop -1 KivoPhase aload pop .setscreenphase } if } bind def
/KivoFit {
  12 dict begin
  /q exch def /y1 exch def /x1 exch def /y0 exch def /x0 exch def
  /bw x1 x0 sub def /bh y1 y0 sub def
  q 2 mod 1 eq { /vw bh def /vh bw def } { /vw bw def /vh bh def } ifelse
  vw vh gt { /q q 3 add 4 mod def vw vh /vw exch def /vh exch def } if
  currentpagedevice /PageSize get aload pop /H exch def /W exch def
  /s W vw div H vh div KivoMin def
  W s vw mul sub 2 div H s vh mul sub 2 div
  transform round exch round exch itransform translate
  0 s vh mul transform round cvi exch round cvi exch 2 array astore
  userdict /KivoPhase 3 -1 roll put KivoSetPhase
  s s scale
  [ [1 0 0 1 0 0] [0 -1 1 0 0 bw] [-1 0 0 -1 bw bh] [0 1 -1 0 bh 0] ] q get concat
  x0 neg y0 neg translate
  end
} bind def
)PS";

// A PDF: its count goes to the answers file before any page is drawn, and
// none is drawn when there are too many. Each page's visible area is its
// CropBox within its MediaBox (the MediaBox when the CropBox is missing or
// empty), shown turned by its /Rotate, and clipped to. A page the
// interpreter cannot find is left out, which the count then tells; a page
// whose drawing fails part way is shown as far as it got, as Ghostscript
// itself does.
constexpr char kPdfProgram[] = R"PS(
/KivoVisible {
  8 dict begin
  dup /MediaBox get KivoBox /my1 exch def /mx1 exch def /my0 exch def /mx0 exch def
  /CropBox .knownget {
    KivoBox /cy1 exch def /cx1 exch def /cy0 exch def /cx0 exch def
    cx0 mx0 KivoMax cy0 my0 KivoMax cx1 mx1 KivoMin cy1 my1 KivoMin
    4 copy 3 -1 roll le 3 1 roll ge or { pop pop pop pop mx0 my0 mx1 my1 } if
  } { mx0 my0 mx1 my1 } ifelse
  end
} bind def
/KivoQuarter { 90 div cvi 4 mod dup 0 lt { 4 add } if } bind def
)PS";
constexpr char kPdfRun[] = R"PS(
KivoDocument (r) file runpdfbegin
/KivoPages pdfpagecount def
KivoAnswers (w) file dup (pages ) writestring dup KivoPages 20 string cvs writestring
dup (\n) writestring closefile
KivoMaxPages 0 gt KivoPages KivoMaxPages gt and { runpdfend quit } if
1 1 KivoPages {
  pdfgetpage dup null eq { pop } {
    /KivoPage exch def
    KivoPage newpdf_device_setup
    gsave
    KivoPage KivoVisible 4 copy
    KivoPage /Rotate .knownget { KivoQuarter } { 0 } ifelse KivoFit
    2 index sub exch 3 index sub exch rectclip
    KivoPage /Page# get PDFFile exch 1 sub { .PDFDrawPage } stopped { pop pop } if
    showpage
    grestore
  } ifelse
} for
runpdfend
)PS";

// Ghostscript takes at most about 2 KiB of program text in one -c
// argument, so the text goes in pieces, each whole procedures.
constexpr size_t kMaxPiece = 2000;
static_assert(sizeof kFitProcedures < kMaxPiece && sizeof kPdfProgram < kMaxPiece &&
              sizeof kPdfRun < kMaxPiece);

// PostScript: the page size and orientation a document asks for through
// setpagedevice are noted and kept from the device, whose page stays the
// fixed one; the Install procedure fits the page asked for onto it (its
// transformation becomes the default matrix, so it survives initgraphics),
// and BeginPage clips to it. A document's own Install and BeginPage run
// after ours. An orientation of n turns the page n quarters
// counter-clockwise, as Ghostscript shows it.
constexpr char kPostScriptPrologue[] = R"PS(
/KivoPSSize [595 842] def
/KivoPSOrient 0 def
/KivoPSInstall {} def
/KivoPSBeginPage { pop } def
/KivoRealSetpagedevice systemdict /setpagedevice get def
/KivoPSRequest {
  2 dict begin
  /Install [ 0 0 KivoPSSize aload pop 4 KivoPSOrient sub 4 mod /KivoFit cvx
             /KivoPSInstall load /exec cvx ] cvx def
  /BeginPage [ 0 0 KivoPSSize aload pop /rectclip cvx /KivoSetPhase load /exec cvx
               /KivoPSBeginPage load /exec cvx ] cvx def
  currentdict end
} bind def
/setpagedevice {
  dup length 4 add dict copy
  dup /PageSize .knownget { dup length 2 eq { /KivoPSSize exch def } { pop } ifelse } if
  dup /Orientation .knownget { dup type /integertype eq { 4 mod /KivoPSOrient exch def } { pop } ifelse } if
  dup /Install .knownget { /KivoPSInstall exch def } if
  dup /BeginPage .knownget { /KivoPSBeginPage exch def } if
  dup /PageSize undef dup /Orientation undef dup /Policies undef
  dup KivoPSRequest { put dup } forall pop
  KivoRealSetpagedevice
} bind def
KivoPSRequest KivoRealSetpagedevice
)PS";
static_assert(sizeof kPostScriptPrologue < kMaxPiece);

// The file names a renderer reads as templates or devices never reach it:
// '%' is doubled, so Ghostscript takes it literally.
std::string Literal(const char* path) {
  std::string out;
  for (const char* c = path; *c; ++c) out += *c == '%' ? std::string("%%") : std::string(1, *c);
  return out;
}

// The number the answers file gives for the document's pages, or -1 when it
// names none (the renderer could not open the document).
int ReadPageCount(const char* answers) {
  const int fd = open(answers, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  char text[64];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  if (strncmp(text, "pages ", 6) != 0) return -1;
  char* end = nullptr;
  const long n = strtol(text + 6, &end, 10);
  if (end == text + 6 || *end != '\n' || n < 0 || n > 100000000) return -1;
  return static_cast<int>(n);
}

// Whether the renderer's words say it ran out of memory: Ghostscript's
// VMerror, or the C library's and shells' texts.
bool SaysOutOfMemory(const char* said) {
  for (const char* sign : {"VMerror", "ut of memory", "Cannot allocate memory", "memory exhausted"})
    if (strstr(said, sign)) return true;
  return false;
}

int Fail(PlatformFaxRendered* outcome, int result, DWORD code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int Fail(PlatformFaxRendered* outcome, int result, DWORD code, const char* format, ...) {
  outcome->result = result;
  outcome->code = code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code;
  outcome->pages = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(outcome->reason, sizeof outcome->reason, format, args);
  va_end(args);
  SetLastError(outcome->code);
  return 0;
}

}  // namespace

int PlatformFaxRender(const PlatformFaxRenderJob* job) {
  // Absolute paths only: a name the renderer could take for an option or a
  // device ("-...", "%pipe%...") never reaches it.
  if (!job || !job->settings || !job->document || job->document[0] != '/' || !job->output ||
      job->output[0] != '/' || !job->answers || job->answers[0] != '/' ||
      (job->type != PLATFORM_FAX_DOC_PDF && job->type != PLATFORM_FAX_DOC_POSTSCRIPT) ||
      !(job->widthPt > 0 && job->widthPt < 15000) || !(job->heightPt > 0 && job->heightPt < 15000) ||
      job->xdpi <= 0 || job->ydpi <= 0 ||
      job->maxPages < 0 || !job->run) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const std::string outputArg = "-sOutputFile=" + Literal(job->output);
  const std::string resolution = "-r" + std::to_string(job->xdpi) + "x" + std::to_string(job->ydpi);
  char width[64], height[64];
  snprintf(width, sizeof width, "-dDEVICEWIDTHPOINTS=%.6f", job->widthPt);
  snprintf(height, sizeof height, "-dDEVICEHEIGHTPOINTS=%.6f", job->heightPt);
  const std::string maxPages = "-dKivoMaxPages=" + std::to_string(job->maxPages);
  // The page is fixed: nothing a document asks for changes its size or
  // resolution; the program text fits each page onto it.
  std::vector<const char*> argv = {job->settings->renderer, "-dSAFER", "-dBATCH", "-dNOPAUSE",
                                   "-dQUIET", "-sDEVICE=tiffg4", resolution.c_str(), width, height,
                                   "-dFIXEDMEDIA", "-dFIXEDRESOLUTION", outputArg.c_str()};
  const std::string permitRead = std::string("--permit-file-read=") + job->document;
  const std::string permitWrite = std::string("--permit-file-write=") + job->answers;
  const std::string document = std::string("-sKivoDocument=") + job->document;
  const std::string answers = std::string("-sKivoAnswers=") + job->answers;
  const std::string input = std::string("-f") + job->document;
  if (job->type == PLATFORM_FAX_DOC_PDF) {
    // The paths go in as string values, never as program text.
    for (const std::string* a : {&maxPages, &permitRead, &permitWrite, &document, &answers})
      argv.push_back(a->c_str());
    for (const char* piece : {kFitProcedures, kPdfProgram, kPdfRun}) {
      argv.push_back("-c");
      argv.push_back(piece);
    }
  } else {
    for (const char* piece : {kFitProcedures, kPostScriptPrologue}) {
      argv.push_back("-c");
      argv.push_back(piece);
    }
    argv.push_back(input.c_str());
  }
  argv.push_back(nullptr);
  return PlatformFaxRunRendererUntil(argv.data(), job->run);
}

int PlatformFaxRenderPages(const PlatformFaxRenderJob* job, PlatformFaxRendered* outcome) {
  if (!outcome) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *outcome = PlatformFaxRendered{PLATFORM_FAX_RENDER_OK, ERROR_SUCCESS, 0, ""};
  if (!job || !job->answers) {
    return Fail(outcome, PLATFORM_FAX_RENDER_BAD_ARGUMENTS, ERROR_INVALID_PARAMETER,
                "the render was asked wrongly");
  }
  // Created here, so the renderer writes into a file of ours and no other.
  const int answers = open(job->answers, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (answers < 0) {
    const DWORD code = PlatformErrorFromErrno(errno);
    return Fail(outcome, PLATFORM_FAX_RENDER_NO_SPOOL, code, "can't make <%s>", job->answers);
  }
  close(answers);
  // What the renderer says goes into the reason of a failure.
  PlatformFaxRun run = *job->run;
  char said[320] = "";
  if (!run.messages) {
    run.messages = said;
    run.messagesSize = sizeof said;
  }
  PlatformFaxRenderJob ran = *job;
  ran.run = &run;
  const int rc = PlatformFaxRender(&ran);
  const DWORD runError = GetLastError();
  const int documentPages = job->type == PLATFORM_FAX_DOC_PDF ? ReadPageCount(job->answers) : -1;
  unlink(job->answers);
  const char* renderer = job->settings ? job->settings->renderer : "";
  const std::string words = run.messages[0] ? std::string(": ") + run.messages : "";
  if (rc == -1 && runError == ERROR_INVALID_PARAMETER)
    return Fail(outcome, PLATFORM_FAX_RENDER_BAD_ARGUMENTS, runError, "the render was asked wrongly");
  if (rc == -1)
    return Fail(outcome, PLATFORM_FAX_RENDER_NOT_STARTED, runError, "rendering: can't start %s: %s", renderer,
                PlatformErrorText(runError).c_str());
  if (rc == -4)
    return Fail(outcome, PLATFORM_FAX_RENDER_FAILED, ERROR_OPERATION_ABORTED,
                "rendering: %s was stopped: the client is gone", renderer);
  if (rc == -2)
    return Fail(outcome, PLATFORM_FAX_RENDER_TIMED_OUT, ERROR_TIMEOUT,
                "rendering: %s ran past the time limit of %d s and was stopped", renderer,
                job->settings->timeLimitSec);
  if (rc != 0 && SaysOutOfMemory(run.messages))
    return Fail(outcome, PLATFORM_FAX_RENDER_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                "rendering: %s ran out of memory (memlimit= %u MiB)%s", renderer, run.memoryLimitMiB,
                words.c_str());
  if (rc == -3)
    return Fail(outcome, PLATFORM_FAX_RENDER_FAILED, ERROR_GEN_FAILURE, "rendering: %s was ended by a signal%s",
                renderer, words.c_str());
  if (job->type == PLATFORM_FAX_DOC_PDF) {
    // Without a count the renderer could not read the document, or could
    // not even say so for want of room.
    if (documentPages < 1 && rc == 0)
      return Fail(outcome, PLATFORM_FAX_RENDER_UNREADABLE, ERROR_GEN_FAILURE,
                  "the PDF has no pages the renderer can open (damaged, or protected by a password)");
    if (documentPages < 1)
      return Fail(outcome, PLATFORM_FAX_RENDER_UNREADABLE, ERROR_GEN_FAILURE,
                  "rendering: %s failed (exit code %d) before it counted the PDF's pages (damaged, "
                  "protected by a password, or no room to work)%s",
                  renderer, rc, words.c_str());
    if (job->maxPages > 0 && documentPages > job->maxPages)
      return Fail(outcome, PLATFORM_FAX_RENDER_TOO_MANY_PAGES, ERROR_NOT_ENOUGH_MEMORY,
                  "the PDF has %d pages, more than the fax service takes (%d)", documentPages,
                  job->maxPages);
  }
  if (rc != 0)
    return Fail(outcome, PLATFORM_FAX_RENDER_FAILED, ERROR_GEN_FAILURE, "rendering: %s failed (exit code %d)%s",
                renderer, rc, words.c_str());
  const int rendered = PlatformFaxCountTiffPages(job->output);
  if (rendered < 1)
    return Fail(outcome, PLATFORM_FAX_RENDER_NO_PAGES, ERROR_GEN_FAILURE,
                "the renderer's TIFF is not whole (no readable chain of pages)");
  if (job->type == PLATFORM_FAX_DOC_PDF && rendered != documentPages)
    return Fail(outcome, PLATFORM_FAX_RENDER_NO_PAGES, ERROR_GEN_FAILURE,
                "the renderer made %d of the PDF's %d pages", rendered, documentPages);
  if (job->maxPages > 0 && rendered > job->maxPages)
    return Fail(outcome, PLATFORM_FAX_RENDER_TOO_MANY_PAGES, ERROR_NOT_ENOUGH_MEMORY,
                "the document has %d pages, more than the fax service takes (%d)", rendered,
                job->maxPages);
  outcome->pages = rendered;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int PlatformFaxRenderDocument(const char* document, int requiredType, const char* output, int xdpi,
                              int ydpi) {
  if (!document || !*document || !output || !*output || xdpi <= 0 || ydpi <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return PLATFORM_FAX_RENDER_BAD_ARGUMENTS;
  }
  PlatformFaxSettings settings;
  if (!PlatformFaxReadSettings(&settings, nullptr, 0)) return PLATFORM_FAX_RENDER_NO_RENDERER;
  int fd = -1;
  int type = PLATFORM_FAX_DOC_UNKNOWN;
  if (DWORD code = PlatformFaxOpenDocument(document, &fd, &type)) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_UNREADABLE;
  }
  if ((type != PLATFORM_FAX_DOC_PDF && type != PLATFORM_FAX_DOC_POSTSCRIPT) ||
      (requiredType != PLATFORM_FAX_DOC_UNKNOWN && type != requiredType)) {
    close(fd);
    SetLastError(ERROR_INVALID_DATA);
    return PLATFORM_FAX_RENDER_UNREADABLE;
  }
  // The renderer reads a copy of its own, so the caller's name never
  // reaches it and the file cannot change under it.
  std::string spool;
  int lock = -1;
  DWORD code = PlatformFaxSpoolCopy(fd, &spool, &lock);
  close(fd);
  if (code != 0) {
    SetLastError(code);
    return PLATFORM_FAX_RENDER_NO_SPOOL;
  }
  const std::string copy = spool + "/document";
  const std::string rendered = spool + "/render.tif";
  const std::string answers = spool + "/answers";
  PlatformFaxRun run = {GetTickCount64() + static_cast<uint64_t>(settings.timeLimitSec) * 1000u,
                        -1, lock, nullptr};
  run.memoryLimitMiB = settings.memoryLimitMiB;
  // A4, whatever size the document's pages have.
  const PlatformFaxRenderJob job = {&settings,
                                    type,
                                    copy.c_str(),
                                    rendered.c_str(),
                                    answers.c_str(),
                                    595.0,
                                    842.0,
                                    xdpi,
                                    ydpi,
                                    settings.maxPages,
                                    &run};
  PlatformFaxRendered outcome;
  int result = PLATFORM_FAX_RENDER_OK;
  if (!PlatformFaxRenderPages(&job, &outcome)) {
    result = outcome.result;
  } else if (!PlatformFaxDeliver(rendered.c_str(), output, run.deadlineMs)) {
    result = GetLastError() == ERROR_TIMEOUT ? PLATFORM_FAX_RENDER_TIMED_OUT : PLATFORM_FAX_RENDER_NOT_DELIVERED;
  }
  const DWORD err = GetLastError();
  PlatformFaxRemoveSpool(spool.c_str());
  close(lock);
  SetLastError(result == PLATFORM_FAX_RENDER_OK ? ERROR_SUCCESS : err);
  return result;
}
