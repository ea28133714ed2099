// Delivery of a rendered fax at the recipient path: through the output
// routine, so the file has no name until it is whole and stamped with its
// time of delivery, and never once the job's time is up, since its caller
// has given up on it by then.
#include "faxdelivery.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "winerror.h"
#include "winoutput.h"
#include "wintime.h"

int PlatformFaxDeliver(const char* source, const char* dest, uint64_t deadlineMs) {
  if (!source || !dest || !*dest) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    PlatformSetLastErrorFromErrno(errno, source);
    return 0;
  }
  PlatformOutput* out = PlatformOutputBegin(dest, PLATFORM_OUTPUT_STAMP_AT_COMMIT);
  if (!out) {
    const DWORD err = GetLastError();
    close(in);
    SetLastError(err);
    return 0;
  }
  const bool copied = PlatformOutputCopyFrom(out, in);
  const int err = errno;
  close(in);
  if (!copied) {
    PlatformOutputAbandon(out);
    PlatformSetLastErrorFromErrno(err, dest);
    return 0;
  }
  // Past the job's time its caller has given up on it: nothing may appear.
  if (deadlineMs != 0 && GetTickCount64() > deadlineMs) {
    PlatformOutputAbandon(out);
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (!PlatformOutputCommit(out)) return 0;
  SetLastError(ERROR_SUCCESS);
  return 1;
}
