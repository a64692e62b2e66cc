/*
 * Implements the simple entry field: one picture mask character governs every position of text_,
 * and the data type picks the edit engine, EditCharCmd for char, boolean and yes/no, EditTextCmd
 * for the rest. Values move between text_ and TOvcEfValue through TransferValue, which formats
 * numbers with NumberText and reads them with ParseNumber. CheckValue, StepValue and
 * StoreInitialValue all write their results through that transfer with transferring_ raised.
 * SetDataType resets length, mask, range, options and text together, so Assign calls it before any
 * other setter.
 */
#include "controls/ovcsf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "controls/ovcintl.h"
#include "controls/ovcmisc.h"
#include "controls/ovcstr.h"
#include "controls/ovcstrres.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"

namespace {

Integer Len(const std::string& s) { return static_cast<Integer>(s.size()); }

// Accepts only the mask characters listed in kValid; the zero character is refused outright.
bool ValidMask(char c) {
  static const std::string kValid = "!#123456789ABEKLOXYabilx";
  return c != 0 && kValid.find(c) != std::string::npos;
}

// Word moves, word delete and double-click selection treat only the space as a blank; tabs count
// as word characters.
bool IsBlank(char c) { return c == ' '; }

}  // namespace

// dataType2_ starts as sftString, so the field begins as a string field holding its initial value.
TOvcCustomSimpleField::TOvcCustomSimpleField(TComponent* owner) : TOvcBaseEntryField(owner) {
  SetDataTypeCode(dtString);
  StoreInitialValue();
}

TOvcCustomSimpleField::~TOvcCustomSimpleField() = default;

void TOvcCustomSimpleField::SetDataType(TSimpleDataType value) {
  // Values past sftComp raise before anything changes; setting the current type again returns
  // early and resets nothing.
  if (value > sftComp) throw EOvcException(GetLibraryString(scInvalidParameter));
  if (value == dataType2_) return;
  dataType2_ = value;
  SetDataTypeCode(value);
  // Each type change turns efoCaretToEnd on, going through this class's SetOptions adjustments.
  SetOptions(static_cast<Word>(Options() | EfOpt(efoCaretToEnd)));
  ResetRange();
  struct Def {
    Integer maxLength;
    char mask;
  };
  // Default MaxLength and picture mask, indexed by TSimpleDataType: sftByte (7) gets 3 characters
  // with '9', sftReal (9) gets 14 with '#', sftComp (13) gets 14 with 'i'.
  static const Def kDefaults[14] = {{15, 'X'}, {1, 'X'},  {1, 'B'},  {1, 'Y'},  {11, 'i'},
                                    {5, '9'},  {6, 'i'},  {3, '9'},  {4, 'i'},  {14, '#'},
                                    {14, '#'}, {14, '#'}, {14, '#'}, {14, 'i'}};
  SetDecimalPlaces(0);
  // Text, caret and selection are cleared so no old text outlives the new length or mask.
  text_.clear();
  caret_ = selStart_ = selEnd_ = firstVisible_ = 0;
  TOvcBaseEntryField::SetMaxLength(kDefaults[value].maxLength);
  SetPictureText(std::string(1, kDefaults[value].mask));
  SetDataTypeCode(value);  // the string size follows MaxLength
  // The new type starts from its initial value; an allocated window is recreated to match.
  StoreInitialValue();
  if (HandleAllocated()) RecreateWnd();
  Invalidate();
}

void TOvcCustomSimpleField::SetPictureMask(char value) {
  // An invalid character raises before anything changes; an unchanged mask leaves the window
  // alone.
  if (!ValidMask(value)) throw EInvalidPictureMask(std::string(1, value));
  if (value == PictureMask()) return;
  SetPictureText(std::string(1, value));
  if (HandleAllocated()) RecreateWnd();
}

void TOvcCustomSimpleField::SetMaxLength(Integer value) {
  // Lengths outside 1..255 are ignored silently: no exception, no change.
  if (value < 1 || value > 255) return;
  TOvcBaseEntryField::SetMaxLength(value);
  if (HandleAllocated()) RecreateWnd();
}

