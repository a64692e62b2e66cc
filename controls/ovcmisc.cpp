/*
 * Small helpers shared by the controls: the keyboard modifier state, the current century, bitmaps
 * from the control resources, fresh component names, repair of typed real-number text before
 * conversion, and the top margin that centres a font in an edit box. Each function stands alone
 * and keeps no state between calls.
 */
#include "controls/ovcmisc.h"

#include <cctype>

#include "platform/rtl/dateutils.h"
#include "platform/rtl/resources.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/input.h"

namespace {

// Accepts ASCII letters, digits and underscores only, not starting with a digit; bytes of 0x80 and
// above fail even where the locale calls them letters.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !(std::isalnum(u) || u == '_')) return false;
  }
  return true;
}

bool IsUpperE(char c) { return c == 'E' || c == 'e'; }

}  // namespace

Byte GetShiftFlags() {
  Byte flags = 0;
  // GetKeyState is negative while the key is down; Shift, Control and Alt set bits 2, 4 and 8, and
  // bit 1 is never set.
  if (GetKeyState(VK_SHIFT) < 0) flags |= 2;
  if (GetKeyState(VK_CONTROL) < 0) flags |= 4;
  if (GetKeyState(VK_MENU) < 0) flags |= 8;
  return flags;
}

Integer CurrentCentury() {
  Word year = 0, month = 0, day = 0;
  DecodeDate(Date(), year, month, day);
  // A year of 1987 gives 1900.
  return (year / 100) * 100;
}

std::unique_ptr<TBitmap> LoadControlBitmap(std::string_view name) {
  auto bitmap = std::make_unique<TBitmap>();
  const TResource* res = FindResource(RT_OVCBITMAP, name);
  // A missing resource yields an empty bitmap, never a null pointer.
  if (res == nullptr) return bitmap;
  TStringStream stream(std::string(reinterpret_cast<const char*>(res->Data.data()), res->Data.size()));
  bitmap->LoadFromStream(stream);
  return bitmap;
}

std::string UniqueComponentName(TComponent* form, const std::string& base) {
  // The message quotes the name once, as every other message of the
  // component model does.
  if (!IsIdentifier(base)) throw EComponentError(Format("'%s' is not a valid component name", {base}));
  // Tries base1, base2 and so on, and returns the first name the form does not already hold; with
  // no form, base1.
  for (Integer i = 1;; ++i) {
    std::string name = base + std::to_string(i);
    if (form == nullptr || form->FindComponent(name) == nullptr) return name;
  }
}

std::string FixRealText(std::string_view text, char decimalChar) {
  std::string s(text);
  auto trim = [](std::string& t) {
    size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) { t.clear(); return; }
    t = t.substr(b, t.find_last_not_of(' ') - b + 1);
  };
  trim(s);
  if (s.empty()) return "0";
  // A trailing decimal character is dropped, so "12," reads as "12".
  if (s.back() == decimalChar) s.pop_back();
  if (s.empty()) return "0";

  // The locale's decimal character becomes "." unless it comes first, in which case an existing
  // "." is looked for instead.
  size_t point = s.find(decimalChar);
  if (point != std::string::npos && point > 0) {
    s[point] = '.';
  } else {
    point = s.find('.');
  }
  if (point != std::string::npos) {
    // Blanks beside the point would end the number early.
    while (point + 1 < s.size() && s[point + 1] == ' ') s.erase(point + 1, 1);
    while (point > 0 && s[point - 1] == ' ') {
      s.erase(point - 1, 1);
      --point;
    }
    if (point + 1 == s.size()) {
      s += '0';
    }
    // Gives a bare point a leading digit: ".5" becomes "0.5" and "-.5" becomes "-0.5".
    if (point == 0) {
      s.insert(0, "0");
      ++point;
    } else if (s[point - 1] == '-') {
      s.insert(point, "0");
      ++point;
    }
  }
  size_t e = std::string::npos;
  // The exponent letter is searched for from the second character on.
  for (size_t i = 1; i < s.size(); ++i)
    if (IsUpperE(s[i])) { e = i; break; }
  if (e != std::string::npos) {
    if (point == std::string::npos || point > e) {
      s.insert(e, ".");
      point = e;
      ++e;
    }
    // Pads the mantissa before the exponent: "1E5" first gets a point and then five zeros, giving
    // "1.00000E5".
    if (e - point - 1 < 12) s.insert(e, "00000");
  }
  return s;
}

Integer TopMarginForFont(TFont* font, Integer height, bool bordered) {
  HDC dc = CreateCompatibleDC(0);
  TEXTMETRICA sys, own;
  TFont systemFont;
  HGDIOBJ old = SelectObject(dc, systemFont.Handle());
  GetTextMetrics(dc, &sys);
  SelectObject(dc, font->Handle());
  GetTextMetrics(dc, &own);
  SelectObject(dc, old);
  DeleteDC(dc);
  // The smaller of the system font and the given font decides the margin.
  const Integer m = MinI(sys.tmHeight, own.tmHeight);
  const Integer frame = bordered ? 4 : 2;
  if (m < height - frame) return bordered ? 1 : 0;
  // With height 18, a font 16 high and a border, this gives (18 - 16 - 4) / 2 = -1; with room to
  // spare the margin is 1 when bordered and 0 when plain.
  return (height - m - frame) / 2;
}

Word PrimaryMouseButton() {
  // The display reports buttons as the user sees them: the primary one is
  // always the left button here.
  return VK_LBUTTON;
}
