// Handles: every kernel object the layer hands out (open file, thread, named
// mutex, process token) is one heap record that begins with a
// PlatformHandleHeader naming its kind. CloseHandle releases any of them;
// the other pieces of the layer add their own kinds through the same header.
#pragma once

#include "winerror.h"
#include "wintypes.h"

// Releases the object behind the handle. FALSE with last error 6
// (ERROR_INVALID_HANDLE) for NULL and INVALID_HANDLE_VALUE. The standard
// handles of GetStdHandle and the pseudo-handle of GetCurrentProcess may be
// closed without effect.
BOOL CloseHandle(HANDLE h);

// ---- Linux side, for the pieces of the layer --------------------------------

struct PlatformHandleOps {
  const char* kind;                        // "file", "thread", "mutex", "token", ...
  BOOL (*close)(HANDLE h);                 // releases the record; called once
  DWORD (*wait)(HANDLE h, DWORD timeoutMs);  // WaitForSingleObject; NULL: not waitable
};

// The first member of every handle record.
struct PlatformHandleHeader {
  const PlatformHandleOps* ops;
  uint32_t magic;  // kPlatformHandleMagic while the record is alive
};

constexpr uint32_t kPlatformHandleMagic = 0x4B49564Fu;

// The header of a live handle record, or NULL for NULL, INVALID_HANDLE_VALUE
// and a record that is not (or no longer) one of ours.
PlatformHandleHeader* PlatformHandleGet(HANDLE h);

// The record behind `h` when it is of kind `ops`, else NULL (last error 6).
template <typename T>
T* PlatformHandleAs(HANDLE h, const PlatformHandleOps* ops) {
  PlatformHandleHeader* hdr = PlatformHandleGet(h);
  if (!hdr || hdr->ops != ops) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<T*>(hdr);
}

// The file descriptor behind a file handle (CreateFileA, GetStdHandle), or
// -1 when `h` is none.
int PlatformFileDescriptor(HANDLE h);
