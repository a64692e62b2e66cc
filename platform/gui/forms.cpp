/*
 * Runs the application layer: the global Application and Screen objects, forms, the message loop,
 * hints and a built-in message box. ProcessMessage takes one queued message and offers it to
 * OnMessage. It then feeds hint tracking, lets IsKeyMsg give the target control first claim on
 * keys, and finally dispatches. Forms handle activation, focus chains, shortcuts, accelerators,
 * closing and the modal loop in WndProc and the methods it calls. Screen keeps the form list with
 * the active form first and tracks the active control. ControlDestroying, ControlRemoving and
 * RemoveForm clear references to controls that go away. InstallHooks routes exceptions, control
 * destruction and cursor queries from the control layer to these globals.
 */
#include "platform/gui/forms.h"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/gui/actnlist.h"
#include "platform/gui/menus.h"
#include "platform/gui/shellopen.h"
#include "platform/gui/stdctrls.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/backend.h"
#include "platform/ws/bitmaps.h"
#include "platform/ws/fonts.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"

// Each global is set by its class's constructor when it is still null and cleared by its
// destructor.
TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {

// The hooks read the globals when they are called, so after DoneApplication they do nothing or
// report crDefault.
void InstallHooks() {
  ControlHooks().handleException = [](TObject* sender) {
    if (Application) Application->HandleException(sender);
  };
  ControlHooks().controlDestroying = [](TControl* control) {
    if (Application) Application->ControlDestroying(control);
  };
  ControlHooks().screenCursor = []() { return Screen ? Screen->Cursor() : crDefault; };
  // A direct call rather than a static initializer over there: an object in a
  // static library is linked (and its initializers run) only when something
  // refers to it, and the default exception handler must not depend on that.
  InstallDialogMessageBox();
}

// Start-up makes the application object and the screen.
struct TStartup {
  // Runs InitApplication during static initialization, before main, so Application and Screen
  // exist from the start.
  TStartup() { InitApplication(); }
} g_startup;

// Takes the name of the running executable without its directory and last extension, so
// "/usr/bin/editor.bin" becomes "editor". A name such as ".cfg", whose only dot comes first, is
// kept whole. The result is empty when the link cannot be read.
std::string ProgramTitle() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string name = ExtractFileName(std::string(buf, static_cast<size_t>(n)));
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// Also true when inner is outer itself. A null inner gives false.
bool Contains(TControl* outer, TControl* inner) {
  for (TControl* c = inner; c; c = c->Parent())
    if (c == outer) return true;
  return false;
}

// The text before the first '|', or the whole hint when there is none. "Save|Saves the file" gives
// "Save".
std::string ShortHint(const std::string& hint) { return hint.substr(0, hint.find('|')); }

// The text after the first '|', or the whole hint when there is none. "Save|Saves the file" gives
// "Saves the file".
std::string LongHint(const std::string& hint) {
  size_t bar = hint.find('|');
  return bar == std::string::npos ? hint : hint.substr(bar + 1);
}

// The control's own hint or, failing that, the nearest ancestor's non-empty hint.
std::string HintOf(TControl* control) {
  for (TControl* c = control; c; c = c->Parent())
    if (!c->Hint().empty()) return c->Hint();
  return "";
}

}  // namespace

// Creates only the missing globals, so a second call only reinstalls the hooks.
void InitApplication() {
  InstallHooks();
  if (!Screen) Screen = new TScreen(nullptr);
  if (!Application) Application = new TApplication(nullptr);
}

void DoneApplication() {
  if (Application) {
    TApplication* app = Application;
    app->Destroying();
    // Destroying is marked before the delete, and the Application goes before the Screen.
    delete app;  // clears Application
  }
  if (Screen) {
    TScreen* s = Screen;
    delete s;  // clears Screen
  }
}

// Empty unless set. IsShortCut asks it whether a form's menu takes a key.
std::function<bool(TComponent*, Word, TShiftState)>& MenuShortCutHook() {
  static std::function<bool(TComponent*, Word, TShiftState)> hook;
  return hook;
}

// When set, it replaces the built-in message box form in TApplication::MessageBox.
std::function<Integer(const std::string&, const std::string&, UINT)>& MessageBoxHook() {
  static std::function<Integer(const std::string&, const std::string&, UINT)> hook;
  return hook;
}

TForm* GetParentForm(TControl* control) {
  if (!control) return nullptr;
  // Null when the top parent is not a form.
  return dynamic_cast<TForm*>(control->TopParent());
}

// ---- TForm ----------------------------------------------------------------------------

TForm::TForm(TComponent* owner) : TCustomControl(owner) {
  // Forms start hidden, and each one is registered in Screen's list.
  SetVisible(false);
  SetColor(clBtnFace);
  SetParentFont(false);
  SetControlStyle(ControlStyle() | csAcceptsControls);
  SetBounds(0, 0, 320, 240);
  if (Screen) Screen->AddForm(this);
}

TForm::~TForm() {
  // OnDestroy runs before the child components are freed, and any exception it throws is reported
  // instead of leaving the destructor.
  Destroying();
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      if (Application) Application->HandleException(this);
    }
  }
  DestroyComponents();
  if (Screen) Screen->RemoveForm(this);
}

void TForm::AfterConstruction() {
  // created_ makes OnCreate fire once, whether it is reached here or from the first show in
  // UpdateShowing.
  if (created_) return;
  created_ = true;
  if (OnCreate) OnCreate(this);
}

void TForm::Show() {
  SetVisible(true);
  BringToFront();
}

