// Reads the silence threshold of the profile beside this program the way the
// programs do, and uses it. The tests place copies of this program in folder
// trees of their own, each with its own profile. Usage: clipvalue_helper FILE
// Prints "first second clip trailing" and then the profile's text as the
// first read left it: the threshold, the threshold again after the profile
// was changed, AudioClipSilence(FILE, 0x0108, -1) and the trailing silence of
// 800 samples of 1000 at 8 kHz with threshold -1.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio.h"
#include "fileutil.h"
#include "profile.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int first = AudioGetSilenceClipValue();
  char* text = FileReadAll(ProfileGetPath(), nullptr);
  // A later change of the profile is not seen: the value is read once.
  ProfileWriteString("main", "silence_clip_value", "5");
  const int second = AudioGetSilenceClipValue();
  const int clip = AudioClipSilence(argv[1], 0x0108, -1);
  std::vector<uint8_t> samples(1600);
  for (size_t i = 0; i < samples.size(); i += 2) {
    samples[i] = 1000 & 0xFF;
    samples[i + 1] = 1000 >> 8;
  }
  const int trailing = AudioGetTrailingSilence(0, samples.data(), 800, -1, 0x0108);
  printf("%d %d %d %d\n%s", first, second, clip, trailing, text ? text : "");
  free(text);
  return 0;
}
