// The journal recovery dialog: one modal form per journal found at start-up,
// telling what was found and asking Commit or Rollback for a complete
// journal. The application installs ffShowJournalDialog as the engine's
// OnJournalDialog; without it the engine decides headless.
#pragma once

#include "db/server/ffsrjour.h"
#include "platform/gui/buttons.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TJournalForm : public TForm {
 public:
  explicit TJournalForm(TComponent* owner);

  // Fills the labels and buttons for `c`: texts and colour of its kind, the
  // exception text for kinds 2 and 3, Rollback only for a complete journal.
  void Setup(const TffJournalCase& c);
  // Prints the form's image on the printer.
  void PrintBtnClick(TObject* sender);

  TPanel* LeftPanel;
  TBevel* Bevel1;
  TLabel* CompletenessLabel;
  TLabel* ActionLabel;
  TLabel* ExceptionLabel;
  TLabel* FilenameLabel;
  TLabel* PathLabel;
  TLabel* AliasLabel;
  TPanel* RightPanel;
  TButton* OKBtn;
  TButton* RollbackBtn;
  TButton* PrintBtn;
};

// Shows the dialog for `c` modally; true for Commit or OK.
bool ffShowJournalDialog(const TffJournalCase& c);
