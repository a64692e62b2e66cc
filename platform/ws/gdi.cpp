/*
 * Emulates a GDI-style drawing interface on top of cairo and in-memory bitmaps. Pens, brushes,
 * fonts, bitmaps, palettes and device contexts live in a process-wide registry that hands out
 * generation-checked integer handles, and the public functions look their arguments up there
 * before acting. A context's DcState holds the selected objects, colours, modes, origins and clip,
 * and SaveDC/RestoreDC take and restore copies of it. Drawing goes one of two ways.
 * BeginCairo/EndCairo wrap the target for fills and wide strokes. BeginPixels/EndPixels expose raw
 * 32-bit rows for exact one-pixel lines, pixel operations and raster blits. PDF contexts have no
 * pixel access and take only the cairo way.
 */
#include "platform/ws/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/ws/gdiobjects.h"

// ---- handle registry ----

namespace {

// A handle packs its slot number plus one into the low 20 bits and an 11-bit generation above
// them, so 0 is never a valid handle. Example: the first object goes to slot 0 with generation 1
// and gets handle (1 << 20) | 1 = 0x100001.
constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kGenMask = 0x7FF;

// One registry entry. gen changes on every reuse, so handles to an earlier occupant stop matching.
// obj is empty while the slot sits on the free list.
struct Slot {
  uint32_t gen = 0;
  std::shared_ptr<GdiObject> obj;
};

// Shared table behind all handles. mu guards both vectors, and free holds slot numbers released by
// Remove, reused last-in first-out.
struct Registry {
  std::mutex mu;
  std::vector<Slot> slots;
  std::vector<uint32_t> free;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives every static that may hold a handle
  return *r;
}

}  // namespace

// Reuses a freed slot when there is one, otherwise appends a slot. Returns 0 for a null object or
// when the index field is nearly exhausted. The generation steps by one within 11 bits and skips
// 0, so it cycles through 1 to 2047. Example: after slot 0 held generation 1 and was removed, the
// next Add there gives generation 2 and handle 0x200001, and the old 0x100001 no longer resolves.
HGDIOBJ GdiRegistry::Add(std::shared_ptr<GdiObject> obj) {
  if (!obj) return 0;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  uint32_t idx;
  if (!r.free.empty()) {
    idx = r.free.back();
    r.free.pop_back();
  } else {
    // Keeps idx + 1 inside the 20-bit index field of the handle.
    if (r.slots.size() >= kIndexMask - 1) return 0;
    idx = static_cast<uint32_t>(r.slots.size());
    r.slots.emplace_back();
  }
  Slot& s = r.slots[idx];
  s.gen = (s.gen + 1) & kGenMask;
  if (s.gen == 0) s.gen = 1;
  s.obj = std::move(obj);
  return (s.gen << kIndexBits) | (idx + 1);
}

// Returns the object only when the slot exists, its generation equals the handle's upper bits and
// it is still occupied. A stale handle yields null rather than a later occupant.
std::shared_ptr<GdiObject> GdiRegistry::Find(HGDIOBJ h) {
  const uint32_t idx = (h & kIndexMask);
  if (idx == 0) return nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  if (idx > r.slots.size()) return nullptr;
  const Slot& s = r.slots[idx - 1];
  if (s.gen != (h >> kIndexBits) || !s.obj) return nullptr;
  return s.obj;
}

// Validates the handle as Find does, then empties the slot and frees it. The object is handed
// back, so it lives on while the caller or any context that selected it still holds a shared_ptr;
// only the handle dies.
std::shared_ptr<GdiObject> GdiRegistry::Remove(HGDIOBJ h) {
  const uint32_t idx = (h & kIndexMask);
  if (idx == 0) return nullptr;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.mu);
  if (idx > r.slots.size()) return nullptr;
  Slot& s = r.slots[idx - 1];
  if (s.gen != (h >> kIndexBits) || !s.obj) return nullptr;
  auto obj = std::move(s.obj);
  s.obj.reset();
  r.free.push_back(idx - 1);
  return obj;
}

// Resolves a handle only if it names a surface or memory context; any other object type gives
// null.
std::shared_ptr<DcObj> FindDc(HDC dc) {
  auto obj = GdiRegistry::Find(dc);
  if (!obj || (obj->type != OBJ_DC && obj->type != OBJ_MEMDC)) return nullptr;
  return std::static_pointer_cast<DcObj>(obj);
}

// ---- colours ----

namespace {

// System colours by index. GetSysColor and the system brushes both read this table, so the two
// agree.
const std::array<COLORREF, 31> kSysColors = {
    RGB(212, 208, 200), RGB(58, 110, 165),  RGB(10, 36, 106),   RGB(128, 128, 128),
    RGB(212, 208, 200), RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(0, 0, 0),       RGB(255, 255, 255), RGB(212, 208, 200), RGB(212, 208, 200),
    RGB(128, 128, 128), RGB(10, 36, 106),   RGB(255, 255, 255), RGB(212, 208, 200),
    RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(212, 208, 200),
    RGB(255, 255, 255), RGB(64, 64, 64),    RGB(212, 208, 200), RGB(0, 0, 0),
    RGB(255, 255, 225), RGB(181, 181, 181), RGB(0, 0, 128),     RGB(166, 202, 240),
    RGB(192, 192, 192), RGB(10, 36, 106),   RGB(212, 208, 200)};

}  // namespace

COLORREF GetSysColor(int index) {
  // Out-of-range indices give 0 rather than failing.
  if (index < 0 || index >= static_cast<int>(kSysColors.size())) return 0;
  return kSysColors[static_cast<size_t>(index)];
}

// A colour whose top byte equals SYSCOLOR_FLAG carries a system colour index in its low byte and
// is replaced by that entry. Any other value passes through unchanged.
COLORREF ColorToRGB(COLORREF color) {
  if ((color & 0xFF000000) == SYSCOLOR_FLAG) return GetSysColor(static_cast<int>(color & 0xFF));
  return color;
}

// Clears the top byte so results compare directly with pixels and palette entries.
COLORREF ResolveColor(COLORREF color) { return ColorToRGB(color) & 0xFFFFFF; }

void SetCairoColor(cairo_t* cr, COLORREF color) {
  const COLORREF c = ResolveColor(color);
  // cairo takes components in 0..1, hence the division by 255.
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// Evaluates a ternary raster code bitwise on 24-bit pattern, source and destination values. Bit i
// of code gives the output where the pattern bit equals bit 2 of i, the source bit bit 1, and the
// destination bit bit 0. The loop ORs in one term per set bit, and the switch cases return what
// the loop would. Example: 0x88 sets bits 3 and 7, the terms ~p&s&d and p&s&d, which reduce to s &
// d.
uint32_t ApplyRop3(Byte code, uint32_t p, uint32_t s, uint32_t d) {
  switch (code) {
    case 0x00: return 0;
    case 0xFF: return 0xFFFFFF;
    case 0xCC: return s;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x66: return s ^ d;
    case 0x55: return ~d & 0xFFFFFF;
    case 0x33: return ~s & 0xFFFFFF;
    case 0x22: return d & ~s;
    case 0xAC: return (p & d) | (~p & s);
    case 0xF0: return p;
    case 0x5A: return p ^ d;
    case 0xAA: return d;
    default: break;
  }
  // The complemented terms also set the top byte, so the result is masked back to 24 bits.
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(code & (1 << i))) continue;
    r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  }
  return r & 0xFFFFFF;
}

