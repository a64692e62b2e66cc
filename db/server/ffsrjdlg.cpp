/*
 * Builds the journal recovery dialog in code: the constructor lays out a left panel with a bevel
 * and six word-wrapped labels, and a right panel with OK, Rollback and Print buttons. Setup fills
 * these from one journal case, then reflows the labels top to bottom, so wrapped texts push the
 * later labels down and grow the bevel and the form. ffShowJournalDialog creates a form it owns,
 * runs Setup and shows it modally, in that order.
 */
#include "db/server/ffsrjdlg.h"

#include <algorithm>
#include <memory>

#include "platform/gui/printers.h"

namespace {

constexpr TColor kGreen = 32768;
constexpr TColor kRed = 255;

TLabel* NewLabel(TJournalForm* form, TWinControl* parent, Integer top, bool large) {
  auto* l = new TLabel(form);
  l->SetParent(parent);
  // Every label starts 16 pixels in and is 395 wide; large ones are 24 high, the others 16.
  l->SetBounds(16, top, 395, large ? 24 : 16);
  l->SetAutoSize(false);
  // A text longer than a line takes more lines (Setup makes room for
  // them), never runs past the label's ends.
  l->SetWordWrap(true);
  if (large) {
    l->SetAlignment(taCenter);
    l->Font()->SetHeight(-19);
    l->Font()->SetStyle(fsBold);
  }
  return l;
}

// The height `l` needs for its caption wrapped to its width, as the label
// measures what it paints.
Integer WrappedHeight(TLabel* l) {
  const RECT placed = l->BoundsRect();
  // With auto-size on, the wrapped label takes the height its text needs at its current width; the
  // saved rect is put back afterwards, so only the measured height is kept.
  l->SetAutoSize(true);
  const Integer need = l->Height();
  l->SetAutoSize(false);
  l->SetBoundsRect(placed);
  return need;
}

}  // namespace

TJournalForm::TJournalForm(TComponent* owner) : TForm(owner) {
  SetCaption("FF Journal Recovery");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetClientWidth(536);
  SetClientHeight(193);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  LeftPanel = new TPanel(this);
  LeftPanel->SetParent(this);
  LeftPanel->SetAlign(alLeft);
  LeftPanel->SetWidth(427);
  LeftPanel->SetBevelOuter(bvNone);

  Bevel1 = new TBevel(this);
  Bevel1->SetParent(LeftPanel);
  Bevel1->SetBounds(8, 8, 411, 177);

  CompletenessLabel = NewLabel(this, LeftPanel, 18, true);
  ActionLabel = NewLabel(this, LeftPanel, 46, true);
  ExceptionLabel = NewLabel(this, LeftPanel, 78, false);
  // Two lines high, and hidden until Setup decides by kind.
  ExceptionLabel->SetHeight(32);
  ExceptionLabel->SetVisible(false);
  FilenameLabel = NewLabel(this, LeftPanel, 114, false);
  PathLabel = NewLabel(this, LeftPanel, 134, false);
  AliasLabel = NewLabel(this, LeftPanel, 154, false);

  RightPanel = new TPanel(this);
  RightPanel->SetParent(this);
  RightPanel->SetAlign(alClient);
  RightPanel->SetBevelOuter(bvNone);

  OKBtn = new TButton(this);
  OKBtn->SetParent(RightPanel);
  OKBtn->SetBounds(16, 16, 75, 25);
  OKBtn->SetCaption("OK");
  OKBtn->SetDefault(true);
  OKBtn->SetModalResult(mrOk);

  RollbackBtn = new TButton(this);
  RollbackBtn->SetParent(RightPanel);
  RollbackBtn->SetBounds(16, 48, 75, 25);
  RollbackBtn->SetCaption("&Rollback");
  // Rollback returns mrCancel, so it makes ffShowJournalDialog answer false.
  RollbackBtn->SetCancel(true);
  RollbackBtn->SetModalResult(mrCancel);

  PrintBtn = new TButton(this);
  PrintBtn->SetParent(RightPanel);
  PrintBtn->SetBounds(16, 152, 75, 25);
  PrintBtn->SetCaption("&Print");
  PrintBtn->OnClick = [this](TObject* sender) { PrintBtnClick(sender); };
}

void TJournalForm::Setup(const TffJournalCase& c) {
  CompletenessLabel->SetCaption(ffJournalCompletenessText(c.kind));
  ActionLabel->SetCaption(ffJournalActionText(c.kind));
  const TColor colour = c.kind == jkComplete ? kGreen : kRed;
  CompletenessLabel->Font()->SetColor(colour);
  ActionLabel->Font()->SetColor(colour);
  ExceptionLabel->SetCaption(c.exceptionText);
  // Shown for kinds 2, 3 and 4 only.
  ExceptionLabel->SetVisible(c.kind == jkReplayFailed || c.kind == jkUnprocessable || c.kind == jkUnrecovered);
  FilenameLabel->SetCaption("File: " + c.fileName);
  PathLabel->SetCaption("Path: " + c.path);
  AliasLabel->SetCaption("Alias: " + c.alias);
  OKBtn->SetCaption(c.kind == jkComplete ? "&Commit" : "&OK");
  RollbackBtn->SetVisible(c.kind == jkComplete);
  // The two large lines span the bevel whatever their text.
  for (TLabel* l : {CompletenessLabel, ActionLabel}) l->SetBounds(Bevel1->Left(), l->Top(), Bevel1->Width(), l->Height());
  // Each text takes the lines it needs, the ones below moving down and the
  // bevel and form growing with them; texts that fit keep the form's size.
  Integer top = 18;
  // With texts that fit: 18+24+4=46, +24+8=78, +32+4=114, +16+4=134, +16+4=154, +16=170; the bevel
  // then gets 170+15-8=177 high and the form 8+177+8=193, the constructor's sizes.
  auto fit = [&](TLabel* l, Integer least, Integer gap) {
    l->SetBounds(l->Left(), top, l->Width(), std::max(least, WrappedHeight(l)));
    top += l->Height() + gap;
  };
  fit(CompletenessLabel, 24, 4);
  fit(ActionLabel, 24, 8);
  fit(ExceptionLabel, 32, 4);  // its room kept when it is hidden
  fit(FilenameLabel, 16, 4);
  fit(PathLabel, 16, 4);
  fit(AliasLabel, 16, 0);
  Bevel1->SetHeight(top + 15 - Bevel1->Top());
  // The form never gets smaller than the constructor's 193.
  SetClientHeight(std::max<Integer>(193, Bevel1->Top() + Bevel1->Height() + 8));
}

void TJournalForm::PrintBtnClick(TObject*) {
  TPrinter& p = Printer();
  p.SetTitle(Caption());
  p.BeginDoc();
  try {
    PaintTo(p.Canvas(), 0, 0);
  } catch (...) {
    // The print job is ended on failure too, then the exception goes on.
    p.EndDoc();
    throw;
  }
  p.EndDoc();
}

bool ffShowJournalDialog(const TffJournalCase& c) {
  // With no owner, the deleter frees the form on every exit, exceptions included.
  std::unique_ptr<TJournalForm, TComponentDeleter> form(new TJournalForm(nullptr));
  form->AfterConstruction();
  form->Setup(c);
  // Rollback's mrCancel, or any other close result, gives false.
  return form->ShowModal() == mrOk;
}
