// The memo's mouse handling: caret placement, selection by click, drag,
// double click and the line margin, column blocks with Alt, moving or
// copying the selection by drag and drop, automatic scrolling outside the
// text, cursors and context clicks.
#include <algorithm>

#include "memo/rtmemoctl.h"
#include "platform/gui/menus.h"
#include "platform/ws/message.h"
#include "platform/ws/winmsg.h"

namespace {

// Timer id for automatic scrolling. MouseMove arms it, and AutoScrollTick and MouseUp kill it.
constexpr UINT_PTR kAutoScrollTimer = 2;

// Maps speeds 1 to 7 to delays falling from 400 to 30 ms. Any other speed, including 0, gives 10
// ms. For example, a mouse 15 pixels outside gives speed 5 and a 78 ms delay.
UINT AutoScrollDelay(Integer speed) {
  static constexpr UINT kDelays[] = {400, 300, 200, 130, 78, 48, 30};
  return speed >= 1 && speed <= 7 ? kDelays[speed - 1] : 10;
}

}  // namespace

void TRtMemo::ShowCursor(TCursor c) { ::SetCursor(CursorHandle(c)); }

void TRtMemo::MouseToNavigator(Integer x, Integer y) {
  if (lock_ > 0) return;
  Integer line = std::max((y + top_) / lh_, 0);
  line = std::min(line, TopLine() + visible_ - 1);
  EnsureLineLaidOut(line);
  SyncModelView();
  if (line >= LineCount()) {
    mouseNav_.SetPosition(TextLength());
    return;
  }
  mouseNav_.Invalidate();
  mouseNav_.GoToDisplayLine(line);
  mouseNav_.XToColumn(x);
}

void TRtMemo::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  // The local copy keeps the flag readable after the base handler runs. A false flag stops all
  // further handling.
  const std::shared_ptr<bool> alive = alive_;
  TCustomControl::MouseDown(button, shift, x, y);
  if (!*alive || button != mbLeft) return;
  MouseToNavigator(x, y);
  columnBlock_ = false;
  mouseDownPos_ = mouseNav_.Position();
  rememberedX_ = kNoX;
  // A display-only memo only takes focus and fires OnAfterMouseDown.
  if (!displayOnly_) {
    mouseDown_ = true;
    // While a double-click word drag is active (set by DblClick), the press leaves the selection
    // alone.
    if (!wordDrag_) {
      virtualCols_ = 0;
      const Integer selA = selStart_.Position(), selB = selEnd_.Position();
      // The margin counts as hit only when x lies more than 2 pixels left of where the text starts
      // (leftMargin_ shifted by the horizontal scroll left_), and only if line selection is
      // allowed.
      const bool inMargin = x < leftMargin_ - left_ - 2 && !Has(pmoNoLineSelection);
      marginLine_ = inMargin ? std::min(std::max((y + top_) / lh_, 0), LineCount() - 1) : -1;
      // A press inside a non-empty selection starts drag and drop instead of moving the caret. The
      // start is inclusive and the end exclusive, and margin presses never count.
      const bool onSel = !inMargin && selB > selA && mouseDownPos_ >= selA && mouseDownPos_ < selB;
      if (onSel && !readOnly_ && !Has(pmoNoDragnDrop)) {
        dragging_ = true;
        dropOutside_ = false;
        ShowCursor(crDrag);
      } else if (marginLine_ >= 0) {
        // A margin press selects the whole display line. On the last display line of any paragraph
        // but the last, 2 more characters take in the paragraph break.
        TRtNavigator n(&model_);
        n.GoToDisplayLine(marginLine_);
        const TParagraph& p = n.Paragraph();
        const TLineRecord r = p.GetLine(n.LineIndex());
        Integer len = r.End - r.Start;
        if (n.LineIndex() == p.LineCount() - 1 && n.ParagraphIndex() < ParagraphCount() - 1) len += 2;
        SetSelStart(n.Position());
        SetSelLength(len);
      } else {
        const Integer click = mouseNav_.Position();
        // A column block needs Alt, the block option and no word wrap.
        const bool block = (shift & ssAlt) && Has(pmoBlockSelection) && !WordWrap();
        if (shift & ssShift) {
          // Shift extends the selection from its anchor, or from the caret when nothing is
          // selected. Only the lines between the old and new caret line are repainted.
          const Integer anchor = selLength_ == 0 ? caret_->Position() : Anchor().Position();
          const Integer old = caret_->GlobalLine();
          SetSelection(anchor, click);
          InvalidateLines(old, caret_->GlobalLine());
        } else {
          CollapseSelection(click);
        }
        columnBlock_ = block;
        if (columnBlock_ || Has(pmoKeepColumnPos)) {
          // A press past the paragraph end or on a tab records how many space widths lie between
          // the column's x and the mouse. For example, 50 pixels beyond with spaceW_ 8 gives 6
          // virtual columns.
          const bool beyond = mouseNav_.Offset() >= mouseNav_.Paragraph().Length() || mouseNav_.Char() == '\t';
          if (beyond) virtualCols_ = std::max(x - mouseNav_.ColumnToX(), 0) / spaceW_;
        }
      }
      breakGrouping_ = true;
      RefreshCaret();
      // The block's fixed and moving columns both start at the caret column plus the virtual
      // columns.
      if (columnBlock_) blockCol1_ = blockCol2_ = ColumnOfNav(*caret_) + virtualCols_;
    }
  }
  if (!Focused() && CanFocus()) SetFocus();
  if (OnAfterMouseDown) OnAfterMouseDown(this, button, shift, x, y);
}

