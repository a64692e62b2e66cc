#include "platform/x11/x11backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/ws/broadcast.h"
#include "platform/ws/input.h"
#include "platform/ws/paint.h"
#include "platform/ws/winmsg.h"
#include "platform/x11/x11keys.h"
#include "platform/x11/x11tray.h"

namespace {

// Errors about windows that went away meanwhile are expected; nothing else
// of the server's complaints should end the program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

unsigned int CursorFontShape(TCursorShape s) {
  switch (s) {
    case TCursorShape::IBeam: return XC_xterm;
    case TCursorShape::Wait: return XC_watch;
    case TCursorShape::AppStarting: return XC_watch;
    case TCursorShape::Cross: return XC_crosshair;
    case TCursorShape::UpArrow: return XC_sb_up_arrow;
    case TCursorShape::SizeNWSE: return XC_bottom_right_corner;
    case TCursorShape::SizeNESW: return XC_bottom_left_corner;
    case TCursorShape::SizeWE: return XC_sb_h_double_arrow;
    case TCursorShape::SizeNS: return XC_sb_v_double_arrow;
    case TCursorShape::SizeAll: return XC_fleur;
    case TCursorShape::No: case TCursorShape::NoDrop: return XC_X_cursor;
    case TCursorShape::Hand: return XC_hand2;
    case TCursorShape::Help: return XC_question_arrow;
    case TCursorShape::Drag: case TCursorShape::MultiDrag: return XC_dotbox;
    case TCursorShape::DragCopy: return XC_plus;
    default: return XC_left_ptr;
  }
}

class TX11Backend : public TDisplayBackend {
 public:
  explicit TX11Backend(Display* d) : d_(d), owner_(std::this_thread::get_id()) {
    XSetErrorHandler(IgnoreXError);
    screen_ = DefaultScreen(d_);
    root_ = RootWindow(d_, screen_);
    visual_ = DefaultVisual(d_, screen_);
    depth_ = DefaultDepth(d_, screen_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d_, True, &supported);
    // A client of the keyboard extension gets no core MappingNotify: a key
    // given other symbols is told through the extension's map event.
    int opcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d_, &opcode, &xkbEvent_, &xkbError, &major, &minor))
      XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    else
      xkbEvent_ = -1;
    auto atom = [&](const char* n) { return XInternAtom(d_, n, False); };
    wmProtocols_ = atom("WM_PROTOCOLS");
    wmDelete_ = atom("WM_DELETE_WINDOW");
    netWmState_ = atom("_NET_WM_STATE");
    netWmStateAbove_ = atom("_NET_WM_STATE_ABOVE");
    netWmStateModal_ = atom("_NET_WM_STATE_MODAL");
    netWmStateSkipTaskbar_ = atom("_NET_WM_STATE_SKIP_TASKBAR");
    netWmStateSkipPager_ = atom("_NET_WM_STATE_SKIP_PAGER");
    wmState_ = atom("WM_STATE");
    netWmType_ = atom("_NET_WM_WINDOW_TYPE");
    netWmTypeNormal_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    netWmTypeDialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    netWmTypeUtility_ = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    netWmName_ = atom("_NET_WM_NAME");
    netWmIcon_ = atom("_NET_WM_ICON");
    motifHints_ = atom("_MOTIF_WM_HINTS");
    clipboard_ = atom("CLIPBOARD");
    primary_ = XA_PRIMARY;
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    transferProp_ = atom("QUORVEL_SELECTION");
    netActiveWindow_ = atom("_NET_ACTIVE_WINDOW");
    netSupported_ = atom("_NET_SUPPORTED");
    netSupportingWmCheck_ = atom("_NET_SUPPORTING_WM_CHECK");
    timeProp_ = atom("QUORVEL_TIME");
    helper_ = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    // Notices of its property changes carry the server's time (ServerTime).
    XSelectInput(d_, helper_, PropertyChangeMask);
    // The display's resources (fonts, dots per inch, themes, written by the
    // desktop's settings tools) live on the root window; a change of them is
    // the program's signal that the desktop's settings changed.
    // A change of the screen's size (a monitor plugged in, a resolution
    // chosen) is a reconfiguration of the root window, and trays announce
    // themselves to the root window's structure listeners.
    XSelectInput(d_, root_, PropertyChangeMask | StructureNotifyMask);
    screenSize_ = SIZE{DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)};
    tray_ = std::make_unique<TX11Tray>(d_, screen_);
    if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    OpenInputMethod();
  }

  ~TX11Backend() override {
    tray_.reset();
    for (auto& [shape, c] : cursors_) XFreeCursor(d_, c);
    for (auto& [w, ic] : ics_) XDestroyIC(ic);
    if (im_) XCloseIM(im_);
    for (auto& [h, w] : windows_) XDestroyWindow(d_, w);
    XDestroyWindow(d_, helper_);
    XCloseDisplay(d_);
    if (wakePipe_[0] >= 0) {
      close(wakePipe_[0]);
      close(wakePipe_[1]);
    }
  }

  std::string Name() const override { return "x11"; }

  void CreateTopLevel(HWND hwnd, const TTopLevelInfo& info) override {
    if (!Mine()) return;
    Integer w = std::max(1, info.screenRect.Width()), h = std::max(1, info.screenRect.Height());
    XSetWindowAttributes a;
    a.background_pixmap = None;
    a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                   ButtonReleaseMask | PointerMotionMask | StructureNotifyMask | FocusChangeMask |
                   PropertyChangeMask | EnterWindowMask | LeaveWindowMask;
    // Drop-downs, menus and tips are the program's own business: a window
    // manager that framed and focused them would close them at once.
    bool popup = IsPopup(info);
    a.override_redirect = popup ? True : False;
    a.save_under = popup ? True : False;
    Window win = XCreateWindow(d_, root_, info.screenRect.left, info.screenRect.top,
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixmap | CWEventMask | CWOverrideRedirect | CWSaveUnder, &a);
    windows_[hwnd] = win;
    hwnds_[win] = hwnd;
    infos_[hwnd] = info;
    if (popup) popups_.insert(win);
    XSetWMProtocols(d_, win, &wmDelete_, 1);
    ApplyInfo(win, info);
    if (im_ && !popup) {
      XIC ic = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                         win, XNFocusWindow, win, nullptr);
      if (ic) ics_[win] = ic;
    }
    XFlush(d_);
  }

  void DestroyTopLevel(HWND hwnd) override {
    if (!Mine()) return;
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    Window w = it->second;
    if (auto ic = ics_.find(w); ic != ics_.end()) {
      XDestroyIC(ic->second);
      ics_.erase(ic);
    }
    if (w == grabbed_) Ungrab();
    tray_->Delete(hwnd);
    XDestroyWindow(d_, w);
    hwnds_.erase(w);
    popups_.erase(w);
    modal_.erase(w);
    offTaskbar_.erase(w);
    focusWhenMapped_.erase(w);
    infos_.erase(hwnd);
    lastConfigured_.erase(hwnd);
    windows_.erase(it);
    XFlush(d_);
  }

  void ShowTopLevel(HWND hwnd, bool visible, bool minimized) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    if (!visible) {
      // Withdrawn, so that showing it again is a fresh start for the manager.
      XWithdrawWindow(d_, w, screen_);
    } else {
      // The modal state is known now: the owner was disabled before showing.
      // A sizeable dialog, framed as a main window is, is modal all the same:
      // without the state a taskbar gives it an entry of its own, whose
      // activity leaves the owner's entry inactive, so that a click on it
      // activates instead of minimising.
      if (auto it = infos_.find(hwnd); it != infos_.end()) {
        const TTopLevelInfo& info = it->second;
        if (info.owner && !IsWindowEnabled(info.owner))
          modal_.insert(w);
        else
          modal_.erase(w);
        SetWmState(w, info, false);
        SetTransientFor(w, info);
      }
      if (minimized)
        XIconifyWindow(d_, w, screen_);
      else
        XMapRaised(d_, w);
    }
    XFlush(d_);
  }

  void MoveTopLevel(HWND hwnd, const RECT& r) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    // Where the server says the window is (a resize or move by the user,
    // taken in from ConfigureNotify) is not asked for again: the manager
    // would take the request as the frame's place and move the window on by
    // its title bar, and the next notification would ask again, for ever.
    if (auto last = lastConfigured_.find(hwnd); last != lastConfigured_.end() && last->second == r)
      return;
    lastConfigured_[hwnd] = r;
    XMoveResizeWindow(d_, w, r.left, r.top, static_cast<unsigned>(std::max(1, r.Width())),
                      static_cast<unsigned>(std::max(1, r.Height())));
    XFlush(d_);
  }

  void UpdateTopLevel(HWND hwnd, const TTopLevelInfo& info) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    infos_[hwnd] = info;
    ApplyInfo(w, info);
    XFlush(d_);
  }

  void ActivateTopLevel(HWND hwnd) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    XRaiseWindow(d_, w);
    if (popups_.count(w)) {
      // The keyboard stays with the window the drop-down belongs to.
      XFlush(d_);
      return;
    }
    XWindowAttributes wa;
    if (XGetWindowAttributes(d_, w, &wa) && wa.map_state == IsViewable)
      GiveFocus(w);
    else
      focusWhenMapped_.insert(w);
    XFlush(d_);
  }

  void BringTopLevelForward(HWND hwnd) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w || popups_.count(w)) return;
    XWindowAttributes wa;
    const bool mapped = XGetWindowAttributes(d_, w, &wa) && wa.map_state != IsUnmapped;
    // Not shown yet: its activation already waits for it to be mapped.
    if (!mapped && WmStateOf(w) != IconicState) return;
    if (ManagerActivates()) {
      // Only the manager may stack and focus a managed window against
      // another program's; managers that prevent focus stealing ignore a
      // plain raise and focus. The request carries the time it was made,
      // so a manager can tell it from a stale one; a minimised window is
      // restored by the same request. Source 1: the program itself asks.
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = netActiveWindow_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 1;
      ev.xclient.data.l[1] = static_cast<long>(ServerTime());
      ev.xclient.data.l[2] = 0;  // none of this program's windows is asking
      XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      // Without a manager the stacking is the program's: its owners come up
      // first, so a dialog stays above the window it belongs to.
      std::vector<Window> chain;
      for (HWND h = hwnd; h;) {
        auto it = infos_.find(h);
        if (it == infos_.end()) break;
        if (Window o = Find(it->second.owner)) chain.push_back(o);
        h = it->second.owner;
      }
      for (auto o = chain.rbegin(); o != chain.rend(); ++o) XRaiseWindow(d_, *o);
      XRaiseWindow(d_, w);
      if (wa.map_state == IsViewable) GiveFocus(w);
      else focusWhenMapped_.insert(w);
    }
    XFlush(d_);
  }

  void SetTopLevelIcon(HWND hwnd, const TWindowIconImage& icon) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    if (icon.argb.empty()) {
      XDeleteProperty(d_, w, netWmIcon_);
    } else {
      // CARDINAL[] of width, height and the pixels; format 32 data is
      // passed to Xlib as longs, whatever their size.
      std::vector<unsigned long> data;
      data.reserve(icon.argb.size() + 2);
      data.push_back(static_cast<unsigned long>(icon.width));
      data.push_back(static_cast<unsigned long>(icon.height));
      for (uint32_t p : icon.argb) data.push_back(p);
      XChangeProperty(d_, w, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    }
    XFlush(d_);
  }

  void SetTopLevelTaskbarEntry(HWND hwnd, bool shown) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w || popups_.count(w)) return;
    if (shown) offTaskbar_.erase(w);
    else offTaskbar_.insert(w);
    XWindowAttributes wa;
    if (XGetWindowAttributes(d_, w, &wa) && wa.map_state != IsUnmapped)
      AskTaskbarEntry(w, shown);
    else if (auto it = infos_.find(hwnd); it != infos_.end())
      SetWmState(w, it->second, false);
    XFlush(d_);
  }

  // A shown window's states belong to the manager: it is asked.
  void AskTaskbarEntry(Window w, bool shown) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = netWmState_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = shown ? 0 : 1;  // remove : add
    ev.xclient.data.l[1] = static_cast<long>(netWmStateSkipTaskbar_);
    ev.xclient.data.l[2] = static_cast<long>(netWmStateSkipPager_);
    ev.xclient.data.l[3] = 1;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  void SetTopLevelAttention(HWND hwnd, bool demand) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    // The urgency hint: managers and taskbars flash the entry while it is set.
    XWMHints* old = XGetWMHints(d_, w);
    XWMHints hints{};
    if (old) {
      hints = *old;
      XFree(old);
    }
    if (demand) hints.flags |= XUrgencyHint;
    else hints.flags &= ~XUrgencyHint;
    XSetWMHints(d_, w, &hints);
    XFlush(d_);
  }

  void Present(HWND hwnd, const RECT& area) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    TBackingImage img = GetBackingImage(hwnd);
    if (!img.pixels) return;
    RECT r{std::max(0, area.left), std::max(0, area.top), std::min(img.width, area.right),
           std::min(img.height, area.bottom)};
    if (r.IsEmpty()) return;
    XImage* xi = XCreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                              reinterpret_cast<char*>(img.pixels), static_cast<unsigned>(img.width),
                              static_cast<unsigned>(img.height), 32, img.stride);
    if (!xi) return;
    GC gc = DefaultGC(d_, screen_);
    XPutImage(d_, w, gc, xi, r.left, r.top, r.left, r.top, static_cast<unsigned>(r.Width()),
              static_cast<unsigned>(r.Height()));
    xi->data = nullptr;  // the pixels belong to the window system
    XDestroyImage(xi);
    XFlush(d_);
  }

  void SetCursorShape(HWND hwnd, TCursorShape shape) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    if (shape == TCursorShape::Hidden) {
      XUndefineCursor(d_, w);
    } else {
      auto it = cursors_.find(shape);
      if (it == cursors_.end())
        it = cursors_.emplace(shape, XCreateFontCursor(d_, CursorFontShape(shape))).first;
      XDefineCursor(d_, w, it->second);
    }
    XFlush(d_);
  }

  void GrabPointer(HWND hwnd, bool grab) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    if (grab) {
      // While a window holds the mouse (a drop-down open, a drag) the keys
      // come here too, whatever a window manager would do with them.
      XGrabPointer(d_, w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      XGrabKeyboard(d_, w, True, GrabModeAsync, GrabModeAsync, CurrentTime);
      grabbed_ = w;
    } else {
      Ungrab();
    }
    XFlush(d_);
  }

  void WaitEvents(Int64 timeoutMs) override {
    if (!Mine()) return;
    if (Dispatch()) return;
    pollfd fds[2];
    fds[0] = pollfd{ConnectionNumber(d_), POLLIN, 0};
    fds[1] = pollfd{wakePipe_[0], POLLIN, 0};
    int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<Int64>(timeoutMs, 1 << 30));
    if (timeout != 0) poll(fds, wakePipe_[0] >= 0 ? 2 : 1, timeout);
    DrainWake();
    Dispatch();
  }

  void Wake() override {
    if (wakePipe_[1] >= 0) {
      char c = 1;
      ssize_t n = write(wakePipe_[1], &c, 1);
      (void)n;  // a full pipe already wakes the loop
    }
  }

  SIZE ScreenSize() const override { return screenSize_; }

  bool SetClipboardText(const std::string& text) override {
    return Own(clipboard_, text, &clipText_);
  }
  bool GetClipboardText(std::string* text) override {
    return Fetch(clipboard_, clipText_, text);
  }
  bool SetSelectionText(const std::string& text) override {
    return Own(primary_, text, &primaryText_);
  }
  bool GetSelectionText(std::string* text) override {
    return Fetch(primary_, primaryText_, text);
  }

  void Beep() override {
    if (!Mine()) return;
    XBell(d_, 0);
    XFlush(d_);
  }

  bool TrayAvailable() override { return Mine() && tray_->Available(); }
  bool TrayAdd(HWND owner, const TTrayIcon& icon) override {
    return Mine() && Find(owner) && tray_->Add(owner, icon);
  }
  bool TrayModify(HWND owner, const TTrayIcon& icon) override {
    return Mine() && tray_->Modify(owner, icon);
  }
  bool TrayDelete(HWND owner) override { return Mine() && tray_->Delete(owner); }

  // For tests.
  TX11Tray& Tray() { return *tray_; }
  Window Find(HWND hwnd) const {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? 0 : it->second;
  }
  bool Viewable(HWND hwnd) {
    Window w = Find(hwnd);
    XWindowAttributes wa;
    return w && XGetWindowAttributes(d_, w, &wa) && wa.map_state == IsViewable;
  }
  COLORREF Pixel(HWND hwnd, POINT p) {
    Window w = Find(hwnd);
    if (!w) return 0xFFFFFFFFu;
    XImage* xi = XGetImage(d_, w, p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (!xi) return 0xFFFFFFFFu;
    unsigned long px = XGetPixel(xi, 0, 0);
    XDestroyImage(xi);
    return RGB(static_cast<Byte>((px >> 16) & 0xFF), static_cast<Byte>((px >> 8) & 0xFF),
               static_cast<Byte>(px & 0xFF));
  }

 private:
  void ApplyInfo(Window win, const TTopLevelInfo& info) {
    // Title: Latin-1 fallback and the UTF-8 name window managers prefer.
    std::string utf8 = AnsiToUtf8(info.title);
    XStoreName(d_, win, info.title.c_str());
    XChangeProperty(d_, win, netWmName_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()),
                    static_cast<int>(utf8.size()));
    SetTransientFor(win, info);
    Window owner = info.owner ? Find(info.owner) : 0;
    // Border kind and what its buttons offer: a dialog has neither
    // minimise nor maximise unless its style asks for them.
    bool sizeable = (info.style & WS_THICKFRAME) != 0;
    bool caption = (info.style & WS_CAPTION) == WS_CAPTION || (info.style & WS_DLGFRAME);
    bool bordered = caption || (info.style & WS_BORDER) || sizeable;
    enum : unsigned long {
      kFunctions = 1, kDecorations = 2,                                       // flags
      kFnResize = 2, kFnMove = 4, kFnMinimize = 8, kFnMaximize = 16, kFnClose = 32,
      kDecBorder = 2, kDecResize = 4, kDecTitle = 8, kDecMenu = 16, kDecMinimize = 32,
      kDecMaximize = 64
    };
    unsigned long functions = kFnMove | kFnClose, decorations = 0;
    if (sizeable) functions |= kFnResize;
    if (info.style & WS_MINIMIZEBOX) functions |= kFnMinimize;
    if (info.style & WS_MAXIMIZEBOX) functions |= kFnMaximize;
    if (bordered) decorations |= kDecBorder;
    if (sizeable) decorations |= kDecResize;
    if (caption) decorations |= kDecTitle;
    if (caption && (info.style & WS_SYSMENU)) decorations |= kDecMenu;
    if (info.style & WS_MINIMIZEBOX) decorations |= kDecMinimize;
    if (info.style & WS_MAXIMIZEBOX) decorations |= kDecMaximize;
    struct {
      unsigned long flags, functions, decorations;
      long inputMode;
      unsigned long status;
    } motif{kFunctions | kDecorations, functions, decorations, 0, 0};
    XChangeProperty(d_, win, motifHints_, motifHints_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&motif), 5);
    XSizeHints* hints = XAllocSizeHints();
    if (!sizeable) {
      hints->flags = PMinSize | PMaxSize;
      hints->min_width = hints->max_width = std::max(1, info.screenRect.Width());
      hints->min_height = hints->max_height = std::max(1, info.screenRect.Height());
    }
    hints->flags |= PPosition;
    hints->x = info.screenRect.left;
    hints->y = info.screenRect.top;
    XSetWMNormalHints(d_, win, hints);
    XFree(hints);
    // A dialog frame is a dialog for the manager with or without an owner:
    // a message box before the main window shows has none yet.
    const bool dialog = (info.style & WS_POPUP) && (owner || (info.exStyle & WS_EX_DLGMODALFRAME));
    Atom type = (info.exStyle & WS_EX_TOOLWINDOW) ? netWmTypeUtility_
                : dialog                          ? netWmTypeDialog_
                                                  : netWmTypeNormal_;
    XChangeProperty(d_, win, netWmType_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    SetWmState(win, info, true);
  }

  // Transient for the owner's window only while the owner is on the screen.
  // A manager may keep a window transient for an unmapped one (a main window
  // not shown yet, or minimised) unmapped with it: the first-start password
  // dialog, asked before the main window shows, would never appear. The
  // hint is set once the owner is mapped (MapNotify).
  void SetTransientFor(Window win, const TTopLevelInfo& info) {
    Window owner = info.owner ? Find(info.owner) : 0;
    XWindowAttributes wa;
    if (owner && XGetWindowAttributes(d_, owner, &wa) && wa.map_state != IsUnmapped)
      XSetTransientForHint(d_, win, owner);
    else
      XDeleteProperty(d_, win, XA_WM_TRANSIENT_FOR);
  }

  // The manager's state atoms: stay-on-top, and modal for a dialog whose
  // owner waits for it. Before mapping the property is what counts; on a
  // window already shown the manager has to be asked.
  void SetWmState(Window win, const TTopLevelInfo& info, bool ask) {
    if (popups_.count(win)) return;
    bool above = (info.exStyle & WS_EX_TOPMOST) != 0;
    bool modal = modal_.count(win) != 0;
    std::vector<Atom> states;
    if (above) states.push_back(netWmStateAbove_);
    if (modal) states.push_back(netWmStateModal_);
    if (offTaskbar_.count(win)) {
      states.push_back(netWmStateSkipTaskbar_);
      states.push_back(netWmStateSkipPager_);
    }
    XWindowAttributes wa;
    bool mapped = XGetWindowAttributes(d_, win, &wa) && wa.map_state != IsUnmapped;
    if (!mapped) {
      if (states.empty())
        XDeleteProperty(d_, win, netWmState_);
      else
        XChangeProperty(d_, win, netWmState_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(states.data()),
                        static_cast<int>(states.size()));
      return;
    }
    if (!ask) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = netWmState_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = above ? 1 : 0;
    ev.xclient.data.l[1] = static_cast<long>(netWmStateAbove_);
    ev.xclient.data.l[3] = 1;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  // A window without a frame of its own that is a tool window: the
  // drop-downs of menus and combo boxes, and tips.
  static bool IsPopup(const TTopLevelInfo& info) {
    return (info.style & WS_POPUP) && !(info.style & (WS_DLGFRAME | WS_THICKFRAME)) &&
           (info.exStyle & WS_EX_TOOLWINDOW);
  }

  void Ungrab() {
    if (!grabbed_) return;
    XUngrabPointer(d_, CurrentTime);
    XUngrabKeyboard(d_, CurrentTime);
    grabbed_ = 0;
  }

  // Dead keys and compose sequences need the input method, which reads the
  // compose table of the C library's locale. A program still in the "C"
  // locale would get none, so the method is opened under a UTF-8 locale and
  // the program's own put back; the method keeps what it loaded.
  void OpenInputMethod() {
    const char* cur = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = cur ? cur : "C";
    bool utf8 = saved.find("UTF-8") != std::string::npos || saved.find("utf8") != std::string::npos;
    if (!utf8 || !XSupportsLocale()) {
      if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");
    }
    if (XSupportsLocale()) {
      XSetLocaleModifiers("");
      im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
      if (!im_) {
        // The method $XMODIFIERS names is not running: Xlib's own one.
        XSetLocaleModifiers("@im=none");
        im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
      }
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    if (!im_) return;
    XIMStyles* styles = nullptr;
    bool ok = false;
    if (!XGetIMValues(im_, XNQueryInputStyle, &styles, nullptr) && styles) {
      for (unsigned i = 0; i < styles->count_styles; ++i)
        if (styles->supported_styles[i] == (XIMPreeditNothing | XIMStatusNothing)) ok = true;
      XFree(styles);
    }
    if (!ok) {
      XCloseIM(im_);
      im_ = nullptr;
    }
  }

  // Whether a window manager runs that takes activation requests: the
  // window the root names as the manager's check window names itself too
  // (a manager that ended leaves the root's property behind), and the
  // manager lists _NET_ACTIVE_WINDOW among what it supports.
  bool ManagerActivates() {
    const std::vector<unsigned long> check = Property32(root_, netSupportingWmCheck_, XA_WINDOW, 1);
    if (check.size() != 1 || !check[0]) return false;
    const std::vector<unsigned long> self = Property32(check[0], netSupportingWmCheck_, XA_WINDOW, 1);
    if (self.size() != 1 || self[0] != check[0]) return false;
    const std::vector<unsigned long> atoms = Property32(root_, netSupported_, XA_ATOM, 1 << 16);
    return std::find(atoms.begin(), atoms.end(), netActiveWindow_) != atoms.end();
  }

  // The 32-bit items (at most `most`) of the property `prop` of type `type`
  // on `w`: none when it is missing or of another type or format. Xlib hands
  // 32-bit items back as longs.
  std::vector<unsigned long> Property32(Window w, Atom prop, Atom type, long most) {
    Atom got;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(d_, w, prop, 0, most, False, type, &got, &format, &count, &after, &data) == Success &&
        data && format == 32 && got == type) {
      const auto* first = reinterpret_cast<unsigned long*>(data);
      items.assign(first, first + count);
    }
    if (data) XFree(data);
    return items;
  }

  // The server's time now: the time stamp of the notice of a property change
  // that changes nothing. CurrentTime when no notice came within a second.
  Time ServerTime() {
    XChangeProperty(d_, helper_, timeProp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(d_);
    const Int64 deadline = MonotonicMs() + 1000;
    XEvent ev;
    for (;;) {
      // Other events stay queued in order; other notices of the helper's
      // properties have nobody to go to.
      while (XCheckTypedWindowEvent(d_, helper_, PropertyNotify, &ev))
        if (ev.xproperty.atom == timeProp_) return ev.xproperty.time;
      Int64 left = deadline - MonotonicMs();
      if (left <= 0) return CurrentTime;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<Int64>(left, 50)));
    }
  }

  // Asks the server to focus `w` and notes the request: focus events the
  // server made before it got there are out of date.
  void GiveFocus(Window w) {
    focusRequest_ = NextRequest(d_);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
  }

  void DrainWake() {
    char buf[64];
    while (wakePipe_[0] >= 0 && read(wakePipe_[0], buf, sizeof buf) > 0) {
    }
  }

  HWND HwndOf(Window w) const {
    auto it = hwnds_.find(w);
    return it == hwnds_.end() ? 0 : it->second;
  }

  // Feeds queued events to the window system; answers whether there were any.
  bool Dispatch() {
    bool any = false;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      any = true;
      // The key is read before the input method sees the event: the key
      // that finishes a sequence comes back with its keycode cleared.
      const bool keyPress = ev.type == KeyPress && ev.xkey.keycode != 0;
      const unsigned int keycode = keyPress ? ev.xkey.keycode : 0;
      const Word vk = keyPress ? KeyVk(ev.xkey) : 0;
      if (XFilterEvent(&ev, None)) {
        // Part of a dead key or compose sequence: the finished character
        // comes back as a key event of its own, which the last key sent.
        if (keyPress) {
          composeKeycode_ = keycode;
          composeVk_ = vk;
        }
        continue;
      }
      Handle(ev);
    }
    return any;
  }

  void Handle(XEvent& ev) {
    if (tray_->Handle(ev)) return;
    if (ev.type == SelectionRequest) {
      AnswerSelection(ev.xselectionrequest);
      return;
    }
    if (ev.type == SelectionClear) return;
    // Keys were given other symbols: another layout, or a spare key given a
    // letter for a moment (on-screen keyboards and typing tools do that, and
    // take it back right after the key). The map is read again at once, so
    // the keys that follow are read through it.
    if (ev.type == xkbEvent_) {
      auto& xkb = reinterpret_cast<XkbEvent&>(ev);
      if (xkb.any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb.map);
      return;
    }
    if (ev.type == MappingNotify) {
      if (ev.xmapping.request != MappingPointer) XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.window == root_) {
      if (ev.xproperty.atom == XA_RESOURCE_MANAGER) InputSettingsChanged();
      return;
    }
    if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
      // Xlib's own record of the screen keeps the size it had at connection.
      SIZE size{ev.xconfigure.width, ev.xconfigure.height};
      if (size.cx == screenSize_.cx && size.cy == screenSize_.cy) return;
      screenSize_ = size;
      BroadcastDisplayChange(size.cx, size.cy);
      return;
    }
    HWND hwnd = HwndOf(ev.xany.window);
    if (!hwnd) return;
    switch (ev.type) {
      case Expose: {
        RECT r{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width,
               ev.xexpose.y + ev.xexpose.height};
        InputExpose(hwnd, r);
        break;
      }
      case ConfigureNotify: {
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(d_, ev.xconfigure.window, root_, 0, 0, &x, &y, &child);
        RECT r{x, y, x + ev.xconfigure.width, y + ev.xconfigure.height};
        auto last = lastConfigured_.find(hwnd);
        if (last != lastConfigured_.end() && last->second == r) break;
        lastConfigured_[hwnd] = r;
        InputWindowMoved(hwnd, r);
        break;
      }
      case MapNotify: {
        auto f = focusWhenMapped_.find(ev.xmap.window);
        if (f != focusWhenMapped_.end()) {
          focusWhenMapped_.erase(f);
          GiveFocus(ev.xmap.window);
        }
        if (IsIconic(hwnd)) InputMinimized(hwnd, false);
        for (const auto& [owned, info] : infos_)
          if (info.owner == hwnd)
            if (Window w = Find(owned)) SetTransientFor(w, info);
        // A manager still letting go of the window's last showing may have
        // dropped the states written before it was mapped again.
        if (offTaskbar_.count(ev.xmap.window)) AskTaskbarEntry(ev.xmap.window, false);
        break;
      }
      case PropertyNotify:
        // Only the manager's iconic state counts as minimised: a window
        // manager starting or restarting unmaps windows to frame them, and
        // taking that for a minimise would hide the main window for good.
        if (ev.xproperty.atom == wmState_ && ev.xproperty.state == PropertyNewValue) {
          long state = WmStateOf(ev.xproperty.window);
          if (state == IconicState && IsWindowVisible(hwnd) && !IsIconic(hwnd))
            InputMinimized(hwnd, true);
          else if (state == NormalState && IsIconic(hwnd))
            InputMinimized(hwnd, false);
        }
        break;
      case FocusIn:
        if (auto ic = ics_.find(ev.xfocus.window); ic != ics_.end()) XSetICFocus(ic->second);
        LetGoKeysReleasedElsewhere();
        // A focus the server gave before it came to this program's latest
        // focus request is already on its way elsewhere: taken for news and
        // answered with a request of its own, each such echo would make the
        // next one, and two windows would pass the focus back and forth for
        // ever (a dialog activated just before a window it opens).
        if (static_cast<long>(ev.xfocus.serial - focusRequest_) < 0) break;
        if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed)
          InputFocusChanged(hwnd, true);
        break;
      case FocusOut:
        // A window manager's key (Alt+Tab) took the keyboard: the Alt held
        // for it was no Alt alone.
        if (ev.xfocus.mode == NotifyGrab) InputTakenByDisplay();
        if (ev.xfocus.mode == NotifyNormal) {
          if (auto ic = ics_.find(ev.xfocus.window); ic != ics_.end()) XUnsetICFocus(ic->second);
          ReleaseHeldKeys();
          InputFocusChanged(hwnd, false);
        }
        break;
      case KeyPress:
      case KeyRelease:
        HandleKey(hwnd, ev.xkey);
        break;
      case ButtonPress:
      case ButtonRelease: {
        POINT p = ToClient(hwnd, ev.xbutton.x, ev.xbutton.y);
        bool down = ev.type == ButtonPress;
        switch (ev.xbutton.button) {
          case Button1: InputMouseButton(hwnd, p, 0, down); break;
          case Button2: InputMouseButton(hwnd, p, 2, down); break;
          case Button3: InputMouseButton(hwnd, p, 1, down); break;
          case Button4: if (down) InputMouseWheel(hwnd, p, WHEEL_DELTA); break;
          case Button5: if (down) InputMouseWheel(hwnd, p, -WHEEL_DELTA); break;
          default: break;
        }
        break;
      }
      case MotionNotify:
        InputMouseMove(hwnd, ToClient(hwnd, ev.xmotion.x, ev.xmotion.y));
        break;
      case EnterNotify:
      case LeaveNotify:
        // A window manager took the pointer for a click of its own (Alt and
        // a drag moves the window): the click never comes here, but the
        // Alt held for it was not let go alone.
        if (ev.xcrossing.mode == NotifyGrab) InputTakenByDisplay();
        break;
      case ClientMessage:
        if (ev.xclient.message_type == wmProtocols_ &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_)
          InputCloseRequest(hwnd);
        break;
      default:
        break;
    }
  }

  bool Own(Atom selection, const std::string& text, std::string* kept) {
    if (!Mine()) return false;
    *kept = text;
    XSetSelectionOwner(d_, selection, helper_, CurrentTime);
    XFlush(d_);
    return XGetSelectionOwner(d_, selection) == helper_;
  }

  // The text of a selection: UTF-8 where the owner offers it, else STRING,
  // which is Latin-1 (its 0x80-0x9F are control codes, not the letters
  // Windows-1252 keeps there).
  bool Fetch(Atom selection, const std::string& own, std::string* text) {
    if (!Mine()) return false;
    Window owner = XGetSelectionOwner(d_, selection);
    if (owner == None) return false;
    if (owner == helper_) {
      if (text) *text = own;
      return true;
    }
    std::string raw;
    Atom type = None;
    if (!Convert(selection, utf8_, &raw, &type) && !Convert(selection, XA_STRING, &raw, &type))
      return false;
    if (text) *text = type == utf8_ ? Utf8ToAnsi(raw) : InCommonWithLatin1(raw);
    return true;
  }

  bool Convert(Atom selection, Atom target, std::string* raw, Atom* type) {
    XDeleteProperty(d_, helper_, transferProp_);
    XConvertSelection(d_, selection, target, transferProp_, helper_, CurrentTime);
    XFlush(d_);
    // The owner answers through the server; other events stay queued.
    Int64 deadline = MonotonicMs() + 1000;
    XEvent ev;
    for (;;) {
      if (XCheckTypedWindowEvent(d_, helper_, SelectionNotify, &ev)) break;
      Int64 left = deadline - MonotonicMs();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<Int64>(left, 50)));
    }
    if (ev.xselection.property == None) return false;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, helper_, transferProp_, 0, 1 << 24, True, AnyPropertyType, type,
                           &format, &count, &after, &data) != Success)
      return false;
    raw->assign(reinterpret_cast<char*>(data), data ? count : 0);
    if (data) XFree(data);
    return true;
  }

  // Latin-1 and Windows-1252 agree on every byte but 0x80-0x9F (control
  // codes in one, letters and signs in the other): those become '?' either way.
  static std::string InCommonWithLatin1(const std::string& text) {
    std::string out = text;
    for (char& c : out)
      if (static_cast<Byte>(c) >= 0x80 && static_cast<Byte>(c) < 0xA0) c = '?';
    return out;
  }

  // The X window shows the whole window rectangle; the window system takes
  // mouse positions in client coordinates (above 0 on a menu strip).
  POINT ToClient(HWND hwnd, int x, int y) const {
    auto it = infos_.find(hwnd);
    POINT o = it == infos_.end() ? POINT{} : it->second.clientOffset;
    return POINT{x - o.x, y - o.y};
  }

  long WmStateOf(Window w) {
    const std::vector<unsigned long> state = Property32(w, wmState_, wmState_, 2);
    return state.empty() ? WithdrawnState : static_cast<long>(state[0]);
  }

  // The key's number: its own keysym without modifiers, else where it sits.
  static Word KeyVk(XKeyEvent& k) {
    KeySym base = XLookupKeysym(&k, 0);
    Word vk = VkFromKeysym(base);
    if (!vk) vk = VkFromKeycode(k.keycode);
    return vk;
  }

  // The keyboard went to another window (a dialog's Alt+B bringing up a
  // progress window, or another program): the releases of the keys held
  // now will not come here. A modifier the window system took for held
  // would change what every later key means (Backspace read as
  // Alt+Backspace), so those are let go now, after the keys before them;
  // other keys are only forgotten, since a release would act (Space let go
  // on a button clicks it).
  void ReleaseHeldKeys() {
    // Alt let go here was held while the keyboard moved: no menu.
    InputTakenByDisplay();
    for (const auto& [keycode, vk] : pressed_) {
      switch (vk) {
        case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
        case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
        case VK_MENU: case VK_LMENU: case VK_RMENU:
          InputKey(vk, false);
          break;
        default:
          break;
      }
    }
    pressed_.clear();
    if (altGrDown_) {
      InputKey(VK_RMENU, false);
      InputKey(VK_LCONTROL, false);
      altGrDown_ = false;
    }
  }

  // The keyboard comes back (a window manager's Alt+Tab let it go): keys
  // let go while another program held it sent their releases there. Each is
  // let go in the key state, as a modifier taken for held would change what
  // every later key means, but reaches no window: a release acts (Space let
  // go on a button clicks it), and the person let go of it elsewhere.
  void LetGoKeysReleasedElsewhere() {
    if (pressed_.empty()) return;
    char down[32];
    XQueryKeymap(d_, down);
    for (auto it = pressed_.begin(); it != pressed_.end();) {
      const unsigned int keycode = it->first;
      if (keycode < 256 && (down[keycode / 8] & (1 << (keycode % 8)))) {
        ++it;
        continue;
      }
      InputKeyLetGoElsewhere(it->second);
      it = pressed_.erase(it);
    }
  }

  void HandleKey(HWND, XKeyEvent& k) {
    bool down = k.type == KeyPress;
    // A character the input method composed arrives without a key of its own.
    bool composed = down && k.keycode == 0;
    unsigned int keycode = composed ? composeKeycode_ : k.keycode;
    if (!composed && IsAltGrKeysym(XLookupKeysym(&k, 0))) {
      // AltGr is Ctrl+Alt to the windows: its combinations are characters,
      // not menu keys.
      if (down == altGrDown_) return;
      altGrDown_ = down;
      if (down) {
        InputKey(VK_LCONTROL, true);
        InputKey(VK_RMENU, true);
      } else {
        InputKey(VK_RMENU, false);
        InputKey(VK_LCONTROL, false);
      }
      return;
    }
    Word vk = composed ? composeVk_ : KeyVk(k);
    if (!down) {
      // A key whose press went to the input method (a dead key) has no
      // press on the window system's side either.
      auto press = pressed_.find(keycode);
      if (press == pressed_.end()) return;
      vk = press->second;
      pressed_.erase(press);
      InputKey(vk, false);
      return;
    }
    TTypedChar typed;
    if (auto ic = ics_.find(k.window); ic != ics_.end()) {
      char buf[64];
      KeySym ks = NoSymbol;
      Status status = 0;
      int n = Xutf8LookupString(ic->second, &k, buf, sizeof buf, &ks, &status);
      if ((status == XLookupChars || status == XLookupBoth) && n > 0)
        typed = TypedCharFromUtf8(std::string_view(buf, static_cast<size_t>(n)));
    } else {
      char buf[32];
      KeySym ks = NoSymbol;
      XLookupString(&k, buf, sizeof buf, &ks, nullptr);
      typed = TypedCharFromKeysym(ks);
    }
    // A key without a number of its own (a spare key given a letter for the
    // moment, a key outside the main block) still types its letter: a key
    // numbered 0 counts as handled and would make no character.
    if (!vk && typed.kind == TTypedChar::kChar) vk = VK_PACKET;
    auto [press, first] = pressed_.emplace(keycode, vk);
    const bool repeat = !first;
    press->second = vk;
    if (k.state & ControlMask) {
      // Ctrl+key makes its control character from the key's number.
      InputKey(vk, true, typed.kind == TTypedChar::kChar ? typed.ch : 0, repeat);
      return;
    }
    if (typed.kind == TTypedChar::kRefused) {
      // A character the program's texts cannot hold.
      XBell(d_, 0);
    }
    InputKeyChar(vk, true, typed.kind == TTypedChar::kChar ? typed.ch : 0, repeat);
  }

  void AnswerSelection(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom prop = req.property == None ? req.target : req.property;
    if (req.selection == clipboard_ || req.selection == primary_) {
      const std::string& text = req.selection == clipboard_ ? clipText_ : primaryText_;
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING};
        XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
        reply.property = prop;
      } else if (req.target == utf8_ || req.target == XA_STRING) {
        // Other programs here break lines with LF alone; ours keep CR LF
        // inside (and take a lone LF back as a break).
        std::string lf;
        lf.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i)
          if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
        std::string data = req.target == utf8_ ? AnsiToUtf8(lf) : InCommonWithLatin1(lf);
        XChangeProperty(d_, req.requestor, prop, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        reply.property = prop;
      }
    }
    XEvent ev;
    ev.xselection = reply;
    XSendEvent(d_, req.requestor, False, 0, &ev);
    XFlush(d_);
  }

  // Xlib is only ever called from the thread that made the backend; calls
  // from elsewhere (windows of worker threads) are ignored.
  bool Mine() const { return std::this_thread::get_id() == owner_; }

  Display* d_;
  std::unique_ptr<TX11Tray> tray_;  // never null once constructed
  std::thread::id owner_;
  int screen_ = 0;
  Window root_ = 0;
  SIZE screenSize_{};  // the root window's size as last configured
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Window helper_ = 0;
  int wakePipe_[2] = {-1, -1};
  std::map<HWND, Window> windows_;
  std::map<Window, HWND> hwnds_;
  std::map<HWND, RECT> lastConfigured_;
  std::set<Window> focusWhenMapped_;
  unsigned long focusRequest_ = 0;   // serial of the latest XSetInputFocus
  // Keys whose press the window system got, with the number it went with.
  std::map<unsigned int, Word> pressed_;
  unsigned int composeKeycode_ = 0;  // the last key the input method took
  Word composeVk_ = 0;
  bool altGrDown_ = false;
  int xkbEvent_ = -1;                // the keyboard extension's event type; -1 without it
  XIM im_ = nullptr;
  std::map<Window, XIC> ics_;        // one input context per managed window
  std::map<HWND, TTopLevelInfo> infos_;
  std::set<Window> popups_;          // override-redirect windows
  std::set<Window> modal_;           // shown as modal dialogs
  std::set<Window> offTaskbar_;      // kept out of the taskbar and pager
  Window grabbed_ = 0;               // holds the pointer and keyboard grabs
  std::map<TCursorShape, Cursor> cursors_;
  std::string clipText_;
  std::string primaryText_;
  Atom wmProtocols_, wmDelete_, netWmState_, netWmStateAbove_, netWmStateModal_, netWmStateSkipTaskbar_, netWmStateSkipPager_, wmState_, primary_, netWmType_, netWmTypeNormal_,
      netWmTypeDialog_, netWmTypeUtility_, netWmName_, motifHints_, clipboard_, utf8_, targets_,
      transferProp_, netWmIcon_, netActiveWindow_, netSupported_, netSupportingWmCheck_, timeProp_;
};

