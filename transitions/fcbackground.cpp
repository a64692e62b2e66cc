/*
 * Paints a windowed control's background in layers: a base (the parent's own painting, a hidden
 * background form, or a flat colour), then a picture, then a coloured "glass" tint. Each
 * TFCBackgroundOptions links to the options of its nearest ancestor control that has them, so the
 * objects form a tree over the controls. The picture, form and glass can be inherited by walking
 * up parent_ while the matching parentX_ flag is set; opaque inherits from the direct parent only.
 * Setters call Changed, which passes the change down to children that inherit that layer and
 * repaints. Paint must call NeedsCustomPainting first because it caches the active-layer flags. It
 * builds the layers in an off-screen bitmap and copies that to the DC.
 */
#include "transitions/fcbackground.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/ws/paint.h"
#include "transitions/terender.h"

// ---- glass arithmetic ---------------------------------------------------------------

std::array<Byte, 256> TEGlassTable(Byte c, TFCTranslucency t) {
  std::array<Byte, 256> table{};
  for (int v = 0; v < 256; ++v) {
    // Weighted blend of v and c by t out of 256, computed in integers. With t=255 and c=0 this
    // gives (256*(v+1))/256-1 = v, so the pixel is unchanged. With t=0 and c=200, v=0 gives
    // 51256/256-1 = 199 and v=255 gives 200, which is almost the glass colour.
    int x = ((t + 1) * (v + 1) + (c + 1) * (255 - t)) / 256 - 1;
    table[static_cast<size_t>(v)] = static_cast<Byte>(std::clamp(x, 0, 255));
  }
  return table;
}

std::vector<Byte> TEGlassTableHigh(Byte c, TFCTranslucency t, bool sixBits) {
  // The same blend for 5- or 6-bit channels, where e is the pixel's weight out of levels. With
  // sixBits and t=255, e=64 and the result is j; with t=0, e=1 and c takes 63/64 of the weight.
  const int levels = sixBits ? 64 : 32;
  const int e = sixBits ? t / 4 + 1 : t / 8 + 1;
  std::vector<Byte> table(static_cast<size_t>(levels));
  for (int j = 0; j < levels; ++j) {
    int x = ((c + 1) * (levels - e) + e * (j + 1)) / levels - 1;
    table[static_cast<size_t>(j)] = static_cast<Byte>(std::clamp(x, 0, levels - 1));
  }
  return table;
}

TTEPattern TEGlassPattern(TFCTranslucency t) {
  // t=0 gives a pattern argument of 64 and t=255 gives 1, so the argument falls as translucency
  // rises.
  return TEDitherPattern(64 - static_cast<Integer>(std::lround(t * 63.0 / 255.0)));
}

// ---- lookup ----------------------------------------------------------------------------

TFCBackgroundOptions* FindBackgroundOptions(TControl* control) {
  if (!control) return nullptr;
  // Hosts hand over their options directly, and other windowed controls are asked by message. A
  // non-windowed control without a host has none, and a zero reply also means none.
  if (auto* host = dynamic_cast<TFCBackgroundHost*>(control)) return host->BackgroundOptions();
  if (!dynamic_cast<TWinControl*>(control)) return nullptr;
  LRESULT r = control->Perform(CM_FCBACKGROUNDOPTIONS, 0, 0);
  return r ? reinterpret_cast<TFCBackgroundOptions*>(r) : nullptr;
}

// ---- TFCBackgroundOptions ------------------------------------------------------------

TFCBackgroundOptions::TFCBackgroundOptions(TWinControl* owner)
    : owner_(owner), picture_(std::make_unique<TPicture>()) {
  // Edits to the picture go through PictureChanged, which stops inheritance and notifies children.
  picture_->OnChange = [this](TObject* s) { PictureChanged(s); };
}

