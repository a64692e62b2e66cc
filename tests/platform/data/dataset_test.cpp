// The record-buffer machinery driven through an in-memory data set:
// navigation, editing with its events, bookmarks, calculated fields,
// filtering, links and keys.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/datalink.h"
#include "platform/data/dataset.h"
#include "platform/data/memory_dataset.h"

namespace {

// Id (integer) and Name (string) columns with `n` rows "r1".."rn".
std::unique_ptr<TMemDataSet, TComponentDeleter> People(Integer n) {
  std::unique_ptr<TMemDataSet, TComponentDeleter> ds(new TMemDataSet());
  ds->SetName("People");
  ds->AddColumn("Id", ftInteger);
  ds->AddColumn("Name", ftString, 10);
  ds->Open();
  for (Integer i = 1; i <= n; ++i) {
    // Each row is appended and posted before the next, so after the loop the data set is back in
    // browse state.
    ds->Append();
    ds->FieldByName("Id")->SetAsInteger(i);
    ds->FieldByName("Name")->SetAsString("r" + std::to_string(i));
    ds->Post();
  }
  // Callers start on record 1 rather than on the last row appended.
  ds->First();
  return ds;
}

std::vector<Integer> WalkForward(TDataSet& ds) {
  std::vector<Integer> ids;
  // Eof turns true only after Next fails to move past the last record, so record n is still
  // pushed.
  for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("Id")->AsInteger());
  return ids;
}

std::vector<Integer> WalkBackward(TDataSet& ds) {
  std::vector<Integer> ids;
  for (ds.Last(); !ds.Bof(); ds.Prior()) ids.push_back(ds.FieldByName("Id")->AsInteger());
  return ids;
}

// A link that shows `count` records and counts what it is told.
class CountingLink : public TDataLink {
 public:
  // The buffer count is the link's window, the number of records it shows at once.
  explicit CountingLink(Integer count = 1) { SetBufferCount(count); }
  // Each counter goes up by one on each call of the matching override below, so tests can compare
  // exact counts.
  Integer changed = 0, scrolled = 0, records = 0, states = 0, checks = 0, properties = 0;

 protected:
  void DataSetChanged() override { ++changed; }
  void DataSetScrolled(Integer) override { ++scrolled; }
  void RecordChanged(TField*) override { ++records; }
  void EditingChanged() override { ++states; }
  void CheckBrowseMode() override { ++checks; }
  void PropertyChanged() override { ++properties; }
};

// People(n) seen through a data source by a counting link whose window holds
// `window` records.
struct LinkedPeople {
  // Members are built in declaration order, so ds exists before source and link; tests still
  // detach the link themselves before the members go.
  explicit LinkedPeople(Integer n, Integer window = 1) : ds(People(n)), link(window) {
    source.SetDataSet(ds.get());
    link.SetDataSource(&source);
  }
  std::unique_ptr<TMemDataSet, TComponentDeleter> ds;
  TDataSource source{nullptr};
  CountingLink link;
};

TEST(DataSetNavigation, EmptyDataSetIsAtBothEnds) {
  auto ds = People(0);
  EXPECT_TRUE(ds->Bof());
  EXPECT_TRUE(ds->Eof());
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(ds->RecordCount(), 0);
  ds->Last();
  EXPECT_TRUE(ds->Eof());
  // On an empty set MoveBy returns 0, the distance actually moved.
  EXPECT_EQ(ds->MoveBy(3), 0);
  EXPECT_THROW(ds->Delete(), EDatabaseError);
  EXPECT_TRUE(ds->FieldByName("Id")->IsNull());
}

