/*
 * Tests font mapping, metrics and text drawing through the GDI-style calls. Form face names map to
 * installed files. Metrics and advances are checked against known design units. Drawn text is
 * checked by reading pixels back from a bitmap. TextCanvas owns one font, a 32-bit bitmap and a
 * memory context with both selected, and every drawing test goes through it. The tests check ink
 * boxes, colour blending and alignment by scanning pixels.
 */
#include "platform/ws/fonts.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ws/gdi.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);

// A negative height asks for that many pixels per em, and a positive height asks for the whole
// cell; the two are compared at the end of the em-size test. Width, escapement, orientation and
// the remaining fields are left at zero.
HFONT Font(const char* name, int height, int weight = FW_NORMAL, bool italic = false,
           bool underline = false, bool strike = false) {
  return CreateFont(height, 0, 0, 0, weight, italic, underline, strike, ANSI_CHARSET, 0, 0, 0, 0, name);
}

// A white 32-bit memory context with a font selected.
class TextCanvas {
 public:
  // The canvas takes ownership of the font passed in and deletes it on destruction, so callers
  // hand over a freshly created HFONT. The bitmap is selected before the font, then the canvas is
  // filled white.
  TextCanvas(HFONT font, int w = 200, int h = 60) : w_(w), h_(h), font_(font) {
    dc_ = CreateCompatibleDC(0);
    bmp_ = CreateBitmap(w, h, 1, 32, nullptr);
    oldBmp_ = SelectObject(dc_, bmp_);
    oldFont_ = SelectObject(dc_, font);
    Clear();
  }
  // The original objects are selected back first, so the bitmap and font are no longer selected
  // when they are deleted.
  ~TextCanvas() {
    SelectObject(dc_, oldFont_);
    SelectObject(dc_, oldBmp_);
    DeleteObject(bmp_);
    DeleteObject(font_);
    DeleteDC(dc_);
  }
  // A copy would delete the same handles a second time.
  TextCanvas(const TextCanvas&) = delete;
  TextCanvas& operator=(const TextCanvas&) = delete;
  void Clear(COLORREF c = kWhite) {
    HBRUSH b = CreateSolidBrush(c);
    RECT r{0, 0, w_, h_};
    FillRect(dc_, &r, b);
    DeleteObject(b);
  }
  // Reads the bitmap's pixels directly rather than through the context.
  COLORREF Px(int x, int y) const { return BitmapDib(bmp_)->GetPixel(x, y); }
  // Bounding box of the pixels that are not colour c.
  RECT Ink(COLORREF c = kWhite) const {
    // The box starts inverted, with left at w and right at 0, so the first matching pixel sets it.
    // A lone dark pixel at (3, 5) gives {3, 5, 4, 6}. If every pixel is c, the box stays inverted.
    RECT r{w_, h_, 0, 0};
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        if (Px(x, y) == c) continue;
        r.left = std::min(r.left, x);
        r.top = std::min(r.top, y);
        r.right = std::max(r.right, x + 1);
        r.bottom = std::max(r.bottom, y + 1);
      }
    }
    return r;
  }
  int Count(COLORREF c) const {
    int n = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) n += Px(x, y) == c;
    }
    return n;
  }
  HDC dc() const { return dc_; }
  TEXTMETRICA Metrics() const {
    TEXTMETRICA tm;
    GetTextMetrics(dc_, &tm);
    return tm;
  }
  SIZE Extent(const std::string& s) const {
    SIZE sz{};
    GetTextExtentPoint32(dc_, s.data(), static_cast<int>(s.size()), &sz);
    return sz;
  }

 private:
  int w_, h_;
  HFONT font_;
  HDC dc_;
  HBITMAP bmp_;
  HGDIOBJ oldBmp_, oldFont_;
};

