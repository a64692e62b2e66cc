#include "framework/krntappmanager.h"

#include "framework/krninstancechannel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gui/classlibtest.h"
#include "platform/gui/menus.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/sysevents/mediaevents.h"
#include "platform/sysevents/memorypressure.h"
#include "platform/sysevents/powerevents.h"
#include "platform/sysevents/systemevents.h"
#include "platform/ws/broadcast.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"

namespace {

// A main form carrying a manager, in a fresh program folder.
// The user's folders (home, settings, data, run-time) all lie in the
// test's own folder, so nothing reaches the machine's desktop.
class AppManagerTest : public ClassLibTest {
 protected:
  void SetUp() override {
    ClassLibTest::SetUp();
    if (const char* old = std::getenv("QUORVEL_HOME")) savedHome_ = old, hadHome_ = true;
    ::setenv("QUORVEL_HOME", dir.Path().c_str(), 1);
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
    for (const char* sub : {"home", "config", "data"}) ForceDirectories(dir / sub);
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir / "home"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir / "config"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir / "data"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir / "run"));
    savedFormats_ = FormatSettings;
  }
  void TearDown() override {
    ClassLibTest::TearDown();
    FormatSettings = savedFormats_;
    env_.clear();
    if (hadHome_) ::setenv("QUORVEL_HOME", savedHome_.c_str(), 1);
    else ::unsetenv("QUORVEL_HOME");
  }

  // The application's main form with a manager on it, set up by `configure`
  // before Loaded.
  TKRNAppManager* MainFormWithManager(const std::function<void(TKRNAppManager*)>& configure = {}) {
    Application->CreateForm(main);
    main->SetBounds(100, 100, 300, 200);
    return ManagerOnMainForm(configure);
  }
  // Another manager on the main form, once the last one has gone.
  TKRNAppManager* ManagerOnMainForm(const std::function<void(TKRNAppManager*)>& configure) {
    auto* m = new TKRNAppManager(main);
    if (configure) configure(m);
    m->Loaded();
    return m;
  }

  // Pumps until `done`, or until the deadline says it will never come.
  template <class F>
  static bool PumpUntil(F&& done) {
    return Eventually(done, [] {
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  TTempDir dir;
  TForm* main = nullptr;

 private:
  TFormatSettings savedFormats_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string savedHome_;
  bool hadHome_ = false;
};

TEST_F(AppManagerTest, FormSettingsReachTheApplicationAndTheDateFormats) {
  FormatSettings.ShortDateFormat = "dd.MM.yy";
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) {
    m->SetSysShortDateFormat("M/d/yyyy");
    m->SetSysLongDateFormat("dddd, MMMM dd, yyyy");
    m->SetApplicationTitle("Journal");
    m->SetHintPause(800);
    m->SetHintShortPause(120);
    m->SetHintShortCuts(false);
    m->SetUpdateFormatSettings(false);
    m->SetUpdateMetricSettings(false);
  });
  EXPECT_FALSE(Application->HintShortCuts());
  EXPECT_FALSE(Application->UpdateFormatSettings());
  EXPECT_FALSE(Application->UpdateMetricSettings());
  EXPECT_EQ(FormatSettings.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(FormatSettings.LongDateFormat, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(Application->Title(), "Journal");
  EXPECT_EQ(Application->HintPause(), 800);
  EXPECT_EQ(Application->HintShortPause(), 120);
  EXPECT_TRUE(m->OnTaskbar());
  m->SetApplicationTitle("");  // an empty title leaves the application's
  EXPECT_EQ(Application->Title(), "Journal");

  m->SetSysCenturyWindow(30);
  EXPECT_EQ(FormatSettings.TwoDigitYearCenturyWindow, 30);
  m->SetSysCenturyWindow(100);
  EXPECT_EQ(FormatSettings.TwoDigitYearCenturyWindow, 30);
  EXPECT_EQ(m->SysCenturyWindow(), 30);

  // With the form's settings nothing reaches the desktop.
  EXPECT_EQ(m->Associations()->DDEUniqueName(), "KRNDDEAppManager");
  EXPECT_FALSE(std::ifstream(dir / "registry.dat").good());
  EXPECT_FALSE(DirectoryExists(dir / "config/autostart"));
  EXPECT_FALSE(DirectoryExists(dir / "data/applications"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "run"));  // no instance limit
}

TEST_F(AppManagerTest, OnlyOneManagerMayExist) {
  TKRNAppManager* m = MainFormWithManager();
  EXPECT_EQ(TKRNAppManager::Instance(), m);
  auto* other = new TForm(Application);
  try {
    new TKRNAppManager(other);
    ADD_FAILURE() << "a second manager was made";
  } catch (const EKRNDuplicateError& e) {
    EXPECT_STREQ(e.what(),
                 "You can have only one TKRNAppManager component in each project and it must "
                 "reside on the mainform.");
  }
  EXPECT_EQ(other->ComponentCount(), 0);
  delete m;
  EXPECT_EQ(TKRNAppManager::Instance(), nullptr);
  auto* again = new TKRNAppManager(other);
  EXPECT_EQ(TKRNAppManager::Instance(), again);
}

TEST_F(AppManagerTest, ShellCommandsAreParsedAndDispatched) {
  struct Case {
    const char* line;
    bool parses;
    const char* command;
    const char* argument;
  } cases[] = {
      {"[open(\"/home/u/a b.jrp\")]", true, "open", "/home/u/a b.jrp"},
      {"[OPEN(\"x\")]", true, "OPEN", "x"},
      {"[close()]", true, "close", ""},
      {"[open(\"x\")] trailing", true, "open", "x"},
      {"[open(x)]", false, "", ""},          // an argument must be quoted
      {"[open(\"x)]", false, "", ""},        // no closing quote
      {"open(\"x\")]", false, "", ""},       // no "["
      {"[(\"x\")]", false, "", ""},          // no command
      {"[open \"x\")]", false, "", ""},      // no "(" after the command
      {"[open(\"x\")", false, "", ""},       // no "]"
      {"[open(\"x\"]", false, "", ""},       // no ")"
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string command, argument;
    bool parsed = ParseDdeOpenCommand(c.line, command, argument);
    EXPECT_EQ(parsed, c.parses) << c.line;
    if (parsed && c.parses) {
      EXPECT_EQ(command, c.command) << c.line;
      EXPECT_EQ(argument, c.argument) << c.line;
    }
  }

  TKRNAppManager* m = MainFormWithManager();
  std::vector<std::string> calls;
  m->OnFileOpen = [&](TObject* sender, const std::string& file) {
    EXPECT_EQ(sender, m->Associations());
    calls.push_back("file " + file);
  };
  m->OnDDEMacro = [&](TObject* sender, const std::string& command, const std::string& argument) {
    EXPECT_EQ(sender, m->Associations());
    calls.push_back("macro " + command + "|" + argument);
  };
  m->Associations()->ExecuteMacro(std::vector<std::string>{
      "[open(\"/tmp/a.jrp\")]", "[Open(\"/tmp/b.jrp\")]", "[open(/tmp/c.jrp)]", "[close()]"});
  EXPECT_EQ(calls, (std::vector<std::string>{"file /tmp/a.jrp", "file /tmp/b.jrp",
                                             "macro close|"}));
}

TEST_F(AppManagerTest, WithoutATrayTheIconIsDescribedAndTheMainWindowStays) {
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) {
    m->TrayIcon()->SetActive(tsOnMinimized);
  });
  TKRNTrayIcon* tray = m->TrayIcon();
  EXPECT_EQ(tray->NotifyData().Flags, NIF_MESSAGE | NIF_ICON);
  tray->SetHint(std::string(70, 'h'));
  EXPECT_EQ(tray->NotifyData().Tip, std::string(63, 'h'));
  EXPECT_EQ(tray->NotifyData().Flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  Application->SetTitle("Journal");
  tray->SetHint("");
  EXPECT_EQ(tray->Hint(), "Journal");

  // Minimized with a tray wanted: there is no tray, so the main window stays
  // reachable.
  main->Show();
  Pump();
  int minimized = 0, restored = 0;
  m->OnMinimize = [&](TObject* sender) {
    EXPECT_EQ(sender, Application);
    ++minimized;
  };
  m->OnRestore = [&](TObject*) { ++restored; };
  tray->ApplicationMinimized();
  EXPECT_TRUE(tray->Minimized());
  EXPECT_FALSE(tray->Added());
  EXPECT_TRUE(main->Visible());
  tray->ApplicationRestored();
  EXPECT_FALSE(tray->Minimized());
  EXPECT_EQ(minimized + restored, 2);
}

TEST_F(AppManagerTest, TheTrayTakesTheIconOnlyWhileOneIsWanted) {
  backend_->SetTrayPresent(true);
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) {
    m->TrayIcon()->SetActive(tsAlways);
    m->TrayIcon()->SetHint(std::string(70, 'h'));
  });
  TKRNTrayIcon* tray = m->TrayIcon();
  HWND w = tray->Window();
  TTrayIcon shown;
  ASSERT_TRUE(backend_->TrayIconOf(w, &shown));
  EXPECT_TRUE(tray->Added());
  EXPECT_EQ(shown.callback, KRN_TRAYCALLBACK);
  EXPECT_EQ(shown.tip, std::string(63, 'h'));

  // A new hint and a new picture reach the icon already in the tray.
  tray->SetHint("Journal of 2026");
  TIcon picture;
  picture.Bitmap()->SetSize(4, 2);
  tray->SetIcon(&picture);
  ASSERT_TRUE(backend_->TrayIconOf(w, &shown));
  EXPECT_EQ(shown.tip, "Journal of 2026");
  EXPECT_EQ(shown.image.width, 4);
  EXPECT_EQ(shown.image.height, 2);

  tray->SetActive(tsNever);
  EXPECT_FALSE(backend_->TrayIconOf(w, nullptr));
  EXPECT_FALSE(tray->Added());

  // Without a tray the add fails and the icon stays not added.
  backend_->SetTrayPresent(false);
  tray->SetActive(tsAlways);
  EXPECT_FALSE(tray->Added());
  backend_->SetTrayPresent(true);
  tray->Add();
  EXPECT_TRUE(tray->Added());
}

