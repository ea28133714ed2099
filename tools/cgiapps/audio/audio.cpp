// Sound files: the WAV header reader, the conversion of whole files between
// audio types, silence clipping in place, silence files and level measures.
// Files are read whole into memory and converted there. Everything that is
// written goes to a fresh file beside the destination first and replaces the
// destination by rename only once every byte has been written, so a failed write
// never leaves a truncated destination behind.
#include "audio.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <system_error>

#include "fileutil.h"
#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "winfile.h"

namespace fs = std::filesystem;

namespace {

// Sizes of sources and outputs are held to what a signed 32-bit count can
// address, as every size of the module's callers is.
constexpr int64_t kMaxFileBytes = INT32_MAX;
constexpr int kWavHeaderBytes = 44;

uint32_t ReadLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool HasWavExtension(const char* path) {
  const char* ext = FileGetExtension(path);
  return ext && strlen(ext) == 3 && StrStartsWithNoCase(ext, "wav");
}

// Closes a stdio file when the scope ends.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file) fclose(file);
  }
};

// Frees a malloc'ed block when the scope ends.
struct MemFree {
  void* block;
  ~MemFree() { free(block); }
};

// Reads a file through a window of 64 KiB, so that a header walk over many
// small chunks costs a read per window rather than a seek and a read per
// chunk.
struct FileWindow {
  explicit FileWindow(FILE* f) : file(f) {}
  FILE* file;
  int64_t start = 0;
  size_t length = 0;
  uint8_t bytes[1 << 16];

  bool ReadAt(int64_t pos, void* out, size_t n) {
    if (pos < start || pos + static_cast<int64_t>(n) > start + static_cast<int64_t>(length)) {
      if (fseek(file, static_cast<long>(pos), SEEK_SET) != 0) return false;
      start = pos;
      length = fread(bytes, 1, sizeof bytes, file);
      if (n > length) return false;
    }
    memcpy(out, bytes + (pos - start), n);
    return true;
  }
};

// Opens a source for reading. The platform's open refuses a FIFO, a socket
// or a folder at once, where a plain fopen would wait on a FIFO until some
// writer came; a device reads as a file without size.
FILE* OpenSource(const char* path) { return PlatformOpenStream(path, "rb"); }

// The size of an open file, -1 when it cannot be told.
int64_t OpenFileSize(FILE* f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = ftell(f);
  return size < 0 ? -1 : static_cast<int64_t>(size);
}

// ---------------------------------------------------------------------------
// Replacing a destination
// ---------------------------------------------------------------------------

// A file written under a unique name in the destination's folder and renamed
// over the destination by Commit. The new file gets the mode of the file it
// replaces, or the mode a new file gets (0666 less the umask). Anything but a
// missing destination or a regular file we may write is never replaced; a
// link counts as something else, since renaming over it would cut the link
// rather than write where it points. Without Commit the temporary file is
// removed.
class ReplacingFile {
 public:
  ~ReplacingFile() { Abandon(); }

  bool Begin(const char* destPath) {
    dest_ = destPath;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dest_, ec);
    if (ec && st.type() != fs::file_type::not_found) return false;
    const bool exists = st.type() != fs::file_type::not_found;
    if (exists && st.type() != fs::file_type::regular) return false;
    // A destination we may not write stays as it is, as it would if it were
    // opened and truncated in place; opening it to append changes nothing.
    if (exists) {
      FILE* probe = fopen(dest_.c_str(), "ab");
      if (!probe) return false;
      fclose(probe);
    }

