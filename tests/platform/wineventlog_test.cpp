// Tests of the event sources on the entry file and of the token's user: what
// registration refuses, the line an entry becomes, and the buffer protocol
// of GetTokenInformation.
#include "wineventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testsupport.h"
#include "winerror.h"
#include "winsecurity.h"
#include "wintoken.h"

using kivotest::FreshDir;

namespace {

// Points KIVO_EVENTLOG_FILE elsewhere for one test and back afterwards.
class EventFile {
 public:
  explicit EventFile(const std::string& path) : saved_(getenv("KIVO_EVENTLOG_FILE")) {
    setenv("KIVO_EVENTLOG_FILE", path.c_str(), 1);
  }
  ~EventFile() { setenv("KIVO_EVENTLOG_FILE", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

}  // namespace

TEST(RegisterEventSourceA, RefusesWhatItCannotServe) {
  const std::string dir = FreshDir();
  {
    const EventFile file(dir + "/events.txt");
    EXPECT_EQ(RegisterEventSourceA("otherhost", "KIVOBOX"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  {
    // A FIFO in place of the file would stall every report.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const EventFile file(dir + "/fifo");
    EXPECT_EQ(RegisterEventSourceA(nullptr, "KIVOBOX"), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  }
  {
    const EventFile file(dir);
    EXPECT_EQ(RegisterEventSourceA(nullptr, "KIVOBOX"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST(ReportEventA, OneLinePerEntryWithItsTextsSeparatedByTabs) {
  const std::string path = FreshDir() + "/events.txt";
  const EventFile file(path);
  HANDLE source = RegisterEventSourceA(nullptr, "OTHER");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[3] = {"one", nullptr, "three\nlines"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_AUDIT_FAILURE, 2, 0x10, nullptr, 3, 4, strings,
                           const_cast<char*>("raw")));
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_FALSE(ReportEventA(source, 0x20, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DeregisterEventSource(source));

  const std::string text = kivotest::ReadFile(path);
  const std::string pid = std::to_string(getpid());
  // "yyyy-mm-dd hh:mm:ss " comes first.
  ASSERT_GT(text.size(), 20u);
  const size_t second = text.find('\n') + 1;
  EXPECT_EQ(text.substr(20, second - 20),
            "OTHER[" + pid + "]: audit-failure category=2 event=0x00000010 user=-: one\t\tthree\\nlines\n");
  EXPECT_EQ(text.substr(second + 20), "OTHER[" + pid + "]: success category=0 event=0x00000000 user=-: \n");
}

TEST(ReportEventA, WaitsForAnExclusiveHolderOfTheFile) {
  const std::string path = FreshDir() + "/events.txt";
  const EventFile file(path);
  HANDLE source = RegisterEventSourceA(nullptr, "KIVOBOX");
  ASSERT_NE(source, nullptr);
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  // Whether the entry was in the file while the holder still had it: a
  // report that did not wait would have written under the holder's lock.
  bool early = false;
  std::thread release([holder, &path, &early] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    early = kivotest::ReadFile(path).find("after the lock") != std::string::npos;
    close(holder);
  });
  LPCSTR strings[1] = {"after the lock"};
  const BOOL reported =
      ReportEventA(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr);
  release.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_NE(kivotest::ReadFile(path).find(": after the lock\n"), std::string::npos);
}

TEST(GetTokenInformation, AsksForItsSizeFirst) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token));
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GE(needed, sizeof(TOKEN_USER) + 16);
  std::string buffer(needed, '\0');
  DWORD again = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer.data(), needed - 1, &again));
  EXPECT_EQ(again, needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), needed, &again));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  ASSERT_TRUE(IsValidSid(sid));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
  EXPECT_EQ(std::string(text), "S-1-22-1-" + std::to_string(geteuid()));
  LocalFree(text);
  char small[8];
  EXPECT_FALSE(CopySid(sizeof small, small, sid));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(token);

  // A handle that is no token.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcess(), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
