// The combo box base of the controls: an owner-drawn drop-down whose list
// starts with copies of the most recently chosen items (set off by a gray
// band), with a delayed type-ahead search, an optional flat "hot track"
// look, and border lines. The pickers descend from it.
//
// Item indexes count from the very top of the list (the recent copies
// first); list indexes count from the first item after the copies.
#pragma once

#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "controls/ovcbordr.h"
#include "controls/ovcmru.h"

enum TOvcComboStyle { ocsDropDown, ocsDropDownList };

// The two colours of the hot-track frame.
class TOvcHTColors : public TPersistent {
 public:
  TColor Highlight = clBtnHighlight;
  TColor Shadow = clBtnShadow;
  void Assign(TPersistent* source) override;
};

// The key code the delayed search acts as.
inline constexpr Word OvcSearchKey = 9999;

class TOvcBaseComboBox : public TCustomComboBox {
 public:
  explicit TOvcBaseComboBox(TComponent* owner);
  ~TOvcBaseComboBox() override;

  std::string About() const { return OvcVersion; }
  void SetAbout(const std::string&) {}

  bool AutoSearch() const { return autoSearch_; }
  void SetAutoSearch(bool value) { autoSearch_ = value; }
  // Milliseconds; negative values are ignored.
  Integer KeyDelay() const { return keyDelay_; }
  void SetKeyDelay(Integer value);
  Integer MRUListCount() const { return mruListCount_; }
  void SetMRUListCount(Integer value);
  TColor MRUListColor() const { return mruListColor_; }
  void SetMRUListColor(TColor value);
  // -1 leaves the list as wide as the control.
  Integer DroppedWidthOvc() const { return droppedWidth_; }
  void SetDroppedWidthOvc(Integer value);
  TOvcComboStyle OvcStyle() const { return style_; }
  // Re-creates the window.
  void SetOvcStyle(TOvcComboStyle value);
  bool HotTrack() const { return hotTrack_; }
  void SetHotTrack(bool value);
  bool HotTrackBorder() const { return hotTrackBorder_; }
  // Turning it on disables the four borders.
  void SetHotTrackBorder(bool value);
  TOvcHTColors* HotTrackColors() { return htColors_.get(); }
  void SetHotTrackColors(TOvcHTColors* value) { htColors_->Assign(value); }
  TOvcBorders* Borders() { return borders_.get(); }
  bool Ctl3D() const { return ctl3D_; }
  TOvcLabelInfo* LabelInfo() { return &labelInfo_; }
  bool AutoComplete() const { return autoComplete_; }
  void SetAutoComplete(bool value) { autoComplete_ = value; }

  // The selected item's position after the recent copies; a selected copy
  // answers the position of its item in the full list. -1 when none.
  Integer GetListIndex() const;
  // Selects list index i (nothing for an index out of range) and fires the
  // change event.
  void SetListIndex(Integer i);
  // Appends (text, object) unless an item has the text; answers the new
  // item's list index, or -1 when the text was there.
  Integer AddItem(const std::string& text, TObject* object);
  // The recent copies and the recent list go too.
  void ClearAllItems();
  Integer MRUCopyCount() const { return copies_; }
  const TOvcMRUList& MRUList() const { return mru_; }
  // Whether the control draws itself hot now (hot tracking only).
  bool IsHot();
  // The handle of the pending search trigger, -1 when none.
  Integer SearchTrigger() const { return searchTrigger_; }

  TNotifyEvent OnSelectionChange;
  TNotifyEvent AfterEnter;
  TNotifyEvent AfterExit;
  TMouseWheelEvent OnMouseWheel;

  bool Editable() const override { return style_ == ocsDropDown; }
  bool OwnerDraw() const override { return true; }
  bool VariableHeight() const override { return true; }
  void DrawItem(Integer index, RECT rect, TOwnerDrawState state) override;
  void MeasureItem(Integer index, Integer& height) override;
  void WndProc(TMessage& message) override;
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
  // A stored item height does not survive: it follows the font.
  void Loaded() override;

 protected:
  virtual void SelectionChanged();
  void AddToMRU(Integer itemIndex);
  void RebuildMRUItems();
  // Sets the item height from the font (its cell height less 1).
  void UpdateItemHeight();
  // Draws the item background as the base does (selected, recent copy,
  // plain); the pickers draw their own content on it.
  void DrawItemBackground(const RECT& rect, TOwnerDrawState state, Integer index);
  void Paint() override;
  void DropDown() override;
  void CloseUp() override;
  void KeyDown(Word& key, TShiftState shift) override;
  void DoExit() override;
  void FontChanged() override;
  // The search of Enter and of the delayed search: completes the edit text
  // with the first item (from the last recent copy on) that starts with it.
  bool DoSearch(bool isEnter);

 private:
  void SearchTimerFired();
  void RemoveSearchTrigger();
  void BordersChanged();
  void PaintHotTrack();

  bool autoSearch_ = true;
  Integer keyDelay_ = 500;
  Integer mruListCount_ = 3;
  TColor mruListColor_ = clWindow;
  Integer droppedWidth_ = -1;
  TOvcComboStyle style_ = ocsDropDown;
  bool hotTrack_ = false;
  bool hotTrackBorder_ = true;
  std::unique_ptr<TOvcHTColors> htColors_;
  std::unique_ptr<TOvcBorders> borders_;
  bool ctl3D_ = true;
  bool autoComplete_ = false;

  TOvcMRUList mru_;
  // Number of recent copies at the top of Items(); equals mru_.Count()
  // after every rebuild.
  Integer copies_ = 0;
  Integer searchTrigger_ = -1;
  bool lastKeyWasBack_ = false;
  Integer droppedIndex_ = -1;
  bool mouseOver_ = false;
  TOvcLabelInfo labelInfo_;
};

class TOvcComboBox : public TOvcBaseComboBox {
 public:
  using TOvcBaseComboBox::TOvcBaseComboBox;
};

// The application-wide controller when it exists, else nullptr (does not
// make one).
TOvcController* ExistingDefaultController();
