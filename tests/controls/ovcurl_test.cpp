/*
 * Checks the URL label control. Each test gets a shown form holding a 120 by 20 label at (10,10),
 * and the program runner is replaced by a recorder, so clicks record the argv instead of starting
 * anything. The recorder reports success or failure from startOk_, and TearDown puts the previous
 * runner back before the base fixture tears down. The tests cover the text the label shows,
 * opening through "xdg-open" with a beep when opening fails, and the font colours for hover and
 * visited links.
 */
#include "controls/ovcurl.h"
#include "controls/ovctest.h"
#include "platform/gui/shellopen.h"
#include "platform/ws/input.h"

namespace {

class URLTest : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    // SetProgramRunner returns the runner it replaces, kept in previous_. The lambda's first
    // result field comes from startOk_, so a test can make starting fail.
    previous_ = SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode) {
      runs_.push_back(argv);
      return TRunResult{startOk_, 0, ""};
    });
    form_ = ShownForm();
    url_ = new TOvcURL(form_);
    url_->SetParent(form_);
    url_->SetBounds(10, 10, 120, 20);
    // With AutoSize off the bounds stay fixed, so the clicked and hovered points are known to fall
    // inside the label.
    url_->SetAutoSize(false);
    // Counts every OnClick. The last test shows it fires whether the URL opens, fails or is empty.
    url_->OnClick = [this](TObject*) { ++clicks_; };
  }
  void TearDown() override {
    // The runner is restored before the base TearDown, so later tests start with the original one.
    SetProgramRunner(previous_);
    OvcWindowTest::TearDown();
  }
  // Apart in time, so two clicks never make a double click.
  void Click(POINT p) {
    // Moving the clock 1000 ms between clicks keeps them from pairing up.
    Advance(1000);
    ClickAt(url_, p);
  }
  void MoveTo(POINT p) {
    // The label sits at (10,10) in form coordinates, so (20,15) lies over it and (250,150) lies
    // outside.
    InputMouseMove(form_->Handle(), p);
    Pump();
  }
  TProgramRunner previous_;
  std::vector<std::vector<std::string>> runs_;
  bool startOk_ = true;
  TForm* form_ = nullptr;
  TOvcURL* url_ = nullptr;
  Integer clicks_ = 0;
};

TEST_F(URLTest, ShowsTheCaptionOrElseTheURL) {
  EXPECT_TRUE(url_->UnderlineURL());
  EXPECT_EQ(url_->Cursor(), crHandPoint);
  url_->SetAutoSize(true);
  url_->SetURL("https://example.org/a/long/address");
  EXPECT_EQ(url_->ShownText(), "https://example.org/a/long/address");
  const Integer wide = url_->Width();
  url_->SetCaption("Site");
  EXPECT_EQ(url_->ShownText(), "Site");
  // With AutoSize on, the shorter caption "Site" makes the label narrower than the long URL did.
  EXPECT_LT(url_->Width(), wide);
  url_->SetCaption("");
  EXPECT_EQ(url_->ShownText(), "https://example.org/a/long/address");
  url_->SetUnderlineURL(false);
  EXPECT_FALSE(url_->UnderlineURL());
}

TEST_F(URLTest, ClickOpensTheURLAndBeepsWhenItCannot) {
  // Empty: only OnClick.
  Click(POINT{5, 5});
  EXPECT_EQ(clicks_, 1);
  EXPECT_TRUE(runs_.empty());

  // The blank stays inside a single argv element, with no quoting or escaping.
  url_->SetURL("https://example.org/a b");
  Click(POINT{5, 5});
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0], (std::vector<std::string>{"xdg-open", "https://example.org/a b"}));
  EXPECT_EQ(backend_->Beeps(), 0);

  const struct {
    const char* url;
    bool starts;
  } failing[] = {{"--help", true},  // would be an option to the opener: never run
                 {"https://example.org/", false}};
  for (const auto& f : failing) {
    runs_.clear();
    startOk_ = f.starts;
    const Integer beeps = backend_->Beeps();
    url_->SetURL(f.url);
    Click(POINT{5, 5});
    EXPECT_EQ(backend_->Beeps(), beeps + 1) << f.url;
    EXPECT_EQ(runs_.size(), f.starts ? 0u : 1u) << f.url;
    // After a failure the label still shows the URL.
    EXPECT_EQ(url_->ShownText(), f.url);
  }
  // Four clicks: the empty URL, the one that opened, and the two failures.
  EXPECT_EQ(clicks_, 4);
}

TEST_F(URLTest, HoverLightsAndLeavingRestoresOrShowsVisited) {
  url_->Font()->SetColor(clBlue);
  url_->SetHighlightColor(clRed);
  MoveTo(POINT{20, 15});
  EXPECT_TRUE(url_->Hovering());
  EXPECT_EQ(url_->Font()->Color(), clRed);
  // Advance handles due timers. A pointer still over the label keeps the highlight.
  Advance(100);
  EXPECT_EQ(url_->Font()->Color(), clRed);  // still over it
  MoveTo(POINT{250, 150});
  Advance(100);
  EXPECT_FALSE(url_->Hovering());
  EXPECT_EQ(url_->Font()->Color(), clBlue);

  url_->SetUseVisitedColor(true);
  url_->SetVisitedColor(clGreen);
  url_->SetURL("https://example.org/");
  MoveTo(POINT{20, 15});
  // Clicking marks the link visited, so on leaving it the font turns to the visited colour instead
  // of blue.
  Click(POINT{10, 5});
  MoveTo(POINT{250, 150});
  Advance(100);
  EXPECT_EQ(url_->Font()->Color(), clGreen);
}

}  // namespace
