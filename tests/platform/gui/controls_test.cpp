#include "platform/gui/controls.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/gui/classlibtest.h"

namespace {

class ControlsTest : public ClassLibTest {};

struct TAlignCase {
  const char* name;
  TAlign align;
  RECT initial;  // the position before layout decides the order within a side
  RECT expected;
};

TEST_F(ControlsTest, AlignLayoutTable) {
  auto* host = new TCustomControl(Application);  // no window: layout needs none
  host->SetBounds(0, 0, 400, 300);
  const TAlignCase cases[] = {
      {"second top", alTop, RECT{0, 50, 10, 70}, RECT{0, 30, 400, 50}},
      {"first top", alTop, RECT{0, 0, 10, 30}, RECT{0, 0, 400, 30}},
      {"bottom", alBottom, RECT{0, 0, 10, 40}, RECT{0, 260, 400, 300}},
      {"left", alLeft, RECT{0, 0, 50, 10}, RECT{0, 50, 50, 260}},
      {"right", alRight, RECT{0, 0, 60, 10}, RECT{340, 50, 400, 260}},
      {"client", alClient, RECT{0, 0, 1, 1}, RECT{50, 50, 340, 260}},
      {"unaligned", alNone, RECT{5, 6, 25, 26}, RECT{5, 6, 25, 26}},
  };
  std::vector<TControl*> made;
  for (const TAlignCase& c : cases) {
    auto* ctl = new TTestBox(host);
    ctl->SetBoundsRect(c.initial);
    ctl->SetAlign(c.align);
    ctl->SetParent(host);
    made.push_back(ctl);
  }
  for (size_t i = 0; i < made.size(); ++i)
    EXPECT_EQ(made[i]->BoundsRect(), cases[i].expected) << cases[i].name;

  // Hiding the first top control closes the gap; resizing re-flows.
  made[1]->Hide();
  EXPECT_EQ(made[0]->BoundsRect(), (RECT{0, 0, 400, 20}));
  EXPECT_EQ(made[5]->BoundsRect(), (RECT{50, 20, 340, 260}));
  host->SetBounds(0, 0, 500, 400);
  EXPECT_EQ(made[2]->BoundsRect(), (RECT{0, 360, 500, 400}));
  EXPECT_EQ(made[4]->BoundsRect(), (RECT{440, 20, 500, 360}));
  EXPECT_EQ(made[5]->BoundsRect(), (RECT{50, 20, 440, 360}));
  // With a window the client area of the window is what is shared out.
  auto* f = ShownForm(500, 400);
  host->SetParent(f);
  host->SetAlign(alClient);
  EXPECT_EQ(host->BoundsRect(), (RECT{0, 0, 500, 400}));
  f->SetBounds(100, 100, 300, 200);
  Pump();
  EXPECT_EQ(host->BoundsRect(), (RECT{0, 0, 300, 200}));
  EXPECT_EQ(made[5]->BoundsRect(), (RECT{50, 20, 240, 160}));
}

TEST_F(ControlsTest, ParentFontAndColorPropagate) {
  TForm* f = new TForm(Application);
  auto* panel = new TCustomControl(f);
  panel->SetParent(f);
  auto* inner = new TTestBox(f);
  inner->SetParent(panel);
  auto* own = new TTestBox(f);
  own->SetParent(panel);
  own->Font()->SetName("Courier New");  // its own font from now on
  own->SetColor(clYellow);

  f->Font()->SetName("Arial");
  f->Font()->SetSize(12);
  f->SetColor(clTeal);
  struct TRow {
    const char* name;
    TControl* control;
    std::string font;
    Integer size;
    TColor color;
    bool parentFont;
    bool parentColor;
  };
  auto check = [](const std::vector<TRow>& rows) {
    for (const TRow& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(r.control->Font()->Name(), r.font);
      EXPECT_EQ(r.control->Font()->Size(), r.size);
      EXPECT_EQ(r.control->Color(), r.color);
      EXPECT_EQ(r.control->ParentFont(), r.parentFont);
      EXPECT_EQ(r.control->ParentColor(), r.parentColor);
    }
  };
  check({{"panel", panel, "Arial", 12, clTeal, true, true},
         {"grandchild", inner, "Arial", 12, clTeal, true, true},
         {"own font and colour", own, "Courier New", 8, clYellow, false, false}});
  panel->SetColor(clWhite);
  panel->Font()->SetStyle(fsBold);
  f->SetColor(clRed);
  check({{"panel keeps its own", panel, "Arial", 12, clWhite, false, false},
         {"grandchild follows the panel", inner, "Arial", 12, clWhite, true, true}});
  EXPECT_EQ(inner->Font()->Style(), fsBold);
  panel->SetParentFont(true);
  panel->SetParentColor(true);
  check({{"panel back to the form's", panel, "Arial", 12, clRed, true, true},
         {"grandchild too", inner, "Arial", 12, clRed, true, true}});
  // A control moved under another parent takes that parent's font.
  TForm* g = new TForm(Application);
  g->Font()->SetName("Times New Roman");
  inner->SetParent(g);
  EXPECT_EQ(inner->Font()->Name(), "Times New Roman");
  delete g;
  delete f;
}

TEST_F(ControlsTest, TabOrderVisitsFocusableControlsOnly) {
  TForm* f = ShownForm(400, 300);
  std::vector<std::string> log;
  auto make = [&](const std::string& name, TWinControl* parent) {
    auto* e = new TTestEdit(f);
    e->SetName(name);
    e->SetParent(parent);
    e->OnEnter = [&log, name](TObject*) { log.push_back("enter " + name); };
    e->OnExit = [&log, name](TObject*) { log.push_back("exit " + name); };
    return e;
  };
  auto* a = make("a", f);
  auto* b = make("b", f);
  auto* panel = new TCustomControl(f);
  panel->SetName("panel");
  panel->SetParent(f);
  panel->OnEnter = [&log](TObject*) { log.push_back("enter panel"); };
  panel->OnExit = [&log](TObject*) { log.push_back("exit panel"); };
  make("inPanel", panel);
  auto* disabled = make("disabled", f);
  disabled->SetEnabled(false);
  auto* hidden = make("hidden", f);
  hidden->Hide();
  auto* noStop = make("noStop", f);
  noStop->SetTabStop(false);
  auto* c = make("c", f);
  c->SetTabOrder(0);  // first now
  EXPECT_EQ(c->TabOrder(), 0);
  EXPECT_EQ(a->TabOrder(), 1);

  auto name = [] { TWinControl* w = FindControl(GetFocus()); return w ? w->Name() : "?"; };
  c->SetFocus();
  Pump();
  std::vector<std::string> seen{name()};
  for (int i = 0; i < 4; ++i) {
    Key(VK_TAB);
    seen.push_back(name());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b", "inPanel", "c"}));
  EXPECT_EQ(std::vector<std::string>(log.end() - 6, log.end()),
            (std::vector<std::string>{"exit b", "enter panel", "enter inPanel", "exit inPanel",
                                      "exit panel", "enter c"}));
  seen.clear();
  for (int i = 0; i < 2; ++i) {
    ShiftKey(VK_TAB);
    seen.push_back(name());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"inPanel", "b"}));
  EXPECT_EQ(f->ActiveControl(), b);
  EXPECT_EQ(Screen->ActiveControl(), b);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"exit inPanel", "exit panel", "enter b"}));
  EXPECT_FALSE(disabled->CanFocus());
  EXPECT_FALSE(hidden->CanFocus());
  EXPECT_THROW(disabled->SetFocus(), EInvalidOperation);
  // Arrows move among siblings, including those without a tab stop, unless
  // the control wants them (the edits do).
  Key(VK_DOWN);
  EXPECT_EQ(name(), "b");
  auto* btn1 = new TTestButton(f);
  btn1->SetName("btn1");
  btn1->SetParent(f);
  auto* btn2 = new TTestButton(f);
  btn2->SetName("btn2");
  btn2->SetParent(f);
  btn2->SetTabStop(false);
  btn1->SetFocus();
  Pump();
  Key(VK_DOWN);
  EXPECT_EQ(name(), "btn2");
  Key(VK_DOWN);
  EXPECT_EQ(name(), "c");  // wraps
  btn1->SetFocus();
  Pump();
  Key(VK_UP);
  EXPECT_EQ(name(), "noStop");  // the hidden and disabled ones are skipped
  // A focused control that goes leaves no dangling reference.
  delete noStop;
  EXPECT_EQ(f->ActiveControl(), nullptr);
  Key(VK_TAB);
  EXPECT_NE(name(), "?");
}

