// Readers and writers of one table over the server program, logged in as
// users of their rights: a user who may only read holds nothing a writer
// waits for, inside a transaction as outside one, however many of them and
// even with his client stopped; and he still reads only what was committed.
// Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/server/engine_fixture.h"
#include "server_child.h"
#include "server_program.h"
#include "support/raw_file.h"

// Named: the test program is built in unity batches with other files.
namespace server_readers {

constexpr TffResult kNoRights = 10498;
constexpr TffResult kLockTimedOut = 10245;
// A writer's lock wait: a reader's lock that lasted to his transaction's
// end would make a writer's request answer 10245 after it.
constexpr DWORD kWriterWaitMs = 3000;
constexpr Integer kSmallBlob = 64;
constexpr Integer kLargeBlob = 1 << 20;

// The table "P_rt": an integer key "I" (unique index "ByI") and a BLOB "M".
std::unique_ptr<TffDataDictionary> Dict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("M", "", fftBLOB, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  d->AddIndex("ByI", "", 0, 1, f, h, false, true, false);
  d->BindIndexHelpers();
  return d;
}

// A user logged in over TCP with the table open through the alias
// "Private", its database's and cursor's time-out `timeoutMs`.
struct User {
  RemoteLogin login;
  TffDataDictionary& dict;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  User(uint16_t port, const std::string& name, TffDataDictionary& d, bool readOnly, DWORD timeoutMs = kWriterWaitMs,
       const char* table = "P_rt")
      : login(port, name, name + "-pass1"), dict(d) {
    if (login.rc != 0) return;
    const TffOpenMode mode = readOnly ? omReadOnly : omReadWrite;
    EXPECT_EQ(login.engine.DatabaseOpen(login.client, "Private", mode, smShared, timeoutMs, db), 0);
    EXPECT_EQ(login.engine.TableOpen(db, table, false, "ByI", 0, mode, smShared, timeoutMs, cursor, nullptr), 0);
  }
  TffBaseServerEngine& E() { return login.engine; }
  Integer Count() {
    Integer n = -1;
    const TffResult rc = E().TableGetRecCount(cursor, n);
    return rc != 0 ? -Integer(rc) : n;
  }
  // The first record's BLOB read whole: its length, or minus the error.
  Integer ReadFirstBlob() {
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    if (TffResult rc = E().CursorSetToBegin(cursor)) return -Integer(rc);
    if (TffResult rc = E().RecordGetNext(cursor, ffsltNone, rec.data())) return -Integer(rc);
    TffInt64 nr{};
    dict.GetRecordField(1, rec.data(), &nr);
    DWORD length = 0;
    if (TffResult rc = E().BLOBGetLength(cursor, nr, length)) return -Integer(rc);
    std::vector<Byte> blob(length);
    DWORD got = 0;
    if (TffResult rc = E().BLOBRead(cursor, nr, 0, length, blob.data(), got)) return -Integer(rc);
    return Integer(got);
  }
  TffResult Insert(Integer i, Integer blobBytes = 0) {
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    dict.InitRecord(rec.data());
    dict.SetRecordField(0, rec.data(), &i);
    if (blobBytes > 0) {
      TffInt64 nr{};
      if (TffResult rc = E().BLOBCreate(cursor, nr)) return rc;
      const std::vector<Byte> blob(size_t(blobBytes), Byte('b'));
      if (TffResult rc = E().BLOBWrite(cursor, nr, 0, DWORD(blob.size()), blob.data())) return rc;
      dict.SetRecordField(1, rec.data(), &nr);
    }
    return E().RecordInsert(cursor, ffsltNone, rec.data());
  }
};

class ServerReadersTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    dict_ = Dict();
    ASSERT_EQ(Command({"user", "passwd", "Admin"}, "Admin-pass1\n").status, 0);
    ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "reader-pass1\n").status, 0);
    for (const char* writer : {"ann", "bob", "carol"})
      ASSERT_EQ(Command({"user", "add", writer}, std::string(writer) + "-pass1\n").status, 0);
    ASSERT_EQ(Command({"alias", "add", "Private", data_}).status, 0);
    errFile_ = root_ + "/server.err";
    port_ = server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, errFile_);
    ASSERT_NE(port_, 0);
    {
      RemoteLogin admin(port_, "Admin", "Admin-pass1");
      ASSERT_EQ(admin.rc, 0);
      TffDatabaseID db = 0;
      ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Private", omReadWrite, smShared, 5000, db), 0);
      for (const char* table : {"P_rt", "Q_rt"}) ASSERT_EQ(admin.engine.TableBuild(db, false, table, false, *dict_), 0);
    }
    // Records 1 and 2, with a small and a large BLOB.
    User ann(port_, "ann", *dict_, false);
    ASSERT_EQ(ann.login.rc, 0);
    ASSERT_EQ(ann.Insert(1, kSmallBlob), 0);
    ASSERT_EQ(ann.Insert(2, kLargeBlob), 0);
  }
  ProgramRun Command(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", cfg_});
    return RunServerProgram(args, input);
  }
  std::string Log() const { return RawFileBytes(errFile_); }

  std::unique_ptr<TffDataDictionary> dict_;
  ServerProcess server_;
  uint16_t port_ = 0;
  std::string errFile_;
};