void TOvcCustomSimpleField::SetOptions(TOvcEntryFieldOptions value) {
  // Forced insert wins over forced overtype when both are set; right justification of a string
  // field also switches blank trimming on.
  if (value & EfOpt(efoForceInsert)) value = static_cast<Word>(value & ~EfOpt(efoForceOvertype));
  if ((value & EfOpt(efoRightJustify)) && dataType2_ == sftString) value |= EfOpt(efoTrimBlanks);
  TOvcBaseEntryField::SetOptions(value);
  // A focused right-aligned field re-places its caret at once so it follows the new layout.
  if (HasOption(efoRightAlign) && Focused()) {
    PlaceCaretOnEntry();
    UpdateCaret(true);
  }
}

// Clears right justify and literal stripping always, caret-to-end, forced insert and trimming for
// the one-character types, and trimming for numbers; the base setter runs only when something
// changed, bypassing this class's SetOptions.
void TOvcCustomSimpleField::NormalizeOptions() {
  Word o = Options();
  o = static_cast<Word>(o & ~(EfOpt(efoRightJustify) | EfOpt(efoStripLiterals)));
  if (IsOneChar())
    o = static_cast<Word>(o & ~(EfOpt(efoCaretToEnd) | EfOpt(efoForceInsert) | EfOpt(efoTrimBlanks)));
  if (IsNumber()) o = static_cast<Word>(o & ~EfOpt(efoTrimBlanks));
  if (o != Options()) TOvcBaseEntryField::SetOptions(o);
}

// The starting number is 0 when the range includes 0, otherwise the low bound: 5..10 starts at 5,
// -10..-5 at -10. A char field starts as a blank; the other types take that number cast to a
// character.
void TOvcCustomSimpleField::StoreInitialValue() {
  if (!RangeSet()) ResetRange();
  TOvcEfValue v;
  const long double lo = RangeLoValue().Value, hi = RangeHiValue().Value;
  v.Number = (lo > 0 || hi < 0) ? lo : 0;
  v.Char = dataType2_ == sftChar ? ' ' : static_cast<char>(static_cast<Integer>(v.Number));
  transferring_ = true;
  TransferValue(&v, 2);
  transferring_ = false;
}

// ---- display ---------------------------------------------------------------------------

std::string TOvcCustomSimpleField::GetDisplayText() {
  std::string s = TOvcBaseEntryField::GetDisplayText();
  if (s.empty()) return s;
  // An uninitialized field shows blanks of the same length until editing starts. Password masking
  // comes before padding, so pad characters stay visible: "12" with MaxLength 5, pad '_' shows as
  // "12___" or, with password '*', "**___".
  if (Uninitialized() && !editing_) return std::string(s.size(), ' ');
  if (HasOption(efoPasswordMode)) s.assign(s.size(), PasswordChar());
  if (PadChar() != ' ' && Len(s) < MaxLength()) s.append(static_cast<size_t>(MaxLength() - Len(s)), PadChar());
  return s;
}

// ---- numbers -------------------------------------------------------------------------

bool TOvcCustomSimpleField::ParseNumber(long double& value) const {
  // Integer types, comp included since IsReal excludes it, are read by TextToLongInt in the
  // field's base.
  if (!IsReal()) {
    Integer n = 0;
    if (!TextToLongInt(text_, IntBase(), n)) return false;
    value = n;
    return true;
  }
  // Blanks are trimmed and the locale decimal character becomes '.', so "1,5" with ',' reads as
  // 1.5; empty text counts as 0. Leftover characters strtold could not consume, or an infinite or
  // NaN result, fail the parse.
  std::string t = TrimBlanks(text_);
  for (char& c : t)
    if (c == IntlSup().DecimalChar) c = '.';
  if (t.empty()) {
    value = 0;
    return true;
  }
  char* end = nullptr;
  value = std::strtold(t.c_str(), &end);
  return end != nullptr && *end == 0 && std::isfinite(value);
}

