/*
 * Extends the platform combo box into an owner-drawn list whose top rows are copies of recently
 * chosen items. copies_ counts those rows and must match mru_ after each rebuild. Every item
 * lookup skips or maps through those rows. Picks reach the recent list through CloseUp and DoExit,
 * which call AddToMRU and then SelectionChanged, and SelectionChanged rebuilds the copies. Typing
 * arms a one-time timer trigger whose callback runs DoSearch to complete the text. Painting goes
 * either to the base or to the flat hot-track painter, which draws the closed field through the
 * same DrawItem the list uses, so subclasses only override DrawItem.
 */
#include "controls/ovccmbx.h"

#include <algorithm>
#include <cassert>

#include "platform/gui/forms.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/message.h"

namespace {

// Keys that never start the delayed search: control, navigation, function
// and lock keys.
bool IsControlKey(Word key) {
  return (key >= 1 && key <= 4) || key == 8 || key == 9 || key == 12 || key == 13 ||
         (key >= 16 && key <= 20) || key == 27 || (key >= 33 && key <= 47) ||
         (key >= 112 && key <= 135) || key == 144 || key == 145;
}

void FillRectColor(TCanvas* c, const RECT& r, TColor color) {
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(color);
  c->FillRect(r);
}

// Resets the pen to a solid 1-pixel line on each call, because earlier drawing may have left the
// canvas pen in another state.
void Line(TCanvas* c, TColor color, Integer x1, Integer y1, Integer x2, Integer y2) {
  c->Pen()->SetColor(color);
  c->Pen()->SetWidth(1);
  c->Pen()->SetStyle(psSolid);
  c->MoveTo(x1, y1);
  c->LineTo(x2, y2);
}

}  // namespace

// Copies both colours from another TOvcHTColors; any other kind of source is handed to
// TPersistent::Assign.
void TOvcHTColors::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcHTColors*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  Highlight = other->Highlight;
  Shadow = other->Shadow;
}

// Any change to a border reconfigures the look through BordersChanged. The recent list gets its
// default capacity, and the item height starts out following the font.
TOvcBaseComboBox::TOvcBaseComboBox(TComponent* owner)
    : TCustomComboBox(owner),
      htColors_(std::make_unique<TOvcHTColors>()),
      borders_(std::make_unique<TOvcBorders>()),
      labelInfo_(this) {
  borders_->OnChange = [this](TObject*) { BordersChanged(); };
  mru_.MRUSetMax(mruListCount_);
  UpdateItemHeight();
}

// The timer lambda captures this, so a still-pending trigger has to be removed before the object
// goes away.
TOvcBaseComboBox::~TOvcBaseComboBox() { RemoveSearchTrigger(); }

void TOvcBaseComboBox::RemoveSearchTrigger() {
  // ExistingDefaultController is used so that tearing down a control never creates the application
  // controller just to remove a trigger.
  if (searchTrigger_ < 0) return;
  if (TOvcController* c = ExistingDefaultController()) c->TimerPool()->RemoveTrigger(searchTrigger_);
  searchTrigger_ = -1;
}

void TOvcBaseComboBox::SetKeyDelay(Integer value) {
  // Negative delays are ignored and the previous value is kept.
  if (value < 0) return;
  keyDelay_ = value;
}

void TOvcBaseComboBox::SetMRUListCount(Integer value) {
  // Any accepted change rebuilds the copies at once, so a smaller count drops rows from the top of
  // the list immediately.
  if (value < 0 || value == mruListCount_) return;
  mruListCount_ = value;
  RebuildMRUItems();
}

void TOvcBaseComboBox::SetMRUListColor(TColor value) {
  if (value == mruListColor_) return;
  mruListColor_ = value;
  Invalidate();
}

void TOvcBaseComboBox::SetDroppedWidthOvc(Integer value) {
  if (value == droppedWidth_) return;
  droppedWidth_ = value;
  // -1 is kept as the stored value, but the base control only ever receives values of 0 or more.
  SetDroppedWidth(value < 0 ? 0 : value);
}

