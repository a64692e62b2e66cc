// The memo's selection and the one replace that every edit goes through.
#include <algorithm>
#include <cassert>

#include "memo/rtmemoctl.h"

namespace {

// A tab width of zero or less falls back to 1, so every column conversion below gets a positive
// tab width.
Integer TabSize(const TRtMemoModel& m) { return m.TabStops > 0 ? m.TabStops : 1; }

}  // namespace

// ---- selection -------------------------------------------------------------

Integer TRtMemo::SelStart() { return caret_->Position(); }

// Both ends are clamped to the text. The lower end goes to selStart_ and the higher to selEnd_,
// and each end is moved only when its position differs. selLength_ keeps the direction:
// SetSelection(10, 4) gives ends 4 and 10, selLength_ 6 and the caret on selStart_, while
// SetSelection(4, 10) gives selLength_ -4 and the caret on selEnd_.
void TRtMemo::SetSelection(Integer anchor, Integer caret) {
  const Integer len = TextLength();
  anchor = std::clamp(anchor, 0, len);
  caret = std::clamp(caret, 0, len);
  // The clamped values feed both the ordering and the signed length, so an anchor of 80 in a
  // 50-character text counts as 50.
  const Integer a = std::min(anchor, caret), b = std::max(anchor, caret);
  if (selStart_.Position() != a) selStart_.SetPosition(a);
  if (selEnd_.Position() != b) selEnd_.SetPosition(b);
  selLength_ = anchor - caret;
  // With no selection the caret always sits on selStart_.
  caret_ = caret < anchor ? &selStart_ : (caret > anchor ? &selEnd_ : &selStart_);
  assert(selStart_.Position() <= selEnd_.Position());
}

void TRtMemo::CollapseSelection(Integer at) {
  // The old lines are read before the ends move, so the repaint covers where the selection was,
  // not where it ends up.
  const Integer oldA = selStart_.GlobalLine(), oldB = selEnd_.GlobalLine();
  // Repainting is needed only when something was highlighted, either a stream selection or a
  // column block.
  const bool had = selLength_ != 0 || columnBlock_;
  columnBlock_ = false;
  SetSelection(at, at);
  if (had) InvalidateLines(oldA, oldB);
}

// Moving the caret drops any position past the line end and the remembered horizontal position.
// Setting breakGrouping_ makes the next typed text start a fresh undo record instead of extending
// the last one.
void TRtMemo::SetSelStart(Integer offset) {
  virtualCols_ = 0;
  rememberedX_ = kNoX;
  CollapseSelection(offset);
  breakGrouping_ = true;
  RefreshCaret();
}

// n is measured from the caret and becomes the anchor offset. With the caret at 5 in 20
// characters, n = -8 is clamped to -5 and selects 0..5 with the caret on the end. The column block
// is dropped even when the early return is taken.
void TRtMemo::SetSelLength(Integer n) {
  columnBlock_ = false;
  if (n == selLength_) return;
  breakGrouping_ = true;
  const Integer oldA = selStart_.GlobalLine(), oldB = selEnd_.GlobalLine();
  const Integer c = caret_->Position();
  // Clamping keeps caret + n inside 0..TextLength().
  n = std::clamp(n, -c, TextLength() - c);
  SetSelection(c + n, c);
  // A positive length keeps the caret on the start, a negative one on the end.
  InvalidateLines(std::min(oldA, selStart_.GlobalLine()), std::max(oldB, selEnd_.GlobalLine()));
  RefreshCaret();
}

// The anchor is at 0 and the caret at the end, so selLength_ becomes minus the text length and the
// caret sits on selEnd_.
void TRtMemo::SelectAll() {
  columnBlock_ = false;
  SetSelection(0, TextLength());
  breakGrouping_ = true;
  Invalidate();
  RefreshCaret();
}

// Clearing is a full-text replace, so it goes through the same path as any edit, including undo
// recording.
void TRtMemo::Clear() {
  SelectAll();
  SetSelTextBuf("");
}

