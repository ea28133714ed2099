// Helpers of the soundintake tests: the program copied into a folder of its
// own and run as the web server runs it, WAV uploads built byte by byte, and
// a noise source that gives the same samples on every machine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"

namespace soundtest {

// One installation of soundintake: a copy of the program in a fresh folder.
struct Sound {
  std::string dir, program;

  Sound() {
    dir = kivotest::FreshDir();
    program = kivotest::CopyInto(kivotest::BinDir() + "/soundintake", dir);
  }

  kivotest::ProgramResult Run(const std::vector<std::string>& vars, const std::string& body = "") {
    std::vector<std::string> env = kivotest::BaseEnvironment();
    env.insert(env.end(), vars.begin(), vars.end());
    return kivotest::RunProgram(program, {}, env, body, 30);
  }

  kivotest::ProgramResult Convert(const std::string& file, const std::string& dest) {
    return Run({"file=" + file, "dest=" + dest});
  }
};

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// 16-bit samples as their little-endian bytes.
inline std::string Bytes(const std::vector<int16_t>& samples) {
  std::string data;
  data.reserve(samples.size() * 2);
  for (int16_t s : samples) data += Le16(static_cast<uint16_t>(s));
  return data;
}

// The parts of a WAV file as an upload may hold them.
struct WavParts {
  uint16_t tag = 1;  // 1 PCM, 6 A-law, 7 mu-law
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t bits = 16;
  std::string data;          // the sample bytes
  std::string before;        // whole chunks between the format and the data chunk
  std::string behind;        // bytes behind the data chunk (and its pad byte)
  int64_t dataSize = -1;     // the data chunk's size field; -1: the data's length
  uint32_t formatSize = 16;  // more than 16 adds zero bytes to the format chunk
};

inline std::string Wav(const WavParts& w) {
  const uint16_t align = static_cast<uint16_t>(w.channels * w.bits / 8);
  std::string format = Le16(w.tag) + Le16(w.channels) + Le32(w.rate) + Le32(w.rate * align) +
                       Le16(align) + Le16(w.bits);
  format.resize(w.formatSize, '\0');
  const uint32_t size =
      w.dataSize < 0 ? static_cast<uint32_t>(w.data.size()) : static_cast<uint32_t>(w.dataSize);
  std::string body = "WAVEfmt " + Le32(w.formatSize) + format + w.before + "data" + Le32(size) +
                     w.data + (w.data.size() % 2 ? std::string(1, '\0') : "") + w.behind;
  return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

// A 16-bit PCM WAV file of the given samples; for stereo they are
// interleaved frames.
inline std::string PcmWav(const std::vector<int16_t>& samples, uint32_t rate,
                          uint16_t channels = 1) {
  WavParts w;
  w.rate = rate;
  w.channels = channels;
  w.data = Bytes(samples);
  return Wav(w);
}

// An 8-bit G.711 mono WAV file of the given codes (tag 6 A-law, 7 mu-law).
inline std::string LawWav(uint16_t tag, uint32_t rate, const std::string& codes) {
  WavParts w;
  w.tag = tag;
  w.rate = rate;
  w.bits = 8;
  w.data = codes;
  return Wav(w);
}

// Noise from a fixed seed: the same numbers on every machine and compiler.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed ? seed : 1) {}

  uint32_t Next() {
    // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  // A sample from -level to level.
  int16_t Sample(int level) {
    return static_cast<int16_t>(static_cast<int>(Next() % (2u * level + 1)) - level);
  }

  // count samples from -level to level.
  std::vector<int16_t> Samples(size_t count, int level) {
    std::vector<int16_t> s(count);
    for (auto& x : s) x = Sample(level);
    return s;
  }

  // count bytes from low to high, both included.
  std::string Codes(size_t count, uint8_t low, uint8_t high) {
    std::string s(count, '\0');
    for (auto& c : s) c = static_cast<char>(low + Next() % (high - low + 1u));
    return s;
  }

 private:
  uint32_t state_;
};

// The parts joined one after another.
inline std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace soundtest