void TOvcBaseComboBox::SetOvcStyle(TOvcComboStyle value) {
  if (value == style_) return;
  // The list is closed and the index saved first, because recreating the window rebuilds the
  // control and would otherwise lose the selection.
  SetDroppedDown(false);
  const Integer keep = ItemIndex();
  style_ = value;
  if (HandleAllocated()) RecreateWnd();
  SetItemIndex(keep);
}

void TOvcBaseComboBox::SetHotTrack(bool value) {
  if (value == hotTrack_) return;
  hotTrack_ = value;
  Invalidate();
}

void TOvcBaseComboBox::SetHotTrackBorder(bool value) {
  if (value == hotTrackBorder_) return;
  hotTrackBorder_ = value;
  if (value) {
    // OnChange is detached while the borders are disabled, because BordersChanged would otherwise
    // run and reset hotTrackBorder_ to false, undoing this very setting. The handler is moved back
    // afterwards.
    auto keep = std::move(borders_->OnChange);
    borders_->OnChange = nullptr;
    for (TOvcBorder* b : {borders_->LeftBorder(), borders_->RightBorder(), borders_->TopBorder(),
                          borders_->BottomBorder()})
      b->SetEnabled(false);
    borders_->OnChange = std::move(keep);
  }
  Invalidate();
}

void TOvcBaseComboBox::BordersChanged() {
  // Enabled borders switch to the flat hot-track look without the hot-track frame and turn ctl3D_
  // off. With no border enabled, the plain 3D look comes back.
  if (borders_->AnyEnabled()) {
    hotTrack_ = true;
    hotTrackBorder_ = false;
    ctl3D_ = false;
  } else {
    hotTrack_ = false;
    hotTrackBorder_ = false;
    ctl3D_ = true;
  }
  if (HandleAllocated()) RecreateWnd();
  Invalidate();
}

void TOvcBaseComboBox::UpdateItemHeight() {
  TBitmap measure;
  measure.SetSize(1, 1);
  measure.Canvas()->SetFont(Font());
  measure.Canvas()->TextHeight("W");  // selects the font into the context
  TEXTMETRICA tm;
  GetTextMetrics(measure.Canvas()->Handle(), &tm);
  // The height is the font's cell height less one and never below 1; a tmHeight of 16 gives items
  // 15 px high.
  SetItemHeight(std::max(1, tm.tmHeight - 1));
}

void TOvcBaseComboBox::Loaded() {
  TCustomComboBox::Loaded();
  UpdateItemHeight();
}

void TOvcBaseComboBox::FontChanged() {
  TCustomComboBox::FontChanged();
  UpdateItemHeight();
}

// ---- items and the recent list ------------------------------------------------------------

Integer TOvcBaseComboBox::GetListIndex() const {
  // Rows at copies_ and beyond map straight to a list index by subtracting copies_.
  const Integer item = ItemIndex();
  if (item < 0) return -1;
  if (item >= copies_) return item - copies_;
  // A recent copy is selected after every pick; it stands for its item in
  // the full list, which is what callers store and select again later.
  TStrings* items = const_cast<TOvcBaseComboBox*>(this)->Items();
  // A selected copy maps to the first full-list row with the same text. For example, with copies_
  // 2 and Items [B, A, A, B, C], ItemIndex 0 ("B") matches row 3 and answers list index 1.
  const std::string& text = items->Strings(item);
  for (Integer i = copies_; i < items->Count(); ++i)
    if (items->Strings(i) == text) return i - copies_;
  return -1;
}

void TOvcBaseComboBox::SetListIndex(Integer i) {
  // With copies_ 2 and five rows, i = 2 selects row 4. i = 3 would need row 5, which does not
  // exist, so it clears the selection instead.
  const Integer index = i < 0 || i + copies_ >= Items()->Count() ? -1 : i + copies_;
  SetItemIndex(index);
  // Code that picks an item tells its listeners as a user's pick does.
  Change();
}

