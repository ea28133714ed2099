// Text log: the one logger of the system. LogPrintf turns a printf-style
// message into one time-stamped line "[dd.mm.yyyy hh:mm:ss] message\r\n" and
// appends it to the program's log file, <program>.log in the folder the log
// mode picks; every process of a program appends to the same file, each line
// whole. A process whose first line finds the named mutex "MutexNoLog" stays
// silent for good. The log mode lives here as well.
#pragma once

#include <cstdint>

#include "winsync.h"
#include "wintypes.h"

// ---------------------------------------------------------------------------
// Log mode
// ---------------------------------------------------------------------------

#define LOG_MODE_COMMON 1  // all-users data folder, "KIVOBOX/log/" (the default)
#define LOG_MODE_USER 2    // the same in the per-user data folder
#define LOG_MODE_MODULE 3  // the log module's own folder
#define LOG_MODE_OFF 4     // no logging; also tells later processes to stay silent

// Sets the mode. Mode 4 first creates the named mutex "MutexNoLog" and keeps
// it until the process ends, so processes whose first line comes meanwhile
// stay silent.
void LogSetMode(int mode);
int LogGetMode();

// ---------------------------------------------------------------------------
// Writing lines
// ---------------------------------------------------------------------------

// Formats and writes one line. The message is cut to 223 bytes (an over-long
// one keeps 219 and ends in " ..."); control bytes become spaces.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs "<prefix> <code> <system text>" (code in decimal up to 0x80000000,
// else as eight hex digits).
void SysLogError(const char* prefix, uint32_t code);

// ---------------------------------------------------------------------------
// Settings and folders
// ---------------------------------------------------------------------------

#define LOG_FLAG_QUEUED 1  // lines are queued and written by the writer thread

// The module after whose file name the log is named (NULL = the program).
// Matters only until the first line.
void LogSetModule(HMODULE module);

// Bit 0: queued mode. Acts on every line.
void LogSetFlags(int flags);

// The log file path fixed by the first line for the life of the process;
// empty before that.
const char* LogGetPath();

// Appends "log/" to folder (MAX_PATH bytes; a separator first when it has
// none) and makes that folder, group-shared, when it is missing. 0 when it is
// neither there nor can be made.
int LogUseSubfolder(char* folder);

// The log folder of the current mode (created when missing), ending in '/';
// copied into folder when folder and size are given. The last resort is the
// temporary folder; empty when not even that can be had.
void LogGetFolder(char* folder, int size);

// The log folder followed by fileName, or for a NULL fileName by the log
// module's file name with the extension ".log". Empty when there is no log
// folder: the process then writes no log file (each line's failed write is
// reported as any other).
void LogGetFilePath(char* path, int size, const char* fileName);

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

// Writes every queued line now.
void LogDrainQueue();

// Writes every queued line of the text log, then every queued record of the
// record log (binlog.h).
void LogFlush();

// The writer thread started with the first line: drains the queue every
// 100 ms, at idle priority, until the process ends. Never returns.
DWORD LogWriterThread(void* argument);

// The log's watched lock, NULL until the first line has set the log up.
// Whoever holds it holds off this process's queue and direct writes.
CRITICAL_SECTION* LogGetLock();
