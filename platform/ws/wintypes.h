// Basic value types shared by the window system and the graphics layer.
//
// Handles are 32-bit numbers handed out by registries (never addresses); 0 is
// "no handle". Coordinates are 32-bit integers in device pixels.
#pragma once

#include <cstdint>

#include "platform/rtl/types.h"

using HANDLE = uint32_t;
using HWND = uint32_t;
using HDC = uint32_t;
using HGDIOBJ = uint32_t;
using HPEN = uint32_t;
using HBRUSH = uint32_t;
using HFONT = uint32_t;
using HBITMAP = uint32_t;
using HRGN = uint32_t;
using HPALETTE = uint32_t;
using HCURSOR = uint32_t;
using HICON = uint32_t;
using HMENU = uint32_t;
using HINSTANCE = uint32_t;

using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using UINT = uint32_t;
using BOOL = int32_t;
using UINT_PTR = uint64_t;
using LONG_PTR = int64_t;
using SHORT = int16_t;

// 0x00BBGGRR, with the high byte used for system-colour and no-colour values.
using COLORREF = uint32_t;

constexpr COLORREF RGB(Byte r, Byte g, Byte b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
constexpr Byte GetRValue(COLORREF c) { return static_cast<Byte>(c & 0xFF); }
constexpr Byte GetGValue(COLORREF c) { return static_cast<Byte>((c >> 8) & 0xFF); }
constexpr Byte GetBValue(COLORREF c) { return static_cast<Byte>((c >> 16) & 0xFF); }

struct POINT {
  Integer x = 0;
  Integer y = 0;
  friend bool operator==(const POINT&, const POINT&) = default;
};

struct SIZE {
  Integer cx = 0;
  Integer cy = 0;
  friend bool operator==(const SIZE&, const SIZE&) = default;
};

// Right and bottom are exclusive.
struct RECT {
  Integer left = 0;
  Integer top = 0;
  Integer right = 0;
  Integer bottom = 0;
  Integer Width() const { return right - left; }
  Integer Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  friend bool operator==(const RECT&, const RECT&) = default;
};

inline RECT Rect(Integer left, Integer top, Integer right, Integer bottom) {
  return RECT{left, top, right, bottom};
}
inline POINT Point(Integer x, Integer y) { return POINT{x, y}; }

inline Word LOWORD(uint64_t v) { return static_cast<Word>(v & 0xFFFF); }
inline Word HIWORD(uint64_t v) { return static_cast<Word>((v >> 16) & 0xFFFF); }
inline int64_t MAKELONG(Word lo, Word hi) {
  return static_cast<int64_t>(static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16));
}
