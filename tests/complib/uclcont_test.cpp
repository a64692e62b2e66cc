// List containers: their stream and file forms, byte for byte where the
// layout is fixed, round trips of every kind, damaged input, and the image
// strip's rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "complib/uclcont.h"
#include "platform/gui/classlibtest.h"

namespace {

// Builds a RIFF WAVE image in memory: PCM, one channel, 8000 samples per second, 8 bits, with the
// given number of data bytes. u32 and u16 write fields little-endian. The RIFF size is 36 plus the
// data, covering WAVE, the 24-byte fmt chunk and the 8-byte data header.
std::string Wave(std::size_t samples) {
  std::string w = "RIFF";
  auto u32 = [&w](Cardinal v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&w](Word v) {
    w.push_back(static_cast<char>(v));
    w.push_back(static_cast<char>(v >> 8));
  };
  u32(static_cast<Cardinal>(36 + samples));
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(8000);
  u16(1);
  u16(8);
  w += "data";
  u32(static_cast<Cardinal>(samples));
  // Samples cycle through seven values from 128 to 188, so the data is not uniform.
  for (std::size_t i = 0; i < samples; ++i) w.push_back(static_cast<char>(128 + (i % 7) * 10));
  return w;
}

// Sets 24 bits per pixel before sizing, then fills the whole bitmap with one colour.
void Paint(TBitmap& b, Integer w, Integer h, TColor c) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(w, h);
  b.Canvas()->Brush()->SetColor(c);
  b.Canvas()->FillRect(RECT{0, 0, w, h});
}

// Returns the file's first nine bytes. The file must be at least that long.
std::string ReadSignature(const std::string& file) {
  TMemoryStream m;
  m.LoadFromFile(file);
  return std::string(reinterpret_cast<const char*>(m.Memory()), 9);
}

// Writes the container to a string, with or without the offset table.
std::string Bytes(TUclCustomContainer& c, bool offsets) {
  TStringStream s;
  c.WriteToStream(s, offsets);
  return s.DataString();
}

}  // namespace

// Each test works in a folder named by process id. It is made after the base SetUp and removed
// before the base TearDown.
class UclContTest : public ClassLibTest {
 protected:
  std::string dir_ = std::filesystem::temp_directory_path() / ("uclcont-" + std::to_string(::getpid()));
  void SetUp() override {
    ClassLibTest::SetUp();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ClassLibTest::TearDown();
  }
};

TEST_F(UclContTest, FixedLayouts) {
  TUclStringList strings(nullptr);
  // An empty list is just its count, four zero bytes, with no offsets.
  EXPECT_EQ(Bytes(strings, true), std::string(4, '\0'));
  strings.Add();
  // One default item without offsets: count 1, then a single flag byte of 0.
  EXPECT_EQ(Bytes(strings, false), std::string("\x01\0\0\0\0", 5));
  strings.Items(0)->Compressed = true;
  // Compression sets bit 0x01 in the flag byte.
  EXPECT_EQ(Bytes(strings, false), std::string("\x01\0\0\0\x01", 5));
  // Description, ident, data: flags 0x0E, then each field.
  auto* item = static_cast<TUclStringListItem*>(strings.Items(0));
  item->Compressed = false;
  item->SetDescription("ab");
  item->SetIdent(7);
  item->Items().SetText("x");
  // The offset table holds 8, where the item starts after the count and one offset. Then come the
  // flags, length 2 with ab, ident 7 in four bytes, and length 3 with the text ending in CRLF: 4 +
  // 4 + 1 + 3 + 4 + 4 + 3 = 23.
  EXPECT_EQ(Bytes(strings, true),
            std::string("\x01\0\0\0\x08\0\0\0\x0E\x02" "ab\x07\0\0\0\x03\0\0\0x\r\n", 23));
  // An empty wave item is its flags, description and ident only.
  TUclWaveList waves(nullptr);
  waves.Add()->SetDescription("w");
  // Flag byte 0x02, then the one-byte length and w: seven bytes in all.
  EXPECT_EQ(Bytes(waves, false), std::string("\x01\0\0\0\x02\x01w", 7));
}

