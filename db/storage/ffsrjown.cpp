// Whose files they are: the words for a file's owner and mode, journals of
// other users judged by the tables they write, and foreign files set aside.
#include "db/storage/ffsrjrnl.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrmode.h"

using namespace ffjrnl;

std::string ffUserName(DWORD uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

namespace {
std::string UserWords(DWORD uid) {
  const std::string user = "uid " + IntToStr(Int64(uid)), name = ffUserName(uid);
  return name.empty() ? user : "user " + name + " (" + user + ")";
}
}  // namespace

namespace ffjrnl {
bool TrustedUser(DWORD uid) { return uid == DWORD(geteuid()) || uid == 0; }
}  // namespace ffjrnl

std::string ffForeignOwnership(const TffFileOwnership& o) {
  const bool own = TrustedUser(o.owner);
  if (own && (o.mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(o.mode & 07777));
  return "is owned by " + UserWords(o.owner) + ", mode " + mode +
         (own ? ", which lets other users write it" : ", not by the user the engine runs as");
}

bool ffOwnedByAnotherUser(const TffFileOwnership& o) {
  return !TrustedUser(o.owner) && (o.mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ffOtherOwnerRefusal(TffFileSystem& fs, std::string_view folder, DWORD owner,
                                const std::set<std::string>& tables) {
  // Asked of the names, not followed: a link under a table's name is never
  // written through anyway.
  auto ownerOf = [&](const std::string& name) -> std::optional<DWORD> {
    const std::string ext = ExtractFileExt(name);
    try {
      TffFileInfoPtr fi = ffNewFileInfo(name, ext.empty() ? ext : ext.substr(1), nullptr, &fs);
      return ffJudgedOwnership(fs, fi.get()).owner;
    } catch (const Exception&) {
      return std::nullopt;  // not to be told: not his
    }
  };
  if (tables.empty()) {
    const std::string dir = ExcludeTrailingPathDelimiter(folder);
    if (ownerOf(dir) == owner) return {};
    return ", who owns neither the folder nor a table its journals write";
  }
  for (const std::string& t : tables) {
    const std::optional<DWORD> o = ownerOf(t);
    if (o == owner) continue;
    return ", who does not own " + t + " (" + (o ? "owned by " + UserWords(*o) : std::string("its owner unknown")) +
           "), which the folder's journals write";
  }
  return {};
}

std::string ffFileErrorReason(const std::exception& e) {
  const auto* fe = dynamic_cast<const EffFileError*>(&e);
  if (fe == nullptr) return e.what();
  switch (fe->OSError()) {
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "it is on a read-only file system";
    case EBUSY: return "another program holds it open";
    case ENOENT: return "it does not exist";
    case ELOOP: return "it is a symbolic link";
    case EISDIR: return "it is a folder";
    case EINVAL: return "it is not a regular file";
    case ESTALE: return "another folder has taken the folder's place";
    case EMLINK: return std::string("it ") + ffLinkedFileWords();
    default: {
      std::string text = OSErrorText(fe->OSError());
      if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

int ffSystemErrorOf(const std::exception& e) noexcept {
  // The file layer says a full or read-only disk by the error's class, not
  // its number (fffile.cpp).
  if (dynamic_cast<const EffDiskFull*>(&e) != nullptr) return ENOSPC;
  if (dynamic_cast<const EffReadOnlyFileSystem*>(&e) != nullptr) return EROFS;
  if (const auto* fe = dynamic_cast<const EffFileError*>(&e)) return fe->OSError();
  if (const auto* rr = dynamic_cast<const EffRecoveryRefused*>(&e)) return rr->OSError();
  return 0;
}

namespace ffjrnl {
Integer CountForeignCommits(const TffJournalFile& headers, std::vector<TffLinkedJournalId>& ids) {
  Integer commits = 0;
  for (const TffJournalEntry& e : headers.journals) {
    if (!e.complete || e.records.empty()) continue;
    ++commits;
    if (e.linkValid) ids.push_back({e.number, e.chained, e.chain});
  }
  return commits;
}
}  // namespace ffjrnl

std::set<std::string> ffJudgeOtherOwners(TffFileSystem& fs, std::string_view folder, std::vector<std::string>& names,
                                         std::vector<TffJournalFileRead>& reads,
                                         std::vector<std::pair<std::string, std::string>>& foreign,
                                         std::vector<TffForeignCommits>& counts) {
  assert(names.size() == reads.size());
  // The tables every journal read writes, before and after images alike
  // (a rollback writes the before images). Only after a stop with journals
  // waiting: a clean open reads none.
  std::set<std::string> tables;
  std::vector<Integer> commits(reads.size(), 0);
  std::vector<std::vector<TffLinkedJournalId>> ids(reads.size());
  std::vector<bool> outside(reads.size(), false);
  for (size_t i = 0; i < reads.size(); ++i) {
    assert(reads[i].bytes.empty());
    commits[i] = CountForeignCommits(reads[i].headers, ids[i]);
    for (const TffJournalEntry& e : reads[i].headers.journals) {
      if (!e.complete || e.records.empty()) continue;
      std::vector<TffJournalRecord> placed = e.records;  // headers only
      if (!ffPlaceJournalRecords(placed, folder).empty()) {
        outside[i] = true;  // the folder's refusal, for a journal of the engine's own
        continue;
      }
      for (const TffJournalRecord& rec : placed) {
        if (tables.count(rec.file) == 0 && fs.Exists(rec.file)) tables.insert(rec.file);
      }
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    std::string refusal;
    if (reads[i].otherOwner) {
      refusal = outside[i] ? std::string(", and names a table outside the folder")
                           : ffOtherOwnerRefusal(fs, folder, *reads[i].otherOwner, tables);
    }
    if (refusal.empty()) {
      if (kept != i) {
        names[kept] = std::move(names[i]);
        reads[kept] = std::move(reads[i]);
      }
      ++kept;
      continue;
    }
    if (commits[i] > 0) counts.push_back({foreign.size(), commits[i], std::move(ids[i]), reads[i].device, reads[i].inode});
    foreign.emplace_back(names[i], reads[i].why + refusal);
  }
  names.resize(kept);
  reads.resize(kept);
  return tables;
}

std::vector<TffForeignFile> ffSetAsideForeign(TffFileSystem& fs,
                                              const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<TffForeignFile> out;
  for (const auto& [name, owner] : files) {
    TffForeignFile f{name, owner, {}};
    try {
      f.aside = ffKeepJournalAside(fs, name, ffcForeignSuffix);
    } catch (const Exception&) {
      // Left where it is: it is never read as a journal or mark all the
      // same, and the next open tries again.
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string ffForeignFileText(const TffForeignFile& f) {
  return "The file " + f.file + " " + f.owner +
         ", so it is not trusted as a journal or mark and nothing was written on its word" +
         (f.aside.empty() ? std::string("; it could not be renamed and stays where it is.")
                          : "; it was set aside as " + ExtractFileName(f.aside) + ".");
}
