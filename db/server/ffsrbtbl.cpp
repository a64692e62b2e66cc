#include "db/server/ffsrbtbl.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>

#include "db/server/ffsreng.h"
#include "db/storage/fftbbase.h"
#include "db/storage/fftbdata.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

namespace {

std::atomic<DWORD> g_nextTableID{1};

std::string ModeName(TffLockType mode) { return ffMapLockTypeToName(Byte(mode)); }

}  // namespace

// ---- Cursor list ----------------------------------------------------------------

void TffSrTableCursors::Add(TffSrTableCursorLink* c) {
  portal_.BeginWrite();
  cursors_.push_back(c);
  portal_.EndWrite();
}

void TffSrTableCursors::Remove(TffSrTableCursorLink* c) {
  portal_.BeginWrite();
  std::erase(cursors_, c);
  portal_.EndWrite();
}

Integer TffSrTableCursors::Count() {
  portal_.BeginRead();
  const Integer n = Integer(cursors_.size());
  portal_.EndRead();
  return n;
}

// ---- Table ----------------------------------------------------------------------

TffSrBaseTable::TffSrBaseTable(TffServerEngine* engine, TffBufferManager* bufMgr, TffSrFolder* folder,
                               std::string_view name)
    : name_(name.substr(0, 31)),
      bufMgr_(bufMgr),
      dict_(std::make_unique<TffServerDataDict>(4096)),
      engine_(engine),
      folder_(folder),
      tableID_(g_nextTableID++) {
  dict_->SetTableName(name_);
  files_.reserve(8);
}

TffSrBaseTable::~TffSrBaseTable() {
  try {
    CloseFiles(false, nullptr);
  } catch (const std::exception&) {
    // A file that fails to close is gone from the table all the same.
  }
}

PffFileInfo TffSrBaseTable::GetFileInfo(Integer n) const {
  return n >= 0 && n < GetFileCount() ? files_[size_t(n)] : nullptr;
}

void TffSrBaseTable::SetFileCount(Integer n) {
  if (n != GetFileCount()) files_.resize(size_t(std::max(n, 0)), nullptr);
}

void TffSrBaseTable::SetFileInfo(Integer n, PffFileInfo fi) {
  if (n >= 0 && n < GetFileCount()) files_[size_t(n)] = fi;
}

void TffSrBaseTable::DeregisterOpenIntent() {
  Integer cur = openIntents_.load();
  while (cur > 0 && !openIntents_.compare_exchange_weak(cur, cur - 1)) {
  }
}

std::string TffSrBaseTable::FolderFileBase() const {
  return IncludeTrailingPathDelimiter(folder_->GetPath()) + name_;
}

void TffSrBaseTable::MakeDataFileInfo(Byte attributes, Byte pad, TffBaseTempStorage* tempStore) {
  SetFileCount(1);
  PffFileInfo fi = ffAllocFileInfo(FolderFileBase(), "FF2", bufMgr_);
  fi->fiAttributes = attributes;
  fi->fiPad2 = pad != 0;
  fi->fiTempStore = tempStore;
  fi->fiExclOwner = -1;
  fi->fiTableFiles = &files_;
  fi->fiCarriedJointCommits = carriedJoint_;
  files_[0] = fi;
}

void TffSrBaseTable::CarryJointCommitsOf(const std::string& file) {
  Byte head[ffcHeaderRecordSize];
  bool cached = false;
  if (ReadTableHeader(file, head, sizeof head, cached)) carriedJoint_ = ffHeaderJointCommits(head);
}

void TffSrBaseTable::ReplaceDictionary(const TffDataDictionary& d) {
  auto copy = std::make_unique<TffServerDataDict>(DWORD(d.GetBlockSize()));
  copy->Assign(const_cast<TffDataDictionary*>(&d));
  copy->SetTableName(name_);
  copy->BindIndexHelpers();
  dict_ = std::move(copy);
}

