// Access checks of files against the calling thread's own token. A file's
// security is what Linux keeps for it: owner, group and mode bits, and for
// the right to delete it those of its folder.
// The token of a thread that impersonates itself holds the effective user
// and groups and the capabilities that override file permissions, and the
// check grants exactly what the kernel would:
//
//   read data, read extended attributes        the r bit of the caller's class
//   write data, append, write attributes       the w bit (attributes also
//                                              for the owner)
//   execute                                    an x bit (also for root)
//   read control, read attributes, synchronize always
//   write owner, write security                being the owner (or CAP_FOWNER)
//   delete child                               a folder's w and x bits, a
//                                              file's w bit
//   delete                                     w and x on the folder, and past
//                                              a sticky folder being the owner
//                                              of the file or folder
//
// The caller's class is the owner's when the effective user owns the file,
// else the group's when the file's group is one of the caller's groups, else
// everybody's. CAP_DAC_OVERRIDE grants reading and writing of anything,
// CAP_DAC_READ_SEARCH reading.
#pragma once

#include "winfile.h"
#include "winhandle.h"
#include "winsecurity.h"
#include "wintypes.h"

typedef BYTE BOOLEAN;
typedef void* PSECURITY_DESCRIPTOR;

// ---- File security -----------------------------------------------------------

#define OWNER_SECURITY_INFORMATION 0x1u
#define GROUP_SECURITY_INFORMATION 0x2u
#define DACL_SECURITY_INFORMATION 0x4u

// The security of the file or folder `name` (links followed) into
// `descriptor` (`length` bytes). FALSE with ERROR_INSUFFICIENT_BUFFER (122)
// and *needed set when it does not fit (also for a NULL descriptor);
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when nothing of that name
// exists. Only the three kinds of information above may be asked for.
BOOL GetFileSecurityA(LPCSTR name, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed);

// ---- Thread tokens -------------------------------------------------------------

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

// The calling thread; a pseudo-handle that needs no closing.
HANDLE GetCurrentThread(void);

// Gives the calling thread a token of its own: the process's identity as it
// is at this moment. SecurityImpersonation and SecurityDelegation only.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);

// Ends the calling thread's impersonation.
BOOL RevertToSelf(void);

// The token of the calling thread (GetCurrentThread() only). FALSE with
// ERROR_NO_TOKEN (1008) while the thread does not impersonate. Close it
// with CloseHandle.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);

// ---- Access checks ------------------------------------------------------------------

#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
// GENERIC_READ, GENERIC_WRITE, FILE_READ_DATA, FILE_WRITE_DATA,
// FILE_APPEND_DATA, DELETE and SYNCHRONIZE are in winfile.h.

#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u

#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu

typedef struct _GENERIC_MAPPING {
  DWORD GenericRead;
  DWORD GenericWrite;
  DWORD GenericExecute;
  DWORD GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

// Replaces the generic bits of *mask by the rights the mapping gives them.
void MapGenericMask(LPDWORD mask, const GENERIC_MAPPING* mapping);

typedef struct _PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
} PRIVILEGE_SET, *PPRIVILEGE_SET;

// Whether `token` (a thread token) is granted `desired` (generic bits
// already mapped) by `descriptor` (GetFileSecurityA). TRUE when the check
// could be made: *status then tells whether every right is granted and
// *granted holds them (0 when not). FALSE with ERROR_INSUFFICIENT_BUFFER and
// *privilegesLength set when privileges cannot hold one PRIVILEGE_SET (no
// privileges are used: its count is set to 0); ERROR_INVALID_PARAMETER for
// generic bits left in `desired` or a descriptor not of GetFileSecurityA;
// ERROR_INVALID_HANDLE for a token that is no thread token.
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desired,
                 const GENERIC_MAPPING* mapping, PPRIVILEGE_SET privileges,
                 LPDWORD privilegesLength, LPDWORD granted, BOOL* status);
