/*
 * Tests a command processor that turns key presses into command codes by searching an ordered list
 * of named command tables. Only active tables answer, and the earliest active table that holds the
 * keys wins. Some records need two keys, so the processor keeps a pending state between calls to
 * TranslateKey, which ResetKeyState clears. The tests also cover creating tables with unique
 * names, adding records, saving and loading tables as text files, and streaming tables as lists of
 * key-and-command pairs; for built-in tables these lists hold only the changes. Press feeds a run
 * of keys to one processor and names the step that fails.
 */
#include "controls/ovccmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/ws/winmsg.h"
#include "tests/support/temp_root.h"

namespace {

// Short names for the shift flags used in the step tables.
constexpr Byte kCtrl = ss_Ctrl, kShift = ss_Shift, kAlt = ss_Alt;

// One key press with its modifier flags, and the command code TranslateKey must answer for it.
struct Step {
  Byte key, modifiers;
  Word expected;
};

// The keys go through one processor in order, so a pending prefix from one step carries into the
// next.
void Press(TOvcCommandProcessor& p, std::initializer_list<Step> steps) {
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(p.TranslateKey(s.key, s.modifiers), s.expected)
        << "step " << n << ": key " << int(s.key) << " modifiers " << int(s.modifiers);
    ++n;
  }
}

// Gives each test its own folder from MakeTestFolder and deletes the folder with its contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    path_ = MakeTestFolder("ovccmd-");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Written in binary mode so that line ends reach the file byte for byte, which the CR LF checks
// rely on.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Read in binary mode so that CR LF line ends come back unchanged.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(OvcCommandTables, BuiltInTablesAndTheirOrder) {
  TOvcCommandProcessor p;
  // A new processor holds the three built-in tables in the order Default, WordStar, Grid, with
  // only Default active.
  ASSERT_EQ(p.TableCount(), 3);
  EXPECT_EQ(p.GetTable(0)->TableName, "Default");
  EXPECT_TRUE(p.GetTable(0)->IsActive);
  EXPECT_EQ(p.GetTable(0)->CommandCount(), 64);
  EXPECT_EQ(p.GetTable(1)->TableName, "WordStar");
  EXPECT_FALSE(p.GetTable(1)->IsActive);
  EXPECT_EQ(p.GetTable(1)->CommandCount(), 40);
  EXPECT_EQ(p.GetTable(2)->TableName, "Grid");
  EXPECT_FALSE(p.GetTable(2)->IsActive);
  EXPECT_EQ(p.GetTable(2)->CommandCount(), 38);
  const TOvcCommandTable& def = *p.GetTable(0);
  // Record fields in order: key, shift, second key, second shift, command.
  EXPECT_EQ(def.GetCommandRecord(0), (TOvcCmdRec{VK_LEFT, 0, 0, 0, ccLeft}));
  EXPECT_EQ(def.GetCommandRecord(8), (TOvcCmdRec{VK_BACK, kShift, 0, 0, ccBack}));
  EXPECT_EQ(def.GetCommandRecord(63), (TOvcCmdRec{'9', kCtrl | kShift, 0, 0, ccSetMarker9}));
  // WordStar's two-key record: Ctrl+Q followed by S, with ss_Wordstar as the second shift.
  EXPECT_EQ(p.GetTable(1)->GetCommandRecord(10), (TOvcCmdRec{'Q', kCtrl, 'S', ss_Wordstar, ccHome}));
  EXPECT_EQ(p.GetTable(2)->GetCommandRecord(37), (TOvcCmdRec{VK_F2, 0, 0, 0, ccTableEdit}));
  // No table holds one key sequence twice.
  for (Integer t = 0; t < 3; ++t) {
    const TOvcCommandTable& table = *p.GetTable(t);
    // IndexOfKeys finds the first record with the same keys, so getting back k for every k shows
    // that no key sequence repeats.
    for (Integer k = 0; k < table.CommandCount(); ++k)
      EXPECT_EQ(table.IndexOfKeys(table.GetCommandRecord(k)), k) << table.TableName << " " << k;
  }
}

