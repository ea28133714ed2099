// Judging text drawn on fax pages without reading it back: ImageMagick draws
// the expected text with the same Liberation face at the same pixel size,
// without antialiasing, and the ink the page carries must cover a box of
// the same size (or, for a fixed-pitch face, which has no kerning, the very
// same pixels).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "formats_fixtures.h"
#include "testsupport.h"

namespace textjudge {

struct Ink {
  int x0, y0, x1, y1;  // inclusive; x1 < x0 when there is none
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
};

// The ink (pixels darker than 128) within [x0, x1) x [y0, y1) of a grey
// or black-and-white picture.
inline Ink InkIn(const fx::Picture& p, int x0, int y0, int x1, int y1) {
  Ink ink{x1, y1, -1, -1};
  for (int y = std::max(0, y0); y < y1 && y < p.height; ++y)
    for (int x = std::max(0, x0); x < x1 && x < p.width; ++x)
      if (p.at(x, y) < 128) {
        ink.x0 = std::min(ink.x0, x);
        ink.y0 = std::min(ink.y0, y);
        ink.x1 = std::max(ink.x1, x);
        ink.y1 = std::max(ink.y1, y);
      }
  return ink;
}

// The expected texts (UTF-8) as ImageMagick draws them, each cut to its
// ink, as black-and-white pictures: one run of ImageMagick for them all,
// and each text drawn only once per process.
inline void Prepare(const std::string& fontFile, int em, const std::vector<std::string>& texts);

inline std::map<std::string, fx::Picture>& Drawn() {
  static std::map<std::string, fx::Picture> drawn;
  return drawn;
}

inline std::string Key(const std::string& fontFile, int em, const std::string& utf8) {
  return fontFile + "|" + std::to_string(em) + "|" + utf8;
}

inline void Prepare(const std::string& fontFile, int em, const std::vector<std::string>& texts) {
  std::vector<std::string> missing;
  size_t longest = 0;
  for (const std::string& t : texts)
    if (!Drawn().count(Key(fontFile, em, t)) &&
        std::find(missing.begin(), missing.end(), t) == missing.end()) {
      missing.push_back(t);
      longest = std::max(longest, t.size());
    }
  if (missing.empty()) return;
  // Each text on a band of its own of one white canvas: one run draws all.
  const int band = 3 * em, width = 40 + em * static_cast<int>(longest);
  const std::string file = kivotest::FreshDir("expected") + "/texts.pbm";
  std::vector<std::string> args = {
      "-size", std::to_string(width) + "x" + std::to_string(band * static_cast<int>(missing.size())),
      "xc:white", "-font", "/usr/share/fonts/truetype/liberation/" + fontFile, "-density", "72",
      "-pointsize", std::to_string(em), "+antialias", "-fill", "black"};
  for (size_t i = 0; i < missing.size(); ++i) {
    args.push_back("-annotate");
    args.push_back("+20+" + std::to_string(static_cast<int>(i) * band + 2 * em));
    args.push_back(missing[i]);
  }
  args.push_back(file);
  kivotest::ProgramResult r = kivotest::RunProgram("/usr/bin/convert", args, kivotest::BaseEnvironment());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fx::Picture canvas = fx::ReadPnm(file);
  ASSERT_EQ(canvas.height, band * static_cast<int>(missing.size()));
  for (size_t i = 0; i < missing.size(); ++i) {
    const int top = static_cast<int>(i) * band;
    const Ink ink = InkIn(canvas, 0, top, canvas.width, top + band);
    fx::Picture text;
    text.width = std::max(0, ink.Width());
    text.height = std::max(0, ink.Height());
    text.channels = 1;
    text.samples.resize(static_cast<size_t>(text.width) * text.height);
    for (int y = 0; y < text.height; ++y)
      for (int x = 0; x < text.width; ++x)
        text.samples[static_cast<size_t>(y) * text.width + x] = canvas.at(ink.x0 + x, ink.y0 + y);
    Drawn()[Key(fontFile, em, missing[i])] = text;
  }
}

inline fx::Picture Expected(const std::string& fontFile, int em, const std::string& utf8) {
  Prepare(fontFile, em, {utf8});
  return Drawn()[Key(fontFile, em, utf8)];
}

// The ink covers a box the size of the expected text: within a pixel of its
// height, and of its width give or take the whole-pixel advances over a line
// and the kerning ImageMagick applies and the system's text drawing does not.
inline void ExpectInkSize(const Ink& ink, const fx::Picture& expected, const std::string& what) {
  EXPECT_NEAR(ink.Width(), expected.width, 2 + expected.width / 50) << what;
  EXPECT_NEAR(ink.Height(), expected.height, 1) << what;
}

// The ink within the box is pixel for pixel the expected text.
inline void ExpectSameInk(const fx::Picture& p, const Ink& ink, const fx::Picture& expected,
                          const std::string& what) {
  ASSERT_EQ(ink.Width(), expected.width) << what;
  ASSERT_EQ(ink.Height(), expected.height) << what;
  int differ = 0;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x)
      differ += (p.at(ink.x0 + x, ink.y0 + y) < 128) != (expected.at(x, y) < 128);
  EXPECT_EQ(differ, 0) << what;
}

}  // namespace textjudge
