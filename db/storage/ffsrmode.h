// Folders on file systems that keep no file modes of their own.
//
// Some file systems show every file with the mode and owner their mount
// gives it, and take no chmod: NTFS through FUSE with its defaults, FAT,
// network shares, 9p and a virtual machine's shared folders show every file
// as 0777. There the tests of who may have written a journal or the mark
// (the preconditions of a recovery, ffsrjrnl.h) say nothing: every file,
// the engine's own among them, shows write bits for others, and refusing or
// setting aside such files would cost every commit that waits after a
// crash, while the chmod a refusal asks for changes nothing.
//
// So every open of a folder for writing makes a file of its own there
// (ffProbeFolderModes), takes the write bits of group and others away as
// it does for its journals, and looks at the file: one that still shows
// them says that the file system keeps no modes. What it found is noted in
// the file system object (TffFileSystem::NoteFolderModes) and said in
// words (ffModesNotKeptWords). In such a folder a file that shows the owner
// the engine's own file showed is judged as the engine's own, its write
// bits left out (ffJudgedOwnership); a file that shows another owner is
// judged as before. Who may change the journals there is then decided by
// the mount alone (its owner, group and umask options, a share's rights),
// which the words say. A folder the engine may not write is not probed: it
// is judged as the last probe of the same file system object found, or as
// one that keeps modes.
#pragma once

#include <string>
#include <string_view>

#include "db/storage/fffile.h"

// Probes `folder` (above), notes what it found in `fs` and answers
// ffModesNotKeptWords for a folder whose file system keeps no modes, empty
// for one that keeps them. A probe that cannot be made (no file may be
// made there) notes nothing and answers what was noted before. Leaves no
// file behind unless the removal of its own fails. Raises nothing.
std::string ffProbeFolderModes(TffFileSystem& fs, std::string_view folder);
// The words for `folder` as its last probe on `fs` found it; empty when
// its file system keeps modes or it was never probed.
std::string ffNotedFolderModes(TffFileSystem& fs, std::string_view folder);
// What the open of a folder whose file system keeps no modes says, once.
std::string ffModesNotKeptWords(std::string_view folder);
// Who may change the file of `fi`, as far as the file system of its folder
// can tell (fs.Ownership, judged as above). Code 1 as fs.Ownership.
TffFileOwnership ffJudgedOwnership(TffFileSystem& fs, PffFileInfo fi);
