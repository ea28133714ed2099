// The growable byte buffer: its growth rule, and that a failed growth keeps
// the content and stays failed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "membuf.h"
#include "testsupport.h"

namespace {

// A buffer in a given state, as a long run of appends would have left it.
MemBuf BufferWith(uint32_t used, uint32_t capacity) {
  MemBuf buf;
  MemBufInit(&buf);
  buf.data = static_cast<uint8_t*>(std::malloc(capacity));
  std::memset(buf.data, 0x5A, capacity);
  buf.used = used;
  buf.capacity = capacity;
  return buf;
}

struct GrowthCase {
  uint32_t used, capacity, append, expectedCapacity;
};

TEST(MemBuf, GrowsByAQuarterOfItsContentBetween16KiBAnd1MiB) {
  const GrowthCase cases[] = {
      {100000, 100005, 10, 125010},          // spare 25000
      {8000000, 8000000, 1, 9048577},        // spare capped at 1 MiB
      {1000, 1000, 1, 1000 + 1 + 16384},     // spare raised to 16 KiB
      {500, 600, 100, 600},                  // exactly fills: no growth
  };
  for (const auto& c : cases) {
    MemBuf buf = BufferWith(c.used, c.capacity);
    std::vector<uint8_t> bytes(c.append, 0xC3);
    MemBufAppend(&buf, bytes.data(), c.append);
    EXPECT_EQ(buf.capacity, c.expectedCapacity) << c.used << " + " << c.append;
    EXPECT_EQ(buf.used, c.used + c.append);
    EXPECT_EQ(buf.data[c.used - 1], 0x5A);  // old content kept
    EXPECT_EQ(buf.data[c.used + c.append - 1], 0xC3);
    EXPECT_EQ(buf.failed, 0);
    MemBufFree(&buf);
  }
}

TEST(MemBuf, FirstAppendAllocatesTheBytesPlus16KiB) {
  MemBuf buf;
  MemBufInit(&buf);
  EXPECT_EQ(buf.data, nullptr);
  const char text[] = "abcdefghijklmnopqrst";
  MemBufAppend(&buf, text, 20);
  EXPECT_EQ(buf.used, 20u);
  EXPECT_EQ(buf.capacity, 16404u);
  EXPECT_EQ(std::memcmp(buf.data, text, 20), 0);
  MemBufAppend(&buf, "XY", 2);
  EXPECT_EQ(std::memcmp(buf.data + 20, "XY", 2), 0);
  MemBufFree(&buf);
  EXPECT_EQ(buf.used, 0u);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(buf.data, nullptr);
}

TEST(MemBuf, NothingHappensForEmptyOrMissingArguments) {
  MemBuf buf = BufferWith(10, 20);
  uint8_t* before = buf.data;
  MemBufAppend(&buf, "x", 0);
  MemBufAppend(&buf, nullptr, 5);
  MemBufAppend(nullptr, "x", 1);
  EXPECT_EQ(buf.used, 10u);
  EXPECT_EQ(buf.capacity, 20u);
  EXPECT_EQ(buf.data, before);
  EXPECT_EQ(buf.failed, 0);
  MemBufFree(&buf);
  MemBufFree(&buf);  // on an empty buffer: frees nothing
  EXPECT_EQ(buf.data, nullptr);
  MemBufFree(nullptr);
  EXPECT_EQ(MemBufInit(nullptr), nullptr);
}

// An append that would take the buffer past 4 GiB used to wrap the sum and
// write far behind a small block.
TEST(MemBuf, AnAppendPast4GiBFailsAndKeepsTheContent) {
  MemBuf buf;
  MemBufInit(&buf);
  MemBufAppend(&buf, "head", 4);
  const uint8_t small[8] = {};
  MemBufAppend(&buf, small, 0xFFFFFFFEu);  // refused before a byte is read
  EXPECT_EQ(buf.failed, 1);
  EXPECT_EQ(buf.used, 4u);
  EXPECT_EQ(std::memcmp(buf.data, "head", 4), 0);
  // Sticky: a later record would sit behind the hole.
  MemBufAppend(&buf, "tail", 4);
  EXPECT_EQ(buf.used, 4u);
  MemBufFree(&buf);
  EXPECT_EQ(buf.failed, 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// The heap itself refusing: an address-space limit in a child process makes
// realloc fail for real. (The sanitizer build reserves its shadow memory up
// front, so a limit cannot be set there.)
TEST(MemBuf, AFailedReallocKeepsTheOldBlockAndStaysFailed) {
  int status = kivotest::RunInChild([] {
    MemBuf buf;
    MemBufInit(&buf);
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
    MemBufAppend(&buf, chunk.data(), uint32_t(chunk.size()));
    // Room for what is mapped now and 64 MiB more, never for 256 MiB.
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 10;
    std::fclose(statm);
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = pages * 4096 + (64u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
    uint32_t used = buf.used;
    uint8_t* big = static_cast<uint8_t*>(std::malloc(1));
    MemBufAppend(&buf, big, 256u << 20 | 1);  // cannot be had, not even read
    std::free(big);
    if (buf.failed != 1) return 1;
    if (buf.used != used) return 2;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (buf.data[i] != uint8_t(i * 7)) return 3;
    }
    MemBufAppend(&buf, "x", 1);
    if (buf.used != used) return 4;
    MemBufFree(&buf);
    return 0;
  });
  EXPECT_EQ(status, 0);
}
#endif

}  // namespace
