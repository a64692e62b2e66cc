/*
 * Turns a LOGFONTA into a RealFont and draws and measures text with it. A face name is resolved to
 * an installed family through an alias table and fontconfig, and the matched file is opened with
 * FreeType to derive TEXTMETRICA values. A cairo face is then built, and every byte value is
 * mapped through AnsiToUtf8 to one glyph and a rounded advance. RealFonts are cached process-wide
 * under a mutex by family, height, weight and italic, and each FontObj keeps its shared_ptr. Runs
 * measure by summing the advance table. PDF contexts draw glyphs through cairo directly; pixel
 * contexts render an A8 coverage mask and blend it in. DrawText splits, strips, wraps and
 * ellipsizes lines before drawing each as a run.
 */
#include "platform/ws/fonts.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/rtl/codepage.h"
#include "platform/ws/gdiobjects.h"

// A font resolved to a face file and pixel size, with its metrics and the
// glyph and advance of every byte value.
struct RealFont {
  // Not copyable: the destructor releases the cairo face reference, so two copies would release it
  // twice.
  RealFont() = default;
  RealFont(const RealFont&) = delete;
  RealFont& operator=(const RealFont&) = delete;
  ~RealFont() {
    if (face != nullptr) cairo_font_face_destroy(face);
  }
  std::string file;
  std::string family;
  cairo_font_face_t* face = nullptr;
  double ppem = 0;
  TEXTMETRICA tm;
  // Both tables are indexed by byte value; a byte that maps to no glyph keeps 0 in both.
  std::array<unsigned long, 256> glyph{};
  std::array<Integer, 256> advance{};
  Integer underlinePos = 0;  // below the baseline, pixels
  Integer underlineSize = 1;
  Integer strikePos = 0;  // above the baseline, pixels
  Integer strikeSize = 1;
};

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr char kDefaultSans[] = "DejaVu Sans";

// `mu` guards both maps. `families` memoizes name resolution, and `fonts` is the RealFont cache.
struct FontSystem {
  std::mutex mu;
  FT_Library ft = nullptr;
  std::map<std::string, std::string> families;  // lower-case name -> family
  std::map<std::tuple<std::string, int, int, bool>, std::shared_ptr<RealFont>> fonts;
};

FontSystem& Fonts() {
  static FontSystem* fs = [] {
    // Never deleted, so cached faces outlive every handle that still refers to them at exit.
    auto* f = new FontSystem;  // lives for the process: cached faces are shared by handles
    FcInit();
    FT_Init_FreeType(&f->ft);
    return f;
  }();
  return *fs;
}

// True when fontconfig lists at least one font of exactly this family.
bool FamilyInstalled(const std::string& family) {
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  const bool found = set != nullptr && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return found;
}

// The caller holds fs.mu. The lower-cased name goes through the alias table, then the name itself
// if installed, then kDefaultSans. An alias target that is not installed also falls back to
// kDefaultSans: "Arial" gives "Liberation Sans" only when that family is listed. The answer is
// memoized, fallbacks included, so a family installed later is not picked up.
std::string ResolveLocked(FontSystem& fs, const std::string& faceName) {
  const std::string key = Lower(faceName);
  auto it = fs.families.find(key);
  if (it != fs.families.end()) return it->second;
  static const std::map<std::string, std::string> kMap = {
      {"arial", "Liberation Sans"},
      {"helvetica", "Liberation Sans"},
      {"courier new", "Liberation Mono"},
      {"courier", "Liberation Mono"},
      {"times new roman", "Liberation Serif"},
      {"ms sans serif", kDefaultSans},
      {"system", kDefaultSans},
      {"", kDefaultSans},
  };
  std::string family;
  auto m = kMap.find(key);
  if (m != kMap.end()) {
    family = m->second;
  } else if (FamilyInstalled(faceName)) {
    family = faceName;
  } else {
    family = kDefaultSans;
  }
  if (!FamilyInstalled(family)) family = kDefaultSans;
  fs.families.emplace(key, family);
  return family;
}

// Weights of the lower-case letters and the space in the classic average
// character width, per thousand.
constexpr std::array<int, 27> kAvgWeights = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6, 35, 20, 56,
                                             56, 17, 4,  49, 56, 71,  31, 10, 18, 3,  18, 2, 166};

