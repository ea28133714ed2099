// The configuration profile, driven the way the programs use it: a copy of a
// helper program in a folder tree of the test's own runs the profile
// operations, so the search starts from that copy's folder. Checked are the
// search order, the exact file text every reader leaves, the value
// conversions, secrets, paths, and many processes writing back at once.
#include "profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cipher.h"
#include "ciphervalues.h"
#include "testsupport.h"

using kivotest::FreshDir;
using kivotest::ReadFile;
using kivotest::WriteFile;

namespace {

// Installation values of the cipher for this test program and every helper
// it starts.
std::string CipherValuesText() {
  // The arguments are constants, so this test program and every helper it starts get the same
  // installation values, which lets SecretBlockText predict the exact text a helper stores for a
  // secret.
  return ciphertest::ValuesText("00112233445566778899AABBCCDDEEFF", "5A5A0F0F C3C33C3C", 0x2545F491u);
}
// Registered during static initialisation so that googletest, which takes ownership of the
// environment, sets the values up before the first test runs; the pointer itself is never used.
testing::Environment* const g_installed =
    testing::AddGlobalTestEnvironment(new ciphertest::Installed(CipherValuesText()));

// A program folder three levels down in a fresh folder, with its own
// all-users and temporary folders.
struct Tree {
  std::string root;    // grandparent of the program's folder
  std::string parent;  // parent of the program's folder
  std::string bin;     // the program's folder
  std::string helper;  // the program
  std::string common;  // KIVO_COMMON_APPDATA
  std::string tmp;     // TMPDIR
  // The program's own folder is the first place the search tries, so a file here wins over every
  // other place.
  std::string profile() const { return bin + "/kivo.kxp"; }
};

// Builds root/app/bin with the helper copied into bin. A search that starts at bin then sees bin,
// app (named bin/..), root (named bin/../..), common/KIVOBOX and tmp, which is the order the first
// locate test checks.
Tree MakeTree() {
  Tree t;
  t.root = FreshDir();
  t.parent = t.root + "/app";
  t.bin = t.parent + "/bin";
  t.common = t.root + "/common";
  t.tmp = t.root + "/tmp";
  std::filesystem::create_directories(t.bin);
  std::filesystem::create_directories(t.common);
  std::filesystem::create_directories(t.tmp);
  chmod(t.tmp.c_str(), 0700);
  // The helper must run from its copy in bin, because the search starts from the folder of the
  // running program and not from the test binary's folder.
  t.helper = kivotest::CopyInto(kivotest::TestBinDir() + "/profile_ops_helper", t.bin);
  return t;
}

// The test's environment with the tree's folders and the extra NAME=VALUE
// entries in place of the ones of the same name.
std::vector<std::string> EnvOf(const Tree& t, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> replace = {"KIVO_COMMON_APPDATA=" + t.common, "TMPDIR=" + t.tmp};
  replace.insert(replace.end(), extra.begin(), extra.end());
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment()) {
    // The name keeps its '=', so "TMP=" never matches "TMPDIR=..."; rfind(name, 0) == 0 is a
    // starts-with test. An entry without '=' gives npos + 1 == 0, an empty name that matches every
    // replacement, so such entries are dropped.
    std::string name = e.substr(0, e.find('=') + 1);
    bool replaced = std::any_of(replace.begin(), replace.end(),
                                [&](const std::string& r) { return r.rfind(name, 0) == 0; });
    if (!replaced) env.push_back(e);
  }
  // The replacements are appended after the kept entries, so each tree folder appears once with
  // the tree's value.
  env.insert(env.end(), replace.begin(), replace.end());
  return env;
}

// getline strips only '\n', so each profile line keeps its trailing '\r'; the concurrency test
// relies on this to find lines that lack CR. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Runs the helper with the operations and returns its lines.
std::vector<std::string> RunOps(const Tree& t, const std::vector<std::string>& ops,
                             const std::vector<std::string>& extraEnv = {}, const std::string& workDir = "") {
  // A nonzero exit fails the test and shows stderr. The helper exits with 2 for bad arguments, 3
  // when a read overran its buffer, and 4 or 5 when write-back fails. The lines printed before
  // that are still returned.
  kivotest::ProgramResult r = kivotest::RunProgram(t.helper, ops, EnvOf(t, extraEnv), "", 60, workDir);
  EXPECT_EQ(0, r.exitCode) << r.err;
  return Lines(r.out);
}

// Expects exactly one printed line; on none it returns "" so the caller's comparison fails instead
// of indexing an empty vector.
std::string RunOne(const Tree& t, const std::vector<std::string>& ops,
                   const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> lines = RunOps(t, ops, extraEnv);
  EXPECT_EQ(1u, lines.size());
  return lines.empty() ? "" : lines[0];
}