// Both bounds are clamped, and a reversed or empty range returns an empty string instead of being
// swapped.
std::string TRtMemo::TextRange(Integer from, Integer to) {
  from = std::clamp(from, 0, TextLength());
  to = std::clamp(to, 0, TextLength());
  if (from >= to) return {};
  TRtNavigator n(nullptr, &model_.Paragraphs);
  n.SetPosition(from);
  return n.CopyText(to - from);
}

std::string TRtMemo::SelText() {
  if (columnBlock_) return ColumnBlockText();
  return TextRange(selStart_.Position(), selEnd_.Position());
}

// With pmoPutExtraSpaces and the caret past the line end, spaces are prefixed to fill the gap: 3
// virtual columns and "x" insert "   x". This is skipped when a non-empty column block is being
// replaced.
void TRtMemo::SetSelText(const std::string& text) {
  if (Has(pmoPutExtraSpaces) && virtualCols_ > 0 && !(columnBlock_ && selLength_ != 0))
    SetSelTextBuf(std::string(static_cast<size_t>(virtualCols_), ' ') + text);
  else
    SetSelTextBuf(text);
}

void TRtMemo::SetText(std::string_view text) {
  SelectAll();
  SetSelTextBuf(text);
}

std::string TRtMemo::ParagraphText(Integer i) {
  // An index outside the paragraph list gives an empty string.
  if (i < 0 || i >= ParagraphCount()) return {};
  return std::string(model_.Paragraphs.Par(i).View());
}

std::string TRtMemo::LineText(Integer i) {
  if (i < 0) return {};
  // Lines are laid out on demand, so layout must reach line i before LineCount() can be checked
  // against it.
  EnsureLineLaidOut(i);
  if (i >= LineCount()) return {};
  TRtNavigator n(&model_);
  n.GoToDisplayLine(i);
  const TLineRecord r = n.Paragraph().GetLine(n.LineIndex());
  // The line record's offsets are relative to its paragraph, so the text is cut from the
  // paragraph's own view.
  return std::string(n.Paragraph().View().substr(static_cast<size_t>(r.Start), static_cast<size_t>(r.End - r.Start)));
}

// Missing paragraphs are first appended as empty ones, then paragraph i is replaced, then the
// caret is put back. If i held the caret, the caret goes to that paragraph's start. If i lies
// before it, the caret shifts by the length change: the caret at 40 with paragraph 1 growing from
// 10 to 14 characters ends at 44. The old selection length is reapplied as the anchor.
void TRtMemo::SetParagraphText(Integer i, std::string_view text) {
  if (i < 0) return;
  BeginUpdate();
  const Integer caretPar = CurrentParagraph();
  Integer caretPos = SelStart();
  const Integer oldLen = selLength_;
  while (ParagraphCount() <= i) {
    SetSelection(TextLength(), TextLength());
    // Appended breaks are inserted raw and without pair removal.
    ReplaceSelection("\r\n", true, true);
  }
  const TParagraph& p = model_.Paragraphs.Par(i);
  const Integer before = p.Length();
  SetSelection(p.Start, p.Start + p.Length());
  ReplaceSelection(text, false, false);
  // The new length is read from the model again after the replace.
  const Integer delta = model_.Paragraphs.Par(i).Length() - before;
  if (i == caretPar) {
    caretPos = model_.Paragraphs.Par(i).Start;
    SetSelection(caretPos, caretPos);
  } else {
    if (i < caretPar) caretPos += delta;
    SetSelection(caretPos + oldLen, caretPos);
  }
  EndUpdate();
}

// ---- caret positions -------------------------------------------------------

void TRtMemo::CaretToParagraph(Integer i) {
  i = std::clamp(i, 0, ParagraphCount() - 1);
  SetSelStart(model_.Paragraphs.Par(i).Start);
}

