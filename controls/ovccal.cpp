/*
 * A month calendar control that keeps the selected date as a TDateTime, where 0 means no date. It
 * lays out a nine-row by seven-column cell grid: a header row, a day-name row and seven day rows
 * holding 49 slots. The header and the bottom rows also hold six speed buttons. FillGrid puts the
 * end of the previous month, the month itself and the start of the next into the slots, and
 * painting goes through an off-screen bitmap. Keys, buttons, the wheel, clicks and a month popup
 * all move the date through MoveTo, NearestTo and NearestFrom, which skip dates OnGetDateEnabled
 * refuses and keep within the accepted range. DoOnChange reports each move.
 */
#include "controls/ovccal.h"

#include <cassert>
#include <cmath>
#include <cstdlib>

#include "controls/ovcmisc.h"
#include "controls/ovcstrres.h"
#include "platform/gui/forms.h"
#include "platform/rtl/sysutils.h"

using OvcDate::TOvcDate;

namespace {

// The accepted range: a month either side must still be a date.
const TOvcDate kFirstAccepted = OvcDate::DayNumberFromDMY(1, 2, 1600, 0);
const TOvcDate kLastAccepted = OvcDate::DayNumberFromDMY(30, 11, 3999, 0);

bool InAcceptedRange(TOvcDate julian) { return julian >= kFirstAccepted && julian <= kLastAccepted; }

TDateTime ToDateTime(TOvcDate julian) {
  Integer d = 0, m = 0, y = 0;
  OvcDate::DMYFromDayNumber(julian, d, m, y);
  return EncodeDate(static_cast<Word>(y), static_cast<Word>(m), static_cast<Word>(d));
}

// NearestFrom gives up after this many steps each way; with a step of 7 that covers 6993 days on
// either side.
constexpr Integer kSearchSteps = 999;

}  // namespace

// ---- colours ---------------------------------------------------------------------------

TOvcCalColorArray CalSchemeColors(TOvcCalColorScheme scheme) {
  // SetColorScheme never asks for cscalCustom, and the constructor asks for cscalWindows; the
  // default branch gives that same set for any other value.
  switch (scheme) {
    case cscalClassic:
      return {clHighlight, clWindow, clWindow, clWindow, clWindow, clWindow};
    case cscalGold:
      return {clBlack, clBlack, clYellow, clGray, clBlack, clTeal};
    case cscalOcean:
      return {clBlack, clBlack, clAqua, clGray, clBlack, clNavy};
    case cscalRose:
      return {clRed, clRed, clFuchsia, clGray, clBlue, clTeal};
    case cscalWindows:
    case cscalCustom:
    default:
      return {clRed, clMaroon, clBlack, clGray, clBlue, clRed};
  }
}

TOvcCalColors::TOvcCalColors() : colors_(CalSchemeColors(cscalWindows)) {}

void TOvcCalColors::Changed() {
  if (OnChange) OnChange(this);
}

void TOvcCalColors::SetColor(TOvcCalColorIndex index, TColor value) {
  // The early return needs both an unchanged colour and the custom scheme already on, so writing
  // an unchanged colour while a named scheme is active still switches to cscalCustom and fires
  // OnChange.
  if (colors_[index] == value && scheme_ == cscalCustom) return;
  colors_[index] = value;
  scheme_ = cscalCustom;
  Changed();
}

void TOvcCalColors::SetColorScheme(TOvcCalColorScheme value) {
  if (value == scheme_) return;
  scheme_ = value;
  // Switching to cscalCustom keeps the current colours, so the custom set starts from whatever the
  // previous scheme showed.
  if (value != cscalCustom) colors_ = CalSchemeColors(value);
  Changed();
}

void TOvcCalColors::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcCalColors*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  colors_ = other->colors_;
  scheme_ = other->scheme_;
  Changed();
}

// ---- calendar -------------------------------------------------------------------------

