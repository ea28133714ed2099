// The compression manager calls on LAME: what a suggestion holds, which
// formats a stream refuses, conversions in pieces, and the header rules.
#include "winacm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Small helpers feed the tests: Pcm builds a 16-bit PCM source header, Suggest asks the layer to
// fill in an MP3 destination for it, Tone makes test samples, and Encode runs one whole open,
// prepare, convert, unprepare and close cycle. Every test runs under WinAcmTest, whose TearDown
// expects no stream left open, so a leaked handle fails the test that leaked it. Pcm derives its
// sizes from rate and channels: Pcm(44100, 2) gives a block of 2 * 2 = 4 bytes and 44100 * 4 =
// 176400 bytes per second.
WAVEFORMATEX Pcm(DWORD rate, WORD channels) {
  WAVEFORMATEX f;
  memset(&f, 0, sizeof f);
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = static_cast<WORD>(2 * channels);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = 16;
  return f;
}

// Only the format tag is preset, so everything else in the result comes from the suggestion. The
// size passed is that of the whole MP3 structure, not just its WAVEFORMATEX part; the argument
// test shows that 29 bytes is refused and 30 accepted.
MPEGLAYER3WAVEFORMAT Suggest(const WAVEFORMATEX& source, MMRESULT* result) {
  MPEGLAYER3WAVEFORMAT mp3;
  memset(&mp3, 0, sizeof mp3);
  mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  *result = acmFormatSuggest(nullptr, &source, &mp3.wfx, sizeof mp3, ACM_FORMATSUGGESTF_WFORMATTAG);
  return mp3;
}

std::vector<int16_t> Tone(size_t count) {
  std::vector<int16_t> s(count);
  // 9000 * sin stays within plus or minus 9000, well inside int16_t, so the cast never wraps.
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(9000 * std::sin(i * 0.3));
  return s;
}

class WinAcmTest : public testing::Test {
 protected:
  void TearDown() override {
    // The reset runs before the count is checked, so a failure injected but never used cannot
    // reach the next test.
    AcmTestReset();
    EXPECT_EQ(AcmTestOpenStreams(), 0);
  }
};

