// A program of ours with the version resource of every program we build; the
// version reader's tests read it, the module tests run it.
#include <cstdio>

#include "winmodule.h"

int main() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  printf("%u %s\n", n, path);
  return 0;
}