void TRtMemo::MouseMove(TShiftState shift, Integer x, Integer y) {
  const std::shared_ptr<bool> alive = alive_;
  TCustomControl::MouseMove(shift, x, y);
  if (!*alive) return;
  lastMouse_ = POINT{x, y};
  // With the button up, only hover state is tracked: the margin line, whether the mouse is over a
  // draggable selection, and hotCursor_ from the attributes of the character under the mouse.
  if (!mouseDown_) {
    MouseToNavigator(x, y);
    const bool inMargin = x < leftMargin_ - left_ - 2 && !Has(pmoNoLineSelection);
    marginLine_ = inMargin ? std::max((y + top_) / lh_, 0) : -1;
    const Integer pos = mouseNav_.Position();
    overSelection_ = !inMargin && !Has(pmoNoDragnDrop) && !columnBlock_ && !readOnly_ && !displayOnly_ &&
                     selLength_ != 0 && pos >= selStart_.Position() && pos < selEnd_.Position();
    hotCursor_ = crDefault;
    if (!inMargin && !overSelection_ && pos < TextLength()) {
      const TRtAttributes a = mouseNav_.CurrentAttributes();
      if (a.Carries() && a.Cursor != 0) hotCursor_ = static_cast<TCursor>(a.Cursor);
    }
    return;
  }
  // The button is down: scroll when outside, then follow the mouse.
  const Integer ch = ClientHeight(), cw = ClientWidth();
  // y is capped at the last text line's bottom minus 1. For example, 10 lines of 20 pixels at top_
  // 0 cap y at 199, so below short text no downward scroll starts.
  y = std::min(y, LineCount() * lh_ - top_ - 1);
  Integer dir = 0, dist = 0;
  // Directions are 1 up, 2 down, 3 left and 4 right. A vertical direction replaces a horizontal
  // one, and up starts only beyond 3 pixels above. The speed is the distance divided by 3.
  if (x < 0) {
    dir = 3;
    dist = -x;
  } else if (x > cw) {
    dir = 4;
    dist = x - cw;
  }
  if (y < -3) {
    dir = 1;
    dist = -y;
  } else if (y > ch) {
    dir = 2;
    dist = y - ch;
  }
  autoSpeed_ = dist / 3;
  // A new direction scrolls once at once and arms the timer with the delay for the current speed.
  // Speed changes in the same direction don't rearm it.
  if (dir != 0 && dir != autoDir_) {
    autoDir_ = dir;
    AutoScrollTick();
    if (HandleAllocated()) autoTimer_ = SetTimer(Handle(), kAutoScrollTimer, AutoScrollDelay(autoSpeed_), nullptr) != 0;
  } else if (dir == 0 && autoDir_ != 0) {
    autoDir_ = 0;
    if (autoTimer_ && HandleAllocated()) KillTimer(Handle(), kAutoScrollTimer);
    autoTimer_ = false;
  }
  MouseToNavigator(x, y);
  const Integer pos = mouseNav_.Position();
  // During drag and drop only the cursor changes. The text moves in MouseUp.
  if (dragging_) {
    dropOutside_ = x < 0 || y < 0 || x > cw || y > ch;
    ShowCursor(dropOutside_ ? crNoDrop : crDrag);
    return;
  }
  if (marginLine_ >= 0) {
    const Integer line = std::clamp(std::max((y + top_) / lh_, 0), 0, LineCount() - 1);
    const Integer a = std::min(line, marginLine_), b = std::max(line, marginLine_);
    TRtNavigator na(&model_), nb(&model_);
    na.GoToDisplayLine(a);
    Integer end = TextLength();
    if (b + 1 < LineCount()) {
      nb.GoToDisplayLine(b + 1);
      end = nb.Position();
    }
    if (line >= marginLine_)
      SetSelection(na.Position(), end);
    else
      SetSelection(end, na.Position());
    Invalidate();
    RefreshCaret();
    return;
  }
  const Integer oldVirt = virtualCols_;
  // Virtual columns only count in a column block.
  virtualCols_ = columnBlock_ ? std::max(x - mouseNav_.ColumnToX(), 0) / spaceW_ : 0;
  if (wordDrag_) {
    // A word drag anchors on the side of the first word away from the mouse. SelectWord then
    // widens the selection to whole words, and true means it widens forward.
    const Integer from = std::min(mouseDownPos_, selStart_.Position());
    const Integer to = std::max(mouseDownPos_, selEnd_.Position());
    if (pos >= mouseDownPos_)
      SetSelection(from, pos);
    else
      SetSelection(to, pos);
    SelectWord(pos >= selEnd_.Position());
    Invalidate();
    RefreshCaret();
    return;
  }
  // A column block may change on every line of its range, so it repaints the whole window.
  if (pos != caret_->Position() || oldVirt != virtualCols_) {
    const Integer anchor = selLength_ == 0 ? caret_->Position() : Anchor().Position();
    const Integer old = caret_->GlobalLine();
    SetSelection(anchor, pos);
    if (columnBlock_)
      Invalidate();
    else
      InvalidateLines(old, caret_->GlobalLine());
    RefreshCaret();
    if (columnBlock_) blockCol2_ = ColumnOfNav(*caret_) + virtualCols_;
  }
}

