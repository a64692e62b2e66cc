// The animation painter: delays, speed, loops and disposals with an injected
// clock on the caller's thread, and a painter thread that paints only
// through the GUI thread and is stopped cleanly.
#include <gtest/gtest.h>

#include "gif/gifpainter.h"
#include "gif_support.h"
#include "platform/headless/headless.h"
#include "platform/rtl/clock.h"
#include "platform/ws/backend.h"

namespace {

class GifPainterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(InstallHeadlessBackend(), nullptr); }
  void TearDown() override { EXPECT_TRUE(UninstallDisplayBackend()); }

  std::unique_ptr<TBitmap> Target(Integer w, Integer h) {
    auto b = std::make_unique<TBitmap>();
    b->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(w, h, 32)));
    b->Canvas()->Brush()->SetColor(clWhite);
    b->Canvas()->FillRect(RECT{0, 0, w, h});
    return b;
  }
};

struct TShown {
  Integer frame;
  Int64 at;
};

// Plays the image synchronously on a manual clock; answers when each frame
// was about to be shown.
std::vector<TShown> Play(TGIFImage& image, TCanvas* canvas, TGIFDrawOptions options) {
  TManualClock clock(1000);
  TClockSourceGuard guard(clock);
  std::vector<TShown> shown;
  image.OnFrameBefore = [&](TObject* sender) {
    shown.push_back({static_cast<TGIFPainter*>(sender)->ActiveImage, MonotonicMs() - 1000});
  };
  EXPECT_EQ(StartPainter(&image, nullptr, canvas, options & static_cast<TGIFDrawOptions>(~dfAsync),
                         RECT{0, 0, image.Width(), image.Height()}),
            nullptr);
  return shown;
}

void TwoFrames(TGIFImage& image, Word delay0, Word delay1) {
  giftest::MakeFrame(image, 1, 1, {clRed, clLime}, {0});
  giftest::AddControl(image.Frame(0), delay0, 1);
  giftest::AddControl(giftest::AddFrame(image, 0, 0, 1, 1, {1}), delay1, 1);
}

std::vector<Int64> Gaps(const std::vector<TShown>& shown) {
  std::vector<Int64> g;
  for (size_t i = 1; i < shown.size(); ++i) g.push_back(shown[i].at - shown[i - 1].at);
  return g;
}

}  // namespace

TEST_F(GifPainterTest, DelaysInHundredthsWithMinimumDefaultAndSpeed) {
  struct Case {
    const char* what;
    Word delay;
    Integer speed;
    Int64 gap;
  } cases[] = {
      {"no delay: 10 units", 0, 100, 100},
      {"delay 1: raised to 3 units", 1, 100, 30},
      {"delay 25", 25, 100, 250},
      {"no delay at double speed", 0, 200, 50},
      {"delay 25 at half speed", 25, 50, 500},
  };
  auto target = Target(1, 1);
  for (const Case& c : cases) {
    TGIFImage image;
    TwoFrames(image, c.delay, c.delay);
    image.PlaybackSpeed = c.speed;
    auto shown = Play(image, target->Canvas(), image.PaintOptions);
    ASSERT_EQ(shown.size(), 2u) << c.what;
    EXPECT_EQ(shown[0].frame, 0);
    EXPECT_EQ(shown[1].frame, 1);
    EXPECT_EQ(shown[1].at - shown[0].at, c.gap) << c.what;
  }
}

