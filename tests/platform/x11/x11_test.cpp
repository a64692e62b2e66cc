// End-to-end runs of the X11 backend on a private Xvfb server with a window
// manager, as a desktop user meets it; the keyboard cases use a German layout.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/gui/dialogs.h"
#include "platform/gui/forms.h"
#include "platform/gui/menus.h"
#include "platform/gui/stdctrls.h"
#include "platform/ws/backend.h"
#include "platform/ws/broadcast.h"
#include "platform/ws/gdi.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/tray.h"
#include "platform/ws/window.h"
#include "platform/x11/x11backend.h"
#include "tests/platform/x11/otherclient.h"
#include "tests/platform/x11/testtray.h"
#include "tests/support/eventually.h"
#include "tests/support/shell_command.h"

extern char** environ;

namespace {

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t Spawn(std::vector<std::string> args, const std::string& display = "") {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (display.empty() || std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// A private server with a window manager running on it. The server picks a
// free display number itself (-displayfd) and reports it once it accepts
// connections, so test programs started side by side never race for one.
class TDesktop {
 public:
  bool Start(std::string* why) {
    // Servers started side by side can lose the race for the same display
    // number and end at once; a loaded machine can take many seconds to
    // bring one up. A few attempts with a generous wait cover both.
    std::string number;
    for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
      Stop(server_);
      int fds[2];
      if (pipe(fds) != 0) return Fail(why, "no pipe for Xvfb");
      server_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                       "800x600x24", "-nolisten", "tcp"});
      close(fds[1]);
      if (server_ > 0) number = ReadDisplayNumber(fds[0]);
      close(fds[0]);
    }
    if (server_ <= 0) return Fail(why, "Xvfb did not start");
    if (number.empty()) return Fail(why, "Xvfb did not come up");
    display_ = ":" + number;
    wm_ = Spawn({"openbox", "--sm-disable"}, display_);
    if (wm_ <= 0) return Fail(why, "openbox did not start");
    if (TOtherClient(display_).WindowManagerReady()) return true;
    return Fail(why, "openbox did not take the screen");
  }
  ~TDesktop() {
    Stop(wm_);
    Stop(server_);
  }
  // Ends the window manager, as a session without one is.
  void StopWindowManager() { Stop(wm_); }
  // Ends the window manager and starts a new one, as a user changing or
  // restarting theirs does.
  bool RestartWindowManager() {
    Stop(wm_);
    wm_ = Spawn({"openbox", "--sm-disable"}, display_);
    return wm_ > 0 && TOtherClient(display_).WindowManagerReady();
  }
  // What a shell command printed.
  std::string Output(const std::string& cmd) const {
    std::string out;
    RunShell("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null", &out);
    return out;
  }
  const std::string& Display() const { return display_; }
  // Runs a shell command against this server; true when it succeeded.
  bool Run(const std::string& cmd) const {
    std::string full = "DISPLAY=" + display_ + " " + cmd + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

 private:
  // The number the server writes once it accepts connections; empty when it
  // ended first or took longer than a minute.
  static std::string ReadDisplayNumber(int fd) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd ready{fd, POLLIN, 0};
      const int n = poll(&ready, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      char c;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return "";
      if (c == '\n') return number;
      number += c;
    }
  }
  static bool Fail(std::string* why, const char* what) {
    *why = what;
    return false;
  }
  pid_t server_ = -1, wm_ = -1;
  std::string display_;
};

TDesktop* g_desktop = nullptr;
std::string g_why;

void PumpMessages() {
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

// Runs the message loop until `done`, or until the deadline says the server
// will never do what the test waits for.
template <typename Fn>
bool PumpUntil(Fn done) {
  PumpMessages();
  return Eventually(done, [] {
    WaitMessage(10);
    PumpMessages();
  });
}

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!OnPath("Xvfb")) return;
    g_desktop = new TDesktop;
    if (!g_desktop->Start(&g_why)) {
      delete g_desktop;
      g_desktop = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }

  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(g_desktop, nullptr) << g_why;
    auto owned = CreateX11Backend(g_desktop->Display());
    ASSERT_NE(owned, nullptr);
    backend_ = owned.get();
    ASSERT_TRUE(InstallDisplayBackend(std::move(owned)));
  }
  void TearDown() override {
    if (!backend_) return;
    for (HWND h : GetChildWindows(0)) DestroyWindow(h);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    }
    EXPECT_TRUE(UninstallDisplayBackend());
  }

  bool Run(const std::string& cmd) { return g_desktop->Run(cmd); }
  std::string Xid(HWND h) { return std::to_string(X11WindowId(backend_, h)); }
  // Gives the window the keyboard, through the manager as a user's click would.
  bool Focus(HWND h) {
    return Run("xdotool windowactivate --sync " + Xid(h)) ||
           Run("xdotool windowfocus --sync " + Xid(h));
  }

  TDisplayBackend* backend_ = nullptr;
};

std::string g_typed;
HBRUSH g_red = 0;

LRESULT TestProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CHAR) g_typed.push_back(static_cast<char>(w));
  if (m == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(h, &r);
    FillRect(static_cast<HDC>(w), &r, g_red);
    return 1;
  }
  return DefWindowProc(h, m, w, l);
}

class TRedWindow {
 public:
  TRedWindow() {
    g_typed.clear();
    g_red = CreateSolidBrush(RGB(255, 0, 0));
    WNDCLASS wc;
    wc.lpszClassName = "X11Test";
    wc.lpfnWndProc = TestProc;
    RegisterClass(wc);
    hwnd = CreateWindowEx(0, "X11Test", "Quorvel test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 30,
                          200, 120, 0, 0, 0, 0);
  }
  ~TRedWindow() {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    UnregisterClass("X11Test");
    DeleteObject(g_red);
  }
  HWND hwnd = 0;
};

