// Privileges and file security. A privilege of the process token is a Linux
// capability of the calling thread (SeShutdownPrivilege is CAP_SYS_BOOT): it
// can be switched on only when it is in the permitted set. The security
// attributes that the system gives to its group-shared files are one fixed
// descriptor: such a file is created 0664 (group members append to it, nobody
// else writes it), a folder 03775 (sticky: a member renames or removes only
// its own files), and links are never followed on the way in.
#pragma once

#include "winhandle.h"
#include "wintypes.h"

// The calling process; a pseudo-handle that needs no closing.
HANDLE GetCurrentProcess(void);

#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u

// Opens the token of the current process (any other process:
// ERROR_ACCESS_DENIED). Close it with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_SHUTDOWN_NAME "SeShutdownPrivilege"

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// The identifier of a privilege by name (compared without case). `system`
// must be NULL (the local system). FALSE with ERROR_NO_SUCH_PRIVILEGE
// (1313) for a name without a capability behind it.
BOOL LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid);

// Enables (SE_PRIVILEGE_ENABLED) or disables (0) each listed privilege in the
// calling thread's effective capabilities. TRUE when the token could be
// adjusted at all; the last error then says whether every privilege was:
// ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED (1300) when one of them is not in
// the permitted set (the others are still adjusted). `disableAll` must be
// FALSE and `previous` NULL (else FALSE, ERROR_INVALID_PARAMETER); a token
// opened without TOKEN_ADJUST_PRIVILEGES gives ERROR_ACCESS_DENIED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previous, LPDWORD returnLength);

// ---- Linux side ------------------------------------------------------------

// What a security descriptor of ours says about the files and folders made
// with it.
struct PlatformFileSecurity {
  uint32_t fileMode;     // permission bits of a created file, umask not applied
  uint32_t folderMode;   // of a created folder
  bool noFollow;         // a link as the last component is refused
};

// The descriptor of the group-shared files (the text log and its folders):
// files 0664, folders 03775, no links. Put it into
// SECURITY_ATTRIBUTES.lpSecurityDescriptor; CreateFileA and CreateDirectoryA
// recognise it. It takes effect when a file is created; an existing file
// keeps its mode.
LPVOID PlatformSharedFileSecurity(void);