// Each read the read-only user can make, in a transaction he keeps open:
// a writer's insert goes through at once, by itself and inside a
// transaction of its own, with no lock wait of his answered 10245.
TEST_F(ServerReadersTest, AReadInAReadOnlyUsersTransactionHoldsNoWriterOut) {
  User reader(port_, "reader", *dict_, true), ann(port_, "ann", *dict_, false);
  ASSERT_EQ(reader.login.rc, 0);
  ASSERT_EQ(ann.login.rc, 0);
  const struct {
    const char* read;
    std::function<bool()> done;
  } reads[] = {
      {"the record count", [&] { return reader.Count() >= 2; }},
      {"a record",
       [&] {
         std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
         return reader.E().CursorSetToBegin(reader.cursor) == 0 &&
                reader.E().RecordGetNext(reader.cursor, ffsltNone, rec.data()) == 0;
       }},
      {"a small BLOB", [&] { return reader.ReadFirstBlob() == kSmallBlob; }},
      {"a large BLOB",
       [&] {
         std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
         // Record 2, the second in key order.
         if (reader.E().CursorSetToBegin(reader.cursor) != 0 ||
             reader.E().RecordGetNext(reader.cursor, ffsltNone, rec.data()) != 0 ||
             reader.E().RecordGetNext(reader.cursor, ffsltNone, rec.data()) != 0)
           return false;
         TffInt64 nr{};
         dict_->GetRecordField(1, rec.data(), &nr);
         std::vector<Byte> blob(static_cast<size_t>(kLargeBlob));
         DWORD got = 0;
         return reader.E().BLOBRead(reader.cursor, nr, 0, DWORD(kLargeBlob), blob.data(), got) == 0 &&
                got == DWORD(kLargeBlob);
       }},
  };
  Integer next = 10;
  for (const auto& r : reads) {
    for (const bool writerInTransaction : {false, true}) {
      SCOPED_TRACE(std::string(r.read) + (writerInTransaction ? ", the writer in a transaction" : ""));
      ASSERT_EQ(reader.E().TransactionStart(reader.db, false), 0);
      ASSERT_TRUE(r.done());
      if (writerInTransaction) {
        ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
      }
      EXPECT_EQ(ann.Insert(next++), 0);
      if (writerInTransaction) {
        EXPECT_EQ(ann.E().TransactionCommit(ann.db), 0);
      }
      // He reads on in his transaction, and ends it.
      EXPECT_TRUE(r.done());
      EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
    }
  }
  // A transaction that would lock its tables for writing is the writers'.
  EXPECT_EQ(reader.E().TransactionStartWith(reader.db, false, {reader.cursor}), kNoRights);
  EXPECT_EQ(ann.Insert(next++), 0);
}

// Passing reads still see only committed data: a writer's insert is not
// counted until it commits, inside the reader's transaction as outside.
TEST_F(ServerReadersTest, AReadOnlyUsersTransactionSeesOnlyCommittedRecords) {
  User reader(port_, "reader", *dict_, true), ann(port_, "ann", *dict_, false);
  ASSERT_EQ(reader.login.rc, 0);
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(reader.E().TransactionStart(reader.db, false), 0);
  ASSERT_EQ(reader.Count(), 2);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  ASSERT_EQ(ann.Insert(3, kSmallBlob), 0);
  EXPECT_EQ(reader.Count(), 2);
  EXPECT_EQ(reader.ReadFirstBlob(), kSmallBlob);
  EXPECT_EQ(ann.E().TransactionCommit(ann.db), 0);
  EXPECT_EQ(reader.Count(), 3);
  EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  ASSERT_EQ(ann.Insert(4), 0);
  EXPECT_EQ(ann.E().TransactionRollback(ann.db), 0);
  EXPECT_EQ(reader.Count(), 3);
}

