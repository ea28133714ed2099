// Memory device contexts and DIB sections over plain memory, with cairo as
// the painter. Handles are pointers to our own records, each registered in a
// process-wide set so that a stale or foreign handle is refused rather than
// followed. Pixels are 32-bit B, G, R, X words in bottom-up rows, exactly as
// a 32-bit DIB: cairo's RGB24 format with a negative stride draws on them
// with the origin at the top-left pixel.
#include "wingdi.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wincodepage.h"
#include "winerror.h"
#include "wineventlog.h"
#include "winspool.h"

// ---------------------------------------------------------------------------
// Object records and the handle registry
// ---------------------------------------------------------------------------

namespace {

enum class GdiType { Bitmap, DC, Font };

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
  HFONT font;                  // selected font; NULL: the stock font
  KivoPrinter* printer;        // set for a printer context only
  int graphicsMode;            // GM_COMPATIBLE or GM_ADVANCED
  XFORM transform;             // world transform, used in GM_ADVANCED
};

// A font: its description and, once text is drawn or measured with it, the
// cairo font made from it. A font lives as long as its handle or a context
// that selected it does: `refs` counts both, under the registry lock.
struct KivoGdiFont {
  LOGFONTA description;
  bool stock;
  int refs;
  std::once_flag resolved;
  cairo_scaled_font_t* scaled;  // NULL when no face could be had
  int ascent;                   // pixels above the baseline
  int descent;                  // pixels below it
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

// The font of a context that selected none: the face every unnamed
// description gets, 16 pixels em, never deleted.
KivoGdiFont g_stockFont = {{0, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, ""},
                           true, 1, {}, nullptr, 0, 0};

KivoGdiFont* AsFont(HGDIOBJ object) {
  if (object == &g_stockFont) return &g_stockFont;
  return IsRegisteredAs(object, GdiType::Font) ? static_cast<KivoGdiFont*>(object) : nullptr;
}

void FreeFont(KivoGdiFont* font) {
  if (font->scaled != nullptr) cairo_scaled_font_destroy(font->scaled);
  delete font;
}

// Takes one reference to a font (NULL: the stock font, which needs none).
void HoldFont(KivoGdiFont* font) {
  if (font == nullptr || font->stock) return;
  std::lock_guard<std::mutex> guard(g_registryLock);
  ++font->refs;
}

// Drops one reference; the last one frees the font.
void DropFont(KivoGdiFont* font) {
  if (font == nullptr || font->stock) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(g_registryLock);
    last = --font->refs == 0;
  }
  if (last) FreeFont(font);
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
  dc->graphicsMode = GM_COMPATIBLE;
  dc->transform = XFORM{1, 0, 0, 1, 0, 0};
  if (!Register(dc, GdiType::DC)) {
    std::free(dc);
    return nullptr;
  }
  return dc;
}

HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR output, const void* devMode) {
  // No screen and no other device type behind this layer: only printers.
  if (driver == nullptr || strcasecmp(driver, "WINSPOOL") != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (device == nullptr || *device == '\0' || output != nullptr || devMode != nullptr) {
    SetLastError(device == nullptr || *device == '\0' ? ERROR_INVALID_PRINTER_NAME
                                                      : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KivoPrinter* printer = PlatformPrinterOpen(device);
  if (printer == nullptr) return nullptr;
  HDC hdc = CreateCompatibleDC(nullptr);
  if (hdc == nullptr) {
    const DWORD error = GetLastError();
    PlatformPrinterClose(printer);
    SetLastError(error);
    return nullptr;
  }
  hdc->printer = printer;
  return hdc;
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
  DropFont(dc->font);
  if (dc->printer != nullptr) PlatformPrinterClose(dc->printer);
  std::free(dc);
  return TRUE;
}

KivoPrinter* GdiGetPrinter(HDC hdc) {
  KivoGdiDC* dc = AsDC(hdc);
  return dc != nullptr ? dc->printer : nullptr;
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
  if (KivoGdiFont* font = dc != nullptr ? AsFont(object) : nullptr) {
    HGDIOBJ previous = dc->font != nullptr ? static_cast<HGDIOBJ>(dc->font) : &g_stockFont;
    if (font == previous) return previous;
    HoldFont(font);
    // The context's reference goes, but the caller may still hold the
    // handle it gets back: only a font already deleted is freed here.
    DropFont(dc->font);
    dc->font = font->stock ? nullptr : font;
    return previous;
  }
  KivoGdiBitmap* bitmap = AsBitmap(object);
  if (dc == nullptr || bitmap == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return HGDI_ERROR;
  }
  HBITMAP previous = dc->bitmap;
  if (bitmap == previous) return previous;
  if (dc->printer != nullptr) {
    // A printer context draws on its sheets, never on a bitmap.
    SetLastError(ERROR_INVALID_PARAMETER);
    return HGDI_ERROR;
  }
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
  if (KivoGdiFont* font = AsFont(object)) {
    if (font->stock) return TRUE;
    Unregister(font);
    DropFont(font);
    return TRUE;
  }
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
  if (from->printer != nullptr) {
    // A sheet cannot be read back.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const KivoGdiBitmap* target = to->bitmap;
  const KivoGdiBitmap* source = from->bitmap;
  int64_t dx = x, sx = xSrc, w = width;
  int64_t dy = y, sy = ySrc, h = height;
  if (to->printer != nullptr) {
    // Only the source bounds the area here (logical coordinates may be
    // negative); the sheet clips what the transform puts beyond its
    // printable area.
    auto clipSource = [](int64_t& dest, int64_t& src, int64_t& length, int64_t srcSize) {
      if (src < 0) {
        dest -= src;
        length += src;
        src = 0;
      }
      if (length > srcSize - src) length = srcSize - src;
    };
    clipSource(dx, sx, w, source->width);
    clipSource(dy, sy, h, source->height);
    if (w <= 0 || h <= 0) return TRUE;
    if (dx < INT32_MIN || dx > INT32_MAX || dy < INT32_MIN || dy > INT32_MAX) return TRUE;
    static const XFORM kIdentity = {1, 0, 0, 1, 0, 0};
    const XFORM* transform = to->graphicsMode == GM_ADVANCED ? &to->transform : &kIdentity;
    return PlatformPrinterDrawImage(to->printer, transform, static_cast<int>(dx),
                                    static_cast<int>(dy), static_cast<int>(w), static_cast<int>(h),
                                    RowFromTop(source, sy) + sx * 4, -RowBytes(source));
  }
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

// ---------------------------------------------------------------------------
// Fonts
// ---------------------------------------------------------------------------


namespace {

constexpr LONG kMaxFontHeight = 32767;
constexpr double kDefaultEm = 16.0;

// Faces whose glyphs all have one width, besides those that say so in their
// pitch and family.
bool IsFixedFace(const LOGFONTA& lf) {
  if ((lf.lfPitchAndFamily & 0x03) == FIXED_PITCH) return true;
  if ((lf.lfPitchAndFamily & 0xF0) == FF_MODERN) return true;
  static const char* const kFixedFaces[] = {"Terminal", "Courier",       "Courier New",
                                            "Fixedsys", "Lucida Console", "Consolas"};
  char face[LF_FACESIZE + 1];
  std::memcpy(face, lf.lfFaceName, LF_FACESIZE);
  face[LF_FACESIZE] = '\0';
  for (const char* name : kFixedFaces)
    if (strcasecmp(face, name) == 0) return true;
  return false;
}

// The faces text is drawn with: these files of Debian's fonts-liberation
// and no others. fontconfig's ordinary choice follows whatever else the
// machine holds (fonts-liberation2 brings other Liberation files, which it
// prefers) and the machine's own rendering settings, so the same page would
// come out differently from one machine to the next.
constexpr const char kFontFolder[] = "/usr/share/fonts/truetype/liberation/";

struct FaceFile {
  const char* family;
  int weight;  // FC_WEIGHT_*
  int slant;   // FC_SLANT_*
  const char* name;
};

// Indexed by FaceIndex.
constexpr FaceFile kFaceFiles[] = {
    {"Liberation Sans", FC_WEIGHT_REGULAR, FC_SLANT_ROMAN, "LiberationSans-Regular.ttf"},
    {"Liberation Sans", FC_WEIGHT_REGULAR, FC_SLANT_ITALIC, "LiberationSans-Italic.ttf"},
    {"Liberation Sans", FC_WEIGHT_BOLD, FC_SLANT_ROMAN, "LiberationSans-Bold.ttf"},
    {"Liberation Sans", FC_WEIGHT_BOLD, FC_SLANT_ITALIC, "LiberationSans-BoldItalic.ttf"},
    {"Liberation Mono", FC_WEIGHT_REGULAR, FC_SLANT_ROMAN, "LiberationMono-Regular.ttf"},
    {"Liberation Mono", FC_WEIGHT_REGULAR, FC_SLANT_ITALIC, "LiberationMono-Italic.ttf"},
    {"Liberation Mono", FC_WEIGHT_BOLD, FC_SLANT_ROMAN, "LiberationMono-Bold.ttf"},
    {"Liberation Mono", FC_WEIGHT_BOLD, FC_SLANT_ITALIC, "LiberationMono-BoldItalic.ttf"},
};
constexpr size_t kFaceCount = sizeof kFaceFiles / sizeof kFaceFiles[0];
static_assert(kFaceCount == 8, "one file for each of fixed or not, bold or not, italic or not");

size_t FaceIndex(const LOGFONTA& lf) {
  return (IsFixedFace(lf) ? 4 : 0) + (lf.lfWeight >= 600 ? 2 : 0) + (lf.lfItalic ? 1 : 0);
}

// One cairo face per file, made on the first use of any and kept for the
// process; all of them, or none when a file could not be had.
std::once_flag g_facesLoaded;
cairo_font_face_t* g_faces[kFaceCount];

void FailLoadingFaces(const std::string& why) {
  PlatformReportEvent(EVENTLOG_ERROR_TYPE, ("drawing: " + why +
                                           "; no text is drawn (its fonts are the files of the "
                                           "package fonts-liberation)")
                                              .c_str());
}

// The face of one file, found through a fontconfig configuration that
// knows only our files, so neither another installed font nor the
// machine's font settings can stand in for it. NULL, with the reason in
// `why`, when the file does not give it.
cairo_font_face_t* LoadFace(FcConfig* config, const FaceFile& file, std::string* why) {
  const std::string path = std::string(kFontFolder) + file.name;
  FcPattern* pattern = FcPatternCreate();
  FcPattern* match = nullptr;
  if (pattern != nullptr) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(file.family));
    FcPatternAddInteger(pattern, FC_WEIGHT, file.weight);
    FcPatternAddInteger(pattern, FC_SLANT, file.slant);
    // Black and white glyphs, hinted as Debian's default font settings
    // hint them (lightly); the match carries these on to cairo.
    FcPatternAddBool(pattern, FC_ANTIALIAS, FcFalse);
    FcPatternAddBool(pattern, FC_HINTING, FcTrue);
    FcPatternAddInteger(pattern, FC_HINT_STYLE, FC_HINT_SLIGHT);
    FcPatternAddBool(pattern, FC_AUTOHINT, FcFalse);
    FcResult result = FcResultNoMatch;
    match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
  }
  FcChar8* matched = nullptr;
  cairo_font_face_t* face = nullptr;
  if (match != nullptr && (FcPatternGetString(match, FC_FILE, 0, &matched) != FcResultMatch ||
                           path != reinterpret_cast<const char*>(matched))) {
    // Another of our files would be a silent stand-in as well.
    *why = "the font file " + path + " is not " + file.family + " in the style its name says";
  } else if (match != nullptr) {
    face = cairo_ft_font_face_create_for_pattern(match);
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(face);
      face = nullptr;
    }
  }
  if (match != nullptr) FcPatternDestroy(match);
  if (face == nullptr && why->empty()) *why = "can't make a face of the font file " + path;
  return face;
}

void LoadFaces() {
#if defined(__SANITIZE_ADDRESS__)
  // fontconfig keeps part of its state where the leak checker cannot see it
  // and hands it back only in FcFini; sanitizer builds call that at exit, so
  // the checker still speaks up about our own leaks.
  std::atexit(FcFini);
#endif
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) {
    FailLoadingFaces("can't make a font configuration");
    return;
  }
  std::string why;
  for (const FaceFile& file : kFaceFiles) {
    const std::string path = std::string(kFontFolder) + file.name;
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      why = "can't read the font file " + path;
      break;
    }
  }
  for (size_t i = 0; why.empty() && i < kFaceCount; ++i)
    g_faces[i] = LoadFace(config, kFaceFiles[i], &why);
  // The faces name their files themselves; the configuration is done with.
  FcConfigDestroy(config);
  if (why.empty()) return;
  FailLoadingFaces(why);
  for (cairo_font_face_t*& face : g_faces) {
    if (face != nullptr) cairo_font_face_destroy(face);
    face = nullptr;
  }
}

// The face of a description, or NULL when the font files are missing.
cairo_font_face_t* FaceOf(const LOGFONTA& lf) {
  std::call_once(g_facesLoaded, LoadFaces);
  return g_faces[FaceIndex(lf)];
}

cairo_scaled_font_t* ScaledFace(cairo_font_face_t* face, double em, bool hintMetrics) {
  cairo_matrix_t fontMatrix, identity;
  cairo_matrix_init_scale(&fontMatrix, em, em);
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  // Whole-pixel advances and extents, as the system's text metrics are.
  cairo_font_options_set_hint_metrics(options,
                                      hintMetrics ? CAIRO_HINT_METRICS_ON : CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &fontMatrix, &identity, options);
  cairo_font_options_destroy(options);
  if (cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) {
    cairo_scaled_font_destroy(scaled);
    return nullptr;
  }
  return scaled;
}

// Makes the cairo font of a description on first use. The em size is the
// height asked for, or for a positive height the size whose ascent and
// descent together make that height.
void ResolveFont(KivoGdiFont* font) {
  std::call_once(font->resolved, [font] {
    const LOGFONTA& lf = font->description;
    cairo_font_face_t* face = FaceOf(lf);
    if (face == nullptr) return;
    double em = kDefaultEm;
    if (lf.lfHeight < 0) {
      em = -static_cast<double>(lf.lfHeight);
    } else if (lf.lfHeight > 0) {
      if (cairo_scaled_font_t* unit = ScaledFace(face, 1.0, false)) {
        cairo_font_extents_t extents;
        cairo_scaled_font_extents(unit, &extents);
        cairo_scaled_font_destroy(unit);
        const double cell = extents.ascent + extents.descent;
        if (cell > 0) em = lf.lfHeight / cell;
      }
    }
    font->scaled = ScaledFace(face, em, true);
    if (font->scaled == nullptr) return;
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(font->scaled, &extents);
    font->ascent = static_cast<int>(std::lround(extents.ascent));
    font->descent = static_cast<int>(std::lround(extents.descent));
  });
}

}  // namespace

