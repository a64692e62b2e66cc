// What a form container shows behind its forms: a plain colour, the parent's
// own image seen through, a picture in one of four modes, the painting of a
// background form, and a translucent coloured glass over all of it. Each
// layer may be inherited from the nearest enclosing control that has
// background options, so nested containers share one picture or glass.
// GUI thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gui/forms.h"
#include "transitions/teblend.h"

enum TFCPictureMode { fcpmCenter, fcpmCenterStretch, fcpmStretch, fcpmTile };
using TFCTranslucency = Byte;  // 255: no glass, 0: solid glass

// Makes a form of one class (the class reference of the form-hosting code).
using TFormClass = std::function<TForm*(TComponent* owner)>;
template <class T>
TFormClass FormClassOf() {
  return [](TComponent* owner) -> TForm* { return new T(owner); };
}

// The control message a control without a BackgroundOptions property answers
// with its options (a TFCBackgroundOptions*), 0 when it has none.
constexpr UINT CM_FCBACKGROUNDOPTIONS = 45588;

class TFCBackgroundOptions;
// A control that has background options (the form container).
class TFCBackgroundHost {
 public:
  virtual ~TFCBackgroundHost() = default;
  virtual TFCBackgroundOptions* BackgroundOptions() = 0;
};

// Glass tables: each channel value v becomes the entry at v.
// True colour: ((t + 1)(v + 1) + (c + 1)(255 - t)) div 256 - 1.
std::array<Byte, 256> TEGlassTable(Byte channel, TFCTranslucency t);
// 5-bit channels: weight e = t div 8 + 1 of 32; the 6-bit green of 5-6-5:
// t div 4 + 1 of 64. Entry j = ((c + 1)(max + 1 - e) + e (j + 1)) div (max + 1) - 1.
std::vector<Byte> TEGlassTableHigh(Byte channel, TFCTranslucency t, bool sixBits);
// Palette screens: the glass colour through the dither pattern with
// 64 - round(t * 63 / 255) entries set.
TTEPattern TEGlassPattern(TFCTranslucency t);

class TFCBackgroundOptions : public TPersistent {
 public:
  // `owner` is the control painted on (nullptr: a free-standing set of
  // options, as passed to ShowForm).
  explicit TFCBackgroundOptions(TWinControl* owner = nullptr);
  ~TFCBackgroundOptions() override;
  TFCBackgroundOptions(const TFCBackgroundOptions&) = delete;
  TFCBackgroundOptions& operator=(const TFCBackgroundOptions&) = delete;
  void Assign(TPersistent* source) override;

  // Effective values (inherited where the Parent flags say so).
  bool Opaque() const;
  void SetOpaque(bool v);
  bool ParentOpaque() const { return parentOpaque_; }
  void SetParentOpaque(bool v);
  bool BkgrndFormVisible() const { return bkgrndFormVisible_; }
  void SetBkgrndFormVisible(bool v);
  bool ParentBkgrndForm() const { return parentBkgrndForm_; }
  void SetParentBkgrndForm(bool v);
  bool ParentPicture() const { return parentPicture_; }
  void SetParentPicture(bool v);
  TPicture* Picture() const;
  void SetPicture(TPicture* v);
  TFCPictureMode PictureMode() const;
  void SetPictureMode(TFCPictureMode v);
  TColor PictureTranspColor() const;
  void SetPictureTranspColor(TColor v);
  bool PictureVisible() const { return pictureVisible_; }
  void SetPictureVisible(bool v);
  TColor GlassColor() const;
  void SetGlassColor(TColor v);
  TFCTranslucency GlassTranslucency() const;
  void SetGlassTranslucency(TFCTranslucency v);
  bool GlassVisible() const { return glassVisible_; }
  void SetGlassVisible(bool v);
  bool ParentGlass() const { return parentGlass_; }
  void SetParentGlass(bool v);
  // The background form: a form of the class, owned by the owner control,
  // never shown on the screen (it is only painted). An empty class frees it.
  void SetBkgrndForm(const TFormClass& formClass);
  TForm* BkgrndForm() const;

  TWinControl* Owner() const { return owner_; }
  TFCBackgroundOptions* ParentOptions() const { return parent_; }
  // Links to the options of the nearest enclosing control that has some, and
  // collects the options of the owner's child controls as children.
  void Link(TWinControl* owner);
  // True when anything but the owner's colour is painted (computes the
  // opaque, glass, picture and background-form flags).
  bool NeedsCustomPainting();
  // Paints the background of `rect` (client coordinates; empty: the client
  // area) into `dc`.
  void Paint(HDC dc, RECT rect);
  // Repaints the owner, and the children that inherit the changed layer.
  void Refresh();

  // The options whose picture / form / glass this one shows.
  const TFCBackgroundOptions* PictureSource() const;
  const TFCBackgroundOptions* FormSource() const;
  const TFCBackgroundOptions* GlassSource() const;

 private:
  enum class Layer { Opaque, Picture, Form, Glass };
  void Changed(Layer layer);
  void Unlink();
  void PictureChanged(TObject*);
  void DrawPicture(TCanvas* canvas, const RECT& rect, POINT at);
  void ApplyGlass(TBitmap& bmp, const RECT& rect);

  TWinControl* owner_;
  // The options this one inherits from, and those inheriting from it.
  // Invariant: x in parent_->children_ exactly when x->parent_ == parent_.
  TFCBackgroundOptions* parent_ = nullptr;
  std::vector<TFCBackgroundOptions*> children_;

  bool opaque_ = true;
  bool parentOpaque_ = false;
  bool bkgrndFormVisible_ = true;
  bool parentBkgrndForm_ = false;
  bool parentPicture_ = false;
  std::unique_ptr<TPicture> picture_;
  TFCPictureMode pictureMode_ = fcpmTile;
  TColor pictureTranspColor_ = clNone;
  bool pictureVisible_ = true;
  TColor glassColor_ = clBlack;
  TFCTranslucency glassTranslucency_ = 255;
  bool glassVisible_ = true;
  bool parentGlass_ = false;
  TFormClass bkgrndFormClass_;
  TForm* bkgrndForm_ = nullptr;  // owned by owner_ (a component of it)

  // Computed by NeedsCustomPainting.
  bool isOpaque_ = true, glassActive_ = false, pictureActive_ = false, formActive_ = false;
};

// The options a control shows (its BackgroundOptions, or its answer to
// CM_FCBACKGROUNDOPTIONS), nullptr when it has none.
TFCBackgroundOptions* FindBackgroundOptions(TControl* control);
