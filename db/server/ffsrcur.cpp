/*
 * Implements a server cursor over one table through one index; index 0 is the physical order,
 * keyed by the 8-byte record reference. The position lives in pos_: an edge, a crack or a record
 * state, the index key path, the record reference, the saved key in key_, and the flags keyValid,
 * crackBefore and recordGone. It is guarded by posLock_, which is taken inside a content scope.
 * Steps move the table's key path. A step whose path is no longer positioned first re-finds the
 * saved key. Range bounds are checked by CompareKeyToRange, and records must pass Accepts. Inserts
 * and modifies go to the table and then re-place the cursor. Bookmarks store the position with a
 * hash over it.
 */
#include "db/server/ffsrcur.h"

#include <cstring>

#include "db/base/ffhash.h"
#include "db/server/ffsreng.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"

namespace {

// Index 0's key is the record reference: the low double word at byte 0, the high one at byte 4.
void PutRef(Byte* key, const TffInt64& r) {
  ffPutDW(key, 0, r.iLow);
  ffPutDW(key, 4, r.iHigh);
}

}  // namespace

void TffSrCursor::SizeKeys() {
  const TffServerDataDict& d = table_->GetDictionary();
  // Every key buffer is sized to the index's key length and zeroed. This must run after each
  // change of indexID_ and before any key is built or compared.
  keyLen_ = indexID_ == 0 ? 8 : d.GetIndexKeyLength(indexID_);
  key_.assign(size_t(keyLen_), 0);
  startKey_.assign(size_t(keyLen_), 0);
  endKey_.assign(size_t(keyLen_), 0);
  table_->FillIndexInfo(indexID_, indexInfo_);
}

void TffSrCursor::bcInit(TffOpenMode openMode, TffShareMode shareMode, bool exclContent) {
  // The base init comes first; the key sizes depend on it, and the start position depends on the
  // key sizes.
  TffSrBaseCursor::bcInit(openMode, shareMode, exclContent);
  SizeKeys();
  SetToBegin();
}

void TffSrCursor::SetCompare(Integer fieldCount, Integer partialLen) {
  // The field count and partial length limit how much of a key a compare looks at. 0, 0 is the
  // setting every move returns to.
  indexInfo_.kidCompareData.cdFldCnt = fieldCount;
  indexInfo_.kidCompareData.cdPartLen = partialLen;
}

Integer TffSrCursor::CompareKeys(const Byte* k1, const Byte* k2) {
  return table_->CompareKeysForCursor(indexInfo_, k1, k2);
}

bool TffSrCursor::Find(TffSearchKeyAction action, Byte* key) {
  return table_->FindKey(indexInfo_, pos_.ref, Trans(), action, pos_.keyPath, key);
}

void TffSrCursor::SetToBegin() { SetToEdge(true); }

void TffSrCursor::SetToEnd() { SetToEdge(false); }

void TffSrCursor::SetToEdge(bool begin) {
  TffPadlockGuard g(posLock_);
  // An edge has no valid key, so RepositionOnKey leaves the cursor at this edge.
  pos_.state = begin ? csBOF : csEOF;
  ffInitKeyPath(pos_.keyPath);
  if (begin)
    ffSetKeyPathToBOF(pos_.keyPath);
  else
    ffSetKeyPathToEOF(pos_.keyPath);
  pos_.keyValid = false;
  pos_.ref = TffInt64{};
  pos_.recordGone = false;
  pos_.crackBefore = false;
}

void TffSrCursor::SetKeyFromRecord(const Byte* record) {
  pos_.keyValid = false;
  // On index 0 the key is the current reference itself and always valid.
  if (indexID_ == 0) {
    PutRef(key_.data(), pos_.ref);
    pos_.keyValid = true;
    return;
  }
  if (record) {
    std::memcpy(record_.data(), record, record_.size());
  } else {
    // Without a record from the caller, the current record is read by pos_.ref.
    table_->GetRecord(Trans(), DatabaseOwner(), false, true, ffsltNone, record_.data(), pos_.ref, CursorKey());
  }
  // The key counts as valid only when the build answers 0.
  pos_.keyValid = table_->BuildKeyForRecord(indexID_, record_.data(), 0, 0, key_.data()) == 0;
}

