/*
 * Exercises TFormContainer, which creates forms from a class or a factory, hosts one of them at a
 * time in its client area, and switches between them. The page classes below each break one
 * creation rule, count paints, save typed text through IFCExtraData, or carry an action list.
 * Before every case the fixture puts a fresh container named Container1 on the test form. The
 * tests check refused creations, the order of change, close, show and hide events, the capped
 * history of pages left, placement and scrolling, menu merging, action-list forwarding, a timed
 * blend between pages, and teardown from the container or from its host.
 */
#include <string>
#include <vector>

#include "platform/gui/actnlist.h"
#include "platform/gui/menus.h"
#include "platform/ws/scrollbar.h"
#include "transitions/formcont.h"
#include "transitions/teblend.h"
#include "transtest.h"

// Hosted form classes (their class names appear in the container's texts).
class TPageA : public TForm {
 public:
  // A borderless red page with one edit at (5,5). Tests use it to check that focus moves into a
  // shown page, and they read red pixels where it is current.
  explicit TPageA(TComponent* owner) : TForm(owner) {
    SetBorderStyle(bsNone);
    SetColor(clRed);
    edit = new TTestEdit(this);
    edit->SetParent(this);
    edit->SetBounds(5, 5, 50, 20);
  }
  // Owned and parented by the page. Its Typed text is what TStatefulPage saves and restores.
  TTestEdit* edit;
};

class TPageB : public TForm {
 public:
  // A borderless blue page. Blue against TPageA's red lets a single pixel read tell which page the
  // container shows.
  explicit TPageB(TComponent* owner) : TForm(owner) {
    SetBorderStyle(bsNone);
    SetColor(clBlue);
  }
};

class TCountedPage : public TPageB {
 public:
  using TPageB::TPageB;
  // Shared by every instance, so the blend test can tell whether any counted page painted between
  // the start and end of the frames.
  static inline int paints = 0;

 protected:
  void Paint() override {
    ++paints;
    TPageB::Paint();
  }
};

// Breaks the bsNone rule, which gives the first refusal case.
class TFoo : public TForm {
 public:
  explicit TFoo(TComponent* owner) : TForm(owner) {}  // keeps its sizeable border
};
class TStayOnTopPage : public TPageB {
 public:
  // Breaks the fsNormal rule.
  explicit TStayOnTopPage(TComponent* owner) : TPageB(owner) { SetFormStyle(fsStayOnTop); }
};
class TMaximizedPage : public TPageB {
 public:
  // Breaks the wsNormal rule.
  explicit TMaximizedPage(TComponent* owner) : TPageB(owner) { SetWindowState(wsMaximized); }
};
class TVisiblePage : public TPageB {
 public:
  // Is already visible when it is constructed, which the container refuses.
  explicit TVisiblePage(TComponent* owner) : TPageB(owner) { SetVisible(true); }
};

// A page that saves what was typed into it across being destroyed.
class TTextState : public TObject {
 public:
  // Holds the edit's Typed text while the page itself no longer exists.
  std::string Text;
};
class TStatefulPage : public TPageA, public IFCExtraData {
 public:
  using TPageA::TPageA;
  // The container calls this to get the object that outlives the form. made counts the calls, so
  // the state test can check that exactly one was made.
  std::unique_ptr<TObject> FCGetExtraDataClass() override {
    ++made;
    return std::make_unique<TTextState>();
  }
  // Copies the edit's text out into the container's object. The cast relies on that object having
  // come from FCGetExtraDataClass.
  void FCSetExtraData(TObject* data) override {
    static_cast<TTextState*>(data)->Text = edit->Typed;
  }
  // Restores the saved text when the page is recreated. A null object leaves the edit untouched.
  void FCGetExtraData(TObject* data) override {
    if (data) edit->Typed = static_cast<TTextState*>(data)->Text;
  }
  static inline int made = 0;
};

