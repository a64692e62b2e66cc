// Frame optimisation: tables sorted by use, pixels that repeat the previous
// frame made transparent, transparent borders cut off, and blocks and frames
// without effect dropped.
#include <algorithm>

#include "gif/gifimage.h"

namespace {

// The rectangle's right and bottom edges are exclusive: a frame at left 10 with width 5 spans
// columns 10 to 14 and gets right = 15.
RECT FrameRect(TGIFSubImage* f) {
  return RECT{f->Left(), f->Top(), f->Left() + f->Width(), f->Top() + f->Height()};
}

// When the rectangles do not overlap, left ends up at or past right (or top at or past bottom), so
// callers test IsEmpty before using the result.
RECT Intersect(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

bool UsesIndex(TGIFSubImage* f, Byte index) {
  return std::find(f->Data().begin(), f->Data().end(), index) != f->Data().end();
}

// Frames without a graphic control extension give -1, which matches none of the disposal values
// tested here.
Integer DisposalOf(TGIFSubImage* f) {
  auto* g = f->GraphicControlExtension();
  return g ? g->Disposal() : -1;
}

}  // namespace

// The first pass finds the column span of non-transparent pixels across all rows. The second pass
// finds the row span, looking only inside that span and stopping at each row's first opaque pixel.
// For example, with w = 10 and opaque pixels in columns 3..6 of rows 2..4, the frame becomes 4×3
// and moves right by 3 and down by 2.
void TGIFSubImage::CropTransparentBorder() {
  if (Empty() || !transparent_ || !gce_) return;
  const Byte t = gce_->TransparentColorIndex();
  const Integer w = width_, h = height_;
  Integer x0 = w, x1 = -1;
  for (Integer y = 0; y < h; ++y) {
    const Byte* row = data_.data() + static_cast<size_t>(y) * w;
    for (Integer x = 0; x < w; ++x)
      if (row[x] != t) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
      }
  }
  // Every pixel holds the transparent index, so the frame keeps no pixels at all.
  if (x1 < 0) {
    Clear();
    return;
  }
  Integer y0 = h, y1 = -1;
  for (Integer y = 0; y < h; ++y) {
    const Byte* row = data_.data() + static_cast<size_t>(y) * w;
    for (Integer x = x0; x <= x1; ++x)
      if (row[x] != t) {
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
        break;
      }
  }
  const Integer nw = x1 - x0 + 1, nh = y1 - y0 + 1;
  if (nw == w && nh == h) return;
  std::vector<Byte> cropped(static_cast<size_t>(nw) * nh);
  for (Integer y = 0; y < nh; ++y)
    std::copy_n(data_.data() + static_cast<size_t>(y0 + y) * w + x0, nw,
                cropped.data() + static_cast<size_t>(y) * nw);
  data_ = std::move(cropped);
  left_ = static_cast<Word>(left_ + x0);
  top_ = static_cast<Word>(top_ + y0);
  width_ = static_cast<Word>(nw);
  height_ = static_cast<Word>(nh);
  DropBitmap();
}

