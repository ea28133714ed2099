// Printer device contexts on CUPS. A job is created in the queue when the
// document starts, so a queue that refuses jobs is known at once; the sheets
// are drawn by cairo into a PDF document held in memory, one PDF page per
// sheet at the size of the printer's default medium, and the finished
// document is sent as the job's only document when it ends. Device pixels
// are the printer's resolution over the whole sheet; the origin of the
// device coordinates is the top-left corner of the printable area.
#include "winspool.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "winerror.h"

struct KivoPrinter {
  std::string name;
  int dpiX = 300;
  int dpiY = 300;
  // The default medium and its margins, hundredths of a millimetre.
  int widthMm100 = 21000;
  int lengthMm100 = 29700;
  int leftMm100 = 0;
  int rightMm100 = 0;
  int topMm100 = 0;
  int bottomMm100 = 0;
  // The open job.
  int job = 0;  // the queue's job number; 0 when none is open
  std::string title;
  cairo_surface_t* pdf = nullptr;
  cairo_t* cr = nullptr;
  std::vector<unsigned char> document;
  bool documentFailed = false;
  bool pageOpen = false;
  int sheets = 0;  // sheets ended so far
};

namespace {

constexpr int kFailed = -1;  // the spooler's "SP_ERROR"
constexpr double kMm100PerInch = 2540.0;

int ToPixels(int mm100, int dpi) { return static_cast<int>(std::lround(mm100 * double(dpi) / kMm100PerInch)); }

double ToPoints(int mm100) { return mm100 * 72.0 / kMm100PerInch; }

// The Windows code for what the print server answered last.
DWORD ErrorFromCups() {
  switch (cupsLastError()) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return ERROR_INVALID_PRINTER_NAME;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      return ERROR_ACCESS_DENIED;
    case IPP_STATUS_ERROR_REQUEST_ENTITY:
      return ERROR_FILE_TOO_LARGE;
    default:
      return ERROR_NOT_READY;
  }
}

// Why the queue `name` could not be had. cupsGetNamedDest says "not found"
// also when it could not reach the print server at all, so the server is
// asked once more, directly: only its own answer that it lacks the queue
// makes the name invalid; no answer means the server is not ready.
DWORD ErrorOfMissingDest(const char* name) {
  const DWORD error = ErrorFromCups();
  if (error != ERROR_INVALID_PRINTER_NAME) return error;
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                       "/printers/%s", name) != HTTP_URI_STATUS_OK)
    return error;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  // A server that now knows the queue answered after all: it is the name
  // that did not serve.
  return cupsLastError() <= IPP_STATUS_OK_CONFLICTING ? error : ErrorFromCups();
}

// What the queue says of its medium and resolution; values it does not give,
// or that make no sense, keep their defaults.
void LearnMedium(KivoPrinter* printer, cups_dest_t* dest) {
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  if (info == nullptr) return;
  cups_size_t size;
  if (cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) && size.width > 0 &&
      size.length > 0 && size.width <= 100000 && size.length <= 100000 && size.left >= 0 &&
      size.right >= 0 && size.top >= 0 && size.bottom >= 0 &&
      size.left + size.right < size.width && size.top + size.bottom < size.length) {
    printer->widthMm100 = size.width;
    printer->lengthMm100 = size.length;
    printer->leftMm100 = size.left;
    printer->rightMm100 = size.right;
    printer->topMm100 = size.top;
    printer->bottomMm100 = size.bottom;
  }
  if (ipp_attribute_t* attr = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution")) {
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(attr, 0, &y, &units);
    if (units == IPP_RES_PER_CM) {
      x = static_cast<int>(std::lround(x * 2.54));
      y = static_cast<int>(std::lround(y * 2.54));
    }
    if (x >= 72 && x <= 2400 && y >= 72 && y <= 2400) {
      printer->dpiX = x;
      printer->dpiY = y;
    }
  }
  cupsFreeDestInfo(info);
}

