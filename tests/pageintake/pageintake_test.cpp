// pageintake run as the web server runs it: a copy of the program and its
// render worker in a private folder, an explicit environment, a request body
// on standard input, the answer compared byte for byte, and the outputs
// judged by outside tools.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "faxdoc_fixtures.h"
#include "testsupport.h"

using namespace faxfix;
using namespace faxfix::uploads;
using kivotest::FreshDir;
using kivotest::PathExists;
using kivotest::RunProgram;

namespace {

const char* const kGhostscript = "/usr/bin/gs";

class PageIntake : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureService(kGhostscript, 30);
    in_ = Install();
    work_ = FreshDir("work");
  }
  void TearDown() override { KillLeftoverWorkers(); }

  // Runs one request; entries_ gets what it wrote to the event log.
  kivotest::ProgramResult Run(const std::vector<std::string>& env, int timeoutSec = 120) {
    const eventtest::Mark mark(Setting("KIVO_EVENTLOG_FILE"));
    auto r = RunProgram(in_.program, {}, env, Body(), timeoutSec);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    bool wellFormed = false;
    entries_ = mark.Since(&wellFormed);
    EXPECT_TRUE(wellFormed);
    return r;
  }

  // The last run wrote one entry, an error of pageintake with this text.
  void ExpectReason(const std::string& reason) const {
    ASSERT_EQ(entries_.size(), 1u) << reason;
    EXPECT_EQ(entries_[0].type, "error");
    EXPECT_EQ(entries_[0].program, "pageintake");
    EXPECT_EQ(entries_[0].text, reason);
  }

  std::string Doc(const std::string& name, const std::string& content) {
    const std::string path = work_ + "/" + name;
    WriteFile(path, content);
    return path;
  }

  // The four outputs, each page holding its square where it belongs.
  void JudgeOutputs(const std::string& base, const std::vector<Square>& squares) {
    faxfix::uploads::JudgeOutputs(base, squares, FreshDir("pictures"));
  }

  Installation in_;
  std::string work_;
  std::vector<eventtest::Event> entries_;
};

// ---------------------------------------------------------------------------
// Documents rendered by Ghostscript
// ---------------------------------------------------------------------------

TEST_F(PageIntake, MultiPagePdfGivesTheRedirectWithThePageCountAndFourJudgedOutputs) {
  const std::vector<Square> squares = {{100, 142, 100}, {200, 442, 100}, {400, 700, 60}};
  const std::string pdf = Doc("upload.pdf", MakePdf(squares));
  const std::string dest = work_ + "/fax.tif";
  const size_t logBefore = PathExists(WorkerLogPath()) ? ReadFile(WorkerLogPath()).size() : 0;
  auto r = Run(Request(pdf, dest, "http://intake.example/done", "id=7&lang=de"));
  EXPECT_EQ(r.out, RedirectAnswer("http://intake.example/done?id=7&lang=de&pages=3"));
  JudgeOutputs(work_ + "/fax", squares);
  // The worker cleaned its spool up before it gave its verdict, and logged
  // no complaint.
  for (const std::string& name : kivotest::ListDir(Setting("TMPDIR")))
    EXPECT_NE(name.rfind("faxjob-", 0), 0u) << name;
  const std::string log = PathExists(WorkerLogPath()) ? ReadFile(WorkerLogPath()) : "";
  EXPECT_EQ(log.size(), logBefore) << log;
}

TEST_F(PageIntake, ARelativeDestIsTakenFromTheWorkingFolder) {
  const std::string tiff = work_ + "/upload.tif";
  WriteFaxTiff(tiff, {{100, 100, 50, 50}});
  auto r = RunProgram(in_.program, {}, Request("upload.tif", "out.tif", "/done"), Body(), 60, work_);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, RedirectAnswer("/done?&pages=1"));
  for (const char* name : {"out.tif", "out.sff", "out.pdf", "out.png"})
    EXPECT_TRUE(PathExists(work_ + "/" + name)) << name;
}

TEST_F(PageIntake, PostScriptWithoutRedirGivesTheSuccessPage) {
  const std::vector<Square> squares = {{300, 60, 80}, {40, 500, 120}};
  const std::string ps = Doc("upload.ps", MakePostScript(squares));
  // Another extension: the rendered file stays, the outputs take their own.
  const std::string dest = work_ + "/fax.raw";
  auto r = Run(Request(ps, dest));
  EXPECT_EQ(r.out, SuccessAnswer());
  EXPECT_TRUE(PathExists(dest));
  JudgeOutputs(work_ + "/fax", squares);
}

