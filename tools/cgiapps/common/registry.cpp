// Registry settings and file types over the platform's registry calls. Each
// operation opens the keys it needs and closes them before it returns, and
// leaves the code of its last registry call as the thread's last error, so a
// caller can tell a missing value (2) from a short buffer (234) or a refused
// write (5). Secrets are kept as one enciphered record with a check word.
#include "registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "datetime.h"
#include "fileutil.h"
#include "strutil.h"
#include "sysutil.h"
#include "winerror.h"
#include "winmodule.h"
#include "winprofile.h"

namespace {

// Room for the joined key path and value name with their NUL; JoinAndSplit and RegistryEnumSubKey
// refuse a longer text rather than cut it, so at most 259 characters fit.
constexpr int kJoinSize = MAX_PATH;
// A secret record holds the 16-bit check word twice in its first four bytes and the NUL-terminated
// text in the rest, so the text field is REGISTRY_SECRET_SIZE minus 4 bytes.
constexpr int kSecretTextSize = REGISTRY_SECRET_SIZE - 4;

// The key path and value name of a joined "keyPath\valueName", split at its
// last '\'.
struct KeyAndValue {
  // key and value point into this buffer, so they are valid only while this same struct lives and
  // must not be taken from a copy.
  char joined[kJoinSize];
  const char* key;
  const char* value;
};

// False (last error 206) when the join does not fit: a cut name would
// address some other key or value.
bool JoinAndSplit(const char* keyPath, const char* valueName, KeyAndValue* kv) {
  // snprintf returns the length the whole text would have had, so a result at or above kJoinSize
  // means it was cut.
  const int length = snprintf(kv->joined, sizeof kv->joined, "%s\\%s", keyPath, valueName);
  if (length < 0 || length >= kJoinSize) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // The format always inserts one '\', so a last one always exists. A '\' inside valueName moves
  // the split: keyPath "A" with valueName "B\C" gives key "A\B" and value "C".
  char* last = StrFindLast(kv->joined, '\\');
  *last = '\0';
  kv->key = kv->joined;
  kv->value = last + 1;
  return true;
}

// Joins and splits the names and opens the key; false with the last error
// set when either fails.
bool OpenJoined(HKEY root, const char* keyPath, const char* valueName, KeyAndValue* kv,
                HKEY* key) {
  if (!JoinAndSplit(keyPath, valueName, kv)) return false;
  // RegOpenKeyA returns its code instead of setting the last error, so it is copied there for the
  // caller.
  const LONG code = RegOpenKeyA(root, kv->key, key);
  if (code != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(code));
    return false;
  }
  return true;
}

// The stores go through a volatile pointer so they are kept even though the cleared bytes are
// never read again.
void Wipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

// Writers pick one root, nonzero user meaning the current user; readers always try the user root
// first and then the machine root.
HKEY WriteRoot(int user) { return user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Reads name of the product key under the user root, then under the
// machine root.
int ReadEitherRoot(const char* name, void* buffer, int size, uint32_t* type) {
  // The machine root is asked only when the user read fails, and the buffer and last error are
  // then those of the machine read.
  if (RegistryGetValue(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, name, buffer, size, type)) return 1;
  return RegistryGetValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, name, buffer, size, type);
}

}  // namespace

// ---------------------------------------------------------------------------
// Values of any key
// ---------------------------------------------------------------------------

