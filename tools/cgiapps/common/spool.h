// Spool paths from URLs: the web side names the system's spool folders by
// fixed URL prefixes ("/fax.in/", "/voice.out/", ...); each prefix stands for
// a folder that the profile names (section "spool", and two others). These
// functions turn such a URL into a file path, and replace every prefix
// inside a longer text by its folder. No state of their own.
#pragma once

#include <cstdint>

// The file path of url in path (bounded by pathSize): the configured folder
// of the first prefix that begins url (compared without case) followed by
// the rest of url as it is, so a folder needs its trailing separator. NULL,
// path untouched, when url or path is NULL or no prefix fits. NULL with an
// empty path and a log line when the prefix's folder is not configured, when
// the rest of url holds a ".." component (it would leave the folder), or
// when the path does not fit.
char* SpoolPathFromUrl(char* path, uint32_t pathSize, const char* url);

// Replaces every occurrence of every prefix inside text (found exactly, not
// without case) by its configured folder, bounded by textSize. 1 when at
// least one was replaced, else 0 (also for NULL text or textSize 0). An
// occurrence whose folder is not configured, or whose replacement would not
// fit, stays as it is and is logged. Text a replacement put in is never
// searched again.
int SpoolReplaceUrls(char* text, uint32_t textSize);
