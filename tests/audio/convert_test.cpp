// AudioConvertFile and AudioConvertBuffer: the numeric examples, the source
// type rules, the WAV output as soxi and ffprobe read it, a real rate change
// judged by its tone, MP3 output, size limits, and the destination that
// stays as it was whenever a conversion fails.
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

#include "audio.h"
#include "audiotest.h"

using audiotest::ReadSamples;
using audiotest::RunTool;
using audiotest::WriteSamples;

namespace {

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t Le16At(const std::string& s, size_t at) {
  uint16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}

std::vector<int16_t> Convert(const std::vector<int16_t>& in, AudioType from, AudioType to) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", in);
  EXPECT_EQ(AudioConvertFile((d + "/out.raw").c_str(), to, (d + "/in.raw").c_str(), from), 1);
  return ReadSamples(d + "/out.raw");
}

TEST(AudioConvertFile, NumericExamples) {
  struct Case {
    const char* what;
    std::vector<int16_t> in;
    AudioType from, to;
    std::vector<int16_t> out;
  } cases[] = {
      {"ramp 16 kHz to 8 kHz", {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000, 32000},
       0x0110, 0x0108, {3750, 11750, 19750}},
      {"equal rates drop the last sample", {30000, -30000, 5, 7}, 0x0108, 0x0108, {30000, -30000, 5}},
      {"one sample at equal rates", {30000}, 0x0108, 0x0108, {}},
      {"one sample at a halved rate", {30000}, 0x0110, 0x0108, {}},
      {"one sample at a doubled rate repeats it", {10000}, 0x0108, 0x0110, {28000}},
      {"peak 14000 is doubled", {14000, -7000, 1}, 0x0108, 0x0108, {28000, -14000}},
      {"peak 27999 is scaled", {27999, -27999, 100}, 0x0108, 0x0108, {28000, -28000}},
      {"peak 28000 stays", {28000, -5, 100}, 0x0108, 0x0108, {28000, -5}},
      {"-32768 counts as 32768", {-32768, 3, 100}, 0x0108, 0x0108, {-32768, 3}},
      {"silence stays", {0, 0, 0}, 0x0108, 0x0108, {0, 0}},
      // Raising the rate: 2 x 3 - 1 samples wanted, the interpolation fills
      // 2 x 3 - 2; the last one repeats the sample before it.
      {"8 kHz to 16 kHz", {0, 16000, 28000}, 0x0108, 0x0110, {3500, 11500, 18625, 24625, 24625}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.in, c.from, c.to), c.out) << c.what;
  }
  // An empty sample stream into a WAV destination: the header alone, with
  // sizes that say so.
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/one.raw", {30000});
  ASSERT_EQ(AudioConvertFile((d + "/empty.wav").c_str(), 0x0108, (d + "/one.raw").c_str(), 0x0108),
            1);
  const std::string wav = kivotest::ReadFile(d + "/empty.wav");
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(Le32At(wav, 4), 36u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(Le32At(wav, 40), 0u);
}

// The conversion steps written out point by point: normalise, then draw
// every interval as dstRate points and average every srcRate of them.
std::vector<int16_t> ReferenceConversion(std::vector<int16_t> s, int srcRate, int dstRate) {
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
  if (peak >= 1 && peak <= 27999) {
    for (int16_t& v : s) v = static_cast<int16_t>(v * 28000 / peak);
  }
  const int64_t count = static_cast<int64_t>(s.size());
  const int64_t outCount = std::max<int64_t>(0, count * dstRate / srcRate - 1);
  std::vector<int16_t> out;
  if (srcRate == dstRate) return std::vector<int16_t>(s.begin(), s.begin() + outCount);
  int n = 0, sum = 0;
  for (int64_t i = 0; i + 1 < count; ++i) {
    const int step = (s[i + 1] - s[i]) / dstRate;
    int v = s[i];
    for (int k = 0; k < dstRate; ++k) {
      if (static_cast<int64_t>(out.size()) >= outCount) break;
      ++n;
      sum += v;
      if (n == srcRate) {
        out.push_back(static_cast<int16_t>(sum / srcRate));
        n = 0;
        sum = 0;
      }
      v += step;
    }
  }
  const int16_t last = out.empty() ? s.back() : out.back();
  while (static_cast<int64_t>(out.size()) < outCount) out.push_back(last);
  return out;
}

TEST(AudioConvertFile, EveryRatePairAgreesWithThePointByPointSteps) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const int pairs[][2] = {{16, 8}, {44, 8}, {8, 16}, {8, 44}, {11, 8}, {8, 11}, {22, 16},
                          {255, 1}, {1, 255}, {48, 44}, {8, 8}, {3, 7}};
  for (const auto& pair : pairs) {
    for (int amplitude : {32768, 3000}) {
      std::vector<int16_t> in(2000 + next() % 50);
      for (int16_t& v : in) v = static_cast<int16_t>(static_cast<int>(next() >> 8) % amplitude);
      const std::vector<int16_t> got =
          Convert(in, static_cast<AudioType>(0x0100 | pair[0]), static_cast<AudioType>(0x0100 | pair[1]));
      EXPECT_EQ(got, ReferenceConversion(in, pair[0], pair[1]))
          << pair[0] << " kHz to " << pair[1] << " kHz, amplitude " << amplitude;
    }
  }
}

