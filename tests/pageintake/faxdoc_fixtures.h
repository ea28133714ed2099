// Documents and judges for the fax conversion tests: PDF and PostScript
// pages with black squares at known places, fax TIFF pages, an installed
// copy of pageintake with its render worker and a fax service configuration
// naming a real or fake renderer, and readers that find the black square in
// every kind of output.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libpng16/png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport.h"
#include "tifflib.h"

namespace faxfix {

using kivotest::ReadFile;
using kivotest::WriteFile;

// ---------------------------------------------------------------------------
// Source documents: one black square per page, placed in points from the
// top-left corner of an A4 page.
// ---------------------------------------------------------------------------

struct Square {
  double x, y, size;
};

constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;

inline std::string MakePostScript(const std::vector<Square>& pages) {
  std::string ps = "%!PS-Adobe-3.0\n%%Pages: " + std::to_string(pages.size()) + "\n";
  char line[256];
  for (const Square& s : pages) {
    snprintf(line, sizeof line, "0 setgray %.2f %.2f %.2f %.2f rectfill showpage\n", s.x,
             kA4Height - s.y - s.size, s.size, s.size);
    ps += line;
  }
  return ps;
}

// A PDF document of pages of one size in points, each drawn by its content
// stream.
inline std::string PdfOfPages(double width, double height, const std::vector<std::string>& contents) {
  const int n = static_cast<int>(contents.size());
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  char text[256];
  for (int i = 0; i < n; ++i) {
    snprintf(text, sizeof text,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] /Contents %d 0 R >>", width,
             height, 4 + 2 * i);
    objects.push_back(text);
    objects.push_back("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" +
                      contents[i] + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    snprintf(text, sizeof text, "%010zu 00000 n \n", off);
    pdf += text;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A4 portrait pages, one square each.
inline std::string MakePdf(const std::vector<Square>& pages) {
  std::vector<std::string> contents;
  char text[256];
  for (const Square& s : pages) {
    snprintf(text, sizeof text, "0 g %.2f %.2f %.2f %.2f re f", s.x, kA4Height - s.y - s.size,
             s.size, s.size);
    contents.push_back(text);
  }
  return PdfOfPages(kA4Width, kA4Height, contents);
}

// Where a square lands in pixels once rendered at fax resolution (204 x 196
// dots per inch) onto the 1728-pixel-wide fax page.
struct Box {
  int x0, y0, x1, y1;  // inclusive
};

// An A4 page fills the fax page's height and stands centred on its 1728
// pixels: its width is 1686 pixels at 204 dots per inch.
constexpr double kA4LeftMargin = (1728.0 - kA4Width * 204.0 / 72.0) / 2;

inline Box RenderedBox(const Square& s, double scaleX = 1.0, double scaleY = 1.0) {
  const double x0 = kA4LeftMargin + s.x * 204.0 / 72.0, y0 = s.y * 196.0 / 72.0;
  const double x1 = kA4LeftMargin + (s.x + s.size) * 204.0 / 72.0, y1 = (s.y + s.size) * 196.0 / 72.0;
  return {static_cast<int>(x0 * scaleX), static_cast<int>(y0 * scaleY),
          static_cast<int>(x1 * scaleX) - 1, static_cast<int>(y1 * scaleY) - 1};
}

// ---------------------------------------------------------------------------
// Pictures read back from the outputs
// ---------------------------------------------------------------------------

// One byte per pixel, 0 black .. 255 white, rows from the top.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
  uint8_t At(int x, int y) const { return grey[static_cast<size_t>(y) * width + x]; }
};

// The smallest box holding every pixel darker than 128 from (fromX, fromY)
// up to (toX, toY) inclusive; x0 > x1 when none.
inline Box DarkBox(const Picture& p, int fromX = 0, int fromY = 0, int toX = INT_MAX,
                   int toY = INT_MAX) {
  Box b{p.width, p.height, -1, -1};
  for (int y = std::max(0, fromY); y <= toY && y < p.height; ++y)
    for (int x = std::max(0, fromX); x <= toX && x < p.width; ++x)
      if (p.At(x, y) < 128) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

inline double DarkShare(const Picture& p, const Box& b) {
  long dark = 0, all = 0;
  for (int y = b.y0; y <= b.y1; ++y)
    for (int x = b.x0; x <= b.x1; ++x, ++all) dark += p.At(x, y) < 128;
  return all ? static_cast<double>(dark) / all : 0.0;
}

// The picture holds one solid dark square, found at `want` within `slack`
// pixels on every side.
inline void ExpectSquare(const Picture& p, const Box& want, int slack, const std::string& what) {
  const Box got = DarkBox(p);
  ASSERT_LE(got.x0, got.x1) << what << ": no dark pixel at all";
  EXPECT_NEAR(got.x0, want.x0, slack) << what;
  EXPECT_NEAR(got.y0, want.y0, slack) << what;
  EXPECT_NEAR(got.x1, want.x1, slack) << what;
  EXPECT_NEAR(got.y1, want.y1, slack) << what;
  EXPECT_GT(DarkShare(p, got), 0.97) << what << ": the dark box is not solid";
}

// A binary PBM (P4) as written by sfftobmp -p and pdfimages.
inline Picture ReadPbm(const std::string& path) {
  Picture p;
  const std::string data = ReadFile(path);
  size_t pos = 0;
  auto token = [&]() {
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (isspace(static_cast<unsigned char>(data[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    size_t start = pos;
    while (pos < data.size() && !isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  if (token() != "P4") return p;
  p.width = std::stoi(token());
  p.height = std::stoi(token());
  ++pos;  // the one whitespace byte before the raster
  const int rowBytes = (p.width + 7) / 8;
  if (data.size() < pos + static_cast<size_t>(rowBytes) * p.height) return Picture{};
  p.grey.resize(static_cast<size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint8_t byte = static_cast<uint8_t>(data[pos + y * rowBytes + x / 8]);
      p.grey[static_cast<size_t>(y) * p.width + x] = (byte >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  return p;
}

inline void QuietTiff(const char*, const char*, va_list) {}

// One page of a TIFF file, through libtiff's RGBA reader.
inline Picture ReadTiffPage(const std::string& path, int page) {
  Picture p;
  TIFFSetWarningHandler(QuietTiff);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return p;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      p.width = static_cast<int>(w);
      p.height = static_cast<int>(h);
      p.grey.resize(raster.size());
      for (size_t i = 0; i < raster.size(); ++i)
        p.grey[i] = static_cast<uint8_t>((TIFFGetR(raster[i]) + TIFFGetG(raster[i]) + TIFFGetB(raster[i])) / 3);
    }
  }
  TIFFClose(tif);
  return p;
}

// The resolution tags of one page of a TIFF file, left as they are when
// the page has none.
inline void ReadTiffResolution(const std::string& path, int page, float* xres, float* yres) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return;
  if (TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, yres);
  }
  TIFFClose(tif);
}

// A PNG file through libpng's simplified reader, as grey.
inline Picture ReadPng(const std::string& path) {
  Picture p;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(image));
  png_color white = {255, 255, 255};
  if (!png_image_finish_read(&image, &white, buffer.data(), 0, nullptr)) return p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.grey = std::move(buffer);
  return p;
}

// ---------------------------------------------------------------------------
// TIFF documents made here
// ---------------------------------------------------------------------------

struct Rect {
  int x, y, w, h;
};

// A Group 4 fax TIFF of `count` pages, black where black(x, y, page);
// resolution tags only when xres is above 0.
inline void WriteFaxPages(const std::string& path, int count,
                          const std::function<bool(int, int, int)>& black, int width = 1728,
                          int height = 2292, double xres = 0, double yres = 0,
                          int unit = RESUNIT_INCH) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  std::vector<uint8_t> row((width + 7) / 8);
  for (int i = 0; i < count; ++i) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, i, count);
    if (xres > 0) {
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, xres);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, yres);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    for (int y = 0; y < height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < width; ++x)
        if (black(x, y, i)) row[x / 8] |= 0x80 >> (x % 8);
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// A Group 4 fax TIFF, one page per rectangle (black on white).
inline void WriteFaxTiff(const std::string& path, const std::vector<Rect>& pages,
                         int width = 1728, int height = 2292, double xres = 0, double yres = 0,
                         int unit = RESUNIT_INCH) {
  WriteFaxPages(
      path, static_cast<int>(pages.size()),
      [&pages](int x, int y, int i) {
        const Rect& r = pages[i];
        return y >= r.y && y < r.y + r.h && x >= r.x && x < r.x + r.w;
      },
      width, height, xres, yres, unit);
}

// The bytes of a little-endian classic TIFF with the next-page offset of
// page `after` (counted from 1) pointing at `offset`: past the end, into
// bytes that are no page, or back at an earlier page, the chain of pages
// breaks there. Empty when the file has no such page.
inline std::string BreakChainAfter(std::string tiff, int after, uint32_t offset) {
  auto at32 = [&tiff](size_t pos) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(tiff[pos + i]);
    return v;
  };
  if (tiff.size() < 8 || tiff.compare(0, 4, std::string("II*\0", 4)) != 0) return "";
  uint32_t ifd = at32(4);
  for (int page = 1;; ++page) {
    if (ifd == 0 || uint64_t{ifd} + 2 > tiff.size()) return "";
    const size_t entries = static_cast<uint8_t>(tiff[ifd]) | static_cast<uint8_t>(tiff[ifd + 1]) << 8;
    const size_t next = ifd + 2 + 12 * entries;
    if (next + 4 > tiff.size()) return "";
    if (page == after) {
      for (int i = 0; i < 4; ++i) tiff[next + i] = static_cast<char>(offset >> (8 * i));
      return tiff;
    }
    ifd = at32(next);
  }
}

// A TIFF that opens and has a page, but whose page no reader can turn into
// pixels (3-bit grey samples).
inline void WriteUnreadableTiff(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 3);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint8_t> row(6, 0x55);
  for (int y = 0; y < 16; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
}

// One page of 8-bit grey written byte by byte, so that its tags can claim
// what no library writes: any size, a strip longer than the file holds, a
// resolution of any numerator and denominator.
struct RawPage {
  uint32_t width = 100, height = 100;
  uint32_t xNumerator = 200, xDenominator = 1;
  uint32_t yNumerator = 200, yDenominator = 1;
  uint32_t claimedBytes = 100 * 100;  // the strip's byte count as tagged
  uint32_t presentBytes = 100 * 100;  // what follows in the file
  uint32_t nextDirectory = 0;         // where the next page's tags are said to be
};

inline std::string RawTiff(const RawPage& p) {
  std::string out("II*\0", 4);
  auto put16 = [&out](uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
  const uint32_t entries = 12;
  const uint32_t rationals = 8 + 2 + entries * 12 + 4;
  const uint32_t strip = rationals + 16;
  put32(8);
  put16(entries);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
    put16(tag);
    put16(type);
    put32(1);
    if (type == 3) {
      put16(value);
      put16(0);
    } else {
      put32(value);
    }
  };
  entry(256, 4, p.width);
  entry(257, 4, p.height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, strip);
  entry(277, 3, 1);
  entry(278, 4, p.height);
  entry(279, 4, p.claimedBytes);
  entry(282, 5, rationals);
  entry(283, 5, rationals + 8);
  entry(296, 3, 2);
  put32(p.nextDirectory);
  put32(p.xNumerator);
  put32(p.xDenominator);
  put32(p.yNumerator);
  put32(p.yDenominator);
  out.append(p.presentBytes, '\x80');
  return out;
}

// A TIFF of `count` pages of one white grey pixel each.
inline void WriteTinyPages(const std::string& path, int count) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr) << path;
  uint8_t pixel = 255;
  for (int i = 0; i < count; ++i) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFWriteScanline(tif, &pixel, 0, 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// An RGBA PNG through libpng's simplified writer; pixel(x, y) gives R, G, B, A.
template <typename F>
void WritePng(const std::string& path, int width, int height, F pixel) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t rgba = pixel(x, y);
      uint8_t* p = &buffer[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = rgba >> 24;
      p[1] = rgba >> 16;
      p[2] = rgba >> 8;
      p[3] = rgba;
    }
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, buffer.data(), 0, nullptr)) << path;
}

