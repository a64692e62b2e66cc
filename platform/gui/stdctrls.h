// The standard controls: labels, push buttons, check boxes, radio buttons,
// single-line edits, list boxes, combo boxes and group boxes.
//
// They are the class library's own controls, painted in one plain style
// (button faces with a 3-D edge, white wells with a sunken edge, a dotted
// focus rectangle) and driven from the keyboard as well as the mouse: Tab
// order, Space on buttons and check boxes, arrows in lists and combo boxes,
// Alt+letter for captions that carry "&". Enter and Escape reach the default
// and cancel buttons as CM_DIALOGKEY from the form.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls.h"
#include "platform/gui/forms.h"
#include "platform/gui/menus.h"  // IsAccel, StripHotkey

enum TTextLayout { tlTop, tlCenter, tlBottom };
enum TLeftRight { taLeftOfText, taRightOfText };

// State bits of an owner-drawn item.
using TOwnerDrawState = Word;
constexpr TOwnerDrawState odSelected = 1;
constexpr TOwnerDrawState odDisabled = 2;
constexpr TOwnerDrawState odFocused = 4;
constexpr TOwnerDrawState odComboBoxEdit = 8;

using TDrawItemEvent =
    std::function<void(TWinControl* Control, Integer Index, RECT Rect, TOwnerDrawState State)>;
using TMeasureItemEvent = std::function<void(TWinControl* Control, Integer Index, Integer& Height)>;

// ---- labels -----------------------------------------------------------------------

class TCustomLabel : public TGraphicControl {
 public:
  explicit TCustomLabel(TComponent* owner);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);
  // Sizes the label to its text (the width too unless WordWrap).
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  // The parent shows through behind the text.
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool value);
  TTextLayout Layout() const { return layout_; }
  void SetLayout(TTextLayout value);
  // "&x" underlines x and makes Alt+x focus FocusControl.
  bool ShowAccelChar() const { return showAccelChar_; }
  void SetShowAccelChar(bool value);
  TWinControl* FocusControl() const { return focusControl_; }
  void SetFocusControl(TWinControl* control);

  void WndProc(TMessage& message) override;
  void Notification(TComponent* component, TOperation operation) override;

 protected:
  void Paint() override;
  // The text shown (the caption here).
  virtual std::string GetLabelText();
  // Draws (or, with DT_CALCRECT, measures) the text in `rect`.
  virtual void DoDrawText(RECT& rect, UINT flags);
  void AdjustBounds();

 private:
  TAlignment alignment_ = taLeftJustify;
  bool autoSize_ = true;
  bool transparent_ = false;
  bool wordWrap_ = false;
  TTextLayout layout_ = tlTop;
  bool showAccelChar_ = true;
  TWinControl* focusControl_ = nullptr;
};

class TLabel : public TCustomLabel {
 public:
  using TCustomLabel::TCustomLabel;
};

// ---- push buttons -----------------------------------------------------------------

class TButtonControl : public TCustomControl {
 public:
  explicit TButtonControl(TComponent* owner);

 protected:
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  // Draws the caption (with its accelerator) centred or aligned in `r`.
  void DrawCaption(TCanvas* canvas, RECT r, UINT format);
  void DoEnter() override;
  void DoExit() override;
};

class TButton : public TButtonControl {
 public:
  explicit TButton(TComponent* owner);

  // Enter anywhere on the form clicks the default button, unless another
  // button has the focus (Enter then clicks that one).
  bool Default() const { return default_; }
  void SetDefault(bool value);
  // Escape anywhere on the form clicks the cancel button.
  bool Cancel() const { return cancel_; }
  void SetCancel(bool value) { cancel_ = value; }
  // Clicking sets the parent form's ModalResult to this value (mrNone: no).
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult value) { modalResult_ = value; }
  // Whether Enter clicks this button now.
  bool Active();
  bool Pressed() const { return pressed_; }

  void Click() override;
  void WndProc(TMessage& message) override;

 protected:
  void Paint() override;
  // Draws the content (caption) inside the face; `r` is the face's inside.
  virtual void DrawContent(TCanvas* canvas, RECT r, bool pressed);
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyUp(Word& key, TShiftState shift) override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void DoExit() override;

 private:
  void SetPressed(bool value);
  bool default_ = false;
  bool cancel_ = false;
  TModalResult modalResult_ = mrNone;
  bool pressed_ = false;
  bool mouseDown_ = false;
  bool spaceDown_ = false;
};