void TForm::CreateParams(TCreateParams& p) {
  TCustomControl::CreateParams(p);
  p.Style &= ~(WS_TABSTOP | WS_VISIBLE);
  // A form placed inside another control becomes a plain child window and ignores the border and
  // form styles.
  if (Parent()) {
    p.Style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    p.ExStyle |= WS_EX_CONTROLPARENT;
    if (!Enabled()) p.Style |= WS_DISABLED;
    return;
  }
  p.Style = WS_CLIPCHILDREN;
  switch (borderStyle_) {
    case bsNone: p.Style |= WS_POPUP; break;
    case bsSingle: p.Style |= WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX; break;
    case bsSizeable: p.Style |= WS_OVERLAPPEDWINDOW; break;
    case bsDialog:
      p.Style |= WS_POPUP | WS_CAPTION | WS_SYSMENU;
      p.ExStyle |= WS_EX_DLGMODALFRAME;
      break;
    case bsToolWindow:
      p.Style |= WS_CAPTION | WS_SYSMENU;
      p.ExStyle |= WS_EX_TOOLWINDOW;
      break;
    case bsSizeToolWin:
      p.Style |= WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
      p.ExStyle |= WS_EX_TOOLWINDOW;
      break;
  }
  if (formStyle_ == fsStayOnTop) p.ExStyle |= WS_EX_TOPMOST;
  if (!Enabled()) p.Style |= WS_DISABLED;
  // A secondary top-level form is owned by the main form's window when that handle exists, unless
  // a parent window was already given.
  if (!p.WndParent && Application && Application->MainForm() && Application->MainForm() != this &&
      Application->MainForm()->HandleAllocated())
    p.WndParent = Application->MainForm()->Handle();
}

void TForm::SetBorderStyle(TFormBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  // The border and form styles only take effect when the window is created, so the window is
  // rebuilt.
  RecreateWnd();
}

void TForm::SetFormStyle(TFormStyle value) {
  if (value == formStyle_) return;
  formStyle_ = value;
  RecreateWnd();
}

void TForm::SetWindowState(TWindowState value) {
  if (value == windowState_) return;
  windowState_ = value;
  // Takes effect now only for a visible top-level form with a handle. Otherwise UpdateShowing uses
  // windowState_ at the next show. The table is indexed by the state value in the order normal,
  // minimized, maximized.
  if (HandleAllocated() && Visible() && !Parent()) {
    static const Integer kCmd[] = {SW_RESTORE, SW_MINIMIZE, SW_MAXIMIZE};
    ShowWindow(Handle(), kCmd[value]);
  }
}

void TForm::SetMenu(TComponent* menu) {
  if (menu == menu_) return;
  if (menu_) {
    if (auto* old = dynamic_cast<TMainMenu*>(menu_)) old->SetForm(nullptr);
    menu_->RemoveFreeNotification(this);
  }
  menu_ = menu;
  // Free notification lets Notification clear menu_ when the menu is destroyed.
  if (menu) menu->FreeNotification(this);
  if (auto* m = dynamic_cast<TMainMenu*>(menu)) m->SetForm(this);
}

void TForm::SetIcon(TIcon* icon) {
  if (icon)
    icon_->Assign(icon);
  else
    icon_ = std::make_unique<TIcon>();
  ApplyIcon();
}

void TForm::CreateWnd() {
  TCustomControl::CreateWnd();
  // A new or recreated window has no icon, so a non-empty one is applied again.
  if (!icon_->Empty()) ApplyIcon();
}

void TForm::ApplyIcon() {
  if (!HandleAllocated() || Parent()) return;
  SetWindowIcon(Handle(), icon_->DesktopImage());
}

void TForm::Notification(TComponent* component, TOperation operation) {
  TCustomControl::Notification(component, operation);
  if (operation == opRemove && component == menu_) menu_ = nullptr;
  if (operation == opRemove) {
    // Compared by address: a list that is going may be a bare component by now.
    actionLists_.erase(std::remove(actionLists_.begin(), actionLists_.end(), component),
                       actionLists_.end());
  } else if (auto* list = dynamic_cast<TCustomActionList*>(component);
             list && list->Owner() == this) {
    AddActionList(list);
  }
}

void TForm::AddActionList(TCustomActionList* list) {
  // Null and already-listed lists are ignored.
  if (!list || std::find(actionLists_.begin(), actionLists_.end(), list) != actionLists_.end())
    return;
  actionLists_.push_back(list);
  // A list another component owns may go first.
  if (list->Owner() != this) list->FreeNotification(this);
}

void TForm::RemoveActionList(TCustomActionList* list) {
  auto it = std::find(actionLists_.begin(), actionLists_.end(), list);
  if (it == actionLists_.end()) return;
  actionLists_.erase(it);
  if (list->Owner() != this) list->RemoveFreeNotification(this);
}

void TForm::SetActiveControl(TWinControl* control) {
  if (control == activeControl_) return;
  // Null clears the active control. Otherwise the control must be focusable and lie inside this
  // form but not be the form itself. The focus only moves now if the form is active and has a
  // handle.
  if (control && (control == this || !Contains(this, control) || !control->CanFocus()))
    throw EInvalidOperation("Cannot focus a disabled or invisible window");
  activeControl_ = control;
  if (control && active_ && HandleAllocated()) ::SetFocus(control->Handle());
}

void TForm::FocusControl(TWinControl* control) {
  if (control != this && !control->CanFocus())
    throw EInvalidOperation("Cannot focus a disabled or invisible window");
  // Passing the form itself focuses the form window and leaves activeControl_ unchanged.
  if (control != this) activeControl_ = control;
  // Focus moves now when the form is showing and is (or is inside) the
  // active window; otherwise it follows when the form becomes active.
  if (!HandleAllocated() || !Visible()) return;
  HWND activeWnd = GetActiveWindow();
  if (Parent() || activeWnd == Handle() || activeWnd == 0) ::SetFocus(control->Handle());
}

// Records the new focus and sends exit and enter notices along the parent chains below the form,
// skipping the containers the two chains share. Example: moving from Edit1 in Panel1 to Edit3 in
// Panel2 exits Edit1, then Panel1, then enters Panel2, then Edit3. Moving between two edits in the
// same panel leaves the panel out.
void TForm::FocusChanged(TWinControl* control) {
  if (control == focusedControl_) return;
  TWinControl* old = focusedControl_;
  focusedControl_ = control;
  if (control != this) activeControl_ = control;
  if (Screen) Screen->SetActiveControl(control);
  // Containers take part: leaving a panel fires its exit after the
  // control's, entering one fires its enter before the control's.
  auto chain = [this](TWinControl* c) {
    std::vector<TWinControl*> list;
    for (TWinControl* w = c; w && w != this; w = w->Parent()) list.push_back(w);
    return list;
  };
  std::vector<TWinControl*> leaving = chain(old);
  std::vector<TWinControl*> entering = chain(control == this ? nullptr : control);
  while (!leaving.empty() && !entering.empty() && leaving.back() == entering.back()) {
    leaving.pop_back();
    entering.pop_back();
  }
  for (TWinControl* w : leaving) {
    w->Perform(CM_EXIT, 0, 0);
    // Stops when a handler has moved the focus, so no further exit or enter notices go out for the
    // focus change that is now stale.
    if (focusedControl_ != control) return;  // a handler moved the focus on
  }
  for (auto it = entering.rbegin(); it != entering.rend(); ++it) {
    (*it)->Perform(CM_ENTER, 0, 0);
    if (focusedControl_ != control) return;
  }
}

