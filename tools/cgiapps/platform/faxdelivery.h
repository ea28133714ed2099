// Delivery of a rendered fax at the recipient path.
#pragma once

#include <cstdint>

// Delivers the file `source` at `dest` through the output routine
// (winoutput.h): written whole into a file without a name beside dest,
// synced, stamped with the time of delivery and only then named dest, so a
// kill at any moment leaves nothing beside it and a reader judging dest by
// its time sees when it arrived. Past deadlineMs (a tick; 0: none) it is not
// named at all, and the result is 0 with ERROR_TIMEOUT. 1 on success; 0 with
// the last error set, leaving dest as it was.
int PlatformFaxDeliver(const char* source, const char* dest, uint64_t deadlineMs);
