// libtiff's API header is called tiffio.h, like this folder's TIFF module.
// Include this one with angle brackets: the search then goes on past this
// folder and finds the library's header.
#pragma once

#include_next <tiffio.h>
