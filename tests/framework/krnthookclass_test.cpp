/*
 * Tests the hook list. KRNHookList().Add registers a hook for a manager component and a control,
 * Hook() attaches it to the control's window, and BeforeMessage and AfterMessage run around the
 * window's own procedure. Each test shows a form, hooks it, sends messages with SendMessage and
 * checks both the answers and what each event saw. The tests cover two hooks chained on one
 * window, hooking again after the window is recreated (which needs Pump), a throwing event that
 * takes its hook off, and a hook whose control was removed.
 */
#include "framework/krnthookclass.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gui/classlibtest.h"

namespace {

// A private message id above WM_USER, so no stock handler answers it, and the form's answer of 7
// is the baseline every test compares against.
constexpr UINT kProbe = WM_USER + 1;

// A form that answers kProbe with 7 and counts how often it saw it.
class TProbeForm : public TForm {
 public:
  using TForm::TForm;
  int probes = 0;
  // Returning after setting Result keeps kProbe from TForm, and counting probes shows whether the
  // form's own procedure ran at all.
  void WndProc(TMessage& m) override {
    if (m.Msg == kProbe) {
      ++probes;
      m.Result = 7;
      return;
    }
    TForm::WndProc(m);
  }
};

class HookTest : public ClassLibTest {
 protected:
  void TearDown() override {
    // Runs before the base teardown so each test starts with an empty list. It is called even when
    // a test has already removed these managers, so RemoveManager must accept a manager with no
    // hooks.
    KRNHookList().RemoveManager(manager.get());
    KRNHookList().RemoveManager(other.get());
    ClassLibTest::TearDown();
  }
  // Two separate owners let a test remove one hook with RemoveManager and leave the other in
  // place.
  std::unique_ptr<TComponent, TComponentDeleter> manager{new TComponent(nullptr)};
  std::unique_ptr<TComponent, TComponentDeleter> other{new TComponent(nullptr)};
};

TEST_F(HookTest, BeforeMayTakeAMessageAndAfterMayChangeTheAnswer) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* hook = KRNHookList().Add(manager.get(), form, true);
  hook->Hook();
  ASSERT_EQ(hook->HookedWindow(), form->Handle());

  bool take = false;
  std::vector<std::string> seen;
  hook->BeforeMessage = [&](TMessage& m, bool& handled) {
    if (m.Msg != kProbe) return;
    seen.push_back("before");
    if (take) {
      m.Result = 99;
      handled = true;
    }
  };
  hook->AfterMessage = [&](TMessage& m, bool&) {
    if (m.Msg != kProbe) return;
    seen.push_back("after " + std::to_string(m.Result));
    m.Result += 1;
  };
  // Trace: before runs but does not take the message, the form answers 7, after sees 7 and adds 1,
  // giving 8.
  EXPECT_EQ(SendMessage(form->Handle(), kProbe, 0, 0), 8);
  EXPECT_EQ(form->probes, 1);
  take = true;
  // Setting handled to true skips both the form and AfterMessage, so seen gains only "before" and
  // the 99 comes back unchanged.
  EXPECT_EQ(SendMessage(form->Handle(), kProbe, 0, 0), 99);  // the form never saw it
  EXPECT_EQ(form->probes, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "after 7", "before"}));

  // The end-session query is answered at once, whatever the events say.
  EXPECT_EQ(SendMessage(form->Handle(), WM_QUERYENDSESSION, 0, 0), 1);
}

TEST_F(HookTest, HooksOnOneWindowComeOffInAnyOrder) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* first = KRNHookList().Add(manager.get(), form, true);
  TKRNHookClass* second = KRNHookList().Add(other.get(), form, true);
  int firstSaw = 0, secondSaw = 0;
  first->BeforeMessage = [&](TMessage& m, bool&) { firstSaw += m.Msg == kProbe; };
  second->BeforeMessage = [&](TMessage& m, bool&) { secondSaw += m.Msg == kProbe; };
  first->Hook();
  second->Hook();
  SendMessage(form->Handle(), kProbe, 0, 0);
  EXPECT_EQ(firstSaw, 1);
  EXPECT_EQ(secondSaw, 1);

  // Removed in creation order: the second keeps working, and then the window
  // has its own procedure alone.
  KRNHookList().RemoveManager(manager.get());
  // With the first hook gone the second still sees the message, and the form's 7 passes through
  // unchanged.
  EXPECT_EQ(SendMessage(form->Handle(), kProbe, 0, 0), 7);
  EXPECT_EQ(firstSaw, 1);
  EXPECT_EQ(secondSaw, 2);
  KRNHookList().RemoveManager(other.get());
  EXPECT_EQ(KRNHookList().Count(), 0);
  EXPECT_EQ(SendMessage(form->Handle(), kProbe, 0, 0), 7);
  EXPECT_EQ(secondSaw, 2);
  // Three kProbe sends, and no event took any of them, so each reached the form.
  EXPECT_EQ(form->probes, 3);
}