TEST_F(X11Desktop, WindowShowsItsImageTakesKeysAndSharesTheClipboard) {
  EXPECT_EQ(backend_->Name(), "x11");
  TRedWindow win;
  ASSERT_NE(win.hwnd, 0u);
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  EXPECT_TRUE(PumpUntil(
      [&] { return X11ReadPixel(backend_, win.hwnd, Point(60, 40)) == RGB(255, 0, 0); }));
  EXPECT_EQ(X11ReadPixel(backend_, win.hwnd, Point(0, 0)), RGB(255, 0, 0));

  ASSERT_TRUE(Run("setxkbmap us"));
  ASSERT_TRUE(Focus(win.hwnd));
  ASSERT_TRUE(Run("xdotool key a"));
  EXPECT_TRUE(PumpUntil([&] { return g_typed == "a"; })) << "typed: " << g_typed;

  // The clipboard round-trips through the server's CLIPBOARD selection.
  EXPECT_TRUE(SetClipboardText("caf\xE9"));
  std::string clip;
  EXPECT_TRUE(GetClipboardText(&clip));
  EXPECT_EQ(clip, "caf\xE9");
  // And the PRIMARY selection beside it.
  EXPECT_TRUE(SetSelectionText("\x80 5"));
  EXPECT_TRUE(GetSelectionText(&clip));
  EXPECT_EQ(clip, "\x80 5");

  // Other programs get UTF-8, or Latin-1 for STRING: the euro sign has no
  // Latin-1 byte (0x80 there is a control code).
  struct {
    const char* selection;
    const char* target;
    const char* bytes;
  } asked[] = {
      {"CLIPBOARD", "UTF8_STRING", "caf\xC3\xA9"},
      {"CLIPBOARD", "STRING", "caf\xE9"},
      {"PRIMARY", "UTF8_STRING", "\xE2\x82\xAC 5"},
      {"PRIMARY", "STRING", "? 5"},
  };
  for (const auto& a : asked) {
    std::string got;
    std::atomic<bool> answered{false};
    std::thread other([&] {
      got = TOtherClient(g_desktop->Display()).SelectionBytes(a.selection, a.target);
      answered = true;
    });
    // The answer comes from this program's loop.
    Eventually([&] { return answered.load(); }, [] { WaitMessage(10); });
    other.join();
    EXPECT_EQ(got, a.bytes) << a.selection << " as " << a.target;
  }

  // Lines leave with the LF breaks of this system; the program itself
  // still reads its own CR LF back.
  EXPECT_TRUE(SetClipboardText("one\r\ntwo\r\n\r\nthree"));
  for (const char* target : {"UTF8_STRING", "STRING"}) {
    std::string got;
    std::atomic<bool> answered{false};
    std::thread other([&] {
      got = TOtherClient(g_desktop->Display()).SelectionBytes("CLIPBOARD", target);
      answered = true;
    });
    Eventually([&] { return answered.load(); }, [] { WaitMessage(10); });
    other.join();
    EXPECT_EQ(got, "one\ntwo\n\nthree") << target;
  }
  EXPECT_TRUE(GetClipboardText(&clip));
  EXPECT_EQ(clip, "one\r\ntwo\r\n\r\nthree");
}

// What a German keyboard types, with its dead keys and AltGr, and a
// character of another alphabet that the program's texts cannot hold.
TEST_F(X11Desktop, GermanLayoutTypesItsCharacters) {
  TRedWindow win;
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  ASSERT_TRUE(Run("setxkbmap de"));
  ASSERT_TRUE(Focus(win.hwnd));
  struct TCase {
    const char* keys;
    const char* typed;
  } cases[] = {
      {"shift+g r udiaeresis ssharp e comma space c a f", "Gr\xFC\xDF" "e, caf"},
      {"dead_acute e", "\xE9"},
      {"dead_circumflex a", "\xE2"},
      {"ISO_Level3_Shift+e", "\x80"},
      {"ISO_Level3_Shift+q", "@"},
      {"odiaeresis shift+adiaeresis", "\xF6\xC4"},
      {"z y", "zy"},
  };
  for (const TCase& c : cases) {
    g_typed.clear();
    ASSERT_TRUE(Run(std::string("xdotool key ") + c.keys)) << c.keys;
    EXPECT_TRUE(PumpUntil([&] { return g_typed == c.typed; }))
        << c.keys << " typed: " << g_typed;
  }
  // A Cyrillic letter: refused (with a beep), and the next key still works.
  g_typed.clear();
  ASSERT_TRUE(Run("xdotool key Cyrillic_ef x"));
  EXPECT_TRUE(PumpUntil([&] { return g_typed == "x"; })) << "typed: " << g_typed;
  Run("setxkbmap us");
}

// A window manager that goes away and comes back unmaps the windows to frame
// them again: the main window is not taken for minimised and stays up.
// The desktop's settings tools rewrite the root window's resources; the
// program takes each change as a settings change on its queue.
TEST_F(X11Desktop, AChangeOfTheDisplaysResourcesIsASettingsChange) {
  TRedWindow win;
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  bool changed = false;
  auto pump = [&] {
    WaitMessage(10);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
      if (m.message == WM_SETTINGCHANGE && m.hwnd == 0) changed = true;
      DispatchMessage(&m);
    }
  };
  Eventually([] { return false; }, pump, std::chrono::milliseconds(50));
  EXPECT_FALSE(changed);
  TOtherClient tool(g_desktop->Display());
  ASSERT_TRUE(tool.Ok());
  tool.TouchResources();
  EXPECT_TRUE(Eventually([&] { return changed; }, pump));
}

