// The version reader: our own program and shared library carry the version
// resource the build gives them; files without it, broken ELF files and
// truncated copies give no version and never a crash.
#include "winversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testsupport.h"
#include "winerror.h"

namespace {

std::string TestBin(const std::string& name) { return kivotest::TestBinDir() + "/" + name; }

// The fixed file information of `path`, read the way the shared library
// does; false when the file has none.
bool ReadVersion(const std::string& path, VS_FIXEDFILEINFO* out) {
  // Starting at 99 lets the check below show that the size call wrote 0 into the handle rather
  // than leaving it untouched.
  DWORD handle = 99;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  // A size of 0 is how every file without a version resource, or without a readable one, is
  // reported.
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return false;
  LPVOID value = nullptr;
  UINT length = 0;
  // The path "\\" asks for the root value, the fixed file information, which is the only query the
  // reader answers.
  if (!VerQueryValueA(block.data(), "\\", &value, &length)) return false;
  // VS_FIXEDFILEINFO is 13 DWORDs, so a whole record is 4 * 13 = 52 bytes.
  EXPECT_EQ(length, 52u);
  memcpy(out, value, sizeof *out);
  return true;
}

TEST(VersionResource, OurProgramCarriesTheProductVersion) {
  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(ReadVersion(TestBin("versioned_helper"), &info));
  EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(info.dwStrucVersion, 0x00010000u);
  // Each version DWORD packs two 16-bit parts as high << 16 | low, so 25.33 is (25 << 16) | 33 =
  // 0x00190021.
  EXPECT_EQ(info.dwFileVersionMS, (3u << 16) | 0u);
  EXPECT_EQ(info.dwFileVersionLS, (25u << 16) | 33u);
  EXPECT_EQ(info.dwProductVersionMS, (3u << 16) | 0u);
  EXPECT_EQ(info.dwProductVersionLS, (25u << 16) | 33u);
  // A type of 1 marks an application; the shared library below carries 2.
  EXPECT_EQ(info.dwFileType, 1u);
}

TEST(VersionResource, OurSharedLibraryCarriesItsOwn) {
  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(ReadVersion(TestBin("libkivo_versioned_lib.so"), &info));
  EXPECT_EQ(info.dwFileVersionMS, (1u << 16) | 2u);
  EXPECT_EQ(info.dwFileVersionLS, (3u << 16) | 4u);
  EXPECT_EQ(info.dwProductVersionMS, (5u << 16) | 6u);
  EXPECT_EQ(info.dwProductVersionLS, (7u << 16) | 8u);
  EXPECT_EQ(info.dwFileType, 2u);
}

TEST(VersionResource, FilesWithoutOne) {
  const std::string dir = kivotest::FreshDir();
  kivotest::WriteFile(dir + "/text", "just some text, long enough to look at the header\n");
  kivotest::WriteFile(dir + "/empty", "");
  const struct {
    std::string path;
    DWORD error;
  } cases[] = {
      {"/proc/self/exe", ERROR_RESOURCE_TYPE_NOT_FOUND},  // this test carries none
      {dir + "/missing", ERROR_FILE_NOT_FOUND},
      {dir + "/text", ERROR_BAD_EXE_FORMAT},
      {dir + "/empty", ERROR_BAD_EXE_FORMAT},
      {dir, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // Cleared before each case so that an error code left over from the previous case cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA(c.path.c_str(), nullptr), 0u) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    // The 128-byte buffer is never filled, because no case has a resource to copy into it.
    unsigned char block[128];
    EXPECT_FALSE(GetFileVersionInfoA(c.path.c_str(), 0, sizeof block, block)) << c.path;
  }
}

TEST(VersionResource, OnlyTheRootOfAWholeBlockIsFound) {
  const std::string path = TestBin("versioned_helper");
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), nullptr);
  // The block must be larger than the 52-byte root record for the cut below, at size - 1, to leave
  // the record still inside the buffer.
  ASSERT_GT(size, 52u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
  LPVOID value;
  UINT length;
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length));
  // A block cut short does not hold the whole record.
  std::vector<unsigned char> small(size, 0);
  // Copying into a buffer one byte short still succeeds, but the block it leaves no longer holds
  // the whole record, so the root query must fail.
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size - 1, small.data()));
  EXPECT_FALSE(VerQueryValueA(small.data(), "\\", &value, &length));
  std::vector<unsigned char> zeros(size, 0);
  EXPECT_FALSE(VerQueryValueA(zeros.data(), "\\", &value, &length));
}