    std::string folder;
    const size_t cut = dest_.find_last_of("/\\");
    if (cut != std::string::npos) folder = dest_.substr(0, cut + 1);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
      char name[40];
      snprintf(name, sizeof name, ".kivo%08x%08x.tmp", static_cast<unsigned>(random()),
               static_cast<unsigned>(random()));
      const std::string candidate = folder + name;
      file_ = fopen(candidate.c_str(), "wbx");
      if (file_) temp_ = candidate;
      if (!file_ && errno != EEXIST) break;
    }
    if (!file_) return false;
    if (exists) {
      fs::permissions(temp_, st.permissions() & fs::perms::all, fs::perm_options::replace, ec);
      if (ec) return false;
    }
    return true;
  }

  bool Write(const void* data, size_t length) {
    if (!file_) return false;
    if (length == 0) return true;
    return fwrite(data, 1, length, file_) == length;
  }

  // Closes the file, checks that every byte reached it and renames it over
  // the destination. False leaves the destination as it was.
  bool Commit() {
    if (!file_) return false;
    const bool written = fflush(file_) == 0 && !ferror(file_);
    const bool closed = fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed) return false;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dest_, ec);
    if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::regular) return false;
    fs::rename(temp_, dest_, ec);
    if (ec) return false;
    temp_.clear();
    return true;
  }

 private:
  void Abandon() {
    if (file_) fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) {
      std::error_code ec;
      fs::remove(temp_, ec);
      temp_.clear();
    }
  }

  std::string dest_;
  std::string temp_;
  FILE* file_ = nullptr;
};

// Writes the blocks one after another to a file that replaces destPath.
bool ReplaceFileWith(const char* destPath, const void* first, size_t firstLength,
                     const void* second = nullptr, size_t secondLength = 0) {
  try {
    ReplacingFile out;
    return out.Begin(destPath) && out.Write(first, firstLength) &&
           out.Write(second, secondLength) && out.Commit();
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Conversion steps
// ---------------------------------------------------------------------------

// Raises a quiet recording so that its peak becomes 28000. -32768 counts as
// 32768; silence and recordings already at 28000 or above stay as they are.
// The factor goes through a table of every sample value, which gives the
// same truncated quotients as dividing each sample and spares the division.
bool NormalisePeak(int16_t* samples, int64_t count) {
  int peak = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int a = samples[i] < 0 ? -samples[i] : samples[i];
    if (a > peak) peak = a;
  }
  if (peak < 1 || peak > 27999) return true;
  int16_t* scaled = static_cast<int16_t*>(malloc(65536 * sizeof(int16_t)));
  if (!scaled) return false;
  for (int v = -32768; v < 32768; ++v) {
    scaled[v + 32768] = static_cast<int16_t>(v * 28000 / peak);
  }
  for (int64_t i = 0; i < count; ++i) samples[i] = scaled[samples[i] + 32768];
  free(scaled);
  return true;
}

// Changes the rate from srcRate to dstRate kHz: every interval between two
// source samples is drawn as dstRate points on the line between them (an
// integer step, so the last point may fall short of the next sample), and
// every output sample is the mean of srcRate consecutive points, the groups
// running on across intervals (a box filter at the common rate). Output
// samples the points do not reach (when the rate rises) repeat the last
// sample written, or the last source sample when none was.
//
// The points of one interval that fall into one group are summed at once:
// m points from v on, each step higher, add m v + step m (m - 1) / 2, the
// same integer sum as adding them one by one.
void ResampleInto(uint8_t* out, int64_t outCount, int unit, AudioSampleWriter write,
                  const int16_t* s, int64_t count, int srcRate, int dstRate) {
  int64_t j = 0;
  if (srcRate == dstRate) {
    for (; j < outCount; ++j) write(out + j * unit, s[j]);
    return;
  }
  int n = 0;  // points in the current group
  int32_t sum = 0;
  int16_t last = s[count - 1];
  for (int64_t i = 0; i + 1 < count && j < outCount; ++i) {
    const int step = (s[i + 1] - s[i]) / dstRate;
    int v = s[i];
    for (int left = dstRate; left > 0 && j < outCount;) {
      const int m = left < srcRate - n ? left : srcRate - n;
      sum += m * v + step * (m * (m - 1) / 2);
      v += m * step;
      n += m;
      left -= m;
      if (n == srcRate) {
        last = static_cast<int16_t>(sum / srcRate);
        write(out + j * unit, last);
        ++j;
        n = 0;
        sum = 0;
      }
    }
  }
  for (; j < outCount; ++j) write(out + j * unit, last);
}

void BuildWavHeader(uint8_t* h, AudioType type, int unit, uint32_t count) {
  const int encoding = AudioTypeEncoding(type);
  const uint32_t rate = static_cast<uint32_t>(AudioTypeRate(type));
  const uint32_t dataBytes = count * static_cast<uint32_t>(unit);
  uint16_t tag = 0;
  if (encoding == AUDIO_ENC_PCM16 || encoding == AUDIO_ENC_PCM16_STEREO) tag = 1;
  if (encoding == AUDIO_ENC_ALAW) tag = 6;
  if (encoding == AUDIO_ENC_ULAW) tag = 7;
  const bool stereo = encoding == AUDIO_ENC_PCM16_STEREO;
  memcpy(h, "RIFF", 4);
  WriteLe32(h + 4, dataBytes + 36);
  memcpy(h + 8, "WAVEfmt ", 8);
  WriteLe32(h + 16, 16);
  WriteLe16(h + 20, tag);
  WriteLe16(h + 22, stereo ? 2 : 1);
  WriteLe32(h + 24, rate * 1000);
  WriteLe32(h + 28, stereo ? rate * 4000 : rate * 1000 * static_cast<uint32_t>(unit));
  WriteLe16(h + 32, static_cast<uint16_t>(stereo ? 4 : unit));
  WriteLe16(h + 34, static_cast<uint16_t>(stereo ? 16 : unit * 8));
  memcpy(h + 36, "data", 4);
  WriteLe32(h + 40, dataBytes);
}

// The loudness test shared by clipping and the level measures: a sample is
// loud when its 16-bit pattern u lies strictly between threshold and
// 65535 - threshold, that is above threshold or below -threshold - 1.
inline bool IsLoud(int16_t sample, int64_t threshold) {
  const int64_t u = static_cast<uint16_t>(sample);
  return threshold < u && u < 65535 - threshold;
}

}  // namespace