TOvcCustomCalendar::TOvcCustomCalendar(TComponent* owner)
    : TOvcCustomControlEx(owner), colors_(std::make_unique<TOvcCalColors>()) {
  // SetBounds is overridden and runs CalcLayout, but no buttons exist yet, so that pass places
  // only the cells.
  SetBounds(Left(), Top(), 200, 140);
  SetTabStop(true);
  Font()->SetName("MS Sans Serif");
  Font()->SetSize(8);
  // Any colour or scheme change repaints the calendar.
  colors_->OnChange = [this](TObject*) { Invalidate(); };
  static const char* const kBitmaps[6] = {"ORLEFTARROWS", "ORLEFTARROW", "ORRIGHTARROW",
                                          "ORRIGHTARROWS", "ORREVERT", "ORTODAY"};
  // Button index i is the index ButtonClick gets: 0 goes back a year, 1 back a month, 2 ahead a
  // month, 3 ahead a year, 4 reverts and 5 goes to today. CalcLayout places the buttons by these
  // same indices.
  for (Integer i = 0; i < 6; ++i) {
    auto* b = new TSpeedButton(this);
    b->SetParent(this);
    std::unique_ptr<TBitmap> glyph = LoadControlBitmap(kBitmaps[i]);
    b->SetGlyph(glyph.get());
    b->SetFlat(!ctl3D_);
    // i is captured by value, so each button reports its own index.
    b->OnClick = [this, i](TObject*) { ButtonClick(i); };
    buttons_[static_cast<size_t>(i)] = b;
  }
  // This second pass sizes, places and shows or hides the buttons now that they exist.
  CalcLayout();
}

TOvcCustomCalendar::~TOvcCustomCalendar() = default;

void TOvcCustomCalendar::CreateParams(TCreateParams& params) {
  TOvcCustomControlEx::CreateParams(params);
  // The double-click choice is set on the window class as well as in the control style, so
  // SetWantDblClicks has to recreate the window.
  if (borderStyle_ == bsSingle) params.Style |= WS_BORDER;
  if (wantDblClicks_) {
    params.WindowClassStyle |= CS_DBLCLKS;
  } else {
    params.WindowClassStyle &= ~CS_DBLCLKS;
  }
}

void TOvcCustomCalendar::CreateWnd() {
  TOvcCustomControlEx::CreateWnd();
  // A calendar that has no date gets today's date once its window exists; SetDate can move this to
  // the nearest enabled date.
  if (date_ == 0) SetDate(::Date());
  CalcLayout();
}

TOvcDate TOvcCustomCalendar::Julian() const {
  // Zero stands for no date and maps to BadDate rather than to a day number.
  return date_ == 0 ? OvcDate::BadDate : OvcDate::DayNumberFromDateTime(date_);
}

bool TOvcCustomCalendar::DateEnabled(TOvcDate julian) {
  // Dates outside the accepted range are never enabled, whatever OnGetDateEnabled would say;
  // inside it a date is enabled unless the handler clears the flag.
  if (!InAcceptedRange(julian)) return false;
  bool enabled = true;
  if (OnGetDateEnabled) OnGetDateEnabled(this, ToDateTime(julian), enabled);
  return enabled;
}

// x itself is not tested. Worked example: with s = 1 it tries x+1, x-1, x+2, x-2 and so on; with s
// = -7 it tries x-7 first, then x+7. The direction asked for wins at each distance, and the other
// direction is the fallback. It throws when neither side has an enabled date within 999 steps.
TOvcDate TOvcCustomCalendar::NearestFrom(TOvcDate x, Integer s) {
  for (Integer i = 1; i <= kSearchSteps; ++i) {
    if (DateEnabled(x + s * i)) return x + s * i;
    if (DateEnabled(x - s * i)) return x - s * i;
  }
  throw EOvcException(GetLibraryString(scInvalidDate));
}

TOvcDate TOvcCustomCalendar::NearestTo(TOvcDate julian) {
  // The date itself first, then one day either side, then two, ...
  if (DateEnabled(julian)) return julian;
  // The date itself failed, so the search starts one day away on either side, later date first.
  return NearestFrom(julian, 1);
}

void TOvcCustomCalendar::MoveTo(TOvcDate julian) {
  const TDateTime value = ToDateTime(julian);
  // An unchanged date skips the refill and repaint.
  if (value != date_) SetDateDirect(value);
}

void TOvcCustomCalendar::SetDateDirect(TDateTime value) {
  // The time of day is dropped, so every stored date is a whole day.
  value = std::floor(value);
  // The grid needs a month either side; anything else but "no date" is
  // refused.
  if (value != 0 && !InAcceptedRange(OvcDate::DayNumberFromDateTime(value))) return;
  date_ = value;
  if (date_ == 0) {
    // The grid is not refilled for no date; PaintCalendar returns before reading it while date_ is
    // 0.
    year_ = month_ = day_ = 0;
  } else {
    Word y, m, d;
    DecodeDate(date_, y, m, d);
    year_ = y;
    month_ = m;
    day_ = d;
    // FillGrid reads month_ and year_, so they must be set before it runs.
    FillGrid();
  }
  Invalidate();
}

