// Timed effects: the frame operation of the engine as a loop of numbered
// steps whose size adapts to the measured drawing speed, so that a run lasts
// Milliseconds. Between frames the loop sleeps while the window system keeps
// painting (TEWaitFrame); input stays queued.
#pragma once

#include "transitions/transeff.h"

class TTimedTransitionEffect : public TTransitionEffect {
 public:
  explicit TTimedTransitionEffect(TComponent* owner) : TTransitionEffect(owner) {}

 protected:
  void ExecuteFrames(TTETransitionData& data) override;
  // Prepares a pass and sets the number of steps; the base makes the dirty
  // list with the whole area as its bounds.
  virtual void Initialize(TTETransitionData& data, Integer& steps);
  // Frees what Initialize made; called also when a frame throws.
  virtual void Finalize(TTETransitionData& data);
  virtual void RunTimed(Integer unit, Integer steps, TTETransitionData& data);
  // Draws the frame for `position` (1 .. steps - 1); the base polls for an
  // abort (throttled).
  virtual void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
                    Integer delta);
  // The smallest step, and the granularity of steps.
  virtual Integer StepUnit() const { return 1; }
  // Copies the pass's target image to the render window (the last frame).
  void ShowFinal(TTETransitionData& data);
};

// The step size after a frame (RunTimed's rule, a pure function for tests):
// `remaining` ms and `left` steps to go, the frame cost `cost` in ms. A cost of
// 0 or less (a clock that did not move) takes one unit per step.
double TENextStepSize(double remaining, double left, double cost, Integer unit);
