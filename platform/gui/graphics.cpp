/*
 * Wraps the platform's drawing objects. TFont, TPen and TBrush hold their properties and build a
 * handle only when asked, dropping it whenever a setter changes something. TCanvas selects those
 * handles into its context only when a drawing call needs them: each object's OnChange clears one
 * valid bit, and the original objects are put back before the context is released or replaced.
 * TBitmap keeps its pixels in a TDib and draws through a memory context of its own. TIcon wraps a
 * bitmap, and TPicture holds one graphic of any kind, with a registry of file formats keyed by
 * extension.
 */
#include "platform/gui/graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <typeinfo>

#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"

// ---- TGraphicsObject ---------------------------------------------------------

TGraphicsObject::~TGraphicsObject() {
  if (handle_) DeleteObject(handle_);
}

// Built on first request and kept until Changed drops it, so drawing again with an unchanged
// object reuses the same handle.
HGDIOBJ TGraphicsObject::CachedHandle() const {
  if (!handle_) handle_ = MakeHandle();
  return handle_;
}

// Every setter that alters a property ends here. The next CachedHandle then builds a handle from
// the new values, and OnChange lets the owner react; a canvas, for example, clears its valid bit
// for this object.
void TGraphicsObject::Changed() {
  // A context that still has the old object selected keeps it alive.
  if (handle_) DeleteObject(handle_);
  handle_ = 0;
  if (OnChange) OnChange(this);
}

// ---- TFont -------------------------------------------------------------------

void TFont::Assign(TPersistent* source) {
  auto* f = dynamic_cast<TFont*>(source);
  if (!f) return TPersistent::Assign(source);
  // The height is the source's point size at this font's resolution.
  const Integer height = f->pixelsPerInch_ == pixelsPerInch_ ? f->height_ : HeightFor(f->Size());
  // SameAs compares the source's raw height, so the converted height is checked separately. When
  // everything already matches, nothing is copied and OnChange does not fire.
  if (SameAs(*f) && height == height_) return;
  name_ = f->name_;
  height_ = height;
  color_ = f->color_;
  style_ = f->style_;
  pitch_ = f->pitch_;
  Changed();
}

bool TFont::SameAs(const TFont& o) const {
  return name_ == o.name_ && height_ == o.height_ && color_ == o.color_ && style_ == o.style_ &&
         pitch_ == o.pitch_;
}

void TFont::SetName(const std::string& name) {
  // An empty name is ignored, so the font keeps its current face.
  if (name.empty() || name == name_) return;
  name_ = name;
  Changed();
}

// A negative height is the character height in pixels. For example, -16 at 96 ppi gives lround(16
// * 72 / 96) = 12 points.
Integer TFont::Size() const {
  // Pixels to points, rounded as the platform does.
  return static_cast<Integer>(std::lround(-height_ * 72.0 / pixelsPerInch_));
}

// Returns a negative height for a point size. For example, 12 points at 96 ppi gives -lround(12 *
// 96 / 72) = -16.
Integer TFont::HeightFor(Integer points) const {
  return -static_cast<Integer>(std::lround(points * static_cast<double>(pixelsPerInch_) / 72.0));
}

void TFont::SetSize(Integer points) { SetHeight(HeightFor(points)); }

// Keeps the point size and rescales the height. For example, -16 at 96 ppi is 12 points, which at
// 144 ppi becomes -24. A zero or negative resolution is ignored.
void TFont::SetPixelsPerInch(Integer ppi) {
  if (ppi <= 0 || ppi == pixelsPerInch_) return;
  const Integer points = Size();
  pixelsPerInch_ = ppi;
  SetHeight(HeightFor(points));
}

void TFont::SetHeight(Integer height) {
  if (height == height_) return;
  height_ = height;
  Changed();
}

void TFont::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Changed();
}

void TFont::SetStyle(TFontStyles style) {
  if (style == style_) return;
  style_ = style;
  Changed();
}

void TFont::SetPitch(TFontPitch pitch) {
  if (pitch == pitch_) return;
  pitch_ = pitch;
  Changed();
}

