// Writes its argument as one line of its own text log, the way every
// program of the system logs, and ends.
#include "log.h"

int main(int argc, char** argv) {
  if (argc > 1) LogPrintf("%s", argv[1]);
  return 0;
}
