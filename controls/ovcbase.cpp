/*
 * Implements the controller that a form's controls consult, the label that can ride along above a
 * control, and the base control class that ties both in. Controls post edit, notify and refocus
 * notices carrying window handles to the controller's message window; HandleMessage later turns
 * each handle back into a control and raises the matching event. A control's TOvcLabelInfo
 * creates, positions and forgets its TOvcAttachedLabel, while the label reports user moves back
 * through messages, so the offsets stay relative to the control. TOvcCustomControl::WndProc routes
 * label and after-focus messages before its base, and TOvcCustomControlEx finds its controller
 * lazily.
 */
#include "controls/ovcbase.h"

#include <cassert>

#include "controls/ovcdate.h"
#include "controls/ovcmisc.h"
#include "controls/ovcstrres.h"
#include "platform/gui/forms.h"
#include "platform/ws/message.h"

// ---- controller ----------------------------------------------------------------------

TOvcController::TOvcController(TComponent* owner)
    : TOvcComponent(owner),
      entryCommands_(std::make_unique<TOvcCommandProcessor>()),
      entryOptions_(EFOption(efoAutoSelect) | EFOption(efoBeepOnError) | EFOption(efoInsertPushes)),
      epoch_(CurrentCentury()),
      timerPool_(std::make_unique<TOvcTimerPool>(nullptr)),
      window_([this](TMessage& m) { return HandleMessage(m); }) {
  // Every timer in the pool reports here; the event is read at each trigger, so an OnTimerTrigger
  // assigned later still takes effect.
  timerPool_->OnAllTriggers = [this](TObject* sender, Integer handle, Integer elapsed,
                                     Integer interval) {
    if (OnTimerTrigger) OnTimerTrigger(sender, handle, elapsed, interval);
  };
}

TOvcController::~TOvcController() {
  timerPool_.reset();
  window_.Release();
}

Integer TOvcController::Epoch() {
  Integer e = epoch_;
  // The handler may change the year for this call only; epoch_ stays as it was.
  if (OnGetEpoch) OnGetEpoch(this, e);
  return e;
}

void TOvcController::SetEpoch(Integer value) {
  // A year outside the date range is ignored without error.
  if (value < OvcDate::MinYear || value > OvcDate::MaxYear) return;
  epoch_ = value;
}

void TOvcController::DoOnError(TObject* sender, Word errorCode, const std::string& msg) {
  // A handler replaces the message box; with neither a handler nor an Application the error is
  // dropped.
  if (OnError) {
    OnError(sender, errorCode, msg);
    return;
  }
  if (Application != nullptr) Application->MessageBox(msg, Application->Title(), MB_OK | MB_ICONERROR);
}

namespace {

HWND HandleOf(TWinControl* control) {
  return control != nullptr && control->HandleAllocated() ? control->Handle() : 0;
}

}  // namespace

void TOvcController::PostPreEdit(TWinControl* field, TWinControl* other) {
  // The other control goes in WParam and the field in LParam; HandleOf sends 0 for a missing
  // control or one without a window.
  PostMessage(MessageWindow(), CTL_PRE_EDIT, HandleOf(other), HandleOf(field));
}

void TOvcController::PostPostEdit(TWinControl* field, TWinControl* other) {
  PostMessage(MessageWindow(), CTL_POST_EDIT, HandleOf(other), HandleOf(field));
}

void TOvcController::DelayNotify(TWinControl* control, Word code) {
  // The notify code goes in WParam and the control in LParam; the refocus notice below uses WParam
  // only.
  PostMessage(MessageWindow(), CTL_DELAY_NOTIFY, code, HandleOf(control));
}

void TOvcController::Refocus(TWinControl* control) {
  PostMessage(MessageWindow(), CTL_REFOCUS, HandleOf(control), 0);
}

bool TOvcController::IsSpecialControl(HWND hwnd) {
  bool special = false;
  if (OnIsSpecialControl) OnIsSpecialControl(this, FindControl(hwnd), special);
  return special;
}

