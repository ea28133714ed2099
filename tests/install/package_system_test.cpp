// The Debian package on this machine itself, as an administrator meets it:
// built from the install-only build (scripts/package) and judged by
// lintian, installed with apt-get, enabled in the system's Apache and sent a
// document, a text and a sound with curl, upgraded, installed over an
// installation from source, and purged.
//
// It is the one test that touches the machine's own folders, so it runs
// only when asked (KIVO_SYSTEM_TESTS=1, which .ci/run sets) and as root.
// Before each case it moves the package's folders aside (so the package
// meets a machine that has never seen it) and copies Apache's; afterwards
// it puts back exactly what it found and stops an Apache it started. It
// refuses to run where the package, its programs' folder or an Apache
// configuration of the same name is there already.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../pageintake/faxdoc_fixtures.h"
#include "../voiceintake/voicetest.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using kivotest::PathExists;
using kivotest::ReadFile;
using kivotest::WriteFile;

const char kPackage[] = "kivo-intake";
const char kPrefix[] = "/usr/lib/kivo";
const char kData[] = "/var/lib/KIVOBOX";
const char kSpool[] = "/var/spool/kivo";
const char kFrontendConf[] = "/etc/kivo/frontend.conf";
const char kApacheConf[] = "/etc/apache2/conf-available/kivo-intake.conf";
const char kApachePidFile[] = "/run/apache2/apache2.pid";

bool Asked() {
  const char* v = getenv("KIVO_SYSTEM_TESTS");
  return v && strcmp(v, "1") == 0;
}

// What an administrator's root shell has: no setting of the test process
// (its KIVO_* folders) reaches apt, the maintainer scripts or Apache.
std::vector<std::string> AdminEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "HOME=/root", "DEBIAN_FRONTEND=noninteractive"};
}

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

kivotest::ProgramResult Command(const std::vector<std::string>& argv, int timeoutSec = 600) {
  return kivotest::RunProgram(argv[0], {argv.begin() + 1, argv.end()}, AdminEnvironment(), "", timeoutSec);
}

// Runs a command an administrator types; a failure stops the test case.
void Must(const std::vector<std::string>& argv) {
  const kivotest::ProgramResult r = Command(argv);
  ASSERT_EQ(r.exitCode, 0) << Join(argv) << "\n" << r.out << r.err;
}

// apt-get waits for the package manager's lock rather than failing at once,
// should another session on the machine hold it.
std::vector<std::string> AptGet(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"});
  return args;
}

std::string InstalledVersion() {
  const kivotest::ProgramResult r =
      Command({"/usr/bin/dpkg-query", "-W", "-f", "${Status} ${Version}", kPackage});
  const std::string installed = "install ok installed ";
  return r.exitCode == 0 && r.out.rfind(installed, 0) == 0 ? r.out.substr(installed.size()) : "";
}

bool KnownToDpkg() {
  const kivotest::ProgramResult r = Command({"/usr/bin/dpkg-query", "-W", "-f", "${Status}", kPackage});
  return r.exitCode == 0 && r.out.find("not-installed") == std::string::npos;
}

struct Mode {
  unsigned mode, uid, gid;
  bool operator==(const Mode&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Mode& m) {
  return o << std::oct << m.mode << std::dec << " " << m.uid << ":" << m.gid;
}
Mode ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0, ~0u, ~0u};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

unsigned WebAccount() {
  const passwd* pw = getpwnam("www-data");
  return pw ? pw->pw_uid : ~0u;
}

// ---------------------------------------------------------------------------
// The machine's folders: what they hold, and putting them back
// ---------------------------------------------------------------------------

