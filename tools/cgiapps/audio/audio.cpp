// Sound files: the WAV header reader, the conversion of whole files between
// audio types, silence clipping, silence files and level measures. Nothing
// holds a sound whole: a conversion streams the source through cache-sized
// blocks, once for its peak and once for the output (and, when the silence
// of its result is cut, once more before to find the loud part), and the
// clipper reads its file from both ends and copies the kept part. Memory
// thus follows the block size, never the sound's length. Everything that is
// written goes through the platform's output routine, so a failed write
// never leaves a truncated destination behind and an existing one stays as
// it was.
#include "audio.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fileutil.h"
#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "winfile.h"
#include "winoutput.h"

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
// Writing a destination
// ---------------------------------------------------------------------------

// An output through the platform's routine: written beside the destination
// and put at its name by Commit, or abandoned (nothing changed) when the
// scope ends first.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { PlatformOutputAbandon(out_); }

  bool Begin(const char* destPath) {
    out_ = PlatformOutputBegin(destPath, 0);
    file_ = out_ ? PlatformOutputStream(out_) : nullptr;
    return file_ != nullptr;
  }

  bool Write(const void* data, size_t length) {
    return length == 0 || fwrite(data, 1, length, file_) == length;
  }

  // False leaves the destination as it was.
  bool Commit() {
    PlatformOutput* out = out_;
    out_ = nullptr;
    return PlatformOutputCommit(out) != FALSE;
  }

 private:
  PlatformOutput* out_ = nullptr;
  FILE* file_ = nullptr;
};

// Writes the blocks one after another as the whole of destPath.
bool WriteOutput(const char* destPath, const void* first, size_t firstLength,
                 const void* second = nullptr, size_t secondLength = 0) {
  OutputFile out;
  return out.Begin(destPath) && out.Write(first, firstLength) && out.Write(second, secondLength) &&
         out.Commit();
}

// ---------------------------------------------------------------------------
// Conversion steps
// ---------------------------------------------------------------------------

// Samples travel through the conversion in blocks of this many: small enough
// that a block's raw bytes, its decoded samples and the encoded output stay
// in the processor's caches, large enough that each read and write moves a
// good stretch of the file.
constexpr size_t kBlockSamples = 1 << 14;

// The source's samples, read block by block from the data offset on and
// decoded to 16 bits. Reading the file whole would cost more in fresh memory
// (every page of it faulted in and zeroed) than the conversion itself; two
// passes over the blocks, one for the peak and one for the output, find the
// file in the page cache the second time. The file is read kReadBlocks
// blocks at a time, since each read call has a fixed cost of its own.
class SampleSource {
 public:
  ~SampleSource() { free(raw_); }

  void Open(FILE* file, long offset, AudioType type, int bytesPerSample, int64_t count) {
    file_ = file;
    offset_ = offset;
    type_ = type;
    bytes_ = static_cast<size_t>(bytesPerSample);
    count_ = count;
  }

  bool Rewind() {
    if (!raw_) raw_ = static_cast<uint8_t*>(malloc(kReadBlocks * kBlockSamples * bytes_));
    next_ = 0;
    held_ = 0;
    taken_ = 0;
    return raw_ && fseek(file_, offset_, SEEK_SET) == 0;
  }

