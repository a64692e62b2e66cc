/*
 * Reduces a bitmap to 8-bit palette colours. ReduceBitmapColors converts the source to 24-bit and
 * picks a palette: fixed, octree-quantized from the pixels, or the caller's. It also picks a
 * lookup that maps RGB to a palette index, then walks each row through a ditherer, which corrects
 * a pixel by the error spread from earlier pixels before looking it up. Ditherers alternate row
 * direction, and the row loop asks the ditherer for each next column. Lookups and palettes agree
 * on order: a cube entry is 36r + 6g + b, and a grey entry's index is its level.
 */
#include "gif/gifreduce.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

// alignment is in bits and must be a power of two: width 3 at 24 bits with 32-bit alignment gives
// (72 + 31) & ~31 = 96 bits, which is 12 bytes.
Integer ScanLineBytes(Integer width, Integer bitsPerPixel, Integer alignment) {
  return ((width * bitsPerPixel + alignment - 1) & ~(alignment - 1)) / 8;
}

namespace {
// RGBQUAD stores blue first; the fourth byte is 0.
RGBQUAD Quad(Byte r, Byte g, Byte b) { return RGBQUAD{b, g, r, 0}; }
}  // namespace

// 216 entries with channel steps of 51 from 0 to 255; entry 36r + 6g + b is the order that
// TNetscapeColorLookup answers in.
TGIFPalette CreateCubePalette() {
  TGIFPalette p;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        p.push_back(Quad(static_cast<Byte>(51 * r), static_cast<Byte>(51 * g), static_cast<Byte>(51 * b)));
  return p;
}

TGIFPalette CreateGrayPalette256() {
  TGIFPalette p;
  for (int i = 0; i < 256; ++i) p.push_back(Quad(static_cast<Byte>(i), static_cast<Byte>(i), static_cast<Byte>(i)));
  return p;
}

TGIFPalette CreateMonochromePalette() { return {Quad(0, 0, 0), Quad(255, 255, 255)}; }

TGIFPalette CreateSystemGrayPalette() {
  return {Quad(0, 0, 0), Quad(128, 128, 128), Quad(192, 192, 192), Quad(255, 255, 255)};
}

TGIFPalette CreateSystemPalette20() {
  return {Quad(0, 0, 0),       Quad(128, 0, 0),     Quad(0, 128, 0),     Quad(128, 128, 0),
          Quad(0, 0, 128),     Quad(128, 0, 128),   Quad(0, 128, 128),   Quad(192, 192, 192),
          Quad(192, 220, 192), Quad(166, 202, 240), Quad(255, 251, 240), Quad(160, 160, 164),
          Quad(128, 128, 128), Quad(255, 0, 0),     Quad(0, 255, 0),     Quad(255, 255, 0),
          Quad(0, 0, 255),     Quad(255, 0, 255),   Quad(0, 255, 255),   Quad(255, 255, 255)};
}

// The screen keeps no halftone palette of its own: the static 20 colours
// with the 216-colour cube between them stand in.
TGIFPalette CreateScreenHalftonePalette() {
  // 236 entries in all: system entries 0 to 9, the 216-colour cube, then system entries 10 to 19.
  TGIFPalette sys = CreateSystemPalette20(), cube = CreateCubePalette();
  TGIFPalette p(sys.begin(), sys.begin() + 10);
  p.insert(p.end(), cube.begin(), cube.end());
  p.insert(p.end(), sys.begin() + 10, sys.end());
  return p;
}

// ---- octree ----

namespace {

// Once a node is a leaf, its sums total the channels of every pixel counted there; NextReducible
// links the internal nodes of one level.
struct TOctreeNode {
  bool Leaf = false;
  uint32_t PixelCount = 0, RedSum = 0, GreenSum = 0, BlueSum = 0;
  TOctreeNode* NextReducible = nullptr;
  std::array<std::unique_ptr<TOctreeNode>, 8> Children;
};

class TColorQuantizer {
 public:
  // colorBits is the depth at which nodes become leaves.
  TColorQuantizer(Integer maxColors, Integer colorBits)
      : maxColors_(std::max(maxColors, 1)), colorBits_(std::clamp(colorBits, 1, 8)) {}

  void AddColor(Byte r, Byte g, Byte b) {
    AddAt(root_, r, g, b, 0);
    while (leaves_ > maxColors_ && Reduce()) {
    }
  }

  TGIFPalette Palette() const {
    TGIFPalette p;
    Walk(root_.get(), p);
    return p;
  }

