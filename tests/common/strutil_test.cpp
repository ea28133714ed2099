// Tests of the bounded string functions: every bounded write is checked
// inside a buffer framed by guard bytes, so a write one byte too far shows.
#include "strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A buffer of `size` units framed by guard units on both sides. The inside
// is pre-filled too, so a test also sees which inside bytes were written.
template <typename C>
class Guarded {
 public:
  static constexpr size_t kGuard = 16;
  static constexpr C kGuardValue = C(0x5A);
  static constexpr C kFillValue = C('~');

  explicit Guarded(size_t size) : size_(size), store_(size + 2 * kGuard, kGuardValue) {
    for (size_t i = 0; i < size_; ++i) store_[kGuard + i] = kFillValue;
  }
  // Sets the inside to text (with its NUL) followed by fill units.
  void Set(const std::basic_string<C>& text) {
    ASSERT_LE(text.size() + 1, size_);
    std::copy(text.begin(), text.end(), store_.begin() + kGuard);
    store_[kGuard + text.size()] = C(0);
  }
  C* data() { return store_.data() + kGuard; }
  // The inside as raw units.
  std::basic_string<C> Inside() const {
    return std::basic_string<C>(store_.begin() + kGuard, store_.begin() + kGuard + size_);
  }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (store_[i] != kGuardValue || store_[kGuard + size_ + i] != kGuardValue) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<C> store_;
};

using GuardedChars = Guarded<char>;

// The inside expected after writing text and its NUL at the start of a
// buffer of `size` that was filled with '~'.
std::string Written(const std::string& text, size_t size) {
  std::string inside(size, '~');
  inside.replace(0, text.size() + 1, text + std::string(1, '\0'));
  return inside;
}

// After a bounded write: the guards are intact, and the inside is either
// unchanged (expected nullptr) or holds expected, its NUL and the old fill.
void ExpectBuffer(const GuardedChars& buffer, const std::string& before, const char* expected,
                  size_t size) {
  EXPECT_TRUE(buffer.GuardsIntact());
  if (expected == nullptr) {
    EXPECT_EQ(buffer.Inside(), before);
  } else {
    EXPECT_EQ(buffer.Inside(), Written(expected, size));
  }
}

// ---------------------------------------------------------------------------
// StrCopy / StrCat
// ---------------------------------------------------------------------------

struct CopyCase {
  const char* source;
  uint32_t size;
  const char* expected;  // nullptr: nothing may be written at all
  uint32_t result;
};

TEST(StrCopy, BoundedAtEverySize) {
  const CopyCase cases[] = {
      {"hello", 0, nullptr, 5},     // size 0: untouched
      {"hello", 1, "", 5},          // size 1: empty
      {"hello", 5, "hell", 5},      // one character too long: cut by one, result == size
      {"hello", 6, "hello", 5},     // exactly fits
      {"hello", 7, "hello", 5},     // one over: rest of the buffer untouched
      {"", 0, nullptr, 0},
      {"", 1, "", 0},
      {"\xE4\xF6\xFC", 3, "\xE4\xF6", 3},  // Latin-1 bytes are plain characters
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " size " + std::to_string(c.size));
    GuardedChars buffer(c.size);
    std::string before = buffer.Inside();
    EXPECT_EQ(StrCopy(buffer.data(), c.source, c.size), c.result);
    ExpectBuffer(buffer, before, c.expected, c.size);
  }
}

struct CatCase {
  const char* initial;   // nullptr: the buffer holds no NUL at all
  uint32_t size;
  const char* source;
  const char* expected;  // nullptr: nothing may be written at all
  uint32_t result;
};

TEST(StrCat, BoundedAtEverySize) {
  const CatCase cases[] = {
      {"ab", 8, "cde", "abcde", 5},     // room to spare
      {"ab", 6, "cde", "abcde", 5},     // exactly fits
      {"ab", 5, "cde", "abcd", 5},      // one too long: cut by one
      {"ab", 3, "cde", "ab", 5},        // string already fills size-1: nothing appended
      {"", 1, "cde", "", 3},            // size 1 with an empty string
      {"", 4, "", "", 0},
      {nullptr, 4, "cde", nullptr, 7},  // no NUL inside the buffer: untouched
      {nullptr, 0, "cde", nullptr, 3},  // size 0: untouched
  };
  for (const CatCase& c : cases) {
    SCOPED_TRACE(std::string(c.initial ? c.initial : "(no NUL)") + " size " +
                 std::to_string(c.size));
    GuardedChars buffer(c.size);
    if (c.initial != nullptr) buffer.Set(c.initial);
    std::string before = buffer.Inside();
    EXPECT_EQ(StrCat(buffer.data(), c.source, c.size), c.result);
    ExpectBuffer(buffer, before, c.expected, c.size);
  }
}

