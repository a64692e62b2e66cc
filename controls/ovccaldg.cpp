/*
 * Builds the calendar dialog's form and runs it. TOvcCalendarDialog keeps a hidden TOvcCalendar,
 * parented on its owner form, that holds the settings and the date. Execute creates a fresh
 * TOvcfrmCalendarDlg, copies those settings and the date into the form's calendar, and shows the
 * form modally; on OK it copies the picked date back. A free notification clears the pointer to
 * the hidden calendar if that calendar is destroyed first, so Execute then shows the form's own
 * settings and writes nothing back.
 */
#include "controls/ovccaldg.h"

#include "controls/ovcstrres.h"

namespace {

// Runs in the dialog's base initializer, so an owner that is not a form is rejected before
// TOvcBaseDialog is built with it.
TForm* RequireForm(TComponent* owner) {
  auto* form = dynamic_cast<TForm*>(owner);
  if (form == nullptr) throw EOvcException(GetLibraryString(scOwnerMustBeForm));
  return form;
}

}  // namespace

TOvcfrmCalendarDlg::TOvcfrmCalendarDlg(TComponent* owner) : TForm(owner) {
  SetCaption("Calendar Dialog");
  SetBounds(Left(), Top(), 268, 202);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  Panel2 = new TPanel(this);
  Panel2->SetParent(this);
  Panel2->SetAlign(alBottom);
  Panel2->SetHeight(31);
  Panel2->SetBevelOuter(bvNone);

  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetAlign(alClient);
  Panel1->SetBevelOuter(bvNone);

  OvcCalendar1 = new TOvcCalendar(this);
  OvcCalendar1->SetName("OvcCalendar1");
  OvcCalendar1->SetParent(Panel1);
  OvcCalendar1->SetAlign(alClient);
  OvcCalendar1->SetBorderStyle(bsNone);
  OvcCalendar1->Colors()->SetColorScheme(cscalWindows);
  OvcCalendar1->Colors()->SetColor(ccActiveDay, clRed);  // leaves the scheme custom
  OvcCalendar1->SetDateFormat(dfLong);
  OvcCalendar1->SetDayNameWidth(3);
  OvcCalendar1->Font()->SetStyle(fsBold);
  // The default options without cdoShowNavBtns, so the dialog's calendar shows no navigation
  // buttons.
  OvcCalendar1->SetOptions(CalOption(cdoShortNames) | CalOption(cdoShowYear) |
                           CalOption(cdoShowInactive) | CalOption(cdoShowRevert) |
                           CalOption(cdoShowToday));
  OvcCalendar1->SetWeekStarts(dtSunday);
  // A double-click on the calendar closes the form as if OK were pressed.
  OvcCalendar1->OnDblClick = [this](TObject* sender) { OvcCalendar1DblClick(sender); };

  btnHelp = new TButton(this);
  btnHelp->SetParent(Panel2);
  btnHelp->SetCaption("Help");
  btnHelp->SetBounds(4, 3, 75, 25);
  btnHelp->SetTabStop(true);

  btnOK = new TButton(this);
  btnOK->SetParent(Panel2);
  btnOK->SetCaption("OK");
  btnOK->SetDefault(true);
  btnOK->SetModalResult(mrOk);
  btnOK->SetTabStop(true);

  btnCancel = new TButton(this);
  btnCancel->SetParent(Panel2);
  btnCancel->SetCaption("Cancel");
  btnCancel->SetCancel(true);
  btnCancel->SetModalResult(mrCancel);
  btnCancel->SetTabStop(true);

  // OK and Cancel keep to the right edge whatever the form's width.
  auto placeButtons = [this](TObject*) {
    // With a client width of 268, Cancel sits at 189 and OK at 110. Each is 75 wide, with a
    // 4-pixel gap between them and 4 pixels to the right edge.
    const Integer w = Panel2->ClientWidth();
    btnCancel->SetBounds(w - 79, 3, 75, 25);
    btnOK->SetBounds(w - 158, 3, 75, 25);
  };
  Panel2->OnResize = placeButtons;
  // Placed once now, because OnResize has not yet run for the current width.
  placeButtons(nullptr);
  // The month comes first: the dialog opens with the arrows moving the day,
  // and Tab goes on to the buttons.
  Panel1->SetTabOrder(0);
  SetActiveControl(OvcCalendar1);
}

void TOvcfrmCalendarDlg::OvcCalendar1DblClick(TObject*) { SetModalResult(mrOk); }

// Once RequireForm has passed, the owner is known to be a form, so the static_cast below holds.
TOvcCalendarDialog::TOvcCalendarDialog(TComponent* owner) : TOvcBaseDialog(RequireForm(owner)) {
  auto* form = static_cast<TForm*>(owner);
  calendar_ = new TOvcCalendar(this);
  calendar_->SetVisible(false);
  calendar_->SetParent(form);
  // Lets Notification clear calendar_ if the calendar is destroyed before the dialog.
  calendar_->FreeNotification(this);
}

TOvcCalendarDialog::~TOvcCalendarDialog() {
  if (calendar_ != nullptr) {
    TOvcCalendar* c = calendar_;
    calendar_ = nullptr;
    // Stops the calendar from notifying this dialog after the dialog is gone.
    c->RemoveFreeNotification(this);
  }
}

void TOvcCalendarDialog::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr && component == calendar_) calendar_ = nullptr;
  TOvcBaseDialog::Notification(component, operation);
}

bool TOvcCalendarDialog::Execute() {
  // The form has no owner; the deleter frees it on every way out of Execute, exceptions included.
  std::unique_ptr<TOvcfrmCalendarDlg, TComponentDeleter> form(new TOvcfrmCalendarDlg(nullptr));
  form->AfterConstruction();
  DoFormPlacement(form.get());
  // Help is shown only when the dialog's options include doShowHelp.
  form->btnHelp->SetVisible((Options() & DlgOption(doShowHelp)) != 0);
  form->btnHelp->OnClick = [this](TObject*) {
    if (OnHelpClick) OnHelpClick(this);
  };
  TOvcCalendar* shown = form->OvcCalendar1;
  if (calendar_ != nullptr) {
    shown->Colors()->Assign(calendar_->Colors());
    shown->SetDateFormat(calendar_->DateFormat());
    shown->SetDayNameWidth(calendar_->DayNameWidth());
    shown->SetFont(calendar_->Font());
    shown->SetHint(calendar_->Hint());
    shown->SetOptions(calendar_->Options());
    shown->SetPopupMenu(calendar_->PopupMenu());
    shown->SetShowHint(calendar_->ShowHint());
    shown->SetWeekStarts(calendar_->WeekStarts());
    // Unchanged: a date the hidden calendar holds is not searched again, and
    // none (zero) makes the shown calendar start at today.
    shown->SetDateDirect(calendar_->Date());
  }
  // form_ is non-null only while ShowModal runs; the catch resets it before the exception goes on.
  form_ = form.get();
  TModalResult result = mrNone;
  try {
    result = form->ShowModal();
  } catch (...) {
    form_ = nullptr;
    throw;
  }
  form_ = nullptr;
  const bool ok = result == mrOk;
  // Only OK writes back. SetDateDirect copies the shown date without running the enabled-date
  // search again.
  if (ok && calendar_ != nullptr) calendar_->SetDateDirect(shown->Date());
  return ok;
}
