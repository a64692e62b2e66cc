/*
 * Plays an animated GIF on a canvas. StartPainter builds and lists a TGIFPainter, which runs its
 * frame loop at once on the caller's thread or, with dfAsync, as a thread the caller resumes with
 * Start. Run walks the frames, and Wait spaces them by their delays scaled by the playback speed.
 * PaintFrame draws each frame on the GUI thread, through offscreen buffers when a frame's area
 * must later be erased or restored. On the image's side, Draw keeps one painter drawing into a
 * cached bitmap and shows that bitmap, and the Stop functions pump Synchronize so asynchronous
 * painters can finish; the painter list and drawPainter_ change only under the image's painter
 * lock.
 */
#include "gif/gifpainter.h"

#include <algorithm>
#include <thread>

#include "platform/rtl/clock.h"
#include "platform/ws/message.h"
#include "platform/ws/window.h"
#include "platform/ws/winmsg.h"

namespace {

// Lets painter threads finish what they queued for the GUI thread.
void PumpSynchronize() {
  // CheckSynchronize runs queued Synchronize calls only on the main thread; on any other thread
  // this just yields.
  if (IsMainThread()) CheckSynchronize(0);
  std::this_thread::yield();
}

// The width and height of toRect are used for both rectangles, so both must be the same size.
void CopyCanvas(TCanvas* to, const RECT& toRect, TCanvas* from, const RECT& fromRect) {
  BitBlt(to->Handle(), toRect.left, toRect.top, toRect.Width(), toRect.Height(), from->Handle(),
         fromRect.left, fromRect.top, SRCCOPY);
}

std::unique_ptr<TBitmap> NewBuffer(Integer w, Integer h) {
  auto b = std::make_unique<TBitmap>();
  b->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(w, h, 32)));
  return b;
}

}  // namespace

TGIFPainter::TGIFPainter(TGIFImage* image, TGIFDrawOptions options, const RECT& rect,
                         TCanvas* canvas, TGIFPainter** backRef)
    : TThread(true), image_(image), canvas_(canvas), rect_(rect), options_(options),
      backRef_(backRef), speed_(image->PlaybackSpeed) {
  // An asynchronous painter deletes itself when its thread ends; StartPainter deletes a
  // synchronous one.
  SetFreeOnTerminate(Async());
  if (backRef_) *backRef_ = this;
  // The wake event exists only for a multi-frame asynchronous animation with a non-negative speed;
  // without it, Wait never blocks.
  if ((options_ & dfAnimate) && (options_ & dfAsync) && image->Count() > 1 && speed_ >= 0)
    wake_ = std::make_unique<TEvent>(false, false);
  if (image->BackdropColor != clNone) {
    backdrop_ = image->BackdropColor;
  } else if (!image->GlobalColorMap().Empty()) {
    // An out-of-range background index falls back to entry 0, e.g. index 9 in a 4-entry map.
    Integer i = image->Header().BackgroundColorIndex;
    backdrop_ = i < image->GlobalColorMap().Count() ? GIFColorToColor(image->GlobalColorMap().Entry(i))
                                                    : GIFColorToColor(image->GlobalColorMap().Entry(0));
  } else {
    backdrop_ = ColorToRGB(clWindow);
  }
  // uses2 marks that some area must be erased (disposal 2, or clearing on each loop), and uses3
  // marks that some frame restores the previous picture; either one needs the buffers below.
  bool uses2 = (options_ & dfClearOnLoop) != 0, uses3 = false;
  for (Integer i = 0; i < image->Count(); ++i)
    if (auto* g = image->Frame(i)->GraphicControlExtension()) {
      uses2 = uses2 || g->Disposal() == 2;
      uses3 = uses3 || g->Disposal() == 3;
    }
  const Integer w = rect.Width(), h = rect.Height();
  // With an empty rectangle or no canvas, no buffers are made, so PaintFrame draws each frame
  // straight onto the canvas.
  if (w <= 0 || h <= 0 || !canvas_) return;
  // A transparent erase restores what was under the animation, so a snapshot of the canvas area is
  // kept.
  if (uses2 && (options_ & dfTransparent)) {
    background_ = NewBuffer(w, h);
    CopyCanvas(background_->Canvas(), RECT{0, 0, w, h}, canvas_, rect_);
  }
  // backup_ holds the composed picture between frames and starts as the canvas contents;
  // frameBuffer_ is the scratch copy used by restore-to-previous frames.
  if (uses2 || uses3) {
    backup_ = NewBuffer(w, h);
    backup_->Canvas()->Brush()->SetColor(backdrop_);
    backup_->Canvas()->FillRect(RECT{0, 0, w, h});
    CopyCanvas(backup_->Canvas(), RECT{0, 0, w, h}, canvas_, rect_);
    frameBuffer_ = NewBuffer(w, h);
    frameBuffer_->Canvas()->Brush()->SetColor(backdrop_);
  }
}

