/*
 * Builds menus that the toolkit draws itself. It provides short-cut and hotkey text helpers, the
 * TMenuItem tree, a bar control placed on a form, and a modal menu loop that shows drop-downs in
 * popup windows. Items form a tree whose root belongs to a TMenu, and every property change goes
 * through Changed, which repaints the owning bar and any open drop-down. A main menu or popup menu
 * creates a TMenuLoop on the stack, which registers itself in the thread-local g_loop and pumps
 * messages itself until an item is chosen or the menu is dismissed. The caller clicks the chosen
 * item only after the loop object is destroyed, and items, bars and menus tell g_loop when they go
 * so it drops its pointers and ends.
 */
#include "platform/gui/menus.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <functional>
#include <set>

#include "platform/gui/forms.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"

// ---- short-cuts ------------------------------------------------------------------

namespace {

struct TKeyName {
  Word vk;
  const char* name;
};

// Names used for keys that are neither digits, letters nor F keys, both when printing a short-cut
// and when parsing one back; a key missing here has no text form and cannot be parsed.
constexpr TKeyName kKeyNames[] = {
    {VK_BACK, "BkSp"},  {VK_TAB, "Tab"},     {VK_RETURN, "Enter"}, {VK_ESCAPE, "Esc"},
    {VK_SPACE, "Space"}, {VK_PRIOR, "PgUp"}, {VK_NEXT, "PgDn"},    {VK_END, "End"},
    {VK_HOME, "Home"},  {VK_LEFT, "Left"},   {VK_UP, "Up"},        {VK_RIGHT, "Right"},
    {VK_DOWN, "Down"},  {VK_INSERT, "Ins"},  {VK_DELETE, "Del"},
};

// Digits and capital letters are their own name, so 'Q' gives "Q"; F keys are numbered from VK_F1,
// so VK_F1 + 4 gives "F5". Any other key is looked up in kKeyNames, and an unknown key gives the
// empty string, which callers treat as "no text".
std::string KeyName(Word vk) {
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return std::string(1, static_cast<char>(vk));
  if (vk >= VK_F1 && vk <= VK_F24) return "F" + std::to_string(vk - VK_F1 + 1);
  for (const TKeyName& k : kKeyNames)
    if (k.vk == vk) return k.name;
  return "";
}

// Case-insensitive test of whether `s` has `prefix` at offset `at`, with both sides upper-cased
// through AnsiUpperCase; a tail shorter than the prefix never matches.
bool StartsWithText(const std::string& s, size_t at, const char* prefix) {
  std::string p = prefix;
  if (s.size() - at < p.size()) return false;
  return AnsiUpperCase(s.substr(at, p.size())) == AnsiUpperCase(p);
}

}  // namespace

// The key is kept in the low byte and the modifier flags sit above it, as ShortCutToKey's 0xFF
// mask shows; a key code using the high byte cannot be encoded and gives 0, which FindShortCut
// treats as "no short-cut".
TShortCut ShortCut(Word key, TShiftState shift) {
  if (key & 0xFF00) return 0;
  TShortCut sc = key;
  if (shift & ssShift) sc |= scShift;
  if (shift & ssCtrl) sc |= scCtrl;
  if (shift & ssAlt) sc |= scAlt;
  return sc;
}

// Inverse of ShortCut: the low byte becomes the key and each sc flag maps back to its ss flag;
// other shift-state bits always come back cleared.
void ShortCutToKey(TShortCut shortCut, Word& key, TShiftState& shift) {
  key = shortCut & 0xFF;
  shift = 0;
  if (shortCut & scShift) shift |= ssShift;
  if (shortCut & scCtrl) shift |= ssCtrl;
  if (shortCut & scAlt) shift |= ssAlt;
}

// Modifiers are always written in the order Shift, Ctrl, Alt, so Ctrl plus Shift on F5 prints
// "Shift+Ctrl+F5". A key without a name gives "" even when modifiers are set.
std::string ShortCutToText(TShortCut shortCut) {
  std::string name = KeyName(shortCut & 0xFF);
  if (name.empty()) return "";
  std::string text;
  if (shortCut & scShift) text += "Shift+";
  if (shortCut & scCtrl) text += "Ctrl+";
  if (shortCut & scAlt) text += "Alt+";
  return text + name;
}

// Modifier prefixes may come in any order and case and may repeat. For example, "ctrl+shift+f5"
// takes "Ctrl+" (at 5), then "Shift+" (at 11), leaving "F5", which matches KeyName(VK_F5). Text
// with no key after the prefixes, or an unknown key name, gives 0.
TShortCut TextToShortCut(const std::string& text) {
  TShortCut shift = 0;
  size_t at = 0;
  for (;;) {
    if (StartsWithText(text, at, "Shift+")) {
      shift |= scShift;
      at += 6;
    } else if (StartsWithText(text, at, "Ctrl+")) {
      shift |= scCtrl;
      at += 5;
    } else if (StartsWithText(text, at, "Alt+")) {
      shift |= scAlt;
      at += 4;
    } else {
      break;
    }
  }
  std::string rest = AnsiUpperCase(text.substr(at));
  if (rest.empty()) return 0;
  // Every key code 1..255 is tried through KeyName, so parsing accepts exactly the names
  // ShortCutToText can print.
  for (Word vk = 1; vk < 0x100; ++vk) {
    std::string name = KeyName(vk);
    if (!name.empty() && AnsiUpperCase(name) == rest) return static_cast<TShortCut>(vk | shift);
  }
  return 0;
}

// The letter after the first single "&" is the hotkey, upper-cased; "&&" is a literal ampersand
// and is skipped as a pair. For example, "&&F&ile" skips the pair at 0..1 and returns 'I'. A
// trailing "&" or no marker gives 0.
char GetHotkey(const std::string& caption) {
  for (size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    return AnsiUpperCase(std::string(1, caption[i + 1]))[0];
  }
  return 0;
}

// Characters outside one byte or a caption without a hotkey never match; otherwise the comparison
// ignores case, so 'f' matches "&File".
bool IsAccel(Word ch, const std::string& caption) {
  char hot = GetHotkey(caption);
  if (!hot || ch == 0 || ch > 0xFF) return false;
  return AnsiUpperCase(std::string(1, static_cast<char>(ch)))[0] == hot;
}

// Removes hotkey markers for display: "&&" becomes "&", "&x" becomes "x", and a lone "&" at the
// very end is dropped.
std::string StripHotkey(const std::string& caption) {
  std::string out;
  // When a "&" is seen, i steps over the following character and that character is added unless it
  // is itself "&", which the line before already wrote once.
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') out += '&';
      if (i + 1 < caption.size()) ++i;
      if (caption[i] != '&') out += caption[i];
      continue;
    }
    out += caption[i];
  }
  return out;
}

// ---- drawing ---------------------------------------------------------------------

namespace {

constexpr Integer kGutter = 18;       // check mark column and sub-menu arrow column
constexpr Integer kShortCutGap = 20;  // between the caption and the short-cut text
constexpr Integer kBarPadding = 7;    // either side of a bar item's caption

// Every measurement and every paint selects this same stock font, so the widths computed for
// layout match what is drawn.
HFONT MenuFont() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// Measures text in the menu font on a scratch context.
class TMeasure {
 public:
  // A memory context compatible with the screen; if it cannot be made, Width returns 0 and
  // TextHeight returns the fallback below.
  TMeasure() : dc_(CreateCompatibleDC(0)) {
    if (dc_) old_ = SelectObject(dc_, MenuFont());
  }
  // The original object is selected back before the context is deleted, so the stock font is never
  // left selected in a context being freed.
  ~TMeasure() {
    if (!dc_) return;
    SelectObject(dc_, old_);
    DeleteDC(dc_);
  }
  TMeasure(const TMeasure&) = delete;
  TMeasure& operator=(const TMeasure&) = delete;
  // Width of a caption as drawn ("&" markers take no room).
  Integer Width(const std::string& text, bool prefix) {
    // With `prefix` set, DrawText handles "&" itself, so "&File" measures as "File"; short-cut
    // text passes false so a literal "&" keeps its width.
    if (!dc_ || text.empty()) return 0;
    RECT r{0, 0, 0, 0};
    DrawText(dc_, text.c_str(), static_cast<int>(text.size()), &r,
             DT_CALCRECT | DT_SINGLELINE | (prefix ? 0u : DT_NOPREFIX));
    return r.Width();
  }
  Integer TextHeight() {
    TEXTMETRICA tm;
    // 13 is used as the text height when no context or metrics are available, which keeps rows and
    // the bar a usable size.
    if (!dc_ || !GetTextMetrics(dc_, &tm)) return 13;
    return tm.tmHeight;
  }

