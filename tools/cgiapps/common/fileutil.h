// Files, paths and temporary files: the small file-system operations the
// programs use around their conversion work (existence, whole-file read and
// write, unique temporary files, taking a path apart, last-write times that
// also tell whether another process still has the file open), and a few
// small tools that live beside them. Paths are 8-bit texts in 260-byte
// buffers; '\' and '/' both separate path components.
#pragma once

#include <cstdint>
#include <cstdio>

#include "wintypes.h"

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

// 1 when the file system has an entry of that name (file or folder); 0
// otherwise and for NULL.
int FileExists(const char* path);

// Size in bytes; 0 when the file cannot be opened (or is empty).
int32_t FileGetSize(const char* path);

// The whole file in a new malloc'ed buffer of size+1 bytes with a NUL behind
// the data; the caller frees it. *size (may be NULL) receives the size as
// soon as it is known, also when a later step fails. NULL when the file
// cannot be opened or read whole, memory is short, or the file is 2 GiB or
// larger.
char* FileReadAll(const char* path, int32_t* size);

// Writes length bytes as the whole file at path, as every output is written
// (PlatformWriteOutput: a link at the name is replaced, an old file is
// locked while it is replaced and kept as it was on a failure). 1 only when
// every byte reached the file; otherwise 0, and no new file is left.
int FileWriteAll(const char* path, const void* data, int32_t length);

// Creates a new file "kivo<thread><counter>.<extension>" exclusively (mode
// 0600, no link followed) in the temporary folder and returns it open for
// writing in byte mode; the caller fcloses it. extension NULL means "tmp", a
// leading '.' is skipped. The name goes to name (bounded by nameSize; may be
// NULL), also when the open fails. NULL when no file could be created.
FILE* FileCreateTemp(char* name, uint32_t nameSize, const char* extension);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// The part behind the last '\' or '/'; path itself without either; NULL for
// NULL.
const char* FileGetName(const char* path);
inline char* FileGetName(char* path) {
  return const_cast<char*>(FileGetName(static_cast<const char*>(path)));
}

// The part behind the last '.' of the last path component ("" for "file.");
// NULL when that component has no '.', and for a NULL or empty path. A '.'
// in a folder name never counts.
const char* FileGetExtension(const char* path);
inline char* FileGetExtension(char* path) {
  return const_cast<char*>(FileGetExtension(static_cast<const char*>(path)));
}

// Renames the file to path with its extension replaced (StrSetExtension).
// Nonzero on success; an existing target makes it fail.
int FileRenameExtension(const char* path, const char* extension);

// When path begins with the program's folder (compared without case), the
// part behind it; otherwise path itself.
const char* FileStripModuleFolder(const char* path);

// ---------------------------------------------------------------------------
// File times
// ---------------------------------------------------------------------------

// Last-write time as local-time seconds since 1970 (the form TimeUtcToLocal
// gives). 0 when the file cannot be opened without sharing: it is missing,
// or another process still holds it under its writer's or appender's lock.
uint32_t FileGetModifiedTime(const char* path);

// (file time - 116444736000000000) / 10000000, low 32 bits; no time-zone
// change.
uint32_t FileTimeToSeconds(FILETIME fileTime);

// ---------------------------------------------------------------------------
// Small tools
// ---------------------------------------------------------------------------

// 0-9 for '0'-'9', 10-15 for 'a'-'f' and 'A'-'F', -1 for anything else.
int HexDigitValue(int c);

// Waits until *flag is nonzero (wantNonZero nonzero) or zero (wantNonZero 0),
// polling every 10 ms; another thread sets it with an atomic store. 1 when
// the flag reached that state, 0 when timeoutMs passed first.
int WaitForFlag(const int32_t* flag, int wantNonZero, uint32_t timeoutMs);

// Seeds the standard generator with TimeNow and fills length bytes with the
// low 8 bits of its numbers; returns buffer. Not for secrets.
void* MemFillRandom(void* buffer, uint32_t length);
