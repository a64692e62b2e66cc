/*
 * Exercises TList, TStringList and TComponent through their public calls, comparing results,
 * raised messages, event counts and the order of frees and notifications. Lines turns a string
 * list into a vector so a whole list compares in one check. MessageOf catches one exception type
 * and returns its message. TLogged appends its destruction and the notifications about the
 * component it watches to a vector the test owns, so ownership tests compare the whole sequence of
 * events at once.
 */
#include "platform/rtl/classes.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/streams.h"

namespace {

// Copies each line by index through Strings, so a list compares to a V literal and a mismatch
// prints both sides.
std::vector<std::string> Lines(const TStrings& list) {
  std::vector<std::string> out;
  for (Integer i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

using V = std::vector<std::string>;

// Returns the message of an E raised by f; other exception types pass through, and a normal return
// gives a marker that never equals an expected message, so a missing raise still fails the check.
template <class E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

// ---------------------------------------------------------------------------
// TList

TEST(List, EditsKeepOrderAndReportBadIndexes) {
  int a = 1, b = 2, c = 3, d = 4;
  TList list;
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&c), 1);
  list.Insert(1, &b);
  list.Insert(3, &d);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(list.First(), &a);
  EXPECT_EQ(list.Last(), &d);
  EXPECT_EQ(list.IndexOf(&c), 2);
  list.Exchange(0, 3);  // d b c a
  list.Move(0, 2);      // b c d a
  EXPECT_EQ(list[0], &b);
  EXPECT_EQ(list[2], &d);
  // Remove returns the index the pointer had, 1 here since b precedes c; the second call finds
  // nothing and gives -1.
  EXPECT_EQ(list.Remove(&c), 1);
  EXPECT_EQ(list.Remove(&c), -1);
  list.Delete(0);  // d a
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1], &a);

  EXPECT_EQ(MessageOf<EListError>([&] { list.Items(5); }), "List index out of bounds (5)");
  EXPECT_EQ(MessageOf<EListError>([&] { list.Delete(-1); }), "List index out of bounds (-1)");
  // Insert accepts an index equal to Count, as the earlier insert at 3 showed, but after the two
  // deletes Count is 2, so 3 is out of bounds.
  EXPECT_EQ(MessageOf<EListError>([&] { list.Insert(3, &a); }), "List index out of bounds (3)");
  // Capacity may not drop below Count, which is 2 here.
  EXPECT_EQ(MessageOf<EListError>([&] { list.SetCapacity(1); }), "List capacity out of bounds (1)");
  list.Clear();
  EXPECT_THROW(list.First(), EListError);
  EXPECT_THROW(list.Last(), EListError);
}

TEST(List, CapacityGrowsAheadOfCountAndPackDropsNulls) {
  TList list;
  int x = 0;
  for (int i = 0; i < 100; ++i) {
    list.Add(i % 3 == 0 ? nullptr : &x);
    // Checked after every Add, so a growth step that left Capacity behind Count fails at that
    // step.
    EXPECT_GE(list.Capacity(), list.Count());
  }
  list.Pack();
  // Indexes 0, 3, ..., 99 hold nullptr, 34 of them, so Pack leaves 100 - 34 = 66.
  EXPECT_EQ(list.Count(), 66);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  // Growing the count fills the new slots 66 to 69 with nullptr.
  list.SetCount(70);
  EXPECT_EQ(list[69], nullptr);
}

TEST(List, SortUsesTheCompareFunction) {
  int v[] = {5, 1, 4, 2, 3};
  TList list;
  for (int& i : v) list.Add(&i);
  // Sort expects negative, zero or positive, which a difference of the two values gives.
  list.Sort([](void* a, void* b) { return static_cast<Integer>(*static_cast<int*>(a) - *static_cast<int*>(b)); });
  for (Integer i = 0; i < list.Count(); ++i) EXPECT_EQ(*static_cast<int*>(list[i]), i + 1);
  // A compare function that is not an order must not run off the list.
  list.Sort([](void*, void*) { return static_cast<Integer>(-1); });
  EXPECT_EQ(list.Count(), 5);
}

// ---------------------------------------------------------------------------
// TStringList