TEST(Fonts, FormNamesMapToInstalledFaces) {
  struct Case {
    const char* name;
    const char* family;
    const char* file;
  };
  // Matching ignores case. An unknown name and an empty name both fall back to DejaVu Sans.
  const Case cases[] = {
      {"Arial", "Liberation Sans", "LiberationSans-Regular"},
      {"arial", "Liberation Sans", "LiberationSans-Regular"},
      {"Courier New", "Liberation Mono", "LiberationMono-Regular"},
      {"Times New Roman", "Liberation Serif", "LiberationSerif-Regular"},
      {"MS Sans Serif", "DejaVu Sans", "DejaVuSans.ttf"},
      {"No Such Face 42", "DejaVu Sans", "DejaVuSans.ttf"},
      {"", "DejaVu Sans", "DejaVuSans.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveFontFamily(c.name), c.family);
    HFONT f = Font(c.name, -12);
    EXPECT_NE(FontFileOf(f).find(c.file), std::string::npos) << FontFileOf(f);
    DeleteObject(f);
  }
  // Weight and italic pick separate style files, not a synthesized variant.
  HFONT bold = Font("Arial", -12, FW_BOLD);
  EXPECT_NE(FontFileOf(bold).find("LiberationSans-Bold."), std::string::npos);
  HFONT italic = Font("Times New Roman", -12, FW_NORMAL, true);
  EXPECT_NE(FontFileOf(italic).find("LiberationSerif-Italic"), std::string::npos);
  DeleteObject(bold);
  DeleteObject(italic);
}

TEST(Fonts, FamilyListOffersTheFormNames) {
  const std::vector<std::string> names = FontFamilyNames();
  for (const char* want : {"Arial", "Courier New", "Times New Roman", "MS Sans Serif", "DejaVu Sans",
                           "Liberation Sans"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  std::vector<std::string> seen;
  // The callback returns 1 to continue and 0 to stop. EnumFontFamilies returns the callback's last
  // answer, so stopping at the third face makes it return 0.
  auto collect = [](const LOGFONTA* lf, const TEXTMETRICA*, DWORD type, LPARAM data) -> int {
    auto* out = reinterpret_cast<std::vector<std::string>*>(data);
    EXPECT_EQ(type, TRUETYPE_FONTTYPE);
    out->push_back(lf->lfFaceName);
    return out->size() < 3 ? 1 : 0;  // stop after three
  };
  EXPECT_EQ(EnumFontFamilies(0, nullptr, collect, reinterpret_cast<LPARAM>(&seen)), 0);
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  // A named family is matched regardless of case and reported with its listed spelling. The one
  // call returns 1, so the result is 1.
  EXPECT_EQ(EnumFontFamilies(0, "courier new", collect, reinterpret_cast<LPARAM>(&seen)), 1);
  EXPECT_EQ(seen, std::vector<std::string>{"Courier New"});
}

TEST(Fonts, MetricsAtTheEmSizeAreTheFaceUnits) {
  // At 2048 pixels per em one pixel is one design unit of these faces.
  TextCanvas sans(Font("Arial", -2048));
  const TEXTMETRICA tm = sans.Metrics();
  EXPECT_EQ(tm.tmAscent, 1854);
  EXPECT_EQ(tm.tmDescent, 434);
  EXPECT_EQ(tm.tmHeight, 2288);
  // Internal leading is the cell height minus the em.
  EXPECT_EQ(tm.tmInternalLeading, 2288 - 2048);
  EXPECT_EQ(tm.tmExternalLeading, 67);
  EXPECT_EQ(tm.tmOverhang, 0);
  EXPECT_EQ(tm.tmPitchAndFamily & TMPF_FIXED_PITCH, TMPF_FIXED_PITCH);  // set: variable pitch
  Integer w[3];
  GetCharWidth(sans.dc(), 'A', 'C', w);
  EXPECT_EQ(w[0], 1366);  // the metric-compatible advance of "A"
  Integer euro = 0, quote = 0;
  GetCharWidth(sans.dc(), 0x80, 0x80, &euro);  // Windows-1252 bytes pick their Unicode glyphs
  GetCharWidth(sans.dc(), 0x93, 0x93, &quote);
  EXPECT_EQ(euro, 1139);
  EXPECT_EQ(quote, 682);
  EXPECT_EQ(tm.tmAveCharWidth, 904);
  // A positive height is the cell: the same face size.
  TextCanvas cell(Font("Arial", 2288));
  EXPECT_EQ(cell.Metrics().tmAscent, 1854);
}

// For a negative height, the cell minus the internal leading equals the requested em exactly. A
// positive height may land a pixel off. Extent heights always equal the cell height.
TEST(Fonts, MetricsAtScreenSizes) {
  for (const char* name : {"Arial", "Courier New", "Times New Roman", "MS Sans Serif"}) {
    for (int h : {-8, -11, -13, -16, -24, 10, 16, 20}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(h));
      TextCanvas c(Font(name, h));
      const TEXTMETRICA tm = c.Metrics();
      EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
      if (h < 0) {
        EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, -h);
      } else {
        EXPECT_NEAR(tm.tmHeight, h, 1);
      }
      EXPECT_GT(tm.tmAveCharWidth, 0);
      EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth);
      EXPECT_EQ(c.Extent("Hg").cy, tm.tmHeight);
    }
  }
}

