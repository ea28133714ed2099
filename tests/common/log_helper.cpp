// A program of the text log for the multi-process tests: it runs the steps
// its arguments name, in order, so a test can make several processes log,
// wait for each other and switch modes at chosen moments.
//   mode N | flags N | print TEXT | many TAG COUNT | drain | stderr TEXT
//   signal FILE (create it) | wait FILE (until it exists, 60 s at most)
//   path (print the log file path on standard output)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "log.h"

namespace {

bool WaitForFile(const char* path) {
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : nullptr;
    if (step == "drain") {
      LogDrainQueue();
      continue;
    }
    if (step == "path") {
      char path[260];
      LogGetFilePath(path, sizeof path, nullptr);
      fputs(path, stdout);
      continue;
    }
    if (!arg) return 2;
    ++i;
    if (step == "mode") {
      LogSetMode(atoi(arg));
    } else if (step == "flags") {
      LogSetFlags(atoi(arg));
    } else if (step == "print") {
      LogPrintf("%s", arg);
    } else if (step == "many") {
      if (i + 1 >= argc) return 2;
      const int count = atoi(argv[++i]);
      // Lines of different lengths, so that a torn or merged line shows.
      const std::string padding(150, 'x');
      for (int n = 0; n < count; ++n) {
        LogPrintf("%s %d %.*s", arg, n, (n * 7) % 150, padding.c_str());
      }
    } else if (step == "stderr") {
      fputs(arg, stderr);
      fflush(stderr);
    } else if (step == "signal") {
      if (FILE* f = fopen(arg, "w")) fclose(f);
    } else if (step == "wait") {
      if (!WaitForFile(arg)) return 3;
    } else {
      return 2;
    }
  }
  return 0;
}