TGIFPainter::~TGIFPainter() { Done(); }

void TGIFPainter::Start() {
  if (Async()) TThread::Resume();
}

void TGIFPainter::Stop() {
  Terminate();
  if (!Async()) return;
  // Wakes a painter blocked in Wait so that it sees Terminated at once.
  if (wake_) wake_->SetEvent();
  // A painter kept low must not be slow to end.
  SetPriority(tpNormal);
  // The painter was created suspended, so one that was never started is resumed; its thread can
  // then run, see Terminated and end.
  if (Suspended()) TThread::Resume();
}

void TGIFPainter::DoTerminate() { Done(); }

// Runs once, from the destructor or when the thread ends: it unlinks the painter from the image
// under the image's lock and frees the buffers.
void TGIFPainter::Done() {
  if (done_) return;
  done_ = true;
  TGIFImage* image = image_;
  if (image) {
    std::lock_guard<std::recursive_mutex> lock(image->PainterLock());
    // The back reference is cleared only while it still names this painter, so a newer painter
    // stored there is kept.
    if (backRef_ && *backRef_ == this) *backRef_ = nullptr;
    auto& list = image->Painters();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    image_ = nullptr;
  }
  background_.reset();
  backup_.reset();
  frameBuffer_.reset();
}

// Cleanup runs before an Exception caught in Execute is rethrown to the caller.
void TGIFPainter::RunHere() {
  Execute();
  Done();
  if (failure_) std::rethrow_exception(failure_);
}

void TGIFPainter::OnGuiThread(const std::function<void()>& paint) {
  if (Async())
    Synchronize(paint);
  else
    paint();
}

void TGIFPainter::Fire(const TNotifyEvent& event) {
  if (event) OnGuiThread([&] { event(this); });
}

void TGIFPainter::Execute() {
  try {
    Run();
  } catch (const Exception&) {
    // Kept for whoever ends a synchronous painter; a thread's ends with it.
    Terminate();
    failure_ = std::current_exception();
  }
}

void TGIFPainter::Run() {
  TGIFImage* image = image_;
  if (!image) return;
  // The DC handle is kept so that PaintBufferedFrame can end the painter once the handle is no
  // longer a device context.
  if (options_ & dfValidateCanvas) validatedDC_ = canvas_->Handle();
  restart_ = true;
  while (restart_ && !Terminated()) {
    ActiveImage = 0;
    Fire(onPaintStart_);
    started_ = false;
    restart_ = false;
    // One pass by default; a loop extension replaces the count, and -1 plays forever because only
    // positive counts are decremented. loopStart is the frame that later passes begin at.
    Integer loopsLeft = 1, loopStart = 0;
    bool loopSeen = false;
    // An asynchronous painter shows its first frame without waiting; a synchronous one waits one
    // delay unit first.
    Integer delay = Async() ? 0 : 1;
    previousDisposal_ = 1;
    lastTime_ = MonotonicMs();
    debt_ = 0;
    while (loopsLeft != 0 || (options_ & dfLoopForever)) {
      if (Terminated() || restart_) break;
      ActiveImage = loopStart;
      if (started_) Fire(onPassStart_);
      for (;;) {
        if (ActiveImage < 0 || ActiveImage >= image->Count() || Terminated() || restart_) break;
        TGIFSubImage* frame = image->Frame(ActiveImage);
        if (frame->Empty()) break;
        Wait(delay, frame);
        if (Terminated()) break;
        Fire(onFrameBefore_);
        if (Terminated()) break;
        Integer disposal = 1;
        for (auto& ext : frame->Extensions()) {
          // Only the first loop extension of the whole run counts. For a synchronous painter a
          // count of 0 stays 0, so it plays one pass.
          if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(ext.get()); loop && !loopSeen) {
            loopSeen = true;
            loopsLeft = loop->Loops;
            if (Async() && (loop->Loops == 0 || (options_ & dfLoopForever))) loopsLeft = -1;
            loopStart = ActiveImage;
          } else if (auto* g = dynamic_cast<TGIFGraphicControlExtension*>(ext.get())) {
            disposal = g->Disposal();
          }
        }
        PaintFrame(frame, disposal);
        previousDisposal_ = disposal;
        if (Terminated()) break;
        // Delays are in hundredths of a second: a missing or 0 delay gives 10 (100 ms), other
        // delays are raised to at least 3, and a synchronous painter caps them at 1000.
        delay = DefaultDelay;
        if (auto* g = frame->GraphicControlExtension(); g && g->Delay() != 0) {
          delay = std::max<Integer>(g->Delay(), MinimumDelay);
          if (!Async()) delay = std::min(delay, MaximumDelay);
        }
        Integer shown = ActiveImage;
        Fire(onFrameAfter_);
        if (Terminated()) break;
        // If OnFrameAfter moved ActiveImage, its choice is shown next; otherwise playback advances
        // by one frame.
        if (ActiveImage == shown) ++ActiveImage;
      }
      if (loopsLeft > 0) --loopsLeft;
      // Without both dfAnimate and dfLoop, only one pass is played.
      if (!((options_ & dfAnimate) && (options_ & dfLoop))) break;
    }
  }
  ActiveImage = -1;
  Fire(onPaintEnd_);
}