TEST(Fonts, AdvancesAndExtents) {
  TextCanvas mono(Font("Courier New", -13));
  Integer w[256];
  // GetCharWidth returns 1 on success. The buffer must hold last minus first plus one entries.
  ASSERT_EQ(GetCharWidth(mono.dc(), 0, 255, w), 1);
  for (int ch = 32; ch < 127; ++ch) ASSERT_EQ(w[ch], w[int('x')]) << ch;
  // Every printable ASCII character has the same advance, and the fixed-pitch bit is clear, which
  // in this flag's inverted sense means fixed pitch.
  EXPECT_EQ(mono.Metrics().tmAveCharWidth, w[int('x')]);
  EXPECT_EQ(mono.Metrics().tmPitchAndFamily & TMPF_FIXED_PITCH, 0);
  // A range reaching past 255 is refused with 0.
  EXPECT_EQ(GetCharWidth(mono.dc(), 10, 300, w), 0);

  TextCanvas sans(Font("Arial", -11));
  ASSERT_EQ(GetCharWidth(sans.dc(), 0, 255, w), 1);
  EXPECT_LT(w[int('i')], w[int('W')]);
  const std::string text = "Journal \x80 page \x93quoted\x94";
  int sum = 0;
  // Casting through Byte keeps bytes above 0x7F as indexes 128 to 255 instead of negative values.
  // The extent equals the plain sum of per-byte advances.
  for (char ch : text) sum += w[static_cast<Byte>(ch)];
  EXPECT_EQ(sans.Extent(text).cx, sum);
  EXPECT_GT(w[0x80], 0);  // the euro sign of Windows-1252
  EXPECT_EQ(sans.Extent("").cx, 0);

  TextCanvas bold(Font("Arial", -11, FW_BOLD));
  EXPECT_GT(bold.Extent("Journal page").cx, sans.Extent("Journal page").cx);
  EXPECT_EQ(bold.Metrics().tmWeight, FW_BOLD);
  char face[32];
  // The returned length is 5 and the face is reported by its form name, not by the installed
  // family.
  EXPECT_EQ(GetTextFace(bold.dc(), sizeof face, face), 5);
  EXPECT_STREQ(face, "Arial");
}

// The default alignment puts the cell's top-left corner at (x, y). "Hello" has no descenders, so
// its ink ends exactly on the baseline at y plus the ascent.
TEST(Fonts, TextOutAlignment) {
  TextCanvas c(Font("Arial", -16));
  SetBkMode(c.dc(), TRANSPARENT);
  const TEXTMETRICA tm = c.Metrics();
  const SIZE ext = c.Extent("Hello");
  TextOut(c.dc(), 20, 10, "Hello", 5);
  RECT ink = c.Ink();
  EXPECT_GE(ink.left, 20);
  EXPECT_LE(ink.right, 20 + ext.cx);
  EXPECT_GE(ink.top, 10);
  EXPECT_LE(ink.bottom, 10 + tm.tmHeight);
  // "H" reaches from the cap height down to the baseline.
  EXPECT_EQ(ink.bottom, 10 + tm.tmAscent);

  c.Clear();
  // Now x is the right edge of the run and y the baseline.
  SetTextAlign(c.dc(), TA_RIGHT | TA_BASELINE);
  TextOut(c.dc(), 150, 40, "Hello", 5);
  ink = c.Ink();
  EXPECT_LE(ink.right, 150);
  EXPECT_GE(ink.left, 150 - ext.cx);
  EXPECT_EQ(ink.bottom, 40);

  c.Clear();
  // TA_UPDATECP ignores the x and y arguments, draws at the current position and advances it by
  // each run's extent. Two runs from (5, 5) leave it at 5 + 2 * ext.cx.
  SetTextAlign(c.dc(), TA_LEFT | TA_TOP | TA_UPDATECP);
  MoveToEx(c.dc(), 5, 5, nullptr);
  TextOut(c.dc(), 0, 0, "Hello", 5);
  TextOut(c.dc(), 0, 0, "Hello", 5);
  POINT p;
  GetCurrentPositionEx(c.dc(), &p);
  EXPECT_EQ(p, Point(5 + 2 * ext.cx, 5));
  EXPECT_GE(c.Ink().left, 5);
  // Alignment is restored before the canvas is destroyed.
  SetTextAlign(c.dc(), TA_LEFT | TA_TOP);
}

