#!/usr/bin/python3
"""Drives the journal program as a user would, on a private X server with a
window manager, through real key and mouse events (xdotool), and keeps a
screenshot of every step.

Every wait polls for the state the next step needs and gives up after a
bounded time: on a loaded machine the program may be slow to show or close a
window, and keys typed too early would go to the wrong window.

Usage: jrprogram_drive.py ROAD PROGRAM HOME SHOTS LAYOUT PASSWORD TEXT [TEXT2 PDF]
  ROAD "road":   first-start password (typed twice), Open, pick size 14,
                 type TEXT, make it bold, Next, type TEXT2, Prior, print to
                 PDF, Exit, then start again, Open to see the page, and make
                 the window larger.
  ROAD "typing": first-start password (typed twice), Open, type TEXT, Exit.
  ROAD "modal":  first-start password (typed twice), Tools > Pack Tables,
                 then clicks on the main window's menu bar while the dialog
                 is up (no menu may open), Close, the bar works again, Exit.
  ROAD "pack":   first-start password (typed twice), Open, type TEXT,
                 Tools > Pack Tables (backup first), the pack ends, Exit;
                 start again, Open, Next, type TEXT2, Prior (the page is
                 saved), kill the program; start again: no question, Open,
                 Exit.
  ROAD "keys":   first-start password (typed twice), Open, press the keys
                 named in TEXT (xdotool key names, blank-separated), Exit.
  ROAD "backup": first-start password (typed twice), Tools > Backup, type the
                 folder TEXT over the offered one, Backup, wait for the
                 archive and the closing message, Close, Exit.
  ROAD "dialogkeys": first-start password (typed twice), Tools > Backup,
                 Escape closes it; Options > Program Options, Change...,
                 the old password, Return, TEXT, Return, TEXT again, Return:
                 the dialog closes with no message; Escape closes the
                 options, Exit.
  ROAD "typeahead": first-start password (typed twice), Open with the
                 3-second blend, type TEXT the moment the password dialog
                 is gone (during the blend), wait 5 s, type TEXT2, Exit.
  ROAD "size":   first-start password (typed twice), Open, type TEXT at the
                 default size, pick 14 with the mouse, Next, Prior, Exit, start again,
                 Open: the text's height in pixels is the same after the
                 pick, after Next and Prior and after the new start, and
                 14/10 of the default's.
  ROAD "copy":   first-start password (typed twice), Open, type TEXT, Exit;
                 copy the program folder to TEXT2 (a path), start the copy,
                 Open, type " (copy)", Exit; move the original away (HOME +
                 ".moved"), start the copy again, Open, Exit.
  ROAD "accents": first-start password (typed twice), Tools > Backup, type
                 the folder TEXT, Backup, the closing message, Close; Tools >
                 Restore, type the folder TEXT again, Restore, Yes, the
                 closing message, Close, Exit.
  ROAD "second": first-start password (typed twice), Open, type TEXT,
                 minimise the window, start the program again: it ends
                 at once with no window or message of its own and the
                 first window comes forward; Exit.
  ROAD "restore": first-start password (typed twice); the main window
                 minimised and restored as a taskbar does it: the menu bar is
                 drawn again as it was and Alt+O opens the journal's
                 password dialog; with the dialog up the main window
                 minimised and restored: the dialog comes back with it and
                 takes the password; Exit.
  ROAD "twobackups": first-start password (typed twice), Open; Tools >
                 Backup, the folder TEXT typed over the offered one, Alt+B,
                 the archive and the closing message, Alt+C; Tools > Backup
                 again, the folder TEXT2 typed over the remembered one (End,
                 Shift+Home, the folder and a stray letter rubbed out with
                 BackSpace), Alt+B, the archive there too, Alt+C, Exit.
  ROAD "keyboard": first-start password (typed twice); by keys alone:
                 Alt+O (the Open button), the password, "today", F6 and
                 Tab to the page colour, Down (the page shows it),
                 Shift+F6, " more", Alt+S, Right, Return (the next day),
                 Alt+O P, Tab to Change..., Space, Escape, Escape; Alt+T B,
                 the folder TEXT (not there yet) typed, Alt+B, Y to make
                 it, the closing message, Alt+C; Space on the Open button
                 asks for the password, Escape; Alt+E.
  ROAD "menukeys": first-start password (typed twice); with the journal
                 closed, then with the page open and focused: Alt and each
                 menu's letter drops that menu and Escape closes it; F10
                 drops the first and Right the next ones in turn, Escape
                 closes; F10 and Left reach About, Return shows it. Alt+T
                 then B opens the Backup dialog; on the page, TEXT typed
                 after the menus reaches it; Exit.
  ROAD "forward": first-start password (typed twice); another program's
                 window covers the journal and takes the keys; a second
                 start brings the journal forward, the active window above
                 the other; with Tools > Backup up and covered again, a
                 second start brings the dialog forward above the journal,
                 the active window; both minimised, a second start brings
                 both back, the dialog holding the keys; Escape, Exit.
  ROAD "forward-unmanaged": the same without a window manager (the
                 focus window and the root's stacking instead of the
                 manager's), and without minimising.
  ROAD "taskbar": first-start password (typed twice), Open, Select Day; with
                 the date dialog up a taskbar click on the journal's entry
                 minimises the journal and its dialog, another brings both
                 back with the dialog holding the keys; Escape, Exit (the
                 taskbar's requests are made as a taskbar makes them).
  ROAD "layouts": first-start password (typed twice) under LAYOUT; then for
                 each layout named in TEXT (blank-separated) the layout is
                 switched while the program runs and the same password, typed
                 the same way (letters off the layout through a spare key),
                 opens the page: Open the first time, then Hide and Show;
                 Exit.
  ROAD "burst":  TEXT first starts, each in a fresh program folder under
                 HOME: the first password and its confirmation typed in one
                 burst (PASSWORD, Return, PASSWORD, Return, one xdotool
                 call, no pause between keys); the dialog must close with no
                 message and the main window show; Exit. With TEXT2
                 "stopped" the program is stopped (SIGSTOP) from before the
                 burst until it is all sent, so every key waits in its queue
                 behind the ones before it, as on a machine too busy to
                 keep up; with "running" it reads them as they come.
  ROAD "telling": first-start password (typed twice), Open, pages typed on
                 five days (each Next saves one), the program killed with
                 the last saves in its journal files; TEXT spoils them:
                 "foreign" hands every journal file to the user nobody,
                 "damaged" writes four bad bytes into the largest one,
                 "refused" (after an Exit instead of the kill) makes the
                 password table's blocks newer than its header. Started
                 again, the first window is the one that says what was not
                 brought back (TEXT2 its title), never the first-start
                 password; Return closes it, and the program ends or (the
                 password kept) shows its main window, and Exit ends it;
                 for "foreign" Return is the default answer, which stops
                 the program before anything is written. With
                 "foreign-again" the program is started twice more after
                 the kill, by keys alone: each start's first window must be
                 the same question, Return must end the program with the
                 journal's folder as it was; then the files are given back
                 to the account as the window's commands do (renamed back
                 where a start set them aside), for the test to read every
                 save back.
  ROAD "giveup": first-start password (typed twice), Exit; started again,
                 Open, pages typed on three days, the program killed; its
                 journal files handed to the user nobody, the data folder
                 made a shared one with the sticky bit owned by another
                 account, and the program started without the right to
                 rename others' files there. The first window must be the
                 question (TEXT its title): "y" answers Yes, and a second
                 window of that title must say at once what could not be
                 done (Return closes it) before the main window; Exit; two
                 more starts must show the main window first, asking
                 nothing.
  ROAD "letters": first-start password (typed twice); Tools > Pack Tables
                 by keys, Alt+P packs (the backup first), Alt+C closes; Alt
                 pressed and let go alone marks the first menu title, Down
                 drops its menu, Escape twice leaves; Alt alone, Right moves
                 the mark, Return drops that menu; Alt alone, Left, Return
                 shows About; Alt+O, AltGr, Alt with a click and Alt+Tab
                 each leave no title marked (Alt alone marks one after
                 each); Open, type TEXT, Exit. For a layout with AltGr.
  ROAD "caret":  first-start password (typed twice), Open, type "day1 text.",
                 Next, "day2 text.", Prior, "+prior", Next, "+next", Select
                 Day, Return (today), "+chosen"; Exit, start again, Open,
                 "+open", Exit: every word typed goes after the page's text.
  ROAD "clickburst": first-start password (typed twice), Open; TEXT2 times,
                 each on a page of its own (Next), beside two busy loops per
                 core: a press on the page the program takes, then, with the
                 program stopped until all is sent, the release, TEXT typed
                 at 40 ms a key, a click on the Font box, End, Shift+Home and
                 "Courier New"; the box shows it, Return; Exit.
LAYOUT is an xkb layout, with its variant in brackets: "de", "us(intl)".
With QUORVEL_E2E_STACKS naming a folder, a failed step leaves there the
stacks of every thread of each program still running (gdb), for hangs.
Exit status 0 when every step was seen through; otherwise the step that
failed is printed.
"""
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

