/*
 * Builds the warning about a drive without file permissions. The last data folder told of is kept
 * under one key of the settings' main section, so the text is offered only when the current folder
 * differs from the stored one.
 */
#include "app/jrfoldermodes.h"

#include "app/jrsettings.h"

namespace jr {

namespace {
// The data folder the person was last told of.
constexpr std::string_view kToldKey = "NoPermissionsToldFor";
}  // namespace

std::string NoPermissionsText(const std::string& folder) {
  return "Your journal is kept in the folder\n"
         "  " + folder + "\n"
         "which is on a drive that keeps no file permissions of its own, as many removable drives, network "
         "shares and a virtual machine's shared folders are.\n\n"
         "There, the permissions of your journal's files do not keep the other accounts on this computer away "
         "from them: every account that can reach the drive can change them or remove them, and Quorvel cannot "
         "tell that another account did. The text of your pages stays sealed with your password, so it cannot "
         "be read without it.\n\n"
         "What keeps others away is only who may reach the drive: the owner and permissions it is mounted "
         "with, or a network share's own rights. If other people have accounts on this computer, keep your "
         "journal on a drive that keeps permissions, such as this computer's own disk (move the program "
         "folder there).\n\n"
         "Quorvel says this once for this folder.";
}

std::string UntoldNoPermissionsText(TIniFile& settings, const std::string& folder) {
  // An empty folder means the drive keeps permissions, and an equal stored folder means the person
  // was already told. For example, stored "/mnt/a" with folder "/mnt/b" gives the text.
  if (folder.empty() || settings.ReadString(kMain, kToldKey, "") == folder) return "";
  return NoPermissionsText(folder);
}

void RememberNoPermissionsTold(TIniFile& settings, const std::string& folder) {
  // Forgetting the folder on a drive that keeps permissions is what makes a later return to such a
  // drive tell again. The comparisons avoid writing unchanged settings.
  if (folder.empty()) {
    if (settings.ValueExists(kMain, kToldKey)) settings.DeleteKey(kMain, kToldKey);
  } else if (settings.ReadString(kMain, kToldKey, "") != folder) {
    settings.WriteString(kMain, kToldKey, folder);
  }
}

}  // namespace jr