  // Decodes the next samples, at most kBlockSamples, into out: how many, 0
  // after the last one, -1 when the file ends early.
  int64_t Next(int16_t* out) {
    if (taken_ == held_) {
      const int64_t left = count_ - next_;
      const int64_t room = static_cast<int64_t>(kReadBlocks * kBlockSamples);
      const int64_t n = left < room ? left : room;
      if (n <= 0) return 0;
      const size_t length = static_cast<size_t>(n) * bytes_;
      if (fread(raw_, 1, length, file_) != length) return -1;
      next_ += n;
      held_ = static_cast<size_t>(n);
      taken_ = 0;
    }
    const size_t n = held_ - taken_ < kBlockSamples ? held_ - taken_ : kBlockSamples;
    AudioDecodeSamples(out, raw_ + taken_ * bytes_, type_, n);
    taken_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  static constexpr size_t kReadBlocks = 8;

  FILE* file_ = nullptr;
  long offset_ = 0;
  AudioType type_ = 0;
  size_t bytes_ = 1;
  int64_t count_ = 0;
  int64_t next_ = 0;   // samples read from the file
  size_t held_ = 0;    // samples in raw_
  size_t taken_ = 0;   // of them decoded
  uint8_t* raw_ = nullptr;
};

// The loudness test shared by clipping and the level measures: a sample is
// loud when its 16-bit pattern u lies strictly between threshold and
// 65535 - threshold, that is above threshold or below -threshold - 1.
inline bool IsLoud(int16_t sample, int64_t threshold) {
  const int64_t u = static_cast<uint16_t>(sample);
  return threshold < u && u < 65535 - threshold;
}

// Where converted samples go: encoded block by block into an output file
// (from a given sample on), or, for MP3 output, collected as 16-bit PCM in
// one buffer for the encoder; or nowhere, only looked at for the first and
// the last loud sample, as a reader of the stored samples would hear them.
class SampleSink {
 public:
  SampleSink(AudioType type, int unit) : type_(type), unit_(unit) {}
  ~SampleSink() {
    free(pcm_);
    free(bytes_);
  }

  bool ToFile(OutputFile* file) {
    file_ = file;
    bytes_ = static_cast<uint8_t*>(malloc(kBlockSamples * static_cast<size_t>(unit_)));
    return Allocate() && bytes_;
  }
  bool ToMemory(uint8_t* memory) {
    memory_ = memory;
    return Allocate();
  }
  bool ToScan(int16_t threshold) {
    scan_ = true;
    threshold_ = threshold;
    bytes_ = static_cast<uint8_t*>(malloc(kBlockSamples * static_cast<size_t>(unit_)));
    return Allocate() && bytes_;
  }

  // Samples before the first'th are dropped (file output).
  void KeepFrom(int64_t first) { keepFrom_ = first; }

  // After a scan: the index of the first and of the last loud sample, -1
  // when there is none.
  int64_t FirstLoud() const { return firstLoud_; }
  int64_t LastLoud() const { return lastLoud_; }

  void Put(int16_t sample) {
    pcm_[used_++] = sample;
    if (used_ == kBlockSamples) Flush();
  }
  // For a producer that fills the block through its own index: the block,
  // how much of it is used, and the new count (a full block is handed on).
  int16_t* Block() { return pcm_; }
  size_t Used() const { return used_; }
  void SetUsed(size_t used) {
    used_ = used;
    if (used_ == kBlockSamples) Flush();
  }
  void PutRun(const int16_t* samples, size_t n) {
    while (n > 0) {
      const size_t take = n < kBlockSamples - used_ ? n : kBlockSamples - used_;
      memcpy(pcm_ + used_, samples, take * sizeof *samples);
      used_ += take;
      samples += take;
      n -= take;
      if (used_ == kBlockSamples) Flush();
    }
  }

  // Hands on what is collected; false once any write has failed.
  bool Flush() {
    if (used_ > 0 && ok_) {
      if (scan_) {
        Scan();
      } else if (file_) {
        const int64_t drop = keepFrom_ - handed_;
        const size_t skip = drop <= 0 ? 0 : drop < static_cast<int64_t>(used_) ? drop : used_;
        AudioEncodeSamples(bytes_, pcm_ + skip, type_, used_ - skip);
        ok_ = file_->Write(bytes_, (used_ - skip) * static_cast<size_t>(unit_));
      } else {
        AudioEncodeSamples(memory_, pcm_, type_, used_);
        memory_ += used_ * static_cast<size_t>(unit_);
      }
      handed_ += static_cast<int64_t>(used_);
    }
    used_ = 0;
    return ok_;
  }

 private:
  bool Allocate() {
    pcm_ = static_cast<int16_t*>(malloc(kBlockSamples * sizeof(int16_t)));
    return pcm_ != nullptr;
  }

  // The block is stored and read back, since an encoding may store a sample
  // other than it was given (G.711 keeps fewer bits); the loud ones count.
  void Scan() {
    AudioEncodeSamples(bytes_, pcm_, type_, used_);
    AudioDecodeSamples(pcm_, bytes_, type_, used_);
    size_t i = 0;
    if (firstLoud_ < 0) {
      while (i < used_ && !IsLoud(pcm_[i], threshold_)) ++i;
      if (i == used_) return;
      firstLoud_ = handed_ + static_cast<int64_t>(i);
    }
    // The last loud sample of the block, sought from its end; the first one
    // found above stops the search at the latest.
    size_t k = used_;
    while (k > i && !IsLoud(pcm_[k - 1], threshold_)) --k;
    if (k > i) lastLoud_ = handed_ + static_cast<int64_t>(k - 1);
  }

