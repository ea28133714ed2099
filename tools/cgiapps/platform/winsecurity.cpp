// Privileges as Linux capabilities, and the one security descriptor of the
// group-shared files. A capability can be raised into the effective set only
// from the permitted set, which is the "privilege held by the token" here.
#include "winsecurity.h"

#include <cerrno>
#include <new>
#include <strings.h>
#include <sys/capability.h>

#include "winerror.h"

namespace {

struct TokenHandle {
  PlatformHandleHeader hdr;
  DWORD access;
};

BOOL CloseToken(HANDLE h) {
  auto* t = static_cast<TokenHandle*>(h);
  t->hdr.magic = 0;
  delete t;
  return TRUE;
}

BOOL CloseProcess(HANDLE) { return TRUE; }

const PlatformHandleOps kTokenOps = {"token", CloseToken, nullptr};
const PlatformHandleOps kProcessOps = {"process", CloseProcess, nullptr};

PlatformHandleHeader g_currentProcess = {&kProcessOps, kPlatformHandleMagic};

struct PrivilegeName {
  const char* name;
  cap_value_t capability;
};

// The privileges the system asks for, with the capability that grants the
// same power on Linux.
const PrivilegeName kPrivileges[] = {
    {SE_SHUTDOWN_NAME, CAP_SYS_BOOT},
};

// LUIDs of ours carry this mark in their high part, so that a stray value
// is not taken for a capability.
constexpr LONG kLuidMark = 0x4B56;

// Folders are sticky as well as shared: a member of the group may add files
// but rename or remove only its own, so the root-owned settings beside them
// stay where root put them (see wintrust.h).
PlatformFileSecurity g_sharedSecurity = {0664, 03775, true};

}  // namespace

HANDLE GetCurrentProcess(void) { return &g_currentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != &g_currentProcess) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto* t = new (std::nothrow) TokenHandle{{&kTokenOps, kPlatformHandleMagic}, access};
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *token = t;
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (system && *system) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  for (const PrivilegeName& p : kPrivileges) {
    if (strcasecmp(p.name, name) == 0) {
      luid->LowPart = static_cast<DWORD>(p.capability);
      luid->HighPart = kLuidMark;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previous, LPDWORD returnLength) {
  (void)bufferLength;
  if (returnLength) *returnLength = 0;
  auto* t = PlatformHandleAs<TokenHandle>(token, &kTokenOps);
  if (!t) return FALSE;
  if (disableAll || previous || !newState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(t->access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    const LUID& id = newState->Privileges[i].Luid;
    if (id.HighPart != kLuidMark || !CAP_IS_SUPPORTED(static_cast<cap_value_t>(id.LowPart))) {
      SetLastError(ERROR_NO_SUCH_PRIVILEGE);
      return FALSE;
    }
  }
  cap_t caps = cap_get_proc();
  if (!caps) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  bool allAssigned = true;
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    cap_value_t cap = static_cast<cap_value_t>(newState->Privileges[i].Luid.LowPart);
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_get_flag(caps, cap, CAP_PERMITTED, &permitted);
    if (permitted != CAP_SET) {
      allAssigned = false;
      continue;
    }
    const bool enable = newState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap, enable ? CAP_SET : CAP_CLEAR);
  }
  int rc = cap_set_proc(caps);
  int err = errno;
  cap_free(caps);
  if (rc != 0) {
    PlatformSetLastErrorFromErrno(err);
    return FALSE;
  }
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

LPVOID PlatformSharedFileSecurity(void) { return &g_sharedSecurity; }
