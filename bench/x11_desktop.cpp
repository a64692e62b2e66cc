// The X11 backend on a private Xvfb server with a window manager, beside a
// GTK 3 window on the same server (bench/gtk_probe.py, when the system's
// Python has GTK): a typed key until its character is on the screen, an
// uncovered area until it is painted again, processor time while idle, and
// resident memory. Each window runs in a process of its own and is driven
// and read back from here alone, the same way for both.
//
// Needs Xvfb, openbox and xdotool; skips what it cannot run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/shell_command.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

pid_t Start(const std::vector<std::string>& args, const std::string& display) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  execvp(argv[0], argv.data());
  _exit(127);
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

std::string Output(const std::string& cmd) {
  std::string out;
  RunShell(cmd, &out);
  return out;
}

struct TTarget {
  pid_t pid = -1;
  Window window = 0;
  bool ok = false;
};

class TDesktop {
 public:
  static TDesktop& Get() {
    static TDesktop d;
    return d;
  }
  bool Ready() const { return ready_; }
  Display* D() const { return d_; }
  const TTarget& Quorvel() const { return quorvel_; }
  const TTarget& Gtk() const { return gtk_; }
  ~TDesktop() {
    StopProcess(quorvel_.pid);
    StopProcess(gtk_.pid);
    if (d_) XCloseDisplay(d_);
    StopProcess(wm_);
    StopProcess(server_);
  }