std::string TOvcCustomSimpleField::NumberText(long double value) const {
  if (!IsReal()) {
    // Comp is rounded to the nearest whole number and printed in decimal; other integer types go
    // through LongIntToText with the field's base and data size.
    if (dataType2_ == sftComp) return std::to_string(static_cast<long long>(std::llround(value)));
    return LongIntToText(static_cast<Integer>(value), IntBase(), DataSize());
  }
  std::string s;
  char buf[128];
  // Fixed notation comes first, with DecimalPlaces digits and trailing zeros trimmed when there is
  // a point. Exponent form takes over for mask 'E' or when the fixed text is longer than
  // MaxLength.
  if (PictureMask() != 'E') {
    std::snprintf(buf, sizeof buf, "%.*Lf", static_cast<int>(DecimalPlaces()), value);
    s = buf;
    if (s.find('.') != std::string::npos) s = TrimTrailingZeros(s);
  }
  if (s.empty() || PictureMask() == 'E' || Len(s) > MaxLength()) {
    // Width is DecimalPlaces + 9 when places are set and that stays below MaxLength, else
    // MaxLength; width minus 7 digits follow the point. With MaxLength 14 and no places, 1234.5
    // prints as "1.2345000E+03" before exponent zeros are trimmed.
    const Integer width = (DecimalPlaces() != 0 && DecimalPlaces() + 9 < MaxLength()) ? DecimalPlaces() + 9 : MaxLength();
    const int digits = static_cast<int>(std::max<Integer>(0, width - 7));
    std::snprintf(buf, sizeof buf, "%.*LE", digits, value);
    s = TrimExponentZeros(TrimBlanks(buf));
  }
  // The point goes back to the locale character, and the text is cut to MaxLength as a last
  // resort.
  for (char& c : s)
    if (c == '.') c = IntlSup().DecimalChar;
  if (Len(s) > MaxLength()) s.resize(static_cast<size_t>(MaxLength()));
  return s;
}

// Direction 1 reads text_ into the value; any other direction writes the value into text_, then
// the base class gets the same call. Reading a boolean or yes/no compares only the upper-cased
// first character with the true or yes character, so anything else reads as false; an unparsable
// number reads as 0.
Word TOvcCustomSimpleField::TransferValue(TOvcEfValue* value, Byte direction) {
  if (value == nullptr) return 0;
  const char t = IntlSup().TrueChar, f = IntlSup().FalseChar, y = IntlSup().YesChar, n = IntlSup().NoChar;
  if (direction == 1) {
    switch (dataType2_) {
      case sftString: value->Text = text_; break;
      case sftChar: value->Char = text_.empty() ? ' ' : text_[0]; break;
      case sftBoolean: value->Bool = !text_.empty() && UpperChar(text_[0]) == t; break;
      case sftYesNo: value->Bool = !text_.empty() && UpperChar(text_[0]) == y; break;
      default: {
        long double v = 0;
        value->Number = ParseNumber(v) ? v : 0;
        break;
      }
    }
  } else {
    // Strings are cut to MaxLength and each character forced to the mask's case. Caret, selection
    // and first visible position are then clamped so none points past the shorter text.
    std::string s;
    switch (dataType2_) {
      case sftString:
        for (char c : value->Text.substr(0, static_cast<size_t>(MaxLength())))
          s += ForceCase(PictureMask(), c, 0);
        break;
      case sftChar: s = std::string(1, value->Char); break;
      case sftBoolean: s = std::string(1, value->Bool ? t : f); break;
      case sftYesNo: s = std::string(1, value->Bool ? y : n); break;
      default: s = NumberText(value->Number); break;
    }
    text_ = s.substr(0, static_cast<size_t>(MaxLength()));
    caret_ = std::min(caret_, Len(text_));
    selStart_ = selEnd_ = std::min(selStart_, Len(text_));
    firstVisible_ = std::min(firstVisible_, Len(text_));
  }
  return TOvcBaseEntryField::TransferValue(value, direction);
}

// ---- check ---------------------------------------------------------------------------