TEST_F(AppManagerTest, MinimizingHidesTheMainWindowIntoTheTrayAndAClickBringsItBack) {
  backend_->SetTrayPresent(true);
  struct Case {
    TKRNTrayState active;
    TKRNAppRestore restore;
    UINT click;
    bool iconStaysAfterRestore;
  } cases[] = {
      {tsOnMinimized, OnDoubleClick, WM_LBUTTONDBLCLK, false},
      {tsAlways, OnSingleClick, WM_LBUTTONUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    auto configure = [&](TKRNAppManager* m) {
      m->TrayIcon()->SetActive(c.active);
      m->TrayIcon()->SetAppRestore(c.restore);
    };
    TKRNAppManager* m = main ? ManagerOnMainForm(configure) : MainFormWithManager(configure);
    std::vector<std::string> seen;
    m->OnMinimize = [&](TObject*) { seen.push_back("minimize"); };
    m->OnRestore = [&](TObject*) { seen.push_back("restore"); };
    m->OnTrayClick = [&](TObject*) { seen.push_back("click"); };
    m->OnTrayDblClick = [&](TObject*) { seen.push_back("double"); };
    HWND w = m->TrayIcon()->Window();
    main->Show();
    Pump();
    EXPECT_EQ(backend_->TrayIconOf(w, nullptr), c.active == tsAlways);

    main->SetWindowState(wsMinimized);
    Pump();
    EXPECT_TRUE(backend_->TrayIconOf(w, nullptr));
    EXPECT_FALSE(main->Visible());
    EXPECT_FALSE(backend_->TopLevel(main->Handle()).visible);

    ASSERT_TRUE(backend_->TrayClick(w, c.click));
    Pump();
    EXPECT_TRUE(main->Visible());
    EXPECT_EQ(main->WindowState(), wsNormal);
    EXPECT_TRUE(backend_->TopLevel(main->Handle()).visible);
    EXPECT_FALSE(backend_->TopLevel(main->Handle()).minimized);
    EXPECT_EQ(backend_->TrayIconOf(w, nullptr), c.iconStaysAfterRestore);
    EXPECT_FALSE(m->TrayIcon()->Minimized());
    EXPECT_EQ(seen, (std::vector<std::string>{"minimize", "restore",
                                              c.click == WM_LBUTTONUP ? "click" : "double"}));
    delete m;
    Pump();
    EXPECT_FALSE(backend_->TrayIconOf(w, nullptr));
  }
}

TEST_F(AppManagerTest, ARightClickOnTheIconPopsTheMenuUpWhenTheMainWindowIsAway) {
  backend_->SetTrayPresent(true);
  auto* menu = new TPopupMenu(nullptr);
  std::unique_ptr<TPopupMenu> owned(menu);
  TKRNAppManager* m = MainFormWithManager([&](TKRNAppManager* m) {
    m->TrayIcon()->SetActive(tsOnMinimized);
    m->TrayIcon()->SetPopupMenu(menu);
  });
  int popups = 0, rights = 0;
  menu->OnPopup = [&](TObject*) { ++popups; };
  m->OnTrayRightClick = [&](TObject*) { ++rights; };
  HWND w = m->TrayIcon()->Window();
  main->Show();
  main->SetWindowState(wsMinimized);
  Pump();
  ASSERT_FALSE(main->Visible());
  ASSERT_TRUE(backend_->TrayClick(w, WM_RBUTTONUP));
  Pump();
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(rights, 1);
  // With the window on the screen an icon shown only while minimized keeps
  // its menu to itself.
  main->SetWindowState(wsNormal);
  main->Show();
  Pump();
  SendMessage(w, KRN_TRAYCALLBACK, 0, WM_RBUTTONUP);
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(rights, 2);
}

TEST_F(AppManagerTest, AnInstanceLimitOfOneLetsTheFirstCopyRun) {
  std::vector<Integer> seen;
  bool maxed = false;
  MainFormWithManager([&](TKRNAppManager* m) {
    m->Instances()->SetMax(1);
    m->Instances()->SetAction(aRestore);
    m->OnNewInstance = [&](TObject*, Integer n) { seen.push_back(n); };
    m->OnMaxInstance = [&](TObject*, Integer) { maxed = true; };
  });
  EXPECT_EQ(seen, std::vector<Integer>{1});
  EXPECT_FALSE(maxed);
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(AppManagerTest, TheAbnormalEndMarkerSeesARunThatNeverClosedItsWindow) {
  enum End { Crash, CloseMessage, CloseCall };
  auto marker = [&] { return TIniFile(dir / "marker.ini").ReadInteger("MySection", "Illegal Abort", -1); };
  // One run of the program ending as `end` says; answers the number of
  // abnormal-end events it saw at its start.
  auto run = [&](End end) {
    int aborts = 0;
    TKRNAppManager* m = MainFormWithManager([&](TKRNAppManager* m) {
      auto* store = new TKRNStoreData(main);
      store->DataStore()->SetDatatype(sIniFile);
      store->DataStore()->Inifile()->SetIniFilename("marker.ini");
      m->SetParamStore(store);
      m->OnIllegalAbort = [&](TObject*) { ++aborts; };
    });
    EXPECT_EQ(marker(), 1);
    main->Show();
    Pump();
    switch (end) {
      case Crash:  // nothing after this point reaches the store
        m->SetParamStore(nullptr);
        break;
      case CloseMessage:
        SendMessage(main->Handle(), WM_CLOSE, 0, 0);
        EXPECT_EQ(marker(), 0);
        break;
      case CloseCall:  // the menu's Exit: no close message, the window goes
        main->Close();
        break;
    }
    DoneApplication();
    InitApplication();
    return aborts;
  };
  EXPECT_EQ(run(Crash), 0);  // first run: nothing stored yet
  EXPECT_EQ(run(CloseMessage), 1);
  EXPECT_EQ(run(Crash), 0);
  EXPECT_EQ(run(CloseCall), 1);
  EXPECT_EQ(marker(), 0);
  EXPECT_EQ(run(Crash), 0);
}

TEST_F(AppManagerTest, TheMainWindowHookFollowsARecreatedWindow) {
  MainFormWithManager([&](TKRNAppManager* m) {
    auto* store = new TKRNStoreData(main);
    store->DataStore()->SetDatatype(sIniFile);
    store->DataStore()->Inifile()->SetIniFilename("marker.ini");
    m->SetParamStore(store);
  });
  main->Show();
  main->SetBorderStyle(bsSingle);  // a new window
  Pump();
  SendMessage(main->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(TIniFile(dir / "marker.ini").ReadInteger("MySection", "Illegal Abort", -1), 0);
}

TEST_F(AppManagerTest, ReferencesToComponentsThatGoAreDropped) {
  TKRNStoreData* store = nullptr;
  TKRNAppManager* m = MainFormWithManager([&](TKRNAppManager* m) {
    store = new TKRNStoreData(main);
    store->DataStore()->SetDatatype(sIniFile);
    store->DataStore()->Inifile()->SetIniFilename("marker.ini");
    m->SetParamStore(store);
  });
  auto* menu = new TPopupMenu(Application);
  m->TrayIcon()->SetPopupMenu(menu);
  delete menu;
  EXPECT_EQ(m->TrayIcon()->PopupMenu(), nullptr);

  // A store taken away alive is told the run ended properly.
  EXPECT_EQ(TIniFile(dir / "marker.ini").ReadInteger("MySection", "Illegal Abort", -1), 1);
  main->RemoveComponent(store);
  EXPECT_EQ(m->ParamStore(), nullptr);
  EXPECT_EQ(TIniFile(dir / "marker.ini").ReadInteger("MySection", "Illegal Abort", -1), 0);
  delete store;
}

TEST_F(AppManagerTest, StartParametersArriveAtTheFirstActivationOnly) {
  std::vector<Integer> positions;
  std::string first;
  MainFormWithManager([&](TKRNAppManager* m) {
    m->OnStartParam = [&](TObject*, Integer pos, const std::string& param) {
      positions.push_back(pos);
      if (pos == 0) first = param;
    };
  });
  main->Show();
  Pump();
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(first, ProgramPath());
  size_t count = positions.size();
  auto* other = ShownForm();
  main->Show();
  SetActiveWindow(main->Handle());
  Pump();
  EXPECT_EQ(positions.size(), count);
  delete other;
}

TEST_F(AppManagerTest, TheSessionEndClosesTheMainFormUnlessRefused) {
  int closes = 0;
  TKRNAppManager* m = MainFormWithManager();
  main->OnClose = [&](TObject*, TCloseAction&) { ++closes; };
  main->Show();
  Pump();

  m->OnEndWindows = [](TObject*, bool& end) { end = false; };
  EXPECT_FALSE(m->EndSession(false));
  EXPECT_EQ(closes, 0);

  m->OnEndWindows = nullptr;
  EXPECT_TRUE(m->EndSession(false));
  EXPECT_EQ(closes, 1);  // the form's own close path ran

  std::vector<std::string> seen;
  m->OnUserLogoff = [&](TObject*) { seen.push_back("logoff"); };
  m->OnSessionEnd = [&](TObject* sender) {
    EXPECT_EQ(sender, m);
    seen.push_back("end");
  };
  EXPECT_TRUE(m->EndSession(true));
  EXPECT_EQ(seen, (std::vector<std::string>{"logoff", "end"}));
  EXPECT_EQ(closes, 1);
}

TEST_F(AppManagerTest, TerminationSignalsBecomeTheSessionEnd) {
  TKRNAppManager* m = MainFormWithManager();
  std::vector<std::string> seen;
  m->OnUserLogoff = [&](TObject*) { seen.push_back("logoff"); };
  m->OnSessionEnd = [&](TObject*) { seen.push_back("end"); };
  ASSERT_EQ(::raise(SIGTERM), 0);  // the process lives on
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen, std::vector<std::string>{"end"});
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"end", "logoff", "end"}));
}