HGDIOBJ TFont::MakeHandle() const {
  LOGFONTA lf;
  lf.lfHeight = height_;
  // Each style bit sets its own LOGFONT field. Pitch maps to fixed, variable or the default pitch.
  lf.lfWeight = (style_ & fsBold) ? FW_BOLD : FW_NORMAL;
  lf.lfItalic = (style_ & fsItalic) ? 1 : 0;
  lf.lfUnderline = (style_ & fsUnderline) ? 1 : 0;
  lf.lfStrikeOut = (style_ & fsStrikeOut) ? 1 : 0;
  lf.lfPitchAndFamily = pitch_ == fpFixed ? FIXED_PITCH : pitch_ == fpVariable ? VARIABLE_PITCH
                                                                               : DEFAULT_PITCH;
  std::strncpy(lf.lfFaceName, name_.c_str(), LF_FACESIZE - 1);
  return CreateFontIndirect(&lf);
}

// ---- TPen / TBrush -------------------------------------------------------------

void TPen::Assign(TPersistent* source) {
  auto* p = dynamic_cast<TPen*>(source);
  if (!p) return TPersistent::Assign(source);
  color_ = p->color_;
  width_ = p->width_;
  style_ = p->style_;
  mode_ = p->mode_;
  Changed();
}

void TPen::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Changed();
}
void TPen::SetWidth(Integer w) {
  // A negative width is ignored, as is the current width.
  if (w == width_ || w < 0) return;
  width_ = w;
  Changed();
}
void TPen::SetStyle(TPenStyle s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
void TPen::SetMode(TPenMode m) {
  if (m == mode_) return;
  mode_ = m;
  Changed();
}

HGDIOBJ TPen::MakeHandle() const {
  // style_ indexes this table directly, so its entries must stay in the order of the pen style
  // enum.
  static const int kStyles[] = {PS_SOLID, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL,
                                PS_INSIDEFRAME};
  return CreatePen(kStyles[style_], width_, ColorToRGB(color_));
}

void TBrush::Assign(TPersistent* source) {
  auto* b = dynamic_cast<TBrush*>(source);
  if (!b) return TPersistent::Assign(source);
  color_ = b->color_;
  style_ = b->style_;
  Changed();
}
void TBrush::SetColor(TColor c) {
  // Setting a colour on a clear brush always counts as a change, even when the colour is the same,
  // because it also turns the brush solid.
  if (c == color_ && style_ != bsClear) return;
  color_ = c;
  if (style_ == bsClear) style_ = bsSolid;
  Changed();
}
void TBrush::SetStyle(TBrushStyle s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}

HGDIOBJ TBrush::MakeHandle() const {
  // A clear brush uses the stock null brush. Any other style besides solid indexes the hatch table
  // with style_.
  switch (style_) {
    case bsSolid: return CreateSolidBrush(ColorToRGB(color_));
    case bsClear: return GetStockObject(NULL_BRUSH);
    default: {
      static const int kHatch[] = {0, 0, HS_HORIZONTAL, HS_VERTICAL, HS_FDIAGONAL, HS_BDIAGONAL,
                                   HS_CROSS, HS_DIAGCROSS};
      return CreateHatchBrush(kHatch[style_], ColorToRGB(color_));
    }
  }
}

// ---- TCanvas ---------------------------------------------------------------------

TCanvas::TCanvas()
    : font_(std::make_unique<TFont>()),
      pen_(std::make_unique<TPen>()),
      brush_(std::make_unique<TBrush>()) {
  // Clearing a valid bit makes the next RequiredState select the changed object again.
  font_->OnChange = [this](TObject*) { state_ &= static_cast<Byte>(~csFontValid); };
  pen_->OnChange = [this](TObject*) { state_ &= static_cast<Byte>(~csPenValid); };
  brush_->OnChange = [this](TObject*) { state_ &= static_cast<Byte>(~csBrushValid); };
}

TCanvas::~TCanvas() { DeselectHandles(); }

// The handle comes from the virtual CreateHandle the first time it is needed. A canvas that still
// has no context after that raises EInvalidOperation.
HDC TCanvas::Handle() {
  if (!dc_) CreateHandle();
  if (!dc_) throw EInvalidOperation("Canvas does not allow drawing");
  return dc_;
}

// The current context gets its original objects back first. The new context starts with only
// csHandleValid set, so font, pen and brush are selected into it before anything is drawn; a null
// context clears every bit.
void TCanvas::SetHandle(HDC dc) {
  if (dc == dc_) return;
  DeselectHandles();
  dc_ = dc;
  state_ = dc ? csHandleValid : 0;
}

void TCanvas::DeselectHandles() {
  // The originals are put back only while the context is still a live object. In every case the
  // saved originals and the three valid bits are cleared.
  if (dc_ && GetObjectType(dc_) != 0) {
    if (oldFont_) SelectObject(dc_, oldFont_);
    if (oldPen_) SelectObject(dc_, oldPen_);
    if (oldBrush_) SelectObject(dc_, oldBrush_);
  }
  oldFont_ = oldPen_ = oldBrush_ = 0;
  state_ &= static_cast<Byte>(~(csFontValid | csPenValid | csBrushValid));
}

// Handle() runs first, so dc_ is set for the calls that follow. Only the requested objects that
// are not yet valid are selected. The first object each selection replaces is the context's own,
// and it is kept, so DeselectHandles restores that rather than one of the canvas's handles.
void TCanvas::RequiredState(Byte req) {
  HDC dc = Handle();
  if ((req & csFontValid) && !(state_ & csFontValid)) {
    HGDIOBJ old = SelectObject(dc, font_->Handle());
    if (!oldFont_) oldFont_ = old;
    SetTextColor(dc, ColorToRGB(font_->Color()));
    state_ |= csFontValid;
  }
  if ((req & csPenValid) && !(state_ & csPenValid)) {
    HGDIOBJ old = SelectObject(dc, pen_->Handle());
    if (!oldPen_) oldPen_ = old;
    // The pen's mode indexes this table of raster operations, so its order must match the mode
    // enum.
    static const int kRop[] = {R2_BLACK, R2_WHITE, R2_NOP, R2_NOT, R2_COPYPEN, R2_XORPEN};
    SetROP2(dc, kRop[pen_->Mode()]);
    state_ |= csPenValid;
  }
  if ((req & csBrushValid) && !(state_ & csBrushValid)) {
    HGDIOBJ old = SelectObject(dc, brush_->Handle());
    if (!oldBrush_) oldBrush_ = old;
    SetBkColor(dc, ColorToRGB(brush_->Color()));
    // A clear brush makes text and hatch backgrounds transparent; any other style fills them with
    // the brush colour.
    SetBkMode(dc, brush_->Style() == bsClear ? TRANSPARENT : OPAQUE);
    state_ |= csBrushValid;
  }
}

// Every drawing call brackets its work with Changing before and Changed after, so a listener can
// act ahead of the pixels changing and after they have changed.
void TCanvas::Changing() {
  if (OnChanging) OnChanging(this);
}
void TCanvas::Changed() {
  if (OnChange) OnChange(this);
}

// Only the current pen position moves and nothing is drawn, so no change events fire.
void TCanvas::MoveTo(Integer x, Integer y) { MoveToEx(Handle(), x, y, nullptr); }

void TCanvas::LineTo(Integer x, Integer y) {
  Changing();
  // The brush is selected along with the pen for lines too, so filled and line drawing share one
  // context state.
  RequiredState(csPenValid | csBrushValid);
  ::LineTo(dc_, x, y);
  Changed();
}

POINT TCanvas::PenPos() {
  POINT p;
  GetCurrentPositionEx(Handle(), &p);
  return p;
}

void TCanvas::Rectangle(Integer x1, Integer y1, Integer x2, Integer y2) {
  Changing();
  RequiredState(csPenValid | csBrushValid);
  ::Rectangle(dc_, x1, y1, x2, y2);
  Changed();
}

void TCanvas::RoundRect(Integer x1, Integer y1, Integer x2, Integer y2, Integer x3, Integer y3) {
  Changing();
  RequiredState(csPenValid | csBrushValid);
  ::RoundRect(dc_, x1, y1, x2, y2, x3, y3);
  Changed();
}

void TCanvas::Ellipse(Integer x1, Integer y1, Integer x2, Integer y2) {
  Changing();
  RequiredState(csPenValid | csBrushValid);
  ::Ellipse(dc_, x1, y1, x2, y2);
  Changed();
}

void TCanvas::Polygon(const std::vector<POINT>& points) {
  // An empty point list draws nothing and fires no events; the same holds in Polyline.
  if (points.empty()) return;
  Changing();
  RequiredState(csPenValid | csBrushValid);
  ::Polygon(dc_, points.data(), static_cast<int>(points.size()));
  Changed();
}

void TCanvas::Polyline(const std::vector<POINT>& points) {
  if (points.empty()) return;
  Changing();
  RequiredState(csPenValid | csBrushValid);
  ::Polyline(dc_, points.data(), static_cast<int>(points.size()));
  Changed();
}

void TCanvas::FillRect(const RECT& r) {
  Changing();
  RequiredState(csBrushValid);
  ::FillRect(dc_, &r, brush_->Handle());
  Changed();
}

void TCanvas::FrameRect(const RECT& r) {
  Changing();
  RequiredState(csBrushValid);
  ::FrameRect(dc_, &r, brush_->Handle());
  Changed();
}

void TCanvas::DrawFocusRect(const RECT& r) {
  Changing();
  RequiredState(csBrushValid);
  ::DrawFocusRect(dc_, &r);
  Changed();
}

void TCanvas::TextOut(Integer x, Integer y, const std::string& text) {
  Changing();
  RequiredState(csFontValid | csBrushValid);
  ::TextOut(dc_, x, y, text.data(), static_cast<int>(text.size()));
  Changed();
}

void TCanvas::TextRect(const RECT& r, Integer x, Integer y, const std::string& text) {
  Changing();
  RequiredState(csFontValid | csBrushValid);
  // The text is always clipped to r. Unless the brush is clear, r is also filled with the
  // background colour behind the text.
  UINT options = ETO_CLIPPED;
  if (brush_->Style() != bsClear) options |= ETO_OPAQUE;
  ::ExtTextOut(dc_, x, y, options, &r, text.data(), static_cast<int>(text.size()), nullptr);
  Changed();
}

// Only measures the text with the current font, so no change events fire.
SIZE TCanvas::TextExtent(const std::string& text) {
  RequiredState(csFontValid);
  SIZE s;
  GetTextExtentPoint32(dc_, text.data(), static_cast<int>(text.size()), &s);
  return s;
}

TColor TCanvas::Pixel(Integer x, Integer y) { return GetPixel(Handle(), x, y); }

void TCanvas::SetPixel(Integer x, Integer y, TColor color) {
  Changing();
  ::SetPixel(Handle(), x, y, ColorToRGB(color));
  Changed();
}

// Draws at the graphic's own size with its top-left corner at (x, y). A null or empty graphic
// draws nothing.
void TCanvas::Draw(Integer x, Integer y, TGraphic* graphic) {
  if (!graphic || graphic->Empty()) return;
  RECT r{x, y, x + graphic->Width(), y + graphic->Height()};
  graphic->Draw(this, r);
}

void TCanvas::StretchDraw(const RECT& r, TGraphic* graphic) {
  if (!graphic || graphic->Empty()) return;
  graphic->Draw(this, r);
}

void TCanvas::CopyRect(const RECT& dest, TCanvas* canvas, const RECT& source) {
  if (!canvas) return;
  Changing();
  RequiredState(csBrushValid);
  HDC src = canvas->Handle();
  // The source rectangle is stretched to fit dest, using this canvas's copy mode.
  StretchBlt(dc_, dest.left, dest.top, dest.Width(), dest.Height(), src, source.left, source.top,
             source.Width(), source.Height(), copyMode_);
  Changed();
}

void TCanvas::BrushCopy(const RECT& dest, TBitmap* bitmap, const RECT& source, TColor transparent) {
  if (!bitmap || bitmap->Empty()) return;
  Changing();
  RequiredState(csBrushValid);
  // Pixels of the transparent colour are left out, so whatever is under them stays visible.
  TransparentBlt(dc_, dest.left, dest.top, dest.Width(), dest.Height(), bitmap->Canvas()->Handle(),
                 source.left, source.top, source.Width(), source.Height(), ColorToRGB(transparent));
  Changed();
}

RECT TCanvas::ClipRect() {
  RECT r;
  GetClipBox(Handle(), &r);
  return r;
}

// ---- TGraphic ------------------------------------------------------------------

void TGraphic::LoadFromFile(const std::string& fileName) {
  // Other programs may still read the file while it is loading, but may not write to it.
  TFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(s);
}

void TGraphic::SaveToFile(const std::string& fileName) {
  TFileStream s(fileName, fmCreate);
  SaveToStream(s);
}

void TGraphic::SetTransparent(bool value) {
  if (value == transparent_) return;
  transparent_ = value;
  Changed();
}

void TGraphic::Changed() {
  // modified_ stays set after OnChange, whether or not anything listens.
  modified_ = true;
  if (OnChange) OnChange(this);
}

// ---- TBitmap ---------------------------------------------------------------------

// The bitmap's own memory context, made when drawing starts and dropped when
// the bitmap changes underneath it.
class TBitmapCanvas : public TCanvas {
 public:
  explicit TBitmapCanvas(TBitmap* bitmap) : bitmap_(bitmap) {}
  ~TBitmapCanvas() override { FreeContext(); }
  // SetHandle(0) runs before the DC is freed, so the canvas first puts back its font, pen and
  // brush. The bitmap's original object is then restored and the DC deleted, which leaves the
  // bitmap selected nowhere.
  void FreeContext() {
    if (!HandleAllocated()) return;
    HDC dc = Handle();
    SetHandle(0);
    if (old_) SelectObject(dc, old_);
    old_ = 0;
    DeleteDC(dc);
  }

 protected:
  void CreateHandle() override {
    // With no bitmap handle no context is made, so Handle() raises EInvalidOperation.
    if (!bitmap_->handle_) return;
    HDC dc = CreateCompatibleDC(0);
    old_ = SelectObject(dc, bitmap_->handle_);
    SetHandle(dc);
  }

 private:
  TBitmap* bitmap_;
  HGDIOBJ old_ = 0;
};

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
  // The canvas goes first so that its context releases the bitmap before the bitmap is deleted.
  canvas_.reset();
  if (handle_) DeleteObject(handle_);
}

