// The web front end as a site runs it: the build installed with
// `cmake --install`, a private Apache with mod_cgi (its own ServerRoot,
// configuration, PidFile and error log, on a free loopback port) that
// includes the installed kivo-intake.conf, and the CGI front end serving
// curl's requests as the web server's account (www-data when the test runs
// as root). The request body is the upload; the outputs land at the job's
// name in the spool folder, whatever the query names. Where a request is
// ended by a signal, the front end is started as mod_cgi starts it, without
// Apache in between, so that the signal falls at a moment the test picks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../pageintake/faxdoc_fixtures.h"
#include "../platform/otheraccount.h"
#include "../voiceintake/voicetest.h"
#include "installation.h"
#include "testsupport.h"

namespace {

using kivotest::PathExists;
using kivotest::ReadFile;
using kivotest::WriteFile;

const char* const kApache = "/usr/sbin/apache2";
const char* const kModules = "/usr/lib/apache2/modules";
const char* const kRedir = "/kivo-done";
constexpr int kMaxUpload = 4 << 20;

bool ApacheInstalled() {
  return access(kApache, X_OK) == 0 && PathExists(std::string(kModules) + "/mod_cgi.so");
}

// A loopback port nobody listens on right now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void MakeOwnedDir(const std::string& path, mode_t mode, unsigned account) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chown(path.c_str(), account, account), 0) << path;
}

struct Reply {
  int status = 0;
  std::string headers;  // the header lines as curl got them
  std::string body;
  double seconds = 0;
};

