// The page editor: the memo of one date's page and the toolbar with its
// font, size, styles and colours. It lives in the main window's form
// container while the journal is open, and moves the page between its
// controls and a page record plus the page's text bytes.
#pragma once

#include <functional>
#include <string>

#include "app/jrpagerecord.h"
#include "controls/ovcbase.h"
#include "controls/ovcclrcb.h"
#include "controls/ovccmbx.h"
#include "controls/ovcftcbx.h"
#include "platform/gui/buttons.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TRtMemo;

// A style button of the toolbar (bold, italic, underline) that takes the
// focus from the keyboard: Space or Return puts it down or up. A click with
// the mouse leaves the focus where it was, in the page.
class TStyleButton : public TButton {
 public:
  explicit TStyleButton(TComponent* owner) : TButton(owner) {}
  bool Down() const { return down_; }
  // Puts it down or up without a click.
  void SetDown(bool value);
  // Puts it down or up, then runs OnClick.
  void Click() override;

 protected:
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;

 private:
  bool down_ = false;
  // The control that had the focus when the mouse went down on the button.
  TWinControl* focusBefore_ = nullptr;
};

class TfmEditor : public TForm {
 public:
  explicit TfmEditor(TComponent* owner);

  // The day number of the page shown.
  int32_t PageDate = 0;

  // Applies `page` to the toolbar and loads `text` (the memo's own format;
  // empty for a new page) into the memo.
  void ShowPage(const jr::TPageRecord& page, const std::string& text);
  // The toolbar's state and the capture time into `page`, the memo's text
  // into the returned bytes.
  std::string CapturePage(jr::TPageRecord& page);
  // The current formatting as a page record (for a carried-over new page).
  jr::TPageRecord CurrentFormatting();
  void ApplyFontStyle();
  void ShowPageDate();
  // The keys between the page and its toolbar, as the main window hears
  // them before any control: F6 or Ctrl+Tab from the page to the toolbar's
  // first control, Shift+F6 or Ctrl+Shift+Tab to its last; any of them from
  // the toolbar back to the page. True when the key was taken.
  bool ToolbarKey(Word key, TShiftState shift);

  TPanel* Panel1;
  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TLabel* Label4;
  TLabel* lblDate;
  TStyleButton* SpeedButton1;  // bold
  TStyleButton* SpeedButton2;  // italic
  TStyleButton* SpeedButton3;  // underline
  TOvcComboBox* cbSize;
  TOvcFontComboBox* cbFont;
  TOvcColorComboBox* oColorEditor;
  TOvcColorComboBox* oColorText;
  TRtMemo* RtMemo;
  TCustomControl* Memo() const { return memo_; }
  TOvcController* OvcController1;

  // The message box, replaceable by tests.
  std::function<void(const std::string&)> Say;

 private:
  int ArialIndex();
  // Makes the size box's text (typed, not picked) the page's size when it
  // is a size of the list, else puts the box back to the page's size.
  void SettleTypedSize();
  // The same for the font box: a family it offers (case ignored) becomes
  // the page's font; any other name is said and the box goes back to the
  // page's font.
  void SettleTypedFont();
  TCustomControl* memo_;
};
