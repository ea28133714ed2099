// WavReadHeader on WAV files that sox and ffmpeg make at test time, on the
// chunk layouts the walk must handle, and on hostile headers that must give 0
// without hanging or reading out of bounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "audio.h"
#include "audiotest.h"

using audiotest::RunTool;

namespace {

// Returns the little-endian bytes of v, so Le32(16) is 10 00 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string Le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A format chunk body: tag, channels, rate, bytes a second, block align, bits.
std::string FormatBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Block align is the bytes of one sample across all channels. For example, one channel of 16
  // bits gives 2, and at 8000 Hz that makes 16000 bytes a second.
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}

// The size field is passed separately from the body so that cases can write sizes that do not
// match what follows.
std::string Chunk(const std::string& id, const std::string& body, uint32_t size) {
  return id + Le32(size) + body;
}

// The RIFF size is left at 0; the ChunkLayouts cases that still expect a type show the reader does
// not depend on it. A plain file with a 16-byte format chunk puts the samples at 12 + 8 + 16 + 8 =
// 44.
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(0) + "WAVE" + chunks; }

struct Read {
  AudioType type;
  long offset;
  int64_t bytes;  // the length of the sample data
};

// Both readers of the header, which must agree on the type and the offset.
Read ReadHeader(const std::string& path) {
  // The -1 sentinels stay in offset and bytes wherever a reader does not set them, which is how
  // cases show an unreached data chunk.
  Read r{0, -1, -1};
  r.type = WavReadHeader(path.c_str(), &r.offset);
  long offset = -1;
  // WavReadSampleRange must return the same type and offset as WavReadHeader, and it also fills in
  // the sample length.
  EXPECT_EQ(WavReadSampleRange(path.c_str(), &offset, &r.bytes), r.type) << path;
  EXPECT_EQ(offset, r.offset) << path;
  return r;
}

TEST(WavReadHeader, FilesMadeBySoxAndFfmpeg) {
  const std::string d = kivotest::FreshDir();
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    AudioType type;
    long samplesBytes;  // the data behind the offset
  } cases[] = {
      {"mono.wav", "sox", {"-n", "-r", "8000", "-b", "16", "-c", "1", "-e", "signed", "@", "synth", "0.5", "sine", "440"}, 0x0108, 8000},
      {"stereo.wav", "sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", "@", "synth", "0.1", "sine", "440"}, 0x052C, 17640},
      {"alaw.wav", "sox", {"-n", "-r", "8000", "-e", "a-law", "-b", "8", "-c", "1", "@", "synth", "0.5", "sine", "440"}, 0x0208, 4000},
      {"ulaw.wav", "sox", {"-n", "-r", "16000", "-e", "u-law", "-b", "8", "-c", "1", "@", "synth", "0.5", "sine", "440"}, 0x0310, 8000},
      {"list.wav", "ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:r=16000:d=0.5", "-ac", "1", "-c:a", "pcm_s16le", "@"}, 0x0110, 16000},
      {"r11025.wav", "sox", {"-n", "-r", "11025", "-b", "16", "-c", "1", "@", "synth", "0.2", "sine", "440"}, 0x010B, 4410},
      {"r22050.wav", "ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:r=22050:d=0.2", "-ac", "2", "-c:a", "pcm_s16le", "@"}, 0x0516, 17640},
  };
  // Each samplesBytes is rate × channels × bytes per sample × seconds. For example, stereo.wav
  // gives 44100 × 2 × 2 × 0.1 = 17640, and alaw.wav gives 8000 × 1 × 1 × 0.5 = 4000.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      // "@" stands for the case's output path, which differs per case.
      if (a == "@") a = d + "/" + c.name;
    }
    RunTool(c.tool, args);
    const std::string file = kivotest::ReadFile(d + "/" + c.name);
    Read r = ReadHeader(d + "/" + c.name);
    EXPECT_EQ(r.type, c.type) << c.name;
    // Each of these files ends with its data, so the file size minus the offset is the sample
    // length.
    EXPECT_EQ(static_cast<long>(file.size()) - r.offset, c.samplesBytes) << c.name;
    EXPECT_EQ(r.bytes, c.samplesBytes) << c.name;
    // The offset points just past the data chunk's 8-byte header, so the chunk's id sits 8 bytes
    // back.
    EXPECT_EQ(file.substr(r.offset - 8, 4), "data") << c.name;
  }
  // sox puts a "fact" chunk behind its 18-byte format chunk for G.711.
  const std::string alaw = kivotest::ReadFile(d + "/alaw.wav");
  // 12 bytes of RIFF header, 8 of chunk header and 18 of format body put the fact chunk at 38. Its
  // 8-byte header and 4-byte body, then the data header, give 38 + 12 + 8 = 58.
  EXPECT_EQ(alaw.substr(38, 4), "fact");
  EXPECT_EQ(ReadHeader(d + "/alaw.wav").offset, 58);
  // ffmpeg writes a LIST chunk before the data.
  EXPECT_NE(kivotest::ReadFile(d + "/list.wav").find("LIST"), std::string::npos);
}