std::string EncodeByRules(int encoding, const std::vector<int16_t>& samples) {
  const int unit = audiotest::WriteBytes(encoding);
  std::string bytes(samples.size() * unit, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    audiotest::RuleWrite(encoding, reinterpret_cast<uint8_t*>(bytes.data()) + i * unit, samples[i]);
  }
  return bytes;
}

std::vector<int16_t> DecodeByRules(int encoding, const std::string& bytes) {
  const int unit = audiotest::ReadBytes(encoding);
  std::vector<int16_t> samples(bytes.size() / unit);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i * unit;
    samples[i] = audiotest::RuleRead(encoding, p);
  }
  return samples;
}

// The header of a WAV file of the encoding and rate, up to its "fmt " chunk's
// end; a LIST chunk and the "data" chunk with a streamed size follow.
std::string WavSourceHeader(int encoding, int rate) {
  std::string h(36, '\0');
  memcpy(h.data(), "RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20);
  const uint16_t tag = encoding == AUDIO_ENC_ALAW ? 6 : encoding == AUDIO_ENC_ULAW ? 7 : 1;
  const uint16_t channels = encoding == AUDIO_ENC_PCM16_STEREO ? 2 : 1;
  const uint16_t bits = tag == 1 ? 16 : 8;
  const uint32_t samplesPerSecond = rate * 1000;
  memcpy(&h[20], &tag, 2);
  memcpy(&h[22], &channels, 2);
  memcpy(&h[24], &samplesPerSecond, 4);
  memcpy(&h[34], &bits, 2);
  return h + std::string("LIST\x05\0\0\0abcde\0", 14) + "data" + std::string(4, '\xFF');
}

// Long sources of random samples in every source encoding, up and down in
// rate and into every destination encoding, raw and inside WAV files whose
// samples start at an odd offset: the output holds what decoding, the
// point-by-point steps and encoding sample by sample give. The lengths run
// over many of the blocks and reads the conversion streams through and end
// in the middle of one. Loud sources, quiet ones, and quiet ones whose peak
// just below 28000 comes only at their end, all through the peak search.
TEST(AudioConvertFile, LongSourcesMatchThePointByPointSteps) {
  struct Case {
    int from, srcRate, to, dstRate;
    size_t count;
  } cases[] = {
      {5, 44, 1, 8, 270001},  {1, 8, 2, 8, 300007},  {2, 8, 3, 16, 33333}, {3, 11, 4, 8, 40003},
      {4, 8, 5, 22, 17001},   {1, 16, 1, 8, 65537},  {5, 8, 5, 8, 32769},  {1, 255, 1, 1, 49153},
      {1, 1, 1, 255, 301},    {2, 8, 6, 8, 20011},   {5, 48, 6, 16, 30001},
  };
  std::mt19937 random(7);
  const std::string d = kivotest::FreshDir();
  for (const Case& c : cases) {
    for (int amplitude : {32768, 9000, -27999}) {
      const int channels = c.from == AUDIO_ENC_PCM16_STEREO ? 2 : 1;
      std::vector<int16_t> values(c.count * channels);
      for (size_t i = 0; i < values.size(); ++i) {
        const int limit = amplitude > 0 ? amplitude : 20000;
        values[i] = static_cast<int16_t>(static_cast<int>(random() % (2 * limit)) - limit);
      }
      if (amplitude < 0) values.back() = static_cast<int16_t>(amplitude);
      const std::string body = EncodeByRules(channels == 2 ? AUDIO_ENC_PCM16 : c.from, values);

      const std::vector<int16_t> out =
          ReferenceConversion(DecodeByRules(c.from, body), c.srcRate, c.dstRate);
      std::string expected = EncodeByRules(c.to, out);
      if (c.to == AUDIO_ENC_MP3) {
        int bytes = 0;
        uint8_t* mp3 = AudioEncodeMp3(out.data(), static_cast<AudioType>(0x0100 | c.dstRate),
                                      static_cast<int>(out.size()), &bytes);
        ASSERT_NE(mp3, nullptr);
        expected.assign(reinterpret_cast<char*>(mp3), static_cast<size_t>(bytes));
        free(mp3);
      }

      for (bool wav : {false, true}) {
        if (wav && c.from == AUDIO_ENC_ALAW_REVERSED) continue;  // it has no WAV form
        const std::string in = d + (wav ? "/in.wav" : "/in.raw");
        const std::string dest = d + (wav ? "/out.wav" : "/out.raw");
        kivotest::WriteFile(in, wav ? WavSourceHeader(c.from, c.srcRate) + body : body);
        const AudioType sourceType = wav ? 0 : static_cast<AudioType>(c.from << 8 | c.srcRate);
        ASSERT_EQ(AudioConvertFile(dest.c_str(), static_cast<AudioType>(c.to << 8 | c.dstRate),
                                   in.c_str(), sourceType),
                  1);
        std::string got = kivotest::ReadFile(dest);
        if (wav) {
          ASSERT_GE(got.size(), 44u);
          EXPECT_EQ(Le32At(got, 40), got.size() - 44);
          got = got.substr(44);
        }
        EXPECT_TRUE(got == expected)
            << c.from << "/" << c.srcRate << " kHz to " << c.to << "/" << c.dstRate
            << " kHz, amplitude " << amplitude << (wav ? ", WAV" : "") << ": " << got.size()
            << " bytes, expected " << expected.size();
      }
    }
  }
}

TEST(AudioConvertFile, SourceTypeComesFromTheHeaderWhenAsked) {
  const std::string d = kivotest::FreshDir();
  // A WAV file of 16-bit mono at 16 kHz whose samples are 1000 each, and
  // whose 44 header bytes would be loud samples if read as raw.
  const std::vector<int16_t> body(160, 1000);
  RunTool("sox", {"-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw", "/dev/null",
                  d + "/empty.wav"});
  std::string header = kivotest::ReadFile(d + "/empty.wav").substr(0, 44);
  ASSERT_EQ(header.substr(36, 4), "data");
  WriteSamples(d + "/talk.WAV", body, header);
  WriteSamples(d + "/talk.raw", body, header);

  // Read through its header although the caller says A-law at 16 kHz: the
  // 160 samples at 16 kHz become 79 at 8 kHz, all raised to the peak 28000.
  ASSERT_EQ(AudioConvertFile((d + "/a.raw").c_str(), 0x0108, (d + "/talk.WAV").c_str(), 0x0210), 1);
  EXPECT_EQ(ReadSamples(d + "/a.raw"), std::vector<int16_t>(79, 28000));
  // Type 0 reads any name as WAV.
  ASSERT_EQ(AudioConvertFile((d + "/b.raw").c_str(), 0x0108, (d + "/talk.raw").c_str(), 0), 1);
  EXPECT_EQ(ReadSamples(d + "/b.raw"), std::vector<int16_t>(79, 28000));
  // With a type given, a name without "wav" is raw from byte 0.
  ASSERT_EQ(AudioConvertFile((d + "/c.raw").c_str(), 0x0110, (d + "/talk.raw").c_str(), 0x0110), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/c.raw").size(), (22u + 160u - 1u) * 2u);
  // A file that is not a WAV file, read as one.
  WriteSamples(d + "/plain.wav", body);
  EXPECT_EQ(AudioConvertFile((d + "/d.raw").c_str(), 0x0108, (d + "/plain.wav").c_str(), 0x0110), 0);
  EXPECT_FALSE(kivotest::PathExists(d + "/d.raw"));
}

// A data size of 0 is a streamed file's placeholder: its samples run to the
// end of the file, and so a chunk behind them can only be read as samples.
TEST(AudioConvertFile, ADataSizeOfZeroReadsToTheEndOfTheFile) {
  const std::string d = kivotest::FreshDir();
  RunTool("sox", {"-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw", "/dev/null",
                  d + "/empty.wav"});
  const std::string header = kivotest::ReadFile(d + "/empty.wav").substr(0, 44);
  ASSERT_EQ(Le32At(header, 40), 0u);
  // Four samples, then a LIST chunk of 12 bytes that reads as six more.
  WriteSamples(d + "/tail.wav", {1000, 1000, 1000, 1000}, header);
  kivotest::WriteFile(d + "/tail.wav", kivotest::ReadFile(d + "/tail.wav") + std::string("LIST\x04\0\0\0abcd", 12));
  ASSERT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/tail.wav").c_str(), 0), 1);
  const std::vector<int16_t> out = ReadSamples(d + "/o.raw");
  ASSERT_EQ(out.size(), 9u);
  // "LI" is the fifth sample, scaled with the rest to the peak of "cd".
  EXPECT_EQ(out[4], 0x494C * 28000 / 0x6463);
}

// With its real size in the data chunk, a file converts alike with or
// without what editors leave behind the samples: a LIST chunk, or the pad
// byte of an odd-sized chunk (which would decode as a loud sample and spoil
// the normalisation).
TEST(AudioConvertFile, OnlyTheDataChunkIsSamples) {
  const std::string d = kivotest::FreshDir();
  RunTool("sox", {"-n", "-r", "8000", "-b", "16", "-c", "1", d + "/pcm.wav", "synth", "0.25",
                  "sine", "300", "vol", "0.4"});
  RunTool("sox", {"-r", "8000", "-n", "-e", "u-law", "-b", "8", "-c", "1", d + "/ulaw.wav",
                  "synth", "1001s", "sine", "440", "vol", "0.3"});
  const std::string pcm = kivotest::ReadFile(d + "/pcm.wav");
  const std::string ulaw = kivotest::ReadFile(d + "/ulaw.wav");
  ASSERT_EQ(pcm.substr(36, 4), "data");
  ASSERT_EQ(Le32At(pcm, 40), pcm.size() - 44);
  // sox puts the pad byte behind the 1001 mu-law samples.
  ASSERT_EQ(ulaw.substr(50, 4), "data");
  ASSERT_EQ(Le32At(ulaw, 54), 1001u);
  ASSERT_EQ(ulaw.size(), 58u + 1001u + 1u);

  // A file with its RIFF size set to match what it now holds.
  auto riff = [](std::string file) {
    const uint32_t size = static_cast<uint32_t>(file.size() - 8);
    memcpy(&file[4], &size, 4);
    return file;
  };
  // An INFO list with one comment, as editors add it; an odd-sized "id3 "
  // chunk with its pad byte.
  const std::string list = std::string("LIST\x16\0\0\0INFOICMT\x0A\0\0\0", 20) + "a comment" + '\0';
  const std::string id3("id3 \x03\0\0\0ID3\0", 12);
  const struct {
    const char* what;
    std::string plain, extended;
    size_t samples;  // converted at equal rates: one fewer than the source's
  } cases[] = {
      {"16-bit PCM and a LIST chunk behind it", pcm, riff(pcm + list), 1999},
      {"16-bit PCM and an id3 chunk behind it", pcm, riff(pcm + id3), 1999},
      {"odd mu-law chunk without and with its pad byte", riff(ulaw.substr(0, ulaw.size() - 1)), ulaw,
       1000},
  };
  for (const auto& c : cases) {
    kivotest::WriteFile(d + "/plain.wav", c.plain);
    kivotest::WriteFile(d + "/extended.wav", c.extended);
    ASSERT_EQ(AudioConvertFile((d + "/a.wav").c_str(), 0x0108, (d + "/plain.wav").c_str(), 0), 1);
    ASSERT_EQ(AudioConvertFile((d + "/b.wav").c_str(), 0x0108, (d + "/extended.wav").c_str(), 0), 1);
    const std::string a = kivotest::ReadFile(d + "/a.wav");
    EXPECT_EQ(a.size(), 44u + 2u * c.samples) << c.what;
    EXPECT_TRUE(a == kivotest::ReadFile(d + "/b.wav")) << c.what;
    // The quiet tone is raised to the peak 28000: nothing louder crept in.
    int peak = 0;
    for (int16_t v : ReadSamples(d + "/b.wav", 44)) peak = std::max(peak, std::abs(int{v}));
    EXPECT_EQ(peak, 28000) << c.what;
  }
}

// A FIFO in the source's place would hold a plain open until some writer
// came; it is refused at once, whether it is read as WAV or as raw samples,
// and so are a folder and a device without size.
TEST(AudioConvertFile, SourcesThatAreNoRegularFileAreRefusedAtOnce) {
  const std::string d = kivotest::FreshDir();
  ASSERT_EQ(mkfifo((d + "/fifo.wav").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((d + "/fifo.raw").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(d + "/folder.raw"));
  const int status = kivotest::RunInChild([&] {
    alarm(10);  // a blocked open shows as the child killed by its alarm
    int wrong = 0;
    long offset = -1;
    wrong += WavReadHeader((d + "/fifo.wav").c_str(), &offset) != 0 || offset != -1;
    wrong += AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/fifo.wav").c_str(), 0) != 0;
    wrong += AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/fifo.raw").c_str(), 0x0108) != 0;
    wrong += AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/folder.raw").c_str(), 0x0108) != 0;
    wrong += AudioConvertFile((d + "/o.raw").c_str(), 0x0108, "/dev/zero", 0x0108) != 0;
    wrong += AudioClipSilence((d + "/fifo.raw").c_str(), 0x0108, 200) != 0;
    return wrong;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(kivotest::PathExists(d + "/o.raw"));
}

TEST(AudioConvertFile, TypePairsWithoutPaths) {
  EXPECT_EQ(AudioConvertFile(nullptr, 0x0108, nullptr, 0x0110), 1);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x0008, nullptr, 0x0110), 0);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x0608, nullptr, 0x0510), 1);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x0108, nullptr, 0x0610), 0);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x0100, nullptr, 0x0110), 1);  // rates are not looked at yet
  // Rate byte 0 on either side fails once there is something to convert.
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", {1, 2, 3, 4});
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0100, (d + "/in.raw").c_str(), 0x0108), 0);
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0100), 0);
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/missing.raw").c_str(), 0x0108), 0);
  kivotest::WriteFile(d + "/half.raw", "x");
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/half.raw").c_str(), 0x0108), 0);
  EXPECT_FALSE(kivotest::PathExists(d + "/o.raw"));
}