void TRtMemo::AutoScrollTick() {
  // The timer stops once the button is up or no direction is left.
  if (!mouseDown_ || autoDir_ == 0) {
    if (autoTimer_ && HandleAllocated()) KillTimer(Handle(), kAutoScrollTimer);
    autoTimer_ = false;
    return;
  }
  POINT p = lastMouse_;
  switch (autoDir_) {
    case 1:
      VScrollMessage(SB_LINEUP, 0);
      // The synthetic point sits 3 × speed pixels outside, so MouseMove works out the same speed
      // again. The direction is restored because that move may clear it.
      p.y = -3 * autoSpeed_;
      break;
    case 2:
      VScrollMessage(SB_LINEDOWN, 0);
      p.y = ClientHeight() + 3 * autoSpeed_;
      break;
    case 3:
      if (left_ > 0) HScrollMessage(SB_LINELEFT, 0);
      p.x = -3 * autoSpeed_;
      break;
    case 4:
      // Right scrolling stops once the widest line's end is in view.
      if (left_ < model_.WidestLine - ClientWidth()) HScrollMessage(SB_LINERIGHT, 0);
      p.x = ClientWidth() + 3 * autoSpeed_;
      break;
    default: break;
  }
  const Integer dir = autoDir_;
  MouseMove(ssLeft, p.x, p.y);
  autoDir_ = dir;
}