namespace {

// A code depends on the source when a pair of truth-table bits that differ only in the source bit
// disagree. Shifting by 2 lines those pairs up. Example: 0xF0 gives (0x3C ^ 0xF0) & 0x33 = 0, so
// no source, while 0xCC gives 0x33. RopUsesPattern does the same with a shift of 4.
bool RopUsesSource(Byte code) { return (((code >> 2) ^ code) & 0x33) != 0; }
bool RopUsesPattern(Byte code) { return (((code >> 4) ^ code) & 0x0F) != 0; }

// ---- stock objects ----

std::array<HGDIOBJ, 18> g_stock{};
// Stock handles by stock index and system-colour brushes by colour index. InitStock fills both
// once and they are never removed.
std::array<HBRUSH, 31> g_sysBrush{};
std::once_flag g_stockOnce;

// The stock flag makes DeleteObject report success without removing the handle.
HGDIOBJ MakeStock(std::shared_ptr<GdiObject> obj) {
  obj->stock = true;
  return GdiRegistry::Add(std::move(obj));
}

HGDIOBJ StockBrush(UINT style, COLORREF color) {
  auto b = std::make_shared<BrushObj>();
  b->style = style;
  b->color = color;
  return MakeStock(b);
}

HGDIOBJ StockPen(int style, COLORREF color) {
  auto p = std::make_shared<PenObj>();
  p->style = style;
  p->color = color;
  return MakeStock(p);
}

HGDIOBJ StockFont(const char* face, int height, int weight, Byte pitch) {
  auto f = std::make_shared<FontObj>();
  std::strncpy(f->lf.lfFaceName, face, LF_FACESIZE - 1);
  f->lf.lfHeight = height;
  f->lf.lfWeight = weight;
  f->lf.lfPitchAndFamily = pitch;
  return MakeStock(f);
}

// call_once lets any thread trigger the first creation, and later calls cost little. Every
// accessor calls this before reading g_stock or g_sysBrush. The default palette copies
// TDib::DefaultPalette(4) with a flags byte of 0.
void InitStock() {
  std::call_once(g_stockOnce, [] {
    g_stock[WHITE_BRUSH] = StockBrush(BS_SOLID, RGB(255, 255, 255));
    g_stock[LTGRAY_BRUSH] = StockBrush(BS_SOLID, RGB(192, 192, 192));
    g_stock[GRAY_BRUSH] = StockBrush(BS_SOLID, RGB(128, 128, 128));
    g_stock[DKGRAY_BRUSH] = StockBrush(BS_SOLID, RGB(64, 64, 64));
    g_stock[BLACK_BRUSH] = StockBrush(BS_SOLID, RGB(0, 0, 0));
    g_stock[NULL_BRUSH] = StockBrush(BS_NULL, 0);
    g_stock[WHITE_PEN] = StockPen(PS_SOLID, RGB(255, 255, 255));
    g_stock[BLACK_PEN] = StockPen(PS_SOLID, RGB(0, 0, 0));
    g_stock[NULL_PEN] = StockPen(PS_NULL, 0);
    g_stock[OEM_FIXED_FONT] = StockFont("Courier New", 12, FW_NORMAL, FIXED_PITCH);
    g_stock[ANSI_FIXED_FONT] = StockFont("Courier New", 13, FW_NORMAL, FIXED_PITCH);
    g_stock[ANSI_VAR_FONT] = StockFont("MS Sans Serif", 13, FW_NORMAL, VARIABLE_PITCH);
    g_stock[SYSTEM_FONT] = StockFont("MS Sans Serif", 16, FW_BOLD, VARIABLE_PITCH);
    g_stock[DEVICE_DEFAULT_FONT] = StockFont("MS Sans Serif", 16, FW_NORMAL, VARIABLE_PITCH);
    auto pal = std::make_shared<PaletteObj>();
    for (const auto& q : TDib::DefaultPalette(4)) {
      pal->entries.push_back(PALETTEENTRY{q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
    }
    g_stock[DEFAULT_PALETTE] = MakeStock(pal);
    g_stock[SYSTEM_FIXED_FONT] = StockFont("Courier New", 16, FW_NORMAL, FIXED_PITCH);
    g_stock[DEFAULT_GUI_FONT] = StockFont("MS Sans Serif", -11, FW_NORMAL, VARIABLE_PITCH);
    for (size_t i = 0; i < g_sysBrush.size(); ++i) {
      g_sysBrush[i] = StockBrush(BS_SOLID, kSysColors[i]);
    }
  });
}

// Pairs a stock handle with its typed object, so a fresh context holds shared references to the
// stock objects.
template <class T>
Selected<T> SelectedStock(int index, DWORD type) {
  InitStock();
  const HGDIOBJ h = g_stock[static_cast<size_t>(index)];
  return Selected<T>{h, GdiRegistry::Get<T>(h, type)};
}

}  // namespace

// Assigning a default state first resets every attribute and drops the clip and origins. The black
// pen, white brush, system font and default palette are then selected.
void ResetDcState(DcState& st) {
  st = DcState{};
  st.pen = SelectedStock<PenObj>(BLACK_PEN, OBJ_PEN);
  st.brush = SelectedStock<BrushObj>(WHITE_BRUSH, OBJ_BRUSH);
  st.font = SelectedStock<FontObj>(SYSTEM_FONT, OBJ_FONT);
  st.palette = SelectedStock<PaletteObj>(DEFAULT_PALETTE, OBJ_PAL);
}

HGDIOBJ GetStockObject(int index) {
  // The range is checked before InitStock, so a bad index never triggers creation.
  if (index < 0 || index >= static_cast<int>(g_stock.size())) return 0;
  InitStock();
  return g_stock[static_cast<size_t>(index)];
}

HBRUSH GetSysColorBrush(int index) {
  // The index is a system colour number, not a stock index; the brush has the colour GetSysColor
  // gives for it.
  if (index < 0 || index >= static_cast<int>(g_sysBrush.size())) return 0;
  InitStock();
  return g_sysBrush[static_cast<size_t>(index)];
}

// ---- objects ----

BOOL DeleteObject(HGDIOBJ object) {
  // Contexts are rejected here and must go through DeleteDC. A deleted object that is still
  // selected keeps drawing in its context through the shared reference, though its handle stops
  // resolving.
  auto obj = GdiRegistry::Find(object);
  if (!obj || obj->type == OBJ_DC || obj->type == OBJ_MEMDC) return 0;
  if (obj->stock) return 1;
  GdiRegistry::Remove(object);
  return 1;
}

DWORD GetObjectType(HGDIOBJ object) {
  auto obj = GdiRegistry::Find(object);
  return obj ? obj->type : 0;
}

// Writes the object's logical description to out and returns the bytes written. With out null it
// returns the size needed. With size too small it returns 0 and writes nothing. A palette reports
// only its entry count, as a Word.
int GetObject(HGDIOBJ object, int size, void* out) {
  auto obj = GdiRegistry::Find(object);
  if (!obj) return 0;
  auto copy = [&](const auto& value) {
    const int n = static_cast<int>(sizeof(value));
    if (out == nullptr) return n;
    if (size < n) return 0;
    std::memcpy(out, &value, sizeof(value));
    return n;
  };
  switch (obj->type) {
    case OBJ_PEN: {
      auto& p = static_cast<PenObj&>(*obj);
      LOGPEN lp;
      lp.lopnStyle = static_cast<UINT>(p.style);
      lp.lopnWidth = POINT{p.width, 0};
      lp.lopnColor = p.color;
      return copy(lp);
    }
    case OBJ_BRUSH: {
      auto& b = static_cast<BrushObj&>(*obj);
      LOGBRUSH lb;
      lb.lbStyle = b.style;
      lb.lbColor = b.color;
      // For pattern brushes the bitmap handle given at creation comes back in lbHatch.
      lb.lbHatch = b.style == BS_PATTERN ? b.patternHandle : static_cast<uint64_t>(b.hatch);
      return copy(lb);
    }
    case OBJ_BITMAP: {
      auto& bm = static_cast<BitmapObj&>(*obj);
      BITMAP info;
      info.bmWidth = bm.dib->Width();
      info.bmHeight = bm.dib->Height();
      info.bmWidthBytes = bm.dib->Stride();
      // A 15-bit image is reported as 16 bits per pixel.
      info.bmBitsPixel = static_cast<Word>(bm.dib->BitsPerPixel() == 15 ? 16 : bm.dib->BitsPerPixel());
      info.bmBits = bm.dib->Bits();
      return copy(info);
    }
    case OBJ_FONT:
      return copy(static_cast<FontObj&>(*obj).lf);
    case OBJ_PAL: {
      const auto n = static_cast<Word>(static_cast<PaletteObj&>(*obj).entries.size());
      return copy(n);
    }
    default:
      return 0;
  }
}

// Styles outside PS_SOLID..PS_INSIDEFRAME give 0. A negative width is stored as 0, which the
// drawing code treats like width 1.
HPEN CreatePen(int style, int width, COLORREF color) {
  if (style < PS_SOLID || style > PS_INSIDEFRAME) return 0;
  auto p = std::make_shared<PenObj>();
  p->style = style;
  p->width = std::max(0, width);
  p->color = color;
  return GdiRegistry::Add(p);
}

HPEN CreatePenIndirect(const LOGPEN* pen) {
  return pen ? CreatePen(static_cast<int>(pen->lopnStyle), pen->lopnWidth.x, pen->lopnColor) : 0;
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_shared<BrushObj>();
  b->color = color;
  return GdiRegistry::Add(b);
}

// Builds an 8x8 one-bit tile for the hatch, with line pixels black and the rest white.
// HS_DIAGCROSS falls to the default, which draws both diagonals. When painted, PatternOf gives
// black cells the brush colour and white cells the context's background colour.
HBRUSH CreateHatchBrush(int hatch, COLORREF color) {
  if (hatch < HS_HORIZONTAL || hatch > HS_DIAGCROSS) return 0;
  auto b = std::make_shared<BrushObj>();
  b->style = BS_HATCHED;
  b->hatch = hatch;
  b->color = color;
  auto pat = std::make_shared<TDib>(8, 8, 1);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      bool on = false;
      switch (hatch) {
        case HS_HORIZONTAL: on = y == 7; break;
        case HS_VERTICAL: on = x == 7; break;
        case HS_FDIAGONAL: on = x == y; break;
        case HS_BDIAGONAL: on = x == 7 - y; break;
        case HS_CROSS: on = x == 7 || y == 7; break;
        default: on = x == y || x == 7 - y; break;
      }
      // 0 bits take the hatch colour when drawn.
      pat->SetPixel(x, y, on ? RGB(0, 0, 0) : RGB(255, 255, 255));
    }
  }
  b->pattern = pat;
  return GdiRegistry::Add(b);
}

// Samples the bitmap's top-left 8x8 pixels into the brush tile and wraps smaller bitmaps with
// modulo. Example: a 3x2 source fills cell (5, 3) from pixel (2, 1). The brush keeps its own copy,
// so later changes to the bitmap do not reach it. A one-bit source keeps a one-bit tile, which
// takes the text and background colours when drawn.
HBRUSH CreatePatternBrush(HBITMAP bitmap) {
  auto bm = GdiRegistry::Get<BitmapObj>(bitmap, OBJ_BITMAP);
  if (!bm || bm->dib->Width() == 0 || bm->dib->Height() == 0) return 0;
  const TDib& src = *bm->dib;
  auto pat = std::make_shared<TDib>(8, 8, src.IsMonochrome() ? 1 : 32);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) pat->SetPixel(x, y, src.GetPixel(x % src.Width(), y % src.Height()));
  }
  auto b = std::make_shared<BrushObj>();
  b->style = BS_PATTERN;
  b->patternHandle = bitmap;
  b->pattern = pat;
  return GdiRegistry::Add(b);
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
  if (brush == nullptr) return 0;
  // For BS_PATTERN, lbHatch is read as the bitmap handle; unknown styles give 0.
  switch (brush->lbStyle) {
    case BS_SOLID: return CreateSolidBrush(brush->lbColor);
    case BS_NULL: {
      auto b = std::make_shared<BrushObj>();
      b->style = BS_NULL;
      return GdiRegistry::Add(b);
    }
    case BS_HATCHED: return CreateHatchBrush(static_cast<int>(brush->lbHatch), brush->lbColor);
    case BS_PATTERN: return CreatePatternBrush(static_cast<HBITMAP>(brush->lbHatch));
    default: return 0;
  }
}

HBITMAP CreateBitmapFromDib(std::unique_ptr<TDib> dib) {
  if (!dib) return 0;
  auto bm = std::make_shared<BitmapObj>();
  bm->dib = std::move(dib);
  return GdiRegistry::Add(bm);
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  // Only single-plane bitmaps with non-negative sizes are accepted. An Exception from the TDib
  // constructor gives 0. When bits is given, ImageSize() bytes are copied from it, so the caller's
  // buffer must hold a whole image in TDib's layout.
  if (planes != 1 || width < 0 || height < 0) return 0;
  std::unique_ptr<TDib> dib;
  try {
    dib = std::make_unique<TDib>(width, height, static_cast<Integer>(bitsPerPixel));
  } catch (const Exception&) {
    return 0;
  }
  if (bits != nullptr) std::memcpy(dib->Bits(), bits, dib->ImageSize());
  return CreateBitmapFromDib(std::move(dib));
}

TDib* BitmapDib(HBITMAP bitmap) {
  auto bm = GdiRegistry::Get<BitmapObj>(bitmap, OBJ_BITMAP);
  return bm ? bm->dib.get() : nullptr;
}

// Matches the depth of the bitmap selected into a memory context, else uses 32 bits. A context
// fresh from CreateCompatibleDC still holds its 1x1 one-bit bitmap, so bitmaps made from it are
// one-bit.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  auto d = FindDc(dc);
  int bpp = 32;
  if (d && d->kind == DcObj::Kind::Memory && d->bitmap.obj) bpp = d->bitmap.obj->dib->BitsPerPixel();
  return CreateBitmap(width, height, 1, static_cast<UINT>(bpp), nullptr);
}

// Makes a one-bit mask the size of the bitmap, white wherever a pixel equals the resolved key.
// Other pixels keep the value a new TDib starts with.
HBITMAP CreateMaskBitmap(HBITMAP bitmap, COLORREF color) {
  TDib* src = BitmapDib(bitmap);
  if (src == nullptr) return 0;
  auto mask = std::make_unique<TDib>(src->Width(), src->Height(), 1);
  const COLORREF key = ResolveColor(color);
  for (Integer y = 0; y < src->Height(); ++y) {
    for (Integer x = 0; x < src->Width(); ++x) {
      if (src->GetPixel(x, y) == key) mask->SetPixel(x, y, RGB(255, 255, 255));
    }
  }
  return CreateBitmapFromDib(std::move(mask));
}