TEST(OvcCommandProcessor, DefaultTableAlone) {
  TOvcCommandProcessor p;
  // With only Default active, Ctrl+Q is no prefix, so neither it nor the S after it yields a
  // command. A modifier key alone yields none either.
  Press(p, {{VK_LEFT, 0, ccLeft},
          {VK_LEFT, kCtrl, ccWordLeft},
          {VK_LEFT, kCtrl | kShift, ccExtWordLeft},
          {VK_BACK, kAlt, ccRestore},
          {'Z', kCtrl | kShift, ccRedo},
          {'5', kCtrl, ccGotoMarker5},
          {'Q', kCtrl, ccNoCommand},
          {'S', 0, ccNoCommand},
          {'A', 0, ccNoCommand},
          {VK_SHIFT, kShift, ccNoCommand}});
}

TEST(OvcCommandProcessor, TwoKeySequencesOfTheWordStarTable) {
  TOvcCommandProcessor p;
  // FindTable matches names without regard to case.
  p.FindTable("wordstar")->IsActive = true;
  // Ctrl+Q answers ccPending. The next key completes the sequence whether it is pressed plain or
  // with Ctrl, while Alt+S misses and returns the processor to the idle state.
  Press(p, {{'Q', kCtrl, ccPending},
          {'S', 0, ccHome},
          {'Q', kCtrl, ccPending},
          {'S', kCtrl, ccHome},
          {'Q', kCtrl, ccPending},
          {'S', kAlt, ccSequenceMiss},
          {'S', kCtrl, ccLeft},  // idle again: a one-key command
          {'Q', kCtrl, ccPending},
          {VK_SHIFT, kShift, ccPending},  // a modifier alone keeps it pending
          {VK_CONTROL, kCtrl, ccPending},
          {'D', 0, ccEnd},
          {'K', kCtrl, ccPending},
          {'3', kCtrl, ccSetMarker3},
          {'Q', kCtrl, ccPending},
          {'Z', 0, ccSequenceMiss},
          // The Default table comes first: Ctrl+Z is its undo.
          {'Z', kCtrl, ccUndo}});
}

TEST(OvcCommandProcessor, CtrlCharTakesTheNextKeyLiterally) {
  TOvcCommandProcessor p;
  p.FindTable("WordStar")->IsActive = true;
  // Ctrl+P makes the next non-modifier key pass through as no command. A modifier pressed alone
  // does not use it up, so the second Left is a command again.
  Press(p, {{'P', kCtrl, ccCtrlChar},
          {VK_SHIFT, kShift, ccNoCommand},
          {VK_LEFT, 0, ccNoCommand},
          {VK_LEFT, 0, ccLeft}});
}

TEST(OvcCommandProcessor, GridTableAndOrderOfPrecedence) {
  TOvcCommandProcessor p;
  // With Default off, Grid answers alone, and its Ctrl+Z is ccRestore.
  p.FindTable("Default")->IsActive = false;
  p.FindTable("Grid")->IsActive = true;
  Press(p, {{VK_LEFT, kCtrl, ccPageLeft}, {VK_UP, kCtrl, ccTopLeftCell}, {VK_F2, 0, ccTableEdit},
          {'Z', kCtrl, ccRestore}});
  p.FindTable("Default")->IsActive = true;
  // Tables answer in list order: Default now takes Ctrl+Left first.
  Press(p, {{VK_LEFT, kCtrl, ccWordLeft}, {VK_F2, 0, ccTableEdit}});
}

TEST(OvcCommandProcessor, ResetKeyStateDropsAPendingPrefix) {
  TOvcCommandProcessor p;
  p.FindTable("WordStar")->IsActive = true;
  // Ctrl+Q leaves the processor pending. After ResetKeyState, a plain S is read as a fresh key.
  EXPECT_EQ(p.TranslateKey('Q', kCtrl), ccPending);
  p.ResetKeyState();
  EXPECT_EQ(p.TranslateKey('S', 0), ccNoCommand);
}