// A page is held only while its writers need it, as 1-bit fax lines: a
// 50-page upload takes pageintake (alone: the render worker is no child of
// it) a small part of the 800 MiB its pages would take as page bitmaps.
TEST_F(PageIntake, AFiftyPageUploadTakesLessThan100MiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own memory would be measured too";
#endif
  std::vector<Square> squares;
  for (int i = 0; i < 50; ++i) squares.push_back({40.0 + 9 * i, 60.0 + 14 * i, 80});
  const std::string pdf = Doc("fifty.pdf", MakePdf(squares));
  const std::string record = work_ + "/peak";
  const int status = kivotest::RunInChild([&] {
    const auto r = RunProgram(in_.program, {}, Request(pdf, work_ + "/fax.tif", "/done"), Body(), 120);
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    FILE* f = fopen(record.c_str(), "w");
    if (f == nullptr) return 2;
    fprintf(f, "%ld\n", usage.ru_maxrss);
    fclose(f);
    return r.out == RedirectAnswer("/done?&pages=50") ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const long peakKib = atol(ReadFile(record).c_str());
  EXPECT_GT(peakKib, 0);
  EXPECT_LT(peakKib, 100 * 1024) << "peak RSS " << peakKib / 1024 << " MiB";
  JudgeOutputs(work_ + "/fax", squares);
}

// ---------------------------------------------------------------------------
// TIFF uploads made by other tools
// ---------------------------------------------------------------------------

// A PostScript page of the given size in points, framed at its edges by a
// line of 6 points, with a black inch square 50 points from its top left.
std::string FramedPostScript(double width, double height, int pages) {
  char page[256];
  snprintf(page, sizeof page,
           "<< /PageSize [%.2f %.2f] >> setpagedevice 0 setgray 6 setlinewidth 3 3 %.2f %.2f "
           "rectstroke 50 %.2f 72 72 rectfill showpage\n",
           width, height, width - 6, height - 6, height - 50 - 72);
  std::string ps = "%!PS\n";
  for (int i = 0; i < pages; ++i) ps += page;
  return ps;
}

// A PostScript document rendered by Ghostscript into a TIFF.
void RenderWithGhostscript(const std::string& ps, const std::string& device,
                           const std::string& resolution, const std::string& tiff) {
  WriteFile(tiff + ".ps", ps);
  Make(kGhostscript, {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device,
                      "-r" + resolution, "-sOutputFile=" + tiff, tiff + ".ps"});
}

TEST_F(PageIntake, TiffUploadsOfEveryKindBecomeWholeFaxPages) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir, const std::string& tiff)> make;
    int pages;
    bool asItIs;  // fax pages already: delivered byte for byte
  } cases[] = {
      {"an A4 colour scan at 300 dpi",
       [&](const std::string&, const std::string& tiff) {
         DrawFramedPage("2480x3508", 24, "black", "12,12 2467,3495", "210,210 509,509",
                        {"-type", "TrueColor", "-density", "300", "-compress", "lzw"}, tiff);
       },
       1, false},
      {"a normal-resolution G3 fax",
       [&](const std::string&, const std::string& tiff) {
         RenderWithGhostscript(FramedPostScript(595.28, 841.89, 2), "tiffg3", "204x98", tiff);
       },
       2, false},
      {"a Letter page at 200 dpi",
       [&](const std::string&, const std::string& tiff) {
         RenderWithGhostscript(FramedPostScript(612, 792, 1), "tiffgray", "200", tiff);
       },
       1, false},
      {"a grey JPEG page and a tiled LZW colour page",
       [&](const std::string& dir, const std::string& tiff) {
         DrawFramedPage("1240x1754", 12, "black", "6,6 1233,1747", "105,105 254,254",
                        {"-colorspace", "Gray", "-density", "150", "-compress", "JPEG"}, dir + "/grey.tif");
         // Letter at 100 dpi, framed in dark green. (Landscape pages are
         // turned to portrait; pageintake_orientation_test shows that.)
         DrawFramedPage("850x1100", 8, "rgb(0,60,0)", "4,4 845,1095", "70,70 169,169",
                        {"-type", "TrueColor", "-density", "100"}, dir + "/colour.tif");
         Make("/usr/bin/tiffcp", {dir + "/grey.tif", tiff});
         Make("/usr/bin/tiffcp", {"-a", "-t", "-w", "128", "-l", "128", "-c", "lzw", dir + "/colour.tif", tiff});
       },
       2, false},
      {"fine fax pages",
       [&](const std::string&, const std::string& tiff) {
         RenderWithGhostscript(FramedPostScript(595.28, 841.89, 2), "tiffg4", "204x196", tiff);
       },
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = FreshDir("upload");
    const std::string tiff = dir + "/upload.tif";
    c.make(dir, tiff);
    ASSERT_TRUE(PathExists(tiff));
    std::vector<WholePage> want;
    for (int i = 0; i < c.pages; ++i) want.push_back(ExpectedWholePage(tiff, i));

    // Another extension for dest: the delivered file stays beside the outputs.
    const std::string dest = dir + "/fax.raw";
    auto r = Run(Request(tiff, dest, "/done"));
    ASSERT_EQ(r.out, RedirectAnswer("/done?&pages=" + std::to_string(c.pages)));
    EXPECT_EQ(ReadFile(dest) == ReadFile(tiff), c.asItIs);

    const Outputs o = ReadOutputs(dir + "/fax", c.pages, FreshDir("pictures"));
    for (int i = 0; i < c.pages; ++i) {
      const std::string page = " page " + std::to_string(i + 1);
      ExpectWholePage(o.sff[i], want[i], 1, "SFF" + page);
      ExpectWholePage(o.tiff[i], want[i], 1, "TIFF" + page);
      ExpectWholePage(o.pdf[i], want[i], 1, "PDF" + page);
    }
    ExpectWholePage(o.png, want[0], 1.0 / 8, "PNG preview");
  }
}