TEST_F(X11Desktop, AResizedScreenIsADisplayChangeToEveryTopLevelWindow) {
  TRedWindow win;
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  std::vector<std::pair<WPARAM, LPARAM>> seen;
  AddWindowHook(
      win.hwnd,
      [&](HWND, UINT m, WPARAM w, LPARAM l, LRESULT&) {
        if (m == WM_DISPLAYCHANGE) seen.emplace_back(w, l);
        return false;
      },
      nullptr);
  TOtherClient randr(g_desktop->Display());
  ASSERT_TRUE(randr.Ok());
  randr.AnnounceScreenSize(1280, 1024);
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].first, 32u);
  EXPECT_EQ(LOWORD(seen[0].second), 1280);
  EXPECT_EQ(HIWORD(seen[0].second), 1024);
  EXPECT_EQ(backend_->ScreenSize(), (SIZE{1280, 1024}));
  // The root is reconfigured for other reasons too: only a new size counts.
  randr.AnnounceScreenSize(1280, 1024);
  randr.AnnounceScreenSize(800, 600);
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(LOWORD(seen[1].second), 800);
  EXPECT_EQ(HIWORD(seen[1].second), 600);
}

TEST_F(X11Desktop, WindowStaysOnScreenWhenTheManagerRestarts) {
  TRedWindow win;
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  ASSERT_TRUE(g_desktop->RestartWindowManager());
  for (int i = 0; i < 50; ++i) {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    WaitMessage(10);
  }
  EXPECT_FALSE(IsIconic(win.hwnd));
  EXPECT_TRUE(IsWindowVisible(win.hwnd));
  EXPECT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
}

TEST_F(X11Desktop, ExposedAreaIsRepaintedWhileTheLoopIsIdle) {
  TRedWindow win;
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, win.hwnd); }));
  ASSERT_TRUE(PumpUntil(
      [&] { return X11ReadPixel(backend_, win.hwnd, Point(60, 40)) == RGB(255, 0, 0); }));
  // Another program's window covers ours, paints itself green and goes.
  TOtherClient other(g_desktop->Display());
  ASSERT_TRUE(other.Ok());
  unsigned long xid = X11WindowId(backend_, win.hwnd);
  other.Cover(0, 0, 400, 300, 0x00FF00);
  ASSERT_EQ(other.ScreenPixel(xid, 60, 40), 0x00FF00ul);
  other.Uncover();
  // Only the idle wait runs: no message is taken from the queue. A message
  // left queued makes each wait return at once, so the deadline is a time.
  EXPECT_TRUE(Eventually([&] { return other.ScreenPixel(xid, 60, 40) == 0xFF0000ul; },
                         [] { WaitMessage(10); }))
      << std::hex << other.ScreenPixel(xid, 60, 40);
}

// A small form as the journal makes them: a menu, a combo box and a
// default button, run by the application loop.
class X11Form : public X11Desktop {
 protected:
  void SetUp() override {
    X11Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InitApplication();
    Application->CreateForm(form_);  // the main form: dialogs are transient for it
    form_->SetBounds(60, 60, 320, 200);
    form_->SetCaption("Form");
    auto* menu = new TMainMenu(form_);
    auto* file = new TMenuItem(form_);
    file->SetCaption("&File");
    menu->Items()->Add(file);
    for (const char* caption : {"&Open", "&Save"}) {
      auto* item = new TMenuItem(form_);
      item->SetCaption(caption);
      item->OnClick = [this](TObject* s) { chosen_ = static_cast<TMenuItem*>(s)->Caption(); };
      file->Add(item);
    }
    form_->SetMenu(menu);
    label_ = new TLabel(form_);
    label_->SetParent(form_);
    label_->SetTransparent(false);
    label_->SetColor(clRed);
    label_->SetCaption("Name:");
    label_->SetBounds(0, 0, 60, 16);
    combo_ = new TComboBox(form_);
    combo_->SetParent(form_);
    combo_->SetStyle(csDropDownList);
    combo_->SetBounds(10, 60, 150, 24);
    for (const char* item : {"one", "two", "three"}) combo_->Items()->Add(item);
    button_ = new TButton(form_);
    button_->SetParent(form_);
    button_->SetCaption("OK");
    button_->SetBounds(200, 120, 80, 26);
    button_->SetDefault(true);
    button_->OnClick = [this](TObject*) { ++defaultClicks_; };
    form_->Show();
    ASSERT_TRUE(Wait([&] { return X11IsViewable(backend_, form_->Handle()); }));
  }
  void TearDown() override {
    if (Application) DoneApplication();
    X11Desktop::TearDown();
  }
  // Runs the application loop until `done`, or until the deadline says it
  // will never come.
  template <typename Fn>
  static bool Wait(Fn done) {
    Application->ProcessMessages();
    return Eventually(done, [] {
      WaitMessage(10);
      Application->ProcessMessages();
    });
  }
  // Whether the program has taken in where the server now has its window:
  // the manager frames and places a window after it is mapped, and a point
  // worked out before the move reaches the program lands beside the control.
  bool PlacedAsTheServerHasIt(HWND h) {
    TOtherClient server(g_desktop->Display());
    RECT r;
    int x = 0, y = 0;
    return server.Ok() && GetWindowRect(h, &r) &&
           server.ScreenPoint(X11WindowId(backend_, h), 0, 0, &x, &y) && r.left == x &&
           r.top == y;
  }
  // Moves the pointer to a point of a control and clicks there.
  bool ClickAt(TControl* c, POINT p) {
    if (!Wait([&] { return PlacedAsTheServerHasIt(form_->Handle()); })) return false;
    POINT s = c->ClientToScreen(p);
    return Run("xdotool mousemove --sync " + std::to_string(s.x) + " " + std::to_string(s.y) +
               " click 1");
  }

