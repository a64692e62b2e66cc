/*
 * Shows a fixed table of named colours in a drop-down list and draws each item as its name
 * followed by a filled swatch. Item texts come from GetLibraryString of the table's ids. An item's
 * colour is found again by looking its text up in the same table, so reading, selecting and
 * drawing all go through ColorOfName. The swatch's left edge is kept in swatchOffset_, counted
 * back from the client width. It is recomputed when the bounds, the font or the name display
 * change, and DrawItem reads it for each item.
 */
#include "controls/ovcclrcb.h"

#include <algorithm>
#include <array>

#include "controls/ovcstrres.h"

namespace {

// Pairs a library string id, whose text becomes the item shown, with the colour that item stands
// for.
struct NamedColor {
  Word id;
  TColor color;
};

// The picker's order: the sixteen basic colours (white moved after the
// grays) and the four extra ones.
constexpr std::array<NamedColor, 22> kColors{{
    {30500, 0x000000}, {30501, 0x000080}, {30502, 0x008000}, {30503, 0x008080},
    {30504, 0x800000}, {30505, 0x800080}, {30506, 0x808000}, {30507, 0x808080},
    {30508, 0xC0C0C0}, {30509, 0x0000FF}, {30510, 0x00FF00}, {30511, 0x00FFFF},
    {30512, 0xFF0000}, {30513, 0xFF00FF}, {30514, 0xFFFF00}, {30516, 0xC0C0C0},
    {30517, 0xA4A0A0}, {30518, 0x808080}, {30515, 0xFFFFFF}, {30519, 0xC0DCC0},
    {30520, 0xF0CAA6}, {30521, 0xF0FBFF},
}};

}  // namespace

// Searches the table in order, loading each name and comparing it exactly, so the earliest entry
// with that text decides the colour.
TColor ColorOfName(const std::string& name) {
  for (const NamedColor& c : kColors)
    if (GetLibraryString(c.id) == name) return c.color;
  return 0;
}

// A list-only style with zero recent copies keeps Items() equal to the table's names in table
// order. The swatch offset is measured only after the names are in place.
TOvcCustomColorComboBox::TOvcCustomColorComboBox(TComponent* owner) : TOvcBaseComboBox(owner) {
  SetOvcStyle(ocsDropDownList);
  SetMRUListCount(0);
  FillColorList();
  CalcSwatchOffset();
}

void TOvcCustomColorComboBox::FillColorList() {
  // Clearing first lets a refill, as CreateWnd does, replace the names instead of appending a
  // second set.
  ClearAllItems();
  Items()->BeginUpdate();
  for (const NamedColor& c : kColors) Items()->Add(GetLibraryString(c.id));
  Items()->EndUpdate();
  // FillColorList always ends with the first colour selected, which is why CreateWnd saves the
  // index before calling it.
  SetItemIndex(0);
}

void TOvcCustomColorComboBox::CreateWnd() {
  TOvcBaseComboBox::CreateWnd();
  // A colour chosen before the window existed (a form's set-up) survives
  // the refill.
  const Integer keep = ItemIndex();
  FillColorList();
  if (keep >= 0) SetItemIndex(keep);
}

TColor TOvcCustomColorComboBox::SelectedColor() const {
  // The colour is recovered from the selected item's text. Items() is not const, hence the cast.
  return ItemIndex() < 0 ? 0 : ColorOfName(const_cast<TOvcCustomColorComboBox*>(this)->Items()->Strings(ItemIndex()));
}

void TOvcCustomColorComboBox::SetSelectedColor(TColor value) {
  // Scans the item texts in list order. When no item maps to the value, the selection stays as it
  // was and Change is not called.
  for (Integer i = 0; i < Items()->Count(); ++i) {
    if (ColorOfName(Items()->Strings(i)) != value) continue;
    SetItemIndex(i);
    Change();
    return;
  }
}

void TOvcCustomColorComboBox::SetShowColorNames(bool value) {
  // Setting the current value again neither remeasures nor repaints.
  if (value == showColorNames_) return;
  showColorNames_ = value;
  CalcSwatchOffset();
  Invalidate();
}

void TOvcCustomColorComboBox::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  TOvcBaseComboBox::SetBounds(left, top, width, height);
  CalcSwatchOffset();
}

void TOvcCustomColorComboBox::FontChanged() {
  TOvcBaseComboBox::FontChanged();
  CalcSwatchOffset();
}

void TOvcCustomColorComboBox::CalcSwatchOffset() {
  const Integer cw = ClientWidth();
  // Without names the swatch's left edge is rect.left + cw - (cw - 1) = rect.left + 1, so it fills
  // the whole item.
  if (!showColorNames_) {
    swatchOffset_ = cw - 1;
    return;
  }
  TBitmap measure;
  measure.SetSize(1, 1);
  measure.Canvas()->SetFont(Font());
  Integer widest = 0;
  for (const NamedColor& c : kColors)
    widest = std::max(widest, measure.Canvas()->TextWidth(GetLibraryString(c.id) + "X"));
  // The extra "X" leaves about one character of gap after the widest name. For example, cw 120 and
  // widest 70 give an offset of 50, so the swatch starts 70 px from the left. A widest of 110
  // would give 10, which is raised to 25.
  swatchOffset_ = std::max(25, cw - widest);
}

void TOvcCustomColorComboBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  TCanvas* c = Canvas();
  const std::string name =
      index < 0 || index >= Items()->Count() ? GetLibraryString(kColors[0].id) : Items()->Strings(index);
  const TColor textColor = Font()->Color();
  // When names are hidden, no background is filled here; the swatch rectangle covers the item from
  // left + 1 to the right edge.
  if (showColorNames_) {
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(Color());
    c->FillRect(rect);
    // A highlighted outline marks the item under the keyboard or mouse.
    c->Brush()->SetColor((state & odSelected) && !(state & odComboBoxEdit) ? clHighlight : Color());
    c->FrameRect(rect);
    c->Brush()->SetStyle(bsClear);
    c->Font()->SetColor(textColor);
    c->TextOut(rect.left + 1, rect.top + (rect.Height() - c->TextHeight(name)) / 2, name);
  }
  const RECT swatch{rect.left + ClientWidth() - swatchOffset_, rect.top + 1, rect.right, rect.bottom - 1};
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(ColorOfName(name));
  c->Pen()->SetColor(textColor);
  c->Pen()->SetWidth(1);
  c->Pen()->SetStyle(psSolid);
  c->Rectangle(swatch);
}
