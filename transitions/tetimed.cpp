/*
 * Runs an effect's pass as numbered steps. ExecuteFrames asks Initialize for a step count. With no
 * duration it walks fixed steps of StepUnit. Otherwise it hands off to RunTimed, which times each
 * frame and sizes the next step with TENextStepSize so the pass ends near Milliseconds. Each Step
 * is followed by a Flush, and ShowFinal puts the target image up at the end. Finalize and
 * SetCurrentWork(nullptr) run whether the frames return or throw.
 */
#include "transitions/tetimed.h"

#include <algorithm>
#include <cmath>

// Zero steps by default, so an effect that sets no count draws no frames and ExecuteFrames goes
// straight to Finalize.
void TTimedTransitionEffect::Initialize(TTETransitionData& data, Integer& steps) {
  auto list = std::make_unique<TFCDirtyRects>();
  list->Bounds = RECT{0, 0, data.Width, data.Height};
  SetDirtyRects(std::move(list));
  steps = 0;
}

void TTimedTransitionEffect::Finalize(TTETransitionData&) { SetDirtyRects(nullptr); }

void TTimedTransitionEffect::Step(TTETransitionData&, Integer, Integer, Integer, Integer) {
  CheckAbort(true);
}

// The copy makes the last frame exactly the target even when the last step stopped short of it or
// the run was aborted.
void TTimedTransitionEffect::ShowFinal(TTETransitionData& data) {
  data.Present();
  if (data.DstBmp && RenderWindow())
    RenderWindow()->CopyFrom(data.DstBmp, RECT{0, 0, data.Width, data.Height});
}

void TTimedTransitionEffect::ExecuteFrames(TTETransitionData& data) {
  CheckAbort(false);
  if (Aborted()) return;
  Integer steps = 0;
  Initialize(data, steps);
  try {
    // Checked again because Initialize itself may have taken time.
    CheckAbort(false);
    if (!Aborted() && steps > 0) {
      // A unit below 1 would never move the position on.
      Integer unit = std::max<Integer>(StepUnit(), 1);
      SetCurrentWork(data.Bitmap);
      if (Milliseconds() > 0) {
        RunTimed(unit, steps, data);
      } else {
        // Position `steps` itself is never stepped; ShowFinal covers it. For example, steps 10 and
        // unit 3 draw 3, 6 and 9.
        for (Integer p = unit; p < steps; p += unit) {
          Step(data, p, p - unit, steps, unit);
          if (Aborted()) break;
          Flush(false);
        }
        ShowFinal(data);
      }
    }
  } catch (...) {
    Finalize(data);
    SetCurrentWork(nullptr);
    throw;
  }
  Finalize(data);
  SetCurrentWork(nullptr);
}

// Fits the remaining steps into the remaining time at the last frame's cost. For example,
// remaining 200 ms, left 100 and cost 10 ms leave 20 frames, so the size is 5; with unit 4, 5
// rounds up to 8. The result is capped at `left`.
double TENextStepSize(double remaining, double left, double cost, Integer unit) {
  if (remaining <= 0) return left;
  double s;
  if (cost <= 0) {
    s = unit;
  } else {
    s = left / (remaining / cost);
    if (s < unit) {
      s = unit;
    } else if (unit > 1) {
      long r = std::lround(s);
      if (r % unit != 0) s = static_cast<double>((r / unit + 1) * unit);
    }
  }
  return s > left ? left : s;
}

void TTimedTransitionEffect::RunTimed(Integer unit, Integer steps, TTETransitionData& data) {
  TTEChrono chrono;
  chrono.Start();
  const double total = Milliseconds();
  double planned = total / steps;
  double size = 1;
  if (unit > size) size = unit;
  if (steps < size) size = steps;
  double lastEnd = 0;
  double flushTime = 0;
  Integer p = static_cast<Integer>(std::lround(size));
  Integer q = 0;
  while (p < steps) {
    Step(data, p, q, steps, p - q);
    if (Aborted()) break;
    double f0 = chrono.Milliseconds();
    Flush(false);
    double prevFlush = flushTime;
    flushTime = chrono.Milliseconds() - f0;
    // Budget minus the time since the last frame ended (this frame's draw and flush) and minus the
    // previous frame's flush. For example, planned 20, elapsed 12 and prevFlush 2 give a 6 ms
    // wait.
    double wait = planned - prevFlush - (chrono.Milliseconds() - lastEnd);
    double waited = 0;
    if (wait > 0) {
      double w0 = chrono.Milliseconds();
      TEWaitFrame(wait);
      waited = chrono.Milliseconds() - w0;
    }
    double prevEnd = lastEnd;
    lastEnd = chrono.Milliseconds();
    double remaining = total - lastEnd;
    double left = steps - p;
    // The frame's own work, sleep excluded.
    double cost = lastEnd - prevEnd - waited;
    size = TENextStepSize(remaining, left, cost, unit);
    // For example, remaining 200 ms, left 100 and size 5 give 20 frames, so 10 ms each.
    planned = remaining / (left / size);
    q = p;
    p = static_cast<Integer>(std::lround(p + size));
  }
  ShowFinal(data);
  chrono.Pause();
}
