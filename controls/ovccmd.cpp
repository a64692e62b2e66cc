/*
 * Maps keystrokes to editor command codes through an ordered set of named tables, each a list of
 * key records. A record packs up to two key-and-modifier pairs and a command. The processor tries
 * each active table in order, and a state byte carries the first key of a two-key sequence, or a
 * request to pass the next key through, between calls. Built-in tables are created in code. A
 * table saved as a list stores only its differences from the built-in table of the same name, and
 * loading reapplies them to a fresh copy. Tables can also be read from and written to a text file
 * of one name line followed by five-number lines.
 */
#include "controls/ovccmd.h"

#include <fstream>
#include <sstream>

#include "controls/ovcstrres.h"
#include "platform/ws/input.h"
#include "platform/ws/winmsg.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {

// Virtual keys of the built-in tables.
constexpr Byte kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kPrior = 0x21, kNext = 0x22,
               kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26, kRight = 0x27,
               kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E, kF2 = 0x71;
// The combined Ctrl and Shift modifier value used by the built-in tables.
constexpr Byte kCtrlShift = ss_Ctrl | ss_Shift;

// One builds a single-key record, leaving Key2 and Shift2 at 0. Two builds Ctrl+key1 followed by
// key2. Its ss_Wordstar second shift lets TranslateInTable accept key2 either bare or with Ctrl.
TOvcCmdRec One(Byte shift, Byte key, Word cmd) { return {key, shift, 0, 0, cmd}; }
TOvcCmdRec Two(Byte key1, Byte key2, Word cmd) { return {key1, ss_Ctrl, key2, ss_Wordstar, cmd}; }

std::vector<TOvcCmdRec> DefaultCommands() {
  std::vector<TOvcCmdRec> t = {
      One(0, kLeft, ccLeft), One(0, kRight, ccRight),
      One(ss_Ctrl, kLeft, ccWordLeft), One(ss_Ctrl, kRight, ccWordRight),
      One(0, kHome, ccHome), One(0, kEnd, ccEnd),
      One(0, kDelete, ccDel),
      One(0, kBack, ccBack), One(ss_Shift, kBack, ccBack),
      One(ss_Ctrl, kPrior, ccTopOfPage), One(ss_Ctrl, kNext, ccBotOfPage),
      One(0, kInsert, ccIns),
      One(ss_Ctrl, 'Z', ccUndo),
      One(ss_Alt, kBack, ccRestore),
      One(0, kUp, ccUp), One(0, kDown, ccDown),
      One(ss_Ctrl, kReturn, ccNewLine),
      One(ss_Shift, kLeft, ccExtendLeft), One(ss_Shift, kRight, ccExtendRight),
      One(ss_Shift, kHome, ccExtendHome), One(ss_Shift, kEnd, ccExtendEnd),
      One(kCtrlShift, kLeft, ccExtWordLeft), One(kCtrlShift, kRight, ccExtWordRight),
      One(ss_Shift, kPrior, ccExtendPgUp), One(ss_Shift, kNext, ccExtendPgDn),
      One(ss_Shift, kUp, ccExtendUp), One(ss_Shift, kDown, ccExtendDown),
      One(kCtrlShift, kHome, ccExtFirstPage), One(kCtrlShift, kEnd, ccExtLastPage),
      One(kCtrlShift, kPrior, ccExtTopOfPage), One(kCtrlShift, kNext, ccExtBotOfPage),
      One(ss_Shift, kDelete, ccCut), One(ss_Ctrl, 'X', ccCut),
      One(ss_Ctrl, kInsert, ccCopy), One(ss_Ctrl, 'C', ccCopy),
      One(ss_Shift, kInsert, ccPaste), One(ss_Ctrl, 'V', ccPaste),
      One(0, kPrior, ccPrevPage), One(0, kNext, ccNextPage),
      One(ss_Ctrl, kHome, ccFirstPage), One(ss_Ctrl, kEnd, ccLastPage),
      One(0, kTab, ccTab), One(ss_Ctrl, kTab, ccTab),
      One(kCtrlShift, 'Z', ccRedo),
  };
  // Ctrl+digit goes to a marker and Ctrl+Shift+digit sets one. The command numbers run
  // consecutively, so Ctrl+3 gives ccGotoMarker0 + 3.
  for (Byte n = 0; n < 10; ++n) t.push_back(One(ss_Ctrl, static_cast<Byte>('0' + n), static_cast<Word>(ccGotoMarker0 + n)));
  for (Byte n = 0; n < 10; ++n) t.push_back(One(kCtrlShift, static_cast<Byte>('0' + n), static_cast<Word>(ccSetMarker0 + n)));
  return t;
}

