// The journal's own road through the client: its two tables built on the
// alias, pages saved and found by date, ranges, memo pages, filters, Locate.
#include "db/client/ffdbtbl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "db/base/ffhash.h"
#include "db/client/ffclconv.h"
#include "db/client/ffdbbase.h"
#include "db/server/engine_fixture.h"
#include "app/jrtabledefs.h"
#include "platform/gui/forms.h"

namespace {

class JournalRoadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    TffServerEngine& e = Start();
    TffClientID id = Login();
    ASSERT_EQ(e.DatabaseAddAlias("Quorvel", data_, false, id), 0);
    e.ClientRemove(id);
    client_ = std::make_unique<TffClient>(nullptr);
    client_->SetClientName("JRClient");
    client_->SetServerEngine(&e);
    session_ = std::make_unique<TffSession>(nullptr);
    session_->SetSessionName("QuorvelSession");
    session_->SetClientName("JRClient");
    db_ = std::make_unique<TffDatabase>(nullptr);
    db_->SetDatabaseName("jrdbnDataBase");
    db_->SetSessionName("QuorvelSession");
    db_->SetAliasName("Quorvel");
    ASSERT_EQ(e.TableBuild(db_->GetDatabaseID(), false, "jrtbl101", false, *jr::JournalTableDictionary()), 0);
    ASSERT_EQ(e.TableBuild(db_->GetDatabaseID(), false, "jrtbl102", false, *jr::PasswordTableDictionary()), 0);
  }
  void TearDown() override {
    db_.reset();
    session_.reset();
    client_.reset();
    EngineTest::TearDown();
  }
  std::unique_ptr<TffTable> Table(const std::string& path) {
    auto t = std::make_unique<TffTable>(nullptr);
    t->SetSessionName("QuorvelSession");
    t->SetDatabaseName("jrdbnDataBase");
    t->SetTableName(path);
    t->SetIndexName("InternalID");
    return t;
  }
  static std::string PageText(Integer day) {
    std::string s = "Page of day " + std::to_string(day) + "\n";
    if (day % 365 == 0) s.append(4096, static_cast<char>('A' + day % 26));
    return s;
  }

  std::unique_ptr<TffClient> client_;
  std::unique_ptr<TffSession> session_;
  std::unique_ptr<TffDatabase> db_;
};

constexpr Integer kFirstDay = 45000;  // 15 March 2023 as a class-library date
constexpr Integer kPages = 3650;

