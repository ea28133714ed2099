// A long document with the fax service's default settings: 1000 pages are
// well within its limit of pages (maxpages=, 2000 by default), and since
// pageintake holds only the pages its writers are at, it converts them all
// whatever its page memory (KIVO_PIXEL_BUDGET, 2 GiB by default, would
// have held 135 pages as page bitmaps).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;

namespace {

TEST(PageIntakeLong, AThousandPagePdfConvertsWithTheDefaultSettings) {
  const std::string folder = Setting("KIVO_COMMON_APPDATA") + "/KIVOBOX";
  mkdir(folder.c_str(), 0755);
  WriteFile(ServiceConfigPath(), "renderer=/usr/bin/gs\n");
  chmod(ServiceConfigPath().c_str(), 0644);
  const Installation in = Install();
  const std::string work = kivotest::FreshDir("work");
  std::vector<Square> squares;
  for (int i = 0; i < 1000; ++i) squares.push_back({50.0 + (i % 40) * 12, 80.0 + (i % 50) * 13, 40});
  WriteFile(work + "/long.pdf", MakePdf(squares));

  const auto r = kivotest::RunProgram(in.program, {}, Request(work + "/long.pdf", work + "/fax.tif", "/done"),
                                      Body(), 600);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out, RedirectAnswer("/done?&pages=1000"));

  // Every output has every page: the TIFF's chain, the PDF's page tree, the
  // SFF's page headers.
  int status = 0;
  EXPECT_EQ(uploads::Judge("qpdf --show-npages '" + work + "/fax.pdf'", &status), "1000\n");
  TIFF* tif = TIFFOpen((work + "/fax.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 1000u);
  TIFFClose(tif);
  const std::string sff = ReadFile(work + "/fax.sff");
  ASSERT_GT(sff.size(), 60u);
  int pages = 0;
  for (size_t at = 60; at + 18 <= sff.size() && sff[at + 1] != 0; ++pages) {
    const uint32_t next = static_cast<uint8_t>(sff[at + 14]) | static_cast<uint8_t>(sff[at + 15]) << 8 |
                          static_cast<uint8_t>(sff[at + 16]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(sff[at + 17])) << 24;
    ASSERT_GT(next, at);
    at = next;
  }
  EXPECT_EQ(pages, 1000);
  KillLeftoverWorkers();
}

}  // namespace