TEST_F(ControlsTest, MouseReachesWindowlessControls) {
  TForm* f = ShownForm();
  auto* box = new TTestBox(f);
  box->SetParent(f);
  box->SetBounds(40, 30, 50, 50);
  std::vector<std::string> log;
  box->OnMouseDown = [&](TObject*, TMouseButton b, TShiftState s, Integer x, Integer y) {
    log.push_back("down " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y) +
                  ((s & ssDouble) ? " double" : ""));
  };
  box->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, Integer x, Integer y) {
    log.push_back("up " + std::to_string(x) + "," + std::to_string(y));
  };
  box->OnClick = [&](TObject*) { log.push_back("click"); };
  box->OnDblClick = [&](TObject*) { log.push_back("dblclick"); };
  f->OnClick = [&](TObject*) { log.push_back("form click"); };

  HeadlessClick(f->Handle(), POINT{45, 40});
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"down 0 5,10", "click", "up 5,10"}));
  log.clear();
  HeadlessClick(f->Handle(), POINT{45, 40});
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"dblclick", "down 0 5,10 double", "up 5,10"}));
  log.clear();
  // Pressed inside, released outside: no click.
  clock_.Advance(2000);
  InputMouseButton(f->Handle(), POINT{45, 40}, 0, true);
  InputMouseMove(f->Handle(), POINT{150, 150});
  InputMouseButton(f->Handle(), POINT{150, 150}, 0, false);
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"down 0 5,10", "up 110,120"}));
  log.clear();
  // A disabled one lets the parent have the click.
  box->SetEnabled(false);
  clock_.Advance(2000);
  HeadlessClick(f->Handle(), POINT{45, 40});
  Pump();
  EXPECT_EQ(log, (std::vector<std::string>{"form click"}));
}