 private:
  void AddAt(std::unique_ptr<TOctreeNode>& node, Byte r, Byte g, Byte b, Integer level) {
    if (!node) {
      node = std::make_unique<TOctreeNode>();
      if (level == colorBits_) {
        node->Leaf = true;
        ++leaves_;
      } else {
        // A new internal node goes to the head of its level's list, so the newest node of the
        // deepest level is merged first.
        node->NextReducible = reducible_[level];
        reducible_[level] = node.get();
      }
    }
    if (node->Leaf) {
      ++node->PixelCount;
      node->RedSum += r;
      node->GreenSum += g;
      node->BlueSum += b;
      return;
    }
    // The child is chosen by this level's bit of each channel, red highest: at level 0, r 200, g
    // 100, b 130 give bits 1, 0, 1, so child 5.
    Integer m = 0x80 >> level, s = 7 - level;
    Integer child = (((r & m) >> s) << 2) | (((g & m) >> s) << 1) | ((b & m) >> s);
    AddAt(node->Children[child], r, g, b, level + 1);
  }

  bool Reduce() {
    // Deepest level first. Every internal node below that level has already been merged, so the
    // children merged here are all leaves, and leaves_ drops by their count less the one leaf the
    // node becomes.
    Integer level = colorBits_ - 1;
    while (level >= 0 && !reducible_[level]) --level;
    if (level < 0) return false;
    TOctreeNode* node = reducible_[level];
    reducible_[level] = node->NextReducible;
    Integer children = 0;
    for (auto& c : node->Children) {
      if (!c) continue;
      node->PixelCount += c->PixelCount;
      node->RedSum += c->RedSum;
      node->GreenSum += c->GreenSum;
      node->BlueSum += c->BlueSum;
      c.reset();
      ++children;
    }
    node->Leaf = true;
    leaves_ -= children - 1;
    return true;
  }

  // Leaves are listed depth first in child order, each as the average of its pixels.
  static void Walk(const TOctreeNode* n, TGIFPalette& p) {
    if (!n) return;
    if (n->Leaf) {
      if (n->PixelCount == 0)
        p.push_back(Quad(0, 0, 0));
      else
        p.push_back(Quad(static_cast<Byte>(n->RedSum / n->PixelCount),
                         static_cast<Byte>(n->GreenSum / n->PixelCount),
                         static_cast<Byte>(n->BlueSum / n->PixelCount)));
      return;
    }
    for (const auto& c : n->Children) Walk(c.get(), p);
  }

  std::unique_ptr<TOctreeNode> root_;
  Integer leaves_ = 0;
  std::array<TOctreeNode*, 8> reducible_{};
  Integer maxColors_, colorBits_;
};

}  // namespace

TGIFPalette BuildOctreePalette(const TDib& source, Integer colors, Integer colorBits,
                               bool systemColors) {
  assert(source.BitsPerPixel() == 24);
  // With system colours kept, only 236 found colours fit between the 20 fixed ones.
  TColorQuantizer q(systemColors ? 236 : colors, colorBits);
  for (Integer y = 0; y < source.Height(); ++y) {
    // Rows are stored blue, green, red.
    const Byte* line = source.ScanLine(y);
    for (Integer x = 0; x < source.Width(); ++x)
      q.AddColor(line[3 * x + 2], line[3 * x + 1], line[3 * x]);
  }
  TGIFPalette found = q.Palette();
  if (!systemColors) {
    // Entries past the colours found stay black.
    found.resize(static_cast<size_t>(std::max(colors, 1)));
    return found;
  }
  TGIFPalette sys = CreateSystemPalette20();
  // System colours take entries 0 to 9 and 246 to 255, and found colours start at 10; any entry
  // not filled stays zero, which is black.
  TGIFPalette p(256);
  std::copy(sys.begin(), sys.begin() + 10, p.begin());
  std::copy(sys.begin() + 10, sys.end(), p.begin() + 246);
  for (size_t i = 0; i < found.size() && i < 236; ++i) p[10 + i] = found[i];
  return p;
}

// ---- lookups ----

TFastColorLookup::TFastColorLookup(const TGIFPalette& palette)
    : entries_(palette.begin(), palette.begin() + std::min<size_t>(palette.size(), 256)),
      cache_(32768, -1) {
  // The cache has one cell per colour at 5 bits per channel (32 × 32 × 32). A cell that a palette
  // entry falls in starts with the first such entry; the others fill on first use.
  colors_ = static_cast<Integer>(entries_.size());
  for (Integer i = 0; i < colors_; ++i) {
    const RGBQUAD& e = entries_[i];
    Integer cell = (e.rgbRed >> 3) + (e.rgbGreen >> 3) * 32 + (e.rgbBlue >> 3) * 1024;
    if (cache_[cell] < 0) cache_[cell] = static_cast<int16_t>(i);
  }
}

