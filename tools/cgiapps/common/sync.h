// Threads and watched locks: starting and waiting for threads, switching a
// privilege of the process, the security attributes of the group-shared log
// files, the check of a file's access rights, and the watched lock. A watched lock is a critical section entered
// through LockEnter with a time-out and the caller's source position; a
// process-wide table remembers who entered each lock last, so a thread that
// gives up can log who held the lock and since when.
#pragma once

#include <cstdint>

#include "winsync.h"
#include "wintypes.h"

// ---------------------------------------------------------------------------
// Threads, privileges, shared file security
// ---------------------------------------------------------------------------

typedef DWORD (*ThreadProc)(void* argument);

// Starts proc(argument) on a new thread that runs at once; the caller owns
// the handle (CloseHandle). threadId (may be NULL) receives the thread's id.
// NULL on failure.
HANDLE ThreadStart(ThreadProc proc, void* argument, DWORD* threadId);

// A thread cannot be ended safely from outside: always 0, last error 50
// (ERROR_NOT_SUPPORTED); the thread runs on.
int ThreadTerminate(HANDLE thread);

// 1 when the thread has ended or ends within timeoutMs; 0 when it runs on,
// for a NULL handle and when the handle cannot be asked.
int ThreadWait(HANDLE thread, uint32_t timeoutMs);

// Enables (enable nonzero) or disables the named privilege of the process
// ("SeShutdownPrivilege"). 1 only when the process holds it and it was
// switched; 0 otherwise.
int SysSetPrivilege(const char* name, int enable);

// The process-wide attributes with which the log creates its files and
// folders (files 0664, folders 03775, links never followed). Built on the
// first call, whose inherit flag it keeps; every call returns the same.
SECURITY_ATTRIBUTES* SysGetSharedFileAttributes(int inherit);

// 1 when the file's security grants the process's own identity every right
// of desired (generic rights such as GENERIC_READ map to the file's read,
// write, execute and all rights). 0 with the thread's last error set when
// it does not (ERROR_ACCESS_DENIED) or cannot be told (the failing step is
// logged: "GetFileSecurity(1) error" for a file that cannot be looked at).
int SysCheckFileAccess(const char* path, uint32_t desired);

// ---------------------------------------------------------------------------
// Watched locks
// ---------------------------------------------------------------------------

// Who entered a watched lock last. acquired is the TimeNow of that enter,
// 0 after a LockLeave.
struct LockHolder {
  CRITICAL_SECTION* lock;
  char module[260];
  int32_t line;
  uint32_t acquired;
};

// The owner initialises the critical section once (InitializeCriticalSection).
// Each use is LockEnter and, only when it returned 1, the guarded work and
// LockLeave on the same thread. A holding thread enters again at once.

// Enters lock within timeoutMs, polling with pauses of 10, 20, ... 100 ms.
// 1 with the lock held and module/line recorded as its holder. 0 after the
// time-out, the lock not held, with warnings in the log naming the caller's
// position and the last holder's.
int LockEnter(CRITICAL_SECTION* lock, uint32_t timeoutMs, const char* module, int line);

// Leaves lock. 0 with a warning, the lock untouched, when it was never
// entered through LockEnter; else 1.
int LockLeave(CRITICAL_SECTION* lock, const char* module, int line);

// Makes or updates the lock's holder record (module, line, now) and returns
// it. Its fields are shared with other threads; LockEnter calls this.
LockHolder* LockRecordHolder(CRITICAL_SECTION* lock, const char* module, int line);

// 1 while the calling thread is writing the time-out warnings of lock. The
// log asks this of its own lock, so that reporting a time-out of that lock
// never waits for it again.
int LockIsReporting(const CRITICAL_SECTION* lock);
