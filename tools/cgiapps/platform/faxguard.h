// Running the fax service's renderer under its guard, bounded in time and
// never outliving its caller, and the helpers for the service's children.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wintypes.h"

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

// A NULL-terminated vector of the strings' characters, for exec.
std::vector<char*> PlatformFaxCStrings(std::vector<std::string>& items);

// In a freshly forked child (async-signal-safe calls only): no signal
// blocked, and the ones the caller may have changed back at their defaults.
void PlatformFaxChildResetSignals();
