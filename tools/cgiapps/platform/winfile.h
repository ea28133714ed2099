// Files and folders on POSIX I/O, with the system's sharing rules carried
// over to advisory locks: a whole-file writer holds flock(LOCK_EX) until it
// closes, an appender holds LOCK_SH only around each write (so appenders of
// all processes never exclude each other and every write arrives whole), and
// an open "without sharing" is a LOCK_EX|LOCK_NB probe that fails with
// ERROR_SHARING_VIOLATION while anyone else writes or appends. Also the
// temporary folder and the stdio helpers the shared library writes through.
#pragma once

#include <cstdio>

#include "winhandle.h"
#include "wintypes.h"

// Access rights (CreateFileA `access`).
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u  // alone: an appender (O_APPEND, LOCK_SH per write)
#define DELETE 0x00010000u
#define SYNCHRONIZE 0x00100000u

// Share modes: what other openers may do meanwhile. 0 = nobody may have the
// file open for writing or appending (probed with LOCK_EX|LOCK_NB).
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u         // fails with ERROR_FILE_EXISTS (80) when it exists
#define CREATE_ALWAYS 2u      // truncates an existing file (last error 183 then)
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u        // creates a missing file (last error 183 when it existed)
#define TRUNCATE_EXISTING 5u

// File attributes (GetFileAttributesA; CreateFileA ignores them).
#define FILE_ATTRIBUTE_READONLY 0x00000001u  // the owner may not write it
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
// Flag: do not follow a symbolic link in the last component (O_NOFOLLOW);
// fails with ERROR_CANT_RESOLVE_FILENAME (1921) when the name is a link.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define INVALID_FILE_SIZE 0xFFFFFFFFu

// Opens or creates a file. Only regular files (and devices such as
// /dev/null) open; a folder gives ERROR_ACCESS_DENIED. `security`: NULL for
// default permissions (0666 less the umask), or attributes whose descriptor
// is PlatformSharedFileSecurity() (winsecurity.h): then a file this call
// creates gets exactly 0664 and links are never followed. `templateFile` is
// ignored. Lock taken at the open, held until CloseHandle:
//   share 0, or write access (GENERIC_WRITE, FILE_WRITE_DATA) without
//   FILE_SHARE_WRITE: LOCK_EX|LOCK_NB; ERROR_SHARING_VIOLATION (32) when
//   another open file holds any lock on it. Truncation happens only after
//   the lock is had, so a refused open changes nothing.
//   otherwise (readers, appenders, writers that share writing): none.
// Returns INVALID_HANDLE_VALUE on failure, with the last error set.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads up to `count` bytes (fewer only at the end of the file); `read`
// receives the number. TRUE with 0 bytes at the end. `overlapped` must be
// NULL.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPVOID overlapped);

// Writes all `count` bytes, or fails. A handle that does not hold its lock
// from the open writes under LOCK_SH; an appender's write is one write(2) at
// the end of the file, whole even with other processes appending. A lock
// that cannot be had within a few seconds gives ERROR_LOCK_VIOLATION (33).
// `written` (may be NULL) receives the bytes written, also on failure.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPVOID overlapped);

// Size of an open file: the low 32 bits as the result, the high ones into
// `high` when given. INVALID_FILE_SIZE with a last error on failure (check
// GetLastError, a size can have that value too).
DWORD GetFileSize(HANDLE file, LPDWORD high);

// Times of an open file as UTC file times; each pointer may be NULL.
// Creation is the birth time when the file system keeps one, else the
// status-change time.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);

// The standard handles. STD_*_HANDLE for the three streams; NULL when the
// process has no such stream open.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
HANDLE GetStdHandle(DWORD which);

// Attributes of a file or folder (following links); INVALID_FILE_ATTRIBUTES
// with last error 2 or 3 when nothing of that name exists.
DWORD GetFileAttributesA(LPCSTR name);

// Renames a file or folder; never replaces an existing target (fails with
// ERROR_ALREADY_EXISTS, 183), also across a race with another process.
BOOL MoveFileA(LPCSTR from, LPCSTR to);

