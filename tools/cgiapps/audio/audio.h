// Sound files of the audio module: WAV headers read and written, the
// conversion of a sound file to another type (decode, peak normalisation,
// rate conversion, encode, raw or WAV output), silence clipping at both ends,
// silence files and level measures. Every file it writes is made beside its
// destination and renamed over it only when complete, so a failure leaves an
// existing destination as it was.
#pragma once

#include <cstdint>

#include "codec.h"

// ---------------------------------------------------------------------------
// WAV files and conversion
// ---------------------------------------------------------------------------

// The type of an accepted WAV file (16-bit PCM mono or stereo, A-law or
// mu-law mono), 0 when the file cannot be opened, is shorter than 36 bytes or
// is not accepted. *dataOffset (may be NULL) receives the position of the
// first sample as soon as the "data" chunk is found.
AudioType WavReadHeader(const char* path, long* dataOffset);

// As WavReadHeader; *dataBytes (may be NULL) receives, with the offset, the
// length of the sample data: the data chunk's size, or every byte to the end
// of the file when that size is 0 or reaches past the end (the placeholders
// of a file written as a stream). The pad byte of an odd-sized chunk and
// any chunk behind the data are not samples.
AudioType WavReadSampleRange(const char* path, long* dataOffset, int64_t* dataBytes);

// Converts sourcePath (type sourceType; 0 or the extension "wav" means its
// WAV header tells) into destPath of destType: raw samples, or a WAV file
// when destPath's extension is "wav". 1 when the destination was written, or
// when a path is NULL and the pair of types is supported; 0 otherwise.
int AudioConvertFile(const char* destPath, AudioType destType, const char* sourcePath,
                     AudioType sourceType);

// Converts as AudioConvertFile and cuts the silence at both ends of the
// converted samples, as AudioClipSilence would cut a raw file of them with
// the destination type and threshold (-1: AudioGetSilenceClipValue()); a
// WAV destination's header counts the samples kept. The converted sound is
// made twice, never held or stored whole: once to find its loud part, once
// to write what is kept. destType must have a reader (not MP3). 1 when the
// destination was written, or when a path is NULL and the pair of types is
// supported; 0 otherwise, the destination then as it was.
int AudioConvertFileClipped(const char* destPath, AudioType destType, const char* sourcePath,
                            AudioType sourceType, int16_t threshold);

// Samples in byteCount bytes of the type.
uint32_t AudioGetSampleCount(AudioType type, uint32_t byteCount);

// Converts count samples in memory between two types of the same rate.
int AudioConvertBuffer(uint8_t* dest, AudioType destType, const uint8_t* source,
                       AudioType sourceType, uint32_t count);

// ---------------------------------------------------------------------------
// Silence and levels
// ---------------------------------------------------------------------------

// Cuts a raw sample file to half a second before its first sample louder
// than threshold up to half a second after its last; threshold -1 takes
// AudioGetSilenceClipValue(). 1 when the file was rewritten, is empty or is
// shorter than one sample; 0 otherwise (the file then stays as it was). The
// file is read in blocks from both ends and the kept part copied, so memory
// does not grow with the file.
int AudioClipSilence(const char* path, AudioType type, int16_t threshold);

// The threshold "silence_clip_value" of section "main" of the profile, read
// once per process: below 1 gives 1500, above 32767 gives 32767.
int16_t AudioGetSilenceClipValue();

// Writes a file of at least the given milliseconds of silence in the type's
// encoding (1 to 5), rounded up to whole blocks of 512 samples. 0 when the
// file cannot be written or the encoding has no silence (the file is then
// left empty).
int AudioWriteSilence(const char* path, AudioType type, int milliseconds);

// Milliseconds of silence at the end of count samples, continuing a preceding
// buffer that ended in previousMs of silence; previousMs when nothing can be
// measured.
int AudioGetTrailingSilence(int previousMs, const uint8_t* samples, int count, int threshold,
                            AudioType type);

// The mean absolute sample value of count samples (logged as well).
uint32_t AudioGetMeanLevel(const uint8_t* samples, int count, AudioType type);
