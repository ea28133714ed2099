// The registry calls on their SQLite databases: keys and values, names
// without case, deleted keys, the classes root, where the databases live and
// with which modes, several processes writing at once, a database the
// account may only read, files that are no database, and the read-only keys
// that describe the system.
#include "winreg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "otheraccount.h"
#include "testsupport.h"
#include "winerror.h"

namespace fs = std::filesystem;
using kivotest::FreshDir;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

// Each test gets registry databases of its own.
class Registry : public testing::Test {
 protected:
  // Saves the current KIVO_REGISTRY_DIR and points it at a fresh folder. Every database the test
  // opens is then made there, so checks such as fs::exists(dir_ + "/user.db") see only this test's
  // files.
  void SetUp() override {
    saved_ = getenv("KIVO_REGISTRY_DIR");
    dir_ = FreshDir("registry");
    setenv("KIVO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  // Restores the saved folder and passes null for both system sources. A cpuinfo or os-release
  // file set by one test then has no effect on the next.
  void TearDown() override {
    setenv("KIVO_REGISTRY_DIR", saved_.c_str(), 1);
    PlatformRegistrySetSystemSources(nullptr, nullptr);
  }

  // Creates the key, or opens it if it exists, with full access. A failure is reported with the
  // path but does not stop the test, and the returned handle then stays null. The caller owns the
  // handle and closes it.
  HKEY Create(HKEY root, const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              (LONG)ERROR_SUCCESS)
        << path;
    return key;
  }

  std::string dir_;
  std::string saved_;
};

using processtest::OpenTestDirToOthers;

// Returns exactly the number of bytes the call reports in size, so a REG_SZ keeps its NUL: "dflt"
// comes back as five bytes. Any failing status, not only a missing value, gives the marker
// "<missing>". This is why a value under a deleted key also reads as "<missing>".
std::string QueryText(HKEY key, const char* name, DWORD* type = nullptr) {
  char buf[512];
  DWORD size = sizeof buf;
  if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size) !=
      ERROR_SUCCESS) {
    return "<missing>";
  }
  return std::string(buf, size);
}

// Asks for index 0, 1, 2 and so on until the first status other than ERROR_SUCCESS.
// ERROR_NO_MORE_ITEMS and any other error both end the list without being reported.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> names;
  char name[300];
  for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) {
    names.push_back(name);
  }
  return names;
}