TEST_F(AppManagerTest, SystemBroadcastsBecomeEvents) {
  TKRNAppManager* m = MainFormWithManager();
  HWND w = m->TrayIcon()->Window();
  ASSERT_NE(w, 0);
  std::vector<std::string> seen;
  auto note = [&](std::string s) { return [&seen, s](TObject*) { seen.push_back(s); }; };
  m->OnAPMSuspend = note("suspend");
  m->OnAPMStandBy = note("standby");
  m->OnAPMResume = note("resume");
  m->OnAPMBatteryLow = note("battery");
  m->OnUserChanged = note("user");
  m->OnSysMemLow = [&](TObject*, Integer ratio) { seen.push_back("mem " + std::to_string(ratio)); };
  m->OnDisplayChange = [&](TObject*, Integer bpp, Integer width, Integer height) {
    seen.push_back("display " + std::to_string(bpp) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
  };
  m->OnCDInsert = [&](TObject*, char drive) { seen.push_back(std::string("in ") + drive); };
  m->OnCDRemove = [&](TObject*, char drive) { seen.push_back(std::string("out ") + drive); };

  for (WPARAM e : {PBT_APMSUSPEND, PBT_APMSTANDBY, PBT_APMRESUMECRITICAL, PBT_APMRESUMESUSPEND,
                   PBT_APMRESUMESTANDBY, PBT_APMRESUMEAUTOMATIC, PBT_APMBATTERYLOW, WPARAM{10}})
    SendMessage(w, WM_POWERBROADCAST, e, 0);
  SendMessage(w, WM_USERCHANGED, 0, 0);
  SendMessage(w, WM_COMPACTING, 0x30, 0);
  SendMessage(w, WM_DISPLAYCHANGE, 24, (768 << 16) | 1024);

  DEV_BROADCAST_VOLUME cd;
  cd.dbcv_unitmask = 1u << 4;  // E:
  cd.dbcv_flags = DBTF_MEDIA;
  SendMessage(w, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&cd));
  SendMessage(w, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&cd));
  DEV_BROADCAST_VOLUME stick = cd;  // a volume without removable media
  stick.dbcv_flags = 0;
  SendMessage(w, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&stick));

  EXPECT_EQ(seen, (std::vector<std::string>{"suspend", "standby", "resume", "resume", "resume",
                                            "resume", "battery", "user", "mem 48",
                                            "display 24 1024x768", "in E", "out E"}));
}

