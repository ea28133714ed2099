// Spool paths from URLs. The prefix table is fixed; the folders behind it
// come from the profile on every call, so a changed profile takes effect at
// once. A URL comes from the web side: its rest may not climb out of the
// folder, and a path that does not fit is refused rather than cut into the
// name of some other file.
#include "spool.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "profile.h"
#include "strutil.h"
#include "wintypes.h"

namespace {

struct SpoolPrefix {
  const char* prefix;
  const char* section;
  const char* key;
};

// Searched in this order; the first that fits wins.
constexpr SpoolPrefix kPrefixes[] = {
    {"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
    {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
    {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
    {"/record/", "tts", "pcm_record"},   {"/cgi-bin/", "http", "cgi-bin"},
};

// The folder of row into folder (MAX_PATH bytes); false, logged, when the
// profile names none.
bool ReadFolder(const SpoolPrefix& row, char* folder, uint32_t size) {
  ProfileReadPath(row.section, row.key, folder, static_cast<int>(size));
  if (folder[0]) return true;
  LogPrintf("error: %s/%s not specified", row.section, row.key);
  return false;
}

// True when a component of rest, taken apart at '/' and '\', is "..".
bool ClimbsOut(const char* rest) {
  const char* p = rest;
  while (true) {
    const size_t n = strcspn(p, "/\\");
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!p[n]) return false;
    p += n + 1;
  }
}

}  // namespace

char* SpoolPathFromUrl(char* path, uint32_t pathSize, const char* url) {
  if (!path || !url || pathSize == 0) return nullptr;
  for (const SpoolPrefix& row : kPrefixes) {
    if (!StrStartsWithNoCase(url, row.prefix)) continue;
    if (!ReadFolder(row, path, pathSize)) return nullptr;
    const char* rest = url + strlen(row.prefix);
    if (ClimbsOut(rest)) {
      LogPrintf("error: url <%s> leaves its spool folder", url);
      path[0] = '\0';
      return nullptr;
    }
    if (strlen(path) + strlen(rest) >= pathSize) {
      LogPrintf("error: path of url <%s> is too long", url);
      path[0] = '\0';
      return nullptr;
    }
    return StrAppend(path, pathSize, rest);
  }
  return nullptr;
}

int SpoolReplaceUrls(char* text, uint32_t textSize) {
  if (!text || textSize == 0) return 0;
  const size_t limit = strnlen(text, textSize);
  if (limit == textSize) return 0;  // no text in the buffer
  int count = 0;
  try {
    std::string work(text, limit);
    // Which characters were in the text when the call began; a folder put
    // in is never searched, even when it holds a prefix itself.
    std::vector<bool> original(work.size(), true);
    for (const SpoolPrefix& row : kPrefixes) {
      const size_t prefixLength = strlen(row.prefix);
      size_t from = 0;
      while (true) {
        const size_t at = work.find(row.prefix, from);
        if (at == std::string::npos) break;
        bool untouched = true;
        for (size_t i = at; i < at + prefixLength; ++i) untouched = untouched && original[i];
        if (!untouched) {
          from = at + 1;
          continue;
        }
        char folder[MAX_PATH];
        if (!ReadFolder(row, folder, sizeof folder)) {
          from = at + prefixLength;
          continue;
        }
        const size_t folderLength = strlen(folder);
        if (work.size() - prefixLength + folderLength >= textSize) {
          LogPrintf("error: %s/%s not put into the text: it would not fit", row.section, row.key);
          from = at + prefixLength;
          continue;
        }
        work.replace(at, prefixLength, folder);
        original.erase(original.begin() + static_cast<std::ptrdiff_t>(at),
                       original.begin() + static_cast<std::ptrdiff_t>(at + prefixLength));
        original.insert(original.begin() + static_cast<std::ptrdiff_t>(at), folderLength, false);
        from = at + folderLength;
        ++count;
      }
    }
    if (count > 0) memcpy(text, work.c_str(), work.size() + 1);
  } catch (const std::bad_alloc&) {
    LogPrintf("error: SpoolReplaceUrls: out of memory");
    return 0;
  }
  return count > 0;
}
