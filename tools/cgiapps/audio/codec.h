// Sample codecs of the audio module: the audio type code that names an
// encoding and a rate, one reader and one writer per encoding between its
// bytes and a 16-bit signed sample, the ITU-T G.711 A-law and mu-law
// conversions with the tables that make them one look-up a sample, and the
// MPEG Layer III compression of 16-bit PCM through the compression manager.
#pragma once

#include <cstddef>
#include <cstdint>

// High byte: the sample encoding (AUDIO_ENC_*); low byte: the sample rate in
// kHz (1 to 255; 0 names no rate). 0x0108 is 16-bit PCM mono at 8 kHz.
typedef uint16_t AudioType;

enum AudioEncoding {
  AUDIO_ENC_WAV = 0,          // a WAV file: the real type is in its header
  AUDIO_ENC_PCM16 = 1,        // 16-bit linear PCM mono, little-endian
  AUDIO_ENC_ALAW = 2,         // G.711 A-law
  AUDIO_ENC_ULAW = 3,         // G.711 mu-law
  AUDIO_ENC_ALAW_REVERSED = 4,  // A-law with the bit order of each byte reversed
  AUDIO_ENC_PCM16_STEREO = 5,   // 16-bit linear PCM, left and right interleaved
  AUDIO_ENC_MP3 = 6,          // MPEG Layer III, destination only
};

inline int AudioTypeEncoding(AudioType type) { return type >> 8; }
inline int AudioTypeRate(AudioType type) { return type & 0xFF; }

// Reads one sample from its first byte.
typedef int16_t (*AudioSampleReader)(const uint8_t* bytes);
// Stores one sample's bytes.
typedef void (*AudioSampleWriter)(uint8_t* bytes, int16_t sample);

// The reader of the type's encoding (1 to 5) and its bytes a sample; NULL for
// every other encoding, bytesPerSample then untouched. The rate plays no part.
AudioSampleReader AudioGetReader(AudioType type, int* bytesPerSample);

// The writer of the type's encoding (1 to 6; MP3 output is written as 16-bit
// PCM and compressed afterwards); NULL otherwise, bytesPerSample untouched.
AudioSampleWriter AudioGetWriter(AudioType type, int* bytesPerSample);

// Decodes count samples of the type's encoding (1 to 5) into 16-bit samples,
// each exactly as the encoding's reader gives it, in one pass without a call
// per sample. The tables must be built. 0 for an encoding without reader.
int AudioDecodeSamples(int16_t* samples, const uint8_t* bytes, AudioType type, size_t count);

// Encodes count 16-bit samples into the type's encoding (1 to 6), each
// exactly as the encoding's writer stores it. The tables must be built. 0 for
// an encoding without writer.
int AudioEncodeSamples(uint8_t* bytes, const int16_t* samples, AudioType type, size_t count);

// Builds the six G.711 tables; does not look at or set the built flag.
void AudioInitTables();

// Builds the tables when the flag says they are not built yet, then sets it.
// Every operation that reads or writes samples begins with it.
void AudioEnsureTables();

// The byte with bit k moved to bit 7 - k.
uint8_t AudioReverseBits(uint8_t value);

// The G.711 conversions between a 16-bit signed sample and an 8-bit code.
uint8_t AudioLinearToAlaw(int sample);
int AudioAlawToLinear(uint8_t code);
uint8_t AudioLinearToUlaw(int sample);
int AudioUlawToLinear(uint8_t code);

// Compresses sampleCount 16-bit samples of type (encoding 1 or 5; rate 11,
// 22 and 44 taken as 11025, 22050 and 44100 Hz) into an MPEG Layer III
// stream. Returns the malloc'ed stream and its length in *byteCount (may be
// NULL); NULL on any failure, with nothing left allocated or open.
uint8_t* AudioEncodeMp3(const int16_t* samples, AudioType type, int sampleCount, int* byteCount);