 private:
  HDC dc_;
  HGDIOBJ old_ = 0;
};

// Builds a brush for each call and frees it at once, so no GDI object outlives the fill.
void FillColor(HDC dc, const RECT& r, TColor color) {
  HBRUSH b = CreateSolidBrush(ColorToRGB(color));
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// Draws a one-pixel line; the previous pen is selected back before the new one is deleted.
void Line(HDC dc, Integer x1, Integer y1, Integer x2, Integer y2, TColor color) {
  HPEN pen = CreatePen(0, 1, ColorToRGB(color));
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, x1, y1, nullptr);
  LineTo(dc, x2, y2);
  SelectObject(dc, old);
  DeleteObject(pen);
}

// DT_VCENTER with DT_SINGLELINE centres the text vertically in `r`; callers pass DT_LEFT, DT_RIGHT
// or DT_CENTER as `align`.
void DrawCaption(HDC dc, const std::string& text, RECT r, UINT align, TColor color, bool prefix) {
  SetTextColor(dc, ColorToRGB(color));
  DrawText(dc, text.c_str(), static_cast<int>(text.size()), &r,
           align | DT_SINGLELINE | DT_VCENTER | (prefix ? 0u : DT_NOPREFIX));
}

// The tick is centred in the left gutter column: cx is half of kGutter from the row's left edge.
void DrawCheck(HDC dc, const RECT& row, TColor color) {
  Integer cx = row.left + kGutter / 2, cy = (row.top + row.bottom) / 2;
  HPEN pen = CreatePen(0, 2, ColorToRGB(color));
  HGDIOBJ old = SelectObject(dc, pen);
  POINT pts[3] = {{cx - 4, cy}, {cx - 1, cy + 3}, {cx + 4, cy - 3}};
  Polyline(dc, pts, 3);
  SelectObject(dc, old);
  DeleteObject(pen);
}

void DrawArrow(HDC dc, const RECT& row, TColor color) {
  // The arrow's tip sits 2 pixels inside the right gutter column, pointing right toward where the
  // sub-menu opens.
  Integer x = row.right - kGutter / 2 - 2, cy = (row.top + row.bottom) / 2;
  HBRUSH b = CreateSolidBrush(ColorToRGB(color));
  HPEN pen = CreatePen(0, 1, ColorToRGB(color));
  HGDIOBJ ob = SelectObject(dc, b);
  HGDIOBJ op = SelectObject(dc, pen);
  POINT pts[3] = {{x, cy - 4}, {x + 4, cy}, {x, cy + 4}};
  Polygon(dc, pts, 3);
  SelectObject(dc, ob);
  SelectObject(dc, op);
  DeleteObject(b);
  DeleteObject(pen);
}

// A visible child is what makes an item a parent in the loop: items whose children are all hidden
// behave as plain commands.
bool HasVisibleChildren(const TMenuItem* item) {
  for (Integer i = 0; i < item->Count(); ++i)
    if (item->Items(i)->Visible()) return true;
  return false;
}

// Returns children in tree order, skipping hidden ones; drop-down rows are built from this list,
// so hidden items take no row.
std::vector<TMenuItem*> VisibleChildren(const TMenuItem* item) {
  std::vector<TMenuItem*> out;
  for (Integer i = 0; i < item->Count(); ++i)
    if (item->Items(i)->Visible()) out.push_back(item->Items(i));
  return out;
}

// Half-open test: right and bottom edges are outside, matching the way adjacent row and title
// rects share borders.
bool PtIn(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace

// Same row height that OpenLevel uses for non-separator rows.
Integer MenuItemHeight() {
  TMeasure m;
  return m.TextHeight() + 6;
}

// ---- TMenuItem -------------------------------------------------------------------

namespace {
class TMenuLoop;
// The one open menu loop on this thread, or null; it also blocks a second loop from starting while
// one runs.
thread_local TMenuLoop* g_loop = nullptr;
// Free functions because TMenuItem code below must reach the loop before TMenuLoop is defined.
void LoopItemGoing(TMenuItem* item);
void LoopMenuChanged();
}  // namespace

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {}

// Order matters: the action link goes first, then the loop is told while parent_ still leads to
// the owning menu, then children are deleted, then this item leaves its own parent.
TMenuItem::~TMenuItem() {
  actionLink_.reset();
  LoopItemGoing(this);
  Clear();
  if (parent_) parent_->Remove(this);
}

// Every setter returns early when the value is unchanged, so repeated assignments cause no
// repaint.
void TMenuItem::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  Changed();
}

void TMenuItem::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Changed();
}

void TMenuItem::SetChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  Changed();
}

void TMenuItem::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  Changed();
}

void TMenuItem::SetShortCut(TShortCut shortCut) {
  if (shortCut == shortCut_) return;
  shortCut_ = shortCut;
  Changed();
}

void TMenuItem::SetGroupIndex(Byte index) {
  if (index == groupIndex_) return;
  groupIndex_ = index;
  Changed();
}

TMenuItem* TMenuItem::Items(Integer index) const {
  // Out-of-range indexes throw rather than return null; callers loop over 0..Count()-1.
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)];
}

Integer TMenuItem::IndexOf(const TMenuItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<Integer>(it - items_.begin());
}

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

// A null item is ignored. Walking up from this item through parents refuses to insert this item or
// any of its ancestors, which would make a cycle. An item with another parent is taken from it
// first, and the index is then clamped, so Insert(99, x) on a three-item list appends at 3.
void TMenuItem::Insert(Integer index, TMenuItem* item) {
  if (!item) return;
  for (const TMenuItem* p = this; p; p = p->parent_)
    if (p == item) throw EInvalidOperation("Menu inserted twice");
  if (item->parent_) item->parent_->Remove(item);
  index = std::clamp(index, 0, Count());
  items_.insert(items_.begin() + index, item);
  item->parent_ = this;
  Changed();
}

// Only unlinks the child; the item is not freed, and the caller owns it afterwards.
void TMenuItem::Delete(Integer index) {
  TMenuItem* item = Items(index);
  items_.erase(items_.begin() + index);
  item->parent_ = nullptr;
  Changed();
}

void TMenuItem::Remove(TMenuItem* item) {
  Integer i = IndexOf(item);
  if (i >= 0) Delete(i);
}

// Each child's destructor removes itself from this list through parent_->Remove, which is what
// lets this loop reach an empty list.
void TMenuItem::Clear() {
  while (!items_.empty()) delete items_.back();
}

Integer TMenuItem::MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }

// Only the root item's menu_ is set, by TMenu's constructor, so the answer comes from the top of
// the tree.
TMenu* TMenuItem::GetParentMenu() const {
  const TMenuItem* p = this;
  while (p->parent_) p = p->parent_;
  return p->menu_;
}

// Disabled items ignore clicks. An OnClick handler takes precedence over an action link, and
// SetAction clears OnClick so a linked item runs its action.
void TMenuItem::Click() {
  if (!enabled_) return;
  if (OnClick)
    OnClick(this);
  else if (actionLink_)
    actionLink_->Execute();
}

namespace {

// A menu item's tie: the item shows what the action says.
class TMenuActionLink : public TClientActionLink<TMenuItem> {
 public:
  using TClientActionLink::TClientActionLink;

 protected:
  void SetShortCut(TShortCut value) override { client_->SetShortCut(value); }
};

}  // namespace