void TForm::ControlRemoving(TControl* control) {
  // Clears every reference that points into the subtree that is going away.
  if (activeControl_ && Contains(control, activeControl_)) activeControl_ = nullptr;
  if (focusedControl_ && Contains(control, focusedControl_)) focusedControl_ = nullptr;
  if (Screen && Screen->ActiveControl() && Contains(control, Screen->ActiveControl()))
    Screen->SetActiveControl(nullptr);
}

// The order is: OnShortCut, then the form's action lists, then the menu hook, then F10.
bool TForm::IsShortCut(Word key, TShiftState shift) {
  bool handled = false;
  if (OnShortCut) OnShortCut(key, shift, handled);
  if (handled) return true;
  // The membership check inside the loop skips any list that was removed while an earlier one ran.
  std::vector<TCustomActionList*> lists = actionLists_;  // an action may change them
  for (TCustomActionList* list : lists)
    if (std::find(actionLists_.begin(), actionLists_.end(), list) != actionLists_.end() &&
        list->IsShortCut(key, shift))
      return true;
  if (menu_ && MenuShortCutHook() && MenuShortCutHook()(menu_, key, shift)) return true;
  // F10 alone goes to the menu bar, as Alt+letter does (CM_DIALOGCHAR); an
  // item that has F10 as its short-cut came first.
  if (key == VK_F10 && (shift & (ssShift | ssCtrl | ssAlt)) == 0)
    if (auto* mm = dynamic_cast<TMainMenu*>(menu_); mm && mm->DropFirstMenu()) return true;
  return false;
}

// Positions only top-level forms. Owner-centre uses the owning form and falls back to the main
// form. A target that is this form or is hidden falls through to screen centre. Example: a 200x100
// form over a 400x300 main form at (100,100) goes to (200,200). A 320x240 form on a 1920x1080
// screen goes to (800,420).
void TForm::ApplyPosition() {
  if (Parent() || !Screen) return;
  RECT area = Screen->WorkAreaRect();
  TForm* center = nullptr;
  switch (position_) {
    case poMainFormCenter:
    case poOwnerFormCenter:
      center = position_ == poOwnerFormCenter ? dynamic_cast<TForm*>(Owner()) : nullptr;
      if (!center && Application) center = Application->MainForm();
      if (center == this || (center && !center->Visible())) center = nullptr;
      if (center) {
        SetBounds(center->Left() + (center->Width() - Width()) / 2,
                  center->Top() + (center->Height() - Height()) / 2, Width(), Height());
        return;
      }
      [[fallthrough]];
    case poScreenCenter:
    case poDesktopCenter:
      SetBounds(area.left + (area.Width() - Width()) / 2, area.top + (area.Height() - Height()) / 2,
                Width(), Height());
      return;
    default:
      return;
  }
}

// Brings the actual WS_VISIBLE state in line with Visible().
void TForm::UpdateShowing() {
  if (!HandleAllocated()) return;
  HWND h = Handle();
  bool shown = (GetWindowLongPtr(h, GWL_STYLE) & WS_VISIBLE) != 0;
  if (Visible() && !shown) {
    // While the window is being recreated, it is only shown again. OnCreate, OnShow, positioning
    // and choosing a first control are skipped.
    bool recreating = (ControlState() & csRecreating) != 0;
    if (!recreating) {
      AfterConstruction();
      DoShow();
      if (!Visible()) return;  // OnShow hid it again
      ApplyPosition();
      if (!activeControl_) {
        // With no active control yet, the first control in tab order is chosen.
        TWinControl* first = FindNextControl(nullptr, true, true, false);
        if (first) activeControl_ = first;
      }
    }
    if (Parent()) {
      ShowWindow(h, SW_SHOWNA);
    } else {
      static const Integer kCmd[] = {SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED};
      ShowWindow(h, kCmd[windowState_]);
    }
  } else if (!Visible() && shown) {
    if (!(ControlState() & csRecreating)) DoHide();
    ShowWindow(h, SW_HIDE);
  }
}

void TForm::DoShow() {
  if (OnShow) OnShow(this);
}
void TForm::DoHide() {
  if (OnHide) OnHide(this);
}
void TForm::DoClose(TCloseAction& action) {
  if (OnClose) OnClose(this, action);
}

namespace {

// The controls a letter reaches, in tab order, each as the control that
// takes the focus: buttons and check boxes by their own caption, the
// control a label names by the label's. Only those that can take the focus.
std::vector<TWinControl*> AcceleratorTargets(TWinControl* root, Word ch) {
  // The root is included because its own labels and buttons are scanned too, not only those of its
  // descendant containers.
  std::vector<TWinControl*> order{root};
  root->GetTabOrderList(order);
  std::vector<std::pair<size_t, TWinControl*>> found;
  auto add = [&](TWinControl* target) {
    const auto at = std::find(order.begin(), order.end(), target);
    // A target that is outside the tab order or cannot take the focus is skipped. So is a second
    // claim on the same control, such as a button and a label that names it.
    if (at == order.end() || !target->CanFocus()) return;
    for (const auto& f : found)
      if (f.second == target) return;
    found.emplace_back(static_cast<size_t>(at - order.begin()), target);
  };
  for (TWinControl* c : order) {
    if (c != root && dynamic_cast<TButtonControl*>(c) && IsAccel(ch, c->Caption())) add(c);
    for (Integer i = 0; i < c->ControlCount(); ++i) {
      auto* l = dynamic_cast<TCustomLabel*>(c->Controls(i));
      if (l && l->FocusControl() && l->Visible() && l->Enabled() && l->ShowAccelChar() &&
          IsAccel(ch, l->Caption()))
        add(l->FocusControl());
    }
  }
  // Labels can be met in a different order than their targets, so the results are sorted back into
  // tab order.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TWinControl*> targets;
  for (const auto& f : found) targets.push_back(f.second);
  return targets;
}

}  // namespace

