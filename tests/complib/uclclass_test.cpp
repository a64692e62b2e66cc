// The application object, timer pool and settings control, and the theme
// binding with its window-procedure hook, on the headless display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "complib/uclclass.h"
#include "complib/uclthemes.h"
#include "platform/gui/classlibtest.h"
#include "platform/ws/message.h"
#include "platform/ws/window.h"

namespace fs = std::filesystem;

// Adds nothing to ClassLibTest. It gives these tests the headless display set up.
class UclClassTest : public ClassLibTest {};

TEST_F(UclClassTest, SecondCopyOfTheProgramSeesTheFirst) {
  const std::string runtime = fs::temp_directory_path() / ("uclrt-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  // A later setenv may overwrite the text behind getenv's pointer, so it is copied first.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    // No copy ran before under the fresh runtime folder, so none is seen.
    TUclApplication first("/opt/quorvel/Quorvel");
    EXPECT_FALSE(first.PreviousInstance());
    // The name is compared upper-cased.
    TUclApplication second("/elsewhere/QUORVEL");
    // The folder differs from the first copy's, so only the file name takes part in the match.
    EXPECT_TRUE(second.PreviousInstance());
    TUclApplication other("/opt/quorvel/other");
    // A different file name is not matched.
    EXPECT_FALSE(other.PreviousInstance());
  }
  // The mark goes with the first copy.
  TUclApplication again("/opt/quorvel/quorvel");
  EXPECT_FALSE(again.PreviousInstance());
  // The variable is restored, or removed if it was unset, so later tests see the environment as
  // before.
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(runtime);
}

TEST_F(UclClassTest, DefaultsAndLogFileName) {
  TUclApplication app("/opt/q/journal.bin");
  EXPECT_EQ(app.TimerPool()->MinInterval(), 50);
  EXPECT_EQ(app.MaskText, "#tdl");
  EXPECT_EQ(app.Options, 0x36);
  EXPECT_EQ(app.CheckWidth(), 13);
  EXPECT_FALSE(app.ThemesActive());  // no visual-styles library here
  app.SetThemesEnabled(true);
  // Enabling themes is not enough: with no library, ThemesActive stays false.
  EXPECT_FALSE(app.ThemesActive());
  // The default name is the program's base name, journal from journal.bin, with .LOG added, under
  // the program's path prefix.
  EXPECT_EQ(app.LogFileName(), UclPathPrefix(ppProgram) + "journal.LOG");
  app.LogPathPrefix = ppFixed;
  app.SetLogFileName("/var/log/q/events");
  // With ppFixed the path is kept, and .LOG is added because the name has no extension.
  EXPECT_EQ(app.LogFileName(), "/var/log/q/events.LOG");
  app.SetLogFileName("/var/log/q/events.txt");
  // A name that already has an extension is kept as given.
  EXPECT_EQ(app.LogFileName(), "/var/log/q/events.txt");
  app.LogPathPrefix = ppWindows;
  app.SetLogFileName("/var/log/q/events.txt");
  // ppWindows keeps only the file name and puts it under UclConfigFolder.
  EXPECT_EQ(app.LogFileName(), UclConfigFolder() + "events.txt");
}

TEST_F(UclClassTest, TimerPoolFiresByDivisorAndStopsAtTheMaximum) {
  TUclTimerPool pool(nullptr);
  pool.SetMinInterval(10);
  EXPECT_EQ(pool.MinInterval(), 1000);  // fixed at run time
  pool.SetActive(true);
  // Activation needs at least one enabled entry, so the pool stays off.
  EXPECT_FALSE(pool.Active());  // no enabled entries
  std::vector<std::pair<Word, Integer>> fired;
  TUclTimerEntry every3;
  every3.Ident = 3;
  every3.Divisor = 3;
  every3.Target = &pool;
  // The callback gets the entry's Ident and how many times that entry has fired.
  every3.TargetCallback = [&](TObject*, Word id, Integer n) { fired.push_back({id, n}); };
  TUclTimerEntry twice = every3;
  twice.Ident = 2;
  twice.Divisor = 1;
  // MaxCount caps this copy at two firings.
  twice.MaxCount = 2;
  pool.Entries() = {every3, twice};
  // With entries present, activating again now takes.
  pool.SetActive(true);
  ASSERT_TRUE(pool.Active());
  // Nine ticks are sent straight to the pool's window.
  for (int i = 0; i < 9; ++i) SendMessage(pool.WindowHandle(), WM_TIMER, 1, 0);
  // Ident 2, with divisor 1, fires on ticks 1 and 2 and then stops at MaxCount. Ident 3, with
  // divisor 3, fires on ticks 3, 6 and 9, counting 1, 2 and 3.
  EXPECT_EQ(fired, (std::vector<std::pair<Word, Integer>>{{2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}}));
  EXPECT_FALSE(pool.Entries()[1].Enabled);
  // Reaching MaxCount disables that entry, leaving one active.
  EXPECT_EQ(pool.ActiveCount(), 1);
  pool.UpdateFlag = true;
  SendMessage(pool.WindowHandle(), WM_TIMER, 1, 0);
  // The tenth tick with UpdateFlag set still counts: nine before plus this one.
  EXPECT_EQ(pool.TickCounter(), 10);
}

