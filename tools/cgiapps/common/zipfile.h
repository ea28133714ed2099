// Zip archives: a thin layer over minizip for writing archives. It opens an
// archive (a new one, or an existing one to add to), adds files as deflated
// entries (level 9) dated with their local last-write time, and closes the
// archive. The log rotation packs one oversized log file into a new archive;
// the log snapshot packs several files into one.
#pragma once

#include <cstdint>

// The open archive; made by ZipArchiveOpen, freed by ZipArchiveClose.
struct ZipArchive {
  void* handle;  // minizip's zipFile
};

// Opens the archive at path: with append 0 a new archive, which never
// replaces an existing file (NULL when the name is taken); otherwise an
// existing archive that entries are added to. A link as the archive's name is
// refused. NULL on failure.
ZipArchive* ZipArchiveOpen(const char* path, int append);

#define ZIP_OPEN_SHARED 0x1  // a new archive is made group-shared (0664), like the log files

// ZipArchiveOpen with options (the rotation makes its archives in the
// group-shared log folder).
ZipArchive* ZipArchiveOpenEx(const char* path, int append, int options);

// Adds the file as one entry named exactly as path is written. 1 on
// success; 0 when the file is missing, a folder or cannot be opened (nothing
// is added), or when the entry cannot be written whole (a read error
// included).
int ZipArchiveAddFile(ZipArchive* zip, const char* path);

#define ZIP_ADD_NOFOLLOW 0x1  // a link as the file's name is not added

// ZipArchiveAddFile with the entry named entryName, for a file read from
// anywhere (the snapshot stores files under names of its own).
int ZipArchiveAddFileAs(ZipArchive* zip, const char* path, const char* entryName, int options);

// ZipArchiveAddFileAs with the entry dated dosDateTime (as ZipGetFileTime
// gives it) instead of the file's own time, for a copy that stands for
// another file (the rotation archives a copy of the log under the log's bare
// name and time). 0 for a dosDateTime of 0.
int ZipArchiveAddFileDated(ZipArchive* zip, const char* path, const char* entryName, int options,
                           uint32_t dosDateTime);

// Adds length bytes from memory as an entry dated dosDateTime (DOS date in
// the high, DOS time in the low 16 bits). 1 on success.
int ZipArchiveAddData(ZipArchive* zip, const char* entryName, const void* data, uint32_t length,
                      uint32_t dosDateTime);

// Writes the central directory, closes the file and frees the holder
// (whatever the result). 1 on success; 0 on failure (the archive is then
// not usable) and for NULL.
int ZipArchiveClose(ZipArchive* zip);

// DOS date (high 16 bits) and time (low 16 bits) of the file's local
// last-write time; 0 when there is no such file or the time has no DOS form
// (before 1980, after 2107).
uint32_t ZipGetFileTime(const char* path);