// ---- check boxes and radio buttons --------------------------------------------------

enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

class TCustomCheckBox : public TButtonControl {
 public:
  explicit TCustomCheckBox(TComponent* owner);
  bool Checked() const { return state_ == cbChecked; }
  void SetChecked(bool value) { SetState(value ? cbChecked : cbUnchecked); }
  TCheckBoxState State() const { return state_; }
  // Fires OnClick when the state changes.
  virtual void SetState(TCheckBoxState value);
  bool AllowGrayed() const { return allowGrayed_; }
  void SetAllowGrayed(bool value) { allowGrayed_ = value; }
  // Which side of the box the caption is on.
  TLeftRight Alignment() const { return alignment_; }
  void SetAlignment(TLeftRight value);
  // A click (mouse, Space or accelerator) toggles the state.
  void Click() override;
  void WndProc(TMessage& message) override;

 protected:
  // Unchecked -> checked (-> grayed with AllowGrayed) -> unchecked.
  virtual void Toggle();
  void Paint() override;
  // Draws the mark (box or circle) in the square `box`.
  virtual void DrawMark(TCanvas* canvas, const RECT& box);
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyUp(Word& key, TShiftState shift) override;
  void DoExit() override;
  TCheckBoxState state_ = cbUnchecked;
  bool spaceDown_ = false;

 private:
  bool allowGrayed_ = false;
  TLeftRight alignment_ = taRightOfText;
};

class TCheckBox : public TCustomCheckBox {
 public:
  using TCustomCheckBox::TCustomCheckBox;
};

// Checking one unchecks the other radio buttons of the same parent.
class TRadioButton : public TCustomCheckBox {
 public:
  explicit TRadioButton(TComponent* owner);
  // Checking unchecks the siblings.
  void SetState(TCheckBoxState value) override;
  void WndProc(TMessage& message) override;

 protected:
  void Toggle() override;
  void DrawMark(TCanvas* canvas, const RECT& box) override;
  void KeyDown(Word& key, TShiftState shift) override;
};

// ---- single-line edit ---------------------------------------------------------------

enum TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };

// The text, selection and caret of a one-line editor, and its drawing; used
// by the edit control and by the edit part of a combo box.
class TLineEditor {
 public:
  std::string text;
  // Caret position and the other end of the selection (anchor).
  Integer caret = 0;
  Integer anchor = 0;
  // First visible pixel (horizontal scroll).
  Integer scroll = 0;

  Integer SelStart() const { return std::min(caret, anchor); }
  Integer SelLength() const { return std::abs(caret - anchor); }
  std::string SelText() const { return text.substr(static_cast<size_t>(SelStart()), static_cast<size_t>(SelLength())); }
  void Select(Integer start, Integer length);
  void MoveTo(Integer pos, bool extend);
  // Replaces the selection with `s` (cut to maxLength when positive).
  // Answers whether the text changed.
  bool ReplaceSelection(const std::string& s, Integer maxLength);
  // The word boundaries used by Ctrl+arrows.
  Integer WordLeft(Integer pos) const;
  Integer WordRight(Integer pos) const;
};

// The caret, mouse-selection and selection handling the edit control and the
// combo's edit part share (in stdctrls.cpp; a friend of both).
struct TLineEditOps;

class TCustomEdit : public TCustomControl {
 public:
  explicit TCustomEdit(TComponent* owner);
  ~TCustomEdit() override;

