/*
 * Runs the transition engine's frame loop through the blend effect and checks frame counts, timing
 * against the test clock, aborting by key, click or query, preparing one effect at a time,
 * disabled effects, two passes, the registry and the step-size formula. TRecordingBlend logs each
 * frame's position and one pixel of the work bitmap, and can charge a fixed cost per frame to the
 * manual clock so that slow frames are simulated exactly. TBareBlend calls the frame loop directly
 * on 8- and 16-bit bitmaps. The TransTest cases prepare on the panel, change its colour, then
 * execute, so the effect runs from the captured old image to the new one.
 */
#include <cstring>
#include <vector>

#include "transitions/teblend.h"
#include "transtest.h"

namespace {

// A blend that records what each frame drew.
class TRecordingBlend : public TBlendTransition {
 public:
  using TBlendTransition::TBlendTransition;
  // Positions passed to Step, in order; the tests check how many there are and that they rise.
  std::vector<Integer> positions;
  std::vector<COLORREF> middle;  // the work bitmap's pixel (5, 5) per frame
  // When set together with costPerFrame, each frame advances this clock as a frame that really
  // took that long would.
  TManualClock* clock = nullptr;
  Int64 costPerFrame = 0;

 protected:
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override {
    // The base step draws first, so middle records the frame that was just drawn.
    TBlendTransition::Step(data, position, previous, steps, delta);
    positions.push_back(position);
    middle.push_back(data.Bitmap->Canvas()->Pixel(5, 5));
    if (clock && costPerFrame) clock->Advance(costPerFrame);
  }
};

}  // namespace

TEST_F(TransTest, BlendWithoutTimeDrawsEveryLevelOnceAndEndsOnTheNewImage) {
  TRecordingBlend blend(nullptr);
  ASSERT_EQ(PanelPixel(5, 5), clRed);
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  blend.Execute();
  // Without a length the loop draws each level from 1 to 254 once; neither 0 nor 255 is drawn as a
  // frame, and the panel ends on the new image.
  ASSERT_EQ(blend.positions.size(), 254u);
  for (Integer i = 0; i < 254; ++i) EXPECT_EQ(blend.positions[static_cast<size_t>(i)], i + 1);
  // Red (255, 0, 0) to blue (0, 0, 255) at level 128: 255 - 128 and 0 + 127.
  EXPECT_EQ(blend.middle[127], RGB(127, 0, 127));
  // Frame one is level 1: 255 + floor(-255 / 256) = 254 in red.
  EXPECT_EQ(blend.middle[0], RGB(254, 0, 0));
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
  // After Execute the effect is no longer prepared and no transition counts as busy.
  EXPECT_FALSE(blend.Prepared());
  EXPECT_FALSE(TransitionBusy());
}

TEST_F(TransTest, TimedBlendEndsNearItsLengthWithAtMost254Frames) {
  TRecordingBlend blend(nullptr);
  blend.SetMilliseconds(3000);
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  Int64 start = clock_.NowMs();
  blend.Execute();
  Int64 took = clock_.NowMs() - start;
  // A timed run may skip levels but never draws more than the untimed 254 frames, and no frame
  // reaches 255.
  EXPECT_LE(blend.positions.size(), 254u);
  EXPECT_GT(blend.positions.size(), 200u);
  EXPECT_LT(blend.positions.back(), 255);
  EXPECT_NEAR(static_cast<double>(took), 3000.0, 60.0);
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
}

TEST_F(TransTest, SlowFramesGrowTheStepAndStillEndNearTheLength) {
  TRecordingBlend blend(nullptr);
  blend.SetMilliseconds(3000);
  blend.clock = &clock_;
  blend.costPerFrame = 50;  // four times the planned 11.8 ms
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  Int64 start = clock_.NowMs();
  blend.Execute();
  Int64 took = clock_.NowMs() - start;
  // With every frame costing 50 ms the loop grows its step and still ends near 3 s, which leaves
  // room for about 3000 / 50 = 60 frames, below 80.
  EXPECT_LT(blend.positions.size(), 80u);
  EXPECT_NEAR(static_cast<double>(took), 3000.0, 150.0);
  for (size_t i = 1; i < blend.positions.size(); ++i)
    EXPECT_GT(blend.positions[i], blend.positions[i - 1]);
}

