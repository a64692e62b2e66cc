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
  if (OnGetEpoch) OnGetEpoch(this, e);
  return e;
}

void TOvcController::SetEpoch(Integer value) {
  if (value < OvcDate::MinYear || value > OvcDate::MaxYear) return;
  epoch_ = value;
}

void TOvcController::DoOnError(TObject* sender, Word errorCode, const std::string& msg) {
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
  PostMessage(MessageWindow(), CTL_PRE_EDIT, HandleOf(other), HandleOf(field));
}

void TOvcController::PostPostEdit(TWinControl* field, TWinControl* other) {
  PostMessage(MessageWindow(), CTL_POST_EDIT, HandleOf(other), HandleOf(field));
}

void TOvcController::DelayNotify(TWinControl* control, Word code) {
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
      if (control != nullptr && OnDelayNotify) OnDelayNotify(control, static_cast<Word>(m.WParam & 0xFFFF));
      return true;
    }
    case CTL_REFOCUS: {
      TWinControl* control = FindControl(static_cast<HWND>(m.WParam));
      if (control != nullptr) {
        control->Show();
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
  if (gDefaultController == nullptr) gDefaultController = new TOvcController(nullptr);
  return gDefaultController;
}

TOvcController* ExistingDefaultController() { return gDefaultController; }

void FreeDefaultController() {
  TOvcController* c = gDefaultController;
  gDefaultController = nullptr;
  if (c != nullptr) TComponentDeleter()(c);
}

TOvcController* FindFormController(TControl* control) {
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

void TOvcLabelInfo::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  if (value) {
    control_->CreateAttachedLabel();
  } else {
    control_->DestroyAttachedLabel();
  }
}

void TOvcLabelInfo::SetOffsetX(Integer value) {
  if (!visible_ || value == offsetX_) return;
  offsetX_ = value;
  control_->PositionLabel();
}

void TOvcLabelInfo::SetOffsetY(Integer value) {
  if (!visible_ || value == offsetY_) return;
  offsetY_ = value;
  control_->PositionLabel();
}

// ---- attached label --------------------------------------------------------------------

TOvcAttachedLabel::TOvcAttachedLabel(TComponent* owner) : TLabel(owner) {
  SetAutoSize(true);
  SetTransparent(false);
  SetParentFont(true);
}

TOvcAttachedLabel::~TOvcAttachedLabel() {
  if (control_ != nullptr) control_->LabelDestroyed();
}

void TOvcAttachedLabel::SetControl(TOvcCustomControl* control) {
  if (control_ == control) return;
  if (control_ != nullptr) control_->RemoveFreeNotification(this);
  control_ = control;
  SetFocusControl(control);
  if (control_ != nullptr) control_->FreeNotification(this);
}

void TOvcAttachedLabel::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr && component == control_) control_ = nullptr;
  TLabel::Notification(component, operation);
}

void TOvcAttachedLabel::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  const bool moved = left != Left() || top != Top();
  TLabel::SetBounds(left, top, width, height);
  if (moved) TellControl();
}

void TOvcAttachedLabel::Loaded() {
  TLabel::Loaded();
  TellControl();
}

void TOvcAttachedLabel::TellControl() {
  if (control_ == nullptr || !control_->HandleAllocated()) return;
  control_->Perform(OM_ASSIGNLABEL, 0, reinterpret_cast<LPARAM>(this));
  PostMessage(control_->Handle(), OM_RECORDLABELPOSITION, 0, 0);
}

// ---- TOvcCustomControl -----------------------------------------------------------------

TOvcCustomControl::TOvcCustomControl(TComponent* owner) : TCustomControl(owner), labelInfo_(this) {}

TOvcCustomControl::~TOvcCustomControl() { DestroyAttachedLabel(); }

TOvcAttachedLabel* TOvcCustomControl::AttachedLabel() {
  if (label_ == nullptr) throw EOvcException(GetLibraryString(scLabelNotAttached));
  return label_;
}

void TOvcCustomControl::CreateAttachedLabel() {
  if (label_ != nullptr || Parent() == nullptr) return;
  TComponent* form = GetParentForm(this);
  if (form == nullptr) form = Owner();
  auto* label = new TOvcAttachedLabel(form);
  const std::string name =
      UniqueComponentName(form, (Name().empty() ? std::string("Control") : Name()) + "Label");
  label->SetName(name);
  label->SetCaption(name);
  label->SetParent(Parent());
  label_ = label;
  labelInfo_.offsetX_ = 0;
  labelInfo_.offsetY_ = 0;
  label->SetControl(this);
  PositionLabel();
  label->SetVisible(Visible());
  label->BringToFront();
}

