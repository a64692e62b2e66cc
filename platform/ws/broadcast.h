// System broadcasts: notices of the system (the screen changed, the session
// ends, power, memory and media events) reach every top-level window, each
// on the thread that made it, the way the system sends them.
#pragma once

#include "platform/ws/window.h"

// ---- The broadcast messages
// The session is ending: may it? (DefWindowProc answers 1: yes.) lParam
// ENDSESSION_LOGOFF when the user logs off.
constexpr UINT WM_QUERYENDSESSION = 0x0011;
// The session ends (wParam 1) or goes on after all (0).
constexpr UINT WM_ENDSESSION = 0x0016;
// Memory runs low: wParam is the share of time spent reclaiming memory, in
// 1/65536ths (0x8000: half of it).
constexpr UINT WM_COMPACTING = 0x0041;
constexpr UINT WM_USERCHANGED = 0x0054;
// The screen changed: wParam bits per pixel, lParam width (low word) and
// height (high word).
constexpr UINT WM_DISPLAYCHANGE = 0x007E;
// Power events (PBT_*); answered 1.
constexpr UINT WM_POWERBROADCAST = 0x0218;
// Device events (DBT_*); lParam points to a DEV_BROADCAST_VOLUME for a
// volume, valid during the call only.
constexpr UINT WM_DEVICECHANGE = 0x0219;

// lParam of the end-session messages for a log-off.
constexpr LPARAM ENDSESSION_LOGOFF = 0x80000000;

// Power events (wParam of WM_POWERBROADCAST).
constexpr WPARAM PBT_APMSUSPEND = 4;
constexpr WPARAM PBT_APMSTANDBY = 5;
constexpr WPARAM PBT_APMRESUMECRITICAL = 6;
constexpr WPARAM PBT_APMRESUMESUSPEND = 7;
constexpr WPARAM PBT_APMRESUMESTANDBY = 8;
constexpr WPARAM PBT_APMBATTERYLOW = 9;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 18;

// Device events (wParam of WM_DEVICECHANGE) and the volume record lParam
// points to.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr Word DBTF_MEDIA = 1;
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
  DWORD dbcv_devicetype = DBT_DEVTYP_VOLUME;
  DWORD dbcv_reserved = 0;
  DWORD dbcv_unitmask = 0;  // bit 0 drive A, bit 1 drive B, ...
  Word dbcv_flags = 0;
};

// ---- Sending them

// Sends the message to every top-level window, topmost first, and waits for
// each answer (a window of another thread answers on its own thread).
// Answers whether every window answered non-zero: an end-session query is
// refused when one window says no. Windows made or destroyed during the
// round are skipped. From any thread.
bool SendToTopLevelWindows(UINT msg, WPARAM wParam, LPARAM lParam);

// The screen's size changed: WM_DISPLAYCHANGE to every top-level window with
// the bits per pixel of the screen's images (32) and the new size.
void BroadcastDisplayChange(Integer width, Integer height);
