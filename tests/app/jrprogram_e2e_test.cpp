// The real program on a private X server, driven with xdotool as a user
// would: first start (password), Open, a page typed, Next and Prior, Exit.
// What was typed is then read back from the tables.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "controls/ovcbase.h"
#include "framework/stdate.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

bool OnPath(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(JournalProgram, FirstStartOpenTypeSwitchAndExitUnderX) {
#ifndef QUORVEL_PROGRAM
  GTEST_SKIP() << "program path not known";
#else
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
  TTempDir home;
  // No blend, so typing starts as soon as the page is up.
  std::ofstream(home / "jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
  // The button band sits at the window's right edge: Open at 8, Prior at
  // 104, Next at 136 and Exit at 232 below the 105-pixel date panel.
  const std::string script = R"SH(
set -u
fd=$(mktemp); exec 3>"$fd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for i in $(seq 100); do [ -s "$fd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$fd")"
QUORVEL_HOME="$HOME_DIR" "$PROGRAM" &
prog=$!
# Every step waits for the state the next one needs (up to 20 s), never a
# fixed time: on a loaded machine the program may be slow to show or close a
# dialog, and keys typed too early would go to the wrong window.
win() { for i in $(seq 200); do w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1); [ -n "$w" ] && { echo "$w"; return; }; sleep 0.1; done; }
gone() { for i in $(seq 200); do [ -z "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ] && return; sleep 0.1; done; }
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 0.5; }
# The editor is up when its page area, left of the button band, turns white.
editor_up() {
  for i in $(seq 200); do
    eval "$(xdotool getwindowgeometry --shell "$main")"
    c=$(/usr/bin/python3 -c "from PIL import ImageGrab; print(ImageGrab.grab(xdisplay='$DISPLAY').getpixel(($X + 300, $Y + 300))[:3])" 2>/dev/null)
    [ "$c" = "(255, 255, 255)" ] && return
    sleep 0.1
  done
}
typein() { w=$(win "$1"); xdotool windowfocus --sync "$w" 2>/dev/null; xdotool type --delay 20 "$2"; xdotool key Return; gone "$1"; }
typein 'Quorvel Password' secret
main=$(win '^Quorvel$')
click 680 $((125 + 8 + 10))
typein 'Quorvel Password' SeCrEt
editor_up
xdotool windowfocus --sync "$main" 2>/dev/null
xdotool type --delay 10 'typed under x'; sleep 0.3
click 680 $((125 + 136 + 10))
xdotool type --delay 10 'next day'; sleep 0.3
click 680 $((125 + 104 + 10))
click 680 $((125 + 232 + 10))
for i in $(seq 200); do kill -0 $prog 2>/dev/null || break; sleep 0.1; done
kill -0 $prog 2>/dev/null && { kill -9 $prog; status=9; } || { wait $prog; status=$?; }
kill $xvfb; wait $xvfb 2>/dev/null; rm -f "$fd"
exit $status
)SH";
  const std::string path = home / "drive.sh";
  std::ofstream(path) << script;
  const std::string cmd = "HOME_DIR='" + home.Path() + "' PROGRAM='" QUORVEL_PROGRAM "' bash '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the program did not end through Exit";

  ::setenv("QUORVEL_HOME", home.Path().c_str(), 1);
  InstallHeadlessBackend();
  InitApplication();
  {
    auto data = OpenTableJournal(home.Path(), "TIMBU", [](const TffJournalCase&) { return true; });
    const int32_t today = StDate::CurrentDayNumber();
    jr::TPageRecord page;
    std::string text;
    ASSERT_TRUE(data->FindPageByDate(today, page, text));
    EXPECT_NE(text.find("typed under x"), std::string::npos);
    ASSERT_TRUE(data->FindPageByDate(today + 1, page, text));
    EXPECT_NE(text.find("next day"), std::string::npos);
  }
  DoneApplication();
  FreeDefaultController();
  UninstallDisplayBackend();
  ::unsetenv("QUORVEL_HOME");
#endif
}

}  // namespace