// ---------------------------------------------------------------------------
// The overlay picture beside the program
// ---------------------------------------------------------------------------

TEST_F(PageIntake, OverlayPictureCoversTheTopLeftCornerOfEveryPage) {
  // Left half opaque black, right half fully transparent: the page shows
  // through there, the square included.
  WritePng(in_.folder + "/pageintake.png", 400, 150,
           [](int x, int) { return x < 200 ? 0x000000FFu : 0xFFFFFF00u; });
  const std::string tiff = work_ + "/upload.tif";
  WriteFaxTiff(tiff, {{300, 50, 40, 40}, {1000, 1000, 50, 50}});
  const std::string dest = work_ + "/fax.tif";
  auto r = Run(Request(tiff, dest, "/next", "q=1"));
  ASSERT_EQ(r.out, RedirectAnswer("/next?q=1&pages=2"));

  for (int page = 0; page < 2; ++page) {
    const Picture p = ReadTiffPage(dest, page);
    ASSERT_EQ(p.width, 1728);
    long blackInOverlay = 0, whiteBeside = 0;
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x) blackInOverlay += p.At(x, y) < 128;
    for (int y = 0; y < 150; ++y)
      for (int x = 200; x < 400; ++x) whiteBeside += p.At(x, y) >= 128;
    EXPECT_EQ(blackInOverlay, 200 * 150) << "page " << page + 1;
    const long squareUnder = page == 0 ? 40 * 40 : 0;
    EXPECT_EQ(whiteBeside, 200 * 150 - squareUnder) << "page " << page + 1;
    // Nothing changes below or right of the picture.
    EXPECT_GE(p.At(450, 100), 128);
    EXPECT_GE(p.At(100, 200), 128);
  }
  const Picture second = ReadTiffPage(dest, 1);
  const Box square = DarkBox(second, 0, 200);
  EXPECT_EQ(square.x0, 1000);
  EXPECT_EQ(square.y0, 1000);
  const Picture preview = ReadPng(work_ + "/fax.png");
  EXPECT_LT(preview.At(10, 10), 128);
}

// ---------------------------------------------------------------------------
// The location line
// ---------------------------------------------------------------------------

TEST_F(PageIntake, LocationLineIsNeverCutAndCarriesNoControlBytes) {
  const std::string tiff = work_ + "/upload.tif";
  WriteFaxTiff(tiff, {{100, 100, 50, 50}});
  struct Case {
    std::string redir, query, location;
  } cases[] = {
      {"/done", "", "/done?&pages=1"},
      {"/done\r\nset-cookie: x=1", "a=b c\x7F\x01", "/done%0D%0Aset-cookie:%20x=1?a=b%20c%7F%01&pages=1"},
      {"/done", std::string(1000, 'q'), "/done?" + std::string(1000, 'q') + "&pages=1"},
  };
  for (const Case& c : cases) {
    const std::string dest = FreshDir("loc") + "/fax.tif";
    auto r = Run(Request(tiff, dest, c.redir, c.query));
    EXPECT_EQ(r.out, RedirectAnswer(c.location));
  }
}

