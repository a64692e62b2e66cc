/*
 * Tests the timer pool, the controller and two helpers against the test clock and message pump of
 * OvcWindowTest. Some tests move clock_ and call FireTriggers by hand, while others use Advance,
 * which lets the pool's window timer fire, or Pump, which delivers posted messages. The pool is
 * checked for its shared timer period, trigger handles, early firing, one-time triggers, removal
 * inside an event and exceptions passed to Application. The controller tests cover defaults and
 * epoch, posted notices, refocusing, the error event, how a control finds its controller, delayed
 * enter and exit events and the attached label.
 */
#include <string>
#include <vector>

#include "controls/ovcbase.h"
#include "controls/ovcmisc.h"
#include "controls/ovctest.h"

namespace {

using TimerPoolTest = OvcWindowTest;

struct PeriodCase {
  std::vector<Integer> intervals;
  Integer period;
};

TEST_F(TimerPoolTest, PeriodDividesEveryInterval) {
  // The period comes from repeated remainders, as the 300/500 case shows, and is held at no less
  // than 55: 700 and 1000 give 100, 30 is stored as 55, and 56 and 1000 would give 8, which is
  // raised to 55.
  const PeriodCase cases[] = {
      {{500, 1000}, 500},
      {{300, 500}, 100},  // 500 mod 300 = 200 -> 100, which divides both
      {{1000}, 1000},
      {{30}, 55},
      {{700, 1000}, 100},
      {{56, 1000}, 55},  // never below 55, even when nothing divides
  };
  for (const PeriodCase& c : cases) {
    TOvcTimerPool pool(nullptr);
    for (Integer i : c.intervals) pool.AddTrigger(nullptr, i);
    EXPECT_EQ(pool.TimerPeriod(), c.period) << c.intervals.size() << " triggers, first " << c.intervals[0];
    // Adding a trigger starts the pool's timer.
    EXPECT_TRUE(pool.TimerRunning());
  }
}

TEST_F(TimerPoolTest, ShortIntervalIsStoredAs55AndHandlesCount) {
  TOvcTimerPool pool(nullptr);
  // Handles start at 0, and an interval below 55 is stored as 55.
  EXPECT_EQ(pool.AddTrigger(nullptr, 30), 0);
  EXPECT_EQ(pool.TriggerInterval(0), 55);
  EXPECT_EQ(pool.AddTrigger(nullptr, 100), 1);
  pool.RemoveTrigger(0);
  // After handle 0 is removed the largest present is 1, so the next handle is 2, not the freed 0.
  EXPECT_EQ(pool.AddTrigger(nullptr, 100), 2);  // one more than the largest present
  // An unknown handle is ignored and the count stays at 2.
  pool.RemoveTrigger(99);                        // unknown: ignored
  EXPECT_EQ(pool.TriggerCount(), 2);
}

TEST_F(TimerPoolTest, TriggerFiresOnce27msEarly) {
  TOvcTimerPool pool(nullptr);
  std::vector<Integer> elapsed;
  pool.AddTrigger([&](TObject*, Integer, Integer e, Integer) { elapsed.push_back(e); }, 1000);
  // A 1000 ms trigger fires once 973 ms have passed, 27 ms early; at 972 it still waits.
  clock_.Advance(972);
  pool.FireTriggers();
  EXPECT_TRUE(elapsed.empty());
  clock_.Advance(1);
  pool.FireTriggers();
  EXPECT_EQ(elapsed, std::vector<Integer>{973});
  // The elapsed value counts from when the trigger was added, so the second firing reports 1973
  // rather than 1000.
  clock_.Advance(1000);
  pool.FireTriggers();
  EXPECT_EQ(elapsed, (std::vector<Integer>{973, 1973}));
}

TEST_F(TimerPoolTest, WindowTimerDrivesTriggersAndAllTriggersEvent) {
  TOvcTimerPool pool(nullptr);
  Integer own = 0, all = 0;
  // OnAllTriggers runs once for each firing, with the pool as sender and the interval that fired.
  pool.OnAllTriggers = [&](TObject* sender, Integer, Integer, Integer interval) {
    EXPECT_EQ(sender, &pool);
    EXPECT_EQ(interval, 500);
    ++all;
  };
  pool.AddTrigger([&](TObject*, Integer, Integer, Integer) { ++own; }, 500);
  for (int i = 0; i < 4; ++i) Advance(500);
  EXPECT_EQ(own, 4);
  EXPECT_EQ(all, 4);
}

TEST_F(TimerPoolTest, OneTimeTriggerFiresOnceAndIsGone) {
  TOvcTimerPool pool(nullptr);
  Integer fired = 0;
  const Integer h = pool.AddOneTimeTrigger([&](TObject*, Integer, Integer, Integer) { ++fired; }, 200);
  // Two 200 ms steps would fire a repeating trigger twice; the one-time trigger fires once and
  // then its handle is gone.
  Advance(200);
  Advance(200);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(pool.HasTrigger(h));
  EXPECT_FALSE(pool.TimerRunning());  // the last trigger took the timer with it
}

TEST_F(TimerPoolTest, TriggerRemovingOthersInsideItsEvent) {
  TOvcTimerPool pool(nullptr);
  std::vector<Integer> fired;
  Integer second = -1, third = -1;
  // The one-time first trigger removes the second from inside its own event while the pool is
  // firing; the third must still run in the same pass.
  const Integer first = pool.AddOneTimeTrigger(
      [&](TObject*, Integer h, Integer, Integer) {
        fired.push_back(h);
        pool.RemoveTrigger(second);
      },
      100);
  second = pool.AddTrigger([&](TObject*, Integer h, Integer, Integer) { fired.push_back(h); }, 100);
  third = pool.AddTrigger([&](TObject*, Integer h, Integer, Integer) { fired.push_back(h); }, 100);
  clock_.Advance(100);
  pool.FireTriggers();
  // The first removed itself (one-time) and the second; the third still ran.
  EXPECT_EQ(fired, (std::vector<Integer>{first, third}));
  // Only the third trigger remains: the first removed itself and removed the second.
  EXPECT_EQ(pool.TriggerCount(), 1);
}

TEST_F(TimerPoolTest, ExceptionFromTriggerGoesToApplication) {
  TOvcTimerPool pool(nullptr);
  std::string seen;
  Application->OnException = [&](TObject*, Exception& e) { seen = e.Message(); };
  Integer after = 0;
  // The first trigger throws; the exception reaches Application->OnException and the next trigger
  // in the same pass still fires.
  pool.AddTrigger([](TObject*, Integer, Integer, Integer) { throw Exception("boom"); }, 100);
  pool.AddTrigger([&](TObject*, Integer, Integer, Integer) { ++after; }, 100);
  Advance(100);
  EXPECT_EQ(seen, "boom");
  EXPECT_EQ(after, 1);
}

using ControllerTest = OvcWindowTest;

TEST_F(ControllerTest, DefaultsAndEpoch) {
  TOvcController c(nullptr);
  EXPECT_EQ(c.EntryOptions(),
            EFOption(efoAutoSelect) | EFOption(efoBeepOnError) | EFOption(efoInsertPushes));
  EXPECT_EQ(c.EntryCommands()->TableCount(), 3);
  EXPECT_EQ(c.Epoch(), CurrentCentury());
  c.SetEpoch(1900);
  // 1900 is accepted and 1500 and 4000 are not, so the epoch stays 1900; OnGetEpoch then adjusts
  // the reported value, 1900 + 50 = 1950.
  c.SetEpoch(1500);
  c.SetEpoch(4000);
  EXPECT_EQ(c.Epoch(), 1900);
  c.OnGetEpoch = [](TObject*, Integer& e) { e += 50; };
  EXPECT_EQ(c.Epoch(), 1950);
  EXPECT_EQ(c.About(), "v4.06");
}

TEST_F(ControllerTest, NoticesArriveLaterAndAreDroppedForGoneControls) {
  TForm* form = ShownForm();
  auto* c = new TOvcController(form);
  auto* field = Make<TTestEdit>(form, RECT{10, 10, 110, 31});
  auto* other = Make<TTestEdit>(form, RECT{10, 40, 110, 61});
  field->HandleNeeded();
  other->HandleNeeded();
  std::vector<std::string> log;
  c->OnPreEdit = [&](TObject* s, TWinControl* losing) {
    log.push_back(std::string("pre ") + (s == field ? "field" : "?") + (losing == other ? " other" : " none"));
  };
  c->OnPostEdit = [&](TObject* s, TWinControl* gaining) {
    log.push_back(std::string("post ") + (s == field ? "field" : "?") + (gaining ? " other" : " none"));
  };
  c->OnDelayNotify = [&](TObject*, Word code) { log.push_back("delay " + std::to_string(code)); };

  // Notices are posted, then run on Pump in the order posted.
  c->PostPreEdit(field, other);
  c->PostPostEdit(field, nullptr);
  c->DelayNotify(field, 7);
  EXPECT_TRUE(log.empty());  // posted, not called
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"pre field other", "post field none", "delay 7"}));

  log.clear();
  c->PostPreEdit(field, other);
  c->DelayNotify(field, 3);
  // Deleting the source before Pump drops its pending notices, so no handler is called for a
  // destroyed control.
  delete field;
  Pump();
  EXPECT_TRUE(log.empty());
}

