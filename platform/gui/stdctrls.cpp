/*
 * Standard controls drawn by hand on the window layer: label, push button, check box and radio
 * button, one-line edit, list box, combo box and group box. Text is measured through short-lived
 * memory contexts (TMeasureDC) outside painting. The edit and the editable combo share a
 * TLineEditor, which holds text, caret, anchor and horizontal scroll. The TLineEditOps helpers
 * drive both controls through the same members: ed_, selecting_, caretMade_, PosFromX and
 * UpdateCaret. A combo's drop-down is a separate popup window that ComboLists maps back to its
 * combo. The combo paints that popup and, while it is open, holds the mouse capture and routes
 * mouse input to it.
 */
#include "platform/gui/stdctrls.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "platform/gui/clipbrd.h"
#include "platform/rtl/codepage.h"
#include "platform/ws/backend.h"
#include "platform/ws/caret.h"
#include "platform/ws/paint.h"
#include "platform/ws/scrollbar.h"

namespace {

// Width of the sunken edge around wells (edit, list, combo).
constexpr Integer kWellEdge = 2;
// Size of the check box square and the radio circle.
constexpr Integer kMarkSize = 13;

// GetKeyState is negative while the key's high bit is set, that is, while the key is down.
bool IsCtrlDown() { return GetKeyState(VK_CONTROL) < 0; }

// A memory context with `font` selected, for measuring outside painting.
class TMeasureDC {
 public:
  // Created on the screen (0) so that measurements match what painting will produce. A failed
  // context leaves every measurement at zero.
  explicit TMeasureDC(TFont* font) : dc_(CreateCompatibleDC(0)) {
    if (dc_) old_ = SelectObject(dc_, font->Handle());
  }
  // The original object is selected back before the context is deleted, so the font is not left
  // selected in it.
  ~TMeasureDC() {
    if (!dc_) return;
    SelectObject(dc_, old_);
    DeleteDC(dc_);
  }
  TMeasureDC(const TMeasureDC&) = delete;
  TMeasureDC& operator=(const TMeasureDC&) = delete;
  HDC dc() const { return dc_; }
  SIZE Extent(const std::string& s) const {
    SIZE size{0, 0};
    if (dc_) GetTextExtentPoint32(dc_, s.data(), static_cast<int>(s.size()), &size);
    return size;
  }
  Integer LineHeight() const {
    TEXTMETRICA tm{};
    // tmHeight covers ascent plus descent. Without metrics, "Wg" stands in for a tall letter and a
    // descender.
    if (dc_ && GetTextMetrics(dc_, &tm)) return tm.tmHeight;
    return Extent("Wg").cy;
  }

 private:
  HDC dc_;
  HGDIOBJ old_ = 0;
};

// Each call builds and frees a context. Callers such as XOfPos measure again on every caret
// update.
Integer TextWidthIn(TFont* font, const std::string& s) { return TMeasureDC(font).Extent(s).cx; }
Integer LineHeightOf(TFont* font) { return TMeasureDC(font).LineHeight(); }

// DrawText with the canvas's font in `color`, the background left alone.
void DrawTextOn(TCanvas* canvas, const std::string& s, RECT& r, UINT format, TColor color) {
  canvas->TextExtent("");  // selects the font
  HDC dc = canvas->Handle();
  // The background mode and colour are set on the raw context and restored afterwards, so later
  // canvas drawing is unaffected.
  int oldMode = SetBkMode(dc, TRANSPARENT);
  COLORREF oldColor = SetTextColor(dc, ColorToRGB(color));
  ::DrawText(dc, s.data(), static_cast<int>(s.size()), &r, format);
  SetTextColor(dc, oldColor);
  SetBkMode(dc, oldMode);
}

void Edge(TCanvas* canvas, RECT r, UINT edge) { DrawEdge(canvas->Handle(), &r, edge, BF_RECT); }

// A positive d shrinks the rectangle: {0,0,100,20} with 2 becomes {2,2,98,18}.
RECT Inflated(RECT r, Integer d) { return RECT{r.left + d, r.top + d, r.right - d, r.bottom - d}; }

bool Contains(const RECT& r, Integer x, Integer y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void Fill(TCanvas* canvas, const RECT& r, TColor color) {
  canvas->Brush()->SetStyle(bsSolid);
  canvas->Brush()->SetColor(color);
  canvas->FillRect(r);
}

void FocusIfPossible(TWinControl* c) {
  if (!c->Focused() && c->CanFocus()) c->SetFocus();
}

// A small downward triangle centred in `r`.
void DrawDownArrow(TCanvas* canvas, const RECT& r, TColor color) {
  // For {100,2,116,19} the centre is (108, 9), giving the points (105,9), (111,9) and (108,12).
  Integer cx = (r.left + r.right) / 2;
  Integer cy = (r.top + r.bottom) / 2 - 1;
  canvas->Pen()->SetColor(color);
  canvas->Brush()->SetColor(color);
  canvas->Polygon({POINT{cx - 3, cy}, POINT{cx + 3, cy}, POINT{cx, cy + 3}});
}

}  // namespace

// ---- TCustomLabel -------------------------------------------------------------------

TCustomLabel::TCustomLabel(TComponent* owner) : TGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csSetCaption);
  SetBounds(0, 0, 65, 17);
}

void TCustomLabel::SetAlignment(TAlignment value) {
  if (value == alignment_) return;
  alignment_ = value;
  Invalidate();
}

// Switching AutoSize on resizes at once. Switching it off keeps the current bounds, because
// AdjustBounds returns early.
void TCustomLabel::SetAutoSize(bool value) {
  if (value == autoSize_) return;
  autoSize_ = value;
  AdjustBounds();
}

void TCustomLabel::SetTransparent(bool value) {
  if (value == transparent_) return;
  transparent_ = value;
  Invalidate();
}

void TCustomLabel::SetWordWrap(bool value) {
  if (value == wordWrap_) return;
  wordWrap_ = value;
  AdjustBounds();
  Invalidate();
}

void TCustomLabel::SetLayout(TTextLayout value) {
  if (value == layout_) return;
  layout_ = value;
  Invalidate();
}

void TCustomLabel::SetShowAccelChar(bool value) {
  if (value == showAccelChar_) return;
  showAccelChar_ = value;
  AdjustBounds();
  Invalidate();
}

void TCustomLabel::SetFocusControl(TWinControl* control) {
  if (control == focusControl_) return;
  // A free notification from the control lets Notification clear focusControl_ when that control
  // is destroyed, so no dangling pointer remains.
  if (focusControl_) focusControl_->RemoveFreeNotification(this);
  focusControl_ = control;
  if (control) control->FreeNotification(this);
}

void TCustomLabel::Notification(TComponent* component, TOperation operation) {
  TGraphicControl::Notification(component, operation);
  if (operation == opRemove && component == focusControl_) focusControl_ = nullptr;
}

std::string TCustomLabel::GetLabelText() { return Caption(); }

void TCustomLabel::DoDrawText(RECT& rect, UINT flags) {
  std::string text = GetLabelText();
  // When measuring, an empty caption or a lone accelerator marker would measure zero high. The
  // added space keeps the label one line tall.
  if ((flags & DT_CALCRECT) && (text.empty() || (showAccelChar_ && text[0] == '&' && text.size() == 1)))
    text += ' ';
  // Without accelerators a '&' is shown as it is, not taken as a prefix.
  if (!showAccelChar_) flags |= DT_NOPREFIX;
  if (flags & DT_CALCRECT) {
    // Measuring can happen outside painting (from AdjustBounds), so a memory context with the font
    // is used instead of the canvas.
    TMeasureDC m(Font());
    ::DrawText(m.dc(), text.data(), static_cast<int>(text.size()), &rect, flags);
    return;
  }
  DrawTextOn(Canvas(), text, rect, flags, Enabled() ? Font()->Color() : clGrayText);
}

void TCustomLabel::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  if (!transparent_) Fill(c, r, Color());
  UINT flags = DT_EXPANDTABS;
  if (wordWrap_) flags |= DT_WORDBREAK;
  if (alignment_ == taCenter) flags |= DT_CENTER;
  if (alignment_ == taRightJustify) flags |= DT_RIGHT;
  if (layout_ != tlTop) {
    RECT calc = r;
    DoDrawText(calc, flags | DT_CALCRECT);
    Integer h = calc.bottom - calc.top;
    // For a 40-pixel client and a 16-pixel text, tlBottom moves the text down 24 pixels and
    // tlCenter 12.
    Integer offset = layout_ == tlBottom ? r.Height() - h : (r.Height() - h) / 2;
    r.top += offset;
  }
  DoDrawText(r, flags);
}

void TCustomLabel::AdjustBounds() {
  if (!autoSize_) return;
  // With word wrap the width stays and only the height follows the wrapped text. Without it,
  // DT_CALCRECT widens the zero-width rectangle to the single line's width.
  RECT r{0, 0, wordWrap_ ? Width() : 0, 0};
  UINT flags = DT_EXPANDTABS | DT_CALCRECT;
  if (wordWrap_) flags |= DT_WORDBREAK;
  DoDrawText(r, flags);
  Integer w = wordWrap_ ? Width() : r.right - r.left;
  Integer x = Left();
  // Right alignment keeps the right edge and centring keeps the centre. With Left 10, Width 100
  // and a 60-pixel text, x becomes 50 or 30.
  if (!wordWrap_ && alignment_ == taRightJustify) x = Left() + Width() - w;
  if (!wordWrap_ && alignment_ == taCenter) x = Left() + (Width() - w) / 2;
  SetBounds(x, Top(), w, r.bottom - r.top);
}

void TCustomLabel::WndProc(TMessage& m) {
  switch (m.Msg) {
    case CM_TEXTCHANGED:
    case CM_FONTCHANGED:
      // Text and font changes can alter the auto size, so bounds are recomputed before repainting.
      AdjustBounds();
      Invalidate();
      return;
    case CM_DIALOGCHAR:
      // An accelerator moves the focus to the associated control. Result 1 tells the sender the
      // character was used.
      if (focusControl_ && Enabled() && Visible() && showAccelChar_ &&
          IsAccel(static_cast<Word>(m.WParam), Caption()) && focusControl_->CanFocus()) {
        focusControl_->SetFocus();
        m.Result = 1;
      }
      return;
    default:
      TGraphicControl::WndProc(m);
  }
}

// ---- TButtonControl ---------------------------------------------------------------

TButtonControl::TButtonControl(TComponent* owner) : TCustomControl(owner) {
  // A quick second click is a click of its own, never a double click (a
  // user clicking twice quickly means two clicks).
  SetControlStyle(ControlStyle() & ~csDoubleClicks);
  SetTabStop(true);
  SetParentColor(false);
  SetColor(clBtnFace);
}

void TButtonControl::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  // The focus moves before the base handler runs, so mouse handlers already see the button
  // focused.
  if (button == mbLeft) FocusIfPossible(this);
  TCustomControl::MouseDown(button, shift, x, y);
}

