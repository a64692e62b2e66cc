/*
 * Implements a table with indexes. Index 0 is the sequential index, keyed by the 8-byte record
 * reference. Other indexes are built from fields, or by user routines obtained through
 * `resolver_`. Inserting, updating and deleting records keep every index in step with the data
 * file, and PutRecord and InsertAllKeys undo partial index changes when a key is refused.
 * TffSrTableList holds tables and finds them by name and folder, by position or by address, and
 * removes the ones that are unused.
 */
#include "db/server/ffsrtbl.h"

#include <cstring>

#include "db/storage/fftbbase.h"
#include "db/storage/fftbdata.h"
#include "platform/rtl/sysutils.h"

// The low word goes in bytes 0 to 3 and the high word in bytes 4 to 7.
void TffSrTable::RefKey(const TffInt64& refNr, Byte* key) {
  ffPutDW(key, 0, refNr.iLow);
  ffPutDW(key, 4, refNr.iHigh);
}

// ---- Files ----------------------------------------------------------------------

void TffSrTable::BuildTable(TffSrTransaction* trans, Byte serverFlag, TffBaseTempStorage* tempStore, Byte attributes,
                            const TffDataDictionary& dict) {
  TffTransInfo ti = TransInfo(trans);
  MakeDataFileInfo(attributes, serverFlag, tempStore);
  // The dictionary is checked before it replaces the table's own.
  dict.CheckValid();
  ReplaceDictionary(dict);
  TffServerDataDict& d = GetDictionary();
  PffFileInfo fi0 = GetFileInfo(0);
  fi0->fiEncrypted = EncryptWanted(d);
  fi0->fiRecordLength = d.GetRecordLength();
  fi0->fiRecLenPlusTrailer = d.GetRecordLength() + 1;
  SetFileCount(d.FileCount());
  for (Integer i = 0; i < d.FileCount(); ++i) {
    BuildFiles(i, trans, tempStore, attributes, serverFlag, d.GetFileExtension(i));
    // Every file, including data file 0, gets an index header.
    ffCreateIndexHeader(GetFileInfo(i), &ti);
  }
  d.WriteToFile(fi0, &ti);
  // The flag passed as `i == 0` is true only for index 0.
  for (Integer i = 0; i < d.IndexCount(); ++i)
    ffAddIndexToHeader(GetFileInfo(d.GetIndexFileNumber(i)), &ti, i, i == 0, d.GetIndexAllowDups(i),
                       d.GetIndexKeyLength(i));
  SetUpBLOBFile();
  // If a user-defined index has no routines this raises, and by then the files have already been
  // built.
  LoadKeyProcs();
}

void TffSrTable::OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes) {
  TffSrBaseTable::OpenFiles(trans, serverFlag, attributes);
  try {
    // If the routines cannot be loaded, the files the base class opened are closed before the
    // error is passed on.
    LoadKeyProcs();
  } catch (...) {
    CloseFiles(false, nullptr);
    throw;
  }
}

void TffSrTable::LoadKeyProcs() {
  TffServerDataDict& d = GetDictionary();
  // Both tables are sized to the index count and filled with null. Slot 0 and the slots of indexes
  // that are not user-defined stay null, so those indexes fall back to the field-based key and
  // compare.
  buildRoutines_.assign(size_t(d.IndexCount()), nullptr);
  compareRoutines_.assign(size_t(d.IndexCount()), nullptr);
  for (Integer i = 1; i < d.IndexCount(); ++i) {
    if (!d.IsIndexKeyUserDefined(i)) continue;
    TffSrKeyProcs procs;
    // Loading fails if there is no resolver, if the resolver returns false, or if either routine
    // is null.
    if (!resolver_ || !resolver_(GetFolder()->GetPath(), GetName(), i, procs) || procs.build == nullptr ||
        procs.compare == nullptr) {
      ffRaiseServer(fferrNoKeyProcs);
    }
    buildRoutines_[size_t(i)] = procs.build;
    compareRoutines_[size_t(i)] = procs.compare;
  }
}

