/*
 * Acts as a second, independent Xlib client on the test server, doing what other desktop programs
 * do: covering part of the screen, rewriting the root window's resources, announcing a screen
 * size, grabbing the keyboard, reading on-screen pixels and requesting selections. Each instance
 * owns one Display connection, opened in the constructor and closed in the destructor. Every
 * method returns at once, or returns its failure value, when that connection failed. Most methods
 * end with XSync, so the server has handled the request before the test looks at the result.
 */
#include "tests/platform/x11/otherclient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "tests/support/eventually.h"

// d stays null when the connection failed; cover is 0 while no cover window is up, which Uncover
// checks before destroying anything.
struct TOtherClient::TImpl {
  Display* d = nullptr;
  Window cover = 0;
};

TOtherClient::TOtherClient(const std::string& display) : impl_(std::make_unique<TImpl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}

TOtherClient::~TOtherClient() {
  if (!impl_->d) return;
  // Destroys any cover window still up before the connection closes.
  Uncover();
  XCloseDisplay(impl_->d);
}

bool TOtherClient::Ok() const { return impl_->d != nullptr; }

void TOtherClient::Cover(int x, int y, int width, int height, unsigned long rgb) {
  Display* d = impl_->d;
  if (!d) return;
  XSetWindowAttributes a;
  // Override-redirect keeps the window manager from framing or moving the window, so it lies
  // exactly over the given area.
  a.override_redirect = True;
  // The colour is used as the raw pixel value, so it reads back as 0xRRGGBB only where the default
  // visual lays pixels out that way.
  a.background_pixel = rgb;
  impl_->cover = XCreateWindow(d, RootWindow(d, DefaultScreen(d)), x, y,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, impl_->cover);
  // Waits until the server has mapped the window, so a pixel read right after sees the cover.
  XSync(d, False);
}

void TOtherClient::TouchResources() {
  if (!impl_->d) return;
  // Appending nothing is still a change of the property.
  XChangeProperty(impl_->d, DefaultRootWindow(impl_->d), XA_RESOURCE_MANAGER, XA_STRING, 8,
                  PropModeAppend, reinterpret_cast<const unsigned char*>(""), 0);
  XSync(impl_->d, False);
}

void TOtherClient::AnnounceScreenSize(int width, int height) {
  if (!impl_->d) return;
  Window root = DefaultRootWindow(impl_->d);
  XEvent ev{};
  // A synthetic ConfigureNotify on the root; x, y and the border stay 0 from the
  // value-initialisation, and the server's real screen size is unchanged.
  ev.xconfigure.type = ConfigureNotify;
  ev.xconfigure.event = root;
  ev.xconfigure.window = root;
  ev.xconfigure.width = width;
  ev.xconfigure.height = height;
  // StructureNotifyMask delivers the event to every client selecting structure events on the root.
  XSendEvent(impl_->d, root, False, StructureNotifyMask, &ev);
  XSync(impl_->d, False);
}

void TOtherClient::Uncover() {
  if (!impl_->d || !impl_->cover) return;
  XDestroyWindow(impl_->d, impl_->cover);
  impl_->cover = 0;
  XSync(impl_->d, False);
}

// Reads from the root rather than the window, so the result is what the screen shows even when
// another window covers the point; a window whose origin is at root (20, 30), asked for (60, 40),
// reads root pixel (80, 70).
unsigned long TOtherClient::ScreenPixel(unsigned long window, int x, int y) {
  Display* d = impl_->d;
  if (!d) return 0xFFFFFFFFul;
  Window root = RootWindow(d, DefaultScreen(d)), child;
  int rx = 0, ry = 0;
  if (!XTranslateCoordinates(d, window, root, x, y, &rx, &ry, &child)) return 0xFFFFFFFFul;
  XImage* img = XGetImage(d, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xFFFFFFFFul;
  // The 24-bit mask means a successful read can never equal the 0xFFFFFFFF failure value.
  unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFFul;
  XDestroyImage(img);
  return px;
}

bool TOtherClient::ScreenPoint(unsigned long window, int x, int y, int* sx, int* sy) {
  Display* d = impl_->d;
  if (!d) return false;
  Window child;
  return XTranslateCoordinates(d, window, RootWindow(d, DefaultScreen(d)), x, y, sx, sy, &child);
}

bool TOtherClient::WindowManagerReady() {
  Display* d = impl_->d;
  if (!d) return false;
  Window probe = XCreateSimpleWindow(d, RootWindow(d, DefaultScreen(d)), 0, 0, 10, 10, 0, 0, 0);
  // WM_STATE is set by a window manager on the windows it manages, so its appearance on the probe
  // shows that a manager has taken the window.
  Atom wmState = XInternAtom(d, "WM_STATE", False);
  XMapWindow(d, probe);
  XSync(d, False);
  const bool managed = Eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Only whether the property exists matters; the data is freed on every poll.
    XGetWindowProperty(d, probe, wmState, 0, 2, False, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data) XFree(data);
    return type != None;
  });
  XDestroyWindow(d, probe);
  XSync(d, False);
  return managed;
}

std::string TOtherClient::SelectionBytes(const std::string& selection, const std::string& target) {
  Display* d = impl_->d;
  if (!d) return "";
  // An unmapped 1x1 requestor window: the selection owner writes its answer into
  // OTHER_CLIENT_TRANSFER on it and then sends SelectionNotify.
  Window w = XCreateSimpleWindow(d, RootWindow(d, DefaultScreen(d)), 0, 0, 1, 1, 0, 0, 0);
  Atom sel = XInternAtom(d, selection.c_str(), False);
  Atom tgt = XInternAtom(d, target.c_str(), False);
  Atom prop = XInternAtom(d, "OTHER_CLIENT_TRANSFER", False);
  XConvertSelection(d, sel, tgt, prop, w, CurrentTime);
  XFlush(d);
  std::string out;
  XEvent ev;
  const auto until = std::chrono::steady_clock::now() + kEventuallyDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      // A property of None means the owner refused the conversion, and the result stays empty.
      if (ev.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so up to 4 MiB is read; delete=True removes the
        // property once it is read. For format 8, count equals the number of bytes.
        if (XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data)
          out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
      }
      // Stops at the first SelectionNotify for this window, whether or not it carried data.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XDestroyWindow(d, w);
  XSync(d, False);
  return out;
}

bool TOtherClient::GrabKeyboard() {
  Display* d = impl_->d;
  if (!d) return false;
  // The window manager may hold the keyboard for a moment of its own.
  return Eventually([&] {
    // Retried by Eventually until the grab succeeds or the deadline passes.
    return XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync,
                         CurrentTime) == GrabSuccess;
  });
}

bool TOtherClient::KeyReleaseTaken() {
  Display* d = impl_->d;
  if (!d) return false;
  XEvent ev;
  // Removes the first queued KeyRelease from any window without blocking; Eventually polls again
  // until one arrives.
  return Eventually([&] { return XCheckTypedEvent(d, KeyRelease, &ev) == True; });
}

void TOtherClient::UngrabKeyboard() {
  if (!impl_->d) return;
  XUngrabKeyboard(impl_->d, CurrentTime);
  XSync(impl_->d, False);
}