from PIL import ImageGrab

# Places in the main window (client coordinates, below the 20-pixel menu
# bar): the 105-pixel date panel, then the 88-pixel button band at the right
# edge of the 720-pixel window; the editor sits below the date panel with its
# toolbar (66 pixels) on top of the page.
MENU = 20
BAND_X = 720 - 88 + 44
BUTTON_Y = {"open": 8, "hide": 40, "show": 72, "prior": 104, "next": 136, "select": 168,
            "exit": 232}
EDITOR_Y = MENU + 105
BOLD_BUTTON = (216 + 11, EDITOR_Y + 22 + 11)
SIZE_TEXT = (160 + 3, EDITOR_Y + 18 + 3, 160 + 30, EDITOR_Y + 18 + 19)
# The page fills what the panels leave of the 720 x 499 window (its client
# area is 479 high below the menu bar).
PAGE_AREA = (4, EDITOR_Y + 66 + 4, 720 - 88 - 24, MENU + 479 - 4)  # left, top, right, bottom
REPORTS_MENU = (116, 10)
TOOLS_MENU = (225, 10)
PRINT_ITEM = (140, 34)
BACKUP_ITEM = (248, 34)

WAIT = 40.0  # seconds any one state may take to appear, on a busy machine too


class StepFailed(Exception):
    pass


