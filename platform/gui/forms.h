// Forms, the application object and the screen.
//
// TForm is a top-level window (or, given a parent, a child window that hosts
// a form inside another control) with the form's life cycle: OnCreate once,
// OnShow/OnHide as it appears and goes, OnActivate/OnDeactivate, Close with
// OnCloseQuery and OnClose, ShowModal that runs the application's message
// loop until ModalResult is set, and Release that frees it from the loop.
// The keyboard interface of dialogs lives here: Tab and Shift+Tab move
// through the controls in tab order, arrows move among siblings, and Enter
// and Escape travel as CM_DIALOGKEY to every control, where a default or
// cancel button takes them; an Escape no button takes closes a modal form
// as Cancel.
//
// TApplication runs the message loop: key messages are first offered to the
// focused control (CN_KEYDOWN etc., which turns dialog keys into
// CM_DIALOGKEY), the mouse is followed for hints, and an exception that
// escapes a handler goes to OnException or, by default, to a message box.
//
// On this platform a top-level window's decorations belong to the display,
// so a form's Width/Height and ClientWidth/ClientHeight are the same.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls.h"

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter,
                 poDesktopCenter, poMainFormCenter, poOwnerFormCenter };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
// The title-bar buttons a form asks for, as a set of bits.
enum TBorderIcon : Byte { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = Byte;

using TModalResult = Integer;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrAll = 8;

// Message box flags and answers (the internal box knows OK and OK/Cancel).
constexpr UINT MB_OK = 0x00;
constexpr UINT MB_OKCANCEL = 0x01;
constexpr UINT MB_ICONSTOP = 0x10;
constexpr UINT MB_ICONERROR = MB_ICONSTOP;
constexpr Integer IDOK = 1;
constexpr Integer IDCANCEL = 2;

// Help commands.
constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_CONTENTS = 0x0003;
constexpr UINT HELP_KEY = 0x0101;
constexpr UINT HELP_FINDER = 0x000B;

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TShortCutEvent = std::function<void(Word Key, TShiftState Shift, bool& Handled)>;

class TCustomActionList;

// ---- scrolling ------------------------------------------------------------------------

enum TScrollBarKind { sbHorizontal, sbVertical };

class TScrollingWinControl;

// One scroll bar of a scrolling control: the extent of the scrolled area
// (Range) and how far it is scrolled (Position). The bar shows while the
// range is larger than the client area it scrolls.
class TControlScrollBar : public TPersistent {
 public:
  TControlScrollBar(TScrollingWinControl* control, TScrollBarKind kind)
      : control_(control), kind_(kind) {}
  TScrollBarKind Kind() const { return kind_; }
  Integer Range() const { return range_; }
  // With AutoScroll the range follows the controls and a set value is
  // replaced at the next layout.
  void SetRange(Integer value);
  Integer Position() const { return position_; }
  // Held within 0 and Range less the client extent; the controls move by the
  // difference.
  void SetPosition(Integer value);
  // Pixels of a line step (the arrows).
  Integer Increment() const { return increment_; }
  void SetIncrement(Integer value) { increment_ = value < 1 ? 1 : value; }
  // False keeps the bar away whatever the range.
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  bool IsScrollBarVisible() const { return shown_; }
  void Assign(TPersistent* source) override;

 private:
  friend class TScrollingWinControl;
  // A WM_HSCROLL/WM_VSCROLL request.
  void ScrollMessage(Word code, Integer thumbPos);
  TScrollingWinControl* control_;
  TScrollBarKind kind_;
  // Invariant: 0 <= position_ <= max(range_ - page_, 0); shown_ implies
  // visible_ and range_ > page_.
  Integer range_ = 0;
  Integer position_ = 0;
  Integer increment_ = 8;
  Integer page_ = 0;  // the client extent the range was last laid against
  bool visible_ = true;
  bool shown_ = false;
};

// A windowed control whose client area scrolls over its child controls:
// with AutoScroll the ranges reach to the right and bottom edges of the
// unaligned visible children, and scroll bars appear while they do not fit.
class TScrollingWinControl : public TWinControl {
 public:
  explicit TScrollingWinControl(TComponent* owner);
  ~TScrollingWinControl() override;
  bool AutoScroll() const { return autoScroll_; }
  void SetAutoScroll(bool value);
  TControlScrollBar* HorzScrollBar() { return horz_.get(); }
  TControlScrollBar* VertScrollBar() { return vert_.get(); }
  void SetHorzScrollBar(TControlScrollBar* value) { horz_->Assign(value); }
  void SetVertScrollBar(TControlScrollBar* value) { vert_->Assign(value); }
  void WndProc(TMessage& message) override;

 protected:
  void AlignControls(TControl* control, RECT& rect) override;
  void CreateWnd() override;
  void UnalignedChildChanged(TControl* control) override;
  // Ranges from the children (AutoScroll), then bars and positions to match.
  void UpdateScrollBars();

