// The output routine: what stands at the name decides between a new file,
// a replacement by rename and a rewrite in place; links and other entries
// are replaced, never written through; a failure, also under a file-size
// limit, leaves the old file as it was and no file of ours. Other accounts
// act in children that give up root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "otheraccount.h"
#include "testsupport.h"
#include "winerror.h"
#include "winoutput.h"

namespace {

using kivotest::FreshDir;
using kivotest::ListDir;
using kivotest::ReadFile;
using kivotest::RunInChild;
using kivotest::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGroup = 4242;
constexpr uid_t kOtherOwner = 4343;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

BOOL Write(const std::string& path, const std::string& data) {
  return PlatformWriteOutput(path.c_str(), data.data(), data.size());
}

// Runs body as the unprivileged account without supplementary groups, with
// a temporary folder of its own; the test's folder is opened for passing
// through meanwhile.
int RunAsNobody(const std::string& dir, const std::function<int()>& body) {
  const std::string temp = dir + "/nobody-temp";
  mkdir(temp.c_str(), 0700);
  chown(temp.c_str(), kNobody, kNobody);
  processtest::OpenTestDirToOthers open;
  return RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 90;
    }
    setenv("TMPDIR", temp.c_str(), 1);
    return body();
  });
}

// From here on the named system calls of this process fail with `err`.
bool FailSystemCalls(std::initializer_list<long> calls, int err) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
  for (long nr : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From here on this process's file systems seem to have no nameless files:
// openat with O_TMPFILE fails with EOPNOTSUPP, as such a file system fails it.
bool RefuseNamelessFiles() {
  constexpr uint32_t kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTmpfileBit),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs body in a child, where the file system seems to have no nameless
// files when `named`; a failure in the child fails the test.
void InChild(bool named, const std::function<void()>& body) {
  EXPECT_EQ(RunInChild([&] {
              if (named && !RefuseNamelessFiles()) return 90;
              body();
              return testing::Test::HasFailure() ? 1 : 0;
            }),
            0)
      << (named ? "with named content files" : "with nameless content files");
}

// ---------------------------------------------------------------------------
// What stands at the name
// ---------------------------------------------------------------------------

TEST(PlatformWriteOutput, WhatStandsAtTheNameDecidesTheWay) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> plant;  // puts it at dir/out
    bool written;
    bool inPlace;  // the old file itself holds the result
    mode_t mode;
    gid_t gid;
  } cases[] = {
      {"nothing", [](const std::string&) {}, true, false, 0640, getegid()},
      {"a regular file of another group",
       [](const std::string& d) {
         WriteFile(d + "/out", "an older and longer content");
         chmod((d + "/out").c_str(), 0604);
         chown((d + "/out").c_str(), static_cast<uid_t>(-1), kOtherGroup);
       },
       true, false, 0604, kOtherGroup},
      {"a set-user-ID program",
       [](const std::string& d) {
         WriteFile(d + "/out", "#!/bin/sh\n");
         chmod((d + "/out").c_str(), 04755);
       },
       true, false, 0755, getegid()},
      {"a link to a victim",
       [](const std::string& d) {
         WriteFile(d + "/victim", "victim");
         chmod((d + "/victim").c_str(), 0600);
         symlink((d + "/victim").c_str(), (d + "/out").c_str());
       },
       true, false, 0640, getegid()},
      {"a dangling link",
       [](const std::string& d) { symlink((d + "/nowhere").c_str(), (d + "/out").c_str()); },
       true, false, 0640, getegid()},
      {"a FIFO", [](const std::string& d) { mkfifo((d + "/out").c_str(), 0666); }, true, false,
       0640, getegid()},
      {"a file with a second hard link",
       [](const std::string& d) {
         WriteFile(d + "/out", "old");
         chmod((d + "/out").c_str(), 0600);
         link((d + "/out").c_str(), (d + "/second").c_str());
       },
       true, true, 0600, getegid()},
      {"a folder", [](const std::string& d) { mkdir((d + "/out").c_str(), 0755); }, false, false,
       0, 0},
  };
  const mode_t savedMask = umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = FreshDir();
    c.plant(d);
    std::vector<std::string> names = ListDir(d);
    if (!kivotest::PathExists(d + "/out") && !std::filesystem::is_symlink(d + "/out")) {
      names.push_back("out");
      std::sort(names.begin(), names.end());
    }
    struct stat old {};
    lstat((d + "/out").c_str(), &old);
    const std::string data = "the new content";
    ASSERT_EQ(Write(d + "/out", data), c.written ? TRUE : FALSE);
    EXPECT_EQ(ListDir(d), names);  // nothing left beside it
    const struct stat now = Lstat(d + "/out");
    if (!c.written) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
      EXPECT_TRUE(S_ISDIR(now.st_mode));
      continue;
    }
    ASSERT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(ReadFile(d + "/out"), data);
    EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_gid, c.gid);
    if (kivotest::PathExists(d + "/victim")) {
      EXPECT_EQ(ReadFile(d + "/victim"), "victim");
    }
    if (kivotest::PathExists(d + "/second")) {
      EXPECT_EQ(ReadFile(d + "/second"), data);
    }
    EXPECT_FALSE(kivotest::PathExists(d + "/nowhere"));
  }
  umask(savedMask);
}

