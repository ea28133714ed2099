// The application-data folders. The all-users folder is $KIVO_COMMON_APPDATA
// (default /var/lib), the per-user folder $KIVO_APPDATA (default
// $XDG_DATA_HOME, else ~/.local/share); the system keeps its own folder name
// inside them.
#pragma once

#include "wintypes.h"

#define CSIDL_APPDATA 0x001A         // per-user
#define CSIDL_COMMON_APPDATA 0x0023  // all users
#define CSIDL_FLAG_CREATE 0x8000     // create the folder (and its parents) when missing
#define SHGFP_TYPE_CURRENT 0

// Writes the folder (without trailing '/') into `path`, a buffer of MAX_PATH
// bytes. S_OK when it exists (or was made with CSIDL_FLAG_CREATE: missing
// per-user folders are made 0700, missing all-users ones 0755); S_FALSE when
// it does not exist and was not to be made (the path is still written);
// E_INVALIDARG for another CSIDL or a NULL path; E_FAIL when the setting is
// not an absolute path, the path is MAX_PATH bytes or longer, or the folder
// cannot be made. `owner`, `token` and `flags` are ignored.
HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path);