HFONT CreateFontIndirectA(const LOGFONTA* description) {
  if (description == nullptr || description->lfHeight > kMaxFontHeight ||
      description->lfHeight < -kMaxFontHeight) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* font = new (std::nothrow) KivoGdiFont{};
  if (font == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  font->description = *description;
  font->refs = 1;  // the handle's
  if (!Register(font, GdiType::Font)) {
    delete font;
    return nullptr;
  }
  return font;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

namespace {

constexpr UINT kKnownTextFlags =
    DT_CENTER | DT_RIGHT | DT_SINGLELINE | DT_NOCLIP | DT_CALCRECT | DT_NOPREFIX;
// Beyond this, cairo's fixed-point coordinates no longer hold a position.
constexpr int64_t kMaxDrawCoordinate = int64_t{1} << 22;

struct TextLine {
  std::string utf8;
  int width = 0;
  int underlineX = 0;  // offset and width of the marked character
  int underlineWidth = 0;
};

// Bytes of the ANSI code page as UTF-8, for cairo.
bool AnsiToUtf8(const std::string& ansi, std::string* utf8) {
  utf8->clear();
  if (ansi.empty()) return true;
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()),
                                        nullptr, 0);
  if (units <= 0) return false;
  std::vector<WCHAR> wide(static_cast<size_t>(units));
  if (MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                          units) != units)
    return false;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  utf8->resize(static_cast<size_t>(bytes));
  return WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8->data(), bytes, nullptr,
                             nullptr) == bytes;
}

