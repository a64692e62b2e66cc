/*
 * Checks how a form container paints its background: its plain colour, a picture under tinted
 * glass, a picture taken from the container it sits in, transparency, a backdrop form and the
 * picture modes. BackgroundTest puts an 80 x 60 silver container on a teal form. At repaints a
 * control and reads one window pixel back, so each expectation sees a fresh paint. Golden compares
 * a whole container with a stored PNG, or rewrites that PNG when QUORVEL_UPDATE_GOLDEN is 1.
 * GlassArithmetic checks the glass tables and dither patterns alone, with no window.
 */
#include <cairo.h>

#include <cstdlib>
#include <string>

#include "transitions/fcbackground.h"
#include "transitions/formcont.h"
#include "transtest.h"

namespace {

// A picture of w x h: left half `a`, right half `b`.
std::unique_ptr<TBitmap> TwoColour(Integer w, Integer h, TColor a, TColor b) {
  // With an odd w the left half is w / 2 columns wide and the right half takes the extra column.
  auto bmp = std::make_unique<TBitmap>();
  bmp->SetSize(w, h);
  bmp->SetPixelFormat(pf32bit);
  bmp->Canvas()->Brush()->SetColor(a);
  bmp->Canvas()->FillRect(RECT{0, 0, w / 2, h});
  bmp->Canvas()->Brush()->SetColor(b);
  bmp->Canvas()->FillRect(RECT{w / 2, 0, w, h});
  return bmp;
}

// A form that differs only in being green, so a green pixel in the container can only come from
// the backdrop form.
class TGreenBackdrop : public TForm {
 public:
  explicit TGreenBackdrop(TComponent* owner) : TForm(owner) { SetColor(clGreen); }
};

}  // namespace

