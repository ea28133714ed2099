// A program that the process tests start. Modes:
//   process_helper record <file> [args...]
//     writes what it was started with to <file> (whole, by rename): its
//     name, the arguments after <file>, its folder, parent, session, standard handles and open
//     descriptors, then ends with exit code 0;
//   process_helper waitfor <file>
//     ends (exit code 0) once <file> exists, after two minutes at most.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string LinkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("-") : std::string(buf, static_cast<size_t>(n));
}

int Record(int argc, char** argv) {
  std::string out = "argv0=" + std::string(argv[0]) + "\n";
  for (int i = 3; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "-");
  out += "cwd=" + std::string(cwd) + "\n";
  out += "ppid=" + std::to_string(getppid()) + "\n";
  out += "sid=" + std::to_string(getsid(0)) + "\n";
  for (int fd = 0; fd < 3; ++fd) {
    out += "fd" + std::to_string(fd) + "=" + LinkOf("/proc/self/fd/" + std::to_string(fd)) + "\n";
  }
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + e->d_name;
    }
    closedir(d);
  }
  out += "fds=" + fds + "\n";
  const std::string file = argv[2];
  const std::string tmp = file + ".part";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 3;
  fputs(out.c_str(), f);
  if (fclose(f) != 0 || rename(tmp.c_str(), file.c_str()) != 0) return 4;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "record") == 0) return Record(argc, argv);
  if (argc == 3 && strcmp(argv[1], "waitfor") == 0) {
    for (int i = 0; i < 12000; ++i) {
      if (access(argv[2], F_OK) == 0) return 0;
      usleep(10000);
    }
    return 1;
  }
  return 2;
}