TFCBackgroundOptions::~TFCBackgroundOptions() {
  // Repaints a live owner that was custom-painted, so the plain background shows once these
  // options are gone.
  if (owner_ && !owner_->ComponentState().Contains(csDestroying) && NeedsCustomPainting() &&
      owner_->HandleAllocated())
    owner_->Invalidate();
  Unlink();
  // Orphans the children so none is left pointing at this object after it is destroyed.
  for (TFCBackgroundOptions* c : children_) c->parent_ = nullptr;
  children_.clear();
  if (bkgrndForm_) {
    // The field is cleared before the delete so nothing reached during destruction sees a dangling
    // form.
    TForm* f = bkgrndForm_;
    bkgrndForm_ = nullptr;
    delete f;
  }
}

void TFCBackgroundOptions::Unlink() {
  if (!parent_) return;
  auto& sib = parent_->children_;
  sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
  parent_ = nullptr;
}

void TFCBackgroundOptions::Link(TWinControl* owner) {
  owner_ = owner;
  Unlink();
  if (!owner_) return;
  // The parent is the options of the nearest ancestor control that has any, skipping this object
  // itself.
  for (TWinControl* p = owner_->Parent(); p; p = p->Parent()) {
    if (TFCBackgroundOptions* o = FindBackgroundOptions(p); o && o != this) {
      parent_ = o;
      o->children_.push_back(this);
      break;
    }
  }
  // Children are rebuilt from scratch with a depth-first walk over the owner's controls. A control
  // that has options becomes a direct child, taken from its old parent, and its subtree is not
  // searched. Windowed controls without options are searched through.
  for (TFCBackgroundOptions* c : children_) c->parent_ = nullptr;
  children_.clear();
  std::vector<TWinControl*> stack{owner_};
  while (!stack.empty()) {
    TWinControl* w = stack.back();
    stack.pop_back();
    for (Integer i = 0; i < w->ControlCount(); ++i) {
      TControl* c = w->Controls(i);
      if (TFCBackgroundOptions* o = FindBackgroundOptions(c); o && o != this) {
        if (o->parent_) o->Unlink();
        o->parent_ = this;
        children_.push_back(o);
      } else if (auto* cw = dynamic_cast<TWinControl*>(c)) {
        stack.push_back(cw);
      }
    }
  }
  assert(!parent_ || std::count(parent_->children_.begin(), parent_->children_.end(), this) == 1);
  for ([[maybe_unused]] TFCBackgroundOptions* c : children_) assert(c->parent_ == this);
}

void TFCBackgroundOptions::Assign(TPersistent* source) {
  auto* s = dynamic_cast<TFCBackgroundOptions*>(source);
  if (!s) {
    TPersistent::Assign(source);
    return;
  }
  // Each parent flag is copied before the own values because SetOpaque, SetPicture and the glass
  // setters clear that flag. Own values are copied only when not inheriting, which keeps
  // inheritance intact.
  SetParentOpaque(s->parentOpaque_);
  if (!parentOpaque_) SetOpaque(s->opaque_);
  SetPictureVisible(s->pictureVisible_);
  SetParentPicture(s->parentPicture_);
  if (!parentPicture_) {
    SetPicture(s->picture_.get());
    SetPictureMode(s->pictureMode_);
    SetPictureTranspColor(s->pictureTranspColor_);
  }
  SetBkgrndFormVisible(s->bkgrndFormVisible_);
  SetParentBkgrndForm(s->parentBkgrndForm_);
  // A source without a form class leaves this object's form as it is.
  if (!parentBkgrndForm_ && s->bkgrndFormClass_) SetBkgrndForm(s->bkgrndFormClass_);
  SetGlassVisible(s->glassVisible_);
  SetParentGlass(s->parentGlass_);
  if (!parentGlass_) {
    SetGlassColor(s->glassColor_);
    SetGlassTranslucency(s->glassTranslucency_);
  }
}

// ---- effective values -------------------------------------------------------------------

