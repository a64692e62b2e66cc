/*
 * Exercises three picker combo boxes: the colour list with its names, lookup by colour and swatch;
 * the font list filled from a pluggable family source; and the file list filled from a folder and
 * a mask. FontPickerTest installs a counting fake source in SetUp and removes it in TearDown.
 * Those tests therefore see a fixed set of four families and can count how often the source is
 * asked. One test runs against the installed fonts instead, and the file test builds and removes
 * its own temporary folder.
 */
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "controls/ovcclrcb.h"
#include "controls/ovcflcbx.h"
#include "controls/ovcftcbx.h"
#include "controls/ovctest.h"
#include "platform/rtl/files.h"

namespace {

using PickerTest = OvcWindowTest;

TEST_F(PickerTest, ColourNamesAndSelectedColor) {
  TForm* form = ShownForm();
  auto* cb = Make<TOvcColorComboBox>(form, RECT{10, 10, 160, 31});
  // A new colour box lists 22 named colours, starts at item 0, is not editable and keeps no MRU
  // entries.
  ASSERT_EQ(cb->Items()->Count(), 22);
  EXPECT_EQ(cb->ItemIndex(), 0);
  EXPECT_EQ(cb->Items()->Strings(15), "Light Gray");
  EXPECT_EQ(cb->Items()->Strings(18), "White");
  EXPECT_EQ(cb->MRUListCount(), 0);
  EXPECT_FALSE(cb->Editable());
  Integer changes = 0;
  cb->OnChange = [&](TObject*) { ++changes; };

  const struct {
    TColor color;
    Integer item;
  } cases[] = {{0xC0C0C0, 8}, {0x808080, 7}, {0xA4A0A0, 16}, {0xF0FBFF, 21}, {0xFFFFFF, 18}};
  for (const auto& c : cases) {
    cb->SetSelectedColor(c.color);
    EXPECT_EQ(cb->ItemIndex(), c.item) << std::hex << c.color;
    EXPECT_EQ(cb->SelectedColor(), c.color);
  }
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(cb->Items()->Strings(8), "Silver");
  cb->SetSelectedColor(0x123456);  // no item has it
  // An unknown colour leaves the previous item (18, White) selected and fires no change.
  EXPECT_EQ(cb->ItemIndex(), 18);
  EXPECT_EQ(changes, 5);
  cb->SetItemIndex(-1);
  // With no item selected the colour reads as 0.
  EXPECT_EQ(cb->SelectedColor(), TColor(0));

  // ColorOfName returns 0 for a name it does not find, which is how the lower-case lookup on the
  // next line fails.
  EXPECT_EQ(ColorOfName("Sky Blue"), TColor(0xF0CAA6));
  EXPECT_EQ(ColorOfName("sky blue"), TColor(0));  // exact match only
}

TEST_F(PickerTest, ColourSwatchFollowsNamesAndSurvivesWindowCreation) {
  // The box is created without a parent, so the swatch offset and the selected colour are both set
  // before its window exists.
  auto* cb = new TOvcColorComboBox(Application);
  cb->SetBounds(0, 0, 150, 21);
  // With names shown, the swatch offset lies between 25 and the 150-pixel width. Without names,
  // the offset moves to the last client column.
  EXPECT_GE(cb->SwatchOffset(), 25);
  EXPECT_LT(cb->SwatchOffset(), 150);
  cb->SetShowColorNames(false);
  EXPECT_EQ(cb->SwatchOffset(), cb->ClientWidth() - 1);
  cb->SetSelectedColor(clNavy);
  TForm* form = ShownForm();
  cb->SetParent(form);
  // HandleNeeded creates the window, and the colour chosen before that must still be selected
  // afterwards.
  cb->HandleNeeded();
  EXPECT_EQ(cb->SelectedColor(), clNavy);
  // The swatch shows the colour.
  TBitmap b;
  b.SetSize(cb->Width(), cb->Height());
  cb->PaintTo(b.Canvas(), 0, 0);
  // With names hidden, the test expects the swatch to cover the point one third across and halfway
  // down.
  EXPECT_EQ(b.Canvas()->Pixel(cb->Width() / 3, cb->Height() / 2), clNavy);
}

// Serves a fixed list of four families in unsorted, mixed-case order and counts each call to
// Families, so tests can tell whether the combo box reused an earlier list.
class TCountingSource : public TOvcFontSource {
 public:
  Integer calls = 0;
  std::vector<TOvcFontFamily> Families() override {
    ++calls;
    // By the expectations below, Fixed Bitmap is the only device family, and alpha Mono and Fixed
    // Bitmap are the fixed-pitch ones.
    return {{"Zeta Sans", true, false, true},
            {"alpha Mono", true, true, false},
            {"Fixed Bitmap", false, true, false},
            {"Beta Serif", true, false, true}};
  }
};

class FontPickerTest : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    // The fixture keeps a raw pointer so it can read calls after ownership moves into
    // SetOvcFontSource. TearDown installs nullptr, which FontPickerListsInstalledFamilies treats
    // as the fontconfig source.
    auto s = std::make_unique<TCountingSource>();
    source_ = s.get();
    SetOvcFontSource(std::move(s));
  }
  void TearDown() override {
    SetOvcFontSource(nullptr);
    OvcWindowTest::TearDown();
  }
  static std::vector<std::string> Names(TOvcFontComboBox* cb) {
    std::vector<std::string> v;
    // Starts at MRUCopyCount so the copies of recently used fonts ahead of the families are not
    // counted.
    for (Integer i = cb->MRUCopyCount(); i < cb->Items()->Count(); ++i) v.push_back(cb->Items()->Strings(i));
    return v;
  }
  TCountingSource* source_ = nullptr;
};

