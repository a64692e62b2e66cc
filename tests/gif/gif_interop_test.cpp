// Interoperation with independent GIF tools from Debian: giflib's giftext
// (raw indices of every frame), gifsicle (animations and --info) and
// Python's PIL. Each test is skipped when its tool is not installed.
#include <gtest/gtest.h>

#include <random>

#include "gif_support.h"


namespace {

// Every helper file lives in the one temporary directory under a fixed name, so each case of a
// test rewrites the same file, such as ours.gif.
std::string Path(const std::string& name) { return giftest::TempDir() + "/" + name; }

// A Python interpreter that has PIL, or "".
const std::string& PythonWithPil() {
  // The lambda runs once, on first use, and its answer is kept for the whole process; an empty
  // result means no interpreter could import PIL, which callers check with empty() before running
  // scripts.
  static const std::string py = [] {
    // The absolute path is tried before whatever python3 the search path finds, and only the exit
    // status of the import is looked at.
    for (std::string p : {"/usr/bin/python3", "python3"})
      if (giftest::Run(p + " -c 'import PIL' >/dev/null 2>&1") == 0) return p;
    return std::string();
  }();
  return py;
}

// The indices of every frame, concatenated, as giflib decodes them.
std::string GiflibIndices(const std::string& file) {
  std::string out;
  // A failing giftext marks the test failed but does not stop it, so the partial output still
  // reaches SameBytes, which then reports the sizes.
  EXPECT_EQ(giftest::Run("giftext -r '" + file + "' 2>/dev/null", &out), 0) << file;
  return out;
}

// The indices of the first frame as PIL decodes them (PIL composes later
// frames into full colour).
std::string PilIndices(const std::string& file) {
  std::string out;
  // The script refuses any mode but palette with a nonzero exit, and writes the raw index bytes to
  // the binary stdout so no text encoding touches them.
  std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "assert im.mode == 'P', im.mode\nsys.stdout.buffer.write(im.tobytes())\n";
  giftest::WriteFile(Path("pil_indices.py"), script);
  EXPECT_EQ(giftest::Run(PythonWithPil() + " " + Path("pil_indices.py") + " '" + file + "'", &out), 0);
  return out;
}

std::string AsString(const std::vector<Byte>& v) { return std::string(v.begin(), v.end()); }

// giftext dumps rows in the order they are stored: an interlaced frame's
// rows come pass by pass.
std::string StoredOrder(const std::vector<Byte>& pixels, int w, int h, bool interlaced) {
  if (!interlaced) return AsString(pixels);
  std::string out;
  // The four interlace passes take rows 0, 8, 16..., then 4, 12..., then 2, 6..., then 1, 3, 5...;
  // for the 64 x 3 case that gives rows 0, 2, 1, the second pass being empty.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < h; y += kStep[pass])
      out.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * w, w);
  return out;
}

std::string StoredOrder(TGIFSubImage* f) {
  // Size and interlace flag come from the frame itself, so the result is what giftext should print
  // for that frame.
  return StoredOrder(f->Data(), f->Width(), f->Height(), f->Interlaced());
}

// Compares without printing megabytes: the first difference and the sizes.
::testing::AssertionResult SameBytes(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // i ends at the first differing byte, or at the shorter length when one string is a prefix of
  // the other.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                      << ", first difference at " << i;
}

std::vector<TColor> Palette(int n) {
  std::vector<TColor> c;
  // The green channel equals i, so for n up to 256 every entry differs; for example i = 7 gives
  // (3, 7, 248).
  for (int i = 0; i < n; ++i) c.push_back(RGB(i * 37 % 256, i, 255 - i));
  return c;
}

}  // namespace