// n is a column within the caret's display line and is clamped to the line's length. With
// pmoKeepColumnPos and no word wrap, the excess is kept as virtual columns: a 6-character line and
// n = 10 put the caret at offset 6 with virtualCols_ 4.
void TRtMemo::CaretToColumn(Integer n) {
  TRtNavigator& c = *caret_;
  const TLineRecord r = c.Paragraph().GetLine(c.LineIndex());
  const Integer reached = std::min(std::max(n, 0), r.End - r.Start);
  const Integer pos = c.Paragraph().Start + r.Start + reached;
  SetSelStart(pos);
  // This must follow SetSelStart, which resets virtualCols_ to 0.
  if (Has(pmoKeepColumnPos) && !WordWrap()) virtualCols_ = std::max(n - reached, 0);
  RefreshCaret();
}

void TRtMemo::CaretToLine(Integer i) {
  // Layout has to reach line i before it is clamped to LineCount().
  EnsureLineLaidOut(i);
  TRtNavigator n(&model_);
  n.GoToDisplayLine(std::clamp(i, 0, LineCount() - 1));
  SetSelStart(n.Position());
}

Integer TRtMemo::CurrentParagraph() { return caret_->ParagraphIndex(); }
Integer TRtMemo::CurrentLine() { return caret_->GlobalLine(); }
// The reported column includes virtual columns past the line end.
Integer TRtMemo::CaretColumn() { return caret_->Column() + virtualCols_; }

// The caret's paragraph is laid out first so that its attributes are current. Attributes that
// carry a style are masked by one of two masks, chosen by whether both bits of 0x18 are set.
// Otherwise the caret's own style is XORed with the low four bits of the font style.
Byte TRtMemo::CaretStyle() {
  EnsureLaidOut(CurrentParagraph(), CurrentParagraph());
  const TRtAttributes a = caret_->CurrentAttributes();
  if (a.Carries()) {
    const Byte s = a.Style;
    return static_cast<Byte>((s & 0x18) == 0x18 ? (s & 167) : (s & 63));
  }
  return static_cast<Byte>(caret_->Style() ^ (Font()->Style() & 0x0F));
}

Integer TRtMemo::ColumnOfNav(TRtNavigator& nav) {
  const TParagraph& p = nav.Paragraph();
  // An offset past the paragraph's end is treated as its end.
  const Integer o = std::min(nav.Offset(), p.Length());
  return ColumnOfOffset(p.Chars(), p.Length(), o, TabSize(model_), StaticFormat());
}

// reached receives the column that the returned offset actually lands on. Callers use column minus
// reached as the shortfall beyond the paragraph's end and fill it with spaces or virtual columns.
Integer TRtMemo::OffsetOfColumnIn(Integer paragraph, Integer column, Integer& reached) {
  const TParagraph& p = model_.Paragraphs.Par(paragraph);
  return OffsetOfColumn(p.Chars(), p.Length(), column, TabSize(model_), StaticFormat(), reached);
}

// ---- the replace -----------------------------------------------------------

void TRtMemo::SetSelTextBuf(std::string_view text) { ReplaceSelection(text, false, false); }