// Every entry below a folder: its kind, mode, owners and content (a
// symbolic link's target). A folder's times are left out: they change with
// any entry made and removed again.
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& root) {
  Snapshot s;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                          const std::string& rel) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::ostringstream d;
    d << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
    if (S_ISDIR(st.st_mode)) {
      d << "folder";
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(path, ec))
        walk(e.path().string(), rel + "/" + e.path().filename().string());
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      d << "link to " << fs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      d << "file of " << st.st_size << " bytes, " << std::hash<std::string>()(ReadFile(path));
    } else {
      d << "special " << (st.st_mode & S_IFMT);
    }
    s[rel.empty() ? "." : rel] = d.str();
  };
  walk(root, "");
  return s;
}

// The entries in which two snapshots differ, one a line.
std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      out += "  gone:    " + path + " (" + what + ")\n";
    } else if (it->second != what) {
      out += "  changed: " + path + " (" + what + " -> " + it->second + ")\n";
    }
  }
  for (const auto& [path, what] : after)
    if (!before.count(path)) out += "  new:     " + path + " (" + what + ")\n";
  return out;
}

// The folders each case may change. The package's own are moved aside
// whole (a rename keeps every entry as it is) and come back by rename;
// Apache's are copied and put back from the copy where they differ; the
// run-time folders Apache and the web account make are removed again when
// they were not there.
class Machine {
 public:
  static constexpr const char* kMoved[] = {"/var/lib/KIVOBOX", "/run/lock/kivo", "/etc/kivo",
                                           "/var/spool/kivo"};
  static constexpr const char* kCopied[] = {"/etc/apache2", "/var/lib/apache2", "/var/log/apache2"};