Word TOvcCustomSimpleField::CheckValue() {
  // Returns 0 when valid, else oeRangeError or oeInvalidNumber, and passes the code to
  // FireUserValidation in every case. Strings never fail; while editing with blank trimming on,
  // and outside inGetValueString_, their text is trimmed in place.
  Word code = 0;
  const long double lo = RangeLoValue().Value, hi = RangeHiValue().Value;
  switch (dataType2_) {
    case sftString:
      if (editing_ && HasOption(efoTrimBlanks) && !inGetValueString_) {
        const std::string t = TrimBlanks(text_);
        if (t != text_) {
          text_ = t;
          caret_ = std::min(caret_, Len(text_));
          selStart_ = selEnd_ = std::min(selStart_, Len(text_));
          firstVisible_ = std::min(firstVisible_, Len(text_));
          Invalidate();
        }
      }
      break;
    case sftChar: {
      // Empty text counts as a blank (code 32); the range is only checked when one is set.
      const long double c = text_.empty() ? ' ' : static_cast<unsigned char>(text_[0]);
      if (RangeSet() && (c < lo || c > hi)) code = oeRangeError;
      break;
    }
    case sftBoolean:
    case sftYesNo: {
      const char c = text_.empty() ? 0 : UpperChar(text_[0]);
      // Boolean and yes/no text must be one of its two characters, case ignored, whatever the
      // range.
      const bool ok = dataType2_ == sftBoolean ? (c == IntlSup().TrueChar || c == IntlSup().FalseChar)
                                               : (c == IntlSup().YesChar || c == IntlSup().NoChar);
      if (!ok) code = oeRangeError;
      break;
    }
    default: {
      long double v = 0;
      if (!ParseNumber(v)) {
        code = oeInvalidNumber;
      } else if (RangeSet() && (v < lo || v > hi)) {
        code = oeRangeError;
      } else if (editing_) {
        // The text takes its canonical form.
        TOvcEfValue value;
        value.Number = v;
        // validating_ is restored, not cleared, so a check running inside another validation keeps
        // that state.
        const bool was = validating_;
        validating_ = true;
        transferring_ = true;
        TransferValue(&value, 2);
        transferring_ = false;
        validating_ = was;
      }
      break;
    }
  }
  FireUserValidation(code);
  return code;
}

// ---- stepping ------------------------------------------------------------------------

void TOvcCustomSimpleField::StepValue(bool wrap, long double step) {
  // Only a focused field steps, and string fields never do.
  if (!Focused()) return;
  TOvcEfValue v;
  const long double lo = RangeLoValue().Value, hi = RangeHiValue().Value;
  const char pic = PictureMask();
  switch (dataType2_) {
    case sftString:
      return;
    case sftChar: {
      // Walks character codes one at a time in the step's direction within the range (1..255
      // without one), wrapping to the other end when allowed, until a code passes the mask
      // unchanged, giving up after 256 tries. Range 65..70 at 'F' stepping up with wrap lands on
      // 'A'.
      Integer c = text_.empty() ? ' ' : static_cast<unsigned char>(text_[0]);
      const Integer first = RangeSet() ? static_cast<Integer>(lo) : 1;
      const Integer last = RangeSet() ? static_cast<Integer>(hi) : 255;
      const Integer dir = step < 0 ? -1 : 1;
      for (Integer tries = 0; tries < 256; ++tries) {
        if ((dir < 0 && c <= first) || (dir > 0 && c >= last)) {
          if (!wrap) return;
          c = dir < 0 ? last : first;
        } else {
          c = (c + dir) & 0xFF;
        }
        char ch = static_cast<char>(c);
        const char before = ch;
        if (CharIsValid(pic, ch, false, ' ') && ch == before && c >= first && c <= last) break;
      }
      v.Char = static_cast<char>(c);
      break;
    }
    case sftBoolean:
    case sftYesNo: {
      // Booleans read their current value and flip it.
      TransferValue(&v, 1);
      v.Bool = !v.Bool;
      break;
    }
    default: {
      long double n = 0;
      if (!ParseNumber(n)) return;
      // A number at or past the end it moves towards jumps to the other end when wrapping, or
      // stays put. Integer types add the rounded step. Stepping up from 10 in 0..10 wraps to 0.
      // The clamp keeps the result inside lo..hi.
      if (step < 0 && n <= lo) {
        if (!wrap) return;
        n = hi;
      } else if (step > 0 && n >= hi) {
        if (!wrap) return;
        n = lo;
      } else {
        n += IsReal() ? step : std::round(step);
      }
      n = std::max(lo, std::min(hi, n));
      v.Number = n;
      break;
    }
  }
  // The stepped value is written through a transfer, reported with Changed, and the caret redrawn.
  transferring_ = true;
  TransferValue(&v, 2);
  transferring_ = false;
  Changed();
  UpdateCaret(true);
}

// ---- edit engines --------------------------------------------------------------------

void TOvcCustomSimpleField::EditCommand(Word cmd, Byte ch) {
  if (IsOneChar()) {
    EditCharCmd(cmd, ch);
  } else {
    EditTextCmd(cmd, ch);
  }
}

