// Sample codecs: the G.711 conversions, the process-wide tables built from
// them once, the per-encoding sample readers and writers over those tables,
// and the MPEG Layer III encoder on the compression manager. Readers and
// writers keep no state; the tables are written only while they are built.
#include "codec.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "winacm.h"

// ---------------------------------------------------------------------------
// G.711 conversions
// ---------------------------------------------------------------------------

uint8_t AudioReverseBits(uint8_t value) {
  uint8_t r = 0;
  for (int k = 0; k < 8; ++k) {
    if (value & (1u << k)) r |= static_cast<uint8_t>(0x80u >> k);
  }
  return r;
}

// A-law works on the 13-bit value. The magnitude of a negative value is its
// one's complement, so -1 and 0 sit in the two innermost intervals and the
// characteristic stays symmetric around -0.5.
uint8_t AudioLinearToAlaw(int sample) {
  const int value = sample >> 3;
  int magnitude = value >= 0 ? value : ~value;  // 0..4095
  int code;
  if (magnitude < 32) {
    code = magnitude >> 1;
  } else {
    // Segment k holds the magnitudes from 16 << k to (32 << k) - 1, those
    // with 5 + k significant bits.
    const int segment = std::bit_width(static_cast<unsigned>(magnitude)) - 5;
    code = (segment << 4) | ((magnitude >> segment) & 0x0F);
  }
  if (value >= 0) code |= 0x80;
  return static_cast<uint8_t>(code ^ 0x55);
}

int AudioAlawToLinear(uint8_t code) {
  const int c = code ^ 0x55;
  const int segment = (c >> 4) & 0x07;
  int magnitude = ((c & 0x0F) << 1) | 1;  // interval midpoint, in half steps
  if (segment > 0) magnitude = (magnitude + 32) << (segment - 1);
  magnitude <<= 3;  // 13-bit value times 8
  return (c & 0x80) ? magnitude : -magnitude;
}

// mu-law works on the 14-bit value with the magnitude limited to 8159 and the
// bias 33 added. The biased magnitude of the limit is 8192, one past the last
// segment; it belongs to the outermost code.
uint8_t AudioLinearToUlaw(int sample) {
  const int value = sample >> 2;
  int magnitude = value >= 0 ? value : -value;
  if (magnitude > 8159) magnitude = 8159;
  magnitude += 33;
  int code;
  if (magnitude >= 8192) {
    code = 0x7F;
  } else {
    // Segment k ends below 64 << k: the first holds everything below 64,
    // segment k > 0 the magnitudes with 6 + k significant bits.
    const int segment =
        magnitude < 64 ? 0 : std::bit_width(static_cast<unsigned>(magnitude)) - 6;
    code = (segment << 4) | ((magnitude >> (segment + 1)) & 0x0F);
  }
  code ^= 0x7F;
  if (value >= 0) code |= 0x80;
  // Zero-code suppression of digital telephone lines: an all-zero byte breaks
  // their ones density, so the two loudest negative codes move onto 0x02.
  if (code == 0x00 || code == 0x01) code = 0x02;
  return static_cast<uint8_t>(code);
}

