// Speed of the audio module: G.711 coding through the tables, the rate
// conversion of a whole file (also with its silence cut), MP3 encoding, the
// WAV header walk and silence clipping. With "--convert DEST DESTTYPE SOURCE
// SOURCETYPE" (types as hex) it runs one AudioConvertFile instead, so that
// audio_side_by_side.sh can time it against sox, ffmpeg and lame; with
// "--measure PROGRAM" it runs the program (its environment inherited, no
// input) and prints its wall-clock seconds and peak resident KiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio.h"

namespace {

std::string BenchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "kivo-audio-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::vector<int16_t> Tone(size_t count, double step, int channels) {
  std::vector<int16_t> s(count * channels);
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < channels; ++c) {
      s[i * channels + c] = static_cast<int16_t>(12000 * std::sin(step * i + c));
    }
  }
  return s;
}

void WriteAll(const std::string& path, const void* data, size_t bytes, const void* head = nullptr,
              size_t headBytes = 0) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (headBytes) fwrite(head, 1, headBytes, f);
  fwrite(data, 1, bytes, f);
  fclose(f);
}

void BM_AlawEncode(benchmark::State& state) {
  const std::vector<int16_t> pcm = Tone(1 << 20, 0.01, 1);
  std::vector<uint8_t> out(pcm.size());
  for (auto _ : state) {
    AudioConvertBuffer(out.data(), 0x0208, reinterpret_cast<const uint8_t*>(pcm.data()), 0x0108,
                       static_cast<uint32_t>(pcm.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * pcm.size() * 2);
}
BENCHMARK(BM_AlawEncode);

void BM_UlawDecode(benchmark::State& state) {
  std::vector<uint8_t> codes(1 << 20);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 131);
  std::vector<int16_t> out(codes.size());
  for (auto _ : state) {
    AudioConvertBuffer(reinterpret_cast<uint8_t*>(out.data()), 0x0108, codes.data(), 0x0308,
                       static_cast<uint32_t>(codes.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * codes.size());
}
BENCHMARK(BM_UlawDecode);

// One minute of 44.1 kHz stereo to 8 kHz mono, file to file.
void BM_ConvertFile44kStereoTo8k(benchmark::State& state) {
  const std::string src = BenchDir() + "/stereo44k.raw", dst = BenchDir() + "/out8k.raw";
  const std::vector<int16_t> pcm = Tone(44100 * 60, 2 * M_PI * 440 / 44100, 2);
  WriteAll(src, pcm.data(), pcm.size() * 2);
  for (auto _ : state) {
    if (!AudioConvertFile(dst.c_str(), 0x0108, src.c_str(), 0x052C)) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(state.iterations() * pcm.size() * 2);
}
BENCHMARK(BM_ConvertFile44kStereoTo8k)->Unit(benchmark::kMillisecond);

// Ten minutes of mu-law at 1000 Hz to 8 kHz 16-bit with the silence at
// both ends cut, as soundintake stores an upload: 16 times the bytes out.
void BM_ConvertFileClippedMuLaw1k(benchmark::State& state) {
  const std::string src = BenchDir() + "/ulaw1k.raw", dst = BenchDir() + "/clipped8k.raw";
  std::vector<uint8_t> codes(1000 * 600, 0xFF);
  for (size_t i = 60000; i < codes.size() - 60000; ++i) codes[i] = static_cast<uint8_t>(i * 131);
  WriteAll(src, codes.data(), codes.size());
  for (auto _ : state) {
    if (!AudioConvertFileClipped(dst.c_str(), 0x0108, src.c_str(), 0x0301, 1500))
      state.SkipWithError("failed");
  }
  state.SetBytesProcessed(state.iterations() * codes.size());
}
BENCHMARK(BM_ConvertFileClippedMuLaw1k)->Unit(benchmark::kMillisecond);

// One minute of 8 kHz mono into MP3.
void BM_EncodeMp3(benchmark::State& state) {
  const std::vector<int16_t> pcm = Tone(8000 * 60, 2 * M_PI * 440 / 8000, 1);
  for (auto _ : state) {
    int bytes = 0;
    uint8_t* mp3 = AudioEncodeMp3(pcm.data(), 0x0108, static_cast<int>(pcm.size()), &bytes);
    if (!mp3) state.SkipWithError("failed");
    free(mp3);
  }
  state.SetBytesProcessed(state.iterations() * pcm.size() * 2);
}
BENCHMARK(BM_EncodeMp3)->Unit(benchmark::kMillisecond);

// A header with a thousand chunks before the data.
void BM_WavReadHeader(benchmark::State& state) {
  std::string file = std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0",
                     36);
  for (int i = 0; i < 1000; ++i) file += std::string("JUNK\x03\0\0\0abc\0", 12);
  file += std::string("data\0\0\0\0", 8) + std::string(1000, '\0');
  const std::string path = BenchDir() + "/chunks.wav";
  WriteAll(path, file.data(), file.size());
  for (auto _ : state) {
    long offset = 0;
    benchmark::DoNotOptimize(WavReadHeader(path.c_str(), &offset));
  }
}
BENCHMARK(BM_WavReadHeader);

// Ten seconds of 8 kHz speech-like bursts in silence, clipped in place.
void BM_ClipSilence(benchmark::State& state) {
  std::vector<int16_t> pcm(80000, 3);
  for (size_t i = 30000; i < 50000; ++i) pcm[i] = static_cast<int16_t>(9000 * std::sin(i * 0.2));
  const std::string path = BenchDir() + "/clip.raw";
  for (auto _ : state) {
    state.PauseTiming();
    WriteAll(path, pcm.data(), pcm.size() * 2);
    state.ResumeTiming();
    AudioClipSilence(path.c_str(), 0x0108, 200);
  }
}
BENCHMARK(BM_ClipSilence);

// Runs argv[0] with this process's environment and standard input from
// /dev/null; prints its wall-clock seconds and peak resident KiB. 1 when it
// could not be run or did not end with 0.
int Measure(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "rb", stdin) || !freopen("/dev/null", "wb", stdout)) _exit(127);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  printf("%.3f %ld\n", took.count(), usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--measure") == 0) return Measure(argv + 2);
  if (argc == 6 && strcmp(argv[1], "--convert") == 0) {
    const AudioType destType = static_cast<AudioType>(strtoul(argv[3], nullptr, 16));
    const AudioType sourceType = static_cast<AudioType>(strtoul(argv[5], nullptr, 16));
    return AudioConvertFile(argv[2], destType, argv[4], sourceType) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(BenchDir(), ec);
  return 0;
}
