// A fax job's private folder in the temporary folder, its lock and the
// sweep of earlier jobs' folders, and the document copied into it.
#pragma once

#include <cstddef>
#include <string>

#include "wintypes.h"

// Makes a private spool folder (mode 0700) in the temporary folder, locked
// for as long as *lockFd (close-on-exec) or a copy of it stays open, and
// puts its path into folder: a run folder (winrunfolder.h) named "faxjob-".
// Job folders of earlier jobs whose lock can be taken, because every
// process of theirs is gone, are removed first. 1 on success; 0 with the
// last error set.
int PlatformFaxMakeSpool(char* folder, size_t size, int* lockFd);

// Removes a spool folder with the plain files in it. 1 on success.
int PlatformFaxRemoveSpool(const char* folder);

// Writes pid into the file, created exclusively (the spool's records of
// which processes work on a job). 1 on success.
int PlatformFaxWritePid(const char* path, int pid);

// The same for a freshly forked child: async-signal-safe, errno set on
// failure.
bool PlatformFaxWritePidFile(const char* path, long pid);

// Opens a document for reading and learns its type from its first bytes
// (PLATFORM_FAX_DOC_UNKNOWN when it is of none the service knows). 0 with
// the open descriptor in *fd, or the code that refuses it (nothing open).
DWORD PlatformFaxOpenDocument(const char* path, int* fd, int* type);

// A new private spool holding a copy of the open document as "document",
// locked through *lockFd. 0 with its path in *spool; otherwise the code, and
// no spool is left.
DWORD PlatformFaxSpoolCopy(int fd, std::string* spool, int* lockFd);