void TOvcCustomCalendar::SetDate(TDateTime value) {
  const TOvcDate julian = OvcDate::DayNumberFromDateTime(std::floor(value));
  // Bad or out-of-range dates are ignored. A disabled date moves to the nearest enabled one, and
  // this can throw when none lies within the search limit.
  if (julian == OvcDate::BadDate || !InAcceptedRange(julian)) return;
  MoveTo(NearestTo(julian));
}

void TOvcCustomCalendar::SetBorderStyle(TFormBorderStyle value) {
  // Only bsNone and bsSingle are accepted.
  if (value != bsNone && value != bsSingle) return;
  if (value == borderStyle_) return;
  borderStyle_ = value;
  // The border is applied in CreateParams, so a live window must be recreated before the change
  // shows.
  if (HandleAllocated()) RecreateWnd();
}

void TOvcCustomCalendar::SetDateFormat(TOvcDateFormat value) {
  if (value == dateFormat_) return;
  dateFormat_ = value;
  Invalidate();
}

void TOvcCustomCalendar::SetDayNameWidth(Integer value) {
  // Day names show 1 to 3 characters; other values are ignored.
  if (value < 1 || value > 3 || value == dayNameWidth_) return;
  dayNameWidth_ = value;
  Invalidate();
}

void TOvcCustomCalendar::SetOptions(TOvcCalDisplayOptions value) {
  if (value == options_) return;
  options_ = value;
  CalcLayout();
  Invalidate();
}

void TOvcCustomCalendar::SetWantDblClicks(bool value) {
  if (value == wantDblClicks_) return;
  wantDblClicks_ = value;
  if (value) {
    SetControlStyle(ControlStyle() | csDoubleClicks);
  } else {
    SetControlStyle(ControlStyle() & ~csDoubleClicks);
  }
  if (HandleAllocated()) RecreateWnd();
}

void TOvcCustomCalendar::SetWeekStarts(TDayType value) {
  if (value == weekStarts_) return;
  weekStarts_ = value;
  // Without a date month_ and year_ are 0, so the grid is refilled only when a date is set.
  if (date_ != 0) FillGrid();
  Invalidate();
}

void TOvcCustomCalendar::SetCtl3D(bool value) {
  if (value == ctl3D_) return;
  ctl3D_ = value;
  CalcLayout();
  Invalidate();
}

void TOvcCustomCalendar::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  TOvcCustomControlEx::SetBounds(left, top, width, height);
  CalcLayout();
}

void TOvcCustomCalendar::FontChanged() {
  TOvcCustomControlEx::FontChanged();
  CalcLayout();
}

// ---- layout and grid -------------------------------------------------------------------