TEST_F(ControllerTest, RefocusShowsAndFocuses) {
  TForm* form = ShownForm();
  auto* c = new TOvcController(form);
  auto* a = Make<TTestEdit>(form, RECT{10, 10, 110, 31});
  auto* b = Make<TTestEdit>(form, RECT{10, 40, 110, 61});
  a->SetFocus();
  b->Hide();
  // Refocus shows the hidden control and focuses it once messages are pumped.
  c->Refocus(b);
  Pump();
  EXPECT_TRUE(b->Visible());
  EXPECT_TRUE(b->Focused());
}

TEST_F(ControllerTest, ErrorGoesToOnErrorWhenAssigned) {
  TOvcController c(nullptr);
  Word code = 0;
  std::string text;
  c.OnError = [&](TObject*, Word e, const std::string& m) {
    code = e;
    text = m;
  };
  c.DoOnError(nullptr, 256, "bad");
  EXPECT_EQ(code, 256);
  EXPECT_EQ(text, "bad");
}

class TExControl : public TOvcCustomControlEx {
 public:
  using TOvcCustomControlEx::TOvcCustomControlEx;
};

// A controller set on the control wins, then one owned by the form, then the default; the form's
// controller is found even when added after the control, and deleting the set one falls back to
// it.
TEST_F(ControllerTest, ControlFindsItsController) {
  TForm* form = ShownForm();
  auto* ctl = Make<TExControl>(form, RECT{0, 0, 50, 20});
  EXPECT_EQ(ctl->Controller(), DefaultController());
  auto* onForm = new TOvcController(form);
  EXPECT_EQ(ctl->Controller(), onForm);  // one added later is taken
  auto* own = new TOvcController(nullptr);
  ctl->SetController(own);
  EXPECT_EQ(ctl->Controller(), own);
  delete own;  // forgotten when destroyed
  EXPECT_EQ(ctl->Controller(), onForm);
}

