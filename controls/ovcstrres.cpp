/*
 * Serves the controls' fixed strings by 16-bit id from one table sorted by id. The table is built
 * once, on first lookup, from three sources: the literal messages with their own ids, the editing
 * command names at scCommandNameBase plus their index, and the data type names at
 * scDataTypeNameBase plus their index. The sorted order lets FindLibraryString use a binary
 * search, and GetLibraryString adds a fallback text for an id that is absent.
 */
#include "controls/ovcstrres.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// Each text views a string literal, so entries copy into the vector without copying text and stay
// valid for the program's life.
struct Entry {
  Word id;
  std::string_view text;
};

// Every id in this list is below scCommandNameBase, so none collides with the generated command
// ids (33768..33843) or data type ids (34068..34083).
constexpr Entry Messages[] = {
    {30169, "Duplicate command found while adding a new command to the table"},
    {30170, "Command table not found or command table index out of range"},
    {30179, "Value is not within required range"},
    {30180, "Value is not valid for this field type"},
    {30181, "A value is required in this field"},
    {30182, "Value is not a valid date"},
    {30183, "Value is not a valid time"},
    {30184, "This field should contain no blanks"},
    {30185, "This field should be either empty or completely full"},
    {30188, "Parameter value is invalid"},
    {30189, "No Window's timers are available"},
    {30202, "Invalid picture mask: %s"},
    {30203, "Invalid range. Enter a value between (%d) and (%d)"},
    {30204, "Invalid range. Enter a value between (-1.7e+38) and (+1.7e+38)"},
    {30205, "Invalid range. Enter a value between (-1.1e+4932) and (+1.1e+4932)"},
    {30206, "Invalid range. Enter a value between (-1.7e+308) and (+1.7e+308)"},
    {30207, "Invalid range. Enter a value between (-3.4e+38) and (+3.4e+38)"},
    {30208, "Invalid range. Enter a value between (-9.2e+18) and (+9.2e+18)"},
    {30209, "Invalid date range. Enter a value using '%s' as the format"},
    {30210, "Invalid time range. Enter a value using '%s' as the format"},
    {30211, "Invalid range value"},
    {30244, "Label not attached"},
    {30266, "Grid"},
    {30268, "(None)"},
    {30269, "ccUser"},
    {30270, "ccUser%d"},
    {30271, "Delete the %s table?"},
    {30272, "Rename Table"},
    {30273, "Enter new table name for %s:"},
    {30274, "NewTable"},
    {30275, "Default"},
    {30276, "WordStar"},
    {30277, "(Unknown)"},
    {30278, "Entry Error"},
    {30279, "&Restore"},
    {30280, "Cu&t"},
    {30281, "&Copy"},
    {30282, "&Paste"},
    {30283, "&Delete"},
    {30284, "Select &All"},
    {30330, "Owner must be a TForm or descendant"},
    {30368, "Y"},
    {30369, "N"},
    {30370, "T"},
    {30371, "F"},
    {30500, "Black"},
    {30501, "Maroon"},
    {30502, "Green"},
    {30503, "Olive"},
    {30504, "Navy"},
    {30505, "Purple"},
    {30506, "Teal"},
    {30507, "Gray"},
    {30508, "Silver"},
    {30509, "Red"},
    {30510, "Lime"},
    {30511, "Yellow"},
    {30512, "Blue"},
    {30513, "Fuchsia"},
    {30514, "Aqua"},
    {30515, "White"},
    {30516, "Light Gray"},
    {30517, "Medium Gray"},
    {30518, "Dark Gray"},
    {30519, "Money Green"},
    {30520, "Sky Blue"},
    {30521, "Cream"},
};

// Names of the editing commands, by command code.
constexpr std::string_view CommandNames[] = {
    "ccNone", "ccBack", "ccBotOfPage", "ccBotRightCell", "ccCompleteDate", "ccCompleteTime",
    "ccCopy", "ccCtrlChar", "ccCut", "ccDec", "ccDel", "ccDelBol", "ccDelEol", "ccDelLine",
    "ccDelWord", "ccDown", "ccEnd", "ccExtendDown", "ccExtendEnd", "ccExtendHome",
    "ccExtendLeft", "ccExtendPgDn", "ccExtendPgUp", "ccExtendRight", "ccExtendUp",
    "ccExtBotOfPage", "ccExtFirstPage", "ccExtLastPage", "ccExtTopOfPage", "ccExtWordLeft",
    "ccExtWordRight", "ccFirstPage", "ccGotoMarker0", "ccGotoMarker1", "ccGotoMarker2",
    "ccGotoMarker3", "ccGotoMarker4", "ccGotoMarker5", "ccGotoMarker6", "ccGotoMarker7",
    "ccGotoMarker8", "ccGotoMarker9", "ccHome", "ccInc", "ccIns", "ccLastPage", "ccLeft",
    "ccNewLine", "ccNextPage", "ccPageLeft", "ccPageRight", "ccPaste", "ccPrevPage", "ccRedo",
    "ccRestore", "ccRight", "ccScrollDown", "ccScrollUp", "ccSetMarker0", "ccSetMarker1",
    "ccSetMarker2", "ccSetMarker3", "ccSetMarker4", "ccSetMarker5", "ccSetMarker6",
    "ccSetMarker7", "ccSetMarker8", "ccSetMarker9", "ccTab", "ccTableEdit", "ccTopLeftCell",
    "ccTopOfPage", "ccUndo", "ccUp", "ccWordLeft", "ccWordRight",
};
// Pins the count to the 76 codes 0..75 given for scCommandNameBase, so adding or dropping a name
// stops the build.
static_assert(std::size(CommandNames) == 76);

// Index k becomes id scDataTypeNameBase + k: "String" is 34068 and "Time" is 34083.
constexpr std::string_view DataTypeNames[] = {
    "String", "Char",     "Boolean", "YesNo",  "LongInt", "Word", "SmallInt", "Byte",
    "ShortInt", "Real", "Extended", "Double", "Single",  "Comp", "Date",     "Time",
};

// The function-local static is initialised once, on the first call, with the thread-safe
// initialisation C++11 guarantees, and every later call returns the same vector.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t(std::begin(Messages), std::end(Messages));
    for (size_t k = 0; k < std::size(CommandNames); ++k)
      t.push_back({static_cast<Word>(scCommandNameBase + k), CommandNames[k]});
    for (size_t k = 0; k < std::size(DataTypeNames); ++k)
      t.push_back({static_cast<Word>(scDataTypeNameBase + k), DataTypeNames[k]});
    // Keeps the ascending id order that the lower_bound in FindLibraryString requires, whatever
    // order the three sources are appended in.
    std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return t;
  }();
  return table;
}

}  // namespace

std::string FindLibraryString(Word id) {
  const auto& table = Table();
  // lower_bound yields the first entry whose id is not below `id`, which is a hit only when its id
  // matches exactly.
  const auto it = std::lower_bound(table.begin(), table.end(), id,
                                   [](const Entry& e, Word key) { return e.id < key; });
  if (it == table.end() || it->id != id) return {};
  return std::string(it->text);
}

std::string GetLibraryString(Word id) {
  std::string text = FindLibraryString(id);
  // An empty result here can only mean a missing id, since no text in the table is empty.
  return text.empty() ? std::string("Unknown") : text;
}