bool TFCBackgroundOptions::Opaque() const {
  // Opaque is inherited only when the linked parent belongs to the owner's direct parent control;
  // otherwise the own value is used.
  if (parentOpaque_ && parent_ && owner_ && parent_->owner_ == owner_->Parent())
    return parent_->Opaque();
  return opaque_;
}

const TFCBackgroundOptions* TFCBackgroundOptions::PictureSource() const {
  const TFCBackgroundOptions* o = this;
  while (o->parentPicture_ && o->parent_) o = o->parent_;
  return o;
}
const TFCBackgroundOptions* TFCBackgroundOptions::FormSource() const {
  const TFCBackgroundOptions* o = this;
  while (o->parentBkgrndForm_ && o->parent_) o = o->parent_;
  return o;
}
const TFCBackgroundOptions* TFCBackgroundOptions::GlassSource() const {
  const TFCBackgroundOptions* o = this;
  while (o->parentGlass_ && o->parent_) o = o->parent_;
  return o;
}

TPicture* TFCBackgroundOptions::Picture() const { return PictureSource()->picture_.get(); }
TFCPictureMode TFCBackgroundOptions::PictureMode() const { return PictureSource()->pictureMode_; }
TColor TFCBackgroundOptions::PictureTranspColor() const {
  return PictureSource()->pictureTranspColor_;
}
TColor TFCBackgroundOptions::GlassColor() const { return GlassSource()->glassColor_; }
TFCTranslucency TFCBackgroundOptions::GlassTranslucency() const {
  return GlassSource()->glassTranslucency_;
}
TForm* TFCBackgroundOptions::BkgrndForm() const { return FormSource()->bkgrndForm_; }

// ---- setters -----------------------------------------------------------------------------

void TFCBackgroundOptions::SetOpaque(bool v) {
  // Setting the same value still counts when inheriting: it breaks inheritance and notifies.
  if (opaque_ == v && !parentOpaque_) return;
  parentOpaque_ = false;
  opaque_ = v;
  Changed(Layer::Opaque);
}
void TFCBackgroundOptions::SetParentOpaque(bool v) {
  if (parentOpaque_ == v) return;
  parentOpaque_ = v;
  Changed(Layer::Opaque);
}
void TFCBackgroundOptions::SetBkgrndFormVisible(bool v) {
  // Visibility flags are not inherited, so only this owner repaints.
  if (bkgrndFormVisible_ == v) return;
  bkgrndFormVisible_ = v;
  Refresh();
}
void TFCBackgroundOptions::SetParentBkgrndForm(bool v) {
  if (parentBkgrndForm_ == v) return;
  parentBkgrndForm_ = v;
  // Switching to inherit throws away the own form and its class.
  if (v && bkgrndForm_) {
    TForm* f = bkgrndForm_;
    bkgrndForm_ = nullptr;
    bkgrndFormClass_ = nullptr;
    delete f;
  }
  Changed(Layer::Form);
}
void TFCBackgroundOptions::SetParentPicture(bool v) {
  if (parentPicture_ == v) return;
  parentPicture_ = v;
  if (v) {
    // OnChange is detached while clearing, because PictureChanged would otherwise reset
    // parentPicture_ to false.
    picture_->OnChange = nullptr;
    picture_->SetGraphic(static_cast<TGraphic*>(nullptr));
    picture_->OnChange = [this](TObject* s) { PictureChanged(s); };
  }
  Changed(Layer::Picture);
}
void TFCBackgroundOptions::SetPicture(TPicture* v) {
  parentPicture_ = false;
  picture_->Assign(v);  // fires PictureChanged
}
void TFCBackgroundOptions::PictureChanged(TObject*) {
  // Any edit of the own picture ends inheritance.
  parentPicture_ = false;
  Changed(Layer::Picture);
}
void TFCBackgroundOptions::SetPictureMode(TFCPictureMode v) {
  if (pictureMode_ == v) return;
  pictureMode_ = v;
  Changed(Layer::Picture);
}
void TFCBackgroundOptions::SetPictureTranspColor(TColor v) {
  if (pictureTranspColor_ == v) return;
  pictureTranspColor_ = v;
  Changed(Layer::Picture);
}
void TFCBackgroundOptions::SetPictureVisible(bool v) {
  if (pictureVisible_ == v) return;
  pictureVisible_ = v;
  Refresh();
}
void TFCBackgroundOptions::SetGlassColor(TColor v) {
  if (glassColor_ == v && !parentGlass_) return;
  parentGlass_ = false;
  glassColor_ = v;
  Changed(Layer::Glass);
}
void TFCBackgroundOptions::SetGlassTranslucency(TFCTranslucency v) {
  if (glassTranslucency_ == v && !parentGlass_) return;
  parentGlass_ = false;
  glassTranslucency_ = v;
  Changed(Layer::Glass);
}
void TFCBackgroundOptions::SetGlassVisible(bool v) {
  if (glassVisible_ == v) return;
  glassVisible_ = v;
  Refresh();
}
void TFCBackgroundOptions::SetParentGlass(bool v) {
  if (parentGlass_ == v) return;
  parentGlass_ = v;
  Changed(Layer::Glass);
}

