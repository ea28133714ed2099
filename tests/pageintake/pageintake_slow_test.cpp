// pageintake when the fax service never delivers a usable TIFF: the answer
// comes after the 60-second wait, and the render worker's log says why.
// Both renderers run at once, so the suite waits the minute only once.
#include <gtest/gtest.h>

#include <thread>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;

namespace {

TEST(PageIntakeSlow, RenderersThatNeverDeliverATiffEndInTheTimeoutAnswer) {
  const Installation in = Install();
  const std::string work = kivotest::FreshDir("work");
  struct Case {
    std::string renderer;  // script body
    std::string logged;    // what the worker's log must say
    kivotest::ProgramResult result;
  } cases[] = {
      {"exit 0", "no TIFF with pages", {}},
      {"echo 'this is no TIFF' > \"$out\"", "no TIFF with pages", {}},
  };
  // One configuration serves both runs: the fake renderer picks its
  // behaviour from a mark the test put into each document.
  std::string script = "doc=\"\"\nfor a in \"$@\"; do doc=\"$a\"; done\n";
  script += "if grep -q 'want:empty' \"$doc\"; then " + cases[0].renderer + "; fi\n";
  script += "if grep -q 'want:junk' \"$doc\"; then " + cases[1].renderer + "; fi\n";
  ConfigureService(FakeRenderer(work, "gs-fake", script), 10);

  const std::string docs[] = {work + "/empty.pdf", work + "/junk.pdf"};
  WriteFile(docs[0], MakePdf({{100, 100, 100}}) + "%want:empty\n");
  WriteFile(docs[1], MakePdf({{100, 100, 100}}) + "%want:junk\n");

  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i)
    runs.emplace_back([&, i] {
      cases[i].result = kivotest::RunProgram(
          in.program, {}, Request(docs[i], work + "/fax" + std::to_string(i) + ".tif", "/done", "a=1"),
          Body(), 180);
    });
  for (auto& t : runs) t.join();
  KillLeftoverWorkers();

  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result.exitCode, 0) << i;
    EXPECT_EQ(cases[i].result.out,
              ErrorAnswer("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << i;
    EXPECT_FALSE(kivotest::PathExists(work + "/fax" + std::to_string(i) + ".tif")) << i;
    EXPECT_FALSE(kivotest::PathExists(work + "/fax" + std::to_string(i) + ".sff")) << i;
  }
  const std::string log = ReadFile(WorkerLogPath());
  size_t said = 0;
  for (size_t pos = 0; (pos = log.find("no TIFF with pages", pos)) != std::string::npos; ++pos) ++said;
  EXPECT_EQ(said, 2u) << log;
}

}  // namespace
