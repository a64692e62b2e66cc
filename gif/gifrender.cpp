// Rendering frames to bitmaps and masks, drawing them scaled, tiled and
// transparent, and converting other pictures into frames and images.
#include <algorithm>
#include <cassert>

#include "gif/gifreduce.h"
#include "gif/gifstream.h"

namespace {

// Resizes the table to exactly 256 entries, so every byte of an 8-bit DIB names an entry; added
// entries are value-initialised and longer tables are cut.
TGIFPalette Padded(TGIFPalette p) {
  p.resize(256);
  return p;
}

// Rounds a * b / c to nearest, as the window system's multiply-divide does.
Integer MulDiv(Integer a, Integer b, Integer c) {
  // A zero divisor gives -1 rather than dividing.
  if (c == 0) return -1;
  int64_t n = static_cast<int64_t>(a) * b;
  // Adds half the divisor before dividing, rounding halves away from zero for a positive divisor:
  // a*b = 7, c = 2 gives (14 + 2) / 4 = 4 for 3.5, and -7 gives (-14 - 2) / 4 = -4.
  int64_t q = (2 * n + (n >= 0 ? c : -c)) / (2 * static_cast<int64_t>(c));
  return static_cast<Integer>(q);
}

// Draws `source` into `target` of `dc`, keeping the destination where the
// mask has 1 bits: the destination is and-ed with the mask (white where
// transparent) and or-ed with the source whose transparent pixels are black.
void MaskedStretchBlit(HDC dc, const RECT& target, TBitmap& mask, TBitmap& source) {
  // Both bitmaps are read over the source's width and height, so the mask is expected to be at
  // least that large.
  TDib* src = source.Dib();
  TDib* msk = mask.Dib();
  if (!src || !msk) return;
  src->Flush();
  // A 32-bit copy of the source in which every pixel under a set mask bit is black, so the OR pass
  // below leaves the destination there unchanged.
  auto work = std::make_unique<TDib>(src->Width(), src->Height(), 32);
  for (Integer y = 0; y < src->Height(); ++y)
    for (Integer x = 0; x < src->Width(); ++x)
      work->SetPixel(x, y, msk->GetRawPixel(x, y) ? RGB(0, 0, 0) : src->GetPixel(x, y));
  TBitmap workBitmap;
  workBitmap.SetHandle(CreateBitmapFromDib(std::move(work)));
  HDC maskDC = mask.Canvas()->Handle();
  HDC workDC = workBitmap.Canvas()->Handle();
  // When a monochrome mask is blitted onto a colour DC, 0 bits take the text colour and 1 bits the
  // background colour, so this makes transparent pixels white and opaque ones black for the AND.
  // The old colours are restored after both passes.
  COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0));
  COLORREF oldBk = SetBkColor(dc, RGB(255, 255, 255));
  StretchBlt(dc, target.left, target.top, target.Width(), target.Height(), maskDC, 0, 0,
             src->Width(), src->Height(), SRCAND);
  StretchBlt(dc, target.left, target.top, target.Width(), target.Height(), workDC, 0, 0,
             src->Width(), src->Height(), SRCPAINT);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
}

}  // namespace

// ---- frame palette and bitmap ----

std::vector<RGBQUAD> TGIFSubImage::Palette() {
  // Dithered rendering always uses the 216-entry cube; otherwise the local map, falling back to
  // the image's palette when the local map is empty.
  if (image_ && image_->RendersDithered()) return CreateCubePalette();
  if (colorMap_.Empty() && image_) return image_->Palette();
  return colorMap_.ExportQuads();
}

void TGIFSubImage::SetBitmap(std::unique_ptr<TBitmap> bitmap) { bitmap_ = std::move(bitmap); }

