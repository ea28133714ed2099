// The growable byte buffer of the SFF writer. Its one promise beyond growth is
// that a failure is never silent: an append that cannot be satisfied leaves
// the content as it was and marks the buffer failed for good, so a document
// missing a record in the middle is never handed on as complete.
#include "membuf.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMinSpare = 16384;
constexpr uint64_t kMaxSpare = 1048576;

}  // namespace

MemBuf* MemBufInit(MemBuf* buf) {
  if (buf == nullptr) return nullptr;
  buf->used = 0;
  buf->capacity = 0;
  buf->data = nullptr;
  buf->failed = 0;
  return buf;
}

void MemBufAppend(MemBuf* buf, const void* bytes, uint32_t n) {
  if (buf == nullptr || bytes == nullptr || n == 0) return;
  // Once an append was lost, later records would sit behind a hole.
  if (buf->failed) return;

  // 64-bit sums: with 32-bit ones a large append would wrap to a small size.
  uint64_t needed = uint64_t{buf->used} + n;
  if (needed > buf->capacity) {
    if (needed > UINT32_MAX) {
      buf->failed = 1;
      return;
    }
    uint64_t spare = buf->used / 4;
    if (spare < kMinSpare) spare = kMinSpare;
    if (spare > kMaxSpare) spare = kMaxSpare;
    uint64_t capacity = needed + spare;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    // realloc keeps the old block when it fails, and so do we.
    void* grown = std::realloc(buf->data, static_cast<size_t>(capacity));
    if (grown == nullptr) {
      buf->failed = 1;
      return;
    }
    buf->data = static_cast<uint8_t*>(grown);
    buf->capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(buf->data + buf->used, bytes, n);
  buf->used += n;
}

void MemBufFree(MemBuf* buf) {
  if (buf == nullptr) return;
  std::free(buf->data);
  MemBufInit(buf);
}