TEST(StringList, SortedListsHonourDuplicates) {
  struct Case {
    TDuplicates dup;
    V expected;
    bool raises;
  };
  // Each row adds banana while Banana is already in the sorted list; the default compare ignores
  // case, so the two count as duplicates.
  const Case cases[] = {
      {dupIgnore, {"apple", "Banana", "cherry"}, false},
      {dupAccept, {"apple", "banana", "Banana", "cherry"}, false},  // before its equals
      {dupError, {"apple", "Banana", "cherry"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dup));
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.dup);
    list.Add("cherry");
    list.Add("Banana");
    list.Add("apple");
    if (c.raises) {
      // dupError raises and leaves the three entries already added.
      EXPECT_EQ(MessageOf<EStringListError>([&] { list.Add("banana"); }), "String list does not allow duplicates");
    } else {
      list.Add("banana");
    }
    EXPECT_EQ(Lines(list), c.expected);
  }
}

TEST(StringList, FindIgnoresCaseUnlessCaseSensitive) {
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"delta", "Alpha", "charlie", "Bravo"}) list.Add(s);
  EXPECT_EQ(Lines(list), (V{"Alpha", "Bravo", "charlie", "delta"}));
  Integer index = -1;
  // Find matches without case by default and sets index to the position of the match.
  EXPECT_TRUE(list.Find("CHARLIE", index));
  EXPECT_EQ(index, 2);
  // bz sorts after Bravo and before charlie, so Find returns false and index gets the insert
  // position 2.
  EXPECT_FALSE(list.Find("bz", index));
  EXPECT_EQ(index, 2);  // where it would go
  EXPECT_EQ(list.IndexOf("ALPHA"), 0);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("ALPHA"), -1);
  EXPECT_EQ(list.IndexOf("Alpha"), 0);
  // A sorted list refuses writes at a chosen position; SetStrings raises the same type.
  EXPECT_EQ(MessageOf<EStringListError>([&] { list.Insert(0, "x"); }), "Operation not allowed on sorted list");
  EXPECT_THROW(list.SetStrings(0, "x"), EStringListError);
  EXPECT_EQ(MessageOf<EStringListError>([&] { list.Strings(4); }), "List index out of bounds (4)");

  TStringList accented;  // case folding follows Windows-1252, not ASCII only
  accented.Add("\xE9t\xE9");
  EXPECT_EQ(accented.IndexOf("\xC9T\xC9"), 0);

  TStringList unsorted;
  unsorted.SetDuplicates(dupError);  // applies to sorted lists only
  unsorted.Add("a");
  unsorted.Add("A");
  EXPECT_EQ(unsorted.Count(), 2);
  // Unsorted IndexOf returns the first match, index 0, although "A" also matches without case.
  EXPECT_EQ(unsorted.IndexOf("a"), 0);
}

TEST(StringList, NameValuePairs) {
  TStringList list;
  // The four lines cover a value, an empty value, a line without '=', and a value holding '=';
  // only the first '=' splits name from value.
  list.SetText("Protocol=TCP\r\nServerName=\r\nnoequals\r\nKey=a=b\r\n");
  EXPECT_EQ(list.Values("protocol"), "TCP");
  EXPECT_EQ(list.Values("ServerName"), "");
  EXPECT_EQ(list.Values("key"), "a=b");
  EXPECT_EQ(list.Values("missing"), "");
  EXPECT_EQ(list.IndexOfName("SERVERNAME"), 1);
  // A line without '=' has no name, so IndexOfName cannot find it by its whole text and Names
  // gives an empty string.
  EXPECT_EQ(list.IndexOfName("noequals"), -1);
  EXPECT_EQ(list.Names(3), "Key");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(3), "a=b");

  list.SetValues("Protocol", "IPX");  // replaces in place
  list.SetValues("New", "1");         // appends
  list.SetValues("ServerName", "");   // deletes
  EXPECT_EQ(Lines(list), (V{"Protocol=IPX", "noequals", "Key=a=b", "New=1"}));
}

TEST(StringList, TextSplitsAtEveryLineBreakKindAndJoinsWithCrLf) {
  struct Case {
    std::string text;
    V lines;
  };
  // CR LF, LF and a lone CR each end one line, and a final break adds no empty line. LF followed
  // by CR counts as two breaks; in "x\r\r\ny" the lone CR ends x and the CR LF ends an empty line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"\n\r", {"", ""}},
      {"x\r\r\ny", {"x", "", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList list;
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines);
  }
  TStringList list;
  list.Add("one");
  list.Add("");
  list.Add("three");
  // Text puts CR LF after every line, the last one included.
  EXPECT_EQ(list.Text(), "one\r\n\r\nthree\r\n");
}