TEST_F(FontPickerTest, ListsFamiliesByCategoryAndPitchFromTheCache) {
  TForm* form = ShownForm();
  auto* cb = Make<TOvcFontComboBox>(form, RECT{10, 10, 200, 31});
  cb->FillFontList();
  cb->FillFontList();
  // Two fills query the source only once.
  EXPECT_EQ(source_->calls, 1);
  // Families come out sorted without regard to case, so "alpha" comes before "Beta".
  EXPECT_EQ(Names(cb), (std::vector<std::string>{"alpha Mono", "Beta Serif", "Fixed Bitmap", "Zeta Sans"}));
  // Objects carries a kind marker per item: alpha Mono at 0 is TrueType and Fixed Bitmap at 2 is a
  // device font. These indexes hold because no MRU copies precede them yet.
  EXPECT_EQ(cb->Items()->Objects(0), cb->TrueTypeMarker());
  EXPECT_EQ(cb->Items()->Objects(2), cb->DeviceMarker());

  const struct {
    TFontCategories cat;
    TFontPitches pitch;
    std::vector<std::string> names;
  } cases[] = {
      {fcTrueType, TFontPitches::fpAll, {"alpha Mono", "Beta Serif", "Zeta Sans"}},
      {fcDevice, TFontPitches::fpAll, {"Fixed Bitmap"}},
      {fcAll, TFontPitches::fpFixed, {"alpha Mono", "Fixed Bitmap"}},
      {fcTrueType, TFontPitches::fpVariable, {"Beta Serif", "Zeta Sans"}},
  };
  // fcAll with fpFixed takes the fixed-pitch families from both categories. TrueType with
  // fpVariable drops alpha Mono.
  for (const auto& c : cases) {
    cb->SetFontCategories(c.cat);
    cb->SetFontPitchStyles(c.pitch);
    cb->FillFontList();
    EXPECT_EQ(Names(cb), c.names) << c.cat;
  }
  // IsDeviceFont is static and matches the family name regardless of case.
  EXPECT_TRUE(TOvcFontComboBox::IsDeviceFont("fixed bitmap"));
  EXPECT_FALSE(TOvcFontComboBox::IsDeviceFont("Zeta Sans"));
}

TEST_F(FontPickerTest, RefillKeepsTheChoiceAndPreviewFollowsKeys) {
  TForm* form = ShownForm();
  auto* cb = Make<TOvcFontComboBox>(form, RECT{10, 10, 200, 31});
  auto* preview = Make<TTestEdit>(form, RECT{10, 50, 200, 71});
  cb->SetPreviewControl(preview);
  cb->SetPreviewControl(cb);  // not itself
  // Asking for the box itself as preview is ignored, so the edit stays the preview.
  EXPECT_EQ(cb->PreviewControl(), preview);
  // With no MRU copies, item index 1 is the second sorted family, Beta Serif.
  cb->SetMRUListCount(0);
  cb->FillFontList();
  cb->SetItemIndex(1);
  EXPECT_EQ(cb->FontName(), "Beta Serif");
  cb->SetFocus();
  Pump();
  // Down moves to the next family and copies its name into the preview's font.
  Key(VK_DOWN);
  EXPECT_EQ(cb->FontName(), "Fixed Bitmap");
  EXPECT_EQ(preview->Font()->Name(), "Fixed Bitmap");

  Integer changes = 0;
  cb->OnChange = [&](TObject*) { ++changes; };
  // A refill that still lists the chosen family keeps it and fires no change.
  cb->FillFontList();
  EXPECT_EQ(cb->FontName(), "Fixed Bitmap");
  EXPECT_EQ(changes, 0);
  // Fixed Bitmap is a device font, so a TrueType-only fill drops it, empties the choice and fires
  // one change.
  cb->SetFontCategories(fcTrueType);
  cb->FillFontList();  // the choice is gone
  EXPECT_EQ(cb->FontName(), "");
  EXPECT_EQ(changes, 1);
}