TLookupResult TFastColorLookup::MatchColor(Byte r, Byte g, Byte b) {
  // For example r 200, g 100, b 30 give 25 + 12 × 32 + 3 × 1024 = 3481; every colour in a cell
  // gets the same answer.
  Integer cell = (r >> 3) + (g >> 3) * 32 + (b >> 3) * 1024;
  Integer index = cache_[cell];
  if (index < 0) {
    // On a miss, all entries are compared by the sum of channel differences; the first closest
    // wins and is cached for the whole cell.
    Integer best = 1 << 30;
    index = 0;
    for (Integer i = 0; i < colors_; ++i) {
      const RGBQUAD& e = entries_[i];
      Integer d = std::abs(e.rgbRed - r) + std::abs(e.rgbGreen - g) + std::abs(e.rgbBlue - b);
      if (d < best) {
        best = d;
        index = i;
      }
    }
    cache_[cell] = static_cast<int16_t>(index);
  }
  const RGBQUAD& e = entries_[index];
  return {index, e.rgbRed, e.rgbGreen, e.rgbBlue};
}

TLookupResult TNetscapeColorLookup::MatchColor(Byte r, Byte g, Byte b) {
  // Each channel maps to a cube step from 0 to 5: 180 gives 183 / 51 = 3, so value 153, and 255
  // gives 5.
  Integer qr = (r + 3) / 51, qg = (g + 3) / 51, qb = (b + 3) / 51;
  return {36 * qr + 6 * qg + qb, static_cast<Byte>(51 * qr), static_cast<Byte>(51 * qg),
          static_cast<Byte>(51 * qb)};
}

TLookupResult TGrayScaleLookup::MatchColor(Byte r, Byte g, Byte b) {
  // The weights 77, 150 and 29 sum to 256, so >> 8 yields a grey level from 0 to 255 that is also
  // its index; white gives 255.
  Byte y = static_cast<Byte>((29 * b + 150 * g + 77 * r) >> 8);
  return {y, y, y, y};
}

TLookupResult TMonochromeLookup::MatchColor(Byte r, Byte g, Byte b) {
  // The same weighted sum decides: below 32513 is black (index 0), otherwise white (index 1).
  if (29 * b + 150 * g + 77 * r < 32513) return {0, 0, 0, 0};
  return {1, 255, 255, 255};
}

// ---- ditherers ----

TLookupResult TDitherEngine::MapPixel(Byte r, Byte g, Byte b) {
  column_ += direction_;
  return lookup_.MatchColor(r, g, b);
}

void TDitherEngine::EndRow() {
  direction_ = -direction_;
  // Rows alternate direction: after a left-to-right row, the next one starts at the last column
  // and runs left.
  column_ = direction_ > 0 ? 0 : width_ - 1;
}

TFloydSteinbergDitherer::TFloydSteinbergDitherer(Integer width, TColorLookup& lookup)
    : TDitherEngine(width, lookup) {
  // Each channel's error row is two slots wider than the image, so the slots beside both ends
  // exist; Row[column + 1] belongs to column.
  for (auto& c : channels_) c.Row.assign(static_cast<size_t>(width) + 2, 0);
}

Integer TFloydSteinbergDitherer::Correct(TChannel& c, Byte input) const {
  // The row error and the 7/16 carried from the previous pixel are in sixteenths, rounded by
  // adding 8.
  return std::clamp(input + (c.Row[column_ + 1] + c.Carry + 8) / 16, 0, 255);
}

void TFloydSteinbergDitherer::Spread(TChannel& c, Integer e) {
  // The slot behind this pixel has been read: it now collects the row
  // below's error (3/16 from here, 5/16 from the pixel behind, 1/16 from
  // the one before that).
  c.Row[column_ + 1 - direction_] = c.BelowBehind + 3 * e;
  // This column's share of the row below (the previous pixel's 1/16 plus this pixel's 5/16), and
  // the 1/16 meant for the next column, wait in BelowBehind and Below until their slots have been
  // read.
  c.BelowBehind = c.Below + 5 * e;
  c.Below = e;
  c.Carry = 7 * e;
}

TLookupResult TFloydSteinbergDitherer::MapPixel(Byte r, Byte g, Byte b) {
  Integer cr = Correct(channels_[0], r), cg = Correct(channels_[1], g), cb = Correct(channels_[2], b);
  TLookupResult m = lookup_.MatchColor(static_cast<Byte>(cr), static_cast<Byte>(cg), static_cast<Byte>(cb));
  Spread(channels_[0], cr - m.Red);
  Spread(channels_[1], cg - m.Green);
  Spread(channels_[2], cb - m.Blue);
  column_ += direction_;
  return m;
}

