// soundintake's stored sounds, byte for byte, against references kept from
// the program as it was when it held the whole sound in memory: converting
// and cutting in pieces must change no byte. The uploads are made here from
// a fixed seed: every rate and encoding, mono and stereo, silence at both
// ends, odd lengths, chunks around the samples and the edges of the peak
// normalisation. Small sounds are compared with their reference files in
// tests/data/soundintake; sounds that span many pieces, with the SHA-256 of
// theirs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../voiceintake/voicetest.h"
#include "soundtest.h"
#include "testsupport.h"

namespace {

using soundtest::Bytes;
using soundtest::Join;
using soundtest::LawWav;
using soundtest::Noise;
using soundtest::PcmWav;
using soundtest::Wav;
using soundtest::WavParts;

std::vector<int16_t> Zeros(size_t n) { return std::vector<int16_t>(n, 0); }

// Samples in [-level, level] of which the largest magnitude is exactly peak
// (put at `at`, with the sign given).
std::vector<int16_t> WithPeak(Noise& noise, size_t count, int level, size_t at, int peak) {
  std::vector<int16_t> s = noise.Samples(count, level);
  s[at] = static_cast<int16_t>(peak);
  return s;
}

struct Upload {
  const char* name;
  std::function<std::string()> make;
};

// Uploads whose stored sound is small enough to keep as a file.
std::vector<Upload> SmallUploads() {
  return {
      {"pcm8k",
       [] {
         Noise n(1);
         return PcmWav(Join({Zeros(5000), n.Samples(1600, 9000), n.Samples(5000, 300)}), 8000);
       }},
      {"pcm16k-tone",
       [] {
         Noise n(2);
         std::vector<int16_t> tone(3200);
         for (size_t i = 0; i < tone.size(); ++i)
           tone[i] = static_cast<int16_t>((i / 18) % 2 ? -20000 + n.Sample(500) : 20000);
         return PcmWav(Join({n.Samples(10000, 1000), tone, n.Samples(10000, 1000)}), 16000);
       }},
      {"pcm44k-stereo",
       [] {
         Noise n(3);
         return PcmWav(Join({Zeros(2 * 26000), n.Samples(2 * 6000, 12000), Zeros(2 * 26000)}),
                       44100, 2);
       }},
      {"pcm48k-stereo",
       [] {
         Noise n(4);
         return PcmWav(Join({n.Samples(2 * 27000, 200), n.Samples(2 * 5000, 30000),
                             n.Samples(2 * 27000, 200)}),
                       48000, 2);
       }},
      {"pcm22k",
       [] {
         Noise n(5);
         return PcmWav(Join({Zeros(13000), n.Samples(4000, 7000), Zeros(13000)}), 22050);
       }},
      {"pcm11k",
       [] {
         Noise n(6);
         return PcmWav(Join({Zeros(6500), n.Samples(2500, 16000), Zeros(6500)}), 11025);
       }},
      {"pcm6k-rising",
       [] {
         Noise n(7);
         return PcmWav(Join({Zeros(3500), n.Samples(1500, 5000), Zeros(3500)}), 6000);
       }},
      {"pcm1k",
       [] {
         Noise n(8);
         return PcmWav(Join({Zeros(700), n.Samples(250, 25000), Zeros(700)}), 1000);
       }},
      {"alaw8k",
       [] {
         Noise n(9);
         return LawWav(
             6, 8000,
             std::string(5000, '\xD5') + n.Codes(1600, 0, 255) + std::string(5000, '\xD5'));
       }},
      {"ulaw8k",
       [] {
         Noise n(10);
         return LawWav(
             7, 8000,
             std::string(5000, '\xFF') + n.Codes(1600, 0, 255) + std::string(5000, '\xFF'));
       }},
      {"ulaw1k",
       [] {
         Noise n(11);
         return LawWav(7, 1000,
                       std::string(700, '\xFF') + n.Codes(250, 0, 255) + std::string(700, '\xFF'));
       }},
      {"ulaw1k-quiet",
       [] {
         Noise n(12);
         // Codes near silence only: raised a long way by the normalisation.
         return LawWav(
             7, 1000,
             n.Codes(700, 0xF8, 0xFF) + n.Codes(250, 0xE0, 0xFF) + n.Codes(700, 0xF8, 0xFF));
       }},
      {"peak-27999",
       [] {
         Noise n(13);
         return PcmWav(Join({Zeros(500), WithPeak(n, 2000, 9000, 1000, 27999), Zeros(500)}), 8000);
       }},
      {"peak-28000",
       [] {
         Noise n(14);
         return PcmWav(Join({Zeros(500), WithPeak(n, 2000, 9000, 999, -28000), Zeros(500)}), 8000);
       }},
      {"peak-minus-32768",
       [] {
         Noise n(15);
         // One sample at full scale among quiet ones: no raise, and only it
         // is loud.
         return PcmWav(
             Join({n.Samples(5000, 1400), WithPeak(n, 10, 1400, 5, -32768), n.Samples(5000, 1400)}),
             8000);
       }},
      {"peak-1",
       [] {
         Noise n(16);
         return PcmWav(Join({Zeros(1000), n.Samples(1000, 1), Zeros(1000)}), 8000);
       }},
      {"silent", [] { return PcmWav(Zeros(6000), 8000); }},
      {"threshold-edges",
       [] {
         // A peak of 28000 (not raised) and quiet stretches holding 1500 and
         // -1501, the loudest quiet samples; 1501 and -1502 are loud.
         std::vector<int16_t> s = Zeros(11000);
         for (size_t i = 0; i < s.size(); i += 2) s[i] = 1500, s[i + 1] = -1501;
         s[4200] = 1501;
         s[5500] = 28000;
         s[6801] = -1502;
         return PcmWav(s, 8000);
       }},
      {"loud-at-both-ends",
       [] {
         Noise n(17);
         return PcmWav(n.Samples(3001, 15000), 8000);
       }},
      {"loud-near-the-start",
       [] {
         Noise n(18);
         return PcmWav(Join({Zeros(1000), n.Samples(600, 15000), Zeros(5000)}), 8000);
       }},
      {"odd-data-size",
       [] {
         Noise n(19);
         WavParts w;
         w.data = Bytes(Join({Zeros(4500), n.Samples(1000, 11000), Zeros(4500)})) + "\x40";
         w.behind = "LIST" + soundtest::Le32(4) + "INFO";
         return Wav(w);
       }},
      {"chunk-behind-the-data",
       [] {
         // An editor's comment behind the samples: not sound.
         Noise n(20);
         WavParts w;
         w.data = Bytes(Join({Zeros(4500), n.Samples(1000, 9000), Zeros(4500)}));
         w.behind = "LIST" + soundtest::Le32(26) + "INFOICMT" + soundtest::Le32(14) +
                    std::string("ein Kommentar\0", 14);
         return Wav(w);
       }},
      {"chunk-before-the-data",
       [] {
         Noise n(21);
         WavParts w;
         w.rate = 16000;
         w.data = Bytes(Join({Zeros(9000), n.Samples(2000, 9000), Zeros(9000)}));
         w.before = "LIST" + soundtest::Le32(25) + std::string(25, 'x') + '\0';
         w.formatSize = 18;
         return Wav(w);
       }},
      {"stream-size-0",
       [] {
         Noise n(22);
         WavParts w;
         w.tag = 7;
         w.bits = 8;
         w.data = std::string(4500, '\xFF') + n.Codes(1000, 0, 255) + std::string(4500, '\xFF');
         w.dataSize = 0;
         return Wav(w);
       }},
      {"stream-size-ffffffff",
       [] {
         Noise n(23);
         WavParts w;
         w.data = Bytes(Join({Zeros(4500), n.Samples(1000, 20000), Zeros(4500)}));
         w.dataSize = 0xFFFFFFFF;
         return Wav(w);
       }},
      {"one-sample", [] { return PcmWav({12345}, 8000); }},
      {"two-samples",
       [] {
         return PcmWav({12345, -4000}, 8000);
       }},
      {"one-sample-ulaw-1k", [] { return LawWav(7, 1000, "\x10"); }},
      {"two-samples-16k",
       [] {
         return PcmWav({12345, -4000}, 16000);
       }},
  };
}

// Uploads whose stored sound spans many of the pieces the program works in,
// with the stored sound's size and SHA-256.
struct LargeUpload {
  const char* name;
  std::function<std::string()> make;
  size_t size;
  const char* sha256;
};

std::vector<LargeUpload> LargeUploads() {
  return {
      {"ulaw1k-minute",
       [] {
         Noise n(31);
         return LawWav(
             7, 1000,
             std::string(20000, '\xFF') + n.Codes(20000, 0, 255) + std::string(20000, '\xFF'));
       },
       335996, "5805beb370bcebbec494d254dafdc477627f37271deee18883c9da62653d68da"},
      {"pcm44k-stereo-long",
       [] {
         Noise n(32);
         return PcmWav(Join({n.Samples(2 * 300000, 200), n.Samples(2 * 400000, 6000),
                             n.Samples(2 * 300000, 200)}),
                       44100, 2);
       },
       161496, "c87ac744a26bbd74df07a2283cd998d4fb933237e2d14e0efd30c17915c677b2"},
      {"pcm8k-bursts",
       [] {
         // Loud bursts with long quiet between them: the quiet inside stays.
         Noise n(33);
         std::vector<int16_t> s;
         for (int k = 0; k < 12; ++k) {
           auto quiet = n.Samples(37000, 1000);
           auto loud = n.Samples(k % 3 ? 1 : 500, 20000);
           s.insert(s.end(), quiet.begin(), quiet.end());
           s.insert(s.end(), loud.begin(), loud.end());
         }
         auto tail = n.Samples(50000, 1000);
         s.insert(s.end(), tail.begin(), tail.end());
         return PcmWav(s, 8000);
       },
       834058, "c9c5aa70afded945fecf7862bd811d6ab9817313ce6ae00318de13ad37a1a1c2"},
  };
}

std::string Sha256(const std::string& path) {
  const std::string out = voicetest::RunTool("sha256sum", {path});
  return out.substr(0, out.find(' '));
}

// Converts the upload into a WAV and a raw destination; the raw one must
// hold the WAV's samples. Returns the WAV's path.
std::string Store(soundtest::Sound& s, const std::string& name, const std::string& upload) {
  const std::string file = s.dir + "/" + name + ".upload";
  kivotest::WriteFile(file, upload);
  const std::string wav = s.dir + "/" + name + ".wav";
  const std::string raw = s.dir + "/" + name + ".pcm";
  for (const std::string& dest : {wav, raw}) {
    const kivotest::ProgramResult r = s.Convert(file, dest);
    EXPECT_EQ(r.out, "OK") << dest;
    EXPECT_EQ(r.exitCode, 0) << dest;
  }
  const std::string stored = kivotest::ReadFile(wav);
  EXPECT_EQ(voicetest::CheckStoredWav(stored), kivotest::ReadFile(raw)) << name;
  unlink(file.c_str());
  unlink(raw.c_str());
  return wav;
}

TEST(SoundIntakeReference, SmallSoundsAreTheReferenceFiles) {
  soundtest::Sound s;
  for (const Upload& u : SmallUploads()) {
    const std::string wav = Store(s, u.name, u.make());
    const std::string reference = kivotest::DataDir() + "/soundintake/" + u.name + ".wav";
    if (!kivotest::PathExists(reference)) {
      ADD_FAILURE() << "no reference " << reference;
      continue;
    }
    const std::string got = kivotest::ReadFile(wav);
    const std::string want = kivotest::ReadFile(reference);
    EXPECT_EQ(got.size(), want.size()) << u.name;
    EXPECT_TRUE(got == want) << u.name;
  }
}

TEST(SoundIntakeReference, LargeSoundsHaveTheReferenceDigests) {
  soundtest::Sound s;
  for (const LargeUpload& u : LargeUploads()) {
    const std::string wav = Store(s, u.name, u.make());
    EXPECT_EQ(kivotest::ReadFile(wav).size(), u.size) << u.name;
    EXPECT_EQ(Sha256(wav), u.sha256) << u.name;
    unlink(wav.c_str());
  }
}

}  // namespace
