/*
 * Hosts borderless forms inside a scrolling control and switches which one is shown. CreateForm
 * builds a form, checks its design settings and files a TFCFormData record in owned_ and hosted_.
 * ShowForm prepares a transition effect, asks OnFormChange, then calls SwitchTo, which hides or
 * destroys the old form, updates the history and shows, places, menu-merges and focuses the new
 * one under TLock. ReleaseRecord frees a record only once neither hosted_ nor history_ holds it,
 * and Notification forgets forms destroyed from outside.
 */
#include "transitions/formcont.h"

#include <algorithm>
#include <cassert>

#include "platform/gui/actnlist.h"
#include "platform/gui/menus.h"
#include "platform/ws/paint.h"

namespace {

const char* const kLocked = "FomContainer is locked";  // the spelling callers know

// A null component still raises, with an empty name in the message.
[[noreturn]] void Unknown(TComponent* c) {
  throw EFormContainerError(Format("Form '%s' unknown", {c ? c->Name() : std::string()}));
}

// Host forms whose OnDestroy is pointed at the container hook, with the
// handler it replaced.
struct THostHook {
  TForm* Host;
  TNotifyEvent Previous;
};
// Shared by every container in the process, so each host form is hooked at most once.
std::vector<THostHook>& HostHooks() {
  static std::vector<THostHook> hooks;
  return hooks;
}

// Depth-first over windowed children, recursing into containers too, so a container is listed
// before those nested in it.
void CollectContainers(TWinControl* w, std::vector<TFormContainer*>& out) {
  for (Integer i = 0; i < w->ControlCount(); ++i) {
    auto* c = dynamic_cast<TWinControl*>(w->Controls(i));
    if (!c) continue;
    if (auto* fc = dynamic_cast<TFormContainer*>(c)) out.push_back(fc);
    CollectContainers(c, out);
  }
}

TMainMenu* MainMenuOf(TForm* f) { return f ? dynamic_cast<TMainMenu*>(f->Menu()) : nullptr; }

// Counts c itself as inside w when c == w.
bool IsInside(TControl* c, TWinControl* w) {
  for (; c; c = c->Parent())
    if (c == w) return true;
  return false;
}

}  // namespace

// The lock held during CreateForm and a switch; released on every exit.
class TFormContainer::TLock {
 public:
  // Throws before touching the flag, so a nested CreateForm or switch fails while the outer one
  // keeps its lock.
  explicit TLock(TFormContainer& c) : c_(c) {
    if (c_.locked_) throw EFormContainerError(kLocked);
    c_.locked_ = true;
  }
  ~TLock() { c_.locked_ = false; }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  TFormContainer& c_;
};

TFormContainer::TFormContainer(TComponent* owner)
    : TScrollingWinControl(owner),
      background_(std::make_unique<TFCBackgroundOptions>(this)),
      canvas_(std::make_unique<TControlCanvas>(this)) {
  SetControlStyle(csAcceptsControls | csCaptureMouse | csClickEvents | csOpaque | csDoubleClicks);
  SetAutoScroll(false);
  // Keeps the current position and gives a new container its default 185 by 41 size.
  SetBounds(Left(), Top(), 185, 41);
}

// destroyingSelf_ is set first so SwitchTo and Notification skip freeing forms. The background
// goes first so SetParent and Paint see none. locked_ is cleared so the final ShowNoFormNested can
// take the lock, and any exception from it is swallowed.
TFormContainer::~TFormContainer() {
  destroyingSelf_ = true;
  background_.reset();
  locked_ = false;
  try {
    ShowNoFormNested();
  } catch (...) {
  }
  for (TFCFormData* d : hosted_)
    if (d->Form) d->Form->Hide();
  hosted_.clear();
  history_.clear();
  owned_.clear();
  canvas_->FreeHandle();
  // The hosted forms are components of the container and go with it.
}

// ---- properties ---------------------------------------------------------------------------

void TFormContainer::SetBorderStyle(TFormBorderStyle value) {
  if (borderStyle_ == value) return;
  borderStyle_ = value;
  RecreateWnd();
}