  // Where a moved folder waits; a leftover of a run that died is refused.
  static std::string Aside(const std::string& path) {
    const fs::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + ".saved-by-kivo-system-test")).string();
  }

  // Each step is recorded as it is done, so that Restore touches only what
  // a Save that stopped half-way has put aside.
  void Save(const std::string& copies) {
    copies_ = copies;
    apacheWasRunning_ = ApacheRunning();
    for (const std::string& path : Created()) {
      if (PathExists(path)) existed_.insert(path);
    }
    createdKnown_ = true;
    for (const char* path : kCopied) {
      const Snapshot before = Take(path);
      if (PathExists(path)) {
        ASSERT_NO_FATAL_FAILURE(Must({"/bin/cp", "-a", path, Copy(path)}));
        // Only a copy that holds the same is ever put in the folder's place.
        ASSERT_EQ(Differences(before, Take(Copy(path))), "") << "the copy of " << path;
      }
      before_[path] = before;
    }
    for (const char* path : kMoved) {
      ASSERT_FALSE(PathExists(Aside(path)))
          << Aside(path) << " is left from a package test that did not finish: move it back to "
          << path << " by hand";
      if (PathExists(path)) {
        ASSERT_EQ(rename(path, Aside(path).c_str()), 0) << path << ": " << strerror(errno);
        moved_.insert(path);
      }
      handled_.insert(path);
    }
  }

  // Puts everything back; the differences found before that, by folder.
  std::map<std::string, std::string> Restore() {
    std::map<std::string, std::string> found;
    if (createdKnown_ && ApacheRunning() && !apacheWasRunning_) StopApache();
    for (const std::string& path : handled_) {
      Must({"/bin/rm", "-rf", path});
      if (moved_.count(path)) {
        EXPECT_EQ(rename(Aside(path).c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
      }
    }
    handled_.clear();
    moved_.clear();
    for (const auto& [path, before] : before_) {
      // A running Apache of the machine's own goes on writing its logs.
      if (path == "/var/log/apache2" && apacheWasRunning_) continue;
      const std::string diff = Differences(before, Take(path));
      if (diff.empty()) continue;
      found[path] = diff;
      if (!before.empty() && Differences(before, Take(Copy(path))) != "") {
        ADD_FAILURE() << "no good copy of " << path << " to put back; it differs:\n" << diff;
        continue;
      }
      Must({"/bin/rm", "-rf", path});
      if (!before.empty()) Must({"/bin/cp", "-a", Copy(path), path});
      EXPECT_EQ(Differences(before, Take(path)), "") << path << " was not put back";
    }
    if (createdKnown_) {
      for (const std::string& path : Created()) {
        if (!existed_.count(path)) Must({"/bin/rm", "-rf", path});
      }
      if (apacheWasRunning_) Must({"/usr/sbin/service", "apache2", "restart"});
    }
    return found;
  }

  const Snapshot& Before(const std::string& path) { return before_[path]; }
  bool ApacheWasRunning() const { return apacheWasRunning_; }

  static bool ApacheRunning() {
    if (!PathExists(kApachePidFile)) return false;
    const pid_t pid = atoi(ReadFile(kApachePidFile).c_str());
    return pid > 0 && kill(pid, 0) == 0;
  }

  static void StopApache() {
    const pid_t pid = atoi(ReadFile(kApachePidFile).c_str());
    Must({"/usr/sbin/apache2ctl", "stop"});
    for (int i = 0; i < 200 && pid > 0 && kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pid > 0 && kill(pid, 0) == 0) << "the machine's Apache did not stop";
  }

 private:
  // Apache's run-time folders, and the web account's private temporary
  // folder the programs make when the front end gives them no TMPDIR.
  static std::vector<std::string> Created() {
    return {"/run/apache2", "/run/lock/apache2", "/tmp/kivo-" + std::to_string(WebAccount())};
  }

  // The copy of a folder: its whole path in the name (/etc/apache2 and
  // /var/lib/apache2 share their last name).
  std::string Copy(const std::string& path) const {
    std::string name = path.substr(1);
    std::replace(name.begin(), name.end(), '/', '_');
    return copies_ + "/" + name;
  }

  std::string copies_;
  std::set<std::string> handled_, moved_, existed_;
  std::map<std::string, Snapshot> before_;  // of the folders copied
  bool apacheWasRunning_ = false, createdKnown_ = false;
};

// ---------------------------------------------------------------------------
// The fixture: two versions of the package, built once
// ---------------------------------------------------------------------------

class Package : public testing::Test {
 protected:
  static std::string OldVersion() { return KIVO_PROJECT_VERSION; }
  static std::string NewVersion() { return std::string(KIVO_PROJECT_VERSION) + "+1"; }

  static void SetUpTestSuite() {
    if (!Asked() || geteuid() != 0) return;
    debs_ = kivotest::FreshDir("debs");
    for (const std::string& version : {OldVersion(), NewVersion()}) {
      const kivotest::ProgramResult r = kivotest::RunProgram(
          std::string(KIVO_SOURCE_DIR) + "/scripts/package",
          {"--no-lintian", "--version=" + version, "--output=" + debs_,
           "--build-dir=" KIVO_PACKAGE_BUILD_DIR},
          AdminEnvironment(), "", 1200);
      if (r.exitCode != 0) {
        buildError_ += "scripts/package --version=" + version + " failed:\n" + r.out + r.err;
        return;
      }
    }
  }

  void SetUp() override {
    if (!Asked())
      GTEST_SKIP() << "installs and purges the Debian package on this machine: KIVO_SYSTEM_TESTS=1 runs it";
    ASSERT_EQ(geteuid(), 0u) << "KIVO_SYSTEM_TESTS=1 asks for the package test, which needs root";
    ASSERT_EQ(buildError_, "");
    ASSERT_TRUE(PathExists(Deb(OldVersion())) && PathExists(Deb(NewVersion())));
    ASSERT_FALSE(KnownToDpkg()) << kPackage << " is on this machine already; the test leaves it alone";
    ASSERT_FALSE(PathExists(kPrefix)) << kPrefix << " is there already; the test leaves it alone";
    ASSERT_FALSE(PathExists(kApacheConf))
        << kApacheConf << " is there already (an install from source?); the test leaves it alone";
    ASSERT_NE(WebAccount(), ~0u) << "no account www-data";
    saving_ = true;
    machine_.Save(kivotest::FreshDir("saved"));
  }

  void TearDown() override {
    if (!saving_) return;
    // A case that stopped half-way leaves the package to be purged here.
    if (KnownToDpkg()) {
      const kivotest::ProgramResult r = Command(AptGet({"purge", kPackage}));
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    const std::map<std::string, std::string> found = machine_.Restore();
    // Purging the package leaves Apache's configuration as it was; the
    // state folder of the a2en*/a2dis* commands keeps its own records of
    // what the administrator's commands did, and is put back as it was.
    EXPECT_EQ(found.count("/etc/apache2") ? found.at("/etc/apache2") : "", "")
        << "/etc/apache2 differed from before the test";
    for (const char* path : Machine::kMoved) EXPECT_FALSE(PathExists(Machine::Aside(path))) << path;
  }

  static std::string Deb(const std::string& version) {
    return debs_ + "/" + kPackage + "_" + version + "_amd64.deb";
  }

  // apt-get install of a package file, as the README tells it; apt must
  // find every dependency installed already (scripts/setup installs them),
  // so the test changes no other package of the machine.
  void Install(const std::string& version, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.insert(args.begin(), "install");
    args.push_back(Deb(version));
    std::vector<std::string> simulate = args;
    simulate.insert(simulate.begin() + 1, "-s");
    const kivotest::ProgramResult plan = Command(AptGet(simulate));
    ASSERT_EQ(plan.exitCode, 0) << plan.out << plan.err;
    std::istringstream lines(plan.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Inst ", 0) != 0) continue;
      ASSERT_EQ(line.rfind(std::string("Inst ") + kPackage + " ", 0), 0u)
          << "apt would install more than the package (run scripts/setup first): " << line;
    }
    ASSERT_NO_FATAL_FAILURE(Must(AptGet(args)));
    ASSERT_EQ(InstalledVersion(), version);
  }

  void Purge() {
    ASSERT_NO_FATAL_FAILURE(Must(AptGet({"purge", kPackage})));
    EXPECT_FALSE(KnownToDpkg());
  }

  // The files and folders dpkg lists for the installed package.
  static std::vector<std::string> PackageFiles() {
    const kivotest::ProgramResult r = Command({"/usr/bin/dpkg", "-L", kPackage});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> files;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line != "/.") files.push_back(line);
    return files;
  }

  static inline std::string debs_, buildError_;
  Machine machine_;
  bool saving_ = false;
};

// The package's own words about itself.
TEST_F(Package, LintianFindsNoError) {
  const kivotest::ProgramResult r = Command({"/usr/bin/lintian", "--fail-on", "error", Deb(OldVersion())});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    if (line.rfind("W: ", 0) == 0) std::cout << "lintian: " << line << "\n";
  }
}

