// Libraries on the dynamic loader, and unique temporary file names. A
// library is judged on its open file descriptor by the rule of wintrust.h
// and handed to dlopen as /proc/self/fd/N, so what is mapped is exactly the
// file that passed the check. The handles given out are load addresses, kept in one table beside
// the loader's own handles so that GetProcAddress and FreeLibrary know which
// handles are theirs.
#include "winlibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "winerror.h"
#include "wintrust.h"

namespace {

struct LoadedLibrary {
  void* base;    // the module handle: the library's load address
  void* handle;  // dlopen's handle
  int count;     // LoadLibraryA calls not yet matched by FreeLibrary
};

// Recursive: a library's constructors and destructors run under it and may
// load or free libraries themselves.
std::recursive_mutex g_librariesLock;
std::vector<LoadedLibrary> g_libraries;

LoadedLibrary* FindLibrary(void* base) {
  for (auto& lib : g_libraries) {
    if (lib.base == base) return &lib;
  }
  return nullptr;
}

// The load address of the library behind a dlopen handle, found the same way
// PlatformModuleFromAddress finds it: from an address inside the library.
void* LibraryBase(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return nullptr;
  Dl_info info;
  if (!dladdr(map->l_ld, &info)) return nullptr;
  return info.dli_fbase;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path || path[0] != '/') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  int fd = PlatformOpenTrusted(path, "library", PLATFORM_TRUST_READ, nullptr);
  if (fd < 0) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  char procPath[64];
  snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);

  std::lock_guard<std::recursive_mutex> guard(g_librariesLock);
  void* handle = dlopen(procPath, RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!handle) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  void* base = LibraryBase(handle);
  if (!base) {
    dlclose(handle);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  if (LoadedLibrary* lib = FindLibrary(base)) {
    // The loader counted this load on its handle too; FreeLibrary gives each
    // one back.
    ++lib->count;
  } else {
    g_libraries.push_back(LoadedLibrary{base, handle, 1});
  }
  SetLastError(ERROR_SUCCESS);
  return base;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  void* handle = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_librariesLock);
    LoadedLibrary* lib = FindLibrary(module);
    if (!lib) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    handle = lib->handle;
  }
  if (!name || !*name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, name);
  // dlsym also searches the libraries this one depends on; an export of
  // the module is one that lies inside the module.
  Dl_info info;
  if (!symbol || !dladdr(symbol, &info) || info.dli_fbase != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::recursive_mutex> guard(g_librariesLock);
  LoadedLibrary* lib = FindLibrary(module);
  if (!lib) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* handle = lib->handle;
  if (--lib->count == 0) g_libraries.erase(g_libraries.begin() + (lib - g_libraries.data()));
  if (dlclose(handle) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR buffer) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  if (!folder || !*folder) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string stem = folder;
  if (stem.back() != '/' && stem.back() != '\\') stem += '/';
  for (int i = 0; prefix && prefix[i] && i < 3; ++i) stem += prefix[i];
  // The longest name any number gives must fit, so that whether a call fits
  // never depends on the number it happens to draw.
  if (stem.size() + 4 + 4 + 1 > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  char name[MAX_PATH];
  if (unique != 0) {
    snprintf(name, sizeof name, "%s%X.tmp", stem.c_str(), unique & 0xFFFFu);
    memcpy(buffer, name, strlen(name) + 1);
    SetLastError(ERROR_SUCCESS);
    return unique;
  }
  // Numbers from a varying start, so that processes running at once seldom
  // try the same names.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const UINT start =
      (static_cast<UINT>(now.tv_nsec) ^ static_cast<UINT>(getpid()) * 2654435761u) % 65535u;
  for (UINT i = 0; i < 65535u; ++i) {
    const UINT number = (start + i) % 65535u + 1;
    snprintf(name, sizeof name, "%s%X.tmp", stem.c_str(), number);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
      close(fd);
      memcpy(buffer, name, strlen(name) + 1);
      SetLastError(ERROR_SUCCESS);
      return number;
    }
    if (errno != EEXIST) {
      PlatformSetLastErrorFromErrno(errno, name);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
