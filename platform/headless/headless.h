// The display-less backend: windows live only in memory, input is injected by
// tests, pixels are read from the backing images. Deterministic: nothing
// happens that the test did not cause (timers follow the installed clock).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ws/backend.h"

class THeadlessBackend : public TDisplayBackend {
 public:
  // What the window system last told about each top-level window.
  struct TTopState {
    TTopLevelInfo info;
    bool visible = false;
    bool minimized = false;
    TCursorShape cursor = TCursorShape::Arrow;
    Integer presents = 0;
    RECT lastPresent;
    TWindowIconImage icon;
    // Times the window system asked for it to be raised and given the keys.
    Integer activations = 0;
    // Times it was asked to come in front of other programs' windows.
    Integer broughtForward = 0;
    bool taskbarEntry = true;
    bool demandsAttention = false;
  };

  std::string Name() const override { return "headless"; }
  void CreateTopLevel(HWND hwnd, const TTopLevelInfo& info) override;
  void DestroyTopLevel(HWND hwnd) override;
  void ShowTopLevel(HWND hwnd, bool visible, bool minimized) override;
  void MoveTopLevel(HWND hwnd, const RECT& screenRect) override;
  void UpdateTopLevel(HWND hwnd, const TTopLevelInfo& info) override;
  void ActivateTopLevel(HWND hwnd) override;
  void BringTopLevelForward(HWND hwnd) override;
  void SetTopLevelIcon(HWND hwnd, const TWindowIconImage& icon) override;
  void SetTopLevelTaskbarEntry(HWND hwnd, bool shown) override;
  void SetTopLevelAttention(HWND hwnd, bool demand) override;
  void Present(HWND hwnd, const RECT& area) override;
  void SetCursorShape(HWND hwnd, TCursorShape shape) override;
  void GrabPointer(HWND hwnd, bool grab) override;
  void WaitEvents(Int64 timeoutMs) override;
  void Wake() override;
  SIZE ScreenSize() const override { return SIZE{1024, 768}; }
  bool SetClipboardText(const std::string& text) override;
  bool GetClipboardText(std::string* text) override;
  bool SetSelectionText(const std::string& text) override;
  bool GetSelectionText(std::string* text) override;
  void Beep() override;
  // A pretend tray, absent until SetTrayPresent(true).
  bool TrayAvailable() override;
  bool TrayAdd(HWND owner, const TTrayIcon& icon) override;
  bool TrayModify(HWND owner, const TTrayIcon& icon) override;
  bool TrayDelete(HWND owner) override;

  // For tests.
  // Gives the desktop a tray or takes it away (its icons go with it).
  void SetTrayPresent(bool present);
  // The icon the owner has in the tray; false when it has none.
  bool TrayIconOf(HWND owner, TTrayIcon* icon) const;
  // A click on the owner's tray icon as the tray reports it (WM_LBUTTONUP,
  // WM_LBUTTONDBLCLK, WM_RBUTTONUP): posted to the owner; false without an
  // icon.
  bool TrayClick(HWND owner, UINT kind);
  bool HasTopLevel(HWND hwnd) const;
  TTopState TopLevel(HWND hwnd) const;
  HWND LastActivated() const;
  Integer Beeps() const;

 private:
  mutable std::mutex m_;
  TWakeSignal wake_;
  std::map<HWND, TTopState> tops_;
  HWND lastActivated_ = 0;
  std::string clipboard_;
  bool hasClipboard_ = false;
  std::string selection_;
  bool hasSelection_ = false;
  Integer beeps_ = 0;
  bool trayPresent_ = false;
  std::map<HWND, TTrayIcon> trayIcons_;  // empty while !trayPresent_
};

// Installs a new headless backend (see InstallDisplayBackend) and answers it;
// nullptr when windows still exist.
THeadlessBackend* InstallHeadlessBackend();

// Input helpers over input.h: a key press (down and up) with the character
// the display would report, and a click.
void HeadlessKeyPress(Word vk, Byte ch = 0);
void HeadlessClick(HWND topLevel, POINT pt, Integer button = 0);
// Writes the backing image of a top-level window as a PNG file.
bool SaveWindowPng(HWND topLevel, const std::string& path);
