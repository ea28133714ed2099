// A private print server for the print tests: cupsd started on loopback with
// its whole configuration, spool and logs in a folder of the test, stopped by
// its process id. Its printers are A4 sheet printers at 300 dots per inch
// with margins of 18 points left and right and 36 points at top and bottom;
// their backend keeps every job's document as a file ("<id>.job", with the
// job's name in "<id>.title") in the printer's own folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace cupsfix {

// The sheet in device pixels, as the PPD below describes it at 300 dpi.
constexpr int kDpi = 300;
constexpr int kSheetWidth = 2479;   // 595 points
constexpr int kSheetHeight = 3508;  // 842 points
constexpr int kMarginLeft = 75;     // 18 points
constexpr int kMarginTop = 150;     // 36 points
constexpr int kPrintableWidth = 2329;
constexpr int kPrintableHeight = 3208;

inline const char* SheetPrinterPpd() {
  return "*PPD-Adobe: \"4.3\"\n"
         "*FormatVersion: \"4.3\"\n"
         "*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n"
         "*LanguageEncoding: ISOLatin1\n"
         "*PCFileName: \"KIVOTEST.PPD\"\n"
         "*Manufacturer: \"Test\"\n"
         "*Product: \"(Sheet)\"\n"
         "*ModelName: \"Test Sheet Printer\"\n"
         "*ShortNickName: \"Test Sheet Printer\"\n"
         "*NickName: \"Test Sheet Printer\"\n"
         "*PSVersion: \"(3010.000) 0\"\n"
         "*LanguageLevel: \"3\"\n"
         "*ColorDevice: False\n"
         "*DefaultColorSpace: Gray\n"
         "*FileSystem: False\n"
         "*Throughput: \"1\"\n"
         "*LandscapeOrientation: Plus90\n"
         "*TTRasterizer: Type42\n"
         // The queue takes PDF as it is: the backend sees the spooled document.
         "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 -\"\n"
         "*DefaultResolution: 300dpi\n"
         "*OpenUI *PageSize: PickOne\n"
         "*OrderDependency: 10 AnySetup *PageSize\n"
         "*DefaultPageSize: A4\n"
         "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
         "*CloseUI: *PageSize\n"
         "*OpenUI *PageRegion: PickOne\n"
         "*OrderDependency: 10 AnySetup *PageRegion\n"
         "*DefaultPageRegion: A4\n"
         "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
         "*CloseUI: *PageRegion\n"
         "*DefaultImageableArea: A4\n"
         "*ImageableArea A4/A4: \"18 36 577 806\"\n"
         "*DefaultPaperDimension: A4\n"
         "*PaperDimension A4/A4: \"595 842\"\n";
}

// A loopback port that nobody listens on (taken from the system, then given
// back); 0 when none could be had.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(s);
  return port;
}

struct Printer {
  std::string name;
  bool accepting;
};

class Server {
 public:
  // Starts cupsd with the printers; extraConfig goes into cupsd.conf.
  void Start(const std::vector<Printer>& printers, const std::string& extraConfig = "") {
    using kivotest::WriteFile;
    folder_ = kivotest::FreshDir("cups");
    for (const char* sub : {"/root", "/root/ppd", "/spool", "/cache", "/state", "/tmp", "/log",
                            "/bin", "/bin/backend"})
      ASSERT_EQ(mkdir((folder_ + sub).c_str(), 0755), 0) << sub;
    // cupsd runs its helpers from its own program folder: the real ones, and
    // our backend, which runs with the scheduler's rights only when no one
    // else may change it.
    ASSERT_EQ(symlink("/usr/lib/cups/daemon", (folder_ + "/bin/daemon").c_str()), 0);
    ASSERT_EQ(symlink("/usr/lib/cups/filter", (folder_ + "/bin/filter").c_str()), 0);
    const std::string backend = folder_ + "/bin/backend/keep";
    kivotest::CopyInto(kivotest::TestBinDir() + "/cupskeep_helper", folder_ + "/bin/backend");
    ASSERT_EQ(rename((folder_ + "/bin/backend/cupskeep_helper").c_str(), backend.c_str()), 0);
    ASSERT_EQ(chmod(backend.c_str(), 0700), 0);

    port_ = FreePort();
    ASSERT_GT(port_, 0);
    WriteFile(folder_ + "/cupsd.conf",
              "Listen 127.0.0.1:" + std::to_string(port_) +
                  "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n" +
                  extraConfig +
                  "\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    WriteFile(folder_ + "/cups-files.conf",
              "ServerRoot " + folder_ + "/root\nRequestRoot " + folder_ + "/spool\nCacheDir " +
                  folder_ + "/cache\nStateDir " + folder_ + "/state\nTempDir " + folder_ +
                  "/tmp\nServerBin " + folder_ + "/bin\nAccessLog " + folder_ +
                  "/log/access_log\nErrorLog " + folder_ + "/log/error_log\nPageLog " + folder_ +
                  "/log/page_log\nSandboxing Relaxed\n");
    std::string conf;
    for (const Printer& p : printers) {
      const std::string jobs = folder_ + "/jobs-" + p.name;
      ASSERT_EQ(mkdir(jobs.c_str(), 0755), 0);
      WriteFile(folder_ + "/root/ppd/" + p.name + ".ppd", SheetPrinterPpd());
      conf += "<Printer " + p.name + ">\nInfo " + p.name + "\nDeviceURI keep:" + jobs +
              "\nState Idle\nAccepting " + (p.accepting ? "Yes" : "No") + "\nShared No\n</Printer>\n";
    }
    WriteFile(folder_ + "/root/printers.conf", conf);

    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string log = folder_ + "/log/stdout";
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (folder_ + "/cupsd.conf").c_str(), "-s",
            (folder_ + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it answers on its port.
    for (int i = 0; i < 200 && !Answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Answers()) << kivotest::ReadFile(folder_ + "/log/stdout")
                           << kivotest::ReadFile(folder_ + "/log/error_log");
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  ~Server() { Stop(); }

  // What CUPS_SERVER names for this server.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string JobFolder(const std::string& printer) const { return folder_ + "/jobs-" + printer; }

  // The highest job number whose document the printer kept; 0 for none.
  int LastKeptJob(const std::string& printer) const {
    int last = 0;
    for (const std::string& name : kivotest::ListDir(JobFolder(printer)))
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0)
        last = std::max(last, atoi(name.c_str()));
    return last;
  }

  // The number of the first job kept after job `after`, waited for up to 20
  // seconds; 0 when none came. Job numbers grow with every job the server
  // makes, kept or cancelled.
  int WaitForJobAfter(const std::string& printer, int after) const {
    for (int i = 0; i < 400; ++i) {
      int first = 0;
      for (const std::string& name : kivotest::ListDir(JobFolder(printer))) {
        const int id = atoi(name.c_str());
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".job") == 0 && id > after &&
            (first == 0 || id < first))
          first = id;
      }
      if (first) return first;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  std::string JobFile(const std::string& printer, int id) const {
    return JobFolder(printer) + "/" + std::to_string(id) + ".job";
  }

  std::string JobTitle(const std::string& printer, int id) const {
    return kivotest::ReadFile(JobFolder(printer) + "/" + std::to_string(id) + ".title");
  }

  std::string ErrorLog() const { return kivotest::ReadFile(folder_ + "/log/error_log"); }

 private:
  bool Answers() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
  }

  std::string folder_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace cupsfix