  AudioType type_;
  int unit_;
  OutputFile* file_ = nullptr;
  uint8_t* memory_ = nullptr;
  int16_t* pcm_ = nullptr;
  uint8_t* bytes_ = nullptr;
  size_t used_ = 0;
  int64_t handed_ = 0;    // samples handed on before the block
  int64_t keepFrom_ = 0;  // the first sample written
  bool scan_ = false;
  int16_t threshold_ = 0;
  int64_t firstLoud_ = -1;
  int64_t lastLoud_ = -1;
  bool ok_ = true;
};

// The peak of a source for the normalisation: the largest absolute sample,
// -32768 counting as 32768. -1 when the source cannot be read. Only a peak
// below 28000 changes anything, so the search ends at the first block that
// holds a sample of 28000 or more and returns what it has seen so far.
//
// It is the larger of the highest sample and the negated lowest. Both are
// kept for sixteen lanes side by side and the lanes combined once a block:
// a shape that the compiler takes in vector registers, with no step that
// depends on the one before.
int PeakOf(SampleSource& source, int16_t* block) {
  if (!source.Rewind()) return -1;
  constexpr int kLanes = 16;
  int16_t high[kLanes] = {}, low[kLanes] = {};
  int peak = 0;
  for (;;) {
    const int64_t n = source.Next(block);
    if (n < 0) return -1;
    if (n == 0) return peak;
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      for (int k = 0; k < kLanes; ++k) {
        high[k] = block[i + k] > high[k] ? block[i + k] : high[k];
        low[k] = block[i + k] < low[k] ? block[i + k] : low[k];
      }
    }
    for (; i < n; ++i) {
      high[0] = block[i] > high[0] ? block[i] : high[0];
      low[0] = block[i] < low[0] ? block[i] : low[0];
    }
    for (int k = 0; k < kLanes; ++k) {
      peak = high[k] > peak ? high[k] : peak;
      peak = -low[k] > peak ? -low[k] : peak;
    }
    if (peak >= 28000) return peak;
  }
}

// Raises a quiet recording so that its peak becomes 28000: silence and
// recordings already at 28000 or above stay as they are. The factor goes
// through a table of every sample value, which gives the same truncated
// quotients as dividing each sample and spares the division.
class PeakScaler {
 public:
  ~PeakScaler() { free(scaled_); }

  bool Init(int peak) {
    if (peak < 1 || peak > 27999) return true;
    scaled_ = static_cast<int16_t*>(malloc(65536 * sizeof(int16_t)));
    if (!scaled_) return false;
    for (int v = -32768; v < 32768; ++v) {
      scaled_[v + 32768] = static_cast<int16_t>(v * 28000 / peak);
    }
    return true;
  }

  void Apply(int16_t* samples, int64_t count) const {
    if (!scaled_) return;
    for (int64_t i = 0; i < count; ++i) samples[i] = scaled_[samples[i] + 32768];
  }

 private:
  int16_t* scaled_ = nullptr;
};

// Truncating division by a fixed divisor of 1 to 255, for dividends below
// 2^24 in magnitude, as a multiplication and a shift. With m = ceil(2^32 / d)
// we have m d = 2^32 + e, e < d; for |a| = q d + r the product |a| m / 2^32
// is q + (r + |a| e / 2^32) / d, and |a| e < 2^32 keeps the fraction below 1,
// so the whole part is q.
class SmallDivisor {
 public:
  explicit SmallDivisor(int d) : m_(((uint64_t{1} << 32) + static_cast<uint64_t>(d) - 1) / d) {}

  int Divide(int a) const {
    assert(a > -(1 << 24) && a < (1 << 24));
    const int sign = a >> 31;  // 0 or -1
    const uint64_t magnitude = static_cast<uint32_t>((a ^ sign) - sign);
    const int q = static_cast<int>((magnitude * m_) >> 32);
    return (q ^ sign) - sign;
  }

 private:
  uint64_t m_;
};