int RegistrySetValue(HKEY root, const char* keyPath, const char* valueName, const void* data,
                     int size, uint32_t type) {
  if (!keyPath || !valueName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Example: data "abc" with size -1 is stored as 4 bytes.
  if (size < 0) {
    // A negative size is only a way to say "the text and its NUL".
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || !data) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    size = static_cast<int>(strlen(static_cast<const char*>(data)) + 1);
  }
  KeyAndValue kv;
  if (!JoinAndSplit(keyPath, valueName, &kv)) return 0;
  HKEY key = nullptr;
  LONG code = RegOpenKeyA(root, kv.key, &key);
  // Only a missing key is created; any other open error, such as a refused access, falls through
  // to the failure return. The created handle is closed and the key is opened again, so both paths
  // end with a handle from RegOpenKeyA.
  if (code == ERROR_FILE_NOT_FOUND) {
    HKEY created = nullptr;
    code = RegCreateKeyExA(root, kv.key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &created, nullptr);
    if (code == ERROR_SUCCESS) RegCloseKey(created);
    SetLastError(static_cast<DWORD>(code));
    code = RegOpenKeyA(root, kv.key, &key);
  }
  if (code != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
  }
  code = RegSetValueExA(key, kv.value, 0, type, static_cast<const BYTE*>(data),
                        static_cast<DWORD>(size));
  RegCloseKey(key);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

int RegistryGetValue(HKEY root, const char* keyPath, const char* valueName, void* buffer,
                     int size, uint32_t* type) {
  // A null buffer is allowed only with size 0; the query then just tests that the value exists and
  // reports its type.
  if (!keyPath || !valueName || (!buffer && size > 0) || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  KeyAndValue kv;
  HKEY key = nullptr;
  if (!OpenJoined(root, keyPath, valueName, &kv, &key)) return 0;
  // On entry this is the buffer's size; on return it is the number of bytes stored.
  DWORD length = static_cast<DWORD>(size);
  DWORD valueType = REG_NONE;
  const LONG code =
      RegQueryValueExA(key, kv.value, nullptr, &valueType, static_cast<BYTE*>(buffer), &length);
  RegCloseKey(key);
  SetLastError(static_cast<DWORD>(code));
  if (code != ERROR_SUCCESS) {
    // Every failure, a short buffer included, leaves the whole buffer zeroed, so a caller never
    // sees a partial value.
    if (size > 0) memset(buffer, 0, static_cast<size_t>(size));
    return 0;
  }
  if (type) *type = valueType;
  // The bytes behind the value are zeroed: a 5-byte value in a 16-byte buffer leaves 11 zero
  // bytes, so a text stored without its NUL still ends in one when the buffer is larger.
  if (length < static_cast<DWORD>(size)) {
    memset(static_cast<char*>(buffer) + length, 0, static_cast<size_t>(size) - length);
  }
  return 1;
}

int RegistryDeleteValue(HKEY root, const char* keyPath, const char* valueName) {
  if (!keyPath || !valueName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  KeyAndValue kv;
  HKEY key = nullptr;
  if (!OpenJoined(root, keyPath, valueName, &kv, &key)) return 0;
  const LONG code = RegDeleteValueA(key, kv.value);
  RegCloseKey(key);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Readers of the product key
// ---------------------------------------------------------------------------

int RegistryReadString(const char* name, void* buffer, int size) {
  // The stored type is not asked for, so a value of any type is copied as it is.
  return ReadEitherRoot(name, buffer, size, nullptr);
}

int RegistryReadBinary(const char* name, void* buffer, int size) {
  return ReadEitherRoot(name, buffer, size, nullptr);
}

int RegistryReadMultiString(const char* name, char* buffer, unsigned size) {
  // The size is capped so that the cast to int below stays non-negative.
  if (size > 0x7FFFFFFFu) size = 0x7FFFFFFFu;
  uint32_t type = REG_NONE;
  if (!ReadEitherRoot(name, buffer, static_cast<int>(size), &type)) return 0;
  // Only a REG_SZ gets the second NUL; a REG_MULTI_SZ is taken as stored. Example: "ab" in 4 bytes
  // gives length 2 and "ab\0\0"; in 3 bytes 2+2 > 3 gives ERROR_MORE_DATA.
  if (type == REG_SZ) {
    // A text stored without its NUL fills the buffer to the end.
    const size_t length = strnlen(buffer, size);
    if (length + 2 > size) {
      SetLastError(ERROR_MORE_DATA);
      return 0;
    }
    buffer[length + 1] = '\0';
  }
  return 1;
}

// 0 stands both for a missing value and for a stored 0; the last error tells them apart. A longer
// value fails as a short buffer, and a shorter one is padded with zeros.
uint32_t RegistryReadDword(const char* name) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (!ReadEitherRoot(name, bytes, sizeof bytes, nullptr)) return 0;
  uint32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

int RegistryReadPath(const char* name, char* path, int size) {
  // One byte more than is read, so that a value stored without its NUL
  // still ends in one.
  char value[MAX_PATH + 1] = {};
  // At most MAX_PATH bytes are read, so value[MAX_PATH] stays NUL. The read comes before the
  // argument check, so a bad path still costs a registry read.
  if (!ReadEitherRoot(name, value, MAX_PATH, nullptr)) return 0;
  if (!path || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A full path that does not fit is not handed out cut.
  char full[MAX_PATH];
  // A relative value is made full against the process's current folder.
  const DWORD length = GetFullPathNameA(value, sizeof full, full, nullptr);
  // GetFullPathNameA returns the size it needs, NUL included, when the buffer is too small, and
  // the length without the NUL when it fits. The caller's buffer therefore needs length+1 bytes.
  if (length == 0 || length >= sizeof full || length >= static_cast<DWORD>(size)) {
    // A length of 0 means the call failed and left its own last error.
    if (length != 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  StrCopy(path, full, static_cast<uint32_t>(size));
  return 1;
}

int RegistryReadSecret(const char* name, char* text, unsigned size) {
  // As RegistryReadPath: room for a NUL behind what is read.
  uint8_t record[REGISTRY_SECRET_SIZE + 1] = {};
  uint32_t type = REG_NONE;
  int result = 0;
  if (text && size) text[0] = '\0';
  if (!ReadEitherRoot(name, record, REGISTRY_SECRET_SIZE, &type)) return 0;
  // A REG_SZ secret is plain text and is returned as it is; only a REG_BINARY record is
  // deciphered, with direction 1 against the 0 used by the writer.
  if (type == REG_SZ) {
    if (text) StrCopy(text, reinterpret_cast<const char*>(record), size);
    result = 1;
  } else if (type == REG_BINARY && CipherInstallationPresent()) {
    CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, record, REGISTRY_SECRET_SIZE, 1);
    const uint16_t check1 = static_cast<uint16_t>(record[0] | record[1] << 8);
    const uint16_t check2 = static_cast<uint16_t>(record[2] | record[3] << 8);
    // A record whose two check copies differ after deciphering gives 0 while the last error still
    // holds the read's success.
    if (check1 == check2) {
      // The text field's last byte is forced to NUL whatever was deciphered.
      record[4 + kSecretTextSize - 1] = 0;
      if (text) StrCopy(text, reinterpret_cast<const char*>(record + 4), size);
      result = 1;
    }
  }
  Wipe(record, sizeof record);
  return result;
}

// ---------------------------------------------------------------------------
// Writers of the product key
// ---------------------------------------------------------------------------

int RegistryWriteString(int user, const char* name, const char* text) {
  if (!text) return RegistryDeleteValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name);
  return RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, text, -1, REG_SZ);
}

// A negative size is refused by RegistrySetValue for this type, so the caller passes the byte
// count including the closing double NUL.
int RegistryWriteMultiString(int user, const char* name, const char* data, int size) {
  if (!data) return RegistryDeleteValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name);
  return RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, data, size, REG_MULTI_SZ);
}

int RegistryWriteDword(int user, const char* name, uint32_t value) {
  return RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, &value, sizeof value,
                          REG_DWORD);
}

int RegistryWritePath(int user, const char* name, const char* path) {
  if (!path) return RegistryDeleteValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name);
  char folder[MAX_PATH] = "";
  SysGetModuleFolder(nullptr, folder, sizeof folder);
  const char* stored = path;
  // The prefix test ignores case, and the stored text is whatever follows the folder text. When
  // SysGetModuleFolder fails, folder stays empty and the path is stored as given.
  if (folder[0] && StrStartsWithNoCase(path, folder)) stored = path + strlen(folder);
  // A cut path would name another file: refuse it rather than store it.
  char value[MAX_PATH];
  // A StrCopy result at or above the buffer size means the text was cut.
  if (StrCopy(value, stored, sizeof value) >= sizeof value) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, value, -1, REG_SZ);
}