TEST_F(HookTest, ARecreatedWindowIsHookedAgainOnceMessagesRun) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* hook = KRNHookList().Add(manager.get(), form, true);
  hook->Hook();
  int probes = 0, reloads = 0;
  hook->BeforeMessage = [&](TMessage& m, bool&) { probes += m.Msg == kProbe; };
  hook->BeforeReload = [&](TObject* sender) {
    EXPECT_EQ(sender, hook);
    reloads += 10;
  };
  hook->OnReloadHook = [&](TObject*) { reloads += 1; };

  HWND old = form->Handle();
  // The window is recreated, and the hook drops its old handle at once instead of following the
  // new one.
  form->SetBorderStyle(bsDialog);  // only a new window takes it
  ASSERT_NE(form->Handle(), old);
  EXPECT_EQ(hook->HookedWindow(), 0);
  Pump();  // the reload request travels through the list's window
  // BeforeReload adds 10 and OnReloadHook adds 1, so 11 shows that each fired exactly once.
  EXPECT_EQ(reloads, 11);
  EXPECT_EQ(hook->HookedWindow(), form->Handle());
  SendMessage(form->Handle(), kProbe, 0, 0);
  EXPECT_EQ(probes, 1);
}

TEST_F(HookTest, AReloadWaitsForTheControlsNewWindow) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* hook = KRNHookList().Add(manager.get(), form, true);
  hook->Hook();
  form->DestroyHandle();  // gone, and not made again yet
  Pump();
  EXPECT_EQ(hook->HookedWindow(), 0);
  form->HandleNeeded();
  // The first Pump found no window and left the hook off. The clock is moved on before pumping
  // again so a time-based retry can fall due.
  clock_.Advance(100);
  Pump();
  EXPECT_EQ(hook->HookedWindow(), form->Handle());
}

TEST_F(HookTest, AFailingEventTakesTheHookOff) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* hook = KRNHookList().Add(manager.get(), form, true);
  hook->Hook();
  int calls = 0;
  hook->BeforeMessage = [&](TMessage& m, bool&) {
    if (m.Msg != kProbe) return;
    ++calls;
    throw std::runtime_error("boom");
  };
  std::vector<std::string> reported;
  Application->OnException = [&](TObject* sender, Exception& e) {
    EXPECT_EQ(sender, hook);
    reported.push_back(e.Message());
  };
  // The exception in BeforeMessage does not stop the message: the form still answers, and the hook
  // is taken off, so the next send never calls the event (calls stays 1).
  EXPECT_EQ(SendMessage(form->Handle(), kProbe, 0, 0), 7);  // the form still answers
  EXPECT_EQ(hook->HookedWindow(), 0);
  SendMessage(form->Handle(), kProbe, 0, 0);
  EXPECT_EQ(calls, 1);
  // The error is not lost: it reached the application's handler once.
  EXPECT_EQ(reported, std::vector<std::string>{"boom"});
  // Application is shared across tests, and this handler captures locals of this test, so it must
  // not outlive it.
  Application->OnException = nullptr;
}

TEST_F(HookTest, AHookWhoseControlWentDoesNothing) {
  auto* form = ShownForm<TProbeForm>();
  TKRNHookClass* hook = KRNHookList().Add(manager.get(), form, true);
  hook->Hook();
  KRNHookList().ControlRemoved(form);
  EXPECT_EQ(hook->HookedWindow(), 0);
  // After ControlRemoved, Hook() does not attach to the form's window again.
  hook->Hook();
  EXPECT_EQ(hook->HookedWindow(), 0);
  delete form;
}

}  // namespace
