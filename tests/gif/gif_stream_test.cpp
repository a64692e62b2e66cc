// The stream form: bytes written for small documents, round trips through
// both encoders, what the reader accepts, repairs and rejects.
#include <gtest/gtest.h>

#include <random>

#include "gif/gifencoder.h"
#include "gif/gifreader.h"
#include "gif_support.h"

using giftest::Bytes;

namespace {

const std::string kMinimal = Bytes({'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0x80, 0, 0,  // screen
                                    0, 0, 0, 255, 255, 255,                               // 2 colours
                                    ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,                       // frame
                                    2, 2, 0x44, 1, 0, ';'});

// Packs codes LSB first at the given widths into one image-data body
// (minimum code size, sub-blocks of at most `chunk` bytes, terminator).
std::string PackCodes(int minSize, const std::vector<std::pair<int, int>>& codes, size_t chunk = 255) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) bytes.push_back(static_cast<char>(acc & 0xFF));
  std::string out(1, static_cast<char>(minSize));
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t n = std::min(chunk, bytes.size() - at);
    out.push_back(static_cast<char>(n));
    out += bytes.substr(at, n);
  }
  out.push_back('\0');
  return out;
}

// A 256-colour screen of w x h with one frame whose image data is `data`.
std::string WithImageData(int w, int h, const std::string& data, int packed = 0) {
  std::string s = Bytes({'G', 'I', 'F', '8', '9', 'a', w & 255, w >> 8, h & 255, h >> 8, 0x87, 0, 0});
  for (int i = 0; i < 256; ++i) s += Bytes({i, i, i});
  s += Bytes({',', 0, 0, 0, 0, w & 255, w >> 8, h & 255, h >> 8, packed});
  return s + data + ";";
}

std::vector<TColor> Grays(int n) {
  std::vector<TColor> c;
  for (int i = 0; i < n; ++i) c.push_back(RGB(i, i, 255 - i));
  return c;
}

// Image data written by our encoder, rechunked into sub-blocks of `chunk`.
std::string Rechunk(const std::string& data, size_t chunk) {
  std::string codes;
  size_t at = 1;
  while (at < data.size()) {
    size_t n = static_cast<Byte>(data[at]);
    if (n == 0) break;
    codes += data.substr(at + 1, n);
    at += n + 1;
  }
  std::string out(1, data[0]);
  for (size_t i = 0; i < codes.size(); i += chunk) {
    size_t n = std::min(chunk, codes.size() - i);
    out.push_back(static_cast<char>(n));
    out += codes.substr(i, n);
  }
  return out + std::string(1, '\0');
}

}  // namespace

TEST(GifWrite, MinimalImageByteForByte) {
  TGIFImage image;
  giftest::MakeFrame(image, 1, 1, {clBlack, clWhite}, {0});
  EXPECT_EQ(giftest::Save(image), kMinimal);
}

TEST(GifWrite, ExtensionBlocksAndPaddedTables) {
  TGIFImage image;
  giftest::MakeFrame(image, 1, 1, {clRed, clLime, clBlue}, {2});
  TGIFSubImage* f = image.Frame(0);
  auto loop = std::make_unique<TGIFAppExtNSLoop>(f);
  loop->Loops = 3;
  f->AddExtension(std::move(loop));
  auto comment = std::make_unique<TGIFCommentExtension>(f);
  comment->Text = {std::string(300, 'c'), ""};
  f->AddExtension(std::move(comment));
  giftest::AddControl(f, 10, 2, 1);
  std::string out = giftest::Save(image);

  // A 3-colour table is written as 4 entries, the last black; bits 4-6 and
  // 0-2 of the screen's packed byte give 2 bits per pixel.
  EXPECT_EQ(out.substr(0, 13 + 12),
            Bytes({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x91, 0, 0,
                   255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}));
  std::string loopBytes = Bytes({'!', 0xFF, 11}) + "NETSCAPE2.0" + Bytes({3, 1, 3, 0, 0});
  std::string commentBytes = Bytes({'!', 0xFE, 255}) + std::string(255, 'c') + Bytes({45}) +
                             std::string(45, 'c') + Bytes({0});
  std::string controlBytes = Bytes({'!', 0xF9, 4, (2 << 2) | 1, 10, 0, 1, 0});
  EXPECT_EQ(out.substr(25, loopBytes.size() + commentBytes.size() + controlBytes.size()),
            loopBytes + commentBytes + controlBytes);

  TGIFImage back;
  giftest::Load(back, out);
  ASSERT_EQ(back.Count(), 1);
  auto& exts = back.Frame(0)->Extensions();
  ASSERT_EQ(exts.size(), 3u);
  EXPECT_EQ(dynamic_cast<TGIFAppExtNSLoop*>(exts[0].get())->Loops, 3);
  // The long line comes back as two sub-blocks; the empty line is gone.
  EXPECT_EQ(dynamic_cast<TGIFCommentExtension*>(exts[1].get())->Text,
            (std::vector<std::string>{std::string(255, 'c'), std::string(45, 'c')}));
  auto* g = back.Frame(0)->GraphicControlExtension();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Delay(), 10);
  EXPECT_EQ(g->Disposal(), 2);
  EXPECT_TRUE(back.Frame(0)->Transparent());
  EXPECT_EQ(g->TransparentColorIndex(), 1);
}

