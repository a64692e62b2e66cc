// A table file that another user renames, replaces or links while the
// engine has it open, and hard links in folders others may write: no save
// is acknowledged that went into a file the table's name no longer leads
// to, and no file reached through another link is served from a folder
// other users may write.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/hardlinks.h"
#include "support/raw_file.h"
#include "db/storage/ffsrjrnl.h"
#include "table_ops.h"

namespace {

class EngineTableFileSwapTest : public TableOps {
 protected:
  std::string File(const std::string& table) const { return data_ + "/" + table + ".FF2"; }
  // The K values of the table "T" after a new engine started on the folder.
  void Restart() {
    for (TffClientID c : clients_) engine_->ClientRemove(c);
    clients_.clear();
    Start();
    db_ = Connect();
  }
  std::vector<Integer> KeysAfterRestart() {
    Restart();
    const TffCursorID c = Open("T", "ByK");
    std::vector<Integer> ks;
    for (Integer k = Next(c); k >= 0; k = Next(c)) ks.push_back(k);
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return ks;
  }
  // A record whose key and text are both `k`.
  TffResult Save(TffCursorID c, Integer k) { return Insert(c, k, std::to_string(k)); }
  bool Logged(const std::string& words) const { return log_.All().find(words) != std::string::npos; }
};

// Each way of taking the table's name from the open file: the save made
// meanwhile answers an error naming the file and is not kept; once the file
// is back under its name, saves go on and are kept.
TEST_F(EngineTableFileSwapTest, ASaveIsRefusedWhileTheNameLeadsElsewhere) {
  ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
  const std::string file = File("T"), aside = data_ + "/T.aside";
  struct Case {
    const char* what;
    std::function<void()> take, giveBack;
  };
  const Case cases[] = {
      {"renamed aside", [&] { ASSERT_EQ(rename(file.c_str(), aside.c_str()), 0); },
       [&] { ASSERT_EQ(rename(aside.c_str(), file.c_str()), 0); }},
      {"a link in its place",
       [&] {
         ASSERT_EQ(rename(file.c_str(), aside.c_str()), 0);
         ASSERT_EQ(symlink(aside.c_str(), file.c_str()), 0);
       },
       [&] { ASSERT_EQ(rename(aside.c_str(), file.c_str()), 0); }},
      {"a junk file in its place",
       [&] {
         ASSERT_EQ(rename(file.c_str(), aside.c_str()), 0);
         WriteText(file, std::string(8192, 'J'));
       },
       [&] { ASSERT_EQ(rename(aside.c_str(), file.c_str()), 0); }},
  };
  TffCursorID c = Open("T", "ByK");
  Integer k = 0;
  std::vector<Integer> kept;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_EQ(Save(c, ++k), 0);
    kept.push_back(k);
    cs.take();
    log_.lines.clear();
    // Inside a transaction and as a single insert.
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(Save(c, ++k), 0);
    EXPECT_EQ(engine_->TransactionCommit(db_), 15368);
    EXPECT_EQ(engine_->TransactionRollback(db_), 0);
    EXPECT_EQ(Save(c, ++k), 15368);
    // Written for the first; the same failure of the table coming back
    // within the log's interval is counted, not written afresh.
    EXPECT_EQ(Logged(file + ", error " + std::to_string(ESTALE) + ", the file was renamed, replaced or removed"),
              &cs == &cases[0])
        << log_.All();
    cs.giveBack();
    ASSERT_EQ(Save(c, ++k), 0);
    kept.push_back(k);
  }
  ASSERT_EQ(engine_->CursorClose(c), 0);
  EXPECT_EQ(KeysAfterRestart(), kept);
}

