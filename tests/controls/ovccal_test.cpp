/*
 * Exercises the month calendar control from outside: its day grid, keyboard, wheel, mouse,
 * buttons, header menu, colour schemes and painting. MakeCalendar puts a calendar on a shown form,
 * records every OnChange date in changes_ and gives it the focus. Chord, Wheel and ClickCell then
 * send synthetic input to the form and pump messages, so each test can read Date() and changes_
 * straight afterwards. Tests that only need date arithmetic build a calendar with no owner. Day
 * cells are numbered 1 to 49 from the top left of the day rows, and ClickCell maps that number to
 * a row and column.
 */
#include <cairo.h>

#include <cstdlib>
#include <filesystem>

#include "controls/ovccal.h"
#include "controls/ovctest.h"
#include "platform/rtl/sysutils.h"

namespace {

TDateTime D(Word y, Word m, Word d) { return EncodeDate(y, m, d); }

std::string Show(TDateTime t) { return FormatDateTime("yyyy-mm-dd", t); }

class CalendarTest : public OvcWindowTest {
 protected:
  // Focus is given last and then pumped, so the focus arrival is processed before any key is sent;
  // Escape later returns to the date held at that moment.
  TOvcCalendar* MakeCalendar(TDateTime date) {
    form_ = ShownForm();
    cal_ = Make<TOvcCalendar>(form_, RECT{10, 10, 210, 150});
    cal_->SetDate(date);
    cal_->OnChange = [this](TObject*, TDateTime d) { changes_.push_back(d); };
    cal_->SetFocus();
    Pump();
    return cal_;
  }
  // Presses each modifier in order, sends the key down with its character code and then up, and
  // releases the modifiers in the same order before pumping once, so the control sees the whole
  // chord before the test reads the date.
  static void Chord(const std::vector<Word>& mods, Word vk, Byte ch = 0) {
    for (Word m : mods) InputKey(m, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    for (Word m : mods) InputKey(m, false);
    Pump();
  }
  void Wheel(Integer delta) {
    // Point 50,50 of the form lies inside the calendar, which MakeCalendar places from 10,10 to
    // 210,150.
    InputMouseWheel(form_->Handle(), POINT{50, 50}, delta);
    Pump();
  }
  void ClickCell(Integer index, Integer button = 0) {
    // Index counts day cells from 1, seven per row, starting at row 2: index 20 gives row 2 + 19/7
    // = 4 and column 19%7 = 5, and index 31 gives row 6, column 2.
    const Integer r = 2 + (index - 1) / 7, c = (index - 1) % 7;
    const RECT cell = cal_->CellRect(r, c);
    // The cell centre is in calendar coordinates; it goes through screen coordinates into form
    // coordinates because the click is sent to the form's handle.
    POINT p = cal_->ClientToScreen(POINT{(cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2});
    p = form_->ScreenToClient(p);
    HeadlessClick(form_->Handle(), p, button);
    Pump();
  }

  TForm* form_ = nullptr;
  TOvcCalendar* cal_ = nullptr;
  std::vector<TDateTime> changes_;
};

// FirstIndex is the cell of day 1 and LastIndex that of the month's last day, so last = first +
// days in month - 1: February 2024 starts on a Thursday, so a Sunday start gives 5 and 5 + 29 - 1
// = 33.
TEST_F(CalendarTest, GridPlacesTheFirstByWeekStart) {
  const struct {
    TDateTime date;
    TDayType start;
    Integer first, last, before;
  } cases[] = {
      {D(2025, 6, 10), dtMonday, 7, 36, 26},  // June 1st 2025 is a Sunday
      {D(2025, 6, 10), dtSunday, 1, 30, 0},
      {D(2024, 2, 10), dtSunday, 5, 33, 28},  // Thursday, leap February
      {D(2001, 1, 10), dtSaturday, 3, 33, 30},
  };
  // Built without an owner; the grid arithmetic is read without showing the control.
  TOvcCalendar cal(nullptr);
  for (const auto& c : cases) {
    cal.SetWeekStarts(c.start);
    cal.SetDate(c.date);
    EXPECT_EQ(cal.FirstIndex(), c.first) << Show(c.date) << " " << c.start;
    EXPECT_EQ(cal.LastIndex(), c.last) << Show(c.date);
    EXPECT_EQ(cal.CellDay(c.first), 1);
    // Cells before day 1 hold the previous month's days, and every previous month in these cases
    // has 31 days.
    if (c.first > 1) {
      EXPECT_EQ(cal.CellDay(c.first - 1), 31) << Show(c.date);  // previous month's last day
    }
    // The cell after the last day starts the next month.
    EXPECT_EQ(cal.CellDay(c.last + 1), 1);
    // Puts the Sunday start back between cases.
    cal.SetWeekStarts(dtSunday);
  }
}

// Page keys move by a month, and with Ctrl by a year, clamping the day to the target month's
// length (31 January 2001 becomes 28 February, 31 January 2000 becomes 29 February). Arrows move
// by a day or a week. Home and End go to the ends of the month, and with Ctrl to the ends of the
// year. December plus one month rolls into January of the next year.
TEST_F(CalendarTest, KeysMoveTheDate) {
  const struct {
    TDateTime from;
    std::vector<Word> mods;
    Word key;
    TDateTime to;
  } cases[] = {
      {D(2001, 1, 31), {}, VK_NEXT, D(2001, 2, 28)},
      {D(2000, 1, 31), {}, VK_NEXT, D(2000, 2, 29)},
      {D(2000, 2, 29), {VK_CONTROL}, VK_NEXT, D(2001, 2, 28)},
      {D(2001, 3, 31), {}, VK_PRIOR, D(2001, 2, 28)},
      {D(2001, 1, 15), {VK_CONTROL}, VK_PRIOR, D(2000, 1, 15)},
      {D(2000, 12, 31), {}, VK_RIGHT, D(2001, 1, 1)},
      {D(2001, 1, 1), {}, VK_LEFT, D(2000, 12, 31)},
      {D(2001, 1, 10), {}, VK_UP, D(2001, 1, 3)},
      {D(2001, 1, 10), {}, VK_DOWN, D(2001, 1, 17)},
      {D(2001, 5, 17), {}, VK_HOME, D(2001, 5, 1)},
      {D(2001, 5, 17), {VK_CONTROL}, VK_HOME, D(2001, 1, 1)},
      {D(2001, 2, 5), {}, VK_END, D(2001, 2, 28)},
      {D(2001, 5, 17), {VK_CONTROL}, VK_END, D(2001, 12, 31)},
      {D(2001, 12, 15), {}, VK_NEXT, D(2002, 1, 15)},
  };
  MakeCalendar(D(2001, 1, 1));
  for (const auto& c : cases) {
    cal_->SetDate(c.from);
    // Cleared after SetDate, so only the events caused by the key are counted; each key must fire
    // exactly one event, carrying the new date.
    changes_.clear();
    Chord(c.mods, c.key);
    EXPECT_EQ(Show(cal_->Date()), Show(c.to)) << Show(c.from) << " key " << c.key;
    ASSERT_EQ(changes_.size(), 1u) << Show(c.from) << " key " << c.key;
    EXPECT_EQ(changes_[0], c.to);
  }
}

// '+' and '-' step one day, and Alt+Backspace and Ctrl+Z both jump to today. In read-only mode the
// arrow key and the wheel change nothing and fire nothing.
TEST_F(CalendarTest, CharactersTodayRevertAndReadOnly) {
  MakeCalendar(D(2001, 1, 10));
  Key(VK_ADD, '+');
  EXPECT_EQ(Show(cal_->Date()), "2001-01-11");
  Key(VK_SUBTRACT, '-');
  Key(VK_SUBTRACT, '-');
  EXPECT_EQ(Show(cal_->Date()), "2001-01-09");
  Key(VK_ESCAPE);  // back to the date held when the focus came
  EXPECT_EQ(Show(cal_->Date()), "2001-01-10");
  Chord({VK_MENU}, VK_BACK);
  EXPECT_EQ(cal_->Date(), ::Date());
  cal_->SetDate(D(2001, 1, 10));
  // Character 26 is the control code that Ctrl+Z produces.
  Chord({VK_CONTROL}, 'Z', 26);
  EXPECT_EQ(cal_->Date(), ::Date());
  cal_->SetDate(D(2001, 1, 10));
  changes_.clear();
  Key(VK_RETURN);  // reports the date without moving it
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(Show(changes_[0]), "2001-01-10");
  changes_.clear();
  cal_->SetReadOnly(true);
  Key(VK_RIGHT);
  Wheel(120);
  EXPECT_EQ(Show(cal_->Date()), "2001-01-10");
  EXPECT_TRUE(changes_.empty());
}

// From 15 March 2001, a delta of 240 moves a year, 120 a month and 60 a week; positive deltas go
// back in time and negative ones forward.
TEST_F(CalendarTest, WheelMovesYearMonthOrWeek) {
  const struct {
    Integer delta;
    TDateTime to;
  } cases[] = {
      {240, D(2000, 3, 15)}, {120, D(2001, 2, 15)}, {60, D(2001, 3, 8)},
      {-240, D(2002, 3, 15)}, {-120, D(2001, 4, 15)}, {-60, D(2001, 3, 22)},
  };
  MakeCalendar(D(2001, 3, 15));
  for (const auto& c : cases) {
    // Each case starts from the same date, so the results do not accumulate.
    cal_->SetDate(D(2001, 3, 15));
    Wheel(c.delta);
    EXPECT_EQ(Show(cal_->Date()), Show(c.to)) << "delta " << c.delta;
  }
}

// Dates whose previous or next month falls outside the accepted span are ignored and the old date
// stays. 15 January 1600 has no month before it and 15 December 3999 none after it, while 1
// February 1600 and 30 November 3999 are taken.
TEST_F(CalendarTest, SetterRefusesDatesWithoutAMonthEitherSide) {
  TOvcCalendar cal(nullptr);
  cal.SetDate(D(2001, 1, 1));
  for (TDateTime bad : {D(1600, 1, 15), D(3999, 12, 15), D(1599, 12, 31)}) {
    cal.SetDate(bad);
    EXPECT_EQ(Show(cal.Date()), "2001-01-01") << Show(bad);
  }
  cal.SetDate(D(1600, 2, 1));
  EXPECT_EQ(Show(cal.Date()), "1600-02-01");
  cal.SetDate(D(3999, 11, 30));
  EXPECT_EQ(Show(cal.Date()), "3999-11-30");
  cal.SetDateDirect(D(1500, 6, 1));  // the copy without a search is bounded too
  EXPECT_EQ(Show(cal.Date()), "3999-11-30");
  // SetDateDirect still accepts zero; the dialog tests use it for a calendar with no date.
  cal.SetDateDirect(0);
  EXPECT_EQ(cal.Date(), 0);
}

// Each candidate date is passed to OnGetDateEnabled, and a refused date is replaced by a nearby
// enabled day. If no day is enabled, the setter throws EOvcException.
TEST_F(CalendarTest, NearestSelectableDateTriesTheDateThenEachSide) {
  TOvcCalendar cal(nullptr);
  std::set<TDateTime> disabled{D(2001, 5, 10), D(2001, 5, 11)};
  cal.OnGetDateEnabled = [&](TObject*, TDateTime d, bool& enabled) { enabled = !disabled.count(d); };
  cal.SetDate(D(2001, 5, 9));
  EXPECT_EQ(Show(cal.Date()), "2001-05-09");
  cal.SetDate(D(2001, 5, 10));  // the 11th is off too: one day back wins over two ahead
  EXPECT_EQ(Show(cal.Date()), "2001-05-09");
  disabled = {D(2001, 5, 10)};
  cal.SetDate(D(2001, 1, 1));
  // With only the 10th off, both neighbours are one day away, and in this case the 11th is chosen.
  cal.SetDate(D(2001, 5, 10));
  EXPECT_EQ(Show(cal.Date()), "2001-05-11");
  // Refusing every date leaves the search nothing to pick.
  cal.OnGetDateEnabled = [](TObject*, TDateTime, bool& enabled) { enabled = false; };
  try {
    cal.SetDate(D(2001, 6, 1));
    FAIL();
  } catch (const EOvcException& e) {
    EXPECT_EQ(e.Message(), "Value is not a valid date");
  }
}

// A left click on a day selects it and fires OnChange, even for the day already selected, while a
// right click moves without an event. With cdoShowInactive cleared, clicks on days of other
// months, and on days refused by OnGetDateEnabled, are ignored and fire nothing.
TEST_F(CalendarTest, MouseSelectsDaysOfTheShownMonth) {
  MakeCalendar(D(2025, 6, 15));  // Sunday start: June 1st at index 1, July 1st at 31
  ClickCell(20);
  EXPECT_EQ(Show(cal_->Date()), "2025-06-20");
  ClickCell(20);  // the selected day again still fires
  EXPECT_EQ(changes_.size(), 2u);
  ClickCell(31, 1);  // right button: moves, no change event
  EXPECT_EQ(Show(cal_->Date()), "2025-07-01");
  EXPECT_EQ(changes_.size(), 2u);

  cal_->SetDate(D(2025, 6, 15));
  // Clears only the cdoShowInactive bit and keeps the other options.
  cal_->SetOptions(cal_->Options() & ~CalOption(cdoShowInactive));
  changes_.clear();
  ClickCell(31);  // another month's day: refused, no event
  EXPECT_EQ(Show(cal_->Date()), "2025-06-15");
  EXPECT_TRUE(changes_.empty());
  // Disables only 3 June, which is index 3 with a Sunday start.
  cal_->OnGetDateEnabled = [](TObject*, TDateTime d, bool& e) { e = d != EncodeDate(2025, 6, 3); };
  ClickCell(3);
  EXPECT_EQ(Show(cal_->Date()), "2025-06-15");
  EXPECT_TRUE(changes_.empty());
}

// Cases run in sequence from 31 January 2001. Button 2 moves a month forward, 3 a year forward, 0
// a year back, and 1 a month back, keeping the day already clamped to 28. Button 4 returns to 31
// January, the date held when the focus came, and button 5 jumps to today.
TEST_F(CalendarTest, ButtonsActAsKeys) {
  MakeCalendar(D(2001, 1, 31));
  const struct {
    Integer button;
    TDateTime to;
  } cases[] = {{2, D(2001, 2, 28)}, {3, D(2002, 2, 28)}, {0, D(2001, 2, 28)}, {1, D(2001, 1, 28)},
               {4, D(2001, 1, 31)}};
  for (const auto& c : cases) {
    TSpeedButton* b = cal_->Button(c.button);
    ClickAt(b, POINT{b->Width() / 2, b->Height() / 2});
    EXPECT_EQ(Show(cal_->Date()), Show(c.to)) << "button " << c.button;
  }
  TSpeedButton* today = cal_->Button(5);
  ClickAt(today, POINT{today->Width() / 2, today->Height() / 2});
  EXPECT_EQ(cal_->Date(), ::Date());
}

// Cell index 49 is row 8, column 6 (2 + 48/7, 48%7), and lies under the Today button while that
// button is shown, so CellAt reports 0 there. Hiding the Revert and Today buttons exposes the
// cell.
TEST_F(CalendarTest, RowEightAndMonthMenu) {
  TOvcCalendar cal(nullptr);
  cal.SetDate(D(2001, 1, 31));
  const RECT last = cal.CellRect(8, 6);
  const POINT p{(last.left + last.right) / 2, (last.top + last.bottom) / 2};
  EXPECT_EQ(cal.CellAt(p), 0);  // under the Today button
  cal.SetOptions(cal.Options() & ~CalOption(cdoShowRevert) & ~CalOption(cdoShowToday));
  EXPECT_EQ(cal.CellAt(p), 49);
  EXPECT_FALSE(cal.Button(4)->Visible());

  // The month menu lists the shown month at position 3 with three months on either side, and each
  // entry keeps the day clamped to that month's length.
  EXPECT_EQ(cal.MonthMenuMonths(), (std::array<Integer, 7>{10, 11, 12, 1, 2, 3, 4}));
  EXPECT_EQ(Show(cal.MonthMenuDate(0)), "2000-10-31");
  EXPECT_EQ(Show(cal.MonthMenuDate(2)), "2000-12-31");
  EXPECT_EQ(Show(cal.MonthMenuDate(4)), "2001-02-28");
  EXPECT_EQ(Show(cal.MonthMenuDate(6)), "2001-04-30");
}

// A new colour set starts as custom. Picking a scheme sets its colours, and changing a single
// colour afterwards marks the set custom again without undoing the other scheme colours.
TEST_F(CalendarTest, ColourSchemes) {
  TOvcCalColors colors;
  EXPECT_EQ(colors.ColorScheme(), cscalCustom);
  EXPECT_EQ(colors.Color(ccActiveDay), clRed);
  colors.SetColorScheme(cscalOcean);
  EXPECT_EQ(colors.Color(ccDays), clAqua);
  EXPECT_EQ(colors.Color(ccWeekend), clNavy);
  colors.SetColor(ccDays, clWhite);
  EXPECT_EQ(colors.ColorScheme(), cscalCustom);
  EXPECT_EQ(colors.Color(ccWeekend), clNavy);
}

// Compares the calendar's pixels with the saved picture of each colour
// scheme. QUORVEL_GOLDEN_OUT=<folder> writes the pictures made instead.
TEST_F(CalendarTest, PaintsLikeTheSavedPictures) {
  // Folder of the saved pictures, given by this macro.
  const std::filesystem::path data = QUORVEL_CONTROLS_TEST_DATA;
  const char* out = std::getenv("QUORVEL_GOLDEN_OUT");
  const struct {
    TOvcCalColorScheme scheme;
    const char* name;
  } cases[] = {{cscalWindows, "windows"}, {cscalClassic, "classic"}, {cscalGold, "gold"},
               {cscalOcean, "ocean"},     {cscalRose, "rose"}};
  TForm* form = ShownForm();
  auto* cal = Make<TOvcCalendar>(form, RECT{0, 0, 200, 140});
  cal->SetColor(clBtnFace);
  cal->SetDate(D(2025, 6, 15));
  for (const auto& c : cases) {
    cal->Colors()->SetColorScheme(c.scheme);
    TBitmap image;
    image.SetSize(200, 140);
    cal->PaintTo(image.Canvas(), 0, 0);
    const std::string name = std::string("calendar_") + c.name + ".png";
    // Each picture is first written to the temporary folder, and a failing comparison points
    // there.
    const std::filesystem::path made = std::filesystem::temp_directory_path() / name;
    image.SaveToPng(made.string());
    // With the variable set, the picture is only copied out and not compared.
    if (out != nullptr) {
      std::filesystem::copy_file(made, std::filesystem::path(out) / name,
                                 std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    cairo_surface_t* a = cairo_image_surface_create_from_png(made.c_str());
    cairo_surface_t* b = cairo_image_surface_create_from_png((data / name).c_str());
    // A missing or unreadable saved picture stops this case and reports its name.
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS) << name;
    ASSERT_EQ(cairo_image_surface_get_width(a), cairo_image_surface_get_width(b));
    ASSERT_EQ(cairo_image_surface_get_height(a), cairo_image_surface_get_height(b));
    // The comparison covers every byte of stride times height, row padding included, and counts
    // differing bytes rather than pixels.
    const int stride = cairo_image_surface_get_stride(a);
    const int h = cairo_image_surface_get_height(a);
    Integer differing = 0;
    for (int i = 0; i < stride * h; ++i)
      if (cairo_image_surface_get_data(a)[i] != cairo_image_surface_get_data(b)[i]) ++differing;
    EXPECT_EQ(differing, 0) << name << " differs; see " << made;
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
  }
}

}  // namespace

namespace {

// A right click on header cell 0,3 opens the month menu. Its first item is MonthMenuDate(0), three
// months back with the day clamped, and choosing it fires one OnChange.
TEST_F(CalendarTest, RightClickInTheHeaderOffersNearbyMonths) {
  MakeCalendar(D(2001, 1, 31));
  const RECT head = cal_->CellRect(0, 3);
  // The point lies 2 and 3 pixels inside the header cell's top left corner and is mapped into form
  // coordinates for the form's handle.
  const POINT p = form_->ScreenToClient(cal_->ClientToScreen(POINT{head.left + 2, head.top + 3}));
  changes_.clear();
  // Queued before the menu opens; its loop takes them: the first item.
  InputMouseButton(form_->Handle(), p, 1, true);
  InputMouseButton(form_->Handle(), p, 1, false);
  InputKey(VK_DOWN, true);
  InputKey(VK_DOWN, false);
  InputKey(VK_RETURN, true);
  InputKey(VK_RETURN, false);
  Pump();
  EXPECT_EQ(Show(cal_->Date()), "2000-10-31");
  EXPECT_EQ(changes_.size(), 1u);

  // Escape closes the menu without a change.
  InputMouseButton(form_->Handle(), p, 1, true);
  InputMouseButton(form_->Handle(), p, 1, false);
  InputKey(VK_ESCAPE, true);
  InputKey(VK_ESCAPE, false);
  Pump();
  EXPECT_EQ(Show(cal_->Date()), "2000-10-31");
  EXPECT_EQ(changes_.size(), 1u);
}

}  // namespace
