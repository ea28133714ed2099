// Reading what process_helper's "record" mode wrote about how it was
// started, and waiting for a file that a started program writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace processtest {

inline std::string ProcessHelper() { return kivotest::TestBinDir() + "/process_helper"; }

// Waits up to a minute for a file a started program writes.
inline bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The "arg=" lines of a record, in order.
inline std::vector<std::string> ArgsOf(const std::string& record) {
  std::vector<std::string> args;
  size_t at = 0;
  while ((at = record.find("arg=", at)) != std::string::npos) {
    if (at > 0 && record[at - 1] != '\n') {
      ++at;
      continue;
    }
    const size_t end = record.find('\n', at);
    args.push_back(record.substr(at + 4, end - at - 4));
    at = end;
  }
  return args;
}

// The value of the "name=" line of a record, "<none>" without one.
inline std::string FieldOf(const std::string& record, const std::string& name) {
  const std::string whole = "\n" + record;
  const size_t at = whole.find("\n" + name + "=");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 2;
  return whole.substr(start, whole.find('\n', start) - start);
}

}  // namespace processtest