Integer TOvcBaseComboBox::AddItem(const std::string& text, TObject* object) {
  // Duplicates are looked for only after the copies, since every copy repeats the text of a
  // full-list item anyway.
  for (Integer i = copies_; i < Items()->Count(); ++i)
    if (Items()->Strings(i) == text) return -1;
  Items()->AddObject(text, object);
  // The list index does not depend on how many copies there are, so it stays valid after the
  // rebuild below.
  const Integer listIndex = Items()->Count() - 1 - copies_;
  RebuildMRUItems();
  UpdateItemHeight();
  return listIndex;
}

void TOvcBaseComboBox::ClearAllItems() {
  // The copies are deleted from the top before the recent list and the rest of the items are
  // cleared, which leaves copies_ at 0 and mru_ empty together.
  while (copies_ > 0 && Items()->Count() > 0) {
    Items()->Delete(0);
    --copies_;
  }
  copies_ = 0;
  mru_.MRUClear();
  Clear();
}

// Indexes outside Items() are ignored, so DoExit with no selection (-1) does nothing.
void TOvcBaseComboBox::AddToMRU(Integer itemIndex) {
  if (itemIndex < 0 || itemIndex >= Items()->Count()) return;
  const Integer before = mru_.Count();
  const std::string text = Items()->Strings(itemIndex);
  TObject* object = Items()->Objects(itemIndex);
  mru_.MRUShift(text, object);
  // A new copy is inserted only when MRUShift made the recent list longer. It goes in at row 0, so
  // the selection moves down one row to stay on the same item. Otherwise the copies are brought
  // back in line by the next RebuildMRUItems.
  if (mru_.Count() > before) {
    const Integer keep = ItemIndex();
    Items()->InsertObject(0, text, object);
    ++copies_;
    if (keep >= 0) SetItemIndex(keep + 1);
  }
}

void TOvcBaseComboBox::RebuildMRUItems() {
  // The text is captured before the rows change, so the same entry can be selected again
  // afterwards.
  const std::string remembered = Text();
  Items()->BeginUpdate();
  for (; copies_ > 0 && Items()->Count() > 0; --copies_) Items()->Delete(0);
  copies_ = 0;
  mru_.MRUSetMax(mruListCount_);
  // The copies are reinserted in recent-list order, each with the item's object, and copies_ is
  // then set to the recent list's count.
  for (Integer i = 0; i < mru_.Count(); ++i) Items()->InsertObject(i, mru_.Text(i), mru_.Object(i));
  copies_ = mru_.Count();
  Items()->EndUpdate();
  assert(copies_ == mru_.Count() && copies_ <= Items()->Count());
  Integer found = -1;
  // The text is searched for from the last copy onwards. If nothing matches and the field is
  // editable, the remembered text is put back so the user's typing is not lost.
  for (Integer i = std::max(0, copies_ - 1); i < Items()->Count(); ++i)
    if (Items()->Strings(i) == remembered) {
      found = i;
      break;
    }
  SetItemIndex(found);
  if (found < 0 && Editable()) SetText(remembered);
}

void TOvcBaseComboBox::SelectionChanged() {
  // When the recent list is on, a rebuild realigns the copies with mru_. Otherwise, if copies are
  // present and auto search is on, an exact-case text match is selected.
  if (mruListCount_ > 0) {
    RebuildMRUItems();
  } else if (autoSearch_ && copies_ > 0) {
    const Integer i = Items()->IndexOf(Text());
    if (i >= 0 && Items()->Strings(i) == Text()) SetItemIndex(i);
  }
  if (OnSelectionChange) OnSelectionChange(this);
}

// ---- drawing ----------------------------------------------------------------------------