TEST_F(ControlsTest, PaintToRendersTheTreeIntoABitmap) {
  auto* f = new TForm(Application);  // never shown
  f->SetBounds(0, 0, 120, 80);
  f->SetColor(clSilver);
  auto* panel = new TCustomControl(f);
  panel->SetParent(f);
  panel->SetBounds(10, 10, 60, 40);
  panel->SetColor(clBlue);
  auto* box = new TTestBox(f);
  box->SetParent(panel);
  box->SetBounds(5, 5, 10, 10);
  box->SetColor(clRed);
  bool painted = false;
  box->OnPaint = [&](TObject*) { painted = true; };

  TBitmap bmp;
  bmp.SetSize(140, 100);
  bmp.Canvas()->Brush()->SetColor(clWhite);
  bmp.Canvas()->FillRect(RECT{0, 0, 140, 100});
  f->PaintTo(bmp.Canvas(), 20, 10);
  EXPECT_TRUE(painted);
  struct TPixel {
    Integer x, y;
    TColor color;
  };
  const TPixel pixels[] = {
      {5, 5, clWhite},                // outside the form
      {21, 11, clSilver},             // the form
      {20 + 10 + 1, 10 + 10 + 1, clBlue},  // the panel
      {20 + 10 + 5 + 2, 10 + 10 + 5 + 2, clRed},  // the box inside the panel
      {20 + 119, 10 + 79, clSilver},
  };
  for (const TPixel& p : pixels)
    EXPECT_EQ(bmp.Canvas()->Pixel(p.x, p.y), p.color) << p.x << "," << p.y;
}

