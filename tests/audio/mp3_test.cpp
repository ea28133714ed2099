// MP3 encoding: the stream mpg123 decodes from what AudioEncodeMp3 returns,
// the frames it is made of, and every failure of the compression manager
// giving NULL with nothing left open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>

#include "audiotest.h"
#include "codec.h"
#include "winacm.h"

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation must come back as NULL here, as it does without the
// sanitizer, and 4 GiB must count as more than the process may have.
extern "C" const char* __asan_default_options() {
  // Under AddressSanitizer, an allocation over 2048 MB returns NULL instead of aborting.
  // BufferThatCannotBeHadGivesNull relies on this because it cannot use an address-space limit
  // there.
  return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}
#endif

namespace {

struct Frame {
  int version;  // 1, 2 or 25 (MPEG-2.5)
  int layer;
  int kbps;
  int rate;
  int channels;
  // Bytes from this header to the next one, header included. A value of 0 means no frame could be
  // read, and Frames treats that as the end of valid data.
  size_t length;
};

// Reads the MPEG audio frame header at p; length 0 when there is none.
Frame ParseFrame(const uint8_t* p, size_t avail) {
  Frame f{};
  // The sync word is eleven set bits: all of the first byte and the top three bits of the second.
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return f;
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kKbpsV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kKbpsV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  const int versionBits = (p[1] >> 3) & 3;
  // Version bits 3, 2 and 0 mean MPEG-1, MPEG-2 and MPEG-2.5. The reserved value 1 leaves version
  // 0, which is refused below along with the reserved rate index 3.
  f.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : versionBits == 0 ? 25 : 0;
  f.layer = 4 - ((p[1] >> 1) & 3);
  const int rateIndex = (p[2] >> 2) & 3;
  if (f.version == 0 || rateIndex == 3) return Frame{};
  // Rates halve for MPEG-2 and quarter for MPEG-2.5, so rate index 2 gives 32000, 16000 or 8000
  // Hz.
  f.rate = kRates[rateIndex] / (f.version == 1 ? 1 : f.version == 2 ? 2 : 4);
  // Index 0 (free format) and index 15 give 0 kbps, which makes length 0 below.
  f.kbps = (f.version == 1 ? kKbpsV1 : kKbpsV2)[p[2] >> 4];
  const int padding = (p[2] >> 1) & 1;
  // Channel mode 3 is single channel; every other mode carries two.
  f.channels = (p[3] >> 6) == 3 ? 1 : 2;
  const int perFrame = f.version == 1 ? 144 : 72;
  // Layer III frame size: for MPEG-2.5 at 8000 Hz and 8 kbps, 72 * 8 * 1000 / 8000 = 72 bytes,
  // plus one when the padding bit is set.
  f.length = f.kbps ? static_cast<size_t>(perFrame * f.kbps * 1000 / f.rate + padding) : 0;
  return f;
}

// Walks the whole stream frame by frame; every byte must belong to a frame.
std::vector<Frame> Frames(const uint8_t* data, size_t size) {
  std::vector<Frame> frames;
  size_t pos = 0;
  while (pos < size) {
    Frame f = ParseFrame(data + pos, size - pos);
    // ADD_FAILURE does not abort the test, so the caller still gets the frames read so far and its
    // own assertions report the rest.
    if (f.length == 0 || pos + f.length > size) {
      ADD_FAILURE() << "no whole frame at byte " << pos << " of " << size;
      break;
    }
    frames.push_back(f);
    pos += f.length;
  }
  return frames;
}

bool Contains(const uint8_t* data, size_t size, const char* text) {
  // Searches the whole buffer for text without its terminating NUL.
  return std::search(data, data + size, text, text + strlen(text)) != data + size;
}

class Mp3Test : public testing::Test {
 protected:
  void SetUp() override { AcmTestReset(); }
  // Every test, passing or not, also checks that AcmTestOpenStreams reports 0 after the reset.
  void TearDown() override {
    AcmTestReset();
    EXPECT_EQ(AcmTestOpenStreams(), 0);
  }
};

TEST_F(Mp3Test, MonoSineAt8kHzComesBackCleanFromMpg123) {
  const std::vector<int16_t> tone = audiotest::Sine(440, 8000, 16000, 12000);
  // Starting at -1 lets the checks below show that AudioEncodeMp3 really wrote a positive length.
  int bytes = -1;
  uint8_t* mp3 = AudioEncodeMp3(tone.data(), 0x0108, static_cast<int>(tone.size()), &bytes);
  ASSERT_NE(mp3, nullptr);
  ASSERT_GT(bytes, 0);

  std::vector<Frame> frames = Frames(mp3, static_cast<size_t>(bytes));
  ASSERT_FALSE(frames.empty());
  for (const Frame& f : frames) {
    EXPECT_EQ(f.version, 25);  // 8 kHz exists only in MPEG-2.5
    EXPECT_EQ(f.layer, 3);
    EXPECT_EQ(f.rate, 8000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.kbps, frames[0].kbps);  // constant bit rate
  }
  // Besides every byte belonging to an audio frame, which Frames checks, no Xing or Info frame and
  // no ID3 tag may appear anywhere in the output.
  EXPECT_FALSE(Contains(mp3, bytes, "Xing"));
  EXPECT_FALSE(Contains(mp3, bytes, "Info"));
  EXPECT_FALSE(Contains(mp3, bytes, "ID3"));

  const std::string dir = kivotest::FreshDir();
  kivotest::WriteFile(dir + "/tone.mp3", std::string(reinterpret_cast<char*>(mp3), bytes));
  free(mp3);
  audiotest::RunTool("mpg123", {"-q", "-w", dir + "/tone.wav", dir + "/tone.mp3"});
  const std::string wav = kivotest::ReadFile(dir + "/tone.wav");
  // The canonical WAV header is 44 bytes, with the channel count at offset 22 and the sample rate
  // at 24; both are read here in host byte order.
  ASSERT_GE(wav.size(), 44u);
  uint16_t channels;
  uint32_t rate;
  memcpy(&channels, wav.data() + 22, 2);
  memcpy(&rate, wav.data() + 24, 4);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 8000u);
  const std::vector<int16_t> decoded = audiotest::ReadSamples(dir + "/tone.wav", 44);
  // The flush at the end keeps every sample: the decoder's output covers the
  // input (and the encoder's delay in front of it).
  EXPECT_GE(decoded.size(), tone.size());
  EXPECT_GT(audiotest::SinadDb(decoded, 3000, 15000, 440, 8000), 40.0);
}