// The five bytes include a zero first byte, an inner zero and bytes above 0x7F, so the test shows
// that binary data is stored as raw bytes and not as text.
TEST_F(Registry, ValuesKeepTypeAndBytes) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Test\\Deep\\Key");
  const BYTE binary[] = {0, 1, 0, 0xFF, 0x80};
  const DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExA(key, "bin", 0, REG_BINARY, binary, sizeof binary), (LONG)ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            (LONG)ERROR_SUCCESS);
  // The size of 5 covers the NUL. The bytes above 0x7F must come back unchanged (see the check
  // below), so no code-page conversion happens on the way in or out.
  ASSERT_EQ(RegSetValueExA(key, "text", 0, REG_SZ, reinterpret_cast<const BYTE*>("Gr\xFC\xDF"), 5),
            (LONG)ERROR_SUCCESS);
  // A null pointer with size 0 stores a value of zero bytes. It reads back as "", not as
  // "<missing>".
  ASSERT_EQ(RegSetValueExA(key, "empty", 0, REG_BINARY, nullptr, 0), (LONG)ERROR_SUCCESS);
  // A null name writes the default value, which the empty name "" reads back below.
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("dflt"), 5),
            (LONG)ERROR_SUCCESS);
  RegCloseKey(key);

  // Read back through a fresh handle, with names in another case.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "SOFTWARE\\test\\DEEP\\key", &again), (LONG)ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(QueryText(again, "BIN", &type), std::string("\0\1\0\xFF\x80", 5));
  EXPECT_EQ(type, REG_BINARY);
  // The DWORD is passed as its four bytes in memory, so 0x01020304 reads back as 04 03 02 01 on a
  // little-endian machine.
  EXPECT_EQ(QueryText(again, "Num", &type), std::string("\4\3\2\1", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(QueryText(again, "text", &type), std::string("Gr\xFC\xDF\0", 5));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(QueryText(again, "empty", &type), "");
  EXPECT_EQ(QueryText(again, "", &type), std::string("dflt\0", 5));
  EXPECT_EQ(QueryText(again, "nothing"), "<missing>");

  // A new value replaces the old one, type included.
  ASSERT_EQ(RegSetValueExA(again, "NUM", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
            (LONG)ERROR_SUCCESS);
  // The write through "NUM" replaced the value stored as "num" instead of adding a second one.
  // Reading "num" therefore gives the new REG_SZ bytes and type.
  EXPECT_EQ(QueryText(again, "num", &type), std::string("x\0", 2));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegDeleteValueA(again, "Bin"), (LONG)ERROR_SUCCESS);
  // Deleting is matched without case too. A second delete of the same value finds nothing.
  EXPECT_EQ(RegDeleteValueA(again, "bin"), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryText(again, "bin"), "<missing>");
  RegCloseKey(again);
}

TEST_F(Registry, QuerySizes) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "S");
  ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("123456"), 6),
            (LONG)ERROR_SUCCESS);
  DWORD size = 0;
  DWORD type = 0;
  // A null data pointer with a size pointer asks only for the size and type: 6 bytes and
  // REG_BINARY.
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_BINARY);
  char buf[8] = "ABCDEFG";
  // A 5-byte buffer for a 6-byte value gives ERROR_MORE_DATA and sets size to the 6 bytes needed.
  // The buffer is left untouched, as the STREQ check shows.
  size = 5;
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            (LONG)ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(buf, "ABCDEFG");
  // A data buffer without a size pointer is refused before anything is read.
  EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
            (LONG)ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Registry, MissingKeysAndBadNames) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "No\\Such", &key), (LONG)ERROR_FILE_NOT_FOUND);
  // Reading found nothing, so nothing was made.
  EXPECT_FALSE(fs::exists(dir_ + "/user.db"));
  // Creating the parent "No" does not make "No\\Such" exist.
  HKEY made = Create(HKEY_CURRENT_USER, "No");
  RegCloseKey(made);
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "No\\Such", &key), (LONG)ERROR_FILE_NOT_FOUND);
  // A leading separator and a doubled or trailing one are skipped, so this path opens the key
  // "No".
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "\\No\\\\", &key), (LONG)ERROR_SUCCESS);
  RegCloseKey(key);
  // A single key name of 256 characters is refused as a parameter error, not as a missing key.
  const std::string tooLong(256, 'k');
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            (LONG)ERROR_INVALID_PARAMETER);
  // Room for any handle record, holding none.
  alignas(16) unsigned char notAKey[64] = {};
  // A zeroed buffer passed as a key is rejected with ERROR_INVALID_HANDLE by both open and close.
  EXPECT_EQ(RegOpenKeyA(reinterpret_cast<HKEY>(notAKey), "x", &key), (LONG)ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(notAKey)), (LONG)ERROR_INVALID_HANDLE);
}