// Many read-only users, each in a transaction after a read, over a
// connection of his own: a writer's insert goes through.
TEST_F(ServerReadersTest, TwoHundredReadOnlyTransactionsHoldNoWriterOut) {
  constexpr int kReaders = 200;
  std::vector<std::unique_ptr<User>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<User>(port_, "reader", *dict_, true));
    User& r = *readers.back();
    ASSERT_EQ(r.login.rc, 0) << i;
    ASSERT_EQ(r.E().TransactionStart(r.db, false), 0) << i;
    ASSERT_EQ(r.Count(), 2) << i;
  }
  User ann(port_, "ann", *dict_, false);
  ASSERT_EQ(ann.login.rc, 0);
  EXPECT_EQ(ann.Insert(3), 0);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  EXPECT_EQ(ann.Insert(4), 0);
  EXPECT_EQ(ann.E().TransactionCommit(ann.db), 0);
  for (auto& r : readers) EXPECT_EQ(r->Count(), 4);
}

// The child of the stopped-client case: a read-only user's client program
// that reads in a transaction, says so, and waits to be stopped.
TEST(ServerReadersChild, ReadInATransactionAndWait) {
  const auto part = ServerChildSpec("QUORVEL_READER_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the stopped reader's client";
  ASSERT_EQ(part.size(), 2u);
  const int out = std::stoi(part[1]);
  auto dict = Dict();
  User reader(uint16_t(std::stoi(part[0])), "reader", *dict, true);
  const bool ready = reader.login.rc == 0 && reader.E().TransactionStart(reader.db, false) == 0 &&
                     reader.Count() >= 2 && reader.ReadFirstBlob() == kSmallBlob;
  const std::string line = ready ? "ready\n" : "failed\n";
  if (write(out, line.data(), line.size()) != ssize_t(line.size())) _exit(2);
  for (;;) pause();
}

// A read-only user's client stopped (SIGSTOP) inside his transaction, its
// connection open: a writer's insert goes through.
TEST_F(ServerReadersTest, AStoppedReadOnlyClientHoldsNoWriterOut) {
  ChildProcess child;
  ASSERT_TRUE(StartChildProcess(
      "QUORVEL_READER_CHILD", [&](int, int out) { return std::to_string(port_) + "|" + std::to_string(out); },
      "ServerReadersChild.*", child));
  std::string line;
  ASSERT_TRUE(child.ReadLine(line, 120000));
  ASSERT_EQ(line, "ready");
  ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
  User ann(port_, "ann", *dict_, false);
  ASSERT_EQ(ann.login.rc, 0);
  EXPECT_EQ(ann.Insert(3), 0);
  EXPECT_EQ(ann.Count(), 3);
  kill(child.pid, SIGCONT);
}

// Two writers of one table: the one that waits past his time-out is told
// who holds the lock, after the words old clients know; the server's log
// names both users with their connections and how long the lock was held,
// and no password.
TEST_F(ServerReadersTest, ALockWaitThatTimesOutNamesItsHolder) {
  User ann(port_, "ann", *dict_, false), bob(port_, "bob", *dict_, false, 1500);
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(bob.login.rc, 0);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  ASSERT_EQ(ann.Insert(3), 0);
  ASSERT_EQ(bob.Insert(4), kLockTimedOut);
  const std::string said = ffTakeResultText(kLockTimedOut);
  EXPECT_EQ(said.rfind("A lock request (type Exclusive, content of table 'P_rt') timed out.", 0), 0u) << said;
  EXPECT_NE(said.find("held by user \"ann\""), std::string::npos) << said;
  EXPECT_EQ(said.find("127.0.0.1"), std::string::npos) << said;
  EXPECT_EQ(ann.E().TransactionCommit(ann.db), 0);
  EXPECT_EQ(bob.Insert(4), 0);
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  const size_t at = log.find("Private: A lock request (type Exclusive, content of table 'P_rt') of user \"bob\" on connection ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  for (const char* words : {"timed out; held Exclusive by user \"ann\" on connection ", " from 127.0.0.1 for ", " ms"})
    EXPECT_NE(line.find(words), std::string::npos) << words << "\n" << line;
  for (const char* password : {"ann-pass1", "bob-pass1", "Admin-pass1"})
    EXPECT_EQ(log.find(password), std::string::npos) << password;
}

