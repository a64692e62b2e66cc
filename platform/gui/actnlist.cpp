#include "platform/gui/actnlist.h"

#include <algorithm>

// ---- TAction ---------------------------------------------------------------------------------

TAction::TAction(TComponent* owner) : TCustomAction(owner) {}

TAction::~TAction() { SetActionList(nullptr); }

void TAction::SetActionList(TCustomActionList* list) {
  if (list == list_) return;
  if (list_) {
    auto& v = list_->actions_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  list_ = list;
  if (list_) list_->actions_.push_back(this);
}

// ---- TCustomActionList -------------------------------------------------------------------------

TCustomActionList::TCustomActionList(TComponent* owner) : TComponent(owner) {
  // The owner was told of the insertion before this part existed and could
  // not see an action list in it; it is told again now.
  if (owner) owner->Notification(this, opInsert);
}

TCustomActionList::~TCustomActionList() {
  // Told while this part still exists, so the owner can tell what goes.
  if (Owner()) Owner()->Notification(this, opRemove);
  for (TAction* a : actions_) a->list_ = nullptr;
  actions_.clear();
}

bool TCustomActionList::IsShortCut(Word key, TShiftState shift) {
  const TShortCut sc = ::ShortCut(key, shift);
  if (sc == scNone) return false;
  std::vector<TAction*> list = actions_;  // a handler may change the list
  for (TAction* a : list)
    if (a->ShortCut() == sc && a->Enabled() && a->OnExecute) return a->Execute();
  return false;
}
