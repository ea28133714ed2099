// pageintake and the fax service's verdict on its job, run as the web server
// runs it: every failure of a job is answered at once with its reason in the
// event log and nothing at dest, a render counts only with every page of the
// document, a document longer than the service takes is refused before anything is
// delivered, and a killed worker leaves no renderer, no job folder and no
// file of its own behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "../common/eventfile.h"
#include "../platform/otheraccount.h"
#include "faxdoc_fixtures.h"
#include "testsupport.h"
#include "winfax.h"

using namespace faxfix;
using kivotest::FreshDir;
using kivotest::PathExists;
using kivotest::RunProgram;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kGhostscript = "/usr/bin/gs";
const std::string kFailed = "Faxumwandlung fehlgeschlagen";

// The event-log entries written since `before` bytes of the file.
std::vector<std::string> EventsSince(size_t before) {
  const std::string file = Setting("KIVO_EVENTLOG_FILE");
  const std::string text = PathExists(file) ? ReadFile(file) : "";
  std::vector<std::string> texts;
  for (const auto& e : eventtest::Parse(before < text.size() ? text.substr(before) : ""))
    texts.push_back(e.text);
  return texts;
}

size_t EventsSize() {
  const std::string file = Setting("KIVO_EVENTLOG_FILE");
  return PathExists(file) ? ReadFile(file).size() : 0;
}