// A machine that has never seen the project: the package makes what the
// programs need, the system's Apache serves them once the administrator
// enables the configuration, and purge takes it all away but the spool.
TEST_F(Package, InstallsServesTheThreeProgramsAndPurgesCleanly) {
  ASSERT_NO_FATAL_FAILURE(Install(OldVersion()));
  const std::vector<std::string> files = PackageFiles();

  // The programs as the build lays them out, the front end where the Apache
  // configuration points, and the settings naming the package's places.
  const std::string bin = std::string(kPrefix) + "/bin";
  EXPECT_EQ(kivotest::ListDir(bin), (std::vector<std::string>{"faxrender", "pageintake", "soundintake",
                                                              "tools", "tts_espeak.so", "voiceintake"}));
  EXPECT_EQ(kivotest::ListDir(bin + "/tools"), std::vector<std::string>{"docraster.so"});
  EXPECT_EQ(kivotest::ListDir(std::string(kPrefix) + "/cgi-bin"),
            (std::vector<std::string>{"pageintake", "soundintake", "voiceintake"}));
  const std::string conf = ReadFile(kFrontendConf);
  EXPECT_NE(conf.find("\nprefix=/usr/lib/kivo\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nspool=/var/spool/kivo\n"), std::string::npos) << conf;
  EXPECT_NE(ReadFile(kApacheConf).find("Define KIVO_PREFIX /usr/lib/kivo\n"), std::string::npos);

  // What the postinst made: the sticky shared folders of the web server's
  // group, the cipher's values for that group only, root's settings and
  // profile, the named-mutex folder and the web account's spool.
  const Mode shared{03775, 0, WebAccount()};
  EXPECT_EQ(ModeOf(kData), shared);
  EXPECT_EQ(ModeOf(std::string(kData) + "/log"), shared);
  EXPECT_EQ(ModeOf(std::string(kData) + "/cipher.key"), (Mode{0640, 0, WebAccount()}));
  EXPECT_EQ(ModeOf(std::string(kData) + "/faxservice.conf").mode, 0644u);
  EXPECT_EQ(ModeOf(std::string(kData) + "/faxservice.conf").uid, 0u);
  EXPECT_EQ(ModeOf(std::string(kData) + "/kivo.kxp").mode, 0644u);
  EXPECT_EQ(ModeOf(std::string(kData) + "/kivo.kxp").uid, 0u);
  EXPECT_EQ(ModeOf("/run/lock/kivo").mode, 01777u);
  EXPECT_EQ(ModeOf(kSpool), (Mode{0750, WebAccount(), WebAccount()}));
  // The configuration is there for the administrator to enable.
  EXPECT_FALSE(PathExists("/etc/apache2/conf-enabled/kivo-intake.conf"));

  // The machine's Apache runs, as it does once apache2 is installed; then
  // the README's steps: the CGI module, the configuration and a restart.
  // Under a threaded MPM the module is mod_cgid, whose daemon only a new
  // server process brings up: after a reload (apache2ctl graceful), or a
  // restart in place (apache2ctl restart), its requests fail with 503;
  // service's restart stops the server and starts it again.
  if (!Machine::ApacheRunning()) {
    ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/apache2ctl", "start"}));
  }
  ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/a2enmod", "cgi"}));
  ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/a2enconf", "kivo-intake"}));
  ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/service", "apache2", "restart"}));
  bool serving = false;
  for (int i = 0; i < 100 && !serving; ++i) {
    serving = Machine::ApacheRunning() &&
              Command({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "2", "http://127.0.0.1/"}).exitCode == 0;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(serving) << ReadFile("/var/log/apache2/error.log");

  const std::string work = kivotest::FreshDir("uploads");
  const std::vector<faxfix::Square> squares = {{100, 142, 100}, {300, 500, 80}};
  WriteFile(work + "/brief.pdf", faxfix::MakePdf(squares));
  WriteFile(work + "/gruss.txt", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln.\n");
  voicetest::RunTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", work + "/ton.wav", "synth", "1",
                             "sine", "440", "pad", "1", "1"});
  struct Upload {
    const char* program;
    const char* job;
    const char* file;
    const char* answer;
  };
  for (const Upload& u : {Upload{"pageintake", "brief-17", "brief.pdf", "Upload erfolgreich"},
                          Upload{"voiceintake", "gruss", "gruss.txt", "OK"},
                          Upload{"soundintake", "ansage", "ton.wav", "OK"}}) {
    const kivotest::ProgramResult r =
        Command({"/usr/bin/curl", "-sS", "--max-time", "170", "-w", "\n%{http_code}", "--data-binary",
             "@" + work + "/" + u.file,
             std::string("http://127.0.0.1/kivo/") + u.program + "?job=" + u.job});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() < 3 ? 0 : r.out.size() - 3), "200") << u.program << ": " << r.out;
    EXPECT_NE(r.out.find(u.answer), std::string::npos) << u.program << ": " << r.out;
  }
  faxfix::uploads::JudgeOutputs(std::string(kSpool) + "/brief-17", squares, kivotest::FreshDir("pictures"));
  const std::string gruss = std::string(kSpool) + "/gruss.wav";
  EXPECT_GT(voicetest::Samples(voicetest::CheckStoredWav(ReadFile(gruss))).size(), 8000u);
  // One second of tone and half a second of the quiet on either side.
  const std::string ansage = std::string(kSpool) + "/ansage.wav";
  EXPECT_NEAR(static_cast<double>(voicetest::Samples(voicetest::CheckStoredWav(ReadFile(ansage))).size()),
              16000.0, 400.0);
  for (const char* name : {"brief-17.tif", "brief-17.sff", "brief-17.pdf", "brief-17.png", "gruss.wav",
                           "ansage.wav"})
    EXPECT_EQ(ModeOf(std::string(kSpool) + "/" + name).uid, WebAccount()) << name;
  const std::vector<std::string> outputs = kivotest::ListDir(kSpool);

  // Purged while Apache serves: the link to the configuration goes with it,
  // and nothing of the package is left but the spool.
  ASSERT_NO_FATAL_FAILURE(Purge());
  EXPECT_FALSE(PathExists("/etc/apache2/conf-enabled/kivo-intake.conf"));
  for (const std::string& file : files) {
    if (!PathExists(file)) continue;
    // A folder other packages share (/usr/lib/tmpfiles.d, ...) stays.
    const kivotest::ProgramResult owner = Command({"/usr/bin/dpkg-query", "-S", file});
    EXPECT_EQ(owner.exitCode, 0) << file << " is left and belongs to no package";
  }
  for (const char* path : {kData, "/run/lock/kivo", "/etc/kivo", kPrefix})
    EXPECT_FALSE(PathExists(path)) << path;
  EXPECT_EQ(kivotest::ListDir(kSpool), outputs);

  // Undoing the administrator's a2enmod gives Apache's configuration as it
  // was before the package came.
  if (!machine_.ApacheWasRunning()) Machine::StopApache();
  const Snapshot before = machine_.Before("/etc/apache2");
  for (const char* mod : {"cgi", "cgid"}) {
    const std::string link = std::string("/mods-enabled/") + mod + ".load";
    if (!before.count(link) && PathExists("/etc/apache2" + link)) Must({"/usr/sbin/a2dismod", "-q", mod});
  }
  EXPECT_EQ(Differences(before, Take("/etc/apache2")), "");
}

