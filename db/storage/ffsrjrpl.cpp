// The replay of journals into their tables, and whether the tables can be
// written for it.
#include "db/storage/ffsrjrnl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/fftbcryp.h"

using namespace ffjrnl;

std::set<std::string> ffTablesWritten(TffFileSystem& fs, const std::vector<TffJournalRecord>& records) {
  std::set<std::string> tables;
  for (const TffJournalRecord& r : records) {
    if (!r.before && tables.count(r.file) == 0 && fs.Exists(r.file)) tables.insert(r.file);
  }
  return tables;
}

std::string ffCheckRecoveryWritable(TffFileSystem& fs, std::string_view folder, const std::set<std::string>& tables,
                                    bool mark, std::string& file) {
  const std::string dir = ExcludeTrailingPathDelimiter(folder);
  if (access(dir.c_str(), W_OK) != 0) {
    const int error = errno;
    file = dir;
    return "The folder " + dir + " cannot be written (" +
           (error == EROFS ? std::string("it is on a read-only file system") : std::string(strerror(error))) +
           "), so its journals cannot be recovered. Nothing was written. Open it where it can be written.";
  }
  // Every file that cannot be written is named, each with what would put
  // it right, so that one open tells a person all there is to do.
  std::string refusal;
  auto refuse = [&](const std::string& name, const Exception& e) {
    const auto* fe = dynamic_cast<const EffFileError*>(&e);
    const bool linked = fe != nullptr && fe->OSError() == EMLINK;
    if (file.empty()) file = name;
    refusal += std::string(refusal.empty() ? "" : " ") + "The file " + name + " cannot be written (" +
               (linked ? std::string("it ") + ffLinkedFileWords() + "): " + ffLinkAdvice() + "."
                       : ffFileErrorReason(e) + "): give the user who opens the folder the right to write it, or "
                                                "open the folder where it can be written.");
  };
  file.clear();
  for (const std::string& name : tables) {
    try {
      TffFileInfoPtr fi = TableFileInfo(fs, name);
      // Opened as the replay opens it: a file that falls back to reading
      // would pass here and fail the replay after other tables were written.
      ffOpenFileForWriting(fi.get(), ffcShareExclusive, false);
    } catch (const Exception& e) {
      refuse(name, e);
    }
  }
  const std::string cfg = IncludeTrailingPathDelimiter(dir) + ffcTransConfigName;
  if (mark && fs.Exists(cfg)) {
    try {
      // The mark's write makes a new file renamed over it (rule 29 of the
      // commit protocol): tried, short of the rename.
      ffTryControlFileWrite(fs, folder);
    } catch (const Exception& e) {
      refuse(cfg, e);
    }
  }
  if (refusal.empty()) return {};
  return refusal + " So the journals of the folder " + dir + " cannot be recovered. Nothing was written.";
}

namespace ffjrnl {
bool UsesPad2(PffFileInfo fi, DWORD blockSize) {
  const UInt64 size = ffGetFileSize(fi).Value();
  std::vector<Byte> raw(blockSize), b(blockSize);
  for (DWORD n = 1; n < 9 && UInt64(n + 1) * blockSize <= size; ++n) {
    ffReadFileExactAt(fi, TffInt64::From(UInt64(n) * blockSize), blockSize, raw.data());
    b = raw;
    ffDecodeBlock1(b.data(), blockSize, DWORD(n * blockSize));
    if (ffGetDW(b.data(), ffhdr::ThisBlock) == n) return false;
    b = raw;
    ffDecodeBlock2(b.data(), blockSize, DWORD(n * blockSize));
    if (ffGetDW(b.data(), ffhdr::ThisBlock) == n) return true;
  }
  return false;
}
}  // namespace ffjrnl

bool ffScrambledWithPad2(PffFileInfo fi, DWORD blockSize) { return UsesPad2(fi, blockSize); }

void ffReplayJournal(TffFileSystem& fs, const std::vector<TffJournalRecord>& records, bool afterImages,
                     bool skipNewer, const TffBlockChains* chains) {
  struct Target {
    TffFileInfoPtr fi;
    // The used-block count of the header on disk before this journal. A
    // block at or past it is no part of the committed table, whatever LSN
    // it carries: a commit that wrote new blocks before its journal and died
    // leaves them with an LSN the next run may hand out again, lower.
    DWORD usedBlocks = 0;
  };
  std::map<std::string, Target> files;
  for (const auto& r : records) {
    if (r.before == afterImages) continue;
    auto it = files.find(r.file);
    if (it == files.end()) {
      if (!fs.Exists(r.file)) continue;
      TffFileInfoPtr fi = TableFileInfo(fs, r.file);
      ffOpenFileForWriting(fi.get(), ffcShareExclusive, false);
      Byte head[32];
      ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
      fi->fiEncrypted = ffGetDW(head, ffhdr::Encrypted) == 1;
      if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), r.BlockSize());
      it = files.emplace(r.file, Target{std::move(fi), ffGetDW(head, ffhdr::UsedBlocks)}).first;
    }
    PffFileInfo fi = it->second.fi.get();
    const DWORD n = r.BlockSize();
    const TffInt64 pos = TffInt64::From(UInt64(r.block) * n);
    // The newest image of the block up to which the LSN on disk is compared.
    DWORD lsn = r.LSN();
    if (!r.before && chains) {
      const auto at = chains->find({r.file, r.block});
      if (at != chains->end() && at->second.whole) {
        // The chain's first image puts the block right whatever the disk
        // holds: what comes before it is not needed. The journals replayed
        // lie between two checkpoints, so their LSNs are close enough to
        // compare as serial numbers, across a rebase too.
        if (Integer(r.LSN() - at->second.from) < 0) continue;
        lsn = at->second.to;
      }
    }
    if (skipNewer && !r.before && r.block < it->second.usedBlocks && ffGetFileSize(fi).Value() >= pos.Value() + n) {
      std::vector<Byte> disk(n);
      ffReadBlockAt(fi, pos, n, disk.data());
      // Compared as serial numbers: after the LSNs are rebased (they wrap
      // at 2^32), a new small LSN is still newer than the large ones the
      // blocks on disk carry from before.
      if (Integer(ffGetDW(disk.data(), ffhdr::LSN) - lsn) > 0) continue;
    }
    if (!r.changes) {
      ffWriteBlockAt(fi, pos, n, r.image.data());
      continue;
    }
    // Over the image the block's previous record left, written by the
    // replay of an older journal or by the commit itself: the block exists.
    // Only over the image the changes were made from: over any other they
    // would make a block that never was.
    std::vector<Byte> b(n);
    ffReadBlockAt(fi, pos, n, b.data());
    if (ffGetDW(b.data(), ffhdr::LSN) != r.baseLSN) continue;
    r.ApplyTo(b.data());
    ffWriteBlockAt(fi, pos, n, b.data());
  }
  for (auto& [name, target] : files) ffFlushFile(target.fi.get());
}

namespace ffjrnl {
bool ReplayKeepsNewerBlocks(const TffRecoveryPlan& plan) {
  return plan.legacy || (!plan.markFits && !plan.tablesExact);
}
}  // namespace ffjrnl
