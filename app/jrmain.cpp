#include "app/jrmain.h"

#include <algorithm>

#include "app/jrabout.h"
#include "app/jrbackup.h"
#include "app/jrdlgpassword.h"
#include "app/jreditor.h"
#include "app/jreditormemo.h"
#include "app/jrfoldermodes.h"
#include "app/jrhelp.h"
#include "app/jropenloss.h"
#include "app/jroptions.h"
#include "app/jrpacktables.h"
#include "app/jrrestore.h"
#include "app/jrshipped.h"
#include "app/jrtablearchive.h"
#include "controls/ovcbase.h"
#include "controls/ovccaldg.h"
#include "controls/ovccal.h"
#include "controls/ovcclock.h"
#include "controls/ovcurl.h"
#include "framework/krntappmanager.h"
#include "framework/stdate.h"
#include "framework/stdatest.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/sound.h"
#include "platform/rtl/files.h"
#include "transitions/formcont.h"
#include "transitions/teblend.h"

namespace {

TButton* BandButton(TfmMain* form, TWinControl* band, int top, const char* caption, const char* hint,
                    std::function<void()> click) {
  auto* b = new TButton(form);
  b->SetParent(band);
  // As wide as the band leaves room for: "Open Quorvel" stays clear of the
  // button's bevel and focus frame.
  b->SetBounds(4, top, 80, 25);
  b->SetCaption(caption);
  // The window's type is drawn wider here than the band was laid out for;
  // the Arial look-alike keeps "Open Quorvel" inside its button.
  b->Font()->SetName("Arial");
  b->SetHint(hint);
  b->SetHelpContext(5);
  b->OnClick = [click = std::move(click)](TObject*) { click(); };
  return b;
}

TMenuItem* MenuItem(TComponent* owner, TMenuItem* parent, const char* caption,
                    std::function<void()> click = {}) {
  auto* m = new TMenuItem(owner);
  m->SetCaption(caption);
  if (click) m->OnClick = [click = std::move(click)](TObject*) { click(); };
  parent->Add(m);
  return m;
}

}  // namespace

TfmMain::TfmMain(TComponent* owner, std::string programFolder, TJournalDataFactory makeData)
    : TForm(owner),
      programFolder_(IncludeTrailingPathDelimiter(programFolder)),
      makeData_(std::move(makeData)) {
  SetName("fmMain");
  SetCaption("Quorvel");
  SetPosition(poScreenCenter);
  SetBounds(Left(), Top(), 720, 499);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);
  Say = [](const std::string& t) { ShowMessage(t); };
  Ask = [](const std::string& t) { return MessageDlg(t, mtConfirmation, {mbYes, mbNo}, 0) == mrYes; };
  TellOpenLoss = [](const std::string& t) { MessageBox(t, jr::kOpenLossCaption, MB_OK | MB_ICONWARNING); };
  AskGoOnWithoutSaves = [](const std::string& t) {
    return MessageBox(t, jr::kOpenLossCaption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  };
  TellNoPermissions = [](const std::string& t) {
    MessageBox(t, jr::kNoPermissionsCaption, MB_OK | MB_ICONWARNING);
  };
  PickDate = [this](TDateTime& date) {
    if (!calenderdlg->Execute()) return false;
    date = calenderdlg->Calendar()->Date();
    return true;
  };
  BuildControls();
  BuildMenu();
  // The manager carries the title and date formats; it also turns a
  // termination request into this window's normal close, so the open page
  // is saved.
  KRNAppManager1 = new TKRNAppManager(this);
  KRNAppManager1->SetApplicationTitle("Quorvel");
  KRNAppManager1->SetShowHint(true);
  KRNAppManager1->SetSysShortDateFormat("M/d/yyyy");
  KRNAppManager1->SetSysLongDateFormat("dddd, MMMM dd, yyyy");
  KRNAppManager1->OnSessionEnd = [this](TObject*) { Close(); };
  TIcon icon;
  if (jr::LoadJournalIcon(icon)) {
    KRNAppManager1->SetIcon(&icon);
    SetIcon(&icon);
  }
  KRNAppManager1->Loaded();
  OnClose = [this](TObject*, TCloseAction&) { FormClose(); };
  OnShow = [this](TObject*) { FormShow(); };
  // Heard before any control, the page's Tab among them: the keys between
  // the page and its toolbar.
  OnShortCut = [this](Word key, TShiftState shift, bool& handled) {
    if (editor_) handled = editor_->ToolbarKey(key, shift);
  };
}

