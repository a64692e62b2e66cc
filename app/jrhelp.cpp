/*
 * Builds a file URL for the help page, with the help context as an anchor, and opens it with the
 * shell opener; the application's help events are routed there. Two small helpers make Enter move
 * the focus like Tab in dialogs.
 */
#include "app/jrhelp.h"

#include "platform/gui/dialogs.h"
#include "platform/gui/forms.h"
#include "platform/gui/shellopen.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace jr {

namespace {

// Each byte outside letters, digits and "/-._~" becomes %XX in upper-case hex. A space (0x20)
// gives "%20", and each byte of a multi-byte UTF-8 character is encoded on its own.
std::string PercentEncode(const std::string& utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (unreserved || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string HelpAddress(const std::string& page, int context) {
  const std::string url = "file://" + PercentEncode(AnsiToUtf8(ResolvePathCase(page)));
  // Context 5 appends "#topic-5"; zero or a negative number gives the bare page.
  return context > 0 ? url + "#topic-" + std::to_string(context) : url;
}

std::function<void(const std::string&)>& HelpNotice() {
  static std::function<void(const std::string&)> notice = [](const std::string& text) {
    ShowMessage(text);
  };
  return notice;
}

bool ShowHelpTopic(int context) {
  if (!Application) return false;
  const std::string page = Application->HelpFile();
  if (page.empty() || !FileExists(page)) return false;
  if (ShellOpen(HelpAddress(page, context))) return true;
  if (HelpNotice())
    HelpNotice()("The help page could not be opened: no program to show it was found "
                 "(\"xdg-open\" is needed). The page is " + page);
  return false;
}

void InstallHelp(const std::string& page) {
  if (!Application || !FileExists(page)) return;
  Application->SetHelpFile(page);
  Application->OnHelp = [](Word command, Int64 data, bool& callHelp) {
    // Setting callHelp to false keeps the platform's own help from running as well. Any command
    // other than HELP_CONTEXT opens the top of the page.
    callHelp = false;
    return ShowHelpTopic(command == HELP_CONTEXT ? static_cast<int>(data) : 0);
  };
}

void EnterMovesFocus(TObject* sender, char& key) {
  if (key != '\r') return;
  // Zeroing the key swallows it even when the sender is not a windowed control and nothing moves.
  key = 0;
  auto* control = dynamic_cast<::TWinControl*>(sender);
  if (!control) return;
  if (TForm* form = GetParentForm(control)) form->SelectNext(control, true, true);
}

bool EnterGoesOn(TForm* dialog, std::initializer_list<TWinControl*> earlier) {
  TWinControl* active = dialog->ActiveControl();
  for (TWinControl* field : earlier) {
    if (field != active) continue;
    dialog->SelectNext(field, true, true);
    return true;
  }
  return false;
}

}  // namespace jr