TEST(Fonts, BackgroundModesAndExtTextOut) {
  TextCanvas c(Font("Arial", -12));
  const COLORREF bk = RGB(10, 200, 30);
  SetBkColor(c.dc(), bk);
  SetTextColor(c.dc(), RGB(0, 0, 255));
  // OPAQUE fills the whole cell with the background colour, so the ink box equals the extent
  // placed at (3, 4).
  SetBkMode(c.dc(), OPAQUE);
  const SIZE ext = c.Extent("Wm");
  TextOut(c.dc(), 3, 4, "Wm", 2);
  const RECT cell = c.Ink();
  EXPECT_EQ(cell, Rect(3, 4, 3 + ext.cx, 4 + ext.cy));

  c.Clear();
  SetBkMode(c.dc(), TRANSPARENT);
  TextOut(c.dc(), 3, 4, "Wm", 2);
  EXPECT_EQ(c.Count(bk), 0);
  int bluish = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      const COLORREF px = c.Px(x, y);
      // Blue text blended onto white keeps blue at 255 and red equal to green, so these pixels are
      // edges and interior of the glyphs.
      bluish += GetBValue(px) == 255 && GetRValue(px) < 100 && GetRValue(px) == GetGValue(px);
    }
  }
  EXPECT_GT(bluish, 10);

  c.Clear();
  RECT r{0, 0, 12, 30};
  // ETO_OPAQUE fills r with the background, and ETO_CLIPPED keeps the six W glyphs, which are far
  // wider than 12 pixels, inside it.
  ExtTextOut(c.dc(), 2, 2, ETO_OPAQUE | ETO_CLIPPED, &r, "WWWWWW", 6, nullptr);
  const RECT ink = c.Ink();
  EXPECT_EQ(ink, Rect(0, 0, 12, 30));  // filled, and nothing drawn beyond it
  // Row 25 lies below the text cell but inside r, so it shows the background fill.
  EXPECT_EQ(c.Px(5, 25), bk);

  c.Clear();
  // dx overrides the advances, so the third "i" starts at x = 60 and its ink reaches at least
  // column 61.
  const Integer dx[] = {30, 30, 30};
  ExtTextOut(c.dc(), 0, 0, 0, nullptr, "iii", 3, dx);
  EXPECT_GE(c.Ink().right, 61);
}

TEST(Fonts, UnderlineAndStrikeOut) {
  TextCanvas plain(Font("Arial", -20));
  TextCanvas under(Font("Arial", -20, FW_NORMAL, false, true));
  TextCanvas strike(Font("Arial", -20, FW_NORMAL, false, false, true));
  // The three canvases differ only in the underline and strike flags.
  for (TextCanvas* c : {&plain, &under, &strike}) {
    SetBkMode(c->dc(), TRANSPARENT);
    TextOut(c->dc(), 0, 0, "ooo", 3);
  }
  const TEXTMETRICA tm = plain.Metrics();
  const int baseline = tm.tmAscent;
  // Plain "o" glyphs end within a pixel of the baseline. Underlined ones reach below it but stay
  // inside the cell.
  EXPECT_LE(plain.Ink().bottom, baseline + 1);
  EXPECT_GT(under.Ink().bottom, baseline);
  EXPECT_LE(under.Ink().bottom, tm.tmHeight);
  // The strike-out line crosses the middle of the "o", which is empty plain.
  const int mid = baseline - 5;
  int plainRow = 0, strikeRow = 0;
  for (int x = 0; x < plain.Extent("ooo").cx; ++x) {
    plainRow += plain.Px(x, mid) != kWhite;
    strikeRow += strike.Px(x, mid) != kWhite;
  }
  EXPECT_GT(strikeRow, plainRow + 10);
}