TEST_F(Registry, TheRootTakesValuesAndADatabaseOnlyWhenSomethingIsStored) {
  // On an empty machine root, deleting, querying and enumerating all report nothing. The check
  // below shows that none of them created machine.db.
  EXPECT_EQ(RegDeleteValueA(HKEY_LOCAL_MACHINE, "v"), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "k"), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryText(HKEY_LOCAL_MACHINE, "v"), "<missing>");
  EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ + "/machine.db"));
  // The predefined root itself holds values. Storing one is what finally creates the database, and
  // the value is then found under "V".
  ASSERT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("r"), 2),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(QueryText(HKEY_LOCAL_MACHINE, "V"), std::string("r\0", 2));
  EXPECT_EQ(RegDeleteValueA(HKEY_LOCAL_MACHINE, "v"), (LONG)ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationIsOrderedWithoutCase) {
  HKEY parent = Create(HKEY_CURRENT_USER, "P");
  // "ALPHA\\child" goes under the existing "Alpha" instead of adding a fifth key. The parent
  // therefore has four sub keys, each keeping the spelling it was first created with.
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA\\child", "Delta"}) {
    RegCloseKey(Create(parent, name));
  }
  // Sorting ignores case: "Alpha" comes before "beta", and "beta" before "Delta", although a byte
  // order would put the capitals first.
  EXPECT_EQ(SubKeys(parent), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
  char name[6];
  EXPECT_EQ(RegEnumKeyA(parent, 4, name, sizeof name), (LONG)ERROR_NO_MORE_ITEMS);
  // Index 1 is "beta": four characters plus the NUL fit in 5. Index 0, "Alpha", needs 6, so the
  // same size gives ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyA(parent, 1, name, 5), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegEnumKeyA(parent, 0, name, 5), (LONG)ERROR_MORE_DATA);
  DWORD disposition = 0;
  HKEY key = nullptr;
  // "BETA" finds the existing "beta", and the disposition reports that an existing key was opened.
  ASSERT_EQ(RegCreateKeyExA(parent, "BETA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  RegCloseKey(parent);
}

TEST_F(Registry, DeletedKeysStayDeletedForOpenHandles) {
  HKEY parent = Create(HKEY_CURRENT_USER, "Parent");
  HKEY child = Create(parent, "Child");
  ASSERT_EQ(RegSetValueExA(child, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
            (LONG)ERROR_SUCCESS);
  // A key with sub keys stays.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Parent"), (LONG)ERROR_ACCESS_DENIED);
  // An empty sub key name is refused; it does not delete the key the handle refers to.
  EXPECT_EQ(RegDeleteKeyA(parent, ""), (LONG)ERROR_INVALID_PARAMETER);
  // The name is matched without case. The second delete finds nothing, because the first one took
  // the key.
  EXPECT_EQ(RegDeleteKeyA(parent, "child"), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "child"), (LONG)ERROR_FILE_NOT_FOUND);
  // QueryText turns every error into "<missing>". The direct call below shows that the actual
  // status is ERROR_KEY_DELETED, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(QueryText(child, "v"), "<missing>");
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(child, "v", nullptr, nullptr, nullptr, &size), (LONG)ERROR_KEY_DELETED);
  // Writes through the old handle are refused as well, so nothing can be stored under the deleted
  // key.
  EXPECT_EQ(RegSetValueExA(child, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
            (LONG)ERROR_KEY_DELETED);
  // A key made again under the old name is another key: the old handle
  // does not reach it, and its values are gone.
  HKEY fresh = Create(parent, "Child");
  EXPECT_EQ(QueryText(fresh, "v"), "<missing>");
  // A null name buffer is rejected as a parameter error before the deleted state is even
  // considered.
  EXPECT_EQ(RegEnumKeyA(child, 0, nullptr, 0), (LONG)ERROR_INVALID_PARAMETER);
  char name[16];
  // With a valid buffer, the old handle still reports the key as deleted, although a new "Child"
  // now exists at the same path.
  EXPECT_EQ(RegEnumKeyA(child, 0, name, sizeof name), (LONG)ERROR_KEY_DELETED);
  RegCloseKey(fresh);
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(Registry, RootsAreSeparateDatabasesWithTheirModes) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "OnlyUser"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "OnlyMachine"));
  HKEY key = nullptr;
  // Each root has its own database, so a key made under one root is not found under the other.
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "OnlyUser", &key), (LONG)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "OnlyMachine", &key), (LONG)ERROR_FILE_NOT_FOUND);
  struct stat st;
  // machine.db may be written by its group, while user.db is readable and writable by its owner
  // alone.
  ASSERT_EQ(stat((dir_ + "/machine.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(stat((dir_ + "/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Registry, ClassesRootIsTheMachineClassesKey) {
  // One call both creates ".kxp" under the classes root and sets its default text. The key is then
  // found under the machine root's Software\\Classes, spelled ".KXP" there.
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, ".kxp", REG_SZ, "KIVO.Profil", 0), (LONG)ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.KXP", &key), (LONG)ERROR_SUCCESS);
  // 11 characters plus the NUL make 12 bytes.
  EXPECT_EQ(QueryText(key, nullptr), std::string("KIVO.Profil\0", 12));
  RegCloseKey(key);
  // Enumerating the classes root lists the key with the spelling it was created with.
  EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT), std::vector<std::string>{".kxp"});
}