// ---------------------------------------------------------------------------
// Error answers
// ---------------------------------------------------------------------------

TEST_F(PageIntake, MissingOrOverlongParametersAreReportedFileFirst) {
  const std::string tiff = work_ + "/upload.tif";
  const std::string longPath = "/" + std::string(259, 'a');
  // The longest that fits: taken, so the document's absence is what counts.
  const std::string longestPath = "/" + std::string(258, 'a');
  const std::string fileMissing = ErrorAnswer("Systemfehler: Parameter 'file' fehlt");
  const std::string destMissing = ErrorAnswer("Systemfehler: Parameter 'dest' fehlt");
  const std::string notHandedOn = ErrorAnswer("Faxumwandlung fehlgeschlagen");
  const std::string noFile = "no upload: the request variable file is missing, empty or longer than 259 bytes";
  const std::string noDest =
      "no destination: the request variable dest is missing, empty or longer than 259 bytes";
  const std::string notFound = ": The system cannot find the file specified.";
  struct Case {
    std::string file, dest, answer, reason;
  } cases[] = {
      {"", "", fileMissing, noFile},
      {"", work_ + "/fax.tif", fileMissing, noFile},
      {longPath, work_ + "/fax.tif", fileMissing, noFile},
      {tiff, "", destMissing, noDest},
      {tiff, longPath, destMissing, noDest},
      {longestPath, work_ + "/fax.tif", notHandedOn,
       "the fax service did not render " + longestPath + " into " + work_ +
           "/fax.tif: The filename or extension is too long."},
      {work_ + "/missing.pdf", longestPath, notHandedOn,
       "the fax service did not render " + work_ + "/missing.pdf into " + longestPath + notFound},
  };
  for (const Case& c : cases) {
    auto r = Run(Request(c.file, c.dest));
    EXPECT_EQ(r.out, c.answer) << c.file.size() << " " << c.dest.size();
    ExpectReason(c.reason);
  }
  // Empty standard input ends the draining at once just the same.
  auto r = RunProgram(in_.program, {}, Request("", ""), "", 30);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, fileMissing);
}

TEST_F(PageIntake, NoRendererInstalledMeansNoConnection) {
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  const std::string answer = ErrorAnswer("Verbindung zu Faxdienst fehlgeschlagen");
  // A renderer that is not there. Each refusal is told once, by the service.
  ConfigureService("/nonexistent/gs", 30);
  EXPECT_EQ(Run(Request(pdf, work_ + "/a.tif")).out, answer);
  ExpectReason("fax service: renderer /nonexistent/gs missing");
  // A renderer others may change is refused.
  const std::string shared = FakeRenderer(work_, "gs-shared", "exit 0");
  chmod(shared.c_str(), 0777);
  ConfigureService(shared, 30);
  EXPECT_EQ(Run(Request(pdf, work_ + "/b.tif")).out, answer);
  ExpectReason("fax renderer " + shared + " refused: group or others may write it (mode 0777)");
  // A configuration others may write is refused, whatever it names.
  ConfigureService(kGhostscript, 30);
  chmod(ServiceConfigPath().c_str(), 0666);
  EXPECT_EQ(Run(Request(pdf, work_ + "/c.tif")).out, answer);
  ExpectReason("fax service settings " + ServiceConfigPath() +
               " refused: group or others may write it (mode 0666)");
  // No render worker beside the program.
  ConfigureService(kGhostscript, 30);
  const std::string alone = FreshDir("alone");
  const std::string program = kivotest::CopyInto(kivotest::BinDir() + "/pageintake", alone);
  auto r = RunProgram(program, {}, Request(pdf, work_ + "/d.tif"), Body(), 30);
  EXPECT_EQ(r.out, answer);
  // Nothing was handed on.
  for (const char* f : {"a.tif", "b.tif", "c.tif", "d.tif"}) EXPECT_FALSE(PathExists(work_ + "/" + f));
}

