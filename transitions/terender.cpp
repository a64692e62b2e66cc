/*
 * Builds images of window areas by having each window paint itself into a bitmap, with the
 * painting method chosen per control class from a registry. Registrations go newest first, and
 * lookups take the first entry matching by name or by inheritance. The built-in classes are
 * registered on first use, so they always sit behind any later registration. TEPaintTree paints a
 * window's client part, then its visible children recursively with offset origins and narrowed
 * clipping, then its frame. The capture and solid-image functions wrap this, or a copy of the
 * top-level backing image, in new 32-bit bitmaps converted to the requested format.
 */
#include "transitions/terender.h"

#include <algorithm>
#include <cstring>

#include "platform/gui/stdctrls.h"
#include "platform/ws/paint.h"

namespace {

// Newest registration first. Invariant: no two entries share a name (case
// ignored).
std::vector<TTERegControl>& Entries() {
  // A function-local static, so the list exists before any registration call regardless of
  // initialisation order.
  static std::vector<TTERegControl> entries;
  return entries;
}

void AddEntry(TTERegControl e) {
  auto& list = Entries();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const TTERegControl& x) { return SameText(x.ClassName, e.ClassName); });
  if (it != list.end()) {
    *it = std::move(e);
    return;
  }
  list.insert(list.begin(), std::move(e));
}

// The classes our class library has; other component sets' classes and
// embedded-object and rich-edit controls have no counterpart here. Without themes the "themed"
// frame mode is plain printing.
void EnsureDefaults() {
  static bool done = false;
  if (done) return;
  // The flag is set before registering, because each registration below calls EnsureDefaults again
  // and must return at once. Entries insert at the front, so TControl, which matches every control
  // by inheritance, ends up last as the fallback.
  done = true;
  TERegisterControlClass<TControl>("TControl", tencPrint, tecErasePaint);
  TERegisterControlClass<TWinControl>("TWinControl", tencPrint, tecErasePaint);
  TERegisterControlClass<TCustomListBox>("TCustomListBox", tencPrint, tecPrint);
  TERegisterControlClass<TCustomEdit>("TCustomEdit", tencPrint, tecPrint);
  TERegisterControlClass<TCustomComboBox>("TCustomComboBox", tencPrint, tecPrint);
}

bool IsVisibleStyle(HWND h) { return (GetWindowLongPtr(h, GWL_STYLE) & WS_VISIBLE) != 0; }

// The client area's offset inside the window rectangle.
POINT ClientOffset(HWND h) {
  RECT wr;
  GetWindowRect(h, &wr);
  POINT p{0, 0};
  ClientToScreen(h, &p);
  // Example: client origin on screen (104, 124) and window top-left (100, 100) give the offset (4,
  // 24).
  return POINT{p.x - wr.left, p.y - wr.top};
}

// Our window system prints no frames through WM_PRINT, so every frame mode
// but a registered routine draws the frame the way the window system does.
void DrawFrame(HWND h, HDC dc, const RECT& whole) {
  LONG_PTR style = GetWindowLongPtr(h, GWL_STYLE);
  LONG_PTR ex = GetWindowLongPtr(h, GWL_EXSTYLE);
  RECT r = whole;
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  // The whole window rectangle is filled. TEPaintTree excludes the client area from the clip, so
  // only the frame band is actually drawn.
  FillRect(dc, &r, face);
  if (style & WS_BORDER) {
    HBRUSH dark = CreateSolidBrush(GetSysColor(COLOR_WINDOWFRAME));
    FrameRect(dc, &r, dark);
    DeleteObject(dark);
    // The sunken edge is drawn inside the one-pixel border, when there is one.
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  if (ex & WS_EX_CLIENTEDGE) DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT);
}

void PaintClient(HWND h, HDC dc, POINT origin, TTEClientMode mode, const TTERegControl* entry) {
  if (mode == tecRoutine && entry && entry->ClientRoutine) {
    RECT cr;
    GetClientRect(h, &cr);
    int saved = SaveDC(dc);
    POINT org{};
    GetViewportOrgEx(dc, &org);
    // The routine draws with its origin at the client's top-left and is clipped to the client
    // size. SaveDC/RestoreDC undo both changes afterwards.
    SetViewportOrgEx(dc, org.x + origin.x, org.y + origin.y, nullptr);
    IntersectClipRect(dc, 0, 0, cr.right, cr.bottom);
    entry->ClientRoutine(h, dc);
    RestoreDC(dc, saved);
    return;
  }
  // Erase and paint, printing, view-object drawing and redirected painting
  // are one thing here: the window paints into the context it is handed.
  PaintWindowTo(h, dc, origin, false);
}

}  // namespace