void TffSrBaseTable::BuildFiles(Integer n, TffSrTransaction* trans, TffBaseTempStorage* tempStore, Byte attributes,
                                Byte pad, std::string_view ext) {
  PffFileInfo fi = nullptr;
  if (n != 0) {
    fi = ffAllocFileInfo(FolderFileBase(), ext, bufMgr_);
    fi->fiTableFiles = &files_;
    SetFileInfo(n, fi);
    fi->fiAttributes = attributes;
    fi->fiPad2 = pad != 0;
    fi->fiEncrypted = EncryptWanted(*dict_);
    fi->fiTempStore = tempStore;
    fi->fiExclOwner = -1;
  } else {
    fi = GetFileInfo(0);
  }
  const Integer bs = dict_->GetFileBlockSize(n);
  const DWORD recLen = DWORD(dict_->GetRecordLength());
  bool added = false;
  try {
    // Not write-through: the header is flushed below, and every commit makes
    // what it wrote durable through its journal; a synchronous write per
    // block would only slow the first use of a new table down.
    ffOpenFile(fi, true, ffcShareExclusive, false, true);
    fi->fiBlockSize = bs;
    fi->fiBlockSizeK = bs / 1024;
    fi->fiLog2BlockSize = ffCalcLog2BlockSize(bs);

    std::vector<Byte> h(size_t(bs), ffcNewBlockFill);
    Byte* b = h.data();
    const DWORD nil = 0xFFFFFFFF;
    ffPutDW(b, ffhdr::Signature, ffc_SigHeaderBlock);
    ffPutDW(b, ffhdr::NextBlock, nil);
    ffPutDW(b, ffhdr::ThisBlock, 0);
    ffPutDW(b, ffhdr::LSN, 0);
    ffPutDW(b, ffhdr::BlockSize, DWORD(bs));
    ffPutDW(b, ffhdr::Encrypted, EncryptWanted(*dict_) ? 1 : 0);
    ffPutDW(b, ffhdr::Log2BlockSize, fi->fiLog2BlockSize);
    ffPutDW(b, ffhdr::UsedBlocks, 1);
    ffPutDW(b, ffhdr::FreeBlocks, 0);
    ffPutDW(b, ffhdr::FirstFreeBlock, nil);
    ffPutDW(b, ffhdr::RecordCount, 0);
    ffPutDW(b, ffhdr::DelRecCount, 0);
    ffPutDW(b, ffhdr::FirstDelRecord, nil);
    ffPutDW(b, ffhdr::FirstDelRecord + 4, nil);
    ffPutDW(b, ffhdr::RecordLength, recLen);
    ffPutDW(b, ffhdr::RecLenPlusTrailer, recLen + 1);
    ffPutDW(b, ffhdr::RecsPerBlock, (DWORD(bs) - 32) / (recLen + 1));
    ffPutDW(b, ffhdr::FirstDataBlock, nil);
    ffPutDW(b, ffhdr::LastDataBlock, nil);
    ffPutDW(b, ffhdr::BLOBCount, 0);
    ffPutDW(b, ffhdr::FirstDelBLOB, nil);
    ffPutDW(b, ffhdr::FirstDelBLOB + 4, nil);
    ffPutDW(b, ffhdr::LastDelBLOB, nil);
    ffPutDW(b, ffhdr::LastDelBLOB + 4, nil);
    ffPutDW(b, ffhdr::AutoInc, 0);
    ffPutDW(b, ffhdr::IndexCount, DWORD(dict_->IndexCount()));
    ffPutDW(b, ffhdr::HasSeqIndex, 1);
    ffPutDW(b, ffhdr::IndexHeader, nil);
    ffPutDW(b, ffhdr::FieldCount, DWORD(dict_->FieldCount()));
    ffPutDW(b, ffhdr::DictBlock, 0);
    ffPutDW(b, ffhdr::FFVersion, DWORD(folder_->NewTableVersion()));
    // Rules 23, 24 of the commit protocol (ffsrcommit.h): a new file's
    // blocks are all of the LSN counter's current round.
    ffSetHeaderState(b, ffNewStateId(), 0, true);

    TffTransInfo ti = TransInfo(trans);
    TffReleaseMethod rel;
    if (fi->IsTemporary()) {
      PffBlock blk = bufMgr_->AddBlock(fi, &ti, 0, rel);
      added = true;
      std::memcpy(blk, b, size_t(bs));
      rel(blk);
      ffCheckHeaderRecord(fi, b);
    } else {
      // The empty header reaches the disk before anything refers to the
      // file: a table whose build transaction is rolled back is still a
      // whole (empty) file that can be deleted or rebuilt.
      ffWriteFileAt(fi, TffInt64{}, DWORD(bs), b);
      ffFlushFile(fi);
      PffBlock blk = bufMgr_->AddFile(fi, &ti, false, rel);
      added = true;
      rel(blk);
    }
  } catch (...) {
    try {
      if (added) bufMgr_->RemoveFile(fi);
      if (ffIsFileOpen(fi)) ffCloseFile(fi);
    } catch (const std::exception&) {
      // The build failure is the one to report.
    }
    if (n != 0) {
      ffFreeFileInfo(fi);
      SetFileInfo(n, nullptr);
    }
    throw;
  }
}

void TffSrBaseTable::SetUpBLOBFile() {
  PffFileInfo fi = GetFileInfo(dict_->BLOBFileNumber());
  if (fi == nullptr) return;
  TffBaseBLOBResourceMgr::GetMgr(fi);
  blobEngine_ = &TffBaseBLOBEngine::GetEngine(fi);
  fi->fiMaxSegSize = (fi->fiBlockSize - 48) / 64 * 64;
}