void TffSrCursor::RepositionOnKey() {
  if (!pos_.keyValid) return;
  TffPadlockGuard g(posLock_);
  ffInitKeyPath(pos_.keyPath);
  SetCompare(0, 0);
  // The search runs on copies, so key_ and pos_.ref stay as they were for the comparison below.
  std::vector<Byte> k(key_);
  TffInt64 ref = pos_.ref;
  // When the search fails, the position is left as it was.
  if (!table_->FindKey(indexInfo_, ref, Trans(), skaGreaterEqual, pos_.keyPath, k.data())) return;
  pos_.crackBefore = false;
  // A saved key outside the range leaves the cursor in a crack rather than on an entry.
  if (CompareKeyToRange(key_.data()) != 0) {
    pos_.state = csCrack;
    return;
  }
  switch (pos_.keyPath.kpPos) {
    case kppBOF:
      // SetToBegin takes posLock_ itself, so the lock is let go around the call and taken again
      // after.
      posLock_.Unlock();
      SetToBegin();
      posLock_.Lock();
      break;
    case kppEOF:
      posLock_.Unlock();
      SetToEnd();
      posLock_.Lock();
      break;
    case kppOnKey:
      if (ref.Value() != pos_.ref.Value() || std::memcmp(k.data(), key_.data(), key_.size()) != 0) {
        // The entry is gone (or moved): the cursor stands before the one
        // that follows it.
        key_ = k;
        pos_.ref = ref;
        pos_.state = csCrack;
        pos_.crackBefore = true;
      } else if (pos_.state != csOnRecord) {
        pos_.crackBefore = true;
      }
      break;
    default:
      pos_.state = csCrack;
      break;
  }
}

// ---- Ranges ---------------------------------------------------------------------------

TffResult TffSrCursor::MakeKey(bool directKey, const Byte* keyOrRecord, Integer fieldCount, Integer partialLen,
                               std::vector<Byte>& out) {
  out.assign(size_t(keyLen_), 0);
  if (directKey) {
    // A direct key is copied as it is: exactly keyLen_ bytes.
    std::memcpy(out.data(), keyOrRecord, size_t(keyLen_));
    return 0;
  }
  return table_->BuildKeyForRecord(indexID_, keyOrRecord, partialLen, fieldCount, out.data());
}

TffResult TffSrCursor::SetRange(bool directKey, const TffRangeBound& start, const TffRangeBound& end) {
  // Both bound keys are built before any state changes, so a failed build leaves the old range in
  // force.
  std::vector<Byte> s, e;
  if (start.data) {
    if (TffResult r = MakeKey(directKey, start.data, start.fieldCount, start.partialLen, s)) return r;
  }
  if (end.data) {
    if (TffResult r = MakeKey(directKey, end.data, end.fieldCount, end.partialLen, e)) return r;
  }
  // A null data pointer means that side has no bound.
  hasStart_ = start.data != nullptr;
  hasEnd_ = end.data != nullptr;
  if (hasStart_) startKey_ = s;
  if (hasEnd_) endKey_ = e;
  startFields_ = start.fieldCount;
  startPartial_ = start.partialLen;
  startIncl_ = start.inclusive;
  endFields_ = end.fieldCount;
  endPartial_ = end.partialLen;
  endIncl_ = end.inclusive;
  // hasRange_ is set only after SetToBegin.
  SetToBegin();
  hasRange_ = true;
  return 0;
}

// Returns -1 before the start bound, 1 past the end bound and 0 inside; with no range everything
// is inside. An exclusive start compares equal to a key at the start and gives -1. The compare
// setting is saved and put back.
Integer TffSrCursor::CompareKeyToRange(const Byte* key) {
  if (!hasRange_) return 0;
  const TffCompareData saved = indexInfo_.kidCompareData;
  Integer result = 0;
  if (hasStart_) {
    SetCompare(startFields_, startPartial_);
    const Integer c = CompareKeys(key, startKey_.data());
    if (c < 0 || (c == 0 && !startIncl_)) result = -1;
  }
  if (result == 0 && hasEnd_) {
    SetCompare(endFields_, endPartial_);
    const Integer c = CompareKeys(key, endKey_.data());
    if (c > 0 || (c == 0 && !endIncl_)) result = 1;
  }
  indexInfo_.kidCompareData = saved;
  return result;
}

bool TffSrCursor::PositionAtRangeStart() {
  std::vector<Byte> k(startKey_);
  SetCompare(startFields_, startPartial_);
  pos_.ref = TffInt64{};
  // The start bound is compared with its own field count and partial length. An exclusive start
  // skips the entries equal to it.
  Find(startIncl_ ? skaGreaterEqual : skaGreater, k.data());
  SetCompare(0, 0);
  if (pos_.keyPath.kpPos != kppOnKey) return false;
  key_ = k;
  pos_.keyValid = true;
  // The next step returns this entry itself rather than the one after it.
  pos_.crackBefore = true;
  return true;
}

// With `crackBefore`: the entry the cursor stands before, as the path's key;
// false at the end of the index.
bool TffSrCursor::TakeCrackEntry(Byte* buffer) {
  pos_.crackBefore = false;
  // When the path was lost, the saved key and reference are found again, at or after where they
  // stood.
  if (pos_.keyPath.kpPos != kppOnKey) {
    std::vector<Byte> k(key_);
    TffInt64 r = pos_.ref;
    SetCompare(0, 0);
    table_->FindKey(indexInfo_, r, Trans(), skaGreaterEqual, pos_.keyPath, k.data());
    if (pos_.keyPath.kpPos != kppOnKey) return false;
    key_ = k;
    pos_.ref = r;
  }
  // The record is read without a lock; TakeStepRecord locks it afterwards when a lock is asked
  // for.
  if (buffer) table_->ReadRecordNoLock(Trans(), pos_.ref, buffer);
  return true;
}