void TOvcCustomCalendar::CalcLayout() {
  const RECT client = ClientRect();
  const Integer cw = client.right, ch = client.bottom;
  std::array<Integer, 7> colW{};
  // A 4-pixel margin on each side is kept around the grid.
  const Integer w = cw - 8;
  for (Integer c = 0; c < 7; ++c) colW[c] = w / 7 + (c < (w % 7) + 1 ? 1 : 0);

  TBitmap measure;
  measure.SetSize(1, 1);
  measure.Canvas()->SetFont(Font());
  // Text height is measured on a 1 by 1 bitmap, so the layout can be worked out before the control
  // has a window.
  const Integer t = measure.Canvas()->TextHeight("Yy");
  std::array<Integer, 9> rowH{};
  rowH[0] = static_cast<Integer>(std::lround(t * 1.4));
  rowH[1] = static_cast<Integer>(std::lround(t * 1.5));
  const Integer dayH = (ch - rowH[0] - rowH[1] - 8) / 7;
  for (Integer r = 2; r < 9; ++r) rowH[r] = dayH;
  Integer sum = 0;
  for (Integer h : rowH) sum += h;
  // Worked example: a client height of 140 and a text height of 13 give rows of 18 and 20, and day
  // rows of (140-18-20-8)/7 = 13. The sum is 129, so 3 pixels are left over; row 1 gets 1 and row
  // 0 gets 2, for a total of 132, which is 140 minus the margins.
  const Integer left = ch - 8 - sum;
  rowH[1] += left / 2;
  rowH[0] += left - left / 2;

  Integer y = 4;
  for (Integer r = 0; r < 9; ++r) {
    Integer x = 4;
    for (Integer c = 0; c < 7; ++c) {
      cells_[r][c] = RECT{x, y, x + colW[c], y + rowH[r]};
      x += colW[c];
    }
    y += rowH[r];
  }

  // Runs that happen before the constructor has made the buttons stop here, once the cells are
  // placed.
  if (buttons_[0] == nullptr) return;
  auto width = [&](Integer col, Integer index) {
    // A button is never narrower than its glyph plus 3 pixels.
    return std::max(colW[col] - 4, buttons_[index]->Glyph()->Width() + 3);
  };
  // The four navigation buttons sit in the header row, inset 4 pixels from each side: back-a-year
  // and back-a-month on the left, ahead-a-month and ahead-a-year on the right.
  const Integer bh = rowH[0] - 4;
  const Integer wPrevYear = width(5, 0), wPrevMonth = width(0, 1);
  const Integer wNextYear = width(1, 3), wNextMonth = width(6, 2);
  buttons_[0]->SetBounds(4, 4, wPrevYear, bh);
  buttons_[1]->SetBounds(4 + wPrevYear, 4, wPrevMonth, bh);
  buttons_[3]->SetBounds(cw - wNextYear - 4, 4, wNextYear, bh);
  buttons_[2]->SetBounds(cw - wNextYear - 4 - wNextMonth, 4, wNextMonth, bh);
  const Integer th = rowH[8];
  const Integer tw = colW[5] + colW[6] - 4;
  const Integer ty = ch - th - 3;
  // Today takes roughly the last two columns of the bottom day row and revert the two before it.
  // CellAt and PaintCalendar therefore leave out columns 5 and 6 of that row when today is shown,
  // and columns 3 to 6 when revert is shown.
  buttons_[5]->SetBounds(cw - tw - 4, ty, tw, th);
  buttons_[4]->SetBounds(cw - tw - 4 - tw - 4, ty, tw, th);
  const bool nav = (options_ & CalOption(cdoShowNavBtns)) != 0;
  for (Integer i = 0; i < 4; ++i) buttons_[i]->SetVisible(nav);
  buttons_[4]->SetVisible((options_ & CalOption(cdoShowRevert)) != 0);
  buttons_[5]->SetVisible((options_ & CalOption(cdoShowToday)) != 0);
  // Flatness is set again here, so a Ctl3D change reaches the buttons.
  for (TSpeedButton* b : buttons_) b->SetFlat(!ctl3D_);
}

void TOvcCustomCalendar::FillGrid() {
  const Integer days = OvcDate::DaysInMonth(month_, year_, 0);
  const Integer weekdayOf1st = OvcDate::DayOfWeekOfDMY(1, month_, year_, 0) + 1;  // Sunday = 1
  Integer o = weekdayOf1st - static_cast<Integer>(weekStarts_);
  // Worked example: if the 1st is a Wednesday, weekdayOf1st is 4. With weekStarts_ 0, o is 4, so
  // the 1st lands in slot 4, column 3; with weekStarts_ 1, o is 3. If the 1st is a Sunday and
  // weekStarts_ is 1, o would be 0 and becomes 7. This keeps o between 1 and 7, so the 1st always
  // falls in the first week row.
  if (o - 1 < 0) o += 7;
  const Integer prevMonth = month_ == 1 ? 12 : month_ - 1;
  const Integer prevYear = month_ == 1 ? year_ - 1 : year_;
  const Integer prevDays = OvcDate::DaysInMonth(prevMonth, prevYear, 0);
  // Slots 1 to o-1 are filled backwards with the last days of the previous month.
  for (Integer i = o - 1, d = prevDays; i >= 1; --i, --d) grid_[i] = d;
  for (Integer d = 1; d <= days; ++d) grid_[o + d - 1] = d;
  // The slots after the month, up to 49, count up from 1 for the next month.
  for (Integer i = o + days, d = 1; i <= 49; ++i, ++d) grid_[i] = d;
  first_ = o;
  last_ = o + days - 1;
  // first_ is 1 to 7, and last_ is at least 27 past it for the shortest month; both bound the
  // slots of the current month.
  assert(first_ >= 1 && first_ <= 7 && last_ >= first_ + 27 && last_ <= 49);
}