TEST_F(Registry, SetValueAWritesTheDefaultTextOfASubKey) {
  // The size argument is ignored: the text and its NUL are stored.
  ASSERT_EQ(RegSetValueA(HKEY_CURRENT_USER, "A\\B", REG_SZ, "text", 1), (LONG)ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "A\\B", &key), (LONG)ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(QueryText(key, "", &type), std::string("text\0", 5));
  EXPECT_EQ(type, REG_SZ);
  // A null sub key name sets the default text of the key itself.
  ASSERT_EQ(RegSetValueA(key, nullptr, REG_SZ, "own", 0), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, ""), std::string("own\0", 4));
  // Only REG_SZ is taken. Other types are refused as a parameter error.
  EXPECT_EQ(RegSetValueA(key, nullptr, REG_BINARY, "own", 0), (LONG)ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Registry, DefaultFoldersWithoutTheSetting) {
  const std::string common = FreshDir("common");
  const std::string user = FreshDir("user");
  // The environment is changed in a child so the parent's settings stay as they are. Exit codes 10
  // and 11 tell which of the two writes failed.
  const int rc = RunInChild([&] {
    // With KIVO_REGISTRY_DIR unset, each root goes to a KIVOBOX/registry folder under its own data
    // folder: the machine root under KIVO_COMMON_APPDATA and the user root under KIVO_APPDATA.
    unsetenv("KIVO_REGISTRY_DIR");
    setenv("KIVO_COMMON_APPDATA", common.c_str(), 1);
    setenv("KIVO_APPDATA", user.c_str(), 1);
    if (RegSetValueA(HKEY_LOCAL_MACHINE, "M", REG_SZ, "m", 0) != ERROR_SUCCESS) return 10;
    if (RegSetValueA(HKEY_CURRENT_USER, "U", REG_SZ, "u", 0) != ERROR_SUCCESS) return 11;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat((common + "/KIVOBOX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u);  // the all-users data folder, sticky
  ASSERT_EQ(stat((common + "/KIVOBOX/registry").c_str(), &st), 0);
  // 02775 sets set-group-ID, so files made in the folder take the folder's group. The user's
  // folder below is 0700, so only its owner may enter it.
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  EXPECT_TRUE(fs::exists(common + "/KIVOBOX/registry/machine.db"));
  ASSERT_EQ(stat((user + "/KIVOBOX/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(user + "/KIVOBOX/registry/user.db"));
  // Neither write touched the test's own registry folder.
  EXPECT_FALSE(fs::exists(dir_ + "/machine.db"));
}

TEST_F(Registry, ValuesPersistAcrossProcessesWritingAtOnce) {
  // Four processes write 40 values each into one key at the same time;
  // every value arrives.
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    // Each child writes the value p * 1000 + i under the name "p<p>_<i>". For example, child 2 at
    // step 7 writes 2007 as "p2_7". The key is opened and closed again for every write, so each
    // write is a separate open, set and close against the shared machine.db.
    pid_t pid = fork();
    if (pid == 0) {
      // Children leave with _exit, so no test-framework or exit handlers of the forked parent run
      // in them. Codes 10 and 11 tell whether the open or the write failed.
      for (int i = 0; i < 40; ++i) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Shared\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS) {
          _exit(10);
        }
        const std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        const DWORD value = static_cast<DWORD>(p * 1000 + i);
        if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), 4) != ERROR_SUCCESS) {
          _exit(11);
        }
        RegCloseKey(key);
      }
      _exit(0);
    }
    // fork returns a negative value when it fails; the parent stops the test in that case.
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Each child must have exited normally with status 0, that is, all 40 of its writes succeeded.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Shared\\Key", &key), (LONG)ERROR_SUCCESS);
  // All 160 values must be present with their exact numbers. A write lost to a concurrent writer
  // would show up here.
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size),
                (LONG)ERROR_SUCCESS)
          << name;
      EXPECT_EQ(value, static_cast<DWORD>(p * 1000 + i));
    }
  }
  RegCloseKey(key);
}

