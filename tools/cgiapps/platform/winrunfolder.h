// Run folders: a private folder in the temporary folder for the named files
// one run needs (a fax job's spool, a recording an outside adapter writes to
// a path). The folder is locked (flock) for as long as a process of the run
// lives, however that ends; a later run of the same kind removes every such
// folder whose lock it can take, so a run killed at any moment leaves its
// files only until the next one starts. A folder still held is never
// touched, however old.
#pragma once

#include <cstddef>

// Makes a folder (mode 0700) named `prefix` and six random characters in
// the temporary folder, locked for as long as *lockFd (close-on-exec) or a
// copy of it stays open, and puts its path (no trailing '/') into folder.
// Folders of this account with the same prefix whose lock can be taken are
// removed first, with the plain files in them. 1 on success; 0 with the last
// error set (ERROR_FILENAME_EXCED_RANGE when the path would not fit).
int PlatformRunFolderMake(const char* prefix, char* folder, size_t size, int* lockFd);

// Removes a run folder with the plain files in it, and then closes lockFd
// when it is not -1 (the lock is held until the folder is gone). 1 when the
// folder was removed.
int PlatformRunFolderRemove(const char* folder, int lockFd);
