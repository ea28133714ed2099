// The channel between the fax service client and its render worker: a
// connected pair of local sockets, the worker's end on an agreed
// descriptor. Once the fax is written and only its naming at the recipient
// path is left, the worker asks for the go-ahead; the client gives it while
// it still waits for the job, and from then on waits for the verdict
// whatever the time, so a job either delivers and says so, or fails and
// delivers nothing. The worker's last line is its verdict. Each end closes
// when its process dies: the client learns so that the worker is gone, the
// worker that its client is.
#pragma once

#include <cstdint>
#include <string>

#include "wintypes.h"

// The descriptors a worker gets from the client: its end of the channel and
// the lock on its job folder, which the worker holds for its whole life.
#define PLATFORM_FAX_VERDICT_FD 3
#define PLATFORM_FAX_SPOOL_LOCK_FD 4

// ---- The client's side -----------------------------------------------------

// A new channel: ends[0] the client's, ends[1] the worker's, both
// close-on-exec. 0, or the errno that refused it.
int PlatformFaxMakeChannel(int ends[2]);

// Reads the worker's next line until the tick deadlineMs. True with the line
// (without its line feed) when one came; false at the deadline or when the
// channel closed without one (*closed tells which).
bool PlatformFaxReadVerdict(int fd, uint64_t deadlineMs, std::string* line, bool* closed);

// What a line of the worker says.
enum PlatformFaxLineKind {
  PLATFORM_FAX_LINE_UNKNOWN = 0,
  PLATFORM_FAX_LINE_ASKS_TO_NAME = 1,  // only the naming of the fax is left
  PLATFORM_FAX_LINE_DELIVERED = 2,
  PLATFORM_FAX_LINE_FAILED = 3,  // with the failure's code (never 0) and reason
};
int PlatformFaxParseLine(const std::string& line, DWORD* code, std::string* reason);

// Tells the worker that asked to name its fax to go ahead. False when it is
// gone.
bool PlatformFaxGiveGoAhead(int fd);

// ---- The worker's side -----------------------------------------------------

// First thing: makes the two descriptors close-on-exec, so that no renderer
// holds them. Without a client (run by hand) they are not open, the worker
// names its fax without asking, and the verdict goes nowhere.
void PlatformFaxTakeJobDescriptors(void);

// Watches the client's end of the channel from a thread of its own. Once it
// closes (the client has died, or has ended its wait), `gone` is called on
// that thread and the descriptor returned turns readable, for a renderer's
// run to be cancelled by (PlatformFaxRun.cancelFd). -1 without a channel
// or when no thread can be had.
int PlatformFaxWatchClient(void (*gone)(void));

// Asks the client whether the fax may be named at the recipient path now
// and waits for its answer. True with the go-ahead (or without a client);
// false when the client is gone or refuses, and the fax must not appear.
bool PlatformFaxAskToName(void);

// The worker's verdict on its job, sent once: code ERROR_SUCCESS when the
// fax was delivered, else the failure's code and its reason (one line, cut
// at 400 bytes), which the client writes to the event log.
void PlatformFaxSendVerdict(DWORD code, const char* reason);
