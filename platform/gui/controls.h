// The control classes of the class library: TControl (position, alignment,
// visibility, colour and font inherited from the parent, mouse events),
// TGraphicControl (drawn by its parent, no window), TWinControl (a window of
// its own, focus, keyboard, tab order, child layout) and TCustomControl (a
// window with a canvas to paint on).
//
// A TWinControl makes its window on first need (Handle) and the windows of
// its windowed children with it; properties that a window cannot change in
// place re-create it (RecreateWnd). Window messages reach WndProc as
// TMessage; the class library's own notifications are the CM_* messages.
//
// A parent frees its child controls when it goes, as the component model
// does; a control that goes first takes itself out of its parent.
// Controls are used from the GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/graphics.h"
#include "platform/rtl/classes.h"
#include "platform/ws/input.h"
#include "platform/ws/window.h"

// ---- messages --------------------------------------------------------------------

struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};

// Notifications between controls. Numbers above the window system's user
// range and below the registered range.
constexpr UINT CM_BASE = 0xB000;
constexpr UINT CM_ACTIVATE = CM_BASE + 0;
constexpr UINT CM_DEACTIVATE = CM_BASE + 1;
constexpr UINT CM_ENABLEDCHANGED = CM_BASE + 3;
constexpr UINT CM_COLORCHANGED = CM_BASE + 4;
constexpr UINT CM_FONTCHANGED = CM_BASE + 5;
constexpr UINT CM_CURSORCHANGED = CM_BASE + 6;
constexpr UINT CM_PARENTFONTCHANGED = CM_BASE + 8;
constexpr UINT CM_PARENTCOLORCHANGED = CM_BASE + 9;
constexpr UINT CM_HITTEST = CM_BASE + 10;
constexpr UINT CM_VISIBLECHANGED = CM_BASE + 11;
constexpr UINT CM_ENTER = CM_BASE + 12;
constexpr UINT CM_EXIT = CM_BASE + 13;
constexpr UINT CM_MENUCHANGED = CM_BASE + 14;
constexpr UINT CM_APPKEYDOWN = CM_BASE + 15;
constexpr UINT CM_TEXTCHANGED = CM_BASE + 18;
// The pointer came onto / went off the control (lParam: the control). One
// control at a time is under the mouse: the deepest one, windowless or
// windowed, so moving onto a child leaves its parent. While a windowless
// control holds the mouse after a press, no other control is entered.
constexpr UINT CM_MOUSEENTER = CM_BASE + 19;
constexpr UINT CM_MOUSELEAVE = CM_BASE + 20;
constexpr UINT CM_BUTTONPRESSED = CM_BASE + 23;
constexpr UINT CM_SHOWINGCHANGED = CM_BASE + 24;
// wParam: the virtual key, lParam: the key data. A control that uses the key
// (a default button on Enter, a cancel button on Escape, the form on Tab)
// answers non-zero and the key goes no further.
constexpr UINT CM_DIALOGKEY = CM_BASE + 26;
// wParam: the character; for accelerators ("&" in captions).
constexpr UINT CM_DIALOGCHAR = CM_BASE + 27;
constexpr UINT CM_FOCUSCHANGED = CM_BASE + 28;
constexpr UINT CM_PARENTSHOWHINTCHANGED = CM_BASE + 29;
constexpr UINT CM_WANTSPECIALKEY = CM_BASE + 30;
constexpr UINT CM_RELEASE = CM_BASE + 33;
constexpr UINT CM_SHOWHINTCHANGED = CM_BASE + 34;
constexpr UINT CM_CHILDKEY = CM_BASE + 35;
constexpr UINT CM_HINTSHOW = CM_BASE + 37;
constexpr UINT CM_RECREATEWND = CM_BASE + 51;
constexpr UINT CM_INVALIDATE = CM_BASE + 52;
constexpr UINT CM_CONTROLLISTCHANGE = CM_BASE + 54;
// The control lost its hold on the mouse before the button came up (a modal
// window took over, or another window took the mouse): what it shows pressed
// lets go, and no click follows.
constexpr UINT CM_MOUSERELEASED = CM_BASE + 55;
// Key messages offered to the focused control before they are dispatched
// (same parameters as the window messages); non-zero: used up.
constexpr UINT CN_BASE = 0xBC00;
constexpr UINT CN_KEYDOWN = CN_BASE + WM_KEYDOWN;
constexpr UINT CN_CHAR = CN_BASE + WM_CHAR;
constexpr UINT CN_SYSKEYDOWN = CN_BASE + WM_SYSKEYDOWN;
constexpr UINT CN_SYSCHAR = CN_BASE + WM_SYSCHAR;

