/*
 * Holds the engine that every transition effect shares. Prepare finds the nearest visible window
 * that holds the area, puts a render window over it showing the current screen, and may capture
 * the old image. Execute runs FinishRun, which captures the middle and new images as needed, calls
 * ExecuteFrames once per pass through RunPass, and hides the render window. Throughout, the area's
 * windows are frozen by file-level globals that drop their paints and redraw them afterwards.
 * Flush and CheckAbort are the per-frame services effects call. Unprepare frees images, the render
 * window and the style change on every exit path, and clears the process-wide busy flag.
 */
#include "transitions/transeff.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>

#include "platform/gui/forms.h"
#include "platform/rtl/clock.h"
#include "platform/ws/caret.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "transitions/terender.h"

namespace {

// Set by Prepare and cleared by an Unprepare of a prepared effect; while set, no other effect can
// prepare.
bool g_busy = false;
bool g_disabled = false;

std::vector<TTransitionClass>& Registry() {
  // Function-local so it exists before any registration, whatever the order of static
  // initialisation.
  static std::vector<TTransitionClass> list;
  return list;
}

// While frames run, the windows of the frozen area (other than the render
// window) are not painted: our window system paints a window over the
// children above it and has them paint again, so a window painted under the
// render window would show on the display until the render window repaints.
// Their paints wait until the run ends.
HWND g_frozen = 0;
HWND g_render = 0;
// Records whether any paint was dropped, so Thaw redraws only when something was missed.
bool g_frozenPaintsHeld = false;

// Handles the paints that are due (bounded: a window that never validates
// must not hold the run).
void PumpPaints() {
  MSG m;
  // At most 64 per call. Validating a frozen window stops the system reporting that paint again,
  // and the flag asks Thaw to redraw it later.
  for (int i = 0; i < 64 && PeekMessage(&m, 0, WM_PAINT, WM_PAINT, PM_REMOVE); ++i) {
    if (g_frozen && m.hwnd != g_render && (m.hwnd == g_frozen || IsChild(g_frozen, m.hwnd))) {
      ValidateRect(m.hwnd, nullptr);
      g_frozenPaintsHeld = true;
      continue;
    }
    DispatchMessage(&m);
  }
}

class TFreeze {
 public:
  // The state lives in globals, so only one freeze is in effect; a new one overwrites the last.
  TFreeze(HWND area, HWND render) {
    g_frozen = area;
    g_render = render;
    g_frozenPaintsHeld = false;
  }
  ~TFreeze() { Thaw(); }
  TFreeze(const TFreeze&) = delete;
  TFreeze& operator=(const TFreeze&) = delete;
  // Gives the held paints back to the windows.
  void Thaw() {
    HWND area = g_frozen;
    g_frozen = g_render = 0;
    // One redraw of the whole area with its children, only if something was dropped and the window
    // still exists.
    if (area && g_frozenPaintsHeld && IsWindow(area))
      RedrawWindow(area, nullptr, 0, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    g_frozenPaintsHeld = false;
  }
};

}  // namespace

// ---- TTEPass2OptionsType --------------------------------------------------------

void TTEPass2OptionsType::Assign(TPersistent* source) {
  // Any other source type goes to the base Assign.
  if (auto* s = dynamic_cast<TTEPass2OptionsType*>(source)) {
    DistributedTime = s->DistributedTime;
    Reversed = s->Reversed;
    UseSolidColor = s->UseSolidColor;
    SolidColor = s->SolidColor;
    return;
  }
  TPersistent::Assign(source);
}

// ---- time -----------------------------------------------------------------------

double TENowMs() {
  // The real clock gives fractional milliseconds; otherwise whole milliseconds from MonotonicMs.
  if (ClockSource().IsReal()) {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(d).count();
  }
  return static_cast<double>(MonotonicMs());
}

// Serves paints and up to 16 timer messages each round and sleeps in slices of at most 15 ms. For
// example, 40 ms sleeps about 15, 15 and 10. A wait of 0 or less still does one round.
void TEWaitFrame(double ms) {
  double end = TENowMs() + ms;
  for (;;) {
    PumpPaints();
    // Timers keep running (a clock elsewhere on the window goes on ticking);
    // input waits in the queue until the run is over.
    MSG m;
    for (int i = 0; i < 16 && PeekMessage(&m, 0, WM_TIMER, WM_TIMER, PM_REMOVE); ++i)
      DispatchMessage(&m);
    double left = end - TENowMs();
    if (left <= 0) break;
    SleepMs(static_cast<DWORD>(std::ceil(std::min(left, 15.0))));
  }
}

double TTEChrono::Milliseconds() const {
  // While stopped or paused the value is frozen; while running, the current span is added.
  if (stopped_ || paused_) return accumulated_;
  return accumulated_ + (TENowMs() - startedAt_);
}

void TTEChrono::Start() {
  // Starting a running chrono does nothing, so startedAt_ is not moved.
  if (!stopped_ && !paused_) return;
  startedAt_ = TENowMs();
  ++startCount_;
  stopped_ = paused_ = false;
}

void TTEChrono::Pause() {
  if (stopped_ || paused_) return;
  accumulated_ = Milliseconds();
  paused_ = true;
}

void TTEChrono::Reset() {
  // Folds the running time in first; callers follow Reset with Start to restart from zero.
  Pause();
  if (!stopped_) ++stopCount_;
  accumulated_ = 0;
  startCount_ = 0;
  stopped_ = true;
  paused_ = false;
}

// ---- TFCDirtyRects ----------------------------------------------------------------

void TFCDirtyRects::AddRect(const RECT& r) {
  rects_.push_back(r);
  // An empty Bounds takes the first rectangle; later ones widen it.
  if (Bounds.IsEmpty())
    Bounds = r;
  else
    Bounds = RECT{std::min(Bounds.left, r.left), std::min(Bounds.top, r.top),
                  std::max(Bounds.right, r.right), std::max(Bounds.bottom, r.bottom)};
  assert(Bounds.left <= r.left && Bounds.top <= r.top && Bounds.right >= r.right &&
         Bounds.bottom >= r.bottom);
}

// ---- TTETransitionData --------------------------------------------------------------

TCanvas* TTETransitionData::Canvas() {
  // The work bitmap when there is one, else the render window's own image (DrawCanvas first copies
  // whatever it shows into it).
  if (Bitmap) return Bitmap->Canvas();
  return Render ? Render->DrawCanvas() : nullptr;
}

void TTETransitionData::Present() {
  // Only for direct drawing; with a work bitmap Flush copies frames to the window.
  if (!Bitmap && Render) Render->ShowImage();
}

// ---- TTERenderWindow -----------------------------------------------------------------

TTERenderWindow::TTERenderWindow(TComponent* owner) : TCustomControl(owner) {
  // Hidden until Place shows it.
  SetVisible(false);
  SetColor(0x800080);
  SetParentColor(false);
  SetText("teRenderWindow");
}

TTERenderWindow::~TTERenderWindow() = default;

void TTERenderWindow::CreateParams(TCreateParams& p) {
  TCustomControl::CreateParams(p);
  p.WinClassName = kTERenderWindowClass;
  // Placed in a host, it is a child clipped from its siblings; otherwise it is a popup owned by
  // the main form when that has a handle.
  if (host_) {
    p.Style = WS_CHILD | WS_CLIPSIBLINGS;
    p.WndParent = host_;
  } else {
    p.Style = WS_POPUP;
    p.WndParent = (Application && Application->MainForm() &&
                   Application->MainForm()->HandleAllocated())
                      ? Application->MainForm()->Handle()
                      : 0;
  }
}

void TTERenderWindow::Place(HWND parent, const RECT& bounds, HWND above,
                            std::unique_ptr<TBitmap> frozen) {
  host_ = parent;
  image_ = std::move(frozen);
  // The screen capture is kept if its size matches; otherwise a blank bitmap of the area's size.
  if (!image_ || image_->Width() != bounds.Width() || image_->Height() != bounds.Height())
    image_ = TENewBitmap(bounds.Width(), bounds.Height());
  source_ = image_.get();
  SetBounds(bounds.left, bounds.top, bounds.Width(), bounds.Height());
  HWND h = Handle();
  HWND after = HWND_TOP;
  if (above) {
    // Inserting after the window above `above` puts the render window directly above it; if that
    // window is the render window itself, it goes to the top.
    HWND prev = GetWindow(above, GW_HWNDPREV);
    after = prev ? prev : HWND_TOP;
    if (after == h) after = HWND_TOP;
  }
  SetWindowPos(h, after, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_SHOWWINDOW);
  // It shows what the screen showed until the first frame.
  ValidateRect(h, nullptr);
}

void TTERenderWindow::OwnImage() {
  // After a whole-area CopyFrom, source_ may be another bitmap. Drawing into image_ first copies
  // what is shown, so a partial update starts from the current picture.
  if (source_ == image_.get() || !source_ || !image_) return;
  BitBlt(image_->Canvas()->Handle(), 0, 0, image_->Width(), image_->Height(),
         source_->Canvas()->Handle(), 0, 0, SRCCOPY);
  source_ = image_.get();
}

void TTERenderWindow::CopyFrom(TBitmap* bitmap, const RECT& r) {
  if (!bitmap || bitmap->Empty() || !image_) return;
  const bool whole = r.left <= 0 && r.top <= 0 && r.right >= image_->Width() &&
                     r.bottom >= image_->Height() && bitmap->Width() == image_->Width() &&
                     bitmap->Height() == image_->Height();
  // A same-size copy of the whole area only re-points source_ without copying pixels, so that
  // bitmap must stay alive while shown; ForgetSource in FinishRun and Unprepare serves this. For
  // example, a full Flush of the work bitmap makes it the source, and later partial Flushes of it
  // copy nothing and just blit `r`.
  if (whole) {
    source_ = bitmap;
  } else if (bitmap != source_) {
    OwnImage();
    BitBlt(image_->Canvas()->Handle(), r.left, r.top, r.Width(), r.Height(),
           bitmap->Canvas()->Handle(), r.left, r.top, SRCCOPY);
  }
  ShowImage(&r);
}

TCanvas* TTERenderWindow::DrawCanvas() {
  OwnImage();
  return image_->Canvas();
}

void TTERenderWindow::ShowImage(const RECT* rect) {
  // Draws straight to the window's DC rather than waiting for WM_PAINT; a null rect means the
  // whole image.
  if (!source_ || !HandleAllocated()) return;
  RECT r = rect ? *rect : RECT{0, 0, source_->Width(), source_->Height()};
  HDC dc = GetDC(Handle());
  if (!dc) return;
  BitBlt(dc, r.left, r.top, r.Width(), r.Height(), source_->Canvas()->Handle(), r.left, r.top,
         SRCCOPY);
  ReleaseDC(Handle(), dc);
}

void TTERenderWindow::Paint() {
  if (!source_ || source_->Empty()) return;
  BitBlt(Canvas()->Handle(), 0, 0, source_->Width(), source_->Height(),
         source_->Canvas()->Handle(), 0, 0, SRCCOPY);
}

void TTERenderWindow::WndProc(TMessage& m) {
  if (m.Msg == WM_ERASEBKGND) {
    // Reported as erased, so the background colour is not drawn before Paint.
    m.Result = 1;
    return;
  }
  TCustomControl::WndProc(m);
}

// ---- TTransitionEffect ---------------------------------------------------------------

TTransitionEffect::TTransitionEffect(TComponent* owner) : TComponent(owner) {}

TTransitionEffect::~TTransitionEffect() {
  // Exceptions from cleanup are swallowed in the destructor.
  try {
    Unprepare();
  } catch (...) {
  }
}

void TTransitionEffect::Assign(TPersistent* source) {
  auto* s = dynamic_cast<TTransitionEffect*>(source);
  if (!s) {
    TComponent::Assign(source);
    return;
  }
  milliseconds_ = s->milliseconds_;
  pass2Options_.Assign(&s->pass2Options_);
  passSetting_ = s->passSetting_;
  clientArea_ = s->clientArea_;
  // Through the setters: disabling unprepares, and a direction this class does not allow leaves
  // the current one in place.
  SetEnabled(s->enabled_);
  flickerFreeWhenDisabled_ = s->flickerFreeWhenDisabled_;
  SetDirection(s->direction_);
  reversed_ = s->reversed_;
  abortOnClick_ = s->abortOnClick_;
  abortOnEscape_ = s->abortOnEscape_;
}

void TTransitionEffect::SetEnabled(bool value) {
  if (enabled_ == value) return;
  enabled_ = value;
  if (!value && prepared_) Unprepare();
}

void TTransitionEffect::SetDirection(TTEEffectDirection d) {
  if (allowedDirections_ & TEDirBit(d)) direction_ = d;
}

TTEEffectDirection TTransitionEffect::OppositeDirection(TTEEffectDirection d) const {
  switch (d) {
    case tedRight: return tedLeft;
    case tedLeft: return tedRight;
    case tedDown: return tedUp;
    case tedUp: return tedDown;
    case tedDownRight: return tedUpLeft;
    case tedUpLeft: return tedDownRight;
    case tedDownLeft: return tedUpRight;
    case tedUpRight: return tedDownLeft;
    case tedIn: return tedOut;
    case tedOut: return tedIn;
    default: return d;
  }
}

bool TTransitionEffect::ReversedToUse() const {
  bool r = reversed_;
  // In the first pass of a two-pass run with Reversed set, the direction flips; for example,
  // tedRight runs tedLeft first, then tedRight.
  if (executing_ && !secondPass_ && PassesToUse() == 2 && pass2Options_.Reversed &&
      AnimateFirstPass())
    r = !r;
  return r;
}

TTEEffectDirection TTransitionEffect::DirectionToUse() const {
  return ReversedToUse() ? OppositeDirection(direction_) : direction_;
}

Integer TTransitionEffect::PassesToUse() const {
  switch (passSetting_) {
    case teTwoPasses: return 2;
    // Palette-dependent means two passes only on an 8-bit screen.
    case tePaletteDependent: return TEScreenBitsPerPixel() == 8 ? 2 : 1;
    default: return 1;
  }
}

bool TTransitionEffect::Disabled() const { return !enabled_ || g_disabled; }

TPixelFormat TTransitionEffect::PixelFormat() const { return TEScreenPixelFormat(); }

void TTransitionEffect::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // control_ is cleared before Unprepare, so no free-notification removal is sent to a component
  // being removed.
  if (operation == opRemove && component == control_) {
    control_ = nullptr;
    Unprepare();
  }
}