TEST_F(ControllerTest, AfterEnterAndAfterExitComeAfterTheFocusChange) {
  TForm* form = ShownForm();
  auto* ctl = Make<TExControl>(form, RECT{0, 0, 50, 20});
  auto* other = Make<TTestEdit>(form, RECT{0, 40, 50, 60});
  ctl->SetTabStop(true);
  std::vector<std::string> log;
  // Both events are posted: when they run on Pump, focus has already moved to other, so AfterEnter
  // sees ctl unfocused and AfterExit sees other focused.
  ctl->AfterEnter = [&](TObject*) { log.push_back(ctl->Focused() ? "enter focused" : "enter"); };
  ctl->AfterExit = [&](TObject*) { log.push_back(other->Focused() ? "exit moved" : "exit"); };
  ctl->SetFocus();
  other->SetFocus();
  EXPECT_TRUE(log.empty());
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"enter", "exit moved"}));
}

TEST_F(ControllerTest, AttachedLabelFollowsItsControl) {
  TForm* form = ShownForm();
  auto* ctl = Make<TExControl>(form, RECT{40, 60, 140, 80});
  ctl->SetName("Cal");
  // Asking for the label before LabelInfo is visible throws EOvcException.
  EXPECT_THROW(ctl->AttachedLabel(), EOvcException);
  ctl->LabelInfo()->SetVisible(true);
  TOvcAttachedLabel* label = ctl->AttachedLabel();
  // Name and caption are the control's name plus "Label1"; the label starts at the control's left
  // with its bottom on the control's top edge.
  EXPECT_EQ(label->Name(), "CalLabel1");
  EXPECT_EQ(label->Caption(), "CalLabel1");
  EXPECT_EQ(label->Left(), 40);
  EXPECT_EQ(label->Top() + label->Height(), 60);  // right above the control

  ctl->SetBounds(50, 100, 100, 20);
  Pump();
  EXPECT_EQ(label->Left(), 50);
  EXPECT_EQ(label->Top() + label->Height(), 100);

  // Moving the label by hand records its offset from the control: x is 70 - 50 = 20, and y is the
  // label bottom, 10 plus its height, minus the control top of 100.
  label->SetBounds(70, 10, label->Width(), label->Height());  // the user moved it
  Pump();
  EXPECT_EQ(ctl->LabelInfo()->OffsetX(), 20);
  EXPECT_EQ(ctl->LabelInfo()->OffsetY(), 10 + label->Height() - 100);

  ctl->Hide();
  EXPECT_FALSE(label->Visible());
  // Deleting the label by itself clears LabelInfo's visible flag and the control's link to it.
  delete label;  // on its own: the control forgets it
  EXPECT_FALSE(ctl->LabelInfo()->Visible());
  EXPECT_FALSE(ctl->HasAttachedLabel());
}