class FormContTest : public TransTest {
 protected:
  // The container spans (20,20)-(180,100), which gives the 160x80 client area that the placement
  // and scroll expectations are computed from. Pump lets its window settle before each case.
  void SetUp() override {
    TransTest::SetUp();
    fc_ = Make<TFormContainer>(form_, RECT{20, 20, 180, 100});
    fc_->SetName("Container1");
    Pump();
  }
  TFormContainer* fc_ = nullptr;
};

// Each refused class must raise EFormContainerError with its own message. It must also leave no
// form in the container or on the Screen, and leave the container unlocked so the next case can
// still create.
TEST_F(FormContTest, CreatedFormsMustBeBorderlessHiddenAndNormal) {
  struct Case {
    TFormClass cls;
    std::string text;
  } cases[] = {
      {FormClassOf<TFoo>(), "'BorderStyle' property of 'TFoo' must be 'bsNone'"},
      {FormClassOf<TStayOnTopPage>(), "'FormStyle' property of 'TStayOnTopPage' must be 'fsNormal'"},
      {FormClassOf<TMaximizedPage>(),
       "'WindowState' property of 'TMaximizedPage' must be 'wsNormal'"},
      {FormClassOf<TVisiblePage>(),
       "'Visible' property of 'TVisiblePage' must be 'False' at design time"},
  };
  // Counting Screen's forms before the loop shows that a refused form is freed, not merely left
  // out of the container.
  const Integer formsBefore = Screen->FormCount();
  for (const Case& c : cases) {
    try {
      fc_->CreateForm(c.cls);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EFormContainerError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(fc_->FormCount(), 0);
    EXPECT_EQ(Screen->FormCount(), formsBefore);  // the refused form is gone
    EXPECT_FALSE(fc_->Locked());
  }
}

// OnFormCreate runs inside CreateForm while the container is locked, so the nested create throws.
// The outer create still finishes with one hidden form.
TEST_F(FormContTest, CreateFormFromOnFormCreateIsLocked) {
  std::string error;
  fc_->OnFormCreate = [&](TObject*, TForm*) {
    try {
      fc_->CreateForm<TPageB>();
    } catch (const EFormContainerError& e) {
      error = e.what();
    }
  };
  TPageA* a = fc_->CreateForm<TPageA>();
  EXPECT_EQ(error, "FomContainer is locked");
  EXPECT_EQ(fc_->FormCount(), 1);
  // Forms is indexed from 1, and an index past FormCount gives null instead of throwing.
  EXPECT_EQ(fc_->Forms(1), a);
  EXPECT_EQ(fc_->Forms(2), nullptr);
  EXPECT_FALSE(a->Visible());
}

// DestroyForm, ShowForm and IndexOfForm each reject a form this container did not create, naming
// that form in the message.
TEST_F(FormContTest, UnknownFormsAreRefused) {
  // Has no owner and lives on the stack, so nothing but this test knows it.
  TPageB stranger(nullptr);
  stranger.SetName("Stranger");
  for (auto call : std::vector<std::function<void()>>{
           [&] { fc_->DestroyForm(&stranger); }, [&] { fc_->ShowForm(&stranger); },
           [&] { fc_->IndexOfForm(&stranger); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const EFormContainerError& e) {
      EXPECT_STREQ(e.what(), "Form 'Stranger' unknown");
    }
  }
  fc_->DestroyForm(nullptr);  // nothing
}

// The first show reports a change from no form. Switching to b reports the change before a's
// OnClose, and that OnClose gets caHide because b was shown without asking for a to be destroyed.
TEST_F(FormContTest, SwitchingRunsTheFormsEventsInOrderAndMovesFocus) {
  std::vector<std::string> log;
  TPageA* a = fc_->CreateForm<TPageA>();
  TPageB* b = fc_->CreateForm<TPageB>();
  a->OnClose = [&](TObject*, TCloseAction& act) {
    log.push_back(act == caHide ? "A close hide" : "A close free");
  };
  fc_->OnFormChange = [&](TObject*, TForm* oldF, TForm* newF, bool&) {
    log.push_back(std::string("change ") + (oldF ? oldF->ClassName() : "-") + ">" +
                  (newF ? newF->ClassName() : "-"));
  };
  fc_->ShowForm(a);
  EXPECT_EQ(fc_->CurrentForm(), a);
  EXPECT_TRUE(a->Visible());
  // The newly shown page's edit takes the focus.
  EXPECT_EQ(GetFocus(), a->edit->Handle());
  fc_->ShowForm(b);
  EXPECT_FALSE(a->Visible());
  EXPECT_EQ(log, (std::vector<std::string>{"change ->TPageA", "change TPageA>TPageB", "A close hide"}));
  // Refused by OnFormChange: nothing changes.
  fc_->OnFormChange = [](TObject*, TForm*, TForm*, bool& can) { can = false; };
  fc_->ShowForm(a);
  EXPECT_EQ(fc_->CurrentForm(), b);
}

// Handlers that the factory sets are moved into the container's record, which empties OnShow on
// the form, and the container then calls them itself. Destroying one logs close free and then
// hide. Showing nothing without destroying logs close hide and then hide for two.
TEST_F(FormContTest, CapturedShowAndHideHandlersRunOncePerAppearance) {
  std::vector<std::string> log;
  auto logged = [&](const std::string& name) {
    return [&log, name](TComponent* owner) -> TForm* {
      auto* f = new TPageB(owner);
      f->OnShow = [&log, name](TObject*) { log.push_back(name + " show"); };
      f->OnHide = [&log, name](TObject*) { log.push_back(name + " hide"); };
      f->OnClose = [&log, name](TObject*, TCloseAction& a) {
        log.push_back(name + (a == caFree ? " close free" : " close hide"));
      };
      return f;
    };
  };
  // logged returns a factory. Each handler captures log by reference and its own name by value, so
  // the handlers still work after logged has returned.
  TForm* one = fc_->CreateForm(logged("one"));
  TForm* two = fc_->CreateForm(logged("two"));
  EXPECT_FALSE(one->OnShow);  // moved into the container's record
  fc_->ShowForm(one);
  // The second argument asks for the page being left to be destroyed. That page is released later,
  // so the count only drops after the Pump below.
  fc_->ShowForm(two, true);  // destroys one
  fc_->ShowForm(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"one show", "one close free", "one hide", "two show",
                                           "two close hide", "two hide"}));
  Pump();  // the released form goes
  EXPECT_EQ(fc_->FormCount(), 1);
  EXPECT_EQ(fc_->Forms(1), two);
}