  TForm* form_ = nullptr;
  TLabel* label_ = nullptr;
  TComboBox* combo_ = nullptr;
  TButton* button_ = nullptr;
  std::string chosen_;
  Integer defaultClicks_ = 0;
};

// The menu bar sits above the client area: a label at client y = 0 shows
// in full below it, on the screen as the user sees it.
TEST_F(X11Form, MenuBarDoesNotCoverTheTopOfTheForm) {
  TOtherClient screen(g_desktop->Display());
  ASSERT_TRUE(screen.Ok());
  unsigned long xid = X11WindowId(backend_, form_->Handle());
  POINT label = form_->ScreenToClient(label_->ClientToScreen(POINT{1, 1}));
  EXPECT_EQ(label.y, 1);
  RECT win;
  ASSERT_TRUE(GetWindowRect(form_->Handle(), &win));
  POINT origin = form_->ClientToScreen(POINT{0, 0});
  Integer barHeight = origin.y - win.top;
  EXPECT_GT(barHeight, 10);
  auto at = [&](Integer x, Integer y) { return screen.ScreenPixel(xid, x, y); };
  EXPECT_TRUE(Wait([&] { return at(1, barHeight + 1) == 0xFF0000ul; }))
      << std::hex << at(1, barHeight + 1);
  COLORREF menuColor = ColorToRGB(clMenu);
  unsigned long menuPixel = (static_cast<unsigned long>(GetRValue(menuColor)) << 16) |
                            (GetGValue(menuColor) << 8) | GetBValue(menuColor);
  // The bar is painted apart from the client area, maybe a little later.
  EXPECT_TRUE(Wait([&] { return at(win.right - win.left - 4, barHeight / 2) == menuPixel; }))
      << std::hex << at(win.right - win.left - 4, barHeight / 2) << " != " << menuPixel;
}

// A window the user makes larger takes the new size and stays where the
// manager put it: the program does not ask the manager again for the place
// it was just told about.
TEST_F(X11Form, WindowSizedByTheUserStaysPut) {
  ASSERT_TRUE(Run("xdotool windowsize " + Xid(form_->Handle()) + " 500 320"));
  ASSERT_TRUE(Wait([&] { return form_->Width() == 500 && form_->Height() == 320; }))
      << form_->Width() << "x" << form_->Height();
  TOtherClient server(g_desktop->Display());
  ASSERT_TRUE(server.Ok());
  auto where = [&] {
    int x = 0, y = 0;
    server.ScreenPoint(X11WindowId(backend_, form_->Handle()), 0, 0, &x, &y);
    return POINT{x, y};
  };
  POINT first = where();
  for (int i = 0; i < 100; ++i) {
    Application->ProcessMessages();
    WaitMessage(10);
  }
  EXPECT_EQ(where(), first);
  EXPECT_EQ(form_->Width(), 500);
  EXPECT_EQ(form_->Height(), 320);
}

// A modal dialog is what a window manager expects of one: transient for its
// owner, of the dialog type, modal (and here on top), without minimise and
// maximise.
TEST_F(X11Form, ModalDialogCarriesTheHintsAManagerExpects) {
  auto* dlg = new TForm(Application);
  dlg->SetBorderStyle(bsDialog);
  dlg->SetBounds(100, 100, 200, 120);
  dlg->SetCaption("Dialog");
  dlg->SetFormStyle(fsStayOnTop);
  std::string props, actions;
  // Polled without waiting: the map the test looks for posts no message.
  Application->OnIdle = [&](TObject*, bool& done) {
    done = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!dlg->HandleAllocated() || !X11IsViewable(backend_, dlg->Handle())) return;
    std::string id = Xid(dlg->Handle());
    props = g_desktop->Output("xprop -id " + id);
    actions = g_desktop->Output("xprop -id " + id + " _NET_WM_ALLOWED_ACTIONS");
    dlg->SetModalResult(mrOk);
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  Application->OnIdle = nullptr;
  EXPECT_NE(props.find("WM_TRANSIENT_FOR(WINDOW): window id # 0x"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos)
      << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MODAL"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
  // The border's buttons: functions move and close, decorations border,
  // title and menu; no minimise or maximise (this manager still offers
  // minimising from its own menu, whatever a program asks).
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24, 0x1a,"), std::string::npos)
      << props;
  delete dlg;
}

// A sizeable form shown modally is framed as a main window is, yet it is a
// modal dialog of its owner: a taskbar that gave it an entry of its own
// would never take the owner's entry for the active one.
TEST_F(X11Form, SizeableModalFormIsAModalDialogOfItsOwner) {
  auto* dlg = new TForm(Application);
  dlg->SetBorderStyle(bsSizeable);
  dlg->SetBounds(100, 100, 200, 120);
  dlg->SetCaption("Sizeable");
  std::string props;
  Application->OnIdle = [&](TObject*, bool& done) {
    done = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!dlg->HandleAllocated() || !X11IsViewable(backend_, dlg->Handle())) return;
    props = g_desktop->Output("xprop -id " + Xid(dlg->Handle()));
    dlg->SetModalResult(mrOk);
  };
  EXPECT_EQ(dlg->ShowModal(), mrOk);
  Application->OnIdle = nullptr;
  EXPECT_NE(props.find("WM_TRANSIENT_FOR(WINDOW): window id # 0x"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_MODAL"), std::string::npos) << props;
  // Shown again without a modal loop, it is a window of its own.
  dlg->Show();
  EXPECT_TRUE(Wait([&] { return X11IsViewable(backend_, dlg->Handle()); }));
  props = g_desktop->Output("xprop -id " + Xid(dlg->Handle()) + " _NET_WM_STATE");
  EXPECT_EQ(props.find("_NET_WM_STATE_MODAL"), std::string::npos) << props;
  delete dlg;
}

// Two activations in a row (a dialog, then a window it opens) ask the
// server for the focus twice before its answers come in; the answer to the
// first is out of date and must not take the focus back, or the two windows
// pass it to and fro for ever and the loop never rests.
TEST_F(X11Form, TheFocusStaysWithTheLastWindowActivated) {
  auto* other = new TForm(Application);
  other->SetBounds(300, 200, 200, 120);
  other->SetCaption("Other");
  other->Show();
  ASSERT_TRUE(Wait([&] { return X11IsViewable(backend_, other->Handle()); }));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == other->Handle(); }));
  for (int round = 0; round < 3; ++round) {
    SetActiveWindow(form_->Handle());
    SetActiveWindow(other->Handle());
    int changes = 0;
    HWND last = GetActiveWindow();
    for (int i = 0; i < 40; ++i) {
      WaitMessage(10);
      Application->ProcessMessages();
      if (GetActiveWindow() != last) ++changes, last = GetActiveWindow();
    }
    EXPECT_EQ(GetActiveWindow(), other->Handle()) << "round " << round;
    EXPECT_EQ(changes, 0) << "round " << round;
  }
  delete other;
}

