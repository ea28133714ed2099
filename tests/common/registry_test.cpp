// Registry settings: the joined key and value names, the zeroing rules of
// the reader, the per-user-then-per-machine lookup of the typed readers,
// secrets, paths relative to the program, key trees and the registration of
// an installation. Every test has registry databases of its own.
#include "registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher.h"
#include "ciphervalues.h"
#include "sysutil.h"
#include "testsupport.h"
#include "winerror.h"
#include "winmodule.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

// Installation values of the cipher for this test program and every helper
// it starts.
std::string CipherValuesText() {
  // The same installation values are handed to the global environment below, and the helper
  // processes of the secrets tests find them through the base environment.
  return ciphertest::ValuesText("0F1E2D3C4B5A69788796A5B4C3D2E1F0", "01234567 89ABCDEF", 0x13579BDFu);
}
// Registered as a global test environment, so the cipher values are installed before the first
// test and remain in place for the whole run.
testing::Environment* const g_installed =
    testing::AddGlobalTestEnvironment(new ciphertest::Installed(CipherValuesText()));

// Each test works in a registry folder of its own, so no value written by one test can be seen by
// another or by a later run.
class RegistrySettings : public testing::Test {
 protected:
  void SetUp() override {
    // Keeps the folder this process was given, so TearDown can put it back.
    saved_ = getenv("KIVO_REGISTRY_DIR");
    // The last argument 1 replaces any inherited folder, so every Registry call in the test and in
    // helpers started with the base environment uses the fresh one.
    setenv("KIVO_REGISTRY_DIR", FreshDir("registry").c_str(), 1);
  }
  // Puts back the folder saved in SetUp, so code that runs after the test sees the original
  // setting.
  void TearDown() override { setenv("KIVO_REGISTRY_DIR", saved_.c_str(), 1); }
  std::string saved_;
};

// The raw value as the platform has it: type and bytes, or type REG_NONE
// and "<missing>".
struct Raw {
  DWORD type = REG_NONE;
  std::string bytes = "<missing>";
};

// Reads a value through the platform calls rather than through RegistryGetValue, so each test
// checks what was actually stored. If the key cannot be opened or the query fails, the defaults
// are returned: type REG_NONE and "<missing>".
Raw RawValue(HKEY root, const char* keyPath, const char* name) {
  Raw raw;
  HKEY key = nullptr;
  if (RegOpenKeyA(root, keyPath, &key) != ERROR_SUCCESS) return raw;
  char buf[1024];
  DWORD size = sizeof buf;
  // On input size is the room in buf; on success it holds the stored byte count, including any NUL
  // that was written with a text.
  if (RegQueryValueExA(key, name, nullptr, &raw.type, reinterpret_cast<BYTE*>(buf), &size) ==
      ERROR_SUCCESS) {
    raw.bytes.assign(buf, size);
  }
  RegCloseKey(key);
  return raw;
}

// A text of size -1 is stored with its NUL, so Sz("v1") gives the three bytes 'v', '1', '\0' that
// RawValue returns.
std::string Sz(const std::string& text) { return text + std::string(1, '\0'); }

// ---------------------------------------------------------------------------
// Values of any key
// ---------------------------------------------------------------------------

