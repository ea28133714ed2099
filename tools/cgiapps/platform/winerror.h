// The thread's last error and the English message texts of the error codes.
// Every function of the layer that fails leaves a Windows error number here,
// mapped from the errno of the Linux call underneath, so the shared library
// can report and compare codes as it always has.
#pragma once

#include <cstdarg>
#include <string>

#include "wintypes.h"

// The error numbers the system sees. Each has an English text below the
// layer (FormatMessageA); the comment names the usual Linux cause.
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u        // ENOENT, the last component missing
#define ERROR_PATH_NOT_FOUND 3u        // ENOENT in a folder on the way, ENOTDIR
#define ERROR_TOO_MANY_OPEN_FILES 4u   // EMFILE, ENFILE
#define ERROR_ACCESS_DENIED 5u         // EACCES, EPERM, EISDIR
#define ERROR_INVALID_HANDLE 6u        // EBADF
#define ERROR_NOT_ENOUGH_MEMORY 8u     // ENOMEM
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SAME_DEVICE 17u      // EXDEV
#define ERROR_WRITE_PROTECT 19u        // EROFS
#define ERROR_NOT_READY 21u            // a printer queue that refuses jobs or cannot be reached
#define ERROR_GEN_FAILURE 31u          // any errno without a closer match
#define ERROR_SHARING_VIOLATION 32u    // another process holds the file's lock
#define ERROR_LOCK_VIOLATION 33u       // a write could not get its shared lock
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u        // ENOSYS, EOPNOTSUPP
#define ERROR_FILE_EXISTS 80u          // create-new of an existing name
#define ERROR_INVALID_PARAMETER 87u    // EINVAL
#define ERROR_BROKEN_PIPE 109u         // EPIPE
#define ERROR_BUFFER_OVERFLOW 111u     // a name longer than the caller's buffer
#define ERROR_DISK_FULL 112u           // ENOSPC, EDQUOT
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INSUFFICIENT_BUFFER 122u // ERANGE
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_DIR_NOT_EMPTY 145u       // ENOTEMPTY
#define ERROR_BUSY 170u                // EBUSY, EAGAIN
#define ERROR_ALREADY_EXISTS 183u      // EEXIST
#define ERROR_BAD_EXE_FORMAT 193u      // ENOEXEC
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u // ENAMETOOLONG
#define ERROR_FILE_TOO_LARGE 223u      // EFBIG, EOVERFLOW
#define ERROR_MORE_DATA 234u
#define ERROR_WAIT_TIMEOUT 258u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DIRECTORY 267u
#define ERROR_NOT_OWNER 288u
#define ERROR_MR_MID_NOT_FOUND 317u    // FormatMessageA knows no text for the code
#define ERROR_OPERATION_ABORTED 995u   // EINTR, ECANCELED
#define ERROR_NOACCESS 998u            // EFAULT
#define ERROR_NO_UNICODE_TRANSLATION 1113u // EILSEQ
#define ERROR_NO_TOKEN 1008u           // a thread token asked for while none is set
#define ERROR_BADDB 1009u              // a registry database that is not one
#define ERROR_CANTOPEN 1011u           // a registry database that cannot be opened
#define ERROR_REGISTRY_IO_FAILED 1016u // the registry database could not be read or written
#define ERROR_KEY_DELETED 1018u        // a registry key deleted while a handle to it was open
#define ERROR_IO_DEVICE 1117u          // EIO
#define ERROR_NO_ASSOCIATION 1155u     // a file that is not a program, to be opened by another
#define ERROR_NOT_ALL_ASSIGNED 1300u   // a privilege the process does not hold
#define ERROR_NO_SUCH_PRIVILEGE 1313u
#define ERROR_PRIVILEGE_NOT_HELD 1314u
#define ERROR_NONE_MAPPED 1332u        // an account without a name
#define ERROR_TIMEOUT 1460u            // ETIMEDOUT
#define ERROR_INVALID_PRINTER_NAME 1801u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u // a file without a version resource
#define ERROR_CANT_RESOLVE_FILENAME 1921u  // ELOOP, also a link where none may be

// A Win32 code wrapped as a failure result of the COM-style calls.
#define HRESULT_FROM_WIN32(code) \
  ((HRESULT)(code) <= 0 ? (HRESULT)(code) : (HRESULT)(((code) & 0x0000FFFFu) | 0x80070000u))

// The calling thread's last error.
DWORD GetLastError(void);
void SetLastError(DWORD code);

// FormatMessageA, the subset the system uses: FORMAT_MESSAGE_FROM_SYSTEM is
// required; the text of `messageId` (a Win32 code, or one wrapped as
// 0x8007xxxx) ends with "\r\n" like the system's texts. Without
// FORMAT_MESSAGE_ALLOCATE_BUFFER it goes into `buffer` of `size` bytes; with
// it, `buffer` is really a char** that receives a LocalAlloc'ed copy for
// LocalFree. Result: the text's length without its NUL; 0 on failure with the
// last error set (317 for an unknown code, 122 for a buffer that is too small,
// 87 for unsupported flags); the caller's buffer is left untouched then.
// Our texts hold no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS and `args`
// change nothing; `languageId` must be 0 (neutral: English).
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* args);

// Heap blocks handed out by the layer (FormatMessageA's allocated text).
// LocalFree returns NULL on success, like the system's.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);

// ---- Linux side, for the rest of the layer --------------------------------

// The Windows code for an errno value (ERROR_GEN_FAILURE when none fits).
DWORD PlatformErrorFromErrno(int err);

// Sets the last error from errno value `err` and returns the code. With a
// path, ENOENT becomes ERROR_PATH_NOT_FOUND when a folder on the way is
// missing, as the system tells the two apart.
DWORD PlatformSetLastErrorFromErrno(int err, const char* path = nullptr);

// The system's text of a code, without its line end and full stop, for
// reasons written into logs ("error <n>" for a code without one).
std::string PlatformErrorText(DWORD code);
