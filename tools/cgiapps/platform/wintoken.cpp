// The token's user on Linux: the effective uid of the process under the
// identifier authority 22 ("Unix"), sub-authority 1 (users), as Samba and
// Windows name Unix accounts. The token handles themselves belong to
// winsecurity; this file only reads them.
#include "wintoken.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "winerror.h"

namespace {

constexpr BYTE kUnixAuthority = 22;
constexpr DWORD kUnixUsers = 1;

bool IsToken(HANDLE h) {
  PlatformHandleHeader* hdr = PlatformHandleGet(h);
  return hdr && hdr->ops->kind && strcmp(hdr->ops->kind, "token") == 0;
}

DWORD SidLength(BYTE subAuthorities) { return 8u + 4u * subAuthorities; }

}  // namespace

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  (void)access;
  (void)inherit;
  if (processId != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return GetCurrentProcess();
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID buffer,
                         DWORD length, LPDWORD returnLength) {
  if (!IsToken(token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((infoClass != TokenUser && infoClass != TokenElevation) || !returnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (infoClass == TokenElevation) {
    // There is no split token to be raised: root's rights are the full ones.
    *returnLength = sizeof(TOKEN_ELEVATION);
    if (!buffer || length < sizeof(TOKEN_ELEVATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    const TOKEN_ELEVATION elevation = {geteuid() == 0 ? 1u : 0u};
    memcpy(buffer, &elevation, sizeof elevation);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // The SID follows the record at the record's own alignment.
  const DWORD sidOffset = static_cast<DWORD>((sizeof(TOKEN_USER) + alignof(SID) - 1) /
                                             alignof(SID) * alignof(SID));
  const DWORD needed = sidOffset + SidLength(2);
  *returnLength = needed;
  if (!buffer || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<BYTE*>(buffer);
  auto* sid = reinterpret_cast<SID*>(bytes + sidOffset);
  memset(sid, 0, SidLength(2));
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = 2;
  sid->IdentifierAuthority.Value[5] = kUnixAuthority;
  // The count of 2 lives in a record declared with one element; write
  // through the bytes so no array bound is crossed.
  const DWORD sub[2] = {kUnixUsers, static_cast<DWORD>(geteuid())};
  memcpy(bytes + sidOffset + 8, sub, sizeof sub);
  auto* user = static_cast<TOKEN_USER*>(buffer);
  user->User.Sid = sid;
  user->User.Attributes = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  const SID* s = static_cast<const SID*>(sid);
  return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return SidLength(static_cast<const SID*>(sid)->SubAuthorityCount);
}

BOOL CopySid(DWORD destLength, PSID dest, PSID source) {
  if (!IsValidSid(source) || !dest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD length = GetLengthSid(source);
  if (destLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memmove(dest, source, length);
  return TRUE;
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
  if (!IsValidSid(sid) || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* bytes = static_cast<const BYTE*>(sid);
  const SID* s = static_cast<const SID*>(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = authority << 8 | s->IdentifierAuthority.Value[i];
  std::string out = "S-" + std::to_string(s->Revision) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
    DWORD sub;
    memcpy(&sub, bytes + 8 + 4 * i, sizeof sub);
    out += "-" + std::to_string(sub);
  }
  auto* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, out.size() + 1));
  if (!copy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  memcpy(copy, out.c_str(), out.size() + 1);
  *text = copy;
  return TRUE;
}
