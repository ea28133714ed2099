// The machine's preparation that scripts/setup and the package's postinst
// both run (deploy/prepare-host), into a private folder as root: the
// all-users data folder and its log folder shared with the web server's
// group and sticky, the fax service's settings put there with the defaults,
// an administrator's own settings never replaced, what an account of the
// group can and cannot do there, and the profile it writes when asked.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/otheraccount.h"
#include "../voiceintake/voicetest.h"
#include "testsupport.h"
#include "wintrust.h"

namespace {

using kivotest::ReadFile;
using kivotest::WriteFile;

constexpr unsigned kGroup = 65534;   // stands for the web server's group
constexpr unsigned kMember = 65533;  // an account of that group

// Runs prepare-host with the data folder under `common` and the group named
// `group`, and any further arguments.
kivotest::ProgramResult RunStep(const std::string& common, const std::string& group,
                                const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {std::string(KIVO_SOURCE_DIR) + "/deploy/prepare-host",
                                   "--group=" + group, "--common-appdata=" + common,
                                   "--run-dir=" + common + "/run"};
  args.insert(args.end(), more.begin(), more.end());
  return kivotest::RunProgram("/bin/sh", args, kivotest::BaseEnvironment());
}

// The lines of a settings file that are not comments.
std::vector<std::string> Settings(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// In a child as an account of the group: what it tries on root's settings.
// 0 when every attempt went as `sticky` says it must.
int TryAsMember(const std::string& box, bool sticky) {
  return kivotest::RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
        setresuid(kMember, kMember, kMember) != 0)
      return 10;
    const std::string conf = box + "/faxservice.conf";
    // The folder is still the group's: a member adds a file of its own.
    const std::string own = box + "/own.txt";
    FILE* f = fopen(own.c_str(), "w");
    if (!f || fputs("mine\n", f) < 0 || fclose(f) != 0) return 11;
    if (unlink(own.c_str()) != 0) return 12;
    // Renaming root's file away, or another one over it.
    const std::string moved = box + "/moved.conf";
    const bool renamed = rename(conf.c_str(), moved.c_str()) == 0;
    if (renamed) rename(moved.c_str(), conf.c_str());
    if (renamed == sticky || (!renamed && errno != EPERM)) return 13;
    // What the platform makes of it, judged as this account.
    const int fd = PlatformOpenTrusted(conf.c_str(), "fax service settings", PLATFORM_TRUST_READ, nullptr);
    if (fd >= 0) close(fd);
    return (fd >= 0) == sticky ? 0 : 14;
  });
}

TEST(Setup, MakesTheDataFolderStickyAndPutsTheFaxSettingsThereOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as setup does";
  const group* g = getgrgid(kGroup);
  ASSERT_NE(g, nullptr);
  const std::string common = kivotest::FreshDir();
  const std::string box = common + "/KIVOBOX";
  const std::string conf = box + "/faxservice.conf";
  const kivotest::ProgramResult first = RunStep(common, g->gr_name);
  ASSERT_EQ(first.exitCode, 0) << first.err;

  struct stat st;
  for (const std::string& folder : {box, box + "/log"}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_gid, kGroup) << folder;
    EXPECT_EQ(st.st_mode & 07777, 03775u) << folder;
  }
  ASSERT_EQ(lstat(conf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string defaults = ReadFile(conf);
  EXPECT_EQ(Settings(defaults),
            (std::vector<std::string>{"renderer=/usr/bin/gs", "timelimit=60", "maxpages=2000"}));
  EXPECT_EQ(defaults[0], '#');
  EXPECT_EQ(kivotest::ListDir(box), (std::vector<std::string>{"cipher.key", "faxservice.conf", "log"}));

  processtest::OpenTestDirToOthers open;
  EXPECT_EQ(TryAsMember(box, true), 0);

  // An installation of before: the folder without the sticky bit, settings
  // an administrator wrote. The member can move them, and the platform
  // trusts none there. Setup again makes the folder sticky and keeps them.
  WriteFile(conf, "renderer=/usr/bin/gs\ntimelimit=30\n");
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  ASSERT_EQ(chmod(box.c_str(), 02775), 0);
  EXPECT_EQ(TryAsMember(box, false), 0);
  const kivotest::ProgramResult again = RunStep(common, g->gr_name);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  ASSERT_EQ(stat(box.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03775u);
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadFile(conf), "renderer=/usr/bin/gs\ntimelimit=30\n");
  EXPECT_EQ(TryAsMember(box, true), 0);
}

// With --adapter it writes a root profile in the shared folder that names
// the adapter: voiceintake finds it there and speaks without a hand-written
// profile. An administrator's own profile is never replaced.
TEST(Setup, WritesAProfileThatVoiceintakeSpeaksThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as setup does";
  const group* g = getgrgid(kGroup);
  ASSERT_NE(g, nullptr);
  const std::string common = kivotest::FreshDir("common");
  const std::string adapter = "--adapter=" + kivotest::BinDir() + "/tts_espeak.so";
  kivotest::ProgramResult r = RunStep(common, g->gr_name, {adapter});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string profile = common + "/KIVOBOX/kivo.kxp";
  struct stat st;
  ASSERT_EQ(lstat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::string dir = kivotest::FreshDir("program");
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/voiceintake", dir);
  std::vector<std::string> env;
  for (const std::string& e : kivotest::BaseEnvironment())
    if (e.rfind("KIVO_COMMON_APPDATA=", 0) != 0) env.push_back(e);
  const std::string prompt = dir + "/gruss.wav";
  // espeak-ng leaves buffers behind when it is unloaded (see speech_test).
  env.insert(env.end(), {"KIVO_COMMON_APPDATA=" + common, "ASAN_OPTIONS=detect_leaks=0",
                         "text=Guten Tag", "KXP_FILENAME=kivo.kxp", "dest=" + prompt});
  r = kivotest::RunProgram(program, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out, "OK");
  EXPECT_GT(voicetest::Samples(voicetest::CheckStoredWav(ReadFile(prompt))).size(), 4000u);

  const std::string own = "[tts]\r\ndll=/opt/speech/adapter.so\r\n";
  WriteFile(profile, own);
  r = RunStep(common, g->gr_name, {adapter});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(profile), own);
}

}  // namespace
