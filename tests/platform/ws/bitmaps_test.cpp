/*
 * Tests TDib, the device-independent bitmap: its bottom-up row layout, conversion between bit
 * depths, BMP writing and reading at every depth, PNG writing, and how the BMP reader rejects bad
 * input. MakeBmp and the Put helpers assemble BMP files byte by byte with a 40-byte info header,
 * so tests can set any header field, including invalid ones. Every rejected file must raise
 * EInvalidGraphic with one fixed message. This is checked by explicit cases, by every truncation
 * of a valid file, and by random header damage. The last test shows that GDI drawing through a
 * memory DC and direct ScanLine access share the same pixels.
 */
#include "platform/ws/bitmaps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/ws/gdi.h"

namespace {

// Little-endian writers, the byte order of BMP headers.
void Put16(std::vector<Byte>& v, size_t at, uint32_t x) {
  v[at] = static_cast<Byte>(x);
  v[at + 1] = static_cast<Byte>(x >> 8);
}
void Put32(std::vector<Byte>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<Byte>(x >> (8 * i));
}
uint32_t Get32(const std::vector<Byte>& v, size_t at) {
  // The top byte is widened first so the shift by 24 stays in unsigned 32-bit arithmetic.
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

std::unique_ptr<TDib> Load(const std::vector<Byte>& v) { return TDib::LoadBmp(v.data(), v.size()); }

// A 40-byte-header file with the given palette and lines (bottom-up unless
// height is negative).
std::vector<Byte> MakeBmp(int width, int height, int bpp, uint32_t compression,
                          const std::vector<RGBQUAD>& palette, const std::vector<Byte>& bits) {
  // Pixel data starts after the 14-byte file header, the 40-byte info header and 4 bytes per
  // palette entry.
  const size_t off = 14 + 40 + palette.size() * 4;
  std::vector<Byte> v(off, 0);
  v[0] = 'B';
  v[1] = 'M';
  // Offsets 2 and 10 hold file size and pixel offset; the info header at 14 holds its size, width,
  // height, planes, bit depth, compression and, at 46, the colour count.
  Put32(v, 2, static_cast<uint32_t>(off + bits.size()));
  Put32(v, 10, static_cast<uint32_t>(off));
  Put32(v, 14, 40);
  Put32(v, 18, static_cast<uint32_t>(width));
  Put32(v, 22, static_cast<uint32_t>(height));
  Put16(v, 26, 1);
  Put16(v, 28, static_cast<uint32_t>(bpp));
  Put32(v, 30, compression);
  Put32(v, 46, static_cast<uint32_t>(palette.size()));
  for (size_t i = 0; i < palette.size(); ++i) {
    // Entries are stored blue, green, red; the fourth byte stays 0.
    v[54 + 4 * i] = palette[i].rgbBlue;
    v[55 + 4 * i] = palette[i].rgbGreen;
    v[56 + 4 * i] = palette[i].rgbRed;
  }
  v.insert(v.end(), bits.begin(), bits.end());
  return v;
}

COLORREF Sample(int x, int y) {
  // A distinct colour per pixel; the Byte casts wrap large products modulo 256.
  return RGB(static_cast<Byte>(x * 19 + y * 7), static_cast<Byte>(255 - x * 11), static_cast<Byte>(y * 41));
}

TEST(Bitmaps, RowsAreStoredBottomUp) {
  TDib d(13, 5, 24);
  // 13 pixels at 3 bytes is 39 bytes, padded to 40.
  EXPECT_EQ(d.Stride(), 40);  // 39 bytes padded to 4
  // Row 0 is the top of the image but the last row in memory, 4 strides in for a height of 5.
  EXPECT_EQ(d.ScanLine(0), d.Bits() + 4 * d.Stride());
  EXPECT_EQ(d.ScanLine(4), d.Bits());
  EXPECT_EQ(d.ScanLine(1) - d.ScanLine(0), -d.Stride());
  EXPECT_THROW(d.ScanLine(5), EInvalidGraphicOperation);
  EXPECT_THROW(d.ScanLine(-1), EInvalidGraphicOperation);
  d.SetPixel(2, 0, RGB(1, 2, 3));
  const Byte* top = d.ScanLine(0);
  EXPECT_EQ(top[6], 3);  // blue, green, red
  EXPECT_EQ(top[8], 1);
  // A 12-bit depth, a negative width and a 40000 width are refused, while a 0 by 0 bitmap is
  // allowed with no image bytes.
  EXPECT_THROW(TDib(4, 4, 12), EInvalidGraphic);
  EXPECT_THROW(TDib(-1, 4, 8), EInvalidGraphic);
  EXPECT_THROW(TDib(40000, 4, 8), EInvalidGraphic);
  EXPECT_EQ(TDib(0, 0, 8).ImageSize(), 0u);
}

TEST(Bitmaps, BmpRoundTripAtEveryDepth) {
  for (int bpp : {1, 4, 8, 15, 16, 24, 32}) {
    SCOPED_TRACE(bpp);
    TDib d(13, 5, bpp);
    // Only 4 bits gets a custom table; other depths keep whatever table TDib gives them.
    if (bpp == 4) {
      std::vector<RGBQUAD> pal;
      for (int i = 0; i < 16; ++i) pal.push_back(RgbQuad(RGB(static_cast<Byte>(i * 16), 0, static_cast<Byte>(255 - i))));
      d.SetPalette(pal);
    }
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 13; ++x) d.SetPixel(x, y, Sample(x, y));
    }
    const std::vector<Byte> file = d.SaveBmp();
    // The pixel offset counts the palette, plus 12 mask bytes at 16 bits.
    EXPECT_EQ(Get32(file, 10), 54u + d.Palette().size() * 4 + (bpp == 16 ? 12 : 0));
    // 15 bits is written as a 16-bit header with compression 0, and 16 bits as compression 3 with
    // masks. Reading must tell them apart again.
    EXPECT_EQ(file[28], bpp == 15 ? 16 : bpp);
    EXPECT_EQ(Get32(file, 30), bpp == 16 ? 3u : 0u);
    auto back = Load(file);
    ASSERT_EQ(back->BitsPerPixel(), bpp);
    ASSERT_EQ(back->Width(), 13);
    ASSERT_EQ(back->Height(), 5);
    EXPECT_EQ(back->Palette(), d.Palette());
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 13; ++x) {
        ASSERT_EQ(back->GetPixel(x, y), d.GetPixel(x, y)) << x << "," << y;
        ASSERT_EQ(back->GetRawPixel(x, y), d.GetRawPixel(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(Bitmaps, FilesOnDiskAndPng) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in the name keeps parallel test runs from sharing a file.
  const std::string bmp = (dir / ("bitmaps_" + std::to_string(::getpid()) + ".bmp")).string();
  const std::string png = (dir / ("bitmaps_" + std::to_string(::getpid()) + ".png")).string();
  TDib d(3, 2, 32);
  d.SetPixel(0, 0, RGB(9, 8, 7));
  d.SaveBmpFile(bmp);
  EXPECT_EQ(TDib::LoadBmpFile(bmp)->GetPixel(0, 0), RGB(9, 8, 7));
  d.SavePng(png);
  std::ifstream in(png, std::ios::binary);
  char sig[8] = {};
  in.read(sig, 8);
  // Bytes 1 to 3 of the PNG signature spell "PNG".
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");
  std::remove(bmp.c_str());
  std::remove(png.c_str());
  EXPECT_THROW(TDib::LoadBmpFile("/nonexistent/none.bmp"), EInvalidGraphic);
}

TEST(Bitmaps, ReadsTopDownCoreAndBitFieldFiles) {
  // 2 x 2, 24 bits, top-down: first line in the file is the top row.
  std::vector<Byte> bits = {0, 0, 255, 0, 255, 0, 0, 0, /* top: red, green */
                            255, 0, 0, 255, 255, 255, 0, 0 /* bottom: blue, white */};
  // A negative height marks the first line in the file as the top row.
  auto d = Load(MakeBmp(2, -2, 24, 0, {}, bits));
  EXPECT_EQ(d->GetPixel(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(d->GetPixel(1, 1), RGB(255, 255, 255));

  // Core header (12 bytes) with a 3-byte colour table, 1 bit per pixel.
  std::vector<Byte> core = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0,  // file header
                            12, 0, 0, 0, 8, 0, 1, 0, 1, 0, 1, 0,            // 8 x 1, 1 bpp
                            0, 0, 255, 255, 255, 255,                      // red, white
                            0x80, 0, 0, 0};
  // The core header is 12 bytes, and its colour entries are 3 bytes each. Pixel byte 0x80 sets
  // only the first bit, so pixel 0 takes entry 1 (white) and pixel 1 takes entry 0 (red).
  auto c = Load(core);
  EXPECT_EQ(c->GetPixel(0, 0), RGB(255, 255, 255));
  EXPECT_EQ(c->GetPixel(1, 0), RGB(255, 0, 0));
  // The table is red and white rather than black and white, so the bitmap is not monochrome.
  EXPECT_FALSE(c->IsMonochrome());

  // 16-bit bit fields 4-4-4: read into a 24-bit bitmap.
  std::vector<Byte> bf = MakeBmp(1, 1, 16, 3, {}, {});
  std::vector<Byte> masks(12);
  Put32(masks, 0, 0x0F00);
  Put32(masks, 4, 0x00F0);
  Put32(masks, 8, 0x000F);
  bf.insert(bf.end(), masks.begin(), masks.end());
  // The masks sit between header and pixels, so the pixel offset is moved to 66.
  Put32(bf, 10, 54 + 12);
  bf.insert(bf.end(), {0x0F, 0x0F, 0, 0});  // red 0, green 0, blue 15... value 0x0F0F
  auto b = Load(bf);
  EXPECT_EQ(b->BitsPerPixel(), 24);
  // 0x0F0F under these masks gives red field 0xF, green 0 and blue 0xF. A full 4-bit field becomes
  // 0xFF, so the result is magenta, held at 24 bits.
  EXPECT_EQ(b->GetPixel(0, 0), RGB(0xFF, 0x00, 0xFF));
}

TEST(Bitmaps, ReadsRunLengthData) {
  std::vector<RGBQUAD> pal = {RgbQuad(RGB(0, 0, 0)), RgbQuad(RGB(255, 0, 0)), RgbQuad(RGB(0, 255, 0)),
                              RgbQuad(RGB(0, 0, 255))};
  // Bottom line: 2 x index 1, then absolute 2, 3, 1; top line: delta to x 4, 1 x index 2.
  std::vector<Byte> rle = {2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 0, 2, 4, 0, 1, 2, 0, 1};
  // Delta (4, 0) stays on the line after the end-of-line: line 1 x 4.
  auto d = Load(MakeBmp(6, 2, 8, 1, pal, rle));
  EXPECT_EQ(d->GetPixel(0, 1), RGB(255, 0, 0));
  EXPECT_EQ(d->GetPixel(1, 1), RGB(255, 0, 0));
  EXPECT_EQ(d->GetPixel(2, 1), RGB(0, 255, 0));
  EXPECT_EQ(d->GetPixel(3, 1), RGB(0, 0, 255));
  EXPECT_EQ(d->GetPixel(4, 1), RGB(255, 0, 0));
  EXPECT_EQ(d->GetPixel(4, 0), RGB(0, 255, 0));
  // Pixels the data never set read as index 0.
  EXPECT_EQ(d->GetPixel(0, 0), RGB(0, 0, 0));
  // RLE4: 4 pixels alternating indexes 1 and 2.
  auto d4 = Load(MakeBmp(4, 1, 4, 2, pal, {4, 0x12, 0, 1}));
  EXPECT_EQ(d4->GetRawPixel(0, 0), 1u);
  EXPECT_EQ(d4->GetRawPixel(1, 0), 2u);
  EXPECT_EQ(d4->GetRawPixel(3, 0), 2u);
}

// A small valid 8-bit file with a palette, the base for the truncation and damage tests.
std::vector<Byte> ValidFile() {
  TDib d(5, 3, 8);
  for (int x = 0; x < 5; ++x) d.SetPixel(x, 1, RGB(255, 0, 0));
  return d.SaveBmp();
}

TEST(Bitmaps, MalformedFilesRaiseAClearError) {
  const std::vector<RGBQUAD> two = {RgbQuad(0), RgbQuad(RGB(255, 255, 255))};
  struct Case {
    const char* name;
    std::vector<Byte> data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"signature only", {'B', 'M'}});
  cases.push_back({"not BM", MakeBmp(1, 1, 24, 0, {}, {0, 0, 0, 0})});
  cases.back().data[0] = 'X';
  cases.push_back({"header size 20", MakeBmp(1, 1, 24, 0, {}, {0, 0, 0, 0})});
  Put32(cases.back().data, 14, 20);
  cases.push_back({"header beyond file", MakeBmp(1, 1, 24, 0, {}, {0, 0, 0, 0})});
  Put32(cases.back().data, 14, 4000);
  cases.push_back({"zero width", MakeBmp(0, 1, 24, 0, {}, {0, 0, 0, 0})});
  cases.push_back({"huge width", MakeBmp(0x7FFFFFFF, 1, 24, 0, {}, {0, 0, 0, 0})});
  cases.push_back({"huge height", MakeBmp(1, -0x7FFFFFFF, 24, 0, {}, {0, 0, 0, 0})});
  cases.push_back({"two planes", MakeBmp(1, 1, 24, 0, {}, {0, 0, 0, 0})});
  Put16(cases.back().data, 26, 2);
  cases.push_back({"7 bits", MakeBmp(1, 1, 7, 0, {}, {0, 0, 0, 0})});
  cases.push_back({"palette larger than the format", MakeBmp(1, 1, 1, 0, two, {0, 0, 0, 0})});
  Put32(cases.back().data, 46, 3);
  cases.push_back({"palette beyond file", MakeBmp(1, 1, 8, 0, {}, {})});
  Put32(cases.back().data, 46, 200);
  cases.push_back({"bits offset beyond file", MakeBmp(1, 1, 24, 0, {}, {0, 0, 0, 0})});
  Put32(cases.back().data, 10, 0xFFFFFFF0);
  // 4 pixels at 3 bytes is 12 bytes per line; 4 lines need 48 bytes, but only 47 are given.
  cases.push_back({"pixel data short", MakeBmp(4, 4, 24, 0, {}, std::vector<Byte>(47, 0))});
  cases.push_back({"compression unknown", MakeBmp(1, 1, 24, 9, {}, {0, 0, 0, 0})});
  cases.push_back({"RLE8 at 24 bits", MakeBmp(1, 1, 24, 1, {}, {0, 1})});
  cases.push_back({"bit fields at 8 bits", MakeBmp(1, 1, 8, 3, two, {0, 0, 0, 0})});
  cases.push_back({"RLE top-down", MakeBmp(2, -1, 8, 1, two, {0, 1})});
  cases.push_back({"RLE run past the line", MakeBmp(2, 1, 8, 1, two, {5, 1, 0, 1})});
  cases.push_back({"RLE past the last line", MakeBmp(2, 1, 8, 1, two, {0, 0, 0, 0, 1, 1, 0, 1})});
  cases.push_back({"RLE delta out", MakeBmp(2, 1, 8, 1, two, {0, 2, 200, 200, 1, 1, 0, 1})});
  cases.push_back({"RLE without end", MakeBmp(2, 1, 8, 1, two, {2, 1})});
  cases.push_back({"RLE absolute run short", MakeBmp(8, 1, 8, 1, two, {0, 6, 1, 1})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TDib::LoadBmp(c.data.data(), c.data.size());
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(e.what(), "Bitmap image is not valid");
    }
  }
  // A null buffer with a nonzero size is refused the same way.
  EXPECT_THROW(TDib::LoadBmp(nullptr, 10), EInvalidGraphic);
}

TEST(Bitmaps, EveryTruncationIsRefused) {
  const std::vector<Byte> file = ValidFile();
  ASSERT_NO_THROW(Load(file));
  // Every prefix of the valid file, including the empty one, must be refused.
  for (size_t n = 0; n < file.size(); ++n) {
    EXPECT_THROW(TDib::LoadBmp(file.data(), n), EInvalidGraphic) << n;
  }
}

TEST(Bitmaps, DamagedHeadersNeverCrash) {
  const std::vector<Byte> base = ValidFile();
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<Byte> f = base;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Damage is limited to the first 60 bytes: the two headers and the start of the palette. Each
    // round either loads and saves again or throws EInvalidGraphic; any other exception fails the
    // test.
    for (int i = 0; i < flips; ++i) f[rng() % 60] = static_cast<Byte>(rng());
    try {
      auto d = TDib::LoadBmp(f.data(), f.size());
      (void)d->SaveBmp();
    } catch (const EInvalidGraphic&) {
    }
  }
}

TEST(Bitmaps, ConvertBetweenFormats) {
  TDib d(4, 1, 32);
  d.SetPixel(0, 0, RGB(250, 250, 250));
  d.SetPixel(1, 0, RGB(20, 10, 30));
  d.SetPixel(2, 0, RGB(0, 0, 250));
  d.SetPixel(3, 0, RGB(0x7B, 0x7B, 0x7B));
  auto mono = d.Convert(1);
  // Light grey becomes white and the dark colour black.
  EXPECT_TRUE(mono->IsMonochrome());
  EXPECT_EQ(mono->GetPixel(0, 0), RGB(255, 255, 255));
  EXPECT_EQ(mono->GetPixel(1, 0), RGB(0, 0, 0));
  auto pal = d.Convert(8);
  // Converting to 8 bits snaps each colour to a palette entry: near-blue to pure blue and 0x7B
  // grey to 128 grey.
  EXPECT_EQ(pal->GetPixel(2, 0), RGB(0, 0, 255));
  EXPECT_EQ(pal->GetPixel(3, 0), RGB(128, 128, 128));
  const std::vector<RGBQUAD> custom = {RgbQuad(RGB(0, 0, 0)), RgbQuad(RGB(0x7B, 0x7B, 0x7B))};
  auto withTable = d.Convert(4, &custom);
  EXPECT_EQ(withTable->Palette().size(), 2u);
  // With a table given, the result keeps just those 2 entries, and the exact grey match takes
  // index 1.
  EXPECT_EQ(withTable->GetRawPixel(3, 0), 1u);
  auto hi = d.Convert(16);
  // Blue 250 keeps 5 bits, 31, which widens back by repeating its top bits: 248 | 7 = 255.
  EXPECT_EQ(hi->GetPixel(2, 0), RGB(0, 0, 0xFF & ((250 >> 3) << 3 | (250 >> 5))));
  auto back = pal->Convert(24);
  // Converting the 8-bit result back to 24 bits keeps its colours.
  EXPECT_EQ(back->GetPixel(2, 0), RGB(0, 0, 255));
}

TEST(Bitmaps, DrawingAndRowAccessSeeEachOther) {
  // A 16-bit bitmap selected into a memory DC, so GDI drawing lands in its pixels.
  HBITMAP h = CreateBitmap(4, 2, 1, 16, nullptr);
  HDC dc = CreateCompatibleDC(0);
  HGDIOBJ old = SelectObject(dc, h);
  HBRUSH b = CreateSolidBrush(RGB(255, 0, 0));
  RECT r{0, 0, 4, 1};
  FillRect(dc, &r, b);
  TDib* d = BitmapDib(h);
  const Byte* top = d->ScanLine(0);
  EXPECT_EQ(top[0] | (top[1] << 8), 0xF800);  // 5-6-5 red
  const Byte* bottom = d->ScanLine(1);
  EXPECT_EQ(bottom[0] | (bottom[1] << 8), 0);
  d->ScanLine(1)[2] = 0x1F;  // x 1, blue
  // Setting the low byte of pixel 1 to 0x1F is full 5-bit blue, which GDI reads back as 255.
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 255));
  SelectObject(dc, old);
  DeleteObject(b);
  DeleteObject(h);
  DeleteDC(dc);
}

}  // namespace
