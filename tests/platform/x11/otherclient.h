// Another program on the test server, in a file of its own because Xlib's
// macros clash with the class library's names.
#pragma once

#include <memory>
#include <string>

class TOtherClient {
 public:
  // Connects; Ok() false when that failed.
  explicit TOtherClient(const std::string& display);
  ~TOtherClient();
  bool Ok() const;
  // Shows an unmanaged window in one colour (0xRRGGBB) over the given area
  // of the screen, and takes it away again.
  void Cover(int x, int y, int width, int height, unsigned long rgb);
  void Uncover();
  // Touches the root window's resources (RESOURCE_MANAGER) as a settings
  // tool does, leaving their text as it is.
  void TouchResources();
  // Tells the server's clients that the root window is now width x height,
  // as the server does when the screen is resized (the test server cannot
  // resize its screen).
  void AnnounceScreenSize(int width, int height);
  // Whether a window manager frames a window mapped now, within the tests'
  // deadline (a manager announces itself before it takes requests).
  bool WindowManagerReady();
  // Asks the owner of a selection ("CLIPBOARD", "PRIMARY") for its text as
  // `target` ("UTF8_STRING", "STRING") and answers the bytes; empty when no
  // answer came within the tests' deadline.
  std::string SelectionBytes(const std::string& selection, const std::string& target);
  // What the screen shows at a point of a window (0xRRGGBB), as a user sees
  // it whatever covers the window; 0xFFFFFFFF when it cannot be read.
  unsigned long ScreenPixel(unsigned long window, int x, int y);
  // Where a point of a window is on the screen, as the server has it now;
  // false when the window is gone.
  bool ScreenPoint(unsigned long window, int x, int y, int* sx, int* sy);
  // Takes the keyboard for itself, as a window switcher does while it is
  // up: every key goes to this client until UngrabKeyboard (or its end).
  // False when the server did not give it within the tests' deadline.
  bool GrabKeyboard();
  // Whether a key's release reached the grab within the tests' deadline.
  bool KeyReleaseTaken();
  void UngrabKeyboard();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
