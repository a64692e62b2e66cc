// The editor's memo reached through a narrow set of calls, kept in a file of
// its own: the memo's header and the standard controls' header both declare
// an alignment type, so no file may include both.
#pragma once

#include <string>

class TComponent;
class TCustomControl;
class TRtMemo;

namespace jr {

// A page memo as the editor sets it up (white, "Arial", wrapping, caret
// wraps, insert key active, large word selection).
TRtMemo* MakePageMemo(TComponent* owner);
TCustomControl* MemoControl(TRtMemo* memo);
// Replaces the memo's whole text by `bytes` (its own format); empty clears.
// The caret goes after the text, where writing goes on.
void LoadPageText(TRtMemo* memo, const std::string& bytes);
// Scrolls the caret into sight; nothing while the memo is not on the screen
// (a page loaded before its window shows is scrolled once it does).
void ScrollToCaret(TRtMemo* memo);
// The memo's whole text in its own format.
std::string SavePageText(TRtMemo* memo);
void ClearPage(TRtMemo* memo);

}  // namespace jr

namespace jr {
// Prints the memo's page on the platform printer with the journal's margins
// and line spacing; `header` and `footer` are centred, "{p}" in them becomes
// the page number.
void PrintPage(TRtMemo* memo, const std::string& header, const std::string& footer);
}  // namespace jr
