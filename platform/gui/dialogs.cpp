/*
 * Builds the program's modal dialogs as forms of placed controls: message boxes, an input box, an
 * open/save file chooser, a folder chooser and a print destination picker, all laid out with fixed
 * pixel sizes. Each public entry creates its form, runs it with ShowModal, frees it through a
 * TComponentDeleter guard on every exit, and only then copies the answer out. File and folder
 * names are held as their bytes on disk and converted with Shown and OnDisk only where text is
 * shown or typed; each list keeps a parallel vector of on-disk names, so a chosen row maps back to
 * its exact bytes. The file, folder and print forms give their OK button mrNone, and their Accept
 * method sets mrOk only after it has checked the input.
 */
#include "platform/gui/dialogs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

#include "platform/gui/printers.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/backend.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/message.h"

namespace {

// Pixel sizes shared by the layouts of all the dialogs below.
constexpr Integer kMargin = 12;
constexpr Integer kGap = 8;
constexpr Integer kButtonWidth = 75;
constexpr Integer kButtonHeight = 25;
constexpr Integer kIconSize = 32;
constexpr Integer kMaxTextWidth = 380;

// A control owned by and placed on `parent`.
template <class T>
T* Place(TWinControl* parent, Integer x, Integer y, Integer w, Integer h,
         const std::string& caption = "") {
  // Owned by `parent` as well as placed on it, so the dialog rather than the caller holds the
  // control; the returned pointer is for further setup only.
  T* c = new T(parent);
  c->SetParent(parent);
  c->SetBounds(x, y, w, h);
  // An empty caption leaves the control's default caption untouched.
  if (!caption.empty()) c->SetCaption(caption);
  return c;
}

TButton* PlaceButton(TWinControl* parent, Integer x, Integer y, const std::string& caption,
                     TModalResult result) {
  TButton* b = Place<TButton>(parent, x, y, kButtonWidth, kButtonHeight, caption);
  b->SetModalResult(result);
  return b;
}

// OK and Cancel at the bottom right of a dialog `width` wide, in a row at
// `y`; the dialog ends below them. OK closes with `okResult` (mrNone where it
// first checks what was entered).
std::pair<TButton*, TButton*> PlaceOkCancel(TWinControl* dialog, Integer width, Integer y,
                                            TModalResult okResult) {
  // OK's left edge leaves room for both buttons and the gap: width 300 puts OK at 300-12-150-8 =
  // 130 and Cancel at 300-12-75 = 213, which is 130+75+8.
  TButton* ok = PlaceButton(dialog, width - kMargin - 2 * kButtonWidth - kGap, y, "OK", okResult);
  ok->SetDefault(true);
  ok->SetTabStop(true);
  TButton* cancel = PlaceButton(dialog, width - kMargin - kButtonWidth, y, "Cancel", mrCancel);
  cancel->SetCancel(true);
  cancel->SetTabStop(true);
  // Resizes the dialog so it ends kMargin below this row, so callers place the button row last.
  dialog->SetBounds(0, 0, width, y + kButtonHeight + kMargin);
  return {ok, cancel};
}

// The size `text` takes word-wrapped at `maxWidth` in `font`.
SIZE MeasureText(TFont* font, const std::string& text, Integer maxWidth) {
  // A 1x1 bitmap supplies a device context carrying the font, so DT_CALCRECT can measure the text
  // without drawing on any window.
  TBitmap scratch;
  scratch.SetSize(1, 1);
  scratch.Canvas()->Font()->Assign(font);
  // DT_CALCRECT makes DrawText write the needed bounds into r, wrapping at r's width instead of
  // drawing.
  RECT r{0, 0, maxWidth, 0};
  DrawText(scratch.Canvas()->Handle(), text.c_str(), -1, &r,
           DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  // The height is at least 13 pixels, so an empty text still gives a label of nonzero height.
  return SIZE{r.Width(), std::max<Integer>(r.Height(), 13)};
}

// A label showing `text` as it stands ("&" is no accelerator).
TLabel* PlainLabel(TWinControl* parent, Integer x, Integer y, Integer w, Integer h,
                   const std::string& text, bool wrap) {
  TLabel* l = new TLabel(parent);
  l->SetParent(parent);
  l->SetShowAccelChar(false);
  // AutoSize off keeps the bounds measured by the caller; wrapping is up to the caller.
  l->SetAutoSize(false);
  l->SetWordWrap(wrap);
  l->SetBounds(x, y, w, h);
  l->SetCaption(text);
  return l;
}

// A caption label whose "&" letter focuses `target`.
TLabel* CaptionLabel(TWinControl* parent, Integer x, Integer y, const std::string& text,
                     TWinControl* target) {
  // AutoSize is left as it is, and the "&" letter in the caption stays an accelerator that moves
  // focus to `target`.
  TLabel* l = new TLabel(parent);
  l->SetParent(parent);
  l->SetLeft(x);
  l->SetTop(y);
  l->SetCaption(text);
  l->SetFocusControl(target);
  return l;
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Parts are trimmed and empty ones dropped: " *.txt; ;*.md" gives {"*.txt", "*.md"}. Looping while
// start <= size reaches the piece after the last separator; an empty string gives no parts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string part = Trim(std::string_view(s).substr(start, end - start));
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Case-insensitive order with byte order as tie-break, so "README" and "Readme" still sort in a
// fixed order ("README" first).
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  Integer c = CompareText(a, b);
  return c != 0 ? c < 0 : a < b;
}

// Paths hold the bytes on disk (UTF-8), because they go to the system as
// they stand; only what a dialog shows, and what the user types into it, is
// text in the program's code page.
std::string Shown(const std::string& onDisk) { return Utf8ToAnsi(onDisk); }
std::string OnDisk(const std::string& typed) { return AnsiToUtf8(typed); }

// The PDF file offered before one was given: the job's (else the
// program's) title in the home folder.
std::string DefaultPdfPath(const TPrinter& printer) {
  // Falls back from the job's title to the program's title to "Document". Slashes become dashes
  // because the result is a single file name: "Q1/Q2" gives "Q1-Q2.pdf".
  std::string name = printer.Title();
  if (name.empty() && Application) name = Application->Title();
  if (name.empty()) name = "Document";
  std::replace(name.begin(), name.end(), '/', '-');
  const char* home = std::getenv("HOME");
  // An unset or empty HOME uses the current directory.
  const std::string folder = home && *home ? std::string(home) : GetCurrentDir();
  // The title is program text, so it is converted to disk bytes before it joins the path.
  return IncludeTrailingPathDelimiter(folder) + OnDisk(name) + ".pdf";
}

// A name listed by a dialog: its bytes on disk and the text shown for them.
struct TListedName {
  // The bytes passed to the system for this entry.
  std::string OnDisk;
  // The text put in the list and matched against masks.
  std::string Shown;
};

// The absolute, '/'-separated form of `name` taken relative to `folder`.
std::string FullPath(const std::string& folder, const std::string& name) {
  // A name starting with '/' ignores `folder`; any other name is joined to it, and either result
  // goes through ExpandFileName.
  std::string n = NormalizePathDelims(name);
  if (!n.empty() && n[0] == '/') return ExpandFileName(n);
  return ExpandFileName(IncludeTrailingPathDelimiter(folder) + n);
}

std::string ParentFolder(const std::string& path) {
  // The root is its own parent, so a loop climbing with this stops at "/". "/home/a/" loses its
  // trailing delimiter and gives "/home"; an empty directory part also gives "/".
  if (path == "/" || path.empty()) return "/";
  std::string dir = ExtractFileDir(ExcludeTrailingPathDelimiter(path));
  return dir.empty() ? "/" : dir;
}

// Subfolders (and, when `masks` is given, matching files) of `folder`,
// hidden names left out, sorted ignoring case. Masks are the user's text, so
// they are matched against the names as shown.
void ListFolder(const std::string& folder, std::vector<TListedName>* folders,
                std::vector<TListedName>* files, const std::vector<std::string>* masks) {
  TSearchRec sr;
  Integer rc = FindFirst(IncludeTrailingPathDelimiter(folder) + "*",
                         faDirectory | faReadOnly | faArchive, sr);
  while (rc == 0) {
    // Any name starting with '.' is dropped, which covers ".", ".." and hidden entries.
    if (!sr.Name.empty() && sr.Name[0] != '.') {
      TListedName name{sr.Name, Shown(sr.Name)};
      // Folders are listed without mask filtering; files are listed only when both `files` and
      // `masks` are given.
      if (sr.Attr & faDirectory) {
        if (folders) folders->push_back(std::move(name));
      } else if (files && masks && MatchesAnyMask(name.Shown, *masks)) {
        files->push_back(std::move(name));
      }
    }
    rc = FindNext(sr);
  }
  FindClose(sr);
  // Two disk names can convert to the same shown text; they are ordered by their bytes, so a
  // refill gives the same order each time.
  auto less = [](const TListedName& a, const TListedName& b) {
    if (a.Shown != b.Shown) return LessIgnoringCase(a.Shown, b.Shown);
    return a.OnDisk < b.OnDisk;
  };
  if (folders) std::sort(folders->begin(), folders->end(), less);
  if (files) std::sort(files->begin(), files->end(), less);
}

// BeginUpdate/EndUpdate around the refill let the list redraw once rather than per item.
void FillItems(TStrings* items, const std::vector<TListedName>& names) {
  items->BeginUpdate();
  items->Clear();
  for (const TListedName& n : names) items->Add(n.Shown);
  items->EndUpdate();
}

// Keeps the order of `names`, so row i of a list filled by FillItems and element i here describe
// the same entry.
std::vector<std::string> NamesOnDisk(const std::vector<TListedName>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const TListedName& n : names) out.push_back(n.OnDisk);
  return out;
}

}  // namespace