// A commit refused because the file was swapped leaves its transaction for
// the rollback, spoilt. A client that goes on without that rollback (lost on
// the way, or the client took the failed commit for the end) gets no save
// acknowledged on top of it: its next start, write or commit answers 15443
// with the whole transaction rolled back, and the save after that is kept.
TEST_F(EngineTableFileSwapTest, NoSaveIsAcknowledgedOnTopOfAFailedCommit) {
  ASSERT_EQ(engine_->TableBuild(db_, false, "T", false, dict_), 0);
  const std::string file = File("T"), aside = data_ + "/T.aside";
  TffCursorID c = Open("T", "ByK");
  struct Case {
    const char* what;
    std::function<TffResult(Integer)> save;
    Integer acks = 0;  // which save an answer 0 acknowledges: this one, or the one before
  };
  const Case cases[] = {
      {"a transaction started again",
       [&](Integer k) {
         TffResult r = engine_->TransactionStart(db_, false);
         if (r == 0) r = Save(c, k);
         if (r == 0) r = engine_->TransactionCommit(db_);
         return r;
       }},
      {"a single insert", [&](Integer k) { return Save(c, k); }},
      {"a commit again", [&](Integer) { return engine_->TransactionCommit(db_); }, -1},
  };
  Integer k = 0;
  std::vector<Integer> kept;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ASSERT_EQ(Save(c, ++k), 0);
    kept.push_back(k);
    ASSERT_EQ(rename(file.c_str(), aside.c_str()), 0);
    WriteText(file, std::string(8192, 'J'));
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(Save(c, ++k), 0);
    ASSERT_EQ(engine_->TransactionCommit(db_), 15368);
    ASSERT_EQ(rename(aside.c_str(), file.c_str()), 0);
    // No rollback.
    const TffResult r = cs.save(++k);
    EXPECT_EQ(r, 15443);
    if (r == 0) kept.push_back(k + cs.acks);  // what the client now believes
    EXPECT_EQ(engine_->TransactionRollback(db_), ffrcNoTransaction) << "the spoilt transaction is gone";
    ASSERT_EQ(Save(c, ++k), 0);
    kept.push_back(k);
  }
  ASSERT_EQ(engine_->CursorClose(c), 0);
  EXPECT_EQ(KeysAfterRestart(), kept);
}

// A hard link to a table elsewhere, in a folder others may write, is
// refused and named; the same link in a folder only the engine's user may
// write is served (backups by hard links make such links).
TEST_F(EngineTableFileSwapTest, HardLinksAreRefusedOnlyWhereOthersMayWrite) {
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_TRUE(ForceDirectories(elsewhere));
  TffDatabaseID other = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(clients_[0], elsewhere, omReadWrite, smShared, 5000, other), 0);
  ASSERT_EQ(engine_->TableBuild(other, false, "Secret", false, dict_), 0);
  {
    TffCursorID c = Open("Secret", "ByK", other);
    ASSERT_EQ(Insert(c, 7, "secret"), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  ASSERT_EQ(engine_->DatabaseClose(other), 0);
  const std::string target = elsewhere + "/Secret.FF2", link = File("Linked");
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  const std::string before = RawFileBytes(target);
  struct Case {
    mode_t mode;
    bool served;
  };
  for (const Case cs : {Case{0700, true}, Case{0755, true}, Case{02770, false}, Case{03770, false}, Case{0757, false}}) {
    SCOPED_TRACE(cs.mode);
    ASSERT_EQ(chmod(data_.c_str(), cs.mode), 0);
    // A new engine: one keeps a table it has opened open for a while.
    Restart();
    for (TffOpenMode mode : {omReadOnly, omReadWrite}) {
      TffCursorID c = 0;
      const TffResult r = engine_->TableOpen(db_, "Linked", false, "", 0, mode, smShared, 5000, c, nullptr);
      if (cs.served) {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(Next(c), 7);
        EXPECT_EQ(engine_->CursorClose(c), 0);
      } else {
        EXPECT_EQ(r, 15361);
        // Words that say what to do, in the log and for the client alike.
        const std::string words = link + " cannot be opened: it has more than one hard link";
        EXPECT_TRUE(Logged(words)) << log_.All();
        const std::string told = ffTakeResultText(r);
        EXPECT_NE(told.find(words), std::string::npos) << told;
        EXPECT_NE(told.find("remove the extra link"), std::string::npos) << told;
      }
    }
  }
  EXPECT_TRUE(RawFileBytes(target) == before) << "the table outside the folder changed";
  ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
}

}  // namespace