std::shared_ptr<RealFont> Realize(const LOGFONTA& lf) {
  FontSystem& fs = Fonts();
  std::lock_guard<std::mutex> lock(fs.mu);
  std::string name(lf.lfFaceName, strnlen(lf.lfFaceName, LF_FACESIZE));
  const std::string family = ResolveLocked(fs, name);
  const int weight = lf.lfWeight == 0 ? FW_NORMAL : lf.lfWeight;
  // The key uses the resolved family, so aliases of one family share a RealFont. Underline and
  // strikeout are not in the key; they are read from each font's own LOGFONT when drawing and in
  // GetTextMetrics.
  const auto key = std::make_tuple(family, lf.lfHeight, weight, lf.lfItalic != 0);
  auto cached = fs.fonts.find(key);
  if (cached != fs.fonts.end()) return cached->second;

  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pat, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  // Applies fontconfig's configured and default substitutions, so FcFontMatch always has a
  // complete pattern to score.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  FcPatternDestroy(pat);
  if (match == nullptr) return nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  FcPatternGetString(match, FC_FILE, 0, &file);
  FcPatternGetInteger(match, FC_INDEX, 0, &index);
  auto rf = std::make_shared<RealFont>();
  rf->file = file ? reinterpret_cast<const char*>(file) : "";
  rf->family = family;

  FT_Face ftf = nullptr;
  // No file or a face FreeType cannot open gives null; RealizeFont then tries again on a later
  // call.
  if (rf->file.empty() || FT_New_Face(fs.ft, rf->file.c_str(), index, &ftf) != 0) {
    FcPatternDestroy(match);
    return nullptr;
  }
  // A face reporting 0 units per em is taken as 2048.
  const double upem = ftf->units_per_EM ? ftf->units_per_EM : 2048;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ftf, FT_SFNT_OS2));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ftf, FT_SFNT_HHEA));
  // Windows-style ascent and descent come from the OS/2 table when there is one, else from
  // FreeType's ascender and descender. A non-positive total falls back to an 80/20 split of the
  // em.
  double winAsc = os2 ? os2->usWinAscent : ftf->ascender;
  double winDesc = os2 ? os2->usWinDescent : -ftf->descender;
  if (winAsc + winDesc <= 0) {
    winAsc = upem * 0.8;
    winDesc = upem * 0.2;
  }
  double ppem;
  // A negative height is the em size in pixels, a positive one is the cell height, and 0 means a
  // 16-pixel cell. With 2048 units per em and winAsc + winDesc = 2400, a cell of 16 gives 16 *
  // 2048 / 2400 = 13.65, rounded to a ppem of 14.
  if (lf.lfHeight < 0) {
    ppem = -static_cast<double>(lf.lfHeight);
  } else {
    const double cell = lf.lfHeight == 0 ? 16 : lf.lfHeight;
    ppem = cell * upem / (winAsc + winDesc);
  }
  ppem = std::max(1.0, std::round(ppem));
  rf->ppem = ppem;
  const double scale = ppem / upem;

  TEXTMETRICA& tm = rf->tm;
  // With the numbers above and winAsc 1900, the ascent is lround(16 * 1900 / 2400) = 13 and the
  // descent 3, so tmHeight stays exactly 16.
  if (lf.lfHeight > 0) {
    // The cell height asked for is the cell height given.
    tm.tmHeight = lf.lfHeight;
    tm.tmAscent = static_cast<Integer>(std::lround(winAsc * lf.lfHeight / (winAsc + winDesc)));
    tm.tmDescent = tm.tmHeight - tm.tmAscent;
  } else {
    // The 0.001 keeps a value that is whole but for rounding noise (12.0000001) from being raised
    // to 13.
    tm.tmAscent = static_cast<Integer>(std::ceil(winAsc * scale - 0.001));
    tm.tmDescent = static_cast<Integer>(std::ceil(winDesc * scale - 0.001));
    tm.tmHeight = tm.tmAscent + tm.tmDescent;
  }
  // Internal leading is whatever the cell exceeds the em size by, never below 0.
  tm.tmInternalLeading = std::max(0, tm.tmHeight - static_cast<Integer>(ppem));
  if (hhea) {
    // External leading is the extra line spacing the hhea metrics ask for beyond the Windows
    // ascent plus descent, in pixels and clamped at 0.
    const double lineGap = hhea->Ascender - hhea->Descender + hhea->Line_Gap - (winAsc + winDesc);
    tm.tmExternalLeading = std::max(0, static_cast<Integer>(std::lround(lineGap * scale)));
  }
  tm.tmWeight = weight;
  tm.tmItalic = lf.lfItalic ? 1 : 0;
  tm.tmUnderlined = lf.lfUnderline ? 1 : 0;
  tm.tmStruckOut = lf.lfStrikeOut ? 1 : 0;
  const bool fixed = FT_IS_FIXED_WIDTH(ftf);
  Byte fam = FF_SWISS;
  if (family.find("Mono") != std::string::npos) fam = FF_MODERN;
  else if (family.find("Serif") != std::string::npos) fam = FF_ROMAN;
  // The fixed-pitch bit means "not fixed", as the platform defines it.
  tm.tmPitchAndFamily = static_cast<Byte>(fam | TMPF_TRUETYPE | TMPF_VECTOR | (fixed ? 0 : TMPF_FIXED_PITCH));
  // FreeType gives the underline position as negative below the baseline; it is negated to a
  // downward offset of at least 1 pixel.
  rf->underlinePos = std::max(1, static_cast<Integer>(std::lround(-ftf->underline_position * scale)));
  rf->underlineSize = std::max(1, static_cast<Integer>(std::lround(ftf->underline_thickness * scale)));
  if (os2 && os2->yStrikeoutSize > 0) {
    rf->strikePos = static_cast<Integer>(std::lround(os2->yStrikeoutPosition * scale));
    rf->strikeSize = std::max(1, static_cast<Integer>(std::lround(os2->yStrikeoutSize * scale)));
  } else {
    // Without OS/2 strikeout data, the line sits a third of the ascent above the baseline and
    // keeps its default thickness of 1.
    rf->strikePos = tm.tmAscent / 3;
  }
  // Average width from the design advances of the letters, as old fonts
  // defined it; it drives dialog units, so it must not depend on hinting.
  double weighted = 0;
  for (size_t i = 0; i < kAvgWeights.size(); ++i) {
    const FT_ULong ch = i < 26 ? 'a' + i : ' ';
    FT_Fixed adv = 0;
    const FT_UInt gi = FT_Get_Char_Index(ftf, ch);
    // FT_LOAD_NO_SCALE gives the unhinted design advance in font units. A letter the font lacks
    // adds 0.
    if (gi != 0) FT_Get_Advance(ftf, gi, FT_LOAD_NO_SCALE, &adv);
    weighted += static_cast<double>(adv) * kAvgWeights[i];
  }
  // The weighted sum is in thousandths of font units, so dividing by 1000 and scaling by ppem /
  // upem yields pixels; the result is at least 1.
  tm.tmAveCharWidth = std::max(1, static_cast<Integer>(std::lround(weighted / 1000.0 * scale)));
  FT_Done_Face(ftf);

  // The FreeType face was only for metrics; drawing uses a cairo face built from the same
  // fontconfig match.
  rf->face = cairo_ft_font_face_create_for_pattern(match);
  FcPatternDestroy(match);
  cairo_matrix_t fm, ctm;
  cairo_matrix_init_scale(&fm, ppem, ppem);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* opts = cairo_font_options_create();
  // Hinted metrics here match the options RunInk sets when drawing, so measured advances agree
  // with drawn glyph positions.
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_ON);
  cairo_scaled_font_t* sf = cairo_scaled_font_create(rf->face, &fm, &ctm, opts);
  cairo_font_options_destroy(opts);
  Integer maxAdv = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string u = AnsiToUtf8(std::string(1, static_cast<char>(b)));
    cairo_glyph_t* glyphs = nullptr;
    int n = 0;
    if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, u.c_str(), static_cast<int>(u.size()), &glyphs, &n,
                                         nullptr, nullptr, nullptr) == CAIRO_STATUS_SUCCESS &&
        n > 0) {
      // Only the first glyph a byte maps to is kept.
      rf->glyph[static_cast<size_t>(b)] = glyphs[0].index;
      cairo_text_extents_t ext;
      cairo_scaled_font_glyph_extents(sf, glyphs, 1, &ext);
      rf->advance[static_cast<size_t>(b)] = static_cast<Integer>(std::lround(ext.x_advance));
    }
    cairo_glyph_free(glyphs);
    // Bytes below 32 do not count toward the widest character.
    if (b >= 32) maxAdv = std::max(maxAdv, rf->advance[static_cast<size_t>(b)]);
  }
  cairo_scaled_font_destroy(sf);
  tm.tmMaxCharWidth = maxAdv;
  // For a fixed-pitch face, the average width is the hinted advance of 'x' rather than the
  // weighted design value.
  if (fixed) tm.tmAveCharWidth = rf->advance['x'];
  fs.fonts.emplace(key, rf);
  return rf;
}

}  // namespace

