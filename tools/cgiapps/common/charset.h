// Character sets: the system keeps its texts as 8-bit Latin-1 and converts
// at its edges, from UTF-8 input, to UTF-8 and UTF-16 for interfaces that
// want them, and between Windows code pages by number. Characters the
// target cannot hold are replaced, never reported. No state.
#pragma once

#include <cstdint>

// Decodes the UTF-8 text in place into Latin-1 (never longer than before).
// A code point of 256 or more becomes a space; a sequence cut short by the
// end of the text is dropped; a byte that cannot begin a sequence is kept as
// the Latin-1 character it is.
void StrUtf8ToLatin1(char* text);

// Writes the UTF-8 form of source, with its NUL, to dest without a bound:
// dest must hold 2 * strlen(source) + 1 bytes. Neither may be NULL.
void StrLatin1ToUtf8(char* dest, const char* source);

// Widens each character to one 16-bit unit. destBytes is the size of dest in
// bytes. Returns the characters converted when all of source fitted, else
// destBytes / 2 (the last unit then holds the NUL). destBytes < 2: 0, nothing
// written. NULL source: dest empty, 0.
int StrLatin1ToUtf16(char16_t* dest, uint32_t destBytes, const char* source);

// Narrows each 16-bit unit to one character; a unit above 0xFF becomes '?'.
// destSize counts bytes. Results as StrLatin1ToUtf16, with destSize.
int StrUtf16ToLatin1(char* dest, uint32_t destSize, const char16_t* source);

// Converts text from the code page fromCodePage to toCodePage (Windows code
// page numbers: 0 and 1252 Windows-1252, 28591 Latin-1, 65001 UTF-8, 20127
// ASCII, 437, 850, 1250, ...) into dest, bounded by destSize. Returns the
// bytes the conversion produced including the NUL (also when dest cut them),
// 0 on failure (dest then empty) or for NULL text or dest or destSize 0.
int StrConvertCodePage(uint32_t toCodePage, char* dest, uint32_t destSize,
                       uint32_t fromCodePage, const char* text);