// With DT_CALCRECT, DrawText measures without drawing. It returns the text height and moves the
// rectangle's right and bottom to fit. lh is one line, the cell height.
TEST(Fonts, DrawTextLayout) {
  TextCanvas c(Font("Arial", -12), 300, 120);
  const TEXTMETRICA tm = c.Metrics();
  const int lh = tm.tmHeight;
  struct Case {
    const char* name;
    const char* text;
    UINT format;
    int width;
    int wantWidth;  // -1: not checked
    int wantHeight;
  };
  const int wHello = c.Extent("Hello").cx;
  const int wAnd = c.Extent("A&B").cx;
  const int wAB = c.Extent("AB").cx;
  // Tab stops fall every eight average character widths, so "\tb" measures one stop plus "b".
  const int wTab = 8 * tm.tmAveCharWidth + c.Extent("b").cx;
  const int wWide = c.Extent("bbb ccc").cx;
  // CRLF counts as one break, and a lone LF or CR each break, giving four lines. A width that fits
  // "aaa b" holds only one word per line. A single word too long for the width is kept whole.
  // wantWidth of -1 skips the width check, and -2 only requires the ellipsized line to fit.
  const Case cases[] = {
      {"single line", "Hello", DT_SINGLELINE, 300, wHello, lh},
      {"prefix hides the ampersand", "A&B", DT_SINGLELINE, 300, wAB, lh},
      {"double ampersand", "A&&B", DT_SINGLELINE, 300, wAnd, lh},
      {"no prefix", "A&B", DT_SINGLELINE | DT_NOPREFIX, 300, wAnd, lh},
      {"line breaks", "a\r\nb\nc\rd", 0, 300, -1, 4 * lh},
      {"word wrap", "aaa bbb ccc", DT_WORDBREAK, c.Extent("aaa b").cx, c.Extent("aaa").cx, 3 * lh},
      {"word wrap keeps words that fit", "aaa bbb ccc", DT_WORDBREAK, wWide + 2, wWide, 2 * lh},
      {"long word stays whole", "abcdefghij", DT_WORDBREAK, 10, c.Extent("abcdefghij").cx, lh},
      {"tabs", "\tb", DT_SINGLELINE | DT_EXPANDTABS, 300, wTab, lh},
      {"ellipsis", "A long text that will not fit", DT_SINGLELINE | DT_END_ELLIPSIS, 60, -2, lh},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RECT r{10, 10, 10 + k.width, 100};
    const int h = DrawText(c.dc(), k.text, -1, &r, k.format | DT_CALCRECT);
    EXPECT_EQ(h, k.wantHeight);
    EXPECT_EQ(r.bottom, 10 + k.wantHeight);
    if (k.wantWidth >= 0) {
      EXPECT_EQ(r.Width(), k.wantWidth);
    } else if (k.wantWidth == -2) {
      EXPECT_LE(r.Width(), k.width);
    }
  }
}

TEST(Fonts, DrawTextPlacesLines) {
  TextCanvas c(Font("Arial", -12), 200, 60);
  SetBkMode(c.dc(), TRANSPARENT);
  const int w = c.Extent("Hi").cx;
  RECT r{0, 0, 200, 60};
  // DT_RIGHT and DT_BOTTOM place the line against the rectangle's right and bottom edges; the
  // vertical flags are combined with DT_SINGLELINE here.
  DrawText(c.dc(), "Hi", 2, &r, DT_SINGLELINE | DT_RIGHT | DT_BOTTOM);
  RECT ink = c.Ink();
  EXPECT_LE(ink.right, 200);
  EXPECT_GE(ink.left, 200 - w);
  EXPECT_GT(ink.top, 30);
  c.Clear();
  DrawText(c.dc(), "Hi", 2, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  ink = c.Ink();
  // Tolerances allow for side bearings and the space between ink and cell.
  EXPECT_NEAR((ink.left + ink.right) / 2, 100, 3);
  EXPECT_NEAR((ink.top + ink.bottom) / 2, 30, 4);
  // Clipped to the rectangle.
  c.Clear();
  RECT small{0, 0, 8, 60};
  DrawText(c.dc(), "WWWW", 4, &small, DT_SINGLELINE);
  EXPECT_LE(c.Ink().right, 8);
  // The prefix character is underlined below the baseline.
  c.Clear();
  const TEXTMETRICA tm = c.Metrics();
  RECT p{0, 0, 200, 60};
  // With prefix processing on, "&" is hidden and the "o" after it is underlined, so ink appears
  // below the baseline.
  DrawText(c.dc(), "&o", 2, &p, DT_SINGLELINE);
  EXPECT_GT(c.Ink().bottom, tm.tmAscent);
}

TEST(Fonts, TextLooksTheSameOnBitmapsAndWindowSurfaces) {
  // Bitmaps keep their rows bottom-up, window surfaces top-down.
  TextCanvas bmp(Font("Arial", -12), 120, 20);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 130, 30);
  HDC win = CreateSurfaceDC(s, Point(10, 10), Rect(0, 0, 120, 20));
  HFONT f = Font("Arial", -12);
  HGDIOBJ old = SelectObject(win, f);
  RECT all{0, 0, 120, 20};
  FillRect(win, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // The same text is drawn at the same place on both contexts and then compared pixel by pixel.
  for (HDC dc : {bmp.dc(), win}) {
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(20, 40, 160));
    TextOut(dc, 3, 4, "Journal Wm 1234", 15);
  }
  int differ = 0, ink = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 120; ++x) {
      differ += bmp.Px(x, y) != GetPixel(win, x, y);
      ink += bmp.Px(x, y) != kWhite;
    }
  }
  EXPECT_EQ(differ, 0);
  // Requiring ink keeps the comparison from passing on two blank images.
  EXPECT_GT(ink, 100);
  SelectObject(win, old);
  DeleteObject(f);
  DeleteDC(win);
  cairo_surface_destroy(s);
}

