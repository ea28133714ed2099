// Cipher installation values for test programs: a key, an initial register
// and a fourth box made from a seed, written to the file KIVO_CIPHER_FILE
// names before the first test runs, so every helper the test starts finds
// them too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testsupport.h"

namespace ciphertest {

// The values in the installation file's text form; the box words come from
// a linear congruential sequence started at seed.
inline std::string ValuesText(const char* key, const char* initialRegister, uint32_t seed) {
  std::string text = std::string("key ") + key + "\nregister " + initialRegister + "\nbox4\n";
  uint32_t word = seed;
  char hex[16];
  for (int i = 0; i < 256; i++) {
    word = word * 1664525u + 1013904223u;
    snprintf(hex, sizeof(hex), "%08X%c", word, i % 8 == 7 ? '\n' : ' ');
    text += hex;
  }
  return text;
}

// Installs values before the first test of the program runs.
class Installed : public testing::Environment {
 public:
  explicit Installed(std::string text) : text_(std::move(text)) {}
  void SetUp() override { kivotest::WriteFile(getenv("KIVO_CIPHER_FILE"), text_); }

 private:
  std::string text_;
};

}  // namespace ciphertest
