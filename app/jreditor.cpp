#include "app/jreditor.h"

#include "app/jreditormemo.h"
#include "app/jrhelp.h"
#include "framework/stdate.h"
#include "framework/stdatest.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/gdi.h"
#include "platform/ws/window.h"

namespace {

template <class T>
T* Place(TWinControl* parent, TComponent* owner, int left, int top, int width, int height) {
  T* c = new T(owner);
  c->SetParent(parent);
  c->SetBounds(left, top, width, height);
  return c;
}

TStyleButton* StyleButton(TWinControl* parent, TComponent* owner, int left, const char* caption,
                          TFontStyles style, const char* hint) {
  auto* b = Place<TStyleButton>(parent, owner, left, 22, 23, 22);
  b->SetCaption(caption);
  b->Font()->SetStyle(style);
  b->SetHint(hint);
  b->SetTabStop(true);
  return b;
}

// The list index (after the recent copies) of the item reading `text`,
// case ignored; -1 when the list has none.
Integer ListIndexOf(TOvcBaseComboBox* box, const std::string& text) {
  TStrings* items = box->Items();
  for (Integer i = box->MRUCopyCount(); i < items->Count(); ++i)
    if (AnsiCompareText(items->Strings(i), text) == 0) return i - box->MRUCopyCount();
  return -1;
}

}  // namespace

TfmEditor::TfmEditor(TComponent* owner) : TForm(owner) {
  SetName("fmEditor");
  SetBorderStyle(bsNone);
  SetBounds(0, 0, 593, 341);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(1900);

  // The date line sits under the pickers, not over them: the toolbar is
  // two rows high.
  Panel1 = Place<TPanel>(this, this, 0, 0, 593, 66);
  Panel1->SetAlign(alTop);
  Panel1->SetHelpContext(21);
  Label1 = Place<TLabel>(Panel1, this, 8, 4, 30, 13);
  Label1->SetCaption("Font");
  Label2 = Place<TLabel>(Panel1, this, 160, 4, 30, 13);
  Label2->SetCaption("Size");
  Label3 = Place<TLabel>(Panel1, this, 300, 4, 80, 13);
  Label3->SetCaption("Quorvel Color");
  Label4 = Place<TLabel>(Panel1, this, 440, 4, 80, 13);
  Label4->SetCaption("Text Color");
  lblDate = Place<TLabel>(Panel1, this, 8, 46, 400, 16);
  lblDate->Font()->SetColor(clMaroon);
  lblDate->Font()->SetStyle(fsBold);
  lblDate->Font()->SetHeight(-13);

  cbFont = Place<TOvcFontComboBox>(Panel1, this, 8, 18, 148, 22);
  cbSize = Place<TOvcComboBox>(Panel1, this, 160, 18, 50, 22);
  cbSize->SetHint("Select the Font Size");
  SpeedButton1 = StyleButton(Panel1, this, 216, "B", fsBold, "Click to Select/Unselect Bold ");
  SpeedButton2 = StyleButton(Panel1, this, 240, "I", fsItalic, "Click to Select/Unselect Italics");
  SpeedButton3 =
      StyleButton(Panel1, this, 264, "U", fsUnderline, "Click to Select/Unselect Underline");
  // Wide enough for the longest colour name and its swatch beside it.
  oColorEditor = Place<TOvcColorComboBox>(Panel1, this, 300, 18, 130, 22);
  oColorEditor->SetHint("Select Editor Color from List");
  oColorEditor->SetSelectedColor(clWhite);
  oColorText = Place<TOvcColorComboBox>(Panel1, this, 440, 18, 130, 22);
  oColorText->SetHint("Select Text Color from List");
  oColorText->SetSelectedColor(clBlack);

  RtMemo = jr::MakePageMemo(this);
  memo_ = jr::MemoControl(RtMemo);
  memo_->SetParent(this);
  memo_->SetBounds(0, 66, 593, 275);
  memo_->SetAlign(alClient);
  // The page is where the writer types: it has the focus from the moment
  // the editor shows (keys typed while the page fades in wait for it).
  SetActiveControl(memo_);

  for (const char* s : {"8", "10", "12", "14", "16", "18", "20", "22", "24"}) cbSize->AddItem(s, nullptr);

  for (TStyleButton* b : {SpeedButton1, SpeedButton2, SpeedButton3})
    b->OnClick = [this](TObject*) { ApplyFontStyle(); };
  cbSize->OnSelectionChange = [this](TObject*) {
    const std::string t = cbSize->Text();
    if (!t.empty()) memo_->Font()->SetSize(StrToIntDef(t, 10));
  };
  // The box takes typing too: a size typed and left (Tab, a click into the
  // page) is applied as a pick is, so the page shows what the box says and
  // what the page stores.
  cbSize->OnExit = [this](TObject*) { SettleTypedSize(); };
  cbFont->OnSelectionChange = [this](TObject*) {
    const std::string n = cbFont->FontName();
    if (!n.empty()) memo_->Font()->SetName(n);
  };
  // A family typed and left is taken as a pick is; a name the box does not
  // offer is said, and the box shows the page's font again.
  cbFont->OnExit = [this](TObject*) { SettleTypedFont(); };
  Say = [](const std::string& text) { ShowMessage(text); };
  oColorText->OnSelectionChange = [this](TObject*) {
    memo_->Font()->SetColor(oColorText->SelectedColor());
    memo_->Invalidate();
  };
  oColorEditor->OnSelectionChange = [this](TObject*) {
    memo_->SetColor(oColorEditor->SelectedColor());
    memo_->Invalidate();
  };
  // A choice made with the keys in a closed box (the arrows, a letter)
  // changes the box's item without a pick; the page shows it at once too.
  oColorText->OnChange = [this](TObject*) {
    if (oColorText->ItemIndex() >= 0) oColorText->OnSelectionChange(oColorText);
  };
  oColorEditor->OnChange = [this](TObject*) {
    if (oColorEditor->ItemIndex() >= 0) oColorEditor->OnSelectionChange(oColorEditor);
  };
  cbSize->OnChange = [this](TObject*) {
    if (cbSize->ItemIndex() >= 0) cbSize->OnSelectionChange(cbSize);
  };
  cbFont->OnChange = [this](TObject*) {
    if (cbFont->ItemIndex() >= 0) cbFont->OnSelectionChange(cbFont);
  };
  auto enter = [](TObject* s, char& k) { jr::EnterMovesFocus(s, k); };
  for (TWinControl* c : std::initializer_list<TWinControl*>{cbSize, oColorEditor, oColorText, cbFont})
    c->OnKeyPress = enter;
}