// The history lists the pages left, oldest first: after showing a, b, c, a it is a, b, c. Lowering
// the capacity to 1 drops the oldest entries and keeps c. Each later switch appends the page left
// and trims again, so showing b and then c leaves only b.
TEST_F(FormContTest, HistoryKeepsTheFormsLeftUpToItsCapacity) {
  TForm* a = fc_->CreateForm<TPageA>();
  TForm* b = fc_->CreateForm<TPageB>();
  TForm* c = fc_->CreateForm<TPageB>();
  fc_->ShowForm(a);
  fc_->ShowForm(b);
  fc_->ShowForm(c);
  fc_->ShowForm(a);
  ASSERT_EQ(fc_->History().size(), 3u);
  EXPECT_EQ(fc_->History()[0]->Form, a);
  EXPECT_EQ(fc_->History()[2]->Form, c);
  fc_->SetLRUFormCapacity(1);
  ASSERT_EQ(fc_->History().size(), 1u);
  EXPECT_EQ(fc_->History()[0]->Form, c);
  fc_->ShowForm(b);
  fc_->ShowForm(c);
  ASSERT_EQ(fc_->History().size(), 1u);
  EXPECT_EQ(fc_->History()[0]->Form, b);
  // A destroyed form leaves the history.
  fc_->DestroyForm(b);
  EXPECT_TRUE(fc_->History().empty());
  EXPECT_EQ(fc_->FormCount(), 2);
}

