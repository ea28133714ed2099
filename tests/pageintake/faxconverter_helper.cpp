// Drives the converter binding of the fax module from a program of its own,
// so that "tools/docraster.so" and "docraster.so" are looked for beside a
// program the test has placed, in a process that starts fresh.
//
//   faxconverter_helper load               FaxLoadConverter; prints "<result> <bound>"
//   faxconverter_helper init               FaxInit; prints "<result> <bound>"
//   faxconverter_helper convert <doc> <dest> <outputs>
//                                          FaxInit, FaxConvert; prints "<written> <pages>"
//   faxconverter_helper slot               FaxSlotAlloc without FaxInit; prints the index
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fax.h"
#include "fileutil.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "load") == 0) {
    const int result = FaxLoadConverter();
    printf("%d %d\n", result, FaxConverterEntry != nullptr);
  } else if (strcmp(argv[1], "init") == 0) {
    const int result = FaxInit();
    printf("%d %d\n", result, FaxConverterEntry != nullptr);
  } else if (strcmp(argv[1], "convert") == 0 && argc == 5) {
    FaxInit();
    int32_t size = 0;
    char* data = FileReadAll(argv[2], &size);
    if (!data) return 3;
    int pages = -1;
    const int written = FaxConvert(reinterpret_cast<uint8_t*>(data), size, argv[3], atoi(argv[4]), &pages);
    free(data);
    printf("%d %d\n", written, pages);
  } else if (strcmp(argv[1], "slot") == 0) {
    const int slot = FaxSlotAlloc();
    printf("%d\n", slot);
    if (slot >= 0) FaxSlotFree(static_cast<unsigned>(slot));
  } else {
    return 2;
  }
  return 0;
}