// ---- small types -----------------------------------------------------------------------

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// The parent edges a control keeps its distance to when the parent is
// resized, as a set of bits. Neither left nor right (top nor bottom) keeps
// the control's centre where it was in proportion.
enum TAnchorKind : Byte { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = Byte;

enum TBiDiMode { bdLeftToRight, bdRightToLeft, bdRightToLeftNoAlign, bdRightToLeftReadingOnly };
enum TDragKind { dkDrag, dkDock };
enum TDragMode { dmManual, dmAutomatic };
enum TMouseButton { mbLeft, mbRight, mbMiddle };
// How the control under a drag hears of it.
enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };

// A set of shift keys and mouse buttons.
using TShiftState = Word;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;
constexpr TShiftState ssLeft = 8;
constexpr TShiftState ssRight = 16;
constexpr TShiftState ssMiddle = 32;
constexpr TShiftState ssDouble = 64;

// Cursor numbers of the class library (0: the control's class cursor).
using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crNone = -1;
constexpr TCursor crArrow = -2;
constexpr TCursor crCross = -3;
constexpr TCursor crIBeam = -4;
constexpr TCursor crSizeNESW = -6;
constexpr TCursor crSizeNS = -7;
constexpr TCursor crSizeNWSE = -8;
constexpr TCursor crSizeWE = -9;
constexpr TCursor crUpArrow = -10;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crDrag = -12;
constexpr TCursor crNoDrop = -13;
constexpr TCursor crNo = -18;
constexpr TCursor crAppStart = -19;
constexpr TCursor crHelp = -20;
constexpr TCursor crHandPoint = -21;
constexpr TCursor crSizeAll = -22;
// The window-system cursor of a cursor number (0 for crDefault).
HCURSOR CursorHandle(TCursor cursor);

// Flags of ControlStyle.
using TControlStyle = uint32_t;
constexpr TControlStyle csAcceptsControls = 1;
constexpr TControlStyle csCaptureMouse = 2;
constexpr TControlStyle csClickEvents = 4;
constexpr TControlStyle csFramed = 8;
constexpr TControlStyle csSetCaption = 16;
constexpr TControlStyle csOpaque = 32;
constexpr TControlStyle csDoubleClicks = 64;

// Flags of ControlState.
using TControlState = uint32_t;
constexpr TControlState csLButtonDown = 1;
constexpr TControlState csClicked = 2;
constexpr TControlState csFocusing = 4;
constexpr TControlState csCreating = 8;
constexpr TControlState csAlignmentNeeded = 16;
constexpr TControlState csRecreating = 32;

using TKeyEvent = std::function<void(TObject* Sender, Word& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;
using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, Integer X, Integer Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, Integer X, Integer Y)>;
// Source: the control being dragged; X, Y in the receiver's client coordinates.
using TDragOverEvent = std::function<void(TObject* Sender, TObject* Source, Integer X, Integer Y,
                                          TDragState State, bool& Accept)>;
using TDragDropEvent = std::function<void(TObject* Sender, TObject* Source, Integer X, Integer Y)>;
using TStartDragEvent = std::function<void(TObject* Sender)>;
// Target: the control that took the drop, nullptr when none did; X, Y in its
// client coordinates (screen coordinates without one).
using TEndDragEvent = std::function<void(TObject* Sender, TObject* Target, Integer X, Integer Y)>;

// The shift keys held as the key message `keyData` (lParam) was made.
TShiftState KeyDataToShiftState(LPARAM keyData);
// The shift keys held now (as of the last input message).
TShiftState KeyboardStateToShiftState();

class TWinControl;
class TControl;

// ---- actions ---------------------------------------------------------------------------

// A virtual key in the low byte plus the shift flags of the menus unit; 0 is
// none.
using TShortCut = Word;

class TActionLink;

