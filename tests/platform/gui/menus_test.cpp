#include "platform/gui/menus.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/ws/gdi.h"
#include "tests/platform/ws/guitest.h"

namespace {

// A top-level form that passes Alt+letter and short-cuts on to its menu, as
// the form class does.
class TMenuForm : public TCustomControl {
 public:
  TMenuForm() : TCustomControl(nullptr) {
    SetBounds(100, 100, 400, 300);
    SetColor(clBtnFace);
  }
  TMainMenu* menu = nullptr;

 protected:
  bool IsShortCut(Word key, TShiftState shift) override {
    return menu && menu->IsShortCut(key, shift);
  }
  void WndProc(TMessage& m) override {
    TCustomControl::WndProc(m);
    if (m.Msg == CM_DIALOGCHAR && m.Result == 0 && menu && (m.LParam & KF_ALTDOWN_BIT) &&
        menu->DispatchAccelerator(static_cast<char>(m.WParam)))
      m.Result = 1;
  }
};

// The focused control: records the keys and mouse presses that reach it.
class TTarget : public TCustomControl {
 public:
  explicit TTarget(TWinControl* parent) : TCustomControl(nullptr) {
    SetParent(parent);
    SetBounds(10, 40, 200, 150);
    SetTabStop(true);
    OnKeyDown = [this](TObject*, Word& key, TShiftState) { keys.push_back(key); };
    OnMouseDown = [this](TObject*, TMouseButton, TShiftState, Integer, Integer) { ++presses; };
  }
  std::vector<Word> keys;
  Integer presses = 0;
};

class MenusTest : public GuiTest {
 protected:
  void TearDown() override {
    form_.reset();
    GuiTest::TearDown();
  }

  // The application loop: key messages are first offered to the focused
  // control (and through it to the form), as the application object does.
  static void AppPump() {
    MSG m;
    for (int guard = 0; guard < 10000 && PeekMessage(&m, 0, 0, 0, PM_REMOVE); ++guard) {
      if (m.message == WM_QUIT) break;
      if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN || m.message == WM_CHAR ||
          m.message == WM_SYSCHAR) {
        TWinControl* c = FindOwningControl(m.hwnd);
        if (c && c->Perform(CN_BASE + m.message, m.wParam, m.lParam) != 0) continue;
      }
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }

  static void Press(Word vk, Byte ch = 0) {
    InputKey(vk, true, ch);
    InputKey(vk, false);
  }
  static void AltPress(Word vk) {
    InputKey(VK_MENU, true);
    InputKey(vk, true, static_cast<Byte>(vk - 'A' + 'a'));
    InputKey(vk, false);
    InputKey(VK_MENU, false);
  }
  static void CtrlPress(Word vk) {
    InputKey(VK_CONTROL, true);
    Press(vk);
    InputKey(VK_CONTROL, false);
  }
  // Types a plain key given as a character ('o', or one of the named keys).
  static void Keys(const std::vector<Word>& keys) {
    for (Word k : keys) {
      if (k >= 'a' && k <= 'z')
        Press(static_cast<Word>(k - 'a' + 'A'), static_cast<Byte>(k));
      else
        Press(k);
    }
  }

  TMenuItem* Add(TMenuItem* parent, const std::string& caption, TShortCut sc = 0) {
    auto* item = new TMenuItem(form_.get());
    item->SetCaption(caption);
    item->SetShortCut(sc);
    item->OnClick = [this](TObject* s) { clicks_.push_back(static_cast<TMenuItem*>(s)->Caption()); };
    parent->Add(item);
    return item;
  }