TEST(StrCopy, WideFormsCountSixteenBitUnits) {
  const char16_t* source = u"\u00E4\u20ACxyz";  // 5 units, 10 bytes
  for (uint32_t size : {0u, 1u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(size);
    Guarded<char16_t> buffer(size);
    std::u16string before = buffer.Inside();
    EXPECT_EQ(StrCopyW(buffer.data(), source, size), 5u);
    EXPECT_TRUE(buffer.GuardsIntact());
    if (size == 0) {
      EXPECT_EQ(buffer.Inside(), before);
      continue;
    }
    std::u16string expected = std::u16string(source).substr(0, size - 1);
    EXPECT_EQ(std::u16string(buffer.data()), expected);
  }

  Guarded<char16_t> buffer(6);
  buffer.Set(u"ab");
  EXPECT_EQ(StrCatW(buffer.data(), u"\u00E4\u20ACz", 6), 5u);
  EXPECT_EQ(std::u16string(buffer.data()), u"ab\u00E4\u20ACz");
  EXPECT_EQ(StrCatW(buffer.data(), u"q", 6), 6u);  // full: nothing appended
  EXPECT_EQ(std::u16string(buffer.data()), u"ab\u00E4\u20ACz");
  EXPECT_TRUE(buffer.GuardsIntact());

  Guarded<char16_t> noNul(3);  // filled, no NUL inside
  std::u16string before = noNul.Inside();
  EXPECT_EQ(StrCatW(noNul.data(), u"ab", 3), 5u);
  EXPECT_EQ(noNul.Inside(), before);
}

TEST(StrAppend, AppendsBoundedAndReturnsTheBuffer) {
  GuardedChars buffer(6);
  buffer.Set("ab");
  EXPECT_EQ(StrAppend(buffer.data(), 6, "cdefg"), buffer.data());
  EXPECT_STREQ(buffer.data(), "abcde");
  EXPECT_TRUE(buffer.GuardsIntact());
}

struct AppendCharCase {
  const char* initial;  // nullptr: no NUL inside
  uint32_t size;
  const char* expected;  // nullptr: unchanged
};

TEST(StrAppendChar, AppendsOnlyWhenCharacterAndNulFit) {
  const AppendCharCase cases[] = {
      {nullptr, 0, nullptr}, {"", 1, nullptr}, {"", 2, "x"},      {"a", 2, nullptr},
      {"ab", 4, "abx"},      {"abc", 4, nullptr}, {nullptr, 3, nullptr},
  };
  for (const AppendCharCase& c : cases) {
    SCOPED_TRACE(std::string(c.initial ? c.initial : "(no NUL)") + " size " +
                 std::to_string(c.size));
    GuardedChars buffer(c.size);
    if (c.initial != nullptr) buffer.Set(c.initial);
    std::string before = buffer.Inside();
    StrAppendChar(buffer.data(), c.size, 'x');
    ExpectBuffer(buffer, before, c.expected, c.size);
  }
}

TEST(StrAppendChar, UnboundedReturnsThePlaceOfTheCharacter) {
  char text[8] = "ab";
  char* place = StrAppendCharUnbounded(text, '\xE4');
  EXPECT_EQ(place, text + 2);
  EXPECT_STREQ(text, "ab\xE4");
}

TEST(StrCopyAdvance, LaysStringsOneAfterAnother) {
  GuardedChars buffer(10);
  uint32_t remaining = 10;
  char* p = StrCopyAdvance(buffer.data(), &remaining, "abc");
  EXPECT_EQ(p, buffer.data() + 4);
  EXPECT_EQ(remaining, 6u);
  p = StrCopyAdvance(p, &remaining, nullptr);  // NULL source: an empty string
  EXPECT_EQ(p, buffer.data() + 5);
  EXPECT_EQ(remaining, 5u);
  p = StrCopyAdvance(p, &remaining, "defghij");  // more than the room: no NUL
  EXPECT_EQ(p, buffer.data() + 10);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(buffer.Inside(), std::string("abc\0\0defgh", 10));
  EXPECT_EQ(StrCopyAdvance(p, &remaining, "x"), p);  // no room: unchanged
  EXPECT_TRUE(buffer.GuardsIntact());

  EXPECT_EQ(StrCopyAdvance(nullptr, &remaining, "x"), nullptr);
  EXPECT_EQ(StrCopyAdvance(buffer.data(), nullptr, "x"), nullptr);
}

// ---------------------------------------------------------------------------
// Allocation and raw bytes
// ---------------------------------------------------------------------------

TEST(StrDupN, CopiesAtMostNCharacters) {
  struct {
    const char* text;
    uint32_t n;
    const char* expected;
  } cases[] = {{"hello", 3, "hel"}, {"hello", 5, "hello"}, {"hello", 99, "hello"}, {"hello", 0, ""}};
  for (const auto& c : cases) {
    char* copy = StrDupN(c.text, c.n);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.expected);
    std::free(copy);
  }
}