// Pixels in the overlap that show the same colour as the previous frame become transparent. Under
// disposal 2 or 3 the previous frame's pixels do not stay on screen, so nothing can be merged
// then.
void TGIFSubImage::MergeWithPrevious(TGIFSubImage* previous) {
  if (!previous || Empty() || previous->Empty()) return;
  Integer prevDisposal = DisposalOf(previous);
  if (prevDisposal == 2 || prevDisposal == 3) return;
  RECT overlap = Intersect(FrameRect(this), FrameRect(previous));
  if (overlap.IsEmpty()) return;
  TGIFColorMap& map = ActiveColorMap();
  TGIFColorMap& prevMap = previous->ActiveColorMap();
  const bool wasTransparent = transparent_ && gce_;
  Integer index = wasTransparent ? gce_->TransparentColorIndex() : -1;
  // A frame that is not yet transparent needs room to add a colour: a full table (256 entries) or
  // an empty one stops here.
  if (!wasTransparent && (map.Count() >= 256 || map.Empty())) return;
  // The index is chosen lazily, on the first pixel that changes. A frame on the shared table may
  // borrow another frame's transparent index if none of its own pixels use it. Otherwise a black
  // entry is appended.
  auto takeIndex = [&]() -> Integer {
    if (index >= 0) return index;
    if (colorMap_.Empty()) {
      // Another frame's transparent index on the same table serves, as long
      // as this frame's pixels do not use it for a colour of their own.
      for (Integer i = 0; i < image_->Count(); ++i) {
        TGIFSubImage* f = image_->Frame(i);
        if (f == this || !f->Transparent() || !f->ColorMap().Empty() || !f->gce_) continue;
        Byte candidate = f->gce_->TransparentColorIndex();
        if (!UsesIndex(this, candidate)) return index = candidate;
      }
    }
    return index = map.Add(RGB(0, 0, 0));
  };
  const Integer prevT = previous->transparent_ && previous->gce_ ? previous->gce_->TransparentColorIndex() : -1;
  bool changed = false;
  for (Integer y = overlap.top; y < overlap.bottom; ++y) {
    Byte* row = data_.data() + static_cast<size_t>(y - top_) * width_;
    const Byte* prow = previous->data_.data() + static_cast<size_t>(y - previous->top_) * previous->width_;
    for (Integer x = overlap.left; x < overlap.right; ++x) {
      Byte& p = row[x - left_];
      Byte q = prow[x - previous->left_];
      // Pixels already transparent here are kept, and so are pixels over the previous frame's
      // transparent index, because the previous frame does not show its own colour there.
      if ((index >= 0 && p == index) || q == prevT) continue;
      bool same = (&map == &prevMap && p == q) ||
                  (p < map.Count() && q < prevMap.Count() && map.Entry(p) == prevMap.Entry(q));
      if (!same) continue;
      p = static_cast<Byte>(takeIndex());
      changed = true;
    }
  }
  // A new index is only ever chosen when some pixel changed. Such a frame gets a graphic control
  // extension, created if absent, that marks the index transparent.
  if (!wasTransparent && index >= 0) {
    TGIFGraphicControlExtension* g = gce_;
    if (!g) {
      auto made = std::make_unique<TGIFGraphicControlExtension>(this);
      g = made.get();
      AddExtension(std::move(made));
    }
    g->SetTransparentColorIndex(index);
    g->SetTransparent(true);
  }
  if (changed || index >= 0) DropBitmap();
}