void TBitmap::FreeContext() {
  if (canvas_) canvas_->FreeContext();
}

TDib* TBitmap::Dib() const { return handle_ ? BitmapDib(handle_) : nullptr; }

Integer TBitmap::Width() const {
  TDib* d = Dib();
  return d ? d->Width() : 0;
}

Integer TBitmap::Height() const {
  TDib* d = Dib();
  return d ? d->Height() : 0;
}

// Takes ownership of `bitmap` and deletes the old one. The memory context is freed first because
// it still has the old bitmap selected.
void TBitmap::SetHandle(HBITMAP bitmap) {
  if (bitmap == handle_) return;
  FreeContext();
  if (handle_) DeleteObject(handle_);
  handle_ = bitmap;
  Changed();
}

// Keeps the pixels where the old and new sizes overlap and fills the rest with white. For example,
// going from 4x3 to 6x2 copies columns 0 to 3 of rows 0 and 1, and columns 4 and 5 become white.
// The bit depth and palette are kept, with a new bitmap getting 32 bits. A zero width or height
// empties the bitmap.
void TBitmap::SetSize(Integer width, Integer height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == Width() && height == Height()) return;
  if (width == 0 || height == 0) {
    SetHandle(0);
    return;
  }
  TDib* old = Dib();
  Integer bpp = old ? old->BitsPerPixel() : 32;
  auto dib = std::make_unique<TDib>(width, height, bpp);
  if (old && !old->Palette().empty()) dib->SetPalette(old->Palette());
  for (Integer y = 0; y < height; ++y)
    for (Integer x = 0; x < width; ++x)
      dib->SetPixel(x, y, old && x < old->Width() && y < old->Height() ? old->GetPixel(x, y)
                                                                        : clWhite);
  SetHandle(CreateBitmapFromDib(std::move(dib)));
}