// The machine's notices as the platform delivers them: broadcasts to every
// top-level window, the power ones from a system bus of the test's own.
TEST_F(AppManagerTest, TheMachinesNoticesReachTheEvents) {
  TKRNAppManager* m = MainFormWithManager();
  std::vector<std::string> seen;
  auto note = [&](std::string s) { return [&seen, s](TObject*) { seen.push_back(s); }; };
  m->OnAPMSuspend = note("suspend");
  m->OnAPMResume = note("resume");
  m->OnAPMBatteryLow = note("battery");
  m->OnUserLogoff = note("logoff");
  m->OnEndWindows = [&](TObject*, bool& end) {
    seen.push_back("end?");
    end = false;
  };
  m->OnSysMemLow = [&](TObject*, Integer ratio) { seen.push_back("mem " + std::to_string(ratio)); };
  m->OnDisplayChange = [&](TObject*, Integer bpp, Integer width, Integer height) {
    seen.push_back("display " + std::to_string(bpp) + " " + std::to_string(width) + "x" +
                   std::to_string(height));
  };
  m->OnCDInsert = [&](TObject*, char drive) { seen.push_back(std::string("in ") + drive); };
  m->OnCDRemove = [&](TObject*, char drive) { seen.push_back(std::string("out ") + drive); };

  BroadcastDisplayChange(1280, 1024);
  EXPECT_FALSE(SendToTopLevelWindows(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));

  std::ofstream(dir / "pressure").flush();
  auto pressure = OpenMemoryPressure(dir / "pressure");
  ASSERT_NE(pressure, nullptr);
  std::ofstream(dir / "pressure") << "some avg10=50.00 avg60=0.00 avg300=0.00 total=1\n";
  pressure->Ready(&BroadcastFromMainThread);

  TDriveLetters letters;
  TUdevEvent stick{"add", {{"DEVNAME", "/dev/sdb1"}, {"ID_FS_USAGE", "filesystem"}, {"removable", "1"}}};
  SendVolumeChange(&BroadcastFromMainThread, *letters.Apply(stick));
  stick.action = "remove";
  SendVolumeChange(&BroadcastFromMainThread, *letters.Apply(stick));

  EXPECT_EQ(seen, (std::vector<std::string>{"display 32 1280x1024", "logoff", "end?", "mem 32768",
                                            "in D", "out D"}));
  seen.clear();

  TPrivateBus bus(dir.Path());
  if (!bus.Ok()) GTEST_SKIP() << "dbus-daemon did not start";
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(OpenPowerEvents());
  ASSERT_NE(sources[0], nullptr);
  TSystemEvents events(std::move(sources));
  bus.PrepareForSleep(true);
  bus.PrepareForSleep(false);
  bus.WarningLevel(3);
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"suspend", "resume", "resume", "battery"}));
}

TEST_F(AppManagerTest, TrayClicksRestoreTheMainWindowAsAsked) {
  TKRNAppManager* m = MainFormWithManager(
      [](TKRNAppManager* m) { m->TrayIcon()->SetAppRestore(OnDoubleClick); });
  main->Show();
  main->SetWindowState(wsMinimized);
  Pump();
  int clicks = 0, doubles = 0, rights = 0;
  m->OnTrayClick = [&](TObject*) { ++clicks; };
  m->OnTrayDblClick = [&](TObject*) { ++doubles; };
  m->OnTrayRightClick = [&](TObject*) { ++rights; };
  HWND w = m->TrayIcon()->Window();
  SendMessage(w, KRN_TRAYCALLBACK, 0, WM_LBUTTONUP);
  EXPECT_EQ(main->WindowState(), wsMinimized);  // a single click is not enough
  SendMessage(w, KRN_TRAYCALLBACK, 0, WM_LBUTTONDBLCLK);
  EXPECT_EQ(main->WindowState(), wsNormal);
  SendMessage(w, KRN_TRAYCALLBACK, 0, WM_RBUTTONUP);  // no menu: only the event
  EXPECT_EQ(clicks + doubles + rights, 3);
}

TEST_F(AppManagerTest, OnTaskbarFalseKeepsTheMainWindowOutOfTheTaskbar) {
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) { m->SetOnTaskbar(false); });
  auto entry = [&] { return backend_->TopLevel(main->Handle()).taskbarEntry; };
  main->Show();
  Pump();
  EXPECT_FALSE(entry());
  m->SetOnTaskbar(true);
  EXPECT_TRUE(entry());
  m->SetOnTaskbar(false);
  EXPECT_FALSE(entry());
  // A re-made window is kept out as well.
  HWND old = main->Handle();
  main->SetBorderStyle(bsSingle);
  Pump();
  ASSERT_NE(main->Handle(), old);
  EXPECT_FALSE(entry());
  // Other windows keep their entries.
  TForm* other = ShownForm();
  EXPECT_TRUE(backend_->TopLevel(other->Handle()).taskbarEntry);
  delete other;
}

