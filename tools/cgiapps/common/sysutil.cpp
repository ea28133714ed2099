// Module paths, data folders and error texts. Each answer is asked of the
// platform afresh; nothing is cached, so every function may run on any
// thread. Folders come back with a trailing '/', and both '/' and '\' count
// as separators when a name is taken apart.
#include "sysutil.h"

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "strutil.h"
#include "sync.h"
#include "winerror.h"
#include "winfile.h"
#include "winmodule.h"
#include "winshell.h"
#include "winversion.h"

namespace {

char* LastSeparator(char* path) {
  char* last = nullptr;
  for (char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  return last;
}

int EndsWithSeparator(const char* path) {
  const char last = StrLastChar(path);
  return last == '/' || last == '\\';
}

// The module's full file name in path (MAX_PATH bytes); 0 when the system
// gives none or it did not fit, since a cut name names some other file.
int ModuleFileName(HMODULE module, char* path, uint32_t size) {
  const DWORD length = GetModuleFileNameA(module, path, size);
  return length != 0 && length < size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

int SysGetModuleFolder(HMODULE module, char* folder, uint32_t size) {
  if (!folder || size == 0) return 0;
  if (!ModuleFileName(module, folder, size)) {
    folder[0] = '\0';
    return 0;
  }
  char* separator = LastSeparator(folder);
  if (!separator) {
    folder[0] = '\0';
    return 0;
  }
  separator[1] = '\0';
  return 1;
}

int SysGetModuleName(HMODULE module, char* name, uint32_t size) {
  char path[MAX_PATH];
  if (!ModuleFileName(module, path, sizeof path)) return 0;
  const char* separator = LastSeparator(path);
  if (!separator) return 0;
  StrCopy(name, separator + 1, size);
  return 1;
}

// ---------------------------------------------------------------------------
// Data folders
// ---------------------------------------------------------------------------

namespace {

int DataFolderOfKind(char* folder, uint32_t size, int perUser) {
  if (!folder || size == 0) return 0;
  char path[MAX_PATH];
  const int csidl = perUser ? CSIDL_APPDATA : CSIDL_COMMON_APPDATA;
  if (FAILED(SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                              path))) {
    return 0;
  }
  if (!EndsWithSeparator(path)) StrAppend(path, sizeof path, "/");
  StrAppend(path, sizeof path, SYS_BOX_FOLDER "/");
  // The all-users folder is shared by the accounts of every process of the
  // programs (the web server's group); a per-user one belongs to its user.
  SECURITY_ATTRIBUTES* security = perUser ? nullptr : SysGetSharedFileAttributes(0);
  if (!CreateDirectoryA(path, security) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  StrCopy(folder, path, size);
  return 1;
}

}  // namespace

int SysGetDataFolder(char* folder, uint32_t size, int mode) {
  if (!folder || size == 0) return 0;
  if (mode == 0) mode = LogGetMode();
  return DataFolderOfKind(folder, size, mode == LOG_MODE_USER);
}

int SysGetCommonDataFolder(char* folder, uint32_t size) {
  return DataFolderOfKind(folder, size, 0);
}

// ---------------------------------------------------------------------------
// Error texts and version resources
// ---------------------------------------------------------------------------

char* SysGetErrorText(uint32_t code, char* text, uint32_t size) {
  if (!text) return nullptr;
  // Callers pass fresh stack buffers; a code without a text leaves the
  // buffer unwritten, so it must hold an empty text beforehand.
  if (size == 0) return text;
  text[0] = '\0';
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, size, nullptr);
  StrTrim(text);
  return text;
}

int SysGetFileVersionEx(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                        uint32_t* productVersionMS, uint32_t* productVersionLS) {
  const DWORD blockSize = GetFileVersionInfoSizeA(path, nullptr);
  if (blockSize == 0) return 0;
  void* block = malloc(blockSize);
  if (!block) return 0;
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(path, 0, blockSize, block) ||
      !VerQueryValueA(block, "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    free(block);
    return 0;
  }
  const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fileVersionMS) *fileVersionMS = info->dwFileVersionMS;
  if (fileVersionLS) *fileVersionLS = info->dwFileVersionLS;
  if (productVersionMS) *productVersionMS = info->dwProductVersionMS;
  if (productVersionLS) *productVersionLS = info->dwProductVersionLS;
  free(block);
  return 1;
}

int SysGetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS) {
  return SysGetFileVersionEx(path, fileVersionMS, nullptr, productVersionMS, nullptr);
}