TEST_F(WinAcmTest, SuggestionKeepsRateAndChannels) {
  MMRESULT r;
  MPEGLAYER3WAVEFORMAT mp3 = Suggest(Pcm(8000, 1), &r);
  ASSERT_EQ(r, MMSYSERR_NOERROR);
  EXPECT_EQ(mp3.wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
  EXPECT_EQ(mp3.wfx.nChannels, 1);
  EXPECT_EQ(mp3.wfx.nSamplesPerSec, 8000u);
  EXPECT_EQ(mp3.wfx.cbSize, MPEGLAYER3_WFX_EXTRA_BYTES);
  EXPECT_EQ(mp3.wfx.nBlockAlign, 1);
  EXPECT_EQ(mp3.wID, MPEGLAYER3_ID_MPEG);
  // With one frame per block, the next check follows from the bit rate: 1000 bytes per second
  // would give 576 * 1000 / 8000 = 72 bytes.
  EXPECT_EQ(mp3.nFramesPerBlock, 1);
  // One frame of 576 samples at the suggested bit rate.
  EXPECT_EQ(mp3.nBlockSize, 576u * mp3.wfx.nAvgBytesPerSec / 8000);

  mp3 = Suggest(Pcm(44100, 2), &r);
  ASSERT_EQ(r, MMSYSERR_NOERROR);
  EXPECT_EQ(mp3.wfx.nChannels, 2);
  EXPECT_EQ(mp3.wfx.nSamplesPerSec, 44100u);
}

// Each source differs from an accepted 16-bit one in a single field: a refused rate, three
// channels, or a zero rate.
TEST_F(WinAcmTest, FormatsLameCannotEncodeAsTheyAreAreNotPossible) {
  struct Case {
    WAVEFORMATEX source;
    MMRESULT expected;
  } cases[] = {
      {Pcm(10000, 1), ACMERR_NOTPOSSIBLE}, {Pcm(44000, 1), ACMERR_NOTPOSSIBLE},
      {Pcm(96000, 2), ACMERR_NOTPOSSIBLE}, {Pcm(8000, 3), ACMERR_NOTPOSSIBLE},
      {Pcm(0, 1), ACMERR_NOTPOSSIBLE},
  };
  for (const Case& c : cases) {
    MMRESULT r;
    Suggest(c.source, &r);
    EXPECT_EQ(r, c.expected) << c.source.nSamplesPerSec << " Hz";
  }
  WAVEFORMATEX eightBit = Pcm(8000, 1);
  eightBit.wBitsPerSample = 8;
  // The block is shrunk to one byte so that only the sample width differs from the accepted 8000
  // Hz mono source.
  eightBit.nBlockAlign = 1;
  MMRESULT r;
  Suggest(eightBit, &r);
  EXPECT_EQ(r, ACMERR_NOTPOSSIBLE);

  // A destination that would need resampling or another channel count.
  MPEGLAYER3WAVEFORMAT mp3 = Suggest(Pcm(16000, 1), &r);
  ASSERT_EQ(r, MMSYSERR_NOERROR);
  HACMSTREAM s = nullptr;
  WAVEFORMATEX other = Pcm(8000, 1);
  // The source must match the suggested destination's rate and channel count exactly; the layer
  // does not resample or remix.
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &other, &mp3.wfx, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
  other = Pcm(16000, 2);
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &other, &mp3.wfx, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
  // A bit rate MPEG-2 does not have.
  WAVEFORMATEX source = Pcm(16000, 1);
  // 33 * 125 = 4125 bytes per second, which is 33 kbit/s, since 125 bytes carry 1000 bits.
  mp3.wfx.nAvgBytesPerSec = 33 * 125;
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
  // A refused open leaves the handle unset.
  EXPECT_EQ(s, nullptr);
}

TEST_F(WinAcmTest, ArgumentsOutsideWhatIsOfferedAreRefused) {
  WAVEFORMATEX source = Pcm(8000, 1);
  MPEGLAYER3WAVEFORMAT mp3;
  memset(&mp3, 0, sizeof mp3);
  mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  // The destination size must cover the MP3 extra bytes; 29 is one byte short of the 30 that the
  // last call accepts.
  EXPECT_EQ(acmFormatSuggest(nullptr, &source, &mp3.wfx, 29, ACM_FORMATSUGGESTF_WFORMATTAG),
            MMSYSERR_INVALPARAM);
  EXPECT_EQ(acmFormatSuggest(nullptr, &source, &mp3.wfx, 30, 0x1), MMSYSERR_INVALFLAG);
  mp3.wfx.wFormatTag = WAVE_FORMAT_PCM;
  EXPECT_EQ(acmFormatSuggest(nullptr, &source, &mp3.wfx, 30, ACM_FORMATSUGGESTF_WFORMATTAG),
            ACMERR_NOTPOSSIBLE);
  mp3.wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  ASSERT_EQ(acmFormatSuggest(nullptr, &source, &mp3.wfx, 30, ACM_FORMATSUGGESTF_WFORMATTAG), 0u);

  HACMSTREAM s = nullptr;
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0, 0x1), MMSYSERR_INVALFLAG);
  EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &source, &mp3.wfx, nullptr, 0, 0, 0),
            MMSYSERR_INVALPARAM);
  // A callback value of 1 is passed with no callback flag, which is refused.
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 1, 0, 0), MMSYSERR_INVALPARAM);

  DWORD size = 0;
  EXPECT_EQ(acmStreamSize(nullptr, 100, &size, 0), MMSYSERR_INVALHANDLE);
  // An address the layer never handed out is rejected as a handle.
  EXPECT_EQ(acmStreamClose(reinterpret_cast<HACMSTREAM>(&size), 0), MMSYSERR_INVALHANDLE);

  ASSERT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0,
                          ACM_STREAMOPENF_NONREALTIME),
            0u);
  // This open stream is the one the close at the end of the test must remove before TearDown
  // counts again.
  EXPECT_EQ(AcmTestOpenStreams(), 1);
  EXPECT_EQ(acmStreamSize(s, 100, &size, 1), MMSYSERR_INVALFLAG);

  std::vector<int16_t> pcm = Tone(800);
  std::vector<BYTE> out(20000);
  ACMSTREAMHEADER h;
  memset(&h, 0, sizeof h);
  h.cbStruct = sizeof h;
  h.pbSrc = reinterpret_cast<BYTE*>(pcm.data());
  // 1600 bytes are the 800 mono 16-bit samples of Tone(800).
  h.cbSrcLength = 1600;
  h.pbDst = out.data();
  h.cbDstLength = static_cast<DWORD>(out.size());
  // Conversion and unpreparing both require a header that was prepared first.
  EXPECT_EQ(acmStreamConvert(s, &h, 0), ACMERR_UNPREPARED);
  EXPECT_EQ(acmStreamUnprepareHeader(s, &h, 0), ACMERR_UNPREPARED);
  // A cbStruct smaller than the header is refused by prepare.
  h.cbStruct = 8;
  EXPECT_EQ(acmStreamPrepareHeader(s, &h, 0), MMSYSERR_INVALPARAM);
  h.cbStruct = sizeof h;
  ASSERT_EQ(acmStreamPrepareHeader(s, &h, 0), 0u);
  EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
  EXPECT_EQ(acmStreamConvert(s, &h, 0x1), MMSYSERR_INVALFLAG);
  EXPECT_EQ(acmStreamUnprepareHeader(s, &h, 0), 0u);
  EXPECT_FALSE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
  EXPECT_EQ(acmStreamClose(s, 1), MMSYSERR_INVALFLAG);
  EXPECT_EQ(acmStreamClose(s, 0), 0u);
  // A handle that has been closed once is invalid from then on.
  EXPECT_EQ(acmStreamClose(s, 0), MMSYSERR_INVALHANDLE);
}