TEST_F(TransTest, OnlyOneEffectIsPreparedAtATime) {
  TBlendTransition first(nullptr), second(nullptr);
  ASSERT_TRUE(first.Prepare(panel_, panel_->ClientRect()));
  // A second Prepare fails while the first effect is prepared; Unprepare frees the way.
  EXPECT_FALSE(second.Prepare(panel_, panel_->ClientRect()));
  EXPECT_TRUE(first.Prepared());
  first.Unprepare();
  EXPECT_TRUE(second.Prepare(panel_, panel_->ClientRect()));
  second.Unprepare();
}

TEST_F(TransTest, DisabledEffectFiresOnlyBeforeAndAfter) {
  TBlendTransition blend(nullptr);
  blend.SetEnabled(false);
  std::vector<std::string> fired;
  blend.OnBeforeTransition = [&](TObject*) { fired.push_back("before"); };
  blend.OnStartTransition = [&](TObject*) { fired.push_back("start"); };
  blend.OnEndTransition = [&](TObject*) { fired.push_back("end"); };
  blend.OnAfterTransition = [&](TObject*) { fired.push_back("after"); };
  // A disabled effect will not prepare, yet Execute still fires the before and after events, never
  // start or end.
  EXPECT_FALSE(blend.Prepare(panel_, panel_->ClientRect()));
  blend.Execute();
  EXPECT_EQ(fired, (std::vector<std::string>{"before", "after"}));

  // Globally disabled, a flicker-free-when-disabled effect still cuts.
  SetTransitionsDisabled(true);
  TBlendTransition cut(nullptr);
  cut.SetFlickerFreeWhenDisabled(true);
  ASSERT_TRUE(cut.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clLime);
  cut.Execute();
  SetTransitionsDisabled(false);
  EXPECT_EQ(PanelPixel(3, 3), clLime);
}

TEST_F(TransTest, DistributedTimeGivesEachPassHalfAndRestoresTheLength) {
  TBlendTransition blend(nullptr);
  blend.SetMilliseconds(3000);
  blend.SetPassSetting(teTwoPasses);
  // DistributedTime splits the 3000 ms between the two passes: the start event fires once and sees
  // 1500, the length reads 3000 again afterwards, and the whole run still takes about 3 s.
  blend.Pass2Options()->DistributedTime = true;
  blend.Pass2Options()->SolidColor = clBlack;
  std::vector<Integer> seen;
  blend.OnStartTransition = [&](TObject*) { seen.push_back(blend.Milliseconds()); };
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  Int64 start = clock_.NowMs();
  blend.Execute();
  EXPECT_EQ(seen, (std::vector<Integer>{1500}));
  EXPECT_EQ(blend.Milliseconds(), 3000);
  EXPECT_NEAR(static_cast<double>(clock_.NowMs() - start), 3000.0, 100.0);
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
}

TEST_F(TransTest, EscapeAbortsAndOtherKeysStayQueued) {
  auto* edit = Make<TTestEdit>(form_, RECT{100, 10, 180, 30});
  edit->SetFocus();
  Pump();
  TBlendTransition blend(nullptr);
  blend.SetMilliseconds(3000);
  blend.SetAbortOnEscape(true);
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  // The keys are queued before Execute: Escape aborts the loop, while A and B stay queued and
  // reach the edit box on the next Pump.
  HeadlessKeyPress('A', 'a');
  HeadlessKeyPress(VK_ESCAPE, 27);
  HeadlessKeyPress('B', 'b');
  Int64 start = clock_.NowMs();
  blend.Execute();
  EXPECT_TRUE(blend.Aborted());
  EXPECT_LT(clock_.NowMs() - start, 1000);
  // An aborted effect still ends on the new image.
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
  Pump();
  EXPECT_EQ(edit->Typed, "ab");
}

