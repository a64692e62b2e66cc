// When the memo lays its paragraphs out: at once, on need, or in slices of a
// window timer; the update lock; loading and saving.
#include <algorithm>

#include "memo/rtmemoctl.h"
#include "platform/rtl/clock.h"
#include "platform/ws/message.h"

namespace {

// Timer id used with SetTimer and KillTimer on this control's window.
constexpr UINT_PTR kFormatTimer = 1;
// Used both as the timer interval and as the time budget of each layout slice.
constexpr UINT kFormatSliceMs = 25;

}  // namespace

// Calls nest. Each one needs a matching EndUpdate before deferred layout runs.
void TRtMemo::BeginUpdate() { ++lock_; }

void TRtMemo::EndUpdate() {
  // Surplus EndUpdate calls never drive the count below zero. At zero, deferred layout is applied
  // and the view is refreshed.
  if (lock_ > 0) --lock_;
  if (lock_ == 0) {
    ApplyPendingReformat();
    if (Shown()) {
      Invalidate();
      ScrollCaretIntoView();
    }
  }
}

// Copies the view's scroll, line and width metrics into the model before any layout or navigation.
// The width is clamped to at least 1.
void TRtMemo::SyncModelView() {
  model_.VScrollOffset = top_;
  model_.HScrollOffset = left_;
  model_.LineHeight = lh_;
  model_.BaselineOffset = baseline_;
  if (printCanvas_ != nullptr)
    model_.ClientWidth = printWidth_;
  else if (Shown())
    model_.ClientWidth = std::max(ClientWidth(), 1);
  else
    model_.ClientWidth = std::max(Width(), 1);
}

// Lays out the paragraphs first..last that need it (all of them when
// forced), setting first lines from a running count; later paragraphs move
// once at the end.
void TRtMemo::FormatParagraphs(Integer first, Integer last, bool progress, bool forced) {
  TParagraphsList& l = model_.Paragraphs;
  last = std::min(last, l.Count() - 1);
  first = std::max(first, 0);
  if (last < first) return;
  SyncModelView();
  const Int64 began = MonotonicMs();
  Int64 lastReport = began;
  // The running count starts from the stored first line of `first`. Paragraphs that are already
  // laid out still get their FirstLine renumbered.
  Integer running = l.Par(first).FirstLine;
  Integer laid = 0;
  for (Integer i = first; i <= last; ++i) {
    TParagraph& par = l.Par(i);
    par.FirstLine = running;
    if (forced || !(par.Flags & pfLayoutOk)) {
      // Progress reports are throttled to one per ProgressInterval milliseconds.
      if (progress && OnProgress && MonotonicMs() - lastReport > model_.ProgressInterval) {
        lastReport = MonotonicMs();
        OnProgress(this);
      }
      if (!(par.Flags & pfKeysMarked)) ApplyStartStopPass(model_, i, i);
      Integer a = 0, b = 0;
      FormatParagraphLines(model_, true, i, model_.ClientWidth, true, a, b, false);
      ++laid;
    }
    running += par.LineCount();
  }
  // Later paragraphs shift by the line difference. For example, running 120 against the next
  // paragraph's old FirstLine 115 shifts all of them by +5.
  if (last + 1 < l.Count()) l.ShiftFirstLines(last + 1, running - l.Par(last + 1).FirstLine);
  if (laid == 0) return;
  // Line numbers changed, so cached navigator positions are dropped.
  for (TRtNavigator* nav : model_.Navigators()) nav->Invalidate();
  if (printCanvas_ == nullptr && Shown()) {
    top_ = std::min(top_, std::max(0, LineCount() * lh_));
    UpdateVertScrollBar();
  }
  if (progress && OnProgress && first == 0 && last == l.Count() - 1) OnProgress(this);
}

// Formats from the first paragraph in range that is not laid out up to `last`. Laid-out paragraphs
// in between are only renumbered.
void TRtMemo::EnsureLaidOut(Integer first, Integer last) {
  TParagraphsList& l = model_.Paragraphs;
  last = std::min(last, l.Count() - 1);
  for (Integer i = std::max(first, 0); i <= last; ++i)
    if (!(l.Par(i).Flags & pfLayoutOk)) {
      FormatParagraphs(i, last, false, false);
      return;
    }
}

void TRtMemo::EnsureLineLaidOut(Integer line) {
  TParagraphsList& l = model_.Paragraphs;
  // Laying a paragraph out changes its line count and so which paragraph
  // holds the line: go on until the one that holds it is laid out. Earlier
  // paragraphs keep their stored counts until they are needed themselves.
  for (;;) {
    TRtNavigator n(nullptr, &l);
    n.GoToDisplayLine(std::clamp(line, 0, std::max(LineCount() - 1, 0)));
    // Without wrapping, the code takes the line number itself as the paragraph index.
    const Integer p = WordWrap() ? n.ParagraphIndex() : std::clamp(line, 0, l.Count() - 1);
    if (l.Par(p).Flags & pfLayoutOk) return;
    FormatParagraphs(p, p, false, false);
  }
}