// A new file gets the group of a set-group-ID folder at its creation, with
// a name or without one.
TEST(PlatformWriteOutput, NewFilesInAGroupSharedFolderAreWritableByItsGroup) {
  for (const bool named : {false, true}) {
    const std::string d = FreshDir();
    ASSERT_EQ(chown(d.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    ASSERT_EQ(chmod(d.c_str(), 02775), 0);
    InChild(named, [&] {
      umask(077);
      EXPECT_EQ(Write(d + "/out", "x"), TRUE);
    });
    const struct stat st = Lstat(d + "/out");
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(ListDir(d), std::vector<std::string>{"out"});
  }
}

// While it is written the content has no name in the folder, so no reader
// and no kill can meet it there; only where the file system has no nameless
// files is it a hidden file beside the name. Either way it is at the name
// once committed, and nothing else is.
TEST(PlatformOutput, TheContentHasNoNameUntilItIsCommitted) {
  for (const bool named : {false, true}) {
    for (const bool oldFile : {false, true}) {
      SCOPED_TRACE(std::string(named ? "named" : "nameless") + (oldFile ? ", over a file" : ""));
      const std::string d = FreshDir();
      if (oldFile) WriteFile(d + "/out", "old");
      std::vector<std::string> names = ListDir(d);
      InChild(named, [&] {
        PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), 0);
        ASSERT_NE(out, nullptr);
        FILE* stream = PlatformOutputStream(out);
        ASSERT_NE(stream, nullptr);
        fputs("the new content", stream);
        ASSERT_EQ(fflush(stream), 0);
        struct stat content {};
        ASSERT_EQ(fstat(PlatformOutputDescriptor(out), &content), 0);
        EXPECT_EQ(content.st_dev, Lstat(d).st_dev);  // in the destination's file system
        EXPECT_EQ(content.st_nlink, named ? 1u : 0u);
        std::vector<std::string> ours;
        for (const std::string& name : ListDir(d)) {
          if (std::find(names.begin(), names.end(), name) == names.end()) ours.push_back(name);
        }
        if (named) {
          ASSERT_EQ(ours.size(), 1u);
          EXPECT_EQ(ours[0].rfind(".kivo", 0), 0u) << ours[0];
        } else {
          EXPECT_TRUE(ours.empty()) << ours[0];
        }
        EXPECT_EQ(PlatformOutputCommit(out), TRUE);
      });
      EXPECT_EQ(ReadFile(d + "/out"), "the new content");
      EXPECT_EQ(ListDir(d), std::vector<std::string>{"out"});
    }
  }
}

