// The sample codecs: reader and writer selection, the stereo mean, and the
// G.711 tables against sox's decoders and against a reference encoder built
// here from the recommendation's decision intervals.
#include "codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "audio.h"
#include "audiotest.h"

using audiotest::ReadBytes;
using audiotest::RuleRead;
using audiotest::RuleWrite;
using audiotest::RunTool;
using audiotest::WriteBytes;

namespace {

// Every TEST_F below runs after AudioEnsureTables has been called; G711.EdgeValues is a plain TEST
// and does not use this fixture.
class CodecTest : public testing::Test {
 protected:
  void SetUp() override { AudioEnsureTables(); }
};

// The rate byte varies between 0x00, 0x08 and 0x10 while the results follow the high byte alone:
// 0x0100 is PCM like 0x0108, and encoding 0 finds nothing at any rate. MP3 (0x0608) has a two-byte
// writer but no reader.
TEST_F(CodecTest, ReaderAndWriterSelectionLooksAtTheEncodingOnly) {
  struct Case {
    AudioType type;
    bool reader;
    int readerBytes;
    bool writer;
    int writerBytes;
  } cases[] = {
      {0x0108, true, 2, true, 2},   {0x0208, true, 1, true, 1},  {0x0308, true, 1, true, 1},
      {0x0408, true, 1, true, 1},   {0x0510, true, 4, true, 4},  {0x0008, false, 0, false, 0},
      {0x0608, false, 0, true, 2},  {0x0708, false, 0, false, 0}, {0xFF08, false, 0, false, 0},
      {0x0100, true, 2, true, 2},   {0x0010, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    // Seeding the out-parameter with 99 shows that a failed lookup leaves it untouched.
    int bytes = 99;
    EXPECT_EQ(AudioGetReader(c.type, &bytes) != nullptr, c.reader) << std::hex << c.type;
    EXPECT_EQ(bytes, c.reader ? c.readerBytes : 99) << std::hex << c.type;
    bytes = 99;
    EXPECT_EQ(AudioGetWriter(c.type, &bytes) != nullptr, c.writer) << std::hex << c.type;
    EXPECT_EQ(bytes, c.writer ? c.writerBytes : 99) << std::hex << c.type;
  }
}

// The mean is floored, not truncated toward zero: {-1, 0} gives -1, and {1000, -3001} sums to
// -2001, whose half -1000.5 floors to -1001. The writer stores one value in both channels, so -2
// becomes FE FF FE FF.
TEST_F(CodecTest, StereoReaderTakesTheFlooredMeanAndWriterDuplicates) {
  int bytes = 0;
  AudioSampleReader read = AudioGetReader(0x0508, &bytes);
  struct Case {
    int16_t left, right, mean;
  } cases[] = {{-1, 0, -1}, {1, 0, 0}, {32767, 32767, 32767}, {-32768, -32768, -32768},
               {-32768, 32767, -1}, {1000, -3001, -1001}};
  for (const Case& c : cases) {
    std::string b = audiotest::SamplesToBytes({c.left, c.right});
    EXPECT_EQ(read(reinterpret_cast<const uint8_t*>(b.data())), c.mean) << c.left << "," << c.right;
  }
  uint8_t out[4];
  AudioGetWriter(0x0508, &bytes)(out, -2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\xFE\xFF\xFE\xFF", 4));
}

// -12345 is 0xCFC7 as a 16-bit two's complement value, and the low byte 0xC7 comes first.
TEST_F(CodecTest, PcmReaderAndWriterAreLittleEndian) {
  int bytes = 0;
  uint8_t out[2];
  AudioGetWriter(0x0108, &bytes)(out, -12345);
  EXPECT_EQ(out[0], 0xC7);
  EXPECT_EQ(out[1], 0xCF);
  EXPECT_EQ(AudioGetReader(0x0108, &bytes)(out), -12345);
}

// Each byte is the low byte of one mt19937 draw.
std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t n) {
  std::vector<uint8_t> b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(random());
  return b;
}

// Random bytes and samples of odd lengths, short and across many blocks,
// through every encoding: each run must give what the rules give sample for
// sample.
TEST_F(CodecTest, RunCodersFollowTheRulesSampleForSample) {
  // The fixed seed makes every run repeatable. The counts lie on both sides of 4096 and well
  // beyond it, and the type puts the encoding in the high byte with rate byte 8.
  std::mt19937 random(20261217);
  for (size_t count : {1u, 3u, 17u, 4095u, 4097u, 10001u}) {
    for (int e = AUDIO_ENC_PCM16; e <= AUDIO_ENC_MP3; ++e) {
      const AudioType type = static_cast<AudioType>(e << 8 | 8);
      const std::vector<int16_t> samples = [&] {
        std::vector<uint8_t> b = RandomBytes(random, 2 * count);
        std::vector<int16_t> s(count);
        memcpy(s.data(), b.data(), b.size());
        // Every run holds both extremes of the 16-bit range, even when the random bytes would not.
        s[0] = -32768;
        if (count > 1) s[count - 1] = 32767;
        return s;
      }();
      // The extra byte of 0x5A sits past the last unit in both buffers, so equality also shows
      // that the encoder writes nothing beyond count units.
      std::vector<uint8_t> encoded(count * WriteBytes(e) + 1, 0x5A), expected = encoded;
      ASSERT_EQ(AudioEncodeSamples(encoded.data(), samples.data(), type, count), 1) << e;
      for (size_t i = 0; i < count; ++i) {
        RuleWrite(e, expected.data() + i * WriteBytes(e), samples[i]);
      }
      EXPECT_EQ(encoded, expected) << "encoding " << e << ", " << count << " samples";
      // MP3 has no reader, so only its encoding is checked.
      if (e == AUDIO_ENC_MP3) continue;

      std::vector<uint8_t> bytes = RandomBytes(random, count * ReadBytes(e));
      // Stereo pairs at the ends of the range and around zero lead the run.
      const uint8_t edges[] = {0x00, 0x80, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x80,
                               0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF};
      // The min keeps short runs from copying past their buffer; with count 1, for example, PCM
      // takes only two of the edge bytes.
      memcpy(bytes.data(), edges, std::min(sizeof edges, bytes.size()));
      // The extra 0x5A5A slot in both vectors shows that the decoder writes no sample past count.
      std::vector<int16_t> decoded(count + 1, 0x5A5A), wanted(count + 1, 0x5A5A);
      ASSERT_EQ(AudioDecodeSamples(decoded.data(), bytes.data(), type, count), 1) << e;
      for (size_t i = 0; i < count; ++i) {
        wanted[i] = RuleRead(e, bytes.data() + i * ReadBytes(e));
      }
      EXPECT_EQ(decoded, wanted) << "encoding " << e << ", " << count << " samples";
    }
  }
  int16_t s = 0;
  uint8_t b = 0;
  // Decoding refuses MP3 as well as encodings 0 and 7, while encoding accepts MP3, as the loop
  // above does.
  for (AudioType t : {0x0008, 0x0608, 0x0708}) EXPECT_EQ(AudioDecodeSamples(&s, &b, t, 1), 0);
  for (AudioType t : {0x0008, 0x0708, 0xFF08}) EXPECT_EQ(AudioEncodeSamples(&b, &s, t, 1), 0);
}

// Buffer conversion between every pair of encodings, in separate buffers and
// in one buffer converted in place: the same bytes as reading and writing one
// sample after the other by the rules.
TEST_F(CodecTest, BufferConversionMatchesSampleBySampleRules) {
  // The source runs only up to stereo because MP3 has no reader. Both sides use rate byte 16, so
  // this is a plain per-sample conversion with one output per input.
  std::mt19937 random(42);
  const size_t count = 9999;
  for (int from = AUDIO_ENC_PCM16; from <= AUDIO_ENC_PCM16_STEREO; ++from) {
    for (int to = AUDIO_ENC_PCM16; to <= AUDIO_ENC_MP3; ++to) {
      const AudioType fromType = static_cast<AudioType>(from << 8 | 16);
      const AudioType toType = static_cast<AudioType>(to << 8 | 16);
      const std::vector<uint8_t> source = RandomBytes(random, count * ReadBytes(from));
      std::vector<uint8_t> dest(count * WriteBytes(to), 0), expected = dest;
      for (size_t i = 0; i < count; ++i) {
        RuleWrite(to, expected.data() + i * WriteBytes(to),
                  RuleRead(from, source.data() + i * ReadBytes(from)));
      }
      ASSERT_EQ(AudioConvertBuffer(dest.data(), toType, source.data(), fromType, count), 1);
      EXPECT_EQ(dest, expected) << from << " to " << to;

      // In place, and with the destination a few bytes behind or ahead of
      // the source in one buffer: a sample's output may overwrite source
      // bytes still to be read, and those then count.
      for (int shift : {0, 3, -3}) {
        // A positive shift puts the destination 3 bytes past the source and a negative one puts it
        // 3 bytes before; 0 converts exactly in place.
        const size_t sourceAt = shift < 0 ? -shift : 0, destAt = shift > 0 ? shift : 0;
        // The shared buffer is as long as whichever of the two ranges reaches further.
        std::vector<uint8_t> shared(std::max(sourceAt + count * ReadBytes(from),
                                             destAt + count * WriteBytes(to)));
        std::copy(source.begin(), source.end(), shared.begin() + sourceAt);
        std::vector<uint8_t> sharedExpected = shared;
        // The expected bytes are built in the same buffer in sample order, so a write for sample i
        // that covers source bytes of a later sample changes what that later read sees, just as it
        // does in AudioConvertBuffer.
        for (size_t i = 0; i < count; ++i) {
          RuleWrite(to, sharedExpected.data() + destAt + i * WriteBytes(to),
                    RuleRead(from, sharedExpected.data() + sourceAt + i * ReadBytes(from)));
        }
        ASSERT_EQ(AudioConvertBuffer(shared.data() + destAt, toType, shared.data() + sourceAt,
                                     fromType, count),
                  1);
        EXPECT_EQ(shared, sharedExpected) << from << " to " << to << " sharing, shift " << shift;
      }
    }
  }
}

// A-law has no zero level: 0 encodes to 0xD5, which decodes to 8. The mu-law values at -32768 and
// -30585 both land on 0x02 rather than 0x00, and 0x7F decodes to 0 just as 0xFF does.
TEST(G711, EdgeValues) {
  EXPECT_EQ(AudioLinearToAlaw(0), 0xD5);
  EXPECT_EQ(AudioLinearToAlaw(-1), 0x55);
  EXPECT_EQ(AudioLinearToAlaw(32767), 0xAA);
  EXPECT_EQ(AudioLinearToAlaw(-32768), 0x2A);
  EXPECT_EQ(AudioAlawToLinear(0xD5), 8);
  EXPECT_EQ(AudioAlawToLinear(0x55), -8);
  EXPECT_EQ(AudioAlawToLinear(0xAA), 32256);
  EXPECT_EQ(AudioAlawToLinear(0x2A), -32256);

  EXPECT_EQ(AudioLinearToUlaw(0), 0xFF);
  EXPECT_EQ(AudioLinearToUlaw(32767), 0x80);
  EXPECT_EQ(AudioLinearToUlaw(-32768), 0x02);
  EXPECT_EQ(AudioLinearToUlaw(-30585), 0x02);
  EXPECT_EQ(AudioLinearToUlaw(-30584), 0x02);
  EXPECT_EQ(AudioUlawToLinear(0xFF), 0);
  EXPECT_EQ(AudioUlawToLinear(0x7F), 0);
  EXPECT_EQ(AudioUlawToLinear(0x80), 32124);
  EXPECT_EQ(AudioUlawToLinear(0x00), -32124);
  EXPECT_EQ(AudioUlawToLinear(0x02), -30076);

  EXPECT_EQ(AudioReverseBits(0xD5), 0xAB);
  EXPECT_EQ(AudioReverseBits(0x01), 0x80);
  EXPECT_EQ(AudioReverseBits(0x0F), 0xF0);
}

// Writing 0 must give each encoding's silence code, and reversed A-law's 0xAB is A-law's 0xD5 with
// its bits reversed. 1000 returns as 1008, the level of its A-law interval.
TEST_F(CodecTest, SilenceAndRoundTripThroughTheWriters) {
  int bytes = 0;
  uint8_t b = 0;
  AudioGetWriter(0x0208, &bytes)(&b, 0);
  EXPECT_EQ(b, 0xD5);
  AudioGetWriter(0x0308, &bytes)(&b, 0);
  EXPECT_EQ(b, 0xFF);
  AudioGetWriter(0x0408, &bytes)(&b, 0);
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(AudioGetReader(0x0408, &bytes)(&b), 8);

  AudioGetWriter(0x0208, &bytes)(&b, 1000);
  EXPECT_EQ(AudioGetReader(0x0208, &bytes)(&b), 1008);
  // Every code survives decode and encode unchanged; mu-law has two codes of
  // zero (0x7F gives 0xFF) and two trapped codes.
  for (int c = 0; c < 256; ++c) {
    uint8_t code = static_cast<uint8_t>(c), again = 0;
    for (AudioType t : {0x0208, 0x0308, 0x0408}) {
      // The encoder never produces mu-law codes 0x00 and 0x01 (see the trap below), and 0x7F
      // decodes to 0, which encodes as 0xFF, so these three codes cannot round trip.
      if (t == 0x0308 && (c <= 1 || c == 0x7F)) continue;
      AudioGetWriter(t, &bytes)(&again, AudioGetReader(t, &bytes)(&code));
      EXPECT_EQ(again, code) << std::hex << t << " " << c;
    }
  }
}

// sox decodes with the classic G.711 tables; -D keeps it from dithering and
// -X reads every byte with its bits reversed.
std::vector<int16_t> SoxDecode(const std::string& encoding, bool reversed) {
  // The input holds the 256 codes in order, so output sample i is sox's decoding of code i. Only
  // the two file names get the folder prefix.
  const std::string dir = kivotest::FreshDir(encoding + (reversed ? "X" : ""));
  std::string codes;
  for (int c = 0; c < 256; ++c) codes.push_back(static_cast<char>(c));
  kivotest::WriteFile(dir + "/codes.raw", codes);
  std::vector<std::string> args = {"-D", "-t", "raw", "-r", "8000", "-e", encoding, "-b", "8",
                                   "-c", "1"};
  if (reversed) args.push_back("-X");
  for (const char* a : {"codes.raw", "-t", "raw", "-e", "signed", "-b", "16", "out.raw"}) {
    args.push_back(std::string(a) == "codes.raw" || std::string(a) == "out.raw" ? dir + "/" + a
                                                                                : std::string(a));
  }
  RunTool("sox", args);
  return audiotest::ReadSamples(dir + "/out.raw");
}

TEST_F(CodecTest, AllCodesDecodeAsSoxDecodesThem) {
  struct Case {
    AudioType type;
    const char* soxEncoding;
    bool reversed;
  } cases[] = {{0x0208, "a-law", false}, {0x0308, "u-law", false}, {0x0408, "a-law", true}};
  // Reversed A-law (0x0408) is checked against sox's A-law with -X.
  for (const Case& c : cases) {
    std::vector<int16_t> sox = SoxDecode(c.soxEncoding, c.reversed);
    ASSERT_EQ(sox.size(), 256u) << c.soxEncoding;
    int bytes = 0;
    AudioSampleReader read = AudioGetReader(c.type, &bytes);
    for (int code = 0; code < 256; ++code) {
      const uint8_t b = static_cast<uint8_t>(code);
      EXPECT_EQ(read(&b), sox[code]) << c.soxEncoding << (c.reversed ? " reversed" : "")
                                     << " code " << code;
    }
  }
}

// Reference encoders written from G.711's tables of decision values: the
// 128 intervals of one sign, found by search rather than by bit arithmetic.
// A-law codes sign and magnitude of the 13-bit value, a negative value by its
// one's complement; mu-law codes the magnitude of the 14-bit value.
struct Interval {
  int low, high;  // magnitudes low <= m < high
};

// Segment 0 holds sixteen intervals of width 2 up to 32. Each later segment doubles both its start
// and its step, so segment 7 runs from 2048 in steps of 128 to 4096, for 128 intervals in all.
std::vector<Interval> AlawIntervals() {
  std::vector<Interval> v;
  for (int k = 0; k < 16; ++k) v.push_back({2 * k, 2 * k + 2});
  int start = 32, step = 2;
  for (int segment = 1; segment < 8; ++segment, start *= 2, step *= 2) {
    for (int k = 0; k < 16; ++k) v.push_back({start + k * step, start + (k + 1) * step});
  }
  return v;
}

// The first interval is {0, 1}, then widths of 2 up to 31. Segment starts follow start * 2 + 33
// (31, 95, 223, ... 4063) with the step doubling from 4, so segment 7 ends at 4063 + 16 * 256 =
// 8159.
std::vector<Interval> UlawIntervals() {
  std::vector<Interval> v = {{0, 1}};
  for (int k = 1; k < 16; ++k) v.push_back({2 * k - 1, 2 * k + 1});
  int start = 31, step = 4;
  for (int segment = 1; segment < 8; ++segment, start = start * 2 + 33, step *= 2) {
    for (int k = 0; k < 16; ++k) v.push_back({start + k * step, start + (k + 1) * step});
  }
  return v;
}

// The search is linear, and any magnitude at or past the last interval's high bound falls into
// interval 127.
int FindInterval(const std::vector<Interval>& intervals, int magnitude) {
  for (size_t i = 0; i < intervals.size(); ++i) {
    if (magnitude >= intervals[i].low && magnitude < intervals[i].high) return static_cast<int>(i);
  }
  return 127;  // overload: the outermost interval
}

// The arithmetic shift floors, so -1 gives v = -1, whose one's complement magnitude is 0. The
// result 0x00 ^ 0x55 is 0x55, and sample 0 gives 0x80 ^ 0x55 = 0xD5, matching EdgeValues.
uint8_t ReferenceAlaw(int sample) {
  static const std::vector<Interval> intervals = AlawIntervals();
  const int v = sample >> 3;
  const int k = FindInterval(intervals, v >= 0 ? v : -v - 1);
  return static_cast<uint8_t>(((v >= 0 ? 0x80 : 0) | k) ^ 0x55);
}

// The interval index is inverted with ^ 0x7F: sample 0 gives 0xFF, and 32767 gives v = 8191 >=
// 8159, so index 127 and code 0x80.
uint8_t ReferenceUlaw(int sample) {
  static const std::vector<Interval> intervals = UlawIntervals();
  const int v = sample >> 2;
  const int k = FindInterval(intervals, v >= 0 ? v : -v);
  return static_cast<uint8_t>((v >= 0 ? 0x80 : 0) | (k ^ 0x7F));
}

TEST_F(CodecTest, EncodersAgreeWithTheReferenceOnEverySample) {
  // These asserts check that both tables reach the top of their decision ranges before the full
  // sweep relies on them.
  ASSERT_EQ(AlawIntervals().back().high, 4096);
  ASSERT_EQ(UlawIntervals().back().high, 8159);
  int bytes = 0;
  AudioSampleWriter alaw = AudioGetWriter(0x0208, &bytes);
  AudioSampleWriter ulaw = AudioGetWriter(0x0308, &bytes);
  AudioSampleWriter reversed = AudioGetWriter(0x0408, &bytes);
  int trapped = 0;
  // All 65536 samples are checked, and ASSERT stops the sweep at the first mismatch.
  for (int s = -32768; s <= 32767; ++s) {
    const int16_t sample = static_cast<int16_t>(s);
    uint8_t a = 0, u = 0, r = 0;
    alaw(&a, sample);
    ulaw(&u, sample);
    reversed(&r, sample);
    ASSERT_EQ(a, ReferenceAlaw(s)) << s;
    ASSERT_EQ(r, AudioReverseBits(ReferenceAlaw(s))) << s;
    const uint8_t ref = ReferenceUlaw(s);
    // The reference reaches codes 0x00 and 0x01 only for the largest negative magnitudes, and the
    // encoder gives 0x02 for all of them. That is why the round trip above skips those two codes.
    if (ref == 0x00 || ref == 0x01) {
      ASSERT_LE(s, -30585);
      ASSERT_EQ(u, 0x02) << s;
      ++trapped;
    } else {
      ASSERT_EQ(u, ref) << s;
    }
  }
  // The trap covers exactly -32768 to -30585.
  EXPECT_EQ(trapped, 32768 - 30585 + 1);
}

}  // namespace
