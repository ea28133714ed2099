// Facts about the running system and process, from Linux sources: the
// system's version is the kernel's (uname), the processor architecture the
// machine's, the computer name the host name, the user the account of the
// effective user id, process times and memory counters from the kernel's
// accounting. Also the system libraries whose functions the library takes
// by name at run time: the layer keeps its own table of them, holding only
// what can exist on this system.
#pragma once

#include "wintypes.h"

// ---- Versions and processor ---------------------------------------------------

// The kernel's version: the low byte is its major number, the next byte its
// minor number, the high word the third number (bit 31 clear). 6.1.38 gives
// 0x00260106.
DWORD GetVersion(void);

#define VER_PLATFORM_WIN32_NT 2u

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // set by the caller to sizeof(OSVERSIONINFOA), 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;         // VER_PLATFORM_WIN32_NT
  CHAR szCSDVersion[128];     // "" (there are no service packs)
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

// The kernel's version numbers. FALSE with ERROR_INSUFFICIENT_BUFFER (122)
// when dwOSVersionInfoSize is not the record's size.
BOOL GetVersionExA(LPOSVERSIONINFOA info);

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;  // of the machine (uname), whatever this program was built for
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;  // NULL: not told
  LPVOID lpMaximumApplicationAddress;  // NULL: not told
  DWORD_PTR dwActiveProcessorMask;     // the first dwNumberOfProcessors bits
  DWORD dwNumberOfProcessors;          // online processors
  DWORD dwProcessorType;               // 0: not told
  DWORD dwAllocationGranularity;       // the page size
  WORD wProcessorLevel;                // 0: not told
  WORD wProcessorRevision;             // 0: not told
} SYSTEM_INFO, *LPSYSTEM_INFO;

void GetNativeSystemInfo(LPSYSTEM_INFO info);

// The processor's answer to the CPUID instruction for `leaf` into regs
// (EAX, EBX, ECX, EDX); all zero on a processor without the instruction or
// for a leaf beyond its highest one.
void PlatformCpuid(DWORD leaf, DWORD regs[4]);

// ---- Computer and user names ------------------------------------------------------

#define MAX_COMPUTERNAME_LENGTH 15

// The computer's name: the host name's first label, cut to 15 characters
// as the system's short computer names are. *size holds the buffer's size
// and receives the length without the NUL; FALSE with ERROR_BUFFER_OVERFLOW
// (111) and *size set to the size needed (NUL included) when it does not fit.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// The account name of the effective user. *size holds the buffer's size and
// receives the length with the NUL; FALSE with ERROR_INSUFFICIENT_BUFFER
// (122) and the size needed when it does not fit, ERROR_NONE_MAPPED (1332)
// for a user id without an account name.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

typedef enum { NameSamCompatible = 2 } EXTENDED_NAME_FORMAT;

// "computer\user" (NameSamCompatible only; other forms give
// ERROR_INVALID_PARAMETER). *size holds the buffer's size in characters and
// receives the length without the NUL; FALSE with ERROR_MORE_DATA (234) and
// the size needed (NUL included) when it does not fit. The wide form reads
// the names as UTF-8.
BOOL GetUserNameExA(EXTENDED_NAME_FORMAT format, LPSTR buffer, ULONG* size);
BOOL GetUserNameExW(EXTENDED_NAME_FORMAT format, WCHAR* buffer, ULONG* size);

// ---- Process accounting -------------------------------------------------------------

// Times of the current process (GetCurrentProcess(); other processes:
// ERROR_INVALID_HANDLE): its start as a UTC file time (to the kernel's clock
// tick), exit 0, and the processor time of all its threads in kernel and
// user mode (100-ns units). Each pointer may be NULL.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                     LPFILETIME user);

typedef struct _PROCESS_MEMORY_COUNTERS {
  DWORD cb;                         // the record's size, set by the caller
  DWORD PageFaultCount;             // minor and major faults
  SIZE_T PeakWorkingSetSize;        // largest resident size (VmHWM)
  SIZE_T WorkingSetSize;            // resident size (VmRSS)
  SIZE_T QuotaPeakPagedPoolUsage;   // 0: no such pools
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;             // private data (VmData + VmStk)
  SIZE_T PeakPagefileUsage;         // largest virtual size (VmPeak)
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// Memory counters of the current process from /proc/self/status. FALSE with
// ERROR_INSUFFICIENT_BUFFER when cb is smaller than the record.
BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);

// ---- System libraries ------------------------------------------------------------------

// Any exported function, to be cast to its real type by the caller.
typedef void (*FARPROC)(void);

// A system library by its name (without case), for functions that only some
// systems have. Only "psapi.dll" exists here, exporting
// "GetProcessMemoryInfo". The libraries of desktop functions (User32.dll,
// Dwmapi.dll, UxTheme.dll) do not exist on this system, and "ntdll.dll"
// (NtQuerySection) neither, as there are no section objects: NULL with
// ERROR_MOD_NOT_FOUND (126). The handle needs no freeing.
HMODULE PlatformLoadSystemLibrary(LPCSTR name);

// A function of such a library; NULL with ERROR_PROC_NOT_FOUND (127).
FARPROC PlatformGetSystemProc(HMODULE library, LPCSTR name);

// Test hooks: how often PlatformLoadSystemLibrary was asked for `name`, and
// putting a stand-in function into a library (made when missing), so that
// the callers' handling of a present function can be tried.
int PlatformSystemLibraryLookups(LPCSTR name);
void PlatformSetSystemProc(LPCSTR library, LPCSTR name, FARPROC proc);
