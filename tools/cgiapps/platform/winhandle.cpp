// CloseHandle and the check that a handle is one of ours. Each kind of
// object frees itself through its own close function.
#include "winhandle.h"

#include "winerror.h"

PlatformHandleHeader* PlatformHandleGet(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* hdr = static_cast<PlatformHandleHeader*>(h);
  if (hdr->magic != kPlatformHandleMagic || !hdr->ops) return nullptr;
  return hdr;
}

BOOL CloseHandle(HANDLE h) {
  PlatformHandleHeader* hdr = PlatformHandleGet(h);
  if (!hdr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return hdr->ops->close(h);
}