  // 0: no limit. Typing and pasting stop there; Text set in code is not cut.
  Integer MaxLength() const { return maxLength_; }
  void SetMaxLength(Integer value) { maxLength_ = std::max(0, value); }
  // Non-zero: every character shows as this one; copy and cut are refused.
  char PasswordChar() const { return passwordChar_; }
  void SetPasswordChar(char value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  // Selects the whole text when the control gets the focus by keyboard.
  bool AutoSelect() const { return autoSelect_; }
  void SetAutoSelect(bool value) { autoSelect_ = value; }
  TEditCharCase CharCase() const { return charCase_; }
  void SetCharCase(TEditCharCase value);
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

  Integer SelStart() const { return ed_.SelStart(); }
  void SetSelStart(Integer value);
  Integer SelLength() const { return ed_.SelLength(); }
  void SetSelLength(Integer value);
  std::string SelText() const { return ed_.SelText(); }
  // Replaces the selection (the caret follows the new text).
  void SetSelText(const std::string& value);
  void SelectAll();
  void ClearSelection();
  void Clear() { SetText(""); }
  void CopyToClipboard();
  void CutToClipboard();
  void PasteFromClipboard();
  // The text as it is drawn (password characters in place of the text).
  std::string DisplayText() const;
  // The caret's position in client coordinates.
  POINT CaretPoint();

  void WndProc(TMessage& message) override;

 protected:
  std::string GetText() override { return ed_.text; }
  void TextChanged() override;
  void Paint() override;
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void DblClick() override;
  // The area the text is drawn in.
  RECT TextRect();

 private:
  void UserChanged();
  void UpdateCaret();
  Integer PosFromX(Integer x);
  Integer XOfPos(Integer pos);
  std::string CaseOf(const std::string& s) const;
  friend struct TLineEditOps;

  TLineEditor ed_;
  Integer maxLength_ = 0;
  char passwordChar_ = 0;
  bool readOnly_ = false;
  bool autoSelect_ = true;
  TEditCharCase charCase_ = ecNormal;
  bool modified_ = false;
  bool selecting_ = false;
  bool caretMade_ = false;
  bool settingText_ = false;
};

class TEdit : public TCustomEdit {
 public:
  using TCustomEdit::TCustomEdit;
};

// ---- list box -----------------------------------------------------------------------

enum TListBoxStyle { lbStandard, lbOwnerDrawFixed, lbOwnerDrawVariable };

// The items of a list or combo box: a string list that tells its control.
class TControlItems : public TStringList {
 public:
  explicit TControlItems(std::function<void()> changed) : changed_(std::move(changed)) {}

 protected:
  void Changed() override;

 private:
  std::function<void()> changed_;
};

class TCustomListBox : public TCustomControl {
 public:
  explicit TCustomListBox(TComponent* owner);
  ~TCustomListBox() override;

  TStrings* Items() { return items_.get(); }
  void SetItems(TStrings* items) { items_->Assign(items); }
  // -1: none.
  Integer ItemIndex() const { return itemIndex_; }
  void SetItemIndex(Integer index);
  Integer TopIndex() const { return topIndex_; }
  void SetTopIndex(Integer index);
  TListBoxStyle Style() const { return style_; }
  void SetStyle(TListBoxStyle value);
  Integer ItemHeight() const;
  void SetItemHeight(Integer value);
  bool Sorted() const { return items_->Sorted(); }
  void SetSorted(bool value) { items_->SetSorted(value); }
  // The item at a client point, -1 when none.
  Integer ItemAtPos(POINT p, bool existing = true);
  RECT ItemRect(Integer index);
  void Clear() { items_->Clear(); }

  TDrawItemEvent OnDrawItem;
  TMeasureItemEvent OnMeasureItem;

  void WndProc(TMessage& message) override;

 protected:
  void CreateWnd() override;
  void Paint() override;
  virtual void DrawItem(Integer index, RECT rect, TOwnerDrawState state);
  virtual void MeasureItem(Integer index, Integer& height);
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void Resize() override;
  void DoEnter() override;
  void DoExit() override;

 private:
  void ItemsChanged();
  void UserSelect(Integer index, bool byMouse = false);
  Integer HeightOf(Integer index);
  Integer VisibleCount();
  void MakeVisible(Integer index);
  void UpdateScrollBar();

  std::unique_ptr<TControlItems> items_;
  Integer itemIndex_ = -1;
  Integer topIndex_ = 0;
  TListBoxStyle style_ = lbStandard;
  Integer itemHeight_ = 0;  // 0: from the font
  bool tracking_ = false;
};

class TListBox : public TCustomListBox {
 public:
  using TCustomListBox::TCustomListBox;
};

// ---- combo box ----------------------------------------------------------------------

// csDropDown and csSimple edit their text; the others pick from the list
// only. csOwnerDrawFixed and csOwnerDrawVariable draw their items through
// DrawItem / OnDrawItem.
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

class TComboListWindow;

class TCustomComboBox : public TCustomControl {
 public:
  explicit TCustomComboBox(TComponent* owner);
  ~TCustomComboBox() override;

