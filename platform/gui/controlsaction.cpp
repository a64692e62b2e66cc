// Actions and the ties of controls to them.
#include <algorithm>
#include <cassert>

#include "platform/gui/controls.h"

// ---- TCustomAction -----------------------------------------------------------------------

TCustomAction::TCustomAction(TComponent* owner) : TComponent(owner) {}

// Clears each link's pointer back to this action, so a link that outlives it sees no action and
// its own SetAction(nullptr) returns at once instead of reaching into this action's freed list.
TCustomAction::~TCustomAction() {
  for (TActionLink* l : links_) l->action_ = nullptr;
  links_.clear();
}

// Copies the list first, so a client that unties itself or another during `tell` cannot disturb
// the loop; a link removed meanwhile is skipped by checking it is still in links_.
template <class Fn>
void TCustomAction::ForEachLink(Fn tell) {
  // A client may untie itself (or another) while it is told.
  std::vector<TActionLink*> links = links_;
  for (TActionLink* l : links)
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) tell(l);
}

// Like each setter below, returns before telling the links when the value is unchanged, so clients
// hear only real changes.
void TCustomAction::SetCaption(const std::string& value) {
  if (value == caption_) return;
  caption_ = value;
  ForEachLink([&](TActionLink* l) { l->SetCaption(value); });
}

void TCustomAction::SetHint(const std::string& value) {
  if (value == hint_) return;
  hint_ = value;
  ForEachLink([&](TActionLink* l) { l->SetHint(value); });
}

void TCustomAction::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  ForEachLink([&](TActionLink* l) { l->SetEnabled(value); });
}

void TCustomAction::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  ForEachLink([&](TActionLink* l) { l->SetVisible(value); });
}

void TCustomAction::SetShortCut(TShortCut value) {
  if (value == shortCut_) return;
  shortCut_ = value;
  ForEachLink([&](TActionLink* l) { l->SetShortCut(value); });
}

// False means nothing ran: the action is disabled or has no OnExecute handler.
bool TCustomAction::Execute() {
  if (!enabled_ || !OnExecute) return false;
  OnExecute(this);
  return true;
}

// ---- TActionLink -----------------------------------------------------------------------

TActionLink::~TActionLink() { SetAction(nullptr); }

// Leaving the old action's list before joining the new one keeps each link in at most one list,
// exactly once, as the assert checks; setting the same action again returns early, so it is never
// pushed twice.
void TActionLink::SetAction(TCustomAction* action) {
  if (action == action_) return;
  if (action_) {
    auto& v = action_->links_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  action_ = action;
  if (action_) action_->links_.push_back(this);
  assert(!action_ || std::count(action_->links_.begin(), action_->links_.end(), this) == 1);
}

// ---- TControl ------------------------------------------------------------------------------

void TControl::SetAction(TCustomAction* action) {
  if (!action) {
    actionLink_.reset();
    return;
  }
  // The link is made on the first non-null action and reused afterwards; passing null destroys it,
  // and its destructor unties it from the action.
  if (!actionLink_) actionLink_ = std::make_unique<TClientActionLink<TControl>>(this);
  if (actionLink_->Action() == action) return;
  actionLink_->SetAction(action);
  // Caption, hint, enabled and visible are copied once here; later changes reach the control only
  // through the link's setters.
  SetCaption(action->Caption());
  SetHint(action->Hint());
  SetEnabled(action->Enabled());
  SetVisible(action->Visible());
  OnClick = nullptr;
}