TEST_F(Registry, ADatabaseTheAccountMayOnlyReadIsReadButNotWritten) {
  // A folder all may enter holding a machine database only its owner may
  // write; another account reads it and is refused every change.
  const std::string shared = FreshDir("shared");
  // With mode 0755, others may enter and read the folder but may not create files in it.
  chmod(shared.c_str(), 0755);
  OpenTestDirToOthers open;
  // The folder is switched again after SetUp; TearDown restores the saved one as usual.
  setenv("KIVO_REGISTRY_DIR", shared.c_str(), 1);
  ASSERT_EQ(RegSetValueA(HKEY_LOCAL_MACHINE, "K", REG_SZ, "owner's", 0), (LONG)ERROR_SUCCESS);
  // The owner creates the database first. After this chmod, only the owner may write to it.
  chmod((shared + "/machine.db").c_str(), 0644);
  const int rc = RunInChild([] {
    // The group is dropped before the user ID, because changing groups is no longer permitted once
    // the user ID has been given up. A child that cannot switch accounts returns 2.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "K", &key) != ERROR_SUCCESS) return 10;
    if (QueryText(key, "") != std::string("owner's\0", 8)) return 11;
    // Setting a value, creating a key and deleting a value must each fail with
    // ERROR_ACCESS_DENIED, not with some other error.
    if (RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2) !=
        ERROR_ACCESS_DENIED) {
      return 12;
    }
    if (RegSetValueA(HKEY_LOCAL_MACHINE, "New", REG_SZ, "n", 0) != ERROR_ACCESS_DENIED) return 13;
    if (RegDeleteValueA(key, "") != ERROR_ACCESS_DENIED) return 14;
    RegCloseKey(key);
    // The user root of this account cannot be made in the folder either.
    if (RegSetValueA(HKEY_CURRENT_USER, "U", REG_SZ, "u", 0) == ERROR_SUCCESS) return 15;
    // Whatever error the failed write gave, it must not have left a user database holding "U"
    // behind.
    if (RegOpenKeyA(HKEY_CURRENT_USER, "U", &key) != ERROR_FILE_NOT_FOUND) return 16;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Back in the owner's process, the value is unchanged and the refused "x" never arrived.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "K", &key), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key, ""), std::string("owner's\0", 8));
  EXPECT_EQ(QueryText(key, "x"), "<missing>");
  RegCloseKey(key);
}

TEST_F(Registry, FilesThatAreNoDatabaseAndLinksAreRefused) {
  // 4096 bytes of 'x' are not a database. Reading and writing both give ERROR_BADDB, and the file
  // must stay byte for byte the same afterwards.
  WriteFile(dir_ + "/user.db", std::string(4096, 'x'));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "K", &key), (LONG)ERROR_BADDB);
  EXPECT_EQ(RegSetValueA(HKEY_CURRENT_USER, "K", REG_SZ, "v", 0), (LONG)ERROR_BADDB);
  EXPECT_EQ(kivotest::ReadFile(dir_ + "/user.db"), std::string(4096, 'x'));

  const std::string target = dir_ + "/elsewhere";
  WriteFile(target, "");
  // machine.db is a link to an empty file. The write must fail, and the target must stay empty, so
  // the link is not followed.
  fs::create_symlink(target, dir_ + "/machine.db");
  EXPECT_NE(RegSetValueA(HKEY_LOCAL_MACHINE, "K", REG_SZ, "v", 0), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(fs::file_size(target), 0u);
}

// ---------------------------------------------------------------------------
// The system keys
// ---------------------------------------------------------------------------

const char kCpuinfo[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)   CPU @ 2.20GHz\n"
    "cpu MHz\t\t: 2200.000\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
    "processor\t: 2\nmodel name\t: Second Kind\n\n"
    "processor\t: 3\nvendor_id\t: none\n\n";