TfmMain::TfmMain(TComponent* owner) : TfmMain(owner, jr::ProgramFolderPath(), DefaultDataFactory()) {
  // A second start on this folder (the program started again, or a file
  // opened from the desktop) brings the running window forward and ends,
  // before it reads anything of the folder. Should the running copy not
  // answer, the folder lock in FormCreate still keeps this one out.
  TKRNInstance* limit = KRNAppManager1->Instances();
  limit->SetMax(1);
  limit->SetAction(aRestoreAndExit);
  limit->SetScope(jr::CanonicalFolder(programFolder_));
  limit->Check();
  OnCreate = [this](TObject*) { FormCreate(); };
}

TJournalDataFactory& TfmMain::DefaultDataFactory() {
  static TJournalDataFactory factory;
  return factory;
}

TfmMain::~TfmMain() {
  // A close that never ran (the window destroyed directly) still saves.
  if (!closed_) {
    try {
      FormClose();
    } catch (...) {
    }
  }
}

void TfmMain::BuildControls() {
  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(1900);

  pnlDate = new TPanel(this);
  pnlDate->SetParent(this);
  pnlDate->SetAlign(alTop);
  pnlDate->SetHeight(105);
  pnlDate->SetColor(clBlue);
  pnlDate->SetCaption("Today is ");
  pnlDate->SetAlignment(taLeftJustify);
  pnlDate->Font()->SetStyle(fsBold);
  pnlDate->Font()->SetColor(clWhite);
  pnlDate->Font()->SetHeight(-16);
  pnlDate->SetHint("Displays Current Date");
  // Keeps the date off the panel's edge.
  pnlDate->SetBorderWidth(10);

  OvcClock1 = new TOvcClock(this);
  OvcClock1->SetParent(pnlDate);
  OvcClock1->SetBounds(600, 2, 100, 100);
  // The clock keeps its distance from the window's right edge as the window
  // is sized.
  pnlDate->OnResize = [this, right = 720 - 600](TObject*) {
    OvcClock1->SetLeft(std::max(0, pnlDate->Width() - right));
  };
  OvcClock1->SetColor(clBlue);
  OvcClock1->SetHint("Current Time");
  OvcClock1->HandOptions()->SetHourHandColor(clBlack);
  OvcClock1->HandOptions()->SetHourHandLength(60);
  OvcClock1->HandOptions()->SetHourHandWidth(4);
  // The face the window comes with; the settings' face file replaces it
  // when it loads.
  {
    TBitmap face;
    if (jr::LoadBuiltInClockFace(face)) OvcClock1->SetClockFace(&face);
  }

  Label1 = new TLabel(this);
  Label1->SetParent(pnlDate);
  // Below the date's line, which is centred in the panel; the label takes
  // the width of its text, so it is placed before the text is given.
  Label1->SetBounds(300, 62, 150, 16);
  Label1->SetAutoSize(true);
  Label1->SetCaption("My Favorite WebSite");
  // Its own type, the link's size: the panel's 16-pixel date type would not
  // fit above the link.
  Label1->Font()->SetHeight(-13);
  Label1->Font()->SetStyle(fsBold);
  OvcURL1 = new TOvcURL(this);
  OvcURL1->SetParent(pnlDate);
  OvcURL1->SetBounds(300, 80, 280, 16);
  OvcURL1->Font()->SetColor(clWhite);
  OvcURL1->Font()->SetStyle(fsUnderline);
  OvcURL1->Font()->SetHeight(-13);
  OvcURL1->SetHint("Click to go to your favorite website");

  pnlButtons = new TPanel(this);
  pnlButtons->SetParent(this);
  pnlButtons->SetAlign(alRight);
  pnlButtons->SetWidth(88);
  pnlButtons->SetColor(clBlue);
  btnOpen = BandButton(this, pnlButtons, 8, "&Open Quorvel", "Opens Your Quorvel", [this] { btnOpenClick(); });
  btnHide = BandButton(this, pnlButtons, 40, "&Hide ", "Click to Hide Your Current Page", [this] { btnHideClick(); });
  btnShow = BandButton(this, pnlButtons, 72, "&Show", "Click to Show Your Current Page", [this] { btnShowClick(); });
  btnShow->SetEnabled(false);
  btnPrior = BandButton(this, pnlButtons, 104, "&Prior", "Click to Select a Prior Page Date", [this] { btnPriorClick(); });
  btnNext = BandButton(this, pnlButtons, 136, "&Next", "Click to Select the Next Page Date", [this] { btnNextClick(); });
  btnSelect = BandButton(this, pnlButtons, 168, "&Select Day", "Click to Select a Page Date", [this] { btnSelectClick(); });
  btnHelp = BandButton(this, pnlButtons, 200, "&Help", "Help for Your Quorvel", [] { jr::ShowHelpTopic(0); });
  btnExit = BandButton(this, pnlButtons, 232, "&Exit", "Exit Your Quorvel", [this] { btnExitClick(); });

  fmContainer = new TFormContainer(this);
  fmContainer->SetParent(this);
  fmContainer->SetAlign(alClient);

  calenderdlg = new TOvcCalendarDialog(this);
  calenderdlg->SetCaption("Select Page Date");
  PrintDialog1 = new TPrintDialog(this);
}

