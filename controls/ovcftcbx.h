// The font picker: the installed font families, each with a marker for a
// scalable ("TrueType") or a bitmap ("device") family, optionally drawn in
// its own face, with a control whose font follows the choice.
//
// Families come from fontconfig through TOvcFontSource and are kept in a
// cache shared by every picker until the platform announces a change of
// installed fonts (GUI thread only). Printing here goes through the same
// fonts as the screen, so there is no separate printer list to merge, and
// previews are drawn as if a printer were installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controls/ovccmbx.h"

enum TFontCategories { fcAll, fcTrueType, fcDevice };
// Scoped: the class library's font pitch already names fpFixed and
// fpVariable.
enum class TFontPitches { fpAll, fpFixed, fpVariable };

// Message the picker posts to itself after Up and Down so that the preview
// follows the selection those keys made.
inline constexpr UINT OM_FONTUPDATEPREVIEW = 0x7F00;

struct TOvcFontFamily {
  std::string Name;  // Windows-1252
  bool TrueType = false;
  bool FixedPitch = false;
  bool VariablePitch = false;
};

class TOvcFontSource {
 public:
  virtual ~TOvcFontSource() = default;
  // Every installed family once.
  virtual std::vector<TOvcFontFamily> Families() = 0;
};

// The fontconfig source.
std::unique_ptr<TOvcFontSource> MakeFontconfigSource();
// Replaces the source (tests); nullptr restores fontconfig. Drops the cache.
void SetOvcFontSource(std::unique_ptr<TOvcFontSource> source);
// The cached families (asking the source on first use).
const std::vector<TOvcFontFamily>& OvcFontFamilies();
// Drops the cache; the next use asks the source again.
void InvalidateOvcFontCache();

class TOvcFontComboBox : public TOvcBaseComboBox {
 public:
  explicit TOvcFontComboBox(TComponent* owner);
  ~TOvcFontComboBox() override;

  TFontCategories FontCategories() const { return categories_; }
  void SetFontCategories(TFontCategories value) { categories_ = value; }
  TFontPitches FontPitchStyles() const { return pitches_; }
  void SetFontPitchStyles(TFontPitches value) { pitches_ = value; }
  bool PreviewFont() const { return previewFont_; }
  void SetPreviewFont(bool value);
  TControl* PreviewControl() const { return previewControl_; }
  // Not itself.
  void SetPreviewControl(TControl* value);
  // The selected family; empty when none.
  std::string FontName() const;
  // Lists the families the categories and pitches allow, sorted; selects the
  // previous choice again by name (the change event runs when it is gone).
  void FillFontList();
  // Whether `name` is a bitmap (device) family.
  static bool IsDeviceFont(const std::string& name);
  TBitmap* TrueTypeMarker() { return trueType_.get(); }
  TBitmap* DeviceMarker() { return device_.get(); }

  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;
  void WndProc(TMessage& message) override;
  void DrawItem(Integer index, RECT rect, TOwnerDrawState state) override;

 protected:
  // A picker made in code (never loaded) fills itself with its window.
  void CreateWnd() override;
  void SelectionChanged() override;
  void KeyDown(Word& key, TShiftState shift) override;

 private:
  void UpdatePreviewControl();
  bool filled_ = false;

  TFontCategories categories_ = fcAll;
  TFontPitches pitches_ = TFontPitches::fpAll;
  bool previewFont_ = false;
  TControl* previewControl_ = nullptr;
  std::unique_ptr<TBitmap> trueType_;
  std::unique_ptr<TBitmap> device_;
};