// Every edit goes through here. The text is copied so OnBeforeChange can rewrite it. A column
// block is cut row by row before anything is inserted. The undo record is made before the insert
// and its End is set after it. Other navigators, keyword runs and parse state are then brought up
// to date. The caret collapses at the end of the new text, and style-code pairs may be removed
// last.
void TRtMemo::ReplaceSelection(std::string_view given, bool raw, bool noPairRemoval) {
  std::string text(given);
  if (OnBeforeChange) OnBeforeChange(this, text);
  // The no-op test comes after the handler, so a handler that turns empty text into something
  // still gets an insert.
  if (selLength_ == 0 && !columnBlock_ && text.empty()) return;

  if (columnBlock_) {
    ClearColumnBlockText();
    if (text.empty()) {
      // While an update lock is held, reformatting and scrolling wait for the unlock.
      if (lock_ == 0) {
        ApplyPendingReformat();
        ScrollCaretIntoView();
      }
      return;
    }
  }

  virtualCols_ = 0;
  rememberedX_ = kNoX;
  const Integer oldStart = selStart_.Position();
  const Integer oldEnd = selEnd_.Position();
  const Integer startPar = selStart_.ParagraphIndex();
  marginLine_ = -1;

  groupRecord_ = -1;
  // RecordUndo returns the record's index, or -1 when undo is off, the form is loading or the
  // record did not fit the size limit.
  if (undoMaxLevel_ >= 1 && !ComponentState().Contains(csLoading)) groupRecord_ = RecordUndo();

  // The line count is captured only while no paragraph is marked as touched, so a series of edits
  // keeps the count from before the first one.
  if (model_.Paragraphs.LastTouched < 0) linesAtEdit_ = LineCount();
  const TReplaceResult r = InsertTextIntoParagraphs(model_.Paragraphs, text, selStart_, selEnd_, !raw,
                                                    Has(pmoDiscardTrailingSpaces));
  const Integer newEnd = selEnd_.Position();
  // The record's End marks the inserted text so that undo can select it. A grouped record grows
  // here: Start 10 with "ab" typed gives End 12, and typing "c" at 12 reuses that record and makes
  // End 13.
  if (groupRecord_ >= 0 && groupRecord_ < UndoCount()) undo_[static_cast<size_t>(groupRecord_)].End = newEnd;
  groupRecord_ = -1;

  MoveOtherNavigators(oldStart, oldEnd, r.LengthDelta);
  // The edit may have made, cut or joined a keyword or a start/stop key:
  // the changed paragraphs are scanned again when they are laid out, and
  // the start/stop pass goes on into later paragraphs while their state
  // at the paragraph end changes.
  {
    TParagraphsList& l = model_.Paragraphs;
    // The last paragraph index is capped at the list's last entry.
    const Integer lastPar = std::min(selEnd_.ParagraphIndex(), l.Count() - 1);
    const bool keywords = model_.ApplyKeyWords && model_.Keywords.Count() > 0;
    for (Integer p = std::max(startPar, 0); p <= lastPar; ++p) {
      TParagraph& par = l.Par(p);
      // Clearing these flags makes layout scan the paragraph again for keywords and keys.
      par.Flags &= static_cast<Byte>(~(pfKeywords | pfKeysMarked | pfLayoutOk));
      // The keyword pass only adds runs: take away those of the last pass
      // (its key entry is the keyword's index), so a word that is no longer
      // a keyword loses its colours and text typed after one does not take
      // them on.
      if (keywords && par.RunCount() > 0) {
        auto& runs = par.Runs();
        std::erase_if(runs, [](const TRtRun& r) { return (r.Attrs.Flags & rafPassMade) && r.Attrs.Keys[0] >= 0; });
      }
    }
    // Their run caches may point past the runs taken away.
    selStart_.Invalidate();
    // The paragraph's runs changed under them.
    selEnd_.Invalidate();
  }
  // The range passed runs from the start of the new text to its end.
  if (OnParse) OnParse(this, selStart_.Position(), newEnd);

  // Collapse at the end of the new text before pair removal, which moves the
  // caret with the text it deletes.
  const Integer endPar = selEnd_.ParagraphIndex();
  // selEnd_ is already at newEnd, so moving selStart_ there empties the selection.
  selStart_.SetPosition(newEnd);
  caret_ = &selStart_;
  selLength_ = 0;
  columnBlock_ = false;
  // Pairs are removed only for non-raw edits under static formatting with CodeCleaning. The
  // paragraph count is checked again on each pass.
  if (StaticFormat() && CodeCleaning && !raw && !noPairRemoval)
    for (Integer p = std::min(startPar, endPar); p <= endPar && p < ParagraphCount(); ++p) RemoveCodePairs(p);
  if (lock_ == 0) {
    ApplyPendingReformat();
    ScrollCaretIntoView();
  }
}