TEST(WavReadHeader, StreamedFilesWithPlaceholderSizes) {
  const std::string d = kivotest::FreshDir();
  // ffmpeg writing to a pipe leaves 0xFFFFFFFF in the sizes.
  kivotest::ProgramResult ff = kivotest::RunProgram(
      audiotest::ToolPath("ffmpeg"),
      {"-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:r=8000:d=0.25", "-ac", "1", "-c:a",
       "pcm_s16le", "-f", "wav", "pipe:1"},
      kivotest::BaseEnvironment());
  // The piped output's size fields are placeholders, so the lengths below must come from the file
  // size: 8000 Hz × 2 bytes × 0.25 s = 4000.
  ASSERT_EQ(ff.exitCode, 0) << ff.err;
  kivotest::WriteFile(d + "/ff.wav", ff.out);
  // sox reading an endless pipe writes 0x7FFFF000.
  std::string raw(3200, '\x11');
  kivotest::ProgramResult sox = kivotest::RunProgram(
      audiotest::ToolPath("sox"),
      {"-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-", "-t", "wav", "-"},
      kivotest::BaseEnvironment(), raw);
  ASSERT_EQ(sox.exitCode, 0) << sox.err;
  kivotest::WriteFile(d + "/sox.wav", sox.out);

  Read r = ReadHeader(d + "/ff.wav");
  EXPECT_EQ(r.type, 0x0108);
  EXPECT_EQ(ff.out.size() - r.offset, 4000u);
  EXPECT_EQ(r.bytes, 4000);
  // The 4 bytes before the offset are the data chunk's size field, which still holds the
  // placeholder.
  EXPECT_EQ(ff.out.substr(r.offset - 4, 4), Le32(0xFFFFFFFF));
  r = ReadHeader(d + "/sox.wav");
  EXPECT_EQ(r.type, 0x0108);
  EXPECT_EQ(sox.out.size() - r.offset, 3200u);
  EXPECT_EQ(r.bytes, 3200);
  EXPECT_EQ(sox.out.substr(r.offset - 4, 4), Le32(0x7FFFF000));
}

TEST(WavReadHeader, FormatsOutsideTheFourAreRefused) {
  const std::string d = kivotest::FreshDir();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"u8.wav", {"-e", "unsigned", "-b", "8", "-c", "1"}},
      {"s24.wav", {"-e", "signed", "-b", "24", "-c", "1"}},
      {"f32.wav", {"-e", "floating-point", "-b", "32", "-c", "1"}},
      {"alaw2.wav", {"-e", "a-law", "-b", "8", "-c", "2"}},
      {"s16x3.wav", {"-e", "signed", "-b", "16", "-c", "3"}},
  };
  // Each sox output here is a kind the reader refuses: 8-bit unsigned, 24-bit, float, two-channel
  // A-law and three channels.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-n", "-r", "8000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(d + "/" + c.name);
    for (const char* a : {"synth", "0.1", "sine", "440"}) args.push_back(a);
    RunTool("sox", args);
    Read r = ReadHeader(d + "/" + c.name);
    EXPECT_EQ(r.type, 0) << c.name;
  }
  std::string garbage;
  // These are deterministic bytes with no RIFF header, the same on every run.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>(i * 7919 % 251));
  kivotest::WriteFile(d + "/garbage.wav", garbage);
  EXPECT_EQ(ReadHeader(d + "/garbage.wav").type, 0);
  // A missing file and a folder both give 0, and a null offset pointer is accepted.
  EXPECT_EQ(WavReadHeader((d + "/missing.wav").c_str(), nullptr), 0);
  EXPECT_EQ(WavReadHeader(d.c_str(), nullptr), 0);
}

