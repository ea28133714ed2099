// The render worker's one job and its verdict: the first failure the worker
// meets decides the verdict the client receives. Each failure is also
// written to the worker's log, the record an administrator reads later.
#pragma once

#include "wintypes.h"

// Logs "fax render error: <text>" and, when it is the job's first failure,
// keeps the text and code (never ERROR_SUCCESS: ERROR_GEN_FAILURE stands
// in) for the verdict.
void FaxJobFail(DWORD code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether the job has failed, with the first failure's code and text ("" and
// ERROR_SUCCESS while it has not).
bool FaxJobFailed();
DWORD FaxJobCode();
const char* FaxJobReason();

// The job's client is gone: nobody waits for the fax any more. Set once, by
// the thread that watches the client; the work stops at its next look.
void FaxJobAbandon();
bool FaxJobAbandoned();
