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
// the service's maxpages=, ERROR_GEN_FAILURE for a document that does not
// render whole) and its reason in the event log. The service's time limit
// bounds the whole job: past it (and a few seconds of grace for the
// worker's own verdict) the worker is killed, nothing is delivered, and the
// result is FALSE with ERROR_TIMEOUT; a worker that ends without a verdict
// gives ERROR_OPERATION_ABORTED. The worker names the fax at the recipient
// path only with the go-ahead of this call, given while it waits, after
// which it waits for the naming whatever the time: TRUE always means
// delivered, FALSE never. A caller that dies ends its job: the worker
// stops and delivers nothing.
BOOL FaxSendDocumentA(HANDLE faxHandle, LPCSTR fileName, PFAX_JOB_PARAMA jobParams,
                      const FAX_COVERPAGE_INFOA* coverInfo, LPDWORD faxJobId);

// Frees a record of FaxCompleteJobParamsA. NULL: nothing.
void FaxFreeBuffer(LPVOID buffer);

// Ends the connection. FALSE with ERROR_INVALID_HANDLE for anything that is
// not a connection.
BOOL FaxClose(HANDLE faxHandle);

// ---- Linux side: the service's parts, shared with the render worker -------

#include "faxdelivery.h"
#include "faxguard.h"
#include "faxjobfolder.h"
#include "faxpagecount.h"
#include "faxrenderer.h"
#include "faxsettings.h"
#include "faxverdict.h"
