/*
 * Tests TffBlobStream against an in-memory engine and a host that owns a one-field record holding
 * a BLOB memo. The stream takes the BLOB number from the host's record and calls the engine to
 * create, read, write, truncate or free. On writing it wraps its chunked BLOBWrite calls in one
 * transaction. MemoryBlobEngine snapshots its BLOBs on TransactionStart and restores them on
 * rollback, so a failed write can be seen to leave the old contents. Each engine call goes into
 * calls, and the tests compare those calls with what they expect for chunking, refused opens,
 * failed writes and the frees made on close.
 */
#include "db/client/ffclblob.h"

#include <gtest/gtest.h>

#include <map>

#include "db/client/ffdbbase.h"
#include "db/server/ffsreng.h"

namespace {

// An engine whose BLOBs and transactions live in memory: a transaction
// keeps a copy of every BLOB and a rollback puts it back. Every BLOB call
// is recorded, and one BLOBWrite can be made to fail.
class MemoryBlobEngine : public TffServerEngine {
 public:
  MemoryBlobEngine() : TffServerEngine(nullptr) {}

  // For a truncate the new length travels in offset, and for a record modify the release-lock flag
  // does.
  struct Call {
    char op;  // 'r' read, 'w' write, 't' truncate, 'c' create, 'f' free, 'm' record modify
    DWORD offset, len;  // for a free: read-only flag in offset
  };
  std::map<UInt64, std::string> blobs;
  std::vector<Call> calls;
  Integer failWriteNo = -1;  // the 0-based BLOBWrite that fails
  Integer writes = 0, starts = 0, commits = 0, rollbacks = 0;

  TffResult TransactionStart(TffDatabaseID, bool) override {
    ++starts;
    // The snapshot includes the next BLOB number, so a rollback also undoes BLOBCreate and the
    // number is reused.
    saved_ = blobs;
    savedNext_ = next_;
    return 0;
  }
  TffResult TransactionCommit(TffDatabaseID) override {
    ++commits;
    return 0;
  }
  TffResult TransactionRollback(TffDatabaseID) override {
    ++rollbacks;
    blobs = saved_;
    next_ = savedNext_;
    return 0;
  }
  TffResult BLOBCreate(TffCursorID, TffInt64& nr) override {
    calls.push_back({'c', 0, 0});
    nr = TffInt64::From(next_++);
    // Creating the map entry makes the new BLOB exist, empty, so later at() lookups find it.
    blobs[nr.Value()];
    return 0;
  }
  TffResult BLOBRead(TffCursorID, const TffInt64& nr, DWORD offset, DWORD len, void* buffer,
                     DWORD& bytesRead) override {
    calls.push_back({'r', offset, len});
    const std::string& b = blobs.at(nr.Value());
    bytesRead = 0;
    // Reading from exactly the end gives 0 bytes and 8711; only an offset past the end gives 9998.
    if (offset > b.size()) return 9998;
    bytesRead = static_cast<DWORD>(std::min<size_t>(len, b.size() - offset));
    std::memcpy(buffer, b.data() + offset, bytesRead);
    // A short read is reported with 8711; for example, len 16 at offset 129995 of a 130000-byte
    // BLOB gives 5 bytes and 8711.
    return bytesRead < len ? 8711 : 0;
  }
  TffResult BLOBWrite(TffCursorID, const TffInt64& nr, DWORD offset, DWORD len, const void* buffer) override {
    calls.push_back({'w', offset, len});
    // The counter rises even on the failing call, so a test that reuses the engine resets writes
    // first; -1 never matches.
    if (writes++ == failWriteNo) return 9999;
    std::string& b = blobs.at(nr.Value());
    // A write past the end grows the BLOB, and any gap is filled with zero bytes.
    if (b.size() < offset + len) b.resize(offset + len);
    std::memcpy(b.data() + offset, buffer, len);
    return 0;
  }
  TffResult BLOBGetLength(TffCursorID, const TffInt64& nr, DWORD& length) override {
    length = static_cast<DWORD>(blobs.at(nr.Value()).size());
    return 0;
  }
  // As the engine does: only a writer's free may delete, and only an
  // empty BLOB.
  TffResult BLOBFree(TffCursorID, const TffInt64& nr, bool readOnly) override {
    calls.push_back({'f', readOnly ? 1u : 0u, 0});
    if (readOnly || !blobs.at(nr.Value()).empty()) return 0;
    blobs.erase(nr.Value());
    return 13058;
  }
  TffResult RecordModify(TffCursorID, const uint8_t* record, bool releaseLock) override {
    calls.push_back({'m', releaseLock ? 1u : 0u, 0});
    // Copies recordLength bytes, which Host sets to the whole record, so stored can be compared
    // with the host's record.
    stored.assign(record, record + recordLength);
    return 0;
  }
  std::vector<Byte> stored;
  size_t recordLength = 0;
  TffResult BLOBTruncate(TffCursorID, const TffInt64& nr, DWORD newLength) override {
    calls.push_back({'t', newLength, 0});
    blobs.at(nr.Value()).resize(newLength);
    return 0;
  }

