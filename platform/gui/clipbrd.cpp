/*
 * Implements TClipboard over the window system's clipboard calls: opens are counted per thread
 * under a recursive lock, and every operation wraps itself in a TScope so it works whether or not
 * the caller opened. Between Open and Close only the first store empties the clipboard; registered
 * formats are kept in added_ so storing text can put them back, and Mark records the text present
 * at that moment. FormatsCurrent later compares the current text with that record to tell whether
 * the registered formats still belong to what is on the clipboard.
 */
#include "platform/gui/clipbrd.h"

#include "platform/ws/backend.h"

// Opens around one operation when the caller has not.
class TClipboard::TScope {
 public:
  // For the owning thread this only raises the count, so a scope inside an explicit Open never
  // throws.
  explicit TScope(TClipboard& c) : c_(c) { c_.Open(); }
  ~TScope() { c_.Close(); }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;

 private:
  TClipboard& c_;
};

void TClipboard::Open() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  const std::thread::id me = std::this_thread::get_id();
  // Another thread holding it raises; the same thread just counts one more open.
  if (openCount_ > 0 && owner_ != me) throw EClipboardException("Cannot open clipboard");
  if (openCount_++ == 0) {
    owner_ = me;
    emptied_ = false;
    added_.clear();
  }
}

void TClipboard::Close() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  // A Close from a thread that does not hold it, or with nothing open, is ignored.
  if (openCount_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--openCount_ == 0) {
    owner_ = std::thread::id();
    added_.clear();
  }
}

// Only the first store since Open or Clear empties the clipboard; the old mark no longer describes
// what is there, so it is dropped.
void TClipboard::Adding() {
  if (!emptied_) {
    EmptyClipboard();
    emptied_ = true;
    marked_ = false;
  }
}

void TClipboard::Mark() {
  markText_.clear();
  markHasText_ = GetClipboardText(&markText_);
  marked_ = true;
}

bool TClipboard::FormatsCurrent() {
  if (!marked_) return true;
  std::string now;
  const bool has = GetClipboardText(&now);
  // Current when text was absent then and now, or present and unchanged: if another program copied
  // new text, the registered formats count as gone.
  return has == markHasText_ && (!has || now == markText_);
}

void TClipboard::Clear() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  EmptyClipboard();
  emptied_ = true;
  added_.clear();
  marked_ = false;
}

std::string TClipboard::AsText() {
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  std::string raw;
  if (!GetClipboardData(CF_TEXT, &raw)) return std::string();
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only a LF without a CR before it gets one: "a\nb\r\nc" becomes "a\r\nb\r\nc".
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) text += '\r';
    text += raw[i];
  }
  return text;
}

void TClipboard::SetAsText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  Adding();
  SetClipboardData(CF_TEXT, text);
  // Storing text empties the other formats underneath, so those stored since Open are put back and
  // marked against the new text.
  for (const auto& [format, data] : added_) SetClipboardData(format, data);
  if (!added_.empty()) Mark();
}

bool TClipboard::HasFormat(UINT format) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  if (format == CF_TEXT) {
    std::string text;
    // Empty text counts as no text.
    return GetClipboardData(CF_TEXT, &text) && !text.empty();
  }
  return IsClipboardFormatAvailable(format) && FormatsCurrent();
}

bool TClipboard::SetAsHandle(UINT format, const std::string& data) {
  if (format == 0) return false;
  if (format == CF_TEXT) {
    SetAsText(data);
    return true;
  }
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  Adding();
  if (!SetClipboardData(format, data)) return false;
  // Remembered so a later SetAsText in the same open can store it again.
  added_[format] = data;
  Mark();
  return true;
}

std::string TClipboard::GetAsHandle(UINT format) {
  if (format == CF_TEXT) return AsText();
  std::lock_guard<std::recursive_mutex> l(lock_);
  TScope s(*this);
  std::string data;
  // A format left over from before another program copied reads as absent.
  if (!FormatsCurrent() || !GetClipboardData(format, &data)) return std::string();
  return data;
}

TClipboard& Clipboard() {
  static TClipboard c;
  return c;
}
