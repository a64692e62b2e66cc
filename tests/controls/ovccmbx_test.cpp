/*
 * Exercises a most-recently-used list on its own and a combo box that keeps copies of recent
 * choices above its items, driving the box through headless mouse clicks, key presses and an
 * advanced clock. Each combo test builds a fresh shown form and a box filled with five items, with
 * counters hooked to the change and selection events. The Choose helper opens the list and clicks
 * a real item row below the copies. Further tests cover the delayed typing completion, Enter and
 * Escape, hot-track painting, row heights and a label attached to the box.
 */
#include "controls/ovccmbx.h"
#include "controls/ovctest.h"

namespace {

// Returns the list's texts from index 0 upward, so the newest entry comes first.
std::vector<std::string> Texts(const TOvcMRUList& l) {
  std::vector<std::string> v;
  for (Integer i = 0; i < l.Count(); ++i) v.push_back(l.Text(i));
  return v;
}

TEST(OvcMRUList, ShiftMovesToTopAndCuts) {
  TOvcMRUList l;
  // Four shifts into a fresh list leave three entries, newest first: the oldest, "A", is cut once
  // the fourth arrives.
  for (const char* s : {"A", "B", "C", "D"}) l.MRUShift(s, nullptr);
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"D", "C", "B"}));
  // Shifting a text the list already holds moves it to the top instead of adding it twice, so the
  // count stays at three.
  l.MRUShift("B", nullptr);
  EXPECT_EQ(Texts(l), (std::vector<std::string>{"B", "D", "C"}));
  // Lowering the maximum to one drops the older entries and keeps only the top one.
  l.MRUSetMax(1);
  EXPECT_EQ(Texts(l), std::vector<std::string>{"B"});
  l.MRUClear();
  EXPECT_EQ(l.Count(), 0);
}

class ComboTest : public OvcWindowTest {
 protected:
  // Builds the box 150 by 21 pixels at (10, 10) on a 400 by 300 form and sets its style. It then
  // adds the five items and hooks the counters that the tests read and reset.
  TOvcComboBox* MakeCombo(TOvcComboStyle style = ocsDropDownList) {
    form_ = ShownForm(400, 300);
    cb_ = Make<TOvcComboBox>(form_, RECT{10, 10, 160, 31});
    cb_->SetOvcStyle(style);
    for (const char* s : {"Apple", "Banana", "Cherry", "Date", "Elder"}) cb_->AddItem(s, nullptr);
    cb_->OnChange = [this](TObject*) { ++changes_; };
    cb_->OnSelectionChange = [this](TObject*) { ++selections_; };
    return cb_;
  }
  // Opens the list with a click on the button and clicks the row of `text`.
  void Choose(const std::string& text) {
    // Form point (150, 20) lies inside the box's right end, 10 pixels from its right edge and
    // about midway down its 21-pixel height.
    HeadlessClick(form_->Handle(), POINT{150, 20});
    Pump();
    ASSERT_TRUE(cb_->DroppedDown());
    const Integer index = [&] {
      // The search starts past the copies, so a text that is also a recent copy is clicked in its
      // item row, not in its copy.
      for (Integer i = cb_->MRUCopyCount(); i < cb_->Items()->Count(); ++i)
        if (cb_->Items()->Strings(i) == text) return i;
      return -1;
    }();
    ASSERT_GE(index, 0) << text;
    Integer y = 0;
    // Rows may differ in height, so the row's top is the sum of the heights of all rows above it,
    // not the index times one height.
    for (Integer i = 0; i < index; ++i) y += cb_->ItemHeightOf(i);
    // The list is tall enough to show every row here.
    HeadlessClick(cb_->ListHandle(), POINT{20, y + cb_->ItemHeightOf(index) / 2});
    Pump();
    ASSERT_FALSE(cb_->DroppedDown());
  }
  // Reads the copy rows, which are the first MRUCopyCount rows of Items.
  std::vector<std::string> Copies() {
    std::vector<std::string> v;
    for (Integer i = 0; i < cb_->MRUCopyCount(); ++i) v.push_back(cb_->Items()->Strings(i));
    return v;
  }

  TForm* form_ = nullptr;
  TOvcComboBox* cb_ = nullptr;
  Integer changes_ = 0;
  Integer selections_ = 0;
};

TEST_F(ComboTest, ChoosingByMouseKeepsRecentCopiesOnTop) {
  MakeCombo();
  // Twenty visible rows are more than the eight the list can reach, so every row that Choose
  // clicks is on screen.
  cb_->SetDropDownCount(20);
  for (const char* s : {"Apple", "Banana", "Cherry", "Date"}) Choose(s);
  // Four choices leave three copies, as with the plain list: "Apple" has been cut.
  EXPECT_EQ(Copies(), (std::vector<std::string>{"Date", "Cherry", "Banana"}));
  EXPECT_EQ(cb_->Text(), "Date");
  // Each mouse choice raises OnSelectionChange once.
  EXPECT_EQ(selections_, 4);
  // Choosing an item that already has a copy moves that copy to the top, and the copies stay at
  // three.
  Choose("Banana");
  EXPECT_EQ(Copies(), (std::vector<std::string>{"Banana", "Date", "Cherry"}));
  EXPECT_EQ(cb_->Text(), "Banana");
  EXPECT_EQ(cb_->Items()->Count(), 8);  // three copies and the five items
}