TEST_F(TransTest, ABaseEffectAcceptsNoDirection) {
  TFlickerFreeTransition ff(nullptr);
  // The base flicker-free effect ignores the direction it is given and keeps tedNone, though
  // OppositeDirection still maps directions.
  ff.SetDirection(tedRight);
  EXPECT_EQ(ff.Direction(), tedNone);
  EXPECT_EQ(ff.Description(), "Flicker free cut");
  EXPECT_EQ(ff.OppositeDirection(tedDownLeft), tedUpRight);
  EXPECT_EQ(ff.OppositeDirection(tedIn), tedOut);
}

TEST_F(TransTest, RegistryHoldsTheStandardEffectsOnce) {
  RegisterStandardTransitions();
  // Registering the blend again, under a lowercase name, leaves one entry; the list keeps the
  // flicker-free cut first and the blend second.
  RegisterTransition<TBlendTransition>("tblendtransition");
  std::vector<std::string> names;
  for (const auto& c : TransitionList()) names.push_back(c.Name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "TFlickerFreeTransition");
  EXPECT_EQ(names[1], "TBlendTransition");
  EXPECT_EQ(std::count(names.begin(), names.end(), "TBlendTransition"), 1);
  std::unique_ptr<TTransitionEffect> made(TransitionList()[1].Create(nullptr));
  EXPECT_EQ(made->Description(), "Alpha blend");
  EXPECT_TRUE(DefaultFlickerFreeTransition()->FlickerFreeWhenDisabled());
}

