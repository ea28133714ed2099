// Threads, privileges, shared file security and watched locks. The holder
// table of the watched locks is made once and never destroyed: the log's
// writer thread may still enter a lock while the process runs its exit
// handlers. The table's own lock is held only around a look-up or an update,
// never while waiting for a watched lock or writing to the log.
#include "sync.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "datetime.h"
#include "log.h"
#include "strutil.h"
#include "winaccess.h"
#include "winerror.h"
#include "winsecurity.h"
#include "wintime.h"

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

HANDLE ThreadStart(ThreadProc proc, void* argument, DWORD* threadId) {
  return CreateThread(nullptr, 0, proc, argument, 0, threadId);
}

int ThreadTerminate(HANDLE thread) { return TerminateThread(thread, 0) ? 1 : 0; }

int ThreadWait(HANDLE thread, uint32_t timeoutMs) {
  if (!thread) return 0;
  DWORD exitCode = 0;
  if (!GetExitCodeThread(thread, &exitCode)) return 0;
  if (exitCode != STILL_ACTIVE) return 1;
  return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------------------
// Privileges and shared file security
// ---------------------------------------------------------------------------

int SysSetPrivilege(const char* name, int enable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return 0;
  }
  TOKEN_PRIVILEGES privileges = {};
  if (!LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid)) {
    CloseHandle(token);
    return 0;
  }
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  // The adjustment "succeeds" also when the privilege is not held; only the
  // last error tells.
  const int ok = GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

SECURITY_ATTRIBUTES* SysGetSharedFileAttributes(int inherit) {
  static SECURITY_ATTRIBUTES attributes;
  static std::once_flag once;
  std::call_once(once, [inherit] {
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = PlatformSharedFileSecurity();
    attributes.bInheritHandle = inherit ? TRUE : FALSE;
  });
  return &attributes;
}

namespace {

// Logs what failed, keeping the error code the log's own calls may change.
void LogFailure(const char* what) {
  const DWORD code = GetLastError();
  LogPrintf("%s", what);
  SetLastError(code);
}

}  // namespace

int SysCheckFileAccess(const char* path, uint32_t desired) {
  const DWORD kInformation =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  if (GetFileSecurityA(path, kInformation, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_PARAMETER);
    LogFailure("GetFileSecurity(1) error");
    return 0;
  }
  void* descriptor = malloc(needed);
  if (!descriptor) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  if (!descriptor || !GetFileSecurityA(path, kInformation, descriptor, needed, &needed)) {
    LogFailure("GetFileSecurity(2) error");
    free(descriptor);
    return 0;
  }
  DWORD error = ERROR_SUCCESS;
  HANDLE token = nullptr;
  if (!ImpersonateSelf(SecurityImpersonation) ||
      !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
    LogFailure("OpenThreadToken error");
    error = GetLastError();
  } else {
    const GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                     FILE_ALL_ACCESS};
    DWORD mask = desired;
    MapGenericMask(&mask, &mapping);
    DWORD privilegesLength = 0;
    DWORD granted = 0;
    BOOL status = FALSE;
    PRIVILEGE_SET* privileges = nullptr;
    BOOL checked = AccessCheck(descriptor, token, mask, &mapping, nullptr, &privilegesLength,
                               &granted, &status);
    if (!checked && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      privileges = static_cast<PRIVILEGE_SET*>(malloc(privilegesLength));
      if (privileges) {
        checked = AccessCheck(descriptor, token, mask, &mapping, privileges, &privilegesLength,
                              &granted, &status);
      } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      }
    }
    if (!checked) error = GetLastError();
    else if (!status) error = ERROR_ACCESS_DENIED;
    CloseHandle(token);
    free(privileges);
  }
  RevertToSelf();
  free(descriptor);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Watched locks
// ---------------------------------------------------------------------------

namespace {

struct HolderTable {
  std::mutex mutex;
  std::map<const CRITICAL_SECTION*, LockHolder> holders;
};

// Made on first use and deliberately never destroyed (see the top).
HolderTable& Holders() {
  static HolderTable* table = new HolderTable;
  return *table;
}

// The lock whose time-out this thread is reporting, if any.
thread_local const CRITICAL_SECTION* t_reportedLock = nullptr;

void ReportTimeOut(CRITICAL_SECTION* lock, uint32_t timeoutMs, const char* module, int line) {
  const CRITICAL_SECTION* outer = t_reportedLock;
  t_reportedLock = lock;
  LogPrintf("warning: forced to wait more than %d seconds in module %s, l.%u",
            static_cast<int>(timeoutMs / 1000), module ? module : "",
            static_cast<unsigned>(line));
  // The record is copied out under the table lock and logged after it.
  bool known = false;
  LockHolder holder = {};
  {
    HolderTable& table = Holders();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.holders.find(lock);
    if (it != table.holders.end()) {
      holder = it->second;
      known = true;
    }
  }
  // A record whose time is 0 was left by a nested leave while the outer
  // level still holds the lock: where and when that level entered is gone.
  if (!known || holder.acquired == 0) {
    LogPrintf("warning: no known information about mutex");
  } else {
    const uint32_t now = static_cast<uint32_t>(TimeNow());
    if (now >= holder.acquired) {
      LogPrintf("warning: mutex was acquired in module %s, l.%u, %u seconds ago", holder.module,
                static_cast<unsigned>(holder.line), now - holder.acquired);
    } else {
      LogPrintf("warning: mutex was last acquired in module %s, l.%u, %u seconds later",
                holder.module, static_cast<unsigned>(holder.line), holder.acquired - now);
    }
  }
  t_reportedLock = outer;
}

}  // namespace

LockHolder* LockRecordHolder(CRITICAL_SECTION* lock, const char* module, int line) {
  HolderTable& table = Holders();
  std::lock_guard<std::mutex> guard(table.mutex);
  LockHolder& holder = table.holders[lock];  // a new entry starts all zero
  holder.lock = lock;
  StrCopy(holder.module, module ? module : "", sizeof holder.module);
  holder.line = line;
  holder.acquired = static_cast<uint32_t>(TimeNow());
  return &holder;
}

int LockEnter(CRITICAL_SECTION* lock, uint32_t timeoutMs, const char* module, int line) {
  bool entered = TryEnterCriticalSection(lock);
  if (!entered) {
    const DWORD start = GetTickCount();
    DWORD pause = 10;
    Sleep(pause);
    entered = TryEnterCriticalSection(lock);
    while (!entered && GetTickCount() - start < timeoutMs) {
      if (pause < 100) pause += 10;
      Sleep(pause);
      entered = TryEnterCriticalSection(lock);
    }
  }
  if (!entered) {
    ReportTimeOut(lock, timeoutMs, module, line);
    return 0;
  }
  LockRecordHolder(lock, module, line);
  return 1;
}

int LockLeave(CRITICAL_SECTION* lock, const char* module, int line) {
  bool known = false;
  {
    HolderTable& table = Holders();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.holders.find(lock);
    if (it != table.holders.end()) {
      it->second.acquired = 0;
      known = true;
    }
  }
  if (!known) {
    LogPrintf("warning: trying to leave unused mutex in module %s, l.%u", module ? module : "",
              static_cast<unsigned>(line));
    return 0;
  }
  LeaveCriticalSection(lock);
  return 1;
}

int LockIsReporting(const CRITICAL_SECTION* lock) {
  return lock != nullptr && t_reportedLock == lock;
}
