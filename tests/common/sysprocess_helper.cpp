// The program that the restart tests restart. Modes:
//   sysprocess_helper restart <flag> <profile | ->     SysRestartWithProfile
//   sysprocess_helper shell <restart | respawn | elevated> <parameters>
//   sysprocess_helper shell-nobody ... / shell-noprocs ...
//       the same as another account, or as one that may start no process
// Each prints what the call returned ("started %d", "returned %d %u",
// "respawned %d"). An instance started with "-r", "+r" or "second" as its
// first argument is a restarted one: it writes its arguments and folder to
// the file named by $SYSPROCESS_MARKER and ends.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysutil.h"
#include "winerror.h"

namespace {

int RecordRestart(int argc, char** argv) {
  const char* marker = getenv("SYSPROCESS_MARKER");
  if (!marker) return 3;
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd)) out += "cwd=" + std::string(cwd) + "\n";
  const std::string tmp = std::string(marker) + ".part";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 4;
  fputs(out.c_str(), f);
  fclose(f);
  return rename(tmp.c_str(), marker) == 0 ? 0 : 5;
}

int Shell(const char* how, const char* parameters) {
  if (strcmp(how, "respawn") == 0) {
    const int r = RespawnProcess(parameters);
    printf("respawned %d %u\n", r, GetLastError());
    fflush(stdout);
    return 0;
  }
  const int r = strcmp(how, "elevated") == 0 ? RestartProcessElevated(parameters)
                                              : RestartProcess(parameters);
  printf("returned %d %u\n", r, GetLastError());
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (!strcmp(argv[1], "-r") || !strcmp(argv[1], "+r") || !strcmp(argv[1], "second"))) {
    return RecordRestart(argc, argv);
  }
  if (argc == 4 && strcmp(argv[1], "restart") == 0) {
    const int r = SysRestartWithProfile(atoi(argv[2]), strcmp(argv[3], "-") ? argv[3] : nullptr);
    printf("started %d\n", r);
    return 0;
  }
  if (argc == 4 && strncmp(argv[1], "shell", 5) == 0) {
    if (strcmp(argv[1], "shell-noprocs") == 0) {
      const struct rlimit none = {0, 0};
      if (setrlimit(RLIMIT_NPROC, &none) != 0) return 6;
    }
    if (strcmp(argv[1], "shell") != 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 7;
    }
    return Shell(argv[2], argv[3]);
  }
  return 2;
}