// Joins every file in the log folder in listing order; the tests only search for substrings, so
// that order does not matter.
std::string LogOf(const Tree& t) {
  std::string folder = t.common + "/KIVOBOX/log";
  std::string text;
  for (const std::string& name : kivotest::ListDir(folder)) text += ReadFile(folder + "/" + name);
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The key the text log reads at a process's first line (its rotation limit):
// the profile of a process that logged lists it as well.
const std::string kLogKey = "maxlogfilesize=\r\n";

// The stored form of a secret under the installed values.
std::string SecretBlockText(const char* secret) {
  // Zero-filled first, so the bytes after the secret's characters are zero, matching a stored
  // block that holds a short secret.
  uint8_t block[PROFILE_SECRET_SIZE] = {};
  memcpy(block, secret, strlen(secret));
  // Without installation values there is no settings key to encipher with, and the
  // installation-values test shows that secrets are then neither read nor written.
  EXPECT_EQ(1, CipherInstallationPresent());
  CipherCrypt(CipherSettingsKey(), CIPHER_KEY_SIZE, block, sizeof(block), 0);
  std::string hex;
  char two[3];
  // The last two hex digits are the byte sum modulo 256 of the block. It is the same form
  // write-struct uses: 01 02 FF sums to 0x102, so "0102FF" is stored as "0102FF02".
  uint8_t sum = 0;
  for (uint8_t b : block) {
    snprintf(two, sizeof(two), "%02X", b);
    hex += two;
    sum = static_cast<uint8_t>(sum + b);
  }
  snprintf(two, sizeof(two), "%02X", sum);
  return hex + two;
}

// ---------------------------------------------------------------------------
// Where the profile is
// ---------------------------------------------------------------------------

TEST(ProfileLocate, TakesTheFirstPlaceThatHoldsTheFile) {
  Tree t = MakeTree();
  // The fourth place is inside common/KIVOBOX, so that folder must exist before its file can be
  // written.
  std::string data = t.common + "/KIVOBOX";
  std::filesystem::create_directories(data);
  struct Place {
    std::string file;
    std::string path;  // as the profile names it
  } places[] = {
      {t.bin + "/kivo.kxp", t.bin + "/kivo.kxp"},
      {t.parent + "/kivo.kxp", t.bin + "/../kivo.kxp"},
      {t.root + "/kivo.kxp", t.bin + "/../../kivo.kxp"},
      {data + "/kivo.kxp", data + "/kivo.kxp"},
      {t.tmp + "/kivo.kxp", t.tmp + "/kivo.kxp"},
  };
  // Every place holds a file at first. The loop removes each one after checking it, so the next
  // pass finds the next place in the order.
  for (const Place& p : places) WriteFile(p.file, "[main]\r\nwhere=" + p.file + "\r\n");
  for (const Place& p : places) {
    // "locate" runs after the profile is already in use. It prints 1 although other.kxp exists
    // nowhere, and the final "path" shows that the search result was kept.
    std::vector<std::string> out = RunOps(t, {"path", "string", "-", "where", "260", "locate", "other.kxp", "path"});
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ(p.path, out[0]);
    EXPECT_EQ(p.file, out[1]);
    EXPECT_EQ("1", out[2]);
    EXPECT_EQ(p.path, out[3]);  // a later name changes nothing
    std::filesystem::remove(p.file);
  }
}

// With no file anywhere, the search falls back to the temporary folder. Reading a missing key
// gives 0 and writes the key back empty under [main], which creates the file. Section "-" is NULL,
// which reads [main].
TEST(ProfileLocate, WithoutAProfileTheFirstReadMakesOneInTheTemporaryFolder) {
  Tree t = MakeTree();
  std::vector<std::string> out = RunOps(t, {"path", "int", "-", "printmode"});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(t.tmp + "/kivo.kxp", out[0]);
  EXPECT_EQ("0", out[1]);
  EXPECT_EQ("[main]\r\nprintmode=\r\n", ReadFile(t.tmp + "/kivo.kxp"));
}

// A folder named kivo.kxp in bin is taken ahead of the real file in the parent, so existence alone
// counts. In a new process, locate before the first use switches to root's other.kxp.
TEST(ProfileLocate, AFolderOfThatNameCountsAndNamesAreHonoured) {
  Tree t = MakeTree();
  std::filesystem::create_directories(t.bin + "/kivo.kxp");
  WriteFile(t.parent + "/kivo.kxp", "[main]\r\n");
  EXPECT_EQ(t.bin + "/kivo.kxp", RunOne(t, {"path"}));
  WriteFile(t.root + "/other.kxp", "[main]\r\n");
  EXPECT_EQ(t.bin + "/../../other.kxp", RunOps(t, {"locate", "other.kxp", "path"}).at(1));
}

// The return value is the length the full path needs: 5 + 8 = 13, both times. The 8-byte buffer
// receives 7 characters and the terminator, "/srv/ki". A NULL name gives the default name.
TEST(ProfileLocate, AppendsTheDefaultName) {
  char buffer[16] = "/srv/";
  EXPECT_EQ(13, ProfileAppendDefaultName(buffer, sizeof(buffer), nullptr));
  EXPECT_STREQ("/srv/kivo.kxp", buffer);
  char small[8] = "/srv/";
  EXPECT_EQ(13, ProfileAppendDefaultName(small, sizeof(small), "kivo.kxp"));
  EXPECT_STREQ("/srv/ki", small);
}

// ---------------------------------------------------------------------------
// Readers and their write-back
// ---------------------------------------------------------------------------

TEST(ProfileReaders, EveryReaderWritesItsValueBack) {
  Tree t = MakeTree();
  std::string other = t.root + "/other.kxp";
  WriteFile(other, "[main]\r\n");
  WriteFile(t.profile(),
            "; kept as it is\r\n"
            "[main]\r\n"
            "basedir = \"/srv/kivo/\"\r\n"
            "printmode=1\r\n"
            "secret=abc\r\n");
  // One process reads missing keys in [main], [tts] and [spool], one plain secret, and the name
  // from another file.
  std::vector<std::string> out = RunOps(t, {"string", "-", "name", "128",          //
                                            "int", "main", "printmode",            //
                                            "int", "-", "maxlogfilesize",          //
                                            "yesno", "main", "debug",              //
                                            "int64", "-", "big",                   //
                                            "readpath", "tts", "dll", "260",       //
                                            "readpath", "spool", "fax.in", "260",  //
                                            "secret", "-", "secret", "64",         //
                                            "secret", "-", "password", "64",       //
                                            "name", other});
  // printmode reads 1 whether the section is "-" or "main". Every missing key reads 0 or empty,
  // and the plain secret comes back as "abc".
  std::vector<std::string> expected = {"", "1", "0", "0", "0", "", "", "abc", "", ""};
  EXPECT_EQ(expected, out);
  // Existing lines stay byte for byte, including the comment and the spaced, quoted basedir. Only
  // the plain secret is replaced in place by its stored form. Missing keys are appended to their
  // section in read order, and each new section follows a blank line. maxlogfilesize appears once
  // although logging also reads it.
  EXPECT_EQ(
      "; kept as it is\r\n"
      "[main]\r\n"
      "basedir = \"/srv/kivo/\"\r\n"
      "printmode=1\r\n"
      "secret=" + SecretBlockText("abc") + "\r\n"
      "name=\r\n"
      "maxlogfilesize=\r\n"
      "debug=\r\n"
      "big=\r\n"
      "password=\r\n"
      "\r\n"
      "[tts]\r\n"
      "dll=\r\n"
      "\r\n"
      "[spool]\r\n"
      "fax.in=\r\n",
      ReadFile(t.profile()));
  // The name read writes back only into the named file, not into the profile.
  EXPECT_EQ("[main]\r\nname=\r\n", ReadFile(other));
}

// A message is expected only for text that reads as zero without being "0" or empty ("00", "+0",
// "abc", "-0"). Trailing text after digits ("12abc") and leading blanks pass silently, and
// out-of-range values clamp to the int limits.
TEST(ProfileReaders, IntegersReadAsAtoiWithSaturation) {
  Tree t = MakeTree();
  struct Case {
    const char* text;
    const char* expected;
    bool message;
  } cases[] = {
      {"12abc", "12", false},
      {"0", "0", false},
      {"", "0", false},
      {"00", "0", true},
      {"+0", "0", true},
      {"abc", "0", true},
      {"-0", "0", true},
      {" \t42", "42", false},
      {"-17", "-17", false},
      {"99999999999", "2147483647", false},
      {"-99999999999", "-2147483648", false},
      {"12345678901234567890", "2147483647", false},  // seen as its first 15 characters
  };
  // Key kN holds case N, so log messages can be matched to cases by index.
  std::string content = "[main]\r\n";
  std::vector<std::string> ops;
  for (size_t i = 0; i < std::size(cases); i++) {
    content += "k" + std::to_string(i) + "=" + cases[i].text + "\r\n";
    ops.insert(ops.end(), {"int", "-", "k" + std::to_string(i)});
  }
  WriteFile(t.profile(), content);
  std::vector<std::string> out = RunOps(t, ops);
  ASSERT_EQ(std::size(cases), out.size());
  std::string log = LogOf(t);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].expected, out[i]) << cases[i].text;
    std::string message = "error: config: main.k" + std::to_string(i) + " is not a number";
    EXPECT_EQ(cases[i].message, Contains(log, message)) << cases[i].text << "\n" << log;
  }
  // Nothing was rewritten: every value read back unchanged, and the long one
  // was not cut in the file.
  EXPECT_EQ(content + kLogKey, ReadFile(t.profile()));
  EXPECT_TRUE(Contains(log, "main.k11 is longer than 15 characters")) << log;
  // The over-long value is reported by key name only, never quoted in the log.
  EXPECT_FALSE(Contains(log, "12345678901234567890"));
}