TDateTime TOvcCustomCalendar::CellDate(Integer index) const {
  Integer y = year_, m = month_;
  // Slots before first_ belong to the previous month and slots after last_ to the next; the year
  // steps back or forward across January and December.
  if (index < first_) {
    m = month_ == 1 ? 12 : month_ - 1;
    y = month_ == 1 ? year_ - 1 : year_;
  } else if (index > last_) {
    m = month_ == 12 ? 1 : month_ + 1;
    y = month_ == 12 ? year_ + 1 : year_;
  }
  return EncodeDate(static_cast<Word>(y), static_cast<Word>(m), static_cast<Word>(grid_[index]));
}

// Returns a 1-based slot from 1 to 49 for a day cell. It returns 0 for the header, the day-name
// row, points outside the grid, and bottom-row cells under the revert or today button.
Integer TOvcCustomCalendar::CellAt(POINT p) const {
  for (Integer r = 2; r < 9; ++r)
    for (Integer c = 0; c < 7; ++c) {
      const RECT& cell = cells_[r][c];
      if (p.x < cell.left || p.x >= cell.right || p.y < cell.top || p.y >= cell.bottom) continue;
      if (r == 8 && (((options_ & CalOption(cdoShowRevert)) && c >= 3) ||
                     ((options_ & CalOption(cdoShowToday)) && c >= 5)))
        return 0;
      return (r - 2) * 7 + c + 1;
    }
  return 0;
}

// ---- painting --------------------------------------------------------------------------

void TOvcCustomCalendar::Paint() {
  // Drawn off screen and copied in one step, so the grid never flickers.
  const RECT client = ClientRect();
  TBitmap buffer;
  // Width and height are kept at 1 or more, so the bitmap is never empty when the client area has
  // no size.
  buffer.SetSize(std::max(1, client.right), std::max(1, client.bottom));
  PaintCalendar(buffer.Canvas());
  Canvas()->Draw(0, 0, &buffer);
}

namespace {

void CenterText(TCanvas* canvas, const RECT& r, const std::string& text) {
  const SIZE sz = canvas->TextExtent(text);
  canvas->TextOut(r.left + (r.Width() - sz.cx) / 2, r.top + (r.Height() - sz.cy) / 2, text);
}

bool IsWeekendColumn(Integer col, TDayType weekStarts) {
  // Column c shows weekday (c + weekStarts) % 7, the same mapping the day-name row uses; weekdays
  // 0 and 6 are treated as the weekend.
  const Integer weekday = (col + static_cast<Integer>(weekStarts)) % 7;
  return weekday == 0 || weekday == 6;
}

}  // namespace

void TOvcCustomCalendar::PaintCalendar(TCanvas* canvas) {
  const RECT client = ClientRect();
  canvas->Brush()->SetStyle(bsSolid);
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(client);
  canvas->SetFont(Font());
  // With no date only the background is drawn.
  if (date_ == 0) return;

  // Header.
  const RECT header{cells_[0][1].left, cells_[0][0].top, cells_[0][6].left, cells_[0][0].bottom};
  // The header spans from column 1 to the left edge of column 6, the space between the navigation
  // buttons. OnDrawDate, when set, replaces the built-in month text.
  if (OnDrawDate) {
    OnDrawDate(this, header, date_);
  } else {
    const bool showYear = (options_ & CalOption(cdoShowYear)) != 0;
    std::string pattern = dateFormat_ == dfLong ? (showYear ? "mmmm yyyy" : "mmmm")
                                                : (showYear ? "mmm yyyy" : "mmm");
    std::string text = FormatDateTime(pattern, date_);
    // A long month name that does not fit falls back to the short form, and that form always
    // includes the year.
    if (dateFormat_ == dfLong && canvas->TextWidth(text) > header.Width())
      text = FormatDateTime("mmm yyyy", date_);
    canvas->Font()->SetColor(colors_->Color(ccMonthAndYear));
    canvas->Brush()->SetStyle(bsClear);
    CenterText(canvas, header, text);
  }

  // Day names.
  canvas->Brush()->SetStyle(bsClear);
  canvas->Font()->SetColor(colors_->Color(ccDayNames));
  for (Integer c = 0; c < 7; ++c) {
    const std::string& name = FormatSettings.ShortDayNames[static_cast<size_t>((c + weekStarts_) % 7)];
    // The name is cut to dayNameWidth_ characters.
    CenterText(canvas, cells_[1][c], name.substr(0, static_cast<size_t>(std::min(dayNameWidth_, 3))));
  }

  // Separator.
  const Integer sepY = cells_[2][0].top;
  // The separator sits just above the first day row. It is a highlight and shadow pair for 3D, one
  // font-coloured line for a flat single-bordered calendar, and nothing otherwise.
  if (ctl3D_) {
    canvas->Pen()->SetColor(clBtnHighlight);
    canvas->MoveTo(client.left, sepY - 3);
    canvas->LineTo(client.right, sepY - 3);
    canvas->Pen()->SetColor(clBtnShadow);
    canvas->MoveTo(client.left, sepY - 2);
    canvas->LineTo(client.right, sepY - 2);
  } else if (borderStyle_ == bsSingle) {
    canvas->Pen()->SetColor(Font()->Color());
    canvas->MoveTo(client.left, sepY - 3);
    canvas->LineTo(client.right, sepY - 3);
  }

  // Days.
  const Integer selected = first_ + day_ - 1;
  for (Integer i = 1; i <= 49; ++i) {
    const Integer r = 2 + (i - 1) / 7, c = (i - 1) % 7;
    if (r == 8 && (((options_ & CalOption(cdoShowRevert)) && c >= 3) ||
                   ((options_ & CalOption(cdoShowToday)) && c >= 5)))
      continue;
    DrawDay(canvas, i, i == selected);
  }
}

