// The memo control's properties, events, lifecycle and window procedure.
#include "memo/rtmemoctl.h"

#include <algorithm>

#include "platform/gui/menus.h"
#include "platform/ws/caret.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/message.h"
#include "platform/ws/winmsg.h"

// Measures the memo's fonts on the canvas it draws on: the printer's while
// printing, otherwise a memory context of the screen.
class TRtMemo::Metrics : public TRtTextMetrics {
 public:
  explicit Metrics(TRtMemo& memo) : memo_(memo) {}
  // Fills advances with the widths of character codes 0 through 255 in the font for fontStyle,
  // measured on MeasureCanvas(). The widths go into a local array first, so a failed call returns
  // false and leaves the caller's table as it was.
  bool MeasureFont(Byte fontStyle, std::array<Integer, 256>& advances) override {
    HDC dc = memo_.MeasureCanvas()->Handle();
    HGDIOBJ old = SelectObject(dc, memo_.StyleFont(fontStyle)->Handle());
    std::array<Integer, 256> w{};
    const bool ok = GetCharWidth(dc, 0, 255, w.data());
    // The earlier font is selected back before the result is checked, so the canvas never keeps
    // the style font, even after a failure.
    SelectObject(dc, old);
    if (!ok) return false;
    advances = w;
    return true;
  }

 private:
  TRtMemo& memo_;
};

// Connects the model's width metrics, change callback and progress callback to this control, then
// sets the look. MeasureFont runs after the font name is set, so the first metrics come from that
// font.
TRtMemo::TRtMemo(TComponent* owner) : TCustomControl(owner) {
  metrics_ = std::make_unique<Metrics>(*this);
  model_.Widths.SetMetrics(metrics_.get());
  model_.UpperCaseType = pmuAscii;
  model_.Keywords.SetUpperCaseMode(pmuAscii);
  model_.StartStopKeys.SetUpperCaseMode(pmuAscii);
  // The model keeps its own copies of the margins, and the margin setters update both.
  model_.LeftMargin = leftMargin_;
  model_.RightMargin = rightMargin_;
  model_.ProgressInterval = 300;
  // Text changes in the model come back through ModelTextChanged, with whole passed on as given.
  model_.OnTextChanged = [this](bool whole) { ModelTextChanged(whole); };
  model_.OnProgress = [this](TParagraphsList&) {
    if (OnProgress) OnProgress(this);
  };
  altFont_ = std::make_unique<TFont>();
  // A change of AltFont empties the cached style fonts so they are made again from it. The text is
  // laid out again only when WordWrap is on.
  altFont_->OnChange = [this](TObject*) {
    DropStyleFonts();
    if (model_.WordWrap) Reformat();
    Invalidate();
  };
  // One handler is shared by the three pens and the background picture, because their changes only
  // need a repaint.
  const auto repaint = [this](TObject*) { Invalidate(); };
  endOfTextMark_ = std::make_unique<TPen>();
  endOfTextMark_->SetColor(clRed);
  endOfTextMark_->OnChange = repaint;
  rightLinePen_ = std::make_unique<TPen>();
  rightLinePen_->SetColor(TColor{8421504});
  rightLinePen_->SetStyle(psDot);
  rightLinePen_->OnChange = repaint;
  specUnderline_ = std::make_unique<TPen>();
  specUnderline_->SetColor(clRed);
  specUnderline_->OnChange = repaint;
  backgroundBmp_ = std::make_unique<TPicture>();
  backgroundBmp_->OnChange = repaint;
  // A 1x1 bitmap gives a device context to measure on before the window exists.
  measureBmp_.SetSize(1, 1);
  SetParentColor(false);
  SetColor(clWindow);
  SetParentFont(false);
  Font()->SetName("Arial");
  SetTabStop(true);
  SetBounds(Left(), Top(), 100, 60);
  SetCursor(crIBeam);
  SetControlStyle(csCaptureMouse | csClickEvents | csDoubleClicks);
  MeasureFont();
  model_.Paragraphs.InvalidateLayout();
}

