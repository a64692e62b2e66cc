// Command tables and entry-field limits in form files.
#include <functional>
#include <string>
#include <vector>

#include "controls/ovccmd.h"
#include "controls/ovcintl.h"
#include "controls/ovcsf.h"
#include "controls/ovctest.h"
#include "platform/rtl/filer.h"

namespace {

// Spells expected form-file bytes as value tags and small numbers; each int is narrowed to one
// char, so 0xe8 becomes the single byte 0xe8.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The bytes of the processor's tables as the controller writes them.
std::string TableListOf(TOvcController& controller) {
  const std::string s = WriteComponentToString(controller);
  // 23 is the length of "EntryCommands.TableList". Everything after the name up to the end of the
  // stream is returned, so expectations must include the closing list ends of the enclosing
  // objects; an absent property gives an empty string.
  const std::string name = std::string(1, char(23)) + "EntryCommands.TableList";
  const size_t at = s.find(name);
  return at == std::string::npos ? std::string() : s.substr(at + name.size());
}

// Copies the records in index order, so two tables compare equal only with the same records in the
// same order.
std::vector<TOvcCmdRec> Records(const TOvcCommandTable& t) {
  std::vector<TOvcCmdRec> r;
  for (Integer i = 0; i < t.CommandCount(); ++i) r.push_back(t.GetCommandRecord(i));
  return r;
}

class CommandTableFormFile : public OvcWindowTest {
 protected:
  // Every controller is named "Controller1", the name written into each stream, so one
  // controller's stream can be read into another made here.
  std::unique_ptr<TOvcController, TComponentDeleter> MakeController() {
    std::unique_ptr<TOvcController, TComponentDeleter> c(new TOvcController(nullptr));
    c->SetName("Controller1");
    return c;
  }
};

TEST_F(CommandTableFormFile, BuiltInTableWritesOnlyItsDifferences) {
  auto c = MakeController();
  TOvcCommandProcessor& p = *c->EntryCommands();
  p.ClearTables();
  // Rebuilds "Default" as an active table filled with the built-in records, so the written list
  // holds only what differs from them.
  p.CreateTable("Default", true);
  TOvcCommandTable& t = *p.GetTable(0);
  for (const TOvcCmdRec& r : BuiltInCommands("Default")) t.AddCommand(r);
  // One record deleted (the first, Left) and one changed (Home to ccEnd).
  const TOvcCmdRec left = t.GetCommandRecord(0);
  t.DeleteCommand(0);
  TOvcCmdRec home = t.GetCommandRecord(t.IndexOfKeys(TOvcCmdRec{VK_HOME, 0, 0, 0, ccHome}));
  home.Cmd = ccEnd;
  // The keys are unchanged, so IndexOfKeys finds the same slot and ReplaceCommand swaps only the
  // command.
  t.ReplaceCommand(t.IndexOfKeys(home), home);

  // Name, flag, then exactly two (key value, command) pairs.
  EXPECT_EQ(TableListOf(*c), B({vaList, vaString, 7}) + "Default" +
                                 B({vaTrue, vaList, vaInt8, left.Key1, vaInt8, 0,      //
                                    vaInt8, VK_HOME, vaInt8, ccEnd, vaNull, vaNull, vaNull, vaNull}));

  // A fresh controller starts with its default tables, yet after reading it has exactly one, so
  // loading replaces the tables rather than adding to them.
  auto copy = MakeController();
  ReadComponentFromString(*copy, WriteComponentToString(*c));
  ASSERT_EQ(copy->EntryCommands()->TableCount(), 1);
  EXPECT_EQ(Records(*copy->EntryCommands()->GetTable(0)), Records(t));
}

TEST_F(CommandTableFormFile, EveryTableRoundTrips) {
  auto c = MakeController();
  TOvcCommandProcessor& p = *c->EntryCommands();
  // The changes reach every kind of table: a flag on WordStar, a deleted and an added record in
  // Grid, a new inactive table with all four key fields set, and an active empty one.
  p.FindTable("WordStar")->IsActive = true;
  p.FindTable("Grid")->DeleteCommand(5);
  p.AddCommandToTable("Grid", TOvcCmdRec{VK_F3, 0, 0, 0, ccTableEdit});
  p.CreateTable("Mine", false);
  p.AddCommandToTable("Mine", TOvcCmdRec{'Q', 4, 'X', 128, ccHome});
  p.CreateTable("Empty", true);
  const std::string s = WriteComponentToString(*c);

  auto copy = MakeController();
  // With the tables cleared first, every table in the copy must come from the stream.
  copy->EntryCommands()->ClearTables();
  ReadComponentFromString(*copy, s);
  TOvcCommandProcessor& q = *copy->EntryCommands();
  ASSERT_EQ(q.TableCount(), p.TableCount());
  for (Integer i = 0; i < p.TableCount(); ++i) {
    EXPECT_EQ(q.GetTable(i)->TableName, p.GetTable(i)->TableName);
    EXPECT_EQ(q.GetTable(i)->IsActive, p.GetTable(i)->IsActive);
    EXPECT_EQ(Records(*q.GetTable(i)), Records(*p.GetTable(i))) << p.GetTable(i)->TableName;
  }
  // Writing the loaded copy gives the very same bytes, so the read loses and reorders nothing.
  EXPECT_EQ(WriteComponentToString(*copy), s);
  // The tables work after loading: a sequence of the active WordStar table.
  EXPECT_EQ(q.TranslateKey('Q', 4), ccPending);
  EXPECT_EQ(q.TranslateKey('S', 0), ccHome);
}

TEST_F(CommandTableFormFile, BadTableListsAreRefusedAndKeepTheTables) {
  auto c = MakeController();
  // Hand-built header: the signature, the class name and "Controller1" each behind a length byte,
  // then the table-list property name; tail closes the remaining lists.
  const std::string head =
      std::string("TPF0") + char(c->ClassName().size()) + c->ClassName() + B({11}) + "Controller1" + B({23}) +
      "EntryCommands.TableList";
  const std::string tail = B({vaNull, vaNull});
  // In the first case the vaInt32 bytes 0x70 0x11 0x01 0x00 are little-endian 70000, which does
  // not fit a 16-bit command.
  const std::vector<std::string> bad = {
      // a command beyond 16 bits
      B({vaList, vaString, 1, 'T', vaTrue, vaList, vaInt8, 1, vaInt32, 0x70, 0x11, 1, 0, vaNull, vaNull}),
      // the flag missing
      B({vaList, vaString, 1, 'T', vaList, vaNull, vaNull}),
      // cut inside the pairs
      B({vaList, vaString, 1, 'T', vaTrue, vaList, vaInt8}),
  };
  for (const std::string& body : bad) {
    EXPECT_THROW(ReadComponentFromString(*c, head + body + tail), EReadError);
    // A refused read keeps the three default tables and clears csLoading, so a failed load neither
    // half-replaces the tables nor leaves the controller loading.
    EXPECT_EQ(c->EntryCommands()->TableCount(), 3);
    EXPECT_FALSE(c->ComponentState().Contains(csLoading));
  }
  // Two tables of one name: the second is renamed as AddTable does.
  ReadComponentFromString(*c, head + B({vaList, vaString, 1, 'T', vaTrue, vaList, vaNull, vaString, 1, 'T', vaFalse,
                                        vaList, vaNull, vaNull}) + tail);
  // This read succeeds with two tables in place of the defaults, and the second "T" becomes "T1".
  ASSERT_EQ(c->EntryCommands()->TableCount(), 2);
  EXPECT_EQ(c->EntryCommands()->GetTable(1)->TableName, "T1");
}

// ---------------------------------------------------------------------------
// Entry-field limits

class TLimitField : public TOvcSimpleField {
 public:
  using TOvcSimpleField::TOvcSimpleField;
  // Reports its own class name so written streams carry "TLimitField" and read back into this
  // class.
  std::string ClassName() const override { return "TLimitField"; }
  // Setting the type and then resetting the range gives that type's default limits; tests call it
  // again before reading so only the stream can restore the values.
  void BecomeType(Byte type) {
    SetDataTypeCode(type);
    ResetRange();
  }
};

class EntryLimitFormFile : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    form_ = ShownForm(400, 200);
  }
  TLimitField* Field() {
    // Fields stack 30 pixels apart and are named Field1, Field2 and so on; count_ is used before
    // the increment, so the first field spans y 10 to 35.
    auto* f = Make<TLimitField>(form_, RECT{10, 10 + 30 * count_, 210, 35 + 30 * count_});
    f->SetAutoSize(true);  // as a new field: placing it set its height by hand
    f->SetName("Field" + std::to_string(++count_));
    return f;
  }
  // A form file of `field` with the given limit properties.
  static std::string Stream(TComponent& field, const std::function<void(TWriter&)>& props) {
    // Writes a minimal form file: the signature, the class and name, the caller's properties, then
    // two list ends that close the object.
    TStringStream out;
    TWriter w(out);
    w.WriteSignature();
    w.WriteStr(field.ClassName());
    w.WriteStr(field.Name());
    props(w);
    w.WriteListEnd();
    w.WriteListEnd();
    return out.DataString();
  }
  TForm* form_ = nullptr;
  Integer count_ = 0;
};

