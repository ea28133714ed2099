// The append-only byte buffer in which SFF documents are assembled record by
// record before the finished bytes are handed to the caller. It grows in
// generous steps (a quarter of its content, 16 KiB .. 1 MiB) because the
// records appended are mostly a few bytes long.
#pragma once

#include <cstdint>

// A buffer normally lives on its user's stack. The user may take `data` over
// (and free it) once the content is complete; `failed` says whether it is.
struct MemBuf {
  uint32_t used;      // content bytes at data
  uint32_t capacity;  // bytes allocated at data; data is NULL exactly while this is 0
  uint8_t* data;      // malloc'ed block
  int failed;         // 1 once an append was dropped for lack of memory; sticky until MemBufFree
};

// Empties the record without freeing anything; returns buf.
MemBuf* MemBufInit(MemBuf* buf);

// Appends n bytes. A buffer that could not grow keeps its old content, drops
// this and every later append, and sets `failed`.
void MemBufAppend(MemBuf* buf, const void* bytes, uint32_t n);

// Frees the block and empties the record (also clearing `failed`).
void MemBufFree(MemBuf* buf);
