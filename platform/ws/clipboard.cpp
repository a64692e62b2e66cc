/*
 * Keeps every format but CF_TEXT in a process-wide map guarded by a mutex, and passes CF_TEXT to
 * SetClipboardText and GetClipboardText. Emptying the clipboard or setting text clears the map
 * first.
 */
#include "platform/ws/clipboard.h"

#include <map>
#include <mutex>

#include "platform/ws/backend.h"
#include "platform/ws/message.h"

namespace {

struct TClip {
  std::mutex lock;
  std::map<UINT, std::string> formats;  // everything but CF_TEXT
};

TClip& Clip() {
  static TClip c;
  return c;
}

}  // namespace

UINT RegisterClipboardFormat(const std::string& name) { return RegisterWindowMessage(name); }

bool EmptyClipboard() {
  {
    std::lock_guard<std::mutex> l(Clip().lock);
    Clip().formats.clear();
  }
  // Clearing the display's clipboard is done by setting empty text.
  return SetClipboardText(std::string());
}

bool SetClipboardData(UINT format, const std::string& data) {
  // Format 0 is rejected.
  if (format == 0) return false;
  if (format == CF_TEXT) {
    {
      std::lock_guard<std::mutex> l(Clip().lock);
      Clip().formats.clear();
    }
    return SetClipboardText(data);
  }
  std::lock_guard<std::mutex> l(Clip().lock);
  Clip().formats[format] = data;
  return true;
}

bool GetClipboardData(UINT format, std::string* data) {
  if (format == CF_TEXT) return GetClipboardText(data);
  std::lock_guard<std::mutex> l(Clip().lock);
  auto it = Clip().formats.find(format);
  if (it == Clip().formats.end()) return false;
  // A null `data` only tests for presence, which is how IsClipboardFormatAvailable uses it.
  if (data) *data = it->second;
  return true;
}

bool IsClipboardFormatAvailable(UINT format) { return GetClipboardData(format, nullptr); }
