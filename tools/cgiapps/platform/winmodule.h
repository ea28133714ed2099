// Module file names. A module handle (HMODULE) is the load address of a
// program or shared library, as the system's instance handles are; NULL
// stands for the program itself.
#pragma once

#include "wintypes.h"

// The full path of the module: the program (/proc/self/exe) for NULL, else
// the shared library mapped at `module` (found with dladdr; any address
// inside it will do). Returns the length copied, without the NUL. When the
// path does not fit, it is cut to size-1 characters and a NUL, the result is
// `size` and the last error ERROR_INSUFFICIENT_BUFFER (122). 0 on failure
// (size 0, an address that belongs to no module: ERROR_MOD_NOT_FOUND).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// ---- Linux side ------------------------------------------------------------

// The handle of the module that holds `address` (a function or a variable of
// it): its load address, or NULL when the address belongs to no module.
HMODULE PlatformModuleFromAddress(const void* address);
