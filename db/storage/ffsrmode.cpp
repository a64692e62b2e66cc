#include "db/storage/ffsrmode.h"

#include <sys/stat.h>
#include <unistd.h>

#include "db/storage/ffsrbase.h"
#include "platform/rtl/files.h"

namespace {
// The file each probe makes and removes. One name, so that a probe a crash
// cut short leaves one file, which the next probe takes over.
constexpr const char* kProbeName = "FFMODES.TMP";
constexpr DWORD kOthersWrite = S_IWGRP | S_IWOTH;
}  // namespace

std::string ffModesNotKeptWords(std::string_view folder) {
  return "The folder " + std::string(folder) +
         " is on a file system that keeps no file modes of its own (a file the engine made there still lets "
         "other users write it after the engine took that away, as on NTFS or FAT drives, network shares and a "
         "virtual machine's shared folders). There the engine cannot tell whether another user changed its "
         "journals or " + ffcTransConfigName + ", so it takes every one that shows its own owner as its own and "
         "replays it after a crash: only who may reach the mount (its owner, group and umask options, a share's "
         "rights) keeps other users from changing them. Where other users may reach it, keep the folder on a "
         "file system that keeps modes.";
}

std::string ffNotedFolderModes(TffFileSystem& fs, std::string_view folder) {
  const std::string dir = ExcludeTrailingPathDelimiter(ffExpandFileName(folder));
  return fs.ModelessFolderOwner(dir) ? ffModesNotKeptWords(ExcludeTrailingPathDelimiter(folder)) : std::string();
}

std::string ffProbeFolderModes(TffFileSystem& fs, std::string_view folder) {
  try {
    TffFileInfoPtr fi = ffNewFileInfo(IncludeTrailingPathDelimiter(folder) + kProbeName, "TMP", nullptr, &fs);
    try {
      ffOpenFile(fi.get(), true, ffcShareExclusive, false, true);
    } catch (const Exception&) {
      return ffNotedFolderModes(fs, folder);  // no file may be made there: nothing to look at
    }
    // As the engine treats its journals and mark.
    ffKeepWritesToOwner(fi.get());
    std::optional<TffFileOwnership> o;
    try {
      o = fs.Ownership(fi.get());
    } catch (const Exception&) {
      // Not to be told: judged as before.
    }
    const std::string name = fi->fiName;
    try {
      ffCloseFile(fi.get());
      fs.Delete(name);
    } catch (const Exception&) {
      // Left behind, it is taken over by the next probe: it is no journal,
      // mark or table, and nothing reads it.
    }
    if (!o) return ffNotedFolderModes(fs, folder);
    const bool kept = (o->mode & kOthersWrite) == 0;
    fs.NoteFolderModes(ExtractFileDir(name), kept ? std::nullopt : std::optional<DWORD>(o->owner));
    return kept ? std::string() : ffModesNotKeptWords(ExcludeTrailingPathDelimiter(folder));
  } catch (const Exception&) {
    return ffNotedFolderModes(fs, folder);  // a name the file layer refuses: nothing probed
  }
}

TffFileOwnership ffJudgedOwnership(TffFileSystem& fs, PffFileInfo fi) {
  TffFileOwnership o = fs.Ownership(fi);
  const std::optional<DWORD> shown = fs.ModelessFolderOwner(ExtractFileDir(fi->fiName));
  if (!shown) return o;
  // The bits say nothing there, and the owner the engine's own files show
  // is the engine's as far as the file system can tell.
  o.mode &= ~kOthersWrite;
  if (o.owner == *shown) o.owner = DWORD(geteuid());
  return o;
}