TEST(StringList, CommaTextQuotesWhatNeedsItAndReadsItBack) {
  struct Case {
    V lines;
    std::string text;
  };
  // Entries holding a blank, tab, comma or quote are quoted, with inner quotes doubled. A lone
  // empty entry is written as two quotes so it differs from the empty list, while empty entries
  // among others are written bare.
  const Case cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"x,y"}, "\"x,y\""},
      {{"a", "", "b"}, "a,,b"},
      {{"a", ""}, "a,"},
      {{"tab\there"}, "\"tab\there\""},
      {{"\xE9t\xE9"}, "\xE9t\xE9"},  // bytes above 127 need no quotes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList list;
    for (const auto& s : c.lines) list.Add(s);
    EXPECT_EQ(list.CommaText(), c.text);
    TStringList back;
    // Each written text is read back, so writer and parser must agree on every row.
    back.SetCommaText(c.text);
    EXPECT_EQ(Lines(back), c.lines);
  }
}

TEST(StringList, CommaTextParsingTable) {
  struct Case {
    std::string text;
    V lines;
  };
  const Case cases[] = {
      {"a b", {"a", "b"}},                  // a space separates outside quotes
      {"  a ,  b  ", {"a", "b"}},           // blanks around entries are dropped
      {"\"un closed", {"un closed"}},       // a missing closing quote ends at the end
      {"\"a\"b", {"a", "b"}},               // text right after a closing quote starts an entry
      {",", {"", ""}},
      {"\"\",\"\"", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList list;
    list.SetCommaText(c.text);
    EXPECT_EQ(Lines(list), c.lines);
  }
  TStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  // With ';' and '\'' set, the quote char is doubled inside a quoted entry, as in it''s.
  list.SetDelimitedText("a;'b;c';'it''s'");
  EXPECT_EQ(Lines(list), (V{"a", "b;c", "it's"}));
  EXPECT_EQ(list.DelimitedText(), "a;'b;c';'it''s'");
  // CommaText uses comma and double quote whatever the list's own settings, so b;c needs no quotes
  // there.
  EXPECT_EQ(list.CommaText(), "a,b;c,it's");
}

TEST(StringList, StreamsAndFilesCarryTheText) {
  TStringList list;
  list.Add("first");
  list.Add("second");
  TStringStream out;
  list.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "first\r\nsecond\r\n");

  TStringStream in("x\ny\r\nz");
  TStringList loaded;
  // Loading splits at LF and CR LF alike, and the last line needs no break.
  loaded.LoadFromStream(in);
  EXPECT_EQ(Lines(loaded), (V{"x", "y", "z"}));

  // The process id keeps test processes running at the same time from sharing one file.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvel_classes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "list.txt").string();
  list.SaveToFile(file);
  TStringList fromFile;
  fromFile.LoadFromFile(file);
  EXPECT_EQ(Lines(fromFile), Lines(list));
  std::filesystem::remove_all(dir);
}