// How a writer meets a lock that ann holds: a lock on a record, outside a
// transaction or inside one, or a table lock. Client lock requests: 2 write.
struct HeldLockCase {
  const char* name;
  std::function<TffResult(User& ann)> hold;
  std::function<TffResult(User& bob)> meet;
  TffResult code;   // what old clients know
  const char* said; // the client's words begin so
  const char* logged;  // the log's line begins so, after the alias
};

constexpr TffLockType kWriteLock = TffLockType(2);

// The first record read with a lock for writing.
TffResult LockFirst(User& u) {
  std::vector<Byte> rec(size_t(u.dict.GetRecordLength()));
  if (TffResult rc = u.E().CursorSetToBegin(u.cursor)) return rc;
  return u.E().RecordGetNext(u.cursor, kWriteLock, rec.data());
}

// The first record written back as it was read.
TffResult ModifyFirst(User& u) {
  std::vector<Byte> rec(size_t(u.dict.GetRecordLength()));
  if (TffResult rc = u.E().CursorSetToBegin(u.cursor)) return rc;
  if (TffResult rc = u.E().RecordGetNext(u.cursor, ffsltNone, rec.data())) return rc;
  return u.E().RecordModify(u.cursor, rec.data(), true);
}

const HeldLockCase kHeldLockCases[] = {
    {"ARecordLockedOutsideATransaction", LockFirst, ModifyFirst, 10241,
     "A lock request (type Exclusive, record ", "A lock request (type Exclusive, record "},
    {"ARecordLockedInsideATransaction",
     [](User& ann) {
       if (TffResult rc = ann.E().TransactionStart(ann.db, false)) return rc;
       return LockFirst(ann);
     },
     ModifyFirst, 10241, "A lock request (type Exclusive, record ", "A lock request (type Exclusive, record "},
    {"ATableLock", [](User& ann) { return ann.E().TableLockAcquire(ann.cursor, kWriteLock); },
     [](User& bob) { return bob.Insert(4); }, kLockTimedOut, "A write to table 'P_rt' was refused: it is locked.",
     "A write to table 'P_rt' of user \"bob\" on connection "},
};

class HeldLockTest : public ServerReadersTest, public ::testing::WithParamInterface<HeldLockCase> {};

// The writer who meets another user's lock is told who holds it, after the
// words old clients know, and no folder of the server; the server's log
// names both users with their connections and how long the lock was held,
// and no password.
TEST_P(HeldLockTest, NamesItsHolder) {
  const HeldLockCase& c = GetParam();
  User ann(port_, "ann", *dict_, false), bob(port_, "bob", *dict_, false, 1500);
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(bob.login.rc, 0);
  ASSERT_EQ(c.hold(ann), 0);
  ASSERT_EQ(c.meet(bob), c.code);
  const std::string said = ffTakeResultText(c.code);
  EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
  EXPECT_NE(said.find("P_rt"), std::string::npos) << said;
  EXPECT_NE(said.find(" It is held by user \"ann\"."), std::string::npos) << said;
  for (const std::string& hidden : {std::string("127.0.0.1"), std::string("/"), data_})
    EXPECT_EQ(said.find(hidden), std::string::npos) << hidden << "\n" << said;
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  const size_t at = log.find(std::string("Private: ") + c.logged);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  for (const char* words : {"of user \"bob\" on connection ", " by user \"ann\" on connection ", " from 127.0.0.1",
                            "P_rt", " ms"})
    EXPECT_NE(line.find(words), std::string::npos) << words << "\n" << line;
  for (const char* password : {"ann-pass1", "bob-pass1", "Admin-pass1"})
    EXPECT_EQ(log.find(password), std::string::npos) << password;
}