void TffSrBaseTable::OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes) {
  TffTransInfo ti = TransInfo(trans);
  try {
    MakeDataFileInfo(attributes, serverFlag, nullptr);
    PffFileInfo fi0 = files_[0];
    ffOpenFile(fi0, true, ffcShareExclusive, serverFlag != 0, false);
    {
      TffReleaseMethod rel;
      PffBlock h = bufMgr_->AddFile(fi0, &ti, false, rel);
      rel(h);
    }
    if (folder_->ExistingTableVersion() != 0) fi0->fiFFVersion = folder_->ExistingTableVersion();
    auto d = std::make_unique<TffServerDataDict>(4096);
    d->ReadFromFile(fi0, &ti);
    d->SetTableName(name_);
    d->BindIndexHelpers();
    dict_ = std::move(d);
    SetFileCount(dict_->FileCount());
    for (Integer i = 1; i < dict_->FileCount(); ++i) {
      PffFileInfo fi = ffAllocFileInfo(FolderFileBase(), dict_->GetFileExtension(i), bufMgr_);
      fi->fiAttributes = attributes;
      fi->fiPad2 = serverFlag != 0;
      fi->fiExclOwner = -1;
      fi->fiTableFiles = &files_;
      files_[size_t(i)] = fi;
      ffOpenFile(fi, fi0->fiOpenMode != 0, fi0->fiShareMode, fi0->fiWriteThru, false);
      TffReleaseMethod rel;
      PffBlock h = bufMgr_->AddFile(fi, &ti, false, rel);
      rel(h);
    }
    CheckFilesAgree();
    CheckAsRecorded();
    CheckTablesOfLastCommit();
    // Rule 24 of the commit protocol (ffsrcommit.h): files of earlier builds learn whether
    // a torn copy can be told by their blocks, once recovery has written
    // into them what the journals held.
    if (TffSrTransactionMgr* tm = folder_->TransactionMgr(); tm && !tm->RecoveryPending()) {
      for (PffFileInfo fi : files_) {
        if (fi != nullptr) bufMgr_->LearnRound(fi);
      }
    }
    SetUpBLOBFile();
    serverTable_ = serverFlag;
  } catch (...) {
    // Nothing stays half open: every record made so far is closed and freed.
    try {
      CloseFiles(false, nullptr);
    } catch (const std::exception&) {
    }
    throw;
  }
}

void TffSrBaseTable::CheckFilesAgree() {
  // Every commit gives each file of the table its state (rule 23 of the
  // commit protocol, ffsrcommit.h). Files without a stamp (written by an
  // earlier build since) say nothing and are taken as they are.
  struct Stated {
    PffFileInfo fi;
    TffHeaderState state;
  };
  std::vector<Stated> stated;
  for (PffFileInfo fi : files_) {
    if (fi == nullptr || fi->IsTemporary() || fi->fiPageZero == nullptr || fi->fiPageZero->rpBlock == nullptr) continue;
    const TffHeaderState s = ffHeaderState(fi->fiPageZero->rpBlock);
    if (s.stamped) stated.push_back({fi, s});
  }
  const bool agree = std::all_of(stated.begin(), stated.end(), [&](const Stated& s) { return s.state == stated[0].state; });
  if (agree) return;
  DWORD newest = stated[0].state.lsn;
  for (const Stated& s : stated) {
    if (Integer(s.state.lsn - newest) > 0) newest = s.state.lsn;
  }
  std::string says, behind;
  for (const Stated& s : stated) {
    says += (says.empty() ? "" : ", ") + s.fi->fiName + " holds the state of LSN " + IntToStr(Int64(s.state.lsn));
    if (s.state.lsn != newest) behind += (behind.empty() ? "" : ", ") + s.fi->fiName;
  }
  const std::string why =
      behind.empty()
          ? " with the same LSN but of different histories: they come from different copies of the folder."
          : "; behind the others: " + behind + " (restored from a backup without the table's other files, or copied "
            "at another time).";
  ffRaiseServer(ffcErrTableFilesDiffer, {name_, says + why + " Put back the files of one state of the table."});
}

bool TffSrBaseTable::ReadTableHeader(const std::string& file, Byte* head, size_t n, bool& cached) {
  // One open in this engine is read from the cache, which may hold commits
  // its file does not have yet; any other from its file, as it is, without
  // taking it into the cache.
  cached = bufMgr_->CachedHeader(file, head, n);
  if (cached) return true;
  try {
    TffFileInfoPtr other = ffNewFileInfo(file, "FF2", nullptr, &bufMgr_->FileSystem());
    ffOpenFile(other.get(), false, ffcShareAll, false, false);
    ffReadFileExactAt(other.get(), TffInt64{}, DWORD(n), head);
    ffCloseFile(other.get());
  } catch (const EffException&) {
    // Deleted or renamed since, or not a table file this engine would open
    // (a link, a pipe, too short): that table's own open says what is
    // wrong with it.
    return false;
  }
  return ffGetDW(head, ffhdr::Signature) == ffc_SigHeaderBlock;
}

void TffSrBaseTable::CheckAsRecorded() {
  const PffFileInfo fi0 = GetFileInfo(0);
  if (fi0 == nullptr || fi0->IsTemporary() || folder_ == nullptr) return;
  TffSrTransactionMgr* tm = folder_->TransactionMgr();
  if (tm == nullptr) return;
  const std::string self = ffTableNameOfFile(fi0->fiName);
  const std::string why = tm->RecordRefusal(self);
  if (!why.empty()) ffRaiseServer(ffcErrTableNotAsRecorded, {name_, why});
}

