// Judging text drawn on fax pages without reading it back: ImageMagick draws
// the expected text from the same Liberation font file at the same pixel size,
// without antialiasing, and the ink the page carries must be the same
// glyphs, pixel for pixel (for a fixed-pitch face, which has no kerning, the
// very same pixels; for a proportional face each glyph in its place give or
// take the kerning).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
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
      "xc:white", "-font", kivotest::kFontFolder + fontFile, "-density", "72",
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

// One glyph, or one piece of a glyph (the dot of an i, a dot of a colon):
// a set of ink pixels that touch, with its box relative to the text's box.
struct Piece {
  int x0, y0, width, height;
  std::vector<bool> ink;  // width x height, row by row
};

// The pieces of the text in the box, ordered from left to right.
inline std::vector<Piece> Pieces(const fx::Picture& p, int left, int top, int width, int height) {
  std::vector<int> seen(static_cast<size_t>(width) * height, 0);
  auto inked = [&](int x, int y) { return p.at(left + x, top + y) < 128; };
  std::vector<Piece> pieces;
  for (int sx = 0; sx < width; ++sx)
    for (int sy = 0; sy < height; ++sy) {
      if (!inked(sx, sy) || seen[static_cast<size_t>(sy) * width + sx]) continue;
      std::vector<std::pair<int, int>> pixels, stack = {{sx, sy}};
      seen[static_cast<size_t>(sy) * width + sx] = 1;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        pixels.emplace_back(x, y);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            int& mark = seen[static_cast<size_t>(ny) * width + nx];
            if (!mark && inked(nx, ny)) {
              mark = 1;
              stack.emplace_back(nx, ny);
            }
          }
      }
      int x0 = width, y0 = height, x1 = -1, y1 = -1;
      for (const auto& [x, y] : pixels) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
      Piece piece{x0, y0, x1 - x0 + 1, y1 - y0 + 1, {}};
      piece.ink.assign(static_cast<size_t>(piece.width) * piece.height, false);
      for (const auto& [x, y] : pixels) piece.ink[static_cast<size_t>(y - y0) * piece.width + (x - x0)] = true;
      pieces.push_back(std::move(piece));
    }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.x0 != b.x0 ? a.x0 < b.x0 : a.y0 < b.y0; });
  return pieces;
}

// The ink within the box is the expected text glyph for glyph: the same
// pieces in the same order, each pixel for pixel the same and at the same
// height, and each within the width tolerance of ExpectInkSize of its place,
// which leaves room for the kerning ImageMagick applies and the system's
// text drawing does not. Another text of the same width (other digits, a
// swapped time of day) fails here, where a size check holds.
inline void ExpectSameGlyphs(const fx::Picture& p, const Ink& ink, const fx::Picture& expected,
                             const std::string& what) {
  ASSERT_EQ(ink.Height(), expected.height) << what;
  const std::vector<Piece> got = Pieces(p, ink.x0, ink.y0, std::max(0, ink.Width()), ink.Height());
  const std::vector<Piece> want = Pieces(expected, 0, 0, expected.width, expected.height);
  ASSERT_EQ(got.size(), want.size()) << what;
  const int slack = 2 + expected.width / 50;
  for (size_t i = 0; i < want.size(); ++i) {
    const Piece &g = got[i], &w = want[i];
    const bool sameShape = g.width == w.width && g.height == w.height && g.y0 == w.y0 && g.ink == w.ink;
    EXPECT_TRUE(sameShape) << what << ": piece " << i << " of " << want.size() << " at x " << g.x0
                           << " differs from the expected one";
    EXPECT_LE(std::abs(g.x0 - w.x0), slack) << what << ": piece " << i << " of " << want.size() << " at x "
                                            << g.x0 << ", expected at " << w.x0;
  }
}

}  // namespace textjudge