TEST(OvcCommandProcessor, KeyMessagesReadTheModifierState) {
  TOvcCommandProcessor p;
  // No key is held in the test process: a plain Left.
  EXPECT_EQ(p.TranslateKeyMessage(0x100 | VK_LEFT), ccLeft);
}

TEST(OvcCommandProcessor, ClassLibraryShiftSets) {
  // The class library numbers its shift members differently from the
  // records (its Alt is the records' Shift): each must land on its own bit.
  struct {
    Word key;
    TShiftState shift;
    Word expected;
  } const cases[] = {
      {VK_LEFT, 0, ccLeft},
      {VK_LEFT, ssShift, ccExtendLeft},
      {VK_LEFT, ssCtrl, ccWordLeft},
      {VK_LEFT, ssCtrl | ssShift, ccExtWordLeft},
      {VK_LEFT, ssAlt, ccNoCommand},
      {VK_BACK, ssAlt, ccRestore},
      {VK_BACK, ssShift, ccBack},
      {'Z', ssCtrl | ssShift, ccRedo},
      // Mouse buttons and double clicks are not modifiers.
      {VK_LEFT, ssShift | ssLeft | ssRight | ssMiddle | ssDouble, ccExtendLeft},
      // Only the low byte is the key.
      {0x100 | VK_RIGHT, 0, ccRight},
  };
  TOvcCommandProcessor p;
  for (const auto& c : cases)
    EXPECT_EQ(p.TranslateKeyShift(c.key, c.shift), c.expected)
        << "key " << c.key << " shift " << c.shift;
}

TEST(OvcCommandProcessor, AddingTablesAndCommands) {
  TOvcCommandProcessor p;
  // The name "Default" is taken, so the new table, at index 3 after the built-ins, becomes
  // "Default1".
  EXPECT_EQ(p.CreateTable("Default", true), 3);
  EXPECT_EQ(p.GetTable(3)->TableName, "Default1");
  // Names clash without regard to case, and "Default1" already exists, so "default" gets the next
  // free number, 2.
  EXPECT_EQ(p.GetTable(p.CreateTable("default", true))->TableName, "default2");
  EXPECT_EQ(p.GetTable(p.CreateTable("Table", true))->TableName, "Table");
  // "Table7" ends in digits and its letter part "Table" is taken, so the digits give way to the
  // first free number: "Table1". "Other7", whose letter part is free, keeps its name, and so does
  // "7".
  EXPECT_EQ(p.GetTable(p.CreateTable("Table7", true))->TableName, "Table1");
  EXPECT_EQ(p.GetTable(p.CreateTable("Other7", true))->TableName, "Other7");
  EXPECT_EQ(p.GetTable(p.CreateTable("7", true))->TableName, "7");

  // Adding a record grows Grid from 38 to 39. Adding the same keys again throws EDuplicateCommand,
  // even with a different command.
  p.AddCommandToTable("grid", {'G', kAlt, 0, 0, ccInc});
  EXPECT_EQ(p.FindTable("Grid")->CommandCount(), 39);
  EXPECT_THROW(p.AddCommandToTable("GRID", {'G', kAlt, 0, 0, ccDec}), EDuplicateCommand);
  // An unknown table name throws ETableNotFound instead of creating a table.
  EXPECT_THROW(p.AddCommandToTable("Nowhere", {'G', kAlt, 0, 0, ccDec}), ETableNotFound);
  try {
    p.AddCommandToTable("Nowhere", {});
  } catch (const ETableNotFound& e) {
    EXPECT_STREQ(e.what(), "Command table not found or command table index out of range");
  }
  EXPECT_EQ(p.FindTable("nothing"), nullptr);
  // A table made on its own is named "(Unknown)", starts active and holds no records, so deleting
  // record 0 throws EListError.
  TOvcCommandTable fresh;
  EXPECT_EQ(fresh.TableName, "(Unknown)");
  EXPECT_TRUE(fresh.IsActive);
  EXPECT_THROW(fresh.DeleteCommand(0), EListError);
}