void TffSrBaseTable::CheckTablesOfLastCommit() {
  // Rule 23 of the commit protocol (ffsrcommit.h): the data file header
  // names the other tables its commit wrote; each holds that commit or a
  // later one, unless it comes from another moment or copy of the folder.
  const PffFileInfo fi0 = GetFileInfo(0);
  if (fi0 == nullptr || fi0->IsTemporary() || fi0->fiPageZero == nullptr || fi0->fiPageZero->rpBlock == nullptr) return;
  const Byte* own = fi0->fiPageZero->rpBlock;
  TffSrTransactionMgr* tm = folder_->TransactionMgr();
  // Journals waiting for recovery may hold what the files on disk lack.
  if (tm->RecoveryPending()) return;
  const TffHeaderState ours = ffHeaderState(own);
  if (!ours.stamped || ours.lsn == 0) return;
  const std::string dir = ExtractFileDir(fi0->fiName);
  const std::string self = ffTableNameOfFile(fi0->fiName);
  auto fileOf = [&](const std::string& table) { return IncludeTrailingPathDelimiter(dir) + table + ".FF2"; };
  // `older` holds the state of LSN `lsn` where `newer`'s commit (LSN
  // `commit`) wrote it too.
  // The older table of the pair was put back on purpose and accepted as it
  // is, beside the others (ffsrfrec.h, R4): by its own header (`head`, its
  // header record), beside commits up to the acceptance, or by the record.
  auto accepted = [&](const std::string& older, const TffHeaderState& state, const Byte* head, DWORD commit) {
    return ffAcceptanceCovers(ffHeaderAcceptedThrough(head), commit) || tm->RecordAccepted(older, {state.lsn, state.id});
  };
  auto refuse = [&](const std::string& other, const std::string& older, DWORD lsn, const std::string& newer,
                    DWORD commit) {
    ffRaiseServer(ffcErrTablesOfCommitDiffer,
                  ffTablesOfCommitDifferArgs(name_, other, older, newer,
                                             {ffTableNameOfFile(older), ffTableNameOfFile(newer), lsn, commit}));
  };
  Byte head[ffcHeaderRecordSize];
  // The tables whose last commit wrote this one after the state it holds,
  // as the folder's open found them: this table's own list names only
  // later ones. Each is looked at again, as it is now.
  for (const std::string& table : tm->LaterTablesOf(self)) {
    bool cached = false;
    if (!ffVerifyTableName(table) || !ReadTableHeader(fileOf(table), head, sizeof head, cached)) continue;
    const TffHeaderState theirs = ffHeaderState(head);
    if (!theirs.stamped) continue;
    const TffCommitTables list = ffHeaderCommitTables(head);
    if (list.complete && std::find(list.names.begin(), list.names.end(), self) != list.names.end()) {
      const Integer ahead = Integer(theirs.lsn - ours.lsn);
      if ((ahead > 0 || (ahead == 0 && theirs.id != ours.id)) && !accepted(self, ours, own, theirs.lsn)) {
        refuse(table, fi0->fiName, ours.lsn, fileOf(table), theirs.lsn);
      }
    }
    // An earlier commit of both, which that table's last commit no longer
    // names (ffHeaderJointCommits); compared only while this table's LSN
    // never went back (ScanLSNs).
    const TffJointCommits joint = ffHeaderJointCommits(head);
    const auto it = joint.find(self);
    if (ours.oneRound && it != joint.end() && Integer(it->second - ours.lsn) > 0 &&
        !accepted(self, ours, own, it->second)) {
      refuse(table, fi0->fiName, ours.lsn, fileOf(table), it->second);
    }
  }
  const TffCommitTables list = ffHeaderCommitTables(own);
  if (!list.complete) return;
  for (const std::string& table : list.names) {
    // A name from disk stays inside the folder: the engine opens only
    // names it would give a table itself.
    bool cached = false;
    // The whole header record: one read, the acceptance at its end too.
    if (!ffVerifyTableName(table) || !ReadTableHeader(fileOf(table), head, sizeof head, cached)) continue;
    const TffHeaderState theirs = ffHeaderState(head);
    // Unstamped (an earlier build wrote it since) or never committed (LSN
    // 0: built and left empty by a build rolled back) says nothing.
    if (!theirs.stamped || theirs.lsn == 0) continue;
    // Open here in the state of this very commit: the open that took it up
    // (or this engine's commit that wrote both) checked the same list, so
    // tables saved together open at the cost of one look at each.
    if (cached && theirs == ours) return;
    // As serial numbers, as commits compare LSNs.
    const Integer ahead = Integer(theirs.lsn - ours.lsn);
    if (ahead > 0 || (ahead == 0 && theirs.id == ours.id) || accepted(table, theirs, head, ours.lsn)) continue;
    refuse(table, fileOf(table), theirs.lsn, fi0->fiName, ours.lsn);
  }
}

std::vector<PffFileInfo> TffSrBaseTable::OpenFileList() const {
  std::vector<PffFileInfo> open;
  for (PffFileInfo fi : files_) {
    if (fi != nullptr && ffIsFileOpen(fi)) open.push_back(fi);
  }
  return open;
}