// ---------------------------------------------------------------------------
// WAV header
// ---------------------------------------------------------------------------

AudioType WavReadHeader(const char* path, long* dataOffset) {
  if (!path) return 0;
  FileCloser in{OpenSource(path)};
  if (!in.file) return 0;
  const int64_t fileSize = OpenFileSize(in.file);
  if (fileSize < 36) return 0;
  std::unique_ptr<FileWindow> window(new (std::nothrow) FileWindow(in.file));
  if (!window) return 0;
  uint8_t h[36];
  if (!window->ReadAt(0, h, sizeof h)) return 0;
  if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0)
    return 0;
  const uint32_t formatSize = ReadLe32(h + 16);
  if (formatSize < 16) return 0;

  // Positions are 64-bit and every step moves forward by at least a chunk
  // header, so no size in the file can turn the walk back or make it loop.
  int64_t pos = 20 + static_cast<int64_t>(formatSize);
  for (;;) {
    uint8_t chunk[8];
    if (pos + 8 > fileSize || !window->ReadAt(pos, chunk, sizeof chunk)) return 0;
    // The data chunk's size is not trusted: streamed files carry 0 or
    // 0xFFFFFFFF there, and every byte to the end of the file is sample data.
    if (memcmp(chunk, "data", 4) == 0) break;
    const int64_t size = ReadLe32(chunk + 4);
    if (pos + 8 + size > fileSize) return 0;
    pos += 8 + size + (size & 1);
  }
  if (dataOffset) *dataOffset = static_cast<long>(pos + 8);

  const uint16_t tag = ReadLe16(h + 20);
  const uint16_t channels = ReadLe16(h + 22);
  const uint16_t bits = ReadLe16(h + 34);
  int encoding;
  if (tag == 1 && channels == 1 && bits == 16) {
    encoding = AUDIO_ENC_PCM16;
  } else if (tag == 1 && channels == 2 && bits == 16) {
    encoding = AUDIO_ENC_PCM16_STEREO;
  } else if (tag == 6 && channels == 1 && bits == 8) {
    encoding = AUDIO_ENC_ALAW;
  } else if (tag == 7 && channels == 1 && bits == 8) {
    encoding = AUDIO_ENC_ULAW;
  } else {
    return 0;
  }
  // A rate of 255 500 Hz or more has no rate byte; it is refused rather than
  // wrapped onto a low rate.
  const uint64_t rate = (static_cast<uint64_t>(ReadLe32(h + 24)) + 500) / 1000;
  if (rate > 255) return 0;
  return static_cast<AudioType>(encoding << 8 | rate);
}

