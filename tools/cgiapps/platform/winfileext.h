// File services beside winfile's: searching a folder with a wildcard
// pattern, a file's attributes and times by name, the DOS date and time that
// zip entries carry, and cutting an open file at its file pointer. The log
// rotation, the zip archives and the log snapshot stand on them.
#pragma once

#include "winfile.h"
#include "winhandle.h"
#include "wintypes.h"

#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18u  // a search has found every match
#endif

// ---- Searching a folder ------------------------------------------------------

// One entry a search found. Times are UTC file times; the size is split into
// its 32-bit halves.
typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;  // FILE_ATTRIBUTE_DIRECTORY, _READONLY or _NORMAL
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  CHAR cFileName[MAX_PATH];  // the name without its folder
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Starts a search. `pattern` is a folder (separated by '/' or '\') and a
// last component that may hold '*' (any run of characters) and '?' (one
// character), compared without case; "*.*" matches every name, also one
// without a point. Without a wildcard the last component names exactly one
// entry. "." and ".." are never reported; the attributes and times are those
// of what a link points to. Returns the search handle for FindNextFileA and
// FindClose with the first match in `data`, or INVALID_HANDLE_VALUE with last
// error ERROR_FILE_NOT_FOUND (2) when nothing matches and
// ERROR_PATH_NOT_FOUND (3) when the folder is missing.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);

// The next match; FALSE with ERROR_NO_MORE_FILES (18) after the last one.
BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);

// Ends a search and frees its handle.
BOOL FindClose(HANDLE search);

// ---- Attributes by name --------------------------------------------------------

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// Attributes, times and size of the file or folder of exactly this name
// (wildcard characters are plain characters here; links are followed).
// FALSE with the last error 2 or 3 when there is none.
BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// ---- DOS date and time -----------------------------------------------------------

// The DOS date ((year - 1980) << 9 | month << 5 | day) and time
// (hour << 11 | minute << 5 | second / 2) of a file time, taken as it is (pass
// a local file time for a local date). FALSE with ERROR_INVALID_PARAMETER
// for a time before 1980 or after 2107, which the format cannot hold.
BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime);

// ---- File pointer and end of file --------------------------------------------------

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// Moves the file pointer of an open file by the distance (its high half in
// *distanceHigh when given, which receives the high half of the new
// position) from the start, the current position or the end. Returns the
// low half of the new position; INVALID_SET_FILE_POINTER with a last error on
// failure (check GetLastError, a position can have that value too).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);

// Makes the file end at its file pointer (cutting or extending it). The
// handle needs write access. It takes no lock of its own: whoever cuts a file
// that others append to holds it without sharing (CreateFileA with share 0),
// so no append lands while the file is cut.
BOOL SetEndOfFile(HANDLE file);

// ---- Linux side ------------------------------------------------------------

// For an open file that holds no lock of its own: TRUE when a shared writer
// could write now, FALSE with ERROR_SHARING_VIOLATION (32) while another
// opener holds the file without sharing. What an open that asks for write
// sharing would be refused for, asked without waiting.
BOOL PlatformFileCanShareWrite(HANDLE file);
