// Large working blocks: the page bitmaps of the fax code, 16 MB each for an
// A4 page. Memory fresh from the kernel is mapped one 4 KiB page at a time
// on first touch, which on a virtual machine can cost more than all the
// work done on the pixels afterwards; blocks from here come mapped already.
#pragma once

#include <cstddef>

// A malloc'ed block of `size` bytes (free it with free), its content
// undefined. From a few megabytes up it is aligned to the huge page size,
// backed by transparent huge pages where the system allows them, and mapped
// in one call before it is returned, so that the caller's first pass over
// it runs at memory speed. NULL when the heap refuses the block.
void* PlatformAllocLarge(size_t size);

// PlatformAllocLarge with every byte 0. A block the heap takes fresh from
// the kernel is zero already and is not written again (the kernel is told
// to drop whatever the range may hold, which costs nothing there); one it
// hands out again is cleared.
void* PlatformAllocLargeZeroed(size_t size);
