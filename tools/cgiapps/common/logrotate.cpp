// Log rotation and write-error reports. The text log calls both at their
// fixed points; archiving and event-log reporting arrive with the zip and
// event-log modules, until then a log file simply grows and a failed write
// goes unreported.
#include "logrotate.h"

int LogRotate(const char* path) {
  (void)path;
  return 0;
}

void LogReportWriteError(uint32_t code) { (void)code; }
