// Fixtures shared by the file-format tests: pages made from a pixel rule,
// outside tools started by name, PNM pictures as those tools write them, PNG
// files encoded by hand (so the reader is not judged by its own library),
// and the text of this process's log.
#pragma once

#include <gtest/gtest.h>
#include <libpng16/png.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bmp.h"
#include "log.h"
#include "testsupport.h"

namespace fx {

// ---- pages -----------------------------------------------------------------

// A page whose pixel at (x, y from the top) is rule(x, y), as 0xAARRGGBB.
inline Bmp MakePage(int width, int height, const std::function<uint32_t(int, int)>& rule) {
  Bmp page;
  std::memset(&page, 0, sizeof page);
  EXPECT_EQ(BmpInit(&page, width, height, 0), 1);
  for (int y = 0; y < height; ++y) {
    uint32_t* row = BmpGetRow(&page, y);
    for (int x = 0; x < width; ++x) row[x] = rule(x, y);
  }
  return page;
}

inline uint32_t Grey(int g) {
  uint32_t v = static_cast<uint32_t>(g) & 0xFF;
  return 0xFF000000u | (v << 16) | (v << 8) | v;
}

inline uint32_t Rgb(int r, int g, int b, int a = 255) {
  return (static_cast<uint32_t>(a & 0xFF) << 24) | (static_cast<uint32_t>(r & 0xFF) << 16) |
         (static_cast<uint32_t>(g & 0xFF) << 8) | static_cast<uint32_t>(b & 0xFF);
}

// A reproducible pseudo-random stream for noisy pages.
inline uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Black and white "text": blocks and strokes that Group 4 codes in many
// ways (runs of every length, changes from line to line).
inline uint32_t FaxPattern(int x, int y) {
  bool black = ((x / 7 + y / 5) % 3 == 0 && (y % 40) < 30) ||
               (Hash(static_cast<uint32_t>(y * 4096 + x / 3)) % 11 == 0);
  return black ? 0xFF000000u : 0xFFFFFFFFu;
}

// Owns pages made by a test or handed over by a reader.
struct PageSet {
  Bmp* pages = nullptr;
  int count = 0;
  PageSet() = default;
  PageSet(const PageSet&) = delete;
  PageSet& operator=(const PageSet&) = delete;
  ~PageSet() { Reset(); }
  void Reset() {
    for (int i = 0; i < count && pages != nullptr; ++i) BmpRelease(&pages[i]);
    std::free(pages);
    pages = nullptr;
    count = 0;
  }
  void Add(const Bmp& page) {
    pages = static_cast<Bmp*>(std::realloc(pages, sizeof(Bmp) * static_cast<size_t>(count + 1)));
    pages[count++] = page;
  }
};

// ---- tools -----------------------------------------------------------------

inline std::string ToolPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// Runs an outside tool with this process's isolation settings.
inline kivotest::ProgramResult Tool(const std::string& name, const std::vector<std::string>& args) {
  return kivotest::RunProgram(ToolPath(name), args, kivotest::BaseEnvironment());
}

// The same, failing the test when the tool does not end with 0.
inline std::string ToolOk(const std::string& name, const std::vector<std::string>& args) {
  kivotest::ProgramResult r = Tool(name, args);
  EXPECT_EQ(r.exitCode, 0) << name << " failed: " << r.err;
  return r.out;
}

// ---- pictures --------------------------------------------------------------

// Samples of a picture, top row first, channels interleaved.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
  std::vector<uint8_t> samples;
  uint8_t at(int x, int y, int c = 0) const {
    return samples[(static_cast<size_t>(y) * width + x) * channels + c];
  }
};

// Reads P4 (black read as 0, white as 255), P5 and P6 files of maxval 255.
inline Picture ReadPnm(const std::string& path) {
  std::string data = kivotest::ReadFile(path);
  Picture pic;
  size_t pos = 0;
  auto token = [&]() {
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  std::string magic = token();
  pic.width = std::atoi(token().c_str());
  pic.height = std::atoi(token().c_str());
  int maxval = magic == "P4" ? 1 : std::atoi(token().c_str());
  EXPECT_TRUE(maxval == 1 || maxval == 255) << path;
  ++pos;  // the single white space before the raster
  pic.channels = magic == "P6" ? 3 : 1;
  pic.samples.resize(static_cast<size_t>(pic.width) * pic.height * pic.channels);
  if (magic == "P4") {
    size_t rowBytes = (static_cast<size_t>(pic.width) + 7) / 8;
    if (data.size() < pos + rowBytes * pic.height) {
      ADD_FAILURE() << path << " is short";
      return pic;
    }
    for (int y = 0; y < pic.height; ++y)
      for (int x = 0; x < pic.width; ++x) {
        bool black = (static_cast<uint8_t>(data[pos + y * rowBytes + x / 8]) >> (7 - x % 8)) & 1;
        pic.samples[static_cast<size_t>(y) * pic.width + x] = black ? 0 : 255;
      }
  } else {
    if (data.size() < pos + pic.samples.size()) {
      ADD_FAILURE() << path << " is short";
      return pic;
    }
    std::memcpy(pic.samples.data(), data.data() + pos, pic.samples.size());
  }
  return pic;
}

inline void WritePnm(const std::string& path, const Picture& pic) {
  std::string magic = pic.channels == 3 ? "P6" : "P5";
  std::string header = magic + "\n" + std::to_string(pic.width) + " " + std::to_string(pic.height) + "\n255\n";
  kivotest::WriteFile(path, header + std::string(pic.samples.begin(), pic.samples.end()));
}

// Decodes a PNG with libpng's simplified interface into the given format
// (PNG_FORMAT_GRAY, PNG_FORMAT_RGB, PNG_FORMAT_RGBA).
inline Picture DecodePng(const std::string& path, png_uint_32 format) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Picture pic;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return pic;
  }
  image.format = format;
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  pic.channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(format));
  pic.samples.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pic.samples.data(), 0, nullptr))
    ADD_FAILURE() << path << ": " << image.message;
  return pic;
}

