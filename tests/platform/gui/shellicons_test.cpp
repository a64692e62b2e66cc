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

// The user's theme gains a scalable folder: red square text icons beside its
// 32-pixel blue PNG, a C icon painted blue on its left half only, and broken
// ones, one of them beside a green PNG.
TEST_F(ShellIconsTest, ScalableIconsAreDrawnAtTheSizeAskedUnlessAPngHasThatSize) {
  WriteText(data_ / "icons/Fancy/index.theme",
            "[Icon Theme]\nName=Fancy\nInherits=hicolor\n"
            "Directories=16x16/mimetypes,32x32/mimetypes,scalable/mimetypes\n\n"
            "[16x16/mimetypes]\nSize=16\n\n[32x32/mimetypes]\nSize=32\n\n"
            "[scalable/mimetypes]\nSize=48\nType=Scalable\nMinSize=8\nMaxSize=512\n");
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10' viewBox='0 0 10 10'>";
  const fs::path scalable = data_ / "icons/Fancy/scalable/mimetypes";
  WriteText(scalable / "text-plain.svg", svg + "<rect width='10' height='10' fill='#ff0000'/></svg>");
  WriteText(scalable / "text-x-c++.svg", svg + "<rect width='5' height='10' fill='#0000ff'/></svg>");
  WriteText(scalable / "text-x-c.svg", svg + "<rect width='10'");
  WriteText(scalable / "text-x-readme.svg", "not a picture");
  WritePng(data_ / "icons/Fancy/32x32/mimetypes/text-x-readme.png", 32, 0xFF00FF00);
  ShellIconsReset();

  const struct {
    const char* name;
    Integer size;
    uint32_t left, right;  // the first and last pixel of the middle row
  } cases[] = {
      {"a.txt", 16, 0xFFFF0000, 0xFFFF0000},   // no PNG of 16 in the theme: the SVG
      {"a.txt", 40, 0xFFFF0000, 0xFFFF0000},   // ... at any size it covers
      {"a.txt", 32, 0xFF0000FF, 0xFF0000FF},   // a PNG of 32 comes first
      {"main.c", 16, 0xFF0000FF, 0x00000000},  // drawn to the size, not cut off
      {"main.c", 64, 0xFF0000FF, 0x00000000},
      {"README", 16, 0xFF00FF00, 0xFF00FF00},  // unreadable SVG: the PNG, scaled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.size));
    const TShellIcon* icon = ShellFileIcon(c.name, c.size);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->Size, c.size);
    ASSERT_EQ(icon->Pixels.size(), static_cast<size_t>(c.size) * c.size);
    const size_t middle = static_cast<size_t>(c.size / 2) * c.size;
    EXPECT_EQ(icon->Pixels[middle], c.left);
    EXPECT_EQ(icon->Pixels[middle + c.size / 2 - 1], c.left);
    EXPECT_EQ(icon->Pixels[middle + c.size / 2], c.right);
    EXPECT_EQ(icon->Pixels[middle + c.size - 1], c.right);
  }
  // A broken SVG and nothing else: no icon, so the caller draws its own.
  EXPECT_EQ(ShellFileIcon("MAIN.C", 16), nullptr);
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