// A null action drops the link. Setting the action already linked returns before copying, so
// properties changed on the item by hand since then are kept.
void TMenuItem::SetAction(TCustomAction* action) {
  if (!action) {
    actionLink_.reset();
    return;
  }
  if (!actionLink_) actionLink_ = std::make_unique<TMenuActionLink>(this);
  if (actionLink_->Action() == action) return;
  actionLink_->SetAction(action);
  // The action's properties are copied into the item once here; later changes reach the item
  // through the link's overrides, such as SetShortCut above.
  SetCaption(action->Caption());
  SetHint(action->Hint());
  SetEnabled(action->Enabled());
  SetVisible(action->Visible());
  SetShortCut(action->ShortCut());
  OnClick = nullptr;
}

// Repaints the owning menu's bar (through MenuChanged) and any open drop-downs, so property
// changes show while a menu is open.
void TMenuItem::Changed() {
  if (TMenu* m = GetParentMenu()) m->MenuChanged();
  LoopMenuChanged();
}

// ---- TMenu -----------------------------------------------------------------------

TMenu::TMenu(TComponent* owner) : TComponent(owner), items_(std::make_unique<TMenuItem>(nullptr)) {
  items_->menu_ = this;
  // The global short-cut hook is installed by the first menu created and left as is afterwards; it
  // works for every TMenu, since it casts the component it is given.
  if (!MenuShortCutHook()) {
    MenuShortCutHook() = [](TComponent* menu, Word key, TShiftState shift) {
      auto* m = dynamic_cast<TMenu*>(menu);
      return m && m->IsShortCut(key, shift);
    };
  }
}

TMenu::~TMenu() {
  // The items still find this menu while they go (an open menu loop asks).
  items_.reset();
}

namespace {
// Depth-first search in tree order returning the first item with short-cut `sc`; hidden and
// disabled items are included, and IsShortCut checks enabled state afterwards.
TMenuItem* FindShortCutIn(const TMenuItem* item, TShortCut sc) {
  for (Integer i = 0; i < item->Count(); ++i) {
    TMenuItem* c = item->Items(i);
    if (c->ShortCut() == sc) return c;
    if (TMenuItem* found = FindShortCutIn(c, sc)) return found;
  }
  return nullptr;
}
}  // namespace

TMenuItem* TMenu::FindShortCut(TShortCut shortCut) const {
  // Zero means "no short-cut", so it never matches the many items that have none.
  if (!shortCut) return nullptr;
  return FindShortCutIn(items_.get(), shortCut);
}

bool TMenu::IsShortCut(Word key, TShiftState shift) {
  // Only Shift, Ctrl and Alt count, so other bits in the shift state do not stop a match.
  TShortCut sc = ShortCut(key, shift & (ssShift | ssCtrl | ssAlt));
  TMenuItem* item = FindShortCut(sc);
  if (!item) return false;
  // Every ancestor up to but not including the root must be enabled; for example, Ctrl+S under a
  // disabled "File" title reports false, and the key goes on to other handlers.
  for (const TMenuItem* p = item; p && p->Parent(); p = p->Parent())
    if (!p->Enabled()) return false;
  item->Click();
  return true;
}

// ---- the menu bar ----------------------------------------------------------------

class TMenuBar : public TCustomControl {
 public:
  explicit TMenuBar(TMainMenu* menu) : TCustomControl(nullptr), menu_(menu) {
    // The bar handles the mouse through its own menu loop, so it takes no capture or click events
    // from the base control.
    SetControlStyle(ControlStyle() & ~(csCaptureMouse | csClickEvents | csDoubleClicks));
    SetColor(clMenu);
    SetHeight(BarHeightFor());
  }
  ~TMenuBar() override;

  // Bar height is the menu font's height plus 7, and it is fixed when the bar is created.
  static Integer BarHeightFor() {
    TMeasure m;
    return m.TextHeight() + 7;
  }

  // The bar's items and where each sits (client coordinates).
  std::vector<TMenuItem*> ItemsShown() const { return menu_ ? menu_->BarItems() : std::vector<TMenuItem*>{}; }
  // Titles are laid out left to right from x = 0, each as wide as its caption plus kBarPadding on
  // both sides. For example, a caption 30 wide gives {0, 0, 44, h}, and the next title starts at
  // 44.
  std::vector<RECT> Layout(const std::vector<TMenuItem*>& items) {
    std::vector<RECT> rects;
    TMeasure m;
    Integer x = 0, h = Height();
    for (TMenuItem* it : items) {
      Integer w = m.Width(it->Caption(), true) + 2 * kBarPadding;
      rects.push_back(RECT{x, 0, x + w, h});
      x += w;
    }
    return rects;
  }
  // Recomputes the layout on each call, so it follows titles added, hidden or merged since the
  // last paint.
  Integer ItemAt(POINT clientPt) {
    std::vector<RECT> r = Layout(ItemsShown());
    for (size_t i = 0; i < r.size(); ++i)
      if (PtIn(r[i], clientPt)) return static_cast<Integer>(i);
    return -1;
  }
  // hot_ is the highlighted title index, with -1 for none; the menu loop sets it while it runs and
  // clears it when it ends.
  void SetHot(Integer index) {
    if (index == hot_) return;
    hot_ = index;
    Invalidate();
  }
  // Cuts the tie before the menu deletes the bar, so the bar's destructor does not write back into
  // the menu.
  void Detach() { menu_ = nullptr; }
  TMainMenu* Menu() const { return menu_; }

 protected:
  void Paint() override {
    HDC dc = Canvas()->Handle();
    RECT all = ClientRect();
    FillColor(dc, all, clMenu);
    std::vector<TMenuItem*> items = ItemsShown();
    std::vector<RECT> rects = Layout(items);
    HGDIOBJ old = SelectObject(dc, MenuFont());
    SetBkMode(dc, TRANSPARENT);
    for (size_t i = 0; i < items.size(); ++i) {
      bool hot = static_cast<Integer>(i) == hot_;
      if (hot) FillColor(dc, rects[i], clHighlight);
      // Disabled titles are grey even when hot; otherwise the hot title uses highlight text on the
      // highlight fill.
      TColor color = !items[i]->Enabled() ? clGrayText : hot ? clHighlightText : clMenuText;
      DrawCaption(dc, items[i]->Caption(), rects[i], DT_CENTER, color, true);
    }
    SelectObject(dc, old);
  }
  void WndProc(TMessage& m) override;
  // The bar lives in the strip above the form's client area, so the form's
  // client coordinates start below it.
  void CreateWnd() override {
    TCustomControl::CreateWnd();
    if (Parent() && Parent()->HandleAllocated()) SetMenuBarWindow(Parent()->Handle(), Handle());
  }

 private:
  // Null after Detach; then the bar shows no titles and starts no loop.
  TMainMenu* menu_;
  Integer hot_ = -1;
};

// ---- the menu loop ---------------------------------------------------------------

namespace {

const char kPopupClass[] = "QuorvelMenu";

// One open drop-down: the visible sub-items of `parent` in a popup window.
struct TLevel {
  // The item whose visible children this level shows; Forget nulls it when the items may be gone.
  TMenuItem* parent = nullptr;
  // Parallel vectors: items[i] is drawn in rects[i] with short-cut text shortCuts[i]; Forget
  // empties items and rects together.
  std::vector<TMenuItem*> items;
  std::vector<RECT> rects;  // client coordinates
  // Index of the highlighted row, or -1; separator rows are never selected.
  Integer selected = -1;
  HWND hwnd = 0;
  std::vector<std::string> shortCuts;
};

LRESULT PopupWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Registers the popup class once per process and skips registration when the class already exists.
void EnsurePopupClass() {
  WNDCLASS existing;
  if (GetClassInfo(kPopupClass, &existing)) return;
  WNDCLASS wc;
  wc.lpszClassName = kPopupClass;
  wc.lpfnWndProc = PopupWndProc;
  // CS_SAVEBITS lets the system restore what a closing drop-down covered without repainting the
  // windows below.
  wc.style = CS_SAVEBITS;
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  RegisterClass(wc);
}

class TMenuLoop {
 public:
  // A loop for the bar of a main menu, or (bar nullptr) for a popup menu.
  TMenuLoop(TMenuBar* bar, TMenu* menu) : bar_(bar), menu_(menu), startActive_(GetActiveWindow()) {
    g_loop = this;
    // The merged menu is remembered so that deleting one of its items also ends the loop (see
    // ItemGoing).
    if (bar_ && bar_->Menu()) merged_ = bar_->Menu()->Merged();
  }
  TMenuLoop(const TMenuLoop&) = delete;
  TMenuLoop& operator=(const TMenuLoop&) = delete;
  // Closing the windows here as well as at the end of Run covers loops that were set up but never
  // run.
  ~TMenuLoop() {
    CloseFrom(0);
    g_loop = nullptr;
  }