// The stages run in a fixed order: table sorting, transparency and disposal cleanup, merging,
// cropping, then extension cleanup.
void TGIFImage::OptimizeFrames(TGIFOptimizeOptions options, TColorReduction method,
                               TDitherKind /*dither*/, Integer /*quantizeBits*/) {
  if (Empty()) return;
  StopAllPainters();
  // No painter may start while the frames change underneath it.
  std::lock_guard<std::recursive_mutex> lock(painterLock_);
  // Six progress units per frame are counted, whatever stages run. With 3 frames, units = 18, so
  // three steps give 3*100/18 = 16 percent.
  const Integer units = 6 * Count();
  Integer done = 0;
  auto step = [&] {
    ++done;
    Progress(psRunning, static_cast<Byte>(std::min(100, done * 100 / std::max(units, 1))), false,
             gifmsg::kOptimizing);
  };
  Progress(psStarting, 0, false, gifmsg::kOptimizing);
  try {
    if (options & opColorMap) {
      if (!GlobalColorMap().Empty()) GlobalColorMap().SortByUse();
      for (auto& f : frames_) {
        if (!f->ColorMap().Empty()) f->ColorMap().SortByUse();
        step();
      }
    }
    if (options & opCleanup) {
      for (auto& f : frames_) {
        auto* g = f->GraphicControlExtension();
        // A transparent flag with no pixel using its index has no effect, so it is cleared.
        if (f->Transparent() && g && !UsesIndex(f.get(), g->TransparentColorIndex())) g->SetTransparent(false);
        step();
      }
      // A restoring disposal has no visible effect when the opaque frame
      // that follows covers the whole of this frame.
      for (Integer i = 0; i + 1 < Count(); ++i) {
        TGIFSubImage* f = frames_[i].get();
        TGIFSubImage* next = frames_[i + 1].get();
        Integer d = DisposalOf(f);
        if ((d != 2 && d != 3) || next->Transparent()) continue;
        RECT inter = Intersect(FrameRect(f), FrameRect(next));
        // The intersection equals the frame's own rectangle only when the next frame covers it
        // completely.
        if (!inter.IsEmpty() && inter == FrameRect(f)) f->GraphicControlExtension()->SetDisposal(0);
      }
    }
    if (options & opMerge) {
      // Going from the last frame back, each frame is compared with its predecessor before that
      // predecessor is itself changed. Frames with disposal 3 are skipped when looking back, but
      // frame 0 is always accepted.
      for (Integer i = Count() - 1; i >= 1; --i) {
        Integer j = i - 1;
        while (j > 0 && DisposalOf(frames_[j].get()) == 3) --j;
        frames_[i]->MergeWithPrevious(frames_[j].get());
        step();
      }
    }
    if (options & opCrop) {
      // Going backwards keeps erase from shifting frames not yet visited. When an empty frame is
      // removed, its delay moves to a transparent predecessor, capped at 65535.
      for (Integer i = Count() - 1; i >= 0; --i) {
        TGIFSubImage* f = frames_[i].get();
        if (f->Empty() || !f->Transparent()) continue;
        Word delay = f->GraphicControlExtension() ? f->GraphicControlExtension()->Delay() : 0;
        f->CropTransparentBorder();
        if (f->Empty()) {
          if (i > 0 && frames_[i - 1]->Transparent()) {
            auto* g = frames_[i - 1]->GraphicControlExtension();
            g->SetDelay(static_cast<Word>(std::min<Integer>(65535, g->Delay() + delay)));
          }
          frames_.erase(frames_.begin() + i);
        }
        step();
      }
    }
    if (options & opCleanup) {
      const bool single = Count() == 1;
      for (Integer i = Count() - 1; i >= 0; --i) {
        TGIFSubImage* f = frames_[i].get();
        auto& exts = f->Extensions();
        // The post-decrement test walks k from size-1 down to 0, so erasing entry k never moves an
        // entry still to be visited.
        for (size_t k = exts.size(); k-- > 0;) {
          TGIFExtension* e = exts[k].get();
          bool drop = false;
          if (dynamic_cast<TGIFCommentExtension*>(e) || dynamic_cast<TGIFTextExtension*>(e) ||
              dynamic_cast<TGIFUnknownAppExtension*>(e)) {
            drop = true;
          } else if (dynamic_cast<TGIFAppExtNSLoop*>(e)) {
            drop = !(i == 0 && Count() > 1);
          } else if (auto* g = dynamic_cast<TGIFGraphicControlExtension*>(e)) {
            // A control extension is kept when it sets transparency or user input. In multi-frame
            // images it is also kept for a non-zero delay or a disposal of 2 or more.
            drop = !g->Transparent() && !g->UserInput() && (single || g->Delay() == 0) &&
                   (single || g->Disposal() < 2);
          }
          if (drop) exts.erase(exts.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (f->Empty() && exts.empty()) frames_.erase(frames_.begin() + i);
        step();
      }
    } else if ((options & opReduceColors) && method == TColorReduction::crPalette) {
      throw GIFException(gifmsg::kInvalidReduction);
    }
  } catch (...) {
    // The closing progress report is sent before the exception passes on.
    Progress(psEnding, 0, false, gifmsg::kOptimizing);
    throw;
  }
  DropBitmap();
  Progress(psEnding, 100, false, gifmsg::kOptimizing);
}