// ---------------------------------------------------------------------------
// File conversion
// ---------------------------------------------------------------------------

int AudioConvertFile(const char* destPath, AudioType destType, const char* sourcePath,
                     AudioType sourceType) {
  long dataOffset = 0;
  if (sourcePath && (HasWavExtension(sourcePath) || sourceType == 0)) {
    sourceType = WavReadHeader(sourcePath, &dataOffset);
    if (sourceType == 0) return 0;
  }
  int srcBytes = 0, unit = 0;
  AudioSampleReader read = AudioGetReader(sourceType, &srcBytes);
  AudioSampleWriter write = AudioGetWriter(destType, &unit);
  if (!read || !write) return 0;
  if (!destPath || !sourcePath) return 1;
  const int srcRate = AudioTypeRate(sourceType);
  const int dstRate = AudioTypeRate(destType);
  if (srcRate == 0 || dstRate == 0) return 0;

  // One buffer holds the source bytes and then, decoded in place, the 16-bit
  // samples: wide enough for whichever of the two is larger.
  uint8_t* raw = nullptr;
  int64_t count = 0, outCount = 0;
  {
    FileCloser in{OpenSource(sourcePath)};
    if (!in.file) return 0;
    const int64_t size = OpenFileSize(in.file);
    if (size < 0 || size > kMaxFileBytes) return 0;
    count = (size - dataOffset) / srcBytes;
    if (count <= 0) return 0;
    // A single sample at a halved rate gives a negative count: an empty
    // stream. An output beyond the size limit is refused before anything is
    // read.
    outCount = count * dstRate / srcRate - 1;
    if (outCount < 0) outCount = 0;
    if (outCount * unit + kWavHeaderBytes > kMaxFileBytes) return 0;
    raw = static_cast<uint8_t*>(malloc(static_cast<size_t>(count * (srcBytes < 2 ? 2 : srcBytes))));
    if (!raw) return 0;
    if (fseek(in.file, dataOffset, SEEK_SET) != 0 ||
        fread(raw, 1, static_cast<size_t>(count * srcBytes), in.file) !=
            static_cast<size_t>(count * srcBytes)) {
      free(raw);
      return 0;
    }
  }
  MemFree rawGuard{raw};

  AudioEnsureTables();
  // Sample i lands on bytes 2i and 2i+1. From wider samples that is never
  // ahead of what is still to be read, so decode forwards; from one-byte
  // samples it is never behind, so decode backwards.
  int16_t* samples = reinterpret_cast<int16_t*>(raw);
  if (srcBytes >= 2) {
    for (int64_t i = 0; i < count; ++i) samples[i] = read(raw + i * srcBytes);
  } else {
    for (int64_t i = count - 1; i >= 0; --i) samples[i] = read(raw + i);
  }

  if (!NormalisePeak(samples, count)) return 0;

  uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(outCount * unit) + 1));
  if (!out) return 0;
  MemFree outGuard{out};
  ResampleInto(out, outCount, unit, write, samples, count, srcRate, dstRate);
  free(raw);
  rawGuard.block = nullptr;

  uint8_t* data = out;
  uint32_t dataCount = static_cast<uint32_t>(outCount);
  MemFree mp3Guard{nullptr};
  if (AudioTypeEncoding(destType) == AUDIO_ENC_MP3) {
    int bytes = 0;
    uint8_t* mp3 = AudioEncodeMp3(reinterpret_cast<const int16_t*>(out),
                                  static_cast<AudioType>(dstRate | 0x0100),
                                  static_cast<int>(outCount), &bytes);
    if (!mp3) return 0;
    mp3Guard.block = mp3;
    data = mp3;
    unit = 1;
    dataCount = static_cast<uint32_t>(bytes);
  }

  uint8_t header[kWavHeaderBytes];
  const bool wav = HasWavExtension(destPath);
  if (wav) BuildWavHeader(header, destType, unit, dataCount);
  const size_t dataBytes = static_cast<size_t>(dataCount) * static_cast<size_t>(unit);
  const bool ok = wav ? ReplaceFileWith(destPath, header, sizeof header, data, dataBytes)
                      : ReplaceFileWith(destPath, data, dataBytes);
  return ok ? 1 : 0;
}

