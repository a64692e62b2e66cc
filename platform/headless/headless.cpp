/*
 * Keeps an in-memory record of every window-system request, per top-level window and under one
 * mutex, so that tests can read it back; it also fakes a tray, a clipboard, a selection and a beep
 * counter. Create, Show, Move, Update, Activate and BringForward index the map with [], so they
 * add an entry for an unknown window. The icon, taskbar, attention, present and cursor setters
 * ignore windows that have no entry. Tray icons are limited to one per owner and exist only while
 * a tray is present. The free functions install the backend, inject paired input events and write
 * a window's backing image to a PNG file through cairo.
 */
#include "platform/headless/headless.h"

#include <cairo.h>

#include "platform/ws/input.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"

void THeadlessBackend::CreateTopLevel(HWND hwnd, const TTopLevelInfo& info) {
  std::lock_guard<std::mutex> l(m_);
  tops_[hwnd].info = info;
}

void THeadlessBackend::DestroyTopLevel(HWND hwnd) {
  std::lock_guard<std::mutex> l(m_);
  tops_.erase(hwnd);
  // Also drops the owner's tray icon, so TrayIconOf and TrayClick report false for a destroyed
  // window.
  trayIcons_.erase(hwnd);
}

bool THeadlessBackend::TrayAvailable() {
  std::lock_guard<std::mutex> l(m_);
  return trayPresent_;
}

bool THeadlessBackend::TrayAdd(HWND owner, const TTrayIcon& icon) {
  std::lock_guard<std::mutex> l(m_);
  // Adding fails when there is no tray or when the owner already has an icon; TrayModify is the
  // way to replace an icon.
  if (!trayPresent_ || trayIcons_.count(owner)) return false;
  trayIcons_[owner] = icon;
  return true;
}

bool THeadlessBackend::TrayModify(HWND owner, const TTrayIcon& icon) {
  std::lock_guard<std::mutex> l(m_);
  auto it = trayIcons_.find(owner);
  if (it == trayIcons_.end()) return false;
  it->second = icon;
  return true;
}

bool THeadlessBackend::TrayDelete(HWND owner) {
  std::lock_guard<std::mutex> l(m_);
  return trayIcons_.erase(owner) != 0;
}

void THeadlessBackend::SetTrayPresent(bool present) {
  std::lock_guard<std::mutex> l(m_);
  trayPresent_ = present;
  // Taking the tray away discards every icon, which keeps trayIcons_ empty while no tray exists;
  // giving it back does not restore them.
  if (!present) trayIcons_.clear();
}

bool THeadlessBackend::TrayIconOf(HWND owner, TTrayIcon* icon) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = trayIcons_.find(owner);
  if (it == trayIcons_.end()) return false;
  if (icon) *icon = it->second;
  return true;
}

bool THeadlessBackend::TrayClick(HWND owner, UINT kind) {
  // The callback message is copied under the lock and posted only after the lock is released, so
  // m_ is never held across the call into the message layer.
  UINT callback = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = trayIcons_.find(owner);
    if (it == trayIcons_.end()) return false;
    callback = it->second.callback;
  }
  // The click kind goes in lParam and wParam is 0; the result is whatever PostMessage returns.
  return PostMessage(owner, callback, 0, static_cast<LPARAM>(kind));
}

void THeadlessBackend::ShowTopLevel(HWND hwnd, bool visible, bool minimized) {
  std::lock_guard<std::mutex> l(m_);
  tops_[hwnd].visible = visible;
  tops_[hwnd].minimized = minimized;
}

void THeadlessBackend::MoveTopLevel(HWND hwnd, const RECT& screenRect) {
  std::lock_guard<std::mutex> l(m_);
  tops_[hwnd].info.screenRect = screenRect;
}

void THeadlessBackend::UpdateTopLevel(HWND hwnd, const TTopLevelInfo& info) {
  std::lock_guard<std::mutex> l(m_);
  tops_[hwnd].info = info;
}

void THeadlessBackend::ActivateTopLevel(HWND hwnd) {
  std::lock_guard<std::mutex> l(m_);
  lastActivated_ = hwnd;
  // Both activation and bringing forward set lastActivated_, so LastActivated alone cannot tell
  // which request came last; the two counters can.
  ++tops_[hwnd].activations;
}