TEST(MemDup, CopiesRawBytes) {
  const unsigned char data[] = {0, 1, 0xFF, 0, 7};
  void* copy = MemDup(data, sizeof data);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<const void*>(data));
  EXPECT_EQ(std::memcmp(copy, data, sizeof data), 0);
  std::free(copy);
}

TEST(MemXor, XorsBytewiseAndIgnoresNull) {
  unsigned char dest[4] = {0x00, 0xFF, 0x0F, 0xAA};
  const unsigned char key[4] = {0xFF, 0xFF, 0xF0, 0x55};
  MemXor(dest, key, 3);
  const unsigned char expected[4] = {0xFF, 0x00, 0xFF, 0xAA};  // the fourth byte left alone
  EXPECT_EQ(std::memcmp(dest, expected, 4), 0);
  MemXor(dest, key, 3);
  const unsigned char restored[4] = {0x00, 0xFF, 0x0F, 0xAA};
  EXPECT_EQ(std::memcmp(dest, restored, 4), 0);
  MemXor(nullptr, key, 3);
  MemXor(dest, nullptr, 3);
  EXPECT_EQ(std::memcmp(dest, restored, 4), 0);
}

TEST(MemFindStr, SearchesRawBytes) {
  // Exactly the bytes given, with a NUL inside and no NUL at the end.
  const std::string data("xx\0stream\0endstream", 19);
  struct {
    uint32_t length;
    const char* text;
    int offset;  // -1: not found
  } cases[] = {
      {19, "stream", 3},      {19, "endstream", 10},  // ends exactly at the buffer's end
      {18, "endstream", -1},  // buffer one byte short of it
      {19, "xx", 0},          {2, "xx", 0},  // buffer equal to the text
      {1, "xx", -1},          {19, "", -1},  {0, "x", -1},  {19, "streamx", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.length));
    const char* hit = MemFindStr(data.data(), c.text, c.length);
    if (c.offset < 0) {
      EXPECT_EQ(hit, nullptr);
    } else {
      EXPECT_EQ(hit, data.data() + c.offset);
    }
  }
  EXPECT_EQ(MemFindStr(static_cast<const void*>(nullptr), "x", 5), nullptr);
  EXPECT_EQ(MemFindStr(data.data(), nullptr, 5), nullptr);
}

// ---------------------------------------------------------------------------
// Search and comparison
// ---------------------------------------------------------------------------

TEST(StrFindNoCase, FindsFirstPlaceIgnoringAsciiCase) {
  const char* text = "Content-Type: TEXT/plain; text";
  EXPECT_EQ(StrFindNoCase(text, "text"), text + 14);
  EXPECT_EQ(StrFindNoCase(text, "CONTENT"), text);
  EXPECT_EQ(StrFindNoCase(text, ""), text);
  EXPECT_EQ(StrFindNoCase(text, "plain; texts"), nullptr);
  EXPECT_EQ(StrFindNoCase("", "a"), nullptr);
  // Only ASCII letters fold; Latin-1 capitals stay different.
  EXPECT_EQ(StrFindNoCase("M\xC4RZ", "\xE4"), nullptr);
  char writable[] = "abcABC";
  char* hit = StrFindNoCase(writable, "Ca");
  EXPECT_EQ(hit, writable + 2);
}

