// The memo printer.
#include "memo/rtmprint.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/printers.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"

namespace {

// Rounds halves to even.
Integer Round(double v) { return static_cast<Integer>(std::nearbyint(v)); }

}  // namespace

TRtMemoPrinter::TRtMemoPrinter(TComponent* owner) : TComponent(owner) {}

// Detaching through the setter removes this printer from the memo's listeners and frees the
// private copy. The same path runs when the memo is swapped.
TRtMemoPrinter::~TRtMemoPrinter() { SetMemoToPrint(nullptr); }

void TRtMemoPrinter::SetMemoToPrint(TRtMemo* memo) {
  // Setting the same memo again keeps the existing copy and layout rather than rebuilding them.
  if (memo == memo_) return;
  if (memo_ != nullptr) memo_->RemoveListener(this);
  memo_ = memo;
  if (memo_ != nullptr) {
    // The free notification makes Notification clear memo_ when the memo is destroyed, so no
    // pointer to a dead memo is kept.
    memo_->FreeNotification(this);
    memo_->AddListener(this);
  }
  // A copy built from the previous memo must not be printed, so it goes and the next Layout builds
  // a new one.
  DropCopy();
}

void TRtMemoPrinter::SetMarginLeft(Single v) {
  if (v == marginLeft_) return;
  marginLeft_ = v;
  // Side margins change the wrap width, so the text must be wrapped again. This only marks the
  // layout stale; the next PageCount, LinesPerPage or print redoes it.
  laidOut_ = false;
}

void TRtMemoPrinter::SetMarginRight(Single v) {
  if (v == marginRight_) return;
  marginRight_ = v;
  laidOut_ = false;
}

void TRtMemoPrinter::SetMarginTop(Single v) {
  if (v == marginTop_) return;
  marginTop_ = v;
  // Top and bottom margins only change how many lines fit on a page, so the existing wrap and
  // break lines are repaginated. This happens only once Layout has read the printer's metrics.
  if (laidOut_) Paginate();
}

void TRtMemoPrinter::SetMarginBottom(Single v) {
  if (v == marginBottom_) return;
  marginBottom_ = v;
  if (laidOut_) Paginate();
}

void TRtMemoPrinter::SetLineSpacing(Single v) {
  if (v == lineSpacing_) return;
  lineSpacing_ = v;
  if (laidOut_) Paginate();
}

void TRtMemoPrinter::SetPlainText(bool v) {
  if (v == plainText_) return;
  plainText_ = v;
  // Plain text decides whether runs are copied, so the copy must be rebuilt.
  DropCopy();
}

void TRtMemoPrinter::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == memo_) {
    // The memo is already going away, so RemoveListener is not called on it here.
    memo_ = nullptr;
    DropCopy();
  }
}

void TRtMemoPrinter::MemoNotify(TRtMemo&, Integer mask) {
  // Only text changes make the copy stale; other notifications leave it and its layout alone.
  if (mask & nmTextChanged) DropCopy();
}

void TRtMemoPrinter::DropCopy() {
  copy_.reset();
  laidOut_ = false;
}

void TRtMemoPrinter::BuildCopy() {
  // The copy lives until DropCopy, and without a source memo there is nothing to build.
  if (copy_ || memo_ == nullptr) return;
  copy_ = std::make_unique<TRtMemo>(nullptr);
  TRtMemo& c = *copy_;
  c.SetScrollBars(ssNone);
  c.SetUpdateMode(umOnNeed);
  c.SetAlignment(memo_->Alignment());
  c.AltFont()->Assign(memo_->AltFont());
  c.SetSeparators(memo_->Separators());
  c.SetJustified(memo_->Justified());
  c.Font()->Assign(memo_->Font());
  c.SetTabStops(memo_->TabStops());
  c.Model().Paragraphs.StaticFormat = memo_->StaticFormat();
  c.SetLeftMargin(0);
  c.SetRightMargin(0);
  // Word wrap comes from the printer's own field, not from the source memo.
  c.SetWordWrap(WordWrap);
  // The copy's paragraphs: the source's texts, paragraph attributes and
  // (unless plain) runs; no keyword or start/stop pass runs on them again.
  TParagraphsList& src = memo_->Model().Paragraphs;
  TParagraphsList& dst = c.Model().Paragraphs;
  dst.Clear();
  Integer start = 0;
  for (Integer i = 0; i < src.Count(); ++i) {
    const TParagraph& s = src.Par(i);
    TParagraph p;
    p.SetOwnText(s.View());
    p.Start = start;
    p.FirstLine = i;
    p.Flags = pfKeysMarked | pfKeywords;
    if (s.HasExtra()) {
      ParExtraInfo& e = p.Extended();
      e.TextColor = s.TextColor();
      e.BackColor = s.BackColor();
      p.ShareAttributes(s.AttributesRecord());
      if (!plainText_) e.Runs = s.Extra()->Runs;
    }
    // Each paragraph adds its length plus 2 separator characters. For lengths 3 and 5, the starts
    // are 0 and 5 and start ends at 12.
    start += s.Length() + 2;
    dst.Add(std::move(p));
  }
  // The last paragraph has no trailing separator: with lengths 3 and 5, the total is 12 - 2 = 10.
  dst.TotalLength = start - 2;
  dst.TotalLines = dst.Count();
  dst.FirstToScan = 0;
  dst.LastToScan = dst.Count() - 1;
  dst.LastTouched = -1;
  // The paragraphs were replaced wholesale, so any position cached by the copy's navigators is
  // stale.
  for (TRtNavigator* nav : c.Model().Navigators()) nav->Invalidate();
}