int AudioUlawToLinear(uint8_t code) {
  const int c = static_cast<uint8_t>(~code);
  const int segment = (c >> 4) & 0x07;
  const int step = 4 << (segment + 1);
  const int magnitude = (128 << segment) + step * (c & 0x0F) + step / 2 - 4 * 33;
  return (c & 0x80) ? -magnitude : magnitude;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

namespace {

int16_t g_alawDecode[256];
int16_t g_ulawDecode[256];
int16_t g_alawReversedDecode[256];
uint8_t g_alawEncode[65536];
uint8_t g_ulawEncode[65536];
uint8_t g_alawReversedEncode[65536];
int g_tablesBuilt = 0;

inline uint16_t Pattern(int16_t sample) { return static_cast<uint16_t>(sample); }

int16_t ReadPcm16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// The mean of left and right, floored: the sum is taken at full width before
// the arithmetic shift.
int16_t ReadPcm16Stereo(const uint8_t* p) {
  const int sum = ReadPcm16(p) + ReadPcm16(p + 2);
  return static_cast<int16_t>(sum >> 1);
}

int16_t ReadAlaw(const uint8_t* p) { return g_alawDecode[*p]; }
int16_t ReadUlaw(const uint8_t* p) { return g_ulawDecode[*p]; }
int16_t ReadAlawReversed(const uint8_t* p) { return g_alawReversedDecode[*p]; }

void WritePcm16(uint8_t* p, int16_t sample) {
  p[0] = static_cast<uint8_t>(Pattern(sample) & 0xFF);
  p[1] = static_cast<uint8_t>(Pattern(sample) >> 8);
}

void WritePcm16Stereo(uint8_t* p, int16_t sample) {
  WritePcm16(p, sample);
  WritePcm16(p + 2, sample);
}

void WriteAlaw(uint8_t* p, int16_t sample) { *p = g_alawEncode[Pattern(sample)]; }
void WriteUlaw(uint8_t* p, int16_t sample) { *p = g_ulawEncode[Pattern(sample)]; }
void WriteAlawReversed(uint8_t* p, int16_t sample) { *p = g_alawReversedEncode[Pattern(sample)]; }

}  // namespace

void AudioInitTables() {
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    g_alawDecode[c] = static_cast<int16_t>(AudioAlawToLinear(code));
    g_ulawDecode[c] = static_cast<int16_t>(AudioUlawToLinear(code));
    g_alawReversedDecode[AudioReverseBits(code)] = static_cast<int16_t>(AudioAlawToLinear(code));
  }
  // Every process that converts builds the tables first, so the reversal
  // of the 65536 A-law codes goes through a table of the 256 bytes.
  uint8_t reversed[256];
  for (int c = 0; c < 256; ++c) reversed[c] = AudioReverseBits(static_cast<uint8_t>(c));
  for (int i = 0; i < 65536; ++i) {
    const int s = i < 32768 ? i : i - 65536;
    g_alawEncode[i] = AudioLinearToAlaw(s);
    g_ulawEncode[i] = AudioLinearToUlaw(s);
    g_alawReversedEncode[i] = reversed[g_alawEncode[i]];
  }
}

void AudioEnsureTables() {
  if (g_tablesBuilt == 0) {
    AudioInitTables();
    g_tablesBuilt = 1;
  }
}

// ---------------------------------------------------------------------------
// Readers and writers
// ---------------------------------------------------------------------------

AudioSampleReader AudioGetReader(AudioType type, int* bytesPerSample) {
  AudioSampleReader reader = nullptr;
  int bytes = 0;
  switch (AudioTypeEncoding(type)) {
    case AUDIO_ENC_PCM16: reader = ReadPcm16; bytes = 2; break;
    case AUDIO_ENC_ALAW: reader = ReadAlaw; bytes = 1; break;
    case AUDIO_ENC_ULAW: reader = ReadUlaw; bytes = 1; break;
    case AUDIO_ENC_ALAW_REVERSED: reader = ReadAlawReversed; bytes = 1; break;
    case AUDIO_ENC_PCM16_STEREO: reader = ReadPcm16Stereo; bytes = 4; break;
    default: return nullptr;
  }
  if (bytesPerSample) *bytesPerSample = bytes;
  return reader;
}

AudioSampleWriter AudioGetWriter(AudioType type, int* bytesPerSample) {
  AudioSampleWriter writer = nullptr;
  int bytes = 0;
  switch (AudioTypeEncoding(type)) {
    case AUDIO_ENC_PCM16:
    case AUDIO_ENC_MP3: writer = WritePcm16; bytes = 2; break;
    case AUDIO_ENC_ALAW: writer = WriteAlaw; bytes = 1; break;
    case AUDIO_ENC_ULAW: writer = WriteUlaw; bytes = 1; break;
    case AUDIO_ENC_ALAW_REVERSED: writer = WriteAlawReversed; bytes = 1; break;
    case AUDIO_ENC_PCM16_STEREO: writer = WritePcm16Stereo; bytes = 4; break;
    default: return nullptr;
  }
  if (bytesPerSample) *bytesPerSample = bytes;
  return writer;
}

