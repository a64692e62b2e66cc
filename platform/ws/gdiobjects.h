// Inside the drawing layer: the objects behind GDI handles and their registry.
// Not for use outside platform/ws/gdi*.cpp, fonts.cpp and regions.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ws/bitmaps.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/regions.h"

struct _cairo;
typedef struct _cairo cairo_t;

struct GdiObject {
  explicit GdiObject(DWORD t) : type(t) {}
  virtual ~GdiObject() = default;
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  const DWORD type;
  bool stock = false;
};

struct PenObj : GdiObject {
  PenObj() : GdiObject(OBJ_PEN) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};

struct BrushObj : GdiObject {
  BrushObj() : GdiObject(OBJ_BRUSH) {}
  UINT style = BS_SOLID;
  COLORREF color = 0;
  int hatch = 0;
  HBITMAP patternHandle = 0;
  std::shared_ptr<TDib> pattern;  // 8 x 8
};

struct BitmapObj : GdiObject {
  BitmapObj() : GdiObject(OBJ_BITMAP) {}
  std::unique_ptr<TDib> dib;
  HDC selectedIn = 0;
};

struct RegionObj : GdiObject {
  RegionObj() : GdiObject(OBJ_REGION) {}
  TRegion region;
};

struct PaletteObj : GdiObject {
  PaletteObj() : GdiObject(OBJ_PAL) {}
  std::vector<PALETTEENTRY> entries;
};

struct RealFont;
struct FontObj : GdiObject {
  FontObj() : GdiObject(OBJ_FONT) {}
  LOGFONTA lf;
  std::shared_ptr<RealFont> real;  // found on first use
};

template <class T>
struct Selected {
  HGDIOBJ handle = 0;
  std::shared_ptr<T> obj;
};

struct DcState {
  Selected<PenObj> pen;
  Selected<BrushObj> brush;
  Selected<FontObj> font;
  Selected<PaletteObj> palette;
  COLORREF textColor = 0;
  COLORREF bkColor = RGB(255, 255, 255);
  int bkMode = OPAQUE;
  int rop2 = R2_COPYPEN;
  int stretchMode = BLACKONWHITE;
  int polyFillMode = ALTERNATE;
  UINT textAlign = 0;
  POINT viewportOrg{};
  POINT windowOrg{};
  POINT brushOrg{};
  POINT current{};
  std::optional<TRegion> clip;  // device coordinates
};

class PdfPage;

struct DcObj : GdiObject {
  enum class Kind { Memory, Surface, Pdf };
  explicit DcObj(Kind k) : GdiObject(k == Kind::Memory ? OBJ_MEMDC : OBJ_DC), kind(k) {}
  ~DcObj() override;

  const Kind kind;
  DcState st;
  std::vector<DcState> saved;
  // Memory contexts.
  Selected<BitmapObj> bitmap;
  HBITMAP ownBitmap = 0;  // the 1 x 1 bitmap the context was made with
  // Surface and PDF contexts.
  cairo_surface_t* surface = nullptr;
  POINT origin{};
  TRegion systemClip;
  // PDF contexts: device units per point and the page size in device units.
  double pdfScale = 1.0;
  Integer pageWidth = 0;
  Integer pageHeight = 0;
  Integer dpi = 96;

  POINT ToDevice(Integer x, Integer y) const {
    return POINT{x - st.windowOrg.x + st.viewportOrg.x, y - st.windowOrg.y + st.viewportOrg.y};
  }
  RECT ToDevice(const RECT& r) const {
    const POINT a = ToDevice(r.left, r.top);
    const POINT b = ToDevice(r.right, r.bottom);
    return RECT{a.x, a.y, b.x, b.y};
  }
  // Size of the drawing surface in device pixels.
  SIZE Extent() const;
  // The drawable device pixels: surface bounds, system clip, clip region.
  TRegion EffectiveClip() const;
  bool IsMonochrome() const;
};

// Pixel access for raster operations: device pixel (x, y) lives at
// Row(y + oy)[x + ox].
struct PixelTarget {
  uint32_t* row0 = nullptr;
  ptrdiff_t stride = 0;  // in pixels, negative for bottom-up lines
  Integer width = 0;
  Integer height = 0;
  Integer ox = 0;
  Integer oy = 0;
  bool mono = false;
  // OR-ed into every pixel written: window surfaces are opaque, and a pixel
  // written without its alpha would show as a hole in the window's image.
  uint32_t alpha = 0;
  uint32_t* Row(Integer y) const { return row0 + stride * (y + oy); }
  uint32_t& At(Integer x, Integer y) const { return Row(y)[x + ox]; }
};

// Begins pixel access to a context's surface; nullopt for PDF contexts and
// contexts without a bitmap. End it with EndPixels.
std::optional<PixelTarget> BeginPixels(DcObj& dc, bool forWrite);
void EndPixels(DcObj& dc);

// A cairo context on the context's surface with device clip and the logical
// origin applied; nullptr when there is nothing to draw on. Destroy with
// EndCairo.
cairo_t* BeginCairo(DcObj& dc);
void EndCairo(DcObj& dc, cairo_t* cr);
void SetCairoColor(cairo_t* cr, COLORREF color);
COLORREF ResolveColor(COLORREF color);

class GdiRegistry {
 public:
  static HGDIOBJ Add(std::shared_ptr<GdiObject> obj);
  static std::shared_ptr<GdiObject> Find(HGDIOBJ h);
  // nullptr unless the handle is live and of the given type.
  template <class T>
  static std::shared_ptr<T> Get(HGDIOBJ h, DWORD type) {
    auto obj = Find(h);
    if (!obj || obj->type != type) return nullptr;
    return std::static_pointer_cast<T>(obj);
  }
  static std::shared_ptr<GdiObject> Remove(HGDIOBJ h);
};

std::shared_ptr<DcObj> FindDc(HDC dc);
// The state of a new context: stock pen, brush, font and palette, black text
// on an opaque white background, origins at 0, no clip region.
void ResetDcState(DcState& st);
std::shared_ptr<RealFont> RealizeFont(FontObj& font);
