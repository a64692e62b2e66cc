#include "platform/ws/input.h"

#include <functional>

#include "tests/platform/ws/guitest.h"

namespace {

struct TKeyCase {
  const char* name;
  std::vector<Word> mods;
  Word vk;
  Byte displayChar;
  UINT expectMsg;  // 0: no character at all
  WPARAM expectChar;
};

class KeyboardTest : public GuiTest {
 protected:
  // The character messages one key press makes, with the modifiers held.
  std::vector<std::pair<UINT, WPARAM>> CharsFor(std::vector<Word> mods, Word vk, Byte ch,
                                                bool fromDisplay = false) {
    for (Word m : mods) InputKey(m, true);
    if (fromDisplay)
      InputKeyChar(vk, true, ch);
    else
      InputKey(vk, true, ch);
    InputKey(vk, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) InputKey(*it, false);
    Log().clear();
    Pump();
    std::vector<std::pair<UINT, WPARAM>> out;
    for (const TRec& r : Log())
      if (r.msg == WM_CHAR || r.msg == WM_SYSCHAR) out.push_back({r.msg, r.wParam});
    return out;
  }
  // The one character message the case expects, or none.
  void ExpectChars(const TKeyCase& c, bool fromDisplay) {
    auto got = CharsFor(c.mods, c.vk, c.displayChar, fromDisplay);
    if (c.expectMsg == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].first, c.expectMsg) << c.name;
      EXPECT_EQ(got[0].second, c.expectChar) << c.name;
    }
  }
};

TEST_F(KeyboardTest, TranslationTable) {
  HWND top = Top();
  SetFocus(top);
  Pump();
  const TKeyCase cases[] = {
      {"letter", {}, 'A', 'a', WM_CHAR, 'a'},
      {"shifted letter", {VK_SHIFT}, 'A', 'A', WM_CHAR, 'A'},
      {"Ctrl+C", {VK_CONTROL}, 'C', 'c', WM_CHAR, 3},
      {"Ctrl+V", {VK_CONTROL}, 'V', 'v', WM_CHAR, 22},
      {"Ctrl+X", {VK_CONTROL}, 'X', 'x', WM_CHAR, 24},
      {"Ctrl+Shift+Z", {VK_CONTROL, VK_SHIFT}, 'Z', 'Z', WM_CHAR, 26},
      {"Ctrl+[", {VK_CONTROL}, VK_OEM_4, '[', WM_CHAR, 27},
      {"Tab", {}, VK_TAB, 0, WM_CHAR, 9},
      {"Shift+Tab", {VK_SHIFT}, VK_TAB, 0, WM_CHAR, 9},
      {"Enter", {}, VK_RETURN, 0, WM_CHAR, 13},
      {"Ctrl+Enter", {VK_CONTROL}, VK_RETURN, 0, WM_CHAR, 10},
      {"Backspace", {}, VK_BACK, 0, WM_CHAR, 8},
      {"Escape", {}, VK_ESCAPE, 0, WM_CHAR, 27},
      {"Space", {}, VK_SPACE, ' ', WM_CHAR, ' '},
      {"Alt+letter", {VK_MENU}, 'F', 'f', WM_SYSCHAR, 'f'},
      {"US layout digit", {VK_SHIFT}, '1', 0, WM_CHAR, '!'},
      {"US layout punctuation", {}, VK_OEM_1, 0, WM_CHAR, ';'},
      {"numpad", {}, VK_NUMPAD0 + 7, 0, WM_CHAR, '7'},
      {"display character (Windows-1252)", {}, VK_OEM_7, 0xE9, WM_CHAR, 0xE9},
      {"AltGr character", {VK_CONTROL, VK_MENU}, 'E', 0x80, WM_CHAR, 0x80},
      {"arrow", {}, VK_LEFT, 0, 0, 0},
      {"Delete", {}, VK_DELETE, 0, 0, 0},
      {"F1", {}, VK_F1, 0, 0, 0},
      {"Ctrl+digit", {VK_CONTROL}, '5', '5', 0, 0},
      {"Ctrl+F5", {VK_CONTROL}, VK_F5, 0, 0, 0},
      {"Shift alone", {}, VK_SHIFT, 0, 0, 0},
  };
  for (const TKeyCase& c : cases) ExpectChars(c, false);
}