bool TTransitionEffect::Prepare(TControl* control, RECT rect) {
  if (prepared_) Unprepare();
  if (render_) RemoveRenderWindow();
  if (!CanRun() || g_busy || !control) return false;
  try {
    // The nearest visible window that holds the area.
    TControl* c = control;
    // Walks up controls without a window, moving the rectangle into each parent's coordinates.
    while (c && !dynamic_cast<TWinControl*>(c)) {
      rect = TEOffset(rect, c->Left(), c->Top());
      c = c->Parent();
    }
    auto* w = static_cast<TWinControl*>(c);
    while (w && !(w->HandleAllocated() && IsWindowVisible(w->Handle()))) {
      // Reaching a top without a visible window fails the prepare.
      if (!w->Parent()) return false;
      rect = TEOffset(rect, w->Left(), w->Top());
      w = w->Parent();
    }
    if (!w) return false;
    HWND wh = w->Handle();
    RECT client;
    GetClientRect(wh, &client);
    // Inside the client area the render window becomes a child of that window. Otherwise it is
    // placed in the window's parent (or on the screen) directly above it, and the parent is the
    // one styled.
    bool inClient = rect.left >= 0 && rect.top >= 0 && rect.right <= client.right &&
                    rect.bottom <= client.bottom;
    render_ = new TTERenderWindow(nullptr);
    HWND styled = wh;
    POINT co{0, 0};
    ClientToScreen(wh, &co);
    RECT onScreen = TEOffset(rect, co.x, co.y);
    auto frozen = TECaptureFromScreen(wh, onScreen, pf32bit);
    if (inClient) {
      render_->Place(wh, rect, 0, std::move(frozen));
    } else {
      HWND parent = (GetWindowLongPtr(wh, GWL_STYLE) & WS_CHILD) ? GetParent(wh) : 0;
      if (parent) {
        POINT pc{0, 0};
        ClientToScreen(parent, &pc);
        render_->Place(parent, TEOffset(onScreen, -pc.x, -pc.y), wh, std::move(frozen));
      } else {
        render_->Place(0, onScreen, wh, std::move(frozen));
      }
      styled = parent;
    }
    // The area's own windows must not paint over the render window.
    if (styled) {
      LONG_PTR st = GetWindowLongPtr(styled, GWL_STYLE);
      // The style is added only if absent, and the window is recorded so RemoveRenderWindow takes
      // off just what was added.
      if (!(st & WS_CLIPCHILDREN)) {
        SetWindowLongPtr(styled, GWL_STYLE, st | WS_CLIPCHILDREN);
        styledParent_ = styled;
      }
    }
    control_ = w;
    w->FreeNotification(this);
    rect_ = rect;
    screenRect_ = TEOffset(rect, co.x, co.y);
    prepared_ = true;
    g_busy = true;

    if (!Disabled() && NeedsOldImage()) {
      RECT area = rect_;
      area.right = area.left + AdjustWidth(area.Width());
      // When the effect allows it and the area is obscured on screen, the control is painted into
      // the image. Otherwise the screen is grabbed, except for 8-bit one-pass runs; those take the
      // ensureOld grab in FinishRun instead.
      if (MayCaptureOldImageByPainting() && TEAreaObscured(control_, screenRect_))
        oldImage_ = TECaptureByPainting(control_, area, true, PixelFormat());
      else if (!(PixelFormat() == pf8bit && PassesToUse() == 1))
        oldImage_ = TECaptureFromScreen(wh, screenRect_, PixelFormat());
    }
  } catch (...) {
    // Releases whatever was set up, including g_busy, before rethrowing.
    Unprepare();
    throw;
  }
  return true;
}