TCanvas* TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TBitmapCanvas>(this);
  return canvas_.get();
}

void TBitmap::Draw(TCanvas* canvas, const RECT& r) {
  if (Empty()) return;
  HDC src = Canvas()->Handle();
  HDC dst = canvas->Handle();
  // A transparent bitmap is always stretched with its transparent colour left out. An opaque one
  // is copied unscaled when the sizes match and stretched otherwise, using the target canvas's
  // copy mode.
  if (Transparent()) {
    TransparentBlt(dst, r.left, r.top, r.Width(), r.Height(), src, 0, 0, Width(), Height(),
                   ColorToRGB(TransparentColor()));
  } else if (r.Width() == Width() && r.Height() == Height()) {
    BitBlt(dst, r.left, r.top, r.Width(), r.Height(), src, 0, 0, canvas->CopyMode());
  } else {
    StretchBlt(dst, r.left, r.top, r.Width(), r.Height(), src, 0, 0, Width(), Height(),
               canvas->CopyMode());
  }
}

// clDefault means the colour is taken from the picture itself: the bottom-left pixel, at row
// Height() - 1. An empty bitmap returns clDefault.
TColor TBitmap::TransparentColor() {
  if (transparentColor_ != clDefault) return transparentColor_;
  TDib* d = Dib();
  if (!d) return clDefault;
  d->Flush();
  return d->GetPixel(0, d->Height() - 1);
}

