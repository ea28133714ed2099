// Configuration profile: locating "kivo.kxp", the readers that write every
// value back, and the writers, all through the platform's private-profile
// functions. Secret values pass through the cipher; paths through the base
// folder.
#include "profile.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher.h"
#include "eventlog.h"
#include "fileutil.h"
#include "log.h"
#include "strutil.h"
#include "sysutil.h"
#include "winerror.h"
#include "winfile.h"
#include "winprofile.h"

namespace {

constexpr int kPathSize = MAX_PATH;

char g_path[kPathSize];  // the located profile; fixed once set
bool g_temporary = false;  // it is the temporary folder's, the last candidate
char g_base[kPathSize];  // "basedir" once found non-empty
bool g_baseCut = false;  // "basedir" is longer than a path may be
char g_name[128];        // ProfileReadName's answer

const char* SectionName(const char* section) { return section ? section : "main"; }

// The value into buffer, then the same value written back, so a missing key
// is added empty. A value cut by the buffer is not written back: the file
// keeps its text and the cut is logged without the value.
void ReadWithWriteBack(const char* file, const char* section, const char* key, char* buffer, int size,
                       bool* cut = nullptr) {
  const char* s = SectionName(section);
  GetPrivateProfileStringA(s, key, "", buffer, static_cast<DWORD>(size), file);
  bool wasCut = GetLastError() == ERROR_MORE_DATA;
  if (cut) *cut = wasCut;
  if (wasCut) {
    LogPrintf("warning: config: %s.%s is longer than %d characters; read cut, stored text kept", s, key,
              size - 1);
    return;
  }
  WritePrivateProfileStringA(s, key, buffer, file);
}

const char* Located() {
  if (!g_path[0]) ProfileLocate(nullptr);
  return g_path;
}

// Reads "basedir" while it is still empty. False when it is too long to be
// used (then no relative path can be resolved).
bool LoadBaseFolder() {
  if (!g_base[0]) {
    bool cut = false;
    ReadWithWriteBack(Located(), "main", "basedir", g_base, sizeof(g_base), &cut);
    g_baseCut = cut;
  }
  return !g_baseCut;
}

// The folder text followed by name in a path buffer; false when it was cut.
bool Candidate(char* buffer, const char* folder, const char* name) {
  StrCopy(buffer, folder, kPathSize);
  return StrCat(buffer, name, kPathSize) < static_cast<uint32_t>(kPathSize);
}

// The number at the head of text as atoi reads it, saturated at the limits
// of the type (strtoll saturates at the 64-bit ones).
int64_t LeadingNumber(const char* text) {
  errno = 0;
  return strtoll(text, nullptr, 10);
}

void Wipe(void* data, size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < length; i++) p[i] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the profile is
// ---------------------------------------------------------------------------

int ProfileLocate(const char* fileName) {
  if (g_path[0]) return 1;
  const char* name = fileName ? fileName : PROFILE_DEFAULT_NAME;
  char folder[kPathSize];
  char candidate[kPathSize];
  // A candidate cut by the buffer would name some other file; it is skipped.
  if (SysGetModuleFolder(nullptr, folder, sizeof(folder))) {
    static const char* const kUp[] = {"", "../", "../../"};
    for (const char* up : kUp) {
      char upper[kPathSize];
      if (Candidate(upper, folder, up) && Candidate(candidate, upper, name) && FileExists(candidate)) {
        StrCopy(g_path, candidate, sizeof(g_path));
        return 1;
      }
    }
  }
  if (SysGetDataFolder(folder, sizeof(folder), 1) && Candidate(candidate, folder, name) &&
      FileExists(candidate)) {
    StrCopy(g_path, candidate, sizeof(g_path));
    return 1;
  }
  DWORD n = GetTempPathA(sizeof(folder), folder);
  if (n > 0 && n < sizeof(folder) && Candidate(candidate, folder, name)) {
    StrCopy(g_path, candidate, sizeof(g_path));
    g_temporary = true;
  } else {
    // Logged only now: the log may read the profile, which finds no path yet
    // and comes here again without logging.
    LogPrintf("error: config: no place for the profile %s", name);
  }
  return 1;
}

const char* ProfileGetPath() { return Located(); }

int ProfileAppendDefaultName(char* buffer, int size, const char* fileName) {
  if (!buffer || size <= 0) return 0;
  return static_cast<int>(StrCat(buffer, fileName ? fileName : PROFILE_DEFAULT_NAME, static_cast<uint32_t>(size)));
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

char* ProfileReadString(const char* section, const char* key, char* buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  ReadWithWriteBack(Located(), section, key, buffer, size);
  return buffer;
}

namespace {

// The path a stored value names (see ProfileReadPath); `base` gives the base
// folder for a relative value, or false when it is too long to be used.
char* ResolvePath(const char* section, const char* key, const char* value, bool cut,
                  bool (*base)(const char** folder), char* path, int size) {
  path[0] = '\0';
  if (!value[0]) return path;
  // A cut value, or a resolved path cut by the caller's buffer, could name
  // another file (another speech library): better no path than that one.
  const char* s = SectionName(section);
  if (cut) {
    LogPrintf("error: config: %s.%s is too long for a path", s, key);
    return path;
  }
  if (!PathIsRelativeA(value)) {
    if (StrCopy(path, value, static_cast<uint32_t>(size)) >= static_cast<uint32_t>(size)) {
      path[0] = '\0';
      LogPrintf("error: config: %s.%s does not fit into %d characters", s, key, size - 1);
    }
    return path;
  }
  bool fits;
  const char* folder = "";
  if (!base(&folder)) {
    fits = false;
  } else if (folder[0]) {
    StrCopy(path, folder, static_cast<uint32_t>(size));
    fits = StrCat(path, value, static_cast<uint32_t>(size)) < static_cast<uint32_t>(size);
  } else {
    DWORD n = GetFullPathNameA(value, static_cast<DWORD>(size), path, nullptr);
    fits = n > 0 && n < static_cast<DWORD>(size);
  }
  if (!fits) {
    path[0] = '\0';
    LogPrintf("error: config: %s.%s does not resolve to a path of at most %d characters", s, key, size - 1);
    return path;
  }
  // Stored paths may come from Windows installations; here '/' separates.
  for (char* p = path; *p; p++) {
    if (*p == '\\') *p = '/';
  }
  return path;
}

bool CachedBaseFolder(const char** folder) {
  *folder = g_base;
  return LoadBaseFolder();
}

// A value read from the located profile judged as a file that decides what
// runs, then written back as every value read is. `cut` tells a value cut
// by the buffer, which is not written back.
void ReadTrusted(const char* section, const char* key, char* value, int size, bool* cut) {
  const char* s = SectionName(section);
  char what[128];
  snprintf(what, sizeof what, "profile entry [%s] %s in", s, key);
  PlatformGetTrustedProfileString(s, key, value, static_cast<DWORD>(size), g_path, what);
  const DWORD read = GetLastError();
  *cut = read == ERROR_MORE_DATA;
  if (*cut) {
    LogPrintf("warning: config: %s.%s is longer than %d characters; read cut, stored text kept", s, key,
              size - 1);
  } else if (read == ERROR_SUCCESS || read == ERROR_FILE_NOT_FOUND) {
    WritePrivateProfileStringA(s, key, value, g_path);
  }
}

// The base folder for a trusted value: read from the judged profile each
// time, never the cached one, which any profile may have filled.
bool TrustedBaseFolder(const char** folder) {
  static char base[kPathSize];
  bool cut = false;
  ReadTrusted("main", "basedir", base, sizeof base, &cut);
  *folder = base;
  return !cut;
}

}  // namespace

char* ProfileReadPath(const char* section, const char* key, char* path, int size) {
  if (!path || size <= 0) return path;
  char value[kPathSize];
  bool cut = false;
  ReadWithWriteBack(Located(), section, key, value, sizeof(value), &cut);
  return ResolvePath(section, key, value, cut, CachedBaseFolder, path, size);
}

char* ProfileReadTrustedPath(const char* section, const char* key, char* path, int size) {
  if (!path || size <= 0) return path;
  path[0] = '\0';
  const char* file = Located();
  char value[kPathSize];
  bool cut = false;
  if (g_temporary) {
    // The account that runs the programs writes this folder, and the first
    // read creates the profile there: whatever it names was never the
    // installation's word. It is read and written back all the same, so
    // the file lists the key like any other.
    ReadWithWriteBack(file, section, key, value, sizeof(value), &cut);
    if (value[0]) {
      char text[kPathSize + 160];
      snprintf(text, sizeof text,
               "profile entry [%s] %s in %s refused: a profile in the temporary folder never names "
               "what runs",
               SectionName(section), key, file);
      EventLogReport(1, 0, 0, text);
    }
    return path;
  }
  ReadTrusted(section, key, value, sizeof(value), &cut);
  return ResolvePath(section, key, value, cut, TrustedBaseFolder, path, size);
}

int ProfileReadYesNo(const char* section, const char* key) {
  char value[16];
  ReadWithWriteBack(Located(), section, key, value, sizeof(value));
  if (strlen(value) == 3 && StrStartsWithNoCase(value, "yes")) return 1;
  if (value[0] && !(strlen(value) == 2 && StrStartsWithNoCase(value, "no"))) {
    LogPrintf("error: config: %s.%s is not 'yes', 'no' or empty", SectionName(section), key);
  }
  return 0;
}

int ProfileReadInt(const char* section, const char* key) {
  char value[16];
  ReadWithWriteBack(Located(), section, key, value, sizeof(value));
  int64_t n = LeadingNumber(value);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  if (n == 0 && value[0] && strcmp(value, "0") != 0) {
    LogPrintf("error: config: %s.%s is not a number", SectionName(section), key);
  }
  return static_cast<int>(n);
}

int64_t ProfileReadInt64(const char* section, const char* key) {
  char value[64];
  ReadWithWriteBack(Located(), section, key, value, sizeof(value));
  int64_t n = LeadingNumber(value);
  if (n == 0 && value[0] && strcmp(value, "0") != 0) {
    LogPrintf("error: config: %s.%s is not a number", SectionName(section), key);
  }
  return n;
}

char* ProfileReadSecret(const char* section, const char* key, char* text, int size) {
  if (!text || size <= 0) return text;
  text[0] = '\0';
  const char* file = Located();
  const char* s = SectionName(section);
  if (!CipherInstallationPresent()) {
    LogPrintf("error: config: %s.%s not read: the cipher's installation values are missing", s, key);
    return text;
  }
  uint8_t block[PROFILE_SECRET_SIZE];
  if (GetPrivateProfileStructA(s, key, block, sizeof(block), file)) {
    CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, block, sizeof(block), 1);
  } else {
    char* plain = reinterpret_cast<char*>(block);
    GetPrivateProfileStringA(s, key, "", plain, sizeof(block), file);
    if (GetLastError() == ERROR_MORE_DATA) {
      LogPrintf("warning: config: %s.%s is a plain secret longer than %d characters; read cut, kept in "
                "the clear until it is shortened",
                s, key, PROFILE_SECRET_SIZE - 1);
    } else if (plain[0]) {
      uint8_t stored[PROFILE_SECRET_SIZE] = {};
      StrCopy(reinterpret_cast<char*>(stored), plain, sizeof(stored));
      CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, stored, sizeof(stored), 0);
      WritePrivateProfileStructA(s, key, stored, sizeof(stored), file);
      Wipe(stored, sizeof(stored));
    } else {
      WritePrivateProfileStringA(s, key, "", file);
    }
  }
  block[PROFILE_SECRET_SIZE - 1] = 0;
  StrCopy(text, reinterpret_cast<const char*>(block), static_cast<uint32_t>(size));
  Wipe(block, sizeof(block));
  return text;
}