// Another program's window covers the form and holds the keys; asked for
// in front (a second start), the form comes over it and takes the keys:
// through the manager, which announces it as the active window, or without
// one directly.
TEST_F(X11Form, ForegroundRequestBringsTheWindowOverAnotherProgramsWindow) {
  if (!OnPath("xmessage")) GTEST_SKIP() << "xmessage is not installed";
  struct Restart {
    ~Restart() { g_desktop->RestartWindowManager(); }
  } restart;
  TOtherClient screen(g_desktop->Display());
  ASSERT_TRUE(screen.Ok());
  const unsigned long xid = X11WindowId(backend_, form_->Handle());
  RECT win;
  ASSERT_TRUE(GetWindowRect(form_->Handle(), &win));
  const Integer bar = form_->ClientToScreen(POINT{0, 0}).y - win.top;
  auto shown = [&] { return screen.ScreenPixel(xid, 2, bar + 2) == 0xFF0000ul; };
  auto active = [&](bool managed) {
    if (!managed) {
      const std::string out = g_desktop->Output("xdotool getwindowfocus");
      return out.substr(0, out.find('\n'));
    }
    const std::string out = g_desktop->Output("xprop -root _NET_ACTIVE_WINDOW");
    const size_t hash = out.find('#');
    return hash == std::string::npos ? std::string()
                                     : std::to_string(std::stoul(out.substr(hash + 1), nullptr, 16));
  };
  for (bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "with a window manager" : "without one");
    if (!managed) g_desktop->StopWindowManager();
    ASSERT_TRUE(Wait(shown));
    pid_t other = Spawn({"xmessage", "-title", "cover", "-geometry", "700x500+0+0", "cover"},
                        g_desktop->Display());
    ASSERT_GT(other, 0);
    struct End {
      pid_t& pid;
      ~End() { Stop(pid); }
    } end{other};
    std::string cover;
    ASSERT_TRUE(Wait([&] {
      cover = g_desktop->Output("xdotool search --onlyvisible --name '^cover$'");
      return !cover.empty();
    }));
    cover = cover.substr(0, cover.find('\n'));
    ASSERT_TRUE(Run(managed ? "xdotool windowactivate " + cover
                            : "xdotool windowraise " + cover + " windowfocus " + cover));
    ASSERT_TRUE(Wait([&] { return !shown() && active(managed) == cover; }))
        << active(managed);
    EXPECT_TRUE(SetForegroundWindow(form_->Handle()));
    EXPECT_TRUE(Wait([&] { return shown() && active(managed) == std::to_string(xid); }))
        << active(managed);
    EXPECT_EQ(GetActiveWindow(), form_->Handle());
  }
}

// The form's icon is the window's _NET_WM_ICON: width, height, then the
// pixels as ARGB cardinals, the transparent colour with alpha 0.
TEST_F(X11Form, IconIsTheWindowsNetWmIcon) {
  TIcon icon;
  icon.Bitmap()->SetSize(2, 2);
  TCanvas* c = icon.Bitmap()->Canvas();
  c->Brush()->SetColor(clFuchsia);
  c->FillRect(RECT{0, 0, 2, 2});
  c->SetPixel(1, 0, RGB(0x12, 0x34, 0x56));
  form_->SetIcon(&icon);
  std::string prop;
  EXPECT_TRUE(Wait([&] {
    prop = g_desktop->Output("xprop -notype -id " + Xid(form_->Handle()) + " -f _NET_WM_ICON 32x ' = $0+' _NET_WM_ICON");
    return prop.find("0x2, 0x2") != std::string::npos;
  })) << prop;
  EXPECT_NE(prop.find("0x2, 0x2, 0x0, 0xff123456, 0x0, 0x0"), std::string::npos) << prop;
}

// Out of the taskbar and pager is a pair of state atoms the manager keeps on
// a shown window; the call for attention is the urgency hint.
TEST_F(X11Form, TaskbarEntryAndAttentionAreTheManagersStatesAndHints) {
  std::string id = Xid(form_->Handle());
  auto props = [&](const char* which) {
    return g_desktop->Output("xprop -id " + id + " " + which);
  };
  auto skips = [&] {
    std::string state = props("_NET_WM_STATE");
    return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
  };
  ASSERT_TRUE(SetWindowTaskbarEntry(form_->Handle(), false));
  EXPECT_TRUE(Wait(skips)) << props("_NET_WM_STATE");
  // Hidden and shown again, it stays out.
  form_->Hide();
  form_->Show();
  EXPECT_TRUE(Wait([&] { return X11IsViewable(backend_, form_->Handle()) && skips(); }))
      << props("_NET_WM_STATE");
  ASSERT_TRUE(SetWindowTaskbarEntry(form_->Handle(), true));
  EXPECT_TRUE(Wait([&] { return props("_NET_WM_STATE").find("SKIP") == std::string::npos; }))
      << props("_NET_WM_STATE");

  auto urgent = [&] { return props("WM_HINTS").find("urgency") != std::string::npos; };
  ASSERT_TRUE(SetWindowAttention(form_->Handle(), true));
  EXPECT_TRUE(Wait(urgent)) << props("WM_HINTS");
  ASSERT_TRUE(SetWindowAttention(form_->Handle(), false));
  EXPECT_TRUE(Wait([&] { return !urgent(); })) << props("WM_HINTS");
}

