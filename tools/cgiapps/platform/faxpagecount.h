// Checking a rendered TIFF: the whole pages it holds.
#pragma once

// The number of pages of a TIFF file whose page chain reads to its end
// without an error and whose every page's data lies inside the file; 0 when
// it does not open, a directory cannot be read or a strip or tile lies
// beyond the end (a renderer that ran out of room writes such files).
// libtiff's messages are kept quiet.
int PlatformFaxCountTiffPages(const char* path);
