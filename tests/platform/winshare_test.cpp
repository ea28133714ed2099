// Share modes between real processes: a writer's lock in one process makes
// the "no sharing" open of another fail with 32 until it is released, and
// appenders of several processes at once deliver every line whole.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "spawn.h"
#include "testsupport.h"
#include "winerror.h"
#include "winfile.h"
#include "wintime.h"

namespace {

using kivotest::Spawned;

// Share mode 0 asks that no one else holds the file for reading or writing. The open only succeeds
// when no other handle conflicts, which makes it a probe.
HANDLE OpenUnshared(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The probe fails with 32 exactly while the other process holds the file.
void ExpectHeldUntilReleased(Spawned& holder, const std::string& path) {
  // The holder prints "ready" only once it holds the file. The probes must run between that line
  // and CloseInput, which lets the holder release the file and exit.
  ASSERT_EQ(holder.ReadLine(), "ready");
  SetLastError(0);
  EXPECT_EQ(OpenUnshared(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A writer of ours is kept out as well, and truncates nothing.
  HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CREATE_ALWAYS would empty the file if the open went through. The file content checked by the
  // callers shows that it did not.
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Once its input is closed, the holder releases the file and must exit with 0. The same probe
  // then succeeds.
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  HANDLE h = OpenUnshared(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(ShareAcrossProcesses, AWholeFileWriterStreamBlocksTheProbe) {
  const std::string path = kivotest::FreshDir() + "/out.bin";
  // The holder keeps a stream opened with "wb". "held\n" is what it wrote, and it survives the
  // refused CREATE_ALWAYS.
  Spawned holder("platform_helper", {"hold-stream", path, "wb"});
  ExpectHeldUntilReleased(holder, path);
  EXPECT_EQ(kivotest::ReadFile(path), "held\n");
}

TEST(ShareAcrossProcesses, AWriteHandleWithoutShareWriteBlocksTheProbe) {
  const std::string path = kivotest::FreshDir() + "/out.bin";
  Spawned holder("platform_helper", {"hold-handle", path, std::to_string(GENERIC_WRITE),
                                     std::to_string(FILE_SHARE_READ)});
  ExpectHeldUntilReleased(holder, path);
}

TEST(ShareAcrossProcesses, AnUnsharedHandleKeepsOtherWritersOut) {
  const std::string path = kivotest::FreshDir() + "/out.bin";
  kivotest::WriteFile(path, "mine");
  HANDLE mine = OpenUnshared(path);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  Spawned other("platform_helper", {"hold-handle", path, std::to_string(GENERIC_WRITE),
                                    std::to_string(FILE_SHARE_READ)});
  // The helper reports its failure as "failed 32" and exits with 1. The file keeps its content.
  EXPECT_EQ(other.ReadLine(), "failed 32");
  EXPECT_EQ(other.Wait(), 1);
  CloseHandle(mine);
  EXPECT_EQ(kivotest::ReadFile(path), "mine");
}

TEST(ShareAcrossProcesses, AnAppendWaitsForAnExclusiveHolder) {
  const std::string path = kivotest::FreshDir() + "/app.log";
  kivotest::WriteFile(path, "");
  HANDLE exclusive = OpenUnshared(path);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  // One line is appended by writer "A". The helper waits for its input to close before it writes.
  Spawned appender("platform_helper", {"append", path, "A", "1"});
  ASSERT_EQ(appender.ReadLine(), "ready");
  appender.CloseInput();
  // The pause gives the appender time to try. Until the exclusive handle closes, the file must
  // stay empty.
  Sleep(300);
  EXPECT_EQ(kivotest::ReadFile(path), "");  // the line waits while the file is held
  CloseHandle(exclusive);
  EXPECT_EQ(appender.Wait(), 0);
  // Only the start of the line is checked: tag A and number 0.
  EXPECT_EQ(kivotest::ReadFile(path).substr(0, 4), "A 0 ");
}

TEST(ShareAcrossProcesses, ParallelAppendersDeliverEveryLineWhole) {
  const std::string path = kivotest::FreshDir() + "/shared.log";
  constexpr int kLines = 400;
  // Four handle appenders and two stream appenders each write 400 lines of their own letter.
  const std::vector<std::pair<std::string, std::string>> writers = {
      {"append", "A"}, {"append", "B"}, {"append", "C"}, {"append", "D"},
      {"append-stream", "E"}, {"append-stream", "F"},
  };
  std::vector<std::unique_ptr<Spawned>> procs;
  for (const auto& w : writers) {
    procs.push_back(std::make_unique<Spawned>(
        "platform_helper", std::vector<std::string>{w.first, path, w.second, std::to_string(kLines)}));
  }
  for (auto& p : procs) ASSERT_EQ(p->ReadLine(), "ready");
  // Each writer waits on its input after "ready", so closing the inputs one after another lets all
  // six write at the same time.
  for (auto& p : procs) p->CloseInput();  // all start at once
  // Meanwhile, probes without sharing come and go; they must never cut a line.
  for (int i = 0; i < 50; ++i) {
    HANDLE h = OpenUnshared(path);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(), 0);

  const std::string text = kivotest::ReadFile(path);
  std::map<char, int> next;
  size_t pos = 0, lines = 0;
  // Every line must end in "\r\n". A missing terminator at the end means the last line was cut.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "unterminated tail at " << pos;
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    std::istringstream in(line);
    std::string tag, body;
    int number = -1;
    in >> tag >> number >> body;
    ASSERT_EQ(tag.size(), 1u) << line;
    // The body must be 300 copies of the tag. Letters from another writer inside it mean two
    // writes were interleaved.
    ASSERT_EQ(body, std::string(300, tag[0])) << "mixed line: " << line;
    ASSERT_EQ(line, tag + " " + std::to_string(number) + " " + body);
    // std::map starts each letter at 0, so every writer's numbers must arrive as 0, 1, 2 and so
    // on, none missing and none repeated.
    EXPECT_EQ(number, next[tag[0]]) << "out of order for " << tag;
    next[tag[0]] = number + 1;
  }
  // Six writers times 400 lines make 2400 lines. Each letter's next number must end at 400.
  EXPECT_EQ(lines, writers.size() * kLines);
  for (const auto& w : writers) EXPECT_EQ(next[w.second[0]], kLines) << w.second;
}

}  // namespace