// Leaves an empty selection with the caret at its old start; an empty or reversed range does
// nothing.
void TOvcCustomSimpleField::DeleteSelection() {
  if (selEnd_ <= selStart_) return;
  text_.erase(static_cast<size_t>(selStart_), static_cast<size_t>(selEnd_ - selStart_));
  caret_ = selStart_;
  selEnd_ = selStart_;
}

bool TOvcCustomSimpleField::TypeChar(char c) {
  // The literal flag lasts one character: it is read and cleared, so only the character right
  // after ccCtrlChar can be a control character.
  const bool literal = ctrlCharPending_;
  ctrlCharPending_ = false;
  // Control characters (Enter, Escape, ...) never enter the text unless
  // asked for as a literal. No beep: those keys mostly mean something to
  // the form (its default or cancel action).
  if (static_cast<unsigned char>(c) < 32 && !literal) return false;
  // The locale decimal character is checked against the mask as '.', and a plain '.' that is not
  // the decimal character beeps; with ',' as decimal, typing ',' stores ',' and typing '.' is
  // refused.
  if (IsNumber()) {
    if (c == IntlSup().DecimalChar) {
      c = '.';
    } else if (c == '.') {
      Beep();
      return false;
    }
  }
  const char pic = PictureMask();
  // The character before the caret, or a blank at the start, is the mask's context. After a
  // selection is deleted the neighbour changes, so it is recomputed and the case forced again.
  char prev = caret_ > 0 ? text_[static_cast<size_t>(caret_ - 1)] : ' ';
  if (static_cast<unsigned char>(c) >= 32 && !CharIsValid(pic, c, true, prev)) {
    Beep();
    return false;
  }
  if (IsNumber() && c == '.') c = IntlSup().DecimalChar;
  if (selEnd_ > selStart_) {
    DeleteSelection();
    prev = caret_ > 0 ? text_[static_cast<size_t>(caret_ - 1)] : ' ';
    c = ForceCase(pic, c, prev);
  }
  const Integer max = MaxLength();
  bool advanced = false;
  // With the text full and the caret not at its end, efoInsertPushes drops the last character to
  // make room: MaxLength 3, "abc", caret 1, typing 'x' gives "axb". Without room, AutoAdvance is
  // tried and a beep follows when it fails.
  if (insertMode_) {
    if (Len(text_) >= max && caret_ < Len(text_) && ControllerHas(efoInsertPushes)) text_.pop_back();
    if (Len(text_) < max) {
      text_.insert(static_cast<size_t>(caret_), 1, c);
      ++caret_;
      advanced = true;
    } else if (!AutoAdvance(max, true)) {
      Beep();
    }
  } else {
    // Overtype replaces the character under the caret or appends at the end; a caret already at
    // MaxLength can only advance.
    if (caret_ >= max) {
      if (!AutoAdvance(max, true)) Beep();
    } else {
      if (caret_ < Len(text_)) {
        text_[static_cast<size_t>(caret_)] = c;
      } else {
        text_ += c;
      }
      ++caret_;
      advanced = true;
    }
  }
  // True is returned for any character that passed the checks, even when no room was found; only
  // refusals return false.
  if (advanced) AutoAdvance(caret_, true);
  return true;
}

// Filters character by character without beeping: control characters, for numbers also blanks and
// a '.' that is not the decimal character, and anything failing the mask are skipped. Insertion
// stops once MaxLength is reached unless efoInsertPushes drops the last character.
void TOvcCustomSimpleField::PasteChars(const std::string& text) {
  const char pic = PictureMask();
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) continue;  // line breaks and the like
    if (IsNumber()) {
      if (c == ' ') continue;
      if (c == IntlSup().DecimalChar) {
        c = '.';
      } else if (c == '.') {
        continue;
      }
    }
    if (!CharIsValid(pic, c, true, 0)) continue;
    if (IsNumber() && c == '.') c = IntlSup().DecimalChar;
    if (Len(text_) >= MaxLength() && caret_ < Len(text_) && ControllerHas(efoInsertPushes)) text_.pop_back();
    if (Len(text_) < MaxLength()) {
      text_.insert(static_cast<size_t>(caret_), 1, c);
      ++caret_;
    }
  }
}

