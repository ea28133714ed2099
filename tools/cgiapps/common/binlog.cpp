// Record log. Callers only stamp, copy and queue; the file is touched by the
// idle-priority writer thread (or an explicit flush), which opens it once per
// pass and writes everything queued. The queue, its mutex and the path are
// made once and never destroyed: the writer thread may still run a pass
// while the process runs its exit handlers.
#include "binlog.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "log.h"
#include "strutil.h"
#include "sync.h"
#include "sysutil.h"
#include "winfile.h"
#include "winfileext.h"
#include "winsync.h"
#include "wintime.h"

static_assert(std::endian::native == std::endian::little,
              "records are written in the host's byte order, which must be little-endian");

namespace {

constexpr DWORD kPassIntervalMs = 100;

struct BinLogState {
  std::once_flag setUp;
  char path[MAX_PATH] = {};
  // Guards the queue; a writing pass holds it while it writes.
  std::mutex mutex;
  std::deque<void*> queue;  // malloc'ed record copies, oldest first
  std::atomic<size_t> queued{0};
  HANDLE writer = nullptr;
};

BinLogState& State() {
  static BinLogState* state = new BinLogState;
  return *state;
}

// The record-log folder, ending in '/'.
void BuildFolder(char* folder) {
  if (SysGetDataFolder(folder, MAX_PATH, 1) && LogUseSubfolder(folder)) return;
  if (SysGetModuleFolder(nullptr, folder, MAX_PATH)) {
    // Used whether or not it could be made: the passes then fail to open
    // the file and keep the records queued.
    LogUseSubfolder(folder);
    return;
  }
  const DWORD length = GetTempPathA(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) folder[0] = '\0';
}

void BuildPath(char* path, const char* fileName) {
  BuildFolder(path);
  // Without a folder the name alone would be a relative path into whatever
  // folder the process runs in: no folder, no record log (the passes fail
  // to open the empty path and keep their records queued).
  if (!path[0]) return;
  if (fileName) {
    StrAppend(path, MAX_PATH, fileName);
    return;
  }
  const uint32_t used = static_cast<uint32_t>(strlen(path));
  SysGetModuleName(nullptr, path + used, MAX_PATH - used);
  StrSetExtension(path, MAX_PATH, ".binlog");
}

void SetUp() {
  BinLogState& state = State();
  BuildPath(state.path, nullptr);
  state.writer = ThreadStart(BinLogWriterThread, nullptr, nullptr);
  if (state.writer) SetThreadPriority(state.writer, THREAD_PRIORITY_IDLE);
}

// One writing pass: one open, then every queued record in order, the mutex
// held until the file is closed so that passes of the flush and of the
// writer thread never interleave.
void WritePass() {
  BinLogState& state = State();
  if (state.queued.load() == 0) return;
  HANDLE file = CreateFileA(state.path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            SysGetSharedFileAttributes(0), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Someone holding the file without sharing would make every write of this
  // pass wait and fail: the records wait for a later pass instead.
  if (!PlatformFileCanShareWrite(file)) {
    CloseHandle(file);
    return;
  }
  std::lock_guard<std::mutex> guard(state.mutex);
  while (!state.queue.empty()) {
    void* record = state.queue.front();
    state.queue.pop_front();
    state.queued.fetch_sub(1);
    const DWORD length = static_cast<const BinLogRecord*>(record)->length;
    DWORD written = 0;
    WriteFile(file, record, length, &written, nullptr);
    free(record);
  }
  CloseHandle(file);
}

// Appends value with its NUL, leaving `reserve` bytes of the area free for
// the NULs of texts still to come.
void TextAppend(BinLogText* text, const char* value, uint32_t reserve) {
  const uint32_t used = text->used;
  if (used + reserve >= BINLOG_TEXT_AREA) return;
  const uint32_t room = BINLOG_TEXT_AREA - used - reserve;  // the NUL included
  uint32_t length = value ? static_cast<uint32_t>(strnlen(value, room)) : 0;
  if (length > room - 1) length = room - 1;
  if (length > 0) memcpy(text->area + used, value, length);
  text->area[used + length] = '\0';
  text->used = static_cast<uint16_t>(used + length + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing records
// ---------------------------------------------------------------------------

void BinLogWrite(BinLogRecord* record) {
  // A length below the header would make readers stop or loop at it.
  if (!record || record->length < BINLOG_HEADER_SIZE) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  const uint64_t stamp = BinLogTimeStamp(&now);
  for (int i = 0; i < 6; ++i) record->stamp[i] = static_cast<uint8_t>(stamp >> (8 * i));

  BinLogState& state = State();
  std::call_once(state.setUp, SetUp);
  void* copy = MemDup(record, record->length);
  if (!copy) return;
  std::lock_guard<std::mutex> guard(state.mutex);
  state.queue.push_back(copy);
  state.queued.fetch_add(1);
}

void BinLogWriteValue(int32_t value) {
  BinLogValueRecord record = {};
  record.header.length = sizeof record;
  record.value = value;
  BinLogWrite(&record.header);
}

void BinLogWriteEntry(int32_t value1, int32_t value2, int32_t value3, const char* const* texts) {
  BinLogEntryRecord record;
  memset(&record, 0, sizeof record);
  record.header.length = sizeof record;
  record.values[0] = value1;
  record.values[1] = value2;
  record.values[2] = value3;
  for (uint32_t i = 0; i < BINLOG_ENTRY_TEXTS; ++i) {
    TextAppend(&record.text, texts ? texts[i] : nullptr, BINLOG_ENTRY_TEXTS - 1 - i);
  }
  BinLogWrite(&record.header);
}

void BinLogTextAdd(BinLogText* text, const char* value) {
  if (text) TextAppend(text, value, 0);
}

void BinLogTextAddEmpty(BinLogText* text) {
  if (text) TextAppend(text, nullptr, 0);
}

void BinLogFlush() { WritePass(); }

// ---------------------------------------------------------------------------
// Where the file is, and its writer
// ---------------------------------------------------------------------------

void BinLogGetFolder(char* folder, int size) {
  char built[MAX_PATH];
  BuildFolder(built);
  if (folder && size > 0) StrCopy(folder, built, static_cast<uint32_t>(size));
}

void BinLogGetFilePath(char* path, int size, const char* fileName) {
  char built[MAX_PATH];
  BuildPath(built, fileName);
  if (path && size > 0) StrCopy(path, built, static_cast<uint32_t>(size));
}

DWORD BinLogWriterThread(void* argument) {
  (void)argument;
  for (;;) {
    Sleep(kPassIntervalMs);
    WritePass();
  }
}

uint64_t BinLogTimeStamp(const SYSTEMTIME* localTime) {
  FILETIME fileTime;
  if (!localTime || !SystemTimeToFileTime(localTime, &fileTime)) return 0;
  const uint64_t ticks = static_cast<uint64_t>(fileTime.dwHighDateTime) << 32 |
                         fileTime.dwLowDateTime;
  const int64_t ms = (static_cast<int64_t>(ticks) -
                      static_cast<int64_t>(KIVO_FILETIME_UNIX_EPOCH)) / 10000;
  return static_cast<uint64_t>(ms) & 0xFFFFFFFFFFFFull;
}
