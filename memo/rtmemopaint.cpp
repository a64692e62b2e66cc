// The memo's metrics, scroll bars, scrolling, caret placement and painting.
// One routine paints a display line, on the screen through the one-line
// bitmap and straight onto the printer's canvas in printer mode.
#include <algorithm>
#include <cmath>

#include "memo/rtmemoctl.h"
#include "platform/rtl/clock.h"
#include "platform/ws/caret.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/paint.h"
#include "platform/ws/scrollbar.h"
#include "platform/ws/winmsg.h"

// ---- fonts and metrics -----------------------------------------------------

// A line taller than the window (LineHeight goes up to 65535) is never seen
// whole, so the line bitmap stops at a height a window can show.
Integer TRtMemo::LineBitmapHeight() const { return std::clamp(lh_, 1, 4096); }

// In printer mode, widths are measured on the printer canvas so they match what is printed.
TCanvas* TRtMemo::MeasureCanvas() { return printCanvas_ != nullptr ? printCanvas_ : measureBmp_.Canvas(); }

// Every cached style font and all cached widths are dropped. This must run before measuring again
// after a font or canvas change.
void TRtMemo::DropStyleFonts() {
  for (auto& f : styleFonts_) f.reset();
  model_.Widths.Invalidate();
}

// Caches one font per value of the low 6 style bits. The alternate-font bit picks altFont_, and
// the low 4 bits are XORed into the source font's style, so they toggle styles the source already
// has. Pixels per inch come from the printer font in printer mode, else 96.
TFont* TRtMemo::StyleFont(Byte fontStyle) {
  fontStyle &= 0x3F;
  auto& slot = styleFonts_[fontStyle];
  if (!slot) {
    TFont& src = (fontStyle & fsAltFontBit) ? *altFont_ : *Font();
    slot = std::make_unique<TFont>();
    slot->SetPixelsPerInch(printCanvas_ != nullptr ? printCanvas_->Font()->PixelsPerInch() : 96);
    slot->Assign(&src);
    slot->SetStyle(static_cast<TFontStyles>(src.Style() ^ (fontStyle & 0x0F)));
  }
  return slot.get();
}

// Derives the line height, baseline, descent, space width and underline placement from the plain
// style font.
void TRtMemo::MeasureFont() {
  HDC dc = MeasureCanvas()->Handle();
  HGDIOBJ old = SelectObject(dc, StyleFont(0)->Handle());
  TEXTMETRICA tm;
  GetTextMetrics(dc, &tm);
  SIZE sp{0, 0};
  GetTextExtentPoint32(dc, " ", 1, &sp);
  SelectObject(dc, old);
  const Integer H = tm.tmHeight, D = tm.tmDescent, IL = tm.tmInternalLeading;
  // The automatic line height is the text-metric height + 1 on the screen
  // and on the printer alike.
  lh_ = lineHeightSetting_ > 0 ? lineHeightSetting_ : H + 1;
  // With more than 65535 lines, the height is capped so LineCount × lh_ stays in 32 bits. For
  // example, 100000 lines cap lh_ at 21475.
  if (LineCount() > 65535) lh_ = std::min(2147483647 / LineCount() + 1, lh_);
  lh_ = std::max(lh_, 1);
  // Extra height is split around the text. For example, H 16, D 4 and lh_ 24 give 24 − 4 − 4 = 16,
  // putting 4 pixels above the 12-pixel ascent. A line shorter than the font first drops the
  // internal leading. If even that doesn't fit, the baseline goes to the bottom. For example, lh_
  // 10 and IL 3 end at baseline 10.
  baseline_ = lh_ - D - (lh_ - H + 1) / 2;
  if (baseline_ < H - IL - D) {
    baseline_ = lh_ - IL;
    if (lh_ - IL < H - D - IL) baseline_ = lh_;
  }
  descent_ = D;
  spaceW_ = std::max<Integer>(sp.cx, 1);
  // For example, an underline width of 2 gives a thickness of 4. The offset below is kept inside
  // the line.
  ulThick_ = (3 * specUnderline_->Width()) / 2 + 1;
  ulOffset_ = baseline_ + D;
  if (ulOffset_ >= lh_ - ulThick_) ulOffset_ = lh_ - ulThick_ - 1;
  // Screen only: visible_ counts a partly shown line, and the line bitmap follows the width and
  // height.
  if (Shown() && printCanvas_ == nullptr) {
    visible_ = ClientHeight() / lh_ + 1;
    lineBmp_->SetSize(std::max(model_.ClientWidth, 1), LineBitmapHeight());
  }
  model_.Widths.Invalidate();
  SyncModelView();
}