// The service's settings decide which program renders. A file that is not
// trusted, or one that asks for what cannot be, refuses the connection; the
// reason goes to the event log, since pageintake itself logs nothing. In a
// folder the web server's group may change without the sticky bit (as setup
// made it before), root's own file is refused, and so is the lack of one:
// the group could have renamed it away.
TEST_F(PageIntake, ARefusedServiceSettingsFileLeavesItsReasonInTheEventLog) {
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  const std::string conf = ServiceConfigPath();
  const std::string box = conf.substr(0, conf.rfind('/'));
  const std::string elsewhere = work_ + "/faxservice.conf";
  const std::string looseFolder =
      "fax service settings " + conf + " refused: folder " + box +
      ": group or others may write it and it is not sticky (mode 2775)";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;  // 0: no file at all
    bool link;    // the settings' name is a symbolic link to the file
    std::string reason;
    mode_t folderMode = 0;  // 0: the folder as it is
  } cases[] = {
      {"root's own in a folder of the group", "renderer=/usr/bin/gs\n", 0644, false, looseFolder, 02775},
      {"none in a folder of the group", "", 0, false, looseFolder, 02775},
      {"group-writable", "renderer=/usr/bin/gs\n", 0664, false,
       "fax service settings " + conf + " refused: group or others may write it (mode 0664)"},
      {"a link", "renderer=/usr/bin/gs\n", 0644, true,
       "fax service settings " + conf + " refused: a symbolic link"},
      {"a relative renderer", "renderer=gs\n", 0644, false,
       "fax service: " + conf + ": bad line 1 (the renderer must be an absolute path)"},
      {"no time at all", "renderer=/usr/bin/gs\ntimelimit=0\n", 0644, false,
       "fax service: " + conf + ": bad line 2 (the time limit must be 1 to 3600 seconds)"},
  };
  const std::string events = Setting("KIVO_EVENTLOG_FILE");
  mkdir(box.c_str(), 0755);
  struct stat folder;
  ASSERT_EQ(stat(box.c_str(), &folder), 0);
  for (const Case& c : cases) {
    unlink(conf.c_str());
    unlink(elsewhere.c_str());
    ASSERT_EQ(chmod(box.c_str(), c.folderMode ? c.folderMode : folder.st_mode & 07777), 0);
    const std::string file = c.link ? elsewhere : conf;
    if (c.mode) {
      WriteFile(file, c.text);
      ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), conf.c_str()), 0);
    }
    const size_t before = PathExists(events) ? ReadFile(events).size() : 0;
    const std::string dest = work_ + "/fax.tif";
    EXPECT_EQ(Run(Request(pdf, dest)).out, ErrorAnswer("Verbindung zu Faxdienst fehlgeschlagen"))
        << c.name;
    EXPECT_FALSE(PathExists(dest)) << c.name;
    std::vector<std::string> reported;
    for (const auto& e : eventtest::Parse(ReadFile(events).substr(before))) {
      EXPECT_EQ(e.source, "KIVOBOX");
      reported.push_back(e.text);
    }
    EXPECT_EQ(reported, std::vector<std::string>{c.reason}) << c.name;
  }
  unlink(conf.c_str());
  ASSERT_EQ(chmod(box.c_str(), folder.st_mode & 07777), 0);
}