// A display that works characters out itself (layouts, dead keys, input
// methods) is taken at its word: no character means none, never the US one.
TEST_F(KeyboardTest, CharactersDecidedByTheDisplay) {
  HWND top = Top();
  SetFocus(top);
  Pump();
  const TKeyCase cases[] = {
      {"layout letter", {}, VK_OEM_1, 0xFC, WM_CHAR, 0xFC},
      {"sharp s", {}, VK_OEM_MINUS, 0xDF, WM_CHAR, 0xDF},
      {"composed letter", {}, 'E', 0xE9, WM_CHAR, 0xE9},
      {"refused character makes none", {}, 'A', 0, 0, 0},
      {"dead key makes none", {}, VK_OEM_PLUS, 0, 0, 0},
      {"AltGr+Q", {VK_LCONTROL, VK_RMENU}, 'Q', '@', WM_CHAR, '@'},
      {"AltGr+E", {VK_LCONTROL, VK_RMENU}, 'E', 0x80, WM_CHAR, 0x80},
      {"AltGr on an empty key", {VK_LCONTROL, VK_RMENU}, 'B', 0, 0, 0},
      {"Ctrl+C still a control character", {VK_CONTROL}, 'C', 'c', WM_CHAR, 3},
      {"Alt+F still a menu character", {VK_MENU}, 'F', 'f', WM_SYSCHAR, 'f'},
      {"Tab", {}, VK_TAB, 0, WM_CHAR, 9},
      {"Enter", {}, VK_RETURN, 0, WM_CHAR, 13},
      {"arrow", {}, VK_LEFT, 0, 0, 0},
  };
  for (const TKeyCase& c : cases) ExpectChars(c, true);
  // AltGr is Ctrl+Alt to the window: ordinary key messages, not system ones.
  Log().clear();
  InputKey(VK_LCONTROL, true);
  InputKey(VK_RMENU, true);
  InputKeyChar('Q', true, '@');
  InputKeyChar('Q', false, 0);
  InputKey(VK_RMENU, false);
  InputKey(VK_LCONTROL, false);
  Pump();
  EXPECT_TRUE(Records(top, WM_SYSKEYDOWN).empty());
  EXPECT_TRUE(Records(top, WM_SYSCHAR).empty());
}

TEST_F(KeyboardTest, ConsumedKeyDownGivesNoCharacterWhicheverComesFirst) {
  HWND top = Top();
  SetFocus(top);
  Pump();
  Handlers()[top] = [](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_KEYDOWN && w == 'B') {
      ConsumeCurrentKeyMessage();
      return 0;
    }
    return std::nullopt;
  };
  // Translate before dispatch (the usual loop).
  EXPECT_TRUE(CharsFor({VK_CONTROL}, 'B', 'b').empty());
  EXPECT_TRUE(CharsFor({}, 'B', 'b').empty());
  EXPECT_EQ(CharsFor({}, 'C', 'c').size(), 1u);
  // Dispatch before translate.
  InputKey('B', true, 'b');
  InputKey('B', false);
  Log().clear();
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    DispatchMessage(&m);
    TranslateMessage(&m);
  }
  EXPECT_TRUE(Records(top, WM_CHAR).empty());
  EXPECT_EQ(Records(top, WM_KEYUP).size(), 1u);  // the key-up still arrives
}

TEST_F(KeyboardTest, KeyStateAndAutoRepeat) {
  HWND top = Top();
  SetFocus(top);
  Pump();
  std::vector<bool> shiftSeen;
  Handlers()[top] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_KEYDOWN || m == WM_CHAR) shiftSeen.push_back(GetKeyState(VK_SHIFT) < 0);
    return std::nullopt;
  };
  InputKey(VK_LSHIFT, true);  // a side-specific key also sets the generic one
  InputKey('K', true, 'K');
  InputKey('K', true, 'K', true);
  InputKey('K', true, 'K', true);
  InputKey('K', false);
  InputKey(VK_LSHIFT, false);
  Log().clear();
  Pump();
  auto downs = Records(top, WM_KEYDOWN);
  ASSERT_EQ(downs.size(), 4u);  // shift + three K
  EXPECT_EQ(downs[1].lParam & KF_REPEAT_BIT, 0);
  EXPECT_NE(downs[2].lParam & KF_REPEAT_BIT, 0);
  EXPECT_NE(downs[3].lParam & KF_REPEAT_BIT, 0);
  EXPECT_EQ(Records(top, WM_CHAR).size(), 3u);
  auto ups = Records(top, WM_KEYUP);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(ups[0].lParam & KF_UP_BIT, 0);
  for (bool s : shiftSeen) EXPECT_TRUE(s);
  EXPECT_GE(GetKeyState(VK_SHIFT), 0);
  EXPECT_GE(GetKeyState('K'), 0);
  // Caps Lock toggles the low bit.
  SHORT before = GetKeyState(VK_CAPITAL) & 1;
  InputKey(VK_CAPITAL, true);
  InputKey(VK_CAPITAL, false);
  Pump();
  EXPECT_NE(GetKeyState(VK_CAPITAL) & 1, before);
  InputKey(VK_CAPITAL, true);
  InputKey(VK_CAPITAL, false);
  Pump();
  EXPECT_EQ(GetKeyState(VK_CAPITAL) & 1, before);
}