// One installation, one Apache and its account for the whole suite: Apache
// takes a few seconds to start and serves every test alike.
class Frontend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ApacheInstalled()) return;
    // Apache's account must pass through the test's private folder.
    open_ = new processtest::OpenTestDirToOthers;
    base_ = kivotest::FreshDir("frontend");
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("www-data");
      ASSERT_NE(pw, nullptr) << "no account www-data";
      account_ = pw->pw_uid;
    } else {
      account_ = geteuid();
    }
    // The installation and its settings belong to root (to the test's own
    // account when it is not root); the spool and temporary folders, the
    // log folder and the event file to the web server's account.
    prefix_ = base_ + "/prefix";
    const kivotest::ProgramResult r = installtest::Install(prefix_);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string common = base_ + "/common";
    ASSERT_EQ(mkdir(common.c_str(), 0755), 0);
    installtest::Configure(prefix_ + "/bin", common, account_);
    web_ = base_ + "/web";
    ASSERT_EQ(mkdir(web_.c_str(), 0755), 0);
    MakeOwnedDir(web_ + "/tmp", 0700, account_);
    MakeOwnedDir(web_ + "/home", 0700, account_);
    MakeOwnedDir(web_ + "/run", 0700, account_);
    MakeOwnedDir(Spool(), 0755, account_);
    // A folder the account could write, and a document it could read, for
    // requests that name them.
    MakeOwnedDir(Outside(), 0755, account_);
    WriteFile(Outside() + "/three.pdf", faxfix::MakePdf({{100, 100, 50}, {100, 100, 50}, {1, 1, 9}}));
    WriteFile(web_ + "/events.txt", "");
    ASSERT_EQ(chown((web_ + "/events.txt").c_str(), account_, account_), 0);

    const std::string conf = base_ + "/frontend.conf";
    WriteFile(conf, "# the front end of the test\nspool=" + Spool() + "\nprefix=" + prefix_ +
                        "\nredir=" + kRedir + "\nmax_upload=" + std::to_string(kMaxUpload) +
                        "\nTZ=Europe/Berlin\nTMPDIR=" + web_ + "/tmp\nHOME=" + web_ +
                        "/home\nKIVO_APPDATA=" + web_ + "/home\nKIVO_REGISTRY_DIR=" + web_ +
                        "/home\nKIVO_RUN_DIR=" + web_ + "/run\nKIVO_COMMON_APPDATA=" + common +
                        "\nKIVO_EVENTLOG_FILE=" + web_ + "/events.txt\nKIVO_CIPHER_FILE=" + web_ +
                        "/home/cipher.key\n");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    StartApache(conf);
  }

  static void TearDownTestSuite() {
    StopApache();
    delete open_;
    open_ = nullptr;
  }

  void SetUp() override {
    if (!ApacheInstalled())
      GTEST_SKIP() << "apache2 is not installed (" << kApache << ", " << kModules
                   << "/mod_cgi.so); scripts/setup installs it";
    ASSERT_GT(pid_, 0) << "Apache did not start:\n" << ErrorLog();
  }

  void TearDown() override {
    // The front end removes every upload it saved when its program ends.
    for (const std::string& name : kivotest::ListDir(web_ + "/tmp"))
      EXPECT_NE(name.rfind("kivo-intake.", 0), 0u) << name;
    if (HasFailure()) std::cerr << "Apache's error log:\n" << ErrorLog();
  }

  static std::string Spool() { return web_ + "/spool"; }
  static std::string Outside() { return web_ + "/outside"; }
  static std::string ErrorLog() {
    return PathExists(base_ + "/httpd/error.log") ? ReadFile(base_ + "/httpd/error.log") : "";
  }

  // Apache in the foreground as the test's child, with a configuration of
  // its own that loads the modules from Debian's folder and includes the
  // installed snippet with the test's places defined.
  static void StartApache(const std::string& frontendConf) {
    const std::string root = base_ + "/httpd";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/run").c_str(), 0755), 0);
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      std::string conf = "ServerRoot " + root + "\nPidFile " + root + "/httpd.pid\n" +
                         "DefaultRuntimeDir " + root + "/run\nErrorLog " + root + "/error.log\n" +
                         "LogLevel info\nListen 127.0.0.1:" + std::to_string(port_) +
                         "\nServerName 127.0.0.1\nTimeout 180\n";
      for (const char* m : {"mpm_prefork", "authz_core", "alias", "env", "cgi"})
        conf += std::string("LoadModule ") + m + "_module " + kModules + "/mod_" + m + ".so\n";
      if (geteuid() == 0) conf += "User www-data\nGroup www-data\n";
      conf += "Define KIVO_PREFIX " + prefix_ + "\nDefine KIVO_FRONTEND_CONF " + frontendConf +
              "\nInclude " + prefix_ + "/share/kivo/apache/kivo-intake.conf\n";
      WriteFile(root + "/httpd.conf", conf);
      unlink((root + "/httpd.pid").c_str());

      const pid_t pid = fork();
      if (pid == 0) {
        // Apache signals its whole process group when it stops: a group of
        // its own keeps the test out of it. It stops with the test too,
        // should the test die first.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const char* argv[] = {kApache, "-f", nullptr, "-DFOREGROUND", nullptr};
        const std::string confPath = root + "/httpd.conf";
        argv[2] = confPath.c_str();
        const char* envp[] = {"PATH=/usr/bin:/bin", "LANG=C", nullptr};
        execve(kApache, const_cast<char**>(argv), const_cast<char**>(envp));
        _exit(127);
      }
      ASSERT_GT(pid, 0);
      // Up when its PidFile names it and the port takes connections.
      for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // port taken meanwhile, or broken
        if (PathExists(root + "/httpd.pid") && atoi(ReadFile(root + "/httpd.pid").c_str()) == pid &&
            Accepts(port_)) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // By the PID in its PidFile: TERM, a wait, KILL as the last resort.
  static void StopApache() {
    if (pid_ <= 0) return;
    const pid_t pid = atoi(ReadFile(base_ + "/httpd/httpd.pid").c_str());
    EXPECT_EQ(pid, pid_);
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ADD_FAILURE() << "Apache ignored SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // POSTs the file (curl --data-binary @file) to /kivo/<program>?<query>.
  static Reply Post(const std::string& program, const std::string& query, const std::string& file,
                    const std::string& method = "POST") {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/kivo/" + program +
                            (query.empty() ? "" : "?" + query);
    const std::string head = base_ + "/reply.head", body = base_ + "/reply.body";
    std::vector<std::string> args = {"-sS", "--max-time", "170", "-o", body, "-D", head, "-w",
                                     "%{http_code}", "-X", method};
    if (!file.empty()) args.insert(args.end(), {"--data-binary", "@" + file});
    args.push_back(url);
    const auto start = std::chrono::steady_clock::now();
    const kivotest::ProgramResult r =
        kivotest::RunProgram("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, "", 180);
    Reply reply;
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    reply.status = atoi(r.out.c_str());
    reply.headers = PathExists(head) ? ReadFile(head) : "";
    reply.body = PathExists(body) ? ReadFile(body) : "";
    unlink(head.c_str());
    unlink(body.c_str());
    return reply;
  }

  // A file of the test to send as a request body.
  static std::string Upload(const std::string& name, const std::string& content) {
    const std::string path = base_ + "/" + name;
    WriteFile(path, content);
    return path;
  }

  static std::string Judge(const std::string& tool, const std::vector<std::string>& args,
                           int* exitCode) {
    const kivotest::ProgramResult r =
        kivotest::RunProgram(voicetest::ToolPath(tool), args, kivotest::BaseEnvironment());
    *exitCode = r.exitCode;
    return r.out + r.err;
  }

  // The four fax outputs beside base, each valid to its own judge and
  // holding `pages` pages.
  static void JudgeFax(const std::string& base, int pages) {
    int code = -1;
    std::string out = Judge("qpdf", {"--check", base + ".pdf"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("No syntax or stream encoding errors"), std::string::npos) << out;
    out = Judge("tiffinfo", {base + ".tif"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Page Number: 0-" + std::to_string(pages)), std::string::npos) << out;
    EXPECT_EQ(faxfix::ReadTiffPage(base + ".tif", 0).width, 1728);
    out = Judge("pngcheck", {base + ".png"}, &code);
    EXPECT_EQ(code, 0) << out;
    const std::string pics = kivotest::FreshDir("sff");
    out = Judge("sfftobmp", {"-q", "-p", base + ".sff", "-o", pics + "/page"}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(kivotest::ListDir(pics).size(), static_cast<size_t>(pages)) << out;
  }

  // A request as mod_cgi starts it: the front end of `program` with the CGI
  // variables of a POST of `body`, the body on its standard input, as the
  // web server's account, its answer into a file. It leads a session of its
  // own, so that whatever of the request still runs can be found.
  struct Request {
    pid_t pid = -1;
    std::string answer;  // the file its standard output goes to
  };
  static Request StartRequest(const std::string& program, const std::string& query,
                              const std::string& body) {
    static int count = 0;
    Request r;
    r.answer = base_ + "/answer-" + std::to_string(++count);
    const std::string script = prefix_ + "/cgi-bin/" + program;
    const std::vector<std::string> env = {
        "REQUEST_METHOD=POST", "QUERY_STRING=" + query,
        "CONTENT_LENGTH=" + std::to_string(ReadFile(body).size()), "GATEWAY_INTERFACE=CGI/1.1",
        "KIVO_FRONTEND_CONF=" + base_ + "/frontend.conf", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string errors = base_ + "/requests.err";
    fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
      setsid();
      const int in = open(body.c_str(), O_RDONLY);
      const int out = open(r.answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2)
        _exit(126);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(account_, account_, account_) != 0 ||
                             setresuid(account_, account_, account_) != 0))
        _exit(126);
      const char* argv[] = {script.c_str(), nullptr};
      execve(script.c_str(), const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    EXPECT_GT(r.pid, 0);
    return r;
  }

  // Waits for the front end to end; false when it was still there after
  // `seconds` (it is killed then, with its session).
  static bool AwaitRequest(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }

  // The processes of session `sid` that still run (a zombie has ended), by
  // the names of their program files.
  static std::vector<std::string> RunningInSession(pid_t sid, std::vector<pid_t>* pids = nullptr) {
    std::vector<std::string> names;
    for (const std::string& entry : kivotest::ListDir("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = PathExists("/proc/" + entry + "/stat") ? ReadFile("/proc/" + entry + "/stat") : "";
      const size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0, session = 0;
      if (sscanf(stat.c_str() + end + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
      if (session != sid || state == 'Z') continue;
      char exe[PATH_MAX] = "";
      const ssize_t n = readlink(("/proc/" + entry + "/exe").c_str(), exe, sizeof exe - 1);
      const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
      names.push_back(path.substr(path.rfind('/') + 1));
      if (pids) pids->push_back(atoi(entry.c_str()));
    }
    return names;
  }

  // The pid of the process of session `sid` that runs `program`, or -1.
  static pid_t FindInSession(pid_t sid, const std::string& program) {
    std::vector<pid_t> pids;
    const std::vector<std::string> names = RunningInSession(sid, &pids);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == program) return pids[i];
    return -1;
  }

  // The front end's folders in the temporary folder.
  static std::vector<std::string> IntakeFolders() {
    std::vector<std::string> found;
    for (const std::string& name : kivotest::ListDir(web_ + "/tmp"))
      if (name.rfind("kivo-intake.", 0) == 0) found.push_back(name);
    return found;
  }

  // A text for voiceintake that takes a while to speak.
  static std::string LongText() {
    std::string text;
    while (text.size() < 4000) text += "Guten Tag, Sie sind mit der Telefonanlage verbunden. ";
    return text.substr(0, 4000);
  }

  static void ExpectOwnedByTheAccount(const std::string& path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, account_) << path;
  }

  static inline processtest::OpenTestDirToOthers* open_ = nullptr;
  static inline std::string base_, prefix_, web_;
  static inline unsigned account_ = 0;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
};

const char kBadJob[] = "Auftragsname fehlt oder ist ung\xFCltig (job=A-Z a-z 0-9 _ -, bis 64 Zeichen)\r\n";

TEST_F(Frontend, APdfUploadBecomesAFaxAndTheRedirectCarriesItsPageCount) {
  const std::string pdf = Upload("two.pdf", faxfix::MakePdf({{100, 100, 100}, {300, 500, 80}}));
  const Reply r = Post("pageintake", "job=brief-1&lang=de", pdf);
  EXPECT_EQ(r.status, 302) << r.headers << r.body;
  EXPECT_NE(r.headers.find("location: /kivo-done?job=brief-1&lang=de&pages=2\r\n"), std::string::npos)
      << r.headers;
  JudgeFax(Spool() + "/brief-1", 2);
  for (const char* ext : {".tif", ".sff", ".pdf", ".png"}) ExpectOwnedByTheAccount(Spool() + "/brief-1" + ext);
}

TEST_F(Frontend, AGermanTextIsSpokenIntoAn8kHzPrompt) {
  const std::string text =
      Upload("text.txt", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, die B\xC3\xA4ume bl\xC3\xBChen.\n");
  const Reply r = Post("voiceintake", "job=gruss", text);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=ISO-8859-1\r\n"), std::string::npos)
      << r.headers;
  EXPECT_EQ(r.body, "OK");
  const std::string wav = Spool() + "/gruss.wav";
  EXPECT_EQ(voicetest::RunTool("soxi", {"-r", wav}), "8000\n");
  EXPECT_EQ(voicetest::RunTool("soxi", {"-c", wav}), "1\n");
  const std::vector<int16_t> samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(wav)));
  EXPECT_GT(samples.size(), 8000u);  // a second and more of speech
  ExpectOwnedByTheAccount(wav);
}

TEST_F(Frontend, AWavUploadIsConvertedForTheSpool) {
  const std::string wav = base_ + "/tone.wav";
  voicetest::RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine",
                             "440", "pad", "1", "1"});
  const Reply r = Post("soundintake", "job=ton_1", wav);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "OK");
  const std::string dest = Spool() + "/ton_1.wav";
  EXPECT_EQ(voicetest::RunTool("soxi", {"-r", dest}), "8000\n");
  // One second of tone and half a second of the quiet on either side.
  const size_t samples = voicetest::Samples(voicetest::CheckStoredWav(ReadFile(dest))).size();
  EXPECT_NEAR(static_cast<double>(samples), 16000.0, 400.0);
}

TEST_F(Frontend, ADocumentTheFaxServiceCannotTakeIsRefusedAtOnce) {
  const std::string text = Upload("note.txt", "plain text, no fax can be made of it\n");
  const Reply r = Post("pageintake", "job=note", text);
  EXPECT_EQ(r.status, 500) << r.headers;
  EXPECT_NE(r.body.find("<h4>Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist "
                        "kein geeignetes Programm installiert</h4>"),
            std::string::npos)
      << r.body;
  // Not the 61 s wait for a file that never comes.
  EXPECT_LT(r.seconds, 10.0);
  EXPECT_FALSE(PathExists(Spool() + "/note.tif"));
}

TEST_F(Frontend, FileDestAndRedirInTheQueryAreIgnored) {
  const std::string pdf = Upload("one.pdf", faxfix::MakePdf({{100, 100, 100}}));
  const std::string named = Outside() + "/three.pdf";
  const std::string query = "job=own&file=" + named + "&dest=" + Outside() +
                            "/stolen.tif&redir=http://elsewhere.example/";
  Reply r = Post("pageintake", query, pdf);
  EXPECT_EQ(r.status, 302) << r.body;
  // Our own redirect target, and the page count of the body, not of the
  // three pages the query named.
  EXPECT_NE(r.headers.find("location: " + std::string(kRedir) + "?" + query + "&pages=1\r\n"),
            std::string::npos)
      << r.headers;
  JudgeFax(Spool() + "/own", 1);

  const std::string wav = base_ + "/tone2.wav";
  voicetest::RunTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "300"});
  r = Post("soundintake", "dest=" + Outside() + "/stolen.wav&job=snd&file=" + named, wav);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "OK");
  EXPECT_TRUE(PathExists(Spool() + "/snd.wav"));
  EXPECT_EQ(kivotest::ListDir(Outside()), std::vector<std::string>{"three.pdf"});
}