void TOvcCustomCalendar::DrawDay(TCanvas* canvas, Integer index, bool selected) {
  const bool active = CellActive(index);
  // A cell for which CellActive is false stays as plain background unless cdoShowInactive is set.
  if (!active && !(options_ & CalOption(cdoShowInactive))) return;
  const Integer r = 2 + (index - 1) / 7, c = (index - 1) % 7;
  RECT cell = cells_[r][c];
  const TDateTime cellDate = CellDate(index);
  // OnDrawItem replaces all default drawing of the cell, including the selection look.
  if (OnDrawItem) {
    OnDrawItem(this, cell, cellDate);
    return;
  }
  TColor color = !active ? colors_->Color(ccInactiveDays)
                 : IsWeekendColumn(c, weekStarts_) ? colors_->Color(ccWeekend)
                                                   : colors_->Color(ccDays);
  if (OnGetHighlight) OnGetHighlight(this, cellDate, color);
  // For the selected cell, ccActiveDay overrides any colour OnGetHighlight chose.
  if (selected && !(options_ & CalOption(cdoHideActive))) {
    canvas->Brush()->SetStyle(bsSolid);
    canvas->Brush()->SetColor(clBtnFace);
    canvas->FillRect(cell);
    // The selected cell looks sunken while the calendar has the focus and raised otherwise;
    // DoEnter and DoExit repaint so the look follows the focus.
    const bool pressed = HandleAllocated() && Focused();
    DrawEdge(canvas->Handle(), &cell, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    color = colors_->Color(ccActiveDay);
  }
  canvas->Brush()->SetStyle(bsClear);
  canvas->Font()->SetColor(color);
  CenterText(canvas, cell, std::to_string(grid_[index]));
}

// ---- input -----------------------------------------------------------------------------

void TOvcCustomCalendar::DoOnChange() {
  if (OnChange) OnChange(this, date_);
}

void TOvcCustomCalendar::MoveMonths(Integer months) {
  const TOvcDate moved = OvcDate::AddMonthsClamped(Julian(), months, 0);
  // A shift that gives a bad or out-of-range date does nothing; otherwise NearestTo steps around
  // disabled dates.
  if (moved == OvcDate::BadDate || !InAcceptedRange(moved)) return;
  MoveTo(NearestTo(moved));
}

void TOvcCustomCalendar::ApplyKey(Word key, TShiftState shift, bool& changed, bool& fire) {
  const TDateTime before = date_;
  const TOvcDate j = Julian();
  const bool ctrl = (shift & ssCtrl) != 0;
  // fire turns true for Enter and Space even when the date stays the same, and for any key that
  // changed it.
  fire = false;
  switch (key) {
    // Arrows step a day or a week; if that date is disabled the search goes further in the same
    // direction before trying the other side.
    case VK_LEFT: MoveTo(NearestFrom(j, -1)); break;
    case VK_RIGHT: MoveTo(NearestFrom(j, 1)); break;
    case VK_UP: MoveTo(NearestFrom(j, -7)); break;
    case VK_DOWN: MoveTo(NearestFrom(j, 7)); break;
    case VK_PRIOR: MoveMonths(ctrl ? -12 : -1); break;
    case VK_NEXT: MoveMonths(ctrl ? 12 : 1); break;
    case VK_HOME:
      // Home goes to the 1st of the month, and Ctrl+Home to 1 January.
      MoveTo(NearestTo(OvcDate::DayNumberFromDMY(1, ctrl ? 1 : month_, year_, 0)));
      break;
    case VK_END:
      if (ctrl) {
        // The search starts one day past 31 December going backward, so 31 December is tried
        // first.
        MoveTo(NearestFrom(OvcDate::DayNumberFromDMY(31, 12, year_, 0) + 1, -1));
      } else {
        MoveTo(NearestTo(OvcDate::DayNumberFromDMY(OvcDate::DaysInMonth(month_, year_, 0), month_, year_, 0)));
      }
      break;
    case VK_BACK:
      // Alt+Backspace goes to today, which is the key the today button sends.
      if (shift & ssAlt) SetDate(::Date());
      break;
    case VK_ESCAPE:
      // Escape returns to the date held when the calendar took the focus, if there was one.
      if (revertDate_ != 0) SetDate(revertDate_);
      break;
    case VK_RETURN:
    case VK_SPACE:
      fire = true;
      break;
    default:
      break;
  }
  changed = date_ != before;
  if (changed) fire = true;
}

void TOvcCustomCalendar::KeyDown(Word& key, TShiftState shift) {
  TOvcCustomControlEx::KeyDown(key, shift);
  // A key of 0 was used up by an earlier handler.
  if (readOnly_ || key == 0 || date_ == 0) return;
  bool changed = false, fire = false;
  ApplyKey(key, shift, changed, fire);
  if (fire) DoOnChange();
}

void TOvcCustomCalendar::KeyPress(char& key) {
  TOvcCustomControlEx::KeyPress(key);
  if (readOnly_ || key == 0 || date_ == 0) return;
  const TDateTime before = date_;
  switch (key) {
    case '+': MoveTo(NearestFrom(Julian(), 1)); break;
    case '-': MoveTo(NearestFrom(Julian(), -1)); break;
    case 26: SetDate(::Date()); break;  // Ctrl+Z
    // Any other character leaves without reporting a change.
    default: return;
  }
  if (date_ != before) DoOnChange();
}

void TOvcCustomCalendar::ButtonClick(Integer index) {
  // A click on any button moves the focus to the calendar, even when it is read-only.
  if (CanFocus() && !Focused()) SetFocus();
  // Each button index maps to the key and shift state ApplyKey handles, so buttons and keys share
  // one path.
  static const Word kKeys[6] = {VK_PRIOR, VK_PRIOR, VK_NEXT, VK_NEXT, VK_ESCAPE, VK_BACK};
  static const TShiftState kShift[6] = {ssCtrl, 0, 0, ssCtrl, 0, ssAlt};
  if (readOnly_ || date_ == 0) return;
  bool changed = false, fire = false;
  ApplyKey(kKeys[index], kShift[index], changed, fire);
  if (fire) DoOnChange();
}

void TOvcCustomCalendar::DoMouseWheel(TShiftState shift, Integer delta, Integer x, Integer y) {
  TOvcCustomControlEx::DoMouseWheel(shift, delta, x, y);
  if (readOnly_ || date_ == 0 || delta == 0) return;
  const Integer size = std::abs(delta);
  const Integer dir = delta > 0 ? -1 : 1;  // away from the user goes back in time
  const TDateTime before = date_;
  // Worked example: a delta of 120 moves back one month, a delta of -240 moves ahead twelve
  // months, and a delta of 40 moves back a week.
  if (size == 120) {
    MoveMonths(dir);
  } else if (size > 120) {
    MoveMonths(12 * dir);
  } else {
    MoveTo(NearestFrom(Julian(), 7 * dir));
  }
  if (date_ != before) DoOnChange();
}

void TOvcCustomCalendar::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (CanFocus() && !Focused()) SetFocus();
  TOvcCustomControlEx::MouseDown(button, shift, x, y);
  if (readOnly_ || date_ == 0) return;
  const Integer cell = CellAt(POINT{x, y});
  if (cell == 0) return;
  const Integer selected = first_ + day_ - 1;
  // Clicking the cell that is already selected only reports it. Another cell must be active, or
  // have inactive cells shown, and be enabled before the date moves.
  if (cell != selected) {
    if (!(options_ & CalOption(cdoShowInactive)) && !CellActive(cell)) return;
    const TOvcDate j = OvcDate::DayNumberFromDateTime(CellDate(cell));
    if (!DateEnabled(j)) return;
    MoveTo(j);
  }
  // Only the left button reports the change; right and middle clicks move the date silently.
  if (button == mbLeft) DoOnChange();
}