def die_with_driver():
    # A driver killed outright (a test run timed out) takes its X server,
    # window manager and program with it instead of leaving them running.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Driver:
    def __init__(self, shots):
        self.shots = shots
        self.display = None
        self.procs = []
        self.programs = []  # the journal programs started, a subset of procs
        self.count = 0
        self.size10 = None  # the size picker's ink while it shows "10"

    # ---- processes -----------------------------------------------------------------

    def start_x(self, layout, manager=True):
        self.managed = manager
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp",
             # A server reset (when its last client leaves) would drop the layout.
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_driver)
        os.close(write_end)
        self.procs.append(xvfb)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                raise StepFailed("Xvfb did not report its display")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise StepFailed("Xvfb ended before it reported its display")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display
        if manager:
            wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=die_with_driver)
            self.procs.append(wm)
            self.until("the window manager", lambda: "window id #" in self.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False))
        self.set_layout(layout)

    def set_layout(self, layout):
        name, _, variant = layout.rstrip(")").partition("(")
        self.run(["setxkbmap", "-layout", name] + (["-variant", variant] if variant else []))
        if "+%s+" % layout not in self.run(["setxkbmap", "-print"]):
            raise StepFailed("keyboard layout " + layout + " not taken")

    def start_program(self, program, home, preexec_fn=die_with_driver, **more_env):
        env = dict(os.environ, QUORVEL_HOME=home, **more_env)
        p = subprocess.Popen([program], env=env, preexec_fn=preexec_fn)
        self.procs.append(p)
        self.programs.append(p)
        return p

    def wait_exit(self, proc, what):
        try:
            rc = proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise StepFailed(what + ": the program did not end")
        if rc != 0:
            raise StepFailed(what + ": the program ended with status %d" % rc)

    def save_stacks(self):
        """With QUORVEL_E2E_STACKS naming a folder, keeps every thread's
        stack of each program still running, before it is stopped: where a
        program hangs shows there."""
        folder = os.environ.get("QUORVEL_E2E_STACKS")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        for p in self.programs:
            if p.poll() is not None:
                continue
            path = os.path.join(folder, "stacks-%d.txt" % p.pid)
            with open(path, "w") as out:
                try:
                    subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt", "-p", str(p.pid)],
                                   stdout=out, stderr=subprocess.STDOUT, timeout=120)
                except (OSError, subprocess.TimeoutExpired) as e:
                    out.write("gdb failed: %s\n" % e)
            print("stacks of program %d in %s" % (p.pid, path), file=sys.stderr)

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    @staticmethod
    def run(args, check=True):
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=WAIT)
        if check and r.returncode != 0:
            raise StepFailed(" ".join(args) + " failed")
        return r.stdout.decode(errors="replace")

    # ---- waiting -------------------------------------------------------------------

    @staticmethod
    def until(what, test, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            value = test()
            if value:
                return value
            if time.monotonic() > deadline:
                raise StepFailed("waited in vain for " + what)
            time.sleep(0.05)

    def find(self, name, besides=()):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", name], check=False)
        ids = [i for i in out.split() if i not in besides]
        return ids[0] if ids else None

    def window_names(self):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", "."], check=False)
        names = [self.run(["xdotool", "getwindowname", i], check=False).strip() for i in out.split()]
        return ", ".join('"%s"' % n for n in names if n)

    def window(self, name):
        return self.until("window " + name, lambda: self.find(name))

    def gone(self, name):
        self.until("window " + name + " to close", lambda: self.find(name) is None)

    def activate(self, win):
        if not self.managed:
            # Without a manager a window comes up and takes the keys as asked.
            self.run(["xdotool", "windowraise", win, "windowfocus", win], check=False)
            self.until("window " + win + " to get the focus", lambda: self.active() == win)
            return
        # windowactivate --sync can wait for ever; this wait is bounded.
        self.run(["xdotool", "windowactivate", win], check=False)
        self.until("window " + win + " to get the focus",
                   lambda: self.run(["xdotool", "getactivewindow"], check=False).strip() == win)

    def active(self):
        """The active window as the window manager announces it
        (_NET_ACTIVE_WINDOW), or the focus window without a manager; in
        decimal, as xdotool names windows."""
        if not self.managed:
            return self.run(["xdotool", "getwindowfocus"], check=False).strip()
        out = self.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
        return str(int(out.split("#")[1].split(",")[0], 16)) if "#" in out else ""

    def stacking(self):
        """The shown top-level windows from the bottom up, in decimal: the
        manager's list, or without one the root's children."""
        if self.managed:
            out = self.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], check=False)
            return [str(int(w.strip(), 16)) for w in out.split("#")[1].split(",")] if "#" in out else []
        shown = set(self.run(["xdotool", "search", "--onlyvisible", "--name", "."], check=False).split())
        ids = [str(int(line.split()[0], 16)) for line in
               self.run(["xwininfo", "-root", "-children"]).splitlines()
               if line.strip().startswith("0x")]
        return [w for w in reversed(ids) if w in shown]

    def above(self, upper, lower):
        order = self.stacking()
        return upper in order and lower in order and order.index(upper) > order.index(lower)

    def origin(self, win):
        x = y = None
        for line in self.run(["xwininfo", "-id", win]).splitlines():
            line = line.strip()
            if line.startswith("Absolute upper-left X:"):
                x = int(line.split(":")[1])
            elif line.startswith("Absolute upper-left Y:"):
                y = int(line.split(":")[1])
        return x, y

    # ---- the screen ----------------------------------------------------------------

    def grab(self):
        return ImageGrab.grab(xdisplay=self.display)

    def shot(self, name):
        self.count += 1
        self.grab().save(os.path.join(self.shots, "%02d-%s.png" % (self.count, name)))

    def pixel(self, win, x, y):
        """The colour at (x, y) of the window, or None while the window lies
        (even for a moment, as while the manager places it back) outside the
        screen."""
        ox, oy = self.origin(win)
        if ox is None or oy is None:
            return None
        screen = self.grab()
        at = (ox + x, oy + y)
        if not (0 <= at[0] < screen.width and 0 <= at[1] < screen.height):
            return None
        return screen.getpixel(at)[:3]

    def dark(self, win, box):
        ox, oy = self.origin(win)
        l, t, r, b = box
        area = self.grab().crop((ox + l, oy + t, ox + r, oy + b)).convert("L")
        return sum(area.histogram()[:60])

    def ink(self, win):
        """Dark pixels on the page: the text (the red end-of-text line and
        a selection's colours are lighter than this)."""
        return self.dark(win, PAGE_AREA)

    # ---- input ---------------------------------------------------------------------

    def click(self, win, x, y):
        self.run(["xdotool", "mousemove", "--window", win, str(x), str(y), "click", "1"])

    def button(self, win, name, width=720):
        self.click(win, BAND_X + width - 720, EDITOR_Y + BUTTON_Y[name] + 12)

    def type(self, text):
        # A letter the layout lacks is typed through a spare key that xdotool
        # maps to it for half the delay: long enough that the program reads
        # the changed map before the key is given back, on a loaded machine
        # too (at a tenth of a second, two busy loops per core beside it
        # lost letters).
        run = ""
        for c in text + "\0":
            if c == "\0" or (ord(c) > 0x7F) != (run[-1:] > "\x7f"):
                if run:
                    slow = run[0] > "\x7f"
                    self.run(["xdotool", "type", "--delay", "1000" if slow else "15", run])
                run = ""
            if c != "\0":
                run += c

    def key(self, *keys):
        self.run(["xdotool", "key"] + list(keys))

    def password(self, text, twice=False):
        """Types the password; a first one is typed twice (Return goes on
        from the first field to the second)."""
        dlg = self.window("^Quorvel Password$")
        self.activate(dlg)
        self.type(text)
        self.key("Return")
        if twice:
            self.type(text)
            self.key("Return")
        self.gone("^Quorvel Password$")

    def open_journal(self, main, password):
        self.button(main, "open")
        self.password(password)
        # The page is up when its area, under the toolbar, turns white and
        # the size picker shows the page's size.
        self.until("the editor's page", lambda: self.pixel(main, 300, 300) == (255, 255, 255))
        self.until("the editor's toolbar", lambda: self.dark(main, SIZE_TEXT) > 0)
        if self.size10 is None:
            self.size10 = self.dark(main, SIZE_TEXT)

    def main_window(self):
        # After a first password the key is derived before the window shows,
        # which takes a loaded machine far longer than any other step.
        main = self.until("window ^Quorvel$", lambda: self.find("^Quorvel$"), timeout=3 * WAIT)
        # The date panel is painted blue once the window is up.
        self.until("the main window's painting",
                   lambda: self.pixel(main, 10, MENU + 10) == (0, 0, 255))
        return main

    def bar_titles(self, main):
        """Centres of the menu bar's titles, left to right: runs of dark
        text pixels along the bar, split where the gap is wider than a
        letter's."""
        ox, oy = self.origin(main)
        img = self.grab().convert("L")
        columns = [x for x in range(0, 600)
                   if any(img.getpixel((ox + x, oy + y)) < 80 for y in range(4, MENU - 3))]
        runs = []
        for x in columns:
            if runs and x - runs[-1][1] <= 6:
                runs[-1][1] = x
            else:
                runs.append([x, x])
        return [(a + b) // 2 for a, b in runs]

    def six_titles(self, main):
        """The centres of the menu bar's six titles, once all are drawn."""
        return self.until("the menu bar's six titles",
                          lambda: (lambda t: t if len(t) == 6 else None)(self.bar_titles(main)))

    def menu_open_under(self, main, x):
        """A drop-down covers the blue date panel just below the title."""
        return self.pixel(main, x + 10, MENU + 14) != (0, 0, 255)

    def windows(self, name):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", name], check=False)
        return out.split()

    def steady_ink(self, main, what, accept):
        """Waits until the page's ink passes `accept` twice in a row, so a
        page still being painted is not taken for the finished one."""
        last = [None]

        def test():
            n = self.ink(main)
            ok = accept(n) and last[0] == n
            last[0] = n
            return ok

        self.until(what, test)
        print("%s: %d dark pixels" % (what, last[0]), flush=True)
        return last[0]


def road(d, program, home, password, text, text2, pdf):
    proc = d.start_program(program, home)
    d.window("^Quorvel Password$")
    d.shot("first-start-password")
    d.password(password, twice=True)
    main = d.main_window()
    d.shot("main-window")

    d.open_journal(main, password.swapcase())
    d.shot("page-open")
    # Size 14 from the size picker's list (F4 opens it, two rows down from
    # "10"), then back to the page.
    d.click(main, SIZE_TEXT[0] + 4, SIZE_TEXT[1] + 6)
    d.key("F4")
    d.key("Down", "Down", "Return")
    d.until("size 14 in the picker", lambda: d.dark(main, SIZE_TEXT) != d.size10)
    d.shot("size-14")
    d.click(main, PAGE_AREA[0] + 20, PAGE_AREA[1] + 20)
    d.type(text)
    plain = d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("page-typed")

    # Select the line, then the toolbar's bold control.
    d.key("shift+Home")
    d.click(main, *BOLD_BUTTON)
    d.key("End")
    bold = d.steady_ink(main, "the page in bold", lambda n: n > plain * 1.15)
    d.shot("page-bold")

    d.button(main, "next")
    d.steady_ink(main, "an empty page for the next day", lambda n: n < 40)
    d.shot("next-day")
    d.type(text2)
    d.steady_ink(main, "the next day's typed page", lambda n: n > 0)
    d.shot("next-day-typed")

    d.button(main, "prior")
    d.steady_ink(main, "the first page back, in bold", lambda n: abs(n - bold) < bold * 0.08)
    d.shot("back-to-first-page")

    d.click(main, *REPORTS_MENU)
    d.until("the Reports menu", lambda: d.pixel(main, *PRINT_ITEM) != (0, 0, 255))
    d.shot("reports-menu")
    d.click(main, *PRINT_ITEM)
    dlg = d.window("^Print$")
    d.activate(dlg)
    d.shot("print-dialog")
    d.key("alt+f")
    d.type(pdf)
    d.shot("print-file-name")
    d.key("Return")
    d.gone("^Print$")
    d.until("the PDF file", lambda: os.path.exists(pdf) and os.path.getsize(pdf) > 0)
    d.shot("printed")
    # The printed sheet itself, beside the screenshots.
    d.count += 1
    d.run(["pdftoppm", "-r", "50", "-png", "-singlefile", "-f", "1", "-l", "1", pdf,
           os.path.join(d.shots, "%02d-printed-sheet" % d.count)])

    d.button(main, "exit")
    d.wait_exit(proc, "Exit")
    d.shot("after-exit")

    proc = d.start_program(program, home)
    main = d.main_window()
    d.shot("started-again")
    d.open_journal(main, password)
    d.steady_ink(main, "the saved page, in bold", lambda n: abs(n - bold) < bold * 0.08)
    d.shot("saved-page-again")
    # A larger window gives the page more room, down to its bottom right.
    d.run(["xdotool", "windowsize", main, "1000", "700"])
    # The button band at the new right edge, the page beside it down to the
    # bottom (the window's new area is white before the program paints it).
    d.until("the page to fill the larger window",
            lambda: d.pixel(main, 1000 - 10, 700 - 40) == (0, 0, 255)
            and d.pixel(main, 1000 - 88 - 30, 700 - 30) == (255, 255, 255))
    d.shot("larger-window")
    d.button(main, "exit", width=1000)
    d.wait_exit(proc, "Exit after starting again")


def typing(d, program, home, password, text):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.shot("page-open")
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("page-typed")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def modal(d, program, home, password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    titles = d.six_titles(main)
    reports, tools = titles[2], titles[4]
    d.click(main, tools, MENU // 2)
    d.until("the Tools menu", lambda: d.menu_open_under(main, tools))
    d.shot("tools-menu")
    d.key("p")
    dlg = d.window("^Pack Tables Utility$")
    d.until("the pack dialog to be active",
            lambda: d.run(["xdotool", "getactivewindow"], check=False).strip() == dlg)
    d.shot("pack-dialog")

    # The main window is blocked: its menu bar opens nothing, and a click on
    # it brings the dialog forward again.
    for name, x in (("reports", reports), ("tools", tools)):
        d.click(main, x, MENU // 2)
        time.sleep(1.0)
        d.shot("click-on-blocked-" + name)
        if d.menu_open_under(main, x):
            raise StepFailed("the %s menu opened under the modal dialog" % name)
        d.until("the pack dialog to come forward",
                lambda: d.run(["xdotool", "getactivewindow"], check=False).strip() == dlg)
    if len(d.windows("^Pack Tables Utility$")) != 1 or len(d.windows("^Quorvel$")) != 1:
        raise StepFailed("a second dialog or a message came up")

    d.key("alt+c")
    d.gone("^Pack Tables Utility$")
    d.activate(main)
    d.click(main, reports, MENU // 2)
    d.until("the Reports menu after the dialog", lambda: d.menu_open_under(main, reports))
    d.shot("reports-menu-again")
    # The first Escape closes the drop-down, the second leaves the bar.
    d.key("Escape", "Escape")
    d.until("the Reports menu to close", lambda: not d.menu_open_under(main, reports))
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def pack(d, program, home, password, text, text2):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("page-typed")
    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, 240, 34) != (0, 0, 255))
    d.key("p")
    dlg = d.window("^Pack Tables Utility$")
    d.activate(dlg)
    d.shot("pack-dialog")
    d.key("Return")
    d.until("the backup before the pack",
            lambda: os.path.exists(os.path.join(home, "temp", "jrbackup.001")), timeout=60)
    d.until("the pack's progress window to close",
            lambda: d.find("^Packing Tables$") is None and d.find("^Backup Progress$") is None, timeout=60)
    d.shot("pack-ended")
    d.activate(dlg)
    d.key("alt+c")
    d.gone("^Pack Tables Utility$")
    d.shot("packed")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after the pack")

    proc = d.start_program(program, home)
    main = d.main_window()
    d.open_journal(main, password)
    d.button(main, "next")
    d.steady_ink(main, "an empty page for the next day", lambda n: n < 40)
    d.type(text2)
    d.steady_ink(main, "the next day's typed page", lambda n: n > 0)
    d.button(main, "prior")
    d.steady_ink(main, "the first page back", lambda n: n > 40)
    d.shot("before-the-kill")
    proc.kill()
    proc.wait()

    proc = d.start_program(program, home)
    main = d.main_window()
    d.shot("started-after-the-kill")
    for name in ("Journal Recovery", "^Confirm$", "^Information$", "^Error$"):
        if d.find(name):
            raise StepFailed("a question or message at the start after the kill: " + name)
    d.open_journal(main, password)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after the kill")


def keys(d, program, home, password, names):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.shot("page-open")
    d.key(*names.split())
    d.steady_ink(main, "the composed characters", lambda n: n > 0)
    d.shot("page-typed")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def run_backup(d, main, dlg, folder):
    """Alt+B in the Backup dialog: the archive in `folder`, then
    close_after_message."""
    d.key("alt+b")
    archive = os.path.join(folder, "jrbackup.001")
    # A disk prompt would come up before the archive is there and stop here.
    d.until("the archive in " + folder, lambda: os.path.exists(archive))
    close_after_message(d, main, dlg, "^Backup Data$", "backup-complete")


def close_after_message(d, main, dlg, title, shot):
    """The closing message of a folder dialog's work answered with Return,
    then Alt+C closes the dialog."""
    box = d.until("the closing message", lambda: d.find("^Quorvel$", besides=(main,)))
    d.activate(box)
    d.shot(shot)
    d.key("Return")
    d.until("the closing message to close", lambda: d.find("^Quorvel$", besides=(main,)) is None)
    d.activate(dlg)
    d.key("alt+c")
    d.gone(title)


def backup(d, program, home, password, folder):
    # The offered folder lies in the documents of a home of the test's own.
    proc = d.start_program(program, home, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    d.password(password, twice=True)
    main = d.main_window()
    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, *BACKUP_ITEM) != (0, 0, 255))
    d.shot("tools-menu")
    d.click(main, *BACKUP_ITEM)
    dlg = d.window("^Backup Data$")
    d.activate(dlg)
    d.shot("backup-dialog")
    # The folder field has the focus: the typed folder replaces the offered one.
    d.key("Home", "shift+End")
    d.type(folder)
    d.key("Tab")
    d.shot("folder-typed")
    run_backup(d, main, dlg, folder)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


OPTIONS_CHANGE_BUTTON = (130 + 20, 38 + 12)  # "Change..." in the options dialog


def dialogkeys(d, program, home, password, new_password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    titles = d.six_titles(main)

    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, *BACKUP_ITEM) != (0, 0, 255))
    d.click(main, *BACKUP_ITEM)
    dlg = d.window("^Backup Data$")
    d.activate(dlg)
    d.shot("backup-dialog")
    d.key("Escape")
    d.gone("^Backup Data$")
    d.shot("backup-closed-by-escape")

    options_title = titles[3]
    d.activate(main)
    d.click(main, options_title, MENU // 2)
    d.until("the Options menu", lambda: d.menu_open_under(main, options_title))
    d.key("p")
    options = d.window("^Options$")
    d.activate(options)
    d.click(options, *OPTIONS_CHANGE_BUTTON)
    change = d.window("^Change Password$")
    d.activate(change)
    d.shot("change-password")
    d.type(password)
    d.key("Return")
    d.type(new_password)
    d.key("Return")
    d.type(new_password)
    d.key("Return")
    d.gone("^Change Password$")
    d.shot("change-password-closed")
    time.sleep(1.0)
    for name in ("^Quorvel$",):
        if d.find(name, besides=(main,)):
            raise StepFailed("a message after the password change")
    d.activate(options)
    d.key("Escape")
    d.gone("^Options$")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def keyboard(d, program, home, password, folder):
    """The journal by keys alone: Open, the page's colour from its toolbar,
    the next day from the date dialog, Change... in Options, a backup to a
    folder made on the way, and the Open button after it."""
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.activate(main)
    # Alt+O is the Open button's, though the Options menu has O too.
    d.key("alt+o")
    d.password(password)
    d.until("the editor's page", lambda: d.pixel(main, 300, 300) == (255, 255, 255))
    d.type("today")
    d.steady_ink(main, "today's words", lambda n: n > 0)
    # F6 to the toolbar; Font, Size, B, I, U, then the page colour, whose
    # next colour shows on the page at once.
    d.key("F6")
    d.key("Tab", "Tab", "Tab", "Tab", "Tab")
    d.key("Down")
    d.until("the page in its new colour", lambda: d.pixel(main, 300, 300) != (255, 255, 255))
    d.shot("page-colour")
    # Back to the page, which takes the keys again.
    d.key("shift+F6")
    d.type(" more")
    # Select Day: the arrows move the day, Return takes it (a new, empty page).
    d.key("alt+s")
    cal = d.window("^Select Page Date$")
    d.activate(cal)
    d.key("Right")
    d.key("Return")
    d.gone("^Select Page Date$")
    d.until("the next day's empty page", lambda: d.ink(main) == 0)
    d.shot("next-day")
    # Options: Tab from the web site to Change..., Space opens it.
    d.key("alt+o", "p")
    options = d.window("^Options$")
    d.activate(options)
    d.key("Tab")
    d.key("space")
    change = d.window("^Change Password$")
    d.shot("change-password")
    d.activate(change)
    d.key("Escape")
    d.gone("^Change Password$")
    d.activate(options)
    d.key("Escape")
    d.gone("^Options$")
    # A backup to a folder that is not there yet: made on the way.
    d.activate(main)
    d.key("alt+t", "b")
    dlg = d.window("^Backup Data$")
    d.activate(dlg)
    d.key("Home", "shift+End")
    d.type(folder)
    d.key("alt+b")
    ask = d.window("^Confirm$")
    d.activate(ask)
    d.shot("make-the-folder")
    d.key("y")
    d.until("the archive in " + folder, lambda: os.path.exists(os.path.join(folder, "jrbackup.001")))
    close_after_message(d, main, dlg, "^Backup Data$", "backup-complete")
    # The page went with the tool; the Open button has the keys.
    d.activate(main)
    d.key("space")
    d.window("^Quorvel Password$")
    d.key("Escape")
    d.gone("^Quorvel Password$")
    d.key("alt+e")
    d.wait_exit(proc, "Exit")


def text_height(d, win):
    """Rows of the page holding text: from the first row with at least three
    dark pixels to the last (the caret is one pixel wide)."""
    ox, oy = d.origin(win)
    l, t, r, b = PAGE_AREA
    area = d.grab().crop((ox + l, oy + t, ox + r, oy + b)).convert("L")
    w, h = area.size
    px = area.load()
    rows = [y for y in range(h) if sum(1 for x in range(w) if px[x, y] < 60) >= 3]
    return rows[-1] - rows[0] + 1 if rows else 0


def steady_height(d, win, what, accept):
    last = [None]

    def test():
        n = text_height(d, win)
        ok = accept(n) and last[0] == n
        last[0] = n
        return ok

    d.until(what, test)
    print("%s: %d pixels high" % (what, last[0]), flush=True)
    return last[0]


def typeahead(d, program, home, password, text, text2):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.button(main, "open")
    dlg = d.window("^Quorvel Password$")
    d.activate(dlg)
    d.type(password)
    d.key("Return")
    # The writer starts at once, while the page fades in.
    d.gone("^Quorvel Password$")
    d.type(text)
    d.shot("typed-during-the-blend")
    time.sleep(5)
    d.type(text2)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("typed-after")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def pick_size_by_mouse(d, main, rows_down):
    """Opens the size picker's list with a click on its arrow and clicks the
    item `rows_down` rows below the selected one (its highlight shows where
    the rows are)."""
    d.click(main, 160 + 50 - 6, EDITOR_Y + 18 + 11)

    def highlight():
        ox, oy = d.origin(main)
        img = d.grab()
        x = ox + 160 + 24  # right of the item's text
        rows = [y for y in range(oy + EDITOR_Y + 41, oy + EDITOR_Y + 320)
                if (lambda p: p[2] > 100 and p[0] < 100 and p[1] < 170)(img.getpixel((x, y))[:3])]
        if not rows:
            return None
        first = rows[0]
        last = first
        while last + 1 in rows:
            last += 1
        return first - oy, last - first + 1

    last = [None]

    def steady_highlight():
        # The list is still being painted while its highlight grows.
        h = highlight()
        ok = h is not None and h[1] >= 8 and h == last[0]
        last[0] = h
        return h if ok else None

    top, height = d.until("the size list", steady_highlight)
    d.shot("size-list")
    print("size list: selected row at %d, %d high" % (top, height), flush=True)
    d.click(main, 160 + 24, top + height * rows_down + height // 2)
    d.shot("size-picked")


def size(d, program, home, password, text):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.type(text)
    h10 = steady_height(d, main, "the text at size 10", lambda n: n > 0)
    d.shot("size-10")
    pick_size_by_mouse(d, main, 2)
    h14 = steady_height(d, main, "the text at size 14", lambda n: n > h10)
    d.shot("size-14")
    ratio = h14 / float(h10)
    if not 1.25 <= ratio <= 1.55:
        raise StepFailed("size 14 is %d pixels high, size 10 %d: not 14/10" % (h14, h10))
    d.button(main, "next")
    d.steady_ink(main, "an empty page for the next day", lambda n: n < 40)
    d.button(main, "prior")
    again = steady_height(d, main, "the text after Next and Prior", lambda n: n > 0)
    d.shot("after-next-and-prior")
    if again != h14:
        raise StepFailed("after Next and Prior the text is %d pixels high, not %d" % (again, h14))
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")
    proc = d.start_program(program, home)
    main = d.main_window()
    d.open_journal(main, password)
    again = steady_height(d, main, "the text after a new start", lambda n: n > 0)
    d.shot("after-a-new-start")
    if again != h14:
        raise StepFailed("after a new start the text is %d pixels high, not %d" % (again, h14))
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after starting again")


def copy(d, program, home, password, text, copied):
    import shutil
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")

    shutil.copytree(home, copied, symlinks=True)
    proc = d.start_program(program, copied)
    main = d.main_window()
    d.open_journal(main, password)
    ink = d.steady_ink(main, "the copied page", lambda n: n > 0)
    d.type(" (copy)")
    d.steady_ink(main, "the copy's page", lambda n: n > ink)
    d.shot("copy-typed")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit the copy")

    os.rename(home, home.rstrip("/") + ".moved")
    proc = d.start_program(program, copied)
    main = d.main_window()
    d.shot("copy-started-without-the-original")
    d.open_journal(main, password)
    d.steady_ink(main, "the copy's page without the original", lambda n: n > ink)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit the copy without the original")


def folder_dialog(d, main, key, title, folder):
    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, *BACKUP_ITEM) != (0, 0, 255))
    d.key(key)
    dlg = d.window(title)
    d.activate(dlg)
    d.key("Home", "shift+End")
    d.type(folder)
    d.key("Tab")
    return dlg


def accents(d, program, home, password, folder):
    proc = d.start_program(program, home, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    d.password(password, twice=True)
    main = d.main_window()
    dlg = folder_dialog(d, main, "b", "^Backup Data$", folder)
    d.shot("backup-folder-typed")
    run_backup(d, main, dlg, folder)

    dlg = folder_dialog(d, main, "r", "^Restore Data$", folder)
    d.shot("restore-folder-typed")
    # Alt+R is also the removable-media box's key: the button is clicked
    # (it sits at 160,128 in the dialog, 75 x 25).
    d.click(dlg, 160 + 37, 128 + 12)
    box = d.until("the restore's question", lambda: d.find("^Confirm", besides=(main,)))
    d.activate(box)
    d.shot("restore-question")
    d.key("Return")
    close_after_message(d, main, dlg, "^Restore Data$", "restore-complete")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def second_start(d, program, home, password, text):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("page-typed")
    # Out of sight, as a window is when the user starts the program again
    # to get back to it.
    d.run(["xdotool", "windowminimize", main])
    d.until("the window to be minimised", lambda: d.find("^Quorvel$") is None)
    d.shot("minimised")

    again = d.start_program(program, home)
    # Until the second copy ends, no window but the first may come up:
    # neither a window of its own nor a message.
    seen = []

    def ended():
        shown = [w for w in d.windows(".") if w != main]
        if shown:
            seen.extend(d.run(["xdotool", "getwindowname", w], check=False).strip() for w in shown)
            return True
        return again.poll() is not None

    d.until("the second copy to end", ended)
    if seen:
        d.shot("window-at-second-start")
        raise StepFailed("a window came up at the second start: " + ", ".join(seen))
    d.wait_exit(again, "The second start")
    d.until("the first window to come forward",
            lambda: d.find("^Quorvel$") == main
            and d.run(["xdotool", "getactivewindow"], check=False).strip() == main)
    d.shot("first-window-forward")
    if d.windows(".") != [main]:
        raise StepFailed("windows besides the journal: " + d.window_names())
    d.steady_ink(main, "the page as it was typed", lambda n: n > 0)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def backup_to(d, main, folder, keys_before):
    """Tools > Backup by mouse; the folder typed over what the field
    shows after `keys_before`; then run_backup."""
    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, *BACKUP_ITEM) != (0, 0, 255))
    d.click(main, *BACKUP_ITEM)
    dlg = d.window("^Backup Data$")
    d.activate(dlg)
    d.key(*keys_before)
    # A stray letter rubbed out again: BackSpace must work.
    d.type(folder + "x")
    d.key("BackSpace")
    d.shot("backup-folder-typed")
    run_backup(d, main, dlg, folder)


