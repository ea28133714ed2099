// Threads (start, wait, exit code, idle priority, no termination) and
// recursive critical sections with try-enter.
#include "winsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sched.h>
#include <thread>

#include "testsupport.h"
#include "winerror.h"
#include "winfile.h"
#include "wintime.h"

namespace {

// Shared by a test and its thread: open holds the thread back, and the other fields record what
// the thread saw of itself, namely its id, its scheduling policy and that it ran to the end.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<DWORD> tidSeen{0};
  std::atomic<int> policySeen{-1};
  std::atomic<bool> finished{false};
};

// Thread body: it records its id at once, polls the gate every millisecond, then reads its own
// policy (sched_getscheduler(0) asks about the calling thread) and returns 42 as its exit code.
DWORD WaitAtGate(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->tidSeen = GetCurrentThreadId();
  while (!g->open) Sleep(1);
  g->policySeen = sched_getscheduler(0);
  g->finished = true;
  return 42;
}

TEST(Threads, WaitAndExitCode) {
  Gate gate;
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The gate is still shut, so both a zero and a 30 ms wait time out.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  // The id the thread saw for itself is the one CreateThread handed back.
  EXPECT_EQ(gate.tidSeen.load(), tid);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Threads, IdlePriorityIsSchedIdle) {
  Gate gate;
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &tid);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_IDLE));
  // The thread id doubles as the kernel thread id that sched_getscheduler accepts.
  EXPECT_EQ(sched_getscheduler(static_cast<pid_t>(tid)), SCHED_IDLE);
  // A priority of 2 is refused with ERROR_NOT_SUPPORTED.
  EXPECT_FALSE(SetThreadPriority(h, 2));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  gate.open = true;
  WaitForSingleObject(h, INFINITE);
  EXPECT_EQ(gate.policySeen.load(), SCHED_IDLE);  // as the thread itself saw it
  // Once the thread has ended, setting a priority still succeeds.
  EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));  // ended: nothing left to change
  CloseHandle(h);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // the caller is untouched
}

TEST(Threads, TerminationIsRefusedAndTheThreadRunsOn) {
  Gate gate;
  HANDLE h = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(h, nullptr);
  // The refusal leaves the thread running: it still reports STILL_ACTIVE and later returns 42 as
  // usual.
  EXPECT_FALSE(TerminateThread(h, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(h);
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
  Gate gate;
  HANDLE h = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  gate.open = true;
  // Polls for up to about five seconds, since no handle is left to wait on.
  for (int i = 0; i < 5000 && !gate.finished; ++i) Sleep(1);
  EXPECT_TRUE(gate.finished);
}

TEST(Threads, BadArguments) {
  Gate gate;
  // Creation flag 4 is rejected with ERROR_INVALID_PARAMETER rather than ignored.
  EXPECT_EQ(CreateThread(nullptr, 0, WaitAtGate, &gate, 4 /* suspended */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &gate, 0, nullptr), nullptr);
  DWORD code;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A file is not a thread, and cannot be waited for.
  HANDLE f = GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_FALSE(GetExitCodeThread(f, &code));
  // The standard error handle is a valid handle of another kind, so the wait fails with
  // WAIT_FAILED rather than timing out.
  EXPECT_EQ(WaitForSingleObject(f, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CriticalSection, RecursiveWithTryEnter) {
  // In a malloc'ed record, as the shared library keeps its locks.
  auto* cs = static_cast<CRITICAL_SECTION*>(calloc(1, sizeof(CRITICAL_SECTION)));
  InitializeCriticalSection(cs);
  EnterCriticalSection(cs);
  // The lock is now held twice by this thread, so it takes two leaves to release it.
  EXPECT_TRUE(TryEnterCriticalSection(cs));  // the holder enters again at once
  // Probes the lock from a fresh thread, leaving at once if it got in, so each probe leaves the
  // lock as it found it.
  auto tryFromOther = [cs] {
    BOOL got = FALSE;
    std::thread([&] {
      got = TryEnterCriticalSection(cs);
      if (got) LeaveCriticalSection(cs);
    }).join();
    return got;
  };
  EXPECT_FALSE(tryFromOther());
  LeaveCriticalSection(cs);
  EXPECT_FALSE(tryFromOther());  // one level is still held
  LeaveCriticalSection(cs);
  EXPECT_TRUE(tryFromOther());

  // A blocked enter goes on once the holder leaves.
  std::atomic<int> step{0};
  EnterCriticalSection(cs);
  std::thread other([&] {
    step = 1;
    EnterCriticalSection(cs);
    step = 2;
    LeaveCriticalSection(cs);
  });
  while (step == 0) Sleep(1);
  Sleep(20);
  EXPECT_EQ(step.load(), 1);
  LeaveCriticalSection(cs);
  other.join();
  EXPECT_EQ(step.load(), 2);
  // Deleted only after the other thread has joined, so no thread still uses the lock.
  DeleteCriticalSection(cs);
  free(cs);
}

}  // namespace
