// Table operations through the remote engine against a server in another
// process: the same script run on the in-process engine must read the same,
// step for step. The server's side of the bodies is checked directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/remote/fftblbdy.h"
#include "db/server/engine_fixture.h"
#include "db/server/ffsrrbld.h"
#include "db/storage/ffsrbase.h"
#include "manager_request.h"
#include "server_child.h"

namespace {

// The server child: an engine over `root`'s folders listening on a free
// loopback port, which goes to `pipeOut`.
int Serve(const std::string& root, int pipeOut) {
  // A test that dies on the way must not leave its server behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent exited before the death signal was armed, the child has already been reparented
  // to process 1 and would never receive that signal, so it stops at once with status 10 rather
  // than serving unwatched.
  if (getppid() == 1) return 10;
  // Points the engine's home variable at root/home. Connect creates this folder, along with cfg
  // and data, before the child starts.
  setenv("QUORVEL_HOME", (root + "/home").c_str(), 1);
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/cfg");
  e.Startup();
  TffListeningTransport listener;
  // The result of ServeOnFreePort becomes the child's exit status through _exit in the gate test
  // below.
  return ServeOnFreePort(e, listener, pipeOut);
}

// In an ordinary run the spec is empty and the test skips. In the program image started by
// StartServerChild, the spec is the "dir|fd" text Connect builds: the folder, then the pipe's
// write end.
TEST(RemoteTablesServerChild, Serve) {
  const auto part = ServerChildSpec("QUORVEL_TABLES_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the table tests' server";
  ASSERT_EQ(part.size(), 2u);
  // _exit ends the child without running further tests, reporting or static destructors, so the
  // exit status is exactly Serve's result.
  _exit(Serve(part[0], std::stoi(part[1])));
}

// (ID autoinc, Name, N) keyed by name.
std::unique_ptr<TffDataDictionary> FirstDict() {
  // Field numbers are positions: ID is 0, Name is 1 and N is 2. Insert, Read and IndexOnN all
  // depend on these positions.
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("ID", "", fftAutoInc, 0, 0, false, nullptr);
  d->AddField("Name", "", fftShortString, 20, 0, false, nullptr);
  d->AddField("N", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  // The key's single field is position 1, Name, so reads through ByName come out in name order.
  f[0] = 1;
  d->AddIndex("ByName", "", 0, 1, f, h, false, true, true);
  return d;
}

// N renamed Num and widened, a new field Extra, the name index kept.
std::unique_ptr<TffDataDictionary> SecondDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("ID", "", fftAutoInc, 0, 0, false, nullptr);
  // Name widens from 20 to 30, and Extra takes position 2, which pushes Num to position 3. Read
  // therefore looks the number up by name, and its null check at position 2 inspects Extra, which
  // the restructure map never fills.
  d->AddField("Name", "", fftShortString, 30, 0, false, nullptr);
  d->AddField("Extra", "", fftInt16, 0, 0, false, nullptr);
  d->AddField("Num", "", fftDouble, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 1;
  d->AddIndex("ByName", "", 0, 1, f, h, false, true, true);
  return d;
}

// Builds a one-field key on position 2, which is N in FirstDict. With ascend false, records come
// from the highest N down, as the downward read expects: lime 5, kiwi 4, pear 3, fig 2, apple 1.
TffIndexDescriptor IndexOnN(const std::string& name, bool ascend) {
  TffIndexDescriptor x;
  x.idName = name;
  x.idDesc = "by number";
  x.idCount = 1;
  x.idFields[0] = 2;
  x.idKeyLen = 4 + 1;
  x.idDups = true;
  x.idAscend = ascend;
  return x;
}

// Runs the same table operations on any engine and writes down every
// result, so that two engines can be compared line by line.
class Script {
 public:
  // Keeps a reference to the engine, so the engine must outlive the Script. The client is used
  // only to ask for rebuild status.
  Script(TffBaseServerEngine& e, TffClientID client, TffDatabaseID db) : e_(e), client_(client), db_(db) {}

  // Every step appends one line. The test compares both engines' lists position by position and
  // finds checked lines by step name, taking the first match, so renaming a checked step breaks
  // its expectation.
  std::vector<std::string> Run() {
    auto first = FirstDict();
    Note("build", e_.TableBuild(db_, false, "T", false, *first));
    // The second build's result is only compared, not checked, so whatever code an engine gives
    // for an existing table must be the same on both sides.
    Note("build again without overwrite", e_.TableBuild(db_, false, "T", false, *first));
    Integer version = 0;
    Step("version", [&] { return e_.TableGetVersion(db_, "T", version); }, version);

    TffCursorID c = Open("T", "ByName", smShared);
    // Autoinc numbers follow insertion order: pear gets 1, apple 2 and fig 3. That is why the
    // name-ordered read shows 2:apple:1 3:fig:2 … 1:pear:3.
    for (auto [name, n] : {std::pair{"pear", 3}, {"apple", 1}, {"fig", 2}}) Insert(c, *first, name, n);
    TffWord32 autoInc = 0;
    Step("autoinc after three", [&] { return e_.TableGetAutoInc(c, autoInc); }, autoInc);
    // After the counter is set to 100, the next insert (kiwi) receives 101, and lime later
    // receives 102, as the expected reads show.
    Note("set autoinc", e_.TableSetAutoInc(c, 100));
    Step("autoinc after set", [&] { return e_.TableGetAutoInc(c, autoInc); }, autoInc);
    Insert(c, *first, "kiwi", 4);
    // The value is the text Read builds, so Note prints the return code 0 in front of it.
    Note("names", 0, Read(c, *first));

    // The interface's lock types are requests: 1 read, 2 write.
    bool locked = false;
    const TffLockType read = TffLockType(1), write = TffLockType(2);
    Note("lock", e_.TableLockAcquire(c, write));
    // Note prints a bool as 0 or 1, so the checks expect "0 1" for the write lock and "0 0" when
    // asking about a read lock.
    Step("locked for writing", [&] { return e_.TableIsLocked(c, write, locked); }, locked);
    Step("locked for reading", [&] { return e_.TableIsLocked(c, read, locked); }, locked);
    Note("unlock", e_.TableLockRelease(c, false));
    Step("locked after release", [&] { return e_.TableIsLocked(c, write, locked); }, locked);

    // The transaction names only this cursor's table. Lime's insert inside it must survive the
    // commit, because later reads list five records.
    Note("start with the cursor's table", e_.TransactionStartWith(db_, false, {c}));
    Insert(c, *first, "lime", 5);
    Note("commit", e_.TransactionCommit(db_));
    TffRebuildID count = 0;
    // The count runs as a rebuild whose id Finish polls. The expected line shows five records read
    // and written, and the status gone once its finish was reported.
    Note("count in the background", e_.TableGetRecCountAsync(c, count));
    Note("count finished", 0, Finish(count));
    Note("close", e_.CursorClose(c));

    // Cursor 0 means no cursor. The second add under the same name is recorded for comparison, not
    // checked.
    Note("add index without a cursor", e_.TableAddIndex(db_, 0, "T", IndexOnN("ByN", true)));
    Note("add it again", e_.TableAddIndex(db_, 0, "T", IndexOnN("ByN", true)));
    // Through the cursor: its dictionary learns the new index, so keys and
    // bookmarks on it have the new index's length.
    c = Open("T", "ByName", smExclusive);
    Integer markSize = 0;
    // Taken on ByName before the new index exists, giving a baseline for the size after switching.
    Step("bookmark size by name", [&] { return e_.CursorGetBookmarkSize(c, markSize); }, markSize);
    Note("add one through the cursor", e_.TableAddIndex(db_, c, "T", IndexOnN("ByNDown", false)));
    Note("switch to it", e_.CursorSwitchToIndex(c, "ByNDown", 0, false));
    // The test expects 29 here, the size on the new descending index.
    Step("bookmark size by number", [&] { return e_.CursorGetBookmarkSize(c, markSize); }, markSize);
    Note("by number downwards", 0, Read(c, *first));
    // Dropping through the cursor: its own index number moves down.
    Note("drop the index below the cursor's", e_.TableDropIndex(db_, c, "T", "ByN", 0));
    Note("drop the cursor's own", e_.TableDropIndex(db_, c, "T", "ByNDown", 0));
    // Gives an empty name with number 7. Like the drop above, the result is compared between
    // engines, not checked.
    Note("drop one that is not there", e_.TableDropIndex(db_, c, "T", "", 7));
    Step("bookmark size after the drop", [&] { return e_.CursorGetBookmarkSize(c, markSize); }, markSize);
    Note("back to the name index", e_.CursorSwitchToIndex(c, "ByName", 0, false));
    Note("by name", 0, Read(c, *first));
    Note("close", e_.CursorClose(c));
    TffRebuildID reindex = 0;
    // Whether ByNDown still exists depends on the drop results above. The reindex code and its
    // rebuild status are compared, not checked.
    Note("reindex", e_.TableReindex(db_, "T", "ByNDown", 0, reindex));
    Note("reindex finished", 0, Finish(reindex));

    auto second = SecondDict();
    TffRebuildID rebuild = 0;
    // Without a field map the restructure is refused. The check expects ffrcInvalidRestructure and
    // a rebuild id of -1, so the engine must set the id even when it refuses.
    Step("restructure without a map", [&] { return e_.TableRestructure(db_, "T", *second, nullptr, rebuild); }, rebuild);
    TStringList unknown;
    // A map line of the form "new=old" names the source field. Nope is no field of T, and the
    // check expects the same code as for the blank line below.
    unknown.Add("Num=Nope");
    Note("restructure naming no field", e_.TableRestructure(db_, "T", *second, &unknown, rebuild));
    TStringList blank;
    blank.Add("ID");
    blank.Add("");
    Note("restructure with a blank line", e_.TableRestructure(db_, "T", *second, &blank, rebuild));
    TStringList map;
    map.Add("ID");
    map.Add("Name");
    // ID and Name keep their names, Num takes old N, and Extra is absent. Each record therefore
    // reads with N widened to a double (1 becomes 1.000000 through std::to_string) and Extra null.
    map.Add("Num=N");
    Note("restructure", e_.TableRestructure(db_, "T", *second, &map, rebuild));
    // Finish waits for the rebuild before the table is reopened and read.
    Note("restructure finished", 0, Finish(rebuild));
    c = Open("T", "ByName", smShared);
    Note("restructured", 0, Read(c, *second));
    Note("close", e_.CursorClose(c));

    Note("rename", e_.TableRename(db_, "T", "U"));
    // T no longer exists after the rename, so this step and the second delete record each engine's
    // refusal code for comparison.
    Note("rename what is gone", e_.TableRename(db_, "T", "V"));
    bool exists = false;
    Step("old name exists", [&] { return e_.DatabaseTableExists(db_, "T", exists); }, exists);
    Step("new name exists", [&] { return e_.DatabaseTableExists(db_, "U", exists); }, exists);
    Note("delete", e_.TableDelete(db_, "U"));
    Note("delete again", e_.TableDelete(db_, "U"));
    Step("deleted exists", [&] { return e_.DatabaseTableExists(db_, "U", exists); }, exists);
    return lines_;
  }

 private:
  // Values go through operator<<, so a bool prints as 0 or 1 and a string prints as is.
  template <typename V>
  void Note(const std::string& step, TffResult rc, const V& value) {
    std::ostringstream s;
    s << step << ": " << rc << " " << value;
    lines_.push_back(s.str());
  }
  void Note(const std::string& step, TffResult rc) { lines_.push_back(step + ": " + std::to_string(rc)); }
  // The call first, then the value it set.
  template <typename F, typename V>
  void Step(const std::string& step, F call, const V& value) {
    const TffResult rc = call();
    Note(step, rc, value);
  }

  // If the open fails, c stays 0 and is returned anyway. Later steps on it then record their own
  // errors in both lists.
  TffCursorID Open(const std::string& table, const std::string& index, TffShareMode share) {
    TffCursorID c = 0;
    Note("open " + table + " on " + index, e_.TableOpen(db_, table, false, index, 0, omReadWrite, share, 5000, c, nullptr));
    return c;
  }
  void Insert(TffCursorID c, const TffDataDictionary& d, const std::string& name, Integer n) {
    // InitRecord prepares the whole record before the two fields are written. ID is left alone and
    // receives the table's autoinc number.
    std::vector<Byte> rec(size_t(d.GetRecordLength()));
    d.InitRecord(rec.data());
    // A length byte and the characters, in a buffer of the field's length.
    std::string shortName(size_t(d.GetFieldLength(1)), '\0');
    shortName[0] = char(name.size());
    shortName.replace(1, name.size(), name);
    d.SetRecordField(1, rec.data(), shortName.data());
    d.SetRecordField(2, rec.data(), &n);
    Note("insert " + name, e_.RecordInsert(c, ffsltNone, rec.data()));
  }
  // "id:name:number" of each record from the cursor's start.
  std::string Read(TffCursorID c, const TffDataDictionary& d) {
    // The result is ignored. A failed positioning shows up instead as the RecordGetNext code at
    // the end of the text.
    e_.CursorSetToBegin(c);
    std::vector<Byte> rec(size_t(d.GetRecordLength()));
    // A four-field dictionary is SecondDict, whose number is Num at position 3; otherwise the
    // number is N at position 2.
    const Integer num = d.GetFieldFromName(d.FieldCount() == 4 ? "Num" : "N");
    std::string out;
    TffResult rc = 0;
    // Loops until the first nonzero code, which ends the text as "end <code>". The checks expect
    // ffrcEOF there.
    while ((rc = e_.RecordGetNext(c, ffsltNone, rec.data())) == 0) {
      Integer id = 0;
      d.GetRecordField(0, rec.data(), &id);
      std::string name(size_t(d.GetFieldLength(1)), '\0');
      d.GetRecordField(1, rec.data(), name.data());
      // The first byte is the length, so for "pear" substr(1, 4) yields the name without its zero
      // padding.
      out += std::to_string(id) + ":" + name.substr(1, size_t(Byte(name[0]))) + ":";
      if (d.FieldCount() == 4) {
        double v = 0;
        d.GetRecordField(num, rec.data(), &v);
        // Position 2 in SecondDict is Extra, not Num, so ":null" reports that the restructure left
        // Extra unset.
        out += std::to_string(v) + (d.IsRecordFieldNull(2, rec.data()) ? ":null " : ":set ");
      } else {
        Integer v = 0;
        d.GetRecordField(num, rec.data(), &v);
        out += std::to_string(v) + " ";
      }
    }
    return out + "end " + std::to_string(rc);
  }
  // The rebuild's final status, and whether it is still there after it
  // was reported finished.
  std::string Finish(TffRebuildID id) {
    TffRebuildStatus st;
    bool present = false;
    // Polls at most 3000 times with 5 ms sleeps, about 15 seconds. It stops early on an error
    // code, an unknown id or a finished status.
    for (int i = 0; i < 3000; ++i) {
      if (e_.RebuildGetStatus(id, client_, present, st) != 0 || !present || st.rsFinished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ostringstream s;
    s << "present " << present << " finished " << st.rsFinished << " error " << st.rsErrorCode << " total "
      << st.rsTotalRecs << " read " << st.rsRecsRead << " written " << st.rsRecsWritten;
    // A second query made after the finish was reported. Its code is ignored and only presence is
    // printed, which the count check expects to be 0.
    TffRebuildStatus again;
    e_.RebuildGetStatus(id, client_, present, again);
    s << " then present " << present;
    return s.str();
  }

  TffBaseServerEngine& e_;
  TffClientID client_;
  TffDatabaseID db_;
  std::vector<std::string> lines_;
};

class RemoteTablesTest : public EngineTest {
 protected:
  // The remote engine holds a raw pointer to the transport, so it is released before the transport
  // stops and is freed. The server child is stopped once no client can reach it.
  void TearDown() override {
    remote_.reset();
    if (transport_) transport_->Stop();
    transport_.reset();
    StopServerChild(server_);
    EngineTest::TearDown();
  }
  // Starts the server in a fresh program image over `root_`/remote and
  // connects a remote engine to it.
  void Connect() {
    // All three folders must exist before the child starts: Serve uses home and cfg, and the
    // client opens data.
    const std::string dir = root_ + "/remote";
    ASSERT_TRUE(ForceDirectories(dir + "/home"));
    ASSERT_TRUE(ForceDirectories(dir + "/cfg"));
    ASSERT_TRUE(ForceDirectories(dir + "/data"));
    remoteData_ = dir + "/data";
    uint16_t port = 0;
    // The lambda turns the pipe's write end w into the spec that Serve's gate test reads, and the
    // filter makes the child run only that test. Port receives the number the child reports.
    const bool started = StartServerChild(
        "QUORVEL_TABLES_CHILD", [&](int w) { return dir + "|" + std::to_string(w); }, "RemoteTablesServerChild.*",
        server_, port);
    ASSERT_TRUE(started) << "the server did not start";

    transport_ = std::make_unique<TffLegacyTransport>();
    transport_->SetProtocol(ptTCPIP);
    // The client reaches the child on loopback at the port the child reported.
    transport_->SetServerName("server@127.0.0.1");
    transport_->SetPort(port);
    ASSERT_EQ(transport_->Start(), 0);
    remote_ = std::make_unique<TFFRemoteServerEngine>(nullptr);
    remote_->SetTransport(transport_.get());
    DWORD hash = 0;
    // ClientAdd fills client_, which later calls and rebuild-status queries use. The hash it
    // returns is not used.
    ASSERT_EQ(remote_->ClientAdd(client_, "", "Admin", "", 5000, hash), 0);
    ASSERT_EQ(remote_->DatabaseOpenNoAlias(client_, remoteData_, omReadWrite, smShared, 5000, db_), 0);
  }

  pid_t server_ = 0;
  std::string remoteData_;
  std::unique_ptr<TffLegacyTransport> transport_;
  std::unique_ptr<TFFRemoteServerEngine> remote_;
  TffClientID client_ = 0;
  TffDatabaseID db_ = 0;
};

TEST_F(RemoteTablesTest, TableOperationsReadAsOnTheInProcessEngine) {
  Connect();
  // An ASSERT inside Connect only returns from Connect, so this check is what stops the test when
  // setup failed.
  ASSERT_FALSE(HasFatalFailure());
  // Runs first on the remote engine, over remoteData_. That folder differs from the local engine's
  // data_, so the two runs never share a table.
  const std::vector<std::string> remote = Script(*remote_, client_, db_).Run();
  // A handle of another kind is refused before anything is sent.
  {
    // Table K exists in the remote database only for this block and is deleted at its end.
    ASSERT_EQ(remote_->TableBuild(db_, false, "K", false, *FirstDict()), 0);
    TffCursorID cursor = 0;
    ASSERT_EQ(remote_->TableOpen(db_, "K", false, "", 0, omReadWrite, smShared, 5000, cursor, nullptr), 0);
    TffWord32 value = 0;
    Integer version = 0;
    // Each call puts a cursor where a database handle belongs, or the reverse, and each must fail
    // with ffrcInvalidHandle. The close and delete at the end show the cursor and table stay
    // usable.
    EXPECT_EQ(remote_->TableDelete(cursor, "K"), ffrcInvalidHandle);
    EXPECT_EQ(remote_->TableGetVersion(cursor, "K", version), ffrcInvalidHandle);
    EXPECT_EQ(remote_->TableGetAutoInc(db_, value), ffrcInvalidHandle);
    EXPECT_EQ(remote_->TableLockAcquire(db_, ffsltShare), ffrcInvalidHandle);
    EXPECT_EQ(remote_->TableAddIndex(db_, db_, "K", IndexOnN("ByN", true)), ffrcInvalidHandle);
    // db_ appears among the cursors, so one wrong entry in the list is enough for the call to be
    // refused.
    EXPECT_EQ(remote_->TransactionStartWith(db_, false, {cursor, db_}), ffrcInvalidHandle);
    EXPECT_EQ(remote_->CursorClose(cursor), 0);
    EXPECT_EQ(remote_->TableDelete(db_, "K"), 0);
  }

  TffServerEngine& e = Start();
  const TffClientID local = Login();
  TffDatabaseID db = 0;
  ASSERT_EQ(e.DatabaseOpenNoAlias(local, data_, omReadWrite, smShared, 5000, db), 0);
  // The in-process engine runs the same Script with its own client and database.
  const std::vector<std::string> inProcess = Script(e, local, db).Run();
  EXPECT_EQ(e.ClientRemove(local), 0);

  ASSERT_EQ(remote.size(), inProcess.size());
  // Compared element by element so that each differing step is reported with both texts.
  for (size_t i = 0; i < remote.size(); ++i) EXPECT_EQ(remote[i], inProcess[i]);
  // And the script itself did what it says (so that two engines failing
  // alike do not pass).
  auto line = [&](const std::string& step) {
    // rfind at position 0 is a prefix test. The first line starting with the step name and a colon
    // wins, which for a repeated name such as "close" is the earliest.
    for (const auto& l : inProcess)
      if (l.rfind(step + ":", 0) == 0) return l;
    return std::string("missing " + step);
  };
  EXPECT_EQ(line("build"), "build: 0");
  EXPECT_EQ(line("autoinc after set"), "autoinc after set: 0 100");
  // Matches the insert trace in name order: apple 2, fig 3, kiwi 101, pear 1, followed by the
  // cursor's end code.
  EXPECT_EQ(line("names"), "names: 0 2:apple:1 3:fig:2 101:kiwi:4 1:pear:3 end " + std::to_string(ffrcEOF));
  EXPECT_EQ(line("locked for writing"), "locked for writing: 0 1");
  EXPECT_EQ(line("locked for reading"), "locked for reading: 0 0");
  EXPECT_EQ(line("locked after release"), "locked after release: 0 0");
  EXPECT_EQ(line("count finished"),
            "count finished: 0 present 1 finished 1 error 0 total 5 read 5 written 5 then present 0");
  EXPECT_EQ(line("by number downwards"),
            "by number downwards: 0 102:lime:5 101:kiwi:4 1:pear:3 3:fig:2 2:apple:1 end " + std::to_string(ffrcEOF));
  EXPECT_EQ(line("bookmark size by number"), "bookmark size by number: 0 29");
  // Lime, inserted inside the committed transaction, now appears between kiwi and pear.
  EXPECT_EQ(line("by name"), "by name: 0 2:apple:1 3:fig:2 101:kiwi:4 102:lime:5 1:pear:3 end " + std::to_string(ffrcEOF));
  EXPECT_EQ(line("restructured"), "restructured: 0 2:apple:1.000000:null 3:fig:2.000000:null 101:kiwi:4.000000:null "
                                  "102:lime:5.000000:null 1:pear:3.000000:null end " + std::to_string(ffrcEOF));
  EXPECT_EQ(line("restructure without a map"),
            "restructure without a map: " + std::to_string(ffrcInvalidRestructure) + " " +
                std::to_string(TffRebuildID(-1)));
  EXPECT_EQ(line("restructure naming no field"), "restructure naming no field: 10038");
  EXPECT_EQ(line("restructure with a blank line"), "restructure with a blank line: 10038");
  EXPECT_EQ(line("delete"), "delete: 0");
  EXPECT_EQ(line("deleted exists"), "deleted exists: 0 0");
}

// The server's side of the table bodies, fed directly: every length and
// count is checked against what came, and a handle of another client is
// refused whatever else the body says.
class TableBodiesTest : public ManagerRequestTest {
 protected:
  // The body is taken by value, the dictionary's stream is appended as raw bytes, and the grown
  // copy is returned, so the caller's body is left unchanged.
  static TffBody Dictionary(TffBody body, TffDataDictionary& dict) {
    TMemoryStream s;
    dict.WriteToStream(s);
    return body.Bytes(s.Memory(), size_t(s.Size()));
  }
};

TEST_F(TableBodiesTest, ShortMalformedAndForeignBodiesAreRefused) {
  TffServerEngine& e = Start();
  TffEngineManager m(e);
  auto logIn = [&]() {
    const uint32_t id = m.AddClient({"Admin", 5000, 21300, ""}).clientID;
    EXPECT_EQ(m.Process(Msg(id, ffnmCheckSecureComms, TffBody())).error, 0);
    return id;
  };
  // Two clients are logged in: a sends every case, while b only owns the database handle used by
  // the cross-client cases.
  const uint32_t a = logIn(), b = logIn();
  auto open = [&](uint32_t client) {
    auto r = m.Process(Msg(client, 0x0105, TffBody().Path(data_).U8(omReadWrite).U8(smShared).U32(1000)));
    EXPECT_EQ(r.error, 0);
    // A reply of any other length yields handle 0, and the EXPECT above has already reported that
    // failure.
    return r.data.size() == 4 ? ffGetU32(r.data.data()) : 0u;
  };
  const uint32_t db = open(a), otherDb = open(b);
  auto dict = FirstDict();
  const TffBody build = Dictionary(TffBody().U32(db).U8(0).Name("T"), *dict);
  ASSERT_EQ(m.Process(Msg(a, ffnmBuildTable, build)).error, 0);
  auto table = m.Process(
      Msg(a, ffnmOpenTable, TffBody().U32(db).Name("T").Name("ByName").U32(0).U8(omReadWrite).U8(smShared).U32(1000)));
  ASSERT_EQ(table.error, 0);
  const uint32_t cur = ffGetU32(table.data.data());

  // The complete add-index body is copied to wholeIndex. cutIndex is then rebuilt from all but its
  // last byte, so the two differ only in length, and the whole body is accepted near the end.
  TffBody cutIndex = TffBody().U32(db).U32(0).Name("T");
  ffWriteIndexDescriptor(cutIndex, IndexOnN("ByN", true));
  TffBody wholeIndex = cutIndex;
  cutIndex = TffBody();
  {
    const auto whole = wholeIndex.Span();
    cutIndex.Bytes(whole.data(), whole.size() - 1);
  }
  // The build body that succeeded above, plus one extra byte.
  TffBody withTrailing = build;
  withTrailing.U8(0);
  TffBody noMapEnd = Dictionary(TffBody().U32(db).Name("T"), *dict);
  // Restructure bodies that end inside the field map: a length byte 3 followed by two characters
  // here, and a length byte 9 followed by four below.
  noMapEnd.U8(3).Bytes("ID", 2);
  TffBody lineTooLong = Dictionary(TffBody().U32(db).Name("T"), *dict);
  lineTooLong.U8(9).Bytes("Name", 4);
  // The count is written independently of the cursors that follow, so a case can claim more
  // cursors than it carries, or a negative number.
  auto startWith = [&](int32_t dbHandle, int32_t count, std::vector<int32_t> cursors) {
    TffBody body;
    ffWriteTaggedInteger(body, dbHandle);
    ffWriteTaggedBoolean(body, false);
    ffWriteTaggedInteger(body, count);
    for (int32_t c : cursors) ffWriteTaggedInteger(body, c);
    return body;
  };
  struct Case {
    const char* name;
    int32_t msg;
    TffBody body;
    TffResult expected;
  };
  const Case cases[] = {
      {"build with no dictionary", ffnmBuildTable, TffBody().U32(db).U8(0).Name("T"), ffrcReplyMismatch},
      {"build with a broken dictionary", ffnmBuildTable, TffBody().U32(db).U8(0).Name("T").U32(0x01020304),
       ffrcReplyMismatch},
      {"build with bytes after the dictionary", ffnmBuildTable, withTrailing, ffrcReplyMismatch},
      {"build in another's database", ffnmBuildTable, Dictionary(TffBody().U32(otherDb).U8(1).Name("X"), *dict),
       ffrcInvalidHandle},
      {"index descriptor cut short", ffnmAddIndex, cutIndex, ffrcReplyMismatch},
      {"add index through another's cursor", ffnmAddIndex,
       [&] {
         TffBody x = TffBody().U32(db).U32(cur + 1000).Name("T");
         ffWriteIndexDescriptor(x, IndexOnN("ByN", true));
         return x;
       }(),
       ffrcInvalidHandle},
      {"drop index with no number", ffnmDropIndex, TffBody().U32(db).U32(0).Name("T").Name("ByName"),
       ffrcReplyMismatch},
      {"field map without its end", ffnmRestructureTable, noMapEnd, ffrcReplyMismatch},
      {"field map line past the body", ffnmRestructureTable, lineTooLong, ffrcReplyMismatch},
      {"rename with one name", ffnmRenameTable, TffBody().U32(db).Name("T"), ffrcReplyMismatch},
      {"delete another's table", ffnmDeleteTable, TffBody().U32(otherDb).Name("T"), ffrcInvalidHandle},
      {"version without a name", ffnmGetTableVersion, TffBody().U32(db), ffrcReplyMismatch},
      {"set autoinc without a value", ffnmSetTableAutoIncValue, TffBody().U32(cur), ffrcReplyMismatch},
      {"lock without a type", ffnmAcqTableLock, TffBody().U32(cur), ffrcReplyMismatch},
      {"release without the all flag", ffnmRelTableLock, TffBody().U32(cur).U8(0), ffrcReplyMismatch},
      {"more cursors than bytes", ffnmStartTransactionWith, startWith(int32_t(db), 1000, {int32_t(cur)}),
       ffrcReplyMismatch},
      {"a negative count", ffnmStartTransactionWith, startWith(int32_t(db), -1, {}), ffrcReplyMismatch},
      {"an untagged handle", ffnmStartTransactionWith, TffBody().U32(db), ffrcReplyMismatch},
      {"another's database with own cursor", ffnmStartTransactionWith, startWith(int32_t(otherDb), 1, {int32_t(cur)}),
       ffrcInvalidHandle},
  };
  // Every case is sent by client a. SCOPED_TRACE names the case whenever its code differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.Process(Msg(a, c.msg, c.body)).error, c.expected);
  }
  // The table is untouched by all of it, and whole bodies are served.
  bool exists = false;
  // The refused build of X in b's database must leave no table behind.
  ASSERT_EQ(e.DatabaseTableExists(otherDb, "X", exists), 0);
  EXPECT_FALSE(exists);
  // The same helper with a truthful count of one is accepted. The transaction is then ended so
  // that later requests run outside it.
  EXPECT_EQ(m.Process(Msg(a, ffnmStartTransactionWith, startWith(int32_t(db), 1, {int32_t(cur)}))).error, 0);
  EXPECT_EQ(m.Process(Msg(a, ffnmEndTransaction, TffBody().U32(db).U8(0))).error, 0);
  EXPECT_EQ(m.Process(Msg(a, 0x0702, TffBody().U32(cur))).error, 0);
  EXPECT_EQ(m.Process(Msg(a, ffnmAddIndex, wholeIndex)).error, 0);
  // An unknown rebuild is reported absent, not as a rebuild at zero.
  auto status = m.Process(Msg(a, ffnmGetRebuildStatus, TffBody().U32(12345)));
  ASSERT_EQ(status.error, 0);
  // The reply is the status in wire form plus one final byte, which is 0 for a rebuild that is
  // absent.
  ASSERT_EQ(status.data.size(), TffRebuildStatus::kWireSize + 1);
  EXPECT_EQ(status.data.back(), 0);
}

// A handle of another kind is refused before anything is sent: the remote
// engine here has no transport at all.
TEST(RemoteTablesHandles, AHandleOfAnotherKindIsRefused) {
  // No transport is set, so ffrcInvalidHandle from every call shows that the handle check needs no
  // server.
  TFFRemoteServerEngine remote(nullptr);
  TffDataDictionary dict(4096);
  TffRebuildID id = 0;
  TffWord32 value = 0;
  Integer version = 0;
  bool flag = false;
  // None of 0, 1 and 77 was issued by this engine as a database or a cursor.
  for (DWORD h : {DWORD(0), DWORD(1), DWORD(77)}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(remote.TableBuild(h, false, "T", false, dict), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableDelete(h, "T"), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableRename(h, "T", "U"), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableAddIndex(h, 0, "T", IndexOnN("ByN", true)), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableDropIndex(h, 0, "T", "ByN", 0), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableReindex(h, "T", "ByN", 0, id), ffrcInvalidHandle);
    // A refused reindex still sets the id to -1, so a caller never reads a stale rebuild id.
    EXPECT_EQ(id, TffRebuildID(-1));
    EXPECT_EQ(remote.TableRestructure(h, "T", dict, nullptr, id), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableGetVersion(h, "T", version), ffrcInvalidHandle);
    EXPECT_EQ(remote.TransactionStartWith(h, false, {h}), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableGetRecCountAsync(h, id), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableGetAutoInc(h, value), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableSetAutoInc(h, 5), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableIsLocked(h, ffsltShare, flag), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableLockAcquire(h, ffsltShare), ffrcInvalidHandle);
    EXPECT_EQ(remote.TableLockRelease(h, true), ffrcInvalidHandle);
  }
}

// The value writer's integers take the smallest form that holds them; a
// handle past 16 bits must come back whole.
TEST(TableBodyParts, TaggedIntegersAndIndexDescriptorsComeBackWhole) {
  // Each pair is a value and its encoded size. Values in -128..127 take 2 bytes, the rest of the
  // 16-bit range takes 3, and everything else takes 5. The pairs sit on each boundary; for
  // example, 127 takes 2 and 128 takes 3.
  const std::pair<int32_t, size_t> ints[] = {{0, 2},      {-128, 2},   {127, 2},       {128, 3},          {-129, 3},
                                             {32767, 3},  {-32768, 3}, {32768, 5},     {-32769, 5},       {INT32_MAX, 5},
                                             {INT32_MIN, 5}};
  for (auto [value, size] : ints) {
    SCOPED_TRACE(value);
    TffBody b;
    ffWriteTaggedInteger(b, value);
    EXPECT_EQ(b.Size(), size);
    TffReplyReader in(b.Span());
    int32_t back = 0;
    EXPECT_TRUE(ffReadTaggedInteger(in, back));
    EXPECT_EQ(back, value);
    // Dropping the last byte must make the read fail rather than return a partial value.
    TffReplyReader cut(b.Span().first(size - 1));
    EXPECT_FALSE(ffReadTaggedInteger(cut, back));
  }

  TffIndexDescriptor x = IndexOnN("ByN", false);
  // Setting slot 15 of both lists and the case flag checks that the round trip carries more than
  // what IndexOnN sets.
  x.idFields[15] = 9;
  x.idFieldIHList[15] = "Helper";
  x.idNoCase = true;
  TffBody b;
  ffWriteIndexDescriptor(b, x);
  // The encoded descriptor has the fixed size ffcIndexDescWireSize, and reading it back must
  // consume exactly that many bytes.
  ASSERT_EQ(b.Size(), ffcIndexDescWireSize);
  TffReplyReader in(b.Span());
  TffIndexDescriptor y;
  ASSERT_TRUE(ffReadIndexDescriptor(in, y));
  EXPECT_EQ(in.Left(), 0u);
  // std::tie compares all nine members at once, and a mismatch prints both tuples.
  EXPECT_EQ(std::tie(y.idName, y.idDesc, y.idCount, y.idKeyLen, y.idFields, y.idFieldIHList, y.idDups, y.idAscend,
                     y.idNoCase),
            std::tie(x.idName, x.idDesc, x.idCount, x.idKeyLen, x.idFields, x.idFieldIHList, x.idDups, x.idAscend,
                     x.idNoCase));
}

}  // namespace