def two_backups(d, program, home, password, first, second):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    backup_to(d, main, first, ("Home", "shift+End"))
    d.activate(main)
    backup_to(d, main, second, ("End", "shift+Home"))
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def menu_keys(d, main, titles, letters, page):
    """Each menu by Alt and its letter, then all by F10 and Right; each
    drop-down seen under its title and gone after Escape."""
    def dropped(i):
        return d.until("the menu under title %d" % i, lambda: d.menu_open_under(main, titles[i]))

    def closed(i):
        d.until("the menu under title %d to close" % i, lambda: not d.menu_open_under(main, titles[i]))

    for letter, i in letters:
        d.key("alt+" + letter)
        dropped(i)
        d.shot("alt-%s%s" % (letter, page))
        d.key("Escape")
        closed(i)
        # The second Escape leaves the bar.
        d.key("Escape")
    d.key("F10")
    dropped(0)
    d.shot("f10" + page)
    for i in range(1, 5):
        d.key("Right")
        dropped(i)
        d.shot("f10-right-%d%s" % (i, page))
    d.key("Escape")
    closed(4)
    d.key("Escape")
    # About has no drop-down: Return on its title shows it.
    d.key("F10")
    dropped(0)
    d.key("Left")
    closed(0)
    d.key("Return")
    about = d.window("^About Quorvel$")
    d.activate(about)
    d.shot("about" + page)
    d.key("Escape")
    d.gone("^About Quorvel$")
    d.activate(main)