// Each case gives the time left, the positions left, the last frame's cost and the step unit. The
// step is the cost against the planned time per position (1000 / 100 = 10 ms here), rounded up to
// a multiple of the unit and capped at the positions left: 50 ms is 5 steps of one, which rounds
// up to 8 with unit 4.
TEST(TransitionTiming, NextStepSize) {
  struct Case {
    double remaining, left, cost;
    Integer unit;
    double want;
  } cases[] = {
      {1000, 100, 0, 1, 1},       // a clock that did not move: one unit
      {1000, 100, -3, 4, 4},      // negative cost likewise
      {0, 37, 10, 1, 37},         // out of time: finish at once
      {1000, 100, 10, 1, 1},      // on plan
      {1000, 100, 40, 1, 4},      // four times slower: steps of 4
      {1000, 100, 30, 4, 4},      // rounded up to the unit's multiple
      {1000, 100, 50, 4, 8},      // 5 -> 8
      {100, 3, 200, 1, 3},        // never past the end
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(TENextStepSize(c.remaining, c.left, c.cost, c.unit), c.want)
        << c.remaining << " " << c.left << " " << c.cost << " " << c.unit;
}

namespace {

// Runs the frame loop on bitmaps of its own, as a screen of another depth
// would: no render window, no window system.
class TBareBlend : public TBlendTransition {
 public:
  using TBlendTransition::TBlendTransition;
  std::vector<Integer> positions;
  // Exposes the protected frame loop, so a test can hand it data of any pixel format.
  void Run(TTETransitionData& d) { ExecuteFrames(d); }

 protected:
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override {
    TBlendTransition::Step(data, position, previous, steps, delta);
    positions.push_back(position);
  }
};

std::unique_ptr<TBitmap> Filled(TPixelFormat f, Integer w, Integer h, Byte value) {
  auto b = std::make_unique<TBitmap>();
  b->SetSize(w, h);
  b->SetPixelFormat(f);
  for (Integer y = 0; y < h; ++y) {
    Byte* row = b->ScanLine(y);
    // Filling TEBytesPerScanline bytes covers the whole row for the format, so 16-bit rows get
    // both bytes of every word.
    std::fill(row, row + TEBytesPerScanline(w, f, 8), value);
  }
  return b;
}

}  // namespace

TEST(BlendOnOtherDepths, PaletteScreensDrawAtMost63DitherFrames) {
  auto oldImg = Filled(pf8bit, 16, 8, 3);
  auto newImg = Filled(pf8bit, 16, 8, 9);
  TBareBlend blend(nullptr);
  TTETransitionData d;
  d.Bitmap = oldImg.get();  // palette screens blend in place
  d.SrcBmp = oldImg.get();
  d.DstBmp = newImg.get();
  d.Width = 16;
  d.Height = 8;
  d.PixelFormat = pf8bit;
  d.Fast = false;
  blend.Run(d);
  // The 63 frames add dots 1 to 63, so afterwards only the 64th dot, at (2, 5) and again 8 columns
  // on, still holds the old value 3.
  ASSERT_EQ(blend.positions.size(), 63u);
  EXPECT_EQ(blend.positions.back(), 63);
  // Only the 64th dither entry, (2, 5), still shows the old image.
  for (Integer y = 0; y < 8; ++y)
    for (Integer x = 0; x < 16; ++x)
      EXPECT_EQ(oldImg->ScanLine(y)[x], (x % 8 == 2 && y == 5) ? 3 : 9) << x << "," << y;
}

TEST(BlendOnOtherDepths, HighColourScreensTake32Steps) {
  // 5-6-5 black to white: the last frame (31) blends at level 248.
  auto oldImg = Filled(pf16bit, 4, 2, 0x00);
  auto newImg = Filled(pf16bit, 4, 2, 0xFF);
  auto work = Filled(pf16bit, 4, 2, 0x55);
  TBareBlend blend(nullptr);
  TTETransitionData d;
  d.Bitmap = work.get();
  d.SrcBmp = oldImg.get();
  d.DstBmp = newImg.get();
  d.Width = 4;
  d.Height = 2;
  d.PixelFormat = pf16bit;
  blend.Run(d);
  // Positions run 1 to 31, and the last one is level 248, whose 5-6-5 result is worked out in
  // HighColourChannels.
  ASSERT_EQ(blend.positions.size(), 31u);
  uint16_t px = 0;
  // Pixel 1 of row 1 is copied out byte by byte, since the row holds 16-bit words; the work bitmap
  // started as 0x55 bytes, so the result shows that the pixel was overwritten.
  std::memcpy(&px, work->ScanLine(1) + 2, 2);
  EXPECT_EQ(px, 30 | (61 << 5) | (30 << 11));
}

TEST_F(TransTest, AClickOnTheRenderWindowOrTheQueryAborts) {
  TBlendTransition blend(nullptr);
  blend.SetMilliseconds(3000);
  blend.SetAbortOnClick(true);
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  // The panel's point (5, 5) is converted through screen coordinates into the form's own before
  // the click is sent to the form.
  POINT inForm = form_->ScreenToClient(panel_->ClientToScreen(POINT{5, 5}));
  InputMouseButton(form_->Handle(), inForm, 0, true);
  InputMouseButton(form_->Handle(), inForm, 0, false);
  Int64 start = clock_.NowMs();
  blend.Execute();
  EXPECT_TRUE(blend.Aborted());
  EXPECT_LT(clock_.NowMs() - start, 1000);
  EXPECT_EQ(PanelPixel(5, 5), clBlue);

  TBlendTransition asked(nullptr);
  asked.SetMilliseconds(3000);
  int queries = 0;
  asked.OnAbortQuery = [&](TObject*, TTransitionEffect* t, bool& abort) {
    EXPECT_EQ(t, &asked);
    // The query asks to abort on its third call only.
    abort = ++queries == 3;
  };
  ASSERT_TRUE(asked.Prepare(panel_, panel_->ClientRect()));
  start = clock_.NowMs();
  asked.Execute();
  EXPECT_TRUE(asked.Aborted());
  EXPECT_EQ(queries, 3);
  // Polled every 300 ms after the first two unthrottled checks.
  EXPECT_LT(clock_.NowMs() - start, 700);
}

namespace {
int g_ticks = 0;
void CountTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }
}  // namespace

TEST_F(TransTest, TimersKeepTickingWhileFramesRun) {
  g_ticks = 0;
  UINT_PTR id = SetTimer(form_->Handle(), 7, 100, CountTick);
  TBlendTransition blend(nullptr);
  blend.SetMilliseconds(3000);
  ASSERT_TRUE(blend.Prepare(panel_, panel_->ClientRect()));
  blend.Execute();
  KillTimer(form_->Handle(), id);
  // A 100 ms timer over about 3000 ms of frames should tick at least 25 times, which it only does
  // if the frame loop keeps dispatching timer messages.
  EXPECT_GE(g_ticks, 25);
}
