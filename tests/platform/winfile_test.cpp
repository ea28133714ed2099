// Files and folders within one process: dispositions and their last errors,
// share modes between handles, the shared-file security, renames that never
// replace, the temporary folder rule and the stdio helpers.
#include "winfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport.h"
#include "winerror.h"
#include "winsecurity.h"

namespace {

using kivotest::FreshDir;
using kivotest::PathExists;

// Keeps the permission bits plus the set-uid, set-gid and sticky bits (mask 07777). lstat makes a
// link report its own mode rather than its target's.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for the life of a scope.
struct Umask {
  // umask returns the previous mask. It is kept in old so the destructor restores it even when an
  // ASSERT ends the test early.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// CreateFileA with no template handle. sa and flags default to no security attributes and
// FILE_ATTRIBUTE_NORMAL.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
            LPSECURITY_ATTRIBUTES sa = nullptr, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, share, sa, disposition, flags, nullptr);
}

// Each row gives a disposition, whether a file holding "old" exists beforehand, whether the open
// succeeds, the last error afterwards and the content left. A success can still report
// ERROR_ALREADY_EXISTS, as CREATE_ALWAYS and OPEN_ALWAYS do on an existing file, while other
// successes set 0.
TEST(CreateFile, DispositionsAndTheirLastErrors) {
  const struct {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // "<none>": no file
  } cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
      {OPEN_EXISTING, true, true, 0, "old"},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  const std::string dir = FreshDir();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file f0, f1 and so on, so no case sees another's leftovers.
    const std::string path = dir + "/f" + std::to_string(n++);
    if (c.exists) kivotest::WriteFile(path, "old");
    // 12345 is a marker. A call that left the last error alone would keep it, and every row
    // expects 0 or a named code instead.
    SetLastError(12345);
    HANDLE h = Open(path, GENERIC_WRITE, FILE_SHARE_READ, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.exists;
    EXPECT_EQ(GetLastError(), c.lastError) << c.disposition << " " << c.exists;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    // Rows with a file to start with show which dispositions empty it: CREATE_ALWAYS and
    // TRUNCATE_EXISTING do, while OPEN_EXISTING and OPEN_ALWAYS keep "old".
    EXPECT_EQ(PathExists(path) ? kivotest::ReadFile(path) : "<none>", c.contentAfter)
        << c.disposition << " " << c.exists;
  }
}

