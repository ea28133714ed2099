// Output files: every file a program writes as its result (the fax pages in
// their four formats, sound files, clipped recordings) goes through here.
// The content is written to a file without a name in the destination's
// folder (a hidden named one where the file system has no nameless files)
// and put at the name once every byte is on disk, so a failed write, a full
// disk, a file-size limit or a kill never leaves a cut file or one of ours
// behind. A link, or any other entry that is no regular file, is replaced
// and never written through. Only where the rename cannot be done is the
// old file rewritten in place, under its writer's lock, with its final size
// reserved before any old byte changes and its old content put back on a
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wintypes.h"

// An output being written; from PlatformOutputBegin until it is committed
// or abandoned.
struct PlatformOutput;

// Options of PlatformOutputBegin.
#define PLATFORM_OUTPUT_FROM_OLD 0x1u  // the content starts as a copy of the old regular file
// At commit, once the content is on disk and just before it is put at the
// name, its modification time is set to now: a reader that judges a file by
// that time sees when it was delivered, not its last write before a slow sync.
#define PLATFORM_OUTPUT_STAMP_AT_COMMIT 0x2u

// Begins an output at `path` (a native path; its last component is the name).
// The entry at the name decides the way:
//   - none, a link, a FIFO or anything else that is no regular file: a new
//     file, mode 0666 less the umask (0664 in a folder shared by its group:
//     set-group-ID and group-writable), the folder's group where the folder
//     is set-group-ID;
//   - a regular file: it must open for writing (else ERROR_ACCESS_DENIED, and
//     it stays as it is); it is locked (flock LOCK_EX, a bounded wait; else
//     ERROR_SHARING_VIOLATION) until the output ends, and its successor keeps
//     its permission bits (masked to 0777) and its group. Once locked it must
//     still be the file at the name, else the name is looked at again (a few
//     times, then ERROR_SHARING_VIOLATION); what it is (its links included)
//     is read after the lock;
//   - a folder: ERROR_ACCESS_DENIED.
// The old regular file is rewritten in place, instead of replaced by rename,
// when the folder takes no new file, a sticky folder refuses the rename, it
// has several hard links, or its group cannot be given to a new file.
// NULL on failure, with the last error and errno set.
PlatformOutput* PlatformOutputBegin(const char* path, unsigned options);

// The buffered binary stream to write the content to, positioned at its
// start; it belongs to the output (never fclose it). NULL with errno when no
// stream can be had.
FILE* PlatformOutputStream(PlatformOutput* out);

// The content as a descriptor open for reading and writing, positioned at
// its start, for writers that do their own I/O (libtiff through a dup of
// it). It belongs to the output: never close it. Use either this or the
// stream, not both.
int PlatformOutputDescriptor(PlatformOutput* out);

// Writes the whole file open for reading at fd, from its start, as the
// content and leaves the content at its start. FALSE with errno.
BOOL PlatformOutputCopyFrom(PlatformOutput* out, int fd);

// Checks that every byte was written and syncs the content, without
// putting it at the name yet: outputs that belong together are each made
// whole first and then named one after another. FALSE (last error and errno
// set) when the content is not whole; the output must then be abandoned.
// Either way it stays begun, and no stream of it may be written after.
BOOL PlatformOutputFinish(PlatformOutput* out);

// Checks that every byte was written, syncs the content (both done already
// after PlatformOutputFinish) and puts it at the name. FALSE (last error and
// errno set) leaves the old entry at the name as it was and no file of ours
// behind. Ends the output either way.
BOOL PlatformOutputCommit(PlatformOutput* out);

// Ends the output without touching the name; the content is removed.
// Accepts NULL.
void PlatformOutputAbandon(PlatformOutput* out);

// An output of `length` bytes at `data` (NULL when length is 0) in one call.
BOOL PlatformWriteOutput(const char* path, const void* data, size_t length);

// Ignores SIGXFSZ for the whole process, so that a file-size limit fails a
// write with EFBIG, as a full disk fails it with ENOSPC, instead of ending
// the process in the middle of a file. The programs call it first thing.
void PlatformIgnoreFileSizeSignal(void);

// ---- Linux side, shared with the profile writer ------------------------------

struct stat;

// Bytes to write: `length` bytes from memory at `bytes`, or, when bytes is
// NULL, from the start of the file open for reading at `fd`.
struct PlatformBytes {
  const void* bytes;
  int fd;
  uint64_t length;
};

// Writes all `length` bytes at `offset` (pwrite, retried); false with errno.
bool PlatformWriteAllAt(int fd, const void* data, size_t length, uint64_t offset);

// Rewrites the regular file open for writing at fd with `content`: its final
// size is reserved first (posix_fallocate), so that a full disk or a size
// limit shows before any old byte changes; then the content is written over
// it, the file cut to its length and synced. On a failure the file gets
// `old` (its content before the call) back as far as the disk allows, and
// the result is false with errno of the first failure.
bool PlatformRewriteInPlace(int fd, const PlatformBytes& content, const PlatformBytes& old);

// Gives the new file open at fd the owner and group of `old`. With
// `ownerRequired` false the owner is kept only where the process may give
// it, and the group alone must be had. False when what is required cannot
// be had (the file's owner and group may then be changed in part).
bool PlatformKeepOwnership(int fd, const struct stat& old, bool ownerRequired);
