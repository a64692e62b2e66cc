// The controls' framework: the controller that the controls of one form
// share (command processor, entry options, epoch, timer pool, deferred
// notices, error reporting) and the base classes the controls descend from
// (with the attached label of windowed controls).
//
// Deferred notices travel as messages posted to the controller's hidden
// window and carry the window handles of the controls they name, never
// object addresses: a notice for a control whose window is gone by the time
// it arrives is dropped.
//
// Everything here runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controls/ovccmd.h"
#include "controls/ovcmsgwnd.h"
#include "controls/ovctimer.h"
#include "platform/gui/stdctrls.h"

// Notices posted to the controller's window.
inline constexpr UINT CTL_REFOCUS = 32513;     // wParam: the control's window
inline constexpr UINT CTL_PRE_EDIT = 32518;    // wParam: other control's window, lParam: field's
inline constexpr UINT CTL_POST_EDIT = 32519;   // as CTL_PRE_EDIT
inline constexpr UINT CTL_DELAY_NOTIFY = 32522;  // wParam: code, lParam: the control's window
// Messages a control posts to itself.
inline constexpr UINT OM_AFTERENTER = 32520;
inline constexpr UINT OM_AFTEREXIT = 32521;
inline constexpr UINT OM_POSITIONLABEL = 32523;
inline constexpr UINT OM_RECORDLABELPOSITION = 32524;
inline constexpr UINT OM_ASSIGNLABEL = 32525;  // sent; lParam: the TOvcAttachedLabel

inline constexpr const char* OvcVersion = "v4.06";

enum TOvcBaseEFOption : Byte {
  efoAutoAdvanceChar, efoAutoAdvanceLeftRight, efoAutoAdvanceUpDown, efoAutoSelect,
  efoBeepOnError, efoInsertPushes,
};
using TOvcBaseEFOptions = Byte;  // bits 1 << TOvcBaseEFOption
constexpr TOvcBaseEFOptions EFOption(TOvcBaseEFOption o) { return static_cast<Byte>(1u << o); }

class TOvcController;

using TDelayNotifyEvent = std::function<void(TObject* Sender, Word NotifyCode)>;
using TErrorEvent = std::function<void(TObject* Sender, Word ErrorCode, const std::string& ErrorMsg)>;
using TGetEpochEvent = std::function<void(TObject* Sender, Integer& Epoch)>;
using TIsSpecialControlEvent = std::function<void(TObject* Sender, TWinControl* Control, bool& Special)>;
using TPostEditEvent = std::function<void(TObject* Sender, TWinControl* GainingControl)>;
using TPreEditEvent = std::function<void(TObject* Sender, TWinControl* LosingControl)>;
using TMouseWheelEvent =
    std::function<void(TObject* Sender, TShiftState Shift, Integer Delta, Integer XPos, Integer YPos)>;

// ---- base components ------------------------------------------------------------

class TOvcComponent : public TComponent {
 public:
  using TComponent::TComponent;
  std::string About() const { return OvcVersion; }
  void SetAbout(const std::string&) {}
};

class TOvcGraphicControl : public TGraphicControl {
 public:
  using TGraphicControl::TGraphicControl;
  std::string About() const { return OvcVersion; }
  void SetAbout(const std::string&) {}
};

// ---- controller ----------------------------------------------------------------------

class TOvcController : public TOvcComponent {
 public:
  explicit TOvcController(TComponent* owner);
  ~TOvcController() override;

  TOvcCommandProcessor* EntryCommands() { return entryCommands_.get(); }
  // Form files carry the command tables as "EntryCommands.TableList".
  void DefineProperties(TFiler& filer) override;
  TOvcBaseEFOptions EntryOptions() const { return entryOptions_; }
  void SetEntryOptions(TOvcBaseEFOptions value) { entryOptions_ = value; }
  // The stored epoch, as OnGetEpoch adjusts it.
  Integer Epoch();
  // Values outside 1600..3999 are ignored.
  void SetEpoch(Integer value);
  TOvcTimerPool* TimerPool() { return timerPool_.get(); }
  bool InsertMode() const { return insertMode_; }
  void SetInsertMode(bool value) { insertMode_ = value; }
  bool ErrorPending() const { return errorPending_; }
  void SetErrorPending(bool value) { errorPending_ = value; }
  // The text of the last error reported (user validation sets its own).
  const std::string& ErrorText() const { return errorText_; }
  void SetErrorText(const std::string& value) { errorText_ = value; }

  // OnError when assigned, else a modal error box with the message.
  void DoOnError(TObject* sender, Word errorCode, const std::string& msg);
  // Posts the pre-edit / post-edit notice for `field`; `other` is the control
  // losing / gaining the focus (nullptr when none).
  void PostPreEdit(TWinControl* field, TWinControl* other);
  void PostPostEdit(TWinControl* field, TWinControl* other);
  // Posts OnDelayNotify(control, code).
  void DelayNotify(TWinControl* control, Word code);
  // Posts a request to show `control` and give it the focus.
  void Refocus(TWinControl* control);
  // OnIsSpecialControl with the control of that window; false when unassigned.
  bool IsSpecialControl(HWND hwnd);
  // The hidden window the notices go to (made on first use).
  HWND MessageWindow() { return window_.Handle(); }

