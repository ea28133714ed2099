// A CUPS backend for the print tests: it keeps every job's file as it came.
// The device URI "keep:<folder>" names where; each job leaves <folder>/<id>.job
// (the document, put there whole by a rename) and <folder>/<id>.title.
//
//   keep                                  device discovery: one line
//   keep job user title copies options [file]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Copy(FILE* in, const std::string& path) {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  char buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
    if (fwrite(buffer, 1, n, out) != n) ok = false;
  if (ferror(in)) ok = false;
  return fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    puts("direct keep \"Unknown\" \"Keeps job files\"");
    return 0;
  }
  if (argc < 6 || argc > 7) {
    fputs("ERROR: usage: keep job user title copies options [file]\n", stderr);
    return 1;
  }
  const char* uri = getenv("DEVICE_URI");
  if (!uri || strncmp(uri, "keep:", 5) != 0) {
    fputs("ERROR: no keep: device URI\n", stderr);
    return 1;
  }
  const std::string base = std::string(uri + 5) + "/" + argv[1];
  FILE* in = argc == 7 ? fopen(argv[6], "rb") : stdin;
  if (!in) return 1;
  const bool ok = Copy(in, base + ".part");
  if (in != stdin) fclose(in);
  FILE* title = fopen((base + ".title").c_str(), "wb");
  const bool titled = title && fputs(argv[3], title) >= 0;
  if (title) fclose(title);
  if (!ok || !titled || rename((base + ".part").c_str(), (base + ".job").c_str()) != 0) return 1;
  return 0;
}