// A navigator after the replaced range moves by the change of length; one
// inside it goes to the start of the new text. Each resolves its paragraph
// again on its next use.
void TRtMemo::MoveOtherNavigators(Integer oldStart, Integer oldEnd, Integer lengthDelta) {
  // Example with oldStart 10, oldEnd 15 and five characters replaced by eight (delta +3): a
  // navigator at 20 moves to 23, and one at 12 or 15 goes to 10. Only positions strictly after
  // oldEnd shift.
  const Integer start = selStart_.Position();
  for (TRtNavigator* nav : model_.Navigators()) {
    if (nav == &selStart_ || nav == &selEnd_) continue;
    Integer p = nav->Position();
    if (p > oldEnd)
      p += lengthDelta;
    else if (p >= oldStart)
      p = start;
    nav->Invalidate();
    nav->SetPosition(std::clamp(p, 0, TextLength()));
  }
}

// A style code pairs with the next equal code when only other style codes lie between them. Such a
// pair encloses no text, so both codes are deleted. i is not advanced after a deletion, so the
// character now at i is checked again.
void TRtMemo::RemoveCodePairs(Integer paragraph) {
  Integer i = 0;
  while (i < model_.Paragraphs.Par(paragraph).Length()) {
    // The paragraph is fetched again on each pass because the deletions change it.
    const TParagraph& p = model_.Paragraphs.Par(paragraph);
    const char c = p.Chars()[i];
    if (!IsStyleCode(c)) {
      ++i;
      continue;
    }
    Integer k = i + 1;
    while (k < p.Length() && IsStyleCode(p.Chars()[k]) && p.Chars()[k] != c) ++k;
    if (k >= p.Length() || p.Chars()[k] != c) {
      ++i;
      continue;
    }
    // Delete the second one first, so the first keeps its offset; both
    // deletions undo together with the edit that made the pair.
    const Integer base = p.Start;
    const Integer caretPos = caret_->Position();
    for (Integer at : {k, i}) {
      // The temporary navigator is moved by the replace like every other navigator, so the caret
      // ends where its text went.
      TRtNavigator keep(&model_);
      keep.SetPosition(caretPos);
      // Each deletion is raw with pair removal off, so it does not recurse into this method.
      SetSelection(base + at, base + at + 1);
      ReplaceSelection("", true, true);
      // Linking to the previous record makes Undo and Redo replay the deletion together with that
      // edit.
      if (undoPos_ > 0 && !undoing_) undo_[static_cast<size_t>(undoPos_ - 1)].Linked = true;
      SetSelection(keep.Position(), keep.Position());
    }
  }
}

// ---- style toggles ---------------------------------------------------------

void TRtMemo::ToggleStyleCode(char code) {
  // Toggles work only under static formatting.
  if (!StaticFormat()) return;
  const std::string c(1, code);
  if (selLength_ == 0 && !columnBlock_) {
    // At a caret inside an empty pair of the same code the toggle takes the
    // pair away (with the two codes it would add: all four go), so toggling
    // twice in one place leaves the text as it was.
    const Integer pos = caret_->Position();
    TRtNavigator n(&model_);
    n.SetPosition(pos);
    const TParagraph& p = n.Paragraph();
    const Integer o = n.Offset();
    // With the caret between two equal codes, as in a, code, code, b with the caret at offset 2,
    // both codes are removed.
    if (o > 0 && o < p.Length() && p.Chars()[o - 1] == code && p.Chars()[o] == code) {
      SetSelection(pos - 1, pos + 1);
      ReplaceSelection("", true, true);
      RefreshCaret();
      return;
    }
    ReplaceSelection(c + c, true, true);
    // After the pair is inserted the caret is two places on, so it steps back to sit between the
    // codes.
    SetSelStart(pos + 1);
    return;
  }
  // A positive length means the caret was on the start of the selection, and the new selection
  // keeps it there.
  const bool caretAtStart = caret_ == &selStart_ && selLength_ > 0;
  const Integer start = selStart_.Position();
  const std::string text = c + SelText() + c;
  TRtNavigator end(&model_);
  ReplaceSelection(text, true, true);
  // After the replace the caret is at the end of the wrapped text, and this navigator records that
  // end.
  end.SetPosition(selStart_.Position());
  // With a selection the toggle undoes a pair that meets the new codes; the
  // navigator follows the deletions to the end of what is left.
  if (CodeCleaning) {
    // This is the caret's paragraph at the end of the new text, so pairs are checked from the
    // selection's first paragraph to its last.
    const Integer first = CurrentParagraph();
    TRtNavigator s(&model_);
    s.SetPosition(start);
    for (Integer p = s.ParagraphIndex(); p <= first && p < ParagraphCount(); ++p) RemoveCodePairs(p);
  }
  if (caretAtStart)
    SetSelection(end.Position(), start);
  else
    SetSelection(start, end.Position());
  breakGrouping_ = true;
  Invalidate();
  RefreshCaret();
}

