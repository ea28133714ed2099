// Code-page conversions of the Windows services: multi-byte text of a code
// page to UTF-16 and back, backed by iconv. Code pages are Windows numbers:
// 0 (the ANSI code page) and 1252 are Windows-1252, 28591 ISO-8859-1, 65001
// UTF-8, 20127 ASCII; any other number n is the iconv set "CPn" (437, 850,
// 1250, ...). Only flags 0 is supported.
#pragma once

#include "wintypes.h"

#define CP_ACP 0
#define CP_UTF8 65001

// Converts byteCount bytes of text (-1: up to and including its NUL) from
// codePage to UTF-16 into wide (room for wideCount units). wideCount 0 asks
// for the units needed. A byte sequence that is not valid in the code page
// becomes U+FFFD. Returns the units written (or needed), 0 on failure (last
// error as for WideCharToMultiByte).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int byteCount,
                        WCHAR* wide, int wideCount);

// Converts wideCount units (-1: up to and including the NUL) into codePage
// into text (room for byteCount bytes; 0 asks for the bytes needed). A
// character the code page cannot hold becomes defaultChar's first byte, '?'
// when it is NULL; *usedDefaultChar tells whether that happened. Returns the
// bytes written (or needed), 0 on failure (last error 87 for bad arguments
// or an unknown code page, 122 when the output does not fit).
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount,
                        LPSTR text, int byteCount, LPCSTR defaultChar, BOOL* usedDefaultChar);
