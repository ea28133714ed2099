// Reads back the entries the event log wrote to the file that
// KIVO_EVENTLOG_FILE names: one line per entry, its fields taken apart and
// its text unescaped.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace eventtest {

struct Event {
  std::string stamp;   // "yyyy-mm-dd hh:mm:ss"
  std::string source;
  long pid = 0;
  std::string type;    // "error", "warning", ...
  unsigned category = 0;
  unsigned long id = 0;
  std::string user;    // "S-1-..." or "-"
  std::string text;    // unescaped
};

inline std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

// The entries of the file's text; *wellFormed turns false when a line does
// not have the entry's shape.
inline std::vector<Event> Parse(const std::string& file, bool* wellFormed = nullptr) {
  static const std::regex kLine(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\S+)\[(\d+)\]: (\S+) category=(\d+) event=0x([0-9A-F]{8}) user=(\S+): (.*)$)");
  std::vector<Event> events;
  if (wellFormed) *wellFormed = file.empty() || file.back() == '\n';
  std::istringstream lines(file);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      if (wellFormed) *wellFormed = false;
      continue;
    }
    Event e;
    e.stamp = m[1];
    e.source = m[2];
    e.pid = std::stol(m[3]);
    e.type = m[4];
    e.category = static_cast<unsigned>(std::stoul(m[5]));
    e.id = std::stoul(m[6], nullptr, 16);
    e.user = m[7];
    e.text = Unescape(m[8]);
    events.push_back(e);
  }
  return events;
}

}  // namespace eventtest
