// Starting programs, and the machine's reboot. A command line is taken apart
// into an argument vector by the system's quoting rules and the program is
// run with execve: never through a shell, and a bare program name is never
// looked up along $PATH (which a request can set), only in the program's own
// folder, /usr/bin and /bin. A started program gets the current environment
// and /dev/null as its standard input, output and error (the parent's
// handles are not inherited; the web server's pipe in particular must not
// stay open in it), and no other descriptor of the parent.
//
// Taking apart a command line: arguments are separated by blanks and tabs;
// a double quote starts or ends a quoted part, in which blanks are kept; two
// quotes inside a quoted part stand for one; 2n backslashes before a quote
// become n and the quote counts, 2n+1 become n and a literal quote; other
// backslashes are kept. The first word, the program, is read without
// backslash rules: quoted up to the next quote, or up to the first blank.
#pragma once

#include <cstdio>

#include "winhandle.h"
#include "wintypes.h"

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;   // waitable; signalled when the process has ended
  HANDLE hThread;    // the process's first thread; only to be closed
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#define CREATE_DEFAULT_ERROR_MODE 0x04000000u

// The start-up record of this process: its size and zeros (no window, no
// handles handed down).
void GetStartupInfoA(LPSTARTUPINFOA info);

// Starts a program. With `application` NULL the program is the first word
// of `commandLine` (a bare name is looked for in this program's folder,
// /usr/bin and /bin; a name with '/' is taken from the current folder);
// otherwise `application` is the program, taken as it is, and `commandLine`
// (may be NULL) gives the arguments, its first word being the program's own
// name. `folder` (NULL: the current one) becomes the program's folder.
// `inherit` must be FALSE, `environment` NULL and `flags` 0 or
// CREATE_DEFAULT_ERROR_MODE (else ERROR_INVALID_PARAMETER); the security
// attributes and the start-up record are ignored. Failures: FALSE with
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (not
// executable, or a folder), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (the
// folder is none), ERROR_NOT_ENOUGH_MEMORY. On success both handles of
// *info belong to the caller; a process handle closed before its process
// has ended leaves the process running, and it is reaped later.
BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                    LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags,
                    LPVOID environment, LPCSTR folder, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION info);

#define SW_SHOWNORMAL 1

// Results of ShellExecuteA up to 32 are failures.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_BAD_FORMAT 11
#define SE_ERR_NOASSOC 31

// Starts the program `file` with the arguments of `parameters` (taken apart
// as above, every word an argument) in `folder` (NULL: the current one), as
// a process of its own session that is not this one's child: it lives on
// when this process ends. Verbs: NULL or "open" start the program; "runas"
// asks for higher rights, which this system cannot ask anyone for: it
// starts the program only when this process runs as root already (the new
// one then has the same rights), else gives SE_ERR_ACCESSDENIED. A file that
// is not a program has no program to open it (SE_ERR_NOASSOC); other verbs
// likewise. `file` is found as CreateProcessA finds a program. Returns a
// value above 32 on success; else SE_ERR_FNF, SE_ERR_PNF,
// SE_ERR_ACCESSDENIED, SE_ERR_OOM, SE_ERR_BAD_FORMAT, SE_ERR_NOASSOC, or 0
// when no process could be made; the last error holds the system's code.
// `owner` and `show` are ignored.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR folder,
                        int show);

// Whether the account is an administrator: here, whether the effective user
// is root.
BOOL IsUserAnAdmin(void);

#define EWX_REBOOT 0x00000002u
#define EWX_FORCE 0x00000004u
#define EWX_FORCEIFHUNG 0x00000010u

// Asks the init system for an orderly reboot by running /sbin/reboot (a
// fixed path, in an environment of its own) and returns when the request is
// made. Only EWX_REBOOT, with EWX_FORCE or EWX_FORCEIFHUNG, is known (else
// ERROR_INVALID_PARAMETER). FALSE with ERROR_PRIVILEGE_NOT_HELD (1314)
// unless the shutdown privilege (CAP_SYS_BOOT) is switched on in the
// effective set; FALSE with ERROR_GEN_FAILURE when the request failed.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

// ---- Linux side ------------------------------------------------------------

// Opens /dev/null on whichever of the standard descriptors 0, 1 and 2 is
// closed. A program started with one of them closed would otherwise hand
// that number to the next file it opens, and its answer or a child's
// standard stream would land in that file. The programs call it first
// thing.
void PlatformOpenStandardStreams(void);

// Opens a file of commands to run, for reading in text mode. Whoever can
// change such a file can run programs as this account, so only a file
// trusted as code (wintrust.h: regular, owned by root or the installation's
// owner, written by nobody else) is opened, judged on the opened file. NULL
// with the last error set when it cannot be opened; *refused (may be NULL)
// is then nonzero when it was opened but refused by that rule, and the
// reason has gone to the event log.
FILE* PlatformOpenCommandFile(const char* path, int* refused);