void TBitmap::Assign(TPersistent* source) {
  // Null empties the bitmap. Another bitmap's DIB is copied into a new one, so the two bitmaps
  // share no pixels. Any other graphic is drawn at its own size onto a white background.
  if (!source) {
    SetHandle(0);
    return;
  }
  if (auto* b = dynamic_cast<TBitmap*>(source)) {
    if (b == this) return;
    TDib* d = b->Dib();
    if (!d) {
      SetHandle(0);
    } else {
      d->Flush();
      SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(*d)));
    }
    SetTransparent(b->Transparent());
    transparentColor_ = b->transparentColor_;
    return;
  }
  if (auto* g = dynamic_cast<TGraphic*>(source)) {
    SetSize(g->Width(), g->Height());
    if (!Empty()) {
      Canvas()->Brush()->SetColor(clWhite);
      Canvas()->FillRect(RECT{0, 0, Width(), Height()});
      g->Draw(Canvas(), RECT{0, 0, Width(), Height()});
    }
    return;
  }
  TPersistent::Assign(source);
}

TPixelFormat TBitmap::PixelFormat() const {
  TDib* d = Dib();
  if (!d) return pfDevice;
  switch (d->BitsPerPixel()) {
    case 1: return pf1bit;
    case 4: return pf4bit;
    case 8: return pf8bit;
    case 15: return pf15bit;
    case 16: return pf16bit;
    case 24: return pf24bit;
    default: return pf32bit;
  }
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  // format indexes this table directly, so its order must match TPixelFormat. An empty bitmap has
  // no pixel format to change.
  static const Integer kBits[] = {32, 1, 4, 8, 15, 16, 24, 32};
  TDib* d = Dib();
  if (!d) return;
  if (d->BitsPerPixel() == kBits[format]) return;
  d->Flush();
  SetHandle(CreateBitmapFromDib(d->Convert(kBits[format])));
}