TEST(GifWrite, EncoderBlocksAndEdgeFrames) {
  // An empty frame writes only the end code; one pixel: clear, pixel, end.
  struct Case {
    const char* what;
    Integer bits, colors, w, h;
    std::vector<Byte> data;
    std::string expected;
  } cases[] = {
      {"empty", 1, 2, 0, 0, {}, Bytes({2, 1, 5, 0})},
      {"one pixel, 1 bit", 1, 2, 1, 1, {1}, Bytes({2, 2, 0x4C, 1, 0})},
      {"one pixel, 8 bits", 8, 256, 1, 1, {7}, Bytes({8, 4, 0x00, 0x0F, 0x04, 0x04, 0})},
  };
  for (const Case& c : cases) {
    TStringStream s;
    TLZWEncoder enc;
    enc.EncodeFrame(s, c.bits, c.colors, c.data.empty() ? nullptr : c.data.data(), false, c.h, c.w);
    EXPECT_EQ(s.DataString(), c.expected) << c.what;
  }
  // 255 bytes of codes fill exactly one sub-block; 256 make 255 + 1.
  for (int n : {255, 256}) {
    TStringStream s;
    {
      TGIFWriter w(s);
      for (int i = 0; i < n; ++i) w.Write(static_cast<Byte>(i));
    }
    const std::string& d = s.DataString();
    ASSERT_EQ(d.size(), n == 255 ? 256u : 258u) << n;
    EXPECT_EQ(static_cast<Byte>(d[0]), 255);
    if (n == 256) {
      EXPECT_EQ(d.substr(256), Bytes({1, 255}));
    }
  }
  // A pixel past the colour count is refused.
  TStringStream s;
  Byte bad[] = {0, 3};
  TLZWEncoder enc;
  EXPECT_THROW(
      try { enc.EncodeFrame(s, 1, 2, bad, false, 1, 2); } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Color not in color table");
        throw;
      },
      GIFException);
}

TEST(GifRoundTrip, FramesOfManyShapesThroughBothEncoders) {
  struct Case {
    int w, h, colors;
    bool interlaced;
    const char* pattern;
  } cases[] = {
      {1, 1, 2, false, "noise"},   {3, 3, 2, true, "noise"},    {2, 2, 4, true, "noise"},
      {5, 4, 4, true, "noise"},    {17, 5, 16, false, "noise"}, {255, 3, 256, false, "noise"},
      {64, 64, 4, false, "noise"}, {300, 200, 256, true, "noise"}, {200, 100, 4, false, "runs"},
      {97, 13, 256, false, "runs"}, {1000, 3, 2, false, "one"},   {8, 8, 8, true, "one"},
  };
  std::mt19937 rng(26);
  for (const Case& c : cases) {
    std::vector<Byte> pixels(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (std::string(c.pattern) == "noise") pixels[i] = static_cast<Byte>(rng() % c.colors);
      else if (std::string(c.pattern) == "runs") pixels[i] = static_cast<Byte>((i / (1 + rng() % 40)) % c.colors);
      else pixels[i] = static_cast<Byte>(c.colors - 1);
    }
    for (TGIFCompression enc : {ccLZW, ccRLE}) {
      TGIFImage image;
      image.DataEncoding = enc;
      giftest::MakeFrame(image, c.w, c.h, Grays(c.colors), pixels);
      image.Frame(0)->SetInterlaced(c.interlaced);
      TGIFImage back;
      giftest::TWarnings warnings;
      warnings.Attach(back);
      giftest::Load(back, giftest::Save(image));
      std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.pattern +
                         (enc == ccRLE ? " RLE" : " LZW");
      ASSERT_EQ(back.Count(), 1) << what;
      EXPECT_EQ(back.Frame(0)->Data(), pixels) << what;
      EXPECT_EQ(back.Frame(0)->Interlaced(), c.interlaced) << what;
      EXPECT_TRUE(warnings.Texts.empty()) << what << ": " << warnings.Texts[0];
    }
  }
}