TEST_F(JournalRoadTest, PagesAreSavedAndFoundByDate) {
  auto pages = Table("/some/folder/jrtbl101.ff2");
  EXPECT_EQ(pages->TableName(), "jrtbl101");
  pages->Open();
  EXPECT_TRUE(client_->IsConnected());
  ASSERT_EQ(pages->FieldCount(), 11);
  for (Integer i = 0; i < kPages; ++i) {
    pages->Append();
    pages->FieldByName("Date")->SetAsDateTime(kFirstDay + i);
    pages->FieldByName("Time")->SetAsDateTime(0.5);
    pages->FieldByName("Page")->SetAsString(PageText(i));
    pages->FieldByName("Font")->SetAsInteger(i % 7 - 1);
    pages->FieldByName("Size")->SetAsInteger(3);
    pages->FieldByName("Bold")->SetAsBoolean(i % 2 == 0);
    pages->FieldByName("TextColor")->SetAsInteger(-1);
    pages->Post();
  }
  EXPECT_EQ(pages->RecordCount(), kPages);
  pages->Close();

  // The next run opens on InternalID and switches to the date index.
  pages->Open();
  pages->SetIndexName("DateIndex");
  for (Integer i : {0, 1, 365, 1000, 3649}) {
    ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + i)})) << i;
    EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), i + 1);
    EXPECT_TRUE(pages->FieldByName("Page")->AsString() == PageText(i)) << "page " << i;
    EXPECT_EQ(pages->FieldByName("Font")->AsInteger(), i % 7 - 1);
    EXPECT_EQ(pages->FieldByName("Bold")->AsBoolean(), i % 2 == 0);
    EXPECT_EQ(pages->FieldByName("Time")->AsDateTime(), 0.5);
  }
  EXPECT_FALSE(pages->FindKey({TVariant::FromDateTime(kFirstDay - 1)}));
  EXPECT_FALSE(pages->FindKey({TVariant::FromDateTime(kFirstDay + kPages)}));

  // Saving an existing page: edit, new memo, post.
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 10)}));
  pages->Edit();
  pages->FieldByName("Page")->SetAsString("rewritten");
  pages->Post();
  ASSERT_TRUE(pages->FindKey({TVariant::FromDateTime(kFirstDay + 10)}));
  EXPECT_EQ(pages->FieldByName("Page")->AsString(), "rewritten");

  // A range of one month.
  pages->SetRangeStart();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 100);
  pages->SetRangeEnd();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 129);
  pages->ApplyRange();
  Integer inRange = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) ++inRange;
  EXPECT_EQ(inRange, 30);
  pages->CancelRange();

  // A filter through the parser, evaluated by the engine.
  pages->SetFilterText("Font = 2");
  pages->SetFiltered(true);
  Integer filtered = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) {
    ++filtered;
    ASSERT_EQ(pages->FieldByName("Font")->AsInteger(), 2);
  }
  EXPECT_EQ(filtered, kPages / 7 + (kPages % 7 > 3 ? 1 : 0));
  // The same filter evaluated by the client gives the same records.
  pages->SetFilterEval(ffeLocal);
  Integer local = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) {
    ++local;
    ASSERT_EQ(pages->FieldByName("Font")->AsInteger(), 2);
  }
  EXPECT_EQ(local, filtered);
  pages->SetFilterEval(ffeServer);
  pages->SetFilterText("");
  EXPECT_FALSE(pages->Filtered());
  Integer all = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) ++all;
  EXPECT_EQ(all, kPages);

  // Locate on a field that no index leads.
  EXPECT_TRUE(pages->Locate("TextColor;Font", TVariant::Array({TVariant(-1), TVariant(5)}), 0));
  EXPECT_EQ(pages->FieldByName("Font")->AsInteger(), 5);

  // On the date index, a date is found by a key search (the index ignores
  // case, so the search must too); a missing date finds nothing and stays.
  EXPECT_TRUE(pages->Locate("Date", TVariant::FromDateTime(kFirstDay + 2000), loCaseInsensitive));
  EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), 2001);
  EXPECT_FALSE(pages->Locate("date", TVariant::FromDateTime(kFirstDay - 5), loCaseInsensitive));
  EXPECT_EQ(pages->FieldByName("InternalID")->AsInteger(), 2001);

  // On the date index, an id is found through the id index (a second
  // cursor, kept for the next search of the same kind).
  EXPECT_TRUE(pages->Locate("InternalID", TVariant(77), loCaseInsensitive));
  EXPECT_EQ(pages->FieldByName("Date")->AsDateTime(), double(kFirstDay + 76));
  EXPECT_TRUE(pages->Locate("InternalID", TVariant(3000), loCaseInsensitive));
  EXPECT_EQ(pages->FieldByName("Date")->AsDateTime(), double(kFirstDay + 2999));
  pages->Next();
  EXPECT_EQ(pages->FieldByName("Date")->AsDateTime(), double(kFirstDay + 3000));
  EXPECT_FALSE(pages->Locate("InternalID", TVariant(99999), loCaseInsensitive));

  // A key search on the sequential index is refused.
  pages->SetIndexName("Sequential Access Index");
  try {
    pages->FindKey({TVariant(1)});
    ADD_FAILURE();
  } catch (const EDatabaseError&) {
  }
}

TEST_F(JournalRoadTest, PasswordTableAndTheMemoOfAFreshRecord) {
  auto password = Table("jrtbl102");
  password->Open();
  EXPECT_TRUE(password->Eof());
  password->Append();
  password->FieldByName("Password")->SetAsString("SCRAMBLED");
  password->Post();
  password->Close();
  password->Open();
  ASSERT_FALSE(password->Eof());
  EXPECT_EQ(password->FieldByName("Password")->AsString(), "SCRAMBLED");
  // An unnamed table refuses a change of ReadOnly while open.
  try {
    password->SetReadOnly(true);
    ADD_FAILURE();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54557);
    EXPECT_STREQ(e.what(),
                 "FF: <unnamed TffTable instance>: The table must be closed before performing this operation "
                 "[no error code]");
  }
  password->EmptyTable();
  EXPECT_TRUE(password->Active());
  EXPECT_TRUE(password->Eof());
  // Closing the database closes the table.
  db_->Close();
  EXPECT_FALSE(password->Active());
}