// -1 written as int64 is stored as 18446744073709551615 (the int64 cast to uint64). It reads back
// as 9223372036854775807, clamped instead of wrapping to -1. "x1" reads as 0 with a message.
TEST(ProfileReaders, SixtyFourBitIntegers) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\nbig=9223372036854775806\r\nnot=x1\r\n");
  std::vector<std::string> out =
      RunOps(t, {"int64", "-", "big", "write-int64", "-", "minus", "-1", "int64", "-", "minus", "int64", "-", "not"});
  EXPECT_EQ((std::vector<std::string>{"9223372036854775806", "1", "9223372036854775807", "0"}), out);
  EXPECT_EQ("[main]\r\nbig=9223372036854775806\r\nnot=x1\r\nminus=18446744073709551615\r\n" + kLogKey,
            ReadFile(t.profile()));
  EXPECT_TRUE(Contains(LogOf(t), "error: config: main.not is not a number"));
}

// The expected results show that yes and no match in any case, and "yes " with a trailing blank
// still counts as yes. "true" reads as no with a message; an empty or missing key reads as no
// silently.
TEST(ProfileReaders, YesNo) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\na=YES\r\nb=No\r\nc=\r\nd=true\r\ne=yes \r\n[x]\r\nf=yEs\r\n");
  std::vector<std::string> out = RunOps(t, {"yesno", "-", "a", "yesno", "-", "b", "yesno", "-", "c", "yesno", "-",
                                         "d", "yesno", "main", "e", "yesno", "x", "f", "yesno", "x", "g"});
  EXPECT_EQ((std::vector<std::string>{"1", "0", "0", "0", "1", "1", "0"}), out);
  std::string log = LogOf(t);
  EXPECT_TRUE(Contains(log, "error: config: main.d is not 'yes', 'no' or empty")) << log;
  EXPECT_FALSE(Contains(log, "main.b ")) << log;
  EXPECT_FALSE(Contains(log, "main.c ")) << log;
  EXPECT_FALSE(Contains(log, "x.g ")) << log;
}

