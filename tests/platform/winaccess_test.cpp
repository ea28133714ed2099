// Access checks of files against the thread's own token: the rights root
// has through its capabilities, those of an ordinary account by owner,
// group and others, deleting in plain and sticky folders, and the buffer
// rules of the security calls.
#include "winaccess.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "otheraccount.h"
#include "testsupport.h"
#include "winerror.h"

using kivotest::FreshDir;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

const GENERIC_MAPPING kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                      FILE_ALL_ACCESS};

// The check as the system's callers make it; -1 when it could not be made.
int Granted(const std::string& path, DWORD desired) {
  DWORD needed = 0;
  if (GetFileSecurityA(path.c_str(), 7, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return -1;
  }
  std::string descriptor(needed, '\0');
  if (!GetFileSecurityA(path.c_str(), 7, descriptor.data(), needed, &needed)) return -1;
  HANDLE token = nullptr;
  if (!ImpersonateSelf(SecurityImpersonation) ||
      !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
    return -1;
  }
  MapGenericMask(&desired, &kFileMapping);
  PRIVILEGE_SET privileges;
  DWORD length = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  const BOOL ok = AccessCheck(descriptor.data(), token, desired, &kFileMapping, &privileges,
                              &length, &granted, &status);
  CloseHandle(token);
  RevertToSelf();
  if (!ok) return -1;
  EXPECT_EQ(granted, status ? desired : 0u);
  return status ? 1 : 0;
}

// Files with owner root in a folder of their own.
struct Files {
  std::string dir, secret, shared, program, sticky, stickyFile;
  Files() {
    dir = FreshDir();
    chmod(dir.c_str(), 0755);
    secret = dir + "/secret";      // 0600
    shared = dir + "/shared";      // 0644
    program = dir + "/program";    // 0755
    WriteFile(secret, "s");
    WriteFile(shared, "s");
    WriteFile(program, "#!/bin/sh\n");
    chmod(secret.c_str(), 0600);
    chmod(shared.c_str(), 0644);
    chmod(program.c_str(), 0755);
    // A sticky folder everybody may write, holding a file of root's that
    // everybody may write.
    sticky = dir + "/sticky";
    mkdir(sticky.c_str(), 01777);
    chmod(sticky.c_str(), 01777);
    stickyFile = sticky + "/file";
    WriteFile(stickyFile, "s");
    chmod(stickyFile.c_str(), 0666);
  }
};

using processtest::OpenTestDirToOthers;

TEST(AccessCheck, RootReadsAndWritesAllButRunsOnlyPrograms) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Files f;
  EXPECT_EQ(Granted(f.secret, GENERIC_READ | GENERIC_WRITE), 1);
  EXPECT_EQ(Granted(f.secret, FILE_ALL_ACCESS & ~FILE_EXECUTE), 1);
  EXPECT_EQ(Granted(f.secret, GENERIC_EXECUTE), 0);
  EXPECT_EQ(Granted(f.program, GENERIC_EXECUTE), 1);
  EXPECT_EQ(Granted(f.dir, GENERIC_ALL), 1);
}

TEST(AccessCheck, AnotherAccountByOwnerGroupAndOthers) {
  Files f;
  OpenTestDirToOthers open;
  // The group's bits decide for a member, the others' bits for the rest.
  const std::string groupFile = f.dir + "/group";
  WriteFile(groupFile, "g");
  chown(groupFile.c_str(), 0, 4242);
  chmod(groupFile.c_str(), 0660);
  const std::string ownFile = f.dir + "/own";
  WriteFile(ownFile, "o");
  chown(ownFile.c_str(), 65534, 65534);
  chmod(ownFile.c_str(), 0400);
  const int rc = RunInChild([&] {
    const gid_t groups[] = {4242};
    if (setgroups(1, groups) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      return 2;
    }
    struct Case {
      std::string path;
      DWORD desired;
      int granted;
    };
    const Case kCases[] = {
        {f.secret, GENERIC_READ, 0},
        {f.secret, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 1},
        {f.shared, GENERIC_READ, 1},
        {f.shared, GENERIC_WRITE, 0},
        {f.shared, FILE_APPEND_DATA, 0},
        {f.shared, WRITE_DAC, 0},
        {f.shared, DELETE, 0},             // the folder is root's 0755
        {f.program, GENERIC_READ | GENERIC_EXECUTE, 1},
        {groupFile, GENERIC_READ | GENERIC_WRITE, 1},
        {groupFile, GENERIC_EXECUTE, 0},
        // The owner's class is taken even when it grants less than others.
        {ownFile, GENERIC_READ, 1},
        {ownFile, GENERIC_WRITE, 0},
        {ownFile, WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES, 1},
        // Past a sticky folder only the owner of the file or folder deletes.
        {f.stickyFile, GENERIC_READ | GENERIC_WRITE, 1},
        {f.stickyFile, DELETE, 0},
        {f.sticky, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | FILE_DELETE_CHILD, 1},
    };
    int n = 0;
    for (const Case& c : kCases) {
      ++n;
      if (Granted(c.path, c.desired) != c.granted) return 10 + n;
    }
    // A file of one's own in the sticky folder may be deleted.
    const std::string mine = f.sticky + "/mine";
    FILE* file = fopen(mine.c_str(), "w");
    if (!file) return 3;
    fclose(file);
    return Granted(mine, DELETE) == 1 ? 0 : 9;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AccessCheck, CallsAndTheirBuffers) {
  Files f;
  DWORD needed = 0;
  EXPECT_FALSE(GetFileSecurityA((f.dir + "/missing").c_str(), 7, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetFileSecurityA((f.dir + "/no/file").c_str(), 7, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(GetFileSecurityA(f.shared.c_str(), 0x10, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  ASSERT_TRUE(GetFileSecurityA(f.shared.c_str(), 7, nullptr, 0, &needed) == FALSE);
  std::string descriptor(needed, '\0');
  ASSERT_TRUE(GetFileSecurityA(f.shared.c_str(), 7, descriptor.data(), needed, &needed));
  DWORD length = 0, granted = 7;
  BOOL status = TRUE;
  EXPECT_FALSE(AccessCheck(descriptor.data(), token, FILE_READ_DATA, &kFileMapping, nullptr,
                           &length, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(PRIVILEGE_SET));
  PRIVILEGE_SET privileges;
  EXPECT_FALSE(AccessCheck(descriptor.data(), token, GENERIC_READ, &kFileMapping, &privileges,
                           &length, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // generic rights not mapped
  std::string notOurs(needed, 'x');
  EXPECT_FALSE(AccessCheck(notOurs.data(), token, FILE_READ_DATA, &kFileMapping, &privileges,
                           &length, &granted, &status));
  CloseHandle(token);
  RevertToSelf();
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
}

}  // namespace