TEST(GifInterop, OurEncodersDecodeIdenticallyInGiflibAndPil) {
  if (!giftest::HaveTool("giftext")) GTEST_SKIP() << "giftext (giflib-tools) not installed";
  struct Case {
    int w, h, colors;
    bool interlaced;
  } cases[] = {{512, 512, 256, false}, {301, 77, 4, false}, {64, 3, 2, true}, {1, 1, 2, false},
               {255, 255, 16, true}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<Byte> pixels(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<Byte>(i % 7 < 3 ? rng() % c.colors : (i / 50) % c.colors);
    for (TGIFCompression enc : {ccLZW, ccRLE}) {
      TGIFImage image;
      image.DataEncoding = enc;
      giftest::MakeFrame(image, c.w, c.h, Palette(c.colors), pixels);
      image.Frame(0)->SetInterlaced(c.interlaced);
      std::string file = Path("ours.gif");
      image.SaveToFile(file);
      std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + (enc == ccRLE ? " RLE" : " LZW");
      // giftext prints rows in stored order, so the expected bytes are reordered for interlaced
      // frames, while PIL below returns display order and compares with the pixels unchanged.
      EXPECT_TRUE(SameBytes(GiflibIndices(file), StoredOrder(pixels, c.w, c.h, c.interlaced))) << what;
      if (!PythonWithPil().empty()) {
        EXPECT_TRUE(SameBytes(PilIndices(file), AsString(pixels))) << what;
      }
    }
  }
}

TEST(GifInterop, PilNoiseAndOneByteSubBlocksDecodeAsGiflibDecodes) {
  if (PythonWithPil().empty() || !giftest::HaveTool("giftext")) GTEST_SKIP() << "PIL or giftext missing";
  std::string script =
      "import random, sys\nfrom PIL import Image\nrandom.seed(26)\n"
      "im = Image.new('P', (512, 512))\n"
      "im.putpalette([random.randrange(256) for _ in range(768)])\n"
      "im.putdata([random.randrange(256) for _ in range(512 * 512)])\n"
      "im.save(sys.argv[1], optimize=False)\n";
  giftest::WriteFile(Path("noise.py"), script);
  std::string file = Path("noise.gif");
  ASSERT_EQ(giftest::Run(PythonWithPil() + " " + Path("noise.py") + " " + file), 0);
  TGIFImage image;
  image.LoadFromFile(file);
  ASSERT_EQ(image.Count(), 1);
  EXPECT_TRUE(SameBytes(StoredOrder(image.Frame(0)), GiflibIndices(file)));

  // The same file with its image data cut into sub-blocks of one byte.
  std::string bytes = giftest::ReadFile(file);
  // A header of 6 bytes and a screen descriptor of 7 come first; when bit 0x80 of the packed byte
  // 10 is set, a global table of 3 * (2 << n) bytes follows, 768 for n = 7.
  size_t at = 13 + ((static_cast<Byte>(bytes[10]) & 0x80) ? 3 * (2 << (bytes[10] & 7)) : 0);
  // Each extension is skipped as its introducer and label, then sub-blocks of a length byte plus
  // data up to a zero terminator.
  while (bytes[at] == '!') {  // extensions: label, then sub-blocks
    at += 2;
    while (bytes[at] != 0) at += 1 + static_cast<Byte>(bytes[at]);
    ++at;
  }
  ASSERT_EQ(bytes[at], ',');
  // The image descriptor is 10 bytes with its packed byte at offset 9, and a local table is sized
  // as the global one; data then indexes the LZW minimum code size byte.
  size_t data = at + 10 + ((static_cast<Byte>(bytes[at + 9]) & 0x80) ? 3 * (2 << (bytes[at + 9] & 7)) : 0);
  std::string codes;
  size_t p = data + 1;
  while (bytes[p] != 0) {
    codes += bytes.substr(p + 1, static_cast<Byte>(bytes[p]));
    p += 1 + static_cast<Byte>(bytes[p]);
  }
  // The rebuilt stream keeps everything through the code size byte, puts each code byte in a block
  // of length 1, then the terminator and whatever followed the original one.
  std::string rechunked = bytes.substr(0, data + 1);
  for (char ch : codes) rechunked += std::string(1, '\x01') + ch;
  rechunked += std::string(1, '\0') + bytes.substr(p + 1);
  std::string file1 = Path("noise1.gif");
  giftest::WriteFile(file1, rechunked);
  TGIFImage one;
  one.LoadFromFile(file1);
  EXPECT_TRUE(SameBytes(StoredOrder(one.Frame(0)), GiflibIndices(file1)));
  // Both chunkings must decode to the same pixels in our loader as well as agreeing with giftext.
  EXPECT_TRUE(one.Frame(0)->Data() == image.Frame(0)->Data());
}

TEST(GifInterop, GifsicleAnimationSurvivesLoadAndSave) {
  if (!giftest::HaveTool("gifsicle")) GTEST_SKIP() << "gifsicle not installed";
  std::mt19937 rng(4);
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<Byte> pixels(20 * 12);
    for (Byte& b : pixels) b = static_cast<Byte>(rng() % 4);
    TGIFImage f;
    giftest::MakeFrame(f, 20, 12, {clBlack, clRed, clLime, clBlue}, pixels);
    frames.push_back(Path("frame" + std::to_string(i) + ".gif"));
    f.SaveToFile(frames.back());
  }
  std::string anim = Path("anim.gif");
  // Background disposal is code 2 and the delay is in hundredths of a second, which the checks on
  // frame 1 below read back.
  ASSERT_EQ(giftest::Run("gifsicle --no-warnings --delay 20 --loopcount=forever --disposal background "
                "--transparent 0 " + frames[0] + " " + frames[1] + " " + frames[2] + " > " + anim),
            0);
  TGIFImage image;
  image.LoadFromFile(anim);
  ASSERT_EQ(image.Count(), 3);
  EXPECT_EQ(image.Frame(1)->GraphicControlExtension()->Delay(), 20);
  EXPECT_EQ(image.Frame(1)->GraphicControlExtension()->Disposal(), 2);
  EXPECT_TRUE(image.Frame(2)->Transparent());
  std::string saved = Path("anim_saved.gif");
  image.SaveToFile(saved);

  auto info = [](const std::string& file) {
    std::string out;
    giftest::Run("gifsicle --info '" + file + "'", &out);
    return out.substr(out.find('\n'));  // past the line naming the file
  };
  EXPECT_EQ(info(saved), info(anim));
  // Beyond the summary from gifsicle, both files must yield the same raw indices for every frame
  // in giflib.
  EXPECT_TRUE(SameBytes(GiflibIndices(saved), GiflibIndices(anim)));
  if (!PythonWithPil().empty()) {
    EXPECT_TRUE(SameBytes(PilIndices(saved), PilIndices(anim)));
  }
}