std::vector<TOvcCmdRec> WordStarCommands() {
  std::vector<TOvcCmdRec> t = {
      One(ss_Ctrl, 'S', ccLeft), One(ss_Ctrl, 'D', ccRight), One(ss_Ctrl, 'E', ccUp),
      One(ss_Ctrl, 'X', ccDown), One(ss_Ctrl, 'R', ccPrevPage), One(ss_Ctrl, 'C', ccNextPage),
      One(ss_Ctrl, 'W', ccScrollUp), One(ss_Ctrl, 'Z', ccScrollDown),
      One(ss_Ctrl, 'A', ccWordLeft), One(ss_Ctrl, 'F', ccWordRight),
      Two('Q', 'S', ccHome), Two('Q', 'D', ccEnd),
      One(ss_Ctrl, 'G', ccDel), One(ss_Ctrl, 'H', ccBack), One(ss_Ctrl, 'Y', ccDelLine),
      Two('Q', 'Y', ccDelEol),
      One(ss_Ctrl, 'V', ccIns), One(ss_Ctrl, 'T', ccDelWord), One(ss_Ctrl, 'P', ccCtrlChar),
      Two('Q', 'L', ccRestore),
  };
  // WordStar style uses Ctrl+Q then a digit to go to a marker and Ctrl+K then a digit to set one.
  for (Byte n = 0; n < 10; ++n) t.push_back(Two('Q', static_cast<Byte>('0' + n), static_cast<Word>(ccGotoMarker0 + n)));
  for (Byte n = 0; n < 10; ++n) t.push_back(Two('K', static_cast<Byte>('0' + n), static_cast<Word>(ccSetMarker0 + n)));
  return t;
}

std::vector<TOvcCmdRec> GridCommands() {
  return {
      One(0, kLeft, ccLeft), One(0, kRight, ccRight),
      One(ss_Ctrl, kLeft, ccPageLeft), One(ss_Ctrl, kRight, ccPageRight),
      One(0, kHome, ccHome), One(0, kEnd, ccEnd), One(0, kDelete, ccDel), One(0, kBack, ccBack),
      One(ss_Ctrl, kNext, ccBotOfPage), One(ss_Ctrl, kPrior, ccTopOfPage),
      One(0, kInsert, ccIns), One(ss_Ctrl, 'Z', ccRestore),
      One(0, kUp, ccUp), One(0, kDown, ccDown),
      One(ss_Shift, kLeft, ccExtendLeft), One(ss_Shift, kRight, ccExtendRight),
      One(ss_Shift, kHome, ccExtendHome), One(ss_Shift, kEnd, ccExtendEnd),
      One(kCtrlShift, kLeft, ccExtWordLeft), One(kCtrlShift, kRight, ccExtWordRight),
      One(ss_Shift, kPrior, ccExtendPgUp), One(ss_Shift, kNext, ccExtendPgDn),
      One(ss_Shift, kUp, ccExtendUp), One(ss_Shift, kDown, ccExtendDown),
      One(kCtrlShift, kHome, ccExtFirstPage), One(kCtrlShift, kEnd, ccExtLastPage),
      One(kCtrlShift, kPrior, ccExtTopOfPage), One(kCtrlShift, kNext, ccExtBotOfPage),
      One(ss_Ctrl, 'X', ccCut), One(ss_Ctrl, 'C', ccCopy), One(ss_Ctrl, 'V', ccPaste),
      One(0, kPrior, ccPrevPage), One(ss_Ctrl, kHome, ccFirstPage),
      One(0, kNext, ccNextPage), One(ss_Ctrl, kEnd, ccLastPage),
      One(ss_Ctrl, kUp, ccTopLeftCell), One(ss_Ctrl, kDown, ccBotRightCell),
      One(0, kF2, ccTableEdit),
  };
}

