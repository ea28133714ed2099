// Large blocks on Linux: aligned_alloc, then madvise for transparent huge
// pages and for mapping the block at once. Both hints may be refused (no
// huge pages configured, a kernel before 5.14): the block is good anyway,
// only mapped later, on first touch, as any other.
#include "winmemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block is left to malloc as it is: the alignment would waste
// more than the mapping saves.
constexpr size_t kLargeBlock = 2 * kHugePage;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Whether no page of the range is in memory: then the heap took it fresh
// from the kernel (or it was paged out, which dropping it also settles).
bool NoneResident(void* block, size_t size) {
  const size_t pageSize = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
  if (mincore(block, size, pages.data()) != 0) return false;
  for (unsigned char page : pages) {
    if (page & 1) return false;
  }
  return true;
}

// The block of a large size: aligned, advised and mapped; its content is 0
// and the result true when `zeroed` is asked and the block came fresh.
void* AllocLargeBlock(size_t size, bool zeroed, bool* isZero) {
  *isZero = false;
  // aligned_alloc wants a multiple of the alignment. Only the whole huge
  // pages inside the block get the advice, so the rounding costs address
  // space and never memory.
  const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (rounded < size) return nullptr;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block == nullptr) return nullptr;
  // The whole rounded block is ours and starts on a page: dropping its
  // pages touches nothing of anybody else, and a private anonymous page
  // that was dropped reads as zero. Only fresh blocks are dropped; one with
  // pages in memory is cheaper to clear than to map anew.
  if (zeroed && NoneResident(block, rounded) && madvise(block, rounded, MADV_DONTNEED) == 0) {
    *isZero = true;
  }
  madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  madvise(block, size, MADV_POPULATE_WRITE);
  return block;
}

}  // namespace

void* PlatformAllocLarge(size_t size) {
  if (size < kLargeBlock) return std::malloc(size);
  bool isZero = false;
  return AllocLargeBlock(size, false, &isZero);
}

void* PlatformAllocLargeZeroed(size_t size) {
  if (size < kLargeBlock) return std::calloc(1, size);
  bool isZero = false;
  void* block = AllocLargeBlock(size, true, &isZero);
  if (block != nullptr && !isZero) std::memset(block, 0, size);
  return block;
}