// A key let go after the window that had it went (Alt+C closing a dialog,
// its release still queued or arriving while no window has the keyboard)
// is let go in the key state too: held on, it would change what every
// later key means.
TEST_F(KeyboardTest, AKeyLetGoAfterItsWindowWentIsUpInTheKeyState) {
  for (bool releaseQueuedFirst : {true, false}) {
    SCOPED_TRACE(releaseQueuedFirst ? "release queued for the window" : "release after it went");
    HWND dialog = Top();
    SetFocus(dialog);
    Pump();
    InputKey(VK_MENU, true);
    InputKey('C', true, 'c');
    // The press is taken (it would close the dialog) ...
    MSG m;
    for (int press = 0; press < 2; ++press)
      ASSERT_TRUE(PeekMessage(&m, 0, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE));
    ASSERT_LT(GetKeyState(VK_MENU), 0);
    if (releaseQueuedFirst) {
      InputKey('C', false);
      InputKey(VK_MENU, false);
    }
    // ... and the dialog goes with the releases still to come.
    DestroyWindow(dialog);
    if (!releaseQueuedFirst) {
      ASSERT_EQ(GetFocus(), HWND{0});
      ASSERT_EQ(GetActiveWindow(), HWND{0});
      InputKey('C', false);
      InputKey(VK_MENU, false);
    }
    Pump();
    EXPECT_GE(GetKeyState(VK_MENU), 0);
    EXPECT_GE(GetKeyState('C'), 0);
  }
}