TEST(AudioConvertFile, WavOutputAsSoxiAndFfprobeReadIt) {
  const std::string d = kivotest::FreshDir();
  RunTool("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", d + "/in.wav", "synth", "1.5", "sine",
                  "700"});
  ASSERT_EQ(AudioConvertFile((d + "/out.wav").c_str(), 0x0108, (d + "/in.wav").c_str(), 0), 1);
  const std::string out = kivotest::ReadFile(d + "/out.wav");
  ASSERT_GE(out.size(), 44u);
  const uint32_t samples = Le32At(out, 40) / 2;
  EXPECT_EQ(out.size(), 44u + 2u * samples);
  EXPECT_EQ(Le32At(out, 4), out.size() - 8);
  EXPECT_EQ(samples, 66150u * 8 / 44 - 1);

  EXPECT_EQ(RunTool("soxi", {"-r", d + "/out.wav"}), "8000\n");
  EXPECT_EQ(RunTool("soxi", {"-c", d + "/out.wav"}), "1\n");
  EXPECT_EQ(RunTool("soxi", {"-b", d + "/out.wav"}), "16\n");
  EXPECT_EQ(RunTool("soxi", {"-s", d + "/out.wav"}), std::to_string(samples) + "\n");
  EXPECT_EQ(RunTool("ffprobe", {"-v", "error", "-show_entries",
                                "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts",
                                "-of", "default=noprint_wrappers=1", d + "/out.wav"}),
            "codec_name=pcm_s16le\nsample_rate=8000\nchannels=1\nbits_per_sample=16\nduration_ts=" +
                std::to_string(samples) + "\n");
  // The samples behind the header are the raw output of the same conversion.
  ASSERT_EQ(AudioConvertFile((d + "/out.pcm").c_str(), 0x0108, (d + "/in.wav").c_str(), 0), 1);
  EXPECT_EQ(out.substr(44), kivotest::ReadFile(d + "/out.pcm"));
}

