// Module paths, data folders and error texts: where the running program and
// the product's data folders live, the system's message text for an error
// code, and the version numbers in a file's version resource. The text log,
// the profile and the record log build their folders and file names from
// these answers. Folder results end with a separator; nothing here logs or
// keeps state.
#pragma once

#include <cstdint>

#include "wintypes.h"

// The product's folder inside the application-data folders.
#define SYS_BOX_FOLDER "KIVOBOX"

// ---------------------------------------------------------------------------
// Module paths
// ---------------------------------------------------------------------------

// The folder of module (NULL = the program), its separator included. 1 on
// success; 0 with an empty text when the system gives no name, the name was
// cut by the buffer size, or it holds no separator.
int SysGetModuleFolder(HMODULE module, char* folder, uint32_t size);

// The file name of module (NULL = the program) without its folder. 1 on
// success; 0 when the name cannot be had or holds no separator.
int SysGetModuleName(HMODULE module, char* name, uint32_t size);

// ---------------------------------------------------------------------------
// Data folders
// ---------------------------------------------------------------------------

// The application-data folder of mode followed by "KIVOBOX/" (created when
// missing): mode 2 the per-user one, 0 the one of the current log mode,
// every other value the all-users one. 1 on success; 0 (buffer untouched) on
// a NULL buffer, size 0 or a failure. A short buffer gets the path cut.
int SysGetDataFolder(char* folder, uint32_t size, int mode);

// As SysGetDataFolder with the all-users folder, whatever the log mode.
int SysGetCommonDataFolder(char* folder, uint32_t size);

// ---------------------------------------------------------------------------
// Error texts and version resources
// ---------------------------------------------------------------------------

// The system's message text for code, trimmed, in text (bounded by size); an
// empty text for a code without one. Returns text; NULL for a NULL text.
char* SysGetErrorText(uint32_t code, char* text, uint32_t size);

// File and product version (high halves: major << 16 | minor) of the file's
// version resource, through the non-NULL pointers. 1 on success; 0 with the
// outputs untouched when the file has no usable version resource.
int SysGetFileVersion(const char* path, uint32_t* fileVersionMS, uint32_t* productVersionMS);

// As SysGetFileVersion with all four halves (low half: build << 16 |
// revision).
int SysGetFileVersionEx(const char* path, uint32_t* fileVersionMS, uint32_t* fileVersionLS,
                        uint32_t* productVersionMS, uint32_t* productVersionLS);