// A buffer of 8 holds 7 characters and the terminator: the 20-character value is cut to "abcdefg"
// and logged, while a value of exactly 7 fits silently. The 301-character path does not fit 260
// and reads as empty.
TEST(ProfileReaders, ValuesThatDoNotFitStayInTheFile) {
  Tree t = MakeTree();
  std::string longPath = "/" + std::string(300, 'p');
  std::string content = "[main]\r\nlong=abcdefghijklmnopqrst\r\nexact=abcdefg\r\n[tts]\r\ndll=" + longPath + "\r\n";
  WriteFile(t.profile(), content);
  std::vector<std::string> out =
      RunOps(t, {"string", "-", "long", "8", "string", "-", "exact", "8", "readpath", "tts", "dll", "260"});
  EXPECT_EQ((std::vector<std::string>{"abcdefg", "abcdefg", ""}), out);
  // The logging key lands at the end of [main], before [tts], so appended keys go to the end of
  // their own section, not the end of the file.
  EXPECT_EQ("[main]\r\nlong=abcdefghijklmnopqrst\r\nexact=abcdefg\r\n" + kLogKey + "[tts]\r\ndll=" +
                longPath + "\r\n",
            ReadFile(t.profile()));
  std::string log = LogOf(t);
  EXPECT_TRUE(Contains(log, "main.long is longer than 7 characters")) << log;
  EXPECT_FALSE(Contains(log, "main.exact")) << log;
  EXPECT_TRUE(Contains(log, "tts.dll")) << log;
  EXPECT_FALSE(Contains(log, "abcdefg")) << log;
  EXPECT_FALSE(Contains(log, "pppppppp")) << log;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

TEST(ProfilePaths, RelativeValuesJoinTheBaseFolder) {
  // The base folder is joined by plain concatenation: without a trailing slash, "/srv/kivo" +
  // "spool/fax.in" gives "/srv/kivospool/fax.in". Backslashes in a relative value become slashes,
  // an absolute value is returned as written, backslashes included, and empty stays empty.
  struct Case {
    const char* basedir;
    const char* value;
    const char* expected;
  } cases[] = {
      {"/srv/kivo/", "spool\\fax.in", "/srv/kivo/spool/fax.in"},
      {"/srv/kivo/", "spool/fax.in", "/srv/kivo/spool/fax.in"},
      {"/srv/kivo", "spool\\fax.in", "/srv/kivospool/fax.in"},
      {"/srv/kivo/", "/data/x", "/data/x"},
      {"/srv/kivo/", "/data\\x", "/data\\x"},
      {"/srv/kivo/", "", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tree because each writes its own profile.
    Tree t = MakeTree();
    WriteFile(t.profile(), std::string("[main]\r\nbasedir=") + c.basedir + "\r\n[spool]\r\nfax.in=" + c.value + "\r\n");
    EXPECT_EQ(c.expected, RunOne(t, {"readpath", "spool", "fax.in", "260"})) << c.basedir << " " << c.value;
  }
}

// With no basedir key, the current folder (work, passed as the helper's working folder) serves as
// the base.
TEST(ProfilePaths, WithoutABaseFolderTheCurrentFolderServes) {
  Tree t = MakeTree();
  std::string work = t.root + "/work";
  std::filesystem::create_directories(work);
  WriteFile(t.profile(), "[spool]\r\nfax.in=spool\\fax.in\r\n");
  std::vector<std::string> out = RunOps(t, {"readpath", "spool", "fax.in", "260"}, {}, work);
  EXPECT_EQ((std::vector<std::string>{work + "/spool/fax.in"}), out);
  // The missing base folder was written back empty, the value unchanged.
  EXPECT_EQ("[spool]\r\nfax.in=spool\\fax.in\r\n\r\n[main]\r\nbasedir=\r\n", ReadFile(t.profile()));
}

// "/srv/kivo/speech/adapter.so" has 27 characters: size 20 allows 19 and fails, size 30 fits.
// "/opt/speech.so" has 14: size 10 allows 9 and fails, size 16 fits. Relative and absolute
// failures log different messages.
TEST(ProfilePaths, APathThatDoesNotFitIsNoPathAtAll) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\nbasedir=/srv/kivo/\r\n[tts]\r\ndll=speech/adapter.so\r\nabs=/opt/speech.so\r\n");
  std::vector<std::string> out = RunOps(t, {"readpath", "tts", "dll", "20", "readpath", "tts", "dll", "30",
                                         "readpath", "tts", "abs", "10", "readpath", "tts", "abs", "16"});
  EXPECT_EQ((std::vector<std::string>{"", "/srv/kivo/speech/adapter.so", "", "/opt/speech.so"}), out);
  std::string log = LogOf(t);
  EXPECT_TRUE(Contains(log, "tts.dll does not resolve to a path of at most 19 characters")) << log;
  EXPECT_TRUE(Contains(log, "tts.abs does not fit into 9 characters")) << log;
}

// Written paths under the program folder are made relative to it only when basedir is set. The
// prefix match ignores case, yet the stored rest keeps the given case ("SPOOL/FAX.IN").
TEST(ProfilePaths, WrittenPathsAreRelativeToTheProgramFolderWhenABaseIsSet) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\n");
  std::string inside = t.bin + "/spool/fax.in";
  std::string upper = inside;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Without a base folder every path is stored as given.
  EXPECT_EQ((std::vector<std::string>{"1"}), RunOps(t, {"write-path", "spool", "a", inside}));
  // Writing a path reads basedir first, so its missing key is written back empty in [main].
  EXPECT_EQ("[main]\r\nbasedir=\r\n\r\n[spool]\r\na=" + inside + "\r\n", ReadFile(t.profile()));

  std::string withBase = "[main]\r\nbasedir=/srv/kivo/\r\n";
  WriteFile(t.profile(), withBase);
  std::vector<std::string> out = RunOps(t, {"write-path", "spool", "in", inside, "write-path", "spool", "out",
                                         "/var/spool/fax.out", "write-path", "spool", "up", upper,
                                         "write-path", "spool", "long", "/" + std::string(260, 'x')});
  // The 261-character path fails with 0 and leaves no line in the file, only a log entry.
  EXPECT_EQ((std::vector<std::string>{"1", "1", "1", "0"}), out);
  EXPECT_EQ(withBase + kLogKey + "\r\n[spool]\r\nin=spool/fax.in\r\nout=/var/spool/fax.out\r\nup=SPOOL/FAX.IN\r\n",
            ReadFile(t.profile()));
  EXPECT_TRUE(Contains(LogOf(t), "spool.long not written"));
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

TEST(ProfileSecrets, RoundTripThroughTheStructForm) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\n");
  EXPECT_EQ("1", RunOne(t, {"write-secret", "-", "password", "hunter2"}));
  EXPECT_EQ("[main]\r\npassword=" + SecretBlockText("hunter2") + "\r\n", ReadFile(t.profile()));
  std::string before = ReadFile(t.profile());
  // Size 64 returns the whole secret and size 5 returns "hunt" (4 characters and the terminator).
  // Struct 32 gives the block's 64 hex digits without the sum. Struct 31 fails because the size
  // differs from the stored block.
  std::vector<std::string> out = RunOps(t, {"secret", "-", "password", "64", "secret", "main", "password", "5",
                                         "struct", "-", "password", "32", "struct", "-", "password", "31"});
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ("hunter2", out[0]);
  EXPECT_EQ("hunt", out[1]);
  EXPECT_EQ("1 " + SecretBlockText("hunter2").substr(0, 64), out[2]);
  EXPECT_EQ("0", out[3]);
  EXPECT_EQ(before, ReadFile(t.profile()));  // an enciphered secret is not written back

  // The longest secret, a longer one cut, and the empty one.
  std::string longest(31, 's');
  // 31 characters is the longest secret: a 35-character one is cut to 31 on writing, and an empty
  // one is stored as an empty value, not as a block.
  out = RunOps(t, {"write-secret", "-", "a", longest, "write-secret", "-", "b", longest + "tail", "write-secret", "-",
                "c", "", "secret", "-", "a", "64", "secret", "-", "b", "64", "secret", "-", "c", "64"});
  EXPECT_EQ((std::vector<std::string>{"1", "1", "1", longest, longest, ""}), out);
  EXPECT_TRUE(Contains(ReadFile(t.profile()), "\r\nc=\r\n"));
}

