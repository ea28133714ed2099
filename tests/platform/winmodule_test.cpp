// Module file names of the program and of a loaded shared library, with the
// system's truncation rule.
#include "winmodule.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "testsupport.h"
#include "winerror.h"

namespace {

// Falls back to the path as given when realpath fails, so the comparisons below still have a
// string to compare.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

TEST(ModuleName, IsTheProgramsOwnPath) {
  // A copy in a folder of its own, under a name with a blank, as installed.
  const std::string dir = kivotest::FreshDir() + "/my programs";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string copy = kivotest::CopyInto(kivotest::TestBinDir() + "/versioned_helper", dir);
  auto result = kivotest::RunProgram(copy, {}, kivotest::BaseEnvironment());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string expected = RealPath(copy);
  // The helper prints the length of its own module name, a blank and the name; a copy at
  // "/tmp/x/my programs/h" would print "20 /tmp/x/my programs/h".
  EXPECT_EQ(result.out, std::to_string(expected.size()) + " " + expected + "\n");
}

TEST(ModuleName, TruncatesLikeTheSystem) {
  char full[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, full, sizeof full);
  ASSERT_GT(n, 5u);
  ASSERT_LT(n, sizeof full);
  EXPECT_EQ(n, strlen(full));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  char cut[8];
  memset(cut, 'Z', sizeof cut);
  // With a buffer of 5 the call returns the buffer size, writes the first 4 characters and a NUL,
  // and leaves byte 5 as 'Z'.
  EXPECT_EQ(GetModuleFileNameA(nullptr, cut, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(cut), std::string(full, 4));
  EXPECT_EQ(cut[5], 'Z');
  // Exactly the length: no room for the NUL, so still cut.
  std::string exact(n, 'Z');
  EXPECT_EQ(GetModuleFileNameA(nullptr, exact.data(), n), n);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(exact.c_str()), std::string(full, n - 1));
  // A zero-size buffer gives 0 and writes nothing.
  EXPECT_EQ(GetModuleFileNameA(nullptr, cut, 0), 0u);
}

TEST(ModuleName, OfALoadedLibraryAndOfTheProgram) {
  const std::string lib = kivotest::TestBinDir() + "/libkivo_versioned_lib.so";
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* marker = dlsym(handle, "kivo_versioned_lib_marker");
  ASSERT_NE(marker, nullptr);
  HMODULE module = PlatformModuleFromAddress(marker);
  ASSERT_NE(module, nullptr);
  // One byte past the handle's address still resolves to the same handle.
  EXPECT_EQ(PlatformModuleFromAddress(static_cast<char*>(module) + 1), module);
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
  EXPECT_EQ(RealPath(path), RealPath(lib));

  char self[MAX_PATH];
  // The address of a function in this test program resolves to the program itself, whose name must
  // match the one given for a NULL handle.
  HMODULE program = PlatformModuleFromAddress(reinterpret_cast<void*>(&RealPath));
  ASSERT_NE(program, nullptr);
  ASSERT_GT(GetModuleFileNameA(program, path, sizeof path), 0u);
  ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  EXPECT_STREQ(path, self);
  dlclose(handle);

  // An address that belongs to no module.
  void* heap = malloc(16);
  // A heap address lies in no module, so it gives no handle, and used as a handle it makes the
  // name lookup fail with ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(PlatformModuleFromAddress(heap), nullptr);
  EXPECT_EQ(GetModuleFileNameA(static_cast<HMODULE>(heap), path, sizeof path), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  free(heap);
  EXPECT_EQ(PlatformModuleFromAddress(nullptr), nullptr);
}

}  // namespace
