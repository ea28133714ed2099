// Files that decide what runs: a library to load, a program to start, the
// settings that name one, a file of commands. Whoever can change such a file
// runs code in the account of every process that uses it, so it is trusted
// only when it is a regular file owned by root or by the installation's owner
// (the owner of the running program's file) that neither group nor others may
// write, in a folder that no untrusted account can change: a folder owned by
// root or the installation's owner that neither group nor others may write,
// or that is sticky, so that only a file's owner can rename or remove it (as
// OpenSSH judges authorized_keys). Being the account that runs a request
// earns no trust: the programs themselves write files for that account on a
// request's word. A file is judged on the opened folder and the opened file
// and then used through that descriptor, so a name pointed elsewhere after
// the check changes nothing; a refusal is reported to the event log with the
// file and the reason, since the programs' answers cannot carry it.
#pragma once

#include <cstddef>

#include "wintypes.h"

struct stat;

// The owner of the running program's file, from the opened /proc/self/exe;
// (unsigned)-1 when it cannot be had, so that only root is trusted then.
// When that owner is the running account and not root, the first call of
// the process warns in the event log: "<program> is owned by the account
// that runs it (uid N): every file this account can write is trusted as
// code and settings; let root own the installation".
unsigned PlatformInstallationOwner(void);

// Whether the file that `st` describes is trusted by the rule above. When it
// is not and `why` is given, a short English reason (bounded by whySize)
// says which part of the rule it breaks.
bool PlatformIsTrustedFile(const struct stat& st, char* why, size_t whySize);

// Whether the folder that `st` describes may hold trusted files: owned by
// root or the installation's owner, and either written by neither group nor
// others, or sticky. When it may not and `why` is given, a short English
// reason (bounded by whySize) says which part of the rule it breaks.
bool PlatformIsTrustedFolder(const struct stat& st, char* why, size_t whySize);

// Options of PlatformOpenTrusted.
#define PLATFORM_TRUST_READ 0x0u      // opened read-only, to be read or loaded
#define PLATFORM_TRUST_RUN 0x1u       // opened only to be run (O_PATH, no read right
                                      // needed); it must also be executable
#define PLATFORM_TRUST_NOFOLLOW 0x2u  // a symbolic link at the name is refused

// What PlatformOpenTrusted found when it refused a file.
struct PlatformTrustRefusal {
  bool refused;     // the file was there but broke the rule
  char why[512];    // the reason, in English
};

// Opens `path` (absolute) to be used as code or settings and judges the
// opened folder and file. The folder on the way to the name is opened as
// any path is; from there every step is judged: the folder, then the name
// in it, opened without following a link. A symbolic link at the name
// (unless PLATFORM_TRUST_NOFOLLOW) is followed only when it is owned by root
// or the installation's owner, and its target is judged the same way, folder
// and file. Returns the close-on-exec descriptor, or -1 with the last error:
// the open's (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...), or
// ERROR_ACCESS_DENIED when the file is refused. A folder that is not trusted
// refuses the name whether or not a file is there, since an untrusted
// account could have taken a file away as well as put one there. A refusal
// is reported to the event log as "<what> <path> refused: <reason>", a
// folder's reason as "folder <folder>: <reason>"; `refusal` (may be NULL)
// receives it as well. A FIFO at the name never holds the open up.
int PlatformOpenTrusted(const char* path, const char* what, unsigned options,
                        PlatformTrustRefusal* refusal);

// In a freshly forked child: runs the program behind a descriptor of
// PlatformOpenTrusted(PLATFORM_TRUST_RUN), so that exactly the judged file
// runs. A script's interpreter opens the script again as /dev/fd/N, which a
// close-on-exec descriptor no longer is by then, so for a script alone the
// descriptor is kept open across the exec. Returns only on failure, with
// errno set.
void PlatformExecTrusted(int fd, char* const argv[], char* const envp[]);