// Paths of the two read-only system keys. Lookups under them are matched without case, as the
// lower-case path in the next test shows.
const char kProcessor[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor";
const char kVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST_F(Registry, ProcessorKeysComeFromCpuinfo) {
  const std::string info = FreshDir() + "/cpuinfo";
  WriteFile(info, kCpuinfo);
  // The cpuinfo source is set and the os-release source is left null. Each "processor" entry in
  // kCpuinfo gives one key named by its number, so four blocks give "0" to "3".
  PlatformRegistrySetSystemSources(info.c_str(), nullptr);
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "hardware\\description\\system\\centralprocessor", &list),
            (LONG)ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(list), (std::vector<std::string>{"0", "1", "2", "3"}));
  HKEY cpu = nullptr;
  ASSERT_EQ(RegOpenKeyA(list, "2", &cpu), (LONG)ERROR_SUCCESS);
  DWORD type = 0;
  // Block 2 has "model name : Second Kind", which becomes ProcessorNameString: 11 characters plus
  // the NUL.
  EXPECT_EQ(QueryText(cpu, "ProcessorNameString", &type), std::string("Second Kind\0", 12));
  EXPECT_EQ(type, REG_SZ);
  RegCloseKey(cpu);
  // A processor without a model name has its key but not the value.
  ASSERT_EQ(RegOpenKeyA(list, "3", &cpu), (LONG)ERROR_SUCCESS);
  EXPECT_EQ(QueryText(cpu, "ProcessorNameString"), "<missing>");
  // Values of the system keys cannot be written, even where a value is missing.
  EXPECT_EQ(RegSetValueExA(cpu, "ProcessorNameString", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>("x"), 2),
            (LONG)ERROR_ACCESS_DENIED);
  RegCloseKey(cpu);
  // Only the listed numbers, spelled exactly as listed, are keys. "01" does not match "1", and "4"
  // is past the last processor.
  for (const char* missing : {"4", "01", "-1", "x"}) {
    EXPECT_EQ(RegOpenKeyA(list, missing, &cpu), (LONG)ERROR_FILE_NOT_FOUND) << missing;
  }
  // The processor list takes no new keys and loses none.
  EXPECT_EQ(RegCreateKeyExA(list, "9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &cpu, nullptr),
            (LONG)ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(list, "0"), (LONG)ERROR_ACCESS_DENIED);
  RegCloseKey(list);
  // Nothing of it went into a database.
  EXPECT_FALSE(fs::exists(dir_ + "/machine.db"));
}

TEST_F(Registry, ProcessorKeysOfThisMachine) {
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kProcessor, &list), (LONG)ERROR_SUCCESS);
  // With no source set, which TearDown guarantees, the number of processor keys equals the
  // processors online as reported by sysconf.
  EXPECT_EQ(SubKeys(list).size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  RegCloseKey(list);
}

TEST_F(Registry, VersionKeyComesFromOsReleaseAndUname) {
  const std::string release = FreshDir() + "/os-release";
  WriteFile(release,
            "NAME=\"Some OS\"\n# comment\nPRETTY_NAME=\"Some \\\"OS\\\" 12 ('x')\"\nID=some\n");
  // Only the os-release source is set. The file mixes a comment line, other fields, and a
  // PRETTY_NAME whose double quotes are escaped and which holds single quotes inside.
  PlatformRegistrySetSystemSources(nullptr, release.c_str());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kVersion, &key), (LONG)ERROR_SUCCESS);
  // The outer quotes are removed and each \" is unescaped. Some "OS" 12 ('x') is 18 characters,
  // plus the NUL.
  EXPECT_EQ(QueryText(key, "ProductName"), std::string("Some \"OS\" 12 ('x')\0", 19));
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // CSDVersion, here looked up in lower case, is "Linux " followed by the kernel release from
  // uname.
  EXPECT_EQ(QueryText(key, "csdversion"), std::string("Linux ") + u.release + std::string(1, '\0'));
  EXPECT_EQ(RegDeleteValueA(key, "ProductName"), (LONG)ERROR_ACCESS_DENIED);

  // The file is rewritten while the key stays open, and the next query sees the new content. The
  // values are therefore read when queried, not when the key is opened. Single quotes are removed
  // like double ones.
  WriteFile(release, "PRETTY_NAME='Single quoted'\n");
  EXPECT_EQ(QueryText(key, "ProductName"), std::string("Single quoted\0", 14));
  // The format's own default when the file does not name itself.
  WriteFile(release, "ID=none\n");
  EXPECT_EQ(QueryText(key, "ProductName"), std::string("Linux\0", 6));
  // No file: no name.
  fs::remove(release);
  EXPECT_EQ(QueryText(key, "ProductName"), "<missing>");
  RegCloseKey(key);
}

}  // namespace
