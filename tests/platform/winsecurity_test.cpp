// Privileges as capabilities: one in the permitted set can be switched on
// and off, one outside it gives ERROR_NOT_ALL_ASSIGNED; and the descriptor of
// the group-shared files.
#include "winsecurity.h"

#include <gtest/gtest.h>

#include <sys/capability.h>

#include "testsupport.h"
#include "winerror.h"
#include "winfile.h"

namespace {

// Reads the calling process's capabilities and reports whether cap is set in the given set. The
// result of cap_get_flag is not checked; if it fails, v stays CAP_CLEAR and the answer is false.
bool HasCap(cap_value_t cap, cap_flag_t set) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t v = CAP_CLEAR;
  cap_get_flag(caps, cap, set, &v);
  cap_free(caps);
  return v == CAP_SET;
}

// What SysSetPrivilege does: 1 when the adjustment left ERROR_SUCCESS.
int SetShutdownPrivilege(bool enable, DWORD* lastError) {
  // Returns -1, -2 or -3 for whichever step failed. After a successful adjustment, it returns 1 if
  // the last error is ERROR_SUCCESS and 0 otherwise. The last error is saved before CloseHandle,
  // which could otherwise change it.
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return -1;
  TOKEN_PRIVILEGES tp = {};
  tp.PrivilegeCount = 1;
  if (!LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid)) return -2;
  tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  *lastError = GetLastError();
  CloseHandle(token);
  return ok ? (*lastError == ERROR_SUCCESS) : -3;
}

TEST(Privileges, NotPermittedGives1300) {
  int code = kivotest::RunInChild([] {
    // Drop CAP_SYS_BOOT for good, as an unprivileged account is without it.
    cap_t caps = cap_get_proc();
    // The capability is cleared from the effective, permitted and inheritable sets. Once it is out
    // of the permitted set, the process cannot take it back, which is why this runs in a child.
    cap_value_t boot = CAP_SYS_BOOT;
    for (cap_flag_t set : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
      cap_set_flag(caps, set, 1, &boot, CAP_CLEAR);
    }
    if (cap_set_proc(caps) != 0) return 10;
    cap_free(caps);
    DWORD err = 0;
    // Asking for a privilege the process does not hold still succeeds as a call, but it leaves
    // ERROR_NOT_ALL_ASSIGNED (1300) and does not turn the capability on. Disabling it reports the
    // same error.
    if (SetShutdownPrivilege(true, &err) != 0 || err != ERROR_NOT_ALL_ASSIGNED) return 11;
    if (HasCap(CAP_SYS_BOOT, CAP_EFFECTIVE)) return 12;
    if (SetShutdownPrivilege(false, &err) != 0 || err != ERROR_NOT_ALL_ASSIGNED) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Privileges, PermittedIsSwitchedOnAndOff) {
  // Only clearing a capability that is in the permitted set can be switched back on, so without it
  // there is nothing to test.
  if (!HasCap(CAP_SYS_BOOT, CAP_PERMITTED)) GTEST_SKIP() << "CAP_SYS_BOOT is not permitted here";
  int code = kivotest::RunInChild([] {
    cap_t caps = cap_get_proc();
    cap_value_t boot = CAP_SYS_BOOT;
    // Only the effective flag is cleared, so the capability stays permitted and can be enabled
    // again.
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &boot, CAP_CLEAR);
    if (cap_set_proc(caps) != 0) return 10;
    cap_free(caps);
    // err starts at a value other than ERROR_SUCCESS, so a call that never sets it cannot pass the
    // check.
    DWORD err = 99;
    if (SetShutdownPrivilege(true, &err) != 1 || err != ERROR_SUCCESS) return 11;
    if (!HasCap(CAP_SYS_BOOT, CAP_EFFECTIVE)) return 12;
    if (SetShutdownPrivilege(false, &err) != 1) return 13;
    if (HasCap(CAP_SYS_BOOT, CAP_EFFECTIVE)) return 14;
    if (!HasCap(CAP_SYS_BOOT, CAP_PERMITTED)) return 15;  // disabled, not given up
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Privileges, LookupsAndRefusals) {
  LUID a, b;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &a));
  // Names are matched without case, and an empty system name means the local machine just as null
  // does; both lookups give the same LUID.
  ASSERT_TRUE(LookupPrivilegeValueA("", "seshutdownprivilege", &b));
  EXPECT_EQ(a.LowPart, b.LowPart);
  EXPECT_EQ(a.HighPart, b.HighPart);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &b));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  // A named remote system is refused.
  EXPECT_FALSE(LookupPrivilegeValueA("otherhost", "SeShutdownPrivilege", &b));

  HANDLE token;
  // The standard error handle is not a process, so it yields no token.
  EXPECT_FALSE(OpenProcessToken(GetStdHandle(STD_ERROR_HANDLE), TOKEN_QUERY, &token));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp = {1, {{a, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // opened for querying only
  CloseHandle(token);

  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES previous;
  // A buffer for the previous state, given with a null return-length pointer, is refused as a
  // parameter error.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &tp, sizeof previous, &previous, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A LUID that no lookup produced is reported as an unknown privilege.
  TOKEN_PRIVILEGES stray = {1, {{{5, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &stray, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  CloseHandle(token);
  // The current-process pseudo handle can be closed, and the call reports success.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST(SharedFileSecurity, IsOneFixedDescriptor) {
  // The same pointer is returned on every call. noFollow marks the descriptor as not following
  // links, matching the refused link in the registry tests.
  auto* sec = static_cast<const PlatformFileSecurity*>(PlatformSharedFileSecurity());
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(PlatformSharedFileSecurity(), sec);
  EXPECT_EQ(sec->fileMode, 0664u);  // group members append, nobody else writes
  EXPECT_EQ(sec->folderMode, 03775u);  // sticky: members rename or remove only their own
  EXPECT_TRUE(sec->noFollow);
}

}  // namespace