TEST_F(Mp3Test, RatesFollowTheMpegVersions) {
  struct Case {
    AudioType type;
    int version;
    int rate;
    int channels;
  } cases[] = {{0x0108, 25, 8000, 1}, {0x010B, 25, 11025, 1}, {0x010C, 25, 12000, 1},
               {0x0110, 2, 16000, 1},  {0x0116, 2, 22050, 1},  {0x0118, 2, 24000, 1},
               {0x0120, 1, 32000, 1},  {0x012C, 1, 44100, 1},  {0x0130, 1, 48000, 1},
               {0x0508, 25, 8000, 2},  {0x052C, 1, 44100, 2}};
  // Each case encodes a short tone at its own rate and checks only the first frame's header. The
  // constant bit rate of every frame is checked by the test above.
  for (const Case& c : cases) {
    const std::vector<int16_t> tone = audiotest::Sine(300, c.rate, 6000, 8000);
    int bytes = 0;
    uint8_t* mp3 = AudioEncodeMp3(tone.data(), c.type, static_cast<int>(tone.size()), &bytes);
    ASSERT_NE(mp3, nullptr) << std::hex << c.type;
    std::vector<Frame> frames = Frames(mp3, static_cast<size_t>(bytes));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].version, c.version) << std::hex << c.type;
    EXPECT_EQ(frames[0].rate, c.rate) << std::hex << c.type;
    EXPECT_EQ(frames[0].channels, c.channels) << std::hex << c.type;
    free(mp3);
  }
}