TEST_F(ControlsTest, CaptionsBoundsAndTextReachTheWindow) {
  TForm* f = ShownForm();
  f->SetCaption("Journal");
  EXPECT_EQ(GetWindowText(f->Handle()), "Journal");
  EXPECT_EQ(backend_->TopLevel(f->Handle()).info.title, "Journal");
  int changes = 0;
  auto* e = new TTestEdit(f);
  e->SetParent(f);
  e->OnResize = [&](TObject*) { ++changes; };
  e->SetBounds(10, 20, 100, 30);
  RECT r;
  GetWindowRect(e->Handle(), &r);
  POINT o{0, 0};
  ClientToScreen(f->Handle(), &o);
  EXPECT_EQ(r, (RECT{o.x + 10, o.y + 20, o.x + 110, o.y + 50}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(e->ClientToScreen(POINT{1, 2}), (POINT{o.x + 11, o.y + 22}));
  // The display moves the form: its bounds follow.
  InputWindowMoved(f->Handle(), RECT{200, 150, 500, 350});
  Pump();
  EXPECT_EQ(f->BoundsRect(), (RECT{200, 150, 500, 350}));
  e->SetEnabled(false);
  EXPECT_FALSE(IsWindowEnabled(e->Handle()));
  e->Hide();
  EXPECT_FALSE(IsWindowVisible(e->Handle()));
  // Windowless children paint over the parent and follow its invalidation.
  EXPECT_EQ(f->ControlCount(), 1);
  delete e;
  EXPECT_EQ(f->ControlCount(), 0);
}

TEST_F(ControlsTest, CanvasOutsidePaintDrawsOnTheWindow) {
  TForm* f = ShownForm();
  auto* panel = new TCustomControl(f);
  panel->SetParent(f);
  panel->SetBounds(10, 10, 100, 60);
  auto* box = new TTestBox(f);
  box->SetParent(panel);
  box->SetBounds(20, 20, 30, 30);
  Pump();
  panel->Canvas()->Brush()->SetColor(clLime);
  panel->Canvas()->FillRect(RECT{0, 0, 5, 5});
  // A windowless control draws at its place in the parent, clipped to itself.
  box->Canvas()->Brush()->SetColor(clRed);
  box->Canvas()->FillRect(RECT{-10, -10, 100, 100});
  EXPECT_EQ(GetWindowPixel(panel->Handle(), POINT{2, 2}), ColorToRGB(clLime));
  EXPECT_EQ(GetWindowPixel(panel->Handle(), POINT{21, 21}), ColorToRGB(clRed));
  EXPECT_EQ(GetWindowPixel(panel->Handle(), POINT{19, 19}), ColorToRGB(panel->Color()));
  EXPECT_EQ(GetWindowPixel(panel->Handle(), POINT{51, 51}), ColorToRGB(panel->Color()));
}

// Writes "+id" for each CM_MOUSEENTER and "-id" for each CM_MOUSELEAVE it gets.
template <class Base>
class TMouseRecorder : public Base {
 public:
  using Base::Base;
  std::string* log = nullptr;
  char id = '?';
  void WndProc(TMessage& m) override {
    if (log && (m.Msg == CM_MOUSEENTER || m.Msg == CM_MOUSELEAVE)) {
      *log += m.Msg == CM_MOUSEENTER ? '+' : '-';
      *log += id;
      EXPECT_EQ(m.LParam, reinterpret_cast<LPARAM>(this)) << "the message names its control";
    }
    Base::WndProc(m);
  }
};

TEST_F(ControlsTest, MouseEnterAndLeaveFollowThePointer) {
  std::string log;
  auto* f = ShownForm<TMouseRecorder<TForm>>();
  auto* other = ShownForm<TMouseRecorder<TForm>>(100, 100);
  other->SetBounds(500, 100, 100, 100);
  Pump();
  // Two windowless boxes on the form, a windowed control with a box of its own.
  auto* a = Make<TMouseRecorder<TTestBox>>(f, RECT{10, 10, 30, 30});
  auto* b = Make<TMouseRecorder<TTestBox>>(f, RECT{40, 10, 60, 30});
  auto* p = Make<TMouseRecorder<TCustomControl>>(f, RECT{100, 50, 200, 150});
  auto* c = Make<TMouseRecorder<TTestBox>>(p, RECT{10, 10, 30, 30});
  f->id = 'f';
  other->id = 'g';
  a->id = 'a';
  b->id = 'b';
  p->id = 'p';
  c->id = 'c';
  for (auto* r : std::initializer_list<std::string**>{&f->log, &other->log, &a->log, &b->log,
                                                       &p->log, &c->log})
    *r = &log;
  Pump();

  enum TAct { aMove, aDown, aUp, aMoveOther };
  struct TStep {
    const char* name;
    TAct act;
    POINT pt;          // in the form's client coordinates
    const char* told;  // what this step adds to the log
    TControl* under;   // MouseControl() afterwards
  };
  const TStep steps[] = {
      {"onto a windowless control", aMove, {15, 15}, "+a", a},
      {"within it", aMove, {20, 20}, "", a},
      {"to its neighbour: leave, then enter", aMove, {45, 15}, "-a+b", b},
      {"onto the bare form", aMove, {80, 15}, "-b+f", f},
      {"onto a windowed child", aMove, {120, 55}, "-f+p", p},
      {"onto the windowed child's own windowless child", aMove, {115, 65}, "-p+c", c},
      {"straight from there onto the form's control", aMove, {45, 15}, "-c+b", b},
      {"onto the form's frame", aMove, {-2, -2}, "-b", nullptr},
      {"back in", aMove, {15, 15}, "+a", a},
      // While a pressed control holds the mouse no other one is entered.
      {"press", aDown, {15, 15}, "", a},
      {"drag onto the neighbour", aMove, {45, 15}, "-a", nullptr},
      {"drag back", aMove, {16, 16}, "+a", a},
      {"drag away again", aMove, {45, 15}, "-a", nullptr},
      {"release over the neighbour", aUp, {45, 15}, "+b", b},
      {"onto another window", aMoveOther, {50, 50}, "-b+g", other},
      {"back onto the form", aMove, {15, 15}, "-g+a", a},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.name);
    log.clear();
    switch (s.act) {
      case aMove: InputMouseMove(f->Handle(), s.pt); break;
      case aDown: InputMouseButton(f->Handle(), s.pt, 0, true); break;
      case aUp: InputMouseButton(f->Handle(), s.pt, 0, false); break;
      case aMoveOther: InputMouseMove(other->Handle(), s.pt); break;
    }
    Pump();
    EXPECT_EQ(log, s.told);
    EXPECT_EQ(MouseControl(), s.under);
  }

  // A hidden control is left; a shown one is entered only by the next move.
  log.clear();
  a->Hide();
  EXPECT_EQ(log, "-a");
  EXPECT_EQ(MouseControl(), nullptr);
  a->Show();
  InputMouseMove(f->Handle(), POINT{16, 16});
  Pump();
  EXPECT_EQ(log, "-a+a");
  // Hiding the windowed parent leaves the control inside it.
  InputMouseMove(f->Handle(), POINT{115, 65});
  Pump();
  EXPECT_EQ(MouseControl(), c);
  log.clear();
  p->Hide();
  EXPECT_EQ(log, "-c");
  // A control taken off its parent alive is told; a destroyed one is not, and
  // is forgotten.
  p->Show();
  InputMouseMove(f->Handle(), POINT{45, 15});
  Pump();
  log.clear();
  b->SetParent(nullptr);
  EXPECT_EQ(log, "-b");
  b->SetParent(f);
  InputMouseMove(f->Handle(), POINT{46, 15});
  Pump();
  EXPECT_EQ(MouseControl(), b);
  log.clear();
  delete b;
  EXPECT_EQ(log, "");
  EXPECT_EQ(MouseControl(), nullptr);
  InputMouseMove(f->Handle(), POINT{115, 65});
  Pump();
  EXPECT_EQ(MouseControl(), c);
  delete p;  // with the control under the mouse inside it
  EXPECT_EQ(MouseControl(), nullptr);
  InputMouseMove(f->Handle(), POINT{15, 15});
  Pump();
  EXPECT_EQ(MouseControl(), a);
  for (auto* r : std::initializer_list<std::string**>{&f->log, &other->log, &a->log})
    *r = nullptr;
  delete f;
  Pump();
  EXPECT_EQ(MouseControl(), nullptr);
}


// A shown form is resized the way a user does it (through its window) and
// without a window; anchored controls of both kinds follow.
struct TAnchorCase {
  const char* name;
  TAnchors anchors;
  RECT expected;  // after the form went from 400x300 to 500x360
};

TEST_F(ControlsTest, AnchoredControlsFollowAResizedForm) {
  const TAnchorCase cases[] = {
      {"left top stays", akLeft | akTop, RECT{100, 100, 200, 150}},
      {"right keeps its distance", akRight | akTop, RECT{200, 100, 300, 150}},
      {"bottom keeps its distance", akLeft | akBottom, RECT{100, 160, 200, 210}},
      {"right and bottom", akRight | akBottom, RECT{200, 160, 300, 210}},
      {"left and right stretch", akLeft | akRight | akTop, RECT{100, 100, 300, 150}},
      {"all four stretch", akLeft | akTop | akRight | akBottom, RECT{100, 100, 300, 210}},
      // Centre (150, 125) of 400x300 goes to (187, 150) of 500x360.
      {"none keeps the centre", 0, RECT{137, 125, 237, 175}},
  };
  for (bool windowed : {false, true}) {
    auto* f = new TForm(Application);
    f->SetBorderStyle(bsNone);
    f->SetBounds(10, 10, 400, 300);
    std::vector<TControl*> made;
    for (const TAnchorCase& c : cases) {
      TControl* ctl = windowed ? static_cast<TControl*>(new TTestEdit(f))
                               : static_cast<TControl*>(new TTestBox(f));
      ctl->SetParent(f);
      ctl->SetBounds(100, 100, 100, 50);
      ctl->SetAnchors(c.anchors);
      made.push_back(ctl);
    }
    if (windowed) {
      f->Show();
      Pump();
      SetWindowPos(f->Handle(), 0, 0, 0, 500, 360, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
      Pump();
    } else {
      f->SetBounds(10, 10, 500, 360);
    }
    ASSERT_EQ(f->ClientWidth(), 500);
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(made[i]->BoundsRect(), cases[i].expected)
          << cases[i].name << (windowed ? " (windowed)" : "");
    // Shrinking below the first size and growing back ends where it began.
    f->SetBounds(10, 10, 150, 120);
    f->SetBounds(10, 10, 400, 300);
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(made[i]->BoundsRect(), (RECT{100, 100, 200, 150})) << cases[i].name << " back";
    delete f;
  }
}

TEST_F(ControlsTest, ConstraintsHoldSizesOnSetBoundsAndOnParentResize) {
  auto* f = new TForm(Application);
  f->SetBorderStyle(bsNone);
  f->SetBounds(0, 0, 400, 300);
  auto* box = new TTestBox(f);
  box->SetParent(f);
  box->Constraints()->SetMinWidth(30);
  box->Constraints()->SetMinHeight(20);
  box->Constraints()->SetMaxWidth(250);
  box->Constraints()->SetMaxHeight(80);
  EXPECT_EQ(box->Width(), 30) << "a new limit applies to the current size";
  box->SetBounds(5, 5, 10, 500);
  EXPECT_EQ(box->BoundsRect(), (RECT{5, 5, 35, 85}));
  box->SetBounds(5, 5, 400, 1);
  EXPECT_EQ(box->BoundsRect(), (RECT{5, 5, 255, 25}));

  // Stretched by its anchors, the control stops at its largest and smallest
  // width, and comes back to its own width with the form.
  box->SetBounds(100, 10, 200, 40);
  box->SetAnchors(akLeft | akRight | akTop);
  f->SetWidth(600);
  EXPECT_EQ(box->Width(), 250);
  f->SetWidth(150);
  EXPECT_EQ(box->Width(), 30);
  f->SetWidth(400);
  EXPECT_EQ(box->BoundsRect(), (RECT{100, 10, 300, 50}));

  // A maximum below the minimum brings the minimum down with it, so every
  // size can be met.
  box->Constraints()->SetMaxWidth(20);
  EXPECT_EQ(box->Constraints()->MinWidth(), 20);
  EXPECT_EQ(box->Width(), 20);

  // The form's own limits hold the window too, also when it is resized from
  // outside.
  f->Constraints()->SetMaxWidth(450);
  f->Constraints()->SetMinHeight(200);
  f->Show();
  Pump();
  SetWindowPos(f->Handle(), 0, 0, 0, 700, 100, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  Pump();
  EXPECT_EQ(f->Width(), 450);
  EXPECT_EQ(f->Height(), 200);
  RECT wr;
  GetWindowRect(f->Handle(), &wr);
  EXPECT_EQ(wr.Width(), 450);
  EXPECT_EQ(wr.Height(), 200);
  delete f;
}

TEST_F(ControlsTest, BiDiModeIsStoredAndInheritedWhileParentBiDiMode) {
  auto* f = new TForm(Application);
  auto* panel = new TCustomControl(f);
  panel->SetParent(f);
  auto* box = new TTestBox(f);
  box->SetParent(panel);
  EXPECT_EQ(box->BiDiMode(), bdLeftToRight);
  f->SetBiDiMode(bdRightToLeft);
  EXPECT_FALSE(f->ParentBiDiMode());
  EXPECT_EQ(box->BiDiMode(), bdRightToLeft) << "inherited through the panel";
  box->SetParentBiDiMode(false);
  f->SetBiDiMode(bdLeftToRight);
  EXPECT_EQ(box->BiDiMode(), bdRightToLeft) << "kept once it no longer follows";
  box->SetBiDiMode(bdRightToLeftReadingOnly);
  EXPECT_EQ(box->BiDiMode(), bdRightToLeftReadingOnly);
  box->SetParentBiDiMode(true);
  EXPECT_EQ(box->BiDiMode(), bdLeftToRight);
  // The drag settings every control carries.
  EXPECT_EQ(box->DragMode(), dmManual);
  EXPECT_EQ(box->DragKind(), dkDrag);
  EXPECT_EQ(box->DragCursor(), crDrag);
  box->SetDragMode(dmAutomatic);
  box->SetDragKind(dkDock);
  box->SetDragCursor(crHandPoint);
  EXPECT_EQ(box->DragMode(), dmAutomatic);
  EXPECT_EQ(box->DragKind(), dkDock);
  EXPECT_EQ(box->DragCursor(), crHandPoint);
  delete f;
}

TEST_F(ControlsTest, AControlFollowsItsActionAndAClickRunsIt) {
  TForm* f = ShownForm();
  auto* action = new TCustomAction(f);
  action->SetCaption("&Save");
  action->SetHint("Save|Writes the page");
  action->SetEnabled(false);
  int runs = 0;
  action->OnExecute = [&](TObject* sender) {
    EXPECT_EQ(sender, action);
    ++runs;
  };
  auto* box = Make<TTestBox>(f, RECT{10, 10, 50, 50});
  int ownClicks = 0;
  box->OnClick = [&](TObject*) { ++ownClicks; };
  box->SetAction(action);
  EXPECT_EQ(box->Action(), action);
  EXPECT_EQ(box->Caption(), "&Save");
  EXPECT_EQ(box->Hint(), "Save|Writes the page");
  EXPECT_FALSE(box->Enabled());
  // Each change of the action reaches the control.
  action->SetEnabled(true);
  action->SetCaption("Save &as");
  action->SetHint("Save as");
  action->SetVisible(false);
  EXPECT_TRUE(box->Enabled());
  EXPECT_EQ(box->Caption(), "Save &as");
  EXPECT_EQ(box->Hint(), "Save as");
  EXPECT_FALSE(box->Visible());
  action->SetVisible(true);
  EXPECT_TRUE(box->Visible());
  // A click runs the action in place of the handler the control had.
  ClickAt(box, POINT{5, 5});
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ownClicks, 0);
  // A disabled action does not run; the control is disabled with it.
  action->SetEnabled(false);
  box->Click();
  EXPECT_EQ(runs, 1);
  // A handler set after tying takes the click.
  action->SetEnabled(true);
  box->OnClick = [&](TObject*) { ++ownClicks; };
  box->Click();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ownClicks, 1);
  // Untied, the control keeps what it shows and no longer follows.
  box->OnClick = nullptr;
  box->SetAction(nullptr);
  action->SetCaption("Other");
  EXPECT_EQ(box->Caption(), "Save &as");
  EXPECT_EQ(box->Action(), nullptr);
  box->Click();
  EXPECT_EQ(runs, 1);
  delete f;
}

// A box that unties another control when it is disabled.
class TUntyingBox : public TTestBox {
 public:
  using TTestBox::TTestBox;
  TControl* other = nullptr;
  void SetEnabled(bool enabled) override {
    TTestBox::SetEnabled(enabled);
    if (other && !enabled) other->SetAction(nullptr);
  }
};

TEST_F(ControlsTest, ActionAndControlMayGoInEitherOrder) {
  TForm* f = ShownForm();
  auto* first = Make<TTestBox>(f, RECT{10, 10, 50, 50});
  auto* second = Make<TTestBox>(f, RECT{60, 10, 100, 50});
  auto* action = new TCustomAction(f);
  int runs = 0;
  action->OnExecute = [&](TObject*) { ++runs; };
  first->SetAction(action);
  second->SetAction(action);
  // A control that goes first unties itself; the other still follows.
  delete first;
  action->SetCaption("Print");
  EXPECT_EQ(second->Caption(), "Print");
  // An action that goes first leaves the control untied and working.
  delete action;
  EXPECT_EQ(second->Action(), nullptr);
  EXPECT_EQ(second->Caption(), "Print");
  ClickAt(second, POINT{5, 5});
  EXPECT_EQ(runs, 0);
  // A client told of a change may untie another client, which is then not
  // told.
  auto* again = new TCustomAction(f);
  auto* untying = Make<TUntyingBox>(f, RECT{110, 10, 150, 50});
  auto* third = Make<TTestBox>(f, RECT{160, 10, 200, 50});
  untying->other = third;
  untying->SetAction(again);
  third->SetAction(again);
  again->SetEnabled(false);
  EXPECT_FALSE(untying->Enabled());
  EXPECT_TRUE(third->Enabled());
  EXPECT_EQ(third->Action(), nullptr);
  delete f;
}

// A form with a box that drags itself, a box that takes drops and one that
// does not; each tells `log` what it hears.
class DragTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    form = ShownForm();
    source = Make<TTestBox>(form, RECT{10, 10, 50, 50});
    source->SetDragMode(dmAutomatic);
    taker = Make<TTestBox>(form, RECT{150, 10, 200, 60});
    other = Make<TTestBox>(form, RECT{150, 100, 200, 150});
    source->OnClick = [this](TObject*) { log.push_back("click"); };
    source->OnStartDrag = [this](TObject* s) {
      EXPECT_EQ(s, source);
      log.push_back("start");
    };
    source->OnEndDrag = [this](TObject*, TObject* target, Integer x, Integer y) {
      log.push_back(std::string("end ") + (!target ? "none " : target == taker ? "taker " : "? ") +
                    std::to_string(x) + "," + std::to_string(y));
    };
    taker->OnDragOver = [this](TObject*, TObject* src, Integer x, Integer y, TDragState state,
                               bool& accept) {
      EXPECT_EQ(src, source);
      EXPECT_TRUE(accept);
      const char* names[] = {"enter", "leave", "move"};
      log.push_back(std::string(names[state]) + " " + std::to_string(x) + "," + std::to_string(y));
    };
    taker->OnDragDrop = [this](TObject*, TObject* src, Integer x, Integer y) {
      EXPECT_EQ(src, source);
      log.push_back("drop " + std::to_string(x) + "," + std::to_string(y));
    };
  }
  // Mouse input at a point of the form's client area.
  void Press(POINT p) {
    InputMouseButton(form->Handle(), p, 0, true);
    Pump();
  }
  void Release(POINT p) {
    InputMouseButton(form->Handle(), p, 0, false);
    Pump();
  }
  void MoveTo(POINT p) {
    InputMouseMove(form->Handle(), p);
    Pump();
  }
  // The cursor is the one of this cursor number.
  static bool CursorIs(TCursor c) { return GetCursor() == CursorHandle(c); }
  // "x,y" of a client point of the form on the screen.
  std::string OnScreen(POINT p) {
    POINT s = form->ClientToScreen(p);
    return std::to_string(s.x) + "," + std::to_string(s.y);
  }
  // The log so far, emptied.
  std::vector<std::string> Take() { return std::exchange(log, {}); }

  TForm* form = nullptr;
  TTestBox* source = nullptr;
  TTestBox* taker = nullptr;
  TTestBox* other = nullptr;
  std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST_F(DragTest, APressAndReleaseWithinTheThresholdIsAClick) {
  const Integer threshold = GetSystemMetrics(SM_CXDRAG);
  ASSERT_GT(threshold, 1);
  for (Integer moved : {0, threshold - 1}) {
    clock_.Advance(1000);  // no double click
    Press(POINT{20, 20});
    EXPECT_TRUE(source->Dragging()) << "ready to drag";
    MoveTo(POINT{20 + moved, 20});
    EXPECT_FALSE(CursorIs(crNoDrop)) << moved;
    Release(POINT{20 + moved, 20});
    EXPECT_EQ(Take(), Log{"click"}) << moved;
    EXPECT_FALSE(source->Dragging());
    EXPECT_EQ(GetCapture(), HWND(0));
  }
  // A control left on manual starts no drag.
  source->SetDragMode(dmManual);
  clock_.Advance(1000);
  Press(POINT{20, 20});
  EXPECT_FALSE(source->Dragging());
  MoveTo(POINT{60, 20});
  Release(POINT{60, 20});
  EXPECT_EQ(Take(), Log{});
}

