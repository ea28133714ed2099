// Log rotation with real processes: the rotation helper copied into a folder
// of its own with a profile beside it, appenders of other processes running
// while a rotation happens, and the check that the archive and the live log
// together hold every line of every appender exactly once and in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

namespace rotationtest {

// Log-like text of exactly n bytes.
inline std::string LogText(size_t n) {
  std::string s;
  int line = 0;
  while (s.size() < n) s += "[05.03.2021 14:07:00] line " + std::to_string(line++) + "\r\n";
  s.resize(n);
  return s;
}

inline std::vector<std::string> ZipsIn(const std::string& folder) {
  std::vector<std::string> zips;
  for (const std::string& name : kivotest::ListDir(folder)) {
    if (name.ends_with(".zip")) zips.push_back(folder + "/" + name);
  }
  return zips;
}

inline std::vector<std::string> Messages(const std::string& text, bool* wellFormed) {
  logtest::Logged parsed;
  logtest::ParseLog(text, &parsed);
  *wellFormed = parsed.wellFormed;
  return parsed.messages;
}

// Polls until done() holds, for `seconds` at most.
inline bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// The helper copied into a folder of its own with a profile beside it.
struct HelperInstallation {
  std::string dir;
  std::string helper;
  std::string common;
  std::string folder;
  std::string log;

  explicit HelperInstallation(const std::string& limit) {
    dir = kivotest::FreshDir("bin");
    helper = kivotest::CopyInto(kivotest::TestBinDir() + "/logrotate_helper", dir);
    kivotest::WriteFile(dir + "/kivo.kxp", "[main]\r\nmaxlogfilesize=" + limit + "\r\n");
    common = kivotest::FreshDir("common");
    folder = common + "/KIVOBOX/log";
    log = folder + "/logrotate_helper.log";
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const std::string& e : kivotest::BaseEnvironment()) {
      if (!e.starts_with("KIVO_COMMON_APPDATA=")) env.push_back(e);
    }
    env.push_back("KIVO_COMMON_APPDATA=" + common);
    return env;
  }
  kivotest::ProgramResult run(const std::vector<std::string>& args) const {
    return kivotest::RunProgram(helper, args, environment());
  }
};

// Helper processes appending to the log, each with its tag and way of
// appending: "append", "append-queued", and "append-held" (through one
// handle opened before the rotation and written to after it). Each sets its
// log up with a first line "<tag> ready" while the log is still small, then
// waits for Go and appends "<tag> n" until Stop, ending with "<tag> end n".
class Appenders {
 public:
  explicit Appenders(const HelperInstallation& inst)
      : inst_(inst), go_(inst.dir + "/go"), stop_(inst.dir + "/stop") {}
  Appenders(const Appenders&) = delete;
  Appenders& operator=(const Appenders&) = delete;
  // However the test ends, the appenders are told to go and to stop.
  ~Appenders() { Stop(); }

  static std::vector<std::pair<std::string, std::string>> EveryKind() {
    return {{"alpha", "append"}, {"beta", "append"}, {"gamma", "append-queued"}, {"delta", "append-held"}};
  }

  // Starts them and waits until each has logged its first line.
  bool Start(const std::vector<std::pair<std::string, std::string>>& appenders) {
    appenders_ = appenders;
    results_.resize(appenders_.size());
    for (size_t i = 0; i < appenders_.size(); ++i) {
      running_.emplace_back([this, i] {
        const auto& [tag, how] = appenders_[i];
        results_[i] = inst_.run({"print", tag + " ready", "wait", go_, how, tag, stop_});
      });
    }
    return WaitUntil([&] {
      for (const auto& [tag, how] : appenders_) {
        if (kivotest::ReadFile(inst_.log).find(tag + " ready") == std::string::npos) return false;
      }
      return true;
    });
  }

  void Go() { kivotest::WriteFile(go_, ""); }

  // How many lines of tag the live log holds.
  int CountInLog(const std::string& tag) const {
    const std::string text = kivotest::ReadFile(inst_.log);
    const std::string mark = "] " + tag + " ";
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }

  // Waits until every appender has written a few lines into the live log.
  bool WaitForLinesInLog() const {
    return WaitUntil([&] {
      for (const auto& [tag, how] : appenders_) {
        if (CountInLog(tag) < 3) return false;
      }
      return true;
    });
  }

  void Stop() {
    Go();
    kivotest::WriteFile(stop_, "");
    for (std::thread& t : running_) {
      if (t.joinable()) t.join();
    }
  }

  // After Stop: every appender ended well, and the archived text and the
  // live log together hold every line of every appender exactly once and in
  // order, with lines of each in both parts.
  void ExpectEveryLineOnce(const std::string& archived) const {
    for (const kivotest::ProgramResult& r : results_) EXPECT_EQ(r.exitCode, 0) << r.err;
    bool archiveWellFormed = false, liveWellFormed = false;
    const std::vector<std::string> before = Messages(archived, &archiveWellFormed);
    const std::vector<std::string> after = Messages(kivotest::ReadFile(inst_.log), &liveWellFormed);
    EXPECT_TRUE(archiveWellFormed);
    EXPECT_TRUE(liveWellFormed);
    std::vector<std::string> all = before;
    all.insert(all.end(), after.begin(), after.end());
    for (const auto& [tag, how] : appenders_) {
      SCOPED_TRACE(tag);
      std::vector<std::string> lines;
      for (const std::string& m : all) {
        if (m.starts_with(tag + " ")) lines.push_back(m);
      }
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.front(), tag + " ready");
      const size_t count = lines.size() - 2;  // "ready", then 0..count-1, then "end count"
      size_t wrong = 0;
      for (size_t n = 0; n < count; ++n) {
        if (lines[n + 1] != tag + " " + std::to_string(n) && wrong++ < 5) {
          ADD_FAILURE() << "line " << n << " reads \"" << lines[n + 1] << "\"";
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(lines.back(), tag + " end " + std::to_string(count));
      auto holds = [&](const std::vector<std::string>& part) {
        for (const std::string& m : part) {
          if (m.starts_with(tag + " ") && m != tag + " ready") return true;
        }
        return false;
      };
      EXPECT_TRUE(holds(before));
      EXPECT_TRUE(holds(after));
    }
  }

 private:
  const HelperInstallation& inst_;
  const std::string go_;
  const std::string stop_;
  std::vector<std::pair<std::string, std::string>> appenders_;
  std::vector<kivotest::ProgramResult> results_;
  std::vector<std::thread> running_;
};

}  // namespace rotationtest