INSTANTIATE_TEST_SUITE_P(Locks, HeldLockTest, ::testing::ValuesIn(kHeldLockCases),
                         [](const ::testing::TestParamInfo<HeldLockCase>& i) { return std::string(i.param.name); });

// One user holds a table's lock and keeps it; another, who connects anew
// for each try, waits for it in vain again and again. The log has one line
// for the holder and the table, however many waiters and connections.
TEST_F(ServerReadersTest, AStuckHolderIsOneLineWhateverConnectionsWait) {
  constexpr int kTries = 4;
  User ann(port_, "ann", *dict_, false);
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  ASSERT_EQ(ann.Insert(3), 0);
  for (int i = 0; i < kTries; ++i) {
    User bob(port_, i % 2 ? "bob" : "carol", *dict_, false, 300);
    ASSERT_EQ(bob.login.rc, 0) << i;
    ASSERT_EQ(bob.Insert(100 + i), kLockTimedOut) << i;
  }
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    if (log.substr(at, end - at).find("P_rt") != std::string::npos) lines.push_back(log.substr(at, end - at));
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("held Exclusive by user \"ann\""), std::string::npos) << lines[0];
}

// A table whose file is no table fails every open the same way while other
// tables of the alias are saved in between: one line, a count at the 10th
// time, and once more when it opens again.
TEST_F(ServerReadersTest, ATableThatFailsToOpenIsOneLineThenCounted) {
  constexpr int kTries = 12;
  {
    FILE* f = fopen((data_ + "/X_rt.FF2").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(8192, 'j');
    ASSERT_EQ(fwrite(junk.data(), 1, junk.size(), f), junk.size());
    fclose(f);
  }
  User carol(port_, "carol", *dict_, false, kWriterWaitMs, "Q_rt");
  ASSERT_EQ(carol.login.rc, 0);
  for (int i = 0; i < kTries; ++i) {
    User bob(port_, "bob", *dict_, false);
    ASSERT_EQ(bob.login.rc, 0) << i;
    TffCursorID c = 0;
    ASSERT_NE(bob.E().TableOpen(bob.db, "X_rt", false, "", 0, omReadWrite, smShared, kWriterWaitMs, c, nullptr), 0);
    ASSERT_EQ(carol.Insert(100 + i), 0) << i;
  }
  {
    RemoteLogin admin(port_, "Admin", "Admin-pass1");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Private", omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, true, "X_rt", false, *dict_), 0);
  }
  User bob(port_, "bob", *dict_, false, kWriterWaitMs, "X_rt");
  ASSERT_EQ(bob.login.rc, 0);
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    if (const std::string line = log.substr(at, end - at);
        line.find("X_rt") != std::string::npos && line.find("Private") != std::string::npos)
      lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[1].find("The same failure in Private for the 10th time"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("went through again after 12 failures: "), std::string::npos) << lines[2];
}

// A writer's wait that times out again and again while another user saves
// to another table of the alias in between: its cause is a line, then a
// count, however busy the alias; and the alias, never refused, is never
// said to be served again.
TEST_F(ServerReadersTest, ARepeatedFailureIsCountedPerTableInABusyAlias) {
  constexpr int kTries = 12;
  User ann(port_, "ann", *dict_, false), bob(port_, "bob", *dict_, false, 300),
      carol(port_, "carol", *dict_, false, kWriterWaitMs, "Q_rt");
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(bob.login.rc, 0);
  ASSERT_EQ(carol.login.rc, 0);
  ASSERT_EQ(ann.E().TransactionStart(ann.db, false), 0);
  ASSERT_EQ(ann.Insert(3), 0);
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(bob.Insert(100 + i), kLockTimedOut) << i;
    ASSERT_EQ(carol.Insert(100 + i), 0) << i;
  }
  EXPECT_EQ(ann.E().TransactionCommit(ann.db), 0);
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    if (log.substr(at, end - at).find("P_rt") != std::string::npos)
      lines.push_back(log.substr(at, end - at));
  // The wait first as it stands, then at the 10th time, and once more when
  // ann's save of the table went through.
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[0].find(" for "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("The same failure in Private for the 10th time"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Private: P_rt went through again after 12 failures: "), std::string::npos) << lines[2];
  EXPECT_EQ(log.find("served again"), std::string::npos) << log;
}

}  // namespace server_readers
