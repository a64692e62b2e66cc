#include "platform/ws/broadcast.h"

#include "platform/ws/message.h"

namespace {

// Every window's image is 32 bits a pixel, whatever the display's depth.
constexpr WPARAM kScreenBitsPerPixel = 32;

}  // namespace

bool SendToTopLevelWindows(UINT msg, WPARAM wParam, LPARAM lParam) {
  bool all = true;
  for (HWND h : GetChildWindows(0)) {
    // A window that went while an earlier one answered is not asked.
    if (!IsWindow(h)) continue;
    if (SendMessage(h, msg, wParam, lParam) == 0 && IsWindow(h)) all = false;
  }
  return all;
}

void BroadcastDisplayChange(Integer width, Integer height) {
  LPARAM size = static_cast<LPARAM>(MAKELONG(static_cast<Word>(width), static_cast<Word>(height)));
  SendToTopLevelWindows(WM_DISPLAYCHANGE, kScreenBitsPerPixel, size);
}
