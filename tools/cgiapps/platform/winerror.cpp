// The last error of each thread and the one table of English message texts.
// Codes come from errno through one mapping, so every piece of the layer
// reports the same Windows number for the same Linux failure.
#include "winerror.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// thread_local: a call on one thread never changes the code another thread reads.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrorText {
  DWORD code;
  const char* text;
};

// Sorted by code. Each text ends with CR LF like the system's own.
constexpr ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the "
         "file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {193, "The file is not a valid application.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not "
           "read in, or write out, or flush, one of the files that contain the system's image of the "
           "registry.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1155, "No application is associated with the specified file for this operation.\r\n"},
    {1300, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1313, "A specified privilege does not exist.\r\n"},
    {1314, "A required privilege is not held by the client.\r\n"},
    {1332, "No mapping between account names and security IDs was done.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1801, "The printer name is invalid.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
};

// The binary search in FindText relies on strictly ascending codes. A duplicate or out-of-order
// entry fails this check at compile time.
constexpr bool TextsSorted() {
  for (size_t i = 1; i < sizeof(kErrorTexts) / sizeof(kErrorTexts[0]); ++i) {
    if (kErrorTexts[i - 1].code >= kErrorTexts[i].code) return false;
  }
  return true;
}
static_assert(TextsSorted(), "the error texts must stay sorted by code");

// Binary search over the half-open range [lo, hi). For example 0x80070005 is first reduced to 5,
// which finds "Access is denied.". A code absent from the table gives NULL.
const char* FindText(DWORD code) {
  // A Win32 code wrapped as a failure result (0x8007xxxx) has the same text.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  size_t lo = 0, hi = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kErrorTexts[mid].code == code) return kErrorTexts[mid].text;
    if (kErrorTexts[mid].code < code) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

}  // namespace

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* args) {
  (void)source;
  (void)args;
  // Only bits above the low byte are checked against these flags; the low byte passes unchecked.
  const DWORD known = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // Only system messages in the default language are served, and a buffer is always required, even
  // when one is allocated.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~known & 0xFFFFFF00u) || languageId != 0 ||
      !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindText(messageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const size_t len = strlen(text);
  // With ALLOCATE_BUFFER, `buffer` is really a char** that receives a LocalAlloc copy, which the
  // caller releases with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // `size` is then the least number of bytes to allocate.
    size_t bytes = len + 1 > size ? len + 1 : size;
    char* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!copy) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    memcpy(copy, text, len + 1);
    *reinterpret_cast<char**>(buffer) = copy;
  } else {
    // Example: "Access is denied.\r\n" is 19 characters and needs 20 bytes, so a size of 19 fails
    // with ERROR_INSUFFICIENT_BUFFER.
    if (len + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(buffer, text, len + 1);
  }
  // The count excludes the NUL but includes the trailing CR LF.
  return static_cast<DWORD>(len);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Zero bytes become one, as in GlobalAlloc, so success never returns NULL.
  void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  free(mem);
  return nullptr;
}

// Several errno values share one Windows code (EACCES, EPERM and EISDIR all give
// ERROR_ACCESS_DENIED). Any errno not listed becomes ERROR_GEN_FAILURE.
DWORD PlatformErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EINVAL:
    case E2BIG: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case EAGAIN: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
    case EOVERFLOW: return ERROR_FILE_TOO_LARGE;
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_GEN_FAILURE;
  }
}

// Only ENOENT is refined, by checking whether the parent directory exists. For "/tmp/a/b.txt" with
// /tmp/a missing or not a directory, the code is ERROR_PATH_NOT_FOUND. With /tmp/a present it
// stays ERROR_FILE_NOT_FOUND. A path without a slash is never refined.
DWORD PlatformSetLastErrorFromErrno(int err, const char* path) {
  DWORD code = PlatformErrorFromErrno(err);
  if (err == ENOENT && path && *path) {
    // The system says "path not found" when a folder on the way is missing
    // and "file not found" only for the last component.
    std::string parent(path);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.find_last_of('/');
    if (slash != std::string::npos) {
      // Trailing slashes were stripped first, so "/x/" has parent "/". A slash at position 0 keeps
      // "/" rather than an empty string.
      parent.resize(slash == 0 ? 1 : slash);
      struct stat st;
      if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) code = ERROR_PATH_NOT_FOUND;
    }
  }
  SetLastError(code);
  return code;
}

// Trailing CR, LF and periods are dropped, so code 5 reads "Access is denied". A code with no text
// becomes "error " and the number, for example "error 42".
std::string PlatformErrorText(DWORD code) {
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}
