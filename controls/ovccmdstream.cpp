// The command tables in form files.
#include <vector>

#include "controls/ovcbase.h"
#include "controls/ovccmd.h"
#include "platform/rtl/filer.h"

namespace {

// Reads one table in the order WriteList writes it: the name, the active flag, then a list of
// alternating key values and commands up to the list's end marker. The command is read with the
// 0..65535 limits of a Word; the key value is read without limits.
TOvcCommandList ReadList(TReader& reader) {
  TOvcCommandList list;
  list.Name = reader.ReadString();
  list.Active = reader.ReadBoolean();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const Integer keys = reader.ReadInteger();
    const auto cmd = static_cast<Word>(reader.ReadIntegerIn(0, 65535));
    list.Pairs.emplace_back(keys, cmd);
  }
  reader.ReadListEnd();
  return list;
}

void WriteList(TWriter& writer, const TOvcCommandList& list) {
  writer.WriteString(list.Name);
  writer.WriteBoolean(list.Active);
  writer.WriteListBegin();
  for (const auto& [keys, cmd] : list.Pairs) {
    writer.WriteInteger(keys);
    writer.WriteInteger(cmd);
  }
  writer.WriteListEnd();
}

}  // namespace

// The whole list is read before SetCommandList runs, so a stream that fails part way leaves the
// table's records as they were.
void TOvcCommandTable::ReadCommandList(TReader& reader) { SetCommandList(ReadList(reader)); }

// The stream form comes from GetCommandList, so what is written is what SetCommandList reads back.
void TOvcCommandTable::WriteCommandList(TWriter& writer) const { WriteList(writer, GetCommandList()); }

void TOvcCommandTable::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "CommandList", [this](TReader& reader) { ReadCommandList(reader); },
      [this](TWriter& writer) { WriteCommandList(writer); }, HasCommandList());
}

void TOvcCommandProcessor::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "TableList",
      [this](TReader& reader) {
        // Every table is read before the old ones go, so a bad stream
        // leaves the processor as it was.
        std::vector<TOvcCommandList> lists;
        reader.ReadListBegin();
        while (!reader.EndOfList()) lists.push_back(ReadList(reader));
        reader.ReadListEnd();
        SetTableList(lists);
      },
      [this](TWriter& writer) {
        writer.WriteListBegin();
        // Each table writes itself as a CommandList, the same form that ReadList reads back in the
        // reader above.
        for (const auto& table : tables_) table->WriteCommandList(writer);
        writer.WriteListEnd();
      },
      !tables_.empty());
}

// The controller's entry command processor is written and read as nested "EntryCommands"
// properties, after the base component's own properties.
void TOvcController::DefineProperties(TFiler& filer) {
  TOvcComponent::DefineProperties(filer);
  filer.DefineObjectProperties("EntryCommands", *entryCommands_);
}
