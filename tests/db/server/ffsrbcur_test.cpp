#include "db/server/ffsrbcur.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "db/server/ffsrcur.h"
#include "table_ops.h"

namespace {

// Tables of (K Int32, Text BLOB) records: "Src" holds K 1 with a page of
// text and K 2 with a null BLOB; "Dst" has the same layout and is empty.
class BaseCursorTest : public TableOps {
 protected:
  void SetUp() override {
    TableOps::SetUp();
    pages_.AddField("K", "", fftInt32, 0, 0, true, nullptr);
    pages_.AddField("Text", "", fftBLOBMemo, 0, 0, false, nullptr);
    ASSERT_EQ(engine_->TableBuild(db_, false, "Src", false, pages_), 0);
    ASSERT_EQ(engine_->TableBuild(db_, false, "Dst", false, pages_), 0);
    src_ = Open("Src");
    dst_ = Open("Dst");
    ASSERT_EQ(engine_->BLOBCreate(src_, text_), 0);
    ASSERT_EQ(engine_->BLOBWrite(src_, text_, 0, DWORD(kText.size()), kText.data()), 0);
    ASSERT_EQ(InsertPage(src_, 1, &text_), 0);
    ASSERT_EQ(InsertPage(src_, 2, nullptr), 0);
  }
  TffResult InsertPage(TffCursorID c, Integer k, const TffInt64* blob) {
    std::vector<Byte> rec(size_t(pages_.GetRecordLength()));
    pages_.InitRecord(rec.data());
    pages_.SetRecordField(0, rec.data(), &k);
    if (blob) pages_.SetRecordField(1, rec.data(), blob);
    return engine_->RecordInsert(c, ffsltNone, rec.data());
  }
  // A link added in a transaction of its own, as the engine's writes are.
  TffInt64 Link(TffCursorID c, const std::string& table, const TffInt64& nr) {
    TffInt64 link;
    EXPECT_EQ(engine_->TransactionStart(db_, false), 0);
    EXPECT_EQ(Cursor(c)->BLOBLinkAdd(table, nr, link), 0);
    EXPECT_EQ(engine_->TransactionCommit(db_), 0);
    return link;
  }
  std::shared_ptr<TffSrCursor> Cursor(TffCursorID c) {
    return engine_->Handles().FindAs<TffSrCursor>(c, TffSrKind::Cursor);
  }
  // The text of a BLOB read through the engine, or "#code" for a failure.
  std::string ReadText(TffCursorID c, const TffInt64& nr) {
    DWORD len = 0;
    if (TffResult r = engine_->BLOBGetLength(c, nr, len)) return "#" + std::to_string(r);
    std::string s(len, '\0');
    DWORD got = 0;
    if (TffResult r = engine_->BLOBRead(c, nr, 0, len + 10, s.data(), got)) return "#" + std::to_string(r);
    s.resize(got);
    return s;
  }
  // Each record of a cursor's table in K order: K and the BLOB's text
  // ("null" for a null BLOB field).
  std::vector<std::pair<Integer, std::string>> Pages(TffCursorID c) {
    std::vector<std::pair<Integer, std::string>> out;
    std::vector<Byte> rec(size_t(pages_.GetRecordLength()));
    EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
    while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
      Integer k = 0;
      pages_.GetRecordField(0, rec.data(), &k);
      TffInt64 nr;
      out.emplace_back(k, pages_.GetRecordField(1, rec.data(), &nr) ? "null" : ReadText(c, nr));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static Integer CodeOf(const std::function<TffResult()>& f) {
    try {
      return f();
    } catch (const EffException& e) {
      return e.ErrorCode();
    }
  }

  // A page of text whose last bytes are "end".
  const std::string kText = [] {
    std::string s(3003, 'p');
    s[3000] = 'e';
    s[3001] = 'n';
    s[3002] = 'd';
    return s;
  }();
  TffDataDictionary pages_{4096};
  TffCursorID src_ = 0, dst_ = 0;
  TffInt64 text_;
};

TEST_F(BaseCursorTest, ALinkReadsTheBLOBOfTheOtherTableThroughOneCursorPerTable) {
  std::shared_ptr<TffSrCursor> dst = Cursor(dst_);
  const TffInt64 link = Link(dst_, "Src", text_), again = Link(dst_, "SRC", text_);
  EXPECT_EQ(ReadText(dst_, link), kText);
  EXPECT_EQ(ReadText(dst_, again), kText);
  DWORD got = 0;
  char part[4] = {};
  ASSERT_EQ(engine_->BLOBRead(dst_, link, 3000, 3, part, got), 0);
  EXPECT_EQ(std::string(part, got), "end") << "from an offset";
  EXPECT_EQ(dst->LinkedCursorCount(), 1) << "the table's name in any case is the same table";
  // The other table stays open while the cursor that read it lives.
  ASSERT_EQ(engine_->CursorClose(src_), 0);
  EXPECT_EQ(engine_->TableDelete(db_, "Src"), ffrcTableOpen);
  ASSERT_EQ(engine_->CursorClose(dst_), 0);
  EXPECT_EQ(engine_->TableDelete(db_, "Src"), 0) << "closing the cursor closed its linked cursor";
}

// A link that cannot be followed answers the failure, never an empty BLOB.
TEST_F(BaseCursorTest, ALinkThatCannotBeFollowedAnswersTheFailure) {
  TffInt64 gone;
  ASSERT_EQ(engine_->BLOBCreate(src_, gone), 0);
  ASSERT_EQ(engine_->BLOBDelete(src_, gone), 0);
  const TffInt64 toMissingTable = Link(dst_, "Missing", text_), toDeletedBLOB = Link(dst_, "Src", gone),
                 toBadName = Link(dst_, "Src.FF2", text_);
  const struct {
    const char* what;
    TffInt64 nr;
    std::string want;
  } cases[] = {
      {"a table that is not there", toMissingTable, "#" + std::to_string(ffrcNoSuchTable)},
      {"a BLOB deleted in the other table", toDeletedBLOB, "#11896"},
      {"a table name that is no table name", toBadName, "#" + std::to_string(ffrcInvalidTableName)},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadText(dst_, c.nr), c.want) << c.what;
}

// Links to links are followed, but only so far: links that lead back to
// themselves (as a damaged file may hold) end in a failure, not in a
// stack that overflows.
TEST_F(BaseCursorTest, ALongChainOfLinksEndsInAFailure) {
  std::vector<TffInt64> chain{text_};
  // Each link names the last one, which lies in the other table.
  for (int i = 1; i <= 10; ++i) chain.push_back(Link(i % 2 ? dst_ : src_, i % 2 ? "Src" : "Dst", chain.back()));
  EXPECT_EQ(ReadText(dst_, chain[3]), kText) << "three links";
  EXPECT_EQ(ReadText(src_, chain[8]), kText) << "eight links";
  EXPECT_EQ(ReadText(dst_, chain[9]), "#11896") << "nine links";
}

// The three BLOB modes of a bulk copy, and what each copy keeps once the
// source table is gone.
TEST_F(BaseCursorTest, CopyRecordsLeavesCopiesOrLinksTheBLOBs) {
  using PageList = std::vector<std::pair<Integer, std::string>>;
  const std::string missing = "#" + std::to_string(ffrcNoSuchTable);
  const struct {
    TffBLOBCopyMode mode;
    PageList copied, withoutSource;
  } cases[] = {
      {ffbcmNoCopy, {{1, "null"}, {2, "null"}}, {{1, "null"}, {2, "null"}}},
      {ffbcmCreateNew, {{1, kText}, {2, "null"}}, {{1, kText}, {2, "null"}}},
      {ffbcmCreateLink, {{1, kText}, {2, "null"}}, {{1, missing}, {2, "null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    ASSERT_EQ(engine_->TableBuild(db_, true, "Copy", false, pages_), 0);
    const TffCursorID copy = Open("Copy");
    ASSERT_EQ(Cursor(copy)->CopyRecords(*Cursor(src_), c.mode), 0);
    EXPECT_EQ(Pages(copy), c.copied);
    // The source table goes; a fresh cursor has no linked cursor that
    // still holds it.
    ASSERT_EQ(engine_->CursorClose(copy), 0);
    ASSERT_EQ(engine_->CursorClose(src_), 0);
    ASSERT_EQ(engine_->TableRename(db_, "Src", "Kept"), 0);
    const TffCursorID later = Open("Copy");
    EXPECT_EQ(Pages(later), c.withoutSource);
    ASSERT_EQ(engine_->CursorClose(later), 0);
    ASSERT_EQ(engine_->TableRename(db_, "Kept", "Src"), 0);
    src_ = Open("Src");
  }
}

// A copied record whose BLOB is a link that cannot be followed fails the
// whole copy: nothing of it is kept.
TEST_F(BaseCursorTest, ACopyOfALinkToAMissingTableFailsAndKeepsNothing) {
  const TffInt64 link = Link(src_, "Missing", text_);
  ASSERT_EQ(InsertPage(src_, 3, &link), 0);
  EXPECT_EQ(engine_->CursorCopyRecords(src_, dst_, true), ffrcNoSuchTable);
  EXPECT_EQ(Count(dst_), 0);
  // Without BLOBs, or as links, the copy needs nothing of the other table.
  EXPECT_EQ(engine_->CursorCopyRecords(src_, dst_, false), 0);
  EXPECT_EQ(Count(dst_), 3);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Links", false, pages_), 0);
  const TffCursorID links = Open("Links");
  ASSERT_EQ(Cursor(links)->CopyRecords(*Cursor(src_), ffbcmCreateLink), 0);
  EXPECT_EQ(Pages(links), (std::vector<std::pair<Integer, std::string>>{
                              {1, kText}, {2, "null"}, {3, "#" + std::to_string(ffrcNoSuchTable)}}));
}

// Chosen fields of every record, into a table whose fields lie in another
// order; the same table and unmatched fields are refused before anything
// is written.
TEST_F(BaseCursorTest, CopyRecordPartsTakesTheChosenFields) {
  TffDataDictionary turned(4096);
  turned.AddField("Text", "", fftBLOBMemo, 0, 0, false, nullptr);
  turned.AddField("K", "", fftInt32, 0, 0, false, nullptr);
  ASSERT_EQ(engine_->TableBuild(db_, false, "Turned", false, turned), 0);
  const TffCursorID t = Open("Turned");
  std::shared_ptr<TffSrCursor> target = Cursor(t), src = Cursor(src_);
  EXPECT_EQ(CodeOf([&] { return target->CopyRecordParts(*src, {0, 1}, ffbcmCreateNew); }), 114) << "K into Text";
  EXPECT_EQ(CodeOf([&] { return target->CopyRecordParts(*src, {1}, ffbcmCreateNew); }), 114) << "a field left out";
  EXPECT_EQ(CodeOf([&] { return src->CopyRecordParts(*Cursor(Open("Src")), {0, 1}, ffbcmCreateNew); }), 196);
  EXPECT_EQ(Count(t), 0);
  EXPECT_EQ(Count(src_), 2);
  Integer skipped = 0;
  ASSERT_EQ(target->CopyRecordParts(*src, {1, 0}, ffbcmCreateLink,
                                    [&](TffSrBaseCursor&, const Byte* rec) {
                                      Integer k = 0;
                                      pages_.GetRecordField(0, rec, &k);
                                      skipped += k == 2;
                                      return k != 2;
                                    }),
            0);
  EXPECT_EQ(skipped, 1);
  std::vector<Byte> rec(size_t(turned.GetRecordLength()));
  ASSERT_EQ(engine_->RecordGetNext(t, ffsltNone, rec.data()), 0);
  Integer k = 0;
  TffInt64 nr;
  EXPECT_FALSE(turned.GetRecordField(1, rec.data(), &k));
  EXPECT_EQ(k, 1);
  ASSERT_FALSE(turned.GetRecordField(0, rec.data(), &nr));
  EXPECT_EQ(ReadText(t, nr), kText);
  EXPECT_EQ(engine_->RecordGetNext(t, ffsltNone, rec.data()), ffrcEOF) << "the refused record";
}

TEST_F(BaseCursorTest, AnExclusiveInsertKeepsItsRecordLockedUntilTheTransactionEnds) {
  std::shared_ptr<TffSrCursor> dst = Cursor(dst_);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "plain");
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    std::vector<Byte> rec(size_t(pages_.GetRecordLength()));
    pages_.InitRecord(rec.data());
    const Integer k = exclusive ? 20 : 10;
    pages_.SetRecordField(0, rec.data(), &k);
    ASSERT_EQ(exclusive ? dst->InsertRecordExclusive(rec.data()) : dst->InsertRecord(rec.data(), ffsltNone), 0);
    EXPECT_EQ(dst->IsRecordLocked(ffsltExclusive), exclusive);
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    EXPECT_FALSE(dst->IsRecordLocked(ffsltExclusive));
  }
}

// Runs `body` as a user who may not write a file of mode 0444 (this one, or
// when it is root, nobody in a child process that the test's folders are
// given to); what it says went wrong, empty when nothing did.
std::string AsUserWhoMayNotWrite(const std::string& root, const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody to run as";
  const std::string give = "chown -R " + std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid) +
                           " '" + root + "'";
  if (system(give.c_str()) != 0) return "cannot give the folders to nobody";
  int said[2];
  if (pipe(said) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(said[0]);
    std::string text = setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 ? body() : "cannot become nobody";
    _exit(write(said[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
  }
  close(said[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(said[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(said[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not end";
  return text;
}

// A table file the engine's user may not write is opened for reading:
// readers are served, and a read-write open answers 10763 (the table is
// read-only) in words that name the file and the reason, for a client in
// the process and in the log, not those of a cursor opened read-only.
TEST_F(EngineTest, AReadWriteOpenOfATableItsUserMayNotWriteNamesTheFileAndWhy) {
  {
    TffServerEngine& e = Start();
    const TffClientID c = Login();
    TffDatabaseID db = 0;
    ASSERT_EQ(e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, db), 0);
    TffDataDictionary d(4096);
    d.AddField("K", "", fftInt32, 0, 0, false, nullptr);
    ASSERT_EQ(e.TableBuild(db, false, "T", false, d), 0);
    ASSERT_EQ(e.ClientRemove(c), 0);
    engine_.reset();
  }
  const std::string file = data_ + "/T.FF2";
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  const std::string why = AsUserWhoMayNotWrite(root_, [&]() -> std::string {
    TffServerEngine& e = Start();
    const TffClientID c = Login();
    TffDatabaseID db = 0;
    if (e.DatabaseOpenNoAlias(c, data_, omReadWrite, smShared, 5000, db) != 0) return "the folder did not open";
    TffCursorID cursor = 0;
    if (e.TableOpen(db, "T", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr) != 0)
      return "the table was not served for reading";
    e.CursorClose(cursor);
    const TffResult rc = e.TableOpen(db, "T", false, "", 0, omReadWrite, smShared, 5000, cursor, nullptr);
    const std::string said = ffTakeResultText(rc);
    e.ClientRemove(c);
    const std::string words =
        file + " cannot be opened for writing: the user the server runs as has no permission to write it";
    if (rc != 10763) return "the read-write open answered " + std::to_string(rc);
    if (said.find(words) == std::string::npos) return "the client was told: " + said;
    if (log_.All().find(words) == std::string::npos) return "the log says: " + log_.All();
    if (log_.All().find("read-only mode") != std::string::npos) return "the log speaks of a cursor: " + log_.All();
    return "";
  });
  EXPECT_EQ(why, "");
}

}  // namespace