int ProfileReadStruct(const char* section, const char* key, void* data, int size) {
  if (!data || size < 0) return 0;
  return GetPrivateProfileStructA(SectionName(section), key, data, static_cast<UINT>(size), Located());
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

int ProfileWriteString(const char* section, const char* key, const char* text) {
  return WritePrivateProfileStringA(SectionName(section), key, text, Located());
}

int ProfileWriteSecret(const char* section, const char* key, const char* text) {
  const char* file = Located();
  const char* s = SectionName(section);
  if (!text) return 0;
  if (!CipherInstallationPresent()) {
    LogPrintf("error: config: %s.%s not written: the cipher's installation values are missing", s, key);
    return 0;
  }
  uint8_t block[PROFILE_SECRET_SIZE] = {};
  StrCopy(reinterpret_cast<char*>(block), text, sizeof(block));
  int result;
  if (block[0]) {
    CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, block, sizeof(block), 0);
    result = WritePrivateProfileStructA(s, key, block, sizeof(block), file);
  } else {
    result = WritePrivateProfileStringA(s, key, "", file);
  }
  Wipe(block, sizeof(block));
  return result;
}

int ProfileWriteStruct(const char* section, const char* key, const void* data, int size) {
  if (size < 0) return 0;
  return WritePrivateProfileStructA(SectionName(section), key, data, static_cast<UINT>(size), Located());
}

