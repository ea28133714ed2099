// Makes the delivered fax files of the same-bytes test (tests/data/faxref):
// TIFFs as the fax service leaves them at dest, drawn here pixel by pixel
// from a fixed pseudo-random sequence, so the same program always writes the
// same pages. The outputs today's conversion makes from them are kept beside
// them as the references; run this only to make a new case.
//
//   faxreference_helper <folder>
//
// writes <folder>/<case>/delivered.tif for every case, and overlay.png in the
// folder of the case that has the overlay picture beside the program.
#include <libpng16/png.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tifflib.h"

namespace {

// The same numbers on every machine (a 32-bit linear congruential sequence).
struct Sequence {
  uint32_t state;
  uint32_t Next(uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  }
};

// A page as 8-bit grey, 0 black .. 255 white, rows from the top.
struct Page {
  int width, height;
  std::vector<uint8_t> grey;
  Page(int w, int h) : width(w), height(h), grey(size_t(w) * h, 255) {}
  void Fill(int x, int y, int w, int h, uint8_t value) {
    for (int r = y; r < y + h && r < height; ++r)
      for (int c = x; c < x + w && c < width; ++c)
        if (r >= 0 && c >= 0) grey[size_t(r) * width + c] = value;
  }
};

// Lines of "words": short black bars of text height, as a typed page looks
// to the line codec.
void Text(Page& p, Sequence& s, int top, int bottom, int left, int right) {
  for (int y = top; y + 24 <= bottom; y += 34) {
    for (int x = left; x < right;) {
      const int word = 12 + int(s.Next(90));
      if (x + word > right) break;
      for (int c = 0; c < word; c += 3 + int(s.Next(6))) p.Fill(x + c, y + int(s.Next(6)), 2, 18, 0);
      x += word + 10 + int(s.Next(20));
    }
  }
}

// Row by row a black run of every length from 1 to the page width, starting
// at the left edge: every white and black terminating and make-up code of a
// fax line is needed to code them.
void Ladder(Page& p, int top) {
  for (int length = 1; length <= p.width && top + length - 1 < p.height; ++length)
    p.Fill(0, top + length - 1, length, 1, 0);
}

// Grey wedges and a ring of grey levels, for the dither.
void Greys(Page& p, int x, int y) {
  for (int r = 0; r < 128; ++r)
    for (int c = 0; c < 512; ++c) p.grey[size_t(y + r) * p.width + x + c] = uint8_t(c / 2);
  for (int r = 0; r < 160; ++r)
    for (int c = 0; c < 160; ++c) {
      const int dx = c - 80, dy = r - 80;
      p.grey[size_t(y + 200 + r) * p.width + x + c] = uint8_t((dx * dx + dy * dy) % 256);
    }
  p.Fill(x + 300, y + 200, 100, 100, 128);
  p.Fill(x + 300, y + 310, 100, 40, 64);
}

bool WriteTiff(const std::string& path, const std::vector<Page>& pages, bool grey) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  const int count = int(pages.size());
  for (int i = 0; i < count; ++i) {
    const Page& p = pages[i];
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, grey ? 8 : 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, grey ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, i, count);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, grey ? 64 : p.height);
    std::vector<uint8_t> row(grey ? p.width : (p.width + 7) / 8);
    for (int y = 0; y < p.height; ++y) {
      const uint8_t* g = &p.grey[size_t(y) * p.width];
      if (grey) {
        memcpy(row.data(), g, row.size());
      } else {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < p.width; ++x)
          if (g[x] < 128) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
      if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) != 1) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// An RGBA picture whose colour and alpha both vary, so the blend gives
// every shade of grey before the dither.
bool WriteOverlay(const std::string& path) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 400;
  image.height = 200;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(400 * 200 * 4);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = &rgba[(size_t(y) * 400 + x) * 4];
      p[0] = uint8_t(x * 255 / 399);
      p[1] = uint8_t(y * 255 / 199);
      p[2] = uint8_t((x + y) % 256);
      p[3] = x < 60 ? 255 : x < 120 ? 0 : uint8_t((y * 7 + x) % 256);
    }
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

struct Case {
  const char* name;
  bool grey;
  std::function<std::vector<Page>()> pages;
  bool overlay;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  Sequence s{20240611u};
  const Case cases[] = {
      {"fine", false,
       [&] {
         Page p(1728, 2292);
         Text(p, s, 40, 190, 100, 1640);
         Ladder(p, 200);
         Text(p, s, 1940, 2100, 100, 1700);
         return std::vector<Page>{p};
       },
       false},
      {"pages", false,
       [&] {
         Page first(1728, 2292), blank(1728, 2292), wide(2000, 2400);
         Text(first, s, 100, 400, 120, 1600);
         Text(first, s, 2000, 2200, 120, 900);
         // Past the fax line's 1728 pixels, and white rows at the bottom.
         Text(wide, s, 50, 500, 1500, 1990);
         Text(wide, s, 2200, 2380, 100, 1990);
         wide.Fill(1720, 0, 20, 2380, 0);
         return std::vector<Page>{first, blank, wide};
       },
       false},
      {"grey", true,
       [&] {
         Page p(1728, 2292);
         Text(p, s, 60, 300, 100, 1600);
         Greys(p, 200, 500);
         p.Fill(900, 500, 600, 3, 0);
         Text(p, s, 2000, 2200, 100, 1600);
         return std::vector<Page>{p};
       },
       false},
      {"render1686", false,
       [&] {
         Page p(1686, 2292);
         Text(p, s, 80, 400, 60, 1686);
         Text(p, s, 1900, 2200, 900, 1686);
         p.Fill(1600, 0, 86, 2292, 0);
         return std::vector<Page>{p};
       },
       false},
      {"short", false,
       [&] {
         Page p(1728, 1145);
         Text(p, s, 20, 300, 100, 1600);
         Text(p, s, 900, 1140, 100, 1600);
         p.Fill(0, 1140, 1728, 5, 0);
         return std::vector<Page>{p};
       },
       false},
      {"long", false,
       [&] {
         // Cut at the SFF's 2452 rows; then one within them whose last rows
         // are white (an SFF counts white lines in groups of 37).
         Page overlong(1728, 3000), within(1728, 2440);
         Text(overlong, s, 100, 300, 100, 1600);
         Text(overlong, s, 2700, 2990, 100, 1600);
         overlong.Fill(0, 2995, 1728, 5, 0);
         Text(within, s, 100, 300, 100, 1600);
         Text(within, s, 2200, 2380, 100, 1600);
         within.Fill(50, 2385, 300, 5, 0);
         return std::vector<Page>{overlong, within};
       },
       false},
      {"overlay", false,
       [&] {
         Page first(1728, 2292), second(1728, 2292);
         Text(first, s, 0, 500, 0, 1700);
         first.Fill(0, 0, 500, 260, 0);
         Text(second, s, 150, 450, 300, 1600);
         return std::vector<Page>{first, second};
       },
       true},
  };
  mkdir(root.c_str(), 0755);
  for (const Case& c : cases) {
    const std::string folder = root + "/" + c.name;
    mkdir(folder.c_str(), 0755);
    if (!WriteTiff(folder + "/delivered.tif", c.pages(), c.grey)) {
      fprintf(stderr, "can't write %s\n", folder.c_str());
      return 1;
    }
    if (c.overlay && !WriteOverlay(folder + "/overlay.png")) {
      fprintf(stderr, "can't write the overlay of %s\n", folder.c_str());
      return 1;
    }
  }
  return 0;
}