// Clears alive_ first. A WndProc still on the stack holds its own copy of the shared flag and
// checks it before touching the memo again.
TRtMemo::~TRtMemo() {
  *alive_ = false;
  StopFormatTimer();
  listeners_.clear();
  hooks_.clear();
  undo_.clear();
}

// ---- properties ------------------------------------------------------------

void TRtMemo::SetAlignment(TAlignment a) {
  if (a == model_.Alignment) return;
  const bool wasOff = model_.Alignment != taLeftJustify;
  model_.Alignment = a;
  // Any change of alignment scrolls back to the left edge, both in the view (left_) and in the
  // model.
  left_ = 0;
  model_.HScrollOffset = 0;
  // The layout is redone here only without WordWrap.
  if (!model_.WordWrap && (wasOff || a != taLeftJustify)) Reformat();
  RefreshCaret();
  Invalidate();
}

void TRtMemo::SetApplyKeyWords(bool v) {
  if (v == model_.ApplyKeyWords) return;
  model_.ApplyKeyWords = v;
  ReapplyKeywords();
}

void TRtMemo::SetHighlighter(TRtHighlighter* h) {
  if (h == model_.Highlighter()) return;
  model_.SetHighlighter(h);
  ReapplyKeywords();
}

void TRtMemo::SetBorderStyle(TBorderStyle b) {
  if (b == borderStyle_) return;
  borderStyle_ = b;
  if (HandleAllocated()) RecreateWnd();
}

void TRtMemo::SetHideSelection(bool v) {
  if (v == hideSelection_) return;
  hideSelection_ = v;
  Invalidate();
}

void TRtMemo::SetScrollBars(TScrollStyle s) {
  if (s == scrollBars_) return;
  scrollBars_ = s;
  if (HandleAllocated()) RecreateWnd();
}

void TRtMemo::SetWordWrap(bool v) {
  if (v == model_.WordWrap) return;
  model_.WordWrap = v;
  // Turning WordWrap off scrolls back to the left edge.
  if (!v) left_ = 0;
  Reformat();
  Invalidate();
}

void TRtMemo::SetCaretWidth(Integer w) {
  if (w == caretWidth_) return;
  caretWidth_ = w;
  if (Focused()) RefreshCaret(true);
}

void TRtMemo::SetColumnWrap(Integer c) {
  if (c == model_.ColumnWrap) return;
  model_.ColumnWrap = c;
  if (model_.WordWrap) {
    Reformat();
    Invalidate();
  }
}

void TRtMemo::SetDisplayOnly(bool v) {
  if (v == displayOnly_) return;
  displayOnly_ = v;
  // The caret exists only while the memo is focused, and a display-only memo has none.
  if (Focused()) {
    if (v) {
      DestroyCaret();
      caretCreated_ = false;
    } else {
      CreateMemoCaret();
    }
  }
}

void TRtMemo::SetHighlightBackgnd(TColor c) {
  if (c == highlightBackgnd_) return;
  highlightBackgnd_ = c;
  Invalidate();
}

void TRtMemo::SetHighlightColor(TColor c) {
  if (c == highlightColor_) return;
  highlightColor_ = c;
  Invalidate();
}

void TRtMemo::SetJustified(bool v) {
  if (v == model_.Justified) return;
  model_.Justified = v;
  Reformat();
  Invalidate();
}

void TRtMemo::SetLeftMargin(Integer v) {
  if (v == leftMargin_) return;
  leftMargin_ = v;
  model_.LeftMargin = v;
  if (model_.WordWrap) Reformat();
  Invalidate();
}

void TRtMemo::SetRightMargin(Integer v) {
  if (v == rightMargin_) return;
  rightMargin_ = v;
  model_.RightMargin = v;
  if (model_.WordWrap) Reformat();
  Invalidate();
}

