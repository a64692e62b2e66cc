// The base of the controls' dialog components: a non-visual component that
// shows a modal form built at run time with the caption, font, icon, border
// and placement it holds.
#pragma once

#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "platform/gui/forms.h"

enum TOvcDialogPosition { mpCenter, mpCenterTop, mpCustom };

class TOvcDialogPlacement : public TPersistent {
 public:
  TOvcDialogPosition Position = mpCenter;
  // Used with mpCustom only.
  Integer Top = 10;
  Integer Left = 10;
  Integer Height = 250;
  Integer Width = 400;
  void Assign(TPersistent* source) override;
};

enum TOvcDialogOption : Byte { doShowHelp, doSizeable };
using TOvcDialogOptions = Byte;  // bits 1 << TOvcDialogOption
constexpr TOvcDialogOptions DlgOption(TOvcDialogOption o) { return static_cast<Byte>(1u << o); }

class TOvcBaseDialog : public TOvcComponent {
 public:
  explicit TOvcBaseDialog(TComponent* owner);
  ~TOvcBaseDialog() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& value) { caption_ = value; }
  TFont* Font() { return font_.get(); }
  // Copies.
  void SetFont(TFont* value) { font_->Assign(value); }
  TIcon* Icon() { return icon_.get(); }
  void SetIcon(TIcon* value) { icon_->Assign(value); }
  TOvcDialogOptions Options() const { return options_; }
  void SetOptions(TOvcDialogOptions value) { options_ = value; }
  TOvcDialogPlacement* Placement() { return placement_.get(); }

  // Shows the dialog modally; true when the user accepted.
  virtual bool Execute() = 0;

  TNotifyEvent OnHelpClick;

  // Gives `form` the caption, font, border, stay-on-top state and bounds
  // this component holds.
  void DoFormPlacement(TForm* form);

 private:
  std::string caption_;
  std::unique_ptr<TFont> font_;
  std::unique_ptr<TIcon> icon_;
  TOvcDialogOptions options_ = DlgOption(doSizeable);
  std::unique_ptr<TOvcDialogPlacement> placement_;
};