void TTransitionEffect::PreparePass2() {
  if (Disabled() || !prepared_ || !control_ || PassesToUse() != 2) return;
  // A solid colour (clNone takes the control's colour) or a painting of the control as it is now.
  if (pass2Options_.UseSolidColor)
    midImage_ = TESolidImage(rect_.Width(), rect_.Height(), PixelFormat(),
                             ColorToRGB(pass2Options_.SolidColor == clNone ? control_->Color()
                                                                           : pass2Options_.SolidColor));
  else
    midImage_ = TECaptureByPainting(control_, rect_, true, PixelFormat());
}

std::unique_ptr<TBitmap> TTransitionEffect::CaptureNew() {
  return TECaptureByPainting(control_, rect_, true, PixelFormat());
}

void TTransitionEffect::RunPass(TTETransitionData& data) {
  // The abort throttle counts from the start of the pass and is left stopped between passes.
  abortChrono_.Reset();
  abortChrono_.Start();
  ExecuteFrames(data);
  abortChrono_.Reset();
}

void TTransitionEffect::Execute() {
  if (OnBeforeTransition) OnBeforeTransition(this);
  if (CanRun()) {
    // Not prepared: only the render window is removed, but both events still fire.
    if (!prepared_) {
      RemoveRenderWindow();
    } else {
      abort_ = false;
      executing_ = true;
      secondPass_ = false;
      ClipExclusion = DirtyRect = PrevClipExclusion = PrevDirtyRect = RECT{};
      HWND caretWindow = (Screen && Screen->ActiveControl() && Screen->ActiveControl()->HandleAllocated())
                             ? Screen->ActiveControl()->Handle()
                             : 0;
      // The caret is hidden for the run and shown again on both exit paths.
      if (caretWindow) HideCaret(caretWindow);
      try {
        FinishRun();
      } catch (...) {
        // Clears the run state in the same order as a normal exit before rethrowing.
        currentWork_ = nullptr;
        abortChrono_.Reset();
        executing_ = secondPass_ = false;
        Unprepare();
        if (caretWindow) ShowCaret(caretWindow);
        throw;
      }
      executing_ = secondPass_ = false;
      Unprepare();
      if (caretWindow) ShowCaret(caretWindow);
    }
  }
  if (OnAfterTransition) OnAfterTransition(this);
}