void TGIFPainter::Wait(Integer delay, TGIFSubImage* frame) {
  // Below one unit there is no bitmap build and no timing, only a yield.
  if (delay < 1) {
    std::this_thread::yield();
    return;
  }
  // Building the bitmap counts as part of the delay.
  OnGuiThread([&] {
    if (!Terminated()) frame->Bitmap();
  });
  Int64 now = MonotonicMs();
  Int64 wait;
  // At speed 0 an asynchronous painter waits until Stop wakes it; a negative speed returns below
  // without waiting.
  if (speed_ < 1) {
    wait = Async() ? -1 : Int64{MaximumDelay} * DelayUnitMs;
  } else {
    // Half of any overrun of the last wait is taken off this one.
    wait = (Int64{delay} * DelayUnitMs - (now - lastTime_ - debt_) / 2) * 100 / speed_;
    debt_ = wait;
  }
  lastTime_ = now;
  if (Async()) {
    // A negative speed, an overdue frame or a missing wake event means no wait at all.
    if (speed_ < 0 || (wait <= 0 && speed_ != 0) || !wake_) return;
    DWORD ms = wait < 0 ? INFINITE : static_cast<DWORD>(wait);
    // When woken early, timing restarts from now with no overrun carried over.
    if (wake_->WaitFor(ms) == wrSignaled) {
      debt_ = 0;
      lastTime_ = MonotonicMs();
    }
    return;
  }
  // A synchronous painter keeps its thread's messages flowing while it waits.
  Int64 remaining = std::max<Int64>(wait, 1);
  while (remaining > 0 && !Terminated()) {
    Int64 slice = std::min<Int64>(remaining, 100);
    Int64 t0 = MonotonicMs();
    SleepMs(static_cast<DWORD>(slice));
    remaining -= std::max<Int64>(MonotonicMs() - t0, 1);
    MSG msg;
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
      // WM_QUIT is posted again for the outer message loop, and the painter ends.
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<Integer>(msg.wParam));
        Terminate();
        break;
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
}

void TGIFPainter::PaintFrame(TGIFSubImage* frame, Integer disposal) {
  OnGuiThread([&] {
    if (Terminated() || !image_) return;
    if (backup_) {
      PaintBufferedFrame(frame, disposal);
    } else {
      frame->Draw(canvas_, rect_, options_ & dfTransparent, options_ & dfTile);
      started_ = true;
    }
    // The image's own bitmap changed under its users: let them repaint.
    if (image_->bitmap_ && canvas_ == image_->bitmap_->Canvas()) image_->SignalChanged();
  });
}