void TFormContainer::SetLRUFormCapacity(Integer value) {
  if (value < 0) value = 0;
  // Trims from the oldest end. DropHistory also shifts historyPos_ and restorePos_ down and frees
  // records no longer held anywhere.
  lruCapacity_ = value;
  while (history_.size() > static_cast<size_t>(lruCapacity_)) DropHistory(0);
  history_.shrink_to_fit();
}

void TFormContainer::CreateParams(TCreateParams& p) {
  TScrollingWinControl::CreateParams(p);
  if (borderStyle_ == bsSingle) p.ExStyle |= WS_EX_CLIENTEDGE;
}

void TFormContainer::SetParent(TWinControl* parent) {
  TScrollingWinControl::SetParent(parent);
  // Relinks to the options of the new enclosing control. background_ is null only during
  // destruction.
  if (background_) background_->Link(this);
}

void TFormContainer::SetName(const std::string& name) {
  TScrollingWinControl::SetName(name);
  // The design-time frame paints the name, so a rename needs a repaint.
  if (HandleAllocated()) Invalidate();
}

// ---- lookup ---------------------------------------------------------------------------------

TFCFormData* TFormContainer::RecordOf(TForm* form) const {
  if (!form) return nullptr;
  for (TFCFormData* d : hosted_)
    if (d->Form == form) return d;
  return nullptr;
}

TForm* TFormContainer::Forms(Integer index) const {
  if (index < 1 || index > FormCount()) return nullptr;
  return hosted_[static_cast<size_t>(index - 1)]->Form;
}

Integer TFormContainer::IndexOfForm(TForm* form) const {
  // Unknown is [[noreturn]], so falling out of the loop always throws, also for a null form.
  for (size_t i = 0; i < hosted_.size(); ++i)
    if (form && hosted_[i]->Form == form) return static_cast<Integer>(i) + 1;
  Unknown(form);
}

TForm* TFormContainer::HostForm() { return GetParentForm(this); }

void TFormContainer::CheckLists() const {
#ifndef NDEBUG
  auto in = [](const std::vector<TFCFormData*>& v, const TFCFormData* d) {
    return std::find(v.begin(), v.end(), d) != v.end();
  };
  for (const auto& d : owned_) assert(in(hosted_, d.get()) || in(history_, d.get()));
  for (const TFCFormData* d : hosted_) assert(d->Form != nullptr);
  assert(!current_ || RecordOf(current_) != nullptr);
  // One entry above capacity is allowed because SwitchTo appends the old form before trimming the
  // oldest entry.
  assert(history_.size() <= static_cast<size_t>(lruCapacity_) + 1);
#endif
}

// ---- creating ---------------------------------------------------------------------------------

void TFormContainer::Capture(TFCFormData& d, TForm* f) {
  // Moves OnHide and OnShow into the record so that only HideNotification and ShowNotification run
  // them, each once per show.
  d.Shown = false;
  d.Form = f;
  d.Caption = f->Caption();
  if (f->OnHide) {
    d.OnHide = std::move(f->OnHide);
    f->OnHide = nullptr;
  }
  if (f->OnShow) {
    d.OnShow = std::move(f->OnShow);
    f->OnShow = nullptr;
  }
  // The embedded form is never activated; entering and leaving it stand in.
  f->OnEnter = f->OnActivate;
  f->OnExit = f->OnDeactivate;
}