// An upgrade keeps the cipher's values, the administrator's settings and
// the spool.
TEST_F(Package, UpgradeKeepsCipherKeyEditedSettingsAndSpool) {
  ASSERT_NO_FATAL_FAILURE(Install(OldVersion()));
  const std::string key = ReadFile(std::string(kData) + "/cipher.key");
  std::string conf = ReadFile(kFrontendConf);
  const size_t at = conf.find("\nmax_upload=");
  ASSERT_NE(at, std::string::npos) << conf;
  conf = conf.substr(0, at) + "\nmax_upload=1048576\n# raised for the site\n" +
         conf.substr(conf.find('\n', at + 1) + 1);
  WriteFile(kFrontendConf, conf);
  const std::string faxConf = std::string(kData) + "/faxservice.conf";
  WriteFile(faxConf, "renderer=/usr/bin/gs\ntimelimit=90\n");
  const std::string earlier = std::string(kSpool) + "/earlier.wav";
  WriteFile(earlier, "an earlier prompt");

  ASSERT_NO_FATAL_FAILURE(Install(NewVersion()));
  // Compared without printing: the values are secret.
  EXPECT_TRUE(ReadFile(std::string(kData) + "/cipher.key") == key) << "cipher.key was replaced";
  EXPECT_EQ(ReadFile(kFrontendConf), conf);
  EXPECT_EQ(kivotest::ListDir("/etc/kivo"), std::vector<std::string>{"frontend.conf"});
  EXPECT_EQ(ReadFile(faxConf), "renderer=/usr/bin/gs\ntimelimit=90\n");
  EXPECT_EQ(ReadFile(earlier), "an earlier prompt");

  ASSERT_NO_FATAL_FAILURE(Purge());
  EXPECT_EQ(ReadFile(earlier), "an earlier prompt");
}

