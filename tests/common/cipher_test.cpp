// The cipher for secret settings: Blowfish's block cipher against the
// published test vectors (with the published fourth box as installation
// values), the byte-wise feedback mode's promises, the installation file and
// the set-up step that writes it.
#include "cipher.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"

using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

// Blowfish's published fourth S-box.
const uint32_t kPublishedS4[256] = {
    0x3A39CE37U, 0xD3FAF5CFU, 0xABC27737U, 0x5AC52D1BU, 0x5CB0679EU, 0x4FA33742U,
    0xD3822740U, 0x99BC9BBEU, 0xD5118E9DU, 0xBF0F7315U, 0xD62D1C7EU, 0xC700C47BU,
    0xB78C1B6BU, 0x21A19045U, 0xB26EB1BEU, 0x6A366EB4U, 0x5748AB2FU, 0xBC946E79U,
    0xC6A376D2U, 0x6549C2C8U, 0x530FF8EEU, 0x468DDE7DU, 0xD5730A1DU, 0x4CD04DC6U,
    0x2939BBDBU, 0xA9BA4650U, 0xAC9526E8U, 0xBE5EE304U, 0xA1FAD5F0U, 0x6A2D519AU,
    0x63EF8CE2U, 0x9A86EE22U, 0xC089C2B8U, 0x43242EF6U, 0xA51E03AAU, 0x9CF2D0A4U,
    0x83C061BAU, 0x9BE96A4DU, 0x8FE51550U, 0xBA645BD6U, 0x2826A2F9U, 0xA73A3AE1U,
    0x4BA99586U, 0xEF5562E9U, 0xC72FEFD3U, 0xF752F7DAU, 0x3F046F69U, 0x77FA0A59U,
    0x80E4A915U, 0x87B08601U, 0x9B09E6ADU, 0x3B3EE593U, 0xE990FD5AU, 0x9E34D797U,
    0x2CF0B7D9U, 0x022B8B51U, 0x96D5AC3AU, 0x017DA67DU, 0xD1CF3ED6U, 0x7C7D2D28U,
    0x1F9F25CFU, 0xADF2B89BU, 0x5AD6B472U, 0x5A88F54CU, 0xE029AC71U, 0xE019A5E6U,
    0x47B0ACFDU, 0xED93FA9BU, 0xE8D3C48DU, 0x283B57CCU, 0xF8D56629U, 0x79132E28U,
    0x785F0191U, 0xED756055U, 0xF7960E44U, 0xE3D35E8CU, 0x15056DD4U, 0x88F46DBAU,
    0x03A16125U, 0x0564F0BDU, 0xC3EB9E15U, 0x3C9057A2U, 0x97271AECU, 0xA93A072AU,
    0x1B3F6D9BU, 0x1E6321F5U, 0xF59C66FBU, 0x26DCF319U, 0x7533D928U, 0xB155FDF5U,
    0x03563482U, 0x8ABA3CBBU, 0x28517711U, 0xC20AD9F8U, 0xABCC5167U, 0xCCAD925FU,
    0x4DE81751U, 0x3830DC8EU, 0x379D5862U, 0x9320F991U, 0xEA7A90C2U, 0xFB3E7BCEU,
    0x5121CE64U, 0x774FBE32U, 0xA8B6E37EU, 0xC3293D46U, 0x48DE5369U, 0x6413E680U,
    0xA2AE0810U, 0xDD6DB224U, 0x69852DFDU, 0x09072166U, 0xB39A460AU, 0x6445C0DDU,
    0x586CDECFU, 0x1C20C8AEU, 0x5BBEF7DDU, 0x1B588D40U, 0xCCD2017FU, 0x6BB4E3BBU,
    0xDDA26A7EU, 0x3A59FF45U, 0x3E350A44U, 0xBCB4CDD5U, 0x72EACEA8U, 0xFA6484BBU,
    0x8D6612AEU, 0xBF3C6F47U, 0xD29BE463U, 0x542F5D9EU, 0xAEC2771BU, 0xF64E6370U,
    0x740E0D8DU, 0xE75B1357U, 0xF8721671U, 0xAF537D5DU, 0x4040CB08U, 0x4EB4E2CCU,
    0x34D2466AU, 0x0115AF84U, 0xE1B00428U, 0x95983A1DU, 0x06B89FB4U, 0xCE6EA048U,
    0x6F3F3B82U, 0x3520AB82U, 0x011A1D4BU, 0x277227F8U, 0x611560B1U, 0xE7933FDCU,
    0xBB3A792BU, 0x344525BDU, 0xA08839E1U, 0x51CE794BU, 0x2F32C9B7U, 0xA01FBAC9U,
    0xE01CC87EU, 0xBCC7D1F6U, 0xCF0111C3U, 0xA1E8AAC7U, 0x1A908749U, 0xD44FBD9AU,
    0xD0DADECBU, 0xD50ADA38U, 0x0339C32AU, 0xC6913667U, 0x8DF9317CU, 0xE0B12B4FU,
    0xF79E59B7U, 0x43F5BB3AU, 0xF2D519FFU, 0x27D9459CU, 0xBF97222CU, 0x15E6FC2AU,
    0x0F91FC71U, 0x9B941525U, 0xFAE59361U, 0xCEB69CEBU, 0xC2A86459U, 0x12BAA8D1U,
    0xB6C1075EU, 0xE3056A0CU, 0x10D25065U, 0xCB03A442U, 0xE0EC6E0EU, 0x1698DB3BU,
    0x4C98A0BEU, 0x3278E964U, 0x9F1F9532U, 0xE0D392DFU, 0xD3A0342BU, 0x8971F21EU,
    0x1B0A7441U, 0x4BA3348CU, 0xC5BE7120U, 0xC37632D8U, 0xDF359F8DU, 0x9B992F2EU,
    0xE60B6F47U, 0x0FE3F11DU, 0xE54CDA54U, 0x1EDAD891U, 0xCE6279CFU, 0xCD3E7E6FU,
    0x1618B166U, 0xFD2C1D05U, 0x848FD2C5U, 0xF6FB2299U, 0xF523F357U, 0xA6327623U,
    0x93A83531U, 0x56CCCD02U, 0xACF08162U, 0x5A75EBB5U, 0x6E163697U, 0x88D273CCU,
    0xDE966292U, 0x81B949D0U, 0x4C50901BU, 0x71C65614U, 0xE6C6C7BDU, 0x327A140AU,
    0x45E1D006U, 0xC3F27B9AU, 0xC9AA53FDU, 0x62A80F00U, 0xBB25BFE2U, 0x35BDD2F6U,
    0x71126905U, 0xB2040222U, 0xB6CBCF7CU, 0xCD769C2BU, 0x53113EC0U, 0x1640E3D3U,
    0x38ABBD60U, 0x2547ADF0U, 0xBA38209CU, 0xF746CE76U, 0x77AFA1C5U, 0x20756060U,
    0x85CBFE4EU, 0x8AE88DD8U, 0x7AAAF9B0U, 0x4CF9AA7EU, 0x1948C25CU, 0x02FB8A8CU,
    0x01C36AE4U, 0xD6EBE1F9U, 0x90D4F869U, 0xA65CDEA0U, 0x3F09252DU, 0xC208E69FU,
    0xB74E6132U, 0xCE77E25BU, 0x578FDFE3U, 0x3AC372E6U,
};