// With SaveLRUDestroyedForms on, destroying the page left keeps its history entry with Form set to
// null, holding the object that FCSetExtraData filled. With SafeFormDestroy off, the count is
// already 1 without pumping messages.
TEST_F(FormContTest, DestroyedFormsKeepTheirStateWhenAsked) {
  fc_->SetSaveLRUDestroyedForms(true);
  fc_->SetSafeFormDestroy(false);
  auto* page = fc_->CreateForm<TStatefulPage>();
  TForm* other = fc_->CreateForm<TPageB>();
  fc_->ShowForm(page);
  page->edit->Typed = "dear diary";
  fc_->ShowForm(other, true);
  ASSERT_EQ(fc_->History().size(), 1u);
  TFCFormData* kept = fc_->History()[0];
  EXPECT_EQ(kept->Form, nullptr);
  ASSERT_NE(kept->ExtraData, nullptr);
  EXPECT_EQ(static_cast<TTextState*>(kept->ExtraData.get())->Text, "dear diary");
  EXPECT_EQ(TStatefulPage::made, 1);
  EXPECT_EQ(fc_->FormCount(), 1);
}

// Each case shows a 40x20 page designed at (7,9) in the 160x80 client area. A maximize icon fills
// the area whatever the position. poDesigned keeps the designed bounds. poScreenCenter gives
// ((160-40)/2, (80-20)/2) = (60,30). poDefault puts the page at the top left. Placement 3 fills
// the area, and placement 9 yields an empty rect.
TEST_F(FormContTest, PlacementFollowsTheFormsSettings) {
  struct TSmall : public TPageB {
    explicit TSmall(TComponent* o) : TPageB(o) { SetBounds(7, 9, 40, 20); }
  };
  struct Case {
    TBorderIcons icons;
    TPosition position;
    Byte placement;
    RECT want;
  } cases[] = {
      {biSystemMenu | biMaximize, poScreenCenter, 0, {0, 0, 160, 80}},  // fills the client area
      {biSystemMenu, poDesigned, 0, {7, 9, 47, 29}},
      {biSystemMenu, poScreenCenter, 0, {60, 30, 100, 50}},
      {biSystemMenu, poDefault, 0, {0, 0, 40, 20}},
      {biSystemMenu, poDesigned, 3, {0, 0, 160, 80}},
      {biSystemMenu, poDesigned, 9, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TForm* f = fc_->CreateForm([&](TComponent* o) -> TForm* {
      auto* s = new TSmall(o);
      s->SetBorderIcons(c.icons);
      s->SetPosition(c.position);
      return s;
    });
    fc_->ShowForm(f, false, c.placement);
    EXPECT_EQ(f->BoundsRect(), c.want) << int(c.icons) << " " << c.position << " " << int(c.placement);
    // Showing nothing with destroy removes each case's page before the next case runs.
    fc_->ShowForm(nullptr, true);
  }
}

// A page larger than the container (160x80 client) scrolls under bars.
class TLargePage : public TPageB {
 public:
  explicit TLargePage(TComponent* o) : TPageB(o) {
    SetBounds(0, 0, 300, 200);
    SetBorderIcons(biSystemMenu);
    SetPosition(poDefault);  // placed at the top left at its own size
  }
};

// AutoScroll is switched on only after the page is shown, so the bars appear on that change alone,
// taking bar pixels from the client width and height.
TEST_F(FormContTest, AutoScrollShowsBarsAndScrollMessagesMoveTheForm) {
  const Integer bar = GetSystemMetrics(SM_CXVSCROLL);
  TForm* big = fc_->CreateForm<TLargePage>();
  fc_->ShowForm(big);
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_VERT)) << "AutoScroll is off at first";
  fc_->SetAutoScroll(true);
  ASSERT_TRUE(IsScrollBarShown(fc_->Handle(), SB_VERT));
  ASSERT_TRUE(IsScrollBarShown(fc_->Handle(), SB_HORZ));
  EXPECT_EQ(fc_->ClientRect(), (RECT{0, 0, 160 - bar, 80 - bar}));
  EXPECT_EQ(fc_->VertScrollBar()->Range(), 200);
  // page is the visible height. A line step moves 8 pixels and a page step moves 9/10 of the
  // visible size. For a 17-pixel bar, page is 63, so PAGEDOWN after one LINEDOWN gives Top -8-56 =
  // -64, and LINEUP then gives -56.
  const Integer page = 80 - bar;
  struct Step {
    UINT msg;
    Word code;
    Word thumb;
    POINT want;  // the form's left and top after the step
  } steps[] = {
      {WM_VSCROLL, SB_LINEDOWN, 0, {0, -8}},
      {WM_VSCROLL, SB_PAGEDOWN, 0, {0, -8 - page * 9 / 10}},
      {WM_VSCROLL, SB_LINEUP, 0, {0, -page * 9 / 10}},
      {WM_VSCROLL, SB_THUMBTRACK, 50, {0, -50}},
      {WM_VSCROLL, SB_BOTTOM, 0, {0, -(200 - page)}},
      {WM_VSCROLL, SB_LINEDOWN, 0, {0, -(200 - page)}},  // held at the end
      {WM_HSCROLL, SB_THUMBPOSITION, 1000, {-(300 - (160 - bar)), -(200 - page)}},
      {WM_HSCROLL, SB_PAGELEFT, 0, {-(300 - (160 - bar)) + (160 - bar) * 9 / 10, -(200 - page)}},
      {WM_HSCROLL, SB_LEFT, 0, {0, -(200 - page)}},
      {WM_VSCROLL, SB_TOP, 0, {0, 0}},
      {WM_VSCROLL, SB_LINEUP, 0, {0, 0}},  // held at the start
      {WM_VSCROLL, SB_THUMBPOSITION, 60, {0, -60}},
  };
  // Each step is followed by SB_ENDSCROLL before it is checked. Positions stay between 0 and the
  // range minus the visible size.
  for (const Step& st : steps) {
    SendMessage(fc_->Handle(), st.msg, MAKELONG(st.code, st.thumb), 0);
    SendMessage(fc_->Handle(), st.msg, SB_ENDSCROLL, 0);
    EXPECT_EQ((POINT{big->Left(), big->Top()}), st.want) << st.msg << " " << st.code;
    // The scroll position is the form's offset with its sign flipped.
    EXPECT_EQ(GetScrollPos(fc_->Handle(), st.msg == WM_VSCROLL ? SB_VERT : SB_HORZ),
              st.msg == WM_VSCROLL ? -st.want.y : -st.want.x);
    // Scrolling only moves the form. Its size stays 300x200.
    EXPECT_EQ(big->Width(), 300);
    EXPECT_EQ(big->Height(), 200);
  }
  // A layout keeps the scrolled form where it is.
  fc_->Realign();
  EXPECT_EQ(big->Top(), -60);

  // Grown large enough, the bars go and the form is back at the top left.
  fc_->SetBounds(20, 20, 400, 300);
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_VERT));
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_HORZ));
  EXPECT_EQ(big->BoundsRect(), (RECT{0, 0, 300, 200}));
  EXPECT_EQ(fc_->VertScrollBar()->Position(), 0);
}