TEST(WavReadHeader, ChunkLayouts) {
  const std::string d = kivotest::FreshDir();
  const std::string fmt = FormatBody(1, 1, 8000, 16);
  const std::string samples(100, '\x01');
  // The LIST body is 16 bytes, so the whole chunk adds 24 bytes to a file.
  const std::string list = Chunk("LIST", "INFOICMT" + Le32(4) + "abcd", 16);
  // A data size of 0 or 0xFFFFFFFF makes the data run to the end of the file, so the 24-byte LIST
  // behind it counts, giving 124 bytes. A size one past the end is cut to the 100 bytes that are
  // there. The odd 25-byte LIST is skipped together with its pad byte: 44 + 8 + 26 = 78. Cases
  // with three initializers keep bytes at its default of -1.
  struct Case {
    const char* what;
    std::string file;
    AudioType type;
    long offset;
    int64_t bytes = -1;  // of samples; -1 where the data chunk is not reached
  } cases[] = {
      {"plain", Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 100)), 0x0108, 44, 100},
      {"a LIST chunk behind the data is no samples",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 100) + list), 0x0108, 44, 100},
      {"the pad byte of an odd data chunk is no sample",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples.substr(1) + '\0', 99)), 0x0108, 44, 99},
      {"data size 0x7FFFF000 (streamed)",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 0x7FFFF000)), 0x0108, 44, 100},
      {"format size 18: walk starts at 38",
       Riff(Chunk("fmt ", fmt + Le16(0), 18) + Chunk("data", samples, 100)), 0x0108, 46, 100},
      {"odd chunk skipped with its pad byte",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("LIST", std::string(25, 'x') + '\0', 25) +
            Chunk("data", samples, 100)),
       0x0108, 44 + 34, 100},
      {"data size 0 (streamed)",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 0) + list), 0x0108, 44, 100 + 24},
      {"data size beyond the file",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 0xFFFFFFFF) + list), 0x0108, 44, 100 + 24},
      {"data size one beyond the file",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("data", samples, 101)), 0x0108, 44, 100},
      {"data chunk empty at the end", Riff(Chunk("fmt ", fmt, 16) + Chunk("data", "", 0)), 0x0108, 44, 0},
      {"format chunk not first",
       Riff(Chunk("LIST", "abcd", 4) + Chunk("fmt ", fmt, 16) + Chunk("data", samples, 100)), 0, -1},
      {"format size 14", Riff(Chunk("fmt ", fmt.substr(0, 14), 14) + Chunk("data", samples, 100)), 0, -1},
      {"no data chunk", Riff(Chunk("fmt ", fmt, 16) + Chunk("LIST", samples, 100)), 0, -1},
      {"LIST reaching past the end",
       Riff(Chunk("fmt ", fmt, 16) + Chunk("LIST", samples, 101) ), 0, -1},
      {"rate 255499 Hz is 255 kHz",
       Riff(Chunk("fmt ", FormatBody(1, 1, 255499, 16), 16) + Chunk("data", samples, 100)), 0x01FF, 44,
       100},
      {"rate 255500 Hz has no rate byte",
       Riff(Chunk("fmt ", FormatBody(1, 1, 255500, 16), 16) + Chunk("data", samples, 100)), 0, 44, 100},
      {"rate 0xFFFFFFFF does not wrap",
       Riff(Chunk("fmt ", FormatBody(1, 1, 0xFFFFFFFF, 16), 16) + Chunk("data", samples, 100)), 0, 44,
       100},
      {"rate 499 Hz has the rate byte 0",
       Riff(Chunk("fmt ", FormatBody(1, 1, 499, 16), 16) + Chunk("data", samples, 100)), 0x0100, 44,
       100},
      {"refused format still tells the offset and the length",
       Riff(Chunk("fmt ", FormatBody(3, 1, 8000, 32), 16) + Chunk("data", samples, 100)), 0, 44, 100},
  };
  // In the rate cases the type's low byte is the rate rounded to the nearest kHz. 255499 Hz gives
  // 255 (0x01FF), and 499 Hz gives 0x0100. 255500 Hz would need 256, so it gives type 0, yet the
  // offset and length are still reported.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = d + "/case" + std::to_string(++n) + ".wav";
    kivotest::WriteFile(path, c.file);
    Read r = ReadHeader(path);
    EXPECT_EQ(r.type, c.type) << c.what;
    EXPECT_EQ(r.offset, c.offset) << c.what;
    EXPECT_EQ(r.bytes, c.bytes) << c.what;
  }
}