void TfmMain::BuildMenu() {
  MainMenu1 = new TMainMenu(this);
  TMenuItem* file = MenuItem(this, MainMenu1->Items(), "&File");
  OpenQuorvel2 = MenuItem(this, file, "&Open Quorvel", [this] { btnOpenClick(); });
  Exit1 = MenuItem(this, file, "&Exit", [this] { Close(); });
  TMenuItem* actions = MenuItem(this, MainMenu1->Items(), "&Actions");
  HideQuorvel1 = MenuItem(this, actions, "&Hide Quorvel", [this] { btnHideClick(); });
  ShowQuorvel1 = MenuItem(this, actions, "&Show Quorvel", [this] { btnShowClick(); });
  TMenuItem* reports = MenuItem(this, MainMenu1->Items(), "&Reports");
  PrintCurrentPage1 = MenuItem(this, reports, "&Print Current Page", [this] { PrintCurrentPage1Click(); });
  TMenuItem* options = MenuItem(this, MainMenu1->Items(), "&Options");
  ProgramOptions1 = MenuItem(this, options, "&Program Options", [this] { ProgramOptions1Click(); });
  TMenuItem* tools = MenuItem(this, MainMenu1->Items(), "&Tools");
  Backup1 = MenuItem(this, tools, "&Backup", [this] { Backup1Click(); });
  Restore1 = MenuItem(this, tools, "&Restore", [this] { Restore1Click(); });
  PackTables1 = MenuItem(this, tools, "&Pack Tables", [this] { PackTables1Click(); });
  About1 = MenuItem(this, MainMenu1->Items(), "&About", [this] { About1Click(); });
  // As the form's menu, not only a bar on it: the form's key handling then
  // passes Alt+letter, F10 and the items' short-cuts on to it.
  SetMenu(MainMenu1);
}

