// Log snapshot: packs what support needs to see of an installation into one
// zip archive in the temporary folder: the profile and setup log of the
// current folder, its audio logs and outgoing mail spool, and the profile and
// log folder of the product's data folder, with an optional comment. The
// caller passes the archive on.
#pragma once

// Writes "<temp>KIVOBOX_Logfile_Snapshot_yyyy_mm_dd_hh.mm_<tick>.zip" (tick:
// the tick count in eight lower-case hex digits) with these entries, each
// only when it is a readable file, in this order:
//   "kivo.kxp", "Setup.log"               from the current folder
//   "audio/<name>"                        each file audio/*.log there
//   "spool/mail/outgoing/<name>"          each file in spool/mail/outgoing/
//   "kivo.kxp"                            from the data folder of the log mode
//   "log/_comment.txt"                    the comment, line feeds as CR LF
//   "log/<name>"                          each file in the data folder's log/
// Sub-folders are not searched; links in the data folder are not followed.
// comment NULL or empty: no comment entry. Returns 1 with the archive's path
// in zipPath (cut to zipPathSize); 0 for a NULL zipPath, a size of 0 or less,
// or when the archive cannot be created or written whole (nothing is left
// behind then). The current folder is never changed.
int SysLogSnapshot(char* zipPath, int zipPathSize, const char* comment);