TEST_F(UclContTest, SignedFilesOfEveryKindReadBack) {
  TUclBitmapList bitmaps(nullptr);
  // One 5 × 3 bitmap per save format, white with black at (1, 1). Only the 4-bit one is
  // compressed, and idents run 1 to 4 in format order.
  for (TUclSavePixelFormat f : {spfDefault, spfMono, spf4bit, spf8bit}) {
    auto* b = static_cast<TUclBitmapListItem*>(bitmaps.Add());
    Paint(*b->Bitmap(), 5, 3, clWhite);
    b->Bitmap()->Canvas()->SetPixel(1, 1, clBlack);
    b->PixelFormat = f;
    b->Compressed = f == spf4bit;
    b->SetIdent(static_cast<Word>(f + 1));
  }
  TUclStringList strings(nullptr);
  // Items added afterwards start compressed.
  strings.DefaultCompressed = true;
  static_cast<TUclStringListItem*>(strings.Add())->Items().SetText("one\ntwo\nthree");
  strings.Add()->SetDescription("empty one");
  TUclWaveList waves(nullptr);
  static_cast<TUclWaveListItem*>(waves.Add())->Wave().LoadFromMemory(Wave(500));
  auto* packed = static_cast<TUclWaveListItem*>(waves.Add());
  packed->Compressed = true;
  packed->Wave().LoadFromMemory(Wave(3000));
  // The third wave item stays empty.
  waves.Add();

  bitmaps.SaveToFile(dir_ + "/b.bml");
  strings.SaveToFile(dir_ + "/s.sll");
  waves.SaveToFile(dir_ + "/w.wvl");
  // The file opens with a length byte of 8 and eight characters of signature.
  EXPECT_EQ(ReadSignature(dir_ + "/b.bml"), "\x08UCLBML30");

  TUclBitmapList b2(nullptr);
  b2.LoadFromFile(dir_ + "/b.bml");
  ASSERT_EQ(b2.Count(), 4);
  for (Integer i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b2.Bitmaps(i)->PixelFormat, bitmaps.Bitmaps(i)->PixelFormat);
    EXPECT_EQ(b2.Bitmaps(i)->Ident(), i + 1);
    // Every format keeps the size and both pixel colours.
    EXPECT_EQ(b2.Bounds(i), (RECT{0, 0, 5, 3}));
    EXPECT_EQ(b2.PixelColor(i, 1, 1), clBlack);
    EXPECT_EQ(b2.PixelColor(i, 2, 1), clWhite);
  }
  // A 1-bit image is stored for the mono format.
  EXPECT_EQ(b2.Bitmaps(1)->Bitmap()->Dib()->BitsPerPixel(), 1);
  // The 8-bit format is stored at 8 bits per pixel.
  EXPECT_EQ(b2.Bitmaps(3)->Bitmap()->Dib()->BitsPerPixel(), 8);

  TUclStringList s2(nullptr);
  s2.LoadFromFile(dir_ + "/s.sll");
  ASSERT_EQ(s2.Count(), 2);
  // Lines come back joined by CRLF, with one after the last line too.
  EXPECT_EQ(static_cast<TUclStringListItem*>(s2.Items(0))->Items().Text(), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(s2.Items(1)->Description(), "empty one");

  TUclWaveList w2(nullptr);
  w2.LoadFromFile(dir_ + "/w.wvl");
  ASSERT_EQ(w2.Count(), 3);
  TUclWave& first = static_cast<TUclWaveListItem*>(w2.Items(0))->Wave();
  // Both the plain and the compressed wave come back byte for byte.
  EXPECT_EQ(first.Image(), Wave(500));
  EXPECT_EQ(first.SampleRate(), 8000u);
  EXPECT_EQ(static_cast<TUclWaveListItem*>(w2.Items(1))->Wave().Image(), Wave(3000));
  // An empty item reads back empty.
  EXPECT_TRUE(static_cast<TUclWaveListItem*>(w2.Items(2))->Wave().Empty());

  // A file of another kind is refused.
  EXPECT_THROW(w2.LoadFromFile(dir_ + "/s.sll"), EReadError);

  // An empty bitmap item takes its picture from the container file.
  TUclBitmapList lazy(nullptr);
  lazy.SourceKind = skContainerFile;
  // ppFixed uses FileName as given.
  lazy.PathPrefix = ppFixed;
  lazy.FileName = dir_ + "/b.bml";
  lazy.Add()->SetIdent(2);
  // Asking for the picture loads ident 2 from the container file, which is 5 wide.
  EXPECT_EQ(lazy.Bitmaps(0)->Bitmap()->Width(), 5);
}