void TRtMemo::FontChanged() {
  TCustomControl::FontChanged();
  DropStyleFonts();
  MeasureFont();
  // A shown memo reflows, returns to the origin and refreshes its bars and caret. A hidden one
  // only marks layout invalid.
  if (Shown()) {
    Reformat();
    ScrollTo(0, 0, 0);
    UpdateVertScrollBar();
    UpdateHorzScrollBar();
    if (Focused()) RefreshCaret(true);
    if (OnVScroll) OnVScroll(this);
    Invalidate();
  } else {
    model_.Paragraphs.InvalidateLayout();
  }
  NotifyLinked(nmFontChanged);
}

// Sets printer mode, or leaves it with a null canvas. width is the print width PaintLine uses.
// Fonts and metrics are rebuilt for the new canvas.
void TRtMemo::SetPrinterCanvas(TCanvas* canvas, Integer width) {
  printCanvas_ = canvas;
  printWidth_ = width;
  DropStyleFonts();
  MeasureFont();
  Reformat();
}

// ---- scroll bars -----------------------------------------------------------

Integer TRtMemo::TopLine() { return std::max(top_ / std::max(lh_, 1), 0); }

bool TRtMemo::UpdateVertScrollBar() {
  const Int64 total = static_cast<Int64>(LineCount()) * lh_;
  // The bar works in units of uv_ pixels to keep its range under 32760. For example, 50000 lines
  // of 20 pixels give uv_ 31. Returns true only when the client width changed.
  uv_ = static_cast<Integer>(total / 32760 + 1);
  if (!HandleAllocated() || printCanvas_ != nullptr) return false;
  inScrollBarUpdate_ = true;
  if (scrollBars_ == ssVertical || scrollBars_ == ssBoth) {
    const Integer ch = ClientHeight();
    // The range is at least the client height minus a line minus 1, even for short text.
    Integer mx = std::max(static_cast<Integer>(total / uv_), ch - lh_ - 1);
    if (mx < ch && !Has(pmoAutoScrollBars)) ++mx;
    const Integer page = std::max((ch - 3) / uv_, 0);
    // The cached max and page avoid calling SetScrollInfo when nothing changed.
    if (mx != lastVMax_ || page != lastVPage_) {
      lastVMax_ = mx;
      lastVPage_ = page;
      SCROLLINFO si;
      si.fMask = SIF_RANGE | SIF_PAGE;
      si.nMin = 0;
      si.nMax = mx;
      si.nPage = static_cast<UINT>(page);
      SetScrollInfo(Handle(), SB_VERT, &si, true);
    }
  }
  inScrollBarUpdate_ = false;
  const Integer w = std::max(ClientWidth(), 1);
  visible_ = ClientHeight() / lh_ + 1;
  if (w == model_.ClientWidth && lineBmp_ && lineBmp_->Width() == w) return false;
  model_.ClientWidth = w;
  if (lineBmp_) lineBmp_->SetSize(w, LineBitmapHeight());
  // A new width reflows wrapped text, repaints centred or right text, or else only updates the
  // horizontal bar.
  if (lock_ == 0) {
    if (WordWrap()) {
      Reformat();
      Invalidate();
    } else if (Alignment() != taLeftJustify) {
      Invalidate();
    } else {
      UpdateHorzScrollBar();
    }
  }
  return true;
}

void TRtMemo::UpdateHorzScrollBar() {
  const Integer total = model_.WidestLine + leftMargin_ + rightMargin_;
  // uh_ plays the same role as uv_, for the widest line plus both margins.
  uh_ = total / 32760 + 1;
  visible_ = lh_ <= 0 ? 1 : (HandleAllocated() ? ClientHeight() / lh_ + 1 : visible_);
  if (!HandleAllocated() || printCanvas_ != nullptr) return;
  if (scrollBars_ != ssHorizontal && scrollBars_ != ssBoth) return;
  const Integer area = model_.ClientWidth;
  const Integer page = std::max((area - leftMargin_ - rightMargin_) / uh_, 1);
  Integer mx = std::max(0, (total - area) / uh_) + page - 1;
  // Wrap without column wrap leaves nothing to scroll sideways, and non-left alignment fixes the
  // max at the page.
  if (WordWrap() && ColumnWrap() == 0) mx = page - 1;
  if (!Has(pmoAutoScrollBars)) ++mx;
  if (Alignment() != taLeftJustify) mx = page;
  inScrollBarUpdate_ = true;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE;
  si.nMax = mx;
  si.nPage = static_cast<UINT>(page);
  SetScrollInfo(Handle(), SB_HORZ, &si, true);
  inScrollBarUpdate_ = false;
  // When the range no longer exceeds the page, the view returns to left 0.
  if (mx < page && left_ != 0) ScrollTo(top_, 0, 0);
}