// ---- palettes ----

HPALETTE CreatePalette(const LOGPALETTE* palette) {
  if (palette == nullptr) return 0;
  auto p = std::make_shared<PaletteObj>();
  const PALETTEENTRY* e = &palette->palPalEntry[0];
  // Copies palNumEntries entries from the structure's trailing array, so the caller must supply
  // that many.
  p->entries.assign(e, e + palette->palNumEntries);
  return GdiRegistry::Add(p);
}

// With out null it returns the palette size. Otherwise it copies up to count entries from start,
// stops at the palette's end, and returns how many it copied. Example: a 16-entry palette with
// start 14 and count 4 copies 2 and returns 2.
UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* out) {
  auto p = GdiRegistry::Get<PaletteObj>(palette, OBJ_PAL);
  if (!p) return 0;
  if (out == nullptr) return static_cast<UINT>(p->entries.size());
  UINT n = 0;
  for (; n < count && start + n < p->entries.size(); ++n) out[n] = p->entries[start + n];
  return n;
}

// Overwrites existing entries only and never grows the palette; returns the number replaced.
UINT SetPaletteEntries(HPALETTE palette, UINT start, UINT count, const PALETTEENTRY* entries) {
  auto p = GdiRegistry::Get<PaletteObj>(palette, OBJ_PAL);
  if (!p || entries == nullptr) return 0;
  UINT n = 0;
  for (; n < count && start + n < p->entries.size(); ++n) p->entries[start + n] = entries[n];
  return n;
}

// Picks the entry with the smallest squared RGB distance. The strict comparison keeps the lowest
// index on ties. An empty palette gives CLR_INVALID.
UINT GetNearestPaletteIndex(HPALETTE palette, COLORREF color) {
  auto p = GdiRegistry::Get<PaletteObj>(palette, OBJ_PAL);
  if (!p || p->entries.empty()) return CLR_INVALID;
  const COLORREF c = ResolveColor(color);
  UINT best = 0;
  int bestDist = 1 << 30;
  for (size_t i = 0; i < p->entries.size(); ++i) {
    const int dr = p->entries[i].peRed - GetRValue(c);
    const int dg = p->entries[i].peGreen - GetGValue(c);
    const int db = p->entries[i].peBlue - GetBValue(c);
    const int dist = dr * dr + dg * dg + db * db;
    if (dist < bestDist) {
      bestDist = dist;
      best = static_cast<UINT>(i);
    }
  }
  return best;
}

// The third argument is ignored. Returns the previous palette handle, or 0 when the context or
// palette is invalid.
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  auto d = FindDc(dc);
  auto p = GdiRegistry::Get<PaletteObj>(palette, OBJ_PAL);
  if (!d || !p) return 0;
  const HPALETTE old = d->st.palette.handle;
  d->st.palette = Selected<PaletteObj>{palette, p};
  return old;
}

// Reports zero entries mapped for a valid context.
UINT RealizePalette(HDC dc) { return FindDc(dc) ? 0 : CLR_INVALID; }

// ---- device contexts ----

DcObj::~DcObj() {
  // Releases the surface reference the context holds, if any.
  if (surface != nullptr) cairo_surface_destroy(surface);
}

// Size of the drawing area in device pixels: the selected bitmap for memory contexts, the image
// surface for surface contexts, and the page size otherwise.
SIZE DcObj::Extent() const {
  switch (kind) {
    case Kind::Memory:
      if (bitmap.obj) return SIZE{bitmap.obj->dib->Width(), bitmap.obj->dib->Height()};
      return SIZE{};
    case Kind::Surface:
      return SIZE{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
    default:
      return SIZE{pageWidth, pageHeight};
  }
}

// The area drawing may touch, in device coordinates. On a surface, device (0, 0) sits at pixel
// origin, so the surface bounds are shifted by -origin. Example: origin (10, 20) on a 100x50
// surface limits the clip to {-10, -20, 90, 30}. The context's own clip, when set, is ANDed on
// top.
TRegion DcObj::EffectiveClip() const {
  const SIZE e = Extent();
  TRegion r;
  if (kind == Kind::Surface) {
    r = systemClip.Intersect(RECT{-origin.x, -origin.y, e.cx - origin.x, e.cy - origin.y});
  } else {
    r = TRegion(RECT{0, 0, e.cx, e.cy});
  }
  if (st.clip) r = TRegion::Combine(r, *st.clip, RGN_AND);
  return r;
}

bool DcObj::IsMonochrome() const {
  return kind == Kind::Memory && bitmap.obj && bitmap.obj->dib->IsMonochrome();
}

// Gives direct access to the target's 32-bit working pixels, or nothing for PDF pages, empty
// bitmaps or a surface without data. Bitmaps store their bottom row first, so row0 points at the
// last row in memory and the stride is negative, which makes rows run top-down. Each successful
// call is paired with EndPixels.
std::optional<PixelTarget> BeginPixels(DcObj& dc, bool forWrite) {
  PixelTarget t;
  if (dc.kind == DcObj::Kind::Memory) {
    if (!dc.bitmap.obj) return std::nullopt;
    TDib& dib = *dc.bitmap.obj->dib;
    if (dib.Width() == 0 || dib.Height() == 0) return std::nullopt;
    uint32_t* px = dib.WorkPixels(forWrite);
    t.width = dib.Width();
    t.height = dib.Height();
    t.row0 = px + static_cast<ptrdiff_t>(t.height - 1) * t.width;
    t.stride = -static_cast<ptrdiff_t>(t.width);
    t.mono = dib.IsMonochrome();
    return t;
  }
  if (dc.kind == DcObj::Kind::Surface) {
    // cairo requires a flush before its pixels are touched directly.
    cairo_surface_flush(dc.surface);
    unsigned char* data = cairo_image_surface_get_data(dc.surface);
    if (data == nullptr) return std::nullopt;
    t.row0 = reinterpret_cast<uint32_t*>(data);
    t.stride = cairo_image_surface_get_stride(dc.surface) / 4;
    t.width = cairo_image_surface_get_width(dc.surface);
    t.height = cairo_image_surface_get_height(dc.surface);
    // Surface contexts shift device coordinates by their origin to reach surface columns and rows.
    t.ox = dc.origin.x;
    t.oy = dc.origin.y;
    // Pixels written into a window get this alpha byte, matching the opaque tiles SetBrushSource
    // builds; bitmaps get 0.
    t.alpha = 0xFF000000u;
    return t;
  }
  return std::nullopt;
}

void EndPixels(DcObj& dc) {
  // Tells cairo its pixels changed outside its own drawing, so later cairo work sees them.
  if (dc.kind == DcObj::Kind::Surface) cairo_surface_mark_dirty(dc.surface);
}

// Returns a cairo context whose user space is logical coordinates and whose clip is the effective
// clip, or null when there is nothing to draw on. Callers pair it with EndCairo.
cairo_t* BeginCairo(DcObj& dc) {
  cairo_t* cr = nullptr;
  if (dc.kind == DcObj::Kind::Memory) {
    if (!dc.bitmap.obj) return nullptr;
    TDib& dib = *dc.bitmap.obj->dib;
    if (dib.Width() == 0 || dib.Height() == 0) return nullptr;
    uint32_t* px = dib.WorkPixels(true);
    // cairo draws straight into the bitmap's working pixels with a stride of width * 4 bytes.
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(px),
                                                             CAIRO_FORMAT_RGB24, dib.Width(),
                                                             dib.Height(), dib.Width() * 4);
    cr = cairo_create(s);
    // cairo_create holds its own reference, so the surface lives as long as cr.
    cairo_surface_destroy(s);
    // Lines are stored bottom row first: flip so that y grows downwards.
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, 0, dib.Height());
    cairo_set_matrix(cr, &m);
  } else if (dc.kind == DcObj::Kind::Surface) {
    cr = cairo_create(dc.surface);
    cairo_translate(cr, dc.origin.x, dc.origin.y);
  } else {
    if (dc.surface == nullptr) return nullptr;
    cr = cairo_create(dc.surface);
    cairo_scale(cr, dc.pdfScale, dc.pdfScale);
  }
  // The clip is set before the logical-origin translation below, so its device rectangles land in
  // the right place.
  const TRegion clip = dc.EffectiveClip();
  for (const RECT& r : clip.Rects()) cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  cairo_clip(cr);
  // From here on coordinates are logical: device = logical + viewportOrg - windowOrg.
  cairo_translate(cr, dc.st.viewportOrg.x - dc.st.windowOrg.x, dc.st.viewportOrg.y - dc.st.windowOrg.y);
  // No antialiasing, so fills and strokes cover whole pixels, as the pixel paths do.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}

void EndCairo(DcObj& dc, cairo_t* cr) {
  if (cr == nullptr) return;
  cairo_destroy(cr);
  // Flushes surfaces so direct pixel reads that follow see what cairo drew.
  if (dc.kind == DcObj::Kind::Surface) cairo_surface_flush(dc.surface);
}

// The argument is ignored. Every memory context starts with default state and a private 1x1
// one-bit bitmap. That bitmap is flagged stock so DeleteObject leaves it alone, and it is kept as
// ownBitmap so DeleteDC removes it. The context is registered first because the bitmap's
// selectedIn must name its handle.
HDC CreateCompatibleDC(HDC) {
  auto dc = std::make_shared<DcObj>(DcObj::Kind::Memory);
  ResetDcState(dc->st);
  const HBITMAP mono = CreateBitmap(1, 1, 1, 1, nullptr);
  const HDC h = GdiRegistry::Add(dc);
  auto bm = GdiRegistry::Get<BitmapObj>(mono, OBJ_BITMAP);
  bm->stock = true;  // the context's own default bitmap: never deleted by callers
  bm->selectedIn = h;
  dc->bitmap = Selected<BitmapObj>{mono, bm};
  dc->ownBitmap = mono;
  return h;
}

