// Zip archives on minizip, whose file functions are our own over stdio: the
// archive is opened through the platform's streams, so it is created
// exclusively, never through a link, and held under the writer's lock while
// it is written. Entries are streamed through one 16 KiB buffer.
#include "zipfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <minizip/zip.h>

#include "winfile.h"
#include "winfileext.h"
#include "wintime.h"

namespace {

constexpr int kLevel = 9;
constexpr size_t kPieceSize = 16384;

// ---- minizip file functions over platform streams --------------------------

// opaque carries the ZIP_OPEN_ options of the archive.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void* name, int mode) {
  const char* how;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) how = "rb";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) how = "r+b";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE) how = "wbx";
  else return nullptr;
  const bool shared = reinterpret_cast<intptr_t>(opaque) & ZIP_OPEN_SHARED;
  return PlatformOpenStreamEx(static_cast<const char*>(name), how,
                              shared ? PLATFORM_OPEN_SHARED : PLATFORM_OPEN_NOFOLLOW);
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  return static_cast<uLong>(fread(buffer, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buffer, uLong size) {
  return static_cast<uLong>(fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  const off_t at = ftello(static_cast<FILE*>(stream));
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    default: return -1;
  }
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) { return fclose(static_cast<FILE*>(stream)); }

int ZCALLBACK StreamError(voidpf, voidpf stream) { return ferror(static_cast<FILE*>(stream)); }

void FillStreamFunctions(zlib_filefunc64_def* functions, int options) {
  functions->zopen64_file = OpenStream;
  functions->zread_file = ReadStream;
  functions->zwrite_file = WriteStream;
  functions->ztell64_file = TellStream;
  functions->zseek64_file = SeekStream;
  functions->zclose_file = CloseStream;
  functions->zerror_file = StreamError;
  functions->opaque = reinterpret_cast<voidpf>(static_cast<intptr_t>(options));
}

// The DOS date and time of a file, with its size and kind.
bool DescribeFile(const char* path, uint32_t* dosDateTime, uint64_t* size, bool* folder) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &info)) return false;
  FILETIME local;
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&info.ftLastWriteTime, &local) ||
      !FileTimeToDosDateTime(&local, &date, &time)) {
    return false;
  }
  *dosDateTime = static_cast<uint32_t>(date) << 16 | time;
  *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  *folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return *dosDateTime != 0;
}

int OpenEntry(ZipArchive* zip, const char* entryName, uint32_t dosDateTime, bool large) {
  zip_fileinfo info = {};
  info.dosDate = dosDateTime;
  return zipOpenNewFileInZip64(zip->handle, entryName, &info, nullptr, 0, nullptr, 0, nullptr,
                               Z_DEFLATED, kLevel, large ? 1 : 0);
}

// Adds the file at path as entryName, dated dosDateTime, or by the file's
// own last-write time for 0; the file is looked at once.
int AddFile(ZipArchive* zip, const char* path, const char* entryName, int options,
            uint32_t dosDateTime) {
  if (!zip || !path || !entryName) return 0;
  uint32_t ownTime = 0;
  uint64_t size = 0;
  bool folder = false;
  if (!DescribeFile(path, &ownTime, &size, &folder) || folder) return 0;
  if (dosDateTime == 0) dosDateTime = ownTime;
  // Opened before the entry is made: a file that cannot be read is left
  // out rather than shown as an empty entry.
  FILE* in = PlatformOpenStreamEx(path, "rb", (options & ZIP_ADD_NOFOLLOW) ? PLATFORM_OPEN_NOFOLLOW : 0);
  if (!in) return 0;
  if (OpenEntry(zip, entryName, dosDateTime, size >= 0xFFFFFFFFu) != ZIP_OK) {
    fclose(in);
    return 0;
  }
  int status = ZIP_OK;
  char piece[kPieceSize];
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, in)) > 0) {
    status = zipWriteInFileInZip(zip->handle, piece, static_cast<unsigned>(got));
    if (status != ZIP_OK) break;
  }
  // A read error is not the end of the file: the entry would hold only part
  // of it.
  if (status == ZIP_OK && ferror(in)) status = ZIP_ERRNO;
  fclose(in);
  if (zipCloseFileInZip(zip->handle) != ZIP_OK) return 0;
  return status == ZIP_OK ? 1 : 0;
}

}  // namespace

ZipArchive* ZipArchiveOpen(const char* path, int append) {
  return ZipArchiveOpenEx(path, append, 0);
}

ZipArchive* ZipArchiveOpenEx(const char* path, int append, int options) {
  if (!path || !*path) return nullptr;
  auto* zip = static_cast<ZipArchive*>(malloc(sizeof(ZipArchive)));
  if (!zip) return nullptr;
  zlib_filefunc64_def functions;
  FillStreamFunctions(&functions, options);
  zip->handle = zipOpen2_64(path, append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE, nullptr,
                            &functions);
  if (!zip->handle) {
    free(zip);
    return nullptr;
  }
  return zip;
}

int ZipArchiveAddFile(ZipArchive* zip, const char* path) {
  return ZipArchiveAddFileAs(zip, path, path, 0);
}

int ZipArchiveAddFileAs(ZipArchive* zip, const char* path, const char* entryName, int options) {
  return AddFile(zip, path, entryName, options, 0);
}

int ZipArchiveAddFileDated(ZipArchive* zip, const char* path, const char* entryName, int options,
                           uint32_t dosDateTime) {
  return dosDateTime != 0 ? AddFile(zip, path, entryName, options, dosDateTime) : 0;
}

int ZipArchiveAddData(ZipArchive* zip, const char* entryName, const void* data, uint32_t length,
                      uint32_t dosDateTime) {
  if (!zip || !entryName || (!data && length > 0) || dosDateTime == 0) return 0;
  if (OpenEntry(zip, entryName, dosDateTime, false) != ZIP_OK) return 0;
  const int status = length > 0 ? zipWriteInFileInZip(zip->handle, data, length) : ZIP_OK;
  if (zipCloseFileInZip(zip->handle) != ZIP_OK) return 0;
  return status == ZIP_OK ? 1 : 0;
}

int ZipArchiveClose(ZipArchive* zip) {
  if (!zip) return 0;
  const int status = zipClose(zip->handle, nullptr);
  free(zip);
  return status == ZIP_OK ? 1 : 0;
}

uint32_t ZipGetFileTime(const char* path) {
  if (!path) return 0;
  uint32_t dosDateTime = 0;
  uint64_t size = 0;
  bool folder = false;
  return DescribeFile(path, &dosDateTime, &size, &folder) ? dosDateTime : 0;
}