// ---- scrolling -------------------------------------------------------------

void TRtMemo::ScrollTo(Integer newTop, Integer newLeft, Integer time) {
  // dx and dy are positive when the view moves toward the start. The caret's client coordinates
  // shift by the same amounts, so they stay right without a relayout.
  const Integer dx = left_ - newLeft;
  const Integer dy = top_ - newTop;
  const Integer oldTop = top_, oldLeft = left_;
  if (dx != 0) {
    caretX_ += dx;
    if (rememberedX_ != kNoX) rememberedX_ += dx;
    left_ = newLeft;
    if (HandleAllocated() && (scrollBars_ == ssHorizontal || scrollBars_ == ssBoth))
      SetScrollPos(Handle(), SB_HORZ, left_ / uh_, true);
  }
  if (dy != 0) {
    top_ = newTop;
    caretY_ += dy;
    if (HandleAllocated() && (scrollBars_ == ssVertical || scrollBars_ == ssBoth))
      SetScrollPos(Handle(), SB_VERT, top_ / uv_, true);
  }
  SyncModelView();
  if (!Shown() || (dx == 0 && dy == 0)) return;
  const Int64 now = MonotonicMs();
  // Scrolling is immediate when no time is given, or when keyboard scrolls follow within 200 ms of
  // the last one's end, so held keys don't animate every step.
  const bool immediate = time <= 0 || (keyScrolling_ && now - lastKeyScrollEnd_ < 201);
  if (immediate) {
    // Offsets beyond 16 bits repaint the whole window instead.
    if (std::abs(dx) > 32767 || std::abs(dy) > 32767)
      Invalidate();
    else
      ScrollWindow(Handle(), dx, dy, nullptr, nullptr);
  } else {
    // Animated: each step covers elapsed / (2 T) of what is left, at least
    // one pixel, so the view eases in and always arrives.
    Integer curTop = oldTop, curLeft = oldLeft;
    // The offsets go back to the old values and then advance step by step. For example, 100 pixels
    // left with time 100 give a step of 20 × 100 / 200 = 10 at 20 ms.
    top_ = oldTop;
    left_ = oldLeft;
    const Int64 start = MonotonicMs();
    Int64 tick = start;
    while (curTop != newTop || curLeft != newLeft) {
      while (MonotonicMs() == tick) SleepMs(1);
      tick = MonotonicMs();
      const Int64 ms = tick - start;
      const auto step = [&](Integer cur, Integer target) {
        const Integer rem = target - cur;
        if (rem == 0) return 0;
        Int64 s = ms * rem / (2 * static_cast<Int64>(time));
        if (s == 0) s = rem > 0 ? 1 : -1;
        if (std::abs(s) > std::abs(rem)) s = rem;
        return static_cast<Integer>(s);
      };
      const Integer sy = step(curTop, newTop), sx = step(curLeft, newLeft);
      curTop += sy;
      curLeft += sx;
      top_ = curTop;
      left_ = curLeft;
      SyncModelView();
      ScrollWindow(Handle(), -sx, -sy, nullptr, nullptr);
      Update();
    }
  }
  top_ = newTop;
  left_ = newLeft;
  SyncModelView();
  // Records when the keyboard scroll ended, for the 200 ms rule.
  if (keyScrolling_) lastKeyScrollEnd_ = MonotonicMs();
  if (Focused() && caretCreated_) SetCaretPos(caretX_, caretY_);
  if (dx != 0 && OnHScroll) OnHScroll(this);
  if (dy != 0 && OnVScroll) OnVScroll(this);
  if (dx != 0 || dy != 0) NotifyLinked((dx != 0 ? nmHScroll : 0) | (dy != 0 ? nmVScroll : 0));
}

void TRtMemo::ScrollToLine(Integer n) { SetTopPixel(n * lh_); }

