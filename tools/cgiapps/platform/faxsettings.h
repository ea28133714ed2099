// The fax service's settings and what decides what it runs: the
// configuration file, the document types the service takes, and how a
// program of the service is opened to be run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wintypes.h"

// The render worker's program name; it lives in the program's own folder.
#define PLATFORM_FAX_WORKER_NAME "faxrender"
// The service's configuration file inside the all-users data folder.
#define PLATFORM_FAX_CONFIG_NAME "KIVOBOX/faxservice.conf"
#define PLATFORM_FAX_DEFAULT_RENDERER "/usr/bin/gs"
#define PLATFORM_FAX_DEFAULT_TIME_LIMIT 60
// The renderer's address space in MiB: far more than any fax document needs
// (Ghostscript renders a page of A4 at fax resolution in a few dozen), so
// only a document built to eat memory meets it.
#define PLATFORM_FAX_DEFAULT_MEMORY_LIMIT 1024
#define PLATFORM_FAX_DEFAULT_MAX_PAGES 2000

// The service's settings. The configuration file holds lines "name=value":
// renderer (an absolute path), timelimit (seconds, 1 .. 3600), memlimit
// (MiB, 64 .. 1048576) and maxpages (the most pages a document may have,
// 1 .. 100000); "#" begins a comment line. A missing file gives the
// defaults.
struct PlatformFaxSettings {
  char renderer[MAX_PATH];
  int timeLimitSec;
  unsigned memoryLimitMiB;
  int maxPages;
};

// Reads the settings. The file must be trusted as settings (wintrust.h), and
// a symbolic link is refused. 1 on success; 0 with the last error set and a
// reason in English (bounded by reasonSize) when the file is refused or
// broken or the renderer is not usable; the reason also goes to the event
// log.
int PlatformFaxReadSettings(PlatformFaxSettings* settings, char* reason, size_t reasonSize);

// Document types the service knows, from the first bytes of a document.
enum PlatformFaxDocumentType {
  PLATFORM_FAX_DOC_UNKNOWN = 0,
  PLATFORM_FAX_DOC_PDF = 1,
  PLATFORM_FAX_DOC_POSTSCRIPT = 2,
  PLATFORM_FAX_DOC_TIFF = 3,
};
int PlatformFaxDocumentTypeOf(const uint8_t* head, size_t length);
const char* PlatformFaxDocumentTypeName(int type);  // "pdf", "ps", "tiff"; NULL else
int PlatformFaxDocumentTypeFromName(const char* name);

// Why a program of the service cannot be used.
struct PlatformFaxProgramFailure {
  std::string why;
  bool reported = false;  // a refusal, in the event log already
};

// Opens a program of the service (what: its role, for the reports) to be
// run, judged as wintrust.h says; the descriptor, or -1 with the last error
// set and *failure filled when it cannot be used.
int PlatformFaxOpenProgram(const char* what, const char* path, PlatformFaxProgramFailure* failure);