// ---- Moves ------------------------------------------------------------------------------

TffResult TffSrCursor::GetNextRecord(Byte* buffer, TffLockType lockType) {
  if (pos_.state == csEOF) return ffrcEOF;
  Byte* b = buffer ? buffer : record_.data();
  TffResult rc = 0;
  {
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    // The first step from the start jumps to the range start instead of walking up to it.
    if (pos_.state == csBOF && hasRange_ && hasStart_) {
      if (!PositionAtRangeStart()) {
        posLock_.Unlock();
        SetToEnd();
        posLock_.Lock();
        return ffrcEOF;
      }
    } else if (!pos_.crackBefore && !IsPositioned(pos_.keyPath)) {
      posLock_.Unlock();
      RepositionOnKey();
      posLock_.Lock();
    }
    if (filter_) filter_->BeginTimeout();
    SetCompare(0, 0);
    for (;;) {
      if (pos_.crackBefore)
        rc = TakeCrackEntry(b) ? 0 : ffrcEOF;
      else
        rc = table_->GetNextRecordByKey(Trans(), indexInfo_, pos_.keyPath, key_.data(), pos_.ref, b);
      if (rc == ffrcEOF) break;
      pos_.recordGone = false;
      pos_.keyValid = true;
      pos_.state = csOnRecord;
      // The first key past the end bound ends the walk as EOF.
      if (hasRange_ && hasEnd_ && CompareKeyToRange(key_.data()) > 0) {
        rc = ffrcEOF;
        break;
      }
      if (Accepts(b)) break;
      // A filter timeout ends the walk with the code CheckTimeout set.
      if (filter_ && filter_->CheckTimeout(rc)) break;
    }
  }
  if (rc == ffrcEOF) {
    // At EOF the cursor is set to the end, so a prior step starts from the last entry.
    SetToEnd();
    return rc;
  }
  if (rc != 0) return rc;
  return TakeStepRecord(b, lockType);
}

TffResult TffSrCursor::TakeStepRecord(const Byte* b, TffLockType lockType) {
  if (b != record_.data()) std::memcpy(record_.data(), b, record_.size());
  if (lockType != ffsltNone) {
    // The record was already read; this call only takes the lock, with a null buffer.
    table_->GetRecord(Trans(), DatabaseOwner(), false, false, lockType, nullptr, pos_.ref, CursorKey());
    lockedRef_ = pos_.ref;
  }
  return 0;
}

TffResult TffSrCursor::GetPriorRecord(Byte* buffer, TffLockType lockType) {
  if (pos_.state == csBOF) return ffrcBOF;
  Byte* b = buffer ? buffer : record_.data();
  TffResult rc = 0;
  {
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    if (pos_.state == csEOF && hasRange_ && hasEnd_) {
      // On the first entry beyond the end (or at the end of the index): the
      // step back gives the last one inside.
      std::vector<Byte> k(endKey_);
      SetCompare(endFields_, endPartial_);
      pos_.ref = TffInt64{};
      // An inclusive end seeks past the keys equal to it, and an exclusive end seeks up to them.
      // Either way the prior step yields the last entry inside the range.
      Find(endIncl_ ? skaGreater : skaGreaterEqual, k.data());
      key_ = k;
    } else if (pos_.crackBefore) {
      if (pos_.keyPath.kpPos != kppOnKey) {
        std::vector<Byte> k(key_);
        TffInt64 r = pos_.ref;
        SetCompare(0, 0);
        table_->FindKey(indexInfo_, r, Trans(), skaGreaterEqual, pos_.keyPath, k.data());
        if (pos_.keyPath.kpPos == kppOnKey) {
          key_ = k;
          pos_.ref = r;
        }
      }
      // Clearing crackBefore makes the prior step yield the entry before the one the cursor stood
      // in front of.
      pos_.crackBefore = false;
    } else if (!IsPositioned(pos_.keyPath)) {
      posLock_.Unlock();
      RepositionOnKey();
      posLock_.Lock();
    }
    if (filter_) filter_->BeginTimeout();
    SetCompare(0, 0);
    for (;;) {
      rc = table_->GetPriorRecordByKey(Trans(), indexInfo_, pos_.keyPath, key_.data(), pos_.ref, b);
      if (rc == ffrcBOF) break;
      pos_.recordGone = false;
      pos_.keyValid = true;
      pos_.state = csOnRecord;
      if (hasRange_ && hasStart_ && CompareKeyToRange(key_.data()) < 0) {
        rc = ffrcBOF;
        break;
      }
      if (!filter_ || filter_->MatchesRecord(b)) break;
      if (filter_->CheckTimeout(rc)) break;
    }
  }
  if (rc == ffrcBOF) {
    SetToBegin();
    return rc;
  }
  if (rc != 0) return rc;
  return TakeStepRecord(b, lockType);
}

