// A program of the record log for the multi-process tests.
//   values TAG COUNT   COUNT value records TAG * 1000000 + n, flushed every 10
//   path               prints the record log's path
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binlog.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "path") {
      char path[260];
      BinLogGetFilePath(path, sizeof path, nullptr);
      fputs(path, stdout);
    } else if (step == "values" && i + 2 < argc) {
      const int tag = atoi(argv[++i]);
      const int count = atoi(argv[++i]);
      for (int n = 0; n < count; ++n) {
        BinLogWriteValue(tag * 1000000 + n);
        if (n % 10 == 9) BinLogFlush();
      }
      BinLogFlush();
    } else {
      return 2;
    }
  }
  return 0;
}
