// The PDF converter: where the fax module finds the docraster library (run
// in a placed copy of a small program, as an installation would hold it),
// a PDF converted end to end by the real library on Ghostscript, the
// library's refusals and its renderer's failures, and fake libraries that
// fail or lack the entry.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "../common/eventfile.h"
#include "faxdoc_fixtures.h"
#include "formats_fixtures.h"
#include "winlibrary.h"

namespace {

using kivotest::CopyInto;
using kivotest::FreshDir;
using kivotest::PathExists;
using kivotest::ReadFile;
using kivotest::WriteFile;

std::string RealConverter() { return kivotest::BinDir() + "/tools/docraster.so"; }
std::string Fake(const char* name) { return kivotest::TestBinDir() + "/fakedocraster_" + name + ".so"; }

// The helper program in a fresh folder, with converter libraries placed as
// "tools/docraster.so" and "docraster.so" beside it ("" for none).
std::string Place(const std::string& inTools, const std::string& beside) {
  const std::string dir = FreshDir("install");
  CopyInto(kivotest::TestBinDir() + "/faxconverter_helper", dir);
  if (!inTools.empty()) {
    EXPECT_EQ(mkdir((dir + "/tools").c_str(), 0755), 0);
    WriteFile(dir + "/tools/docraster.so", ReadFile(inTools));
    chmod((dir + "/tools/docraster.so").c_str(), 0755);
  }
  if (!beside.empty()) {
    WriteFile(dir + "/docraster.so", ReadFile(beside));
    chmod((dir + "/docraster.so").c_str(), 0755);
  }
  return dir;
}

std::string HelperLog() {
  const std::string path = faxfix::Setting("KIVO_COMMON_APPDATA") + "/KIVOBOX/log/faxconverter_helper.log";
  return PathExists(path) ? ReadFile(path) : "";
}

struct HelperRun {
  std::string out;
  std::string logged;
};

HelperRun RunHelper(const std::string& dir, const std::vector<std::string>& args) {
  const size_t before = HelperLog().size();
  kivotest::ProgramResult r =
      kivotest::RunProgram(dir + "/faxconverter_helper", args, kivotest::BaseEnvironment());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return HelperRun{r.out, HelperLog().substr(before)};
}

// Temporary files ("kivo" and sixteen hex digits) and spool folders the
// conversion left in the temporary folder.
std::vector<std::string> LeftInTemp() {
  static const std::regex kTemporary("kivo[0-9a-fA-F]{16}\\..*|faxjob-.*");
  std::vector<std::string> left;
  for (const std::string& name : kivotest::ListDir(faxfix::Setting("TMPDIR")))
    if (std::regex_match(name, kTemporary)) left.push_back(name);
  return left;
}

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------

TEST(FaxConverterBinding, IsFoundInToolsElseBesideTheProgramAndNowhereElse) {
  const struct {
    const char* name;
    std::string inTools, beside;
    const char* bound;
  } cases[] = {
      {"in tools", RealConverter(), "", "1 1\n"},
      {"beside the program", "", RealConverter(), "1 1\n"},
      {"nowhere", "", "", "0 0\n"},
      // A library is taken from tools/ when it loads, entry or not.
      {"in tools without the entry", Fake("noentry"), RealConverter(), "0 0\n"},
      {"a failing one", Fake("fails"), "", "1 1\n"},
  };
  for (const auto& c : cases) {
    const std::string dir = Place(c.inTools, c.beside);
    EXPECT_EQ(RunHelper(dir, {"load"}).out, c.bound) << c.name;
    const HelperRun init = RunHelper(dir, {"init"});
    EXPECT_EQ(init.out, std::string("1") + (c.bound[0] == '1' ? " 1\n" : " 0\n")) << c.name;
    EXPECT_EQ(init.logged.find("PDF support enabled") != std::string::npos, c.bound[0] == '1')
        << c.name << ": " << init.logged;
  }
}

TEST(FaxConverterBinding, ALibraryOthersCouldHaveChangedIsNotLoaded) {
  const std::string dir = Place(RealConverter(), "");
  ASSERT_EQ(chmod((dir + "/tools/docraster.so").c_str(), 0775), 0);
  const std::string events = faxfix::Setting("KIVO_EVENTLOG_FILE");
  const size_t before = PathExists(events) ? ReadFile(events).size() : 0;
  EXPECT_EQ(RunHelper(dir, {"load"}).out, "0 0\n");
  // Why, for the administrator.
  const auto entries = eventtest::Parse(ReadFile(events).substr(before));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "library " + dir +
                                 "/tools/docraster.so refused: group or others may write it (mode 0775)");
  // Nor one the working folder offers: the program's own folder counts.
  const std::string elsewhere = Place("", RealConverter());
  kivotest::ProgramResult r = kivotest::RunProgram(dir + "/faxconverter_helper", {"load"},
                                                   kivotest::BaseEnvironment(), "", 60, elsewhere);
  EXPECT_EQ(r.out, "0 0\n");
}