TEST_F(Frontend, AJobNameThatIsNotOneSafeFileNameIsRefused) {
  const std::string pdf = Upload("refused.pdf", faxfix::MakePdf({{100, 100, 100}}));
  const std::vector<std::string> before = kivotest::ListDir(Spool());
  const std::vector<std::string> queries = {
      "",           "job=",           "lang=de",           "job=../up",         "job=a/b",
      "job=a%2Fb",  "job=a.b",        "job=a+b",           "job=" + std::string(65, 'j'),
      "job=a&job=b", "JOB=a",
  };
  for (const std::string& query : queries) {
    const Reply r = Post("pageintake", query, pdf);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, kBadJob) << query;
  }
  EXPECT_EQ(kivotest::ListDir(Spool()), before);
  // The longest name allowed is taken.
  const Reply r = Post("pageintake", "job=" + std::string(64, 'j'), pdf);
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_TRUE(PathExists(Spool() + "/" + std::string(64, 'j') + ".tif"));
}

TEST_F(Frontend, BodiesBeyondTheLimitsAndOtherMethodsAreRefused) {
  const std::string big = Upload("big.wav", std::string(kMaxUpload + 1, 'x'));
  Reply r = Post("soundintake", "job=big", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Upload zu gro\xDF\r\n");
  EXPECT_FALSE(PathExists(Spool() + "/big.wav"));
  // voiceintake keeps a text of at most 4095 bytes.
  r = Post("voiceintake", "job=lang", Upload("long.txt", std::string(4096, 'a')));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Text zu lang\r\n");
  EXPECT_FALSE(PathExists(Spool() + "/lang.wav"));
  r = Post("voiceintake", "job=get", "", "GET");
  EXPECT_EQ(r.status, 405);
  EXPECT_FALSE(PathExists(Spool() + "/get.wav"));
  // The program's own refusal of an empty text, with the front end's 500.
  r = Post("voiceintake", "job=leer", Upload("empty.txt", ""));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Parameter 'text' fehlt");
}

// The settings name the program that runs, so they are trusted as code is;
// a file others could have changed stops every request, and so does a
// setting the front end does not know.
TEST_F(Frontend, SettingsOthersCouldHaveWrittenStopEveryRequest) {
  const std::string conf = base_ + "/frontend.conf";
  const std::string good = ReadFile(conf);
  const std::string wav = base_ + "/tone3.wav";
  voicetest::RunTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "300"});
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"group may write", 0664, false, good},
      {"others may write", 0646, false, good},
      {"owned by the web server's account", 0644, true, good},
      {"unknown setting", 0644, false, good + "LD_PRELOAD=/tmp/x.so\n"},
      {"relative prefix", 0644, false, good + "prefix=opt/kivo\n"},
      // Read as octal by the shell's arithmetic, 64, and as decimal by test.
      {"max_upload with a leading zero", 0644, false, good + "max_upload=0100\n"},
      {"max_upload with a sign", 0644, false, good + "max_upload=+100\n"},
  };
  for (const Case& c : cases) {
    if (c.otherOwner && account_ == geteuid()) continue;  // no other account to give it to
    WriteFile(conf, c.content);
    ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
    ASSERT_EQ(chown(conf.c_str(), c.otherOwner ? account_ : geteuid(), getegid()), 0);
    const std::string job = "conf" + std::to_string(&c - cases.data());
    const Reply r = Post("soundintake", "job=" + job, wav);
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(r.body, "Systemfehler: Web-Frontend nicht eingerichtet\r\n") << c.what;
    EXPECT_FALSE(PathExists(Spool() + "/" + job + ".wav")) << c.what;
  }
  WriteFile(conf, good);
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  ASSERT_EQ(chown(conf.c_str(), geteuid(), getegid()), 0);
  const Reply r = Post("soundintake", "job=conf", wav);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(ErrorLog().find("frontend.conf can be written by group or others"), std::string::npos);
  EXPECT_NE(ErrorLog().find("max_upload has a leading zero"), std::string::npos);
}

