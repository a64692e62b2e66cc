/*
 * Implements the clock control: copying its option sets, the time arithmetic, starting and
 * stopping, ticking and painting. SetActive adds a 500 ms trigger to the controller's timer pool.
 * Each Tick works out a time for the current mode and hands it to ShowTime, which fires the change
 * events, refreshes the LED text and invalidates. SetDisplayed sets the shown time without events.
 * Paint renders through PaintClock and DrawHand into a kept buffer. In digital mode a child LED
 * display is created, and its size fixes the control's bounds; displayed_ and
 * lastHour_/lastMinute_/lastSecond_ are shared by ShowTime, SetDisplayed and painting.
 */
#include "controls/ovcclock.h"

#include <cassert>
#include <cmath>

#include "platform/ws/gdi.h"
#include "platform/ws/regions.h"

namespace {

// Interval of the clock's trigger; stopwatch and countdown read elapsed time from the pool's
// callback rather than counting ticks.
constexpr Integer kTickMs = 500;
constexpr double kPi = 3.14159265358979323846;

// Rounds halves to even, as the face's geometry is defined.
Integer RoundEven(double v) { return static_cast<Integer>(std::nearbyint(v)); }

double Rad(double degrees) { return degrees * kPi / 180.0; }

// The angle in degrees of dial position `p` (0..59, 0 at the top).
Integer DialAngle(Integer p) { return (RoundEven(p / 60.0 * 360.0) + 90) % 360; }

// Goes through ClockElapsedTime, so counts beyond a day become whole days plus a time of day; the
// multiply is done in Int64.
TDateTime SecondsToTime(Integer seconds) {
  return ClockElapsedTime(static_cast<Int64>(seconds) * 1000);
}

// Raised by CountdownSeconds before anything is assigned, so callers keep their previous state.
void RaiseNegativeStart() { throw EConvertError("Invalid argument to time encode"); }

}  // namespace

// ---- options -------------------------------------------------------------------------

