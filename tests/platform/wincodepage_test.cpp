// The two code-page conversions as callers size their buffers: asking for the
// size first, too small a buffer, explicit lengths without a NUL, surrogate
// pairs, and replacement of what the target cannot hold.
#include "wincodepage.h"

#include <gtest/gtest.h>

#include <string>

#include "winerror.h"

namespace {

TEST(WinCodePage, SizeQueryThenConversion) {
  const char* text = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";  // "Gruss" and an emoji
  int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  ASSERT_EQ(units, 8);  // G r u-umlaut sharp-s space, a surrogate pair, NUL
  std::u16string wide(static_cast<size_t>(units), u'x');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units), units);
  EXPECT_EQ(wide, std::u16string(u"Gr\u00FC\u00DF \U0001F600", 8));

  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units - 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  BOOL usedDefault = TRUE;
  int bytes = WideCharToMultiByte(1252, 0, wide.data(), -1, nullptr, 0, nullptr, &usedDefault);
  ASSERT_EQ(bytes, 7);
  char narrow[7];
  ASSERT_EQ(WideCharToMultiByte(1252, 0, wide.data(), -1, narrow, bytes, nullptr, &usedDefault),
            bytes);
  EXPECT_STREQ(narrow, "Gr\xFC\xDF ?");
  EXPECT_TRUE(usedDefault);
  ASSERT_EQ(WideCharToMultiByte(1252, 0, wide.data(), 4, narrow, 4, "*", &usedDefault), 4);
  EXPECT_EQ(std::string(narrow, 4), "Gr\xFC\xDF");  // no NUL when none was counted
  EXPECT_FALSE(usedDefault);
}

TEST(WinCodePage, ReplacementsAndRefusals) {
  char16_t lone[] = {u'a', 0xD800, u'b', 0};  // half a surrogate pair
  char out[8];
  ASSERT_EQ(WideCharToMultiByte(28591, 0, lone, -1, out, sizeof out, "#", nullptr), 4);
  EXPECT_STREQ(out, "a#b");

  char16_t wide[8];
  const char invalid[] = "a\xFF" "b";  // 0xFF never occurs in UTF-8
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, invalid, -1, wide, 8), 4);
  EXPECT_EQ(wide[1], 0xFFFD);

  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(4242, 0, "x", -1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 1, "x", -1, wide, 8), 0);  // flags are not supported
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, out, 8, nullptr, nullptr), 0);
}

}  // namespace