void TButtonControl::DrawCaption(TCanvas* canvas, RECT r, UINT format) {
  TColor color = Enabled() ? Font()->Color() : clGrayText;
  DrawTextOn(canvas, Caption(), r, format | DT_SINGLELINE | DT_VCENTER, color);
}

void TButtonControl::DoEnter() {
  Invalidate();
  TCustomControl::DoEnter();
}

void TButtonControl::DoExit() {
  Invalidate();
  TCustomControl::DoExit();
}

// ---- TButton ------------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TButtonControl(owner) { SetBounds(0, 0, 75, 25); }

void TButton::SetDefault(bool value) {
  if (value == default_) return;
  default_ = value;
  Invalidate();
}

// The focused button is the one Enter acts on. When a different button has the focus, the default
// button yields; otherwise the default flag decides.
bool TButton::Active() {
  TWinControl* focused = FindControl(GetFocus());
  if (focused == this) return true;
  if (dynamic_cast<TButton*>(focused)) return false;
  return default_;
}

void TButton::Click() {
  // The modal result reaches the parent form before the base Click runs the button's own handlers.
  if (modalResult_ != mrNone) {
    if (TForm* form = GetParentForm(this)) form->SetModalResult(modalResult_);
  }
  TButtonControl::Click();
}

void TButton::SetPressed(bool value) {
  if (value == pressed_) return;
  pressed_ = value;
  Invalidate();
}

void TButton::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      // Dialog navigation learns whether this is the default push button right now, following
      // Active.
      m.Result = DLGC_BUTTON | (Active() ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
      return;
    case CM_DIALOGKEY: {
      Word key = static_cast<Word>(m.WParam);
      // Enter triggers the active button and Escape the cancel button, but only with no Shift,
      // Ctrl or Alt held and only while the button can take the focus. Any other key goes on to
      // the base handler.
      if (((key == VK_RETURN && Active()) || (key == VK_ESCAPE && cancel_)) &&
          (KeyDataToShiftState(m.LParam) & (ssShift | ssCtrl | ssAlt)) == 0 && CanFocus()) {
        Click();
        m.Result = 1;
        return;
      }
      TButtonControl::WndProc(m);
      return;
    }
    case CM_DIALOGCHAR:
      if (IsAccel(static_cast<Word>(m.WParam), Caption()) && CanFocus()) {
        Click();
        m.Result = 1;
        return;
      }
      TButtonControl::WndProc(m);
      return;
    case CM_FOCUSCHANGED:
      Invalidate();
      TButtonControl::WndProc(m);
      return;
    case CM_MOUSERELEASED:
      // After a release the button looks pressed only while Space is still held on it.
      mouseDown_ = false;
      SetPressed(spaceDown_);
      TButtonControl::WndProc(m);
      return;
    default:
      TButtonControl::WndProc(m);
  }
}

void TButton::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Color());
  // A focused button, or the default one while it is active, gets an extra one-pixel frame, and
  // everything inside moves in by one.
  bool active = Focused() || (default_ && Active());
  if (active) {
    c->Brush()->SetColor(clWindowFrame);
    c->FrameRect(r);
    r = Inflated(r, 1);
  }
  Edge(c, r, pressed_ ? EDGE_SUNKEN : EDGE_RAISED);
  // For a focused 75 x 25 button: frame {0,0,75,25}, edge {1,1,74,24}, content {3,3,72,22}, focus
  // rectangle {4,4,71,21}.
  RECT inner = Inflated(r, 2);
  DrawContent(c, inner, pressed_);
  if (Focused()) {
    RECT f = Inflated(r, 3);
    c->Brush()->SetColor(Color());
    c->DrawFocusRect(f);
  }
}

void TButton::DrawContent(TCanvas* canvas, RECT r, bool pressed) {
  // A pressed button shows its caption one pixel down and to the right.
  if (pressed) {
    r.left += 1;
    r.top += 1;
    r.right += 1;
    r.bottom += 1;
  }
  DrawCaption(canvas, r, DT_CENTER);
}

void TButton::KeyDown(Word& key, TShiftState shift) {
  TButtonControl::KeyDown(key, shift);
  // Space presses the button only with no modifier held. Clearing key stops further handling.
  if (key == VK_SPACE && shift == 0) {
    spaceDown_ = true;
    SetPressed(true);
    key = 0;
  }
}

void TButton::KeyUp(Word& key, TShiftState shift) {
  TButtonControl::KeyUp(key, shift);
  // Releasing Space clicks only if the press also began on this button (spaceDown_), so a Space
  // pressed elsewhere does nothing.
  if (key == VK_SPACE && spaceDown_) {
    spaceDown_ = false;
    SetPressed(false);
    key = 0;
    Click();
  }
}

void TButton::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TButtonControl::MouseDown(button, shift, x, y);
  if (button == mbLeft && Enabled()) {
    mouseDown_ = true;
    SetPressed(true);
  }
}

void TButton::MouseMove(TShiftState shift, Integer x, Integer y) {
  // While the left button is held, the pressed look follows whether the pointer is over the
  // button.
  if (mouseDown_) SetPressed(Contains(ClientRect(), x, y));
  TButtonControl::MouseMove(shift, x, y);
}

void TButton::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) {
    mouseDown_ = false;
    SetPressed(false);
  }
  TButtonControl::MouseUp(button, shift, x, y);
}

void TButton::DoExit() {
  // Losing the focus forgets a held Space, so releasing it later cannot click this button.
  spaceDown_ = false;
  SetPressed(false);
  TButtonControl::DoExit();
}

// ---- TCustomCheckBox / TRadioButton -------------------------------------------------

TCustomCheckBox::TCustomCheckBox(TComponent* owner) : TButtonControl(owner) {
  SetBounds(0, 0, 97, 17);
}

// An unchanged state returns before anything fires. Every real change, whether made by code or by
// the user, repaints and fires the base Click.
void TCustomCheckBox::SetState(TCheckBoxState value) {
  if (value == state_) return;
  state_ = value;
  Invalidate();
  // The base Click is called because this class's Click toggles, which would change the state
  // again.
  TButtonControl::Click();
}

void TCustomCheckBox::SetAlignment(TLeftRight value) {
  if (value == alignment_) return;
  alignment_ = value;
  Invalidate();
}

void TCustomCheckBox::Toggle() {
  switch (state_) {
    // The order is unchecked, grayed (only when allowed), checked, then unchecked again.
    case cbUnchecked: SetState(allowGrayed_ ? cbGrayed : cbChecked); break;
    case cbGrayed: SetState(cbChecked); break;
    case cbChecked: SetState(cbUnchecked); break;
  }
}

void TCustomCheckBox::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      m.Result = DLGC_BUTTON;
      return;
    case CM_DIALOGCHAR:
      if (IsAccel(static_cast<Word>(m.WParam), Caption()) && CanFocus()) {
        SetFocus();
        // The toggle happens only if the focus really arrived.
        if (Focused()) Toggle();
        m.Result = 1;
        return;
      }
      TButtonControl::WndProc(m);
      return;
    default:
      TButtonControl::WndProc(m);
  }
}

void TCustomCheckBox::DrawMark(TCanvas* c, const RECT& box) {
  // A grayed box keeps the button-face background and a gray mark, as does a disabled one.
  Fill(c, box, Enabled() && state_ != cbGrayed ? clWindow : clBtnFace);
  Edge(c, box, EDGE_SUNKEN);
  if (state_ == cbUnchecked) return;
  TColor color = Enabled() && state_ == cbChecked ? clWindowText : clGrayText;
  c->Pen()->SetColor(color);
  c->Pen()->SetWidth(1);
  // A check mark three pixels thick.
  Integer x = box.left + 3, y = box.top + 5;
  // The mark is drawn three times, one pixel lower each time. For a box at {0,2,13,15} the first
  // stroke runs (3,7) to (5,9) to (10,4).
  for (Integer i = 0; i < 3; ++i) {
    c->MoveTo(x, y + i);
    c->LineTo(x + 2, y + 2 + i);
    c->LineTo(x + 7, y - 3 + i);
  }
}

void TCustomCheckBox::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Color());
  // In a 17-pixel-high control the 13-pixel mark starts at y = 2. The text keeps a 4-pixel gap
  // from the mark on either side.
  Integer top = (r.Height() - kMarkSize) / 2;
  RECT box, text;
  if (alignment_ == taRightOfText) {
    box = RECT{0, top, kMarkSize, top + kMarkSize};
    text = RECT{kMarkSize + 4, 0, r.right, r.bottom};
  } else {
    box = RECT{r.right - kMarkSize, top, r.right, top + kMarkSize};
    text = RECT{0, 0, r.right - kMarkSize - 4, r.bottom};
  }
  DrawMark(c, box);
  DrawCaption(c, text, DT_LEFT);
  if (Focused()) {
    RECT calc{0, 0, 0, 0};
    TMeasureDC m(Font());
    std::string cap = Caption();
    ::DrawText(m.dc(), cap.data(), static_cast<int>(cap.size()), &calc, DT_SINGLELINE | DT_CALCRECT);
    Integer h = calc.bottom - calc.top;
    // The focus rectangle surrounds the caption's measured width plus one pixel each side, clipped
    // to the text area, and is centred on one line's height.
    RECT f{text.left - 1, (r.Height() - h) / 2 - 1, std::min(text.right, text.left + calc.right + 1),
           (r.Height() - h) / 2 + h + 1};
    c->Brush()->SetColor(Color());
    c->DrawFocusRect(f);
  }
}

void TCustomCheckBox::KeyDown(Word& key, TShiftState shift) {
  TButtonControl::KeyDown(key, shift);
  if (key == VK_SPACE && shift == 0) {
    spaceDown_ = true;
    key = 0;
  }
}

void TCustomCheckBox::KeyUp(Word& key, TShiftState shift) {
  TButtonControl::KeyUp(key, shift);
  if (key == VK_SPACE && spaceDown_) {
    spaceDown_ = false;
    key = 0;
    Toggle();
  }
}

// A mouse click toggles; Toggle then reports the change through SetState's base Click.
void TCustomCheckBox::Click() { Toggle(); }

void TCustomCheckBox::DoExit() {
  spaceDown_ = false;
  TButtonControl::DoExit();
}

TRadioButton::TRadioButton(TComponent* owner) : TCustomCheckBox(owner) {
  SetBounds(0, 0, 113, 17);
}

void TRadioButton::Toggle() {
  if (state_ == cbChecked) return;  // a radio button is unchecked only by a sibling
  state_ = cbChecked;
  Invalidate();
  // Siblings are unchecked directly, without a click of their own; only this button reports the
  // change.
  if (TWinControl* p = Parent()) {
    for (Integer i = 0; i < p->ControlCount(); ++i) {
      auto* other = dynamic_cast<TRadioButton*>(p->Controls(i));
      if (other && other != this && other->state_ != cbUnchecked) {
        other->state_ = cbUnchecked;
        other->Invalidate();
      }
    }
  }
  TButtonControl::Click();
}

void TRadioButton::SetState(TCheckBoxState value) {
  // Checking goes through Toggle so that siblings are unchecked too. Unchecking by code is allowed
  // and fires a click when the state changes.
  if (value == cbChecked) {
    Toggle();
    return;
  }
  if (state_ == cbUnchecked) return;
  state_ = cbUnchecked;
  Invalidate();
  TButtonControl::Click();
}

