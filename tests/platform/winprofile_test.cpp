// The private-profile functions: the platform's reading rules, the exact text
// our writer leaves, struct blocks, and the lock file that lets many
// processes share one profile (replace by rename, in-place rewrite, and the
// lock on the profile itself where no lock file can be made).
#include "winprofile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "winerror.h"

using kivotest::FreshDir;
using kivotest::ListDir;
using kivotest::ReadFile;
using kivotest::RunInChild;
using kivotest::WriteFile;

namespace {

// The account and group id that the tests both hand files to with chown and switch to with
// setresuid and setresgid.
constexpr uid_t kNobody = 65534;

std::string Get(const std::string& file, const char* section, const char* key, DWORD size = 260,
                DWORD* result = nullptr, DWORD* error = nullptr) {
  // The buffer is one byte larger than size and filled with X, and the result is read up to the
  // first NUL, so the function must end what it writes with a NUL. The default is always "dflt".
  std::vector<char> buf(size + 1, 'X');
  DWORD n = GetPrivateProfileStringA(section, key, "dflt", buf.data(), size, file.c_str());
  if (result) *result = n;
  if (error) *error = GetLastError();
  return std::string(buf.data());
}

struct stat StatOf(const std::string& path) {
  // lstat describes a link itself rather than its target, which ALinkedProfileStaysALink relies
  // on. A failed call is recorded as a test failure, and the zeroed struct is returned.
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st;
}

// Runs body as the unprivileged account; the test's folder is opened for
// traversal so that account can reach the fixture.
int RunAsNobody(const std::function<int()>& body) {
  // 0711 lets the other account pass through the test folder without listing or writing it.
  // RunAsNobody returns 90 when the drop fails.
  chmod(kivotest::TestDir().c_str(), 0711);
  return RunInChild([&] {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 90;
    return body();
  });
}

// The sample mixes CRLF and LF line ends, padding around names and values, quoted and half-quoted
// values, a line without '=', a commented key, and a key repeated in another case. It also has a
// padded section header with words after it, and a second main section later in the file.
const char kSample[] =
    "; the installation's settings\r\n"
    "[Main]\r\n"
    "  BaseDir =  /srv/kivo/  \r\n"
    "quoted=\"  padded  \"\r\n"
    "single='x'\r\n"
    "unbalanced=\"abc'\r\n"
    "lonequote=\"\r\n"
    "empty=\r\n"
    "equals=a=b\r\n"
    "no equals sign here\r\n"
    "; commented=1\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    "[ tts ] trailing words\n"
    "dll=/opt/speech.so\n"
    "[main]\n"
    "later=found\n"
    "dup=third\n";

// Section and key names match regardless of case and of spaces around them. A value loses its
// outer spaces and then one matching pair of quotes; an unmatched quote stays. The first of
// repeated keys wins, and a key in a later block of the same section is still found.
TEST(WinProfileRead, FollowsThePlatformRules) {
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file, kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
    DWORD error;
  } cases[] = {
      {"main", "basedir", "/srv/kivo/", ERROR_SUCCESS},
      {"MAIN", "BASEDIR", "/srv/kivo/", ERROR_SUCCESS},
      {"main", "quoted", "  padded  ", ERROR_SUCCESS},
      {"main", "single", "x", ERROR_SUCCESS},
      {"main", "unbalanced", "\"abc'", ERROR_SUCCESS},
      {"main", "lonequote", "\"", ERROR_SUCCESS},
      {"main", "empty", "", ERROR_SUCCESS},
      {"main", "equals", "a=b", ERROR_SUCCESS},
      {"main", "no equals sign here", "dflt", ERROR_FILE_NOT_FOUND},
      {"main", "commented", "dflt", ERROR_FILE_NOT_FOUND},
      {"main", "; commented", "dflt", ERROR_FILE_NOT_FOUND},
      {"main", "dup", "first", ERROR_SUCCESS},
      {"main", "later", "found", ERROR_SUCCESS},
      {"tts", "dll", "/opt/speech.so", ERROR_SUCCESS},
      {" tts ", " dll ", "/opt/speech.so", ERROR_SUCCESS},
      {"tts", "basedir", "dflt", ERROR_FILE_NOT_FOUND},
      {"nosuch", "dll", "dflt", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    DWORD result = 0, error = 0;
    std::string got = Get(file, c.section, c.key, 260, &result, &error);
    EXPECT_EQ(c.expected, got) << c.section << "." << c.key;
    // The return is the length of the text copied, 4 for "dflt". The last error tells a found key
    // from one that fell back to the default.
    EXPECT_EQ(strlen(c.expected), result) << c.section << "." << c.key;
    EXPECT_EQ(c.error, error) << c.section << "." << c.key;
  }
  DWORD error = 0;
  // A missing file also yields the default, with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ("dflt", Get(file + ".missing", "main", "basedir", 260, nullptr, &error));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
}

TEST(WinProfileRead, TellsACutValueFromOneThatFits) {
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file, "[main]\r\nlong=abcdef\r\nexact=abc\r\n");
  DWORD result = 0, error = 0;
  // With size 4, three characters fit before the NUL. abcdef is cut to abc with ERROR_MORE_DATA,
  // while exact, also abc, fits and gives ERROR_SUCCESS. Size 1 leaves room only for the NUL.
  EXPECT_EQ("abc", Get(file, "main", "long", 4, &result, &error));
  EXPECT_EQ(3u, result);
  EXPECT_EQ(ERROR_MORE_DATA, error);
  EXPECT_EQ("abc", Get(file, "main", "exact", 4, &result, &error));
  EXPECT_EQ(3u, result);
  EXPECT_EQ(ERROR_SUCCESS, error);
  EXPECT_EQ("", Get(file, "main", "long", 1, &result, &error));
  EXPECT_EQ(0u, result);
  EXPECT_EQ(ERROR_MORE_DATA, error);
  // The default is cut the same way.
  EXPECT_EQ("df", Get(file, "main", "missing", 3, &result, &error));
  EXPECT_EQ(ERROR_MORE_DATA, error);
}

