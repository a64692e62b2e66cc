/*
 * Implements a table kept in one data file with no indexes. BuildTable and OpenFiles refuse any
 * dictionary that lists an index file. The index operations either raise or answer
 * ffrcInvalidIndexCreate. Moving "by key" walks the records in physical order. Updates and deletes
 * act on file 0 only, under an exclusive record lock.
 */
#include "db/server/ffsrsmpl.h"

#include "db/storage/fftbbase.h"
#include "db/storage/fftbdata.h"

void TffSrSimpleTable::RaiseNoIndexes() const {
  ffRaiseServer(fferrIndexNotSupported, {GetName(), std::string("TffSrSimpleTable")});
}

void TffSrSimpleTable::BuildTable(TffSrTransaction* trans, Byte serverFlag, TffBaseTempStorage* tempStore,
                                  Byte attributes, const TffDataDictionary& dict) {
  // File 0 is the data file, so the check starts at 1. It runs before any file is made, so a
  // refused dictionary creates nothing.
  for (Integer f = 1; f < dict.FileCount(); ++f)
    if (dict.GetFileType(f) == ftIndexFile) RaiseNoIndexes();
  TffTransInfo ti = TransInfo(trans);
  MakeDataFileInfo(attributes, serverFlag, tempStore);
  ReplaceDictionary(dict);
  TffServerDataDict& d = GetDictionary();
  PffFileInfo fi0 = GetFileInfo(0);
  fi0->fiEncrypted = EncryptWanted(d);
  fi0->fiRecordLength = d.GetRecordLength();
  // The stored length is the record length plus one trailer byte.
  fi0->fiRecLenPlusTrailer = d.GetRecordLength() + 1;
  SetFileCount(d.FileCount());
  for (Integer i = 0; i < d.FileCount(); ++i)
    BuildFiles(i, trans, tempStore, attributes, serverFlag, d.GetFileExtension(i));
  // The dictionary is written into the data file only after every file has been built.
  d.WriteToFile(fi0, &ti);
  SetUpBLOBFile();
}

void TffSrSimpleTable::OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes) {
  TffSrBaseTable::OpenFiles(trans, serverFlag, attributes);
  const TffServerDataDict& d = GetDictionary();
  for (Integer f = 1; f < d.FileCount(); ++f) {
    if (d.GetFileType(f) == ftIndexFile) {
      // The files the base class opened are closed before the error is raised, so a refused table
      // leaves no files open.
      CloseFiles(false, nullptr);
      RaiseNoIndexes();
    }
  }
}

void TffSrSimpleTable::AddIndex(const TffIndexDescriptor&, TffSrTransaction*) { RaiseNoIndexes(); }
void TffSrSimpleTable::DropIndex(TffSrTransaction*, Integer) { RaiseNoIndexes(); }
void TffSrSimpleTable::FillIndexInfo(Integer, TffKeyIndexData&) { RaiseNoIndexes(); }

Integer TffSrSimpleTable::BuildKeyForRecord(Integer, const Byte*, Integer, Integer, Byte*) {
  return ffrcInvalidIndexCreate;
}
Integer TffSrSimpleTable::CompareKeysForCursor(const TffKeyIndexData&, const Byte*, const Byte*) {
  return ffrcInvalidIndexCreate;
}
Integer TffSrSimpleTable::GetNextKey(TffKeyIndexData&, TffInt64&, TffSrTransaction*, TffKeyPath&, Byte*) {
  return ffrcInvalidIndexCreate;
}

bool TffSrSimpleTable::FindKey(TffKeyIndexData&, TffInt64&, TffSrTransaction*, TffSearchKeyAction, TffKeyPath& path,
                               Byte*) {
  // No key is ever found. The path is reset so that it holds no stale position.
  ffInitKeyPath(path);
  return false;
}

Integer TffSrSimpleTable::GetNextRecordByKey(TffSrTransaction* trans, TffKeyIndexData&, TffKeyPath&, Byte*,
                                             TffInt64& refNr, Byte* record) {
  // `refNr` carries the position from call to call. A zero reference back from the sequential read
  // marks the end and is turned into ffrcEOF.
  refNr = GetNextRecordSeq(trans, refNr, record);
  return refNr.Value() == 0 ? ffrcEOF : 0;
}

Integer TffSrSimpleTable::GetPriorRecordByKey(TffSrTransaction* trans, TffKeyIndexData&, TffKeyPath&, Byte*,
                                              TffInt64& refNr, Byte* record) {
  // Going backwards works the same way, with a zero reference reported as ffrcBOF.
  refNr = GetPriorRecordSeq(trans, refNr, record);
  return refNr.Value() == 0 ? ffrcBOF : 0;
}

Integer TffSrSimpleTable::InsertAllKeys(TffSrTransaction*, const Byte*, const TffInt64&) {
  return 0;  // the physical order is the only one
}

Integer TffSrSimpleTable::PutRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                                    Integer, bool& keyChanged, const Byte* newRecord, const TffInt64& refNr) {
  keyChanged = false;
  TffServerDataDict& d = GetDictionary();
  // Required fields are checked before any read or lock, so a record that fails the check changes
  // nothing.
  if (!d.HasRequiredFields(newRecord)) return ffrcRequiredField;
  TffTransInfo ti = TransInfo(trans);
  std::vector<Byte> old(size_t(d.GetRecordLength()));
  ffReadRecord(GetFileInfo(0), &ti, refNr, old.data());
  AcquireRecordLock(ti, refNr, owner, cursor, ffsltExclusive);
  try {
    ffUpdateRecord(GetFileInfo(0), &ti, refNr, newRecord);
  } catch (...) {
    ffReleaseRecordLock(&ti, refNr, owner, GetFileInfo(0), cursor);
    throw;
  }
  return 0;
}

Integer TffSrSimpleTable::DeleteRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                                       bool& treeChanged, bool lockHeld, const TffInt64& refNr) {
  treeChanged = false;
  TffTransInfo ti = TransInfo(trans);
  try {
    // When `lockHeld` is true the caller already holds the exclusive lock, and none is taken here.
    if (!lockHeld) AcquireRecordLock(ti, refNr, owner, cursor, ffsltExclusive);
    std::vector<Byte> rec(size_t(GetDictionary().GetRecordLength()));
    ffReadRecord(GetFileInfo(0), &ti, refNr, rec.data());
    // The BLOBs are removed while the record still exists, using the copy just read.
    DeleteRecordBLOBs(trans, rec.data());
    ffDeleteRecord(GetFileInfo(0), &ti, refNr);
  } catch (...) {
    // Cursors are told about the delete whether it succeeded or threw.
    NotifyCursors(cursor, 1, 0, refNr);
    throw;
  }
  NotifyCursors(cursor, 1, 0, refNr);
  return 0;
}
