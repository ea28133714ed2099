// The registry: keys holding named, typed values under three roots. Each root
// is one SQLite database: the machine root in the all-users folder (or in
// $KIVO_REGISTRY_DIR), the user root in the per-user folder (or there as
// well); HKEY_CLASSES_ROOT is the machine root's "SOFTWARE\Classes" key.
// Key and value names compare without case (ASCII letters) and keep the case
// they were made with. The machine root also answers a few read-only keys
// that describe the running system from Linux sources:
//
//   HARDWARE\DESCRIPTION\System\CentralProcessor\<n>   one key per processor
//       ProcessorNameString   REG_SZ   the processor's model name (/proc/cpuinfo)
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//       ProductName           REG_SZ   PRETTY_NAME of /etc/os-release
//       CSDVersion            REG_SZ   the kernel, as uname tells it ("Linux 6.1.0-18-amd64")
//
// These keys cannot be written, and the keys above them are not listed by
// their parents.
#pragma once

#include "wintypes.h"

typedef struct KivoRegistryKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;

// The predefined roots; they need no opening and closing them does nothing.
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

// Access rights of a key. Every key opens with the rights the database file
// gives the account; the rights asked for are not checked.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Every call returns its result as an error code (ERROR_SUCCESS on success)
// and leaves the thread's last error alone. Codes besides those named below:
// ERROR_INVALID_HANDLE (6) for a handle that is no key, ERROR_KEY_DELETED
// (1018) for a key deleted since it was opened, ERROR_ACCESS_DENIED (5) for a
// database the account may not write and for the system keys,
// ERROR_BUSY (170) when another process kept the database locked for more
// than five seconds, ERROR_BADDB (1009) for a file that is no registry
// database, ERROR_REGISTRY_IO_FAILED (1016) for a failed read or write.
//
// A key path is a list of names separated by '\'; empty names (a leading,
// trailing or doubled '\') are skipped, so "" and NULL name the key itself.
// A name is at most 255 characters (else ERROR_INVALID_PARAMETER).

// Opens the existing key subKey of key. ERROR_FILE_NOT_FOUND (2) when it, or
// a key on the way, does not exist. A NULL or empty subKey of a predefined
// root gives the root itself.
LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);

// Opens subKey of key, creating it and every missing key on the way.
// `className` and `security` are ignored; `options` must be
// REG_OPTION_NON_VOLATILE (keys do not vanish at reboot). `disposition` (may
// be NULL) tells whether the key was created or opened.
LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition);

// Stores `size` bytes of data under valueName (NULL or "": the key's default
// value) with the given type, replacing a value of that name. The bytes are
// kept as they are given, also for texts.
LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);

// Reads the value valueName (NULL or "": the default value). `type` (may be
// NULL) receives its type. With data NULL only *size is set to the value's
// length; otherwise data (room for *size bytes) receives the bytes and *size
// their number. ERROR_MORE_DATA (234) with *size set to the length needed
// (data untouched) when it does not fit; ERROR_FILE_NOT_FOUND when there is
// no such value.
LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);

// Removes the value valueName (NULL or "": the default value);
// ERROR_FILE_NOT_FOUND when there is none.
LONG RegDeleteValueA(HKEY key, LPCSTR valueName);

// Removes the key subKey of key with its values. A key that still has sub
// keys is not removed (ERROR_ACCESS_DENIED, 5); subKey must name a key below
// key (NULL or "": ERROR_INVALID_PARAMETER).
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);

// The name of the index-th sub key of key, in the order of their names
// without case. ERROR_NO_MORE_ITEMS (259) past the last one, ERROR_MORE_DATA
// when the name and its NUL do not fit into `size` bytes.
LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size);

// Sets the default value of subKey of key (created when missing; NULL or "":
// key itself) to the text data as REG_SZ with its NUL; `size` is ignored.
// `type` must be REG_SZ.
LONG RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD size);

// Releases a key opened by RegOpenKeyA or RegCreateKeyExA.
LONG RegCloseKey(HKEY key);

// ---- Linux side ------------------------------------------------------------

// Where the system keys take their facts from: a file in the form of
// /proc/cpuinfo and one in the form of /etc/os-release. NULL restores the
// system's own (/proc/cpuinfo; /etc/os-release, else /usr/lib/os-release).
// A source that cannot be read leaves its values out. For tests.
void PlatformRegistrySetSystemSources(const char* cpuinfo, const char* osRelease);