TEST_F(ComboTest, ListIndexCountsAfterTheCopies) {
  MakeCombo();
  cb_->SetDropDownCount(20);
  Choose("Cherry");
  // After one choice, a single copy sits above the five items.
  ASSERT_EQ(cb_->MRUCopyCount(), 1);
  // The copy on top is selected after a choice; it answers the list index
  // of its item, so the pick can be stored and selected again.
  EXPECT_EQ(cb_->ItemIndex(), 0);
  // List index 2 is "Cherry" among the five items, counted without the copy rows.
  EXPECT_EQ(cb_->GetListIndex(), 2);
  for (const char* s : {"Elder", "Apple", "Date"}) {
    Choose(s);
    // Adding the copy count turns a list index into its row in Items. For example, after "Elder"
    // there are two copies, and list index 4 plus 2 gives row 6, which holds "Elder".
    EXPECT_EQ(cb_->Items()->Strings(cb_->GetListIndex() + cb_->MRUCopyCount()), s);
  }
  // "Date" has list index 3. Selecting index 0 and then 3 again shows that the stored index alone
  // restores the text.
  const Integer picked = cb_->GetListIndex();
  cb_->SetListIndex(0);
  cb_->SetListIndex(picked);
  EXPECT_EQ(cb_->Text(), "Date");

  changes_ = 0;
  // Index 3 is already selected here, yet setting it again still raises OnChange once.
  cb_->SetListIndex(3);
  EXPECT_EQ(cb_->Text(), "Date");
  EXPECT_EQ(cb_->GetListIndex(), 3);
  EXPECT_EQ(changes_, 1);  // code's pick is told like the user's
  // With five items the valid list indexes are 0 to 4, and both 5 and -2 clear the selection.
  cb_->SetListIndex(5);
  EXPECT_EQ(cb_->ItemIndex(), -1);
  cb_->SetListIndex(-2);
  EXPECT_EQ(cb_->ItemIndex(), -1);

  // A text already among the items is not added again: AddItem answers -1 and the row count stays
  // at eight.
  EXPECT_EQ(cb_->AddItem("Banana", nullptr), -1);
  EXPECT_EQ(cb_->Items()->Count(), 8);  // three copies and the five items
  // A new text goes after the five items, so its list index is 5, whatever copies sit above it.
  EXPECT_EQ(cb_->AddItem("Fig", nullptr), 5);
  // Clearing the items also empties the recent list behind the copies.
  cb_->ClearAllItems();
  EXPECT_EQ(cb_->Items()->Count(), 0);
  EXPECT_EQ(cb_->MRUList().Count(), 0);
}

TEST_F(ComboTest, TypingThenPausingCompletesTheText) {
  // The editable style is used here because the test types text into the box.
  MakeCombo(ocsDropDown);
  cb_->SetFocus();
  Pump();
  // Typing a letter arms the delayed search. SearchTrigger reads -1 once no search is waiting.
  Key('B', 'b');
  EXPECT_GE(cb_->SearchTrigger(), 0);
  // The search fires between 400 and 500 milliseconds after the key.
  Advance(400);
  EXPECT_EQ(cb_->Text(), "b");  // not yet
  Advance(100);
  // The completion takes the item's own text, "Banana". The caret stays after the one typed
  // letter, and the five completed letters are selected.
  EXPECT_EQ(cb_->Text(), "Banana");
  EXPECT_EQ(cb_->SelStart(), 1);
  EXPECT_EQ(cb_->SelLength(), 5);  // the completed tail stays selected for overtyping
  EXPECT_EQ(cb_->SearchTrigger(), -1);

  Key('X', 'x');  // replaces the tail: "bx" matches nothing
  Advance(500);
  // The first letter keeps the capital from the completion, since only the selected tail was
  // replaced.
  EXPECT_EQ(cb_->Text(), "Bx");
  Key(VK_BACK, 8);
  Advance(500);
  EXPECT_EQ(cb_->Text(), "B");  // Backspace then a pause does not complete
}

TEST_F(ComboTest, EnterSearchesAndEscapePicksTheFirstItem) {
  MakeCombo(ocsDropDown);
  // With AutoSearch off, typing arms no timer, so only Enter starts the search.
  cb_->SetAutoSearch(false);
  cb_->SetFocus();
  Pump();
  Integer clicks = 0;
  cb_->OnClick = [&](TObject*) { ++clicks; };
  Key('C', 'c');
  Key('H', 'h');
  EXPECT_EQ(cb_->SearchTrigger(), -1);  // no delayed search without AutoSearch
  Key(VK_RETURN);
  // "ch" matches "Cherry", the whole text is selected, and OnClick fires once.
  EXPECT_EQ(cb_->Text(), "Cherry");
  EXPECT_EQ(cb_->SelLength(), 6);
  EXPECT_EQ(clicks, 1);
  changes_ = 0;
  // With the box holding "Cherry", Escape selects item 0 and raises one change.
  Key(VK_ESCAPE);
  EXPECT_EQ(cb_->ItemIndex(), 0);
  EXPECT_EQ(changes_, 1);
}