TEST_F(EntryLimitFormFile, LimitsRoundTripAsTextAndRawBytes) {
  // hiBytes is the expected ten-byte RangeHigh value: 1000 is 0x03e8 little-endian, 70000 is
  // 0x011170, 'z' is its character code, 2.25 as an IEEE double ends 0x02 0x40, and 1 as an 80-bit
  // extended has mantissa top byte 0x80 and exponent 0x3fff; an empty string skips the byte check.
  const struct {
    Byte type;
    const char* lo;
    const char* hi;
    std::string hiBytes;
  } cases[] = {
      {dtWord, "10", "1000", B({0xe8, 3, 0, 0, 0, 0, 0, 0, 0, 0})},
      {dtLongInt, "-5", "70000", B({0x70, 0x11, 1, 0, 0, 0, 0, 0, 0, 0})},
      {dtChar, "#7", "z", B({'z', 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {dtReal, "-1.5", "2.25", B({0, 0, 0, 0, 0, 0, 2, 0x40, 0, 0})},
      {dtExtended, "-1.5", "1", B({0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f})},
      {dtDate, "01/02/2000", "12/31/2030", ""},
      {dtTime, "", "", ""},
  };
  for (const auto& c : cases) {
    TLimitField* f = Field();
    f->BecomeType(c.type);
    if (*c.lo) f->SetRangeLo(c.lo);
    if (*c.hi) f->SetRangeHi(c.hi);
    const std::string s = WriteComponentToString(*f);
    if (!c.hiBytes.empty()) {
      // 9 is the length of "RangeHigh"; the 15 bytes compared are the vaBinary tag, the four-byte
      // length 10 and the ten value bytes.
      const std::string name = std::string(1, char(9)) + "RangeHigh";
      const size_t at = s.find(name);
      ASSERT_NE(at, std::string::npos) << int(c.type);
      EXPECT_EQ(s.substr(at + name.size(), 15), B({vaBinary, 10, 0, 0, 0}) + c.hiBytes) << int(c.type);
    }
    // The values are kept before BecomeType resets the limits, so equality afterwards shows the
    // read restored them.
    const TOvcRangeValue lo = f->RangeLoValue(), hi = f->RangeHiValue();
    f->BecomeType(c.type);  // back to the default limits
    ReadComponentFromString(*f, s);
    EXPECT_EQ(f->RangeLoValue(), lo) << int(c.type);
    EXPECT_EQ(f->RangeHiValue(), hi) << int(c.type);
    // Types from dtReal through dtComp show their text with DecimalPlaces digits, so "2.25" need
    // not come back as typed; the other types must return the same text.
    if (*c.hi && (c.type < dtReal || c.type > dtComp)) {  // reals show DecimalPlaces digits
      EXPECT_EQ(f->RangeHi(), c.hi) << int(c.type);
    }
  }
  // String fields carry no limits.
  TLimitField* text = Field();
  // A string field writes no limit properties, only its class and name.
  EXPECT_EQ(WriteComponentToString(*text), Stream(*text, [](TWriter&) {}));
}

// A time limit keeps its seconds in its text: the last second of the day
// reads back as itself, from the text alone as from the raw bytes.
TEST_F(EntryLimitFormFile, TimeLimitTextKeepsItsSeconds) {
  TLimitField* f = Field();
  f->BecomeType(dtTime);
  f->SetRangeLo("12:00:01 AM");
  f->SetRangeHi("11:59:59 PM");
  // Times count seconds from midnight: 12:00:01 AM is 1, and 11:59:59 PM is 23*3600 + 59*60 + 59 =
  // 86399.
  EXPECT_EQ(f->RangeLoValue().Value, 1);
  EXPECT_EQ(f->RangeHiValue().Value, 86399);
  const std::string lo = f->RangeLo(), hi = f->RangeHi();
  EXPECT_EQ(hi, "11:59:59 PM");
  f->BecomeType(dtTime);
  // Only the two texts are written, no raw bytes, so the seconds must come from the text.
  ReadComponentFromString(*f, Stream(*f, [&](TWriter& w) {
    w.WriteStr("RangeHi");
    w.WriteString(hi);
    w.WriteStr("RangeLo");
    w.WriteString(lo);
  }));
  EXPECT_EQ(f->RangeHiValue().Value, 86399);
  EXPECT_EQ(f->RangeLoValue().Value, 1);
  // A text without seconds, as older files hold, is still read.
  f->SetRangeHi("11:59 PM");
  // Without seconds, 11:59 PM is 23*3600 + 59*60 = 86340.
  EXPECT_EQ(f->RangeHiValue().Value, 86340);
}

// The published properties travel through a form file: a field read back
// from what another wrote has the same settings, and writes the same bytes.
TEST_F(EntryLimitFormFile, PublishedPropertiesRoundTrip) {
  // set changes a field and show renders what must survive as one string, so the written and read
  // fields compare directly.
  struct Case {
    const char* what;
    std::function<void(TOvcSimpleField&)> set;
    std::function<std::string(TOvcSimpleField&)> show;  // what must survive
  };
  const Case cases[] = {
      {"a password field",
       [](TOvcSimpleField& f) {
         f.SetMaxLength(40);
         f.SetOptions(EfOpt(efoCaretToEnd) | EfOpt(efoPasswordMode) | EfOpt(efoTrimBlanks));
         f.SetPasswordChar('#');
       },
       [](TOvcSimpleField& f) {
         return std::to_string(f.MaxLength()) + " " + std::to_string(f.Options()) + " " + f.PasswordChar();
       }},
      {"a web field with picture L",
       [](TOvcSimpleField& f) {
         f.SetPictureMask('L');
         f.SetMaxLength(200);
       },
       [](TOvcSimpleField& f) { return std::string(1, f.PictureMask()) + std::to_string(f.MaxLength()); }},
      {"a word field with its own length, range and decimals",
       [](TOvcSimpleField& f) {
         f.SetDataType(sftWord);
         f.SetMaxLength(15);
         f.SetPictureMask('K');
         f.SetRangeHi("1000");
         f.SetOptions(f.Options() | EfOpt(efoArrowIncDec) | EfOpt(efoInputRequired));
       },
       [](TOvcSimpleField& f) {
         return std::to_string(f.DataType()) + " " + std::to_string(f.MaxLength()) + " " + f.PictureMask() +
                " " + f.RangeHi() + " " + std::to_string(f.Options());
       }},
      {"a real field",
       [](TOvcSimpleField& f) {
         f.SetDataType(sftDouble);
         f.SetDecimalPlaces(3);
         f.SetZeroDisplay(zdHideUntilModified);
         f.SetZeroDisplayValue(-2.5);
       },
       [](TOvcSimpleField& f) {
         return std::to_string(f.DataType()) + " " + std::to_string(f.DecimalPlaces()) + " " +
                std::to_string(f.ZeroDisplay()) + " " + std::to_string(f.ZeroDisplayValue());
       }},
      {"look: pad, margin, colours, border, size, epoch",
       [](TOvcSimpleField& f) {
         f.SetPadChar('_');
         f.SetTextMargin(5);
         f.SetControlCharColor(clBlue);
         f.SetUninitialized(true);
         f.SetAutoSize(false);
         f.SetBorderStyle(bsNone);
         f.SetEpoch(1950);
         f.ErrorColors()->SetBackColor(clYellow);
         f.HighlightColors()->SetTextColor(clLime);
       },
       [](TOvcSimpleField& f) {
         return std::string(1, f.PadChar()) + std::to_string(f.TextMargin()) + " " +
                std::to_string(f.ControlCharColor()) + " " + std::to_string(f.Uninitialized()) +
                std::to_string(f.AutoSize()) + std::to_string(f.BorderStyle()) + " " +
                std::to_string(f.FieldEpoch()) + " " + std::to_string(f.ErrorColors()->BackColor()) + " " +
                std::to_string(f.HighlightColors()->TextColor()) + " " +
                std::to_string(f.HighlightColors()->BackColor());
       }},
      {"edges and carets",
       [](TOvcSimpleField& f) {
         f.Borders()->BottomBorder()->SetEnabled(true);
         f.Borders()->BottomBorder()->SetPenWidth(3);
         f.Borders()->BottomBorder()->SetPenStyle(psDot);
         f.CaretPair()->InsCaret()->SetShape(csHalfBlock);
         f.CaretPair()->OvrCaret()->SetBlinkTime(300);
       },
       [](TOvcSimpleField& f) {
         TOvcBorder* b = f.Borders()->BottomBorder();
         return std::to_string(b->Enabled()) + std::to_string(b->PenWidth()) + std::to_string(b->PenStyle()) +
                std::to_string(f.Borders()->TopBorder()->Enabled()) + " " +
                std::to_string(f.CaretPair()->InsCaret()->Shape()) + " " +
                std::to_string(f.CaretPair()->OvrCaret()->Shape()) +
                std::to_string(f.CaretPair()->OvrCaret()->BlinkTime());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLimitField* written = Field();
    c.set(*written);
    const std::string s = WriteComponentToString(*written);
    // The written field takes another name, freeing the name in the stream for the field that
    // reads it.
    const std::string name = written->Name();
    written->SetName(name + "Written");
    TLimitField* read = Field();
    read->SetName(name);  // the name the stream carries
    const std::string expected = c.show(*written);
    // A case whose settings match a new field would pass without reading anything, so it is
    // stopped before the read.
    ASSERT_NE(expected, c.show(*read)) << "the case sets nothing a new field has";
    ReadComponentFromString(*read, s);
    EXPECT_EQ(c.show(*read), expected);
    // The read field must also write exactly the bytes it was read from.
    EXPECT_EQ(WriteComponentToString(*read), s);
  }
  // A new string field still writes no property at all.
  TLimitField* plain = Field();
  EXPECT_EQ(WriteComponentToString(*plain), Stream(*plain, [](TWriter&) {}));
}

// Values no setting has are refused while reading.
TEST_F(EntryLimitFormFile, BadPublishedValuesAreRefused) {
  // Each case writes one property with a value that no setting of the field has.
  const std::vector<std::pair<const char*, std::function<void(TWriter&)>>> cases = {
      {"a data type not in the list", [](TWriter& w) { w.WriteStr("DataType"); w.WriteIdent("sftDate"); }},
      {"a picture character no field takes", [](TWriter& w) { w.WriteStr("PictureMask"); w.WriteString("Q"); }},
      {"a length beyond 255", [](TWriter& w) { w.WriteStr("MaxLength"); w.WriteInteger(256); }},
      {"an option not in the set", [](TWriter& w) { w.WriteStr("Options"); w.WriteSet({"efoBogus"}); }},
      {"two characters for one", [](TWriter& w) { w.WriteStr("PadChar"); w.WriteString("ab"); }},
      {"a border style of forms", [](TWriter& w) { w.WriteStr("BorderStyle"); w.WriteIdent("bsDialog"); }},
  };
  for (const auto& [what, props] : cases) {
    TLimitField* f = Field();
    EXPECT_THROW(ReadComponentFromString(*f, Stream(*f, props)), EReadError) << what;
    // A new field has MaxLength 15 and PictureMask 'X'; both still hold after the refused read, so
    // the field is left as it was.
    EXPECT_EQ(f->MaxLength(), 15) << what;
    EXPECT_EQ(f->PictureMask(), 'X') << what;
  }
}

TEST_F(EntryLimitFormFile, TextLimitsWaitForTheEndOfLoading) {
  TLimitField* f = Field();
  f->BecomeType(dtWord);
  // Texts alone are parsed when loading ends.
  ReadComponentFromString(*f, Stream(*f, [](TWriter& w) {
    // The texts are kept until loading ends and parsed then; "$10" is read as hexadecimal, so
    // RangeLo shows 16.
    w.WriteStr("RangeHi");
    w.WriteString("500");
    w.WriteStr("RangeLo");
    w.WriteString("$10");
  }));
  EXPECT_EQ(f->RangeHi(), "500");
  EXPECT_EQ(f->RangeLo(), "16");
  // The raw bytes win over the text beside them.
  ReadComponentFromString(*f, Stream(*f, [](TWriter& w) {
    w.WriteStr("RangeHi");
    w.WriteString("not a number");
    // The RangeHigh bytes 0x2c 0x01 are little-endian 300 and override the unparsable text beside
    // them; RangeLo is absent from this stream and stays 16 from the previous load.
    w.WriteStr("RangeHigh");
    w.WriteBinary("\x2c\x01\0\0\0\0\0\0\0\0", 10);
  }));
  EXPECT_EQ(f->RangeHi(), "300");
  EXPECT_EQ(f->RangeLo(), "16");
}

TEST_F(EntryLimitFormFile, BadLimitsAreRefusedWhenLoadingEnds) {
  struct Case {
    const char* what;
    std::function<void(TWriter&)> props;
    // When true the read throws EReadError; when false the stream reads, and the value fails the
    // range check at the end of loading with EInvalidRangeValue.
    bool readError;  // refused while reading, not by the range check
  } cases[] = {
      {"bad text", [](TWriter& w) { w.WriteStr("RangeHi"); w.WriteString("70000"); }, false},
      {"bytes beyond a word",
       [](TWriter& w) { w.WriteStr("RangeHigh"); w.WriteBinary("\x70\x11\x01\0\0\0\0\0\0\0", 10); }, false},
      {"short bytes", [](TWriter& w) { w.WriteStr("RangeLow"); w.WriteBinary("\x01\x02", 2); }, true},
      {"text not a string", [](TWriter& w) { w.WriteStr("RangeLo"); w.WriteInteger(5); }, true},
      {"text, then a failure",
       [](TWriter& w) {
         // The valid "5" text is read first and the one-byte RangeLow then fails; the limits must
         // still be 1 and 9, so a text read before a failure is dropped.
         w.WriteStr("RangeHi");
         w.WriteString("5");
         w.WriteStr("RangeLow");
         w.WriteBinary("\x01", 1);
       },
       true},
  };
  for (const Case& c : cases) {
    TLimitField* f = Field();
    f->BecomeType(dtWord);
    f->SetRangeLo("1");
    f->SetRangeHi("9");
    const std::string s = Stream(*f, c.props);
    if (c.readError)
      EXPECT_THROW(ReadComponentFromString(*f, s), EReadError) << c.what;
    else
      EXPECT_THROW(ReadComponentFromString(*f, s), EInvalidRangeValue) << c.what;
    // Each failure keeps the limits set before the load and clears csLoading.
    EXPECT_EQ(f->RangeLo(), "1") << c.what;
    EXPECT_EQ(f->RangeHi(), "9") << c.what;
    EXPECT_FALSE(f->ComponentState().Contains(csLoading)) << c.what;
    // A later load is not disturbed by what the failed one left.
    ReadComponentFromString(*f, Stream(*f, [](TWriter&) {}));
    EXPECT_EQ(f->RangeHi(), "9") << c.what;
  }
  // An extended limit that is not a number.
  TLimitField* f = Field();
  // These ten bytes have an exponent of 0x7fff with every bit set and a nonzero mantissa, which in
  // the 80-bit extended format is not a number, so the range check refuses it.
  f->BecomeType(dtExtended);
  EXPECT_THROW(ReadComponentFromString(*f, Stream(*f, [](TWriter& w) {
                 w.WriteStr("RangeHigh");
                 w.WriteBinary("\0\0\0\0\0\0\0\xc0\xff\x7f", 10);
               })),
               EInvalidRangeValue);
}

}  // namespace