// A journal in a folder others may write naming a hard link there to a
// table elsewhere: the recovery at the folder's open writes nothing through
// the link, and says which file it refused.
TEST_F(EngineTableFileSwapTest, AJournalWritesNothingThroughAHardLink) {
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_TRUE(ForceDirectories(elsewhere));
  TffDatabaseID other = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(clients_[0], elsewhere, omReadWrite, smShared, 5000, other), 0);
  ASSERT_EQ(engine_->TableBuild(other, false, "Secret", false, dict_), 0);
  ASSERT_EQ(engine_->DatabaseClose(other), 0);
  for (TffClientID c : clients_) engine_->ClientRemove(c);
  clients_.clear();
  engine_.reset();
  const std::string target = elsewhere + "/Secret.FF2", link = File("t");
  ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(data_.c_str(), 02770), 0);
  const std::string before = RawFileBytes(target);
  const std::string image(4096, 'R');
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  b.Add("t.FF2", 1, false, reinterpret_cast<const Byte*>(image.data()), DWORD(image.size()));
  b.SetComplete(true);
  WriteText(data_ + "/9.FF$", std::string(b.Bytes().begin(), b.Bytes().end()));

  Start();
  const TffClientID c = Login();
  clients_.push_back(c);
  TffDatabaseID d = 0;
  engine_->DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, d);
  EXPECT_TRUE(RawFileBytes(target) == before) << "the table outside the folder changed";
  EXPECT_TRUE(Logged(link)) << log_.All();
  ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
}

namespace {

// A member of a team that may write the folder: a uid and gid no account
// has, which root may take on without one being made.
constexpr uid_t kTeamMate = 64917;
constexpr gid_t kTeamGroup = 64917;

// Runs `step` in a process of the team mate; what it answers (0, or an
// errno value), or -1 when that process did not end normally.
int AsTeamMate(const std::function<int()>& step) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only system calls from here on: the test's threads' locks were
    // copied in whatever state they were in.
    if (setgroups(0, nullptr) != 0 || setgid(kTeamGroup) != 0 || setuid(kTeamMate) != 0) _exit(126);
    _exit(step());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 126) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// A team folder (3770, the engine's user's, the team's group) where the