TBitmap* TGIFSubImage::Bitmap() {
  // A cached bitmap is returned as is. An empty frame with a size gets a blank 8-bit bitmap with
  // all pixels at index 0. An empty frame without a size returns null.
  if (bitmap_ || Empty()) {
    if (!bitmap_ && Empty() && width_ > 0 && height_ > 0) {
      auto dib = std::make_unique<TDib>(width_, height_, 8);
      dib->SetPalette(Padded(Palette()));
      bitmap_ = std::make_unique<TBitmap>();
      bitmap_->SetHandle(CreateBitmapFromDib(std::move(dib)));
    }
    return bitmap_.get();
  }
  bool dithered = image_ && image_->RendersDithered();
  if (image_) image_->Progress(psStarting, 0, false, gifmsg::kRendering);
  // An abort discards the bitmap and mask, so null is returned, but the run still ends with the
  // usual end report. Any other exception reports the end at 0 and propagates.
  try {
    BuildBitmap(dithered);
  } catch (const EAbort&) {
    bitmap_.reset();
    mask_.reset();
  } catch (...) {
    if (image_) image_->Progress(psEnding, 0, false, gifmsg::kRendering);
    throw;
  }
  if (image_) {
    image_->Progress(psEnding, 100, image_->PaletteModified, gifmsg::kRendering);
    if (image_->PaletteModified) image_->SignalChanged();
  }
  return bitmap_.get();
}

// data_ holds width * height palette indices, row by row with no padding.
void TGIFSubImage::BuildBitmap(bool dithered) {
  const Integer w = width_, h = height_;
  auto dib = std::make_unique<TDib>(w, h, 8);
  TGIFColorMap& map = ActiveColorMap();
  // A mask is built only when one is requested, the frame is transparent, it has a control
  // extension and no mask exists yet. maskNeeded_ is cleared either way, so a later call does not
  // rebuild it.
  bool makeMask = maskNeeded_ && transparent_ && gce_ && !mask_;
  maskNeeded_ = false;
  const Byte tIndex = gce_ ? gce_->TransparentColorIndex() : 0;
  std::unique_ptr<TDib> mask;
  if (makeMask) mask = std::make_unique<TDib>(w, h, 1);
  bool anyMasked = false;
  if (!dithered) {
    dib->SetPalette(Padded(Palette()));
    for (Integer y = 0; y < h; ++y) {
      const Byte* in = data_.data() + static_cast<size_t>(y) * w;
      std::copy(in, in + w, dib->ScanLine(y));
      if (!mask) continue;
      Byte* mrow = mask->ScanLine(y);
      for (Integer x = 0; x < w; ++x)
        if (in[x] == tIndex) {
          // Bit 7 of each mask byte is the leftmost pixel: x = 10 sets 0x20 in byte 1.
          mrow[x >> 3] |= static_cast<Byte>(0x80 >> (x & 7));
          anyMasked = true;
        }
      // Progress is reported every 32 rows as the percentage of rows done.
      if (image_ && y % 32 == 0) image_->Progress(psRunning, static_cast<Byte>(y * 100 / h), false, gifmsg::kRendering);
    }
  } else {
    dib->SetPalette(Padded(CreateCubePalette()));
    TNetscapeColorLookup lookup;
    TFloydSteinbergDitherer ditherer(w, lookup);
    // Pixels under the mask take the cube entry of the transparent colour.
    Byte maskValue = 0;
    if (mask && tIndex < map.Count()) {
      TGIFColor c = map.Entry(tIndex);
      // Rounds k * v / 51 to nearest, giving the cube digit already multiplied by its weight:
      // green 128 with k = 6 gives (768 + 25) / 51 = 15. The sum is capped at 215, the last cube
      // entry.
      auto round51 = [](Integer v, Integer k) { return (k * v + 25) / 51; };
      maskValue = static_cast<Byte>(std::min(215, c.Blue / 51 + round51(c.Green, 6) + round51(c.Red, 36) + 1));
    }
    for (Integer y = 0; y < h; ++y) {
      const Byte* in = data_.data() + static_cast<size_t>(y) * w;
      Byte* out = dib->ScanLine(y);
      Byte* mrow = mask ? mask->ScanLine(y) : nullptr;
      if (mask) std::fill(out, out + w, maskValue);
      // The ditherer decides the column order, left to right on even rows and right to left on odd
      // ones. The loop ends when Column() leaves 0..w-1, and EndRow reverses the direction for the
      // next row.
      for (Integer x = ditherer.Column(); x >= 0 && x < w; x = ditherer.Column()) {
        if (mrow && in[x] == tIndex) {
          mrow[x >> 3] |= static_cast<Byte>(0x80 >> (x & 7));
          anyMasked = true;
          // Skip advances the ditherer's column so the next pixel is mapped in the right place; no
          // colour is matched for this one.
          ditherer.Skip();
          continue;
        }
        // An index past the end of the colour map is dithered as a default-constructed colour.
        TGIFColor c = in[x] < map.Count() ? map.Entry(in[x]) : TGIFColor{};
        out[x] = static_cast<Byte>(ditherer.MapPixel(c.Red, c.Green, c.Blue).Index);
      }
      ditherer.EndRow();
    }
  }
  bitmap_ = std::make_unique<TBitmap>();
  bitmap_->SetHandle(CreateBitmapFromDib(std::move(dib)));
  // A mask DIB with no set bits is dropped, and any existing mask_ is kept.
  if (anyMasked) {
    mask_ = std::make_unique<TBitmap>();
    mask_->SetHandle(CreateBitmapFromDib(std::move(mask)));
  }
}