 private:
  std::map<UInt64, std::string> saved_;
  UInt64 next_ = 1, savedNext_ = 1;
};

class Host : public TffBlobStreamHost {
 public:
  // The dictionary holds one BLOB memo field, "Page", as field 0; the record is sized and
  // initialised from it, which leaves that field null.
  Host() : dict(4096) {
    dict.AddField("Page", "", fftBLOBMemo, 0, 0, false, nullptr);
    record.resize(static_cast<size_t>(dict.GetRecordLength()));
    dict.InitRecord(record.data());
    engine.recordLength = record.size();
  }
  // Each accessor hands the stream the host's own objects, so the tests can inspect the engine,
  // record and flags after the stream closes.
  TffBaseServerEngine* BlobEngine() override { return &engine; }
  TffCursorID BlobCursor() override { return 7; }
  TffDatabaseID BlobDatabase() override { return 3; }
  const TffDataDictionary& BlobDictionary() override { return dict; }
  TDataSetState BlobState() override { return state; }
  Byte* BlobRecord() override { return record.data(); }
  void SetBlobWriteFlag(bool value) override { writeFlag = value; }
  bool BlobWriteFlag() override { return writeFlag; }
  void BlobFieldChanged(TField*) override { ++changes; }

  MemoryBlobEngine engine;
  TffDataDictionary dict;
  std::vector<Byte> record;
  TDataSetState state = dsEdit;
  bool writeFlag = false;
  Integer changes = 0;
};

// Letters step by 7 around the 26, shifted by one more every 251 bytes, so the text does not
// repeat every 26 bytes and a misplaced chunk would not read back identical.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string ReadAll(Host& host, TBlobField& field) {
  TffBlobStream in(host, &field, 0, bmRead);
  // Ten spare bytes let Read return fewer bytes than asked, and the string is cut to the count it
  // returned.
  std::string out(static_cast<size_t>(in.Size()) + 10, '\0');
  out.resize(static_cast<size_t>(in.Read(out.data(), static_cast<Integer>(out.size()))));
  return out;
}