void TOvcBaseComboBox::MeasureItem(Integer index, Integer& height) {
  // The last copy row is 3 px taller. That band is painted gray by DrawItemBackground and left out
  // of DrawItem's text area.
  height = ItemHeight();
  if (copies_ > 0 && index == copies_ - 1) height += 3;
  TCustomComboBox::MeasureItem(index, height);
}

void TOvcBaseComboBox::DrawItemBackground(const RECT& rect, TOwnerDrawState state, Integer index) {
  TCanvas* c = Canvas();
  TColor back = Color();
  // A selected row is highlighted first. A copy row in the open list (not the edit field) gets
  // mruListColor_. Any other row gets the control colour.
  if (state & odSelected) {
    back = clHighlight;
  } else if (index >= 0 && index < copies_ && !(state & odComboBoxEdit)) {
    back = mruListColor_;
  }
  FillRectColor(c, rect, back);
  c->Font()->SetColor((state & odSelected) ? clHighlightText : Font()->Color());
  // The gray band separating the copies from the full list appears only while the list is open.
  if (DroppedDown() && copies_ > 0 && index == copies_ - 1 && !(state & odComboBoxEdit))
    FillRectColor(c, RECT{rect.left, rect.bottom - 3, rect.right, rect.bottom}, clGrayText);
}

void TOvcBaseComboBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  // An OnDrawItem handler replaces all of the drawing below.
  if (OnDrawItem) {
    TCustomComboBox::DrawItem(index, rect, state);
    return;
  }
  DrawItemBackground(rect, state, index);
  if (index < 0 || index >= Items()->Count()) return;
  TCanvas* c = Canvas();
  RECT textArea = rect;
  if (!(state & odComboBoxEdit) && copies_ > 0 && index == copies_ - 1) textArea.bottom -= 3;
  c->Brush()->SetStyle(bsClear);
  const std::string& s = Items()->Strings(index);
  // The text is centred in the area above any band. An empty item is centred as if it held "W", so
  // its vertical position matches the other rows.
  c->TextOut(rect.left + 2, textArea.top + (textArea.Height() - c->TextHeight(s.empty() ? "W" : s)) / 2, s);
  c->Brush()->SetStyle(bsSolid);
}

bool TOvcBaseComboBox::IsHot() {
  // The control counts as hot while the mouse is over it, while it has focus, or while its list is
  // open.
  return mouseOver_ || (HandleAllocated() && Focused()) || DroppedDown();
}

void TOvcBaseComboBox::Paint() {
  // At design time the base always paints, even with hot tracking on. Borders are drawn last in
  // both cases.
  if (hotTrack_ && !ComponentState().Contains(csDesigning)) {
    PaintHotTrack();
  } else {
    TCustomComboBox::Paint();
  }
  if (borders_->AnyEnabled()) borders_->Draw(Canvas(), ClientRect());
}