// Marks keywords in paragraphs 0..n that are not yet marked, stopping at the paragraph count.
void TRtMemo::KeywordScanUpTo(Integer n) {
  for (Integer i = 0; i <= n && i < ParagraphCount(); ++i)
    if (!(model_.Paragraphs.Par(i).Flags & pfKeysMarked)) ApplyStartStopPass(model_, i, i);
}

void TRtMemo::Reformat() {
  model_.WidestLine = 0;
  model_.WidestLineFirst = 0;
  marginLine_ = -1;
  model_.Paragraphs.InvalidateLayout();
  // While locked or loading, the layout is only marked stale.
  if (lock_ > 0 || ComponentState().Contains(csLoading)) return;
  if (printCanvas_ != nullptr) {
    FormatParagraphs(0, ParagraphCount() - 1, true, true);
    return;
  }
  if (!Shown()) return;
  UpdateHorzScrollBar();
  if (updateMode_ == umImmediate) {
    FormatParagraphs(0, ParagraphCount() - 1, true, true);
    // An empty scan range (FirstToScan past the end, LastToScan -1) tells background layout that
    // nothing is left.
    model_.Paragraphs.FirstToScan = ParagraphCount();
    model_.Paragraphs.LastToScan = -1;
  } else if (updateMode_ == umBackground) {
    StartFormatTimer();
  }
  Invalidate();
}

void TRtMemo::ApplyPendingReformat() {
  TParagraphsList& l = model_.Paragraphs;
  // LastTouched >= 0 means an edit left paragraphs FirstToReformat..LastTouched to lay out.
  if (l.LastTouched >= 0) {
    const Integer a = std::clamp(l.FirstToReformat, 0, l.Count() - 1);
    const Integer last = std::clamp(l.LastTouched, a, l.Count() - 1);
    const Integer linesBefore = linesAtEdit_;
    // A large paste outside the view is left to the background formatter.
    constexpr Integer kAtOnce = 200;
    // Edits of 200 or more paragraphs outside immediate mode are laid out only down to the
    // paragraph at the view's bottom, plus the caret's paragraph. The whole range joins the scan
    // range. For example, an edit of 10..500 with the view ending at 40 lays out 10..40 now.
    if (updateMode_ == umImmediate || last - a < kAtOnce || printCanvas_ != nullptr) {
      FormatParagraphs(a, last, false, false);
    } else {
      const Integer top = TopLine();
      TRtNavigator n(nullptr, &l);
      n.GoToDisplayLine(top + visible_);
      FormatParagraphs(a, std::max(std::min(last, n.ParagraphIndex()), a), false, false);
      EnsureLaidOut(CurrentParagraph(), CurrentParagraph());
      l.FirstToScan = std::min(l.FirstToScan, a);
      l.LastToScan = std::max(l.LastToScan, last);
      if (updateMode_ == umBackground) StartFormatTimer();
    }
    // Resets the pending markers so the same edit is not applied twice.
    l.FirstLineAffected = l.TotalLines;
    l.FirstToReformat = l.Count();
    l.LastTouched = -1;
    if (Shown()) {
      UpdateVertScrollBar();
      if (!WordWrap()) UpdateHorzScrollBar();
      // Only the edited lines repaint, unless lines came or went: then
      // everything below them moved too.
      const Integer from = l.Par(a).FirstLine;
      const Integer to = l.TotalLines != linesBefore ? TopLine() + visible_
                                                      : l.Par(last).FirstLine + l.Par(last).LineCount() - 1;
      InvalidateLines(from, std::max(from, to));
    }
  }
  // Change fires once per batch of edits.
  if (l.Changed) {
    l.Changed = 0;
    Change();
  }
  if (Shown()) RefreshCaret();
}

bool TRtMemo::FormatStep() {
  // Skipped while locked, returning false so the timer keeps running.
  if (lock_ > 0) return false;
  SyncModelView();
  const auto r = model_.FormatStep(static_cast<Integer>(kFormatSliceMs));
  if (r.LaidOut > 0) {
    for (TRtNavigator* nav : model_.Navigators()) nav->Invalidate();
    if (Shown()) {
      UpdateVertScrollBar();
      Invalidate();
      RefreshCaret();
    }
  }
  if (r.Done) StopFormatTimer();
  return r.Done;
}

void TRtMemo::StartFormatTimer() {
  // Runs at most one timer, and only with a window handle in background mode. The flag is set only
  // if SetTimer succeeded.
  if (formatTimer_ || !HandleAllocated() || updateMode_ != umBackground) return;
  formatTimer_ = SetTimer(Handle(), kFormatTimer, kFormatSliceMs, nullptr) != 0;
}

