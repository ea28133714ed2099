// The verdict channel between the fax service client and its render worker.
#pragma once

#include <cstdint>
#include <string>

#include "wintypes.h"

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

// The client's side: reads the worker's verdict line until the tick
// deadlineMs. True with the line (without its line feed) when one came;
// false at the deadline or when the channel closed without one (*closed
// tells which).
bool PlatformFaxReadVerdict(int fd, uint64_t deadlineMs, std::string* line, bool* closed);
