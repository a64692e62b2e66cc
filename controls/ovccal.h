// The month calendar: one month as a grid of day numbers under a header with
// the month's name, the year and navigation buttons. The user picks a date
// by mouse, keyboard or wheel; OnGetDateEnabled can exclude dates, and every
// move lands on the nearest date it accepts.
//
// The date is a class-library date-time (whole days) between 1600-02-01 and
// 3999-11-30, so that a month either side is still a valid date.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "controls/ovcdate.h"
#include "platform/gui/buttons.h"
#include "platform/gui/menus.h"
#include "platform/rtl/dateutils.h"

enum TDayType { dtSunday, dtMonday, dtTuesday, dtWednesday, dtThursday, dtFriday, dtSaturday };
enum TOvcDateFormat { dfShort, dfLong };

enum TOvcCalDisplayOption : Byte {
  cdoShortNames, cdoShowYear, cdoShowInactive, cdoShowRevert, cdoShowToday, cdoShowNavBtns,
  cdoHideActive,
};
using TOvcCalDisplayOptions = Byte;  // bits 1 << TOvcCalDisplayOption
constexpr TOvcCalDisplayOptions CalOption(TOvcCalDisplayOption o) { return static_cast<Byte>(1u << o); }
constexpr TOvcCalDisplayOptions CalDefaultOptions =
    CalOption(cdoShortNames) | CalOption(cdoShowYear) | CalOption(cdoShowInactive) |
    CalOption(cdoShowRevert) | CalOption(cdoShowToday) | CalOption(cdoShowNavBtns);

enum TOvcCalColorScheme { cscalCustom, cscalClassic, cscalWindows, cscalGold, cscalOcean, cscalRose };
enum TOvcCalColorIndex { ccActiveDay, ccDayNames, ccDays, ccInactiveDays, ccMonthAndYear, ccWeekend };
using TOvcCalColorArray = std::array<TColor, 6>;

// The six colours of a scheme (by TOvcCalColorIndex).
TOvcCalColorArray CalSchemeColors(TOvcCalColorScheme scheme);

class TOvcCalColors : public TPersistent {
 public:
  TOvcCalColors();
  TColor Color(TOvcCalColorIndex index) const { return colors_[index]; }
  // Makes the scheme cscalCustom.
  void SetColor(TOvcCalColorIndex index, TColor value);
  TOvcCalColorScheme ColorScheme() const { return scheme_; }
  // Any scheme but cscalCustom copies its colours.
  void SetColorScheme(TOvcCalColorScheme value);
  void Assign(TPersistent* source) override;
  TNotifyEvent OnChange;

 private:
  void Changed();
  TOvcCalColorArray colors_;
  TOvcCalColorScheme scheme_ = cscalCustom;
};

using TCalendarChangeEvent = std::function<void(TObject* Sender, TDateTime Date)>;
using TCalendarDrawDateEvent = std::function<void(TObject* Sender, RECT Rect, TDateTime Date)>;
using TCalendarDateEnabledEvent = std::function<void(TObject* Sender, TDateTime Date, bool& Enabled)>;
using TCalendarHighlightEvent = std::function<void(TObject* Sender, TDateTime Date, TColor& Color)>;

class TOvcCustomCalendar : public TOvcCustomControlEx {
 public:
  explicit TOvcCustomCalendar(TComponent* owner);
  ~TOvcCustomCalendar() override;

  // 0 (the zero date-time) until a date is set or the window is made.
  TDateTime Date() const { return date_; }
  // Ignored outside 1600-02-01 .. 3999-11-30; takes the nearest date that
  // OnGetDateEnabled accepts (EOvcException "Value is not a valid date" when
  // none lies within 999 days).
  void SetDate(TDateTime value);
  // Copies a date without looking for a selectable one (the dialog's copy);
  // 0 clears it, and a date outside the accepted range is ignored.
  void SetDateDirect(TDateTime value);

  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  TOvcCalColors* Colors() { return colors_.get(); }
  void SetColors(TOvcCalColors* value) { colors_->Assign(value); }
  TOvcDateFormat DateFormat() const { return dateFormat_; }
  void SetDateFormat(TOvcDateFormat value);
  Integer DayNameWidth() const { return dayNameWidth_; }
  // 1..3; other values are ignored.
  void SetDayNameWidth(Integer value);
  TOvcCalDisplayOptions Options() const { return options_; }
  void SetOptions(TOvcCalDisplayOptions value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool WantDblClicks() const { return wantDblClicks_; }
  void SetWantDblClicks(bool value);
  TDayType WeekStarts() const { return weekStarts_; }
  void SetWeekStarts(TDayType value);
  // Raised face for the buttons and an etched separator.
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool value);

