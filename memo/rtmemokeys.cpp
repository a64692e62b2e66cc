// The memo's keyboard handling and focus.
#include <algorithm>

#include "memo/rtmemoctl.h"
#include "platform/ws/caret.h"
#include "platform/ws/winmsg.h"

namespace {

// Only space and tab count as blanks here. Line breaks are not blanks, so indent and
// trailing-space scans stop at the paragraph's own text.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Returns true when the key was taken as a shortcut, which lets KeyDown swallow the character the
// key also produces. Read-only memos and disabled hot keys take none. Letters compare against
// uppercase because that is the virtual-key code of a letter key.
bool TRtMemo::HotKey(Word key, TShiftState shift) {
  if (readOnly_ || !enableHotKeys_) return false;
  switch (key) {
    case 'B': ToggleBold(); return true;
    case 'I': ToggleItalic(); return true;
    case 'U': ToggleUnderline(); return true;
    case 'H': ToggleHighlight(); return true;
    case 'F': ToggleAltFont(); return true;
    case 'P': SetSelText("\r\n\x10\r\n"); return true;
    case 'T': SetSelText("\t"); return true;
    // With Shift the same letter redoes; without it, it undoes.
    case 'Z':
      if (shift & ssShift)
        Redo();
      else
        Undo();
      return true;
    default: return false;
  }
}

// The target is clamped into 0..TextLength(). With Shift the selection keeps its anchor (the caret
// itself when nothing is selected) and stretches to the target. Only the lines between the old and
// new caret line repaint, unless a column block is active: its rectangle can change on every line.
// With persistent blocks and a selection, caret_ is repointed at freeNav_ so the caret moves while
// the block stays. Otherwise the selection collapses onto the target.
void TRtMemo::MoveCaret(TShiftState shift, Integer target) {
  target = std::clamp(target, 0, TextLength());
  if (shift & ssShift) {
    const Integer anchor = selLength_ == 0 ? caret_->Position() : Anchor().Position();
    const Integer oldLine = caret_->GlobalLine();
    SetSelection(anchor, target);
    const Integer newLine = caret_->GlobalLine();
    if (columnBlock_)
      Invalidate();
    else
      InvalidateLines(oldLine, newLine);
    return;
  }
  if (selLength_ != 0 && Has(pmoPersistentBlocks)) {
    freeNav_.SetPosition(target);
    caret_ = &freeNav_;
    return;
  }
  CollapseSelection(target);
}

void TRtMemo::VerticalTarget(TShiftState shift, Integer line) {
  // Laying the line out first can change LineCount(), so the clamp below must come after it.
  EnsureLineLaidOut(line);
  line = std::clamp(line, 0, std::max(LineCount() - 1, 0));
  virtualCols_ = 0;
  if (!Has(pmoPersistentBlocks) && !(shift & ssShift)) {
    columnBlock_ = false;
    CollapseSelection(caret_->Position());
  }
  // The remembered x is stored in document pixels (caretX_ + left_), so horizontal scrolling
  // between Up/Down presses does not shift it. It is set only when unset, except in the unwrapped
  // extra-spaces mode without KeepColumnPos, where it is retaken on each move.
  if (rememberedX_ == kNoX || (!WordWrap() && Has(pmoPutExtraSpaces) && !Has(pmoKeepColumnPos)))
    rememberedX_ = caretX_ + left_;
  SyncModelView();
  TRtNavigator n(&model_);
  n.GoToDisplayLine(line);
  n.XToColumn(rememberedX_ - left_);
  // When the remembered x lies past the end of the target line or over a tab, the gap becomes
  // whole virtual columns. For example, remembered x 100, the line ends at 60 and spaceW_ is 8, so
  // 40 / 8 = 5 virtual columns.
  if (columnBlock_ || Has(pmoKeepColumnPos)) {
    const bool atEnd = n.Offset() >= n.Paragraph().Length();
    const bool onTab = !atEnd && n.Char() == '\t';
    if ((atEnd || onTab) && (!(shift & ssShift) || columnBlock_ || Has(pmoPersistentBlocks))) {
      const Integer diff = rememberedX_ - left_ - n.ColumnToX();
      if (diff > 0) virtualCols_ = diff / spaceW_;
    }
  }
  MoveCaret(shift, n.Position());
}

// Scrolls without a caret. Page keys move the top by V-1 lines so one line stays in view: with
// T=50 and V=20, Page Up goes to 31 and Page Down to 69, capped at L-V+1. Left and Right scroll by
// a fifth of the client width plus one pixel, within 0..maxLeft.
void TRtMemo::DisplayOnlyKey(Word key, TShiftState shift) {
  const Integer T = TopLine(), L = LineCount(), V = visible_;
  const Integer cw = ClientWidth();
  const Integer maxLeft = std::max(model_.WidestLine + rightMargin_ - cw, 0);
  const bool ctrl = (shift & ssCtrl) != 0;
  switch (key) {
    case VK_PRIOR: ScrollToLine(ctrl ? 0 : std::max(T - V + 1, 0)); break;
    case VK_NEXT: ScrollToLine(ctrl ? std::max(L - V + 1, 0) : std::min(T + V - 1, std::max(L - V + 1, 0))); break;
    case VK_UP: ScrollToLine(std::max(T - 1, 0)); break;
    case VK_DOWN: ScrollToLine(std::min(T + 1, std::max(L - V + 1, 0))); break;
    case VK_HOME: SetLeftPixel(0); break;
    case VK_END: SetLeftPixel(maxLeft); break;
    case VK_LEFT: SetLeftPixel(std::max(left_ - cw / 5 - 1, 0)); break;
    case VK_RIGHT: SetLeftPixel(std::min(left_ + cw / 5 + 1, maxLeft)); break;
    default: break;
  }
}

void TRtMemo::KeyDown(Word& key, TShiftState shift) {
  // The shared flag is copied first so it outlives the control if the inherited handler frees it.
  const std::shared_ptr<bool> alive = alive_;
  TCustomControl::KeyDown(key, shift);
  // Freed by the handler: the key is used up, so the class library's key
  // path ends without coming back to us.
  if (!*alive) {
    key = 0;
    return;
  }
  // Cleared on every key so a hot key's swallowed character cannot leak into a later KeyPress.
  swallowChar_ = false;
  if (key == 0 || lock_ > 0) return;
  if (dragging_) {
    if (key == VK_CONTROL && !dropOutside_) ShowCursor(crDrag);
    return;
  }
  if (displayOnly_) {
    keyScrolling_ = true;
    DisplayOnlyKey(key, shift);
    keyScrolling_ = false;
    return;
  }
  const bool ctrl = (shift & ssCtrl) != 0, alt = (shift & ssAlt) != 0, sh = (shift & ssShift) != 0;
  if (ctrl && !alt && HotKey(key, shift)) {
    // The character the key also makes (Ctrl+I is a tab) belongs to it.
    swallowChar_ = true;
    key = 0;
    return;
  }
  // Virtual-key codes above 47 (digits, letters, function keys) are left unhandled. Typing reaches
  // the memo through KeyPress.
  if (key > 47) return;
  switch (key) {
    case VK_BACK: case VK_DELETE: case VK_INSERT: case VK_PRIOR: case VK_NEXT: case VK_END:
    case VK_HOME: case VK_LEFT: case VK_UP: case VK_RIGHT: case VK_DOWN:
      break;
    default: return;
  }
  keyScrolling_ = true;
  EnsureLaidOut(CurrentParagraph(), CurrentParagraph());
  // Alt+Shift+arrow starts a column block, only where block selection is allowed and lines do not
  // wrap. Both block columns start at the caret's column, virtual columns included.
  if (alt && sh && key >= VK_LEFT && key <= VK_DOWN && Has(pmoBlockSelection) && !WordWrap() && !columnBlock_) {
    columnBlock_ = true;
    blockCol1_ = blockCol2_ = ColumnOfNav(*caret_) + virtualCols_;
  }
  TRtNavigator& c = *caret_;
  const Integer pos = c.Position();
  // Plain movement without persistent blocks drops any column block and collapses the selection to
  // the caret position from before the move.
  const auto collapseRule = [&] {
    if (!sh && !Has(pmoPersistentBlocks)) {
      columnBlock_ = false;
      if (selLength_ != 0) CollapseSelection(pos);
    }
  };
  bool passOn = false;
  switch (key) {
    case VK_HOME:
    case VK_END: {
      // With Alt the key is still consumed below, but nothing moves.
      if (alt) break;
      rememberedX_ = kNoX;
      virtualCols_ = 0;
      if (!Has(pmoPersistentBlocks)) {
        columnBlock_ = false;
      }
      Integer target;
      // Ctrl goes to the start or end of the whole text. Otherwise the caret goes to the start or
      // end of its display line, turned into a global position by adding p.Start.
      if (ctrl) {
        target = key == VK_HOME ? 0 : TextLength();
      } else {
        const TParagraph& p = c.Paragraph();
        const Integer li = c.LineIndex();
        const TLineRecord r = p.GetLine(li);
        Integer off = key == VK_HOME ? r.Start : r.End;
        // The end of a wrapped line stands before the blank that broke it.
        if (key == VK_END && li < p.LineCount() - 1 && off > r.Start) --off;
        target = p.Start + off;
      }
      MoveCaret(shift, target);
      break;
    }
    case VK_LEFT: {
      if (alt && !columnBlock_) break;
      rememberedX_ = kNoX;
      collapseRule();
      if (ctrl) {
        TRtNavigator n(&model_);
        n.SetPosition(caret_->Position());
        n.WordLeft(model_.Separators);
        virtualCols_ = 0;
        MoveCaret(shift, n.Position());
      } else if (virtualCols_ > 0) {
        --virtualCols_;
      } else if (caret_->Position() == 0) {
        // At position 0 the key stays unconsumed so the surrounding form can use it.
        passOn = true;
      } else {
        TRtNavigator n(&model_);
        n.SetPosition(caret_->Position());
        Integer o = n.Offset();
        const TParagraph& p = n.Paragraph();
        Integer target;
        if (o == 0) {
          // At a paragraph start the caret steps back over the two-character paragraph break.
          target = n.Position() - 2;
          // With trailing spaces discarded, the caret lands before the previous paragraph's
          // trailing blanks. For example, after "ab  " it lands at offset 2.
          if (Has(pmoDiscardTrailingSpaces) && !columnBlock_) {
            TRtNavigator q(&model_);
            q.SetPosition(target);
            const TParagraph& pp = q.Paragraph();
            Integer e = pp.Length();
            while (e > 0 && IsBlankChar(pp.Chars()[e - 1])) --e;
            target = pp.Start + e;
          }
        } else {
          --o;
          // Steps back over style codes so the caret never stops between them. It stops at offset
          // 0 at the latest.
          if (passOverCodes_ && StaticFormat())
            while (o > 0 && IsStyleCode(p.Chars()[o])) --o;
          target = p.Start + o;
        }
        MoveCaret(shift, target);
      }
      break;
    }
    case VK_RIGHT: {
      if (alt && !columnBlock_) break;
      rememberedX_ = kNoX;
      collapseRule();
      TRtNavigator n(&model_);
      n.SetPosition(caret_->Position());
      const TParagraph& p = n.Paragraph();
      Integer o = std::min(n.Offset(), p.Length());
      if (ctrl) {
        n.WordRight(model_.Separators);
        virtualCols_ = 0;
        MoveCaret(shift, n.Position());
      } else if (o >= p.Length() && ((Has(pmoKeepColumnPos) && !Has(pmoWrapCaret)) || columnBlock_)) {
        ++virtualCols_;
      } else if (n.Position() < TextLength()) {
        virtualCols_ = 0;
        if (StaticFormat() && passOverCodes_)
          while (o < p.Length() && IsStyleCode(p.Chars()[o])) ++o;
        // From the paragraph end the target skips the two-character break. With p.Start 100,
        // length 5 and o 5, the target is 107, the next paragraph's start.
        const Integer target = o >= p.Length() ? p.Start + p.Length() + 2 : p.Start + o + 1;
        MoveCaret(shift, target);
      }
      break;
    }
    case VK_UP:
    case VK_DOWN: {
      if (alt && !columnBlock_) break;
      const Integer line = caret_->GlobalLine();
      if (key == VK_UP) {
        // Up on the first line passes the key on. Down on the last line is consumed but does
        // nothing.
        if (line == 0) {
          passOn = true;
          break;
        }
        VerticalTarget(shift, line - 1);
      } else {
        if (line >= LineCount() - 1) break;
        VerticalTarget(shift, line + 1);
      }
      break;
    }
    case VK_PRIOR:
    case VK_NEXT: {
      if (alt) break;
      const Integer line = caret_->GlobalLine();
      const bool onScreen = caretY_ >= 0 && caretY_ < ClientHeight();
      const Integer V = visible_;
      if (key == VK_PRIOR) {
        // When the caret is on screen and Ctrl is not held, the view scrolls by V-1 lines first.
        // The caret then moves by the same count, so it keeps its row on screen.
        if (!ctrl && onScreen) ScrollTo(std::max(0, top_ - (V - 1) * lh_), left_, scrollTime_);
        VerticalTarget(shift, std::max(line - V + 1, 0));
      } else {
        // The lines a page ahead are laid out first so LineCount() covers the target.
        EnsureLineLaidOut(line + V);
        if (!ctrl && onScreen)
          ScrollTo(std::min(top_ + (V - 1) * lh_, std::max(0, LineCount() * lh_ - ClientHeight() + 3)), left_,
                   scrollTime_);
        VerticalTarget(shift, std::min(line + V - 1, LineCount() - 1));
      }
      break;
    }
    case VK_BACK: KeyBackspace(shift); break;
    case VK_DELETE:
      if (readOnly_) break;
      if (sh) {
        if (selLength_ != 0) {
          CutToClipboard();
        } else if (pos > 0) {
          // Selects the character before (the break at a paragraph start).
          TRtNavigator n(&model_);
          n.SetPosition(pos);
          SetSelection(pos, n.Offset() == 0 ? pos - 2 : pos - 1);
          Invalidate();
        }
      } else if (ctrl) {
        // With a selection inside one display line, the selection is stretched to that line's end,
        // with the caret left at the selection start.
        if (selLength_ != 0 && selStart_.GlobalLine() == selEnd_.GlobalLine()) {
          const TParagraph& p = selStart_.Paragraph();
          const TLineRecord r = p.GetLine(selStart_.LineIndex());
          SetSelection(p.Start + r.End, selStart_.Position());
          Invalidate();
        }
      } else {
        KeyDelete();
      }
      break;
    case VK_INSERT:
      if (sh) {
        if (!readOnly_) PasteFromClipboard();
      } else if (ctrl) {
        CopyToClipboard();
      } else if (Has(pmoInsertKeyActive)) {
        // Toggling overwrite is reported through OnStyleChange so listeners can show the new mode.
        SetOverwrite(!overwrite_);
        if (OnStyleChange) OnStyleChange(this);
      }
      break;
    default: break;
  }
  // Leaving the key nonzero lets the class library pass it on.
  if (passOn) {
    keyScrolling_ = false;
    return;
  }
  key = 0;
  breakGrouping_ = true;
  RefreshCaret();
  // In a Shift-extended column block, the second column follows the caret, virtual columns
  // included.
  if (columnBlock_ && sh) blockCol2_ = ColumnOfNav(*caret_) + virtualCols_;
  ScrollCaretIntoView();
  keyReleased_ = false;
  keyScrolling_ = false;
  Update();
}

// Without a selection, this builds one over what should go, then deletes through the single
// SetSelTextBuf("") path. Under NoOverwriteBlocks, the block saved beforehand is restored
// afterwards.
void TRtMemo::KeyBackspace(TShiftState shift) {
  if (readOnly_) return;
  TSavedBlock saved;
  if (Has(pmoNoOverwriteBlocks)) saved = SaveBlock();
  rememberedX_ = kNoX;
  if (selLength_ == 0) {
    const Integer pos = caret_->Position();
    TRtNavigator n(&model_);
    n.SetPosition(pos);
    const TParagraph& p = n.Paragraph();
    const Integer o = n.Offset();
    if (shift & ssCtrl) {
      n.WordLeft(model_.Separators);
      SetSelection(pos, n.Position());
    } else if (o > 0 || virtualCols_ > 0) {
      if (Has(pmoBackIndent) && o > 0 && virtualCols_ == 0) {
        const TLineRecord r = p.GetLine(n.LineIndex());
        Integer lead = 0;
        while (r.Start + lead < r.End && IsBlankChar(p.Chars()[r.Start + lead])) ++lead;
        const Integer col = o - r.Start;
        // When the caret sits right at the end of the line's leading blanks, the deletion goes
        // back to the indent of the nearest earlier nonempty line with a smaller indent, or to 0
        // if there is none. For example, at column 8, with lines above indented 8 then 4, four
        // characters are selected.
        if (col > 0 && col == lead) {
          Integer k = 0;
          for (Integer line = n.GlobalLine() - 1; line >= 0; --line) {
            const std::string t = LineText(line);
            Integer b = 0;
            while (b < static_cast<Integer>(t.size()) && IsBlankChar(t[static_cast<size_t>(b)])) ++b;
            if (b < col && !t.empty()) {
              k = b;
              break;
            }
          }
          SetSelection(pos, pos - (col - k));
        }
      }
      if (selLength_ == 0) {
        if (virtualCols_ > 0) {
          --virtualCols_;
        } else {
          Integer from = o - 1;
          // Style codes right before the deleted character are taken with it.
          if (StaticFormat())
            while (from > 0 && IsStyleCode(p.Chars()[from - 1])) --from;
          SetSelection(pos, p.Start + from);
        }
      }
    } else if (pos > 0) {
      // At a paragraph start, the two-character break is selected, joining this paragraph to the
      // previous one.
      SetSelection(pos, pos - 2);
    }
  }
  if (selLength_ != 0) SetSelTextBuf("");
  if (Has(pmoNoOverwriteBlocks)) RestoreBlock(saved);
}

void TRtMemo::KeyDelete() {
  TSavedBlock saved;
  if (Has(pmoNoOverwriteBlocks)) saved = SaveBlock();
  const bool hadSel = selLength_ != 0;
  const Integer x = caretX_;
  if (!hadSel) {
    const Integer pos = caret_->Position();
    TRtNavigator n(&model_);
    n.SetPosition(pos);
    const TParagraph& p = n.Paragraph();
    Integer o = n.Offset();
    if (o >= p.Length()) {
      // At a paragraph end, the break is selected so the next paragraph joins on. Nothing happens
      // at the end of the text.
      if (pos < TextLength()) SetSelection(pos, pos + 2);
    } else {
      if (StaticFormat())
        while (o < p.Length() && IsStyleCode(p.Chars()[o])) ++o;
      // If style codes run to the paragraph end, the break after them goes too, capped at the text
      // length.
      const Integer end = o < p.Length() ? p.Start + o + 1 : std::min(p.Start + o + 2, TextLength());
      SetSelection(pos, end);
    }
  }
  if (selLength_ != 0) SetSelTextBuf("");
  if (Has(pmoKeepColumnPos) && !hadSel) {
    RefreshCaret();
    // In keep-column mode, if the caret has moved left, virtual columns refill the gap so it stays
    // at the same x. For example, x 80 and now 64 with spaceW_ 8 gives 2.
    if (caretX_ < x) virtualCols_ = (x - caretX_) / spaceW_;
  }
  if (Has(pmoNoOverwriteBlocks)) RestoreBlock(saved);
}

void TRtMemo::KeyEnter() {
  // In overwrite mode Enter moves to the start of the next display line instead of splitting. On
  // the last line it appends a new empty paragraph at the text end.
  if (overwrite_ && selLength_ == 0) {
    const Integer line = caret_->GlobalLine();
    if (line < LineCount() - 1) {
      TRtNavigator n(&model_);
      n.GoToDisplayLine(line + 1);
      SetSelStart(n.Position());
      ScrollCaretIntoView();
    } else {
      SetSelStart(TextLength());
      SetSelTextBuf("\r\n");
    }
    return;
  }
  if (selLength_ == 0 && Has(pmoAutoIndent)) {
    // Copies the leading blanks of the nearest nonempty line at or above the caret, but never more
    // than the caret's column. For example, "    x" with the caret at column 2 gives two blanks.
    const Integer col = caret_->Column();
    std::string indent;
    for (Integer line = caret_->GlobalLine(); line >= 0; --line) {
      const std::string t = LineText(line);
      if (t.empty()) continue;
      size_t b = 0;
      while (b < t.size() && IsBlankChar(t[b])) ++b;
      indent = t.substr(0, std::min<size_t>(b, static_cast<size_t>(std::max(col, 0))));
      break;
    }
    const TParagraph& p = caret_->Paragraph();
    // At a paragraph end with trailing spaces discarded, the indent is not stored. The caret
    // stands in that many virtual columns, a tab counting as TabStops() columns, so the new line
    // holds no trailing blanks.
    if (Has(pmoDiscardTrailingSpaces) && caret_->Offset() >= p.Length()) {
      SetSelTextBuf("\r\n");
      Integer v = 0;
      for (char c : indent) v += (c == '\t' && TabStops() > 0) ? TabStops() : 1;
      virtualCols_ = v;
      RefreshCaret();
    } else {
      SetSelTextBuf("\r\n" + indent);
    }
    return;
  }
  SetSelTextBuf("\r\n");
}

void TRtMemo::TypeChar(char c) {
  const Integer pos = caret_->Position();
  TRtNavigator n(&model_);
  n.SetPosition(pos);
  const bool atEnd = n.Offset() >= n.Paragraph().Length();
  // Overwrite replaces the next character, except at a paragraph end, where it inserts.
  if (overwrite_ && selLength_ == 0 && !atEnd) SetSelection(pos, pos + 1);
  // A space at a paragraph end in this mode only advances a virtual column, so no trailing blank
  // is stored.
  if (c == ' ' && atEnd && selLength_ == 0 && Has(pmoDiscardTrailingSpaces) && Has(pmoKeepColumnPos)) {
    ++virtualCols_;
    RefreshCaret();
    return;
  }
  SetSelText(std::string(1, c));
}

// Returns the spaces needed to reach the next word start in the nearest earlier paragraph that
// reaches past the caret column. For example, caret column 2 over "int  value" gives 3 spaces,
// reaching "value". It returns an empty string when no paragraph qualifies.
std::string TRtMemo::SmartTabText() {
  if (WordWrap()) return "\t";
  const Integer c = ColumnOfNav(*caret_) + virtualCols_;
  const Integer tab = TabStops() > 0 ? TabStops() : 1;
  for (Integer p = CurrentParagraph() - 1; p >= 0; --p) {
    const TParagraph& par = model_.Paragraphs.Par(p);
    const Integer cols = ColumnOfOffset(par.Chars(), par.Length(), par.Length(), tab, StaticFormat());
    if (cols <= c) continue;
    Integer reached = 0;
    Integer o = OffsetOfColumnIn(p, c, reached);
    const char* t = par.Chars();
    while (o < par.Length() && t[o] != '\t' && t[o] != ' ') ++o;
    while (o < par.Length() && IsBlankChar(t[o])) ++o;
    const Integer to = ColumnOfOffset(t, par.Length(), o, tab, StaticFormat());
    return std::string(static_cast<size_t>(std::max(to - c, 0)), ' ');
  }
  return {};
}

void TRtMemo::KeyPress(char& key) {
  const std::shared_ptr<bool> alive = alive_;
  TCustomControl::KeyPress(key);
  if (!*alive) {
    key = 0;
    return;
  }
  if (swallowChar_) {
    swallowChar_ = false;
    key = 0;
    return;
  }
  if (key == 0 || lock_ > 0 || dragging_ || displayOnly_) return;
  // A read-only memo accepts only Ctrl+C (code 3).
  if (readOnly_ && key != 3) return;
  const Byte ch = static_cast<Byte>(key);
  // Copy, paste and cut skip the block save and restore done for other characters.
  const bool blockAware = ch != 3 && ch != 22 && ch != 24 && Has(pmoNoOverwriteBlocks);
  TSavedBlock saved;
  if (blockAware) saved = SaveBlock();
  switch (ch) {
    case 3: CopyToClipboard(); break;
    // Ctrl+E repaints and runs the consistency check.
    case 5:
      Invalidate();
      CheckConsistency();
      break;
    // Smart tabs keep the selected text and append the computed spaces.
    case 9: SetSelText(Has(pmoSmartTabs) ? SelText() + SmartTabText() : "\t"); break;
    case 13: KeyEnter(); break;
    case 22: PasteFromClipboard(); break;
    case 24: CutToClipboard(); break;
    default:
      if (ch >= 32 && ch != 127) TypeChar(key);
      break;
  }
  if (blockAware) RestoreBlock(saved);
  key = 0;
  // Repaints at once only while KeyUp has not run since the flag was last cleared.
  if (!keyReleased_) Update();
  keyReleased_ = false;
}

void TRtMemo::KeyUp(Word& key, TShiftState shift) {
  // Marks the key released so KeyPress skips its immediate repaint.
  keyReleased_ = true;
  if (dragging_ && key == VK_CONTROL && !dropOutside_) ShowCursor(crDrag);
  TCustomControl::KeyUp(key, shift);
}

void TRtMemo::DoEnter() {
  TCustomControl::DoEnter();
  // A display-only memo gets no caret.
  if (!displayOnly_) {
    CreateMemoCaret();
    RefreshCaret();
  }
  // When the selection is hidden while unfocused, its lines repaint so it reappears.
  if (hideSelection_ && selLength_ != 0) InvalidateLines(selStart_.GlobalLine(), selEnd_.GlobalLine());
}

void TRtMemo::DoExit() {
  // The system caret is destroyed only if it was created.
  if (caretCreated_) DestroyCaret();
  caretCreated_ = false;
  if (hideSelection_ && selLength_ != 0) InvalidateLines(selStart_.GlobalLine(), selEnd_.GlobalLine());
  TCustomControl::DoExit();
}