// The lock is released by TLock's destructor on every throw below.
TForm* TFormContainer::CreateForm(const TFormClass& formClass) {
  TLock lock(*this);
  TForm* f = formClass(this);
  f->AfterConstruction();
  const std::string cls = f->ClassName();
  const char* fault = nullptr;
  if (f->BorderStyle() != bsNone)
    fault = "'BorderStyle' property of '%s' must be 'bsNone'";
  else if (f->FormStyle() != fsNormal)
    fault = "'FormStyle' property of '%s' must be 'fsNormal'";
  else if (f->WindowState() != wsNormal)
    fault = "'WindowState' property of '%s' must be 'wsNormal'";
  else if (f->Visible())
    fault = "'Visible' property of '%s' must be 'False' at design time";
  // The form is deleted before the throw, so a refused form never stays a component of the
  // container.
  if (fault) {
    std::unique_ptr<TComponent, TComponentDeleter> refused(f);
    refused.reset();
    throw EFormContainerError(Format(fault, {cls}));
  }
  f->SetParent(this);
  f->BringToFront();
  TFCFormData* d = nullptr;
  // A valid 1-based restorePos_ reuses that history record, keeping its class data, and gives its
  // saved state object to the new form through FCGetExtraData.
  if (restorePos_ > 0 && static_cast<size_t>(restorePos_) <= history_.size()) {
    d = history_[static_cast<size_t>(restorePos_ - 1)];
    Capture(*d, f);
    if (auto* x = dynamic_cast<IFCExtraData*>(f)) x->FCGetExtraData(d->ExtraData.get());
  } else {
    auto rec = std::make_unique<TFCFormData>();
    rec->FormClass = formClass;
    rec->FormClassName = cls;
    rec->Position = f->Position();
    rec->BorderIcons = f->BorderIcons();
    Capture(*rec, f);
    // The form's own Position is kept in the record for EffectivePlacement, and the form is set to
    // poDesigned.
    f->SetPosition(poDesigned);
    d = rec.get();
    owned_.push_back(std::move(rec));
  }
  hosted_.push_back(d);
  CheckLists();
  if (OnFormCreate) OnFormCreate(this, f);
  return f;
}

// ---- history and records ---------------------------------------------------------------------

void TFormContainer::ReleaseRecord(TFCFormData* d) {
  // Still referenced: keep it, so each owned_ entry stays in hosted_ or history_.
  if (std::find(hosted_.begin(), hosted_.end(), d) != hosted_.end()) return;
  if (std::find(history_.begin(), history_.end(), d) != history_.end()) return;
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                              [d](const std::unique_ptr<TFCFormData>& p) { return p.get() == d; }),
               owned_.end());
}

void TFormContainer::DropHistory(size_t index) {
  if (index >= history_.size()) return;
  TFCFormData* d = history_[index];
  history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(index));
  const Integer pos = static_cast<Integer>(index) + 1;
  // Positions are 1-based. For example, with historyPos_ 2, dropping index 0 (position 1) makes it
  // 1.
  if (historyPos_ >= pos && historyPos_ > 0) --historyPos_;
  if (restorePos_ >= pos && restorePos_ > 0) --restorePos_;
  ReleaseRecord(d);
}

void TFormContainer::RemoveFromHistory(TFCFormData* d) {
  // Walks backwards so erasing leaves the unvisited lower indices valid; all duplicates of d are
  // removed.
  for (size_t i = history_.size(); i-- > 0;)
    if (history_[i] == d) DropHistory(i);
}

void TFormContainer::HistoryUpkeep(TFCFormData* old, bool destroyed) {
  const auto n = [this] { return static_cast<Integer>(history_.size()); };
  const Integer p = historyPos_;
  // midHistory means a history position strictly between the ends with no restore pending. For
  // example, n 5 and p 3 without destruction trims to 3, dropping entries 4 and 5 instead of
  // appending the old form.
  const bool midHistory = restorePos_ == 0 && p != 0 && p != n();
  auto trimTo = [&](Integer count) {
    while (n() > std::max<Integer>(count, 0)) DropHistory(history_.size() - 1);
  };
  // A destroyed form that is not to be remembered leaves the history completely.
  if (destroyed && !saveLRUDestroyed_) {
    if (midHistory) trimTo(p - 1);
    RemoveFromHistory(old);
    return;
  }
  if (midHistory)
    trimTo(p);
  else if (p == 0)
    history_.push_back(old);
}

void TFormContainer::SaveExtraData(TFCFormData& d, TForm* form) {
  d.Form = nullptr;
  auto* x = dynamic_cast<IFCExtraData*>(form);
  if (!x) return;
  // The state object is made on first save only and reused afterwards.
  if (!d.ExtraData) d.ExtraData = x->FCGetExtraDataClass();
  if (d.ExtraData) x->FCSetExtraData(d.ExtraData.get());
}