// An append starts from the old file's bytes; a link at the name has none.
TEST(PlatformOutput, ContentFromTheOldFile) {
  const std::string d = FreshDir();
  WriteFile(d + "/out", "first,");
  PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), PLATFORM_OUTPUT_FROM_OLD);
  ASSERT_NE(out, nullptr);
  FILE* stream = PlatformOutputStream(out);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(fseek(stream, 0, SEEK_END), 0);
  fputs("second", stream);
  ASSERT_EQ(PlatformOutputCommit(out), TRUE);
  EXPECT_EQ(ReadFile(d + "/out"), "first,second");

  WriteFile(d + "/victim", "victim");
  symlink((d + "/victim").c_str(), (d + "/link").c_str());
  out = PlatformOutputBegin((d + "/link").c_str(), PLATFORM_OUTPUT_FROM_OLD);
  ASSERT_NE(out, nullptr);
  fputs("alone", PlatformOutputStream(out));
  ASSERT_EQ(PlatformOutputCommit(out), TRUE);
  EXPECT_EQ(ReadFile(d + "/link"), "alone");
  EXPECT_EQ(ReadFile(d + "/victim"), "victim");
}

double Seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// A delivered file is stamped with the time of its commit when asked, not
// with the time of its last write; without the flag it keeps that time. The
// outputs are written together and wait out one pause together.
TEST(PlatformOutput, StampAtCommitDatesTheFileWhenItIsPutAtTheName) {
  struct Case {
    const char* what;
    unsigned options;
    bool hardLinked;  // rewritten in place, whose writes are at commit anyway
    bool atCommit;
  } cases[] = {
      {"by rename, stamped", PLATFORM_OUTPUT_STAMP_AT_COMMIT, false, true},
      {"by rename, not stamped", 0, false, false},
      {"in place, stamped", PLATFORM_OUTPUT_STAMP_AT_COMMIT, true, true},
  };
  const std::string d = FreshDir();
  std::vector<PlatformOutput*> outs;
  for (const Case& c : cases) {
    const std::string path = d + "/" + c.what;
    WriteFile(path, "old");
    if (c.hardLinked) link(path.c_str(), (path + " second").c_str());
    outs.push_back(PlatformOutputBegin(path.c_str(), c.options));
    ASSERT_NE(outs.back(), nullptr) << c.what;
    FILE* stream = PlatformOutputStream(outs.back());
    ASSERT_NE(stream, nullptr);
    fputs("the new content", stream);
    ASSERT_EQ(fflush(stream), 0);
  }
  sleep(2);
  struct timespec beforeCommit {};
  clock_gettime(CLOCK_REALTIME, &beforeCommit);
  for (size_t i = 0; i < outs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_EQ(PlatformOutputCommit(outs[i]), TRUE);
    const std::string path = d + "/" + cases[i].what;
    EXPECT_EQ(ReadFile(path), "the new content");
    // The file system's clock may lag the wall clock by a tick.
    const double modified = Seconds(Lstat(path).st_mtim);
    if (cases[i].atCommit) {
      EXPECT_GE(modified, Seconds(beforeCommit) - 0.1);
    } else {
      EXPECT_LT(modified, Seconds(beforeCommit) - 1.5);
    }
  }
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST(PlatformOutput, AnAbandonedOutputChangesNothing) {
  for (const bool named : {false, true}) {
    const std::string d = FreshDir();
    WriteFile(d + "/out", "previous");
    InChild(named, [&] {
      PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), 0);
      ASSERT_NE(out, nullptr);
      fputs("half of something", PlatformOutputStream(out));
      fflush(PlatformOutputStream(out));
      PlatformOutputAbandon(out);
    });
    EXPECT_EQ(ReadFile(d + "/out"), "previous");
    EXPECT_EQ(ListDir(d), std::vector<std::string>{"out"});
  }
}

// A file-size limit fails the write (the signal ignored as the programs
// ignore it) whether the old file is replaced or rewritten in place: the
// old file keeps its content, and nothing of ours is left.
TEST(PlatformOutput, AFileSizeLimitLeavesTheOldFileAndNothingElse) {
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "in place" : "by rename");
    const std::string d = FreshDir();
    const std::string temp = d + "/temp";
    mkdir(temp.c_str(), 0700);
    WriteFile(d + "/out", "previous");
    if (hardLinked) link((d + "/out").c_str(), (d + "/second").c_str());
    const std::vector<std::string> before = ListDir(d);
    const int status = RunInChild([&] {
      setenv("TMPDIR", temp.c_str(), 1);
      PlatformIgnoreFileSizeSignal();
      rlimit limit = {16384, 16384};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      if (Write(d + "/out", std::string(65536, 'n'))) return 11;
      return GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(d + "/out"), "previous");
    EXPECT_EQ(ListDir(d), before);
    EXPECT_TRUE(ListDir(temp).empty());
  }
}

