/*
 * Carets in three layers. TOvcCaret is a shareable description (shape, alignment, size, blink
 * time, gray flag, bitmap and hot spot); each setter that changes it notifies the single carets
 * registered in users_. A TOvcSingleCaret combines that description with its cell size to get a
 * caret size and an offset within the cell, and while linked it owns its owner window's platform
 * caret. Link creates that caret, Place moves it, and Unlink destroys it and restores the saved
 * blink time. TOvcCaretPair switches one single caret between an insert description and an
 * overwrite description.
 */
#include "controls/ovccaret.h"

#include <algorithm>

#include "platform/ws/caret.h"

// ---- TOvcCaret -----------------------------------------------------------------------

TOvcCaret::TOvcCaret() : bitmap_(std::make_unique<TBitmap>()) {}

TOvcCaret::~TOvcCaret() = default;

void TOvcCaret::Changed() {
  // Iterates over a copy, so a user added to or removed from users_ during CaretChanged does not
  // disturb the loop.
  const std::vector<TOvcSingleCaret*> users = users_;
  for (TOvcSingleCaret* u : users) u->CaretChanged();
}

void TOvcCaret::SetShape(TOvcCaretShape value) {
  if (value == shape_) return;
  shape_ = value;
  // Block and half-block take their size from the cell in CaretChanged, so only the alignment
  // changes here; the line shapes fix their thin side at 2 pixels.
  switch (value) {
    case csBlock: align_ = caLeft; break;
    case csHalfBlock: align_ = caBottom; break;
    case csVertLine: align_ = caLeft; width_ = 2; break;
    case csHorzLine: align_ = caBottom; height_ = 2; break;
    case csBitmap:
      if (!bitmap_->Empty()) {
        width_ = bitmap_->Width();
        height_ = bitmap_->Height();
      }
      break;
    case csCustom: break;
  }
  Changed();
}

void TOvcCaret::SetAlign(TOvcCaretAlign value) {
  if (value == align_) return;
  align_ = value;
  Changed();
}

void TOvcCaret::SetBlinkTime(Word value) {
  if (value == blinkTime_) return;
  blinkTime_ = value;
  Changed();
}

void TOvcCaret::SetCaretHeight(Integer value) {
  // Zero and negative sizes are ignored.
  if (value <= 0 || value == height_) return;
  height_ = value;
  Changed();
}

void TOvcCaret::SetCaretWidth(Integer value) {
  if (value <= 0 || value == width_) return;
  width_ = value;
  Changed();
}

void TOvcCaret::SetIsGray(bool value) {
  if (value == isGray_) return;
  isGray_ = value;
  Changed();
}

void TOvcCaret::SetBitmap(TBitmap* bitmap) {
  // A null bitmap is ignored and nothing is notified.
  if (bitmap == nullptr) return;
  bitmap_->Assign(bitmap);
  if (shape_ == csBitmap) {
    width_ = bitmap_->Width();
    height_ = bitmap_->Height();
  }
  Changed();
}

void TOvcCaret::SetBitmapHotSpotX(Integer value) {
  if (value == hotX_) return;
  hotX_ = value;
  // The hot spot only shifts a bitmap caret, so other shapes need no refresh.
  if (shape_ == csBitmap) Changed();
}

void TOvcCaret::SetBitmapHotSpotY(Integer value) {
  if (value == hotY_) return;
  hotY_ = value;
  if (shape_ == csBitmap) Changed();
}

void TOvcCaret::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcCaret*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Copies the fields directly, without the setters' checks, and notifies users once at the end.
  shape_ = other->shape_;
  align_ = other->align_;
  blinkTime_ = other->blinkTime_;
  height_ = other->height_;
  width_ = other->width_;
  isGray_ = other->isGray_;
  bitmap_->Assign(other->bitmap_.get());
  hotX_ = other->hotX_;
  hotY_ = other->hotY_;
  Changed();
}

// ---- TOvcSingleCaret ----------------------------------------------------------------

TOvcSingleCaret::TOvcSingleCaret(TWinControl* owner) : owner_(owner) {
  SetCaret(std::make_shared<TOvcCaret>());
}

TOvcSingleCaret::~TOvcSingleCaret() {
  // Unlinks first so the platform caret is destroyed and the blink time restored, then leaves
  // users_ so that Changed can no longer reach this object.
  if (linked_) Unlink();
  if (caret_) std::erase(caret_->users_, this);
}

void TOvcSingleCaret::SetCaret(std::shared_ptr<TOvcCaret> caret) {
  if (!caret || caret == caret_) return;
  // A linked caret is rebuilt for the new description: unlinked, recomputed by CaretChanged, then
  // linked again.
  const bool wasLinked = linked_;
  if (wasLinked) Unlink();
  if (caret_) std::erase(caret_->users_, this);
  caret_ = std::move(caret);
  caret_->users_.push_back(this);
  CaretChanged();
  if (wasLinked) Link();
}