void TffSrBaseTable::CloseFiles(bool flush, TffSrTransaction* trans) {
  std::exception_ptr first;
  try {
    // In one commit: the table's files take one state (rule 23 of the
    // commit protocol, ffsrcommit.h).
    if (flush && trans != nullptr) bufMgr_->CommitFileChanges(OpenFileList(), trans);
  } catch (...) {
    first = std::current_exception();
  }
  for (PffFileInfo& fi : files_) {
    if (fi == nullptr) continue;
    try {
      if (ffIsFileOpen(fi)) {
        bufMgr_->RemoveFile(fi);
        ffCloseFile(fi);
      } else {
        bufMgr_->RemoveFile(fi);
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    ffFreeFileInfo(fi);
    fi = nullptr;
  }
  files_.clear();
  if (first) std::rethrow_exception(first);
}

void TffSrBaseTable::FlushFiles(TffSrTransaction* trans) {
  const std::vector<PffFileInfo> open = OpenFileList();
  if (trans != nullptr) bufMgr_->CommitFileChanges(open, trans);  // in one commit, as CloseFiles
  for (PffFileInfo fi : open) ffReopenFile(fi);
}

Integer TffSrBaseTable::EmptyFiles(TffSrTransaction* trans) {
  PffFileInfo fi0 = GetFileInfo(0);
  const Byte attrs = fi0 ? fi0->fiAttributes : 0;
  TffBaseTempStorage* temp = fi0 ? fi0->fiTempStore : nullptr;
  TffDataDictionary copy(DWORD(dict_->GetBlockSize()));
  copy.Assign(dict_.get());
  CloseFiles(true, trans);
  // Closed, the files on disk hold every commit of the table.
  if ((attrs & ffcTableAttrTemporary) == 0) CarryJointCommitsOf(FolderFileBase() + ".FF2");
  BuildTable(trans, 0, temp, attrs, copy);
  if ((attrs & ffcTableAttrTemporary) == 0) {
    CloseFiles(true, trans);
    OpenFiles(trans, 0, attrs);
  }
  return 0;
}

void TffSrBaseTable::EmptyRecords(TffSrTransaction* trans) {
  TffTransInfo ti = TransInfo(trans);
  for (Integer i = 0; HasIndexes() && i < dict_->IndexCount(); ++i) {
    TffKeyIndexData kid;
    FillIndexInfo(i, kid);
    ffDeleteAllKeys(&ti, kid);
  }
  std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
  PffFileInfo fi0 = GetFileInfo(0);
  TffInt64 ref{};
  for (;;) {
    ref = ffGetNextRecord(fi0, &ti, TffInt64{}, rec.data());
    if (ref.Value() == 0) break;
    DeleteRecordBLOBs(trans, rec.data());
    ffDeleteRecord(fi0, &ti, ref);
  }
  ffSetAutoIncValue(fi0, &ti, 0);
}

void TffSrBaseTable::SetAttributes(Byte attributes) {
  for (PffFileInfo fi : files_)
    if (fi) fi->fiAttributes = attributes;
}

void TffSrBaseTable::SetAttributeBit(Integer bit) {
  if (bit < 0 || bit > 7) return;
  for (PffFileInfo fi : files_)
    if (fi) fi->fiAttributes = Byte(fi->fiAttributes | (1u << bit));
}

void TffSrBaseTable::SetExclOwner(intptr_t owner) {
  for (PffFileInfo fi : files_)
    if (fi) fi->fiExclOwner = owner;
}

// ---- Records --------------------------------------------------------------------

TffInt64 TffSrBaseTable::GetNextRecordSeq(TffSrTransaction* trans, const TffInt64& refNr, Byte* record) {
  TffTransInfo ti = TransInfo(trans);
  return ffGetNextRecord(GetFileInfo(0), &ti, refNr, record);
}

TffInt64 TffSrBaseTable::GetPriorRecordSeq(TffSrTransaction* trans, const TffInt64& refNr, Byte* record) {
  TffTransInfo ti = TransInfo(trans);
  return ffGetPriorRecord(GetFileInfo(0), &ti, refNr, record);
}

void TffSrBaseTable::GetRecord(TffSrTransaction* trans, TffLockOwner owner, bool /*noWait*/, bool noLock,
                               TffLockType lockType, Byte* record, const TffInt64& refNr, void* cursor) {
  TffTransInfo ti = TransInfo(trans);
  if (!noLock) AcquireRecordLock(ti, refNr, owner, cursor, lockType);
  if (record == nullptr) return;
  try {
    ffReadRecord(GetFileInfo(0), &ti, refNr, record);
  } catch (...) {
    if (!noLock && lockType != ffsltNone) ffReleaseRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor);
    throw;
  }
}

void TffSrBaseTable::GetRecordLock(TffSrTransaction* trans, TffLockOwner owner, TffLockType lockType,
                                   const TffInt64& refNr, void* cursor) {
  TffTransInfo ti = TransInfo(trans);
  AcquireRecordLock(ti, refNr, owner, cursor, lockType);
}

void TffSrBaseTable::ReadRecordNoLock(TffSrTransaction* trans, const TffInt64& refNr, Byte* record) {
  if (record == nullptr) return;
  TffTransInfo ti = TransInfo(trans);
  ffReadRecord(GetFileInfo(0), &ti, refNr, record);
}

Integer TffSrBaseTable::InsertPrim(TffSrTransaction* trans, void* cursor, TffLockOwner owner, TffInt64& refNr,
                                   TffLockType lockType, Byte* record, bool defaults) {
  TffServerDataDict& d = GetDictionary();
  if (!d.HasRequiredFields(record)) return ffrcRequiredField;
  if (defaults && d.GetDefaultFieldCount() > 0) d.SetDefaultFieldValues(record);
  AssignAutoIncValue(trans, record);
  TffTransInfo ti = TransInfo(trans);
  refNr = ffAddRecord(GetFileInfo(0), &ti, record);
  Integer rc = 0;
  try {
    rc = InsertAllKeys(trans, record, refNr);
    if (rc == 0 && lockType != ffsltNone) AcquireRecordLock(ti, refNr, owner, cursor, lockType);
  } catch (...) {
    ffDeleteRecord(GetFileInfo(0), &ti, refNr);
    throw;
  }
  if (rc != 0) ffDeleteRecord(GetFileInfo(0), &ti, refNr);
  return rc;
}

void TffSrBaseTable::DeleteRecordBLOBs(TffSrTransaction* trans, const Byte* record) {
  PffFileInfo blobFile = GetFileInfo(dict_->BLOBFileNumber());
  TffTransInfo ti = TransInfo(trans);
  for (Integer f = 0; f < dict_->FieldCount(); ++f) {
    if (!ffIsBLOBType(dict_->GetFieldType(f)) || dict_->IsRecordFieldNull(f, record)) continue;
    TffInt64 nr;
    std::memcpy(&nr.iLow, record + dict_->GetFieldOffset(f), 4);
    std::memcpy(&nr.iHigh, record + dict_->GetFieldOffset(f) + 4, 4);
    if (nr.iLow == 0xFFFFFFFF && nr.iHigh == 0xFFFFFFFF) continue;
    ffDeleteBLOB(blobFile, &ti, nr);
  }
}

void TffSrBaseTable::AssignAutoIncValue(TffSrTransaction* trans, Byte* record) {
  Integer field = -1;
  if (!dict_->HasAutoIncField(field)) return;
  DWORD cur = 0;
  const bool isNull = dict_->GetRecordField(field, record, &cur);
  if (!isNull && cur != 0) return;
  TffTransInfo ti = TransInfo(trans);
  const DWORD v = ffNextAutoIncValue(GetFileInfo(0), &ti);
  dict_->SetRecordField(field, record, &v);
}

// ---- Cursors --------------------------------------------------------------------

void TffSrBaseTable::NotifyCursors(TffSrTableCursorLink* caller, Integer kind, Integer index,
                                   const TffInt64& refNr) {
  const intptr_t db = caller ? caller->LinkDatabase() : 0;
  cursors_.ForEach([&](TffSrTableCursorLink* c) {
    if (c != caller && c->LinkDatabase() == db) c->NoteRecordChange(kind, refNr, index);
  });
}

void TffSrBaseTable::InvalidateKeyPaths(intptr_t database) {
  cursors_.ForEach([&](TffSrTableCursorLink* c) {
    if (c->LinkDatabase() != database) c->ResetKeyPath();
  });
}

void TffSrBaseTable::EndWrite(intptr_t database) {
  InvalidateKeyPaths(database);
  portal_.EndWrite();
}

// ---- Locks ----------------------------------------------------------------------

namespace {

// No lock's owner: asked for every holder of a lock.
constexpr TffLockOwner kNoOwner = 0;

std::vector<TffLockOwner> OwnersOf(const std::vector<TffLockHolder>& holders) {
  std::vector<TffLockOwner> owners;
  for (const TffLockHolder& h : holders) owners.push_back(h.owner);
  return owners;
}

}  // namespace

Int64 TffSrBaseTable::LockWait() {
  const Int64 deadline = ffGetOperationDeadline();
  if (deadline < 0) return 0;  // the lock manager waits without limit
  const Int64 left = deadline - MonotonicMs();
  if (left < 5) ffRaiseServer(fferrGeneralTimeout);
  return left;
}

void TffSrBaseTable::RaiseLockTimeout(Integer code, TffLockType mode, const std::string& resource,
                                      const std::vector<TffLockHolder>& holders, TffLockOwner waiter,
                                      intptr_t waiterDatabase,
                                      std::function<std::vector<TffLockHolder>()> holdersNow) {
  // The holders are named after the time-out text, which old clients know.
  if (engine_ == nullptr) ffRaiseServer(code, {ModeName(mode), resource, ""});
  const std::string request = "A lock request (type " + ModeName(mode) + ", " + resource + ")";
  std::string subject;
  const std::string held = engine_->NameLockHolders(name_, request, "timed out",
                                                    "Lock requests on table '" + name_ + "' timed out", waiter,
                                                    waiterDatabase, holders, subject);
  // A transaction's content locks are kept apart from cursors' ones of the
  // same table: a wait is known by which of them it met.
  NoteTimedOut({subject, resource + (waiterDatabase != 0 ? " in a transaction" : ""), std::move(holdersNow),
                OwnersOf(holders)});
  throw EffLockHeld(ffStrResServer(), code, {ModeName(mode), resource, held});
}

void TffSrBaseTable::NoteTimedOut(TimedOutWait wait) {
  std::lock_guard g(timedOutMutex_);
  const auto same = std::find_if(timedOut_.begin(), timedOut_.end(), [&](const TimedOutWait& w) {
    return w.subject == wait.subject && w.resource == wait.resource;
  });
  if (same != timedOut_.end())
    *same = std::move(wait);
  else
    timedOut_.push_back(std::move(wait));
  anyTimedOut_.store(true);
}

void TffSrBaseTable::EndLockWaits() {
  if (!anyTimedOut_.load() || engine_ == nullptr) return;
  std::lock_guard g(timedOutMutex_);
  std::vector<std::string> ended, counting;
  for (auto it = timedOut_.begin(); it != timedOut_.end();) {
    const std::vector<TffLockOwner> now = OwnersOf(it->holders());
    const bool held = std::any_of(it->heldBy.begin(), it->heldBy.end(), [&](TffLockOwner o) {
      return std::find(now.begin(), now.end(), o) != now.end();
    });
    (held ? counting : ended).push_back(it->subject);
    it = held ? std::next(it) : timedOut_.erase(it);
  }
  anyTimedOut_.store(!timedOut_.empty());
  assert(anyTimedOut_.load() == !timedOut_.empty());
  // A subject's count is per table: it ends when all its waits here have.
  std::sort(ended.begin(), ended.end());
  ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
  for (const std::string& subject : ended)
    if (std::find(counting.begin(), counting.end(), subject) == counting.end())
      engine_->LogLockWaitsEnded(subject, name_);
}

void TffSrBaseTable::AcquireRecordLock(TffTransInfo& ti, const TffInt64& refNr, TffLockOwner owner, void* cursor,
                                       TffLockType lockType) {
  const TffLockRequestStatus r = ffAcquireRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor, lockType);
  if (r == fflrsGranted) {
    EndLockWaits();
    return;
  }
  // Named by its table, never by its file: the words go to users who are
  // not to learn the server's folders.
  const std::string res =
      Format("record %d:%d (high:low) of table '%s'", {Integer(refNr.iHigh), Integer(refNr.iLow), name_});
  if (r == fflrsTimeout)
    RaiseLockTimeout(fferrLockTimeoutFile, lockType, res,
                     folder_->LockMgr()->RecordLockHolders(refNr, GetFileInfo(0), owner), owner,
                     ti.tirTrans ? ti.tirTrans->trDatabase : 0,
                     [this, refNr] { return folder_->LockMgr()->RecordLockHolders(refNr, GetFileInfo(0), kNoOwner); });
  ffRaiseServer(fferrLockRejected, {ModeName(lockType), res, ""});
}

