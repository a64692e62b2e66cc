// Action lists: commands (TCustomAction, controls.h) kept in lists. A form
// answers the short-cuts of the action lists in its list of action lists:
// those it owns, and those a control hosting another form adds for that form
// while it is shown.
// GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/menus.h"

class TCustomActionList;

// An action kept in an action list (the caption, hint, state, short-cut and
// the ties to controls are TCustomAction's).
class TAction : public TCustomAction {
 public:
  explicit TAction(TComponent* owner);
  ~TAction() override;

  // The list the action belongs to (none: it is in no list).
  TCustomActionList* ActionList() const { return list_; }
  void SetActionList(TCustomActionList* list);

 private:
  friend class TCustomActionList;
  TCustomActionList* list_ = nullptr;
};

class TCustomActionList : public TComponent {
 public:
  explicit TCustomActionList(TComponent* owner);
  ~TCustomActionList() override;

  Integer ActionCount() const { return static_cast<Integer>(actions_.size()); }
  TAction* Actions(Integer index) const { return actions_.at(static_cast<size_t>(index)); }
  // Runs the first enabled action with this short-cut; true when one ran.
  bool IsShortCut(Word key, TShiftState shift);

 private:
  friend class TAction;
  // Invariant: a->list_ == this for every a in actions_, and only those.
  std::vector<TAction*> actions_;
};

class TActionList : public TCustomActionList {
 public:
  using TCustomActionList::TCustomActionList;
};