// As the web server's account, with the installation owned by root: a
// render worker or a renderer that the account owns itself (and so might
// have written on a request's word) is never run.
TEST_F(PageIntake, AWorkerOrRendererOfTheWebAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  constexpr unsigned kWeb = 65534;
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  const std::string own = FreshDir("own");
  const std::string renderer = FakeRenderer(own, "gs-own", "exit 0");
  ASSERT_EQ(chown(renderer.c_str(), kWeb, kWeb), 0);
  processtest::OpenTestDirToOthers open;
  for (const bool ownWorker : {true, false}) {
    const char* name = ownWorker ? "worker" : "renderer";
    in_ = Install(name);
    // The one of the two the account owns; the other is root's.
    std::string refused = "fax renderer " + renderer;
    if (ownWorker) {
      refused = "fax render worker " + in_.folder + "/faxrender";
      ASSERT_EQ(chown((in_.folder + "/faxrender").c_str(), kWeb, kWeb), 0);
    }
    ConfigureService(ownWorker ? kGhostscript : renderer, 30);
    // The account's own temporary folder, event file and destination.
    const std::string mine = FreshDir(std::string("web-") + name);
    ASSERT_EQ(mkdir((mine + "/tmp").c_str(), 0700), 0);
    WriteFile(mine + "/events.txt", "");
    for (const char* f : {"", "/tmp", "/events.txt"})
      ASSERT_EQ(chown((mine + f).c_str(), kWeb, kWeb), 0);
    std::vector<std::string> env;
    for (const std::string& e : Request(pdf, mine + "/fax.tif"))
      if (e.rfind("TMPDIR=", 0) != 0 && e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);
    env.push_back("TMPDIR=" + mine + "/tmp");
    env.push_back("KIVO_EVENTLOG_FILE=" + mine + "/events.txt");
    const auto r = RunProgram("/usr/bin/setpriv", processtest::AsAccount(kWeb, in_.program, {}), env,
                              Body(), 60);
    EXPECT_EQ(r.exitCode, 0) << name << r.err;
    EXPECT_EQ(r.out, ErrorAnswer("Verbindung zu Faxdienst fehlgeschlagen")) << name;
    std::vector<std::string> reported;
    for (const auto& e : eventtest::Parse(ReadFile(mine + "/events.txt"))) reported.push_back(e.text);
    EXPECT_EQ(reported, std::vector<std::string>{refused +
                                                 " refused: owned by uid 65534, neither root nor "
                                                 "the installation's owner (uid 0)"})
        << name;
    EXPECT_FALSE(PathExists(mine + "/fax.tif")) << name;
  }
}

TEST_F(PageIntake, DocumentsTheServiceCannotTakeGetTheirOwnAnswers) {
  const std::string text = Doc("upload.txt", "plain text, no printer for it\n");
  EXPECT_EQ(Run(Request(text, work_ + "/a.tif")).out,
            ErrorAnswer("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist "
                        "kein geeignetes Programm installiert"));
  ExpectReason("the fax service renders no document of the type of " + text);
  const std::string shortOne = Doc("upload.bin", "%");
  EXPECT_EQ(Run(Request(shortOne, work_ + "/b.tif")).out,
            ErrorAnswer("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist "
                        "kein geeignetes Programm installiert"));
  ExpectReason("the fax service renders no document of the type of " + shortOne);
  // Unreadable: missing, or a folder.
  EXPECT_EQ(Run(Request(work_ + "/missing.pdf", work_ + "/c.tif")).out,
            ErrorAnswer("Faxumwandlung fehlgeschlagen"));
  ExpectReason("the fax service did not render " + work_ + "/missing.pdf into " + work_ +
               "/c.tif: The system cannot find the file specified.");
  EXPECT_EQ(Run(Request(work_, work_ + "/d.tif")).out, ErrorAnswer("Faxumwandlung fehlgeschlagen"));
  ExpectReason("the fax service did not render " + work_ + " into " + work_ + "/d.tif: Access is denied.");
}

TEST_F(PageIntake, RendererWhoseTiffHasNoReadablePagesGivesTheReadError) {
  const std::string bad = work_ + "/bad.tif";
  WriteUnreadableTiff(bad);
  ConfigureService(FakeRenderer(work_, "gs-badtiff", "tell_pages\ncp '" + bad + "' \"$out\""), 10);
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  const std::string dest = work_ + "/fax.tif";
  auto r = Run(Request(pdf, dest, "/done"));
  EXPECT_EQ(r.out, ErrorAnswer("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler"));
  ExpectReason("the rendered file " + dest + " cannot be read as a TIFF with pages (the text log tells why)");
  // The worker delivered it (it opens and has a page); no output was made.
  EXPECT_EQ(ReadFile(dest), ReadFile(bad));
  for (const char* ext : {".sff", ".pdf", ".png"}) EXPECT_FALSE(PathExists(work_ + "/fax" + ext));
}

