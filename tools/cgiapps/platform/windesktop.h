// The desktop services the library can call: a console window of one's own
// and the clipboard. This system has no desktop the programs belong to, so
// these calls are honestly absent: each fails the way the system's stub of a
// function it does not implement fails, with ERROR_CALL_NOT_IMPLEMENTED
// (120). The movable memory blocks that are handed to the clipboard, and the
// runtime's wrapping of a handle into a stream, are real.
#pragma once

#include <cstdio>

#include "wintypes.h"

// ---- Console ------------------------------------------------------------------

// A new console window for the process: FALSE, ERROR_CALL_NOT_IMPLEMENTED.
BOOL AllocConsole(void);

// Detaching from the console: FALSE, ERROR_CALL_NOT_IMPLEMENTED.
BOOL FreeConsole(void);

typedef struct _COORD {
  short X;
  short Y;
} COORD;

// Resizing a console's screen buffer: FALSE, ERROR_CALL_NOT_IMPLEMENTED.
BOOL SetConsoleScreenBufferSize(HANDLE console, COORD size);

// The runtime's descriptor of a file handle (CreateFileA, GetStdHandle): a
// new descriptor of the same open file, -1 for anything else. `flags` is
// ignored.
int _open_osfhandle(intptr_t handle, int flags);

// A stream on a descriptor (fdopen).
FILE* _fdopen(int fd, const char* mode);

// ---- Clipboard ------------------------------------------------------------------

#define CF_TEXT 1u

// FALSE / NULL, ERROR_CALL_NOT_IMPLEMENTED: there is no clipboard.
BOOL OpenClipboard(HWND owner);
BOOL EmptyClipboard(void);
HANDLE SetClipboardData(UINT format, HANDLE data);
BOOL CloseClipboard(void);

// ---- Movable memory ----------------------------------------------------------------

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u

// A block of `bytes` bytes (at least one); GlobalLock gives its address.
// NULL with ERROR_NOT_ENOUGH_MEMORY.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL block);
// TRUE while the block stays locked by an earlier GlobalLock.
BOOL GlobalUnlock(HGLOBAL block);
// NULL on success, the block itself when it is not one of ours.
HGLOBAL GlobalFree(HGLOBAL block);

// The result of a desktop call refused for want of rights or of the function.
#define E_ACCESSDENIED ((HRESULT)0x80070005)