// Step 4 of Execute: the passes, then the render window goes.
void TTransitionEffect::FinishRun() {
  if (!render_ || !control_) return;
  const RECT whole{0, 0, rect_.Width(), rect_.Height()};
  // pfDevice becomes 32-bit, the format ComposeBand-style pixel work needs.
  TPixelFormat fmt = PixelFormat() == pfDevice ? pf32bit : PixelFormat();
  auto makeData = [&](TBitmap* work, TBitmap* src, TBitmap* dst) {
    TTETransitionData d;
    d.Bitmap = work;
    d.SrcBmp = src;
    d.DstBmp = dst;
    d.Render = render_;
    d.Width = whole.right;
    d.Height = whole.bottom;
    d.PixelFormat = fmt;
    d.Fast = TEScreenBitsPerPixel() > 8;
    return d;
  };
  // A screen grab for an effect that needs the old image when Prepare did not capture one.
  auto ensureOld = [&] {
    if (!oldImage_ && NeedsOldImage())
      oldImage_ = TECaptureFromScreen(control_->Handle(), screenRect_, fmt);
  };
  TFreeze freeze(control_->Handle(), render_->Handle());
  std::unique_ptr<TBitmap> ownWork;
  // The render window may be showing the work bitmap; it goes first.
  struct TForget {
    TTERenderWindow* r;
    // Declared after ownWork, so it is destroyed first, before the work bitmap it may be showing
    // is freed.
    ~TForget() { r->ForgetSource(); }
  } forget{render_};
  auto workFor = [&](TBitmap* source) -> TBitmap* {
    if (!NeedsWorkBitmap()) return nullptr;
    // Effects that work in place draw into the source image itself; otherwise one lazily made
    // bitmap serves both passes.
    if (WorksInPlace() && source) return source;
    if (!ownWork) {
      ownWork = TENewBitmap(whole.right, whole.bottom);
      ownWork->SetPixelFormat(fmt);
    }
    return ownWork.get();
  };

  if (Disabled()) {
    newImage_ = CaptureNew();
    render_->CopyFrom(newImage_.get(), whole);
  } else if (midImage_ || PassesToUse() == 2) {
    if (!midImage_) PreparePass2();
    Integer keptMs = milliseconds_;
    // With distributed time each pass gets half; for example, 1000 ms gives two passes of 500. The
    // value is restored on both exit paths.
    if (pass2Options_.DistributedTime) milliseconds_ /= 2;
    try {
      ensureOld();
      TBitmap* work = workFor(oldImage_.get());
      {
        TTETransitionData d1 = makeData(work, oldImage_.get(), midImage_.get());
        if (AnimateFirstPass()) {
          if (OnStartTransition) OnStartTransition(this);
          RunPass(d1);
        }
        // The middle image is shown whether or not pass one was animated.
        render_->CopyFrom(midImage_.get(), whole);
      }
      // Pass one worked in place on the old image, which is freed next.
      if (work == oldImage_.get()) work = nullptr;
      oldImage_.reset();
      secondPass_ = true;
      if (NeedsNewImage()) newImage_ = CaptureNew();
      if (NeedsWorkBitmap() && !work) work = WorksInPlace() ? midImage_.get() : workFor(nullptr);
      TTETransitionData d2 = makeData(work, midImage_.get(), newImage_.get());
      // OnStartTransition fires once per run: before pass one if it is animated, else here.
      if (!AnimateFirstPass() && OnStartTransition) OnStartTransition(this);
      RunPass(d2);
      if (OnEndTransition) OnEndTransition(this);
    } catch (...) {
      milliseconds_ = keptMs;
      throw;
    }
    milliseconds_ = keptMs;
  } else {
    if (NeedsNewImage()) newImage_ = CaptureNew();
    ensureOld();
    TTETransitionData d = makeData(workFor(oldImage_.get()), oldImage_.get(), newImage_.get());
    if (OnStartTransition) OnStartTransition(this);
    RunPass(d);
    if (OnEndTransition) OnEndTransition(this);
  }

  // Paints that came due while the frames ran; the render window shows the
  // new image again if it was asked to paint.
  freeze.Thaw();
  MSG m;
  for (int i = 0; i < 64 && PeekMessage(&m, 0, WM_PAINT, WM_PAINT, PM_REMOVE); ++i) {
    DispatchMessage(&m);
    // A repaint of the render window could show a freed or stale source, so it is pointed at the
    // new image again.
    if (m.hwnd == render_->Handle() && newImage_) render_->CopyFrom(newImage_.get(), whole);
  }
  // The windows under it already show the new image: hide without redrawing.
  SetWindowPos(render_->Handle(), 0, 0, 0, 0, 0,
               SWP_HIDEWINDOW | SWP_NOREDRAW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                   SWP_NOACTIVATE);
}

