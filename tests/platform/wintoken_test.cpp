// The elevation of a token: root's rights are the full ones, and there is
// no other way to hold them.
#include "wintoken.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport.h"
#include "winerror.h"

namespace {

TEST(GetTokenInformation, ElevatedMeansRoot) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  // Preset to a nonzero value, so a call that writes nothing would read as elevated.
  TOKEN_ELEVATION elevation = {7};
  DWORD returned = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned));
  EXPECT_EQ(returned, sizeof elevation);
  EXPECT_EQ(elevation.TokenIsElevated != 0, geteuid() == 0);
  // Two bytes cannot hold the record, so the call fails with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(GetTokenInformation(token, TokenElevation, &elevation, 2, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Information class 2 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(2), &elevation,
                                   sizeof elevation, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(token);
  // Room for any handle record, holding none.
  alignas(16) unsigned char notAToken[64] = {};
  EXPECT_FALSE(GetTokenInformation(notAToken, TokenElevation, &elevation, sizeof elevation,
                                   &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  const int rc = kivotest::RunInChild([] {
    // Without root the change fails, the child returns 2 and the test fails; after the change the
    // token must read as not elevated.
    if (setresuid(65534, 65534, 65534) != 0) return 2;
    HANDLE t = nullptr;
    TOKEN_ELEVATION e = {7};
    DWORD r = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &t)) return 3;
    if (!GetTokenInformation(t, TokenElevation, &e, sizeof e, &r)) return 4;
    CloseHandle(t);
    return e.TokenIsElevated == 0 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