bool TGIFSubImage::HasMask() {
  // A pending mask request forces a full rebuild, since BuildBitmap makes the mask only while
  // building the bitmap.
  if (maskNeeded_ && transparent_) {
    bitmap_.reset();
    mask_.reset();
    Bitmap();
  }
  return mask_ != nullptr;
}

// ---- drawing ----

void TGIFSubImage::Draw(TCanvas* canvas, const RECT& r, bool transparent, bool tile) {
  TBitmap* bitmap = Bitmap();
  if (!bitmap || !image_) return;
  // Clamping to 1 keeps MulDiv's divisor non-zero for an image of zero size.
  Integer iw = std::max<Integer>(image_->Width(), 1), ih = std::max<Integer>(image_->Height(), 1);
  std::vector<RECT> targets;
  if (!tile) {
    Integer w = r.Width(), h = r.Height();
    // Scales frame bounds from image to target coordinates: image 100 wide, r 200 wide, left_ 10,
    // width_ 30 gives x from 20 to 80.
    targets.push_back(RECT{r.left + MulDiv(left_, w, iw), r.top + MulDiv(top_, h, ih),
                           r.left + MulDiv(left_ + width_, w, iw),
                           r.top + MulDiv(top_ + height_, h, ih)});
  } else {
    // Tiles repeat every image width and height, at the frame's unscaled size, starting at the
    // frame's offset. Each tile starting inside r is drawn, even if it runs past r's edge.
    for (Integer y = r.top + top_; y < r.bottom; y += ih)
      for (Integer x = r.left + left_; x < r.right; x += iw)
        targets.push_back(RECT{x, y, x + width_, y + height_});
  }
  HDC dc = canvas->Handle();
  if (transparent && transparent_ && HasMask()) {
    // HasMask may have rebuilt and replaced the bitmap, so the pointer is fetched again.
    bitmap = Bitmap();
    for (const RECT& t : targets) MaskedStretchBlit(dc, t, *mask_, *bitmap);
  } else {
    HDC src = bitmap->Canvas()->Handle();
    for (const RECT& t : targets)
      StretchBlt(dc, t.left, t.top, t.Width(), t.Height(), src, 0, 0, width_, height_, SRCCOPY);
  }
}

// ---- conversion into a frame ----

void TGIFSubImage::AssignTo(TPersistent* dest) {
  if (auto* b = dynamic_cast<TBitmap*>(dest)) {
    b->Assign(Bitmap());
    return;
  }
  TGIFItem::AssignTo(dest);
}

