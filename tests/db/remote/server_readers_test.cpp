// Readers and writers of one table over the server program, logged in as
// users of their rights: a user who may only read holds nothing a writer
// waits for, inside a transaction as outside one, however many of them and
// even with his client stopped; and he still reads only what was committed.
// Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// An integer key "I" (unique index "ByI") and a second field: by default
// the table "P_rt"'s, a BLOB "M".
std::unique_ptr<TffDataDictionary> Dict(const char* second = "M", TffFieldType type = fftBLOB) {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d->AddField(second, "", type, 0, 0, false, nullptr);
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
  // The lines of the server's log that hold `word`.
  std::vector<std::string> LogLinesWith(const std::string& word) const {
    const std::string log = Log();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (log.substr(at, end - at).find(word) != std::string::npos) lines.push_back(log.substr(at, end - at));
    return lines;
  }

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
// counted until it commits, and inside the reader's transaction not until
// that ends (he reads the state of his first read), outside one at once.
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
  EXPECT_EQ(reader.Count(), 2);
  EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
  EXPECT_EQ(reader.Count(), 3);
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
  // Each still reads the state of his first read, until his transaction ends.
  for (auto& r : readers) {
    EXPECT_EQ(r->Count(), 2);
    EXPECT_EQ(r->E().TransactionCommit(r->db), 0);
    EXPECT_EQ(r->Count(), 4);
  }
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
// for the holder and the table, however many waiters and connections, and
// one more when the holder's connection goes with the server's stop.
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
  const std::vector<std::string> lines = LogLinesWith("P_rt");
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("held Exclusive by user \"ann\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Private: P_rt went through again after 4 failures: "), std::string::npos) << lines[1];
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
  const std::vector<std::string> lines = LogLinesWith("P_rt");
  // The wait first as it stands, then at the 10th time, and once more when
  // ann's save of the table went through.
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[0].find(" for "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("The same failure in Private for the 10th time"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Private: P_rt went through again after 12 failures: "), std::string::npos) << lines[2];
  EXPECT_EQ(log.find("served again"), std::string::npos) << log;
}

// One user holds a lock on a record and keeps it; another waits for it in
// vain again and again while a third saves other records of the same table
// between the waits. Those saves say nothing of the lock: one line, a count
// at the 10th time, and once more when the lock is granted after its
// holder closed the cursor that held it.
TEST_F(ServerReadersTest, AStuckRecordLockIsCountedWhileOthersSaveItsTable) {
  constexpr int kTries = 12;
  User ann(port_, "ann", *dict_, false), bob(port_, "bob", *dict_, false, 300), carol(port_, "carol", *dict_, false);
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(bob.login.rc, 0);
  ASSERT_EQ(carol.login.rc, 0);
  ASSERT_EQ(LockFirst(ann), 0);
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(ModifyFirst(bob), 10241) << i;
    ASSERT_EQ(carol.Insert(100 + i), 0) << i;
  }
  ASSERT_EQ(ann.E().CursorClose(ann.cursor), 0);
  EXPECT_EQ(ModifyFirst(bob), 0);
  ASSERT_EQ(server_.Stop(), 0);
  const std::string log = Log();
  const std::vector<std::string> lines = LogLinesWith("P_rt");
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[0].find("held Exclusive by user \"ann\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("The same failure in Private for the 10th time"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Private: P_rt went through again after 12 failures: "), std::string::npos) << lines[2];
}

// How the holder of a record lock lets it go without anyone's lock being
// granted after it: his transaction rolled back, or his connection lost
// (without a log-out) inside a transaction or outside one.
struct LetGoCase {
  const char* name;
  bool inTransaction;
  // Ends ann's hold on the record; she may be gone after it.
  std::function<void(std::unique_ptr<User>& ann)> letGo;
};

