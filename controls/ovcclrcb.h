// The colour picker: a drop-down list of 22 named colours, each with a
// swatch.
#pragma once

#include <string>

#include "controls/ovccmbx.h"

// The colour a name of the picker stands for (exact, case-sensitive); 0 for
// any other text.
TColor ColorOfName(const std::string& name);

class TOvcCustomColorComboBox : public TOvcBaseComboBox {
 public:
  explicit TOvcCustomColorComboBox(TComponent* owner);

  bool ShowColorNames() const { return showColorNames_; }
  void SetShowColorNames(bool value);
  // The selected item's colour; 0 when nothing is selected.
  TColor SelectedColor() const;
  // Selects the first item of that colour and fires the change event; a
  // colour no item has changes nothing.
  void SetSelectedColor(TColor value);
  // Where the swatch starts, measured from the right edge.
  Integer SwatchOffset() const { return swatchOffset_; }

  void DrawItem(Integer index, RECT rect, TOwnerDrawState state) override;
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;

 protected:
  void CreateWnd() override;
  void FontChanged() override;

 private:
  void FillColorList();
  void CalcSwatchOffset();
  bool showColorNames_ = true;
  Integer swatchOffset_ = 25;
};

class TOvcColorComboBox : public TOvcCustomColorComboBox {
 public:
  using TOvcCustomColorComboBox::TOvcCustomColorComboBox;
};