TEST_F(AppManagerTest, TheFlashTimerAsksForAttentionWhileTheProgramIsInactive) {
  TKRNAppManager* m = MainFormWithManager();
  main->Show();
  Pump();
  auto attention = [&] { return backend_->TopLevel(main->Handle()).demandsAttention; };
  auto tick = [&] {
    clock_.Advance(m->FlashTimer()->Interval());
    Pump();
  };
  struct Step {
    bool focusGoes;  // the display's focus leaves for another program / comes back
    bool attention;
    bool timerRuns;
  };
  const Step steps[] = {
      {true, true, true},    // away: the main window asks
      {true, true, true},    // still away: it keeps asking
      {false, false, false}, // back: the call ends and the timer stops
  };
  // While the program is active the first tick stops the timer at once.
  m->FlashTimer()->SetEnabled(true);
  tick();
  EXPECT_FALSE(attention());
  EXPECT_FALSE(m->FlashTimer()->Enabled());
  m->FlashTimer()->SetEnabled(true);
  for (const Step& s : steps) {
    InputFocusChanged(main->Handle(), !s.focusGoes);
    tick();
    EXPECT_EQ(attention(), s.attention) << s.focusGoes;
    EXPECT_EQ(m->FlashTimer()->Enabled(), s.timerRuns) << s.focusGoes;
  }
}

// ---- the instance limit ------------------------------------------------------------

constexpr char kCopiesTitle[] = "KRN copies";

TEST_F(AppManagerTest, OverTheLimitTheActionSaysWhoComesForwardAndWhoEnds) {
  struct Case {
    Byte max;
    TKRNInstanceAction action;
    bool otherAnswers;  // the other copy listens
    int forwards;       // requests the other copy got
    bool ended;
  } cases[] = {
      {1, aRestoreAndExit, true, 1, true},
      {1, aRestoreAndExit, false, 0, false},  // nobody came forward: this one stays
      {1, aRestore, true, 1, false},
      {1, aExit, true, 0, true},
      {1, aNone, true, 0, false},
      {2, aRestoreAndExit, true, 0, false},  // within the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.action) + " " +
                 std::to_string(c.otherAnswers));
    Application->SetTitle(kCopiesTitle);
    auto other = TKRNInstanceChannel::Join(kCopiesTitle);
    ASSERT_NE(other, nullptr);
    std::atomic<int> forwards{0};
    if (c.otherAnswers) {
      ASSERT_TRUE(other->Listen([&](TKRNInstanceRequest) { ++forwards; }));
    }
    other->EndStart();
    std::vector<Integer> counts;
    int maxed = 0;
    bool ended = false;
    TKRNAppManager* m = MainFormWithManager([&](TKRNAppManager* m) {
      m->Instances()->SetMax(c.max);
      m->Instances()->SetAction(c.action);
      m->Instances()->EndProgram = [&](int status) {
        EXPECT_EQ(status, 0);
        ended = true;
      };
      m->OnNewInstance = [&](TObject*, Integer n) { counts.push_back(n); };
      m->OnMaxInstance = [&](TObject*, Integer) { ++maxed; };
    });
    EXPECT_EQ(counts, std::vector<Integer>{2});
    EXPECT_EQ(maxed, c.max < 2 ? 1 : 0);
    EXPECT_EQ(forwards.load(), c.forwards);
    EXPECT_EQ(ended, c.ended);
    // A copy that goes on answers the next one.
    auto third = TKRNInstanceChannel::Join(kCopiesTitle);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Count(), 3);
    if (!c.ended) {
      EXPECT_TRUE(third->AskOtherToComeForward(10000));
    }
    EXPECT_EQ(m->Instances()->CountInstances(), 3);
    third.reset();
    DoneApplication();
    InitApplication();
  }
}

// Run by the tests below as a later copy of the program (a fresh process):
// reads its action, the write end of a pipe and the run-time folder from
// the environment and says on the pipe what it saw, whether it was told
// its files were not taken, and whether it runs on.
TEST_F(AppManagerTest, SecondCopyChild) {
  const char* spec = std::getenv("KRN_TEST_SECOND_COPY");
  if (!spec) GTEST_SKIP() << "started by ASecondCopyBringsTheFirstForwardAsItsActionSays";
  int action = 0, fd = -1;
  char runtime[1024] = {};
  ASSERT_EQ(std::sscanf(spec, "%d %d %1023s", &action, &fd, runtime), 3);
  ScopedEnv sameFolder("XDG_RUNTIME_DIR", runtime);
  auto say = [fd](const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); };
  Application->SetTitle(kCopiesTitle);
  MainFormWithManager([&](TKRNAppManager* m) {
    m->Instances()->SetMax(1);
    m->Instances()->SetAction(static_cast<TKRNInstanceAction>(action));
    // The program ends inside Tell's caller: what the text lacks is said.
    m->Instances()->Tell = [&](const std::string& text) {
      bool named = text.find("not opened") != std::string::npos;
      for (const std::string& file : TKRNInstance::CommandLineFiles())
        named = named && text.find(file) != std::string::npos;
      say(named ? "told\n" : "told without the files: " + text + "\n");
    };
    m->OnNewInstance = [&](TObject*, Integer n) { say("count " + std::to_string(n) + "\n"); };
  });
  say("running\n");
}

// Run by the tests below as the first copy of the program (a fresh process,
// so that it can be stopped): says "ready" once it answers later copies and
// "open <file>" for each file it is given, until the test closes its end of
// the control pipe.
TEST_F(AppManagerTest, FirstCopyChild) {
  const char* spec = std::getenv("KRN_TEST_FIRST_COPY");
  if (!spec) GTEST_SKIP() << "started by the tests of a first copy that stops";
  int fd = -1, control = -1;
  char runtime[1024] = {};
  ASSERT_EQ(std::sscanf(spec, "%d %d %1023s", &fd, &control, runtime), 3);
  ScopedEnv sameFolder("XDG_RUNTIME_DIR", runtime);
  auto say = [fd](const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); };
  Application->SetTitle(kCopiesTitle);
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  m->OnFileOpen = [&](TObject*, const std::string& file) { say("open " + file + "\n"); };
  say("ready\n");
  ::fcntl(control, F_SETFL, O_NONBLOCK);
  // Longer than the test's stopped spells, which count against it too.
  EXPECT_TRUE(Eventually(
      [&] {
        char b;
        return ::read(control, &b, 1) == 0;
      },
      [] {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      std::chrono::seconds(120)));
}

// A copy of the program that a test started: this test program again, running
// one of the child cases above. Killed when dropped before it ended.
class TCopy {
 public:
  // Starts the case `child` with `spec` in the environment variable `var`;
  // "%fd" in `spec` becomes the number of the pipe the copy says things on.
  // `args` follow the test's own; `cwd` is its current folder when given.
  // It keeps the descriptors that are not closed on exec.
  TCopy(const std::string& child, const std::string& var, const std::string& spec,
        std::vector<std::string> args = {}, const std::string& cwd = "") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    out_ = fds[0];
    std::string value = spec;
    value.replace(value.find("%fd"), 3, std::to_string(fds[1]));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(var + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "test_framework", filter = "--gtest_filter=AppManagerTest." + child;
    std::vector<char*> argv = {name.data(), filter.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A group of its own, whose parent (this test) is always outside it:
      // a stopped copy in the runner's group would be woken by the kernel
      // the moment that group is orphaned (a run left in the background by
      // a shell that ended), answering while the test holds it stopped.
      ::setpgid(0, 0);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execve("/proc/self/exe", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
  }
  ~TCopy() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  TCopy(const TCopy&) = delete;
  TCopy& operator=(const TCopy&) = delete;

  bool Started() const { return pid_ > 0 && out_ >= 0; }
  pid_t Pid() const { return pid_; }
  // Takes up what it said and whether it ended; true once it ended and
  // its pipe is closed.
  bool Poll() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) said_.append(buf, size_t(n));
    if (n == 0) eof_ = true;
    if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_ && eof_;
  }
  const std::string& Said() const { return said_; }
  // The exit status, -1 while it runs or when it did not exit normally.
  int ExitStatus() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
  bool eof_ = false, exited_ = false;
  int status_ = -1;
};

