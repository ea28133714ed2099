// The Audio Compression Manager's MPEG Layer-3 encoding on LAME. A stream is
// one LAME encoder set up once for one rate, channel count and bit rate; the
// conversion headers are the caller's, and encoded bytes that do not fit the
// caller's buffer wait in the stream for the next conversion.
#include "winacm.h"

#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

// A stream handle points to one of these, registered in g_streams. rate, channels and kbps are
// kept so that acmStreamConvert can build an identical fresh encoder.
struct KivoAcmStream {
  lame_global_flags* lame = nullptr;
  DWORD rate = 0;
  WORD channels = 0;
  int kbps = 0;
  bool started = false;  // samples went into the encoder since it was set up
  bool flushed = false;  // the encoder was flushed; new samples need a new one
  // Grows by each conversion's output and shrinks by what fits pbDst, so a short destination
  // buffer never loses bytes.
  std::vector<BYTE> pending;  // encoded bytes not yet handed out
};

namespace {

// LAME documents these bounds for its output buffers.
constexpr uint64_t kLameFlushBytes = 7200;
// Samples handed to LAME per call, so its int counts never overflow.
constexpr DWORD kEncodeChunkFrames = 1u << 16;

// Each call except acmStreamOpen checks the handle against this set under the lock, so a closed or
// foreign pointer gets MMSYSERR_INVALHANDLE instead of being used.
std::mutex g_streamsLock;
std::unordered_set<KivoAcmStream*> g_streams;

// One armed result per call kind, where 0 means none. TakeInjectedFailure swaps it back to 0, so
// each injection fires once, before any argument is checked.
std::atomic<MMRESULT> g_failNext[ACMTEST_CALL_COUNT];
std::atomic<bool> g_sizeOverridden{false};
std::atomic<DWORD> g_sizeOverride{0};

MMRESULT TakeInjectedFailure(AcmTestCall call) { return g_failNext[call].exchange(0); }

// Given to LAME's error, debug and message hooks, so the library prints nothing.
void LameQuiet(const char*, va_list) {}

// The nine rates of MPEG-1, -2 and -2.5. NewEncoder also requires that LAME keeps the rate
// unchanged.
bool IsLameRate(DWORD rate) {
  static const DWORD kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

// Frames of the three MPEG versions: 1152 samples from 32 kHz (MPEG-1), 576
// below (MPEG-2 and MPEG-2.5).
int SamplesPerFrame(DWORD rate) { return rate >= 32000 ? 1152 : 576; }

// The bit rate we suggest: about 4 bits a sample at 8 kHz mono, which keeps
// speech clean, and an allowed rate of every MPEG version.
int SuggestedKbps(DWORD rate, WORD channels) {
  // Examples: 8000 Hz mono gives 32 kbps, 22050 Hz mono gives 48, and 44100 Hz stereo gives 64 * 2
  // = 128.
  int perChannel = rate >= 32000 ? 64 : rate >= 16000 ? 48 : 32;
  return perChannel * channels;
}

// Only interleaved 16-bit mono or stereo whose block align matches is accepted. nAvgBytesPerSec is
// not checked.
bool IsPcmSource(const WAVEFORMATEX* f) {
  return f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16 &&
         (f->nChannels == 1 || f->nChannels == 2) && f->nBlockAlign == 2 * f->nChannels;
}

bool FindStream(KivoAcmStream* s) {
  std::lock_guard<std::mutex> guard(g_streamsLock);
  return s != nullptr && g_streams.count(s) != 0;
}

// A fresh encoder for the stream's format; nullptr when LAME refuses it or
// would resample.
lame_global_flags* NewEncoder(DWORD rate, WORD channels, int kbps) {
  lame_global_flags* gf = lame_init();
  if (!gf) return nullptr;
  lame_set_errorf(gf, LameQuiet);
  lame_set_debugf(gf, LameQuiet);
  lame_set_msgf(gf, LameQuiet);
  lame_set_in_samplerate(gf, static_cast<int>(rate));
  lame_set_out_samplerate(gf, static_cast<int>(rate));
  lame_set_num_channels(gf, channels);
  lame_set_mode(gf, channels == 1 ? MONO : JOINT_STEREO);
  lame_set_VBR(gf, vbr_off);
  lame_set_brate(gf, kbps);
  lame_set_bWriteVbrTag(gf, 0);
  lame_set_write_id3tag_automatic(gf, 0);
  // The rate and bit rate are read back after lame_init_params, so that an encoder on which LAME
  // chose other values is refused. Otherwise the stream would not match the format the caller
  // asked for.
  if (lame_init_params(gf) < 0 || lame_get_out_samplerate(gf) != static_cast<int>(rate) ||
      lame_get_brate(gf) != kbps) {
    lame_close(gf);
    return nullptr;
  }
  return gf;
}

// A header smaller than ACMSTREAMHEADER is refused, so every field this code touches lies inside
// the caller's struct.
bool HeaderUsable(const ACMSTREAMHEADER* pash) {
  return pash != nullptr && pash->cbStruct >= sizeof(ACMSTREAMHEADER);
}

// Encodes frames of 16-bit samples (read unaligned from src) and appends the
// bytes to out. Returns false when LAME fails.
bool EncodeFrames(KivoAcmStream* s, const BYTE* src, DWORD frames, std::vector<BYTE>& out) {
  std::vector<short> pcm;
  std::vector<unsigned char> mp3;
  while (frames > 0) {
    DWORD n = std::min(frames, kEncodeChunkFrames);
    pcm.resize(static_cast<size_t>(n) * s->channels);
    std::memcpy(pcm.data(), src, pcm.size() * sizeof(short));
    // Sized by LAME's bound of 1.25 n + 7200 bytes. For a full chunk of 65536 frames that is 65536
    // + 16384 + 7200 = 89120 bytes.
    mp3.resize(n + n / 4 + kLameFlushBytes);
    int got = s->channels == 1
                  ? lame_encode_buffer(s->lame, pcm.data(), nullptr, static_cast<int>(n), mp3.data(),
                                       static_cast<int>(mp3.size()))
                  : lame_encode_buffer_interleaved(s->lame, pcm.data(), static_cast<int>(n),
                                                   mp3.data(), static_cast<int>(mp3.size()));
    // Bytes from chunks already encoded stay in out when a later chunk fails.
    if (got < 0) return false;
    out.insert(out.end(), mp3.begin(), mp3.begin() + got);
    src += pcm.size() * sizeof(short);
    frames -= n;
  }
  return true;
}

}  // namespace

MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst,
                          DWORD cbwfxDst, DWORD fdwSuggest) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_FORMATSUGGEST)) return injected;
  if (had != nullptr) return MMSYSERR_INVALHANDLE;
  if (fdwSuggest & ~ACM_FORMATSUGGESTF_WFORMATTAG) return MMSYSERR_INVALFLAG;
  // The whole MPEGLAYER3WAVEFORMAT is written, so the destination must hold at least that many
  // bytes.
  if (!pwfxSrc || !pwfxDst || cbwfxDst < sizeof(MPEGLAYER3WAVEFORMAT)) return MMSYSERR_INVALPARAM;
  // With this flag, the caller's wFormatTag is a request, and only MPEG Layer-3 can be met.
  if ((fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) && pwfxDst->wFormatTag != WAVE_FORMAT_MPEGLAYER3)
    return ACMERR_NOTPOSSIBLE;
  if (!IsPcmSource(pwfxSrc) || !IsLameRate(pwfxSrc->nSamplesPerSec)) return ACMERR_NOTPOSSIBLE;

  const DWORD rate = pwfxSrc->nSamplesPerSec;
  const int kbps = SuggestedKbps(rate, pwfxSrc->nChannels);
  MPEGLAYER3WAVEFORMAT mp3;
  std::memset(&mp3, 0, sizeof mp3);
  mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  mp3.wfx.nChannels = pwfxSrc->nChannels;
  mp3.wfx.nSamplesPerSec = rate;
  // kbps times 1000 / 8. For example, 32 kbps gives 4000 bytes a second.
  mp3.wfx.nAvgBytesPerSec = static_cast<DWORD>(kbps) * 1000 / 8;
  mp3.wfx.nBlockAlign = 1;
  mp3.wfx.wBitsPerSample = 0;
  mp3.wfx.cbSize = MPEGLAYER3_WFX_EXTRA_BYTES;
  mp3.wID = MPEGLAYER3_ID_MPEG;
  mp3.fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
  // Bytes per frame. At 8000 Hz and 32 kbps: 576 / 8 * 32 * 1000 / 8000 = 288. At 44100 Hz and 128
  // kbps: 144 * 128000 / 44100 = 417, truncated.
  mp3.nBlockSize = static_cast<WORD>(SamplesPerFrame(rate) / 8 * kbps * 1000 / rate);
  mp3.nFramesPerBlock = 1;
  // LAME's fixed delay of 576 samples plus its filter's 529.
  mp3.nCodecDelay = 1105;
  std::memcpy(pwfxDst, &mp3, sizeof mp3);
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                       const WAVEFORMATEX* pwfxDst, WAVEFILTER* pwfltr, DWORD_PTR dwCallback,
                       DWORD_PTR dwInstance, DWORD fdwOpen) {
  (void)dwInstance;
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_STREAMOPEN)) return injected;
  if (had != nullptr) return MMSYSERR_INVALHANDLE;
  if (fdwOpen & ~ACM_STREAMOPENF_NONREALTIME) return MMSYSERR_INVALFLAG;
  // Filters and callbacks are refused. *phas is nulled only after this check, and every later
  // failure leaves it null.
  if (!phas || !pwfxSrc || !pwfxDst || pwfltr || dwCallback) return MMSYSERR_INVALPARAM;
  *phas = nullptr;
  if (!IsPcmSource(pwfxSrc) || !IsLameRate(pwfxSrc->nSamplesPerSec)) return ACMERR_NOTPOSSIBLE;
  // nAvgBytesPerSec must be a whole multiple of 125 bytes, which is 1 kbps, because the bit rate
  // is taken from it. For example, 4000 gives 32 kbps. A bit rate LAME does not allow for the rate
  // makes NewEncoder fail.
  if (pwfxDst->wFormatTag != WAVE_FORMAT_MPEGLAYER3 ||
      pwfxDst->nSamplesPerSec != pwfxSrc->nSamplesPerSec ||
      pwfxDst->nChannels != pwfxSrc->nChannels || pwfxDst->nAvgBytesPerSec % 125 != 0)
    return ACMERR_NOTPOSSIBLE;

  const int kbps = static_cast<int>(pwfxDst->nAvgBytesPerSec / 125);
  lame_global_flags* gf = NewEncoder(pwfxSrc->nSamplesPerSec, pwfxSrc->nChannels, kbps);
  if (!gf) return ACMERR_NOTPOSSIBLE;
  KivoAcmStream* s = new (std::nothrow) KivoAcmStream;
  if (!s) {
    lame_close(gf);
    return MMSYSERR_NOMEM;
  }
  s->lame = gf;
  s->rate = pwfxSrc->nSamplesPerSec;
  s->channels = pwfxSrc->nChannels;
  s->kbps = kbps;
  // Registering may throw from the set. The encoder and the stream are then freed, and the handle
  // is returned only once registered.
  try {
    std::lock_guard<std::mutex> guard(g_streamsLock);
    g_streams.insert(s);
  } catch (const std::bad_alloc&) {
    lame_close(gf);
    delete s;
    return MMSYSERR_NOMEM;
  }
  *phas = s;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_STREAMSIZE)) return injected;
  if (!FindStream(has)) return MMSYSERR_INVALHANDLE;
  if (fdwSize != ACM_STREAMSIZEF_SOURCE) return MMSYSERR_INVALFLAG;
  if (!pdwOutputBytes) return MMSYSERR_INVALPARAM;
  // LAME's own bound for n samples a channel is 1.25 n + 7200 bytes; the
  // flush at the end adds up to 7200 more, and earlier output may be waiting.
  const uint64_t frames = cbInput / (2u * has->channels);
  // Example: 16000 bytes of mono input are 8000 frames, which gives 8000 + 2000 + 14400 = 24400
  // bytes plus whatever is pending.
  const uint64_t bytes = frames + frames / 4 + 2 * kLameFlushBytes + has->pending.size();
  if (bytes > 0xFFFFFFFFu) return ACMERR_NOTPOSSIBLE;
  *pdwOutputBytes = g_sizeOverridden.exchange(false) ? g_sizeOverride.load()
                                                     : static_cast<DWORD>(bytes);
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_PREPAREHEADER)) return injected;
  if (!FindStream(has)) return MMSYSERR_INVALHANDLE;
  if (fdwPrepare != 0) return MMSYSERR_INVALFLAG;
  // A null buffer is allowed only with a length of zero.
  if (!HeaderUsable(pash) || (!pash->pbSrc && pash->cbSrcLength) ||
      (!pash->pbDst && pash->cbDstLength))
    return MMSYSERR_INVALPARAM;
  // Only the flags change: nothing of the header is recorded in the stream, and the header stays
  // the caller's.
  pash->fdwStatus = (pash->fdwStatus & ~ACMSTREAMHEADER_STATUSF_DONE) |
                    ACMSTREAMHEADER_STATUSF_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_CONVERT)) return injected;
  if (!FindStream(has)) return MMSYSERR_INVALHANDLE;
  const DWORD known =
      ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
  if (fdwConvert & ~known) return MMSYSERR_INVALFLAG;
  if (!HeaderUsable(pash)) return MMSYSERR_INVALPARAM;
  if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;

  // A new stream, or samples after a flush, need an encoder without history.
  const bool wantsFresh = (fdwConvert & ACM_STREAMCONVERTF_START) ? has->started : has->flushed;
  if (wantsFresh) {
    lame_global_flags* gf = NewEncoder(has->rate, has->channels, has->kbps);
    // When no encoder can be made, the old encoder and flags stay as they were.
    if (!gf) return MMSYSERR_NOMEM;
    lame_close(has->lame);
    has->lame = gf;
    has->started = false;
    has->flushed = false;
  }

  const DWORD blockAlign = 2u * has->channels;
  // Trailing bytes short of one block are not used. Example: 1001 bytes of stereo are 250 frames,
  // so cbSrcLengthUsed is 1000.
  const DWORD frames = pash->cbSrcLength / blockAlign;
  try {
    if (!EncodeFrames(has, pash->pbSrc, frames, has->pending)) return MMSYSERR_ERROR;
    if (frames > 0) has->started = true;
    if (fdwConvert & ACM_STREAMCONVERTF_END) {
      std::vector<unsigned char> tail(kLameFlushBytes);
      int got = lame_encode_flush(has->lame, tail.data(), static_cast<int>(tail.size()));
      if (got < 0) return MMSYSERR_ERROR;
      has->pending.insert(has->pending.end(), tail.begin(), tail.begin() + got);
      has->flushed = true;
      // After END the next conversion starts a fresh encoder, whether or not it passes START.
      has->started = true;
    }
  } catch (const std::bad_alloc&) {
    return MMSYSERR_NOMEM;
  }

  // What does not fit in cbDstLength stays pending, and a later call can drain it even with no
  // source bytes.
  const size_t handed = std::min<size_t>(has->pending.size(), pash->cbDstLength);
  if (handed > 0) std::memcpy(pash->pbDst, has->pending.data(), handed);
  has->pending.erase(has->pending.begin(), has->pending.begin() + handed);
  pash->cbSrcLengthUsed = frames * blockAlign;
  pash->cbDstLengthUsed = static_cast<DWORD>(handed);
  pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_UNPREPAREHEADER)) return injected;
  if (!FindStream(has)) return MMSYSERR_INVALHANDLE;
  if (fdwUnprepare != 0) return MMSYSERR_INVALFLAG;
  if (!HeaderUsable(pash)) return MMSYSERR_INVALPARAM;
  // Unpreparing clears only the prepared flag. A header that is not prepared is refused.
  if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose) {
  if (MMRESULT injected = TakeInjectedFailure(ACMTEST_CLOSE)) return injected;
  if (fdwClose != 0) return MMSYSERR_INVALFLAG;
  {
    std::lock_guard<std::mutex> guard(g_streamsLock);
    // The stream leaves the set before the encoder and struct are freed, so later calls with this
    // pointer get MMSYSERR_INVALHANDLE. An injected failure or bad flags leave the stream open.
    if (!has || g_streams.erase(has) == 0) return MMSYSERR_INVALHANDLE;
  }
  lame_close(has->lame);
  delete has;
  return MMSYSERR_NOERROR;
}

void AcmTestFailNext(AcmTestCall call, MMRESULT result) {
  // A call value outside the enum is ignored.
  if (call >= 0 && call < ACMTEST_CALL_COUNT) g_failNext[call] = result;
}

void AcmTestOverrideNextSize(DWORD size) {
  g_sizeOverride = size;
  g_sizeOverridden = true;
}

void AcmTestReset() {
  // Disarms the injections and the size override; open streams are left as they are.
  for (auto& f : g_failNext) f = 0;
  g_sizeOverridden = false;
}

// The number of streams opened and not yet closed.
int AcmTestOpenStreams() {
  std::lock_guard<std::mutex> guard(g_streamsLock);
  return static_cast<int>(g_streams.size());
}
