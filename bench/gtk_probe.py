#!/usr/bin/python3
# A GTK 3 window like the one the X11 benchmark shows of its own: a text
# field at the top left, for comparing figures on the same server.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

# A steady cursor, as the form is told to have: a blink would read as a
# repaint.
Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
win = Gtk.Window(title="ProbeGtk")
win.set_default_size(400, 200)
win.move(380, 40)
box = Gtk.Fixed()
entry = Gtk.Entry()
entry.set_size_request(300, 28)
box.put(entry, 10, 10)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