void TRtMemo::VScrollMessage(Integer code, Integer pos) {
  // Nothing scrolls while locked. keyScrolling_ is set so ScrollTo can skip animation for repeated
  // keys.
  if (lock_ > 0) return;
  keyScrolling_ = true;
  const Integer lines = LineCount();
  const Integer tl = TopLine();
  Integer nt = top_;
  switch (code) {
    // Line up first snaps to the top of a partly hidden top line.
    case SB_LINEUP: nt = top_ % lh_ != 0 ? tl * lh_ : std::max(tl - 1, 0) * lh_; break;
    case SB_LINEDOWN:
      // Line down stops at the last line or once the text end is nearly in view.
      if (tl < lines - 1 && tl < lines - visible_ + 2) nt = (tl + 1) * lh_;
      break;
    case SB_PAGEUP: nt = std::max(tl - visible_ + 2, 0) * lh_; break;
    // Page down stops where the text bottom is 3 pixels above the client bottom.
    case SB_PAGEDOWN: nt = std::min(lh_ * (tl + visible_ - 1), std::max(0, lines * lh_ - ClientHeight() + 3)); break;
    case SB_THUMBTRACK:
      // The thumb position is in uv_ units. Without fine scrolling it snaps to whole lines. For
      // example, uv_ 31, lh_ 20 and pos 100 give 3100.
      nt = Has(pmoNoFineScroll) ? static_cast<Integer>(std::lround(static_cast<double>(pos) * uv_ / lh_)) * lh_
                                : pos * uv_;
      break;
    default: keyScrolling_ = false; return;
  }
  ScrollTo(nt, left_, code == SB_THUMBTRACK ? scrollTime_ : scrollTime_);
  keyScrolling_ = false;
  Update();
}

// A line step is a twentieth of the width plus 1 pixel, and a page keeps a twentieth as overlap.
// Thumb tracking scrolls without animation.
void TRtMemo::HScrollMessage(Integer code, Integer pos) {
  const Integer cw = ClientWidth();
  Integer nl = left_;
  switch (code) {
    case SB_LINELEFT: nl = std::max(left_ - cw / 20 - 1, 0); break;
    case SB_LINERIGHT: nl = left_ + cw / 20 + 1; break;
    case SB_PAGELEFT: nl = std::max(left_ + cw / 20 - cw, 0); break;
    case SB_PAGERIGHT: nl = left_ + cw - cw / 20; break;
    case SB_THUMBTRACK: ScrollTo(top_, pos * uh_, 0); return;
    default: return;
  }
  ScrollTo(top_, nl, scrollTime_);
  Update();
}

void TRtMemo::ScrollCaretIntoView() {
  if (lock_ > 0 || !Shown()) return;
  EnsureLaidOut(CurrentParagraph(), CurrentParagraph());
  RefreshCaret();
  // Horizontal jumps are multiples of five space widths. For example, caretX_ 830, client width
  // 800 and w5 40 add 40 to left_.
  const Integer w5 = 5 * spaceW_;
  Integer nl = left_;
  if ((WordWrap() && ColumnWrap() <= 0) || (Alignment() != taLeftJustify && left_ == 0)) {
    nl = 0;
  } else if (caretX_ >= TextAreaWidth()) {
    nl = ((caretX_ - ClientWidth()) / w5 + 1) * w5 + left_;
  } else if (caretX_ < 0) {
    nl = std::max(0, left_ + w5 * (caretX_ / w5 - 1));
  }
  const Integer line = CurrentLine();
  Integer nt = top_;
  const Integer ch = ClientHeight();
  // A caret above the view puts its line at the top. One within lh_ + 3 pixels of the bottom puts
  // its line at the bottom, with 2 more pixels on the last line, or scrolls by whole lines without
  // fine scrolling.
  if (caretY_ < 0) {
    nt = line * lh_;
  } else if (caretY_ > ch - lh_ - 3) {
    if (Has(pmoNoFineScroll))
      nt = std::max(line - visible_ + 2, 0) * lh_;
    else
      nt = line * lh_ + lh_ - ch + 1 + (line == LineCount() - 1 ? 2 : 0);
  }
  ScrollTo(std::max(nt, 0), nl, scrollTime_);
}

// ---- caret -----------------------------------------------------------------

void TRtMemo::CreateMemoCaret() {
  // The width is the setting or lh_ / 14 + 1 (2 for lh_ 20). A wide overwrite caret takes the
  // width of the character under it when nothing is selected.
  if (!HandleAllocated() || displayOnly_) return;
  Integer w = caretWidth_ > 0 ? caretWidth_ : lh_ / 14 + 1;
  if (overwrite_ && Has(pmoWideOverwriteCaret) && selLength_ == 0) {
    const Integer cw = caret_->CharWidth();
    if (cw > 0) w = cw;
  }
  // The caret is as high as a line, here and after a font change alike.
  CreateCaret(Handle(), 0, std::max(w, 1), lh_);
  caretCreated_ = true;
  ShowCaret(Handle());
}