void TOvcSingleCaret::SetCellHeight(Integer value) {
  if (value <= 0 || value == cellHeight_) return;
  cellHeight_ = value;
  CaretChanged();
}

void TOvcSingleCaret::SetCellWidth(Integer value) {
  if (value <= 0 || value == cellWidth_) return;
  cellWidth_ = value;
  CaretChanged();
}

void TOvcSingleCaret::SetPosition(Integer x, Integer y) {
  // A negative coordinate stores OvcCaretOff, and Place then leaves the platform caret where it
  // was.
  pos_ = POINT{x < 0 ? OvcCaretOff : x, y < 0 ? OvcCaretOff : y};
  Place();
}

void TOvcSingleCaret::CaretChanged() {
  const TOvcCaret& c = *caret_;
  width_ = c.width_;
  height_ = c.height_;
  switch (c.shape_) {
    // With a 16-high, 8-wide cell, csHalfBlock gives an 8x8 caret. Its default caBottom alignment
    // yields h = 8 and w = 0, so the offset is (0, 8) and the caret fills the cell's lower half.
    case csBlock: height_ = cellHeight_; width_ = cellWidth_; break;
    case csHalfBlock: height_ = cellHeight_ / 2; width_ = cellWidth_; break;
    case csVertLine: height_ = cellHeight_; break;
    case csHorzLine: width_ = cellWidth_; break;
    default: break;
  }
  const Integer h = cellHeight_ - height_;
  const Integer w = cellWidth_ - width_;
  switch (c.align_) {
    case caLeft: offset_ = POINT{0, h / 2}; break;
    case caTop: offset_ = POINT{w / 2, 0}; break;
    case caRight: offset_ = POINT{w, h / 2}; break;
    case caBottom: offset_ = POINT{w / 2, h}; break;
    case caCenter: offset_ = POINT{w / 2, h / 2}; break;
  }
  // Subtracting the hot spot puts the bitmap's hot-spot pixel, not its corner, on the aligned
  // point.
  if (c.shape_ == csBitmap) {
    offset_.x -= c.hotX_;
    offset_.y -= c.hotY_;
  }
  if (linked_) {
    // The platform caret's size is fixed at creation: make it again.
    Unlink();
    Link();
  }
}

void TOvcSingleCaret::Place() {
  if (!linked_ || pos_.x == OvcCaretOff || pos_.y == OvcCaretOff) return;
  SetCaretPos(pos_.x + offset_.x, pos_.y + offset_.y);
}

void TOvcSingleCaret::Link() {
  if (linked_ || owner_ == nullptr || !owner_->HandleAllocated()) return;
  // The blink time is system-wide, so the current value is kept for Unlink to restore.
  savedBlinkTime_ = GetCaretBlinkTime();
  HBITMAP shape = 0;
  if (caret_->shape_ == csBitmap && !caret_->bitmap_->Empty()) {
    shape = caret_->bitmap_->Handle();
  } else if (caret_->isGray_) {
    // A bitmap caret uses its picture; otherwise 1 asks for a gray caret and 0 for a solid one of
    // width_ by height_.
    shape = static_cast<HBITMAP>(1);
  }
  // If the window has no handle or creation fails, linked_ stays false, and Place, Show and Hide
  // then leave the platform caret alone.
  if (!CreateCaret(owner_->Handle(), shape, width_, height_)) return;
  linked_ = true;
  Place();
  if (visible_) ShowCaret(owner_->Handle());
  if (caret_->blinkTime_ != 0 && caret_->blinkTime_ != savedBlinkTime_)
    SetCaretBlinkTime(caret_->blinkTime_);
}

void TOvcSingleCaret::Unlink() {
  if (!linked_) return;
  linked_ = false;
  // The saved blink time is restored before the caret is destroyed.
  SetCaretBlinkTime(savedBlinkTime_);
  DestroyCaret();
}

void TOvcSingleCaret::Show() {
  if (visible_) return;
  // visible_ is kept even while unlinked, so that Link shows the caret once it is created.
  visible_ = true;
  if (linked_) ShowCaret(owner_->Handle());
}

void TOvcSingleCaret::Hide() {
  if (!visible_) return;
  visible_ = false;
  if (linked_) HideCaret(owner_->Handle());
}

// ---- TOvcCaretPair -----------------------------------------------------------------

TOvcCaretPair::TOvcCaretPair(TWinControl* owner)
    : TOvcSingleCaret(owner),
      insCaret_(std::make_shared<TOvcCaret>()),
      ovrCaret_(std::make_shared<TOvcCaret>()) {
  // The overwrite caret is a block; the insert caret keeps TOvcCaret's default shape.
  ovrCaret_->SetShape(csBlock);
  ovrCaret_->SetStoredShape(csBlock);
  SetCaret(insCaret_);
}

void TOvcCaretPair::SetInsertMode(bool value) {
  if (value == insertMode_) return;
  insertMode_ = value;
  // SetCaret rebuilds a linked platform caret, so the visible caret changes shape at once.
  SetCaret(value ? insCaret_ : ovrCaret_);
}