void TGIFPainter::PaintBufferedFrame(TGIFSubImage* frame, Integer disposal) {
  if ((options_ & dfValidateCanvas)) {
    DWORD type = GetObjectType(validatedDC_);
    if (type != OBJ_DC && type != OBJ_MEMDC) {
      Terminate();
      return;
    }
  }
  bool clearFirst = (options_ & dfClearOnLoop) && ActiveImage == 0;
  const RECT area{0, 0, rect_.Width(), rect_.Height()};
  TCanvas* target = nullptr;
  RECT targetRect = area;
  bool show = true;
  // Disposals 0 to 2 draw into backup_, which is then copied to the canvas, so the picture builds
  // up there.
  if (disposal < 2 || disposal == 2) {
    target = backup_->Canvas();
  } else if (disposal == 3 && previousDisposal_ < 2) {
    // Restore-to-previous: the backup keeps the picture without this frame.
    target = canvas_;
    targetRect = rect_;
    show = false;
  } else if (disposal == 3) {
    CopyCanvas(frameBuffer_->Canvas(), area, backup_->Canvas(), area);
    target = frameBuffer_->Canvas();
  } else {
    // Disposal values above 3 draw nothing.
    return;
  }
  if (clearFirst) EraseFrameArea(frame);
  frame->Draw(target, targetRect, options_ & dfTransparent, options_ & dfTile);
  if (show) CopyCanvas(canvas_, rect_, target, area);
  // The area is cleared in backup_ only after the frame was shown, so the next frame starts from
  // the erased picture.
  if (disposal == 2) EraseFrameArea(frame);
  started_ = true;
}

// Erases, in backup_, the target area the frame covered: back to the saved background when
// painting is transparent, otherwise to the backdrop colour.
void TGIFPainter::EraseFrameArea(TGIFSubImage* frame) {
  if (!image_) return;
  const Integer w = rect_.Width(), h = rect_.Height();
  Integer iw = std::max<Integer>(image_->Width(), 1), ih = std::max<Integer>(image_->Height(), 1);
  std::vector<RECT> areas;
  if ((options_ & dfTile) && ((options_ & dfTransparent) || (frame->Width() < iw && frame->Height() < ih))) {
    for (Integer y = frame->Top(); y < h; y += ih)
      for (Integer x = frame->Left(); x < w; x += iw)
        areas.push_back(RECT{x, y, x + frame->Width(), y + frame->Height()});
  } else {
    // Without tiling, the frame's rectangle is scaled from image to target coordinates, rounded to
    // nearest: left 10 of a 100-pixel image in a 250-pixel target gives (2500 + 50) / 100 = 25.
    auto scale = [](Integer v, Integer to, Integer from) {
      return static_cast<Integer>((static_cast<int64_t>(v) * to + from / 2) / from);
    };
    areas.push_back(RECT{scale(frame->Left(), w, iw), scale(frame->Top(), h, ih),
                         scale(frame->Left() + frame->Width(), w, iw),
                         scale(frame->Top() + frame->Height(), h, ih)});
  }
  TCanvas* b = backup_->Canvas();
  for (const RECT& a : areas) {
    if (background_ && (options_ & dfTransparent)) {
      CopyCanvas(b, a, background_->Canvas(), a);
    } else {
      b->Brush()->SetColor(backdrop_);
      b->FillRect(a);
    }
  }
}

TGIFPainter* StartPainter(TGIFImage* image, TGIFPainter** backRef, TCanvas* canvas,
                          TGIFDrawOptions options, const RECT& rect) {
  // The back reference is cleared first, so a null answer always leaves it null.
  if (backRef) *backRef = nullptr;
  if (!image || image->Empty() || rect.IsEmpty()) return nullptr;
  if (image->Count() == 1) options &= static_cast<TGIFDrawOptions>(~(dfAsync | dfAnimate));
  auto* p = new TGIFPainter(image, options, rect, canvas, backRef);
  {
    std::lock_guard<std::recursive_mutex> lock(image->PainterLock());
    image->Painters().push_back(p);
  }
  p->onPaintStart_ = image->OnPaintStart;
  p->onFrameBefore_ = image->OnFrameBefore;
  p->onFrameAfter_ = image->OnFrameAfter;
  p->onPassStart_ = image->OnPassStart;
  p->onPaintEnd_ = image->OnPaintEnd;
  if (p->Async()) {
    p->SetPriority(image->PainterPriority);
    return p;
  }
  // A synchronous painter plays to its end here and is deleted even if RunHere rethrows.
  std::unique_ptr<TGIFPainter> owned(p);
  owned->RunHere();
  return nullptr;
}