// Alt pressed and let go with nothing between, in the order the display
// reported it, asks the top-level window for its menu bar (SC_KEYMENU); Alt
// that took part in anything else (a letter, a click, AltGr's characters,
// a window manager's Alt+drag or Alt+Tab) does not, however late the
// program reads the keys.
TEST_F(KeyboardTest, AltLetGoAloneAsksForTheMenuBar) {
  struct Case {
    const char* name;
    std::function<void(HWND top)> input;
    size_t menuRequests;
  };
  const Case cases[] = {
      {"Alt alone", [](HWND) { InputKey(VK_MENU, true); InputKey(VK_MENU, false); }, 1},
      {"Alt held until it repeats",
       [](HWND) {
         InputKey(VK_MENU, true);
         InputKey(VK_MENU, true, 0, true);
         InputKey(VK_MENU, false);
       },
       1},
      {"Alt and a letter",
       [](HWND) {
         InputKey(VK_MENU, true);
         HeadlessKeyPress('O', 'o');
         InputKey(VK_MENU, false);
       },
       0},
      {"Alt and a click",
       [](HWND top) {
         InputKey(VK_MENU, true);
         InputMouseButton(top, POINT{5, 5}, 0, true);
         InputMouseButton(top, POINT{5, 5}, 0, false);
         InputKey(VK_MENU, false);
       },
       0},
      {"AltGr (Ctrl and Alt)",
       [](HWND) {
         InputKey(VK_LCONTROL, true);
         InputKey(VK_RMENU, true);
         InputKey(VK_RMENU, false);
         InputKey(VK_LCONTROL, false);
       },
       0},
      {"Alt held while the display took the input",
       [](HWND) {
         InputKey(VK_MENU, true);
         InputTakenByDisplay();
         InputKey(VK_MENU, false);
       },
       0},
      {"Alt held while the keyboard went to another program",
       [](HWND top) {
         InputKey(VK_MENU, true);
         InputFocusChanged(top, false);
         InputKey(VK_MENU, false);
         InputFocusChanged(top, true);
       },
       0},
      {"Alt and a letter, then Alt alone",
       [](HWND) {
         InputKey(VK_MENU, true);
         HeadlessKeyPress('O', 'o');
         InputKey(VK_MENU, false);
         InputKey(VK_MENU, true);
         InputKey(VK_MENU, false);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND top = Top();
    HWND field = Child(top, Rect(0, 0, 50, 20));
    SetFocus(field);
    Pump();
    Log().clear();
    // All of it queued before any is handled, as behind a busy program.
    c.input(top);
    Pump();
    size_t requests = 0;
    for (const TRec& r : Records(top, WM_SYSCOMMAND))
      if ((r.wParam & 0xFFF0) == SC_KEYMENU && r.lParam == 0) ++requests;
    EXPECT_EQ(requests, c.menuRequests);
    EXPECT_TRUE(Records(field, WM_SYSCOMMAND).empty()) << "asked of the top-level window only";
    DestroyWindow(top);
  }
}

// A key let go while another program held the keyboard is let go in the
// key state in its turn (after the keys queued before it) and reaches no
// window: Space would click the focused button, Alt would open the menu
// bar. Nothing stays held either: the next key is a plain one, and Alt
// alone afterwards still asks for the menu bar.
TEST_F(KeyboardTest, AKeyLetGoElsewhereIsUpInTheKeyStateAndReachesNoWindow) {
  struct Case {
    const char* name;
    Word vk;
  };
  const Case cases[] = {{"Space", VK_SPACE}, {"Alt", VK_MENU}, {"Shift", VK_SHIFT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND top = Top();
    HWND field = Child(top, Rect(0, 0, 50, 20));
    SetFocus(field);
    std::vector<SHORT> heldAtQ;
    Handlers()[field] = [&](HWND, UINT msg, WPARAM w, LPARAM) -> std::optional<LRESULT> {
      if ((msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) && w == 'Q') heldAtQ.push_back(GetKeyState(c.vk));
      return std::nullopt;
    };
    InputKey(c.vk, true);
    Pump();
    Log().clear();
    HeadlessKeyPress('Q', 'q');
    InputKeyLetGoElsewhere(c.vk);
    HeadlessKeyPress('O', 'o');
    Pump();
    ASSERT_EQ(heldAtQ.size(), 1u);
    EXPECT_LT(heldAtQ[0], 0) << "let go only after the keys queued before it";
    EXPECT_GE(GetKeyState(c.vk), 0);
    for (UINT up : {WM_KEYUP, WM_SYSKEYUP})
      for (const TRec& r : Records(0, up)) EXPECT_NE(r.wParam, c.vk) << "a release reached a window";
    EXPECT_TRUE(Records(top, WM_SYSCOMMAND).empty());
    EXPECT_EQ(Seen(field, {WM_KEYDOWN, WM_SYSKEYDOWN}).back(), static_cast<UINT>(WM_KEYDOWN))
        << "O is a plain key";
    Log().clear();
    InputKey(VK_MENU, true);
    InputKey(VK_MENU, false);
    Pump();
    EXPECT_EQ(Records(top, WM_SYSCOMMAND).size(), 1u) << "Alt alone still asks for the menu bar";
    DestroyWindow(top);
    Pump();
  }
}

TEST_F(KeyboardTest, KeysGoToTheFocus) {
  HWND top = Top();
  HWND a = Child(top, Rect(0, 0, 10, 10));
  HWND b = Child(top, Rect(20, 0, 30, 10));
  SetFocus(b);
  Pump();
  Log().clear();
  HeadlessKeyPress('Q', 'q');
  Pump();
  EXPECT_TRUE(Records(a, WM_KEYDOWN).empty());
  EXPECT_EQ(Records(b, WM_KEYDOWN).size(), 1u);
  EXPECT_EQ(Records(b, WM_CHAR).size(), 1u);
}

// Keys typed ahead (queued before any of them is handled) go where they
// would have gone typed one by one: to the window that has the focus when
// each is taken, after the handling of the keys before it, whether that
// handling moved the focus at once or by a message it posted.
TEST_F(KeyboardTest, KeysTypedAheadFollowTheFocusTheKeysBeforeThemSet) {
  const UINT kMoveOn = WM_USER + 7;
  for (bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "the focus moved by a posted message" : "the focus moved at once");
    HWND top = Top();
    HWND first = Child(top, Rect(0, 0, 10, 10));
    HWND second = Child(top, Rect(20, 0, 30, 10));
    // Return in the first window goes on to the second, as a dialog's
    // field does.
    Handlers()[first] = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
      if (m != WM_KEYDOWN || w != VK_RETURN) return std::nullopt;
      if (posted)
        PostMessage(top, kMoveOn, 0, 0);
      else
        SetFocus(second);
      return 0;
    };
    Handlers()[top] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m != kMoveOn) return std::nullopt;
      SetFocus(second);
      return 0;
    };
    SetFocus(first);
    Pump();
    Log().clear();
    for (Byte c : {'a', 'b'}) HeadlessKeyPress(static_cast<Word>(c - 32), c);
    HeadlessKeyPress(VK_RETURN);
    for (Byte c : {'c', 'd'}) HeadlessKeyPress(static_cast<Word>(c - 32), c);
    Pump();
    auto typed = [&](HWND h) {
      std::string s;
      for (const TRec& r : Records(h, WM_CHAR))
        if (r.wParam >= ' ') s += static_cast<char>(r.wParam);
      return s;
    };
    EXPECT_EQ(typed(first), "ab");
    EXPECT_EQ(typed(second), "cd");
    DestroyWindow(top);
    Handlers().clear();
  }
}