// An index out of range gives null instead of raising.
TffKeyBuildFunc TffSrTable::GetBuildKeyRoutine(Integer index) const {
  return index >= 0 && size_t(index) < buildRoutines_.size() ? buildRoutines_[size_t(index)] : nullptr;
}

TffKeyCompareFunc TffSrTable::GetCompareRoutine(Integer index) const {
  return index >= 0 && size_t(index) < compareRoutines_.size() ? compareRoutines_[size_t(index)] : nullptr;
}

// ---- Indexes --------------------------------------------------------------------

void TffSrTable::AddIndex(const TffIndexDescriptor& desc, TffSrTransaction* trans) {
  TffServerDataDict& d = GetDictionary();
  TffTransInfo ti = TransInfo(trans);
  // The new index takes the old count as its number, so it is added at the end.
  const Integer index = d.IndexCount();
  d.ClearReadOnly();
  // An `idCount` of -1 marks a user-defined key, which is described only by its length. No
  // routines are loaded for it here; its slots stay null.
  if (desc.idCount == -1)
    d.AddUserIndex(desc.idName, desc.idDesc, desc.idFile, desc.idKeyLen, desc.idDups, desc.idAscend, desc.idNoCase);
  else
    d.AddIndex(desc.idName, desc.idDesc, desc.idFile, desc.idCount, desc.idFields, desc.idFieldIHList, desc.idDups,
               desc.idAscend, desc.idNoCase);
  d.BindIndexHelpers();
  d.WriteToFile(GetFileInfo(0), &ti);
  ffAddIndexToHeader(GetFileInfo(desc.idFile), &ti, index, false, desc.idDups, d.GetIndexKeyLength(index));
  // The routine tables grow so that their positions keep matching index numbers.
  buildRoutines_.resize(size_t(d.IndexCount()), nullptr);
  compareRoutines_.resize(size_t(d.IndexCount()), nullptr);
}

void TffSrTable::DropIndex(TffSrTransaction* trans, Integer index) {
  TffServerDataDict& d = GetDictionary();
  TffTransInfo ti = TransInfo(trans);
  d.ClearReadOnly();
  d.RemoveIndex(index);
  d.WriteToFile(GetFileInfo(0), &ti);
  for (Integer f = 0; f < GetFileCount(); ++f) {
    // The index leaves the header of the data file and of every index file.
    if (f == 0 || d.GetFileType(f) == ftIndexFile) ffRemoveIndexFromHeader(GetFileInfo(f), &ti, index);
  }
  // Erasing the slot, instead of setting it to null, shifts every later slot down by one.
  if (size_t(index) < buildRoutines_.size()) {
    buildRoutines_.erase(buildRoutines_.begin() + index);
    compareRoutines_.erase(compareRoutines_.begin() + index);
  }
}

