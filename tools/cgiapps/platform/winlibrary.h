// Outside libraries loaded at run time, and the unique temporary file names
// handed to them to write into. Loading a library runs its code, so only a
// file trusted as code is loaded (wintrust.h): an absolute path to a regular
// file that belongs to root or to the installation's owner and that neither
// group nor others may write. The check is made on the opened file and that
// same open file is what the dynamic loader maps, so the name cannot be
// pointed elsewhere between check and load.
#pragma once

#include "wintypes.h"

// Any exported function, to be cast to its real type by the caller.
typedef void (*FARPROC)(void);

// Loads the shared library at `path` (dlopen with RTLD_NOW | RTLD_LOCAL) and
// returns its module handle: the library's load address, the same handle
// PlatformModuleFromAddress gives for any address inside it. The path is
// used exactly as given: no search, no added or changed extension. A library
// that is loaded already gets its count raised and the same handle. NULL on
// failure with the last error:
//   ERROR_MOD_NOT_FOUND (126)   path NULL, empty, not absolute, or missing
//   ERROR_ACCESS_DENIED (5)     not a regular file, writable by group or
//                               others, or owned by another account than
//                               root or the installation's owner (the
//                               reason goes to the event log)
//   ERROR_BAD_EXE_FORMAT (193)  the loader refused the file
HMODULE LoadLibraryA(LPCSTR path);

// The address of the export `name` of the module itself (not of a library
// it depends on). NULL with ERROR_PROC_NOT_FOUND (127) when it has no such
// export, with ERROR_INVALID_HANDLE (6) when `module` was not loaded by
// LoadLibraryA.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// Lowers the module's load count; the library is unmapped when it reaches
// 0 (and no one else holds it). FALSE with ERROR_INVALID_HANDLE (6) for a
// handle LoadLibraryA did not give out (or one freed as often as loaded).
BOOL FreeLibrary(HMODULE module);

// A unique file name in `folder`: folder, a '/' when it does not end in one,
// the first three characters of `prefix`, the number in upper-case hex and
// ".tmp". With `unique` 0 a free number (1 to 65535) is chosen and the file
// is created empty and exclusively (never through a link, mode 0600); with
// any other `unique` its low 16 bits make the name and nothing is created.
// `buffer` (MAX_PATH bytes) receives the name. Returns the number used; 0 on
// failure with the buffer emptied and the last error set
// (ERROR_FILENAME_EXCED_RANGE when the name would not fit, ERROR_FILE_EXISTS
// when every number is taken, else from the create).
UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR buffer);