uint32_t AudioGetSampleCount(AudioType type, uint32_t byteCount) {
  switch (AudioTypeEncoding(type)) {
    case AUDIO_ENC_PCM16: return byteCount >> 1;
    case AUDIO_ENC_PCM16_STEREO: return byteCount >> 2;
    default: return byteCount;
  }
}

int AudioConvertBuffer(uint8_t* dest, AudioType destType, const uint8_t* source,
                       AudioType sourceType, uint32_t count) {
  AudioEnsureTables();
  if (AudioTypeRate(sourceType) != AudioTypeRate(destType)) return 0;
  if (count == 0) return 1;
  int srcBytes = 0, dstBytes = 0;
  AudioSampleReader read = AudioGetReader(sourceType, &srcBytes);
  AudioSampleWriter write = AudioGetWriter(destType, &dstBytes);
  if (!read || !write) return 0;
  if (!dest || !source) return 1;
  // Buffers that share bytes are converted sample by sample, each sample
  // read before its own output is stored, whatever that does to the rest;
  // apart they go block by block through the run coders.
  const uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(source);
  const bool apart = d + static_cast<uint64_t>(count) * dstBytes <= s ||
                     s + static_cast<uint64_t>(count) * srcBytes <= d;
  if (!apart) {
    for (uint32_t i = 0; i < count; ++i) {
      write(dest, read(source));
      source += srcBytes;
      dest += dstBytes;
    }
    return 1;
  }
  int16_t block[4096];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < 4096 ? count - done : 4096;
    AudioDecodeSamples(block, source, sourceType, n);
    AudioEncodeSamples(dest, block, destType, n);
    source += static_cast<size_t>(n) * srcBytes;
    dest += static_cast<size_t>(n) * dstBytes;
    done += n;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Silence clipping
// ---------------------------------------------------------------------------

int AudioClipSilence(const char* path, AudioType type, int16_t threshold) {
  if (!path) return 0;
  if (threshold < 0) {
    if (threshold != -1) return 0;
    threshold = AudioGetSilenceClipValue();
  }
  AudioEnsureTables();
  int b = 0;
  AudioSampleReader read = AudioGetReader(type, &b);
  if (!read) return 0;

  int32_t size = 0;
  uint8_t* data = reinterpret_cast<uint8_t*>(FileReadAll(path, &size));
  if (!data) return 0;
  MemFree dataGuard{data};
  // An empty file, or one too short to hold a sample, has nothing to cut.
  if (size < b) return 1;

  // Only whole samples count; a trailing part of one is dropped.
  const int64_t whole = size - size % b;
  int64_t first = -1, last = -1;
  for (int64_t p = 0; p < whole; p += b) {
    if (IsLoud(read(data + p), threshold)) {
      last = p;
      if (first == -1) first = p;
    }
  }
  const int64_t margin = static_cast<int64_t>(AudioTypeRate(type)) * b * 500;
  int64_t end = (first > last ? first : last) + margin;
  if (end >= whole) end = whole - b;
  // With no loud sample the end lies one byte short of the margin; keep whole
  // samples only.
  end -= ((end % b) + b) % b;
  int64_t start = first - margin;
  if (start < 0) start = 0;
  if (end < start) end = start;

  return ReplaceFileWith(path, data + start, static_cast<size_t>(end - start)) ? 1 : 0;
}

int16_t AudioGetSilenceClipValue() {
  static int16_t cached = -1;
  if (cached >= 0) return cached;
  const int value = ProfileReadInt("main", "silence_clip_value");
  cached = value < 1 ? 1500 : value > 32767 ? 32767 : static_cast<int16_t>(value);
  return cached;
}

// ---------------------------------------------------------------------------
// Silence files and levels
// ---------------------------------------------------------------------------

int AudioWriteSilence(const char* path, AudioType type, int milliseconds) {
  if (!path) return 0;
  AudioEnsureTables();
  int b = 0;
  AudioSampleWriter write = nullptr;
  const int encoding = AudioTypeEncoding(type);
  if (encoding >= AUDIO_ENC_PCM16 && encoding <= AUDIO_ENC_PCM16_STEREO)
    write = AudioGetWriter(type, &b);
  // A type without silence leaves an empty file, as a failed write would.
  if (!write) {
    ReplaceFileWith(path, nullptr, 0);
    return 0;
  }
  const int64_t count = static_cast<int64_t>(AudioTypeRate(type)) * milliseconds;
  const int64_t blocks = count > 0 ? (count - 1) / 512 + 1 : 0;
  const int64_t bytes = blocks * 512 * b;
  if (bytes > kMaxFileBytes) return 0;

  // One block of 512 samples of silence, in the type's own bytes.
  uint8_t block[512 * 4];
  for (int i = 0; i < 512; ++i) write(block + i * b, 0);
  try {
    ReplacingFile out;
    if (!out.Begin(path)) return 0;
    for (int64_t i = 0; i < blocks; ++i) {
      if (!out.Write(block, static_cast<size_t>(512 * b))) return 0;
    }
    return out.Commit() ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int AudioGetTrailingSilence(int previousMs, const uint8_t* samples, int count, int threshold,
                            AudioType type) {
  if (!samples || count <= 0) return previousMs;
  if (threshold < 0) {
    if (threshold != -1) return previousMs;
    threshold = AudioGetSilenceClipValue();
  }
  int b = 0;
  AudioSampleReader read = AudioGetReader(type, &b);
  if (!read) return previousMs;
  const int rate = AudioTypeRate(type);
  if (rate == 0) return previousMs;
  AudioEnsureTables();
  int64_t run = 0;
  for (int i = 0; i < count; ++i) {
    if (IsLoud(read(samples + static_cast<int64_t>(i) * b), threshold)) {
      run = 0;
      previousMs = 0;
    } else {
      ++run;
    }
  }
  return static_cast<int>(run / rate) + previousMs;
}

uint32_t AudioGetMeanLevel(const uint8_t* samples, int count, AudioType type) {
  int b = 0;
  AudioSampleReader read = AudioGetReader(type, &b);
  if (!samples || count <= 0 || !read) return 0;
  AudioEnsureTables();
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const uint16_t u = static_cast<uint16_t>(read(samples + static_cast<int64_t>(i) * b));
    sum += (u & 0x8000) ? 65536u - u : u;
  }
  const uint32_t mean = static_cast<uint32_t>(sum / static_cast<uint64_t>(count));
  LogPrintf("%u", mean);
  return mean;
}
