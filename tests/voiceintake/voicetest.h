// Helpers of the voice and sound intake tests: outside tools found on PATH,
// the 16-bit PCM files the programs write, and the quiet at their ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"

namespace voicetest {

// The full path of a program on PATH ("" when there is none).
inline std::string ToolPath(const std::string& name) {
  const char* path = getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs an outside tool with the test's environment; its standard output,
// or "" (and a test failure) when it fails.
inline std::string RunTool(const std::string& name, const std::vector<std::string>& args) {
  auto r = kivotest::RunProgram(ToolPath(name), args, kivotest::BaseEnvironment());
  EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
  return r.exitCode == 0 ? r.out : "";
}

inline uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
inline uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Little-endian 16-bit samples from raw bytes.
inline std::vector<int16_t> Samples(const std::string& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  if (!s.empty()) memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Checks that bytes are a 44-byte header of 16-bit PCM, mono, 8000 Hz whose
// sizes match the data behind it, and returns the data.
inline std::string CheckStoredWav(const std::string& wav) {
  EXPECT_GE(wav.size(), 44u);
  if (wav.size() < 44) return "";
  EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.compare(8, 8, "WAVEfmt "), 0);
  EXPECT_EQ(Le32(wav, 16), 16u);
  EXPECT_EQ(Le16(wav, 20), 1u);  // PCM
  EXPECT_EQ(Le16(wav, 22), 1u);  // mono
  EXPECT_EQ(Le32(wav, 24), 8000u);
  EXPECT_EQ(Le32(wav, 28), 16000u);
  EXPECT_EQ(Le16(wav, 32), 2u);
  EXPECT_EQ(Le16(wav, 34), 16u);
  EXPECT_EQ(wav.compare(36, 4, "data"), 0);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  return wav.substr(44);
}

inline bool Quiet(int16_t s, int threshold) { return s >= -threshold && s <= threshold; }

// Samples at the start (or end) no louder than threshold.
inline size_t LeadingQuiet(const std::vector<int16_t>& s, int threshold) {
  size_t n = 0;
  while (n < s.size() && Quiet(s[n], threshold)) ++n;
  return n;
}
inline size_t TrailingQuiet(const std::vector<int16_t>& s, int threshold) {
  size_t n = 0;
  while (n < s.size() && Quiet(s[s.size() - 1 - n], threshold)) ++n;
  return n;
}

}  // namespace voicetest