// ---- message dialogs ----------------------------------------------------------------------

TModalResult ModalResultOf(TMsgDlgBtn button) {
  // mbHelp, and any value not listed, gives mrNone, which does not close the form.
  switch (button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
    case mbAbort: return mrAbort;
    case mbRetry: return mrRetry;
    case mbIgnore: return mrIgnore;
    case mbAll: return mrAll;
    case mbNoToAll: return mrNoToAll;
    case mbYesToAll: return mrYesToAll;
    case mbHelp: return mrNone;
  }
  return mrNone;
}

// The "&" letters make accelerators; "N&o to All" uses "o" because "&No" holds "N", and OK and
// Cancel get none.
std::string ButtonCaption(TMsgDlgBtn button) {
  switch (button) {
    case mbYes: return "&Yes";
    case mbNo: return "&No";
    case mbOK: return "OK";
    case mbCancel: return "Cancel";
    case mbAbort: return "&Abort";
    case mbRetry: return "&Retry";
    case mbIgnore: return "&Ignore";
    case mbAll: return "&All";
    case mbNoToAll: return "N&o to All";
    case mbYesToAll: return "Yes to &All";
    case mbHelp: return "&Help";
  }
  return "";
}

namespace {

// mtCustom, and any type not listed, takes the program's title, or empty text without an
// Application.
std::string TypeCaption(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return "Warning";
    case mtError: return "Error";
    case mtInformation: return "Information";
    case mtConfirmation: return "Confirm";
    case mtCustom: break;
  }
  return Application ? Application->Title() : std::string();
}

// The button that Escape (and closing the window) stands for.
int CancelIndex(const std::vector<TMsgDlgBtn>& kinds) {
  // Cancel wins over No: Yes/No/Cancel gives index 2 and Yes/No gives 1. A lone OK, or OK followed
  // by Help, gives 0; -1 means no button stands for Escape.
  for (TMsgDlgBtn want : {mbCancel, mbNo}) {
    auto it = std::find(kinds.begin(), kinds.end(), want);
    if (it != kinds.end()) return static_cast<int>(it - kinds.begin());
  }
  if (kinds.size() == 1 || (kinds.size() == 2 && kinds[1] == mbHelp))
    if (kinds[0] == mbOK) return 0;
  return -1;
}

}  // namespace

