// The other process of the platform tests: holds a file lock or a named
// mutex until its standard input closes, appends lines, probes mutexes,
// judges files as code or settings, and reports what the layer says, one
// line on standard output per step.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "winerror.h"
#include "winfile.h"
#include "winsync.h"
#include "wintrust.h"

namespace {

void WaitForInputEnd() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

void Say(const std::string& line) {
  std::string l = line + "\n";
  if (write(1, l.data(), l.size()) < 0) _exit(3);
}

// One line of the appenders: tag, number, and a long run of the tag's
// letter, so a line cut or mixed with another shows at once.
std::string AppendLine(const char* tag, int i) {
  return std::string(tag) + " " + std::to_string(i) + " " + std::string(300, tag[0]) + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "hold-stream" && argc == 4) {
    // hold-stream <path> <mode>: keeps a stream of PlatformOpenStream open.
    FILE* f = PlatformOpenStream(argv[2], argv[3]);
    if (!f) {
      Say("failed " + std::to_string(GetLastError()));
      return 1;
    }
    fputs("held\n", f);
    fflush(f);
    Say("ready");
    WaitForInputEnd();
    fclose(f);
    return 0;
  }
  if (cmd == "hold-handle" && argc == 5) {
    // hold-handle <path> <access> <share>: keeps a CreateFileA handle open.
    DWORD access = static_cast<DWORD>(strtoul(argv[3], nullptr, 0));
    DWORD share = static_cast<DWORD>(strtoul(argv[4], nullptr, 0));
    HANDLE h = CreateFileA(argv[2], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      Say("failed " + std::to_string(GetLastError()));
      return 1;
    }
    Say("ready");
    WaitForInputEnd();
    CloseHandle(h);
    return 0;
  }
  if (cmd == "append" && argc == 5) {
    // append <path> <tag> <count>: opens, writes and closes per line, as
    // the text log does.
    int count = atoi(argv[4]);
    Say("ready");
    WaitForInputEnd();  // start together with the others
    for (int i = 0; i < count; ++i) {
      HANDLE h = CreateFileA(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        Say("open failed " + std::to_string(GetLastError()));
        return 1;
      }
      std::string line = AppendLine(argv[3], i);
      DWORD written = 0;
      if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
          written != line.size()) {
        Say("write failed " + std::to_string(GetLastError()));
        return 1;
      }
      CloseHandle(h);
    }
    return 0;
  }
  if (cmd == "append-stream" && argc == 5) {
    // append-stream <path> <tag> <count>: one appending stream, a flush per line.
    int count = atoi(argv[4]);
    FILE* f = PlatformOpenStream(argv[2], "ab");
    if (!f) return 1;
    Say("ready");
    WaitForInputEnd();
    for (int i = 0; i < count; ++i) {
      std::string line = AppendLine(argv[3], i);
      if (fwrite(line.data(), 1, line.size(), f) != line.size() || fflush(f) != 0) return 1;
    }
    return fclose(f) == 0 ? 0 : 1;
  }
  if (cmd == "hold-mutex" && argc == 3) {
    // hold-mutex <name>: creates and holds the named mutex; the handle is
    // never closed, the process end releases it.
    static HANDLE m;  // kept for the whole run: the process end releases it
    m = CreateMutexA(nullptr, TRUE, argv[2]);
    if (!m) {
      Say("failed " + std::to_string(GetLastError()));
      return 1;
    }
    Say("ready " + std::to_string(GetLastError()));
    WaitForInputEnd();
    return 0;
  }
  if (cmd == "open-trusted") {
    // open-trusted <path>...: per file "ok <its first line>" when it is
    // trusted as code or settings, else "refused <last error>".
    for (int i = 2; i < argc; ++i) {
      const int fd = PlatformOpenTrusted(argv[i], "test file", PLATFORM_TRUST_READ, nullptr);
      if (fd < 0) {
        Say("refused " + std::to_string(GetLastError()));
        continue;
      }
      char line[128] = "";
      const ssize_t n = read(fd, line, sizeof line - 1);
      close(fd);
      line[n > 0 ? n : 0] = '\0';
      Say("ok " + std::string(line, strcspn(line, "\n")));
    }
    return 0;
  }
  if (cmd == "probe-mutex" && argc == 3) {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, argv[2]);
    Say(m ? "exists" : "absent " + std::to_string(GetLastError()));
    if (m) CloseHandle(m);
    return 0;
  }
  return 2;
}