bool TForm::CycleSharedAccelerator(Word ch) {
  std::vector<TWinControl*> targets = AcceleratorTargets(this, ch);
  // With one match or none, the letter goes on to normal accelerator handling, which can click a
  // button.
  if (targets.size() <= 1) return false;
  // Shared: each press moves the focus to the next control that has the
  // letter (none is clicked), then round again. The menu bar takes no turn:
  // a letter any control claims is the controls', so the keys people
  // learned for a window's buttons keep working when a menu title has the
  // same letter.
  TWinControl* focused = FindControl(GetFocus());
  // Example: with targets A, B and C, focus on B moves to C, focus on C wraps to A, and focus
  // elsewhere goes to A.
  auto at = std::find(targets.begin(), targets.end(), focused);
  if (at != targets.end()) ++at;
  if (at == targets.end()) at = targets.begin();
  (*at)->SetFocus();
  return true;
}

void TForm::SetWindowFocus() {
  TWinControl* c = activeControl_;
  // A remembered control that has left the form or cannot take the focus is dropped. The first
  // tab-order control is used next, and the form window itself last.
  if (c && (!Contains(this, c) || !c->CanFocus())) c = nullptr;
  if (!c) {
    c = FindNextControl(nullptr, true, true, false);
    if (c) activeControl_ = c;
  }
  if (c)
    ::SetFocus(c->Handle());
  else
    ::SetFocus(Handle());
}

void TForm::Activate() {
  active_ = true;
  if (Screen) Screen->SetActiveForm(this);
  if (OnActivate) OnActivate(this);
}

void TForm::Deactivate() {
  active_ = false;
  if (OnDeactivate) OnDeactivate(this);
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void TForm::Close() {
  if (modal_) {
    // While the form is modal, closing only sets the result. The ShowModal loop then runs
    // CloseModal.
    modalResult_ = mrCancel;
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  DoClose(action);
  if (action == caNone) return;
  // Closing the main form ends the application whatever action other than caNone was chosen.
  if (Application && Application->MainForm() == this) {
    Application->Terminate();
    return;
  }
  switch (action) {
    case caHide: Hide(); break;
    case caMinimize: SetWindowState(wsMinimized); break;
    case caFree: Release(); break;
    default: break;
  }
}

void TForm::CloseModal() {
  try {
    TCloseAction action = caNone;
    // If CloseQuery refuses, or OnClose picks caNone, the result goes back to mrNone and the modal
    // loop keeps running. An exception does the same after it is reported.
    if (CloseQuery()) {
      action = caHide;
      DoClose(action);
    }
    switch (action) {
      case caNone: modalResult_ = mrNone; break;
      case caFree: Release(); break;
      default: break;
    }
  } catch (...) {
    modalResult_ = mrNone;
    if (Application) Application->HandleException(this);
  }
}

// Deletion happens later, when the posted CM_RELEASE arrives, so the form is not deleted under a
// handler that is still running. The flag keeps a second call from posting another release.
void TForm::Release() {
  if (releasing_) return;
  releasing_ = true;
  PostMessage(Handle(), CM_RELEASE, 0, 0);
}

TModalResult TForm::ShowModal() {
  if (Visible() || !Enabled() || modal_)
    throw EInvalidOperation("Cannot make a visible window modal");
  // A mouse capture held elsewhere is cancelled before the dialog takes over.
  if (GetCapture()) SendMessage(GetCapture(), WM_CANCELMODE, 0, 0);
  ReleaseCapture();
  HWND activeWnd = GetActiveWindow();
  HandleNeeded();
  // Every other top-level window waits while the form is up.
  std::vector<HWND> disabled;
  // Only windows that were visible and enabled are disabled, so only those are re-enabled
  // afterwards.
  for (HWND w : GetChildWindows(0)) {
    if (w == Handle() || !IsWindowVisible(w) || !IsWindowEnabled(w)) continue;
    EnableWindow(w, false);
    disabled.push_back(w);
  }
  // The windows come back before the form goes: hiding it activates the
  // window underneath, which can take the focus only when it is enabled.
  // (Left disabled, a modal form underneath would be active without a
  // focus, and its next typed letters would go to accelerators.)
  auto restore = [&]() {
    for (HWND w : disabled)
      if (IsWindow(w)) EnableWindow(w, true);
    disabled.clear();
    modal_ = false;
  };
  modal_ = true;
  modalResult_ = mrNone;
  try {
    Show();
    do {
      // Processes one message, or idles until one comes, then checks whether the app is quitting
      // or a result has been set.
      Application->HandleMessage();
      if (Application->Terminated())
        modalResult_ = mrCancel;
      else if (modalResult_ != mrNone)
        CloseModal();
    } while (modalResult_ == mrNone);
    restore();
    Hide();
  } catch (...) {
    restore();
    if (Visible()) Hide();
    throw;
  }
  // The window that was active before the dialog is brought back if it still exists and is
  // visible.
  if (activeWnd && IsWindow(activeWnd) && IsWindowVisible(activeWnd)) SetActiveWindow(activeWnd);
  return modalResult_;
}

void TForm::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_CLOSE:
      // A system close request goes through Close, so CloseQuery and OnClose apply.
      Close();
      return;
    case CM_RELEASE:
      // Nothing may touch members after this.
      delete this;
      return;
    case WM_ACTIVATE:
      if (LOWORD(m.WParam) != WA_INACTIVE) {
        Activate();
        // Focus is set only when this form is really the active window.
        if (HandleAllocated() && GetActiveWindow() == Handle()) SetWindowFocus();
      } else {
        Deactivate();
      }
      return;
    case WM_SYSCOMMAND:
      // Alt let go alone marks the menu bar's first title.
      if ((m.WParam & 0xFFF0) == SC_KEYMENU && m.LParam == 0) {
        if (auto* mm = dynamic_cast<TMainMenu*>(menu_)) mm->MarkFirstTitle();
        m.Result = 0;
        return;
      }
      break;
    case WM_SIZE:
      // The state follows what the window system reports. A restore while the window is hidden
      // leaves the state unchanged.
      if (!Parent()) {
        if (m.WParam == SIZE_MINIMIZED)
          windowState_ = wsMinimized;
        else if (m.WParam == SIZE_MAXIMIZED)
          windowState_ = wsMaximized;
        else if (IsWindowVisible(Handle()))
          windowState_ = wsNormal;
      }
      break;
    case CM_VISIBLECHANGED:
      if (Visible() && !HandleAllocated()) {
        HandleNeeded();  // shows it
        return;
      }
      UpdateShowing();
      return;
    case CM_DIALOGKEY: {
      Word key = static_cast<Word>(m.WParam);
      // A negative key state means the key is held down. Tab and arrow navigation happens only
      // without Alt, and Tab only without Ctrl; Shift+Tab moves backwards.
      if (GetKeyState(VK_MENU) >= 0) {
        if (key == VK_TAB && GetKeyState(VK_CONTROL) >= 0) {
          SelectNext(activeControl_, GetKeyState(VK_SHIFT) >= 0, true);
          m.Result = 1;
          return;
        }
        // Arrows move among the siblings inside the active control's parent. The message is marked
        // handled only when there is such a parent.
        if (key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN) {
          if (activeControl_ && activeControl_->Parent()) {
            activeControl_->Parent()->SelectNext(activeControl_,
                                                 key == VK_RIGHT || key == VK_DOWN, false);
            m.Result = 1;
          }
          return;
        }
      }
      // Controls such as default and cancel buttons get the key before the Escape fallback below.
      TCustomControl::WndProc(m);
      // Escape closes a dialog as Cancel even where no button is marked as
      // its cancel button.
      if (m.Result == 0 && key == VK_ESCAPE && modal_ &&
          (KeyDataToShiftState(m.LParam) & (ssShift | ssCtrl | ssAlt)) == 0) {
        SetModalResult(mrCancel);
        m.Result = 1;
      }
      return;
    }
    case CM_DIALOGCHAR:
      if (CycleSharedAccelerator(static_cast<Word>(m.WParam))) {
        m.Result = 1;
        return;
      }
      // The base handling gives the controls' own accelerators a chance before the menu bar.
      TCustomControl::WndProc(m);
      // Alt+letter: the controls' own accelerators (buttons, labels) come
      // first; the menu bar has the letters no control claims.
      if (m.Result == 0 && (m.LParam & KF_ALTDOWN_BIT)) {
        if (auto* mm = dynamic_cast<TMainMenu*>(menu_);
            mm && mm->DispatchAccelerator(static_cast<char>(m.WParam)))
          m.Result = 1;
      }
      return;
    default:
      break;
  }
  TCustomControl::WndProc(m);
}