TEST(WinProfileRead, ListsTheKeysOfASection) {
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file, kSample);
  char buf[128];
  memset(buf, 'X', sizeof(buf));
  // A null key lists each key of every main block in file order, each followed by its NUL, and the
  // list is closed by one more NUL. Keys that differ only in case appear once, under their first
  // spelling. The commented line and the line without '=' are left out.
  DWORD n = GetPrivateProfileStringA("main", nullptr, "", buf, sizeof(buf), file.c_str());
  const char expected[] = "BaseDir\0quoted\0single\0unbalanced\0lonequote\0empty\0equals\0dup\0later\0";
  ASSERT_EQ(sizeof(expected) - 1, n);  // every name with its NUL, duplicates once
  EXPECT_EQ(0, memcmp(buf, expected, sizeof(expected)));

  memset(buf, 'X', sizeof(buf));
  // In 12 bytes, BaseDir with its NUL takes 8 and qu takes 2, then the cut name's NUL and the
  // closing NUL fill the rest. The return of 10 counts the bytes before those two NULs, and byte
  // 12 stays untouched.
  n = GetPrivateProfileStringA("main", nullptr, "", buf, 12, file.c_str());
  EXPECT_EQ(10u, n);
  EXPECT_EQ(0, memcmp(buf, "BaseDir\0qu\0\0", 12));
  EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
  EXPECT_EQ('X', buf[12]);

  memset(buf, 'X', sizeof(buf));
  // A missing section lists nothing: the return is 0 and the buffer starts with two NULs.
  n = GetPrivateProfileStringA("nosuch", nullptr, "", buf, sizeof(buf), file.c_str());
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, memcmp(buf, "\0\0", 2));
}

