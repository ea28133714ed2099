// Version resources. Our programs and libraries carry the 52-byte fixed file
// information in the ELF section .kivo_version (see kivo_version_info in
// cmake/Kivo.cmake); the reader finds it in any ELF32 or ELF64 file of either
// byte order, treating the file as untrusted. A file without the section has
// no version resource.
#pragma once

#include "wintypes.h"

// The fixed file information, thirteen 32-bit words.
typedef struct _VS_FIXEDFILEINFO {
  DWORD dwSignature;         // 0xFEEF04BD
  DWORD dwStrucVersion;      // 0x00010000
  DWORD dwFileVersionMS;     // major << 16 | minor
  DWORD dwFileVersionLS;     // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;          // 1 program, 2 library
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define VS_FFI_SIGNATURE 0xFEEF04BDu

// Bytes needed for GetFileVersionInfoA's block; 0 when the file cannot be
// read (last error from the open), is no ELF file (ERROR_BAD_EXE_FORMAT) or
// has no version section, or a broken one (ERROR_RESOURCE_TYPE_NOT_FOUND).
// `handle` (may be NULL) receives 0.
DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle);

// Reads the version resource into `data` (at most `size` bytes; a smaller
// block holds less, which VerQueryValueA then refuses). `handle` is ignored.
BOOL GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data);

// Looks a value up in a block of GetFileVersionInfoA. Only the root "\\" is
// known: `value` points at the VS_FIXEDFILEINFO inside the block and `length`
// is 52. Any other name, or a block that does not hold the whole record,
// gives FALSE.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* length);