class BackgroundTest : public TransTest {
 protected:
  void SetUp() override {
    TransTest::SetUp();
    form_->SetColor(clTeal);
    fc_ = Make<TFormContainer>(form_, RECT{20, 20, 100, 80});  // 80 x 60
    fc_->SetColor(clSilver);
    Pump();
  }
  COLORREF At(TWinControl* c, Integer x, Integer y) {
    // Invalidating and pumping first makes the pixel reflect the options as they are now, not an
    // earlier paint.
    c->Invalidate();
    Pump();
    return GetWindowPixel(c->Handle(), POINT{x, y});
  }
  void SetPicture(TFCBackgroundOptions* o, TBitmap* b) {
    // p is destroyed when this returns, yet the tests read the picture's pixels afterwards, so
    // they rely on the options keeping what SetPicture gave them.
    TPicture p;
    p.SetGraphic(b);
    o->SetPicture(&p);
  }
  // Compares the container's pixels with tests/transitions/golden/<name>.png;
  // QUORVEL_UPDATE_GOLDEN=1 writes the file instead.
  void Golden(TWinControl* c, const std::string& name) {
    c->Invalidate();
    Pump();
    const std::string path = std::string(QUORVEL_SOURCE_DIR) + "/tests/transitions/golden/" + name + ".png";
    const Integer w = c->Width(), h = c->Height();
    // Update mode saves what is on screen and returns without comparing, so a run with it set
    // checks nothing.
    if (const char* u = std::getenv("QUORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
      TBitmap out;
      out.SetSize(w, h);
      out.SetPixelFormat(pf32bit);
      for (Integer y = 0; y < h; ++y)
        for (Integer x = 0; x < w; ++x)
          out.Canvas()->SetPixel(x, y, GetWindowPixel(c->Handle(), POINT{x, y}));
      out.SaveToPng(path);
      return;
    }
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
    ASSERT_EQ(cairo_image_surface_get_width(s), w);
    ASSERT_EQ(cairo_image_surface_get_height(s), h);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Mismatches are counted instead of being asserted per pixel, so a wrong image gives one
    // failure that carries the count.
    Integer wrong = 0;
    for (Integer y = 0; y < h; ++y)
      for (Integer x = 0; x < w; ++x) {
        // Each pixel is read as a 32-bit word of cairo's image data with the top byte masked off,
        // leaving the three colour bytes; PixelToColor turns those into a colour that can be
        // compared with the window pixel.
        uint32_t px = reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
        if (PixelToColor(px) != GetWindowPixel(c->Handle(), POINT{x, y})) ++wrong;
      }
    cairo_surface_destroy(s);
    EXPECT_EQ(wrong, 0) << name;
  }

  TFormContainer* fc_ = nullptr;
};

TEST(GlassArithmetic, TablesAndPattern) {
  // ((t + 1)(v + 1) + (c + 1)(255 - t)) div 256 - 1
  auto half = TEGlassTable(255, 128);
  EXPECT_EQ(half[0], 126);    // (129 + 32512) div 256 - 1
  EXPECT_EQ(half[255], 255);  // (33024 + 32512) div 256 - 1
  // Translucency 255 gives the glass colour zero weight, so each value maps to itself: (256 (v +
  // 1)) div 256 - 1 = v.
  auto none = TEGlassTable(40, 255);
  for (int v = 0; v < 256; v += 17) EXPECT_EQ(none[static_cast<size_t>(v)], v);
  auto darkHalf = TEGlassTable(0, 127);
  EXPECT_EQ(darkHalf[200], 100);  // (128 * 201 + 1 * 128) div 256 - 1
  // 5 bits, e = 128 div 8 + 1 = 17: ((31 + 1)(32 - 17) + 17 (0 + 1)) div 32 - 1 = 14
  EXPECT_EQ(TEGlassTableHigh(31, 128, false)[0], 14);
  // 6 bits, e = 128 div 4 + 1 = 33: ((0 + 1)(64 - 33) + 33 (63 + 1)) div 64 - 1 = 32
  EXPECT_EQ(TEGlassTableHigh(0, 128, true)[63], 32);
  // The 6-bit table has one entry for each of the 64 values.
  EXPECT_EQ(TEGlassTableHigh(0, 128, true).size(), 64u);
  // The glass pattern runs opposite to the dither count: full translucency gives the one-dot
  // pattern and none gives all 64 dots.
  EXPECT_EQ(TEGlassPattern(255), TEDitherPattern(1));
  EXPECT_EQ(TEGlassPattern(0), TEDitherPattern(64));
}

TEST_F(BackgroundTest, DefaultOptionsFillWithTheContainersColour) {
  // With nothing set, the options ask for no custom painting and the container's own colour shows.
  EXPECT_FALSE(fc_->BackgroundOptions()->NeedsCustomPainting());
  EXPECT_EQ(At(fc_, 40, 30), clSilver);
}

TEST_F(BackgroundTest, SolidGlassHidesThePicture) {
  auto pic = TwoColour(10, 10, clRed, clBlue);
  TFCBackgroundOptions* o = fc_->BackgroundOptions();
  SetPicture(o, pic.get());
  o->SetGlassColor(clNavy);
  // Translucency 0 makes the glass opaque: both corners show navy, whatever the picture holds
  // there.
  o->SetGlassTranslucency(0);
  EXPECT_TRUE(o->NeedsCustomPainting());
  EXPECT_EQ(At(fc_, 2, 2), clNavy);
  EXPECT_EQ(At(fc_, 77, 57), clNavy);
  // Half glass over the tiles: each channel mixed by the table.
  o->SetGlassColor(clBlack);
  o->SetGlassTranslucency(127);
  // Pixel (2, 2) lies in the red left half of the first 10 x 10 tile, so only the red channel is
  // nonzero after mixing with black.
  EXPECT_EQ(At(fc_, 2, 2), RGB(127, 0, 0));  // (128 * 256 + 255) div 256 - 1 = 127
}

TEST_F(BackgroundTest, ANestedContainerShowsTheOuterPicture) {
  TFCBackgroundOptions* outer = fc_->BackgroundOptions();
  auto pic = TwoColour(8, 8, clRed, clBlue);
  SetPicture(outer, pic.get());
  auto* inner = Make<TFormContainer>(fc_, RECT{10, 10, 50, 40});
  // A container made inside another starts with the outer container's options as its parent
  // options.
  EXPECT_EQ(inner->BackgroundOptions()->ParentOptions(), outer);
  inner->BackgroundOptions()->SetParentPicture(true);
  EXPECT_EQ(inner->BackgroundOptions()->Picture(), outer->Picture());
  // Tiles start at the inner container's own origin.
  EXPECT_EQ(At(inner, 1, 1), clRed);
  // With 8 x 8 tiles the left half is columns 0 to 3 and the right half 4 to 7, so x 1 is red and
  // x 5 is blue.
  EXPECT_EQ(At(inner, 5, 1), clBlue);
  auto other = TwoColour(8, 8, clLime, clYellow);
  // A new outer picture shows through at once; x 13 is column 5 of the second tile, in its yellow
  // half.
  SetPicture(outer, other.get());
  EXPECT_EQ(At(inner, 1, 1), clLime);
  EXPECT_EQ(At(inner, 13, 1), clYellow);
}

TEST_F(BackgroundTest, ATransparentContainerShowsItsParent) {
  // A container that is not opaque paints nothing of its own, so the teal of the form underneath
  // shows.
  fc_->BackgroundOptions()->SetOpaque(false);
  EXPECT_EQ(At(fc_, 40, 30), clTeal);
}

TEST_F(BackgroundTest, BackgroundFormIsPaintedBehind) {
  fc_->BackgroundOptions()->SetBkgrndForm(FormClassOf<TGreenBackdrop>());
  ASSERT_NE(fc_->BackgroundOptions()->BkgrndForm(), nullptr);
  // The backdrop form made from the class is not itself visible as a window; only its colour
  // appears behind the container.
  EXPECT_FALSE(fc_->BackgroundOptions()->BkgrndForm()->Visible());
  EXPECT_EQ(At(fc_, 40, 30), clGreen);
  fc_->BackgroundOptions()->SetBkgrndFormVisible(false);
  // Turning the backdrop off brings back the container's silver.
  EXPECT_EQ(At(fc_, 40, 30), clSilver);
}

TEST_F(BackgroundTest, PictureModes) {
  TFCBackgroundOptions* o = fc_->BackgroundOptions();
  // Larger than the container: centred, so the left and top are negative and
  // the picture's middle (where its halves meet) is the container's middle.
  auto big = TwoColour(120, 100, clRed, clBlue);
  SetPicture(o, big.get());
  o->SetPictureMode(fcpmCenter);
  // The 120 x 100 picture is centred with its left edge at (80 - 120) / 2 = -20, so picture column
  // 60, where the halves meet, falls on container column 40.
  EXPECT_EQ(At(fc_, 39, 30), clRed);
  EXPECT_EQ(At(fc_, 40, 30), clBlue);
  Golden(fc_, "center");
  auto small = TwoColour(20, 10, clRed, clBlue);
  SetPicture(o, small.get());
  o->SetPictureMode(fcpmCenterStretch);  // 80 x 40, 10 rows above and below
  // Row 5 lies in the empty band above the picture, so the container's silver shows; rows 10 to 49
  // hold the picture, red in columns 0 to 39 and blue in 40 to 79.
  EXPECT_EQ(At(fc_, 10, 5), clSilver);
  EXPECT_EQ(At(fc_, 10, 15), clRed);
  EXPECT_EQ(At(fc_, 70, 45), clBlue);
  Golden(fc_, "centerstretch");
  // Stretch fills the whole 80 x 60 whatever the picture's shape, so the halves meet at column 40
  // from top to bottom.
  o->SetPictureMode(fcpmStretch);
  EXPECT_EQ(At(fc_, 39, 2), clRed);
  EXPECT_EQ(At(fc_, 40, 57), clBlue);
  Golden(fc_, "stretch");
  o->SetPictureMode(fcpmTile);
  o->SetPictureTranspColor(clBlue);  // the blue halves let the colour through
  // Tiles are 20 x 10 from the origin: column 22 is tile column 2, red, and column 32 is tile
  // column 12, blue and so transparent.
  EXPECT_EQ(At(fc_, 22, 12), clRed);
  EXPECT_EQ(At(fc_, 32, 12), clSilver);
  Golden(fc_, "tile-transparent");
}

TEST_F(BackgroundTest, AssignCopiesTheLayersInOrder) {
  TFCBackgroundOptions source;
  auto pic = TwoColour(4, 4, clRed, clBlue);
  SetPicture(&source, pic.get());
  source.SetPictureMode(fcpmStretch);
  source.SetGlassColor(clGreen);
  source.SetGlassTranslucency(10);
  source.SetOpaque(false);
  fc_->SetBackgroundOptions(&source);
  // o is taken once and read again after ShowForm, so the container keeps the same options object
  // and changes only its values.
  TFCBackgroundOptions* o = fc_->BackgroundOptions();
  EXPECT_EQ(o->PictureMode(), fcpmStretch);
  EXPECT_EQ(o->GlassColor(), clGreen);
  EXPECT_EQ(o->GlassTranslucency(), 10);
  EXPECT_FALSE(o->Opaque());
  EXPECT_EQ(o->Picture()->Width(), 4);
  // Options handed to ShowForm become the container's after the switch.
  TFCBackgroundOptions plain;
  fc_->ShowForm(nullptr, false, 0, &plain);
  // Fresh options carry translucency 255 and no picture, and those values replace the ones Assign
  // brought in.
  EXPECT_EQ(o->GlassTranslucency(), 255);
  EXPECT_TRUE(o->Picture()->Graphic() == nullptr || o->Picture()->Graphic()->Empty());
}