// Changes the rate from srcRate to dstRate kHz: every interval between two
// source samples is drawn as dstRate points on the line between them (an
// integer step, so the last point may fall short of the next sample), and
// every output sample is the mean of srcRate consecutive points, the groups
// running on across intervals (a box filter at the common rate). Output
// samples the points do not reach (when the rate rises) repeat the last
// sample written, or the last source sample when none was. At equal rates
// the samples pass as they are, all but the last.
//
// The source arrives in blocks; the state between them is the sample that
// opens the next interval and the group that is still being summed.
//
// The points of one interval that fall into one group are summed at once:
// m points from v on, each step higher, add m v + step m (m - 1) / 2, the
// same integer sum as adding them one by one. When the rate falls, most
// intervals lie inside one group and leave it open; they take the short way.
// The differences divided stay within 2^16 and the sums within
// 255 x 32768 < 2^24, the range of SmallDivisor.
class RateChanger {
 public:
  RateChanger(int srcRate, int dstRate, int64_t outCount)
      : srcRate_(srcRate),
        dstRate_(dstRate),
        outCount_(outCount),
        intervalSpan_(dstRate * (dstRate - 1) / 2),
        byDst_(dstRate),
        bySrc_(srcRate) {}

  void Feed(const int16_t* s, int64_t count, SampleSink& sink) {
    if (count <= 0) return;
    if (srcRate_ == dstRate_) {
      const int64_t take = count < outCount_ - j_ ? count : outCount_ - j_;
      if (take > 0) sink.PutRun(s, static_cast<size_t>(take));
      j_ += take;
      previous_ = s[count - 1];
      started_ = true;
      return;
    }
    int64_t i = 0;
    if (!started_) {
      previous_ = s[0];
      started_ = true;
      i = 1;
    }
    // The state lives in locals for the loop: the compiler cannot tell the
    // block's stores from the members and would reload them after each.
    int16_t* const out = sink.Block();
    size_t used = sink.Used();
    int n = n_;
    int32_t sum = sum_;
    int64_t j = j_;
    int16_t previous = previous_;
    int16_t last = last_;
    while (i < count && j < outCount_) {
      // A run of intervals that all fall inside the open group and leave it
      // open: no output sample is due, so the count need not be looked at.
      for (; i < count && dstRate_ < srcRate_ - n; ++i) {
        const int step = byDst_.Divide(s[i] - previous);
        sum += dstRate_ * previous + step * intervalSpan_;
        n += dstRate_;
        previous = s[i];
      }
      if (i == count) break;
      const int step = byDst_.Divide(s[i] - previous);
      int v = previous;
      previous = s[i];
      ++i;
      for (int left = dstRate_; left > 0 && j < outCount_;) {
        const int m = left < srcRate_ - n ? left : srcRate_ - n;
        sum += m * v + step * (m * (m - 1) / 2);
        v += m * step;
        n += m;
        left -= m;
        if (n == srcRate_) {
          last = static_cast<int16_t>(bySrc_.Divide(sum));
          out[used++] = last;
          if (used == kBlockSamples) {
            sink.SetUsed(used);
            used = 0;
          }
          ++j;
          n = 0;
          sum = 0;
        }
      }
    }
    sink.SetUsed(used);
    n_ = n;
    sum_ = sum;
    j_ = j;
    last_ = last;
    previous_ = s[count - 1];
  }

  // Whether every output sample is given: the rest of the source changes
  // none of them.
  bool Full() const { return j_ >= outCount_; }

  // Fills the output up to its count; previous_ is then the last source
  // sample. At equal rates the output is full by now.
  void Finish(SampleSink& sink) {
    const int16_t fill = j_ > 0 ? last_ : previous_;
    for (; j_ < outCount_; ++j_) sink.Put(fill);
  }

 private:
  const int srcRate_, dstRate_;
  const int64_t outCount_;
  const int intervalSpan_;  // dstRate (dstRate - 1) / 2
  const SmallDivisor byDst_, bySrc_;
  int64_t j_ = 0;
  int n_ = 0;  // points in the current group
  int32_t sum_ = 0;
  int16_t previous_ = 0;
  int16_t last_ = 0;  // the last sample the groups gave
  bool started_ = false;
};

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