void TOvcCustomCalendar::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TOvcCustomControlEx::MouseUp(button, shift, x, y);
  // The month menu appears only for a right click when no popup menu is assigned.
  if (button != mbRight || PopupMenu() != nullptr || readOnly_ || date_ == 0) return;
  const RECT& head = cells_[0][0];
  const Integer leftEnd = buttons_[1]->Left() + buttons_[1]->Width();
  // Only the header strip between the end of the back-a-month button and the start of the
  // ahead-a-year button opens the menu.
  if (y >= head.top && y < head.bottom && x >= leftEnd && x < buttons_[3]->Left())
    ShowMonthMenu(POINT{x, y});
}

std::array<Integer, 7> TOvcCustomCalendar::MonthMenuMonths() const {
  std::array<Integer, 7> months{};
  // Worked example: for February (month_ 2) the items are months 11, 12, 1, 2, 3, 4 and 5; item 3
  // is always the current month.
  for (Integer i = 0; i < 7; ++i) months[i] = ((month_ - 1 + i - 3) % 12 + 12) % 12 + 1;
  return months;
}

TDateTime TOvcCustomCalendar::MonthMenuDate(Integer item) const {
  const Integer m = MonthMenuMonths()[static_cast<size_t>(item)];
  Integer y = year_;
  // Worked example: in November the items are 8 to 12, then 1 and 2; items 5 and 6 have smaller
  // month numbers and so fall in the next year.
  if (item > 3 && m < month_) ++y;
  if (item < 3 && m > month_) --y;
  // The day is clamped to the target month, so 31 March picked toward February gives 28 or 29.
  const Integer d = std::min(day_, OvcDate::DaysInMonth(m, y, 0));
  return EncodeDate(static_cast<Word>(y), static_cast<Word>(m), static_cast<Word>(d));
}