  // Runs until an item is chosen (answered) or the menu is dismissed (nullptr).
  TMenuItem* Run() {
    TakeCapture();
    while (!done_) {
      MSG msg;
      // GetMessage returns 0 for WM_QUIT; the quit is posted again so the application's own loop
      // still sees it after the menu closes.
      if (!GetMessage(&msg, 0, 0, 0)) {
        PostQuitMessage(static_cast<Integer>(msg.wParam));
        break;
      }
      // Keyboard and mouse messages are consumed by the loop and never dispatched, so the form
      // below sees none of them while a menu is open; other messages, such as paints and timers,
      // go through normally.
      if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) {
        HandleKey(msg);
      } else if ((msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
                 (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCLBUTTONDBLCLK)) {
        HandleMouse(msg);
      } else {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
      }
      CheckStillWanted();
    }
    CloseFrom(0);
    // Capture is released only if the loop's window still holds it, so capture taken by another
    // window is not disturbed.
    if (captured_ && IsWindow(captured_) && GetCapture() == captured_) ReleaseCapture();
    if (bar_) bar_->SetHot(-1);
    // The caller clicks the chosen item after the loop is destroyed, when g_loop is null and no
    // popups remain.
    return chosen_;
  }

  // ---- set-up ----
  // Drops the bar item `index` (an item without sub-items is only marked).
  void DropBar(Integer index, bool selectFirst) {
    // MarkBar fails for an index outside the bar, and then nothing is marked or dropped.
    if (!MarkBar(index)) return;
    dropMode_ = true;
    TMenuItem* item = bar_->ItemsShown()[static_cast<size_t>(index)];
    if (!item->Enabled() || !HasVisibleChildren(item)) return;
    // The item hears that its drop-down is about to open, so that it can set
    // up its sub-items.
    item->Click();
    if (done_) return;
    std::vector<RECT> rects = bar_->Layout(bar_->ItemsShown());
    if (index >= static_cast<Integer>(rects.size())) return;
    // The drop-down's top-left corner is the title's left edge at the bar's bottom, in screen
    // coordinates.
    POINT at = bar_->ClientToScreen(POINT{rects[static_cast<size_t>(index)].left, bar_->Height()});
    OpenLevel(item, at, RECT{}, selectFirst);
  }

  // Marks the bar item `index` with no menu dropped: the arrows then move
  // the mark alone, and Down or Return drops the marked menu. False when
  // the bar shows no such item.
  bool MarkBar(Integer index) {
    // Any open drop-down is closed first, so marking always leaves the loop in the "bar only"
    // state.
    CloseFrom(0);
    if (index < 0 || index >= static_cast<Integer>(bar_->ItemsShown().size())) return false;
    barIndex_ = index;
    dropMode_ = false;
    bar_->SetHot(index);
    return true;
  }

  // The root popup of a popup menu.
  bool OpenRoot(TMenuItem* root, POINT at) {
    // False when the root has no visible children or its window cannot be created; Popup then
    // skips Run.
    OpenLevel(root, at, RECT{}, false);
    return !levels_.empty();
  }

  void Cancel() { done_ = true; }

  // ---- notifications ----
  void ItemGoing(TMenuItem* item) {
    // Only items of this loop's menu or of its merged menu matter; deleting an item of an
    // unrelated menu leaves the loop running.
    TMenu* m = item->GetParentMenu();
    if (m != menu_ && (!merged_ || m != merged_)) return;
    Forget();
  }
  // The bar is being destroyed: it must not be touched again, and the loop ends.
  void BarGoing() {
    bar_ = nullptr;
    Forget();
  }
  // Repaints every open drop-down; rows and widths are not recomputed, so a change shows on the
  // current layout.
  void Changed() {
    for (auto& l : levels_)
      if (l->hwnd) InvalidateRect(l->hwnd, nullptr, false);
  }
  // Gives PopupWndProc the level to paint for a window; a window not in levels_ gets none.
  const TLevel* LevelOf(HWND hwnd) const {
    for (auto& l : levels_)
      if (l->hwnd == hwnd) return l.get();
    return nullptr;
  }

 private:
  // The items may be gone: touch none of them again.
  void Forget() {
    // Windows are left for CloseFrom to destroy; only the item pointers are cleared, and chosen_
    // is cleared so no item is clicked after Run.
    for (auto& l : levels_) {
      l->items.clear();
      l->rects.clear();
      l->parent = nullptr;
    }
    chosen_ = nullptr;
    menu_ = nullptr;
    merged_ = nullptr;
    done_ = true;
  }

  // With a bar, the bar window takes capture so clicks outside the form still reach the loop as
  // mouse messages; a popup menu captures with its root drop-down window.
  void TakeCapture() {
    HWND w = 0;
    if (bar_) {
      w = bar_->Handle();
    } else if (!levels_.empty()) {
      w = levels_[0]->hwnd;
    }
    if (w) {
      SetCapture(w);
      captured_ = w;
    }
  }

  // `avoid` is the parent drop-down's screen rect for a sub-menu, or empty for a root, and it
  // chooses how the level moves when it does not fit.
  void OpenLevel(TMenuItem* parent, POINT at, RECT avoid, bool selectFirst) {
    EnsurePopupClass();
    auto level = std::make_unique<TLevel>();
    level->parent = parent;
    level->items = VisibleChildren(parent);
    // A parent with no visible children opens nothing, and no level is added.
    if (level->items.empty()) return;
    TMeasure m;
    Integer rowH = m.TextHeight() + 6;
    Integer captionW = 0, shortCutW = 0;
    for (TMenuItem* it : level->items) {
      std::string sc = ShortCutToText(it->ShortCut());
      level->shortCuts.push_back(sc);
      // Separators get short-cut text so the parallel vectors stay aligned, but they do not widen
      // the menu.
      if (it->IsLine()) continue;
      captionW = std::max(captionW, m.Width(it->Caption(), true));
      shortCutW = std::max(shortCutW, m.Width(sc, false));
    }
    // For example, a widest caption of 100 and widest short-cut of 40 give 2*kMenuFrame + 18 + 100
    // + 20 + 40 + 18; with no short-cuts the gap and short-cut column are left out. The width is
    // at least 80.
    Integer width = kMenuFrame * 2 + kGutter + captionW + (shortCutW ? kShortCutGap + shortCutW : 0) +
                    kGutter;
    width = std::max(width, 80);
    Integer y = kMenuFrame;
    for (TMenuItem* it : level->items) {
      Integer h = it->IsLine() ? kMenuLineHeight : rowH;
      level->rects.push_back(RECT{kMenuFrame, y, width - kMenuFrame, y + h});
      y += h;
    }
    Integer height = y + kMenuFrame;
    // Stay on the screen: a sub-menu that does not fit to the right of its
    // parent opens to its left; a menu that does not fit below opens above.
    Integer sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    // A root that is too wide is pulled left to end at the screen edge; a sub-menu flips to end at
    // the parent's left edge, overlapping it by the frame width.
    if (at.x + width > sw) at.x = avoid.IsEmpty() ? sw - width : avoid.left - width + kMenuFrame;
    // A root that is too tall opens above its point, and a sub-menu is pulled up to end at the
    // screen's bottom. Both are then clamped to 0, so the top-left corner stays on screen.
    if (at.y + height > sh) at.y = avoid.IsEmpty() ? at.y - height : sh - height;
    at.x = std::max(at.x, 0);
    at.y = std::max(at.y, 0);
    // The owner keeps the popup above the form: the bar's top-level window, or the window active
    // when a popup menu started, dropped if it has been destroyed.
    HWND owner = bar_ ? GetAncestor(bar_->Handle(), GA_ROOT) : startActive_;
    if (owner && !IsWindow(owner)) owner = 0;
    level->hwnd = CreateWindowEx(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kPopupClass, "", WS_POPUP, at.x,
                                 at.y, width, height, owner, 0, 0, 0);
    // A level is added only when its window exists, so every entry in levels_ has a window.
    if (!level->hwnd) return;
    if (selectFirst) level->selected = NextSelectable(*level, -1, true);
    levels_.push_back(std::move(level));
    // SW_SHOWNA shows without activating, so the form stays active and CheckStillWanted does not
    // end the loop.
    ShowWindow(levels_.back()->hwnd, SW_SHOWNA);
    UpdateWindow(levels_.back()->hwnd);
  }