Integer TffSrTable::BuildKeyFromFields(Integer index, const Byte* record, Integer partialLen, Integer fieldCount,
                                       Byte* key) {
  const TffServerDataDict& d = GetDictionary();
  const TffIndexDescriptor& idx = d.IndexDescriptor(index);
  const Integer N = idx.idCount;
  const Integer keyLen = idx.idKeyLen;
  ffInitKey(key, keyLen, N);
  Integer whole;
  // `whole` counts the fields that go into the key in full. With N=3: counts 0/0 give 3,
  // fieldCount 2 gives 2, fieldCount 3 with partialLen 4 gives 2 plus a partial third field, and
  // fieldCount 0 with partialLen 4 gives only a partial first field.
  if (fieldCount > 0)
    whole = std::min(fieldCount, partialLen > 0 ? N - 1 : N);
  else
    whole = partialLen > 0 ? 0 : N;
  Integer offset = 0;
  for (Integer j = 0; j < whole; ++j) {
    const Integer f = idx.idFields[size_t(j)];
    const TffFieldDescriptor& fd = d.FieldDescriptor(f);
    // A null field keeps its initial bytes and is not marked not-null.
    if (!d.IsRecordFieldNull(f, record)) {
      TffSrIndexHelper* h = d.IndexHelper(index, j);
      if (h)
        h->BuildKey(record + fd.fdOffset, key + offset, -1, fd);
      else
        std::memcpy(key + offset, record + fd.fdOffset, size_t(fd.fdLength));
      ffSetKeyFieldNotNull(key, keyLen, N, j);
    }
    // The offset moves on even for a null field, so each field keeps a fixed slot of fdLength
    // bytes.
    offset += fd.fdLength;
  }
  if (partialLen > 0 && whole < N) {
    const Integer f = idx.idFields[size_t(whole)];
    const TffFieldDescriptor& fd = d.FieldDescriptor(f);
    // A null partial field leaves the key with only its whole fields.
    if (d.IsRecordFieldNull(f, record)) return 0;
    // Only types ordered at or after fftShortString can be partial. Any earlier type is refused.
    if (fd.fdType < fftShortString) return ffrcInvalidFieldType;
    const Byte* src = record + fd.fdOffset;
    Integer n = partialLen;
    if (fd.fdType == fftWideString) {
      // For a wide string, `partialLen` counts characters of 2 bytes each: 5 characters take 10
      // bytes, capped at the field length.
      n = std::min(partialLen * 2, fd.fdLength);
      std::memcpy(key + offset, src, size_t(n));
    } else if (fd.fdType == fftShortString || fd.fdType == fftShortAnsiStr) {
      // A short string copies its length byte plus `partialLen` characters, then sets the length
      // byte to `partialLen` (at most 255). For example, 3 in a 21-byte field copies 4 bytes and
      // sets the length byte to 3.
      n = std::min(partialLen + 1, fd.fdLength);
      std::memcpy(key + offset, src, size_t(n));
      key[offset] = Byte(std::min<Integer>(partialLen, 255));
    } else {
      n = std::min(partialLen, fd.fdLength);
      std::memcpy(key + offset, src, size_t(n));
    }
    ffSetKeyFieldNotNull(key, keyLen, N, whole);
  }
  return 0;
}

Integer TffSrTable::BuildKeyForRecord(Integer index, const Byte* record, Integer partialLen, Integer fieldCount,
                                      Byte* key) {
  if (TffKeyBuildFunc build = GetBuildKeyRoutine(index)) {
    // The user routine gets the full key length when neither count is given, and `partialLen`
    // otherwise.
    const Integer len = (fieldCount == 0 && partialLen == 0) ? GetDictionary().GetIndexKeyLength(index) : partialLen;
    // A user routine that returns false gives ffrcKeyViol.
    return build(index, record, key, len) ? 0 : ffrcKeyViol;
  }
  return BuildKeyFromFields(index, record, partialLen, fieldCount, key);
}

bool TffSrTable::BuildKey(Integer index, const Byte* record, std::vector<Byte>& key) {
  // The key is resized and zeroed to the index key length. A false result means the record has no
  // key for this index.
  key.assign(size_t(GetDictionary().GetIndexKeyLength(index)), 0);
  return BuildKeyForRecord(index, record, 0, 0, key.data()) == 0;
}

void TffSrTable::FillIndexInfo(Integer index, TffKeyIndexData& info) {
  const TffServerDataDict& d = GetDictionary();
  // `kidFI` is the file that holds this index, which need not be the data file.
  info.kidFI = GetFileInfo(d.GetIndexFileNumber(index));
  info.kidIndex = index;
  info.kidCompareData = TffCompareData{};
  info.kidCompareData.cdKeyLen = d.GetIndexKeyLength(index);
  info.kidCompareData.cdDict = &d;
  info.kidCompareData.cdIndex = index;
  info.kidCompareData.cdAscend = d.GetIndexAscend(index);
  info.kidCompareData.cdNoCase = d.GetIndexNoCase(index);
  // The sequential index compares whole 64-bit references, high word
  // first: comparing only the low words would put records of blocks past
  // 4 GB among the early ones.
  if (index == 0)
    info.kidCompare = ffCompareRefKeys;
  else if (TffKeyCompareFunc c = GetCompareRoutine(index))
    info.kidCompare = c;
  else
    info.kidCompare = ffKeyCompareComposite;
}