TEST_F(DragTest, ADragPastTheThresholdDropsOnAnAcceptingControl) {
  Press(POINT{20, 20});
  MoveTo(POINT{20 + GetSystemMetrics(SM_CXDRAG), 20});
  EXPECT_EQ(Take(), Log{"start"});
  EXPECT_TRUE(source->Dragging());
  EXPECT_EQ(DragControl(), source);
  EXPECT_TRUE(CursorIs(crNoDrop)) << "over itself, which takes no drop";
  MoveTo(POINT{160, 20});
  EXPECT_TRUE(CursorIs(crDrag));
  MoveTo(POINT{165, 25});
  EXPECT_EQ(Take(), (Log{"enter 10,10", "move 15,15"}));
  MoveTo(POINT{160, 110});  // over a control without OnDragOver
  EXPECT_EQ(Take(), Log{"leave 10,100"});
  EXPECT_TRUE(CursorIs(crNoDrop));
  source->SetDragCursor(crHandPoint);
  MoveTo(POINT{170, 30});
  EXPECT_TRUE(CursorIs(crHandPoint));
  Release(POINT{170, 30});
  EXPECT_EQ(Take(), (Log{"enter 20,20", "leave 20,20", "drop 20,20", "end taker 20,20"}))
      << "no click after a drag";
  EXPECT_FALSE(source->Dragging());
  EXPECT_EQ(DragControl(), nullptr);
  EXPECT_EQ(GetCapture(), HWND(0));
  EXPECT_EQ(source->BoundsRect(), (RECT{10, 10, 50, 50}));
  // The next press and release is a click again.
  clock_.Advance(1000);
  Press(POINT{20, 20});
  Release(POINT{20, 20});
  EXPECT_EQ(Take(), Log{"click"});
}

