// The user of the process as the system names it: a security identifier
// (SID) read from the process token. On Linux the user is the effective
// account, written as the identifier S-1-22-1-<uid> that Unix accounts carry
// among Windows identifiers. Also the process id and the handle of the own
// process that the token is opened through.
#pragma once

#include "winhandle.h"
#include "winsecurity.h"
#include "wintypes.h"

// The calling process's id (its Linux pid).
DWORD GetCurrentProcessId(void);

#define PROCESS_QUERY_INFORMATION 0x0400u
#define TOKEN_READ 0x00020008u  // reading the token's contents, TOKEN_QUERY included

// A handle of the process with this id; only the own process can be opened
// (any other id: NULL, ERROR_ACCESS_DENIED). The handle needs no closing but
// may be closed with CloseHandle.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);

// ---- Security identifiers ----------------------------------------------------

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];  // big-endian 48-bit number
} SID_IDENTIFIER_AUTHORITY;

// A SID record: revision 1, the count of 32-bit sub-authorities that follow
// the authority, then the sub-authorities (the record is 8 + 4 * count bytes
// long; the array is declared with one element).
typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;
typedef void* PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenElevation = 20
} TOKEN_INFORMATION_CLASS;

// Whether the token runs with the system's full rights: here, whether the
// effective user is root.
typedef struct _TOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION;

// TokenUser of a token from OpenProcessToken: a TOKEN_USER record whose SID
// lies in the same buffer behind it; TokenElevation: a TOKEN_ELEVATION
// record. When `length` is too small (also 0 with a NULL buffer): FALSE,
// ERROR_INSUFFICIENT_BUFFER (122), *returnLength the size needed. Another
// class: FALSE, ERROR_INVALID_PARAMETER; a handle that is no token: FALSE,
// ERROR_INVALID_HANDLE.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID buffer,
                         DWORD length, LPDWORD returnLength);

// TRUE for a SID record of revision 1 with at most 15 sub-authorities.
BOOL IsValidSid(PSID sid);

// The length in bytes of a valid SID record; 0 for an invalid one.
DWORD GetLengthSid(PSID sid);

// Copies a valid SID into `dest` of `destLength` bytes; FALSE with
// ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_INVALID_PARAMETER
// for an invalid one.
BOOL CopySid(DWORD destLength, PSID dest, PSID source);

// The text form "S-1-<authority>-<sub>-<sub>..." of a valid SID in a
// LocalAlloc'ed string for LocalFree. FALSE with ERROR_INVALID_PARAMETER for
// an invalid one.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