// ---- TMessageBoxForm ---------------------------------------------------------------------

namespace {
// Message box layout sizes, in pixels.
constexpr Integer kButtonWidth = 75;
constexpr Integer kButtonHeight = 25;
constexpr Integer kMargin = 12;
}  // namespace

TMessageBoxForm::TMessageBoxForm(TComponent* owner, const std::string& text,
                                 const std::string& caption, UINT flags)
    : TForm(owner), message_(text), flags_(flags) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetCaption(caption);
  SetKeyPreview(false);
  // Measure the text on a scratch context with the form's font.
  TBitmap scratch;
  scratch.SetSize(1, 1);
  scratch.Canvas()->Font()->Assign(Font());
  // The text is wrapped at 400 pixels, and tr receives its measured size.
  RECT tr{0, 0, 400, 0};
  DrawText(scratch.Canvas()->Handle(), message_.c_str(), -1, &tr,
           DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  // Two buttons when flags carry the MB_OKCANCEL bit, otherwise one, with 8 pixels between them.
  // Example: 300x32 text with two buttons gives buttonsWidth 158, a form 324 by 93, and buttons
  // starting at x=83.
  Integer buttons = (flags_ & MB_OKCANCEL) ? 2 : 1;
  Integer buttonsWidth = buttons * kButtonWidth + (buttons - 1) * 8;
  Integer w = std::max<Integer>(tr.Width(), buttonsWidth) + 2 * kMargin;
  Integer h = tr.Height() + kButtonHeight + 3 * kMargin;
  // The form is at least 160 pixels wide.
  SetBounds(0, 0, std::max<Integer>(w, 160), h);
  textRect_ = RECT{kMargin, kMargin, Width() - kMargin, kMargin + tr.Height()};
  Integer x = (Width() - buttonsWidth) / 2;
  Integer y = textRect_.bottom + kMargin;
  for (Integer i = 0; i < buttons; ++i) {
    buttons_.push_back(RECT{x, y, x + kButtonWidth, y + kButtonHeight});
    x += kButtonWidth + 8;
  }
}

void TMessageBoxForm::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->SetColor(Color());
  c->FillRect(ClientRect());
  c->Brush()->SetStyle(bsClear);
  RECT tr = textRect_;
  DrawText(c->Handle(), message_.c_str(), -1, &tr, DT_WORDBREAK | DT_NOPREFIX);
  static const char* kLabels[] = {"OK", "Cancel"};
  for (size_t i = 0; i < buttons_.size(); ++i) {
    RECT r = buttons_[i];
    c->Brush()->SetColor(clBtnFace);
    c->FillRect(r);
    DrawEdge(c->Handle(), &r, EDGE_RAISED, BF_RECT);
    // The first button is framed in black to mark it as the default.
    if (i == 0) {
      c->Brush()->SetColor(clBlack);
      c->FrameRect(buttons_[i]);
    }
    c->Brush()->SetStyle(bsClear);
    RECT lr = buttons_[i];
    DrawText(c->Handle(), kLabels[i], -1, &lr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
}

void TMessageBoxForm::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TForm::MouseUp(button, shift, x, y);
  if (button != mbLeft) return;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    const RECT& r = buttons_[i];
    // Right and bottom edges are exclusive. The first button gives OK and the second gives Cancel.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
      SetModalResult(i == 0 ? mrOk : mrCancel);
      return;
    }
  }
}