TEST_F(X11Form, MenuChosenWithAltFDownEnter) {
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  // All keys are queued at once: the menu's own loop takes them in turn.
  ASSERT_TRUE(Run("xdotool key alt+f Down Return"));
  EXPECT_TRUE(Wait([&] { return !chosen_.empty(); }));
  EXPECT_EQ(defaultClicks_, 0);
  // No window of the drop-down is left behind.
  EXPECT_TRUE(Wait([&] {
    for (HWND h : GetChildWindows(0))
      if (h != form_->Handle() && IsWindowVisible(h)) return false;
    return true;
  }));
}

// Alt pressed and let go alone marks the first menu title, and Down and
// Return then run the first item; Alt taken by the window manager, for
// Alt+Tab or for Alt and a click, marks nothing and is not left held: Down
// and Return after it reach the form (the default button).
TEST_F(X11Form, AltAloneMarksTheMenuBarAndAltTakenByTheManagerDoesNot) {
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  ASSERT_TRUE(Wait([&] { return PlacedAsTheServerHasIt(form_->Handle()); }));
  const POINT inside = form_->ClientToScreen(POINT{250, 20});
  const std::string click = "mousemove --sync " + std::to_string(inside.x) + " " +
                            std::to_string(inside.y) + " click 1";
  struct Case {
    const char* name;
    std::string keys;
  };
  const Case cases[] = {
      {"Alt+Tab", "key alt+Tab"},
      {"Alt and a click", "keydown alt " + click + " keyup alt"},
  };
  Integer clicks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Run("xdotool " + c.keys));
    ASSERT_TRUE(Focus(form_->Handle()));
    ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
    ASSERT_TRUE(Run("xdotool key Down Return"));
    EXPECT_TRUE(Wait([&] { return defaultClicks_ == clicks + 1; }));
    clicks = defaultClicks_;
    EXPECT_EQ(chosen_, "");
  }
  ASSERT_TRUE(Run("xdotool key alt Down Return"));
  EXPECT_TRUE(Wait([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, "&Open");
  EXPECT_EQ(defaultClicks_, clicks);
}

// A key held while the keyboard goes to another window (Alt+B bringing up
// a progress window) is let go in the key state: its release goes to the
// other window, and held on it would make every later key an Alt key.
TEST_F(X11Form, AKeyHeldWhileTheKeyboardGoesElsewhereIsLetGo) {
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  ASSERT_TRUE(Run("xdotool keydown alt"));
  ASSERT_TRUE(Wait([&] { return GetKeyState(VK_MENU) < 0; }));
  auto* other = new TForm(Application);
  other->SetBounds(300, 200, 200, 120);
  other->SetCaption("Other");
  other->Show();
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == other->Handle(); }));
  ASSERT_TRUE(Run("xdotool keyup alt"));
  EXPECT_TRUE(Wait([&] { return GetKeyState(VK_MENU) >= 0; }));
  delete other;
}

// Space pressed on a focused button, then another program takes the
// keyboard (a window switcher, as Alt+Tab brings up) and Space is let go
// there: when the keyboard comes back the button is not clicked (on a
// question it would answer Yes), and Space is not left held either, so
// the next Space clicks it once.
TEST_F(X11Form, AKeyLetGoWhileAnotherProgramHeldTheKeyboardDoesNotAct) {
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  button_->SetFocus();
  ASSERT_TRUE(Run("xdotool keydown space"));
  ASSERT_TRUE(Wait([&] { return GetKeyState(VK_SPACE) < 0; }));
  {
    TOtherClient switcher(g_desktop->Display());
    ASSERT_TRUE(switcher.Ok());
    ASSERT_TRUE(switcher.GrabKeyboard());
    ASSERT_TRUE(Run("xdotool keyup space"));
    ASSERT_TRUE(switcher.KeyReleaseTaken());
    switcher.UngrabKeyboard();
  }
  EXPECT_TRUE(Wait([&] { return GetKeyState(VK_SPACE) >= 0; }));
  EXPECT_EQ(defaultClicks_, 0);
  const Integer before = defaultClicks_;
  ASSERT_TRUE(Run("xdotool key space"));
  EXPECT_TRUE(Wait([&] { return defaultClicks_ > before; }));
  EXPECT_EQ(defaultClicks_, 1);
}

// A letter the layout lacks, typed the way on-screen keyboards and typing
// tools do it (a spare key is given the letter for the moment), arrives in
// the control: the changed keyboard map is read at once.
TEST_F(X11Form, LettersThroughAChangedKeyMapArrive) {
  auto* edit = new TEdit(form_);
  edit->SetParent(form_);
  edit->SetBounds(10, 100, 150, 24);
  ASSERT_TRUE(Run("setxkbmap us"));
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  edit->SetFocus();
  // The tool gives the key back right after using it: the loop has to run
  // meanwhile, so the tool runs beside it.
  pid_t typist = Spawn({"xdotool", "type", "--delay", "100", "Journal \xC3\xA9t\xC3\xA9 \xC3\xA0 part"},
                       g_desktop->Display());
  ASSERT_GT(typist, 0);
  EXPECT_TRUE(Wait([&] { return edit->Text() == "Journal \xE9t\xE9 \xE0 part"; }))
      << "typed: " << edit->Text();
  // Stopped before its end, the tool could leave a key held down, which
  // would repeat into the next test.
  int status = 0;
  EXPECT_TRUE(Wait([&] { return waitpid(typist, &status, WNOHANG) == typist; }));
  if (waitpid(typist, &status, WNOHANG) == 0) Stop(typist);
}