// Accepts only image surfaces in RGB24 or ARGB32, the 32-bit layouts that BeginPixels reads
// directly. The context takes a reference on the surface. origin places device (0, 0) on it, and
// clip becomes the system clip.
HDC CreateSurfaceDC(cairo_surface_t* surface, POINT origin, const RECT& clip) {
  if (surface == nullptr || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return 0;
  const cairo_format_t f = cairo_image_surface_get_format(surface);
  if (f != CAIRO_FORMAT_RGB24 && f != CAIRO_FORMAT_ARGB32) return 0;
  auto dc = std::make_shared<DcObj>(DcObj::Kind::Surface);
  ResetDcState(dc->st);
  dc->surface = cairo_surface_reference(surface);
  dc->origin = origin;
  dc->systemClip = TRegion(clip);
  return GdiRegistry::Add(dc);
}

// Removes the context handle and releases the selected bitmap so another context may select it.
// The context's own bitmap is removed exactly once, whether or not it is still selected. A bitmap
// the caller selected stays registered.
BOOL DeleteDC(HDC dc) {
  auto d = FindDc(dc);
  if (!d) return 0;
  GdiRegistry::Remove(dc);
  if (d->bitmap.obj) {
    d->bitmap.obj->selectedIn = 0;
    // The default bitmap belongs to the context.
    if (d->bitmap.handle == d->ownBitmap) GdiRegistry::Remove(d->bitmap.handle);
  }
  if (d->ownBitmap != d->bitmap.handle) GdiRegistry::Remove(d->ownBitmap);
  return 1;
}

// Pens, brushes and fonts replace their slot and return the previous handle. A bitmap is accepted
// only by memory contexts, and only if no other context holds it; the old one is released first. A
// region becomes the clip, and the clip complexity is returned in place of a handle. Palettes and
// other types give 0.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto d = FindDc(dc);
  auto obj = GdiRegistry::Find(object);
  if (!d || !obj) return 0;
  switch (obj->type) {
    case OBJ_PEN: {
      const HGDIOBJ old = d->st.pen.handle;
      d->st.pen = Selected<PenObj>{object, std::static_pointer_cast<PenObj>(obj)};
      return old;
    }
    case OBJ_BRUSH: {
      const HGDIOBJ old = d->st.brush.handle;
      d->st.brush = Selected<BrushObj>{object, std::static_pointer_cast<BrushObj>(obj)};
      return old;
    }
    case OBJ_FONT: {
      const HGDIOBJ old = d->st.font.handle;
      d->st.font = Selected<FontObj>{object, std::static_pointer_cast<FontObj>(obj)};
      return old;
    }
    case OBJ_BITMAP: {
      if (d->kind != DcObj::Kind::Memory) return 0;
      auto bm = std::static_pointer_cast<BitmapObj>(obj);
      if (bm->selectedIn != 0 && bm->selectedIn != dc) return 0;
      const HGDIOBJ old = d->bitmap.handle;
      if (d->bitmap.obj) d->bitmap.obj->selectedIn = 0;
      bm->selectedIn = dc;
      d->bitmap = Selected<BitmapObj>{object, bm};
      return old;
    }
    case OBJ_REGION:
      return static_cast<HGDIOBJ>(SelectClipRgn(dc, object));
    default:
      return 0;
  }
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
  auto d = FindDc(dc);
  if (!d) return 0;
  switch (type) {
    case OBJ_PEN: return d->st.pen.handle;
    case OBJ_BRUSH: return d->st.brush.handle;
    case OBJ_FONT: return d->st.font.handle;
    case OBJ_PAL: return d->st.palette.handle;
    case OBJ_BITMAP: return d->bitmap.handle;
    default: return 0;
  }
}

// Pushes a copy of the whole DcState. The selected bitmap lives outside it and is not saved.
// Returns the new depth, starting at 1.
int SaveDC(HDC dc) {
  auto d = FindDc(dc);
  if (!d) return 0;
  d->saved.push_back(d->st);
  return static_cast<int>(d->saved.size());
}

// A negative level counts back from the newest save, -1 being the newest. Example: with 3 saves,
// level -2 gives target 2; state 2 is restored, and saves 2 and 3 are dropped. Targets outside
// 1..n fail.
BOOL RestoreDC(HDC dc, int level) {
  auto d = FindDc(dc);
  if (!d) return 0;
  const int n = static_cast<int>(d->saved.size());
  const int target = level < 0 ? n + level + 1 : level;
  if (target < 1 || target > n) return 0;
  d->st = d->saved[static_cast<size_t>(target - 1)];
  d->saved.resize(static_cast<size_t>(target - 1));
  return 1;
}

namespace {

// Runs f on the context and returns 1, or returns 0 without running it when the handle is not a
// context.
template <class F>
BOOL WithDc(HDC dc, F f) {
  auto d = FindDc(dc);
  if (!d) return 0;
  f(*d);
  return 1;
}

// which picks the origin through a pointer to member. The old value is reported first. relative
// adds the offsets; otherwise they replace the point.
BOOL SetOrigin(HDC dc, POINT DcState::*which, int x, int y, POINT* previous, bool relative) {
  return WithDc(dc, [&](DcObj& d) {
    POINT& p = d.st.*which;
    if (previous) *previous = p;
    p = relative ? POINT{p.x + x, p.y + y} : POINT{x, y};
  });
}

BOOL GetOrigin(HDC dc, POINT DcState::*which, POINT* out) {
  return WithDc(dc, [&](DcObj& d) {
    if (out) *out = d.st.*which;
  });
}

}  // namespace

BOOL SetViewportOrgEx(HDC dc, int x, int y, POINT* previous) {
  return SetOrigin(dc, &DcState::viewportOrg, x, y, previous, false);
}
BOOL OffsetViewportOrgEx(HDC dc, int dx, int dy, POINT* previous) {
  return SetOrigin(dc, &DcState::viewportOrg, dx, dy, previous, true);
}
BOOL GetViewportOrgEx(HDC dc, POINT* out) { return GetOrigin(dc, &DcState::viewportOrg, out); }
BOOL SetWindowOrgEx(HDC dc, int x, int y, POINT* previous) {
  return SetOrigin(dc, &DcState::windowOrg, x, y, previous, false);
}
BOOL OffsetWindowOrgEx(HDC dc, int dx, int dy, POINT* previous) {
  return SetOrigin(dc, &DcState::windowOrg, dx, dy, previous, true);
}
BOOL GetWindowOrgEx(HDC dc, POINT* out) { return GetOrigin(dc, &DcState::windowOrg, out); }
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
  return SetOrigin(dc, &DcState::brushOrg, x, y, previous, false);
}

BOOL LPtoDP(HDC dc, POINT* points, int count) {
  return WithDc(dc, [&](DcObj& d) {
    for (int i = 0; points && i < count; ++i) points[i] = d.ToDevice(points[i].x, points[i].y);
  });
}

// Undoes the viewportOrg - windowOrg offset that BeginCairo adds.
BOOL DPtoLP(HDC dc, POINT* points, int count) {
  return WithDc(dc, [&](DcObj& d) {
    for (int i = 0; points && i < count; ++i) {
      points[i].x += d.st.windowOrg.x - d.st.viewportOrg.x;
      points[i].y += d.st.windowOrg.y - d.st.viewportOrg.y;
    }
  });
}

// ---- clipping ----

int ExtSelectClipRgn(HDC dc, HRGN region, int mode) {
  // Combines the region with the context's own clip by mode. A null region is allowed only with
  // RGN_COPY, which removes the clip. Returns the complexity of the resulting effective clip, or
  // ERROR.
  auto d = FindDc(dc);
  if (!d || mode < RGN_AND || mode > RGN_COPY) return ERROR;
  const TRegion* r = RegionOf(region);
  if (r == nullptr) {
    if (mode != RGN_COPY) return ERROR;
    d->st.clip.reset();
  } else if (mode == RGN_COPY) {
    d->st.clip = *r;
  } else {
    // No clip region means everything may be drawn.
    static const TRegion kAll(RECT{-0x1000000, -0x1000000, 0x1000000, 0x1000000});
    d->st.clip = TRegion::Combine(d->st.clip ? *d->st.clip : kAll, *r, mode);
  }
  return d->EffectiveClip().Complexity();
}

int SelectClipRgn(HDC dc, HRGN region) { return ExtSelectClipRgn(dc, region, RGN_COPY); }

// The logical rectangle is converted to device coordinates before the AND; with no clip yet, it
// becomes the clip.
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto d = FindDc(dc);
  if (!d) return ERROR;
  const TRegion r(d->ToDevice(RECT{left, top, right, bottom}));
  d->st.clip = d->st.clip ? TRegion::Combine(*d->st.clip, r, RGN_AND) : r;
  return d->EffectiveClip().Complexity();
}

int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto d = FindDc(dc);
  if (!d) return ERROR;
  const TRegion r(d->ToDevice(RECT{left, top, right, bottom}));
  // With no clip set, the subtraction starts from the effective clip, since removing a rectangle
  // needs a finite base.
  const TRegion base = d->st.clip ? *d->st.clip : d->EffectiveClip();
  d->st.clip = TRegion::Combine(base, r, RGN_DIFF);
  return d->EffectiveClip().Complexity();
}

int OffsetClipRgn(HDC dc, int dx, int dy) {
  auto d = FindDc(dc);
  if (!d) return ERROR;
  // Moves only the context's own clip; the system clip and surface bounds stay.
  if (d->st.clip) d->st.clip->Offset(dx, dy);
  return d->EffectiveClip().Complexity();
}

// Returns -1 for a bad context or region. Returns 0 when the context has no clip, leaving the
// region unchanged. Returns 1 after copying the clip, in device coordinates, into the region.
int GetClipRgn(HDC dc, HRGN region) {
  auto d = FindDc(dc);
  auto r = GdiRegistry::Get<RegionObj>(region, OBJ_REGION);
  if (!d || !r) return -1;
  if (!d->st.clip) return 0;
  r->region = *d->st.clip;
  return 1;
}

int GetClipBox(HDC dc, RECT* box) {
  auto d = FindDc(dc);
  if (!d || box == nullptr) return ERROR;
  const TRegion clip = d->EffectiveClip();
  RECT b = clip.Box();
  // Reports the box in logical coordinates by undoing the viewport-window offset.
  const int dx = d->st.windowOrg.x - d->st.viewportOrg.x;
  const int dy = d->st.windowOrg.y - d->st.viewportOrg.y;
  *box = RECT{b.left + dx, b.top + dy, b.right + dx, b.bottom + dy};
  return clip.Complexity();
}

BOOL PtVisible(HDC dc, int x, int y) {
  auto d = FindDc(dc);
  if (!d) return 0;
  const POINT p = d->ToDevice(x, y);
  return d->EffectiveClip().Contains(p.x, p.y) ? 1 : 0;
}

BOOL RectVisible(HDC dc, const RECT* r) {
  auto d = FindDc(dc);
  if (!d || r == nullptr) return 0;
  return d->EffectiveClip().Intersects(d->ToDevice(*r)) ? 1 : 0;
}

// ---- attributes ----

#define DC_ATTRIBUTE(Setter, Getter, Type, field, failure)      \
  Type Setter(HDC dc, Type value) {                             \
    auto d = FindDc(dc);                                        \
    if (!d) return failure;                                     \
    const Type old = d->st.field;                               \
    d->st.field = value;                                        \
    return old;                                                 \
  }                                                             \
  Type Getter(HDC dc) {                                         \
    auto d = FindDc(dc);                                        \
    return d ? d->st.field : failure;                           \
  }

// Each expansion defines a setter that returns the previous value and a getter. Both return the
// failure value for a bad context.
DC_ATTRIBUTE(SetTextColor, GetTextColor, COLORREF, textColor, CLR_INVALID)
DC_ATTRIBUTE(SetBkColor, GetBkColor, COLORREF, bkColor, CLR_INVALID)
DC_ATTRIBUTE(SetBkMode, GetBkMode, int, bkMode, 0)
DC_ATTRIBUTE(SetROP2, GetROP2, int, rop2, 0)
#undef DC_ATTRIBUTE

int SetStretchBltMode(HDC dc, int mode) {
  auto d = FindDc(dc);
  if (!d) return 0;
  const int old = d->st.stretchMode;
  d->st.stretchMode = mode;
  return old;
}

