// The registry on SQLite. A root is one database with two tables: keys (an id,
// the parent's id, a name compared without case) and values (the key's id, a
// name compared without case, the type and the bytes). The root key itself
// has the id 0 and no row. Ids are never reused, so a handle to a deleted key
// finds its id gone instead of finding some newer key under it. Several
// processes share a database; every change runs in one immediate transaction
// and waits up to five seconds for another writer.
#include "winreg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "winenv.h"
#include "winerror.h"
#include "winhandle.h"
#include "winshell.h"

namespace {

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr int kBusyTimeoutMs = 5000;

enum Root { kMachine = 0, kUser = 1 };

// ---------------------------------------------------------------------------
// Key paths
// ---------------------------------------------------------------------------

typedef std::vector<std::string> KeyPath;

// Splits a key path at '\'; empty names are skipped. False for a name that
// is too long.
bool SplitPath(const char* text, KeyPath* out) {
  if (!text) return true;
  const char* p = text;
  while (*p) {
    const char* end = strchr(p, '\\');
    if (!end) end = p + strlen(p);
    if (end > p) {
      if (static_cast<size_t>(end - p) > kMaxKeyName) return false;
      out->emplace_back(p, end);
    }
    p = *end ? end + 1 : end;
  }
  return true;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// ---------------------------------------------------------------------------
// The system keys
// ---------------------------------------------------------------------------

std::mutex g_sourcesLock;
std::string g_cpuinfoSource;    // empty: the system's own
std::string g_osReleaseSource;

bool ReadWholeFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  // /proc files report a size of 0, so read to the end.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > (1u << 22)) break;  // no real description is this long
  }
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// One entry per processor block of the cpuinfo file: its model name, or ""
// when the block names none.
std::vector<std::string> Processors() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    path = g_cpuinfoSource.empty() ? "/proc/cpuinfo" : g_cpuinfoSource;
  }
  std::string text;
  std::vector<std::string> cpus;
  if (!ReadWholeFile(path, &text)) return cpus;
  // The name keys of the architectures, best first.
  static const char* const kNameKeys[] = {"model name", "cpu model", "cpu"};
  bool inBlock = false;
  int nameRank = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (Trimmed(line).empty()) {
      inBlock = false;
      continue;
    }
    if (colon == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, colon));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (key == "processor") {
      cpus.emplace_back();
      inBlock = true;
      nameRank = 0;
      continue;
    }
    if (!inBlock) continue;
    const int ranks = static_cast<int>(sizeof kNameKeys / sizeof kNameKeys[0]);
    for (int r = 0; r < ranks; ++r) {
      if (key == kNameKeys[r] && (nameRank == 0 || r + 1 < nameRank)) {
        cpus.back() = value;
        nameRank = r + 1;
      }
    }
  }
  return cpus;
}

// PRETTY_NAME of the os-release file, unquoted as a shell would; "Linux"
// (the format's default) when the file has none; false without a file.
bool ProductName(std::string* out) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    path = g_osReleaseSource;
  }
  std::string text;
  bool read = path.empty() ? ReadWholeFile("/etc/os-release", &text) ||
                                 ReadWholeFile("/usr/lib/os-release", &text)
                           : ReadWholeFile(path, &text);
  if (!read) return false;
  *out = "Linux";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = Trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    std::string raw = line.substr(12), value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
        else value += c;
      } else if (c == '\\' && i + 1 < raw.size() && (quote == 0 || strchr("\"\\$`", raw[i + 1]))) {
        value += raw[++i];
      } else if (c == '"' || (c == '\'' && quote == 0)) {
        quote = quote ? 0 : c;
      } else {
        value += c;
      }
    }
    if (!value.empty()) *out = value;
  }
  return true;
}

std::string KernelText() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return std::string(u.sysname) + " " + u.release;
}

enum SystemKind { kNotSystem, kSystemMissing, kSystemFolder, kSystemCpuList, kSystemCpu, kSystemOs };

struct SystemKey {
  SystemKind kind = kNotSystem;
  size_t cpu = 0;
  std::vector<std::string> children;  // for the folders and the processor list
};

bool IsCpuIndex(const std::string& name, size_t count, size_t* index) {
  if (name.empty() || name.size() > 6 || (name.size() > 1 && name[0] == '0')) return false;
  size_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  *index = n;
  return n < count;
}

