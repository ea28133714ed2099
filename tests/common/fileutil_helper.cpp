// Holds a file open under the writer's exclusive lock for the tests that
// look at a file another process is still writing:
//   fileutil_helper PATH READY RELEASE
// writes PATH, creates READY, and keeps PATH open until RELEASE exists.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "winfile.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  FILE* f = PlatformOpenStream(argv[1], "wb");
  if (!f) return 1;
  fputs("held", f);
  fflush(f);
  if (FILE* ready = fopen(argv[2], "w")) fclose(ready);
  for (int i = 0; i < 6000 && !std::filesystem::exists(argv[3]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fclose(f) == 0 ? 0 : 1;
}