Integer TffSrTable::CompareKeysForCursor(const TffKeyIndexData& info, const Byte* key1, const Byte* key2) {
  // The compare is whichever one FillIndexInfo chose for the index.
  return info.kidCompare(key1, key2, info.kidCompareData);
}

bool TffSrTable::InsertKey(TffSrTransaction* trans, Integer index, const Byte* key, const TffInt64& refNr) {
  TffKeyIndexData kid;
  FillIndexInfo(index, kid);
  TffTransInfo ti = TransInfo(trans);
  return ffInsertKey(kid, refNr, &ti, key);
}

bool TffSrTable::DeleteKey(TffSrTransaction* trans, Integer index, const Byte* key, const TffInt64& refNr,
                           bool& changed) {
  TffKeyIndexData kid;
  FillIndexInfo(index, kid);
  TffTransInfo ti = TransInfo(trans);
  return ffDeleteKey(kid, &ti, key, refNr, changed);
}

bool TffSrTable::FindKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffSearchKeyAction action,
                         TffKeyPath& path, Byte* key) {
  TffTransInfo ti = TransInfo(trans);
  return ffFindKey(info, refNr, &ti, action, path, key);
}

Integer TffSrTable::GetNextKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffKeyPath& path,
                               Byte* key) {
  TffTransInfo ti = TransInfo(trans);
  return ffNextKey(info, refNr, &ti, path, key) ? 0 : ffrcEOF;
}

Integer TffSrTable::GetNextRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                                       TffInt64& refNr, Byte* record) {
  TffTransInfo ti = TransInfo(trans);
  if (!ffNextKey(info, refNr, &ti, path, key)) return ffrcEOF;
  // A null `record` moves the position without reading the record.
  if (record) ffReadRecord(GetFileInfo(0), &ti, refNr, record);
  return 0;
}

Integer TffSrTable::GetPriorRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                                        TffInt64& refNr, Byte* record) {
  TffTransInfo ti = TransInfo(trans);
  if (!ffPrevKey(info, refNr, &ti, path, key)) return ffrcBOF;
  if (record) ffReadRecord(GetFileInfo(0), &ti, refNr, record);
  return 0;
}

// ---- Records --------------------------------------------------------------------

Integer TffSrTable::InsertAllKeys(TffSrTransaction* trans, const Byte* record, const TffInt64& refNr) {
  Byte ref[8];
  RefKey(refNr, ref);
  // The sequential key goes in first. If it is refused, nothing else was inserted.
  if (!InsertKey(trans, 0, ref, refNr)) return ffrcKeyViol;
  const Integer n = GetDictionary().IndexCount();
  // The keys are kept so that they can be removed again if a later index refuses its key.
  std::vector<std::vector<Byte>> keys(static_cast<size_t>(n));
  std::vector<bool> has(static_cast<size_t>(n), false);
  for (Integer i = 1; i < n; ++i) {
    has[size_t(i)] = BuildKey(i, record, keys[size_t(i)]);
    if (!has[size_t(i)]) continue;  // a user routine gave no key: no entry
    if (!InsertKey(trans, i, keys[size_t(i)].data(), refNr)) {
      bool changed = false;
      // Keys are removed in reverse order, only for indexes that got one, and the sequential key
      // is removed last.
      for (Integer j = i - 1; j >= 1; --j)
        if (has[size_t(j)]) DeleteKey(trans, j, keys[size_t(j)].data(), refNr, changed);
      DeleteKey(trans, 0, ref, refNr, changed);
      return ffrcKeyViol;
    }
  }
  return 0;
}

