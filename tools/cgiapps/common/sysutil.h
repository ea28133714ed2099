// System services: where the running program and the product's data
// folders live, the system's message text for an error code and the version
// numbers in a file's version resource (the text log, the profile and the
// record log build their folders and file names from these answers); then
// one-line descriptions of the machine, timed lock attempts, the process's
// load and memory, a reboot, wrappers over system functions that only some
// systems have, and starting programs: the running one again, a command
// line, or the lines of a startup batch. Folder results end with a
// separator.
#pragma once

#include <cstdint>
#include <cstdio>

#include "winsync.h"
#include "wintypes.h"

// The product's folder inside the application-data folders.
#define SYS_BOX_FOLDER "KIVOBOX"

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

// The folder of module (NULL = the program), its separator included. 1 on
// success; 0 with an empty text when the system gives no name, the name was
// cut by the buffer size, or it holds no separator.
int SysGetModuleFolder(HMODULE module, char* folder, uint32_t size);

// The file name of module (NULL = the program) without its folder. 1 on
// success; 0 when the name cannot be had or holds no separator.
int SysGetModuleName(HMODULE module, char* name, uint32_t size);

// ---------------------------------------------------------------------------
// Data folders
// ---------------------------------------------------------------------------

// The application-data folder of mode followed by "KIVOBOX/" (created when
// missing): mode 2 the per-user one, 0 the one of the current log mode,
// every other value the all-users one. 1 on success; 0 (buffer untouched) on
// a NULL buffer, size 0 or a failure. A short buffer gets the path cut.
int SysGetDataFolder(char* folder, uint32_t size, int mode);

// As SysGetDataFolder with the all-users folder, whatever the log mode.
int SysGetCommonDataFolder(char* folder, uint32_t size);

// ---------------------------------------------------------------------------
// Error texts and version resources
// ---------------------------------------------------------------------------

// The system's message text for code, trimmed, in text (bounded by size); an
// empty text for a code without one. Returns text; NULL for a NULL text.
char* SysGetErrorText(uint32_t code, char* text, uint32_t size);

// File and product version (high halves: major << 16 | minor) of the file's
// version resource, through the non-NULL pointers. 1 on success; 0 with the
// outputs untouched when the file has no usable version resource.
int SysGetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS);

// As SysGetFileVersion with all four halves (low half: build << 16 |
// revision).
int SysGetFileVersionEx(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                        uint32_t* productVersionMS, uint32_t* productVersionLS);

// ---------------------------------------------------------------------------
// System descriptions
// ---------------------------------------------------------------------------

// Each writes one description: with a stream, the line to the stream; else
// to the log; and into text (bounded by size) when text is given and size
// is not 0. A description the system does not give writes nothing at all.

// "CPU: <name>" or "CPU: <count> x <name>" from the processor keys of the
// registry (at most 64), with " (virtualized)" under a hypervisor. Stream
// and text get the description; the log the same.
void SysDescribeCpu(FILE* stream, char* text, uint32_t size);

// The system's product name with " (<service pack>)" when the system tells
// one. The log gets "running on <description>".
void SysDescribeOs(FILE* stream, char* text, uint32_t size);

// Computer and user: the stream gets "<computer>\<user>", the log "logged in
// as <computer>\<user>", text "User: <computer>\<user>"; a name that cannot
// be had shows as "?".
void SysDescribeUser(FILE* stream, char* text, uint32_t size);

// 1 when the processor says it runs under a hypervisor (CPUID leaf 1, ECX
// bit 31), else 0.
int SysIsVirtualized();

// The system's version as major << 8 | minor, read once per process.
uint16_t SysGetWindowsVersion();

// The machine's processor architecture code (PROCESSOR_ARCHITECTURE_...).
uint16_t SysGetProcessorArchitecture();

// The user as "computer\user" into buffer (size in characters). 1 or 0.
int SysGetUserNameEx(char* buffer, uint32_t size);
int SysGetUserNameExW(char16_t* buffer, uint32_t size);

// ---------------------------------------------------------------------------
// Locks, load, memory, time zone
// ---------------------------------------------------------------------------

// Enters lock when it is free within `seconds` (tries every 100 ms, at least
// twice). 1 when entered; 0 after the time ran out, logged as "system error:
// can't acquire semaphore after %d seconds". No holder is recorded (see
// LockEnter for that).
int SysEnterLockTimed(CRITICAL_SECTION* lock, uint32_t seconds);