// The kept part of a cut: of `whole` bytes of samples of b bytes at `rate`
// kHz whose first and last loud samples start at the byte positions first
// and last (-1 when there is none), the bytes [*start, *end) are kept: half
// a second before the first loud sample to half a second after the last, that
// sample included, but never the file's last sample, and whole samples only.
// With no loud sample the steps keep half a second less one sample from the
// start.
void ClipRange(int64_t whole, int b, int rate, int64_t first, int64_t last, int64_t* start,
               int64_t* end) {
  const int64_t margin = static_cast<int64_t>(rate) * b * 500;
  int64_t e = (first > last ? first : last) + margin;
  if (e >= whole) e = whole - b;
  // With no loud sample the end lies one byte short of the margin; keep whole
  // samples only.
  e -= ((e % b) + b) % b;
  int64_t s = first - margin;
  if (s < 0) s = 0;
  if (e < s) e = s;
  *start = s;
  *end = e;
}

// One source being converted: its type and samples read through its WAV
// header, the output's count, the peak scaling, and any number of passes
// over the source that each hand the output (or its start) to a sink.
class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { free(block_); }

  // The steps before the first sample is read. 1 ready; 0 refused; -1 when
  // a path is NULL and the pair of types is supported.
  int Open(const char* destPath, AudioType destType, const char* sourcePath,
           AudioType sourceType) {
    long dataOffset = 0;
    int64_t dataBytes = -1;  // a raw source: every byte of the file
    if (sourcePath && (HasWavExtension(sourcePath) || sourceType == 0)) {
      sourceType = WavReadSampleRange(sourcePath, &dataOffset, &dataBytes);
      if (sourceType == 0) return 0;
    }
    int srcBytes = 0;
    if (!AudioGetReader(sourceType, &srcBytes) || !AudioGetWriter(destType, &unit_)) return 0;
    if (!destPath || !sourcePath) return -1;
    srcRate_ = AudioTypeRate(sourceType);
    dstRate_ = AudioTypeRate(destType);
    if (srcRate_ == 0 || dstRate_ == 0) return 0;

    in_.file = OpenSource(sourcePath);
    if (!in_.file) return 0;
    const int64_t size = OpenFileSize(in_.file);
    if (size < 0 || size > kMaxFileBytes) return 0;
    // The file may have changed since its header was read; what it holds
    // now bounds the samples.
    int64_t sampleBytes = size - dataOffset;
    if (dataBytes >= 0 && dataBytes < sampleBytes) sampleBytes = dataBytes;
    const int64_t count = sampleBytes / srcBytes;
    if (count <= 0) return 0;
    // A single sample at a halved rate gives a negative count: an empty
    // stream. An output beyond the size limit is refused before anything
    // is read.
    outCount_ = count * dstRate_ / srcRate_ - 1;
    if (outCount_ < 0) outCount_ = 0;
    if (outCount_ * unit_ + kWavHeaderBytes > kMaxFileBytes) return 0;

    AudioEnsureTables();
    source_.Open(in_.file, dataOffset, sourceType, srcBytes, count);
    block_ = static_cast<int16_t*>(malloc(kBlockSamples * sizeof(int16_t)));
    return block_ ? 1 : 0;
  }

  // Reads the source once for its peak and readies the scaling.
  bool FindPeak() { return scaler_.Init(PeakOf(source_, block_)); }

  // One pass: the first `limit` output samples (at most OutCount) decoded,
  // scaled, resampled and handed to the sink. The source is read only as
  // far as they need. False when it ends early or a write fails.
  bool Run(SampleSink& sink, int64_t limit) {
    if (!source_.Rewind()) return false;
    RateChanger changer(srcRate_, dstRate_, limit);
    while (!changer.Full()) {
      const int64_t n = source_.Next(block_);
      if (n < 0) return false;
      if (n == 0) break;
      scaler_.Apply(block_, n);
      changer.Feed(block_, n, sink);
    }
    changer.Finish(sink);
    return sink.Flush();
  }

  int64_t OutCount() const { return outCount_; }
  int Unit() const { return unit_; }
  int DestRate() const { return dstRate_; }

 private:
  FileCloser in_{nullptr};
  SampleSource source_;
  PeakScaler scaler_;
  int16_t* block_ = nullptr;
  int unit_ = 0;
  int srcRate_ = 0, dstRate_ = 0;
  int64_t outCount_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// WAV header
