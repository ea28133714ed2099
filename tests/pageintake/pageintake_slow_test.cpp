// pageintake when the fax service never delivers a usable TIFF: the answer
// comes after the 60-second wait, and the render worker's log says why.
// All the renderers run at once, so the suite waits the minute only once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;

namespace {

TEST(PageIntakeSlow, RenderersThatNeverDeliverATiffEndInTheTimeoutAnswer) {
  const Installation in = Install();
  const std::string work = kivotest::FreshDir("work");
  struct Case {
    std::string mark;      // what the document asks of the fake renderer
    std::string renderer;  // script body
    std::string logged;    // what the worker's log must say
    bool earlier;          // a fresh file from an earlier upload lies at dest
    kivotest::ProgramResult result;
  } cases[] = {
      {"empty", "exit 0", "no TIFF with pages", false, {}},
      {"junk", "echo 'this is no TIFF' > \"$out\"", "no TIFF with pages", false, {}},
      // However fresh, the earlier file is not this job's answer, and stays.
      {"fail", "exit 1", "failed (exit code 1)", true, {}},
  };
  // One configuration serves every run: the fake renderer picks its
  // behaviour from a mark the test put into each document (its last
  // argument, -f and the document's path).
  std::string script = "doc=\"\"\nfor a in \"$@\"; do doc=\"${a#-f}\"; done\n";
  for (const Case& c : cases)
    script += "if grep -q 'want:" + c.mark + "' \"$doc\"; then " + c.renderer + "; fi\n";
  ConfigureService(FakeRenderer(work, "gs-fake", script), 10);

  std::vector<std::string> docs, dests;
  for (size_t i = 0; i < std::size(cases); ++i) {
    docs.push_back(work + "/" + cases[i].mark + ".pdf");
    WriteFile(docs[i], MakePdf({{100, 100, 100}}) + "%want:" + cases[i].mark + "\n");
    dests.push_back(work + "/fax" + std::to_string(i) + ".tif");
    if (cases[i].earlier) WriteFaxTiff(dests[i], {{10, 10, 10, 10}});
  }
  const std::string& earlierDest = dests[2];
  const std::string earlierBytes = ReadFile(earlierDest);
  struct stat earlier;
  ASSERT_EQ(stat(earlierDest.c_str(), &earlier), 0);

  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i)
    runs.emplace_back([&, i] {
      cases[i].result = kivotest::RunProgram(in.program, {}, Request(docs[i], dests[i], "/done", "a=1"),
                                             Body(), 180);
    });
  for (auto& t : runs) t.join();
  KillLeftoverWorkers();

  const std::string log = ReadFile(WorkerLogPath());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.result.exitCode, 0) << c.mark;
    EXPECT_EQ(c.result.out, ErrorAnswer("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << c.mark;
    EXPECT_EQ(kivotest::PathExists(dests[i]), c.earlier) << c.mark;
    EXPECT_FALSE(kivotest::PathExists(work + "/fax" + std::to_string(i) + ".sff")) << c.mark;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.mark << ": " << log;
  }
  size_t said = 0;
  for (size_t pos = 0; (pos = log.find("no TIFF with pages", pos)) != std::string::npos; ++pos) ++said;
  EXPECT_EQ(said, 2u) << log;
  // The earlier file is left exactly as it was.
  struct stat after;
  ASSERT_EQ(stat(earlierDest.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, earlier.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, earlier.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(earlierDest), earlierBytes);
}

}  // namespace