void TFCBackgroundOptions::SetBkgrndForm(const TFormClass& formClass) {
  parentBkgrndForm_ = false;
  // The old form is deleted before a new one is made. An empty class, or no owner, leaves no form,
  // but the class is still stored.
  if (bkgrndForm_) {
    TForm* f = bkgrndForm_;
    bkgrndForm_ = nullptr;
    delete f;
  }
  bkgrndFormClass_ = formClass;
  if (formClass && owner_) {
    // Painted only, never shown: it stays a hidden window of the owner.
    TForm* f = formClass(owner_);
    // The form has no border and matches the owner's client size, and its handle is created so it
    // can be painted.
    f->SetBorderStyle(bsNone);
    RECT cr = owner_->ClientRect();
    f->SetBounds(0, 0, cr.right, cr.bottom);
    f->HandleNeeded();
    bkgrndForm_ = f;
  }
  Changed(Layer::Form);
}

void TFCBackgroundOptions::Changed(Layer layer) {
  for (TFCBackgroundOptions* c : children_) {
    // Recursion stops at a child that does not inherit this layer, so that child's subtree keeps
    // its own values.
    bool inherits = (layer == Layer::Opaque && c->parentOpaque_) ||
                    (layer == Layer::Picture && c->parentPicture_) ||
                    (layer == Layer::Form && c->parentBkgrndForm_) ||
                    (layer == Layer::Glass && c->parentGlass_);
    if (inherits) c->Changed(layer);
  }
  Refresh();
}

void TFCBackgroundOptions::Refresh() {
  if (owner_ && owner_->HandleAllocated() &&
      !owner_->ComponentState().Contains(csDestroying))
    owner_->Invalidate();
}

// ---- painting --------------------------------------------------------------------------

bool TFCBackgroundOptions::NeedsCustomPainting() {
  // These cached flags drive Paint and DrawPicture. Glass at translucency 255 is inactive because
  // its table leaves pixels unchanged. A picture counts only when its graphic is non-empty with
  // positive size.
  isOpaque_ = Opaque();
  glassActive_ = glassVisible_ && GlassTranslucency() < 255;
  TPicture* pic = Picture();
  TGraphic* g = pic ? pic->Graphic() : nullptr;
  pictureActive_ = pictureVisible_ && g && !g->Empty() && g->Width() > 0 && g->Height() > 0;
  formActive_ = bkgrndFormVisible_ && BkgrndForm() != nullptr;
  return !isOpaque_ || glassActive_ || pictureActive_ || formActive_;
}