void TMessageBoxForm::WndProc(TMessage& m) {
  if (m.Msg == CM_DIALOGKEY && (m.WParam == VK_RETURN || m.WParam == VK_ESCAPE)) {
    // Escape gives Cancel only when there are two buttons. Otherwise, like Enter, it gives OK.
    bool cancel = m.WParam == VK_ESCAPE && (flags_ & MB_OKCANCEL);
    SetModalResult(cancel ? mrCancel : mrOk);
    m.Result = 1;
    return;
  }
  if (m.Msg == CM_DIALOGCHAR && (m.WParam == ' ')) {
    SetModalResult(mrOk);
    m.Result = 1;
    return;
  }
  TForm::WndProc(m);
}

// ---- THintWindow ----------------------------------------------------------------------

THintWindow::THintWindow(TComponent* owner) : TCustomControl(owner) {
  SetVisible(false);
  SetColor(clInfoBk);
  SetParentFont(false);
  Font()->SetColor(clInfoText);
}

void THintWindow::CreateParams(TCreateParams& p) {
  TCustomControl::CreateParams(p);
  // A bordered popup that stays on top and is kept out of the taskbar.
  p.Style = WS_POPUP | WS_BORDER;
  p.ExStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
}

void THintWindow::UpdateShowing() {
  if (!HandleAllocated()) return;
  bool shown = (GetWindowLongPtr(Handle(), GWL_STYLE) & WS_VISIBLE) != 0;
  // Shown without activation, so the focus stays where it was.
  if (Visible() && !shown)
    ShowWindow(Handle(), SW_SHOWNOACTIVATE);
  else if (!Visible() && shown)
    ShowWindow(Handle(), SW_HIDE);
}

RECT THintWindow::CalcHintRect(Integer maxWidth, const std::string& hint) {
  TBitmap scratch;
  scratch.SetSize(1, 1);
  scratch.Canvas()->Font()->Assign(Font());
  RECT r{0, 0, maxWidth, 0};
  DrawText(scratch.Canvas()->Handle(), hint.c_str(), -1, &r,
           DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  // Wraps the text at maxWidth and adds 8 pixels across and 4 down for the padding that Paint
  // draws around the text.
  return RECT{0, 0, r.right + 8, r.bottom + 4};
}

void THintWindow::ActivateHint(const RECT& rect, const std::string& hint) {
  SetCaption(hint);
  SetBounds(rect.left, rect.top, rect.Width(), rect.Height());
  SetVisible(true);
  Invalidate();
}

void THintWindow::ReleaseHint() { SetVisible(false); }

bool THintWindow::Shown() { return Visible() && HandleAllocated() && IsWindowVisible(Handle()); }

void THintWindow::Paint() {
  TCanvas* c = Canvas();
  c->Brush()->SetColor(Color());
  c->FillRect(ClientRect());
  c->Brush()->SetStyle(bsClear);
  RECT r = ClientRect();
  r.left += 3;
  r.top += 1;
  std::string text = Caption();
  DrawText(c->Handle(), text.c_str(), -1, &r, DT_WORDBREAK | DT_NOPREFIX);
}

// ---- TApplication ---------------------------------------------------------------------

TApplication::TApplication(TComponent* owner) : TComponent(owner), title_(ProgramTitle()) {
  // Only the first application object becomes the global.
  if (!Application) Application = this;
}

TApplication::~TApplication() {
  Destroying();
  // The hint timers are stopped before the owned components, including the hint window, are freed.
  if (showTimer_) KillTimer(0, showTimer_);
  if (hideTimer_) KillTimer(0, hideTimer_);
  showTimer_ = hideTimer_ = 0;
  DestroyComponents();
  hintWindow_ = nullptr;
  mainForm_ = nullptr;
  if (Application == this) Application = nullptr;
}

namespace {

// Month and day names follow the user's locale, as the controls' date order
// and separators already do; the rest of the settings stay US.
void ReadLocaleNames() {
  const TFormatSettings local = LocaleFormatSettings();
  FormatSettings.ShortMonthNames = local.ShortMonthNames;
  FormatSettings.LongMonthNames = local.LongMonthNames;
  FormatSettings.ShortDayNames = local.ShortDayNames;
  FormatSettings.LongDayNames = local.LongDayNames;
}

}  // namespace

void TApplication::Initialize() {
  ReadLocaleNames();
  InstallHooks();
}

void TApplication::SettingsChanged() {
  // updateFormatSettings_ refreshes the locale names. updateMetricSettings_ drops the cached font
  // list and the hint window; both are rebuilt the next time they are needed.
  if (updateFormatSettings_) ReadLocaleNames();
  if (updateMetricSettings_) {
    if (Screen) Screen->fonts_.reset();
    CancelHint();
    delete hintWindow_;  // ControlDestroying clears the reference
    hintWindow_ = nullptr;
  }
}

void TApplication::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  // Clears references to components that are being removed.
  if (component == mainForm_) mainForm_ = nullptr;
  if (component == hintWindow_) hintWindow_ = nullptr;
}

// Called through the controlDestroying hook. It clears every reference this object and Screen hold
// to the control.
void TApplication::ControlDestroying(TControl* control) {
  if (mouseControl_ == control) mouseControl_ = nullptr;
  if (hintControl_ == control) {
    hintControl_ = nullptr;
    CancelHint();
  }
  if (control == mainForm_) mainForm_ = nullptr;
  if (control == hintWindow_) hintWindow_ = nullptr;
  if (Screen) {
    if (Screen->activeControl_ == control) Screen->SetActiveControl(nullptr);
    if (Screen->activeForm_ == control) Screen->SetActiveForm(nullptr);
  }
}

