// Run folders in the temporary folder, locked with flock for their run's
// life and swept by a later run of the same kind once no process holds
// them. A sweep and the making of a new folder happen under an exclusive
// lock of the temporary folder itself, so a sweeper never sees a folder
// before its lock is taken.
#include "winrunfolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"
#include "winfile.h"

namespace {

// The names in the folder open at dirFd, but "." and "..".
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  const int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!list) {
    if (listFd >= 0) close(listFd);
    return names;
  }
  while (struct dirent* e = readdir(list))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(list);
  return names;
}

// Removes the plain files of the folder open at dirFd.
void RemoveFilesIn(int dirFd) {
  for (const std::string& file : NamesIn(dirFd)) unlinkat(dirFd, file.c_str(), 0);
}

// Removes the folders named prefix... in the temporary folder (open at
// tmpFd, held exclusively) whose lock can be taken: every process of their
// run is gone, however it ended. A folder of another account, or one still
// held, stays.
void SweepStaleFolders(int tmpFd, const std::string& prefix) {
  std::vector<std::string> folders = NamesIn(tmpFd);
  std::erase_if(folders, [&](const std::string& name) { return name.rfind(prefix, 0) != 0; });
  for (const std::string& name : folders) {
    const int dir = openat(tmpFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || flock(dir, LOCK_EX | LOCK_NB) != 0) {
      close(dir);
      continue;
    }
    RemoveFilesIn(dir);
    unlinkat(tmpFd, name.c_str(), AT_REMOVEDIR);
    close(dir);
  }
}

}  // namespace

int PlatformRunFolderMake(const char* prefix, char* folder, size_t size, int* lockFd) {
  if (!prefix || !*prefix || strchr(prefix, '/') || !folder || size == 0 || !lockFd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  folder[0] = '\0';
  *lockFd = -1;
  char tmp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof tmp, tmp);
  if (n == 0 || n >= sizeof tmp) {
    DWORD err = GetLastError();
    SetLastError(err ? err : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string pattern = std::string(tmp) + prefix + "XXXXXX";
  if (pattern.size() >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  const int tmpFd = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmpFd < 0) {
    PlatformSetLastErrorFromErrno(errno);
    return 0;
  }
  // Held while earlier runs' folders are swept and this run's is made and
  // locked, so a sweeper never sees a folder before its lock.
  while (flock(tmpFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  SweepStaleFolders(tmpFd, prefix);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int lock = -1;
  int err = 0;
  if (!mkdtemp(name.data())) {
    err = errno;
  } else {
    lock = open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
      err = errno;
      if (lock >= 0) close(lock);
      lock = -1;
      rmdir(name.data());
    }
  }
  close(tmpFd);
  if (lock < 0) {
    PlatformSetLastErrorFromErrno(err ? err : EIO);
    return 0;
  }
  snprintf(folder, size, "%s", name.data());
  *lockFd = lock;
  return 1;
}

int PlatformRunFolderRemove(const char* folder, int lockFd) {
  int removed = 0;
  if (folder && *folder) {
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
      RemoveFilesIn(dir);
      close(dir);
      removed = rmdir(folder) == 0 ? 1 : 0;
    }
  }
  if (lockFd >= 0) close(lockFd);
  return removed;
}