bool TOvcCustomSimpleField::UpDownLeavesOrSteps(bool up) {
  // efoAutoAdvanceUpDown takes precedence and posts WM_NEXTDLGCTL to the parent form, wParam 1 for
  // up (previous control), 0 for down (next). Otherwise efoArrowIncDec on a writable field steps
  // by one with wrap.
  if (ControllerHas(efoAutoAdvanceUpDown)) {
    if (TWinControl* form = GetParentForm(this)) PostMessage(form->Handle(), WM_NEXTDLGCTL, up ? 1 : 0, 0);
    return true;
  }
  if (HasOption(efoArrowIncDec) && !IsReadOnly()) {
    StepValue(true, up ? 1 : -1);
    return true;
  }
  return false;
}

void TOvcCustomSimpleField::EditTextCmd(Word cmd, Byte ch) {
  // The snapshot lets Changed fire only when the text differs and Invalidate only when something
  // visible moved.
  const std::string before = text_;
  const Integer oldCaret = caret_;
  const Integer oldSelStart = selStart_, oldSelEnd = selEnd_, oldFirst = firstVisible_;
  const bool hasSel = selEnd_ > selStart_;
  const Integer len = Len(text_);
  // ccCtrlChar arms the literal flag; any command except a typed character or ccNoCommand disarms
  // it.
  if (cmd == ccCtrlChar) {
    ctrlCharPending_ = true;
  } else if (cmd != ccTypedChar && cmd != ccNoCommand) {
    ctrlCharPending_ = false;
  }
  auto wordLeft = [&](Integer p) {
    while (p > 0 && IsBlank(text_[static_cast<size_t>(p - 1)])) --p;
    while (p > 0 && !IsBlank(text_[static_cast<size_t>(p - 1)])) --p;
    return p;
  };
  auto wordRight = [&](Integer p) {
    const Integer n = Len(text_);
    while (p < n && !IsBlank(text_[static_cast<size_t>(p)])) ++p;
    while (p < n && IsBlank(text_[static_cast<size_t>(p)])) ++p;
    return p;
  };
  // Past either end of the text the caret leaves for the neighbouring field.
  auto stepLeft = [&](bool byWord) {
    if (caret_ > 0) {
      caret_ = byWord ? wordLeft(caret_) : caret_ - 1;
    } else {
      AutoAdvance(-1, false);
    }
  };
  auto stepRight = [&](bool byWord) {
    if (caret_ < len) {
      caret_ = byWord ? wordRight(caret_) : caret_ + 1;
    } else {
      AutoAdvance(MaxLength(), false);
    }
  };
  // keepSelection leaves the selection as the command set it; extend grows it from its anchor to
  // the new caret; otherwise it collapses at the caret.
  bool keepSelection = false;
  bool extend = false;
  switch (cmd) {
    case ccBack:
      if (hasSel) {
        DeleteSelection();
      } else if (caret_ > 0) {
        text_.erase(static_cast<size_t>(caret_ - 1), 1);
        --caret_;
      }
      break;
    case ccDel:
      if (hasSel) {
        DeleteSelection();
      } else if (caret_ < len) {
        text_.erase(static_cast<size_t>(caret_), 1);
      }
      break;
    case ccCut:
      DeleteSelection();
      keepSelection = true;
      break;
    case ccCopy:
      CopySelection();
      keepSelection = true;
      break;
    case ccDelBol:
      // Deletes from the start to the caret, ignoring any selection.
      text_.erase(0, static_cast<size_t>(caret_));
      caret_ = 0;
      break;
    case ccDelEol:
      text_.erase(static_cast<size_t>(caret_));
      break;
    case ccDelLine:
      text_.clear();
      caret_ = 0;
      break;
    case ccDelWord:
      if (hasSel) {
        DeleteSelection();
      } else {
        // Deletes from the caret through the rest of the word and the blanks after it.
        text_.erase(static_cast<size_t>(caret_), static_cast<size_t>(wordRight(caret_) - caret_));
      }
      break;
    case ccLeft:
    case ccExtendLeft:
      stepLeft(false);
      extend = cmd == ccExtendLeft;
      break;
    case ccRight:
    case ccExtendRight:
      stepRight(false);
      extend = cmd == ccExtendRight;
      break;
    case ccWordLeft:
    case ccExtWordLeft:
      stepLeft(true);
      extend = cmd == ccExtWordLeft;
      break;
    case ccWordRight:
    case ccExtWordRight:
      stepRight(true);
      extend = cmd == ccExtWordRight;
      break;
    case ccHome:
    case ccExtendHome:
      caret_ = 0;
      extend = cmd == ccExtendHome;
      break;
    case ccEnd:
    case ccExtendEnd:
      caret_ = len;
      extend = cmd == ccExtendEnd;
      break;
    case ccUp:
    case ccDown:
      // When the options neither leave nor step, up and down move like left and right.
      if (UpDownLeavesOrSteps(cmd == ccUp)) break;
      if (cmd == ccUp) {
        stepLeft(false);
      } else {
        stepRight(false);
      }
      break;
    case ccInc:
    case ccDec:
      StepValue(true, cmd == ccInc ? 1 : -1);
      break;
    case ccIns:
      insertMode_ = !insertMode_;
      CaretPair()->SetInsertMode(insertMode_);
      break;
    case ccPaste:
      // Ignored at design time; otherwise the selection is replaced and the caret ends after the
      // pasted characters with nothing selected.
      if (ComponentState().Contains(csDesigning)) break;
      DeleteSelection();
      PasteChars(PasteText());
      keepSelection = true;
      selStart_ = selEnd_ = caret_;
      break;
    case ccRestore:
      // The saved text is cut to the current MaxLength before the caret is placed.
      text_ = savedText_.substr(0, static_cast<size_t>(MaxLength()));
      PlaceCaretOnEntry();
      keepSelection = true;
      selStart_ = selEnd_ = caret_;
      break;
    case ccTypedChar:
      // A refused character keeps the selection; an accepted one collapses it at the new caret.
      keepSelection = !TypeChar(static_cast<char>(ch));
      break;
    case ccMouseDown: {
      caret_ = CaretFromPoint(lastMouseX_);
      // Shift-click extends from the old caret; the shift state is read directly from GetKeyState.
      const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
      extend = shift;
      keepSelection = shift;
      break;
    }
    case ccMouseDrag:
      caret_ = CaretFromPoint(lastMouseX_);
      extend = true;
      break;
    case ccMouseDblClk: {
      // Selects the run of non-blank characters around the click with the caret at its end: in "ab
      // cd" a click at 4 selects 3..5.
      const Integer p = std::min(CaretFromPoint(lastMouseX_), Len(text_));
      Integer s = p, e = p;
      while (s > 0 && !IsBlank(text_[static_cast<size_t>(s - 1)])) --s;
      while (e < Len(text_) && !IsBlank(text_[static_cast<size_t>(e)])) ++e;
      selStart_ = s;
      selEnd_ = e;
      caret_ = e;
      keepSelection = true;
      break;
    }
    case ccNoCommand:
      // Only marks that a character is expected, returning before any clamping or repaint.
      charExpected_ = true;
      return;
    default:
      break;
  }
  caret_ = std::max(0, std::min(caret_, Len(text_)));
  if (extend) {
    // The selection end not at the old caret stays as the anchor, and with no selection both ends
    // start at the old caret. Caret 2 with ExtendRight gives 2..3; ExtendLeft then gives 2..2.
    Integer s = selStart_, e = selEnd_;
    if (s == e) {
      s = e = oldCaret;
    }
    if (e == oldCaret) {
      e = caret_;
    } else if (s == oldCaret) {
      s = caret_;
    }
    if (s > e) std::swap(s, e);
    selStart_ = s;
    selEnd_ = e;
  } else if (!keepSelection) {
    selStart_ = selEnd_ = caret_;
  }
  // Deletes may have shortened the text, so both ends are clamped to it.
  selStart_ = std::min(selStart_, Len(text_));
  selEnd_ = std::min(selEnd_, Len(text_));
  UpdateCaret(true);
  if (text_ != before) Changed();
  if (text_ != before || caret_ != oldCaret || selStart_ != oldSelStart || selEnd_ != oldSelEnd ||
      firstVisible_ != oldFirst)
    Invalidate();
}