TEST_F(RegistrySettings, SetValueCreatesTheKeyAndSplitsTheValueName) {
  ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "A\\B", "name", "v1", -1, REG_SZ), 1);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The value name is split at its last backslash: "Sub\\inner" under A\B becomes the value inner
  // of the key A\B\Sub, as the read below shows.
  ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "A\\B", "Sub\\inner", "v2", -1, REG_EXPAND_SZ), 1);
  // An empty name addresses the key's default value; a size of 3 stores only "dfl" from "dflt",
  // without a NUL.
  ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "A\\B", "", "dflt", 3, REG_BINARY), 1);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, "A\\B", "name").bytes, Sz("v1"));
  const Raw inner = RawValue(HKEY_CURRENT_USER, "A\\B\\Sub", "inner");
  EXPECT_EQ(inner.bytes, Sz("v2"));
  EXPECT_EQ(inner.type, REG_EXPAND_SZ);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, "A\\B", "").bytes, "dfl");

  char buf[8];
  uint32_t type = 0;
  // The split also works when reading: key A with name B\Sub\inner reaches the same value, and the
  // stored type comes back through the last argument.
  ASSERT_EQ(RegistryGetValue(HKEY_CURRENT_USER, "A", "B\\Sub\\inner", buf, sizeof buf, &type), 1);
  EXPECT_STREQ(buf, "v2");
  EXPECT_EQ(type, REG_EXPAND_SZ);
  ASSERT_EQ(RegistryDeleteValue(HKEY_CURRENT_USER, "A\\B", "Sub\\inner"), 1);
  // A second delete of the same value fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegistryDeleteValue(HKEY_CURRENT_USER, "A\\B", "Sub\\inner"), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistrySettings, NullArgumentsAndOverlongNames) {
  char buf[4] = "abc";
  SetLastError(0);
  // A null key path or a null value name is refused with ERROR_INVALID_PARAMETER before anything
  // is read or written; for the reader the buffer stays "abc".
  EXPECT_EQ(RegistrySetValue(HKEY_CURRENT_USER, nullptr, "v", "x", -1, REG_SZ), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegistryGetValue(HKEY_CURRENT_USER, "K", nullptr, buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(RegistryDeleteValue(HKEY_CURRENT_USER, "K", nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A negative size means "the text and its NUL" and nothing else.
  EXPECT_EQ(RegistrySetValue(HKEY_CURRENT_USER, "K", "v", "x", -1, REG_BINARY), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A join of key path and value name that does not fit 259 characters is
  // refused rather than cut into some other name.
  const std::string longKey(250, 'k');
  // 250 characters, a backslash and 10 characters make 261, so the join exceeds the limit.
  EXPECT_EQ(RegistrySetValue(HKEY_CURRENT_USER, longKey.c_str(), "0123456789", "x", -1, REG_SZ), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // 250 + 1 + 8 = 259 characters, exactly the limit, so the write is accepted.
  EXPECT_EQ(RegistrySetValue(HKEY_CURRENT_USER, longKey.c_str(), "01234567", "x", -1, REG_SZ), 1);
}

TEST_F(RegistrySettings, GetValueZeroesAsItSays) {
  const unsigned char two[] = {0xAB, 0xCD};
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, "K", "two", two, 2, REG_BINARY), 1);
  unsigned char buf[8];
  memset(buf, 0xEE, sizeof buf);
  // The reader copies the stored bytes and zeroes the rest of the buffer: here two data bytes
  // followed by six zeros.
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, "K", "two", buf, sizeof buf, nullptr), 1);
  const unsigned char expected[8] = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, expected, 8), 0);

  // A missing value of an existing key: all zero.
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, "K", "none", buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(memcmp(buf, "\0\0\0\0\0\0\0\0", 8), 0);
  // Too small a buffer: all zero too.
  memset(buf, 0xEE, sizeof buf);
  // With a size of 1 the two-byte value does not fit. Only the byte within the stated size is
  // zeroed; buf[1] keeps its 0xEE.
  EXPECT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, "K", "two", buf, 1, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0xEE);
  // A missing key: untouched.
  memset(buf, 0xEE, sizeof buf);
  // When the key itself is missing, the reader returns before touching the buffer, unlike the
  // missing-value case above.
  EXPECT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, "NoKey", "two", buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[7], 0xEE);
}

// ---------------------------------------------------------------------------
// Typed settings
// ---------------------------------------------------------------------------

