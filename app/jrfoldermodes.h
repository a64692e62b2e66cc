// What the journal tells a person whose journal is kept on a drive that
// keeps no file permissions of its own (drives formatted for another
// system, network shares, a virtual machine's shared folders): there the
// permissions of the journal's files do not keep the computer's other
// accounts away from them, and only who may reach the drive does. The
// tables' open finds it out at every start; the person is told once for
// each data folder, before the password, and the settings file remembers
// the folder told of (a program folder moved or copied elsewhere is told
// of again, and so is one that comes back to such a drive after a start
// on one that keeps permissions).
#pragma once

#include <string>

#include "platform/rtl/inifiles.h"

namespace jr {

// The caption of the window that tells it.
inline constexpr const char* kNoPermissionsCaption = "Quorvel: A Drive Without Permissions";

// The words for the data folder `folder` (a full path).
std::string NoPermissionsText(const std::string& folder);

// The words to tell at this start: those of `folder` (the data folder, when
// the tables' open found it on such a drive; empty when the drive keeps
// permissions) unless `settings` remembers that they were told of it;
// empty when there is nothing to tell.
std::string UntoldNoPermissionsText(TIniFile& settings, const std::string& folder);

// Remembers in `settings` that the person was told of `folder`, or, where
// `folder` is empty (the drive keeps permissions), forgets any folder told
// of. Writes only what changes. Raises what writing the settings raises.
void RememberNoPermissionsTold(TIniFile& settings, const std::string& folder);

}  // namespace jr