// Placement uses the area the bars leave. The 100x200 page only overflows vertically, so only the
// vertical bar shows, and the page is centred across the 160 - bar width that remains.
TEST_F(FormContTest, FormsArePlacedInTheAreaTheBarsLeave) {
  const Integer bar = GetSystemMetrics(SM_CXVSCROLL);
  fc_->SetAutoScroll(true);
  // Taller than the container only: one bar, centred across what it leaves.
  TForm* tall = fc_->CreateForm([](TComponent* o) -> TForm* {
    auto* f = new TPageB(o);
    f->SetBounds(0, 0, 100, 200);
    f->SetBorderIcons(biSystemMenu);
    f->SetPosition(poScreenCenter);
    return f;
  });
  fc_->ShowForm(tall);
  EXPECT_TRUE(IsScrollBarShown(fc_->Handle(), SB_VERT));
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_HORZ));
  EXPECT_EQ(tall->BoundsRect(), (RECT{(160 - bar - 100) / 2, 0, (160 - bar - 100) / 2 + 100, 200}));
  SendMessage(fc_->Handle(), WM_VSCROLL, MAKELONG(SB_THUMBPOSITION, 30), 0);
  EXPECT_EQ(tall->Top(), -30);
  // The next form starts unscrolled: the tall one left the range with it.
  TForm* big = fc_->CreateForm<TLargePage>();
  fc_->ShowForm(big);
  EXPECT_EQ(big->BoundsRect(), (RECT{0, 0, 300, 200}));
  EXPECT_EQ(fc_->VertScrollBar()->Position(), 0);
  // A form that fills the client area needs no bar.
  fc_->ShowForm(nullptr);
  // Placement 3 sizes the page to the client area, so 300x200 becomes 160x80. After a Pump no bar
  // is needed.
  fc_->ShowForm(big, false, 3);
  Pump();
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_VERT));
  EXPECT_FALSE(IsScrollBarShown(fc_->Handle(), SB_HORZ));
  EXPECT_EQ(big->BoundsRect(), (RECT{0, 0, 160, 80}));
}