void TStyleButton::SetDown(bool value) {
  if (value == down_) return;
  down_ = value;
  Invalidate();
}

void TStyleButton::Click() {
  SetDown(!down_);
  TButton::Click();
}

void TStyleButton::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  const bool sunken = down_ || Pressed();
  // A button that stays down shows a lighter face.
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(down_ ? cl3DLight : Color());
  c->FillRect(r);
  RECT edge = r;
  DrawEdge(c->Handle(), &edge, sunken ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  RECT inner{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
  DrawContent(c, inner, sunken);
  if (Focused()) {
    c->Brush()->SetColor(Color());
    c->DrawFocusRect(inner);
  }
}

void TStyleButton::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  focusBefore_ = button == mbLeft ? FindControl(GetFocus()) : nullptr;
  TButton::MouseDown(button, shift, x, y);
}

void TStyleButton::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TWinControl* back = focusBefore_;
  focusBefore_ = nullptr;
  TButton::MouseUp(button, shift, x, y);
  // The writer clicked B, I or U and goes on typing in the page.
  if (button == mbLeft && back && back != this && back->CanFocus()) back->SetFocus();
}

bool TfmEditor::ToolbarKey(Word key, TShiftState shift) {
  const auto mods = static_cast<TShiftState>(shift & (ssShift | ssCtrl | ssAlt));
  const bool forward = (key == VK_F6 && mods == 0) || (key == VK_TAB && mods == ssCtrl);
  const bool back =
      (key == VK_F6 && mods == ssShift) || (key == VK_TAB && mods == (ssCtrl | ssShift));
  if (!(forward || back) || !memo_->CanFocus()) return false;
  const HWND focus = GetFocus();
  if (memo_->Focused()) {
    TWinControl* to = forward ? static_cast<TWinControl*>(cbFont) : oColorText;
    if (!to->CanFocus()) return false;
    to->SetFocus();
    return true;
  }
  if (focus && Panel1->HandleAllocated() && IsChild(Panel1->Handle(), focus)) {
    memo_->SetFocus();
    return true;
  }
  return false;
}