// The web server ends a request that overruns its time with TERM, at any
// moment of it. The front end then ends its program too and removes the
// folder with the saved upload before it goes itself. Many of the moments
// fall while the program speaks: a front end that left it running would
// leave a process of the request behind.
TEST_F(Frontend, TermAtAnyMomentLeavesNothingAndEndsTheProgram) {
  const std::string text = Upload("long.txt", LongText());
  const auto start = std::chrono::steady_clock::now();
  const Request whole = StartRequest("voiceintake", "job=term", text);
  ASSERT_TRUE(AwaitRequest(whole.pid, 60));
  const double full = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(ReadFile(whole.answer).rfind("Status: 200 OK\r\n", 0), 0u) << ReadFile(whole.answer);

  std::mt19937 random(24);
  std::uniform_real_distribution<double> moment(0, full);
  int whileSpeaking = 0;
  for (int i = 0; i < 100; ++i) {
    unlink((Spool() + "/term.wav").c_str());
    const Request r = StartRequest("voiceintake", "job=term", text);
    // One in ten early, where the front end reads its settings and the body.
    const double at = i % 10 == 0 ? moment(random) / 20 : moment(random);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    if (FindInSession(r.pid, "voiceintake") > 0) ++whileSpeaking;
    kill(r.pid, SIGTERM);
    SCOPED_TRACE("request " + std::to_string(i) + ", TERM after " + std::to_string(at) + " s");
    ASSERT_TRUE(AwaitRequest(r.pid, 30));
    const std::vector<std::string> left = RunningInSession(r.pid);
    EXPECT_EQ(left, std::vector<std::string>{});
    if (!left.empty()) kill(-r.pid, SIGKILL);
    EXPECT_EQ(IntakeFolders(), std::vector<std::string>{});
    // The prompt is whole or not there; nothing of it is half written.
    for (const std::string& name : kivotest::ListDir(Spool()))
      EXPECT_TRUE(name[0] != '.' && (name.rfind("term", 0) != 0 || name == "term.wav")) << name;
  }
  EXPECT_GE(whileSpeaking, 30) << "too few moments fell while the program ran";
}

