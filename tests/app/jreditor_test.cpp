// The page editor's toolbar on its own: styles, defaults and Enter in the
// pickers.
#include "app/jreditor.h"

#include "app/jreditormemo.h"
#include "jrformtest.h"

namespace {

class EditorTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    host_ = ShownForm(700, 420);
    editor_ = new TfmEditor(host_);
    editor_->SetParent(host_);
    editor_->SetBorderStyle(bsNone);
    editor_->Show();
    Pump();
  }
  // Chooses `text` from a picker's list with the mouse, as a user does.
  static void Pick(TOvcBaseComboBox* cb, const std::string& text) {
    cb->SetDropDownCount(30);
    ClickAt(cb, POINT{cb->Width() - 6, cb->Height() / 2});
    ASSERT_TRUE(cb->DroppedDown());
    Integer index = -1;
    for (Integer i = cb->MRUCopyCount(); i < cb->Items()->Count() && index < 0; ++i)
      if (cb->Items()->Strings(i) == text) index = i;
    ASSERT_GE(index, 0) << text;
    Integer y = 0;
    for (Integer i = 0; i < index; ++i) y += cb->ItemHeightOf(i);
    HeadlessClick(cb->ListHandle(), POINT{10, y + cb->ItemHeightOf(index) / 2});
    Pump();
    ASSERT_FALSE(cb->DroppedDown());
  }

  TForm* host_ = nullptr;
  TfmEditor* editor_ = nullptr;
};

TEST_F(EditorTest, NewPageHasTheDefaultsAndStyleButtonsCombine) {
  editor_->ShowPage(jr::DefaultPage(1000), "");
  EXPECT_EQ(editor_->cbSize->Text(), "10");
  EXPECT_EQ(editor_->oColorEditor->SelectedColor(), clWhite);
  EXPECT_EQ(editor_->oColorText->SelectedColor(), clBlack);
  EXPECT_EQ(editor_->Memo()->Font()->Style(), 0);
  EXPECT_EQ(editor_->Memo()->Font()->Size(), 10);
  EXPECT_EQ(editor_->Memo()->Color(), clWhite);

  ClickAt(editor_->SpeedButton1, POINT{5, 5});
  ClickAt(editor_->SpeedButton2, POINT{5, 5});
  EXPECT_EQ(editor_->Memo()->Font()->Style(), fsBold | fsItalic);
  ClickAt(editor_->SpeedButton1, POINT{5, 5});
  EXPECT_EQ(editor_->Memo()->Font()->Style(), fsItalic);

  jr::TPageRecord p;
  editor_->CapturePage(p);
  EXPECT_FALSE(p.Bold);
  EXPECT_TRUE(p.Italic);
  EXPECT_EQ(p.SizeIndex, 1);
  EXPECT_EQ(p.Id, -1) << "capturing keeps the record's identity";
}

TEST_F(EditorTest, StoredSizeNineShowsTenAndEnterInAPickerMovesOn) {
  jr::TPageRecord p = jr::DefaultPage(1000);
  p.SizeIndex = 9;
  editor_->ShowPage(p, "");
  EXPECT_EQ(editor_->cbSize->Text(), "10");
  editor_->cbSize->SetFocus();
  Pump();
  ASSERT_EQ(GetFocus(), editor_->cbSize->Handle());
  Key(VK_RETURN);
  EXPECT_NE(GetFocus(), editor_->cbSize->Handle());
  EXPECT_EQ(editor_->cbSize->Text(), "10");
}

// The picked size is what the page stores, and showing that page again
// (after other pages, or at the next start) selects it again: picking puts
// a recent copy on top of the list, and that copy is what stays selected.
TEST_F(EditorTest, PickedSizeAndFontAreStoredAndShownAgain) {
  editor_->ShowPage(jr::DefaultPage(1000), "");
  ASSERT_GE(editor_->cbFont->Items()->Count(), 2);
  std::string font = editor_->cbFont->Items()->Strings(0);
  if (font == editor_->cbFont->FontName()) font = editor_->cbFont->Items()->Strings(1);
  for (const char* size : {"14", "24", "8", "14"}) {
    Pick(editor_->cbSize, size);
    ASSERT_EQ(editor_->cbSize->Text(), size);
    Pick(editor_->cbFont, font);
    jr::TPageRecord p;
    editor_->CapturePage(p);
    EXPECT_EQ(editor_->cbSize->Items()->Strings(p.SizeIndex + editor_->cbSize->MRUCopyCount()),
              size);
    EXPECT_EQ(editor_->cbFont->Items()->Strings(p.FontIndex + editor_->cbFont->MRUCopyCount()),
              font);

    editor_->ShowPage(jr::DefaultPage(1001), "");
    EXPECT_EQ(editor_->cbSize->Text(), "10");
    editor_->ShowPage(p, "");
    EXPECT_EQ(editor_->cbSize->Text(), size);
    EXPECT_EQ(editor_->Memo()->Font()->Size(), std::stoi(size));
    EXPECT_EQ(editor_->cbFont->FontName(), font);
    // A new day carries the formatting over.
    const jr::TPageRecord next = jr::CarriedPage(1002, editor_->CurrentFormatting());
    EXPECT_EQ(next.SizeIndex, p.SizeIndex) << size;
    EXPECT_EQ(next.FontIndex, p.FontIndex) << size;
  }
}