// ---- the image's side ----

void TGIFImage::StopDrawingPainter() {
  // An asynchronous painter ends only after its pending Synchronize calls run. So the lock is
  // released and those calls are pumped until Done clears drawPainter_.
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(painterLock_);
      if (!drawPainter_) break;
      drawPainter_->Stop();
      if (!drawPainter_->Async()) break;
    }
    PumpSynchronize();
  }
  bitmap_.reset();
}

void TGIFImage::StopAllPainters() {
  // Repeats until the list is empty or no asynchronous painter is left; Stop only marks a
  // synchronous painter terminated.
  for (;;) {
    Integer async = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(painterLock_);
      if (painters_.empty()) break;
      for (TGIFPainter* p : painters_) {
        p->Stop();
        if (p->Async()) ++async;
      }
    }
    if (async == 0) break;
    PumpSynchronize();
  }
  bitmap_.reset();
}

void TGIFImage::Draw(TCanvas* canvas, const RECT& rect) {
  // drawing_ blocks re-entry, for example from a painter event that calls Draw; TReset clears it
  // on every return.
  if (drawing_ || Empty()) return;
  drawing_ = true;
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{drawing_};
  const bool transparent = PaintOptions & dfTransparent, tile = PaintOptions & dfTile;
  if (Count() == 1 || !(PaintOptions & dfAnimate)) {
    frames_[0]->Draw(canvas, rect, transparent, tile);
    return;
  }
  auto drawBitmap = [&] {
    if (!bitmap_) return;
    HDC dst = canvas->Handle(), src = bitmap_->Canvas()->Handle();
    if (tile) {
      for (Integer y = rect.top; y < rect.bottom; y += std::max<Integer>(Height(), 1))
        for (Integer x = rect.left; x < rect.right; x += std::max<Integer>(Width(), 1))
          BitBlt(dst, x, y, Width(), Height(), src, 0, 0, SRCCOPY);
    } else {
      StretchBlt(dst, rect.left, rect.top, rect.Width(), rect.Height(), src, 0, 0, Width(),
                 Height(), SRCCOPY);
    }
  };
  // While a painter feeds bitmap_, a later Draw just shows the current bitmap.
  if (bitmap_ && !(PaintOptions & dfDirectDraw)) {
    drawBitmap();
    return;
  }
  TGIFPainter* painter = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(painterLock_);
    if (drawPainter_ && drawPainter_->Canvas() == canvas && drawPainter_->Rect() == rect) return;
  }
  StopDrawingPainter();
  TCanvas* target = canvas;
  RECT targetRect = rect;
  // Unless drawing directly, the painter draws into bitmap_ at the image's own size. bitmap_ is
  // seeded with the canvas area under the target, and drawBitmap scales it back onto the canvas.
  if (!(PaintOptions & dfDirectDraw)) {
    bitmap_ = std::make_unique<TBitmap>();
    bitmap_->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(std::max<Integer>(Width(), 1),
                                                                  std::max<Integer>(Height(), 1), 32)));
    StretchBlt(bitmap_->Canvas()->Handle(), 0, 0, Width(), Height(), canvas->Handle(), rect.left,
               rect.top, rect.Width(), rect.Height(), SRCCOPY);
    target = bitmap_->Canvas();
    targetRect = RECT{0, 0, Width(), Height()};
  }
  {
    std::lock_guard<std::recursive_mutex> lock(painterLock_);
    painter = StartPainter(this, &drawPainter_, target, PaintOptions, targetRect);
    if (painter) painter->Start();
  }
  // No painter means a synchronous one has already played into bitmap_, or there was nothing to
  // play.
  if (!painter || (PaintOptions & dfDirectDraw)) {
    if (!painter && !(PaintOptions & dfDirectDraw)) drawBitmap();
    return;
  }
  // Show the first frame now: wait until the painter has painted it.
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(painterLock_);
      if (!drawPainter_ || drawPainter_->Started()) break;
    }
    PumpSynchronize();
  }
  drawBitmap();
}
