// Log snapshot. The entries of the data folder are read by their full paths
// and stored under names relative to that folder, so the process's current
// folder never changes while other threads may rely on it. The comment goes
// into the archive straight from memory: it never lies in the shared log
// folder, where another snapshot running at the same time would pick it up
// or overwrite it.
#include "snapshot.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fileutil.h"
#include "strutil.h"
#include "sysutil.h"
#include "winerror.h"
#include "winfile.h"
#include "winfileext.h"
#include "wintime.h"
#include "zipfile.h"

namespace {

constexpr const char kCommentName[] = "_comment.txt";
// Two snapshots within one millisecond would want the same name; the later
// one waits for the next tick, a few times at most.
constexpr int kNameAttempts = 5;

int BuildArchiveName(char* name, size_t size) {
  char temp[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length >= sizeof temp) return 0;
  SYSTEMTIME now;
  GetLocalTime(&now);
  const int written =
      snprintf(name, size, "%sKIVOBOX_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_%08x.zip", temp,
               now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
               static_cast<unsigned>(GetTickCount()));
  // A cut name would be some other file's name.
  return written > 0 && static_cast<size_t>(written) < size;
}

ZipArchive* CreateArchive(char* name, size_t size) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (!BuildArchiveName(name, size)) return nullptr;
    if (ZipArchive* zip = ZipArchiveOpen(name, 0)) return zip;
    if (!FileExists(name)) return nullptr;
    Sleep(1);
  }
  return nullptr;
}

// Adds every file (not folder) that pattern finds in folder, as
// entryPrefix + name; `skip` (may be NULL) names a file left out.
void AddMatches(ZipArchive* zip, const std::string& folder, const char* pattern,
                const std::string& entryPrefix, int options, const char* skip) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (skip && strcmp(found.cFileName, skip) == 0) continue;
    const std::string entry = entryPrefix + found.cFileName;
    if (entry.size() >= MAX_PATH) continue;
    ZipArchiveAddFileAs(zip, (folder + found.cFileName).c_str(), entry.c_str(), options);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// The comment as a text file would hold it: each line feed as CR LF.
std::string CommentText(const char* comment) {
  std::string text;
  for (const char* p = comment; *p; ++p) {
    if (*p == '\n') text += '\r';
    text += *p;
  }
  return text;
}

uint32_t DosNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME fileTime;
  WORD date = 0, time = 0;
  if (!SystemTimeToFileTime(&now, &fileTime) || !FileTimeToDosDateTime(&fileTime, &date, &time)) {
    return 0;
  }
  return static_cast<uint32_t>(date) << 16 | time;
}

}  // namespace

int SysLogSnapshot(char* zipPath, int zipPathSize, const char* comment) {
  if (!zipPath || zipPathSize <= 0) return 0;
  char name[MAX_PATH];
  ZipArchive* zip = CreateArchive(name, sizeof name);
  if (!zip) return 0;

  ZipArchiveAddFile(zip, "kivo.kxp");
  ZipArchiveAddFile(zip, "Setup.log");
  AddMatches(zip, "audio/", "*.log", "audio/", 0, nullptr);
  AddMatches(zip, "spool/mail/outgoing/", "*.*", "spool/mail/outgoing/", 0, nullptr);

  // The data folder is shared with other accounts: what lies there is read
  // only when it is a file of its own, never through a link.
  char box[MAX_PATH];
  if (SysGetDataFolder(box, sizeof box, 0)) {
    const std::string folder = box;
    ZipArchiveAddFileAs(zip, (folder + "kivo.kxp").c_str(), "kivo.kxp", ZIP_ADD_NOFOLLOW);
    const bool withComment = comment && *comment;
    if (withComment) {
      const std::string text = CommentText(comment);
      ZipArchiveAddData(zip, (std::string("log/") + kCommentName).c_str(), text.data(),
                        static_cast<uint32_t>(text.size()), DosNow());
    }
    AddMatches(zip, folder + "log/", "*.*", "log/", ZIP_ADD_NOFOLLOW,
               withComment ? kCommentName : nullptr);
  }

  if (!ZipArchiveClose(zip)) {
    DeleteFileA(name);
    return 0;
  }
  StrCopy(zipPath, name, static_cast<uint32_t>(zipPathSize));
  return 1;
}
