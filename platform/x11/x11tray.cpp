/*
 * Puts a notification icon for each owner window into the desktop's system tray and turns events
 * on those icon windows into callback messages. Add docks a small window by sending a client
 * message to the owner of the screen's tray selection. The backend must pass its events to Handle,
 * which re-docks every icon when a new tray announces itself and drops them when the watched tray
 * is destroyed. Handle also redraws icons on exposure and resize, shows one shared tip window
 * while the pointer is over an icon, and posts button messages to the owner. Entries are keyed by
 * owner; the tip window and font are created on first use and freed in the destructor.
 */
#include "platform/x11/x11tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/rtl/codepage.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"
#include "platform/ws/winmsg.h"

namespace {

// The icon's size before the tray gives it its own.
constexpr int kIconSize = 24;
// Values in the client messages of the tray and embedding protocols.
constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXEmbedMapped = 1;  // XEMBED_MAPPED: the tray shows it at once

// font_ is stored untyped and cast back here.
XFontStruct* TipFont(void* f) { return static_cast<XFontStruct*>(f); }

// The tip in the core font's Latin-1: Windows-1252's 0x80-0x9F have no
// letters there.
std::string Latin1(const std::string& text) {
  // Byte 0x80 becomes '?', while 0xE9 stays as it is.
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) < 0xA0) c = '?';
  return out;
}

}  // namespace

// Interns every atom once; for screen 0 the selection is _NET_SYSTEM_TRAY_S0. Nothing is docked
// until Add.
TX11Tray::TX11Tray(Display* d, int screen) : d_(d), screen_(screen) {
  root_ = RootWindow(d_, screen_);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_);
  selection_ = XInternAtom(d_, name.c_str(), False);
  opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
  manager_ = XInternAtom(d_, "MANAGER", False);
  xembedInfo_ = XInternAtom(d_, "_XEMBED_INFO", False);
  netWmName_ = XInternAtom(d_, "_NET_WM_NAME", False);
  utf8_ = XInternAtom(d_, "UTF8_STRING", False);
}

TX11Tray::~TX11Tray() {
  for (auto& [owner, e] : entries_) Undock(e);
  if (tip_) XDestroyWindow(d_, tip_);
  if (font_) XFreeFont(d_, TipFont(font_));
}

// Asked of the server on every call, so a tray started or stopped later is noticed.
unsigned long TX11Tray::TrayOwner() const { return XGetSelectionOwner(d_, selection_); }

bool TX11Tray::Available() const { return TrayOwner() != None; }

// A second Add for the same owner fails and keeps the first icon. Without a tray nothing is
// stored, so Modify and Delete for that owner then fail too.
bool TX11Tray::Add(HWND owner, const TTrayIcon& icon) {
  if (entries_.count(owner)) return false;
  TEntry e;
  e.icon = icon;
  if (!Dock(e)) return false;
  entries_[owner] = e;
  XFlush(d_);
  return true;
}

bool TX11Tray::Modify(HWND owner, const TTrayIcon& icon) {
  auto it = entries_.find(owner);
  if (it == entries_.end()) return false;
  it->second.icon = icon;
  if (it->second.window) Draw(it->second);
  // Hides a tip that would otherwise keep the old text, since the tip's text is set only when it
  // is shown.
  if (tipShown_) HideTip();
  XFlush(d_);
  return true;
}

bool TX11Tray::Delete(HWND owner) {
  auto it = entries_.find(owner);
  if (it == entries_.end()) return false;
  Undock(it->second);
  entries_.erase(it);
  HideTip();
  XFlush(d_);
  return true;
}

unsigned long TX11Tray::IconWindow(HWND owner) const {
  auto it = entries_.find(owner);
  return it == entries_.end() ? 0 : it->second.window;
}

// Returns true once the request is sent; whether the tray takes the window is not checked. The
// window starts as a 24x24 child of the root and the tray gives it its place. The minimum-size
// hint of 1 lets the tray shrink it.
bool TX11Tray::Dock(TEntry& e) {
  Window tray = TrayOwner();
  if (tray == None) return false;
  XSetWindowAttributes a;
  // The tray's own background shows around and through the picture.
  a.background_pixmap = ParentRelative;
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                 EnterWindowMask | LeaveWindowMask;
  Window w = XCreateWindow(d_, root_, 0, 0, kIconSize, kIconSize, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixmap | CWEventMask, &a);
  // The mapped flag asks the tray to map the window, because this code never maps it itself.
  long info[2] = {0, kXEmbedMapped};  // protocol version, flags
  XChangeProperty(d_, w, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(info), 2);
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PMinSize;
  hints->min_width = hints->min_height = 1;
  XSetWMNormalHints(d_, w, hints);
  XFree(hints);
  e.window = w;
  e.width = e.height = kIconSize;
  // Told when this tray goes, so that the icons wait for the next.
  if (watched_ != tray) {
    XSelectInput(d_, tray, StructureNotifyMask);
    watched_ = tray;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = tray;
  ev.xclient.message_type = opcode_;
  ev.xclient.format = 32;
  // The data words are a timestamp, the opcode and the window to dock.
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kRequestDock;
  ev.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d_, tray, False, NoEventMask, &ev);
  return true;
}