void TRadioButton::WndProc(TMessage& m) {
  if (m.Msg == WM_GETDLGCODE) {
    // Wanting arrow keys keeps them here for KeyDown's movement within the group.
    m.Result = DLGC_BUTTON | DLGC_RADIOBUTTON | DLGC_WANTARROWS;
    return;
  }
  TCustomCheckBox::WndProc(m);
}

void TRadioButton::KeyDown(Word& key, TShiftState shift) {
  TCustomCheckBox::KeyDown(key, shift);
  if (key != VK_UP && key != VK_DOWN && key != VK_LEFT && key != VK_RIGHT) return;
  TWinControl* p = Parent();
  if (!p) return;
  bool forward = key == VK_DOWN || key == VK_RIGHT;
  key = 0;
  // The next enabled, visible radio button of the same parent, in tab order.
  std::vector<TRadioButton*> group;
  std::vector<TWinControl*> order;
  // The group is this parent's radio buttons in tab order; other controls in between do not split
  // it.
  p->GetTabOrderList(order);
  for (TWinControl* w : order)
    if (auto* r = dynamic_cast<TRadioButton*>(w); r && r->Parent() == p) group.push_back(r);
  auto it = std::find(group.begin(), group.end(), this);
  if (it == group.end()) return;
  size_t n = group.size();
  size_t i = static_cast<size_t>(it - group.begin());
  for (size_t step = 1; step < n; ++step) {
    // Moves with wrap-around. With three buttons, forward from index 2 reaches 0 and backward from
    // 0 reaches 2. Buttons that cannot take the focus are skipped, and the one reached is checked.
    TRadioButton* next = group[(forward ? i + step : i + n - step) % n];
    if (!next->CanFocus()) continue;
    next->SetFocus();
    next->Toggle();
    return;
  }
}

void TRadioButton::DrawMark(TCanvas* c, const RECT& box) {
  c->Pen()->SetColor(clBtnShadow);
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(Enabled() ? clWindow : clBtnFace);
  c->Ellipse(box.left, box.top, box.right, box.bottom);
  if (state_ != cbChecked) return;
  TColor color = Enabled() ? clWindowText : clGrayText;
  c->Pen()->SetColor(color);
  c->Brush()->SetColor(color);
  // Inset 4 on each side turns the 13-pixel circle into a 5-pixel dot.
  c->Ellipse(box.left + 4, box.top + 4, box.right - 4, box.bottom - 4);
}

// ---- TLineEditor ------------------------------------------------------------------

void TLineEditor::Select(Integer start, Integer length) {
  Integer n = static_cast<Integer>(text.size());
  // Both values are clamped to the text. With 5 characters, Select(3, 10) selects 2, leaving
  // anchor 3 and caret 5.
  start = std::clamp(start, 0, n);
  length = std::clamp(length, 0, n - start);
  anchor = start;
  caret = start + length;
}

void TLineEditor::MoveTo(Integer pos, bool extend) {
  caret = std::clamp(pos, 0, static_cast<Integer>(text.size()));
  // Extending keeps the anchor, so the selection runs from the anchor to the new caret.
  if (!extend) anchor = caret;
}

bool TLineEditor::ReplaceSelection(const std::string& s, Integer maxLength) {
  Integer start = SelStart();
  Integer len = SelLength();
  std::string add = s;
  if (maxLength > 0) {
    // The room left counts the selected text as freed. With maxLength 10, an 8-character text and
    // 2 selected, room is 4, so inserting "abcdef" keeps "abcd".
    Integer room = maxLength - (static_cast<Integer>(text.size()) - len);
    if (room < 0) room = 0;
    if (static_cast<Integer>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  // False when nothing would change: nothing to insert (or no room) and nothing selected.
  if (add.empty() && len == 0) return false;
  text.replace(static_cast<size_t>(start), static_cast<size_t>(len), add);
  caret = anchor = start + static_cast<Integer>(add.size());
  return true;
}

namespace {
// Only spaces and tabs separate words; punctuation belongs to a word.
bool IsWordChar(char c) { return c != ' ' && c != '\t'; }

// The edit and the combo's edit part share the one-line editing below.

// The caret position nearest to `target` pixels into `shown`.
Integer PosAtX(TFont* font, const std::string& shown, Integer target) {
  // A text is as wide as the sum of its characters' advances, so one pass
  // over the advances finds the spot; measuring each prefix afresh made a
  // click in a long text take quadratic time.
  Integer n = static_cast<Integer>(shown.size());
  TMeasureDC m(font);
  Integer advance[256] = {};
  // Advances are fetched for all 256 single-byte codes, since the text is one byte per character.
  // Without metrics the answer is position 0.
  if (!m.dc() || !GetCharWidth(m.dc(), 0, 255, advance)) return 0;
  Integer prev = 0;
  for (Integer i = 1; i <= n; ++i) {
    Integer w = prev + advance[static_cast<Byte>(shown[static_cast<size_t>(i - 1)])];
    // The boundary is the rounded-up midpoint of a character. For a 6-pixel first character, a
    // target below 3 gives position 0 and 3 to 5 gives position 1.
    if (target < (prev + w) / 2 + ((prev + w) % 2)) return i - 1;
    prev = w;
  }
  return n;
}

// Scrolls so that the caret, `caretX` pixels into the text, stays within
// `width` pixels.
void ScrollToCaret(TLineEditor& ed, Integer caretX, Integer width) {
  // With width 100 and scroll 0, a caret at 150 sets scroll to 51 so the caret sits at pixel 99. A
  // caret at 20 then brings scroll back to 20.
  if (caretX - ed.scroll < 0) ed.scroll = caretX;
  if (caretX - ed.scroll > width - 1) ed.scroll = caretX - width + 1;
  if (ed.scroll < 0) ed.scroll = 0;
}

// Draws `shown` from x0 and, when `withSelection`, the selection over it.
// `xOfPos` gives the pixel offset of a text position.
template <typename XOfPosFn>
void PaintLine(TCanvas* c, TFont* font, bool enabled, const std::string& shown,
               const TLineEditor& ed, Integer x0, Integer y, Integer lineH, bool withSelection,
               XOfPosFn xOfPos) {
  c->Brush()->SetStyle(bsClear);
  c->Font()->SetColor(enabled ? font->Color() : clGrayText);
  c->TextOut(x0, y, shown);
  // The whole line is drawn first, then the selected part is filled and drawn again in highlight
  // colours at the same place. The caller sets the clipping.
  if (withSelection && ed.SelLength() > 0) {
    Integer s = ed.SelStart(), e = s + ed.SelLength();
    Integer xs = x0 + xOfPos(s), xe = x0 + xOfPos(e);
    Fill(c, RECT{xs, y, xe, y + lineH}, clHighlight);
    c->Brush()->SetStyle(bsClear);
    c->Font()->SetColor(clHighlightText);
    c->TextOut(xs, y, shown.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
  }
}

// Left, Right (by word with Ctrl), Home and End, extending the selection
// with Shift. Answers whether `key` was one of them.
bool MoveByKey(TLineEditor& ed, Word key, bool ext, bool ctrl) {
  switch (key) {
    case VK_LEFT:
      // Without Shift or Ctrl, Left with a selection collapses it to its start instead of moving;
      // Right likewise goes to its end.
      if (!ext && !ctrl && ed.SelLength() > 0) ed.MoveTo(ed.SelStart(), false);
      else ed.MoveTo(ctrl ? ed.WordLeft(ed.caret) : ed.caret - 1, ext);
      return true;
    case VK_RIGHT:
      if (!ext && !ctrl && ed.SelLength() > 0) ed.MoveTo(ed.SelStart() + ed.SelLength(), false);
      else ed.MoveTo(ctrl ? ed.WordRight(ed.caret) : ed.caret + 1, ext);
      return true;
    case VK_HOME:
      ed.MoveTo(0, ext);
      return true;
    case VK_END:
      ed.MoveTo(static_cast<Integer>(ed.text.size()), ext);
      return true;
    default:
      return false;
  }
}

// The canvas an owner-drawn item in state `st` starts from: the control's
// font, and highlight colours when selected, else `background` with the
// text greyed when disabled.
void PrepareItemCanvas(TCanvas* c, TFont* font, TOwnerDrawState st, TColor background) {
  c->Font()->Assign(font);
  c->Brush()->SetStyle(bsSolid);
  if (st & odSelected) {
    c->Brush()->SetColor(clHighlight);
    c->Font()->SetColor(clHighlightText);
  } else {
    c->Brush()->SetColor(background);
    if (st & odDisabled) c->Font()->SetColor(clGrayText);
  }
}

// One line: the text up to the first line break.
std::string FirstLine(std::string s) {
  // A pasted text with line breaks keeps only its first line.
  size_t cut = s.find_first_of("\r\n");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}
}  // namespace

// Skips separators, then the word before them: in "foo bar", 7 gives 4 and 4 gives 0.
Integer TLineEditor::WordLeft(Integer pos) const {
  while (pos > 0 && !IsWordChar(text[static_cast<size_t>(pos - 1)])) --pos;
  while (pos > 0 && IsWordChar(text[static_cast<size_t>(pos - 1)])) --pos;
  return pos;
}

// Skips the rest of the word, then the separators after it: in "foo bar", 0 gives 4.
Integer TLineEditor::WordRight(Integer pos) const {
  Integer n = static_cast<Integer>(text.size());
  while (pos < n && IsWordChar(text[static_cast<size_t>(pos)])) ++pos;
  while (pos < n && !IsWordChar(text[static_cast<size_t>(pos)])) ++pos;
  return pos;
}

// Templates over the edit and the combo, which both provide ed_, selecting_, caretMade_, PosFromX,
// UpdateCaret and Invalidate, so their mouse and caret handling stay the same.
struct TLineEditOps {
  // Selects and shows the caret at the selection's end.
  template <typename Control>
  static void Select(Control& c, Integer start, Integer length) {
    c.ed_.Select(start, length);
    c.Invalidate();
    c.UpdateCaret();
  }

  // A press at `x`: the caret goes there (extending with Shift) and a drag
  // selection begins.
  template <typename Control>
  static void BeginDrag(Control& c, Integer x, TShiftState shift) {
    c.ed_.MoveTo(c.PosFromX(x), (shift & ssShift) != 0);
    c.selecting_ = true;
    c.Invalidate();
    c.UpdateCaret();
  }

  template <typename Control>
  static void Drag(Control& c, Integer x) {
    if (!c.selecting_) return;
    c.ed_.MoveTo(c.PosFromX(x), true);
    c.Invalidate();
    c.UpdateCaret();
  }

  // Gaining the focus: a caret as high as a line (within `room` pixels).
  template <typename Control>
  static void MakeCaret(Control& c, Integer room) {
    // The caret is a line high but no taller than the room, and at least 1: a 16-pixel line in 13
    // pixels of room gives 13.
    Integer h = std::min(LineHeightOf(c.Font()), std::max(1, room));
    CreateCaret(c.Handle(), 0, 1, h);
    c.caretMade_ = true;
    c.UpdateCaret();
    ShowCaret(c.Handle());
  }

  // Losing the focus: no caret and no drag selection.
  template <typename Control>
  static void DropCaret(Control& c) {
    if (c.caretMade_) {
      DestroyCaret();
      c.caretMade_ = false;
    }
    c.selecting_ = false;
  }
};

// ---- TCustomEdit --------------------------------------------------------------------

TCustomEdit::TCustomEdit(TComponent* owner) : TCustomControl(owner) {
  SetTabStop(true);
  SetParentColor(false);
  SetColor(clWindow);
  SetCursor(crIBeam);
  SetBounds(0, 0, 121, 21);
}

TCustomEdit::~TCustomEdit() {
  if (caretMade_) DestroyCaret();
}

std::string TCustomEdit::CaseOf(const std::string& s) const {
  switch (charCase_) {
    case ecUpperCase: return AnsiUpperCase(s);
    case ecLowerCase: return AnsiLowerCase(s);
    default: return s;
  }
}

void TCustomEdit::SetPasswordChar(char value) {
  if (value == passwordChar_) return;
  passwordChar_ = value;
  Invalidate();
}

void TCustomEdit::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  readOnly_ = value;
  Invalidate();
}

void TCustomEdit::SetCharCase(TEditCharCase value) {
  if (value == charCase_) return;
  charCase_ = value;
  // The new case is applied to the current text through SetText, so TextChanged and Change follow.
  SetText(CaseOf(ed_.text));
}

void TCustomEdit::TextChanged() {
  // Text set by code is case-converted and written back to text_, and the caret and scroll go back
  // to the start.
  settingText_ = true;
  ed_.text = CaseOf(text_);
  text_ = ed_.text;
  ed_.caret = ed_.anchor = 0;
  ed_.scroll = 0;
  settingText_ = false;
  TCustomControl::TextChanged();
  UpdateCaret();
  Change();
}

void TCustomEdit::UserChanged() {
  // User edits keep the caret where it is, mark the edit modified and mirror the text to the
  // window before Change.
  text_ = ed_.text;
  modified_ = true;
  if (HandleAllocated()) SetWindowText(Handle(), text_);
  Invalidate();
  UpdateCaret();
  Change();
}

void TCustomEdit::SetSelStart(Integer value) { TLineEditOps::Select(*this, value, 0); }

void TCustomEdit::SetSelLength(Integer value) {
  TLineEditOps::Select(*this, ed_.SelStart(), value);
}

void TCustomEdit::SetSelText(const std::string& value) {
  if (ed_.ReplaceSelection(CaseOf(value), 0)) UserChanged();
}

void TCustomEdit::SelectAll() {
  TLineEditOps::Select(*this, 0, static_cast<Integer>(ed_.text.size()));
}

void TCustomEdit::ClearSelection() {
  if (ed_.SelLength() > 0 && ed_.ReplaceSelection("", 0)) UserChanged();
}

void TCustomEdit::CopyToClipboard() {
  // A password field never puts its text on the clipboard.
  if (passwordChar_ || ed_.SelLength() == 0) return;
  Clipboard().SetAsText(ed_.SelText());
}

void TCustomEdit::CutToClipboard() {
  if (passwordChar_ || readOnly_ || ed_.SelLength() == 0) return;
  CopyToClipboard();
  ClearSelection();
}

void TCustomEdit::PasteFromClipboard() {
  if (readOnly_) return;
  // Only the first line is pasted, converted to the edit's case and cut to maxLength.
  std::string s = FirstLine(Clipboard().AsText());
  if (ed_.ReplaceSelection(CaseOf(s), maxLength_)) UserChanged();
}

std::string TCustomEdit::DisplayText() const {
  // The mask is as long as the text, and widths are measured on it, so caret positions match what
  // is shown.
  if (passwordChar_) return std::string(ed_.text.size(), passwordChar_);
  return ed_.text;
}

// Text sits 3 pixels in: the 2-pixel well edge plus one.
RECT TCustomEdit::TextRect() { return Inflated(ClientRect(), kWellEdge + 1); }

Integer TCustomEdit::XOfPos(Integer pos) {
  std::string shown = DisplayText();
  return TextWidthIn(Font(), shown.substr(0, static_cast<size_t>(pos)));
}

Integer TCustomEdit::PosFromX(Integer x) {
  RECT tr = TextRect();
  // Converts a client x to an x within the text by removing the text inset and adding the scroll.
  return PosAtX(Font(), DisplayText(), x - tr.left + ed_.scroll);
}

POINT TCustomEdit::CaretPoint() {
  RECT tr = TextRect();
  return POINT{tr.left + XOfPos(ed_.caret) - ed_.scroll, tr.top};
}

void TCustomEdit::UpdateCaret() {
  RECT tr = TextRect();
  Integer width = std::max(1, tr.Width());
  Integer x = XOfPos(ed_.caret);
  // Scrolling is settled first, because CaretPoint subtracts the scroll. The caret is moved only
  // while this control has it and the focus.
  ScrollToCaret(ed_, x, width);
  if (caretMade_ && Focused()) {
    POINT p = CaretPoint();
    SetCaretPos(p.x, p.y);
  }
}

void TCustomEdit::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Enabled() ? Color() : clBtnFace);
  Edge(c, r, EDGE_SUNKEN);
  RECT tr = TextRect();
  HDC dc = c->Handle();
  int saved = SaveDC(dc);
  // Clipping to the text area keeps scrolled text off the sunken edge. SaveDC and RestoreDC undo
  // the clip afterwards.
  IntersectClipRect(dc, tr.left, tr.top, tr.right, tr.bottom);
  std::string shown = DisplayText();
  Integer lineH = LineHeightOf(Font());
  Integer y = tr.top + std::max(0, (tr.Height() - lineH) / 2);
  PaintLine(c, Font(), Enabled(), shown, ed_, tr.left - ed_.scroll, y, lineH, Focused(),
            [this](Integer pos) { return XOfPos(pos); });
  RestoreDC(dc, saved);
  // PaintLine leaves a clear brush, so the solid style is restored for later drawing.
  c->Brush()->SetStyle(bsSolid);
}