// Recomputes the caret's client position in pixels and fires the move and style events only on
// change, with a single NotifyLinked for both. A wide overwrite caret is rebuilt on every call
// because its width follows the character.
void TRtMemo::RefreshCaret(bool recreate) {
  if (lock_ > 0) return;
  if (HandleAllocated()) {
    SyncModelView();
    EnsureLaidOut(CurrentParagraph(), CurrentParagraph());
    caretX_ = caret_->ColumnToX() + virtualCols_ * spaceW_;
  }
  caretY_ = caret_->GlobalLine() * lh_ - top_;
  if (HandleAllocated() && Focused() && !displayOnly_) {
    if (recreate || !caretCreated_ || (overwrite_ && Has(pmoWideOverwriteCaret))) CreateMemoCaret();
    Integer x = caretX_;
    // With wrapping, the caret is kept inside the text area.
    if (WordWrap()) x = std::min(x, TextAreaWidth() - 1);
    SetCaretPos(x, caretY_);
  }
  const Integer pos = caret_->Position();
  Integer mask = 0;
  if (pos != lastReportedPos_ || virtualCols_ != lastReportedVirt_) {
    lastReportedPos_ = pos;
    lastReportedVirt_ = virtualCols_;
    mask |= nmSelMoved;
    if (OnSelMove) OnSelMove(this);
  }
  const Integer style = CaretStyle();
  if (style != lastStyle_) {
    lastStyle_ = style;
    mask |= nmStyleChanged;
    if (OnStyleChange) OnStyleChange(this);
  }
  if (mask != 0) NotifyLinked(mask);
}

void TRtMemo::InvalidateLines(Integer a, Integer b) {
  if (!HandleAllocated()) return;
  const Integer ch = ClientHeight();
  // Takes lines a and b in either order, clips them to the client area and invalidates without
  // erasing.
  RECT r{0, std::min(a, b) * lh_ - top_, TextAreaWidth(), (std::max(a, b) + 1) * lh_ - top_};
  r.top = std::max<Integer>(r.top, 0);
  r.bottom = std::min<Integer>(r.bottom, ch);
  if (r.bottom <= r.top) return;
  InvalidateRect(Handle(), &r, false);
}

void TRtMemo::LayoutChangedRepaint() {
  if (!Shown()) return;
  // If the text shrank so the top line lies beyond the last screenful, the view jumps up at once.
  const Integer lowest = std::max(LineCount() - visible_ + 1, 0);
  if (TopLine() > lowest) ScrollTo(lowest * lh_, left_, 0);
  Invalidate();
  Update();
  RefreshCaret();
}

// ---- painting --------------------------------------------------------------

namespace {

COLORREF Rgb(TColor c) { return ColorToRGB(static_cast<COLORREF>(c)); }

// A brush is created and deleted on every fill.
void Fill(HDC dc, const RECT& r, TColor c) {
  HBRUSH b = CreateSolidBrush(Rgb(c));
  FillRect(dc, &r, b);
  DeleteObject(b);
}

}  // namespace

// yAbs is the document y used to phase the tiles. The double modulo keeps offsets non-negative.
// For example, left_ 130 and pw 64 give x0 = r.left − 2.
void TRtMemo::FillBackground(HDC dc, const RECT& r, Integer yAbs) {
  TGraphic* g = backgroundBmp_->Graphic();
  const Integer pw = backgroundBmp_->Width(), ph = backgroundBmp_->Height();
  if (g == nullptr || pw < 1 || ph < 1) {
    Fill(dc, r, Color());
    return;
  }
  // Tiles from offsets (left mod width, y + top mod height), clipped to r.
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
  TCanvas c;
  c.SetHandle(dc);
  const Integer x0 = r.left - ((left_ % pw) + pw) % pw;
  const Integer y0 = r.top - ((yAbs % ph) + ph) % ph;
  for (Integer y = y0; y < r.bottom; y += ph)
    for (Integer x = x0; x < r.right; x += pw) c.Draw(x, y, g);
  c.SetHandle(0);
  RestoreDC(dc, saved);
}