// The settings key of the tests, sixteen bytes; kKeyHex is the same bytes in the hex form the
// installation file's key entry takes, and the log check searches for exactly that text.
const uint8_t kKey[CIPHER_KEY_SIZE] = {0x6B, 0x69, 0x76, 0x6F, 0x20, 0x74, 0x65, 0x73,
                                       0x74, 0x20, 0x6B, 0x65, 0x79, 0x21, 0x00, 0xFF};
const char kKeyHex[] = "6B69766F2074657374206B65792100FF";
// The initial register the installation file names in its register line; the feedback test starts
// its own register from these two words.
const uint32_t kRegisterLeft = 0x0123ABCDu;
const uint32_t kRegisterRight = 0x89EF4567u;

// Builds installation-file text: a comment line, the register with one word in lower-case and one
// in upper-case hex, "box4" with the 256 box words six to a line, and the key entry followed by a
// trailing comment, so one parse covers comments, both letter cases and free layout.
std::string ValuesText(const uint32_t* box, const char* keyHex = kKeyHex) {
  std::string text = "# published box for the test vectors\nregister 0123abcd 89EF4567\nbox4";
  char word[16];
  for (int i = 0; i < 256; i++) {
    // Words 0, 6, 12, ... start a new indented line, the others follow one space; three prefix
    // characters, eight digits and the NUL fit in 16 bytes.
    snprintf(word, sizeof(word), "%s%08X", i % 6 ? " " : "\n  ", box[i]);
    text += word;
  }
  text += "\nkey ";
  text += keyHex;
  text += "  # trailing comment\n";
  return text;
}