int Advance(cairo_scaled_font_t* font, const std::string& utf8) {
  if (utf8.empty()) return 0;
  cairo_text_extents_t extents;
  cairo_scaled_font_text_extents(font, utf8.c_str(), &extents);
  return static_cast<int>(std::lround(extents.x_advance));
}

// Splits the text into lines, takes out the mnemonic marks and measures.
bool LayOutText(const char* text, size_t length, UINT format, cairo_scaled_font_t* font,
                std::vector<TextLine>* lines) {
  std::vector<std::string> ansiLines(1);
  std::vector<long> marked(1, -1);  // index of the underlined byte per line
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!(format & DT_SINGLELINE)) {
      if (c == '\r' && i + 1 < length && text[i + 1] == '\n') continue;
      if (c == '\n') {
        ansiLines.emplace_back();
        marked.push_back(-1);
        continue;
      }
    }
    if (c == '&' && !(format & DT_NOPREFIX)) {
      if (i + 1 < length && text[i + 1] == '&') {
        ansiLines.back() += '&';
        ++i;
      } else if (i + 1 < length) {
        marked.back() = static_cast<long>(ansiLines.back().size());
      }
      continue;
    }
    ansiLines.back() += c;
  }
  lines->assign(ansiLines.size(), TextLine{});
  for (size_t n = 0; n < ansiLines.size(); ++n) {
    TextLine& line = (*lines)[n];
    if (!AnsiToUtf8(ansiLines[n], &line.utf8)) return false;
    line.width = Advance(font, line.utf8);
    if (marked[n] >= 0 && static_cast<size_t>(marked[n]) < ansiLines[n].size()) {
      std::string before, upTo;
      if (!AnsiToUtf8(ansiLines[n].substr(0, static_cast<size_t>(marked[n])), &before) ||
          !AnsiToUtf8(ansiLines[n].substr(0, static_cast<size_t>(marked[n]) + 1), &upTo))
        return false;
      line.underlineX = Advance(font, before);
      line.underlineWidth = Advance(font, upTo) - line.underlineX;
    }
  }
  return true;
}

}  // namespace

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
  if (rect == nullptr) return FALSE;
  rect->left = left;
  rect->top = top;
  rect->right = right;
  rect->bottom = bottom;
  return TRUE;
}