// Draws one display line at y, either into the line bitmap at y 0 or onto the printer DC offset by
// printerX. Printing skips selection, the background image and mark underlines. The steps are
// background, per-character x table, selection span, text runs, marks, then inversion.
void TRtMemo::PaintLine(HDC dc, Integer line, Integer y, bool printer, Integer printerX) {
  TParagraphsList& l = model_.Paragraphs;
  const Integer areaW = printer ? printWidth_ + printerX : TextAreaWidth();
  const RECT cell{printer ? printerX : 0, y, areaW, y + lh_};
  TRtNavigator nav(nullptr, &l);
  nav.GoToDisplayLine(line);
  const TParagraph& par = nav.Paragraph();
  const Integer li = nav.LineIndex();
  const TLineRecord rec = par.GetLine(li);
  const bool lastOfPar = li == par.LineCount() - 1;
  const Integer xShift = printer ? printerX : -left_;

  // A paragraph back colour wins. Otherwise the screen gets the background image and the printer
  // gets no fill.
  if (!IsNoColor(par.BackColor()))
    Fill(dc, cell, static_cast<TColor>(par.BackColor()));
  else if (!printer)
    FillBackground(dc, cell, y + top_);

  // The stream selection or column block on this line, in x.
  const Integer lineStart = par.Start + rec.Start, lineEnd = par.Start + rec.End;
  const Integer selA = selStart_.Position(), selB = selEnd_.Position();
  const bool showSel = !printer && selB > selA && (Focused() || !hideSelection_);
  bool selOnLine = false;
  Integer sx = 0, ex = 0;
  TRtLineWalker walk(model_, par, rec);
  // xs holds one entry per character plus the end, so xAt clamps any position into the line and
  // gives the end x at the line end.
  std::vector<Integer> xs;  // x before each character, and after the last
  std::vector<Integer> ws;
  xs.reserve(static_cast<size_t>(rec.End - rec.Start + 1));
  while (!walk.AtEnd()) {
    const Integer w = walk.Width();
    xs.push_back(walk.X() + xShift);
    ws.push_back(w);
    walk.Step(w);
  }
  const Integer endX = walk.X() + xShift;
  xs.push_back(endX);
  const auto xAt = [&](Integer pos) { return xs[static_cast<size_t>(std::clamp(pos - lineStart, 0, rec.End - rec.Start))]; };
  if (showSel) {
    if (columnBlock_) {
      const Integer p = nav.ParagraphIndex();
      // A column block covers every display line of the paragraphs from the selection start's
      // paragraph to its end's paragraph.
      if (p >= selStart_.ParagraphIndex() && p <= selEnd_.ParagraphIndex()) {
        // Columns count characters with tabs expanded; beyond the text
        // they go on in space widths.
        selOnLine = true;
        const auto colX = [&](Integer col) {
          Integer reached = 0;
          // A column past the line's text adds its shortfall in space widths. For example, column
          // 30 on a line reaching 24 adds 6 spaces.
          const Integer o = OffsetOfColumnIn(p, col, reached);
          return xAt(par.Start + o) + std::max(col - reached, 0) * spaceW_;
        };
        sx = colX(std::min(blockCol1_, blockCol2_));
        ex = colX(std::max(blockCol1_, blockCol2_));
      }
    } else if (selA <= lineEnd && selB > lineStart && !(selA == lineEnd && lastOfPar && selB <= lineEnd)) {
      selOnLine = true;
      sx = selA <= lineStart ? xAt(lineStart) : xAt(selA);
      if (selB > lineEnd)
        ex = Has(pmoFullLineSelect) ? areaW : endX + ((nonPrint_ & pmNPReturn) && lastOfPar ? spaceW_ : 0);
      else
        ex = xAt(selB);
    }
  }
  const bool winSel = Has(pmoWindowsSelColors);
  // Windows colours fill under the text. Otherwise the span is inverted after the text.
  if (selOnLine && winSel && ex > sx) Fill(dc, RECT{sx, y, ex, y + lh_}, selBackColor_);

  // Text in runs of one font and colour; codes and tabs end a run.
  SetTextAlign(dc, TA_BASELINE);
  SetBkMode(dc, TRANSPARENT);
  const char* t = par.Chars();
  // Trailing blanks of a wrapped line are not drawn (unless shown as marks).
  Integer drawEnd = rec.End;
  // Trailing blanks on a wrapped line aren't drawn unless space marks show.
  if (!lastOfPar && !(nonPrint_ & pmNPSpace))
    while (drawEnd > rec.Start && t[drawEnd - 1] == ' ') --drawEnd;
  TRtLineWalker styles(model_, par, rec);
  const TColor fontColor = IsNoColor(par.TextColor()) ? Font()->Color() : static_cast<TColor>(par.TextColor());
  std::string run;
  std::vector<Integer> dx;
  Integer runX = 0;
  Byte runFont = 0;
  TColor runFg = fontColor, runBg = clNone;
  bool runMark = false;
  // Draws the collected run with its per-character advances, fills its background first, and on
  // screen underlines text whose attributes carry a non-zero Value.
  const auto flush = [&]() {
    if (run.empty()) return;
    HGDIOBJ old = SelectObject(dc, StyleFont(runFont)->Handle());
    SetTextColor(dc, Rgb(runFg));
    const Integer runEndX = runX + [&] {
      Integer s = 0;
      for (Integer v : dx) s += v;
      return s;
    }();
    if (runBg != clNone) Fill(dc, RECT{runX, y, runEndX, y + lh_}, runBg);
    ExtTextOut(dc, runX, y + baseline_, 0, nullptr, run.data(), static_cast<int>(run.size()), dx.data());
    SelectObject(dc, old);
    if (runMark && !printer) {
      HPEN pen = CreatePen(PS_SOLID, ulThick_, Rgb(specUnderline_->Color()));
      HGDIOBJ op = SelectObject(dc, pen);
      MoveToEx(dc, runX, y + ulOffset_, nullptr);
      LineTo(dc, runEndX, y + ulOffset_);
      SelectObject(dc, op);
      DeleteObject(pen);
    }
    run.clear();
    dx.clear();
  };
  for (Integer i = rec.Start; i < rec.End; ++i) {
    const Integer w = styles.Width();
    const char c = t[i];
    const Integer k = i - rec.Start;
    // Static style codes and tabs still advance the walker but aren't drawn. A tab shows its mark
    // at its x when tab marks are on.
    const bool code = StaticFormat() && IsStyleCode(c);
    if (code || c == '\t' || i >= drawEnd) {
      flush();
      if (c == '\t' && (nonPrint_ & pmNPTab)) {
        HGDIOBJ old = SelectObject(dc, StyleFont(0)->Handle());
        SetTextColor(dc, Rgb(fontColor));
        const char mark = static_cast<char>(0xBB);
        ExtTextOut(dc, xs[static_cast<size_t>(k)], y + baseline_, 0, nullptr, &mark, 1, nullptr);
        SelectObject(dc, old);
      }
      styles.Step(w);
      continue;
    }
    const Byte st = styles.Style();
    const TRtAttributes& a = styles.Attributes();
    const Byte fs = FontStyleOf(st, a);
    TColor fg = fontColor, bg = clNone;
    if (a.Carries() && !IsNoColor(a.Color)) fg = static_cast<TColor>(a.Color);
    if (a.Carries() && !IsNoColor(a.BackColor)) bg = static_cast<TColor>(a.BackColor);
    // The highlight colours override the attribute colours. Selected text then takes selTextColor_
    // with no run background, so the selection fill shows through.
    if (st & fsHighlightBit) {
      fg = highlightColor_;
      bg = highlightBackgnd_;
    }
    const Integer pos = lineStart + k;
    if (selOnLine && winSel && !columnBlock_ && pos >= selA && pos < selB) {
      fg = selTextColor_;
      bg = clNone;
    }
    const bool mark = a.Carries() && a.Value != 0;
    // A change of font, colour, background or mark ends the current run.
    if (!run.empty() && (fs != runFont || fg != runFg || bg != runBg || mark != runMark)) flush();
    if (run.empty()) {
      runX = xs[static_cast<size_t>(k)];
      runFont = fs;
      runFg = fg;
      runBg = bg;
      runMark = mark;
    }
    // With space marks on, each space is drawn as a mark character instead.
    run += (c == ' ' && (nonPrint_ & pmNPSpace)) ? static_cast<char>(0xB7) : c;
    dx.push_back(w);
    styles.Step(w);
  }
  flush();
  if (lastOfPar && (nonPrint_ & pmNPReturn)) {
    HGDIOBJ old = SelectObject(dc, StyleFont(0)->Handle());
    SetTextColor(dc, Rgb(fontColor));
    const char mark = static_cast<char>(0xB6);
    ExtTextOut(dc, endX, y + baseline_, 0, nullptr, &mark, 1, nullptr);
    SelectObject(dc, old);
  }
  SetTextAlign(dc, TA_TOP);

  // Inverting after drawing also inverts the text inside the span.
  if (selOnLine && !winSel && ex > sx) {
    const RECT r{sx, y, ex, y + lh_};
    InvertRect(dc, &r);
  }
  // A selected paragraph end shows as a small block after the line.
  if (showSel && showEndParSelected_ && lastOfPar && !Has(pmoFullLineSelect) && !columnBlock_ &&
      !(nonPrint_ & pmNPReturn) && selA <= lineEnd && selB > lineEnd && nav.ParagraphIndex() < l.Count() - 1) {
    // The block runs from one third to two thirds of the line height and is half a space wide plus
    // 1. The last paragraph never gets it.
    const RECT r{endX, y + lh_ / 3, endX + spaceW_ / 2 + 1, y + 2 * lh_ / 3};
    if (winSel)
      Fill(dc, r, selBackColor_);
    else
      InvertRect(dc, &r);
  }
}