int SetPolyFillMode(HDC dc, int mode) {
  auto d = FindDc(dc);
  // Only ALTERNATE and WINDING are accepted; the mode sets the fill rule Polygon uses.
  if (!d || (mode != ALTERNATE && mode != WINDING)) return 0;
  const int old = d->st.polyFillMode;
  d->st.polyFillMode = mode;
  return old;
}

// PDF pages report their own dpi and a printer technology. Every other context reports 96 dpi and
// 32 bits per pixel. Sizes in millimetres come from pixels: 1920 pixels at 96 dpi give lround(1920
// * 25.4 / 96) = 508.
int GetDeviceCaps(HDC dc, int index) {
  auto d = FindDc(dc);
  if (!d) return 0;
  const bool pdf = d->kind == DcObj::Kind::Pdf;
  const SIZE e = d->Extent();
  const int dpi = pdf ? d->dpi : 96;
  switch (index) {
    case TECHNOLOGY: return pdf ? DT_RASPRINTER : DT_RASDISPLAY;
    case HORZRES:
    case PHYSICALWIDTH: return e.cx;
    case VERTRES:
    case PHYSICALHEIGHT: return e.cy;
    case HORZSIZE: return static_cast<int>(std::lround(e.cx * 25.4 / dpi));
    case VERTSIZE: return static_cast<int>(std::lround(e.cy * 25.4 / dpi));
    case BITSPIXEL: return pdf ? 24 : 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case RASTERCAPS: return RC_BITBLT | RC_STRETCHBLT;
    case LOGPIXELSX:
    case LOGPIXELSY: return dpi;
    case SIZEPALETTE: return 0;
    case PHYSICALOFFSETX:
    case PHYSICALOFFSETY: return 0;
    default: return 0;
  }
}

// ---- pixel helpers ----

namespace {

// The brush's pattern value at device pixel (x, y) (working 0x00RRGGBB).
struct PatternSource {
  // none is set for a missing or null brush. Otherwise solid chooses between the single color and
  // the 8x8 cells.
  bool none = true;
  bool solid = true;
  uint32_t color = 0;
  std::array<uint32_t, 64> cells{};
  POINT org{};
  // The & 7 also wraps negative offsets: x = -1 with origin 0 picks column 7, keeping the tile
  // continuous across pixel 0.
  uint32_t At(Integer x, Integer y) const {
    if (solid) return color;
    return cells[static_cast<size_t>(((y - org.y) & 7) * 8 + ((x - org.x) & 7))];
  }
};

// Turns the brush into working pixels once per operation. A one-bit tile uses two colours. Black
// cells take the brush colour for hatch brushes, or the text colour for pattern brushes; white
// cells take the background colour. Colour tiles are converted cell by cell.
PatternSource PatternOf(const DcObj& dc, const BrushObj* b) {
  PatternSource p;
  if (b == nullptr || b->style == BS_NULL) return p;
  p.none = false;
  p.org = dc.st.brushOrg;
  if (b->style == BS_SOLID || !b->pattern) {
    p.color = ColorToPixel(ResolveColor(b->color));
    return p;
  }
  p.solid = false;
  const bool mono = b->pattern->IsMonochrome();
  const uint32_t fg = ColorToPixel(ResolveColor(b->style == BS_HATCHED ? b->color : dc.st.textColor));
  const uint32_t bg = ColorToPixel(ResolveColor(dc.st.bkColor));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const COLORREF c = b->pattern->GetPixel(x, y);
      p.cells[static_cast<size_t>(y * 8 + x)] = mono ? (c == 0 ? fg : bg) : ColorToPixel(c);
    }
  }
  return p;
}

// Calls f(x, y, pixel&) for each device pixel of r inside the clip.
template <class F>
void ForEachPixel(const PixelTarget& t, const TRegion& clip, const RECT& r, F f) {
  // Walks the clip intersected with r, rectangle by rectangle, so f never sees a pixel outside the
  // clip. Columns are shifted by ox into the row.
  for (const RECT& c : clip.Intersect(r).Rects()) {
    for (Integer y = c.top; y < c.bottom; ++y) {
      uint32_t* row = t.Row(y);
      for (Integer x = c.left; x < c.right; ++x) f(x, y, row[x + t.ox]);
    }
  }
}

// Turns a position and signed size into an ordered rectangle. Example: x = 10, w = -4 gives left
// 6, right 10.
RECT Normalized(int x, int y, int w, int h) {
  RECT r{x, y, x + w, y + h};
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  return r;
}

// Solid or pattern-less brushes set a plain colour. Others become a repeating 8x8 tile built from
// the cells the pixel paths use, with nearest filtering so cells stay sharp.
void SetBrushSource(cairo_t* cr, const DcObj& dc, const BrushObj& b) {
  if (b.style == BS_SOLID || !b.pattern) {
    SetCairoColor(cr, b.color);
    return;
  }
  const PatternSource ps = PatternOf(dc, &b);
  // On a window the tile carries full alpha of its own: with an unused
  // fourth byte, a compositing path that copies whole pixels would leave
  // holes in the window's image. Bitmaps keep their fourth byte as it was.
  const bool window = dc.kind == DcObj::Kind::Surface;
  const uint32_t alpha = window ? 0xFF000000u : 0;
  cairo_surface_t* s = cairo_image_surface_create(window ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, 8, 8);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < 8; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < 8; ++x) row[x] = ps.cells[static_cast<size_t>(y * 8 + x)] | alpha;
  }
  cairo_surface_mark_dirty(s);
  cairo_pattern_t* pat = cairo_pattern_create_for_surface(s);
  // The pattern holds its own reference to the tile, and cairo_set_source holds one to the
  // pattern, so both are released here.
  cairo_surface_destroy(s);
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pat, CAIRO_FILTER_NEAREST);
  cairo_matrix_t m;
  // The matrix maps logical user space to pattern space. Adding viewportOrg - windowOrg reaches
  // device coordinates, and subtracting brushOrg aligns the tile as PatternSource::At does, so
  // cairo fills and pixel blits stay in phase.
  cairo_matrix_init_translate(&m, dc.st.viewportOrg.x - dc.st.windowOrg.x - dc.st.brushOrg.x,
                              dc.st.viewportOrg.y - dc.st.windowOrg.y - dc.st.brushOrg.y);
  cairo_pattern_set_matrix(pat, &m);
  cairo_set_source(cr, pat);
  cairo_pattern_destroy(pat);
}

std::shared_ptr<BrushObj> BrushFromHandle(HBRUSH brush) {
  // Values 1 to 31 are read as a system colour index plus one. Example: 6 selects system brush 5.
  // Any other value must be a brush handle.
  if (brush >= 1 && brush <= 31) return GdiRegistry::Get<BrushObj>(GetSysColorBrush(static_cast<int>(brush - 1)), OBJ_BRUSH);
  return GdiRegistry::Get<BrushObj>(brush, OBJ_BRUSH);
}

// Fills a logical rectangle with a brush.
bool FillWithBrush(DcObj& dc, const RECT& r, const BrushObj* b) {
  // Reports success even when nothing is drawn: no brush, a null brush, an empty rectangle or no
  // cairo target.
  if (b == nullptr || b->style == BS_NULL || r.IsEmpty()) return true;
  cairo_t* cr = BeginCairo(dc);
  if (cr == nullptr) return true;
  SetBrushSource(cr, dc, *b);
  cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
  cairo_fill(cr);
  EndCairo(dc, cr);
  return true;
}

bool FillSolid(DcObj& dc, const RECT& r, COLORREF color) {
  BrushObj b;
  // The temporary brush has no pattern, so SetBrushSource takes its plain-colour path.
  b.color = color;
  return FillWithBrush(dc, r, &b);
}

// Dash lengths in pixels, alternating drawn and gap, starting with drawn. PS_DOT sums to 6 and the
// others to 24.
const std::vector<double>* DashesOf(int style) {
  static const std::vector<double> dash{18, 6}, dot{3, 3}, dashDot{9, 6, 3, 6},
      dashDotDot{9, 3, 3, 3, 3, 3};
  switch (style) {
    case PS_DASH: return &dash;
    case PS_DOT: return &dot;
    case PS_DASHDOT: return &dashDot;
    case PS_DASHDOTDOT: return &dashDotDot;
    default: return nullptr;
  }
}

bool PenVisible(const PenObj* p) { return p != nullptr && p->style != PS_NULL; }

