// The tray icons of the X11 display: the desktop's system tray protocol.
// The tray is the owner of the selection _NET_SYSTEM_TRAY_S<screen>; each
// icon is a small window of ours that the tray embeds (XEmbed) on request
// (SYSTEM_TRAY_REQUEST_DOCK). The icon window draws the picture, shows the
// tip while the pointer is on it and posts its clicks to the owner. When a
// tray goes, the icons wait; a new tray announces itself (MANAGER on the
// root window) and they dock with it.
//
// Used by the X11 backend only, on its thread.
#pragma once

#include <map>
#include <string>

#include "platform/ws/tray.h"

typedef struct _XDisplay Display;
union _XEvent;

class TX11Tray {
 public:
  TX11Tray(Display* d, int screen);
  ~TX11Tray();
  TX11Tray(const TX11Tray&) = delete;
  TX11Tray& operator=(const TX11Tray&) = delete;

  bool Available() const;
  bool Add(HWND owner, const TTrayIcon& icon);
  bool Modify(HWND owner, const TTrayIcon& icon);
  bool Delete(HWND owner);
  // Takes the events that concern the tray or an icon; false for others.
  bool Handle(_XEvent& ev);

  // For tests: the icon window of the owner's icon (0 while not docked) and
  // the tip window while it shows (0 otherwise).
  unsigned long IconWindow(HWND owner) const;
  unsigned long TipWindow() const { return tipShown_ ? tip_ : 0; }

 private:
  struct TEntry {
    TTrayIcon icon;
    unsigned long window = 0;   // 0 while no tray holds it
    int width = 0, height = 0;  // as the tray made it
    unsigned long lastPress = 0;  // server time of the last left press
    bool pressAfterDouble = false;  // that press finished a double click
  };

  unsigned long TrayOwner() const;
  // Makes the icon window and asks the tray to embed it; false without one.
  bool Dock(TEntry& e);
  void Undock(TEntry& e);
  void Draw(const TEntry& e);
  void ShowTip(const TEntry& e, int rootX, int rootY);
  void HideTip();
  TEntry* EntryOf(unsigned long window, HWND* owner);

  Display* d_;
  int screen_;
  unsigned long root_;
  unsigned long selection_, opcode_, manager_, xembedInfo_, netWmName_, utf8_;
  unsigned long watched_ = 0;  // the tray window whose end we listen for
  std::map<HWND, TEntry> entries_;
  unsigned long tip_ = 0;      // the tip window, made on first use
  bool tipShown_ = false;
  void* font_ = nullptr;       // XFontStruct of the tip, or none
};
