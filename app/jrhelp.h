// Help: an HTML page shipped in the program folder ("Quorvel.html"), opened
// with the desktop's opener; each help context number is an anchor on it
// ("#topic-5"). Without the page, help does nothing.
#pragma once

#include <string>

class TObject;

namespace jr {

// The address opened for `context` (0: the page's contents), or "" when the
// page is not in `programFolder`.
std::string HelpAddress(const std::string& programFolder, int context);
// Opens the topic; false when there is no page or no opener.
bool ShowHelpTopic(int context);

// Moves the focus on from `sender` when `key` is Enter and swallows the key:
// the entry fields and pickers of the dialogs advance like Tab.
void EnterMovesFocus(TObject* sender, char& key);
}  // namespace jr