TEST(Fonts, AntialiasedInkBlendsEachChannelAndDoesNotDependOnAlignment) {
  // Red on blue: every blended pixel has red a and blue 255 - a for the
  // glyph coverage a, and no green. Shifting the run by whole pixels moves
  // the ink unchanged, whichever pixels fall into the blender's groups.
  struct Case {
    int shift;
    int clipRight;  // 0: unclipped
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {0, 61}, {1, 62}, {3, 63}};
  std::vector<COLORREF> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " clip " << c.clipRight);
    TextCanvas t(Font("Arial", -13), 140, 24);
    t.Clear(RGB(0, 0, 255));
    SetBkMode(t.dc(), TRANSPARENT);
    SetTextColor(t.dc(), RGB(255, 0, 0));
    // The clip edge moves with the shift, so each clipped case cuts the run at the same column
    // relative to its own start.
    const RECT clip{0, 0, c.clipRight != 0 ? c.clipRight + c.shift : 140, 24};
    ExtTextOut(t.dc(), 2 + c.shift, 4, ETO_CLIPPED, &clip, "Journal Wm 1234 avo", 19, nullptr);
    std::vector<COLORREF> ink;
    int partial = 0;
    for (int y = 0; y < 24; ++y) {
      for (int x = c.shift; x < 130 + c.shift; ++x) {
        const COLORREF p = t.Px(x, y);
        EXPECT_EQ(GetGValue(p), 0);
        EXPECT_EQ(GetRValue(p) + GetBValue(p), 255);
        partial += GetRValue(p) != 0 && GetRValue(p) != 255;
        // Columns at or past the relative clip edge are recorded as blue. For unclipped cases the
        // limit is 140, which no relative column below 130 reaches.
        ink.push_back(x - c.shift < (c.clipRight != 0 ? c.clipRight : 140) ? p : RGB(0, 0, 255));
      }
    }
    EXPECT_GT(partial, 50);
    // The first unclipped case, with no shift, becomes the reference for all the others.
    if (c.clipRight == 0 && reference.empty()) reference = ink;
    if (c.clipRight == 0) {
      EXPECT_EQ(ink, reference);
    } else {
      // The expected ink of a clipped case is the reference with every relative column from
      // clipRight on turned blue. Here i % 130 is that column.
      std::vector<COLORREF> cut = reference;
      for (size_t i = 0; i < cut.size(); ++i) {
        if (static_cast<int>(i % 130) >= c.clipRight) cut[i] = RGB(0, 0, 255);
      }
      EXPECT_EQ(ink, cut);
    }
  }
}

// A deleted font reports no file. Text calls on a handle that names no device context return 0
// instead of drawing.
TEST(Fonts, StaleFontAndContextAreRefused) {
  HFONT f = Font("Arial", -10);
  DeleteObject(f);
  EXPECT_EQ(FontFileOf(f), "");
  TEXTMETRICA tm;
  EXPECT_EQ(GetTextMetrics(0x777, &tm), 0);
  EXPECT_EQ(TextOut(0x777, 0, 0, "x", 1), 0);
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(DrawText(0x777, "x", 1, &r, 0), 0);
}

}  // namespace