TffResult TffSrCursor::GetRecordCount(Integer& count) {
  count = 0;
  // With no range and no filter, the file's own record count is the answer and nothing is walked.
  if (!hasRange_ && !filter_) {
    TffSrContentScope cs(*this, caRead);
    TffTransInfo ti = table_->TransInfo(Trans());
    TffRecordInfo info;
    ffGetRecordInfo(table_->GetFileInfo(0), &ti, info);
    count = info.riRecCount;
    return 0;
  }
  // The walk moves the cursor's own key path and puts the place back after,
  // so it holds the position lock throughout, taken inside the content
  // access as posLock_ must be.
  TffSrContentScope cs(*this, caRead);
  TffPadlockGuard g(posLock_);
  // The position and key are saved and restored on every exit, including a throw.
  const Position saved = pos_;
  const std::vector<Byte> savedKey = key_;
  SetToBegin();
  auto restore = [&] {
    pos_ = saved;
    key_ = savedKey;
  };
  if (hasRange_ && hasStart_ && !PositionAtRangeStart()) {
    restore();
    return 0;
  }
  SetCompare(0, 0);
  std::vector<Byte> rec(record_.size());
  // A range start leaves the path on the first entry to count.
  bool pending = pos_.crackBefore && pos_.keyPath.kpPos == kppOnKey;
  try {
    for (;;) {
      const Int64 deadline = ffGetOperationDeadline();
      // The deadline is checked at every entry, so a long count can end with a general timeout.
      if (deadline >= 0 && ffGetRemainingTime() <= 1) ffRaiseServer(fferrGeneralTimeout);
      if (pending)
        pending = false;
      else if (table_->GetNextKey(indexInfo_, pos_.ref, Trans(), pos_.keyPath, key_.data()) != 0)
        break;
      if (hasRange_ && hasEnd_ && CompareKeyToRange(key_.data()) > 0) break;
      if (filter_) {
        // Only a filter needs each record read.
        table_->ReadRecordNoLock(Trans(), pos_.ref, rec.data());
        if (!Accepts(rec.data())) continue;
      }
      ++count;
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return 0;
}

// ---- Keys -------------------------------------------------------------------------------

void TffSrCursor::ReadCurrent(Byte* buffer) {
  table_->GetRecord(Trans(), DatabaseOwner(), false, true, ffsltNone, buffer, pos_.ref, CursorKey());
}

// Reads the current record and steps forward until a record is accepted, the range ends (ffrcEOF)
// or the filter times out.
TffResult TffSrCursor::WalkToAccepted(Byte* buffer) {
  if (filter_) filter_->BeginTimeout();
  for (;;) {
    ReadCurrent(buffer);
    if (Accepts(buffer)) return 0;
    TffResult rc = 0;
    if (filter_ && filter_->CheckTimeout(rc)) return rc;
    rc = table_->GetNextRecordByKey(Trans(), indexInfo_, pos_.keyPath, key_.data(), pos_.ref, buffer);
    if (rc != 0) return rc;
    if (CompareKeyToRange(key_.data()) > 0) return ffrcEOF;
    pos_.keyPath.kpPos = kppOnKey;
  }
}

TffResult TffSrCursor::SetToKey(TffSearchKeyAction action, bool directKey, const Byte* keyOrRecord,
                                Integer fieldCount, Integer partialLen) {
  std::vector<Byte> k;
  // The key is built before any lock is taken or the position touched.
  if (TffResult r = MakeKey(directKey, keyOrRecord, fieldCount, partialLen, k)) return r;
  TffResult rc = 0;
  bool toBegin = false, toEnd = false;
  {
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    ffInitKeyPath(pos_.keyPath);
    pos_.ref = TffInt64{};
    pos_.recordGone = false;
    // The search uses the caller's field count and partial length. Compares return to full keys
    // right after.
    SetCompare(fieldCount, partialLen);
    std::vector<Byte> found(k);
    const bool ok = Find(action, found.data());
    SetCompare(0, 0);
    if (ok) {
      if (pos_.keyPath.kpPos == kppEOF) {
        toEnd = true;
      } else {
        const Integer where = CompareKeyToRange(found.data());
        // A found key before the range puts the cursor at the start, and one past it puts the
        // cursor at the end. Only an exact search reports ffrcNotFound for these.
        if (where < 0) {
          if (action == skaEqual) rc = ffrcNotFound;
          toBegin = true;
        } else if (where > 0) {
          if (action == skaEqual) rc = ffrcNotFound;
          toEnd = true;
        } else {
          key_ = found;
          if (filter_) {
            std::vector<Byte> rec(record_.size());
            ReadCurrent(rec.data());
            if (!Accepts(rec.data())) {
              // An exact search fails when the found record is filtered out. Any other search
              // walks forward to the next accepted record and sets the cursor to the end if none
              // is left.
              if (action == skaEqual) {
                rc = ffrcNotFound;
                toEnd = true;
              } else {
                rc = WalkToAccepted(rec.data());
                if (rc == ffrcEOF) {
                  rc = 0;
                  toEnd = true;
                }
              }
            }
          }
          if (!toEnd && rc == 0) {
            pos_.keyValid = true;
            pos_.state = csCrack;
            // The cursor stands before the found entry, so the next step returns it.
            pos_.crackBefore = pos_.keyPath.kpPos == kppOnKey;
          }
        }
      }
    } else if (action == skaEqual) {
      // A failed exact search reports not found and sets the cursor to the start. Any other failed
      // search leaves a crack.
      rc = ffrcNotFound;
      toBegin = true;
    } else {
      pos_.state = csCrack;
    }
  }
  if (toBegin) SetToBegin();
  if (toEnd) SetToEnd();
  return rc;
}

TffResult TffSrCursor::GetRecordForKey(bool firstCall, Integer fieldCount, bool directKey, Byte* buffer,
                                       const Byte* keyOrRecord, Integer partialLen) {
  // Index 0 has no key to build from a record.
  if (!directKey && indexID_ == 0) return ffrcInvalidIndexType;
  std::vector<Byte> k;
  if (TffResult r = MakeKey(directKey, keyOrRecord, fieldCount, partialLen, k)) return r;
  TffResult rc = ffrcNotFound;
  {
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    // Only the first call resets the position. Later calls step on from where the last match left
    // off, so repeated calls walk the records whose keys match under the partial compare.
    if (firstCall) {
      ffInitKeyPath(pos_.keyPath);
      pos_.ref = TffInt64{};
      pos_.recordGone = false;
    }
    SetCompare(fieldCount, partialLen);
    const std::vector<Byte> wanted(k);
    std::vector<Byte> rec(record_.size());
    Byte* b = buffer ? buffer : rec.data();
    if (filter_) filter_->BeginTimeout();
    bool first = firstCall;
    for (;;) {
      bool found;
      if (first) {
        std::vector<Byte> probe(wanted);
        found = Find(skaEqual, probe.data());
        if (found) key_ = probe;
        first = false;
      } else {
        found = table_->GetNextKey(indexInfo_, pos_.ref, Trans(), pos_.keyPath, key_.data()) == 0 &&
                CompareKeys(key_.data(), wanted.data()) == 0;
      }
      // Matching ends at the first key that differs from the wanted one or falls outside the
      // range.
      if (!found || CompareKeyToRange(key_.data()) != 0) break;
      ReadCurrent(b);
      if (Accepts(b)) {
        pos_.keyValid = true;
        pos_.state = csOnRecord;
        std::memcpy(record_.data(), b, record_.size());
        rc = 0;
        break;
      }
      if (filter_ && filter_->CheckTimeout(rc)) break;
    }
    SetCompare(0, 0);
  }
  // When nothing matched, the cursor is set to the end.
  if (rc == ffrcNotFound) SetToEnd();
  return rc;
}

TffResult TffSrCursor::ExtractKey(const Byte* record, Byte* key) {
  std::vector<Byte> rec;
  // Without a record, the current one is used; it must exist and pass the filter.
  if (record == nullptr) {
    if (pos_.state != csOnRecord) return ffrcNoCurrRec;
    rec.resize(record_.size());
    TffSrContentScope cs(*this, caRead);
    ReadCurrent(rec.data());
    if (!Accepts(rec.data())) return ffrcNoCurrRec;
    record = rec.data();
  }
  if (indexID_ == 0) {
    PutRef(key, pos_.ref);
    return 0;
  }
  return table_->BuildKeyForRecord(indexID_, record, 0, 0, key);
}

// ---- Changes ------------------------------------------------------------------------------

TffResult TffSrCursor::InsertRecord(Byte* record, TffLockType lockType) {
  TffResult rc;
  // The new record's reference comes back in `ref`.
  TffInt64 ref{};
  {
    TffSrContentScope cs(*this, caWrite);
    rc = table_->InsertRecord(Trans(), CursorKey(), DatabaseOwner(), ref, lockType, record);
  }
  if (rc != 0) return rc;
  {
    // The place kept for a record outside the range is copied under the
    // lock too: another database's commit may be resetting its key path.
    TffPadlockGuard g(posLock_);
    const Position kept = pos_;
    const std::vector<Byte> keptKey = key_;
    ffInitKeyPath(pos_.keyPath);
    pos_.state = csOnRecord;
    pos_.ref = ref;
    pos_.recordGone = false;
    SetKeyFromRecord(record);
    // An inserted record outside the range leaves the cursor where it was.
    if (hasRange_ && CompareKeyToRange(key_.data()) != 0) {
      pos_ = kept;
      key_ = keptKey;
    }
  }
  // The record lock is relaxed only inside a transaction.
  if (Trans()) table_->RelaxRecordLock(Trans(), DatabaseOwner(), ref, CursorKey());
  return 0;
}

TffResult TffSrCursor::InsertRecordNoDefault(Byte* record, TffLockType lockType) {
  TffResult rc;
  TffInt64 ref{};
  {
    TffSrContentScope cs(*this, caWrite);
    rc = table_->InsertRecordNoDefault(Trans(), CursorKey(), DatabaseOwner(), ref, lockType, record);
  }
  if (rc != 0) return rc;
  // Unlike InsertRecord, the cursor always moves to the new record, with no range check.
  TffPadlockGuard g(posLock_);
  ffInitKeyPath(pos_.keyPath);
  pos_.state = csOnRecord;
  pos_.ref = ref;
  pos_.recordGone = false;
  SetKeyFromRecord(record);
  return 0;
}

TffResult TffSrCursor::ModifyRecord(const Byte* record, bool relLock) {
  (void)relLock;
  if (pos_.recordGone) return ffrcRecDeleted;
  if (pos_.state != csOnRecord) {
    if (pos_.state == csBOF) return ffrcBOF;
    if (pos_.state == csEOF) return ffrcEOF;
    return ffrcNoCurrRec;
  }
  bool keyChanged = false;
  TffResult rc;
  {
    TffSrContentScope cs(*this, caWrite);
    // PutRecord reports whether the cursor's index key changed.
    rc = table_->PutRecord(Trans(), this, DatabaseOwner(), indexID_, keyChanged, record, pos_.ref);
  }
  if (rc != 0) return rc;
  table_->RelaxRecordLock(Trans(), DatabaseOwner(), pos_.ref, CursorKey());
  {
    TffPadlockGuard g(posLock_);
    if (keyChanged) {
      const std::vector<Byte> oldKey = key_;
      SetKeyFromRecord(record);
      // A new key outside the range keeps the old key, so the cursor is re-placed where the record
      // used to be.
      if (hasRange_ && CompareKeyToRange(key_.data()) != 0) key_ = oldKey;
    } else {
      std::memcpy(record_.data(), record, record_.size());
    }
    // The path is reset so RepositionOnKey finds the saved key afresh.
    ffInitKeyPath(pos_.keyPath);
    pos_.state = csOnRecord;
  }
  RepositionOnKey();
  return 0;
}

TffResult TffSrCursor::DeleteRecords() {
  TffServerEngine& e = Engine();
  // Deletes every record the cursor can reach, range and filter included, inside one transaction.
  SetToBegin();
  if (TffResult r = e.seTransactionStart(*db_, false, true)) return r;
  TffResult rc = 0;
  try {
    for (;;) {
      rc = GetNextRecord(nullptr, ffsltExclusive);
      if (rc != 0) break;
      rc = DeleteRecord(nullptr);
      if (rc != 0) break;
    }
  } catch (...) {
    e.seTransactionRollback(*db_);
    throw;
  }
  // Only reaching EOF counts as success and commits. Any other code rolls back every delete.
  if (rc == ffrcEOF) return e.seTransactionCommit(*db_);
  e.seTransactionRollback(*db_);
  return rc;
}

TffResult TffSrCursor::SortRecords(const std::vector<TffSrSortField>& fields) {
  // Needs exclusive write access.
  if (TffResult r = CheckExclusiveWrite()) return r;
  TffServerEngine& e = Engine();
  TffSrMergeSortEngine sorter(&e.BufferManager(), db_->Folder(), Dictionary(), indexID_, fields);
  std::vector<Byte> rec(record_.size());
  std::vector<TffInt64> refs;
  {
    TffSrContentScope cs(*this, caRead);
    TffInt64 ref{};
    for (;;) {
      // Every record is read in physical order, with its reference kept and the record fed to the
      // sorter.
      ref = table_->GetNextRecordSeq(Trans(), ref, rec.data());
      if (ref.Value() == 0) break;
      refs.push_back(ref);
      if (TffResult r = sorter.Put(rec.data())) return r;
    }
  }
  // A level of its own (nested inside the caller's transaction, if any),
  // so that a failure rolls back exactly the rewrite.
  if (TffResult r = e.seTransactionStart(*db_, false, Trans() == nullptr)) return r;
  const bool started = true;
  TffResult rc = 0;
  try {
    TffSrContentScope cs(*this, caWrite);
    for (const TffInt64& ref : refs) {
      // The sorted records are written back into the same references in physical order, so
      // physical order becomes sorted order. The loop stops early if the sorter runs dry.
      if (!sorter.Get(rec.data())) break;
      bool keyChanged = false;
      rc = table_->PutRecord(Trans(), this, DatabaseOwner(), indexID_, keyChanged, rec.data(), ref);
      if (rc != 0) break;
    }
  } catch (...) {
    if (started) e.seTransactionRollback(*db_);
    SetToBegin();
    throw;
  }
  if (started) {
    if (rc == 0) rc = e.seTransactionCommit(*db_);
    if (rc != 0) e.seTransactionRollback(*db_);
  }
  // The cursor always returns to the start, since every record may have moved.
  SetToBegin();
  return rc;
}

// ---- Indexes ------------------------------------------------------------------------------

TffResult TffSrCursor::SwitchToIndex(Integer index, bool keepPosition) {
  // Keeping the position needs a current record.
  if (keepPosition && pos_.state != csOnRecord) return ffrcNoCurrRec;
  indexID_ = index;
  // A range belongs to one index, so it is dropped.
  hasRange_ = false;
  SizeKeys();
  if (keepPosition) {
    TffSrContentScope cs(*this, caRead);
    // The key is rebuilt from the current record for the new index before re-placing.
    SetKeyFromRecord(nullptr);
    RepositionOnKey();
  } else {
    SetToBegin();
  }
  return 0;
}

TffResult TffSrCursor::SetToCursor(TffSrCursor& other) {
  if (other.table_ != table_) return ffrcDifferentTables;
  // On the same index the position is copied outright; one outside this cursor's own range becomes
  // a crack.
  if (other.indexID_ == indexID_) {
    Position p;
    std::vector<Byte> k;
    {
      TffPadlockGuard g(other.posLock_);
      p = other.pos_;
      k = other.key_;
    }
    TffPadlockGuard g(posLock_);
    pos_ = p;
    if (p.keyValid) key_ = k;
    if ((pos_.state == csCrack || pos_.state == csOnRecord) && pos_.keyValid && CompareKeyToRange(key_.data()) != 0)
      pos_.state = csCrack;
    return 0;
  }
  // On another index only a current record carries over, and it is found again by its reference.
  if (other.pos_.state != csOnRecord) return ffrcNoCurrRec;
  TffSrContentScope cs(*this, caRead);
  {
    TffPadlockGuard g(posLock_);
    pos_.state = csOnRecord;
    pos_.ref = other.pos_.ref;
    pos_.recordGone = false;
    ffInitKeyPath(pos_.keyPath);
    SetKeyFromRecord(nullptr);
  }
  RepositionOnKey();
  return 0;
}

TffResult TffSrCursor::AddIndexToTable(const TffIndexDescriptor& desc) {
  if (TffResult r = CheckExclusiveWrite()) return r;
  // An idCount of -1 is refused outright.
  if (desc.idCount == -1) return ffrcInvalidIndexType;
  TffServerDataDict& d = table_->GetDictionary();
  if (!TffDataDictionary::IsIndexDescValid(d, desc)) return ffrcInvalidIndexDesc;
  if (d.GetIndexFromName(desc.idName) >= 0) return ffrcIndexExists;
  if (d.IndexCount() >= ffcMaxIndexes) return ffrcTooManyIndexes;
  TffSrContentScope cs(*this, caWrite);
  table_->AddIndex(desc, Trans());
  // Keys for the records already there.
  const Integer index = d.IndexCount() - 1;
  auto* t = dynamic_cast<TffSrTable*>(table_);
  std::vector<Byte> rec(record_.size()), key;
  TffInt64 ref{};
  for (;;) {
    ref = table_->GetNextRecordSeq(Trans(), ref, rec.data());
    if (ref.Value() == 0) break;
    // Existing records get keys only when the table is a TffSrTable; a record whose key BuildKey
    // does not give is skipped. A failed key insert answers ffrcKeyViol.
    if (t && t->BuildKey(index, rec.data(), key) && !t->InsertKey(Trans(), index, key.data(), ref))
      return ffrcKeyViol;
  }
  return 0;
}

TffResult TffSrCursor::DropIndexFromTable(std::string_view name, Integer index) {
  TffServerDataDict& d = table_->GetDictionary();
  // A name takes precedence over the number.
  if (!name.empty()) index = d.GetIndexFromName(name);
  // Index 0 can never be dropped.
  if (index <= 0 || index >= d.IndexCount()) return ffrcIndexNotExist;
  if (index == indexID_) return ffrcIndexInUse;
  if (TffResult r = CheckExclusiveWrite()) return r;
  TffSrContentScope cs(*this, caWrite);
  TffKeyIndexData kid;
  table_->FillIndexInfo(index, kid);
  TffTransInfo ti = table_->TransInfo(Trans());
  // All of the index's keys are deleted before the dictionary drops it.
  ffDeleteAllKeys(&ti, kid);
  table_->DropIndex(Trans(), index);
  // The cursor's own index number moves down with the ones above it.
  if (indexID_ > index) --indexID_;
  table_->FillIndexInfo(indexID_, indexInfo_);
  return 0;
}

std::shared_ptr<TffSrCursor> TffSrCursor::CloneCursor(TffOpenMode openMode, std::shared_ptr<TffSrDatabase> db) {
  // The clone works on the given database, or on this cursor's own when none is given.
  std::shared_ptr<TffSrCursor> c = Engine().NewCursor(db ? std::move(db) : db_, Timeout());
  try {
    c->Open(table_->GetName(), "", 0, false, table_->GetServerTableFlag(), smShared,
            writable_ ? openMode : omReadOnly, indexID_);
  } catch (...) {
    // A clone that fails to open is freed before the exception goes on.
    c->Free();
    throw;
  }
  TffSrContentScope cs(*this, caRead);
  TffPadlockGuard g(posLock_);
  // The index info, the position and the range are copied while this cursor's position is locked.
  c->indexInfo_ = indexInfo_;
  c->pos_ = pos_;
  if (pos_.keyValid) c->key_ = key_;
  c->hasRange_ = hasRange_;
  c->hasStart_ = hasStart_;
  c->hasEnd_ = hasEnd_;
  c->startKey_ = startKey_;
  c->endKey_ = endKey_;
  c->startFields_ = startFields_;
  c->startPartial_ = startPartial_;
  c->endFields_ = endFields_;
  c->endPartial_ = endPartial_;
  c->startIncl_ = startIncl_;
  c->endIncl_ = endIncl_;
  return c;
}

// ---- Bookmarks ----------------------------------------------------------------------------

void TffSrCursor::GetBookmark(Byte* buffer) {
  TffSrContentScope cs(*this, caRead);
  TffPadlockGuard g(posLock_);
  // Layout: hash at 0, index at 4, state at 8, key-valid flag at 9, reference at 12 to 19, key
  // length at 20, and the key from 24. With an 8-byte key the hash covers the 28 bytes from offset
  // 4.
  std::memset(buffer, 0, size_t(GetBookmarkSize()));
  ffPutDW(buffer, 4, DWORD(indexID_));
  buffer[8] = pos_.state;
  buffer[9] = pos_.keyValid ? 1 : 0;
  PutRef(buffer + 12, pos_.ref);
  ffPutDW(buffer, 20, DWORD(keyLen_));
  if (pos_.keyValid) std::memcpy(buffer + 24, key_.data(), size_t(keyLen_));
  ffPutDW(buffer, 0, ffCalcELFHash(buffer + 4, size_t(keyLen_ + 20)));
}

TffResult TffSrCursor::CheckBookmark(const Byte* b) const {
  // A bookmark from another index or key length, or one whose hash does not match, is refused.
  if (b == nullptr || Integer(ffGetDW(b, 4)) != indexID_ || Integer(ffGetDW(b, 20)) != keyLen_ ||
      ffGetDW(b, 0) != ffCalcELFHash(b + 4, size_t(keyLen_ + 20)))
    return ffrcBookmarksDiffer;
  return 0;
}

TffResult TffSrCursor::SetToBookmark(const Byte* b) {
  if (TffResult r = CheckBookmark(b)) return r;
  try {
    TffSrContentScope cs(*this, caRead);
    const TffInt64 ref{ffGetDW(b, 12), ffGetDW(b, 16)};
    {
      TffPadlockGuard g(posLock_);
      ffInitKeyPath(pos_.keyPath);
      pos_.state = b[8];
      pos_.ref = ref;
      pos_.keyValid = b[9] != 0;
      pos_.recordGone = false;
      if (pos_.keyValid) std::memcpy(key_.data(), b + 24, size_t(keyLen_));
    }
    // An edge is set through SetToBegin or SetToEnd, which also resets the key path.
    if (pos_.state == csBOF) {
      SetToBegin();
      return 0;
    }
    if (pos_.state == csEOF) {
      SetToEnd();
      return 0;
    }
    RepositionOnKey();
    TffPadlockGuard g(posLock_);
    // RepositionOnKey found a following entry: the bookmarked record is gone.
    if (pos_.state == csCrack && pos_.crackBefore && b[8] == csOnRecord) pos_.recordGone = true;
  } catch (const std::exception&) {
    // Any failure while re-placing leaves the cursor at the start and reports bookmarks that
    // differ.
    SetToBegin();
    return ffrcBookmarksDiffer;
  }
  return 0;
}

TffResult TffSrCursor::CompareBookmarks(const Byte* b1, const Byte* b2, Integer& result) {
  if (TffResult r = CheckBookmark(b1)) return r;
  if (TffResult r = CheckBookmark(b2)) return r;
  const Byte s1 = b1[8], s2 = b2[8];
  switch (s1) {
    // An unknown state compares before everything, even another unknown one. A start bookmark
    // comes before everything but another start bookmark, and an end bookmark comes after
    // everything but another end bookmark.
    case csUnknown: result = -1; return 0;
    case csBOF: result = s2 == csBOF ? 0 : -1; return 0;
    case csEOF: result = s2 == csEOF ? 0 : 1; return 0;
    default: break;
  }
  if (s2 == csUnknown || s2 == csBOF) {
    result = 1;
    return 0;
  }
  if (s2 == csEOF) {
    result = -1;
    return 0;
  }
  const UInt64 r1 = TffInt64{ffGetDW(b1, 12), ffGetDW(b1, 16)}.Value();
  const UInt64 r2 = TffInt64{ffGetDW(b2, 12), ffGetDW(b2, 16)}.Value();
  // The same reference is the same place.
  if (r1 == r2) {
    result = 0;
    return 0;
  }
  SetCompare(0, 0);
  result = CompareKeys(b1 + 24, b2 + 24);
  // Equal keys are ordered by reference, so two different records never compare equal.
  if (result == 0) result = r1 < r2 ? -1 : 1;
  return 0;
}