TEST(StrFindChar, FirstAndLastOccurrence) {
  const char* path = "C:\\in\\fax.tif";
  EXPECT_EQ(StrFindChar(path, '\\'), path + 2);
  EXPECT_EQ(StrFindLast(path, '\\'), path + 5);
  EXPECT_EQ(StrFindChar(path, '/'), nullptr);
  EXPECT_EQ(StrFindLast(path, '/'), nullptr);
  EXPECT_EQ(StrFindChar("", 'a'), nullptr);
  EXPECT_EQ(StrFindLast("", 'a'), nullptr);
  const char* none = nullptr;
  EXPECT_EQ(StrFindChar(none, 'a'), nullptr);
  EXPECT_EQ(StrFindLast(none, 'a'), nullptr);
}

TEST(StrStartsEnds, PrefixAndSuffixTests) {
  struct {
    const char* text;
    const char* affix;
    int startsWith, startsWithNoCase, endsWith, endsWithNoCase;
  } cases[] = {
      {"Report.TXT", "Report", 1, 1, 0, 0},
      {"Report.TXT", "report", 0, 1, 0, 0},
      {"Report.TXT", ".TXT", 0, 0, 1, 1},
      {"Report.TXT", ".txt", 0, 0, 0, 1},
      {"Report.TXT", "", 0, 1, 1, 1},  // empty prefix: 0 exactly, 1 without case
      {"ab", "abc", 0, 0, 0, 0},       // affix longer than the text
      {"abc", "abc", 1, 1, 1, 1},
      {"", "", 0, 1, 1, 1},
      {nullptr, "a", 0, 0, 0, 0},
      {"a", nullptr, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.affix ? c.affix : "(null)"));
    EXPECT_EQ(StrStartsWith(c.text, c.affix), c.startsWith);
    EXPECT_EQ(StrStartsWithNoCase(c.text, c.affix), c.startsWithNoCase);
    EXPECT_EQ(StrEndsWith(c.text, c.affix), c.endsWith);
    EXPECT_EQ(StrEndsWithNoCase(c.text, c.affix), c.endsWithNoCase);
  }
}

TEST(StrMatchWildcard, OneStarAtEitherEnd) {
  struct {
    const char* text;
    const char* pattern;
    int exact, noCase;
  } cases[] = {
      {"report.TXT", "*.txt", 0, 1}, {"report.txt", "*.txt", 1, 1}, {".txt", "*.txt", 1, 1},
      {"txt", "*.txt", 0, 0},        {"data01", "data*", 1, 1},     {"DATA01", "data*", 0, 1},
      {"data", "data*", 1, 1},       {"dat", "data*", 0, 0},        {"a.b", "a.b", 1, 1},
      {"a.bc", "a.b", 0, 0},         {"A.B", "a.b", 0, 1},          {"x", "*", 1, 1},
      {"", "*", 0, 0},               {"a*b", "a*b", 1, 1},  // a middle '*' is a plain character
      {"axb", "a*b", 0, 0},          {"abc", "", 0, 0},             {nullptr, "*", 0, 0},
      {"abc", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " ~ " +
                 (c.pattern ? c.pattern : "(null)"));
    EXPECT_EQ(StrMatchWildcard(c.text, c.pattern), c.exact);
    EXPECT_EQ(StrMatchWildcardNoCase(c.text, c.pattern), c.noCase);
  }
}