TEST(CreateFile, RefusesFoldersAndMissingFolders) {
  const std::string dir = FreshDir();
  EXPECT_EQ(Open(dir, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(dir + "/no/file", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // An empty path is refused; no last error is checked for it.
  EXPECT_EQ(Open("", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  // 9 is none of the dispositions in the table above. It fails with ERROR_INVALID_PARAMETER and
  // creates nothing, as the next check shows.
  EXPECT_EQ(Open(dir + "/f", GENERIC_WRITE, 0, 9), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(PathExists(dir + "/f"));
  // Closing INVALID_HANDLE_VALUE fails and sets ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CreateFile, ReadsWritesAndDescribesTheFile) {
  const std::string path = FreshDir() + "/data.bin";
  HANDLE w = Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  std::string data(70000, '\0');
  // i * 7 cut to a char repeats only every 256 bytes, so a read that lost or shifted bytes by less
  // than that would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  char byte;
  EXPECT_FALSE(ReadFile(w, &byte, 1, &n, nullptr));  // opened for writing only
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // high starts at 77, so the check shows that GetFileSize wrote the upper half: 0 for a
  // 70000-byte file.
  DWORD high = 77;
  EXPECT_EQ(GetFileSize(w, &high), data.size());
  EXPECT_EQ(high, 0u);
  ASSERT_TRUE(CloseHandle(w));

  HANDLE r = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  // Asking for 10 bytes more than the file holds shows that ReadFile stops at the end and reports
  // the true count.
  std::string back(data.size() + 10, 'x');
  ASSERT_TRUE(ReadFile(r, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, data.size());
  back.resize(n);
  EXPECT_EQ(back, data);
  ASSERT_TRUE(ReadFile(r, back.data(), 10, &n, nullptr));  // at the end: TRUE and 0 bytes
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(r, &created, &accessed, &written));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // FILETIME counts 100-nanosecond ticks since 1601 in two 32-bit halves. The expected value
  // converts st_mtim: seconds times 10^7, plus nanoseconds over 100, plus the ticks between 1601
  // and 1970. A write time of 0 seconds and 0 nanoseconds would give 116444736000000000.
  const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  EXPECT_EQ(ticks, static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000u + st.st_mtim.tv_nsec / 100 +
                       116444736000000000ull);
  // All three outputs may be null.
  EXPECT_TRUE(GetFileTime(r, nullptr, nullptr, nullptr));
  CloseHandle(r);
}

// A FILE_APPEND_DATA handle writes at the file's current end, not at a remembered offset, so a's
// third write lands after b's.
TEST(CreateFile, AnAppenderWritesAtTheEnd) {
  const std::string path = FreshDir() + "/log.txt";
  HANDLE a = Open(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(a, "one\r\n", 5, nullptr, nullptr));
  // Another opener writes meanwhile; the appender still goes behind it.
  HANDLE b = Open(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS on the file that a created succeeds and still reports ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(WriteFile(b, "two\r\n", 5, nullptr, nullptr));
  ASSERT_TRUE(WriteFile(a, "three\r\n", 7, nullptr, nullptr));
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(kivotest::ReadFile(path), "one\r\ntwo\r\nthree\r\n");
}

TEST(ShareMode, AnOpenWithoutSharingFailsWhileAWriterHoldsTheFile) {
  const std::string path = FreshDir() + "/f";
  kivotest::WriteFile(path, "content");
  HANDLE writer = Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The writer shares reading, but this reader grants no sharing at all, which conflicts with the
  // write access the writer already holds.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A second writer that would truncate is refused before it truncates.
  EXPECT_EQ(Open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The content is intact, so the sharing check ran before CREATE_ALWAYS could truncate.
  EXPECT_EQ(kivotest::ReadFile(path), "content");
  // Readers that share writing are not affected.
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  // This reader grants FILE_SHARE_WRITE and asks only for reading, which the writer's
  // FILE_SHARE_READ allows.
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  CloseHandle(writer);
  // Opened only after both handles are closed; before that, its share mode of 0 would conflict
  // with them.
  HANDLE probe = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  // Held without sharing, it keeps writers out in turn.
  EXPECT_EQ(Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(probe);
}

// Both writers grant FILE_SHARE_WRITE, so b opens while a holds the file. The test checks only
// that both opens succeed and a can write.
TEST(ShareMode, WritersThatShareWritingDoNotExcludeEachOther) {
  const std::string path = FreshDir() + "/f";
  HANDLE a = Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS);
  HANDLE b = Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(a, "ab", 2, nullptr, nullptr));
  CloseHandle(a);
  CloseHandle(b);
}

TEST(SharedSecurity, FilesAre0664AndLinksAreNotFollowed) {
  // A umask of 077 would strip every group and other bit, so the 0664 below shows that the shared
  // security sets the mode regardless of the umask.
  Umask mask(077);
  const std::string dir = FreshDir();
  // The fields are the structure's length, the descriptor from PlatformSharedFileSecurity, and
  // FALSE for handle inheritance.
  SECURITY_ATTRIBUTES sa = {sizeof sa, PlatformSharedFileSecurity(), FALSE};
  HANDLE h = Open(dir + "/app.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ModeOf(dir + "/app.log"), 0664u);

  // An existing file keeps its mode.
  kivotest::WriteFile(dir + "/old.log", "x");
  // 0640 differs from 0664, so an open that reset the mode would show.
  chmod((dir + "/old.log").c_str(), 0640);
  h = Open(dir + "/old.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ModeOf(dir + "/old.log"), 0640u);

  // A planted link is refused, and its target stays untouched.
  kivotest::WriteFile(dir + "/target", "secret");
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/planted.log").c_str()), 0);
  EXPECT_EQ(Open(dir + "/planted.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa),
            INVALID_HANDLE_VALUE);
  // ERROR_CANT_RESOLVE_FILENAME is how the shared security refuses a link in place of the file.
  EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  // FILE_FLAG_OPEN_REPARSE_POINT with CREATE_ALWAYS also refuses the link, so the target is not
  // truncated through it.
  EXPECT_EQ(Open(dir + "/planted.log", GENERIC_WRITE, 0, CREATE_ALWAYS, nullptr,
                 FILE_FLAG_OPEN_REPARSE_POINT),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(kivotest::ReadFile(dir + "/target"), "secret");
  // A dangling link is not followed into a new file either.
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling.log").c_str()), 0);
  EXPECT_EQ(Open(dir + "/dangling.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa),
            INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS through the dangling link would otherwise have created the file it points to.
  EXPECT_FALSE(PathExists(dir + "/nowhere"));

  // Folders: 03775, sticky as well as shared.
  ASSERT_TRUE(CreateDirectoryA((dir + "/log").c_str(), &sa));
  // 03775 is rwxrwxr-x with set-gid and sticky on top.
  EXPECT_EQ(ModeOf(dir + "/log"), 03775u);
}

TEST(SharedSecurity, AFileInASetGidFolderTakesTheFoldersGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another group";
  const std::string dir = FreshDir();
  // The folder stays root's, but group 65534 takes it over.
  ASSERT_EQ(chown(dir.c_str(), 0, 65534), 0);
  // 02775 sets set-gid, so entries created inside take the folder's group, not the creator's.
  ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
  SECURITY_ATTRIBUTES sa = {sizeof sa, PlatformSharedFileSecurity(), FALSE};
  ASSERT_TRUE(CreateDirectoryA((dir + "/log").c_str(), &sa));
  HANDLE h = Open(dir + "/log/app.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat((dir + "/log/app.log").c_str(), &st), 0);
  // The file's group comes from the set-gid parent, not from root's own group.
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(stat((dir + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  // The subfolder keeps set-gid and the sticky bit, so files made in it inherit group 65534 too.
  EXPECT_EQ(st.st_mode & 07777, 03775u);

  // Another account of the group appends to root's file; an account outside
  // the group can neither append nor create a file there.
  struct stat top;
  // The test folder's mode is saved in top to be restored after the children run.
  ASSERT_EQ(stat(kivotest::TestDir().c_str(), &top), 0);
  // 0711 lets other accounts pass through the test folder without listing it.
  ASSERT_EQ(chmod(kivotest::TestDir().c_str(), 0711), 0);
  // Runs a child that drops its supplementary groups, takes gid and uid 65533 and appends a line
  // to name under log with the shared security. It returns 0 on success, 5 on ERROR_ACCESS_DENIED,
  // and 10 to 12 for any other failure.
  auto appendAs = [&](gid_t gid, const char* name) {
    return kivotest::RunInChild([&, gid, name] {
      // setgroups and setresgid need root, so they come before setresuid gives it up.
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(65533, 65533, 65533) != 0) {
        return 10;
      }
      HANDLE h = Open(dir + "/log/" + name, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, &sa);
      if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 11;
      BOOL ok = WriteFile(h, "member\r\n", 8, nullptr, nullptr);
      CloseHandle(h);
      return ok ? 0 : 12;
    });
  };
  // gid 65534 is the folder's group, and the file's 0664 lets the group write.
  EXPECT_EQ(appendAs(65534, "app.log"), 0);
  // gid 65533 is outside the group: 0664 lets others only read, so the append is refused.
  EXPECT_EQ(appendAs(65533, "app.log"), 5);
  // The folder's 03775 gives others no write, so an outsider cannot create a file there either.
  EXPECT_EQ(appendAs(65533, "own.log"), 5);
  // A member may create a new file in the folder, and it gets 0664 as well.
  EXPECT_EQ(appendAs(65534, "member.log"), 0);
  // Restores the test folder's mode saved in top.
  chmod(kivotest::TestDir().c_str(), top.st_mode & 07777);
  // Only the member's line arrived; the refused children wrote nothing.
  EXPECT_EQ(kivotest::ReadFile(dir + "/log/app.log"), "member\r\n");
  EXPECT_EQ(ModeOf(dir + "/log/member.log"), 0664u);
  EXPECT_FALSE(PathExists(dir + "/log/own.log"));
}

// MoveFileA refuses any existing target, file or folder, with ERROR_ALREADY_EXISTS and leaves both
// names as they were.
TEST(MoveFile, NeverReplacesATarget) {
  const std::string dir = FreshDir();
  kivotest::WriteFile(dir + "/a", "A");
  kivotest::WriteFile(dir + "/b", "B");
  EXPECT_FALSE(MoveFileA((dir + "/a").c_str(), (dir + "/b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kivotest::ReadFile(dir + "/a"), "A");
  EXPECT_EQ(kivotest::ReadFile(dir + "/b"), "B");
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
  EXPECT_FALSE(MoveFileA((dir + "/a").c_str(), (dir + "/d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  EXPECT_TRUE(MoveFileA((dir + "/a").c_str(), (dir + "/c").c_str()));
  EXPECT_FALSE(PathExists(dir + "/a"));
  EXPECT_EQ(kivotest::ReadFile(dir + "/c"), "A");
  // Folders can be renamed as well as files.
  EXPECT_TRUE(MoveFileA((dir + "/d").c_str(), (dir + "/e").c_str()));  // folders move too
  EXPECT_FALSE(MoveFileA((dir + "/missing").c_str(), (dir + "/x").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FileIdentity, TellsEveryNewVersionOfAFileFromTheOldOne) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/f.tif", other = dir + "/g.tif";
  kivotest::WriteFile(path, "first");
  PlatformFileIdentity noted, again, opened;
  ASSERT_TRUE(PlatformGetFileIdentityByName(path.c_str(), &noted));
  ASSERT_TRUE(PlatformGetFileIdentityByName(path.c_str(), &again));
  // Two reads of an unchanged file compare equal, and so does the identity taken from an open
  // handle.
  EXPECT_TRUE(PlatformSameFileIdentity(noted, again));
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(PlatformGetFileIdentity(h, &opened));
  CloseHandle(h);
  EXPECT_TRUE(PlatformSameFileIdentity(noted, opened));
  EXPECT_EQ(noted.size, 5u);

  // Each change on its own makes another version: the write time by a
  // nanosecond, the size, and a file renamed over the name.
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {noted.writeSeconds, static_cast<long>(noted.writeNanoseconds ^ 1)}};
  // times[0] is UTIME_OMIT, so the access time stays. times[1] is the noted write time with its
  // lowest nanosecond bit flipped, so only the write time differs, by one nanosecond.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(PlatformGetFileIdentityByName(path.c_str(), &again));
  EXPECT_FALSE(PlatformSameFileIdentity(noted, again));
  // The inode is unchanged, so the mismatch comes from the time alone.
  EXPECT_EQ(again.inode, noted.inode);

  PlatformFileIdentity before = again;
  kivotest::WriteFile(path, "second!");
  // Puts the write time back to before's, so only the size differs: 5 bytes become 7.
  times[1] = {before.writeSeconds, static_cast<long>(before.writeNanoseconds)};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(PlatformGetFileIdentityByName(path.c_str(), &again));
  EXPECT_FALSE(PlatformSameFileIdentity(before, again));
  EXPECT_EQ(again.writeNanoseconds, before.writeNanoseconds);

  before = again;
  // The other file gets the same content and write time, then is renamed over the name, so only
  // the inode differs.
  kivotest::WriteFile(other, "second!");
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  ASSERT_TRUE(PlatformGetFileIdentityByName(path.c_str(), &again));
  EXPECT_FALSE(PlatformSameFileIdentity(before, again));
  EXPECT_EQ(again.size, before.size);

  // Nothing there: no identity.
  EXPECT_FALSE(PlatformGetFileIdentityByName((dir + "/missing").c_str(), &again));
  // A missing name fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Names, DeleteCreateRemoveAndAttributes) {
  const std::string dir = FreshDir();
  EXPECT_FALSE(DeleteFileA(dir.c_str()));
  // DeleteFileA on a folder is refused with ERROR_ACCESS_DENIED, not with a missing-file error.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA((dir + "/missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_TRUE(CreateDirectoryA((dir + "/sub").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA((dir + "/sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA((dir + "/none/sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  kivotest::WriteFile(dir + "/sub/file", "x");
  EXPECT_FALSE(RemoveDirectoryA((dir + "/sub").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(RemoveDirectoryA((dir + "/sub/file").c_str()));
  // RemoveDirectoryA on a file fails with ERROR_DIRECTORY, while a non-empty folder gives
  // ERROR_DIR_NOT_EMPTY.
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);

  EXPECT_EQ(GetFileAttributesA((dir + "/sub").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA((dir + "/sub/file").c_str()), FILE_ATTRIBUTE_NORMAL);
  chmod((dir + "/sub/file").c_str(), 0444);
  // Mode 0444 makes the attributes FILE_ATTRIBUTE_READONLY alone, without FILE_ATTRIBUTE_NORMAL.
  EXPECT_EQ(GetFileAttributesA((dir + "/sub/file").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributesA((dir + "/sub/nothing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing parent gives ERROR_PATH_NOT_FOUND, while a missing last name gives
  // ERROR_FILE_NOT_FOUND, as in the ENOENT mapping.
  EXPECT_EQ(GetFileAttributesA((dir + "/nothing/x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_TRUE(DeleteFileA((dir + "/sub/file").c_str()));
  EXPECT_TRUE(RemoveDirectoryA((dir + "/sub").c_str()));
  EXPECT_FALSE(PathExists(dir + "/sub"));
}

TEST(StdHandles, AreFileHandlesOfTheStreams) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  // The standard error handle is descriptor 2, and a zero-length write to it succeeds.
  EXPECT_EQ(PlatformFileDescriptor(err), 2);
  EXPECT_TRUE(WriteFile(err, "", 0, nullptr, nullptr));
  EXPECT_TRUE(CloseHandle(err));  // a no-op: the stream stays open
  EXPECT_EQ(PlatformFileDescriptor(GetStdHandle(STD_ERROR_HANDLE)), 2);
  // 7 is none of the STD_ identifiers, and it yields INVALID_HANDLE_VALUE.
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
  // A process without standard output gets NULL.
  int code = kivotest::RunInChild([] {
    close(1);
    return GetStdHandle(STD_OUTPUT_HANDLE) == nullptr ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// ---- The temporary folder ----------------------------------------------------

std::string Choose(const char* tmpdir, const std::string& base) {
  // Returns the chosen folder, or "<refused N>" with the last error N, so each expectation
  // compares one string.
  char buf[MAX_PATH];
  DWORD n = PlatformChooseTempFolder(tmpdir, base.c_str(), buf, sizeof buf);
  if (n == 0) return "<refused " + std::to_string(GetLastError()) + ">";
  // The returned count leaves out the NUL, so it stays below the buffer's size.
  EXPECT_LT(n, sizeof buf);
  return std::string(buf, n);
}

// TMPDIR is taken only when it names a folder owned by us that no other account can write.
// Otherwise the result is base/kivo-<euid>/.
TEST(TempFolder, TakesTmpdirOnlyWhenItIsPrivateToUs) {
  const std::string dir = FreshDir();
  const std::string base = dir + "/base";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  const std::string priv = base + "/kivo-" + std::to_string(geteuid()) + "/";
  const struct {
    const char* name;
    mode_t mode;     // 0: no such folder
    bool accepted;
  } cases[] = {
      {"own0700", 0700, true},   {"own0755", 0755, true},    {"group-writable", 0770, false},
      {"other-writable", 0703, false}, {"sticky-shared", 01777, false}, {"missing", 0, false},
  };
  for (const auto& c : cases) {
    const std::string tmpdir = dir + "/" + c.name;
    if (c.mode) {
      // mkdir with 0700 and then chmod sets the exact mode, including the sticky bit, whatever the
      // umask.
      ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
      ASSERT_EQ(chmod(tmpdir.c_str(), c.mode), 0);
    }
    // An accepted TMPDIR comes back with one trailing slash.
    EXPECT_EQ(Choose(tmpdir.c_str(), base), c.accepted ? tmpdir + "/" : priv) << c.name;
  }
  kivotest::WriteFile(dir + "/plainfile", "x");
  // A plain file, a relative path and a null TMPDIR all fall back to the private folder.
  EXPECT_EQ(Choose((dir + "/plainfile").c_str(), base), priv);
  EXPECT_EQ(Choose("relative/tmp", base), priv);
  EXPECT_EQ(Choose(nullptr, base), priv);
  // Several trailing slashes collapse to one.
  EXPECT_EQ(Choose((dir + "/own0700///").c_str(), base), dir + "/own0700/");
}

TEST(TempFolder, TmpdirOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const std::string dir = FreshDir();
  const std::string base = dir + "/base";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  const std::string theirs = dir + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  // A folder that is private but owned by 65534 is not ours, so root falls back to kivo-0 under
  // base.
  EXPECT_EQ(Choose(theirs.c_str(), base), base + "/kivo-0/");
}

TEST(TempFolder, AnUnprivilegedAccountGetsItsOwnPrivateFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  const std::string dir = FreshDir();
  const std::string base = dir + "/base";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  // 01777 lets the unprivileged child create its own folder under base.
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  const std::string rootOwned = dir + "/roots";  // 0700, owned by root
  ASSERT_EQ(mkdir(rootOwned.c_str(), 0700), 0);
  // The test folder is private to root; let the other account pass through.
  struct stat top;
  ASSERT_EQ(stat(kivotest::TestDir().c_str(), &top), 0);
  // 0711 lets the child pass through the root-only test folder.
  ASSERT_EQ(chmod(kivotest::TestDir().c_str(), 0711), 0);
  int code = kivotest::RunInChild([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    char buf[MAX_PATH];
    DWORD n = PlatformChooseTempFolder(rootOwned.c_str(), base.c_str(), buf, sizeof buf);
    if (n == 0) return 11;
    // The root-owned TMPDIR is refused, so the child gets its own folder named by uid 65534.
    if (std::string(buf) != base + "/kivo-65534/") return 12;
    struct stat st;
    if (lstat((base + "/kivo-65534").c_str(), &st) != 0) return 13;
    // The folder was created for the child: owned by it, with mode 0700.
    if (st.st_uid != 65534 || (st.st_mode & 07777) != 0700) return 14;
    return 0;
  });
  // Restores the saved mode before checking the child's code.
  chmod(kivotest::TestDir().c_str(), top.st_mode & 07777);
  EXPECT_EQ(code, 0);
}

TEST(TempFolder, ThePrivateFolderIsCheckedBeforeUse) {
  const std::string uid = std::to_string(geteuid());
  {
    // Made 0700 whatever the umask.
    Umask mask(0);
    const std::string base = FreshDir("made");
    EXPECT_EQ(Choose(nullptr, base), base + "/kivo-" + uid + "/");
    EXPECT_EQ(ModeOf(base + "/kivo-" + uid), 0700u);
  }
  {
    // A file in the way.
    const std::string base = FreshDir("file");
    kivotest::WriteFile(base + "/kivo-" + uid, "x");
    // A file named like the private folder is refused with last error 5.
    EXPECT_EQ(Choose(nullptr, base), "<refused 5>");
  }
  {
    // A link in the way, even to a good folder of ours.
    const std::string base = FreshDir("link");
    ASSERT_EQ(mkdir((base + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/kivo-" + uid).c_str()), 0);
    // A link is refused even when it points to a good folder of ours.
    EXPECT_EQ(Choose(nullptr, base), "<refused 5>");
  }
  {
    // A folder others may enter.
    const std::string base = FreshDir("open");
    ASSERT_EQ(mkdir((base + "/kivo-" + uid).c_str(), 0700), 0);
    // 0750 is refused here, though a 0755 TMPDIR is accepted: the private folder must admit no one
    // else.
    ASSERT_EQ(chmod((base + "/kivo-" + uid).c_str(), 0750), 0);
    EXPECT_EQ(Choose(nullptr, base), "<refused 5>");
  }
  if (geteuid() == 0) {
    // A folder of another account.
    const std::string base = FreshDir("foreign");
    // As root, kivo-0 is handed to 65534, so it exists but is not ours.
    ASSERT_EQ(mkdir((base + "/kivo-0").c_str(), 0700), 0);
    ASSERT_EQ(chown((base + "/kivo-0").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Choose(nullptr, base), "<refused 5>");
  }
}

TEST(TempFolder, GetTempPathFollowsTmpdirAndTheSizeRules) {
  const std::string tmpdir = getenv("TMPDIR");
  const std::string expected = tmpdir + "/";
  char buf[MAX_PATH];
  // On success the count leaves out the NUL: TMPDIR plus a slash.
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), expected.size());
  EXPECT_EQ(std::string(buf), expected);
  memset(buf, 'Z', sizeof buf);
  // A buffer exactly as long as the text has no room for the NUL. The call returns the size needed
  // with the NUL and leaves buf untouched.
  EXPECT_EQ(GetTempPathA(static_cast<DWORD>(expected.size()), buf), expected.size() + 1);
  EXPECT_EQ(buf[0], 'Z');
}

// ---- Streams --------------------------------------------------------------------

TEST(Streams, AWriterHoldsTheFileUntilClosed) {
  const std::string path = FreshDir() + "/out.txt";
  kivotest::WriteFile(path, "previous content");
  FILE* f = PlatformOpenStream(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Truncation happens only after the lock is held, so a holder's data is never cut first.
  EXPECT_EQ(kivotest::ReadFile(path), "");  // truncated once the lock was had
  fputs("new", f);
  fflush(f);
  // While the writing stream is open, an open that grants no sharing fails with
  // ERROR_SHARING_VIOLATION.
  EXPECT_EQ(Open(path, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(fclose(f), 0);
  HANDLE h = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(kivotest::ReadFile(path), "new");

  // Readers hold nothing.
  FILE* r = PlatformOpenStream(path.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  // A reading stream holds no lock, so a share-0 open still succeeds.
  h = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  fclose(r);
}

TEST(Streams, AppendReadAndExclusiveModes) {
  const std::string dir = FreshDir();
  const std::string path = dir + "/a.txt";
  FILE* a = PlatformOpenStream(path.c_str(), "ab");
  ASSERT_NE(a, nullptr);
  fputs("one\n", a);
  // The flush puts "one" in the file before b opens; otherwise a's buffer would write it after b's
  // "two".
  fflush(a);
  FILE* b = PlatformOpenStream(path.c_str(), "a");
  ASSERT_NE(b, nullptr);
  fputs("two\n", b);
  // Closing b flushes "two" before a writes "three", which still lands at the end.
  ASSERT_EQ(fclose(b), 0);
  fputs("three\n", a);
  ASSERT_EQ(fclose(a), 0);
  EXPECT_EQ(kivotest::ReadFile(path), "one\ntwo\nthree\n");

  FILE* rw = PlatformOpenStream(path.c_str(), "r+b");
  ASSERT_NE(rw, nullptr);
  char buf[8] = {};
  ASSERT_EQ(fread(buf, 1, 3, rw), 3u);
  EXPECT_STREQ(buf, "one");
  fclose(rw);

  // "wxb" creates only a new file; an existing one fails with ERROR_FILE_EXISTS.
  EXPECT_EQ(PlatformOpenStream(path.c_str(), "wxb"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(PlatformOpenStream((dir + "/missing").c_str(), "rb"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder and the unknown mode "q" are refused; no last error is checked for them, and the file
  // stays unchanged.
  EXPECT_EQ(PlatformOpenStream(dir.c_str(), "rb"), nullptr);
  EXPECT_EQ(PlatformOpenStream(path.c_str(), "q"), nullptr);
  EXPECT_EQ(kivotest::ReadFile(path), "one\ntwo\nthree\n");
}

TEST(Streams, SharedAndNoFollowOptions) {
  Umask mask(077);
  const std::string dir = FreshDir();
  FILE* f = PlatformOpenStreamEx((dir + "/s.log").c_str(), "ab", PLATFORM_OPEN_SHARED);
  ASSERT_NE(f, nullptr);
  fclose(f);
  // PLATFORM_OPEN_SHARED gives 0664 despite umask 077, like the shared file security.
  EXPECT_EQ(ModeOf(dir + "/s.log"), 0664u);
  kivotest::WriteFile(dir + "/target", "keep");
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(PlatformOpenStreamEx((dir + "/link").c_str(), "wb", PLATFORM_OPEN_NOFOLLOW), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  // PLATFORM_OPEN_SHARED refuses the link as well, and the target keeps its content.
  EXPECT_EQ(PlatformOpenStreamEx((dir + "/link").c_str(), "ab", PLATFORM_OPEN_SHARED), nullptr);
  EXPECT_EQ(kivotest::ReadFile(dir + "/target"), "keep");
  // Without the option a link is an ordinary way to a file.
  f = PlatformOpenStream((dir + "/link").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST(CreateExclusive, MakesANewPrivateFileOrNothing) {
  Umask mask(0);
  const std::string dir = FreshDir();
  FILE* f = PlatformCreateExclusive((dir + "/new.tmp").c_str());
  ASSERT_NE(f, nullptr);
  // Mode 0600 even under umask 0.
  EXPECT_EQ(ModeOf(dir + "/new.tmp"), 0600u);
  // Held like any writer until closed.
  EXPECT_EQ(Open(dir + "/new.tmp", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  fputs("data", f);
  ASSERT_EQ(fclose(f), 0);
  EXPECT_EQ(kivotest::ReadFile(dir + "/new.tmp"), "data");

  // Any name that is taken, also by a dangling link, is refused untouched.
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/planted.tmp").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/folder.tmp").c_str(), 0700), 0);
  // A name taken by a file, a dangling link or a folder fails with ERROR_FILE_EXISTS and stays
  // untouched.
  for (const char* name : {"/new.tmp", "/planted.tmp", "/folder.tmp"}) {
    EXPECT_EQ(PlatformCreateExclusive((dir + name).c_str()), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << name;
  }
  EXPECT_EQ(kivotest::ReadFile(dir + "/new.tmp"), "data");
  // The dangling link was not followed into a new file.
  EXPECT_FALSE(PathExists(dir + "/elsewhere"));
  EXPECT_EQ(PlatformCreateExclusive((dir + "/none/x.tmp").c_str()), nullptr);
  // A missing parent folder gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