// Waits, running `pump`, until every copy ended (false when one did not
// within the deadline).
bool AllEnded(const std::vector<TCopy*>& copies, const std::function<void()>& pump = [] {}) {
  return Eventually(
      [&] {
        bool all = true;
        for (TCopy* c : copies) all = c->Poll() && all;
        return all;
      },
      [&] {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      },
      std::chrono::seconds(60));
}

std::string SecondCopySpec(TKRNInstanceAction action, const std::string& runtime) {
  return std::to_string(action) + " %fd " + runtime;
}

// Starts the program again as a second copy with `action`, and with `args`
// after the test's own in a current folder `cwd` when given; `said` is what
// it wrote, `status` its exit status. False when it did not end in time.
bool RunSecondCopy(TKRNInstanceAction action, const std::string& runtime, const std::function<void()>& pump,
                   std::string& said, int& status, std::vector<std::string> args = {},
                   const std::string& cwd = "") {
  TCopy copy("SecondCopyChild", "KRN_TEST_SECOND_COPY", SecondCopySpec(action, runtime), std::move(args), cwd);
  if (!copy.Started()) return false;
  // The first copy keeps handling its messages while the second runs.
  bool done = AllEnded({&copy}, pump);
  said = copy.Said();
  status = copy.Status();
  return done;
}

TEST_F(AppManagerTest, ASecondCopyBringsTheFirstForwardAsItsActionSays) {
  struct Case {
    TKRNInstanceAction action;
    bool runsOn;
    bool forward;
  } cases[] = {
      {aRestoreAndExit, false, true},
      {aRestore, true, true},
      {aExit, false, false},
  };
  Application->SetTitle(kCopiesTitle);
  MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  main->Show();
  Pump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    main->SetWindowState(wsMinimized);
    Pump();
    std::string said;
    int status = -1;
    ASSERT_TRUE(RunSecondCopy(c.action, dir / "run", [] { Pump(); }, said, status)) << said;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, c.runsOn ? "count 2\nrunning\n" : "count 2\n");
    if (c.forward) {
      EXPECT_TRUE(PumpUntil([&] { return main->WindowState() == wsNormal; }));
    } else {
      Pump();
      EXPECT_EQ(main->WindowState(), wsMinimized);
    }
  }
}

// A file opened from the desktop while a copy runs starts a second copy with
// the file on its command line: the copy that ends hands its files, made
// absolute, to the running one, whose OnFileOpen gets them in order; a copy
// that runs on keeps them for itself. Options are no files.
TEST_F(AppManagerTest, ASecondCopyThatEndsHandsItsFilesToTheFirst) {
  struct Case {
    TKRNInstanceAction action;
    bool forward;
    bool filesReach;
  } cases[] = {
      {aRestoreAndExit, true, true},
      {aExit, false, true},
      {aRestore, true, false},
  };
  const std::string cwd = dir / "started here";
  ASSERT_TRUE(ForceDirectories(cwd));
  // Made absolute without "." and ".." segments, as a file manager passes
  // them.
  const std::vector<std::string> args = {"--an-option", "notes/a b.jrp", "/srv/d\xC3\xA9j\xC3\xA0\n2.jrp",
                                         "../up.jrp", "./notes/./x/../c.jrp", "/srv//y/../z.jrp"};
  const std::vector<std::string> absolute = {cwd + "/notes/a b.jrp", "/srv/d\xC3\xA9j\xC3\xA0\n2.jrp",
                                             dir / "up.jrp", cwd + "/notes/c.jrp", "/srv/z.jrp"};
  Application->SetTitle(kCopiesTitle);
  std::vector<std::string> opened;
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  m->OnFileOpen = [&](TObject* sender, const std::string& file) {
    EXPECT_EQ(sender, m->Associations());
    opened.push_back(file);
  };
  main->Show();
  Pump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    opened.clear();
    main->SetWindowState(wsMinimized);
    Pump();
    std::string said;
    int status = -1;
    ASSERT_TRUE(RunSecondCopy(c.action, dir / "run", [] { Pump(); }, said, status, args, cwd)) << said;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, c.action == aRestore ? "count 2\nrunning\n" : "count 2\n");
    if (c.filesReach) {
      EXPECT_TRUE(PumpUntil([&] { return opened.size() >= absolute.size(); })) << opened.size();
      EXPECT_EQ(opened, absolute);
    }
    if (c.forward) {
      EXPECT_TRUE(PumpUntil([&] { return main->WindowState() == wsNormal; }));
    }
    Pump();
    if (!c.filesReach) {
      EXPECT_TRUE(opened.empty()) << opened.front();
    }
    if (!c.forward) {
      EXPECT_EQ(main->WindowState(), wsMinimized);
    }
  }
}

// The first copy of the program in a process of its own, so that a test can
// stop and kill it; it answers later copies until dropped.
class TFirstCopy {
 public:
  explicit TFirstCopy(const std::string& runtime) {
    int control[2];
    if (::pipe(control) != 0) return;
    ::fcntl(control[1], F_SETFD, FD_CLOEXEC);
    control_ = control[1];
    // The copy keeps the reading end: it has no FD_CLOEXEC.
    copy_ = std::make_unique<TCopy>("FirstCopyChild", "KRN_TEST_FIRST_COPY",
                                    "%fd " + std::to_string(control[0]) + " " + runtime);
    ::close(control[0]);
  }
  ~TFirstCopy() {
    if (control_ >= 0) ::close(control_);
    // Given a moment to end by itself; killed otherwise.
    if (copy_)
      Eventually([&] { return copy_->Poll(); },
                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, std::chrono::seconds(10));
  }
  TCopy& Copy() { return *copy_; }
  // Waits until it said `text`.
  bool Says(const std::string& text) {
    return Eventually([&] {
      copy_->Poll();
      return copy_->Said().find(text) != std::string::npos;
    });
  }

 private:
  int control_ = -1;
  std::unique_ptr<TCopy> copy_;
};

