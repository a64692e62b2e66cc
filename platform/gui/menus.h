// Menus: items with "&" accelerators, separator lines ("-"), check marks and
// short-cut keys; the main menu a form shows as a bar strip along its top;
// popup menus shown at a screen point.
//
// Opening a menu (Alt+letter, F10 or a click on the bar, TPopupMenu::Popup, a
// right click on a control whose PopupMenu is set) runs a menu loop: until an
// item is chosen or the menu is dismissed (Escape, a click outside), the menu
// takes every key and mouse message of the thread, while other messages
// (paint, timers, posted ones) are handled as usual. The chosen item's OnClick
// runs after the menu windows are gone and before the call that opened the
// menu returns, so a menu built for one use may be freed right after Popup.
// One menu loop runs at a time; opening another while one runs does nothing.
//
// Menus are used from the GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls.h"

// ---- short-cuts ------------------------------------------------------------------

// TShortCut (controls.h): a virtual key in the low byte plus these flags.
constexpr TShortCut scShift = 0x2000;
constexpr TShortCut scCtrl = 0x4000;
constexpr TShortCut scAlt = 0x8000;
constexpr TShortCut scNone = 0;

TShortCut ShortCut(Word key, TShiftState shift);
void ShortCutToKey(TShortCut shortCut, Word& key, TShiftState& shift);
// "Ctrl+P", "Shift+Ctrl+F5", "Alt+Del"; empty for 0 or a key without a name.
std::string ShortCutToText(TShortCut shortCut);
// The reverse of ShortCutToText (case ignored); 0 when the text names no key.
TShortCut TextToShortCut(const std::string& text);

// The accelerator letter of a caption: the character after a single "&"
// ("&&" stands for "&"); 0 when none.
char GetHotkey(const std::string& caption);
// Whether `ch` is the caption's accelerator (case ignored).
bool IsAccel(Word ch, const std::string& caption);
// The caption without its "&" markers ("&&" becomes "&").
std::string StripHotkey(const std::string& caption);

// The caption that makes an item a separator line.
inline constexpr const char* cLineCaption = "-";

// Height in pixels of one item row of a drop-down or popup menu (a separator
// row is kMenuLineHeight), and the frame around a drop-down's rows.
Integer MenuItemHeight();
constexpr Integer kMenuLineHeight = 8;
constexpr Integer kMenuFrame = 3;

class TMenu;

// ---- TMenuItem -------------------------------------------------------------------

// An item of a menu, and the list of its sub-items. An item frees its
// sub-items when it goes, and a freed item leaves its parent's list; an item
// that also has an owner component leaves the owner's list at the same time,
// so either may free it.
class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* owner);
  ~TMenuItem() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  // A caption of "-" makes a separator line: never chosen, skipped by arrows.
  bool IsLine() const { return caption_ == cLineCaption; }

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool Checked() const { return checked_; }
  void SetChecked(bool checked);
  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  TShortCut ShortCut() const { return shortCut_; }
  void SetShortCut(TShortCut shortCut);
  // Groups for menu merging (TMainMenu::Merge).
  Byte GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(Byte index);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& hint) { hint_ = hint; }

  // Sub-items.
  Integer Count() const { return static_cast<Integer>(items_.size()); }
  // EListError when out of range.
  TMenuItem* Items(Integer index) const;
  Integer IndexOf(const TMenuItem* item) const;
  // Appends `item`, taking it from the list it was in. EInvalidOperation
  // "Menu inserted twice" when it is this item or one of its parents.
  void Add(TMenuItem* item);
  void Insert(Integer index, TMenuItem* item);
  // Take an item out of the list without freeing it; it is then freed by its
  // owner component, or by the caller when it has none.
  void Delete(Integer index);
  void Remove(TMenuItem* item);
  // Frees every sub-item.
  void Clear();

  TMenuItem* Parent() const { return parent_; }
  // Position in the parent's list, -1 without a parent.
  Integer MenuIndex() const;
  // The menu whose tree holds this item, nullptr when none.
  TMenu* GetParentMenu() const;

  // The action the item follows, as a control does (TControl::SetAction),
  // with the short-cut besides.
  TCustomAction* Action() const { return actionLink_ ? actionLink_->Action() : nullptr; }
  void SetAction(TCustomAction* action);

  // Fires OnClick, or runs the action without one, when the item is enabled.
  virtual void Click();
  TNotifyEvent OnClick;

 private:
  friend class TMenu;
  void Changed();

  std::string caption_;
  bool enabled_ = true;
  bool checked_ = false;
  bool visible_ = true;
  TShortCut shortCut_ = 0;
  Byte groupIndex_ = 0;
  std::string hint_;
  std::vector<TMenuItem*> items_;
  TMenuItem* parent_ = nullptr;
  TMenu* menu_ = nullptr;  // set on a menu's root item only
  // Present while the item is or was tied to an action.
  std::unique_ptr<TActionLink> actionLink_;
};

// ---- TMenu -----------------------------------------------------------------------

class TMenu : public TComponent {
 public:
  explicit TMenu(TComponent* owner);
  ~TMenu() override;

  // The root item; its sub-items are the menu's top-level items.
  TMenuItem* Items() const { return items_.get(); }

  // The item carrying this short-cut (searched depth first, in list order),
  // nullptr when none.
  virtual TMenuItem* FindShortCut(TShortCut shortCut) const;
  // For the form's key handling: when an enabled item (under enabled
  // parents) carries the short-cut of (key, shift), its OnClick runs and the
  // answer is true; otherwise false and the key goes on.
  bool IsShortCut(Word key, TShiftState shift);

