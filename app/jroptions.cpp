/*
 * Builds the options dialog entirely in code, fills its controls from section kMain of the
 * settings file, and on closing writes them back and hands them to OnApply. The constructor
 * creates every control, wires each handler through a lambda that captures the form, and calls
 * FormCreate last so the reads find their controls. OK and the close box both reach FormClose
 * through OnClose. Escape sets cancelled_ first, which makes FormClose return before touching the
 * file or OnApply. The three buttons only change controls or open other dialogs, so nothing is
 * stored until the form closes.
 */
#include "app/jroptions.h"

#include <memory>

#include "app/jrchangepassdlg.h"
#include "app/jrhelp.h"
#include "app/jrsettings.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace {

// Creates a control owned by `parent` and shown inside it, so the parent frees it. The four
// numbers are its position and size in pixels.
template <class T>
T* Place(TWinControl* parent, int left, int top, int width, int height) {
  T* c = new T(parent);
  c->SetParent(parent);
  c->SetBounds(left, top, width, height);
  return c;
}

// Every label gets the same 120 by 13 box; only its text and position differ.
TLabel* MakeLabel(TWinControl* parent, const char* text, int left, int top) {
  auto* l = Place<TLabel>(parent, left, top, 120, 13);
  l->SetCaption(text);
  return l;
}

// A one-line string field, 21 pixels high. `picture` is its picture mask and `maxLength` its
// length limit: the web site and name take 40 characters, the sound path 100.
TOvcSimpleField* TextField(TWinControl* parent, char picture, int maxLength, int left, int top,
                           int width) {
  auto* f = Place<TOvcSimpleField>(parent, left, top, width, 21);
  f->SetDataType(sftString);
  f->SetPictureMask(picture);
  f->SetMaxLength(maxLength);
  f->SetTabStop(true);
  return f;
}

}  // namespace

