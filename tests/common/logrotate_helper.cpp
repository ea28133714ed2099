// A program of the log rotation for the multi-process tests: it runs the
// steps its arguments name, in order.
//   print TEXT                 one log line (the first one sets the log up)
//   wait FILE                  until FILE exists (60 s at most)
//   append TAG STOP            lines "TAG n" until STOP exists, then "TAG end n"
//   append-queued TAG STOP     the same in queued mode, drained every 10 lines
//   append-held TAG STOP       the same through one handle to the log file kept
//                              open throughout, as a drain pass keeps it
//   rotate                     LogRotate on the log path until it rotates
//                              (5000 tries at most); prints "rotated" or not
//   pid FILE                   writes the process id to FILE (by rename, so
//                              it is never seen half written)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "log.h"
#include "logrotate.h"
#include "sync.h"
#include "winfile.h"

namespace {

bool Exists(const char* path) { return std::filesystem::exists(path); }

bool WaitForFile(const char* path) {
  for (int i = 0; i < 6000; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Append(const char* tag, const char* stop, bool queued) {
  int n = 0;
  while (!Exists(stop)) {
    LogPrintf("%s %d", tag, n++);
    if (queued && n % 10 == 0) LogDrainQueue();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  LogPrintf("%s end %d", tag, n);
  if (queued) LogDrainQueue();
}

// Lines in the log's own shape, written through one handle opened as the
// log opens its file.
bool AppendHeld(const char* tag, const char* stop) {
  char path[260];
  LogGetFilePath(path, sizeof path, nullptr);
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, SysGetSharedFileAttributes(0),
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (int n = 0;; ++n) {
    const bool last = Exists(stop);
    const std::string line = "[01.01.2024 00:00:00] " + std::string(tag) +
                             (last ? " end " : " ") + std::to_string(n) + "\r\n";
    DWORD written = 0;
    ok = ok && WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (last) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  CloseHandle(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "rotate") {
      char path[260];
      LogGetFilePath(path, sizeof path, nullptr);
      bool rotated = false;
      for (int attempt = 0; attempt < 5000 && !rotated; ++attempt) {
        rotated = LogRotate(path) == 1;
        if (!rotated) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      fputs(rotated ? "rotated" : "not rotated", stdout);
      continue;
    }
    if (i + 1 >= argc) return 2;
    const char* arg = argv[++i];
    if (step == "print") {
      LogPrintf("%s", arg);
    } else if (step == "pid") {
      const std::string part = std::string(arg) + ".part";
      FILE* f = fopen(part.c_str(), "w");
      if (!f) return 5;
      fprintf(f, "%d", static_cast<int>(getpid()));
      if (fclose(f) != 0 || rename(part.c_str(), arg) != 0) return 5;
    } else if (step == "wait") {
      if (!WaitForFile(arg)) return 3;
    } else if (step == "append-held") {
      if (i + 1 >= argc) return 2;
      if (!AppendHeld(arg, argv[++i])) return 4;
    } else if (step == "append" || step == "append-queued") {
      if (i + 1 >= argc) return 2;
      const bool queued = step == "append-queued";
      if (queued) LogSetFlags(LOG_FLAG_QUEUED);
      Append(arg, argv[++i], queued);
    } else {
      return 2;
    }
  }
  return 0;
}