void TOvcBaseComboBox::PaintHotTrack() {
  TCanvas* c = Canvas();
  const RECT r = ClientRect();
  // The button is 12 px wide, inset 3 px from the right, top and bottom. A 100x21 client area
  // gives {85, 3, 97, 18}.
  const RECT button{r.right - 15, r.top + 3, r.right - 3, r.bottom - 3};
  if (Editable()) {
    // The edit part (text, selection, caret) is the base's; its frame and
    // button are painted over below.
    TCustomComboBox::Paint();
    // Repaints the base's frame in the control colour: two rows at the top and bottom, two columns
    // on the left, and everything from 4 px left of the button to the right edge.
    FillRectColor(c, RECT{r.left, r.top, r.right, r.top + 2}, Color());
    FillRectColor(c, RECT{r.left, r.bottom - 2, r.right, r.bottom}, Color());
    FillRectColor(c, RECT{r.left, r.top, r.left + 2, r.bottom}, Color());
    FillRectColor(c, RECT{button.left - 4, r.top, r.right, r.bottom}, Color());
  } else {
    FillRectColor(c, r, Color());
  }
  const bool hot = IsHot();
  const bool pressed = DroppedDown();
  // When the control is hot, a shadow line on the left and top and a highlight line on the right
  // and bottom give a sunken frame. The frame appears only when hotTrackBorder_ is set, and the
  // raised or sunken button only when hot. A control that is not hot shows just the triangle on a
  // flat background.
  if (hot) {
    if (hotTrackBorder_) {
      Line(c, htColors_->Shadow, r.left + 1, r.bottom - 2, r.left + 1, r.top + 1);
      Line(c, htColors_->Shadow, r.left + 1, r.top + 1, r.right - 1, r.top + 1);
      Line(c, htColors_->Highlight, r.right - 2, r.top + 1, r.right - 2, r.bottom - 2);
      Line(c, htColors_->Highlight, r.left + 1, r.bottom - 2, r.right - 1, r.bottom - 2);
    }
    FillRectColor(c, button, clBtnFace);
    RECT edge = button;
    DrawEdge(c->Handle(), &edge, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
    Line(c, Color(), button.left - 1, button.top, button.left - 1, button.bottom);
  }
  // The down-pointing triangle near the middle of the button, one pixel
  // right and down while pressed.
  const Integer shift = hot && pressed ? 1 : 0;
  // With the button {85, 3, 97, 18}, cx is 91 and cy is 9, so the triangle is (88, 8), (94, 8),
  // (91, 11). Pressed, it moves to one pixel lower and to the right.
  const Integer cx = (button.left + button.right) / 2 + shift;
  const Integer cy = (button.top + button.bottom) / 2 - 1 + shift;
  c->Pen()->SetColor(clBlack);
  c->Pen()->SetWidth(1);
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(clBlack);
  c->Polygon({POINT{cx - 3, cy - 1}, POINT{cx + 3, cy - 1}, POINT{cx, cy + 2}});

  // In list-only style the closed field is drawn by DrawItem with odComboBoxEdit, so an override
  // such as a colour swatch appears there too. A focused, closed control gets the selected look.
  if (!Editable()) {
    const RECT text{r.left + 4, r.top + 3, button.left - 1, r.bottom - 3};
    TOwnerDrawState st = odComboBoxEdit;
    if (HandleAllocated() && Focused() && !DroppedDown()) st |= odSelected | odFocused;
    c->Font()->Assign(Font());
    if (ItemIndex() >= 0) {
      DrawItem(ItemIndex(), text, st);
    } else {
      FillRectColor(c, text, Color());
    }
  }
}

// ---- drop-down, keys and search --------------------------------------------------------

void TOvcBaseComboBox::DropDown() {
  // Remembers the selection on opening, so CloseUp can tell a new pick from simply reopening and
  // closing the list.
  droppedIndex_ = ItemIndex();
  TCustomComboBox::DropDown();
}

void TOvcBaseComboBox::CloseUp() {
  const Integer chosen = ItemIndex();
  // Only a pick that differs from the one at opening is recorded. AddToMRU may insert a row above
  // it, so the index is read again before the text is set.
  if (chosen >= 0 && chosen != droppedIndex_) {
    AddToMRU(chosen);
    const Integer now = ItemIndex();
    if (now >= 0) SetText(Items()->Strings(now));
    SetItemIndex(now);
    SelectionChanged();
  }
  droppedIndex_ = -1;
  TCustomComboBox::CloseUp();
  if (hotTrack_) Invalidate();
}

bool TOvcBaseComboBox::DoSearch(bool isEnter) {
  const std::string typed = AnsiUpperCase(Text());
  // The match is a case-insensitive prefix test in list order. Typed "re" selects "Red". Empty
  // text matches the first row that is scanned.
  for (Integer i = std::max(0, copies_ - 1); i < Items()->Count(); ++i) {
    const std::string& s = Items()->Strings(i);
    if (AnsiUpperCase(s).compare(0, typed.size(), typed) != 0) continue;
    SetItemIndex(i);
    if (isEnter) Click();
    SelectAll();
    SelectionChanged();
    return true;
  }
  return false;
}

void TOvcBaseComboBox::KeyDown(Word& key, TShiftState shift) {
  // Remembered so that the delayed search does not complete the text again right after a
  // Backspace.
  lastKeyWasBack_ = key == VK_BACK;
  if (!DroppedDown()) {
    // While the list is closed, Enter (which also clicks) or the search key searches at once, and
    // Escape selects row 0 and fires Change.
    if (key == VK_RETURN || key == OvcSearchKey) {
      DoSearch(key == VK_RETURN);
    } else if (key == VK_ESCAPE) {
      if (Items()->Count() > 0) {
        SetItemIndex(0);
        Change();
      }
    }
  }
  // Each ordinary key replaces the pending trigger, so the search runs keyDelay_ ms after the last
  // key. DefaultController is used here and may create the controller.
  if (autoSearch_ && !IsControlKey(key) && key != OvcSearchKey) {
    RemoveSearchTrigger();
    searchTrigger_ = DefaultController()->TimerPool()->AddOneTimeTrigger(
        [this](TObject*, Integer, Integer, Integer) { SearchTimerFired(); }, keyDelay_);
  }
  TCustomComboBox::KeyDown(key, shift);
}

void TOvcBaseComboBox::SearchTimerFired() {
  // The pool removes the one-time trigger itself after this call.
  searchTrigger_ = -1;
  // Skipped after a Backspace and in list-only style, where there is no edit text to complete.
  if (lastKeyWasBack_ || !Editable()) return;
  const Integer start = SelStart();
  if (DoSearch(false)) {
    // Keeps what was typed and selects only the completed tail. Typing "Re" (SelStart 2) that
    // matches "Red" selects the single character "d".
    SetSelStart(start);
    SetSelLength(static_cast<Integer>(Text().size()) - start);
  }
}

void TOvcBaseComboBox::DoExit() {
  // Leaving the control records the current item in the recent list; -1 is ignored by AddToMRU.
  AddToMRU(ItemIndex());
  TCustomComboBox::DoExit();
  if (hotTrack_) Invalidate();
}

void TOvcBaseComboBox::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  // The comparison is made before the base call, because afterwards Left(), Top() and the size
  // already hold the new values.
  const bool changed = left != Left() || top != Top() || width != Width() || height != Height();
  TCustomComboBox::SetBounds(left, top, width, height);
  if (changed) labelInfo_.BoundsChanged();
}