TEST_F(RegistrySettings, ReadersTakeThePerUserValueFirst) {
  // The first argument picks the root: 0 writes under HKEY_LOCAL_MACHINE and 1 under
  // HKEY_CURRENT_USER, as the RawValue checks in this test show.
  ASSERT_EQ(RegistryWriteDword(0, "Both", 7), 1);
  ASSERT_EQ(RegistryWriteDword(1, "Both", 9), 1);
  ASSERT_EQ(RegistryWriteDword(0, "MachineOnly", 0xDEADBEEF), 1);
  // Both roots hold Both; the per-user 9 wins over the machine's 7.
  EXPECT_EQ(RegistryReadDword("Both"), 9u);
  // The stored name is MachineOnly, so the lookup of "machineonly" finds the value regardless of
  // case.
  EXPECT_EQ(RegistryReadDword("machineonly"), 0xDEADBEEFu);
  // When neither root has the value, the DWORD reader gives 0.
  EXPECT_EQ(RegistryReadDword("Neither"), 0u);
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Both").type, REG_DWORD);

  ASSERT_EQ(RegistryWriteString(0, "Text", "machine"), 1);
  ASSERT_EQ(RegistryWriteString(1, "Text", "user"), 1);
  char buf[16];
  ASSERT_EQ(RegistryReadString("Text", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "user");
  // A per-user value that does not fit sends the reader to the machine.
  ASSERT_EQ(RegistryWriteString(1, "Text", "a much longer per-user text"), 1);
  // The per-user text of 27 characters plus its NUL does not fit the 16-byte buf, so the reader
  // falls back to the machine's "machine", which needs 8 bytes.
  ASSERT_EQ(RegistryReadString("Text", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "machine");
  // NULL deletes, per root.
  ASSERT_EQ(RegistryWriteString(1, "Text", nullptr), 1);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Text").bytes, "<missing>");
  // Deleting under the user root leaves the machine's value as it was.
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Text").bytes, Sz("machine"));

  const unsigned char blob[] = {1, 2, 3, 0, 5};
  ASSERT_EQ(RegistryWriteBinary(0, "Blob", blob, sizeof blob), 1);
  unsigned char back[8];
  ASSERT_EQ(RegistryReadBinary("Blob", back, sizeof back), 1);
  // The embedded zero byte is kept, and the remaining three bytes of back are zeroed.
  EXPECT_EQ(memcmp(back, "\1\2\3\0\5\0\0\0", 8), 0);
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Blob").type, REG_BINARY);
  // After a null, zero-length write the binary reader no longer succeeds.
  ASSERT_EQ(RegistryWriteBinary(0, "Blob", nullptr, 0), 1);
  EXPECT_EQ(RegistryReadBinary("Blob", back, sizeof back), 0);
}

TEST_F(RegistrySettings, MultiStrings) {
  ASSERT_EQ(RegistryWriteString(1, "One", "abc"), 1);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // "abc" is stored as REG_SZ in four bytes. Read as a multi-string, it gets a second NUL: with 5
  // bytes of room the result is "abc\0\0".
  ASSERT_EQ(RegistryReadMultiString("One", buf, 5), 1);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0\0", 5));
  memset(buf, 'x', sizeof buf);
  // Four bytes leave no room for that second NUL, so the read fails with ERROR_MORE_DATA.
  EXPECT_EQ(RegistryReadMultiString("One", buf, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // A text stored without its NUL that fills the buffer has no room for
  // either NUL.
  ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Bare", "abcd", 4, REG_SZ), 1);
  EXPECT_EQ(RegistryReadMultiString("Bare", buf, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

  // sizeof list is 14: "first" (5) + NUL + "second" (6) + NUL + the literal's own NUL. That final
  // double NUL ends a multi-string list.
  const char list[] = "first\0second\0";
  ASSERT_EQ(RegistryWriteMultiString(0, "List", list, sizeof list), 1);
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "List").type, REG_MULTI_SZ);
  char got[32];
  ASSERT_EQ(RegistryReadMultiString("List", got, sizeof got), 1);
  // All 14 bytes are compared, including the inner and the two closing NULs.
  EXPECT_EQ(std::string(got, sizeof list), std::string(list, sizeof list));
}

TEST_F(RegistrySettings, PathsInsideTheProgramFolderAreStoredRelative) {
  char folder[MAX_PATH];
  // The text below is joined to the folder without a separator, so the folder is expected to end
  // with one.
  ASSERT_EQ(SysGetModuleFolder(nullptr, folder, sizeof folder), 1);
  const std::string inside = std::string(folder) + "data/file.txt";
  ASSERT_EQ(RegistryWritePath(1, "Inside", inside.c_str()), 1);
  // The program-folder prefix is removed, and only the part below it is stored.
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Inside").bytes, Sz("data/file.txt"));
  ASSERT_EQ(RegistryWritePath(1, "Outside", "/srv/spool/x"), 1);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Outside").bytes, Sz("/srv/spool/x"));
  // Too long a path is refused, not stored cut.
  const std::string tooLong = "/" + std::string(260, 'p');
  EXPECT_EQ(RegistryWritePath(1, "Long", tooLong.c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Long").bytes, "<missing>");

  const std::string cwd = FreshDir("cwd");
  // Each nonzero return value from the callable names the check that failed.
  const int rc = RunInChild([&] {
    if (chdir(cwd.c_str()) != 0) return 2;
    char path[MAX_PATH];
    if (RegistryReadPath("Inside", path, sizeof path) != 1) return 10;
    // The stored relative path is resolved against the current directory, here cwd, and not
    // against the program folder.
    if (std::string(path) != cwd + "/data/file.txt") return 11;
    if (RegistryReadPath("Outside", path, sizeof path) != 1 || strcmp(path, "/srv/spool/x") != 0) {
      return 12;
    }
    // A full path that does not fit leaves the buffer alone.
    char small[8] = "keep";
    // The full path does not fit in 8 bytes, so the read returns 0 and "keep" is left unchanged.
    if (RegistryReadPath("Inside", small, sizeof small) != 0 || strcmp(small, "keep") != 0) {
      return 13;
    }
    if (RegistryReadPath("Missing", small, sizeof small) != 0 || strcmp(small, "keep") != 0) {
      return 14;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

TEST_F(RegistrySettings, SecretsAreStoredEnciphered) {
  ASSERT_EQ(RegistryWriteSecret(1, "Password", "s3cret w\xF6rd"), 1);
  const Raw raw = RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "Password");
  EXPECT_EQ(raw.type, REG_BINARY);
  // The stored record is a REG_BINARY of 68 bytes, and the plain text does not appear in it.
  ASSERT_EQ(raw.bytes.size(), 68u);
  EXPECT_EQ(raw.bytes.find("s3cret"), std::string::npos);
  char text[80];
  ASSERT_EQ(RegistryReadSecret("Password", text, sizeof text), 1);
  // The non-ASCII byte survives the round trip.
  EXPECT_STREQ(text, "s3cret w\xF6rd");
  // Cut to the caller's buffer.
  ASSERT_EQ(RegistryReadSecret("Password", text, 4), 1);
  // A 4-byte buffer receives three characters and a NUL.
  EXPECT_STREQ(text, "s3c");

  const std::string seventy(70, 'z');
  ASSERT_EQ(RegistryWriteSecret(0, "Long", seventy.c_str()), 1);
  ASSERT_EQ(RegistryReadSecret("Long", text, sizeof text), 1);
  // 70 characters were written, but only the first 63 come back, even though the buffer has 80
  // bytes.
  EXPECT_EQ(std::string(text), std::string(63, 'z'));

  ASSERT_EQ(RegistryWriteSecret(1, "Password", nullptr), 1);
  strcpy(text, "old");
  // After the delete the read fails and empties the buffer instead of leaving "old".
  EXPECT_EQ(RegistryReadSecret("Password", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(RegistrySettings, PlainAndBrokenSecrets) {
  char text[80];
  ASSERT_EQ(RegistryWriteString(1, "Plain", "in the clear"), 1);
  // A plain REG_SZ value is returned as is by the secret reader.
  ASSERT_EQ(RegistryReadSecret("Plain", text, sizeof text), 1);
  EXPECT_STREQ(text, "in the clear");

  // A plain per-user text that does not fit the record's 68 bytes counts as
  // missing there; the machine's record is read.
  ASSERT_EQ(RegistryWriteSecret(0, "Shadowed", "machine secret"), 1);
  // 68 characters plus the NUL make 69 bytes, one more than a record holds.
  ASSERT_EQ(RegistryWriteString(1, "Shadowed", std::string(68, 'u').c_str()), 1);
  ASSERT_EQ(RegistryReadSecret("Shadowed", text, sizeof text), 1);
  EXPECT_STREQ(text, "machine secret");

  // A per-user record that fails its check hides the machine's good one.
  unsigned char garbage[68];
  // The 68 bytes have the size of a record but fail its check. The failure is final: the machine's
  // good record is not tried, and the text is emptied.
  for (int i = 0; i < 68; ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  ASSERT_EQ(RegistryWriteBinary(1, "Shadowed", garbage, sizeof garbage), 1);
  strcpy(text, "old");
  EXPECT_EQ(RegistryReadSecret("Shadowed", text, sizeof text), 0);
  EXPECT_STREQ(text, "");

  ASSERT_EQ(RegistryWriteDword(1, "Number", 5), 1);
  // A value of the wrong type fails and empties the text as well.
  EXPECT_EQ(RegistryReadSecret("Number", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(RegistryReadSecret("Nothing", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(RegistrySettings, NoSecretsWithoutTheCipherValues) {
  // This record is written by this process, which has the cipher values loaded.
  ASSERT_EQ(RegistryWriteSecret(1, "Stored", "kept"), 1);
  // The cipher's values are read once per process: a fresh one finds none.
  // The base environment carries this test's registry folder.
  const std::vector<std::string> installed = kivotest::BaseEnvironment();
  std::vector<std::string> env;
  for (const std::string& entry : installed) {
    // rfind with a start position of 0 tests for a prefix, so only the KIVO_CIPHER_FILE entry is
    // dropped.
    if (entry.rfind("KIVO_CIPHER_FILE=", 0) != 0) env.push_back(entry);
  }
  // The key file is named inside a fresh, empty folder, so the helper finds no cipher values.
  env.push_back("KIVO_CIPHER_FILE=" + FreshDir() + "/no-such.key");
  const std::string helper = kivotest::TestBinDir() + "/registry_helper";
  auto write = kivotest::RunProgram(helper, {"writesecret", "New", "text"}, env);
  // The helper prints the result and the last error: the write fails with result 0 and error 50,
  // and nothing is stored.
  EXPECT_EQ(write.out, "0 50\n") << write.err;
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "New").bytes, "<missing>");
  // A record cannot be read then, and never reads as an empty secret.
  auto read = kivotest::RunProgram(helper, {"readsecret", "Stored"}, env);
  // The helper's buffer starts as "unchanged", so "<>" shows that a failed read empties it.
  EXPECT_EQ(read.out, "0 <>\n") << read.err;
  // With the values it reads as it should.
  read = kivotest::RunProgram(helper, {"readsecret", "Stored"}, installed);
  // With the installed values, another process reads the record written here.
  EXPECT_EQ(read.out, "1 <kept>\n") << read.err;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

TEST_F(RegistrySettings, EnumeratesTheRootThatHasTheKey) {
  // REGISTRY_PRODUCT_KEY is a string literal, so the paths below are formed by literal
  // concatenation.
  ASSERT_EQ(RegistryCreateKey(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY "\\Lines\\M1"), 1);
  ASSERT_EQ(RegistryCreateKey(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY "\\Lines\\M2"), 1);
  char name[32];
  // The path is relative to the product key and the index starts at 0, so index 1 gives the second
  // sub key, M2.
  ASSERT_EQ(RegistryEnumSubKey("Lines", 1, name, sizeof name), 1);
  EXPECT_STREQ(name, "M2");
  EXPECT_EQ(RegistryEnumSubKey("Lines", 2, name, sizeof name), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // A null path lists the product key itself.
  ASSERT_EQ(RegistryEnumSubKey(nullptr, 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "Lines");
  // Once the user root has the key, only its sub keys are listed.
  ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY "\\Lines\\U1"), 1);
  // The user root now has Lines, so only its sub keys are listed. Index 1 fails even though the
  // machine has two sub keys.
  ASSERT_EQ(RegistryEnumSubKey("Lines", 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "U1");
  EXPECT_EQ(RegistryEnumSubKey("Lines", 1, name, sizeof name), 0);
  EXPECT_EQ(RegistryEnumSubKey("Lines", 0, nullptr, 5), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegistryEnumSubKey("Nowhere", 0, name, sizeof name), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistrySettings, DeleteKeyTree) {
  for (const char* path : {"T\\a\\x\\1", "T\\a\\x\\2", "T\\a\\y", "T\\b", "Keep"}) {
    ASSERT_EQ(RegistrySetValue(HKEY_CURRENT_USER, path, "v", "1", -1, REG_SZ), 1) << path;
  }
  // RegistrySetValue created every intermediate key above; the delete removes them all, at every
  // depth.
  ASSERT_EQ(RegistryDeleteKeyTree(HKEY_CURRENT_USER, "T"), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "T", &key), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, "Keep", "v").bytes, Sz("1"));
  // Once the tree is gone, a second delete reports ERROR_INVALID_PARAMETER, not
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegistryDeleteKeyTree(HKEY_CURRENT_USER, "T"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The tree of a whole root is never taken.
  for (const char* whole : {static_cast<const char*>(nullptr), "", "\\"}) {
    EXPECT_EQ(RegistryDeleteKeyTree(HKEY_CURRENT_USER, whole), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, "Keep", "v").bytes, Sz("1"));
}

TEST_F(RegistrySettings, DeleteKeyTreeStopsAtAKeyThatStays) {
  // The system's processor keys cannot be deleted: the deletion must end
  // rather than try the same key again and again.
  EXPECT_EQ(RegistryDeleteKeyTree(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System"), 0);
  // The delete ends with ERROR_ACCESS_DENIED, and the processor key below it still opens.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                        &key),
            (LONG)ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistrySettings, DefaultValues) {
  RegistrySetProductDefaults();
  // RegistrySetProductDefaults returns no result, so success is seen through the last error.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "").bytes, Sz("KIVO Dialogmanager"));
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "").bytes, Sz("KIVO Client"));
  // Writes the unnamed default value, creating X\Y as needed.
  ASSERT_EQ(RegistrySetDefaultValue(HKEY_CURRENT_USER, "X\\Y", "why"), 1);
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, "X\\Y", "").bytes, Sz("why"));
  EXPECT_EQ(RegistrySetDefaultValue(HKEY_CURRENT_USER, nullptr, "why"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistrySettings, RegisterInstallation) {
  char program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
  char folder[MAX_PATH];
  ASSERT_EQ(SysGetModuleFolder(nullptr, folder, sizeof folder), 1);
  // The expected DefaultIcon text: the program's full path followed by ",0".
  const std::string icon = std::string(program) + ",0";

  RegistryRegisterInstallation();
  const struct {
    const char* key;
    std::string text;
  } kTypes[] = {
      {".kxa", "KIVO.Adapter"}, {"KIVO.Adapter", "KIVO Adapter"}, {"KIVO.Adapter\\DefaultIcon", icon},
      {".kxd", "KIVO.Dialog"},  {"KIVO.Dialog", "KIVO Dialog"},   {"KIVO.Dialog\\DefaultIcon", icon},
      {".kxp", "KIVO.Profil"},  {"KIVO.Profil", "KIVO Profil"},   {"KIVO.Profil\\DefaultIcon", icon},
  };
  // Each of the three file types takes three REG_SZ defaults under HKEY_CLASSES_ROOT: extension to
  // type name, type name to description, and DefaultIcon to the icon.
  for (const auto& t : kTypes) {
    const Raw raw = RawValue(HKEY_CLASSES_ROOT, t.key, "");
    EXPECT_EQ(raw.bytes, Sz(t.text)) << t.key;
    EXPECT_EQ(raw.type, REG_SZ) << t.key;
  }
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "").bytes, Sz("KIVO Dialogmanager"));
  EXPECT_EQ(RawValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "").bytes, Sz("KIVO Client"));
  // KIVOPATH in the machine environment key holds the program folder exactly as SysGetModuleFolder
  // gives it, trailing separator included.
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE,
                     "System\\CurrentControlSet\\Control\\Session Manager\\Environment", "KIVOPATH")
                .bytes,
            Sz(folder));
  const Raw version = RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version");
  EXPECT_EQ(version.type, REG_DWORD);
  // These four bytes are REGISTRY_PRODUCT_VERSION stored as a DWORD, as the next test confirms by
  // comparing against that constant.
  EXPECT_EQ(version.bytes, std::string("\x19\x00\x03\x00", 4));
}

TEST_F(RegistrySettings, RegisterInstallationWritesVersionOnlyWhenItDiffers) {
  // Stored with another type, the right number is left exactly as it is.
  const uint32_t current = REGISTRY_PRODUCT_VERSION;
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version", &current, 4,
                             REG_BINARY),
            1);
  // The stored bytes equal the current version, so the value is not rewritten and its type stays
  // REG_BINARY. The comparison is by number, not by type.
  RegistryRegisterInstallation();
  EXPECT_EQ(RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version").type, REG_BINARY);

  const uint32_t older = 0x30010;
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version", &older, 4,
                             REG_BINARY),
            1);
  // A different number makes the registration write the current version again, now as REG_DWORD.
  RegistryRegisterInstallation();
  const Raw version = RawValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version");
  EXPECT_EQ(version.type, REG_DWORD);
  EXPECT_EQ(version.bytes, std::string("\x19\x00\x03\x00", 4));
}

}  // namespace