void TCustomEdit::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      m.Result = DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_HASSETSEL;
      return;
    case WM_SETFOCUS:
      // The base handler runs before the caret is created, and on losing the focus the caret goes
      // before the base handler.
      TCustomControl::WndProc(m);
      TLineEditOps::MakeCaret(*this, TextRect().Height());
      Invalidate();
      return;
    case WM_KILLFOCUS:
      TLineEditOps::DropCaret(*this);
      Invalidate();
      TCustomControl::WndProc(m);
      return;
    case WM_CUT: CutToClipboard(); return;
    case WM_COPY: CopyToClipboard(); return;
    case WM_PASTE: PasteFromClipboard(); return;
    case WM_CLEAR: if (!readOnly_) ClearSelection(); return;
    case CM_ENTER:
      // Entering by a mouse press does not select everything, so the click can place the caret.
      if (autoSelect_ && (ControlState() & csLButtonDown) == 0) SelectAll();
      TCustomControl::WndProc(m);
      return;
    case CM_FONTCHANGED:
      UpdateCaret();
      TCustomControl::WndProc(m);
      return;
    default:
      TCustomControl::WndProc(m);
  }
}

void TCustomEdit::KeyDown(Word& key, TShiftState shift) {
  TCustomControl::KeyDown(key, shift);
  bool ext = (shift & ssShift) != 0;
  bool ctrl = (shift & ssCtrl) != 0;
  if (MoveByKey(ed_, key, ext, ctrl)) {
    key = 0;
    Invalidate();
    UpdateCaret();
    return;
  }
  switch (key) {
    case VK_DELETE:
      if (readOnly_) return;
      if (ext) {
        CutToClipboard();
      } else {
        // Delete with no selection selects the next character and removes it. At the end of the
        // text MoveTo clamps, the selection stays empty, and nothing happens.
        if (ed_.SelLength() == 0) ed_.MoveTo(ed_.caret + 1, true);
        if (ed_.SelLength() > 0 && ed_.ReplaceSelection("", 0)) UserChanged();
      }
      key = 0;
      return;
    case VK_INSERT:
      // Ctrl+Insert copies and Shift+Insert pastes; plain Insert passes on.
      if (ctrl) CopyToClipboard();
      else if (ext) PasteFromClipboard();
      else return;
      key = 0;
      return;
    default:
      return;
  }
}

void TCustomEdit::KeyPress(char& key) {
  TCustomControl::KeyPress(key);
  Byte ch = static_cast<Byte>(key);
  switch (ch) {
    case 0: return;
    case 1: SelectAll(); key = 0; return;  // Ctrl+A
    // Control characters: 3 copies, 22 pastes, 24 cuts and 8 deletes backwards.
    case 3: CopyToClipboard(); key = 0; return;
    case 22: PasteFromClipboard(); key = 0; return;
    case 24: CutToClipboard(); key = 0; return;
    case 8:
      key = 0;
      if (readOnly_) return;
      if (ed_.SelLength() == 0) {
        // Ctrl+Backspace deletes back to the start of the word, plain Backspace one character.
        Integer to = IsCtrlDown() ? ed_.WordLeft(ed_.caret) : ed_.caret - 1;
        ed_.MoveTo(to, true);
      }
      if (ed_.SelLength() > 0 && ed_.ReplaceSelection("", 0)) UserChanged();
      return;
    default:
      break;
  }
  // Other control characters are ignored, and a read-only edit takes no typing.
  if (ch < 32 || readOnly_) return;
  std::string s = CaseOf(std::string(1, key));
  key = 0;
  if (ed_.ReplaceSelection(s, maxLength_)) UserChanged();
}

void TCustomEdit::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) {
    FocusIfPossible(this);
    // The press of a double click does not start a drag, so DblClick's word selection stays.
    if (!(shift & ssDouble)) TLineEditOps::BeginDrag(*this, x, shift);
  }
  if (button == mbMiddle && !readOnly_) {
    // The display's selection goes in where the middle button was pressed.
    std::string text;
    // Inserts at the pointer without moving the selection there first, and only when the display
    // has a selection to give.
    if (GetSelectionText(&text)) {
      FocusIfPossible(this);
      ed_.MoveTo(PosFromX(x), false);
      if (ed_.ReplaceSelection(CaseOf(FirstLine(text)), maxLength_)) UserChanged();
      Invalidate();
      UpdateCaret();
    }
  }
  TCustomControl::MouseDown(button, shift, x, y);
}

void TCustomEdit::MouseMove(TShiftState shift, Integer x, Integer y) {
  TLineEditOps::Drag(*this, x);
  TCustomControl::MouseMove(shift, x, y);
}

void TCustomEdit::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) {
    selecting_ = false;
    // Selected text is offered as the display's selection (never a password).
    if (ed_.SelLength() > 0 && !passwordChar_) SetSelectionText(ed_.SelText());
  }
  TCustomControl::MouseUp(button, shift, x, y);
}