// Every test of this program runs with the published fourth box installed.
class PublishedBoxInstalled : public testing::Environment {
 public:
  // Runs once before the first test, so helper processes started later load the same file through
  // KIVO_CIPHER_FILE.
  void SetUp() override { WriteFile(getenv("KIVO_CIPHER_FILE"), ValuesText(kPublishedS4)); }
};
// The namespace-scope initializer registers the environment before the tests run; googletest owns
// and deletes it.
testing::Environment* const g_installed = testing::AddGlobalTestEnvironment(new PublishedBoxInstalled);

// Reads two hex digits at a time; a lone last digit is dropped because the loop needs both
// characters, e.g. "F0E1" gives {0xF0, 0xE1}.
std::vector<uint8_t> Hex(const char* hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v;
    sscanf(hex + i, "%2x", &v);
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// Packs the eight plain bytes big-endian into the halves, so "0123456789ABCDEF" gives left
// 0x01234567 and right 0x89ABCDEF, and prints the result the same way as sixteen upper-case digits
// to compare with the table; the plain text needs eight bytes, the key may have any length.
std::string EncryptHex(const std::vector<uint8_t>& key, const char* plainHex) {
  std::vector<uint32_t> schedule(CIPHER_SCHEDULE_WORDS);
  CipherKeySchedule(schedule.data(), key.data(), static_cast<int>(key.size()));
  std::vector<uint8_t> p = Hex(plainHex);
  uint32_t left = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  uint32_t right = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  CipherEncryptBlock(schedule.data(), &left, &right);
  char out[17];
  snprintf(out, sizeof(out), "%08X%08X", left, right);
  return out;
}

// Works on the copy taken by value, under kKey; mode 0 enciphers, a nonzero mode deciphers.
std::vector<uint8_t> Crypt(std::vector<uint8_t> data, int mode) {
  CipherCrypt(kKey, CIPHER_KEY_SIZE, data.data(), static_cast<int>(data.size()), mode);
  return data;
}

// Byte i is seed + 37 * i modulo 256, e.g. 1, 38, 75, 112 for seed 1; 37 is odd, so any 256
// consecutive bytes differ.
std::vector<uint8_t> Sample(size_t length, uint8_t seed = 1) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; i++) data[i] = static_cast<uint8_t>(seed + 37 * i);
  return data;
}