// Encodes pcm in one call or in pieces into buffers of destChunk bytes.
std::vector<BYTE> Encode(const std::vector<int16_t>& pcm, DWORD rate, WORD channels,
                         size_t pieces, DWORD destChunk) {
  WAVEFORMATEX source = Pcm(rate, channels);
  MMRESULT r;
  MPEGLAYER3WAVEFORMAT mp3 = Suggest(source, &r);
  EXPECT_EQ(r, 0u);
  HACMSTREAM s = nullptr;
  EXPECT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0,
                          ACM_STREAMOPENF_NONREALTIME),
            0u);
  std::vector<BYTE> stream, buffer(destChunk);
  // A frame is one sample per channel, so stereo input is split on pairs and never between the
  // samples of a pair.
  const size_t frames = pcm.size() / channels;
  const BYTE* src = reinterpret_cast<const BYTE*>(pcm.data());
  size_t done = 0;
  for (size_t piece = 0; piece < pieces; ++piece) {
    // Integer division spreads the frames evenly and the last boundary is always frames itself:
    // 20000 frames in 7 pieces end at 2857, 5714, up to 20000, with no gap and no overlap.
    const size_t upto = frames * (piece + 1) / pieces;
    ACMSTREAMHEADER h;
    memset(&h, 0, sizeof h);
    h.cbStruct = sizeof h;
    // Each sample is 2 bytes, so a frame takes 2 * channels bytes.
    h.pbSrc = const_cast<BYTE*>(src + done * 2 * channels);
    h.cbSrcLength = static_cast<DWORD>((upto - done) * 2 * channels);
    h.pbDst = buffer.data();
    h.cbDstLength = destChunk;
    EXPECT_EQ(acmStreamPrepareHeader(s, &h, 0), 0u);
    // Every piece asks for block-aligned output; only the first marks the start and only the last
    // marks the end.
    DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN;
    if (piece == 0) flags |= ACM_STREAMCONVERTF_START;
    if (piece + 1 == pieces) flags |= ACM_STREAMCONVERTF_END;
    EXPECT_EQ(acmStreamConvert(s, &h, flags), 0u);
    EXPECT_EQ(h.cbSrcLengthUsed, h.cbSrcLength);
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + h.cbDstLengthUsed);
    // What did not fit waits for the next conversion, even one without samples.
    while (h.cbDstLengthUsed == destChunk && piece + 1 == pieces) {
      h.cbSrcLength = 0;
      EXPECT_EQ(acmStreamConvert(s, &h, 0), 0u);
      stream.insert(stream.end(), buffer.begin(), buffer.begin() + h.cbDstLengthUsed);
    }
    EXPECT_EQ(acmStreamUnprepareHeader(s, &h, 0), 0u);
    done = upto;
  }
  EXPECT_EQ(acmStreamClose(s, 0), 0u);
  return stream;
}

