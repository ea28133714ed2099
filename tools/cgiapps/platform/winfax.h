// The fax service client: the few calls with which a program hands a document
// to the local fax service as a job whose recipient number is a file path.
// The service here is our own render worker: it renders PDF and PostScript
// through the configured renderer (Ghostscript) into a Group 4 TIFF at fax
// resolution and delivers it at the recipient path; a TIFF is delivered as
// it is when every page is a fax page already, any other TIFF is rendered
// into fax pages by the worker itself. The worker runs detached from the
// caller, as a real service does, but the caller waits for its verdict on
// the job, so a failure is known at once and not only by a missing file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wintypes.h"

// When a job is sent; only "now" is offered.
#define JSA_NOW 0u

// Job parameters, filled with the account's defaults by FaxCompleteJobParamsA.
// The strings live in the same block as the record.
typedef struct _FAX_JOB_PARAMA {
  DWORD SizeOfStruct;
  LPCSTR RecipientNumber;  // here: the path at which the rendered TIFF is delivered
  LPCSTR RecipientName;
  LPCSTR SenderName;       // the account's name
  LPCSTR DocumentName;
  DWORD ScheduleAction;    // JSA_NOW
  SYSTEMTIME ScheduleTime; // unused with JSA_NOW
} FAX_JOB_PARAMA, *PFAX_JOB_PARAMA;

// Cover-page parameters, filled likewise; the service sends no cover pages.
typedef struct _FAX_COVERPAGE_INFOA {
  DWORD SizeOfStruct;
  LPCSTR CoverPageName;
  BOOL UseServerCoverPage;
  LPCSTR RecName;
  LPCSTR RecFaxNumber;
  LPCSTR SdrName;
  LPCSTR Subject;
  LPCSTR Note;
  DWORD PageCount;
} FAX_COVERPAGE_INFOA, *PFAX_COVERPAGE_INFOA;

// Connects to the fax service of the local machine; machineName must be
// NULL (a remote server: ERROR_NOT_SUPPORTED). Fails when the render worker is
// not installed beside the program (ERROR_FILE_NOT_FOUND) or is not trusted
// as code (wintrust.h; ERROR_ACCESS_DENIED), when the service's
// configuration is refused or broken (PlatformFaxReadSettings), or when the
// configured renderer is not an executable file trusted as code. Each
// failure leaves its reason in the event log. The worker is judged here and
// every job runs that same opened file.
BOOL FaxConnectFaxServerA(LPCSTR machineName, PHANDLE faxHandle);

// Two new records with the account's defaults, each freed with
// FaxFreeBuffer. FALSE with ERROR_INVALID_PARAMETER for a NULL pointer and
// ERROR_NOT_ENOUGH_MEMORY when the records cannot be had; nothing is handed
// out then.
BOOL FaxCompleteJobParamsA(PFAX_JOB_PARAMA* jobParams, PFAX_COVERPAGE_INFOA* coverInfo);

// Hands the document to the service and waits for the worker's verdict on
// the job: TRUE once the rendered TIFF has been delivered at the recipient
// path, with a job number. The document must be readable (else the error of
// opening it); its type is taken from its content: PDF, PostScript and TIFF
// are rendered (a TIFF of fax pages is delivered as it is), anything else
// fails with ERROR_INVALID_DATA (13), which no other failure gives.
// coverInfo must be NULL and ScheduleAction JSA_NOW (else
// ERROR_NOT_SUPPORTED). The document is copied into a private spool folder
// in the temporary folder, so the caller may delete it afterwards.
// A job the worker fails returns FALSE with the worker's code (a file
// error at the recipient path, ERROR_NOT_ENOUGH_MEMORY for more pages than
// the page memory holds, ERROR_GEN_FAILURE for a document that does not
// render whole) and its reason in the event log. The service's time limit
// bounds the whole job: past it (and a few seconds of grace for the
// worker's own verdict) the worker is killed, nothing is delivered, and the
// result is FALSE with ERROR_TIMEOUT; a worker that ends without a verdict
// gives ERROR_OPERATION_ABORTED.
BOOL FaxSendDocumentA(HANDLE faxHandle, LPCSTR fileName, PFAX_JOB_PARAMA jobParams,
                      const FAX_COVERPAGE_INFOA* coverInfo, LPDWORD faxJobId);