// A size typed into the size box (it takes typing as well as picks) is the
// size the page shows at once, not only once the page is shown again.
TEST_F(EditorTest, ASizeTypedIntoTheSizeBoxIsTheSizeShown) {
  struct Case {
    const char* typed;
    Word leave;  // the key that leaves the box; 0: a click into the page
    const char* shown;  // the box's text afterwards
    Integer size;
  };
  const Case cases[] = {
      {"14", VK_RETURN, "14", 14},
      {"24", VK_TAB, "24", 24},
      {"16", 0, "16", 16},
      {"8", VK_RETURN, "8", 8},
      // Not a size of the list: the box goes back to the size the page has.
      {"13", VK_TAB, "10", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    editor_->ShowPage(jr::DefaultPage(1000), "");
    editor_->cbSize->SetFocus();
    Pump();
    editor_->cbSize->SelectAll();
    Type(c.typed);
    if (c.leave) Key(c.leave);
    else ClickAt(editor_->Memo(), POINT{40, 40});
    EXPECT_EQ(editor_->cbSize->Text(), c.shown);
    EXPECT_EQ(editor_->Memo()->Font()->Size(), c.size);
    jr::TPageRecord p;
    editor_->CapturePage(p);
    editor_->ShowPage(p, "");
    EXPECT_EQ(editor_->Memo()->Font()->Size(), c.size) << "shown again";
  }
}

// Sizes the list does not hold show the default size, not a blank picker.
TEST_F(EditorTest, StoredSizeOutsideTheListShowsTheDefault) {
  for (uint8_t stored : {uint8_t{254}, uint8_t{255}}) {
    jr::TPageRecord p = jr::DefaultPage(1000);
    p.SizeIndex = 3;
    editor_->ShowPage(p, "");
    p.SizeIndex = stored;
    editor_->ShowPage(p, "");
    EXPECT_EQ(editor_->cbSize->Text(), "10") << int{stored};
    EXPECT_EQ(editor_->Memo()->Font()->Size(), 10) << int{stored};
  }
}

// A family typed into the Font box over the one shown (End, Shift+Home, the
// name) and left is the page's font when the box offers it, case ignored;
// any other name is said, and box and page keep the page's font.
TEST_F(EditorTest, AFontTypedIntoTheFontBoxIsOneItOffersOrIsSaid) {
  std::vector<std::string> said;
  editor_->Say = [&](const std::string& t) { said.push_back(t); };
  // A family of the list other than Arial, with a name the typing helper
  // can spell.
  std::string other;
  TStrings* items = editor_->cbFont->Items();
  for (Integer i = editor_->cbFont->MRUCopyCount(); i < items->Count() && other.empty(); ++i) {
    const std::string& n = items->Strings(i);
    if (n != "Arial" && n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") ==
                            std::string::npos)
      other = n;
  }
  ASSERT_FALSE(other.empty()) << "no family besides Arial";
  std::string lower = other;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string typed;
    Word leave;  // 0: a click into the page
    std::string font;  // the box's text and the page's font afterwards
    bool said;
  };
  const Case cases[] = {
      {other, VK_TAB, other, false},
      {lower, 0, other, false},
      {"No Such Family", VK_TAB, "Arial", true},
      {"No Such Family", 0, "Arial", true},
      {"", VK_TAB, "Arial", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    said.clear();
    editor_->ShowPage(jr::DefaultPage(1000), "");
    ASSERT_EQ(editor_->cbFont->Text(), "Arial");
    editor_->cbFont->SetFocus();
    Pump();
    Key(VK_END);
    ShiftKey(VK_HOME);
    if (c.typed.empty()) Key(VK_DELETE);
    Type(c.typed);
    if (c.leave) Key(c.leave);
    else ClickAt(editor_->Memo(), POINT{40, 40});
    EXPECT_EQ(editor_->cbFont->Text(), c.font);
    EXPECT_EQ(editor_->Memo()->Font()->Name(), c.font);
    ASSERT_EQ(said.size(), c.said ? 1u : 0u);
    if (c.said) {
      EXPECT_EQ(said[0], "There is no font named \"" + c.typed +
                             "\" on this computer. The page stays in Arial.");
    }
    jr::TPageRecord p;
    editor_->CapturePage(p);
    editor_->ShowPage(p, "");
    EXPECT_EQ(editor_->Memo()->Font()->Name(), c.font) << "shown again";
  }
}

}  // namespace