// ---- PNG files by hand -------------------------------------------------------

inline void PutBig32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void PutChunk(std::string& out, const char* type, const std::string& body) {
  PutBig32(out, static_cast<uint32_t>(body.size()));
  std::string typed = std::string(type, 4) + body;
  out += typed;
  PutBig32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                            static_cast<uInt>(typed.size()))));
}

inline std::string PngIhdr(uint32_t width, uint32_t height, int bitDepth, int colourType) {
  std::string ihdr;
  PutBig32(ihdr, width);
  PutBig32(ihdr, height);
  ihdr.push_back(static_cast<char>(bitDepth));
  ihdr.push_back(static_cast<char>(colourType));
  ihdr += std::string(3, '\0');
  return ihdr;
}

inline std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  deflated.resize(size);
  return deflated;
}

// A whole PNG file: rows are the packed samples of each row (no filter
// byte); palette and transparency are the PLTE and tRNS bodies when given.
inline std::string EncodePng(uint32_t width, uint32_t height, int bitDepth, int colourType,
                             const std::vector<std::string>& rows, const std::string& palette = "",
                             const std::string& transparency = "") {
  std::string raw;
  for (const std::string& row : rows) raw += '\0' + row;
  std::string png("\x89PNG\r\n\x1A\n", 8);
  PutChunk(png, "IHDR", PngIhdr(width, height, bitDepth, colourType));
  if (!palette.empty()) PutChunk(png, "PLTE", palette);
  if (!transparency.empty()) PutChunk(png, "tRNS", transparency);
  PutChunk(png, "IDAT", Deflate(raw));
  PutChunk(png, "IEND", "");
  return png;
}

// ---- the log -----------------------------------------------------------------

inline std::string LogText() {
  char path[MAX_PATH];
  LogGetFilePath(path, sizeof path, nullptr);
  return kivotest::PathExists(path) ? kivotest::ReadFile(path) : std::string();
}

inline bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }

}  // namespace fx

#include <sys/resource.h>

#include <csignal>

namespace fx {

// Runs body in a child whose files cannot grow beyond limit bytes: a write
// past it fails (EFBIG) as on a full disk, instead of ending the process.
inline int WithFileSizeLimit(uint64_t limit, const std::function<int()>& body) {
  return kivotest::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
    return body();
  });
}

// The peak resident memory of this process so far, in MiB.
inline long PeakMemoryMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace fx

#include <tifflib.h>

namespace fx {

// The samples of one directory of an uncompressed TIFF (as `tiffcp -c none`
// leaves it), rows as stored, with the fields that say how to read them.
struct TiffPlane {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, photometric = 0, compression = 0;
  std::vector<std::vector<uint8_t>> rows;
  // Bit x of a 1-bit row, the first pixel in the most significant bit.
  bool Bit(uint32_t x, uint32_t y) const { return (rows[y][x / 8] >> (7 - x % 8)) & 1; }
};

inline TiffPlane ReadTiffPlane(const std::string& path, int directory) {
  TiffPlane plane;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr || !TIFFSetDirectory(tif, static_cast<tdir_t>(directory))) {
    ADD_FAILURE() << "cannot read directory " << directory << " of " << path;
    if (tif != nullptr) TIFFClose(tif);
    return plane;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &plane.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &plane.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &plane.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &plane.samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &plane.photometric);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &plane.compression);
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
  for (uint32_t y = 0; y < plane.height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
      ADD_FAILURE() << "cannot read row " << y << " of " << path;
      break;
    }
    plane.rows.push_back(row);
  }
  TIFFClose(tif);
  return plane;
}

}  // namespace fx

namespace fx {

// ---- a classic little-endian TIFF made field by field --------------------


struct Field {
  uint16_t tag, type;
  uint32_t count, value;
};

inline void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
inline void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Header, one directory at offset 8 holding the fields (sorted by the
// caller), the next-directory offset, then data at the offset the fields
// name as 8 + 2 + 12 * n + 4.
inline std::string MakeTiff(const std::vector<Field>& fields, const std::string& data, uint32_t nextIfd = 0) {
  std::string s = "II*";
  s.push_back('\0');
  Put32(s, 8);
  Put16(s, static_cast<uint16_t>(fields.size()));
  for (const Field& f : fields) {
    Put16(s, f.tag);
    Put16(s, f.type);
    Put32(s, f.count);
    Put32(s, f.value);
  }
  Put32(s, nextIfd);
  return s + data;
}

inline uint32_t DataOffset(size_t fieldCount) { return static_cast<uint32_t>(8 + 2 + 12 * fieldCount + 4); }

}  // namespace fx
