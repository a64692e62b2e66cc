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
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/ws/input.h"
#include "platform/ws/paint.h"
#include "platform/ws/winmsg.h"

namespace {

// Errors about windows that went away meanwhile are expected; nothing else
// of the server's complaints should end the program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

Word VkFromKeysym(KeySym ks) {
  if (ks >= XK_a && ks <= XK_z) return static_cast<Word>('A' + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z) return static_cast<Word>('A' + (ks - XK_A));
  if (ks >= XK_0 && ks <= XK_9) return static_cast<Word>('0' + (ks - XK_0));
  if (ks >= XK_F1 && ks <= XK_F24) return static_cast<Word>(VK_F1 + (ks - XK_F1));
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<Word>(VK_NUMPAD0 + (ks - XK_KP_0));
  switch (ks) {
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Shift_L: return VK_LSHIFT;
    case XK_Shift_R: return VK_RSHIFT;
    case XK_Control_L: return VK_LCONTROL;
    case XK_Control_R: return VK_RCONTROL;
    case XK_Alt_L: case XK_Meta_L: return VK_LMENU;
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return VK_RMENU;
    case XK_Caps_Lock: return VK_CAPITAL;
    case XK_Num_Lock: return VK_NUMLOCK;
    case XK_Scroll_Lock: return VK_SCROLL;
    case XK_Pause: return VK_PAUSE;
    case XK_Print: return VK_SNAPSHOT;
    case XK_Prior: case XK_KP_Prior: return VK_PRIOR;
    case XK_Next: case XK_KP_Next: return VK_NEXT;
    case XK_End: case XK_KP_End: return VK_END;
    case XK_Home: case XK_KP_Home: return VK_HOME;
    case XK_Left: case XK_KP_Left: return VK_LEFT;
    case XK_Up: case XK_KP_Up: return VK_UP;
    case XK_Right: case XK_KP_Right: return VK_RIGHT;
    case XK_Down: case XK_KP_Down: return VK_DOWN;
    case XK_Insert: case XK_KP_Insert: return VK_INSERT;
    case XK_Delete: case XK_KP_Delete: return VK_DELETE;
    case XK_Menu: return VK_APPS;
    case XK_Super_L: return VK_LWIN;
    case XK_Super_R: return VK_RWIN;
    case XK_KP_Multiply: return VK_MULTIPLY;
    case XK_KP_Add: return VK_ADD;
    case XK_KP_Subtract: return VK_SUBTRACT;
    case XK_KP_Decimal: return VK_DECIMAL;
    case XK_KP_Divide: return VK_DIVIDE;
    case XK_semicolon: case XK_colon: return VK_OEM_1;
    case XK_equal: case XK_plus: return VK_OEM_PLUS;
    case XK_comma: case XK_less: return VK_OEM_COMMA;
    case XK_minus: case XK_underscore: return VK_OEM_MINUS;
    case XK_period: case XK_greater: return VK_OEM_PERIOD;
    case XK_slash: case XK_question: return VK_OEM_2;
    case XK_grave: case XK_asciitilde: return VK_OEM_3;
    case XK_bracketleft: case XK_braceleft: return VK_OEM_4;
    case XK_backslash: case XK_bar: return VK_OEM_5;
    case XK_bracketright: case XK_braceright: return VK_OEM_6;
    case XK_apostrophe: case XK_quotedbl: return VK_OEM_7;
    default: return 0;
  }
}

// The Windows-1252 byte a keysym types (0: none or not representable).
Byte CharFromKeysym(KeySym ks) {
  uint32_t cp = 0;
  if (ks >= 0x20 && ks <= 0xFF)
    cp = static_cast<uint32_t>(ks);
  else if ((ks & 0xFF000000u) == 0x01000000u)
    cp = static_cast<uint32_t>(ks & 0x00FFFFFFu);
  else if (ks == XK_EuroSign)
    cp = 0x20AC;
  if (cp < 0x20 || cp > 0xFFFF) return 0;
  char c = WideCharToAnsi(static_cast<char16_t>(cp));
  if (c == '?' && cp != '?') return 0;
  return static_cast<Byte>(c);
}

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
    auto atom = [&](const char* n) { return XInternAtom(d_, n, False); };
    wmProtocols_ = atom("WM_PROTOCOLS");
    wmDelete_ = atom("WM_DELETE_WINDOW");
    netWmState_ = atom("_NET_WM_STATE");
    netWmStateAbove_ = atom("_NET_WM_STATE_ABOVE");
    netWmType_ = atom("_NET_WM_WINDOW_TYPE");
    netWmTypeNormal_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    netWmTypeDialog_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    netWmTypeUtility_ = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    netWmName_ = atom("_NET_WM_NAME");
    motifHints_ = atom("_MOTIF_WM_HINTS");
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    transferProp_ = atom("QUORVEL_SELECTION");
    helper_ = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  }

  ~TX11Backend() override {
    for (auto& [shape, c] : cursors_) XFreeCursor(d_, c);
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
                   ButtonReleaseMask | PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    Window win = XCreateWindow(d_, root_, info.screenRect.left, info.screenRect.top,
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixmap | CWEventMask, &a);
    windows_[hwnd] = win;
    hwnds_[win] = hwnd;
    XSetWMProtocols(d_, win, &wmDelete_, 1);
    ApplyInfo(hwnd, win, info);
    XFlush(d_);
  }

  void DestroyTopLevel(HWND hwnd) override {
    if (!Mine()) return;
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    XDestroyWindow(d_, it->second);
    hwnds_.erase(it->second);
    windows_.erase(it);
    XFlush(d_);
  }

  void ShowTopLevel(HWND hwnd, bool visible, bool minimized) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    if (!visible)
      XUnmapWindow(d_, w);
    else if (minimized)
      XIconifyWindow(d_, w, screen_);
    else
      XMapRaised(d_, w);
    XFlush(d_);
  }

  void MoveTopLevel(HWND hwnd, const RECT& r) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    lastConfigured_[hwnd] = r;
    XMoveResizeWindow(d_, w, r.left, r.top, static_cast<unsigned>(std::max(1, r.Width())),
                      static_cast<unsigned>(std::max(1, r.Height())));
    XFlush(d_);
  }

  void UpdateTopLevel(HWND hwnd, const TTopLevelInfo& info) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    ApplyInfo(hwnd, w, info);
    XFlush(d_);
  }

  void ActivateTopLevel(HWND hwnd) override {
    if (!Mine()) return;
    Window w = Find(hwnd);
    if (!w) return;
    XRaiseWindow(d_, w);
    XWindowAttributes wa;
    if (XGetWindowAttributes(d_, w, &wa) && wa.map_state == IsViewable)
      XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    else
      focusWhenMapped_.insert(w);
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
    if (grab)
      XGrabPointer(d_, w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    else
      XUngrabPointer(d_, CurrentTime);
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

  SIZE ScreenSize() const override {
    return SIZE{DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)};
  }

  bool SetClipboardText(const std::string& text) override {
    if (!Mine()) return false;
    clipText_ = text;
    XSetSelectionOwner(d_, clipboard_, helper_, CurrentTime);
    XFlush(d_);
    return XGetSelectionOwner(d_, clipboard_) == helper_;
  }

  bool GetClipboardText(std::string* text) override {
    if (!Mine()) return false;
    Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == None) return false;
    if (owner == helper_) {
      if (text) *text = clipText_;
      return true;
    }
    XDeleteProperty(d_, helper_, transferProp_);
    XConvertSelection(d_, clipboard_, utf8_, transferProp_, helper_, CurrentTime);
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
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, helper_, transferProp_, 0, 1 << 24, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return false;
    std::string raw(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (text) *text = type == utf8_ ? Utf8ToAnsi(raw) : raw;
    return true;
  }

  void Beep() override {
    if (!Mine()) return;
    XBell(d_, 0);
    XFlush(d_);
  }

  // For tests.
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
  void ApplyInfo(HWND hwnd, Window win, const TTopLevelInfo& info) {
    // Title: Latin-1 fallback and the UTF-8 name window managers prefer.
    std::string utf8 = AnsiToUtf8(info.title);
    XStoreName(d_, win, info.title.c_str());
    XChangeProperty(d_, win, netWmName_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()),
                    static_cast<int>(utf8.size()));
    // Transient for the owner's window.
    Window owner = info.owner ? Find(info.owner) : 0;
    if (owner)
      XSetTransientForHint(d_, win, owner);
    else
      XDeleteProperty(d_, win, XA_WM_TRANSIENT_FOR);
    // Border kind: sizeable, dialog/single (fixed size), none, tool window.
    bool sizeable = (info.style & WS_THICKFRAME) != 0;
    bool caption = (info.style & WS_CAPTION) == WS_CAPTION || (info.style & WS_DLGFRAME);
    bool bordered = caption || (info.style & WS_BORDER) || sizeable;
    struct {
      unsigned long flags, functions, decorations;
      long inputMode;
      unsigned long status;
    } motif{2, 0, bordered ? 1ul : 0ul, 0, 0};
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
    Atom type = (info.exStyle & WS_EX_TOOLWINDOW) ? netWmTypeUtility_
                : (info.style & WS_POPUP) && owner ? netWmTypeDialog_
                                                   : netWmTypeNormal_;
    XChangeProperty(d_, win, netWmType_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    // Stay-on-top: the state property before mapping, a request afterwards.
    bool above = (info.exStyle & WS_EX_TOPMOST) != 0;
    if (above)
      XChangeProperty(d_, win, netWmState_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&netWmStateAbove_), 1);
    else
      XDeleteProperty(d_, win, netWmState_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = netWmState_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = above ? 1 : 0;
    ev.xclient.data.l[1] = static_cast<long>(netWmStateAbove_);
    ev.xclient.data.l[3] = 1;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    (void)hwnd;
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
      Handle(ev);
    }
    return any;
  }

  void Handle(XEvent& ev) {
    if (ev.type == SelectionRequest) {
      AnswerSelection(ev.xselectionrequest);
      return;
    }
    if (ev.type == SelectionClear) return;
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
          XSetInputFocus(d_, ev.xmap.window, RevertToParent, CurrentTime);
        }
        if (IsIconic(hwnd)) InputMinimized(hwnd, false);
        break;
      }
      case UnmapNotify:
        // Unmapped while the window system still shows it: iconified.
        if (IsWindowVisible(hwnd) && !IsIconic(hwnd)) InputMinimized(hwnd, true);
        break;
      case FocusIn:
        if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed)
          InputFocusChanged(hwnd, true);
        break;
      case FocusOut:
        if (ev.xfocus.mode == NotifyNormal) {
          InputFocusChanged(hwnd, false);
          pressed_.clear();
        }
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[32];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        // The key itself, whatever the modifiers made of it.
        KeySym base = XLookupKeysym(&ev.xkey, 0);
        Word vk = VkFromKeysym(base);
        if (!vk) vk = VkFromKeysym(ks);
        if (!vk) break;
        bool down = ev.type == KeyPress;
        bool repeat = false;
        if (down) {
          repeat = !pressed_.insert(ev.xkey.keycode).second;
        } else {
          pressed_.erase(ev.xkey.keycode);
        }
        InputKey(vk, down, down ? CharFromKeysym(ks) : 0, repeat);
        break;
      }
      case ButtonPress:
      case ButtonRelease: {
        POINT p{ev.xbutton.x, ev.xbutton.y};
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
        InputMouseMove(hwnd, POINT{ev.xmotion.x, ev.xmotion.y});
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

  void AnswerSelection(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom prop = req.property == None ? req.target : req.property;
    if (req.selection == clipboard_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING};
        XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
        reply.property = prop;
      } else if (req.target == utf8_ || req.target == XA_STRING) {
        std::string data = req.target == utf8_ ? AnsiToUtf8(clipText_) : clipText_;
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
  std::thread::id owner_;
  int screen_ = 0;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Window helper_ = 0;
  int wakePipe_[2] = {-1, -1};
  std::map<HWND, Window> windows_;
  std::map<Window, HWND> hwnds_;
  std::map<HWND, RECT> lastConfigured_;
  std::set<Window> focusWhenMapped_;
  std::set<unsigned int> pressed_;
  std::map<TCursorShape, Cursor> cursors_;
  std::string clipText_;
  Atom wmProtocols_, wmDelete_, netWmState_, netWmStateAbove_, netWmType_, netWmTypeNormal_,
      netWmTypeDialog_, netWmTypeUtility_, netWmName_, motifHints_, clipboard_, utf8_, targets_,
      transferProp_;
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

COLORREF X11ReadPixel(TDisplayBackend* backend, HWND hwnd, POINT clientPt) {
  TX11Backend* x = AsX11(backend);
  return x ? x->Pixel(hwnd, clientPt) : 0xFFFFFFFFu;
}