TEST(AudioConvertFile, WavHeadersOfEveryDestinationEncoding) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", audiotest::Sine(300, 11000, 1101, 20000));
  struct Case {
    AudioType type;
    uint16_t tag, channels;
    uint32_t rate, bytesPerSecond;
    uint16_t align, bits;
    uint32_t dataBytes;
  } cases[] = {
      {0x010B, 1, 1, 11000, 22000, 2, 16, 2200}, {0x050B, 1, 2, 11000, 44000, 4, 16, 4400},
      {0x020B, 6, 1, 11000, 11000, 1, 8, 1100},  {0x030B, 7, 1, 11000, 11000, 1, 8, 1100},
      {0x040B, 0, 1, 11000, 11000, 1, 8, 1100},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(AudioConvertFile((d + "/o.wav").c_str(), c.type, (d + "/in.raw").c_str(), 0x010B), 1);
    const std::string h = kivotest::ReadFile(d + "/o.wav");
    ASSERT_EQ(h.size(), 44u + c.dataBytes) << std::hex << c.type;
    EXPECT_EQ(h.substr(0, 4) + h.substr(8, 8) + h.substr(36, 4), "RIFFWAVEfmt data");
    EXPECT_EQ(Le32At(h, 4), c.dataBytes + 36);
    EXPECT_EQ(Le32At(h, 16), 16u);
    EXPECT_EQ(Le16At(h, 20), c.tag) << std::hex << c.type;
    EXPECT_EQ(Le16At(h, 22), c.channels);
    EXPECT_EQ(Le32At(h, 24), c.rate);
    EXPECT_EQ(Le32At(h, 28), c.bytesPerSecond);
    EXPECT_EQ(Le16At(h, 32), c.align);
    EXPECT_EQ(Le16At(h, 34), c.bits);
    EXPECT_EQ(Le32At(h, 40), c.dataBytes);
  }
  // G.711 output decodes with sox to what our own reader makes of it.
  ASSERT_EQ(AudioConvertFile((d + "/a.wav").c_str(), 0x020B, (d + "/in.raw").c_str(), 0x010B), 1);
  RunTool("sox", {"-D", d + "/a.wav", "-t", "raw", "-e", "signed", "-b", "16", d + "/a.pcm"});
  ASSERT_EQ(AudioConvertFile((d + "/b.pcm").c_str(), 0x010B, (d + "/a.wav").c_str(), 0), 1);
  std::vector<int16_t> sox = ReadSamples(d + "/a.pcm");
  ASSERT_EQ(sox.size(), 1100u);
  // The decoded peak (28160, the A-law level of 28000) needs no raising; the
  // last sample is dropped as at every equal-rate conversion.
  sox.pop_back();
  EXPECT_EQ(*std::max_element(sox.begin(), sox.end()), 28160);
  EXPECT_EQ(ReadSamples(d + "/b.pcm"), sox);
}

