// Key-to-command tables and the command processor that translates key
// strokes (with Shift, Ctrl and Alt) into editing commands. Tables hold one-
// and two-key sequences; a processor asks its active tables in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controls/ovcexcpt.h"
#include "platform/gui/controls.h"
#include "platform/ws/window.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/types.h"

// Modifier bits of a command record; combinations are sums (6 = Ctrl+Shift).
inline constexpr Byte ss_None = 0;
inline constexpr Byte ss_Shift = 2;
inline constexpr Byte ss_Ctrl = 4;
inline constexpr Byte ss_Alt = 8;
// As Shift2 of a two-key record: the second key with no modifier or Ctrl.
inline constexpr Byte ss_Wordstar = 128;

// Command codes: the editing commands 0..75 and the three answers that only
// translation gives.
enum : Word {
  ccNone = 0, ccBack, ccBotOfPage, ccBotRightCell, ccCompleteDate, ccCompleteTime, ccCopy,
  ccCtrlChar, ccCut, ccDec, ccDel, ccDelBol, ccDelEol, ccDelLine, ccDelWord, ccDown, ccEnd,
  ccExtendDown, ccExtendEnd, ccExtendHome, ccExtendLeft, ccExtendPgDn, ccExtendPgUp,
  ccExtendRight, ccExtendUp, ccExtBotOfPage, ccExtFirstPage, ccExtLastPage, ccExtTopOfPage,
  ccExtWordLeft, ccExtWordRight, ccFirstPage, ccGotoMarker0, ccGotoMarker1, ccGotoMarker2,
  ccGotoMarker3, ccGotoMarker4, ccGotoMarker5, ccGotoMarker6, ccGotoMarker7, ccGotoMarker8,
  ccGotoMarker9, ccHome, ccInc, ccIns, ccLastPage, ccLeft, ccNewLine, ccNextPage, ccPageLeft,
  ccPageRight, ccPaste, ccPrevPage, ccRedo, ccRestore, ccRight, ccScrollDown, ccScrollUp,
  ccSetMarker0, ccSetMarker1, ccSetMarker2, ccSetMarker3, ccSetMarker4, ccSetMarker5,
  ccSetMarker6, ccSetMarker7, ccSetMarker8, ccSetMarker9, ccTab, ccTableEdit, ccTopLeftCell,
  ccTopOfPage, ccUndo, ccUp, ccWordLeft, ccWordRight,
  ccLastCmd = ccWordRight,
  ccNoCommand = 252,     // no command for this key
  ccSequenceMiss = 254,  // the second key of a pending sequence matched nothing
  ccPending = 255,       // a first key was taken; the next key completes it
};

// One key sequence and its command. Key2 is 0 for a one-key command.
struct TOvcCmdRec {
  Byte Key1 = 0;
  Byte Shift1 = 0;
  Byte Key2 = 0;
  Byte Shift2 = 0;
  Word Cmd = ccNone;

  // The four key bytes as one value: Key1 lowest, then Shift1, Key2, Shift2.
  Integer Keys() const;
  static TOvcCmdRec FromKeys(Integer keys, Word cmd);
  bool SameKeys(const TOvcCmdRec& other) const { return Keys() == other.Keys(); }
  bool operator==(const TOvcCmdRec&) const = default;
};

// The stream form of a table: its name, its flag and (key value, command)
// pairs. Built-in tables carry only their differences from the built-in
// records; a pair with command 0 removes a built-in key sequence.
struct TOvcCommandList {
  std::string Name;
  bool Active = true;
  std::vector<std::pair<Integer, Word>> Pairs;
};

class TOvcCommandTable : public TPersistent {
 public:
  TOvcCommandTable();
  ~TOvcCommandTable() override = default;

  std::string TableName;
  bool IsActive = true;

  // Appends a copy; answers its index. No duplicate check.
  Integer AddCommand(const TOvcCmdRec& rec);
  // Index checks raise EListError.
  void InsertCommand(Integer index, const TOvcCmdRec& rec);
  void ReplaceCommand(Integer index, const TOvcCmdRec& rec);
  void DeleteCommand(Integer index);
  void ClearCommands();
  const TOvcCmdRec& GetCommandRecord(Integer index) const;
  Integer CommandCount() const { return static_cast<Integer>(records_.size()); }
  // The first record with the same four key bytes; -1 when none.
  Integer IndexOfKeys(const TOvcCmdRec& rec) const;