// Every kind of parse failure raises this same error, naming the file.
[[noreturn]] void MalformedLine(std::string_view fileName) {
  throw EInOutError("Invalid numeric format in " + std::string(fileName), 106);
}

// Five integers, each fitting its field; anything else is refused rather
// than cut to size.
TOvcCmdRec ParseRecord(const std::string& line, std::string_view fileName) {
  std::istringstream in(line);
  // The fields are read as long long and range-checked, so "300" is refused instead of wrapping
  // into a byte. A line such as "37 0 0 0 5" gives Key1 37 and Cmd 5.
  long long v[5];
  for (long long& x : v)
    if (!(in >> x)) MalformedLine(fileName);
  std::string rest;
  // Any sixth token makes the line malformed.
  if (in >> rest) MalformedLine(fileName);
  for (int k = 0; k < 4; ++k)
    if (v[k] < 0 || v[k] > 255) MalformedLine(fileName);
  if (v[4] < 0 || v[4] > 65535) MalformedLine(fileName);
  return {static_cast<Byte>(v[0]), static_cast<Byte>(v[1]), static_cast<Byte>(v[2]),
          static_cast<Byte>(v[3]), static_cast<Word>(v[4])};
}

bool IsBuiltInName(std::string_view name) {
  // Built-in names are matched without regard to case, as BuiltInCommands matches them.
  return AnsiSameText(name, "Default") || AnsiSameText(name, "WordStar") ||
         AnsiSameText(name, "Grid");
}

}  // namespace

// ---------------------------------------------------------------------------
// TOvcCmdRec

Integer TOvcCmdRec::Keys() const {
  // Packs Key1 into the lowest byte and Shift2 into the highest. Key1 0x51, Shift1 0x04, Key2 0x53
  // and Shift2 0x08 give 0x08530451.
  return static_cast<Integer>(static_cast<Cardinal>(Key1) | static_cast<Cardinal>(Shift1) << 8 |
                              static_cast<Cardinal>(Key2) << 16 |
                              static_cast<Cardinal>(Shift2) << 24);
}

// The exact inverse of Keys: byte 0 becomes Key1, byte 1 Shift1, byte 2 Key2 and byte 3 Shift2.
TOvcCmdRec TOvcCmdRec::FromKeys(Integer keys, Word cmd) {
  const auto k = static_cast<Cardinal>(keys);
  return {static_cast<Byte>(k), static_cast<Byte>(k >> 8), static_cast<Byte>(k >> 16),
          static_cast<Byte>(k >> 24), cmd};
}

std::vector<TOvcCmdRec> BuiltInCommands(std::string_view tableName) {
  if (AnsiSameText(tableName, "Default")) return DefaultCommands();
  if (AnsiSameText(tableName, "WordStar")) return WordStarCommands();
  if (AnsiSameText(tableName, "Grid")) return GridCommands();
  // A name that is not built in yields an empty table.
  return {};
}

// ---------------------------------------------------------------------------
// TOvcCommandTable

TOvcCommandTable::TOvcCommandTable() : TableName(GetLibraryString(scUnknownTable)) {}

void TOvcCommandTable::CheckIndex(Integer index, bool allowEnd) const {
  // With allowEnd set, CommandCount() itself is also accepted, which lets an insert append at the
  // end.
  const Integer limit = CommandCount() + (allowEnd ? 1 : 0);
  if (index < 0 || index >= limit) throw EListError(Format("List index out of bounds (%d)", {index}));
}

