// Test support shared by every test program: the private folder each test
// process runs in, and starting programs the way the web server does.
//
// The test main gives every test process its own folder and points TZ,
// TMPDIR and all KIVO_* settings into it before the first test runs, so no
// test touches system folders, the real registry or syslog.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kivotest {

// The process's private folder (no trailing slash); removed at exit unless
// KIVO_KEEP_TEST_DIR is set.
const std::string& TestDir();

// A fresh, empty folder below TestDir() named after the running test.
std::string FreshDir(const std::string& tag = "");

// Where the build put things.
std::string BinDir();       // the programs, as installed
std::string TestBinDir();   // helper programs of the tests
std::string DataDir();      // tests/data in the source tree

// The isolation settings of this process as NAME=VALUE entries (TZ, TMPDIR,
// KIVO_COMMON_APPDATA, KIVO_APPDATA, KIVO_RUN_DIR, KIVO_REGISTRY_DIR,
// KIVO_EVENTLOG_FILE, KIVO_CIPHER_FILE, PATH, HOME).
std::vector<std::string> BaseEnvironment();

struct ProgramResult {
  int exitCode = -1;   // exit status, or -1 when the program did not exit
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timedOut = false;
  std::string out;     // everything it wrote to standard output
  std::string err;     // everything it wrote to standard error
};

// Starts program with argv[0] = program and the given arguments, exactly the
// environment env (NAME=VALUE entries), stdinData on its standard input, and
// collects its output. A program still running after timeoutSec is killed.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& stdinData = "",
                         int timeoutSec = 120, const std::string& workDir = "");

// Starts program as RunProgram does but returns at once with its process
// id (-1 when it cannot be started): standard input from /dev/null, its
// standard output into the file outFile (created or emptied), standard error
// to /dev/null. The caller ends it or waits for it with WaitProgram.
int StartProgram(const std::string& program, const std::vector<std::string>& env,
                 const std::string& outFile);

// How a program started by StartProgram ended.
struct EndedProgram {
  int exitCode = -1;    // exit status, or -1 when it did not exit
  int signal = 0;       // the signal that ended it, 0 when it exited
  long maxRssKiB = 0;   // its peak resident memory
};

// Waits for the end of a program StartProgram started.
EndedProgram WaitProgram(int pid);

// Runs body in a forked child and returns its exit status (-1 on a signal).
// For code whose process-wide first-use state must start fresh.
int RunInChild(const std::function<int()>& body);

// Copies file to folder (keeping its mode) and returns the copy's path.
std::string CopyInto(const std::string& file, const std::string& folder);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& folder);  // names, sorted

// The wall clock in whole seconds, read as the platform layer reads it
// (CLOCK_REALTIME). time() may lag it by a tick, so a stamp the code under
// test took can be a second ahead of a later time(); bound stamps with this.
long long WallClockSeconds();

// The folder of the font files every drawn text comes from (Debian's
// fonts-liberation): tests draw their expected text from the same files.
constexpr const char kFontFolder[] = "/usr/share/fonts/truetype/liberation/";

// True when an outside tool can be found on PATH.
bool HaveTool(const std::string& name);

// For tests of a check made on an opened file: while it lives, another
// thread puts `first` and `second` (files of the same folder) at `name` in
// turn, each by one rename, as fast as it can.
class NameSwapper {
 public:
  NameSwapper(const std::string& name, const std::string& first, const std::string& second);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kivotest