def menukeys(d, program, home, password, text):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    titles = d.six_titles(main)
    d.activate(main)
    # Alt+O is the Open button's while the journal is closed.
    menu_keys(d, main, titles, (("f", 0), ("a", 1), ("r", 2), ("t", 4)), "")
    # An item's letter in a menu opened from the keyboard.
    d.key("alt+t")
    d.until("the Tools menu", lambda: d.menu_open_under(main, titles[4]))
    d.key("b")
    dlg = d.window("^Backup Data$")
    d.activate(dlg)
    d.shot("backup-from-the-keyboard")
    d.key("Escape")
    d.gone("^Backup Data$")
    d.activate(main)

    d.open_journal(main, password)
    menu_keys(d, main, titles, (("f", 0), ("a", 1), ("r", 2), ("o", 3), ("t", 4)), "-page")
    # The page still has the keys.
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.shot("typed-after-the-menus")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def layouts(d, program, home, password, names):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    for n, layout in enumerate(names.split()):
        # Switched while the program runs, as a writer does.
        d.set_layout(layout)
        if n == 0:
            d.button(main, "open")
        else:
            d.button(main, "hide")
            d.until("the page hidden", lambda: d.pixel(main, 300, 300) != (255, 255, 255))
            d.button(main, "show")
        d.password(password)

        def opened_or_refused():
            if d.find("^Quorvel$", besides=(main,)):
                return "refused"
            return d.pixel(main, 300, 300) == (255, 255, 255) and "opened"

        if d.until("the page or a message", opened_or_refused) == "refused":
            d.shot("refused-under-" + layout)
            raise StepFailed("the password was refused under " + layout)
        d.shot("opened-under-" + layout)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def cover(d):
    """Another program's window over the journal, holding the keys."""
    p = subprocess.Popen(["xmessage", "-title", "cover", "-geometry", "1000x740+0+0",
                          "another program"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=die_with_driver)
    d.procs.append(p)
    win = d.window("^cover$")
    d.activate(win)
    return win


def start_again(d, program, home):
    again = d.start_program(program, home)
    d.wait_exit(again, "The second start")


def forward(d, program, home, password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    other = cover(d)
    d.until("the journal to be covered", lambda: d.above(other, main))
    d.shot("covered")
    start_again(d, program, home)
    d.until("the journal to come forward and take the keys",
            lambda: d.active() == main and d.above(main, other))
    d.shot("forward")

    # With a modal dialog up the dialog comes forward, above the journal.
    d.click(main, *TOOLS_MENU)
    d.until("the Tools menu", lambda: d.pixel(main, *BACKUP_ITEM) != (0, 0, 255))
    d.click(main, *BACKUP_ITEM)
    dlg = d.window("^Backup Data$")
    d.until("the backup dialog to take the keys", lambda: d.active() == dlg)
    d.activate(other)
    d.until("the journal and its dialog to be covered",
            lambda: d.above(other, dlg) and d.above(other, main))
    d.shot("covered-with-dialog")
    start_again(d, program, home)
    d.until("the dialog to come forward above the journal and take the keys",
            lambda: d.active() == dlg and d.above(dlg, main) and d.above(main, other))
    d.shot("dialog-forward")
    if d.managed:
        # Minimised with its dialog, both come back, the dialog holding the keys.
        d.run(["xdotool", "windowminimize", main])
        d.until("the journal and its dialog to be iconic",
                lambda: wm_state(d, main) == "Iconic" and wm_state(d, dlg) == "Iconic")
        start_again(d, program, home)
        d.until("the journal and its dialog back, the dialog holding the keys",
                lambda: wm_state(d, main) == "Normal" and wm_state(d, dlg) == "Normal"
                and d.active() == dlg and d.above(dlg, main))
        d.until("the journal painted again", lambda: d.pixel(main, 10, MENU + 10) == (0, 0, 255))
        d.shot("dialog-back-from-minimised")
    d.key("Escape")
    d.gone("^Backup Data$")
    d.until("the journal to take the keys back", lambda: d.active() == main)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def wm_state(d, win):
    """The window manager's state of a window: "Normal", "Iconic" or ""."""
    out = d.run(["xprop", "-id", win, "WM_STATE"], check=False)
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("window state:"):
            return line.split(":", 1)[1].strip()
    return ""


def minimise_and_restore(d, win, others=()):
    """As a taskbar does it: WM_CHANGE_STATE to iconic, then
    _NET_ACTIVE_WINDOW; waits for the manager's state each time."""
    d.run(["xdotool", "windowminimize", win])
    d.until("the window to be iconic",
            lambda: all(wm_state(d, w) == "Iconic" for w in (win,) + tuple(others)))
    d.shot("minimised")
    d.run(["xdotool", "windowactivate", win], check=False)
    d.until("the window to be normal again", lambda: wm_state(d, win) == "Normal")


def net_states(d, win):
    return d.run(["xprop", "-id", win, "_NET_WM_STATE"], check=False)


def transient_for(d, win):
    out = d.run(["xprop", "-id", win, "WM_TRANSIENT_FOR"], check=False)
    return str(int(out.split("#")[1].strip(), 16)) if "#" in out else None


def taskbar_click(d, win):
    """A click on the window's taskbar entry, as a taskbar makes it: its
    entries are the manager's windows but those that skip the taskbar and
    the modal dialogs of a window it lists; the entry of the active window,
    or of the window whose modal dialog is active, is the active one. A click
    on the active entry minimises its window (WM_CHANGE_STATE to iconic),
    a click on another activates its window (_NET_ACTIVE_WINDOW)."""
    out = d.run(["xprop", "-root", "_NET_CLIENT_LIST"], check=False)
    clients = [str(int(w.strip(), 16)) for w in out.split("#")[1].split(",")] if "#" in out else []

    def entry(w):
        states = net_states(d, w)
        if "_NET_WM_STATE_SKIP_TASKBAR" in states:
            return False
        return not ("_NET_WM_STATE_MODAL" in states and transient_for(d, w) in clients)

    active = d.active()
    while active and not entry(active) and transient_for(d, active):
        active = transient_for(d, active)
    if active == win:
        d.run(["xdotool", "windowminimize", win])
        return "minimise"
    d.run(["xdotool", "windowactivate", win], check=False)
    return "activate"


def taskbar(d, program, home, password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    d.button(main, "select")
    dlg = d.window("^Select Page Date$")
    d.until("the date dialog to take the keys", lambda: d.active() == dlg)
    d.shot("date-dialog")
    # The journal's entry is the active one: a click minimises the journal,
    # and its dialog goes with it.
    if taskbar_click(d, main) != "minimise":
        d.shot("journal-entry-not-active")
        raise StepFailed("the journal's taskbar entry is not the active one with its dialog up")
    d.until("the journal and its dialog to be iconic",
            lambda: wm_state(d, main) == "Iconic" and wm_state(d, dlg) == "Iconic")
    d.shot("minimised-with-dialog")
    # A click on the entry of the minimised journal brings both back, the
    # dialog holding the keys.
    if taskbar_click(d, main) != "activate":
        raise StepFailed("the minimised journal's entry is still the active one")
    d.until("the journal and its dialog back, the dialog holding the keys",
            lambda: wm_state(d, main) == "Normal" and wm_state(d, dlg) == "Normal"
            and d.active() == dlg)
    d.until("the journal painted again", lambda: d.pixel(main, 10, MENU + 10) == (0, 0, 255))
    d.shot("back-with-dialog")
    d.key("Escape")
    d.gone("^Select Page Date$")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def menu_bar(d, main):
    ox, oy = d.origin(main)
    return list(d.grab().crop((ox, oy, ox + 720, oy + MENU)).getdata())


def restore(d, program, home, password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.until("the menu bar's six titles", lambda: len(d.bar_titles(main)) == 6)
    # The pointer away from the bar, so that nothing on it is highlighted.
    d.run(["xdotool", "mousemove", "--window", main, "300", "300"])
    bar = d.until("the menu bar drawn", lambda: menu_bar(d, main))
    d.shot("before")

    minimise_and_restore(d, main)
    d.until("the main window's painting",
            lambda: d.pixel(main, 10, MENU + 10) == (0, 0, 255))

    def bar_again():
        now = menu_bar(d, main)
        return sum(1 for a, b in zip(bar, now) if a != b) == 0

    try:
        d.until("the menu bar drawn again as it was", bar_again)
    finally:
        d.shot("restored")
    # The window answers keys: Alt+O is Open.
    d.activate(main)
    d.key("alt+o")
    dlg = d.window("^Quorvel Password$")
    d.shot("password-dialog")

    # With the password dialog up, the main window goes down and comes back:
    # the dialog comes back with it and takes the password.
    minimise_and_restore(d, main, others=(dlg,))
    d.until("the password dialog back", lambda: wm_state(d, dlg) == "Normal"
            and d.find("^Quorvel Password$") == dlg)
    d.until("the password dialog to have the keys",
            lambda: d.run(["xdotool", "getactivewindow"], check=False).strip() == dlg)
    d.shot("dialog-back")
    d.type(password)
    d.key("Return")
    d.gone("^Quorvel Password$")
    d.until("the editor's page", lambda: d.pixel(main, 300, 300) == (255, 255, 255))
    d.shot("journal-open")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def spoil_journals(home, how):
    data = os.path.join(home, "Data")
    journals = [os.path.join(data, n) for n in os.listdir(data) if n.endswith(".FF$")]
    if not journals:
        raise StepFailed("no journal file left by the kill")
    if how in ("foreign", "foreign-again"):
        for j in journals:
            os.chown(j, 65534, 65534)
    elif how == "damaged":
        # The largest holds the saves; files marked done are reused whole.
        j = max(journals, key=os.path.getsize)
        with open(j, "r+b") as f:
            f.seek(os.path.getsize(j) // 3)
            f.write(b"\xde\xad\xbe\xef")
    else:
        raise StepFailed("no such spoiling: " + how)


def plant_newer_blocks(path):
    """Every used block of a table file newer than its header, as a copy
    taken while it was written holds it."""
    with open(path, "r+b") as f:
        head = f.read(32)
        lsn, size, used = (int.from_bytes(head[o:o + 4], "little") for o in (12, 16, 28))
        for n in range(1, used):
            f.seek(n * size + 12)
            f.write((lsn + 1).to_bytes(4, "little"))


def folder_state(folder):
    """Every file of `folder`: its name, mode, owner and bytes."""
    state = {}
    for n in sorted(os.listdir(folder)):
        st = os.lstat(os.path.join(folder, n))
        with open(os.path.join(folder, n), "rb") as f:
            state[n] = (st.st_mode, st.st_uid, f.read())
    return state


def give_back(data):
    """What the window's commands do: each journal of another account given
    to this one, no write bit for others, and its old name back."""
    for n in os.listdir(data):
        path = os.path.join(data, n)
        if ".FF$" not in n or os.lstat(path).st_uid == os.getuid():
            continue
        os.chown(path, os.getuid(), os.getgid())
        os.chmod(path, os.lstat(path).st_mode & ~0o022)
        at = n.find(".FF$.foreign")
        if at >= 0:
            os.rename(path, os.path.join(data, n[:at + 4]))


def asked_again(d, program, home, title, starts):
    """`starts` starts, each answered by Return alone: the first window is
    `title`, and the program ends having written nothing of the folder."""
    data = os.path.join(home, "Data")
    before = folder_state(data)
    for n in range(starts):
        proc = d.start_program(program, home)
        first = d.until("the first window of start %d" % (n + 1),
                        lambda: d.find("^" + title + "$") or d.find("^Quorvel Password$") or d.find("^Quorvel$"))
        name = d.run(["xdotool", "getwindowname", first], check=False).strip()
        if name != title:
            d.shot("start-%d-first-window" % (n + 1))
            raise StepFailed("start %d: the first window is \"%s\", not \"%s\"" % (n + 1, name, title))
        d.activate(first)
        d.shot("asked-%d" % (n + 1))
        d.key("Return")
        d.until("start %d to end" % (n + 1), lambda: proc.poll() is not None, timeout=3 * WAIT)
        if folder_state(data) != before:
            raise StepFailed("start %d wrote in the journal's folder" % (n + 1))
    give_back(data)


def without_fowner():
    """The program as an account that may rename in a sticky folder only what
    it or the folder owns: the tests run as root, who may rename anything."""
    die_with_driver()
    PR_CAPBSET_DROP = 24
    CAP_FOWNER = 3
    if ctypes.CDLL(None, use_errno=True).prctl(PR_CAPBSET_DROP, CAP_FOWNER) != 0:
        raise OSError(ctypes.get_errno(), "cannot drop the right to rename others' files")


def first_window(d, what, title):
    """The first window a start shows: `title`, the password dialog or the
    main window; its name."""
    win = d.until(what, lambda: d.find("^" + title + "$") or d.find("^Quorvel Password$")
                  or d.find("^Quorvel$"))
    return win, d.run(["xdotool", "getwindowname", win], check=False).strip()


def type_pages(d, main, pages):
    """Types `pages` pages, one a day from the page shown on, each seen on
    the screen before the next day's."""
    for n in range(pages):
        d.type("page %d" % n)
        d.steady_ink(main, "page %d typed" % n, lambda k: k > 0)
        d.button(main, "next")
        d.steady_ink(main, "the next day's empty page", lambda k: k < 40)


def give_up(d, program, home, password, title):
    """Another account's journals in a shared folder with the sticky bit,
    which this account may not rename them in: Yes (go on without them)
    is told at once as a give-up that could not be carried out, and no
    later start asks again."""
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after the first password")
    proc = d.start_program(program, home)
    main = d.main_window()
    d.open_journal(main, password)
    type_pages(d, main, 3)
    proc.kill()
    proc.wait()
    spoil_journals(home, "foreign")
    data = os.path.join(home, "Data")
    os.chown(data, 65533, 65533)
    os.chmod(data, 0o1777)
    proc = d.start_program(program, home, preexec_fn=without_fowner)
    asked, name = first_window(d, "the question", title)
    if name != title:
        d.shot("not-asked")
        raise StepFailed("the first window is \"%s\", not \"%s\"" % (name, title))
    d.activate(asked)
    d.shot("asked")
    d.key("y")
    def told_or_main():
        told = d.find("^" + title + "$", besides=(asked,))
        return told or ("main" if d.find("^Quorvel$") else None)

    told = d.until("the give-up told at once", told_or_main)
    if told == "main":
        d.shot("not-told")
        raise StepFailed("the journal went on without telling that the files could not be set aside")
    d.activate(told)
    d.shot("told")
    d.key("Return")
    main = d.main_window()
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after the give-up")
    for n in range(2):
        proc = d.start_program(program, home, preexec_fn=without_fowner)
        win, name = first_window(d, "the first window of start %d after the give-up" % (n + 2), title)
        if name != "Quorvel":
            d.shot("asked-again-%d" % (n + 2))
            raise StepFailed("start %d after the give-up shows \"%s\" first" % (n + 2, name))
        main = d.main_window()
        d.shot("start-%d" % (n + 2))
        d.button(main, "exit")
        d.wait_exit(proc, "Exit at start %d" % (n + 2))


def telling(d, program, home, password, how, title):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    type_pages(d, main, 5)
    d.shot("five-pages")
    if how == "refused":
        d.button(main, "exit")
        d.wait_exit(proc, "Exit")
        plant_newer_blocks(os.path.join(home, "Data", "jrtbl102.FF2"))
    else:
        proc.kill()
        proc.wait()
        spoil_journals(home, how)
    if how == "foreign-again":
        asked_again(d, program, home, title, 3)
        return

    proc = d.start_program(program, home)
    # The first window up says what was not brought back.
    first = d.until("the first window",
                    lambda: d.find("^" + title + "$") or d.find("^Quorvel Password$") or d.find("^Quorvel$"))
    name = d.run(["xdotool", "getwindowname", first], check=False).strip()
    if name != title:
        d.shot("first-window")
        raise StepFailed("the first window is \"%s\", not \"%s\"" % (name, title))
    d.activate(first)
    d.shot("told")
    d.key("Return")
    # Then the program ends (a refused table with a failure status, or
    # tables without a password beside saves set aside), or, where the
    # tables kept the password, the main window comes up and is painted;
    # never a password dialog. A program that ends may show its main window
    # for a moment on the way out, and a slow one (under the sanitizers)
    # takes a while to end after that.
    def painted_main():
        win = d.find("^Quorvel$")
        try:
            return win if win is not None and d.pixel(win, 10, MENU + 10) == (0, 0, 255) else None
        except StepFailed:
            return None  # the window went while it was looked at

    def settled():
        return proc.poll() is not None or d.find("^Quorvel Password$") or painted_main()

    d.until("the program to end or its main window", settled, timeout=3 * WAIT)
    if d.find("^Quorvel Password$"):
        d.shot("password-after-telling")
        raise StepFailed("a password dialog after telling")
    if proc.poll() is not None:
        print("the program ended after telling", flush=True)
        return
    if how == "foreign":
        # Saves the window's commands bring back: Return takes the default
        # answer, which stops before anything is written.
        d.shot("went-on-past-the-step")
        raise StepFailed("Return went on without saves the window's commands bring back")
    # The main window was up and painted, but may be on its way out: the
    # Exit button ends a program that stays, and a window gone before the
    # click was one that ends by itself.
    main = painted_main()
    if main is not None:
        d.shot("main-after-telling")
        try:
            d.button(main, "exit")
        except StepFailed:
            pass  # gone before the click: the program is ending by itself
    d.wait_exit(proc, "Exit")


def burst(d, program, home, password, tries, stopped):
    for n in range(tries):
        folder = os.path.join(home, "start-%02d" % (n + 1))
        os.makedirs(folder)
        with open(os.path.join(home, "jrconfig.ini")) as src, \
                open(os.path.join(folder, "jrconfig.ini"), "w") as dst:
            dst.write(src.read())
        proc = d.start_program(program, folder)
        dlg = d.window("^Quorvel Password$")
        d.activate(dlg)
        if stopped:
            os.kill(proc.pid, signal.SIGSTOP)
        try:
            # One call, every key named (letters and digits name their own
            # keys), with no pause between them.
            keys = list(password) + ["Return"]
            d.run(["xdotool", "key", "--delay", "0"] + keys + keys)
        finally:
            if stopped:
                # The server has every key queued for the program by the
                # time xdotool ends; a moment more for the last to reach it.
                time.sleep(0.2)
                os.kill(proc.pid, signal.SIGCONT)
        # The main window is not up before the first password is set, so a
        # window "Quorvel" beside the password dialog is a message.
        verdict = d.until("the password dialog to close, or a message",
                          lambda: ("message" if d.find("^Quorvel Password$") and d.find("^Quorvel$")
                                   else "closed" if d.find("^Quorvel Password$") is None else None),
                          timeout=3 * WAIT)
        if verdict == "message":
            d.shot("burst-%02d-message" % (n + 1))
            raise StepFailed("start %d of %d: a message instead of the password set" % (n + 1, tries))
        main = d.main_window()
        d.button(main, "exit")
        d.wait_exit(proc, "Exit after start %d" % (n + 1))
        print("start %d of %d: the password typed in one burst was set" % (n + 1, tries), flush=True)
    d.shot("bursts-done")


def title_marked(d, main, x):
    """A title marked on the menu bar: its box, above its text, in the
    highlight's blue."""
    p = d.pixel(main, x, 2)
    return p is not None and p[2] > 100 and p[0] < 100 and p[1] < 170


def lone_alt_marks_the_first_title(d, main, titles, after):
    """Alt let go alone marks the first title (so nothing was marked before
    it: Alt would have left the bar); Escape leaves it."""
    time.sleep(0.5)
    if any(title_marked(d, main, x) for x in titles):
        d.shot("marked-after-" + after)
        raise StepFailed("a menu title was left marked after " + after)
    d.key("alt")
    d.until("the first title marked after " + after, lambda: title_marked(d, main, titles[0]))
    d.key("Escape")
    d.until("no title marked", lambda: not title_marked(d, main, titles[0]))


def letters(d, program, home, password, text):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    titles = d.six_titles(main)
    # The pointer away from the bar, so that nothing on it is highlighted.
    d.run(["xdotool", "mousemove", "--window", main, "300", "300"])
    d.activate(main)

    # The Pack Tables Utility by its letters.
    d.key("alt+t")
    d.until("the Tools menu", lambda: d.menu_open_under(main, titles[4]))
    d.key("p")
    dlg = d.window("^Pack Tables Utility$")
    d.activate(dlg)
    d.shot("pack-dialog")
    d.key("alt+p")
    d.until("the backup before the pack",
            lambda: os.path.exists(os.path.join(home, "temp", "jrbackup.001")), timeout=60)
    d.until("the pack's progress window to close",
            lambda: d.find("^Packing Tables$") is None and d.find("^Backup Progress$") is None,
            timeout=60)
    d.shot("packed-by-alt-p")
    d.activate(dlg)
    d.key("alt+c")
    d.gone("^Pack Tables Utility$")
    d.activate(main)

    # Alt alone: the first title marked, no menu dropped; Down drops it.
    d.key("alt")
    d.until("the first title marked", lambda: title_marked(d, main, titles[0]))
    d.shot("alt-alone")
    if d.menu_open_under(main, titles[0]):
        raise StepFailed("Alt alone dropped a menu")
    d.key("Down")
    d.until("the File menu", lambda: d.menu_open_under(main, titles[0]))
    d.shot("alt-alone-down")
    d.key("Escape")
    d.until("the File menu to close", lambda: not d.menu_open_under(main, titles[0]))
    d.key("Escape")
    d.until("no title marked", lambda: not title_marked(d, main, titles[0]))
    # Right moves the mark, Return drops the menu marked.
    d.key("alt")
    d.until("the first title marked", lambda: title_marked(d, main, titles[0]))
    d.key("Right")
    d.until("the second title marked", lambda: title_marked(d, main, titles[1])
            and not title_marked(d, main, titles[0]))
    d.key("Return")
    d.until("the Actions menu", lambda: d.menu_open_under(main, titles[1]))
    d.shot("alt-alone-right-return")
    d.key("Escape", "Escape")
    d.until("no title marked", lambda: not title_marked(d, main, titles[1]))
    # Left from the first title reaches About, which Return shows.
    d.key("alt")
    d.until("the first title marked", lambda: title_marked(d, main, titles[0]))
    d.key("Left", "Return")
    about = d.window("^About Quorvel$")
    d.activate(about)
    d.key("Escape")
    d.gone("^About Quorvel$")
    d.activate(main)

    # Alt taken with something else marks nothing.
    d.key("alt+o")
    d.window("^Quorvel Password$")
    d.key("Escape")
    d.gone("^Quorvel Password$")
    d.activate(main)
    lone_alt_marks_the_first_title(d, main, titles, "Alt+O")
    d.key("ISO_Level3_Shift")
    lone_alt_marks_the_first_title(d, main, titles, "AltGr")
    d.run(["xdotool", "keydown", "alt", "mousemove", "--window", main, "40", str(MENU + 60),
           "click", "1", "keyup", "alt"])
    d.activate(main)
    lone_alt_marks_the_first_title(d, main, titles, "Alt and a click")
    d.key("alt+Tab")
    d.activate(main)
    lone_alt_marks_the_first_title(d, main, titles, "Alt+Tab")
    d.shot("after-the-combinations")

    # The page still takes the keys as typed.
    d.open_journal(main, password)
    d.type(text)
    d.steady_ink(main, "the typed page", lambda n: n > 0)
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def caret(d, program, home, password):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)

    def typed(words, what):
        before = d.ink(main)
        d.type(words)
        d.steady_ink(main, what, lambda n: n > before)

    typed("day1 text.", "the first day's words")
    d.button(main, "next")
    d.steady_ink(main, "an empty page for the next day", lambda n: n < 40)
    typed("day2 text.", "the second day's words")
    d.button(main, "prior")
    d.steady_ink(main, "the first day back", lambda n: n > 40)
    typed("+prior", "the words after Prior")
    d.button(main, "next")
    d.steady_ink(main, "the second day back", lambda n: n > 40)
    typed("+next", "the words after Next")
    # The calendar offers today, the first day's date: Return takes it.
    d.key("alt+s")
    cal = d.window("^Select Page Date$")
    d.activate(cal)
    d.key("Return")
    d.gone("^Select Page Date$")
    d.steady_ink(main, "the first day chosen", lambda n: n > 40)
    typed("+chosen", "the words after the date chosen")
    d.shot("typed-after-each")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")

    proc = d.start_program(program, home)
    main = d.main_window()
    d.open_journal(main, password)
    d.steady_ink(main, "the saved page", lambda n: n > 40)
    typed("+open", "the words after Open")
    d.shot("typed-after-open")
    d.button(main, "exit")
    d.wait_exit(proc, "Exit after starting again")


def busy_loops(seconds):
    """Two busy loops per core that end by themselves after `seconds`."""
    # The loop asks after its parent, `timeout`, each round: killed with the
    # driver, `timeout` would leave a plain loop running on its own for good.
    return [subprocess.Popen(["timeout", str(seconds), "sh", "-c", "while kill -0 $PPID 2>/dev/null; do :; done"],
                             preexec_fn=die_with_driver)
            for _ in range(2 * (os.cpu_count() or 1))]


FONT_BOX = (8 + 40, EDITOR_Y + 18 + 11)


def clickburst(d, program, home, password, text, tries):
    proc = d.start_program(program, home)
    d.password(password, twice=True)
    main = d.main_window()
    d.open_journal(main, password)
    loops = busy_loops(60 * tries)
    try:
        for n in range(tries):
            if n > 0:
                d.button(main, "next")
                d.steady_ink(main, "an empty page for the next day", lambda n: n < 40)
            at = (PAGE_AREA[0] + 20, PAGE_AREA[1] + 20)
            d.run(["xdotool", "mousemove", "--window", main, str(at[0]), str(at[1]),
                   "mousedown", "1"])
            # The program takes the press (the page holds the mouse until
            # its release); everything after it waits in its queue.
            time.sleep(1.0)
            os.kill(proc.pid, signal.SIGSTOP)
            try:
                d.run(["xdotool", "mouseup", "1"])
                d.run(["xdotool", "type", "--delay", "40", text])
                d.run(["xdotool", "mousemove", "--window", main, str(FONT_BOX[0]), str(FONT_BOX[1]),
                       "click", "1", "key", "End", "shift+Home", "type", "Courier New"])
            finally:
                time.sleep(0.2)
                os.kill(proc.pid, signal.SIGCONT)
            d.steady_ink(main, "try %d: the page after the burst" % (n + 1), lambda n: n > 0)
            d.shot("burst-%02d" % (n + 1))
            d.key("Return")
            print("try %d of %d sent" % (n + 1, tries), flush=True)
    finally:
        for p in loops:
            p.kill()
            p.wait()
    d.button(main, "exit")
    d.wait_exit(proc, "Exit")


def main():
    road_name, program, home, shots, layout, password, text = sys.argv[1:8]
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        if old.endswith(".png"):
            os.remove(os.path.join(shots, old))
    d = Driver(shots)
    try:
        d.start_x(layout, manager=road_name != "forward-unmanaged")
        if road_name == "road":
            road(d, program, home, password, text, sys.argv[8], sys.argv[9])
        elif road_name == "modal":
            modal(d, program, home, password)
        elif road_name == "pack":
            pack(d, program, home, password, text, sys.argv[8])
        elif road_name == "keys":
            keys(d, program, home, password, text)
        elif road_name == "backup":
            backup(d, program, home, password, text)
        elif road_name == "dialogkeys":
            dialogkeys(d, program, home, password, text)
        elif road_name == "typeahead":
            typeahead(d, program, home, password, text, sys.argv[8])
        elif road_name == "size":
            size(d, program, home, password, text)
        elif road_name == "copy":
            copy(d, program, home, password, text, sys.argv[8])
        elif road_name == "accents":
            accents(d, program, home, password, text)
        elif road_name == "second":
            second_start(d, program, home, password, text)
        elif road_name in ("forward", "forward-unmanaged"):
            forward(d, program, home, password)
        elif road_name == "taskbar":
            taskbar(d, program, home, password)
        elif road_name == "layouts":
            layouts(d, program, home, password, text)
        elif road_name == "restore":
            restore(d, program, home, password)
        elif road_name == "twobackups":
            two_backups(d, program, home, password, text, sys.argv[8])
        elif road_name == "burst":
            burst(d, program, home, password, int(text), sys.argv[8] == "stopped")
        elif road_name == "menukeys":
            menukeys(d, program, home, password, text)
        elif road_name == "keyboard":
            keyboard(d, program, home, password, text)
        elif road_name == "letters":
            letters(d, program, home, password, text)
        elif road_name == "caret":
            caret(d, program, home, password)
        elif road_name == "clickburst":
            clickburst(d, program, home, password, text, int(sys.argv[8]))
        elif road_name == "giveup":
            give_up(d, program, home, password, text)
        elif road_name == "telling":
            telling(d, program, home, password, text, sys.argv[8])
        else:
            typing(d, program, home, password, text)
    except (StepFailed, subprocess.TimeoutExpired) as e:
        print("step %d failed: %s" % (d.count + 1, e), file=sys.stderr)
        try:
            d.shot("failed")
            print("windows on the screen: " + d.window_names(), file=sys.stderr)
        except Exception:  # the screen may be gone with the server
            pass
        d.save_stacks()
        return 1
    finally:
        d.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
