// UTF-8, Latin-1 and UTF-16 conversions done by hand (they are one-to-one
// per character or per unit), and the code-page conversion through the
// platform's MultiByteToWideChar / WideCharToMultiByte via UTF-16.
#include "charset.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "strutil.h"
#include "wincodepage.h"

void StrUtf8ToLatin1(char* text) {
  if (text == nullptr) return;
  auto* s = reinterpret_cast<unsigned char*>(text);
  size_t r = 0;
  size_t w = 0;
  for (;;) {
    unsigned char b = s[r];
    if (b < 0x80) {
      s[w] = b;
    } else {
      uint32_t v;
      int following;
      if ((b & 0xE0) == 0xC0) {
        v = b & 0x1F;
        following = 1;
      } else if ((b & 0xF0) == 0xE0) {
        v = b & 0x0F;
        following = 2;
      } else if ((b & 0xF8) == 0xF0) {
        v = b & 0x07;
        following = 3;
      } else {
        // A stray continuation byte or 0xF8-0xFF: read it as Latin-1, so a
        // text that was Latin-1 already mostly survives.
        v = b;
        following = 0;
      }
      for (int i = 0; i < following; ++i) {
        ++r;
        if (s[r] == 0) break;
        v = (v << 6) | (s[r] & 0x3F);
      }
      s[w] = v < 256 ? static_cast<unsigned char>(v) : ' ';
    }
    // A sequence cut short by the end leaves r on the NUL: its value at w is
    // overwritten, so nothing of it remains.
    if (s[r] == 0) {
      s[w] = 0;
      return;
    }
    ++r;
    ++w;
  }
}

void StrLatin1ToUtf8(char* dest, const char* source) {
  auto* d = reinterpret_cast<unsigned char*>(dest);
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  for (;; ++s) {
    unsigned char c = *s;
    if (c < 0x80) {
      *d++ = c;
      if (c == 0) return;
    } else {
      *d++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
}

int StrLatin1ToUtf16(char16_t* dest, uint32_t destBytes, const char* source) {
  if (dest == nullptr || destBytes < 2) return 0;
  uint32_t capacity = destBytes / 2;
  if (source == nullptr) {
    dest[0] = 0;
    return 0;
  }
  for (uint32_t i = 0; i < capacity; ++i) {
    dest[i] = static_cast<unsigned char>(source[i]);
    if (source[i] == 0) return static_cast<int>(i);
  }
  dest[capacity - 1] = 0;
  return static_cast<int>(capacity);
}

int StrUtf16ToLatin1(char* dest, uint32_t destSize, const char16_t* source) {
  if (dest == nullptr || destSize == 0) return 0;
  if (source == nullptr) {
    dest[0] = 0;
    return 0;
  }
  for (uint32_t i = 0; i < destSize; ++i) {
    dest[i] = source[i] <= 0xFF ? static_cast<char>(source[i]) : '?';
    if (source[i] == 0) return static_cast<int>(i);
  }
  dest[destSize - 1] = 0;
  return static_cast<int>(destSize);
}

int StrConvertCodePage(uint32_t toCodePage, char* dest, uint32_t destSize,
                       uint32_t fromCodePage, const char* text) {
  if (text == nullptr || dest == nullptr || destSize == 0) return 0;
  dest[0] = 0;
  size_t length = std::strlen(text);
  // Every character of a code page is at most one UTF-16 unit per byte, and
  // every unit at most four bytes in any target, so these sizes always hold
  // the converted text with its NUL.
  if (length >= static_cast<size_t>(INT32_MAX / 4)) return 0;
  int textBytes = static_cast<int>(length) + 1;
  std::vector<WCHAR> wide(static_cast<size_t>(textBytes));
  int units = MultiByteToWideChar(fromCodePage, 0, text, textBytes, wide.data(), textBytes);
  if (units <= 0) return 0;
  std::vector<char> narrow(4 * static_cast<size_t>(units) + 1);
  int bytes = WideCharToMultiByte(toCodePage, 0, wide.data(), units, narrow.data(),
                                  static_cast<int>(narrow.size()), nullptr, nullptr);
  if (bytes <= 0) return 0;
  narrow[static_cast<size_t>(bytes)] = 0;
  StrCopy(dest, narrow.data(), destSize);
  return bytes;
}