void TRtMemo::Paint() {
  if (lock_ > 0 || !Shown()) return;
  TCanvas* c = Canvas();
  HDC wdc = c->Handle();
  RECT upd = c->ClipRect();
  const Integer first = std::max((top_ + upd.top) / lh_, 0);
  const Integer last = std::max((upd.bottom + top_ - 1) / lh_, 0);
  // Lay out the paragraphs of the lines about to be drawn.
  {
    TRtNavigator a(nullptr, &model_.Paragraphs), b(nullptr, &model_.Paragraphs);
    a.GoToDisplayLine(std::min(first, std::max(LineCount() - 1, 0)));
    b.GoToDisplayLine(std::min(last, std::max(LineCount() - 1, 0)));
    // Layout is ensured for the paragraphs of the lines about to be drawn.
    EnsureLaidOut(a.ParagraphIndex(), b.ParagraphIndex());
  }
  const Integer lines = LineCount();
  HDC bdc = lineBmp_->Canvas()->Handle();
  const Integer w = TextAreaWidth();
  for (Integer line = first; line <= last && line < lines; ++line) {
    PaintLine(bdc, line, 0, false, 0);
    // The copy is limited to the bitmap's height, which is at most 4096.
    BitBlt(wdc, 0, line * lh_ - top_, w, std::min(lh_, lineBmp_->Height()), bdc, 0, 0, SRCCOPY);
  }
  // Space below the text, and above it when top_ is negative, gets the background.
  const Integer below = lines * lh_ - top_;
  if (below < upd.bottom) FillBackground(wdc, RECT{upd.left, std::max<Integer>(below, upd.top), upd.right, upd.bottom}, std::max<Integer>(below, upd.top) + top_);
  if (top_ < 0) FillBackground(wdc, RECT{upd.left, upd.top, upd.right, -top_}, 0);
  // Colour −1 turns the end-of-text line off. It is drawn only when the last line is in or just
  // after the painted range.
  if (endOfTextMark_->Color() != static_cast<TColor>(-1) && lines - 1 >= first && lines - 1 <= last + 1) {
    const Integer y = lines * lh_ - top_ + endOfTextMark_->Width() / 2;
    HPEN pen = CreatePen(PS_SOLID, endOfTextMark_->Width(), Rgb(endOfTextMark_->Color()));
    HGDIOBJ op = SelectObject(wdc, pen);
    MoveToEx(wdc, 0, y, nullptr);
    LineTo(wdc, ClientWidth(), y);
    SelectObject(wdc, op);
    DeleteObject(pen);
  }
  if (rightLinePos_ != 0) {
    // A positive position counts space widths from the margin, and a negative one counts pixels.
    // For example, 80 at spaceW_ 8 is 640 pixels in. The pen belongs to rightLinePen_ and is not
    // deleted here.
    const Integer x = rightLinePos_ > 0 ? leftMargin_ - left_ + rightLinePos_ * spaceW_ : leftMargin_ - left_ - rightLinePos_;
    if (x >= upd.left && x < upd.right) {
      HPEN pen = rightLinePen_->Handle();
      HGDIOBJ op = SelectObject(wdc, pen);
      MoveToEx(wdc, x, upd.top, nullptr);
      LineTo(wdc, x, upd.bottom);
      SelectObject(wdc, op);
    }
  }
}

// Each line's y is computed from the first line and rounded separately, so a fractional Pitch
// doesn't add up errors. x starts at XOffset plus the left margin.
void TRtMemo::PaintPrinterLines(const TRtPrintLines& lines) {
  if (printCanvas_ == nullptr) return;
  HDC dc = printCanvas_->Handle();
  for (Integer line = lines.First; line <= lines.Last && line < LineCount(); ++line) {
    const Integer y = static_cast<Integer>(std::nearbyint((line - lines.First) * static_cast<double>(lines.Pitch))) + lines.YOffset;
    PaintLine(dc, line, y, true, lines.XOffset + leftMargin_);
  }
}