// Reading a plain secret replaces it in the file by its stored form. A plain value over 31
// characters is returned cut to 31 but left in the clear, and it is logged by key only.
TEST(ProfileSecrets, APlainValueIsReplacedByItsEncipheredForm) {
  Tree t = MakeTree();
  std::string longPlain(40, 'L');
  WriteFile(t.profile(), "[main]\r\nsecret=abc\r\nlong=" + longPlain + "\r\n");
  std::vector<std::string> out = RunOps(t, {"secret", "-", "secret", "64", "secret", "-", "long", "64"});
  EXPECT_EQ((std::vector<std::string>{"abc", longPlain.substr(0, 31)}), out);
  EXPECT_EQ("[main]\r\nsecret=" + SecretBlockText("abc") + "\r\nlong=" + longPlain + "\r\n" + kLogKey,
            ReadFile(t.profile()));
  // A second process reads the now enciphered value back as the same text.
  EXPECT_EQ("abc", RunOne(t, {"secret", "-", "secret", "64"}));
  std::string log = LogOf(t);
  EXPECT_TRUE(Contains(log, "main.long is a plain secret longer than 31 characters")) << log;
  EXPECT_TRUE(Contains(log, "in the clear")) << log;
  EXPECT_FALSE(Contains(log, "LLLL")) << log;
  EXPECT_FALSE(Contains(log, "abc")) << log;
}