bool TOvcController::HandleMessage(TMessage& m) {
  // The handles were taken when the notice was posted; FindControl refuses
  // one whose window has gone since, and the notice is then dropped.
  switch (m.Msg) {
    case CTL_PRE_EDIT:
    case CTL_POST_EDIT: {
      TWinControl* field = FindControl(static_cast<HWND>(m.LParam));
      // Without the field the notice is dropped; the other control may come back null and is
      // passed on as such.
      if (field == nullptr) return true;
      TWinControl* other = FindControl(static_cast<HWND>(m.WParam));
      if (m.Msg == CTL_PRE_EDIT) {
        if (OnPreEdit) OnPreEdit(field, other);
      } else if (OnPostEdit) {
        OnPostEdit(field, other);
      }
      return true;
    }
    case CTL_DELAY_NOTIFY: {
      TWinControl* control = FindControl(static_cast<HWND>(m.LParam));
      // Only the low 16 bits of WParam form the code.
      if (control != nullptr && OnDelayNotify) OnDelayNotify(control, static_cast<Word>(m.WParam & 0xFFFF));
      return true;
    }
    case CTL_REFOCUS: {
      TWinControl* control = FindControl(static_cast<HWND>(m.WParam));
      if (control != nullptr) {
        control->Show();
        // Shown first, then focused only if CanFocus allows it.
        if (control->CanFocus()) control->SetFocus();
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Reachable from a global until freed, so a controller still alive at exit
// is not reported as lost.
TOvcController* gDefaultController = nullptr;

}  // namespace

TOvcController* DefaultController() {
  // Created with no owner on the first request.
  if (gDefaultController == nullptr) gDefaultController = new TOvcController(nullptr);
  return gDefaultController;
}

TOvcController* ExistingDefaultController() { return gDefaultController; }

void FreeDefaultController() {
  TOvcController* c = gDefaultController;
  // The global is cleared before deletion, so during it ExistingDefaultController reports none and
  // DefaultController would make a new one.
  gDefaultController = nullptr;
  if (c != nullptr) TComponentDeleter()(c);
}

TOvcController* FindFormController(TControl* control) {
  // Looks in the parent form, or else the control's owner, so control must not be null; the first
  // TOvcController among its owned components wins, skipping any being destroyed.
  TComponent* owner = GetParentForm(control);
  if (owner == nullptr) owner = control->Owner();
  if (owner == nullptr || owner->ComponentState().Contains(csDestroying)) return nullptr;
  for (Integer i = 0; i < owner->ComponentCount(); ++i) {
    TComponent* c = owner->Components(i);
    if (c->ComponentState().Contains(csDestroying)) continue;
    if (auto* controller = dynamic_cast<TOvcController*>(c)) return controller;
  }
  return nullptr;
}

// ---- label info ------------------------------------------------------------------------

TOvcLabelInfo::~TOvcLabelInfo() { Destroy(); }

TOvcAttachedLabel* TOvcLabelInfo::Label() {
  // Throws rather than returning null when no label is attached.
  if (label_ == nullptr) throw EOvcException(GetLibraryString(scLabelNotAttached));
  return label_;
}

void TOvcLabelInfo::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  if (value) {
    Create();
  } else {
    Destroy();
  }
}

void TOvcLabelInfo::SetOffsetX(Integer value) {
  // Offsets change only while the label is shown; otherwise the call is ignored.
  if (!visible_ || value == offsetX_) return;
  offsetX_ = value;
  Position();
}

void TOvcLabelInfo::SetOffsetY(Integer value) {
  if (!visible_ || value == offsetY_) return;
  offsetY_ = value;
  Position();
}

void TOvcLabelInfo::Create() {
  // Needs a parent to place the label in; with a label already present nothing happens.
  if (label_ != nullptr || control_->Parent() == nullptr) return;
  TComponent* form = GetParentForm(control_);
  if (form == nullptr) form = control_->Owner();
  auto* label = new TOvcAttachedLabel(form);
  // Example: a control named Edit1 gives a label named and captioned Edit1Label, or whatever
  // unique variant UniqueComponentName returns.
  const std::string base = control_->Name().empty() ? std::string("Control") : control_->Name();
  const std::string name = UniqueComponentName(form, base + "Label");
  label->SetName(name);
  label->SetCaption(name);
  label->SetParent(control_->Parent());
  label->SetFocusControl(control_);
  label->info_ = this;
  label_ = label;
  // Zero offsets put the label left-aligned with the control and directly above it.
  offsetX_ = 0;
  offsetY_ = 0;
  Position();
  label->SetVisible(control_->Visible());
  label->BringToFront();
}

void TOvcLabelInfo::Destroy() {
  TOvcAttachedLabel* label = label_;
  if (label == nullptr) return;
  // Both links are cut before the delete, so the label's destructor leaves visible_ as the caller
  // set it.
  label_ = nullptr;
  label->info_ = nullptr;
  delete label;
}

void TOvcLabelInfo::Position() {
  if (label_ == nullptr) return;
  const Integer x = control_->Left() + offsetX_;
  // Example: a control at (100, 50) and a 13-pixel-high label with zero offsets put the label at
  // (100, 37).
  const Integer y = control_->Top() + offsetY_ - label_->Height();
  if (label_->Left() == x && label_->Top() == y) return;
  // moving_ stops the label's SetBounds from reporting this move back as a user move.
  label_->moving_ = true;
  label_->SetBounds(x, y, label_->Width(), label_->Height());
  label_->moving_ = false;
}

void TOvcLabelInfo::Record() {
  if (label_ == nullptr) return;
  visible_ = true;
  offsetX_ = label_->Left() - control_->Left();
  // Inverse of Position: a label moved to (110, 30) beside a control at (100, 50), with height 13,
  // gives offsets 10 and -7, and Position then puts it back at (110, 30).
  offsetY_ = label_->Top() + label_->Height() - control_->Top();
}

void TOvcLabelInfo::BoundsChanged() {
  // Posted rather than done at once, so the label follows after the bounds change completes;
  // without a window handle nothing is posted.
  if (control_->HandleAllocated()) PostMessage(control_->Handle(), OM_POSITIONLABEL, 0, 0);
}

bool TOvcLabelInfo::HandleMessage(TMessage& m) {
  switch (m.Msg) {
    case OM_POSITIONLABEL:
      Position();
      return true;
    case OM_RECORDLABELPOSITION:
      Record();
      return true;
    case OM_ASSIGNLABEL: {
      // The label arrives as a pointer in LParam; assigning the current label again is ignored,
      // while another label replaces the old one, which is deleted.
      auto* label = reinterpret_cast<TOvcAttachedLabel*>(m.LParam);
      if (label != nullptr && label != label_) {
        Destroy();
        label_ = label;
        label->info_ = this;
      }
      return true;
    }
    default:
      return false;
  }
}

void TOvcLabelInfo::AfterMessage(const TMessage& m) {
  // Keeps the label's visibility equal to the control's after each visibility change.
  if (m.Msg == CM_VISIBLECHANGED && label_ != nullptr) label_->SetVisible(control_->Visible());
}

// ---- attached label --------------------------------------------------------------------

TOvcAttachedLabel::TOvcAttachedLabel(TComponent* owner) : TLabel(owner) {
  SetAutoSize(true);
  SetTransparent(false);
  SetParentFont(true);
}

TOvcAttachedLabel::~TOvcAttachedLabel() {
  // Gone on its own: the control no longer has a label.
  if (info_ != nullptr) {
    // Deleted from elsewhere: the info forgets it and counts as hidden, so a later
    // SetVisible(true) creates a new label.
    info_->label_ = nullptr;
    info_->visible_ = false;
  }
}

void TOvcAttachedLabel::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  const bool moved = left != Left() || top != Top();
  TLabel::SetBounds(left, top, width, height);
  // Only real moves not made by Position are reported as the user's.
  if (moved && !moving_) TellControl();
}

void TOvcAttachedLabel::Loaded() {
  TLabel::Loaded();
  // A label read from a stream finds its control and has its offsets recorded.
  TellControl();
}

void TOvcAttachedLabel::TellControl() {
  TWinControl* control = Control();
  if (control == nullptr || !control->HandleAllocated()) return;
  // The assignment happens at once; the position recording is posted and runs later from the
  // control's queue.
  control->Perform(OM_ASSIGNLABEL, 0, reinterpret_cast<LPARAM>(this));
  PostMessage(control->Handle(), OM_RECORDLABELPOSITION, 0, 0);
}

// ---- TOvcCustomControl -----------------------------------------------------------------

TOvcCustomControl::TOvcCustomControl(TComponent* owner) : TCustomControl(owner), labelInfo_(this) {}

TOvcCustomControl::~TOvcCustomControl() = default;

void TOvcCustomControl::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  const bool changed = left != Left() || top != Top() || width != Width() || height != Height();
  TCustomControl::SetBounds(left, top, width, height);
  // The label is repositioned only when something actually changed.
  if (changed) labelInfo_.BoundsChanged();
}