int RegistryWriteBinary(int user, const char* name, const void* data, int size) {
  if (!data) return RegistryDeleteValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name);
  return RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, data, size, REG_BINARY);
}

int RegistryWriteSecret(int user, const char* name, const char* text) {
  if (!text) return RegistryDeleteValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name);
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Without the installation's cipher values the record would be stored as
  // zero bytes, which every installation reads back as an empty secret.
  if (!CipherInstallationPresent()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  uint8_t record[REGISTRY_SECRET_SIZE];
  char* field = reinterpret_cast<char*>(record + 4);
  // The field is filled with random bytes first, so the bytes behind the text's NUL are not a
  // fixed pattern; StrCopy then keeps at most kSecretTextSize-1 characters.
  MemFillRandom(field, kSecretTextSize);
  StrCopy(field, text, kSecretTextSize);
  // The check word is written twice; the reader accepts a record only when both copies decipher to
  // the same value.
  srand(static_cast<unsigned>(TimeNow()));
  const unsigned check = static_cast<unsigned>(rand()) & 0xFFFFu;
  record[0] = record[2] = static_cast<uint8_t>(check);
  record[1] = record[3] = static_cast<uint8_t>(check >> 8);
  CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, record, REGISTRY_SECRET_SIZE, 0);
  const int result = RegistrySetValue(WriteRoot(user), REGISTRY_PRODUCT_KEY, name, record,
                                      REGISTRY_SECRET_SIZE, REG_BINARY);
  Wipe(record, sizeof record);
  return result;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