  // File: Open (Ctrl+O), Print (Ctrl+P), -, Exit. Edit: Undo (disabled,
  // Ctrl+Z), -, Copy, More > (Alpha, Beta). About (no sub-items).
  void MakeForm() {
    form_ = std::make_unique<TMenuForm>();
    target_ = new TTarget(form_.get());
    menu_ = new TMainMenu(form_.get());
    form_->menu = menu_;
    TMenuItem* root = menu_->Items();
    file_ = Add(root, "&File");
    file_->OnClick = nullptr;
    Add(file_, "&Open", ShortCut('O', ssCtrl));
    Add(file_, "&Print", ShortCut('P', ssCtrl));
    Add(file_, "-");
    Add(file_, "E&xit");
    edit_ = Add(root, "&Edit");
    edit_->OnClick = nullptr;
    undo_ = Add(edit_, "&Undo", ShortCut('Z', ssCtrl));
    undo_->SetEnabled(false);
    Add(edit_, "-");
    Add(edit_, "&Copy");
    TMenuItem* more = Add(edit_, "&More");
    more->OnClick = nullptr;
    Add(more, "&Alpha");
    Add(more, "&Beta", ShortCut(VK_F5, ssShift));
    Add(root, "A&bout");
    menu_->SetForm(form_.get());
    form_->Handle();
    target_->SetFocus();
    AppPump();
    baseWindows_ = WindowCount();
  }

  // A screen point as a point of the form's client area (input is given
  // relative to a top-level window).
  POINT FormPoint(POINT screen) { return form_->ScreenToClient(screen); }
  void Click(POINT screen, Integer button = 0) {
    InputMouseButton(form_->Handle(), FormPoint(screen), button, true);
    InputMouseButton(form_->Handle(), FormPoint(screen), button, false);
  }
  static bool IsMenuWindow(HWND w) { return w && GetClassName(w) == "QuorvelMenu"; }