// What the machine root's key at path is when the system answers for it.
SystemKey FindSystemKey(const KeyPath& path) {
  SystemKey key;
  static const char* const kHardware[] = {"HARDWARE", "DESCRIPTION", "System", "CentralProcessor"};
  static const char* const kVersion[] = {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"};
  if (!path.empty() && SameName(path[0], kHardware[0])) {
    key.kind = kSystemMissing;
    for (size_t i = 1; i < path.size() && i < 4; ++i) {
      if (!SameName(path[i], kHardware[i])) return key;
    }
    if (path.size() < 4) {
      key.kind = kSystemFolder;
      key.children.push_back(kHardware[path.size()]);
      return key;
    }
    const std::vector<std::string> cpus = Processors();
    if (path.size() == 4) {
      key.kind = kSystemCpuList;
      for (size_t i = 0; i < cpus.size(); ++i) key.children.push_back(std::to_string(i));
      return key;
    }
    if (path.size() == 5 && IsCpuIndex(path[4], cpus.size(), &key.cpu)) key.kind = kSystemCpu;
    return key;
  }
  if (path.size() >= 4) {
    for (size_t i = 0; i < 4; ++i) {
      if (!SameName(path[i], kVersion[i])) return key;
    }
    key.kind = path.size() == 4 ? kSystemOs : kSystemMissing;
  }
  return key;
}

// A value of a system key, as REG_SZ bytes with the NUL.
bool SystemValue(const SystemKey& key, const char* name, std::string* out) {
  if (!name) name = "";
  if (key.kind == kSystemCpu && strcasecmp(name, "ProcessorNameString") == 0) {
    const std::vector<std::string> cpus = Processors();
    if (key.cpu >= cpus.size() || cpus[key.cpu].empty()) return false;
    *out = cpus[key.cpu];
  } else if (key.kind == kSystemOs && strcasecmp(name, "ProductName") == 0) {
    if (!ProductName(out)) return false;
  } else if (key.kind == kSystemOs && strcasecmp(name, "CSDVersion") == 0) {
    *out = KernelText();
    if (out->empty()) return false;
  } else {
    return false;
  }
  out->push_back('\0');
  return true;
}

// ---------------------------------------------------------------------------
// The databases
// ---------------------------------------------------------------------------

struct Database {
  std::string path;
  sqlite3* db = nullptr;
  pid_t pid = 0;
  bool writable = false;
  bool hasTables = false;
};

std::mutex g_lock;  // guards g_databases and every statement run on them
Database g_databases[2];

LONG CodeFromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: {
      const int err = db ? sqlite3_system_errno(db) : 0;
      return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// Makes one folder when it is missing, with exactly `mode`.
bool EnsureFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);
    return true;
  }
  struct stat st;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The database file of root; its folder is made when `create` is set. An
// empty text when no folder can be had.
std::string DatabasePath(Root root, bool create) {
  const char* file = root == kMachine ? "machine.db" : "user.db";
  if (const char* dir = PlatformGetSetting("KIVO_REGISTRY_DIR")) {
    if (dir[0] != '/') return std::string();
    if (create && !EnsureFolder(dir, 0700)) return std::string();
    return std::string(dir) + "/" + file;
  }
  // The machine root is shared by the accounts of the web server's group,
  // like the all-users log folder; a user root belongs to its user.
  char base[MAX_PATH];
  const int csidl = root == kMachine ? CSIDL_COMMON_APPDATA : CSIDL_APPDATA;
  if (FAILED(SHGetFolderPathA(nullptr, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, base))) {
    return std::string();
  }
  // The all-users data folder is sticky as well (winsecurity.h); the
  // registry's own folder is not: SQLite removes journals other accounts
  // of the group left.
  const mode_t mode = root == kMachine ? 02775 : 0700;
  const mode_t boxMode = root == kMachine ? 03775 : 0700;
  std::string folder = std::string(base) + "/KIVOBOX";
  if (create && !EnsureFolder(folder, boxMode)) return std::string();
  folder += "/registry";
  if (create && !EnsureFolder(folder, mode)) return std::string();
  return folder + "/" + file;
}

void Forget(Database* d) {
  // A connection made before a fork belongs to the parent: the child leaves
  // it alone, as SQLite asks.
  if (d->db && d->pid == getpid()) sqlite3_close_v2(d->db);
  *d = Database();
}

LONG Exec(sqlite3* db, const char* sql) {
  return CodeFromSqlite(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, name)) WITHOUT ROWID;";