// ---- column blocks ---------------------------------------------------------

void TRtMemo::SelectColumnBlock(Integer col1, Integer par1, Integer par2, Integer col2) {
  // Column blocks are refused under word wrap.
  if (WordWrap()) return;
  par1 = std::clamp(par1, 0, ParagraphCount() - 1);
  par2 = std::clamp(par2, 0, ParagraphCount() - 1);
  Integer reached2 = 0, reached1 = 0;
  const Integer o2 = OffsetOfColumnIn(par2, col2, reached2);
  const Integer o1 = OffsetOfColumnIn(par1, col1, reached1);
  // The anchor is at par1/col1 and the caret at par2/col2. The requested columns are stored
  // unclamped, and the caret's shortfall past its paragraph's end becomes virtual columns.
  SetSelection(model_.Paragraphs.Par(par1).Start + o1, model_.Paragraphs.Par(par2).Start + o2);
  virtualCols_ = std::max(col2 - reached2, 0);
  columnBlock_ = true;
  blockCol1_ = col1;
  blockCol2_ = col2;
  Invalidate();
  RefreshCaret();
}

std::string TRtMemo::ColumnBlockText() {
  // Without a column block or with an empty selection, there is no text.
  if (!columnBlock_ || selLength_ == 0) return {};
  const Integer a = std::min(blockCol1_, blockCol2_), b = std::max(blockCol1_, blockCol2_);
  std::string out;
  // Each row gets the slice between the lower and higher column, and every row, the last included,
  // ends with "\r\n".
  for (Integer p = selStart_.ParagraphIndex(); p <= selEnd_.ParagraphIndex(); ++p) {
    Integer ra = 0, rb = 0;
    const Integer oa = OffsetOfColumnIn(p, a, ra), ob = OffsetOfColumnIn(p, b, rb);
    out.append(model_.Paragraphs.Par(p).View().substr(static_cast<size_t>(oa), static_cast<size_t>(ob - oa)));
    out += "\r\n";
  }
  return out;
}

void TRtMemo::ClearColumnBlockText() {
  const Integer a = std::min(blockCol1_, blockCol2_), b = std::max(blockCol1_, blockCol2_);
  const Integer first = selStart_.ParagraphIndex(), last = selEnd_.ParagraphIndex();
  // The flag is cleared first so that the replaces below take the stream path instead of entering
  // this method again.
  columnBlock_ = false;
  BeginUpdate();
  for (Integer p = first; p <= last; ++p) {
    Integer ra = 0, rb = 0;
    const Integer oa = OffsetOfColumnIn(p, a, ra), ob = OffsetOfColumnIn(p, b, rb);
    // Deleting a row shifts the starts of later paragraphs, so each row's start is read fresh.
    const Integer base = model_.Paragraphs.Par(p).Start;
    SetSelection(base + oa, base + ob);
    if (ob > oa) ReplaceSelection("", true, true);
  }
  EndUpdate();
  // The caret is left at the left column of the block's last row.
  SetSelection(selStart_.Position(), selStart_.Position());
}