void TfmMain::ApplyColors(TColor panel, TColor clock, TColor text) {
  OvcClock1->SetColor(clock);
  pnlDate->SetColor(panel);
  pnlButtons->SetColor(panel);
  pnlDate->Font()->SetColor(text);
  OvcURL1->Font()->SetColor(text);
  Label1->Font()->SetColor(text);
}

void TfmMain::LoadClockFace(const std::string& file) {
  // A face that is missing or will not load leaves the face the clock has.
  if (!FileExists(file)) return;
  try {
    TBitmap face;
    face.LoadFromFile(file);
    OvcClock1->SetClockFace(&face);
  } catch (const Exception&) {
  }
}

void TfmMain::FormCreate() {
  jr::PrepareProgramFolder(programFolder_);
  // Before any file of the folder is read or written: a journal running on
  // it keeps its own cache of the tables and is writing their journals,
  // which a second engine would take for a crash's and replay.
  folderLock_ = std::make_unique<jr::TJournalFolderLock>(programFolder_);
  programHold_ = std::make_unique<TffFolderHold>(programFolder_);
  dataHold_ = std::make_unique<TffFolderHold>(jr::DataFolder(programFolder_));
  try {
    jr::InstallShippedFiles(programFolder_);
  } catch (const Exception&) {
    // Help, faces and sound are extras: a folder that takes no new files
    // still holds a usable journal.
  }
  jr::InstallHelp(programFolder_ + jr::kHelpPage);
  // A restore cut short between its two table moves is finished (or
  // dropped) before the tables are opened; half of one is never opened.
  if (!jr::TTableArchiver::FinishSwap(programFolder_, {std::string(jr::kPasswordTable),
                                                       std::string(jr::kJournalTable)}))
    throw Exception("An interrupted restore could not be finished: the tables in \"" +
                    jr::DataFolder(programFolder_) + "\" cannot be replaced");
  jr::TTableArchiver::ClearInterruptedWork(programFolder_);
  ini_ = std::make_unique<TIniFile>(programFolder_ + "jrconfig.ini");
  const jr::TMainSettings s = jr::ReadMainSettings(*ini_, programFolder_);
  sound_ = s.Sound;
  blendMs_ = s.BlendMilliseconds;
  soundFile_ = s.SoundFile;
  OvcClock1->SetVisible(s.Clock);
  OvcURL1->SetURL(jr::LinkAddress(s.Web));
  OvcURL1->SetCaption(s.Web);
  ApplyColors(jr::ColorFromIndex(s.PanelColor), jr::ColorFromIndex(s.ClockColor),
              jr::ColorFromIndex(s.TextColor, clWhite));
  userName_ = s.Name;
  jr::WriteStartupPaths(*ini_, programFolder_);
  LoadClockFace(s.ClockFile);
  UpdateButtons(false);
  pnlDate->SetCaption("Today is " +
                      FormatDayNumber("www, nnn dd, yyyy", StDate::CurrentDayNumber(), false));
  HoldMinimumSize();
  OvcClock1->SetActive(true);
  blend_ = std::make_unique<TBlendTransition>(nullptr);

  data_ = makeData_(programFolder_, s.PageKey);
  if (!AskedGoesOn()) {
    // Nothing was written: the step the person was given brings every save
    // back. FormShow closes the window.
    stopAtShow_ = true;
    return;
  }
  data_->SetTablesActive(true);
  password_ = std::make_unique<jr::TJournalPassword>(data_->Passwords(), s.PasswordKey);

  // Before anything else, the person hears what the open left out.
  const bool step = data_->OpenLossStepBringsBack();
  const std::string loss = data_->TakeOpenLoss();
  if (!password_->IsSet()) {
    // Tables without a password beside saves set aside are not a new
    // journal: those saves may hold the password and every page, and a new
    // password would begin another journal over them. FormShow closes the
    // window.
    const std::vector<std::string> aside = data_->SetAsideFiles();
    if (!aside.empty()) {
      TellOpenLoss(loss + jr::NoNewJournalText(aside, !loss.empty(), loss.empty() ? data_->SetAsidePages() : ""));
      return;
    }
  }
  if (!TellOpenLossGoesOn(loss, step)) {
    // Nothing was written since the open: the step the person was given
    // brings every save back. FormShow closes the window.
    stopAtShow_ = true;
    return;
  }
  // Remembered only once told: a start that stopped above tells it next time.
  const std::string modeless = data_->FolderWithoutPermissions();
  if (const std::string told = jr::UntoldNoPermissionsText(*ini_, modeless); !told.empty()) TellNoPermissions(told);
  jr::RememberNoPermissionsTold(*ini_, modeless);
  if (!password_->IsSet()) {
    std::unique_ptr<TdlgPassword, TComponentDeleter> dlg(new TdlgPassword(Application));
    if (dlg->AskNewPassword()) password_->Set(dlg->Password());
  }
}