// A request killed outright (SIGKILL) has no chance to clean up: its folder
// stays, locked by its program as long as that runs. A later request
// removes such a folder once nothing holds its lock, and never before.
TEST_F(Frontend, AFolderOfAKilledRequestGoesWithTheNextOnceNothingHoldsIt) {
  const std::string text = Upload("killed.txt", LongText());
  const Request killed = StartRequest("voiceintake", "job=killed", text);
  pid_t program = -1;
  bool ended = false;
  for (int i = 0; i < 2000 && program <= 0 && !ended; ++i) {
    program = FindInSession(killed.pid, "voiceintake");
    if (program > 0) break;
    ended = waitpid(killed.pid, nullptr, WNOHANG) == killed.pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (program <= 0 && !ended) AwaitRequest(killed.pid, 0);
  ASSERT_GT(program, 0) << "the program never ran; the answer: " << ReadFile(killed.answer)
                        << "\nthe front ends' errors: " << ReadFile(base_ + "/requests.err");
  // The program is held still: it stands for one that runs on.
  ASSERT_EQ(kill(program, SIGSTOP), 0);
  ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
  ASSERT_TRUE(AwaitRequest(killed.pid, 10));
  const std::vector<std::string> left = IntakeFolders();
  ASSERT_EQ(left.size(), 1u);
  const std::string folder = web_ + "/tmp/" + left[0];
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  close(fd);

  const std::string wav = base_ + "/short.wav";
  voicetest::RunTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "300"});
  const Request meanwhile = StartRequest("soundintake", "job=meanwhile", wav);
  ASSERT_TRUE(AwaitRequest(meanwhile.pid, 30));
  EXPECT_EQ(ReadFile(meanwhile.answer).rfind("Status: 200 OK\r\n", 0), 0u) << ReadFile(meanwhile.answer);
  EXPECT_EQ(IntakeFolders(), left);
  EXPECT_TRUE(PathExists(folder + "/upload"));

  ASSERT_EQ(kill(program, SIGKILL), 0);
  for (int i = 0; i < 1000 && !RunningInSession(killed.pid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(RunningInSession(killed.pid), std::vector<std::string>{});
  const Request after = StartRequest("soundintake", "job=after", wav);
  ASSERT_TRUE(AwaitRequest(after.pid, 30));
  EXPECT_EQ(ReadFile(after.answer).rfind("Status: 200 OK\r\n", 0), 0u) << ReadFile(after.answer);
  EXPECT_EQ(IntakeFolders(), std::vector<std::string>{});
}

}  // namespace
