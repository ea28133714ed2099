// Desktop services that this system does not have, and the two real pieces
// beside them: movable memory blocks and streams on file handles.
#include "windesktop.h"

#include <cstdlib>
#include <new>
#include <unistd.h>

#include "winerror.h"
#include "winhandle.h"

namespace {

// The one failure every absent desktop call shares: last error ERROR_CALL_NOT_IMPLEMENTED (120)
// and FALSE. SetClipboardData keeps only the error and returns NULL itself.
BOOL NotImplemented() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

// An HGLOBAL is the address of this record, not of the data. GlobalLock returns `data`, and
// `locks` counts the GlobalLock calls not yet matched by GlobalUnlock.
struct GlobalBlock {
  uint32_t magic;
  int locks;
  void* data;
};

constexpr uint32_t kBlockMagic = 0x474C4F42u;

// A handle counts as a block only when the mark written by GlobalAlloc is still there, so NULL and
// freed blocks give ERROR_INVALID_HANDLE.
GlobalBlock* BlockOf(HGLOBAL h) {
  auto* b = static_cast<GlobalBlock*>(h);
  return b && b->magic == kBlockMagic ? b : nullptr;
}

}  // namespace

BOOL AllocConsole(void) { return NotImplemented(); }
BOOL FreeConsole(void) { return NotImplemented(); }
BOOL SetConsoleScreenBufferSize(HANDLE, COORD) { return NotImplemented(); }

int _open_osfhandle(intptr_t handle, int) {
  const int fd = PlatformFileDescriptor(reinterpret_cast<HANDLE>(handle));
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  // The result is a duplicate, so closing it or its stream leaves the handle's own descriptor
  // open.
  return dup(fd);
}

FILE* _fdopen(int fd, const char* mode) { return fdopen(fd, mode); }

BOOL OpenClipboard(HWND) { return NotImplemented(); }
BOOL EmptyClipboard(void) { return NotImplemented(); }
HANDLE SetClipboardData(UINT, HANDLE) {
  NotImplemented();
  return nullptr;
}
BOOL CloseClipboard(void) { return NotImplemented(); }

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // A request for zero bytes allocates one, so a successful call never yields a NULL data pointer.
  void* data = (flags & GMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  auto* b = data ? new (std::nothrow) GlobalBlock{kBlockMagic, 0, data} : nullptr;
  if (!b) {
    free(data);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return b;
}

LPVOID GlobalLock(HGLOBAL block) {
  GlobalBlock* b = BlockOf(block);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++b->locks;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL block) {
  GlobalBlock* b = BlockOf(block);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The count stops at zero. Last error is set to success so that a caller can tell a FALSE for
  // "now unlocked" from a failure.
  if (b->locks > 0) --b->locks;
  SetLastError(ERROR_SUCCESS);
  return b->locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  GlobalBlock* b = BlockOf(block);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return block;
  }
  // The mark is cleared before the record is released.
  b->magic = 0;
  free(b->data);
  delete b;
  return nullptr;
}