void TGIFSubImage::Assign(TPersistent* source) {
  if (!source) {
    Clear();
  } else if (auto* f = dynamic_cast<TGIFSubImage*>(source)) {
    // Assigning a frame to itself is ignored.
    if (f != this) AssignFrame(f);
  } else if (auto* b = dynamic_cast<TBitmap*>(source)) {
    AssignBitmap(b);
  } else if (auto* icon = dynamic_cast<TIcon*>(source)) {
    Clear();
    if (icon->Empty()) return;
    TBitmap copy;
    copy.Assign(icon->Bitmap());
    // Transparency is turned off on the copy so AssignBitmap builds no mask from it. The mask is
    // instead built from the icon's own transparent colour, one byte per pixel, 1 where the pixel
    // matches.
    copy.SetTransparent(false);
    AssignBitmap(&copy);
    // The icon's transparent colour becomes the frame's mask.
    TDib* d = icon->Bitmap()->Dib();
    d->Flush();
    COLORREF key = ColorToRGB(icon->Bitmap()->TransparentColor());
    auto mask = std::make_unique<TDib>(d->Width(), d->Height(), 8);
    for (Integer y = 0; y < d->Height(); ++y)
      for (Integer x = 0; x < d->Width(); ++x) mask->ScanLine(y)[x] = d->GetPixel(x, y) == key;
    TBitmap m;
    m.SetHandle(CreateBitmapFromDib(std::move(mask)));
    ApplyMask(&m);
  } else if (auto* g = dynamic_cast<TGraphic*>(source)) {
    Clear();
    if (g->Empty()) return;
    TBitmap temp;
    temp.Assign(g);
    AssignBitmap(&temp);
  } else if (auto* p = dynamic_cast<TPicture*>(source)) {
    // A picture is handled by assigning its graphic through this same method.
    Assign(p->Graphic());
  } else {
    TGIFItem::Assign(source);
  }
}

void TGIFSubImage::AssignFrame(TGIFSubImage* source) {
  Clear();
  // A source with neither pixels nor extensions leaves this frame cleared.
  if (source->Empty() && source->extensions_.empty()) return;
  if (!source->Empty()) {
    left_ = source->left_;
    top_ = source->top_;
    width_ = source->width_;
    height_ = source->height_;
    packedFields_ = source->packedFields_;
    data_ = source->data_;
    colorMap_.Assign(&source->colorMap_);
    if (image_) {
      // The bounds setter grows the screen of this frame's image as needed.
      SetBounds(left_, top_, width_, height_);
    }
  }
  // Extensions are cloned with this frame as their owner.
  for (auto& e : source->extensions_) AddExtension(e->Clone(this));
  // A rendered bitmap is copied, but the mask is not; it is rebuilt from the frame's data when
  // needed.
  if (source->bitmap_) {
    bitmap_ = std::make_unique<TBitmap>();
    bitmap_->Assign(source->bitmap_.get());
  }
}

