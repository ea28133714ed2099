// The version-resource reader. It walks the section headers of an ELF file
// to the section .kivo_version and reads the fixed file information from it.
// The file may be anything a caller names, so every offset and size taken
// from it is checked against the file's length, in 64-bit arithmetic, before
// it is used; a broken file is a file without a version.
#include "winversion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "winerror.h"

namespace {

constexpr char kSectionName[] = ".kivo_version";
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF;

// The block that GetFileVersionInfoA fills and VerQueryValueA reads.
struct VersionBlock {
  char magic[8];
  DWORD length;  // bytes of the block that hold data
  DWORD reserved;
  VS_FIXEDFILEINFO info;
};
constexpr char kBlockMagic[8] = {'K', 'I', 'V', 'O', 'V', 'E', 'R', '1'};

class ElfFile {
 public:
  explicit ElfFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  // Reads `len` bytes at `off`; false when they do not all lie in the file.
  bool Read(uint64_t off, void* buf, uint64_t len) const {
    if (off > size_ || len > size_ - off) return false;
    char* p = static_cast<char*>(buf);
    while (len > 0) {
      ssize_t r = pread(fd_, p, len, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      off += static_cast<uint64_t>(r);
      len -= static_cast<uint64_t>(r);
    }
    return true;
  }

  uint64_t size() const { return size_; }

  void SetByteOrder(bool bigEndian) { big_ = bigEndian; }

  uint64_t Get(const unsigned char* p, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[big_ ? bytes - 1 - i : i]) << (8 * i);
    return v;
  }

 private:
  int fd_;
  uint64_t size_;
  bool big_ = false;
};

struct Section {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

// Finds the version section and decodes it. On failure *error holds the
// code to report.
bool ReadFixedInfo(const char* path, VS_FIXEDFILEINFO* out, DWORD* error) {
  *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (!path || !*path) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = PlatformSetLastErrorFromErrno(errno, path);
    return false;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
    return false;
  }
  ElfFile elf(fd, static_cast<uint64_t>(st.st_size));

  unsigned char ident[16];
  if (!elf.Read(0, ident, sizeof ident) || memcmp(ident, "\x7F" "ELF", 4) != 0 ||
      (ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) {
    *error = ERROR_BAD_EXE_FORMAT;
    return false;
  }
  const bool is64 = ident[4] == 2;
  elf.SetByteOrder(ident[5] == 2);

  // e_shoff, e_shentsize, e_shnum, e_shstrndx.
  unsigned char hdr[64];
  const uint64_t hdrSize = is64 ? 64 : 52;
  if (!elf.Read(0, hdr, hdrSize)) {
    *error = ERROR_BAD_EXE_FORMAT;
    return false;
  }
  const uint64_t shoff = is64 ? elf.Get(hdr + 40, 8) : elf.Get(hdr + 32, 4);
  const uint64_t shentsize = elf.Get(hdr + (is64 ? 58 : 46), 2);
  uint64_t shnum = elf.Get(hdr + (is64 ? 60 : 48), 2);
  uint64_t shstrndx = elf.Get(hdr + (is64 ? 62 : 50), 2);
  const uint64_t minEntry = is64 ? 64 : 40;
  if (shoff == 0 || shentsize < minEntry) return false;

  auto readSection = [&](uint64_t index, Section* s) {
    unsigned char e[64];
    if (index > UINT64_MAX / shentsize) return false;
    const uint64_t at = index * shentsize;
    if (at > UINT64_MAX - shoff || !elf.Read(shoff + at, e, minEntry)) return false;
    s->name = static_cast<uint32_t>(elf.Get(e, 4));
    s->type = static_cast<uint32_t>(elf.Get(e + 4, 4));
    s->offset = is64 ? elf.Get(e + 24, 8) : elf.Get(e + 16, 4);
    s->size = is64 ? elf.Get(e + 32, 8) : elf.Get(e + 20, 4);
    s->link = static_cast<uint32_t>(elf.Get(e + (is64 ? 40 : 24), 4));
    return true;
  };

  // Many sections: the real count and string-table index sit in section 0.
  Section first;
  if (!readSection(0, &first)) return false;
  if (shnum == 0) shnum = first.size;
  if (shstrndx == kShnXindex) shstrndx = first.link;
  // No more headers than the file can hold; this also bounds the loop.
  if (shnum > (elf.size() - std::min(shoff, elf.size())) / shentsize) return false;
  if (shstrndx >= shnum) return false;

  Section strtab;
  // A section must lie whole inside the file, whatever part of it we read.
  auto inFile = [&](const Section& s) {
    return s.offset <= elf.size() && s.size <= elf.size() - s.offset;
  };
  if (!readSection(shstrndx, &strtab) || strtab.type == kShtNobits || !inFile(strtab)) return false;
  for (uint64_t i = 0; i < shnum; ++i) {
    Section s;
    if (!readSection(i, &s)) return false;
    // The name must lie whole, with its NUL, inside the string table.
    if (s.name >= strtab.size || sizeof kSectionName > strtab.size - s.name) continue;
    char name[sizeof kSectionName];
    if (strtab.offset > UINT64_MAX - s.name || !elf.Read(strtab.offset + s.name, name, sizeof name)) {
      continue;
    }
    if (memcmp(name, kSectionName, sizeof kSectionName) != 0) continue;
    unsigned char raw[52];
    if (s.type == kShtNobits || s.size < sizeof raw || !inFile(s) ||
        !elf.Read(s.offset, raw, sizeof raw)) {
      return false;
    }
    DWORD words[13];
    for (int w = 0; w < 13; ++w) words[w] = static_cast<DWORD>(elf.Get(raw + 4 * w, 4));
    if (words[0] != VS_FFI_SIGNATURE) return false;
    static_assert(sizeof(VS_FIXEDFILEINFO) == sizeof words, "the fixed file information is 52 bytes");
    memcpy(out, words, sizeof words);
    return true;
  }
  return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
  if (handle) *handle = 0;
  VS_FIXEDFILEINFO info;
  DWORD error;
  if (!ReadFixedInfo(file, &info, &error)) {
    SetLastError(error);
    return 0;
  }
  return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoA(LPCSTR file, DWORD handle, DWORD size, LPVOID data) {
  (void)handle;
  if (!data || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionBlock block = {};
  DWORD error;
  if (!ReadFixedInfo(file, &block.info, &error)) {
    SetLastError(error);
    return FALSE;
  }
  memcpy(block.magic, kBlockMagic, sizeof kBlockMagic);
  const DWORD n = size < sizeof block ? size : static_cast<DWORD>(sizeof block);
  block.length = n;
  memcpy(data, &block, n);
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* length) {
  if (!block || !subBlock || !value || !length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* b = static_cast<const VersionBlock*>(block);
  if (memcmp(b->magic, kBlockMagic, sizeof kBlockMagic) != 0 || b->length < sizeof(VersionBlock) ||
      strcmp(subBlock, "\\") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *value = const_cast<VS_FIXEDFILEINFO*>(&b->info);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