// KIVO_CIPHER_FILE names a file that does not exist, so no installation values are available:
// reading gives empty, writing gives 0, and the log names keys but never values.
TEST(ProfileSecrets, WithoutInstallationValuesNothingIsReadOrWritten) {
  Tree t = MakeTree();
  const std::string content = "[main]\r\nsecret=abc\r\n";
  WriteFile(t.profile(), content);
  std::vector<std::string> out = RunOps(t, {"secret", "-", "secret", "64", "write-secret", "-", "other", "xyz"},
                                     {"KIVO_CIPHER_FILE=" + t.root + "/no-such.key"});
  EXPECT_EQ((std::vector<std::string>{"", "0"}), out);
  EXPECT_EQ(content + kLogKey, ReadFile(t.profile()));
  std::string log = LogOf(t);
  EXPECT_TRUE(Contains(log, "main.secret not read")) << log;
  EXPECT_TRUE(Contains(log, "main.other not written")) << log;
  EXPECT_FALSE(Contains(log, "abc")) << log;
  EXPECT_FALSE(Contains(log, "xyz")) << log;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

TEST(ProfileWriters, StoreTheirTexts) {
  // No profile exists, so every write goes to the file in the temporary folder. The later write of
  // a with "-" (NULL text) removes key a entirely, so a is absent.
  Tree t = MakeTree();
  std::vector<std::string> out =
      RunOps(t, {"write-yesno", "-", "a", "5", "write-yesno", "-", "b", "0", "write-int", "-", "c", "-42",
              "write-int64", "-", "d", "-1", "write", "-", "e", "text", "write-struct", "x", "f", "0102FF",
              "write", "-", "a", "-", "struct", "x", "f", "3"});
  EXPECT_EQ((std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "1 0102FF"}), out);
  // write-yesno 0 is stored as "no", and the struct "0102FF" gains its sum byte 02.
  EXPECT_EQ("[main]\r\nb=no\r\nc=-42\r\nd=18446744073709551615\r\ne=text\r\n\r\n[x]\r\nf=0102FF02\r\n",
            ReadFile(t.tmp + "/kivo.kxp"));
}