// A one-pixel line by Bresenham, without its last point, with the pen style's
// dashes (gaps in the background colour when the mode is opaque). `phase`
// carries the dash position across the segments of one figure.
void ThinLine(DcObj& dc, const PixelTarget& t, const TRegion& clip, POINT a, POINT b, const PenObj& pen,
              int& phase) {
  const uint32_t fg = ColorToPixel(ResolveColor(pen.color));
  const uint32_t bg = ColorToPixel(ResolveColor(dc.st.bkColor));
  const bool opaque = dc.st.bkMode == OPAQUE;
  const std::vector<double>* dashes = DashesOf(pen.style);
  // The lengths are summed so phase can be reduced to a position within one repeat.
  int total = 0;
  if (dashes) {
    for (double v : *dashes) total += static_cast<int>(v);
  }
  const int rop2 = dc.st.rop2;
  // Decides whether each pixel falls on a dash (even index) or a gap (odd index), and advances
  // phase by one. Example: PS_DOT at phase 4 is past the first 3-pixel dash and inside the gap.
  // Gaps are skipped in transparent mode and painted in the background colour in opaque mode.
  auto plot = [&](Integer x, Integer y) {
    bool on = true;
    if (dashes) {
      int pos = phase % total;
      on = false;
      for (size_t i = 0; i < dashes->size(); ++i) {
        const int len = static_cast<int>((*dashes)[i]);
        if (pos < len) {
          on = (i % 2) == 0;
          break;
        }
        pos -= len;
      }
      ++phase;
    }
    if (!on && !opaque) return;
    // Pixels off the image or outside the clip are dropped but still advance the dash phase.
    if (x + t.ox < 0 || y + t.oy < 0 || x + t.ox >= t.width || y + t.oy >= t.height) return;
    if (!clip.Contains(x, y)) return;
    uint32_t& px = t.At(x, y);
    const uint32_t c = on ? fg : bg;
    // Only these binary modes have their own case. Any other value, R2_COPYPEN among them, writes
    // the colour. The alpha byte is reapplied each time.
    switch (rop2) {
      case R2_BLACK: px = t.alpha; break;
      case R2_WHITE: px = 0xFFFFFF | t.alpha; break;
      case R2_NOT: px = (~px & 0xFFFFFF) | t.alpha; break;
      case R2_XORPEN: px = ((px ^ c) & 0xFFFFFF) | t.alpha; break;
      case R2_NOP: break;
      default: px = c | t.alpha; break;
    }
  };
  // All-octant Bresenham with dy kept negative. The loop stops before plotting b, so joined
  // segments draw each shared vertex once.
  Integer x0 = a.x, y0 = a.y;
  const Integer x1 = b.x, y1 = b.y;
  const Integer dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const Integer sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  Integer err = dx + dy;
  while (x0 != x1 || y0 != y1) {
    plot(x0, y0);
    const Integer e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Strokes the current path `w` pixels wide with `pen`: thin pens dash, with
// the gaps in the background colour when the mode is opaque.
void StrokeWithPen(DcObj& dc, cairo_t* cr, const PenObj& pen, int w) {
  cairo_set_line_width(cr, w);
  // Thin dashed pens in opaque mode first stroke the whole path in the background colour, keeping
  // the path, then lay the dashes over it. Pens wider than one pixel are always solid.
  const std::vector<double>* dashes = w <= 1 ? DashesOf(pen.style) : nullptr;
  if (dashes && dc.st.bkMode == OPAQUE) {
    SetCairoColor(cr, dc.st.bkColor);
    cairo_stroke_preserve(cr);
  }
  if (dashes) cairo_set_dash(cr, dashes->data(), static_cast<int>(dashes->size()), 0);
  SetCairoColor(cr, pen.color);
  cairo_stroke(cr);
}

// Strokes a figure (logical points) with the pen; thin pens on pixel surfaces
// go pixel by pixel so lines are exact.
void StrokeFigure(DcObj& dc, const std::vector<POINT>& pts, bool closed) {
  const PenObj* pen = dc.st.pen.obj.get();
  if (!PenVisible(pen) || pts.size() < 2) return;
  // Thin pens draw pixel by pixel when the target has pixel access; PDF pages fall through to
  // cairo. phase runs across segments, so dashes continue round corners.
  if (pen->width <= 1) {
    auto t = BeginPixels(dc, true);
    if (t) {
      const TRegion clip = dc.EffectiveClip();
      int phase = 0;
      for (size_t i = 0; i + 1 < pts.size(); ++i) {
        ThinLine(dc, *t, clip, dc.ToDevice(pts[i].x, pts[i].y), dc.ToDevice(pts[i + 1].x, pts[i + 1].y),
                 *pen, phase);
      }
      // The closing segment ends at the first point, which was already drawn, so every vertex is
      // plotted once.
      if (closed) {
        ThinLine(dc, *t, clip, dc.ToDevice(pts.back().x, pts.back().y),
                 dc.ToDevice(pts.front().x, pts.front().y), *pen, phase);
      }
      EndPixels(dc);
      return;
    }
  }
  cairo_t* cr = BeginCairo(dc);
  if (cr == nullptr) return;
  const int w = std::max(1, pen->width);
  // Odd widths are centred on pixel centres so the stroke covers whole pixels. Example: width 1 at
  // x = 3 is centred at 3.5 and covers 3 to 4.
  const double off = (w % 2) ? 0.5 : 0.0;
  cairo_move_to(cr, pts[0].x + off, pts[0].y + off);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].x + off, pts[i].y + off);
  if (closed) cairo_close_path(cr);
  cairo_set_line_cap(cr, w > 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, w > 1 ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  StrokeWithPen(dc, cr, *pen, w);
  EndCairo(dc, cr);
}

// Fills a path built by `path` (logical coordinates) with the current brush.
template <class P>
void FillPath(DcObj& dc, P path, cairo_fill_rule_t rule = CAIRO_FILL_RULE_EVEN_ODD) {
  // The callback builds the figure in logical coordinates after BeginCairo has set clip and
  // transform. The fill rule defaults to even-odd.
  const BrushObj* b = dc.st.brush.obj.get();
  if (b == nullptr || b->style == BS_NULL) return;
  cairo_t* cr = BeginCairo(dc);
  if (cr == nullptr) return;
  path(cr);
  cairo_set_fill_rule(cr, rule);
  SetBrushSource(cr, dc, *b);
  cairo_fill(cr);
  EndCairo(dc, cr);
}

template <class P>
void StrokePath(DcObj& dc, P path) {
  // The callback receives the half-pixel offset for odd widths, so the outline sits on pixel
  // centres.
  const PenObj* pen = dc.st.pen.obj.get();
  if (!PenVisible(pen)) return;
  cairo_t* cr = BeginCairo(dc);
  if (cr == nullptr) return;
  const int w = std::max(1, pen->width);
  path(cr, (w % 2) ? 0.5 : 0.0);
  StrokeWithPen(dc, cr, *pen, w);
  EndCairo(dc, cr);
}

// Draws a unit circle under a scale, inside save/restore, so the later stroke width is not scaled
// with it. Empty or inverted bounds add no path.
void EllipsePath(cairo_t* cr, double l, double t, double r, double b) {
  const double w = r - l, h = b - t;
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, l + w / 2, t + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

void RoundRectPath(cairo_t* cr, double l, double t, double r, double b, double ew, double eh) {
  // Corner radii are half the given size, capped at half the rectangle; a zero radius gives a
  // plain rectangle. The quarter arcs run clockwise from the top-right, and cairo_arc joins each
  // to the last with a straight edge.
  const double rx = std::min(ew / 2, (r - l) / 2), ry = std::min(eh / 2, (b - t) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, l, t, r - l, b - t);
    return;
  }
  auto corner = [&](double cx, double cy, double a0) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(r - rx, t + ry, -M_PI / 2);
  corner(r - rx, b - ry, 0);
  corner(l + rx, b - ry, M_PI / 2);
  corner(l + rx, t + ry, M_PI);
  cairo_close_path(cr);
}

}  // namespace

// ---- shapes ----

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  return WithDc(dc, [&](DcObj& d) {
    if (previous) *previous = d.st.current;
    d.st.current = POINT{x, y};
  });
}

BOOL GetCurrentPositionEx(HDC dc, POINT* out) {
  return WithDc(dc, [&](DcObj& d) {
    if (out) *out = d.st.current;
  });
}

// Draws from the current position to (x, y), then makes (x, y) current. Thin pens on pixel targets
// leave out the end pixel.
BOOL LineTo(HDC dc, int x, int y) {
  return WithDc(dc, [&](DcObj& d) {
    StrokeFigure(d, {d.st.current, POINT{x, y}}, false);
    d.st.current = POINT{x, y};
  });
}

BOOL Polyline(HDC dc, const POINT* points, int count) {
  // A null array or fewer than two points fails before the context is looked up. The current
  // position is neither used nor changed.
  if (points == nullptr || count < 2) return 0;
  return WithDc(dc, [&](DcObj& d) { StrokeFigure(d, std::vector<POINT>(points, points + count), false); });
}

// Fills using the context's fill mode, then outlines the closed figure with the pen. The fill's
// vertices are offset to pixel centres.
BOOL Polygon(HDC dc, const POINT* points, int count) {
  if (points == nullptr || count < 2) return 0;
  return WithDc(dc, [&](DcObj& d) {
    std::vector<POINT> pts(points, points + count);
    FillPath(
        d,
        [&](cairo_t* cr) {
          cairo_move_to(cr, pts[0].x + 0.5, pts[0].y + 0.5);
          for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].x + 0.5, pts[i].y + 0.5);
          cairo_close_path(cr);
        },
        d.st.polyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    StrokeFigure(d, pts, true);
  });
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  return WithDc(dc, [&](DcObj& d) {
    RECT r = Normalized(left, top, right - left, bottom - top);
    const PenObj* pen = d.st.pen.obj.get();
    // The inside covers one pixel less at right and bottom; a pen then draws
    // the outline over its edge pixels.
    FillWithBrush(d, RECT{r.left, r.top, r.right - 1, r.bottom - 1}, d.st.brush.obj.get());
    if (!PenVisible(pen) || r.Width() < 1 || r.Height() < 1) return;
    // Thin pens trace the corners of the inclusive rectangle pixel by pixel. Wider pens stroke it
    // through cairo with the half-pixel offset.
    if (pen->width <= 1) {
      StrokeFigure(d, {POINT{r.left, r.top}, POINT{r.right - 1, r.top}, POINT{r.right - 1, r.bottom - 1},
                       POINT{r.left, r.bottom - 1}},
                   true);
      return;
    }
    StrokePath(d, [&](cairo_t* cr, double off) {
      cairo_rectangle(cr, r.left + off, r.top + off, r.Width() - 1, r.Height() - 1);
    });
  });
}

// Fills, then strokes, a rectangle with elliptical corners of the given width and height. Both
// stop one pixel short at the right and bottom, as Rectangle does.
BOOL RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height) {
  return WithDc(dc, [&](DcObj& d) {
    const RECT r = Normalized(left, top, right - left, bottom - top);
    FillPath(d, [&](cairo_t* cr) {
      RoundRectPath(cr, r.left, r.top, r.right - 1, r.bottom - 1, width, height);
    });
    StrokePath(d, [&](cairo_t* cr, double off) {
      RoundRectPath(cr, r.left + off, r.top + off, r.right - 1 + off, r.bottom - 1 + off, width, height);
    });
  });
}

// The fill uses the full bounds. The outline runs one pixel inside the right and bottom edges,
// shifted by the pen's half-pixel offset.
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  return WithDc(dc, [&](DcObj& d) {
    const RECT r = Normalized(left, top, right - left, bottom - top);
    FillPath(d, [&](cairo_t* cr) { EllipsePath(cr, r.left, r.top, r.right, r.bottom); });
    StrokePath(d, [&](cairo_t* cr, double off) {
      EllipsePath(cr, r.left + off, r.top + off, r.right - 1 + off, r.bottom - 1 + off);
    });
  });
}

// The brush may be a handle or a system colour number plus one. The rectangle is filled as given,
// with no edge adjustment.
int FillRect(HDC dc, const RECT* r, HBRUSH brush) {
  auto d = FindDc(dc);
  auto b = BrushFromHandle(brush);
  if (!d || !b || r == nullptr) return 0;
  FillWithBrush(*d, *r, b.get());
  return 1;
}

// Draws four one-pixel strips just inside the rectangle's edges; the corners are painted twice.
int FrameRect(HDC dc, const RECT* r, HBRUSH brush) {
  auto d = FindDc(dc);
  auto b = BrushFromHandle(brush);
  if (!d || !b || r == nullptr) return 0;
  if (r->IsEmpty()) return 1;
  FillWithBrush(*d, RECT{r->left, r->top, r->right, r->top + 1}, b.get());
  FillWithBrush(*d, RECT{r->left, r->bottom - 1, r->right, r->bottom}, b.get());
  FillWithBrush(*d, RECT{r->left, r->top, r->left + 1, r->bottom}, b.get());
  FillWithBrush(*d, RECT{r->right - 1, r->top, r->right, r->bottom}, b.get());
  return 1;
}

BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush) {
  auto d = FindDc(dc);
  auto b = BrushFromHandle(brush);
  const TRegion* rgn = RegionOf(region);
  if (!d || !b || rgn == nullptr) return 0;
  // Regions are in device coordinates; draw them through a logical offset.
  const Integer dx = d->st.windowOrg.x - d->st.viewportOrg.x;
  const Integer dy = d->st.windowOrg.y - d->st.viewportOrg.y;
  // Each rectangle of the region is filled separately.
  for (const RECT& r : rgn->Rects()) {
    FillWithBrush(*d, RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}, b.get());
  }
  return 1;
}