void TApplication::Run() {
  running_ = true;
  // showMainForm_ can keep the main form hidden at start. The loop ends once WM_QUIT has been
  // read.
  if (mainForm_ && showMainForm_) mainForm_->Show();
  while (!terminated_) HandleMessage();
  running_ = false;
}

// Posts a quit message, so the messages already queued are handled first and terminated_ is set
// only when the quit is read.
void TApplication::Terminate() { PostQuitMessage(0); }

// Empties the queue without idling or waiting.
void TApplication::ProcessMessages() {
  MSG msg;
  while (ProcessMessage(msg)) {
  }
}

void TApplication::HandleMessage() {
  MSG msg;
  if (!ProcessMessage(msg)) Idle();
}

void TApplication::Idle() {
  bool done = true;
  try {
    // OnIdle can set done to false to be called again without blocking. Otherwise WaitMessage
    // sleeps until a message arrives.
    if (OnIdle) OnIdle(this, done);
  } catch (...) {
    HandleException(this);
  }
  if (done) WaitMessage();
}

bool TApplication::ProcessMessage(MSG& msg) {
  // True whenever a message was taken, including WM_QUIT. False only when the queue is empty.
  if (!PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    terminated_ = true;
    return true;
  }
  try {
    // A settings broadcast has no target window.
    if (msg.message == WM_SETTINGCHANGE && msg.hwnd == 0) SettingsChanged();
    bool handled = false;
    if (OnMessage) OnMessage(msg, handled);
    if (!handled) {
      IsHintMsg(msg);
      if (!IsKeyMsg(msg)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
    }
  } catch (...) {
    // Any exception from a handler is reported, and the loop goes on.
    HandleException(this);
  }
  return true;
}

bool TApplication::IsKeyMsg(MSG& msg) {
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST) return false;
  // Keys go to the window holding the mouse capture, if any.
  HWND wnd = GetCapture();
  if (!wnd) wnd = msg.hwnd;
  TWinControl* control = FindControl(wnd);
  if (!control) return false;
  // Escape belongs to a running drag, ahead of any cancel button.
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
    // The drag ends as cancelled, and the key goes no further.
    if (TControl* dragged = DragControl()) {
      dragged->EndDrag(false);
      ConsumeKeyMessage(&msg);
      return true;
    }
  }
  UINT cn = 0;
  switch (msg.message) {
    case WM_KEYDOWN: cn = CN_KEYDOWN; break;
    case WM_SYSKEYDOWN: cn = CN_SYSKEYDOWN; break;
    case WM_CHAR: cn = CN_CHAR; break;
    case WM_SYSCHAR: cn = CN_SYSCHAR; break;
    default: return false;
  }
  // The control gets first claim on the key. A non-zero result stops normal dispatch.
  if (control->Perform(cn, msg.wParam, msg.lParam) != 0) {
    if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) ConsumeKeyMessage(&msg);
    return true;
  }
  // F1 still goes on to normal dispatch after the help request.
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1) {
    // F1 asks for the help topic of the nearest control that names one.
    for (TControl* c = control; c; c = c->Parent()) {
      if (c->HelpContext() != 0) {
        HelpContext(c->HelpContext());
        break;
      }
    }
  }
  return false;
}

void TApplication::IsHintMsg(MSG& msg) {
  switch (msg.message) {
    case WM_MOUSEMOVE:
      TrackMouse(msg);
      break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      CancelHint();
      break;
    default:
      break;
  }
}

void TApplication::TrackMouse(const MSG& msg) {
  TWinControl* window = FindControl(msg.hwnd);
  TControl* target = window;
  if (window) {
    // Coordinates are read as signed 16-bit values, so points left of or above the window are
    // negative.
    POINT p{static_cast<int16_t>(LOWORD(static_cast<uint64_t>(msg.lParam))),
            static_cast<int16_t>(HIWORD(static_cast<uint64_t>(msg.lParam)))};
    if (TControl* under = window->ControlAtPos(p, true)) target = under;
  }
  if (target == mouseControl_) return;
  TControl* old = mouseControl_;
  mouseControl_ = target;
  if (old) old->Perform(CM_MOUSELEAVE, 0, 0);
  // Re-checked because a CM_MOUSELEAVE handler may have changed mouseControl_.
  if (target && mouseControl_ == target) target->Perform(CM_MOUSEENTER, 0, 0);
  // The hint follows the control under the mouse.
  std::string hint = mouseControl_ ? HintOf(mouseControl_) : "";
  // The long hint is published even when tooltips are off.
  SetHint(LongHint(hint));
  bool wasActive = hintActive_;
  CancelHint();
  if (!showHint_ || !mouseControl_ || !mouseControl_->ShowHint() || ShortHint(hint).empty())
    return;
  hintControl_ = mouseControl_;
  // A hint that was already showing makes the next one come after the short pause, or at once when
  // that pause is zero or less. Otherwise the normal pause applies. A timer is always at least 1
  // ms.
  hintActive_ = wasActive;
  if (wasActive && hintShortPause_ <= 0) {
    ShowHintNow();
  } else {
    Integer pause = wasActive ? hintShortPause_ : hintPause_;
    showTimer_ = SetTimer(0, 0, static_cast<UINT>(std::max<Integer>(pause, 1)), HintTimerProc);
  }
}

void TApplication::HintTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  if (Application) Application->HintTimerExpired(id);
}

void TApplication::HintTimerExpired(UINT_PTR id) {
  // The show timer fires once. The hide timer removes the hint. Any other id is a leftover and is
  // stopped.
  if (id == showTimer_) {
    KillTimer(0, showTimer_);
    showTimer_ = 0;
    ShowHintNow();
  } else if (id == hideTimer_) {
    CancelHint();
  } else {
    KillTimer(0, id);
  }
}