void TOvcBaseComboBox::WndProc(TMessage& m) {
  // The label info and the focus hooks can consume a message before the combo box sees it.
  if (labelInfo_.HandleMessage(m)) return;
  if (RunAfterFocus(m, this, AfterEnter, AfterExit)) return;
  switch (m.Msg) {
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
      TCustomComboBox::WndProc(m);
      // The hover flag follows the base's handling of the enter and leave messages.
      mouseOver_ = m.Msg == CM_MOUSEENTER;
      if (hotTrack_) Invalidate();
      return;
    case WM_MOUSEWHEEL:
      if (OnMouseWheel) {
        // The wheel delta is the signed high word of WParam, so 0xFF880000 gives -120.
        const auto delta = static_cast<int16_t>((m.WParam >> 16) & 0xFFFF);
        OnMouseWheel(this, KeyboardStateToShiftState(), delta, 0, 0);
      }
      break;
    default:
      break;
  }
  TCustomComboBox::WndProc(m);
  // After the base has handled a message, the focus hooks, the hot-track repaint on focus changes
  // and the label info all see it.
  PostAfterFocus(this, m);
  if ((m.Msg == WM_SETFOCUS || m.Msg == WM_KILLFOCUS) && hotTrack_) Invalidate();
  labelInfo_.AfterMessage(m);
}