// Dead keys compose in a control of the class library as in other X
// programs, under each layout that has them: the composed character comes
// with the number of the key that finished it (a key-down without a number
// counts as handled and types nothing).
TEST_F(X11Form, DeadKeysComposeInAnEditControl) {
  auto* edit = new TEdit(form_);
  edit->SetParent(form_);
  edit->SetBounds(10, 100, 150, 24);
  ASSERT_TRUE(Focus(form_->Handle()));
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  edit->SetFocus();
  struct {
    const char* layout;
    const char* keys;
    const char* typed;
  } cases[] = {
      {"de", "dead_acute e dead_circumflex a dead_grave o", "\xE9\xE2\xF2"},
      {"-layout us -variant intl", "dead_acute e dead_circumflex a dead_grave o dead_diaeresis u",
       "\xE9\xE2\xF2\xFC"},
      {"fr", "dead_circumflex e dead_diaeresis i dead_circumflex O", "\xEA\xEF\xD4"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Run(std::string("setxkbmap ") + c.layout)) << c.layout;
    edit->SetText("");
    ASSERT_TRUE(Run(std::string("xdotool key ") + c.keys)) << c.keys;
    EXPECT_TRUE(Wait([&] { return edit->Text() == c.typed; }))
        << c.layout << ": " << c.keys << " typed: " << edit->Text();
  }
  Run("setxkbmap us");
}

TEST_F(X11Form, ComboListOpenedAndChosenWithTheMouse) {
  ASSERT_TRUE(Focus(form_->Handle()));
  // The activation is still on its way to the program when the manager has
  // done it: taken in after the list opened, it would close the list again.
  ASSERT_TRUE(Wait([&] { return GetActiveWindow() == form_->Handle(); }));
  ASSERT_TRUE(ClickAt(combo_, Point(combo_->Width() - 8, combo_->Height() / 2)));
  ASSERT_TRUE(Wait([&] { return combo_->DroppedDown(); }));
  HWND list = combo_->ListHandle();
  ASSERT_NE(list, 0u);
  ASSERT_TRUE(Wait([&] { return X11IsViewable(backend_, list); }));
  // The list stays open (no manager took it away) until the user chooses.
  for (int i = 0; i < 20; ++i) {
    Application->ProcessMessages();
    WaitMessage(10);
  }
  ASSERT_TRUE(combo_->DroppedDown());
  ASSERT_TRUE(Wait([&] { return PlacedAsTheServerHasIt(list); }));
  RECT r;
  ASSERT_TRUE(GetWindowRect(list, &r));
  Integer row = combo_->ItemHeightOf(2);
  std::string at = std::to_string(r.left + 10) + " " + std::to_string(r.top + row * 2 + row / 2);
  ASSERT_TRUE(Run("xdotool mousemove --sync " + at + " click 1"));
  EXPECT_TRUE(Wait([&] { return !combo_->DroppedDown(); }));
  EXPECT_EQ(combo_->ItemIndex(), 2);
}

// A program may ask its first question before its main window shows (the
// journal asks for its first password so). That dialog is mapped, and not
// made transient for the unmapped main window, with which a manager may
// keep it hidden; once the main window is up, dialogs are transient for it.
class X11Start : public X11Desktop {
 protected:
  void TearDown() override {
    if (Application) DoneApplication();
    X11Desktop::TearDown();
  }
  // Shows a modal dialog until the server has it on the screen; mrOk then,
  // with its WM_TRANSIENT_FOR as xprop tells it in `transient`.
  int AskDialog(std::string* transient) {
    auto* dlg = new TForm(Application);
    dlg->SetBorderStyle(bsDialog);
    dlg->SetBounds(100, 100, 200, 120);
    dlg->SetCaption("First question");
    const auto until = std::chrono::steady_clock::now() + kEventuallyDeadline;
    Application->OnIdle = [&](TObject*, bool& done) {
      done = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::chrono::steady_clock::now() > until) {
        dlg->SetModalResult(mrCancel);
      } else if (dlg->HandleAllocated() && X11IsViewable(backend_, dlg->Handle())) {
        *transient = g_desktop->Output("xprop -id " + Xid(dlg->Handle()) + " WM_TRANSIENT_FOR");
        dlg->SetModalResult(mrOk);
      }
    };
    const int result = dlg->ShowModal();
    Application->OnIdle = nullptr;
    delete dlg;
    return result;
  }
};

TEST_F(X11Start, DialogBeforeTheMainWindowShowsIsMapped) {
  InitApplication();
  TForm* main = nullptr;
  Application->CreateForm(main);
  main->SetBounds(60, 60, 320, 200);
  main->SetCaption("Main");
  main->HandleNeeded();
  std::string transient;
  EXPECT_EQ(AskDialog(&transient), mrOk) << "the dialog never showed";
  EXPECT_EQ(transient.find("window id #"), std::string::npos) << transient;

  main->Show();
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, main->Handle()); }));
  transient.clear();
  EXPECT_EQ(AskDialog(&transient), mrOk);
  EXPECT_NE(transient.find("window id # 0x"), std::string::npos) << transient;
}