void TTransitionEffect::Flush(bool final) {
  if (currentWork_ && render_) {
    const RECT whole{0, 0, currentWork_->Width(), currentWork_->Height()};
    std::vector<RECT> parts;
    // With several dirty rectangles each is sent on its own; one or none falls back to DirtyRect,
    // or the whole area on a final flush.
    if (!final && dirtyRects_ && dirtyRects_->Count() > 1) {
      for (Integer i = 0; i < dirtyRects_->Count(); ++i) parts.push_back(dirtyRects_->Rect(i));
    } else {
      RECT r = (final || DirtyRect.IsEmpty()) ? whole : DirtyRect;
      if (ClipExclusion.IsEmpty()) {
        parts.push_back(r);
      } else {
        // The bands of r around the excluded rectangle.
        const RECT& x = ClipExclusion;
        // For example, r {0,0,100,100} around x {20,30,60,70} gives {0,0,100,30}, {0,70,100,100},
        // {0,30,20,70} and {60,30,100,70}.
        parts.push_back(RECT{r.left, r.top, r.right, std::min(r.bottom, x.top)});
        parts.push_back(RECT{r.left, std::max(r.top, x.bottom), r.right, r.bottom});
        parts.push_back(RECT{r.left, std::max(r.top, x.top), std::min(r.right, x.left),
                             std::min(r.bottom, x.bottom)});
        parts.push_back(RECT{std::max(r.left, x.right), std::max(r.top, x.top), r.right,
                             std::min(r.bottom, x.bottom)});
      }
    }
    for (const RECT& p : parts)
      if (!p.IsEmpty()) render_->CopyFrom(currentWork_, p);
  } else if (render_) {
    // Direct drawing: the render window shows its own image, limited to DirtyRect when set.
    render_->ShowImage(DirtyRect.IsEmpty() || final ? nullptr : &DirtyRect);
  }
  // The previous frame's rectangles are kept and the current ones emptied for the next frame.
  PrevDirtyRect = DirtyRect;
  PrevClipExclusion = ClipExclusion;
  DirtyRect = ClipExclusion = RECT{};
  if (dirtyRects_ && dirtyRects_->AutoClear) dirtyRects_->Clear();
}