std::vector<std::string> JobFolders() {
  std::vector<std::string> jobs;
  for (const std::string& name : kivotest::ListDir(Setting("TMPDIR")))
    if (name.rfind("faxjob-", 0) == 0) jobs.push_back(name);
  return jobs;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Reads a pid the worker recorded in its job folder, once it is there.
pid_t WaitForPidFile(const std::string& name, int seconds) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    for (const std::string& job : JobFolders()) {
      const std::string path = Setting("TMPDIR") + "/" + job + "/" + name;
      if (PathExists(path)) {
        const int pid = atoi(ReadFile(path).c_str());
        if (pid > 0) return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Sets a one-value LONG or SHORT tag of a page of a little-endian TIFF in
// place, for what no writer makes.
void PatchTag(const std::string& path, int page, uint16_t tag, uint32_t value) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  ASSERT_TRUE(TIFFSetDirectory(tif, static_cast<tdir_t>(page)));
  const uint64_t dir = TIFFCurrentDirOffset(tif);
  TIFFClose(tif);
  std::string bytes = ReadFile(path);
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
  const uint16_t entries = u16(dir);
  for (uint16_t i = 0; i < entries; ++i) {
    const size_t entry = dir + 2 + i * 12u;
    if (u16(entry) != tag) continue;
    for (int b = 0; b < 4; ++b) bytes[entry + 8 + b] = static_cast<char>(value >> (8 * b));
    WriteFile(path, bytes);
    return;
  }
  FAIL() << "no tag " << tag << " on page " << page;
}

class Verdict : public testing::Test {
 protected:
  void SetUp() override {
    in_ = Install();
    work_ = FreshDir("work");
  }
  void TearDown() override { KillLeftoverWorkers(); }

  std::string Doc(const std::string& name, const std::string& content) {
    const std::string path = work_ + "/" + name;
    WriteFile(path, content);
    return path;
  }

  struct Timed {
    kivotest::ProgramResult result;
    double seconds;
  };
  Timed Run(const std::vector<std::string>& env) {
    const auto start = Clock::now();
    Timed t;
    t.result = RunProgram(in_.program, {}, env, Body(), 180);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(t.result.exitCode, 0) << t.result.err;
    return t;
  }

  Installation in_;
  std::string work_;
};

// ---------------------------------------------------------------------------
// Failures answered at once
// ---------------------------------------------------------------------------

// Every way a job can fail after the service took the document: the answer
// comes within seconds, its reason is in the event log, and dest holds
// nothing new (an earlier file at dest stays as it was).
TEST_F(Verdict, EveryFailedJobIsAnsweredAtOnceWithItsReasonAndNothingAtDest) {
  // The renderer is Ghostscript, but for documents that carry a mark asking
  // it to misbehave.
  const std::string renderer = FakeRenderer(
      work_, "gs-marked",
      "if grep -q 'want:nothing' \"$doc\"; then tell_pages; exit 0; fi\n"
      "if grep -q 'want:junk' \"$doc\"; then tell_pages; echo 'this is no TIFF' > \"$out\"; exit 0; fi\n"
      "if grep -q 'want:failure' \"$doc\"; then tell_pages; exit 1; fi\n"
      "if grep -q 'want:forever' \"$doc\"; then sleep 60; fi\n"
      "if grep -q 'want:first' \"$doc\"; then /usr/bin/gs \"$@\" && tiffcp \"$out,0\" \"$out.1\" && "
      "mv \"$out.1\" \"$out\"; exit; fi\n"
      "exec /usr/bin/gs \"$@\"");
  constexpr int kTimeLimit = 4;
  ConfigureService(renderer, kTimeLimit);

  const std::string pdf = MakePdf({{100, 100, 100}, {200, 200, 100}, {300, 300, 100}});
  const std::string plainPdf = Doc("plain.pdf", pdf);
  const std::string encrypted = work_ + "/encrypted.pdf";
  ASSERT_EQ(system(("qpdf --encrypt secret owner 256 -- '" + plainPdf + "' '" + encrypted + "'").c_str()), 0);
  // Cut inside the first page's object: no page tree the renderer can find.
  const std::string truncatedPdf = Doc("truncated.pdf", pdf.substr(0, pdf.find("3 0 obj") + 12));
  const std::string failingPs = Doc("failing.ps", "%!PS\n/Helvetica findfont 12 scalefont setfont\nnosuchcommand\nshowpage\n");
  const std::string fullTiff = work_ + "/pages.tif";
  WriteFaxTiff(fullTiff, {{100, 100, 50, 50}, {200, 200, 50, 50}}, 1728, 1146, 204, 98);
  const std::string whole = ReadFile(fullTiff);
  // libtiff writes a page's directory behind its data: a cut file has none.
  const std::string truncatedTiff = Doc("truncated.tif", whole.substr(0, whole.size() / 2));
  // Fax pages whose second page's data is said to run far past the end.
  const std::string cutFax = work_ + "/cut-fax.tif";
  WriteFaxTiff(cutFax, {{100, 100, 50, 50}, {200, 200, 50, 50}});
  PatchTag(cutFax, 1, TIFFTAG_STRIPBYTECOUNTS, 1u << 24);
  const std::string unreadableTiff = work_ + "/unreadable.tif";
  WriteUnreadableTiff(unreadableTiff);
  // 71 bytes that keep every string they make: the renderer's memory limit
  // ends them.
  const std::string eater =
      Doc("eater.ps", "%!PS\n% keeps every string\n{ /s 16000000 string def s 0 42 put s } loop\n");

  const std::string tiny = FreshDir("tiny");
  SmallFolder full(tiny + "/full", 8, 0755);
  if (full.mounted()) WriteFile(tiny + "/full/filler", std::string(8192, 'f'));

  struct Case {
    std::string what;
    std::string document;
    std::string dest;
    std::string reason;  // a part of the event's text
    bool earlier = false;
  } cases[] = {
      {"an encrypted PDF", encrypted, "", "protected by a password"},
      {"a truncated PDF", truncatedPdf, "", "the renderer's TIFF is not whole"},
      {"failing PostScript", failingPs, "", "failed (exit code 1): Error: /undefined in nosuchcommand"},
      {"a truncated TIFF", truncatedTiff, "", "page 2 of the TIFF cannot be read"},
      {"fax pages whose data is cut", cutFax, "", "the TIFF is not whole"},
      {"a TIFF the reader refuses", unreadableTiff, "", "page 1 of the TIFF cannot be read"},
      {"a document that eats memory", eater, "", "ran out of memory (memlimit= 1024 MiB): Error: /VMerror"},
      {"a renderer that makes nothing", Doc("nothing.pdf", pdf + "%want:nothing\n"), "",
       "the renderer's TIFF is not whole"},
      {"a renderer that makes junk", Doc("junk.pdf", pdf + "%want:junk\n"), "",
       "the renderer's TIFF is not whole"},
      {"a renderer that fails, an earlier file at dest", Doc("failure.pdf", pdf + "%want:failure\n"),
       "", "failed (exit code 1)", true},
      {"a renderer that makes only the first page", Doc("first.pdf", pdf + "%want:first\n"), "",
       "the renderer made 1 of the PDF's 3 pages"},
      {"a renderer past the time limit", Doc("forever.pdf", pdf + "%want:forever\n"), "",
       "ran past the time limit of 4 s"},
      {"a missing dest folder", plainPdf, work_ + "/none/fax.tif", "can't deliver the fax"},
      {"a full dest folder", plainPdf, full.mounted() ? tiny + "/full/fax.tif" : "",
       "can't deliver the fax"},
  };
  for (Case& c : cases) {
    if (c.what == "a full dest folder" && !full.mounted()) {
      ADD_FAILURE() << "no tmpfs could be mounted for " << c.what << " (needs root)";
      continue;
    }
    SCOPED_TRACE(c.what);
    const std::string dir = c.dest.empty() ? FreshDir("dest") : c.dest.substr(0, c.dest.rfind('/'));
    if (c.dest.empty()) c.dest = dir + "/fax.tif";
    std::string earlierBytes;
    if (c.earlier) {
      WriteFaxTiff(c.dest, {{10, 10, 10, 10}});
      earlierBytes = ReadFile(c.dest);
    }
    const std::vector<std::string> before = PathExists(dir) ? kivotest::ListDir(dir) : std::vector<std::string>{};
    const size_t events = EventsSize();
    const Timed t = Run(Request(c.document, c.dest, "/done", "a=1"));
    EXPECT_EQ(t.result.out, ErrorAnswer(kFailed));
    EXPECT_LT(t.seconds, 10.0);
    const std::vector<std::string> reported = EventsSince(events);
    ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
    EXPECT_EQ(reported[0].rfind("fax service: job for " + c.dest + " failed: ", 0), 0u) << reported[0];
    EXPECT_NE(reported[0].find(c.reason), std::string::npos) << reported[0];
    if (PathExists(dir)) {
      EXPECT_EQ(kivotest::ListDir(dir), before);
    }
    if (c.earlier) {
      EXPECT_EQ(ReadFile(c.dest), earlierBytes);
    }
  }
  // Every job folder went with its job.
  EXPECT_EQ(JobFolders(), std::vector<std::string>{});
}

// A dest folder the web server's account may not write: the answer comes at
// once and the reason is the account's.
TEST_F(Verdict, ADestFolderTheAccountMayNotWriteIsAnsweredAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  constexpr unsigned kWeb = 65534;
  ConfigureService(kGhostscript, 30);
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  chmod(pdf.c_str(), 0644);
  processtest::OpenTestDirToOthers open;
  chmod(work_.c_str(), 0755);
  const std::string mine = FreshDir("web");
  ASSERT_EQ(mkdir((mine + "/tmp").c_str(), 0700), 0);
  WriteFile(mine + "/events.txt", "");
  for (const char* f : {"", "/tmp", "/events.txt"}) ASSERT_EQ(chown((mine + f).c_str(), kWeb, kWeb), 0);
  const std::string locked = FreshDir("locked");  // root's, 0755
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  std::vector<std::string> env;
  for (const std::string& e : Request(pdf, locked + "/fax.tif"))
    if (e.rfind("TMPDIR=", 0) != 0 && e.rfind("KIVO_EVENTLOG_FILE=", 0) != 0) env.push_back(e);
  env.push_back("TMPDIR=" + mine + "/tmp");
  env.push_back("KIVO_EVENTLOG_FILE=" + mine + "/events.txt");
  const auto start = Clock::now();
  const auto r = RunProgram("/usr/bin/setpriv", processtest::AsAccount(kWeb, in_.program, {}), env, Body(), 120);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, ErrorAnswer(kFailed));
  // (The worker's log, made by root's earlier tests, may be refused too.)
  std::vector<std::string> reported;
  for (const auto& e : eventtest::Parse(ReadFile(mine + "/events.txt")))
    if (e.text.rfind("fax service: ", 0) == 0) reported.push_back(e.text);
  ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
  EXPECT_NE(reported[0].find("can't deliver the fax at <" + locked + "/fax.tif>: Access is denied"),
            std::string::npos)
      << reported[0];
  EXPECT_EQ(kivotest::ListDir(locked), std::vector<std::string>{});
}

// The renderer runs with the address space memlimit= gives it, and the
// job's record of its renderer names the renderer at work, not the page
// count that ran before it.
TEST_F(Verdict, TheRendererRunsWithinMemlimitAndItsPidFileNamesIt) {
  const std::string noted = work_ + "/limit";
  const std::string renderer = FakeRenderer(
      work_, "gs-slow", "ulimit -v > '" + noted + "'\ntouch '" + work_ + "/rendering'\nsleep 2\nexec /usr/bin/gs \"$@\"");
  ConfigureService(renderer, 30);
  WriteFile(ServiceConfigPath(), ReadFile(ServiceConfigPath()) + "memlimit=300\n");
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}, {200, 200, 100}}));
  Timed answer;
  std::thread upload([&] { answer = Run(Request(pdf, work_ + "/fax.tif", "/done")); });
  std::string command;
  for (auto end = Clock::now() + std::chrono::seconds(30); command.empty() && Clock::now() < end;) {
    if (PathExists(work_ + "/rendering")) {
      const pid_t renderer = WaitForPidFile("renderer.pid", 5);
      std::string words = renderer > 0 ? ReadFile("/proc/" + std::to_string(renderer) + "/cmdline") : "";
      std::replace(words.begin(), words.end(), '\0', ' ');
      command = words.empty() ? "(no such process)" : words;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  upload.join();
  EXPECT_EQ(answer.result.out, RedirectAnswer("/done?&pages=2"));
  EXPECT_EQ(ReadFile(noted), std::to_string(300 * 1024) + "\n");
  EXPECT_NE(command.find("-sDEVICE=tiffg4"), std::string::npos) << command;
}

// pageintake started with one of its standard streams closed answers as
// ever (on standard output, when that is open) and delivers its outputs:
// neither the worker's start nor its answer lands in a file opened there.
TEST_F(Verdict, AStartWithAStandardStreamClosedWorks) {
  ConfigureService(kGhostscript, 30);
  const std::string pdf = Doc("upload.pdf", MakePdf({{100, 100, 100}}));
  const std::string body = Doc("body", Body());
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("fd " + std::to_string(closed) + " closed");
    const std::string dir = FreshDir("dest");
    const std::string answerFile = dir + ".answer";
    const size_t events = EventsSize();
    const pid_t pid =
        StartPageIntake(in_, Request(pdf, dir + "/fax.tif", "/done"), body, answerFile, closed);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(answerFile), closed == 1 ? "" : RedirectAnswer("/done?&pages=1"));
    EXPECT_EQ(kivotest::ListDir(dir), (std::vector<std::string>{"fax.pdf", "fax.png", "fax.sff", "fax.tif"}));
    EXPECT_EQ(PlatformFaxCountTiffPages((dir + "/fax.tif").c_str()), 1);
    EXPECT_EQ(EventsSince(events), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Every page or none
// ---------------------------------------------------------------------------

// With the temporary folder nearly full the renderer drops pages and still
// ends well; the job must fail rather than answer with fewer pages. From
// too little room for anything up to room for every page.
TEST_F(Verdict, APdfRenderedWithTooLittleRoomIsNeverAnsweredWithFewerPages) {
  ConfigureService(kGhostscript, 30);
  // Twenty pages of scattered dots, made by Ghostscript: several KiB of
  // Group 4 a page.
  const std::string ps = Doc("dots.ps",
                             "%!PS\n1 srand\n1 1 20 { pop 1 1 400 { pop rand 595 mod rand 842 mod 3 3 "
                             "rectfill } for showpage } for\n");
  const std::string pdf = work_ + "/dots.pdf";
  ASSERT_EQ(system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" +
                    ps + "'").c_str()),
            0);
  int dropped = 0, whole = 0;
  for (int kib : {8, 48, 64, 80, 96, 1024}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::string tmp = FreshDir("tmp");
    SmallFolder small(tmp + "/small", kib, 0700);
    ASSERT_TRUE(small.mounted()) << "needs root to mount a tmpfs";
    std::vector<std::string> env;
    const std::string dest = work_ + "/fax" + std::to_string(kib) + ".tif";
    for (const std::string& e : Request(pdf, dest, "/done"))
      if (e.rfind("TMPDIR=", 0) != 0) env.push_back(e);
    env.push_back("TMPDIR=" + tmp + "/small");
    const size_t events = EventsSize();
    const Timed t = Run(env);
    if (t.result.out == RedirectAnswer("/done?&pages=20")) {
      ++whole;
      continue;
    }
    EXPECT_EQ(t.result.out, ErrorAnswer(kFailed));
    EXPECT_FALSE(PathExists(dest));
    const std::vector<std::string> reported = EventsSince(events);
    ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
    // Room for the copy but not for every page: the renderer's TIFF falls
    // short, cut or with pages missing, or the renderer itself fails.
    if (reported[0].find("of the PDF's 20 pages") != std::string::npos ||
        reported[0].find("not whole") != std::string::npos ||
        reported[0].find("failed (exit code") != std::string::npos)
      ++dropped;
  }
  // The renderer did drop pages at some size, and with room it made them all.
  EXPECT_GT(dropped, 0);
  EXPECT_GT(whole, 0);
}