TEST_F(DragTest, EscapeOrAReleaseOverNoTakerEndsWithoutADrop) {
  // Escape over the taker: it is left, nothing drops, the release is idle.
  Press(POINT{20, 20});
  MoveTo(POINT{160, 20});
  Key(VK_ESCAPE);
  EXPECT_EQ(Take(), (Log{"start", "enter 10,10", "leave 10,10", "end none " + OnScreen(POINT{160, 20})}));
  EXPECT_FALSE(source->Dragging());
  EXPECT_EQ(GetCapture(), HWND(0));
  MoveTo(POINT{165, 25});
  Release(POINT{165, 25});
  EXPECT_EQ(Take(), Log{});
  // A release over a control that takes no drop.
  clock_.Advance(1000);
  Press(POINT{20, 20});
  MoveTo(POINT{160, 110});
  Release(POINT{160, 110});
  EXPECT_EQ(Take(), (Log{"start", "end none " + OnScreen(POINT{160, 110})}));
  // EndDrag from code, dropping where the pointer is.
  clock_.Advance(1000);
  Press(POINT{20, 20});
  MoveTo(POINT{160, 20});
  source->EndDrag(true);
  EXPECT_EQ(Take(), (Log{"start", "enter 10,10", "leave 10,10", "drop 10,10", "end taker 10,10"}));
  Release(POINT{160, 20});
  EXPECT_EQ(Take(), Log{});
}