Integer TffSrTable::DeleteRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                                 bool& treeChanged, bool lockHeld, const TffInt64& refNr) {
  TffServerDataDict& d = GetDictionary();
  TffTransInfo ti = TransInfo(trans);
  treeChanged = false;
  Integer rc = 0;
  try {
    if (!lockHeld) AcquireRecordLock(ti, refNr, owner, cursor, ffsltExclusive);
    std::vector<Byte> rec(size_t(d.GetRecordLength()));
    ffReadRecord(GetFileInfo(0), &ti, refNr, rec.data());
    Byte ref[8];
    RefKey(refNr, ref);
    bool changed = false;
    // The sequential key is removed first. A failure sets `rc`, which stops the loop.
    if (!DeleteKey(trans, 0, ref, refNr, changed)) rc = ffrcKeyViol;
    treeChanged = changed;
    std::vector<Byte> key;
    for (Integer i = 1; rc == 0 && i < d.IndexCount(); ++i) {
      // An index that has no key for this record is skipped, the same as in InsertAllKeys.
      if (!BuildKey(i, rec.data(), key)) continue;
      changed = false;
      if (!DeleteKey(trans, i, key.data(), refNr, changed)) rc = ffrcKeyViol;
      treeChanged = treeChanged || changed;
    }
    // The BLOBs and the record itself are removed only when every key was deleted.
    if (rc == 0) {
      DeleteRecordBLOBs(trans, rec.data());
      ffDeleteRecord(GetFileInfo(0), &ti, refNr);
    }
  } catch (...) {
    NotifyCursors(cursor, 1, 0, refNr);
    throw;
  }
  // Cursors are told about the delete on success, on a key failure, and when an exception is
  // thrown.
  NotifyCursors(cursor, 1, 0, refNr);
  return rc;
}

Integer TffSrTable::PutRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                              Integer cursorIndex, bool& keyChanged, const Byte* newRecord, const TffInt64& refNr) {
  TffServerDataDict& d = GetDictionary();
  // Required fields are checked before anything is read or locked.
  if (!d.HasRequiredFields(newRecord)) return ffrcRequiredField;
  TffTransInfo ti = TransInfo(trans);
  std::vector<Byte> old(size_t(d.GetRecordLength()));
  ffReadRecord(GetFileInfo(0), &ti, refNr, old.data());
  AcquireRecordLock(ti, refNr, owner, cursor, ffsltExclusive);
  try {
    keyChanged = false;
    const Integer n = d.IndexCount();
    struct Change {
      Integer index;
      std::vector<Byte> oldKey, newKey;
      bool hasOld, hasNew, deleted = false, inserted = false;
    };
    std::vector<Change> changes;
    for (Integer i = 1; i < n; ++i) {
      Change c{i, {}, {}, false, false};
      c.hasOld = BuildKey(i, old.data(), c.oldKey);
      c.hasNew = BuildKey(i, newRecord, c.newKey);
      bool differs;
      if (c.hasOld && c.hasNew) {
        TffKeyIndexData kid;
        FillIndexInfo(i, kid);
        // A key is rewritten when the compare finds a difference or when the bytes differ. A
        // case-only change in an index that ignores case, such as "abc" to "ABC", therefore still
        // rewrites the key.
        differs = kid.kidCompare(c.oldKey.data(), c.newKey.data(), kid.kidCompareData) != 0 ||
                  std::memcmp(c.oldKey.data(), c.newKey.data(), c.oldKey.size()) != 0;
      } else {
        // A key that appears or disappears counts as a change. With neither an old nor a new key,
        // nothing happens.
        differs = c.hasOld != c.hasNew;
      }
      if (!differs) continue;
      // `keyChanged` reports only a change in the cursor's own index.
      if (i == cursorIndex) keyChanged = true;
      bool ok = true;
      bool changed = false;
      // The old key is deleted before the new one is inserted. The `deleted` and `inserted` flags
      // record what the undo step has to reverse.
      if (c.hasOld) ok = c.deleted = DeleteKey(trans, i, c.oldKey.data(), refNr, changed);
      if (ok && c.hasNew) ok = c.inserted = InsertKey(trans, i, c.newKey.data(), refNr);
      changes.push_back(std::move(c));
      if (!ok) {
        // Put every index back as it was, the failing one first.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
          if (it->inserted) DeleteKey(trans, it->index, it->newKey.data(), refNr, changed);
          if (it->deleted) InsertKey(trans, it->index, it->oldKey.data(), refNr);
        }
        return ffrcKeyViol;
      }
    }
    // The data record is updated only after every index has accepted its new key.
    ffUpdateRecord(GetFileInfo(0), &ti, refNr, newRecord);
    // Cursors get one notice for each index whose key changed.
    for (const Change& c : changes) NotifyCursors(cursor, 2, c.index, refNr);
  } catch (...) {
    // If anything throws, the exclusive lock taken above is released before the error is passed
    // on.
    ffReleaseRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor);
    throw;
  }
  return 0;
}