// Writes produce CRLF lines, and a new section starts behind a blank line. A value changed through
// other cases keeps the stored spelling. A value with outer spaces is quoted, and a null value
// removes the key's line while its section header stays.
TEST(WinProfileWrite, LeavesExactlyTheExpectedText) {
  std::string file = FreshDir() + "/kivo.kxp";
  struct Step {
    const char* section;
    const char* key;
    const char* value;
    const char* content;
  } steps[] = {
      {"main", "printmode", "", "[main]\r\nprintmode=\r\n"},
      {"main", "basedir", "/srv/kivo/", "[main]\r\nprintmode=\r\nbasedir=/srv/kivo/\r\n"},
      {"tts", "dll", "speech.so", "[main]\r\nprintmode=\r\nbasedir=/srv/kivo/\r\n\r\n[tts]\r\ndll=speech.so\r\n"},
      {"MAIN", "PrintMode", "1", "[main]\r\nprintmode=1\r\nbasedir=/srv/kivo/\r\n\r\n[tts]\r\ndll=speech.so\r\n"},
      {"main", "name", "  x ",
       "[main]\r\nprintmode=1\r\nbasedir=/srv/kivo/\r\nname=\"  x \"\r\n\r\n[tts]\r\ndll=speech.so\r\n"},
      {"main", "basedir", nullptr, "[main]\r\nprintmode=1\r\nname=\"  x \"\r\n\r\n[tts]\r\ndll=speech.so\r\n"},
      {"tts", "dll", nullptr, "[main]\r\nprintmode=1\r\nname=\"  x \"\r\n\r\n[tts]\r\n"},
      {"tts", "pcm_record", "rec", "[main]\r\nprintmode=1\r\nname=\"  x \"\r\n\r\n[tts]\r\npcm_record=rec\r\n"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(WritePrivateProfileStringA(s.section, s.key, s.value, file.c_str())) << s.key;
    EXPECT_EQ(s.content, ReadFile(file)) << s.key;
  }
}

// Lines the writer doesn't own, such as comments, blank lines and the repeated main header, keep
// their place but get CRLF ends. A changed key is rewritten trimmed under its stored spelling, in
// whichever block holds it. A new key goes behind the last key of the first main block.
TEST(WinProfileWrite, KeepsForeignLinesAndPutsNewKeysBehindTheLastKey) {
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file,
            "; settings\n"
            "[main]\n"
            "  BaseDir = /srv/ \n"
            "\n"
            "; speech\n"
            "[tts]\n"
            "[main]\n"
            "second=2\n");
  ASSERT_TRUE(WritePrivateProfileStringA("main", "new", "v", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("main", "basedir", "/opt/", file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("main", "second", "3", file.c_str()));
  EXPECT_EQ(
      "; settings\r\n"
      "[main]\r\n"
      "BaseDir=/opt/\r\n"
      "new=v\r\n"
      "\r\n"
      "; speech\r\n"
      "[tts]\r\n"
      "[main]\r\n"
      "second=3\r\n",
      ReadFile(file));
}

// Every value reads back unchanged, including outer blanks, quotes, a lone quote, text that looks
// like a comment or a section header, and non-ASCII bytes.
TEST(WinProfileWrite, ValuesReadBackAsTheyWereWritten) {
  std::string file = FreshDir() + "/kivo.kxp";
  const char* values[] = {"", "plain", "  padded  ", "\ttab", "\"quoted\"", "'single'", "\"", "a=b",
                          "; not a comment", "[not a section]", "trailing ", "x\xFCy"};
  int i = 0;
  for (const char* v : values) {
    std::string key = "k" + std::to_string(i++);
    ASSERT_TRUE(WritePrivateProfileStringA("main", key.c_str(), v, file.c_str())) << v;
  }
  i = 0;
  for (const char* v : values) {
    std::string key = "k" + std::to_string(i++);
    EXPECT_EQ(v, Get(file, "main", key.c_str())) << key;
  }
}

// Refused are a value with a line break, and a key that contains '=', starts with '[' or ';', or
// is only blanks. So are a section with ']' or a line break, and a null section or key. Nothing is
// created, not even a lock file.
TEST(WinProfileWrite, RefusesWhatWouldBreakTheFile) {
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"main", "k", "two\r\nlines"}, {"main", "k", "a\nb"},   {"main", "a=b", "v"},
      {"main", "[x", "v"},           {"main", ";x", "v"},     {"main", "  ", "v"},
      {"ma]in", "k", "v"},           {"ma\nin", "k", "v"},    {nullptr, "k", "v"},
      {"main", nullptr, "v"},
  };
  for (const Case& c : cases) {
    // The last error is cleared first, so the check sees the value this call set.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, file.c_str()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_EQ(std::vector<std::string>{}, ListDir(dir));
}

// A value equal to the stored one changes nothing, even when the stored line is padded and quoted
// or found through another case. Deleting an absent key changes nothing either: inode and text
// stay the same, though a lock file still appears beside the profile.
TEST(WinProfileWrite, AnUnchangedValueLeavesTheFileAlone) {
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  const char content[] = "[main]\nquoted = \"  padded  \" \nplain=1\n";
  WriteFile(file, content);
  struct stat before = StatOf(file);
  EXPECT_TRUE(WritePrivateProfileStringA("main", "quoted", "  padded  ", file.c_str()));
  EXPECT_TRUE(WritePrivateProfileStringA("MAIN", "plain", "1", file.c_str()));
  EXPECT_TRUE(WritePrivateProfileStringA("main", "absent", nullptr, file.c_str()));
  struct stat after = StatOf(file);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(content, ReadFile(file));
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp", "kivo.kxp.lock"}), ListDir(dir));
}

TEST(WinProfileWrite, DeletingAKeyRemovesOnlyTheLineAReadFinds) {
  // A repeated key and a repeated section: each deletion takes the line
  // whose value a read gave, and the next read finds the next one.
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file, "[main]\r\na=\r\nA=keepme\r\n[other]\r\na=elsewhere\r\n"
                  "[Main]\r\na=alsokeep\r\nb=1\r\n");
  struct Step {
    const char* readBefore;
    const char* content;
  } steps[] = {
      {"", "[main]\r\nA=keepme\r\n[other]\r\na=elsewhere\r\n[Main]\r\na=alsokeep\r\nb=1\r\n"},
      {"keepme", "[main]\r\n[other]\r\na=elsewhere\r\n[Main]\r\na=alsokeep\r\nb=1\r\n"},
      {"alsokeep", "[main]\r\n[other]\r\na=elsewhere\r\n[Main]\r\nb=1\r\n"},
  };
  // Each round reads main.a, deletes it through MAIN and checks the file. First the empty a= goes,
  // then A=keepme, then the a of the later Main block. [other] is never touched, and the emptied
  // main header stays.
  for (const Step& s : steps) {
    EXPECT_EQ(s.readBefore, Get(file, "main", "a"));
    ASSERT_TRUE(WritePrivateProfileStringA("MAIN", "a", nullptr, file.c_str()));
    EXPECT_EQ(s.content, ReadFile(file)) << "after deleting " << s.readBefore;
  }
  EXPECT_EQ("dflt", Get(file, "main", "a"));
  EXPECT_EQ("elsewhere", Get(file, "other", "a"));
}