int ProfileWritePath(const char* section, const char* key, const char* path) {
  const char* file = Located();
  if (!path) return 0;
  // With a base folder set, paths inside the program's folder are stored
  // relative to the program's folder (not to the base folder).
  char prefix[kPathSize] = "";
  LoadBaseFolder();
  if (g_base[0] && !SysGetModuleFolder(nullptr, prefix, sizeof(prefix))) prefix[0] = '\0';
  const char* stored = path;
  if (prefix[0] && StrStartsWithNoCase(path, prefix)) stored = path + strlen(prefix);
  if (strlen(stored) >= static_cast<size_t>(kPathSize)) {
    LogPrintf("error: config: %s.%s not written: the path is longer than %d characters",
              SectionName(section), key, kPathSize - 1);
    return 0;
  }
  return WritePrivateProfileStringA(SectionName(section), key, stored, file);
}

int ProfileWriteYesNo(const char* section, const char* key, int value) {
  return WritePrivateProfileStringA(SectionName(section), key, value ? "yes" : "no", Located());
}

int ProfileWriteInt(const char* section, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return WritePrivateProfileStringA(SectionName(section), key, text, Located());
}

int ProfileWriteInt64(const char* section, const char* key, uint64_t value) {
  char text[64];
  snprintf(text, sizeof(text), "%" PRIu64, value);
  return WritePrivateProfileStringA(SectionName(section), key, text, Located());
}

void ProfileDeleteEmptyKeys(const char* section) {
  const char* file = Located();
  const char* s = SectionName(section);
  DWORD size = kPathSize;
  char* list = static_cast<char*>(malloc(size));
  if (!list) return;
  while (GetPrivateProfileStringA(s, nullptr, "", list, size, file) >= size - 2) {
    size += kPathSize;
    char* grown = static_cast<char*>(realloc(list, size));
    if (!grown) {
      free(list);
      return;
    }
    list = grown;
  }
  for (const char* name = list; *name; name += strlen(name) + 1) {
    char value[kPathSize];
    ReadWithWriteBack(file, s, name, value, sizeof(value));
    if (!value[0]) WritePrivateProfileStringA(s, name, nullptr, file);
  }
  free(list);
}

const char* ProfileReadName(const char* path) {
  g_name[0] = '\0';
  if (path) ReadWithWriteBack(path, "main", "name", g_name, sizeof(g_name));
  return g_name;
}