void TRtMemo::SetLineHeight(Integer v) {
  // Keeps the setting in 0..65535, and every negative value becomes 0 (automatic).
  if (v <= 0) v = 0;
  v = std::min(v, 65535);
  // Nothing is done when the setting is unchanged, except for automatic (0) while lh_ is not yet
  // positive.
  if (v == lineHeightSetting_ && (v != 0 || lh_ > 0)) return;
  const Integer within = lh_ > 0 ? top_ % lh_ : 0;
  const Integer line = lh_ > 0 ? top_ / lh_ : 0;
  lineHeightSetting_ = v;
  MeasureFont();
  top_ = line * lh_ + std::min(within, lh_ - 1);
  model_.VScrollOffset = top_;
  if (Shown()) {
    UpdateVertScrollBar();
    Invalidate();
    RefreshCaret(true);
    if (OnVScroll) OnVScroll(this);
  }
}

void TRtMemo::SetOptions(TRtMemoOptions o) {
  if (o == options_) return;
  // changed holds the bits that differ. The text goes through RoundTripText only when
  // pmoDiscardTrailingSpaces is turned on, not when it is turned off.
  const TRtMemoOptions changed = o ^ options_;
  options_ = o;
  model_.DiscardTrailing = Has(pmoDiscardTrailingSpaces);
  model_.AutoLineBreak = Has(pmoAutoLineBreak);
  if ((changed & Opt(pmoDiscardTrailingSpaces)) && Has(pmoDiscardTrailingSpaces)) RoundTripText();
  if (changed & (Opt(pmoWindowsSelColors) | Opt(pmoFullLineSelect))) Invalidate();
  if (changed & Opt(pmoAutoScrollBars)) {
    UpdateVertScrollBar();
    UpdateHorzScrollBar();
  }
}

void TRtMemo::SetOverwrite(bool v) {
  if (v == overwrite_) return;
  overwrite_ = v;
  if (Focused()) RefreshCaret(true);
}

void TRtMemo::SetRightLinePos(Integer v) {
  if (v == rightLinePos_) return;
  rightLinePos_ = v;
  Invalidate();
}

void TRtMemo::SetSelBackColor(TColor c) {
  if (c == selBackColor_) return;
  selBackColor_ = c;
  Invalidate();
}

void TRtMemo::SetSelTextColor(TColor c) {
  if (c == selTextColor_) return;
  selTextColor_ = c;
  Invalidate();
}

std::string TRtMemo::Separators() const {
  std::string s;
  // Lists the set's codes in ascending order, one char each.
  for (Integer c = 0; c < 256; ++c)
    if (model_.Separators.test(static_cast<size_t>(c))) s += static_cast<char>(c);
  return s;
}

void TRtMemo::SetSeparators(const std::string& s) {
  TCharSet set;
  for (char c : s) set.set(static_cast<Byte>(c));
  // CR and LF are added whatever s holds, so they stay separators even when s is empty.
  set.set('\r');
  set.set('\n');
  model_.Separators = set;
  // The start/stop keys take the new set too.
  model_.StartStopKeys.UpdateBoundaries(set);
}

void TRtMemo::SetShowEndParSelected(bool v) {
  if (v == showEndParSelected_) return;
  showEndParSelected_ = v;
  Invalidate();
}

void TRtMemo::SetShowNonPrintChars(TpmNonPrintChars v) {
  if (v == nonPrint_) return;
  nonPrint_ = v;
  Invalidate();
}

void TRtMemo::SetStaticFormat(bool v) {
  if (v == model_.Paragraphs.StaticFormat) return;
  model_.Paragraphs.StaticFormat = v;
  RoundTripText();
}

void TRtMemo::SetTabStops(Integer v) {
  if (v == model_.TabStops) return;
  model_.TabStops = v;
  if (model_.WordWrap) Reformat();
  Invalidate();
}

