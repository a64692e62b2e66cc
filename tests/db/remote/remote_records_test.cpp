// Cursor, record, BLOB, statement and server-information operations of the
// remote engine: against a real server in another process (compared with
// the in-process engine doing the same), against the engine manager fed
// malformed bodies, and against a stand-in server that lies in its replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "db/base/ffllcomp.h"
#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/server/engine_fixture.h"
#include "fake_server.h"
#include "manager_request.h"
#include "remote_client.h"
#include "server_child.h"
#include "wire_bytes.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/streams.h"

namespace {

// Both test tables: an integer key "I" (unique index "ByI"), a 20-byte
// field "S" and a BLOB "M".
std::unique_ptr<TffDataDictionary> ItemDict() {
  // Field numbers follow the order of the AddField calls: 0 is "I", 1 is "S", 2 is "M". Side's
  // accessors and the cases use these numbers, so reordering these lines changes which field every
  // test reads and writes.
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("S", "", fftByteArray, 20, 0, false, nullptr);
  d->AddField("M", "", fftBLOB, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  // With `f[0] = 0` and a field count of 1, field 0 ("I") is the only key field of "ByI". Both
  // engines' TableOpen calls ask for this index by that name.
  f[0] = 0;
  d->AddIndex("ByI", "", 0, 1, f, h, false, true, true);
  return d;
}

// Logs in as "Admin" with an empty password, which is the same name and password Open uses later.
// It then builds both tables from identical dictionaries and logs out on every path.
bool BuildTables(TffBaseServerEngine& e, const std::string& folder) {
  TffClientID id = 0;
  DWORD hash = 0;
  if (e.ClientAdd(id, "", "Admin", "", 5000, hash) != 0) return false;
  TffDatabaseID db = 0;
  // `&&` stops at the first failing call, so a failed open skips both builds and a failed "A"
  // skips "B". The client is removed either way before `ok` is returned.
  const bool ok = e.DatabaseOpenNoAlias(id, folder, omReadWrite, smShared, 5000, db) == 0 &&
                  e.TableBuild(db, false, "A", false, *ItemDict()) == 0 &&
                  e.TableBuild(db, false, "B", false, *ItemDict()) == 0;
  e.ClientRemove(id);
  return ok;
}

// The server child's life: an exit code only when it could not serve.
int Serve(const std::string& root, int pipeOut) {
  // The config folder must exist before the engine is pointed at it. Code 3 tells this failure
  // apart from code 2, which means the tables could not be built.
  if (!ForceDirectories(root + "/srvcfg")) return 3;
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/srvcfg");
  e.Startup();
  // Tables are built through the engine directly, before the listener starts, so any client that
  // reaches the port finds "A" and "B" already there.
  if (!BuildTables(e, root + "/data")) return 2;
  TffListeningTransport listener;
  // Its return becomes the child's exit code through the `_exit` in the test below.
  return ServeOnFreePort(e, listener, pipeOut);
}

TEST(RemoteRecordsServerChild, Serve) {
  // An empty spec means the test runs as part of the normal suite and is skipped. In the child,
  // the spec is the "root|pipe" string built by StartServer's lambda, split on "|".
  const auto part = ServerChildSpec("QUORVEL_RECORDS_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the records tests' server";
  // Exactly two parts: the root folder and the descriptor `w` passed by the parent.
  ASSERT_EQ(part.size(), 2u);
  // `_exit` ends the child without gtest's teardown or static destructors, so the parent sees
  // Serve's code as the exit status.
  _exit(Serve(part[0], std::stoi(part[1])));
}

// One engine with both tables open.
struct Side {
  // Either the remote engine or the fixture's in-process one; Side never deletes it.
  TffBaseServerEngine* engine = nullptr;
  // Set only on the remote side. Cases read it where the two engines are expected to answer
  // differently.
  bool remote = false;
  std::string folder;
  TffClientID client = 0;
  TffDatabaseID db = 0;
  // Cursors on tables "A" and "B", filled in by RemoteRecordsTest::Open.
  TffCursorID a = 0, b = 0;
  // Taken from this Side's own dictionary, not asked of the server. Both folders' tables come from
  // ItemDict, so the length is the same on both sides.
  Integer recLen = 0;
  std::unique_ptr<TffDataDictionary> dict = ItemDict();

  std::vector<uint8_t> Record(int32_t i, const std::string& s = "") const {
    // InitRecord runs first, so every byte outside the three fields set below holds the
    // dictionary's initial value.
    std::vector<uint8_t> r(size_t(recLen), 0);
    dict->InitRecord(r.data());
    dict->SetRecordField(0, r.data(), &i);
    uint8_t bytes[20] = {};
    // At most 20 bytes are copied; a longer string is cut and a shorter one is zero-padded. For
    // example, "other's" fills 7 bytes and leaves 13 zeros, which the lock test reads back as 7
    // bytes.
    std::memcpy(bytes, s.data(), std::min<size_t>(s.size(), 20));
    dict->SetRecordField(1, r.data(), bytes);
    // M is marked null, so a record carries a BLOB only when Insert sets one.
    dict->SetRecordFieldNull(2, r.data(), true);
    return r;
  }
  int32_t I(const std::vector<uint8_t>& r) const {
    int32_t i = 0;
    dict->GetRecordField(0, r.data(), &i);
    return i;
  }
  TffInt64 Blob(const std::vector<uint8_t>& r) const {
    TffInt64 nr;
    // Reads field 2's BLOB number. It is meaningful only when the field is not null.
    dict->GetRecordField(2, r.data(), &nr);
    return nr;
  }
  // Reads the next record of `cursor`; its "I", or the result code negated.
  int64_t Next(TffCursorID cursor, std::vector<uint8_t>* into = nullptr) {
    std::vector<uint8_t> r(static_cast<size_t>(recLen));
    const TffResult rc = engine->RecordGetNext(cursor, ffsltNone, r.data());
    // `into` receives the buffer even when the read fails, holding whatever the engine left in it.
    if (into) *into = r;
    // Errors and keys share one int64: a read failing with code 5 gives -5, and key 7 gives 7. A
    // failure therefore shows as a negative entry in the compared vectors.
    return rc ? -int64_t(rc) : I(r);
  }
  Integer Count(TffCursorID cursor) {
    // If the call fails without writing `n`, -1 is returned, which no real count can equal.
    Integer n = -1;
    engine->TableGetRecCount(cursor, n);
    return n;
  }
  TffResult Insert(TffCursorID cursor, int32_t i, const std::string& blob = "") {
    auto r = Record(i);
    // For a non-empty `blob`, the steps run in order: create a BLOB, write the whole string at
    // offset 0, then store its number in M. The first failing step's code is returned and no
    // record is inserted. An empty string leaves M null.
    if (!blob.empty()) {
      TffInt64 nr;
      if (TffResult rc = engine->BLOBCreate(cursor, nr)) return rc;
      if (TffResult rc = engine->BLOBWrite(cursor, nr, 0, DWORD(blob.size()), blob.data())) return rc;
      dict->SetRecordField(2, r.data(), &nr);
    }
    return engine->RecordInsert(cursor, ffsltNone, r.data());
  }
  std::string ReadBlob(TffCursorID cursor, const TffInt64& nr) {
    DWORD length = 0;
    // The length comes first so that the buffer can be sized. Failures come back as "error <code>"
    // text, so they show up in string comparisons instead of aborting.
    if (TffResult rc = engine->BLOBGetLength(cursor, nr, length)) return "error " + std::to_string(rc);
    std::string s(length, '\0');
    DWORD got = 0;
    if (TffResult rc = engine->BLOBRead(cursor, nr, 0, length, s.data(), got)) return "error " + std::to_string(rc);
    // The string is trimmed to the bytes actually read, in case that is fewer than the reported
    // length.
    s.resize(got);
    return s;
  }
};

std::vector<int64_t> Bytes(TMemoryStream& s) {
  std::vector<int64_t> out;
  // Copies the stream's whole memory from byte 0, whatever its position, one int64 per byte, so it
  // can be appended to a case's observations.
  for (Int64 i = 0; i < s.Size(); ++i) out.push_back(s.Memory()[i]);
  return out;
}

class RemoteRecordsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    // The server child starts first and reports the port that the client transport then dials on
    // the loopback.
    ASSERT_TRUE(StartServer(port_));
    transport_.SetProtocol(ptTCPIP);
    transport_.SetServerName("server@127.0.0.1");
    transport_.SetPort(port_);
    ASSERT_EQ(transport_.Start(), 0);
    // Every remote engine call goes through `transport_`, so the transport is started before
    // Open's log-in.
    remote_.SetTransport(&transport_);
    remoteSide_.engine = &remote_;
    remoteSide_.remote = true;
    remoteSide_.folder = data_;
    ASSERT_NO_FATAL_FAILURE(Open(remoteSide_));

    // Start returns the fixture's in-process engine. Its tables go in a separate "local" folder
    // under the same root, so the two sides never touch the same table files.
    TffServerEngine& e = Start();
    local_ = root_ + "/local";
    ASSERT_TRUE(ForceDirectories(local_));
    ASSERT_TRUE(BuildTables(e, local_));
    localSide_.engine = &e;
    localSide_.folder = local_;
    ASSERT_NO_FATAL_FAILURE(Open(localSide_));
  }
  void TearDown() override {
    // Clients are removed while their transport and the server child still run. The transport
    // stops before the child, so no request is left in flight to a dead server.
    if (remoteSide_.client) remote_.ClientRemove(remoteSide_.client);
    // localSide_.engine is the fixture's `engine_`, so its client is removed through it directly.
    if (localSide_.client) engine_->ClientRemove(localSide_.client);
    transport_.Stop();
    StopServerChild(server_);
    EngineTest::TearDown();
  }
  static void Open(Side& s) {
    DWORD hash = 0;
    // ASSERTs in this static void helper return only from the helper. That is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(s.engine->ClientAdd(s.client, "", "Admin", "", 5000, hash), 0);
    ASSERT_EQ(s.engine->DatabaseOpenNoAlias(s.client, s.folder, omReadWrite, smShared, 5000, s.db), 0);
    ASSERT_EQ(s.engine->TableOpen(s.db, "A", false, "ByI", 0, omReadWrite, smShared, 5000, s.a, nullptr), 0);
    ASSERT_EQ(s.engine->TableOpen(s.db, "B", false, "ByI", 0, omReadWrite, smShared, 5000, s.b, nullptr), 0);
    // The record length is set last, after both tables are open, and comes from the local
    // dictionary.
    s.recLen = s.dict->GetRecordLength();
  }
  bool StartServer(uint16_t& port) {
    // The lambda turns the pipe descriptor `w` into the "root|w" spec that the child's Serve test
    // splits. The pattern names that child test.
    return StartServerChild(
        "QUORVEL_RECORDS_CHILD", [&](int w) { return root_ + "|" + std::to_string(w); },
        "RemoteRecordsServerChild.*", server_, port);
  }

  pid_t server_ = 0;
  uint16_t port_ = 0;
  TffLegacyTransport transport_;
  TFFRemoteServerEngine remote_{nullptr};
  std::string local_;
  Side remoteSide_, localSide_;
};

// Each case runs on both engines, one after the other on the same tables;
// what it observes (codes, counts, values) must be the same on both.
TEST_F(RemoteRecordsTest, RemoteOperationsAnswerAsTheInProcessEngine) {
  // A case returns its observations as int64 values. Equality of the two sides' vectors is the
  // main check, while EXPECTs inside a case check what must hold on either side.
  struct Case {
    const char* name;
    std::function<std::vector<int64_t>(Side&)> run;
  };
  const Case cases[] = {
      {"insert batch with a duplicate key",
       [](Side& s) {
         std::vector<uint8_t> records;
         for (int32_t i : {1, 2, 1, 3}) {
           auto r = s.Record(i);
           records.insert(records.end(), r.begin(), r.end());
         }
         std::vector<TffResult> codes;
         // Keys 1, 2, 1, 3: the third record repeats key 1 under the unique index, so only its
         // code may be nonzero.
         const TffResult rc = s.engine->RecordInsertBatch(s.a, 4, s.recLen, records.data(), codes);
         // The expected vector borrows `codes[2]` itself. This checks that there are four codes
         // and that the other three are 0; the next line checks that the third one failed.
         EXPECT_EQ(codes, (std::vector<TffResult>{0, 0, codes.at(2), 0}));
         EXPECT_NE(codes.at(2), 0);
         // The remote engine gives the first failure; the in-process one
         // the transaction's outcome.
         EXPECT_EQ(rc, s.remote ? codes.at(2) : 0);
         // The count shows the three distinct keys went in, so it is 3 on both engines.
         return std::vector<int64_t>{codes.at(0), codes.at(1), codes.at(2), codes.at(3), s.Count(s.a)};
       }},
      {"delete batch with a bookmark given twice",
       [](Side& s) {
         for (int32_t i : {1, 2, 3}) EXPECT_EQ(s.Insert(s.a, i), 0);
         Integer size = 0;
         EXPECT_EQ(s.engine->CursorGetBookmarkSize(s.a, size), 0);
         std::vector<uint8_t> marks(size_t(size) * 3);
         s.engine->CursorSetToBegin(s.a);
         for (int k = 0; k < 2; ++k) {
           s.Next(s.a);
           // Bookmark k is taken right after the k-th Next, marking keys 1 and 2.
           EXPECT_EQ(s.engine->CursorGetBookmark(s.a, marks.data() + size_t(k) * size_t(size)), 0);
         }
         // The third slot copies the first, so the batch asks to delete key 1 twice and only the
         // repeat may fail.
         std::memcpy(marks.data() + 2 * size_t(size), marks.data(), size_t(size));
         std::vector<TffResult> codes;
         const TffResult rc = s.engine->RecordDeleteBatch(s.a, 3, size, marks.data(), codes);
         EXPECT_EQ(codes, (std::vector<TffResult>{0, 0, codes.at(2)}));
         EXPECT_NE(codes.at(2), 0);
         EXPECT_EQ(rc, s.remote ? codes.at(2) : 0);
         s.engine->CursorSetToBegin(s.a);
         // After the batch, the count is 1 and the first Next from the start returns key 3.
         return std::vector<int64_t>{codes.at(0), codes.at(1), codes.at(2), s.Count(s.a), s.Next(s.a)};
       }},
      {"a clone moves on its own and follows on request",
       [](Side& s) {
         for (int32_t i : {1, 2, 3, 4}) EXPECT_EQ(s.Insert(s.a, i), 0);
         s.engine->CursorSetToBegin(s.a);
         std::vector<int64_t> seen{s.Next(s.a)};
         TffCursorID clone = 0;
         // Reads on `a` after the clone is made show whether the clone's position moves with it.
         // The clone's own next read is recorded for comparison.
         EXPECT_EQ(s.engine->CursorClone(s.a, omReadOnly, clone), 0);
         seen.push_back(s.Next(s.a));
         seen.push_back(s.Next(s.a));
         seen.push_back(s.Next(clone));
         // This puts the clone on `a`'s record, key 3, the last one `a` read. RecordGet on the
         // clone must then read that same record.
         EXPECT_EQ(s.engine->CursorSetToCursor(clone, s.a), 0);
         std::vector<uint8_t> r(static_cast<size_t>(s.recLen));
         seen.push_back(s.engine->RecordGet(clone, ffsltNone, r.data()));
         seen.push_back(s.I(r));
         seen.push_back(s.Next(clone));
         Integer size = 0;
         seen.push_back(s.engine->CursorGetBookmarkSize(clone, size));
         seen.push_back(size);
         EXPECT_EQ(s.engine->CursorClose(clone), 0);
         // `a` keeps its own position after its clone is closed, so its next read gives key 4.
         seen.push_back(s.Next(s.a));
         // The two cursors are on different tables; only the resulting code is compared.
         seen.push_back(s.engine->CursorSetToCursor(s.a, s.b));
         return seen;
       }},
      {"copy records with and without their BLOBs",
       [](Side& s) {
         // Keys 5 and 6 get BLOBs of 3005 'f's and 3006 'g's ('a' + 5 is 'f'). Key 7 gets none.
         for (int32_t i : {5, 6}) EXPECT_EQ(s.Insert(s.a, i, std::string(3000 + size_t(i), char('a' + i))), 0);
         EXPECT_EQ(s.Insert(s.a, 7), 0);
         // The copy with BLOBs puts three records in B. For each one, the M null flag is recorded,
         // and any BLOB is read back through B's cursor and checked against its text.
         std::vector<int64_t> seen{s.engine->CursorCopyRecords(s.a, s.b, true), s.Count(s.b)};
         s.engine->CursorSetToBegin(s.b);
         for (int k = 0; k < 3; ++k) {
           std::vector<uint8_t> r;
           seen.push_back(s.Next(s.b, &r));
           const bool null = s.dict->IsRecordFieldNull(2, r.data());
           seen.push_back(null);
           if (!null) {
             const int32_t i = s.I(r);
             EXPECT_EQ(s.ReadBlob(s.b, s.Blob(r)), std::string(3000 + size_t(i), char('a' + i)));
           }
         }
         EXPECT_EQ(s.engine->CursorDeleteRecords(s.b), 0);
         // B is emptied first, so this copy without BLOBs starts from an empty table. The first
         // record read (key 5) then shows whether its M is null.
         seen.push_back(s.engine->CursorCopyRecords(s.a, s.b, false));
         s.engine->CursorSetToBegin(s.b);
         std::vector<uint8_t> r;
         seen.push_back(s.Next(s.b, &r));
         seen.push_back(s.dict->IsRecordFieldNull(2, r.data()));
         // A table cannot be copied into itself.
         seen.push_back(s.engine->CursorCopyRecords(s.a, s.a, true));
         return seen;
       }},
      {"extract a key from a record and from the current one",
       [](Side& s) {
         EXPECT_EQ(s.Insert(s.a, 7), 0);
         s.engine->CursorSetToBegin(s.a);
         s.Next(s.a);
         const auto record = s.Record(42);
         // Both buffers are pre-filled with 0xEE so that untouched bytes stay visible. Record 42
         // and the current record (key 7) must give different keys.
         std::vector<uint8_t> key(64, 0xEE), current(64, 0xEE);
         std::vector<int64_t> seen{s.engine->RecordExtractKey(s.a, record.data(), key.data()),
                                   s.engine->RecordExtractKey(s.a, nullptr, current.data())};
         // Only the key's own bytes are written.
         const size_t keyLen = size_t(s.dict->GetIndexKeyLength(1));
         // The byte just past the key length must still hold the fill.
         EXPECT_EQ(key[keyLen], 0xEE);
         EXPECT_NE(key, current);
         // All 64 bytes of each buffer are compared, so both engines must write the same key bytes
         // and leave the rest alike.
         seen.insert(seen.end(), key.begin(), key.end());
         seen.insert(seen.end(), current.begin(), current.end());
         s.engine->CursorSetToEnd(s.a);
         // At the end of the table there is no current record; the code for extracting from it is
         // compared.
         seen.push_back(s.engine->RecordExtractKey(s.a, nullptr, current.data()));
         return seen;
       }},
      {"record lock questions",
       [](Side& s) {
         EXPECT_EQ(s.Insert(s.a, 1), 0);
         s.engine->CursorSetToBegin(s.a);
         s.Next(s.a);
         bool locked = true;
         // `locked` is preset to true, so a call that leaves it unwritten shows up in the
         // comparison.
         std::vector<int64_t> seen{s.engine->RecordIsLocked(s.a, ffsltNone, locked), locked};
         std::vector<uint8_t> r(static_cast<size_t>(s.recLen));
         // The write-type read happens inside a transaction. The lock's state is recorded both
         // while the transaction is open and after its rollback.
         EXPECT_EQ(s.engine->TransactionStart(s.db, false), 0);
         seen.push_back(s.engine->RecordGet(s.a, TffLockType(2), r.data()));
         seen.push_back(s.engine->RecordIsLocked(s.a, TffLockType(2), locked));
         seen.push_back(locked);
         EXPECT_EQ(s.engine->TransactionRollback(s.db), 0);
         seen.push_back(s.engine->RecordIsLocked(s.a, TffLockType(2), locked));
         seen.push_back(locked);
         return seen;
       }},
      {"BLOB segments, delete and free space",
       [](Side& s) {
         TffInt64 nr;
         std::vector<int64_t> seen{s.engine->BLOBCreate(s.a, nr)};
         const std::string text(10000, 'q');
         seen.push_back(s.engine->BLOBWrite(s.a, nr, 0, DWORD(text.size()), text.data()));
         TMemoryStream segments;
         // The listing's raw bytes are compared, so its layout must match between engines byte for
         // byte.
         seen.push_back(s.engine->BLOBListSegments(s.a, nr, segments));
         EXPECT_GT(segments.Size(), 0);
         // The remote engine leaves the stream where the listing starts.
         if (s.remote) {
           EXPECT_EQ(segments.Position(), 0);
         }
         auto listed = Bytes(segments);
         seen.insert(seen.end(), listed.begin(), listed.end());
         seen.push_back(s.engine->BLOBDelete(s.a, nr));
         DWORD length = 0;
         // After the delete, asking for the length of the same BLOB number must fail.
         const TffResult gone = s.engine->BLOBGetLength(s.a, nr, length);
         EXPECT_NE(gone, 0);
         seen.push_back(gone);
         TMemoryStream space;
         seen.push_back(s.engine->CursorListBLOBFreeSpace(s.a, false, space));
         // After its first line, which names the table's file.
         const std::string free(reinterpret_cast<const char*>(space.Memory()), size_t(space.Size()));
         // Expects exactly one character between ".FF2" and the first newline. For example, ".FF2"
         // at 10 means the newline is at 15.
         EXPECT_EQ(free.find(".FF2"), free.find('\n') - 5);
         // Only the text from the first newline on is compared, since the first line names each
         // side's own file. If there is no newline, std::min turns npos into size() and nothing is
         // compared.
         seen.insert(seen.end(), free.begin() + std::ptrdiff_t(std::min(free.find('\n'), free.size())), free.end());
         return seen;
       }},
      {"batch reads to the end",
       [](Side& s) {
         for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(s.Insert(s.a, i), 0);
         s.engine->CursorSetToBegin(s.a);
         std::vector<int64_t> seen;
         for (int round = 0; round < 3; ++round) {
           // Filled with 0xCD so that only the `count` records the engine reports are decoded.
           std::vector<uint8_t> buf(size_t(s.recLen) * 3, 0xCD);
           Integer count = -1;
           TffResult error = -1;
           // With five records and three per round, the rounds read up to and past the end. The
           // count, error code and keys of each round are compared.
           seen.push_back(s.engine->RecordGetBatch(s.a, 3, s.recLen, buf.data(), count, error));
           seen.push_back(count);
           seen.push_back(error);
           for (Integer k = 0; k < count; ++k)
             seen.push_back(s.I(std::vector<uint8_t>(buf.begin() + k * s.recLen, buf.begin() + (k + 1) * s.recLen)));
         }
         return seen;
       }},
      {"delete every record the cursor reaches",
       [](Side& s) {
         for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(s.Insert(s.a, i), 0);
         // Run from wherever the last insert left the cursor, the delete must still leave a count
         // of 0.
         std::vector<int64_t> seen{s.engine->CursorDeleteRecords(s.a), s.Count(s.a)};
         EXPECT_EQ(seen[1], 0);
         return seen;
       }},
      {"statements answer that no SQL engine is attached",
       [](Side& s) {
         TffSqlStmtID stmt = 99;
         TffCursorID cursor = 99;
         TMemoryStream reply;
         // Handles preset to 99 show whether a failing call resets them. The codes must be errors
         // other than ffrcNotImplemented, and the same on both engines.
         std::vector<int64_t> seen{s.engine->SQLAlloc(s.client, s.db, 1000, stmt), stmt,
                                   s.engine->SQLExecDirect(s.client, s.db, "select * from A", 1000, omReadOnly,
                                                           cursor, &reply),
                                   cursor};
         EXPECT_NE(seen[0], 0);
         EXPECT_NE(seen[0], ffrcNotImplemented);
         return seen;
       }},
      {"file BLOBs read only files of the table's folder",
       [](Side& s) {
         WriteText(s.folder + "/note.txt", "kept beside the table");
         // A file one folder above the table's, reached with "../". It and an absolute path must
         // both be refused at FileBLOBAdd with code 15440.
         WriteText(s.folder + "/../outside.txt", "not for clients");
         std::vector<int64_t> seen;
         for (const char* name : {"note.txt", "../outside.txt", "/etc/passwd"}) {
           TffInt64 nr;
           const TffResult rc = s.engine->FileBLOBAdd(s.a, name, nr);
           seen.push_back(rc);
           if (std::string(name) != "note.txt") {
             // Refused when added: it could never be read back.
             EXPECT_EQ(rc, 15440) << name;
             continue;
           }
           const std::string got = s.ReadBlob(s.a, nr);
           EXPECT_EQ(got, "kept beside the table");
           // The text is recorded by its hash so that it fits the int64 vector. Both sides run in
           // this process, so equal text gives equal hashes.
           seen.push_back(int64_t(std::hash<std::string>{}(got)));
         }
         return seen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> seen[2];
    // The in-process side runs first, then the remote one, on their own folders.
    Side* sides[2] = {&localSide_, &remoteSide_};
    for (int k = 0; k < 2; ++k) {
      Side& s = *sides[k];
      // Both tables are emptied before each case on each side, so no case sees records a previous
      // one left behind.
      ASSERT_EQ(s.engine->CursorDeleteRecords(s.a), 0);
      ASSERT_EQ(s.engine->CursorDeleteRecords(s.b), 0);
      seen[k] = c.run(s);
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

// Two clients of one engine on one record: the one that read it for writing
// holds it; the other waits until its own deadline and is refused, reading
// or modifying, until the holder lets go. On both engines alike.
TEST_F(RemoteRecordsTest, ARecordReadForWritingShutsOutAnotherClient) {
  const TffLockType write = TffLockType(2);
  for (Side* s : {&localSide_, &remoteSide_}) {
    SCOPED_TRACE(s->remote ? "remote" : "in-process");
    ASSERT_EQ(s->Insert(s->a, 7), 0);
    // A second client on the same engine, with its own log-in and cursors, as another program
    // would have.
    Side other;
    other.engine = s->engine;
    other.remote = s->remote;
    other.folder = s->folder;
    ASSERT_NO_FATAL_FAILURE(Open(other));
    // Lock waits on this cursor end after 300 ms, so refused requests finish quickly. The
    // elapsed-time check below allows 50 ms under that.
    ASSERT_EQ(other.engine->CursorSetTimeout(other.a, 300), 0);
    std::vector<uint8_t> r(size_t(s->recLen));
    ASSERT_EQ(s->engine->CursorSetToBegin(s->a), 0);
    // Reading for writing makes this client the holder of key 7's record.
    ASSERT_EQ(s->engine->RecordGetNext(s->a, write, r.data()), 0);
    ASSERT_EQ(s->I(r), 7);

    ASSERT_EQ(other.engine->CursorSetToBegin(other.a), 0);
    // A plain read of the held record still succeeds; only reading for writing and modifying are
    // refused.
    ASSERT_EQ(other.Next(other.a), 7);
    const Int64 t0 = MonotonicMs();
    // Both engines must refuse with the same code, 10241, and only after waiting.
    EXPECT_EQ(other.engine->RecordGet(other.a, write, r.data()), 10241);
    EXPECT_GE(MonotonicMs() - t0, 250) << "it waited for the lock";
    const auto changed = other.Record(7, "other's");
    EXPECT_EQ(other.engine->RecordModify(other.a, changed.data(), true), 10241);

    // Once the holder lets go, the same read and modify succeed at once.
    ASSERT_EQ(s->engine->RecordRelLock(s->a, false), 0);
    EXPECT_EQ(other.engine->RecordGet(other.a, write, r.data()), 0);
    EXPECT_EQ(other.engine->RecordModify(other.a, changed.data(), true), 0);
    // The other client logs out before its Side goes out of scope, so its cursors do not outlive
    // it.
    other.engine->ClientRemove(other.client);
    ASSERT_EQ(s->engine->CursorSetToBegin(s->a), 0);
    ASSERT_EQ(s->engine->RecordGetNext(s->a, ffsltNone, r.data()), 0);
    uint8_t text[20] = {};
    s->dict->GetRecordField(1, r.data(), text);
    // The first 7 bytes of S show that the other client's modify reached the table.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 7), "other's");
  }
}

TEST_F(RemoteRecordsTest, ServerInformationIsPlausible) {
  double when = 0;
  ASSERT_EQ(remote_.GetServerDateTime(when), 0);
  // The date-time is a day-based double, like Now(), so a 60-second tolerance is 60/86400 of a
  // day.
  EXPECT_LT(std::fabs(when - Now()), 60.0 / 86400);
  // The system time is the universal time, on both engines.
  for (TffBaseServerEngine* e : {static_cast<TffBaseServerEngine*>(&remote_), localSide_.engine}) {
    TffSystemTime t;
    ASSERT_EQ(e->GetServerSystemTime(t), 0);
    tm parts{};
    parts.tm_year = t.wYear - 1900;
    parts.tm_mon = t.wMonth - 1;
    parts.tm_mday = t.wDay;
    parts.tm_hour = t.wHour;
    parts.tm_min = t.wMinute;
    parts.tm_sec = t.wSecond;
    // timegm reads the fields as UTC, so being within 60 s of time(nullptr) shows they hold
    // universal time. timegm also fills tm_wday, which is then checked against the reported day of
    // the week.
    const time_t at = timegm(&parts);
    EXPECT_LT(std::labs(long(at - time(nullptr))), 60L);
    EXPECT_EQ(parts.tm_wday, t.wDayOfWeek);
    EXPECT_LT(t.wMilliseconds, 1000);
  }
  std::array<Byte, 16> id1{}, id2{}, guid1{}, guid2{};
  ASSERT_EQ(remote_.GetServerID(id1), 0);
  ASSERT_EQ(remote_.GetServerID(id2), 0);
  EXPECT_EQ(id1, id2);
  // The server ID is the same on every call and not all zeros.
  EXPECT_NE(id1, (std::array<Byte, 16>{}));
  ASSERT_EQ(remote_.GetServerGUID(guid1), 0);
  ASSERT_EQ(remote_.GetServerGUID(guid2), 0);
  // A GUID differs on each call, and the high nibble of its byte 6 is 4, as in a version-4 UUID.
  EXPECT_NE(guid1, guid2);
  EXPECT_EQ(guid1[6] >> 4, 4);

  std::vector<Byte> stats;
  ASSERT_EQ(remote_.GetServerStatistics(stats), 0);
  // Exactly 328 bytes. The words and strings below are read at fixed offsets into it.
  ASSERT_EQ(stats.size(), 328u);
  auto word = [](const std::vector<Byte>& b, size_t at) { return ffGetU32(b.data() + at); };
  // A string stored as one length byte at `at`, followed by that many characters.
  auto text = [](const std::vector<Byte>& b, size_t at) { return std::string(b.begin() + at + 1, b.begin() + at + 1 + b[at]); };
  // The same number the manager test passes to AddClient.
  EXPECT_EQ(word(stats, 32), 21300u);
  EXPECT_EQ(text(stats, 36), ffStateToString(ffesStarted));
  EXPECT_EQ(word(stats, 292), 1u);  // this test's one client
  EXPECT_EQ(word(stats, 300), 1u);
  EXPECT_EQ(word(stats, 308), 2u);
  EXPECT_EQ(word(stats, 324), 1u);  // the manager serving the transport

  struct Handler {
    Integer index;
    TffResult rc;
    Integer transports;
  };
  // `n` is preset to -5 for every handler, so the expected 0 for indexes 1 and -1 shows the call
  // writes `n` even when refusing.
  for (const Handler h : {Handler{0, 0, 1}, Handler{1, 8712, 0}, Handler{-1, 8712, 0}}) {
    SCOPED_TRACE(h.index);
    Integer n = -5;
    EXPECT_EQ(remote_.GetCmdHandlerStatistics(h.index, n), h.rc);
    EXPECT_EQ(n, h.transports);
  }
  std::vector<Byte> t;
  ASSERT_EQ(remote_.GetTransportStatistics(0, 0, t), 0);
  // 368 bytes. Offset 356 is also the word Started reads in the concurrency tests.
  ASSERT_EQ(t.size(), 368u);
  EXPECT_EQ(text(t, 0), "TCP/IP (FF)");
  EXPECT_EQ(text(t, 32), ffStateToString(ffesStarted));
  EXPECT_EQ(text(t, 288), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(word(t, 352), 1u);
  // Above 5 once the requests this test has already made are counted.
  EXPECT_GT(word(t, 356), 5u);
  double rate = 0;
  // The double is copied out with memcpy rather than read through a cast pointer into the byte
  // buffer.
  std::memcpy(&rate, t.data() + 360, sizeof rate);
  EXPECT_GT(rate, 0);
  // A nonzero index in either position gives 8712.
  EXPECT_EQ(remote_.GetTransportStatistics(0, 1, t), 8712);
  EXPECT_EQ(remote_.GetTransportStatistics(1, 0, t), 8712);

  // Without a client there is no one to ask.
  TFFRemoteServerEngine lonely(nullptr);
  Integer n = 0;
  // An engine with no transport and no client answers ffrcInvalidHandle for both queries.
  EXPECT_EQ(lonely.GetCmdHandlerStatistics(0, n), ffrcInvalidHandle);
  EXPECT_EQ(lonely.GetServerStatistics(stats), ffrcInvalidHandle);
}

// ---- the engine manager fed bodies whose lengths disagree ----

class RecordsManagerTest : public ManagerRequestTest {};

TEST_F(RecordsManagerTest, BodiesWhoseCountsDisagreeAreRefused) {
  TffServerEngine& e = Start();
  ASSERT_TRUE(BuildTables(e, data_));
  // The manager is fed messages directly, with no transport in between.
  TffEngineManager m(e);
  uint32_t clients[2];
  DWORD cursors[2];
  DWORD db = 0;
  for (int k = 0; k < 2; ++k) {
    // Two clients each open the database and table "A" through raw messages. The first client's
    // cursor is used later to check that one client's handles are refused to another.
    clients[k] = m.AddClient({"Admin", 5000, 21300, ""}).clientID;
    ASSERT_EQ(m.Process(Msg(clients[k], ffnmCheckSecureComms, TffBody())).error, 0);
    auto open = m.Process(Msg(clients[k], 0x0105, TffBody().Path(data_).U8(omReadWrite).U8(smShared).U32(1000)));
    ASSERT_EQ(open.error, 0);
    // Each reply starts with the new handle as a 32-bit word.
    db = ffGetU32(open.data.data());
    auto table = m.Process(
        Msg(clients[k], ffnmOpenTable, TffBody().U32(db).Name("A").Name("ByI").U32(0).U8(omReadWrite).U8(smShared).U32(1000)));
    ASSERT_EQ(table.error, 0);
    cursors[k] = ffGetU32(table.data.data());
  }
  const uint32_t me = clients[1];
  const DWORD cur = cursors[1], others = cursors[0];
  // A fresh ItemDict gives the same record length as the tables built from it.
  const uint32_t recLen = uint32_t(ItemDict()->GetRecordLength());
  Integer markSize = 0;
  ASSERT_EQ(e.CursorGetBookmarkSize(cur, markSize), 0);
  const std::vector<uint8_t> zeros(4096, 0);
  struct Case {
    const char* name;
    int32_t msg;
    TffBody body;
    TffResult rc;
  };
  // Each body disagrees with its own counts. For example, the first declares 3 records of recLen
  // bytes but carries only 2*recLen. The 66×1000-byte insert, the 66×1000-byte read and the
  // zero-length records all get 9500.
  const Case cases[] = {
      {"insert batch with one record fewer than counted", ffnmRecordInsertBatch,
       TffBody().U32(cur).U32(recLen).U32(3).Bytes(zeros.data(), 2 * recLen), ffrcReplyMismatch},
      {"insert batch too large for one reply", ffnmRecordInsertBatch,
       TffBody().U32(cur).U32(1000).U32(66).Bytes(zeros.data(), 100), 9500},
      {"insert batch of records of no length", ffnmRecordInsertBatch, TffBody().U32(cur).U32(0).U32(5), 9500},
      {"delete batch with bookmarks of another size", ffnmRecordDeleteBatch,
       TffBody().U32(cur).U32(2).U32(uint32_t(markSize) - 1).Bytes(zeros.data(), 2 * (size_t(markSize) - 1)),
       ffrcReplyMismatch},
      {"delete batch cut short", ffnmRecordDeleteBatch,
       TffBody().U32(cur).U32(2).U32(uint32_t(markSize)).Bytes(zeros.data(), size_t(markSize)), ffrcReplyMismatch},
      {"batch read of 66 records of 1000 bytes", ffnmRecordGetBatch, TffBody().U32(cur).U32(1000).U32(66), 9500},
      {"key longer than any buffer", ffnmRecordExtractKey, TffBody().U32(cur).U32(1 << 20).U8(1), ffrcReplyMismatch},
      {"query text without its zero byte", ffnmSQLExecDirect, TffBody().U32(db).U32(1000).U8(0).Bytes("select", 6),
       ffrcReplyMismatch},
      {"another client's cursor to follow", ffnmCursorSetToCursor, TffBody().U32(cur).U32(others), ffrcInvalidHandle},
      {"another client's cursor to copy from", ffnmCursorCopyRecords, TffBody().U32(others).U32(cur).U8(1),
       ffrcInvalidHandle},
      {"a statement never allocated", ffnmSQLSetParams, TffBody().U32(12345).U16(0).U32(0), ffrcInvalidHandle},
      {"clone without its open mode", ffnmCursorClone, TffBody().U32(cur), ffrcReplyMismatch},
      {"transport statistics without the transport index", ffnmGetTransportStatistics, TffBody().U32(0),
       ffrcReplyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is sent as client `me`, whose own cursor is `cur`.
    EXPECT_EQ(m.Process(Msg(me, c.msg, c.body)).error, c.rc);
  }
  // Agreeing bodies are served: an empty batch, a clone the client may use.
  auto empty = m.Process(Msg(me, ffnmRecordInsertBatch, TffBody().U32(cur).U32(recLen).U32(0)));
  // A zero-record batch with a consistent 12-byte body (three 32-bit words) is served, and it
  // answers with no data.
  EXPECT_EQ(empty.error, 0);
  EXPECT_TRUE(empty.data.empty());
  auto clone = m.Process(Msg(me, ffnmCursorClone, TffBody().U32(cur).U8(omReadOnly)));
  ASSERT_EQ(clone.error, 0);
  // The reply is only the clone's 4-byte handle.
  ASSERT_EQ(clone.data.size(), 4u);
  EXPECT_EQ(m.Process(Msg(me, ffnmCursorSetToCursor, TffBody().U32(ffGetU32(clone.data.data())).U32(cur))).error, 0);
  // Sent by the first client, a message on this clone's handle is refused, because the clone
  // belongs to `me`.
  EXPECT_EQ(m.Process(Msg(clients[0], 0x0702, TffBody().U32(ffGetU32(clone.data.data())))).error, ffrcInvalidHandle);
  // Without a transport the manager is no command handler of its own.
  EXPECT_EQ(m.Process(Msg(me, ffnmGetCmdHandlerStatistics, TffBody().U32(0))).error, 8712);
}

// ---- the client against a server that lies ----

TEST(RemoteRecordsRepliesTest, ShortRepliesAreRefusedAndWrongHandlesSendNothing) {
  auto dict = ItemDict();
  const uint32_t recLen = uint32_t(dict->GetRecordLength());
  TMemoryStream ds;
  dict->WriteToStream(ds);
  const std::vector<uint8_t> dictBytes(ds.Memory(), ds.Memory() + ds.Size());
  // Scripted replies keyed by message id, each pairing a result code with reply bytes. Most are
  // cut short or carry counts that disagree with the request. The 0x71 handed out here becomes
  // `cur`, as the logged empty-batch body below confirms.
  Answers answers{
      {0x0100, {0, U32(0x61)}},
      {0x0500, {0, Cat({U32(0x71), dictBytes, U32(1)})}},
      {ffnmCursorClone, {0, {1, 2}}},
      {ffnmRecordInsertBatch, {0, Cat({U32(0), U32(0)})}},
      {ffnmRecordDeleteBatch, {0, Cat({U32(0), U32(7)})}},
      {ffnmRecordExtractKey, {0, {1, 2}}},
      {ffnmRecordGetBatch, {0, Cat({U32(3), U32(0), std::vector<uint8_t>(3 * recLen)})}},
      {ffnmGetServerStatistics, {0, std::vector<uint8_t>(327)}},
      {ffnmGetTransportStatistics, {0, std::vector<uint8_t>(300)}},
      {ffnmGetServerDateTime, {0, U32(1)}},
      {ffnmGetServerSystemTime, {0, U32(1)}},
      {ffnmSQLExecDirect, {0, Cat({U32(0x81), {1, 2, 3}})}},
      {ffnmAddFileBLOB, {0, U32(5)}},
  };
  FakeServer server("echo", "", answers);
  std::vector<std::string> log;
  {
    // Remote logs in as "alice"; its transport stops when it goes out of scope.
    Remote remote(server.Port());
    ASSERT_EQ(remote.rc, 0);
    TFFRemoteServerEngine& r = remote.engine;
    const TffClientID client = remote.client;
    TffDatabaseID db = 0;
    ASSERT_EQ(r.DatabaseOpen(client, "items", omReadWrite, smShared, 1000, db), 0);
    TffCursorID cur = 0;
    ASSERT_EQ(r.TableOpen(db, "A", false, "", 1, omReadWrite, smShared, 1000, cur, nullptr), 0);

    TffCursorID clone = 77;
    // A 2-byte reply where a handle is expected is refused, and `clone`, preset to 77, is reset to
    // 0.
    EXPECT_EQ(r.CursorClone(cur, omReadOnly, clone), ffrcReplyMismatch);
    EXPECT_EQ(clone, 0u);
    std::vector<uint8_t> records(3 * recLen);
    std::vector<TffResult> codes;
    // Two words come back for three records, so the call is refused and `codes` holds three zeros.
    EXPECT_EQ(r.RecordInsertBatch(cur, 3, Integer(recLen), records.data(), codes), ffrcReplyMismatch);
    EXPECT_EQ(codes, std::vector<TffResult>(3, 0));
    // Reply words 0 and 7 for two bookmarks: the call returns the first nonzero code, 7.
    EXPECT_EQ(r.RecordDeleteBatch(cur, 2, 8, records.data(), codes), 7);
    EXPECT_EQ(codes, (std::vector<TffResult>{0, 7}));
    // 0 records still travel: a 12-byte body.
    EXPECT_EQ(r.RecordInsertBatch(cur, 0, Integer(recLen), nullptr, codes), 0);
    std::vector<uint8_t> key(64, 0xEE);
    EXPECT_EQ(r.RecordExtractKey(cur, nullptr, key.data()), ffrcReplyMismatch);
    // A 2-byte key reply is refused and leaves every byte of the buffer at its fill.
    EXPECT_EQ(key, std::vector<uint8_t>(64, 0xEE));
    // More records than asked for are never copied.
    std::vector<uint8_t> two(2 * recLen);
    Integer count = -1;
    TffResult error = 0;
    // The server sends 3 records for a request of 2, so the call is refused and `count` stays 0.
    EXPECT_EQ(r.RecordGetBatch(cur, 2, Integer(recLen), two.data(), count, error), ffrcReplyMismatch);
    EXPECT_EQ(count, 0);
    std::vector<uint8_t> batch(66 * 1000);
    // 66 records of 1000 bytes are refused by the client itself, the same size the manager test
    // refuses.
    EXPECT_EQ(r.RecordGetBatch(cur, 66, 1000, batch.data(), count, error), ffrcRowFetchLimit);
    std::vector<Byte> stats{9};
    EXPECT_EQ(r.GetServerStatistics(stats), ffrcReplyMismatch);
    // `stats` was preset to {9}. A 327-byte reply, one byte short of a real server's 328, leaves
    // it unchanged.
    EXPECT_EQ(stats, std::vector<Byte>{9});
    // 300 bytes is short of the 368 a real server sends.
    EXPECT_EQ(r.GetTransportStatistics(0, 0, stats), ffrcReplyMismatch);
    double when = 0;
    EXPECT_EQ(r.GetServerDateTime(when), ffrcReplyMismatch);
    EXPECT_LT(std::fabs(when - Now()), 1.0);  // the local preset stays
    TffSystemTime st;
    EXPECT_EQ(r.GetServerSystemTime(st), ffrcReplyMismatch);
    EXPECT_GE(st.wYear, 2000);  // the local preset stays
    TffCursorID result = 0;
    EXPECT_EQ(r.SQLExecDirect(client, db, "select", 1000, omReadOnly, result, nullptr), ffrcReplyMismatch);
    // A reply of handle 0x81 plus three stray bytes is refused and leaves `result` at 0.
    EXPECT_EQ(result, 0u);
    TffInt64 nr;
    // A 4-byte reply where a BLOB number is expected is refused.
    EXPECT_EQ(r.FileBLOBAdd(cur, "x.txt", nr), ffrcReplyMismatch);

    // Handles of another kind are refused before any traffic.
    TffSqlStmtID stmt = 0;
    // Each call passes a handle of the wrong kind, such as a database or client where a cursor is
    // asked for, or the reverse.
    EXPECT_EQ(r.CursorClone(db, omReadOnly, clone), ffrcInvalidHandle);
    EXPECT_EQ(r.CursorCopyRecords(cur, db, true), ffrcInvalidHandle);
    EXPECT_EQ(r.CursorSetToCursor(cur, client), ffrcInvalidHandle);
    EXPECT_EQ(r.RecordInsertBatch(db, 1, Integer(recLen), records.data(), codes), ffrcInvalidHandle);
    EXPECT_EQ(r.BLOBDelete(db, nr), ffrcInvalidHandle);
    EXPECT_EQ(r.SQLAlloc(client, cur, 1000, stmt), ffrcInvalidHandle);
    EXPECT_EQ(r.SQLExec(cur, omReadOnly, result, nullptr), ffrcInvalidHandle);
    EXPECT_EQ(r.SQLFree(db), ffrcInvalidHandle);
    // The client's transport is stopped before the server's log is collected.
    remote.transport.Stop();
    log = server.Finish();
  }
  // Log lines are counted by frame-id prefix, with the ids written as the log prints them.
  EXPECT_EQ(CountPrefix(log, "frame id=2058 "), 2u);  // the lying reply and the empty batch
  std::string empty = "body id=2058 ";
  // The expected body of the empty batch is cursor 0x71, the record length and a count of 0. That
  // is 12 bytes, written as 24 hex digits.
  for (uint8_t byte : Cat({U32(0x71), U32(recLen), U32(0)})) {
    char hex[3];
    // "%02x" gives two lowercase hex digits per byte; `hex` holds both digits and the terminating
    // zero.
    std::snprintf(hex, sizeof hex, "%02x", byte);
    empty += hex;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), empty), 1);
  // Only the first clone was sent; the clone with a database handle never left the client.
  EXPECT_EQ(CountPrefix(log, "frame id=1802 "), 1u);  // one clone only
  // Zero counts for these ids: the wrong-handle calls stop before any traffic.
  EXPECT_EQ(CountPrefix(log, "frame id=1808 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=1803 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=1537 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=2304 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=2305 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=2307 "), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=2057 "), 1u);  // the 66-record batch never went
}

}  // namespace
