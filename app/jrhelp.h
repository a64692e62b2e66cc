// Help: an HTML page shipped in the program folder ("Quorvel.html"), opened
// with the desktop's opener; each help context number is an anchor on it
// ("#topic-5"). Without the page, help does nothing; when the opener cannot
// be started, the user is told.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

class TObject;
class TForm;
class TWinControl;

namespace jr {

inline constexpr const char* kHelpPage = "Quorvel.html";

// The address of `context` on the page at `page` (a file name): a file URL,
// its path in UTF-8 with every byte outside letters, digits and "/-._~"
// percent-encoded, then "#topic-<context>" (context 0: the page's top).
std::string HelpAddress(const std::string& page, int context);

// Opens the topic on the application's help page (TApplication::HelpFile).
// False, and nothing shown, when there is no help page; false, after telling
// the user through HelpNotice(), when the opener could not be started.
bool ShowHelpTopic(int context);

// Where ShowHelpTopic's message goes; a message box unless replaced (tests).
std::function<void(const std::string&)>& HelpNotice();

// Makes `page` the application's help page when it exists and routes the
// application's help commands (F1 on a control with a help context) to
// ShowHelpTopic.
void InstallHelp(const std::string& page);

// Moves the focus on from `sender` when `key` is Enter and swallows the key:
// the entry fields and pickers of the dialogs advance like Tab.
void EnterMovesFocus(TObject* sender, char& key);

// For a dialog's default button: when the focus is in one of `earlier`
// (fields that others follow), moves it on to the next control and answers
// true; otherwise the button goes on with its click. A button takes the
// focus when clicked, so only Enter in such a field moves on.
bool EnterGoesOn(TForm* dialog, std::initializer_list<TWinControl*> earlier);
}  // namespace jr
