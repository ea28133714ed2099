// Tests of threads, privileges, the shared file attributes and the watched
// locks. The lock warnings go to the text log, so those cases run in a child
// with a log of its own and read the log back; time-outs are short (the
// time-out is the caller's parameter), except the one that must show 1999
// ms as "1 seconds".
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/capability.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "datetime.h"
#include "fileutil.h"
#include "log.h"
#include "logcapture.h"
#include "testsupport.h"
#include "winerror.h"
#include "winhandle.h"
#include "winsecurity.h"

using logtest::Logged;
using logtest::RunLogged;

namespace {

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

struct Job {
  int32_t go = 0;
  int32_t seen = 0;
};

DWORD WaitForGo(void* argument) {
  Job* job = static_cast<Job*>(argument);
  __atomic_store_n(&job->seen, 1, __ATOMIC_RELEASE);
  WaitForFlag(&job->go, 1, 60000);
  return 7;
}

TEST(Thread, StartWaitAndExitCode) {
  Job job;
  DWORD id = 0;
  HANDLE thread = ThreadStart(WaitForGo, &job, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForFlag(&job.seen, 1, 10000), 1);  // it runs at once
  EXPECT_EQ(ThreadWait(thread, 20), 0);            // and on, until told
  __atomic_store_n(&job.go, 1, __ATOMIC_RELEASE);
  EXPECT_EQ(ThreadWait(thread, 10000), 1);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  // An ended thread answers at once, even with a time-out of 0.
  EXPECT_EQ(ThreadWait(thread, 0), 1);
  CloseHandle(thread);
  EXPECT_EQ(ThreadWait(nullptr, 1000), 0);
}

TEST(Thread, TerminateIsRefusedAndTheThreadRunsOn) {
  Job job;
  HANDLE thread = ThreadStart(WaitForGo, &job, nullptr);
  ASSERT_NE(thread, nullptr);
  SetLastError(0);
  EXPECT_EQ(ThreadTerminate(thread), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ThreadWait(thread, 20), 0);
  __atomic_store_n(&job.go, 1, __ATOMIC_RELEASE);
  EXPECT_EQ(ThreadWait(thread, 10000), 1);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);  // its own result, not the 0 of a termination
  CloseHandle(thread);
}

// ---------------------------------------------------------------------------
// Privileges and shared file security
// ---------------------------------------------------------------------------

bool BootInSet(cap_flag_t set) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t value = CAP_CLEAR;
  cap_get_flag(caps, CAP_SYS_BOOT, set, &value);
  cap_free(caps);
  return value == CAP_SET;
}

TEST(SysSetPrivilege, UnknownNameGivesZero) {
  EXPECT_EQ(SysSetPrivilege("SeNoSuchPrivilege", 1), 0);
}