TEST(WinProfileFile, AUtf8ByteOrderMarkIsSkippedOnReadingAndKeptOnWriting) {
  // The three bytes of the UTF-8 byte order mark.
  const std::string mark = "\xEF\xBB\xBF";
  std::string file = FreshDir() + "/kivo.kxp";
  WriteFile(file, mark + "[main]\r\nprintmode=1\r\nname=M\xC3\xBCnchen\r\n");
  EXPECT_EQ("1", Get(file, "main", "printmode"));
  // Values are bytes: UTF-8 in the file is handed out as it is.
  EXPECT_EQ("M\xC3\xBCnchen", Get(file, "main", "name"));
  char list[64];
  // printmode with its NUL is 10 bytes and name with its NUL 5, 15 in all. The memcmp also covers
  // the closing NUL.
  DWORD n = GetPrivateProfileStringA("main", nullptr, "", list, sizeof(list), file.c_str());
  ASSERT_EQ(15u, n);
  EXPECT_EQ(0, memcmp(list, "printmode\0name\0", 16));

  // Written back into the first section, behind the mark that stays.
  struct Step {
    const char* key;
    const char* value;
    std::string content;
  } steps[] = {
      {"printmode", "2", mark + "[main]\r\nprintmode=2\r\nname=M\xC3\xBCnchen\r\n"},
      {"basedir", "", mark + "[main]\r\nprintmode=2\r\nname=M\xC3\xBCnchen\r\nbasedir=\r\n"},
      {"name", nullptr, mark + "[main]\r\nprintmode=2\r\nbasedir=\r\n"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(WritePrivateProfileStringA("main", s.key, s.value, file.c_str())) << s.key;
    EXPECT_EQ(s.content, ReadFile(file)) << s.key;
  }

  // A file holding the mark alone gets its first section behind it.
  WriteFile(file, mark);
  ASSERT_TRUE(WritePrivateProfileStringA("main", "printmode", "", file.c_str()));
  EXPECT_EQ(mark + "[main]\r\nprintmode=\r\n", ReadFile(file));
}

TEST(WinProfileStruct, StoresHexDigitsWithAChecksum) {
  std::string file = FreshDir() + "/kivo.kxp";
  const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The stored text is two hex digits per byte in uppercase, followed by the low byte of the sum
  // of all bytes.
  ASSERT_TRUE(WritePrivateProfileStructA("main", "block", data, sizeof(data), file.c_str()));
  // 0xDE + 0xAD + 0xBE + 0xEF = 0x338, checksum 0x38.
  EXPECT_EQ("[main]\r\nblock=DEADBEEF38\r\n", ReadFile(file));
  uint8_t back[4] = {};
  ASSERT_TRUE(GetPrivateProfileStructA("main", "block", back, sizeof(back), file.c_str()));
  EXPECT_EQ(0, memcmp(data, back, sizeof(data)));

  struct Case {
    const char* stored;
    UINT size;
    bool ok;
  } cases[] = {
      {"deadbeef38", 4, true},   {"DEADBEEF38", 3, false}, {"DEADBEEF38", 5, false},
      {"DEADBEEF39", 4, false},  {"DEADBEGF38", 4, false}, {"", 4, false},
      {"00", 0, true},
  };
  for (const Case& c : cases) {
    // The text is stored through the string writer, so the struct reader sees exactly these
    // digits.
    ASSERT_TRUE(WritePrivateProfileStringA("main", "raw", c.stored, file.c_str()));
    uint8_t out[8];
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(c.ok, GetPrivateProfileStructA("main", "raw", out, c.size, file.c_str()) != 0) << c.stored;
    if (!c.ok) {
      EXPECT_EQ(ERROR_INVALID_DATA, GetLastError()) << c.stored;
      // The 0x55 fill shows that a failed read writes nothing into the buffer.
      EXPECT_EQ(0x55, out[0]) << c.stored;
    }
  }
  uint8_t out[4];
  // A missing key gives ERROR_FILE_NOT_FOUND, which is distinct from the ERROR_INVALID_DATA of bad
  // content.
  EXPECT_FALSE(GetPrivateProfileStructA("main", "missing", out, sizeof(out), file.c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// As root, the writer replaces the profile by renaming a new file over it, so the inode changes.
// The new file gets the old owner, group and mode 0640. The lock file stays beside it with mode
// 0664.
TEST(WinProfileFile, ReplacesByRenameKeepingOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another account";
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  WriteFile(file, "[main]\r\na=1\r\n");
  ASSERT_EQ(0, chown(file.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  struct stat before = StatOf(file);
  ASSERT_TRUE(WritePrivateProfileStringA("main", "b", "2", file.c_str()));
  struct stat after = StatOf(file);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(kNobody, after.st_uid);
  EXPECT_EQ(kNobody, after.st_gid);
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_EQ("[main]\r\na=1\r\nb=2\r\n", ReadFile(file));
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp", "kivo.kxp.lock"}), ListDir(dir));
  EXPECT_EQ(0664u, StatOf(file + ".lock").st_mode & 07777);
}

TEST(WinProfileFile, RewritesInPlaceWhenTheOwnerCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  std::string dir = FreshDir();
  // The folder is open to everyone, so the other account can make the lock file. That account
  // can't hand a new file to root, though, so the 0666 profile is rewritten in place, keeping its
  // inode and owner 0.
  ASSERT_EQ(0, chmod(dir.c_str(), 0777));
  std::string file = dir + "/kivo.kxp";
  WriteFile(file, "[main]\r\na=1\r\nlonger=value that goes away\r\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0666));
  struct stat before = StatOf(file);
  EXPECT_EQ(0, RunAsNobody([&] {
              // The long line is deleted first, so the final text is shorter than the original and
              // must carry no tail of it.
              if (!WritePrivateProfileStringA("main", "longer", nullptr, file.c_str())) return 1;
              return WritePrivateProfileStringA("main", "b", "2", file.c_str()) ? 0 : 2;
            }));
  struct stat after = StatOf(file);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(0u, after.st_uid);
  EXPECT_EQ("[main]\r\na=1\r\nb=2\r\n", ReadFile(file));
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp", "kivo.kxp.lock"}), ListDir(dir));
}

TEST(WinProfileFile, LocksTheProfileItselfWhereNoLockFileCanBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  // This folder stays closed to the other account, so no lock file can be made there. The write
  // still succeeds by locking the world-writable profile itself, and the folder ends up holding
  // only the profile.
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  WriteFile(file, "[main]\r\na=1\r\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0666));
  EXPECT_EQ(0, RunAsNobody([&] {
              if (!WritePrivateProfileStringA("main", "b", "2", file.c_str())) return 1;
              // A new profile cannot be made in a folder we may not write.
              std::string other = dir + "/other.kxp";
              if (WritePrivateProfileStringA("main", "b", "2", other.c_str())) return 2;
              return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
            }));
  EXPECT_EQ("[main]\r\na=1\r\nb=2\r\n", ReadFile(file));
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp"}), ListDir(dir));
}

TEST(WinProfileFile, ALinkedProfileStaysALink) {
  std::string dir = FreshDir();
  std::string target = dir + "/real.kxp";
  std::string link = dir + "/kivo.kxp";
  WriteFile(target, "[main]\r\na=1\r\n");
  // The write goes through the relative link to real.kxp. The link stays a link, checked with
  // lstat through StatOf, rather than being replaced by a regular file.
  ASSERT_EQ(0, symlink("real.kxp", link.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("main", "b", "2", link.c_str()));
  EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
  EXPECT_EQ("[main]\r\na=1\r\nb=2\r\n", ReadFile(target));
}

TEST(WinProfileFile, NoProfileWhereAFolderOrNothingIs) {
  std::string dir = FreshDir();
  std::string folder = dir + "/kivo.kxp";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  // A folder under the profile's name reads as the default and can't be written. A profile in a
  // missing folder fails with ERROR_PATH_NOT_FOUND. The listing shows that a lock file was still
  // left beside the folder.
  EXPECT_EQ("dflt", Get(folder, "main", "a"));
  EXPECT_FALSE(WritePrivateProfileStringA("main", "a", "1", folder.c_str()));
  std::string nowhere = dir + "/missing/kivo.kxp";
  EXPECT_FALSE(WritePrivateProfileStringA("main", "a", "1", nowhere.c_str()));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp", "kivo.kxp.lock"}), ListDir(dir));
}

// Writers in several processes each add their own keys while a reader keeps
// reading: no key may get lost and no read may see part of a file.
void WriteConcurrently(const std::string& file, int writers, int keysEach,
                       const std::function<int(const std::function<int()>&)>& run) {
  std::vector<pid_t> pids;
  // Each writer and the reader is a forked process whose exit status is run(body), so a caller can
  // drop ids before body runs. _exit skips atexit handlers in the child. Status 1 means a write
  // failed, 4 that a read missed zz.last, and 90 comes from callers that can't drop their ids.
  auto start = [&](const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(run(body));
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  };
  for (int w = 0; w < writers; w++) {
    start([=] {
      for (int k = 0; k < keysEach; k++) {
        std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
        // Odd k go to main and even k to extra, so every writer changes two sections.
        std::string section = k % 2 ? "main" : "extra";
        if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), key.c_str(), file.c_str())) return 1;
      }
      return 0;
    });
  }
  // zz.last is in the file before any writer starts and no writer touches it. A read that misses
  // it therefore saw a partial file.
  start([=] {
    for (int i = 0; i < 200; i++) {
      char buf[32];
      GetPrivateProfileStringA("zz", "last", "", buf, sizeof(buf), file.c_str());
      if (strcmp(buf, "present") != 0) return 4;
    }
    return 0;
  });
  // Every child is reaped and must have exited normally with 0.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Every writer's keys must be present, each holding its own name: 8 writers with 12 keys each
  // makes 96.
  for (int w = 0; w < writers; w++) {
    for (int k = 0; k < keysEach; k++) {
      std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
      EXPECT_EQ(key, Get(file, k % 2 ? "main" : "extra", key.c_str()));
    }
  }
  EXPECT_EQ("present", Get(file, "zz", "last"));
}

TEST(WinProfileFile, ConcurrentWritersByRenameLoseNothing) {
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  WriteFile(file, "[extra]\r\n[main]\r\n[zz]\r\nlast=present\r\n");
  // The test user can create the lock file, so writers replace the profile by rename. Only the
  // profile and its lock file remain afterwards.
  WriteConcurrently(file, 8, 12, [](const std::function<int()>& body) { return body(); });
  EXPECT_EQ((std::vector<std::string>{"kivo.kxp", "kivo.kxp.lock"}), ListDir(dir));
}

TEST(WinProfileFile, ConcurrentWritersInPlaceLoseNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  std::string dir = FreshDir();
  std::string file = dir + "/kivo.kxp";
  WriteFile(file, "[extra]\r\n[main]\r\n[zz]\r\nlast=present\r\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0666));
  // 0711 lets the other account reach the profile, while the folder stays unwritable to it.
  chmod(kivotest::TestDir().c_str(), 0711);
  ino_t inode = StatOf(file).st_ino;
  // Nobody may write the folder: no lock file, every writer locks the profile.
  WriteConcurrently(file, 8, 12, [](const std::function<int()>& body) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) return 90;
    return body();
  });
  // An unchanged inode shows that every write was made in place.
  EXPECT_EQ(inode, StatOf(file).st_ino);
}

}  // namespace

namespace {

TEST(WinProfilePath, FullPathsAreResolvedByTheirText) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  std::string here = cwd;
  // Relative names are joined to the current folder. At the root, here becomes empty so the join
  // doesn't produce two leading slashes.
  if (here == "/") here = "";
  struct Case {
    const char* name;
    std::string full;
    const char* filePart;  // NULL when the path ends in '/'
  } cases[] = {
      {"spool\\fax.in", here + "/spool/fax.in", "fax.in"},
      {"a/./b/../c", here + "/a/c", "c"},
      {"/srv//kivo/../x", "/srv/x", "x"},
      {"/../..", "/", nullptr},
      {"/srv/kivo/", "/srv/kivo/", nullptr},
      {"\\srv\\x", "/srv/x", "x"},
  };
  // Backslashes count as slashes, and . and .. are resolved in the text alone, with .. stopping at
  // the root. A trailing slash is kept, and then no file part is returned.
  for (const Case& c : cases) {
    char buf[512];
    // part starts as a non-null dummy, so a function that left it alone would fail both the string
    // check and the null check.
    char* part = reinterpret_cast<char*>(1);
    DWORD n = GetFullPathNameA(c.name, sizeof(buf), buf, &part);
    EXPECT_EQ(c.full, buf) << c.name;
    EXPECT_EQ(c.full.size(), n) << c.name;
    if (c.filePart) {
      EXPECT_STREQ(c.filePart, part) << c.name;
    } else {
      EXPECT_EQ(nullptr, part) << c.name;
    }
  }
  // Too small a buffer: the size needed, NUL included, and nothing written.
  char small[6];
  memset(small, 'X', sizeof(small));
  // /srv/x/y is 8 characters. The return of 9 adds the NUL, more than the 6 bytes given.
  EXPECT_EQ(9u, GetFullPathNameA("/srv/x/y", sizeof(small), small, nullptr));
  EXPECT_EQ('X', small[0]);
  // An empty name gives 0.
  EXPECT_EQ(0u, GetFullPathNameA("", sizeof(small), small, nullptr));

  // Only a leading slash makes a path absolute. A drive letter such as C: doesn't, and the empty
  // path counts as relative.
  EXPECT_FALSE(PathIsRelativeA("/srv/kivo"));
  EXPECT_TRUE(PathIsRelativeA("spool/fax.in"));
  EXPECT_TRUE(PathIsRelativeA("C:/data/x"));
  EXPECT_TRUE(PathIsRelativeA(""));
}

}  // namespace