  TCalendarChangeEvent OnChange;
  TCalendarDrawDateEvent OnDrawDate;
  TCalendarDrawDateEvent OnDrawItem;
  TCalendarDateEnabledEvent OnGetDateEnabled;
  TCalendarHighlightEvent OnGetHighlight;

  // Layout and grid, for tests and owner drawing.
  // The cell (row 0..8, column 0..6) in client coordinates.
  RECT CellRect(Integer row, Integer col) const { return cells_[row][col]; }
  // The day of the month shown in cell index 1..49 and whether it belongs to
  // the shown month.
  Integer CellDay(Integer index) const { return grid_[index]; }
  bool CellActive(Integer index) const { return index >= first_ && index <= last_; }
  // Cell index of the month's 1st (1..7) and of its last day.
  Integer FirstIndex() const { return first_; }
  Integer LastIndex() const { return last_; }
  // The navigation buttons: 0 previous year, 1 previous month, 2 next month,
  // 3 next year, 4 revert, 5 today.
  TSpeedButton* Button(Integer index) const { return buttons_[index]; }
  // The date shown in cell index 1..49.
  TDateTime CellDate(Integer index) const;
  // The cell index at a client point, 0 when none.
  Integer CellAt(POINT p) const;
  // The months the header's menu offers for the current date: the month and
  // three either side, wrapping round the year, and the date choosing the
  // menu's item `item` (0..6) gives.
  std::array<Integer, 7> MonthMenuMonths() const;
  TDateTime MonthMenuDate(Integer item) const;

  void WndProc(TMessage& message) override;
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  void Paint() override;
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void DoMouseWheel(TShiftState shift, Integer delta, Integer x, Integer y) override;
  void DoEnter() override;
  void DoExit() override;
  void FontChanged() override;
  virtual void DoOnChange();
  // Whether OnGetDateEnabled accepts the day (and it is a date at all).
  bool DateEnabled(OvcDate::TOvcDate julian);

 private:
  OvcDate::TOvcDate Julian() const;
  // Sets the date (a day number) and repaints; fires nothing.
  void MoveTo(OvcDate::TOvcDate julian);
  // The first accepted of x + s*i, x - s*i for i = 1..999.
  OvcDate::TOvcDate NearestFrom(OvcDate::TOvcDate x, Integer s);
  // `julian` itself when accepted, else the nearest accepted either side.
  OvcDate::TOvcDate NearestTo(OvcDate::TOvcDate julian);
  // The date moved by months/years (day cut to the month) or to a day of
  // its month/year, then to the nearest accepted.
  void MoveMonths(Integer months);
  void ApplyKey(Word key, TShiftState shift, bool& changed, bool& fire);
  void ButtonClick(Integer index);
  void ShowMonthMenu(POINT clientPos);
  void CalcLayout();
  void FillGrid();
  void PaintCalendar(TCanvas* canvas);
  void DrawDay(TCanvas* canvas, Integer index, bool selected);

  TDateTime date_ = 0;
  Integer year_ = 0, month_ = 0, day_ = 0;  // of date_, 0 while unset
  TDateTime revertDate_ = 0;
  TFormBorderStyle borderStyle_ = bsNone;
  std::unique_ptr<TOvcCalColors> colors_;
  TOvcDateFormat dateFormat_ = dfLong;
  Integer dayNameWidth_ = 3;  // 1..3
  TOvcCalDisplayOptions options_ = CalDefaultOptions;
  bool readOnly_ = false;
  bool wantDblClicks_ = true;
  TDayType weekStarts_ = dtSunday;
  bool ctl3D_ = true;

  // Grid: grid_[1..49] day of month; the shown month's days are the cells
  // first_..last_ (first_ in 1..7).
  std::array<Integer, 50> grid_{};
  Integer first_ = 1, last_ = 1;
  // cells_[row][col] for the 9 x 7 layout (row 0 header, 1 day names).
  std::array<std::array<RECT, 7>, 9> cells_{};
  std::array<TSpeedButton*, 6> buttons_{};
  std::unique_ptr<TPopupMenu> monthMenu_;
};

class TOvcCalendar : public TOvcCustomCalendar {
 public:
  using TOvcCustomCalendar::TOvcCustomCalendar;
};
