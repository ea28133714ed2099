// Loads the cipher's installation values in a fresh process and reports what
// the module makes of them: "present" or "missing", then the hex digits of 32
// bytes of 0xA5 after CipherCrypt (mode 0) under the settings key.
#include <cstdio>
#include <cstring>

#include "cipher.h"

int main() {
  uint8_t data[32];
  memset(data, 0xA5, sizeof(data));
  int present = CipherInstallationPresent();
  CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, data, sizeof(data), 0);
  printf("%s\n", present ? "present" : "missing");
  for (uint8_t b : data) printf("%02X", b);
  printf("\n");
  return 0;
}