TEST(CipherBlock, ReproducesThePublishedTestVectors) {
  // The vectors only hold with the published box installed, so the test stops here when the
  // installation is missing instead of failing each vector.
  ASSERT_EQ(1, CipherInstallationPresent());
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  } vectors[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
      // Keys of other lengths cycle through their bytes.
      {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
      {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(v.cipher, EncryptHex(Hex(v.key), v.plain)) << "key " << v.key << " plain " << v.plain;
  }
}

TEST(CipherBlock, AKeyLengthOfZeroOrLessChangesNothing) {
  // The 0xA5A5A5A5 fill shows any word the schedule would write.
  std::vector<uint32_t> schedule(CIPHER_SCHEDULE_WORDS, 0xA5A5A5A5u);
  CipherKeySchedule(schedule.data(), kKey, 0);
  CipherKeySchedule(schedule.data(), kKey, -3);
  EXPECT_EQ(std::vector<uint32_t>(CIPHER_SCHEDULE_WORDS, 0xA5A5A5A5u), schedule);
  std::vector<uint8_t> data = Sample(9);
  // Neither length enciphers anything: the data comes back unchanged.
  for (int keyLength : {0, -1}) {
    std::vector<uint8_t> copy = data;
    CipherCrypt(kKey, keyLength, copy.data(), static_cast<int>(copy.size()), 0);
    EXPECT_EQ(data, copy) << keyLength;
  }
}

// The mode written out from the block cipher: encipher the register, XOR its
// lowest byte, shift the enciphered register left by a byte and feed in the
// plain byte.
TEST(CipherFeedback, FollowsTheRegisterStepsFromTheBlockCipher) {
  std::vector<uint32_t> schedule(CIPHER_SCHEDULE_WORDS);
  CipherKeySchedule(schedule.data(), kKey, CIPHER_KEY_SIZE);
  std::vector<uint8_t> plain = Sample(20, 0x41);
  std::vector<uint8_t> expected;
  // Like CipherCrypt, the expected stream starts from the installation register.
  uint32_t left = kRegisterLeft, right = kRegisterRight;
  for (uint8_t p : plain) {
    // The whole register is enciphered once per data byte; only its lowest byte is used.
    CipherEncryptBlock(schedule.data(), &left, &right);
    expected.push_back(static_cast<uint8_t>(p ^ (right & 0xFF)));
    // A 64-bit shift by one byte across both words: left 0x11223344, right 0x55667788 and plain
    // 0x41 become 0x22334455 and 0x66778841. The plain byte is fed in whichever way the data goes,
    // so both directions keep the same register.
    left = left << 8 | right >> 24;
    right = right << 8 | p;
  }
  EXPECT_EQ(expected, Crypt(plain, 0));
  EXPECT_EQ(plain, Crypt(expected, 1));
  EXPECT_EQ(plain, Crypt(expected, 7));  // any nonzero mode deciphers
}

TEST(CipherFeedback, RoundTripsEveryLength) {
  for (size_t length : {1, 7, 8, 9, 32, 68}) {
    std::vector<uint8_t> plain = Sample(length);
    std::vector<uint8_t> enciphered = Crypt(plain, 0);
    // One byte equals its input by chance once in 256, so a difference is only required from seven
    // bytes on.
    if (length >= 7) {
      EXPECT_NE(plain, enciphered) << length;
    }
    // Two calls on the same input agree, as each starts from the installation register rather than
    // carrying state over.
    EXPECT_EQ(enciphered, Crypt(plain, 0)) << "deterministic, length " << length;
    EXPECT_EQ(plain, Crypt(enciphered, 1)) << length;
  }
}

TEST(CipherFeedback, ByteNDependsOnlyOnPlainBytesUpToN) {
  // b differs from a at n by 0x5A and in every later byte; only the bytes before n are shared.
  std::vector<uint8_t> a = Sample(32, 3);
  std::vector<uint8_t> b = a;
  const size_t n = 13;
  b[n] ^= 0x5A;
  for (size_t i = n + 1; i < b.size(); i++) b[i] = static_cast<uint8_t>(~b[i]);
  std::vector<uint8_t> ea = Crypt(a, 0), eb = Crypt(b, 0);
  // The keystream for byte i depends only on the plain bytes before i, so the first n outputs
  // agree.
  EXPECT_TRUE(std::equal(ea.begin(), ea.begin() + n, eb.begin()));
  // At n the keystream is still the same, so the outputs differ exactly as the plain bytes did.
  EXPECT_EQ(0x5A, ea[n] ^ eb[n]);
}

TEST(CipherFeedback, AChangedByteDisturbsItselfExactlyAndEveryLaterKeystream) {
  std::vector<uint8_t> plain = Sample(24, 9);
  std::vector<uint8_t> enciphered = Crypt(plain, 0);
  const size_t n = 5;
  enciphered[n] ^= 0x81;
  std::vector<uint8_t> back = Crypt(enciphered, 1);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + n, back.begin()));
  // Byte n deciphers under an unchanged keystream, so the 0x81 flip shows up exactly in the plain
  // byte.
  EXPECT_EQ(plain[n] ^ 0x81, back[n]);
  // The register took the changed plain byte, so the keystream moved on: the
  // following bytes decipher differently (eight in a row cannot all agree by
  // chance).
  int differing = 0;
  // Counts mismatches in the eight bytes after n; six of eight leaves room for a couple of chance
  // matches.
  for (size_t i = n + 1; i < n + 9; i++) differing += plain[i] != back[i];
  EXPECT_GE(differing, 6);
}

TEST(CipherFeedback, NoLengthLeavesTheDataAlone) {
  std::vector<uint8_t> data = Sample(4);
  for (int length : {0, -1}) {
    std::vector<uint8_t> copy = data;
    // A length of zero or less must leave the bytes as they are.
    CipherCrypt(kKey, CIPHER_KEY_SIZE, copy.data(), length, 0);
    EXPECT_EQ(data, copy);
  }
  CipherCrypt(kKey, CIPHER_KEY_SIZE, nullptr, 4, 0);  // must not crash
}

