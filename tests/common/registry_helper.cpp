// Runs one registry setting operation in a fresh process, so that the
// cipher's installation values are loaded (or found missing) anew:
//   registry_helper writesecret <name> <text>   prints the result and last error
//   registry_helper readsecret <name>           prints the result and the text
#include <cstdio>
#include <cstring>

#include "registry.h"
#include "winerror.h"

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "writesecret") == 0) {
    const int result = RegistryWriteSecret(1, argv[2], argv[3]);
    printf("%d %u\n", result, GetLastError());
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "readsecret") == 0) {
    char text[80] = "unchanged";
    const int result = RegistryReadSecret(argv[2], text, sizeof text);
    printf("%d <%s>\n", result, text);
    return 0;
  }
  return 2;
}