std::shared_ptr<RealFont> RealizeFont(FontObj& font) {
  // Realized on first use and kept on the FontObj. A null result is not stored as a success, so a
  // later call tries again.
  if (!font.real) font.real = Realize(font.lf);
  return font.real;
}

// Lists the first family name of each pattern fontconfig returns, optionally only scalable fonts,
// in fontconfig's order.
std::vector<std::string> InstalledFontFamilies(bool scalableOnly) {
  std::vector<std::string> names;
  FcPattern* pat = FcPatternCreate();
  if (scalableOnly) FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcChar8* fam = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) == FcResultMatch && fam) {
      names.emplace_back(reinterpret_cast<const char*>(fam));
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return names;
}

std::vector<std::string> FontFamilyNames() {
  FontSystem& fs = Fonts();
  std::lock_guard<std::mutex> lock(fs.mu);
  // Called with fs.mu held; InstalledFontFamilies takes no lock of ours, so this does not
  // deadlock.
  std::vector<std::string> names = InstalledFontFamilies(true);
  // A compatibility name is offered only when the family it resolves to is installed.
  for (const char* form : {"Arial", "Courier New", "Times New Roman", "MS Sans Serif"}) {
    const std::string target = ResolveLocked(fs, form);
    if (std::find(names.begin(), names.end(), target) != names.end()) names.emplace_back(form);
  }
  // Sorted case-insensitively, but std::unique drops only neighbours that are exactly equal.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A null `family` enumerates every name; otherwise only names equal to it ignoring case. The
// callback answering 0 stops the loop, and its last answer is returned; 1 when nothing was
// enumerated.
int EnumFontFamilies(HDC, const char* family, FONTENUMPROCA proc, LPARAM data) {
  if (proc == nullptr) return 0;
  int result = 1;
  for (const std::string& name : FontFamilyNames()) {
    if (family != nullptr && Lower(name) != Lower(family)) continue;
    LOGFONTA lf;
    std::strncpy(lf.lfFaceName, name.c_str(), LF_FACESIZE - 1);
    lf.lfCharSet = ANSI_CHARSET;
    TEXTMETRICA tm;
    const std::string resolved = ResolveFontFamily(name);
    // Pitch is judged from "Mono" in the resolved family name, without opening the font.
    const bool fixed = resolved.find("Mono") != std::string::npos;
    tm.tmPitchAndFamily = static_cast<Byte>(TMPF_TRUETYPE | TMPF_VECTOR | (fixed ? 0 : TMPF_FIXED_PITCH));
    lf.lfPitchAndFamily = fixed ? FIXED_PITCH : VARIABLE_PITCH;
    result = proc(&lf, &tm, TRUETYPE_FONTTYPE, data);
    if (result == 0) break;
  }
  return result;
}

std::string ResolveFontFamily(const std::string& faceName) {
  FontSystem& fs = Fonts();
  std::lock_guard<std::mutex> lock(fs.mu);
  return ResolveLocked(fs, faceName);
}

HFONT CreateFontIndirect(const LOGFONTA* font) {
  if (font == nullptr) return 0;
  auto f = std::make_shared<FontObj>();
  f->lf = *font;
  // Forces a terminator in case the caller's face name fills the whole array.
  f->lf.lfFaceName[LF_FACESIZE - 1] = 0;
  return GdiRegistry::Add(f);
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, const char* faceName) {
  LOGFONTA lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = italic ? 1 : 0;
  lf.lfUnderline = underline ? 1 : 0;
  lf.lfStrikeOut = strikeOut ? 1 : 0;
  lf.lfCharSet = static_cast<Byte>(charSet);
  lf.lfOutPrecision = static_cast<Byte>(outPrecision);
  lf.lfClipPrecision = static_cast<Byte>(clipPrecision);
  lf.lfQuality = static_cast<Byte>(quality);
  lf.lfPitchAndFamily = static_cast<Byte>(pitchAndFamily);
  if (faceName) std::strncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
  return CreateFontIndirect(&lf);
}

// Empty for an unknown handle or a font that cannot be realized.
std::string FontFileOf(HFONT font) {
  auto f = GdiRegistry::Get<FontObj>(font, OBJ_FONT);
  if (!f) return "";
  auto rf = RealizeFont(*f);
  return rf ? rf->file : "";
}

namespace {

struct TextCtx {
  std::shared_ptr<DcObj> dc;
  std::shared_ptr<FontObj> font;
  std::shared_ptr<RealFont> real;
};

// Fails when the DC is unknown, has no font selected, or its font cannot be realized.
std::optional<TextCtx> Ctx(HDC dc) {
  TextCtx c;
  c.dc = FindDc(dc);
  if (!c.dc || !c.dc->st.font.obj) return std::nullopt;
  c.font = c.dc->st.font.obj;
  c.real = RealizeFont(*c.font);
  if (!c.real) return std::nullopt;
  return c;
}

// A plain sum of per-byte advances, with no kerning.
Integer Width(const RealFont& f, const char* text, int count) {
  Integer w = 0;
  for (int i = 0; i < count; ++i) w += f.advance[static_cast<Byte>(text[i])];
  return w;
}

// Draws a run with its left edge at `left` and baseline at `baseline`
// (logical), glyphs at the given x offsets. `opaque` fills `cell` first.
// Glyphs and lines of a run, drawn on `cr` with (ox, oy) as the run origin.
void RunInk(cairo_t* cr, const FontObj& font, const RealFont& f, double ox, double oy, const char* text,
            int count, const std::vector<Integer>& xs, int underlineIndex) {
  // `xs` holds count + 1 offsets, the last being the run's width, which the lines below use as
  // their length. Glyphs, underline, strikeout and the mnemonic underline all become one path
  // filled by one cairo_fill, in the source colour the caller set.
  std::vector<cairo_glyph_t> glyphs;
  glyphs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Byte b = static_cast<Byte>(text[i]);
    glyphs.push_back(cairo_glyph_t{f.glyph[b], ox + xs[static_cast<size_t>(i)], oy});
  }
  cairo_set_font_face(cr, f.face);
  cairo_set_font_size(cr, f.ppem);
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_antialias(
      opts, font.lf.lfQuality == NONANTIALIASED_QUALITY ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, opts);
  cairo_font_options_destroy(opts);
  if (!glyphs.empty()) cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  const Integer total = count > 0 ? xs[static_cast<size_t>(count)] : 0;
  if (font.lf.lfUnderline) cairo_rectangle(cr, ox, oy + f.underlinePos, total, f.underlineSize);
  if (font.lf.lfStrikeOut) cairo_rectangle(cr, ox, oy - f.strikePos, total, f.strikeSize);
  if (underlineIndex >= 0 && underlineIndex < count) {
    const Integer x0 = xs[static_cast<size_t>(underlineIndex)];
    const Integer x1 = xs[static_cast<size_t>(underlineIndex) + 1];
    cairo_rectangle(cr, ox + x0, oy + f.underlinePos, x1 - x0, f.underlineSize);
  }
  cairo_fill(cr);
}

// Blends `color` over `count` pixels by 8-bit coverage `m`: each channel
// becomes (c*a + d*(255-a)) / 255 rounded, the alpha byte `alpha`; pixels
// without coverage stay as they are. (v + 128 + ((v + 128) >> 8)) >> 8 equals
// (v + 127) / 255 for every v up to 255 * 255, which keeps every step within
// 16 bits and lets four pixels go at once.
void BlendCoverage(uint32_t* px, const unsigned char* m, Integer count, uint32_t color, uint32_t alpha) {
  Integer x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i c16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(color)), zero);
  const __m128i ff = _mm_set1_epi16(255), half = _mm_set1_epi16(128);
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF), a32 = _mm_set1_epi32(static_cast<int>(alpha));
  auto blend2 = [&](__m128i d16, __m128i a16) {
    // Each 16-bit lane holds c*a + d*(255-a) + 128, at most 255*255 + 128 = 65153, so nothing
    // overflows. For c = 255, d = 0, a = 128: v = 32768, and (32768 + 128) >> 8 = 128, which is
    // 32640 / 255.
    __m128i v = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c16, a16), _mm_mullo_epi16(d16, _mm_sub_epi16(ff, a16))), half);
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
  };
  for (; x + 4 <= count; x += 4) {
    uint32_t four;
    std::memcpy(&four, m + x, sizeof four);
    if (four == 0) continue;  // most of a run's box is blank around the glyphs
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + x));
    __m128i a = _mm_cvtsi32_si128(static_cast<int>(four));
    a = _mm_unpacklo_epi8(a, a);
    // The alpha byte's coverage is replicated too, but it is masked off and replaced by `alpha`
    // below.
    a = _mm_unpacklo_epi16(a, a);  // each pixel's coverage in all four of its bytes
    const __m128i lo = blend2(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(a, zero));
    const __m128i hi = blend2(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(a, zero));
    const __m128i out = _mm_or_si128(_mm_and_si128(_mm_packus_epi16(lo, hi), rgb), a32);
    // Pixels with zero coverage keep their original value, alpha byte included, exactly as in the
    // scalar loop.
    const __m128i keep = _mm_cmpeq_epi32(a, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px + x),
                     _mm_or_si128(_mm_and_si128(keep, d), _mm_andnot_si128(keep, out)));
  }
