/*
 * Draws a bitmap into a destination rectangle. Both public entry points go through Draw, which
 * sets the stretch mode, builds a colour-key mask when plain transparency is asked for, and
 * optionally clips to the destination. It then either tiles the bitmap or places one copy in the
 * rectangle that Layout computes. Transfer performs each single blit: the canvas's brush copy, a
 * two-pass mask blit (AND with the mask, then OR with the image), or a plain copy.
 */
#include "complib/ucldraw.h"

#include <cmath>
#include <vector>

#include "platform/ws/gdi.h"
#include "platform/ws/regions.h"

namespace {

// Passed to SetStretchBltMode; 3 is the GDI COLORONCOLOR mode, which drops eliminated rows and
// columns instead of blending them.
constexpr int kColorOnColor = 3;

// The target rectangle of the layout flags (tiles excepted).
RECT Layout(const RECT& dest, Integer bw, Integer bh, Word flags) {
  const Integer dw = dest.right - dest.left, dh = dest.bottom - dest.top;
  // Stretch takes precedence over centring. Only the two aspect bits pick the variant, so
  // ucdStretch alone returns dest unchanged.
  if ((flags & ucdStretch) != 0) {
    switch (flags & ucdProportional) {
      case ucdKeepHeight: {
        // Example: dest 100×50 and bitmap 40×20 give width lround(50*40/20) = 100. A zero-height
        // bitmap gives width 0, which Draw treats as an empty target.
        const Integer w = bh > 0 ? static_cast<Integer>(std::lround(static_cast<double>(dh) * bw / bh)) : 0;
        return RECT{dest.left, dest.top, dest.left + w, dest.bottom};
      }
      case ucdKeepWidth: {
        const Integer h = bw > 0 ? static_cast<Integer>(std::lround(static_cast<double>(dw) * bh / bw)) : 0;
        return RECT{dest.left, dest.top, dest.right, dest.top + h};
      }
      // Both aspect bits set scales by the smaller ratio. Dest 100×50 with a 40×40 bitmap gives
      // scale min(2.5, 1.25) = 1.25, so the target is 50×50 at the top-left corner.
      case ucdProportional: {
        if (bw <= 0 || bh <= 0) return RECT{dest.left, dest.top, dest.left, dest.top};
        const double scale = std::min(static_cast<double>(dw) / bw, static_cast<double>(dh) / bh);
        return RECT{dest.left, dest.top, dest.left + static_cast<Integer>(std::lround(bw * scale)),
                    dest.top + static_cast<Integer>(std::lround(bh * scale))};
      }
      default:
        return dest;
    }
  }
  if ((flags & ucdCenter) != 0) {
    // A bitmap larger than dest gets a negative offset and overhangs on both sides; dw 10 and bw
    // 20 give x = left - 5.
    const Integer x = dest.left + (dw - bw) / 2, y = dest.top + (dh - bh) / 2;
    return RECT{x, y, x + bw, y + bh};
  }
  // Neither stretch nor centre: natural size at the top-left corner, which may extend past dest.
  return RECT{dest.left, dest.top, dest.left + bw, dest.top + bh};
}

// A copy of `bitmap` with pixels of `color` black, and a mask white there
// and black elsewhere (both 24-bit, so no colour conversion applies).
void MakeColorMask(TBitmap* bitmap, TColor color, TBitmap& image, TBitmap& mask) {
  const Integer w = bitmap->Width(), h = bitmap->Height();
  image.Assign(bitmap);
  image.SetPixelFormat(pf24bit);
  mask.SetPixelFormat(pf24bit);
  mask.SetSize(w, h);
  const COLORREF key = ColorToRGB(color);
  TDib* src = bitmap->Dib();
  src->Flush();
  TDib* img = image.Dib();
  TDib* msk = mask.Dib();
  for (Integer y = 0; y < h; ++y)
    for (Integer x = 0; x < w; ++x) {
      // The comparison is exact after ColorToRGB, so a pixel that only nearly matches stays
      // opaque.
      const bool transparent = src->GetPixel(x, y) == key;
      msk->SetPixel(x, y, transparent ? RGB(255, 255, 255) : RGB(0, 0, 0));
      // Keyed pixels turn black in the image so that the OR pass in Transfer adds nothing there,
      // while their white mask pixels keep the destination in the AND pass.
      if (transparent) img->SetPixel(x, y, RGB(0, 0, 0));
    }
}

void Transfer(TCanvas* canvas, const RECT& t, TBitmap* bitmap, TColor color, Word flags, TBitmap* mask,
              TBitmap* colorImage, TBitmap* colorMask) {
  HDC dc = canvas->Handle();
  const Integer bw = bitmap->Width(), bh = bitmap->Height();
  const RECT src{0, 0, bw, bh};
  // Brush copy ignores any mask and keys on the bitmap's own transparent colour; Draw has already
  // set the brush to `color`.
  if ((flags & ucdBrushCopy) != 0) {
    canvas->BrushCopy(t, bitmap, src, bitmap->TransparentColor());
    return;
  }
  // A caller mask wins over ucdTransparent, but only when one is given; otherwise ucdTransparent
  // selects the colour mask built in Draw.
  TBitmap* m = (flags & ucdMasked) != 0 && mask != nullptr ? mask
               : (flags & ucdTransparent) != 0          ? colorMask
                                                         : nullptr;
  // The blacked-out copy is paired only with the colour mask; a caller's mask uses the bitmap as
  // it is.
  TBitmap* image = m == colorMask && colorImage != nullptr ? colorImage : bitmap;
  if (m != nullptr) {
    // White background and black text set how monochrome mask bits map to colour: white keeps the
    // destination under AND, black clears it for the OR pass.
    const COLORREF bk = SetBkColor(dc, RGB(255, 255, 255));
    const COLORREF text = SetTextColor(dc, RGB(0, 0, 0));
    StretchBlt(dc, t.left, t.top, t.Width(), t.Height(), m->Canvas()->Handle(), 0, 0, bw, bh, SRCAND);
    StretchBlt(dc, t.left, t.top, t.Width(), t.Height(), image->Canvas()->Handle(), 0, 0, bw, bh,
               SRCPAINT);
    SetBkColor(dc, bk);
    SetTextColor(dc, text);
    return;
  }
  (void)color;
  // No mask applies: a plain stretched copy.
  StretchBlt(dc, t.left, t.top, t.Width(), t.Height(), bitmap->Canvas()->Handle(), 0, 0, bw, bh, SRCCOPY);
}

void Draw(TCanvas* canvas, const RECT& dest, TBitmap* bitmap, RECT& covered, TColor color, DWORD offset,
          Word flags, TBitmap* mask) {
  // Callers see this empty rectangle at dest's top-left when dest is empty or there is no bitmap.
  covered = RECT{dest.left, dest.top, dest.left, dest.top};
  if (dest.right <= dest.left || dest.bottom <= dest.top || bitmap == nullptr || bitmap->Empty()) return;
  const Integer bw = bitmap->Width(), bh = bitmap->Height();
  if ((flags & ucdBrushCopy) != 0) canvas->Brush()->SetColor(color);
  HDC dc = canvas->Handle();
  SetStretchBltMode(dc, kColorOnColor);

  TBitmap colorImage, colorMask;
  // The colour mask is built once per call and shared by every tile; brush copy and caller masks
  // do not use it.
  if ((flags & ucdTransparent) != 0 && (flags & (ucdBrushCopy | ucdMasked)) == 0)
    MakeColorMask(bitmap, color, colorImage, colorMask);

  HRGN clip = 0;
  if ((flags & ucdClip) != 0) {
    clip = CreateRectRgn(dest.left, dest.top, dest.right, dest.bottom);
    // Each half of the offset is read as signed 16 bits; 0xFFFF0005 moves the region 5 right and 1
    // up.
    OffsetRgn(clip, static_cast<int16_t>(offset & 0xFFFF), static_cast<int16_t>(offset >> 16));
    SelectClipRgn(dc, clip);
  }
  // Tiling applies only without stretch or centre. The +1 column and row cover partial edge tiles:
  // width 50 and bw 16 give 4 columns, the last starting at 48 and reaching 64, past dest unless
  // ucdClip is set.
  if ((flags & ucdTile) != 0 && (flags & (ucdStretch | ucdCenter)) == 0) {
    covered = dest;
    const Integer cols = (dest.right - dest.left) / bw + 1;
    const Integer rows = (dest.bottom - dest.top) / bh + 1;
    for (Integer r = 0; r < rows; ++r)
      for (Integer c = 0; c < cols; ++c) {
        const RECT t{dest.left + c * bw, dest.top + r * bh, dest.left + (c + 1) * bw, dest.top + (r + 1) * bh};
        Transfer(canvas, t, bitmap, color, flags, mask, &colorImage, &colorMask);
      }
  } else {
    const RECT t = Layout(dest, bw, bh, flags);
    // An empty layout target reports the whole destination as covered and draws nothing.
    covered = (t.right <= t.left || t.bottom <= t.top) ? dest : t;
    if (t.right > t.left && t.bottom > t.top)
      Transfer(canvas, t, bitmap, color, flags, mask, &colorImage, &colorMask);
  }
  if (clip != 0) {
    // The clip region is deselected before it is deleted.
    SelectClipRgn(dc, 0);
    DeleteObject(clip);
  }
}

}  // namespace

void UclDrawBitmap(TCanvas* canvas, const RECT& dest, TBitmap* bitmap, RECT& covered, TColor color,
                   Word flags, TBitmap* mask) {
  Draw(canvas, dest, bitmap, covered, color, 0, flags, mask);
}

void UclDrawBitmapOffset(TCanvas* canvas, const RECT& dest, TBitmap* bitmap, TColor color,
                         DWORD offset, Word flags, TBitmap* mask) {
  RECT covered;
  Draw(canvas, dest, bitmap, covered, color, offset, flags, mask);
}

void UclFillBitmap(TBitmap* bitmap, const RECT& rect, TColor color) {
  // Only the rectangle's extent is used; its position is ignored and the whole bitmap is filled
  // from (0,0).
  bitmap->SetSize(rect.right - rect.left, rect.bottom - rect.top);
  bitmap->Canvas()->Brush()->SetColor(color);
  bitmap->Canvas()->Brush()->SetStyle(bsSolid);
  bitmap->Canvas()->FillRect(RECT{0, 0, bitmap->Width(), bitmap->Height()});
}