TEST(OvcCommandTableFiles, RoundTrip) {
  TempDir dir;
  TOvcCommandProcessor p;
  // The added two-key record is appended last, which the check of the last line below relies on.
  p.AddCommandToTable("WordStar", {'Q', kCtrl, 'B', ss_Wordstar, ccTopOfPage});
  p.SaveTableToFile("wordstar", dir.File("ws.txt"));
  const std::string text = ReadText(dir.File("ws.txt"));
  // Each record line holds five right-aligned numbers, four 4 wide and one 6 wide, plus CR LF: 24
  // characters. The name line "WordStar\r\n" is 10, so the first 34 characters hold the name and
  // the first record.
  EXPECT_EQ(text.substr(0, 34), "WordStar\r\n  83   4   0   0    46\r\n");
  // The last 24 characters are the added record, where 81 and 66 are the codes of 'Q' and 'B'.
  EXPECT_EQ(text.substr(text.size() - 24), "  81   4  66 128    71\r\n");

  // Loading adds a new table. Its name clashes with WordStar and becomes "WordStar1", and it holds
  // the 40 built-in records plus the added one, in the same order, and is active.
  const Integer index = p.LoadTableFromFile(dir.File("ws.txt"));
  const TOvcCommandTable& loaded = *p.GetTable(index);
  EXPECT_EQ(loaded.TableName, "WordStar1");
  ASSERT_EQ(loaded.CommandCount(), 41);
  const TOvcCommandTable& original = *p.FindTable("WordStar");
  for (Integer k = 0; k < 41; ++k)
    EXPECT_EQ(loaded.GetCommandRecord(k), original.GetCommandRecord(k)) << k;
  EXPECT_TRUE(loaded.IsActive);

  // Saving an unknown table throws before any file is created.
  EXPECT_THROW(p.SaveTableToFile("Missing", dir.File("x.txt")), ETableNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.txt")));
}

TEST(OvcCommandTableFiles, MalformedFilesAreRefusedWhole) {
  TempDir dir;
  const std::string cases[] = {
      "T\n 65 4 0 0 300\n",         // 300 is a valid command code: accepted
      "T\n256 0 0 0 1\n",           // key does not fit 8 bits
      "T\n65 4 0 -1 1\n",           // negative field
      "T\n65 4 0 0 65536\n",        // command does not fit 16 bits
      "T\n65 4 0 0\n",              // four numbers
      "T\n65 4 0 0 1 9\n",          // six numbers
      "T\n65 4 x 0 1\n",            // not a number
      "",                           // no name line
  };
  TOvcCommandProcessor p;
  const Integer before = p.TableCount();
  // Each case is written to its own file and loaded in turn; only case 0 loads.
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string file = dir.File("t" + std::to_string(k) + ".txt");
    WriteText(file, cases[k]);
    if (k == 0) {
      EXPECT_NO_THROW(p.LoadTableFromFile(file));
      EXPECT_EQ(p.GetTable(p.TableCount() - 1)->GetCommandRecord(0).Cmd, 300);
      continue;
    }
    EXPECT_THROW(p.LoadTableFromFile(file), EInOutError) << cases[k];
  }
  // A refused file adds no table at all: the count grew by one, from case 0 only.
  EXPECT_EQ(p.TableCount(), before + 1);
  // A missing file also throws EInOutError.
  EXPECT_THROW(p.LoadTableFromFile(dir.File("missing.txt")), EInOutError);

  // CR LF line ends and blank lines are read.
  WriteText(dir.File("crlf.txt"), "Mine\r\n  65   4   0   0     6\r\n\r\n 66 4 0 0 8\r\n");
  TOvcCommandTable t;
  t.IsActive = false;
  // LoadTableText fills an existing table and keeps the IsActive flag set before it, whereas the
  // new table from LoadTableFromFile is active.
  t.LoadTableText(dir.File("crlf.txt"));
  EXPECT_EQ(t.TableName, "Mine");
  EXPECT_FALSE(t.IsActive);
  ASSERT_EQ(t.CommandCount(), 2);
  // The blank line is skipped, so the second record comes from the "66 4 0 0 8" line.
  EXPECT_EQ(t.GetCommandRecord(1), (TOvcCmdRec{66, 4, 0, 0, ccCut}));
}