TEST(GifRoundTrip, ManyDistinctStringsOnASmallTableDoNotStallTheEncoder) {
  // Four colours let up to 4089 strings live between clear codes, more than
  // half the hash table's slots.
  std::mt19937 rng(7);
  std::vector<Byte> pixels(512 * 512);
  for (Byte& p : pixels) p = static_cast<Byte>(rng() % 4);
  TGIFImage image;
  giftest::MakeFrame(image, 512, 512, Grays(4), pixels);
  TGIFImage back;
  giftest::Load(back, giftest::Save(image));
  EXPECT_EQ(back.Frame(0)->Data(), pixels);
}

TEST(GifRead, InterlacedRowsAndOneByteSubBlocks) {
  // The data's rows in stored order are 10, 20, 30: an interlaced frame of
  // 3 rows puts them on rows 0, 2 and 1.
  TGIFImage flat;
  giftest::MakeFrame(flat, 1, 3, Grays(256), {10, 20, 30});
  std::string bytes = giftest::Save(flat);
  size_t desc = bytes.find(',', 13 + 768);
  bytes[desc + 9] = 0x40;
  TGIFImage image;
  giftest::Load(image, bytes);
  EXPECT_EQ(image.Frame(0)->Data(), (std::vector<Byte>{10, 30, 20}));

  // Sub-blocks of one byte hold codes that span several of them.
  std::mt19937 rng(3);
  std::vector<Byte> pixels(40 * 30);
  for (Byte& p : pixels) p = static_cast<Byte>(rng() % 256);
  TGIFImage noisy;
  giftest::MakeFrame(noisy, 40, 30, Grays(256), pixels);
  std::string full = giftest::Save(noisy);
  size_t data = full.find(',', 13 + 768) + 10;
  std::string one = full.substr(0, data) + Rechunk(full.substr(data, full.size() - data - 1), 1) + ";";
  TGIFImage back;
  giftest::TWarnings w;
  w.Attach(back);
  giftest::Load(back, one);
  EXPECT_EQ(back.Frame(0)->Data(), pixels);
  EXPECT_TRUE(w.Texts.empty());
}

TEST(GifRead, SignatureAndVersion) {
  TGIFImage image;
  // 4 bytes of junk before the signature are passed over.
  giftest::Load(image, "junk" + kMinimal);
  EXPECT_EQ(image.Count(), 1);
  // Any three characters after "GIF" load.
  std::string other = kMinimal;
  other.replace(3, 3, "xyz");
  giftest::Load(image, other);
  EXPECT_EQ(image.Width(), 1);

  const std::string png = Bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
  for (const std::string& bad : {png, "xx" + kMinimal, std::string("GI")}) {
    TStringStream s(bad);
    try {
      image.LoadFromStream(s);
      ADD_FAILURE() << "loaded";
    } catch (const GIFException& e) {
      EXPECT_TRUE(std::string(e.what()) == "Invalid GIF signature" ||
                  std::string(e.what()) == "Premature end of data")
          << e.what();
    }
    // A failed load leaves the image cleared and the stream where it was.
    EXPECT_TRUE(image.Empty());
    EXPECT_EQ(s.Position(), 0);
  }
  TStringStream png2(png);
  EXPECT_THROW(
      try { image.LoadFromStream(png2); } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Invalid GIF signature");
        throw;
      },
      GIFException);

  // Saving an image without frames has no version to write.
  TGIFImage empty;
  TStringStream out;
  EXPECT_THROW(
      try { empty.SaveToStream(out); } catch (const GIFException& e) {
        EXPECT_STREQ(e.what(), "Unsupported GIF version");
        throw;
      },
      GIFException);
}