void TfmEditor::SettleTypedSize() {
  Integer index = ListIndexOf(cbSize, Trim(cbSize->Text()));
  // Not a size of the list (the page stores a position in it): the box goes
  // back to the size the page has.
  if (index < 0) index = ListIndexOf(cbSize, IntToStr(memo_->Font()->Size()));
  if (index < 0) index = jr::TPageRecord().SizeIndex;
  cbSize->SetListIndex(index);
  ApplyFontStyle();
}

void TfmEditor::SettleTypedFont() {
  // The editor going (the page closed with the focus in the box) has
  // nothing to settle and no one to tell.
  if (ComponentState().Contains(csDestroying)) return;
  const std::string typed = Trim(cbFont->Text());
  Integer index = ListIndexOf(cbFont, typed);
  if (index < 0) {
    const std::string page = memo_->Font()->Name();
    index = ListIndexOf(cbFont, page);
    if (index < 0) index = ArialIndex();
    // Said after the box shows the page's font again, so that what the
    // message says and what the box shows agree.
    cbFont->SetListIndex(index);
    ApplyFontStyle();
    if (!typed.empty())
      Say("There is no font named \"" + typed + "\" on this computer. The page stays in " +
          cbFont->FontName() + ".");
    return;
  }
  cbFont->SetListIndex(index);
  ApplyFontStyle();
}

int TfmEditor::ArialIndex() {
  // A position in the list after the recent copies, as SetListIndex takes
  // it (a recent copy of Arial may sit on top).
  return ListIndexOf(cbFont, "Arial");
}

void TfmEditor::ShowPageDate() {
  lblDate->SetCaption("Quorvel Date is " + FormatDayNumber("www, nnn dd, yyyy", PageDate, false));
}

void TfmEditor::ShowPage(const jr::TPageRecord& page, const std::string& text) {
  cbFont->SetListIndex(page.FontIndex < 0 ? ArialIndex() : page.FontIndex);
  // A size the list does not hold (9, or what an older build stored from a
  // negative index) shows as the default "10" rather than a blank picker.
  const jr::TPageRecord defaults;
  cbSize->SetListIndex(page.SizeIndex < cbSize->Items()->Count() - cbSize->MRUCopyCount()
                           ? page.SizeIndex
                           : defaults.SizeIndex);
  if (page.EditorColorIndex < 0) oColorEditor->SetSelectedColor(clWhite);
  else oColorEditor->SetItemIndex(page.EditorColorIndex);
  if (page.TextColorIndex < 0) oColorText->SetSelectedColor(clBlack);
  else oColorText->SetItemIndex(page.TextColorIndex);
  SpeedButton1->SetDown(page.Bold);
  SpeedButton2->SetDown(page.Italic);
  SpeedButton3->SetDown(page.Underline);
  ApplyFontStyle();
  jr::LoadPageText(RtMemo, text);
  if (memo_->CanFocus()) memo_->SetFocus();
}

jr::TPageRecord TfmEditor::CurrentFormatting() {
  jr::TPageRecord p;
  p.DayNumber = PageDate;
  p.FontIndex = cbFont->GetListIndex();
  const Integer size = cbSize->GetListIndex();
  if (size >= 0) p.SizeIndex = static_cast<uint8_t>(size);
  p.Bold = SpeedButton1->Down();
  p.Italic = SpeedButton2->Down();
  p.Underline = SpeedButton3->Down();
  p.EditorColorIndex = oColorEditor->ItemIndex();
  p.TextColorIndex = oColorText->ItemIndex();
  return p;
}

std::string TfmEditor::CapturePage(jr::TPageRecord& page) {
  const int32_t id = page.Id;
  page = CurrentFormatting();
  page.Id = id;
  page.Time = StDate::CurrentTimeSeconds();
  return jr::SavePageText(RtMemo);
}

void TfmEditor::ApplyFontStyle() {
  TFontStyles s = 0;
  if (SpeedButton1->Down()) s |= fsBold;
  if (SpeedButton2->Down()) s |= fsItalic;
  if (SpeedButton3->Down()) s |= fsUnderline;
  memo_->Font()->SetStyle(s);
  const std::string size = cbSize->Text();
  if (!size.empty()) memo_->Font()->SetSize(StrToIntDef(size, 10));
  const std::string name = cbFont->FontName();
  if (!name.empty()) memo_->Font()->SetName(name);
  memo_->SetColor(oColorEditor->SelectedColor());
  memo_->Font()->SetColor(oColorText->SelectedColor());
  memo_->Invalidate();
}
