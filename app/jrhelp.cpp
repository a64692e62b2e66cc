#include "app/jrhelp.h"

#include "app/jrsettings.h"
#include "platform/gui/forms.h"
#include "platform/gui/shellopen.h"
#include "platform/rtl/files.h"

namespace jr {

std::string HelpAddress(const std::string& programFolder, int context) {
  const std::string page = IncludeTrailingPathDelimiter(programFolder) + "Quorvel.html";
  if (!FileExists(page)) return "";
  const std::string url = "file://" + ResolvePathCase(page);
  return context > 0 ? url + "#topic-" + std::to_string(context) : url;
}

bool ShowHelpTopic(int context) {
  const std::string address = HelpAddress(ProgramFolder(), context);
  return !address.empty() && ShellOpen(address);
}

void EnterMovesFocus(TObject* sender, char& key) {
  if (key != '\r') return;
  key = 0;
  auto* control = dynamic_cast<::TWinControl*>(sender);
  if (!control) return;
  if (TForm* form = GetParentForm(control)) form->SelectNext(control, true, true);
}

}  // namespace jr