// A page's AutoMerge main menu becomes the host menu's Merged while that page is current, and
// merging is undone when no page is shown.
TEST_F(FormContTest, MenusMergeIntoTheHostForm) {
  auto* hostMenu = new TMainMenu(form_);
  auto* item = new TMenuItem(hostMenu);
  item->SetCaption("File");
  hostMenu->Items()->Add(item);
  form_->SetMenu(hostMenu);
  TForm* page = fc_->CreateForm([](TComponent* o) -> TForm* {
    auto* f = new TPageB(o);
    auto* m = new TMainMenu(f);
    m->SetAutoMerge(true);
    auto* it = new TMenuItem(m);
    it->SetCaption("Page");
    m->Items()->Add(it);
    f->SetMenu(m);
    return f;
  });
  fc_->ShowForm(page);
  EXPECT_EQ(hostMenu->Merged(), page->Menu());
  fc_->ShowForm(nullptr);
  EXPECT_EQ(hostMenu->Merged(), nullptr);
}

// A page with an action list whose Ctrl+K action counts its runs.
class TActionPage : public TPageA {
 public:
  explicit TActionPage(TComponent* o) : TPageA(o) {
    list = new TActionList(this);
    auto* act = new TAction(this);
    act->SetActionList(list);
    act->SetShortCut(ShortCut('K', ssCtrl));
    // The handler captures its own page, so runs tells which page's action served Ctrl+K, since a
    // and b share the shortcut.
    act->OnExecute = [this](TObject*) { ++runs; };
  }
  TActionList* list;
  int runs = 0;
};