  // Closes the drop-downs from level `from` on.
  void CloseFrom(size_t from) {
    // Each level is removed from levels_ before its window is destroyed, so a paint during
    // destruction finds no level and only fills the window.
    while (levels_.size() > from) {
      HWND h = levels_.back()->hwnd;
      levels_.pop_back();
      if (h && IsWindow(h)) DestroyWindow(h);
    }
  }

  void OpenSub(size_t level, Integer index, bool selectFirst) {
    TLevel& l = *levels_[level];
    TMenuItem* item = l.items[static_cast<size_t>(index)];
    // The sub-menu already open for this item stays open, which keeps mouse moves within a row
    // from rebuilding it.
    if (levels_.size() > level + 1 && levels_[level + 1]->parent == item) return;
    CloseFrom(level + 1);
    // Deeper levels are closed even when the item is disabled or has no visible children, so
    // moving onto such a row hides the previous sub-menu.
    if (!item->Enabled() || !HasVisibleChildren(item)) return;
    item->Click();
    if (done_) return;
    RECT wr;
    GetWindowRect(l.hwnd, &wr);
    const RECT& row = l.rects[static_cast<size_t>(index)];
    // The sub-menu's top row lines up with the parent's row: its window's top is the parent's top
    // plus the row's offset, with the frame taken off on both axes.
    OpenLevel(item, POINT{wr.right - kMenuFrame, wr.top + row.top - kMenuFrame}, wr, selectFirst);
  }

  // Steps in a circle and skips separators. For example, with items [A, line, B, C], forward from
  // -1 gives 0, forward from 0 gives 2, and backward from 0 gives 3. A level made only of
  // separators gives -1.
  static Integer NextSelectable(const TLevel& l, Integer from, bool forward) {
    Integer n = static_cast<Integer>(l.items.size());
    if (n == 0) return -1;
    Integer i = from;
    for (Integer step = 0; step < n; ++step) {
      if (forward) {
        i = i + 1 >= n ? 0 : i + 1;
      } else {
        i = i <= 0 ? n - 1 : i - 1;
      }
      if (!l.items[static_cast<size_t>(i)]->IsLine()) return i;
    }
    return -1;
  }

  void Select(TLevel& l, Integer index) {
    if (l.selected == index) return;
    l.selected = index;
    if (l.hwnd) InvalidateRect(l.hwnd, nullptr, false);
  }

  // Enter on the selected item of the innermost drop-down.
  void Activate(size_t level) {
    TLevel& l = *levels_[level];
    // Enter with no row selected does nothing.
    if (l.selected < 0) return;
    TMenuItem* item = l.items[static_cast<size_t>(l.selected)];
    // Items with visible children open their sub-menu with its first row selected, even if
    // disabled (OpenSub then only closes deeper levels); disabled leaves and separators are not
    // chosen.
    if (HasVisibleChildren(item)) {
      OpenSub(level, l.selected, true);
    } else if (item->Enabled() && !item->IsLine()) {
      chosen_ = item;
      done_ = true;
    }
  }

  void ActivateBar(Integer index, bool selectFirst) {
    std::vector<TMenuItem*> items = bar_->ItemsShown();
    if (index < 0 || index >= static_cast<Integer>(items.size())) return;
    TMenuItem* item = items[static_cast<size_t>(index)];
    // A title with no visible children is a command: it is marked, and chosen if enabled. Titles
    // with children drop their menu.
    if (!HasVisibleChildren(item)) {
      barIndex_ = index;
      bar_->SetHot(index);
      if (item->Enabled()) {
        chosen_ = item;
        done_ = true;
      }
      return;
    }
    DropBar(index, selectFirst);
  }