const LetGoCase kLetGoCases[] = {
    {"RolledBack", true, [](std::unique_ptr<User>& ann) { ASSERT_EQ(ann->E().TransactionRollback(ann->db), 0); }},
    {"LostInATransaction", true, [](std::unique_ptr<User>& ann) { ann.reset(); }},
    {"LostOutsideATransaction", false, [](std::unique_ptr<User>& ann) { ann.reset(); }},
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class LockLetGoTest : public ServerReadersTest, public ::testing::WithParamInterface<LetGoCase> {};

// A record lock that a writer waited for in vain again and again is let go
// by its holder, and nobody asks for it again: the count of the waits ends
// then, with no grant or save to end it.
TEST_P(LockLetGoTest, EndsTheCountOfItsWaits) {
  constexpr int kTries = 12;
  const LetGoCase& c = GetParam();
  auto ann = std::make_unique<User>(port_, "ann", *dict_, false);
  User bob(port_, "bob", *dict_, false, 300);
  ASSERT_EQ(ann->login.rc, 0);
  ASSERT_EQ(bob.login.rc, 0);
  if (c.inTransaction) {
    ASSERT_EQ(ann->E().TransactionStart(ann->db, false), 0);
  }
  ASSERT_EQ(LockFirst(*ann), 0);
  for (int i = 0; i < kTries; ++i) ASSERT_EQ(ModifyFirst(bob), 10241) << i;
  c.letGo(ann);
  if (HasFatalFailure()) return;
  const char* const ended = "Private: P_rt went through again after 12 failures: ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log().find(ended) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(Log().find(ended), std::string::npos) << Log();
  // Granted now, which has no count left to end.
  EXPECT_EQ(ModifyFirst(bob), 0);
  ASSERT_EQ(server_.Stop(), 0);
  const std::vector<std::string> lines = LogLinesWith("P_rt");
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_NE(lines[0].find("held Exclusive by user \"ann\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("The same failure in Private for the 10th time"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(ended), std::string::npos) << lines[2];
}

INSTANTIATE_TEST_SUITE_P(Holders, LockLetGoTest, ::testing::ValuesIn(kLetGoCases),
                         [](const ::testing::TestParamInfo<LetGoCase>& i) { return std::string(i.param.name); });

// ---- A read-only transaction reads one committed state ----

// A writer's time-out on locks: short, and never reached, as no reader
// holds a lock he waits for.
constexpr DWORD kSaverWaitMs = 1000;
// Rounds of a reader's transaction, each with at least one commit (when the
// saver keeps up) between its first read and its last.
constexpr int kRounds = 25;
constexpr Integer kBlobBytes = 640000;
constexpr DWORD kBlobChunk = 64000;  // what the client library reads at a time

// A writer saving without pause on a connection of his own, one
// transaction of `save` after another, until it fails or the object goes.
class Saver {
 public:
  explicit Saver(std::function<TffResult(int)> save) : save_(std::move(save)), thread_([this] { Run(); }) {}
  ~Saver() {
    stop_ = true;
    thread_.join();
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;
  // Waits until a commit begun after the call has ended; false when none
  // did within 10 seconds (or the saver stopped).
  bool AwaitCommit() {
    std::unique_lock<std::mutex> g(m_);
    const long seen = commits_;
    return done_.wait_for(g, std::chrono::seconds(10), [&] { return commits_ >= seen + 2 || failure_ != 0; }) &&
           failure_ == 0;
  }
  long Commits() {
    std::lock_guard<std::mutex> g(m_);
    return commits_;
  }
  TffResult Failure() {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
  }

 private:
  void Run() {
    for (int n = 1; !stop_; ++n) {
      const TffResult rc = save_(n);
      std::lock_guard<std::mutex> g(m_);
      if (rc != 0) failure_ = rc;
      else ++commits_;
      done_.notify_all();
      if (rc != 0) return;
    }
  }
  std::function<TffResult(int)> save_;
  std::mutex m_;
  std::condition_variable done_;
  long commits_ = 0;      // guarded by m_
  TffResult failure_ = 0;  // the first failed save's answer; guarded by m_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it runs on the members above
};

// Runs one transaction of `user` with `work`, committed or, when `work`
// fails, rolled back.
TffResult InTransaction(User& user, const std::function<TffResult()>& work) {
  if (TffResult rc = user.E().TransactionStart(user.db, false)) return rc;
  if (TffResult rc = work()) {
    user.E().TransactionRollback(user.db);
    return rc;
  }
  return user.E().TransactionCommit(user.db);
}

// A cursor of a user's database.
struct Cur {
  TffBaseServerEngine& e;
  TffCursorID cursor;
  TffDataDictionary& dict;
};
Cur Of(User& u) { return Cur{u.E(), u.cursor, u.dict}; }

class ServerSnapshotTest : public ServerReadersTest {
 protected:
  void SetUp() override {
    ServerReadersTest::SetUp();
    if (HasFatalFailure()) return;
    values_ = Dict("V", fftInt32);  // "V", an integer value
  }
  // Builds `table` as the administrator.
  void Build(const char* table, const TffDataDictionary& dict) {
    RemoteLogin admin(port_, "Admin", "Admin-pass1");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Private", omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, false, table, false, dict), 0);
  }
  // `table` opened in `u`'s database: his transactions take it in.
  static Cur Open(User& u, const char* table, bool readOnly, DWORD timeoutMs) {
    TffCursorID cursor = 0;
    EXPECT_EQ(u.E().TableOpen(u.db, table, false, "ByI", 0, readOnly ? omReadOnly : omReadWrite, smShared, timeoutMs,
                              cursor, nullptr),
              0);
    return Cur{u.E(), cursor, u.dict};
  }
  static TffResult Put(Cur c, Integer i, Integer v) {
    std::vector<Byte> rec(size_t(c.dict.GetRecordLength()));
    c.dict.InitRecord(rec.data());
    c.dict.SetRecordField(0, rec.data(), &i);
    c.dict.SetRecordField(1, rec.data(), &v);
    return c.e.RecordInsert(c.cursor, ffsltNone, rec.data());
  }
  static Integer Field(Cur c, const std::vector<Byte>& rec, Integer field) {
    Integer v = 0;
    c.dict.GetRecordField(field, rec.data(), &v);
    return v;
  }
  // The `nth` record in key order (1: the first) into `rec`, locked for
  // writing when `lock`.
  static TffResult Nth(Cur c, int nth, bool lock, std::vector<Byte>& rec) {
    rec.assign(size_t(c.dict.GetRecordLength()), 0);
    if (TffResult rc = c.e.CursorSetToBegin(c.cursor)) return rc;
    for (int i = 1; i <= nth; ++i)
      if (TffResult rc = c.e.RecordGetNext(c.cursor, i == nth && lock ? TffLockType(2) : ffsltNone, rec.data()))
        return rc;
    return 0;
  }
  // Adds `delta` to the value of the `nth` record.
  static TffResult AddTo(Cur c, int nth, Integer delta) {
    std::vector<Byte> rec;
    if (TffResult rc = Nth(c, nth, true, rec)) return rc;
    const Integer v = Field(c, rec, 1) + delta;
    c.dict.SetRecordField(1, rec.data(), &v);
    return c.e.RecordModify(c.cursor, rec.data(), true);
  }
  // The value of the `nth` record, or minus the error.
  static Integer ValueOf(Cur c, int nth) {
    std::vector<Byte> rec;
    const TffResult rc = Nth(c, nth, false, rec);
    return rc != 0 ? -Integer(rc) : Field(c, rec, 1);
  }
  static Integer Count(Cur c) {
    Integer n = -1;
    const TffResult rc = c.e.TableGetRecCount(c.cursor, n);
    return rc != 0 ? -Integer(rc) : n;
  }

  std::unique_ptr<TffDataDictionary> values_;
};

// A saver moves an amount from one record to another in each transaction,
// and notes the move as a record of the first table: a read-only user's
// transaction that reads both sides and the count, a commit between his
// reads, sees the amounts add up and the count unchanged, every time; the
// saver, with a short lock time-out, is never refused.
TEST_F(ServerSnapshotTest, ATransferIsSeenWholeInAReadOnlyTransaction) {
  constexpr Integer kTotal = 2000;
  const struct {
    const char* name;
    const char* from;
    const char* to;  // null: the second record of `from`
  } cases[] = {
      {"between two tables", "A_rt", "B_rt"},
      {"between two records of one table", "C_rt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Build(c.from, *values_));
    if (c.to) {
      ASSERT_NO_FATAL_FAILURE(Build(c.to, *values_));
    }
    User ann(port_, "ann", *values_, false, kSaverWaitMs, c.from),
        reader(port_, "reader", *values_, true, kWriterWaitMs, c.from);
    ASSERT_EQ(ann.login.rc, 0);
    ASSERT_EQ(reader.login.rc, 0);
    const Cur annFrom = Of(ann), annTo = c.to ? Open(ann, c.to, false, kSaverWaitMs) : Of(ann);
    const Cur readFrom = Of(reader), readTo = c.to ? Open(reader, c.to, true, kWriterWaitMs) : Of(reader);
    const int toNth = c.to ? 1 : 2;
    // The total in two amounts; the notes' keys lie above them.
    ASSERT_EQ(Put(annFrom, 1, kTotal), 0);
    ASSERT_EQ(Put(annTo, 2, 0), 0);
    const Integer before = Count(readFrom);
    int mixed = 0, counted = 0;
    {
      Saver saver([&](int n) {
        return InTransaction(ann, [&]() -> TffResult {
          if (TffResult rc = AddTo(annFrom, 1, -7)) return rc;
          if (TffResult rc = AddTo(annTo, toNth, 7)) return rc;
          return Put(annFrom, 1000 + n, n);
        });
      });
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(reader.E().TransactionStart(reader.db, false), 0);
        const Integer notes = Count(readFrom);
        const Integer from = ValueOf(readFrom, 1);
        EXPECT_TRUE(saver.AwaitCommit()) << round;
        const Integer to = ValueOf(readTo, toNth);
        if (Count(readFrom) != notes) ++counted;
        if (from + to != kTotal) ++mixed;
        EXPECT_GE(from, 0) << round;
        EXPECT_GE(to, 0) << round;
        EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
      }
      EXPECT_EQ(saver.Failure(), 0);
      EXPECT_GE(saver.Commits(), kRounds);
    }
    EXPECT_EQ(mixed, 0) << "rounds of " << kRounds << " that saw part of a transfer";
    EXPECT_EQ(counted, 0) << "rounds of " << kRounds << " whose count changed";
    // Out of his transaction he sees the saves.
    EXPECT_GT(Count(readFrom), before);
  }
}

// A walk by the index while a saver moves the first record to the end in
// each transaction: every record met once.
TEST_F(ServerSnapshotTest, AnIndexWalkInAReadOnlyTransactionMeetsEachRecordOnce) {
  constexpr Integer kRecords = 40;
  ASSERT_NO_FATAL_FAILURE(Build("W_rt", *values_));
  User ann(port_, "ann", *values_, false, kSaverWaitMs, "W_rt"),
      reader(port_, "reader", *values_, true, kWriterWaitMs, "W_rt");
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(reader.login.rc, 0);
  for (Integer i = 0; i < kRecords; ++i) ASSERT_EQ(Put(Of(ann), 10 * i, i), 0);
  int badWalks = 0;
  {
    Saver saver([&](int n) {
      return InTransaction(ann, [&]() -> TffResult {
        std::vector<Byte> rec;
        if (TffResult rc = Nth(Of(ann), 1, true, rec)) return rc;
        const Integer key = 10 * kRecords + n;
        ann.dict.SetRecordField(0, rec.data(), &key);
        return ann.E().RecordModify(ann.cursor, rec.data(), true);
      });
    });
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(reader.E().TransactionStart(reader.db, false), 0);
      ASSERT_EQ(reader.E().CursorSetToBegin(reader.cursor), 0);
      std::vector<Integer> met;
      std::vector<Byte> rec(size_t(values_->GetRecordLength()));
      TffResult rc = 0;
      while ((rc = reader.E().RecordGetNext(reader.cursor, ffsltNone, rec.data())) == 0 && met.size() <= 2 * kRecords) {
        met.push_back(Field(Of(reader), rec, 1));
        if (met.size() == kRecords / 2) {
          EXPECT_TRUE(saver.AwaitCommit()) << round;
        }
      }
      EXPECT_EQ(rc, 8706) << round;  // the end
      std::sort(met.begin(), met.end());
      std::vector<Integer> each(kRecords);
      for (Integer i = 0; i < kRecords; ++i) each[size_t(i)] = i;
      if (met != each) ++badWalks;
      EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
    }
    EXPECT_EQ(saver.Failure(), 0);
    EXPECT_GE(saver.Commits(), kRounds);
  }
  EXPECT_EQ(badWalks, 0) << "walks of " << kRounds << " that did not meet each record once";
}

// A 640,000-byte BLOB that a saver writes whole in each transaction, each
// time in one byte of its own: read in the client library's 64,000-byte
// chunks inside a read-only transaction, a commit after the first, it is
// all of one save.
TEST_F(ServerSnapshotTest, ABlobReadInChunksInAReadOnlyTransactionIsOfOneSave) {
  ASSERT_NO_FATAL_FAILURE(Build("L_rt", *dict_));
  User ann(port_, "ann", *dict_, false, kSaverWaitMs, "L_rt"),
      reader(port_, "reader", *dict_, true, kWriterWaitMs, "L_rt");
  ASSERT_EQ(ann.login.rc, 0);
  ASSERT_EQ(reader.login.rc, 0);
  ASSERT_EQ(ann.Insert(1, kBlobBytes), 0);
  int mixed = 0;
  {
    Saver saver([&](int n) {
      return InTransaction(ann, [&]() -> TffResult {
        std::vector<Byte> rec;
        if (TffResult rc = Nth(Of(ann), 1, true, rec)) return rc;
        TffInt64 nr{};
        ann.dict.GetRecordField(1, rec.data(), &nr);
        const std::vector<Byte> blob(size_t(kBlobBytes), Byte('a' + n % 26));
        return ann.E().BLOBWrite(ann.cursor, nr, 0, DWORD(blob.size()), blob.data());
      });
    });
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(reader.E().TransactionStart(reader.db, false), 0);
      std::vector<Byte> rec;
      ASSERT_EQ(Nth(Of(reader), 1, false, rec), 0);
      TffInt64 nr{};
      dict_->GetRecordField(1, rec.data(), &nr);
      DWORD length = 0;
      ASSERT_EQ(reader.E().BLOBGetLength(reader.cursor, nr, length), 0);
      ASSERT_EQ(length, DWORD(kBlobBytes));
      std::vector<Byte> blob(length);
      for (DWORD at = 0; at < length; at += kBlobChunk) {
        DWORD got = 0;
        const DWORD n = std::min(kBlobChunk, length - at);
        ASSERT_EQ(reader.E().BLOBRead(reader.cursor, nr, at, n, blob.data() + at, got), 0) << round << " at " << at;
        ASSERT_EQ(got, n);
        if (at == 0) {
          EXPECT_TRUE(saver.AwaitCommit()) << round;
        }
      }
      if (std::count(blob.begin(), blob.end(), blob[0]) != std::ptrdiff_t(blob.size())) ++mixed;
      EXPECT_EQ(reader.E().TransactionCommit(reader.db), 0);
    }
    EXPECT_EQ(saver.Failure(), 0);
    EXPECT_GE(saver.Commits(), kRounds);
  }
  EXPECT_EQ(mixed, 0) << "reads of " << kRounds << " that mixed saves";
}

}  // namespace server_readers