TEST(GifRead, DamagedDataIsRepairedWithWarnings) {
  std::mt19937 rng(5);
  std::vector<Byte> pixels(20 * 20);
  for (Byte& p : pixels) p = static_cast<Byte>(1 + rng() % 200);
  TGIFImage image;
  giftest::MakeFrame(image, 20, 20, Grays(256), pixels);
  const std::string full = giftest::Save(image);
  const size_t data = full.find(',', 13 + 768) + 10;

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> warnings;
  } cases[] = {
      {"cut inside a sub-block", full.substr(0, data + 40), {"Premature end of data"}},
      {"cut after the code size", full.substr(0, data + 1), {"Premature end of data"}},
      {"cut before the image data", full.substr(0, data), {"Premature end of data"}},
  };
  for (const Case& c : cases) {
    TGIFImage back;
    giftest::TWarnings w;
    w.Attach(back);
    giftest::Load(back, c.bytes);
    ASSERT_EQ(back.Count(), 1) << c.what;
    const auto& got = back.Frame(0)->Data();
    // What was decoded is right; the rest is 0.
    size_t decoded = 0;
    while (decoded < got.size() && got[decoded] == pixels[decoded]) ++decoded;
    EXPECT_LT(decoded, got.size()) << c.what;
    for (size_t i = decoded; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << c.what << " at " << i;
    for (const auto& text : c.warnings) EXPECT_TRUE(w.Has(text)) << c.what << ": " << text;
  }

  // A transparent frame fills what is missing with its transparent index.
  TGIFImage t;
  giftest::MakeFrame(t, 20, 20, Grays(256), pixels);
  giftest::AddControl(t.Frame(0), 0, 0, 250);
  std::string tb = giftest::Save(t);
  TGIFImage tback;
  giftest::Load(tback, tb.substr(0, tb.size() - 200));
  EXPECT_EQ(tback.Frame(0)->Data().back(), 250);
}

