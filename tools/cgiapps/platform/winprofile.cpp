// Private profiles on Linux: our own reader and writer of Windows
// initialization files. A profile is read whole into lines, looked up or
// changed line by line, and written back whole; the lock file beside it keeps
// the many processes that share one profile from losing each other's changes
// or seeing half a file.
#include "winprofile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "winerror.h"
#include "winoutput.h"
#include "wintrust.h"

namespace {

// A profile is a handful of lines; anything this large is not one of ours and
// is not read into memory.
constexpr size_t kMaxProfileSize = 16u << 20;

// Mode of a profile or lock file we create: shared with the group of the
// folder (the web server's), never writable by others.
constexpr mode_t kSharedFileMode = 0664;

// ---------------------------------------------------------------------------
// Lines and names
// ---------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// The value a line's text after '=' stands for: trimmed, one pair of
// enclosing quotes removed, and ended at a NUL byte as a C string would be.
std::string_view ValueOf(std::string_view raw) {
  size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  std::string_view v = Trim(raw);
  if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// The text to store for value so that ValueOf gives it back unchanged.
std::string EncodeValue(std::string_view value) {
  bool needsQuotes = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                        (value.size() >= 2 && IsQuote(value.front()) &&
                                         value.back() == value.front()));
  if (!needsQuotes) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

enum class LineKind { kOther, kSection, kKey };

struct LineInfo {
  LineKind kind = LineKind::kOther;
  std::string_view name;  // section or key name, trimmed
  std::string_view raw;   // a key's text after its '='
};

// Blank lines, comments (';') and lines without '=' are kept as they are and
// mean nothing.
LineInfo Classify(std::string_view line) {
  LineInfo info;
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';') return info;
  if (t.front() == '[') {
    std::string_view name = t.substr(1);
    size_t close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close);
    info.kind = LineKind::kSection;
    info.name = Trim(name);
    return info;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return info;
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return info;
  info.kind = LineKind::kKey;
  info.name = key;
  info.raw = t.substr(eq + 1);
  return info;
}

// An editor may begin the file with the UTF-8 byte-order mark. It belongs to
// no line, so the first section is found behind it; a rewrite puts it back.
// Values are bytes either way: nothing is converted.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

std::vector<std::string> SplitLines(std::string_view content) {
  if (content.starts_with(kUtf8Mark)) content.remove_prefix(kUtf8Mark.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    size_t stop = end;
    if (stop > start && content[stop - 1] == '\r') stop--;
    lines.emplace_back(content.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, bool utf8Mark) {
  std::string out = utf8Mark ? std::string(kUtf8Mark) : std::string();
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// Calls visit(index, info) for every key line in a section named section.
void ForEachKeyOfSection(const std::vector<std::string>& lines, std::string_view section,
                         const std::function<void(size_t, const LineInfo&)>& visit) {
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); i++) {
    LineInfo info = Classify(lines[i]);
    if (info.kind == LineKind::kSection) {
      inSection = EqualNoCase(info.name, section);
    } else if (info.kind == LineKind::kKey && inSection) {
      visit(i, info);
    }
  }
}

// The line of key that every operation acts on: the first one in the
// sections named section, in file order; -1 when there is none. *info
// describes it and points into lines.
long FindKeyLine(const std::vector<std::string>& lines, std::string_view section,
                 std::string_view key, LineInfo* info) {
  long found = -1;
  ForEachKeyOfSection(lines, section, [&](size_t i, const LineInfo& line) {
    if (found < 0 && EqualNoCase(line.name, key)) {
      found = static_cast<long>(i);
      *info = line;
    }
  });
  return found;
}

// The value of key as a read finds it.
bool FindValue(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
               std::string* value) {
  LineInfo info;
  if (FindKeyLine(lines, section, key, &info) < 0) return false;
  *value = std::string(ValueOf(info.raw));
  return true;
}

// Sets key to value; true when the lines changed. The line a read finds
// takes the new value under its own spelling; a new key goes behind the last
// key of the first section of that name, a new section to the end.
bool SetValue(std::vector<std::string>& lines, std::string_view section, std::string_view key,
              std::string_view value) {
  LineInfo info;
  const long found = FindKeyLine(lines, section, key, &info);
  if (found >= 0) {
    if (ValueOf(info.raw) == value) return false;
    lines[found] = std::string(info.name) + "=" + EncodeValue(value);
    return true;
  }
  std::string line = std::string(key) + "=" + EncodeValue(value);
  long header = -1, lastKey = -1;
  for (size_t i = 0; i < lines.size(); i++) {
    LineInfo info = Classify(lines[i]);
    if (info.kind == LineKind::kSection) {
      if (header >= 0) break;
      if (EqualNoCase(info.name, section)) header = static_cast<long>(i);
    } else if (info.kind == LineKind::kKey && header >= 0) {
      lastKey = static_cast<long>(i);
    }
  }
  if (header >= 0) {
    long at = (lastKey >= 0 ? lastKey : header) + 1;
    lines.insert(lines.begin() + at, line);
    return true;
  }
  if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
  lines.push_back("[" + std::string(section) + "]");
  lines.push_back(line);
  return true;
}

// Removes the line of key that a read finds; true when there was one. Other
// lines of the same key (a repeated key, a repeated section) stay: the
// caller decided on the value it read, not on theirs.
bool DeleteValue(std::vector<std::string>& lines, std::string_view section, std::string_view key) {
  LineInfo info;
  const long found = FindKeyLine(lines, section, key, &info);
  if (found < 0) return false;
  lines.erase(lines.begin() + found);
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// ---------------------------------------------------------------------------
// Files and locks
// ---------------------------------------------------------------------------

bool ReadAll(int fd, std::string* content) {
  content->clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (content->size() + static_cast<size_t>(n) > kMaxProfileSize) {
      errno = EFBIG;
      return false;
    }
    content->append(chunk, static_cast<size_t>(n));
  }
}

bool LockFd(int fd, bool exclusive) {
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Holds the lock file beside a profile; closing the descriptor releases it.
class ProfileLock {
 public:
  ProfileLock() = default;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock() {
    if (fd_ >= 0) close(fd_);
  }

  // True when the lock file is open and locked. A lock file we create is
  // given the shared mode whatever the umask, so every account of the group
  // can lock it later.
  bool Take(const std::string& profile, bool exclusive) {
    const std::string path = profile + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSharedFileMode);
    if (fd >= 0) {
      fchmod(fd, kSharedFileMode);
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      // flock needs no write access, so a lock file we may only read serves.
      if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !LockFd(fd, exclusive)) {
      error_ = errno;
      close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  // errno of the failed Take.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for reading; a FIFO or device at the profile's name
// must not block or feed us.
int OpenRegular(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Reads the whole profile under the shared lock. False when there is no
// readable profile; the last error says why. With `trustedAs`, the profile
// is opened as a file that decides what runs (wintrust.h), judged before
// anything else happens beside it; a refusal is reported under that name.
bool ReadProfile(const char* file, std::string* content, const char* trustedAs = nullptr) {
  if (!file || !*file) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (trustedAs) {
    Fd fd(PlatformOpenTrusted(file, trustedAs, PLATFORM_TRUST_READ, nullptr));
    if (fd.get() < 0) return false;
    // Locked after the open: a writer that renames a new profile into place
    // leaves the opened one whole, and one that rewrites in place waits.
    ProfileLock lock;
    if ((!lock.Take(file, false) && !LockFd(fd.get(), false)) || !ReadAll(fd.get(), content)) {
      PlatformSetLastErrorFromErrno(errno, file);
      return false;
    }
    return true;
  }
  struct stat st;
  if (stat(file, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno, file);
    return false;
  }
  ProfileLock lock;
  bool locked = lock.Take(file, false);
  Fd fd(OpenRegular(file, O_RDONLY));
  // Without a lock file the writers lock the profile itself (see
  // ChangeProfile), so we do the same.
  if (fd.get() < 0 || (!locked && !LockFd(fd.get(), false)) || !ReadAll(fd.get(), content)) {
    PlatformSetLastErrorFromErrno(errno, file);
    return false;
  }
  return true;
}

// Writes data over the file open at fd and cuts it to data's length, as an
// output rewritten in place is: the old content comes back on a failure.
bool RewriteInPlace(int fd, const std::string& data, const std::string& old) {
  if (PlatformRewriteInPlace(fd, {data.data(), -1, data.size()}, {old.data(), -1, old.size()})) {
    return true;
  }
  PlatformSetLastErrorFromErrno(errno);
  return false;
}

enum class Replace { kDone, kNotPossible, kFailed };

// Writes data to a private file beside the profile and renames it over the
// profile. kNotPossible when the folder is not ours to write or the new file
// could not take the old one's owner, group and mode (nothing is left behind).
Replace ReplaceByRename(const std::string& file, const struct stat* old, const std::string& data) {
  std::string temp = file + ".tmp-XXXXXX";
  int raw = mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return Replace::kNotPossible;
    PlatformSetLastErrorFromErrno(errno, file.c_str());
    return Replace::kFailed;
  }
  Fd fd(raw);
  auto giveUp = [&](Replace result, int err) {
    unlink(temp.c_str());
    if (result == Replace::kFailed) PlatformSetLastErrorFromErrno(err, file.c_str());
    return result;
  };
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return giveUp(Replace::kFailed, errno);
  mode_t mode = old ? (old->st_mode & 07777) : kSharedFileMode;
  if (old && !PlatformKeepOwnership(fd.get(), *old, true)) return giveUp(Replace::kNotPossible, 0);
  if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != mode) {
    return giveUp(Replace::kNotPossible, 0);
  }
  if (!PlatformWriteAllAt(fd.get(), data.data(), data.size(), 0) || fdatasync(fd.get()) != 0) {
    return giveUp(Replace::kFailed, errno);
  }
  if (rename(temp.c_str(), file.c_str()) != 0) return giveUp(Replace::kFailed, errno);
  return Replace::kDone;
}

// The profile text after change has edited its lines; old itself when
// change left them alone.
std::string Changed(const std::string& old,
                    const std::function<bool(std::vector<std::string>&)>& change) {
  std::vector<std::string> lines = SplitLines(old);
  return change(lines) ? JoinLines(lines, old.starts_with(kUtf8Mark)) : old;
}

// Reads the profile under the exclusive lock, lets change edit its lines and
// writes the result back when it differs. The heart of every writer.
BOOL ChangeProfile(const char* file, const std::function<bool(std::vector<std::string>&)>& change) {
  if (!file || !*file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ProfileLock lock;
  if (!lock.Take(file, true)) {
    // No lock file to be had: the folder is not ours, so nobody of our kind
    // can replace the profile by rename and a lock on the file itself holds.
    Fd fd(OpenRegular(file, O_RDWR));
    std::string old;
    if (fd.get() < 0 && errno == ENOENT && lock.error() == EACCES) {
      // A profile we may not create: the folder refused the lock file.
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (fd.get() < 0 || !LockFd(fd.get(), true) || !ReadAll(fd.get(), &old)) {
      PlatformSetLastErrorFromErrno(errno, file);
      return FALSE;
    }
    std::string data = Changed(old, change);
    if (data == old || RewriteInPlace(fd.get(), data, old)) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    return FALSE;
  }

  struct stat st;
  bool exists = lstat(file, &st) == 0;
  if (!exists && errno != ENOENT) {
    PlatformSetLastErrorFromErrno(errno, file);
    return FALSE;
  }
  bool renameable = !exists || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (exists && S_ISLNK(st.st_mode) && stat(file, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno, file);
    return FALSE;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string old;
  Fd fd(exists ? OpenRegular(file, O_RDONLY) : -1);
  if (exists && (fd.get() < 0 || !ReadAll(fd.get(), &old))) {
    PlatformSetLastErrorFromErrno(errno, file);
    return FALSE;
  }
  std::string data = Changed(old, change);
  if (exists && data == old) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (renameable) {
    Replace r = ReplaceByRename(file, exists ? &st : nullptr, data);
    if (r == Replace::kFailed) return FALSE;
    if (r == Replace::kDone) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    if (!exists) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  Fd out(OpenRegular(file, O_WRONLY));
  if (out.get() < 0) {
    PlatformSetLastErrorFromErrno(errno, file);
    return FALSE;
  }
  if (!RewriteInPlace(out.get(), data, old)) return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Copies text into buffer, cut to size-1 characters; sets the last error to
// ERROR_MORE_DATA when cut, else to `fitted`.
DWORD CopyOut(std::string_view text, LPSTR buffer, DWORD size, DWORD fitted) {
  size_t n = text.size();
  if (n > size - 1) {
    memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_MORE_DATA);
    return size - 1;
  }
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  SetLastError(fitted);
  return static_cast<DWORD>(n);
}

// The key names of a section, each once, NUL after each and one more NUL at
// the end; a list too long for the buffer is cut and ends in two NULs.
DWORD CopyKeyList(const std::vector<std::string>& lines, std::string_view section, LPSTR buffer,
                  DWORD size) {
  std::vector<std::string_view> names;
  ForEachKeyOfSection(lines, section, [&](size_t, const LineInfo& info) {
    for (std::string_view n : names) {
      if (EqualNoCase(n, info.name)) return;
    }
    names.push_back(info.name);
  });
  std::string list;
  for (std::string_view n : names) {
    list.append(n);
    list.push_back('\0');
  }
  if (list.size() + 1 <= size) {
    memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    if (list.empty() && size > 1) buffer[1] = '\0';  // an empty list reads as "" "" too
    SetLastError(names.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    return static_cast<DWORD>(list.size());
  }
  SetLastError(ERROR_MORE_DATA);
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

// The whole stored value of key, uncut.
bool ReadValue(LPCSTR section, LPCSTR key, LPCSTR file, std::string* value) {
  std::string content;
  if (!ReadProfile(file, &content)) return false;
  if (!FindValue(SplitLines(content), Trim(section), Trim(key), value)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

bool ValidNames(LPCSTR section, LPCSTR key) {
  if (!section || !key) return false;
  std::string_view s = Trim(section), k = Trim(key);
  if (HasLineBreak(s) || s.find(']') != std::string_view::npos) return false;
  if (k.empty() || HasLineBreak(k) || k.find('=') != std::string_view::npos || k.front() == '[' ||
      k.front() == ';') {
    return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR file) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (!section) {
    buffer[0] = '\0';
    if (size > 1) buffer[1] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string content;
  bool haveFile = ReadProfile(file, &content);
  std::vector<std::string> lines = haveFile ? SplitLines(content) : std::vector<std::string>();
  if (!key) return CopyKeyList(lines, Trim(section), buffer, size);
  std::string value;
  if (haveFile && FindValue(lines, Trim(section), Trim(key), &value)) {
    return CopyOut(value, buffer, size, ERROR_SUCCESS);
  }
  return CopyOut(defaultValue ? defaultValue : "", buffer, size, ERROR_FILE_NOT_FOUND);
}

DWORD PlatformGetTrustedProfileString(LPCSTR section, LPCSTR key, LPSTR buffer, DWORD size,
                                      LPCSTR file, LPCSTR what) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  buffer[0] = '\0';
  if (!section || !key) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string content;
  if (!ReadProfile(file, &content, what ? what : "profile")) return 0;
  std::string value;
  if (!FindValue(SplitLines(content), Trim(section), Trim(key), &value))
    return CopyOut("", buffer, size, ERROR_FILE_NOT_FOUND);
  return CopyOut(value, buffer, size, ERROR_SUCCESS);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (!ValidNames(section, key) || (value && HasLineBreak(value))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string_view s = Trim(section), k = Trim(key);
  if (!value) {
    return ChangeProfile(file, [&](std::vector<std::string>& lines) { return DeleteValue(lines, s, k); });
  }
  std::string_view v = value;
  return ChangeProfile(file, [&](std::vector<std::string>& lines) { return SetValue(lines, s, k, v); });
}

BOOL GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file) {
  if (!section || !key || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  if (!ReadValue(section, key, file, &value)) return FALSE;
  if (value.size() != 2 * (static_cast<size_t>(size) + 1)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1);
  for (size_t i = 0; i < bytes.size(); i++) {
    int hi = HexValue(value[2 * i]), lo = HexValue(value[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint8_t sum = 0;
  for (UINT i = 0; i < size; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != bytes[size]) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  memcpy(data, bytes.data(), size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPCVOID data, UINT size, LPCSTR file) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(2 * (static_cast<size_t>(size) + 1));
  uint8_t sum = 0;
  for (UINT i = 0; i < size; i++) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  text.push_back(kDigits[sum >> 4]);
  text.push_back(kDigits[sum & 15]);
  return WritePrivateProfileStringA(section, key, text.c_str(), file);
}

BOOL PathIsRelativeA(LPCSTR path) { return !(path && path[0] == '/'); }

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string whole;
  if (name[0] != '/' && name[0] != '\\') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) {
      PlatformSetLastErrorFromErrno(errno);
      return 0;
    }
    whole = cwd.data();
    whole += '/';
  }
  whole += name;
  // Resolve the components by their text; ".." at the root stays at the root.
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  char last = whole.back();
  bool endsInSeparator = last == '/' || last == '\\' || parts.empty();
  std::string full;
  for (std::string_view part : parts) {
    full += '/';
    full.append(part);
  }
  if (endsInSeparator) full += '/';
  if (full.size() + 1 > size || !buffer) return static_cast<DWORD>(full.size() + 1);
  memcpy(buffer, full.c_str(), full.size() + 1);
  if (filePart) {
    *filePart = endsInSeparator ? nullptr : buffer + full.rfind('/') + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(full.size());
}
