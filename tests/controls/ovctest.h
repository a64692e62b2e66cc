// Fixture for the controls' window tests: the class library's headless
// fixture, with the application-wide controller freed between cases.
#pragma once

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "controls/ovcbase.h"
#include "platform/gui/classlibtest.h"

// Compares `image` pixel for pixel with the saved picture `name` in the
// controls' test data. QUORVEL_GOLDEN_OUT=<folder> writes the picture made
// there instead of comparing.
inline void ExpectLikeGolden(TBitmap& image, const std::string& name) {
  const std::filesystem::path made = std::filesystem::temp_directory_path() / name;
  image.SaveToPng(made.string());
  if (const char* out = std::getenv("QUORVEL_GOLDEN_OUT")) {
    std::filesystem::copy_file(made, std::filesystem::path(out) / name,
                               std::filesystem::copy_options::overwrite_existing);
    return;
  }
  const std::filesystem::path saved = std::filesystem::path(QUORVEL_CONTROLS_TEST_DATA) / name;
  cairo_surface_t* a = cairo_image_surface_create_from_png(made.c_str());
  cairo_surface_t* b = cairo_image_surface_create_from_png(saved.c_str());
  const bool sameSize = cairo_surface_status(b) == CAIRO_STATUS_SUCCESS &&
                        cairo_image_surface_get_width(a) == cairo_image_surface_get_width(b) &&
                        cairo_image_surface_get_height(a) == cairo_image_surface_get_height(b);
  EXPECT_TRUE(sameSize) << name << ": no saved picture of this size; see " << made;
  if (sameSize) {
    const int size = cairo_image_surface_get_stride(a) * cairo_image_surface_get_height(a);
    int differing = 0;
    for (int i = 0; i < size; ++i)
      if (cairo_image_surface_get_data(a)[i] != cairo_image_surface_get_data(b)[i]) ++differing;
    EXPECT_EQ(differing, 0) << name << " differs; see " << made;
  }
  cairo_surface_destroy(a);
  cairo_surface_destroy(b);
}

class OvcWindowTest : public ClassLibTest {
 protected:
  void TearDown() override {
    FreeDefaultController();
    ClassLibTest::TearDown();
  }
  // Moves the clock on and handles what became due (timers among it).
  void Advance(Int64 ms) {
    clock_.Advance(ms);
    Pump();
  }
};
