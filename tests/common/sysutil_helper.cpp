// A program that carries a version resource and tells what it knows about
// itself: its folder, its name, and the versions read back from its own
// file, one per line.
#include <cstdio>
#include <string>

#include "sysutil.h"

int main() {
  char folder[260];
  char name[260];
  if (!SysGetModuleFolder(nullptr, folder, sizeof folder)) return 1;
  if (!SysGetModuleName(nullptr, name, sizeof name)) return 1;
  uint32_t fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
  const std::string self = std::string(folder) + name;
  if (!SysGetFileVersionEx(self.c_str(), &fileMS, &fileLS, &productMS, &productLS)) return 1;
  printf("%s\n%s\n%08x %08x %08x %08x\n", folder, name, fileMS, fileLS, productMS, productLS);
  return 0;
}