// ---------------------------------------------------------------------------
// The installation: the program and its render worker in a private folder,
// the fax service configured through the all-users data folder.
// ---------------------------------------------------------------------------

inline std::string Setting(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

inline std::string ServiceConfigPath() {
  return Setting("KIVO_COMMON_APPDATA") + "/KIVOBOX/faxservice.conf";
}

inline std::string WorkerLogPath() {
  return Setting("KIVO_COMMON_APPDATA") + "/KIVOBOX/log/faxrender.log";
}

// Names the renderer (and a time limit, and the most pages when above 0) in
// the service's configuration.
inline void ConfigureService(const std::string& renderer, int timeLimitSec, int maxPages = 0) {
  const std::string folder = Setting("KIVO_COMMON_APPDATA") + "/KIVOBOX";
  mkdir(folder.c_str(), 0755);
  const std::string path = ServiceConfigPath();
  WriteFile(path, "# fax service of the tests\nrenderer=" + renderer + "\ntimelimit=" +
                      std::to_string(timeLimitSec) + "\n" +
                      (maxPages > 0 ? "maxpages=" + std::to_string(maxPages) + "\n" : ""));
  chmod(path.c_str(), 0644);
}

// A fake renderer: a shell script that runs `body` with the arguments it
// was given as Ghostscript would take them: $out the TIFF to make, $doc the
// document and, for a PDF, $answers the file for its page count.
// `tell_pages` writes the count there as Ghostscript would, taken from qpdf.
inline std::string FakeRenderer(const std::string& folder, const std::string& name,
                                const std::string& body) {
  const std::string path = folder + "/" + name;
  WriteFile(path,
            "#!/bin/sh\nout=\ndoc=\nanswers=\nfor a in \"$@\"; do case \"$a\" in\n"
            "  -sOutputFile=*) out=\"${a#-sOutputFile=}\";;\n"
            "  -sKivoDocument=*) doc=\"${a#-sKivoDocument=}\";;\n"
            "  -sKivoAnswers=*) answers=\"${a#-sKivoAnswers=}\";;\n"
            "  -f*) doc=\"${a#-f}\";;\nesac; done\n"
            "tell_pages() { [ -z \"$answers\" ] || echo \"pages $(qpdf --show-npages \"$doc\")\" > "
            "\"$answers\"; }\n" +
                body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

struct Installation {
  std::string folder;
  std::string program;
};

// pageintake and faxrender copied into a fresh folder, as the web server
// would find them.
inline Installation Install(const std::string& tag = "install") {
  Installation in;
  in.folder = kivotest::FreshDir(tag);
  in.program = kivotest::CopyInto(kivotest::BinDir() + "/pageintake", in.folder);
  kivotest::CopyInto(kivotest::BinDir() + "/faxrender", in.folder);
  return in;
}

// Replaces the installation's render worker by one that tells the client
// its job was delivered without putting anything at dest, for tests of what
// pageintake does with what it then finds there.
inline void InstallWorkerThatOnlySaysDelivered(const Installation& in) {
  const std::string worker = in.folder + "/faxrender";
  unlink(worker.c_str());
  WriteFile(worker, "#!/bin/sh\necho delivered >&3\n");
  chmod(worker.c_str(), 0755);
}

// pageintake started as the web server starts it: the file bodyFile on its
// standard input, its answer into answerFile ("": thrown away), and the
// standard descriptor `closed` closed (-1: none); the test waits for it or
// kills it.
inline pid_t StartPageIntake(const Installation& in, const std::vector<std::string>& env,
                             const std::string& bodyFile, const std::string& answerFile = "",
                             int closed = -1) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(in.program.c_str()), nullptr};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int body = open(bodyFile.c_str(), O_RDONLY);
    const int answer = answerFile.empty() ? open("/dev/null", O_WRONLY)
                                          : open(answerFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (body < 0 || answer < 0 || dup2(body, 0) < 0 || dup2(answer, 1) < 0 || dup2(answer, 2) < 0) {
      _exit(127);
    }
    if (body > 2) close(body);
    if (answer > 2) close(answer);
    if (closed >= 0) close(closed);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return pid;
}

// Replaces the installation's render worker by one that puts the given
// file at dest (its third argument) and tells the client it delivered: for
// tests of what pageintake makes of a delivered fax chosen byte for byte.
// Like the real worker it puts a new file at the name, by one rename.
inline void InstallWorkerThatDelivers(const Installation& in, const std::string& fax) {
  const std::string worker = in.folder + "/faxrender";
  unlink(worker.c_str());
  WriteFile(worker, "#!/bin/sh\ncp '" + fax + "' \"$3.part\" && mv -f \"$3.part\" \"$3\" || exit 1\n"
                    "echo delivered >&3\n");
  chmod(worker.c_str(), 0755);
}

// A tmpfs of `kib` KiB and `mode` at `path`, unmounted when it goes.
class SmallFolder {
 public:
  SmallFolder(const std::string& path, int kib, mode_t mode) : path_(path) {
    mkdir(path.c_str(), 0700);
    char options[64];
    snprintf(options, sizeof options, "size=%dk,mode=%o", kib, static_cast<unsigned>(mode));
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
  }
  ~SmallFolder() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFolder(const SmallFolder&) = delete;
  SmallFolder& operator=(const SmallFolder&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The web server's environment for one request; empty values are left out.
inline std::vector<std::string> Request(const std::string& file, const std::string& dest,
                                        const std::string& redir = "",
                                        const std::string& query = "") {
  std::vector<std::string> env = kivotest::BaseEnvironment();
  if (!file.empty()) env.push_back("file=" + file);
  if (!dest.empty()) env.push_back("dest=" + dest);
  if (!redir.empty()) env.push_back("redir=" + redir);
  if (!query.empty()) env.push_back("QUERY_STRING=" + query);
  return env;
}

// Kills every render worker and renderer still working on a job of this
// test process (each records its pid in its spool folder).
inline void KillLeftoverWorkers() {
  const std::string tmp = Setting("TMPDIR");
  for (const std::string& name : kivotest::ListDir(tmp)) {
    if (name.rfind("faxjob-", 0) != 0) continue;
    for (const char* file : {"/renderer.pid", "/worker.pid"}) {
      const std::string pidFile = tmp + "/" + name + file;
      if (!kivotest::PathExists(pidFile)) continue;
      const int pid = atoi(ReadFile(pidFile).c_str());
      if (pid > 1) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    }
  }
}

// The processes, this one aside, whose command line (its words joined by
// spaces) or, with `environment`, whose environment (its NAME=VALUE
// entries, each tried whole) holds `text`. A zombie has neither, so only
// processes still running count.
inline std::vector<int> ProcessesWith(const std::string& text, bool environment = false) {
  std::vector<int> found;
  for (const std::string& name : kivotest::ListDir("/proc")) {
    const int pid = atoi(name.c_str());
    if (pid <= 0 || pid == getpid()) continue;
    FILE* f = fopen(("/proc/" + name + (environment ? "/environ" : "/cmdline")).c_str(), "r");
    if (!f) continue;
    std::string words;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) words.append(buf, n);
    fclose(f);
    bool holds = false;
    if (environment) {
      for (size_t at = 0; at < words.size() && !holds;) {
        const size_t end = std::min(words.find('\0', at), words.size());
        holds = words.compare(at, end - at, text) == 0;
        at = end + 1;
      }
    } else {
      std::replace(words.begin(), words.end(), '\0', ' ');
      holds = words.find(text) != std::string::npos;
    }
    if (holds) found.push_back(pid);
  }
  return found;
}

// Waits up to `ms` for no process to hold `text` (as ProcessesWith); those
// still there then.
inline std::vector<int> ProcessesLeftWith(const std::string& text, int ms, bool environment = false) {
  std::vector<int> left = ProcessesWith(text, environment);
  for (int waited = 0; !left.empty() && waited < ms; waited += 20) {
    usleep(20000);
    left = ProcessesWith(text, environment);
  }
  return left;
}

// Kills, when it goes, every process whose command line holds `marker` (a
// test's own copy of sleep): what a failing test would leave running.
class EndsProcessesNaming {
 public:
  explicit EndsProcessesNaming(std::string marker) : marker_(std::move(marker)) {}
  ~EndsProcessesNaming() {
    for (const int pid : ProcessesWith(marker_)) kill(pid, SIGKILL);
  }
  EndsProcessesNaming(const EndsProcessesNaming&) = delete;
  EndsProcessesNaming& operator=(const EndsProcessesNaming&) = delete;

 private:
  std::string marker_;
};

// Whether this machine lets a process start a PID namespace, plainly or
// inside a user namespace of its own: where it cannot, the renderer's
// descendants are bounded only by their process group.
inline bool PidNamespacesCanBeMade() {
  return kivotest::RunInChild([] {
           return unshare(CLONE_NEWPID) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 ? 0 : 1;
         }) == 0;
}

// Standard output of the answers, byte for byte.
inline std::string ErrorAnswer(const std::string& message) {
  return "status: 500 Internal Server Error\r\ncontent-type: text/html\r\n\r\n<center>\r\n<h4>" +
         message + "</h4>\r\n<a href='javascript:history.back();'>Zur\xFC" "ck</a>\r\n</center>\r\n";
}

inline std::string SuccessAnswer() {
  return "status: 200 OK\r\ncontent-type: text/html\r\n\r\n<center>\r\n<h4>Upload "
         "erfolgreich</h4>\r\n<a href='javascript:history.back();'>Zur\xFC" "ck</a>\r\n</center>\r\n";
}

inline std::string RedirectAnswer(const std::string& location) {
  return "status: 302 Found\r\nlocation: " + location + "\r\n\r\n";
}

// A request body the program must read to its end and ignore.
inline std::string Body() { return std::string(10000, 'x') + "--boundary--\r\n"; }

// ---------------------------------------------------------------------------
// Uploads drawn by outside tools, and the four outputs read back by theirs
// (a namespace of its own: pageintake_test.cpp still has its own copies
// under these names).
// ---------------------------------------------------------------------------

namespace uploads {

// Runs an outside tool that makes an upload; its output for the failure.
inline void Make(const std::string& tool, const std::vector<std::string>& args) {
  const kivotest::ProgramResult r = kivotest::RunProgram(tool, args, kivotest::BaseEnvironment(), "", 120);
  ASSERT_EQ(r.exitCode, 0) << tool << ": " << r.out << r.err;
}

// A page drawn by ImageMagick on white: a frame of `stroke` pixels in
// `colour` along the rectangle `frame` ("x0,y0 x1,y1", the line's middle),
// a black square filling `square`, then the options of its file.
inline void DrawFramedPage(const std::string& size, int stroke, const std::string& colour,
                           const std::string& frame, const std::string& square,
                           const std::vector<std::string>& options, const std::string& file) {
  std::vector<std::string> args = {"-size", size, "xc:white", "-fill", "none", "-stroke", colour,
                                   "-strokewidth", std::to_string(stroke), "-draw",
                                   "rectangle " + frame, "-fill", "black", "-stroke", "none",
                                   "-draw", "rectangle " + square, "-depth", "8", "-units",
                                   "PixelsPerInch"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file);
  Make("/usr/bin/convert", args);
}

// The folder of a file's path.
inline std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Requests served at once: enough to overlap the tools' start-up, few
// enough that no render nears the service's time limit on two cores.
constexpr unsigned kConcurrentRequests = 4;

// Uploads every document as its own request to the installed program, a few
// at a time, each with dest fax.raw in the document's folder and redir
// /done; the answers in order.
inline std::vector<kivotest::ProgramResult> UploadAll(const Installation& in,
                                                      const std::vector<std::string>& documents) {
  std::vector<kivotest::ProgramResult> results(documents.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kConcurrentRequests; ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < documents.size();)
        results[i] = kivotest::RunProgram(in.program, {},
                                          Request(documents[i], FolderOf(documents[i]) + "/fax.raw", "/done"),
                                          Body(), 180);
    });
  for (std::thread& t : threads) t.join();
  return results;
}

// Runs an outside judge; its output for the failure message.
inline std::string Judge(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The four outputs beside base (dest without its extension), each judged
// by its outside tool and read back as pictures: every page of the SFF,
// TIFF and PDF, and the PNG preview of the first page. The pictures go to
// `pictures`, an empty folder.
struct Outputs {
  std::vector<Picture> sff, tiff, pdf;
  Picture png;
};

inline Outputs ReadOutputs(const std::string& base, int pages, const std::string& pictures) {
  Outputs o;
  int status = 0;

  // SFF: sfftobmp decodes every page.
  std::string out = Judge("sfftobmp -q -p '" + base + ".sff' -o '" + pictures + "/sff'", &status);
  EXPECT_EQ(status, 0) << out;
  for (int i = 0; i < pages; ++i) {
    // A single page gets no number.
    char name[64];
    snprintf(name, sizeof name, pages == 1 ? "/sff" : "/sff_%03d", i + 1);
    o.sff.push_back(ReadPbm(pictures + name));
  }
  EXPECT_FALSE(kivotest::PathExists(pictures + "/sff_" + std::string(pages + 1 < 10 ? "00" : "0") +
                                    std::to_string(pages + 1)));

  // TIFF: Group 4 pages with their tags.
  out = Judge("tiffinfo '" + base + ".tif'", &status);
  EXPECT_EQ(status, 0) << out;
  size_t g4 = 0;
  for (size_t pos = 0; (pos = out.find("Compression Scheme: CCITT Group 4", pos)) != std::string::npos; ++pos) ++g4;
  EXPECT_EQ(g4, static_cast<size_t>(pages)) << out;
  EXPECT_NE(out.find("Image Width: 1728"), std::string::npos) << out;
  EXPECT_NE(out.find("Software: KIVODM 3.0.25-33"), std::string::npos) << out;
  EXPECT_NE(out.find("Page Number: 0-" + std::to_string(pages)), std::string::npos) << out;
  for (int i = 0; i < pages; ++i) o.tiff.push_back(ReadTiffPage(base + ".tif", i));

  // PDF: qpdf finds no fault; pdfimages gives its page images.
  out = Judge("qpdf --check '" + base + ".pdf'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("No syntax or stream encoding errors"), std::string::npos) << out;
  out = Judge("pdfimages '" + base + ".pdf' '" + pictures + "/pdf'", &status);
  EXPECT_EQ(status, 0) << out;
  for (int i = 0; i < pages; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/pdf-%03d.pbm", i);
    o.pdf.push_back(ReadPbm(pictures + name));
  }

  // PNG: a valid preview of the first page, an eighth of its size.
  out = Judge("pngcheck '" + base + ".png'", &status);
  EXPECT_EQ(status, 0) << out;
  o.png = ReadPng(base + ".png");
  EXPECT_EQ(o.png.width, 216);
  return o;
}

// The four outputs beside base, each page holding its square where it
// belongs. `pictures` is an empty folder for the pages read back.
inline void JudgeOutputs(const std::string& base, const std::vector<Square>& squares,
                         const std::string& pictures) {
  const int pages = static_cast<int>(squares.size());
  const Outputs o = ReadOutputs(base, pages, pictures);
  for (int i = 0; i < pages; ++i) {
    const std::string page = " page " + std::to_string(i + 1);
    ExpectSquare(o.sff[i], RenderedBox(squares[i]), 3, "SFF" + page);
    ExpectSquare(o.tiff[i], RenderedBox(squares[i]), 3, "TIFF" + page);
    ExpectSquare(o.pdf[i], RenderedBox(squares[i]), 3, "PDF" + page);
  }
  ExpectSquare(o.png, RenderedBox(squares[0], 1.0 / 8, 1.0 / 8), 2, "PNG preview");
}

// A page of an upload as the fax must show it: its frame and its square,
// found in the upload itself (read upright, at its resolution), carried
// onto the fax page the way the fax service fits every page (proportions
// kept, as large as 1728 x 2292 pixels at 204 x 196 dots per inch allow,
// centred). Boxes in fax pixels.
struct WholePage {
  Box frame, square;
  double frameProportion;  // width by height, in physical units
};

inline WholePage ExpectedWholePage(const std::string& tiff, int page) {
  const Picture source = ReadTiffPage(tiff, page);
  float xres = 0, yres = 0;
  ReadTiffResolution(tiff, page, &xres, &yres);
  EXPECT_GT(xres, 0) << tiff << " page " << page + 1;
  EXPECT_GT(yres, 0) << tiff << " page " << page + 1;
  const Box frame = DarkBox(source);
  const int insetX = static_cast<int>(0.2 * xres), insetY = static_cast<int>(0.2 * yres);
  const Box square =
      DarkBox(source, frame.x0 + insetX, frame.y0 + insetY, frame.x1 - insetX, frame.y1 - insetY);
  const double width = source.width / xres, height = source.height / yres;
  const double scale = std::min(1728.0 / 204 / width, 2292.0 / 196 / height);
  const double left = (1728 - width * scale * 204) / 2, top = (2292 - height * scale * 196) / 2;
  auto onFax = [&](const Box& b) {
    return Box{static_cast<int>(left + b.x0 / xres * scale * 204),
               static_cast<int>(top + b.y0 / yres * scale * 196),
               static_cast<int>(left + (b.x1 + 1) / xres * scale * 204) - 1,
               static_cast<int>(top + (b.y1 + 1) / yres * scale * 196) - 1};
  };
  return {onFax(frame), onFax(square),
          ((frame.x1 - frame.x0 + 1) / xres) / ((frame.y1 - frame.y0 + 1) / yres)};
}

// The picture (a fax page reduced by `k`) shows the whole frame, every side
// along its length, with its proportions within 4 %, and the square inside.
inline void ExpectWholePage(const Picture& p, const WholePage& want, double k, const std::string& what) {
  auto scaled = [k](const Box& b) {
    return Box{static_cast<int>(b.x0 * k), static_cast<int>(b.y0 * k), static_cast<int>(b.x1 * k),
               static_cast<int>(b.y1 * k)};
  };
  const int slack = k < 1 ? 2 : 8;
  const Box frame = DarkBox(p), wantFrame = scaled(want.frame);
  ASSERT_LE(frame.x0, frame.x1) << what << ": no dark pixel at all";
  EXPECT_NEAR(frame.x0, wantFrame.x0, slack) << what;
  EXPECT_NEAR(frame.y0, wantFrame.y0, slack) << what;
  EXPECT_NEAR(frame.x1, wantFrame.x1, slack) << what;
  EXPECT_NEAR(frame.y1, wantFrame.y1, slack) << what;
  const double proportion =
      ((frame.x1 - frame.x0 + 1) / (204.0 * k)) / ((frame.y1 - frame.y0 + 1) / (196.0 * k));
  EXPECT_NEAR(proportion, want.frameProportion, 0.04 * want.frameProportion) << what;

  // Each side: along the middle of its length, ink near the frame's edge
  // (or a pixel or two beside: a dithered colour leaves the same gaps in
  // every row of a line).
  const int bandX = std::max(2, static_cast<int>(0.15 * 204 * k));
  const int bandY = std::max(2, static_cast<int>(0.15 * 196 * k));
  auto share = [&](bool vertical, int edge, int inward) {
    const int from = vertical ? frame.y0 : frame.x0, to = vertical ? frame.y1 : frame.x1;
    const int margin = (to - from) / 20;
    int inked = 0, all = 0;
    for (int along = from + margin; along <= to - margin; ++along, ++all) {
      bool found = false;
      const int band = vertical ? bandX : bandY;
      for (int d = 0; d < band && !found; ++d)
        for (int beside = std::max(from, along - 2); beside <= std::min(to, along + 2) && !found; ++beside) {
          const int across = edge + inward * d;
          found = vertical ? p.At(across, beside) < 128 : p.At(beside, across) < 128;
        }
      inked += found;
    }
    return all ? static_cast<double>(inked) / all : 0.0;
  };
  EXPECT_GT(share(true, frame.x0, 1), 0.95) << what << ": left side";
  EXPECT_GT(share(true, frame.x1, -1), 0.95) << what << ": right side";
  EXPECT_GT(share(false, frame.y0, 1), 0.95) << what << ": top side";
  EXPECT_GT(share(false, frame.y1, -1), 0.95) << what << ": bottom side";

  const int insetX = static_cast<int>(0.2 * 204 * k), insetY = static_cast<int>(0.2 * 196 * k);
  const Box square = DarkBox(p, frame.x0 + insetX, frame.y0 + insetY, frame.x1 - insetX, frame.y1 - insetY);
  const Box wantSquare = scaled(want.square);
  ASSERT_LE(square.x0, square.x1) << what << ": no square";
  EXPECT_NEAR(square.x0, wantSquare.x0, slack) << what << ": square";
  EXPECT_NEAR(square.y0, wantSquare.y0, slack) << what << ": square";
  EXPECT_NEAR(square.x1, wantSquare.x1, slack) << what << ": square";
  EXPECT_NEAR(square.y1, wantSquare.y1, slack) << what << ": square";
  EXPECT_GT(DarkShare(p, square), 0.9) << what << ": the square is not solid";
}

}  // namespace uploads

}  // namespace faxfix