#endif
  const uint32_t colorRb = color & 0xFF00FFu, colorG = (color >> 8) & 0xFFu;
  for (; x < count; ++x) {
    const uint32_t a = m[x];
    if (a == 0) continue;
    // Red and blue share a word in 16-bit lanes that cannot carry into each other.
    const uint32_t d = px[x];
    // Each 16-bit lane of red or blue holds at most 65153, so the 0x800080 rounding and the
    // shifted add cannot carry between lanes.
    uint32_t rb = colorRb * a + (d & 0xFF00FFu) * (255 - a) + 0x800080u;
    rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
    uint32_t g = colorG * a + ((d >> 8) & 0xFFu) * (255 - a) + 128;
    g = (g + (g >> 8)) >> 8;
    px[x] = rb | (g << 8) | alpha;
  }
}

// Draws a run with its left edge at `left` and baseline at `baseline`
// (logical), glyphs at the given x offsets; `fill` (background colour) first.
// On pixel surfaces the glyphs are rendered into an upright coverage mask and
// blended in, so text looks the same on bitmaps (stored bottom-up) and on
// windows.
void DrawRun(DcObj& dc, const FontObj& font, const RealFont& f, Integer left, Integer baseline,
             const char* text, int count, const std::vector<Integer>& xs, const RECT* fill,
             const RECT* clip, int underlineIndex) {
  // The background is filled first, in the background colour, within the optional clip, even when
  // the run has no characters.
  if (fill && !fill->IsEmpty()) {
    cairo_t* cr = BeginCairo(dc);
    if (cr == nullptr) return;
    if (clip) {
      cairo_rectangle(cr, clip->left, clip->top, clip->Width(), clip->Height());
      cairo_clip(cr);
    }
    SetCairoColor(cr, dc.st.bkColor);
    cairo_rectangle(cr, fill->left, fill->top, fill->Width(), fill->Height());
    cairo_fill(cr);
    EndCairo(dc, cr);
  }
  if (count == 0) return;
  // PDF output takes the glyphs as vector text in logical coordinates, with no mask.
  if (dc.kind == DcObj::Kind::Pdf) {
    cairo_t* cr = BeginCairo(dc);
    if (cr == nullptr) return;
    if (clip) {
      cairo_rectangle(cr, clip->left, clip->top, clip->Width(), clip->Height());
      cairo_clip(cr);
    }
    SetCairoColor(cr, dc.st.textColor);
    RunInk(cr, font, f, left, baseline, text, count, xs, underlineIndex);
    EndCairo(dc, cr);
    return;
  }
  TRegion region = dc.EffectiveClip();
  if (clip) region = region.Intersect(dc.ToDevice(*clip));
  const POINT o = dc.ToDevice(left, baseline);
  // The mask box reaches ppem + 2 pixels past the cell on every side so overhanging glyphs are not
  // cut off; with a ppem of 14 that is 16 pixels. It is then cut down to the clip box.
  const Integer margin = static_cast<Integer>(f.ppem) + 2;  // overhanging glyphs
  const RECT want{o.x - margin, o.y - f.tm.tmAscent - margin, o.x + xs.back() + margin,
                  o.y + f.tm.tmDescent + margin};
  const RECT clipBox = region.Box();
  const RECT box{std::max(want.left, clipBox.left), std::max(want.top, clipBox.top),
                 std::min(want.right, clipBox.right), std::min(want.bottom, clipBox.bottom)};
  if (box.IsEmpty()) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, box.Width(), box.Height());
  cairo_t* cr = cairo_create(mask);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  // The run origin is shifted so the box's top-left corner is the mask's (0, 0), and only coverage
  // is drawn there.
  RunInk(cr, font, f, o.x - box.left, o.y - box.top, text, count, xs, underlineIndex);
  cairo_destroy(cr);
  cairo_surface_flush(mask);
  const unsigned char* data = cairo_image_surface_get_data(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  // When the pixels cannot be had, nothing is blended, but the mask is still freed below.
  auto t = BeginPixels(dc, true);
  if (t) {
    const uint32_t color = ColorToPixel(ResolveColor(dc.st.textColor)) | t->alpha;
    // Blending follows each rectangle of the clip region inside the box, so the text never leaves
    // the clip.
    for (const RECT& r : region.Intersect(box).Rects()) {
      for (Integer y = r.top; y < r.bottom; ++y) {
        const unsigned char* m = data + static_cast<size_t>(y - box.top) * stride + (r.left - box.left);
        BlendCoverage(t->Row(y) + (r.left + t->ox), m, r.Width(), color, t->alpha);
      }
    }
    EndPixels(dc);
  }
  cairo_surface_destroy(mask);
}

