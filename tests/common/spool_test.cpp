// Spool paths from URLs: the prefix table against a profile of folders,
// prefixes without case for a URL and exactly inside a text, folders that
// are not configured, URLs that would climb out of their folder, results
// that do not fit, and folders that hold a prefix themselves. Each case runs
// in a child whose all-users folder holds the profile, since the profile is
// located once per process.
#include "spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logcapture.h"
#include "testsupport.h"

using logtest::Logged;
using logtest::RunLogged;

namespace {

const char kProfile[] =
    "[spool]\r\n"
    "fax.in=/srv/spool/fax/in/\r\n"
    "fax.out=/srv/spool/fax/out/\r\n"
    "voice.out=/srv/voice\r\n"
    "mail.out=/srv/mail/fax.out/\r\n"
    "[tts]\r\n"
    "pcm_record=/srv/record/\r\n";

// Writes the profile where the child's search finds it, then runs body.
Logged RunWithProfile(const std::function<int()>& body) {
  return RunLogged([&] {
    const std::string box = std::string(getenv("KIVO_COMMON_APPDATA")) + "/KIVOBOX";
    std::filesystem::create_directories(box);
    kivotest::WriteFile(box + "/kivo.kxp", kProfile);
    return body();
  });
}

TEST(SpoolPathFromUrl, MapsPrefixesWithoutCase) {
  struct Case {
    const char* url;
    const char* path;  // NULL: no path
  };
  static const Case kCases[] = {
      {"/fax.in/0815.sff", "/srv/spool/fax/in/0815.sff"},
      {"/FAX.IN/0815.sff", "/srv/spool/fax/in/0815.sff"},
      {"/Fax.Out/sub/x.tif", "/srv/spool/fax/out/sub/x.tif"},
      {"/record/", "/srv/record/"},
      {"/voice.out/a.wav", "/srv/voicea.wav"},  // the folder as configured, no separator added
      {"/fax.inbox/x", nullptr},
      {"fax.in/x", nullptr},
      {"", nullptr},
  };
  const Logged logged = RunWithProfile([] {
    for (const Case& c : kCases) {
      char path[260] = "untouched";
      const char* result = SpoolPathFromUrl(path, sizeof path, c.url);
      if (c.path) {
        if (result != path || strcmp(path, c.path) != 0) return 10;
      } else if (result || strcmp(path, "untouched") != 0) {
        return 11;
      }
    }
    char path[260];
    return SpoolPathFromUrl(path, sizeof path, nullptr) || SpoolPathFromUrl(nullptr, 5, "/fax.in/")
               ? 12
               : 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;
}

TEST(SpoolPathFromUrl, RefusesWhatItCannotMapSafely) {
  const Logged logged = RunWithProfile([] {
    char path[260];
    if (SpoolPathFromUrl(path, sizeof path, "/mail.in/x.eml") || path[0]) return 10;
    // A URL from the web must not climb out of its folder.
    for (const char* url : {"/fax.in/../../etc/passwd", "/fax.in/a/..", "/fax.in/..\\x"}) {
      if (SpoolPathFromUrl(path, sizeof path, url) || path[0]) return 11;
    }
    // "..." and ".x" are names like any other.
    if (!SpoolPathFromUrl(path, sizeof path, "/fax.in/.../..x")) return 12;
    // A path that does not fit is not cut into another file's name.
    char small[30];
    if (SpoolPathFromUrl(small, sizeof small, "/fax.in/0123456789.sff") || small[0]) return 13;
    if (!SpoolPathFromUrl(small, sizeof small, "/fax.in/0123456789a")) return 14;
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "error: spool/mail.in not specified",
                                 "error: url </fax.in/../../etc/passwd> leaves its spool folder",
                                 "error: url </fax.in/a/..> leaves its spool folder",
                                 "error: url </fax.in/..\\x> leaves its spool folder",
                                 "error: path of url </fax.in/0123456789.sff> is too long",
                             }));
}

TEST(SpoolReplaceUrls, ReplacesEveryOccurrenceExactly) {
  struct Case {
    const char* text;
    int result;
    const char* after;
  };
  static const Case kCases[] = {
      {"copy /fax.in/a.sff to /fax.out/a.sff", 1,
       "copy /srv/spool/fax/in/a.sff to /srv/spool/fax/out/a.sff"},
      {"/fax.out/1 /fax.out/2", 1, "/srv/spool/fax/out/1 /srv/spool/fax/out/2"},
      {"/Fax.In/x.sff", 0, "/Fax.In/x.sff"},
      {"no prefix at all", 0, "no prefix at all"},
      {"/record/", 1, "/srv/record/"},
      // The mail.out folder holds "/fax.out/" itself; the folder put in is
      // not searched again.
      {"/mail.out/m /fax.out/f", 1, "/srv/mail/fax.out/m /srv/spool/fax/out/f"},
      {"", 0, ""},
  };
  const Logged logged = RunWithProfile([] {
    for (const Case& c : kCases) {
      char text[260];
      strcpy(text, c.text);
      if (SpoolReplaceUrls(text, sizeof text) != c.result || strcmp(text, c.after) != 0) return 10;
    }
    return SpoolReplaceUrls(nullptr, 10) || SpoolReplaceUrls(const_cast<char*>("x"), 0) ? 11 : 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_TRUE(logged.messages.empty()) << logged.file;
}

TEST(SpoolReplaceUrls, KeepsWhatItCannotReplace) {
  const Logged logged = RunWithProfile([] {
    // mail.in has no folder: both occurrences stay, each is reported, and
    // the other prefix is still replaced.
    char text[260] = "/mail.in/a /fax.in/b /mail.in/c";
    if (SpoolReplaceUrls(text, sizeof text) != 1) return 10;
    if (strcmp(text, "/mail.in/a /srv/spool/fax/in/b /mail.in/c") != 0) return 11;
    // A replacement that would not fit stays undone; one that fits is made.
    char small[40] = "/fax.out/long-name.sff /record/";
    if (SpoolReplaceUrls(small, sizeof small) != 1) return 12;
    if (strcmp(small, "/fax.out/long-name.sff /srv/record/") != 0) return 13;
    return 0;
  });
  EXPECT_EQ(logged.exitCode, 0);
  EXPECT_EQ(logged.messages, (std::vector<std::string>{
                                 "error: spool/mail.in not specified",
                                 "error: spool/mail.in not specified",
                                 "error: spool/fax.out not put into the text: it would not fit",
                             }));
}

}  // namespace