TEST(StrRenameWildcard, RebuildsFromTheReplacement) {
  struct {
    const char* text;
    uint32_t size;
    const char* pattern;
    const char* replacement;
    int result;
    const char* expected;
  } cases[] = {
      {"report.txt", 32, "*.txt", "*.bak", 1, "report.bak"},
      {"REPORT.TXT", 32, "*.txt", "*.bak", 1, "REPORT.bak"},
      {"data01", 32, "data*", "old*", 1, "old01"},
      {"notes", 32, "NOTES", "new", 1, "new"},
      {"notes", 32, "NOTES", "new*", 1, "new"},     // no stem: '*' adds nothing
      {"data01", 32, "data*", "*-*", 1, "01-01"},   // every '*' brings the stem
      {"report.txt", 32, "*.txt", nullptr, 1, ""},  // NULL replacement: empty text
      {"report.txt", 32, "*.txt", "", 1, ""},
      {"report.txt", 32, "*.doc", "*.bak", 0, "report.txt"},
      {"a.txt", 6, "*.txt", "longer-*.bak", 1, "longe"},  // cut at size-1, still 1
      {"a.txt", 6, "*.txt", "*****", 1, "aaaaa"},
      {"", 32, "*", "x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    GuardedChars buffer(c.size);
    buffer.Set(c.text);
    EXPECT_EQ(StrRenameWildcard(buffer.data(), c.size, c.pattern, c.replacement), c.result);
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  char text[16] = "abc";
  EXPECT_EQ(StrRenameWildcard(text, sizeof text, nullptr, "x"), 0);
  EXPECT_EQ(StrRenameWildcard(text, sizeof text, "", "x"), 0);
  EXPECT_EQ(StrRenameWildcard(nullptr, sizeof text, "*", "x"), 0);
  EXPECT_STREQ(text, "abc");
}

TEST(StrCharacters, LastCharSpaceAndReadable) {
  EXPECT_EQ(StrLastChar("abc\\"), '\\');
  EXPECT_EQ(StrLastChar(""), '\0');
  EXPECT_EQ(StrLastChar(nullptr), '\0');

  for (int c = -1; c < 300; ++c) {
    int expected = (c == 9 || c == 10 || c == 13 || c == 32) ? 1 : 0;
    EXPECT_EQ(StrIsSpace(c), expected) << c;
  }

  EXPECT_EQ(StrIsReadable(nullptr), 0);
  EXPECT_EQ(StrIsReadable(""), 1);
  EXPECT_EQ(StrIsReadable("text"), 1);
}

TEST(StrToLowerChar, Latin1LowerCaseTable) {
  for (int c = 0; c < 256; ++c) {
    int expected = c;
    if (c >= 'A' && c <= 'Z') expected = c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) expected = c + 32;  // '\xC4' -> '\xE4'
    EXPECT_EQ(static_cast<unsigned char>(StrToLowerChar(c)), expected) << c;
    // Only the low 8 bits count, so a sign-extended char works as well.
    EXPECT_EQ(static_cast<unsigned char>(StrToLowerChar(c + 0x300)), expected) << c;
  }
  EXPECT_EQ(StrToLowerChar(static_cast<char>(0xDC)), '\xFC');
  EXPECT_EQ(StrToLowerChar(static_cast<char>(0xD7)), '\xD7');
  EXPECT_EQ(StrToLowerChar(static_cast<char>(0xDF)), '\xDF');
}

// ---------------------------------------------------------------------------
// Changing a text in place
// ---------------------------------------------------------------------------

TEST(StrTrim, TrimsBothEnds) {
  struct {
    const char* text;
    const char* trimmed;
    const char* collapsed;
  } cases[] = {
      {"  a   b  ", "a   b", "a b"},
      {"\t\r\n x y\t\r\n ", "x y", "x y"},
      {"a\t\tb", "a\t\tb", "a\t\tb"},  // tabs inside are not collapsed
      {"a \t  b", "a \t  b", "a \t b"},
      {"    ", "", ""},
      {" \t\r\n", "", ""},
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"\v a\f", "\v a\f", "\v a\f"},  // only tab, LF, CR and space count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t size = std::strlen(c.text) + 1;
    GuardedChars trimmed(size);
    trimmed.Set(c.text);
    StrTrim(trimmed.data());
    EXPECT_STREQ(trimmed.data(), c.trimmed);
    EXPECT_TRUE(trimmed.GuardsIntact());
    GuardedChars collapsed(size);
    collapsed.Set(c.text);
    StrTrimCollapse(collapsed.data());
    EXPECT_STREQ(collapsed.data(), c.collapsed);
    EXPECT_TRUE(collapsed.GuardsIntact());
  }
  StrTrim(nullptr);
  StrTrimCollapse(nullptr);
}

