// Drawing a bitmap into a destination rectangle of a canvas in one of the
// library's layouts (natural size, centred, stretched, proportionally
// fitted, tiled) and with one of its transparency techniques, steered by a
// flag word. Reports the rectangle actually covered. GUI thread only.
#pragma once

#include "platform/gui/graphics.h"

enum : Word {
  ucdClip = 0x0001,         // clip to the destination (moved by the offset word)
  ucdCenter = 0x0008,       // centred at natural size
  ucdStretch = 0x0010,      // stretched into the destination
  ucdKeepHeight = 0x0200,   // with ucdStretch: width from the aspect ratio
  ucdKeepWidth = 0x0400,    // with ucdStretch: height from the aspect ratio
  ucdProportional = 0x0600, // with ucdStretch: proportional fit at the top-left corner
  ucdTile = 0x0020,         // tiled over the destination
  ucdTransparent = 0x0040,  // pixels of the given colour are left out
  ucdBrushCopy = 0x0080,    // the bitmap's own transparent colour left out; brush takes the colour
  ucdMasked = 0x0100,       // through the given mask (white keeps the destination)
  ucdPalette = 0x1000,      // realise the bitmap's palette first
};

// Draws `bitmap` into `dest` of `canvas`; `covered` receives the target
// rectangle (the whole destination when tiled or when the target is empty;
// an empty rectangle when `dest` is empty, and nothing is drawn then).
void UclDrawBitmap(TCanvas* canvas, const RECT& dest, TBitmap* bitmap, RECT& covered, TColor color,
                   Word flags, TBitmap* mask = nullptr);
// The same; `offset` moves the clip region of ucdClip by its low 16 bits
// horizontally and its high 16 bits vertically (signed).
void UclDrawBitmapOffset(TCanvas* canvas, const RECT& dest, TBitmap* bitmap, TColor color,
                         DWORD offset, Word flags, TBitmap* mask = nullptr);
// Sizes `bitmap` to `rect` and fills it with `color`.
void UclFillBitmap(TBitmap* bitmap, const RECT& rect, TColor color);