// Adding the trailing delimiter here lets later paths such as programFolder_ + "Alienshp.wav" be
// built by plain concatenation. `ini` is held by reference, so the settings file must outlive the
// form.
TfmOptions::TfmOptions(TComponent* owner, TIniFile& ini, std::string programFolder,
                       std::string clockFaceFolder, jr::TJournalPassword* password)
    : TForm(owner),
      ini_(ini),
      programFolder_(IncludeTrailingPathDelimiter(programFolder)),
      clockFaceFolder_(std::move(clockFaceFolder)),
      password_(password) {
  SetName("fmOptions");
  SetCaption("Options");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetHelpContext(22);
  // Keeps the current left and top and only sets the size; poScreenCenter places the form when it
  // is shown.
  SetBounds(Left(), Top(), 430, 390);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(1900);

  // Tab order is creation order: web site, the change button, name,
  // colours, the defaults button, clock face, sound file and its button,
  // check boxes, OK, Help. Each button has a letter of its own.
  Label1 = MakeLabel(this, "Favorite WebSite", 12, 14);
  osmpWebsite = TextField(this, 'L', 40, 130, 10, 280);
  osmpWebsite->SetHint("Enter your favorite web site; it is shown on the main window");
  Label2 = MakeLabel(this, "Change Password", 12, 44);
  SpeedButton1 = Place<TButton>(this, 130, 38, 120, 25);
  SpeedButton1->SetCaption("&Change...");
  SpeedButton1->SetHint("Click to Change Password");
  // The handlers capture `this`, so they act on this form's controls.
  SpeedButton1->OnClick = [this](TObject*) { SpeedButton1Click(); };
  Label3 = MakeLabel(this, "My Name Is", 12, 76);
  osmpName = TextField(this, 'X', 40, 130, 72, 280);
  osmpName->SetHint("Enter your name");
  Label4 = MakeLabel(this, "Clock Color", 12, 106);
  oColorClock = Place<TOvcColorComboBox>(this, 130, 102, 150, 22);
  oColorClock->SetHint("Select Clock Color from List");
  Label5 = MakeLabel(this, "Panel Color", 12, 136);
  ocolorPanel = Place<TOvcColorComboBox>(this, 130, 132, 150, 22);
  ocolorPanel->SetHint("Select Main Panel Color from List");
  Label6 = MakeLabel(this, "Text Color", 12, 166);
  oColorText = Place<TOvcColorComboBox>(this, 130, 162, 150, 22);
  oColorText->SetHint("Select Text Color from List");
  Label7 = MakeLabel(this, "Restore Default Colors", 12, 196);
  SpeedButton2 = Place<TButton>(this, 150, 190, 130, 25);
  SpeedButton2->SetCaption("&Defaults");
  SpeedButton2->OnClick = [this](TObject*) { SpeedButton2Click(); };
  Label8 = MakeLabel(this, "Clock Face", 12, 226);
  cbFile = Place<TOvcFileComboBox>(this, 130, 222, 150, 22);
  cbFile->SetFileMask("*.bmp");
  Label9 = MakeLabel(this, "Sound File", 12, 256);
  osmpSound = TextField(this, 'X', 100, 130, 252, 280);
  SpeedButton3 = Place<TButton>(this, 130, 280, 130, 25);
  SpeedButton3->SetCaption("&Select Wave File");
  SpeedButton3->SetHint("Allows you to visually Select Path");
  SpeedButton3->SetHelpContext(44);
  SpeedButton3->OnClick = [this](TObject*) { SpeedButton3Click(); };
  cboxSound = Place<TCheckBox>(this, 12, 314, 120, 17);
  cboxSound->SetCaption("Enable Sound");
  cboxSound->SetChecked(true);
  cboxSound->SetHint("Check to Enable Sound");
  cboxClock = Place<TCheckBox>(this, 140, 314, 120, 17);
  cboxClock->SetCaption("Show Clock");
  cboxClock->SetChecked(true);
  cboxClock->SetHint("Check to Show Clock");
  btnOK = Place<TButton>(this, 250, 336, 75, 25);
  btnOK->SetCaption("&OK");
  btnOK->SetHint("Closes Options");
  // OK only closes. The values are read and stored by FormClose through OnClose, exactly as for
  // the close box, because cancelled_ is still false.
  btnOK->OnClick = [this](TObject*) { Close(); };
  BitBtn1 = Place<TButton>(this, 335, 336, 75, 25);
  BitBtn1->SetCaption("&Help");
  BitBtn1->SetHint("Enables Help for Options");
  // Opens topic 22, the same number as the form's own help context.
  BitBtn1->OnClick = [](TObject*) { jr::ShowHelpTopic(22); };

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetDefaultExt("wav");
  OpenDialog1->SetFilter("Wave File|*.wav");

  // Enter moves on like Tab in the fields, pickers and check boxes.
  auto enter = [](TObject* sender, char& key) { jr::EnterMovesFocus(sender, key); };
  // One shared handler for the three fields, two check boxes and three colour pickers; no button
  // is in the list.
  for (TWinControl* c : std::initializer_list<TWinControl*>{osmpWebsite, osmpName, osmpSound,
                                                            cboxSound, cboxClock, oColorClock,
                                                            ocolorPanel, oColorText})
    c->OnKeyPress = enter;

  // FormCreate runs last because it writes into controls that exist only after the lines above.
  OnClose = [this](TObject*, TCloseAction&) { FormClose(); };
  FormCreate();
}

// Each read falls back to a default when its key is missing. When "Soundfile" is absent, the field
// gets the program folder's Alienshp.wav if that file exists, and otherwise stays empty.
void TfmOptions::FormCreate() {
  using namespace jr;
  cboxSound->SetChecked(ini_.ReadBool(kMain, "Sound", true));
  const std::string wav = programFolder_ + "Alienshp.wav";
  osmpSound->SetValueString(ini_.ReadString(kMain, "Soundfile", FileExists(wav) ? wav : ""));
  cboxClock->SetChecked(ini_.ReadBool(kMain, "Clock", true));
  // Colours are stored as list positions, not colour values, and go back into the pickers as item
  // indexes.
  oColorClock->SetItemIndex(ini_.ReadInteger(kMain, "ClockColor", kDefaultClockColor));
  ocolorPanel->SetItemIndex(ini_.ReadInteger(kMain, "PanelColor", kDefaultPanelColor));
  oColorText->SetItemIndex(ini_.ReadInteger(kMain, "TextColor", kDefaultTextColor));
  osmpName->SetValueString(ini_.ReadString(kMain, "Name", kDefaultName));
  osmpWebsite->SetValueString(ini_.ReadString(kMain, "Web", kDefaultWeb));
  // The clock-face picker only gets the folder it lists; no stored choice is selected in it.
  cbFile->SetDirectory(clockFaceFolder_);
}