void TERegisterControl(const std::string& className, std::function<bool(TControl*)> inherits,
                       TTENonClientMode nonClient, TTEClientMode client, uint32_t options,
                       TTEPaintRoutine clientRoutine, TTEPaintRoutine nonClientRoutine) {
  // Any other registration first pulls in the defaults so that it lands in front of them. TControl
  // is skipped because EnsureDefaults itself registers it first.
  if (className != "TControl") EnsureDefaults();
  TTERegControl e;
  e.ClassName = className;
  e.Inherits = std::move(inherits);
  e.NonClient = nonClient;
  e.Client = client;
  e.Options = options;
  e.ClientRoutine = std::move(clientRoutine);
  e.NonClientRoutine = std::move(nonClientRoutine);
  // A routine mode without its routine falls back to the control's own ways.
  if (e.Client == tecRoutine && !e.ClientRoutine) e.Client = tecNone;
  if (e.NonClient == tencRoutine && !e.NonClientRoutine) e.NonClient = tencNone;
  AddEntry(std::move(e));
}

const TTERegControl* TELookupControl(HWND hwnd) {
  EnsureDefaults();
  TWinControl* c = FindControl(hwnd);
  std::string name = c ? c->ClassName() : GetClassName(hwnd);
  for (const TTERegControl& e : Entries()) {
    if (SameText(e.ClassName, name)) return &e;
    // Name and inheritance are tested per entry in order, so a newer entry for an ancestor class
    // wins over an older entry with the exact class name.
    if (c && e.Inherits && e.Inherits(c)) return &e;
  }
  return nullptr;
}

void TEResolveModes(HWND hwnd, TTENonClientMode& nonClient, TTEClientMode& client) {
  const TTERegControl* e = TELookupControl(hwnd);
  nonClient = e ? e->NonClient : tencNone;
  client = e ? e->Client : tecNone;
  // A skipped registration leaves its unset modes as none, with no fallback chosen.
  if (e && (e->Options & teregSkip)) return;
  if (client == tecNone) client = tecErasePaint;
  if (nonClient == tencNone) nonClient = tencFrame;
}

void TEPaintTree(HWND hwnd, HDC dc, POINT origin) {
  if (SameText(GetClassName(hwnd), kTERenderWindowClass)) return;
  const TTERegControl* entry = TELookupControl(hwnd);
  // A skipped window is not painted at all, and neither are its children.
  if (entry && (entry->Options & teregSkip)) return;
  TTENonClientMode nonClient;
  TTEClientMode client;
  TEResolveModes(hwnd, nonClient, client);
  RECT cr;
  GetClientRect(hwnd, &cr);

  // a. the client part
  PaintClient(hwnd, dc, origin, client, entry);

  // b. the children, bottom of the z-order first, each clipped to its
  // rectangle inside this window's client area
  POINT me{0, 0};
  ClientToScreen(hwnd, &me);
  std::vector<HWND> kids = GetChildWindows(hwnd);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    HWND k = *it;
    if (!IsVisibleStyle(k)) continue;
    if (SameText(GetClassName(k), kTERenderWindowClass)) continue;
    RECT wr;
    GetWindowRect(k, &wr);
    POINT kc0{0, 0};
    ClientToScreen(k, &kc0);
    // The child's client origin is taken relative to this window's client origin and moved into
    // the context's coordinates.
    POINT kOrigin{origin.x + kc0.x - me.x, origin.y + kc0.y - me.y};
    RECT kWhole{origin.x + wr.left - me.x, origin.y + wr.top - me.y, 0, 0};
    kWhole.right = kWhole.left + wr.Width();
    kWhole.bottom = kWhole.top + wr.Height();
    int saved = SaveDC(dc);
    // A child is clipped first to this window's client area and then to its own window rectangle,
    // so it cannot draw over the parent's frame.
    IntersectClipRect(dc, origin.x, origin.y, origin.x + cr.right, origin.y + cr.bottom);
    IntersectClipRect(dc, kWhole.left, kWhole.top, kWhole.right, kWhole.bottom);
    TEPaintTree(k, dc, kOrigin);
    RestoreDC(dc, saved);
  }

  // c. the frame, when the window has one
  POINT off = ClientOffset(hwnd);
  RECT wr;
  GetWindowRect(hwnd, &wr);
  RECT whole{origin.x - off.x, origin.y - off.y, 0, 0};
  whole.right = whole.left + wr.Width();
  whole.bottom = whole.top + wr.Height();
  // A window whose rectangle equals its client size has no frame, so nothing more is drawn.
  if (whole.Width() == cr.right && whole.Height() == cr.bottom) return;
  int saved = SaveDC(dc);
  IntersectClipRect(dc, whole.left, whole.top, whole.right, whole.bottom);
  // The client area, which already holds the client and children, is excluded, so frame drawing
  // touches only the band around it.
  ExcludeClipRect(dc, origin.x, origin.y, origin.x + cr.right, origin.y + cr.bottom);
  if (nonClient == tencRoutine && entry && entry->NonClientRoutine) {
    POINT org{};
    GetViewportOrgEx(dc, &org);
    SetViewportOrgEx(dc, org.x + whole.left, org.y + whole.top, nullptr);
    entry->NonClientRoutine(hwnd, dc);
  } else {
    DrawFrame(hwnd, dc, whole);
  }
  RestoreDC(dc, saved);
}