TEST(AudioConvertFile, StereoToneAt44kHzBecomesACleanToneAt8kHz) {
  const std::string d = kivotest::FreshDir();
  const double f = 1000;
  RunTool("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", d + "/tone.wav", "synth", "3", "sine",
                  std::to_string(static_cast<int>(f)), "vol", "0.6"});
  ASSERT_EQ(AudioConvertFile((d + "/tone8k.raw").c_str(), 0x0108, (d + "/tone.wav").c_str(), 0), 1);
  const std::vector<int16_t> out = ReadSamples(d + "/tone8k.raw");
  // 132300 frames at a rate byte of 44 give 132300 x 8 / 44 - 1 samples.
  EXPECT_EQ(out.size(), 132300u * 8 / 44 - 1);
  // The rate byte takes 44100 Hz for 44000 Hz: 44 source samples become 8
  // output samples, so 8000 output samples hold 44000 / 44100 s of the
  // source and the tone comes out lower by that factor.
  const size_t from = 500, to = out.size() - 500;
  const double fitted = audiotest::FitFrequency(out, from, to, f, 5, 8000);
  EXPECT_NEAR(fitted, f * 44000 / 44100, 0.02);
  EXPECT_GT(audiotest::SinadDb(out, from, to, fitted, 8000), 40.0);
}