namespace {

// f(x, y, pixel&, alpha) for each device pixel of the logical rectangle.
template <class F>
BOOL PixelOp(HDC dc, const RECT& logical, F f) {
  // Runs f on every device pixel of the logical rectangle inside the clip. Targets without pixel
  // access, such as PDF pages, get nothing drawn but still report success.
  auto d = FindDc(dc);
  if (!d) return 0;
  auto t = BeginPixels(*d, true);
  if (!t) return 1;
  const RECT r = d->ToDevice(logical);
  const uint32_t alpha = t->alpha;
  ForEachPixel(*t, d->EffectiveClip(), r,
               [&](Integer x, Integer y, uint32_t& px) { f(x, y, px, alpha); });
  EndPixels(*d);
  return 1;
}

}  // namespace

BOOL InvertRect(HDC dc, const RECT* r) {
  if (r == nullptr) return 0;
  return PixelOp(dc, *r, [](Integer, Integer, uint32_t& px, uint32_t alpha) {
    // Inverts the colour bits and keeps the target's alpha.
    px = (~px & 0xFFFFFF) | alpha;
  });
}

// Inverts every other border pixel, chosen by the parity of x + y in device coordinates, so a
// second call restores the original. Interior pixels are visited but left alone.
BOOL DrawFocusRect(HDC dc, const RECT* r) {
  if (r == nullptr) return 0;
  auto d = FindDc(dc);
  if (!d) return 0;
  const RECT dr = d->ToDevice(*r);
  if (dr.IsEmpty()) return 1;
  return PixelOp(dc, *r, [&](Integer x, Integer y, uint32_t& px, uint32_t alpha) {
    const bool edge = x == dr.left || x == dr.right - 1 || y == dr.top || y == dr.bottom - 1;
    if (edge && ((x + y) & 1) == 0) px = (~px & 0xFFFFFF) | alpha;
  });
}

COLORREF GetPixel(HDC dc, int x, int y) {
  auto d = FindDc(dc);
  if (!d) return CLR_INVALID;
  const POINT p = d->ToDevice(x, y);
  // Points outside the effective clip give CLR_INVALID. PDF pages give it too, having no pixels.
  if (!d->EffectiveClip().Contains(p.x, p.y)) return CLR_INVALID;
  // Single pixels of bitmaps go through the native lines, so that mixing
  // reads and writes costs no whole-image conversion.
  if (d->kind == DcObj::Kind::Memory) return d->bitmap.obj ? d->bitmap.obj->dib->GetPixel(p.x, p.y) : CLR_INVALID;
  auto t = BeginPixels(*d, false);
  if (!t) return CLR_INVALID;
  const COLORREF c = PixelToColor(t->At(p.x, p.y) & 0xFFFFFF);
  EndPixels(*d);
  return c;
}

// For bitmaps, the value actually stored is read back and returned, so a one-bit bitmap reports
// the colour it kept. When pixel access fails, as on PDF pages, it falls back to a one-pixel cairo
// fill.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
  auto d = FindDc(dc);
  if (!d) return CLR_INVALID;
  const POINT p = d->ToDevice(x, y);
  if (!d->EffectiveClip().Contains(p.x, p.y)) return CLR_INVALID;
  const COLORREF c = ResolveColor(color);
  if (d->kind == DcObj::Kind::Memory) {
    if (!d->bitmap.obj) return CLR_INVALID;
    d->bitmap.obj->dib->SetPixel(p.x, p.y, c);
    return d->bitmap.obj->dib->GetPixel(p.x, p.y);
  }
  auto t = BeginPixels(*d, true);
  if (!t) {
    FillSolid(*d, RECT{x, y, x + 1, y + 1}, c);
    return c;
  }
  t->At(p.x, p.y) = ColorToPixel(c) | t->alpha;
  EndPixels(*d);
  return c;
}

// Draws up to two nested one-pixel borders, outer first, each shrinking r on the sides named in
// flags. It then optionally fills the rest and writes the shrunk rectangle back. Example: {0, 0,
// 10, 10} with all four sides and both borders ends as {2, 2, 8, 8}.
BOOL DrawEdge(HDC dc, RECT* rect, UINT edge, UINT flags) {
  auto d = FindDc(dc);
  if (!d || rect == nullptr) return 0;
  RECT r = *rect;
  const UINT outer = edge & BDR_OUTER;
  const UINT inner = edge & BDR_INNER;
  auto layer = [&](COLORREF topLeft, COLORREF bottomRight) {
    if (r.IsEmpty()) return;
    // Left and top strips stop one pixel short of the bottom and right, so those corners take the
    // bottom-right colour.
    if (flags & BF_LEFT) FillSolid(*d, RECT{r.left, r.top, r.left + 1, r.bottom - 1}, topLeft);
    if (flags & BF_TOP) FillSolid(*d, RECT{r.left, r.top, r.right - 1, r.top + 1}, topLeft);
    if (flags & BF_RIGHT) FillSolid(*d, RECT{r.right - 1, r.top, r.right, r.bottom}, bottomRight);
    if (flags & BF_BOTTOM) FillSolid(*d, RECT{r.left, r.bottom - 1, r.right, r.bottom}, bottomRight);
    if (flags & BF_LEFT) ++r.left;
    if (flags & BF_TOP) ++r.top;
    if (flags & BF_RIGHT) --r.right;
    if (flags & BF_BOTTOM) --r.bottom;
  };
  const COLORREF light = GetSysColor(COLOR_3DLIGHT), hilight = GetSysColor(COLOR_BTNHIGHLIGHT),
                 shadow = GetSysColor(COLOR_BTNSHADOW), dark = GetSysColor(COLOR_3DDKSHADOW);
  // Mono and flat borders use fixed colours. Otherwise raised and sunken pick light and dark
  // pairs, and BF_SOFT swaps the outer and inner highlights.
  if (flags & BF_MONO) {
    if (outer) layer(GetSysColor(COLOR_WINDOWFRAME), GetSysColor(COLOR_WINDOWFRAME));
    if (inner) layer(GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW));
  } else if (flags & BF_FLAT) {
    if (outer) layer(shadow, shadow);
    if (inner) layer(GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE));
  } else {
    if (outer & BDR_RAISEDOUTER) layer(flags & BF_SOFT ? hilight : light, dark);
    else if (outer & BDR_SUNKENOUTER) layer(shadow, hilight);
    if (inner & BDR_RAISEDINNER) layer(flags & BF_SOFT ? light : hilight, shadow);
    else if (inner & BDR_SUNKENINNER) layer(dark, light);
  }
  if (flags & BF_MIDDLE) FillSolid(*d, r, GetSysColor(flags & BF_MONO ? COLOR_WINDOW : COLOR_BTNFACE));
  if (flags & BF_ADJUST) *rect = r;
  return 1;
}

// ---- raster operations ----

namespace {

// Arguments of one blit, in logical units. On an axis where the destination and source sizes
// differ in sign, the image is mirrored. rop holds the raster code in bits 16 to 23 and, for
// masked blits, the background code in bits 24 to 31.
struct BltArgs {
  int x, y, w, h;
  int sx, sy, sw, sh;
  DWORD rop;
  const TDib* mask = nullptr;
  int maskX = 0, maskY = 0;
  bool transparent = false;
  uint32_t transparentColor = 0;
};

// Paints a source image onto a PDF page (no pixel access there): the copy
// operations only.
void BltToPdf(DcObj& dst, DcObj* src, const BltArgs& a, Byte code) {
  // Without a source it can paint only black, white or the brush; anything else draws nothing.
  // With a source, the rectangle is copied into a temporary image and scaled onto the page. Code
  // 0x33 inverts it; every other code copies it plainly.
  cairo_t* cr = BeginCairo(dst);
  if (cr == nullptr) return;
  const RECT r = Normalized(a.x, a.y, a.w, a.h);
  if (src == nullptr || !RopUsesSource(code)) {
    if (code == 0x00) SetCairoColor(cr, 0);
    else if (code == 0xFF) SetCairoColor(cr, RGB(255, 255, 255));
    else if (dst.st.brush.obj && dst.st.brush.obj->style != BS_NULL) SetBrushSource(cr, dst, *dst.st.brush.obj);
    else {
      EndCairo(dst, cr);
      return;
    }
    cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
    cairo_fill(cr);
    EndCairo(dst, cr);
    return;
  }
  auto t = BeginPixels(*src, false);
  if (!t || a.sw == 0 || a.sh == 0) {
    EndCairo(dst, cr);
    return;
  }
  const RECT sr = Normalized(a.sx, a.sy, a.sw, a.sh);
  const POINT so = src->ToDevice(sr.left, sr.top);
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, sr.Width(), sr.Height());
  cairo_surface_flush(img);
  unsigned char* data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  const bool invert = code == 0x33;
  const uint32_t fg = ColorToPixel(ResolveColor(dst.st.textColor));
  const uint32_t bg = ColorToPixel(ResolveColor(dst.st.bkColor));
  for (int y = 0; y < sr.Height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < sr.Width(); ++x) {
      const int px = so.x + x, py = so.y + y;
      // Source pixels outside the source image read as white. One-bit pixels take the
      // destination's text colour for 0 and its background colour otherwise.
      uint32_t v = 0xFFFFFF;
      if (px + t->ox >= 0 && py + t->oy >= 0 && px + t->ox < t->width && py + t->oy < t->height) {
        v = t->At(px, py) & 0xFFFFFF;
        if (t->mono) v = v == 0 ? fg : bg;
      }
      row[x] = invert ? (~v & 0xFFFFFF) : v;
    }
  }
  EndPixels(*src);
  cairo_surface_mark_dirty(img);
  // The image is in source orientation; scale it onto the destination
  // rectangle, mirrored where the signs of the sizes differ.
  const double sx = static_cast<double>(r.Width()) / sr.Width();
  const double sy = static_cast<double>(r.Height()) / sr.Height();
  cairo_save(cr);
  cairo_translate(cr, r.left, r.top);
  // Mirroring is applied about the destination rectangle before scaling.
  if ((a.w < 0) != (a.sw < 0)) {
    cairo_translate(cr, r.Width(), 0);
    cairo_scale(cr, -1, 1);
  }
  if ((a.h < 0) != (a.sh < 0)) {
    cairo_translate(cr, 0, r.Height());
    cairo_scale(cr, 1, -1);
  }
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, sr.Width(), sr.Height());
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(img);
  EndCairo(dst, cr);
}

// Whether two pixel images lie in overlapping memory (one bitmap, or two
// window contexts on one surface).
bool SharesPixels(const PixelTarget& a, const PixelTarget& b) {
  // Treats each image as the address range from its lowest row to its highest row plus one row of
  // width, and reports whether the two ranges intersect. The negative stride of bitmaps puts the
  // last row at the lower address, hence the min and max.
  auto span = [](const PixelTarget& t) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(t.row0);
    const uintptr_t last = reinterpret_cast<uintptr_t>(t.row0 + t.stride * (t.height - 1));
    return std::pair<uintptr_t, uintptr_t>{std::min(first, last),
                                           std::max(first, last) + static_cast<uintptr_t>(t.width) * sizeof(uint32_t)};
  };
  const auto [a0, a1] = span(a);
  const auto [b0, b1] = span(b);
  return a0 < b1 && b0 < a1;
}