 private:
  friend class TControlScrollBar;
  void CalcAutoRange();
  // Moves the unaligned children by (dx, dy).
  void ScrollBy(Integer dx, Integer dy);
  bool autoScroll_ = true;
  std::unique_ptr<TControlScrollBar> horz_;
  std::unique_ptr<TControlScrollBar> vert_;
  Integer updating_ = 0;
};

class TForm : public TCustomControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // Fires OnCreate once; TApplication::CreateForm calls it, a form made with
  // `new` is given it on its first showing at the latest.
  void AfterConstruction();

  void Show();
  void Hide() { SetVisible(false); }
  // Shows the form with the other forms disabled and runs the message loop
  // until ModalResult is set and the close is allowed (OnCloseQuery, OnClose
  // with caNone keep it open). Raises EInvalidOperation "Cannot make a visible
  // window modal" for a shown form.
  TModalResult ShowModal();
  // A modal form gets mrCancel; otherwise OnCloseQuery and OnClose decide,
  // the main form's close ends the application.
  void Close();
  bool CloseQuery();
  // Frees the form once the messages already queued are handled.
  void Release();

  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult value) { modalResult_ = value; }
  bool Modal() const { return modal_; }
  bool Active() const { return active_; }

  TWinControl* ActiveControl() const { return activeControl_; }
  // Raises EInvalidOperation when the control cannot have the focus.
  void SetActiveControl(TWinControl* control);
  bool KeyPreview() const { return keyPreview_; }
  void SetKeyPreview(bool value) { keyPreview_ = value; }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  TPosition Position() const { return position_; }
  void SetPosition(TPosition value) { position_ = value; }
  // Kept for the code that hosts forms; the display draws its own buttons.
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons value) { borderIcons_ = value; }
  TFormStyle FormStyle() const { return formStyle_; }
  void SetFormStyle(TFormStyle value);
  TWindowState WindowState() const { return windowState_; }
  void SetWindowState(TWindowState value);
  // The form's main menu. A TMainMenu shows its bar along the form's top and
  // gets the short-cuts, F10 and the Alt+letter keys that no control takes.
  TComponent* Menu() const { return menu_; }
  void SetMenu(TComponent* menu);
  // The picture the desktop shows for the form's window (never null; empty:
  // none). Pixels of the icon's transparent colour are left out.
  TIcon* Icon() const { return icon_.get(); }
  // Copies `icon` (nullptr empties it) and hands it to the window.
  void SetIcon(TIcon* icon);

  // The action lists whose short-cuts the form answers (after OnShortCut,
  // before its menu): those it owns, and those added for a form it hosts.
  const std::vector<TCustomActionList*>& ActionLists() const { return actionLists_; }
  // Adding a list already there changes nothing.
  void AddActionList(TCustomActionList* list);
  void RemoveActionList(TCustomActionList* list);

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TCloseQueryEvent OnCloseQuery;
  TCloseEvent OnClose;
  TNotifyEvent OnDestroy;
  TShortCutEvent OnShortCut;

  void WndProc(TMessage& message) override;
  void FocusControl(TWinControl* control) override;
  void Notification(TComponent* component, TOperation operation) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  void FocusChanged(TWinControl* control) override;
  bool IsShortCut(Word key, TShiftState shift) override;
  bool PreviewKeys() const override { return keyPreview_; }
  void UpdateShowing() override;
  void ControlRemoving(TControl* control) override;
  virtual void DoShow();
  virtual void DoHide();
  virtual void DoClose(TCloseAction& action);
  virtual void Activate();
  virtual void Deactivate();

 private:
  void CloseModal();
  void ApplyPosition();
  void ApplyIcon();
  void SetWindowFocus();
  // A letter that several controls share moves the focus to the next of
  // them instead of clicking one; false when fewer than two controls have
  // it, and the controls' own handling (then the menu bar's) goes on.
  bool CycleSharedAccelerator(Word ch);

  TModalResult modalResult_ = mrNone;
  bool modal_ = false;
  bool active_ = false;
  bool created_ = false;
  bool releasing_ = false;
  TWinControl* activeControl_ = nullptr;
  TWinControl* focusedControl_ = nullptr;
  bool keyPreview_ = false;
  TFormBorderStyle borderStyle_ = bsSizeable;
  TPosition position_ = poDesigned;
  TBorderIcons borderIcons_ = biSystemMenu | biMinimize | biMaximize;
  TFormStyle formStyle_ = fsNormal;
  TWindowState windowState_ = wsNormal;
  TComponent* menu_ = nullptr;
  std::unique_ptr<TIcon> icon_ = std::make_unique<TIcon>();
  std::vector<TCustomActionList*> actionLists_;  // no duplicates
};