TEST_F(JournalRoadTest, BookmarksDeletesAndAMissingTableName) {
  auto a = Table("jrtbl101");
  a->Open();
  for (Integer i = 0; i < 3; ++i) {
    a->Append();
    a->FieldByName("Date")->SetAsDateTime(kFirstDay + i);
    a->Post();
  }
  a->First();
  TBookmark first = a->GetBookmark();
  a->Last();
  TBookmark last = a->GetBookmark();
  EXPECT_LT(a->CompareBookmarks(first, last), 0);
  EXPECT_EQ(a->CompareBookmarks(TBookmark(), last), 1);
  EXPECT_EQ(a->CompareBookmarks(first, TBookmark()), -1);
  EXPECT_EQ(a->CompareBookmarks(TBookmark(), TBookmark()), 0);
  ASSERT_EQ(a->IndexDefs().Count(), 3);
  a->SetIndexFieldNames("Date");
  EXPECT_EQ(a->IndexName(), "DateIndex");
  EXPECT_EQ(a->IndexFieldNames(), "Date");
  a->SetIndexName("InternalID");
  EXPECT_EQ(a->IndexFieldNames(), "");
  auto byFields = Table("jrtbl101");
  byFields->SetIndexFieldNames("date");
  byFields->Open();
  EXPECT_EQ(byFields->IndexName(), "DateIndex");
  EXPECT_TRUE(byFields->FindKey({TVariant::FromDateTime(kFirstDay + 2)}));
  EXPECT_EQ(byFields->FieldByName("InternalID")->AsInteger(), 3);
  byFields->Close();
  a->GotoBookmark(first);
  EXPECT_EQ(a->FieldByName("InternalID")->AsInteger(), 1);

  // On the sequential index a bookmark is 32 bytes whose first 4 are the
  // ELF hash of the rest; a changed byte makes it one of another table.
  a->SetIndexName("Sequential Access Index");
  a->First();
  TBookmark seq = a->GetBookmark();
  ASSERT_EQ(seq.size(), 32u);
  DWORD hash = 0;
  std::memcpy(&hash, seq.data(), 4);
  EXPECT_EQ(hash, ffCalcELFHash(seq.data() + 4, 28));
  seq[20] = static_cast<char>(seq[20] ^ 0x5A);
  try {
    a->GotoBookmark(seq);
    ADD_FAILURE();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10021);
  }
  a->SetIndexName("InternalID");
  a->First();

  // A record another table object deleted meanwhile deletes quietly here.
  auto b = Table("jrtbl101");
  b->Open();
  b->Delete();
  EXPECT_NO_THROW(a->Delete());

  a->SetTimeout(2500);
  EXPECT_EQ(a->Timeout(), 2500);
  a->SetTimeout(-1);
  EXPECT_NO_THROW(db_->SetTimeout(4000));  // reaches the open table's cursor
  a->SetName("tblQuorvel");
  EXPECT_EQ(a->Proxy().Name(), "tblQuorvel_Proxy");

  TffTable unnamed(nullptr);
  unnamed.SetDatabaseName("jrdbnDataBase");
  unnamed.SetSessionName("QuorvelSession");
  try {
    unnamed.Open();
    ADD_FAILURE();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54569);
  }
}

TEST_F(JournalRoadTest, ALostConnectionReopensTheTablesOrClosesThemQuietly) {
  auto pages = Table("jrtbl101");
  pages->Open();
  pages->Append();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay);
  pages->Post();
  for (bool retry : {true, false}) {
    client_->OnConnectionLost = [retry](TffBaseClient*, bool starting, bool& again) {
      if (starting) again = retry;
    };
    pages->Edit();  // an edit in progress is dropped with the connection
    TffClientID lost = client_->ClientID();
    engine_->NotifyDependentsEx(ffn_ConnectionLost, &lost);
    EXPECT_EQ(pages->Active(), retry);
    EXPECT_EQ(db_->Connected(), retry);
    if (retry) {
      EXPECT_EQ(pages->State(), dsBrowse);
      EXPECT_EQ(pages->RecordCount(), 1);
    }
  }
  // Opening again takes the road back to the engine.
  pages->Open();
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(pages->RecordCount(), 1);
}

