// Module file names from the kernel's view of the program (/proc/self/exe)
// and the dynamic loader's view of the shared libraries (dladdr).
#include "winmodule.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>

#include "winerror.h"

namespace {

bool ProgramPath(std::string* out) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    PlatformSetLastErrorFromErrno(n < 0 ? errno : ENAMETOOLONG);
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  if (!module) {
    if (!ProgramPath(&path)) return 0;
  } else {
    Dl_info info;
    struct link_map* map = nullptr;
    if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    // The loader keeps no name for the program itself.
    if (!map->l_name || !map->l_name[0]) {
      if (!ProgramPath(&path)) return 0;
    } else {
      path = map->l_name;
    }
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {
    memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

HMODULE PlatformModuleFromAddress(const void* address) {
  Dl_info info;
  if (!address || !dladdr(address, &info)) return nullptr;
  return info.dli_fbase;
}