 protected:
  friend class TMenuItem;
  // An item of the tree changed (caption, state, list).
  virtual void MenuChanged() {}

 private:
  std::unique_ptr<TMenuItem> items_;
};

// ---- TMainMenu -------------------------------------------------------------------

class TMenuBar;

class TMainMenu : public TMenu {
 public:
  explicit TMainMenu(TComponent* owner);
  ~TMainMenu() override;

  // Shows the menu as a bar strip at the top of `form` (a top-level
  // control): a child control aligned to the top, ahead of the form's other
  // top-aligned controls. nullptr takes the bar away. The bar alone answers
  // the mouse; keys reach the menu through the form's own key handling,
  // which passes Alt+letter (DispatchAccelerator), F10 (DropFirstMenu) and
  // short-cuts (IsShortCut) on to the menu it is given with TForm::SetMenu
  // (which calls this).
  void SetForm(TWinControl* form);
  TWinControl* Form() const { return form_; }
  // The bar control, nullptr while the menu is on no form.
  TCustomControl* Bar() const;
  Integer BarHeight() const;

  // Alt+letter: opens the top-level item whose caption has `ch` as its
  // accelerator (an item without sub-items runs at once). False when no
  // visible top-level item has it; the key then goes on.
  // A letter several titles share marks the first of them (its menu
  // dropped, nothing run); each further press of the letter marks the next.
  // The controls' letters come first: the form hands the bar only the
  // letters no control of it claims.
  bool DispatchAccelerator(char ch);
  // F10: drops the bar's first menu with its first item selected and runs
  // the menu loop, as Alt+letter does (a first item that is disabled or has
  // no sub-items is only marked; the arrows move on). False when the bar
  // shows no item or a menu loop runs already.
  bool DropFirstMenu();
  // Alt let go alone: marks the bar's first title without dropping its menu
  // and runs the menu loop; Down or Return drops the marked menu, Left and
  // Right move the mark, a title's letter opens that one, Escape, Alt or a
  // click elsewhere leaves the bar. False when the bar shows no item or a
  // menu loop runs already.
  bool MarkFirstTitle();

  // Merging a form's menu into this one (hosted forms): top-level items of
  // `menu` replace this menu's items of the same GroupIndex and go after the
  // items of lower or equal groups. One menu is merged at a time; nullptr
  // (or Unmerge with the merged menu) restores this menu's own items.
  bool AutoMerge() const { return autoMerge_; }
  void SetAutoMerge(bool value) { autoMerge_ = value; }
  void Merge(TMainMenu* menu);
  void Unmerge(TMainMenu* menu);
  TMainMenu* Merged() const { return merged_; }
  // The visible top-level items the bar shows, merging applied.
  std::vector<TMenuItem*> BarItems() const;

  TMenuItem* FindShortCut(TShortCut shortCut) const override;
  void Notification(TComponent* component, TOperation operation) override;

 protected:
  void MenuChanged() override;

 private:
  friend class TMenuBar;
  // Runs the menu loop with bar item `index` dropped; the chosen item's
  // OnClick runs once the loop is over.
  void RunBar(Integer index);
  // The enabled bar titles whose letter is `ch`, in bar order.
  std::vector<TMenuItem*> AcceleratorItems(char ch) const;
  // Runs the menu loop with `first` marked (its menu dropped), its letter
  // moving on to the next title that has it.
  // REQUIRES: `first` is a title of the bar and no menu loop runs.
  void CycleAccelerator(TMenuItem* first);
  TWinControl* form_ = nullptr;
  TMenuBar* bar_ = nullptr;
  bool autoMerge_ = false;
  TMainMenu* merged_ = nullptr;
  // The menu this one is merged into.
  TMainMenu* mergedInto_ = nullptr;
};

// ---- TPopupMenu ------------------------------------------------------------------

class TComponentWatch;

class TPopupMenu : public TMenu {
 public:
  explicit TPopupMenu(TComponent* owner);
  ~TPopupMenu() override;

  // Fires OnPopup, then shows the menu with its top-left corner at the
  // screen point (moved to stay on the screen) and runs the menu loop until
  // an item is chosen (its OnClick runs before Popup returns) or the menu is
  // dismissed. A menu without visible items shows nothing.
  void Popup(Integer x, Integer y);
  TNotifyEvent OnPopup;

  // Shown by a right click on (or the menu key in) a control whose PopupMenu
  // is this menu. Default true.
  bool AutoPopup() const { return autoPopup_; }
  void SetAutoPopup(bool value) { autoPopup_ = value; }
  // The control the menu was last shown for by AutoPopup; nullptr when none
  // (or once that control is gone).
  TComponent* PopupComponent() const { return popupComponent_; }
  void SetPopupComponent(TComponent* component);
  // The screen point of the last Popup.
  POINT PopupPoint() const { return popupPoint_; }


 private:
  bool autoPopup_ = true;
  TComponent* popupComponent_ = nullptr;
  // Tells when popupComponent_ goes (a link of its own: the control's link
  // to its PopupMenu is dropped by the control on its way out).
  std::unique_ptr<TComponentWatch> watch_;
  POINT popupPoint_{-1, -1};
};

// True while a menu loop runs on this thread.
bool MenuLoopActive();