void TCustomEdit::DblClick() {
  // The word under the caret (the whole text of a password field).
  if (passwordChar_) {
    SelectAll();
  } else {
    // The word around the caret: in "foo bar" with the caret at 5, s = 4 and e = 7, selecting
    // "bar".
    Integer s = ed_.caret, e = ed_.caret;
    Integer n = static_cast<Integer>(ed_.text.size());
    while (s > 0 && IsWordChar(ed_.text[static_cast<size_t>(s - 1)])) --s;
    while (e < n && IsWordChar(ed_.text[static_cast<size_t>(e)])) ++e;
    ed_.Select(s, e - s);
    Invalidate();
    UpdateCaret();
  }
  // Ends any drag, so moving the mouse afterwards does not change the word selection.
  selecting_ = false;
  TCustomControl::DblClick();
}

// ---- TControlItems ----------------------------------------------------------------

void TControlItems::Changed() {
  TStringList::Changed();
  // During a batch update the owner is told nothing; the final Changed after the update does that.
  if (changed_ && !Updating()) changed_();
}

// ---- TCustomListBox ------------------------------------------------------------------

TCustomListBox::TCustomListBox(TComponent* owner)
    : TCustomControl(owner), items_(std::make_unique<TControlItems>([this] { ItemsChanged(); })) {
  SetTabStop(true);
  SetParentColor(false);
  SetColor(clWindow);
  SetBounds(0, 0, 121, 97);
  // OnClick tells a choice of item, not a click of the mouse.
  SetControlStyle(ControlStyle() & ~csClickEvents);
}

TCustomListBox::~TCustomListBox() = default;

void TCustomListBox::ItemsChanged() {
  Integer n = items_->Count();
  // After removals the selection falls back to the last item, or to -1 when the list is empty, and
  // the top index stays in range.
  if (itemIndex_ >= n) itemIndex_ = n - 1;
  if (topIndex_ >= n) topIndex_ = std::max(0, n - 1);
  UpdateScrollBar();
  Invalidate();
}

Integer TCustomListBox::ItemHeight() const {
  if (itemHeight_ > 0) return itemHeight_;
  // The default item height is one text line plus a pixel.
  return LineHeightOf(const_cast<TCustomListBox*>(this)->Font()) + 1;
}

void TCustomListBox::SetItemHeight(Integer value) {
  itemHeight_ = std::max(0, value);
  UpdateScrollBar();
  Invalidate();
}

void TCustomListBox::SetStyle(TListBoxStyle value) {
  if (value == style_) return;
  style_ = value;
  Invalidate();
}

void TCustomListBox::MeasureItem(Integer index, Integer& height) {
  if (OnMeasureItem) OnMeasureItem(this, index, height);
}

Integer TCustomListBox::HeightOf(Integer index) {
  Integer h = ItemHeight();
  if (style_ == lbOwnerDrawVariable) MeasureItem(index, h);
  // Variable-height lists ask OnMeasureItem for each item. The result is at least 1 so the row
  // loops always move forward.
  return std::max(1, h);
}

RECT TCustomListBox::ItemRect(Integer index) {
  RECT client = Inflated(ClientRect(), kWellEdge);
  Integer y = client.top;
  // Items scrolled above the top have no rectangle.
  if (index < topIndex_) return RECT{0, 0, 0, 0};
  for (Integer i = topIndex_; i < index; ++i) y += HeightOf(i);
  return RECT{client.left, y, client.right, y + HeightOf(index)};
}

Integer TCustomListBox::VisibleCount() {
  RECT client = Inflated(ClientRect(), kWellEdge);
  Integer y = client.top, count = 0;
  for (Integer i = topIndex_; i < items_->Count(); ++i) {
    y += HeightOf(i);
    if (y > client.bottom) break;
    ++count;
  }
  // Counts only rows that fit entirely, but at least 1 so paging and scrolling always move.
  return std::max<Integer>(1, count);
}

Integer TCustomListBox::ItemAtPos(POINT p, bool existing) {
  RECT client = Inflated(ClientRect(), kWellEdge);
  if (!Contains(client, p.x, p.y)) return -1;
  Integer y = client.top;
  for (Integer i = topIndex_; i < items_->Count(); ++i) {
    Integer h = HeightOf(i);
    if (p.y >= y && p.y < y + h) return i;
    y += h;
  }
  return existing ? -1 : items_->Count();
}

void TCustomListBox::SetItemIndex(Integer index) {
  // Any index outside the list means no selection.
  if (index < -1 || index >= items_->Count()) index = -1;
  if (index == itemIndex_) return;
  itemIndex_ = index;
  if (index >= 0) MakeVisible(index);
  Invalidate();
}

void TCustomListBox::SetTopIndex(Integer index) {
  index = std::clamp(index, 0, std::max(0, items_->Count() - 1));
  if (index == topIndex_) return;
  topIndex_ = index;
  UpdateScrollBar();
  Invalidate();
}

void TCustomListBox::MakeVisible(Integer index) {
  // Upward it jumps straight to the item. Downward it scrolls one item at a time and recounts the
  // visible rows each step, because variable heights change that count.
  if (index < topIndex_) {
    SetTopIndex(index);
    return;
  }
  while (index >= topIndex_ + VisibleCount() && topIndex_ < index) SetTopIndex(topIndex_ + 1);
}

void TCustomListBox::UpdateScrollBar() {
  if (!HandleAllocated()) return;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, items_->Count() - 1);
  si.nPage = static_cast<UINT>(VisibleCount());
  si.nPos = topIndex_;
  // An empty list gets a range of 0 and a page of 1.
  if (items_->Count() == 0) si.nMax = 0, si.nPage = 1;
  SetScrollInfo(Handle(), SB_VERT, &si, true);
}

void TCustomListBox::CreateWnd() {
  TCustomControl::CreateWnd();
  // Items added before the window existed need their scroll bar now.
  UpdateScrollBar();
}

void TCustomListBox::Resize() {
  UpdateScrollBar();
  TCustomControl::Resize();
}

void TCustomListBox::UserSelect(Integer index, bool byMouse) {
  if (index < 0 || index >= items_->Count()) return;
  // A click on the selected item tells it again; a key only tells a change.
  bool changed = index != itemIndex_ || byMouse;
  SetItemIndex(index);
  MakeVisible(index);
  if (changed) Click();
}

void TCustomListBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  TCanvas* c = Canvas();
  // Owner drawing is used only in an owner-draw style with a handler. Otherwise the canvas
  // prepared by PrepareItemCanvas is filled and the text drawn 2 pixels in.
  if (style_ != lbStandard && OnDrawItem) {
    OnDrawItem(this, index, rect, state);
    return;
  }
  c->FillRect(rect);
  c->Brush()->SetStyle(bsClear);
  c->TextOut(rect.left + 2, rect.top, items_->Strings(index));
  c->Brush()->SetStyle(bsSolid);
}

void TCustomListBox::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Enabled() ? Color() : clBtnFace);
  Edge(c, r, EDGE_SUNKEN);
  RECT client = Inflated(r, kWellEdge);
  HDC dc = c->Handle();
  int saved = SaveDC(dc);
  IntersectClipRect(dc, client.left, client.top, client.right, client.bottom);
  Integer y = client.top;
  for (Integer i = topIndex_; i < items_->Count() && y < client.bottom; ++i) {
    Integer h = HeightOf(i);
    RECT ir{client.left, y, client.right, y + h};
    TOwnerDrawState st = 0;
    if (i == itemIndex_) st |= odSelected;
    if (!Enabled()) st |= odDisabled;
    if (i == itemIndex_ && Focused()) st |= odFocused;
    PrepareItemCanvas(c, Font(), st, Color());
    DrawItem(i, ir, st);
    // The focus rectangle goes over whatever the item drew.
    if (st & odFocused) c->DrawFocusRect(ir);
    y += h;
  }
  RestoreDC(dc, saved);
}

void TCustomListBox::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      m.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
      return;
    case WM_VSCROLL: {
      Word code = LOWORD(static_cast<uint64_t>(m.WParam));
      switch (code) {
        case SB_LINEUP: SetTopIndex(topIndex_ - 1); break;
        case SB_LINEDOWN: SetTopIndex(topIndex_ + 1); break;
        case SB_PAGEUP: SetTopIndex(topIndex_ - VisibleCount()); break;
        case SB_PAGEDOWN: SetTopIndex(topIndex_ + VisibleCount()); break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
          // The thumb position is the signed high word.
          SetTopIndex(static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam))));
          break;
        case SB_TOP: SetTopIndex(0); break;
        case SB_BOTTOM: SetTopIndex(items_->Count() - 1); break;
        default: break;
      }
      return;
    }
    case WM_MOUSEWHEEL: {
      auto delta = static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam)));
      // One 120-unit notch scrolls 3 items: -240 scrolls down 6, and a 60-unit half notch scrolls
      // nothing.
      SetTopIndex(topIndex_ - delta / WHEEL_DELTA * 3);
      m.Result = 1;
      return;
    }
    case CM_FONTCHANGED:
      UpdateScrollBar();
      TCustomControl::WndProc(m);
      return;
    default:
      TCustomControl::WndProc(m);
  }
}

void TCustomListBox::KeyDown(Word& key, TShiftState shift) {
  TCustomControl::KeyDown(key, shift);
  Integer n = items_->Count();
  if (n == 0) return;
  Integer cur = itemIndex_;
  Integer target;
  switch (key) {
    case VK_UP: target = cur < 0 ? 0 : cur - 1; break;
    case VK_DOWN: target = cur + 1; break;
    case VK_HOME: target = 0; break;
    case VK_END: target = n - 1; break;
    // Paging moves one row less than a page, so one item stays in view: from 10 with 5 visible,
    // PageUp goes to 6. The result is clamped below.
    case VK_PRIOR: target = (cur < 0 ? 0 : cur) - (VisibleCount() - 1); break;
    case VK_NEXT: target = (cur < 0 ? 0 : cur) + (VisibleCount() - 1); break;
    default: return;
  }
  key = 0;
  UserSelect(std::clamp(target, 0, n - 1));
}

void TCustomListBox::KeyPress(char& key) {
  TCustomControl::KeyPress(key);
  Byte ch = static_cast<Byte>(key);
  if (ch < 32) return;
  // The next item that starts with the letter, after the current one.
  Integer n = items_->Count();
  std::string k = AnsiUpperCase(std::string(1, key));
  for (Integer step = 1; step <= n; ++step) {
    // Searches cyclically from the item after the current one: with 5 items and item 3 selected it
    // tries 4, 0, 1, 2, 3. It compares only the first letter, case-insensitively.
    Integer i = ((itemIndex_ < 0 ? -1 : itemIndex_) + step) % n;
    std::string s = items_->Strings(i);
    if (!s.empty() && AnsiUpperCase(s.substr(0, 1)) == k) {
      UserSelect(i);
      break;
    }
  }
  key = 0;
}