Byte* TBitmap::ScanLine(Integer row) {
  TDib* d = Dib();
  // An empty bitmap has no rows, so any row index raises EInvalidGraphicOperation.
  if (!d) throw EInvalidGraphicOperation("Scan line index out of range");
  return d->ScanLine(row);
}

void TBitmap::LoadFromStream(TStream& stream) {
  // Reads everything from the current position to the end of the stream. Nothing left to read
  // raises EInvalidGraphic.
  Int64 size = stream.Size() - stream.Position();
  if (size <= 0) throw EInvalidGraphic("Bitmap image is not valid");
  std::vector<Byte> data(static_cast<size_t>(size));
  stream.ReadBuffer(data.data(), static_cast<Integer>(data.size()));
  SetHandle(CreateBitmapFromDib(TDib::LoadBmp(data.data(), data.size())));
}

void TBitmap::SaveToStream(TStream& stream) {
  TDib* d = Dib();
  // An empty bitmap writes nothing.
  if (!d) return;
  d->Flush();
  std::vector<Byte> data = d->SaveBmp();
  stream.WriteBuffer(data.data(), static_cast<Integer>(data.size()));
}

void TBitmap::SaveToPng(const std::string& fileName) {
  TDib* d = Dib();
  if (!d) return;
  d->Flush();
  d->SavePng(fileName);
}