Integer TOvcCommandTable::AddCommand(const TOvcCmdRec& rec) {
  // Duplicate keys are not checked here. The processor's AddCommandToTable checks them before
  // calling this.
  records_.push_back(rec);
  return CommandCount() - 1;
}

void TOvcCommandTable::InsertCommand(Integer index, const TOvcCmdRec& rec) {
  CheckIndex(index, true);
  records_.insert(records_.begin() + index, rec);
}

void TOvcCommandTable::ReplaceCommand(Integer index, const TOvcCmdRec& rec) {
  CheckIndex(index, false);
  records_[static_cast<size_t>(index)] = rec;
}

void TOvcCommandTable::DeleteCommand(Integer index) {
  CheckIndex(index, false);
  records_.erase(records_.begin() + index);
}

void TOvcCommandTable::ClearCommands() { records_.clear(); }

const TOvcCmdRec& TOvcCommandTable::GetCommandRecord(Integer index) const {
  CheckIndex(index, false);
  return records_[static_cast<size_t>(index)];
}

Integer TOvcCommandTable::IndexOfKeys(const TOvcCmdRec& rec) const {
  // Answers the first record with the same keys according to SameKeys, or -1 when there is none.
  for (size_t k = 0; k < records_.size(); ++k)
    if (records_[k].SameKeys(rec)) return static_cast<Integer>(k);
  return -1;
}

