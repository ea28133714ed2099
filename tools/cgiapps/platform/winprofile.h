// Private profiles: the Windows initialization files the configuration
// profile is kept in, read and written with the platform's rules (sections
// and keys compared without case, values trimmed and freed of one pair of
// enclosing quotes, files written with CR LF; a UTF-8 byte-order mark at the
// start of a file is skipped when reading and kept when writing, and values
// are bytes, never converted). Many short-lived processes read and write one
// profile at the same time, so every access is guarded by a lock file beside
// the profile, and a change replaces the file whole.
//
// Concurrency: "<profile>.lock" is created beside the profile (mode 0664)
// and never replaced or removed; readers hold it shared, writers exclusive,
// and a writer reads the file only after it holds the lock. A writer
// replaces the profile by renaming a private temporary file over it when the
// folder is writable and the new file keeps the old one's owner, group and
// mode; otherwise it rewrites the file in place under the lock. A write that
// would not change the stored value leaves the file untouched. When no lock
// file can be opened or created (a folder we may not write), nobody can
// replace the profile by rename, so writers lock the profile itself and
// rewrite it in place, and readers lock it shared.
#pragma once

#include "wintypes.h"

// Copies the value of key in section of file into buffer (cut to size-1
// characters and NUL-terminated) and returns its length; a missing file,
// section or key copies defaultValue (NULL = "") instead. The last error
// tells the cases apart: ERROR_SUCCESS for a value that fitted,
// ERROR_MORE_DATA for one that was cut (the result is then size-1, as for a
// value of exactly size-1 characters), ERROR_FILE_NOT_FOUND when the default
// was used. With a NULL key the key names of the section are copied one after
// another, each with its NUL, followed by one more NUL; a list that does not
// fit is cut, ends in two NULs and gives size-2. A NULL section is not
// supported (0, ERROR_INVALID_PARAMETER).
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR file);

// GetPrivateProfileStringA of a value that decides what runs (a library to
// load): the file is opened and judged as wintrust.h says, and the value is
// read from that opened file. A refused file is reported to the event log as
// "<what> <file> refused: <reason>" (what NULL = "profile"). Returns the
// value's length with ERROR_SUCCESS, ERROR_MORE_DATA (cut) or
// ERROR_FILE_NOT_FOUND (no such key: ""); on a missing or refused file ""
// and the open's error (ERROR_ACCESS_DENIED for a refusal). key must not be
// NULL.
DWORD PlatformGetTrustedProfileString(LPCSTR section, LPCSTR key, LPSTR buffer, DWORD size,
                                      LPCSTR file, LPCSTR what);

// Sets key in section of file to value, creating the file, the section and
// the key as needed; a NULL value deletes the key. Both act on the line that
// a read finds: the key's first line in the sections of that name, in file
// order; further lines of the key stay as they are. A value with white space
// at either end, or enclosed in a pair of quotes, is stored within double
// quotes so it reads back as it was given. Section and key names lose white
// space at both ends; a name holding a line break, a key holding '=' or
// starting with '[' or ';', a section holding ']', an empty key and a value
// holding a line break are refused (FALSE, ERROR_INVALID_PARAMETER). Nonzero
// on success.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// Reads the block of size bytes that WritePrivateProfileStructA stored. FALSE
// (data untouched) unless the stored value is such a block of exactly size
// bytes with a matching checksum.
BOOL GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file);

// Stores size bytes of data as their upper-case hex digits, two per byte,
// followed by the two digits of a one-byte checksum (the bytes' sum modulo
// 256). Nonzero on success.
BOOL WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPCVOID data, UINT size, LPCSTR file);

// ---------------------------------------------------------------------------
// Path helpers the profile resolves its path values with
// ---------------------------------------------------------------------------

// TRUE unless path is absolute, i.e. begins with '/'. NULL counts as
// relative.
BOOL PathIsRelativeA(LPCSTR path);

// The full path of name: a relative name is taken from the current folder;
// '\' and '/' both separate, '/' joins, and "." and ".." components and
// doubled separators are resolved by the text alone. When the result and its
// NUL fit into size bytes it is copied and its length returned, with
// *filePart (when given) at its last component (NULL when it ends in '/');
// otherwise nothing is written and the size needed (NUL included) returned.
// 0 with the last error set on failure.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