// A command that controls and menu items can be tied to: each shows the
// action's caption, hint and state and runs the action when clicked. Every
// tie is an action link that the action tells of each change; an action that
// goes unties them all, and its clients keep what they showed.
class TCustomAction : public TComponent {
 public:
  explicit TCustomAction(TComponent* owner);
  ~TCustomAction() override;
  TCustomAction(const TCustomAction&) = delete;
  TCustomAction& operator=(const TCustomAction&) = delete;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& value);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  TShortCut ShortCut() const { return shortCut_; }
  void SetShortCut(TShortCut value);

  // Runs OnExecute; false when the action is disabled or has no handler.
  virtual bool Execute();
  TNotifyEvent OnExecute;

 private:
  friend class TActionLink;
  // Calls `tell` for each link; a link untied by an earlier call is skipped.
  template <class Fn>
  void ForEachLink(Fn tell);

  std::string caption_;
  std::string hint_;
  bool enabled_ = true;
  bool visible_ = true;
  TShortCut shortCut_ = 0;
  // Invariant: l->action_ == this for every l in links_, and only those.
  std::vector<TActionLink*> links_;
};

// The tie of one client to an action. The client's link overrides the
// setters it follows; each is called when the action's value changes.
class TActionLink {
 public:
  TActionLink() = default;
  virtual ~TActionLink();
  TActionLink(const TActionLink&) = delete;
  TActionLink& operator=(const TActionLink&) = delete;

  TCustomAction* Action() const { return action_; }
  void SetAction(TCustomAction* action);
  // Runs the action; false when there is none or it did not run.
  bool Execute() { return action_ && action_->Execute(); }

 protected:
  friend class TCustomAction;
  virtual void SetCaption(const std::string&) {}
  virtual void SetHint(const std::string&) {}
  virtual void SetEnabled(bool) {}
  virtual void SetVisible(bool) {}
  virtual void SetShortCut(TShortCut) {}

 private:
  TCustomAction* action_ = nullptr;
};

// The tie of a client that shows the action's caption, hint, enabled and
// visible through setters of those names.
template <typename Client>
class TClientActionLink : public TActionLink {
 public:
  explicit TClientActionLink(Client* client) : client_(client) {}

 protected:
  void SetCaption(const std::string& value) override { client_->SetCaption(value); }
  void SetHint(const std::string& value) override { client_->SetHint(value); }
  void SetEnabled(bool value) override { client_->SetEnabled(value); }
  void SetVisible(bool value) override { client_->SetVisible(value); }

  Client* client_;
};

// The smallest and largest size a control takes (0: no limit). Every
// SetBounds is held within them; a change applies to the current size at once.
class TSizeConstraints : public TPersistent {
 public:
  explicit TSizeConstraints(TControl* control) : control_(control) {}
  Integer MinWidth() const { return minWidth_; }
  Integer MinHeight() const { return minHeight_; }
  Integer MaxWidth() const { return maxWidth_; }
  Integer MaxHeight() const { return maxHeight_; }
  // A maximum below the minimum lifts the maximum to it, and the other way
  // round, so a size can always be met.
  void SetMinWidth(Integer v);
  void SetMinHeight(Integer v);
  void SetMaxWidth(Integer v);
  void SetMaxHeight(Integer v);
  // Holds a size within the limits.
  void Constrain(Integer& width, Integer& height) const;
  void Assign(TPersistent* source) override;
  TNotifyEvent OnChange;

 private:
  void Changed();
  TControl* control_;
  // Invariant: each value >= 0; a non-zero maximum is >= its minimum.
  Integer minWidth_ = 0, minHeight_ = 0, maxWidth_ = 0, maxHeight_ = 0;
};

