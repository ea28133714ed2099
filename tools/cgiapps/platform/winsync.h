// Threads, critical sections and named mutexes. A critical section is a
// std::recursive_mutex in a plain record; threads are pthreads whose handle
// can be waited for and asked for the exit code; a named mutex is a lock
// file in the shared run folder ($KIVO_RUN_DIR, default /run/lock/kivo) that
// each holder keeps locked with an open-file-description lock, so the mutex
// exists exactly as long as some live process holds a handle to it.
#pragma once

#include <mutex>

#include "winhandle.h"
#include "wintypes.h"

// ---- Critical sections -------------------------------------------------------

// A recursive lock in a plain record: it may live in static storage or in a
// malloc'ed record, is set up by InitializeCriticalSection and torn down by
// DeleteCriticalSection only (a record that is never deleted is never torn
// down, not even at process exit).
typedef struct _CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
  int initialized;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// Blocks until the calling thread holds the section; a holder enters again
// at once (each enter needs its leave).
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// Enters when that is possible at once; TRUE then, FALSE without waiting.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
// Only the holding thread may leave.
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- Threads -------------------------------------------------------------------

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID arg);

#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_IDLE (-15)   // SCHED_IDLE
#define THREAD_PRIORITY_NORMAL 0     // SCHED_OTHER

// Starts `start`(arg) on a new thread that runs at once. `security` and
// `stackSize` are ignored; `flags` must be 0 (else NULL, last error 87).
// `threadId` (may be NULL) receives the new thread's id (the Linux tid, as
// GetCurrentThreadId gives it on that thread). The caller owns the handle;
// closing it leaves the thread running. NULL on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, LPDWORD threadId);

// A thread cannot be ended safely from outside: always FALSE with last
// error ERROR_NOT_SUPPORTED (50); the thread runs on.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

// STILL_ACTIVE while the thread runs, then the value its start routine
// returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// THREAD_PRIORITY_IDLE puts the thread under SCHED_IDLE (it runs only when
// nothing else wants the processor), THREAD_PRIORITY_NORMAL back under
// SCHED_OTHER. Other levels: FALSE, ERROR_NOT_SUPPORTED.
BOOL SetThreadPriority(HANDLE thread, int priority);

// The calling thread's id (its Linux tid).
DWORD GetCurrentThreadId(void);

// ---- Waiting ---------------------------------------------------------------------

#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// Waits until the object is signalled or `timeoutMs` pass (INFINITE: no
// limit). Thread handles are signalled when the thread has ended. Other
// handles cannot be waited for: WAIT_FAILED, ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);

// ---- Named mutexes -----------------------------------------------------------

#define MUTEX_ALL_ACCESS 0x001F0001u
// SYNCHRONIZE (0x00100000) is in winfile.h.

// Creates the named mutex or opens the existing one, and holds it (a shared
// open-file-description lock on $KIVO_RUN_DIR/<name>) until the handle is
// closed or the process ends. Last error ERROR_ALREADY_EXISTS (183) when
// another holder had it already, else 0. `initialOwner` makes the calling
// thread its owner (for ReleaseMutex) only when the mutex is new. A NULL name
// gives a mutex of this process only. Characters of the name other than
// letters, digits, '.', '_' and '-' are written as %XX in the file name.
// The lock file is created 0600, so only its owner's processes (and root's)
// can hold the mutex or see it; an existing one counts only when it is a
// regular file that group and others can neither read nor write, owned by
// the running account, root or the installation's owner (wintrust.h).
// NULL on failure (run folder missing and not creatable, lock file not ours
// or not readable to us: ERROR_ACCESS_DENIED, lock refused). The lock file
// is opened without following links.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);

// Asks whether the named mutex exists, that is whether some live process
// holds it. Never takes it: the handle holds nothing and keeps nothing
// alive. NULL with last error ERROR_FILE_NOT_FOUND (2) when it does not
// exist, ERROR_ACCESS_DENIED when its lock file is not one CreateMutexA
// would count (so another account's mutex is never seen). `access` and
// `inherit` are ignored.
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);

// Gives up ownership; FALSE with ERROR_NOT_OWNER (288) when the calling
// thread does not own it. The mutex itself exists on until the handle is
// closed.
BOOL ReleaseMutex(HANDLE mutex);