// Removes a file (not a folder: ERROR_ACCESS_DENIED).
BOOL DeleteFileA(LPCSTR name);

// Makes one folder (0777 less the umask; 03775 with the shared security
// descriptor). ERROR_ALREADY_EXISTS (183) when the name exists,
// ERROR_PATH_NOT_FOUND (3) when its parent is missing.
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryA(LPCSTR name);

// The temporary folder, ending with '/': $TMPDIR when it is an absolute path
// to a folder that belongs to the running account (effective uid) and that
// neither group nor others may write; otherwise the private /tmp/kivo-<uid>/,
// created 0700 when missing and refused unless it is a real folder of ours
// with mode 0700 or stricter (result 0, last error 5). Returns the length
// without the NUL when it fits into `size` bytes, else the size needed
// (NUL included) and nothing written.
DWORD GetTempPathA(DWORD size, LPSTR buffer);

// ---- Linux side ------------------------------------------------------------

struct statx;

// The creation, last access and last write times of what statx(2) described;
// the change time stands in for a birth time the file system does not keep.
// Any of the three may be NULL.
void PlatformFileTimesOfStatx(const struct statx& sx, LPFILETIME creation, LPFILETIME lastAccess,
                              LPFILETIME lastWrite);

// What tells one version of a file from another: the device and inode it
// lives on, its size and its last write time to the nanosecond (finer than
// a FILETIME holds). A file replaced by rename, or written to, differs.
struct PlatformFileIdentity {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t writeSeconds;
  uint32_t writeNanoseconds;
};

// The identity of the file a name stands for (links followed), or of an open
// file. FALSE with the last error set when there is none.
BOOL PlatformGetFileIdentityByName(LPCSTR path, PlatformFileIdentity* identity);
BOOL PlatformGetFileIdentity(HANDLE file, PlatformFileIdentity* identity);

// Whether two identities are the same version of the same file.
bool PlatformSameFileIdentity(const PlatformFileIdentity& a, const PlatformFileIdentity& b);

// The attributes of a file of this st_mode: a folder, read-only when its
// owner may not write it, otherwise normal.
DWORD PlatformFileAttributesOfMode(unsigned mode);

// flock(2) with a bounded wait: true once the lock `op` (LOCK_SH, LOCK_EX)
// is had; false with errno, EWOULDBLOCK when `timeoutMs` passed first.
bool PlatformFlockWithin(int fd, int op, DWORD timeoutMs);

// The rule of GetTempPathA with the two inputs given: `tmpdir` (may be NULL)
// stands for $TMPDIR, `privateBase` for /tmp (the private folder is
// <privateBase>/kivo-<uid>/). Results as GetTempPathA.
DWORD PlatformChooseTempFolder(const char* tmpdir, const char* privateBase, LPSTR buffer,
                               DWORD size);

// fopen with the sharing rules. `mode` as fopen ("r", "rb", "r+", "w", "wb",
// "w+", "a", "ab", "a+", with 'x' for exclusive creation). Readers lock
// nothing. Writers ("w", "r+", ...) wait a few seconds at most for
// flock(LOCK_EX), truncate only then, and keep the lock until fclose. An
// appending stream writes each flushed buffer as one write(2) under LOCK_SH.
// NULL on failure with errno and the last error set (32 when the lock could
// not be had).
FILE* PlatformOpenStream(const char* path, const char* mode);

// PlatformOpenStream with options.
#define PLATFORM_OPEN_NOFOLLOW 0x1u  // a link as the last component is refused (ELOOP)
#define PLATFORM_OPEN_SHARED 0x2u    // created 0664 (group-shared), implies NOFOLLOW
FILE* PlatformOpenStreamEx(const char* path, const char* mode, unsigned options);

// Creates a new file for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600, held
// under LOCK_EX until fclose. NULL when the name is taken by anything (file,
// folder, link, also a dangling one: last error ERROR_FILE_EXISTS, 80) or
// the file cannot be created (last error from errno).
FILE* PlatformCreateExclusive(const char* path);