// Opens the database of root (creating it when `forWrite`). On success *db
// is the connection, or NULL for a root that has no database yet (reads
// find nothing in it). Call with g_lock held.
LONG OpenDatabase(Root root, bool forWrite, Database** out) {
  *out = nullptr;
  Database* d = &g_databases[root];
  const std::string path = DatabasePath(root, forWrite);
  if (d->db && (d->pid != getpid() || d->path != path || (forWrite && !d->writable))) Forget(d);
  if (d->db) {
    *out = d;
    return ERROR_SUCCESS;
  }
  if (path.empty()) return forWrite ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
  if (forWrite) {
    // Made here rather than by SQLite so that the mode is exact, whatever
    // the umask, and never through a link.
    const mode_t mode = root == kMachine ? 0664 : 0600;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fchmod(fd, mode);
      close(fd);
    } else if (errno != EEXIST) {
      return PlatformErrorFromErrno(errno);
    }
  } else if (access(path.c_str(), F_OK) != 0) {
    return ERROR_SUCCESS;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    LONG code = CodeFromSqlite(db, rc);
    sqlite3_close_v2(db);
    return code;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The file may come from another account of the group: let no schema
  // object of it run anything.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  const bool writable = !sqlite3_db_readonly(db, "main");
  if (forWrite && !writable) {
    sqlite3_close_v2(db);
    return ERROR_ACCESS_DENIED;
  }
  LONG code = ERROR_SUCCESS;
  if (writable) code = Exec(db, kSchema);
  bool hasTables = code == ERROR_SUCCESS && writable;
  if (code == ERROR_SUCCESS && !writable) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys','vals')",
                            -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) hasTables = sqlite3_column_int(st, 0) == 2;
    else code = CodeFromSqlite(db, rc);
    sqlite3_finalize(st);
  }
  if (code != ERROR_SUCCESS) {
    sqlite3_close_v2(db);
    return code;
  }
  d->path = path;
  d->db = db;
  d->pid = getpid();
  d->writable = writable;
  d->hasTables = hasTables;
  *out = d;
  return ERROR_SUCCESS;
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  void Bind(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(st_, i, v);
  }
  void Bind(int i, const std::string& v) {
    if (ok()) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* data, DWORD size) {
    // An empty value is stored as an empty blob, never as NULL.
    static const char kNone = 0;
    if (ok()) rc_ = sqlite3_bind_blob64(st_, i, size ? data : &kNone, size, SQLITE_TRANSIENT);
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (!ok()) return rc_;
    rc_ = sqlite3_step(st_);
    return rc_;
  }
  LONG Code() const { return CodeFromSqlite(db_, rc_); }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  const void* Blob(int col) { return sqlite3_column_blob(st_, col); }
  int Bytes(int col) { return sqlite3_column_bytes(st_, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(st_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st_, col))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Holds an immediate transaction; rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { code_ = Exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (code_ == ERROR_SUCCESS && !done_) Exec(db_, "ROLLBACK");
  }
  LONG code() const { return code_; }
  LONG Commit() {
    done_ = true;
    LONG code = Exec(db_, "COMMIT");
    if (code != ERROR_SUCCESS) Exec(db_, "ROLLBACK");
    return code;
  }

 private:
  sqlite3* db_;
  LONG code_;
  bool done_ = false;
};

// ERROR_SUCCESS when key id exists (the root always does), else
// ERROR_KEY_DELETED.
LONG CheckKeyAlive(sqlite3* db, int64_t id) {
  if (id == 0) return ERROR_SUCCESS;
  Statement st(db, "SELECT 1 FROM keys WHERE id=?");
  st.Bind(1, id);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : st.Code();
}