// A later copy whose request the running copy does not take in time (it is
// stopped) keeps its files: with aExit it says so and ends with a failure,
// with aRestoreAndExit it runs on to open them itself. The running copy,
// going on later, drops those requests, so no file is opened twice; the next
// copy's file is the first it opens. A running copy killed while a later one
// waits leaves the files with that one too. Each stopped case waits the
// program's own time for an answer.
TEST_F(AppManagerTest, FilesNotTakenInTimeStayWithTheCopyThatHadThem) {
  TFirstCopy first(dir / "run");
  ASSERT_TRUE(first.Copy().Started());
  ASSERT_TRUE(first.Says("ready\n")) << first.Copy().Said();
  ASSERT_EQ(::kill(first.Copy().Pid(), SIGSTOP), 0);
  struct Case {
    TKRNInstanceAction action;
    std::string file;
    int status;
    std::string said;
  } cases[] = {
      {aExit, "/exit.jrp", EXIT_FAILURE, "count 2\ntold\n"},
      {aRestoreAndExit, "/restore.jrp", EXIT_SUCCESS, "count 2\nrunning\n"},
  };
  // One after the other: a copy waiting for its answer holds the start lock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TCopy later("SecondCopyChild", "KRN_TEST_SECOND_COPY", SecondCopySpec(c.action, dir / "run"), {c.file});
    ASSERT_TRUE(later.Started());
    ASSERT_TRUE(AllEnded({&later})) << later.Said();
    EXPECT_EQ(later.ExitStatus(), c.status) << later.Status();
    EXPECT_EQ(later.Said(), c.said);
  }
  ASSERT_EQ(::kill(first.Copy().Pid(), SIGCONT), 0);
  {
    TCopy next("SecondCopyChild", "KRN_TEST_SECOND_COPY", SecondCopySpec(aExit, dir / "run"), {"/next.jrp"});
    ASSERT_TRUE(AllEnded({&next})) << next.Said();
    EXPECT_EQ(next.ExitStatus(), EXIT_SUCCESS) << next.Status();
    EXPECT_EQ(next.Said(), "count 2\n");
  }
  ASSERT_TRUE(first.Says("open /next.jrp\n")) << first.Copy().Said();
  EXPECT_EQ(first.Copy().Said(), "ready\nopen /next.jrp\n");

  // Killed while stopped, with a later copy waiting for it.
  ASSERT_EQ(::kill(first.Copy().Pid(), SIGSTOP), 0);
  TCopy later("SecondCopyChild", "KRN_TEST_SECOND_COPY", SecondCopySpec(aExit, dir / "run"), {"/killed.jrp"});
  ASSERT_TRUE(Eventually([&] {
    later.Poll();
    return later.Said() == "count 2\n";
  })) << later.Said();
  // A moment to connect; the outcome is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(first.Copy().Pid(), SIGKILL), 0);
  ASSERT_TRUE(AllEnded({&later})) << later.Said();
  EXPECT_EQ(later.ExitStatus(), EXIT_FAILURE) << later.Status();
  EXPECT_EQ(later.Said(), "count 2\ntold\n");
  first.Copy().Poll();
  EXPECT_EQ(first.Copy().Said(), "ready\nopen /next.jrp\n");
}

// A command line with more files than one request carries (12,000 names of
// some 70 characters, as "prog docs/*" in a large folder gives) goes over in
// several requests: every file reaches the running copy, in order.
TEST_F(AppManagerTest, ALongCommandLineIsHandedOverWhole) {
  const std::string cwd = dir / "started here";
  ASSERT_TRUE(ForceDirectories(cwd));
  std::vector<std::string> args, absolute;
  size_t bytes = 0;
  for (int i = 0; i < 12000; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "docs/%s-%05d.jrp", std::string(60, 'n').c_str(), i);
    args.push_back(name);
    absolute.push_back(cwd + "/" + name);
    bytes += absolute.back().size() + 1;
  }
  ASSERT_GT(bytes, kKRNMaxRequestBytes);
  Application->SetTitle(kCopiesTitle);
  std::vector<std::string> opened;
  TKRNAppManager* m = MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  m->OnFileOpen = [&](TObject*, const std::string& file) { opened.push_back(file); };
  std::string said;
  int status = -1;
  ASSERT_TRUE(RunSecondCopy(aExit, dir / "run", [] { Pump(); }, said, status, args, cwd)) << said;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_SUCCESS);
  EXPECT_EQ(said, "count 2\n");
  EXPECT_TRUE(PumpUntil([&] { return opened.size() >= absolute.size(); })) << opened.size();
  EXPECT_TRUE(opened == absolute) << opened.size();
}

// A token as a later copy passes one along with its request: a pipe holding
// one byte, whose reading end is returned (-1 on failure).
int MakeTestToken() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  const bool written = ::write(fds[1], "t", 1) == 1;
  ::close(fds[1]);
  if (!written) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// Takes the token's byte; false when another end took it first.
bool TakeTestToken(int token) {
  char b;
  return ::read(token, &b, 1) == 1;
}

// Connects to the socket at `path`.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Sends `bytes` on `fd`, the first of them with `token` (-1: none).
void SendWithToken(int fd, const std::string& bytes, int token) {
  size_t at = 0;
  while (at < bytes.size()) {
    iovec iov{const_cast<char*>(bytes.data() + at), bytes.size() - at};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (token >= 0 && at == 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &token, sizeof token);
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    at += size_t(n);
  }
}

// Only whole hand-overs of this user's copies that come with their token are
// answered: a cut one, a relative or empty file, an unknown or mixed kind, a
// request over the limit or too many of them, the earlier form without a
// count, or one without a token opens nothing, gets no answer and leaves the
// token with the asker. A long list goes in several requests.
TEST_F(AppManagerTest, TheChannelAnswersOnlyWholeRequests) {
  using namespace std::string_literals;
  auto first = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(first, nullptr);
  std::mutex mutex;
  std::vector<TKRNInstanceRequest> got;
  ASSERT_TRUE(first->Listen([&](TKRNInstanceRequest r) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(std::move(r));
  }));
  first->EndStart();
  const std::string socket = first->Folder() + "0.sock";
  // What comes back, and whether the token is still the asker's.
  auto send = [&](const std::string& bytes, bool withToken, bool& tokenLeft) {
    int token = withToken ? MakeTestToken() : -1;
    int fd = ConnectTo(socket);
    SendWithToken(fd, bytes, token);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
    ::close(fd);
    tokenLeft = token >= 0 && TakeTestToken(token);
    if (token >= 0) ::close(token);
    return answer;
  };
  std::string tooMany;
  for (int i = 0; i <= kKRNMaxRequests; ++i) tooMany += "forward 0\n";
  const std::string overLimit =
      "open " + std::to_string(kKRNMaxRequestBytes + 1) + "\n/" + std::string(kKRNMaxRequestBytes - 1, 'x') + '\0';
  struct Case {
    std::string bytes;
    bool withToken;
    bool answered;
  } cases[] = {
      {"open 16\n/a.jrp\0/b c.jrp\0"s, true, true},
      {"forward 0\n"s, true, true},
      {"open 7\n/a.jrp\0open 9\n/b c.jrp\0"s, true, true},  // two requests
      {"forward 0\n"s, false, false},                       // no token
      {"open 7\n/a.jrp"s, true, false},                     // cut before its end
      {"open 13\nrelative.jrp\0"s, true, false},            // not absolute
      {"open 8\n/a.jrp\0\0"s, true, false},                 // an empty file
      {"close 0\n"s, true, false},
      {"open 0\nforward 0\n"s, true, false},  // kinds differ
      {"open\n/a.jrp\0"s, true, false},       // the earlier form, without a count
      {overLimit, true, false},
      {tooMany, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    bool tokenLeft = false;
    EXPECT_EQ(send(c.bytes, c.withToken, tokenLeft), c.answered ? "1\n" : "");
    EXPECT_EQ(tokenLeft, c.withToken && !c.answered);
  }
  // The asking side refuses what it could not send whole, and sends a long
  // list in several requests.
  auto second = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->AskOther({true, {"relative.jrp"}}, 10000));
  EXPECT_FALSE(second->AskOther({true, {"/" + std::string(kKRNMaxRequestBytes, 'x')}}, 10000));
  EXPECT_TRUE(second->AskOther({true, {"/x.jrp"}}, 10000));
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("/" + std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i));
  EXPECT_TRUE(second->AskOther({false, many}, 10000));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].ComeForward);
  EXPECT_EQ(got[0].Files, (std::vector<std::string>{"/a.jrp", "/b c.jrp"}));
  EXPECT_TRUE(got[1].ComeForward);
  EXPECT_TRUE(got[1].Files.empty());
  EXPECT_EQ(got[2].Files, (std::vector<std::string>{"/a.jrp", "/b c.jrp"}));
  EXPECT_EQ(got[3].Files, std::vector<std::string>{"/x.jrp"});
  EXPECT_FALSE(got[4].ComeForward);
  EXPECT_TRUE(got[4].Files == many) << got[4].Files.size();
}