// ---------------------------------------------------------------------------

AudioType WavReadHeader(const char* path, long* dataOffset) {
  return WavReadSampleRange(path, dataOffset, nullptr);
}

AudioType WavReadSampleRange(const char* path, long* dataOffset, int64_t* dataBytes) {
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
    const int64_t size = ReadLe32(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) {
      // Editors put LIST or "id3 " chunks behind the data, and an odd size
      // is followed by a pad byte; neither may sound. A file written as a
      // stream cannot know its size in advance and leaves 0, 0xFFFFFFFF or
      // 0x7FFFF000 there: its samples run to the end of the file.
      const int64_t toEnd = fileSize - (pos + 8);
      if (dataOffset) *dataOffset = static_cast<long>(pos + 8);
      if (dataBytes) *dataBytes = size == 0 || size > toEnd ? toEnd : size;
      break;
    }
    if (pos + 8 + size > fileSize) return 0;
    pos += 8 + size + (size & 1);
  }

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
  Converter converter;
  const int opened = converter.Open(destPath, destType, sourcePath, sourceType);
  if (opened <= 0) return opened < 0 ? 1 : 0;
  if (!converter.FindPeak()) return 0;
  const int64_t outCount = converter.OutCount();
  const int unit = converter.Unit();

  const bool wav = HasWavExtension(destPath);
  uint8_t header[kWavHeaderBytes];
  if (AudioTypeEncoding(destType) == AUDIO_ENC_MP3) {
    // The encoder takes the whole recording at once.
    uint8_t* pcm = static_cast<uint8_t*>(malloc(static_cast<size_t>(outCount * unit) + 1));
    if (!pcm) return 0;
    MemFree pcmGuard{pcm};
    SampleSink sink(destType, unit);
    if (!sink.ToMemory(pcm) || !converter.Run(sink, outCount)) return 0;
    int bytes = 0;
    uint8_t* mp3 = AudioEncodeMp3(reinterpret_cast<const int16_t*>(pcm),
                                  static_cast<AudioType>(converter.DestRate() | 0x0100),
                                  static_cast<int>(outCount), &bytes);
    if (!mp3) return 0;
    MemFree mp3Guard{mp3};
    free(pcm);
    pcmGuard.block = nullptr;
    if (wav) BuildWavHeader(header, destType, 1, static_cast<uint32_t>(bytes));
    const size_t length = static_cast<size_t>(bytes);
    const bool ok = wav ? WriteOutput(destPath, header, sizeof header, mp3, length)
                        : WriteOutput(destPath, mp3, length);
    return ok ? 1 : 0;
  }

  OutputFile out;
  if (!out.Begin(destPath)) return 0;
  if (wav) {
    BuildWavHeader(header, destType, unit, static_cast<uint32_t>(outCount));
    if (!out.Write(header, sizeof header)) return 0;
  }
  SampleSink sink(destType, unit);
  if (!sink.ToFile(&out) || !converter.Run(sink, outCount)) return 0;
  return out.Commit() ? 1 : 0;
}