  TDelayNotifyEvent OnDelayNotify;
  TErrorEvent OnError;
  TGetEpochEvent OnGetEpoch;
  TIsSpecialControlEvent OnIsSpecialControl;
  TPostEditEvent OnPostEdit;
  TPreEditEvent OnPreEdit;
  TTriggerEvent OnTimerTrigger;

 private:
  bool HandleMessage(TMessage& m);

  std::unique_ptr<TOvcCommandProcessor> entryCommands_;
  TOvcBaseEFOptions entryOptions_;
  Integer epoch_;  // 1600..3999
  bool insertMode_ = true;
  bool errorPending_ = false;
  std::string errorText_;
  std::unique_ptr<TOvcTimerPool> timerPool_;
  TOvcMessageWindow window_;
};

// The application-wide controller for controls that found none on their
// form; made on first use.
TOvcController* DefaultController();
// Frees it (the program's shutdown and tests call this; the next use makes a
// new one).
void FreeDefaultController();

// ---- attached label --------------------------------------------------------------------

class TOvcAttachedLabel;

// A control's attached label and its place relative to the control: from
// the control's left edge to the label's left edge, and from the control's
// top edge to the label's bottom edge, so (0, 0) puts the label right above
// the control. The control owns one of these and passes it its messages.
class TOvcLabelInfo {
 public:
  explicit TOvcLabelInfo(TWinControl* control) : control_(control) {}
  ~TOvcLabelInfo();
  TOvcLabelInfo(const TOvcLabelInfo&) = delete;
  TOvcLabelInfo& operator=(const TOvcLabelInfo&) = delete;

  // True makes a label on the control's form (named after the control with
  // "Label"); false frees it.
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  Integer OffsetX() const { return offsetX_; }
  Integer OffsetY() const { return offsetY_; }
  // Stored only while Visible; moves the label.
  void SetOffsetX(Integer value);
  void SetOffsetY(Integer value);

  // The label; raises EOvcException "Label not attached" when none.
  TOvcAttachedLabel* Label();
  bool HasLabel() const { return label_ != nullptr; }
  TWinControl* Control() const { return control_; }

  // For the control: its messages (true when one was used up), the end of
  // its message handling, and its bounds changing.
  bool HandleMessage(TMessage& m);
  void AfterMessage(const TMessage& m);
  void BoundsChanged();

 private:
  friend class TOvcAttachedLabel;
  void Create();
  void Destroy();
  void Position();
  void Record();

  TWinControl* control_;
  TOvcAttachedLabel* label_ = nullptr;  // owned by the form; told when it goes
  bool visible_ = false;
  Integer offsetX_ = 0;
  Integer offsetY_ = 0;
};

// An auto-sized, opaque label with its parent's font that belongs to a
// control: it focuses the control, follows it and shows and hides with it.
class TOvcAttachedLabel : public TLabel {
 public:
  explicit TOvcAttachedLabel(TComponent* owner);
  ~TOvcAttachedLabel() override;
  TWinControl* Control() const { return info_ ? info_->Control() : nullptr; }
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
  void Loaded() override;

 private:
  friend class TOvcLabelInfo;
  void TellControl();
  TOvcLabelInfo* info_ = nullptr;
  bool moving_ = false;  // moved by its control: not a new place
};

// ---- windowed base controls -------------------------------------------------------------

// Every windowed control here tells its owner of entry and exit only once the
// focus change is over, by posting itself OM_AFTERENTER/OM_AFTEREXIT.
// PostAfterFocus posts the notice for a focus message; RunAfterFocus runs the
// event for a notice and is true when `m` was one.
void PostAfterFocus(TWinControl* control, const TMessage& m);
bool RunAfterFocus(const TMessage& m, TObject* sender, const TNotifyEvent& afterEnter,
                   const TNotifyEvent& afterExit);

class TOvcCustomControl : public TCustomControl {
 public:
  explicit TOvcCustomControl(TComponent* owner);
  ~TOvcCustomControl() override;

  std::string About() const { return OvcVersion; }
  void SetAbout(const std::string&) {}
  TOvcLabelInfo* LabelInfo() { return &labelInfo_; }
  // The attached label; raises EOvcException "Label not attached" when none.
  TOvcAttachedLabel* AttachedLabel() { return labelInfo_.Label(); }
  bool HasAttachedLabel() const { return labelInfo_.HasLabel(); }

  TNotifyEvent AfterEnter;
  TNotifyEvent AfterExit;
  TMouseWheelEvent OnMouseWheel;

  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
  void WndProc(TMessage& message) override;

 protected:
  virtual void DoMouseWheel(TShiftState shift, Integer delta, Integer x, Integer y);

 private:
  TOvcLabelInfo labelInfo_;
};

// A windowed base control that works with a controller: the one set, else
// the first controller its form owns now (so a controller added to the form
// later is taken, and one destroyed is forgotten), else the
// application-wide one.
class TOvcCustomControlEx : public TOvcCustomControl {
 public:
  explicit TOvcCustomControlEx(TComponent* owner);
  ~TOvcCustomControlEx() override;
  TOvcController* Controller();
  void SetController(TOvcController* controller);
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TOvcController* controller_ = nullptr;
};

// The first TOvcController owned by the form holding `control` (or by its
// owner); nullptr when none.
TOvcController* FindFormController(TControl* control);
