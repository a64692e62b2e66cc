/*
 * Tests the simple entry field: picture characters, integer texts, keyboard, paste, menu and mouse
 * editing, checks when the focus leaves, range limits, display options and painting.
 * SimpleFieldTest puts the field and a plain edit on a shown 400 by 200 form. Moving the focus to
 * the edit is how a test makes the field check itself, and OnError records each report as its code
 * followed by its message. Input is simulated through Key, Type and Ctrl, each followed by pumping
 * messages. The backend's beep count tells refused input from accepted input.
 */
#include "controls/ovcsf.h"

#include "controls/ovcintl.h"
#include "controls/ovctest.h"
#include "platform/gui/clipbrd.h"

namespace {

// Each case gives a picture character, the typed character, the character before it, whether it is
// accepted, and what is left in ch, since CharIsValid may rewrite its argument.
TEST(EntryPicture, CharactersByPicture) {
  const struct {
    char picture, typed, previous;
    bool valid;
    char stored;
  } cases[] = {
      {'!', 'a', ' ', true, 'A'}, {'L', 'A', ' ', true, 'a'}, {'x', 'd', ' ', true, 'D'},
      {'x', 'd', 'n', true, 'd'}, {'x', 'd', '-', true, 'D'}, {'#', '.', ' ', true, '.'},
      {'#', 'e', ' ', false, 'e'}, {'9', '-', ' ', false, '-'}, {'i', '-', ' ', true, '-'},
      {'K', 'f', ' ', true, 'F'}, {'O', '8', ' ', false, '8'}, {'b', '1', ' ', true, '1'},
      {'E', 'e', ' ', true, 'E'}, {'a', '7', ' ', false, '7'}, {'B', 't', ' ', true, 'T'},
      {'Y', 'q', ' ', false, 'Q'}, {'X', '~', ' ', true, '~'}, {'X', 0, ' ', false, 0},
  };
  // Rewriting happens even on refusal: 'Y' refuses 'q' yet leaves 'Q'. 'x' capitalizes after a
  // blank or '-' but keeps 'd' after 'n'.
  for (const auto& c : cases) {
    char ch = c.typed;
    EXPECT_EQ(CharIsValid(c.picture, ch, true, c.previous), c.valid) << c.picture << " " << c.typed;
    EXPECT_EQ(ch, c.stored) << c.picture << " " << c.typed;
  }
}

TEST(EntryPicture, IntegerTexts) {
  // The third argument pads non-decimal texts with leading zeros, 255 in hex to "00FF" and 5 in
  // binary to "00000101". The decimal text of -12 ignores it.
  EXPECT_EQ(LongIntToText(255, TIntBase::Hex, 2), "00FF");
  EXPECT_EQ(LongIntToText(8, TIntBase::Octal, 1), "0010");
  EXPECT_EQ(LongIntToText(5, TIntBase::Binary, 1), "00000101");
  EXPECT_EQ(LongIntToText(-12, TIntBase::Decimal, 4), "-12");
  // Blanks around the number are ignored and an empty text reads as 0. Octal "40000000000" is 4 *
  // 8^10 = 2^32, past the 32-bit range, so it is refused. The minimum is written -2147483647 - 1
  // because 2147483648 alone does not fit in int.
  const struct {
    const char* text;
    TIntBase base;
    bool ok;
    Integer value;
  } cases[] = {
      {" 42 ", TIntBase::Decimal, true, 42},      {"", TIntBase::Decimal, true, 0},
      {"-2147483648", TIntBase::Decimal, true, -2147483647 - 1},
      {"4x", TIntBase::Decimal, false, 0},        {"ff", TIntBase::Hex, true, 255},
      {"17", TIntBase::Octal, true, 15},          {"40000000000", TIntBase::Octal, false, 0},
      {"101", TIntBase::Binary, true, 5},         {"102", TIntBase::Binary, false, 0},
  };
  for (const auto& c : cases) {
    // v starts at -1 so that a successful parse of 0 is visible. It is only checked when the parse
    // succeeds.
    Integer v = -1;
    EXPECT_EQ(TextToLongInt(c.text, c.base, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

class SimpleFieldTest : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    form_ = ShownForm(400, 200);
    field_ = Make<TOvcSimpleField>(form_, RECT{10, 10, 210, 35});
    // other_ exists only to take the focus away from the field.
    other_ = Make<TTestEdit>(form_, RECT{10, 60, 110, 81});
    field_->OnError = [this](TObject*, Word code, const std::string& msg) {
      errors_.push_back(std::to_string(code) + " " + msg);
    };
    Pump();
  }
  void Focus() {
    field_->SetFocus();
    Pump();
  }
  static Word VkOf(char c) {
    // Lower-case letters map to the virtual key of their capital, 'a' (97) to 'A' (65). Unmapped
    // characters send key 0 together with their character.
    if (c >= 'a' && c <= 'z') return static_cast<Word>(c - 32);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<Word>(c);
    if (c == ' ') return VK_SPACE;
    if (c == '-') return VK_OEM_MINUS;
    if (c == '.') return VK_OEM_PERIOD;
    return 0;
  }
  static void Type(const std::string& text) {
    // Key receives both the virtual key and the character, so keyboard handling and character
    // handling both see each letter.
    for (char c : text) Key(VkOf(c), static_cast<Byte>(c));
  }
  static void Ctrl(Word vk) {
    // Control is held down around the letter's press and release, and the pump lets the command
    // run before the test looks.
    InputKey(VK_CONTROL, true);
    InputKey(vk, true);
    InputKey(vk, false);
    InputKey(VK_CONTROL, false);
    Pump();
  }
  Integer Beeps() const { return backend_->Beeps(); }

  TForm* form_ = nullptr;
  TOvcSimpleField* field_ = nullptr;
  TTestEdit* other_ = nullptr;
  std::vector<std::string> errors_;
};

TEST_F(SimpleFieldTest, TypedKeysFollowThePicture) {
  const struct {
    char picture;
    const char* typed;
    const char* stored;
    Integer beeps;
  } cases[] = {
      {'x', "john doe", "John Doe", 0}, {'L', "ABC", "abc", 0}, {'!', "a", "A", 0},
      {'#', "1.5", "1.5", 0},           {'#', "-3", "-3", 0},   {'#', "e", "", 1},
      {'9', "a1b2", "12", 2},
  };
  // Each case resets the text and refocuses, so it starts empty. '9' refuses both letters of
  // "a1b2" with two beeps and keeps "12".
  for (const auto& c : cases) {
    field_->SetPictureMask(c.picture);
    field_->SetValueString("");
    Focus();
    const Integer before = Beeps();
    Type(c.typed);
    EXPECT_EQ(field_->EditText(), c.stored) << c.picture << " " << c.typed;
    EXPECT_EQ(Beeps() - before, c.beeps) << c.picture << " " << c.typed;
    // Moving the focus away ends editing before the next case changes the picture.
    other_->SetFocus();
    Pump();
  }
}

// A refused character changes nothing, the selection included: what the
// user types next still replaces the selected text.
TEST_F(SimpleFieldTest, ARefusedCharacterKeepsTheSelection) {
  field_->SetPictureMask('#');
  field_->SetValueString("0");
  Focus();  // entering selects the whole text
  const Integer before = Beeps();
  // 'x' is refused with a beep and "0" stays selected, so '1' replaces it and ".5" follows, giving
  // "1.5".
  Type("x1.5");
  EXPECT_EQ(field_->EditText(), "1.5");
  EXPECT_EQ(Beeps() - before, 1);
}

TEST_F(SimpleFieldTest, ControlCharactersNeverEnterTheText) {
  const struct {
    TSimpleDataType type;
    const char* typed;
  } cases[] = {{sftString, "ab"}, {sftChar, "a"}, {sftLongInt, "12"}};
  for (const auto& c : cases) {
    field_->SetDataType(c.type);
    Focus();
    Key(VK_END);
    Key(VK_BACK);
    Type(c.typed);
    const Integer before = Beeps();
    // Return and Escape carry control characters; neither may enter the text or beep.
    Key(VK_RETURN, '\r');
    Key(VK_ESCAPE, 27);
    EXPECT_EQ(field_->EditText(), c.typed) << int(c.type);
    EXPECT_EQ(Beeps(), before) << int(c.type);
    other_->SetFocus();
    Pump();
  }
}

TEST_F(SimpleFieldTest, PasteKeepsValidCharactersThatFit) {
  const struct {
    char picture;
    Integer maxLength;
    const char* held;
    const char* pasted;
    const char* stored;
  } cases[] = {
      {'9', 15, "", "a1b2", "12"},
      {'X', 3, "12", "345", "123"},
      {'X', 15, "", "one\r\ntwo", "onetwo"},  // line breaks are not text
  };
  // Paste keeps only characters the picture accepts that still fit. With MaxLength 3 and "12"
  // held, only the "3" of "345" is taken.
  for (const auto& c : cases) {
    field_->SetPictureMask(c.picture);
    field_->SetMaxLength(c.maxLength);
    field_->SetValueString(c.held);
    Focus();
    // End puts the caret after the held text, so the paste appends.
    Key(VK_END);
    Clipboard().SetAsText(c.pasted);
    Ctrl('V');
    EXPECT_EQ(field_->EditText(), c.stored) << c.pasted;
    other_->SetFocus();
    Pump();
  }
}

TEST_F(SimpleFieldTest, FullFieldBeepsAtTheEndAndPushesInside) {
  field_->SetMaxLength(40);
  const std::string full(40, 'a');
  field_->SetValueString(full);
  Focus();
  Key(VK_END);
  const Integer before = Beeps();
  Type("z");
  // At the end of a full field a typed character is refused with one beep.
  EXPECT_EQ(Beeps(), before + 1);
  EXPECT_EQ(field_->EditText(), full);
  Key(VK_HOME);
  Type("z");
  // At the start the length stays 40: "z" goes in, the last 'a' drops off, and the caret ends
  // after the z.
  EXPECT_EQ(field_->EditText(), "z" + std::string(39, 'a'));
  EXPECT_EQ(field_->CaretPosition(), 1);
}

TEST_F(SimpleFieldTest, PasswordShowsAndCopiesOnlyTheMask) {
  field_->SetMaxLength(40);
  field_->SetOptions(EfOpt(efoCaretToEnd) | EfOpt(efoPasswordMode) | EfOpt(efoTrimBlanks));
  Focus();
  Type(" se cret");
  // Eight asterisks, one per typed character including both blanks.
  EXPECT_EQ(field_->GetDisplayText(), "********");
  Clipboard().SetAsText("unchanged");
  Ctrl('A');  // no command: nothing selected yet
  Key(VK_HOME);
  // Shift+End from Home selects all eight characters.
  InputKey(VK_SHIFT, true);
  Key(VK_END);
  InputKey(VK_SHIFT, false);
  Pump();
  ASSERT_EQ(field_->SelectionEnd() - field_->SelectionStart(), 8);
  Ctrl('C');
  // Ctrl+C and WM_COPY both put the mask, not the typed text, on the clipboard.
  EXPECT_EQ(Clipboard().AsText(), "********");
  field_->Perform(WM_COPY, 0, 0);
  EXPECT_EQ(Clipboard().AsText(), "********");
  // Read with the focus inside: as typed; trimmed once the focus leaves.
  EXPECT_EQ(field_->GetValueString(), " se cret");
  other_->SetFocus();
  Pump();
  // efoTrimBlanks removes the leading blank only after the focus has left.
  EXPECT_EQ(field_->GetValueString(), "se cret");
}

TEST_F(SimpleFieldTest, ReadOnlyRefusesEditingButMoves) {
  field_->SetValueString("abc");
  field_->SetOptions(field_->Options() | EfOpt(efoReadOnly));
  Focus();
  Key(VK_END);
  const Integer before = Beeps();
  Key(VK_BACK);
  Key(VK_DELETE);
  Clipboard().SetAsText("x");
  Ctrl('V');
  Type("q");
  // Backspace, Delete, the paste and the typed 'q' each beep once, four in all.
  EXPECT_EQ(Beeps(), before + 4);
  EXPECT_EQ(field_->EditText(), "abc");
  Key(VK_LEFT);
  // The caret still moves: Left from the end of "abc" puts it at 2.
  EXPECT_EQ(field_->CaretPosition(), 2);
}

TEST_F(SimpleFieldTest, LeavingChecksAndComesBackWithOneReport) {
  field_->SetDataType(sftWord);
  EXPECT_EQ(field_->RangeLo(), "0");
  EXPECT_EQ(field_->RangeHi(), "65535");
  Focus();
  Key(VK_END);
  Key(VK_BACK);
  // 70000 exceeds the Word limit of 65535, so leaving reports 256 and the focus returns to the
  // field.
  Type("70000");
  other_->SetFocus();
  Pump();
  EXPECT_EQ(errors_, (std::vector<std::string>{"256 Value is not within required range"}));
  EXPECT_TRUE(field_->Focused());

  // A required string field left empty, then towards a special control.
  errors_.clear();
  field_->SetDataType(sftString);
  field_->SetOptions(field_->Options() | EfOpt(efoInputRequired));
  other_->SetFocus();
  Pump();
  // An empty required field reports 258 and keeps the focus.
  EXPECT_EQ(errors_, (std::vector<std::string>{"258 A value is required in this field"}));
  EXPECT_TRUE(field_->Focused());
  errors_.clear();
  // A control that the controller's OnIsSpecialControl marks special receives the focus without
  // the field being checked.
  field_->Controller()->OnIsSpecialControl = [this](TObject*, TWinControl* c, bool& special) {
    special = c == other_;
  };
  other_->SetFocus();
  Pump();
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(other_->Focused());
}

TEST_F(SimpleFieldTest, DataTypeDefaults) {
  const struct {
    TSimpleDataType type;
    Integer maxLength;
    char mask;
    const char* lo;
    const char* hi;
    const char* initial;
  } cases[] = {
      {sftByte, 3, '9', "0", "255", "0"},
      {sftShortInt, 4, 'i', "-128", "127", "0"},
      {sftBoolean, 1, 'B', "", "", "F"},
      {sftString, 15, 'X', "", "", ""},
  };
  // Changing the data type resets MaxLength, picture, limits and text. Byte allows 3 digits up to
  // 255, and Boolean a single 'B' character starting as "F".
  for (const auto& c : cases) {
    field_->SetDataType(c.type);
    EXPECT_EQ(field_->MaxLength(), c.maxLength) << int(c.type);
    EXPECT_EQ(field_->PictureMask(), c.mask) << int(c.type);
    EXPECT_EQ(field_->RangeLo(), c.lo) << int(c.type);
    EXPECT_EQ(field_->RangeHi(), c.hi) << int(c.type);
    EXPECT_EQ(field_->EditText(), c.initial) << int(c.type);
  }
  // An unknown mask, a limit outside the type's range and a text that does not parse each throw; a
  // text that parses is kept as given.
  EXPECT_THROW(field_->SetPictureMask('Q'), EInvalidPictureMask);
  field_->SetDataType(sftWord);
  EXPECT_THROW(field_->SetRangeHi("70000"), EInvalidRangeValue);
  EXPECT_THROW(field_->SetValueString("abc"), EEntryFieldError);
  field_->SetValueString("1234");
  EXPECT_EQ(field_->GetValueString(), "1234");
}

// The base field's date and time limits, as the picture fields use them.
class TDateLimitField : public TOvcSimpleField {
 public:
  using TOvcSimpleField::TOvcSimpleField;
  // Switches to one of the base field's type codes and then installs that type's default limits,
  // in that order.
  void BecomeType(Byte type) {
    SetDataTypeCode(type);
    ResetRange();
  }
};

TEST_F(SimpleFieldTest, DateAndTimeLimitsAreTextsInTheInternationalPictures) {
  auto* field = Make<TDateLimitField>(form_, RECT{10, 100, 210, 125});
  const std::string date = IntlSup().ShortDatePicture(true);
  // The expected texts assume the mm/dd/yyyy picture; the ASSERT stops the test under other
  // settings.
  ASSERT_EQ(date, "mm/dd/yyyy");
  field->BecomeType(dtDate);
  // The default limits read back as text: 1 January 1600 and 31 December 3999.
  EXPECT_EQ(field->RangeLo(), "01/01/1600");
  EXPECT_EQ(field->RangeHi(), "12/31/3999");
  field->SetRangeHi("03/15/2026");
  EXPECT_EQ(field->RangeHi(), "03/15/2026");
  // The limit is also held as the day number that DayNumberFromDMY gives for the same date.
  EXPECT_EQ(field->RangeHiValue().Value, OvcDate::DayNumberFromDMY(15, 3, 2026, 1950));
  // Each text is refused: a one-digit month where the picture has two, 30 February, month 13,
  // empty text and text that is no date.
  for (const char* bad : {"3/15/2026", "02/30/2026", "13/01/2026", "", "tomorrow!!"}) {
    EXPECT_THROW(field->SetRangeLo(bad), EInvalidRangeValue) << bad;
  }
  EXPECT_EQ(field->RangeLo(), "01/01/1600");  // a refused text changes nothing

  field->BecomeType(dtTime);
  // Time limits show their seconds.
  EXPECT_EQ(field->RangeLo(), IntlSup().SecondsToTimeText(IntlSup().TimePicture(true), 0, false));
  // A limit written without seconds is still accepted; 8:30 is 8 * 3600 + 30 * 60 = 30600 seconds.
  field->SetRangeLo(IntlSup().SecondsToTimeText(IntlSup().TimePicture(false), 8 * 3600 + 30 * 60, false));
  EXPECT_EQ(field->RangeLoValue().Value, 8 * 3600 + 30 * 60);
  // Hour 25 and minute 99 make the text invalid.
  EXPECT_THROW(field->SetRangeHi("25:99 xx"), EInvalidRangeValue);
}

TEST_F(SimpleFieldTest, LongTextScrollsToKeepTheCaretInView) {
  field_->SetMaxLength(255);
  // 200 wide characters overflow the 200-pixel field, so End scrolls the first visible character
  // past 0 and Home scrolls back to it.
  field_->SetValueString(std::string(200, 'w'));
  Focus();
  Key(VK_END);
  EXPECT_GT(field_->FirstVisible(), 0);
  Key(VK_HOME);
  EXPECT_EQ(field_->FirstVisible(), 0);
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, NumbersTakeTheirCanonicalText) {
  const struct {
    TSimpleDataType type;
    Byte places;
    const char* set;
    const char* shown;
  } cases[] = {
      {sftDouble, 2, "3.14159", "3.14"},  {sftDouble, 2, "2.50", "2.5"},
      {sftDouble, 0, "-7", "-7"},         {sftDouble, 0, "1e20", "1E+20"},
      {sftLongInt, 0, "$10", "16"},       {sftShortInt, 0, "-128", "-128"},
  };
  // A set value is rewritten in the type's own form: doubles round to the decimal places and lose
  // trailing zeros, large ones take exponent form, and "$10" reads as hex 16.
  for (const auto& c : cases) {
    field_->SetDataType(c.type);
    field_->SetDecimalPlaces(c.places);
    field_->SetValueString(c.set);
    EXPECT_EQ(field_->EditText(), c.shown) << c.set;
  }
  field_->SetDataType(sftShortInt);
  // 128 is one above ShortInt's maximum of 127.
  EXPECT_THROW(field_->SetValueString("128"), EEntryFieldError);
}

TEST_F(SimpleFieldTest, ArrowsStepAndWrapWithinTheRange) {
  field_->SetDataType(sftByte);
  field_->SetOptions(field_->Options() | EfOpt(efoArrowIncDec));
  field_->SetValueString("254");
  Focus();
  // With efoArrowIncDec, Up and Down step by one and wrap at the limits, so 255 + 1 gives 0 and 0
  // - 1 gives 255. Stepping marks the field modified.
  Key(VK_UP);
  EXPECT_EQ(field_->EditText(), "255");
  Key(VK_UP);
  EXPECT_EQ(field_->EditText(), "0");
  Key(VK_DOWN);
  EXPECT_EQ(field_->EditText(), "255");
  EXPECT_TRUE(field_->Modified());
}

TEST_F(SimpleFieldTest, EditMessagesSelectReplaceAndReport) {
  field_->SetValueString("hello world");
  Focus();
  field_->Perform(EM_SETSEL, 0, 0xFFFF0000);  // start 0, end 0xFFFF: all
  DWORD s = 0, e = 0;
  // EM_GETSEL writes start and end through its pointers and also returns them packed as end << 16
  // | start, here 11 << 16 for all of "hello world".
  LRESULT packed = field_->Perform(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 11u);
  EXPECT_EQ(packed, (11 << 16) | 0);
  field_->Perform(EM_SETSEL, 0, (5 << 16) | 0xFFFF);  // start 0xFFFF: none
  field_->Perform(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
  // A start of 0xFFFF leaves an empty selection.
  EXPECT_EQ(s, e);
  // Selects 0..5, "hello", which WM_CUT moves to the clipboard.
  field_->Perform(EM_SETSEL, 0, (5 << 16) | 0);
  field_->Perform(WM_CUT, 0, 0);
  EXPECT_EQ(Clipboard().AsText(), "hello");
  EXPECT_EQ(field_->EditText(), " world");
  // The cut sets the modify flag, which EM_SETMODIFY with 0 clears.
  EXPECT_EQ(field_->Perform(EM_GETMODIFY, 0, 0), 1);
  field_->Perform(EM_SETMODIFY, 0, 0);
  EXPECT_EQ(field_->Perform(EM_GETMODIFY, 0, 0), 0);
  Key(VK_BACK);  // Alt+Backspace would restore; plain Backspace edits
  Clipboard().SetAsText("x");
  field_->Perform(WM_PASTE, 0, 0);
  field_->Perform(WM_SETTEXT, 0, reinterpret_cast<LPARAM>("fresh"));
  // WM_SETTEXT replaces the whole text, whatever the backspace and paste left.
  EXPECT_EQ(field_->EditText(), "fresh");
  // The data size of the default string field is 16, one more than its MaxLength of 15.
  EXPECT_EQ(field_->Perform(EF_GET_DATA_SIZE, 0, 0), 16);
}

TEST_F(SimpleFieldTest, OneCharacterFieldsReplaceTheirCharacter) {
  field_->SetDataType(sftBoolean);
  Focus();
  // A one-character field replaces its character instead of refusing input as full. Boolean stores
  // 't' as 'T' and refuses 'q' with a beep.
  Type("t");
  EXPECT_EQ(field_->EditText(), "T");
  const Integer before = Beeps();
  Type("q");
  EXPECT_EQ(Beeps(), before + 1);
  EXPECT_EQ(field_->EditText(), "T");
  field_->SetDataType(sftChar);
  Focus();
  Type("z");
  EXPECT_EQ(field_->EditText(), "z");
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, ChangesAreEditsNotTransfers) {
  Integer changes = 0;
  field_->OnChange = [&](TObject*) { ++changes; };
  field_->SetValueString("abc");
  // SetValueString transfers a value without firing OnChange; only the typed 'd' counts.
  EXPECT_EQ(changes, 0);
  Focus();
  Key(VK_END);
  Type("d");
  EXPECT_EQ(changes, 1);
  // Insert switches to overtype, which replaces the character at the caret.
  Key(VK_INSERT);
  EXPECT_FALSE(field_->InsertMode());
  Key(VK_HOME);
  Type("X");
  // In overtype, 'X' replaces the 'a' of "abcd" and counts as a second change.
  EXPECT_EQ(field_->EditText(), "Xbcd");
  EXPECT_EQ(changes, 2);
}

TEST_F(SimpleFieldTest, SoftValidationMarksTheFieldAndLetsGo) {
  field_->SetDataType(sftWord);
  field_->SetOptions(field_->Options() | EfOpt(efoSoftValidation));
  Focus();
  Key(VK_END);
  Key(VK_BACK);
  Type("70000");
  other_->SetFocus();
  Pump();
  // With soft validation the out-of-range value gives no OnError and the focus leaves, but the
  // field stays marked with oeRangeError.
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(field_->InError());
  EXPECT_TRUE(other_->Focused());
  EXPECT_EQ(field_->LastError(), oeRangeError);
}

TEST_F(SimpleFieldTest, RightClickMenuEditsThroughTheSamePaths) {
  field_->SetValueString("hello");
  Focus();
  // The point inside the field is converted to form coordinates because input is sent to the
  // form's window.
  const POINT p = form_->ScreenToClient(field_->ClientToScreen(POINT{20, 10}));
  auto menu = [&](Word vk, char ch) {
    // Pressing and releasing button 1 opens the context menu, and the letter then picks its item.
    InputMouseButton(form_->Handle(), p, 1, true);
    InputMouseButton(form_->Handle(), p, 1, false);
    InputKey(vk, true, static_cast<Byte>(ch));
    InputKey(vk, false);
    Pump();
  };
  Key(VK_END);
  menu('A', 'a');  // Select All
  EXPECT_EQ(field_->SelectionEnd() - field_->SelectionStart(), 5);
  menu('T', 't');  // Cut
  EXPECT_EQ(field_->EditText(), "");
  EXPECT_EQ(Clipboard().AsText(), "hello");
  menu('R', 'r');  // Restore: the text on entry
  EXPECT_EQ(field_->EditText(), "hello");
  menu('P', 'p');  // Paste at the end
  EXPECT_EQ(field_->EditText(), "hellohello");
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, PaintsLikeTheSavedPictures) {
  // Paints the client area into a bitmap of the same size and compares it with the saved picture
  // of that name.
  auto shot = [&](const std::string& name) {
    TBitmap image;
    image.SetSize(field_->ClientWidth(), field_->ClientHeight());
    field_->PaintField(image.Canvas());
    ExpectLikeGolden(image, name);
  };
  field_->SetValueString(std::string("Tab\x09" "key"));  // a control character, in its colour
  shot("field_plain.png");
  field_->SetValueString("secret");
  // Password mode with the first two characters selected makes the second picture.
  field_->SetOptions(field_->Options() | EfOpt(efoPasswordMode));
  Focus();
  Key(VK_HOME);
  InputKey(VK_SHIFT, true);
  Key(VK_RIGHT);
  Key(VK_RIGHT);
  InputKey(VK_SHIFT, false);
  Pump();
  shot("field_password_selected.png");
  field_->SetOptions(EfOpt(efoSoftValidation));
  field_->SetDataType(sftByte);
  field_->SetOptions(field_->Options() | EfOpt(efoSoftValidation));
  Focus();
  Key(VK_END);
  Type("9");  // "09": fine
  Key(VK_BACK);
  Key(VK_BACK);
  // "999" is above 255, so leaving marks the soft-validated field in error for the last picture.
  Type("999");
  other_->SetFocus();
  Pump();
  ASSERT_TRUE(field_->InError());
  shot("field_error.png");
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, TwoFailedChecksGiveOneMessageAndSettle) {
  // Both fields are required and empty. Moving to the second makes field_ fail and take the focus
  // back, and the second must not report meanwhile.
  auto* second = Make<TOvcSimpleField>(form_, RECT{10, 100, 210, 125});
  std::vector<std::string> secondErrors;
  second->OnError = [&](TObject*, Word code, const std::string&) {
    secondErrors.push_back(std::to_string(code));
  };
  field_->SetOptions(field_->Options() | EfOpt(efoInputRequired));
  second->SetOptions(second->Options() | EfOpt(efoInputRequired));
  Focus();
  second->SetFocus();
  Pump();
  // 500 ms in five steps gives delayed focus and error handling time to run; exactly one report
  // and no pending error may remain.
  for (int i = 0; i < 5; ++i) Advance(100);
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(secondErrors.empty());
  EXPECT_TRUE(field_->Focused());
  EXPECT_FALSE(field_->Controller()->ErrorPending());
}

TEST_F(SimpleFieldTest, UserValidationSuppliesCodeAndText) {
  // code is 0 when the built-in checks passed, and the handler then supplies its own code and
  // text.
  field_->OnUserValidation = [this](TObject*, Word& code) {
    if (code == 0 && field_->EditText() == "no") {
      code = oeCustomError + 1;
      field_->Controller()->SetErrorText("Say yes");
    }
  };
  Focus();
  Type("no");
  other_->SetFocus();
  Pump();
  // oeCustomError + 1 is reported as 32769, so oeCustomError is 32768 here.
  EXPECT_EQ(errors_, (std::vector<std::string>{"32769 Say yes"}));
  EXPECT_TRUE(field_->Focused());
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, KeyEventsCanChangeOrDropKeys) {
  // Setting key to 0 drops the character and changing it substitutes another, so "aqu" gives "av".
  field_->OnKeyPress = [](TObject*, char& key) {
    if (key == 'q') key = 0;
    if (key == 'u') key = 'v';
  };
  field_->OnKeyDown = [](TObject*, Word& key, TShiftState) {
    if (key == VK_HOME) key = 0;
  };
  Focus();
  Type("aqu");
  EXPECT_EQ(field_->EditText(), "av");
  Key(VK_HOME);
  // Clearing VK_HOME in OnKeyDown stops the move, so the caret stays at 2 after "av".
  EXPECT_EQ(field_->CaretPosition(), 2);
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, DisplayTextHidesZeroAndUninitializedValues) {
  field_->SetDataType(sftLongInt);
  field_->SetValueString("0");
  // zdHide and zdHideUntilModified show a single blank for zero while the field lacks the focus;
  // with the focus the zero is shown.
  field_->SetZeroDisplay(zdHide);
  EXPECT_EQ(field_->GetDisplayText(), " ");
  field_->SetZeroDisplay(zdHideUntilModified);
  EXPECT_EQ(field_->GetDisplayText(), " ");
  field_->SetZeroDisplay(zdShow);
  EXPECT_EQ(field_->GetDisplayText(), "0");
  field_->SetZeroDisplay(zdHide);
  Focus();
  EXPECT_EQ(field_->GetDisplayText(), "0");  // shown while editing
  other_->SetFocus();
  Pump();
  field_->SetZeroDisplay(zdShow);
  field_->SetUninitialized(true);
  // An uninitialized field also displays a blank.
  EXPECT_EQ(field_->GetDisplayText(), " ");
  field_->SetUninitialized(false);
  field_->SetDataType(sftString);
  field_->SetMaxLength(6);
  field_->SetPadChar('_');
  field_->SetValueString("ab");
  // The pad character fills the display up to MaxLength: "ab" plus four '_'.
  EXPECT_EQ(field_->GetDisplayText(), "ab____");
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, MousePlacesTheCaretAndSelects) {
  field_->SetValueString("alpha beta");
  Focus();
  // Waiting 1000 ms between clicks keeps them from counting as a double click.
  Advance(1000);
  ClickAt(field_, POINT{180, 10});  // right of the text
  // A click right of the text puts the caret after its tenth character.
  EXPECT_EQ(field_->CaretPosition(), 10);
  Advance(1000);
  ClickAt(field_, POINT{0, 10});
  EXPECT_EQ(field_->CaretPosition(), 0);
  EXPECT_EQ(field_->SelectionStart(), field_->SelectionEnd());
  // A double click selects the word under the mouse.
  const POINT p = form_->ScreenToClient(field_->ClientToScreen(POINT{5, 10}));
  Advance(1000);
  // Two clicks at the same point with no wait make a double click; x = 5 lies in "alpha", selected
  // as 0..5.
  HeadlessClick(form_->Handle(), p);
  HeadlessClick(form_->Handle(), p);
  Pump();
  EXPECT_EQ(field_->SelectionStart(), 0);
  EXPECT_EQ(field_->SelectionEnd(), 5);

  // Right-aligned text that fits sits at the right edge: the left part of
  // the field is before its first character.
  field_->SetOptions(field_->Options() | EfOpt(efoRightAlign));
  Advance(1000);
  ClickAt(field_, POINT{20, 10});
  EXPECT_EQ(field_->CaretPosition(), 0);
}

}  // namespace

namespace {

TEST_F(SimpleFieldTest, FreeingAFocusedFieldChecksNothing) {
  field_->SetOptions(field_->Options() | EfOpt(efoInputRequired));
  Focus();
  // Deleting the focused, empty, required field must not run the exit check, so no error is
  // reported.
  delete field_;
  field_ = nullptr;
  Pump();
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
