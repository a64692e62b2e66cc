#include "db/server/ffsrafld.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "db/server/ffsrcfg.h"
#include "db/server/ffsrobj.h"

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
      if (served && othersWrite) {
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