// ---- Table list -----------------------------------------------------------------

TffSrTableList::~TffSrTableList() = default;

void TffSrTableList::AddTable(std::unique_ptr<TffSrBaseTable> table) {
  list_.BeginWrite();
  // The unique_ptr gives the table up, and `list_` takes the raw pointer.
  list_.Insert(table.release());
  list_.EndWrite();
}

// Names are compared ignoring case. A null `folder` matches any folder, and the first match is
// returned.
TffSrBaseTable* TffSrTableList::GetTableFromName(std::string_view name, TffSrFolder* folder) {
  for (Integer i = 0; i < list_.GetCount(); ++i) {
    auto* t = static_cast<TffSrBaseTable*>(list_.GetItem(i));
    if (folder != nullptr && t->GetFolder() != folder) continue;
    if (SameText(t->GetName(), name)) return t;
  }
  return nullptr;
}

TffSrBaseTable* TffSrTableList::GetTableItem(Integer index) {
  if (index < 0 || index >= list_.GetCount()) return nullptr;
  return static_cast<TffSrBaseTable*>(list_.GetItem(index));
}

TffSrBaseTable* TffSrTableList::GetTableItem(const TffSrBaseTable* table) {
  // The table's address is the integer key used to look it up in the list.
  const intptr_t key = reinterpret_cast<intptr_t>(table);
  const Integer i = list_.IndexOfInt(key);
  return i < 0 ? nullptr : static_cast<TffSrBaseTable*>(list_.GetItem(i));
}

void TffSrTableList::RemoveIfUnused(TffSrBaseTable* table) {
  list_.BeginWrite();
  try {
    // The table is removed only if it is in the list and unused. EndWrite runs on both paths.
    if (GetTableItem(table) != nullptr && Unused(table)) list_.DeleteInt(reinterpret_cast<intptr_t>(table));
  } catch (...) {
    list_.EndWrite();
    throw;
  }
  list_.EndWrite();
}

void TffSrTableList::RemoveUnusedTables() {
  list_.BeginWrite();
  // The walk goes backwards so that DeleteAt does not shift items that have not been visited yet.
  for (Integer i = list_.GetCount() - 1; i >= 0; --i) {
    auto* t = static_cast<TffSrBaseTable*>(list_.GetItem(i));
    if (!Unused(t)) continue;
    try {
      list_.DeleteAt(i);
    } catch (const std::exception& e) {
      // A table that fails to close is logged and the walk goes on with the next one.
      if (log_) log_->WriteStringFmt("An unused table could not be closed: %s", {ffRefusalWords(e)});
    }
  }
  list_.EndWrite();
}
