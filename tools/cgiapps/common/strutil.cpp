// Bounded strings and string functions. The bounded copies never write past
// the size they are given and always report the length the whole result
// would have had; everything else here is search, comparison, trimming and a
// few byte operations. Pure functions over the caller's memory: no state.
#include "strutil.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Constant tables
// ---------------------------------------------------------------------------

// Latin-1 lower case: A-Z and the capitals 0xC0-0xDE (0xD7 is the
// multiplication sign, not a letter) move up by 0x20.
constexpr std::array<unsigned char, 256> kLatin1Lower = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
    table[c] = static_cast<unsigned char>(upper ? c + 0x20 : c);
  }
  return table;
}();

// The file-name map for the codes 32 to 127: characters that file systems or
// shells treat specially become a letter or a harmless sign that hints at
// what stood there ('$' -> 'S', '+' -> 'p', backslash -> 'b').
constexpr std::array<char, 96> kFileNameMap = [] {
  std::array<char, 96> table{};
  for (int c = 32; c < 128; ++c) table[c - 32] = static_cast<char>(c);
  constexpr struct {
    char from;
    char to;
  } kChanges[] = {
      {' ', '_'},  {'"', '\''}, {'#', '-'},  {'$', 'S'},  {'%', 'P'},  {'&', 'U'},
      {'*', 'S'},  {'+', 'p'},  {',', '.'},  {'/', 's'},  {':', ';'},  {'<', 'l'},
      {'=', 'e'},  {'>', 'g'},  {'?', 'S'},  {'@', 'a'},  {'[', '_'},  {'\\', 'b'},
      {']', '_'},  {'^', 'v'},  {'`', '\''}, {'|', 'p'},  {'\x7F', 'h'},
  };
  for (const auto& change : kChanges) table[change.from - 32] = change.to;
  return table;
}();

// Comparison without case folds the ASCII letters only, as the C library's
// case-insensitive comparison does in its default locale.
inline unsigned char AsciiLower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 0x20) : u;
}

bool EqualBytes(const char* a, const char* b, size_t n, bool noCase) {
  if (!noCase) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

template <typename C>
size_t TextLength(const C* text) {
  return std::char_traits<C>::length(text);
}

template <typename C>
size_t TextLengthBounded(const C* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != C(0)) ++n;
  return n;
}

// The two bounded primitives, shared by the 8-bit and the 16-bit forms.
template <typename C>
uint32_t BoundedCopy(C* dest, const C* source, uint32_t destSize) {
  static const C kEmpty[1] = {C(0)};
  if (source == nullptr) source = kEmpty;
  size_t sourceLength = TextLength(source);
  if (destSize > 0) {
    size_t n = sourceLength < destSize - 1 ? sourceLength : destSize - 1;
    std::memcpy(dest, source, n * sizeof(C));
    dest[n] = C(0);
  }
  return static_cast<uint32_t>(sourceLength);
}

template <typename C>
uint32_t BoundedCat(C* dest, const C* source, uint32_t destSize) {
  static const C kEmpty[1] = {C(0)};
  if (source == nullptr) source = kEmpty;
  size_t sourceLength = TextLength(source);
  size_t used = TextLengthBounded(dest, destSize);
  // No NUL inside the buffer: it is not a string we may append to.
  if (used == destSize) return static_cast<uint32_t>(destSize + sourceLength);
  size_t room = destSize - used - 1;
  size_t n = sourceLength < room ? sourceLength : room;
  std::memcpy(dest + used, source, n * sizeof(C));
  dest[used + n] = C(0);
  return static_cast<uint32_t>(used + sourceLength);
}

// The wildcard test: one '*' at the start (suffix test) or at the end
// (prefix test), else whole equality. On a match *stemStart/*stemLength tell
// which part of text the '*' covered (length 0 and hasStem false without one).
bool WildcardMatch(const char* text, const char* pattern, bool noCase, size_t* stemStart,
                   size_t* stemLength, bool* hasStem) {
  if (text == nullptr || pattern == nullptr || *text == '\0' || *pattern == '\0') return false;
  size_t textLength = std::strlen(text);
  size_t patternLength = std::strlen(pattern);
  *hasStem = false;
  *stemStart = 0;
  *stemLength = 0;
  if (pattern[0] == '*') {
    size_t suffixLength = patternLength - 1;
    if (textLength < suffixLength) return false;
    if (!EqualBytes(text + textLength - suffixLength, pattern + 1, suffixLength, noCase)) {
      return false;
    }
    *hasStem = true;
    *stemLength = textLength - suffixLength;
    return true;
  }
  if (pattern[patternLength - 1] == '*') {
    size_t prefixLength = patternLength - 1;
    if (textLength < prefixLength) return false;
    if (!EqualBytes(text, pattern, prefixLength, noCase)) return false;
    *hasStem = true;
    *stemStart = prefixLength;
    *stemLength = textLength - prefixLength;
    return true;
  }
  return textLength == patternLength && EqualBytes(text, pattern, textLength, noCase);
}