void TRtMemo::PasteColumnBlock(std::string_view text) {
  std::vector<std::string> rows(1);
  // Rows are split on CR, LF or CRLF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      rows.emplace_back();
    } else {
      rows.back() += text[i];
    }
  }
  // A final line break does not add an empty row: "ab\r\ncd\r\n" gives two rows. Empty input keeps
  // its single empty row.
  if (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  TSavedBlock saved;
  if (Has(pmoNoOverwriteBlocks)) saved = SaveBlock();
  BeginUpdate();
  // The column is fixed once from the caret, virtual columns included. Each row is padded with
  // spaces to reach it, and the paragraphs it needs are appended.
  const Integer column = ColumnOfNav(*caret_) + virtualCols_;
  const Integer firstPar = CurrentParagraph();
  for (size_t k = 0; k < rows.size(); ++k) {
    const Integer p = firstPar + static_cast<Integer>(k);
    if (p >= ParagraphCount()) {
      SetSelection(TextLength(), TextLength());
      ReplaceSelection("\r\n", true, true);
    }
    Integer reached = 0;
    const Integer o = OffsetOfColumnIn(p, column, reached);
    const Integer at = model_.Paragraphs.Par(p).Start + o;
    SetSelection(at, at);
    ReplaceSelection(std::string(static_cast<size_t>(std::max(column - reached, 0)), ' ') + rows[k], false,
                     false);
  }
  EndUpdate();
  if (Has(pmoNoOverwriteBlocks)) RestoreBlock(saved);
  if (lock_ == 0) ScrollCaretIntoView();
}

// The start is always widened to its word start, and the end is widened only when bothEnds is set.
// The caret stays on the side it was on.
void TRtMemo::SelectWord(bool bothEnds) {
  const bool caretOnStart = caret_ == &selStart_;
  TRtNavigator a(&model_), b(&model_);
  a.SetPosition(selStart_.Position());
  b.SetPosition(selEnd_.Position());
  a.WordStart(model_.Separators);
  if (bothEnds) b.WordEnd(model_.Separators);
  if (caretOnStart && selLength_ != 0)
    SetSelection(b.Position(), a.Position());
  else
    SetSelection(a.Position(), b.Position());
  InvalidateLines(selStart_.GlobalLine(), selEnd_.GlobalLine());
}

// ---- persistent blocks -----------------------------------------------------

TRtMemo::TSavedBlock TRtMemo::SaveBlock() {
  // Without pmoPersistentBlocks the selection simply collapses, and the returned block has no
  // navigators, so RestoreBlock does nothing. Otherwise two heap navigators follow the ends
  // through later edits, the selection collapses at the caret and an update begins. With the
  // option set, RestoreBlock always reaches the matching EndUpdate.
  TSavedBlock b;
  if (!Has(pmoPersistentBlocks)) {
    CollapseSelection(caret_->Position());
    return b;
  }
  if (columnBlock_) {
    b.col1 = blockCol1_;
    b.col2 = blockCol2_;
  }
  columnBlock_ = false;
  b.start = std::make_unique<TRtNavigator>(&model_);
  b.end = std::make_unique<TRtNavigator>(&model_);
  b.start->SetPosition(selStart_.Position());
  b.end->SetPosition(selEnd_.Position());
  const Integer c = caret_->Position();
  SetSelection(c, c);
  BeginUpdate();
  return b;
}

void TRtMemo::RestoreBlock(TSavedBlock& b) {
  if (!Has(pmoPersistentBlocks) || !b.start) return;
  // The caret's position is kept in freeNav_, apart from the restored ends.
  freeNav_.SetPosition(caret_->Position());
  // The ends are read before their navigators are released.
  const Integer s = b.start->Position(), e = b.end->Position();
  b.start.reset();
  b.end.reset();
  if (b.col1 >= 0) {
    TRtNavigator ns(&model_), ne(&model_);
    ns.SetPosition(s);
    ne.SetPosition(e);
    SelectColumnBlock(b.col1, ns.ParagraphIndex(), ne.ParagraphIndex(), b.col2);
  } else {
    SetSelection(s, e);
  }
  // This clears the virtual columns that SelectColumnBlock may have set.
  virtualCols_ = 0;
  // The caret now rests on freeNav_, which is neither end of the restored block.
  caret_ = &freeNav_;
  EndUpdate();
  if (lock_ == 0) ScrollCaretIntoView();
}
