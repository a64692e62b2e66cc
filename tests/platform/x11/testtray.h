// A tiny system tray on the test server, as a desktop panel keeps one: it
// owns the tray selection, announces itself, embeds the icon windows asked
// to dock in a box of its own and can click them. In a file of its own
// because Xlib's macros clash with the class library's names.
#pragma once

#include <memory>
#include <string>

class TTestTray {
 public:
  // Connects; Ok() false when that failed.
  explicit TTestTray(const std::string& display);
  ~TTestTray();
  bool Ok() const;
  // Takes the selection with a new box and tells the root window (MANAGER).
  bool Start();
  // Destroys the box: the tray has gone.
  void Stop();
  // Handles the requests that came: a dock request embeds its window.
  void Poll();
  // The window embedded last (0: none yet).
  unsigned long Embedded() const;
  // Whether a window exists and the server shows it.
  bool Viewable(unsigned long window);
  bool Exists(unsigned long window);
  // The window's name (WM_NAME).
  std::string Name(unsigned long window);
  // A button press or release on a window as the server would send it, with
  // the server time `time`; the pointer coming onto a window.
  void Button(unsigned long window, unsigned int button, bool press, unsigned long time);
  void Enter(unsigned long window);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