// Frees a record of FaxCompleteJobParamsA. NULL: nothing.
void FaxFreeBuffer(LPVOID buffer);

// Ends the connection. FALSE with ERROR_INVALID_HANDLE for anything that is
// not a connection.
BOOL FaxClose(HANDLE faxHandle);

// ---- Linux side, shared with the render worker ------------------------------

// The render worker's program name; it lives in the program's own folder.
#define PLATFORM_FAX_WORKER_NAME "faxrender"
// The service's configuration file inside the all-users data folder.
#define PLATFORM_FAX_CONFIG_NAME "KIVOBOX/faxservice.conf"
#define PLATFORM_FAX_DEFAULT_RENDERER "/usr/bin/gs"
#define PLATFORM_FAX_DEFAULT_TIME_LIMIT 60

// The service's settings. The configuration file holds lines "name=value":
// renderer (an absolute path) and timelimit (seconds, 1 .. 3600); "#" begins
// a comment line. A missing file gives the defaults.
struct PlatformFaxSettings {
  char renderer[MAX_PATH];
  int timeLimitSec;
};

// Reads the settings. The file must be trusted as settings (wintrust.h), and
// a symbolic link is refused. 1 on success; 0 with the last error set and a
// reason in English (bounded by reasonSize) when the file is refused or
// broken or the renderer is not usable; the reason also goes to the event
// log.
int PlatformFaxReadSettings(PlatformFaxSettings* settings, char* reason, size_t reasonSize);

// Document types the service knows, from the first bytes of a document.
enum PlatformFaxDocumentType {
  PLATFORM_FAX_DOC_UNKNOWN = 0,
  PLATFORM_FAX_DOC_PDF = 1,
  PLATFORM_FAX_DOC_POSTSCRIPT = 2,
  PLATFORM_FAX_DOC_TIFF = 3,
};
int PlatformFaxDocumentTypeOf(const uint8_t* head, size_t length);
const char* PlatformFaxDocumentTypeName(int type);  // "pdf", "ps", "tiff"; NULL else
int PlatformFaxDocumentTypeFromName(const char* name);

// How one run of the renderer is bounded and wired.
struct PlatformFaxRun {
  uint64_t deadlineMs;     // the tick (GetTickCount64) at which it is stopped
  int standardOutput;      // where its standard output goes; -1: /dev/null
  int keepFd;              // held until the renderer is surely gone (the job
                           // folder's lock), -1: none
  void (*started)(int pid);  // told the renderer's pid as soon as it runs; may be NULL
};

// Runs argv[0] (an absolute path to a program trusted as code, judged on the
// opened file and run through it, so that a swap of the name changes
// nothing) with the argument vector, no shell, in a process group of its
// own with standard input and error on /dev/null and an environment of TZ,
// TMPDIR and PATH=/usr/bin:/bin. A guard process between the caller and the
// renderer kills the renderer's whole group at the deadline, or at once
// when the caller dies, so a killed worker leaves no renderer running; the
// renderer also carries a CPU limit of its time left plus two seconds.
// Whatever the renderer leaves running in its group when it ends goes with
// it. Result: its exit status (0 .. 255), -1 when it could not be started,
// -2 when it was killed at the deadline, -3 when a signal ended it.
int PlatformFaxRunRendererUntil(const char* const* argv, const PlatformFaxRun* run);

// The same with a time limit from now, no output and nothing kept.
int PlatformFaxRunRenderer(const char* const* argv, int timeLimitSec, void (*started)(int pid));

// Makes a private spool folder (mode 0700) in the temporary folder, locked
// for as long as *lockFd (close-on-exec) or a copy of it stays open, and
// puts its path into folder: a run folder (winrunfolder.h) named "faxjob-".
// Job folders of earlier jobs whose lock can be taken, because every
// process of theirs is gone, are removed first. 1 on success; 0 with the
// last error set.
int PlatformFaxMakeSpool(char* folder, size_t size, int* lockFd);

// Runs the renderer of the settings on a PDF or PostScript document (an
// absolute path) into a Group 4 TIFF at output (an absolute path; any '%' in
// it is passed so that the renderer takes it literally): every page on A4,
// fitted, at xdpi x ydpi. Result as PlatformFaxRunRendererUntil; -1 also for
// bad arguments.
int PlatformFaxRender(const PlatformFaxSettings* settings, int type, const char* document,
                      const char* output, int xdpi, int ydpi, const PlatformFaxRun* run);