cairo_status_t KeepDocumentBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* printer = static_cast<KivoPrinter*>(closure);
  try {
    printer->document.insert(printer->document.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    printer->documentFailed = true;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

void DropDocument(KivoPrinter* printer) {
  if (printer->cr != nullptr) cairo_destroy(printer->cr);
  if (printer->pdf != nullptr) cairo_surface_destroy(printer->pdf);
  printer->cr = nullptr;
  printer->pdf = nullptr;
  std::vector<unsigned char>().swap(printer->document);
  printer->documentFailed = false;
  printer->pageOpen = false;
  printer->sheets = 0;
}

// A PDF document without pages. cairo gives a document without drawing one
// blank page, and a job without sheets must not print one.
std::vector<unsigned char> EmptyPdf() {
  const char* objects[] = {"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
                           "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"};
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 3\n0000000000 65535 f \n";
  for (const char* object : objects) {
    char entry[32];
    snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += object;
  }
  const size_t start = pdf.size();
  pdf += xref + "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
         "\n%%EOF\n";
  return std::vector<unsigned char>(pdf.begin(), pdf.end());
}

// Ends the job without printing: the queue drops it.
void CancelJob(KivoPrinter* printer) {
  if (printer->job > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, printer->name.c_str(), printer->job, 0);
  printer->job = 0;
  DropDocument(printer);
}

bool DocumentBroken(const KivoPrinter* printer) {
  return printer->documentFailed || cairo_status(printer->cr) != CAIRO_STATUS_SUCCESS ||
         cairo_surface_status(printer->pdf) != CAIRO_STATUS_SUCCESS;
}

// The document as the job's one and last document. 1 when the queue took it.
bool SendDocument(KivoPrinter* printer) {
  const char* name = printer->name.c_str();
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, name, printer->job, printer->title.c_str(),
                        CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE)
    return false;
  bool written = true;
  constexpr size_t kChunk = 65536;
  for (size_t at = 0; at < printer->document.size() && written; at += kChunk) {
    const size_t n = printer->document.size() - at < kChunk ? printer->document.size() - at : kChunk;
    written = cupsWriteRequestData(CUPS_HTTP_DEFAULT,
                                   reinterpret_cast<const char*>(printer->document.data() + at),
                                   n) == HTTP_STATUS_CONTINUE;
  }
  // The answer is read whatever happened to the data.
  const ipp_status_t status = cupsFinishDocument(CUPS_HTTP_DEFAULT, name);
  return written && status <= IPP_STATUS_OK_CONFLICTING;
}

KivoPrinter* PrinterOf(HDC hdc) {
  KivoPrinter* printer = GdiGetPrinter(hdc);
  if (printer == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return printer;
}

}  // namespace

// ---------------------------------------------------------------------------
// The printer behind a context
// ---------------------------------------------------------------------------

KivoPrinter* PlatformPrinterOpen(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name, nullptr);
  if (dest == nullptr) {
    SetLastError(ErrorOfMissingDest(name));
    return nullptr;
  }
  auto* printer = new (std::nothrow) KivoPrinter;
  if (printer == nullptr) {
    cupsFreeDests(1, dest);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  printer->name = dest->name;
  LearnMedium(printer, dest);
  cupsFreeDests(1, dest);
  return printer;
}

void PlatformPrinterClose(KivoPrinter* printer) {
  if (printer == nullptr) return;
  CancelJob(printer);
  delete printer;
}

int PlatformPrinterCaps(const KivoPrinter* p, int index) {
  switch (index) {
    case LOGPIXELSX: return p->dpiX;
    case LOGPIXELSY: return p->dpiY;
    case PHYSICALWIDTH: return ToPixels(p->widthMm100, p->dpiX);
    case PHYSICALHEIGHT: return ToPixels(p->lengthMm100, p->dpiY);
    case PHYSICALOFFSETX: return ToPixels(p->leftMm100, p->dpiX);
    case PHYSICALOFFSETY: return ToPixels(p->topMm100, p->dpiY);
    case HORZRES: return ToPixels(p->widthMm100 - p->leftMm100 - p->rightMm100, p->dpiX);
    case VERTRES: return ToPixels(p->lengthMm100 - p->topMm100 - p->bottomMm100, p->dpiY);
    default: return 0;
  }
}

BOOL PlatformPrinterDrawImage(KivoPrinter* printer, const XFORM* transform, int x, int y,
                              int width, int height, const uint8_t* topRow, ptrdiff_t stride) {
  if (printer == nullptr || !printer->pageOpen || transform == nullptr || topRow == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (width <= 0 || height <= 0) return TRUE;
  // A copy of its own: the PDF takes the picture when the page is written,
  // and the caller's pixels may be gone by then.
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(picture);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  cairo_surface_flush(picture);
  unsigned char* to = cairo_image_surface_get_data(picture);
  const int toStride = cairo_image_surface_get_stride(picture);
  for (int row = 0; row < height; ++row)
    std::memcpy(to + ptrdiff_t{row} * toStride, topRow + ptrdiff_t{row} * stride, size_t(width) * 4);
  cairo_surface_mark_dirty(picture);

  cairo_t* cr = printer->cr;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  // Device pixels to PDF points, the device origin at the printable area.
  cairo_scale(cr, 72.0 / printer->dpiX, 72.0 / printer->dpiY);
  cairo_translate(cr, PlatformPrinterCaps(printer, PHYSICALOFFSETX),
                  PlatformPrinterCaps(printer, PHYSICALOFFSETY));
  cairo_rectangle(cr, 0, 0, PlatformPrinterCaps(printer, HORZRES),
                  PlatformPrinterCaps(printer, VERTRES));
  cairo_clip(cr);
  cairo_matrix_t world;
  cairo_matrix_init(&world, transform->eM11, transform->eM12, transform->eM21, transform->eM22,
                    transform->eDx, transform->eDy);
  cairo_transform(cr, &world);
  cairo_set_source_surface(cr, picture, x, y);
  // Fax pixels stay sharp squares however far they are scaled.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);
  if (DocumentBroken(printer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Jobs and sheets
// ---------------------------------------------------------------------------

int StartDocA(HDC hdc, const DOCINFOA* info) {
  KivoPrinter* printer = PrinterOf(hdc);
  if (printer == nullptr) return kFailed;
  if (info == nullptr || info->cbSize < static_cast<int>(sizeof(DOCINFOA)) || printer->job != 0 ||
      info->fwType != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  if (info->lpszOutput != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return kFailed;
  }
  printer->title = info->lpszDocName != nullptr ? info->lpszDocName : "";
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer->name.c_str(), printer->title.c_str(), 0,
                                nullptr);
  if (job <= 0) {
    SetLastError(ErrorFromCups());
    return kFailed;
  }
  printer->job = job;
  printer->pdf = cairo_pdf_surface_create_for_stream(KeepDocumentBytes, printer,
                                                     ToPoints(printer->widthMm100),
                                                     ToPoints(printer->lengthMm100));
  printer->cr = cairo_create(printer->pdf);
  if (DocumentBroken(printer)) {
    CancelJob(printer);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kFailed;
  }
  return job;
}

int StartPage(HDC hdc) {
  KivoPrinter* printer = PrinterOf(hdc);
  if (printer == nullptr) return kFailed;
  if (printer->job == 0 || printer->pageOpen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  printer->pageOpen = true;
  return 1;
}

int EndPage(HDC hdc) {
  KivoPrinter* printer = PrinterOf(hdc);
  if (printer == nullptr) return kFailed;
  if (printer->job == 0 || !printer->pageOpen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  printer->pageOpen = false;
  cairo_show_page(printer->cr);
  ++printer->sheets;
  if (DocumentBroken(printer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kFailed;
  }
  return 1;
}

int EndDoc(HDC hdc) {
  KivoPrinter* printer = PrinterOf(hdc);
  if (printer == nullptr) return kFailed;
  if (printer->job == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  if (printer->pageOpen && EndPage(hdc) <= 0) {
    const DWORD error = GetLastError();
    CancelJob(printer);
    SetLastError(error);
    return kFailed;
  }
  cairo_destroy(printer->cr);
  printer->cr = nullptr;
  cairo_surface_finish(printer->pdf);
  const bool made = !printer->documentFailed &&
                    cairo_surface_status(printer->pdf) == CAIRO_STATUS_SUCCESS;
  if (!made) {
    CancelJob(printer);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kFailed;
  }
  if (printer->sheets == 0) printer->document = EmptyPdf();
  if (!SendDocument(printer)) {
    const DWORD error = ErrorFromCups();
    CancelJob(printer);
    SetLastError(error);
    return kFailed;
  }
  printer->job = 0;
  DropDocument(printer);
  return 1;
}

int AbortDoc(HDC hdc) {
  KivoPrinter* printer = PrinterOf(hdc);
  if (printer == nullptr) return kFailed;
  if (printer->job == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFailed;
  }
  CancelJob(printer);
  return 1;
}
