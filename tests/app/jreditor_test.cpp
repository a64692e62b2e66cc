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

}  // namespace