TMessageForm::TMessageForm(TComponent* owner, const std::string& msg, TMsgDlgType type,
                           const TMsgDlgButtons& buttons, const std::string& caption)
    : TForm(owner), type_(type) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption(caption.empty() ? TypeCaption(type) : caption);

  // kOrder fixes the left-to-right order of the buttons whatever order the set holds; an empty set
  // still shows a lone OK.
  static const TMsgDlgBtn kOrder[] = {mbYes, mbNo,      mbOK,       mbAbort,  mbRetry, mbIgnore,
                                      mbAll, mbNoToAll, mbYesToAll, mbCancel, mbHelp};
  for (TMsgDlgBtn b : kOrder)
    if (buttons.Contains(b)) kinds_.push_back(b);
  if (kinds_.empty()) kinds_.push_back(mbOK);

  // Text wraps at kMaxTextWidth; the icon column is kept free unless the type is mtCustom.
  SIZE text = MeasureText(Font(), msg, kMaxTextWidth);
  bool icon = type != mtCustom;
  Integer textLeft = kMargin + (icon ? kIconSize + kMargin : 0);
  Integer textTop = kMargin;
  Integer bodyHeight = std::max<Integer>(text.cy, icon ? kIconSize : 0);
  // A text shorter than the icon is centered beside it: a 13-pixel line gets textTop 12+(32-13)/2
  // = 21.
  if (icon && text.cy < kIconSize) textTop += (kIconSize - text.cy) / 2;
  Integer count = static_cast<Integer>(kinds_.size());
  // Three buttons take 3*75+2*8 = 241 pixels, so the form is at least 241+24 = 265 wide, and never
  // below 200.
  Integer rowWidth = count * kButtonWidth + (count - 1) * kGap;
  Integer width = std::max<Integer>(textLeft + text.cx + kMargin, rowWidth + 2 * kMargin);
  width = std::max<Integer>(width, 200);
  // The button row sits kMargin plus 4 pixels below the taller of text and icon.
  Integer rowTop = kMargin + bodyHeight + kMargin + 4;
  SetBounds(0, 0, width, rowTop + kButtonHeight + kMargin);
  // Paint draws the type's icon inside this square.
  iconRect_ = RECT{kMargin, kMargin, kMargin + kIconSize, kMargin + kIconSize};

  message_ = PlainLabel(this, textLeft, textTop, text.cx + 1, text.cy, msg, true);
  message_->SetName("Message");

  // The default is OK, else Yes, else the first button; CancelIndex picks the Escape button, and
  // one button may be both.
  auto defIt = std::find(kinds_.begin(), kinds_.end(), mbOK);
  if (defIt == kinds_.end()) defIt = std::find(kinds_.begin(), kinds_.end(), mbYes);
  if (defIt == kinds_.end()) defIt = kinds_.begin();
  int cancel = CancelIndex(kinds_);

  Integer x = (width - rowWidth) / 2;
  for (size_t i = 0; i < kinds_.size(); ++i) {
    TMsgDlgBtn kind = kinds_[i];
    TButton* b = PlaceButton(this, x, rowTop, ButtonCaption(kind), ModalResultOf(kind));
    b->SetTabStop(true);
    if (kind == mbHelp) {
      // Help opens the form's help context; its mrNone result keeps the dialog open.
      b->OnClick = [this](TObject*) {
        if (Application) Application->HelpContext(HelpContext());
      };
    }
    if (kinds_.begin() + static_cast<std::ptrdiff_t>(i) == defIt) b->SetDefault(true);
    if (static_cast<int>(i) == cancel) b->SetCancel(true);
    buttons_.push_back(b);
    x += kButtonWidth + kGap;
  }
  // Focus starts on the default button.
  SetActiveControl(buttons_[static_cast<size_t>(defIt - kinds_.begin())]);
}

// buttons_ runs parallel to kinds_; null means that kind is not shown.
TButton* TMessageForm::Button(TMsgDlgBtn which) const {
  for (size_t i = 0; i < kinds_.size(); ++i)
    if (kinds_[i] == which) return buttons_[i];
  return nullptr;
}

// An out-of-range index is ignored and keeps the constructor's default; otherwise every button
// loses the default first, so exactly one holds it.
void TMessageForm::SetDefaultIndex(Integer index) {
  if (index < 0 || index >= static_cast<Integer>(buttons_.size())) return;
  for (TButton* b : buttons_) b->SetDefault(false);
  buttons_[static_cast<size_t>(index)]->SetDefault(true);
  SetActiveControl(buttons_[static_cast<size_t>(index)]);
}

// Gives the result of the Escape button, or mrCancel when none stands for Escape.
TModalResult TMessageForm::EscapeResult() const {
  int cancel = CancelIndex(kinds_);
  return cancel < 0 ? mrCancel : ModalResultOf(kinds_[static_cast<size_t>(cancel)]);
}

void TMessageForm::WndProc(TMessage& m) {
  // With no Escape button, the Escape dialog key is marked handled and not passed on to
  // TForm::WndProc.
  if (m.Msg == CM_DIALOGKEY && m.WParam == VK_ESCAPE && CancelIndex(kinds_) < 0) {
    m.Result = 1;
    return;
  }
  TForm::WndProc(m);
}

// Fills the background, then draws the type's icon in iconRect_; mtCustom has no icon.
void TMessageForm::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->SetColor(Color());
  c->FillRect(ClientRect());
  if (type_ == mtCustom) return;
  const RECT& r = iconRect_;
  c->Pen()->SetColor(clBlack);
  std::string mark;
  TColor fill = clNavy, ink = clWhite;
  switch (type_) {
    case mtWarning:
      // Warning: a yellow triangle with a black "!".
      fill = clYellow;
      ink = clBlack;
      mark = "!";
      c->Brush()->SetColor(fill);
      c->Polygon({POINT{(r.left + r.right) / 2, r.top}, POINT{r.right - 1, r.bottom - 1},
                  POINT{r.left, r.bottom - 1}});
      break;
    case mtError:
      // Error: a red circle with a white cross inset 10 pixels, drawn with a 3-pixel pen that is
      // reset to 1 afterwards; it returns early because it has no glyph.
      fill = clRed;
      c->Brush()->SetColor(fill);
      c->Ellipse(r.left, r.top, r.right, r.bottom);
      c->Pen()->SetColor(clWhite);
      c->Pen()->SetWidth(3);
      c->MoveTo(r.left + 10, r.top + 10);
      c->LineTo(r.right - 10, r.bottom - 10);
      c->MoveTo(r.right - 10, r.top + 10);
      c->LineTo(r.left + 10, r.bottom - 10);
      c->Pen()->SetWidth(1);
      return;
    case mtInformation:
      mark = "i";
      c->Brush()->SetColor(fill);
      c->Ellipse(r.left, r.top, r.right, r.bottom);
      break;
    case mtConfirmation:
      mark = "?";
      c->Brush()->SetColor(fill);
      c->Ellipse(r.left, r.top, r.right, r.bottom);
      break;
    case mtCustom:
      return;
  }
  c->Font()->Assign(Font());
  c->Font()->SetSize(16);
  c->Font()->SetStyle(fsBold);
  c->Font()->SetColor(ink);
  c->Brush()->SetStyle(bsClear);
  // The "!" is drawn 6 pixels lower so it sits in the wider lower part of the triangle.
  RECT tr{r.left, r.top + (type_ == mtWarning ? 6 : 0), r.right, r.bottom};
  DrawText(c->Handle(), mark.c_str(), -1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // Restores a solid brush so later fills on this canvas paint.
  c->Brush()->SetStyle(bsSolid);
}

TMessageForm* CreateMessageDialog(const std::string& msg, TMsgDlgType type,
                                  const TMsgDlgButtons& buttons) {
  // The form is owned by Application; the caller must run it or free it.
  return new TMessageForm(Application, msg, type, buttons);
}

