/*
 * Tests the clock control and the free functions that do its time arithmetic. ClockTest puts a
 * clock on a shown form and replaces its TimeSource with wall_, so the displayed time follows
 * whatever the test stores there, and Advance lets the timers run. Wall mode adds hour and minute
 * offsets to that time, timer mode counts up from activation, and countdown mode counts the
 * offsets down to zero. Digital display mode adds an LED display that fixes the control's size.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "controls/ovcclock.h"
#include "controls/ovctest.h"
#include "platform/rtl/sysutils.h"

namespace {

std::string Hm(TDateTime t) { return FormatDateTime("hh:nn:ss", t); }

// Offsets are added and the result is wrapped into a single day while the seconds stay. 1:00 less
// 24 hours and 60 minutes lands on 0:00, and 23:30 plus 24 hours and 60 minutes lands on 0:30.
TEST(ClockArithmetic, WallTimeWrapsByWholeDays) {
  const struct {
    Word h, m;
    Integer hourOffset, minuteOffset;
    const char* shown;
  } cases[] = {
      {23, 50, 0, 15, "00:05:07"},
      {10, 5, 0, -15, "09:50:07"},   // minutes borrow from the hour
      {0, 10, 0, -15, "23:55:07"},
      {1, 0, -24, -60, "00:00:07"},  // far below the day: still wrapped
      {23, 30, 24, 60, "00:30:07"},  // far above it
      {12, 0, -1, 0, "11:00:07"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hm(ClockWallTime(EncodeTime(c.h, c.m, 7, 250), c.hourOffset, c.minuteOffset)), c.shown)
        << c.h << ":" << c.m << " " << c.hourOffset << "/" << c.minuteOffset;
}

// The column counts match the shown text: 8 for hh:nn:ss, 5 for hh:nn, 11 for twelve-hour text
// with seconds, and 8 without seconds. Elapsed time is in milliseconds: 3723999 is 3600000 +
// 120000 + 3999, which is 1 hour, 2 minutes and 3 seconds.
TEST(ClockArithmetic, LedColumnsFitTheText) {
  EXPECT_EQ(ClockLedColumns(true, true), 8);
  EXPECT_EQ(ClockLedColumns(true, false), 11);
  EXPECT_EQ(ClockLedColumns(false, true), 5);
  EXPECT_EQ(ClockLedColumns(false, false), 8);
  EXPECT_EQ(Hm(ClockElapsedTime(3723999)), "01:02:03");
}

class ClockTest : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    form_ = ShownForm(400, 300);
    clock_c = Make<TOvcClock>(form_, RECT{0, 0, 136, 136});
    // The clock reads the test's wall_ instead of the system time.
    clock_c->TimeSource = [this] { return wall_; };
  }
  TForm* form_ = nullptr;
  TOvcClock* clock_c = nullptr;
  TDateTime wall_ = EncodeTime(23, 50, 0, 0);
};

// With a 15-minute offset, 23:50 shows as 00:05 and fires only a minute event. Moving wall_ to
// 10:05 with a -15 offset shows 09:50 at the next tick and fires an hour event, then a minute
// event.
TEST_F(ClockTest, WallClockTicksWithOffsets) {
  clock_c->SetMinuteOffset(15);
  std::vector<std::string> events;
  clock_c->OnHourChange = [&](TObject*) { events.push_back("h"); };
  clock_c->OnMinuteChange = [&](TObject*) { events.push_back("m"); };
  clock_c->OnSecondChange = [&](TObject*) { events.push_back("s"); };
  clock_c->SetActive(true);
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "00:05:00");
  EXPECT_EQ(events, (std::vector<std::string>{"m"}));  // hour 0 and second 0 were shown before
  wall_ = EncodeTime(10, 5, 0, 0);
  clock_c->SetMinuteOffset(-15);
  Advance(500);
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "09:50:00");
  EXPECT_EQ(events, (std::vector<std::string>{"m", "h", "m"}));

  // Out-of-range offsets are ignored, the limits accepted.
  clock_c->SetHourOffset(25);
  EXPECT_EQ(clock_c->HourOffset(), 0);
  clock_c->SetMinuteOffset(61);
  EXPECT_EQ(clock_c->MinuteOffset(), -15);
  clock_c->SetMinuteOffset(-60);
  EXPECT_EQ(clock_c->MinuteOffset(), -60);
  // Deactivating leaves no timer trigger in the pool.
  clock_c->SetActive(false);
  EXPECT_EQ(clock_c->Controller()->TimerPool()->TriggerCount(), 0);
}

// Timer mode shows the time since activation, which is 2 seconds after 2000 ms of ticks. Countdown
// starts from the offsets, here 1 second, and after 3000 ms it has fired OnCountdownDone once,
// stopped itself and shows zero.
TEST_F(ClockTest, StopwatchAndCountdownRunOnTheTimerPool) {
  clock_c->SetClockMode(cmTimer);
  clock_c->SetActive(true);
  Advance(500);
  Advance(500);
  Advance(1000);
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "00:00:02");
  clock_c->SetActive(false);

  clock_c->SetClockMode(cmCountdownTimer);
  clock_c->SetSecondOffset(1);
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "00:00:01");
  Integer done = 0;
  clock_c->OnCountdownDone = [&](TObject*) { ++done; };
  clock_c->SetActive(true);
  for (int i = 0; i < 6; ++i) Advance(500);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(clock_c->Active());
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "00:00:00");
}

// In countdown mode the offsets must add up to a non-negative total. -5 minutes alone throws
// EConvertError and the offset stays 0, while 1 hour less 30 minutes is accepted.
TEST_F(ClockTest, NegativeCountdownIsRefusedBeforeItIsStored) {
  clock_c->SetClockMode(cmCountdownTimer);
  EXPECT_THROW(clock_c->SetMinuteOffset(-5), EConvertError);
  EXPECT_EQ(clock_c->MinuteOffset(), 0);
  clock_c->SetHourOffset(1);
  clock_c->SetMinuteOffset(-30);  // 0:30:00 in all: fine
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "00:30:00");
  clock_c->SetMinuteOffset(60);   // 2:00:00
  EXPECT_EQ(Hm(clock_c->DisplayedTime()), "02:00:00");
}

// Digital mode sizes the control to its display, 136 by 30 with 8 columns, and a resize snaps
// back. Size 3 doubles both, to 8 * 17 * 2 = 272 by 60. Switching to analog drops the display and
// restores the width.
TEST_F(ClockTest, DigitalModeSizesToItsDisplay) {
  clock_c->SetDisplayMode(dmDigital);
  ASSERT_NE(clock_c->LedDisplay(), nullptr);
  EXPECT_EQ(clock_c->LedDisplay()->Columns(), 8);
  EXPECT_EQ(clock_c->Width(), 136);
  EXPECT_EQ(clock_c->Height(), 30);
  clock_c->SetBounds(0, 0, 300, 300);  // snaps back
  EXPECT_EQ(clock_c->Width(), 136);
  clock_c->DigitalOptions()->SetSize(3);
  EXPECT_EQ(clock_c->Width(), 8 * 17 * 2);
  EXPECT_EQ(clock_c->Height(), 60);
  // Twelve-hour text with seconds needs 11 cells, on a switch as well as
  // on an options change.
  clock_c->DigitalOptions()->SetMilitaryTime(false);
  EXPECT_EQ(clock_c->LedDisplay()->Columns(), 11);
  clock_c->SetDisplayMode(dmAnalog);
  EXPECT_EQ(clock_c->LedDisplay(), nullptr);
  EXPECT_EQ(clock_c->Width(), 136);
  clock_c->DigitalOptions()->SetShowSeconds(false);
  clock_c->SetDisplayMode(dmDigital);
  EXPECT_EQ(clock_c->LedDisplay()->Columns(), 8);
  // 13:07 in twelve-hour form without seconds shows as 01:07 pm.
  wall_ = EncodeTime(13, 7, 0, 0);
  clock_c->SetActive(true);
  EXPECT_EQ(clock_c->LedDisplay()->Caption(), "01:07 pm");
}

// A missing file and a file that starts with BM but is not a bitmap both return false and keep the
// 8-pixel face; a real bitmap replaces it.
TEST_F(ClockTest, FaceFileThatFailsKeepsTheFace) {
  TBitmap face;
  face.SetSize(8, 8);
  clock_c->SetClockFace(&face);
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string bad = (dir / "quorvel_clock_face_bad.bmp").string();
  {
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("BMnot really", f);
    std::fclose(f);
  }
  EXPECT_FALSE(clock_c->LoadClockFace((dir / "quorvel_no_such_face.bmp").string()));
  EXPECT_FALSE(clock_c->LoadClockFace(bad));
  EXPECT_EQ(clock_c->ClockFace()->Width(), 8);
  const std::string good = (dir / "quorvel_clock_face_good.bmp").string();
  TBitmap other;
  other.SetSize(16, 12);
  other.SaveToFile(good);
  EXPECT_TRUE(clock_c->LoadClockFace(good));
  EXPECT_EQ(clock_c->ClockFace()->Width(), 16);
  std::filesystem::remove(bad);
  std::filesystem::remove(good);
}

// ShowTime sets the shown time directly, without activating the clock. The three pictures cover
// solid hands, outlined hands without a second hand, and the LED display.
TEST_F(ClockTest, PaintsLikeTheSavedPictures) {
  clock_c->SetColor(clWhite);
  clock_c->ShowTime(EncodeTime(10, 8, 37, 0));
  auto check = [&](const std::string& name) {
    TBitmap image;
    image.SetSize(clock_c->Width(), clock_c->Height());
    clock_c->PaintTo(image.Canvas(), 0, 0);
    ExpectLikeGolden(image, name);
  };
  check("clock_analog.png");
  clock_c->HandOptions()->SetSolidHands(false);
  clock_c->HandOptions()->SetShowSecondHand(false);
  check("clock_analog_outline.png");
  clock_c->DigitalOptions()->SetSize(3);
  clock_c->SetDisplayMode(dmDigital);
  clock_c->ShowTime(EncodeTime(10, 8, 38, 0));
  EXPECT_EQ(clock_c->LedDisplay()->Caption(), "10:08:38");
  check("clock_led.png");
}

}  // namespace

namespace {

// SetTimeOffset sets the hour offset. While csLoading is set, SetActive(true) is held back and
// Loaded applies it, starting the timer from zero.
TEST_F(ClockTest, ActiveFromAStreamTakesEffectWhenLoaded) {
  clock_c->SetTimeOffset(2);
  EXPECT_EQ(clock_c->HourOffset(), 2);
  clock_c->SetClockMode(cmTimer);
  clock_c->SetDisplayMode(dmDigital);
  clock_c->IncludeState(csLoading);
  clock_c->SetActive(true);
  EXPECT_FALSE(clock_c->Active());
  clock_c->Loaded();
  EXPECT_TRUE(clock_c->Active());
  EXPECT_EQ(clock_c->LedDisplay()->Caption(), "00:00:00");
  Advance(1500);
  EXPECT_EQ(clock_c->LedDisplay()->Caption(), "00:00:01");
}

}  // namespace