// The current page's lists join the host form after the container's own lists. A switch replaces
// them, and they drop out when the page is destroyed or a list is deleted. Ctrl+K reaches only the
// current page's action, even with focus outside the container.
TEST_F(FormContTest, TheCurrentFormsActionListsServeTheHostForm) {
  auto ctrlK = [] {
    InputKey(VK_CONTROL, true);
    InputKey('K', true);
    InputKey('K', false);
    InputKey(VK_CONTROL, false);
    Pump();
  };
  auto* own = new TActionList(fc_);  // the container's own serves the host at once
  EXPECT_EQ(form_->ActionLists(), (std::vector<TCustomActionList*>{own}));
  auto* a = fc_->CreateForm<TActionPage>();
  auto* b = fc_->CreateForm<TActionPage>();
  // Until it is shown, a page keeps its list on itself.
  EXPECT_EQ(a->ActionLists(), (std::vector<TCustomActionList*>{a->list}));
  fc_->ShowForm(a);
  EXPECT_EQ(form_->ActionLists(), (std::vector<TCustomActionList*>{own, a->list}));
  ctrlK();
  EXPECT_EQ(a->runs, 1);
  fc_->ShowForm(b);
  EXPECT_EQ(form_->ActionLists(), (std::vector<TCustomActionList*>{own, b->list}));
  panel_->SetFocus();  // a key outside the hosted form reaches the host's lists too
  ctrlK();
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 1);
  // A current form that goes takes its lists out of the host form.
  fc_->ShowForm(nullptr, true);
  Pump();
  EXPECT_EQ(form_->ActionLists(), (std::vector<TCustomActionList*>{own}));
  fc_->ShowForm(a);
  // Deleting a list of the current page also removes it from the host form.
  delete a->list;
  EXPECT_EQ(form_->ActionLists(), (std::vector<TCustomActionList*>{own}));
  delete own;
  EXPECT_TRUE(form_->ActionLists().empty());
  ctrlK();  // nothing left to run, nothing breaks
}

// Showing the page that is already current with a transition still fires the transition's before
// and after events once each, and the transition is not left prepared afterwards.
TEST_F(FormContTest, ShowingTheCurrentFormStillRunsTheTransition) {
  TForm* a = fc_->CreateForm<TPageA>();
  fc_->ShowForm(a);
  TBlendTransition blend(nullptr);
  int before = 0, after = 0;
  blend.OnBeforeTransition = [&](TObject*) { ++before; };
  blend.OnAfterTransition = [&](TObject*) { ++after; };
  fc_->ShowForm(a, false, 0, nullptr, &blend);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(fc_->CurrentForm(), a);
  EXPECT_FALSE(blend.Prepared());
}

// A 3000 ms blend runs from the red page to the counted blue page. The probe samples one frame,
// and a Pump afterwards must show blue with the page left already gone.
TEST_F(FormContTest, BlendSwitchFadesFromOneFormToTheNext) {
  TForm* a = fc_->CreateForm<TPageA>();
  TForm* b = fc_->CreateForm<TCountedPage>();
  fc_->ShowForm(a);
  Pump();
  EXPECT_EQ(GetWindowPixel(fc_->Handle(), POINT{100, 60}), clRed);
  struct TProbe : public TBlendTransition {
    using TBlendTransition::TBlendTransition;
    std::vector<COLORREF> seen;
    HWND window = 0;
    void Step(TTETransitionData& d, Integer p, Integer q, Integer s, Integer delta) override {
      TBlendTransition::Step(d, p, q, s, delta);
      // Only position 128 is probed, which yields exactly two samples.
      if (p != 128) return;
      seen.push_back(d.Bitmap->Canvas()->Pixel(80, 40));
      // The screen shows the frame before, not the new form under it.
      seen.push_back(GetWindowPixel(window, POINT{80, 40}));
    }
  } blend(nullptr);
  blend.window = fc_->Handle();
  // Nothing under the render window paints while the frames run: on a
  // display it would show through until the render window repaints.
  int paintsDuringFrames = -1;
  blend.OnStartTransition = [&](TObject*) { paintsDuringFrames = TCountedPage::paints; };
  blend.OnEndTransition = [&](TObject*) { paintsDuringFrames = TCountedPage::paints - paintsDuringFrames; };
  blend.SetMilliseconds(3000);
  // Elapsed time is read from the fixture's clock, and the switch must take the set 3000 ms to
  // within 60 ms.
  Int64 start = clock_.NowMs();
  fc_->ShowForm(b, true, 0, nullptr, &blend);
  EXPECT_NEAR(static_cast<double>(clock_.NowMs() - start), 3000.0, 60.0);
  ASSERT_EQ(blend.seen.size(), 2u);
  EXPECT_EQ(blend.seen[0], RGB(127, 0, 127));
  EXPECT_EQ(blend.seen[1], RGB(128, 0, 126));  // level 127
  EXPECT_EQ(paintsDuringFrames, 0);
  Pump();
  EXPECT_EQ(GetWindowPixel(fc_->Handle(), POINT{100, 60}), clBlue);
  EXPECT_EQ(fc_->FormCount(), 1);
}