// A message box is a dialog for the manager, with or without a main window
// to own it: it asks for neither minimise nor maximise (functions move and
// close only), and the manager offers no maximise. (This manager keeps
// offering minimise from its own menu whatever a program asks.)
TEST_F(X11Start, MessageBoxIsADialogWithoutMinimiseOrMaximise) {
  InitApplication();
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain ? "over a main window" : "before any window");
    TForm* main = nullptr;
    if (withMain) {
      Application->CreateForm(main);
      main->SetBounds(60, 60, 320, 200);
      main->Show();
      ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend_, main->Handle()); }));
    }
    std::unique_ptr<TMessageForm, TComponentDeleter> box(CreateMessageDialog("Backup is complete", mtInformation, {mbOK}));
    std::string type, actions;
    const auto until = std::chrono::steady_clock::now() + kEventuallyDeadline;
    Application->OnIdle = [&](TObject*, bool& done) {
      done = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::chrono::steady_clock::now() > until) {
        box->SetModalResult(mrCancel);
        return;
      }
      if (!box->HandleAllocated() || !X11IsViewable(backend_, box->Handle())) return;
      const std::string id = Xid(box->Handle());
      type = g_desktop->Output("xprop -id " + id + " _NET_WM_WINDOW_TYPE _MOTIF_WM_HINTS");
      actions = g_desktop->Output("xprop -id " + id + " _NET_WM_ALLOWED_ACTIONS");
      // The manager sets the actions once it has framed the window.
      if (actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos) box->SetModalResult(mrOk);
    };
    EXPECT_EQ(box->ShowModal(), mrOk) << "the box never showed with its actions";
    Application->OnIdle = nullptr;
    EXPECT_NE(type.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    EXPECT_NE(type.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24,"), std::string::npos) << type;
  }
}

std::vector<LPARAM> g_trayClicks;

LRESULT TrayOwnerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 1) g_trayClicks.push_back(l);
  return DefWindowProc(h, m, w, l);
}

TEST_F(X11Desktop, TrayIconDocksDrawsTipsClicksAndFollowsANewTray) {
  g_trayClicks.clear();
  WNDCLASS wc;
  wc.lpszClassName = "X11TrayOwner";
  wc.lpfnWndProc = TrayOwnerProc;
  RegisterClass(wc);
  HWND owner = CreateWindowEx(0, "X11TrayOwner", "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_NE(owner, 0u);
  TTrayIcon icon;
  icon.callback = WM_USER + 1;
  icon.tip = "Quorvel tip";
  // Red on the right half, clear on the left.
  icon.image.width = icon.image.height = 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) icon.image.argb.push_back(x < 8 ? 0u : 0xFFFF0000u);

  // No tray on the desktop yet: nothing to add to.
  EXPECT_FALSE(ShellTrayAvailable());
  EXPECT_FALSE(ShellTrayAdd(owner, icon));

  TTestTray tray(g_desktop->Display());
  ASSERT_TRUE(tray.Ok());
  ASSERT_TRUE(tray.Start());
  EXPECT_TRUE(ShellTrayAvailable());
  ASSERT_TRUE(ShellTrayAdd(owner, icon));
  EXPECT_FALSE(ShellTrayAdd(owner, icon));  // one icon per owner
  auto docked = [&] {
    tray.Poll();
    unsigned long w = X11TrayIconWindow(backend_, owner);
    return w != 0 && tray.Embedded() == w && tray.Viewable(w);
  };
  ASSERT_TRUE(PumpUntil(docked));
  unsigned long iconWindow = tray.Embedded();

  // The picture over the tray's own (blue) background.
  TOtherClient other(g_desktop->Display());
  EXPECT_TRUE(PumpUntil([&] { return other.ScreenPixel(iconWindow, 18, 12) == 0xFF0000ul; }));
  EXPECT_EQ(other.ScreenPixel(iconWindow, 4, 12), 0x0000FFul);

  // A click, a double click (second press soon after) and a right click.
  tray.Button(iconWindow, 1, true, 1000);
  tray.Button(iconWindow, 1, false, 1050);
  tray.Button(iconWindow, 1, true, 1100);
  tray.Button(iconWindow, 1, false, 1150);
  tray.Button(iconWindow, 3, true, 5000);
  tray.Button(iconWindow, 3, false, 5050);
  std::vector<LPARAM> expected{WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP, WM_RBUTTONUP};
  EXPECT_TRUE(PumpUntil([&] { return g_trayClicks.size() >= expected.size(); }));
  EXPECT_EQ(g_trayClicks, expected);

  // The tip shows while the pointer is on the icon, cut to the tray's length.
  icon.tip = std::string(70, 't');
  ASSERT_TRUE(ShellTrayModify(owner, icon));
  tray.Enter(iconWindow);
  EXPECT_TRUE(PumpUntil([&] {
    unsigned long tip = X11TrayTipWindow(backend_);
    return tip != 0 && tray.Viewable(tip);
  }));
  EXPECT_EQ(tray.Name(X11TrayTipWindow(backend_)), std::string(kTrayTipMax, 't'));

  // The tray goes: the icon waits; a new one announces itself and takes it.
  tray.Stop();
  EXPECT_TRUE(PumpUntil([&] { return X11TrayIconWindow(backend_, owner) == 0; }));
  EXPECT_FALSE(ShellTrayAvailable());
  ASSERT_TRUE(tray.Start());
  ASSERT_TRUE(PumpUntil(docked));
  iconWindow = tray.Embedded();

  EXPECT_TRUE(ShellTrayDelete(owner));
  EXPECT_FALSE(ShellTrayDelete(owner));
  EXPECT_TRUE(PumpUntil([&] { return !tray.Exists(iconWindow); }));
  DestroyWindow(owner);
  UnregisterClass("X11TrayOwner");
}

}  // namespace