bool EndsWith(const char* text, const char* suffix, bool noCase) {
  if (text == nullptr || suffix == nullptr) return false;
  size_t textLength = std::strlen(text);
  size_t suffixLength = std::strlen(suffix);
  return textLength >= suffixLength &&
         EqualBytes(text + textLength - suffixLength, suffix, suffixLength, noCase);
}

inline bool InSet(const char* set, char c) {
  return c != '\0' && std::strchr(set, c) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounded copying and appending
// ---------------------------------------------------------------------------

uint32_t StrCopy(char* dest, const char* source, uint32_t destSize) {
  return BoundedCopy(dest, source, destSize);
}

uint32_t StrCat(char* dest, const char* source, uint32_t destSize) {
  return BoundedCat(dest, source, destSize);
}

uint32_t StrCopyW(char16_t* dest, const char16_t* source, uint32_t destSize) {
  return BoundedCopy(dest, source, destSize);
}

uint32_t StrCatW(char16_t* dest, const char16_t* source, uint32_t destSize) {
  return BoundedCat(dest, source, destSize);
}

char* StrAppend(char* dest, uint32_t destSize, const char* text) {
  StrCat(dest, text, destSize);
  return dest;
}

void StrAppendChar(char* buffer, uint32_t bufferSize, char c) {
  if (buffer == nullptr || bufferSize < 2) return;
  size_t used = TextLengthBounded(buffer, bufferSize);
  if (used + 2 > bufferSize) return;
  buffer[used] = c;
  buffer[used + 1] = '\0';
}

char* StrAppendCharUnbounded(char* text, char c) {
  char* place = text + std::strlen(text);
  place[0] = c;
  place[1] = '\0';
  return place;
}

char* StrCopyAdvance(char* dest, uint32_t* remaining, const char* source) {
  if (dest == nullptr || remaining == nullptr) return nullptr;
  if (source == nullptr) source = "";
  while (*remaining > 0) {
    char c = *source++;
    *dest++ = c;
    --*remaining;
    if (c == '\0') break;
  }
  return dest;
}

// ---------------------------------------------------------------------------
// Allocation and raw bytes
// ---------------------------------------------------------------------------

char* StrDupN(const char* text, uint32_t n) {
  if (text == nullptr) return nullptr;
  size_t length = TextLengthBounded(text, n);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void* MemDup(const void* data, uint32_t length) {
  if (data == nullptr && length > 0) return nullptr;
  // A zero-length copy is still a real allocation the caller can free.
  void* copy = std::malloc(length > 0 ? length : 1);
  if (copy != nullptr && length > 0) std::memcpy(copy, data, length);
  return copy;
}

void MemXor(void* dest, const void* source, uint32_t length) {
  if (dest == nullptr || source == nullptr) return;
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  for (uint32_t i = 0; i < length; ++i) d[i] ^= s[i];
}

const char* MemFindStr(const void* data, const char* text, uint32_t length) {
  if (data == nullptr || text == nullptr || *text == '\0' || length == 0) return nullptr;
  size_t textLength = std::strlen(text);
  if (textLength > length) return nullptr;
  const char* bytes = static_cast<const char*>(data);
  size_t lastStart = length - textLength;
  for (size_t p = 0; p <= lastStart; ++p) {
    const void* hit = std::memchr(bytes + p, text[0], lastStart - p + 1);
    if (hit == nullptr) return nullptr;
    p = static_cast<size_t>(static_cast<const char*>(hit) - bytes);
    if (std::memcmp(bytes + p, text, textLength) == 0) return bytes + p;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Search and comparison
// ---------------------------------------------------------------------------

const char* StrFindNoCase(const char* text, const char* needle) {
  size_t needleLength = std::strlen(needle);
  size_t textLength = std::strlen(text);
  for (size_t p = 0; p + needleLength <= textLength; ++p) {
    if (EqualBytes(text + p, needle, needleLength, true)) return text + p;
  }
  return nullptr;
}

const char* StrFindChar(const char* text, char c) {
  if (text == nullptr || c == '\0') return nullptr;
  return std::strchr(text, c);
}

const char* StrFindLast(const char* text, char c) {
  if (text == nullptr || c == '\0') return nullptr;
  return std::strrchr(text, c);
}

int StrStartsWith(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr || *prefix == '\0') return 0;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int StrStartsWithNoCase(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return 0;
  size_t prefixLength = std::strlen(prefix);
  if (TextLengthBounded(text, prefixLength) < prefixLength) return 0;
  return EqualBytes(text, prefix, prefixLength, true) ? 1 : 0;
}

int StrEndsWith(const char* text, const char* suffix) {
  return EndsWith(text, suffix, false) ? 1 : 0;
}

int StrEndsWithNoCase(const char* text, const char* suffix) {
  return EndsWith(text, suffix, true) ? 1 : 0;
}

int StrMatchWildcard(const char* text, const char* pattern) {
  size_t start, length;
  bool hasStem;
  return WildcardMatch(text, pattern, false, &start, &length, &hasStem) ? 1 : 0;
}

int StrMatchWildcardNoCase(const char* text, const char* pattern) {
  size_t start, length;
  bool hasStem;
  return WildcardMatch(text, pattern, true, &start, &length, &hasStem) ? 1 : 0;
}

int StrRenameWildcard(char* text, uint32_t textSize, const char* pattern,
                      const char* replacement) {
  size_t stemStart, stemLength;
  bool hasStem;
  if (!WildcardMatch(text, pattern, true, &stemStart, &stemLength, &hasStem)) return 0;
  // The stem lives in text, which is rebuilt below: keep a copy aside.
  char* stem = nullptr;
  if (hasStem) {
    stem = StrDupN(text + stemStart, static_cast<uint32_t>(stemLength));
    if (stem == nullptr) return 0;
  }
  if (textSize > 0) text[0] = '\0';
  if (replacement != nullptr) {
    for (const char* r = replacement; *r != '\0'; ++r) {
      if (*r == '*') {
        if (stem != nullptr) StrCat(text, stem, textSize);
      } else {
        StrAppendChar(text, textSize, *r);
      }
    }
  }
  std::free(stem);
  return 1;
}

char StrLastChar(const char* text) {
  if (text == nullptr || *text == '\0') return '\0';
  return text[std::strlen(text) - 1];
}

int StrIsSpace(int c) {
  return (c == '\t' || c == '\n' || c == '\r' || c == ' ') ? 1 : 0;
}

char StrToLowerChar(int c) {
  return static_cast<char>(kLatin1Lower[static_cast<unsigned>(c) & 0xFFu]);
}

int StrIsReadable(const char* text) {
  // Linux has no cheap per-byte probe, and a text handed to us is ours to
  // read: any non-NULL text counts as readable.
  return text != nullptr ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Changing a text in place
// ---------------------------------------------------------------------------

void StrTrim(char* text) {
  if (text == nullptr || *text == '\0') return;
  size_t end = std::strlen(text);
  while (end > 0 && StrIsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  text[end] = '\0';
  size_t start = 0;
  while (start < end && StrIsSpace(static_cast<unsigned char>(text[start]))) ++start;
  if (start > 0) std::memmove(text, text + start, end - start + 1);
}

void StrTrimChars(char* text, const char* leading, const char* trailing) {
  if (text == nullptr) return;
  if (leading != nullptr && *leading != '\0') {
    size_t start = 0;
    while (InSet(leading, text[start])) ++start;
    if (start > 0) std::memmove(text, text + start, std::strlen(text + start) + 1);
  }
  if (trailing != nullptr && *trailing != '\0') {
    size_t end = std::strlen(text);
    while (end > 0 && InSet(trailing, text[end - 1])) --end;
    text[end] = '\0';
  }
}

void StrTrimCollapse(char* text) {
  if (text == nullptr) return;
  StrTrim(text);
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == ' ' && out > text && out[-1] == ' ') continue;
    *out++ = *in;
  }
  *out = '\0';
}

uint32_t StrSetExtension(char* path, uint32_t pathSize, const char* extension) {
  // Only a '.' in the last path component starts an extension: a dotted
  // folder name ("C:\in.old\fax", "~/.local/share/...") must survive.
  char* name = path;
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  char* dot = std::strrchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  if (extension[0] != '.') StrCat(path, ".", pathSize);
  return StrCat(path, extension, pathSize);
}

void StrMakeFileNameSafe(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    *p = (c >= 32 && c < 128) ? kFileNameMap[c - 32] : '_';
  }
}