void TRtMemoPrinter::Layout() {
  TPrinter& pr = Printer();
  // The paper size is compared before the early return, so a changed sheet forces a fresh layout
  // even when laidOut_ is set.
  const bool paperChanged = pr.PageWidth() != physW_ || pr.PageHeight() != physH_;
  BuildCopy();
  if (!copy_) return;
  if (laidOut_ && !paperChanged) return;
  breaks_.clear();
  filler_.clear();
  totalFiller_ = 0;
  // The handler gets the copy before it is measured at printer resolution, so it can change how
  // the copy is formatted.
  if (OnFormatPrint) OnFormatPrint(copy_.get());
  physW_ = pr.PageWidth();
  physH_ = pr.PageHeight();
  // The printer draws on the whole sheet: no unprintable offset.
  offX_ = offY_ = 0;
  ppiX_ = ppiY_ = pr.Dpi();
  TCanvas* canvas = pr.Canvas();
  {
    TFont f;
    f.SetPixelsPerInch(ppiY_);
    f.Assign(memo_->Font());
    HDC dc = canvas->Handle();
    HGDIOBJ old = SelectObject(dc, f.Handle());
    SIZE sz{0, 0};
    GetTextExtentPoint32(dc, "A", 1, &sz);
    SelectObject(dc, old);
    // At least 1, because heightA_ sizes negative line spacing and is the fallback line height.
    heightA_ = std::max<Integer>(sz.cy, 1);
  }
  copy_->OnProgress = OnFormatPrint;
  // At 600 dpi with a 5100-pixel sheet and margins of 0.75 and 0.5 inch: 5100 - 450 - 300 = 4350
  // pixels.
  const Integer width = physW_ - Round(ppiX_ * static_cast<double>(marginLeft_)) -
                        Round(ppiX_ * static_cast<double>(marginRight_));
  copy_->SetPrinterCanvas(canvas, std::max(width, 1));
  const TParagraphsList& l = copy_->Model().Paragraphs;
  for (Integer i = 0; i < l.Count(); ++i) {
    const TParagraph& p = l.Par(i);
    // A paragraph opening with a form feed forces a break at its first display line, as wrapped at
    // printer width.
    if (p.Length() > 0 && p.Chars()[0] == '\x0C') breaks_.push_back(p.FirstLine);
  }
  laidOut_ = true;
  Paginate();
}

void TRtMemoPrinter::Paginate() {
  // With -1.5 and "A" 50 pixels high, a line is 75 pixels. With 0.2 at 600 dpi, it is 120 pixels.
  lineH_ = lineSpacing_ >= 0 ? Round(static_cast<double>(lineSpacing_) * ppiY_)
                             : Round(-static_cast<double>(lineSpacing_) * heightA_);
  if (lineH_ < 1) lineH_ = heightA_;
  perPage_ = static_cast<Integer>(
      std::trunc((physH_ - (static_cast<double>(marginTop_) + marginBottom_) * ppiY_) / lineH_));
  if (perPage_ <= 0) perPage_ = 1;
  filler_.clear();
  totalFiller_ = 0;
  for (Integer n : breaks_) {
    // A break already at the top of a page adds nothing.
    const Integer at = (n + totalFiller_) % perPage_;
    const Integer f = at == 0 ? 0 : perPage_ - at;
    filler_.push_back(f);
    totalFiller_ += f;
  }
  const Integer lines = copy_ ? copy_->LineCount() : 0;
  // Rounds up and never goes below one page, even for empty text.
  pageCount_ = std::max(1, (lines + totalFiller_ + perPage_ - 1) / perPage_);
}

Integer TRtMemoPrinter::PageCount() {
  Layout();
  return pageCount_;
}

Integer TRtMemoPrinter::LinesPerPage() {
  Layout();
  return perPage_;
}

Integer TRtMemoPrinter::PageLineToTextLine(Integer v) const {
  Integer cum = 0;
  for (size_t i = 0; i < breaks_.size(); ++i) {
    const Integer at = breaks_[i] + cum;
    if (v < at) break;
    if (v < at + filler_[i]) return -1;
    cum += filler_[i];
  }
  return v - cum;
}

void TRtMemoPrinter::Print() {
  Layout();
  // pageCount_ is read only after Layout has refreshed it.
  PrintPages(0, pageCount_ - 1);
}