// Destroying the window is how an icon leaves the tray. The entry stays, so a later tray docks it
// again.
void TX11Tray::Undock(TEntry& e) {
  if (e.window) XDestroyWindow(d_, e.window);
  e.window = 0;
}

// Undocked entries hold window 0 and never match.
TX11Tray::TEntry* TX11Tray::EntryOf(unsigned long window, HWND* owner) {
  for (auto& [h, e] : entries_)
    if (e.window && e.window == window) {
      if (owner) *owner = h;
      return &e;
    }
  return nullptr;
}

// Returns true when the event belonged to the tray, icons or tip, and false so the backend can
// handle it instead. Tray arrival and departure are checked first, then the tip, then the icons.
bool TX11Tray::Handle(XEvent& ev) {
  // The new tray announces itself on the root window, with its selection atom in data.l[1].
  if (ev.type == ClientMessage && ev.xclient.window == root_ &&
      ev.xclient.message_type == manager_ &&
      static_cast<unsigned long>(ev.xclient.data.l[1]) == selection_) {
    // A new tray: every icon goes to it, whether or not an old one held it.
    HideTip();
    for (auto& [owner, e] : entries_) {
      Undock(e);
      Dock(e);
    }
    XFlush(d_);
    return true;
  }
  if (ev.type == DestroyNotify && watched_ && ev.xdestroywindow.window == watched_) {
    watched_ = 0;
    HideTip();
    // The tray hands the icons back to the root window on its way out;
    // they would stand there as windows of their own.
    for (auto& [owner, e] : entries_) Undock(e);
    XFlush(d_);
    return true;
  }
  if (tip_ && ev.xany.window == tip_) {
    // A count of 0 marks the last Expose of a series, so the text is drawn once.
    if (ev.type == Expose && ev.xexpose.count == 0 && tipShown_) {
      // Redrawn by ShowTip's text, kept as the window's name.
      char* name = nullptr;
      XFetchName(d_, tip_, &name);
      if (name && font_) {
        GC gc = DefaultGC(d_, screen_);
        XSetForeground(d_, gc, BlackPixel(d_, screen_));
        XSetFont(d_, gc, TipFont(font_)->fid);
        // The offsets match the padding ShowTip adds: 8 to the width and 4 to the height.
        XDrawString(d_, tip_, gc, 4, 2 + TipFont(font_)->ascent, name,
                    static_cast<int>(std::string(name).size()));
      }
      if (name) XFree(name);
    }
    return true;
  }
  HWND owner = 0;
  TEntry* e = EntryOf(ev.xany.window, &owner);
  if (!e) return false;
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) Draw(*e);
      break;
    case ConfigureNotify:
      if (ev.xconfigure.width != e->width || ev.xconfigure.height != e->height) {
        e->width = ev.xconfigure.width;
        e->height = ev.xconfigure.height;
        // Clearing with exposures on queues an Expose, which redraws the icon at the new size.
        XClearArea(d_, e->window, 0, 0, 0, 0, True);
      }
      break;
    case DestroyNotify:
      break;
    case EnterNotify:
      ShowTip(*e, ev.xcrossing.x_root, ev.xcrossing.y_root);
      break;
    case LeaveNotify:
      HideTip();
      break;
    case ButtonPress:
      HideTip();
      if (ev.xbutton.button == Button1) {
        // A second press soon after the first is the double click, reported
        // at once as the desktop's own windows would; its release is a plain
        // left release again.
        if (e->lastPress && ev.xbutton.time - e->lastPress <= GetDoubleClickTime()) {
          e->lastPress = 0;
          PostMessage(owner, e->icon.callback, 0, WM_LBUTTONDBLCLK);
        } else {
          e->lastPress = ev.xbutton.time ? ev.xbutton.time : 1;
        }
      }
      break;
    case ButtonRelease:
      // Only the left and right buttons post anything.
      if (ev.xbutton.button == Button1) PostMessage(owner, e->icon.callback, 0, WM_LBUTTONUP);
      else if (ev.xbutton.button == Button3) PostMessage(owner, e->icon.callback, 0, WM_RBUTTONUP);
      break;
    default:
      break;
  }
  return true;
}