void TfmMain::HoldMinimumSize() {
  TBitmap scratch;
  scratch.SetSize(1, 1);
  TCanvas* c = scratch.Canvas();
  // The widest date of any day of a year (every weekday meets every month),
  // so the window still holds it tomorrow.
  c->Font()->Assign(pnlDate->Font());
  const int32_t jan1 = StDate::DayNumberFromDMY(1, 1, 2026, 0);
  Integer date = 0;
  for (int32_t d = jan1; d < jan1 + 7 * 53; ++d)
    date = std::max(date, c->TextWidth("Today is " + FormatDayNumber("www, nnn dd, yyyy", d, false)));
  date += pnlDate->BorderWidth();
  c->Font()->Assign(OvcURL1->Font());
  const Integer link = OvcURL1->Left() + c->TextWidth(OvcURL1->Caption());
  const Integer label = Label1->Left() + Label1->Width();
  // The clock keeps its place from the right edge; left of it the date,
  // the link and its label, with a gap.
  constexpr Integer kGap = 8;
  const Integer clockRoom = pnlDate->Width() - OvcClock1->Left();
  const Integer width = std::max({date, link, label}) + kGap + clockRoom;
  const Integer height = pnlDate->Height() + btnExit->Top() + btnExit->Height() + kGap;
  Constraints()->SetMinWidth(width + Width() - ClientWidth());
  Constraints()->SetMinHeight(height + Height() - ClientHeight());
}

void TfmMain::FormShow() {
  if (!stopAtShow_ && password_ && password_->IsSet()) return;
  // The program ends here. The window is not brought up on the way out: a
  // journal window painted for a moment looks like the start going on.
  SetVisible(false);
  Close();
}

bool TfmMain::TellOpenLossGoesOn(const std::string& loss, bool stepBringsBack) {
  if (loss.empty()) return true;
  if (!stepBringsBack) {
    TellOpenLoss(loss);
    return true;
  }
  return AskGoOnWithoutSaves(loss + jr::GoOnWithoutSavesQuestion());
}

void TfmMain::UpdateButtons(bool pageOpen) {
  btnHide->SetEnabled(pageOpen);
  HideQuorvel1->SetEnabled(pageOpen);
  btnOpen->SetEnabled(editor_ ? !editor_->Visible() : true);
  OpenQuorvel2->SetEnabled(btnOpen->Enabled());
  btnPrior->SetEnabled(pageOpen);
  btnNext->SetEnabled(pageOpen);
  btnSelect->SetEnabled(pageOpen);
  // Show needs an editor to show.
  if (!editor_) btnShow->SetEnabled(false);
  ShowQuorvel1->SetEnabled(btnShow->Enabled());
  PrintCurrentPage1->SetEnabled(pageOpen);
  // A button that had the keyboard and is now disabled (Hide, or the button
  // the window's focus came back to when a tool's dialog closed), or the
  // empty container the page went from, hands it on: keys typed next would
  // reach nothing.
  if (!HandleAllocated() || GetActiveWindow() != Handle()) return;
  TWinControl* focused = FindControl(GetFocus());
  if (focused && focused->CanFocus() && focused->TabStop()) return;
  if (editor_ && editor_->Memo()->CanFocus()) {
    editor_->Memo()->SetFocus();
  } else if (TWinControl* first = FindNextControl(nullptr, true, true, false)) {
    first->SetFocus();
  }
}