// The text holds at most one character, the caret always returns to 0, and a selection can only
// cover that whole character.
void TOvcCustomSimpleField::EditCharCmd(Word cmd, Byte ch) {
  const std::string before = text_;
  const Integer oldSelEnd = selEnd_;
  // Returns at once so the next typed character can be a control character.
  if (cmd == ccCtrlChar) {
    ctrlCharPending_ = true;
    return;
  }
  if (cmd != ccTypedChar && cmd != ccNoCommand) ctrlCharPending_ = false;
  // An accepted character replaces the whole text, checked with ' ' as the previous character.
  auto accept = [&](char c) {
    const bool literal = ctrlCharPending_;
    ctrlCharPending_ = false;
    if (static_cast<unsigned char>(c) < 32 && !literal) return false;
    if (static_cast<unsigned char>(c) >= 32 && !CharIsValid(PictureMask(), c, true, ' ')) return false;
    text_ = std::string(1, c);
    return true;
  };
  switch (cmd) {
    case ccTypedChar:
      // An accepted character advances to the next field; only a refused printable character
      // beeps, so Enter and Escape stay silent.
      if (accept(static_cast<char>(ch))) {
        AutoAdvance(1, true);
      } else if (ch >= 32) {
        Beep();
      }
      break;
    case ccPaste:
      // Takes the first acceptable character of the pasted text and ignores the rest.
      for (char c : PasteText())
        if (accept(c)) break;
      break;
    case ccLeft: case ccWordLeft:
      AutoAdvance(-1, false);
      break;
    case ccUp:
      if (!UpDownLeavesOrSteps(true)) AutoAdvance(-1, false);
      break;
    case ccRight: case ccWordRight:
      AutoAdvance(MaxLength(), false);
      break;
    case ccDown:
      if (!UpDownLeavesOrSteps(false)) AutoAdvance(MaxLength(), false);
      break;
    // These select the single character, or nothing when empty; dragging does so only past the
    // text margin.
    case ccExtendEnd: case ccExtendRight: case ccExtWordRight: case ccMouseDblClk:
      selStart_ = 0;
      selEnd_ = std::min<Integer>(1, Len(text_));
      break;
    case ccMouseDrag:
      if (lastMouseX_ > TextMargin()) {
        selStart_ = 0;
        selEnd_ = std::min<Integer>(1, Len(text_));
      }
      break;
    case ccInc: case ccDec:
      StepValue(true, cmd == ccInc ? 1 : -1);
      break;
    case ccRestore:
      text_ = savedText_.substr(0, 1);
      break;
    case ccCopy:
      CopySelection();
      break;
    case ccNoCommand:
      charExpected_ = true;
      return;
    default:
      break;
  }
  caret_ = 0;
  // All commands but the selecting ones and copy collapse the selection at 0.
  if (cmd != ccExtendEnd && cmd != ccExtendRight && cmd != ccExtWordRight && cmd != ccMouseDblClk &&
      cmd != ccMouseDrag && cmd != ccCopy)
    selStart_ = selEnd_ = 0;
  UpdateCaret(true);
  if (text_ != before) Changed();
  if (text_ != before || selEnd_ != oldSelEnd) Invalidate();
}