// Catches Escape only when no Shift, Ctrl or Alt is held. Every other key and message goes to
// TForm::WndProc unchanged.
void TfmOptions::WndProc(TMessage& m) {
  // Escape (no control took it: a dropped list closes first) leaves
  // everything as it was; only OK and the close box keep what was typed.
  if (m.Msg == CM_DIALOGKEY && m.WParam == VK_ESCAPE &&
      (KeyDataToShiftState(m.LParam) & (ssShift | ssCtrl | ssAlt)) == 0) {
    // Set before the modal result closes the form, because FormClose reads it during that close.
    cancelled_ = true;
    SetModalResult(mrCancel);
    // Marks the key as handled; the return skips the base class, so Escape is not processed twice.
    m.Result = 1;
    return;
  }
  TForm::WndProc(m);
}

// Reads the controls, writes the settings file, and calls OnApply last. The main window is told
// only after the file already holds the same values.
void TfmOptions::FormClose() {
  using namespace jr;
  if (cancelled_) return;
  // Trimmed once, then used both for the link and for the stored "Web" key.
  const std::string web = Trim(osmpWebsite->GetValueString());
  TOptionsApplied a;
  a.ShowClock = cboxClock->Checked();
  a.LinkAddress = LinkAddress(web);
  a.Sound = cboxSound->Checked();
  a.PanelColor = ColorFromIndex(ocolorPanel->ItemIndex());
  a.ClockColor = ColorFromIndex(oColorClock->ItemIndex());
  // Only the text colour passes an extra argument, clWhite, which is also TOptionsApplied's
  // default for TextColor.
  a.TextColor = ColorFromIndex(oColorText->ItemIndex(), clWhite);
  const std::string face = cbFile->Text();
  // An empty picker leaves ClockFaceFile as "" and keeps whatever "ClockFile" the settings file
  // already holds.
  if (!face.empty()) {
    a.ClockFaceFile = programFolder_ + "ClockFace/" + face;
    ini_.WriteString(kMain, "ClockFile", a.ClockFaceFile);
  }
  ini_.WriteBool(kMain, "Sound", cboxSound->Checked());
  ini_.WriteBool(kMain, "Clock", cboxClock->Checked());
  ini_.WriteInteger(kMain, "ClockColor", oColorClock->ItemIndex());
  ini_.WriteInteger(kMain, "PanelColor", ocolorPanel->ItemIndex());
  ini_.WriteInteger(kMain, "TextColor", oColorText->ItemIndex());
  ini_.WriteString(kMain, "Web", web);
  ini_.WriteString(kMain, "Name", Trim(osmpName->GetValueString()));
  ini_.WriteString(kMain, "Soundfile", Trim(osmpSound->GetValueString()));
  // OnApply is optional; with none set, the values are still written.
  if (OnApply) OnApply(a);
}

// Does nothing without a password. The dialog is owned by Application, but the unique_ptr frees it
// when the method returns, so it never outlives this click.
void TfmOptions::SpeedButton1Click() {
  if (!password_) return;
  std::unique_ptr<TfmChangePassworddlg, TComponentDeleter> dlg(new TfmChangePassworddlg(Application));
  dlg->ChangePassword(*password_);
}

// Only resets the three pickers. The file changes when the form closes, and not at all after
// Escape.
void TfmOptions::SpeedButton2Click() {
  oColorClock->SetItemIndex(jr::kDefaultClockColor);
  ocolorPanel->SetItemIndex(jr::kDefaultPanelColor);
  oColorText->SetItemIndex(jr::kDefaultTextColor);
}

void TfmOptions::SpeedButton3Click() {
  // Starts in the program folder every time; a cancelled choice leaves the field as it was.
  OpenDialog1->SetInitialDir(programFolder_);
  if (OpenDialog1->Execute()) osmpSound->SetValueString(OpenDialog1->FileName());
}