// An output that cannot be written fails the upload: none of the others is
// named either, so the new fax never stands beside part of its outputs that
// pass for all of them.
TEST_F(PageIntake, EachOutputBlockedInTurnGivesItsWriteErrorAndNoOtherIsNamed) {
  const std::string tiff = work_ + "/upload.tif";
  WriteFaxTiff(tiff, {{500, 500, 100, 100}});
  struct Case {
    std::vector<std::string> blocked;  // the outputs with a folder in their way
    const char* destName;              // for the TIFF output the rendered file has another name
    const char* message;
    const char* missing;               // as the reason lists them
  } cases[] = {
      {{"fax.sff"}, "fax.tif", "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler", " .sff"},
      {{"fax.pdf"}, "fax.tif", "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler", " .pdf"},
      {{"fax.png"}, "fax.tif", "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler", " .png"},
      {{"fax.tif"}, "fax.g4", "Faxumwandlung fehlgeschlagen: TIFF-Schreibfehler", " .tif"},
      // The preview is named before the TIFF, though it is written after it.
      {{"fax.png", "fax.tif"}, "fax.g4", "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler", " .png .tif"},
  };
  for (const Case& c : cases) {
    const std::string what = c.blocked[0] + (c.blocked.size() > 1 ? " and " + c.blocked[1] : "");
    const std::string dir = FreshDir("blocked");
    for (const std::string& name : c.blocked) ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
    auto r = Run(Request(tiff, dir + "/" + c.destName, "/done"));
    EXPECT_EQ(r.out, ErrorAnswer(c.message)) << what;
    ExpectReason("the fax outputs of " + dir + "/" + c.destName + " are not all written, missing:" +
                 c.missing + " (the text log tells why)");
    for (const char* other : {"fax.sff", "fax.pdf", "fax.png", "fax.tif"}) {
      struct stat st;
      const bool there = stat((dir + "/" + other).c_str(), &st) == 0;
      if (std::find(c.blocked.begin(), c.blocked.end(), other) != c.blocked.end())
        EXPECT_TRUE(there && S_ISDIR(st.st_mode)) << what << ": " << other;
      else if (std::string(other) == c.destName)
        EXPECT_EQ(ReadFile(dir + "/" + other), ReadFile(tiff)) << what << ": the delivered fax";
      else
        EXPECT_FALSE(there) << what << ": " << other;
    }
  }
}

TEST_F(PageIntake, AFileSizeLimitGivesTheWriteErrorAndLeavesNoOutputCut) {
  // Pixel-wide stripes: a few hundred bytes as a Deflate TIFF and as the
  // PDF and the preview, but about 0.5 MB as Group 4 and 2 MB as SFF. A file
  // size limit (its signal ignored, so a write beyond it fails as on a full
  // disk) lets the small outputs through and cuts the large ones short.
  const std::string tiff = work_ + "/stripes.tif";
  TIFF* tif = TIFFOpen(tiff.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2338);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2338);
  std::vector<uint8_t> row(1728 / 8, 0x55);
  for (int y = 0; y < 2338; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  TIFFClose(tif);
  ASSERT_LT(ReadFile(tiff).size(), 16384u);

  // The limit (400 blocks of 512 bytes) with its signal ignored by the web
  // server, and set alone: the program ignores the signal itself rather than
  // die of it in the middle of the SFF. None of the outputs is named, and an
  // older SFF of that name, an earlier upload's, is gone with the delivery.
  struct Case {
    const char* shell;
    bool older;
  } cases[] = {
      {"trap '' XFSZ; ulimit -f 400; exec \"$0\"", false},
      {"ulimit -f 400; exec \"$0\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const std::string dir = FreshDir("full");
    if (c.older) WriteFile(dir + "/fax.sff", "an older fax");
    // Another extension for dest, so the rendered file is not the TIFF output.
    const std::string dest = dir + "/fax.g4";
    auto r = RunProgram("/bin/sh", {"-c", c.shell, in_.program}, Request(tiff, dest, "/done"),
                        Body(), 120);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, ErrorAnswer("Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"));
    EXPECT_EQ(kivotest::ListDir(dir), std::vector<std::string>{"fax.g4"});
  }
}