TEST(StringList, UpdatesBatchChangeEvents) {
  TStringList list;
  int changing = 0, changed = 0;
  list.OnChanging = [&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    ++changing;
  };
  list.OnChange = [&](TObject*) { ++changed; };
  list.Add("a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // BeginUpdate nests; only the outer EndUpdate adds one OnChanging and one OnChange for both
  // adds.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  list.EndUpdate();
  EXPECT_EQ(changed, 1);
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  list.SetText("x\ny");  // one change for the whole text
  EXPECT_EQ(changed, 3);
}

TEST(StringList, ObjectsFollowTheirLinesAndCanBeOwned) {
  TStringList list;
  // With OwnsObjects the list frees an attached object when its line is deleted, its object
  // replaced, or the list destroyed.
  list.SetOwnsObjects(true);
  auto* one = new TStringList;
  list.AddObject("b", one);
  list.AddObject("a", new TStringList);
  list.AddObject("c", new TStringList);
  // Sort moves each object with its string, so one follows "b" to index 1.
  list.Sort();
  EXPECT_EQ(Lines(list), (V{"a", "b", "c"}));
  EXPECT_EQ(list.Objects(1), one);
  EXPECT_EQ(list.IndexOfObject(one), 1);
  list.Exchange(0, 1);
  EXPECT_EQ(list.Objects(0), one);
  list.Delete(2);                        // frees its object
  list.SetObjects(1, new TStringList);  // frees the replaced one
  // the rest go with the list; LeakSanitizer checks.
}

TEST(StringList, CustomSortAndAssign) {
  TStringList list;
  for (const char* s : {"ccc", "a", "bb", "dddd"}) list.Add(s);
  // CustomSort passes the list and two indexes; length of j minus length of i puts longer strings
  // first.
  list.CustomSort([](TStringList* l, Integer i, Integer j) {
    return static_cast<Integer>(l->Strings(j).size()) - static_cast<Integer>(l->Strings(i).size());
  });
  EXPECT_EQ(Lines(list), (V{"dddd", "ccc", "bb", "a"}));

  TStringList copy;
  copy.Add("old");
  // Assign replaces the existing line, so copy equals list afterwards.
  copy.Assign(&list);
  EXPECT_TRUE(copy.Equals(list));

  TComponent component(nullptr);
  // A source that is not a string list raises EConvertError naming both classes, with nil for a
  // null source.
  EXPECT_EQ(MessageOf<EConvertError>([&] { copy.Assign(&component); }),
            "Cannot assign a TComponent to a TStringList");
  EXPECT_EQ(MessageOf<EConvertError>([&] { copy.Assign(nullptr); }), "Cannot assign a nil to a TStringList");
}

// ---------------------------------------------------------------------------
// TComponent

namespace {

// Records what happens to it in a shared log.
class TLogged : public TComponent {
 public:
  // log is held by reference, so each test declares the vector before the components that write to
  // it.
  TLogged(TComponent* owner, std::string tag, std::vector<std::string>& log)
      : TComponent(owner), tag_(std::move(tag)), log_(log) {}
  ~TLogged() override {
    // The suffix shows whether csDestroying was set when the destructor ran, which separates a
    // free through the owner or TComponentDeleter from a plain delete.
    log_.push_back("free " + tag_ + (ComponentState().Contains(csDestroying) ? " destroying" : ""));
  }
  // Runs the base handler first, then logs only events about watched and clears it on removal so
  // it never points at a freed component.
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (component == watched) {
      log_.push_back(tag_ + (operation == opRemove ? " saw remove" : " saw insert"));
      if (operation == opRemove) watched = nullptr;
    }
  }
  TComponent* watched = nullptr;

 private:
  std::string tag_;
  std::vector<std::string>& log_;
};

}  // namespace

TEST(Component, OwnerFreesItsComponentsLastCreatedFirst) {
  std::vector<std::string> log;
  {
    // TComponentDeleter marks form as destroying before it is freed, as the first log entry shows.
    std::unique_ptr<TLogged, TComponentDeleter> form(new TLogged(nullptr, "form", log));
    auto* client = new TLogged(form.get(), "client", log);
    auto* engine = new TLogged(form.get(), "engine", log);
    new TLogged(engine, "child", log);
    EXPECT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(form->Components(0), client);
    EXPECT_EQ(engine->ComponentIndex(), 1);
    EXPECT_EQ(engine->Owner(), form.get());
  }
  // form's own destructor body logs before its TComponent base frees the owned components, and
  // those go last created first: engine with its child, then client.
  EXPECT_EQ(log, (V{"free form destroying", "free engine destroying", "free child destroying",
                    "free client destroying"}));
}