// kernel lets a member link files he may not write: he links the engine's
// FFSTRAN.CFG under two journal names and a table under a second name. One
// open of the folder serves it: the journal names and the mark (now with
// three links) are set aside and named together, the linked table is left
// unread with words that say what to do, and the other table is served and
// takes saves that a later open keeps. Before, every open was refused for
// the first journal name ("cannot be read"), one name per open.
TEST_F(EngineTableFileSwapTest, LinksAMemberPutsInATeamFolderAreSetAsideOrLeftUnreadAllAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to link files as another user";
  ProtectedHardlinks hardlinks;
  if (!hardlinks.Usable()) GTEST_SKIP() << "cannot change fs.protected_hardlinks here";
  for (const char* table : {"T", "U"}) {
    ASSERT_EQ(engine_->TableBuild(db_, false, table, false, dict_), 0);
    const TffCursorID c = Open(table, "ByK");
    for (Integer k = 1; k <= 3; ++k) ASSERT_EQ(Save(c, k), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  for (TffClientID c : clients_) engine_->ClientRemove(c);
  clients_.clear();
  engine_.reset();
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(chown(data_.c_str(), geteuid(), kTeamGroup), 0);
  ASSERT_EQ(chmod(data_.c_str(), 03770), 0);
  const std::string mark = data_ + "/" + ffcTransConfigName;
  const std::vector<std::pair<std::string, std::string>> links = {
      {mark, data_ + "/S_mark5.FF$"}, {mark, data_ + "/S_mark6.FF$"}, {File("T"), File("Mine")}};
  ASSERT_TRUE(hardlinks.Off());
  for (const auto& [target, name] : links) {
    EXPECT_EQ(AsTeamMate([&] { return ::link(target.c_str(), name.c_str()) == 0 ? 0 : errno; }), 0) << name;
  }
  ASSERT_TRUE(hardlinks.Back());

  Start();
  log_.lines.clear();
  db_ = Connect();
  ASSERT_NE(db_, 0u) << log_.All();
  for (const std::string& name : {data_ + "/S_mark5.FF$", data_ + "/S_mark6.FF$", mark}) {
    EXPECT_TRUE(Logged(name + " has more than one hard link")) << log_.All();
    EXPECT_TRUE(std::filesystem::exists(name + ffcForeignSuffix)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(data_ + "/S_mark5.FF$"));
  for (const char* table : {"T", "Mine"}) {
    TffCursorID c = 0;
    const TffResult r = engine_->TableOpen(db_, table, false, "", 0, omReadOnly, smShared, 5000, c, nullptr);
    EXPECT_EQ(r, 15361) << table;
    const std::string told = ffTakeResultText(r);
    EXPECT_NE(told.find(File(table) + " cannot be opened: it has more than one hard link"), std::string::npos) << told;
    EXPECT_NE(told.find("remove the extra link"), std::string::npos) << told;
  }
  TffCursorID u = Open("U", "ByK");
  ASSERT_EQ(Save(u, 4), 0);
  ASSERT_EQ(engine_->CursorClose(u), 0);
  Restart();
  u = Open("U", "ByK");
  std::vector<Integer> ks;
  for (Integer k = Next(u); k >= 0; k = Next(u)) ks.push_back(k);
  EXPECT_EQ(ks, (std::vector<Integer>{1, 2, 3, 4}));
  EXPECT_EQ(engine_->CursorClose(u), 0);
  ASSERT_EQ(chmod(data_.c_str(), 0755), 0);
}

namespace {

// Writers that save a BLOB and a record each, one in three rolled back,
// while the others wait for the table: every save acknowledged reads back
// with its own BLOB, and no save meets another's BLOB space.
class EngineBLOBSpaceTest : public TableOps {};

TEST_F(EngineBLOBSpaceTest, RollbacksBesideOtherWritersHandOutNoBLOBSpaceTwice) {
  TffDataDictionary d(4096);
  ASSERT_NO_FATAL_FAILURE(BuildKeyAndBLOB(d, "B"));
  constexpr int kWriters = 4, kSaves = 150;
  std::vector<TffDatabaseID> dbs;
  for (int w = 0; w < kWriters; ++w) dbs.push_back(Connect(20000));
  std::vector<std::vector<Integer>> kept(kWriters);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const TffDatabaseID db = dbs[size_t(w)];
      TffCursorID c = 0;
      if (engine_->TableOpen(db, "B", false, "ByK", 0, omReadWrite, smShared, 20000, c, nullptr) != 0) {
        errors[size_t(w)] = "open";
        return;
      }
      std::vector<Byte> rec(size_t(d.GetRecordLength()));
      for (int n = 0; n < kSaves; ++n) {
        const Integer k = w * 100000 + n;
        // A BLOB of its own size and bytes, so that a mix-up shows.
        const std::string text(size_t(100 + (k % 7) * 150), char('a' + k % 26));
        TffInt64 blob;
        TffResult r = engine_->TransactionStart(db, false);
        if (r == 0) r = engine_->BLOBCreate(c, blob);
        if (r == 0) r = engine_->BLOBWrite(c, blob, 0, DWORD(text.size()), text.data());
        if (r == 0) {
          d.InitRecord(rec.data());
          d.SetRecordField(0, rec.data(), &k);
          d.SetRecordField(1, rec.data(), &blob);
          r = engine_->RecordInsert(c, ffsltNone, rec.data());
        }
        if (r == 0 && n % 3 == 1) {
          engine_->TransactionRollback(db);
          continue;
        }
        if (r == 0) r = engine_->TransactionCommit(db);
        if (r != 0) {
          engine_->TransactionRollback(db);
          errors[size_t(w)] += " " + std::to_string(r);
          continue;
        }
        kept[size_t(w)].push_back(k);
      }
      engine_->CursorClose(c);
    });
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(errors[size_t(w)], "") << "writer " << w;
  const TffCursorID c = Open("B", "ByK");
  std::vector<Byte> rec(size_t(d.GetRecordLength()));
  std::vector<Integer> found;
  while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
    Integer k = 0;
    TffInt64 blob;
    d.GetRecordField(0, rec.data(), &k);
    d.GetRecordField(1, rec.data(), &blob);
    const std::string want(size_t(100 + (k % 7) * 150), char('a' + k % 26));
    std::string got(want.size() + 10, '\0');
    DWORD read = 0;
    ASSERT_EQ(engine_->BLOBRead(c, blob, 0, DWORD(got.size()), got.data(), read), 0) << k;
    got.resize(read);
    EXPECT_EQ(got, want) << k;
    found.push_back(k);
  }
  EXPECT_EQ(engine_->CursorClose(c), 0);
  std::vector<Integer> all;
  for (const auto& ks : kept) all.insert(all.end(), ks.begin(), ks.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(found, all);
}

}  // namespace