void TOvcCommandTable::LoadTableText(std::string_view fileName) {
  // The old records are cleared at once, but the new name and records are only committed after the
  // whole file parses. A malformed line therefore leaves the table empty under its old name.
  ClearCommands();
  // The file is read in binary and a trailing '\r' is stripped from each line, so both CRLF and LF
  // files parse.
  std::ifstream in(ResolvePathCase(fileName), std::ios::binary);
  if (!in) throw EInOutError("File not found: " + std::string(fileName), 2);
  std::string line;
  auto next = [&]() {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  // The first line is the table name. An empty file is refused as malformed.
  if (!next()) MalformedLine(fileName);
  std::string name = line;
  std::vector<TOvcCmdRec> records;
  while (next()) {
    // Blank or whitespace-only lines are skipped wherever they appear.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    records.push_back(ParseRecord(line, fileName));
  }
  TableName = name;
  records_ = std::move(records);
}

void TOvcCommandTable::SaveTableText(std::string_view fileName) const {
  std::string text = TableName + "\r\n";
  for (const TOvcCmdRec& r : records_)
    text += Format("%4d%4d%4d%4d%6d\r\n", {r.Key1, r.Shift1, r.Key2, r.Shift2, r.Cmd});
  WriteFileAtomically(fileName, text);
}

TOvcCommandList TOvcCommandTable::GetCommandList() const {
  TOvcCommandList list{TableName, IsActive, {}};
  // A table that is not built in lists all of its records as-is.
  if (!IsBuiltInName(TableName)) {
    for (const TOvcCmdRec& r : records_) list.Pairs.emplace_back(r.Keys(), r.Cmd);
    return list;
  }
  const std::vector<TOvcCmdRec> builtIn = BuiltInCommands(TableName);
  // For a built-in name, only the differences are stored. Each built-in key missing from the table
  // becomes a pair with ccNone, and each record that is not identical to a built-in one is listed,
  // including a built-in key mapped to a new command.
  for (const TOvcCmdRec& b : builtIn)
    if (IndexOfKeys(b) < 0) list.Pairs.emplace_back(b.Keys(), ccNone);
  for (const TOvcCmdRec& r : records_) {
    bool same = false;
    for (const TOvcCmdRec& b : builtIn) same = same || (b.SameKeys(r) && b.Cmd == r.Cmd);
    if (!same) list.Pairs.emplace_back(r.Keys(), r.Cmd);
  }
  return list;
}

void TOvcCommandTable::SetCommandList(const TOvcCommandList& list) {
  TableName = list.Name;
  IsActive = list.Active;
  ClearCommands();
  // A table that is not built in is rebuilt verbatim from its pairs.
  if (!IsBuiltInName(TableName)) {
    for (const auto& [keys, cmd] : list.Pairs) AddCommand(TOvcCmdRec::FromKeys(keys, cmd));
    return;
  }
  // A built-in table starts from its code defaults, and each pair then adds new keys, deletes the
  // keys marked ccNone, or replaces the command for existing keys. This undoes what GetCommandList
  // wrote.
  records_ = BuiltInCommands(TableName);
  for (const auto& [keys, cmd] : list.Pairs) {
    const TOvcCmdRec rec = TOvcCmdRec::FromKeys(keys, cmd);
    const Integer at = IndexOfKeys(rec);
    if (at < 0)
      AddCommand(rec);
    else if (cmd == ccNone)
      DeleteCommand(at);
    else
      ReplaceCommand(at, rec);
  }
}

// ---------------------------------------------------------------------------
// TOvcCommandProcessor

TOvcCommandProcessor::TOvcCommandProcessor() {
  // Default starts active, while WordStar and Grid start inactive. Each table is filled through
  // AddCommandToTable, so duplicate keys within a built-in table would raise EDuplicateCommand.
  for (const auto& [name, active] :
       {std::pair<const char*, bool>{"Default", true}, {"WordStar", false}, {"Grid", false}}) {
    CreateTable(name, active);
    for (const TOvcCmdRec& rec : BuiltInCommands(name)) AddCommandToTable(name, rec);
  }
  ResetKeyState();
}

Integer TOvcCommandProcessor::AddTable(std::unique_ptr<TOvcCommandTable> table) {
  std::string base = table->TableName;
  while (base.size() >= 2 && base.back() >= '0' && base.back() <= '9') base.pop_back();
  if (FindTable(base)) {
    for (Integer n = 1;; ++n) {
      const std::string candidate = base + std::to_string(n);
      if (!FindTable(candidate)) {
        table->TableName = candidate;
        break;
      }
    }
  }
  tables_.push_back(std::move(table));
  return TableCount() - 1;
}

Integer TOvcCommandProcessor::CreateTable(std::string_view name, bool active) {
  auto table = std::make_unique<TOvcCommandTable>();
  table->TableName = std::string(name);
  table->IsActive = active;
  return AddTable(std::move(table));
}

void TOvcCommandProcessor::AddCommandToTable(std::string_view tableName, const TOvcCmdRec& rec) {
  TOvcCommandTable* table = FindTable(tableName);
  if (!table) throw ETableNotFound();
  if (table->IndexOfKeys(rec) >= 0) throw EDuplicateCommand();
  table->AddCommand(rec);
}

TOvcCommandTable* TOvcCommandProcessor::FindTable(std::string_view name) const {
  // Names are compared case-insensitively, and the first table in order wins.
  const std::string wanted = AnsiUpperCase(name);
  for (const auto& table : tables_)
    if (AnsiUpperCase(table->TableName) == wanted) return table.get();
  return nullptr;
}

TOvcCommandTable* TOvcCommandProcessor::GetTable(Integer index) const {
  if (index < 0 || index >= TableCount()) throw ETableNotFound();
  return tables_[static_cast<size_t>(index)].get();
}

Integer TOvcCommandProcessor::LoadTableFromFile(std::string_view fileName) {
  auto table = std::make_unique<TOvcCommandTable>();
  table->LoadTableText(fileName);
  return AddTable(std::move(table));
}

void TOvcCommandProcessor::SaveTableToFile(std::string_view tableName, std::string_view fileName) {
  const TOvcCommandTable* table = FindTable(tableName);
  if (!table) throw ETableNotFound();
  table->SaveTableText(fileName);
}

void TOvcCommandProcessor::ResetKeyState() {
  // State 0 means idle, 1 means waiting for the second key of a sequence, and 2 means the next key
  // is passed through after ccCtrlChar.
  state_ = 0;
  pendingKey_ = 0;
  pendingShift_ = 0;
}

Byte TOvcCommandProcessor::GetShiftFlags() {
  Byte flags = 0;
  // GetKeyState is negative while a key is held down.
  if (GetKeyState(VK_CONTROL) < 0) flags |= ss_Ctrl;
  if (GetKeyState(VK_SHIFT) < 0) flags |= ss_Shift;
  if (GetKeyState(VK_MENU) < 0) flags |= ss_Alt;
  return flags;
}

Word TOvcCommandProcessor::TranslateKeyMessage(WPARAM wParam) {
  // Only the low byte of wParam is used as the key code.
  return TranslateKey(static_cast<Byte>(wParam & 0xFF), GetShiftFlags());
}

Word TOvcCommandProcessor::TranslateKeyShift(Word key, TShiftState shift) {
  Byte modifiers = ss_None;
  if (shift & ssShift) modifiers |= ss_Shift;
  if (shift & ssCtrl) modifiers |= ss_Ctrl;
  if (shift & ssAlt) modifiers |= ss_Alt;
  return TranslateKey(static_cast<Byte>(key & 0xFF), modifiers);
}

Word TOvcCommandProcessor::TranslateInTable(const TOvcCommandTable& table, Byte key,
                                            Byte modifiers) {
  for (Integer k = 0; k < table.CommandCount(); ++k) {
    const TOvcCmdRec& r = table.GetCommandRecord(k);
    // While a sequence is pending, only two-key records whose first key and modifiers match the
    // pending ones are considered. An ss_Wordstar second shift matches when the second key has no
    // modifiers or only Ctrl.
    if (state_ == 1) {
      if (r.Key1 == pendingKey_ && r.Shift1 == pendingShift_ && r.Key2 == key &&
          (r.Shift2 == modifiers ||
           (r.Shift2 == ss_Wordstar && (modifiers == 0 || modifiers == ss_Ctrl)))) {
        state_ = r.Cmd == ccCtrlChar ? 2 : 0;
        return r.Cmd;
      }
    } else if (r.Key1 == key && r.Shift1 == modifiers) {
      // A first key that begins a two-key record is saved, and the call answers ccPending without
      // a command. The first matching record in table order decides whether the key starts a
      // sequence or completes a single-key command.
      if (r.Key2 != 0) {
        state_ = 1;
        pendingKey_ = key;
        pendingShift_ = modifiers;
        return ccPending;
      }
      if (r.Cmd == ccCtrlChar) state_ = 2;
      return r.Cmd;
    }
  }
  return ccNone;
}

Word TOvcCommandProcessor::TranslateKey(Byte key, Byte modifiers) {
  switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL:
      // Pressing a modifier or lock key alone never ends a pending sequence and is not a command
      // by itself.
      return state_ == 1 ? ccPending : ccNoCommand;
    default:
      break;
  }
  // The key right after ccCtrlChar produces no command and returns the processor to idle.
  if (state_ == 2) {
    state_ = 0;
    return ccNoCommand;
  }
  const Byte before = state_;
  // Tables are tried in order, and the first active table that answers anything other than ccNone
  // wins, including a ccPending answer.
  for (const auto& table : tables_) {
    if (!table->IsActive) continue;
    const Word answer = TranslateInTable(*table, key, modifiers);
    if (answer != ccNone) return answer;
  }
  state_ = 0;
  // Reaching here means no active table matched, so the state is reset. A miss on the second key
  // of a sequence is reported as ccSequenceMiss; any other miss is ccNoCommand.
  return before == 1 ? ccSequenceMiss : ccNoCommand;
}

std::vector<TOvcCommandList> TOvcCommandProcessor::GetTableList() const {
  std::vector<TOvcCommandList> lists;
  for (const auto& table : tables_) lists.push_back(table->GetCommandList());
  return lists;
}

void TOvcCommandProcessor::SetTableList(const std::vector<TOvcCommandList>& lists) {
  // All existing tables are dropped first. Each list then becomes a new table, and AddTable
  // renames any list whose name clashes with one already added.
  ClearTables();
  for (const TOvcCommandList& list : lists) {
    auto table = std::make_unique<TOvcCommandTable>();
    table->SetCommandList(list);
    AddTable(std::move(table));
  }
}
