// Large blocks: every size gives a block that holds its bytes and goes back
// with free, large ones start on a huge page boundary and are mapped before
// the caller touches them, zeroed ones read 0 whether fresh or reused, and
// sizes the heap cannot give come back as NULL.
#include "winmemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// A refused allocation must come back as NULL here, as it does without the
// sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kA4Page = size_t{1728} * 2338 * 4;

// Whether this kernel maps a range in advance on request (Linux 5.14 on).
bool KernelPopulates() {
  const size_t size = size_t(sysconf(_SC_PAGESIZE));
  void* probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool ok = madvise(probe, size, 23 /* MADV_POPULATE_WRITE */) == 0;
  munmap(probe, size);
  return ok;
}

// How many of the memory pages of [block, block + size) are resident.
size_t ResidentPages(const void* block, size_t size, size_t* total) {
  const uintptr_t pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block) & ~(pageSize - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(block) + size;
  std::vector<unsigned char> map((end - begin + pageSize - 1) / pageSize);
  *total = map.size();
  if (mincore(reinterpret_cast<void*>(begin), end - begin, map.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char m : map) resident += m & 1;
  return resident;
}

TEST(PlatformAllocLarge, EverySizeHoldsItsBytes) {
  for (size_t size : {size_t{1}, size_t{4096}, 2 * kHugePage - 1, 2 * kHugePage, kA4Page,
                      4 * kHugePage + 1}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<uint8_t*>(PlatformAllocLarge(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[size / 2], 0xA5);
    EXPECT_EQ(block[size - 1], 0xA5);
    if (size >= 2 * kHugePage) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePage, 0u);
    }
    std::free(block);
  }
}

TEST(PlatformAllocLarge, LargeBlockIsMappedBeforeFirstTouch) {
  if (!KernelPopulates()) GTEST_SKIP() << "this kernel does not map ranges in advance";
  void* block = PlatformAllocLarge(kA4Page);
  ASSERT_NE(block, nullptr);
  size_t total = 0;
  const size_t resident = ResidentPages(block, kA4Page, &total);
  std::free(block);
  EXPECT_EQ(resident, total);
}

// Zeroed blocks: fresh ones are zero without being written, ones the heap
// hands out again after they held other bytes are cleared; either way every
// byte reads 0, and the block holds what is then written to it.
TEST(PlatformAllocLargeZeroed, EveryByteIsZeroFreshOrReused) {
  for (size_t size : {size_t{1}, size_t{4096}, 2 * kHugePage - 1, 2 * kHugePage, kA4Page}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      auto* block = static_cast<uint8_t*>(PlatformAllocLargeZeroed(size));
      ASSERT_NE(block, nullptr);
      size_t nonZero = 0;
      for (size_t i = 0; i < size; ++i) nonZero += block[i] != 0;
      EXPECT_EQ(nonZero, 0u) << "round " << round;
      std::memset(block, 0x5A, size);
      EXPECT_EQ(block[size - 1], 0x5A);
      std::free(block);
      // The same size taken plain and dirtied, so the next round is likely
      // given memory that held bytes.
      auto* dirty = static_cast<uint8_t*>(PlatformAllocLarge(size));
      ASSERT_NE(dirty, nullptr);
      std::memset(dirty, 0xC3, size);
      std::free(dirty);
    }
  }
  // Several live at once, each zero, none overlapping another.
  std::vector<uint8_t*> live;
  for (int i = 0; i < 4; ++i) {
    live.push_back(static_cast<uint8_t*>(PlatformAllocLargeZeroed(kA4Page)));
    ASSERT_NE(live.back(), nullptr);
    EXPECT_EQ(std::count(live.back(), live.back() + kA4Page, 0), std::ptrdiff_t(kA4Page));
    std::memset(live.back(), i + 1, kA4Page);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::count(live[i], live[i] + kA4Page, uint8_t(i + 1)), std::ptrdiff_t(kA4Page));
    std::free(live[i]);
  }
}

TEST(PlatformAllocLarge, SizesTheHeapCannotGiveAreNull) {
  // The first would wrap when rounded up to whole huge pages.
  for (size_t size : {SIZE_MAX, SIZE_MAX - kHugePage, SIZE_MAX / 2, size_t{1} << 62}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(PlatformAllocLarge(size), nullptr);
    EXPECT_EQ(PlatformAllocLargeZeroed(size), nullptr);
  }
}

}  // namespace
