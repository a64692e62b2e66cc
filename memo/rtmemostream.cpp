// The memo's form-file properties: its text, its keywords and its start/stop
// keys.
#include <string>
#include <vector>

#include "memo/pmsupport.h"
#include "memo/rtmemo.h"
#include "memo/rtmemoctl.h"
#include "platform/rtl/filer.h"

namespace {

// Character 5 at the end of an 8-bit item says that the next item goes on
// with the same paragraph.
constexpr char kContinued = 5;

// An 8-bit or wide string item.
std::string ReadText(TReader& reader) { return reader.ReadString(); }

// Out-of-range values are rejected by the reader instead of being truncated.
Byte ReadByte(TReader& reader) { return static_cast<Byte>(reader.ReadIntegerIn(0, 255)); }
// Out-of-range values are rejected by the reader instead of being truncated.
SmallInt ReadSmall(TReader& reader) { return static_cast<SmallInt>(reader.ReadIntegerIn(-32768, 32767)); }

}  // namespace

void TRtMemoStrings::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "Strings",
      [this](TReader& reader) {
        // Each item is read as wide or 8-bit text according to its stored type, then the whole
        // list is handed over at once.
        std::vector<TStringsItem> read;
        reader.ReadListBegin();
        while (!reader.EndOfList()) {
          const TValueType t = reader.NextValue();
          if (t == vaWString || t == vaUTF8String)
            read.emplace_back(reader.ReadWideString());
          else
            read.emplace_back(reader.ReadString());
        }
        reader.ReadListEnd();
        LoadStringsProperty(read);
      },
      [this](TWriter& writer) {
        writer.WriteListBegin();
        for (const std::string& item : StringsProperty()) {
          // An item ending in the continuation character gets a second one, followed by an empty
          // item. Reading drops the doubled character and ends the paragraph at the empty item.
          if (!item.empty() && item.back() == kContinued) {
            // A paragraph that itself ends with the continuation character
            // keeps it: the doubled one is dropped on reading and the empty
            // item after it ends the paragraph.
            writer.WriteString(item + kContinued);
            writer.WriteString("");
          } else {
            writer.WriteString(item);
          }
        }
        writer.WriteListEnd();
      },
      memo_->Paragraphs.TotalLength != 0);
}

void TKeywordList::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "Strings",
      [this](TReader& reader) {
        reader.ReadListBegin();
        std::vector<std::unique_ptr<TKeyword>> read;
        while (!reader.EndOfList()) {
          auto k = std::make_unique<TKeyword>();
          k->Text = ReadText(reader);
          // The high bit of the options byte marks the layout with three extras, and it is
          // stripped before being stored.
          const Byte options = ReadByte(reader);
          k->Options = static_cast<Byte>(options & 0x7F);
          k->Style = ReadByte(reader);
          k->Value = reader.ReadInteger();
          k->Cursor = ReadSmall(reader);
          k->Color1 = reader.ReadInteger();
          k->Color2 = reader.ReadInteger();
          if ((options & 0x80) != 0) {
            k->Extra1 = reader.ReadInteger();
            k->Extra2 = reader.ReadInteger();
            k->Extra3 = reader.ReadInteger();
          } else if (reader.NextIsInteger()) {
            k->Extra1 = reader.ReadInteger();
            k->Extra2 = reader.ReadInteger();
          }
          read.push_back(std::move(k));
        }
        reader.ReadListEnd();
        // The list changes only once the whole property has been read.
        items_ = std::move(read);
        Changed();
      },
      [this](TWriter& writer) {
        writer.WriteListBegin();
        for (const auto& k : items_) {
          writer.WriteString(k->Text);
          // The high bit is always set on writing, so all three extras are read back.
          writer.WriteInteger(k->Options | 0x80);
          writer.WriteInteger(k->Style);
          writer.WriteInteger(k->Value);
          writer.WriteInteger(k->Cursor);
          writer.WriteInteger(k->Color1);
          writer.WriteInteger(k->Color2);
          writer.WriteInteger(k->Extra1);
          writer.WriteInteger(k->Extra2);
          writer.WriteInteger(k->Extra3);
        }
        writer.WriteListEnd();
      },
      Count() > 0);
}