void TGIFSubImage::AssignBitmap(TBitmap* source) {
  Clear();
  TDib* d = source->Dib();
  // A source without a DIB, or of zero width or height, leaves the frame cleared.
  if (!d || d->Width() == 0 || d->Height() == 0) return;
  d->Flush();
  // The loops below write width * height bytes into data_ after this call.
  SetBounds(0, 0, d->Width(), d->Height());
  std::unique_ptr<TBitmap> reduced;
  TDib* in = d;
  Integer bpp = d->BitsPerPixel();
  // Depths other than 1, 4 and 8 are reduced first, using the image's method, dither and bits, or
  // crNetscape, nearest and 8 without an image. A reduction giving no DIB raises
  // kInvalidDimensions. A 24-bit result (crNone) falls through to the true-colour branch below.
  if (bpp != 1 && bpp != 4 && bpp != 8) {
    TColorReduction method = image_ ? image_->ReductionMethod : TColorReduction::crNetscape;
    reduced = ReduceBitmapColors(*source, method, image_ ? image_->DitherKind : dtNearest, nullptr,
                                 image_ ? image_->QuantizeBits() : 8);
    in = reduced->Dib();
    if (!in) throw GIFException(gifmsg::kInvalidDimensions);
    bpp = in->BitsPerPixel();
  }
  if (image_) image_->Progress(psStarting, 0, false, gifmsg::kConverting);
  const Integer w = width_, h = height_;
  try {
    if (bpp == 1 || bpp == 4 || bpp == 8) {
      std::vector<RGBQUAD> pal = in->Palette();
      if (bpp == 8 && reduced) {
        // Only the entries the pixels can name, up to the highest used.
        Integer highest = 0;
        for (Integer y = 0; y < h; ++y)
          for (Integer x = 0; x < w; ++x) highest = std::max<Integer>(highest, in->ScanLine(y)[x]);
        pal.resize(static_cast<size_t>(highest) + 1);
      }
      colorMap_.ImportQuads(pal);
      for (Integer y = 0; y < h; ++y) {
        const Byte* line = in->ScanLine(y);
        Byte* out = data_.data() + static_cast<size_t>(y) * w;
        for (Integer x = 0; x < w; ++x) {
          if (bpp == 1)
            out[x] = (line[x >> 3] >> (7 - (x & 7))) & 1;
          else if (bpp == 4)
            out[x] = (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4);
          else
            out[x] = line[x];
        }
        if (image_ && y % 32 == 0) image_->Progress(psRunning, static_cast<Byte>(y * 100 / h), false, gifmsg::kConverting);
      }
    } else {
      // True colour without reduction: collect the table, remembering the
      // last few colours met (neighbouring pixels mostly repeat them).
      std::unique_ptr<TDib> rgb = in->BitsPerPixel() == 24 ? nullptr : in->Convert(24);
      const TDib& src = rgb ? *rgb : *in;
      struct TRecent {
        // No RGB value has its top byte set, so this colour never matches an unused slot.
        uint32_t Color = 0xFFFFFFFF;
        Integer Index = 0;
      };
      std::array<TRecent, 8> ring{};
      Integer next = 0, hit = 0;
      for (Integer y = 0; y < h; ++y) {
        const Byte* line = src.ScanLine(y);
        Byte* out = data_.data() + static_cast<size_t>(y) * w;
        for (Integer x = 0; x < w; ++x) {
          // 24-bit DIB rows store blue, green, red.
          uint32_t c = RGB(line[3 * x + 2], line[3 * x + 1], line[3 * x]);
          Integer index = -1;
          for (Integer k = 0; k < 8; ++k) {
            // The search starts at the last hit and goes backwards through the ring.
            Integer slot = (hit - k + 8) % 8;
            if (ring[slot].Color == c) {
              index = ring[slot].Index;
              hit = slot;
              break;
            }
          }
          if (index < 0) {
            // A miss adds the colour to the map, or finds it there, and overwrites the oldest ring
            // slot, which rotates through all eight.
            index = colorMap_.AddUnique(c);
            ring[next] = {c, index};
            hit = next;
            next = (next + 1) % 8;
          }
          out[x] = static_cast<Byte>(index);
        }
        if (image_ && y % 32 == 0) image_->Progress(psRunning, static_cast<Byte>(y * 100 / h), false, gifmsg::kConverting);
      }
    }
    if (source->Transparent()) {
      // The mask compares pixels of the original source, not the reduced copy, against its
      // transparent colour.
      COLORREF key = ColorToRGB(source->TransparentColor());
      auto mask = std::make_unique<TDib>(w, h, 8);
      for (Integer y = 0; y < h; ++y)
        for (Integer x = 0; x < w; ++x) mask->ScanLine(y)[x] = d->GetPixel(x, y) == key;
      TBitmap m;
      m.SetHandle(CreateBitmapFromDib(std::move(mask)));
      ApplyMask(&m);
    }
  } catch (...) {
    if (image_) image_->Progress(psEnding, 0, false, gifmsg::kConverting);
    throw;
  }
  if (image_) image_->Progress(psEnding, 100, false, gifmsg::kConverting);
}

void TGIFSubImage::ApplyMask(TBitmap* maskBitmap) {
  colorMap_.SortByUse();
  // Sorting comes first; at least one entry is needed and at most 255, leaving room for the added
  // transparent entry.
  if (colorMap_.Count() < 1 || colorMap_.Count() > 255) return;
  Integer index = colorMap_.Add(RGB(0, 0, 0));
  TDib* m = maskBitmap->Dib();
  std::unique_ptr<TDib> m8 = m->BitsPerPixel() == 8 ? nullptr : m->Convert(8);
  const TDib& mask = m8 ? *m8 : *m;
  bool any = false;
  // Only the overlap of the frame and the mask is read, and any non-zero mask byte marks a pixel
  // transparent.
  for (Integer y = 0; y < height_ && y < mask.Height(); ++y)
    for (Integer x = 0; x < width_ && x < mask.Width(); ++x)
      if (mask.ScanLine(y)[x]) {
        data_[static_cast<size_t>(y) * width_ + x] = static_cast<Byte>(index);
        any = true;
      }
  // With no masked pixel, the added entry is removed and no control extension is created.
  if (!any) {
    colorMap_.RemoveEntry(index);
    return;
  }
  auto gce = std::make_unique<TGIFGraphicControlExtension>(this);
  gce->SetTransparentColorIndex(index);
  gce->SetTransparent(true);
  AddExtension(std::move(gce));
  // The cached bitmap no longer matches the changed data and must be built again.
  DropBitmap();
}