// ---------------------------------------------------------------------------
// Whole runs of samples
// ---------------------------------------------------------------------------

// The loops below do what the readers and writers do, sample for sample, but
// with the encoding chosen once per run: a call through a pointer for every
// sample costs more than the table look-up it wraps. On a little-endian host
// a PCM sample's two bytes are its 16-bit value as memory holds it, so mono
// PCM is a plain copy and stereo goes in groups of a fixed size, a shape the
// compiler turns into vector instructions at the usual optimisation level.

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr size_t kGroup = 16;

void DecodePcm16(int16_t* samples, const uint8_t* bytes, size_t count) {
  if constexpr (kLittleEndian) {
    memcpy(samples, bytes, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) samples[i] = ReadPcm16(bytes + 2 * i);
  }
}

void DecodePcm16Stereo(int16_t* __restrict samples, const uint8_t* __restrict bytes, size_t count) {
  size_t i = 0;
  if constexpr (kLittleEndian) {
    for (; i + kGroup <= count; i += kGroup) {
      int16_t pairs[2 * kGroup];
      memcpy(pairs, bytes + 4 * i, sizeof pairs);
      // The floored mean in 16 bits: with l = 2a + x and r = 2b + y,
      // (l + r) >> 1 = a + b + (x & y), and a + b + 1 never leaves the
      // 16-bit range, so eight samples fit a vector register instead of four.
      for (size_t k = 0; k < kGroup; ++k) {
        const int16_t l = pairs[2 * k], r = pairs[2 * k + 1];
        samples[i + k] = static_cast<int16_t>((l >> 1) + (r >> 1) + (l & r & 1));
      }
    }
  }
  for (; i < count; ++i) samples[i] = ReadPcm16Stereo(bytes + 4 * i);
}

void EncodePcm16(uint8_t* bytes, const int16_t* samples, size_t count) {
  if constexpr (kLittleEndian) {
    memcpy(bytes, samples, count * 2);
  } else {
    for (size_t i = 0; i < count; ++i) WritePcm16(bytes + 2 * i, samples[i]);
  }
}

void EncodePcm16Stereo(uint8_t* __restrict bytes, const int16_t* __restrict samples, size_t count) {
  size_t i = 0;
  if constexpr (kLittleEndian) {
    for (; i + kGroup <= count; i += kGroup) {
      int16_t pairs[2 * kGroup];
      for (size_t k = 0; k < kGroup; ++k) pairs[2 * k] = pairs[2 * k + 1] = samples[i + k];
      memcpy(bytes + 4 * i, pairs, sizeof pairs);
    }
  }
  for (; i < count; ++i) WritePcm16Stereo(bytes + 4 * i, samples[i]);
}

void DecodeTable(int16_t* samples, const uint8_t* bytes, size_t count, const int16_t* table) {
  for (size_t i = 0; i < count; ++i) samples[i] = table[bytes[i]];
}

void EncodeTable(uint8_t* bytes, const int16_t* samples, size_t count, const uint8_t* table) {
  for (size_t i = 0; i < count; ++i) bytes[i] = table[Pattern(samples[i])];
}

}  // namespace

int AudioDecodeSamples(int16_t* samples, const uint8_t* bytes, AudioType type, size_t count) {
  switch (AudioTypeEncoding(type)) {
    case AUDIO_ENC_PCM16: DecodePcm16(samples, bytes, count); return 1;
    case AUDIO_ENC_PCM16_STEREO: DecodePcm16Stereo(samples, bytes, count); return 1;
    case AUDIO_ENC_ALAW: DecodeTable(samples, bytes, count, g_alawDecode); return 1;
    case AUDIO_ENC_ULAW: DecodeTable(samples, bytes, count, g_ulawDecode); return 1;
    case AUDIO_ENC_ALAW_REVERSED: DecodeTable(samples, bytes, count, g_alawReversedDecode); return 1;
    default: return 0;
  }
}

