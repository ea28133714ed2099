// The text log's own watched lock running out its full 30 seconds: a line
// logged while another thread holds the lock is reported and still written,
// straight to the file, without waiting for the lock a second time and
// without touching the queue.
#include <gtest/gtest.h>

#include <thread>

#include "fileutil.h"
#include "log.h"
#include "logcapture.h"
#include "sync.h"

namespace {

TEST(LogPrintf, LockTimeOutInQueuedModeAppendsTheLineDirectly) {
  const logtest::Logged logged = logtest::RunLogged([] {
    LogSetFlags(LOG_FLAG_QUEUED);
    LogPrintf("queued before");
    CRITICAL_SECTION* lock = LogGetLock();
    if (!lock) return 10;
    int32_t held = 0, release = 0;
    bool heldToTheEnd = false;
    std::thread holder([&] {
      if (!LockEnter(lock, 1000, "holder.cpp", 42)) return;
      __atomic_store_n(&held, 1, __ATOMIC_RELEASE);
      heldToTheEnd = WaitForFlag(&release, 1, 120000);
      LockLeave(lock, "holder.cpp", 43);
    });
    if (!WaitForFlag(&held, 1, 10000)) return 11;
    LogPrintf("late line");
    __atomic_store_n(&release, 1, __ATOMIC_RELEASE);
    holder.join();
    if (!heldToTheEnd) return 12;
    LogDrainQueue();
    return 0;
  });
  ASSERT_EQ(logged.exitCode, 0);
  ASSERT_EQ(logged.messages.size(), 4u) << logged.file;
  EXPECT_EQ(logged.messages[0],
            "warning: forced to wait more than 30 seconds in module .\\log, l.280");
  EXPECT_TRUE(logged.messages[1].starts_with(
      "warning: mutex was acquired in module holder.cpp, l.42, "))
      << logged.messages[1];
  EXPECT_EQ(logged.messages[2], "late line");
  EXPECT_EQ(logged.messages[3], "queued before");
}

}  // namespace