void TRtMemo::StopFormatTimer() {
  if (formatTimer_ && HandleAllocated()) KillTimer(Handle(), kFormatTimer);
  formatTimer_ = false;
}

void TRtMemo::SetUpdateMode(TpmUpdateMode m) {
  if (m == updateMode_) return;
  StopFormatTimer();
  updateMode_ = m;
  if (!Shown()) return;
  // Switching to immediate mode lays out everything at once.
  if (m == umImmediate) {
    FormatParagraphs(0, ParagraphCount() - 1, false, false);
    model_.Paragraphs.FirstToScan = ParagraphCount();
    model_.Paragraphs.LastToScan = -1;
    Invalidate();
  } else if (m == umBackground && model_.FormatPending()) {
    StartFormatTimer();
  }
}

// Clears the keyword and layout flags on every paragraph so all are rescanned and laid out again.
void TRtMemo::ReapplyKeywords() {
  TParagraphsList& l = model_.Paragraphs;
  for (Integer i = 0; i < l.Count(); ++i)
    l.Par(i).Flags &= static_cast<Byte>(~(pfKeysMarked | pfKeywords | pfLayoutOk));
  for (TRtNavigator* nav : model_.Navigators()) nav->Invalidate();
  Reformat();
  Invalidate();
}

// ---- loading and saving ----------------------------------------------------

void TRtMemo::LoadFromStream(TStream& stream) {
  // The lock stays held through the load and is released by AfterWholeText. On an exception it is
  // dropped here and the exception is rethrown.
  BeginUpdate();
  try {
    ClearUndo();
    columnBlock_ = false;
    model_.DiscardTrailing = Has(pmoDiscardTrailingSpaces);
    model_.AutoLineBreak = Has(pmoAutoLineBreak);
    // The flag makes ModelTextChanged ignore the model's own notices during the load.
    modelCall_ = true;
    model_.LoadFromStream(stream);
    modelCall_ = false;
  } catch (...) {
    modelCall_ = false;
    --lock_;
    SetSelection(0, 0);
    throw;
  }
  AfterWholeText();
}

void TRtMemo::ModelTextChanged(bool whole) {
  if (modelCall_) return;
  if (whole) {
    ClearUndo();
    columnBlock_ = false;
    // Takes the lock that AfterWholeText releases, as the load path does.
    ++lock_;
    AfterWholeText();
    return;
  }
  // A string view replaced a range: the model has already moved every
  // navigator; keep the selection ordered and lay the edit out.
  const Integer c = std::min(caret_->Position(), TextLength());
  for (TRtNavigator* nav : model_.Navigators()) nav->Invalidate();
  SetSelection(c, c);
  columnBlock_ = false;
  if (lock_ == 0) {
    ApplyPendingReformat();
    Invalidate();
  }
}

// The tail of a load: the lock taken before it is released here.
void TRtMemo::AfterWholeText() {
  model_.Paragraphs.InvalidateLayout();
  marginLine_ = -1;
  virtualCols_ = 0;
  rememberedX_ = kNoX;
  SetSelection(0, 0);
  // OnParse covers the whole new text.
  if (OnParse) OnParse(this, 0, TextLength());
  --lock_;
  top_ = left_ = 0;
  SyncModelView();
  if (OnProgress) OnProgress(this);
  TParagraphsList& l = model_.Paragraphs;
  // Layout runs only once no outer lock remains. Outside immediate mode, just the first screen is
  // laid out now.
  if (lock_ == 0) {
    l.FirstLineAffected = l.TotalLines;
    l.FirstToReformat = l.Count();
    l.LastTouched = -1;
    if (printCanvas_ != nullptr) {
      FormatParagraphs(0, l.Count() - 1, true, true);
    } else if (Shown()) {
      Invalidate();
      if (updateMode_ == umImmediate) {
        FormatParagraphs(0, l.Count() - 1, true, false);
        l.FirstToScan = l.Count();
        l.LastToScan = -1;
      } else {
        EnsureLineLaidOut(visible_);
        if (updateMode_ == umBackground) StartFormatTimer();
      }
      UpdateVertScrollBar();
      UpdateHorzScrollBar();
      RefreshCaret();
    }
  }
  // Clears the changed flag so the load reports one Change.
  l.Changed = 0;
  Change();
}

void TRtMemo::SaveToStream(TStream& stream) {
  // Passes the cleaning and trailing-space options to the model before it writes.
  model_.CodeCleaning = CodeCleaning;
  model_.DiscardTrailing = Has(pmoDiscardTrailingSpaces);
  model_.SaveToStream(stream);
}

void TRtMemo::RoundTripText() {
  // Saves and reloads the text through a memory stream, which resets undo, selection and scroll
  // position. Empty text is skipped.
  if (TextLength() == 0) return;
  TMemoryStream ms;
  SaveToStream(ms);
  ms.SetPosition(0);
  LoadFromStream(ms);
}