int DrawTextA(HDC hdc, LPCSTR text, int count, RECT* rect, UINT format) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr || text == nullptr || rect == nullptr || (format & ~kKnownTextFlags) != 0) {
    SetLastError(dc == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  KivoGdiFont* font = dc->font != nullptr ? dc->font : &g_stockFont;
  ResolveFont(font);
  if (font->scaled == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // the font files are missing
    return 0;
  }
  const size_t length = count < 0 ? std::strlen(text) : static_cast<size_t>(count);
  std::vector<TextLine> lines;
  if (!LayOutText(text, length, format, font->scaled, &lines)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  const int cell = font->ascent + font->descent;
  const int64_t height = int64_t{cell} * static_cast<int64_t>(lines.size());
  const int result = height > INT32_MAX ? INT32_MAX : static_cast<int>(height);
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const TextLine& line : lines) widest = line.width > widest ? line.width : widest;
    rect->right = static_cast<LONG>(rect->left + widest);
    rect->bottom = static_cast<LONG>(rect->top + result);
    return result;
  }
  cairo_t* cr = GdiGetCairo(hdc);
  if (cr == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  cairo_save(cr);
  if (!(format & DT_NOCLIP)) {
    cairo_rectangle(cr, rect->left, rect->top, double(rect->right) - rect->left,
                    double(rect->bottom) - rect->top);
    cairo_clip(cr);
  }
  cairo_set_scaled_font(cr, font->scaled);
  for (size_t n = 0; n < lines.size(); ++n) {
    const TextLine& line = lines[n];
    int64_t x = rect->left;
    if (format & DT_CENTER)
      x = rect->left + (int64_t{rect->right} - rect->left - line.width) / 2;
    else if (format & DT_RIGHT)
      x = int64_t{rect->right} - line.width;
    const int64_t y = rect->top + int64_t{cell} * static_cast<int64_t>(n);
    if (x < -kMaxDrawCoordinate || x > kMaxDrawCoordinate || y < -kMaxDrawCoordinate ||
        y > kMaxDrawCoordinate)
      continue;  // nowhere near any bitmap
    // The opaque background: the line's whole cell, as wide as its advance.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, double(x), double(y), line.width, cell);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, double(x), double(y + font->ascent));
    cairo_show_text(cr, line.utf8.c_str());
    if (line.underlineWidth > 0) {
      cairo_rectangle(cr, double(x + line.underlineX), double(y + font->ascent + 1),
                      line.underlineWidth, 1);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
  // The fax code reads the pixels right after: nothing may stay pending.
  cairo_surface_flush(cairo_get_target(cr));
  return result;
}

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  cairo_t* cr = GdiGetCairo(hdc);
  if (cr == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int64_t l = left, t = top, r = right, b = bottom;
  if (l > r) std::swap(l, r);
  if (t > b) std::swap(t, b);
  // Far beyond any bitmap: clamp to what cairo can hold, the visible part
  // does not change.
  auto clamp = [](int64_t v) {
    return v < -kMaxDrawCoordinate ? -kMaxDrawCoordinate
                                   : v > kMaxDrawCoordinate ? kMaxDrawCoordinate : v;
  };
  const double x0 = double(clamp(l)), y0 = double(clamp(t)), x1 = double(clamp(r)),
               y1 = double(clamp(b));
  if (x1 <= x0 || y1 <= y0) return TRUE;
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  cairo_fill(cr);
  if (x1 - x0 > 2 && y1 - y0 > 2) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x0 + 1, y0 + 1, x1 - x0 - 2, y1 - y0 - 2);
    cairo_fill(cr);
  }
  cairo_restore(cr);
  cairo_surface_flush(cairo_get_target(cr));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Device capabilities and the world transform
// ---------------------------------------------------------------------------

int GetDeviceCaps(HDC hdc, int index) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr || dc->printer == nullptr) return 0;
  return PlatformPrinterCaps(dc->printer, index);
}

int SetGraphicsMode(HDC hdc, int mode) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) {
    SetLastError(dc == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int previous = dc->graphicsMode;
  dc->graphicsMode = mode;
  return previous;
}

BOOL SetWorldTransform(HDC hdc, const XFORM* transform) {
  KivoGdiDC* dc = AsDC(hdc);
  if (dc == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dc->printer == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (transform == nullptr || dc->graphicsMode != GM_ADVANCED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const float v[] = {transform->eM11, transform->eM12, transform->eM21,
                     transform->eM22, transform->eDx,  transform->eDy};
  for (float f : v)
    if (!std::isfinite(f)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  const double determinant =
      double(transform->eM11) * transform->eM22 - double(transform->eM12) * transform->eM21;
  if (determinant == 0.0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  dc->transform = *transform;
  return TRUE;
}
