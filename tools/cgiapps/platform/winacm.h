// The Audio Compression Manager calls the audio module makes to compress 16-bit
// PCM into MPEG Layer III. One converter stands behind them: LAME
// (libmp3lame), at constant bit rate, without resampling, without a Xing/Info
// frame or ID3 tag, flushed at the end of the stream. The MPEG version follows
// the sample rate (MPEG-1 from 32 kHz, MPEG-2 from 16 kHz, MPEG-2.5 below);
// a rate LAME cannot encode as it is gives ACMERR_NOTPOSSIBLE.
#pragma once

#include "wintypes.h"

typedef UINT MMRESULT;

// Results.
#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NOMEM 7
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define ACMERR_NOTPOSSIBLE 512
#define ACMERR_UNPREPARED 514

// Format tags.
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_MPEGLAYER3 0x0055

// Flags of the calls, with the values callers pass.
#define ACM_FORMATSUGGESTF_WFORMATTAG 0x00010000u
#define ACM_STREAMOPENF_NONREALTIME 0x00000004u
#define ACM_STREAMSIZEF_SOURCE 0x00000000u
#define ACM_STREAMCONVERTF_BLOCKALIGN 0x00000004u
#define ACM_STREAMCONVERTF_START 0x00000010u
#define ACM_STREAMCONVERTF_END 0x00000020u

// Status bits of a conversion header.
#define ACMSTREAMHEADER_STATUSF_DONE 0x00010000u
#define ACMSTREAMHEADER_STATUSF_PREPARED 0x00020000u

// Values of the MPEG Layer-3 format record.
#define MPEGLAYER3_WFX_EXTRA_BYTES 12
#define MPEGLAYER3_ID_MPEG 1
#define MPEGLAYER3_FLAG_PADDING_OFF 0x00000002u

// The format records are packed as the files and drivers of the platform lay
// them out: 18 bytes for the base record, 30 for the MPEG Layer-3 one.
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of format-specific data behind this record
} WAVEFORMATEX, *LPWAVEFORMATEX;

typedef struct mpeglayer3waveformat_tag {
  WAVEFORMATEX wfx;
  WORD wID;
  DWORD fdwFlags;
  WORD nBlockSize;       // bytes of one frame
  WORD nFramesPerBlock;
  WORD nCodecDelay;      // samples the encoder puts before the signal
} MPEGLAYER3WAVEFORMAT;
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30, "MPEGLAYER3WAVEFORMAT is 30 bytes");

// One conversion: the caller's source and destination buffers and what the
// conversion used of them.
typedef struct tACMSTREAMHEADER {
  DWORD cbStruct;
  DWORD fdwStatus;
  DWORD_PTR dwUser;
  BYTE* pbSrc;
  DWORD cbSrcLength;
  DWORD cbSrcLengthUsed;
  DWORD_PTR dwSrcUser;
  BYTE* pbDst;
  DWORD cbDstLength;
  DWORD cbDstLengthUsed;
  DWORD_PTR dwDstUser;
  DWORD dwReservedDriver[10];
} ACMSTREAMHEADER, *LPACMSTREAMHEADER;

typedef struct KivoAcmDriver* HACMDRIVER;
typedef struct KivoAcmStream* HACMSTREAM;
typedef HACMSTREAM* LPHACMSTREAM;
struct WAVEFILTER;  // filters are not offered; callers pass NULL

// Completes *pwfxDst for the source format. With ACM_FORMATSUGGESTF_WFORMATTAG
// the destination's tag must be WAVE_FORMAT_MPEGLAYER3; the suggestion keeps
// the source's rate and channels. cbwfxDst must hold the 30-byte record.
MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest);

// Opens a stream from 16-bit PCM to the MPEG Layer-3 format pwfxDst (rate and
// channels as the source's, bit rate from nAvgBytesPerSec). fdwOpen is 0 or
// ACM_STREAMOPENF_NONREALTIME; had, pwfltr and dwCallback must be empty.
MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                       const WAVEFORMATEX* pwfxDst, WAVEFILTER* pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen);

// The largest number of destination bytes that cbInput source bytes, and the
// end of the stream, can produce (ACM_STREAMSIZEF_SOURCE only).
MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize);

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare);

// Encodes the header's whole source blocks into its destination buffer. START
// begins a new stream; END flushes the encoder. Output that does not fit is
// kept for the next call.
MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert);

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare);

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);

// ---------------------------------------------------------------------------
// Test hook: lets tests make a call fail the way a real codec may
// ---------------------------------------------------------------------------

enum AcmTestCall {
  ACMTEST_FORMATSUGGEST,
  ACMTEST_STREAMOPEN,
  ACMTEST_STREAMSIZE,
  ACMTEST_PREPAREHEADER,
  ACMTEST_CONVERT,
  ACMTEST_UNPREPAREHEADER,
  ACMTEST_CLOSE,
  ACMTEST_CALL_COUNT
};

// The next call of `call` returns result and does nothing else.
void AcmTestFailNext(AcmTestCall call, MMRESULT result);

// The next successful acmStreamSize reports size instead of its own figure.
void AcmTestOverrideNextSize(DWORD size);

// Forgets every pending failure and override.
void AcmTestReset();

// Number of streams open in this process.
int AcmTestOpenStreams();
