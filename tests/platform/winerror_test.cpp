// The last error, the errno mapping and FormatMessageA's texts.
#include "winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "testsupport.h"

namespace {

// SetLastError in the main thread must not reach a new thread. The new thread starts at
// ERROR_SUCCESS, and its own SetLastError must leave the main thread's value as it was.
TEST(LastError, BelongsToEachThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // 12345 is only a marker; it would survive if the thread never ran its assignment.
  DWORD seenByOther = 12345;
  std::thread t([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_SHARING_VIOLATION);
  });
  // join makes the thread's writes visible before the checks, so seenByOther is read without a
  // race.
  t.join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Each row pairs an errno with the number PlatformErrorFromErrno must return. Several errnos share
// one number: EACCES, EPERM and EISDIR all give 5, and ENOSPC and EDQUOT both give 112.
TEST(ErrnoMapping, GivesTheSystemsNumbers) {
  const struct {
    int err;
    DWORD code;
  } cases[] = {
      {0, 0},         {ENOENT, 2},  {ENOTDIR, 3},  {EMFILE, 4},       {EACCES, 5},
      {EPERM, 5},     {EISDIR, 5},  {EBADF, 6},    {ENOMEM, 8},       {EXDEV, 17},
      {EROFS, 19},    {ETXTBSY, 32}, {ENOSYS, 50}, {EOPNOTSUPP, 50},  {EINVAL, 87},
      {EPIPE, 109},   {ENOSPC, 112}, {EDQUOT, 112}, {ERANGE, 122},    {ENOTEMPTY, 145},
      {EBUSY, 170},   {EEXIST, 183}, {ENAMETOOLONG, 206}, {EFBIG, 223}, {EIO, 1117},
      {ETIMEDOUT, 1460}, {ELOOP, 1921}, {EHOSTDOWN, 31},
  };
  for (const auto& c : cases) {
    // strerror names the errno in a failure message, because raw errno values differ between
    // systems.
    EXPECT_EQ(PlatformErrorFromErrno(c.err), c.code) << strerror(c.err);
  }
}

// For ENOENT the path decides the number: 2 when the parent folder exists, and 3 when a folder on
// the way is missing.
TEST(ErrnoMapping, TellsAMissingFolderFromAMissingFile) {
  const std::string dir = kivotest::FreshDir();
  // The call both returns the number and stores it as the last error, so each pair of lines checks
  // both results.
  EXPECT_EQ(PlatformSetLastErrorFromErrno(ENOENT, (dir + "/missing.txt").c_str()), 2u);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(PlatformSetLastErrorFromErrno(ENOENT, (dir + "/nofolder/missing.txt").c_str()), 3u);
  EXPECT_EQ(GetLastError(), 3u);
  kivotest::WriteFile(dir + "/file", "x");
  // Here the parent "file" exists but is a file, not a folder, and it still gives 3 rather than 2.
  EXPECT_EQ(PlatformSetLastErrorFromErrno(ENOENT, (dir + "/file/missing.txt").c_str()), 3u);
}

std::string Format(DWORD code) {
  char buf[512];
  // Filling the buffer with 'Z' exposes a missing NUL: strlen would then count on into the Z's and
  // differ from n.
  memset(buf, 'Z', sizeof buf);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, buf, sizeof buf, nullptr);
  if (n == 0) return "<none>";
  // The returned count must leave out the terminating NUL and match where that NUL sits.
  EXPECT_EQ(n, strlen(buf)) << code;
  return std::string(buf, n);
}

TEST(FormatMessage, GivesTheEnglishTextWithItsLineBreak) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {8, "Not enough memory resources are available to process this command.\r\n"},
      {13, "The data is invalid.\r\n"},
      {32, "The process cannot access the file because it is being used by another process.\r\n"},
      {50, "The request is not supported.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {234, "More data is available.\r\n"},
      {259, "No more data is available.\r\n"},
      {1300, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
      // A Win32 code wrapped as a failure result reads as the code itself.
      {0x80070005u, "Access is denied.\r\n"},
  };
  // Every expected text ends in "\r\n", so the line break is part of each comparison.
  for (const auto& c : cases) EXPECT_EQ(Format(c.code), c.text) << c.code;
}

// None of these codes has a text. The call must return 0, set ERROR_MR_MID_NOT_FOUND and leave the
// buffer as it was.
TEST(FormatMessage, UnknownCodeLeavesTheBufferAlone) {
  for (DWORD code : {4242u, 0x80000000u, 0xFFFFFFFFu, 0x80040005u}) {
    char buf[32] = "before";
    // Clearing the last error first shows that the failing call set it itself.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buf, sizeof buf, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_STREQ(buf, "before");
  }
}

TEST(FormatMessage, TooSmallBufferFailsUntouched) {
  // "Access is denied.\r\n" is 19 bytes and needs 20 with its NUL.
  char buf[32];
  strcpy(buf, "keep");
  // With 19 bytes there is no room for the NUL, so the call fails with 0 and writes nothing; 20 is
  // the least size that succeeds.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 19, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buf, "keep");
  // The count of 19 on success leaves the NUL out.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 20, nullptr), 19u);
  EXPECT_STREQ(buf, "Access is denied.\r\n");
}

TEST(FormatMessage, AllocatesTheBufferForLocalFree) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 32,
                           0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(n, strlen(text));
  EXPECT_STREQ(text, "The process cannot access the file because it is being used by another process.\r\n");
  // LocalFree returns NULL on success, so the allocated text must be one that LocalFree accepts.
  EXPECT_EQ(LocalFree(text), nullptr);

  // A non-null marker shows that a failing call leaves the caller's pointer unwritten.
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 4242,
                           0, reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  EXPECT_EQ(text, reinterpret_cast<char*>(1));
}

// FORMAT_MESSAGE_FROM_STRING is refused outright, and so is the nonzero language identifier below;
// both set ERROR_INVALID_PARAMETER.
TEST(FormatMessage, RefusesWhatItCannotDo) {
  char buf[64];
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0x0407, buf, sizeof buf, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FormatMessage, EveryMappedErrnoHasAText) {
  // Walks errno values 0 to 133, including those the table above leaves out, so every number
  // PlatformErrorFromErrno gives for them must have a system text.
  for (int err = 0; err < 134; ++err) {
    DWORD code = PlatformErrorFromErrno(err);
    EXPECT_NE(Format(code), "<none>") << "errno " << err << " gives " << code;
  }
}

}  // namespace