// Window 7 is larger than the five records, so the buffers never fill.
TEST(DataSetNavigation, WalksBothWaysWithAnyWindowSize) {
  for (Integer window : {1, 2, 3, 7}) {
    SCOPED_TRACE(window);
    LinkedPeople linked(5, window);
    auto& ds = linked.ds;
    CountingLink& link = linked.link;
    // The data set's buffer count follows the link's window.
    EXPECT_EQ(ds->BufferCount(), window);
    EXPECT_EQ(WalkForward(*ds), (std::vector<Integer>{1, 2, 3, 4, 5}));
    EXPECT_EQ(WalkBackward(*ds), (std::vector<Integer>{5, 4, 3, 2, 1}));
    ds->First();
    EXPECT_TRUE(ds->Bof());
    EXPECT_FALSE(ds->Eof());
    // MoveBy stops at the last record and returns the four steps it really took, not the ten asked
    // for.
    EXPECT_EQ(ds->MoveBy(10), 4);
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5);
    EXPECT_EQ(ds->MoveBy(-2), -2);
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
    // From record 3 only two steps back remain, so -2 comes back and Bof is set.
    EXPECT_EQ(ds->MoveBy(-10), -2);
    EXPECT_TRUE(ds->Bof());
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
    // The link's window always holds the active record.
    EXPECT_GE(link.ActiveRecord(), 0);
    EXPECT_LT(link.ActiveRecord(), window);
    link.SetDataSource(nullptr);
  }
}

TEST(DataSetNavigation, WindowShrinksAroundTheActiveRecord) {
  LinkedPeople linked(6, 4);
  auto& ds = linked.ds;
  CountingLink& link = linked.link;
  ds->MoveBy(4);
  // Record 5 sits in the last slot of the four-record window, which holds records 2 to 5.
  EXPECT_EQ(link.ActiveRecord(), 3);
  // Shrinking the window to one keeps record 5 as the current record.
  link.SetBufferCount(1);
  EXPECT_EQ(ds->BufferCount(), 1);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5);
  ds->Prior();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
  link.SetBufferCount(3);
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
  ds->Next();
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 6);
  EXPECT_EQ(WalkForward(*ds), (std::vector<Integer>{1, 2, 3, 4, 5, 6}));
  link.SetDataSource(nullptr);
}

TEST(DataSetNavigation, RefreshRereadsTheRecords) {
  auto ds = People(3);
  ds->Next();
  // The raw row is changed directly, so the field keeps showing the buffered "r2" until Refresh
  // reads the row again.
  ds->rows[1].data[6] = 'X';  // Name of record 2, behind the data set's back
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "r2");
  ds->Refresh();
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "X2");
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
}

TEST(DataSetNavigation, ClosedDataSetRefusesWork) {
  TMemDataSet ds;
  ds.AddColumn("Id", ftInteger);
  // First and Edit both throw while the set was never opened.
  EXPECT_THROW(ds.First(), EDatabaseError);
  EXPECT_THROW(ds.Edit(), EDatabaseError);
  ds.Open();
  ds.Close();
  EXPECT_EQ(ds.State(), dsInactive);
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the close
}

class EventLog {
 public:
  explicit EventLog(TDataSet& ds) {
    // Each handler appends its event's name; the names are string literals, so the stored pointers
    // stay valid.
    auto add = [this](TDataSetNotifyEvent& e, const char* name) { e = [this, name](TDataSet*) { log.push_back(name); }; };
    add(ds.BeforeInsert, "BeforeInsert");
    add(ds.AfterInsert, "AfterInsert");
    add(ds.BeforeEdit, "BeforeEdit");
    add(ds.AfterEdit, "AfterEdit");
    add(ds.BeforePost, "BeforePost");
    add(ds.AfterPost, "AfterPost");
    add(ds.BeforeCancel, "BeforeCancel");
    add(ds.AfterCancel, "AfterCancel");
    add(ds.BeforeDelete, "BeforeDelete");
    add(ds.AfterDelete, "AfterDelete");
    add(ds.BeforeScroll, "BeforeScroll");
    add(ds.AfterScroll, "AfterScroll");
    add(ds.OnNewRecord, "OnNewRecord");
  }
  // Returns the events logged so far and empties the log, so each check sees only the events since
  // the last Take.
  std::vector<std::string> Take() { return std::exchange(log, {}); }
  std::vector<std::string> log;
};