// The same, logging "warning: forced to wait more than %d seconds in module
// %s, l.%u" with the caller's position instead.
int SysEnterLockTimedAt(CRITICAL_SECTION* lock, uint32_t seconds, const char* file, int line);

// The process's processor load since the previous call (of any thread), in
// percent of one processor, 0 to 99; 0 on the first call.
int SysGetProcessCpuLoad();

// The process's working set in bytes (0xFFFFFFFF from 4 GiB on), 0 when the
// system cannot tell.
uint32_t SysGetWorkingSetSize();

// Minutes to add to the local time to get UTC, for the time now in force.
int SysGetTimeZoneBias();

// Asks for a reboot, once without and once with the shutdown privilege
// switched on; the second request's result (nonzero: requested).
int SysReboot();

// ---------------------------------------------------------------------------
// Desktop and optional system functions
// ---------------------------------------------------------------------------

// Functions that only some systems have are looked up by name on first use,
// and what a missing one gives is the result below. This system has no
// desktop, so only the working set above is ever measured; the others give
// their "missing" result.

// 1 when text went onto the clipboard; 0 without a clipboard.
int SysCopyToClipboard(const char* text);

// on nonzero: a console of the process's own with stdout bound to it (1),
// 0 when none could be made; on 0: the result of giving the console up.
int SysSetConsole(int on);

// The message filter function's result; 0 when the system has none. With a
// window the window's own filter is used when there is one.
int SysAllowWindowMessage(HWND window, uint32_t message, uint32_t action);

// Sets (reason given, Latin-1; cut to 255 characters) or removes (NULL) the
// reason that holds a shutdown back; 0 when the system has no such function.
int SysSetShutdownBlockReason(HWND window, const char* reason);

// 1 when desktop composition is on, else 0.
int SysIsCompositionEnabled();

// The theme function's result; E_ACCESSDENIED (0x80070005) without one.
HRESULT SysSetWindowTheme(HWND window, const char16_t* subAppName, const char16_t* subIdList);

// The low 32 bits of a section object's size; 0 on failure or when the
// system has no section query (looked up again on each call until found).
uint32_t SysGetSectionSize(HANDLE section);

// ---------------------------------------------------------------------------
// Starting programs
// ---------------------------------------------------------------------------

// Starts this program again with " +r" (flag nonzero) or " -r" and the
// profile path (NULL: the located profile) on its command line, logged as
// "==> restarting <command line>". Nonzero when it was started; 0 when not,
// also when the command line would not fit 259 characters or a path holds a
// double quote (logged).
int SysRestartWithProfile(int flag, const char* profilePath);

// Starts commandLine; with wait nonzero waits up to SysRunCommandWaitMs
// (seconds) for it to end. 1 when started (and, with wait, ended in time),
// else 0 with the last error of the start (a time-out sets none).
int SysRunCommand(char* commandLine, int wait, int seconds);

// The wait of SysRunCommand in milliseconds: seconds x 1000 as an unsigned
// 32-bit count, so a negative count wraps to a long wait (-1: 4294966296 ms,
// about 49.7 days, in effect until the program ends). A positive count too
// large for the count waits as long as a wait can (INFINITE - 1) instead.
uint32_t SysRunCommandWaitMs(int seconds);

// Runs the lines of a startup batch file one after the other: "<seconds>
// <command line>", seconds 0 for "do not wait" (any other count waits, a
// negative one as SysRunCommandWaitMs gives it); empty lines and lines
// beginning with '#' or ';' are skipped. Each line is logged "process <%s>
// OK" or "process <%s> FAILED: %u". With deleteAfter the file is deleted
// afterwards. 0 when the file cannot be opened, also when others than its
// owner may change it (then logged); else 1.
int SysRunStartupBatch(const char* path, int deleteAfter);

// 1 when the process runs with the system's full rights (as root), else 0.
int SysIsElevated();

// Start this program anew with the parameters and end this process with
// exit code 0; return 0 (logged, last error set to the code) when it could
// not be started. The elevated form asks for higher rights, which only a
// process that has them already gets.
int RestartProcessElevated(const char* parameters);
int RestartProcess(const char* parameters);

// Starts a second instance with the parameters; this process goes on. 1, or
// 0 as above.
int RespawnProcess(const char* parameters);