void TRtMemo::SetUndoMaxLevel(Integer n) {
  // Above the limit the setter throws before changing anything. Records above both undoPos_ and n
  // go first, deleted from the top down so lower indices stay valid. Then records leave from the
  // oldest end while undoPos_ exceeds n. Example: with 10 records, undoPos_ 8 and n 5, indices 9
  // and 8 are deleted first.
  if (n > 134217727) throw EListError("Undo set too high");
  for (Integer i = UndoCount() - 1; i >= std::max(undoPos_, n); --i) DeleteUndo(i);
  while (undoPos_ > n && !undo_.empty()) DeleteUndo(0);
  undoMaxLevel_ = n;
}

// While over the byte budget, records at undoPos_ and above (not yet redone) go first, newest
// first. Only after that is the oldest history dropped, until undoBytes_ fits n or no record is
// left.
void TRtMemo::SetUndoMaxSpace(Integer n) {
  while (undoPos_ < UndoCount() && undoBytes_ > n) DeleteUndo(UndoCount() - 1);
  while (undoBytes_ > n && !undo_.empty()) DeleteUndo(0);
  undoMaxSpace_ = n;
}

// ---- events and linked objects ------------------------------------------------

void TRtMemo::Change() {
  // Linked objects hear first, then the message hooks through CM_TEXTCHANGED (sent only when a
  // hook exists), then OnChange.
  NotifyLinked(nmTextChanged);
  if (!hooks_.empty()) Perform(CM_TEXTCHANGED, 0, 0);
  if (OnChange) OnChange(this);
}

void TRtMemo::AddListener(TRtMemoListener* l) {
  if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void TRtMemo::RemoveListener(TRtMemoListener* l) {
  // Emptied now and packed after the running notification, so that a
  // listener may leave from inside its own notification.
  std::replace(listeners_.begin(), listeners_.end(), l, static_cast<TRtMemoListener*>(nullptr));
  // Packing waits while a notification runs (msgDepth_ > 0), so NotifyLinked's indices stay valid.
  // NotifyLinked packs when its outermost call ends.
  if (msgDepth_ == 0) listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr), listeners_.end());
}

void TRtMemo::AddMessageHook(TRtMemoListener* l) {
  if (std::find(hooks_.begin(), hooks_.end(), l) == hooks_.end()) hooks_.push_back(l);
}

void TRtMemo::RemoveMessageHook(TRtMemoListener* l) {
  hooks_.erase(std::remove(hooks_.begin(), hooks_.end(), l), hooks_.end());
}

void TRtMemo::NotifyLinked(Integer mask) {
  // msgDepth_ counts nested notifications. The loop reads the size again on each pass, so a
  // listener added meanwhile is notified too, and emptied slots are skipped.
  ++msgDepth_;
  for (size_t i = 0; i < listeners_.size(); ++i)
    if (listeners_[i] != nullptr) listeners_[i]->MemoNotify(*this, mask);
  --msgDepth_;
  if (msgDepth_ == 0) listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr), listeners_.end());
}

// ---- window ------------------------------------------------------------------------

void TRtMemo::CreateParams(TCreateParams& params) {
  TCustomControl::CreateParams(params);
  // The window styles follow scrollBars_ and borderStyle_, which is why their setters recreate the
  // window.
  if (scrollBars_ == ssVertical || scrollBars_ == ssBoth) params.Style |= WS_VSCROLL;
  if (scrollBars_ == ssHorizontal || scrollBars_ == ssBoth) params.Style |= WS_HSCROLL;
  if (borderStyle_ == bsSingle) params.ExStyle |= WS_EX_CLIENTEDGE;
}

void TRtMemo::CreateWnd() {
  TCustomControl::CreateWnd();
  // A new window resets the virtual columns and the remembered x. It also makes the line bitmap
  // again at the client width (at least 1 pixel), measures the font again and lays out everything
  // from the top.
  virtualCols_ = 0;
  rememberedX_ = kNoX;
  lineBmp_ = std::make_unique<TBitmap>();
  model_.ClientWidth = std::max(ClientWidth(), 1);
  lineBmp_->SetSize(model_.ClientWidth, LineBitmapHeight());
  MeasureFont();
  model_.Paragraphs.InvalidateLayout();
  top_ = left_ = 0;
  SyncModelView();
  Reformat();
  UpdateVertScrollBar();
  UpdateHorzScrollBar();
  if (OnVScroll) OnVScroll(this);
}