// A failure late in the commit, after every byte was written: the old file
// keeps its content, rewritten in place or not, and nothing is left.
TEST(PlatformOutput, AFailureAtTheEndLeavesTheOldContent) {
  struct Case {
    const char* what;
    bool hardLinked;
    std::initializer_list<long> calls;
  } cases[] = {
      {"sync in place", true, {SYS_fdatasync}},
      {"sync before the rename", false, {SYS_fdatasync}},
      {"naming the content", false, {SYS_linkat}},
#ifdef SYS_renameat
      {"rename", false, {SYS_renameat, SYS_renameat2}},
#else
      {"rename", false, {SYS_renameat2}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = FreshDir();
    const std::string temp = d + "/temp";
    mkdir(temp.c_str(), 0700);
    WriteFile(d + "/out", "the old content");
    if (c.hardLinked) link((d + "/out").c_str(), (d + "/second").c_str());
    const std::vector<std::string> before = ListDir(d);
    const int status = RunInChild([&] {
      setenv("TMPDIR", temp.c_str(), 1);
      if (!FailSystemCalls(c.calls, EIO)) return 10;
      if (Write(d + "/out", "a new and longer content")) return 11;
      return GetLastError() == ERROR_IO_DEVICE ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(d + "/out"), "the old content");
    EXPECT_EQ(ListDir(d), before);
    EXPECT_TRUE(ListDir(temp).empty());
  }
}

// In place, the final size is reserved before any old byte is written: when
// the limit comes only after the content is written, the reservation fails
// and no write reaches the old file (inotify sees none), not even one that
// is undone afterwards.
TEST(PlatformOutput, InPlaceTheSizeIsReservedBeforeAnyOldByteChanges) {
  const std::string d = FreshDir();
  const std::string temp = d + "/temp";
  mkdir(temp.c_str(), 0700);
  WriteFile(d + "/out", std::string(100, 'o'));
  link((d + "/out").c_str(), (d + "/second").c_str());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (d + "/out").c_str(), IN_MODIFY), 0);
  const int status = RunInChild([&] {
    setenv("TMPDIR", temp.c_str(), 1);
    PlatformIgnoreFileSizeSignal();
    PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), 0);
    if (!out) return 10;
    FILE* stream = PlatformOutputStream(out);
    const std::string data(65536, 'n');
    if (fwrite(data.data(), 1, data.size(), stream) != data.size()) return 11;
    if (fflush(stream) != 0) return 11;
    rlimit limit = {16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
    if (PlatformOutputCommit(out)) return 13;
    return GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the old file was written";
  close(watch);
  EXPECT_EQ(Lstat(d + "/second").st_size, 100);
  EXPECT_EQ(ReadFile(d + "/second"), std::string(100, 'o'));
  EXPECT_EQ(ListDir(d), (std::vector<std::string>{"out", "second", "temp"}));
  EXPECT_TRUE(ListDir(temp).empty());
}

// A rewrite in place holds the old file's writer lock from the beginning to
// the end, so a reader that waits for finished files never takes it half
// written.
TEST(PlatformOutput, AnOldFileRewrittenInPlaceIsLockedThroughout) {
  const std::string d = FreshDir();
  WriteFile(d + "/out", "old");
  link((d + "/out").c_str(), (d + "/second").c_str());
  PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), 0);
  ASSERT_NE(out, nullptr);
  fputs("new", PlatformOutputStream(out));
  const int probe = open((d + "/second").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(PlatformOutputCommit(out), TRUE);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  EXPECT_EQ(ReadFile(d + "/second"), "new");
}

// ---------------------------------------------------------------------------
// The file that was locked
// ---------------------------------------------------------------------------

// What the other writer does each time someone else opens the file it has
// locked at d/out.
struct Moves {
  int times;           // at most
  bool replace;        // puts a new file at the name
  bool holdNew;        // and locks it, watched for opens in turn
  std::string remove;  // removes this name, "" for none
};