TEST(BlobStream, WritesInChunksAndReadsBackIdentical) {
  Host host;
  TBlobField field(nullptr, ftMemo);
  std::string page = Pattern(130000);
  {
    TffBlobStream out(host, &field, 0, bmWrite);
    EXPECT_TRUE(host.writeFlag);
    EXPECT_EQ(out.Write(page.data(), static_cast<Integer>(page.size())), 130000);
  }
  std::vector<std::pair<DWORD, DWORD>> writes;
  for (const auto& c : host.engine.calls)
    if (c.op == 'w') writes.push_back({c.offset, c.len});
  // 130000 bytes go out in 64000-byte chunks: 64000 at 0, 64000 at 64000, and the 2000 left over
  // at 128000.
  EXPECT_EQ(writes, (std::vector<std::pair<DWORD, DWORD>>{{0, 64000}, {64000, 64000}, {128000, 2000}}));
  EXPECT_EQ(host.engine.starts, 1);
  EXPECT_EQ(host.engine.commits, 1) << "one commit for the whole write, not one per chunk";
  EXPECT_EQ(host.changes, 1);
  EXPECT_TRUE(field.Modified());

  host.engine.calls.clear();
  field.SetModified(false);  // as after the record is posted
  // The read must match byte for byte, and the reading stream leaves the write flag cleared.
  EXPECT_EQ(ReadAll(host, field), page);
  EXPECT_FALSE(host.writeFlag);

  // Seeking from the end and reading the tail.
  TffBlobStream in(host, &field, 0, bmRead);
  // Seek returns the new position, 130000 minus 5.
  EXPECT_EQ(in.Seek(-5, soEnd), 129995);
  char tail[16] = {};
  // Only 5 bytes remain, so Read returns 5 although 16 were asked for.
  EXPECT_EQ(in.Read(tail, 16), 5);
  EXPECT_EQ(std::string(tail, 5), page.substr(129995));
}

TEST(BlobStream, NullMemoReadsNothingWithoutAnEngineCall) {
  Host host;
  TBlobField field(nullptr, ftMemo);
  TffBlobStream in(host, &field, 0, bmRead);
  char buf[10];
  // A null field reads as empty without asking the engine.
  EXPECT_EQ(in.Read(buf, 10), 0);
  EXPECT_EQ(in.Size(), 0);
  EXPECT_TRUE(host.engine.calls.empty());
  // A non-null field with BLOB number 0 is a broken record.
  TffInt64 zero{};
  // Storing number 0 makes the field non-null, and a read must then fail with 10030 rather than
  // read BLOB 0.
  host.dict.SetRecordField(0, host.record.data(), &zero);
  try {
    in.Read(buf, 10);
    FAIL();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10030);
  }
}

TEST(BlobStream, OpeningForWriteOutsideEditOrWhileFilteringIsRefused) {
  struct Case {
    TDataSetState state;
    TBlobStreamMode mode;
    Integer code;
  } cases[] = {{dsBrowse, bmWrite, 54579}, {dsBrowse, bmReadWrite, 54579}, {dsFilter, bmRead, 54577},
               {dsBrowse, bmRead, 0},      {dsInsert, bmWrite, 0}};
  // Browse refuses both writing modes with 54579, filtering refuses even a read with 54577, and a
  // browse read or an insert write opens.
  for (const Case& c : cases) {
    Host host;
    host.state = c.state;
    TBlobField field(nullptr, ftMemo);
    field.SetFieldName("Page");
    Integer code = 0;
    try {
      TffBlobStream s(host, &field, 0, c.mode);
    } catch (const EffDatabaseError& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code) << c.state << "/" << c.mode;
    // A transaction starts only for a writing open that was allowed.
    EXPECT_EQ(host.engine.starts, 0 + (c.mode != bmRead && c.code == 0 ? 1 : 0));
  }
}