TEST(FaxConverterBinding, TheSlotLockIsThereBeforeFaxInit) {
  EXPECT_EQ(RunHelper(Place("", ""), {"slot"}).out, "0\n");
}

// ---------------------------------------------------------------------------
// Conversion through the bound library
// ---------------------------------------------------------------------------

TEST(FaxConverter, APdfBecomesFaxPagesThroughTheRealLibrary) {
  const std::string dir = Place(RealConverter(), "");
  const std::vector<faxfix::Square> squares = {{100, 100, 72}, {300, 500, 36}};
  WriteFile(dir + "/doc.pdf", faxfix::MakePdf(squares));
  const HelperRun run = RunHelper(dir, {"convert", dir + "/doc.pdf", dir + "/fax.tif", "15"});
  EXPECT_EQ(run.out, "15 2\n") << run.logged;
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  // A4 at 200 dots per inch is 1654 pixels wide, centred on the fax page.
  for (int page = 0; page < 2; ++page) {
    const faxfix::Picture p = faxfix::ReadTiffPage(dir + "/fax.tif", page);
    ASSERT_EQ(p.width, 1728);
    ASSERT_EQ(p.height, 2338);
    const faxfix::Square& s = squares[page];
    const faxfix::Box want{static_cast<int>(37 + s.x * 200 / 72), static_cast<int>(s.y * 200 / 72),
                           static_cast<int>(37 + (s.x + s.size) * 200 / 72) - 1,
                           static_cast<int>((s.y + s.size) * 200 / 72) - 1};
    faxfix::ExpectSquare(p, want, 3, "page " + std::to_string(page + 1));
  }
  EXPECT_EQ(fx::Tool("qpdf", {"--check", dir + "/fax.pdf"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir + "/fax.sff").substr(0, 4), "Sfff");
}

TEST(FaxConverter, FailuresOfTheLibraryEndTheConversion) {
  const std::string pdf = faxfix::MakePdf({{100, 100, 72}, {200, 200, 72}});
  const std::string scripts = FreshDir("renderers");
  const struct {
    const char* name;
    std::string library;
    std::string renderer;  // "" : Ghostscript as installed
    int timeLimit;
    int code;
    int maxPages = 0;  // the service's maxpages=; 0: its default
  } cases[] = {
      {"a fake that fails", Fake("fails"), "", 60, 42},
      {"a renderer that fails", RealConverter(), faxfix::FakeRenderer(scripts, "fails", "tell_pages\nexit 1"), 60, 7},
      {"a renderer that hangs", RealConverter(), faxfix::FakeRenderer(scripts, "hangs", "sleep 30"), 1, 6},
      {"a renderer that writes no TIFF", RealConverter(),
       faxfix::FakeRenderer(scripts, "notiff", "tell_pages\necho 'no tiff' > \"$out\""), 60, 8},
      {"a renderer that is not there", RealConverter(), scripts + "/missing", 60, 3},
      {"a PDF longer than the fax service takes", RealConverter(), "/usr/bin/gs", 60, 10, 1},
  };
  for (const auto& c : cases) {
    if (!c.renderer.empty()) faxfix::ConfigureService(c.renderer, c.timeLimit, c.maxPages);
    const std::string dir = Place(c.library, "");
    WriteFile(dir + "/doc.pdf", pdf);
    const HelperRun run = RunHelper(dir, {"convert", dir + "/doc.pdf", dir + "/fax.tif", "15"});
    EXPECT_EQ(run.out, "0 0\n") << c.name;
    EXPECT_NE(run.logged.find("fax error: can't convert PDF to TIFF (error " + std::to_string(c.code) + ")"),
              std::string::npos)
        << c.name << ": " << run.logged;
    EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"doc.pdf", "faxconverter_helper", "tools"}))
        << c.name;
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{}) << c.name;
    unlink(faxfix::ServiceConfigPath().c_str());
  }
}