void TFormContainer::HideNotification(TFCFormData& d) {
  if (!d.Shown) return;
  d.Shown = false;
  if (d.OnHide) d.OnHide(d.Form);
}

void TFormContainer::ShowNotification(TFCFormData& d) {
  if (d.Shown) return;
  d.Shown = true;
  if (d.OnShow) d.OnShow(d.Form);
}

void TFormContainer::FreeForm(TForm* form) {
  // With safeFormDestroy_ the form's Release is used; otherwise the form is deleted at once
  // through TComponentDeleter.
  if (safeFormDestroy_) {
    form->Release();
  } else {
    std::unique_ptr<TComponent, TComponentDeleter> gone(form);
  }
}

// ---- switching ---------------------------------------------------------------------------------

void TFormContainer::ShowNoFormNested() {
  // Innermost containers are emptied first, since each nested call recurses before its own
  // SwitchTo.
  if (!current_) return;
  std::vector<TFormContainer*> nested;
  CollectContainers(current_, nested);
  for (TFormContainer* c : nested) c->ShowNoFormNested();
  SwitchTo(nullptr, false);
}

void TFormContainer::SwitchTo(TForm* form, bool destroyPrevious) {
  if (form == current_) return;
  // Taken only after the same-form check, so re-showing the current form never throws as locked.
  TLock lock(*this);
  if (TForm* old = current_) {
    TFCFormData* d = RecordOf(old);
    TForm* host = HostForm();
    // The host keeps the action lists of the form shown, so the old form's lists are withdrawn
    // first.
    if (host && host != old) {
      const std::vector<TCustomActionList*> lists = old->ActionLists();
      for (TCustomActionList* list : lists) host->RemoveActionList(list);
    }
    if (old->OnClose) {
      // The container does not act on the answer.
      TCloseAction action = destroyPrevious ? caFree : caHide;
      old->OnClose(old, action);
    }
    // Nested containers are emptied before the old form hides, so their forms are freed while
    // their parents still exist.
    if (destroyPrevious) {
      if (OnFormDestroy) OnFormDestroy(this, old);
      std::vector<TFormContainer*> nested;
      CollectContainers(old, nested);
      for (TFormContainer* c : nested) c->ShowNoFormNested();
      old->Hide();
      if (d) HideNotification(*d);
      if (TMainMenu* m = MainMenuOf(old); m && MainMenuOf(host)) MainMenuOf(host)->Unmerge(m);
      current_ = nullptr;
      if (d) {
        HistoryUpkeep(d, true);
        hosted_.erase(std::remove(hosted_.begin(), hosted_.end(), d), hosted_.end());
        // The extra data is saved only when the record stayed in the history and the form is still
        // parented.
        bool kept = std::find(history_.begin(), history_.end(), d) != history_.end();
        if (kept && saveLRUDestroyed_ && !destroyingSelf_ && old->Parent())
          SaveExtraData(*d, old);
        d->Form = nullptr;
        ReleaseRecord(d);
      }
      // A form that has lost its parent, or that is freed along with the container, is not freed
      // here.
      if (!destroyingSelf_ && old->Parent()) FreeForm(old);
    } else {
      old->Hide();
      if (d) HideNotification(*d);
      if (TMainMenu* m = MainMenuOf(old); m && MainMenuOf(host)) MainMenuOf(host)->Unmerge(m);
      if (d) HistoryUpkeep(d, false);
    }
  }
  // Each switch appends at most one entry, so dropping one oldest entry restores the capacity.
  if (history_.size() > static_cast<size_t>(lruCapacity_)) DropHistory(0);
  historyPos_ = 0;
  current_ = form;
  CheckLists();
  if (!form) return;
  if (restorePos_) historyPos_ = restorePos_;
  // OnShow runs before placement and Show, so a handler may still adjust the form.
  if (TFCFormData* d = RecordOf(form)) ShowNotification(*d);
  PlaceCurrent();
  form->Show();
  TForm* host = HostForm();
  TMainMenu* fm = MainMenuOf(form);
  TMainMenu* hm = MainMenuOf(host);
  // Menus merge only when the form's menu asks for AutoMerge and the host has a main menu.
  if (fm && fm->AutoMerge() && hm) hm->Merge(fm);
  if (host && host != form)
    for (TCustomActionList* list : form->ActionLists()) host->AddActionList(list);
  HookHostForm();
}

