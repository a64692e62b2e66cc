// The calendar dialog: a hidden calendar on the owner form carries the
// settings and the date; Execute shows them in a modal form and, when the
// user accepts, hands the chosen date back to the hidden calendar.
#pragma once

#include "controls/ovcbdlg.h"
#include "controls/ovccal.h"
#include "platform/gui/extctrls.h"

// The dialog's form: a calendar over a band with Help, OK and Cancel.
class TOvcfrmCalendarDlg : public TForm {
 public:
  explicit TOvcfrmCalendarDlg(TComponent* owner);
  TPanel* Panel1;
  TOvcCalendar* OvcCalendar1;
  TPanel* Panel2;
  TButton* btnHelp;
  TButton* btnOK;
  TButton* btnCancel;

 private:
  void OvcCalendar1DblClick(TObject* sender);
};

class TOvcCalendarDialog : public TOvcBaseDialog {
 public:
  // Raises EOvcException "Owner must be a TForm or descendant" unless
  // `owner` is a form.
  explicit TOvcCalendarDialog(TComponent* owner);
  ~TOvcCalendarDialog() override;

  // The hidden calendar: the date and the settings the dialog shows.
  TOvcCalendar* Calendar() const { return calendar_; }
  // True when the user accepted a date (now in Calendar()->Date()).
  bool Execute() override;
  // The form while Execute runs; nullptr otherwise.
  TOvcfrmCalendarDlg* Form() const { return form_; }
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TOvcCalendar* calendar_ = nullptr;
  TOvcfrmCalendarDlg* form_ = nullptr;
};