TEST(SysSetPrivilege, PrivilegeNotHeldGivesZero) {
  const int rc = kivotest::RunInChild([] {
    cap_t caps = cap_get_proc();
    cap_value_t boot = CAP_SYS_BOOT;
    cap_set_flag(caps, CAP_PERMITTED, 1, &boot, CAP_CLEAR);
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &boot, CAP_CLEAR);
    const int set = cap_set_proc(caps);
    cap_free(caps);
    if (set != 0) return 10;
    if (SysSetPrivilege(SE_SHUTDOWN_NAME, 1) != 0) return 11;
    return BootInSet(CAP_EFFECTIVE) ? 12 : 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysSetPrivilege, HeldPrivilegeIsSwitched) {
  if (!BootInSet(CAP_PERMITTED)) GTEST_SKIP() << "the shutdown privilege is not held here";
  const int rc = kivotest::RunInChild([] {
    if (SysSetPrivilege(SE_SHUTDOWN_NAME, 0) != 1 || BootInSet(CAP_EFFECTIVE)) return 10;
    if (SysSetPrivilege(SE_SHUTDOWN_NAME, 1) != 1 || !BootInSet(CAP_EFFECTIVE)) return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SysGetSharedFileAttributes, FirstCallDecidesForGood) {
  for (int first : {0, 1}) {
    const int rc = kivotest::RunInChild([first] {
      SECURITY_ATTRIBUTES* a = SysGetSharedFileAttributes(first);
      SECURITY_ATTRIBUTES* b = SysGetSharedFileAttributes(!first);
      if (!a || a != b) return 10;
      if (a->bInheritHandle != first) return 11;
      if (a->nLength != sizeof(SECURITY_ATTRIBUTES)) return 12;
      return a->lpSecurityDescriptor == PlatformSharedFileSecurity() ? 0 : 13;
    });
    EXPECT_EQ(rc, 0) << first;
  }
}

// ---------------------------------------------------------------------------
// Watched locks
// ---------------------------------------------------------------------------

// A thread that enters a lock through LockEnter as "holder.cpp" line 42 and
// keeps it until released.
class Holder {
 public:
  explicit Holder(CRITICAL_SECTION* lock, std::function<void()> whileHeld = {})
      : thread_([this, lock, whileHeld] {
          entered_ = LockEnter(lock, 10000, "holder.cpp", 42);
          if (whileHeld) whileHeld();
          __atomic_store_n(&ready_, 1, __ATOMIC_RELEASE);
          // Long enough that a waiter stuck on the lock would show.
          stillHeldWhenReleased_ = WaitForFlag(&release_, 1, 60000);
          if (entered_) LockLeave(lock, "holder.cpp", 43);
          while (extraLeaves_-- > 0) LockLeave(lock, "holder.cpp", 44);
        }) {
    WaitForFlag(&ready_, 1, 60000);
  }
  ~Holder() { Release(); }
  // Lets the holder leave; true when the release came before its patience
  // ran out.
  bool Release() {
    __atomic_store_n(&release_, 1, __ATOMIC_RELEASE);
    if (thread_.joinable()) thread_.join();
    return stillHeldWhenReleased_;
  }
  int entered() const { return entered_; }
  int extraLeaves_ = 0;

 private:
  int32_t ready_ = 0;
  int32_t release_ = 0;
  int entered_ = 0;
  bool stillHeldWhenReleased_ = false;
  std::thread thread_;
};

TEST(LockEnter, FreeLockIsEnteredAndRecorded) {
  const Logged logged = RunLogged([] {
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    if (LockEnter(&lock, 0, "a.cpp", 1) != 1) return 10;
    LockHolder* holder = LockRecordHolder(&lock, "b.cpp", 2);
    if (holder->lock != &lock || strcmp(holder->module, "b.cpp") != 0 || holder->line != 2) {
      return 11;
    }
    const uint32_t now = static_cast<uint32_t>(TimeNow());
    if (holder->acquired + 1 < now || holder->acquired > now) return 12;
    if (LockLeave(&lock, "a.cpp", 3) != 1) return 13;
    if (holder->acquired != 0) return 14;
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;
}

TEST(LockEnter, LongModuleNameIsCut) {
  const int rc = kivotest::RunInChild([] {
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    const std::string longName(400, 'm');
    LockHolder* holder = LockRecordHolder(&lock, longName.c_str(), 9);
    return strlen(holder->module) == 259 ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LockLeave, UnusedLockWarnsAndStaysHeld) {
  const Logged logged = RunLogged([] {
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);  // held, but never through LockEnter
    if (LockLeave(&lock, "leaver.cpp", 12) != 0) return 10;
    bool stillHeld = false;
    std::thread other([&] {
      stillHeld = !TryEnterCriticalSection(&lock);
      if (!stillHeld) LeaveCriticalSection(&lock);
    });
    other.join();
    return stillHeld ? 0 : 11;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.wellFormed);
  EXPECT_EQ(logged.messages,
            std::vector<std::string>{"warning: trying to leave unused mutex in module leaver.cpp, l.12"});
}

TEST(LockEnter, TimeOutNamesWaiterAndHolder) {
  struct Case {
    uint32_t timeoutMs;
    const char* seconds;
  } cases[] = {{0, "0"}, {1999, "1"}};
  for (const Case& c : cases) {
    const Logged logged = RunLogged([&] {
      CRITICAL_SECTION lock;
      InitializeCriticalSection(&lock);
      Holder holder(&lock);
      if (!holder.entered()) return 10;
      if (LockEnter(&lock, c.timeoutMs, "waiter.cpp", 7) != 0) return 11;
      return holder.Release() ? 0 : 12;
    });
    ASSERT_EQ(logged.exitCode, 0) << c.timeoutMs;
    ASSERT_EQ(logged.messages.size(), 2u) << logged.file;
    EXPECT_EQ(logged.messages[0], std::string("warning: forced to wait more than ") + c.seconds +
                                      " seconds in module waiter.cpp, l.7");
    EXPECT_TRUE(std::regex_match(
        logged.messages[1],
        std::regex("warning: mutex was acquired in module holder\\.cpp, l\\.42, [0-3] seconds ago")))
        << logged.messages[1];
  }
}

// A waiter polls for the whole of its time-out: a lock the holder leaves
// within it is entered without a word, one held past it is given up no
// sooner than the time-out and soon after it.
TEST(LockEnter, WaitsForItsTimeOut) {
  struct Case {
    uint32_t timeoutMs;
    int releaseAfterMs;  // -1: held until the waiter gave up
    int entered;
    size_t messages;
  } cases[] = {{20000, 300, 1, 0}, {700, -1, 0, 2}};
  for (const Case& c : cases) {
    const Logged logged = RunLogged([&] {
      CRITICAL_SECTION lock;
      InitializeCriticalSection(&lock);
      Holder holder(&lock);
      if (!holder.entered()) return 10;
      std::thread releaser;
      if (c.releaseAfterMs >= 0)
        releaser = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
          holder.Release();
        });
      const auto start = std::chrono::steady_clock::now();
      const int entered = LockEnter(&lock, c.timeoutMs, "waiter.cpp", 7);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      if (entered) LockLeave(&lock, "waiter.cpp", 8);
      if (releaser.joinable()) releaser.join();
      if (entered != c.entered) return 11;
      const int lowest = c.entered ? c.releaseAfterMs : static_cast<int>(c.timeoutMs);
      if (waited < lowest) return 12;
      // One giving up holds on no longer than its time-out and a few polls.
      if (waited > (c.entered ? 15000 : static_cast<int>(c.timeoutMs) + 2000)) return 13;
      // Given up while the holder still had it.
      if (!c.entered && !holder.Release()) return 14;
      return 0;
    });
    EXPECT_EQ(logged.exitCode, 0) << c.timeoutMs;
    EXPECT_EQ(logged.messages.size(), c.messages) << logged.file;
  }
}

TEST(LockEnter, TimeOutReportsTheHoldersAge) {
  // The holder's time is moved while it holds the lock: 35 seconds back, or
  // ahead as after the clock was set back.
  struct Case {
    int32_t shift;
    const char* pattern;
  } cases[] = {
      {-35, "warning: mutex was acquired in module holder\\.cpp, l\\.42, 3[5-7] seconds ago"},
      {100, "warning: mutex was last acquired in module holder\\.cpp, l\\.42, (98|99|100) seconds later"},
  };
  for (const Case& c : cases) {
    const Logged logged = RunLogged([&] {
      CRITICAL_SECTION lock;
      InitializeCriticalSection(&lock);
      Holder holder(&lock, [&] {
        LockHolder* record = LockRecordHolder(&lock, "holder.cpp", 42);
        record->acquired = static_cast<uint32_t>(TimeNow() + c.shift);
      });
      if (LockEnter(&lock, 0, "waiter.cpp", 8) != 0) return 11;
      return holder.Release() ? 0 : 12;
    });
    ASSERT_EQ(logged.exitCode, 0);
    ASSERT_EQ(logged.messages.size(), 2u) << logged.file;
    EXPECT_EQ(logged.messages[0],
              "warning: forced to wait more than 0 seconds in module waiter.cpp, l.8");
    EXPECT_TRUE(std::regex_match(logged.messages[1], std::regex(c.pattern))) << logged.messages[1];
  }
}

TEST(LockEnter, HolderWithoutRecordOrTime) {
  // A lock held without LockEnter has no record; a nested leave clears the
  // time of the record while the outer level still holds the lock. Neither
  // may be reported as a holder, least of all as one of 1970.
  enum Kind { kNoRecord, kNestedLeave };
  for (Kind kind : {kNoRecord, kNestedLeave}) {
    const Logged logged = RunLogged([&] {
      CRITICAL_SECTION lock;
      InitializeCriticalSection(&lock);
      int32_t ready = 0, release = 0;
      std::thread holder([&] {
        if (kind == kNoRecord) {
          EnterCriticalSection(&lock);
        } else {
          LockEnter(&lock, 0, "outer.cpp", 1);
          LockEnter(&lock, 0, "inner.cpp", 2);
          LockLeave(&lock, "inner.cpp", 3);
        }
        __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
        WaitForFlag(&release, 1, 60000);
        LeaveCriticalSection(&lock);
      });
      WaitForFlag(&ready, 1, 60000);
      const int entered = LockEnter(&lock, 0, "waiter.cpp", 9);
      __atomic_store_n(&release, 1, __ATOMIC_RELEASE);
      holder.join();
      return entered == 0 ? 0 : 10;
    });
    ASSERT_EQ(logged.exitCode, 0) << kind;
    EXPECT_EQ(logged.messages,
              (std::vector<std::string>{
                  "warning: forced to wait more than 0 seconds in module waiter.cpp, l.9",
                  "warning: no known information about mutex"}))
        << kind;
  }
}

TEST(LockEnter, NestedEnterUpdatesTheHolder) {
  const Logged logged = RunLogged([] {
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    if (LockEnter(&lock, 0, "outer.cpp", 1) != 1) return 10;
    if (LockEnter(&lock, 0, "inner.cpp", 2) != 1) return 11;  // at once, same thread
    auto tryFromOtherThread = [&] {
      int entered = -1;
      std::thread other([&] {
        entered = LockEnter(&lock, 0, "other.cpp", 5);
        if (entered) LockLeave(&lock, "other.cpp", 6);
      });
      other.join();
      return entered;
    };
    if (tryFromOtherThread() != 0) return 12;  // reports inner.cpp
    LockLeave(&lock, "inner.cpp", 3);
    if (tryFromOtherThread() != 0) return 13;  // the outer level still holds it
    LockLeave(&lock, "outer.cpp", 4);
    return tryFromOtherThread() == 1 ? 0 : 14;
  });
  ASSERT_EQ(logged.exitCode, 0);
  ASSERT_EQ(logged.messages.size(), 4u) << logged.file;
  EXPECT_TRUE(std::regex_match(
      logged.messages[1],
      std::regex("warning: mutex was acquired in module inner\\.cpp, l\\.2, [0-3] seconds ago")))
      << logged.messages[1];
  EXPECT_EQ(logged.messages[3], "warning: no known information about mutex");
}

TEST(LockEnter, TimeOutOfTheLogsOwnLockIsReportedWithoutWaitingForIt) {
  const Logged logged = RunLogged([] {
    LogPrintf("set up");
    CRITICAL_SECTION* logLock = LogGetLock();
    if (!logLock) return 10;
    Holder holder(logLock);
    if (!holder.entered()) return 11;
    if (LockEnter(logLock, 50, "waiter.cpp", 7) != 0) return 12;
    // Reported while the holder still has the lock.
    if (!holder.Release()) return 13;
    LogPrintf("after");
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  ASSERT_EQ(logged.messages.size(), 4u) << logged.file;
  EXPECT_EQ(logged.messages[0], "set up");
  EXPECT_EQ(logged.messages[1],
            "warning: forced to wait more than 0 seconds in module waiter.cpp, l.7");
  EXPECT_TRUE(std::regex_match(
      logged.messages[2],
      std::regex("warning: mutex was acquired in module holder\\.cpp, l\\.42, [0-3] seconds ago")));
  EXPECT_EQ(logged.messages[3], "after");
}

}  // namespace