void TTransitionEffect::CheckAbort(bool throttled) {
  // Nothing can abort, so there is nothing to poll.
  if (abort_ || !(abortOnClick_ || abortOnEscape_ || OnAbortQuery)) return;
  // A throttled poll runs at most once per 300 ms of the abort clock.
  if (throttled && abortChrono_.Milliseconds() < 300) return;
  MSG m;
  if (abortOnClick_ && render_ && render_->HandleAllocated() &&
      PeekMessage(&m, render_->Handle(), WM_LBUTTONDOWN, WM_LBUTTONDOWN, PM_REMOVE))
    abort_ = true;
  // Only the Escape key is taken: every other key stays queued, in order.
  if (!abort_ && abortOnEscape_ &&
      RemoveQueuedMessage(nullptr, [](const MSG& q) {
        return q.message == WM_KEYDOWN && q.wParam == VK_ESCAPE;
      })) {
    abort_ = true;
    // The matching key-up is taken too, so the window with focus does not see a lone release.
    RemoveQueuedMessage(nullptr, [](const MSG& q) {
      return q.message == WM_KEYUP && q.wParam == VK_ESCAPE;
    });
  }
  if (!abort_ && OnAbortQuery) OnAbortQuery(this, this, abort_);
  // Restarts the throttle interval after every real poll.
  abortChrono_.Reset();
  abortChrono_.Start();
}