void TCustomListBox::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) {
    FocusIfPossible(this);
    Integer i = ItemAtPos(POINT{x, y});
    // The press of a double click does not count as a mouse choice, so it fires Click only if the
    // item changed.
    if (i >= 0) UserSelect(i, !(shift & ssDouble));
    tracking_ = true;
  }
  TCustomControl::MouseDown(button, shift, x, y);
}

void TCustomListBox::MouseMove(TShiftState shift, Integer x, Integer y) {
  // Dragging with the left button held selects the item under the pointer. Any move without it
  // ends the tracking.
  if (tracking_ && (shift & ssLeft)) {
    Integer i = ItemAtPos(POINT{x, y});
    if (i >= 0) UserSelect(i);
  } else {
    tracking_ = false;
  }
  TCustomControl::MouseMove(shift, x, y);
}

void TCustomListBox::DoEnter() {
  Invalidate();
  TCustomControl::DoEnter();
}

void TCustomListBox::DoExit() {
  tracking_ = false;
  Invalidate();
  TCustomControl::DoExit();
}

// ---- TCustomComboBox ------------------------------------------------------------------

namespace {
const char kComboListClass[] = "QuorvelComboList";

// Maps each open drop-down window to its combo. Entries are added when the list opens and erased
// before the window is destroyed.
std::unordered_map<HWND, TCustomComboBox*>& ComboLists() {
  static std::unordered_map<HWND, TCustomComboBox*> lists;
  return lists;
}
}  // namespace

// The window procedure of drop-down lists: they belong to their combo box,
// which paints them and takes their mouse input; they never take the focus.
class TComboListWindow {
 public:
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto it = ComboLists().find(hwnd);
    TCustomComboBox* combo = it == ComboLists().end() ? nullptr : it->second;
    // Windows not in the map, including one being destroyed after its entry was erased, get
    // default handling.
    if (!combo) return DefWindowProc(hwnd, msg, wParam, lParam);
    try {
      switch (msg) {
        case WM_MOUSEACTIVATE:
          // A click in the list never activates it, so the focus stays in the combo.
          return MA_NOACTIVATE;
        case WM_ERASEBKGND:
          // The background is not erased because PaintList fills the whole client area.
          return 1;
        case WM_PAINT: {
          PAINTSTRUCT ps;
          HDC dc = BeginPaint(hwnd, &ps);
          if (dc) {
            RECT client;
            GetClientRect(hwnd, &client);
            // EndPaint runs even if painting throws. Exceptions are handed to the handleException
            // hook and go no further.
            try {
              combo->PaintList(dc, client);
            } catch (...) {
              EndPaint(hwnd, &ps);
              throw;
            }
            EndPaint(hwnd, &ps);
          }
          return 0;
        }
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
          combo->ListMouse(msg, POINT{static_cast<int16_t>(LOWORD(static_cast<uint64_t>(lParam))),
                                      static_cast<int16_t>(HIWORD(static_cast<uint64_t>(lParam)))});
          return 0;
        case WM_VSCROLL:
          combo->ListScroll(LOWORD(static_cast<uint64_t>(wParam)),
                            static_cast<int16_t>(HIWORD(static_cast<uint64_t>(wParam))));
          return 0;
        case WM_MOUSEWHEEL: {
          auto delta = static_cast<int16_t>(HIWORD(static_cast<uint64_t>(wParam)));
          // Each wheel message scrolls one row, whatever its size.
          combo->ListScroll(delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
          return 0;
        }
        default:
          break;
      }
    } catch (...) {
      if (ControlHooks().handleException) ControlHooks().handleException(combo);
      return 0;
    }
    return DefWindowProc(hwnd, msg, wParam, lParam);
  }
};

TCustomComboBox::TCustomComboBox(TComponent* owner)
    : TCustomControl(owner), items_(std::make_unique<TControlItems>([this] { ItemsChanged(); })) {
  SetTabStop(true);
  SetParentColor(false);
  SetColor(clWindow);
  SetBounds(0, 0, 145, 21);
  // OnClick tells a choice of item, not a click of the mouse.
  SetControlStyle(ControlStyle() & ~csClickEvents);
}

TCustomComboBox::~TCustomComboBox() {
  // The entry is erased before DestroyWindow, so messages sent during destruction no longer reach
  // this combo.
  if (list_) {
    ComboLists().erase(list_);
    DestroyWindow(list_);
    list_ = 0;
  }
  if (caretMade_) DestroyCaret();
}

HWND TCustomComboBox::ListHandle() const { return list_; }

void TCustomComboBox::ItemsChanged() {
  Integer n = items_->Count();
  if (itemIndex_ >= n) {
    itemIndex_ = -1;
    // When the selected item goes away, a list-only combo also clears its shown text.
    if (!Editable()) ShowText("");
  }
  if (listIndex_ >= n) listIndex_ = n - 1;
  if (listTop_ >= n) listTop_ = 0;
  if (dropped_) {
    UpdateListScrollBar();
    InvalidateRect(list_, nullptr, true);
  }
  Invalidate();
}

Integer TCustomComboBox::ItemHeight() const {
  if (itemHeight_ > 0) return itemHeight_;
  return LineHeightOf(const_cast<TCustomComboBox*>(this)->Font()) + 1;
}

void TCustomComboBox::SetItemHeight(Integer value) {
  itemHeight_ = std::max(0, value);
  Invalidate();
}

void TCustomComboBox::SetStyle(TComboBoxStyle value) {
  if (value == style_) return;
  // The list is closed before the style changes, and a list-only combo then shows its selected
  // item's text.
  SetDroppedDown(false);
  style_ = value;
  if (!Editable() && itemIndex_ >= 0) ShowText(items_->Strings(itemIndex_));
  Invalidate();
}

void TCustomComboBox::MeasureItem(Integer index, Integer& height) {
  if (OnMeasureItem) OnMeasureItem(this, index, height);
}

Integer TCustomComboBox::ItemHeightOf(Integer index) {
  Integer h = ItemHeight();
  if (VariableHeight()) MeasureItem(index, h);
  return std::max(1, h);
}

void TCustomComboBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  if (OwnerDraw() && OnDrawItem) {
    OnDrawItem(this, index, rect, state);
    return;
  }
  TCanvas* c = Canvas();
  c->FillRect(rect);
  if (index < 0 || index >= items_->Count()) return;
  c->Brush()->SetStyle(bsClear);
  Integer y = rect.top + std::max(0, (rect.Height() - c->TextHeight("Wg")) / 2);
  c->TextOut(rect.left + 2, y, items_->Strings(index));
  c->Brush()->SetStyle(bsSolid);
}

void TCustomComboBox::ShowText(const std::string& s) {
  // settingText_ makes TextChanged return at once while the text is set here. An editable combo
  // with the focus gets its text selected.
  settingText_ = true;
  ed_.text = s;
  text_ = s;
  ed_.Select(0, Focused() && Editable() ? static_cast<Integer>(s.size()) : 0);
  ed_.scroll = 0;
  if (HandleAllocated()) SetWindowText(Handle(), s);
  settingText_ = false;
  Invalidate();
  UpdateCaret();
}

void TCustomComboBox::TextChanged() {
  if (settingText_) return;
  ed_.text = text_;
  ed_.Select(0, 0);
  ed_.scroll = 0;
  // Text set by code selects the item whose text matches exactly, or none. A list-only combo shows
  // no text that is not an item.
  Integer found = items_->IndexOf(text_);
  if (!Editable()) {
    // A list-only combo shows only its items.
    itemIndex_ = found;
    if (found < 0) ed_.text = text_ = "";
  } else {
    itemIndex_ = found;
  }
  TCustomControl::TextChanged();
  UpdateCaret();
  Change();
}

void TCustomComboBox::SetItemIndex(Integer index) {
  if (index < -1 || index >= items_->Count()) index = -1;
  itemIndex_ = index;
  if (dropped_) {
    listIndex_ = index;
    ListMakeVisible(index);
    InvalidateRect(list_, nullptr, true);
  }
  // Setting the index by code shows the item's text but fires neither Change nor Click.
  ShowText(index >= 0 ? items_->Strings(index) : std::string());
}

void TCustomComboBox::Clear() {
  items_->Clear();
  itemIndex_ = -1;
  ShowText("");
}

void TCustomComboBox::UserSelect(Integer index) {
  if (index < 0 || index >= items_->Count()) return;
  // Change and Click fire when the index or the shown text differs. Re-choosing the shown item
  // fires nothing.
  bool changed = index != itemIndex_ || ed_.text != items_->Strings(index);
  itemIndex_ = index;
  ShowText(items_->Strings(index));
  if (Editable() && Focused()) SelectAll();
  if (changed) {
    Change();
    Click();
  }
}

void TCustomComboBox::SetSelStart(Integer value) { TLineEditOps::Select(*this, value, 0); }

void TCustomComboBox::SetSelLength(Integer value) {
  TLineEditOps::Select(*this, ed_.SelStart(), value);
}

void TCustomComboBox::SelectAll() {
  TLineEditOps::Select(*this, 0, static_cast<Integer>(ed_.text.size()));
}

RECT TCustomComboBox::ButtonRect() {
  RECT r = Inflated(ClientRect(), kWellEdge);
  // The button is 16 pixels wide, or narrower in a narrower box. A 145 x 21 box has button
  // {127,2,143,19} and edit area {3,3,126,18}.
  Integer w = std::min<Integer>(16, r.Width());
  return RECT{r.right - w, r.top, r.right, r.bottom};
}

RECT TCustomComboBox::EditRect() {
  RECT r = Inflated(ClientRect(), kWellEdge);
  r.right = ButtonRect().left;
  return Inflated(r, 1);
}

Integer TCustomComboBox::XOfPos(Integer pos) {
  return TextWidthIn(Font(), ed_.text.substr(0, static_cast<size_t>(pos)));
}

Integer TCustomComboBox::PosFromX(Integer x) {
  RECT er = EditRect();
  // The extra 1 matches the one-pixel text offset that Paint and UpdateCaret use.
  return PosAtX(Font(), ed_.text, x - er.left - 1 + ed_.scroll);
}

void TCustomComboBox::UpdateCaret() {
  if (!Editable()) return;
  RECT er = EditRect();
  Integer width = std::max(1, er.Width() - 2);
  Integer x = XOfPos(ed_.caret);
  ScrollToCaret(ed_, x, width);
  if (caretMade_ && Focused()) {
    Integer h = LineHeightOf(Font());
    SetCaretPos(er.left + 1 + x - ed_.scroll, er.top + std::max(0, (er.Height() - h) / 2));
  }
}

