// Bounded strings and string functions: the text layer under every other
// module. Texts are NUL-terminated 8-bit (Latin-1) strings in fixed-size
// buffers; every write into a caller's buffer is bounded by the size the
// caller passes, and the bounded copies report the length the full result
// would have had, so a caller detects truncation by comparing it with the
// buffer size. No state, no locks, no I/O.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Bounded copying and appending
// ---------------------------------------------------------------------------

// Copies source into dest (at most destSize-1 characters, then a NUL) and
// returns the length of source. destSize 0 writes nothing. In this and the
// other bounded copies a NULL source counts as an empty text.
uint32_t StrCopy(char* dest, const char* source, uint32_t destSize);

// Appends source to the string in dest; destSize is the whole buffer. Returns
// L + length of source, L being the length of dest counted up to destSize at
// most. When dest holds no NUL within destSize nothing is written.
uint32_t StrCat(char* dest, const char* source, uint32_t destSize);

// The wide twins: sizes and results count 16-bit units.
uint32_t StrCopyW(char16_t* dest, const char16_t* source, uint32_t destSize);
uint32_t StrCatW(char16_t* dest, const char16_t* source, uint32_t destSize);

// StrCat(dest, text, destSize), returning dest. Note the size comes second.
char* StrAppend(char* dest, uint32_t destSize, const char* text);

// Appends c and a NUL when both fit; otherwise the buffer stays unchanged.
void StrAppendChar(char* buffer, uint32_t bufferSize, char c);

// Appends c and a NUL without a bound (the caller guarantees the room);
// returns where c was written.
char* StrAppendCharUnbounded(char* text, char c);

// Copies source with its NUL to dest for strings laid one after another in a
// buffer, counting *remaining down per byte written; stops early (without a
// NUL) when *remaining reaches 0. Returns the address behind the last byte
// written. NULL dest or remaining: NULL. NULL source copies "".
char* StrCopyAdvance(char* dest, uint32_t* remaining, const char* source);

// ---------------------------------------------------------------------------
// Allocation and raw bytes (allocated results are malloc'ed; caller frees)
// ---------------------------------------------------------------------------

// NUL-terminated copy of the first n characters of text (all of it when it is
// shorter). NULL when memory is short.
char* StrDupN(const char* text, uint32_t n);

// Copy of length bytes; NULL when memory is short.
void* MemDup(const void* data, uint32_t length);

// dest[i] ^= source[i] for i < length; nothing for NULL pointers.
void MemXor(void* dest, const void* source, uint32_t length);

// First place in the length-byte buffer data where the characters of text
// (without its NUL) occur. NULL for NULL data, NULL or empty text, length 0
// or no match.
const char* MemFindStr(const void* data, const char* text, uint32_t length);
inline char* MemFindStr(void* data, const char* text, uint32_t length) {
  return const_cast<char*>(MemFindStr(static_cast<const void*>(data), text, length));
}

// ---------------------------------------------------------------------------
// Search and comparison ("without case" folds ASCII letters only)
// ---------------------------------------------------------------------------

// First place of needle in text without case; "" gives text. Neither may be
// NULL.
const char* StrFindNoCase(const char* text, const char* needle);
inline char* StrFindNoCase(char* text, const char* needle) {
  return const_cast<char*>(StrFindNoCase(static_cast<const char*>(text), needle));
}

// First / last occurrence of c; NULL when absent (the NUL is not looked
// for) or for a NULL or empty text.
const char* StrFindChar(const char* text, char c);
inline char* StrFindChar(char* text, char c) {
  return const_cast<char*>(StrFindChar(static_cast<const char*>(text), c));
}
const char* StrFindLast(const char* text, char c);
inline char* StrFindLast(char* text, char c) {
  return const_cast<char*>(StrFindLast(static_cast<const char*>(text), c));
}

// 1 when text begins with prefix (exactly); an empty prefix gives 0.
int StrStartsWith(const char* text, const char* prefix);
// 1 when text begins with prefix without case; an empty prefix gives 1.
int StrStartsWithNoCase(const char* text, const char* prefix);
// 1 when text ends with suffix; an empty suffix gives 1.
int StrEndsWith(const char* text, const char* suffix);
int StrEndsWithNoCase(const char* text, const char* suffix);

// Wildcard test with one '*' at the start ("*.txt") or at the end ("data*");
// a '*' elsewhere is an ordinary character. 0 for NULL or empty text/pattern.
int StrMatchWildcard(const char* text, const char* pattern);
int StrMatchWildcardNoCase(const char* text, const char* pattern);

// When text matches pattern (without case), rebuilds text from replacement,
// each '*' in it standing for the part the pattern's '*' covered; bounded by
// textSize. Returns 1; 0 with text unchanged when nothing matched.
int StrRenameWildcard(char* text, uint32_t textSize, const char* pattern,
                      const char* replacement);

// Last character before the NUL; 0 for a NULL or empty text.
char StrLastChar(const char* text);

// 1 for tab, LF, CR and space; 0 for everything else.
int StrIsSpace(int c);

// Latin-1 lower case of the low 8 bits of c (A-Z and 0xC0-0xDE except 0xD7).
char StrToLowerChar(int c);

// 1 when text can be read up to its NUL; every non-NULL text counts as
// readable here. 0 for NULL.
int StrIsReadable(const char* text);

// ---------------------------------------------------------------------------
// Changing a text in place
// ---------------------------------------------------------------------------

// Removes tab, LF, CR and space at both ends.
void StrTrim(char* text);

// Removes characters of the set leading from the start and of the set
// trailing from the end; a NULL or empty set leaves that end alone.
void StrTrimChars(char* text, const char* leading, const char* trailing);

// StrTrim, then every run of spaces (code 32 only) inside becomes one space.
void StrTrimCollapse(char* text);

// Replaces the extension of the last path component ('\' and '/' both
// separate) with extension (with or without its leading '.'), bounded by
// pathSize. Returns the result of the final StrCat. Neither may be NULL.
uint32_t StrSetExtension(char* path, uint32_t pathSize, const char* extension);

// Maps every character through the file-name map, keeping the length.
void StrMakeFileNameSafe(char* text);