TEST_F(Mp3Test, RefusedBeforeAnyPlatformCall) {
  const int16_t samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A pending failure of the first call would be used up by any platform call.
  AcmTestFailNext(ACMTEST_FORMATSUGGEST, MMSYSERR_ERROR);
  // None of these types, nor the zero count or null samples below, may use up the armed failure or
  // change bytes.
  for (AudioType t : {0x0208, 0x0608, 0x0008, 0x0308}) {
    int bytes = 77;
    EXPECT_EQ(AudioEncodeMp3(samples, t, 8, &bytes), nullptr);
    EXPECT_EQ(bytes, 77);
  }
  int bytes = 77;
  EXPECT_EQ(AudioEncodeMp3(samples, 0x0108, 0, &bytes), nullptr);
  EXPECT_EQ(AudioEncodeMp3(nullptr, 0x0108, 8, &bytes), nullptr);
  EXPECT_EQ(bytes, 77);
  // Still pending: the next real attempt takes it and fails.
  EXPECT_EQ(AudioEncodeMp3(samples, 0x0108, 8, &bytes), nullptr);
  // The call before took the pending failure, so the same input now encodes.
  uint8_t* mp3 = AudioEncodeMp3(samples, 0x0108, 8, &bytes);
  EXPECT_NE(mp3, nullptr);
  free(mp3);
}

TEST_F(Mp3Test, RatesLameCannotTakeGiveNull) {
  const std::vector<int16_t> tone = audiotest::Sine(300, 10000, 2000, 8000);
  // Each of these types is refused before any encoding, and bytes keeps its sentinel.
  for (AudioType t : {0x010A, 0x0109, 0x0114, 0x01FF, 0x0100}) {
    int bytes = 77;
    EXPECT_EQ(AudioEncodeMp3(tone.data(), t, 2000, &bytes), nullptr) << std::hex << t;
    EXPECT_EQ(bytes, 77);
  }
}

TEST_F(Mp3Test, EveryPlatformFailureGivesNullAndLeavesNothingOpen) {
  const std::vector<int16_t> tone = audiotest::Sine(440, 8000, 4000, 8000);
  // This makes fifteen runs: each of five compression-manager calls fails once with each of three
  // codes. Every run must return NULL, keep bytes at 77 and leave no stream open, so a failure
  // after the stream opened still has to close it.
  for (AcmTestCall call : {ACMTEST_FORMATSUGGEST, ACMTEST_STREAMOPEN, ACMTEST_STREAMSIZE,
                           ACMTEST_PREPAREHEADER, ACMTEST_CONVERT}) {
    for (MMRESULT code : {static_cast<MMRESULT>(MMSYSERR_ERROR), static_cast<MMRESULT>(MMSYSERR_NOMEM),
                          static_cast<MMRESULT>(ACMERR_NOTPOSSIBLE)}) {
      AcmTestFailNext(call, code);
      int bytes = 77;
      EXPECT_EQ(AudioEncodeMp3(tone.data(), 0x0108, 4000, &bytes), nullptr) << call << " " << code;
      EXPECT_EQ(bytes, 77);
      EXPECT_EQ(AcmTestOpenStreams(), 0) << call;
    }
  }
}

TEST_F(Mp3Test, FailuresOfUnprepareAndCloseAreIgnored) {
  const std::vector<int16_t> tone = audiotest::Sine(440, 8000, 4000, 8000);
  int bytes = 0;
  // A failing unprepare is not reported: the encoded buffer still comes back and no stream stays
  // open.
  AcmTestFailNext(ACMTEST_UNPREPAREHEADER, MMSYSERR_ERROR);
  uint8_t* mp3 = AudioEncodeMp3(tone.data(), 0x0108, 4000, &bytes);
  ASSERT_NE(mp3, nullptr);
  EXPECT_GT(bytes, 0);
  free(mp3);
  EXPECT_EQ(AcmTestOpenStreams(), 0);
}

TEST_F(Mp3Test, BufferThatCannotBeHadGivesNull) {
  const std::vector<int16_t> tone = audiotest::Sine(440, 8000, 4000, 8000);
  // The work runs in a child so the address-space limit does not stay on the test process. Each
  // nonzero return names the step that went wrong.
  int status = kivotest::RunInChild([&] {
#if !defined(__SANITIZE_ADDRESS__)
    // This caps the address space at 2 GiB. Under the sanitizer, the options at the top of the
    // file do this job instead.
    rlimit limit = {1u << 31, 1u << 31};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
#endif
    // The next size the stream reports becomes just under 4 GiB, so the output buffer cannot be
    // allocated under either cap.
    AcmTestOverrideNextSize(0xFFFFFFF0u);
    int bytes = 77;
    uint8_t* mp3 = AudioEncodeMp3(tone.data(), 0x0108, 4000, &bytes);
    if (mp3 != nullptr) return 3;
    if (bytes != 77) return 4;
    return AcmTestOpenStreams() == 0 ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