// Destroying the container through TComponentDeleter hides the current page exactly once. fc_ is
// then cleared because it no longer points to a live container.
TEST_F(FormContTest, DestroyingTheContainerHidesTheCurrentFormOnce) {
  int hides = 0;
  TForm* f = fc_->CreateForm([&](TComponent* o) -> TForm* {
    auto* p = new TPageB(o);
    p->OnHide = [&](TObject*) { ++hides; };
    return p;
  });
  fc_->ShowForm(f);
  std::unique_ptr<TComponent, TComponentDeleter> gone(fc_);
  gone.reset();
  fc_ = nullptr;
  EXPECT_EQ(hides, 1);
}

// Deleting the host form hides the inner container's page exactly once, and the host's own
// OnDestroy handler still runs.
TEST_F(FormContTest, DestroyingTheHostFormShowsNoFormFirst) {
  TForm* host = ShownForm(300, 200);
  auto* inner = Make<TFormContainer>(host, RECT{0, 0, 200, 100});
  int hides = 0;
  TForm* f = inner->CreateForm([&](TComponent* o) -> TForm* {
    auto* p = new TPageB(o);
    p->OnHide = [&](TObject*) { ++hides; };
    return p;
  });
  bool ownHandler = false;
  host->OnDestroy = [&](TObject*) { ownHandler = true; };
  inner->ShowForm(f);
  delete host;
  EXPECT_EQ(hides, 1);
  EXPECT_TRUE(ownHandler);
}

// Showing a page leaves focus on a control outside the container. Only focus that is inside the
// page being left moves into the new page.
TEST_F(FormContTest, FocusOutsideTheContainerStaysWhereItIs) {
  auto* outside = Make<TTestEdit>(form_, RECT{10, 100, 90, 120});
  outside->SetFocus();
  Pump();
  TPageA* a = fc_->CreateForm<TPageA>();
  fc_->ShowForm(a);
  EXPECT_EQ(GetFocus(), outside->Handle());
  // Focus inside the form that goes moves into the new one.
  TPageA* b = fc_->CreateForm<TPageA>();
  a->edit->SetFocus();
  Pump();
  fc_->ShowForm(b);
  EXPECT_EQ(GetFocus(), b->edit->Handle());
}

// DestroyAllForms reports each destruction, last created first, and clears the count and the
// current form at once. The components themselves are gone only after messages are pumped.
TEST_F(FormContTest, DestroyAllFormsGoesLastCreatedFirst) {
  std::vector<TForm*> order;
  fc_->OnFormDestroy = [&](TObject*, TForm* f) { order.push_back(f); };
  TForm* a = fc_->CreateForm<TPageA>();
  TForm* b = fc_->CreateForm<TPageB>();
  TForm* c = fc_->CreateForm<TPageB>();
  fc_->ShowForm(b);
  fc_->DestroyAllForms();
  EXPECT_EQ(order, (std::vector<TForm*>{c, b, a}));
  EXPECT_EQ(fc_->FormCount(), 0);
  EXPECT_EQ(fc_->CurrentForm(), nullptr);
  Pump();  // released forms go from the message loop
  EXPECT_EQ(fc_->ComponentCount(), 0);
}