// The id of child `name` of parent, 0 when there is none.
LONG FindChild(sqlite3* db, int64_t parent, const std::string& name, int64_t* id) {
  Statement st(db, "SELECT id FROM keys WHERE parent=? AND name=?");
  st.Bind(1, parent);
  st.Bind(2, name);
  int rc = st.Step();
  *id = rc == SQLITE_ROW ? st.Int(0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : st.Code();
}

// Walks path down from id. ERROR_FILE_NOT_FOUND when a key on the way is
// missing; with `create`, missing keys are made (*created tells whether the
// last one was).
LONG Walk(sqlite3* db, int64_t id, const KeyPath& path, bool create, int64_t* out,
          bool* created) {
  if (created) *created = false;
  LONG code = CheckKeyAlive(db, id);
  if (code != ERROR_SUCCESS) return code;
  for (const std::string& name : path) {
    int64_t child = 0;
    code = FindChild(db, id, name, &child);
    if (code != ERROR_SUCCESS) return code;
    if (child == 0) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      Statement st(db, "INSERT INTO keys(parent, name) VALUES(?, ?)");
      st.Bind(1, id);
      st.Bind(2, name);
      if (st.Step() != SQLITE_DONE) return st.Code();
      child = sqlite3_last_insert_rowid(db);
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    id = child;
  }
  *out = id;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

struct KeyRecord;
BOOL CloseKeyHandle(HANDLE h);
const PlatformHandleOps kKeyOps = {"registry key", CloseKeyHandle, nullptr};

struct KeyRecord {
  PlatformHandleHeader hdr;
  Root root;
  int64_t id;     // the key's row; unused for a system key
  KeyPath path;   // from the root, as it was opened
  bool system;    // answered by the system, not stored
};

BOOL CloseKeyHandle(HANDLE h) {
  auto* k = static_cast<KeyRecord*>(h);
  k->hdr.magic = 0;
  delete k;
  return TRUE;
}

// Where a handle points: a root and a key below it, given as a row id and
// the names still to walk from there.
struct Place {
  Root root = kMachine;
  int64_t id = 0;
  KeyPath pending;  // names to walk from id
  KeyPath path;     // the whole path from the root
  bool system = false;
};

LONG PlaceOf(HKEY key, Place* place) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    place->root = key == HKEY_LOCAL_MACHINE ? kMachine : kUser;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CLASSES_ROOT) {
    place->root = kMachine;
    place->pending = {"SOFTWARE", "Classes"};
    place->path = place->pending;
    return ERROR_SUCCESS;
  }
  PlatformHandleHeader* hdr = PlatformHandleGet(key);
  if (!hdr || hdr->ops != &kKeyOps) return ERROR_INVALID_HANDLE;
  const KeyRecord* k = reinterpret_cast<const KeyRecord*>(hdr);
  place->root = k->root;
  place->id = k->id;
  place->path = k->path;
  place->system = k->system;
  return ERROR_SUCCESS;
}

// The place of subKey below key.
LONG PlaceBelow(HKEY key, LPCSTR subKey, Place* place) {
  LONG code = PlaceOf(key, place);
  if (code != ERROR_SUCCESS) return code;
  KeyPath sub;
  if (!SplitPath(subKey, &sub)) return ERROR_INVALID_PARAMETER;
  for (std::string& name : sub) {
    place->path.push_back(name);
    place->pending.push_back(std::move(name));
  }
  if (place->root == kMachine && FindSystemKey(place->path).kind != kNotSystem) place->system = true;
  return ERROR_SUCCESS;
}

LONG NewRecord(const Place& place, int64_t id, PHKEY result) {
  auto* k = new (std::nothrow) KeyRecord{{&kKeyOps, kPlatformHandleMagic}, place.root, id,
                                         place.path, place.system};
  if (!k) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(k);
  return ERROR_SUCCESS;
}

// Resolves a place for reading: *db NULL with ERROR_SUCCESS means the root
// has no database yet. Call with g_lock held.
LONG ResolveForRead(const Place& place, sqlite3** db, int64_t* id) {
  Database* d = nullptr;
  LONG code = OpenDatabase(place.root, false, &d);
  if (code != ERROR_SUCCESS) return code;
  *db = d && d->hasTables ? d->db : nullptr;
  if (!*db) {
    if (place.id != 0) return ERROR_KEY_DELETED;
    if (!place.pending.empty()) return ERROR_FILE_NOT_FOUND;
    *id = 0;
    return ERROR_SUCCESS;
  }
  return Walk(*db, place.id, place.pending, false, id, nullptr);
}

bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// A change of the place's database: the key found (or, with `create`, made)
// inside one immediate transaction. Without `create` a key that is not there
// is reported before any database is made for it; a root that has no
// database yet gets one only when `makeDatabase` is set (a value can be
// stored in a root, but a root without a database has none to delete).
// Build and use it with g_lock held.
class Change {
 public:
  Change(const Place& place, bool create, bool makeDatabase = true) {
    if (!create) {
      sqlite3* db = nullptr;
      int64_t id = 0;
      code_ = ResolveForRead(place, &db, &id);
      if (code_ == ERROR_SUCCESS && !db && !makeDatabase) code_ = ERROR_FILE_NOT_FOUND;
      if (code_ != ERROR_SUCCESS) return;
    }
    Database* d = nullptr;
    code_ = OpenDatabase(place.root, true, &d);
    if (code_ != ERROR_SUCCESS) return;
    db_ = d->db;
    tx_.emplace(db_);
    code_ = tx_->code();
    if (code_ == ERROR_SUCCESS) code_ = Walk(db_, place.id, place.pending, create, &id_, &created_);
  }
  LONG code() const { return code_; }
  sqlite3* db() const { return db_; }
  int64_t id() const { return id_; }
  bool created() const { return created_; }
  LONG Commit() { return tx_->Commit(); }