TEST_F(UclContTest, DamagedStreamsAreRefused) {
  TUclStringList strings(nullptr);
  for (const char* t : {"a", "bb", "ccc"}) static_cast<TUclStringListItem*>(strings.Add())->Items().SetText(t);
  // Layout: the count in bytes 0–3, three offsets in 4–15, then the first item's flags at 16.
  const std::string good = Bytes(strings, true);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badOffset = good;
  // Byte 8 is the low byte of the second offset.
  badOffset[8] = static_cast<char>(badOffset[8] + 1);  // second item's offset
  std::string hugeCount = good;
  // A high byte of 0x10 raises the count far past what the stream holds.
  hugeCount[3] = 0x10;
  std::string negative = good;
  // 0x80 in the top byte makes the count negative as a signed 32-bit number.
  negative[3] = static_cast<char>(0x80);
  std::string longText = good;
  // 0x7F asks for 127 bytes of text where the item holds 3.
  longText[4 + 12 + 1] = 0x7F;  // first item's text length
  const std::vector<Case> cases = {{"offset table", badOffset},
                                   {"count past the end", hugeCount},
                                   {"negative count", negative},
                                   {"text past the end", longText},
                                   {"cut short", good.substr(0, good.size() - 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUclStringList back(nullptr);
    // The list holds an item before each read. A refused stream leaves the list empty, without the
    // old item.
    static_cast<TUclStringListItem*>(back.Add())->Items().SetText("kept?");
    TStringStream s(c.bytes);
    EXPECT_THROW(back.ReadFromStream(s, true), EReadError);
    EXPECT_TRUE(back.IsEmpty());
  }
  TStringStream s(good);
  TUclStringList back(nullptr);
  Integer changes = 0;
  back.OnChange = [&](TObject*) { ++changes; };
  back.ReadFromStream(s, true);
  EXPECT_EQ(back.Count(), 3);
  // A whole load raises OnChange once, not once per item.
  EXPECT_EQ(changes, 1);

  TUclWave wave;
  // A RIFX header is refused.
  EXPECT_THROW(wave.LoadFromMemory("RIFX....WAVEfmt ............", "x.wav"), EInvalidWave);
  wave.LoadFromMemory("");
  // Empty memory gives an empty wave without an error.
  EXPECT_TRUE(wave.Empty());
}

TEST_F(UclContTest, ImageStripsAppendDrawAndRoundTrip) {
  TUclImageList list(nullptr);
  auto* item = static_cast<TUclImageListItem*>(list.Add());
  item->SetWidth(4);
  item->SetHeight(4);
  item->SetMasked(true);
  TBitmap red, blue, mask;
  Paint(red, 4, 4, clRed);
  Paint(blue, 4, 4, clBlue);
  Paint(mask, 4, 4, clBlack);
  mask.Canvas()->SetPixel(0, 0, clWhite);  // one transparent corner
  item->AddImage(&red, &mask);
  // The second image has no mask.
  item->AddImage(&blue, nullptr);
  EXPECT_EQ(item->Count(), 2);
  EXPECT_EQ(item->Slot(1), 4u | 0x10000u);

  TUclImageListItem other(nullptr);
  other.SetWidth(8);
  // A strip of a different size cannot be appended.
  EXPECT_THROW(item->AddImages(other), EInvalidOperation);
  other.SetWidth(4);
  other.SetHeight(4);
  other.AddImage(&blue, nullptr);
  // With a matching 4 × 4 size, its one image is appended.
  item->AddImages(other);
  EXPECT_EQ(item->Count(), 3);

  // Style 2 over the background colour; style 3 leaves the canvas; style 1 blends.
  struct Case {
    Byte style;
    TColor bk, blend;
    TColor corner, at10, at11;
  };
  const TColor grey = static_cast<TColor>(0x808080);
  // For each style the table gives the corner, which is transparent in the mask, and pixels (1, 0)
  // and (1, 1). Style 0 puts BlendColor at the corner and at (1, 0). Every style keeps (1, 1) red.
  const Case cases[] = {{3, static_cast<TColor>(0x1FFFFFFF), static_cast<TColor>(0x1FFFFFFF), grey, clRed, clRed},
                        {2, clYellow, static_cast<TColor>(0x1FFFFFFF), clYellow, clRed, clRed},
                        {1, clYellow, clLime, clYellow, clLime, clRed},
                        {0, static_cast<TColor>(0x1FFFFFFF), clLime, clLime, clLime, clRed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    TBitmap canvas;
    Paint(canvas, 4, 4, grey);
    item->DrawingStyle = c.style;
    item->BkColor = c.bk;
    item->BlendColor = c.blend;
    item->Draw(canvas.Canvas(), 0, 0, 0);
    EXPECT_EQ(canvas.Canvas()->Pixel(0, 0), c.corner);
    EXPECT_EQ(canvas.Canvas()->Pixel(1, 0), c.at10);
    EXPECT_EQ(canvas.Canvas()->Pixel(1, 1), c.at11);
  }

  // The strip is written and read back both plain and compressed.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    item->Compressed = compressed;
    TStringStream s;
    list.WriteToStream(s, true);
    // Rewound because writing leaves the position at the end.
    s.Seek(0, soBeginning);
    TUclImageList back(nullptr);
    back.ReadFromStream(s, true);
    auto* b = back.Images(0);
    EXPECT_EQ(b->Count(), 3);
    EXPECT_TRUE(b->Masked());
    // x = 5 lies in the second 4-pixel slot, the blue image, so the strip keeps its images side by
    // side.
    EXPECT_EQ(b->Strip()->Canvas()->Pixel(5, 2), clBlue);
    EXPECT_EQ(b->Mask()->Canvas()->Pixel(0, 0), clWhite);
    // The mask comes back with its one transparent corner.
    EXPECT_EQ(b->Mask()->Canvas()->Pixel(1, 0), clBlack);
  }
  // Changing the size clears the images.
  item->SetWidth(8);
  EXPECT_EQ(item->Count(), 0);
}

TEST_F(UclContTest, MasterContainerHoldsOneOfEachAndRelaysChanges) {
  TUclContainer master(nullptr);
  Integer changes = 0;
  master.OnChange = [&](TObject*) { ++changes; };
  master.StringList().Add();
  master.WaveList().Add();
  // Each sub-list's change is relayed to the master once.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(UclListExtension(lkWaveList), std::string("wav"));
  TUclStringList copy(nullptr);
  // Assign copies a sub-list's items into a standalone list.
  copy.Assign(&master.StringList());
  EXPECT_EQ(copy.Count(), 1);
  UclGlobalContainer();
  // The global container is created and then freed.
  UclFreeGlobalContainer();
}