TEST(VersionResource, TruncatedCopiesHaveNone) {
  const std::string whole = kivotest::ReadFile(TestBin("versioned_helper"));
  ASSERT_GT(whole.size(), 4096u);
  const std::string path = kivotest::FreshDir() + "/cut";
  std::vector<size_t> cuts;
  // Every length up to 80 covers each partial ELF header, since ELF32 headers are 52 bytes and
  // ELF64 headers are 64.
  for (size_t n = 0; n <= 80; ++n) cuts.push_back(n);
  // From there, one cut every 997 bytes across the body.
  for (size_t n = 81; n < whole.size(); n += 997) cuts.push_back(n);
  // The last 200 lengths cut into whatever lies at the end of the file.
  for (size_t back = 1; back <= 200; ++back) cuts.push_back(whole.size() - back);
  for (size_t n : cuts) {
    kivotest::WriteFile(path, whole.substr(0, n));
    EXPECT_EQ(GetFileVersionInfoSizeA(path.c_str(), nullptr), 0u) << "cut at " << n;
  }
}

// ---- Hand-made ELF files ---------------------------------------------------------

// The parts of a small ELF file with three sections (none, the section-name
// table, .kivo_version) that the cases below spoil one at a time.
struct ElfLayout {
  bool is64 = true;
  bool big = false;
  // When shoff is overridden, BuildElf still writes the headers at its own place; only the pointer
  // in the file header moves.
  uint64_t shoff = 0;  // 0: where the builder puts the headers
  uint64_t shentsize = 0;
  uint64_t shnum = 3;
  uint64_t shstrndx = 1;
  // With shnum 0, ELF keeps the real section count in section 0's size; likewise, with shstrndx
  // 0xFFFF, the real index is in section 0's link.
  uint64_t sec0Size = 0;
  uint32_t sec0Link = 0;
  uint64_t strtabSize = 0;  // 0: the table's real size
  // 11 is the offset of ".kivo_version" in the name table: 1 leading NUL, 9 bytes of ".shstrtab"
  // and its NUL come before it.
  uint32_t versionName = 11;
  uint32_t versionType = 1;  // PROGBITS
  uint64_t versionOffset = 0;
  uint64_t versionSize = 52;
  uint32_t signature = VS_FFI_SIGNATURE;
};

std::string BuildElf(ElfLayout l) {
  const uint64_t ehsize = l.is64 ? 64 : 52;
  const uint64_t entsize = l.is64 ? 64 : 40;
  // 1 + 9 + 1 + 13 + 1 = 25 bytes, so the names run from offset 11 to 23 and the final NUL sits at
  // 24.
  const char strtab[] = "\0.shstrtab\0.kivo_version";  // with the final NUL: 25 bytes
  const uint64_t strtabOff = ehsize;
  // The 3 extra bytes align the data to 4: 64 + 25 + 3 = 92 for ELF64 and 52 + 25 + 3 = 80 for
  // ELF32.
  const uint64_t dataOff = strtabOff + sizeof strtab + 3;
  // The headers follow the 52 data bytes and 4 bytes of padding, at 148 for ELF64 and 136 for
  // ELF32.
  const uint64_t headersOff = dataOff + 52 + 4;
  if (!l.shoff) l.shoff = headersOff;
  if (!l.shentsize) l.shentsize = entsize;
  if (!l.strtabSize) l.strtabSize = sizeof strtab;
  if (!l.versionOffset) l.versionOffset = dataOff;
  // The file ends right after the three default headers, so any shoff or versionOffset beyond this
  // point lies past the end of the file.
  std::string f(headersOff + 3 * entsize, '\0');
  // Writes the low `bytes` bytes of v in the layout's byte order: put(16, 2, 2) sets f[16] = 2 for
  // little-endian, and f[17] = 2 with f[16] = 0 for big-endian.
  auto put = [&](uint64_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      f[at + (l.big ? bytes - 1 - i : i)] = static_cast<char>(v >> (8 * i));
    }
  };
  memcpy(&f[0], "\x7F" "ELF", 4);
  // These bytes are the ELF class (2 for 64-bit), the data encoding (2 for big-endian) and the ELF
  // version, which must be 1.
  f[4] = l.is64 ? 2 : 1;
  f[5] = l.big ? 2 : 1;
  f[6] = 1;
  put(16, 2, 2);  // executable
  if (l.is64) {
    // e_shoff, e_shentsize, e_shnum and e_shstrndx sit at 40/58/60/62 in ELF64 and at 32/46/48/50
    // in ELF32.
    put(40, l.shoff, 8);
    put(58, l.shentsize, 2);
    put(60, l.shnum, 2);
    put(62, l.shstrndx, 2);
  } else {
    put(32, l.shoff, 4);
    put(46, l.shentsize, 2);
    put(48, l.shnum, 2);
    put(50, l.shstrndx, 2);
  }
  memcpy(&f[strtabOff], strtab, sizeof strtab);
  const uint32_t words[13] = {l.signature, 0x10000, 0x00030000, 0x00190021, 0x00030000, 0x00190021,
                              0x3F, 0, 0x40004, 1, 0, 0, 0};
  for (int w = 0; w < 13; ++w) put(dataOff + 4 * w, words[w], 4);
  auto section = [&](int index, uint32_t name, uint32_t type, uint64_t off, uint64_t size,
                     uint32_t link) {
    // sh_name and sh_type come first; sh_offset, sh_size and sh_link sit at 24/32/40 in ELF64 and
    // at 16/20/24 in ELF32.
    const uint64_t at = headersOff + index * entsize;
    put(at, name, 4);
    put(at + 4, type, 4);
    if (l.is64) {
      put(at + 24, off, 8);
      put(at + 32, size, 8);
      put(at + 40, link, 4);
    } else {
      put(at + 16, off, 4);
      put(at + 20, size, 4);
      put(at + 24, link, 4);
    }
  };
  // Section 0 is empty unless a case moves the section count or the name-table index into it.
  section(0, 0, 0, 0, l.sec0Size, l.sec0Link);
  section(1, 1, 3 /* STRTAB */, strtabOff, l.strtabSize, 0);
  section(2, l.versionName, l.versionType, l.versionOffset, l.versionSize, 0);
  return f;
}

