// What the installation tests share: installing this build with
// `cmake --install`, and the settings an administrator gives an installed
// copy (the profile beside the programs, the fax service's settings and the
// log folder of the web server's account).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace installtest {

// Runs cmake --install of this build under `prefix`, staged below `destdir`
// when it is given, under the umask given (octal digits; else the test's).
inline kivotest::ProgramResult Install(const std::string& prefix, const std::string& destdir = "",
                                       const std::string& installUmask = "") {
  std::vector<std::string> env = kivotest::BaseEnvironment();
  if (!destdir.empty()) env.push_back("DESTDIR=" + destdir);
  const std::vector<std::string> args = {"--install", KIVO_BUILD_DIR, "--prefix", prefix};
  if (installUmask.empty()) return kivotest::RunProgram(KIVO_CMAKE, args, env);
  std::vector<std::string> shell = {"-c", "umask " + installUmask + " && exec \"$0\" \"$@\"",
                                    KIVO_CMAKE};
  shell.insert(shell.end(), args.begin(), args.end());
  return kivotest::RunProgram("/bin/sh", shell, env);
}

// The profile beside the installed programs names the speech adapter
// relative to the base folder, which ends in its separator; the fax service
// renders with Ghostscript. `common` is the all-users data folder; its log
// folder belongs to `account`, who runs the requests.
inline void Configure(const std::string& bin, const std::string& common, unsigned account) {
  kivotest::WriteFile(bin + "/kivo.kxp",
                      "[main]\r\nbasedir=" + bin + "/\r\n[tts]\r\ndll=tts_espeak.so\r\n");
  ASSERT_EQ(chmod((bin + "/kivo.kxp").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((common + "/KIVOBOX").c_str(), 0755), 0);
  kivotest::WriteFile(common + "/KIVOBOX/faxservice.conf", "renderer=/usr/bin/gs\ntimelimit=60\n");
  ASSERT_EQ(chmod((common + "/KIVOBOX/faxservice.conf").c_str(), 0644), 0);
  const std::string log = common + "/KIVOBOX/log";
  ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
  ASSERT_EQ(chown(log.c_str(), account, account), 0);
}

}  // namespace installtest
