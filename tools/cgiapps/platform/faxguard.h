// Running the fax service's renderer under its guard, bounded in time and
// memory and never outliving its caller, and the helpers for the service's
// children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "faxsettings.h"
#include "wintypes.h"

// How one run of the renderer is bounded and wired.
struct PlatformFaxRun {
  uint64_t deadlineMs;     // the tick (GetTickCount64) at which it is stopped
  int standardOutput;      // where its standard output goes; -1: into the
                           // messages, with its standard error
  int keepFd;              // held until the renderer is surely gone (the job
                           // folder's lock), -1: none
  void (*started)(int pid);  // told the renderer's pid as soon as it runs; may be NULL
  int cancelFd = -1;       // once readable (or hung up), the renderer is
                           // stopped at once; -1: none
  unsigned memoryLimitMiB = PLATFORM_FAX_DEFAULT_MEMORY_LIMIT;  // its address space
  char* messages = nullptr;  // receives what it said (below); NULL: nothing
  size_t messagesSize = 0;
};

// Runs argv[0] (an absolute path to a program trusted as code, judged on the
// opened file and run through it, so that a swap of the name changes
// nothing) with the argument vector, no shell, standard input on /dev/null
// and an environment of TZ, TMPDIR and PATH=/usr/bin:/bin. A guard process
// between the caller and the renderer stops the renderer at the deadline,
// when cancelFd turns readable, or at once when the caller dies; the
// renderer also dies with the guard (its parent-death signal), so a killed
// worker, or its killed process group, leaves no renderer running. Every
// descendant of the renderer ends with it: the renderer runs as the first
// process of a PID namespace of its own where one can be made (plainly, or
// inside a user namespace of its own), else in a process group of its own,
// which a descendant that leaves the group escapes. It carries a CPU limit
// of its time left plus two seconds and an address space of
// memoryLimitMiB. What it writes on its standard error (and standard
// output, unless that goes elsewhere) is kept, its first 100 and last 200
// bytes, and put into messages (NUL-terminated, control characters as
// single spaces) when the run ends. Result: its exit status (0 .. 255), -1
// when it could not be started, -2 when it was killed at the deadline, -3
// when a signal ended it, -4 when it was stopped through cancelFd.
int PlatformFaxRunRendererUntil(const char* const* argv, const PlatformFaxRun* run);

// Text a program wrote, as one line for a reason: control characters
// become spaces, runs of spaces one, none at either end; at most size - 1
// bytes of it and a NUL into out.
void PlatformFaxOneLine(const char* text, size_t length, char* out, size_t size);

// The same with a time limit from now, no output and nothing kept.
int PlatformFaxRunRenderer(const char* const* argv, int timeLimitSec, void (*started)(int pid));

// A NULL-terminated vector of the strings' characters, for exec.
std::vector<char*> PlatformFaxCStrings(std::vector<std::string>& items);

// In a freshly forked child (async-signal-safe calls only): no signal
// blocked, and the ones the caller may have changed back at their defaults.
void PlatformFaxChildResetSignals();
