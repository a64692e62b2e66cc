// Alias folders: what a folder must be before the server serves it under an
// alias, and what makes one unsafe to serve.
//
// The server hands each alias's folder to every user who may log in, so an
// alias may name only a folder that the server's user owns (an alias never
// hands out what that user could not otherwise reach, or another user's
// files), and never the configuration folder, one inside it or one holding
// it (its tables give the users their rights). The program's `alias add` and
// an administrator's add-alias and change-alias-path requests apply the same
// checks, here.
//
// An alias is pinned to the folder it named when it was added (TFolderId,
// kept with the alias): a folder put in its place later is refused. What a
// pin cannot stop is written out as warnings: a folder that other users may
// write to, or one in a folder they may write to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/base/fflleng.h"
#include "platform/rtl/files.h"

struct TffAliasFolderCheck {
  // 0 when the folder may be served; else 10018 (no such folder), 10022 (a
  // path no alias can hold) or 10498 (a folder no alias may serve).
  TffResult result = 0;
  std::string message;  // why not, naming the folder; empty when result is 0
  std::string folder;   // the folder's real path (no links, no "..") when result is 0
  TFolderId id;         // the folder's identity when result is 0: the alias's pin
};

// Checks `folder` for an alias of the server whose configuration folder is
// `configFolder`: no control character in the path as given, an existing
// folder of the server's user (the effective uid), a real path of at most
// 219 characters, and not the configuration folder, inside it or holding it.
TffAliasFolderCheck ffCheckAliasFolder(std::string_view folder, std::string_view configFolder);

// One line for each folder, from `folder` up to the root, through which
// another user could change what the alias serves: `folder` itself when it
// is on a drive that keeps no modes (probed as an open probes it,
// ffProbeFolderModes: every user who may reach the mount may forge its
// journals) or when others may write in it (they may add files and links; and rename or
// delete the server's files when it lacks the sticky bit), a folder above it
// when others may write in it without the sticky bit (they may put another
// folder in place of the one it holds) or when it belongs to another user
// than root or the server's. Empty when there is none or `folder` is missing.
std::vector<std::string> ffAliasFolderWarnings(std::string_view folder);

// Why an alias pinned to a folder cannot be opened now that its path leads
// elsewhere or nowhere: its result code, and the cause with the step an
// administrator takes, once with the path (for administrators and the log)
// and once without it (for other users).
struct TffAliasFolderRefusal {
  // 10018 (ffrcDirNotFound): the folder is gone, or another folder or a
  // link took its place; 15361 (ffrcFileNotOpened): the server may not open
  // it (permission denied, or another error of the system); 10022
  // (ffrcInvalidParam): a file, not a folder, is under its path.
  TffResult result = 0;
  std::string withPath;     // "<cause>; an administrator <step>"
  std::string withoutPath;  // the same, naming no folder
};

// The refusal of an alias pinned to `pin` whose path `path` was opened as
// a folder: `now` is what was opened (invalid when the open failed with
// `error`, an errno). Result 0 when `now` is the pinned folder.
TffAliasFolderRefusal ffAliasFolderRefusal(const std::string& path, const TFolderId& pin, const TFolderId& now,
                                           int error);

// A pin as the configuration's alias table keeps it ("device:inode"), and
// back; an invalid pin is "" and text that is no pin reads as an invalid one.
std::string ffPinText(const TFolderId& pin);
TFolderId ffPinFromText(std::string_view text);
