// A clock control: an analog face with hands and minute marks (optionally
// over a bitmap) or an LED display. It runs as a wall clock with hour and
// minute offsets, as a stopwatch or as a countdown, ticking every 500 ms on
// its controller's timer pool.
#pragma once

#include <functional>
#include <memory>

#include "controls/o32ledlabel.h"
#include "controls/ovcbase.h"
#include "platform/rtl/dateutils.h"

enum TOvcClockMode { cmClock, cmTimer, cmCountdownTimer };
enum TOvcClockDisplayMode { dmAnalog, dmDigital };

// A clock's set of display options; OnChange fires after any of them changes
// to a new value, so the clock repaints only on a real change.
class TOvcClockOptions : public TPersistent {
 public:
  TNotifyEvent OnChange;

 protected:
  template <class T>
  void Set(T& field, T v) {
    if (field == v) return;
    field = v;
    Changed();
  }
  void Changed() {
    if (OnChange) OnChange(this);
  }
};

class TOvcHandOptions : public TOvcClockOptions {
 public:
  TColor HourHandColor() const { return hourColor_; }
  void SetHourHandColor(TColor v) { Set(hourColor_, v); }
  // Lengths are percents of the face's radius, 0..100 (others ignored).
  Integer HourHandLength() const { return hourLength_; }
  void SetHourHandLength(Integer v) { SetPercent(hourLength_, v); }
  // Widths below 1 are ignored.
  Integer HourHandWidth() const { return hourWidth_; }
  void SetHourHandWidth(Integer v) { SetWidth(hourWidth_, v); }
  TColor MinuteHandColor() const { return minuteColor_; }
  void SetMinuteHandColor(TColor v) { Set(minuteColor_, v); }
  Integer MinuteHandLength() const { return minuteLength_; }
  void SetMinuteHandLength(Integer v) { SetPercent(minuteLength_, v); }
  Integer MinuteHandWidth() const { return minuteWidth_; }
  void SetMinuteHandWidth(Integer v) { SetWidth(minuteWidth_, v); }
  TColor SecondHandColor() const { return secondColor_; }
  void SetSecondHandColor(TColor v) { Set(secondColor_, v); }
  Integer SecondHandLength() const { return secondLength_; }
  void SetSecondHandLength(Integer v) { SetPercent(secondLength_, v); }
  Integer SecondHandWidth() const { return secondWidth_; }
  void SetSecondHandWidth(Integer v) { SetWidth(secondWidth_, v); }
  bool ShowSecondHand() const { return showSecondHand_; }
  void SetShowSecondHand(bool v) { Set(showSecondHand_, v); }
  bool SolidHands() const { return solidHands_; }
  void SetSolidHands(bool v) { Set(solidHands_, v); }
  void Assign(TPersistent* source) override;

 private:
  void SetPercent(Integer& field, Integer v) {
    if (v >= 0 && v <= 100) Set(field, v);
  }
  void SetWidth(Integer& field, Integer v) {
    if (v >= 1) Set(field, v);
  }
  TColor hourColor_ = clBlack;
  Integer hourLength_ = 60;
  Integer hourWidth_ = 4;
  TColor minuteColor_ = clBlack;
  Integer minuteLength_ = 80;
  Integer minuteWidth_ = 3;
  TColor secondColor_ = clRed;
  Integer secondLength_ = 90;
  Integer secondWidth_ = 1;
  bool showSecondHand_ = true;
  bool solidHands_ = true;
};

class TOvcDigitalOptions : public TOvcClockOptions {
 public:
  bool MilitaryTime() const { return militaryTime_; }
  void SetMilitaryTime(bool v) { Set(militaryTime_, v); }
  TColor OnColor() const { return onColor_; }
  void SetOnColor(TColor v) { Set(onColor_, v); }
  TColor OffColor() const { return offColor_; }
  void SetOffColor(TColor v) { Set(offColor_, v); }
  TColor BgColor() const { return bgColor_; }
  void SetBgColor(TColor v) { Set(bgColor_, v); }
  // 2..10; others ignored.
  Integer Size() const { return size_; }
  void SetSize(Integer v) {
    if (v >= 2 && v <= 10) Set(size_, v);
  }
  bool ShowSeconds() const { return showSeconds_; }
  void SetShowSeconds(bool v) { Set(showSeconds_, v); }
  void Assign(TPersistent* source) override;

 private:
  bool militaryTime_ = true;
  TColor onColor_ = clYellow;
  TColor offColor_ = OvcLedOffColor;
  TColor bgColor_ = clBlack;
  Integer size_ = 2;
  bool showSeconds_ = true;
};