// Every third key (i % 3 == 0) keeps "v"; a and the other 40 empty keys of [main] go. The empty c
// stays because only the NULL section, which is [main], was given.
TEST(ProfileWriters, DeleteEmptyKeysKeepsTheRest) {
  Tree t = MakeTree();
  std::string keys;
  for (int i = 0; i < 60; i++) keys += "key" + std::to_string(i) + "=" + (i % 3 ? "" : "v") + "\r\n";
  WriteFile(t.profile(), "[main]\r\na=\r\nb=1\r\n" + keys + "[x]\r\nc=\r\n");
  EXPECT_EQ("done", RunOne(t, {"delete-empty", "-"}));
  std::string kept;
  for (int i = 0; i < 60; i += 3) kept += "key" + std::to_string(i) + "=v\r\n";
  EXPECT_EQ("[main]\r\nb=1\r\n" + kept + "[x]\r\nc=\r\n", ReadFile(t.profile()));
}

TEST(ProfileWriters, DeleteEmptyKeysRemovesOnlyTheEmptyLineItRead) {
  // The key is read empty from its first line; the other lines of that key,
  // in that section and in another section of the same name, hold values.
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\na=\r\na=keepme\r\n[Main]\r\na=alsokeep\r\n");
  EXPECT_EQ("done", RunOne(t, {"delete-empty", "-"}));
  EXPECT_EQ("[main]\r\na=keepme\r\n[Main]\r\na=alsokeep\r\n", ReadFile(t.profile()));
}

// The UTF-8 mark stays at the start, and the missing key is appended inside [main] as usual.
TEST(ProfileReaders, AProfileBeginningWithAUtf8MarkIsReadAndWrittenBackInPlace) {
  Tree t = MakeTree();
  const std::string mark = "\xEF\xBB\xBF";
  WriteFile(t.profile(), mark + "[main]\r\nprintmode=1\r\n");
  EXPECT_EQ((std::vector<std::string>{"1", "0"}),
            RunOps(t, {"int", "-", "printmode", "int", "-", "silence_clip_value"}));
  EXPECT_EQ(mark + "[main]\r\nprintmode=1\r\nsilence_clip_value=\r\n", ReadFile(t.profile()));
}

// The name is read from the given file and its bytes come back unchanged. A missing file is
// created with the empty key, and the profile itself is untouched.
TEST(ProfileWriters, ReadNameUsesTheNamedFile) {
  Tree t = MakeTree();
  std::string other = t.root + "/other.kxp";
  WriteFile(other, "[main]\r\nname=Zentrale M\xFCnchen\r\n");
  WriteFile(t.profile(), "[main]\r\nname=not this one\r\n");
  EXPECT_EQ("Zentrale M\xFCnchen", RunOne(t, {"name", other}));
  EXPECT_EQ("", RunOne(t, {"name", t.root + "/missing.kxp"}));
  EXPECT_EQ("[main]\r\nname=\r\n", ReadFile(t.root + "/missing.kxp"));
  EXPECT_EQ("[main]\r\nname=not this one\r\n", ReadFile(t.profile()));
}