// Whichever copy takes a request's token owns the request. A running copy
// that took it and then answered nothing (stopped, or gone before its
// answer) has it: the asker counts it handed over. One that did not take it
// leaves it to the asker, which takes the token back when it stops waiting,
// and finds it gone when it reads the request later.
TEST_F(AppManagerTest, TheCopyHoldingARequestsTokenOwnsTheRequest) {
  auto first = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(first, nullptr);
  first->EndStart();
  // The first copy's socket, answered by hand below.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (first->Folder() + "0.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  auto second = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(second, nullptr);
  second->EndStart();
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    std::atomic<int> asked{-1};
    std::thread asker([&] { asked = second->AskOther({false, {"/a.jrp"}}, 60000) ? 1 : 0; });
    int conn = -1;
    // Whatever fails, the asker is let go (a closed connection ends its wait).
    struct Cleanup {
      std::function<void()> run;
      ~Cleanup() { run(); }
    } cleanup{[&] {
      if (conn >= 0) ::close(conn);
      if (asker.joinable()) asker.join();
    }};
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // The request to its end, and the token that came with it.
    int token = -1;
    std::string data;
    for (;;) {
      char buf[256];
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
      ASSERT_GE(n, 0);
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&token, CMSG_DATA(c), sizeof token);
      if (n == 0) break;
      data.append(buf, size_t(n));
    }
    EXPECT_EQ(data, std::string("open 7\n/a.jrp\0", 14));
    ASSERT_GE(token, 0);
    if (takes) {
      EXPECT_TRUE(TakeTestToken(token));
    }
    // Gone without an answer.
    ::close(conn);
    conn = -1;
    asker.join();
    EXPECT_EQ(asked.load(), takes ? 1 : 0);
    if (!takes) {
      EXPECT_FALSE(TakeTestToken(token));
    }
    ::close(token);
  }
  ::close(listener);
}

// A request that waits in the running copy's queue (it is busy with another)
// until its asker gives up is dropped when the running copy gets to it: only
// the request before it and the one after it are carried out.
TEST_F(AppManagerTest, ARequestGivenUpOnIsNotCarriedOutLater) {
  auto first = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(first, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, release = false;
  std::vector<std::string> got;
  ASSERT_TRUE(first->Listen([&](TKRNInstanceRequest r) {
    std::unique_lock<std::mutex> lock(mutex);
    got.push_back(r.Files.at(0));
    busy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  }));
  first->EndStart();
  auto second = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(second, nullptr);
  second->EndStart();
  std::atomic<bool> firstTaken{false};
  std::thread asker;
  // Whatever fails, the first copy's thread is let go and the asker ends.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
    }
    if (asker.joinable()) asker.join();
  }};
  asker = std::thread([&] { firstTaken = second->AskOther({false, {"/a.jrp"}}, 60000); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return busy; }));
  }
  EXPECT_FALSE(second->AskOther({false, {"/b.jrp"}}, 200));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  asker.join();
  EXPECT_TRUE(firstTaken.load());
  EXPECT_TRUE(second->AskOther({false, {"/c.jrp"}}, 10000));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, (std::vector<std::string>{"/a.jrp", "/c.jrp"}));
}

// A copy asked to come forward while its main window is not shown yet (its
// start-up still asks for something in a dialog) leaves it hidden: shown
// early, the window would run its show handling before its start-up ended.
TEST_F(AppManagerTest, ComingForwardDoesNotShowAMainWindowBeforeItsTime) {
  Application->SetTitle(kCopiesTitle);
  MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  ASSERT_FALSE(main->Visible());
  auto second = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->AskOtherToComeForward(10000));
  Pump();
  EXPECT_FALSE(main->Visible());
}

// Asked to come forward while minimised with a modal dialog up (a window
// manager minimises the two together), the copy brings the main window back
// first, the dialog with it, and the dialog forward with the keys: a manager
// asked for the dialog alone restores the dialog alone, over nothing.
TEST_F(AppManagerTest, ComingForwardRestoresAMinimisedWindowWithItsDialog) {
  Application->SetTitle(kCopiesTitle);
  MainFormWithManager([](TKRNAppManager* m) { m->Instances()->SetMax(1); });
  main->Show();
  auto second = TKRNInstanceChannel::Join(kCopiesTitle);
  ASSERT_NE(second, nullptr);
  auto* dlg = new TForm(Application);
  dlg->SetBorderStyle(bsSizeable);
  dlg->SetBounds(150, 150, 200, 120);
  int step = 0;
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Application->OnIdle = [&](TObject*, bool& done) {
    done = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (std::chrono::steady_clock::now() > deadline) dlg->SetModalResult(mrCancel);
    if (!dlg->Visible()) return;
    if (step == 0) {
      InputMinimized(main->Handle(), true);
      InputMinimized(dlg->Handle(), true);
      step = 1;
    } else if (step == 1 && IsIconic(main->Handle()) && IsIconic(dlg->Handle())) {
      asked = second->AskOtherToComeForward(10000);
      step = 2;
    } else if (step == 2 && !IsIconic(main->Handle()) && !IsIconic(dlg->Handle()) &&
               GetActiveWindow() == dlg->Handle()) {
      dlg->SetModalResult(mrOk);
    }
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk) << "step " << step;
  Application->OnIdle = nullptr;
  EXPECT_TRUE(asked);
  EXPECT_EQ(main->WindowState(), wsNormal);
  delete dlg;
}

}  // namespace