// Asks the renderer of the settings how many pages the PDF document (an
// absolute path) has. Its answer goes through the file `scratch`, created
// new and removed again. Result as PlatformFaxRunRendererUntil, with the
// count in *pages (0 when the renderer named none: a document it cannot
// open, one that needs a password, one without pages).
int PlatformFaxCountPdfPages(const PlatformFaxSettings* settings, const char* document,
                             const char* scratch, const PlatformFaxRun* run, int* pages);

// The number of pages of a TIFF file whose page chain reads to its end
// without an error and whose every page's data lies inside the file; 0 when
// it does not open, a directory cannot be read or a strip or tile lies
// beyond the end (a renderer that ran out of room writes such files).
// libtiff's messages are kept quiet.
int PlatformFaxCountTiffPages(const char* path);

// Results of PlatformFaxRenderDocument.
enum PlatformFaxRenderResult {
  PLATFORM_FAX_RENDER_OK = 0,
  PLATFORM_FAX_RENDER_BAD_ARGUMENTS = 1,  // a path missing, a resolution below 1
  PLATFORM_FAX_RENDER_UNREADABLE = 2,     // not a readable file of the type asked for
  PLATFORM_FAX_RENDER_NO_RENDERER = 3,    // the service's settings or renderer refused
  PLATFORM_FAX_RENDER_NO_SPOOL = 4,       // no private folder or copy in the temporary folder
  PLATFORM_FAX_RENDER_NOT_STARTED = 5,    // the renderer could not be started
  PLATFORM_FAX_RENDER_TIMED_OUT = 6,      // stopped at the service's time limit
  PLATFORM_FAX_RENDER_FAILED = 7,         // the renderer reported failure
  PLATFORM_FAX_RENDER_NO_PAGES = 8,       // its result is no whole TIFF of every page
  PLATFORM_FAX_RENDER_NOT_DELIVERED = 9,  // the TIFF could not be put at output
};

// Renders a document file synchronously with the service's renderer and
// settings: the document (PDF or PostScript; with requiredType other than
// PLATFORM_FAX_DOC_UNKNOWN only that type) is copied into a private spool,
// its pages counted (PDF), rendered as PlatformFaxRender does, checked to be
// a whole TIFF with every page of the document and delivered at output as
// PlatformFaxDeliver does, all within the service's time limit. Nothing is
// left in the spool, and output is untouched unless the result is
// PLATFORM_FAX_RENDER_OK.
int PlatformFaxRenderDocument(const char* document, int requiredType, const char* output, int xdpi,
                              int ydpi);

// Delivers the file `source` at `dest` through the output routine
// (winoutput.h): written whole into a file without a name beside dest,
// synced, stamped with the time of delivery and only then named dest, so a
// kill at any moment leaves nothing beside it and a reader judging dest by
// its time sees when it arrived. Past deadlineMs (a tick; 0: none) it is not
// named at all, and the result is 0 with ERROR_TIMEOUT. 1 on success; 0 with
// the last error set, leaving dest as it was.
int PlatformFaxDeliver(const char* source, const char* dest, uint64_t deadlineMs);

// Removes a spool folder with the plain files in it. 1 on success.
int PlatformFaxRemoveSpool(const char* folder);

// Writes pid into the file, created exclusively (the spool's records of
// which processes work on a job). 1 on success.
int PlatformFaxWritePid(const char* path, int pid);

// ---- Between the client and its worker ------------------------------------

// The descriptors a worker gets from the client: the verdict channel and the
// lock on its job folder, which the worker holds for its whole life.
#define PLATFORM_FAX_VERDICT_FD 3
#define PLATFORM_FAX_SPOOL_LOCK_FD 4

// In the worker, first thing: makes the two descriptors close-on-exec, so
// that no renderer holds them. Without a client (run by hand) they are not
// open, and the verdict goes nowhere.
void PlatformFaxTakeJobDescriptors(void);

// The worker's verdict on its job, sent once: code ERROR_SUCCESS when the
// fax was delivered, else the failure's code and its reason (one line, cut
// at 400 bytes), which the client writes to the event log.
void PlatformFaxSendVerdict(DWORD code, const char* reason);