void TFloydSteinbergDitherer::Skip() {
  // A skipped pixel passes no error on.
  for (auto& c : channels_) Spread(c, 0);
  column_ += direction_;
}

void TFloydSteinbergDitherer::EndRow() {
  for (auto& c : channels_) {
    // The pending value for the last column is stored, the 1/16 aimed past the end is dropped, and
    // the carries start fresh.
    c.Row[column_ + 1 - direction_] = c.BelowBehind;
    c.Carry = c.BelowBehind = c.Below = 0;
  }
  TDitherEngine::EndRow();
}

TKernelDitherer::TKernelDitherer(Integer width, TColorLookup& lookup, Integer divisor,
                                 Integer rows, Integer pad, std::vector<TTap> taps)
    : TDitherEngine(width, lookup), divisor_(divisor), pad_(pad), taps_(std::move(taps)) {
  // Each channel has `rows` error rows of width + 2 × pad slots, with row 0 as the current row;
  // pad must cover the largest tap offset so writes near the ends stay in range.
  for (auto& ch : rows_)
    ch.assign(static_cast<size_t>(rows), std::vector<Integer>(static_cast<size_t>(width + 2 * pad), 0));
}

TLookupResult TKernelDitherer::MapPixel(Byte r, Byte g, Byte b) {
  const Integer at = column_ + pad_;
  Integer in[3] = {r, g, b}, corrected[3];
  for (int c = 0; c < 3; ++c) {
    // Integer division truncates toward zero, as the rounding expects.
    corrected[c] = std::clamp(in[c] + (rows_[c][0][at] + divisor_ / 2) / divisor_, 0, 255);
  }
  TLookupResult m = lookup_.MatchColor(static_cast<Byte>(corrected[0]), static_cast<Byte>(corrected[1]),
                                       static_cast<Byte>(corrected[2]));
  Integer chosen[3] = {m.Red, m.Green, m.Blue};
  for (int c = 0; c < 3; ++c) {
    Integer e = corrected[c] - chosen[c];
    if (e == 0) continue;
    // Offsets are mirrored by the row direction, so taps always point ahead of the scan.
    for (const TTap& t : taps_) rows_[c][t.Row][at + t.Offset * direction_] += e * t.Weight;
  }
  column_ += direction_;
  return m;
}

void TKernelDitherer::Skip() { column_ += direction_; }

void TKernelDitherer::EndRow() {
  for (auto& ch : rows_) {
    // The finished row is cleared and rotated to the end, so the next row's gathered errors become
    // row 0.
    std::fill(ch[0].begin(), ch[0].end(), 0);
    std::rotate(ch.begin(), ch.begin() + 1, ch.end());
  }
  TDitherEngine::EndRow();
}

std::unique_ptr<TDitherEngine> CreateDitherer(TDitherKind kind, Integer width, TColorLookup& lookup) {
  using T = TKernelDitherer::TTap;
  // Five-wide, three-row kernels: two taps ahead on this row and five centred taps on each of the
  // next two rows, with zero weights left out.
  auto fiveByThree = [&](Integer divisor, Integer a1, Integer a2, std::array<Integer, 5> r1,
                         std::array<Integer, 5> r2) {
    std::vector<T> taps = {{0, 1, a1}, {0, 2, a2}};
    for (int i = 0; i < 5; ++i) {
      if (r1[i]) taps.push_back({1, i - 2, r1[i]});
      if (r2[i]) taps.push_back({2, i - 2, r2[i]});
    }
    return std::make_unique<TKernelDitherer>(width, lookup, divisor, 3, 2, taps);
  };
  switch (kind) {
    case dtNearest: return std::make_unique<TDitherEngine>(width, lookup);
    case dtFloydSteinberg: return std::make_unique<TFloydSteinbergDitherer>(width, lookup);
    // Each kernel's weights sum to its divisor, e.g. Stucki 8 + 4 + 20 + 10 = 42, so all of a
    // pixel's error is passed on.
    case dtStucki: return fiveByThree(42, 8, 4, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1});
    case dtSierra: return fiveByThree(32, 5, 3, {2, 4, 5, 4, 2}, {0, 2, 3, 2, 0});
    case dtJaJuNi: return fiveByThree(48, 7, 5, {3, 5, 7, 5, 3}, {1, 3, 5, 3, 1});
    case dtBurkes:
      return std::make_unique<TKernelDitherer>(
          width, lookup, 32, 2, 2,
          std::vector<T>{{0, 1, 8}, {0, 2, 4}, {1, -2, 2}, {1, -1, 4}, {1, 0, 8}, {1, 1, 4}, {1, 2, 2}});
    case dtSteveArche:
      // Four rows and offsets up to 3, hence pad 3; the weights sum to 32 + 84 + 50 + 34 = 200.
      return std::make_unique<TKernelDitherer>(
          width, lookup, 200, 4, 3,
          std::vector<T>{{0, 2, 32}, {1, -3, 12}, {1, -1, 26}, {1, 1, 30}, {1, 3, 16}, {2, -2, 12},
                         {2, 0, 26}, {2, 2, 12}, {3, -3, 5}, {3, -1, 12}, {3, 1, 12}, {3, 3, 5}});
  }
  return nullptr;
}