TEST(Component, NamesAreCheckedAndUniqueWithinTheOwner) {
  struct Case {
    const char* name;
    bool valid;
  };
  // A name starts with an ASCII letter or underscore and goes on with letters, digits or
  // underscores; the empty name is accepted and a byte above 127 is not.
  const Case cases[] = {{"Button1", true}, {"_x", true}, {"a_b_9", true}, {"", true},
                        {"1abc", false},   {"a b", false}, {"a-b", false}, {"\xE9t\xE9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TComponent comp(nullptr);
    if (c.valid) {
      comp.SetName(c.name);
      EXPECT_EQ(comp.Name(), c.name);
    } else {
      EXPECT_EQ(MessageOf<EComponentError>([&] { comp.SetName(c.name); }),
                std::string("'") + c.name + "' is not a valid component name");
    }
  }
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName("Table1");
  // Names are unique within one owner without regard to case.
  EXPECT_EQ(MessageOf<EComponentError>([&] { b->SetName("TABLE1"); }), "A component named TABLE1 already exists");
  a->SetName("TABLE1");  // a new spelling of its own name is fine
  EXPECT_EQ(owner.FindComponent("table1"), a);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  EXPECT_EQ(owner.FindComponent("nothing"), nullptr);

  TComponent other(nullptr);
  auto* c = new TComponent(&other);
  c->SetName("Table1");
  // c's name clashes with Table1 under owner, so the move raises.
  EXPECT_THROW(owner.InsertComponent(c), EComponentError);
  EXPECT_EQ(c->Owner(), &other);  // a refused move leaves it where it was
}

TEST(Component, FreeNotificationWorksBothWaysAcrossOwners) {
  std::vector<std::string> log;
  TComponent formA(nullptr);
  TComponent formB(nullptr);
  auto* database = new TLogged(&formA, "database", log);
  auto* table = new TLogged(&formB, "table", log);
  table->watched = database;
  // The link spans two owners; when database is freed, table receives opRemove for it.
  database->FreeNotification(table);
  database->watched = table;  // the link is mutual
  TComponentDeleter()(database);
  EXPECT_EQ(log, (V{"free database destroying", "table saw remove"}));
  EXPECT_EQ(table->watched, nullptr);
  EXPECT_EQ(formA.ComponentCount(), 0);

  log.clear();
  auto* db2 = new TLogged(&formA, "db2", log);
  db2->FreeNotification(table);
  // RemoveFreeNotification undoes the link, so table hears nothing when db2 goes.
  db2->RemoveFreeNotification(table);
  table->watched = db2;
  delete db2;  // a plain delete marks nothing before the destructors run
  EXPECT_EQ(log, (V{"free db2"}));  // unlinked: no notification
}

TEST(Component, SiblingsHearOfInsertsAndRemovalsThroughTheOwner) {
  std::vector<std::string> log;
  TComponent form(nullptr);
  auto* watcher = new TLogged(&form, "watcher", log);
  auto* store = new TComponent(nullptr);
  watcher->watched = store;
  // Inserting and removing notify the owner's other components, so watcher sees store come and go
  // without any link to it.
  form.InsertComponent(store);
  form.RemoveComponent(store);
  EXPECT_EQ(store->Owner(), nullptr);
  EXPECT_EQ(log, (V{"watcher saw insert", "watcher saw remove"}));
  // RemoveComponent left store without an owner, so the test frees it.
  delete store;

  // A component with a free-notification link goes through RemoveComponent
  // when its owner is destroyed, so that its siblings hear of it.
  log.clear();
  {
    auto form2 = std::make_unique<TComponent>(nullptr);
    auto* w = new TLogged(form2.get(), "w", log);
    auto* linked = new TLogged(form2.get(), "linked", log);
    TComponent outsider(nullptr);
    linked->FreeNotification(&outsider);
    w->watched = linked;
    // w hears of linked before linked's destructor logs; then both are freed, last created first.
    form2.reset();
  }
  EXPECT_EQ(log, (V{"w saw remove", "free linked destroying", "free w destroying"}));
}

TEST(Component, InsertingTakesTheComponentFromItsPreviousOwner) {
  TComponent first(nullptr);
  TComponent second(nullptr);
  auto* c = new TComponent(&first);
  // InsertComponent takes c out of first, so only second frees it.
  second.InsertComponent(c);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(second.ComponentCount(), 1);
  EXPECT_EQ(c->Owner(), &second);
}  // freed once, by `second`

TEST(Component, StatesLoadedDesigningAndTag) {
  TComponent owner(nullptr);
  auto* c = new TComponent(&owner);
  c->IncludeState(csLoading);
  EXPECT_TRUE(c->ComponentState().Contains(csLoading));
  c->Loaded();
  EXPECT_FALSE(c->ComponentState().Contains(csLoading));
  // The owner's designing state reaches its existing components and is copied by those created
  // later.
  owner.SetDesigning(true);
  EXPECT_TRUE(c->ComponentState().Contains(csDesigning));
  auto* d = new TComponent(&owner);  // inherits the designing state
  EXPECT_TRUE(d->ComponentState().Contains(csDesigning));
  c->SetTag(-7);
  EXPECT_EQ(c->Tag(), -7);
  // Destroying marks the owned components too, and owner still holds two, so index 2 is out of
  // range.
  owner.Destroying();
  EXPECT_TRUE(d->ComponentState().Contains(csDestroying));
  EXPECT_EQ(c->ClassName(), "TComponent");
  EXPECT_THROW(owner.Components(2), EListError);
}