TEST(DataSetEditing, EventsComeInOrder) {
  auto ds = People(3);
  EventLog events(*ds);
  using V = std::vector<std::string>;

  ds->Insert();
  // OnNewRecord comes between the scroll-out and AfterInsert, and AfterScroll comes last.
  EXPECT_EQ(events.Take(), (V{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}));
  EXPECT_EQ(ds->State(), dsInsert);
  ds->FieldByName("Id")->SetAsInteger(10);
  ds->Post();
  EXPECT_EQ(events.Take(), (V{"BeforePost", "AfterPost"}));

  ds->Edit();
  EXPECT_EQ(events.Take(), (V{"BeforeEdit", "AfterEdit"}));
  ds->Cancel();
  EXPECT_EQ(events.Take(), (V{"BeforeCancel", "AfterCancel"}));

  ds->Insert();
  events.Take();
  ds->Cancel();
  // Cancelling an insert moves back to the record it was inserted before, hence the extra
  // AfterScroll.
  EXPECT_EQ(events.Take(), (V{"BeforeCancel", "AfterCancel", "AfterScroll"}));

  ds->Delete();
  // Delete is wrapped by a scroll pair because the cursor lands on another record.
  EXPECT_EQ(events.Take(), (V{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));

  // A modified record is posted by a move; an unmodified one is cancelled.
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("x");
  events.Take();
  ds->Next();
  EXPECT_EQ(events.Take(), (V{"BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}));
  ds->Edit();
  events.Take();
  ds->Next();
  EXPECT_EQ(events.Take(), (V{"BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}));
}

// Trace: on 2, insert 20 gives 1,20,2,3; Next reaches 2; append 40 at the end; insert 0 before 1
// gives 0,1,20,2,3,40.
TEST(DataSetEditing, InsertPlacesRecordBeforeTheActiveOneAndAppendAtTheEnd) {
  for (Integer window : {1, 2, 3, 6}) {
    SCOPED_TRACE(window);
    LinkedPeople linked(3, window);
    auto& ds = linked.ds;
    CountingLink& link = linked.link;
    ds->Next();  // on 2
    ds->Insert();
    ds->FieldByName("Id")->SetAsInteger(20);
    ds->Post();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 20);
    ds->Next();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
    ds->Append();
    ds->FieldByName("Id")->SetAsInteger(40);
    ds->Post();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 40);
    ds->First();
    ds->Insert();  // before the first record
    ds->FieldByName("Id")->SetAsInteger(0);
    ds->Post();
    EXPECT_EQ(WalkForward(*ds), (std::vector<Integer>{0, 1, 20, 2, 3, 40}));
    link.SetDataSource(nullptr);
  }
}

TEST(DataSetEditing, DeleteMovesToTheNextRecordOrBack) {
  auto ds = People(3);
  ds->Next();
  ds->Delete();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
  // Deleting record 3 leaves no next record, so the cursor steps back to 1.
  ds->Delete();  // the last one: back to the one before
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
  ds->ReadOnlyTable = true;
  // The read-only check throws before any deletion is tried.
  EXPECT_THROW(ds->Delete(), EDatabaseError);  // refused before any attempt
  ds->ReadOnlyTable = false;
  ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Eof());
}

TEST(DataSetEditing, CancelRestoresTheRecordAndThePosition) {
  auto ds = People(4);
  ds->MoveBy(2);  // on 3
  ds->Insert();
  ds->FieldByName("Id")->SetAsInteger(99);
  ds->Cancel();
  // Cancelling the insert returns to record 3, where it began.
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("changed");
  ds->Cancel();
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "r3");
  EXPECT_EQ(ds->RecordCount(), 4);
}

TEST(DataSetEditing, StateAndRightsAreChecked) {
  auto ds = People(2);
  TField* name = ds->FieldByName("Name");
  // Setting a field outside an edit state throws.
  EXPECT_THROW(name->SetAsString("x"), EDatabaseError);  // browse
  name->SetReadOnly(true);
  ds->Edit();
  // A read-only field throws even while the data set is in edit state.
  EXPECT_THROW(name->SetAsString("x"), EDatabaseError);
  ds->Cancel();
  name->SetReadOnly(false);
  ds->ReadOnlyTable = true;
  EXPECT_THROW(ds->Edit(), EDatabaseError);
  // Both refusals leave the state unchanged at dsBrowse.
  EXPECT_THROW(ds->Append(), EDatabaseError);
  EXPECT_EQ(ds->State(), dsBrowse);
}

// Counts the BLOB fields it is asked to let go of.
class ClosingBlobs : public TMemDataSet {
 public:
  std::vector<std::string> closed;
  // Records each BLOB field closed, marked " (unmarked)" when its Modified flag is already clear
  // at close time.
  void CloseBlob(TField* field) override {
    closed.push_back(field->FieldName() + (static_cast<TBlobField*>(field)->Modified() ? "" : " (unmarked)"));
  }
};

TEST(DataSetEditing, PostAndCancelCloseEveryBlobAStreamWrote) {
  ClosingBlobs ds;
  ds.AddColumn("Id", ftInteger);
  ds.AddColumn("Note", ftMemo);
  ds.AddColumn("Other", ftMemo);
  ds.Open();
  auto* note = static_cast<TBlobField*>(ds.FieldByName("Note"));
  for (bool post : {true, false}) {
    ds.closed.clear();
    ds.Append();
    note->SetAsString("text");
    note->SetModified(true);  // as the data set's own stream marks it
    if (post) ds.Post();
    else ds.Cancel();
    // Only Note is closed, and while still marked; Other was never written, so it is never closed.
    EXPECT_EQ(ds.closed, std::vector<std::string>{"Note"}) << (post ? "post" : "cancel");
    EXPECT_FALSE(note->Modified());
  }
  // A failed post keeps the mark for the retry.
  ds.Append();
  note->SetModified(true);
  // Makes the next Post throw an EDatabaseError with this text.
  ds.failNextPost = "disk full";
  ds.closed.clear();
  EXPECT_THROW(ds.Post(), EDatabaseError);
  // After a failed post no BLOB is closed.
  EXPECT_TRUE(ds.closed.empty());
  EXPECT_TRUE(note->Modified());
  ds.Cancel();
}

TEST(DataSetEditing, PostErrorsGoThroughTheHandler) {
  auto ds = People(1);
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("new");
  ds->failNextPost = "disk full";
  Integer calls = 0;
  ds->OnPostError = [&](TDataSet*, EDatabaseError& e, TDataAction& action) {
    ++calls;
    EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos);
    // daRetry makes Post try again; the forced failure applies to one post only, so the retry
    // succeeds with one handler call.
    action = daRetry;
  };
  ds->Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "new");

  // daFail (the default) lets the error through and keeps the edit.
  ds->OnPostError = nullptr;
  ds->Edit();
  ds->failNextPost = "locked";
  EXPECT_THROW(ds->Post(), EDatabaseError);
  // The failed post leaves the record in edit state, so Cancel is still needed.
  EXPECT_EQ(ds->State(), dsEdit);
  ds->Cancel();
}

TEST(DataSetEditing, RequiredFieldMustHaveAValue) {
  TMemDataSet ds;
  ds.AddColumn("Id", ftInteger, 0, true);
  ds.Open();
  ds.Append();
  try {
    ds.Post();
    FAIL();
  } catch (const EDatabaseError& e) {
    // Posting with the required Id still null throws this exact message.
    EXPECT_STREQ(e.what(), "Field 'Id' must have a value");
  }
  ds.FieldByName("Id")->SetAsInteger(1);
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DataSetBookmarks, SurviveInsertsAndDeletes) {
  auto ds = People(5);
  ds->MoveBy(3);  // on 4
  const TBookmark four = ds->GetBookmark();
  ds->First();
  const TBookmark one = ds->GetBookmark();
  // Bookmarks here are four bytes long.
  ASSERT_EQ(four.size(), 4u);
  ds->Insert();
  ds->FieldByName("Id")->SetAsInteger(0);
  ds->Post();
  ds->MoveBy(2);  // on 2
  ds->Delete();
  ds->GotoBookmark(four);
  // The bookmark still finds record 4 after a row was inserted before it and another deleted.
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
  EXPECT_LT(ds->CompareBookmarks(one, four), 0);
  EXPECT_GT(ds->CompareBookmarks(four, one), 0);
  // An empty bookmark compares below any real one.
  EXPECT_EQ(ds->CompareBookmarks(TBookmark(), four), -1);
  EXPECT_EQ(ds->CompareBookmarks(four, TBookmark()), 1);
  EXPECT_TRUE(ds->BookmarkValid(one));
  ds->GotoBookmark(one);
  ds->Delete();
  // Once its record is deleted a bookmark is no longer valid, and going to it throws.
  EXPECT_FALSE(ds->BookmarkValid(one));
  EXPECT_THROW(ds->GotoBookmark(one), EDatabaseError);
}

TEST(DataSetFields, CalculatedFieldsFollowTheRecord) {
  TMemDataSet ds;
  ds.AddColumn("Id", ftInteger);
  // Creating fields by hand makes them persistent, so Open makes no default fields, as checked
  // below.
  auto* id = new TIntegerField(&ds);
  id->SetFieldName("Id");
  id->SetDataSet(&ds);
  auto* twice = new TIntegerField(&ds);
  twice->SetFieldName("Twice");
  twice->SetFieldKind(fkCalculated);
  twice->SetDataSet(&ds);
  Integer calcs = 0;
  ds.OnCalcFields = [&](TDataSet*) {
    ++calcs;
    // Twice is filled only when Id has a value, so a new record with a null Id is left alone.
    if (!id->IsNull()) twice->SetAsInteger(id->AsInteger() * 2);
  };
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  ds.Append();
  id->SetAsInteger(21);
  // Setting Id reruns OnCalcFields at once, giving 21 * 2 = 42 before any post.
  EXPECT_EQ(twice->AsInteger(), 42);  // recomputed on the field change
  EXPECT_TRUE(ds.Modified());         // the calculation did not clear it
  ds.Post();
  EXPECT_EQ(twice->AsInteger(), 42);
  EXPECT_GT(calcs, 0);
  ds.Edit();
  // A calculated field can be set only inside OnCalcFields.
  EXPECT_THROW(twice->SetAsInteger(1), EDatabaseError);  // only in OnCalcFields
  ds.Cancel();
}

TEST(DataSetFields, PersistentFieldsBindByName) {
  TMemDataSet ds;
  ds.AddColumn("A", ftInteger);
  ds.AddColumn("B", ftString, 5);
  auto* b = new TStringField(&ds, 3);
  // The lower-case name still binds to column "B", so name matching ignores case.
  b->SetFieldName("b");
  b->SetDataSet(&ds);
  ds.Open();
  // With persistent fields only those exist, so column A gets no field.
  EXPECT_EQ(ds.FieldCount(), 1);
  EXPECT_EQ(b->FieldNo(), 2);
  // The column's width of 5 replaces the 3 given when the field was created.
  EXPECT_EQ(b->Size(), 5);  // the column's width
  EXPECT_EQ(ds.FindField("A"), nullptr);
  EXPECT_THROW(ds.FieldByName("A"), EDatabaseError);
  ds.Close();

  auto* wrong = new TBooleanField(&ds);
  wrong->SetFieldName("A");
  wrong->SetDataSet(&ds);
  try {
    ds.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    // A persistent field whose type disagrees with its column makes Open throw this message and
    // leaves the set inactive.
    EXPECT_STREQ(e.what(), "Type mismatch for field 'A', expecting: Boolean actual: Integer");
  }
  EXPECT_FALSE(ds.Active());
  delete wrong;
  auto* missing = new TIntegerField(&ds);
  missing->SetFieldName("C");
  missing->SetDataSet(&ds);
  // A persistent field naming a missing column also stops Open.
  EXPECT_THROW(ds.Open(), EDatabaseError);
}

TEST(DataSetFilter, OnFilterRecordHidesRecords) {
  auto ds = People(6);
  // Keeps only even Ids, so 2, 4 and 6 of the six rows are seen.
  ds->SetOnFilterRecord([](TDataSet* d, bool& accept) { accept = d->FieldByName("Id")->AsInteger() % 2 == 0; });
  ds->SetFiltered(true);
  EXPECT_EQ(WalkForward(*ds), (std::vector<Integer>{2, 4, 6}));
  EXPECT_EQ(WalkBackward(*ds), (std::vector<Integer>{6, 4, 2}));
  EXPECT_EQ(ds->RecordCount(), 3);
  // The data set is back in browse state after filtering.
  EXPECT_EQ(ds->State(), dsBrowse);  // the filter state was temporary
  ds->SetFiltered(false);
  EXPECT_EQ(ds->RecordCount(), 6);
}

TEST(DataSetControls, DisableControlsNestsAndCatchesUpOnce) {
  LinkedPeople linked(5);
  auto& ds = linked.ds;
  CountingLink& link = linked.link;
  ds->Next();
  EXPECT_EQ(link.scrolled, 1);

  ds->DisableControls();
  // Calls nest: each DisableControls needs its own EnableControls before links hear again.
  ds->DisableControls();
  ds->Next();
  ds->Last();
  ds->EnableControls();
  ds->Edit();
  // The Next, Last, Edit and Cancel while still disabled reached the link not at all.
  EXPECT_EQ(link.scrolled + link.changed + link.states, 1);  // only the first scroll so far
  ds->Cancel();
  ds->EnableControls();
  // The last balanced EnableControls sends one DataSetChanged in place of the scrolls and state
  // changes it missed.
  EXPECT_EQ(link.changed, 1);  // one catch-up event
  EXPECT_FALSE(ds->ControlsDisabled());
  ds->EnableControls();  // unbalanced: ignored
  ds->Next();
  link.SetDataSource(nullptr);
}

TEST(DataSetControls, LinksSeeStateAndBrowseChecks) {
  LinkedPeople linked(2);
  auto& ds = linked.ds;
  CountingLink& link = linked.link;
  EXPECT_TRUE(link.Active());
  // Edit through the link puts the data set itself in edit state.
  EXPECT_TRUE(link.Edit());
  EXPECT_EQ(ds->State(), dsEdit);
  ds->FieldByName("Name")->SetAsString("x");
  // RecordChanged came once on entering edit and once for the field change.
  EXPECT_EQ(link.records, 2);  // entering edit, then the field
  ds->Post();
  EXPECT_GE(link.checks, 1);
  linked.source.SetEnabled(false);
  // Disabling the data source makes the link inactive.
  EXPECT_FALSE(link.Active());
  link.SetDataSource(nullptr);
}

TEST(DataSetControls, StateChangesAndPropertyChangesReachTheLinks) {
  auto ds = People(2);
  TDataSource source(nullptr);
  std::vector<TDataSetState> seen;
  // Logs the source's state on each change; attaching the open data set already reports dsBrowse,
  // the first entry expected.
  source.OnStateChange = [&](TObject*) { seen.push_back(source.State()); };
  source.SetDataSet(ds.get());
  CountingLink link;
  link.SetDataSource(&source);
  ds->Edit();
  ds->Cancel();
  ds->SetKey();
  ds->Cancel();
  ds->Close();
  EXPECT_EQ(seen, (std::vector<TDataSetState>{dsBrowse, dsEdit, dsBrowse, dsSetKey, dsBrowse, dsInactive}));
  EXPECT_FALSE(link.Active());
  ds->Open();
  ds->FieldDefs().SetUpdated(true);
  // A property change clears the field definitions' Updated mark and reaches each link's
  // PropertyChanged once.
  ds->DataEvent(dePropertyChange, nullptr);
  EXPECT_EQ(link.properties, 1);
  EXPECT_FALSE(ds->FieldDefs().Updated());  // to be read again
  link.SetDataSource(nullptr);
}

TEST(DataSetLinks, MasterDetail) {
  auto master = People(3);
  std::unique_ptr<TMemDataSet, TComponentDeleter> detail(new TMemDataSet());
  detail->SetName("Detail");
  detail->AddColumn("MasterId", ftInteger);
  detail->AddColumn("Line", ftInteger);
  detail->Open();
  for (Integer m : {1, 1, 2, 3, 3, 3}) {
    detail->Append();
    detail->FieldByName("MasterId")->SetAsInteger(m);
    detail->FieldByName("Line")->SetAsInteger(detail->RecordCount() + 1);
    detail->Post();
  }
  TDataSource masterSource(nullptr);
  masterSource.SetName("MasterSource");
  masterSource.SetDataSet(master.get());
  detail->SetMasterFields("Id", "MasterId");
  detail->SetMasterSource(&masterSource);
  // Linked to master row 1, only the two rows with MasterId 1 are visible.
  EXPECT_EQ(detail->RecordCount(), 2);
  master->Next();
  EXPECT_EQ(detail->RecordCount(), 1);
  EXPECT_EQ(detail->FieldByName("Line")->AsInteger(), 3);
  master->Last();
  EXPECT_EQ(detail->RecordCount(), 3);

  // The master cannot follow its own detail.
  TDataSource detailSource(nullptr);
  detailSource.SetName("DetailSource");
  detailSource.SetDataSet(detail.get());
  std::unique_ptr<TMemDataSet, TComponentDeleter> third(new TMemDataSet());
  // third follows detail, which follows master.
  third->SetMasterSource(&detailSource);
  try {
    // Letting master follow detail's source would close a loop, so the call throws naming the data
    // set and the source.
    master->SetMasterSource(&detailSource);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "People: Circular data link with data source [DetailSource]");
  }
  // A data set cannot follow its own data source either.
  EXPECT_THROW(detail->SetMasterSource(&detailSource), EDatabaseError);
  third->SetMasterSource(nullptr);
  detail->SetMasterSource(nullptr);
  // Unlinking the master shows all six detail rows again.
  EXPECT_EQ(detail->RecordCount(), 6);
}