// A machine that had the install from source (scripts/setup before the
// shared folder was sticky, the front end's settings naming /opt/kivo): the
// package keeps the administrator's files, puts its own settings beside
// them, and serves once the settings name /usr/lib/kivo as the README says.
TEST_F(Package, KeepsTheSettingsOfAnInstallFromSource) {
  Must({"/bin/sh", std::string(KIVO_SOURCE_DIR) + "/deploy/prepare-host"});
  for (const std::string& folder : {std::string(kData), std::string(kData) + "/log"})
    ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
  const std::string key = ReadFile(std::string(kData) + "/cipher.key");
  const std::string faxConf = std::string(kData) + "/faxservice.conf";
  WriteFile(faxConf, "renderer=/usr/bin/gs\ntimelimit=120\n");
  ASSERT_EQ(mkdir("/etc/kivo", 0755), 0);
  const std::string ours = "# the site's front end\nspool=/var/spool/kivo\nprefix=/opt/kivo\nmax_upload=2097152\n";
  WriteFile(kFrontendConf, ours);
  ASSERT_EQ(chmod(kFrontendConf, 0644), 0);

  // The README's command for such a machine: keep the files that are there.
  ASSERT_NO_FATAL_FAILURE(Install(OldVersion(), {"-o", "Dpkg::Options::=--force-confold"}));
  EXPECT_EQ(ReadFile(kFrontendConf), ours);
  const std::string packaged = std::string(kFrontendConf) + ".dpkg-dist";
  ASSERT_TRUE(PathExists(packaged));
  EXPECT_NE(ReadFile(packaged).find("\nprefix=/usr/lib/kivo\n"), std::string::npos);
  // Compared without printing: the values are secret.
  EXPECT_TRUE(ReadFile(std::string(kData) + "/cipher.key") == key) << "cipher.key was replaced";
  EXPECT_EQ(ReadFile(faxConf), "renderer=/usr/bin/gs\ntimelimit=120\n");
  EXPECT_TRUE(PathExists(std::string(kData) + "/kivo.kxp"));
  EXPECT_EQ(ModeOf(kData).mode, 03775u);

  // prefix=/usr/lib/kivo, and the package's front end runs the package's
  // soundintake for the web account (the upload comes on its standard
  // input, as Apache hands it over).
  Must({"/bin/sed", "-i", "s|^prefix=.*|prefix=/usr/lib/kivo|", kFrontendConf});
  const std::string work = kivotest::FreshDir("upload");
  voicetest::RunTool("sox", {"-n", "-r", "8000", "-c", "1", "-b", "16", work + "/ton.wav", "synth", "1",
                             "sine", "440"});
  const std::string wav = ReadFile(work + "/ton.wav");
  const std::string account = std::to_string(WebAccount());
  const kivotest::ProgramResult r = kivotest::RunProgram(
      "/usr/bin/setpriv",
      {"--reuid=" + account, "--regid=" + account, "--clear-groups", "--",
       std::string(kPrefix) + "/cgi-bin/soundintake"},
      {"PATH=/usr/bin:/bin", "REQUEST_METHOD=POST", "QUERY_STRING=job=ton",
       "CONTENT_LENGTH=" + std::to_string(wav.size())},
      wav, 120);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Status: 200 OK\r\n", 0), 0u) << r.out << r.err;
  EXPECT_TRUE(PathExists(std::string(kSpool) + "/ton.wav"));

  ASSERT_NO_FATAL_FAILURE(Purge());
}

}  // namespace