// The application's close handler failing while a lost connection closes
// its table: the error reaches the application, and the walk goes on.
TEST_F(JournalRoadTest, ACloseHandlerFailingOnALostConnectionReachesTheApplication) {
  InitApplication();
  std::vector<std::string> reported;
  Application->OnException = [&](TObject*, Exception& e) { reported.push_back(e.Message()); };
  auto pages = Table("jrtbl101");
  auto passwords = Table("jrtbl102");
  pages->Open();
  passwords->Open();
  pages->AfterClose = [](TDataSet*) { throw Exception("the handler failed"); };
  client_->OnConnectionLost = [](TffBaseClient*, bool, bool& again) { again = false; };
  TffClientID lost = client_->ClientID();
  engine_->NotifyDependentsEx(ffn_ConnectionLost, &lost);
  Application->OnException = nullptr;
  EXPECT_EQ(reported, std::vector<std::string>{"the handler failed"});
  EXPECT_FALSE(pages->Active());
  EXPECT_FALSE(passwords->Active());
  EXPECT_FALSE(db_->Connected());
}

TEST_F(JournalRoadTest, ADetailTableFollowsItsMaster) {
  auto master = Table("jrtbl101");
  master->Open();
  for (Integer i = 0; i < 6; ++i) {
    master->Append();
    master->FieldByName("Date")->SetAsDateTime(kFirstDay + i / 2);  // two pages a day
    master->Post();
  }
  master->First();
  TDataSource source(nullptr);
  source.SetDataSet(master.get());
  auto detail = Table("jrtbl101");
  detail->SetIndexName("DateIndex");
  detail->SetMasterSource(&source);
  detail->SetMasterFields("Date");
  detail->Open();
  auto count = [&] {
    Integer n = 0;
    for (detail->First(); !detail->Eof(); detail->Next()) {
      EXPECT_EQ(detail->FieldByName("Date")->AsDateTime(), master->FieldByName("Date")->AsDateTime());
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(), 2);
  master->Last();  // the third day
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(detail->FieldByName("InternalID")->AsInteger(), 6);
  // A new detail record takes the master's date.
  detail->Append();
  EXPECT_EQ(detail->FieldByName("Date")->AsDateTime(), double(kFirstDay + 2));
  detail->Cancel();

  // A master that follows its own detail is refused.
  TDataSource back(nullptr);
  back.SetDataSet(detail.get());
  try {
    master->SetMasterSource(&back);
    ADD_FAILURE();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54576);
  }
  detail->Close();
  detail->SetMasterSource(nullptr);
}

// Counts the range calls that reach the engine.
TEST_F(JournalRoadTest, AReadOnlyTableRefusesChangesItself) {
  auto pages = Table("jrtbl101");
  pages->Open();
  pages->Append();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay);
  pages->Post();
  pages->Close();
  pages->SetReadOnly(true);
  pages->Open();
  EXPECT_FALSE(pages->CanModify());
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"Edit", [&] { pages->Edit(); }},
      {"Insert", [&] { pages->Insert(); }},
      {"Append", [&] { pages->Append(); }},
      {"Delete", [&] { pages->Delete(); }},
  };
  for (const auto& [name, op] : ops) {
    try {
      op();
      ADD_FAILURE() << name;
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot modify a read-only dataset"), std::string::npos)
          << name << ": " << e.what();
    }
    EXPECT_EQ(pages->State(), dsBrowse) << name;
  }
  EXPECT_EQ(pages->RecordCount(), 1);
  pages->Close();
  EXPECT_FALSE(pages->CanModify()) << "a closed table modifies nothing";
}

TEST_F(JournalRoadTest, OldValuesWhileEditingAndTheClientsOwnStateMessages) {
  auto pages = Table("jrtbl101");
  pages->Open();
  pages->Append();
  pages->FieldByName("Font")->SetAsInteger(3);
  pages->Post();
  TField* font = pages->FieldByName("Font");
  EXPECT_TRUE(font->OldValue().IsNull()) << "no old record outside editing";

  auto codeOf = [](const std::function<void()>& f) -> Integer {
    try {
      f();
    } catch (const EffDatabaseError& e) {
      return e.ErrorCode();
    }
    return 0;
  };
  EXPECT_EQ(codeOf([&] { font->SetAsInteger(4); }), 54563) << "browsing";

  pages->Edit();
  font->SetAsInteger(5);
  EXPECT_EQ(font->OldValue().AsInt64(), 3);
  EXPECT_EQ(font->NewValue().AsInt64(), 5);
  EXPECT_EQ(font->AsInteger(), 5);
  // The new value is the edited record; the old one cannot be changed.
  font->SetNewValue(TVariant(Integer(6)));
  EXPECT_EQ(font->AsInteger(), 6);
  EXPECT_EQ(codeOf([&] { pages->SetStateFieldValue(dsOldValue, font, TVariant(Integer(7))); }), 54563);
  font->SetReadOnly(true);
  EXPECT_EQ(codeOf([&] { font->SetAsInteger(8); }), 54567);
  font->SetReadOnly(false);
  // A display refresh while editing must not take a new copy.
  pages->DisableControls();
  pages->EnableControls();
  EXPECT_EQ(font->OldValue().AsInt64(), 3);
  pages->Post();
  EXPECT_TRUE(font->OldValue().IsNull());
  EXPECT_EQ(font->AsInteger(), 6);

  // The next edit starts from the stored record.
  pages->Edit();
  EXPECT_EQ(font->OldValue().AsInt64(), 6);
  pages->Cancel();
  EXPECT_TRUE(font->OldValue().IsNull());
}