  // The bar titles whose letter `ch` is, enabled ones only.
  std::vector<Integer> BarMatches(char ch) const {
    std::vector<Integer> found;
    std::vector<TMenuItem*> items = bar_->ItemsShown();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i]->Enabled() && IsAccel(static_cast<Byte>(ch), items[i]->Caption()))
        found.push_back(static_cast<Integer>(i));
    return found;
  }

  // A letter several titles share: each press marks the next title that
  // has it, its menu dropped, none run, then round again. False when the
  // letter is not shared.
  bool CycleBar(char ch) {
    // upper_bound finds the first match after the current title and wraps to the first. For
    // example, with matches {1, 4, 6}, barIndex_ 4 moves to 6, barIndex_ 6 moves to 1, and
    // barIndex_ -1 moves to 1.
    std::vector<Integer> found = BarMatches(ch);
    if (found.size() <= 1) return false;
    auto next = std::upper_bound(found.begin(), found.end(), barIndex_);
    if (next == found.end()) next = found.begin();
    DropBar(*next, true);
    return true;
  }

  void MoveBar(Integer delta) {
    std::vector<TMenuItem*> items = bar_->ItemsShown();
    Integer n = static_cast<Integer>(items.size());
    if (n == 0) return;
    // Wraps both ways. For example, with 5 titles, index 0 and delta -1 give (0 - 1 + 5) % 5 = 4;
    // with no title marked, the move counts from 0.
    Integer next = ((barIndex_ < 0 ? 0 : barIndex_) + delta + n) % n;
    // In mark mode only the highlight moves; once a menu has been dropped, each move drops the
    // next title's menu too.
    if (!dropMode_) {
      barIndex_ = next;
      bar_->SetHot(next);
    } else {
      DropBar(next, true);
    }
  }

  void HandleKey(MSG& msg) {
    // Key-ups do nothing except the lone-Alt release; for example, Alt down then up with nothing
    // between ends the loop.
    if (msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP) {
      // Alt closes the menus when it is let go with no key pressed while
      // it was held: Alt with a letter is that letter's accelerator.
      if (msg.wParam == VK_MENU && altAlone_) done_ = true;
      return;
    }
    if (msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
      altAlone_ = false;
      HandleChar(static_cast<char>(msg.wParam));
      return;
    }
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return;
    // A key-down other than Alt breaks the "Alt alone" state; a first Alt press, not an
    // auto-repeat, starts it.
    if (msg.wParam != VK_MENU)
      altAlone_ = false;
    else if (!(msg.lParam & KF_REPEAT_BIT))
      altAlone_ = true;
    bool dropped = !levels_.empty();
    switch (msg.wParam) {
      case VK_ESCAPE:
        // A popup menu with only its root open closes completely; otherwise Escape closes the
        // innermost drop-down, and in a bar with nothing open it ends the loop.
        if (!dropped || (!bar_ && levels_.size() == 1)) {
          done_ = true;
        } else {
          CloseFrom(levels_.size() - 1);
          if (levels_.empty()) dropMode_ = false;  // back to the bar alone
        }
        return;
      case VK_MENU:
        return;
      case VK_F10:
        // Only a fresh F10 press ends the loop, so holding the key down does not close a menu it
        // just opened.
        if (!(msg.lParam & KF_REPEAT_BIT)) done_ = true;
        return;
      case VK_UP:
      case VK_DOWN: {
        bool down = msg.wParam == VK_DOWN;
        if (!dropped) {
          // With nothing dropped, the arrow drops the marked title's menu; Up then selects the
          // last selectable row, because stepping back from 0 wraps to the end.
          if (bar_) DropBar(barIndex_, true);
          if (!down && !levels_.empty()) Select(*levels_.back(), NextSelectable(*levels_.back(), 0, false));
          return;
        }
        TLevel& l = *levels_.back();
        Select(l, NextSelectable(l, l.selected, down));
        return;
      }
      case VK_RIGHT: {
        if (dropped) {
          TLevel& l = *levels_.back();
          // Right opens the selected row's sub-menu; on a plain row, or with nothing dropped, it
          // moves along the bar instead.
          if (l.selected >= 0 && HasVisibleChildren(l.items[static_cast<size_t>(l.selected)])) {
            OpenSub(levels_.size() - 1, l.selected, true);
            return;
          }
        }
        if (bar_) MoveBar(1);
        return;
      }
      case VK_LEFT:
        // Left closes a sub-menu first; at the first level it moves along the bar, which drops the
        // neighbouring title in drop mode.
        if (levels_.size() > 1) {
          CloseFrom(levels_.size() - 1);
          return;
        }
        if (bar_) MoveBar(-1);
        return;
      case VK_RETURN:
        if (dropped) {
          Activate(levels_.size() - 1);
        } else if (bar_) {
          ActivateBar(barIndex_, true);
        }
        return;
      default:
        // Letters come back as characters.
        TranslateMessage(&msg);
        return;
    }
  }

  void HandleChar(char ch) {
    // Control characters, such as the WM_CHAR made from Enter or Escape, are ignored here because
    // HandleKey already acted on the key.
    if (static_cast<Byte>(ch) < 32) return;
    if (levels_.empty()) {
      if (!bar_) return;
      if (CycleBar(ch)) return;
      std::vector<TMenuItem*> items = bar_->ItemsShown();
      // The first title with the letter is activated even if disabled: ActivateBar then marks it
      // (leaf) or DropBar marks it without opening.
      for (size_t i = 0; i < items.size(); ++i)
        if (IsAccel(static_cast<Byte>(ch), items[i]->Caption())) {
          ActivateBar(static_cast<Integer>(i), true);
          return;
        }
      return;
    }
    size_t level = levels_.size() - 1;
    TLevel& l = *levels_[level];
    std::vector<Integer> matches;
    for (size_t i = 0; i < l.items.size(); ++i)
      if (IsAccel(static_cast<Byte>(ch), l.items[i]->Caption())) matches.push_back(static_cast<Integer>(i));
    // A letter no item of the open menu has moves along the bar titles
    // that share it.
    if (matches.empty() && bar_) CycleBar(ch);
    if (matches.empty()) return;
    // A letter unique in the open level selects that row and runs it as Enter would: it opens a
    // sub-menu or chooses the item.
    if (matches.size() == 1) {
      Select(l, matches[0]);
      Activate(level);
      return;
    }
    // Several items share the letter: each press selects the next of them.
    auto next = std::upper_bound(matches.begin(), matches.end(), l.selected);
    Select(l, next == matches.end() ? matches[0] : *next);
  }

  // Where a screen point falls: a drop-down level and its row (-1: the
  // frame), the bar and its item, or nothing.
  struct THit {
    Integer level = -1;
    Integer index = -1;
    bool onBar = false;
  };
  THit HitTest(POINT screen) {
    THit h;
    // Deeper levels are tested first because a sub-menu may overlap its parent; a point inside a
    // level but on its frame gives index -1.
    for (Integer i = static_cast<Integer>(levels_.size()) - 1; i >= 0; --i) {
      TLevel& l = *levels_[static_cast<size_t>(i)];
      RECT wr;
      if (!GetWindowRect(l.hwnd, &wr) || !PtIn(wr, screen)) continue;
      h.level = i;
      POINT c{screen.x - wr.left, screen.y - wr.top};
      for (size_t k = 0; k < l.rects.size(); ++k)
        if (PtIn(l.rects[k], c)) h.index = static_cast<Integer>(k);
      return h;
    }
    if (bar_ && bar_->HandleAllocated()) {
      RECT wr;
      if (GetWindowRect(bar_->Handle(), &wr) && PtIn(wr, screen)) {
        h.onBar = true;
        // The bar's window rect is used to turn the point into bar-relative coordinates for
        // ItemAt.
        h.index = bar_->ItemAt(POINT{screen.x - wr.left, screen.y - wr.top});
      }
    }
    return h;
  }

  void HandleMouse(const MSG& msg) {
    THit h = HitTest(msg.pt);
    switch (msg.message) {
      case WM_MOUSEMOVE:
      case WM_NCMOUSEMOVE:
        if (h.level >= 0 && h.index >= 0) {
          size_t lv = static_cast<size_t>(h.level);
          TLevel& l = *levels_[lv];
          // Hovering a separator clears the selection but still closes any deeper sub-menu.
          Select(l, l.items[static_cast<size_t>(h.index)]->IsLine() ? -1 : h.index);
          TMenuItem* item = l.items[static_cast<size_t>(h.index)];
          if (HasVisibleChildren(item))
            OpenSub(lv, h.index, false);
          else
            CloseFrom(lv + 1);
        } else if (h.onBar && h.index >= 0 && h.index != barIndex_) {
          if (!levels_.empty()) {
            DropBar(h.index, false);
          } else {
            barIndex_ = h.index;
            bar_->SetHot(h.index);
          }
        }
        return;
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDBLCLK:
      case WM_MBUTTONDBLCLK:
      case WM_NCLBUTTONDOWN:
      case WM_NCLBUTTONDBLCLK:
        if (h.level >= 0) {
          // A press inside a drop-down opens a parent row's sub-menu; leaves are chosen on
          // release, so a press that drags away chooses nothing.
          if (h.index >= 0 && HasVisibleChildren(levels_[static_cast<size_t>(h.level)]->items[static_cast<size_t>(h.index)]))
            OpenSub(static_cast<size_t>(h.level), h.index, false);
          return;
        }
        if (h.onBar) {
          if (h.index < 0) return;
          // A click on the title whose menu is open ends the loop; a click on any other title
          // drops that title's menu.
          if (h.index == barIndex_ && !levels_.empty()) {
            done_ = true;  // a click on the open title closes it
          } else {
            DropBar(h.index, false);
          }
          return;
        }
        // Outside every menu window: the menu closes and the click is used up.
        done_ = true;
        return;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_NCLBUTTONUP: {
        if (h.level >= 0 && h.index >= 0) {
          TMenuItem* item = levels_[static_cast<size_t>(h.level)]->items[static_cast<size_t>(h.index)];
          if (!HasVisibleChildren(item) && item->Enabled() && !item->IsLine()) {
            chosen_ = item;
            done_ = true;
          }
          return;
        }
        // Releasing on the marked title chooses it when it has no visible children; a click on
        // such a title in the bar goes down through DropBar, which marks it, and comes up here.
        if (h.onBar && h.index >= 0 && h.index == barIndex_) {
          std::vector<TMenuItem*> items = bar_->ItemsShown();
          TMenuItem* item = items[static_cast<size_t>(h.index)];
          if (!HasVisibleChildren(item) && item->Enabled()) {
            chosen_ = item;
            done_ = true;
          }
        }
        return;
      }
      default:
        return;
    }
  }

  void CheckStillWanted() {
    if (done_) return;
    // A drop-down window destroyed outside the loop ends it.
    for (auto& l : levels_)
      if (!IsWindow(l->hwnd)) {
        done_ = true;
        return;
      }
    // A popup loop with no levels open has nothing left to show, and a bar without a window can't
    // be drawn or captured.
    if (!bar_ && levels_.empty()) done_ = true;
    if (bar_ && !bar_->HandleAllocated()) done_ = true;
    // Another window took over (the display moved the focus elsewhere).
    HWND active = GetActiveWindow();
    if (startActive_ && active != startActive_) done_ = true;
  }

  // Null once the bar is destroyed (BarGoing); every bar use in the loop checks for that or runs
  // only with levels open from a bar.
  TMenuBar* bar_;
  // The menu whose items the loop shows; Forget nulls it together with merged_ when items of
  // either may be gone.
  TMenu* menu_;
  HWND startActive_;
  TMenu* merged_ = nullptr;
  std::vector<std::unique_ptr<TLevel>> levels_;
  // Index of the marked bar title, or -1 before any is marked.
  Integer barIndex_ = -1;
  // The bar drops the menu of each title the arrows move to.
  bool dropMode_ = false;
  bool done_ = false;
  // The item to click after Run, set only by an Enter or a release on an enabled leaf.
  TMenuItem* chosen_ = nullptr;
  HWND captured_ = 0;
  // Alt is held and no other key was pressed since it went down.
  bool altAlone_ = false;
};