Integer TffSrBaseTable::RefuseLockedWrite(TffLockOwner cursor) {
  const std::string request = "A write to table '" + name_ + "'";
  std::string words = request + " was refused: it is locked.";
  if (engine_ != nullptr) {
    const std::vector<TffLockHolder> holders = folder_->LockMgr()->Holders(&cursorContentLocks_, cursor);
    std::string subject;
    words += engine_->NameLockHolders(name_, request, "was refused", "Writes to table '" + name_ + "' were refused",
                                      cursor, 0, holders, subject);
    NoteTimedOut({subject, "writes", [this] { return folder_->LockMgr()->Holders(&cursorContentLocks_, kNoOwner); },
                  OwnersOf(holders)});
  }
  ffNoteResultText(ffrcFileLocked, words);
  return ffrcFileLocked;
}

void TffSrBaseTable::AcquireContentLock(TffLockOwner cursor, TffLockType mode) {
  const std::string res = "content of table '" + name_ + "'";
  if (HasRecordLocks()) ffRaiseServer(fferrLockRejected, {ModeName(ffsltExclusive), res, " Records of it are locked."});
  const Int64 wait = LockWait();
  switch (folder_->LockMgr()->AcquireContentLock(&cursorContentLocks_, cursor, mode, wait)) {
    case fflrsTimeout:
      RaiseLockTimeout(fferrLockTimeout, mode, res, folder_->LockMgr()->Holders(&cursorContentLocks_, cursor), cursor,
                       0, [this] { return folder_->LockMgr()->Holders(&cursorContentLocks_, kNoOwner); });
    case fflrsRejected: ffRaiseServer(fferrLockRejected, {ModeName(mode), res, ""});
    default: EndLockWaits(); break;
  }
}

