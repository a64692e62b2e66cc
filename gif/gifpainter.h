// The animation painter: plays a TGIFImage on a canvas with each frame's
// delay and disposal, the loop extension and the image's PlaybackSpeed,
// either on a thread of its own (dfAsync) or on the caller's thread.
//
// Threads: an asynchronous painter never touches a canvas or fires an event
// from its own thread; all of that runs on the GUI thread through
// Synchronize, so the GUI thread must keep running CheckSynchronize (its
// message loop does) while painters play. The image's painter list is
// guarded by TGIFImage::PainterLock().
#pragma once

#include <memory>

#include "gif/gifimage.h"
#include "platform/rtl/threads.h"

// Milliseconds per unit of a frame's delay (hundredths of a second), the
// delay of a frame that gives none, the shortest delay honoured, and the
// longest a synchronous painter waits.
inline constexpr Integer DelayUnitMs = 10;
inline constexpr Integer DefaultDelay = 10;
inline constexpr Integer MinimumDelay = 3;
inline constexpr Integer MaximumDelay = 1000;

class TGIFPainter : public TThread {
 public:
  // Created suspended. `backRef` (may be null) is set to the painter and
  // cleared when it ends. An asynchronous painter frees itself when it ends.
  TGIFPainter(TGIFImage* image, TGIFDrawOptions options, const RECT& rect, TCanvas* canvas,
              TGIFPainter** backRef);
  ~TGIFPainter() override;

  // Resumes an asynchronous painter.
  void Start();
  // Asks the painter to end and cuts a running delay short.
  void Stop();
  bool Async() const { return (options_ & dfAsync) != 0; }
  TCanvas* Canvas() const { return canvas_; }
  const RECT& Rect() const { return rect_; }
  // The frame being shown, -1 when not painting. OnFrameAfter may change it.
  Integer ActiveImage = -1;
  bool Started() const { return started_.load(); }
  TGIFDrawOptions Options() const { return options_; }

  // Runs a synchronous painter to its end on the calling thread.
  void RunHere();

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  friend TGIFPainter* StartPainter(TGIFImage*, TGIFPainter**, TCanvas*, TGIFDrawOptions, const RECT&);
  void Run();
  void Fire(const TNotifyEvent& event);
  // Runs `paint` on the GUI thread (at once for a synchronous painter).
  void OnGuiThread(const std::function<void()>& paint);
  void Wait(Integer delay, TGIFSubImage* frame);
  void PaintFrame(TGIFSubImage* frame, Integer disposal);
  void PaintBufferedFrame(TGIFSubImage* frame, Integer disposal);
  void EraseFrameArea(TGIFSubImage* frame);
  void Done();

  TGIFImage* image_;          // null once the image forgot this painter
  TCanvas* canvas_;
  RECT rect_;
  TGIFDrawOptions options_;
  std::atomic<bool> started_{false};
  bool restart_ = false;
  TGIFPainter** backRef_;
  std::unique_ptr<TBitmap> backup_, frameBuffer_, background_;
  std::unique_ptr<TEvent> wake_;  // auto-reset; only for asynchronous animations
  Integer speed_;
  TColor backdrop_ = clWhite;
  Integer previousDisposal_ = 1;
  HDC validatedDC_ = 0;
  Int64 lastTime_ = 0, debt_ = 0;
  bool done_ = false;
  std::exception_ptr failure_;
  TNotifyEvent onPaintStart_, onFrameBefore_, onFrameAfter_, onPassStart_, onPaintEnd_;
};

// Creates a painter for the image, lists it and answers it (an asynchronous
// one, which the caller starts); a synchronous one runs at once and none is
// answered. Nothing for an empty image or rectangle.
TGIFPainter* StartPainter(TGIFImage* image, TGIFPainter** backRef, TCanvas* canvas,
                          TGIFDrawOptions options, const RECT& rect);