TEST_F(WinAcmTest, PiecesAndSmallBuffersGiveTheSameStreamAsOneCall) {
  const std::vector<int16_t> pcm = Tone(20000);
  const std::vector<BYTE> whole = Encode(pcm, 8000, 1, 1, 1 << 20);
  ASSERT_GT(whole.size(), 1000u);
  EXPECT_EQ(Encode(pcm, 8000, 1, 7, 1 << 20), whole);
  // A 100-byte buffer forces output to carry over between pieces and the final drain loop to run
  // several times.
  EXPECT_EQ(Encode(pcm, 8000, 1, 3, 100), whole);
  // Stereo frames are counted per pair of samples.
  const std::vector<BYTE> stereo = Encode(pcm, 44100, 2, 1, 1 << 20);
  EXPECT_EQ(Encode(pcm, 44100, 2, 4, 333), stereo);
}

TEST_F(WinAcmTest, SizeCoversTheWholeStream) {
  // Counts just below, at and above one 576-sample frame test the size estimate at a frame edge.
  for (size_t count : {1u, 575u, 576u, 8000u, 100000u}) {
    const std::vector<int16_t> pcm = Tone(count);
    WAVEFORMATEX source = Pcm(8000, 1);
    MMRESULT r;
    MPEGLAYER3WAVEFORMAT mp3 = Suggest(source, &r);
    HACMSTREAM s = nullptr;
    ASSERT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0, 0), 0u);
    DWORD size = 0;
    ASSERT_EQ(acmStreamSize(s, static_cast<DWORD>(count * 2), &size, ACM_STREAMSIZEF_SOURCE), 0u);
    EXPECT_EQ(acmStreamClose(s, 0), 0u);
    // The 4 MiB buffer holds the whole output, so the estimate is compared with a complete stream.
    EXPECT_GE(size, Encode(pcm, 8000, 1, 1, 1 << 22).size()) << count;
  }
}

TEST_F(WinAcmTest, InjectedFailureHitsOnlyTheNextCall) {
  WAVEFORMATEX source = Pcm(8000, 1);
  AcmTestFailNext(ACMTEST_FORMATSUGGEST, ACMERR_NOTPOSSIBLE);
  MMRESULT r;
  Suggest(source, &r);
  EXPECT_EQ(r, ACMERR_NOTPOSSIBLE);
  // The injected failure was used up by the first call, so this one succeeds.
  MPEGLAYER3WAVEFORMAT mp3 = Suggest(source, &r);
  EXPECT_EQ(r, 0u);
  HACMSTREAM s = nullptr;
  ASSERT_EQ(acmStreamOpen(&s, nullptr, &source, &mp3.wfx, nullptr, 0, 0, 0), 0u);
  AcmTestOverrideNextSize(12345);
  DWORD size = 0;
  EXPECT_EQ(acmStreamSize(s, 100, &size, 0), 0u);
  EXPECT_EQ(size, 12345u);
  EXPECT_EQ(acmStreamSize(s, 100, &size, 0), 0u);
  // The override covered only the one call before this.
  EXPECT_NE(size, 12345u);
  AcmTestFailNext(ACMTEST_CLOSE, MMSYSERR_ERROR);
  EXPECT_EQ(acmStreamClose(s, 0), MMSYSERR_ERROR);
  // A close that fails leaves the stream counted as open, so it has to be closed again for
  // TearDown to pass.
  EXPECT_EQ(AcmTestOpenStreams(), 1);
  EXPECT_EQ(acmStreamClose(s, 0), 0u);
}

}  // namespace