void TffSrBaseTable::AcquireContentLockTrans(TffSrTransaction* trans, TffLockType mode, bool noWait) {
  TffLockManager* lm = folder_->LockMgr();
  const std::string res = "content of table '" + name_ + "'";
  TffLockType held = ffsltNone;
  {
    transContentLocks_.BeginRead();
    TffLockListItem* e = transContentLocks_.Entry(TffLockManager::TransOwner(trans));
    if (e) held = e->LockType;
    transContentLocks_.EndRead();
  }
  if (held != ffsltNone && held >= mode) return;
  const Int64 wait = LockWait();
  switch (lm->AcquireContentLockTrans(&transContentLocks_, this, mode, wait, noWait, trans)) {
    case fflrsTimeout: {
      const TffLockOwner owner = TffLockManager::TransOwner(trans);
      RaiseLockTimeout(fferrLockTimeout, mode, res, lm->Holders(&transContentLocks_, owner), owner,
                       trans->trDatabase, [this] { return folder_->LockMgr()->Holders(&transContentLocks_, kNoOwner); });
    }
    case fflrsRejected: ffRaiseServer(fferrLockRejected, {ModeName(mode), res, ""});
    case fflrsDeadlock:
      trans->trLostDeadlock = true;
      ffRaiseServer(fferrDeadlock, {ModeName(mode), res, Integer(trans->TransactionID())});
    default: EndLockWaits(); break;
  }
}

Integer TffSrBaseTable::AcquireContentLockExcl(TffSrTransaction* trans) {
  switch (folder_->LockMgr()->AcquireContentLockTrans(&transContentLocks_, this, ffsltExclusive, 0, true, trans)) {
    case fflrsGranted: return 0;
    case fflrsTimeout: return fferrLockTimeoutFile;
    case fflrsRejected: return fferrLockRejected;
    case fflrsDeadlock: return fferrDeadlock;  // never for a request that does not wait
  }
  return ffrcInternalCommit;
}