  TStrings* Items() { return items_.get(); }
  void SetItems(TStrings* items) { items_->Assign(items); }
  // -1: none. Setting it shows the item's text; it fires no event.
  Integer ItemIndex() const { return itemIndex_; }
  void SetItemIndex(Integer index);
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle value);
  // The height of the list's items (and of the edit part of owner-drawn
  // styles); 0: from the font.
  Integer ItemHeight() const;
  void SetItemHeight(Integer value);
  // Rows shown at once in the drop-down list.
  Integer DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(Integer value) { dropDownCount_ = std::max(1, value); }
  // Width of the drop-down list; 0 or less: the control's width.
  Integer DroppedWidth() const { return droppedWidth_; }
  void SetDroppedWidth(Integer value) { droppedWidth_ = value; }
  bool DroppedDown() const { return dropped_; }
  void SetDroppedDown(bool value);
  // Text limit of the edit part (0: none).
  Integer MaxLength() const { return maxLength_; }
  void SetMaxLength(Integer value) { maxLength_ = std::max(0, value); }
  bool Sorted() const { return items_->Sorted(); }
  void SetSorted(bool value) { items_->SetSorted(value); }
  // The item under the highlight of the open list (-1 when closed).
  Integer ListIndex() const { return dropped_ ? listIndex_ : -1; }

  // The selection in the edit part (editable styles).
  Integer SelStart() const { return ed_.SelStart(); }
  void SetSelStart(Integer value);
  Integer SelLength() const { return ed_.SelLength(); }
  void SetSelLength(Integer value);
  std::string SelText() const { return ed_.SelText(); }
  void SelectAll();
  void Clear();

  TDrawItemEvent OnDrawItem;
  TMeasureItemEvent OnMeasureItem;
  TNotifyEvent OnDropDown;
  TNotifyEvent OnCloseUp;

  void WndProc(TMessage& message) override;
  // Draws item `index` (also in the edit part: odComboBoxEdit) on Canvas.
  virtual void DrawItem(Integer index, RECT rect, TOwnerDrawState state);
  virtual void MeasureItem(Integer index, Integer& height);
  // Whether the edit part takes typing.
  virtual bool Editable() const { return style_ == csDropDown || style_ == csSimple; }
  // Whether items are drawn by DrawItem, and with heights of their own.
  virtual bool OwnerDraw() const { return style_ == csOwnerDrawFixed || style_ == csOwnerDrawVariable; }
  virtual bool VariableHeight() const { return style_ == csOwnerDrawVariable; }
  // The height of one item (MeasureItem for variable heights).
  Integer ItemHeightOf(Integer index);
  // The drop-down list's window while open (tests and descendants).
  HWND ListHandle() const;

 protected:
  std::string GetText() override { return ed_.text; }
  void TextChanged() override;
  void Paint() override;
  virtual void DropDown();
  virtual void CloseUp();
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void DoEnter() override;
  void DoExit() override;
  // The edit part and the button.
  RECT EditRect();
  RECT ButtonRect();

 private:
  friend class TComboListWindow;
  friend struct TLineEditOps;
  void ItemsChanged();
  // Selection by the user: shows the item, fires OnChange and OnClick.
  void UserSelect(Integer index);
  void CloseList(bool accept);
  void ShowText(const std::string& s);
  void UpdateCaret();
  Integer PosFromX(Integer x);
  Integer XOfPos(Integer pos);
  void PaintList(HDC dc, const RECT& client);
  void ListMouse(UINT msg, POINT p);
  bool ListCapturedMouse(TMessage& m);
  void FinishMouse();
  void ListScroll(Integer code, Integer pos);
  Integer ListItemAt(POINT p);
  Integer ListVisibleRows();
  // The open list's width when DroppedWidth does not set it.
  Integer ListWidthForItems();
  void ListMakeVisible(Integer index);
  void UpdateListScrollBar();

  std::unique_ptr<TControlItems> items_;
  TLineEditor ed_;
  Integer itemIndex_ = -1;
  TComboBoxStyle style_ = csDropDown;
  Integer itemHeight_ = 0;
  Integer dropDownCount_ = 8;
  Integer droppedWidth_ = 0;
  Integer maxLength_ = 0;
  bool dropped_ = false;
  Integer listIndex_ = -1;
  Integer listTop_ = 0;
  HWND list_ = 0;
  bool selecting_ = false;
  bool caretMade_ = false;
  bool settingText_ = false;
  bool buttonDown_ = false;
};

class TComboBox : public TCustomComboBox {
 public:
  using TCustomComboBox::TCustomComboBox;
};

// ---- group box ----------------------------------------------------------------------

class TGroupBox : public TCustomControl {
 public:
  explicit TGroupBox(TComponent* owner);
  void WndProc(TMessage& message) override;

 protected:
  void Paint() override;
  void AlignControls(TControl* control, RECT& rect) override;
};
