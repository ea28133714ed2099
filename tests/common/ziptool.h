// Reads zip archives back with an independent tool, Info-ZIP's unzip: what
// entries an archive holds, with their sizes, methods and dates, what each
// entry's bytes are, and whether the archive passes unzip's own test.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace ziptest {

struct Entry {
  std::string name;
  long long size = -1;
  std::string method;  // zipinfo's short form: "defX" is deflate at the highest level
  std::string date;    // "yyyymmdd.hhmmss"
};

inline kivotest::ProgramResult Unzip(const std::vector<std::string>& args) {
  return kivotest::RunProgram("/usr/bin/unzip", args, kivotest::BaseEnvironment());
}

// The entries in archive order; empty for an empty archive.
inline std::vector<Entry> Entries(const std::string& archive) {
  const kivotest::ProgramResult r = Unzip({"-Z", "-T", "-s", archive});
  std::vector<Entry> entries;
  if (r.out.find("Empty zipfile") != std::string::npos) return entries;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "-rw-r--r--  2.0 unx   5 b- defX 20210305.140742 name"
    if (line.empty() || (line[0] != '-' && line[0] != 'd' && line[0] != '?')) continue;
    std::istringstream fields(line);
    std::string perms, version, os, flags;
    Entry e;
    if (!(fields >> perms >> version >> os >> e.size >> flags >> e.method >> e.date)) continue;
    fields >> std::ws;
    std::getline(fields, e.name);
    entries.push_back(e);
  }
  return entries;
}

inline std::vector<std::string> Names(const std::string& archive) {
  std::vector<std::string> names;
  for (const Entry& e : Entries(archive)) names.push_back(e.name);
  return names;
}

// The bytes of one entry.
inline std::string Content(const std::string& archive, const std::string& name) {
  const kivotest::ProgramResult r = Unzip({"-p", archive, name});
  EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
  return r.out;
}

// unzip's test of every entry's data and checksum.
inline bool Intact(const std::string& archive) {
  const kivotest::ProgramResult r = Unzip({"-tq", archive});
  return r.exitCode == 0;
}

}  // namespace ziptest