TEST(BlobStream, AWriteThatFailsHalfWayLeavesTheOldBlob) {
  Host host;
  TBlobField field(nullptr, ftMemo);
  std::string old = Pattern(70000);
  {
    TffBlobStream out(host, &field, 0, bmWrite);
    // The 70000 bytes become the old BLOB, committed by this first stream.
    out.Write(old.data(), static_cast<Integer>(old.size()));
  }
  std::vector<Byte> recordBefore = host.record;

  // Resetting writes makes failWriteNo count from the second stream's first chunk.
  host.engine.writes = 0;
  host.engine.failWriteNo = 1;  // the second chunk fails
  std::string next(130000, 'N');
  {
    TffBlobStream out(host, &field, 0, bmWrite);
    // The first 64000-byte chunk succeeds and the second fails, so the throw comes with part of
    // the new text already written.
    EXPECT_THROW(out.Write(next.data(), static_cast<Integer>(next.size())), EffDatabaseError);
    // The stream is finished: it neither writes on nor commits.
    EXPECT_EQ(out.Write("x", 1), 0);
  }
  // The one rollback restores the old BLOB, the one commit is the first stream's, and the record
  // still holds the old BLOB number.
  EXPECT_EQ(host.engine.rollbacks, 1);
  EXPECT_EQ(host.engine.commits, 1);
  EXPECT_EQ(host.record, recordBefore);
  host.engine.failWriteNo = -1;
  EXPECT_EQ(ReadAll(host, field), old);

  // A new BLOB made by a failed first write is not left in the record.
  Host fresh;
  // Here the very first chunk fails, after the stream has made a new BLOB for the null field.
  fresh.engine.failWriteNo = 0;
  {
    TffBlobStream out(fresh, &field, 0, bmWrite);
    EXPECT_THROW(out.Write("abc", 3), EffDatabaseError);
  }
  // The rollback also undid the BLOB's creation, and the field is back to null rather than naming
  // it.
  EXPECT_TRUE(fresh.dict.IsRecordFieldNull(0, fresh.record.data()));
}

TEST(BlobStream, ClosingAStreamThatLeftItsFieldUnmodifiedFreesTheBlob) {
  enum Contents { kNull, kEmpty, kText };
  struct Case {
    const char* what;
    Contents contents;
    TBlobStreamMode mode;
    bool fieldModified;  // before the stream opened
    bool write;          // the stream writes "new"
    std::vector<char> ops;  // 'f' read-only free, 'F' writer's free, 'm' record stored
    bool nullAfter;
  } cases[] = {
      {"read", kText, bmRead, false, false, {'f'}, false},
      {"read of a null field", kNull, bmRead, false, false, {}, true},
      {"read of a field written before", kText, bmRead, true, false, {}, false},
      {"writer that wrote", kText, bmReadWrite, false, true, {}, false},
      {"writer that wrote nothing", kText, bmReadWrite, false, false, {'F'}, false},
      {"writer over an empty BLOB", kEmpty, bmReadWrite, false, false, {'F', 'm'}, true},
  };
  // Each case sets up the field, opens and closes one stream, then turns recorded frees into 'f'
  // or 'F' by their read-only flag and checks any record-modify calls.
  for (const Case& c : cases) {
    Host host;
    TBlobField field(nullptr, ftMemo);
    if (c.contents != kNull) {
      TffInt64 nr;
      // Creating through the engine directly gives a real BLOB number, and kEmpty leaves that BLOB
      // with no bytes.
      host.engine.BLOBCreate(0, nr);
      if (c.contents == kText) host.engine.blobs[nr.Value()] = "old";
      host.dict.SetRecordField(0, host.record.data(), &nr);
    }
    field.SetModified(c.fieldModified);
    // The setup calls are cleared so that only the stream's own calls are compared.
    host.engine.calls.clear();
    {
      TffBlobStream s(host, &field, 0, c.mode);
      if (c.write) s.Write("new", 3);
    }
    std::vector<char> ops;
    for (const auto& call : host.engine.calls) {
      // A free carries its read-only flag in offset.
      if (call.op == 'f') ops.push_back(call.offset ? 'f' : 'F');
      if (call.op == 'm') {
        ops.push_back('m');
        // Only "writer over an empty BLOB" stores the record: the writer's free deletes the empty
        // BLOB, and the stream then stores the record with the field nulled while keeping the
        // lock.
        EXPECT_EQ(call.offset, 0u) << c.what << ": the record keeps its lock";
        EXPECT_EQ(host.engine.stored, host.record) << c.what << ": the record with the null field is stored";
      }
    }
    EXPECT_EQ(ops, c.ops) << c.what;
    EXPECT_EQ(host.dict.IsRecordFieldNull(0, host.record.data()), c.nullAfter) << c.what;
  }
}

}  // namespace