namespace {

// Shows the dialog; closing the window answers as Escape does.
TModalResult RunMessageForm(TMessageForm* form) {
  // The guard frees the form on every exit. mrCancel, which closing the window also gives, is
  // mapped through EscapeResult: on a Yes/No box it becomes mrNo, and a real Cancel button stays
  // mrCancel.
  std::unique_ptr<TMessageForm, TComponentDeleter> guard(form);
  TModalResult r = form->ShowModal();
  if (r == mrCancel) r = form->EscapeResult();
  return r;
}

}  // namespace

TModalResult MessageDlgPos(const std::string& msg, TMsgDlgType type,
                           const TMsgDlgButtons& buttons, Integer helpCtx, Integer x, Integer y) {
  TMessageForm* form = CreateMessageDialog(msg, type, buttons);
  form->SetHelpContext(helpCtx);
  // A negative coordinate leaves that axis alone; a non-negative one switches the form to
  // poDesigned and sets it.
  if (x >= 0) {
    form->SetPosition(poDesigned);
    form->SetLeft(x);
  }
  if (y >= 0) {
    form->SetPosition(poDesigned);
    form->SetTop(y);
  }
  return RunMessageForm(form);
}

TModalResult MessageDlg(const std::string& msg, TMsgDlgType type, const TMsgDlgButtons& buttons,
                        Integer helpCtx) {
  return MessageDlgPos(msg, type, buttons, helpCtx, -1, -1);
}

void ShowMessage(const std::string& msg) {
  // No icon, the program's title as caption, and a lone OK.
  TMessageForm* form = new TMessageForm(Application, msg, mtCustom, {mbOK},
                                        Application ? Application->Title() : std::string());
  RunMessageForm(form);
}

// MessageBeep(0) plays the default sound.
void Beep() { MessageBeep(0); }

// ---- MessageBox -----------------------------------------------------------------------------

TMessageForm* CreateMessageBox(const std::string& text, const std::string& caption, UINT flags) {
  TMsgDlgButtons buttons;
  // MB_OK, and any type not handled here, shows a lone OK.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {mbOK, mbCancel}; break;
    case MB_ABORTRETRYIGNORE: buttons = {mbAbort, mbRetry, mbIgnore}; break;
    case MB_YESNOCANCEL: buttons = {mbYes, mbNo, mbCancel}; break;
    case MB_YESNO: buttons = {mbYes, mbNo}; break;
    case MB_RETRYCANCEL: buttons = {mbRetry, mbCancel}; break;
    default: buttons = {mbOK}; break;
  }
  TMsgDlgType type = mtCustom;
  // Without an icon flag the type stays mtCustom and no icon is drawn.
  switch (flags & MB_ICONMASK) {
    case MB_ICONHAND: type = mtError; break;
    case MB_ICONQUESTION: type = mtConfirmation; break;
    case MB_ICONEXCLAMATION: type = mtWarning; break;
    case MB_ICONASTERISK: type = mtInformation; break;
    default: break;
  }
  auto* form = new TMessageForm(Application, text, type, buttons,
                                caption.empty() ? std::string("Error") : caption);
  // The default-button bits shifted right by 8 give a zero-based index: MB_DEFBUTTON2 (0x100)
  // gives 1. An index past the last button is ignored.
  form->SetDefaultIndex(static_cast<Integer>((flags & MB_DEFMASK) >> 8));
  return form;
}

Integer MessageBox(const std::string& text, const std::string& caption, UINT flags) {
  // The icon's sound plays before the form is shown.
  if (flags & MB_ICONMASK) MessageBeep(flags & MB_ICONMASK);
  // Any result not listed, including mrCancel and the "to All" answers, becomes IDCANCEL.
  switch (RunMessageForm(CreateMessageBox(text, caption, flags))) {
    case mrOk: return IDOK;
    case mrYes: return IDYES;
    case mrNo: return IDNO;
    case mrAbort: return IDABORT;
    case mrRetry: return IDRETRY;
    case mrIgnore: return IDIGNORE;
    default: return IDCANCEL;
  }
}

void InstallDialogMessageBox() {
  // Assigns to the reference MessageBoxHook returns, so calls made through that hook are answered
  // by MessageBox above.
  MessageBoxHook() = [](const std::string& text, const std::string& caption, UINT flags) {
    return MessageBox(text, caption, flags);
  };
}

// ---- input box ------------------------------------------------------------------------------

TInputForm::TInputForm(TComponent* owner, const std::string& caption, const std::string& prompt,
                       const std::string& value)
    : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption(caption);
  // A fixed width of 300; the prompt wraps within the margins and the edit sits 6 pixels below it.
  Integer width = 300;
  SIZE text = MeasureText(Font(), prompt, width - 2 * kMargin);
  prompt_ = PlainLabel(this, kMargin, kMargin, width - 2 * kMargin, text.cy, prompt, true);
  Integer y = kMargin + text.cy + 6;
  edit_ = Place<TEdit>(this, kMargin, y, width - 2 * kMargin, 21);
  edit_->SetTabStop(true);
  edit_->SetText(value);
  // The starting text is selected, so typing replaces it.
  edit_->SelectAll();
  y += 21 + kMargin;
  // OK closes with mrOk directly; nothing is checked.
  PlaceOkCancel(this, width, y, mrOk);
  SetActiveControl(edit_);
}

bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value) {
  std::unique_ptr<TInputForm, TComponentDeleter> form(
      new TInputForm(Application, caption, prompt, value));
  // `value` changes only when OK closed the form.
  if (form->ShowModal() != mrOk) return false;
  value = form->Edit()->Text();
  return true;
}

std::string InputBox(const std::string& caption, const std::string& prompt,
                     const std::string& defaultValue) {
  // A cancelled query leaves `value` as the default, which is then returned.
  std::string value = defaultValue;
  InputQuery(caption, prompt, value);
  return value;
}

// ---- open and save dialogs --------------------------------------------------------------

std::vector<TFileFilter> ParseFilter(const std::string& filter) {
  // Splits on '|' into description/masks pairs: "Text|*.txt;*.md|All|*" gives two filters. A last
  // description without masks is dropped, as is a pair whose masks are empty; an empty filter
  // gives none.
  std::vector<TFileFilter> out;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= filter.size() && !filter.empty()) {
    size_t end = filter.find('|', start);
    if (end == std::string::npos) end = filter.size();
    parts.push_back(filter.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    TFileFilter f;
    f.Description = parts[i];
    f.Masks = Split(parts[i + 1], ';');
    if (!f.Masks.empty()) out.push_back(std::move(f));
  }
  return out;
}

bool MatchesAnyMask(const std::string& name, const std::vector<std::string>& masks) {
  // "*.*" and "*" match every name, including names without a dot; any other mask goes to
  // MatchesMask.
  for (const std::string& m : masks)
    if (m == "*.*" || m == "*" || MatchesMask(name, m)) return true;
  return false;
}

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}
TOpenDialog::~TOpenDialog() = default;