TEST(GifRead, HostileFilesFailCleanly) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;    // nullptr: loads
    const char* warning;  // nullptr: none checked
  } cases[] = {
      {"minimum code size 12", WithImageData(4, 4, Bytes({12, 2, 0xFF, 0xFF, 0})), nullptr, "Invalid GIF data"},
      {"minimum code size 255", WithImageData(4, 4, Bytes({255, 1, 0xFF, 0})), nullptr, "Invalid GIF data"},
      {"minimum code size 0", WithImageData(4, 4, Bytes({0, 1, 0xFF, 0})), nullptr, "Invalid GIF data"},
      {"a code that is its own prefix",
       WithImageData(8, 8, PackCodes(8, {{256, 9}, {0, 9}, {258, 9}, {260, 9}, {260, 9}, {260, 9}, {257, 9}})),
       "Circular decoder table entry", nullptr},
      {"65535 x 65535",
       Bytes({'G', 'I', 'F', '8', '9', 'a', 255, 255, 255, 255, 0, 0, 0, ',', 0, 0, 0, 0, 255, 255, 255,
              255, 0, 2, 1, 0, 0, ';'}),
       "Invalid image dimensions", nullptr},
      {"a zero-sized frame on a huge screen",
       Bytes({'G', 'I', 'F', '8', '9', 'a', 255, 255, 255, 255, 0, 0, 0, ',', 0, 0, 0, 0, 0, 0, 0, 0, 0,
              2, 1, 0, 0, ';'}),
       "Invalid image dimensions", nullptr},
      {"a bad introducer after an extension",
       Bytes({'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, '!', 0xF9, 4, 0, 0, 0, 0, 0, 'X', 1, 2,
              3, 4, 5, 6, 7, 8, 9, 2, 1, 0, 0, ';'}),
       nullptr, "Invalid extension introducer"},
      {"an unknown extension label", Bytes({'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, '!', 0x42, 0, ';'}),
       "Unknown extension type", nullptr},
      {"an unknown block", Bytes({'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, 'X', ';'}), nullptr,
       "Unknown GIF block type"},
      {"an end code straight after a clear",
       WithImageData(3, 1, PackCodes(8, {{256, 9}, {257, 9}})), nullptr, nullptr},
      {"a first code with no entry", WithImageData(3, 1, PackCodes(8, {{256, 9}, {400, 9}, {257, 9}})), nullptr,
       nullptr},
      {"a table-less header cut short", Bytes({'G', 'I', 'F', '8', '9', 'a', 2, 0}), "Premature end of data", nullptr},
      {"a global table cut short", Bytes({'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x87, 0, 0, 1, 2, 3}),
       "Premature end of data", nullptr},
  };
  for (const Case& c : cases) {
    TGIFImage image;
    giftest::TWarnings w;
    w.Attach(image);
    try {
      giftest::Load(image, c.bytes);
      EXPECT_EQ(c.error, nullptr) << c.what << ": loaded";
    } catch (const GIFException& e) {
      ASSERT_NE(c.error, nullptr) << c.what << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.what;
      EXPECT_TRUE(image.Empty()) << c.what;
    }
    if (c.warning) {
      EXPECT_TRUE(w.Has(c.warning)) << c.what;
    }
  }
  // An end code after a clear ends the image: no pixel takes its value.
  TGIFImage image;
  giftest::Load(image, WithImageData(3, 1, PackCodes(8, {{256, 9}, {257, 9}})));
  EXPECT_EQ(image.Frame(0)->Data(), (std::vector<Byte>{0, 0, 0}));
}

TEST(GifRead, OddlyPlacedBlocks) {
  TGIFImage src;
  giftest::MakeFrame(src, 2, 2, Grays(4), {0, 1, 2, 3});
  std::string bytes = giftest::Save(src);
  std::string body = bytes.substr(0, bytes.size() - 1);

  // A comment after the last frame makes a frame of its own holding it; it
  // is written back as the comment alone.
  std::string comment = Bytes({'!', 0xFE, 2, 'h', 'i', 0});
  TGIFImage image;
  giftest::Load(image, body + comment + ";");
  ASSERT_EQ(image.Count(), 2);
  EXPECT_TRUE(image.Frame(1)->Empty());
  EXPECT_EQ(giftest::Save(image), "GIF89a" + body.substr(6) + comment + ";");

  // Zero bytes between blocks are skipped.
  giftest::Load(image, body + std::string(3, '\0') + ";");
  EXPECT_EQ(image.Count(), 1);

  // A byte that starts no block ends the frames; the trailer check then
  // reads the same byte.
  giftest::TWarnings w;
  w.Attach(image);
  giftest::Load(image, body + "Z;");
  EXPECT_EQ(image.Count(), 1);
  EXPECT_TRUE(w.Has("Unknown GIF block type"));
  EXPECT_TRUE(w.Has("Invalid Image trailer"));

  // A frame of width 0 takes the screen's size.
  std::string zero = bytes;
  size_t desc = zero.find(',', 13);
  zero[desc + 5] = 0;
  w.Texts.clear();
  giftest::Load(image, zero);
  EXPECT_EQ(image.Frame(0)->Width(), 2);
  EXPECT_TRUE(w.Has("Image exceeds Logical Screen size"));

  // An application block of 10 bytes loads as unknown application data.
  std::string app = Bytes({'!', 0xFF, 10}) + "ABCDEFGHIJ" + Bytes({3, 'x', 'y', 'z', 0});
  giftest::Load(image, bytes.substr(0, 13 + 12) + app + bytes.substr(13 + 12));
  ASSERT_EQ(image.Frame(0)->Extensions().size(), 1u);
  EXPECT_NE(dynamic_cast<TGIFUnknownAppExtension*>(image.Frame(0)->Extensions()[0].get()), nullptr);
  EXPECT_EQ(image.Frame(0)->Data(), (std::vector<Byte>{0, 1, 2, 3}));
}