void TFormContainer::ShowForm(TForm* form, bool destroyPrevious, Byte placement,
                              TFCBackgroundOptions* options, TTransitionEffect* transition) {
  bool destroying = false;
  // If this control or any parent is being destroyed, no effect is used and the form is not looked
  // up.
  for (TControl* c = this; c; c = c->Parent())
    if (c->ComponentState().Contains(csDestroying)) destroying = true;
  TTransitionEffect* effect = nullptr;
  std::unique_ptr<TFlickerFreeTransition, TComponentDeleter> temporary;
  if (!destroying) {
    if (form) {
      // The unknown-form check runs before any effect is prepared or any lock is taken.
      TFCFormData* d = RecordOf(form);
      if (!d) Unknown(form);
      d->Placement = placement;
    }
    if (transition) {
      effect = transition;
    } else if (flickerFree_) {
      // The temporary effect copies only the default's FlickerFreeWhenDisabled setting.
      temporary.reset(new TFlickerFreeTransition(nullptr));
      temporary->SetFlickerFreeWhenDisabled(
          DefaultFlickerFreeTransition()->FlickerFreeWhenDisabled());
      effect = temporary.get();
    }
  }
  // Whatever happens below, the effect ends unprepared.
  struct TUnprepare {
    TTransitionEffect*& e;
    ~TUnprepare() {
      if (e) e->Unprepare();
    }
  } unprepare{effect};
  bool prepared = false;
  if (effect) {
    // With AutoScroll the parent's area under the container is prepared, covering scrolled
    // content.
    if (AutoScroll() && Parent())
      prepared = effect->Prepare(Parent(), BoundsRect());
    else
      prepared = effect->Prepare(this, ClientRect());
    if (!prepared) effect = nullptr;
  }
  // Asked after Prepare, so a refusal still leaves the effect unprepared on return.
  if (OnFormChange) {
    bool canChange = true;
    OnFormChange(this, current_, form, canChange);
    if (!canChange) return;
  }
  TWinControl* activeBefore = Screen ? Screen->ActiveControl() : nullptr;
  // A two-pass effect captures an empty container between the old and new forms; the second switch
  // keeps destroyPrevious false since the old form is already handled.
  if (prepared && effect->PassesToUse() == 2) {
    SwitchTo(nullptr, destroyPrevious);
    effect->PreparePass2();
    SwitchTo(form, false);
  } else {
    SwitchTo(form, destroyPrevious);
  }
  // Options passed in are copied into the container's own after the switch.
  if (options && options != background_.get() && background_) background_->Assign(options);
  MoveFocus(activeBefore);
  // Runs only when the switch ended on the requested form.
  if (prepared && current_ == form) effect->Execute();
}

void TFormContainer::MoveFocus(TWinControl* activeBefore) {
  if (!current_) return;
  TWinControl* now = Screen ? Screen->ActiveControl() : nullptr;
  // Focus already inside the new form, or on a control outside the container
  // that had it before the switch (and can still take keys), stays where it
  // is.
  if (now && IsInside(now, current_)) return;
  if (now && now->TabStop() && now->CanFocus() && now == activeBefore && !IsInside(now, this)) return;
  // A visible container focuses the form's remembered active control, else the form's first
  // control.
  TWinControl* target = current_->ActiveControl();
  if (HandleAllocated() && IsWindowVisible(Handle())) {
    if (target && target->CanFocus())
      target->SetFocus();
    else
      current_->SelectFirst();
    return;
  }
  // Hidden: the host remembers the control, so it is focused once the host is shown.
  TForm* host = HostForm();
  if (host && target && target->CanFocus())
    host->SetActiveControl(target);
  else if (host && host->HandleAllocated() && IsWindowVisible(host->Handle()))
    current_->SelectFirst();
}

