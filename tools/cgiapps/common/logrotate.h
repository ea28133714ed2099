// Log rotation and write-error reports: the two services the text log calls
// at fixed points, moving an oversized log file into a zip archive when a
// process sets its log up, and reporting a log file that cannot be written
// to the event log. They need the profile, zip and event-log modules, which
// the log itself does not.
#pragma once

#include <cstdint>

// Rotates the log file at path into "<path>.yyyy_mm_dd_hh_mm.zip" when it is
// larger than the profile's limit. 1 when it was archived and deleted, else
// 0. Not built yet: leaves the file alone and returns 0.
int LogRotate(const char* path);

// Reports a failed log write to the event log unless code equals the code
// reported last. Not built yet: reports nothing.
void LogReportWriteError(uint32_t code);
