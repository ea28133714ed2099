// Memory device contexts and DIB sections over plain memory, with cairo as
// the painter. Handles are pointers to our own records, each registered in a
// process-wide set so that a stale or foreign handle is refused rather than
// followed. Pixels are 32-bit B, G, R, X words in bottom-up rows, exactly as
// a 32-bit DIB: cairo's RGB24 format with a negative stride draws on them
// with the origin at the top-left pixel.
#include "wingdi.h"

#include <cairo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "winerror.h"

// ---------------------------------------------------------------------------
// Object records and the handle registry
// ---------------------------------------------------------------------------

namespace {

enum class GdiType { Bitmap, DC };

}  // namespace

struct KivoGdiBitmap {
  int32_t width;
  int32_t height;
  uint8_t* bits;     // first byte of the bottom row
  bool ownsBits;     // memory of our own, freed by DeleteObject
  bool stock;        // the default bitmap of every new context; never deleted
  HDC selectedInto;  // the one context it is selected into, or NULL
};

struct KivoGdiDC {
  HBITMAP bitmap;              // always set: the stock bitmap or a DIB section
  cairo_surface_t* surface;    // on bitmap's pixels, made by GdiGetCairo
  cairo_t* cairo;
};

namespace {

std::mutex g_registryLock;
std::unordered_map<const void*, GdiType>& Registry() {
  static std::unordered_map<const void*, GdiType> objects;
  return objects;
}

// The 1 x 1 black bitmap a new memory context holds, as on Windows; it lets
// SelectObject hand back a real previous object.
uint32_t g_stockPixel = 0xFF000000u;
KivoGdiBitmap g_stockBitmap = {1, 1, reinterpret_cast<uint8_t*>(&g_stockPixel),
                               false, true, nullptr};

bool Register(const void* object, GdiType type) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  try {
    Registry()[object] = type;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void Unregister(const void* object) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  Registry().erase(object);
}

bool IsRegisteredAs(const void* object, GdiType type) {
  std::lock_guard<std::mutex> guard(g_registryLock);
  auto it = Registry().find(object);
  return it != Registry().end() && it->second == type;
}

KivoGdiDC* AsDC(HDC hdc) { return IsRegisteredAs(hdc, GdiType::DC) ? hdc : nullptr; }

KivoGdiBitmap* AsBitmap(HGDIOBJ object) {
  if (object == &g_stockBitmap) return &g_stockBitmap;
  return IsRegisteredAs(object, GdiType::Bitmap) ? static_cast<KivoGdiBitmap*>(object) : nullptr;
}

int64_t RowBytes(const KivoGdiBitmap* bitmap) { return int64_t{bitmap->width} * 4; }

// Image row y counted from the top; memory holds the bottom row first.
uint8_t* RowFromTop(const KivoGdiBitmap* bitmap, int64_t y) {
  return bitmap->bits + (bitmap->height - 1 - y) * RowBytes(bitmap);
}

void DropCairo(KivoGdiDC* dc) {
  if (dc->cairo != nullptr) cairo_destroy(dc->cairo);
  if (dc->surface != nullptr) cairo_surface_destroy(dc->surface);
  dc->cairo = nullptr;
  dc->surface = nullptr;
}

// The one shape of DIB this layer makes.
bool IsSupportedHeader(const BITMAPINFO* info, UINT usage) {
  if (info == nullptr || usage != DIB_RGB_COLORS) return false;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  return h.biSize >= sizeof(BITMAPINFOHEADER) && h.biWidth > 0 && h.biHeight > 0 &&
         h.biPlanes == 1 && h.biBitCount == 32 && h.biCompression == BI_RGB;
}

HBITMAP NewBitmap(const BITMAPINFO* info, uint8_t* bits, bool ownsBits) {
  auto* bitmap = static_cast<KivoGdiBitmap*>(std::calloc(1, sizeof(KivoGdiBitmap)));
  if (bitmap == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  bitmap->width = info->bmiHeader.biWidth;
  bitmap->height = info->bmiHeader.biHeight;
  bitmap->bits = bits;
  bitmap->ownsBits = ownsBits;
  if (!Register(bitmap, GdiType::Bitmap)) {
    std::free(bitmap);
    return nullptr;
  }
  return bitmap;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device contexts
// ---------------------------------------------------------------------------

HDC CreateCompatibleDC(HDC hdc) {
  if (hdc != nullptr && AsDC(hdc) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* dc = static_cast<KivoGdiDC*>(std::calloc(1, sizeof(KivoGdiDC)));
  if (dc == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  dc->bitmap = &g_stockBitmap;
  if (!Register(dc, GdiType::DC)) {
    std::free(dc);
    return nullptr;
  }
  return dc;
}

HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* devMode) {
  (void)driver;
  (void)device;
  (void)output;
  (void)devMode;
  // No screen and no other device type behind this layer.
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

BOOL DeleteDC(HDC hdc) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Unregister(dc);
  DropCairo(dc);
  if (dc->bitmap != &g_stockBitmap) dc->bitmap->selectedInto = nullptr;
  std::free(dc);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Bitmaps and objects
// ---------------------------------------------------------------------------

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* info, UINT usage, void** bits,
                         HANDLE section, DWORD offset) {
  (void)hdc;  // only palette-indexed DIBs take anything from the context
  (void)offset;
  if (bits != nullptr) *bits = nullptr;
  if (!IsSupportedHeader(info, usage) || section != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t bytes = uint64_t(info->bmiHeader.biWidth) * uint64_t(info->bmiHeader.biHeight) * 4;
  if (bytes > SIZE_MAX / 2) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* memory = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(bytes)));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HBITMAP bitmap = NewBitmap(info, memory, true);
  if (bitmap == nullptr) {
    std::free(memory);
    return nullptr;
  }
  if (bits != nullptr) *bits = memory;
  return bitmap;
}

HBITMAP CreateDIBSectionOnMemory(HDC hdc, const BITMAPINFO* info, UINT usage, void* bits) {
  (void)hdc;
  if (!IsSupportedHeader(info, usage) || bits == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return NewBitmap(info, static_cast<uint8_t*>(bits), false);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  KivoGdiDC* dc = AsDC(hdc);
  KivoGdiBitmap* bitmap = AsBitmap(object);
  if (dc == nullptr || bitmap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return HGDI_ERROR;
  }
  HBITMAP previous = dc->bitmap;
  if (bitmap == previous) return previous;
  // A bitmap lives in one context at a time, or two painters would share it.
  if (!bitmap->stock && bitmap->selectedInto != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HGDI_ERROR;
  }
  DropCairo(dc);
  if (!previous->stock) previous->selectedInto = nullptr;
  if (!bitmap->stock) bitmap->selectedInto = dc;
  dc->bitmap = bitmap;
  return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
  KivoGdiBitmap* bitmap = AsBitmap(object);
  if (bitmap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (bitmap->stock) return TRUE;
  if (bitmap->selectedInto != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Unregister(bitmap);
  if (bitmap->ownsBits) std::free(bitmap->bits);
  std::free(bitmap);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Bit-block transfer
// ---------------------------------------------------------------------------

namespace {

// Shrinks one axis of a transfer to the part inside both bitmaps. Works in
// 64 bits: coordinates near INT_MAX must not wrap into range.
void ClipAxis(int64_t& dest, int64_t& src, int64_t& length, int64_t destSize, int64_t srcSize) {
  if (dest < 0) {
    src -= dest;
    length += dest;
    dest = 0;
  }
  if (src < 0) {
    dest -= src;
    length += src;
    src = 0;
  }
  if (length > destSize - dest) length = destSize - dest;
  if (length > srcSize - src) length = srcSize - src;
}

}  // namespace

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc,
            DWORD rop) {
  KivoGdiDC* to = AsDC(dest);
  KivoGdiDC* from = AsDC(src);
  if (to == nullptr || from == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (rop != SRCCOPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const KivoGdiBitmap* target = to->bitmap;
  const KivoGdiBitmap* source = from->bitmap;
  int64_t dx = x, sx = xSrc, w = width;
  int64_t dy = y, sy = ySrc, h = height;
  ClipAxis(dx, sx, w, target->width, source->width);
  ClipAxis(dy, sy, h, target->height, source->height);
  if (w <= 0 || h <= 0) return TRUE;

  // cairo may hold drawing back on the target; let it finish first, and tell
  // it afterwards that the pixels changed behind its back.
  if (to->surface != nullptr) cairo_surface_flush(to->surface);
  size_t rowBytes = static_cast<size_t>(w) * 4;
  // Within one bitmap an area moved down must be copied from its last row up,
  // or the rows copied first would overwrite rows still to be read.
  bool lastRowFirst = target == source && dy > sy;
  for (int64_t i = 0; i < h; ++i) {
    int64_t r = lastRowFirst ? h - 1 - i : i;
    std::memmove(RowFromTop(target, dy + r) + dx * 4, RowFromTop(source, sy + r) + sx * 4,
                 rowBytes);
  }
  if (to->surface != nullptr) cairo_surface_mark_dirty(to->surface);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The cairo painter of a context
// ---------------------------------------------------------------------------

cairo_t* GdiGetCairo(HDC hdc) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr || dc->bitmap->stock) return nullptr;
  if (dc->cairo != nullptr) return dc->cairo;
  const KivoGdiBitmap* bitmap = dc->bitmap;
  int64_t stride = RowBytes(bitmap);
  if (stride > INT32_MAX) return nullptr;
  // cairo walks rows from its first one by the stride; starting at the top
  // row with a negative stride makes its row 0 the image's top row.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      RowFromTop(bitmap, 0), CAIRO_FORMAT_RGB24, bitmap->width, bitmap->height,
      -static_cast<int>(stride));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cairo = cairo_create(surface);
  if (cairo_status(cairo) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Fax pages know only black and white: grey edge pixels would become
  // random black dots once the page is dithered.
  cairo_set_antialias(cairo, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_set_font_options(cairo, options);
  cairo_font_options_destroy(options);
  dc->surface = surface;
  dc->cairo = cairo;
  return cairo;
}
