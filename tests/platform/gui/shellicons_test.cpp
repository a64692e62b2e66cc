#include "platform/gui/shellicons.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A one-colour PNG icon; `argb` with straight alpha.
void WritePng(const fs::path& path, int size, uint32_t argb) {
  fs::create_directories(path.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

// A desktop of its own: a MIME database, a theme "Fancy" that inherits
// hicolor, and the user's choice of it.
class ShellIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(data_ / "mime/globs2",
              "# weight:type:glob\n50:text/plain:*.txt\n60:text/x-readme:README:cs\n"
              "10:application/x-foo:*.foo\n50:text/x-c:*.c\n55:text/x-c++:*.c:cs\n");
    WriteText(data_ / "mime/generic-icons", "application/x-foo:package-x-generic\n");
    WriteText(data_ / "icons/Fancy/index.theme",
              "[Icon Theme]\nName=Fancy\nInherits=hicolor\nDirectories=16x16/mimetypes,32x32/mimetypes\n\n"
              "[16x16/mimetypes]\nSize=16\n\n[32x32/mimetypes]\nSize=32\n");
    WritePng(data_ / "icons/Fancy/32x32/mimetypes/text-plain.png", 32, 0xFF0000FF);
    WriteText(data_ / "icons/hicolor/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=16x16/mimetypes\n\n[16x16/mimetypes]\nSize=16\n");
    WritePng(data_ / "icons/hicolor/16x16/mimetypes/text-plain.png", 16, 0xFFFF0000);
    WritePng(data_ / "icons/hicolor/16x16/mimetypes/package-x-generic.png", 16, 0x8000FF00);
    WriteText(config_ / "gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name = Fancy\n");
    ShellIconsReset();
  }
  void TearDown() override {
    fs::remove_all(root_);
    ShellIconsReset();
  }

  fs::path root_ = fs::temp_directory_path() / ("shellicons_" + std::to_string(::getpid()));
  fs::path data_ = root_ / "data";
  fs::path config_ = root_ / "config";
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  ScopedEnv dataHome_{"XDG_DATA_HOME", (root_ / "nothing").string()};
  ScopedEnv dataDirs_{"XDG_DATA_DIRS", data_.string()};
  ScopedEnv configHome_{"XDG_CONFIG_HOME", config_.string()};
};

TEST_F(ShellIconsTest, TypesComeFromTheGlobsByWeightLengthAndCase) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"notes.txt", "text/plain"},          {"/some/folder/NOTES.TXT", "text/plain"},
      {"README", "text/x-readme"},          {"readme", "application/octet-stream"},
      {"main.c", "text/x-c++"},             {"MAIN.C", "text/x-c"},
      {"archive.foo", "application/x-foo"}, {"picture.bmp", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellMimeType(c.name), c.type) << c.name;
}

TEST_F(ShellIconsTest, IconsComeFromTheUsersThemeThenWhatItInheritsThenTheGenericIcon) {
  // The user's theme has a 32-pixel text icon only: scaled to 16.
  const TShellIcon* text = ShellFileIcon("a.txt", 16);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Size, 16);
  ASSERT_EQ(text->Pixels.size(), 256u);
  EXPECT_EQ(text->Pixels[8 * 16 + 8], 0xFF0000FFu);
  // No icon of its own: the generic one named by the database, from hicolor.
  const TShellIcon* foo = ShellFileIcon("a.foo", 16);
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->Pixels[0] >> 24, 0x80u);
  EXPECT_EQ(foo->Pixels[0] & 0xFFFFFF, 0x00FF00u);
  // Nothing anywhere: none, so the caller draws its own.
  EXPECT_EQ(ShellFileIcon("picture.bmp", 16), nullptr);

  // Another chosen theme that does not exist leaves hicolor.
  WriteText(config_ / "gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Missing\n");
  ShellIconsReset();
  const TShellIcon* plain = ShellFileIcon("a.txt", 16);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Pixels[0], 0xFFFF0000u);
}

TEST_F(ShellIconsTest, DrawingBlendsTheIconOverTheCanvas) {
  TBitmap bitmap;
  bitmap.SetSize(20, 20);
  bitmap.Canvas()->Brush()->SetColor(clWhite);
  bitmap.Canvas()->FillRect(RECT{0, 0, 20, 20});
  const TShellIcon* foo = ShellFileIcon("a.foo", 16);
  ASSERT_NE(foo, nullptr);
  DrawShellIcon(*bitmap.Canvas(), 2, 2, *foo);
  // Half green over white.
  const TColor c = bitmap.Canvas()->Pixel(10, 10);
  EXPECT_NEAR(GetRValue(c), 127, 2);
  EXPECT_EQ(GetGValue(c), 255);
  EXPECT_NEAR(GetBValue(c), 127, 2);
  EXPECT_EQ(bitmap.Canvas()->Pixel(1, 1), static_cast<TColor>(clWhite));
}

}  // namespace