TEST(AudioConvertFile, Mp3DestinationInAWavHeader) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", audiotest::Sine(440, 16000, 32000, 15000));
  ASSERT_EQ(AudioConvertFile((d + "/out.wav").c_str(), 0x0608, (d + "/in.raw").c_str(), 0x0110), 1);
  const std::string out = kivotest::ReadFile(d + "/out.wav");
  ASSERT_GT(out.size(), 44u);
  EXPECT_EQ(Le16At(out, 20), 0);
  EXPECT_EQ(Le16At(out, 22), 1);
  EXPECT_EQ(Le32At(out, 24), 8000u);
  EXPECT_EQ(Le32At(out, 28), 8000u);
  EXPECT_EQ(Le16At(out, 32), 1);
  EXPECT_EQ(Le16At(out, 34), 8);
  EXPECT_EQ(Le32At(out, 40), out.size() - 44);

  kivotest::WriteFile(d + "/body.mp3", out.substr(44));
  RunTool("mpg123", {"-q", "-w", d + "/back.wav", d + "/body.mp3"});
  const std::vector<int16_t> back = ReadSamples(d + "/back.wav", 44);
  EXPECT_GE(back.size(), 15999u);
  EXPECT_GT(audiotest::SinadDb(back, 2000, 15000, 440, 8000), 30.0);

  // A raw MP3 destination holds the stream alone.
  ASSERT_EQ(AudioConvertFile((d + "/out.mp3").c_str(), 0x0608, (d + "/in.raw").c_str(), 0x0110), 1);
  EXPECT_EQ(kivotest::ReadFile(d + "/out.mp3"), out.substr(44));
  // Nothing to encode: a one-sample source.
  WriteSamples(d + "/one.raw", {5});
  EXPECT_EQ(AudioConvertFile((d + "/x.mp3").c_str(), 0x0608, (d + "/one.raw").c_str(), 0x0108), 0);
  EXPECT_FALSE(kivotest::PathExists(d + "/x.mp3"));
}

// The clipped conversion stores exactly what converting and then cutting
// the raw result stores, for every destination encoding (G.711 is judged as
// stored, with fewer bits than converted), at rates below, at and above the
// source's, behind a WAV header counting what is kept or raw; over sounds of
// many blocks whose loud part starts and ends at odd places.
TEST(AudioConvertFileClipped, StoresWhatConvertingThenCuttingStores) {
  const std::string d = kivotest::FreshDir();
  std::mt19937 random(7);
  std::vector<int16_t> source(16000 * 9, 0);
  for (size_t i = 41017; i < 97713; ++i) {
    source[i] = static_cast<int16_t>(static_cast<int>(random() % 20001) - 10000);
  }
  for (size_t i = 0; i < source.size(); i += 3) source[i] += 300;  // quiet, but not silent
  WriteSamples(d + "/source.raw", source);
  const std::string sourcePath = d + "/source.raw";
  const AudioType destTypes[] = {0x0108, 0x0208, 0x0308, 0x0408, 0x0508, 0x0110, 0x0106, 0x0120};
  for (AudioType type : destTypes) {
    for (int16_t threshold : {1500, 200, 9000}) {
      SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " " << threshold);
      const std::string cut = d + "/cut.raw";
      ASSERT_EQ(AudioConvertFile(cut.c_str(), type, sourcePath.c_str(), 0x0110), 1);
      ASSERT_EQ(AudioClipSilence(cut.c_str(), type, threshold), 1);
      const std::string expected = kivotest::ReadFile(cut);
      ASSERT_EQ(AudioConvertFileClipped((d + "/out.raw").c_str(), type, sourcePath.c_str(), 0x0110,
                                        threshold),
                1);
      EXPECT_TRUE(kivotest::ReadFile(d + "/out.raw") == expected);
      ASSERT_EQ(AudioConvertFileClipped((d + "/out.wav").c_str(), type, sourcePath.c_str(), 0x0110,
                                        threshold),
                1);
      const std::string wav = kivotest::ReadFile(d + "/out.wav");
      ASSERT_GE(wav.size(), 44u);
      EXPECT_TRUE(wav.substr(44) == expected);
      EXPECT_EQ(Le32At(wav, 40), expected.size());
      EXPECT_EQ(Le32At(wav, 4), expected.size() + 36);
    }
  }
}