TEST_F(JournalRoadTest, AMemoEmptiedByAnEditIsStoredAsNull) {
  auto pages = Table("jrtbl101");
  pages->Open();
  TField* page = pages->FieldByName("Page");
  // Written and emptied within one insert, emptied by a later edit, and a
  // text kept: only the emptied ones become null, in the table too.
  pages->Append();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay);
  page->SetAsString("draft");
  page->SetAsString("");
  pages->Post();
  EXPECT_TRUE(page->IsNull());
  pages->Append();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 1);
  page->SetAsString("kept");
  pages->Post();
  pages->Append();
  pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 2);
  page->SetAsString("soon gone");
  pages->Post();
  pages->Edit();
  page->SetAsString("");
  pages->Post();
  EXPECT_TRUE(page->IsNull());

  pages->Close();
  pages->Open();
  pages->SetIndexName("DateIndex");
  // Closing freed the fields: the reopened table has its own.
  page = pages->FieldByName("Page");
  std::vector<std::string> seen;
  for (pages->First(); !pages->Eof(); pages->Next()) seen.push_back(page->IsNull() ? "<null>" : page->AsString());
  EXPECT_EQ(seen, (std::vector<std::string>{"<null>", "kept", "<null>"}));
}

// An edit that writes a page, through a stream or through the field, keeps
// the stored page until it is posted: a cancel gives back the old text and
// leaves no BLOB behind, a post keeps the new one and frees the old.
TEST_F(JournalRoadTest, CancelUndoesABlobEditAndPostKeepsIt) {
  struct Case {
    const char* name;
    bool stream;
    bool post;
  };
  const Case cases[] = {
      {"stream, cancel", true, false},
      {"field, cancel", false, false},
      {"stream, post", true, true},
      {"field, post", false, true},
  };
  const std::string oldText(5000, 'o'), newText(24000, 'n');
  auto pages = Table("jrtbl101");
  pages->Open();
  pages->SetIndexName("DateIndex");
  Integer day = kFirstDay;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TField* page = pages->FieldByName("Page");
    pages->Append();
    pages->FieldByName("Date")->SetAsDateTime(++day);
    page->SetAsString(oldText);
    pages->Post();
    pages->Edit();
    if (c.stream) {
      std::unique_ptr<TStream> s = pages->CreateBlobStream(page, bmWrite);
      ASSERT_EQ(s->Write(newText.data(), Integer(newText.size())), Integer(newText.size()));
    } else {
      page->SetAsString(newText);
    }
    if (c.post) pages->Post();
    else pages->Cancel();
    EXPECT_EQ(page->AsString(), c.post ? newText : oldText);
  }
  pages->Close();
  pages->Open();
  pages->SetIndexName("DateIndex");
  std::vector<size_t> lengths;
  for (pages->First(); !pages->Eof(); pages->Next()) lengths.push_back(pages->FieldByName("Page")->AsString().size());
  EXPECT_EQ(lengths, (std::vector<size_t>{5000, 5000, 24000, 24000}));
  // One BLOB per page, none left over from the edits.
  pages.reset();
  db_.reset();
  session_.reset();
  client_.reset();
  engine_.reset();
  std::ifstream in(data_ + "/jrtbl101.FF2", std::ios::binary);
  const std::string header((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(header.size(), 80u);
  EXPECT_EQ(ffGetDW(reinterpret_cast<const Byte*>(header.data()), 76), 4u);
}

class CountingEngine : public TffServerEngine {
 public:
  CountingEngine() : TffServerEngine(nullptr) {}
  Integer ranges = 0;
  TffResult CursorSetRange(TffCursorID c, bool direct, Integer sfc, Integer spl, const void* sk, bool si, Integer efc,
                           Integer epl, const void* ek, bool ei) override {
    ++ranges;
    return TffServerEngine::CursorSetRange(c, direct, sfc, spl, sk, si, efc, epl, ek, ei);
  }
};

TEST_F(JournalRoadTest, ExclusiveRangeEndsLeaveOutTheirOwnKeys) {
  auto pages = Table("jrtbl101");
  pages->Open();
  for (Integer i = 0; i < 10; ++i) {
    pages->Append();
    pages->FieldByName("Date")->SetAsDateTime(kFirstDay + i);
    pages->Post();
  }
  pages->SetIndexName("DateIndex");
  // Consecutive cases share their keys, so a range that differs only in an
  // exclusive flag must still reach the engine.
  struct Case {
    Integer start, end;  // day offsets; -1 = no key at that end
    bool startExcl, endExcl;
    Integer first, count;
  } cases[] = {
      {3, 6, false, false, 3, 4}, {3, 6, true, false, 4, 3}, {3, 6, false, true, 3, 3},
      {3, 6, true, true, 4, 2},   {3, 3, true, false, -1, 0},  // an empty range
      {3, -1, true, false, 4, 6},                             // the pages after day 3
      {-1, 3, false, true, 0, 3},                             // the pages before day 3
  };
  for (const Case& c : cases) {
    pages->SetRangeStart();
    if (c.start >= 0) pages->FieldByName("Date")->SetAsDateTime(kFirstDay + c.start);
    pages->SetKeyExclusive(c.startExcl);
    EXPECT_EQ(pages->KeyExclusive(), c.startExcl);
    pages->SetRangeEnd();
    EXPECT_FALSE(pages->KeyExclusive()) << "a key entered afresh is inclusive";
    if (c.end >= 0) pages->FieldByName("Date")->SetAsDateTime(kFirstDay + c.end);
    pages->SetKeyExclusive(c.endExcl);
    pages->ApplyRange();
    std::vector<Integer> days;
    for (pages->First(); !pages->Eof(); pages->Next())
      days.push_back(Integer(pages->FieldByName("Date")->AsDateTime()) - kFirstDay);
    std::vector<Integer> want;
    for (Integer k = 0; k < c.count; ++k) want.push_back(c.first + k);
    EXPECT_EQ(days, want) << c.start << (c.startExcl ? "(" : "[") << "," << c.end << (c.endExcl ? ")" : "]");
  }
  // Editing a range end keeps its flag.
  pages->EditRangeEnd();
  EXPECT_TRUE(pages->KeyExclusive());
  pages->Cancel();
  pages->CancelRange();
  try {
    pages->SetKeyExclusive(true);
    ADD_FAILURE() << "outside key editing";
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54563);
  }
}