// When `dx` is given, its entries replace the font's advances; xs[count] is always the run's total
// width.
std::vector<Integer> Offsets(const RealFont& f, const char* text, int count, const Integer* dx) {
  std::vector<Integer> xs(static_cast<size_t>(count) + 1, 0);
  for (int i = 0; i < count; ++i) {
    xs[static_cast<size_t>(i) + 1] = xs[static_cast<size_t>(i)] + (dx ? dx[i] : f.advance[static_cast<Byte>(text[i])]);
  }
  return xs;
}

}  // namespace

// The cached metrics are shared by fonts that differ only in underline or strikeout, so those
// fields, weight and italic are taken from this font's own LOGFONT.
BOOL GetTextMetrics(HDC dc, TEXTMETRICA* out) {
  auto c = Ctx(dc);
  if (!c || out == nullptr) return 0;
  *out = c->real->tm;
  out->tmWeight = c->font->lf.lfWeight == 0 ? FW_NORMAL : c->font->lf.lfWeight;
  out->tmItalic = c->font->lf.lfItalic ? 1 : 0;
  out->tmUnderlined = c->font->lf.lfUnderline ? 1 : 0;
  out->tmStruckOut = c->font->lf.lfStrikeOut ? 1 : 0;
  return 1;
}

BOOL GetTextExtentPoint32(HDC dc, const char* text, int count, SIZE* out) {
  auto c = Ctx(dc);
  // A negative count is rejected. The height is the cell height even for an empty string.
  if (!c || out == nullptr || count < 0 || (text == nullptr && count > 0)) return 0;
  out->cx = Width(*c->real, text, count);
  out->cy = c->real->tm.tmHeight;
  return 1;
}