// The outermost form holding the control, nullptr when none.
TForm* GetParentForm(TControl* control);

// Shows a menu short-cut: set by the menu classes (true when a menu item
// took the key).
std::function<bool(TComponent* menu, Word key, TShiftState shift)>& MenuShortCutHook();

// The message box of the message-dialog unit, when that unit installs one;
// TApplication::MessageBox (and so the default exception handler) uses it
// instead of TMessageBoxForm.
std::function<Integer(const std::string& text, const std::string& caption, UINT flags)>&
MessageBoxHook();
// Points MessageBoxHook at the message-dialog unit's box (defined there).
// InitApplication and TApplication::Initialize call it, so a program that has
// an application always gets that box, with its Yes/No buttons and icons.
void InstallDialogMessageBox();

// The message box the application shows while MessageBoxHook is empty: the text, an OK button and (MB_OKCANCEL) a Cancel button; Enter
// answers OK, Escape Cancel (OK when it is the only button).
class TMessageBoxForm : public TForm {
 public:
  TMessageBoxForm(TComponent* owner, const std::string& text, const std::string& caption,
                  UINT flags);
  const std::string& MessageText() const { return message_; }
  // The buttons' rectangles in client coordinates (OK first).
  const std::vector<RECT>& ButtonRects() const { return buttons_; }
  void WndProc(TMessage& message) override;

 protected:
  void Paint() override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;

 private:
  std::string message_;
  UINT flags_;
  std::vector<RECT> buttons_;
  RECT textRect_{};
};

// A small borderless window that shows a hint near the mouse.
class THintWindow : public TCustomControl {
 public:
  explicit THintWindow(TComponent* owner);
  // The size the hint needs, at most maxWidth wide.
  RECT CalcHintRect(Integer maxWidth, const std::string& hint);
  // Shows the hint in `rect` (screen coordinates) without taking the focus.
  void ActivateHint(const RECT& rect, const std::string& hint);
  void ReleaseHint();
  bool Shown();

 protected:
  void CreateParams(TCreateParams& params) override;
  void UpdateShowing() override;
  void Paint() override;
};

using TExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;
using TIdleEvent = std::function<void(TObject* Sender, bool& Done)>;
using THelpEvent = std::function<bool(Word Command, Int64 Data, bool& CallHelp)>;
using TMessageEvent = std::function<void(MSG& Msg, bool& Handled)>;

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* owner);
  ~TApplication() override;

  void Initialize();
  // Makes a form owned by the application; the first one becomes MainForm.
  template <class T>
  void CreateForm(T*& reference) {
    reference = new T(this);
    if (!mainForm_) mainForm_ = reference;
    reference->AfterConstruction();
  }
  // Shows the main form and runs the message loop until Terminate.
  void Run();
  // Handles every message waiting, then returns.
  void ProcessMessages();
  // The desktop's settings changed (a WM_SETTINGCHANGE reached the thread's
  // queue): with UpdateFormatSettings the locale's month and day names are
  // read again (as Initialize reads them), with UpdateMetricSettings the
  // screen's font list is read again and the hint window made anew, so the
  // next hint takes the current fonts.
  void SettingsChanged();
  bool UpdateFormatSettings() const { return updateFormatSettings_; }
  void SetUpdateFormatSettings(bool value) { updateFormatSettings_ = value; }
  bool UpdateMetricSettings() const { return updateMetricSettings_; }
  void SetUpdateMetricSettings(bool value) { updateMetricSettings_ = value; }
  // Handles one message, or runs the idle step and waits for one.
  void HandleMessage();
  // Ends Run (and any modal loop) once the queued messages are handled.
  void Terminate();
  bool Terminated() const { return terminated_; }

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }
  TForm* MainForm() const { return mainForm_; }
  bool ShowMainForm() const { return showMainForm_; }
  void SetShowMainForm(bool value) { showMainForm_ = value; }

  // Help: without a help file, or with one that does not exist, the commands
  // do nothing (false); an existing file is opened with the desktop's viewer.
  const std::string& HelpFile() const { return helpFile_; }
  void SetHelpFile(const std::string& file) { helpFile_ = file; }
  bool HelpCommand(UINT command, Int64 data);
  bool HelpContext(Integer context) { return HelpCommand(HELP_CONTEXT, context); }
  bool HelpJump(const std::string& topic);

  // Hints: shown HintPause ms after the mouse comes to rest on a control
  // with a hint and ShowHint, hidden after HintHidePause ms, a click or a key.
  // While one is up, the mouse moving on to another hinted control shows
  // that one's after HintShortPause ms (0: at once).
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool value);
  Integer HintPause() const { return hintPause_; }
  void SetHintPause(Integer ms) { hintPause_ = ms; }
  Integer HintHidePause() const { return hintHidePause_; }
  void SetHintHidePause(Integer ms) { hintHidePause_ = ms; }
  Integer HintShortPause() const { return hintShortPause_; }
  void SetHintShortPause(Integer ms) { hintShortPause_ = ms; }
  TColor HintColor() const { return hintColor_; }
  void SetHintColor(TColor color) { hintColor_ = color; }
  // Whether the hint of a control tied to an action with a short-cut names
  // the short-cut after it: "Save (Ctrl+S)".
  bool HintShortCuts() const { return hintShortCuts_; }
  void SetHintShortCuts(bool value) { hintShortCuts_ = value; }
  // The long part of the hint of the control under the mouse.
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint);
  void CancelHint();
  THintWindow* HintWindow() const { return hintWindow_; }

  // Reports the exception being handled (call inside a catch block):
  // OnException when assigned, else ShowException; EAbort is silent.
  void HandleException(TObject* sender);
  // Shows the message (a full stop added when it ends in a letter or digit)
  // in a message box titled with the application's title.
  void ShowException(const Exception& e);
  Integer MessageBox(const std::string& text, const std::string& caption, UINT flags);

  TExceptionEvent OnException;
  TIdleEvent OnIdle;
  TNotifyEvent OnHint;
  THelpEvent OnHelp;
  TMessageEvent OnMessage;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;

  void Notification(TComponent* component, TOperation operation) override;
  // Drops references to a control that is going.
  void ControlDestroying(TControl* control);

 private:
  bool ProcessMessage(MSG& msg);
  void Idle();
  bool IsKeyMsg(MSG& msg);
  void IsHintMsg(MSG& msg);
  void TrackMouse(const MSG& msg);
  void HintTimerExpired(UINT_PTR id);
  void ShowHintNow();
  static void HintTimerProc(HWND, UINT, UINT_PTR id, DWORD);

  bool terminated_ = false;
  bool running_ = false;
  std::string title_;
  TForm* mainForm_ = nullptr;
  bool showMainForm_ = true;
  std::string helpFile_;
  bool showHint_ = true;
  bool hintShortCuts_ = true;
  bool updateFormatSettings_ = true;
  bool updateMetricSettings_ = true;
  Integer hintPause_ = 500;
  Integer hintHidePause_ = 2500;
  Integer hintShortPause_ = 50;
  // A hint was shown and not ended by a click, a key or its time: the next
  // control's follows after the short pause.
  bool hintActive_ = false;
  TColor hintColor_ = clInfoBk;
  std::string hint_;
  TControl* mouseControl_ = nullptr;
  TControl* hintControl_ = nullptr;
  THintWindow* hintWindow_ = nullptr;
  UINT_PTR showTimer_ = 0;
  UINT_PTR hideTimer_ = 0;
};

class TScreen : public TComponent {
 public:
  explicit TScreen(TComponent* owner);
  ~TScreen() override;

  Integer Width() const;
  Integer Height() const;
  // The area for windows: the whole screen (the display keeps its own panels).
  RECT WorkAreaRect() const;
  Integer WorkAreaLeft() const { return WorkAreaRect().left; }
  Integer WorkAreaTop() const { return WorkAreaRect().top; }
  Integer WorkAreaWidth() const { return WorkAreaRect().Width(); }
  Integer WorkAreaHeight() const { return WorkAreaRect().Height(); }
  Integer PixelsPerInch() const { return 96; }

  // A cursor for every window of the application (crDefault: each control's).
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor);
  HCURSOR Cursors(TCursor cursor) const { return CursorHandle(cursor); }

  TForm* ActiveForm() const { return activeForm_; }
  TWinControl* ActiveControl() const { return activeControl_; }
  Integer FormCount() const { return static_cast<Integer>(forms_.size()); }
  TForm* Forms(Integer index) const { return forms_.at(static_cast<size_t>(index)); }
  // Font family names, sorted: the installed families and the names the
  // forms use that the font layer maps onto them ("Arial", ...).
  TStrings* Fonts();

  TNotifyEvent OnActiveFormChange;
  TNotifyEvent OnActiveControlChange;

 private:
  friend class TForm;
  friend class TApplication;
  void AddForm(TForm* form);
  void RemoveForm(TForm* form);
  void SetActiveForm(TForm* form);
  void SetActiveControl(TWinControl* control);

  TCursor cursor_ = crDefault;
  TForm* activeForm_ = nullptr;
  TWinControl* activeControl_ = nullptr;
  std::vector<TForm*> forms_;
  std::unique_ptr<TStringList> fonts_;
};

// The application object and the screen, made at start-up.
extern TApplication* Application;
extern TScreen* Screen;
// Makes them when missing (start-up does it). DoneApplication frees the
// application (and every form it owns) and the screen; the program calls it
// on the way out, tests between cases.
void InitApplication();
void DoneApplication();