TEST_F(JournalRoadTest, TheSameRangeTwiceCallsTheEngineOnceAndAReadOnlyDatabaseOpensReadOnly) {
  CountingEngine counting;
  counting.SetConfigDir(cfg_);
  counting.Startup();
  TffClientID id = 0;
  DWORD hash = 0;
  ASSERT_EQ(counting.ClientAdd(id, "x", "", "", 5000, hash), 0);
  counting.ClientRemove(id);
  db_->Close();
  session_->Close();
  client_->Close();
  engine_.reset();  // the fixture's engine lets go of the folders
  client_->SetServerEngine(&counting);

  auto pages = Table("jrtbl101");
  pages->Open();
  for (Integer i = 0; i < 20; ++i) {
    pages->Append();
    pages->FieldByName("Date")->SetAsDateTime(kFirstDay + i);
    pages->Post();
  }
  pages->SetIndexName("DateIndex");
  for (int round = 0; round < 2; ++round) {
    pages->SetRangeStart();
    pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 5);
    pages->SetRangeEnd();
    pages->FieldByName("Date")->SetAsDateTime(kFirstDay + 9);
    pages->ApplyRange();
  }
  EXPECT_EQ(counting.ranges, 1);
  Integer n = 0;
  for (pages->First(); !pages->Eof(); pages->Next()) ++n;
  EXPECT_EQ(n, 5);
  pages->Close();

  db_->Close();
  db_->SetReadOnly(true);
  pages->Open();
  EXPECT_TRUE(pages->ReadOnly());
  pages->Close();
  client_->Close();
  client_->SetServerEngine(nullptr);
}

}  // namespace