// The window procedure of the class library's windows.
LRESULT ControlWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- TControl ----------------------------------------------------------------------

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);

  // Bounds in the parent's client coordinates (screen coordinates for a
  // window without a parent).
  Integer Left() const { return left_; }
  Integer Top() const { return top_; }
  Integer Width() const { return width_; }
  Integer Height() const { return height_; }
  void SetLeft(Integer v) { SetBounds(v, top_, width_, height_); }
  void SetTop(Integer v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(Integer v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(Integer v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(Integer left, Integer top, Integer width, Integer height);
  RECT BoundsRect() const { return RECT{left_, top_, left_ + width_, top_ + height_}; }
  void SetBoundsRect(const RECT& r) { SetBounds(r.left, r.top, r.Width(), r.Height()); }
  // (0, 0, client width, client height).
  virtual RECT ClientRect();
  Integer ClientWidth() { return ClientRect().right; }
  Integer ClientHeight() { return ClientRect().bottom; }
  void SetClientWidth(Integer v);
  void SetClientHeight(Integer v);
  POINT ClientOrigin();
  POINT ClientToScreen(POINT p);
  POINT ScreenToClient(POINT p);

  TAlign Align() const { return align_; }
  void SetAlign(TAlign align);
  // Kept by the parent's layout for controls without Align; the distances are
  // those the control had when its bounds, anchors or parent were last set.
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors anchors);
  TSizeConstraints* Constraints() { return constraints_.get(); }
  void SetConstraints(TSizeConstraints* value) { constraints_->Assign(value); }

  // Reading order; with ParentBiDiMode the parent's.
  TBiDiMode BiDiMode() const;
  void SetBiDiMode(TBiDiMode mode);
  bool ParentBiDiMode() const { return parentBiDiMode_; }
  void SetParentBiDiMode(bool value);
  TDragKind DragKind() const { return dragKind_; }
  void SetDragKind(TDragKind value) { dragKind_ = value; }
  TDragMode DragMode() const { return dragMode_; }
  void SetDragMode(TDragMode value) { dragMode_ = value; }
  TCursor DragCursor() const { return dragCursor_; }
  void SetDragCursor(TCursor value) { dragCursor_ = value; }

  // Dragging. With DragMode dmAutomatic a left press makes the control
  // ready to drag (BeginDrag without immediate): the drag starts once the
  // mouse has moved by the threshold, and a release before that is an
  // ordinary click. Once started, the press ends for the control (no click
  // follows) and the mouse belongs to the drag: the enabled control under
  // the pointer is told DragOver as the pointer enters, moves over and
  // leaves it, and its answer sets the cursor (DragCursor when it accepts,
  // crNoDrop elsewhere). The release drops on an accepting control
  // (DragDrop) and ends the drag (OnEndDrag); Escape, the right button or
  // another window taking the mouse cancel it. A dkDock drag finds no dock
  // site, as no control is one: it tells no control and ends with the
  // control where it was, without OnStartDrag or OnEndDrag.
  // One drag runs at a time; a control needs a window (its own or its
  // parent's) to drag. threshold < 0: the system's drag distance.
  void BeginDrag(bool immediate, Integer threshold = -1);
  // Ends this control's drag: drops where the pointer is when `drop`,
  // otherwise cancels.
  void EndDrag(bool drop);
  // From BeginDrag until the drag ends, also while it waits for the
  // threshold.
  bool Dragging() const;
  // Accepts when OnDragOver is set and leaves Accept true.
  virtual void DragOver(TObject* source, Integer x, Integer y, TDragState state, bool& accept);
  virtual void DragDrop(TObject* source, Integer x, Integer y);
  TDragOverEvent OnDragOver;
  TDragDropEvent OnDragDrop;
  TStartDragEvent OnStartDrag;
  TEndDragEvent OnEndDrag;

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  void Show();
  void Hide() { SetVisible(false); }
  bool Enabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);

  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool value);
  TFont* Font() { return font_.get(); }
  void SetFont(TFont* font) { font_->Assign(font); }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool value);

  // Caption and Text are one string.
  std::string Caption() { return GetText(); }
  void SetCaption(const std::string& text) { SetText(text); }
  std::string Text() { return GetText(); }
  void SetText(const std::string& text);

  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint) { hint_ = hint; }
  bool ShowHint() const;
  void SetShowHint(bool value);
  bool ParentShowHint() const { return parentShowHint_; }
  void SetParentShowHint(bool value);
  Integer HelpContext() const { return helpContext_; }
  void SetHelpContext(Integer value) { helpContext_ = value; }

  // A popup menu component (the menu classes come with the standard controls).
  TComponent* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(TComponent* menu);
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor);

  TControlStyle ControlStyle() const { return controlStyle_; }
  void SetControlStyle(TControlStyle style) { controlStyle_ = style; }
  TControlState ControlState() const { return controlState_; }

  // Sends a message straight to WndProc and answers its result.
  // CM_MOUSEENTER and CM_MOUSELEAVE instead make the control the one under
  // the mouse, or none, telling only what changes (see MouseControl).
  LRESULT Perform(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual void WndProc(TMessage& message);

  virtual void Invalidate();
  // Paints what is invalid now.
  virtual void Update();
  void Repaint();
  void Refresh() { Repaint(); }
  void BringToFront();
  void SendToBack();
  // The control (this one or a parent) that is a top-level window's owner of
  // the keyboard: the outermost TWinControl.
  TWinControl* TopParent();
  // True when the control and all its parents are visible.
  bool Showing();

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnResize;
  TNotifyEvent OnChange;
  // Right click or the menu key, before the popup menu: set Handled to keep
  // the menu closed. The position is in client coordinates (-1, -1: keyboard).
  std::function<void(TObject* Sender, POINT MousePos, bool& Handled)> OnContextPopup;

  // The action the control follows: tying takes the action's caption, hint,
  // enabled and visible state and follows each later change of them; the
  // action's handler takes the place of OnClick, so a click runs the action
  // unless an OnClick is set afterwards. nullptr unties (the control keeps
  // what it shows), as does freeing the action.
  TCustomAction* Action() const { return actionLink_ ? actionLink_->Action() : nullptr; }
  void SetAction(TCustomAction* action);

  // Fires OnClick, or runs the action without one (a click by the mouse or a
  // button's accelerator).
  virtual void Click();
  virtual void DblClick();

  void Notification(TComponent* component, TOperation operation) override;

 protected:
  friend class TWinControl;
  virtual std::string GetText();
  virtual void TextChanged();
  virtual void Change();
  virtual void Resize();
  virtual void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y);
  virtual void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y);
  virtual void MouseMove(TShiftState shift, Integer x, Integer y);
  // The window-system message handler for what nobody handled.
  virtual void DefaultHandler(TMessage& message);
  virtual void VisibleChanging() {}
  virtual void FontChanged();
  void RequestAlign();
  // Moves and sizes the control for its anchors in a parent client area of
  // the given size.
  void ApplyAnchors(Integer parentWidth, Integer parentHeight);
  // Notes the distances the anchors keep, from the current bounds and parent.
  void UpdateAnchorRules();
  void InvalidateControl(bool isVisible, bool isOpaque);
  void IncludeControlState(TControlState s) { controlState_ |= s; }
  void ExcludeControlState(TControlState s) { controlState_ &= ~s; }
  // Fires the popup menu through the installed menu hook.
  bool DoContextPopup(POINT clientPos);
  virtual void DoStartDrag();
  virtual void DoEndDrag(TObject* target, Integer x, Integer y);

  std::string text_;

 private:
  friend LRESULT ControlWndProc(HWND, UINT, WPARAM, LPARAM);
  void HandleMouse(TMessage& m);
  // While a drag runs, takes the window's mouse messages, Escape and the
  // cursor question; true when the message was the drag's.
  static bool DragMessage(HWND hwnd, TMessage& m);
  // The running drag goes past its threshold / ends (dropping when `drop`).
  static void StartDrag(POINT screen);
  static void FinishDrag(bool drop);
  void HandleParentFont();
  void HandleParentColor();

  TWinControl* parent_ = nullptr;
  Integer left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  TAlign align_ = alNone;
  bool visible_ = true;
  bool enabled_ = true;
  TColor color_ = clWindow;
  bool parentColor_ = true;
  std::unique_ptr<TFont> font_;
  bool parentFont_ = true;
  bool updatingFromParent_ = false;
  std::string hint_;
  bool showHint_ = false;
  bool parentShowHint_ = true;
  Integer helpContext_ = 0;
  TComponent* popupMenu_ = nullptr;
  TCursor cursor_ = crDefault;
  TControlStyle controlStyle_ = csCaptureMouse | csClickEvents | csSetCaption | csDoubleClicks;
  TControlState controlState_ = 0;
  TAnchors anchors_ = akLeft | akTop;
  // The bounds and the parent's client size the anchors measure from.
  // Invariant: anchorParentW_/H_ are -1 until a parent with a size was seen.
  RECT anchorBounds_{};
  Integer anchorParentW_ = -1, anchorParentH_ = -1;
  bool anchoring_ = false;  // bounds being set by ApplyAnchors
  std::unique_ptr<TSizeConstraints> constraints_;
  TBiDiMode biDiMode_ = bdLeftToRight;
  bool parentBiDiMode_ = true;
  TDragKind dragKind_ = dkDrag;
  TDragMode dragMode_ = dmManual;
  TCursor dragCursor_ = crDrag;
  // Present while the control is or was tied to an action.
  std::unique_ptr<TActionLink> actionLink_;
};

