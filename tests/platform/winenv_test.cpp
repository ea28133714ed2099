// Request variables without regard to case; our settings by exact name only.
#include "winenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "winerror.h"

namespace {

// Reads go through Get, which clears the last error first so that a zero return with
// ERROR_ENVVAR_NOT_FOUND, mapped to "<missing>", can be told apart from a present but empty value.
// The Environment tests set and unset variants of a name to show which one a lookup picks. The
// Settings test compares PlatformGetSetting against the same environment, and it requires
// KIVO_RUN_DIR to be set before it runs.
std::string Get(const char* name) {
  char buf[64];
  SetLastError(0);
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "<missing>";
  // A value of 64 or more bytes would return the size it needs instead of fitting; this check
  // catches that case.
  EXPECT_LT(n, sizeof buf);
  return std::string(buf, n);
}

TEST(Environment, ExactNameFirstThenWithoutCase) {
  setenv("query_string", "lower=1", 1);
  unsetenv("QUERY_STRING");
  EXPECT_EQ(Get("QUERY_STRING"), "lower=1");
  EXPECT_EQ(Get("Query_String"), "lower=1");
  setenv("QUERY_STRING", "upper=1", 1);
  EXPECT_EQ(Get("QUERY_STRING"), "upper=1");  // the exact name wins
  EXPECT_EQ(Get("query_string"), "lower=1");
  unsetenv("query_string");
  unsetenv("QUERY_STRING");
  EXPECT_EQ(Get("QUERY_STRING"), "<missing>");
}

TEST(Environment, ANameIsNotMatchedByItsPrefixOrLongerNames) {
  setenv("CONTENT_LENGTHX", "9", 1);
  setenv("content_lengt", "8", 1);
  unsetenv("CONTENT_LENGTH");
  EXPECT_EQ(Get("CONTENT_LENGTH"), "<missing>");
  unsetenv("CONTENT_LENGTHX");
  unsetenv("content_lengt");
  // An empty name and a name containing '=' never match.
  EXPECT_EQ(Get(""), "<missing>");
  EXPECT_EQ(Get("A=B"), "<missing>");
}

TEST(Environment, SizeRules) {
  setenv("KIVO_ENV_TEST", "abcdef", 1);
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  // Too small: the size needed with the NUL, nothing written.
  EXPECT_EQ(GetEnvironmentVariableA("kivo_env_test", buf, 6), 7u);
  EXPECT_EQ(buf[0], 'Z');
  // The size query counts 6 characters plus the NUL.
  EXPECT_EQ(GetEnvironmentVariableA("KIVO_ENV_TEST", nullptr, 0), 7u);
  EXPECT_EQ(GetEnvironmentVariableA("KIVO_ENV_TEST", buf, 7), 6u);
  EXPECT_STREQ(buf, "abcdef");
  setenv("KIVO_ENV_TEST", "", 1);
  buf[0] = 'Z';
  // The nonzero preset shows that the call itself sets ERROR_SUCCESS for an empty value.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetEnvironmentVariableA("KIVO_ENV_TEST", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // present but empty
  EXPECT_STREQ(buf, "");
  unsetenv("KIVO_ENV_TEST");
}

TEST(Settings, ReadByExactNameOnly) {
  const std::string saved = getenv("KIVO_RUN_DIR");
  setenv("kivo_run_dir", "/planted", 1);
  // The lower-case variant is ignored; the setting returns the exactly named value.
  EXPECT_EQ(std::string(PlatformGetSetting("KIVO_RUN_DIR")), saved);
  unsetenv("KIVO_RUN_DIR");
  EXPECT_EQ(PlatformGetSetting("KIVO_RUN_DIR"), nullptr);  // never the request's variant
  setenv("KIVO_RUN_DIR", "", 1);
  EXPECT_EQ(PlatformGetSetting("KIVO_RUN_DIR"), nullptr);  // empty counts as unset
  setenv("KIVO_RUN_DIR", saved.c_str(), 1);
  unsetenv("kivo_run_dir");
  EXPECT_EQ(PlatformGetSetting(nullptr), nullptr);
}

}  // namespace