// Each of these headers gives 0. Sizes near 2^32 turn a 32-bit walk
// backwards or onto itself; a truncated file ends inside a header.
TEST(WavReadHeader, HostileHeadersEndWithZero) {
  const std::string d = kivotest::FreshDir();
  const std::string fmt = FormatBody(1, 1, 8000, 16);
  // Each broken chunk is followed by a valid 64-byte data chunk, so a walk that jumps onto it
  // would wrongly succeed.
  const std::string tail = Chunk("data", std::string(64, '\0'), 64);
  // On 32-bit positions the JUNK chunk starts at 36. Then 36 + 8 + 0xFFFFFFF8 wraps back to 36,
  // and 0xFFFFFFFF plus its pad byte wraps to 44, which is the data chunk.
  std::vector<std::pair<const char*, std::string>> cases = {
      {"chunk of 0xFFFFFFF8", Riff(Chunk("fmt ", fmt, 16) + Chunk("JUNK", "", 0xFFFFFFF8) + tail)},
      {"chunk of 0xFFFFFFFF", Riff(Chunk("fmt ", fmt, 16) + Chunk("JUNK", "", 0xFFFFFFFF) + tail)},
      {"chunk of 0xFFFFFFF7", Riff(Chunk("fmt ", fmt, 16) + Chunk("JUNK", "", 0xFFFFFFF7) + tail)},
      {"chunk of 0x7FFFFFFF", Riff(Chunk("fmt ", fmt, 16) + Chunk("JUNK", "", 0x7FFFFFFF) + tail)},
      {"format chunk of 0xFFFFFFF0", Riff(Chunk("fmt ", fmt, 0xFFFFFFF0) + tail)},
      {"format chunk of 0xFFFFFFFF", Riff(Chunk("fmt ", fmt, 0xFFFFFFFF) + tail)},
      {"format chunk past the end", Riff(Chunk("fmt ", fmt, 200))},
      {"header cut inside the next chunk", Riff(Chunk("fmt ", fmt, 16) + "dat")},
      {"nothing behind the format", Riff(Chunk("fmt ", fmt, 16))},
      {"35 bytes", Riff(Chunk("fmt ", fmt, 16)).substr(0, 35)},
      {"empty", ""},
  };
  // Twenty thousand empty chunks after the format chunk make a file of 12 + 24 + 20000 × 8 =
  // 160036 bytes. The walk must reach the end without finding data and give 0 before the alarm.
  std::string many = Chunk("fmt ", fmt, 16);
  for (int i = 0; i < 20000; ++i) many += Chunk("JUNK", "", 0);
  cases.push_back({"20000 empty chunks and no data", Riff(many)});

  int n = 0;
  for (const auto& c : cases) {
    const std::string path = d + "/hostile" + std::to_string(++n) + ".wav";
    kivotest::WriteFile(path, c.second);
    // A walk that loops shows as the child killed by its alarm.
    const int status = kivotest::RunInChild([&] {
      // SIGALRM's default action kills the child after 20 s, so a walk that never ends shows up as
      // a nonzero status.
      alarm(20);
      long offset = -1;
      const AudioType t = WavReadHeader(path.c_str(), &offset);
      // The offset must stay -1, because a refused header writes nothing to it.
      return t == 0 && offset == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.first;
    // Converting from each hostile file must fail too. The check after the loop then shows that no
    // run created the output file.
    EXPECT_EQ(AudioConvertFile((d + "/out.raw").c_str(), 0x0108, path.c_str(), 0), 0) << c.first;
  }
  EXPECT_FALSE(kivotest::PathExists(d + "/out.raw"));
}

}  // namespace