// The engine behind every blit. It looks up the source context only when the codes or transparency
// need it, and sends PDF targets to BltToPdf. Plain same-size colour copies take a row-copy path.
// Otherwise it samples the source, then applies the code per pixel to pattern, source and
// destination. Zero destination sizes succeed without drawing.
BOOL Blt(HDC dest, HDC src, const BltArgs& a) {
  auto dd = FindDc(dest);
  if (!dd) return 0;
  const Byte code = static_cast<Byte>((a.rop >> 16) & 0xFF);
  const Byte backCode = static_cast<Byte>((a.rop >> 24) & 0xFF);
  const bool needS = RopUsesSource(code) || (a.mask && RopUsesSource(backCode)) || a.transparent;
  std::shared_ptr<DcObj> sd;
  if (needS) {
    sd = FindDc(src);
    if (!sd) return 0;
  }
  if (a.w == 0 || a.h == 0) return 1;
  if (dd->kind == DcObj::Kind::Pdf) {
    BltToPdf(*dd, sd.get(), a, code);
    return 1;
  }
  const Integer dw = std::abs(a.w), dh = std::abs(a.h);
  const RECT dl = Normalized(a.x, a.y, a.w, a.h);
  const POINT dorg = dd->ToDevice(dl.left, dl.top);

  // A plain same-size copy between colour images (double-buffered painting,
  // frames of a transition, scrolling) moves row runs instead of going
  // through the raster-operation loop.
  if (code == 0xCC && !a.mask && !a.transparent && a.w > 0 && a.h > 0 && a.w == a.sw && a.h == a.sh && sd) {
    auto st = BeginPixels(*sd, false);
    if (st && !st->mono && !dd->IsMonochrome()) {
      if (auto t = BeginPixels(*dd, true)) {
        const POINT sorg = sd->ToDevice(a.sx, a.sy);
        // Source x = target x + shift, in device columns.
        const Integer shift = sorg.x - dorg.x;
        // Within one image (or two window contexts on one surface) the
        // source may overlap the target: take it aside first, so every
        // pixel is read before any is written, as the general path does.
        std::vector<uint32_t> block;
        // The block is indexed by target offset in rows of dw pixels. Columns outside the source
        // stay 0 and are never read, because x0 and x1 below exclude them.
        if (SharesPixels(*st, *t)) {
          block.assign(static_cast<size_t>(dw) * dh, 0);
          const Integer sx0 = std::max<Integer>(sorg.x, -st->ox);
          const Integer sx1 = std::min<Integer>(sorg.x + dw, st->width - st->ox);
          for (Integer j = 0; j < dh && sx0 < sx1; ++j) {
            const Integer sy = sorg.y + j;
            if (sy + st->oy < 0 || sy + st->oy >= st->height) continue;
            std::memcpy(&block[static_cast<size_t>(j) * dw + (sx0 - sorg.x)], &st->At(sx0, sy),
                        static_cast<size_t>(sx1 - sx0) * sizeof(uint32_t));
          }
        }
        const RECT dr{dorg.x, dorg.y, dorg.x + dw, dorg.y + dh};
        for (const RECT& c : dd->EffectiveClip().Intersect(dr).Rects()) {
          // Source columns outside the source image leave the target as it is.
          const Integer x0 = std::max<Integer>(c.left, -st->ox - shift);
          const Integer x1 = std::min<Integer>(c.right, st->width - st->ox - shift);
          for (Integer y = c.top; y < c.bottom && x0 < x1; ++y) {
            const Integer sy = sorg.y + (y - dorg.y);
            if (sy + st->oy < 0 || sy + st->oy >= st->height) continue;
            uint32_t* drow = &t->At(x0, y);
            const uint32_t* srow =
                block.empty() ? &st->At(x0 + shift, sy) : &block[static_cast<size_t>(y - dorg.y) * dw + (x0 - dorg.x)];
            // The source's alpha byte is replaced by the target's.
            for (Integer x = 0; x < x1 - x0; ++x) drow[x] = (srow[x] & 0xFFFFFFu) | t->alpha;
          }
        }
        EndPixels(*dd);
      }
      EndPixels(*sd);
      return 1;
    }
    // The fast path was declined after the source was opened, so it is closed before the general
    // path reopens it.
    if (st) EndPixels(*sd);
  }

  // Source pixels, converted to the destination's colours, read before any
  // writing so that overlapping copies within one surface are right.
  std::vector<uint32_t> srcPx;
  // srcOk marks which target cells have a usable source pixel. Cells outside the source, or of the
  // transparent colour, stay 0 and leave the target untouched.
  std::vector<Byte> srcOk;
  if (needS) {
    if (a.sw == 0 || a.sh == 0) return 1;
    auto st = BeginPixels(*sd, false);
    if (!st) return 1;
    const Integer sw = std::abs(a.sw), sh = std::abs(a.sh);
    const RECT sl = Normalized(a.sx, a.sy, a.sw, a.sh);
    const POINT sorg = sd->ToDevice(sl.left, sl.top);
    const bool flipX = (a.w < 0) != (a.sw < 0);
    const bool flipY = (a.h < 0) != (a.sh < 0);
    const bool dstMono = dd->IsMonochrome();
    const uint32_t fg = ColorToPixel(ResolveColor(dd->st.textColor));
    const uint32_t bg = ColorToPixel(ResolveColor(dd->st.bkColor));
    const uint32_t srcBk = ColorToPixel(ResolveColor(sd->st.bkColor));
    srcPx.assign(static_cast<size_t>(dw) * dh, 0);
    srcOk.assign(static_cast<size_t>(dw) * dh, 0);
    for (Integer j = 0; j < dh; ++j) {
      // Nearest sampling at pixel centres: target row j maps to source row floor((2j + 1) * sh /
      // (2 * dh)). Example: dh = 4 and sh = 2 give rows 0, 0, 1, 1. The 64-bit products keep large
      // sizes from overflowing.
      Integer sy = static_cast<Integer>((2 * static_cast<int64_t>(j) + 1) * sh / (2 * static_cast<int64_t>(dh)));
      if (flipY) sy = sh - 1 - sy;
      const Integer py = sorg.y + sy;
      if (py + st->oy < 0 || py + st->oy >= st->height) continue;
      for (Integer i = 0; i < dw; ++i) {
        Integer sx = static_cast<Integer>((2 * static_cast<int64_t>(i) + 1) * sw / (2 * static_cast<int64_t>(dw)));
        if (flipX) sx = sw - 1 - sx;
        const Integer px = sorg.x + sx;
        if (px + st->ox < 0 || px + st->ox >= st->width) continue;
        uint32_t v = st->At(px, py) & 0xFFFFFF;
        const size_t k = static_cast<size_t>(j) * dw + i;
        // The raw source pixel is compared with the transparent colour before any one-bit mapping.
        if (a.transparent && v == a.transparentColor) continue;
        // One-bit to colour: 0 becomes the target's text colour, anything else its background
        // colour. Colour to one-bit: pixels equal to the source context's background colour become
        // white, all others black.
        if (st->mono && !dstMono) {
          v = v == 0 ? fg : bg;
        } else if (!st->mono && dstMono) {
          v = v == srcBk ? 0xFFFFFF : 0;
        }
        srcPx[k] = v;
        srcOk[k] = 1;
      }
    }
    EndPixels(*sd);
  }
  auto t = BeginPixels(*dd, true);
  if (!t) return 1;
  const PatternSource pat = PatternOf(*dd, dd->st.brush.obj.get());
  const bool needP = RopUsesPattern(code) || (a.mask && RopUsesPattern(backCode));
  // A code that needs a brush paints nothing when the brush is null and no source is involved.
  if (needP && pat.none && !needS) {
    EndPixels(*dd);
    return 1;
  }
  const RECT dr{dorg.x, dorg.y, dorg.x + dw, dorg.y + dh};
  ForEachPixel(*t, dd->EffectiveClip(), dr, [&](Integer x, Integer y, uint32_t& px) {
    // k indexes the sampled source by offset within the target rectangle, matching the layout
    // built above.
    const size_t k = static_cast<size_t>(y - dorg.y) * dw + (x - dorg.x);
    if (needS && !srcOk[k]) return;
    Byte c = code;
    // Each mask pixel picks the code: nonzero selects the foreground code; zero, or a position
    // outside the mask, selects the background code.
    if (a.mask) {
      const Integer mx = a.maskX + (x - dorg.x), my = a.maskY + (y - dorg.y);
      const bool fore = mx >= 0 && my >= 0 && mx < a.mask->Width() && my < a.mask->Height() &&
                        a.mask->GetRawPixel(mx, my) != 0;
      if (!fore) c = backCode;
    }
    const uint32_t p = needP ? pat.At(x, y) : 0;
    px = (ApplyRop3(c, p, needS ? srcPx[k] : 0, px & 0xFFFFFF) & 0xFFFFFF) | t->alpha;
  });
  EndPixels(*dd);
  return 1;
}

}  // namespace

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  BltArgs a{x, y, width, height, 0, 0, width, height, rop};
  const Byte code = static_cast<Byte>((rop >> 16) & 0xFF);
  // Only codes that ignore the source are accepted, so no source context is looked up.
  if (RopUsesSource(code)) return 0;
  return Blt(dc, 0, a);
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
  // The high byte of rop is cleared, so only the raster code counts. The source size equals the
  // destination size, so nothing is scaled.
  BltArgs a{x, y, width, height, srcX, srcY, width, height, rop & 0x00FFFFFF};
  return Blt(dest, src, a);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                int srcWidth, int srcHeight, DWORD rop) {
  BltArgs a{x, y, width, height, srcX, srcY, srcWidth, srcHeight, rop & 0x00FFFFFF};
  return Blt(dest, src, a);
}

BOOL TransparentBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                    int srcWidth, int srcHeight, UINT transparent) {
  // Negative sizes, and so mirroring, are refused. Pixels equal to the transparent colour,
  // resolved to working form, leave the target as it is; all others are copied with scaling.
  if (width < 0 || height < 0 || srcWidth < 0 || srcHeight < 0) return 0;
  BltArgs a{x, y, width, height, srcX, srcY, srcWidth, srcHeight, SRCCOPY};
  a.transparent = true;
  a.transparentColor = ColorToPixel(ResolveColor(transparent));
  return Blt(dest, src, a);
}

BOOL MaskBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY,
             HBITMAP mask, int maskX, int maskY, DWORD rop) {
  BltArgs a{x, y, width, height, srcX, srcY, width, height, rop};
  // With no mask this behaves as BitBlt. A mask must be a one-bit bitmap. The full rop is kept, so
  // its high byte serves as the code where the mask is 0.
  if (mask == 0) {
    a.rop &= 0x00FFFFFF;
    return Blt(dest, src, a);
  }
  const TDib* m = BitmapDib(mask);
  if (m == nullptr || m->BitsPerPixel() != 1) return 0;
  a.mask = m;
  a.maskX = maskX;
  a.maskY = maskY;
  return Blt(dest, src, a);
}