// ---------------------------------------------------------------------------
// The library called directly
// ---------------------------------------------------------------------------

typedef int (*ConverterFn)(const char*, const char*, int);

ConverterFn LoadReal() {
  HMODULE module = LoadLibraryA(RealConverter().c_str());
  EXPECT_NE(module, nullptr);
  return module ? reinterpret_cast<ConverterFn>(GetProcAddress(module, "docraster")) : nullptr;
}

TEST(Docraster, ExportsItsEntryAndNothingOfWhatItIsBuiltFrom) {
  void* handle = dlopen(RealConverter().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dlsym(handle, "docraster"), nullptr);
  for (const char* inner : {"PlatformFaxRenderDocument", "GetTempPathA", "SetLastError"})
    EXPECT_EQ(dlsym(handle, inner), nullptr) << inner;
  dlclose(handle);
}

TEST(Docraster, RendersAtTheResolutionAskedForToTheExactName) {
  ConverterFn convert = LoadReal();
  ASSERT_NE(convert, nullptr);
  const std::string dir = FreshDir();
  WriteFile(dir + "/in.pdf", faxfix::MakePdf({{50, 50, 50}, {60, 60, 60}, {70, 70, 70}}));
  // A '%' in the name is a page template to the renderer, not to us.
  const std::string tiff = dir + "/out%d.tif";
  ASSERT_EQ(convert(tiff.c_str(), (dir + "/in.pdf").c_str(), 100), 0);
  EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"in.pdf", "out%d.tif"}));
  const std::string info = fx::ToolOk("tiffinfo", {tiff});
  size_t pages = 0;
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos; at = info.find("TIFF Directory", at + 1))
    ++pages;
  EXPECT_EQ(pages, 3u) << info;
  EXPECT_NE(info.find("Resolution: 100, 100 pixels/inch"), std::string::npos) << info;
  EXPECT_NE(info.find("CCITT Group 4"), std::string::npos) << info;
  EXPECT_NE(info.find("Image Width: 826 Image Length: 1169"), std::string::npos) << info;
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

TEST(Docraster, RefusesWhatItCannotRenderAndLeavesTheTargetAlone) {
  ConverterFn convert = LoadReal();
  ASSERT_NE(convert, nullptr);
  const std::string dir = FreshDir();
  WriteFile(dir + "/in.pdf", faxfix::MakePdf({{50, 50, 50}}));
  WriteFile(dir + "/in.ps", faxfix::MakePostScript({{50, 50, 50}}));
  WriteFile(dir + "/out.tif", "kept");
  const std::string out = dir + "/out.tif";
  const struct {
    const char* name;
    const char* tiff;
    std::string pdf;
    int resolution;
    int code;
  } cases[] = {
      {"no TIFF path", nullptr, dir + "/in.pdf", 200, 1},
      {"empty PDF path", out.c_str(), "", 200, 1},
      {"resolution too low", out.c_str(), dir + "/in.pdf", 20, 1},
      {"resolution too high", out.c_str(), dir + "/in.pdf", 601, 1},
      {"missing PDF", out.c_str(), dir + "/none.pdf", 200, 2},
      {"PostScript is no PDF", out.c_str(), dir + "/in.ps", 200, 2},
      {"a folder", out.c_str(), dir, 200, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.tiff, c.pdf.c_str(), c.resolution), c.code) << c.name;
    EXPECT_EQ(ReadFile(out), "kept") << c.name;
  }
  // A target folder it may not write: the rendered TIFF cannot be put there.
  EXPECT_EQ(convert((dir + "/no/such/folder/out.tif").c_str(), (dir + "/in.pdf").c_str(), 200), 9);
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

}  // namespace