bool TfmMain::AskAndCheckPassword() {
  std::unique_ptr<TdlgPassword, TComponentDeleter> dlg(new TdlgPassword(Application));
  if (!dlg->AskPassword()) return false;
  if (password_->Check(dlg->Password())) return true;
  Say("Incorrect password.");
  return false;
}

void TfmMain::LoadPage(bool carryOver) {
  std::string text;
  jr::TPageRecord found;
  if (data_->FindPageByDate(editor_->PageDate, found, text)) {
    page_ = found;
  } else {
    page_ = carryOver ? jr::CarriedPage(editor_->PageDate, editor_->CurrentFormatting())
                      : jr::DefaultPage(editor_->PageDate);
    text.clear();
  }
  editor_->ShowPage(page_, text);
}

void TfmMain::OnStartTransition() {
  if (FileExists(soundFile_)) PlaySound(soundFile_, true);
}

void TfmMain::btnOpenClick() {
  if (editor_) return;
  if (!AskAndCheckPassword()) return;
  editor_ = fmContainer->CreateForm<TfmEditor>();
  editor_->Say = Say;
  editor_->PageDate = StDate::CurrentDayNumber();
  editor_->ShowPageDate();
  // The page is ready before it shows: keys typed while it fades in wait in
  // the queue and reach it, in order, once the blend is over, never a page
  // that is loaded over them afterwards.
  LoadPage(false);
  // The Open button lets the focus go, so the page takes it as it shows.
  btnOpen->SetEnabled(false);
  OpenQuorvel2->SetEnabled(false);
  blend_->SetMilliseconds(blendMs_);
  if (sound_) OnStartTransition();
  // Placement 3: the page fills the container, whatever the window's size.
  fmContainer->ShowForm(editor_, false, 3, nullptr, blendMs_ > 0 ? blend_.get() : nullptr);
  // The caret waits after the page's text; the page now has the size to
  // show it in.
  jr::ScrollToCaret(editor_->RtMemo);
  editor_->Memo()->Invalidate();
  UpdateButtons(true);
}

void TfmMain::SavePageIfAny() {
  if (!editor_) return;
  std::string text = editor_->CapturePage(page_);
  data_->SavePage(page_, text);
}

void TfmMain::MoveDays(int delta) {
  if (!editor_ || !editor_->Memo()->Visible()) return;
  SavePageIfAny();
  editor_->PageDate += delta;
  editor_->ShowPageDate();
  LoadPage(true);
}

void TfmMain::btnSelectClick() {
  if (!editor_ || !editor_->Memo()->Visible()) return;
  TDateTime chosen = 0;
  if (!PickDate(chosen)) return;
  SavePageIfAny();
  editor_->PageDate = StDate::DayNumberFromDateTime(chosen);
  editor_->ShowPageDate();
  LoadPage(true);
}

void TfmMain::btnHideClick() {
  if (!editor_) return;
  editor_->Memo()->SetVisible(false);
  btnShow->SetEnabled(true);
  UpdateButtons(false);
}

void TfmMain::btnShowClick() {
  if (!editor_) return;  // the page went with a tool; nothing to show
  if (!AskAndCheckPassword()) return;
  btnShow->SetEnabled(false);
  UpdateButtons(true);
  editor_->Memo()->SetVisible(true);
  if (editor_->Memo()->CanFocus()) editor_->Memo()->SetFocus();
}