// Another writer that holds the lock of the file at d/out and makes its
// moves each time someone else opens the file it holds; then it lets that
// file go. It works in a thread until it is destroyed.
class LockingReplacer {
 public:
  LockingReplacer(const std::string& d, const Moves& moves) : d_(d), moves_(moves) {
    held_ = open((d + "/out").c_str(), O_RDONLY | O_CLOEXEC);
    flock(held_, LOCK_EX);
    watch_ = inotify_init1(IN_CLOEXEC);
    current_ = inotify_add_watch(watch_, (d + "/out").c_str(), IN_OPEN);
    pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~LockingReplacer() {
    Finish();
    close(stop_[0]);
    close(watch_);
    if (held_ >= 0) close(held_);
  }
  // Lets a move under way end, then stops: what it did can be looked at.
  void Finish() {
    if (!thread_.joinable()) return;
    close(stop_[1]);
    thread_.join();
  }
  int moved() const { return moved_; }
  std::string last() const { return "replacement " + std::to_string(moved_); }

 private:
  void Run() {
    while (moved_ < moves_.times && OpenedByAnother()) {
      ++moved_;
      int nextHeld = -1;
      if (moves_.replace) {
        const std::string next = d_ + "/next";
        WriteFile(next, last());
        if (moves_.holdNew) {
          nextHeld = open(next.c_str(), O_RDONLY | O_CLOEXEC);
          flock(nextHeld, LOCK_EX);
          inotify_rm_watch(watch_, current_);
          current_ = inotify_add_watch(watch_, next.c_str(), IN_OPEN);
        }
        rename(next.c_str(), (d_ + "/out").c_str());
      }
      if (!moves_.remove.empty()) unlink(moves_.remove.c_str());
      close(held_);
      held_ = nextHeld;
      if (held_ < 0) return;
    }
  }
  // Waits until the watched file is opened, or the end.
  bool OpenedByAnother() {
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents) return false;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->wd == current_ && (e->mask & IN_OPEN)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  const std::string d_;
  const Moves moves_;
  int held_ = -1;
  int watch_ = -1;
  int current_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> moved_{0};
  std::thread thread_;
};

// A second hard link means a rewrite in place. While the writer waits for
// the lock, its holder changes what the name and the links are: the writer
// decides on what it finds once it has the lock. Its content must end up at
// the name, in place only in the file still there, and the files kept by
// other links stay as they were.
TEST(PlatformOutput, InPlaceOnlyOnTheFileStillAtTheName) {
  struct Case {
    const char* what;
    std::vector<std::string> links;  // besides out
    bool replace;
    const char* remove;
    bool inPlace;
  } cases[] = {
      {"another file at the name, the second link removed", {"second"}, true, "second", false},
      {"another file at the name, two links kept", {"second", "third"}, true, "", false},
      {"the second link removed", {"second"}, false, "second", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = FreshDir();
    WriteFile(d + "/out", "the old content");
    for (const std::string& name : c.links) link((d + "/out").c_str(), (d + "/" + name).c_str());
    // Held open, the old file keeps its number for the comparison below.
    const int old = open((d + "/out").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat oldStat {};
    ASSERT_EQ(fstat(old, &oldStat), 0);
    PlatformOutput* out = nullptr;
    {
      LockingReplacer other(d, {1, c.replace, false, *c.remove ? d + "/" + c.remove : ""});
      out = PlatformOutputBegin((d + "/out").c_str(), 0);
      EXPECT_EQ(other.moved(), 1);
    }
    ASSERT_NE(out, nullptr);
    fputs("the writer's content", PlatformOutputStream(out));
    ASSERT_EQ(PlatformOutputCommit(out), TRUE);
    EXPECT_EQ(ReadFile(d + "/out"), "the writer's content");
    EXPECT_EQ(Lstat(d + "/out").st_ino == oldStat.st_ino, c.inPlace);
    close(old);
    std::vector<std::string> names = {"out"};
    for (const std::string& name : c.links) {
      if (name == c.remove) continue;
      EXPECT_EQ(ReadFile(d + "/" + name), "the old content") << name;
      names.push_back(name);
    }
    EXPECT_EQ(ListDir(d), names);
  }
}

// A name given to yet another file each time the writer has the one before
// locked is looked at a few times only; then the output fails as shared, and
// the name keeps the other writer's file.
TEST(PlatformOutput, ANameThatKeepsChangingIsGivenUpOn) {
  const std::string d = FreshDir();
  WriteFile(d + "/out", "the old content");
  constexpr int kMany = 20;
  LockingReplacer other(d, {kMany, true, true, ""});
  PlatformOutput* out = PlatformOutputBegin((d + "/out").c_str(), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  PlatformOutputAbandon(out);
  // The writer's last look may have set off one more move.
  other.Finish();
  EXPECT_GT(other.moved(), 1);
  EXPECT_LT(other.moved(), kMany);
  EXPECT_EQ(ReadFile(d + "/out"), other.last());
  EXPECT_EQ(ListDir(d), std::vector<std::string>{"out"});
}

// ---------------------------------------------------------------------------
// Where the rename cannot be done
// ---------------------------------------------------------------------------

// Another account may write the file but not the folder: the file is
// rewritten in place and nothing else is made.
TEST(PlatformOutput, AWritableFileInAFolderTheAccountMayNotWrite) {
  const std::string d = FreshDir();
  const std::string folder = d + "/closed";
  mkdir(folder.c_str(), 0755);
  WriteFile(folder + "/out", "a longer old content");
  chmod((folder + "/out").c_str(), 0666);
  const ino_t ino = Lstat(folder + "/out").st_ino;
  EXPECT_EQ(RunAsNobody(d, [&] { return Write(folder + "/out", "new") ? 0 : 1; }), 0);
  EXPECT_EQ(ReadFile(folder + "/out"), "new");
  EXPECT_EQ(Lstat(folder + "/out").st_ino, ino);
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"out"});
  EXPECT_TRUE(ListDir(d + "/nobody-temp").empty());
  // A name that does not exist there yet cannot be made.
  EXPECT_EQ(RunAsNobody(d, [&] {
              return !Write(folder + "/new", "x") && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"out"});
}

// An account without privileges names the content through /proc, as a new
// file and over its old one.
TEST(PlatformOutput, AnAccountWithoutPrivilegesPutsItsContentAtTheName) {
  const std::string d = FreshDir();
  const std::string folder = d + "/own";
  mkdir(folder.c_str(), 0755);
  chown(folder.c_str(), kNobody, kNobody);
  for (const char* content : {"first", "second"}) {
    EXPECT_EQ(RunAsNobody(d, [&] { return Write(folder + "/out", content) ? 0 : 1; }), 0);
    EXPECT_EQ(ReadFile(folder + "/out"), content);
    EXPECT_EQ(Lstat(folder + "/out").st_uid, kNobody);
    EXPECT_EQ(ListDir(folder), std::vector<std::string>{"out"});
  }
}

// A replacement must keep the old file's group; an account outside that
// group rewrites the file in place instead. In a sticky folder another
// account's file cannot be renamed over, so it is rewritten in place too.
TEST(PlatformOutput, AGroupThatCannotBeKeptOrAStickyFolderMeansInPlace) {
  const std::string d = FreshDir();
  const std::string own = d + "/own";
  mkdir(own.c_str(), 0755);
  chown(own.c_str(), kNobody, kNobody);
  WriteFile(own + "/out", "old");
  chown((own + "/out").c_str(), kNobody, kOtherGroup);
  chmod((own + "/out").c_str(), 0664);
  const std::string sticky = d + "/sticky";
  mkdir(sticky.c_str(), 0755);
  chmod(sticky.c_str(), 01777);
  WriteFile(sticky + "/out", "old");
  chown((sticky + "/out").c_str(), kOtherOwner, kNobody);  // a group the account is in
  chmod((sticky + "/out").c_str(), 0666);
  for (const std::string& folder : {own, sticky}) {
    SCOPED_TRACE(folder);
    const struct stat before = Lstat(folder + "/out");
    EXPECT_EQ(RunAsNobody(d, [&] { return Write(folder + "/out", "new content") ? 0 : 1; }), 0);
    const struct stat after = Lstat(folder + "/out");
    EXPECT_EQ(ReadFile(folder + "/out"), "new content");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(ListDir(folder), std::vector<std::string>{"out"});
  }
}

}  // namespace
