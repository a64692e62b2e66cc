// One end-to-end run of the X11 backend on a private Xvfb server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ws/gdi.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/window.h"
#include "platform/x11/x11backend.h"

extern char** environ;

namespace {

bool OnPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Starts Xvfb on the first display number with neither a lock nor a socket.
class TXvfb {
 public:
  bool Start() {
    for (int n = 90; n < 190; ++n) {
      if (Exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          Exists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      display_ = ":" + std::to_string(n);
      std::string disp = display_;
      const char* argv[] = {"Xvfb", disp.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                            nullptr};
      if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
      // Waits for the server's socket (the server starts in well under a second).
      for (int i = 0; i < 500 && !Exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Exists("/tmp/.X11-unix/X" + std::to_string(n));
    }
    return false;
  }
  ~TXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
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

// Runs the loop until `done` or about five seconds of attempts.
template <typename Fn>
bool PumpUntil(Fn done) {
  for (int i = 0; i < 500; ++i) {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (done()) return true;
    WaitMessage(10);
  }
  return false;
}

TEST(X11Backend, WindowShowsItsImageAndTypedKeysArriveAsCharacters) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  TXvfb server;
  ASSERT_TRUE(server.Start());
  auto owned = CreateX11Backend(server.Display());
  ASSERT_NE(owned, nullptr);
  TDisplayBackend* backend = owned.get();
  ASSERT_TRUE(InstallDisplayBackend(std::move(owned)));
  EXPECT_EQ(backend->Name(), "x11");

  g_red = CreateSolidBrush(RGB(255, 0, 0));
  WNDCLASS wc;
  wc.lpszClassName = "X11Test";
  wc.lpfnWndProc = TestProc;
  ASSERT_TRUE(RegisterClass(wc));
  HWND top = CreateWindowEx(0, "X11Test", "Quorvel test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20,
                            30, 120, 80, 0, 0, 0, 0);
  ASSERT_NE(top, 0u);
  ASSERT_TRUE(PumpUntil([&] { return X11IsViewable(backend, top); }));
  // The server shows the painted image.
  EXPECT_TRUE(PumpUntil([&] { return X11ReadPixel(backend, top, Point(60, 40)) == RGB(255, 0, 0); }));
  EXPECT_EQ(X11ReadPixel(backend, top, Point(0, 0)), RGB(255, 0, 0));

  unsigned long xid = X11WindowId(backend, top);
  ASSERT_NE(xid, 0ul);
  std::string cmd = "DISPLAY=" + server.Display() + " xdotool windowfocus " +
                    std::to_string(xid) + " key a >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(PumpUntil([&] { return g_typed.find('a') != std::string::npos; }))
      << "typed: " << g_typed;

  // The clipboard round-trips through the server's CLIPBOARD selection.
  EXPECT_TRUE(SetClipboardText("caf\xE9"));
  std::string clip;
  EXPECT_TRUE(GetClipboardText(&clip));
  EXPECT_EQ(clip, "caf\xE9");

  DestroyWindow(top);
  UnregisterClass("X11Test");
  DeleteObject(g_red);
  EXPECT_TRUE(UninstallDisplayBackend());
}

TEST(X11Backend, EnvironmentChoosesHeadlessOnRequest) {
  setenv("QUORVEL_BACKEND", "headless", 1);
  auto b = CreateDisplayBackendFromEnvironment();
  unsetenv("QUORVEL_BACKEND");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name(), "headless");
  EXPECT_EQ(CreateX11Backend(":9999"), nullptr);  // no such display
}

}  // namespace
