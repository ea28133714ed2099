// Reads back the entries the event log wrote to the file that
// KIVO_EVENTLOG_FILE names: one line per entry, its fields taken apart and
// its text unescaped.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace eventtest {

struct Event {
  std::string stamp;   // "yyyy-mm-dd hh:mm:ss"
  std::string source;
  std::string program;  // the file name of the program that wrote it
  long pid = 0;
  std::string type;    // "error", "warning", ...
  unsigned category = 0;  // 0 when the line shows none
  unsigned long id = 0;   // 0 when the line shows none
  std::string user;    // the account's name, its uid without one, or "-"
  std::string text;    // unescaped
};

// The name an entry shows for the account: its name, or its number where
// the machine knows none.
inline std::string AccountName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw && pw->pw_name && pw->pw_name[0] ? pw->pw_name : std::to_string(uid);
}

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
// not have the entry's shape (a category or event shown as 0 has not).
inline std::vector<Event> Parse(const std::string& file, bool* wellFormed = nullptr) {
  static const std::regex kLine(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ([^/\s]+)/(\S+)\[(\d+)\]: (\S+)(?: category=([1-9]\d*))?(?: event=0x([0-9A-F]{8}))? user=(\S+): (.*)$)");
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
    e.program = m[3];
    e.pid = std::stol(m[4]);
    e.type = m[5];
    if (m[6].matched) e.category = static_cast<unsigned>(std::stoul(m[6]));
    if (m[7].matched) e.id = std::stoul(m[7], nullptr, 16);
    if (m[7].matched && e.id == 0 && wellFormed) *wellFormed = false;
    e.user = m[8];
    e.text = Unescape(m[9]);
    events.push_back(e);
  }
  return events;
}

// The text of the file at path, "" when it is missing.
inline std::string ReadEntries(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// The entries of the file at path from byte `from` on: those a run added
// after the caller noted the file's size.
inline std::vector<Event> ParseFrom(const std::string& path, size_t from, bool* wellFormed = nullptr) {
  const std::string text = ReadEntries(path);
  return Parse(from < text.size() ? text.substr(from) : "", wellFormed);
}

// Notes where the event-log file ends when it is made; Since() gives the
// entries written after that, for a test that runs a program in between.
class Mark {
 public:
  explicit Mark(std::string path) : path_(std::move(path)), from_(ReadEntries(path_).size()) {}
  std::vector<Event> Since(bool* wellFormed = nullptr) const { return ParseFrom(path_, from_, wellFormed); }

 private:
  std::string path_;
  size_t from_;
};

}  // namespace eventtest