TEST(VersionResource, HandMadeElfFiles) {
  const struct {
    const char* what;
    std::function<void(ElfLayout&)> change;
    bool found;
  } cases[] = {
      {"ELF64 little-endian", [](ElfLayout&) {}, true},
      {"ELF64 big-endian", [](ElfLayout& l) { l.big = true; }, true},
      {"ELF32 little-endian", [](ElfLayout& l) { l.is64 = false; }, true},
      {"ELF32 big-endian", [](ElfLayout& l) { l.is64 = false; l.big = true; }, true},
      {"count in section 0", [](ElfLayout& l) { l.shnum = 0; l.sec0Size = 3; }, true},
      {"name table index in section 0", [](ElfLayout& l) { l.shstrndx = 0xFFFF; l.sec0Link = 1; }, true},
      {"longer section", [](ElfLayout& l) { l.versionSize = 60; }, true},
      {"no section headers", [](ElfLayout& l) { l.shoff = 0; l.shnum = 0; }, false},
      {"headers past the end", [](ElfLayout& l) { l.shoff = 1 << 20; }, false},
      {"headers at a wrapping offset", [](ElfLayout& l) { l.shoff = 0xFFFFFFFFFFFFFFF0ull; }, false},
      {"header entries too small", [](ElfLayout& l) { l.shentsize = 8; }, false},
      {"more headers than the file holds", [](ElfLayout& l) { l.shnum = 0xFFFF; }, false},
      {"huge count in section 0", [](ElfLayout& l) { l.shnum = 0; l.sec0Size = ~0ull; }, false},
      {"name table index out of range", [](ElfLayout& l) { l.shstrndx = 3; }, false},
      {"name past the name table", [](ElfLayout& l) { l.versionName = 0xFFFFFFF0u; }, false},
      {"name table too short for the name's NUL", [](ElfLayout& l) { l.strtabSize = 24; }, false},
      {"name table past the end", [](ElfLayout& l) { l.strtabSize = 1ull << 40; }, false},
      {"section past the end", [](ElfLayout& l) { l.versionOffset = 1 << 20; }, false},
      {"section at a wrapping offset", [](ElfLayout& l) { l.versionOffset = ~0ull - 8; }, false},
      {"section too short", [](ElfLayout& l) { l.versionSize = 51; }, false},
      {"section without data", [](ElfLayout& l) { l.versionType = 8; }, false},
      {"wrong signature", [](ElfLayout& l) { l.signature = 0xBD04EFFE; }, false},
      {"another name", [](ElfLayout& l) { l.versionName = 1; }, false},
  };
  const std::string path = kivotest::FreshDir() + "/elf";
  // Each case starts from a fresh default layout and spoils one thing; for example, a strtabSize
  // of 24 ends the table just before the NUL at offset 24, and an index of 3 equals the section
  // count.
  for (const auto& c : cases) {
    ElfLayout layout;
    c.change(layout);
    kivotest::WriteFile(path, BuildElf(layout));
    // Zeroed so that a read which fails cannot leave the found-case checks testing stale values.
    VS_FIXEDFILEINFO info = {};
    EXPECT_EQ(ReadVersion(path, &info), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(info.dwFileVersionMS, 0x00030000u) << c.what;
      EXPECT_EQ(info.dwFileVersionLS, 0x00190021u) << c.what;
      EXPECT_EQ(info.dwFileType, 1u) << c.what;
    }
  }
  // An unknown class or byte order is no ELF file we read.
  std::string bad = BuildElf(ElfLayout());
  // 3 is neither ELF32 (1) nor ELF64 (2).
  bad[4] = 3;
  kivotest::WriteFile(path, bad);
  EXPECT_EQ(GetFileVersionInfoSizeA(path.c_str(), nullptr), 0u);
  // The error code is not reset first, so this check relies on the size call setting it.
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
}

}  // namespace