void TRtMemo::DestroyWnd() {
  // Timer 2 is the mouse auto-scroll timer (WM_TIMER 2 runs AutoScrollTick). Dropping lineBmp_
  // makes Shown() false until the next CreateWnd.
  StopFormatTimer();
  if (autoTimer_ && HandleAllocated()) KillTimer(Handle(), 2);
  autoTimer_ = false;
  lineBmp_.reset();
  caretCreated_ = false;
  TCustomControl::DestroyWnd();
}

void TRtMemo::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  // Worked out before the resize: whether top_ was less than 5 pixels past the last possible top.
  // If so, and top_ now lies beyond the new bottom limit, the view scrolls up to that limit.
  // Example: 100 lines of 16 pixels at height 400 with top_ 1200 gives 1200 < 1205. At height 500
  // the limit is 1103, so the view scrolls to 1103.
  const bool aboveBottom = Shown() && top_ < LineCount() * lh_ - ClientHeight() + 5;
  TCustomControl::SetBounds(left, top, width, height);
  // While inScrollBarUpdate_ is set, a resize does no scroll-bar or scroll work here.
  if (!Shown() || inScrollBarUpdate_) return;
  UpdateVertScrollBar();
  UpdateHorzScrollBar();
  if (aboveBottom) {
    const Integer v = LineCount() * lh_ - ClientHeight() + 3;
    if (v < top_) ScrollTo(std::max(0, v), left_, 0);
  }
}

void TRtMemo::WndProc(TMessage& m) {
  // The local shared_ptr keeps the flag readable even after the memo is freed. The hook list is
  // copied, so hooks may add or remove hooks while they are being called.
  const std::shared_ptr<bool> alive = alive_;
  if (!hooks_.empty()) {
    currentMessage_ = m;
    const auto hooks = hooks_;
    for (TRtMemoListener* h : hooks) h->MemoNotify(*this, nmBeforeMessage);
    if (!*alive) return;
  }
  HandleMessage(m);
  if (!*alive || hooks_.empty()) return;
  currentMessage_ = m;
  const auto hooks = hooks_;
  for (TRtMemoListener* h : hooks) {
    h->MemoNotify(*this, nmAfterMessage);
    if (!*alive) return;
  }
}