TEST(DataSetSearch, LocateAndLookup) {
  auto ds = People(5);
  ds->Edit();
  ds->FieldByName("Name")->SetAsString("Alpha");
  ds->Post();
  ds->Last();
  // The search finds record 3 though the cursor starts on the last record.
  EXPECT_TRUE(ds->Locate("Id", TVariant(3), 0));
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "r3");
  EXPECT_TRUE(ds->Locate("Name", TVariant("ALPHA"), loCaseInsensitive));
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
  ds->Last();
  // Without loCaseInsensitive "ALPHA" does not match "Alpha".
  EXPECT_FALSE(ds->Locate("Name", TVariant("ALPHA"), 0));
  // With loPartialKey the name "r" matches "r4" as a prefix, and every listed field must match
  // together.
  EXPECT_TRUE(ds->Locate("Id;Name", TVariant::Array({TVariant(4), TVariant("r")}), loPartialKey));
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);
  EXPECT_FALSE(ds->Locate("Id;Name", TVariant::Array({TVariant(4), TVariant("r5")}), 0));
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 4);  // a miss does not move
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5);

  ds->First();
  EXPECT_EQ(ds->Lookup("Id", TVariant(2), "Name"), TVariant("r2"));
  EXPECT_TRUE(ds->Lookup("Id", TVariant(9), "Name").IsNull());
  // Several result fields come back as an array in the order named.
  EXPECT_EQ(ds->Lookup("Id", TVariant(3), "Name;Id"), TVariant::Array({TVariant("r3"), TVariant(3)}));
  // Lookup leaves the cursor where it was.
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
  ds->Next();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
  // A value that cannot be converted to the field's type throws EConvertError rather than
  // returning false.
  EXPECT_THROW(ds->Locate("Id", TVariant("two"), 0), EConvertError);
}

TEST(DataSetKeys, SetKeyStateEditsTheKeyBuffer) {
  auto ds = People(4);
  // FindKey matches against the fields named here, in this order.
  ds->IndexFieldNames = "Id";
  EXPECT_TRUE(ds->FindKey({TVariant(3)}));
  EXPECT_EQ(ds->FieldByName("Name")->AsString(), "r3");
  EXPECT_FALSE(ds->FindKey({TVariant(7)}));

  ds->SetKey();
  EXPECT_EQ(ds->State(), dsSetKey);
  ds->FieldByName("Id")->SetAsInteger(2);
  // Post in dsSetKey keeps the key buffer and returns to browse state.
  ds->Post();
  ds->EditKey();
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);  // the key kept
  ds->FieldByName("Id")->SetAsInteger(4);
  // Cancel throws away the change to 4 and keeps the posted key 2.
  ds->Cancel();  // restores the key
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_TRUE(ds->GotoKey());
  EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 2);
  // Only one index field is named, so index 1 is out of range and throws.
  EXPECT_THROW(ds->IndexField(1), EDatabaseError);
}

}  // namespace