BOOL GetCharWidth(HDC dc, UINT first, UINT last, Integer* widths) {
  auto c = Ctx(dc);
  // Only byte values 0 to 255; `widths` must hold last - first + 1 entries.
  if (!c || widths == nullptr || first > last || last > 255) return 0;
  for (UINT ch = first; ch <= last; ++ch) widths[ch - first] = c->real->advance[ch];
  return 1;
}

// Gives the requested face name, not the resolved family. A null `out` asks for the length
// including the terminator; otherwise at most size - 1 bytes are copied, and the count returned
// excludes the terminator.
int GetTextFace(HDC dc, int size, char* out) {
  auto c = Ctx(dc);
  if (!c) return 0;
  const std::string name(c->font->lf.lfFaceName, strnlen(c->font->lf.lfFaceName, LF_FACESIZE));
  if (out == nullptr) return static_cast<int>(name.size()) + 1;
  if (size <= 0) return 0;
  const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, name.data(), n);
  out[n] = 0;
  return static_cast<int>(n);
}

UINT SetTextAlign(HDC dc, UINT align) {
  auto d = FindDc(dc);
  // 0xFFFFFFFF is the failure value, since 0 is a valid alignment.
  if (!d) return 0xFFFFFFFF;
  const UINT old = d->st.textAlign;
  d->st.textAlign = align;
  return old;
}

UINT GetTextAlign(HDC dc) {
  auto d = FindDc(dc);
  return d ? d->st.textAlign : 0xFFFFFFFF;
}

BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* r, const char* text, int count,
                const Integer* dx) {
  auto c = Ctx(dc);
  if (!c || count < 0 || (text == nullptr && count > 0)) return 0;
  DcObj& d = *c->dc;
  const RealFont& f = *c->real;
  const UINT align = d.st.textAlign;
  // With TA_UPDATECP, the given x and y are ignored in favour of the current position, which is
  // moved after drawing.
  if (align & TA_UPDATECP) {
    x = d.st.current.x;
    y = d.st.current.y;
  }
  const std::vector<Integer> xs = Offsets(f, text, count, dx);
  const Integer width = xs.back();
  Integer left = x;
  // Masking with TA_CENTER yields left, right or centre. With x 100 and width 40, right alignment
  // puts the left edge at 60 and centring at 80.
  switch (align & TA_CENTER) {
    case TA_RIGHT: left = x - width; break;
    case TA_CENTER: left = x - width / 2; break;
    default: break;
  }
  // By default y is the top of the cell. TA_BASELINE puts the baseline at y, and TA_BOTTOM puts
  // the cell's bottom there, so the baseline is y minus the descent.
  Integer baseline = y + f.tm.tmAscent;
  if ((align & TA_BASELINE) == TA_BASELINE) baseline = y;
  else if ((align & TA_BASELINE) == TA_BOTTOM) baseline = y - f.tm.tmDescent;
  const RECT cell{left, baseline - f.tm.tmAscent, left + width, baseline + f.tm.tmDescent};
  // ETO_OPAQUE with a rectangle fills that rectangle; otherwise an opaque background mode fills
  // only the text cell.
  const RECT* fill = nullptr;
  if ((options & ETO_OPAQUE) && r != nullptr) fill = r;
  else if (d.st.bkMode == OPAQUE) fill = &cell;
  // The first call draws no characters, so DrawRun returns right after filling `r`. The second
  // then fills the cell and draws the text.
  if ((options & ETO_OPAQUE) && r != nullptr && d.st.bkMode == OPAQUE) {
    // Both: the rectangle first, then the text cell.
    DrawRun(d, *c->font, f, left, baseline, text, 0, xs, r, (options & ETO_CLIPPED) ? r : nullptr, -1);
    fill = &cell;
  }
  DrawRun(d, *c->font, f, left, baseline, text, count, xs, fill, (options & ETO_CLIPPED) ? r : nullptr, -1);
  if (align & TA_UPDATECP) {
    // Left alignment moves the current position past the text and right alignment moves it back
    // before it; centred text leaves it where it was.
    if ((align & TA_CENTER) == TA_LEFT) d.st.current.x = x + width;
    else if ((align & TA_CENTER) == TA_RIGHT) d.st.current.x = x - width;
  }
  return 1;
}

BOOL TextOut(HDC dc, int x, int y, const char* text, int count) {
  return ExtTextOut(dc, x, y, 0, nullptr, text, count, nullptr);
}

// ---- DrawText ----

namespace {

struct Line {
  std::string text;
  int underline = -1;  // index of the "&"-marked character
};

// Advances of a line with tabs expanded to multiples of eight average widths.
std::vector<Integer> LineOffsets(const RealFont& f, const std::string& s, bool expandTabs) {
  std::vector<Integer> xs(s.size() + 1, 0);
  const Integer tab = std::max(1, 8 * f.tm.tmAveCharWidth);
  for (size_t i = 0; i < s.size(); ++i) {
    const Byte b = static_cast<Byte>(s[i]);
    if (b == '\t' && expandTabs) {
      xs[i + 1] = (xs[i] / tab + 1) * tab;
    } else {
      xs[i + 1] = xs[i] + f.advance[b];
    }
  }
  return xs;
}

// "&&" gives one "&" and "&x" marks x for underlining, only the first such mark counting. A lone
// "&" at the end is dropped. "&File" becomes "File" with index 0; "A&&B" becomes "A&B" with none.
Line StripPrefix(const std::string& s, bool noPrefix) {
  Line out;
  if (noPrefix) {
    out.text = s;
    return out;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (i + 1 >= s.size()) break;
      ++i;
      if (s[i] != '&' && out.underline < 0) out.underline = static_cast<int>(out.text.size());
    }
    out.text += s[i];
  }
  return out;
}

std::vector<Line> WrapLine(const RealFont& f, const Line& line, Integer width, bool expandTabs) {
  std::vector<Line> out;
  const std::string& s = line.text;
  const std::vector<Integer> xs = LineOffsets(f, s, expandTabs);
  size_t start = 0;
  while (true) {
    // Longest prefix from start that fits, broken after a space.
    size_t end = start;
    size_t lastBreak = std::string::npos;
    // Widths are measured from `start`, so each wrapped line starts again at 0.
    while (end < s.size() && xs[end + 1] - xs[start] <= width) {
      if (s[end] == ' ') lastBreak = end;
      ++end;
    }
    // The end of the text or a space right after the fitting prefix is the break. Otherwise the
    // last space inside the prefix is.
    if (end >= s.size()) {
      lastBreak = s.size();
    } else if (s[end] == ' ') {
      lastBreak = end;
    } else if (lastBreak == std::string::npos) {
      // A word wider than the rectangle stays whole on its own line.
      lastBreak = end;
      while (lastBreak < s.size() && s[lastBreak] != ' ') ++lastBreak;
    }
    Line part;
    part.text = s.substr(start, lastBreak - start);
    // The mnemonic index is carried into the part that contains it, relative to the part's start.
    if (line.underline >= static_cast<int>(start) && line.underline < static_cast<int>(lastBreak)) {
      part.underline = line.underline - static_cast<int>(start);
    }
    while (!part.text.empty() && part.text.back() == ' ') part.text.pop_back();
    out.push_back(part);
    // Spaces after the break are skipped so the next line does not begin with them; nothing but
    // spaces left ends the wrapping.
    size_t next = lastBreak;
    while (next < s.size() && s[next] == ' ') ++next;
    if (next >= s.size()) break;
    start = next;
  }
  // An empty line still gives one line, so blank lines keep their height.
  if (out.empty()) out.push_back(Line{});
  return out;
}

