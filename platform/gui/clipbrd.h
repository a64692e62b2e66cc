// The class library's clipboard object over the window system's clipboard
// (clipboard.h): text through the display, so other programs see it, and
// formats registered by name with byte payloads.
//
// Text is Windows-1252 here; the display backend converts it to and from
// UTF-8 for other programs. Text read from the clipboard has every lone LF
// turned into CR LF, the line break the text controls expect.
//
// Between Open and Close the first thing stored empties the clipboard and
// later ones add to it, so one copy can offer text and a private format
// together. Outside Open/Close every store replaces what was there.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtl/sysutils.h"
#include "platform/ws/clipboard.h"

// Raised when the clipboard is held open by another thread.
class EClipboardException : public Exception {
 public:
  using Exception::Exception;
};

class TClipboard {
 public:
  TClipboard() = default;
  TClipboard(const TClipboard&) = delete;
  TClipboard& operator=(const TClipboard&) = delete;

  // Opens are counted; the clipboard belongs to the opening thread until the
  // matching Close. Raises EClipboardException "Cannot open clipboard" when
  // another thread has it open.
  void Open();
  // Nothing when not open.
  void Close();
  // Empties every format.
  void Clear();

  // "" when the clipboard holds no text.
  std::string AsText();
  void SetAsText(const std::string& text);

  // True when the clipboard holds the format. CF_TEXT counts only when the
  // text is not empty. A registered format stored together with text is
  // dropped once other text took its place (another program copied).
  bool HasFormat(UINT format);
  // Byte payloads of a format (0 is refused: false / nothing stored).
  bool SetAsHandle(UINT format, const std::string& data);
  // "" when the format is not there.
  std::string GetAsHandle(UINT format);

 private:
  class TScope;
  void Adding();
  void Mark();
  bool FormatsCurrent();

  std::recursive_mutex lock_;
  std::thread::id owner_;
  Integer openCount_ = 0;
  bool emptied_ = false;
  // Formats stored since Open: storing text empties the others underneath,
  // so they are put back.
  std::map<UINT, std::string> added_;
  // The clipboard's text when the registered formats were stored, to tell
  // whether they still belong to what is on the clipboard.
  bool marked_ = false;
  bool markHasText_ = false;
  std::string markText_;
};

// The process's clipboard object.
TClipboard& Clipboard();