// form_ points at the live form only during Execute: the Reset guard is declared after `form`, so
// it is destroyed first and clears form_ before the form is freed, on every exit.
bool TOpenDialog::Execute() {
  std::unique_ptr<TFileDialogForm, TComponentDeleter> form(new TFileDialogForm(nullptr, *this));
  form_ = form.get();
  struct Reset {
    TFileDialogForm*& ref;
    ~Reset() { ref = nullptr; }
  } reset{form_};
  // Cancel leaves the file name, filter index and options untouched.
  if (form->ShowModal() != mrOk) return false;
  fileName_ = form->Chosen();
  // The filter index changes only when filters were shown.
  if (form->FilterBox()->Items()->Count() > 0) filterIndex_ = form->ChosenFilterIndex();
  // Null when the read-only box was not made.
  if (TCheckBox* ro = form->ReadOnlyBox()) {
    if (ro->Checked())
      options_.Include(ofReadOnly);
    else
      options_.Exclude(ofReadOnly);
  }
  return true;
}

TFileDialogForm::TFileDialogForm(TComponent* owner, TOpenDialog& dialog)
    : TForm(owner), dialog_(dialog) {
  bool save = dialog.IsSave();
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption(!dialog.Title().empty() ? dialog.Title() : (save ? "Save As" : "Open"));

  const Integer width = 440;
  // Fixed pixel layout for a 440-wide form.
  folderLabel_ = PlainLabel(this, kGap, 13, 340, 15, "", false);
  upButton_ = Place<TButton>(this, 356, 8, 76, 24, "&Up");
  upButton_->SetTabStop(true);
  upButton_->SetHint("Up one folder");
  upButton_->OnClick = [this](TObject*) { GoUp(); };

  folderList_ = Place<TListBox>(this, kGap, 58, 200, 170);
  folderList_->SetTabStop(true);
  foldersCaption_ = CaptionLabel(this, kGap, 40, "&Folders:", folderList_);
  folderList_->OnDblClick = [this](TObject*) { OpenFolderItem(); };

  fileList_ = Place<TListBox>(this, 216, 58, 216, 170);
  fileList_->SetTabStop(true);
  filesCaption_ = CaptionLabel(this, 216, 40, "F&iles:", fileList_);
  // Clicking a file copies its shown name into the edit.
  fileList_->OnClick = [this](TObject*) {
    Integer i = fileList_->ItemIndex();
    if (i >= 0) nameEdit_->SetText(fileList_->Items()->Strings(i));
  };
  fileList_->OnDblClick = [this](TObject*) {
    if (fileList_->ItemIndex() >= 0) Accept();
  };

  nameEdit_ = Place<TEdit>(this, 100, 238, 240, 21);
  nameEdit_->SetTabStop(true);
  nameCaption_ = CaptionLabel(this, kGap, 241, "File &name:", nameEdit_);

  filterBox_ = Place<TComboBox>(this, 100, 268, 240, 21);
  filterBox_->SetStyle(csDropDownList);
  filterBox_->SetTabStop(true);
  filterCaption_ = CaptionLabel(this, kGap, 271, save ? "Save as &type:" : "Files of &type:",
                                filterBox_);
  // Picking a type drops any mask typed as the name, so the type's masks apply again.
  filterBox_->OnChange = [this](TObject*) {
    typedMasks_.clear();
    Refill();
  };

  // mrNone keeps OK from closing the form by itself; Accept sets mrOk after its checks.
  okButton_ = PlaceButton(this, 357, 236, save ? "&Save" : "&Open", mrNone);
  okButton_->SetDefault(true);
  okButton_->SetTabStop(true);
  okButton_->OnClick = [this](TObject*) { Accept(); };
  cancelButton_ = PlaceButton(this, 357, 266, "Cancel", mrCancel);
  cancelButton_->SetCancel(true);
  cancelButton_->SetTabStop(true);

  Integer height = 300;
  // Only open dialogs without ofHideReadOnly get the read-only box, which grows the form from 300
  // to 322.
  if (!save && !dialog.Options().Contains(ofHideReadOnly)) {
    readOnlyBox_ = Place<TCheckBox>(this, 100, 296, 200, 17, "Open as &read-only");
    readOnlyBox_->SetTabStop(true);
    readOnlyBox_->SetChecked(dialog.Options().Contains(ofReadOnly));
    height = 322;
  }
  SetBounds(0, 0, width, height);

  filters_ = ParseFilter(dialog.Filter());
  for (const TFileFilter& f : filters_) filterBox_->Items()->Add(f.Description);
  if (!filters_.empty()) {
    // FilterIndex is 1-based and clamped: 0 selects the first filter, and 5 with two filters
    // selects the second (item 1).
    Integer index = std::clamp<Integer>(dialog.FilterIndex(), 1,
                                        static_cast<Integer>(filters_.size()));
    filterBox_->SetItemIndex(index - 1);
  }

  // The start folder is InitialDir if it exists, else the folder part of FileName if it exists,
  // else the current directory; if that cannot be entered, the root is used.
  std::string start;
  std::string given = NormalizePathDelims(dialog.FileName());
  if (!dialog.InitialDir().empty() && DirectoryExists(FullPath(GetCurrentDir(), dialog.InitialDir())))
    start = FullPath(GetCurrentDir(), dialog.InitialDir());
  else if (!ExtractFileDir(given).empty() &&
           DirectoryExists(FullPath(GetCurrentDir(), ExtractFileDir(given))))
    start = FullPath(GetCurrentDir(), ExtractFileDir(given));
  else
    start = GetCurrentDir();
  if (!ChangeFolder(start)) ChangeFolder("/");
  // The given name's bytes are kept so KnownName can give them back unchanged.
  givenName_ = ExtractFileName(given);
  nameEdit_->SetText(Shown(givenName_));
  SetActiveControl(nameEdit_);
}

std::vector<std::string> TFileDialogForm::CurrentMasks() const {
  // Masks typed as the name come first, then the chosen type's masks, then "*".
  if (!typedMasks_.empty()) return typedMasks_;
  Integer i = filterBox_->ItemIndex();
  if (i >= 0 && i < static_cast<Integer>(filters_.size()))
    return filters_[static_cast<size_t>(i)].Masks;
  return {"*"};
}

bool TFileDialogForm::ChangeFolder(const std::string& folder) {
  // A relative folder is resolved against the current one, or the working directory before one is
  // set. Stripping the delimiter from "/" leaves empty text, which is restored to "/". On failure
  // folder_ is left unchanged.
  std::string path = FullPath(folder_.empty() ? GetCurrentDir() : folder_, folder);
  if (!DirectoryExists(path)) return false;
  folder_ = ExcludeTrailingPathDelimiter(path);
  if (folder_.empty()) folder_ = "/";
  Refill();
  return true;
}

