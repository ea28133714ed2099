// Helpers of the audio tests: running the outside sound tools, raw 16-bit
// sample files, test tones and the measure of how clean a tone came back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec.h"
#include "testsupport.h"

namespace audiotest {

// The full path of a tool on PATH, or "" when there is none.
inline std::string ToolPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs an outside tool with the test's environment; fails the test when the
// tool is missing or does not end with 0. Returns its standard output.
inline std::string RunTool(const std::string& name, const std::vector<std::string>& args) {
  std::string path = ToolPath(name);
  EXPECT_FALSE(path.empty()) << name << " is not installed (scripts/setup installs it)";
  if (path.empty()) return "";
  kivotest::ProgramResult r = kivotest::RunProgram(path, args, kivotest::BaseEnvironment());
  EXPECT_EQ(r.exitCode, 0) << name << " failed: " << r.err;
  return r.out;
}

inline std::vector<int16_t> BytesToSamples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return s;
}

inline std::string SamplesToBytes(const std::vector<int16_t>& s) {
  std::string bytes(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    bytes[2 * i] = static_cast<char>(static_cast<uint16_t>(s[i]) & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(s[i]) >> 8);
  }
  return bytes;
}

inline std::vector<int16_t> ReadSamples(const std::string& path, size_t skipBytes = 0) {
  std::string bytes = kivotest::ReadFile(path);
  return BytesToSamples(bytes.size() > skipBytes ? bytes.substr(skipBytes) : std::string());
}

inline void WriteSamples(const std::string& path, const std::vector<int16_t>& s,
                         const std::string& prefix = "") {
  kivotest::WriteFile(path, prefix + SamplesToBytes(s));
}

inline std::vector<int16_t> Sine(double frequency, double rate, size_t count, double amplitude) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) {
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)));
  }
  return s;
}

// Signal to noise and distortion in dB of a stretch of samples against the
// best-fitting sine of the given frequency (least squares over sine, cosine
// and offset): how much of the stretch is the tone and how much is anything
// else.
inline double SinadDb(const std::vector<int16_t>& s, size_t from, size_t to, double frequency,
                      double rate) {
  double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, y0 = 0;
  const double n = static_cast<double>(to - from);
  for (size_t i = from; i < to; ++i) y0 += s[i];
  y0 /= n;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * frequency * i / rate;
    const double si = std::sin(w), ci = std::cos(w), y = s[i] - y0;
    ss += si * si;
    cc += ci * ci;
    sc += si * ci;
    sy += si * y;
    cy += ci * y;
  }
  const double det = ss * cc - sc * sc;
  const double a = (sy * cc - cy * sc) / det, b = (cy * ss - sy * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * M_PI * frequency * i / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    const double err = (s[i] - y0) - fit;
    signal += fit * fit;
    noise += err * err;
  }
  return 10 * std::log10(signal / (noise > 0 ? noise : 1e-12));
}

// The frequency near guess (within span Hz either side) whose sine fits the
// stretch best, found by a coarse and then a fine scan.
inline double FitFrequency(const std::vector<int16_t>& s, size_t from, size_t to, double guess,
                           double span, double rate) {
  double best = guess;
  for (double step : {span / 50, span / 2500}) {
    const double centre = best;
    double bestDb = -1e9;
    for (int k = -50; k <= 50; ++k) {
      const double f = centre + k * step;
      const double db = SinadDb(s, from, to, f, rate);
      if (db > bestDb) {
        bestDb = db;
        best = f;
      }
    }
  }
  return best;
}

// One sample by the rules of its encoding, for checking the fast paths of
// the codecs and the conversion against.
inline int16_t RuleRead(int encoding, const uint8_t* p) {
  const auto pcm = [](const uint8_t* q) { return static_cast<int16_t>(q[0] | (q[1] << 8)); };
  switch (encoding) {
    case AUDIO_ENC_PCM16: return pcm(p);
    case AUDIO_ENC_PCM16_STEREO: return static_cast<int16_t>((pcm(p) + pcm(p + 2)) >> 1);
    case AUDIO_ENC_ALAW: return static_cast<int16_t>(AudioAlawToLinear(*p));
    case AUDIO_ENC_ULAW: return static_cast<int16_t>(AudioUlawToLinear(*p));
    case AUDIO_ENC_ALAW_REVERSED:
      return static_cast<int16_t>(AudioAlawToLinear(AudioReverseBits(*p)));
  }
  ADD_FAILURE() << "no reader rule for " << encoding;
  return 0;
}

inline void RuleWrite(int encoding, uint8_t* p, int16_t sample) {
  const uint16_t u = static_cast<uint16_t>(sample);
  switch (encoding) {
    case AUDIO_ENC_PCM16_STEREO:
      p[2] = static_cast<uint8_t>(u & 0xFF);
      p[3] = static_cast<uint8_t>(u >> 8);
      [[fallthrough]];
    case AUDIO_ENC_PCM16:
    case AUDIO_ENC_MP3:
      p[0] = static_cast<uint8_t>(u & 0xFF);
      p[1] = static_cast<uint8_t>(u >> 8);
      return;
    case AUDIO_ENC_ALAW: *p = AudioLinearToAlaw(sample); return;
    case AUDIO_ENC_ULAW: *p = AudioLinearToUlaw(sample); return;
    case AUDIO_ENC_ALAW_REVERSED: *p = AudioReverseBits(AudioLinearToAlaw(sample)); return;
  }
  ADD_FAILURE() << "no writer rule for " << encoding;
}

// Bytes a sample takes in the encoding, read and written.
inline int ReadBytes(int encoding) { return encoding == 5 ? 4 : encoding == 1 ? 2 : 1; }
inline int WriteBytes(int encoding) {
  return encoding == 5 ? 4 : encoding == 1 || encoding == 6 ? 2 : 1;
}

}  // namespace audiotest