int RegistryEnumSubKey(const char* subPath, unsigned index, char* name, unsigned size) {
  if (!name || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[kJoinSize];
  // A null or empty subPath lists the product key's own sub keys.
  const int length = subPath && *subPath
                         ? snprintf(path, sizeof path, "%s\\%s", REGISTRY_PRODUCT_KEY, subPath)
                         : snprintf(path, sizeof path, "%s", REGISTRY_PRODUCT_KEY);
  if (length < 0 || length >= kJoinSize) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  HKEY key = nullptr;
  // The user root's key is used whenever it opens, even when it has fewer sub keys; the two roots
  // are never merged, so index counts within one key.
  LONG code = RegOpenKeyA(HKEY_CURRENT_USER, path, &key);
  if (code != ERROR_SUCCESS) code = RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &key);
  if (code != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
  }
  // A caller counts index up from 0 until this fails, typically with ERROR_NO_MORE_ITEMS.
  code = RegEnumKeyA(key, index, name, size);
  RegCloseKey(key);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

int RegistryCreateKey(HKEY root, const char* subKey) {
  if (!subKey) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HKEY key = nullptr;
  LONG code = RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
  if (code == ERROR_SUCCESS) RegCloseKey(key);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

int RegistrySetDefaultValue(HKEY root, const char* subKey, const char* text) {
  if (!subKey) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // RegSetValueA sets the unnamed default value of subKey and creates subKey when it is missing.
  LONG code = RegSetValueA(root, subKey, REG_SZ, text, 0);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

int RegistryDeleteKeyTree(HKEY root, const char* subKey) {
  // A sub key without a name would be the root itself, all of which would go.
  if (!subKey || subKey[strspn(subKey, "\\")] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HKEY key = nullptr;
  // Any open failure is reported as ERROR_INVALID_PARAMETER, not as the platform's code.
  if (RegOpenKeyA(root, subKey, &key) != ERROR_SUCCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char name[MAX_PATH + 1];
  // Index 0 every time, because deleting a child moves the remaining ones down.
  while (RegEnumKeyA(key, 0, name, sizeof name) == ERROR_SUCCESS) {
    // A sub key that stays would come back as the first one for ever.
    if (!RegistryDeleteKeyTree(key, name)) {
      RegCloseKey(key);
      return 0;
    }
  }
  RegCloseKey(key);
  // RegDeleteKeyA removes only a key without sub keys, which is why the children go first.
  const LONG code = RegDeleteKeyA(root, subKey);
  SetLastError(static_cast<DWORD>(code));
  return code == ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

namespace {

// The result is kept only as the last error, and no caller checks it, so the next call overwrites
// it.
void SetDefault(HKEY root, const char* subKey, const char* text) {
  SetLastError(static_cast<DWORD>(RegSetValueA(root, subKey, REG_SZ, text, 0)));
}

}  // namespace

void RegistrySetProductDefaults() {
  SetDefault(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "KIVO Dialogmanager");
  RegistrySetUserDefault();
}

void RegistrySetUserDefault() { SetDefault(HKEY_CURRENT_USER, REGISTRY_PRODUCT_KEY, "KIVO Client"); }

void RegistryRegisterInstallation() {
  uint32_t version = 0;
  // The version is read before anything is written; a missing value leaves it 0, since
  // RegistryGetValue zeroes the buffer on failure.
  RegistryGetValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version", &version, sizeof version,
                   nullptr);
  char program[MAX_PATH] = "";
  GetModuleFileNameA(nullptr, program, sizeof program);
  char icon[MAX_PATH + 8];
  // ",0" selects icon 0 of the program file for the DefaultIcon values below.
  snprintf(icon, sizeof icon, "%s,0", program);

  // Each extension names a class, whose default value is its display text and whose DefaultIcon is
  // the program's icon.
  SetDefault(HKEY_CLASSES_ROOT, ".kxa", "KIVO.Adapter");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Adapter", "KIVO Adapter");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Adapter\\DefaultIcon", icon);
  SetDefault(HKEY_CLASSES_ROOT, ".kxd", "KIVO.Dialog");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Dialog", "KIVO Dialog");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Dialog\\DefaultIcon", icon);
  SetDefault(HKEY_CLASSES_ROOT, ".kxp", "KIVO.Profil");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Profil", "KIVO Profil");
  SetDefault(HKEY_CLASSES_ROOT, "KIVO.Profil\\DefaultIcon", icon);
  RegistrySetProductDefaults();

  char folder[MAX_PATH] = "";
  SysGetModuleFolder(nullptr, folder, sizeof folder);
  // An empty folder text is stored when SysGetModuleFolder fails.
  RegistrySetValue(HKEY_LOCAL_MACHINE,
                   "System\\CurrentControlSet\\Control\\Session Manager\\Environment", "KIVOPATH",
                   folder, -1, REG_SZ);
  // Version is written only when it differs, so a matching installation leaves the value
  // untouched.
  if (version != REGISTRY_PRODUCT_VERSION) {
    const uint32_t current = REGISTRY_PRODUCT_VERSION;
    RegistrySetValue(HKEY_LOCAL_MACHINE, REGISTRY_PRODUCT_KEY, "Version", &current,
                     sizeof current, REG_DWORD);
  }
}