// Keys queued while no window has the keyboard (a dialog gone, the next
// window not yet active) wait for the window that takes it next, and keys
// queued for a window that goes reach the focus that follows it.
TEST_F(KeyboardTest, KeysTypedBetweenWindowsReachTheNextOne) {
  HWND dialog = Top();
  HWND field = Child(dialog, Rect(0, 0, 10, 10));
  SetFocus(field);
  Pump();
  HeadlessKeyPress('A', 'a');
  DestroyWindow(dialog);
  ASSERT_EQ(GetFocus(), HWND{0});
  HeadlessKeyPress('B', 'b');
  HWND next = Top();
  HWND edit = Child(next, Rect(0, 0, 10, 10));
  SetFocus(edit);
  Log().clear();
  Pump();
  std::string s;
  for (const TRec& r : Records(edit, WM_CHAR)) s += static_cast<char>(r.wParam);
  EXPECT_EQ(s, "ab");
}

// The display reports the keyboard given to a window that is no longer
// shown (its report was on the way while a typed-ahead key closed it):
// that is news of the past, and the focus stays where the keys put it.
TEST_F(KeyboardTest, AStaleReportOfTheKeyboardGivenToAHiddenWindowMovesNoFocus) {
  HWND owner = Top();
  HWND edit = Child(owner, Rect(0, 0, 10, 10));
  HWND dialog = Top(100, 50, WS_OVERLAPPED | WS_VISIBLE, 0, owner);
  SetActiveWindow(dialog);
  ShowWindow(dialog, SW_HIDE);
  SetActiveWindow(owner);
  SetFocus(edit);
  Pump();
  InputFocusChanged(dialog, true);
  Pump();
  EXPECT_EQ(GetActiveWindow(), owner);
  EXPECT_EQ(GetFocus(), edit);
  // Reported for a shown window, it is the user's doing and counts.
  HWND other = Top();
  SetActiveWindow(owner);
  InputFocusChanged(other, true);
  EXPECT_EQ(GetActiveWindow(), other);
}

TEST_F(KeyboardTest, FocusMessagesNameTheOtherWindow) {
  HWND top = Top();
  HWND a = Child(top, Rect(0, 0, 10, 10));
  HWND b = Child(top, Rect(20, 0, 30, 10));
  SetFocus(a);
  Log().clear();
  EXPECT_EQ(SetFocus(b), a);
  std::vector<TRec> focus;
  for (const TRec& r : Log())
    if (r.msg == WM_SETFOCUS || r.msg == WM_KILLFOCUS) focus.push_back(r);
  ASSERT_EQ(focus.size(), 2u);
  EXPECT_EQ(focus[0].hwnd, a);
  EXPECT_EQ(focus[0].msg, WM_KILLFOCUS);
  EXPECT_EQ(static_cast<HWND>(focus[0].wParam), b);
  EXPECT_EQ(focus[1].hwnd, b);
  EXPECT_EQ(focus[1].msg, WM_SETFOCUS);
  EXPECT_EQ(static_cast<HWND>(focus[1].wParam), a);
  // Disabled windows cannot take the focus; disabling the focus drops it.
  EnableWindow(a, false);
  EXPECT_EQ(SetFocus(a), 0u);
  EXPECT_EQ(GetFocus(), b);
  EnableWindow(b, false);
  EXPECT_EQ(GetFocus(), 0u);
}

