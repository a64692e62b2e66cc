// The transition engine: an effect freezes a window area under a borderless
// render window, takes the old image before the caller changes the area and
// the new image after it, and draws the frames from old to new into the render
// window. Effect classes register in a global registry by name.
//
// Life of one run (the form container does exactly this):
//   Prepare(control, rect)   before the change; false: nothing was prepared
//   PreparePass2()           between the two switches of a two-pass run
//   Execute()                after the change; draws the frames
//   Unprepare()              always last
// One effect may be prepared at a time in the process (the busy flag); all of
// this runs on the GUI thread. While frames run, the window system keeps
// painting, showing exposes and firing timers, and input stays queued for
// afterwards (only a click on the render window or Escape is taken, when they
// abort the run).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls.h"
#include "platform/gui/graphics.h"

enum TTEEffectDirection {
  tedNone, tedRight, tedLeft, tedDown, tedUp, tedDownRight, tedDownLeft, tedUpRight, tedUpLeft,
  tedIn, tedOut
};
inline RECT TEOffset(const RECT& r, Integer dx, Integer dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// A set of directions, one bit per TTEEffectDirection.
using TTEEffectDirections = uint32_t;
constexpr TTEEffectDirections TEDirBit(TTEEffectDirection d) { return 1u << d; }

enum TTEPassSettingType { teOnePass, teTwoPasses, tePaletteDependent };

class TTEPass2OptionsType : public TPersistent {
 public:
  void Assign(TPersistent* source) override;
  // Each pass gets half of Milliseconds.
  bool DistributedTime = false;
  // The first pass runs in the reversed direction.
  bool Reversed = false;
  // The intermediate image is SolidColor rather than the emptied area.
  bool UseSolidColor = true;
  TColor SolidColor = clNone;
};

// A stopwatch in floating-point milliseconds on the installed clock (with
// sub-millisecond resolution when the clock is the real one).
class TTEChrono : public TObject {
 public:
  double Milliseconds() const;
  // Start or resume; nothing while running.
  void Start();
  // Nothing unless running.
  void Pause();
  void Reset();
  bool Running() const { return !stopped_ && !paused_; }

 private:
  bool stopped_ = true;
  double accumulated_ = 0;
  Integer startCount_ = 0;
  bool paused_ = false;
  Integer stopCount_ = 0;
  double startedAt_ = 0;
};
// The chrono's clock: milliseconds (fractional on the real clock).
double TENowMs();
// Lets the window system run for `ms` milliseconds: exposes, pending paints
// and timers are handled, input stays queued. Sleeps in between; never
// busy-waits.
void TEWaitFrame(double ms);

// The random numbers of the effects: a 32-bit linear congruential generator,
// so that a fixed seed gives the same noise on every run and platform.
class TTERandom {
 public:
  explicit TTERandom(uint32_t seed = 0) : seed_(seed) {}
  void Seed(uint32_t seed) { seed_ = seed; }
  // A number in 0 .. range - 1 (0 for a range of 0 or less).
  Integer Next(Integer range) {
    seed_ = seed_ * 134775813u + 1u;
    if (range <= 0) return 0;
    return static_cast<Integer>((static_cast<uint64_t>(seed_) * static_cast<uint32_t>(range)) >> 32);
  }

 private:
  uint32_t seed_;
};

// Rectangles changed by the current frame. Invariant: bounds contains every
// rectangle of the list.
class TFCDirtyRects : public TObject {
 public:
  void AddRect(const RECT& r);
  void Clear() { rects_.clear(); }
  Integer Count() const { return static_cast<Integer>(rects_.size()); }
  const RECT& Rect(Integer i) const { return rects_.at(static_cast<size_t>(i)); }
  RECT Bounds;
  bool AutoClear = true;

 private:
  std::vector<RECT> rects_;
};

class TTERenderWindow;

// What one pass draws from and into. Its drawing canvas is the work
// bitmap's when there is one, otherwise the render window's.
class TTETransitionData : public TObject {
 public:
  TBitmap* Bitmap = nullptr;   // work bitmap, or none: frames go to the render window
  TBitmap* SrcBmp = nullptr;   // the image the pass starts from
  TBitmap* DstBmp = nullptr;   // the image the pass ends at
  TTERenderWindow* Render = nullptr;
  Integer Width = 0;
  Integer Height = 0;
  TPixelFormat PixelFormat = pf32bit;
  bool Fast = true;  // the screen has more than 8 bits per pixel
  TCanvas* Canvas();
  // Shows what was drawn on the render window's canvas (frames drawn without
  // a work bitmap); a no-op otherwise.
  void Present();
};

// The borderless window the frames are drawn into. It keeps the image it
// shows: our window system paints a parent over its children and then has
// the children paint again, so the render window repaints from that image
// whenever the windows under it change. Invariant: once placed, the image
// has the window's size.
class TTERenderWindow : public TCustomControl {
 public:
  explicit TTERenderWindow(TComponent* owner);
  ~TTERenderWindow() override;
  // Makes the window as a child of `parent` (0: a popup owned by the
  // application's main window) at `bounds` (parent client coordinates, or
  // screen coordinates for a popup), just above `above` in the z-order
  // (0: on top), showing `frozen` (what the screen showed there), and shows
  // it without activation.
  void Place(HWND parent, const RECT& bounds, HWND above, std::unique_ptr<TBitmap> frozen);
  // Copies `rect` of the bitmap to the same place in the window. A bitmap
  // copied whole is shown from where it is, without a copy: it must then
  // live until ForgetSource or the next CopyFrom.
  void CopyFrom(TBitmap* bitmap, const RECT& rect);
  // Stops showing from a bitmap the window does not own (it keeps the image
  // of its own it had).
  void ForgetSource() { source_ = image_.get(); }
  // A canvas on the window's image; ShowImage puts what was drawn on screen.
  TCanvas* DrawCanvas();
  void ShowImage(const RECT* rect = nullptr);
  void WndProc(TMessage& message) override;

 protected:
  void CreateParams(TCreateParams& params) override;
  void Paint() override;

 private:
  // Takes the image over from the bitmap shown without a copy.
  void OwnImage();

  HWND host_ = 0;
  std::unique_ptr<TBitmap> image_;
  // What the window shows: image_, or a bitmap shown whole (not owned).
  TBitmap* source_ = nullptr;
};

class TTransitionEffect;
using TTEAbortQueryEvent =
    std::function<void(TObject* Sender, TTransitionEffect* Transition, bool& Abort)>;

class TTransitionEffect : public TComponent {
 public:
  explicit TTransitionEffect(TComponent* owner);
  ~TTransitionEffect() override;

  void Assign(TPersistent* source) override;
  void Notification(TComponent* component, TOperation operation) override;

  // Returns true when the effect is ready (the old image taken, the render
  // window up). False when it cannot run, another effect is prepared, or no
  // visible window holds the control. `rect` is in the control's client
  // coordinates. On an exception the effect is unprepared and it goes on.
  bool Prepare(TControl* control, RECT rect);
  void PreparePass2();
  // Fires OnBeforeTransition, draws the frames, fires OnAfterTransition
  // (always); ends unprepared.
  void Execute();
  void Unprepare();
  // Polls the abort sources (throttled: at most every 300 ms).
  void CheckAbort(bool throttled);

  bool Prepared() const { return prepared_; }
  bool Executing() const { return executing_; }
  bool Aborted() const { return abort_; }
  void SetAborted(bool value) { abort_ = value; }

  bool AbortOnClick() const { return abortOnClick_; }
  void SetAbortOnClick(bool v) { abortOnClick_ = v; }
  bool AbortOnEscape() const { return abortOnEscape_; }
  void SetAbortOnEscape(bool v) { abortOnEscape_ = v; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool FlickerFreeWhenDisabled() const { return flickerFreeWhenDisabled_; }
  void SetFlickerFreeWhenDisabled(bool v) { flickerFreeWhenDisabled_ = v; }
  TTEPass2OptionsType* Pass2Options() { return &pass2Options_; }
  void SetPass2Options(TTEPass2OptionsType* v) { pass2Options_.Assign(v); }
  TTEPassSettingType PassSetting() const { return passSetting_; }
  void SetPassSetting(TTEPassSettingType v) { passSetting_ = v; }
  std::string Version() const { return "Version 3.3"; }
  void SetVersion(const std::string&) {}
  TTEEffectDirection Direction() const { return direction_; }
  // A direction the class does not accept is ignored.
  void SetDirection(TTEEffectDirection d);
  bool Reversed() const { return reversed_; }
  void SetReversed(bool v) { reversed_ = v; }
  bool ClientArea() const { return clientArea_; }
  void SetClientArea(bool v) { clientArea_ = v; }
  Integer Milliseconds() const { return milliseconds_; }
  void SetMilliseconds(Integer v) { milliseconds_ = v; }

  TTEEffectDirection DirectionToUse() const;
  bool ReversedToUse() const;
  // 1 or 2.
  Integer PassesToUse() const;
  bool Disabled() const;
  bool CanRun() const { return !Disabled() || flickerFreeWhenDisabled_; }

  TTEAbortQueryEvent OnAbortQuery;
  TNotifyEvent OnBeforeTransition;
  TNotifyEvent OnStartTransition;
  TNotifyEvent OnEndTransition;
  TNotifyEvent OnAfterTransition;

  // ---- the effect class's contract ----
  virtual TTEEffectDirection OppositeDirection(TTEEffectDirection d) const;
  virtual Integer AdjustWidth(Integer width) const { return width; }
  virtual TPixelFormat PixelFormat() const;
  virtual bool NeedsNewImage() const { return true; }
  virtual bool NeedsOldImage() const { return true; }
  virtual bool MayCaptureOldImageByPainting() const { return true; }
  virtual bool NeedsWorkBitmap() const { return false; }
  virtual bool WorksInPlace() const { return false; }
  virtual std::string Description() const { return ClassName(); }
  virtual std::string EditorName() const { return "TTransitionEffectEditor"; }
  virtual bool AnimateFirstPass() const { return true; }

  // The area's width and height and the current frame's work bitmap.
  Integer AreaWidth() const { return rect_.Width(); }
  Integer AreaHeight() const { return rect_.Height(); }
  // Copies the work bitmap (all of it when `final`, else the dirty part) to
  // the render window; the dirty rectangles then become the previous ones.
  void Flush(bool final);
  RECT DirtyRect;
  RECT PrevDirtyRect;
  RECT ClipExclusion;
  RECT PrevClipExclusion;
  TFCDirtyRects* DirtyRects() { return dirtyRects_.get(); }
  void SetDirtyRects(std::unique_ptr<TFCDirtyRects> list) { dirtyRects_ = std::move(list); }
  TBitmap* CurrentWork() const { return currentWork_; }
  void SetCurrentWork(TBitmap* b) { currentWork_ = b; }
  TTERenderWindow* RenderWindow() const { return render_; }
  bool InSecondPass() const { return secondPass_; }
  TTEChrono& AbortChrono() { return abortChrono_; }

 protected:
  virtual void ExecuteFrames(TTETransitionData& data) = 0;
  TTEEffectDirections allowedDirections_ = TEDirBit(tedNone);

 private:
  void RemoveRenderWindow();
  void RunPass(TTETransitionData& data);
  void FinishRun();
  std::unique_ptr<TBitmap> CaptureNew();

  bool abortOnClick_ = false;
  bool abortOnEscape_ = false;
  bool enabled_ = true;
  bool flickerFreeWhenDisabled_ = false;
  TTEPass2OptionsType pass2Options_;
  TTEPassSettingType passSetting_ = teOnePass;
  TTEEffectDirection direction_ = tedNone;
  bool abort_ = false;
  bool executing_ = false;
  bool prepared_ = false;
  bool reversed_ = false;
  bool clientArea_ = true;
  // Images of the run; each may be absent. Owned.
  std::unique_ptr<TBitmap> oldImage_, midImage_, newImage_;
  // The window the area belongs to and the area in its client coordinates
  // (the render window covers exactly this area).
  TWinControl* control_ = nullptr;
  RECT rect_{};
  RECT screenRect_{};
  TTEChrono abortChrono_;
  Integer milliseconds_ = 0;
  HWND styledParent_ = 0;
  bool secondPass_ = false;
  TBitmap* currentWork_ = nullptr;
  std::unique_ptr<TFCDirtyRects> dirtyRects_;
  TTERenderWindow* render_ = nullptr;  // owned (no owner component)
};

// Cuts to the new image in one step, without flicker.
class TFlickerFreeTransition : public TTransitionEffect {
 public:
  explicit TFlickerFreeTransition(TComponent* owner) : TTransitionEffect(owner) {}
  std::string Description() const override { return "Flicker free cut"; }
  bool NeedsOldImage() const override { return false; }
  TPixelFormat PixelFormat() const override { return pfDevice; }

 protected:
  void ExecuteFrames(TTETransitionData& data) override;
};

// ---- registry ----
using TTransitionFactory = std::function<TTransitionEffect*(TComponent* owner)>;
struct TTransitionClass {
  std::string Name;
  TTransitionFactory Create;
};
// Adds the class when its name is not registered yet (registration order kept).
void RegisterTransition(const std::string& name, TTransitionFactory factory);
template <class T>
void RegisterTransition(const std::string& name) {
  RegisterTransition(name, [](TComponent* owner) -> TTransitionEffect* { return new T(owner); });
}
const std::vector<TTransitionClass>& TransitionList();
// Registers the built-in effects (flicker-free cut, blend, fuse, wipe); idempotent.
void RegisterStandardTransitions();
// The global default flicker-free instance (FlickerFreeWhenDisabled True).
TFlickerFreeTransition* DefaultFlickerFreeTransition();
// Disables every effect.
bool TransitionsDisabled();
void SetTransitionsDisabled(bool value);
// True while some effect is prepared.
bool TransitionBusy();
