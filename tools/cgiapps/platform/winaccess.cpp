// File access checks from owner, group and mode bits, against a snapshot of
// the thread's identity taken when it impersonates itself. The descriptor
// handed out is a record of ours holding the file's and its folder's
// ownership and modes, so the check needs no second look at the file.
#include "winaccess.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "winerror.h"

namespace {

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------

struct Identity {
  // The effective user and group at the moment of the snapshot; groups holds the supplementary
  // groups, and the three flags record whether CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
  // CAP_FOWNER are in the effective set.
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool dacOverride = false;
  bool dacReadSearch = false;
  bool fowner = false;
};

// getgroups is called first with 0 to learn the count, then again to fill the vector sized to it.
// False when either call or cap_get_proc fails, with errno left for the caller to map. A
// capability whose flag cannot be read counts as clear, because value starts at CAP_CLEAR.
bool CurrentIdentity(Identity* id) {
  id->uid = geteuid();
  id->gid = getegid();
  const int n = getgroups(0, nullptr);
  if (n < 0) return false;
  id->groups.resize(static_cast<size_t>(n));
  if (n > 0 && getgroups(n, id->groups.data()) < 0) return false;
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  auto effective = [&](cap_value_t cap) {
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(caps, cap, CAP_EFFECTIVE, &value);
    return value == CAP_SET;
  };
  id->dacOverride = effective(CAP_DAC_OVERRIDE);
  id->dacReadSearch = effective(CAP_DAC_READ_SEARCH);
  id->fowner = effective(CAP_FOWNER);
  cap_free(caps);
  return true;
}

// Per-thread state. ImpersonateSelf fills t_identity and sets the flag, RevertToSelf only clears
// the flag, and OpenThreadToken copies t_identity into each token. An open token therefore keeps
// its snapshot across a revert or a later ImpersonateSelf.
thread_local bool t_impersonating = false;
thread_local Identity t_identity;

// The header comes first so the handle layer can tell the kind through hdr; identity is the
// token's own copy.
struct ThreadToken {
  PlatformHandleHeader hdr;
  Identity identity;
};

// The magic is cleared before the delete, so the freed header no longer carries
// kPlatformHandleMagic.
BOOL CloseThreadToken(HANDLE h) {
  auto* t = static_cast<ThreadToken*>(h);
  t->hdr.magic = 0;
  delete t;
  return TRUE;
}

// The kind name is that of the process tokens of winsecurity, so that the
// calls reading tokens recognise both.
const PlatformHandleOps kThreadTokenOps = {"token", CloseThreadToken, nullptr};

// GetCurrentThread hands out this object's address, and OpenThreadToken refuses every other thread
// handle.
PlatformHandleHeader g_currentThread = {nullptr, 0};  // only its address matters

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

constexpr uint32_t kDescriptorMagic = 0x4B534543u;

// The descriptor record: mode, owner and group of the name, then the same three for its folder, so
// that AccessCheck can decide DELETE without touching the file system. magic lets AccessCheck
// refuse buffers that GetFileSecurityA did not fill.
struct FileSecurity {
  uint32_t magic;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t folderMode;
  uint32_t folderUid;
  uint32_t folderGid;
};

// The folder that holds name ("." for a bare name, "/" for the root).
std::string FolderOf(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes are dropped first, and the loop keeps one character, so "/" stays "/".
  // Examples: "/tmp/x/" gives "/tmp", "/x" gives "/", and "x" gives ".".
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The rwx bits (4, 2, 1) that the mode gives to the identity's class.
unsigned ClassBits(const Identity& id, uint32_t mode, uint32_t uid, uint32_t gid) {
  // Only one class applies. An owner whose owner bits lack w is refused even when the group bits
  // would allow it. Example: for mode 0640 and a caller who is in the group but is not the owner,
  // (0640 >> 3) & 7 = 4, which allows reading only.
  if (id.uid == uid) return (mode >> 6) & 7;
  bool member = id.gid == gid;
  for (gid_t g : id.groups) member = member || g == gid;
  return member ? (mode >> 3) & 7 : mode & 7;
}

bool MayRead(const Identity& id, unsigned bits) {
  return (bits & 4) || id.dacOverride || id.dacReadSearch;
}
bool MayWrite(const Identity& id, unsigned bits) { return (bits & 2) || id.dacOverride; }
// Example: a file of mode 0744 checked for a non-owner without capabilities has bits 4, so the
// result is false. With CAP_DAC_OVERRIDE it is true, because mode & 0111 is non-zero.
bool MayExecute(const Identity& id, unsigned bits, uint32_t mode) {
  // Root may run a file only when someone may; a folder it may always pass.
  if (bits & 1) return true;
  if (S_ISDIR(mode)) return id.dacOverride || id.dacReadSearch;
  return id.dacOverride && (mode & 0111);
}

}  // namespace

// ---------------------------------------------------------------------------
// File security
// ---------------------------------------------------------------------------

BOOL GetFileSecurityA(LPCSTR name, DWORD information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed) {
  // information may hold only these three bits. It does not change the output: the whole
  // FileSecurity record is written whatever is asked.
  const DWORD known =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (!name || !*name || !needed || (information & ~known)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st, folder;
  if (stat(name, &st) != 0) {
    PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  // Both stats come before the size check, so a size query with a NULL descriptor still fails with
  // the error of a missing file or folder. That error is reported under the name itself.
  if (stat(FolderOf(name).c_str(), &folder) != 0) {
    PlatformSetLastErrorFromErrno(errno, name);
    return FALSE;
  }
  if (!descriptor || length < sizeof(FileSecurity)) {
    *needed = sizeof(FileSecurity);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  FileSecurity fs = {kDescriptorMagic, st.st_mode, st.st_uid,      st.st_gid,
                     folder.st_mode,   folder.st_uid, folder.st_gid};
  // memcpy is used because the caller's buffer is untyped and need not be aligned for uint32_t
  // fields.
  memcpy(descriptor, &fs, sizeof fs);
  *needed = sizeof fs;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Thread tokens
// ---------------------------------------------------------------------------

HANDLE GetCurrentThread(void) { return &g_currentThread; }

// Only these two levels are accepted. The snapshot is taken now: later changes of euid, groups or
// capabilities are seen only after another call. A failed snapshot leaves any earlier
// impersonation and identity in place.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level != SecurityImpersonation && level != SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Identity id;
  if (!CurrentIdentity(&id)) {
    PlatformSetLastErrorFromErrno(errno);
    return FALSE;
  }
  t_identity = id;
  t_impersonating = true;
  return TRUE;
}

// Clears only the flag. Tokens already opened keep their copy and stay usable.
BOOL RevertToSelf(void) {
  t_impersonating = false;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token) {
  (void)access;
  (void)openAsSelf;
  // access and openAsSelf never change the result. A wrong thread is reported ahead of a null
  // token pointer.
  if (!token || thread != &g_currentThread) {
    SetLastError(thread != &g_currentThread ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!t_impersonating) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  // Each call allocates a new token holding a copy of the snapshot. The caller owns it, and
  // kThreadTokenOps names CloseThreadToken as the closer.
  auto* t = new (std::nothrow) ThreadToken{{&kThreadTokenOps, kPlatformHandleMagic}, t_identity};
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *token = t;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Access checks
// ---------------------------------------------------------------------------

void MapGenericMask(LPDWORD mask, const GENERIC_MAPPING* mapping) {
  // Null arguments make this a no-op. Example: GENERIC_READ | DELETE mapped with GenericRead =
  // FILE_GENERIC_READ gives FILE_GENERIC_READ | DELETE, with the generic bit itself removed.
  if (!mask || !mapping) return;
  DWORD m = *mask;
  if (m & GENERIC_READ) m |= mapping->GenericRead;
  if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
  if (m & GENERIC_ALL) m |= mapping->GenericAll;
  *mask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desired,
                 const GENERIC_MAPPING* mapping, PPRIVILEGE_SET privileges,
                 LPDWORD privilegesLength, LPDWORD granted, BOOL* status) {
  (void)mapping;
  // The token is checked before every other argument, so a bad token fails even when the output
  // pointers are null. mapping is ignored because desired must arrive already mapped.
  const auto* t = PlatformHandleAs<ThreadToken>(token, &kThreadTokenOps);
  if (!t) return FALSE;
  FileSecurity fs;
  if (!descriptor || !granted || !status || !privilegesLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  memcpy(&fs, descriptor, sizeof fs);
  if (fs.magic != kDescriptorMagic ||
      (desired & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked after the descriptor and desired, so a caller probing for the size must already pass a
  // valid descriptor and mapped rights.
  if (!privileges || *privilegesLength < sizeof(PRIVILEGE_SET)) {
    *privilegesLength = sizeof(PRIVILEGE_SET);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  privileges->PrivilegeCount = 0;
  privileges->Control = 0;

  const Identity& id = t->identity;
  const unsigned bits = ClassBits(id, fs.mode, fs.uid, fs.gid);
  // CAP_FOWNER makes the caller count as owner for writing attributes, WRITE_DAC and WRITE_OWNER,
  // but it does not change which class bits apply.
  const bool owner = id.uid == fs.uid || id.fowner;
  DWORD allowed = READ_CONTROL | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  if (MayRead(id, bits)) allowed |= FILE_READ_DATA | FILE_READ_EA;
  if (MayWrite(id, bits)) allowed |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA;
  if (MayWrite(id, bits) || owner) allowed |= FILE_WRITE_ATTRIBUTES;
  if (MayExecute(id, bits, fs.mode)) allowed |= FILE_EXECUTE;
  if (owner) allowed |= WRITE_DAC | WRITE_OWNER;
  // Deleting a name is a change of its folder.
  const unsigned folderBits = ClassBits(id, fs.folderMode, fs.folderUid, fs.folderGid);
  bool mayDelete = MayWrite(id, folderBits) && MayExecute(id, folderBits, fs.folderMode);
  // In a sticky folder, for example /tmp with mode 01777, w and x on the folder are not enough.
  // The caller must own the file or the folder, or hold CAP_FOWNER. CAP_DAC_OVERRIDE alone does
  // not pass this step.
  if (mayDelete && (fs.folderMode & S_ISVTX)) {
    mayDelete = id.uid == fs.uid || id.uid == fs.folderUid || id.fowner;
  }
  if (mayDelete) allowed |= DELETE;
  // Removing an entry from a folder needs writing and passing it; a file
  // has no entries, and the right goes with writing it.
  const bool deleteChild = S_ISDIR(fs.mode) ? MayWrite(id, bits) && MayExecute(id, bits, fs.mode)
                                            : MayWrite(id, bits);
  if (deleteChild) allowed |= FILE_DELETE_CHILD;

  // A desired of 0 is always granted, with *granted set to 0 and *status TRUE.
  const bool ok = (desired & ~allowed) == 0;
  *status = ok ? TRUE : FALSE;
  *granted = ok ? desired : 0;
  SetLastError(ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  // TRUE even on denial: the answer is in *status, and the last error mirrors it.
  return TRUE;
}