TEST(OvcCommandStreaming, BuiltInTablesStreamOnlyTheirDifferences) {
  TOvcCommandProcessor p;
  TOvcCommandTable& def = *p.FindTable("Default");
  // An unchanged built-in table streams no pairs.
  EXPECT_TRUE(def.GetCommandList().Pairs.empty());
  const TOvcCmdRec removed = def.GetCommandRecord(12);  // Ctrl+Z undo
  def.DeleteCommand(12);
  TOvcCmdRec changed = def.GetCommandRecord(0);
  changed.Cmd = ccWordLeft;
  def.ReplaceCommand(0, changed);

  // The list carries the table's name and active flag. A deleted record appears as its keys with
  // ccNone and a replaced one as its keys with the new command, in that order here.
  const TOvcCommandList list = def.GetCommandList();
  EXPECT_EQ(list.Name, "Default");
  EXPECT_TRUE(list.Active);
  ASSERT_EQ(list.Pairs.size(), 2u);
  EXPECT_EQ(list.Pairs[0], std::make_pair(removed.Keys(), Word(ccNone)));
  EXPECT_EQ(list.Pairs[1], std::make_pair(changed.Keys(), Word(ccWordLeft)));

  TOvcCommandTable back;
  // A list named after a built-in table rebuilds it from the built-in records and then applies the
  // pairs: 64 records minus the deleted one leave 63.
  back.SetCommandList(list);
  ASSERT_EQ(back.CommandCount(), 63);
  EXPECT_EQ(back.IndexOfKeys(removed), -1);
  EXPECT_EQ(back.GetCommandRecord(back.IndexOfKeys(changed)).Cmd, ccWordLeft);

  // The key value: Key1 lowest, Shift2 highest.
  EXPECT_EQ((TOvcCmdRec{'Q', 4, 'S', 128, 0}.Keys()), Integer(0x80530451u));
  EXPECT_EQ(TOvcCmdRec::FromKeys(Integer(0x80530451u), ccHome),
            (TOvcCmdRec{'Q', 4, 'S', 128, ccHome}));
}

TEST(OvcCommandStreaming, ProcessorTableListRoundTrip) {
  TOvcCommandProcessor p;
  p.FindTable("WordStar")->IsActive = true;
  p.CreateTable("Mine", false);
  p.AddCommandToTable("Mine", {'M', kAlt, 0, 0, ccInc});
  p.AddCommandToTable("WordStar", {'Q', kCtrl, 'B', ss_Wordstar, ccTopOfPage});

  // There is one list per table, in processor order. WordStar streams its one added record and the
  // non-built-in "Mine" streams its one record, while Default and Grid stream none.
  const auto lists = p.GetTableList();
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[1].Pairs.size(), 1u);
  EXPECT_EQ(lists[3].Pairs.size(), 1u);

  TOvcCommandProcessor q;
  q.CreateTable("Extra", true);
  // SetTableList replaces every table q had, so "Extra" goes and q ends with p's four tables.
  q.SetTableList(lists);
  ASSERT_EQ(q.TableCount(), 4);
  for (Integer t = 0; t < 4; ++t) {
    const TOvcCommandTable& a = *p.GetTable(t);
    const TOvcCommandTable& b = *q.GetTable(t);
    EXPECT_EQ(a.TableName, b.TableName);
    EXPECT_EQ(a.IsActive, b.IsActive);
    ASSERT_EQ(a.CommandCount(), b.CommandCount()) << a.TableName;
    for (Integer k = 0; k < a.CommandCount(); ++k)
      EXPECT_EQ(a.GetCommandRecord(k), b.GetCommandRecord(k)) << a.TableName << " " << k;
  }
  // The copied WordStar is active and answers the added sequence. "Mine" was created inactive, so
  // Alt+M gives no command.
  Press(q, {{'Q', kCtrl, ccPending}, {'B', 0, ccTopOfPage}, {'M', kAlt, ccNoCommand}});
}