void TOvcCustomCalendar::ShowMonthMenu(POINT clientPos) {
  // Each popup replaces the previous menu, which is freed together with its items.
  monthMenu_ = std::make_unique<TPopupMenu>(nullptr);
  const std::array<Integer, 7> months = MonthMenuMonths();
  for (Integer i = 0; i < 7; ++i) {
    auto* item = new TMenuItem(monthMenu_.get());
    item->SetCaption(FormatSettings.LongMonthNames[static_cast<size_t>(months[i] - 1)]);
    item->SetChecked(i == 3);
    item->OnClick = [this, i](TObject*) {
      const TOvcDate j = OvcDate::DayNumberFromDateTime(MonthMenuDate(i));
      // Months outside the accepted range are ignored; for any other pick OnChange fires, even
      // when the date ends up unchanged.
      if (!InAcceptedRange(j)) return;
      MoveTo(NearestTo(j));
      DoOnChange();
    };
    monthMenu_->Items()->Add(item);
  }
  TBitmap measure;
  measure.SetSize(1, 1);
  const Integer itemHeight = measure.Canvas()->TextHeight("Yy") + 6;
  const POINT screen = ClientToScreen(clientPos);
  // The menu is shifted up by half the height of its seven items, so the current month, the middle
  // item, opens near the cursor.
  monthMenu_->Popup(screen.x, screen.y - itemHeight * 7 / 2);
}

void TOvcCustomCalendar::DoEnter() {
  TOvcCustomControlEx::DoEnter();
  // The date at focus entry is the one that Escape and the revert button return to.
  revertDate_ = date_;
  Invalidate();
}

void TOvcCustomCalendar::DoExit() {
  TOvcCustomControlEx::DoExit();
  Invalidate();
}

void TOvcCustomCalendar::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      // Asking for arrow keys keeps dialog navigation from taking them, so they reach KeyDown.
      m.Result = DLGC_WANTARROWS;
      return;
    case WM_ERASEBKGND:
      // Background erasing is skipped because Paint covers the whole client area from its buffer.
      m.Result = 1;
      return;
    default:
      break;
  }
  TOvcCustomControlEx::WndProc(m);
}
