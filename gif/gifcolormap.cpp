// Colour tables of the image (global) and of frames (local).
#include <algorithm>
#include <cassert>

#include "gif/gifimage.h"

// Gives the smallest bit count, at least 1, whose power of two holds count colours: 5 colours
// gives 3 (8 slots), 1 or 2 colours give 1, and zero or fewer give 0.
Integer BitsForColorCount(Integer count) {
  if (count <= 0) return 0;
  Integer bits = 1;
  while ((1 << bits) < count) ++bits;
  return bits;
}

void TGIFColorMap::Clear() {
  entries_.clear();
  count_ = 0;
  capacity_ = 0;
  optimized_ = false;
}

void TGIFColorMap::Grow(Integer needed) {
  // capacity_ is tracked apart from entries_ and only rounded up: 16 for small tables, otherwise
  // the next multiple of 32, capped at 256. For example, 17 gives 32 and 40 gives 64.
  if (needed < capacity_) return;
  Integer cap = needed <= 16 ? 16 : (needed + 31) / 32 * 32;
  capacity_ = std::min(cap, 256);
}

Integer TGIFColorMap::Add(TColor color) {
  // The table holds at most 256 colours; entries_ keeps three bytes (R, G, B) per colour, so its
  // size is always 3 * count_.
  if (count_ >= 256) throw GIFException(gifmsg::kColorTableOverflow);
  Grow(count_ + 1);
  entries_.push_back(GetRValue(color));
  entries_.push_back(GetGValue(color));
  entries_.push_back(GetBValue(color));
  ++count_;
  // An appended colour breaks the most-used-first order, so front-first lookup no longer applies.
  optimized_ = false;
  assert(entries_.size() == static_cast<size_t>(3 * count_) && count_ <= capacity_);
  NotifyChanged();
  return count_ - 1;
}

// Returns -1 when no entry matches. In an unsorted table the scan runs from the end, so of
// duplicate colours the highest index is found.
Integer TGIFColorMap::IndexOf(TColor color) const {
  Byte r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
  auto match = [&](Integer i) {
    return entries_[3 * i] == r && entries_[3 * i + 1] == g && entries_[3 * i + 2] == b;
  };
  // An optimised table holds the most used colours first.
  if (optimized_) {
    for (Integer i = 0; i < count_; ++i)
      if (match(i)) return i;
  } else {
    for (Integer i = count_ - 1; i >= 0; --i)
      if (match(i)) return i;
  }
  return -1;
}

Integer TGIFColorMap::AddUnique(TColor color) {
  Integer i = IndexOf(color);
  // Appends only when the colour is absent, so it can still throw at 256 distinct colours.
  return i >= 0 ? i : Add(color);
}

void TGIFColorMap::RemoveEntry(Integer index) {
  if (index < 0 || index >= count_) throw GIFException(gifmsg::kInvalidColorIndex);
  // Entries after index move down one slot; frame pixels are left as they are.
  entries_.erase(entries_.begin() + 3 * index, entries_.begin() + 3 * index + 3);
  --count_;
  optimized_ = false;
  NotifyChanged();
}

TColor TGIFColorMap::ColorAt(Integer index) {
  // An out-of-range index only warns and falls back to entry 0; it throws only when there is no
  // entry to fall back to.
  if (index < 0 || index >= count_) {
    ReportWarning(gifmsg::kInvalidColorIndex);
    if (count_ == 0) throw GIFException(gifmsg::kColorTableEmpty);
    index = 0;
  }
  return GIFColorToColor(Entry(index));
}

void TGIFColorMap::SetEntry(Integer index, TColor color) {
  if (index < 0 || index >= count_) throw GIFException(gifmsg::kInvalidColorIndex);
  entries_[3 * index] = GetRValue(color);
  entries_[3 * index + 1] = GetGValue(color);
  entries_[3 * index + 2] = GetBValue(color);
  NotifyChanged();
}

void TGIFColorMap::SetRaw(const Byte* triplets, Integer count) {
  Clear();
  // Reads 3 * count bytes from triplets after clamping count to 0..256. Clear has already reset
  // optimized_.
  count = std::clamp(count, 0, 256);
  Grow(count);
  entries_.assign(triplets, triplets + 3 * count);
  count_ = count;
  NotifyChanged();
}

void TGIFColorMap::ImportQuads(const std::vector<RGBQUAD>& quads) {
  Clear();
  Integer n = std::min<Integer>(static_cast<Integer>(quads.size()), 256);
  Grow(n);
  for (Integer i = 0; i < n; ++i) {
    entries_.push_back(quads[i].rgbRed);
    entries_.push_back(quads[i].rgbGreen);
    entries_.push_back(quads[i].rgbBlue);
  }
  count_ = n;
  NotifyChanged();
}

std::vector<RGBQUAD> TGIFColorMap::ExportQuads() const {
  std::vector<RGBQUAD> q(count_);
  for (Integer i = 0; i < count_; ++i)
    q[i] = RGBQUAD{entries_[3 * i + 2], entries_[3 * i + 1], entries_[3 * i], 0};
  return q;
}

