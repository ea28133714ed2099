// Runs profile operations named on the command line, one after another in
// one process, and prints one line per operation. The tests place copies of
// this program in folder trees of their own, so the profile search starts
// there. A section or text given as "-" stands for NULL.
//
//   path | locate NAME | string SEC KEY SIZE | readpath SEC KEY SIZE
//   yesno SEC KEY | int SEC KEY | int64 SEC KEY | secret SEC KEY SIZE
//   struct SEC KEY SIZE | write SEC KEY TEXT | write-secret SEC KEY TEXT
//   write-path SEC KEY PATH | write-yesno SEC KEY N | write-int SEC KEY N
//   write-int64 SEC KEY N | write-struct SEC KEY HEX | delete-empty SEC
//   name FILE | writeback SEC PREFIX COUNT | wait-for FILE
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fileutil.h"
#include "profile.h"

namespace {

const char* Arg(const char* a) { return strcmp(a, "-") == 0 ? nullptr : a; }

void Print(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
}

std::string HexOf(const std::vector<uint8_t>& data) {
  std::string hex;
  char two[3];
  for (uint8_t b : data) {
    snprintf(two, sizeof(two), "%02X", b);
    hex += two;
  }
  return hex;
}

std::vector<uint8_t> BytesOf(const char* hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(hex + i, "%2x", &v);
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  auto need = [&](int n) {
    if (i + n > argc) {
      fprintf(stderr, "missing arguments for %s\n", argv[i - 1]);
      exit(2);
    }
  };
  while (i < argc) {
    std::string op = argv[i++];
    if (op == "path") {
      Print(ProfileGetPath());
    } else if (op == "locate") {
      need(1);
      Print(std::to_string(ProfileLocate(Arg(argv[i]))));
      i += 1;
    } else if (op == "string" || op == "readpath" || op == "secret") {
      need(3);
      int size = atoi(argv[i + 2]);
      std::vector<char> buf(static_cast<size_t>(size) + 16, 'X');
      if (op == "string") ProfileReadString(Arg(argv[i]), argv[i + 1], buf.data(), size);
      if (op == "readpath") ProfileReadPath(Arg(argv[i]), argv[i + 1], buf.data(), size);
      if (op == "secret") ProfileReadSecret(Arg(argv[i]), argv[i + 1], buf.data(), size);
      // What lies behind the buffer must be untouched.
      if (buf[static_cast<size_t>(size)] != 'X') return 3;
      Print(buf.data());
      i += 3;
    } else if (op == "yesno") {
      need(2);
      Print(std::to_string(ProfileReadYesNo(Arg(argv[i]), argv[i + 1])));
      i += 2;
    } else if (op == "int") {
      need(2);
      Print(std::to_string(ProfileReadInt(Arg(argv[i]), argv[i + 1])));
      i += 2;
    } else if (op == "int64") {
      need(2);
      Print(std::to_string(ProfileReadInt64(Arg(argv[i]), argv[i + 1])));
      i += 2;
    } else if (op == "struct") {
      need(3);
      std::vector<uint8_t> data(static_cast<size_t>(atoi(argv[i + 2])));
      int ok = ProfileReadStruct(Arg(argv[i]), argv[i + 1], data.data(), static_cast<int>(data.size()));
      Print(std::to_string(ok) + (ok ? " " + HexOf(data) : ""));
      i += 3;
    } else if (op == "write" || op == "write-secret" || op == "write-path") {
      need(3);
      int r = 0;
      if (op == "write") r = ProfileWriteString(Arg(argv[i]), argv[i + 1], Arg(argv[i + 2]));
      if (op == "write-secret") r = ProfileWriteSecret(Arg(argv[i]), argv[i + 1], argv[i + 2]);
      if (op == "write-path") r = ProfileWritePath(Arg(argv[i]), argv[i + 1], argv[i + 2]);
      Print(std::to_string(r != 0));
      i += 3;
    } else if (op == "write-yesno" || op == "write-int" || op == "write-int64") {
      need(3);
      long long n = strtoll(argv[i + 2], nullptr, 10);
      int r = 0;
      if (op == "write-yesno") r = ProfileWriteYesNo(Arg(argv[i]), argv[i + 1], static_cast<int>(n));
      if (op == "write-int") r = ProfileWriteInt(Arg(argv[i]), argv[i + 1], static_cast<int>(n));
      if (op == "write-int64") r = ProfileWriteInt64(Arg(argv[i]), argv[i + 1], static_cast<uint64_t>(n));
      Print(std::to_string(r != 0));
      i += 3;
    } else if (op == "write-struct") {
      need(3);
      std::vector<uint8_t> data = BytesOf(argv[i + 2]);
      Print(std::to_string(
          ProfileWriteStruct(Arg(argv[i]), argv[i + 1], data.data(), static_cast<int>(data.size())) != 0));
      i += 3;
    } else if (op == "delete-empty") {
      need(1);
      ProfileDeleteEmptyKeys(Arg(argv[i]));
      Print("done");
      i += 1;
    } else if (op == "name") {
      need(1);
      Print(ProfileReadName(Arg(argv[i])));
      i += 1;
    } else if (op == "writeback") {
      // Reads COUNT keys that are missing (each is written back empty) and
      // writes COUNT keys with values, all named after PREFIX.
      need(3);
      int count = atoi(argv[i + 2]);
      for (int k = 0; k < count; k++) {
        std::string read = std::string(argv[i + 1]) + ".r" + std::to_string(k);
        std::string written = std::string(argv[i + 1]) + ".w" + std::to_string(k);
        if (ProfileReadInt(Arg(argv[i]), read.c_str()) != 0) return 4;
        if (!ProfileWriteInt(Arg(argv[i]), written.c_str(), k)) return 5;
      }
      Print("done");
      i += 3;
    } else if (op == "wait-for") {
      need(1);
      for (int t = 0; t < 2000 && !FileExists(argv[i]); t++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      i += 1;
    } else {
      fprintf(stderr, "unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  fflush(stdout);
  return 0;
}