void TRtMemoPrinter::PrintPages(Integer first, Integer last) {
  Layout();
  if (!copy_) return;
  TPrinter& pr = Printer();
  pr.BeginDoc();
  try {
    for (Integer p = first; p <= last; ++p) {
      currentPage_ = p;
      if (OnProgress) OnProgress(this);
      // Pages past the end still fire progress but print nothing.
      if (p >= pageCount_) continue;
      // The first printed page is the document's own, so only later ones need NewPage.
      if (p > first) pr.NewPage();
      if (!Header.empty()) PrintHeaderFooter(p, true);
      if (!Footer.empty()) PrintHeaderFooter(p, false);
      PrintBody(p);
    }
  } catch (...) {
    try {
      pr.EndDoc();
    } catch (...) {
      // The error that stopped the printing is the one the caller must see
      // and is thrown on below; closing the half-made document failing as
      // well tells the user nothing more.
    }
    currentPage_ = -1;
    if (OnProgress) OnProgress(this);
    throw;
  }
  currentPage_ = -1;
  pr.EndDoc();
  if (OnProgress) OnProgress(this);
}

void TRtMemoPrinter::PrintHeaderFooter(Integer page, bool header) {
  TPrinter& pr = Printer();
  std::string text = header ? Header : Footer;
  const size_t at = text.find("{p}");
  // The page number is the 0-based page plus StartingPageNumber.
  if (at != std::string::npos) text.replace(at, 3, std::to_string(page + StartingPageNumber));
  RECT r;
  if (header) {
    // The header band runs from HeaderYPos down to the top margin. The footer runs from FooterYPos
    // above the sheet's bottom edge to the edge itself.
    r.top = Round(ppiY_ * static_cast<double>(HeaderYPos) - offY_);
    r.bottom = Round(ppiY_ * static_cast<double>(marginTop_) - offY_);
  } else {
    r.top = Round(physH_ - ppiY_ * static_cast<double>(FooterYPos) - offY_);
    r.bottom = Round(static_cast<double>(physH_ - offY_));
  }
  r.left = Round(ppiX_ * static_cast<double>(marginLeft_) - offX_);
  // The right edge moves with the offset the same way as the body's does.
  r.right = physW_ - Round(ppiX_ * static_cast<double>(marginRight_)) - offX_;
  const TAlignment a = header ? HeaderAlign : FooterAlign;
  // Any alignment other than centre or right prints left.
  const UINT align = a == taCenter ? DT_CENTER : (a == taRightJustify ? DT_RIGHT : DT_LEFT);
  TFont f;
  f.SetPixelsPerInch(ppiY_);
  f.Assign(header ? &headerFont_ : &footerFont_);
  HDC dc = pr.Canvas()->Handle();
  HGDIOBJ old = SelectObject(dc, f.Handle());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ColorToRGB(static_cast<COLORREF>(f.Color())));
  // DT_NOPREFIX prints "&" literally, DT_WORDBREAK wraps inside the band, and DT_NOCLIP lets text
  // spill past it.
  DrawText(dc, text.c_str(), static_cast<int>(text.size()), &r, align | DT_WORDBREAK | DT_NOCLIP | DT_NOPREFIX);
  SelectObject(dc, old);
}

void TRtMemoPrinter::PrintBody(Integer page) {
  TPrinter& pr = Printer();
  HDC dc = pr.Canvas()->Handle();
  const Integer x0 = Round(ppiX_ * static_cast<double>(marginLeft_) - offX_);
  const Integer y0 = Round(ppiY_ * static_cast<double>(marginTop_) - offY_);
  const Integer lines = copy_->LineCount();
  const TParagraphsList& l = copy_->Model().Paragraphs;
  TFont f;
  f.SetPixelsPerInch(ppiY_);
  f.Assign(memo_->Font());
  // Each of the page's slots maps through the break filler. Filler and slots past the text stay
  // blank.
  for (Integer k = 0; k < perPage_; ++k) {
    const Integer t = PageLineToTextLine(page * perPage_ + k);
    if (t < 0 || t >= lines) continue;
    const Integer top = Round(static_cast<double>(k) * lineH_ + y0);
    std::string number;
    if (ParagraphNumbers || LineNumbers) {
      TRtNavigator n(nullptr, const_cast<TParagraphsList*>(&l));
      // The navigator tells whether t opens its paragraph. ParagraphNumbers wins over LineNumbers,
      // numbering only a paragraph's first line.
      n.GoToDisplayLine(t);
      if (ParagraphNumbers) {
        if (n.LineIndex() == 0) number = std::to_string(n.ParagraphIndex() + 1) + ": ";
      } else {
        number = std::to_string(t + 1) + ": ";
      }
    }
    if (!number.empty()) {
      HGDIOBJ old = SelectObject(dc, f.Handle());
      SIZE sz{0, 0};
      GetTextExtentPoint32(dc, number.c_str(), static_cast<int>(number.size()), &sz);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, ColorToRGB(static_cast<COLORREF>(f.Color())));
      SetTextAlign(dc, TA_TOP);
      // The number ends exactly at the left margin, so it prints inside the margin.
      TextOut(dc, x0 - sz.cx, top, number.c_str(), static_cast<int>(number.size()));
      SelectObject(dc, old);
    }
    // Exactly one display line is painted into its slot at the fixed line height.
    copy_->PaintPrinterLines(TRtPrintLines{t, t, x0, top, static_cast<float>(lineH_)});
  }
}