void THeadlessBackend::BringTopLevelForward(HWND hwnd) {
  std::lock_guard<std::mutex> l(m_);
  lastActivated_ = hwnd;
  ++tops_[hwnd].broughtForward;
}

void THeadlessBackend::SetTopLevelIcon(HWND hwnd, const TWindowIconImage& icon) {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  if (it != tops_.end()) it->second.icon = icon;
}

void THeadlessBackend::SetTopLevelTaskbarEntry(HWND hwnd, bool shown) {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  if (it != tops_.end()) it->second.taskbarEntry = shown;
}

void THeadlessBackend::SetTopLevelAttention(HWND hwnd, bool demand) {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  if (it != tops_.end()) it->second.demandsAttention = demand;
}

void THeadlessBackend::Present(HWND hwnd, const RECT& area) {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  if (it == tops_.end()) return;
  // Every present is counted, but only the most recent area is kept.
  ++it->second.presents;
  it->second.lastPresent = area;
}

void THeadlessBackend::SetCursorShape(HWND hwnd, TCursorShape shape) {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  if (it != tops_.end()) it->second.cursor = shape;
}

void THeadlessBackend::GrabPointer(HWND, bool) {}

void THeadlessBackend::WaitEvents(Int64 timeoutMs) { wake_.Wait(timeoutMs); }

void THeadlessBackend::Wake() { wake_.Wake(); }

bool THeadlessBackend::SetClipboardText(const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  clipboard_ = text;
  // The flag separates never-set from set-to-empty: GetClipboardText fails until the first set,
  // then succeeds even for "".
  hasClipboard_ = true;
  return true;
}

bool THeadlessBackend::GetClipboardText(std::string* text) {
  std::lock_guard<std::mutex> l(m_);
  if (!hasClipboard_) return false;
  if (text) *text = clipboard_;
  return true;
}

bool THeadlessBackend::SetSelectionText(const std::string& text) {
  std::lock_guard<std::mutex> l(m_);
  selection_ = text;
  hasSelection_ = true;
  return true;
}

bool THeadlessBackend::GetSelectionText(std::string* text) {
  std::lock_guard<std::mutex> l(m_);
  if (!hasSelection_) return false;
  if (text) *text = selection_;
  return true;
}

void THeadlessBackend::Beep() {
  std::lock_guard<std::mutex> l(m_);
  ++beeps_;
}

bool THeadlessBackend::HasTopLevel(HWND hwnd) const {
  std::lock_guard<std::mutex> l(m_);
  return tops_.count(hwnd) != 0;
}

THeadlessBackend::TTopState THeadlessBackend::TopLevel(HWND hwnd) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = tops_.find(hwnd);
  // An unknown window yields a default TTopState instead of failing; use HasTopLevel to tell the
  // two cases apart.
  return it == tops_.end() ? TTopState{} : it->second;
}

HWND THeadlessBackend::LastActivated() const {
  std::lock_guard<std::mutex> l(m_);
  return lastActivated_;
}

Integer THeadlessBackend::Beeps() const {
  std::lock_guard<std::mutex> l(m_);
  return beeps_;
}

THeadlessBackend* InstallHeadlessBackend() {
  auto b = std::make_unique<THeadlessBackend>();
  // The raw pointer is taken before ownership moves into the installer.
  THeadlessBackend* raw = b.get();
  if (!InstallDisplayBackend(std::move(b))) return nullptr;
  return raw;
}

void HeadlessKeyPress(Word vk, Byte ch) {
  // The key goes down carrying the character and comes up with none.
  InputKey(vk, true, ch);
  InputKey(vk, false);
}

void HeadlessClick(HWND topLevel, POINT pt, Integer button) {
  InputMouseButton(topLevel, pt, button, true);
  InputMouseButton(topLevel, pt, button, false);
}

bool SaveWindowPng(HWND topLevel, const std::string& path) {
  TBackingImage img = GetBackingImage(topLevel);
  // A window without a backing image gives false and no file is written.
  if (!img.pixels) return false;
  // cairo wraps the pixels with the image's own stride and does not take ownership of them, so
  // destroying the surface leaves the backing image alone.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(img.pixels), CAIRO_FORMAT_ARGB32, img.width, img.height,
      img.stride);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}