TEST(AudioConvertFileClipped, RefusalsLeaveTheDestinationAsItWas) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/source.raw", std::vector<int16_t>(8000, 5000));
  const std::string source = d + "/source.raw";
  const std::string dest = d + "/dest.raw";
  kivotest::WriteFile(dest, "older");
  // MP3 cannot be read back to be cut; -2 is no threshold.
  EXPECT_EQ(AudioConvertFileClipped(dest.c_str(), 0x0608, source.c_str(), 0x0108, 1500), 0);
  EXPECT_EQ(AudioConvertFileClipped(dest.c_str(), 0x0108, source.c_str(), 0x0108, -2), 0);
  EXPECT_EQ(AudioConvertFileClipped(dest.c_str(), 0x0108, (d + "/none.raw").c_str(), 0x0108, 1500),
            0);
  EXPECT_EQ(kivotest::ReadFile(dest), "older");
  EXPECT_EQ(kivotest::ListDir(d), (std::vector<std::string>{"dest.raw", "source.raw"}));
  // Without paths, a supported pair of types answers 1.
  EXPECT_EQ(AudioConvertFileClipped(nullptr, 0x0108, nullptr, 0x0310, 1500), 1);
  EXPECT_EQ(AudioConvertFileClipped(nullptr, 0x0008, nullptr, 0x0310, 1500), 0);
}

TEST(AudioConvertBuffer, SameRateConversions) {
  uint8_t ulaw[160];
  for (int i = 0; i < 160; ++i) ulaw[i] = static_cast<uint8_t>(i);
  uint8_t pcm[320];
  EXPECT_EQ(AudioConvertBuffer(pcm, 0x0108, ulaw, 0x0310, 160), 0);
  EXPECT_EQ(AudioConvertBuffer(pcm, 0x0108, ulaw, 0x0308, 160), 1);
  for (int i = 0; i < 160; ++i) {
    EXPECT_EQ(static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)),
              AudioUlawToLinear(static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(AudioConvertBuffer(pcm, 0x0108, ulaw, 0x0608, 160), 0);
  EXPECT_EQ(AudioConvertBuffer(pcm, 0x0108, ulaw, 0x0608, 0), 1);
  EXPECT_EQ(AudioConvertBuffer(nullptr, 0x0108, nullptr, 0x0308, 5), 1);
  // Stereo to mono keeps every sample; nothing is dropped or scaled.
  const std::string stereo = audiotest::SamplesToBytes({100, 300, -5, -6, 7, 8});
  uint8_t mono[6];
  EXPECT_EQ(AudioConvertBuffer(mono, 0x0108, reinterpret_cast<const uint8_t*>(stereo.data()),
                               0x0508, 3),
            1);
  EXPECT_EQ(audiotest::BytesToSamples(std::string(reinterpret_cast<char*>(mono), 6)),
            (std::vector<int16_t>{200, -6, 7}));
  EXPECT_EQ(AudioGetSampleCount(0x0108, 7), 3u);
  EXPECT_EQ(AudioGetSampleCount(0x0508, 7), 1u);
  EXPECT_EQ(AudioGetSampleCount(0x0208, 7), 7u);
  EXPECT_EQ(AudioGetSampleCount(0x0608, 7), 7u);
}

// ---------------------------------------------------------------------------
// Sizes and destinations
// ---------------------------------------------------------------------------

TEST(AudioConvertFile, SizesBeyondTwoGigabytesAreRefused) {
  const std::string d = kivotest::FreshDir();
  // Sparse files: nothing of them is read before the size check.
  kivotest::WriteFile(d + "/big.raw", "");
  std::filesystem::resize_file(d + "/big.raw", (1ull << 31));
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x0108, (d + "/big.raw").c_str(), 0x0108), 0);
  // 70 MB at 8 kHz raised to 255 kHz would need some 4.5 GB.
  kivotest::WriteFile(d + "/mid.raw", "");
  std::filesystem::resize_file(d + "/mid.raw", 70u << 20);
  EXPECT_EQ(AudioConvertFile((d + "/o.raw").c_str(), 0x01FF, (d + "/mid.raw").c_str(), 0x0108), 0);
  EXPECT_FALSE(kivotest::PathExists(d + "/o.raw"));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AudioConvertFile, NewAndReplacedDestinationsGetTheirModes) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", {1, 2, 3, 4});
  const int status = kivotest::RunInChild([&] {
    umask(027);
    if (AudioConvertFile((d + "/new.raw").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0108) != 1)
      return 1;
    return ModeOf(d + "/new.raw") == 0640 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  kivotest::WriteFile(d + "/old.raw", "previous");
  chmod((d + "/old.raw").c_str(), 0604);
  ASSERT_EQ(AudioConvertFile((d + "/old.raw").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0108), 1);
  EXPECT_EQ(ModeOf(d + "/old.raw"), 0604u);
  EXPECT_EQ(ReadSamples(d + "/old.raw"), (std::vector<int16_t>{7000, 14000, 21000}));
  EXPECT_EQ(kivotest::ListDir(d), (std::vector<std::string>{"in.raw", "new.raw", "old.raw"}));
}

TEST(AudioConvertFile, FailedWriteLeavesTheDestinationUnchanged) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", audiotest::Sine(440, 8000, 40000, 20000));
  kivotest::WriteFile(d + "/out.wav", "the previous recording");
  // The output is some 80 KB; the child may write no file beyond 16 KB, and
  // with SIGXFSZ ignored the write fails instead of ending the process.
  const int status = kivotest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return AudioConvertFile((d + "/out.wav").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0108);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kivotest::ReadFile(d + "/out.wav"), "the previous recording");
  EXPECT_EQ(kivotest::ListDir(d), (std::vector<std::string>{"in.raw", "out.wav"}));
}