Integer TEBitsOfFormat(TPixelFormat format) {
  // Indexed directly by the format's enumeration position. The first position yields 32, the same
  // as the last.
  static const Integer kBits[] = {32, 1, 4, 8, 15, 16, 24, 32};
  return kBits[format];
}

namespace {

std::unique_ptr<TBitmap> NewBitmap(Integer w, Integer h) { return TENewBitmap(w, h); }

void ToFormat(TBitmap& b, TPixelFormat format) {
  // pfDevice and pf32bit both keep the bitmap's native 32 bits.
  if (format != pfDevice && format != pf32bit) b.SetPixelFormat(format);
}

}  // namespace

std::unique_ptr<TBitmap> TENewBitmap(Integer width, Integer height) {
  auto b = std::make_unique<TBitmap>();
  // A zero or negative size leaves the bitmap without a handle.
  if (width > 0 && height > 0)
    b->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(width, height, 32)));
  return b;
}

std::unique_ptr<TBitmap> TECaptureByPainting(TWinControl* control, const RECT& rect,
                                             bool clientRelative, TPixelFormat format) {
  if (!control) return nullptr;
  HWND h = control->Handle();
  if (!h) return nullptr;
  auto bmp = NewBitmap(rect.Width(), rect.Height());
  if (rect.Width() > 0 && rect.Height() > 0) {
    HDC dc = bmp->Canvas()->Handle();
    int saved = SaveDC(dc);
    POINT origin{-rect.left, -rect.top};
    if (!clientRelative) {
      POINT off = ClientOffset(h);
      // Window coordinates are shifted by the client offset. Example: rect left/top (10, 10) with
      // offset (4, 24) puts the client origin at (-6, 14).
      origin = POINT{off.x - rect.left, off.y - rect.top};
    }
    IntersectClipRect(dc, 0, 0, rect.Width(), rect.Height());
    TEPaintTree(h, dc, origin);
    RestoreDC(dc, saved);
  }
  ToFormat(*bmp, format);
  return bmp;
}

std::unique_ptr<TBitmap> TECaptureFromScreen(HWND anyWindow, const RECT& screenRect,
                                             TPixelFormat format) {
  auto bmp = NewBitmap(screenRect.Width(), screenRect.Height());
  HWND top = GetAncestor(anyWindow, GA_ROOT);
  TBackingImage img = GetBackingImage(top);
  POINT o{0, 0};
  ClientToScreen(top, &o);
  for (Integer y = 0; y < bmp->Height(); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(bmp->ScanLine(y));
    // Screen positions are made relative to the top-level window's client origin on screen before
    // indexing the backing image.
    Integer sy = screenRect.top + y - o.y;
    for (Integer x = 0; x < bmp->Width(); ++x) {
      Integer sx = screenRect.left + x - o.x;
      uint32_t px = 0;
      if (img.pixels && sy >= 0 && sy < img.height && sx >= 0 && sx < img.width)
        px = img.pixels[static_cast<size_t>(sy) * static_cast<size_t>(img.stride / 4) +
                        static_cast<size_t>(sx)] & 0x00FFFFFFu;
      row[x] = px;
    }
  }
  ToFormat(*bmp, format);
  return bmp;
}

std::unique_ptr<TBitmap> TESolidImage(Integer width, Integer height, TPixelFormat format,
                                      TColor color) {
  auto bmp = NewBitmap(width, height);
  if (width > 0 && height > 0) {
    // clNone has no colour to fill with, so the image is filled black.
    bmp->Canvas()->Brush()->SetColor(color == clNone ? clBlack : color);
    bmp->Canvas()->FillRect(RECT{0, 0, width, height});
  }
  ToFormat(*bmp, format);
  return bmp;
}

bool TEAreaObscured(TControl*, const RECT&) { return true; }

TPixelFormat TEPixelFormatOfBits(Integer bits, bool sixteenIs565) {
  switch (bits) {
    case 1: return pf1bit;
    case 4: return pf4bit;
    case 8: return pf8bit;
    case 15: return pf15bit;
    case 16: return sixteenIs565 ? pf16bit : pf15bit;
    case 32: return pf32bit;
    // Unlisted depths such as 24 all map to pf24bit.
    default: return pf24bit;
  }
}

// The display backends show 32-bit images.
Integer TEScreenBitsPerPixel() { return 32; }
TPixelFormat TEScreenPixelFormat() { return TEPixelFormatOfBits(TEScreenBitsPerPixel()); }

Integer TEBytesPerScanline(Integer width, TPixelFormat format, Integer alignBits) {
  // A 15-bit pixel is counted as 16 bits. The product is formed in 64 bits so wide rows do not
  // overflow before the division.
  Int64 bits = static_cast<Int64>(width) * TEBitsOfFormat(format == pf15bit ? pf16bit : format);
  if (alignBits <= 0) alignBits = 32;
  // Rounds up to whole alignment units. Example: width 10 at 24 bits is 240 bits, which becomes
  // 256 bits and returns 32 bytes.
  Int64 aligned = (bits + alignBits - 1) / alignBits * alignBits;
  return static_cast<Integer>(aligned / 8);
}
