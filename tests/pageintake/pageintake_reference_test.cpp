// The four outputs pageintake makes from a delivered fax, byte for byte.
// Each case of tests/data/faxref holds a fax as the fax service delivers it
// at dest (made by faxreference_helper) and the SFF, PDF, TIFF and PNG that
// the conversion made of it when the case was recorded; the only bytes that
// may differ are the PDF's creation date. A fake render worker delivers the
// case's file, so the render itself plays no part.
//
// KIVO_RECORD_FAXREF=1 writes the outputs of this build into the source
// tree as the new references instead of comparing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;
using kivotest::PathExists;

namespace {

// The PDF's creation date, "D:YYYYMMDDHHMMSS+hh'mm'", is the clock's: it is
// blanked, and only it.
std::string WithoutCreationDate(std::string pdf) {
  const std::string key = "/CreationDate (D:";
  const size_t at = pdf.find(key);
  if (at == std::string::npos) return pdf;
  const size_t end = pdf.find(')', at);
  if (end == std::string::npos || end - at != key.size() + 21) return pdf;
  for (size_t i = at + key.size(); i < end; ++i) pdf[i] = '#';
  return pdf;
}

// Where two files first differ, for the failure message.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

struct Case {
  const char* name;
  int pages;
};

const Case kCases[] = {
    {"fine", 1},        // a fine Group 4 fax page, every run length of a fax line on it
    {"pages", 3},       // three pages: text, blank, and one wider than a fax line
    {"grey", 1},        // 8-bit grey, as the worker delivers a TIFF upload's pages
    {"render1686", 1},  // Ghostscript's A4 at 204 dpi: 1686 pixels wide
    {"short", 1},       // fewer rows than an A4 page
    {"long", 2},        // longer than the SFF takes; within it with white rows at the bottom
    {"overlay", 2},     // with the overlay picture beside the program
};

TEST(PageIntakeReference, EveryOutputIsTheRecordedOneByteForByte) {
  const bool record = getenv("KIVO_RECORD_FAXREF") != nullptr;
  ConfigureService("/usr/bin/gs", 30);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string data = kivotest::DataDir() + "/faxref/" + c.name;
    const std::string delivered = data + "/delivered.tif";
    ASSERT_TRUE(PathExists(delivered));
    const Installation in = Install(c.name);
    InstallWorkerThatDelivers(in, delivered);
    if (PathExists(data + "/overlay.png"))
      WriteFile(in.folder + "/pageintake.png", ReadFile(data + "/overlay.png"));
    const std::string work = kivotest::FreshDir("work");
    const std::string upload = work + "/upload.pdf";
    WriteFile(upload, MakePdf({{100, 100, 100}}));

    const auto r = kivotest::RunProgram(in.program, {}, Request(upload, work + "/fax.tif", "/done"),
                                        Body(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out, RedirectAnswer("/done?&pages=" + std::to_string(c.pages)));
    for (const char* ext : {".sff", ".pdf", ".tif", ".png"}) {
      const std::string got = ReadFile(work + "/fax" + ext);
      ASSERT_FALSE(got.empty()) << ext;
      const std::string reference = data + "/fax" + ext;
      if (record) {
        WriteFile(reference, got);
        continue;
      }
      ASSERT_TRUE(PathExists(reference)) << reference;
      std::string want = ReadFile(reference);
      std::string have = got;
      if (std::string(ext) == ".pdf") {
        want = WithoutCreationDate(want);
        have = WithoutCreationDate(have);
        EXPECT_NE(have, got) << "no creation date found to blank";
      }
      EXPECT_TRUE(have == want) << ext << ": " << FirstDifference(have, want);
    }
  }
  if (record) GTEST_SKIP() << "recorded the references";
}

}  // namespace