// Called from every TMenuItem destructor; with no loop running it does nothing.
void LoopItemGoing(TMenuItem* item) {
  if (g_loop) g_loop->ItemGoing(item);
}

void LoopMenuChanged() {
  if (g_loop) g_loop->Changed();
}

void PaintLevel(HDC dc, const TLevel& l, const RECT& client) {
  FillColor(dc, client, clMenu);
  // A raised frame.
  Line(dc, 0, 0, client.right - 1, 0, cl3DLight);
  Line(dc, 0, 0, 0, client.bottom - 1, cl3DLight);
  Line(dc, 1, 1, client.right - 2, 1, clBtnHighlight);
  Line(dc, 1, 1, 1, client.bottom - 2, clBtnHighlight);
  Line(dc, client.right - 1, 0, client.right - 1, client.bottom, cl3DDkShadow);
  Line(dc, 0, client.bottom - 1, client.right, client.bottom - 1, cl3DDkShadow);
  Line(dc, client.right - 2, 1, client.right - 2, client.bottom - 1, clBtnShadow);
  Line(dc, 1, client.bottom - 2, client.right - 1, client.bottom - 2, clBtnShadow);
  HGDIOBJ old = SelectObject(dc, MenuFont());
  SetBkMode(dc, TRANSPARENT);
  for (size_t i = 0; i < l.items.size(); ++i) {
    const TMenuItem* it = l.items[i];
    const RECT& r = l.rects[i];
    if (it->IsLine()) {
      // A separator is an etched line: a shadow line with a highlight line one pixel below it,
      // centred in the row.
      Integer y = (r.top + r.bottom) / 2 - 1;
      Line(dc, r.left + 1, y, r.right - 1, y, clBtnShadow);
      Line(dc, r.left + 1, y + 1, r.right - 1, y + 1, clBtnHighlight);
      continue;
    }
    bool sel = static_cast<Integer>(i) == l.selected;
    if (sel) FillColor(dc, r, clHighlight);
    TColor color = !it->Enabled() ? clGrayText : sel ? clHighlightText : clMenuText;
    if (it->Checked()) DrawCheck(dc, r, color);
    // The text area is inset by kGutter on both sides, leaving the left column for the check and
    // the right one for the sub-menu arrow; the caption is left-aligned and the short-cut
    // right-aligned in the same rect.
    RECT text{r.left + kGutter, r.top, r.right - kGutter, r.bottom};
    DrawCaption(dc, it->Caption(), text, DT_LEFT, color, true);
    if (!l.shortCuts[i].empty()) DrawCaption(dc, l.shortCuts[i], text, DT_RIGHT, color, false);
    if (HasVisibleChildren(it)) DrawArrow(dc, r, color);
  }
  SelectObject(dc, old);
}

LRESULT PopupWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_MOUSEACTIVATE:
      // Clicking a drop-down must not activate it: the form stays active, which CheckStillWanted
      // requires for the loop to keep running.
      return MA_NOACTIVATE;
    case WM_ERASEBKGND:
      // Background erasing is skipped because WM_PAINT fills the whole client area, which avoids
      // flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        // A window with no level, for example one already taken out of levels_, is only filled
        // with the menu colour.
        const TLevel* l = g_loop ? g_loop->LevelOf(hwnd) : nullptr;
        RECT client;
        GetClientRect(hwnd, &client);
        if (l)
          PaintLevel(dc, *l, client);
        else
          FillColor(dc, client, clMenu);
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

// ---- TMenuBar --------------------------------------------------------------------

TMenuBar::~TMenuBar() {
  // The loop is told before anything else so it stops using this bar while the bar is still whole.
  if (g_loop) g_loop->BarGoing();
  // A bar destroyed with its form, rather than by its menu, clears the menu's bar and form, so the
  // menu later builds a new bar for a form set again.
  if (menu_ && menu_->bar_ == this) {
    menu_->bar_ = nullptr;
    menu_->form_ = nullptr;
  }
}

void TMenuBar::WndProc(TMessage& m) {
  // Only a left press on a title, with no loop already running, starts a loop; presses elsewhere
  // on the bar go to the base control.
  if (m.Msg == WM_LBUTTONDOWN && menu_ && !g_loop) {
    // The press position is packed as two signed 16-bit values in LParam; the casts keep negative
    // coordinates negative.
    POINT p{static_cast<int16_t>(LOWORD(static_cast<uint64_t>(m.LParam))),
            static_cast<int16_t>(HIWORD(static_cast<uint64_t>(m.LParam)))};
    Integer index = ItemAt(p);
    if (index >= 0) {
      TMenuItem* chosen = nullptr;
      {
        TMenuLoop loop(this, menu_);
        loop.DropBar(index, false);
        chosen = loop.Run();
      }
      // The chosen item is clicked after the loop's scope ends, so its handler may open another
      // menu or free this one.
      if (chosen) chosen->Click();
      return;
    }
  }
  TCustomControl::WndProc(m);
}

// ---- TMainMenu -------------------------------------------------------------------

TMainMenu::TMainMenu(TComponent* owner) : TMenu(owner) {}

TMainMenu::~TMainMenu() {
  // Leaves the menu this one is merged into and releases the menu merged into this one, so neither
  // holds a pointer here after destruction.
  if (mergedInto_) mergedInto_->Unmerge(this);
  if (merged_) {
    merged_->mergedInto_ = nullptr;
    merged_->RemoveFreeNotification(this);
  }
  // bar_ is cleared and the bar detached before deleting it, so the bar's destructor skips writing
  // back into this menu.
  if (bar_) {
    TMenuBar* bar = bar_;
    bar_ = nullptr;
    bar->Detach();
    delete bar;
  }
}

void TMainMenu::SetForm(TWinControl* form) {
  // Setting the same form keeps the existing bar; any other form, including null, drops the old
  // bar first.
  if (form == form_) return;
  if (bar_) {
    TMenuBar* bar = bar_;
    bar_ = nullptr;
    bar->Detach();
    delete bar;
  }
  form_ = form;
  if (!form) return;
  // The bar is the form's child: it goes with the form and tells this menu.
  // It takes no part in aligning: it sits above the client area.
  bar_ = new TMenuBar(this);
  bar_->SetParent(form);
  // When the form has no handle yet, the bar's window is created later along with the form's own.
  if (form->HandleAllocated()) bar_->HandleNeeded();
}

TCustomControl* TMainMenu::Bar() const { return bar_; }

Integer TMainMenu::BarHeight() const { return bar_ ? bar_->Height() : 0; }

// A merged menu's titles replace this menu's titles of the same group index and are placed in
// group order. For example, own A(0), B(1), C(5) with merged X(1), Y(3) drop B, giving A, C; X
// goes after A and Y after X, so A, X, Y, C. Titles of equal group stay in their original order.
std::vector<TMenuItem*> TMainMenu::BarItems() const {
  std::vector<TMenuItem*> own = VisibleChildren(Items());
  if (!merged_) return own;
  std::vector<TMenuItem*> theirs = VisibleChildren(merged_->Items());
  std::set<Byte> groups;
  for (TMenuItem* it : theirs) groups.insert(it->GroupIndex());
  std::vector<TMenuItem*> out;
  for (TMenuItem* it : own)
    if (!groups.count(it->GroupIndex())) out.push_back(it);
  for (TMenuItem* it : theirs) {
    auto pos = out.begin();
    for (auto i = out.begin(); i != out.end(); ++i)
      if ((*i)->GroupIndex() <= it->GroupIndex()) pos = i + 1;
    out.insert(pos, it);
  }
  return out;
}