void TCustomComboBox::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Enabled() ? Color() : clBtnFace);
  Edge(c, r, EDGE_SUNKEN);
  RECT br = ButtonRect();
  Fill(c, br, clBtnFace);
  Edge(c, br, buttonDown_ ? EDGE_SUNKEN : EDGE_RAISED);
  DrawDownArrow(c, br, Enabled() ? clBtnText : clGrayText);
  RECT er = EditRect();
  HDC dc = c->Handle();
  int saved = SaveDC(dc);
  IntersectClipRect(dc, er.left, er.top, er.right, er.bottom);
  bool focused = Focused();
  if (!Editable()) {
    TOwnerDrawState st = odComboBoxEdit;
    // A list-only combo shows its item highlighted only while focused and closed. Once open, the
    // highlight moves to the list.
    if (focused && !dropped_) st |= odSelected | odFocused;
    if (!Enabled()) st |= odDisabled;
    PrepareItemCanvas(c, Font(), st, Enabled() ? Color() : clBtnFace);
    if (itemIndex_ >= 0) {
      DrawItem(itemIndex_, er, st);
    } else {
      c->FillRect(er);
    }
    if (st & odFocused) c->DrawFocusRect(er);
  } else {
    Integer lineH = LineHeightOf(Font());
    Integer y = er.top + std::max(0, (er.Height() - lineH) / 2);
    PaintLine(c, Font(), Enabled(), ed_.text, ed_, er.left + 1 - ed_.scroll, y, lineH, focused,
              [this](Integer pos) { return XOfPos(pos); });
    c->Brush()->SetStyle(bsSolid);
  }
  RestoreDC(dc, saved);
}

Integer TCustomComboBox::ListVisibleRows() {
  // Before the list window exists, the row count is the configured drop-down count.
  if (!list_) return dropDownCount_;
  RECT client;
  GetClientRect(list_, &client);
  Integer y = 0, rows = 0;
  for (Integer i = listTop_; i < items_->Count(); ++i) {
    y += ItemHeightOf(i);
    if (y > client.bottom) break;
    ++rows;
  }
  return std::max<Integer>(1, rows);
}

// Items are drawn this far in from the list's left edge; the same is kept
// free on the right.
constexpr Integer kListTextMargin = 2;

Integer TCustomComboBox::ListWidthForItems() {
  // The box's width, or more where an item's text and the list's scroll
  // bar need it: a narrow box (a size picker) would cut its own numbers.
  Integer widest = 0;
  for (Integer i = 0; i < items_->Count(); ++i) widest = std::max(widest, TextWidthIn(Font(), items_->Strings(i)));
  // The scroll bar counts only when there are more items than rows. With the widest text 30,
  // margins 4 and border 2, the need is 36, and a 40-pixel box stays at 40.
  const Integer bar = items_->Count() > dropDownCount_ ? GetSystemMetrics(SM_CXVSCROLL) : 0;
  const Integer border = 2 * GetSystemMetrics(SM_CXBORDER);
  return std::max(Width(), widest + 2 * kListTextMargin + bar + border);
}

void TCustomComboBox::UpdateListScrollBar() {
  if (!list_) return;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, items_->Count() - 1);
  // The page is the configured row count, or the item count when smaller, and at least 1.
  si.nPage = static_cast<UINT>(std::min(dropDownCount_, std::max(1, items_->Count())));
  si.nPos = listTop_;
  SetScrollInfo(list_, SB_VERT, &si, true);
}

void TCustomComboBox::ListMakeVisible(Integer index) {
  if (index < 0 || !list_) return;
  if (index < listTop_) listTop_ = index;
  while (index >= listTop_ + ListVisibleRows() && listTop_ < index) ++listTop_;
  UpdateListScrollBar();
}

void TCustomComboBox::ListScroll(Integer code, Integer pos) {
  Integer n = items_->Count();
  Integer rows = ListVisibleRows();
  Integer top = listTop_;
  switch (code) {
    case SB_LINEUP: --top; break;
    case SB_LINEDOWN: ++top; break;
    case SB_PAGEUP: top -= rows; break;
    case SB_PAGEDOWN: top += rows; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: top = pos; break;
    default: return;
  }
  // The top is clamped so the last page is full: 20 items with 8 rows allow tops 0 to 12; 5 items
  // allow only 0.
  top = std::clamp(top, 0, std::max(0, n - std::min(n, dropDownCount_)));
  if (top == listTop_) return;
  listTop_ = top;
  UpdateListScrollBar();
  InvalidateRect(list_, nullptr, true);
}

Integer TCustomComboBox::ListItemAt(POINT p) {
  if (!list_) return -1;
  RECT client;
  GetClientRect(list_, &client);
  if (!Contains(client, p.x, p.y)) return -1;
  Integer y = 0;
  for (Integer i = listTop_; i < items_->Count(); ++i) {
    Integer h = ItemHeightOf(i);
    if (p.y >= y && p.y < y + h) return i;
    y += h;
  }
  return -1;
}

void TCustomComboBox::PaintList(HDC dc, const RECT& client) {
  // DrawItem draws on Canvas(); it is pointed at the list's context for the
  // duration.
  TCanvas* c = Canvas();
  // The control canvas gives up its own context before borrowing the list's. The context is set
  // back to 0 even when drawing throws, so the canvas never keeps the list's context after
  // EndPaint.
  if (auto* cc = dynamic_cast<TControlCanvas*>(c)) cc->FreeHandle();
  c->SetHandle(dc);
  try {
    Fill(c, client, Color());
    Integer y = 0;
    for (Integer i = listTop_; i < items_->Count() && y < client.bottom; ++i) {
      Integer h = ItemHeightOf(i);
      RECT ir{0, y, client.right, y + h};
      TOwnerDrawState st = 0;
      if (i == listIndex_) st |= odSelected | odFocused;
      PrepareItemCanvas(c, Font(), st, Color());
      DrawItem(i, ir, st);
      y += h;
    }
    // The area below the last item is filled too, since the background is never erased.
    if (y < client.bottom) Fill(c, RECT{0, y, client.right, client.bottom}, Color());
  } catch (...) {
    c->SetHandle(0);
    throw;
  }
  c->SetHandle(0);
}

void TCustomComboBox::ListMouse(UINT msg, POINT p) {
  Integer i = ListItemAt(p);
  switch (msg) {
    case WM_MOUSEMOVE:
      // Hovering moves the highlight only, and pressing chooses nothing. Releasing the button over
      // an item accepts it.
      if (i >= 0 && i != listIndex_) {
        listIndex_ = i;
        InvalidateRect(list_, nullptr, true);
      }
      break;
    case WM_LBUTTONUP:
      if (i >= 0) {
        listIndex_ = i;
        CloseList(true);
      }
      break;
    default:
      break;
  }
}

void TCustomComboBox::DropDown() {
  if (OnDropDown) OnDropDown(this);
}

void TCustomComboBox::CloseUp() {
  if (OnCloseUp) OnCloseUp(this);
}

void TCustomComboBox::SetDroppedDown(bool value) {
  if (value == dropped_) return;
  if (!value) {
    CloseList(false);
    return;
  }
  if (!HandleAllocated() || !Showing()) return;
  // OnDropDown runs first and may fill the items. If it opened the list itself, nothing more is
  // done.
  DropDown();
  if (dropped_) return;
  WNDCLASS existing;
  // The window class is registered on the first drop-down of the process.
  if (!GetClassInfo(kComboListClass, &existing)) {
    WNDCLASS wc;
    wc.lpszClassName = kComboListClass;
    wc.lpfnWndProc = TComboListWindow::Proc;
    wc.style = CS_SAVEBITS;
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    RegisterClass(wc);
  }
  Integer n = items_->Count();
  Integer rows = std::min(dropDownCount_, n);
  listIndex_ = itemIndex_;
  listTop_ = 0;
  // The list opens scrolled so the selected item shows: 20 items, 8 rows and index 15 give top 12;
  // an index below 8 keeps top 0.
  if (listIndex_ >= rows) listTop_ = std::min(listIndex_, n - rows);
  Integer height = 0;
  for (Integer i = listTop_; i < listTop_ + rows; ++i) height += ItemHeightOf(i);
  // An empty list still opens one item high.
  if (rows == 0) height = ItemHeight();
  Integer width = droppedWidth_ > 0 ? droppedWidth_ : ListWidthForItems();
  // The list opens just below the box, owned by its top-level window, and gets a scroll bar only
  // when there are more items than rows.
  POINT origin = ClientToScreen(POINT{0, Height()});
  HWND owner = GetAncestor(Handle(), GA_ROOT);
  DWORD style = WS_POPUP | WS_BORDER | (n > dropDownCount_ ? WS_VSCROLL : 0);
  list_ = CreateWindowEx(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kComboListClass, "", style, origin.x,
                         origin.y, width, height, owner, 0, 0, 0);
  if (!list_) return;
  ComboLists()[list_] = this;
  // The rows fill the client area exactly, whatever the frame takes.
  RECT wr, cr;
  if (GetWindowRect(list_, &wr) && GetClientRect(list_, &cr) && cr.Height() != height)
    SetWindowPos(list_, 0, 0, 0, wr.Width(), height + wr.Height() - cr.Height(),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  dropped_ = true;
  UpdateListScrollBar();
  SetWindowPos(list_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  // Taking the focus can run handlers that close the list again, hence the check before capturing
  // the mouse.
  FocusIfPossible(this);
  if (dropped_) SetCapture(Handle());
  Invalidate();
}

void TCustomComboBox::CloseList(bool accept) {
  if (!dropped_) return;
  // The state is cleared and the window destroyed before UserSelect and CloseUp run their
  // handlers, so those see a closed list.
  dropped_ = false;
  Integer chosen = listIndex_;
  HWND l = list_;
  list_ = 0;
  listIndex_ = -1;
  if (l) {
    ComboLists().erase(l);
    DestroyWindow(l);
  }
  if (HandleAllocated() && GetCapture() == Handle()) ReleaseCapture();
  buttonDown_ = false;
  Invalidate();
  // Accepting chooses the highlighted item, firing Change and Click if it differs.
  if (accept && chosen >= 0) UserSelect(chosen);
  CloseUp();
}

bool TCustomComboBox::ListCapturedMouse(TMessage& m) {
  // While the list is open the combo box holds the mouse: what happens over
  // the list goes to the list, a press anywhere else closes it (and is
  // used up).
  if (!dropped_ || !list_) return false;
  if (m.Msg != WM_MOUSEMOVE && m.Msg != WM_LBUTTONDOWN && m.Msg != WM_LBUTTONUP &&
      m.Msg != WM_LBUTTONDBLCLK && m.Msg != WM_RBUTTONDOWN && m.Msg != WM_MBUTTONDOWN)
    return false;
  POINT p{static_cast<int16_t>(LOWORD(static_cast<uint64_t>(m.LParam))),
          static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.LParam)))};
  // The coordinates are relative to the combo because it holds the capture. Points over the box
  // itself get the normal handling.
  if (Contains(ClientRect(), p.x, p.y)) return false;
  POINT screen = ClientToScreen(p);
  RECT wr;
  GetWindowRect(list_, &wr);
  if (Contains(wr, screen.x, screen.y)) {
    POINT lp = screen;
    ::ScreenToClient(list_, &lp);
    // Over the list, presses and double clicks only move the highlight; a release chooses.
    ListMouse(m.Msg == WM_LBUTTONUP ? WM_LBUTTONUP : WM_MOUSEMOVE, lp);
    if (m.Msg == WM_LBUTTONUP) FinishMouse();
    return true;
  }
  // A release elsewhere only ends the button press and leaves the list open.
  if (m.Msg == WM_LBUTTONUP) {
    FinishMouse();
    return true;
  }
  // A press outside both closes the list and is swallowed; moves there are ignored.
  if (m.Msg != WM_MOUSEMOVE) CloseList(false);
  return true;
}

