// Log rotation and write-error reports: the two services the text log calls
// at fixed points. When a process sets its log up, a log file larger than the
// profile's "maxlogfilesize" (section main; 0 or missing: 2 MiB; negative:
// never) is moved into the zip archive "<log path>.yyyy_mm_dd_hh_mm.zip"
// beside it; a log file that cannot be written is reported to the event log.
// They need the profile, zip and event-log modules, which the log itself does
// not.
//
// Rotation and appenders: every append to a log file is one write under the
// shared form of the file's lock, and an appender waits for it a few seconds
// at most. The rotation holds the exclusive form only while it moves the
// content out: from before it checks the size until the content is copied
// into "<log path>.yyyy_mm_dd_hh_mm" beside the log and the log is emptied,
// which goes at the speed of the disk. The deflate into the archive, which
// takes many seconds for a large log, works on that copy afterwards, while
// the appenders write into the emptied log. So no append lands between the
// copy and the emptying, none waits for the deflate, and an appender that
// opened the file before the rotation writes into the emptied file
// afterwards. The file is emptied rather than deleted: it keeps its name,
// owner and group-shared mode, and no appender can be left holding a file
// that is gone. When the archive cannot be written, the old content is put
// back in front of the lines appended since; should even that fail, the
// copy stays beside the log.
#pragma once

#include <cstdint>

#define LOG_ROTATE_DEFAULT_LIMIT 2097152u  // bytes

// Rotates the log file at path when it is larger than the limit: emptied,
// its content archived under its bare name and last-write time. 1 when that
// happened; 0 otherwise, also when another process holds the file without
// sharing at that moment, the archive of this minute exists already, or the
// archive cannot be written whole (no archive remains then, and the log
// holds its old content again, followed by what was appended meanwhile).
int LogRotate(const char* path);

// Reports a failed log write to the event log (error, category 4, event
// 0xC00203F5, "\n'<log path>'\n(<code>) <system text>\n") unless code equals
// the code reported last by this process (initially 0).
void LogReportWriteError(uint32_t code);