void TFileDialogForm::GoUp() {
  if (folder_ != "/") ChangeFolder(ParentFolder(folder_));
}

void TFileDialogForm::Refill() {
  // Both lists and their on-disk vectors are rebuilt together so row indexes stay aligned; Up is
  // disabled at the root.
  folderLabel_->SetCaption(Shown(folder_));
  std::vector<TListedName> folders, files;
  std::vector<std::string> masks = CurrentMasks();
  ListFolder(folder_, &folders, &files, &masks);
  FillItems(folderList_->Items(), folders);
  FillItems(fileList_->Items(), files);
  folderNames_ = NamesOnDisk(folders);
  fileNames_ = NamesOnDisk(files);
  upButton_->SetEnabled(folder_ != "/");
}

void TFileDialogForm::OpenFolderItem() {
  Integer i = folderList_->ItemIndex();
  // Nothing happens without a valid selection.
  if (i < 0 || i >= static_cast<Integer>(folderNames_.size())) return;
  ChangeFolder(IncludeTrailingPathDelimiter(folder_) + folderNames_[static_cast<size_t>(i)]);
}

bool TFileDialogForm::KnownName(const std::string& text, std::string& onDisk) const {
  // A name taken from a list, or the one the dialog was given, keeps its own
  // bytes: a name the code page cannot hold would not survive the way back,
  // and the '?' shown for it would read as a mask.
  auto listed = [&text](TListBox* list, const std::vector<std::string>& names,
                        std::string& out) {
    // Taking the smaller count keeps the index within both the list and the vector. The selected
    // row is tried first, so when two rows show the same text the one the user picked wins.
    Integer count = std::min(list->Items()->Count(), static_cast<Integer>(names.size()));
    Integer selected = list->ItemIndex();
    if (selected >= 0 && selected < count && list->Items()->Strings(selected) == text) {
      out = names[static_cast<size_t>(selected)];
      return true;
    }
    for (Integer i = 0; i < count; ++i) {
      if (list->Items()->Strings(i) == text) {
        out = names[static_cast<size_t>(i)];
        return true;
      }
    }
    return false;
  };
  if (listed(fileList_, fileNames_, onDisk) || listed(folderList_, folderNames_, onDisk))
    return true;
  // A mask given as the file name stays a mask.
  if (!givenName_.empty() && !HasWildcard(givenName_) && text == Shown(givenName_)) {
    onDisk = givenName_;
    return true;
  }
  return false;
}

void TFileDialogForm::Accept() {
  // Enter or OK while the folder list has focus and a selected row opens that folder instead of
  // accepting.
  if (ActiveControl() == folderList_ && folderList_->ItemIndex() >= 0) {
    OpenFolderItem();
    return;
  }
  std::string name = Trim(nameEdit_->Text());
  // An empty edit falls back to the selected file; with no selection the press is ignored.
  if (name.empty()) {
    Integer i = fileList_->ItemIndex();
    if (i < 0) return;
    name = fileList_->Items()->Strings(i);
  }
  std::string nameOnDisk;
  bool known = KnownName(name, nameOnDisk);
  if (!known && HasWildcard(name)) {
    // A mask typed as the name filters the list (in its folder, if it has one).
    name = NormalizePathDelims(name);
    std::string dir = ExtractFileDir(name);
    if (!dir.empty() && !ChangeFolder(OnDisk(dir))) {
      Beep();
      return;
    }
    typedMasks_ = Split(ExtractFileName(name), ';');
    Refill();
    nameEdit_->SetText(ExtractFileName(name));
    nameEdit_->SelectAll();
    return;
  }
  // A known name uses its own bytes; a typed one is converted to disk bytes.
  std::string path = FullPath(folder_, known ? nameOnDisk : OnDisk(name));
  // A name that is a folder enters it and clears the edit instead of answering.
  if (DirectoryExists(path)) {
    ChangeFolder(path);
    nameEdit_->Clear();
    return;
  }
  bool save = dialog_.IsSave();
  std::string ext = dialog_.DefaultExt();
  // ".txt" and "txt" are treated alike. The extension is added only when the path has none, and
  // when saving or when no file of that name exists: saving "report" gives "report.txt", while
  // opening an existing "README" keeps it.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (!ext.empty() && ExtractFileExt(path).empty() && (save || !FileExists(path)))
    path += OnDisk("." + ext);
  TOpenOptions options = dialog_.Options();
  std::string dir = ExtractFileDir(path);
  // Either option requires the folder; each warning here returns and keeps the dialog open.
  if ((options.Contains(ofPathMustExist) || options.Contains(ofFileMustExist)) &&
      !DirectoryExists(dir)) {
    MessageDlg(Shown(dir) + "\nThe folder does not exist.\nCheck the path and try again.", mtWarning,
               {mbOK}, 0);
    return;
  }
  if (!save && options.Contains(ofFileMustExist) && !FileExists(path)) {
    MessageDlg(Shown(ExtractFileName(path)) + "\nFile not found.\nCheck the file name and try again.",
               mtWarning, {mbOK}, 0);
    return;
  }
  if (save && options.Contains(ofOverwritePrompt) && FileExists(path)) {
    if (MessageDlg(Shown(ExtractFileName(path)) + " already exists.\nDo you want to replace it?",
                   mtWarning, {mbYes, mbNo}, 0) != mrYes)
      return;
  }
  // A name typed in another case than the file's on disk (the file tests
  // above ignore case) is answered in the disk's spelling, which is the one
  // other programs and later comparisons see.
  chosen_ = ResolvePathCase(path);
  SetModalResult(mrOk);
}

// ---- folder chooser ---------------------------------------------------------------------

namespace {
// Posted to the chooser once it is on the screen, to report BFFM_INITIALIZED.
constexpr UINT kBrowseInitMsg = WM_USER + 150;

// Root "/" accepts any absolute path; otherwise the path must equal the root or continue it after
// a '/', so "/home/a" does not accept "/home/ab".
bool IsUnder(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || path.rfind(root + "/", 0) == 0;
}
}  // namespace