TMenuItem* TMainMenu::FindShortCut(TShortCut shortCut) const {
  if (!shortCut) return nullptr;
  // Merged items come first: they stand in front of the items they replace.
  if (merged_)
    if (TMenuItem* it = merged_->FindShortCut(shortCut)) return it;
  // Top-level items that are visible but missing from the merged bar were replaced and are
  // skipped; hidden top-level items are still searched, so their short-cuts keep working.
  std::vector<TMenuItem*> shown = BarItems();
  for (Integer i = 0; i < Items()->Count(); ++i) {
    TMenuItem* top = Items()->Items(i);
    // An item whose group a merged menu replaced is out of reach.
    if (merged_ && top->Visible() && std::find(shown.begin(), shown.end(), top) == shown.end())
      continue;
    if (top->ShortCut() == shortCut) return top;
    if (TMenuItem* it = FindShortCutIn(top, shortCut)) return it;
  }
  return nullptr;
}

std::vector<TMenuItem*> TMainMenu::AcceleratorItems(char ch) const {
  std::vector<TMenuItem*> found;
  // Without a bar nothing is found; only enabled titles count.
  if (!bar_) return found;
  for (TMenuItem* item : BarItems())
    if (item->Enabled() && IsAccel(static_cast<Byte>(ch), item->Caption())) found.push_back(item);
  return found;
}

void TMainMenu::CycleAccelerator(TMenuItem* first) {
  std::vector<TMenuItem*> items = BarItems();
  const auto at = std::find(items.begin(), items.end(), first);
  // `first` must be one of the titles currently shown on the bar.
  assert(at != items.end());
  TMenuItem* chosen = nullptr;
  {
    TMenuLoop loop(bar_, this);
    // The first shared title is dropped with its first row selected; further presses of the letter
    // inside the loop move on through CycleBar.
    loop.DropBar(static_cast<Integer>(at - items.begin()), true);
    chosen = loop.Run();
  }
  if (chosen) chosen->Click();
}

bool TMainMenu::DispatchAccelerator(char ch) {
  // False means the letter was not used, so it can go on to other handlers; with no bar, or a loop
  // already running, nothing is done.
  if (!bar_ || g_loop) return false;
  // Titles sharing the letter take turns; the first is only marked.
  if (std::vector<TMenuItem*> shared = AcceleratorItems(ch); shared.size() > 1) {
    CycleAccelerator(shared.front());
    return true;
  }
  std::vector<TMenuItem*> items = BarItems();
  for (size_t i = 0; i < items.size(); ++i) {
    TMenuItem* item = items[i];
    if (!IsAccel(static_cast<Byte>(ch), item->Caption())) continue;
    // A disabled title with the letter still takes the key, but does nothing.
    if (!item->Enabled()) return true;
    // A title without visible children runs at once, with no loop started.
    if (!HasVisibleChildren(item)) {
      item->Click();
      return true;
    }
    RunBar(static_cast<Integer>(i));
    return true;
  }
  return false;
}

// Drops the first title's menu with its first row selected; false when there is no bar, a loop
// already runs, or no title is shown.
bool TMainMenu::DropFirstMenu() {
  if (!bar_ || g_loop || BarItems().empty()) return false;
  RunBar(0);
  return true;
}

bool TMainMenu::MarkFirstTitle() {
  if (!bar_ || g_loop || BarItems().empty()) return false;
  TMenuItem* chosen = nullptr;
  {
    TMenuLoop loop(bar_, this);
    // Starts in mark mode: the first title is highlighted with no menu open, and arrows move the
    // mark until Down or Enter drops a menu.
    loop.MarkBar(0);
    chosen = loop.Run();
  }
  if (chosen) chosen->Click();
  return true;
}

void TMainMenu::RunBar(Integer index) {
  TMenuItem* chosen = nullptr;
  {
    TMenuLoop loop(bar_, this);
    loop.DropBar(index, true);
    chosen = loop.Run();
  }
  if (chosen) chosen->Click();
}

void TMainMenu::Merge(TMainMenu* menu) {
  // Merging itself or the current merged menu is ignored; any earlier merge is undone first, and a
  // null menu simply unmerges.
  if (menu == merged_ || menu == this) return;
  if (merged_) Unmerge(merged_);
  if (!menu) return;
  // A menu can be merged into only one host at a time, so it is taken from its previous host.
  if (menu->mergedInto_) menu->mergedInto_->Unmerge(menu);
  merged_ = menu;
  menu->mergedInto_ = this;
  // The free notification makes Notification clear merged_ if the merged menu is destroyed while
  // merged.
  menu->FreeNotification(this);
  MenuChanged();
}

void TMainMenu::Unmerge(TMainMenu* menu) {
  // Only the currently merged menu can be unmerged; any other menu is ignored.
  if (!menu || menu != merged_) return;
  merged_ = nullptr;
  menu->mergedInto_ = nullptr;
  menu->RemoveFreeNotification(this);
  MenuChanged();
}

void TMainMenu::MenuChanged() {
  if (bar_) bar_->Invalidate();
  // A change in a merged menu also repaints its host's bar, which shows the merged titles.
  if (mergedInto_) mergedInto_->MenuChanged();
}

// Clears whichever side of a merge is being freed, so neither menu is left pointing at a destroyed
// one.
void TMainMenu::Notification(TComponent* component, TOperation operation) {
  TMenu::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == merged_) {
    merged_ = nullptr;
    MenuChanged();
  }
  if (component == mergedInto_) mergedInto_ = nullptr;
}

// ---- TPopupMenu ------------------------------------------------------------------

namespace {
bool PopupHook(TComponent* menu, TControl* control, POINT screenPos) {
  auto* popup = dynamic_cast<TPopupMenu*>(menu);
  // Only menus with AutoPopup answer the hook; returning false lets the caller handle the request
  // some other way.
  if (!popup || !popup->AutoPopup()) return false;
  popup->SetPopupComponent(control);
  popup->Popup(screenPos.x, screenPos.y);
  return true;
}
}  // namespace

// Runs `gone` when the watched component is freed.
class TComponentWatch : public TComponent {
 public:
  explicit TComponentWatch(std::function<void()> gone) : TComponent(nullptr), gone_(std::move(gone)) {}
  ~TComponentWatch() override { Watch(nullptr); }
  // Watches one component at a time: the previous one's free notification is removed before the
  // new one is registered.
  void Watch(TComponent* c) {
    if (c == watched_) return;
    if (watched_) watched_->RemoveFreeNotification(this);
    watched_ = c;
    if (c) c->FreeNotification(this);
  }
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == watched_) {
      watched_ = nullptr;
      gone_();
    }
  }

 private:
  std::function<void()> gone_;
  TComponent* watched_ = nullptr;
};

TPopupMenu::TPopupMenu(TComponent* owner)
    : TMenu(owner), watch_(std::make_unique<TComponentWatch>([this] { popupComponent_ = nullptr; })) {
  // The control hook is installed by the first popup menu created and kept afterwards.
  if (!ControlHooks().popupMenu) ControlHooks().popupMenu = PopupHook;
}

TPopupMenu::~TPopupMenu() = default;

void TPopupMenu::SetPopupComponent(TComponent* component) {
  popupComponent_ = component;
  watch_->Watch(component);
}

void TPopupMenu::Popup(Integer x, Integer y) {
  // No popup opens while any menu loop runs on this thread.
  if (g_loop) return;
  popupPoint_ = POINT{x, y};
  if (OnPopup) OnPopup(this);
  // OnPopup may start a loop or hide every item, so both conditions are checked again after it
  // runs.
  if (g_loop || !HasVisibleChildren(Items())) return;
  TMenuItem* chosen = nullptr;
  {
    TMenuLoop loop(nullptr, this);
    if (loop.OpenRoot(Items(), POINT{x, y})) chosen = loop.Run();
  }
  // Nothing of this menu is touched after the item's handler: it may free it.
  if (chosen) chosen->Click();
}

bool MenuLoopActive() { return g_loop != nullptr; }