void TStartStopKeyList::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "Keys",
      [this](TReader& reader) {
        reader.ReadListBegin();
        TStartStopKeyList read;
        // The temporary list uses the same upper-case mode, so Add treats the keys the same way it
        // will in the real list.
        read.SetUpperCaseMode(upper_);
        while (!reader.EndOfList()) {
          const std::string start = ReadText(reader);
          const std::string stop = ReadText(reader);
          const Byte options = ReadByte(reader);
          const Byte style = ReadByte(reader);
          const Integer value = reader.ReadInteger();
          const SmallInt cursor = ReadSmall(reader);
          const Integer color1 = reader.ReadInteger();
          const Integer color2 = reader.ReadInteger();
          Integer extra[3] = {0, 0, 0};
          bool endsAtParagraph = false;
          // With the high bit set, the end-at-paragraph flag comes first and three extras follow.
          if ((options & 0x80) != 0) {
            endsAtParagraph = reader.ReadInteger() != 0;
            for (Integer& e : extra) e = reader.ReadInteger();
          } else {
            // The older layout: the flag last, after two optional extras.
            std::vector<Integer> rest;
            while (rest.size() < 3 && reader.NextIsInteger()) rest.push_back(reader.ReadInteger());
            // Three integers mean two extras and then the flag: 7, 9, 1 gives Extra1 7, Extra2 9
            // and the flag set. One integer is the flag alone. Any other count is rejected.
            if (rest.size() == 3) {
              extra[0] = rest[0];
              extra[1] = rest[1];
            } else if (rest.size() != 1) {
              throw EReadError("Invalid property value");
            }
            endsAtParagraph = rest.back() != 0;
          }
          const Integer i = read.Add(start, stop, endsAtParagraph, options, style, value, cursor, color1, color2);
          // Add does not take the extras, so they are set on the added key afterwards.
          TStartStopKey& key = read.keys_[static_cast<size_t>(i)];
          key.Extra1 = extra[0];
          key.Extra2 = extra[1];
          key.Extra3 = extra[2];
        }
        reader.ReadListEnd();
        // The list changes only once the whole property has been read.
        Clear();
        for (const TStartStopKey& k : read.keys_) {
          const Integer i = Add(k.Start, k.Stop, k.EndsAtParagraph, k.Options, k.Style, k.Value, k.Cursor,
                                k.Color1, k.Color2);
          TStartStopKey& key = keys_[static_cast<size_t>(i)];
          key.Extra1 = k.Extra1;
          key.Extra2 = k.Extra2;
          key.Extra3 = k.Extra3;
        }
      },
      [this](TWriter& writer) {
        writer.WriteListBegin();
        for (const TStartStopKey& k : keys_) {
          writer.WriteString(k.Start);
          writer.WriteString(k.Stop);
          // The high bit is always set on writing, so the newer layout is read back.
          writer.WriteInteger(k.Options | 0x80);
          writer.WriteInteger(k.Style);
          writer.WriteInteger(k.Value);
          writer.WriteInteger(k.Cursor);
          writer.WriteInteger(k.Color1);
          writer.WriteInteger(k.Color2);
          writer.WriteInteger(k.EndsAtParagraph ? 1 : 0);
          writer.WriteInteger(k.Extra1);
          writer.WriteInteger(k.Extra2);
          writer.WriteInteger(k.Extra3);
        }
        writer.WriteListEnd();
      },
      Count() > 0);
}

void TRtMemo::DefineProperties(TFiler& filer) {
  // The base properties are defined first, then the text, the keywords and the start/stop keys.
  TCustomControl::DefineProperties(filer);
  filer.DefineObjectProperties("Lines", lines_);
  filer.DefineObjectProperties("Keywords", model_.Keywords);
  filer.DefineObjectProperties("StartStopKeys", model_.StartStopKeys);
}