void TGIFColorMap::Assign(TPersistent* source) {
  if (auto* m = dynamic_cast<TGIFColorMap*>(source)) {
    if (m == this) return;
    // Copies every field directly, optimized_ included, and does not call NotifyChanged.
    entries_ = m->entries_;
    count_ = m->count_;
    capacity_ = m->capacity_;
    optimized_ = m->optimized_;
    return;
  }
  TPersistent::Assign(source);
}

bool TGIFColorMap::SortByUse() {
  // Returns false without marking the table optimised when there is nothing to reorder.
  if (count_ < 2) return false;
  optimized_ = true;
  std::vector<std::pair<Integer, Integer>> use;
  // use holds pairs of (pixel count, old index), one per entry.
  CountEntryUse(use);
  // Equal counts may come in any order; a stable sort keeps the table as it
  // was when it is already in falling order.
  std::stable_sort(use.begin(), use.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  bool identity = true;
  for (Integer i = 0; i < count_; ++i)
    if (use[i].second != i) identity = false;
  // The table already stands in falling order, so pixels and entries stay as they are.
  if (identity) return true;
  // table maps an old index to its new position. Values at or past count_ are never set, so pixels
  // holding them become 0.
  std::vector<Byte> table(256, 0);
  std::vector<Byte> moved(entries_.size());
  Integer used = count_;
  for (Integer pos = 0; pos < count_; ++pos) {
    Integer old = use[pos].second;
    table[old] = static_cast<Byte>(pos);
    std::copy_n(entries_.begin() + 3 * old, 3, moved.begin() + 3 * pos);
    // After the descending sort every entry from the first zero count on is unused, so the table
    // is cut there. Counts {0,5,2} sort to old indexes 1,2,0: table[1]=0, table[2]=1, table[0]=2,
    // and count_ becomes 2.
    if (use[pos].first == 0 && used == count_) used = pos;
  }
  // Pixels are remapped before entries_ is replaced, while the table still describes the old
  // order.
  RemapFramePixels(table);
  entries_ = std::move(moved);
  count_ = used;
  entries_.resize(3 * count_);
  NotifyChanged();
  return true;
}

// ---- global table ----

void TGIFGlobalColorMap::ReportWarning(const std::string& message) {
  image_->ReportWarning(this, 1, message);
}

void TGIFGlobalColorMap::CountEntryUse(std::vector<std::pair<Integer, Integer>>& histogram) {
  histogram.assign(Count(), {0, 0});
  for (Integer i = 0; i < Count(); ++i) histogram[i].second = i;
  // Only frames that draw with this table count; frames with their own local table are skipped.
  for (Integer f = 0; f < image_->Count(); ++f) {
    TGIFSubImage* frame = image_->Frame(f);
    if (&frame->ActiveColorMap() != this) continue;
    for (Byte p : frame->Data())
      if (p < Count()) ++histogram[p].first;
  }
}

static void RemapFrame(TGIFSubImage* frame, const std::vector<Byte>& table) {
  for (Byte& p : frame->Data()) p = table[p];
  // The transparent index goes through the same table, so it keeps naming the same colour.
  if (auto* gce = frame->GraphicControlExtension(); gce && gce->Transparent())
    gce->SetTransparentColorIndex(table[gce->TransparentColorIndex()]);
  // The frame's cached bitmap no longer matches its pixels, so it is dropped.
  frame->DropBitmap();
}

void TGIFGlobalColorMap::RemapFramePixels(const std::vector<Byte>& table) {
  for (Integer f = 0; f < image_->Count(); ++f) {
    TGIFSubImage* frame = image_->Frame(f);
    if (&frame->ActiveColorMap() == this) RemapFrame(frame, table);
  }
}

bool TGIFGlobalColorMap::SortByUse() {
  // With no frames, every count would be zero and the whole table would be cut away.
  if (image_->Count() == 0) return false;
  return TGIFColorMap::SortByUse();
}

void TGIFGlobalColorMap::NotifyChanged() { image_->DropBitmap(); }

// ---- local table ----

void TGIFLocalColorMap::ReportWarning(const std::string& message) {
  frame_->ReportWarning(message);
}

void TGIFLocalColorMap::CountEntryUse(std::vector<std::pair<Integer, Integer>>& histogram) {
  histogram.assign(Count(), {0, 0});
  for (Integer i = 0; i < Count(); ++i) histogram[i].second = i;
  // Only this frame's pixels count; pixels past the table's end are skipped.
  for (Byte p : frame_->Data())
    if (p < Count()) ++histogram[p].first;
}

void TGIFLocalColorMap::RemapFramePixels(const std::vector<Byte>& table) {
  RemapFrame(frame_, table);
}

void TGIFLocalColorMap::NotifyChanged() { frame_->DropBitmap(); }