// Fires only for a character under mouseNav_ whose attributes carry a non-zero Value. It reports
// the text range of that character's run, using the previous run's start, or 0, and this run's
// start, or the paragraph length, made absolute by p.Start.
void TRtMemo::ContextClick(TMouseButton button, Integer, Integer, bool& handled) {
  handled = false;
  const Integer pos = mouseNav_.Position();
  if (pos >= TextLength()) return;
  const TRtAttributes a = mouseNav_.CurrentAttributes();
  if (!a.Carries() || a.Value == 0) return;
  lastContext_ = a.Value;
  NotifyLinked(button == mbLeft ? nmContextLeft : nmContextRight);
  TRtNavigator s(&model_), e(&model_);
  s.SetPosition(pos);
  e.SetPosition(pos);
  const TParagraph& p = s.Paragraph();
  const Integer ri = s.RunIndex();
  const Integer runStart = ri > 0 ? p.Run(ri - 1).Start : 0;
  const Integer runEnd = ri < p.RunCount() ? p.Run(ri).Start : p.Length();
  if (OnContext) OnContext(this, a.Value, p.Start + runStart, p.Start + runEnd);
  handled = true;
}

void TRtMemo::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (wordDrag_) {
    virtualCols_ = 0;
    RefreshCaret();
  }
  // The press state and the timer are cleared before the drop or the click is handled.
  mouseDown_ = false;
  wordDrag_ = false;
  autoDir_ = 0;
  if (autoTimer_ && HandleAllocated()) KillTimer(Handle(), kAutoScrollTimer);
  autoTimer_ = false;
  bool handled = false;
  if (dragging_) {
    dragging_ = false;
    ShowCursor(Cursor());
    MouseToNavigator(x, y);
    const Integer drop = mouseNav_.Position();
    const Integer selA = selStart_.Position(), selB = selEnd_.Position();
    // A drop outside the window or within [selA, selB] moves no text.
    if (!dropOutside_ && (drop < selA || drop > selB)) {
      // A move is a deletion and an insertion that undo as one.
      const bool copy = (shift & ssCtrl) != 0;
      BeginUpdate();
      const std::string text = SelText();
      TRtNavigator at(&model_);
      // The drop position is read into a navigator before the selection is removed and read back
      // before the insertion.
      at.SetPosition(drop);
      if (copy)
        CollapseSelection(selB);
      else
        SetSelTextBuf("");
      SetSelection(at.Position(), at.Position());
      breakGrouping_ = true;
      SetSelTextBuf(text);
      // Only a move links its last undo record, the insertion, with the deletion before it.
      if (!copy && undoPos_ > 0) undo_[static_cast<size_t>(undoPos_ - 1)].Linked = true;
      const Integer end = selStart_.Position();
      // Selects the inserted text by its byte length back from the position after it.
      SetSelection(end, end - static_cast<Integer>(text.size()));
      EndUpdate();
    } else if (!dropOutside_) {
      // A drop inside the selection only places the caret there.
      CollapseSelection(drop);
      if (OnSelMove) OnSelMove(this);
    }
    breakGrouping_ = true;
    RefreshCaret(true);
    ScrollCaretIntoView();
    TCustomControl::MouseUp(button, shift, x, y);
    return;
  }
  MouseToNavigator(x, y);
  // A release where the press was, or any right release, counts as a context click.
  if (mouseNav_.Position() == mouseDownPos_ || button == mbRight) ContextClick(button, x, y, handled);
  // The flag is captured before the base handler, which may run user code.
  const std::shared_ptr<bool> alive = alive_;
  TCustomControl::MouseUp(button, shift, x, y);
  if (!*alive) return;
  // The default menu shows only when no context handler took the click, no popup menu is set and
  // the option allows it.
  if (button == mbRight && !handled && PopupMenu() == nullptr && !Has(pmoNoDefaultPopup)) {
    TPopupMenu* m = PrepareDefaultMenu();
    const POINT s = ClientToScreen(POINT{x, y});
    m->Popup(s.x, s.y);
  }
  if (!displayOnly_) ScrollCaretIntoView();
}

// Starts the word drag that MouseDown and MouseMove follow until MouseUp clears it.
void TRtMemo::DblClick() {
  if (!displayOnly_) {
    wordDrag_ = true;
    SelectWord(true);
    RefreshCaret();
  }
  TCustomControl::DblClick();
}