TEST_F(GifPainterTest, LoopsFromTheFrameHoldingTheExtension) {
  auto target = Target(1, 1);
  struct Case {
    const char* what;
    Word loops;
    TGIFDrawOptions clear;
    std::vector<Integer> frames;
  } cases[] = {
      // Three passes in all; later ones start at frame 1, which holds it.
      {"loops 3", 3, 0, {0, 1, 2, 1, 2, 1, 2}},
      // A synchronous painter plays an endless loop once.
      {"loops 0", 0, 0, {0, 1, 2}},
      {"loop option off", 3, dfLoop, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    TGIFImage image;
    giftest::MakeFrame(image, 1, 1, {clRed, clLime, clBlue}, {0});
    TGIFSubImage* f1 = giftest::AddFrame(image, 0, 0, 1, 1, {1});
    auto loop = std::make_unique<TGIFAppExtNSLoop>(f1);
    loop->Loops = c.loops;
    f1->AddExtension(std::move(loop));
    giftest::AddFrame(image, 0, 0, 1, 1, {2});
    auto shown = Play(image, target->Canvas(), image.PaintOptions & static_cast<TGIFDrawOptions>(~c.clear));
    std::vector<Integer> frames;
    for (auto& s : shown) frames.push_back(s.frame);
    EXPECT_EQ(frames, c.frames) << c.what;
    EXPECT_EQ(Gaps(shown), std::vector<Int64>(shown.size() - 1, 100)) << c.what;
  }
}

TEST_F(GifPainterTest, DisposalsRestoreBackgroundAndPreviousPicture) {
  // Screen of 2 x 1 pixels: red, then a lime pixel on the right with the
  // disposal under test, then a blue pixel on the left.
  struct Case {
    const char* what;
    Byte disposal;
    TColor rightAtEnd;
  } cases[] = {
      {"kept", 1, clLime},
      {"background restored", 2, clWhite},
      {"previous picture restored", 3, clRed},
  };
  for (const Case& c : cases) {
    TGIFImage image;
    image.PaintOptions &= static_cast<TGIFDrawOptions>(~(dfDither | dfTransparent));
    image.BackdropColor = clWhite;
    giftest::MakeFrame(image, 2, 1, {clRed, clLime, clBlue}, {0, 0});
    giftest::AddControl(image.Frame(0), 0, 1);
    giftest::AddControl(giftest::AddFrame(image, 1, 0, 1, 1, {1}), 0, c.disposal);
    giftest::AddControl(giftest::AddFrame(image, 0, 0, 1, 1, {2}), 0, 1);
    auto target = Target(2, 1);
    std::vector<TColor> rightAfter;
    image.OnFrameAfter = [&](TObject*) {
      target->Dib()->Flush();
      rightAfter.push_back(target->Dib()->GetPixel(1, 0));
    };
    Play(image, target->Canvas(), image.PaintOptions);
    EXPECT_EQ(rightAfter, (std::vector<TColor>{clRed, clLime, c.rightAtEnd})) << c.what;
    target->Dib()->Flush();
    EXPECT_EQ(target->Dib()->GetPixel(0, 0), clBlue) << c.what;
  }
}

TEST_F(GifPainterTest, ThreadPaintsThroughTheGuiThreadAndStopsCleanly) {
  TGIFImage image;
  TwoFrames(image, 2, 2);
  image.PaintOptions = static_cast<TGIFDrawOptions>((image.PaintOptions | dfDirectDraw | dfLoopForever) & ~dfDither);
  auto target = Target(1, 1);
  std::thread::id painted;
  int frames = 0;
  image.OnFrameAfter = [&](TObject*) {
    painted = std::this_thread::get_id();
    ++frames;
  };
  image.PainterPriority = tpLowest;
  image.Draw(target->Canvas(), RECT{0, 0, 1, 1});
  ASSERT_NE(image.DrawPainter(), nullptr);
  EXPECT_EQ(image.DrawPainter()->Priority(), tpLowest);
  Int64 until = MonotonicMs() + 20000;
  while (frames < 4 && MonotonicMs() < until) CheckSynchronize(10);
  EXPECT_GE(frames, 4);
  EXPECT_EQ(painted, std::this_thread::get_id());
  image.StopAllPainters();
  EXPECT_TRUE(image.Painters().empty());
  EXPECT_EQ(image.DrawPainter(), nullptr);

  // At speed 0 the thread shows the first frame and then waits to be stopped.
  image.PlaybackSpeed = 0;
  frames = 0;
  image.Draw(target->Canvas(), RECT{0, 0, 1, 1});
  // The first frame comes whenever the thread gets to run; none may follow
  // it for as long as the test keeps looking.
  until = MonotonicMs() + 20000;
  while (frames < 1 && MonotonicMs() < until) CheckSynchronize(10);
  until = MonotonicMs() + 300;
  while (MonotonicMs() < until) CheckSynchronize(10);
  EXPECT_EQ(frames, 1);
  image.Clear();  // stops the painter first
  EXPECT_TRUE(image.Painters().empty());
}

TEST_F(GifPainterTest, DrawShowsTheFirstFrameAndRepaintsThroughTheImagesBitmap) {
  // Without direct drawing the painter plays into the image's own bitmap;
  // Draw waits for the first frame and copies it, and each later frame makes
  // the image signal a change so its users draw again.
  TGIFImage image;
  image.PaintOptions = static_cast<TGIFDrawOptions>(image.PaintOptions & ~dfDither);
  giftest::MakeFrame(image, 2, 2, {clRed, clLime}, {0, 0, 0, 0});
  giftest::AddControl(image.Frame(0), 2, 1);
  giftest::AddControl(giftest::AddFrame(image, 0, 0, 2, 2, {1, 1, 1, 1}), 2, 1);
  int changes = 0;
  image.OnChange = [&](TObject*) { ++changes; };
  auto target = Target(4, 4);
  image.Draw(target->Canvas(), RECT{0, 0, 4, 4});
  target->Dib()->Flush();
  EXPECT_EQ(target->Dib()->GetPixel(3, 3), clRed);
  Int64 until = MonotonicMs() + 20000;
  while (changes < 2 && MonotonicMs() < until) CheckSynchronize(10);
  EXPECT_GE(changes, 2);
  // A later Draw copies whatever frame the bitmap holds now.
  image.Draw(target->Canvas(), RECT{0, 0, 4, 4});
  image.StopAllPainters();
  EXPECT_TRUE(image.Painters().empty());

  // Synchronously the whole animation plays inside Draw.
  image.PaintOptions = static_cast<TGIFDrawOptions>(image.PaintOptions & ~dfAsync);
  TManualClock clock(0);
  TClockSourceGuard guard(clock);
  auto sync = Target(2, 2);
  image.Draw(sync->Canvas(), RECT{0, 0, 2, 2});
  sync->Dib()->Flush();
  EXPECT_EQ(sync->Dib()->GetPixel(0, 0), clLime);
  EXPECT_EQ(clock.NowMs(), 10 + 30);  // first wait of 1 unit, then 3 units
}