// ---- TWinControl ----------------------------------------------------------------------

struct TCreateParams {
  std::string Caption;
  DWORD Style = 0;
  DWORD ExStyle = 0;
  Integer X = 0, Y = 0, Width = 0, Height = 0;
  HWND WndParent = 0;
  UINT WindowClassStyle = CS_DBLCLKS;
  std::string WinClassName;
};

class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  // The window, made (with its parents' and children's) when needed.
  HWND Handle();
  bool HandleAllocated() const { return handle_ != 0; }
  void HandleNeeded();
  // Destroys the window (and the children's); it is made again when needed.
  void DestroyHandle();
  // Destroys and makes the window again, for properties that only a new
  // window can take.
  void RecreateWnd();
  // An existing window to place a top-level control under (its owner).
  HWND ParentWindow() const { return parentWindow_; }
  void SetParentWindow(HWND owner);

  // Child controls in z-order (bottom first).
  Integer ControlCount() const { return static_cast<Integer>(controls_.size()); }
  TControl* Controls(Integer index) const { return controls_.at(static_cast<size_t>(index)); }
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  bool ContainsControl(TControl* control) const;
  // The visible, enabled child under a client point (graphic controls and,
  // with allowWinControls, windowed ones); nullptr when none.
  TControl* ControlAtPos(POINT pos, bool allowDisabled, bool allowWinControls = false);

  Integer TabOrder() const;
  void SetTabOrder(Integer order);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool value);
  // Windowed descendants in tab order (each followed by its own).
  void GetTabOrderList(std::vector<TWinControl*>& list);
  // The next (or previous) focusable control after `current` among this
  // control's descendants, wrapping around; nullptr when none.
  TWinControl* FindNextControl(TWinControl* current, bool goForward, bool checkTabStop,
                               bool checkParent);
  void SelectNext(TWinControl* current, bool goForward, bool checkTabStop);
  void SelectFirst();

  // Visible and enabled up to the top-level parent.
  virtual bool CanFocus();
  bool Focused();
  // Raises EInvalidOperation "Cannot focus a disabled or invisible window"
  // when CanFocus is false.
  virtual void SetFocus();

  void Invalidate() override;
  void Update() override;
  // Paints the control and its children into the context with its client
  // origin at (x, y); it need not be showing.
  void PaintTo(HDC dc, Integer x, Integer y);
  void PaintTo(TCanvas* canvas, Integer x, Integer y) { PaintTo(canvas->Handle(), x, y); }

  // Layout of the aligned children; nests (the outermost EnableAlign lays out).
  void DisableAlign() { ++alignDisabled_; }
  void EnableAlign();
  void Realign();
  // Lays the children out again with `control` (whose position or alignment
  // changed) first among those of its side.
  void AlignControl(TControl* control);
  // Sends the message to each child until one answers non-zero.
  void Broadcast(TMessage& message);
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
  RECT ClientRect() override;
  void SetEnabled(bool enabled) override;
  void SetParent(TWinControl* parent) override;

  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TKeyPressEvent OnKeyPress;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  void WndProc(TMessage& message) override;

  // On the top-level parent: moves the focus to `control` (a descendant).
  // The base focuses its window; a form also remembers it as ActiveControl.
  virtual void FocusControl(TWinControl* control);

 protected:
  // On the top-level parent: the focus went to `control`'s window. The base
  // sends CM_ENTER to it; a form sends CM_EXIT to the control it leaves first.
  virtual void FocusChanged(TWinControl* control);
  // On the top-level parent: a key that may be a menu short-cut.
  virtual bool IsShortCut(Word key, TShiftState shift);
  // On the top-level parent: whether it sees keys before its controls.
  virtual bool PreviewKeys() const { return false; }
  // Shows or hides the window to match Visible (top-level windows).
  virtual void UpdateShowing();
  virtual void CreateParams(TCreateParams& params);
  virtual void CreateWnd();
  virtual void DestroyWnd();
  // Called after the window is made, before the children's are.
  virtual void CreateWindowHandle(const TCreateParams& params);
  virtual void AlignControls(TControl* control, RECT& rect);
  virtual void PaintWindow(HDC dc);
  void PaintHandler(HDC dc, const RECT* area);
  void PaintControls(HDC dc, TControl* first);
  virtual void DoEnter();
  virtual void DoExit();
  // Key handling; true when the key was used up.
  virtual bool DoKeyDown(Word& key, TShiftState shift);
  virtual bool DoKeyPress(char& key);
  virtual bool DoKeyUp(Word& key, TShiftState shift);
  virtual void KeyDown(Word& key, TShiftState shift);
  virtual void KeyUp(Word& key, TShiftState shift);
  virtual void KeyPress(char& key);
  void DefaultHandler(TMessage& message) override;
  // Told to the top-level parent when a control leaves the tree under it.
  virtual void ControlRemoving(TControl* control);
  // A child without Align moved, was sized, shown or hidden.
  virtual void UnalignedChildChanged(TControl*) {}
  void FontChanged() override;

 private:
  friend class TControl;
  friend LRESULT ControlWndProc(HWND, UINT, WPARAM, LPARAM);
  void UpdateBoundsFromWindow();
  void AlignChildren(TControl* control);
  void HandleKeyMessage(TMessage& m);
  void HandleDialogKey(TMessage& m);
  // Follows the pointer at client point `p` of this window to the control
  // under it (CM_MOUSEENTER/CM_MOUSELEAVE).
  void TrackMouseControl(POINT p);
  // The pointer left this window (or went onto its frame).
  void MouseLeftWindow();

  HWND handle_ = 0;
  HWND parentWindow_ = 0;
  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  bool tabStop_ = false;
  Integer alignDisabled_ = 0;
  bool inPaint_ = false;
};

