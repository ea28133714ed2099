// Large blocks on Linux: aligned_alloc, then madvise for transparent huge
// pages and for mapping the block at once. Both hints may be refused (no
// huge pages configured, a kernel before 5.14): the block is good anyway,
// only mapped later, on first touch, as any other.
#include "winmemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block is left to malloc as it is: the alignment would waste
// more than the mapping saves.
constexpr size_t kLargeBlock = 2 * kHugePage;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

}  // namespace

void* PlatformAllocLarge(size_t size) {
  if (size < kLargeBlock) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment. Only the whole huge
  // pages inside the block get the advice, so the rounding costs address
  // space and never memory.
  const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (rounded < size) return nullptr;
  void* block = std::aligned_alloc(kHugePage, rounded);
  if (block == nullptr) return nullptr;
  madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  madvise(block, size, MADV_POPULATE_WRITE);
  return block;
}
