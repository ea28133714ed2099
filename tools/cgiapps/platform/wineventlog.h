// The event log: entries under an event source, each with a type, a
// category, an event identifier, the user and its texts. Entries go to
// syslog(3) with the source as the identity and the type as the priority;
// when the setting KIVO_EVENTLOG_FILE names a file, pipe or FIFO, they are
// appended to it instead, one line per entry, so that tests and
// installations without a syslog daemon can read them. An entry that neither
// takes, because no syslog socket accepts a connection, the FIFO has no
// reader or the pipe is full, is written as its line to standard error: the
// web server's error log, where the administrator finds why a request failed.
//
// A line: "yyyy-mm-dd hh:mm:ss SOURCE/PROGRAM[pid]: TYPE category=C
// event=0xXXXXXXXX user=USER: TEXT", the time local, PROGRAM the running
// program's file name, TYPE one of "success", "error", "warning",
// "information", "audit-success", "audit-failure", " category=C" and
// " event=0xXXXXXXXX" only where they are not 0, USER the account's name (its
// uid where it has none; another SID in its "S-1-..." form; "-" without one),
// TEXT the entry's texts separated by tabs with '\' written "\\", line feed
// "\n", carriage return "\r", tab "\t" and the other control bytes "\xHH".
// syslog gets the same from TYPE on, under the identity "SOURCE/PROGRAM".
#pragma once

#include "winhandle.h"
#include "wintoken.h"
#include "wintypes.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Opens the event log of the local computer (`server` NULL or empty; any
// other: NULL, ERROR_NOT_SUPPORTED) for the source (NULL or empty: NULL,
// ERROR_INVALID_PARAMETER). With KIVO_EVENTLOG_FILE set, the file is opened
// for appending here (created when missing; a pipe or FIFO without waiting).
// A file that cannot be opened, and a FIFO without a reader, are no failure:
// the source's entries go to standard error, and for the file the first of
// them in the process comes after a warning line of the same form that says
// why it could not be opened. Without the setting, syslog or standard error
// is chosen at each report.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);

// Writes one entry with `numStrings` texts (NULL texts are written empty).
// Raw data is accepted and not recorded. FALSE with ERROR_INVALID_PARAMETER
// for an unknown type or texts missing, or with the code of the failed write
// (a full disk gives ERROR_DISK_FULL); a write of the file is one append
// under the shared lock of appenders, so entries of several processes never
// mix. A pipe gets one write of at most PIPE_BUF bytes (a longer line is cut
// and ends in "..."), and never waits: when it is full the line goes to
// standard error.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, LPCSTR* strings, LPVOID rawData);

// Closes a handle of RegisterEventSourceA.
BOOL DeregisterEventSource(HANDLE eventLog);

// ---- Linux side ------------------------------------------------------------

// The source under which the system's programs report, the layer too.
#define PLATFORM_EVENT_SOURCE "KIVOBOX"

// The longest text of a request's reason, counted as its line shows it.
#define PLATFORM_REASON_MAX 512

// Reports why the request this process serves failed, as an error entry
// under the system's source with the process's user, when it is the first
// reason of the process; later ones are dropped. A client can make requests
// fail at will, so a request adds at most one reason to the log, cut to
// PLATFORM_REASON_MAX bytes (ending in "..."); and where a lower layer has
// told the reason already (a refused file, the fax service's job failure),
// the program's own account of the same failure adds nothing. TRUE when this
// text was written. Best effort, the last error is kept.
BOOL PlatformReportReason(const char* text);

// PlatformReportReason of "TEXT: MESSAGE", MESSAGE the system's text of the
// error code (GetLastError() at the failed call).
BOOL PlatformReportReasonWithError(const char* text, DWORD code);

// Reports one entry of the layer itself (a file refused as code or settings,
// say) under the system's source, with the process's user. An error is the
// reason of the request and goes through PlatformReportReason; the other
// types are written as they come. Best effort: an entry that cannot be
// written is dropped, there being no channel left to tell it on. The last
// error is kept.
void PlatformReportEvent(WORD type, const char* text);