TEST(OvcMisc, UniqueComponentName) {
  TComponent form(nullptr);
  auto* a = new TComponent(&form);
  a->SetName("Edit1");
  // Edit1 exists, so Edit gets the next number, 2; a base name with no components yet gets 1.
  EXPECT_EQ(UniqueComponentName(&form, "Edit"), "Edit2");
  EXPECT_EQ(UniqueComponentName(&form, "Label"), "Label1");
  try {
    // A name starting with a digit is not a valid identifier and raises EComponentError.
    UniqueComponentName(&form, "1x");
    FAIL();
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "'1x' is not a valid component name");
  }
}

TEST(OvcMisc, FixRealText) {
  const struct {
    const char* in;
    char dec;
    const char* out;
  } cases[] = {
      {"", '.', "0"},       {"   ", '.', "0"},         {" 12 ", '.', "12"},
      {"12.", '.', "12"},   {"1,5", ',', "1.5"},       {".5", '.', "0.5"},
      {"-.5", '.', "-0.5"}, {"3. 25", '.', "3.25"},    {"1.5e3", '.', "1.500000e3"},
      {"2E4", '.', "2.00000E4"}, {"1.123456789012E3", '.', "1.123456789012E3"},
  };
  // Blank text becomes "0", spaces are removed, the given decimal character becomes '.', a
  // trailing point is dropped and a leading one gets a 0; exponent forms come back with padded
  // mantissas as the cases list.
  for (const auto& c : cases) EXPECT_EQ(FixRealText(c.in, c.dec), c.out) << '"' << c.in << '"';
}

}  // namespace