TEST(StrTrimChars, EachEndWithItsOwnSet) {
  struct {
    const char* text;
    const char* leading;
    const char* trailing;
    const char* expected;
  } cases[] = {
      {"\"quoted\"", "\"", "\"", "quoted"},
      {"xxabcyy", "x", "y", "abc"},
      {"xxabcyy", "y", "x", "xxabcyy"},
      {"xxabcyy", nullptr, "y", "xxabc"},
      {"xxabcyy", "x", "", "abcyy"},
      {"xyxy", "xy", nullptr, ""},
      {"xyxy", nullptr, "xy", ""},
      {"--a--", "-", "-", "a"},
      {"", "x", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GuardedChars buffer(std::strlen(c.text) + 1);
    buffer.Set(c.text);
    StrTrimChars(buffer.data(), c.leading, c.trailing);
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  StrTrimChars(nullptr, "x", "x");
}

TEST(StrSetExtension, ReplacesTheExtensionOfTheLastComponent) {
  struct {
    const char* path;
    uint32_t size;
    const char* extension;
    const char* expected;
    uint32_t result;
  } cases[] = {
      {"C:\\in\\fax.tif", 260, "pdf", "C:\\in\\fax.pdf", 13},
      {"C:\\in\\fax.tif", 260, ".png", "C:\\in\\fax.png", 13},
      {"C:\\in.old\\fax", 260, "tif", "C:\\in.old\\fax.tif", 17},  // dotted folder survives
      {"/home/u/.local/share/KIVOBOX/log/pageintake", 260, "log",
       "/home/u/.local/share/KIVOBOX/log/pageintake.log", 47},
      {"C:/x.y\\file", 260, "tif", "C:/x.y\\file.tif", 15},  // either separator
      {"archive.tar.gz", 260, "zip", "archive.tar.zip", 15},  // only the last '.'
      {"fax", 260, "tif", "fax.tif", 7},
      {"dir/name.", 260, "pdf", "dir/name.pdf", 12},
      {"", 260, "tif", ".tif", 4},
      {".profile", 260, "bak", ".bak", 4},                // only '.' first: name becomes empty
      {"/home/u/.profile", 260, "bak", "/home/u/.bak", 12},  // same inside a folder
      {"fax.t", 6, "pdf", "fax.p", 7},  // bounded: cut, full length returned
      {"fax", 4, "pdf", "fax", 6},      // no room even for the '.': the last append counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.extension);
    GuardedChars buffer(c.size);
    buffer.Set(c.path);
    EXPECT_EQ(StrSetExtension(buffer.data(), c.size, c.extension), c.result);
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(StrMakeFileNameSafe, MapsEveryNonNulCode) {
  // The replacements of the printable range; every other code of 32..126
  // stays, 127 becomes 'h', control codes and 128..255 become '_'.
  struct {
    unsigned char from;
    char to;
  } const replaced[] = {
      {' ', '_'},  {'"', '\''}, {'#', '-'},  {'$', 'S'},  {'%', 'P'},  {'&', 'U'},
      {'*', 'S'},  {'+', 'p'},  {',', '.'},  {'/', 's'},  {':', ';'},  {'<', 'l'},
      {'=', 'e'},  {'>', 'g'},  {'?', 'S'},  {'@', 'a'},  {'[', '_'},  {'\\', 'b'},
      {']', '_'},  {'^', 'v'},  {'`', '\''}, {'|', 'p'},  {0x7F, 'h'},
  };
  char expected[256];
  for (int c = 1; c < 256; ++c) expected[c] = (c >= 32 && c <= 126) ? static_cast<char>(c) : '_';
  for (const auto& r : replaced) expected[r.from] = r.to;

  for (int c = 1; c < 256; ++c) {
    char text[3] = {static_cast<char>(c), 'k', '\0'};
    StrMakeFileNameSafe(text);
    EXPECT_EQ(text[0], expected[c]) << "code " << c;
    EXPECT_EQ(text[1], 'k');
    EXPECT_EQ(text[2], '\0');
  }
  // A whole text keeps its length; the result never holds a separator.
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::vector<char> text(all.begin(), all.end());
  text.push_back('\0');
  StrMakeFileNameSafe(text.data());
  EXPECT_EQ(std::strlen(text.data()), 255u);
  EXPECT_EQ(std::strpbrk(text.data(), "/\\:*?\"<>|\t\n"), nullptr);

  StrMakeFileNameSafe(nullptr);
}

}  // namespace