 private:
  TDesktop() {
    for (int n = 70; n < 90 && display_.empty(); ++n)
      if (!Exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !Exists("/tmp/.X11-unix/X" + std::to_string(n)))
        display_ = ":" + std::to_string(n);
    if (display_.empty()) return;
    server_ = Start({"Xvfb", display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, "");
    std::string sock = "/tmp/.X11-unix/X" + display_.substr(1);
    for (int i = 0; i < 500 && !Exists(sock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d_ = XOpenDisplay(display_.c_str());
    if (!d_) return;
    wm_ = Start({"openbox", "--sm-disable"}, display_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The form runs in a program of its own beside this one (Xlib and the
    // class library do not share a translation unit).
    std::string self = Output("readlink /proc/" + std::to_string(getpid()) + "/exe");
    std::string form = self.substr(0, self.rfind('/')) + "/bench_x11_desktop_form";
    quorvel_.pid = Start({form, display_}, display_);
    quorvel_ = Find(quorvel_.pid, "ProbeQuorvel");
    if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")' "
                    ">/dev/null 2>&1") == 0) {
      std::string script = std::string(QUORVEL_SOURCE_DIR) + "/bench/gtk_probe.py";
      gtk_.pid = Start({"/usr/bin/python3", script}, display_);
      gtk_ = Find(gtk_.pid, "ProbeGtk");
    }
    ready_ = quorvel_.ok;
  }

  TTarget Find(pid_t pid, const std::string& name) {
    TTarget t;
    t.pid = pid;
    std::string id = Output("DISPLAY=" + display_ + " xdotool search --sync --name " + name +
                            " 2>/dev/null | head -1");
    t.window = std::strtoul(id.c_str(), nullptr, 10);
    t.ok = t.window != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settles and paints
    return t;
  }

  std::string display_;
  pid_t server_ = -1, wm_ = -1;
  Display* d_ = nullptr;
  TTarget quorvel_, gtk_;
  bool ready_ = false;
};

// The text field's area, as the screen shows it.
std::vector<unsigned long> Area(Display* d, Window w) {
  Window root = DefaultRootWindow(d), child;
  int x = 0, y = 0;
  XTranslateCoordinates(d, w, root, 12, 12, &x, &y, &child);
  std::vector<unsigned long> px;
  XImage* img = XGetImage(d, root, x, y, 290, 20, AllPlanes, ZPixmap);
  if (!img) return px;
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 290; ++i) px.push_back(XGetPixel(img, i, j));
  XDestroyImage(img);
  return px;
}

// Waits (about two seconds at most) for the area to differ from `before`,
// or to equal it when `same`; answers the seconds it took.
double WaitArea(Display* d, Window w, const std::vector<unsigned long>& before, bool same,
                Clock::time_point from) {
  for (int i = 0; i < 200000; ++i) {
    bool equal = Area(d, w) == before;
    if (equal == same) break;
    if (Clock::now() - from > std::chrono::seconds(2)) break;
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void Activate(Window w) {
  std::string cmd = "DISPLAY=" + std::string(DisplayString(TDesktop::Get().D())) +
                    " xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1";
  std::system(cmd.c_str());
}

const TTarget* Pick(benchmark::State& state) {
  TDesktop& desk = TDesktop::Get();
  if (!desk.Ready()) return nullptr;
  const TTarget& t = state.range(0) == 0 ? desk.Quorvel() : desk.Gtk();
  return t.ok ? &t : nullptr;
}

void BM_KeyToPaint(benchmark::State& state) {
  const TTarget* t = Pick(state);
  if (!t) {
    state.SkipWithError("no server or no such window");
    return;
  }
  Display* d = TDesktop::Get().D();
  Activate(t->window);
  KeyCode a = XKeysymToKeycode(d, XStringToKeysym("a"));
  KeyCode back = XKeysymToKeycode(d, XStringToKeysym("BackSpace"));
  for (auto _ : state) {
    std::vector<unsigned long> before = Area(d, t->window);
    auto from = Clock::now();
    XTestFakeKeyEvent(d, a, True, CurrentTime);
    XTestFakeKeyEvent(d, a, False, CurrentTime);
    XFlush(d);
    state.SetIterationTime(WaitArea(d, t->window, before, false, from));
    // Back to the empty field, outside the timing.
    XTestFakeKeyEvent(d, back, True, CurrentTime);
    XTestFakeKeyEvent(d, back, False, CurrentTime);
    XFlush(d);
    WaitArea(d, t->window, before, true, Clock::now());
  }
}
BENCHMARK(BM_KeyToPaint)->ArgName("gtk")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ExposeToRepaint(benchmark::State& state) {
  const TTarget* t = Pick(state);
  if (!t) {
    state.SkipWithError("no server or no such window");
    return;
  }
  Display* d = TDesktop::Get().D();
  Window root = DefaultRootWindow(d), child;
  int x = 0, y = 0;
  XTranslateCoordinates(d, t->window, root, 0, 0, &x, &y, &child);
  for (auto _ : state) {
    std::vector<unsigned long> before = Area(d, t->window);
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.background_pixel = 0x00FF00;
    Window cover = XCreateWindow(d, root, x, y, 340, 60, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, cover);
    XSync(d, False);
    WaitArea(d, t->window, before, false, Clock::now());
    auto from = Clock::now();
    XDestroyWindow(d, cover);
    XFlush(d);
    state.SetIterationTime(WaitArea(d, t->window, before, true, from));
  }
}
BENCHMARK(BM_ExposeToRepaint)->ArgName("gtk")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Processor time over three idle seconds, and resident memory, of the
// window's process.
void BM_IdleCpuAndMemory(benchmark::State& state) {
  const TTarget* t = Pick(state);
  if (!t) {
    state.SkipWithError("no server or no such window");
    return;
  }
  auto ticks = [&] {
    std::ifstream f("/proc/" + std::to_string(t->pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream in(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
  };
  double cpu = 0;
  for (auto _ : state) {
    long before = ticks();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu = 100.0 * static_cast<double>(ticks() - before) / sysconf(_SC_CLK_TCK) / 3.0;
  }
  std::ifstream status("/proc/" + std::to_string(t->pid) + "/status");
  std::string line;
  double rssMb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rssMb = std::atof(line.c_str() + 6) / 1024.0;
  state.counters["idle_cpu_percent"] = cpu;
  state.counters["rss_MB"] = rssMb;
}
BENCHMARK(BM_IdleCpuAndMemory)->ArgName("gtk")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