  std::unique_ptr<TMenuForm> form_;
  TTarget* target_ = nullptr;
  TMainMenu* menu_ = nullptr;
  TMenuItem* file_ = nullptr;
  TMenuItem* edit_ = nullptr;
  TMenuItem* undo_ = nullptr;
  std::vector<std::string> clicks_;
  size_t baseWindows_ = 0;
};

using Strings = std::vector<std::string>;

// ---- short-cut texts and accelerators ------------------------------------------

TEST(ShortCutText, NamesAndParsing) {
  struct {
    TShortCut sc;
    const char* text;
  } const cases[] = {
      {ShortCut('P', ssCtrl), "Ctrl+P"},
      {ShortCut(VK_F5, ssShift | ssCtrl), "Shift+Ctrl+F5"},
      {ShortCut(VK_DELETE, ssAlt), "Alt+Del"},
      {ShortCut(VK_INSERT, 0), "Ins"},
      {ShortCut('7', ssCtrl | ssAlt), "Ctrl+Alt+7"},
      {ShortCut(VK_F12, 0), "F12"},
      {ShortCut(VK_NEXT, ssShift), "Shift+PgDn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortCutToText(c.sc), c.text);
    EXPECT_EQ(TextToShortCut(c.text), c.sc) << c.text;
  }
  EXPECT_EQ(TextToShortCut("ctrl+p"), ShortCut('P', ssCtrl));
  EXPECT_EQ(TextToShortCut("Ctrl+"), 0);
  EXPECT_EQ(TextToShortCut("Ctrl+Nothing"), 0);
  EXPECT_EQ(TextToShortCut(""), 0);
  EXPECT_EQ(ShortCutToText(0), "");
  EXPECT_EQ(ShortCut(0x1FF, ssCtrl), 0);  // not a key
  Word key = 0;
  TShiftState shift = 0;
  ShortCutToKey(ShortCut('Q', ssShift | ssAlt), key, shift);
  EXPECT_EQ(key, 'Q');
  EXPECT_EQ(shift, ssShift | ssAlt);
}

TEST(Hotkeys, AmpersandMarkers) {
  struct {
    const char* caption;
    char hot;
    const char* plain;
  } const cases[] = {
      {"&File", 'F', "File"},     {"Cu&t", 'T', "Cut"},   {"A&&B", 0, "A&B"},
      {"&&A&b", 'B', "&Ab"},      {"None", 0, "None"},    {"End&", 0, "End"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetHotkey(c.caption), c.hot) << c.caption;
    EXPECT_EQ(StripHotkey(c.caption), c.plain) << c.caption;
  }
  EXPECT_TRUE(IsAccel('t', "Cu&t"));
  EXPECT_TRUE(IsAccel('T', "Cu&t"));
  EXPECT_FALSE(IsAccel('c', "Cu&t"));
  EXPECT_FALSE(IsAccel('b', "A&&b"));
}

// ---- the item tree -----------------------------------------------------------------

TEST(MenuItems, ListOperations) {
  TMenuItem root(nullptr);
  auto* a = new TMenuItem(nullptr);
  auto* b = new TMenuItem(nullptr);
  auto* c = new TMenuItem(nullptr);
  root.Add(a);
  root.Add(c);
  root.Insert(1, b);
  ASSERT_EQ(root.Count(), 3);
  EXPECT_EQ(root.Items(1), b);
  EXPECT_EQ(c->MenuIndex(), 2);
  EXPECT_EQ(b->Parent(), &root);
  EXPECT_THROW(root.Items(3), EListError);

  // An item cannot go under itself or its own sub-item.
  auto* child = new TMenuItem(nullptr);
  a->Add(child);
  EXPECT_THROW(child->Add(a), EInvalidOperation);
  EXPECT_THROW(a->Add(a), EInvalidOperation);

  // Moving an item takes it from its old list.
  b->Add(child);
  EXPECT_EQ(a->Count(), 0);
  EXPECT_EQ(child->Parent(), b);

  // Delete gives the item up without freeing it; freeing an item takes it
  // out of its parent's list.
  root.Delete(0);
  EXPECT_EQ(a->Parent(), nullptr);
  EXPECT_EQ(root.Count(), 2);
  delete a;
  delete b;  // frees `child` with it
  EXPECT_EQ(root.Count(), 1);
  EXPECT_EQ(root.Items(0), c);
}

TEST(MenuItems, OwnerAndParentMayFreeInEitherOrder) {
  // Items owned by a component and placed in a menu: the owner's clean-up
  // and the parent item's clean-up must not both free them. The owner frees
  // the last made first: once the items, once the menu.
  for (bool itemsFirst : {true, false}) {
    auto owner = std::make_unique<TComponent>(nullptr);
    TMenuItem* early = itemsFirst ? new TMenuItem(owner.get()) : nullptr;
    auto* menu = new TPopupMenu(owner.get());
    auto* top = new TMenuItem(owner.get());
    auto* sub = new TMenuItem(owner.get());
    menu->Items()->Add(top);
    top->Add(sub);
    if (early) menu->Items()->Add(early);
    delete top;  // takes `sub` along, out of the owner's list too
    EXPECT_EQ(owner->ComponentCount(), itemsFirst ? 2 : 1);
    auto* late = new TMenuItem(owner.get());
    menu->Items()->Add(late);
    owner.reset();
  }
}

TEST(MenuItems, AnItemFollowsItsActionWithTheShortCut) {
  auto owner = std::make_unique<TComponent>(nullptr);
  auto* action = new TCustomAction(owner.get());
  action->SetCaption("&Print");
  action->SetShortCut(ShortCut('P', ssCtrl));
  int runs = 0;
  action->OnExecute = [&](TObject*) { ++runs; };
  auto* item = new TMenuItem(owner.get());
  item->SetAction(action);
  EXPECT_EQ(item->Caption(), "&Print");
  EXPECT_EQ(item->ShortCut(), ShortCut('P', ssCtrl));
  item->Click();
  EXPECT_EQ(runs, 1);
  action->SetShortCut(ShortCut(VK_F5, 0));
  action->SetEnabled(false);
  EXPECT_EQ(item->ShortCut(), ShortCut(VK_F5, 0));
  EXPECT_FALSE(item->Enabled());
  item->Click();
  EXPECT_EQ(runs, 1);
  delete action;  // the item stays, untied
  EXPECT_EQ(item->Action(), nullptr);
  EXPECT_EQ(item->Caption(), "&Print");
}

// ---- the main menu: keys -------------------------------------------------------------

TEST_F(MenusTest, AltLetterOpensMenuAndLetterRunsItem) {
  MakeForm();
  AltPress('F');
  Keys({'o'});
  AppPump();
  EXPECT_EQ(clicks_, Strings{"&Open"});
  EXPECT_EQ(WindowCount(), baseWindows_);
  EXPECT_FALSE(MenuLoopActive());

  // With Alt still held for the second letter.
  InputKey(VK_MENU, true);
  Press('F', 'f');
  Press('P', 'p');
  InputKey(VK_MENU, false);
  AppPump();
  EXPECT_EQ(clicks_, (Strings{"&Open", "&Print"}));

  // A top-level item without sub-items runs at once.
  AltPress('B');
  AppPump();
  EXPECT_EQ(clicks_, (Strings{"&Open", "&Print", "A&bout"}));
  // A letter no top-level item has goes on as usual.
  AltPress('Q');
  AppPump();
  EXPECT_EQ(WindowCount(), baseWindows_);
}

TEST_F(MenusTest, KeyboardNavigation) {
  struct {
    const char* name;
    Word menuKey;
    std::vector<Word> keys;
    Strings expected;
  } const cases[] = {
      {"down skips the separator", 'F', {VK_DOWN, VK_DOWN, VK_RETURN}, {"E&xit"}},
      {"up wraps to the last item", 'F', {VK_UP, VK_RETURN}, {"E&xit"}},
      {"down wraps to the first item", 'F', {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, {"&Open"}},
      {"disabled item by letter", 'E', {'u', VK_ESCAPE, VK_ESCAPE}, {}},
      {"disabled item by Enter", 'E', {VK_RETURN, VK_ESCAPE, VK_ESCAPE}, {}},
      {"right moves to the next menu", 'F', {VK_RIGHT, VK_DOWN, VK_RETURN}, {"&Copy"}},
      {"left wraps to the last menu", 'F', {VK_LEFT, VK_LEFT, VK_DOWN, VK_RETURN}, {"&Copy"}},
      {"sub-menu by letter", 'E', {'m', VK_DOWN, VK_RETURN}, {"&Beta"}},
      {"sub-menu by right arrow", 'E', {VK_UP, VK_RIGHT, VK_RETURN}, {"&Alpha"}},
      {"left closes the sub-menu", 'E', {'m', VK_LEFT, VK_UP, VK_RETURN}, {"&Copy"}},
      {"escape then letter on the bar", 'F', {VK_ESCAPE, 'e', 'c'}, {"&Copy"}},
      {"escape then down on the bar", 'F', {VK_ESCAPE, VK_DOWN, VK_RETURN}, {"&Open"}},
  };
  MakeForm();
  for (const auto& c : cases) {
    clicks_.clear();
    target_->keys.clear();
    AltPress(c.menuKey);
    Keys(c.keys);
    // Once the menu is closed keys reach the focused control again; none
    // of those the menu took did.
    Press(VK_F2);
    AppPump();
    EXPECT_EQ(clicks_, c.expected) << c.name;
    EXPECT_EQ(target_->keys, (std::vector<Word>{VK_MENU, c.menuKey, VK_F2})) << c.name;
    EXPECT_EQ(WindowCount(), baseWindows_) << c.name;
  }
}

TEST_F(MenusTest, ShortCutsRunEnabledItemsOnly) {
  MakeForm();
  CtrlPress('P');
  AppPump();
  EXPECT_EQ(clicks_, Strings{"&Print"});
  EXPECT_EQ(std::find(target_->keys.begin(), target_->keys.end(), Word{'P'}), target_->keys.end());

  // A nested item's short-cut.
  InputKey(VK_SHIFT, true);
  Press(VK_F5);
  InputKey(VK_SHIFT, false);
  AppPump();
  EXPECT_EQ(clicks_, (Strings{"&Print", "&Beta"}));

  // A disabled item's short-cut does not run it; the key goes on.
  target_->keys.clear();
  CtrlPress('Z');
  AppPump();
  EXPECT_EQ(clicks_.size(), 2u);
  EXPECT_NE(std::find(target_->keys.begin(), target_->keys.end(), Word{'Z'}), target_->keys.end());

  // An enabled item under a disabled menu does not run either.
  file_->SetEnabled(false);
  CtrlPress('O');
  AppPump();
  EXPECT_EQ(clicks_.size(), 2u);
  // Nor does a disabled top-level menu open by its letter.
  AltPress('F');
  Keys({'o'});
  AppPump();
  EXPECT_EQ(clicks_.size(), 2u);
  EXPECT_EQ(WindowCount(), baseWindows_);
}

// ---- the main menu: the bar and the mouse ---------------------------------------

TEST_F(MenusTest, BarStripSitsAboveTopAlignedControls) {
  form_ = std::make_unique<TMenuForm>();
  auto* band = new TCustomControl(nullptr);
  band->SetParent(form_.get());
  band->SetBounds(0, 0, 50, 40);
  band->SetAlign(alTop);
  band->SetColor(clBlue);
  menu_ = new TMainMenu(form_.get());
  menu_->Items()->Add(new TMenuItem(form_.get()));
  menu_->Items()->Items(0)->SetCaption("&File");
  menu_->SetForm(form_.get());
  form_->Handle();
  AppPump();
  ASSERT_NE(menu_->Bar(), nullptr);
  Integer h = menu_->BarHeight();
  EXPECT_GT(h, 10);
  // The strip lies above the client area; a control at client y = 0 is
  // below it, not under it.
  EXPECT_EQ(menu_->Bar()->Top(), -h);
  EXPECT_EQ(menu_->Bar()->Width(), form_->ClientWidth());
  EXPECT_EQ(band->Top(), 0);
  EXPECT_EQ(form_->ClientHeight(), 300 - h);
  // The strip is painted in the menu colour, the band below it in its own.
  UpdateWindow(form_->Handle());
  EXPECT_EQ(GetWindowPixel(form_->Handle(), POINT{390, -h / 2}), ColorToRGB(clMenu));
  EXPECT_EQ(GetWindowPixel(form_->Handle(), POINT{390, 5}), ColorToRGB(clBlue));

  // Taking the menu off the form gives the room back.
  menu_->SetForm(nullptr);
  EXPECT_EQ(menu_->Bar(), nullptr);
  EXPECT_EQ(form_->ClientHeight(), 300);
}

TEST_F(MenusTest, MouseOnTheBar) {
  MakeForm();
  POINT bar = menu_->Bar()->ClientToScreen(POINT{0, 0});
  Integer row = MenuItemHeight();
  // The File title, then "Print", the second row of its drop-down.
  POINT fileTitle{bar.x + 5, bar.y + 5};
  POINT printRow{bar.x + 20, bar.y + menu_->BarHeight() + kMenuFrame + row + row / 2};
  Click(fileTitle);
  Click(printRow);
  AppPump();
  EXPECT_EQ(clicks_, Strings{"&Print"});
  EXPECT_EQ(WindowCount(), baseWindows_);

  // A click outside closes the menu and is used up.
  Click(fileTitle);
  Click(target_->ClientToScreen(POINT{150, 100}));
  AppPump();
  EXPECT_EQ(clicks_, Strings{"&Print"});
  EXPECT_EQ(target_->presses, 0);
  EXPECT_EQ(WindowCount(), baseWindows_);
  Click(target_->ClientToScreen(POINT{150, 100}));
  AppPump();
  EXPECT_EQ(target_->presses, 1);

  // A second click on the open title closes it; the separator row does
  // nothing.
  Click(fileTitle);
  Click(POINT{printRow.x, printRow.y + row / 2 + kMenuLineHeight / 2});
  Click(fileTitle);
  AppPump();
  EXPECT_EQ(clicks_, Strings{"&Print"});
  EXPECT_EQ(WindowCount(), baseWindows_);
}

// ---- popup menus ----------------------------------------------------------------------

class PopupTest : public MenusTest {
 protected:
  void MakePopup() {
    MakeForm();
    popup_ = new TPopupMenu(form_.get());
    cut_ = Add(popup_->Items(), "Cu&t");
    Add(popup_->Items(), "-");
    Add(popup_->Items(), "&Copy");
    probe_ = Top(10, 10, WS_POPUP);  // a hidden window for checks run inside the menu loop
  }
  // Runs `check` once the menu loop handles the messages queued so far.
  void During(std::function<void()> check) {
    Handlers()[probe_] = [check](HWND, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (msg == WM_USER) check();
      return std::nullopt;
    };
    PostMessage(probe_, WM_USER, 0, 0);
  }

  TPopupMenu* popup_ = nullptr;
  TMenuItem* cut_ = nullptr;
  HWND probe_ = 0;
};

TEST_F(PopupTest, ShownAtThePointAndClosedByEscape) {
  MakePopup();
  baseWindows_ = WindowCount();
  std::vector<std::string> events;
  popup_->OnPopup = [&](TObject* s) {
    EXPECT_EQ(s, popup_);
    events.push_back(IsMenuWindow(WindowFromPoint(POINT{305, 205})) ? "popup: shown" : "popup");
    cut_->SetEnabled(false);  // set up before showing
  };
  During([&] {
    HWND w = WindowFromPoint(POINT{305, 205});
    EXPECT_TRUE(IsMenuWindow(w));
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, 300);
    EXPECT_EQ(r.top, 200);
    EXPECT_TRUE(GetWindowLongPtr(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(GetWindowLongPtr(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(MenuLoopActive());
    events.push_back("shown");
  });
  Keys({'t', VK_ESCAPE});  // the item was disabled in OnPopup
  popup_->Popup(300, 200);
  EXPECT_EQ(events, (Strings{"popup", "shown"}));
  EXPECT_TRUE(clicks_.empty());
  EXPECT_EQ(WindowCount(), baseWindows_);
  EXPECT_EQ(popup_->PopupPoint(), (POINT{300, 200}));
}

TEST_F(PopupTest, ClickOutsideClosesAndClickOnItemRuns) {
  MakePopup();
  baseWindows_ = WindowCount();
  Integer row = MenuItemHeight();
  Click(target_->ClientToScreen(POINT{150, 100}));
  popup_->Popup(300, 200);
  EXPECT_TRUE(clicks_.empty());
  EXPECT_EQ(target_->presses, 0);
  EXPECT_EQ(WindowCount(), baseWindows_);

  // Third row, after the separator.
  Click(POINT{320, 200 + kMenuFrame + row + kMenuLineHeight + row / 2});
  popup_->Popup(300, 200);
  EXPECT_EQ(clicks_, Strings{"&Copy"});

  // The right button chooses too; the separator does not end the menu.
  Click(POINT{320, 200 + kMenuFrame + row + kMenuLineHeight / 2}, 1);
  Click(POINT{320, 200 + kMenuFrame + row / 2}, 1);
  popup_->Popup(300, 200);
  EXPECT_EQ(clicks_, (Strings{"&Copy", "Cu&t"}));
  EXPECT_EQ(WindowCount(), baseWindows_);
}

TEST_F(PopupTest, StaysOnTheScreen) {
  MakePopup();
  During([&] {
    HWND w = WindowFromPoint(POINT{1015, 760});
    ASSERT_TRUE(IsMenuWindow(w));
    RECT r;
    GetWindowRect(w, &r);
    EXPECT_LE(r.right, 1024);
    EXPECT_LE(r.bottom, 768);
    EXPECT_EQ(r.bottom, 766);  // opened upwards from the point
  });
  Press(VK_ESCAPE);
  popup_->Popup(1020, 766);
}

TEST_F(PopupTest, RightClickOnControlWithPopupMenu) {
  MakePopup();
  Integer popups = 0;
  popup_->OnPopup = [&](TObject*) { ++popups; };
  target_->SetPopupMenu(popup_);
  POINT at = target_->ClientToScreen(POINT{20, 30});
  Click(at, 1);
  Press(VK_ESCAPE);
  AppPump();
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(popup_->PopupPoint(), at);
  EXPECT_EQ(popup_->PopupComponent(), target_);
  EXPECT_EQ(WindowCount(), baseWindows_ + 1);  // the probe

  popup_->SetAutoPopup(false);
  Click(at, 1);
  AppPump();
  EXPECT_EQ(popups, 1);

  // The control going clears the menu's reference to it.
  delete target_;
  target_ = nullptr;
  EXPECT_EQ(popup_->PopupComponent(), nullptr);
}

TEST_F(PopupTest, MenuFreedWhileOpenOrAfterUse) {
  MakePopup();
  // Freed by a message handled while it shows.
  During([&] {
    delete popup_;
    popup_ = nullptr;
  });
  auto* doomed = popup_;
  doomed->Popup(300, 200);
  EXPECT_EQ(popup_, nullptr);
  EXPECT_FALSE(MenuLoopActive());

  // Built on the spot and freed once an item ran.
  auto* once = new TPopupMenu(nullptr);
  auto* item = new TMenuItem(nullptr);
  item->SetCaption("&Restore");
  bool ran = false;
  item->OnClick = [&](TObject*) { ran = true; };
  once->Items()->Add(item);
  Keys({'r'});
  once->Popup(300, 200);
  delete once;
  EXPECT_TRUE(ran);
  AppPump();
  EXPECT_EQ(WindowCount(), baseWindows_ + 1);  // the probe
}

TEST_F(PopupTest, OneMenuAtATime) {
  MakePopup();
  auto* other = new TPopupMenu(form_.get());
  Add(other->Items(), "&Other");
  Integer otherPopups = 0;
  other->OnPopup = [&](TObject*) { ++otherPopups; };
  During([&] { other->Popup(10, 10); });
  Press(VK_ESCAPE);
  popup_->Popup(300, 200);
  EXPECT_EQ(otherPopups, 0);
}

// ---- merging -------------------------------------------------------------------------

TEST_F(MenusTest, MergeByGroupIndex) {
  MakeForm();
  TMenuItem* help = Add(menu_->Items(), "&Help");
  help->SetGroupIndex(9);
  auto hosted = std::make_unique<TMainMenu>(nullptr);
  auto* file2 = new TMenuItem(nullptr);
  file2->SetCaption("&Page");
  auto* save = new TMenuItem(nullptr);
  save->SetCaption("&Save");
  save->SetShortCut(ShortCut('S', ssCtrl));
  bool saved = false;
  save->OnClick = [&](TObject*) { saved = true; };
  file2->Add(save);
  auto* view = new TMenuItem(nullptr);
  view->SetCaption("&View");
  view->SetGroupIndex(1);
  hosted->Items()->Add(file2);
  hosted->Items()->Add(view);

  auto captions = [&] {
    Strings out;
    for (TMenuItem* it : menu_->BarItems()) out.push_back(it->Caption());
    return out;
  };
  EXPECT_EQ(captions(), (Strings{"&File", "&Edit", "A&bout", "&Help"}));
  menu_->Merge(hosted.get());
  // Group 0 (File, Edit, About) gives way to Page; View (1) goes before Help (9).
  EXPECT_EQ(captions(), (Strings{"&Page", "&View", "&Help"}));
  CtrlPress('S');
  CtrlPress('P');  // the replaced File menu's items are out of reach
  AppPump();
  EXPECT_TRUE(saved);
  EXPECT_TRUE(clicks_.empty());
  AltPress('P');
  Keys({'s'});
  saved = false;
  AppPump();
  EXPECT_TRUE(saved);

  menu_->Unmerge(hosted.get());
  EXPECT_EQ(captions(), (Strings{"&File", "&Edit", "A&bout", "&Help"}));
  menu_->Merge(hosted.get());
  hosted.reset();  // a merged menu that goes is taken out
  EXPECT_EQ(menu_->Merged(), nullptr);
  EXPECT_EQ(captions(), (Strings{"&File", "&Edit", "A&bout", "&Help"}));
}

}  // namespace