namespace {

// Where the picture goes in a client area of w x h.
RECT PicturePlace(TFCPictureMode mode, Integer w, Integer h, Integer pw, Integer ph) {
  switch (mode) {
    case fcpmCenter: {
      // When the picture is larger than the client area the offsets are negative and the picture
      // is clipped on both sides.
      Integer l = (w - pw) / 2, t = (h - ph) / 2;
      return RECT{l, t, l + pw, t + ph};
    }
    case fcpmCenterStretch: {
      // For example, w=200, h=100 and a 50x50 picture give scale min(4,2)=2, so the picture is
      // 100x100 at {50,0,150,100}.
      double scale = std::min(static_cast<double>(w) / pw, static_cast<double>(h) / ph);
      Integer dw = static_cast<Integer>(pw * scale), dh = static_cast<Integer>(ph * scale);
      Integer l = (w - dw) / 2, t = (h - dh) / 2;
      return RECT{l, t, l + dw, t + dh};
    }
    case fcpmStretch: return RECT{0, 0, w, h};
    default: return RECT{0, 0, pw, ph};  // the first tile
  }
}

bool Covers(const RECT& outer, const RECT& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

bool Meets(const RECT& a, const RECT& b) {
  // Strict comparisons, so rectangles that only share an edge do not meet.
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

void Fill(TCanvas* c, const RECT& r, TColor color) {
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(color);
  c->FillRect(r);
}

}  // namespace

void TFCBackgroundOptions::DrawPicture(TCanvas* canvas, const RECT& rect, POINT at) {
  // Called only when pictureActive_ is set, so pw and ph are positive and the tile division below
  // is defined.
  TGraphic* g = Picture()->Graphic();
  RECT client = owner_->ClientRect();
  const Integer pw = g->Width(), ph = g->Height();
  std::unique_ptr<TBitmap> keyed;
  TGraphic* draw = g;
  TColor transp = PictureTranspColor();
  // Only bitmaps get a colour-keyed copy; other graphic types are drawn as they are, with no
  // transparency.
  if (transp != clNone) {
    if (auto* b = dynamic_cast<TBitmap*>(g)) {
      keyed = std::make_unique<TBitmap>();
      keyed->Assign(b);
      keyed->SetTransparentColor(transp);
      keyed->SetTransparent(true);
      draw = keyed.get();
    }
  }
  auto put = [&](const RECT& place) {
    if (!Meets(place, rect)) return;
    // Places are in owner client coordinates; subtracting at moves them into the off-screen
    // bitmap.
    canvas->StretchDraw(TEOffset(place, -at.x, -at.y), draw);
  };
  TFCPictureMode mode = PictureMode();
  if (mode != fcpmTile) {
    put(PicturePlace(mode, client.right, client.bottom, pw, ph));
    return;
  }
  // Starts at the tile boundary at or before rect.top. With top=70 and ph=32 that is 64; with
  // top=-10, truncation gives 0, so the extra -ph step moves it to -32.
  for (Integer y = (rect.top / ph) * ph - (rect.top < 0 ? ph : 0); y < rect.bottom; y += ph)
    for (Integer x = (rect.left / pw) * pw - (rect.left < 0 ? pw : 0); x < rect.right; x += pw)
      put(RECT{x, y, x + pw, y + ph});
}

void TFCBackgroundOptions::ApplyGlass(TBitmap& bmp, const RECT&) {
  TColor c = ColorToRGB(GlassColor());
  TFCTranslucency t = GlassTranslucency();
  auto r = TEGlassTable(GetRValue(c), t);
  auto g = TEGlassTable(GetGValue(c), t);
  auto b = TEGlassTable(GetBValue(c), t);
  for (Integer y = 0; y < bmp.Height(); ++y) {
    // Each row is read as 32-bit pixels with red in bits 16-23 and blue in the low byte. The top
    // byte comes out zero.
    auto* row = reinterpret_cast<uint32_t*>(bmp.ScanLine(y));
    for (Integer x = 0; x < bmp.Width(); ++x) {
      uint32_t p = row[x];
      row[x] = (uint32_t{r[(p >> 16) & 0xFF]} << 16) | (uint32_t{g[(p >> 8) & 0xFF]} << 8) |
               b[p & 0xFF];
    }
  }
}

void TFCBackgroundOptions::Paint(HDC dc, RECT rect) {
  if (!owner_) return;
  // Without custom layers the owner's colour is filled straight onto the DC, with no off-screen
  // bitmap.
  if (!NeedsCustomPainting()) {
    HBRUSH br = CreateSolidBrush(ColorToRGB(owner_->Color()));
    if (rect.IsEmpty()) rect = owner_->ClientRect();
    FillRect(dc, &rect, br);
    DeleteObject(br);
    return;
  }
  // An empty rectangle means the whole client area.
  if (rect.IsEmpty()) rect = owner_->ClientRect();
  if (rect.IsEmpty()) return;
  std::unique_ptr<TBitmap> owned = TENewBitmap(rect.Width(), rect.Height());
  TBitmap& bmp = *owned;
  TCanvas* canvas = bmp.Canvas();
  const RECT local{0, 0, rect.Width(), rect.Height()};
  const POINT at{rect.left, rect.top};
  // Glass at translucency 0 hides everything, so nothing under it is drawn.
  if (glassActive_ && GlassTranslucency() == 0) {
    Fill(canvas, local, ColorToRGB(GlassColor()));
  } else {
    bool pictureCovers = false;
    // A picture with a transparent colour never counts as covering. Tiling always covers.
    if (pictureActive_ && PictureTranspColor() == clNone) {
      TGraphic* g = Picture()->Graphic();
      RECT client = owner_->ClientRect();
      pictureCovers = PictureMode() == fcpmTile ||
                      Covers(PicturePlace(PictureMode(), client.right, client.bottom, g->Width(),
                                          g->Height()),
                             rect);
    }
    TWinControl* parent = owner_->Parent();
    if (parent && parent->HandleAllocated() && !isOpaque_ && !formActive_ && !pictureCovers) {
      // The parent's own painting under the rectangle.
      POINT me = owner_->ClientToScreen(POINT{0, 0});
      POINT pc = parent->ClientToScreen(POINT{0, 0});
      Fill(canvas, local, ColorToRGB(parent->Color()));
      // Offset of the parent's client origin from the rectangle's corner. For example, owner at
      // screen (100,50), parent at (90,40) and rect at (5,5) give (-15,-15).
      PaintWindowTo(parent->Handle(), canvas->Handle(),
                    POINT{pc.x - me.x - rect.left, pc.y - me.y - rect.top}, false);
    } else if (formActive_) {
      TForm* f = BkgrndForm();
      RECT cr = owner_->ClientRect();
      // The form is resized again if the owner's client area has changed since it was made.
      if (f->Width() != cr.right || f->Height() != cr.bottom) f->SetBounds(0, 0, cr.right, cr.bottom);
      TEPaintTree(f->Handle(), canvas->Handle(), POINT{-rect.left, -rect.top});
    } else if (pictureActive_) {
      // Uses the colour of the control whose picture is being inherited, when that options object
      // has an owner.
      TWinControl* src = PictureSource()->owner_ ? PictureSource()->owner_ : owner_;
      Fill(canvas, local, ColorToRGB(src->Color()));
    } else {
      Fill(canvas, local, ColorToRGB(owner_->Color()));
    }
    if (pictureActive_) DrawPicture(canvas, rect, at);
    if (glassActive_) ApplyGlass(bmp, local);
  }
  // The finished layers are copied to the DC at the rectangle's position in one blit.
  BitBlt(dc, rect.left, rect.top, rect.Width(), rect.Height(), canvas->Handle(), 0, 0, SRCCOPY);
}