// The control that was last sent CM_MOUSEENTER and no CM_MOUSELEAVE since;
// nullptr when the pointer is over none.
TControl* MouseControl();
// The control being dragged (BeginDrag), nullptr when none.
TControl* DragControl();

// The window's TWinControl, nullptr for windows of other kinds.
TWinControl* FindControl(HWND hwnd);
// The TWinControl owning `hwnd` or its nearest ancestor that has one.
TWinControl* FindOwningControl(HWND hwnd);

// A canvas on a control: drawing on the control's window outside the paint
// cycle (GetDC), or on the context of the current paint.
class TControlCanvas : public TCanvas {
 public:
  explicit TControlCanvas(TControl* control) : control_(control) {}
  ~TControlCanvas() override { FreeHandle(); }
  void FreeHandle();

 protected:
  void CreateHandle() override;

 private:
  TControl* control_;
  HWND dcWindow_ = 0;
  HDC dc_ = 0;
};

// A windowed control that paints itself on a canvas (Paint, or OnPaint).
class TCustomControl : public TWinControl {
 public:
  explicit TCustomControl(TComponent* owner);
  ~TCustomControl() override;
  TCanvas* Canvas() { return canvas_.get(); }
  TNotifyEvent OnPaint;

 protected:
  virtual void Paint();
  void PaintWindow(HDC dc) override;

 private:
  std::unique_ptr<TControlCanvas> canvas_;
};

// A control without a window, drawn by its parent.
class TGraphicControl : public TControl {
 public:
  explicit TGraphicControl(TComponent* owner);
  ~TGraphicControl() override;
  TCanvas* Canvas() { return canvas_.get(); }
  TNotifyEvent OnPaint;
  void WndProc(TMessage& message) override;

 protected:
  virtual void Paint();

 private:
  std::unique_ptr<TControlCanvas> canvas_;
};

// Hooks the forms unit and the menu classes install.
struct TControlHooks {
  // Called for an exception that escapes a window procedure.
  std::function<void(TObject* sender)> handleException;
  // A control is going; references to it must be dropped.
  std::function<void(TControl* control)> controlDestroying;
  // Shows `menu` at a screen point for `control`; true when shown.
  std::function<bool(TComponent* menu, TControl* control, POINT screenPos)> popupMenu;
  // The screen-wide cursor (crDefault: each control's own).
  std::function<TCursor()> screenCursor;
};
TControlHooks& ControlHooks();
