// Configuration profile: the one settings file of the system, "kivo.kxp",
// found once per process by a fixed search from the program's folder upward.
// Every reader writes the value it read straight back, so the file comes to
// list every key an installation uses (a missing key is added empty, a plain
// secret is replaced by its enciphered form); relative paths are resolved
// against "basedir" of section "main".
//
// A value longer than a reader's buffer is returned cut, but the stored text
// is left as it is and the cut is logged (section and key, never the value).
// Sections may be NULL, meaning "main". The profile state (its path, the base
// folder, the name buffer) is filled without a lock: use it from one thread.
#pragma once

#include <cstdint>

#define PROFILE_DEFAULT_NAME "kivo.kxp"
#define PROFILE_SECRET_SIZE 32  // stored block of a secret: at most 31 characters and a NUL

// ---------------------------------------------------------------------------
// Where the profile is
// ---------------------------------------------------------------------------

// Sets the profile path unless it is already set (then fileName is ignored):
// the first existing entry of the program's folder, its parent, its
// grandparent and the all-users data folder, each followed by fileName (NULL
// = "kivo.kxp"); when none exists, the temporary folder followed by the name,
// untested. Always 1.
int ProfileLocate(const char* fileName);

// The profile path, located first when still empty.
const char* ProfileGetPath();

// Appends fileName (NULL = "kivo.kxp") to the text in buffer; StrCat's result.
int ProfileAppendDefaultName(char* buffer, int size, const char* fileName);

// ---------------------------------------------------------------------------
// Readers (each writes the value back; none fails)
// ---------------------------------------------------------------------------

// The value into buffer (cut to size-1), "" when missing. Returns buffer.
char* ProfileReadString(const char* section, const char* key, char* buffer, int size);

// The value as a path: "" when empty; an absolute value as stored; a relative
// value behind the base folder (joined as they are, so a base folder ends in
// '/'), or made full against the current folder while "basedir" is empty,
// with every '\' turned into '/'. A path that does not fit into size gives ""
// and a log line, never a cut path. Returns path.
char* ProfileReadPath(const char* section, const char* key, char* path, int size);

// ProfileReadPath for a value that decides what runs (the speech adapter):
// it counts only from a profile trusted as code and settings (wintrust.h:
// owned by root or the installation's owner, written by nobody else, in a
// folder nobody else can change), read from that opened file with a base
// folder read from it too. A profile in the temporary folder, the last
// place searched and the one the first read creates, never names it. A
// refused profile gives "" and an event-log entry with the reason.
char* ProfileReadTrustedPath(const char* section, const char* key, char* path, int size);

// 1 for "yes" in any case; 0 for "no", empty, or anything else (logged).
int ProfileReadYesNo(const char* section, const char* key);

// The leading decimal number of the value as atoi reads it, saturated at the
// 32-bit limits. 0 for an empty value or "0"; 0 and a log line for any other
// text that gives 0.
int ProfileReadInt(const char* section, const char* key);

// The same for signed 64-bit numbers.
int64_t ProfileReadInt64(const char* section, const char* key);

// The plain secret into text (bounded by size), "" when missing. A value
// stored as plain text is replaced by its enciphered block. Without the
// cipher's installation values: "", a log line, and the file is not touched.
char* ProfileReadSecret(const char* section, const char* key, char* text, int size);

// Nonzero when a stored block of exactly size bytes was read into data.
// Nothing is written back.
int ProfileReadStruct(const char* section, const char* key, void* data, int size);

// ---------------------------------------------------------------------------
// Writers (each returns the platform's result: nonzero on success)
// ---------------------------------------------------------------------------

// Stores text; NULL deletes the key.
int ProfileWriteString(const char* section, const char* key, const char* text);

// Stores text (at most 31 characters) enciphered; an empty text as an empty
// value. 0 and a log line without the cipher's installation values.
int ProfileWriteSecret(const char* section, const char* key, const char* text);

int ProfileWriteStruct(const char* section, const char* key, const void* data, int size);

// Stores path, relative to the program's folder when it lies inside it and
// "basedir" is set, else as given. A text over 259 characters is refused
// (0, logged) rather than stored cut.
int ProfileWritePath(const char* section, const char* key, const char* path);

int ProfileWriteYesNo(const char* section, const char* key, int value);  // "yes" / "no"
int ProfileWriteInt(const char* section, const char* key, int value);    // "%d"
int ProfileWriteInt64(const char* section, const char* key, uint64_t value);  // "%llu"

// Removes every key of the section whose value is empty.
void ProfileDeleteEmptyKeys(const char* section);

// Key "name" of section "main" of the profile file at path (not the located
// one), written back to that file. Returns a process-wide buffer of 128
// bytes that the next call overwrites.
const char* ProfileReadName(const char* path);