int AudioConvertFileClipped(const char* destPath, AudioType destType, const char* sourcePath,
                            AudioType sourceType, int16_t threshold) {
  if (threshold < 0) {
    if (threshold != -1) return 0;
    threshold = AudioGetSilenceClipValue();
  }
  // The cut reads the stored samples back; MP3 has no reader.
  int b = 0;
  if (!AudioGetReader(destType, &b)) return 0;
  Converter converter;
  const int opened = converter.Open(destPath, destType, sourcePath, sourceType);
  if (opened <= 0) return opened < 0 ? 1 : 0;
  if (!converter.FindPeak()) return 0;
  const int unit = converter.Unit();
  assert(unit == b);

  // The converted sound is made twice rather than kept: once to find its
  // loud part, once to write what of it is kept.
  SampleSink scan(destType, unit);
  if (!scan.ToScan(threshold) || !converter.Run(scan, converter.OutCount())) return 0;
  const int64_t first = scan.FirstLoud(), last = scan.LastLoud();
  int64_t start = 0, end = 0;
  ClipRange(converter.OutCount() * b, b, converter.DestRate(), first < 0 ? -1 : first * b,
            last < 0 ? -1 : last * b, &start, &end);

  OutputFile out;
  if (!out.Begin(destPath)) return 0;
  if (HasWavExtension(destPath)) {
    uint8_t header[kWavHeaderBytes];
    BuildWavHeader(header, destType, unit, static_cast<uint32_t>((end - start) / b));
    if (!out.Write(header, sizeof header)) return 0;
  }
  SampleSink sink(destType, unit);
  if (!sink.ToFile(&out)) return 0;
  sink.KeepFrom(start / b);
  if (!converter.Run(sink, end / b)) return 0;
  return out.Commit() ? 1 : 0;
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
  if (!AudioGetReader(type, &b)) return 0;

  FileCloser in{OpenSource(path)};
  if (!in.file) return 0;
  const int64_t size = OpenFileSize(in.file);
  if (size < 0 || size > kMaxFileBytes) return 0;
  // An empty file, or one too short to hold a sample, has nothing to cut.
  if (size < b) return 1;
  uint8_t* raw = static_cast<uint8_t*>(malloc(kBlockSamples * 4));
  int16_t* samples = static_cast<int16_t*>(malloc(kBlockSamples * sizeof(int16_t)));
  MemFree rawGuard{raw}, samplesGuard{samples};
  if (!raw || !samples) return 0;

  // Reads and decodes the n samples from byte position at.
  auto decode = [&](int64_t at, size_t n) {
    if (fseek(in.file, static_cast<long>(at), SEEK_SET) != 0 ||
        fread(raw, static_cast<size_t>(b), n, in.file) != n)
      return false;
    AudioDecodeSamples(samples, raw, type, n);
    return true;
  };
  // Only whole samples count; a trailing part of one is dropped. The first
  // loud sample is sought from the front and the last from the back, so the
  // loud middle of a recording is never read.
  const int64_t count = size / b;
  const int64_t block = static_cast<int64_t>(kBlockSamples);
  int64_t first = -1, last = -1;
  for (int64_t at = 0; at < count && first < 0;) {
    const size_t n = static_cast<size_t>(count - at < block ? count - at : block);
    if (!decode(at * b, n)) return 0;
    for (size_t i = 0; i < n; ++i) {
      if (IsLoud(samples[i], threshold)) {
        first = (at + static_cast<int64_t>(i)) * b;
        break;
      }
    }
    at += static_cast<int64_t>(n);
  }
  for (int64_t to = count; first >= 0 && last < 0 && to > first / b;) {
    const int64_t from = to - block > first / b ? to - block : first / b;
    const size_t n = static_cast<size_t>(to - from);
    if (!decode(from * b, n)) return 0;
    for (size_t k = n; k > 0; --k) {
      if (IsLoud(samples[k - 1], threshold)) {
        last = (from + static_cast<int64_t>(k) - 1) * b;
        break;
      }
    }
    to = from;
  }
  // Found again from the back unless the file changed in between.
  if (first >= 0 && last < 0) last = first;
  int64_t start = 0, end = 0;
  ClipRange(count * b, b, AudioTypeRate(type), first, last, &start, &end);

  OutputFile out;
  if (!out.Begin(path) || fseek(in.file, static_cast<long>(start), SEEK_SET) != 0) return 0;
  for (int64_t at = start; at < end;) {
    const size_t n = static_cast<size_t>(end - at < 4 * block ? end - at : 4 * block);
    if (fread(raw, 1, n, in.file) != n || !out.Write(raw, n)) return 0;
    at += static_cast<int64_t>(n);
  }
  return out.Commit() ? 1 : 0;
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
    WriteOutput(path, nullptr, 0);
    return 0;
  }
  const int64_t count = static_cast<int64_t>(AudioTypeRate(type)) * milliseconds;
  const int64_t blocks = count > 0 ? (count - 1) / 512 + 1 : 0;
  const int64_t bytes = blocks * 512 * b;
  if (bytes > kMaxFileBytes) return 0;

  // One block of 512 samples of silence, in the type's own bytes.
  uint8_t block[512 * 4];
  for (int i = 0; i < 512; ++i) write(block + i * b, 0);
  OutputFile out;
  if (!out.Begin(path)) return 0;
  for (int64_t i = 0; i < blocks; ++i) {
    if (!out.Write(block, static_cast<size_t>(512 * b))) return 0;
  }
  return out.Commit() ? 1 : 0;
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