// ---- TIcon -------------------------------------------------------------------

TIcon::TIcon() : bitmap_(std::make_unique<TBitmap>()) { SetTransparent(true); }

// Both branches copy into the inner bitmap and then call Changed themselves to report the change.
void TIcon::Assign(TPersistent* source) {
  if (auto* i = dynamic_cast<TIcon*>(source)) {
    bitmap_->Assign(i->bitmap_.get());
    Changed();
    return;
  }
  if (auto* b = dynamic_cast<TBitmap*>(source)) {
    bitmap_->Assign(b);
    Changed();
    return;
  }
  TPersistent::Assign(source);
}

TWindowIconImage TIcon::DesktopImage() const {
  TWindowIconImage image;
  TDib* dib = bitmap_->Dib();
  if (!dib) return image;
  dib->Flush();
  image.width = dib->Width();
  image.height = dib->Height();
  // Pixels of the bottom-left colour become fully transparent (0), and every other pixel becomes
  // opaque.
  const COLORREF clear = dib->GetPixel(0, image.height - 1);
  image.argb.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  for (Integer y = 0; y < image.height; ++y)
    for (Integer x = 0; x < image.width; ++x) {
      const COLORREF c = dib->GetPixel(x, y);  // 0x00BBGGRR
      // Swaps the red and blue bytes. For example, c = 0x00336699 gives rgb 0x996633, which is
      // stored as 0xFF996633.
      const uint32_t rgb = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
      image.argb.push_back(c == clear ? 0u : 0xFF000000u | rgb);
    }
  return image;
}

void TIcon::Draw(TCanvas* canvas, const RECT& rect) {
  // The icon's Transparent setting is copied to the bitmap each time, so it is current when the
  // bitmap draws.
  bitmap_->SetTransparent(Transparent());
  bitmap_->Draw(canvas, rect);
}

// ---- TPicture ----------------------------------------------------------------

namespace {

struct TFormatEntry {
  std::string extension;  // upper case, no dot
  std::string description;
  TGraphicFactory factory;
};

std::vector<TFormatEntry>& Formats() {
  // Built on first use, with BMP as the only format registered at the start.
  static std::vector<TFormatEntry> formats = [] {
    std::vector<TFormatEntry> f;
    f.push_back({"BMP", "Bitmaps", [] { return std::unique_ptr<TGraphic>(new TBitmap); }});
    return f;
  }();
  return formats;
}

// Normalises an extension to the registry's keys. For example, ".bmp" becomes "BMP".
std::string ExtKey(std::string ext) {
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return AnsiUpperCase(ext);
}

}  // namespace

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

void TPicture::RegisterFileFormat(const std::string& extension, const std::string& description,
                                  TGraphicFactory factory) {
  // Registering an extension again replaces its entry, which moves to the end of the list.
  std::string key = ExtKey(extension);
  UnregisterFileFormat(key);
  Formats().push_back({key, description, std::move(factory)});
}