TX11Backend* AsX11(TDisplayBackend* b) { return dynamic_cast<TX11Backend*>(b); }

}  // namespace

std::unique_ptr<TDisplayBackend> CreateX11Backend(const std::string& displayName) {
  Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!d) return nullptr;
  if (DefaultDepth(d, DefaultScreen(d)) < 24) {
    // Backing images are 32-bit; shallower screens are not supported.
    XCloseDisplay(d);
    return nullptr;
  }
  return std::make_unique<TX11Backend>(d);
}

unsigned long X11WindowId(TDisplayBackend* backend, HWND hwnd) {
  TX11Backend* x = AsX11(backend);
  return x ? x->Find(hwnd) : 0;
}

bool X11IsViewable(TDisplayBackend* backend, HWND hwnd) {
  TX11Backend* x = AsX11(backend);
  return x && x->Viewable(hwnd);
}

unsigned long X11TrayIconWindow(TDisplayBackend* backend, HWND owner) {
  TX11Backend* x = AsX11(backend);
  return x ? x->Tray().IconWindow(owner) : 0;
}

unsigned long X11TrayTipWindow(TDisplayBackend* backend) {
  TX11Backend* x = AsX11(backend);
  return x ? x->Tray().TipWindow() : 0;
}

COLORREF X11ReadPixel(TDisplayBackend* backend, HWND hwnd, POINT clientPt) {
  TX11Backend* x = AsX11(backend);
  return x ? x->Pixel(hwnd, clientPt) : 0xFFFFFFFFu;
}
