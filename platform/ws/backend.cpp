/*
 * Keeps the single process-wide backend in the shared window-system state, always under its lock.
 * Installing or removing it is refused while any window exists, and the first use with nothing
 * installed puts a display-less backend in place. The clipboard, selection and beep calls simply
 * forward to whichever backend is current, and TWakeSignal gives backends with no event source of
 * their own a latched wake.
 */
#include "platform/ws/backend.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/rtl/clock.h"
#include "platform/ws/wsinternal.h"

namespace {

// Used when nothing was installed: no display, nothing shown, waits on a
// TWakeSignal (as the headless backend does).
class TNoDisplayBackend : public TDisplayBackend {
 public:
  std::string Name() const override { return "none"; }
  void CreateTopLevel(HWND, const TTopLevelInfo&) override {}
  void DestroyTopLevel(HWND) override {}
  void ShowTopLevel(HWND, bool, bool) override {}
  void MoveTopLevel(HWND, const RECT&) override {}
  void UpdateTopLevel(HWND, const TTopLevelInfo&) override {}
  void ActivateTopLevel(HWND) override {}
  void Present(HWND, const RECT&) override {}
  void SetCursorShape(HWND, TCursorShape) override {}
  void GrabPointer(HWND, bool) override {}
  void WaitEvents(Int64 timeoutMs) override { wake_.Wait(timeoutMs); }
  void Wake() override { wake_.Wake(); }
  // A fixed screen size, since there is no display to ask.
  SIZE ScreenSize() const override { return SIZE{1024, 768}; }
  // The clipboard lives only in memory; `has_` separates "never set" from an empty text.
  bool SetClipboardText(const std::string& text) override {
    std::lock_guard<std::mutex> l(m_);
    clip_ = text;
    has_ = true;
    return true;
  }
  bool GetClipboardText(std::string* text) override {
    std::lock_guard<std::mutex> l(m_);
    if (!has_) return false;
    // A null `text` still reports whether anything was stored.
    if (text) *text = clip_;
    return true;
  }

 private:
  TWakeSignal wake_;
  std::mutex m_;
  std::string clip_;
  bool has_ = false;
};

}  // namespace

void TWakeSignal::Wait(Int64 timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  // Negative waits only for a wake; zero skips waiting altogether but still falls through to clear
  // a pending wake.
  if (timeoutMs < 0)
    cv_.wait(l, [&] { return woken_; });
  else if (timeoutMs > 0)
    cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return woken_; });
  // Cleared on every path, so a Wake that came before the Wait ends it at once and counts only
  // once.
  woken_ = false;
}

void TWakeSignal::Wake() {
  std::lock_guard<std::mutex> l(m_);
  woken_ = true;
  cv_.notify_all();
}

using namespace ws;

bool InstallDisplayBackend(std::unique_ptr<TDisplayBackend> backend) {
  Guard g(S().lock);
  // With windows alive the current backend stays, together with its recorded thread.
  if (S().windows.Count() > 0) return false;
  S().backend = std::move(backend);
  // This thread becomes the only one allowed to call WaitEvents.
  S().backendThread = std::this_thread::get_id();
  return true;
}

bool UninstallDisplayBackend() {
  Guard g(S().lock);
  if (S().windows.Count() > 0) return false;
  S().backend.reset();
  S().backendThread = std::thread::id();
  return true;
}

TDisplayBackend& DisplayBackend() {
  Guard g(S().lock);
  if (!S().backend) {
    // Lazy creation makes the first caller's thread the backend thread.
    S().backend = std::make_unique<TNoDisplayBackend>();
    S().backendThread = std::this_thread::get_id();
  }
  // The reference outlives the lock; it stays valid until an install or uninstall replaces the
  // backend.
  return *S().backend;
}

bool SetClipboardText(const std::string& text) { return DisplayBackend().SetClipboardText(text); }

bool GetClipboardText(std::string* text) { return DisplayBackend().GetClipboardText(text); }

bool SetSelectionText(const std::string& text) { return DisplayBackend().SetSelectionText(text); }

bool GetSelectionText(std::string* text) { return DisplayBackend().GetSelectionText(text); }

// The beep kind is ignored; every kind gives the same Beep.
void MessageBeep(UINT type) {
  (void)type;
  DisplayBackend().Beep();
}
