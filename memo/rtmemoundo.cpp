// The memo's undo history. Undoing a record is itself a replace that writes
// the removed text back; the replace turns the record into its inverse in
// place, so one list serves undo and redo.
#include <algorithm>
#include <cassert>

#include "memo/rtmemoctl.h"

bool TRtMemo::CanUndo() const { return undoing_ ? undoPos_ >= 2 : undoPos_ >= 1; }

bool TRtMemo::CanRedo() const { return undoing_ ? UndoCount() >= undoPos_ : undoPos_ < UndoCount(); }

void TRtMemo::ClearUndo() {
  undo_.clear();
  undoPos_ = 0;
  undoBytes_ = 0;
}

void TRtMemo::DeleteUndo(Integer index) {
  undoBytes_ -= undo_[static_cast<size_t>(index)].Size();
  undo_.erase(undo_.begin() + index);
  if (index < undoPos_) --undoPos_;
  assert(undoBytes_ >= 0 && undoPos_ >= 0 && undoPos_ <= UndoCount());
}

Integer TRtMemo::RecordUndo() {
  if (!undoing_)
    while (UndoCount() > undoPos_) DeleteUndo(UndoCount() - 1);
  // Typing on at the end of the last insertion extends its record.
  if (selLength_ == 0 && undoPos_ > 0 && !undoing_ && !breakGrouping_) {
    const TRtUndoRecord& last = undo_[static_cast<size_t>(undoPos_ - 1)];
    if (last.End == caret_->Position() && last.End != last.Start) return undoPos_ - 1;
  }
  breakGrouping_ = false;

  TRtUndoRecord rec;
  rec.Start = selStart_.Position();
  rec.Removed = TextRange(selStart_.Position(), selEnd_.Position());
  const Integer size = rec.Size();
  if (undoPos_ < UndoCount()) {
    // Undo or redo: the record being replayed becomes its inverse.
    undoBytes_ -= undo_[static_cast<size_t>(undoPos_)].Size();
    undo_[static_cast<size_t>(undoPos_)] = std::move(rec);
  } else {
    while (undoPos_ > undoMaxLevel_ && !undo_.empty()) DeleteUndo(0);
    undo_.push_back(std::move(rec));
  }
  undoBytes_ += size;
  ++undoPos_;
  Integer index = undoPos_ - 1;
  while (undoBytes_ > undoMaxSpace_ && undoPos_ < UndoCount()) DeleteUndo(UndoCount() - 1);
  while (undoBytes_ > undoMaxSpace_ && undoPos_ > 0) {
    DeleteUndo(0);
    --index;
  }
  // The record itself did not fit.
  if (undoPos_ == 0 || index < 0) return -1;
  return index;
}

void TRtMemo::Undo() {
  if (readOnly_ || undoPos_ <= 0) return;
  const TRtUndoRecord rec = undo_[static_cast<size_t>(undoPos_ - 1)];
  columnBlock_ = false;
  SetSelStart(rec.Start);
  SetSelLength(rec.End - rec.Start);
  undoing_ = true;
  --undoPos_;
  const Integer undone = undoPos_;
  try {
    ReplaceSelection(rec.Removed, true, true);
  } catch (...) {
    undoing_ = false;
    throw;
  }
  if (undoPos_ > 0) --undoPos_;
  undoing_ = false;
  breakGrouping_ = true;
  if (rec.Linked && undoPos_ > 0) {
    Undo();
    // The inverse stays linked, so that Redo replays the pair together.
    if (undone < UndoCount()) undo_[static_cast<size_t>(undone)].Linked = true;
  }
}

void TRtMemo::Redo() {
  if (readOnly_ || undoPos_ >= UndoCount()) return;
  const TRtUndoRecord rec = undo_[static_cast<size_t>(undoPos_)];
  columnBlock_ = false;
  SetSelStart(rec.Start);
  SetSelLength(rec.End - rec.Start);
  undoing_ = true;
  try {
    ReplaceSelection(rec.Removed, true, true);
  } catch (...) {
    undoing_ = false;
    throw;
  }
  undoing_ = false;
  breakGrouping_ = true;
  const Integer next = undoPos_;
  if (next < UndoCount() && undo_[static_cast<size_t>(next)].Linked) {
    Redo();
    if (next < UndoCount()) undo_[static_cast<size_t>(next)].Linked = true;
  }
}