TEST_F(KeyboardTest, FocusComesBackWhenTheWindowIsActivatedAgain) {
  HWND first = Top();
  HWND edit = Child(first, Rect(0, 0, 10, 10));
  SetFocus(edit);
  HWND second = Top();
  SetActiveWindow(second);
  EXPECT_EQ(GetFocus(), second);
  SetActiveWindow(first);
  EXPECT_EQ(GetFocus(), edit);
}

// ---- Dialog navigation -----------------------------------------------------------

class DialogTest : public KeyboardTest {
 protected:
  void SetUp() override {
    KeyboardTest::SetUp();
    dlg = Top(300, 200);
    e1 = Child(dlg, Rect(0, 0, 10, 10), WS_VISIBLE | WS_TABSTOP, 1);
    label = Child(dlg, Rect(0, 20, 10, 30), WS_VISIBLE, 2, "&Name");
    e2 = Child(dlg, Rect(0, 40, 10, 50), WS_VISIBLE | WS_TABSTOP, 3);
    e3 = Child(dlg, Rect(0, 60, 10, 70), WS_VISIBLE | WS_TABSTOP | WS_DISABLED, 4);
    wantsTab = Child(dlg, Rect(0, 80, 10, 90), WS_VISIBLE | WS_TABSTOP, 5);
    button = Child(dlg, Rect(0, 100, 10, 110), WS_VISIBLE | WS_TABSTOP, 6, "&Save");
    Handlers()[wantsTab] = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_GETDLGCODE) return DLGC_WANTTAB;
      return std::nullopt;
    };
    Handlers()[label] = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_GETDLGCODE) return DLGC_STATIC;
      return std::nullopt;
    };
    Handlers()[button] = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_GETDLGCODE) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      return std::nullopt;
    };
    SetFocus(e1);
    Pump();
  }
  void Press(std::vector<Word> mods, Word vk, Byte ch = 0) {
    for (Word m : mods) InputKey(m, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) InputKey(*it, false);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
      if (IsDialogMessage(dlg, &m)) continue;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  HWND dlg, e1, label, e2, e3, wantsTab, button;
};

TEST_F(DialogTest, TabAndShiftTabMoveBetweenControls) {
  Press({}, VK_TAB);
  EXPECT_EQ(GetFocus(), e2);
  Press({}, VK_TAB);
  EXPECT_EQ(GetFocus(), wantsTab);  // the disabled one is skipped
  Log().clear();
  Press({}, VK_TAB);
  EXPECT_EQ(GetFocus(), wantsTab);  // it keeps the Tab for itself
  auto chars = Records(wantsTab, WM_CHAR);
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].wParam, 9u);
  SetFocus(e1);
  Press({VK_SHIFT}, VK_TAB);
  EXPECT_EQ(GetFocus(), button);  // wraps around backwards
  Log().clear();
  Press({}, VK_TAB);
  EXPECT_EQ(GetFocus(), e1);
  EXPECT_TRUE(Records(0, WM_CHAR).empty());  // a Tab used for moving makes no character
}

TEST_F(DialogTest, KeysTypedAheadOfATabGoToTheNextControl) {
  // All the keys are queued before the first is handled.
  HeadlessKeyPress('A', 'a');
  HeadlessKeyPress(VK_TAB);
  HeadlessKeyPress('B', 'b');
  Log().clear();
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    if (IsDialogMessage(dlg, &m)) continue;
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  EXPECT_EQ(GetFocus(), e2);
  ASSERT_EQ(Records(e1, WM_CHAR).size(), 1u);
  EXPECT_EQ(Records(e1, WM_CHAR)[0].wParam, WPARAM{'a'});
  ASSERT_EQ(Records(e2, WM_CHAR).size(), 1u);
  EXPECT_EQ(Records(e2, WM_CHAR)[0].wParam, WPARAM{'b'});
}

TEST_F(DialogTest, AltAcceleratorsFocusAndClick) {
  Log().clear();
  Press({VK_MENU}, 'S', 's');
  EXPECT_EQ(GetFocus(), button);
  EXPECT_EQ(Records(button, BM_CLICK).size(), 1u);
  // A label's accelerator focuses the control after it.
  Press({VK_MENU}, 'N', 'n');
  EXPECT_EQ(GetFocus(), e2);
  // Nobody owns Alt+Q: used up quietly.
  Press({VK_MENU}, 'Q', 'q');
  EXPECT_EQ(GetFocus(), e2);
}

}  // namespace