int AudioEncodeSamples(uint8_t* bytes, const int16_t* samples, AudioType type, size_t count) {
  switch (AudioTypeEncoding(type)) {
    case AUDIO_ENC_PCM16:
    case AUDIO_ENC_MP3: EncodePcm16(bytes, samples, count); return 1;
    case AUDIO_ENC_PCM16_STEREO: EncodePcm16Stereo(bytes, samples, count); return 1;
    case AUDIO_ENC_ALAW: EncodeTable(bytes, samples, count, g_alawEncode); return 1;
    case AUDIO_ENC_ULAW: EncodeTable(bytes, samples, count, g_ulawEncode); return 1;
    case AUDIO_ENC_ALAW_REVERSED: EncodeTable(bytes, samples, count, g_alawReversedEncode); return 1;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// MPEG Layer III
// ---------------------------------------------------------------------------

uint8_t* AudioEncodeMp3(const int16_t* samples, AudioType type, int sampleCount, int* byteCount) {
  if (!samples || sampleCount <= 0) return nullptr;
  const int encoding = AudioTypeEncoding(type);
  if (encoding != AUDIO_ENC_PCM16 && encoding != AUDIO_ENC_PCM16_STEREO) return nullptr;

  // The rate byte counts whole kHz; the three CD-derived rates are meant.
  DWORD rate = static_cast<DWORD>(AudioTypeRate(type)) * 1000;
  if (rate == 11000) rate = 11025;
  if (rate == 22000) rate = 22050;
  if (rate == 44000) rate = 44100;

  WAVEFORMATEX source;
  std::memset(&source, 0, sizeof source);
  source.wFormatTag = WAVE_FORMAT_PCM;
  source.nChannels = encoding == AUDIO_ENC_PCM16 ? 1 : 2;
  source.nSamplesPerSec = rate;
  source.nBlockAlign = static_cast<WORD>(2 * source.nChannels);
  source.nAvgBytesPerSec = rate * source.nBlockAlign;
  source.wBitsPerSample = 16;
  source.cbSize = 0;

  MPEGLAYER3WAVEFORMAT mp3;
  std::memset(&mp3, 0, sizeof mp3);
  mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  if (acmFormatSuggest(nullptr, &source, &mp3.wfx, sizeof mp3, ACM_FORMATSUGGESTF_WFORMATTAG) != 0)
    return nullptr;

  HACMSTREAM stream = nullptr;
  if (acmStreamOpen(&stream, nullptr, &source, &mp3.wfx, nullptr, 0, 0,
                    ACM_STREAMOPENF_NONREALTIME) != 0)
    return nullptr;

  const DWORD sourceBytes = static_cast<DWORD>(sampleCount) * 2;
  DWORD destBytes = 0;
  if (acmStreamSize(stream, sourceBytes, &destBytes, ACM_STREAMSIZEF_SOURCE) != 0) {
    acmStreamClose(stream, 0);
    return nullptr;
  }
  uint8_t* out = static_cast<uint8_t*>(malloc(destBytes ? destBytes : 1));
  if (!out) {
    acmStreamClose(stream, 0);
    return nullptr;
  }

  ACMSTREAMHEADER header;
  std::memset(&header, 0, sizeof header);
  header.cbStruct = sizeof header;
  header.pbSrc = reinterpret_cast<BYTE*>(const_cast<int16_t*>(samples));
  header.cbSrcLength = sourceBytes;
  header.pbDst = out;
  header.cbDstLength = destBytes;
  if (acmStreamPrepareHeader(stream, &header, 0) != 0) {
    free(out);
    acmStreamClose(stream, 0);
    return nullptr;
  }
  if (acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START |
                                            ACM_STREAMCONVERTF_END) != 0) {
    acmStreamUnprepareHeader(stream, &header, 0);
    free(out);
    acmStreamClose(stream, 0);
    return nullptr;
  }
  const DWORD used = header.cbDstLengthUsed;
  acmStreamUnprepareHeader(stream, &header, 0);
  acmStreamClose(stream, 0);
  if (byteCount) *byteCount = static_cast<int>(used);
  if (used == 0) {
    free(out);
    return nullptr;
  }
  return out;
}