  // Replaces the records by those of a text file: the table name on the
  // first line, then one record per line as five integers (Key1, Shift1,
  // Key2, Shift2, Cmd). IsActive keeps its value. A missing file, or a line
  // that is not five numbers fitting their fields, raises EInOutError.
  void LoadTableText(std::string_view fileName);
  // Writes the text-file form: the name, then per record the four key bytes
  // in 4 columns each and the command in 6.
  void SaveTableText(std::string_view fileName) const;

  // The stream form, and setting the table from it.
  TOvcCommandList GetCommandList() const;
  void SetCommandList(const TOvcCommandList& list);
  // True when the table holds records (only then is it streamed).
  bool HasCommandList() const { return !records_.empty(); }
  // "CommandList": the name, the flag, then the (key value, command)
  // pairs as a list; written when the table holds records.
  void DefineProperties(TFiler& filer) override;
  void ReadCommandList(TReader& reader);
  void WriteCommandList(TWriter& writer) const;

 private:
  void CheckIndex(Integer index, bool allowEnd) const;
  std::vector<TOvcCmdRec> records_;
};

// The built-in tables by name ("Default", "WordStar", "Grid"); empty for
// any other name.
std::vector<TOvcCmdRec> BuiltInCommands(std::string_view tableName);

class TOvcCommandProcessor : public TPersistent {
 public:
  // The three built-in tables: "Default" (active), "WordStar" and "Grid"
  // (inactive).
  TOvcCommandProcessor();
  ~TOvcCommandProcessor() override = default;

  // Renames the table when its name (less trailing digits) is taken, to the
  // first free name + "1", "2", ...; then appends it. Answers its index.
  Integer AddTable(std::unique_ptr<TOvcCommandTable> table);
  Integer CreateTable(std::string_view name, bool active);
  // ETableNotFound for a missing table, EDuplicateCommand for a key sequence
  // the table holds.
  void AddCommandToTable(std::string_view tableName, const TOvcCmdRec& rec);
  // The first table of that name, ignoring case; nullptr when none.
  TOvcCommandTable* FindTable(std::string_view name) const;
  TOvcCommandTable* GetTable(Integer index) const;
  void ClearTables() { tables_.clear(); }
  Integer TableCount() const { return static_cast<Integer>(tables_.size()); }

  // Reads a table text file into a new table and adds it; answers its index.
  virtual Integer LoadTableFromFile(std::string_view fileName);
  // Writes the named table's text file; ETableNotFound when there is none.
  virtual void SaveTableToFile(std::string_view tableName, std::string_view fileName);

  void ResetKeyState();
  // Translates a key-down message: the key is the low byte of wParam, the
  // modifiers are the current state of Shift, Ctrl and Alt.
  Word TranslateKeyMessage(WPARAM wParam);
  // Translates `key` held with `modifiers` (ss_ bits).
  Word TranslateKey(Byte key, Byte modifiers);
  // Translates `key` held with the class library's shift set: its Shift,
  // Ctrl and Alt members count, mouse buttons and double clicks do not.
  Word TranslateKeyShift(Word key, TShiftState shift);
  // The Shift, Ctrl and Alt keys held now, as ss_ bits.
  static Byte GetShiftFlags();

  // The stream form: one list per table. Setting it replaces every table.
  std::vector<TOvcCommandList> GetTableList() const;
  void SetTableList(const std::vector<TOvcCommandList>& lists);
  // "TableList": a list of the tables, each as its CommandList; written
  // when there is a table. Reading replaces every table.
  void DefineProperties(TFiler& filer) override;

 private:
  Word TranslateInTable(const TOvcCommandTable& table, Byte key, Byte modifiers);

  std::vector<std::unique_ptr<TOvcCommandTable>> tables_;
  Byte state_ = 0;  // 0 idle, 1 first key pending, 2 next key literal
  Byte pendingKey_ = 0;
  Byte pendingShift_ = 0;
};
