/*
 * Draws the wipe effect's frames. Initialize sets the step count from TEWipeSteps and rebuilds the
 * band noise only when its size or direction changed. It also reseeds the band offsets from the
 * clock and, when there is a band, draws the old image onto the canvas first. Each Step asks
 * TEWipeRevealed for the uncovered rectangle at the new position and compares it with revealed_
 * from the previous step. It then copies only the difference from the target image (CopyNew) and,
 * for a banded straight wipe, mixes old and new pixels through the noise mask (ComposeBand). Both
 * grow DirtyRect, so Flush sends only changed pixels.
 */
#include "transitions/tewipe.h"

#include <algorithm>
#include <cmath>

#include "platform/rtl/clock.h"

namespace {

bool Horizontal(TTEEffectDirection d) { return d == tedRight || d == tedLeft; }
// Relies on the four straight directions lying in a run of the enumeration from tedRight to tedUp.
bool Straight(TTEEffectDirection d) { return d >= tedRight && d <= tedUp; }

// Computed in double with rounding; for example, 3 * 640 / 480 gives 4.
Integer Scaled(Integer position, Integer size, Integer steps) {
  return static_cast<Integer>(std::lround(static_cast<double>(position) * size / steps));
}

RECT Clip(const RECT& r, Integer w, Integer h) {
  return RECT{std::max<Integer>(r.left, 0), std::max<Integer>(r.top, 0), std::min(r.right, w),
              std::min(r.bottom, h)};
}

// An empty side counts as nothing, so the first rectangle added becomes DirtyRect itself.
RECT Union(const RECT& a, const RECT& b) {
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// The parts of `outer` not in `inner` (inner lies within outer), as up to
// four strips.
std::vector<RECT> Ring(const RECT& outer, const RECT& inner) {
  // Strips can be empty where edges coincide; CopyNew drops them after clipping.
  if (inner.IsEmpty()) return {outer};
  return {RECT{outer.left, outer.top, outer.right, inner.top},
          RECT{outer.left, inner.bottom, outer.right, outer.bottom},
          RECT{outer.left, inner.top, inner.left, inner.bottom},
          RECT{inner.right, inner.top, outer.right, inner.bottom}};
}

}  // namespace

TTEMask TEWipeNoise(Integer band, Integer width, Integer height, TTEEffectDirection d) {
  TTEMask m;
  if (band <= 0) return m;
  const bool horizontal = Horizontal(d);
  // The 75 extra rows or columns leave room for the offset Step adds on the long axis, so the
  // pattern can shift from frame to frame.
  m.Width = horizontal ? band : width + 75;
  m.Height = horizontal ? height + 75 : band;
  m.Black.assign(static_cast<size_t>(m.Width) * static_cast<size_t>(m.Height), false);
  // The fixed seed makes the mask depend only on size and direction, which is why Initialize may
  // keep it between runs.
  TTERandom random(1642000);
  const bool towardsEnd = d == tedRight || d == tedDown;
  for (Integer y = 0; y < m.Height; ++y)
    for (Integer x = 0; x < m.Width; ++x) {
      Integer c = horizontal ? x : y;
      // For example, with band 50 and c 25, k is 50, so about half the dots are black. For a
      // rightwards or downwards wipe, c 0 gives the highest threshold, 100, on the side bordering
      // the revealed area.
      Integer k = c * 100 / band;
      Integer limit = towardsEnd ? 100 - k : k;
      // Only reachable for leftwards or upwards at c 0; it keeps a few dots there.
      if (limit == 0) limit = 1;
      m.Black[static_cast<size_t>(y) * static_cast<size_t>(m.Width) + static_cast<size_t>(x)] =
          random.Next(100) <= limit;
    }
  return m;
}

// A straight wipe travels the band width beyond the edge so the band fully leaves the area; for
// example, rightwards over 640 with band 50 takes 690 steps. In and out close from both sides, so
// half the larger side.
Integer TEWipeSteps(TTEEffectDirection d, Integer w, Integer h, Integer band) {
  switch (d) {
    case tedRight:
    case tedLeft: return band + w;
    case tedDown:
    case tedUp: return band + h;
    case tedDownRight: return w + h;
    case tedDownLeft:
    case tedUpRight:
    case tedUpLeft: return std::max(w, h);
    case tedIn:
    case tedOut: return std::max(w, h) / 2;
    default: return 0;
  }
}

RECT TEWipeRevealed(TTEEffectDirection d, Integer w, Integer h, Integer band, Integer p,
                    Integer q) {
  switch (d) {
    // The revealed edge trails the position by the band width and is clamped to the area.
    case tedRight: return RECT{0, 0, std::clamp<Integer>(p - band, 0, w), h};
    case tedLeft: return RECT{std::clamp<Integer>(w + band - p, 0, w), 0, w, h};
    case tedDown: return RECT{0, 0, w, std::clamp<Integer>(p - band, 0, h)};
    case tedUp: return RECT{0, std::clamp<Integer>(h + band - p, 0, h), w, h};
    default: break;
  }
  // Guards the division in Scaled.
  if (q <= 0) return RECT{};
  // For example, with w 640, h 480 and tedOut (steps 320) at p 160: x 320, y 240, a 160 and b 120,
  // giving {160, 120, 480, 360}.
  Integer x = std::min(Scaled(p, w, q), w);
  Integer y = std::min(Scaled(p, h, q), h);
  switch (d) {
    case tedDownRight: return RECT{0, 0, x, y};
    case tedDownLeft: return RECT{w - x, 0, w, y};
    case tedUpRight: return RECT{0, h - y, x, h};
    case tedUpLeft: return RECT{w - x, h - y, w, h};
    case tedIn: return RECT{x / 2, y / 2, w - x / 2, h - y / 2};
    case tedOut: {
      Integer a = (w - x) / 2, b = (h - y) / 2;
      return RECT{a, b, w - a, h - b};
    }
    default: return RECT{};
  }
}

TWipeTransition::TWipeTransition(TComponent* owner) : TTimedTransitionEffect(owner) {
  // Every direction from tedRight to tedOut is allowed. SetDirection checks this mask, so the mask
  // must be set first.
  allowedDirections_ = 0;
  for (Integer d = tedRight; d <= tedOut; ++d)
    allowedDirections_ |= TEDirBit(static_cast<TTEEffectDirection>(d));
  SetDirection(tedRight);
}

void TWipeTransition::Assign(TPersistent* source) {
  TTimedTransitionEffect::Assign(source);
  // The base copies the common settings; the band width comes only from another wipe.
  if (auto* w = dynamic_cast<TWipeTransition*>(source)) bandWidth_ = w->bandWidth_;
}

Integer TWipeTransition::BandWidth() const {
  // Zero for corner, in and out wipes, which also makes NeedsOldImage and NeedsWorkBitmap false
  // there.
  return Straight(DirectionToUse()) ? bandWidth_ : 0;
}

void TWipeTransition::Initialize(TTETransitionData& data, Integer& steps) {
  TTimedTransitionEffect::Initialize(data, steps);
  const TTEEffectDirection d = DirectionToUse();
  const Integer band = BandWidth();
  steps = TEWipeSteps(d, data.Width, data.Height, band);
  if (band > 0) {
    const bool horizontal = Horizontal(d);
    Integer wantW = horizontal ? band : data.Width + 75;
    Integer wantH = horizontal ? data.Height + 75 : band;
    if (noise_.Width != wantW || noise_.Height != wantH || noiseDirection_ != d) {
      noise_ = TEWipeNoise(band, data.Width, data.Height, d);
      noiseDirection_ = d;
    }
    // The mask stays fixed, but the per-frame offsets differ from run to run.
    offsets_.Seed(static_cast<uint32_t>(MonotonicMs()));
    // With a band, the canvas starts as the old image, so pixels not yet reached show it.
    if (data.SrcBmp && data.Canvas()) data.Canvas()->Draw(0, 0, data.SrcBmp);
  }
  // For tedIn revealed_ is the part still old, so it starts as the whole area; the first
  // Ring(prev, now) then copies the outer frame.
  revealed_ = (d == tedIn) ? RECT{0, 0, data.Width, data.Height} : RECT{};
}

// Writes the target's pixels in `r`, clipped to the area, onto the work bitmap or, without one,
// the render window's image.
void TWipeTransition::CopyNew(TTETransitionData& data, const RECT& r) {
  RECT c = Clip(r, data.Width, data.Height);
  if (c.IsEmpty() || !data.DstBmp) return;
  TCanvas* canvas = data.Canvas();
  BitBlt(canvas->Handle(), c.left, c.top, c.Width(), c.Height(), data.DstBmp->Canvas()->Handle(),
         c.left, c.top, SRCCOPY);
  DirtyRect = Union(DirtyRect, c);
}

// The band: the new image where the noise is black, the old one elsewhere.
void TWipeTransition::ComposeBand(TTETransitionData& data, const RECT& band, Integer offset) {
  // The band lies partly outside the area at the start and end of a run (position - b < 0), hence
  // the clip.
  RECT c = Clip(band, data.Width, data.Height);
  if (c.IsEmpty() || !data.Bitmap || !data.SrcBmp || !data.DstBmp) return;
  TDib* out = data.Bitmap->Dib();
  TDib* o = data.SrcBmp->Dib();
  TDib* n = data.DstBmp->Dib();
  // Anything but 32-bit pixels skips the band; the strip is still copied.
  if (!out || !o || !n || out->BitsPerPixel() != 32 || o->BitsPerPixel() != 32 ||
      n->BitsPerPixel() != 32)
    return;
  const bool horizontal = Horizontal(DirectionToUse());
  for (Integer y = c.top; y < c.bottom; ++y) {
    auto* dst = reinterpret_cast<uint32_t*>(out->ScanLine(y));
    const auto* src = reinterpret_cast<const uint32_t*>(o->ScanLine(y));
    const auto* nw = reinterpret_cast<const uint32_t*>(n->ScanLine(y));
    for (Integer x = c.left; x < c.right; ++x) {
      // Mask coordinates are taken from the unclipped band, so a clipped band reads the same mask
      // columns as a whole one.
      bool black = horizontal ? noise_.At(x - band.left, y + offset)
                              : noise_.At(x + offset, y - band.top);
      dst[x] = black ? nw[x] : src[x];
    }
  }
  DirtyRect = Union(DirtyRect, c);
}

void TWipeTransition::Step(TTETransitionData& data, Integer position, Integer previous,
                           Integer steps, Integer delta) {
  // Throttled abort poll.
  TTimedTransitionEffect::Step(data, position, previous, steps, delta);
  const TTEEffectDirection d = DirectionToUse();
  const Integer w = data.Width, h = data.Height, b = BandWidth();
  const RECT prev = revealed_;
  const RECT now = TEWipeRevealed(d, w, h, b, position, steps);
  revealed_ = now;
  if (Straight(d)) {
    // Newly revealed strip of the new image.
    RECT strip;
    RECT band;
    switch (d) {
      case tedRight:
        // Between the previous and current revealed edges; an empty prev has right 0, which is the
        // correct start.
        strip = RECT{prev.right, 0, now.right, h};
        band = RECT{position - b, 0, position, h};
        break;
      case tedLeft:
        // An empty prev has left 0, so the starting edge w is used instead.
        strip = RECT{now.left, 0, prev.IsEmpty() ? w : prev.left, h};
        band = RECT{w - position, 0, w - position + b, h};
        break;
      case tedDown:
        strip = RECT{0, prev.bottom, w, now.bottom};
        band = RECT{0, position - b, w, position};
        break;
      default:
        // tedUp, mirroring the leftwards case.
        strip = RECT{0, now.top, w, prev.IsEmpty() ? h : prev.top};
        band = RECT{0, h - position, w, h - position + b};
        break;
    }
    // The strip ends where the band begins (both from position - b), so the two do not overlap.
    if (b > 0) ComposeBand(data, band, offsets_.Next(75));
    CopyNew(data, strip);
  } else if (d == tedIn) {
    // The old part shrinks, so the new pixels are prev minus now.
    for (const RECT& r : Ring(prev, now)) CopyNew(data, r);
  } else {
    // Corner and out wipes grow from a fixed anchor, so prev lies inside now and the new pixels
    // are now minus prev.
    for (const RECT& r : Ring(now, prev)) CopyNew(data, r);
  }
}