void TOvcHandOptions::Assign(TPersistent* source) {
  // Any other source type falls back to the base Assign.
  auto* o = dynamic_cast<TOvcHandOptions*>(source);
  if (o == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  hourColor_ = o->hourColor_;
  hourLength_ = o->hourLength_;
  hourWidth_ = o->hourWidth_;
  minuteColor_ = o->minuteColor_;
  minuteLength_ = o->minuteLength_;
  minuteWidth_ = o->minuteWidth_;
  secondColor_ = o->secondColor_;
  secondLength_ = o->secondLength_;
  secondWidth_ = o->secondWidth_;
  showSecondHand_ = o->showSecondHand_;
  solidHands_ = o->solidHands_;
  OnChange = o->OnChange;
  // Fires once after the whole copy, even when every value was already equal, unlike the per-field
  // setters.
  Changed();
}

void TOvcDigitalOptions::Assign(TPersistent* source) {
  auto* o = dynamic_cast<TOvcDigitalOptions*>(source);
  if (o == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  militaryTime_ = o->militaryTime_;
  onColor_ = o->onColor_;
  offColor_ = o->offColor_;
  bgColor_ = o->bgColor_;
  size_ = o->size_;
  showSeconds_ = o->showSeconds_;
  OnChange = o->OnChange;
  Changed();
}

// ---- time arithmetic ---------------------------------------------------------------

TDateTime ClockWallTime(TDateTime now, Integer hourOffset, Integer minuteOffset) {
  Word h = 0, m = 0, s = 0, ms = 0;
  DecodeTime(now, h, m, s, ms);
  // Whole minutes of the day, wrapped by floor modulo so that any offset
  // (negative ones too) lands inside the day.
  Integer total = h * 60 + m + hourOffset * 60 + minuteOffset;
  // Example: 01:30 with hourOffset -3 gives 90 - 180 = -90; C++ % keeps the sign, so -90 stays,
  // and the next line makes it 1350, which is 22:30.
  total %= 1440;
  if (total < 0) total += 1440;
  assert(total >= 0 && total < 1440);
  // Seconds and milliseconds come unchanged from `now`; offsets never touch them.
  return EncodeTime(static_cast<Word>(total / 60), static_cast<Word>(total % 60), s, ms);
}

TDateTime ClockElapsedTime(Int64 elapsedMs) {
  // Negative input is clamped, so the result is never before zero.
  if (elapsedMs < 0) elapsedMs = 0;
  const Int64 seconds = elapsedMs / 1000;
  const Int64 days = elapsedMs / 86400000;
  // Example: 90061000 ms gives 90061 s, 1 day and 3661 s in the day, so 1 + 01:01:01.
  const Int64 inDay = seconds % 86400;
  return static_cast<double>(days) + EncodeTime(static_cast<Word>(inDay / 3600),
                                                static_cast<Word>(inDay / 60 % 60),
                                                static_cast<Word>(inDay % 60), 0);
}

Integer ClockLedColumns(bool showSeconds, bool twentyFourHour) {
  if (showSeconds) return twentyFourHour ? 8 : 11;
  return twentyFourHour ? 5 : 8;
}

// ---- clock ---------------------------------------------------------------------------

TOvcCustomClock::TOvcCustomClock(TComponent* owner)
    : TOvcCustomControlEx(owner),
      face_(std::make_unique<TBitmap>()),
      handOptions_(std::make_unique<TOvcHandOptions>()),
      digitalOptions_(std::make_unique<TOvcDigitalOptions>()) {
  // The analog default size; savedWidth_/savedHeight_ start at the same 136.
  SetBounds(Left(), Top(), 136, 136);
  // The options are owned by the clock, so these captures of this never outlive it. A hand change
  // only repaints in analog mode; a digital change only re-lays out the LED in digital mode.
  handOptions_->OnChange = [this](TObject*) {
    if (displayMode_ == dmAnalog) Invalidate();
  };
  digitalOptions_->OnChange = [this](TObject*) {
    if (displayMode_ == dmDigital) ApplyDigitalOptions();
  };
}

TOvcCustomClock::~TOvcCustomClock() { StopTrigger(); }

// Removes the trigger only while its controller is still known; Notification clears both when the
// controller goes, so no call reaches a freed pool. Both fields are reset in every case.
void TOvcCustomClock::StopTrigger() {
  if (triggerController_ != nullptr && trigger_ >= 0)
    triggerController_->TimerPool()->RemoveTrigger(trigger_);
  trigger_ = -1;
  triggerController_ = nullptr;
}

// Reached because SetActive registers the clock with FreeNotification when it adds the trigger.
void TOvcCustomClock::Notification(TComponent* component, TOperation operation) {
  // The pool goes with its controller, and the trigger with it.
  if (operation == opRemove && component != nullptr && component == triggerController_) {
    triggerController_ = nullptr;
    trigger_ = -1;
  }
  TOvcCustomControlEx::Notification(component, operation);
}

// Example: 0 h, -5 m, 10 s gives -290 and raises; 1 h, -5 m, 0 s gives 3300.
Integer TOvcCustomClock::CountdownSeconds(Integer h, Integer m, Integer s) const {
  const Integer total = h * 3600 + m * 60 + s;
  if (total < 0) RaiseNegativeStart();
  return total;
}

void TOvcCustomClock::ShowCountdownStart() {
  // If CountdownSeconds raises, neither countdownSeconds_ nor the display changes.
  countdownSeconds_ = CountdownSeconds(hourOffset_, minuteOffset_, secondOffset_);
  SetDisplayed(SecondsToTime(countdownSeconds_));
}

void TOvcCustomClock::SetActive(bool value) {
  // While streaming, the value is only remembered; Loaded applies it once every other property has
  // been read.
  if (ComponentState().Contains(csLoading)) {
    streamedActive_ = value;
    return;
  }
  if (value == active_) return;
  if (value) {
    // Checked before anything changes, so a refused start leaves the clock
    // as it was.
    if (clockMode_ == cmCountdownTimer)
      countdownSeconds_ = CountdownSeconds(hourOffset_, minuteOffset_, secondOffset_);
    // twentyFourHour_ is what UpdateLedText uses to choose its pattern.
    if (displayMode_ == dmDigital) twentyFourHour_ = digitalOptions_->MilitaryTime();
    // Only one trigger is added; reactivating after a stop adds a fresh one, so the pool's elapsed
    // time restarts from zero.
    if (trigger_ < 0) {
      TOvcController* c = Controller();
      trigger_ = c->TimerPool()->AddTrigger(
          [this](TObject*, Integer, Integer elapsed, Integer) { Tick(elapsed); }, kTickMs);
      triggerController_ = c;
      c->FreeNotification(this);
    }
    active_ = true;
    // Initial display per mode: the offset wall time, zero for the stopwatch, the full length for
    // a countdown.
    if (clockMode_ == cmClock) {
      ShowTime(ClockWallTime(TimeSource ? TimeSource() : Now(), hourOffset_, minuteOffset_));
    } else if (clockMode_ == cmTimer) {
      SetDisplayed(0);
    } else {
      SetDisplayed(SecondsToTime(countdownSeconds_));
    }
  } else {
    // The display keeps its last value; only the trigger goes.
    active_ = false;
    StopTrigger();
  }
  Invalidate();
}

void TOvcCustomClock::Loaded() {
  TOvcCustomControlEx::Loaded();
  if (displayMode_ == dmDigital) ApplyDigitalOptions();
  Invalidate();
  // Last, so a streamed start sees the final mode, offsets and display.
  SetActive(streamedActive_);
}

void TOvcCustomClock::SetClockMode(TOvcClockMode value) {
  if (value == clockMode_) return;
  // Stopped first, so the trigger never ticks in the new mode against the old elapsed time.
  if (active_) SetActive(false);
  clockMode_ = value;
  // Wall clock gets 12-hour text, the other modes 24-hour; in digital mode this change relays out
  // the LED through OnChange.
  digitalOptions_->SetMilitaryTime(value != cmClock);
  if (value == cmCountdownTimer) {
    ShowCountdownStart();
  } else {
    SetDisplayed(0);
  }
  Invalidate();
}

void TOvcCustomClock::SetDisplayMode(TOvcClockDisplayMode value) {
  if (value == displayMode_) return;
  displayMode_ = value;
  if (value == dmAnalog) {
    // led_ is cleared before SetBounds, so the override no longer forces the LED's size.
    delete led_;
    led_ = nullptr;
    // Example: a saved 200x100 comes back as 136x136; a saved 100x200 is restored as is.
    if (savedHeight_ < savedWidth_) {
      SetBounds(Left(), Top(), 136, 136);
    } else {
      SetBounds(Left(), Top(), savedWidth_, savedHeight_);
    }
  } else {
    // Saved before the LED exists, since ApplyDigitalOptions then resizes the control to the
    // display.
    savedWidth_ = Width();
    savedHeight_ = Height();
    led_ = new TOvcLEDClockDisplay(this);
    led_->SetParent(this);
    led_->SetLeft(0);
    led_->SetTop(0);
    ApplyDigitalOptions();
    if (active_ && clockMode_ == cmClock)
      ShowTime(ClockWallTime(TimeSource ? TimeSource() : Now(), hourOffset_, minuteOffset_));
  }
  Invalidate();
}

void TOvcCustomClock::ApplyDigitalOptions() {
  // No-op in analog mode, where there is no LED.
  if (led_ == nullptr) return;
  twentyFourHour_ = digitalOptions_->MilitaryTime();
  led_->SetBgColor(digitalOptions_->BgColor());
  led_->SetOnColor(digitalOptions_->OnColor());
  led_->SetOffColor(digitalOptions_->OffColor());
  // Example: seconds shown with 12-hour text gives 11 columns.
  led_->SetLayout(1, ClockLedColumns(digitalOptions_->ShowSeconds(), twentyFourHour_),
                  static_cast<Byte>(digitalOptions_->Size()));
  UpdateLedText();
  // Called after the layout, so the control takes the LED's size as it stands after the new
  // layout.
  SetBounds(Left(), Top(), led_->Width(), led_->Height());
  Invalidate();
}

void TOvcCustomClock::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  if (led_ != nullptr) {
    // A digital clock is always the size of its display.
    width = led_->Width();
    height = led_->Height();
  }
  TOvcCustomControlEx::SetBounds(left, top, width, height);
  Invalidate();
}

void TOvcCustomClock::SetDrawMarks(bool value) {
  if (value == drawMarks_) return;
  drawMarks_ = value;
  Invalidate();
}

void TOvcCustomClock::SetClockFace(TBitmap* value) {
  if (value) {
    face_->Assign(value);
  } else {
    // A fresh empty bitmap, which PaintClock then skips.
    face_ = std::make_unique<TBitmap>();
  }
  Invalidate();
}

bool TOvcCustomClock::LoadClockFace(const std::string& fileName) {
  // Loaded into a local bitmap first, so a failed or empty load leaves face_ untouched; only
  // Exception-derived errors are caught.
  TBitmap loaded;
  try {
    loaded.LoadFromFile(fileName);
  } catch (const Exception&) {
    return false;
  }
  if (loaded.Empty()) return false;
  SetClockFace(&loaded);
  return true;
}

void TOvcCustomClock::SetHourOffset(Integer value) {
  if (value < -24 || value > 24 || value == hourOffset_) return;
  // The start is recomputed before the field changes, so a raise leaves the offset. While a
  // countdown runs, Tick measures against the new length, so the remaining time shifts at once.
  if (clockMode_ == cmCountdownTimer) {
    countdownSeconds_ = CountdownSeconds(value, minuteOffset_, secondOffset_);
    hourOffset_ = value;
    SetDisplayed(SecondsToTime(countdownSeconds_));
  } else {
    hourOffset_ = value;
  }
  Invalidate();
}

void TOvcCustomClock::SetMinuteOffset(Integer value) {
  if (value < -60 || value > 60 || value == minuteOffset_) return;
  // Same order as SetHourOffset: check the new start, then store.
  if (clockMode_ == cmCountdownTimer) {
    countdownSeconds_ = CountdownSeconds(hourOffset_, value, secondOffset_);
    minuteOffset_ = value;
    SetDisplayed(SecondsToTime(countdownSeconds_));
  } else {
    minuteOffset_ = value;
  }
  Invalidate();
}

void TOvcCustomClock::SetSecondOffset(Integer value) {
  if (value < -59 || value > 59 || value == secondOffset_) return;
  // Same order as SetHourOffset: check the new start, then store.
  if (clockMode_ == cmCountdownTimer) {
    countdownSeconds_ = CountdownSeconds(hourOffset_, minuteOffset_, value);
    secondOffset_ = value;
    SetDisplayed(SecondsToTime(countdownSeconds_));
  } else {
    secondOffset_ = value;
  }
  Invalidate();
}

void TOvcCustomClock::Tick(Integer elapsedMs) {
  if (!active_) return;
  switch (clockMode_) {
    case cmClock:
      ShowTime(ClockWallTime(TimeSource ? TimeSource() : Now(), hourOffset_, minuteOffset_));
      break;
    case cmTimer:
      ShowTime(ClockElapsedTime(elapsedMs));
      break;
    case cmCountdownTimer: {
      // Example: 90 s with 30500 ms elapsed leaves 59500 ms, shown as 00:00:59.
      const Int64 remaining = static_cast<Int64>(countdownSeconds_) * 1000 - elapsedMs;
      if (remaining > 0) {
        ShowTime(ClockElapsedTime(remaining));
      } else {
        ShowTime(0);
        // Deactivated before the event, so a handler sees an inactive clock and can start it
        // again.
        SetActive(false);
        if (OnCountdownDone) OnCountdownDone(this);
      }
      break;
    }
  }
}

void TOvcCustomClock::SetDisplayed(TDateTime t) {
  displayed_ = t;
  Word ms = 0;
  // Updates the last-shown fields so a following ShowTime of the same h:m:s does nothing; no
  // change events fire here.
  DecodeTime(t, lastHour_, lastMinute_, lastSecond_, ms);
  UpdateLedText();
  Invalidate();
}

void TOvcCustomClock::ShowTime(TDateTime time) {
  Word h = 0, m = 0, s = 0, ms = 0;
  DecodeTime(time, h, m, s, ms);
  // Milliseconds are ignored; only a changed hour, minute or second goes on.
  if (h == lastHour_ && m == lastMinute_ && s == lastSecond_) return;
  displayed_ = time;
  const bool hourChanged = h != lastHour_, minuteChanged = m != lastMinute_,
             secondChanged = s != lastSecond_;
  lastHour_ = h;
  lastMinute_ = m;
  lastSecond_ = s;
  // Events fire after all three fields are updated, in hour, minute, second order.
  if (hourChanged && OnHourChange) OnHourChange(this);
  if (minuteChanged && OnMinuteChange) OnMinuteChange(this);
  if (secondChanged && OnSecondChange) OnSecondChange(this);
  UpdateLedText();
  Invalidate();
}

void TOvcCustomClock::UpdateLedText() {
  if (led_ == nullptr) return;
  const bool seconds = digitalOptions_->ShowSeconds();
  // The pattern follows ShowSeconds and the 12/24-hour choice, matching the columns from
  // ClockLedColumns.
  const char* pattern = seconds ? (twentyFourHour_ ? "hh:mm:ss" : "hh:mm:ss am/pm")
                                : (twentyFourHour_ ? "hh:mm" : "hh:mm am/pm");
  led_->SetCaption(FormatDateTime(pattern, displayed_));
}

void TOvcCustomClock::WndProc(TMessage& message) {
  if (message.Msg == WM_ERASEBKGND) {
    // Background erasing is skipped; Paint covers the whole client from its buffer.
    message.Result = 1;
    return;
  }
  if (message.Msg == WM_GETDLGCODE) {
    message.Result = DLGC_STATIC;
    return;
  }
  TOvcCustomControlEx::WndProc(message);
}

// ---- painting ----------------------------------------------------------------------

void TOvcCustomClock::DrawHand(TCanvas* canvas, Integer position, Integer lengthPercent, Integer width,
                               TColor color, Integer fillValue, bool hourHand) {
  // Half-sizes are at least 1, so the aspect scaling below never divides by zero. Example at
  // 136x136: r 68, a 60% hour hand gives len 40 and d 10.
  const Integer cx = std::max(Width() / 2, 1);
  const Integer cy = std::max(Height() / 2, 1);
  const Integer r = std::min(cx, cy);
  const Integer len = static_cast<Integer>(std::trunc(r * lengthPercent / 100.0));
  // d is where the outline is widest; a width below 2 gives d 0 and the outline collapses to a
  // line.
  const Integer d = width >= 2 ? static_cast<Integer>(std::trunc(len * 0.25)) : 0;
  // The hand points up (negative y) before rotation: 0 centre, 1 inner point, 2 tip, 3 and 5 the
  // shoulders.
  const POINT raw[7] = {{0, 0}, {0, -d}, {0, -len}, {-width, -d}, {0, 0}, {width, -d}, {0, -len}};
  // Position 0 gives angle 0 and the hand stays up; position 15 gives 90, which turns the tip (0,
  // -len) to (len, 0), pointing right.
  const double a = Rad(DialAngle(position) - 90);
  std::vector<POINT> pts;
  for (const POINT& p : raw) {
    Integer x = RoundEven(std::cos(a) * p.x - std::sin(a) * p.y);
    Integer y = RoundEven(std::sin(a) * p.x + std::cos(a) * p.y);
    // Stretched along the longer axis, so the hands follow an elliptical face.
    if (cy < cx) {
      x = RoundEven(x * static_cast<double>(cx) / cy);
    } else {
      y = RoundEven(y * static_cast<double>(cy) / cx);
    }
    pts.push_back(POINT{cx + x, cy + y});
  }
  canvas->Pen()->SetStyle(psSolid);
  canvas->Pen()->SetWidth(1);
  canvas->Pen()->SetColor(color);
  canvas->Brush()->SetColor(handOptions_->SolidHands() ? color : Color());
  canvas->Polygon(pts);
  if (!handOptions_->SolidHands()) {
    // Two of the four inner triangles are lit, by the hand's dial value, so
    // an outlined hand still shows which way it points.
    enum { A, B, C, D };
    // Triangles A..D index the rows of tri. The hour hand is keyed by the hour (0..23); other
    // hands by their dial value, e.g. minute 30 lights B and D, and 0..15 keeps C and A.
    Integer first = C, second = A;
    if (hourHand) {
      const Integer hv = fillValue;
      if (hv == 4 || hv == 5 || hv == 16 || hv == 17) {
        first = A, second = B;
      } else if ((hv >= 6 && hv <= 9) || (hv >= 18 && hv <= 21)) {
        first = B, second = D;
      } else if (hv == 10 || hv == 11 || hv == 22 || hv == 23) {
        first = C, second = D;
      }
    } else if (fillValue >= 16 && fillValue <= 25) {
      first = A, second = B;
    } else if (fillValue >= 26 && fillValue <= 50) {
      first = B, second = D;
    } else if (fillValue >= 51) {
      first = C, second = D;
    }
    const Integer tri[4][3] = {{0, 1, 3}, {0, 1, 5}, {1, 2, 3}, {1, 2, 5}};
    canvas->Brush()->SetColor(clWhite);
    for (Integer t : {first, second})
      canvas->Polygon({pts[tri[t][0]], pts[tri[t][1]], pts[tri[t][2]]});
    // Restores the brush to the control's colour after the white fills.
    canvas->Brush()->SetColor(Color());
  }
}

void TOvcCustomClock::PaintClock(TCanvas* canvas) {
  const RECT client{0, 0, Width(), Height()};
  // Digital mode only fills the background; the child LED display draws the text.
  if (displayMode_ == dmDigital) {
    canvas->Brush()->SetColor(digitalOptions_->BgColor());
    canvas->FillRect(client);
    return;
  }
  canvas->Brush()->SetColor(Color());
  canvas->FillRect(client);
  if (!face_->Empty()) {
    RECT fr = client;
    // The face is inset 3 px when marks are drawn, so it does not cover them, and is clipped to
    // the ellipse; the region is unselected and deleted afterwards.
    if (drawMarks_) fr = RECT{fr.left + 3, fr.top + 3, fr.right - 3, fr.bottom - 3};
    HDC dc = canvas->Handle();
    HRGN rgn = CreateEllipticRgn(fr.left, fr.top, fr.right, fr.bottom);
    SelectClipRgn(dc, rgn);
    canvas->StretchDraw(fr, face_.get());
    SelectClipRgn(dc, 0);
    DeleteObject(rgn);
  }
  const Integer cx = std::max(Width() / 2, 1);
  const Integer cy = std::max(Height() / 2, 1);
  if (drawMarks_) {
    for (Integer i = 0; i < 60; ++i) {
      const double ang = Rad(DialAngle(i));
      // Marks sit at 98% of each half-axis. Example at 68x68: position 0 has angle 90, giving (68,
      // 1), the top.
      const Integer x = RoundEven((1 - std::cos(ang) * 0.98) * cx);
      const Integer y = RoundEven((1 - std::sin(ang) * 0.98) * cy);
      // Every fifth mark is a 3x3 block with blue upper-left and black lower-right; the others are
      // smaller, in gray and white.
      if (i % 5 == 0) {
        canvas->SetPixel(x, y, clGray);
        for (POINT p : {POINT{0, -1}, POINT{-1, 0}, POINT{-1, -1}, POINT{-1, 1}})
          canvas->SetPixel(x + p.x, y + p.y, clBlue);
        for (POINT p : {POINT{0, 1}, POINT{1, 0}, POINT{1, 1}, POINT{1, -1}})
          canvas->SetPixel(x + p.x, y + p.y, clBlack);
      } else {
        canvas->SetPixel(x, y, clSilver);
        for (POINT p : {POINT{0, -1}, POINT{-1, 0}, POINT{-1, -1}}) canvas->SetPixel(x + p.x, y + p.y, clGray);
        for (POINT p : {POINT{0, 1}, POINT{1, 0}, POINT{1, 1}}) canvas->SetPixel(x + p.x, y + p.y, clWhite);
      }
    }
  }
  Word h = 0, m = 0, s = 0, ms = 0;
  DecodeTime(displayed_, h, m, s, ms);
  const TOvcHandOptions& o = *handOptions_;
  // Example: 14:36 gives position 73; DialAngle wraps it to the angle of position 13. The fill
  // value is the hour itself, 0..23.
  DrawHand(canvas, h * 5 + m / 12, o.HourHandLength(), o.HourHandWidth(), o.HourHandColor(), h, true);
  DrawHand(canvas, m, o.MinuteHandLength(), o.MinuteHandWidth(), o.MinuteHandColor(), m, false);
  if (o.ShowSecondHand())
    DrawHand(canvas, s, o.SecondHandLength(), o.SecondHandWidth(), o.SecondHandColor(), s, false);
  const Integer r = std::min(cx, cy);
  // Example: r 68 gives a hub radius of 3 + 1 = 4, drawn over the hands.
  const Integer cap = RoundEven(r * 0.04) + 1;
  canvas->Pen()->SetColor(clBlack);
  canvas->Brush()->SetColor(o.ShowSecondHand() ? o.SecondHandColor() : o.MinuteHandColor());
  canvas->Ellipse(cx - cap, cy - cap, cx + cap, cy + cap);
}

void TOvcCustomClock::Paint() {
  // A zero-sized control paints nothing; the buffer is only resized when the control's size
  // changes.
  if (Width() <= 0 || Height() <= 0) return;
  // Kept between paints: making a bitmap costs far more than a paint.
  if (!buffer_) buffer_ = std::make_unique<TBitmap>();
  if (buffer_->Width() != Width() || buffer_->Height() != Height()) buffer_->SetSize(Width(), Height());
  PaintClock(buffer_->Canvas());
  // The whole picture is built off-screen and copied in one draw.
  Canvas()->Draw(0, 0, buffer_.get());
}