// ---- assign ----------------------------------------------------------------------------

void TOvcCustomSimpleField::Assign(TPersistent* source) {
  // A source that is not a simple field goes to the base class. The data type is set first because
  // SetDataType resets MaxLength, mask, range and text; the setters after it overwrite those
  // defaults with the source's values.
  auto* o = dynamic_cast<TOvcCustomSimpleField*>(source);
  if (o == nullptr) {
    TOvcBaseEntryField::Assign(source);
    return;
  }
  SetDataType(o->DataType());
  SetAutoSize(o->AutoSize());
  SetBorderStyle(o->BorderStyle());
  SetColor(o->Color());
  SetControlCharColor(o->ControlCharColor());
  SetDecimalPlaces(o->DecimalPlaces());
  ErrorColors()->Assign(o->ErrorColors());
  HighlightColors()->Assign(o->HighlightColors());
  SetMaxLength(o->MaxLength());
  SetOptions(o->Options());
  SetPadChar(o->PadChar());
  SetPasswordChar(o->PasswordChar());
  SetPictureMask(o->PictureMask());
  SetRangeHi(o->RangeHi());
  SetRangeLo(o->RangeLo());
  SetTextMargin(o->TextMargin());
  SetUninitialized(o->Uninitialized());
  SetZeroDisplay(o->ZeroDisplay());
  SetZeroDisplayValue(o->ZeroDisplayValue());
}
