// UTF-8 decoding in place, the widening and narrowing with their bounds, and
// code-page conversions between the code pages the system names.
#include "charset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the in-place decoder on a private copy and returns the buffer's text up to its first NUL,
// so a case whose decoded text ends early compares as a shorter string.
std::string Utf8ToLatin1(std::string text) {
  std::string buffer = text + '\0';  // room for the in-place work
  StrUtf8ToLatin1(buffer.data());
  // Building from c_str() stops at the first NUL: C0 80 decodes to 0, so the "zz" after it drops
  // out and the result is "ab".
  return std::string(buffer.c_str());
}

// Worked numbers for the table: C3 BC gives (0x03 << 6) | 0x3C = 0xFC; E2 82 AC gives 0x20AC,
// above 255, so one space; with C3 3C only the low six bits of the second byte count, so it also
// yields 0xFC.
TEST(Charset, Utf8ToLatin1DecodesInPlace) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii unchanged", "plain ASCII 123 ~", "plain ASCII 123 ~"},
      {"two-byte umlaut", "Gr\xC3\xBCne", "Gr\xFCne"},
      {"a-umlaut", "\xC3\xA4", "\xE4"},
      {"euro above 255 is a space", "1\xE2\x82\xAC!", "1 !"},
      {"four-byte is one space", "a\xF0\x9F\x98\x80z", "a z"},
      {"cut two-byte sequence dropped", "ab\xC3", "ab"},
      {"cut three-byte sequence dropped", "ab\xE2\x82", "ab"},
      {"overlong zero ends the text", "ab\xC0\x80zz", "ab"},
      {"stray continuation kept as Latin-1", "a\x80" "b", "a\x80" "b"},
      {"0xF8..0xFF kept as Latin-1", "x\xFCy", "x\xFCy"},
      {"continuation top bits ignored", "\xC3\x3C", "\xFC"},
      {"y-diaeresis", "\xC3\xBF", "\xFF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToLatin1(c.in), c.out);
  }
  StrUtf8ToLatin1(nullptr);  // harmless
}

TEST(Charset, Latin1ToUtf8RoundTripsEveryCharacter) {
  char all[256];
  // all[0..254] holds bytes 1..255, every Latin-1 character except NUL, which ends the text at
  // all[255].
  for (int i = 1; i < 256; ++i) all[i - 1] = static_cast<char>(i);
  all[255] = 0;
  // Each Latin-1 byte needs at most two UTF-8 bytes, so 2 * 255 plus the terminator is enough.
  char utf8[2 * 255 + 1];
  StrLatin1ToUtf8(utf8, all);
  // Bytes 1..127 stay single and bytes 128..255 take two each: 127 + 2 * 128 = 383.
  EXPECT_EQ(std::strlen(utf8), 127u + 2u * 128u);
  char ff[] = "\xFF";
  char out[3];
  // 0xFF encodes as 0xC0 | (0xFF >> 6) = 0xC3 and 0x80 | (0xFF & 0x3F) = 0xBF.
  StrLatin1ToUtf8(out, ff);
  EXPECT_EQ(std::string(out), "\xC3\xBF");
  StrUtf8ToLatin1(utf8);
  EXPECT_STREQ(utf8, all);
}

TEST(Charset, Latin1ToUtf16CountsAndCuts) {
  char16_t dest[8];
  // The 0xAA fill makes every unit the function did not write read as 0xAAAA.
  std::memset(dest, 0xAA, sizeof dest);
  // The size is taken in bytes: 10 bytes hold five UTF-16 units, so "abcdefg" is cut to four
  // characters and the terminator.
  EXPECT_EQ(StrLatin1ToUtf16(dest, 10, "abcdefg"), 5);
  EXPECT_EQ(std::u16string(dest), u"abcd");
  EXPECT_EQ(dest[5], 0xAAAA);  // nothing beyond the five units
  EXPECT_EQ(StrLatin1ToUtf16(dest, 10, "a\xE9z"), 3);
  EXPECT_EQ(std::u16string(dest), u"a\u00E9z");
  EXPECT_EQ(StrLatin1ToUtf16(dest, 10, "abcd"), 4);  // exactly fits with its NUL
  std::memset(dest, 0xAA, sizeof dest);
  // One byte cannot hold even the terminator, so nothing is written.
  EXPECT_EQ(StrLatin1ToUtf16(dest, 1, "abc"), 0);
  EXPECT_EQ(dest[0], 0xAAAA);
  EXPECT_EQ(StrLatin1ToUtf16(dest, 10, nullptr), 0);
  EXPECT_EQ(dest[0], 0);
}