TFolderBrowserForm::TFolderBrowserForm(TComponent* owner, TBrowseInfo& info)
    : TForm(owner), info_(info) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption("Browse for Folder");
  // The root is resolved against the working directory; an empty or missing one becomes "/".
  root_ = info.Root.empty() ? "/" : ExcludeTrailingPathDelimiter(FullPath(GetCurrentDir(), info.Root));
  if (root_.empty() || !DirectoryExists(root_)) root_ = "/";

  const Integer width = 340;
  Integer y = kMargin;
  SIZE title = MeasureText(Font(), info.Title, width - 2 * kMargin);
  title_ = PlainLabel(this, kMargin, y, width - 2 * kMargin, title.cy, info.Title, true);
  y += title.cy + 6;
  status_ = PlainLabel(this, kMargin, y, width - 2 * kMargin, 15, "", false);
  // The status line takes space only with BIF_STATUSTEXT.
  status_->SetVisible((info.Flags & BIF_STATUSTEXT) != 0);
  if (info.Flags & BIF_STATUSTEXT) y += 15 + 6;
  tree_ = Place<TListBox>(this, kMargin, y, width - 2 * kMargin, 200);
  tree_->SetTabStop(true);
  tree_->OnClick = [this](TObject*) { SelectionChanged(); };
  tree_->OnDblClick = [this](TObject*) {
    if (!selected_.empty()) SelectFolder(selected_);
  };
  tree_->OnKeyDown = [this](TObject*, Word& key, TShiftState) { TreeKey(key); };
  y += 200 + kGap;
  // Either flag shows the folder edit.
  if (info.Flags & (BIF_EDITBOX | BIF_NEWDIALOGSTYLE)) {
    edit_ = Place<TEdit>(this, 70, y, width - 70 - kMargin, 21);
    edit_->SetTabStop(true);
    CaptionLabel(this, kMargin, y + 3, "F&older:", edit_);
    y += 21 + kGap;
  }
  y += 4;
  // mrNone leaves closing to Accept.
  std::tie(okButton_, cancelButton_) = PlaceOkCancel(this, width, y, mrNone);
  okButton_->OnClick = [this](TObject*) { Accept(); };

  SelectFolder(root_);
  SetActiveControl(tree_);
  // The initialization message is posted on show; WndProc turns it into BFFM_INITIALIZED and the
  // first selection report.
  OnShow = [this](TObject*) { PostMessage(Handle(), kBrowseInitMsg, 0, 0); };
}

const std::string& TFolderBrowserForm::StatusText() const { return statusText_; }

// Lists the chain from the root down to `open`, indented two spaces per level, then open's
// subfolders one level deeper; paths_ holds each row's full path. Root "/home" with open "/home/a"
// gives "/home", "  a", then children at four spaces.
void TFolderBrowserForm::Refill(const std::string& open) {
  open_ = open;
  paths_.clear();
  std::vector<std::string> chain;
  for (std::string p = open; ; p = ParentFolder(p)) {
    chain.push_back(p);
    if (p == root_ || p == "/") break;
  }
  std::reverse(chain.begin(), chain.end());
  std::vector<TListedName> names;
  for (size_t i = 0; i < chain.size(); ++i) {
    paths_.push_back(chain[i]);
    std::string shown = Shown(i == 0 ? chain[i] : ExtractFileName(chain[i]));
    names.push_back({chain[i], std::string(2 * i, ' ') + shown});
  }
  std::vector<TListedName> children;
  ListFolder(open, &children, nullptr, nullptr);
  for (const TListedName& c : children) {
    paths_.push_back(IncludeTrailingPathDelimiter(open) + c.OnDisk);
    names.push_back({c.OnDisk, std::string(2 * chain.size(), ' ') + c.Shown});
  }
  FillItems(tree_->Items(), names);
}

bool TFolderBrowserForm::SelectFolder(const std::string& path) {
  // A relative path is resolved against the selection, or the root; a missing folder or one
  // outside the root returns false and leaves the tree unchanged.
  std::string p = ExcludeTrailingPathDelimiter(FullPath(selected_.empty() ? root_ : selected_, path));
  if (p.empty()) p = "/";
  if (!DirectoryExists(p) || !IsUnder(root_, p)) return false;
  Refill(p);
  auto it = std::find(paths_.begin(), paths_.end(), p);
  tree_->SetItemIndex(it == paths_.end() ? -1 : static_cast<Integer>(it - paths_.begin()));
  SelectionChanged();
  return true;
}

// Ignores a click that selects the same path again; otherwise it puts the last part of the path in
// the edit and reports it.
void TFolderBrowserForm::SelectionChanged() {
  Integer i = tree_->ItemIndex();
  if (i < 0 || i >= static_cast<Integer>(paths_.size())) return;
  const std::string& p = paths_[static_cast<size_t>(i)];
  if (p == selected_) return;
  selected_ = p;
  if (edit_) edit_->SetText(Shown(selected_ == "/" ? selected_ : ExtractFileName(selected_)));
  ReportSelection();
}

void TFolderBrowserForm::ReportSelection() {
  // Nothing is reported before initialization, and reported_ makes each distinct selection go out
  // once, so the constructor's selection is sent when the init message arrives.
  if (!initialized_ || selected_ == reported_) return;
  reported_ = selected_;
  if (info_.Callback) info_.Callback(Handle(), BFFM_SELCHANGED, selected_);
}

// Right opens the selected folder unless it is already the open one; Left or Backspace moves to
// the parent unless at the root. Setting key to 0 stops the list box from handling it too.
void TFolderBrowserForm::TreeKey(Word& key) {
  if (key == VK_RIGHT) {
    if (!selected_.empty() && selected_ != open_) SelectFolder(selected_);
    key = 0;
  } else if (key == VK_LEFT || key == VK_BACK) {
    if (!selected_.empty() && selected_ != root_) SelectFolder(ParentFolder(selected_));
    key = 0;
  }
}