TEST_F(DragTest, ADockDragFindsNoSiteAndLeavesTheControlWhereItWas) {
  source->SetDragKind(dkDock);
  Press(POINT{20, 20});
  MoveTo(POINT{160, 20});
  EXPECT_TRUE(source->Dragging());
  EXPECT_TRUE(CursorIs(crNoDrop));
  Release(POINT{160, 20});
  EXPECT_EQ(Take(), Log{}) << "no drag events, no click";
  EXPECT_FALSE(source->Dragging());
  EXPECT_EQ(source->BoundsRect(), (RECT{10, 10, 50, 50}));
  EXPECT_EQ(source->Parent(), form);
}

TEST_F(DragTest, AControlThatGoesDuringADragLeavesItSound) {
  // The taker goes while the pointer is over it; the drop finds no taker.
  Press(POINT{20, 20});
  MoveTo(POINT{160, 20});
  delete taker;
  taker = nullptr;
  Release(POINT{160, 20});
  EXPECT_EQ(Take(), (Log{"start", "enter 10,10", "end none " + OnScreen(POINT{160, 20})}));
  // The source goes mid-drag: the drag is over and the mouse free.
  clock_.Advance(1000);
  Press(POINT{20, 20});
  MoveTo(POINT{60, 20});
  delete source;
  source = nullptr;
  EXPECT_EQ(DragControl(), nullptr);
  MoveTo(POINT{70, 20});
  Release(POINT{70, 20});
  EXPECT_EQ(GetCapture(), HWND(0));
}

}  // namespace