TEST_F(PickerTest, FontPickerListsInstalledFamilies) {
  SetOvcFontSource(nullptr);  // fontconfig
  TForm* form = ShownForm();
  auto* cb = Make<TOvcFontComboBox>(form, RECT{10, 10, 200, 31});
  cb->FillFontList();
  // Depends on the machine's fonts: Liberation Sans and Liberation Mono must be installed.
  EXPECT_GE(cb->Items()->IndexOf("Liberation Sans"), 0);
  // The names fonts are asked for by, drawn with the installed look-alikes,
  // are offered too, once each.
  EXPECT_GE(cb->Items()->IndexOf("Arial"), 0);
  EXPECT_GE(cb->Items()->IndexOf("Courier New"), 0);
  int arial = 0;
  for (Integer i = 0; i < cb->Items()->Count(); ++i) arial += cb->Items()->Strings(i) == "Arial";
  // Counting exact matches checks that Arial appears once.
  EXPECT_EQ(arial, 1);
  // With fixed pitch only, Courier New stays while Arial and Liberation Sans drop out.
  cb->SetFontPitchStyles(TFontPitches::fpFixed);
  cb->FillFontList();
  EXPECT_GE(cb->Items()->IndexOf("Liberation Mono"), 0);
  EXPECT_GE(cb->Items()->IndexOf("Courier New"), 0);
  EXPECT_LT(cb->Items()->IndexOf("Liberation Sans"), 0);
  EXPECT_LT(cb->Items()->IndexOf("Arial"), 0);
}

TEST(OvcFileCombo, JoinFolderAndName) {
  // A folder ending in a colon, a backslash or a slash is joined as it is. Any other folder gets a
  // backslash inserted, and an empty folder stands for the current directory.
  EXPECT_EQ(JoinFolderAndName("A:", "*.bmp"), "A:*.bmp");
  EXPECT_EQ(JoinFolderAndName("C:\\Faces\\", "*.bmp"), "C:\\Faces\\*.bmp");
  EXPECT_EQ(JoinFolderAndName("/tmp/faces/", "*.bmp"), "/tmp/faces/*.bmp");
  EXPECT_EQ(JoinFolderAndName("ClockFace", "*.bmp"), "ClockFace\\*.bmp");
  EXPECT_EQ(JoinFolderAndName("", "x"), GetCurrentDir() + "\\x");
}

TEST_F(PickerTest, FilePickerListsMatchingFilesWithHiddenRules) {
  // The process id in the name keeps parallel runs apart, and remove_all clears leftovers from an
  // earlier run.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ovcfiles" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub.bmp");  // a folder that matches the mask
  // Of these files, b.bmp, a.BMP and .hidden.bmp match *.bmp; c.txt matches only *.*.
  for (const char* n : {"b.bmp", "a.BMP", ".hidden.bmp", "c.txt"}) std::ofstream(dir / n) << "x";
  TForm* form = ShownForm();
  auto* cb = Make<TOvcFileComboBox>(form, RECT{10, 10, 200, 31});
  cb->SetFileMask("*.bmp");
  cb->SetDirectory(dir.string());
  auto names = [&] {
    std::vector<std::string> v;
    for (Integer i = 0; i < cb->Items()->Count(); ++i) v.push_back(cb->Items()->Strings(i));
    return v;
  };
  // The default listing includes the dot file, matches the mask without regard to case, skips the
  // folder named sub.bmp and sorts by name.
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden.bmp", "a.BMP", "b.bmp"}));
  cb->SetAttributes(CbxAttr(cbxArchive));  // hidden files only when asked for
  EXPECT_EQ(names(), (std::vector<std::string>{"a.BMP", "b.bmp"}));
  cb->SetAttributes(CbxAttr(cbxArchive) | CbxAttr(cbxHidden));
  EXPECT_EQ(names().size(), 3u);
  // *.* lists c.txt as well, and the hidden file stays because the attributes just set include
  // cbxHidden.
  cb->SetFileMask("*.*");
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden.bmp", "a.BMP", "b.bmp", "c.txt"}));
  // A missing folder lists nothing rather than failing.
  cb->SetDirectory((dir / "missing").string());
  EXPECT_TRUE(names().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