TEST(UclIniCtrl, PropertyRules) {
  TUclIniCtrl ini(nullptr);
  Integer changes = 0;
  ini.OnChange = [&](TObject*) { ++changes; };
  ini.SetIniFile("journal");
  // .INI is added when the name has no extension; a name with one keeps it.
  EXPECT_EQ(ini.IniFile(), "journal.INI");
  ini.SetIniFile("journal.cfg");
  EXPECT_EQ(ini.IniFile(), "journal.cfg");
  ini.SetMaxEntries(40);
  ini.SetAlphaCounter(true);
  // The alpha counter caps MaxEntries at 26, even when it is switched on after 40 was set. A later
  // 30 is cut to 26 as well.
  EXPECT_EQ(ini.MaxEntries(), 26);
  ini.SetMaxEntries(30);
  EXPECT_EQ(ini.MaxEntries(), 26);
  // The internal target starts as itRegistry.
  EXPECT_EQ(ini.InternalTarget(), itRegistry);
  ini.SetTarget(itIniFile);
  EXPECT_EQ(ini.InternalTarget(), itIniFile);
  ini.SetNetUser(true);
  // SetNetUser fills User.
  EXPECT_FALSE(ini.User.empty());
  const Integer before = changes;
  ini.BeginUpdate();
  ini.SetTarget(itAuto);
  EXPECT_EQ(changes, before);  // quiet during the update
  ini.EndUpdate(true);
  // EndUpdate(true) reports the held change once.
  EXPECT_EQ(changes, before + 1);
}

TEST(UclProportionalFit, SmallerScaleWins) {
  // The scale is the smaller of the two. 50 × 20 into 100 × 100 gives min(2, 5) = 2, so 100 × 40
  // from (10, 10). The second call flips this to 40 × 100, and a zero width gives an empty rect at
  // the top-left.
  EXPECT_EQ(UclProportionalFit(50, 20, RECT{10, 10, 110, 110}), (RECT{10, 10, 110, 50}));
  EXPECT_EQ(UclProportionalFit(20, 50, RECT{0, 0, 100, 100}), (RECT{0, 0, 40, 100}));
  EXPECT_EQ(UclProportionalFit(0, 50, RECT{5, 5, 100, 100}), (RECT{5, 5, 5, 5}));
}

TEST_F(UclClassTest, ThemeBindingIsAbsentAndTheHookChainsAndUnhooks) {
  EXPECT_FALSE(UclThemeLibraryLoaded());
  EXPECT_FALSE(TUclApplication::ThemesAvailable());
  // The unowned theme manager has no window to hook.
  EXPECT_FALSE(UclThemeManager()->Hook());
  // After the manager is freed, every theme function slot is null.
  UclFreeThemeManager();
  for (std::size_t i = 0; i < kUclThemeFunctions.size(); ++i) EXPECT_EQ(UclThemeFunction(i), nullptr);

  // No window handle yet: no hook and no error.
  TForm* unshown = new TForm(Application);
  // Cast to void only to silence the unused-variable warning. The form has no handle yet, so
  // nothing is hooked.
  auto* early = new TUclWndProcComponent(unshown);
  (void)early;

  TForm* form = ShownForm();
  // Saved to check that unhooking restores it.
  const LONG_PTR original = GetWindowLongPtr(form->Handle(), GWLP_WNDPROC);
  struct TCounting : TUclWndProcComponent {
    using TUclWndProcComponent::TUclWndProcComponent;
    Integer Seen = 0;
    // Counts the test message and hands every message to the base handler, so the chain continues.
    LRESULT MessageHandler(HWND h, UINT m, WPARAM w, LPARAM l) override {
      if (m == WM_USER + 7) ++Seen;
      return TUclWndProcComponent::MessageHandler(h, m, w, l);
    }
  };
  auto* a = new TCounting(form);
  auto* b = new TCounting(form);
  EXPECT_TRUE(a->Hook());
  // A second Hook on the same component returns false.
  EXPECT_FALSE(a->Hook());
  EXPECT_TRUE(b->Hook());
  SendMessage(form->Handle(), WM_USER + 7, 0, 0);
  EXPECT_EQ(a->Seen, 1);
  // One message reaches both, so b's hook passes it on to a's.
  EXPECT_EQ(b->Seen, 1);
  b->Unhook();
  a->Unhook();
  // Unhooking in reverse order leaves the original window procedure in place.
  EXPECT_EQ(GetWindowLongPtr(form->Handle(), GWLP_WNDPROC), original);
  SendMessage(form->Handle(), WM_USER + 7, 0, 0);
  // Once unhooked, a sees no further messages.
  EXPECT_EQ(a->Seen, 1);
}
