// Fixture for the controls' window tests: the class library's headless
// fixture, with the application-wide controller freed between cases.
#pragma once

#include "controls/ovcbase.h"
#include "platform/gui/classlibtest.h"

class OvcWindowTest : public ClassLibTest {
 protected:
  void TearDown() override {
    FreeDefaultController();
    ClassLibTest::TearDown();
  }
  // Moves the clock on and handles what became due (timers among it).
  void Advance(Int64 ms) {
    clock_.Advance(ms);
    Pump();
  }
};