void TFormContainer::DestroyForm(TForm* form) {
  if (!form) return;
  // The current form goes through ShowForm so the effect, OnFormChange and history all apply.
  if (form == current_) {
    ShowForm(nullptr, true);
    return;
  }
  TFCFormData* d = RecordOf(form);
  if (!d) Unknown(form);
  if (OnFormDestroy) OnFormDestroy(this, form);
  // When saving, the record keeps its history entry and the form's state; otherwise it leaves the
  // history and ReleaseRecord frees it.
  if (saveLRUDestroyed_)
    SaveExtraData(*d, form);
  else
    RemoveFromHistory(d);
  hosted_.erase(std::remove(hosted_.begin(), hosted_.end(), d), hosted_.end());
  d->Form = nullptr;
  ReleaseRecord(d);
  form->Hide();
  FreeForm(form);
  CheckLists();
}

void TFormContainer::DestroyAllForms() {
  // Works from the newest form; records whose form is already gone are dropped directly.
  while (!hosted_.empty()) {
    TForm* f = hosted_.back()->Form;
    if (!f) {
      TFCFormData* d = hosted_.back();
      hosted_.pop_back();
      ReleaseRecord(d);
      continue;
    }
    DestroyForm(f);
  }
}

// ---- placement ---------------------------------------------------------------------------------

Byte TFormContainer::EffectivePlacement(const TFCFormData& d) const {
  // An explicit placement wins. A maximize icon means filling the client area; otherwise the saved
  // Position decides, with unlisted values giving 4, the form's own size at 0,0.
  if (d.Placement) return d.Placement;
  if (d.BorderIcons & biMaximize) return 3;
  switch (d.Position) {
    case poDesigned: return 1;
    case poScreenCenter:
    case poDesktopCenter:
    case poOwnerFormCenter: return 2;
    case poMainFormCenter: return 5;
    default: return 4;
  }
}

void TFormContainer::PlaceCurrent() {
  TFCFormData* d = RecordOf(current_);
  if (!d) return;
  TForm* f = current_;
  RECT client = ClientRect();
  Integer l = 0, t = 0, w = 0, h = 0;
  switch (EffectivePlacement(*d)) {
    case 1: l = f->Left(); t = f->Top(); w = f->Width(); h = f->Height(); break;
    case 2:
      w = f->Width();
      h = f->Height();
      // Centred and clamped to 0. For example, a 500-wide form in a 400-wide client gets l =
      // max(-50, 0) = 0.
      l = std::max<Integer>((client.right - w) / 2, 0);
      t = std::max<Integer>((client.bottom - h) / 2, 0);
      break;
    case 3: w = client.right; h = client.bottom; break;
    case 4: w = f->Width(); h = f->Height(); break;
    case 5: {
      w = f->Width();
      h = f->Height();
      TForm* host = HostForm();
      if (host) {
        RECT hc = host->ClientRect();
        // Centres on the host's client area via screen coordinates; with no host the form stays at
        // 0,0.
        POINT centre = host->ClientToScreen(POINT{(hc.right - w) / 2, (hc.bottom - h) / 2});
        POINT mine = ScreenToClient(centre);
        l = mine.x;
        t = mine.y;
      }
      break;
    }
    default: break;
  }
  // Under a scroll bar the form stays where the scrolling put it.
  if (HorzScrollBar()->IsScrollBarVisible()) {
    l = f->Left();
    w = f->Width();
  }
  if (VertScrollBar()->IsScrollBarVisible()) {
    t = f->Top();
    h = f->Height();
  }
  // Bounds and Realign are applied only on a real change, so an unchanged layout does no
  // repositioning.
  if (f->Left() != l || f->Top() != t || f->Width() != w || f->Height() != h) {
    f->SetBounds(l, t, w, h);
    f->Realign();
  }
}

void TFormContainer::AlignControls(TControl* control, RECT& rect) {
  TScrollingWinControl::AlignControls(control, rect);
  // Repositions the current form after every layout pass, for example on a resize.
  if (current_ && current_->Visible()) PlaceCurrent();
}