void TTransitionEffect::Unprepare() {
  // The images about to be freed may be what the render window shows.
  if (render_) render_->ForgetSource();
  if (prepared_) {
    oldImage_.reset();
    midImage_.reset();
    newImage_.reset();
    prepared_ = false;
    // Cleared only by the prepared effect, so an unprepared one does not release another's busy
    // flag.
    g_busy = false;
  }
  RemoveRenderWindow();
  if (control_) control_->RemoveFreeNotification(this);
  control_ = nullptr;
}

void TTransitionEffect::RemoveRenderWindow() {
  if (styledParent_) {
    LONG_PTR st = GetWindowLongPtr(styledParent_, GWL_STYLE);
    SetWindowLongPtr(styledParent_, GWL_STYLE, st & ~static_cast<LONG_PTR>(WS_CLIPCHILDREN));
    styledParent_ = 0;
  }
  if (render_) {
    TTERenderWindow* r = render_;
    render_ = nullptr;
    // render_ is cleared before the window is destroyed by the deleter at the end of this scope.
    std::unique_ptr<TComponent, TComponentDeleter> gone(r);
  }
}

// ---- TFlickerFreeTransition ----------------------------------------------------------

void TFlickerFreeTransition::ExecuteFrames(TTETransitionData& data) {
  // No frames: the target is drawn at once and put on screen.
  if (!data.DstBmp) return;
  data.Canvas()->Draw(0, 0, data.DstBmp);
  data.Present();
}

// ---- registry ---------------------------------------------------------------------

void RegisterTransition(const std::string& name, TTransitionFactory factory) {
  auto& list = Registry();
  // Names compare case-insensitively; the first registration of a name wins and later ones are
  // ignored.
  for (const auto& c : list)
    if (SameText(c.Name, name)) return;
  list.push_back(TTransitionClass{name, std::move(factory)});
}

const std::vector<TTransitionClass>& TransitionList() {
  RegisterStandardTransitions();
  return Registry();
}

TFlickerFreeTransition* DefaultFlickerFreeTransition() {
  // Created on first use and kept for the program's lifetime, set to stay flicker-free even when
  // disabled.
  static std::unique_ptr<TFlickerFreeTransition, TComponentDeleter> instance = [] {
    std::unique_ptr<TFlickerFreeTransition, TComponentDeleter> p(new TFlickerFreeTransition(nullptr));
    p->SetFlickerFreeWhenDisabled(true);
    return p;
  }();
  return instance.get();
}

bool TransitionsDisabled() { return g_disabled; }
// Affects every effect through Disabled.
void SetTransitionsDisabled(bool value) { g_disabled = value; }
bool TransitionBusy() { return g_busy; }
