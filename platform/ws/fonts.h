// Fonts and text: logical fonts found through fontconfig and drawn with
// FreeType through cairo. Text is Windows-1252; it becomes Unicode only to
// pick glyphs. Advances are whole pixels (hinted), so measuring and drawing
// agree exactly.
//
// Names of the forms map to installed metric-compatible faces: "Arial" to
// Liberation Sans, "Courier New" to Liberation Mono, "Times New Roman" to
// Liberation Serif, "MS Sans Serif" and any name not installed to the default
// sans face. A negative height is the character height in pixels (the em
// size), a positive one the cell height (ascent + descent), 0 a default.
#pragma once

#include <string>
#include <vector>

#include "platform/ws/wintypes.h"

constexpr int LF_FACESIZE = 32;

constexpr int FW_DONTCARE = 0;
constexpr int FW_THIN = 100;
constexpr int FW_LIGHT = 300;
constexpr int FW_NORMAL = 400;
constexpr int FW_MEDIUM = 500;
constexpr int FW_SEMIBOLD = 600;
constexpr int FW_BOLD = 700;
constexpr int FW_HEAVY = 900;

constexpr Byte ANSI_CHARSET = 0;
constexpr Byte DEFAULT_CHARSET = 1;
constexpr Byte SYMBOL_CHARSET = 2;
constexpr Byte OEM_CHARSET = 255;
constexpr Byte DEFAULT_PITCH = 0;
constexpr Byte FIXED_PITCH = 1;
constexpr Byte VARIABLE_PITCH = 2;
constexpr Byte FF_DONTCARE = 0x00;
constexpr Byte FF_ROMAN = 0x10;
constexpr Byte FF_SWISS = 0x20;
constexpr Byte FF_MODERN = 0x30;
constexpr Byte DEFAULT_QUALITY = 0;
constexpr Byte NONANTIALIASED_QUALITY = 3;  // glyphs drawn without grey edges
constexpr Byte ANTIALIASED_QUALITY = 4;
constexpr Byte TMPF_FIXED_PITCH = 0x01;
constexpr Byte TMPF_VECTOR = 0x02;
constexpr Byte TMPF_TRUETYPE = 0x04;

struct LOGFONTA {
  Integer lfHeight = 0;
  Integer lfWidth = 0;
  Integer lfEscapement = 0;
  Integer lfOrientation = 0;
  Integer lfWeight = FW_NORMAL;
  Byte lfItalic = 0;
  Byte lfUnderline = 0;
  Byte lfStrikeOut = 0;
  Byte lfCharSet = DEFAULT_CHARSET;
  Byte lfOutPrecision = 0;
  Byte lfClipPrecision = 0;
  Byte lfQuality = 0;
  Byte lfPitchAndFamily = 0;
  char lfFaceName[LF_FACESIZE] = {};
};

struct TEXTMETRICA {
  Integer tmHeight = 0;
  Integer tmAscent = 0;
  Integer tmDescent = 0;
  Integer tmInternalLeading = 0;
  Integer tmExternalLeading = 0;
  Integer tmAveCharWidth = 0;
  Integer tmMaxCharWidth = 0;
  Integer tmWeight = 0;
  Integer tmOverhang = 0;
  Integer tmDigitizedAspectX = 96;
  Integer tmDigitizedAspectY = 96;
  Byte tmFirstChar = 0x20;
  Byte tmLastChar = 0xFF;
  Byte tmDefaultChar = 0x1F;
  Byte tmBreakChar = 0x20;
  Byte tmItalic = 0;
  Byte tmUnderlined = 0;
  Byte tmStruckOut = 0;
  Byte tmPitchAndFamily = 0;
  Byte tmCharSet = ANSI_CHARSET;
};

HFONT CreateFontIndirect(const LOGFONTA* font);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, const char* faceName);
// The family actually drawn for a face name ("Arial" -> "Liberation Sans").
std::string ResolveFontFamily(const std::string& faceName);
// The file of the face used for a logical font (for diagnostics and tests).
std::string FontFileOf(HFONT font);

// Families that fonts can be made from: the installed scalable families and
// the form names that map onto installed faces ("Arial", "Courier New",
// "Times New Roman", "MS Sans Serif"), sorted without regard to case.
std::vector<std::string> FontFamilyNames();
// Every family fontconfig lists (only the scalable ones when asked), in
// UTF-8 as it lists them: unsorted, a family possibly more than once.
std::vector<std::string> InstalledFontFamilies(bool scalableOnly);

constexpr DWORD TRUETYPE_FONTTYPE = 4;
using FONTENUMPROCA = int (*)(const LOGFONTA* font, const TEXTMETRICA* metrics, DWORD fontType,
                              LPARAM data);
// Calls proc once per family of FontFamilyNames() (or only for `family` when
// given and known) until it answers 0; answers the last value proc gave
// (1 when it was not called). The context is not used: every context has the
// same fonts.
int EnumFontFamilies(HDC dc, const char* family, FONTENUMPROCA proc, LPARAM data);

// Metrics of the font selected into the context, in logical units.
BOOL GetTextMetrics(HDC dc, TEXTMETRICA* out);
BOOL GetTextExtentPoint32(HDC dc, const char* text, int count, SIZE* out);
// Advances of the characters first..last (bytes, 0..255) into widths.
BOOL GetCharWidth(HDC dc, UINT first, UINT last, Integer* widths);
inline BOOL GetCharWidth32(HDC dc, UINT first, UINT last, Integer* widths) {
  return GetCharWidth(dc, first, last, widths);
}
int GetTextFace(HDC dc, int size, char* out);

// Text alignment.
constexpr UINT TA_NOUPDATECP = 0;
constexpr UINT TA_UPDATECP = 1;
constexpr UINT TA_LEFT = 0;
constexpr UINT TA_RIGHT = 2;
constexpr UINT TA_CENTER = 6;
constexpr UINT TA_TOP = 0;
constexpr UINT TA_BOTTOM = 8;
constexpr UINT TA_BASELINE = 24;
UINT SetTextAlign(HDC dc, UINT align);
UINT GetTextAlign(HDC dc);

constexpr UINT ETO_OPAQUE = 0x0002;
constexpr UINT ETO_CLIPPED = 0x0004;

// Text at (x, y) by the alignment; with TA_UPDATECP at the current position,
// which then moves past the text. An opaque background mode fills the text
// cell with the background colour.
BOOL TextOut(HDC dc, int x, int y, const char* text, int count);
// As TextOut; ETO_OPAQUE fills r with the background colour first,
// ETO_CLIPPED clips to r; dx (when given) holds each character's advance.
BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* r, const char* text, int count,
                const Integer* dx);

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_EXPANDTABS = 0x0040;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;

// Text in a rectangle; count -1 = up to the terminating 0. Lines break at CR,
// LF and CR LF (not with DT_SINGLELINE) and, with DT_WORDBREAK, between words
// that do not fit; "&" underlines the next character ("&&" is one "&")
// unless DT_NOPREFIX. DT_CALCRECT draws nothing and sets r's right and bottom
// to the text's extent. Answers the height of the text.
int DrawText(HDC dc, const char* text, int count, RECT* r, UINT format);