TEST(Charset, Utf16ToLatin1ReplacesWideUnits) {
  char dest[8];
  // U+20AC has no Latin-1 byte and becomes '?'; U+00E9 fits as 0xE9.
  EXPECT_EQ(StrUtf16ToLatin1(dest, sizeof dest, u"\u20AC=\u00E9"), 3);
  EXPECT_STREQ(dest, "?=\xE9");
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(StrUtf16ToLatin1(dest, 4, u"abcdef"), 4);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'x');
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(StrUtf16ToLatin1(dest, 0, u"abc"), 0);
  EXPECT_EQ(dest[0], 'x');
  EXPECT_EQ(StrUtf16ToLatin1(dest, 4, nullptr), 0);
  EXPECT_EQ(dest[0], 0);
}

TEST(Charset, ConvertCodePageBetweenNamedPages) {
  struct Case {
    uint32_t to;
    uint32_t from;
    std::string in;
    std::string out;
  } cases[] = {
      {65001, 1252, "\x80 \xE4", "\xE2\x82\xAC \xC3\xA4"},   // euro and a-umlaut
      {65001, 0, "\x80", "\xE2\x82\xAC"},                     // 0 is Windows-1252
      {28591, 65001, "\xC3\xA4\xE2\x82\xAC", "\xE4?"},        // no euro in Latin-1
      {1252, 65001, "\xE2\x82\xAC", "\x80"},
      {20127, 28591, "a\xE4z", "a?z"},                        // ASCII holds no umlaut
      {437, 1252, "\xE4\xDF", "\x84\xE1"},                    // OEM US: a-umlaut, sharp s
      {850, 1252, "\xE4\xD8", "\x84\x9D"},                    // OEM Latin-1: O-slash
      {1250, 65001, "\xC5\x99\xC4\x8D", "\xF8\xE8"},          // Central European r/c hacek
      {28591, 65001, "\xF0\x9F\x98\x80!", "?!"},              // a pair is one character
      {28591, 65001, "a\xC3", "a?"},                          // cut sequence
      {65001, 65001, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char dest[32];
    int n = StrConvertCodePage(c.to, dest, sizeof dest, c.from, c.in.c_str());
    EXPECT_EQ(std::string(dest), c.out);
    // The count includes the terminating NUL, e.g. E2 82 AC (three bytes) gives 4.
    EXPECT_EQ(n, static_cast<int>(c.out.size()) + 1);
  }
}

TEST(Charset, ConvertCodePageBoundsAndFailures) {
  char dest[4];
  // The count is what the conversion produced; dest holds what fits.
  EXPECT_EQ(StrConvertCodePage(65001, dest, sizeof dest, 1252, "\xE4\xE4\xE4"), 7);
  // Each 0xE4 becomes C3 A4: six bytes plus NUL give the count 7, while dest takes three bytes and
  // the NUL, cutting the second pair.
  EXPECT_STREQ(dest, "\xC3\xA4\xC3");
  std::strcpy(dest, "old");
  // An unknown page on either side returns 0 and leaves dest empty instead of keeping its old
  // text.
  EXPECT_EQ(StrConvertCodePage(65001, dest, sizeof dest, 4242, "x"), 0);  // no such page
  EXPECT_STREQ(dest, "");
  std::strcpy(dest, "old");
  EXPECT_EQ(StrConvertCodePage(4242, dest, sizeof dest, 65001, "x"), 0);
  EXPECT_STREQ(dest, "");
  std::strcpy(dest, "old");
  // With size 0 dest is not written at all.
  EXPECT_EQ(StrConvertCodePage(65001, dest, 0, 1252, "x"), 0);
  EXPECT_STREQ(dest, "old");
  EXPECT_EQ(StrConvertCodePage(65001, dest, sizeof dest, 1252, nullptr), 0);
  EXPECT_EQ(StrConvertCodePage(65001, nullptr, 4, 1252, "x"), 0);
}

}  // namespace