void TApplication::ShowHintNow() {
  if (!hintControl_) return;
  std::string hint = ShortHint(HintOf(hintControl_));
  if (hint.empty()) return;
  // The hint of a control that runs a command names the keys that run it too.
  if (TCustomAction* action = hintControl_->Action();
      action && hintShortCuts_ && action->ShortCut() != scNone)
    hint += " (" + ShortCutToText(action->ShortCut()) + ")";
  if (!hintWindow_) {
    // Created on first use and owned by the application, so Notification and ControlDestroying
    // clear the pointer when it is freed.
    hintWindow_ = new THintWindow(this);
  }
  hintWindow_->SetColor(hintColor_);
  POINT p;
  GetCursorPos(&p);
  RECT r = hintWindow_->CalcHintRect(300, hint);
  // The hint is wrapped at 300 pixels and placed 20 pixels below the cursor.
  r = RECT{p.x, p.y + 20, p.x + r.Width(), p.y + 20 + r.Height()};
  hintWindow_->ActivateHint(r, hint);
  hintActive_ = true;
  if (hideTimer_) KillTimer(0, hideTimer_);
  // The hide countdown restarts on each hint shown.
  hideTimer_ = SetTimer(0, 0, static_cast<UINT>(std::max<Integer>(hintHidePause_, 1)), HintTimerProc);
}

// Stops both timers, forgets the hint control and hides the window. It can be called any number of
// times.
void TApplication::CancelHint() {
  if (showTimer_) KillTimer(0, showTimer_);
  if (hideTimer_) KillTimer(0, hideTimer_);
  showTimer_ = hideTimer_ = 0;
  hintControl_ = nullptr;
  hintActive_ = false;
  if (hintWindow_) hintWindow_->ReleaseHint();
}

void TApplication::SetShowHint(bool value) {
  showHint_ = value;
  if (!value) CancelHint();
}

void TApplication::SetHint(const std::string& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  // OnHint fires only when the text actually changes.
  if (OnHint) OnHint(this);
}

bool TApplication::HelpCommand(UINT command, Int64 data) {
  if (OnHelp) {
    bool callHelp = true;
    // OnHelp can handle the request itself and clear callHelp to skip the help file.
    bool result = OnHelp(static_cast<Word>(command), data, callHelp);
    if (!callHelp) return result;
  }
  if (helpFile_.empty()) return false;
  // HELP_QUIT succeeds without doing anything. Other commands open the help file with the shell if
  // it exists.
  if (command == HELP_QUIT) return true;
  if (!FileExists(helpFile_)) return false;
  return ShellOpen(helpFile_);
}

bool TApplication::HelpJump(const std::string&) { return HelpCommand(HELP_KEY, 0); }

void TApplication::HandleException(TObject* sender) {
  std::exception_ptr current = std::current_exception();
  // Meant to be called inside a catch block. Without a current exception it does nothing. EAbort
  // is swallowed silently.
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (EAbort&) {
  } catch (Exception& e) {
    if (OnException)
      OnException(sender, e);
    else
      ShowException(e);
  } catch (std::exception& e) {
    Exception wrapped(e.what());
    if (OnException)
      OnException(sender, wrapped);
    else
      ShowException(wrapped);
  } catch (...) {
    Exception wrapped("Unknown exception");
    if (OnException)
      OnException(sender, wrapped);
    else
      ShowException(wrapped);
  }
}

void TApplication::ShowException(const Exception& e) {
  std::string msg = e.Message();
  // A period is added when the text ends in a letter, digit or similar character. "File not found"
  // becomes "File not found." while "Done." stays as it is.
  if (!msg.empty() && static_cast<unsigned char>(msg.back()) > '.') msg += '.';
  MessageBox(msg, title_, MB_OK | MB_ICONSTOP);
}

Integer TApplication::MessageBox(const std::string& text, const std::string& caption, UINT flags) {
  if (MessageBoxHook()) return MessageBoxHook()(text, caption, flags);
  std::unique_ptr<TMessageBoxForm, TComponentDeleter> box(
      new TMessageBoxForm(nullptr, text, caption, flags));
  TModalResult r = box->ShowModal();
  // Any result other than OK, including a dialog closed by the application ending, counts as
  // Cancel.
  return r == mrOk ? IDOK : IDCANCEL;
}

// ---- TScreen ------------------------------------------------------------------------------

TScreen::TScreen(TComponent* owner) : TComponent(owner) {
  if (!Screen) Screen = this;
}

TScreen::~TScreen() {
  if (Screen == this) Screen = nullptr;
}

Integer TScreen::Width() const { return GetSystemMetrics(SM_CXSCREEN); }
Integer TScreen::Height() const { return GetSystemMetrics(SM_CYSCREEN); }
// The whole screen from the origin serves as the work area.
RECT TScreen::WorkAreaRect() const { return RECT{0, 0, Width(), Height()}; }

void TScreen::SetCursor(TCursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  ::SetCursor(CursorHandle(cursor == crDefault ? crArrow : cursor));
}

// There is no duplicate check here.
void TScreen::AddForm(TForm* form) { forms_.push_back(form); }

void TScreen::RemoveForm(TForm* form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
  if (activeForm_ == form) SetActiveForm(nullptr);
  // Clears the active form and active control when they belong to the form leaving.
  if (activeControl_ && Contains(form, activeControl_)) SetActiveControl(nullptr);
}

void TScreen::SetActiveForm(TForm* form) {
  if (form == activeForm_) return;
  activeForm_ = form;
  // The active form moves to the front of the list. Clearing it leaves the order unchanged.
  if (form) {
    // The active form comes first in the list.
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
    forms_.insert(forms_.begin(), form);
  }
  if (OnActiveFormChange) OnActiveFormChange(this);
}

void TScreen::SetActiveControl(TWinControl* control) {
  if (control == activeControl_) return;
  activeControl_ = control;
  if (OnActiveControlChange) OnActiveControlChange(this);
}

// Built once and cached until SettingsChanged drops it. The list is sorted and ignores duplicates,
// so the four standard names are added only when fontconfig has not already listed them.
TStrings* TScreen::Fonts() {
  if (fonts_) return fonts_.get();
  fonts_ = std::make_unique<TStringList>();
  fonts_->SetSorted(true);
  fonts_->SetDuplicates(dupIgnore);
  if (FcInit()) {
    for (const std::string& family : InstalledFontFamilies(false)) fonts_->Add(Utf8ToAnsi(family));
  }
  for (const char* name : {"Arial", "Courier New", "Times New Roman", "MS Sans Serif"})
    fonts_->Add(name);
  return fonts_.get();
}
