// The all-users and per-user data folders from our settings and the XDG
// defaults, made on request.
#include "winshell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "testsupport.h"

namespace {

// Calls SHGetFolderPathA with a buffer preset to "untouched", so a call that writes nothing shows
// up as that text, and hands the result code back through hr.
std::string Folder(int csidl, HRESULT* hr) {
  char path[MAX_PATH] = "untouched";
  *hr = SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

// Returns the permission bits of p, including the setuid, setgid and sticky bits (mask 07777), or
// 0 when stat fails, so a folder that is not there never matches an expected mode.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolders, FromTheSettings) {
  HRESULT hr;
  EXPECT_EQ(Folder(CSIDL_COMMON_APPDATA, &hr), getenv("KIVO_COMMON_APPDATA"));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &hr), getenv("KIVO_APPDATA"));
  EXPECT_EQ(hr, S_OK);
  // A folder id other than the two data folders fails with E_INVALIDARG and leaves the buffer as
  // it was.
  EXPECT_EQ(Folder(0x0005 /* my documents */, &hr), "untouched");
  EXPECT_EQ(hr, E_INVALIDARG);
}

TEST(DataFolders, DefaultsAndCreation) {
  const std::string dir = kivotest::FreshDir();
  // The child gets its own environment and umask, so nothing set below reaches the other tests.
  int code = kivotest::RunInChild([&] {
    HRESULT hr;
    // With this umask a plain mkdir would give 0700, so the 0755 checked for the all-users folder
    // must be set by the code under test.
    umask(077);
    // The per-user folder: KIVO_APPDATA, else XDG_DATA_HOME, else ~/.local/share.
    unsetenv("KIVO_APPDATA");
    // The trailing slash is dropped in the result, as the expected dir + "/xdg" shows.
    setenv("XDG_DATA_HOME", (dir + "/xdg/").c_str(), 1);
    // Without the create flag an absent folder still yields its path, but with S_FALSE, and
    // nothing is made.
    if (Folder(CSIDL_APPDATA, &hr) != dir + "/xdg" || hr != S_FALSE) return 1;
    if (kivotest::PathExists(dir + "/xdg")) return 2;
    if (Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &hr) != dir + "/xdg" || hr != S_OK) return 3;
    if (ModeOf(dir + "/xdg") != 0700) return 4;
    setenv("XDG_DATA_HOME", "relative/share", 1);  // ignored, as a relative one must be
    setenv("HOME", (dir + "/home").c_str(), 1);
    // The relative XDG_DATA_HOME falls through to HOME + "/.local/share", and the missing ".local"
    // parent is made along the way at 0700.
    if (Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &hr) != dir + "/home/.local/share" || hr != S_OK)
      return 5;
    if (ModeOf(dir + "/home/.local") != 0700) return 6;
    // The all-users folder: KIVO_COMMON_APPDATA, else /var/lib.
    setenv("KIVO_COMMON_APPDATA", (dir + "/common/deep").c_str(), 1);
    // The parent "common" does not exist yet, so the parents are made as well.
    if (Folder(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, &hr) != dir + "/common/deep" || hr != S_OK)
      return 7;
    if (ModeOf(dir + "/common/deep") != 0755) return 8;
    unsetenv("KIVO_COMMON_APPDATA");
    // The fixed default reports S_OK without the create flag, as a folder that is there does.
    if (Folder(CSIDL_COMMON_APPDATA, &hr) != "/var/lib" || hr != S_OK) return 9;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(DataFolders, RefusesUnusableSettings) {
  int code = kivotest::RunInChild([] {
    HRESULT hr;
    setenv("KIVO_APPDATA", "relative/data", 1);
    // Unlike a relative XDG_DATA_HOME, a relative setting is not skipped: the call fails with
    // E_FAIL and writes nothing.
    if (Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &hr) != "untouched" || hr != E_FAIL) return 1;
    // One slash plus MAX_PATH letters is MAX_PATH + 1 characters, which with its NUL cannot fit
    // the buffer.
    setenv("KIVO_COMMON_APPDATA", ("/" + std::string(MAX_PATH, 'x')).c_str(), 1);
    if (Folder(CSIDL_COMMON_APPDATA, &hr) != "untouched" || hr != E_FAIL) return 2;
    std::string file = kivotest::TestDir() + "/plain";
    kivotest::WriteFile(file, "x");
    // The setting names a regular file, so even with the create flag there is no folder to return.
    setenv("KIVO_COMMON_APPDATA", file.c_str(), 1);
    if (Folder(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, &hr) != "untouched" || hr != E_FAIL)
      return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