// The spool folder is shared by the web server's group, so any account of
// it can plant links at the output names beside dest. Each is replaced by a
// whole output; what it pointed at stays as it was, and a dangling one
// makes no file where it points.
TEST_F(PageIntake, LinksPlantedAtTheOutputNamesAreReplacedNotWrittenThrough) {
  const std::vector<Square> squares = {{100, 142, 100}, {300, 500, 80}};
  const std::string pdf = Doc("upload.pdf", MakePdf(squares));
  const std::string spool = FreshDir("spool");
  const std::string victims = FreshDir("victims");
  for (const char* ext : {".sff", ".pdf", ".tif"}) {
    WriteFile(victims + "/victim" + ext, std::string("not yours: ") + ext);
    ASSERT_EQ(symlink((victims + "/victim" + ext).c_str(), (spool + "/fax" + ext).c_str()), 0);
  }
  ASSERT_EQ(symlink((victims + "/absent.png").c_str(), (spool + "/fax.png").c_str()), 0);
  // Another extension for dest, so the TIFF output is a name of its own.
  auto r = Run(Request(pdf, spool + "/fax.g4"));
  EXPECT_EQ(r.out, SuccessAnswer());
  for (const char* ext : {".sff", ".pdf", ".tif", ".png"}) {
    struct stat st;
    ASSERT_EQ(lstat((spool + "/fax" + ext).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << ext;
  }
  for (const char* ext : {".sff", ".pdf", ".tif"})
    EXPECT_EQ(ReadFile(victims + "/victim" + ext), std::string("not yours: ") + ext);
  EXPECT_EQ(kivotest::ListDir(victims),
            (std::vector<std::string>{"victim.pdf", "victim.sff", "victim.tif"}));
  JudgeOutputs(spool + "/fax", squares);
}

// ---------------------------------------------------------------------------
// The readiness poll
// ---------------------------------------------------------------------------

TEST_F(PageIntake, AnOlderFileAtDestIsNotTakenTheAnswerWaitsForTheFreshOne) {
  const std::string dest = work_ + "/fax.tif";
  WriteFaxTiff(dest, {{10, 10, 10, 10}});  // one page, from an earlier upload
  struct timeval old[2] = {{time(nullptr) - 30, 0}, {time(nullptr) - 30, 0}};
  ASSERT_EQ(utimes(dest.c_str(), old), 0);
  ConfigureService(FakeRenderer(work_, "gs-slow", std::string("sleep 4\nexec ") + kGhostscript + " \"$@\""), 30);
  const std::vector<Square> squares = {{100, 142, 100}, {200, 442, 100}};
  const std::string ps = Doc("upload.ps", MakePostScript(squares));
  auto r = Run(Request(ps, dest, "/done"));
  EXPECT_EQ(r.out, RedirectAnswer("/done?&pages=2"));
  ExpectSquare(ReadTiffPage(dest, 1), RenderedBox(squares[1]), 3, "fresh TIFF page 2");
}

TEST_F(PageIntake, AReuploadToTheSameDestIsAnsweredForItsOwnDocument) {
  const std::string dest = work_ + "/fax.tif";
  const std::string first = Doc("first.pdf", MakePdf({{300, 300, 100}}));
  ASSERT_EQ(Run(Request(first, dest, "/done")).out, RedirectAnswer("/done?&pages=1"));
  // At once the next upload to the same dest, of another page count: the
  // fresh file the first one left there is not its answer.
  const std::vector<Square> squares = {{100, 142, 100}, {200, 442, 100}, {400, 700, 60}};
  const std::string second = Doc("second.pdf", MakePdf(squares));
  auto r = Run(Request(second, dest, "/done"));
  EXPECT_EQ(r.out, RedirectAnswer("/done?&pages=3"));
  JudgeOutputs(work_ + "/fax", squares);
}

TEST_F(PageIntake, ADestStillHeldByItsWriterIsNotReadUntilReleased) {
  // The service says it delivered but put nothing at dest; the only
  // candidate is the file a writer holds under its exclusive lock while it
  // writes the second half of it.
  InstallWorkerThatOnlySaysDelivered(in_);
  const std::string whole = work_ + "/whole.tif";
  WriteFaxTiff(whole, {{100, 100, 60, 60}, {700, 900, 60, 60}});
  const std::string bytes = ReadFile(whole);
  const std::string dest = work_ + "/fax.tif";

  // Close-on-exec: the program must not inherit the writer's lock.
  FILE* writer = fopen(dest.c_str(), "wbe");
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(flock(fileno(writer), LOCK_EX), 0);
  fwrite(bytes.data(), 1, bytes.size() / 2, writer);
  fflush(writer);
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fwrite(bytes.data() + bytes.size() / 2, 1, bytes.size() - bytes.size() / 2, writer);
    fclose(writer);  // releases the lock
  });
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  auto r = Run(Request(pdf, dest, "/done", "x=1"));
  finish.join();
  EXPECT_EQ(r.out, RedirectAnswer("/done?x=1&pages=2"));
  ExpectSquare(ReadTiffPage(work_ + "/fax.tif", 1), Box{700, 900, 759, 959}, 0, "page 2");
}

}  // namespace