void TRtMemo::HandleMessage(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      // Arrows, all keys and characters come to the memo. Tab comes only when WantTabs is on and
      // the memo is not display-only; otherwise the dialog can use it.
      m.Result = DLGC_WANTARROWS | DLGC_WANTALLKEYS | DLGC_WANTCHARS |
                 (wantTabs_ && !displayOnly_ ? DLGC_WANTTAB : 0);
      return;
    case WM_ERASEBKGND:
      // A result of 1 reports the background as erased, so the default erase does not run.
      m.Result = 1;
      return;
    case WM_CUT: CutToClipboard(); return;
    case WM_COPY: CopyToClipboard(); return;
    case WM_PASTE: PasteFromClipboard(); return;
    // WM_UNDO answers 1 whatever Undo did.
    case WM_UNDO: Undo(); m.Result = 1; return;
    case WM_VSCROLL:
      VScrollMessage(LOWORD(static_cast<uint64_t>(m.WParam)),
                     static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam))));
      return;
    case WM_HSCROLL:
      HScrollMessage(LOWORD(static_cast<uint64_t>(m.WParam)),
                     static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam))));
      return;
    case WM_MOUSEWHEEL: {
      // The delta, times the factor, adds up in wheelRemainder_, and each 120 moves one line; the
      // rest waits for the next notch. Example: delta 120 with factor 3 gives 360, which is three
      // lines up. Delta 30 gives 90, which is kept. A negative factor becomes 3 on the first wheel
      // message.
      const auto delta = static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam)));
      if (wheelFactor_ < 0) wheelFactor_ = 3;  // the desktop's usual lines per notch
      wheelRemainder_ += delta * wheelFactor_;
      Integer line = TopLine();
      while (wheelRemainder_ > 119) {
        --line;
        wheelRemainder_ -= 120;
      }
      while (wheelRemainder_ < -119) {
        ++line;
        wheelRemainder_ += 120;
      }
      // The target line is kept between 0 and LineCount - visible_ + 1. Fine scrolling moves by
      // pixels over scrollTime_ and stops at the last possible top. keyScrolling_ is set only for
      // the length of the scroll.
      line = std::clamp(line, 0, std::max(LineCount() - visible_ + 1, 0));
      keyScrolling_ = true;
      if (Has(pmoNoFineScroll))
        ScrollToLine(line);
      else
        ScrollTo(std::min(line * lh_, std::max(0, LineCount() * lh_ - ClientHeight() + 3)), left_, scrollTime_);
      keyScrolling_ = false;
      m.Result = 1;
      return;
    }
    case WM_TIMER:
      // Timer 1 drives background layout and timer 2 the mouse auto-scroll. Any other timer goes
      // to the base class.
      if (m.WParam == 1) {
        FormatStep();
        return;
      }
      if (m.WParam == 2) {
        AutoScrollTick();
        return;
      }
      break;
    case WM_SETCURSOR:
      // The margin and the selection (which can be dragged) show the
      // arrow, a hot word the cursor its attributes ask for.
      if (LOWORD(static_cast<uint64_t>(m.LParam)) == static_cast<Word>(HTCLIENT) && !dragging_ &&
          (marginLine_ >= 0 || overSelection_ || hotCursor_ != crDefault)) {
        ::SetCursor(CursorHandle(hotCursor_ != crDefault ? hotCursor_ : crArrow));
        m.Result = 1;
        return;
      }
      break;
    case CM_MOUSERELEASED:
      // The press ended without a release here (a drag of the whole control
      // began, or another window took the mouse): selecting, moving text and
      // scrolling by the mouse stop where they are.
      mouseDown_ = wordDrag_ = false;
      autoDir_ = 0;
      if (autoTimer_ && HandleAllocated()) KillTimer(Handle(), 2);
      autoTimer_ = false;
      if (dragging_) {
        dragging_ = false;
        ShowCursor(Cursor());
      }
      break;
    default:
      break;
  }
  // Every message not answered above reaches the base control, including CM_MOUSERELEASED after
  // its cleanup.
  TCustomControl::WndProc(m);
}

// ---- consistency ------------------------------------------------------------------

void TRtMemo::CheckConsistency() {
  // Walks the paragraphs and checks that each starts at the running line and offset totals, that
  // its lines cover it from 0 to its length without gaps, and that the list totals match. A break
  // counts 2 and the last paragraph has none, hence the +2. Example: "ab" and "c" start at 0 and
  // 4, offset ends at 7, and TotalLength is 5. The numbers 1 to 6 tell which check failed.
  const TParagraphsList& l = model_.Paragraphs;
  Integer line = 0, offset = 0;
  const auto fail = [this](Integer n) {
    throw Exception("Error " + std::to_string(n) + " in " + Version());
  };
  for (Integer i = 0; i < l.Count(); ++i) {
    const TParagraph& p = l.Par(i);
    if (p.FirstLine != line) fail(1);
    if (p.Start != offset) fail(2);
    Integer prevEnd = 0;
    for (Integer k = 0; k < p.LineCount(); ++k) {
      const TLineRecord r = p.GetLine(k);
      if (r.Start != prevEnd) fail(3);
      prevEnd = r.End;
    }
    if (prevEnd != p.Length()) fail(4);
    line += p.LineCount();
    offset += p.Length() + 2;
  }
  if (l.TotalLength + 2 != offset) fail(5);
  if (l.TotalLines != line) fail(6);
}
