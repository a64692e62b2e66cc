/*
 * Plays a minimal system tray manager on the test server over its own Xlib connection. The
 * constructor interns the screen's tray selection atom, the dock opcode and MANAGER. Start creates
 * an unmanaged 40x40 box, makes it the selection owner and broadcasts a MANAGER message. Tests
 * must call Poll to drain the queue, which embeds each window asking to dock. Stop destroys the
 * box and clears the embedded window. The other methods query windows or send synthetic pointer
 * events.
 */
#include "tests/platform/x11/testtray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct TTestTray::TImpl {
  Display* d = nullptr;
  Window box = 0;
  // Only the window docked most recently; 0 before any dock request and after Stop.
  Window embedded = 0;
  Atom selection = 0, opcode = 0, manager = 0;
};

TTestTray::TTestTray(const std::string& display) : impl_(std::make_unique<TImpl>()) {
  impl_->d = XOpenDisplay(display.c_str());
  if (!impl_->d) return;
  // The selection name carries the screen number, for example _NET_SYSTEM_TRAY_S0 on screen 0.
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(impl_->d));
  impl_->selection = XInternAtom(impl_->d, name.c_str(), False);
  impl_->opcode = XInternAtom(impl_->d, "_NET_SYSTEM_TRAY_OPCODE", False);
  impl_->manager = XInternAtom(impl_->d, "MANAGER", False);
}

TTestTray::~TTestTray() {
  if (!impl_->d) return;
  Stop();
  XCloseDisplay(impl_->d);
}

bool TTestTray::Ok() const { return impl_->d != nullptr; }

bool TTestTray::Start() {
  Display* d = impl_->d;
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = 0x0000FF;
  impl_->box = XCreateWindow(d, root, 700, 10, 40, 40, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, impl_->box);
  XSetSelectionOwner(d, impl_->selection, impl_->box, CurrentTime);
  // When another client keeps the selection, Start returns false and sends no announcement.
  if (XGetSelectionOwner(d, impl_->selection) != impl_->box) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = impl_->manager;
  ev.xclient.format = 32;
  // The MANAGER convention's fields: timestamp, selection atom, and the owner window.
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(impl_->selection);
  ev.xclient.data.l[2] = static_cast<long>(impl_->box);
  XSendEvent(d, root, False, StructureNotifyMask, &ev);
  XSync(d, False);
  return true;
}

void TTestTray::Stop() {
  if (!impl_->d || !impl_->box) return;
  XDestroyWindow(impl_->d, impl_->box);
  impl_->box = 0;
  // Cleared so Embedded reports no icon until the next dock request.
  impl_->embedded = 0;
  XSync(impl_->d, False);
}

void TTestTray::Poll() {
  Display* d = impl_->d;
  if (!d) return;
  // Handles only events already queued and never blocks.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Opcode 0 in data.l[1] is the system tray dock request, and data.l[2] is the window to dock;
    // every other event is dropped.
    if (ev.type == ClientMessage && ev.xclient.window == impl_->box &&
        ev.xclient.message_type == impl_->opcode && ev.xclient.data.l[1] == 0) {
      Window icon = static_cast<Window>(ev.xclient.data.l[2]);
      // An icon at (8, 8) sized 24x24 sits centred in the 40-pixel box, with 8 pixels of the box's
      // background on each side.
      XReparentWindow(d, icon, impl_->box, 8, 8);
      XResizeWindow(d, icon, 24, 24);
      XMapWindow(d, icon);
      impl_->embedded = icon;
    }
  }
  XSync(d, False);
}

unsigned long TTestTray::Embedded() const { return impl_->embedded; }

bool TTestTray::Exists(unsigned long window) {
  XWindowAttributes wa;
  // A window of 0 is rejected without a request to the server.
  return impl_->d && window && XGetWindowAttributes(impl_->d, window, &wa);
}

bool TTestTray::Viewable(unsigned long window) {
  XWindowAttributes wa;
  return impl_->d && window && XGetWindowAttributes(impl_->d, window, &wa) &&
         wa.map_state == IsViewable;
}

std::string TTestTray::Name(unsigned long window) {
  char* name = nullptr;
  // Returns empty when the window has no WM_NAME.
  if (!impl_->d || !XFetchName(impl_->d, window, &name) || !name) return "";
  std::string out = name;
  XFree(name);
  return out;
}

void TTestTray::Button(unsigned long window, unsigned int button, bool press, unsigned long time) {
  Display* d = impl_->d;
  if (!d) return;
  XEvent ev{};
  ev.xbutton.type = press ? ButtonPress : ButtonRelease;
  ev.xbutton.window = window;
  ev.xbutton.root = DefaultRootWindow(d);
  // The time is passed through as given, so the receiver judges a double click from the gap
  // between these values.
  ev.xbutton.time = time;
  ev.xbutton.x = ev.xbutton.y = 12;
  ev.xbutton.button = button;
  ev.xbutton.same_screen = True;
  XSendEvent(d, window, False, press ? ButtonPressMask : ButtonReleaseMask, &ev);
  XSync(d, False);
}

void TTestTray::Enter(unsigned long window) {
  Display* d = impl_->d;
  if (!d) return;
  XEvent ev{};
  ev.xcrossing.type = EnterNotify;
  ev.xcrossing.window = window;
  ev.xcrossing.root = DefaultRootWindow(d);
  // Given the box at (700, 10) and the icon at (8, 8), the icon covers root x 708 to 731 and y 18
  // to 41, so (712, 20) lies on it.
  ev.xcrossing.x_root = 712;
  ev.xcrossing.y_root = 20;
  ev.xcrossing.same_screen = True;
  XSendEvent(d, window, False, EnterWindowMask, &ev);
  XSync(d, False);
}
