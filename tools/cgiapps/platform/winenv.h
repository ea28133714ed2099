// Environment variables. The web server hands a request's variables to the
// program in its environment, and the system asks for them by the names it
// knows without caring about case; our own settings are read by their exact
// name so that a request can never pose as one of them.
#pragma once

#include "wintypes.h"

// The request variable `name`: the variable of exactly that name first, else
// the first one whose name equals it without case (QUERY_STRING answers a
// variable named query_string). When the value and its NUL fit into `size`
// bytes it is copied and its length returned; otherwise nothing is written
// and the size needed (NUL included) is returned. 0 with last error 203
// (ERROR_ENVVAR_NOT_FOUND) when there is no such variable; an empty value
// gives 0 with last error 0 and an empty buffer.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// ---- Linux side ------------------------------------------------------------

// One of our own settings (KIVO_..., TMPDIR): the value of the variable of
// exactly this name, or NULL when it is unset or empty. The text belongs to
// the environment; copy it before the environment changes.
const char* PlatformGetSetting(const char* name);