 private:
  LONG code_ = ERROR_SUCCESS;
  sqlite3* db_ = nullptr;
  int64_t id_ = 0;
  bool created_ = false;
  std::optional<Transaction> tx_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceBelow(key, subKey, &place);
  if (code != ERROR_SUCCESS) return code;
  if (IsPredefined(key) && place.pending.size() == (key == HKEY_CLASSES_ROOT ? 2u : 0u)) {
    *result = key;
    return ERROR_SUCCESS;
  }
  if (place.system) {
    const SystemKind kind = FindSystemKey(place.path).kind;
    if (kind == kSystemMissing) return ERROR_FILE_NOT_FOUND;
    return NewRecord(place, 0, result);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  sqlite3* db = nullptr;
  int64_t id = 0;
  code = ResolveForRead(place, &db, &id);
  if (code != ERROR_SUCCESS) return code;
  place.pending.clear();
  return NewRecord(place, id, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
  (void)reserved;
  (void)className;
  (void)access;
  (void)security;
  if (!result || options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceBelow(key, subKey, &place);
  if (code != ERROR_SUCCESS) return code;
  if (place.system) {
    // The system's keys can be opened this way, never made.
    if (FindSystemKey(place.path).kind == kSystemMissing) return ERROR_ACCESS_DENIED;
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return NewRecord(place, 0, result);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  Change change(place, true);
  if (change.code() != ERROR_SUCCESS) return change.code();
  code = change.Commit();
  if (code != ERROR_SUCCESS) return code;
  if (disposition) *disposition = change.created() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  const int64_t id = change.id();
  place.pending.clear();
  return NewRecord(place, id, result);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  Place place;
  LONG code = PlaceBelow(key, subKey, &place);
  if (code != ERROR_SUCCESS) return code;
  KeyPath sub;
  SplitPath(subKey, &sub);
  if (sub.empty()) return ERROR_INVALID_PARAMETER;
  if (place.system) {
    return FindSystemKey(place.path).kind == kSystemMissing ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_ACCESS_DENIED;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  Change change(place, false);
  if (change.code() != ERROR_SUCCESS) return change.code();
  {
    Statement st(change.db(), "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    st.Bind(1, change.id());
    int rc = st.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return st.Code();
  }
  for (const char* sql : {"DELETE FROM vals WHERE key=?", "DELETE FROM keys WHERE id=?"}) {
    Statement st(change.db(), sql);
    st.Bind(1, change.id());
    if (st.Step() != SQLITE_DONE) return st.Code();
  }
  return change.Commit();
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size) {
  if (!name) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceOf(key, &place);
  if (code != ERROR_SUCCESS) return code;
  std::string found;
  if (place.system) {
    const SystemKey sk = FindSystemKey(place.path);
    if (sk.kind == kSystemMissing) return ERROR_KEY_DELETED;
    if (index >= sk.children.size()) return ERROR_NO_MORE_ITEMS;
    found = sk.children[index];
  } else {
    std::lock_guard<std::mutex> guard(g_lock);
    sqlite3* db = nullptr;
    int64_t id = 0;
    code = ResolveForRead(place, &db, &id);
    if (code == ERROR_FILE_NOT_FOUND && key == HKEY_CLASSES_ROOT) return ERROR_NO_MORE_ITEMS;
    if (code != ERROR_SUCCESS) return code;
    if (!db) return ERROR_NO_MORE_ITEMS;
    Statement st(db, "SELECT name FROM keys WHERE parent=? ORDER BY name COLLATE NOCASE, id "
                     "LIMIT 1 OFFSET ?");
    st.Bind(1, id);
    st.Bind(2, static_cast<int64_t>(index));
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return st.Code();
    found = st.Text(0);
  }
  if (found.size() + 1 > size) return ERROR_MORE_DATA;
  memcpy(name, found.c_str(), found.size() + 1);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  PlatformHandleHeader* hdr = PlatformHandleGet(key);
  if (!hdr || hdr->ops != &kKeyOps) return ERROR_INVALID_HANDLE;
  CloseKeyHandle(key);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

namespace {

bool ValueNameOk(LPCSTR valueName) { return !valueName || strlen(valueName) <= kMaxValueName; }

// Stores a value at the place (the key is made when `create`).
LONG StoreValue(const Place& place, bool create, LPCSTR valueName, DWORD type, const void* data,
                DWORD size) {
  if (place.system) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> guard(g_lock);
  Change change(place, create);
  if (change.code() != ERROR_SUCCESS) return change.code();
  Statement st(change.db(), "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?, ?, ?, ?)");
  st.Bind(1, change.id());
  st.Bind(2, std::string(valueName ? valueName : ""));
  st.Bind(3, static_cast<int64_t>(type));
  st.BindBlob(4, data, size);
  if (st.Step() != SQLITE_DONE) return st.Code();
  return change.Commit();
}

}  // namespace

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
  (void)reserved;
  if ((!data && size) || !ValueNameOk(valueName)) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceOf(key, &place);
  if (code != ERROR_SUCCESS) return code;
  // The predefined classes root stands for a key that is made on first use.
  return StoreValue(place, key == HKEY_CLASSES_ROOT, valueName, type, data, size);
}

LONG RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD size) {
  (void)size;
  if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceBelow(key, subKey, &place);
  if (code != ERROR_SUCCESS) return code;
  const size_t length = strlen(data) + 1;
  if (length > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  return StoreValue(place, true, "", REG_SZ, data, static_cast<DWORD>(length));
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  (void)reserved;
  if ((data && !size) || !ValueNameOk(valueName)) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceOf(key, &place);
  if (code != ERROR_SUCCESS) return code;
  std::string bytes;
  DWORD valueType = REG_NONE;
  if (place.system) {
    const SystemKey sk = FindSystemKey(place.path);
    if (sk.kind == kSystemMissing) return ERROR_KEY_DELETED;
    if (!SystemValue(sk, valueName, &bytes)) return ERROR_FILE_NOT_FOUND;
    valueType = REG_SZ;
  } else {
    std::lock_guard<std::mutex> guard(g_lock);
    sqlite3* db = nullptr;
    int64_t id = 0;
    code = ResolveForRead(place, &db, &id);
    if (code != ERROR_SUCCESS) return code;
    if (!db) return ERROR_FILE_NOT_FOUND;
    Statement st(db, "SELECT type, data FROM vals WHERE key=? AND name=?");
    st.Bind(1, id);
    st.Bind(2, std::string(valueName ? valueName : ""));
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return st.Code();
    valueType = static_cast<DWORD>(st.Int(0));
    const void* blob = st.Blob(1);
    const int n = st.Bytes(1);
    if (n > 0 && blob) bytes.assign(static_cast<const char*>(blob), static_cast<size_t>(n));
  }
  if (type) *type = valueType;
  if (!size) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && needed > *size) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  if (!ValueNameOk(valueName)) return ERROR_INVALID_PARAMETER;
  Place place;
  LONG code = PlaceOf(key, &place);
  if (code != ERROR_SUCCESS) return code;
  if (place.system) {
    return FindSystemKey(place.path).kind == kSystemMissing ? ERROR_KEY_DELETED
                                                            : ERROR_ACCESS_DENIED;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  Change change(place, false, false);
  if (change.code() != ERROR_SUCCESS) return change.code();
  Statement st(change.db(), "DELETE FROM vals WHERE key=? AND name=?");
  st.Bind(1, change.id());
  st.Bind(2, std::string(valueName ? valueName : ""));
  if (st.Step() != SQLITE_DONE) return st.Code();
  if (sqlite3_changes(change.db()) == 0) return ERROR_FILE_NOT_FOUND;
  return change.Commit();
}

void PlatformRegistrySetSystemSources(const char* cpuinfo, const char* osRelease) {
  std::lock_guard<std::mutex> guard(g_sourcesLock);
  g_cpuinfoSource = cpuinfo ? cpuinfo : "";
  g_osReleaseSource = osRelease ? osRelease : "";
}
