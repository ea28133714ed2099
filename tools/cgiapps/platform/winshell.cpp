// The application-data folders, from our settings with the XDG defaults
// behind them; missing folders are made on request.
#include "winshell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "winenv.h"
#include "winerror.h"

namespace {

bool IsAbsolute(const char* p) { return p && p[0] == '/'; }

// Uses $HOME when it is absolute, else the password entry of the effective user; an empty string
// when neither gives an absolute path.
std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (IsAbsolute(home)) return home;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result &&
      IsAbsolute(result->pw_dir)) {
    return result->pw_dir;
  }
  return std::string();
}

std::string PerUserFolder() {
  // A set but relative KIVO_APPDATA gives an empty string, which becomes E_FAIL, instead of
  // falling back to the XDG folders.
  if (const char* s = PlatformGetSetting("KIVO_APPDATA")) return IsAbsolute(s) ? s : std::string();
  // A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (IsAbsolute(xdg)) return xdg;
  std::string home = HomeFolder();
  return home.empty() ? home : home + "/.local/share";
}

std::string CommonFolder() {
  if (const char* s = PlatformGetSetting("KIVO_COMMON_APPDATA")) {
    return IsAbsolute(s) ? s : std::string();
  }
  return "/var/lib";
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; each folder made gets `mode` exactly.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (IsFolder(path)) return true;
  size_t slash = path.find_last_of('/');
  // Parents are made first; the recursion stops at an existing folder or at the first component
  // (slash at 0 or none).
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode)) {
    return false;
  }
  // EEXIST counts as success only if the path is now a folder, e.g. one made by another process
  // meanwhile.
  if (mkdir(path.c_str(), mode) != 0) return errno == EEXIST && IsFolder(path);
  // mkdir's mode is cut by the umask, so chmod sets the exact mode.
  chmod(path.c_str(), mode);
  return true;
}

}  // namespace

HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, LPSTR path) {
  (void)owner;
  (void)token;
  (void)flags;
  if (!path) return E_INVALIDARG;
  const bool create = csidl & CSIDL_FLAG_CREATE;
  std::string folder;
  mode_t mode;
  // The low byte picks the folder; the CSIDL_FLAG_CREATE bit is read separately above.
  switch (csidl & 0xFF) {
    case CSIDL_APPDATA: folder = PerUserFolder(); mode = 0700; break;
    case CSIDL_COMMON_APPDATA: folder = CommonFolder(); mode = 0755; break;
    default: return E_INVALIDARG;
  }
  if (folder.empty()) return E_FAIL;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A length of MAX_PATH - 1 or less leaves room for the terminating NUL in the caller's buffer.
  if (folder.size() >= MAX_PATH) return E_FAIL;
  if (!IsFolder(folder)) {
    if (!create) {
      memcpy(path, folder.c_str(), folder.size() + 1);
      return S_FALSE;
    }
    if (!MakeFolders(folder, mode)) return E_FAIL;
  }
  memcpy(path, folder.c_str(), folder.size() + 1);
  return S_OK;
}
