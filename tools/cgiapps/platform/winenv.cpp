// Environment lookups: the request's variables as the system asks for them
// (case does not matter), and our own settings by their exact name.
#include "winenv.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "winerror.h"

namespace {

// The value of the first variable named `name` without regard to case.
const char* FindNoCase(const char* name) {
  const size_t n = strlen(name);
  for (char** e = environ; e && *e; ++e) {
    if (strncasecmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  }
  return nullptr;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (!name || !*name || strchr(name, '=')) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const char* value = getenv(name);
  if (!value) value = FindNoCase(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const size_t len = strlen(value);
  if (len >= 0xFFFFFFFFu) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!buffer || len + 1 > size) return static_cast<DWORD>(len + 1);
  memcpy(buffer, value, len + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(len);
}

const char* PlatformGetSetting(const char* name) {
  if (!name) return nullptr;
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}