// Every key the system reads, written by the writers and read back by the
// readers in another process.
TEST(ProfileWriters, WhatTheWritersStoreTheReadersGiveBack) {
  // Writes and reads run in separate processes, so every value round-trips through the file text
  // alone. -1 for maxlogfilesize shows a negative int surviving.
  Tree t = MakeTree();
  struct Key {
    const char* section;
    const char* key;
    const char* kind;  // "int" or "path"
    const char* value;
  } keys[] = {
      {"main", "basedir", "path", "/srv/kivo/"},   {"main", "maxlogfilesize", "int", "-1"},
      {"main", "printmode", "int", "1"},           {"main", "silence_clip_value", "int", "1500"},
      {"tts", "dll", "path", "/opt/kivo/speech.so"}, {"tts", "pcm_record", "path", "/srv/kivo/pcm/"},
      {"spool", "voice.in", "path", "/srv/kivo/voice/in/"}, {"spool", "voice.out", "path", "/srv/kivo/voice/out/"},
      {"spool", "mail.in", "path", "/srv/kivo/mail/in/"},   {"spool", "mail.out", "path", "/srv/kivo/mail/out/"},
      {"spool", "fax.in", "path", "/srv/kivo/fax/in/"},     {"spool", "fax.out", "path", "/srv/kivo/fax/out/"},
      {"http", "cgi-bin", "path", "/usr/lib/cgi-bin/"},
  };
  std::vector<std::string> writes, reads, expected;
  for (const Key& k : keys) {
    bool isInt = strcmp(k.kind, "int") == 0;
    writes.insert(writes.end(), {isInt ? "write-int" : "write-path", k.section, k.key, k.value});
    if (isInt) {
      reads.insert(reads.end(), {"int", k.section, k.key});
    } else {
      reads.insert(reads.end(), {"readpath", k.section, k.key, "260"});
    }
    expected.push_back(k.value);
  }
  writes.insert(writes.end(), {"write", "main", "name", "Zentrale", "write-secret", "main", "pin", "0815"});
  reads.insert(reads.end(), {"name", t.profile(), "secret", "main", "pin", "32"});
  expected.insert(expected.end(), {"Zentrale", "0815"});
  // An empty profile in bin makes the search find it, so all writes land there.
  WriteFile(t.profile(), "");
  RunOps(t, writes);
  std::string written = ReadFile(t.profile());
  EXPECT_EQ(expected, RunOps(t, reads));
  EXPECT_EQ(written, ReadFile(t.profile()));  // reading it all changed nothing
}

// ---------------------------------------------------------------------------
// Many processes at once
// ---------------------------------------------------------------------------

TEST(ProfileConcurrency, TwentyProcessesWritingBackLoseNoKey) {
  Tree t = MakeTree();
  WriteFile(t.profile(), "[main]\r\nbasedir=/srv/kivo/\r\n");
  const int processes = 20, keys = 15;
  std::string go = t.root + "/go";
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; p++) {
    std::string section = p % 2 ? "main" : "p" + std::to_string(p % 4);
    // wait-for polls for the go file up to 2000 times at 5 ms intervals, about 10 s, so all
    // processes start writing together.
    std::vector<std::string> args = {"wait-for", go, "writeback", section, "p" + std::to_string(p), std::to_string(keys)};
    pid_t pid = fork();
    if (pid == 0) {
      // The forked child only runs the helper and leaves with _exit, so it runs no atexit handlers
      // and does not flush stdio buffers inherited from the parent.
      kivotest::ProgramResult r = kivotest::RunProgram(t.helper, args, EnvOf(t), "", 120);
      // wait-for prints nothing, so a complete run prints exactly "done\n".
      _exit(r.exitCode == 0 && r.out == "done\n" ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Creating the go file releases every waiting helper at once.
  WriteFile(go, "");
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = ReadFile(t.profile());
  // A valid file: every line a section, a key or empty, every line ends in CR LF.
  std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) {
    // getline removed '\n', so an empty line here was a bare LF without CR.
    ASSERT_FALSE(line.empty()) << "a line without CR";
    EXPECT_EQ('\r', line.back());
    std::string body = line.substr(0, line.size() - 1);
    EXPECT_TRUE(body.empty() || body.front() == '[' || body.find('=') != std::string::npos) << body;
  }
  // Every key once, with its value.
  std::vector<std::string> ops;
  std::vector<std::string> expected;
  for (int p = 0; p < processes; p++) {
    // Odd p writes into main. Even p uses p0 or p2 (p % 4 is 0 or 2 for even p), so exactly two
    // sections are new.
    std::string section = p % 2 ? "main" : "p" + std::to_string(p % 4);
    for (int k = 0; k < keys; k++) {
      std::string prefix = "p" + std::to_string(p);
      // Each missing key read must have been written back empty, once, despite the concurrent
      // writers.
      EXPECT_TRUE(Contains(text, "\r\n" + prefix + ".r" + std::to_string(k) + "=\r\n")) << prefix << " r" << k;
      ops.insert(ops.end(), {"string", section, prefix + ".w" + std::to_string(k), "16"});
      expected.push_back(std::to_string(k));
    }
  }
  // Two lines at the start, two per key, a blank line and a header per new section.
  EXPECT_EQ(2 + static_cast<size_t>(processes * keys * 2) + 2 * 2, lines.size());
  EXPECT_EQ(expected, RunOps(t, ops));
}

}  // namespace