// A folder at the destination is refused; a link is replaced by the output
// and never written through.
TEST(AudioConvertFile, FoldersAreRefusedAndLinksReplaced) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", {1, 2, 3, 4});
  std::filesystem::create_directory(d + "/dir.raw");
  kivotest::WriteFile(d + "/dir.raw/inside", "x");
  EXPECT_EQ(AudioConvertFile((d + "/dir.raw").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0108), 0);
  EXPECT_EQ(kivotest::ListDir(d + "/dir.raw"), std::vector<std::string>{"inside"});

  kivotest::WriteFile(d + "/target.raw", "kept");
  std::filesystem::create_symlink(d + "/target.raw", d + "/link.raw");
  EXPECT_EQ(AudioConvertFile((d + "/link.raw").c_str(), 0x0108, (d + "/in.raw").c_str(), 0x0108), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(d + "/link.raw")));
  EXPECT_EQ(ReadSamples(d + "/link.raw"), (std::vector<int16_t>{7000, 14000, 21000}));
  EXPECT_EQ(kivotest::ReadFile(d + "/target.raw"), "kept");

  EXPECT_EQ(AudioConvertFile((d + "/nofolder/o.raw").c_str(), 0x0108, (d + "/in.raw").c_str(),
                             0x0108),
            0);
  EXPECT_EQ(kivotest::ListDir(d),
            (std::vector<std::string>{"dir.raw", "in.raw", "link.raw", "target.raw"}));
}

// Without the right to write the destination nothing replaces it. Run as
// root, the child first gives up its capabilities, so the file's mode binds.
TEST(AudioConvertFile, ReadOnlyDestinationStays) {
  const std::string d = kivotest::FreshDir();
  WriteSamples(d + "/in.raw", {1, 2, 3, 4});
  kivotest::WriteFile(d + "/locked.raw", "locked");
  chmod((d + "/locked.raw").c_str(), 0444);
  kivotest::WriteFile(d + "/clip.raw", std::string(100, '\x40'));
  chmod((d + "/clip.raw").c_str(), 0444);
  const int status = kivotest::RunInChild([&] {
    cap_t none = cap_init();
    if (!none || cap_set_proc(none) != 0) return 10;
    cap_free(none);
    int failures = 0;
    failures += AudioConvertFile((d + "/locked.raw").c_str(), 0x0108, (d + "/in.raw").c_str(),
                                 0x0108) != 0;
    failures += AudioClipSilence((d + "/clip.raw").c_str(), 0x0108, 200) != 0;
    failures += AudioWriteSilence((d + "/locked.raw").c_str(), 0x0108, 10) != 0;
    return failures;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kivotest::ReadFile(d + "/locked.raw"), "locked");
  EXPECT_EQ(kivotest::ReadFile(d + "/clip.raw"), std::string(100, '\x40'));
  EXPECT_EQ(kivotest::ListDir(d), (std::vector<std::string>{"clip.raw", "in.raw", "locked.raw"}));
}

}  // namespace