TEST_F(ComboTest, HotTrackPaintsAFrameOnlyWhileHot) {
  MakeCombo();
  cb_->SetHotTrack(true);
  cb_->SetColor(clWhite);
  cb_->HotTrackColors()->Shadow = clRed;
  cb_->HotTrackColors()->Highlight = clLime;
  // Paints the whole box into a bitmap of its own size and reads one pixel, so each check sees the
  // frame as it is painted at that moment.
  auto pixel = [&](Integer x, Integer y) {
    TBitmap b;
    b.SetSize(cb_->Width(), cb_->Height());
    cb_->PaintTo(b.Canvas(), 0, 0);
    return b.Canvas()->Pixel(x, y);
  };
  EXPECT_FALSE(cb_->IsHot());
  // While the box is not hot, column 1 shows the white background and no frame.
  EXPECT_EQ(pixel(1, 5), clWhite);
  // Form point (50, 20) is over the box, so moving the mouse there makes it hot.
  InputMouseMove(form_->Handle(), POINT{50, 20});
  Pump();
  EXPECT_TRUE(cb_->IsHot());
  EXPECT_EQ(pixel(1, 5), clRed);                   // shadow on the left
  EXPECT_EQ(pixel(cb_->Width() - 2, 5), clLime);   // highlight on the right
  // Form point (300, 250) is outside the box, so the box stops being hot and the frame goes.
  InputMouseMove(form_->Handle(), POINT{300, 250});
  Pump();
  EXPECT_FALSE(cb_->IsHot());
  EXPECT_EQ(pixel(1, 5), clWhite);

  cb_->SetOvcStyle(ocsDropDown);  // the editable style gets the same frame
  EXPECT_EQ(pixel(1, 5), clWhite);
  InputMouseMove(form_->Handle(), POINT{50, 20});
  Pump();
  EXPECT_EQ(pixel(1, 5), clRed);
  InputMouseMove(form_->Handle(), POINT{300, 250});
  Pump();

  // Enabling a border keeps HotTrack on but turns off the hot frame and Ctl3D, and column 0 then
  // shows the border's black.
  cb_->Borders()->LeftBorder()->SetEnabled(true);  // borders take over from the frame
  EXPECT_TRUE(cb_->HotTrack());
  EXPECT_FALSE(cb_->HotTrackBorder());
  EXPECT_FALSE(cb_->Ctl3D());
  EXPECT_EQ(pixel(0, 5), clBlack);
  // Disabling the border again turns HotTrack off and Ctl3D back on, as the test expects.
  cb_->Borders()->LeftBorder()->SetEnabled(false);
  EXPECT_FALSE(cb_->HotTrack());
  EXPECT_TRUE(cb_->Ctl3D());
}

TEST_F(ComboTest, ItemHeightFollowsTheFontAndLastCopyIsTaller) {
  MakeCombo();
  const Integer h = cb_->ItemHeight();
  // A larger font makes ItemHeight grow with it.
  cb_->Font()->SetSize(16);
  EXPECT_GT(cb_->ItemHeight(), h);
  cb_->SetDropDownCount(20);
  Choose("Apple");
  Choose("Banana");
  // With two copies, row 1 is the last copy and is three pixels taller than ItemHeight. The first
  // copy and the first item keep the plain height.
  EXPECT_EQ(cb_->ItemHeightOf(1), cb_->ItemHeight() + 3);
  EXPECT_EQ(cb_->ItemHeightOf(0), cb_->ItemHeight());
  EXPECT_EQ(cb_->ItemHeightOf(2), cb_->ItemHeight());
}

}  // namespace

namespace {

TEST_F(ComboTest, AttachedLabelFollowsTheCombo) {
  MakeCombo();
  cb_->SetName("Sizes");
  // Showing the label creates it, names its caption after the box's name with "Label1" added, and
  // binds it to the box.
  cb_->LabelInfo()->SetVisible(true);
  TOvcAttachedLabel* label = cb_->LabelInfo()->Label();
  EXPECT_EQ(label->Caption(), "SizesLabel1");
  EXPECT_EQ(label->Control(), cb_);
  // After the move, the label's left edge matches the box's, and its bottom rests on the box's top
  // edge at y 100.
  cb_->SetBounds(30, 100, 150, 21);
  Pump();
  EXPECT_EQ(label->Left(), 30);
  EXPECT_EQ(label->Top() + label->Height(), 100);
  // The X offset moves the label right of the box's left edge: 30 + 5 = 35.
  cb_->LabelInfo()->SetOffsetX(5);
  EXPECT_EQ(label->Left(), 35);
  // Hiding the label destroys it: LabelInfo no longer holds one, and the form has no component by
  // that name.
  cb_->LabelInfo()->SetVisible(false);
  EXPECT_FALSE(cb_->LabelInfo()->HasLabel());
  EXPECT_EQ(form_->FindComponent("SizesLabel1"), nullptr);
}

}  // namespace