void TOvcCustomControl::DestroyAttachedLabel() {
  TOvcAttachedLabel* label = label_;
  if (label == nullptr) return;
  label_ = nullptr;
  label->control_ = nullptr;
  RemoveFreeNotification(label);
  delete label;
}

void TOvcCustomControl::LabelDestroyed() {
  label_ = nullptr;
  labelInfo_.visible_ = false;
}

void TOvcCustomControl::PositionLabel() {
  if (label_ == nullptr) return;
  const Integer x = Left() + labelInfo_.offsetX_;
  const Integer y = Top() + labelInfo_.offsetY_ - label_->Height();
  if (label_->Left() != x || label_->Top() != y) {
    // Moving it ourselves must not report the move back as new offsets.
    TOvcCustomControl* keep = label_->control_;
    label_->control_ = nullptr;
    label_->SetBounds(x, y, label_->Width(), label_->Height());
    label_->control_ = keep;
  }
}

void TOvcCustomControl::RecordLabelPosition() {
  if (label_ == nullptr) return;
  labelInfo_.visible_ = true;
  labelInfo_.offsetX_ = label_->Left() - Left();
  labelInfo_.offsetY_ = label_->Top() + label_->Height() - Top();
}

void TOvcCustomControl::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  const bool changed = left != Left() || top != Top() || width != Width() || height != Height();
  TCustomControl::SetBounds(left, top, width, height);
  if (changed && HandleAllocated()) PostMessage(Handle(), OM_POSITIONLABEL, 0, 0);
}

void TOvcCustomControl::DoMouseWheel(TShiftState shift, Integer delta, Integer x, Integer y) {
  if (OnMouseWheel) OnMouseWheel(this, shift, delta, x, y);
}

void TOvcCustomControl::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr && component == label_) {
    label_ = nullptr;
    labelInfo_.visible_ = false;
  }
  TCustomControl::Notification(component, operation);
}

void TOvcCustomControl::WndProc(TMessage& m) {
  switch (m.Msg) {
    case OM_AFTERENTER:
      if (AfterEnter) AfterEnter(this);
      return;
    case OM_AFTEREXIT:
      if (AfterExit) AfterExit(this);
      return;
    case OM_POSITIONLABEL:
      PositionLabel();
      return;
    case OM_RECORDLABELPOSITION:
      RecordLabelPosition();
      return;
    case OM_ASSIGNLABEL:
      label_ = reinterpret_cast<TOvcAttachedLabel*>(m.LParam);
      return;
    case WM_MOUSEWHEEL: {
      const auto delta = static_cast<int16_t>((m.WParam >> 16) & 0xFFFF);
      POINT p{static_cast<int16_t>(m.LParam & 0xFFFF), static_cast<int16_t>((m.LParam >> 16) & 0xFFFF)};
      p = ScreenToClient(p);
      DoMouseWheel(KeyboardStateToShiftState(), delta, p.x, p.y);
      m.Result = 1;
      return;
    }
    default:
      break;
  }
  TCustomControl::WndProc(m);
  switch (m.Msg) {
    case WM_SETFOCUS:
      if (HandleAllocated()) PostMessage(Handle(), OM_AFTERENTER, 0, 0);
      break;
    case WM_KILLFOCUS:
      if (HandleAllocated()) PostMessage(Handle(), OM_AFTEREXIT, 0, 0);
      break;
    case CM_VISIBLECHANGED:
      if (label_ != nullptr) label_->SetVisible(Visible());
      break;
    default:
      break;
  }
}

// ---- TOvcCustomControlEx ---------------------------------------------------------------

TOvcCustomControlEx::TOvcCustomControlEx(TComponent* owner) : TOvcCustomControl(owner) {}

TOvcCustomControlEx::~TOvcCustomControlEx() {
  if (controller_ != nullptr) controller_->RemoveFreeNotification(this);
}

TOvcController* TOvcCustomControlEx::Controller() {
  if (controller_ != nullptr) return controller_;
  if (TOvcController* c = FindFormController(this)) return c;
  return DefaultController();
}

void TOvcCustomControlEx::SetController(TOvcController* controller) {
  if (controller == controller_) return;
  if (controller_ != nullptr) controller_->RemoveFreeNotification(this);
  controller_ = controller;
  if (controller_ != nullptr) controller_->FreeNotification(this);
}

void TOvcCustomControlEx::Notification(TComponent* component, TOperation operation) {
  // Compared by address only: the controller may be half destroyed here.
  if (operation == opRemove && component != nullptr && component == controller_) controller_ = nullptr;
  TOvcCustomControl::Notification(component, operation);
}