void TOvcCustomControl::DoMouseWheel(TShiftState shift, Integer delta, Integer x, Integer y) {
  if (OnMouseWheel) OnMouseWheel(this, shift, delta, x, y);
}

void PostAfterFocus(TWinControl* control, const TMessage& m) {
  if (m.Msg != WM_SETFOCUS && m.Msg != WM_KILLFOCUS) return;
  if (control->HandleAllocated())
    PostMessage(control->Handle(), m.Msg == WM_SETFOCUS ? OM_AFTERENTER : OM_AFTEREXIT, 0, 0);
}

bool RunAfterFocus(const TMessage& m, TObject* sender, const TNotifyEvent& afterEnter,
                   const TNotifyEvent& afterExit) {
  // Consumes the posted after-focus notices, raising the event when one is assigned.
  if (m.Msg == OM_AFTERENTER) {
    if (afterEnter) afterEnter(sender);
    return true;
  }
  if (m.Msg == OM_AFTEREXIT) {
    if (afterExit) afterExit(sender);
    return true;
  }
  return false;
}

void TOvcCustomControl::WndProc(TMessage& m) {
  if (labelInfo_.HandleMessage(m)) return;
  if (RunAfterFocus(m, this, AfterEnter, AfterExit)) return;
  switch (m.Msg) {
    case WM_MOUSEWHEEL: {
      // The wheel delta is the signed high word of WParam; LParam holds the screen position as two
      // signed 16-bit values.
      const auto delta = static_cast<int16_t>((m.WParam >> 16) & 0xFFFF);
      POINT p{static_cast<int16_t>(m.LParam & 0xFFFF), static_cast<int16_t>((m.LParam >> 16) & 0xFFFF)};
      p = ScreenToClient(p);
      DoMouseWheel(KeyboardStateToShiftState(), delta, p.x, p.y);
      // Handled here: the base procedure never sees the wheel message.
      m.Result = 1;
      return;
    }
    default:
      break;
  }
  TCustomControl::WndProc(m);
  // Runs after the base has processed a focus change, so the after-enter or after-exit notice is
  // queued behind it.
  PostAfterFocus(this, m);
  labelInfo_.AfterMessage(m);
}