// ---- the image's bitmap, palette and conversions ----

std::vector<RGBQUAD> TGIFImage::Palette() {
  // Falls back from the cube (when dithered) to the global map, then to the first frame's local
  // map, and finally to an empty table.
  if (RendersDithered()) return CreateCubePalette();
  if (!GlobalColorMap().Empty()) return GlobalColorMap().ExportQuads();
  if (!frames_.empty() && !frames_[0]->ColorMap().Empty()) return frames_[0]->ColorMap().ExportQuads();
  return {};
}

TBitmap* TGIFImage::Bitmap() {
  if (Empty()) return nullptr;
  if (bitmap_) return bitmap_.get();
  TGIFSubImage* f = frames_[0].get();
  auto b = std::make_unique<TBitmap>();
  // A frame covering the whole screen at the origin has its bitmap copied. Otherwise a 32-bit
  // screen-size bitmap gets the frame drawn at its offset, at scale 1 because the rectangle equals
  // the image size, with no transparency.
  if (f->Left() == 0 && f->Top() == 0 && f->Width() == Width() && f->Height() == Height() && f->Bitmap()) {
    b->Assign(f->Bitmap());
  } else if (Width() > 0 && Height() > 0) {
    b->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(Width(), Height(), 32)));
    f->Draw(b->Canvas(), RECT{0, 0, Width(), Height()}, false, false);
  }
  // The cached bitmap is kept even when it stayed empty for a zero-size image. Edits to it mark
  // this image changed.
  b->OnChange = [this](TObject*) { Changed(); };
  bitmap_ = std::move(b);
  return bitmap_.get();
}

void TGIFImage::AssignTo(TPersistent* dest) {
  if (auto* b = dynamic_cast<TBitmap*>(dest)) {
    b->Assign(Bitmap());
    return;
  }
  TGraphic::AssignTo(dest);
}

void TGIFImage::Assign(TPersistent* source) {
  if (source == this) return;
  if (!source) {
    Clear();
    Changed();
    return;
  }
  if (auto* g = dynamic_cast<TGIFImage*>(source)) {
    Clear();
    // The source's handlers receive the copy's progress and warnings; they are cleared again on
    // both the normal and the exception path.
    OnProgress = g->OnProgress;
    OnWarningReport = g->OnWarningReport;
    try {
      Progress(psStarting, 0, false, gifmsg::kCopying);
      GlobalColorMap().Assign(&g->GlobalColorMap());
      header_.Width = g->header_.Width;
      header_.Height = g->header_.Height;
      header_.PackedFields = g->header_.PackedFields;
      header_.BackgroundColorIndex = g->header_.BackgroundColorIndex;
      header_.AspectRatio = g->header_.AspectRatio;
      PainterPriority = g->PainterPriority;
      BackdropColor = g->BackdropColor;
      PaintOptions = g->PaintOptions;
      ReductionMethod = g->ReductionMethod;
      DitherKind = g->DitherKind;
      for (Integer i = 0; i < g->Count(); ++i) {
        auto f = std::make_unique<TGIFSubImage>(this);
        f->Assign(g->Frame(i));
        frames_.push_back(std::move(f));
        // Progress counts frames copied: three frames report 33, 66 and 100.
        Progress(psRunning, static_cast<Byte>((i + 1) * 100 / g->Count()), false, gifmsg::kCopying);
      }
      Progress(psEnding, 100, false, gifmsg::kCopying);
    } catch (...) {
      Progress(psEnding, 0, false, gifmsg::kCopying);
      OnProgress = nullptr;
      OnWarningReport = nullptr;
      throw;
    }
    OnProgress = nullptr;
    OnWarningReport = nullptr;
    Changed();
    return;
  }
  Clear();
  auto f = std::make_unique<TGIFSubImage>(this);
  try {
    // The new frame is added only if conversion succeeds. On EConvertError it is dropped, the base
    // class assignment is tried on the already-cleared image, and Changed is not called here.
    f->Assign(source);
  } catch (const EConvertError&) {
    TGraphic::Assign(source);
    return;
  }
  frames_.push_back(std::move(f));
  Changed();
}
