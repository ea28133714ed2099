// Cipher for secret settings: the profile and the registry keep secret values
// enciphered with CipherCrypt, Blowfish (64-bit blocks, 16 rounds) run as a
// keystream generator in a byte-wise feedback mode of our own, so a value of
// any length is enciphered in place without padding. Every call builds its
// own key schedule and starts the register afresh; no state survives a call.
//
// The 16-byte settings key, the two halves of the initial register and the
// fourth substitution box belong to the installation, not to the code: they
// are read once per process from the file named by the setting
// KIVO_CIPHER_FILE (default: "cipher.key" in the all-users KIVOBOX folder).
// That file is plain ASCII text:
//
//   # any line part from '#' on is a comment
//   key      <32 hex digits: the 16 key bytes, first byte first>
//   register <8 hex digits: left half> <8 hex digits: right half>
//   box4     <256 words of 8 hex digits each: S4[0] .. S4[255]>
//
// Tokens are separated by any white space (the box words may span as many
// lines as one likes), hex digits may be of either case, and each of the
// three entries appears exactly once, in any order. Anything else makes the
// file invalid. Values stored under one installation's values are read only
// with the same three values, so the file is written once at set-up and
// never replaced. Nothing of it is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>

#define CIPHER_KEY_SIZE 16
#define CIPHER_SCHEDULE_WORDS 1042  // P[0..17], then S1, S2, S3, S4 of 256 each

// The installation values.
struct CipherValues {
  uint8_t key[CIPHER_KEY_SIZE];  // the settings key
  uint32_t registerLeft;         // initial feedback register, high half
  uint32_t registerRight;        // initial feedback register, low half
  uint32_t box4[256];            // the fourth substitution box
};

// ---------------------------------------------------------------------------
// Installation values
// ---------------------------------------------------------------------------

// Parses length bytes of text in the file format above into values. 1 on
// success; 0 (values untouched) for anything malformed.
int CipherParseValues(const char* text, size_t length, CipherValues* values);

// 1 when the installation values could be loaded, else 0 (logged once, with
// the file's name only). The file is read on the first call of any function
// of this module and never again in the process.
int CipherInstallationPresent();

// The installation's 16-byte settings key, for CipherCrypt with key length
// 16; 16 zero bytes when the values are missing.
const uint8_t* CipherSettingsKey();

// ---------------------------------------------------------------------------
// Enciphering
// ---------------------------------------------------------------------------

// Enciphers (mode 0) or deciphers (any other mode) the length bytes at data in
// place. A key length or data length of 0 or less, or a NULL pointer, leaves
// the data unchanged. Without installation values the data is overwritten
// with zero bytes rather than left or made readable; callers that must tell
// ask CipherInstallationPresent first.
void CipherCrypt(const uint8_t* key, int keyLength, uint8_t* data, int length, int mode);

// Replaces the block left:right by its Blowfish encryption under schedule.
void CipherEncryptBlock(const uint32_t* schedule, uint32_t* left, uint32_t* right);

// Blowfish's round function of x under schedule.
uint32_t CipherRoundFunction(const uint32_t* schedule, uint32_t x);

// Fills the CIPHER_SCHEDULE_WORDS words of schedule from the initial tables
// (with the installation's fourth box) and the key. A key length of 0 or less
// or a NULL pointer changes nothing; without installation values the schedule
// is filled with zero words.
void CipherKeySchedule(uint32_t* schedule, const uint8_t* key, int keyLength);