// ---- TOvcCustomControlEx ---------------------------------------------------------------

TOvcCustomControlEx::TOvcCustomControlEx(TComponent* owner) : TOvcCustomControl(owner) {}

TOvcCustomControlEx::~TOvcCustomControlEx() {
  // Stops the controller from notifying a control that no longer exists.
  if (controller_ != nullptr) controller_->RemoveFreeNotification(this);
}

TOvcController* TOvcCustomControlEx::Controller() {
  if (controller_ != nullptr) return controller_;
  // An explicit controller comes first, then one on the form, then the shared default, created on
  // demand.
  if (TOvcController* c = FindFormController(this)) return c;
  return DefaultController();
}

void TOvcCustomControlEx::SetController(TOvcController* controller) {
  if (controller == controller_) return;
  if (controller_ != nullptr) controller_->RemoveFreeNotification(this);
  controller_ = controller;
  // Registered so Notification can clear the pointer when the controller is freed.
  if (controller_ != nullptr) controller_->FreeNotification(this);
}

void TOvcCustomControlEx::Notification(TComponent* component, TOperation operation) {
  // Compared by address only: the controller may be half destroyed here.
  if (operation == opRemove && component != nullptr && component == controller_) controller_ = nullptr;
  TOvcCustomControl::Notification(component, operation);
}