// A 32x16 image in a 24x24 place gives scale = min(0.75, 1.5) = 0.75, w 24, h 12, x0 0 and y0 6.
// Each pixel takes its nearest source pixel, x / scale.
void TX11Tray::Draw(const TEntry& e) {
  XClearWindow(d_, e.window);
  const TWindowIconImage& img = e.icon.image;
  if (img.width <= 0 || img.height <= 0 || e.width <= 0 || e.height <= 0) return;
  // Scaled to fit the place the tray gave, keeping its proportions, centred.
  double scale = std::min(static_cast<double>(e.width) / img.width,
                          static_cast<double>(e.height) / img.height);
  int w = std::max(1, static_cast<int>(img.width * scale));
  int h = std::max(1, static_cast<int>(img.height * scale));
  int x0 = (e.width - w) / 2, y0 = (e.height - h) / 2;
  Visual* visual = DefaultVisual(d_, screen_);
  int depth = DefaultDepth(d_, screen_);
  XImage* xi = XCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                            static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!xi) return;
  // Sized from the bytes_per_line that XCreateImage worked out for the default depth.
  std::vector<char> pixels(static_cast<size_t>(xi->bytes_per_line) * static_cast<size_t>(h));
  xi->data = pixels.data();
  // Only the opaque pixels are drawn: a one-bit mask of them clips the copy.
  Pixmap mask = XCreatePixmap(d_, e.window, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
  GC maskGc = XCreateGC(d_, mask, 0, nullptr);
  XSetForeground(d_, maskGc, 0);
  XFillRectangle(d_, mask, maskGc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSetForeground(d_, maskGc, 1);
  std::vector<XPoint> opaque;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sx = std::min(img.width - 1, static_cast<int>(x / scale));
      int sy = std::min(img.height - 1, static_cast<int>(y / scale));
      uint32_t p = img.argb[static_cast<size_t>(sy) * static_cast<size_t>(img.width) +
                            static_cast<size_t>(sx)];
      XPutPixel(xi, x, y, p & 0xFFFFFF);
      // The image gets only the colour bits. Alpha 0x80 and above counts as opaque, so a pixel of
      // 0x7FFFFFFF lets the tray show through.
      if ((p >> 24) >= 0x80) opaque.push_back(XPoint{static_cast<short>(x), static_cast<short>(y)});
    }
  if (!opaque.empty())
    XDrawPoints(d_, mask, maskGc, opaque.data(), static_cast<int>(opaque.size()), CoordModeOrigin);
  GC gc = XCreateGC(d_, e.window, 0, nullptr);
  XSetClipMask(d_, gc, mask);
  // The mask's origin is put where the image goes so that the two line up.
  XSetClipOrigin(d_, gc, x0, y0);
  XPutImage(d_, e.window, gc, xi, 0, 0, x0, y0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XFreeGC(d_, gc);
  XFreeGC(d_, maskGc);
  XFreePixmap(d_, mask);
  // Otherwise XDestroyImage would free the buffer as well.
  xi->data = nullptr;  // the pixels are the vector's
  XDestroyImage(xi);
}

// An empty tip shows nothing. If the font cannot be loaded, the box is 8x4 with no text.
void TX11Tray::ShowTip(const TEntry& e, int rootX, int rootY) {
  if (e.icon.tip.empty()) return;
  if (!font_) font_ = XLoadQueryFont(d_, "fixed");
  if (!tip_) {
    XSetWindowAttributes a;
    // A tip is the program's own business, as its other tips are.
    a.override_redirect = True;
    a.save_under = True;
    a.background_pixel = 0xFFFFE1;
    a.border_pixel = BlackPixel(d_, screen_);
    a.event_mask = ExposureMask;
    tip_ = XCreateWindow(d_, root_, 0, 0, 1, 1, 1, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWBorderPixel |
                             CWEventMask,
                         &a);
  }
  std::string text = Latin1(e.icon.tip);
  // The Latin-1 name is what the Expose handler draws; the UTF-8 _NET_WM_NAME is for other
  // readers.
  XStoreName(d_, tip_, text.c_str());
  std::string utf8 = AnsiToUtf8(e.icon.tip);
  XChangeProperty(d_, tip_, netWmName_, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()),
                  static_cast<int>(utf8.size()));
  int tw = font_ ? XTextWidth(TipFont(font_), text.data(), static_cast<int>(text.size())) : 0;
  int th = font_ ? TipFont(font_)->ascent + TipFont(font_)->descent : 0;
  int w = tw + 8, h = th + 4;
  int sw = DisplayWidth(d_, screen_), sh = DisplayHeight(d_, screen_);
  // Below the pointer, or above it where a bottom panel holds the tray.
  int x = std::max(0, std::min(rootX, sw - w - 2));
  int y = rootY + 20 + h + 2 <= sh ? rootY + 20 : std::max(0, rootY - 20 - h);
  XMoveResizeWindow(d_, tip_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XMapRaised(d_, tip_);
  // Queues the Expose on which Handle draws the text.
  XClearArea(d_, tip_, 0, 0, 0, 0, True);
  tipShown_ = true;
  XFlush(d_);
}

void TX11Tray::HideTip() {
  // The window and font are kept for the next tip. Callers do the flushing.
  if (!tip_ || !tipShown_) return;
  XUnmapWindow(d_, tip_);
  tipShown_ = false;
}