void TPicture::UnregisterFileFormat(const std::string& extension) {
  std::string key = ExtKey(extension);
  auto& f = Formats();
  f.erase(std::remove_if(f.begin(), f.end(), [&](const TFormatEntry& e) { return e.extension == key; }),
          f.end());
}

bool TPicture::IsFileFormatRegistered(const std::string& extension) {
  std::string key = ExtKey(extension);
  for (const auto& e : Formats())
    if (e.extension == key) return true;
  return false;
}

// Returns one "All" entry followed by one entry per format. With only BMP registered this gives
// "All (*.bmp)|*.bmp|Bitmaps (*.bmp)|*.bmp".
std::string TPicture::GraphicFilter() {
  std::string all, each;
  for (const auto& e : Formats()) {
    std::string lower = AnsiLowerCase(e.extension);
    if (!all.empty()) all += ";";
    all += "*." + lower;
    each += "|" + e.description + " (*." + lower + ")|*." + lower;
  }
  return "All (" + all + ")|" + all + each;
}

void TPicture::Changed() {
  if (OnChange) OnChange(this);
}

// Takes ownership and routes the graphic's OnChange to the picture's. Changed fires even when the
// graphic is null.
void TPicture::SetGraphic(std::unique_ptr<TGraphic> graphic) {
  graphic_ = std::move(graphic);
  if (graphic_) graphic_->OnChange = [this](TObject*) { Changed(); };
  Changed();
}

void TPicture::SetGraphic(TGraphic* graphic) {
  if (!graphic) {
    SetGraphic(std::unique_ptr<TGraphic>());
    return;
  }
  // Each registered factory is called until one makes a graphic of exactly the same type as
  // `graphic`. Without a match, an icon or a bitmap is made to receive the copy.
  std::unique_ptr<TGraphic> copy;
  for (const auto& e : Formats()) {
    auto candidate = e.factory();
    if (typeid(*candidate) == typeid(*graphic)) {
      copy = std::move(candidate);
      break;
    }
  }
  if (!copy) {
    if (dynamic_cast<TIcon*>(graphic))
      copy = std::make_unique<TIcon>();
    else
      copy = std::make_unique<TBitmap>();
  }
  copy->Assign(graphic);
  SetGraphic(std::move(copy));
}

void TPicture::Assign(TPersistent* source) {
  // A picture source copies its graphic; if that picture is empty, this one is emptied too.
  if (!source) return SetGraphic(static_cast<TGraphic*>(nullptr));
  if (auto* p = dynamic_cast<TPicture*>(source)) return SetGraphic(p->graphic_.get());
  if (auto* g = dynamic_cast<TGraphic*>(source)) return SetGraphic(g);
  TPersistent::Assign(source);
}

TBitmap* TPicture::Bitmap() {
  // Any graphic that is not a bitmap, including none, is replaced by a new empty bitmap and the
  // old graphic is discarded. Icon() does the same for icons.
  if (!dynamic_cast<TBitmap*>(graphic_.get())) SetGraphic(std::make_unique<TBitmap>());
  return static_cast<TBitmap*>(graphic_.get());
}

TIcon* TPicture::Icon() {
  if (!dynamic_cast<TIcon*>(graphic_.get())) SetGraphic(std::make_unique<TIcon>());
  return static_cast<TIcon*>(graphic_.get());
}

void TPicture::LoadFromFile(const std::string& fileName) {
  // The extension is matched without regard to case. The graphic is loaded before it replaces the
  // current one, so a load that throws leaves the picture as it was.
  std::string key = ExtKey(ExtractFileExt(fileName));
  for (const auto& e : Formats()) {
    if (e.extension != key) continue;
    auto g = e.factory();
    g->LoadFromFile(fileName);
    SetGraphic(std::move(g));
    return;
  }
  // An extension that no format is registered for raises EInvalidGraphic, naming the extension in
  // lower case.
  throw EInvalidGraphic(Format("Unknown picture file extension (.%s)", {AnsiLowerCase(key)}));
}

void TPicture::SaveToFile(const std::string& fileName) {
  // An empty picture writes no file.
  if (graphic_) graphic_->SaveToFile(fileName);
}
