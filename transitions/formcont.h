// The form container: a child control that hosts ordinary borderless forms,
// one visible at a time. It creates the forms, places each by the form's own
// position setting, switches between them through a transition effect, keeps
// a bounded history of the forms that were left, merges the current form's
// menu into the host form's, and paints a background behind the forms.
//
// Ownership: every hosted form is a component of the container; the
// container's records (TFCFormData) are owned by its owner list and freed
// once neither the hosted list nor the history holds them.
// GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transitions/fcbackground.h"
#include "transitions/transeff.h"

// "FomContainer is locked", "Form '%s' unknown" and the design checks of a
// created form.
class EFormContainerError : public Exception {
 public:
  using Exception::Exception;
};

// A hosted form that keeps its state across being destroyed and made again
// implements this: the container asks it for a new state object, has the form
// write into it when it goes and read it back when it is made again.
class IFCExtraData {
 public:
  virtual ~IFCExtraData() = default;
  virtual std::unique_ptr<TObject> FCGetExtraDataClass() = 0;
  virtual void FCSetExtraData(TObject* data) = 0;
  virtual void FCGetExtraData(TObject* data) = 0;
};

// One hosted form.
struct TFCFormData {
  TFormClass FormClass;
  std::string FormClassName;
  TForm* Form = nullptr;  // none once the form is gone
  TNotifyEvent OnHide;    // the form's own handlers, run by the container
  TNotifyEvent OnShow;
  bool Shown = false;     // OnShow ran and OnHide not yet
  Byte Placement = 0;     // 0-5
  TPosition Position = poDesigned;
  TBorderIcons BorderIcons = 0;
  std::string Caption;
  std::unique_ptr<TObject> ExtraData;
};

using TFCFormChangeEvent =
    std::function<void(TObject* Sender, TForm* OldForm, TForm* NewForm, bool& CanChange)>;
using TFCFormEvent = std::function<void(TObject* Sender, TForm* Form)>;

class TFormContainer : public TScrollingWinControl, public TFCBackgroundHost {
 public:
  explicit TFormContainer(TComponent* owner);
  ~TFormContainer() override;

  TFCBackgroundOptions* BackgroundOptions() override { return background_.get(); }
  void SetBackgroundOptions(TFCBackgroundOptions* value) { background_->Assign(value); }
  TPicture* Picture() { return background_->Picture(); }
  void SetPicture(TPicture* value) { background_->SetPicture(value); }
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  bool FlickerFree() const { return flickerFree_; }
  void SetFlickerFree(bool v) { flickerFree_ = v; }
  Integer LRUFormCapacity() const { return lruCapacity_; }
  // A smaller capacity drops the oldest history entries.
  void SetLRUFormCapacity(Integer value);
  bool SaveLRUDestroyedForms() const { return saveLRUDestroyed_; }
  void SetSaveLRUDestroyedForms(bool v) { saveLRUDestroyed_ = v; }
  bool SafeFormDestroy() const { return safeFormDestroy_; }
  void SetSafeFormDestroy(bool v) { safeFormDestroy_ = v; }
  std::string Version() const { return "Version 3.3"; }
  void SetVersion(const std::string&) {}

  TFCFormChangeEvent OnFormChange;
  TFCFormEvent OnFormCreate;
  TFCFormEvent OnFormDestroy;

  // Makes a hidden form of the class inside the container. Raises
  // EFormContainerError while locked, or (after freeing the form) when the
  // form has a border, a style, a window state or is visible.
  TForm* CreateForm(const TFormClass& formClass);
  template <class T>
  T* CreateForm() {
    return static_cast<T*>(CreateForm(FormClassOf<T>()));
  }
  // Shows `form` (nullptr: none) through `transition` (none: a flicker-free
  // cut when FlickerFree). Raises "Form '%s' unknown" for a form not hosted
  // and "FomContainer is locked" during another switch; a refusing
  // OnFormChange stops it silently.
  void ShowForm(TForm* form, bool destroyPrevious = false, Byte placement = 0,
                TFCBackgroundOptions* options = nullptr, TTransitionEffect* transition = nullptr);
  void DestroyForm(TForm* form);
  void DestroyAllForms();

  TForm* CurrentForm() const { return current_; }
  Integer FormCount() const { return static_cast<Integer>(hosted_.size()); }
  // 1-based; nullptr out of range.
  TForm* Forms(Integer index) const;
  // 1-based; raises "Form '%s' unknown".
  Integer IndexOfForm(TForm* form) const;
  // The history, oldest first.
  const std::vector<TFCFormData*>& History() const { return history_; }
  bool Locked() const { return locked_; }
  TCanvas* Canvas() { return canvas_.get(); }

  void SetParent(TWinControl* parent) override;
  void SetName(const std::string& name) override;
  void Notification(TComponent* component, TOperation operation) override;
  void WndProc(TMessage& message) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  virtual void Paint();
  void PaintWindow(HDC dc) override;
  void AlignControls(TControl* control, RECT& rect) override;

 private:
  class TLock;
  TFCFormData* RecordOf(TForm* form) const;
  void Capture(TFCFormData& data, TForm* form);
  void SwitchTo(TForm* form, bool destroyPrevious);
  void HistoryUpkeep(TFCFormData* old, bool destroyed);
  void DropHistory(size_t index);
  void RemoveFromHistory(TFCFormData* data);
  void ReleaseRecord(TFCFormData* data);
  void SaveExtraData(TFCFormData& data, TForm* form);
  void HideNotification(TFCFormData& data);
  void ShowNotification(TFCFormData& data);
  void PlaceCurrent();
  Byte EffectivePlacement(const TFCFormData& data) const;
  void FreeForm(TForm* form);
  void MoveFocus(TWinControl* activeBefore);
  void HookHostForm();
  TForm* HostForm();
  // Shows no form here and in every container nested in this one.
  void ShowNoFormNested();
  // Asserts the invariants of the lists (debug builds).
  void CheckLists() const;

  std::unique_ptr<TFCBackgroundOptions> background_;
  TFormBorderStyle borderStyle_ = bsNone;
  bool flickerFree_ = true;
  Integer lruCapacity_ = 20;
  bool saveLRUDestroyed_ = false;
  bool safeFormDestroy_ = true;
  std::unique_ptr<TControlCanvas> canvas_;
  TForm* current_ = nullptr;
  // Every record the container made. Invariant: each entry is in hosted_ or
  // history_ (or both); ReleaseRecord frees one that is in neither.
  std::vector<std::unique_ptr<TFCFormData>> owned_;
  std::vector<TFCFormData*> hosted_;   // the forms that exist, in creation order
  std::vector<TFCFormData*> history_;  // forms left, oldest first, at most lruCapacity_
  bool locked_ = false;
  Integer historyPos_ = 0;
  Integer restorePos_ = 0;
  bool destroyingSelf_ = false;
};
