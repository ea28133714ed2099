// Runs code in a child process whose text log goes to a folder of its own,
// and reads back what the child logged. For the tests of the log and of the
// watched locks, whose process-wide state (set-up, mode, writer thread) must
// start fresh for every case.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"

namespace logtest {

struct Logged {
  int exitCode = -1;
  std::string file;                   // the log file's bytes
  std::vector<std::string> messages;  // each line without time stamp and CR LF
  bool wellFormed = true;             // every line "[dd.mm.yyyy hh:mm:ss] ...\r\n"
};

// The log file a process of this program writes under base.
inline std::string LogFileUnder(const std::string& base) {
  return base + "/KIVOBOX/log/" +
         std::filesystem::read_symlink("/proc/self/exe").filename().string() + ".log";
}

// Splits a log file into its messages, checking the frame of every line.
inline void ParseLog(const std::string& file, Logged* out) {
  size_t at = 0;
  while (at < file.size()) {
    const size_t end = file.find("\r\n", at);
    if (end == std::string::npos) {
      out->wellFormed = false;
      break;
    }
    const std::string line = file.substr(at, end - at);
    at = end + 2;
    // "[dd.mm.yyyy hh:mm:ss] " is 22 bytes.
    static const char kShape[] = "[00.00.0000 00:00:00] ";
    bool ok = line.size() >= 22;
    for (size_t i = 0; ok && i < 22; ++i) {
      ok = kShape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    }
    if (!ok) out->wellFormed = false;
    out->messages.push_back(line.size() >= 22 ? line.substr(22) : line);
  }
}

// Runs body in a child whose all-users data folder is a fresh folder (its
// standard error, where the log echoes, is discarded) and returns what it
// logged. body returns the child's exit code.
inline Logged RunLogged(const std::function<int()>& body) {
  const std::string base = kivotest::FreshDir("log");
  Logged out;
  out.exitCode = kivotest::RunInChild([&] {
    setenv("KIVO_COMMON_APPDATA", base.c_str(), 1);
    if (!freopen("/dev/null", "w", stderr)) return 99;
    return body();
  });
  out.file = kivotest::ReadFile(LogFileUnder(base));
  ParseLog(out.file, &out);
  return out;
}

}  // namespace logtest
