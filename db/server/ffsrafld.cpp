#include "db/server/ffsrafld.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "db/server/ffsrcfg.h"
#include "db/server/ffsrobj.h"
#include "db/storage/ffsrjrnl.h"
#include "db/storage/ffsrmode.h"

namespace {

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

TffAliasFolderCheck Refused(TffResult result, std::string message) {
  TffAliasFolderCheck c;
  c.result = result;
  c.message = std::move(message);
  return c;
}

}  // namespace

TffAliasFolderCheck ffCheckAliasFolder(std::string_view folder, std::string_view configFolder) {
  const char* const controlChars = "an alias's folder may not hold control characters (such as a newline or a tab)";
  if (ffHasControlChar(folder)) return Refused(ffrcInvalidParam, controlChars);
  std::error_code ec;
  const std::string full = std::filesystem::canonical(std::string(folder), ec).string();
  // The path kept is the one links lead to: it is the one the lists print.
  if (ffHasControlChar(full)) return Refused(ffrcInvalidParam, controlChars);
  struct stat st {};
  if (folder.empty() || ec || ::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Refused(ffrcDirNotFound, Quoted(folder) + " is no existing folder");
  if (st.st_uid != ::geteuid()) {
    return Refused(ffrcNoRights, Quoted(full) + " does not belong to the server's user (uid " +
                                     std::to_string(::geteuid()) + "); give it to that user first");
  }
  if (full.size() > 219) return Refused(ffrcInvalidParam, "the folder's path is longer than 219 characters");
  const char* where = SameFolder(full, configFolder)     ? "is"
                      : FolderWithin(full, configFolder) ? "lies inside"
                      : FolderWithin(configFolder, full) ? "holds"
                                                         : nullptr;
  if (where) {
    return Refused(ffrcNoRights, Quoted(full) + " " + where + " the server's configuration folder " +
                                     std::string(configFolder) +
                                     ", whose tables no client may reach; serve a folder outside it");
  }
  TffAliasFolderCheck ok;
  ok.folder = full;
  ok.id = {UInt64(st.st_dev), UInt64(st.st_ino)};
  return ok;
}

TffAliasFolderRefusal ffAliasFolderRefusal(const std::string& path, const TFolderId& pin, const TFolderId& now,
                                           int error) {
  TffAliasFolderRefusal r;
  if (now.Valid() && now == pin) return r;
  // Each cause in words that fit with the path and without it.
  auto say = [&](TffResult result, const std::string& cause, const std::string& causeTold, const std::string& step) {
    r.result = result;
    r.withPath = cause + "; an administrator " + step;
    r.withoutPath = causeTold + "; an administrator " + step;
  };
  const std::string putBack =
      "puts the folder back, or adds the alias again (alias add) for the folder where it is now";
  // A link as the path's last part, not followed, fails as ELOOP or ENOTDIR.
  struct stat st {};
  const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (now.Valid() || error == ELOOP || link) {
    say(ffrcDirNotFound,
        path + " no longer leads to the folder the alias was added for (another folder or a link has taken its "
               "place)",
        "its folder was replaced (another folder or a link has taken its place)",
        "adds the alias again (alias add) if the folder was moved on purpose");
  } else if (error == ENOENT) {
    say(ffrcDirNotFound, "its folder " + Quoted(path) + " is gone", "its folder is gone", putBack);
  } else if (error == ENOTDIR) {
    say(ffrcInvalidParam, Quoted(path) + " is no folder (a file has taken the folder's place)",
        "a file, not a folder, is where its folder was", putBack);
  } else if (error == EACCES || error == EPERM) {
    say(ffrcFileNotOpened, "the server may not read its folder " + Quoted(path) + " (permission denied)",
        "the server may not read its folder (permission denied)",
        "gives the server's user read and search access to the folder again (as mode 0700, or 3770 for a team)");
  } else {
    say(ffrcFileNotOpened,
        "its folder " + Quoted(path) + " could not be opened (" + std::string(std::strerror(error)) + ")",
        "its folder could not be opened (" + std::string(std::strerror(error)) + ")", "mends the folder");
  }
  return r;
}

std::vector<std::string> ffAliasFolderWarnings(std::string_view folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The real path: each shorter prefix of it is a real folder above.
  std::string at = std::filesystem::canonical(std::string(folder), ec).string();
  if (ec) return lines;
  const uid_t self = ::geteuid();
  for (bool served = true;; served = false) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      // A drive that keeps no modes shows every file writable by all and
      // takes no chmod: no mode or sticky bit of the folder keeps anyone out.
      if (served && !ffProbeFolderModes(ffDefaultFileSystem(), at).empty()) {
        lines.push_back(
            Quoted(at) +
            " is on a drive that keeps no file modes (every file there shows mode 0777 and a chmod changes "
            "nothing, as on NTFS or FAT drives through FUSE, network shares and bind mounts that give every file "
            "one mode): such a drive keeps no member out. Every user who may reach the mount, each member of its "
            "group among them, may change or forge the server's journals and " +
            std::string(ffcTransConfigName) +
            " there, and the server replays a forged journal into the served tables; no mode or sticky bit "
            "helps. Serve the folder from a drive that keeps modes, where mode 3770 keeps the members out, or let "
            "no one but the server's user reach the mount");
      } else if (served && othersWrite) {
        // Without the sticky bit a member may rename or delete any file in
        // the folder, the server's tables and journals among them.
        lines.push_back(Quoted(at) + " may be written by other users (mode " + Mode(st.st_mode) +
                        "): they may put files and links into it" +
                        ((st.st_mode & S_ISVTX) != 0
                             ? std::string()
                             : ", and rename or delete the server's files, as it lacks the sticky bit; give it "
                               "that bit (chmod +t, as mode 3770)"));
      } else if (!served && othersWrite && (st.st_mode & S_ISVTX) == 0) {
        lines.push_back(Quoted(at) + " may be written by other users (mode " + Mode(st.st_mode) +
                        "): they may put another folder in place of the one it holds");
      } else if (st.st_uid != 0 && st.st_uid != self) {
        lines.push_back(Quoted(at) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                        "), who may put another folder in place of " + (served ? "it" : "the one it holds"));
      }
    }
    if (at == "/") break;
    const size_t slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
  return lines;
}

std::string ffPinText(const TFolderId& pin) {
  return pin.Valid() ? std::to_string(pin.Device) + ":" + std::to_string(pin.Inode) : std::string();
}

TFolderId ffPinFromText(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return {};
  TFolderId pin;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return {};
    UInt64& part = i < colon ? pin.Device : pin.Inode;
    if (part > (~UInt64(0) - 9) / 10) return {};
    part = part * 10 + UInt64(c - '0');
  }
  return pin;
}
