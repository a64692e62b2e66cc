/*
 * Drives the modal calendar dialog through Execute. The dialog must be owned by a form and holds
 * its own Calendar(). Execute copies that calendar's date and week start into the form's
 * OvcCalendar1 when the dialog opens, and copies the date back only when OK closes it. Each Script
 * step acts on the open form through Form(), which is null again once Execute returns.
 */
#include "controls/ovccaldg.h"
#include "controls/ovctest.h"
#include "platform/rtl/sysutils.h"

namespace {

std::string Show(TDateTime t) { return FormatDateTime("yyyy-mm-dd", t); }

class CalendarDialogTest : public OvcWindowTest {
 protected:
  // A shown form is the owner, because the dialog's constructor throws for any owner that is not a
  // form.
  void SetUp() override {
    OvcWindowTest::SetUp();
    owner_ = ShownForm();
    dlg_ = new TOvcCalendarDialog(owner_);
  }
  TOvcfrmCalendarDlg* Form() { return dlg_->Form(); }
  void Click(TControl* c) { ClickAt(c, POINT{c->Width() / 2, c->Height() / 2}); }

  TForm* owner_ = nullptr;
  TOvcCalendarDialog* dlg_ = nullptr;
};

TEST_F(CalendarDialogTest, OwnerMustBeAForm) {
  TComponent notAForm(nullptr);
  try {
    TOvcCalendarDialog d(&notAForm);
    FAIL();
  } catch (const EOvcException& e) {
    EXPECT_EQ(e.Message(), "Owner must be a TForm or descendant");
  }
}

// Page Down moves 31 January to 28 February in the open form. Cancel makes Execute return false
// and leaves the dialog's date alone, while OK returns true and copies the new date back.
TEST_F(CalendarDialogTest, OkCopiesTheDateBackAndCancelKeepsIt) {
  dlg_->Calendar()->SetDate(EncodeDate(2001, 1, 31));
  dlg_->Calendar()->SetWeekStarts(dtMonday);
  std::string shownDate;
  TDayType shownStart = dtSunday;
  Script({[&] {
            shownDate = Show(Form()->OvcCalendar1->Date());
            shownStart = Form()->OvcCalendar1->WeekStarts();
            Form()->OvcCalendar1->SetFocus();
          },
          [&] { Key(VK_NEXT); },
          [&] { Click(Form()->btnCancel); }});
  EXPECT_FALSE(dlg_->Execute());
  EXPECT_EQ(shownDate, "2001-01-31");
  EXPECT_EQ(shownStart, dtMonday);
  EXPECT_EQ(Show(dlg_->Calendar()->Date()), "2001-01-31");

  Script({[&] { Form()->OvcCalendar1->SetFocus(); },
          [&] { Key(VK_NEXT); },
          [&] { Click(Form()->btnOK); }});
  EXPECT_TRUE(dlg_->Execute());
  EXPECT_EQ(Show(dlg_->Calendar()->Date()), "2001-02-28");
  EXPECT_EQ(dlg_->Form(), nullptr);
}

// With date 0 the form opens on today, and accepting hands today back to the dialog's calendar.
TEST_F(CalendarDialogTest, NoDateStartsAtTodayAndOkHandsTodayBack) {
  dlg_->Calendar()->SetDateDirect(0);
  TDateTime shown = -1;
  Script({[&] { shown = Form()->OvcCalendar1->Date(); },
          [&] { Key(VK_RETURN); }});  // the default button
  EXPECT_TRUE(dlg_->Execute());
  EXPECT_EQ(shown, ::Date());
  EXPECT_EQ(dlg_->Calendar()->Date(), ::Date());
}

// The calendar has the focus as soon as the form opens, so Right and then Down move 15 June to 16
// June and then 23 June.
TEST_F(CalendarDialogTest, OpensWithTheArrowsMovingTheDay) {
  // No click first: the keys a person types as the dialog comes up.
  dlg_->Calendar()->SetDate(EncodeDate(2025, 6, 15));
  bool monthHasFocus = false;
  Script({[&] {
            monthHasFocus = Form()->OvcCalendar1->Focused();
            Key(VK_RIGHT);
            Key(VK_DOWN);
          },
          [&] { Key(VK_RETURN); }});
  EXPECT_TRUE(dlg_->Execute());
  EXPECT_TRUE(monthHasFocus);
  EXPECT_EQ(Show(dlg_->Calendar()->Date()), "2025-06-23");
  // Tab leaves the month for OK, and Shift+Tab comes back to it.
  bool okNext = false, backToMonth = false;
  Script({[&] {
            Key(VK_TAB);
            okNext = Form()->btnOK->Focused();
            ShiftKey(VK_TAB);
            backToMonth = Form()->OvcCalendar1->Focused();
          },
          [&] { Key(VK_ESCAPE); }});
  // Escape cancels, so this Execute returns false.
  EXPECT_FALSE(dlg_->Execute());
  EXPECT_TRUE(okNext);
  EXPECT_TRUE(backToMonth);
}

// Two clicks at the same point arrive as a double click, which selects the day and closes the
// dialog as if OK were pressed.
TEST_F(CalendarDialogTest, DoubleClickSelectsTheDayAndAccepts) {
  dlg_->Calendar()->SetDate(EncodeDate(2025, 6, 15));
  Script({[&] {
    TOvcCalendar* cal = Form()->OvcCalendar1;
    const RECT cell = cal->CellRect(4, 3);  // index 18: 18 June (Sunday start)
    POINT p = cal->ClientToScreen(POINT{(cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2});
    p = Form()->ScreenToClient(p);
    HeadlessClick(Form()->Handle(), p);
    HeadlessClick(Form()->Handle(), p);
    Pump();
  }});
  EXPECT_TRUE(dlg_->Execute());
  EXPECT_EQ(Show(dlg_->Calendar()->Date()), "2025-06-18");
}

// The form is 400 by 250. mpCenter centres it on the screen, mpCenterTop keeps it centred across
// but puts its top at a third of the spare height, and mpCustom places it at 10,10 here.
TEST_F(CalendarDialogTest, PlacementHelpButtonAndSize) {
  const SIZE screen{Screen->Width(), Screen->Height()};
  const struct {
    TOvcDialogPosition pos;
    Integer top, left;
  } cases[] = {
      {mpCenter, (screen.cy - 250) / 2, (screen.cx - 400) / 2},
      {mpCenterTop, (screen.cy - 250) / 3, (screen.cx - 400) / 2},
      {mpCustom, 10, 10},
  };
  for (const auto& c : cases) {
    dlg_->Placement()->Position = c.pos;
    RECT bounds{};
    TFormBorderStyle border = bsNone;
    bool helpVisible = true;
    Script({[&] {
      bounds = Form()->BoundsRect();
      border = Form()->BorderStyle();
      helpVisible = Form()->btnHelp->Visible();
      // Setting a modal result closes the form once the values are read.
      Form()->SetModalResult(mrCancel);
    }});
    dlg_->Execute();
    EXPECT_EQ(bounds.top, c.top) << c.pos;
    EXPECT_EQ(bounds.left, c.left) << c.pos;
    EXPECT_EQ(bounds.Width(), 400);
    EXPECT_EQ(bounds.Height(), 250);
    EXPECT_EQ(border, bsSizeable);
    EXPECT_FALSE(helpVisible);
  }
  // The options now hold only doShowHelp; with them the help button is shown and the border is
  // bsDialog instead of bsSizeable.
  dlg_->SetOptions(DlgOption(doShowHelp));
  dlg_->SetCaption("Select Page Date");
  Integer helps = 0;
  std::string caption;
  TFormBorderStyle border = bsNone;
  // Counts only calls whose sender is the dialog itself.
  dlg_->OnHelpClick = [&](TObject* s) { helps += s == dlg_; };
  Script({[&] {
            caption = Form()->Caption();
            border = Form()->BorderStyle();
            Click(Form()->btnHelp);
          },
          [&] { Form()->SetModalResult(mrCancel); }});
  dlg_->Execute();
  EXPECT_EQ(helps, 1);
  EXPECT_EQ(caption, "Select Page Date");
  EXPECT_EQ(border, bsDialog);
}

}  // namespace