void TFolderBrowserForm::Accept() {
  // Does nothing while a callback has disabled OK.
  if (!okButton_->Enabled()) return;
  std::string path = selected_;
  if (edit_) {
    std::string typed = Trim(edit_->Text());
    std::string shown = Shown(selected_ == "/" ? selected_ : ExtractFileName(selected_));
    // Text equal to the selected folder's shown name means nothing new was typed; anything else is
    // resolved against the selection.
    if (!typed.empty() && typed != shown) {
      std::string candidate = FullPath(selected_.empty() ? root_ : selected_, OnDisk(typed));
      // Only with BIF_NEWDIALOGSTYLE is a missing folder offered for creation, and only when no
      // file holds that name; errno is read right after ForceDirectories, before later calls can
      // change it.
      if (!DirectoryExists(candidate) && (info_.Flags & BIF_NEWDIALOGSTYLE) &&
          !FileExists(candidate)) {
        const std::string shown = Shown(ExcludeTrailingPathDelimiter(candidate));
        if (MessageDlg(shown + " does not exist. Make it?", mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
          return;
        const bool made = ForceDirectories(candidate);
        const int err = errno;
        if (!made || !DirectoryExists(candidate)) {
          MessageDlg(shown + " could not be made: " + Shown(OSErrorText(err)), mtWarning,
                     {mbOK}, 0);
          return;
        }
      }
      if (!DirectoryExists(candidate)) {
        // With BIF_VALIDATE and a callback, a nonzero return keeps the dialog open and zero closes
        // it as a cancel with no choice; otherwise a bad name only beeps.
        if ((info_.Flags & BIF_VALIDATE) && info_.Callback) {
          if (info_.Callback(Handle(), BFFM_VALIDATEFAILED, typed) != 0) return;
          chosen_.clear();
          SetModalResult(mrCancel);
          return;
        }
        Beep();
        return;
      }
      path = ExcludeTrailingPathDelimiter(candidate);
      if (path.empty()) path = "/";
    }
  }
  if (path.empty()) return;
  // A name typed in another case than the file's on disk (the file tests
  // above ignore case) is answered in the disk's spelling, which is the one
  // other programs and later comparisons see.
  chosen_ = ResolvePathCase(path);
  SetModalResult(mrOk);
}

void TFolderBrowserForm::WndProc(TMessage& m) {
  switch (m.Msg) {
    case kBrowseInitMsg:
      initialized_ = true;
      if (info_.Callback) info_.Callback(Handle(), BFFM_INITIALIZED, "");
      ReportSelection();
      return;
    case BFFM_SETSTATUSTEXT:
      // LParam is a text pointer; null clears the status.
      statusText_ = m.LParam ? reinterpret_cast<const char*>(m.LParam) : "";
      status_->SetCaption(statusText_);
      return;
    case BFFM_ENABLEOK:
      okButton_->SetEnabled(m.LParam != 0);
      return;
    case BFFM_SETSELECTION:
      // Result is 1 only when a path was given and SelectFolder took it.
      m.Result = m.LParam && SelectFolder(reinterpret_cast<const char*>(m.LParam)) ? 1 : 0;
      return;
    default:
      TForm::WndProc(m);
  }
}

bool BrowseForFolder(TBrowseInfo& info, std::string& folder) {
  std::unique_ptr<TFolderBrowserForm, TComponentDeleter> form(new TFolderBrowserForm(nullptr, info));
  if (info.Owner) form->SetParentWindow(info.Owner);
  // Cancel or an empty choice returns false and leaves `folder` untouched.
  if (form->ShowModal() != mrOk || form->Chosen().empty()) return false;
  folder = form->Chosen();
  info.DisplayName = Shown(folder == "/" ? folder : ExtractFileName(folder));
  return true;
}

// ---- print dialog -----------------------------------------------------------------------

TPrintDialog::TPrintDialog(TComponent* owner) : TComponent(owner) {}

// Same form_ guard as TOpenDialog::Execute.
bool TPrintDialog::Execute() {
  std::unique_ptr<TPrintDialogForm, TComponentDeleter> form(new TPrintDialogForm(nullptr));
  form->SetHelpContext(helpContext_);
  form_ = form.get();
  struct Reset {
    TPrintDialogForm*& ref;
    ~Reset() { ref = nullptr; }
  } reset{form_};
  return form->ShowModal() == mrOk;
}

TPrintDialogForm::TPrintDialogForm(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption("Print");
  const Integer width = 340;
  list_ = Place<TListBox>(this, kMargin, 30, width - 2 * kMargin, 120);
  list_->SetTabStop(true);
  CaptionLabel(this, kMargin, kMargin, "&Print to:", list_);
  // Row 0 is always the PDF target and printers follow from row 1, so an index of 0 or below means
  // PDF.
  list_->Items()->Add("Save as PDF");
  TPrinter& printer = Printer();
  TStrings& printers = printer.Printers();
  for (Integer i = 0; i < printers.Count(); ++i) list_->Items()->Add(printers.Strings(i));
  list_->OnClick = [this](TObject*) { DestinationChanged(); };

  fileEdit_ = Place<TEdit>(this, kMargin, 178, width - 2 * kMargin - 88, 21);
  fileEdit_->SetTabStop(true);
  pdfPath_ = printer.PdfFileName();
  // With no PDF file set on the printer, the default path is offered.
  if (pdfPath_.empty()) pdfPath_ = DefaultPdfPath(printer);
  fileEdit_->SetText(Shown(pdfPath_));
  fileCaption_ = CaptionLabel(this, kMargin, 160, "&File name:", fileEdit_);
  browse_ = Place<TButton>(this, width - kMargin - 80, 177, 80, 23, "&Browse...");
  browse_->SetTabStop(true);
  browse_->OnClick = [this](TObject*) { BrowseFile(); };

  Integer y = 214;
  std::tie(okButton_, cancelButton_) = PlaceOkCancel(this, width, y, mrNone);
  okButton_->OnClick = [this](TObject*) { Accept(); };

  Integer index = 0;
  if (printer.Destination() == TPrintDestination::Printer) {
    Integer at = list_->Items()->IndexOf(printer.PrinterName());
    // Only a printer row (above 0) is chosen; a name not found keeps the PDF row.
    if (at > 0) index = at;
  }
  list_->SetItemIndex(index);
  DestinationChanged();
  SetActiveControl(list_);
}

void TPrintDialogForm::DestinationChanged() {
  // No selection (-1) counts as PDF; the file controls work only then.
  bool pdf = list_->ItemIndex() <= 0;
  fileEdit_->SetEnabled(pdf);
  browse_->SetEnabled(pdf);
}

void TPrintDialogForm::BrowseFile() {
  TSaveDialog d(nullptr);
  d.SetTitle("Save as PDF");
  d.SetFilter("PDF File|*.pdf|All files|*.*");
  d.SetDefaultExt("pdf");
  d.SetOptions({ofOverwritePrompt, ofHideReadOnly, ofPathMustExist});
  d.SetFileName(PdfPathOnDisk());
  if (d.Execute()) {
    pdfPath_ = d.FileName();
    fileEdit_->SetText(Shown(pdfPath_));
  }
}

// While the edit still shows pdfPath_, its stored bytes are returned, so a path the code page
// cannot hold survives; edited text is trimmed and converted.
std::string TPrintDialogForm::PdfPathOnDisk() const {
  std::string text = fileEdit_->Text();
  if (!pdfPath_.empty() && text == Shown(pdfPath_)) return pdfPath_;
  return OnDisk(Trim(text));
}

bool TPrintDialogForm::Accept() {
  Integer index = list_->ItemIndex();
  // PDF needs a nonempty name, resolved against the working directory; a printer row passes its
  // shown name.
  if (index <= 0) {
    std::string name = PdfPathOnDisk();
    if (Trim(name).empty()) {
      Beep();
      if (fileEdit_->CanFocus()) fileEdit_->SetFocus();
      return false;
    }
    Printer().SetPdfDestination(FullPath(GetCurrentDir(), name));
  } else {
    Printer().SetPrinterDestination(list_->Items()->Strings(index));
  }
  SetModalResult(mrOk);
  return true;
}