void TfmMain::PrintCurrentPage1Click() {
  if (!editor_ || !editor_->Memo()->Visible()) return;
  if (!PrintDialog1->Execute()) return;
  SavePageIfAny();
  jr::PrintPage(editor_->RtMemo,
                userName_ + " " + FormatDayNumber("www, nnn dd, yyyy", editor_->PageDate, false),
                "Page {p}");
}

void TfmMain::ProgramOptions1Click() {
  std::unique_ptr<TfmOptions, TComponentDeleter> dlg(new TfmOptions(
      Application, *ini_, programFolder_, programFolder_ + "ClockFace/", password_.get()));
  dlg->OnApply = [this](const TOptionsApplied& a) {
    OvcClock1->SetVisible(a.ShowClock);
    OvcURL1->SetURL(a.LinkAddress);
    sound_ = a.Sound;
    ApplyColors(a.PanelColor, a.ClockColor, a.TextColor);
    if (!a.ClockFaceFile.empty()) LoadClockFace(a.ClockFaceFile);
  };
  dlg->ShowModal();
}

bool TfmMain::AskedGoesOn() {
  if (!data_->SavesWaitForAStep()) return true;
  // Asked at every start while they wait, before anything is written: an
  // open that set them aside would let the first page opened supersede
  // their saves.
  if (!AskGoOnWithoutSaves(data_->TakeOpenLoss() + jr::GoOnWithoutSavesQuestion())) return false;
  data_->GoOnWithoutWaitingSaves();
  return true;
}

void TfmMain::TellWhatTheOpenLeftOut() {
  // The tool closed the tables and opened them again: that open may have
  // found journals it could not bring back too.
  if (!AskedGoesOn()) {
    Close();
    return;
  }
  const bool step = data_->OpenLossStepBringsBack();
  if (!TellOpenLossGoesOn(data_->TakeOpenLoss(), step)) Close();
}

void TfmMain::CloseEditor() {
  // The page is saved whenever an editor exists, hidden or not.
  SavePageIfAny();
  fmContainer->DestroyAllForms();
  editor_ = nullptr;
}

void TfmMain::Backup1Click() {
  CloseEditor();
  {
    std::unique_ptr<TfmBackup, TComponentDeleter> dlg(new TfmBackup(
        Application, *ini_, programFolder_, [this](bool on) { data_->SetTablesActive(on); }));
    dlg->Say = Say;
    dlg->Ask = Ask;
    dlg->ShowModal();
  }
  TellWhatTheOpenLeftOut();
  UpdateButtons(false);
}

void TfmMain::Restore1Click() {
  CloseEditor();
  {
    std::unique_ptr<TfmRestore, TComponentDeleter> dlg(new TfmRestore(
        Application, *ini_, programFolder_, [this](bool on) { data_->SetTablesActive(on); }));
    dlg->Say = Say;
    dlg->Ask = Ask;
    dlg->ShowModal();
  }
  TellWhatTheOpenLeftOut();
  UpdateButtons(false);
}

void TfmMain::PackTables1Click() {
  CloseEditor();
  {
    std::unique_ptr<TfmPackTables, TComponentDeleter> dlg(
        new TfmPackTables(Application, programFolder_, *data_));
    dlg->Say = Say;
    dlg->Ask = Ask;
    dlg->ShowModal();
  }
  TellWhatTheOpenLeftOut();
  UpdateButtons(false);
}

void TfmMain::About1Click() {
  if (!about_) about_ = new TfmAbout(Application);
  about_->ShowModal();
}

void TfmMain::FormClose() {
  if (closed_) return;
  // Closed only once the page is saved: a save that fails (a full disk)
  // raises, the window stays with the page, and the next close saves again.
  SavePageIfAny();
  closed_ = true;
  if (editor_) {
    fmContainer->DestroyAllForms();
    editor_ = nullptr;
  }
  if (data_) data_->SetTablesActive(false);
  if (about_) {
    delete about_;
    about_ = nullptr;
  }
  blend_.reset();
}