TEST(CipherValuesFile, ParsesTheInstallationFormat) {
  CipherValues values;
  std::string good = ValuesText(kPublishedS4);
  // A return of 1 means the text was accepted and the key, register and fourth box were filled.
  ASSERT_EQ(1, CipherParseValues(good.data(), good.size(), &values));
  EXPECT_EQ(0, memcmp(kKey, values.key, sizeof(kKey)));
  EXPECT_EQ(kRegisterLeft, values.registerLeft);
  EXPECT_EQ(kRegisterRight, values.registerRight);
  EXPECT_EQ(0, memcmp(kPublishedS4, values.box4, sizeof(kPublishedS4)));
  // CipherSettingsKey gives the key of the file the environment installed, which is kKey.
  EXPECT_EQ(0, memcmp(CipherSettingsKey(), kKey, sizeof(kKey)));

  // Returns a copy of good with the first occurrence of from replaced; the expectation reports a
  // from that the text lacks.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return t.replace(at, from.size(), to);
  };
  // The box section from "box4" up to the newline before "key", so removing it takes the keyword
  // and all 256 words.
  std::string words = good.substr(good.find("box4"), good.find("\nkey") - good.find("box4"));
  // Each of these texts must be rejected: missing or repeated entries, a key of the wrong length,
  // non-hex or short words, a box of the wrong size, an unknown entry and a line starting with
  // ';'.
  const std::string bad[] = {
      "",
      replaced("key ", "# key "),                            // no key
      replaced("register 0123abcd 89EF4567", ""),            // no register
      replaced(words, ""),                                   // no box
      replaced(kKeyHex, std::string(kKeyHex).substr(2)),     // 15 key bytes
      replaced(kKeyHex, std::string(kKeyHex) + "00"),        // 17 key bytes
      replaced("0123abcd", "0123abcg"),                      // not hex
      replaced("89EF4567", "89EF456"),                       // short word
      replaced(" 3AC372E6", ""),                             // 255 box words
      replaced(" 3AC372E6", " 3AC372E6 00000000"),           // 257 box words
      good + "key " + kKeyHex + "\n",                        // twice
      good + "extra\n",                                      // unknown entry
      replaced("# published", "; published"),                // not a comment
  };
  for (const std::string& text : bad) {
    CipherValues untouched;
    // The 0x77 fill shows whether a rejected parse wrote into the values.
    memset(&untouched, 0x77, sizeof(untouched));
    EXPECT_EQ(0, CipherParseValues(text.data(), text.size(), &untouched)) << text.substr(0, 120);
    // The first key byte keeps its fill, so a rejected text leaves no partly written key behind.
    EXPECT_EQ(0x77, untouched.key[0]);
  }
  std::string nul = good;
  // Nine characters past the start of "register" is the first digit of its first word; a NUL
  // inside the counted text must be rejected.
  nul[nul.find("register") + 9] = '\0';
  EXPECT_EQ(0, CipherParseValues(nul.data(), nul.size(), &values));
}

// All of the log folder's text, to look for lines and for what must not be
// there.
std::string AllLogText() {
  // The log folder lies below KIVO_COMMON_APPDATA; the text of all its files is joined into one
  // string.
  std::string folder = std::string(getenv("KIVO_COMMON_APPDATA")) + "/KIVOBOX/log";
  std::string text;
  for (const std::string& name : kivotest::ListDir(folder)) text += ReadFile(folder + "/" + name);
  return text;
}

TEST(CipherValuesFile, WithoutValuesNothingIsEnciphered) {
  std::string dir = FreshDir();
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  } cases[] = {
      {"missing.key", ""},
      {"malformed.key", "key " + std::string(kKeyHex) + "\nregister 1 2\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.name;
    // The missing case writes no file; the malformed one has a register line with short words and
    // no box.
    if (!c.content.empty()) WriteFile(path, c.content);
    std::vector<std::string> env = kivotest::BaseEnvironment();
    // Only the KIVO_CIPHER_FILE entry of the base environment is pointed at the case's file.
    for (std::string& e : env) {
      if (e.rfind("KIVO_CIPHER_FILE=", 0) == 0) e = "KIVO_CIPHER_FILE=" + path;
    }
    // The helper loads the values in its own process, from the file its environment names.
    kivotest::ProgramResult r = kivotest::RunProgram(kivotest::TestBinDir() + "/cipher_values_helper", {}, env);
    ASSERT_EQ(0, r.exitCode) << r.err;
    // Rather zeros than the data left readable or enciphered under a made-up key.
    EXPECT_EQ("missing\n" + std::string(64, '0') + "\n", r.out) << c.name;
    // The log must name the failure and the file's path, but never the key's hex text.
    std::string log = AllLogText();
    EXPECT_NE(std::string::npos, log.find("error: cipher: ")) << log;
    EXPECT_NE(std::string::npos, log.find(path)) << log;
    EXPECT_EQ(std::string::npos, log.find(kKeyHex)) << "the key must never be logged";
  }
  // The installed values, for contrast.
  kivotest::ProgramResult r =
      kivotest::RunProgram(kivotest::TestBinDir() + "/cipher_values_helper", {}, kivotest::BaseEnvironment());
  // The expected helper output is worked out here: 32 bytes of 0xA5 enciphered in mode 0 under
  // kKey with the values the environment installed, which the helper reads from the base
  // environment's file.
  std::vector<uint8_t> data(32, 0xA5);
  CipherCrypt(kKey, CIPHER_KEY_SIZE, data.data(), 32, 0);
  std::string hex;
  char two[3];
  // Two upper-case hex digits per byte, as the helper prints them.
  for (uint8_t b : data) {
    snprintf(two, sizeof(two), "%02X", b);
    hex += two;
  }
  EXPECT_EQ("present\n" + hex + "\n", r.out);
}

