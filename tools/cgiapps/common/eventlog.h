// Event log reports: entries in the system's event log under the source
// "KIVOBOX", with the user of the process as the entry's user. The text log
// reports a log file it cannot write here, the one channel left when the log
// itself fails. Only the first failure of these reports in a process is
// written to the text log.
#pragma once

#include <cstdint>

#include "wintoken.h"

#define EVENTLOG_SOURCE "KIVOBOX"

// Writes one entry of the type (1 error, 2 warning, 4 information), category
// and event identifier with text as its one string (NULL: "?"). 1 on
// success, 0 on failure.
int EventLogReport(int type, int category, uint32_t eventId, const char* text);

// EventLogReport with the text "<code> <system message text of code>".
int EventLogReportError(int type, int category, uint32_t eventId, uint32_t code);

// A malloc'ed copy of the process user's SID, or NULL when it cannot be had;
// the caller frees it.
SID* EventLogGetUserSid();
