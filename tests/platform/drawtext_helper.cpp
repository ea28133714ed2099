// A program that the text tests start, so that the drawing code's first
// use, when it takes up its fonts, happens in a fresh process under the
// environment and the files the test chose. Modes:
//   drawtext_helper draw
//     draws one line of text in each of the eight faces (Arial and
//     Courier New, each plain, italic, bold and bold italic), each on a
//     page of its own, and prints one line per face:
//       <DrawTextA's result> <last error> <black pixels> <hash of the page>
//   drawtext_helper draw-with-fonts <font folder> <folder>
//     the same, with <folder> in place of <font folder> in a mount
//     namespace of its own; exit code 77 when that cannot be had.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "winerror.h"
#include "wingdi.h"

namespace {

constexpr int kCannotSetUp = 77;

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && written;
}

// Puts folder at fontFolder for this process alone; root needs only a mount
// namespace, another account a user namespace around it.
bool ReplaceFolder(const std::string& fontFolder, const std::string& folder) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !WriteText("/proc/self/gid_map", gid + " " + gid + " 1"))
      return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), fontFolder.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

uint64_t Hash(const std::vector<uint32_t>& pixels) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint32_t p : pixels)
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (p >> shift) & 0xFFu;
      h *= 1099511628211ull;
    }
  return h;
}

void DrawEachFace() {
  const int width = 700, height = 60;
  for (const char* face : {"Arial", "Courier New"})
    for (LONG weight : {FW_NORMAL, FW_BOLD})
      for (BYTE italic : {0, 1}) {
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
        HDC dc = CreateCompatibleDC(nullptr);
        BITMAPINFO info;
        std::memset(&info, 0, sizeof info);
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        HBITMAP dib = CreateDIBSectionOnMemory(dc, &info, DIB_RGB_COLORS, pixels.data());
        SelectObject(dc, dib);
        LOGFONTA lf = {};
        lf.lfHeight = -32;
        lf.lfWeight = weight;
        lf.lfItalic = italic;
        std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
        HFONT font = CreateFontIndirectA(&lf);
        SelectObject(dc, font);
        RECT r;
        SetRect(&r, 10, 10, 10, 10);
        SetLastError(0);
        const int drawn = DrawTextA(dc, "\xDC" "bertragung 04.03.2026 WAVE", -1, &r, DT_NOCLIP);
        const DWORD error = drawn == 0 ? GetLastError() : 0;
        int black = 0;
        for (uint32_t p : pixels) black += (p & 0xFFFFFFu) == 0;
        printf("%d %lu %d %016llx\n", drawn, static_cast<unsigned long>(error), black,
               static_cast<unsigned long long>(Hash(pixels)));
        DeleteDC(dc);
        DeleteObject(dib);
        DeleteObject(font);
      }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "draw" && argc == 2) {
    DrawEachFace();
    return 0;
  }
  if (mode == "draw-with-fonts" && argc == 4) {
    if (!ReplaceFolder(argv[2], argv[3])) {
      perror("drawtext_helper: no private font folder");
      return kCannotSetUp;
    }
    DrawEachFace();
    return 0;
  }
  fprintf(stderr, "usage: drawtext_helper draw | draw-with-fonts <font folder> <folder>\n");
  return 2;
}