// The wall-clock time shown for `now` with the offsets: the minutes of the
// day plus the offsets, taken modulo a day (rounding down), with the seconds
// and milliseconds of `now`. Any offsets give a valid time of day.
TDateTime ClockWallTime(TDateTime now, Integer hourOffset, Integer minuteOffset);
// Elapsed milliseconds as a time value: whole days and the hours, minutes
// and seconds within the day (milliseconds dropped).
TDateTime ClockElapsedTime(Int64 elapsedMs);
// LED cells for the digital text: 8 (seconds, 24-hour), 11 (seconds,
// 12-hour), 5 (24-hour), 8 (12-hour), so "am/pm" always fits.
Integer ClockLedColumns(bool showSeconds, bool twentyFourHour);

class TOvcCustomClock : public TOvcCustomControlEx {
 public:
  explicit TOvcCustomClock(TComponent* owner);
  ~TOvcCustomClock() override;

  bool Active() const { return active_; }
  // A countdown's length is taken from the offsets when it starts; a
  // negative total raises EConvertError and the clock stays inactive.
  void SetActive(bool value);
  TOvcClockMode ClockMode() const { return clockMode_; }
  void SetClockMode(TOvcClockMode value);
  TOvcClockDisplayMode DisplayMode() const { return displayMode_; }
  void SetDisplayMode(TOvcClockDisplayMode value);
  bool DrawMarks() const { return drawMarks_; }
  void SetDrawMarks(bool value);
  // Copies the bitmap (nullptr empties the face).
  TBitmap* ClockFace() { return face_.get(); }
  void SetClockFace(TBitmap* value);
  // Loads the face from a BMP file; a file that cannot be read, or is no
  // picture, leaves the face as it was and answers false.
  bool LoadClockFace(const std::string& fileName);
  TOvcHandOptions* HandOptions() { return handOptions_.get(); }
  TOvcDigitalOptions* DigitalOptions() { return digitalOptions_.get(); }

  // Values outside -24..24, -60..60 and -59..59 are ignored. In countdown
  // mode the new start is shown at once; a start that would be negative
  // raises EConvertError and the offset keeps its value.
  Integer HourOffset() const { return hourOffset_; }
  void SetHourOffset(Integer value);
  Integer TimeOffset() const { return hourOffset_; }
  void SetTimeOffset(Integer value) { SetHourOffset(value); }
  Integer MinuteOffset() const { return minuteOffset_; }
  void SetMinuteOffset(Integer value);
  Integer SecondOffset() const { return secondOffset_; }
  void SetSecondOffset(Integer value);

  TDateTime DisplayedTime() const { return displayed_; }
  // The LED display; nullptr in analog mode.
  TOvcLEDClockDisplay* LedDisplay() const { return led_; }
  // Shows `time`; nothing when hours, minutes and seconds equal those shown.
  virtual void ShowTime(TDateTime time);

  // Where the wall clock reads the time (Now when unassigned).
  std::function<TDateTime()> TimeSource;

  TNotifyEvent OnHourChange;
  TNotifyEvent OnMinuteChange;
  TNotifyEvent OnSecondChange;
  TNotifyEvent OnCountdownDone;

  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;
  void WndProc(TMessage& message) override;

  // Paints the analog face (or the digital background) into `canvas`.
  void PaintClock(TCanvas* canvas);

 protected:
  void Paint() override;

 private:
  void Tick(Integer elapsedMs);
  Integer CountdownSeconds(Integer h, Integer m, Integer s) const;
  void ShowCountdownStart();
  void SetDisplayed(TDateTime t);
  void UpdateLedText();
  void ApplyDigitalOptions();
  void StopTrigger();
  void DrawHand(TCanvas* canvas, Integer position, Integer lengthPercent, Integer width, TColor color,
                Integer fillValue, bool hourHand);

  bool active_ = false;
  bool streamedActive_ = false;
  TOvcClockMode clockMode_ = cmClock;
  TOvcClockDisplayMode displayMode_ = dmAnalog;
  bool drawMarks_ = true;
  std::unique_ptr<TBitmap> face_;
  std::unique_ptr<TOvcHandOptions> handOptions_;
  std::unique_ptr<TOvcDigitalOptions> digitalOptions_;
  Integer hourOffset_ = 0;    // -24..24
  Integer minuteOffset_ = 0;  // -60..60
  Integer secondOffset_ = 0;  // -59..59
  TDateTime displayed_ = 0;
  Integer countdownSeconds_ = 0;  // >= 0
  Word lastHour_ = 0, lastMinute_ = 0, lastSecond_ = 0;
  bool twentyFourHour_ = true;
  // The trigger and the controller whose pool holds it: kept together, so
  // the trigger is removed from the pool it was added to (handles of other
  // pools can be the same number). -1 / nullptr when inactive.
  Integer trigger_ = -1;
  TOvcController* triggerController_ = nullptr;
  TOvcLEDClockDisplay* led_ = nullptr;  // owned as a child while digital
  Integer savedWidth_ = 136, savedHeight_ = 136;
  std::unique_ptr<TBitmap> buffer_;  // the off-screen picture, at the control's size
};

class TOvcClock : public TOvcCustomClock {
 public:
  using TOvcCustomClock::TOvcCustomClock;
};