// Characters are dropped from the end until the text plus "..." fits. If nothing fits, "..." alone
// is used even when wider than `width`. A mnemonic whose character was cut is dropped.
void Ellipsize(const RealFont& f, Line& line, Integer width, bool expandTabs) {
  if (LineOffsets(f, line.text, expandTabs).back() <= width) return;
  std::string t = line.text;
  while (!t.empty() && LineOffsets(f, t + "...", expandTabs).back() > width) t.pop_back();
  line.text = t + "...";
  if (line.underline >= static_cast<int>(t.size())) line.underline = -1;
}

}  // namespace

int DrawText(HDC dc, const char* text, int count, RECT* r, UINT format) {
  auto c = Ctx(dc);
  if (!c || r == nullptr || text == nullptr) return 0;
  // A negative count means the text runs to its terminator.
  if (count < 0) count = static_cast<int>(std::strlen(text));
  DcObj& d = *c->dc;
  const RealFont& f = *c->real;
  const std::string all(text, static_cast<size_t>(count));
  const bool single = format & DT_SINGLELINE;
  const bool tabs = format & DT_EXPANDTABS;
  const Integer boxWidth = r->Width();

  std::vector<Line> lines;
  if (single) {
    lines.push_back(StripPrefix(all, format & DT_NOPREFIX));
  } else {
    size_t i = 0;
    while (true) {
      // Lines break at "\r", "\n" or "\r\n", each one break. A break at the very end adds no empty
      // last line, so "a\n\nb" gives three lines but "a\n" one.
      size_t j = all.find_first_of("\r\n", i);
      const std::string part = all.substr(i, j == std::string::npos ? std::string::npos : j - i);
      const Line l = StripPrefix(part, format & DT_NOPREFIX);
      if (format & DT_WORDBREAK) {
        for (auto& w : WrapLine(f, l, boxWidth, tabs)) lines.push_back(w);
      } else {
        lines.push_back(l);
      }
      if (j == std::string::npos) break;
      if (all[j] == '\r' && j + 1 < all.size() && all[j + 1] == '\n') ++j;
      i = j + 1;
      if (i >= all.size()) break;
    }
  }
  if (format & DT_END_ELLIPSIS) {
    for (auto& l : lines) Ellipsize(f, l, boxWidth, tabs);
  }
  const Integer lineHeight = f.tm.tmHeight;
  const Integer textHeight = lineHeight * static_cast<Integer>(lines.size());
  Integer maxWidth = 0;
  std::vector<std::vector<Integer>> offsets;
  for (const auto& l : lines) {
    offsets.push_back(LineOffsets(f, l.text, tabs));
    maxWidth = std::max(maxWidth, offsets.back().back());
  }
  // DT_CALCRECT draws nothing; it sets the rectangle's right and bottom to fit the lines as
  // wrapped and ellipsized, and answers their height.
  if (format & DT_CALCRECT) {
    r->right = r->left + maxWidth;
    r->bottom = r->top + textHeight;
    return textHeight;
  }
  Integer top = r->top;
  // Vertical placement applies only to a single line: a 20-pixel rectangle and a 16-pixel line put
  // the top 2 pixels down.
  if (single && (format & DT_VCENTER)) top = r->top + (r->Height() - lineHeight) / 2;
  else if (single && (format & DT_BOTTOM)) top = r->bottom - lineHeight;
  // Text is clipped to the rectangle unless DT_NOCLIP is given.
  const RECT* clip = (format & DT_NOCLIP) ? nullptr : r;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Integer w = offsets[i].back();
    Integer left = r->left;
    if (format & DT_CENTER) left = r->left + (boxWidth - w) / 2;
    else if (format & DT_RIGHT) left = r->right - w;
    const Integer lineTop = top + lineHeight * static_cast<Integer>(i);
    const RECT cell{left, lineTop, left + w, lineTop + lineHeight};
    const std::string& s = lines[i].text;
    // Tabs are space, not glyphs.
    std::string drawn = s;
    // The offsets already hold the tab stops, so the tab byte only needs to draw as blank.
    if (tabs) std::replace(drawn.begin(), drawn.end(), '\t', ' ');
    DrawRun(d, *c->font, f, left, lineTop + f.tm.tmAscent, drawn.c_str(), static_cast<int>(drawn.size()),
            offsets[i], d.st.bkMode == OPAQUE ? &cell : nullptr, clip, lines[i].underline);
  }
  // With vertical placement, the answer is the distance from the rectangle's top to the bottom of
  // the line.
  if (single && (format & (DT_VCENTER | DT_BOTTOM))) return top - r->top + lineHeight;
  return textHeight;
}

#if defined(__SANITIZE_ADDRESS__)
// fontconfig loses a few bytes while it parses its configuration files, in
// the library itself; leak checking of programs that draw text must not fail
// on it. (Only one such hook may exist per program: add further patterns here.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