void TffSrBaseTable::AcquireTableLock(TffLockOwner cursor, TffLockType mode) {
  const Int64 wait = LockWait();
  const std::string res = "table " + name_;
  switch (folder_->LockMgr()->AcquireTableLock(tableID_, mode, cursor, wait, false)) {
    case fflrsTimeout:
      RaiseLockTimeout(fferrLockTimeout, mode, res, folder_->LockMgr()->TableLockHolders(tableID_, cursor), cursor, 0,
                       [this] { return folder_->LockMgr()->TableLockHolders(tableID_, kNoOwner); });
    case fflrsRejected: ffRaiseServer(fferrLockRejected, {ModeName(mode), res, ""});
    default: EndLockWaits(); break;
  }
}

bool TffSrBaseTable::HasContentLock(TffLockOwner cursor) {
  return folder_->LockMgr()->HasContentLock(&cursorContentLocks_, cursor);
}

bool TffSrBaseTable::HasContentLock(TffLockOwner cursor, TffLockType mode) {
  if (mode == ffsltNone) return true;
  cursorContentLocks_.BeginRead();
  const TffLockListItem* e = cursorContentLocks_.Entry(cursor);
  const bool r = e != nullptr && e->LockType == mode;
  cursorContentLocks_.EndRead();
  return r;
}

bool TffSrBaseTable::HasContentLockTrans(TffSrTransaction* trans) {
  return folder_->LockMgr()->HasContentLockTrans(&transContentLocks_, trans);
}

bool TffSrBaseTable::HasTableLock(TffLockOwner cursor, TffLockType mode) {
  if (mode == ffsltNone) return true;
  return folder_->LockMgr()->HasTableLock(tableID_, cursor, mode);
}

TffLockType TffSrBaseTable::StrongestTableLock() { return folder_->LockMgr()->GetTableLockType(tableID_); }

bool TffSrBaseTable::CursorContentLockAllows(TffLockOwner cursor) {
  cursorContentLocks_.BeginRead();
  const bool ok = cursorContentLocks_.GetCount() == 0 ||
                  (cursorContentLocks_.GetMaxLockType() == ffsltExclusive && cursorContentLocks_.Entry(cursor));
  cursorContentLocks_.EndRead();
  return ok;
}

bool TffSrBaseTable::HasRecordLocks() const {
  PffFileInfo fi = GetFileInfo(0);
  return fi != nullptr && fi->fiRecordLocks != nullptr && fi->fiRecordLocks->Count() > 0;
}

bool TffSrBaseTable::IsRecordLocked(TffSrTransaction* /*trans*/, const TffInt64& refNr, TffLockType /*lockType*/) {
  return folder_->LockMgr()->IsRecordLocked(refNr, GetFileInfo(0));
}

void TffSrBaseTable::RelaxRecordLock(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr,
                                     void* cursor) {
  TffTransInfo ti = TransInfo(trans);
  ffRelaxRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor);
}

void TffSrBaseTable::RelContentLock(TffLockOwner cursor, bool all) {
  if (all)
    folder_->LockMgr()->ReleaseContentLockAll(&cursorContentLocks_, cursor);
  else
    folder_->LockMgr()->ReleaseContentLock(&cursorContentLocks_, cursor);
}

void TffSrBaseTable::RelContentLockTrans(TffSrTransaction* trans) {
  folder_->LockMgr()->ReleaseContentLockTrans(&transContentLocks_, trans);
}

void TffSrBaseTable::RelTableLock(TffLockOwner cursor, bool all) {
  if (all)
    folder_->LockMgr()->ReleaseTableLockAll(tableID_, cursor);
  else
    folder_->LockMgr()->ReleaseTableLock(tableID_, cursor);
}

void TffSrBaseTable::RelRecordLock(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr,
                                   void* cursor) {
  TffTransInfo ti = TransInfo(trans);
  ffReleaseRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor);
}

void TffSrBaseTable::RemoveLocksForCursor(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr,
                                          void* cursor) {
  RelRecordLock(trans, owner, refNr, cursor);
}

// ---- BLOB resources -------------------------------------------------------------

void TffSrBaseTable::CommitBLOBResources() {
  for (PffFileInfo fi : files_)
    if (fi && fi->fiBLOBrscMgr) static_cast<TffBaseBLOBResourceMgr*>(fi->fiBLOBrscMgr)->Commit();
}

void TffSrBaseTable::RollbackBLOBResources() {
  PffFileInfo fi = GetFileInfo(dict_->BLOBFileNumber());
  if (fi && fi->fiBLOBrscMgr) static_cast<TffBaseBLOBResourceMgr*>(fi->fiBLOBrscMgr)->Rollback();
}

void TffSrBaseTable::ListBLOBFreeSpace(TffSrTransaction* trans, bool inMemory, TStream& stream) {
  TffTransInfo ti = TransInfo(trans);
  bool first = true;
  for (PffFileInfo fi : files_) {
    if (fi == nullptr || fi->fiBLOBrscMgr == nullptr) continue;
    std::string line = (first ? "" : "\r\n") + fi->fiName + "\r\n";
    first = false;
    stream.Write(line.data(), Integer(line.size()));
    static_cast<TffBaseBLOBResourceMgr*>(fi->fiBLOBrscMgr)->ListFreeSegments(fi, &ti, inMemory, stream);
  }
}
