#include "tests/platform/x11/otherclient.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct TOtherClient::TImpl {
  Display* d = nullptr;
  Window cover = 0;
};

TOtherClient::TOtherClient(const std::string& display) : impl_(std::make_unique<TImpl>()) {
  impl_->d = XOpenDisplay(display.c_str());
}

TOtherClient::~TOtherClient() {
  if (!impl_->d) return;
  Uncover();
  XCloseDisplay(impl_->d);
}

bool TOtherClient::Ok() const { return impl_->d != nullptr; }

void TOtherClient::Cover(int x, int y, int width, int height, unsigned long rgb) {
  Display* d = impl_->d;
  if (!d) return;
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = rgb;
  impl_->cover = XCreateWindow(d, RootWindow(d, DefaultScreen(d)), x, y,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, impl_->cover);
  XSync(d, False);
}

void TOtherClient::Uncover() {
  if (!impl_->d || !impl_->cover) return;
  XDestroyWindow(impl_->d, impl_->cover);
  impl_->cover = 0;
  XSync(impl_->d, False);
}

unsigned long TOtherClient::ScreenPixel(unsigned long window, int x, int y) {
  Display* d = impl_->d;
  if (!d) return 0xFFFFFFFFul;
  Window root = RootWindow(d, DefaultScreen(d)), child;
  int rx = 0, ry = 0;
  if (!XTranslateCoordinates(d, window, root, x, y, &rx, &ry, &child)) return 0xFFFFFFFFul;
  XImage* img = XGetImage(d, root, rx, ry, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xFFFFFFFFul;
  unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFFul;
  XDestroyImage(img);
  return px;
}