// A TIFF upload whose chain of pages breaks after its second page.
TEST_F(Verdict, ATiffWhoseChainBreaksIsNotAnsweredAsItsFirstPages) {
  ConfigureService(kGhostscript, 30);
  const std::string tiff = work_ + "/broken.tif";
  WriteFaxTiff(tiff, {{100, 100, 50, 50}, {200, 200, 50, 50}, {300, 300, 50, 50}});
  // Point the second page's link to the next page past the end of the file.
  WriteFile(tiff, BreakChainAfter(ReadFile(tiff), 2, 0x7FFFFFF0));
  const std::string dest = work_ + "/fax.tif";
  const size_t events = EventsSize();
  const Timed t = Run(Request(tiff, dest, "/done"));
  EXPECT_EQ(t.result.out, ErrorAnswer(kFailed));
  const std::vector<std::string> reported = EventsSince(events);
  ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
  EXPECT_NE(reported[0].find("page 3 of the TIFF cannot be read"), std::string::npos) << reported[0];
  EXPECT_FALSE(PathExists(dest));
}

// A document of more pages than the service's maxpages= is refused as soon
// as the worker knows its count, before anything is delivered, and
// pageintake itself stays far below the memory of that many pages.
TEST_F(Verdict, ADocumentLongerThanTheServiceTakesIsRefusedBeforeDelivery) {
  // Ghostscript, noting each run that drew a page.
  const std::string rendered = work_ + "/rendered";
  const std::string renderer =
      FakeRenderer(work_, "gs-noted", "/usr/bin/gs \"$@\"; rc=$?\n[ -s \"$out\" ] && touch '" + rendered + "'\nexit $rc");
  constexpr uint64_t kFaxPageBytes = 1728ull * 2292 * 4;
  constexpr int kPagesHeld = 30;
  ConfigureService(renderer, 60, kPagesHeld);
  std::vector<Square> squares(kPagesHeld + 3, Square{100, 100, 100});
  struct Case {
    std::string what;
    std::string document;
  } cases[] = {
      {"PDF", Doc("many.pdf", MakePdf(squares))},
      {"PostScript", Doc("many.ps", MakePostScript(squares))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = work_ + "/fax-" + c.what + ".tif";
    std::vector<std::string> env = Request(c.document, dest, "/done");
    const size_t events = EventsSize();
    // Run from a child of its own, whose children's peak memory is
    // pageintake's alone.
    const std::string record = work_ + "/peak";
    const auto start = Clock::now();
    const int status = kivotest::RunInChild([&] {
      const auto r = RunProgram(in_.program, {}, env, Body(), 120);
      struct rusage usage;
      getrusage(RUSAGE_CHILDREN, &usage);
      std::ofstream(record) << usage.ru_maxrss << "\n";
      return r.out == ErrorAnswer(kFailed) ? 0 : 1;
    });
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> reported = EventsSince(events);
    ASSERT_EQ(reported.size(), 1u) << testing::PrintToString(reported);
    EXPECT_NE(reported[0].find("has 33 pages, more than the fax service takes (30)"), std::string::npos)
        << reported[0];
    EXPECT_FALSE(PathExists(dest));
    // A PDF's pages are counted, and it is refused, before any page is
    // drawn; PostScript has no count until it is rendered.
    EXPECT_EQ(PathExists(rendered), c.what == "PostScript");
    unlink(rendered.c_str());
    const long peakKib = atol(ReadFile(record).c_str());
    EXPECT_GT(peakKib, 0);
    EXPECT_LT(static_cast<uint64_t>(peakKib) * 1024, kFaxPageBytes * kPagesHeld / 4);
  }
}

// ---------------------------------------------------------------------------
// A killed worker
// ---------------------------------------------------------------------------

// The worker is killed while Ghostscript runs a PostScript loop that never
// ends: the renderer goes with it, long before the time limit, and the next
// job removes the job folder it left.
TEST_F(Verdict, AKilledWorkerTakesItsRendererAlongAndItsFolderGoesWithTheNextJob) {
  constexpr int kTimeLimit = 20;
  ConfigureService(kGhostscript, kTimeLimit);
  const std::string looping = Doc("loop.ps", "%!PS\n{ 1 pop } loop\n");
  Timed answer;
  const auto start = Clock::now();
  std::thread upload([&] { answer = Run(Request(looping, work_ + "/fax.tif", "/done")); });
  const pid_t renderer = WaitForPidFile("renderer.pid", 30);
  const pid_t worker = WaitForPidFile("worker.pid", 5);
  ASSERT_GT(renderer, 0);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  bool gone = false;
  while (!gone && Clock::now() < start + std::chrono::seconds(kTimeLimit + 5)) {
    gone = !Alive(renderer);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the renderer outlived its worker";
  upload.join();
  // The client knows at once that the worker is gone.
  EXPECT_EQ(answer.result.out, ErrorAnswer(kFailed));
  EXPECT_LT(answer.seconds, kTimeLimit);
  ASSERT_EQ(JobFolders().size(), 1u);
  const std::string pdf = Doc("next.pdf", MakePdf({{100, 100, 100}}));
  EXPECT_EQ(Run(Request(pdf, work_ + "/next.tif", "/done")).result.out, RedirectAnswer("/done?&pages=1"));
  EXPECT_EQ(JobFolders(), std::vector<std::string>{});
}

// Only a job that is surely gone loses its folder: a running job's folder
// stays whatever other jobs start meanwhile, and it finishes whole.
TEST_F(Verdict, ARunningJobsFolderIsNeverTakenByAnotherJob) {
  const std::string slow = FakeRenderer(work_, "gs-slow", "sleep 3\nexec /usr/bin/gs \"$@\"");
  ConfigureService(slow, 30);
  const std::vector<Square> squares = {{100, 142, 100}, {200, 442, 100}};
  const std::string first = Doc("first.pdf", MakePdf(squares));
  Timed answer;
  std::thread upload([&] { answer = Run(Request(first, work_ + "/first.tif", "/done")); });
  ASSERT_GT(WaitForPidFile("renderer.pid", 30), 0);
  const std::string tiff = work_ + "/second.tif";
  WriteFaxTiff(tiff, {{100, 100, 50, 50}});
  EXPECT_EQ(Run(Request(tiff, work_ + "/second.fax", "/done")).result.out, RedirectAnswer("/done?&pages=1"));
  upload.join();
  EXPECT_EQ(answer.result.out, RedirectAnswer("/done?&pages=2"));
  ExpectSquare(ReadTiffPage(work_ + "/first.tif", 1), RenderedBox(squares[1]), 3, "page 2");
}

// The worker is killed in the middle of its delivery, while it holds the
// file it writes beside dest: nothing of it is left there.
TEST_F(Verdict, AWorkerKilledWhileItDeliversLeavesNothingBesideDest) {
  ConfigureService(kGhostscript, 60);
  // Fax pages of noise, delivered as they are: megabytes to copy and sync.
  const std::string tiff = work_ + "/noise.tif";
  {
    TIFF* tif = TIFFOpen(tiff.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    std::mt19937 rng(5);
    std::vector<uint8_t> row(1728 / 8);
    constexpr int kPages = 60;
    for (int p = 0; p < kPages; ++p) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2292);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2292);
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, p, kPages);
      for (int y = 0; y < 2292; ++y) {
        for (auto& b : row) b = static_cast<uint8_t>(rng());
        TIFFWriteScanline(tif, row.data(), y, 0);
      }
      TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
  }
  const std::string spool = FreshDir("spool");
  WriteFile(spool + "/earlier.txt", "kept");
  int caught = 0;
  for (int round = 0; round < 5 && caught < 2; ++round) {
    const std::string dest = spool + "/fax" + std::to_string(round) + ".tif";
    std::thread upload([&] { RunProgram(in_.program, {}, Request(tiff, dest), Body(), 120); });
    const pid_t worker = WaitForPidFile("worker.pid", 30);
    // Killed once a descriptor of it leads into the spool folder.
    bool killed = false;
    const std::string fds = "/proc/" + std::to_string(worker) + "/fd";
    while (worker > 0 && !killed && Alive(worker)) {
      for (const std::string& fd : kivotest::ListDir(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n).rfind(spool + "/", 0) == 0) {
          killed = kill(worker, SIGKILL) == 0;
          break;
        }
      }
    }
    upload.join();
    if (!killed) continue;
    ++caught;
    std::vector<std::string> left = kivotest::ListDir(spool);
    std::vector<std::string> ours;
    for (const std::string& name : left)
      if (name != "earlier.txt" && name.rfind("fax", 0) != 0) ours.push_back(name);
    EXPECT_EQ(ours, std::vector<std::string>{}) << "round " << round;
    // A delivery either happened whole or not at all.
    if (PathExists(dest)) {
      EXPECT_EQ(ReadFile(dest), ReadFile(tiff));
    }
  }
  EXPECT_GT(caught, 0) << "no round caught the worker delivering";
}

}  // namespace