void TCustomComboBox::FinishMouse() {
  selecting_ = false;
  if (buttonDown_) {
    buttonDown_ = false;
    Invalidate();
  }
}

void TCustomComboBox::WndProc(TMessage& m) {
  if (ListCapturedMouse(m)) return;
  if (m.Msg >= WM_MOUSEFIRST && m.Msg <= WM_MBUTTONDBLCLK) {
    TCustomControl::WndProc(m);
    // The window class lets the mouse go on button release; an open list
    // keeps it.
    if (dropped_ && HandleAllocated() && GetCapture() != Handle()) SetCapture(Handle());
    return;
  }
  switch (m.Msg) {
    case WM_GETDLGCODE:
      // While the list is open the combo wants every key, so Enter and Escape reach it instead of
      // the dialog's buttons.
      m.Result = DLGC_WANTARROWS | (Editable() ? DLGC_WANTCHARS | DLGC_HASSETSEL : 0) |
                 (dropped_ ? DLGC_WANTALLKEYS : 0);
      return;
    case WM_SETFOCUS:
      TCustomControl::WndProc(m);
      if (Editable()) {
        ed_.Select(0, static_cast<Integer>(ed_.text.size()));
        TLineEditOps::MakeCaret(*this, EditRect().Height());
      }
      Invalidate();
      return;
    case WM_KILLFOCUS:
      TLineEditOps::DropCaret(*this);
      CloseList(false);
      Invalidate();
      TCustomControl::WndProc(m);
      return;
    case WM_MOUSEWHEEL: {
      if (dropped_) {
        auto delta = static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.WParam)));
        ListScroll(delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      }
      m.Result = 1;
      return;
    }
    case WM_CANCELMODE:
      CloseList(false);
      TCustomControl::WndProc(m);
      return;
    case CM_ENABLEDCHANGED:
    case CM_VISIBLECHANGED:
      CloseList(false);
      TCustomControl::WndProc(m);
      return;
    default:
      TCustomControl::WndProc(m);
  }
}

void TCustomComboBox::KeyDown(Word& key, TShiftState shift) {
  TCustomControl::KeyDown(key, shift);
  Integer n = items_->Count();
  bool alt = (shift & ssAlt) != 0;
  // F4 or Alt+Up/Down opens the list, and closes it accepting the highlighted item.
  if (key == VK_F4 || ((key == VK_DOWN || key == VK_UP) && alt)) {
    if (dropped_) CloseList(true);
    else SetDroppedDown(true);
    key = 0;
    return;
  }
  if (dropped_) {
    // While open, navigation keys only move the highlight; the choice is made by Enter or a click.
    Integer target = listIndex_;
    switch (key) {
      case VK_RETURN: CloseList(true); key = 0; return;
      case VK_ESCAPE: CloseList(false); key = 0; return;
      case VK_UP: target = listIndex_ < 0 ? 0 : listIndex_ - 1; break;
      case VK_DOWN: target = listIndex_ + 1; break;
      case VK_PRIOR: target = std::max(0, listIndex_) - (ListVisibleRows() - 1); break;
      case VK_NEXT: target = std::max(0, listIndex_) + (ListVisibleRows() - 1); break;
      // An open list takes the paging keys, an editable box's too: the
      // edit part has them back once the list is closed.
      case VK_HOME: target = 0; break;
      case VK_END: target = n - 1; break;
      default: goto editing;
    }
    key = 0;
    if (n == 0) return;
    listIndex_ = std::clamp(target, 0, n - 1);
    ListMakeVisible(listIndex_);
    InvalidateRect(list_, nullptr, true);
    return;
  }
  {
    Integer target;
    switch (key) {
      // Closed, the arrow and paging keys choose at once (paging by the drop-down count), firing
      // Change and Click.
      case VK_UP: target = itemIndex_ < 0 ? 0 : itemIndex_ - 1; break;
      case VK_DOWN: target = itemIndex_ + 1; break;
      case VK_PRIOR: target = std::max(0, itemIndex_) - (dropDownCount_ - 1); break;
      case VK_NEXT: target = std::max(0, itemIndex_) + (dropDownCount_ - 1); break;
      // Home and End choose the first or last item only in a list-only combo. An editable one
      // leaves them to the text.
      case VK_HOME: if (!Editable()) { target = 0; break; } goto editing;
      case VK_END: if (!Editable()) { target = n - 1; break; } goto editing;
      default: goto editing;
    }
    key = 0;
    if (n > 0) UserSelect(std::clamp(target, 0, n - 1));
    return;
  }
editing:
  if (!Editable()) return;
  if (!MoveByKey(ed_, key, (shift & ssShift) != 0, (shift & ssCtrl) != 0)) {
    if (key != VK_DELETE) return;
    // Delete with no selection removes the next character. The edit is then matched exactly
    // against the items.
    if (ed_.SelLength() == 0) ed_.MoveTo(ed_.caret + 1, true);
    if (ed_.SelLength() > 0 && ed_.ReplaceSelection("", 0)) {
      text_ = ed_.text;
      itemIndex_ = items_->IndexOf(text_);
      Change();
    }
  }
  key = 0;
  Invalidate();
  UpdateCaret();
}

void TCustomComboBox::KeyPress(char& key) {
  TCustomControl::KeyPress(key);
  Byte ch = static_cast<Byte>(key);
  // 0 and Tab pass on. Enter and Escape are used up here after KeyDown has dealt with them.
  if (ch == 0 || ch == 13 || ch == 27 || ch == 9) {
    if (ch == 13 || ch == 27) key = 0;
    return;
  }
  if (!Editable()) {
    if (ch < 32) return;
    // The next item that starts with the letter.
    Integer n = items_->Count();
    std::string k = AnsiUpperCase(std::string(1, key));
    // While open, the search starts from the highlight and only moves it; when closed it chooses
    // the item.
    Integer from = dropped_ ? listIndex_ : itemIndex_;
    for (Integer step = 1; step <= n; ++step) {
      Integer i = ((from < 0 ? -1 : from) + step) % n;
      std::string s = items_->Strings(i);
      if (!s.empty() && AnsiUpperCase(s.substr(0, 1)) == k) {
        if (dropped_) {
          listIndex_ = i;
          ListMakeVisible(i);
          InvalidateRect(list_, nullptr, true);
        } else {
          UserSelect(i);
        }
        break;
      }
    }
    key = 0;
    return;
  }
  bool changed = false;
  // Character codes: 3 copies, 24 cuts, 22 pastes the first line, and 8 deletes backwards. No case
  // conversion applies here.
  if (ch == 3) {
    if (ed_.SelLength() > 0) Clipboard().SetAsText(ed_.SelText());
  } else if (ch == 22 || ch == 24) {
    if (ch == 24 && ed_.SelLength() > 0) {
      Clipboard().SetAsText(ed_.SelText());
      changed = ed_.ReplaceSelection("", 0);
    } else if (ch == 22) {
      changed = ed_.ReplaceSelection(FirstLine(Clipboard().AsText()), maxLength_);
    }
  } else if (ch == 8) {
    if (ed_.SelLength() == 0) ed_.MoveTo(ed_.caret - 1, true);
    changed = ed_.SelLength() > 0 && ed_.ReplaceSelection("", 0);
  } else if (ch >= 32) {
    changed = ed_.ReplaceSelection(std::string(1, key), maxLength_);
  }
  key = 0;
  if (changed) {
    text_ = ed_.text;
    // The item index follows the edited text by exact match, or becomes -1.
    itemIndex_ = items_->IndexOf(text_);
    if (HandleAllocated()) SetWindowText(Handle(), text_);
    Change();
  }
  Invalidate();
  UpdateCaret();
}

void TCustomComboBox::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) {
    FocusIfPossible(this);
    // A list-only combo opens or closes on a press anywhere; an editable one only on its button,
    // with presses in the text starting a selection.
    if (Contains(ButtonRect(), x, y) || !Editable()) {
      if (dropped_) {
        CloseList(false);
      } else {
        // The button looks pressed only when the press was on it.
        buttonDown_ = Contains(ButtonRect(), x, y);
        SetDroppedDown(true);
      }
    } else {
      TLineEditOps::BeginDrag(*this, x, shift);
    }
  }
  TCustomControl::MouseDown(button, shift, x, y);
}

void TCustomComboBox::MouseMove(TShiftState shift, Integer x, Integer y) {
  TLineEditOps::Drag(*this, x);
  TCustomControl::MouseMove(shift, x, y);
}

void TCustomComboBox::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  if (button == mbLeft) FinishMouse();
  TCustomControl::MouseUp(button, shift, x, y);
}

void TCustomComboBox::DoEnter() {
  Invalidate();
  TCustomControl::DoEnter();
}

void TCustomComboBox::DoExit() {
  // Leaving the combo closes its list without choosing.
  CloseList(false);
  Invalidate();
  TCustomControl::DoExit();
}

// ---- TGroupBox ----------------------------------------------------------------------

TGroupBox::TGroupBox(TComponent* owner) : TCustomControl(owner) {
  SetControlStyle(ControlStyle() | csAcceptsControls);
  SetBounds(0, 0, 185, 105);
}

void TGroupBox::AlignControls(TControl* control, RECT& rect) {
  // Children are laid out below the caption line and 2 pixels in: {0,0,185,105} with a 16-pixel
  // line becomes {2,18,183,103}.
  Integer h = LineHeightOf(Font());
  rect.top += h;
  rect = Inflated(rect, 2);
  TCustomControl::AlignControls(control, rect);
}

void TGroupBox::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  Fill(c, r, Color());
  Integer h = LineHeightOf(Font());
  // The frame starts half a line down so its top edge runs through the caption.
  RECT frame{r.left, r.top + h / 2, r.right, r.bottom};
  Edge(c, frame, EDGE_ETCHED);
  std::string cap = Caption();
  if (cap.empty()) return;
  RECT tr{8, 0, 0, 0};
  TMeasureDC m(Font());
  RECT calc{0, 0, 0, 0};
  ::DrawText(m.dc(), cap.data(), static_cast<int>(cap.size()), &calc, DT_SINGLELINE | DT_CALCRECT);
  // The caption's background is filled to break the frame. It starts at x 8 and is the text width
  // plus 4, kept 8 pixels from the right edge.
  tr.right = std::min(r.right - 8, tr.left + calc.right + 4);
  tr.bottom = h;
  Fill(c, tr, Color());
  RECT text{tr.left + 2, 0, tr.right, h};
  DrawTextOn(c, cap, text, DT_SINGLELINE | DT_LEFT, Enabled() ? Font()->Color() : clGrayText);
}

void TGroupBox::WndProc(TMessage& m) {
  if (m.Msg == CM_DIALOGCHAR && IsAccel(static_cast<Word>(m.WParam), Caption()) && CanFocus()) {
    // An accelerator moves the focus to the group's first child.
    SelectFirst();
    m.Result = 1;
    return;
  }
  TCustomControl::WndProc(m);
}