// ---- host form hook ----------------------------------------------------------------------------

void TFormContainer::HookHostForm() {
  TForm* host = HostForm();
  // Only a top-level host form is hooked, once per host.
  if (!host || host->Parent() || host->ParentWindow()) return;
  auto& hooks = HostHooks();
  for (const THostHook& h : hooks)
    if (h.Host == host) return;
  hooks.push_back(THostHook{host, host->OnDestroy});
  host->OnDestroy = [host](TObject* sender) {
    std::vector<TFormContainer*> containers;
    CollectContainers(host, containers);
    // Empties every container under the host before the host goes, then removes the hook and runs
    // the handler it replaced.
    for (TFormContainer* c : containers)
      if (!c->hosted_.empty()) c->ShowNoFormNested();
    auto& list = HostHooks();
    TNotifyEvent previous;
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->Host == host) {
        previous = std::move(it->Previous);
        list.erase(it);
        break;
      }
    if (list.empty()) list.shrink_to_fit();
    if (previous) previous(sender);
  };
}

// ---- messages and painting ------------------------------------------------------------------

void TFormContainer::Notification(TComponent* component, TOperation operation) {
  TScrollingWinControl::Notification(component, operation);
  // An action list of the container's own serves the host form. (A list
  // that is going is seen as one only in its own notice, sent first.)
  if (auto* list = dynamic_cast<TCustomActionList*>(component); list && list->Owner() == this) {
    if (TForm* host = HostForm()) {
      if (operation == opInsert)
        host->AddActionList(list);
      else
        host->RemoveActionList(list);
    }
    return;
  }
  // During the container's own destruction the destructor clears the lists itself.
  if (operation != opRemove || destroyingSelf_) return;
  auto* form = dynamic_cast<TForm*>(component);
  TFCFormData* d = RecordOf(form);
  if (!d) return;
  // A hosted form went without the container's help: forget it.
  if (current_ == form) current_ = nullptr;
  d->Form = nullptr;
  hosted_.erase(std::remove(hosted_.begin(), hosted_.end(), d), hosted_.end());
  RemoveFromHistory(d);
  ReleaseRecord(d);
}

void TFormContainer::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_ERASEBKGND:
      // Reports the background as erased; Paint draws it, so no separate erase happens.
      m.Result = 1;
      return;
    case CM_FCBACKGROUNDOPTIONS:
      // Answers with the container's options pointer (null during destruction).
      m.Result = reinterpret_cast<LRESULT>(background_.get());
      return;
    default: break;
  }
  TScrollingWinControl::WndProc(m);
  switch (m.Msg) {
    case WM_WINDOWPOSCHANGED:
      if (HandleAllocated()) Invalidate();
      break;
    case WM_HSCROLL:
    case WM_VSCROLL:
      // A background laid against the window moves with the scrolled area.
      if (background_) background_->Refresh();
      break;
    default: break;
  }
}

void TFormContainer::PaintWindow(HDC dc) {
  // The canvas is attached to the supplied dc only for this paint; TRelease detaches it even when
  // Paint throws.
  canvas_->FreeHandle();
  canvas_->SetHandle(dc);
  canvas_->Font()->Assign(Font());
  canvas_->Brush()->SetColor(Color());
  struct TRelease {
    TControlCanvas& c;
    ~TRelease() { c.SetHandle(0); }
  } release{*canvas_};
  Paint();
}

void TFormContainer::Paint() {
  TCanvas* c = Canvas();
  if (background_) background_->Paint(c->Handle(), c->ClipRect());
  // At design time a dashed frame and the centred name mark the otherwise invisible control.
  if (ComponentState().Contains(csDesigning)) {
    RECT r = ClientRect();
    c->Pen()->SetStyle(psDash);
    c->Brush()->SetStyle(bsClear);
    c->Rectangle(r);
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(clWhite);
    SIZE s = c->TextExtent(Name());
    c->TextOut((r.right - s.cx) / 2, (r.bottom - s.cy) / 2, Name());
  }
}
