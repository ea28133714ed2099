// iconv behind the two code-page conversions. Both convert the whole input
// into a scratch buffer first, so the "how much room" question and the real
// conversion give the same count. Unconvertible input never fails a call:
// it is replaced the way the Windows functions replace it without flags.
#include "wincodepage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <bit>
#include <string>

#include "winerror.h"

namespace {

constexpr const char* kWideCharset =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

std::string CharsetOfCodePage(UINT codePage) {
  switch (codePage) {
    case 0:
    case 1252: return "WINDOWS-1252";
    case 28591: return "ISO-8859-1";
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    default: {
      char name[16];
      std::snprintf(name, sizeof name, "CP%u", codePage);
      return name;
    }
  }
}

// One conversion descriptor per call, closed on every path.
struct Iconv {
  iconv_t cd;
  Iconv(const std::string& to, const std::string& from)
      : cd(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Runs the conversion over all of in, calling onInvalid(in, left, out) when
// iconv stops at an input it cannot convert; onInvalid must consume input.
// Returns false on any other iconv failure.
template <typename OnInvalid>
bool ConvertAll(Iconv& conv, const char* in, size_t inBytes, std::string& out,
                OnInvalid onInvalid) {
  char* inPtr = const_cast<char*>(in);
  size_t inLeft = inBytes;
  char chunk[4096];
  while (inLeft > 0) {
    char* outPtr = chunk;
    size_t outLeft = sizeof chunk;
    size_t rc = iconv(conv.cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(chunk, static_cast<size_t>(outPtr - chunk));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return false;
    onInvalid(inPtr, inLeft, out);
  }
  char* outPtr = chunk;
  size_t outLeft = sizeof chunk;
  if (iconv(conv.cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) return false;
  out.append(chunk, static_cast<size_t>(outPtr - chunk));
  return true;
}

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

bool IsHighSurrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int byteCount, WCHAR* wide,
                        int wideCount) {
  if (flags != 0 || text == nullptr || byteCount == 0 || byteCount < -1 || wideCount < 0 ||
      (wideCount > 0 && wide == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  size_t inBytes = byteCount == -1 ? std::strlen(text) + 1 : static_cast<size_t>(byteCount);
  Iconv conv(kWideCharset, CharsetOfCodePage(codePage));
  if (!conv.ok()) return Fail(ERROR_INVALID_PARAMETER);
  std::string units;
  bool ok = ConvertAll(conv, text, inBytes, units, [](char*& in, size_t& left, std::string& out) {
    const WCHAR replacement = 0xFFFD;
    out.append(reinterpret_cast<const char*>(&replacement), sizeof replacement);
    ++in;
    --left;
  });
  if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  size_t count = units.size() / sizeof(WCHAR);
  if (count > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (wideCount == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(wideCount)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(wide, units.data(), units.size());
  return static_cast<int>(count);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount, LPSTR text,
                        int byteCount, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  if (flags != 0 || wide == nullptr || wideCount == 0 || wideCount < -1 || byteCount < 0 ||
      (byteCount > 0 && text == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  size_t units = 0;
  if (wideCount == -1) {
    while (wide[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(wideCount);
  }
  Iconv conv(CharsetOfCodePage(codePage), kWideCharset);
  if (!conv.ok()) return Fail(ERROR_INVALID_PARAMETER);
  const char fallback = defaultChar != nullptr && defaultChar[0] != 0 ? defaultChar[0] : '?';
  bool usedDefault = false;
  std::string bytes;
  bool ok = ConvertAll(conv, reinterpret_cast<const char*>(wide), units * sizeof(WCHAR), bytes,
                       [&](char*& in, size_t& left, std::string& out) {
                         // One character is replaced as a whole: a complete
                         // surrogate pair is one character, a lone half is one.
                         WCHAR first;
                         std::memcpy(&first, in, sizeof first);
                         size_t take = sizeof(WCHAR);
                         if (IsHighSurrogate(first) && left >= 2 * sizeof(WCHAR)) {
                           WCHAR second;
                           std::memcpy(&second, in + sizeof(WCHAR), sizeof second);
                           if (IsLowSurrogate(second)) take = 2 * sizeof(WCHAR);
                         }
                         if (take > left) take = left;
                         out.push_back(fallback);
                         usedDefault = true;
                         in += take;
                         left -= take;
                       });
  if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (byteCount == 0) return static_cast<int>(bytes.size());
  if (bytes.size() > static_cast<size_t>(byteCount)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(text, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}