// ---- reduction ----

std::unique_ptr<TBitmap> ReduceBitmapColors(TBitmap& source, TColorReduction method,
                                            TDitherKind dither, const TGIFPalette* palette,
                                            Integer quantizeBits) {
  auto result = std::make_unique<TBitmap>();
  TDib* src = source.Dib();
  if (!src || src->Width() == 0 || src->Height() == 0) throw GIFException(gifmsg::kInvalidDimensions);
  src->Flush();
  // All work is done on a 24-bit DIB made from the source.
  std::unique_ptr<TDib> rgb = src->BitsPerPixel() == 24 ? std::make_unique<TDib>(*src) : src->Convert(24);
  if (method == TColorReduction::crNone) {
    result->SetHandle(CreateBitmapFromDib(std::move(rgb)));
    return result;
  }
  // Methods past crPalette return a bitmap with no handle set.
  if (method > TColorReduction::crPalette) return result;
  quantizeBits = std::clamp(quantizeBits, 1, 8);
  TGIFPalette pal;
  switch (method) {
    case TColorReduction::crSystem20: pal = CreateSystemPalette20(); break;
    case TColorReduction::crHalftone256: pal = CreateScreenHalftonePalette(); break;
    case TColorReduction::crSystemGray: pal = CreateSystemGrayPalette(); break;
    case TColorReduction::crMonochrome: pal = CreateMonochromePalette(); break;
    case TColorReduction::crGrayScale: pal = CreateGrayPalette256(); break;
    case TColorReduction::crNetscape: pal = CreateCubePalette(); break;
    // crQuantize finds 2^quantizeBits colours, so 6 bits give 64; crQuantizeSystem finds up to 236
    // and keeps the system colours.
    case TColorReduction::crQuantize: pal = BuildOctreePalette(*rgb, 1 << quantizeBits, 8, false); break;
    case TColorReduction::crQuantizeSystem: pal = BuildOctreePalette(*rgb, 256, 8, true); break;
    case TColorReduction::crPalette:
      if (palette) pal = *palette;
      break;
    default: break;
  }
  std::unique_ptr<TColorLookup> lookup;
  // Mono, grey and cube palettes have lookups that compute the index directly; every other palette
  // is searched.
  if (method == TColorReduction::crMonochrome)
    lookup = std::make_unique<TMonochromeLookup>();
  else if (method == TColorReduction::crGrayScale)
    lookup = std::make_unique<TGrayScaleLookup>();
  else if (method == TColorReduction::crNetscape)
    lookup = std::make_unique<TNetscapeColorLookup>();
  else
    lookup = std::make_unique<TFastColorLookup>(pal);
  // No colours to match, or a dither kind past dtBurkes, gives a bitmap with no handle.
  if (lookup->Colors() == 0 || dither > dtBurkes) return result;
  Integer w = rgb->Width(), h = rgb->Height();
  auto ditherer = CreateDitherer(dither, w, *lookup);
  auto out = std::make_unique<TDib>(w, h, 8);
  TGIFPalette table = pal;
  // Palettes shorter than 256 entries are padded with black.
  table.resize(256);
  out->SetPalette(table);
  for (Integer y = 0; y < h; ++y) {
    const Byte* in = rgb->ScanLine(y);
    Byte* line = out->ScanLine(y);
    // The ditherer sets the order, not x: rows alternate direction, and a row ends once its column
    // leaves 0 to w - 1.
    for (Integer x = ditherer->Column(); x >= 0 && x < w; x = ditherer->Column()) {
      TLookupResult m = ditherer->MapPixel(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
      line[x] = static_cast<Byte>(m.Index);
    }
    ditherer->EndRow();
  }
  result->SetHandle(CreateBitmapFromDib(std::move(out)));
  return result;
}