// The set-up step (scripts/setup and the package's postinst run it), run
// into a private folder: one file of fresh values, shared with the web
// server's group only, never replaced.
TEST(CipherValuesFile, SetupWritesFreshValuesOnce) {
  // Runs only as root, because the step sets the file's group and mode.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as setup does";
  const std::string script = std::string(KIVO_SOURCE_DIR) + "/deploy/prepare-host";
  std::string dir = FreshDir();
  // The effective group is passed as --group, so the file's group can be checked against
  // getegid().
  struct group* g = getgrgid(getegid());
  ASSERT_NE(nullptr, g);
  std::string keyFile = dir + "/KIVOBOX/cipher.key";
  std::vector<std::string> env = kivotest::BaseEnvironment();
  // Without KIVO_CIPHER_FILE the test expects the file at its place under the common-appdata
  // folder, dir/KIVOBOX/cipher.key.
  env.erase(std::remove_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.rfind("KIVO_CIPHER_FILE=", 0) == 0; }),
            env.end());
  // Arguments for one run of the script with all its folders below the given one.
  auto prepare = [&](const std::string& folder) {
    return std::vector<std::string>{script, "--group=" + std::string(g->gr_name),
                                    "--common-appdata=" + folder, "--run-dir=" + folder + "/run"};
  };
  std::vector<std::string> args = prepare(dir);
  kivotest::ProgramResult first = kivotest::RunProgram("/bin/sh", args, env);
  ASSERT_EQ(0, first.exitCode) << first.err;
  struct stat st;
  ASSERT_EQ(0, stat(keyFile.c_str(), &st));
  // Mode 0640: the owner reads and writes, the group only reads, others get nothing.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(getegid(), st.st_gid);
  std::string text = ReadFile(keyFile);
  CipherValues values;
  ASSERT_EQ(1, CipherParseValues(text.data(), text.size(), &values)) << text;
  // The box is made fresh and differs from the published one the tests install.
  EXPECT_NE(0, memcmp(values.box4, kPublishedS4, sizeof(kPublishedS4)));
  // Nothing of the making is left beside it.
  EXPECT_EQ((std::vector<std::string>{"cipher.key", "faxservice.conf", "log"}),
            kivotest::ListDir(dir + "/KIVOBOX"));

  kivotest::ProgramResult second = kivotest::RunProgram("/bin/sh", args, env);
  ASSERT_EQ(0, second.exitCode) << second.err;
  struct stat again;
  ASSERT_EQ(0, stat(keyFile.c_str(), &again));
  // The same inode and the same text show the second run left the file alone instead of writing a
  // new one.
  EXPECT_EQ(st.st_ino, again.st_ino);
  EXPECT_EQ(text, ReadFile(keyFile));

  // Two installations get different values.
  std::string otherDir = FreshDir("other");
  ASSERT_EQ(0, kivotest::RunProgram("/bin/sh", prepare(otherDir), env).exitCode);
  std::string otherText = ReadFile(otherDir + "/KIVOBOX/cipher.key");
  CipherValues other;
  ASSERT_EQ(1, CipherParseValues(otherText.data(), otherText.size(), &other));
  // Separate runs must produce different keys and different boxes.
  EXPECT_NE(0, memcmp(values.key, other.key, sizeof(values.key)));
  EXPECT_NE(0, memcmp(values.box4, other.box4, sizeof(values.box4)));
}

}  // namespace
